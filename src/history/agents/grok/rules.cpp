/*
 * Reads Grok's chat records into user, thinking, assistant and tool messages, and finds sessions
 * through folders whose names are percent-encoded working paths. Discovery has two steps:
 * read_folders scans every root into a list, then workspace_sessions picks from that list for one
 * workspace without touching the disk again. The file chat_history.jsonl marks a session folder
 * both for discovery and for the check used on removal. rules() ties these functions together.
 */
#include "history/agents/grok/rules.hpp"

#include <string>
#include <utility>
#include <vector>

#include "engine/run/launch.hpp"
#include "history/discovery_sources.hpp"
#include "history/record_members.hpp"
#include "history/removal.hpp"
#include "util/url.hpp"
#include "util/utf8.hpp"

namespace history::grok {

namespace {

using extract::Element;
using extract::Out;
using extract::content_of;
using extract::copy_member;
using extract::first_present;
using extract::is_empty_text;
using extract::join_part_texts;
using extract::member;
using extract::push_tool;
using extract::record_type;
using extract::str_member;
using extract::str_of;

void read_record(const Element& record, const RecordOptions& options, Out& out) {
  const bool text_only = options.text_only;
  auto type = record_type(record);
  std::optional<std::string> ts;
  // The first of these keys that holds a string gives the time. With none of them the messages go
  // out without one.
  for (auto key : {"timestamp", "created_at", "createdAt"})
    if (auto s = str_member(record, key)) {
      ts = std::string(*s);
      break;
    }
  if (type == "user") {
    // A user record that carries a synthetic_reason gives no message at all, whatever its content.
    if (member(record, "synthetic_reason")) return;
    std::string text = content_of(record, "content");
    if (is_empty_text(text)) return;
    out.emplace_back("user", std::move(text), std::move(ts));
  } else if (type == "reasoning") {
    std::string text;
    if (auto summary = member(record, "summary")) {
      // The summary is either one string or a list of parts, which are joined by line breaks. Any
      // other shape leaves the text empty and the record is dropped.
      if (auto s = str_of(*summary)) text = *s;
      else if (summary->is_array()) text = join_part_texts(*summary, false, "\n");
    }
    if (is_empty_text(text)) return;
    out.emplace_back("thinking", std::move(text), std::move(ts));
  } else if (type == "assistant") {
    std::string text = content_of(record, "content");
    if (!is_empty_text(text)) {
      // The time is copied here, not moved as in the other branches, because the tool calls below
      // still need it.
      auto& m = out.emplace_back("assistant", std::move(text), ts);
      if (!text_only) m.usage = copy_member(record, "usage");
    }
    // Reached even when the text is empty, so a record that holds only tool calls still yields
    // them. When there is text, its message comes before the calls.
    auto calls = member(record, "tool_calls");
    if (!calls || !calls->is_array()) return;
    for (Element call : extract::elements_of(*calls)) {
      std::optional<std::string_view> name;
      auto function = member(call, "function");
      // Name and input are looked up separately, first in the nested function object and then on
      // the call itself. A call may therefore take its name from one place and its arguments from
      // the other.
      if (function && function->is_object()) name = str_member(*function, "name");
      if (!name) name = str_member(call, "name");
      std::optional<Element> input;
      if (function && function->is_object()) input = member(*function, "arguments");
      if (!input) input = first_present(call, {"arguments", "input"});
      push_tool(out, name, input, ts, text_only);
    }
  }
}

// Looks for the same file that discovery asks for; the transcript's own path is not consulted.
bool holds_session(const std::filesystem::path& folder, const std::filesystem::path&) {
  return removal::is_file(folder / "chat_history.jsonl");
}

std::vector<std::filesystem::path> session_roots() {
  std::vector<std::filesystem::path> roots;
  roots.push_back(engine::cli_home_dir(std::nullopt, ".grok") / "sessions");
  for (auto& home : discovery::provider_homes("grok-provider-homes")) roots.push_back(home / "sessions");
  return roots;
}

// ---- discovery: working folders named by their percent-encoded path

namespace fs = std::filesystem;
using discovery::FoundSession;
using discovery::key_within;
using discovery::path_key;
using discovery::detail::is_file;
using discovery::detail::is_folder;
using discovery::detail::list_dir;

// One working folder found on disk: the key of its decoded path, to be compared with a workspace's
// key, and the sessions directly below it.
struct WorkingFolder {
  std::string working_folder_key;
  std::vector<std::pair<std::string, fs::path>> sessions;  // (id, chat_history.jsonl)
};

std::vector<WorkingFolder> read_folders() {
  std::vector<WorkingFolder> folders;
  for (auto& root : session_roots()) {
    list_dir(root, [&](const fs::directory_entry& entry) {
      if (!is_folder(entry)) return;
      // The folder name is decoded before the key is made: "%2Fhome%2Fme%2Fapp" stands for
      // /home/me/app. Decoding can yield bytes that are not valid UTF-8, hence the lossy
      // conversion in between.
      WorkingFolder folder{
          path_key(util::lossy_utf8(util::url::percent_decode_signed(util::path_text(entry.path().filename())))), {}};
      list_dir(entry.path(), [&](const fs::directory_entry& session) {
        if (!is_folder(session)) return;
        fs::path history = session.path() / "chat_history.jsonl";
        std::string id = util::path_text(session.path().filename());
        if (id.empty() || !is_file(history)) return;
        folder.sessions.emplace_back(std::move(id), std::move(history));
      });
      // A folder without sessions is kept too; it simply adds nothing when a workspace is matched.
      folders.push_back(std::move(folder));
    });
  }
  return folders;
}

void workspace_sessions(const std::vector<WorkingFolder>& folders, const std::string& workspace,
                        std::vector<FoundSession>& out) {
  std::string key = path_key(workspace);
  for (auto& folder : folders) {
    if (!key_within(folder.working_folder_key, key)) continue;
    // Each session is reported under the workspace that was asked for, not under the decoded
    // folder that matched it.
    for (auto& [id, path] : folder.sessions) out.push_back({id, workspace, path, "grok"});
  }
}

}  // namespace

AgentRules rules() {
  AgentRules rules;
  rules.workspace_finder = finder_over(read_folders, workspace_sessions);
  rules.session_roots = session_roots;
  rules.record = read_record;
  rules.remote_folders = {"/sessions/", "/session/"};
  // The 0 fits a transcript that lies directly in its session folder.
  rules.session_folder = SessionFolder{0, holds_session};
  return rules;
}

}  // namespace history::grok
