/*
 * Supplies the rules for finding a workspace's sessions under a site's home and for turning their
 * transcript records into messages. The workspace path is flattened into a folder name, and shared
 * discovery code lists the sessions in the folders so named. `read_record` takes user records with
 * a `toolUseResult` itself and hands other user and assistant records to the shared block reader.
 * It then adds the call ids to the tool messages that reader made.
 */
#include "history/agents/qoder/rules.hpp"

#include <set>
#include <vector>

#include "engine/run/launch.hpp"
#include "history/block_records.hpp"
#include "history/discovery_sources.hpp"
#include "history/record_members.hpp"
#include "util/ascii.hpp"
#include "util/utf8.hpp"

namespace history::qoder {

void push_project_dir(std::vector<std::filesystem::path>& candidates, std::set<std::string>& seen,
                      const std::filesystem::path& base, const std::string& workspace_path) {
  std::string text = util::trim_unicode_space(workspace_path);
  for (auto& c : text)
    if (c == '\\') c = '/';
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  // A blank path would give an empty name, and `base` joined with that is the folder of all
  // projects rather than one.
  if (text.empty()) return;
  // Both "C:\work\app\" and "C:/work/app" give "C--work-app" here, so the second spelling finds
  // its name in `seen` and adds nothing.
  std::string name = text;
  for (auto& c : name)
    if (c == '/' || c == ':') c = '-';
  if (!seen.insert(name).second) return;
  candidates.push_back(base / name);
}

namespace {

using extract::Element;
using extract::Out;
using extract::block_record;
using extract::copy_member;
using extract::first_present;
using extract::member;
using extract::owned;
using extract::record_type;
using extract::str_member;
using extract::str_of;
using extract::tool_result_marker;

void read_record(const Element& record, const RecordOptions& options, Out& out) {
  const bool text_only = options.text_only;
  // A sidechain record gives no message; the mark may be a boolean or the string "true" in any
  // letter case.
  if (auto side = member(record, "isSidechain")) {
    if (side->is_bool() && side->get_bool().value_unsafe()) return;
    if (auto s = str_of(*side); s && util::ascii_lower(*s) == "true") return;
  }
  auto type = record_type(record);
  if (type != "user" && type != "assistant") return;
  auto ts = owned(str_member(record, "timestamp"));
  auto message = member(record, "message");
  auto content = message ? member(*message, "content") : std::nullopt;
  bool blocks = content && content->is_array();
  if (type == "user" && member(record, "toolUseResult")) {
    if (!blocks) return;
    for (Element block : extract::elements_of(*content)) {
      if (str_member(block, "type") != std::optional<std::string_view>("tool_result")) continue;
      auto& m = out.emplace_back(std::string(tool_result_marker), std::string(), ts);
      if (auto id = first_present(block, {"tool_use_id", "toolUseId"})) m.call_id = owned(str_of(*id));
      if (!text_only) m.result = copy_member(block, "content");
    }
    return;
  }
  // `out` may already hold earlier records' messages, so the ids below are dealt out only from
  // this point on.
  std::size_t first = out.size();
  block_record(record, options, out);
  if (type == "assistant") {
    // The block rules make exactly one tool message per tool_use block, so
    // the k-th message is the k-th block's: a block without an id leaves its
    // own message without one and moves no other id.
    if (!blocks) return;
    std::size_t at = first;
    for (Element block : extract::elements_of(*content)) {
      if (str_member(block, "type") != std::optional<std::string_view>("tool_use")) continue;
      while (at < out.size() && out[at].role != "tool") ++at;
      if (at == out.size()) break;
      out[at++].call_id = owned(str_member(block, "id"));
    }
  } else if (out.size() == first) {
    // Reached when the block reader made nothing of a user record, which includes one marked
    // `isMeta`: the text is then taken from `humanInput`.
    std::string text;
    if (auto human = member(record, "humanInput")) text = util::trim_unicode_space(str_member(*human, "text").value_or(""));
    if (!text.empty()) out.emplace_back("user", std::move(text), std::move(ts));
  }
}

// The sessions of a workspace's project folder in the site's home.
struct Projects {
  std::string id;
  std::filesystem::path folder;
};

void workspace_sessions(const Projects& projects, const std::string& workspace,
                        std::vector<discovery::FoundSession>& out) {
  std::vector<std::filesystem::path> folders;
  // `taken` is shared by all candidate names, so two that flatten alike add one folder.
  std::set<std::string> taken, ids;
  for (auto& name : discovery::detail::candidate_names(workspace)) push_project_dir(folders, taken, projects.folder, name);
  discovery::detail::project_folder_sessions(folders, workspace, projects.id, false, ids, out);
}

}  // namespace

AgentRules rules(std::string_view id) {
  AgentRules rules;
  // The id is copied into the closure because the view passed in may be gone when the finder runs.
  rules.workspace_finder = finder_over(
      [id = std::string(id)] { return Projects{id, engine::cli_home_dir(std::nullopt, "." + id) / "projects"}; },
      workspace_sessions);
  rules.record = read_record;
  // Remote paths of the other site are told by the folders any agent may use.
  if (id == "qoder") rules.remote_folders = {"/projects/"};
  return rules;
}

}  // namespace history::qoder
