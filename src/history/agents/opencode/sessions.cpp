/*
 * Finds sessions in two layouts under each data root: JSON files two levels below storage/session,
 * and rows of the session table in opencode.db. read_root fills a Root with both, holding
 * directories as path keys, and workspace_sessions then picks the ones that belong to a workspace.
 * The shared roots are passed in already read, so only the workspace's own .opencode is read per
 * call. A database session leaves here as a path with its id behind a \x1f byte, the form
 * read_messages accepts.
 */
#include "history/agents/opencode/sessions.hpp"

#include <optional>
#include <unordered_set>

#include <simdjson.h>

#include "core/paths.hpp"
#include "history/agents/opencode/store.hpp"
#include "platform/env.hpp"
#include "util/utf8.hpp"

namespace history::opencode {

namespace fs = std::filesystem;
using discovery::FoundSession;
using discovery::key_within;
using discovery::path_key;
using discovery::read_text_pair_row;
using discovery::detail::for_each_row;
using discovery::detail::is_file;
using discovery::detail::is_folder;
using discovery::detail::list_dir;
using discovery::detail::name_parts;
using discovery::detail::open_agent_db;
using discovery::detail::report_source_failure;

// Each clause starts with " AND" because read_root appends it to a query that already has a WHERE.
// Probing the schema first matters: naming a missing column or table would make the whole query
// fail to prepare.
std::string session_filter(SQLite::Database& db) {
  std::string filter;
  if (discovery::sqlite_has_row(db, "SELECT 1 FROM pragma_table_info('session') WHERE name='parent_id'"))
    filter += " AND parent_id IS NULL";
  if (discovery::sqlite_has_row(db, "SELECT 1 FROM sqlite_master WHERE type='table' AND name='message'"))
    filter += " AND EXISTS (SELECT 1 FROM message m WHERE m.session_id = session.id)";
  return filter;
}

std::vector<fs::path> shared_roots() {
  std::vector<fs::path> candidates;
  if (auto home = platform::env::get("OPENCODE_HOME"); home && !home->empty()) candidates.emplace_back(*home);
  // OpenCode keeps its data in the XDG data folder on this system: it stands
  // for both the local and the roaming application data of the original layout.
  fs::path data = paths::home_dir() / ".local" / "share";
  // A relative XDG_DATA_HOME is ignored, as the XDG specification asks, and the home default
  // stays.
  if (auto xdg = platform::env::get("XDG_DATA_HOME"); xdg && !xdg->empty() && (*xdg)[0] == '/') data = *xdg;
  candidates.push_back(data / "opencode");
  candidates.push_back(data / "opencode");
  candidates.push_back(paths::home_dir() / ".local" / "share" / "opencode");
  std::vector<fs::path> roots;
  std::unordered_set<std::string> keys;
  // The first of equal keys wins, so OPENCODE_HOME keeps its place at the front.
  for (auto& root : candidates)
    if (keys.insert(path_key(util::path_text(root))).second) roots.push_back(root);
  return roots;
}

util::Status read_root(const fs::path& root, Root& out) {
  static constexpr int max_rows = 512;
  // Assigning a whole new Root clears what an earlier read left in it; the database path is set
  // even when no such file exists.
  out = Root{root, {}, {}, root / "opencode.db"};
  static constexpr std::size_t max_folders = 64, max_files = 512, max_file_bytes = 65536;
  list_dir(root / "storage" / "session", [&](const fs::directory_entry& folder) {
    if (!is_folder(folder)) return;
    list_dir(folder.path(), [&](const fs::directory_entry& entry) {
      auto parts = name_parts(entry.path().filename().native());
      if (!parts || parts->extension != "json") return;
      auto doc = read_json_file(entry.path(), max_file_bytes);
      if (!doc) return;
      simdjson::dom::object object;
      std::string_view directory, id;
      if (doc->root().get_object().get(object) != simdjson::SUCCESS) return;
      if (object["directory"].get_string().get(directory) != simdjson::SUCCESS || directory.empty()) return;
      // The stem stands in only when `id` is missing or not a string. An `id` that is an empty
      // string is not replaced, and the next check drops that session.
      std::string session_id(object["id"].get_string().get(id) == simdjson::SUCCESS ? id : parts->stem);
      if (session_id.empty()) return;
      out.json.push_back({std::move(session_id), path_key(directory), entry.path()});
    }, max_files);
  }, max_folders);
  // A missing or unopenable database counts as success, and the JSON sessions found above stay in
  // `out`. Only a failure while reading rows reaches the caller.
  if (!is_file(out.db)) return {};
  auto db = open_agent_db(out.db);
  if (!db) return {};
  std::string sql = "SELECT id, directory FROM session WHERE time_archived IS NULL" + session_filter(*db) +
                    " ORDER BY time_updated DESC LIMIT ?1";
  return for_each_row(
      *db, sql.c_str(),
      [&](SQLite::Statement& q) {
        auto row = read_text_pair_row(q);
        if (row && !row->first.empty() && !row->second.empty())
          out.db_rows.emplace_back(std::move(row->first), path_key(row->second));
      },
      max_rows);
}

// The first root to offer an id keeps it: shared roots go before the workspace's own, and within a
// root JSON files go before database rows. The workspace test runs before the insert, so a session
// of another directory never claims an id.
void workspace_sessions(const std::vector<Root>& shared, const std::string& workspace,
                        std::vector<FoundSession>& out) {
  // These pointers refer into `shared` and later to `own`, so both must stay in place until the
  // last loop ends.
  std::vector<const Root*> roots;
  std::unordered_set<std::string> keys;
  for (auto& root : shared) {
    keys.insert(path_key(util::path_text(root.root)));
    roots.push_back(&root);
  }
  // The workspace's own .opencode is the one root that differs per workspace.
  std::optional<Root> own;
  fs::path own_root = fs::path(workspace) / ".opencode";
  // With OPENCODE_HOME set to /work/app/.opencode and the workspace /work/app, the root is already
  // among the shared ones and is not read twice.
  if (!keys.contains(path_key(util::path_text(own_root)))) {
    own.emplace();
    // A failed read is reported, yet the root is still used below with whatever it gathered before
    // the failure.
    if (auto read = read_root(own_root, *own); !read) report_source_failure(read.error());
    roots.push_back(&*own);
  }
  std::unordered_set<std::string> ids;
  std::string key = path_key(workspace);
  for (auto* root : roots) {
    for (auto& s : root->json)
      if (key_within(s.directory, key) && ids.insert(s.id).second) out.push_back({s.id, workspace, s.file, "opencode"});
    std::string db = util::path_text(root->db);
    for (auto& [id, directory] : root->db_rows)
      if (key_within(directory, key) && ids.insert(id).second)
        out.push_back({id, workspace, fs::path(db + '\x1f' + id), "opencode"});
  }
}

}  // namespace history::opencode
