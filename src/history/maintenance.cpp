// Row maintenance after every scan pass: the prune of rows that no longer
// stand for a shown session, and Codex's thread names as titles.
#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include <cstdio>
#include <map>
#include <optional>
#include <set>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "core/paths.hpp"
#include "db/db.hpp"
#include "db/sql.hpp"
#include "engine/run/plan_review.hpp"
#include "history/discovery_sources.hpp"
#include "history/scanner.hpp"
#include "platform/file_read.hpp"
#include "settings/store.hpp"
#include "util/diag.hpp"
#include "util/utf8.hpp"

namespace history::scanner {

namespace fs = std::filesystem;
namespace sql = db::sql;
using util::Result;
using util::Status;

namespace {

struct IdPath {
  std::string session_id;
  std::string file_path;
};

// (session_id, file_path) rows of one engine; unreadable rows skipped, with
// the line "[<component>] <lead><error>" when a lead is given.
Result<std::vector<IdPath>> engine_rows(db::Db& db, const std::string& engine, std::optional<diag::Lead> skipping) {
  auto locked = db.lock();
  return sql::guarded([&]() -> Result<std::vector<IdPath>> {
    SQLite::Statement q(locked.conn(), "SELECT session_id, file_path FROM sessions WHERE engine=?1");
    q.bind(1, engine);
    std::vector<IdPath> out;
    while (q.executeStep()) {
      auto id = sql::text(q.getColumn(0));
      auto path = id ? sql::text(q.getColumn(1)) : Result<std::string>(util::fail(id.error()));
      if (id && path)
        out.push_back({std::move(*id), std::move(*path)});
      else if (skipping)
        diag::warn(skipping->component, "{}{}", skipping->text, path.error());
    }
    return out;
  });
}

// Deletes the rows and their plan reviews on the connection the caller holds.
Status delete_rows(const db::Locked& locked, const std::string& engine, const std::vector<std::string>& ids) {
  SQLite::Statement q(locked.conn(), "DELETE FROM sessions WHERE engine=?1 AND session_id=?2");
  for (auto& id : ids) {
    q.bind(1, engine);
    q.bind(2, id);
    q.exec();
    q.reset();
    TRY(engine::plan_review::delete_session_reviews(locked, engine, id));
  }
  return {};
}

// Codex rows outside the application's Codex homes, when a codexHome is set.
Result<bool> prune_foreign_codex(db::Db& db) {
  auto settings = settings::load_app_settings();
  if (!settings || !settings->codex_home || util::trim_unicode_space(*settings->codex_home).empty()) return false;
  auto rows =
      TRY(engine_rows(db, "codex", diag::Lead{diag::Component::scanner, "skipping undecodable codex session row: "}));
  fs::path own = paths::codex_home_dir(), providers = paths::pallix_dot_dir() / "codex-provider-homes";
  std::vector<std::string> gone;
  for (auto& r : rows)
    if (!discovery::path_within_resolved(r.file_path, own) && !discovery::path_within_resolved(r.file_path, providers))
      gone.push_back(r.session_id);
  if (gone.empty()) return false;
  auto locked = db.lock();
  TRY(sql::guarded([&]() -> Status {
    auto tx = TRY(db::begin_transaction(locked));
    TRY(delete_rows(locked, "codex", gone));
    return db::commit_transaction(tx);
  }));
  return true;
}

// The answer of a sub-agent test for a transcript, kept while its stamp stays:
// a pass reads the head of every stored Codex and DSH transcript otherwise.
class SubagentMemo {
 public:
  bool test(const std::string& engine, const fs::path& path, const std::function<bool(const fs::path&)>& test) {
    auto stamp = file_stamp(path);
    if (!stamp) return false;  // unreadable: fails the test
    std::string key = engine + '\0' + path.native();
    {
      std::lock_guard lock(mutex_);
      if (auto it = known_.find(key); it != known_.end() && it->second.first == *stamp) return it->second.second;
    }
    bool answer = test(path);
    std::lock_guard lock(mutex_);
    if (known_.size() > 200'000) known_.clear();
    known_[key] = {*stamp, answer};
    return answer;
  }

 private:
  std::mutex mutex_;
  std::unordered_map<std::string, std::pair<FileStamp, bool>> known_;
};

std::mutex& chunks_mutex() {
  static std::mutex m;
  return m;
}
std::vector<std::size_t>& last_chunks() {
  static std::vector<std::size_t> v;
  return v;
}

SubagentMemo& subagent_memo() {
  static SubagentMemo memo;
  return memo;
}

// OpenCode sessions that left their database (or became child sessions, or
// lost their messages where those columns exist).
Result<bool> prune_opencode(db::Db& db) {
  std::vector<IdPath> rows;
  {
    auto all = TRY(engine_rows(db, "opencode", std::nullopt));
    rows = std::move(all);
  }
  std::map<std::string, std::vector<std::string>> groups;  // database path -> ids
  for (auto& r : rows)
    if (auto split = split_db_path(r.file_path)) groups[split->first.native()].push_back(r.session_id);
  std::vector<std::string> gone;
  std::vector<std::size_t> chunks;
  for (auto& [db_path, ids] : groups) {
    if (fs::path(db_path).filename() != "opencode.db") continue;
    std::optional<SQLite::Database> conn;
    try {
      conn.emplace(db_path, SQLite::OPEN_READONLY);
    } catch (const std::exception&) {
      continue;
    }
    std::string filter = discovery::opencode_session_filter(*conn);
    std::set<std::string> found;
    bool failed = false;
    for (std::size_t at = 0; at < ids.size() && !failed; at += opencode_chunk) {
      std::size_t n = std::min(opencode_chunk, ids.size() - at);
      std::string query = "SELECT id FROM session WHERE id IN (";
      for (std::size_t i = 0; i < n; ++i) query += i ? ",?" : "?";
      query += ")" + filter;
      try {
        SQLite::Statement q(*conn, query);
        for (std::size_t i = 0; i < n; ++i) q.bind(static_cast<int>(i + 1), ids[at + i]);
        chunks.push_back(n);
        while (q.executeStep())
          if (auto id = sql::text(q.getColumn(0))) found.insert(*id);
      } catch (const std::exception&) {
        failed = true;
      }
    }
    if (failed) continue;
    for (auto& id : ids)
      if (!found.contains(id)) gone.push_back(id);
  }
  {
    std::lock_guard lock(chunks_mutex());
    last_chunks() = std::move(chunks);
  }
  if (gone.empty()) return false;
  auto locked = db.lock();
  TRY(sql::guarded([&]() -> Status { return delete_rows(locked, "opencode", gone); }));
  return true;
}

}  // namespace

std::vector<std::size_t> last_opencode_chunks() {
  std::lock_guard lock(chunks_mutex());
  return last_chunks();
}

Result<bool> prune_engine_rows(db::Db& db, const std::string& engine,
                               const std::function<bool(const fs::path&)>& is_subagent) {
  std::string lead = "skipping undecodable " + engine + " session row: ";
  auto rows = TRY(engine_rows(db, engine, diag::Lead{diag::Component::scanner, lead}));
  std::vector<std::string> gone;
  for (auto& r : rows)
    if (subagent_memo().test(engine, r.file_path, is_subagent)) gone.push_back(r.session_id);
  if (gone.empty()) return false;
  auto locked = db.lock();
  TRY(sql::guarded([&]() -> Status { return delete_rows(locked, engine, gone); }));
  return true;
}

Result<bool> prune_vanished_sessions(db::Db& db) {
  bool any = TRY(prune_foreign_codex(db));
  any |= TRY(prune_engine_rows(db, "codex", discovery::is_codex_subagent_transcript));
  any |= TRY(prune_engine_rows(db, "dsh", discovery::is_dsh_subagent_transcript));
  any |= TRY(prune_opencode(db));
  return any;
}

}  // namespace history::scanner

namespace history {

util::Result<bool> codex_titles(db::Db& db) {
  // Capped, and never a FIFO waited on: the index is the agent's, in the user's home.
  auto index = platform::file_read::read_capped(paths::codex_home_dir() / "session_index.jsonl",
                                                    discovery::detail::kMaxAgentIndexBytes);
  if (!index) return false;
  std::unordered_map<std::string, std::string> titles;
  for (std::string_view rest = *index; !rest.empty();) {
    const auto end = rest.find('\n');
    const auto line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (!util::valid_utf8(line)) break;  // reading ends at text that is not UTF-8
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (!j.is_object()) continue;
    auto id = j.find("id"), name = j.find("thread_name");
    if (id == j.end() || !id->is_string() || id->get_ref<const std::string&>().empty()) continue;
    if (name == j.end() || !name->is_string()) continue;
    std::string title = util::trim_unicode_space(name->get_ref<const std::string&>());
    if (!title.empty()) titles[id->get<std::string>()] = std::move(title);
  }
  if (titles.empty()) return false;
  auto locked = db.lock();
  return db::sql::guarded([&]() -> util::Result<bool> {
    auto tx = TRY(db::begin_transaction(locked));
    std::vector<std::pair<std::string, std::string>> updates;  // (title, id)
    {
      SQLite::Statement q(locked.conn(), "SELECT session_id, title FROM sessions WHERE engine='codex'");
      while (q.executeStep()) {
        auto id = TRY(db::sql::text(q.getColumn(0)));
        auto title = TRY(db::sql::text(q.getColumn(1)));
        if (auto it = titles.find(id); it != titles.end() && it->second != title) updates.emplace_back(it->second, id);
      }
    }
    SQLite::Statement u(locked.conn(), "UPDATE sessions SET title=?1 WHERE engine='codex' AND session_id=?2");
    for (auto& [title, id] : updates) {
      u.bind(1, title);
      u.bind(2, id);
      u.exec();
      u.reset();
    }
    TRY(db::commit_transaction(tx));
    return !updates.empty();
  });
}

}  // namespace history
