/*
 * Supplies the functions by which the history finds, reads and summarises this agent's
 * conversations. The workspace finder joins read_source, which loads the lists of known
 * conversations, to workspace_sessions, which picks from them. A full read and a summary both go
 * through read_conversation with the same accepted set, so a summary counts and quotes the
 * messages a full read would give.
 */
#include "history/agents/agy/rules.hpp"

#include <memory>

#include "history/agents/agy/conversation.hpp"
#include "history/agents/agy/sessions.hpp"
#include "history/discovery_sources.hpp"
#include "history/helpers.hpp"
#include "history/text_cleanup.hpp"
#include "util/utf8.hpp"

namespace history::agy {

namespace {

bool is_blank(std::string_view text) { return util::trim_unicode_space_view(text).empty(); }

// A summary is made from the conversation's messages: titles and previews
// cut without trimming, and the CLI's own summaries database when no prompt
// gives a title.
SessionSummary summarize_conversation(const std::filesystem::path& path, const std::set<std::string>& accepted) {
  auto messages = read_conversation(path, accepted);
  SessionSummary s;
  std::optional<std::string> title, preview;
  for (const auto& m : messages) {
    // These are the first and last readable times in message order, not the smallest and largest;
    // messages without text count here too.
    if (auto t = parse_ts_ms(m.ts)) {
      if (!s.created_at) s.created_at = t;
      s.updated_at = t;
    }
    bool talk = m.role == "user" || m.role == "assistant";
    if (talk) ++s.message_count;
    if (is_blank(m.text)) continue;
    if (!title && m.role == "user") title = first_chars(m.text, 80);
    // Overwritten on each pass, so the preview ends as the last text of the talk, while the title
    // stays with the first prompt.
    if (talk) preview = first_chars(m.text, 160);
  }
  if (!title)
    if (auto id = conversation_id(path))
      if (auto stored = stored_summary(*id)) {
        title = std::move(stored->title);
        if (!preview) preview = std::move(stored->preview);
      }
  s.title = title.value_or("");
  // A title can be blank even when a prompt gave it: one that opens with 80 spaces is cut to those
  // spaces alone.
  if (is_blank(s.title)) s.title = "Antigravity";
  s.preview = preview.value_or("");
  return s;
}

}  // namespace

AgentRules rules() {
  AgentRules rules;
  // The conversations its summaries and last-conversation list name.
  rules.workspace_finder =
      finder_over([] { return discovery::detail::read_reported(read_source); }, workspace_sessions);
  rules.remote_folders = {"/sessions/", "/session/"};
  rules.whole = WholeSession{
      [](const std::filesystem::path& path, const WholeSession::Accepted& accepted)
          -> util::Result<std::vector<Message>> { return read_conversation(path, accepted); },
      [](const std::filesystem::path& path, const WholeSession::Accepted& accepted) -> util::Result<SessionSummary> {
        return summarize_conversation(path, accepted);
      }};
  return rules;
}

}  // namespace history::agy
