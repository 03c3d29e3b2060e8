#include "history/agents/install.hpp"

#include <mutex>

#include "history/agent_rules.hpp"
#include "history/agents/agy/rules.hpp"
#include "history/agents/claude/rules.hpp"
#include "history/agents/codex/rules.hpp"
#include "history/agents/dsh/rules.hpp"
#include "history/agents/grok/rules.hpp"
#include "history/agents/kimi/rules.hpp"
#include "history/agents/minimax/rules.hpp"
#include "history/agents/opencode/rules.hpp"
#include "history/agents/pi_family/rules.hpp"
#include "history/agents/qoder/rules.hpp"

namespace history {

void install_agents() {
  static std::once_flag once;
  std::call_once(once, [] {
    // In discovery's order (the finders of the agents that keep sessions by
    // workspace, then the files of those whose transcripts name their own)
    // and the prunes' (Codex's, the subagents', OpenCode's).
    register_agent("claude", claude::rules());
    register_agent("kimi", kimi::rules());
    register_agent("grok", grok::rules());
    register_agent("agy", agy::rules());
    register_agent("minimax", minimax::rules());
    register_agent("qoder", qoder::rules("qoder"));
    register_agent("qoder-cn", qoder::rules("qoder-cn"));
    register_agent("codex", codex::rules());
    register_agent("pi", pi_family::rules("pi"));
    register_agent("omp", pi_family::rules("omp"));
    register_agent("dsh", dsh::rules());
    register_agent("opencode", opencode::rules());
  });
}

}  // namespace history
