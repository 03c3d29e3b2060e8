// Discovery of the agents that list their sessions in databases and caches:
// Antigravity, MiniMax and OpenCode. Every database is opened read-only on a
// connection of its own. One that is missing or cannot be opened holds no
// sessions; a query that fails on one that opened is reported beside the rows
// it gave.
#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <sqlite3.h>

#include <unordered_set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <simdjson.h>

#include "core/paths.hpp"
#include "engine/agents/agy/adapter.hpp"
#include "engine/run/launch.hpp"
#include "history/discovery.hpp"
#include "history/discovery_sources.hpp"
#include "history/opencode.hpp"
#include "platform/env.hpp"
#include "util/result.hpp"
#include "util/url.hpp"
#include "util/utf8.hpp"


namespace history::discovery {

using namespace detail;

namespace {

// The agent's database, read-only; nothing when it does not exist or cannot be opened.
std::optional<SQLite::Database> open_agent_db(const fs::path& path) {
  try {
    return SQLite::Database(path.string(), SQLite::OPEN_READONLY);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<std::string> text_column(SQLite::Statement& row, int index) {
  SQLite::Column column = row.getColumn(index);
  if (!column.isText()) return std::nullopt;
  std::string text = column.getString();
  if (!util::valid_utf8(text)) return std::nullopt;
  return text;
}

// Steps the query and hands each row to `f`. A query that cannot be prepared
// gives no rows and a failing step ends them: either is the failure answered,
// naming the database.
template <class F>
util::Status for_each_row(SQLite::Database& db, const char* sql, F&& f, std::optional<int> limit = std::nullopt) {
  try {
    SQLite::Statement query(db, sql);
    if (limit) query.bind(1, *limit);
    while (query.executeStep()) f(query);
  } catch (const std::exception& e) {
    return util::fail(fmt::format("reading {} failed: {}", db.getFilename(), e.what()));
  }
  return {};
}

}  // namespace

bool sqlite_has_row(SQLite::Database& db, const char* query) {
  try {
    SQLite::Statement statement(db, query);
    return statement.executeStep();
  } catch (const std::exception&) {
    return false;
  }
}

std::optional<std::pair<std::string, std::string>> read_text_pair_row(SQLite::Statement& row) {
  try {
    auto a = text_column(row, 0), b = text_column(row, 1);
    if (!a || !b) return std::nullopt;
    return std::pair{std::move(*a), std::move(*b)};
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<std::array<std::string, 4>> read_minimax_session_row(SQLite::Statement& row) {
  try {
    std::array<std::string, 4> out;
    for (int i = 0; i < 4; ++i) {
      auto text = text_column(row, i);
      if (!text) return std::nullopt;
      out[i] = std::move(*text);
    }
    return out;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::string opencode_session_filter(SQLite::Database& db) {
  std::string filter;
  if (sqlite_has_row(db, "SELECT 1 FROM pragma_table_info('session') WHERE name='parent_id'"))
    filter += " AND parent_id IS NULL";
  if (sqlite_has_row(db, "SELECT 1 FROM sqlite_master WHERE type='table' AND name='message'"))
    filter += " AND EXISTS (SELECT 1 FROM message m WHERE m.session_id = session.id)";
  return filter;
}

namespace detail {

// ---- Antigravity

bool plain_file_name(std::string_view id) {
  return !id.empty() && id != "." && id != ".." && id.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

util::Status read_agy_source(AgySource& source) {
  fs::path home = engine::agy_home_dir();
  util::Status read;
  source.conversations = home / "conversations";
  // An id names the file conversations/<id>.db, which deleting the session
  // removes: an id that is not a plain file name could name any .db file.
  if (auto db = open_agent_db(home / "conversation_summaries.db")) {
    read = for_each_row(*db, "SELECT conversation_id, workspace_uris FROM conversation_summaries", [&](SQLite::Statement& q) {
      auto row = read_text_pair_row(q);
      if (!row || util::trim_unicode_space(row->first).empty() || !plain_file_name(row->first)) return;
      auto uris = nlohmann::json::parse(row->second, nullptr, false);
      if (!uris.is_array()) return;
      AgySummary summary{std::move(row->first), {}};
      for (auto& uri : uris) {
        if (!uri.is_string()) return;
        std::string_view text = uri.get_ref<const std::string&>();
        if (text.starts_with("file://"))
          summary.folders.push_back(path_key(util::lossy_utf8(util::url::percent_decode(text.substr(7)))));
      }
      source.summaries.push_back(std::move(summary));
    });
  }
  if (auto text = read_utf8_file(home / "cache" / "last_conversations.json")) {
    auto doc = nlohmann::ordered_json::parse(*text, nullptr, false);
    if (doc.is_object()) {
      for (auto& [key, value] : doc.items()) {
        if (!value.is_string()) continue;
        std::string id = util::trim_unicode_space(value.get_ref<const std::string&>());
        if (id.empty() || !plain_file_name(id)) continue;
        source.last.emplace_back(path_key(key), std::move(id));
      }
    }
  }
  return read;
}

void agy_sessions(AgySource& source, const std::string& workspace, std::vector<FoundSession>& out) {
  std::vector<std::string> ids;
  std::unordered_set<std::string> taken;
  std::string wkey = path_key(workspace);
  for (auto& summary : source.summaries) {
    for (auto& folder : summary.folders) {
      if (!key_within(folder, wkey)) continue;
      if (taken.insert(summary.id).second) ids.push_back(summary.id);
      break;
    }
  }
  for (auto& [key, id] : source.last)
    if (key_within(key, wkey) && taken.insert(id).second) ids.push_back(id);
  for (auto& id : ids) {
    fs::path file = source.conversations / (id + ".db");
    if (source.files.exists(file)) out.push_back({id, workspace, std::move(file), "agy"});
  }
}

// ---- MiniMax

util::Status read_minimax_source(MinimaxSource& source) {
  fs::path data = engine::cli_home_dir("MINIMAX_DATA_DIR", ".minimax") / "v2";
  auto db = open_agent_db(data / "sqlite" / "runtime-state.sqlite");
  if (!db) return {};
  return for_each_row(*db,
               "SELECT session_id, COALESCE(workspace_dir, ''), COALESCE(project_workspace_dir, ''), "
               "COALESCE(history_relative_dir, '') FROM local_runtime_sessions WHERE session_kind = "
               "'conversation' AND visibility = 'visible' AND archived = 0",
               [&](SQLite::Statement& q) {
                 auto row = read_minimax_session_row(q);
                 if (!row) return;
                 std::string id = util::trim_unicode_space((*row)[0]);
                 std::string_view rel = util::trim_unicode_space_view((*row)[3]);
                 while (!rel.empty() && rel.front() == '/') rel.remove_prefix(1);
                 while (!rel.empty() && rel.back() == '/') rel.remove_suffix(1);
                 if (id.empty() || rel.empty()) return;
                 auto key = [](const std::string& dir) {
                   std::string trimmed = util::trim_unicode_space(dir);
                   return trimmed.empty() ? trimmed : path_key(trimmed);
                 };
                 source.rows.push_back({std::move(id), key((*row)[1]), key((*row)[2]),
                                        data / "sessions" / fs::path(rel) / "messages.jsonl"});
               });
}

void minimax_sessions(MinimaxSource& source, const std::string& workspace, std::vector<FoundSession>& out) {
  std::string key = path_key(workspace);
  for (auto& row : source.rows) {
    bool mine = (!row.workspace_dir.empty() && key_within(row.workspace_dir, key)) ||
                (!row.project_workspace_dir.empty() && key_within(row.project_workspace_dir, key));
    if (mine && source.files.exists(row.transcript)) out.push_back({row.session_id, workspace, row.transcript, "minimax"});
  }
}

// ---- OpenCode

std::vector<fs::path> opencode_shared_roots() {
  std::vector<fs::path> candidates;
  if (auto home = platform::env::get("OPENCODE_HOME"); home && !home->empty()) candidates.emplace_back(*home);
  // OpenCode keeps its data in the XDG data folder on this system: it stands
  // for both the local and the roaming application data of the original layout.
  fs::path data = paths::home_dir() / ".local" / "share";
  if (auto xdg = platform::env::get("XDG_DATA_HOME"); xdg && !xdg->empty() && (*xdg)[0] == '/') data = *xdg;
  candidates.push_back(data / "opencode");
  candidates.push_back(data / "opencode");
  candidates.push_back(paths::home_dir() / ".local" / "share" / "opencode");
  std::vector<fs::path> roots;
  std::unordered_set<std::string> keys;
  for (auto& root : candidates)
    if (keys.insert(path_key(util::path_text(root))).second) roots.push_back(root);
  return roots;
}

util::Status read_opencode_root(const fs::path& root, OpencodeRoot& out) {
  static constexpr int max_rows = 512;
  out = OpencodeRoot{root, {}, {}, root / "opencode.db"};
  static constexpr std::size_t max_folders = 64, max_files = 512, max_file_bytes = 65536;
  list_dir(root / "storage" / "session", [&](const fs::directory_entry& folder) {
    if (!is_folder(folder)) return;
    list_dir(folder.path(), [&](const fs::directory_entry& entry) {
      auto parts = name_parts(entry.path().filename().native());
      if (!parts || parts->extension != "json") return;
      auto doc = history::opencode::read_json_file(entry.path(), max_file_bytes);
      if (!doc) return;
      simdjson::dom::object object;
      std::string_view directory, id;
      if (doc->root().get_object().get(object) != simdjson::SUCCESS) return;
      if (object["directory"].get_string().get(directory) != simdjson::SUCCESS || directory.empty()) return;
      std::string session_id(object["id"].get_string().get(id) == simdjson::SUCCESS ? id : parts->stem);
      if (session_id.empty()) return;
      out.json.push_back({std::move(session_id), path_key(directory), entry.path()});
    }, max_files);
  }, max_folders);
  if (!is_file(out.db)) return {};
  auto db = open_agent_db(out.db);
  if (!db) return {};
  std::string sql = "SELECT id, directory FROM session WHERE time_archived IS NULL" + opencode_session_filter(*db) +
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

void opencode_sessions(const std::vector<OpencodeRoot>& shared, const std::string& workspace,
                       std::vector<FoundSession>& out) {
  std::vector<const OpencodeRoot*> roots;
  std::unordered_set<std::string> keys;
  for (auto& root : shared) {
    keys.insert(path_key(util::path_text(root.root)));
    roots.push_back(&root);
  }
  // The workspace's own .opencode is the one root that differs per workspace.
  std::optional<OpencodeRoot> own;
  fs::path own_root = fs::path(workspace) / ".opencode";
  if (!keys.contains(path_key(util::path_text(own_root)))) {
    own.emplace();
    if (auto read = read_opencode_root(own_root, *own); !read) report_source_failure(read.error());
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

}  // namespace detail
}  // namespace history::discovery
