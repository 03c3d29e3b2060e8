/*
 * Reads Kimi's wire records into messages and finds its sessions through the index file that each
 * home keeps. read_indexes turns the usable lines of all indexes into entries, and
 * workspace_sessions then filters those entries for one workspace and drops repeats. A transcript
 * sits at agents/main/wire.jsonl below its session folder, a layout shared by discovery, the
 * folder check and the depth given in rules(). A broken index line or a missing index costs only
 * itself; the rest is still read.
 */
#include "history/agents/kimi/rules.hpp"

#include <string>
#include <unordered_set>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/run/launch.hpp"
#include "history/discovery_sources.hpp"
#include "history/record_members.hpp"
#include "history/removal.hpp"
#include "util/utf8.hpp"

namespace history::kimi {

namespace {

using extract::Element;
using extract::Out;
using extract::content_of;
using extract::first_present;
using extract::integer_time;
using extract::is_empty_text;
using extract::member;
using extract::push_tool;
using extract::record_type;
using extract::split_image_attachments;
using extract::str_member;
using extract::str_of;

// Where a prompt's image attachments start.
constexpr std::string_view image_marker = "\n\n<!-- pallix:kimi-image-attachments -->\n";

void read_record(const Element& record, const RecordOptions& options, Out& out) {
  const bool text_only = options.text_only;
  auto type = record_type(record);
  auto ts = integer_time(record, "time");
  if (type == "turn.prompt") {
    std::string text = content_of(record, "input");
    // The attachments are split off before the emptiness test, so a prompt made only of images is
    // still kept as a user message.
    std::vector<std::string> images = split_image_attachments(text, image_marker);
    if (is_empty_text(text) && images.empty()) return;
    auto& m = out.emplace_back("user", std::move(text), std::move(ts));
    m.images = std::move(images);
    return;
  }
  // Apart from prompts, only loop events of type content.part give messages, and of those only
  // text and tool_call parts.
  if (type != "context.append_loop_event") return;
  auto event = member(record, "event");
  // Comparing optionals makes a missing type simply unequal, so it needs no test of its own.
  if (!event || str_member(*event, "type") != std::optional<std::string_view>("content.part")) return;
  auto part = member(*event, "part");
  if (!part) return;
  auto part_type = str_member(*part, "type");
  if (part_type == std::optional<std::string_view>("text")) {
    auto text = str_member(*part, "text").value_or("");
    if (is_empty_text(text)) return;
    out.emplace_back("assistant", std::string(text), std::move(ts));
  } else if (part_type == std::optional<std::string_view>("tool_call")) {
    auto name_value = first_present(*part, {"name", "tool_name"});
    // A name that is not a string counts as no name; the tool call is pushed all the same.
    std::optional<std::string_view> name = name_value ? str_of(*name_value) : std::nullopt;
    push_tool(out, name, first_present(*part, {"arguments", "input", "args"}), ts, text_only);
  }
}

// A session folder holds the main agent's wire two levels above.
bool holds_session(const std::filesystem::path& folder, const std::filesystem::path&) {
  return removal::is_file(folder / "agents" / "main" / "wire.jsonl");
}

// Its session folders: the homes of both command lines and the providers'.
std::vector<std::filesystem::path> session_roots() {
  // The order matters: indexes are read in it, and when two homes list the same transcript the
  // earlier entry is the one reported.
  std::vector<std::filesystem::path> roots;
  roots.push_back(engine::cli_home_dir(std::nullopt, ".kimi-code"));
  roots.push_back(engine::cli_home_dir("KIMI_HOME", ".kimi"));
  for (auto& home : discovery::provider_homes("kimi-provider-homes")) roots.push_back(home);
  return roots;
}

// ---- discovery: the session indexes of every home

namespace fs = std::filesystem;
using discovery::FoundSession;
using discovery::key_within;
using discovery::path_key;
using discovery::detail::is_file;
using discovery::detail::read_utf8_file;

// One usable index line. The working folder is held as a path key, so that it can be compared
// directly with a workspace's key.
struct IndexEntry {
  std::string work_dir_key, session_id;
  fs::path transcript;
};

// A member's text, or empty when it is not a string.
std::string text_member(const nlohmann::json& line, const char* key, const char* fallback) {
  // The fallback key is tried only when the first is missing. A sessionId of 5 gives empty text
  // even if session_id holds a string. Text of nothing but whitespace also comes back empty, which
  // the caller treats as missing.
  auto it = line.find(key);
  if (it == line.end()) it = line.find(fallback);
  if (it == line.end() || !it->is_string()) return {};
  return util::trim_unicode_space(it->get_ref<const std::string&>());
}

std::vector<IndexEntry> read_indexes() {
  std::vector<IndexEntry> entries;
  for (auto& home : session_roots()) {
    // A home whose index cannot be read is passed over, and the other homes still count.
    auto text = read_utf8_file(home / "session_index.jsonl");
    if (!text) continue;
    std::string_view rest = *text;
    while (!rest.empty()) {
      auto nl = rest.find('\n');
      // Without a final line break nl is npos, so substr takes the whole rest and the last line is
      // not lost. The next statement then empties rest, which ends the loop.
      std::string_view line = rest.substr(0, nl);
      rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
      // An index with CRLF line ends leaves the carriage return on the line.
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      // Parsing with exceptions off marks a bad line as discarded instead of throwing. Empty lines
      // end the same way and are skipped.
      auto json = nlohmann::json::parse(line, nullptr, false);
      if (json.is_discarded() || !json.is_object()) continue;
      auto wd = json.find("workDir");
      if (wd == json.end()) wd = json.find("work_dir");
      if (wd == json.end() || !wd->is_string() || wd->get_ref<const std::string&>().empty()) continue;
      std::string id = text_member(json, "sessionId", "session_id");
      std::string dir = text_member(json, "sessionDir", "session_dir");
      if (id.empty() || dir.empty()) continue;
      fs::path transcript = fs::path(dir) / "agents" / "main" / "wire.jsonl";
      // An index may still list a session whose transcript is gone; such an entry is dropped here.
      if (!is_file(transcript)) continue;
      entries.push_back({path_key(wd->get_ref<const std::string&>()), std::move(id), std::move(transcript)});
    }
  }
  return entries;
}

void workspace_sessions(const std::vector<IndexEntry>& entries, const std::string& workspace,
                        std::vector<FoundSession>& out) {
  std::unordered_set<std::string> transcripts;
  std::string key = path_key(workspace);
  for (auto& e : entries) {
    if (!key_within(e.work_dir_key, key)) continue;
    // Repeats are told by the exact path text, and the first entry wins. This comes after the
    // workspace test on purpose: if a transcript is listed first for /a and then for /b, the /a
    // line must not use it up when /b is asked for.
    if (!transcripts.insert(e.transcript.native()).second) continue;
    out.push_back({e.session_id, workspace, e.transcript, "kimi"});
  }
}

}  // namespace

AgentRules rules() {
  AgentRules rules;
  rules.workspace_finder = finder_over(read_indexes, workspace_sessions);
  rules.session_roots = session_roots;
  rules.record = read_record;
  rules.remote_folders = {"/sessions/", "/session/"};
  // wire.jsonl lies in <session>/agents/main, and two steps up from there is the session folder
  // that holds_session expects.
  rules.session_folder = SessionFolder{2, holds_session};
  return rules;
}

}  // namespace history::kimi
