/*
 * Small steps around starting an engine: checking ids, joining internal text onto a prompt,
 * finding an agent's home folder, choosing a read-only tool list and undoing a prepared command.
 * The functions keep no state of their own; the cleanup ones work on the command they are given
 * and leave it with nothing more to release.
 */
#include "engine/run/launch.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "computer_use/injection.hpp"
#include "config/store.hpp"
#include "engine/run/child.hpp"
#include "engine/run/images.hpp"
#include "engine/run/resolve.hpp"
#include "engine/run/spawn.hpp"
#include "engine/run/tool_records.hpp"
#include "platform/env.hpp"
#include "provider_files/launch_env.hpp"
#include "util/ascii.hpp"
#include "util/utf8.hpp"

namespace engine {

namespace fs = std::filesystem;

namespace {

bool blank(std::string_view s) { return util::trim_unicode_space(s).empty(); }

}  // namespace

bool is_plain_id(std::string_view id) {
  // The length is in bytes, and a dot, slash, space or non-ASCII byte fails, so "run_1-a" passes
  // while "a/b" does not.
  if (id.empty() || id.size() > 128) return false;
  for (char c : id)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_'))
      return false;
  return true;
}

std::string_view placement_name(Placement placement) {
  return placement == Placement::SystemTail ? "system-tail" : "request-tail";
}

std::optional<Placement> placement_from(std::string_view text) {
  if (text == "system-tail") return Placement::SystemTail;
  if (text == "request-tail") return Placement::RequestTail;
  return std::nullopt;
}

std::string append_prompt_contributions(std::string_view prompt, const std::vector<PromptContribution>& contributions) {
  std::string out(prompt);
  // Looping by placement first groups the blocks: a list of request-tail A then system-tail B
  // comes out as B, then A.
  for (auto placement : {Placement::SystemTail, Placement::RequestTail})
    for (auto& c : contributions) {
      if (c.placement != placement || c.visibility != "internal" || blank(c.content)) continue;
      out += "\n\n[PALLIX internal ";
      out += placement_name(placement);
      out += "]\n";
      out += c.content;
    }
  return out;
}

void release_computer_use_injection(EngineCommand& command) {
  // The exchange lets the first caller release the holds; a later one sees true and only drops its
  // own reference.
  if (command.computer_use && !command.computer_use->released.exchange(true))
    computer_use::release_mcp_injections(command.computer_use->holds);
  command.computer_use.reset();
}

void discard_prepared_command(EngineCommand& command) {
  remove_staging_path(command.staging_paths);
  command.staging_paths.clear();
  release_computer_use_injection(command);
}

fs::path cli_home_dir(std::optional<std::string_view> env_var, const fs::path& default_dir) {
  if (env_var) {
    if (auto value = platform::env::get(std::string(*env_var)); value && !value->empty()) {
      // Without an expansion service, or when it yields nothing, the value is used as written.
      if (services().expand_tilde)
        if (auto expanded = services().expand_tilde(*value)) return *expanded;
      return fs::path(*value);
    }
  }
  const auto home = platform::env::home_dir();
  // With no known home the default comes back unjoined.
  if (home.empty()) return default_dir;
  return fs::path(home) / default_dir;
}

util::Result<std::optional<std::vector<std::string>>> plugin_read_only_tools(std::string_view engine, bool read_only) {
  // A run that is not read-only succeeds with no list before the engine is looked up. For a
  // read-only run an unknown engine is an error, so it cannot pass for "no list needed".
  if (!read_only) return std::optional<std::vector<std::string>>();
  if (auto* adapter = engine_adapter(engine)) return adapter->plugin_read_only_tools();
  return util::fail(plugin_read_only_refusal(engine));
}


}  // namespace engine
