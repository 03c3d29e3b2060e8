/*
 * Turns MiniMax's records, each wrapping one message with a role, into history messages. Token
 * usage and tool results become entries of their own under marker roles, so one assistant record
 * can yield several entries. A text-only read keeps those entries but leaves out their payload.
 * Sessions are not found by walking folders: read_source lists them from a database and
 * workspace_sessions picks those of one workspace.
 */
#include "history/agents/minimax/rules.hpp"

#include <filesystem>
#include <vector>

#include "engine/run/launch.hpp"
#include "history/agents/minimax/sessions.hpp"
#include "history/discovery_sources.hpp"
#include "history/record_members.hpp"
#include "history/removal.hpp"
#include "util/json_member.hpp"

namespace history::minimax {

namespace {

using extract::BlockWalk;
using extract::Element;
using extract::Out;
using extract::integer_time;
using extract::is_empty_text;
using extract::join_part_texts;
using extract::member;
using extract::split_image_attachments;
using extract::str_member;
using extract::tool_result_marker;
using extract::unsigned_member;
using extract::usage_marker;

// Where a prompt's image attachments start.
constexpr std::string_view image_marker = "\n\n<!-- pallix:minimax-image-attachments -->\n";

void read_record(const Element& record, const RecordOptions& options, Out& out) {
  const bool text_only = options.text_only;
  auto message = member(record, "message");
  if (!message) return;
  std::string_view role = str_member(*message, "role").value_or("");
  auto ts = integer_time(*message, "timestamp");
  auto content = member(*message, "content");
  bool blocks = content && content->is_array();
  if (role == "user") {
    // Only a list of parts gives text here. Content of any other shape counts as empty, and the
    // prompt is then kept only if it has images.
    std::string text = blocks ? join_part_texts(*content, true, "") : std::string();
    std::vector<std::string> images = split_image_attachments(text, image_marker);
    if (is_empty_text(text) && images.empty()) return;
    out.emplace_back("user", std::move(text), std::move(ts)).images = std::move(images);
  } else if (role == "assistant") {
    // Remembers where this record's messages begin, so that the model below is never written on a
    // message of an earlier record.
    std::size_t first = out.size();
    if (blocks) {
      BlockWalk walk{out, ts, text_only, {}};
      walk.walk(*content, [](const std::string& name, const Element&) { return name; });
      // Flushed before the model is placed, so that whatever the walk still adds is already within
      // the range searched.
      walk.flush();
    }
    // Searching from the end puts the model on the record's last assistant message alone. If the
    // record gave only tool calls, no message gets it.
    if (auto model = str_member(*message, "model"))
      for (std::size_t i = out.size(); i > first; --i)
        if (out[i - 1].role == "assistant") {
          out[i - 1].model = std::string(*model);
          break;
        }
    auto usage = member(*message, "usage");
    if (!usage || !usage->is_object()) return;
    auto input = unsigned_member(*usage, "input"), output = unsigned_member(*usage, "output");
    auto total = unsigned_member(*usage, "totalTokens");
    // Usage counts only when all three numbers are there. The cache figure is optional and is
    // written as null when absent.
    if (!input || !output || !total) return;
    auto& m = out.emplace_back(std::string(usage_marker), std::string(), std::nullopt);
    if (text_only) return;
    auto cache = unsigned_member(*usage, "cacheRead");
    m.usage = dispatch::json{{"input_tokens", *input},
                             {"output_tokens", *output},
                             {"total_tokens", *total},
                             {"cache_read", util::json_or_null<dispatch::json>(cache)}};
  } else if (role == "toolResult") {
    auto& m = out.emplace_back(std::string(tool_result_marker), std::string(), std::nullopt);
    // The id is set before the text-only return, so both kinds of read can tell which call the
    // result belongs to.
    if (auto id = str_member(*message, "toolCallId")) m.call_id = std::string(*id);
    if (text_only) return;
    dispatch::json result = {{"text", blocks ? join_part_texts(*content, true, "") : std::string()}};
    // The key is written only for a literal true; false, a missing member or another type leaves
    // it out. is_bool() has to come first, because value_unsafe() does not check for an error.
    if (auto error = member(*message, "isError"); error && error->is_bool() && error->get_bool().value_unsafe())
      result["isError"] = true;
    m.result = std::move(result);
  }
}

// The transcript alone is not enough: the folder must also hold a manifest.json before it counts
// as a session's.
bool holds_session(const std::filesystem::path& folder, const std::filesystem::path& transcript) {
  return removal::is_file(transcript) && removal::is_file(folder / "manifest.json");
}

std::vector<std::filesystem::path> session_roots() {
  return {engine::cli_home_dir("MINIMAX_DATA_DIR", ".minimax") / "v2" / "sessions"};
}

}  // namespace

AgentRules rules() {
  AgentRules rules;
  // The sessions its database lists.
  rules.workspace_finder =
      finder_over([] { return discovery::detail::read_reported(read_source); }, workspace_sessions);
  rules.session_roots = session_roots;
  rules.record = read_record;
  rules.session_folder = SessionFolder{0, holds_session};
  return rules;
}

}  // namespace history::minimax
