/*
 * Handles OpenCode sessions in their two forms: rows of an opencode.db, named by a path that also
 * carries the session id, and JSON files in a storage tree. split_db_path tells the two apart, and
 * both removal and pruning depend on its answer. Removal works on OpenCode's own data, while
 * pruning only reads its databases and deletes the matching rows of the history's. The chunk sizes
 * of the latest prune are the one piece of shared state, kept behind a mutex.
 */
#include "history/agents/opencode/rules.hpp"

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include "db/db.hpp"
#include "db/sql.hpp"
#include "history/agents/opencode/sessions.hpp"
#include "history/agents/opencode/store.hpp"
#include "history/discovery_sources.hpp"
#include "history/helpers.hpp"
#include "history/removal.hpp"
#include "history/scanner.hpp"

namespace history::opencode {

namespace {

namespace fs = std::filesystem;
using util::Status;

// A session kept in the database: its row there, on a connection of our own.
Status remove_row(const fs::path& database, const std::string& id) {
  // Both tests come before the database is touched: the id must start with "ses_" and the file
  // must be named exactly opencode.db.
  if (!id.starts_with("ses_") || database.filename() != "opencode.db")
    return removal::refuse(
        "refusing opencode db delete outside opencode.db layout: " + removal::text(database) + "#" + id, database);
  std::error_code ec;
  auto status = fs::status(database, ec);
  // With no database there is nothing left to delete, which is success. This is tested before ec
  // because the status call can set ec for a missing file too.
  if (status.type() == fs::file_type::not_found) return {};
  if (ec) return util::fail("stat " + removal::text(database) + ": " + ec.message());
  std::optional<SQLite::Database> conn;
  try {
    // Opened without the create flag, so a database that vanished since the check is an error and
    // not a new, empty file.
    conn.emplace(database.native(), SQLite::OPEN_READWRITE);
  } catch (const std::exception& e) {
    return util::fail("open " + removal::text(database) + ": " + e.what());
  }
  return db::sql::guarded([&]() -> Status {
    // SQLite applies this setting per connection, and it must be on before the DELETE. Where
    // enforcement is off, rows that the schema ties to the session by a cascade would stay behind.
    conn->exec("PRAGMA foreign_keys=ON;");
    SQLite::Statement q(*conn, "DELETE FROM session WHERE id=?1");
    q.bind(1, id);
    // An id that is no longer there deletes no rows and still succeeds.
    q.exec();
    return {};
  });
}

// A file-backed session: <storage>/session/<project>/<id>.json, its
// message folder <storage>/message/<id> and the part folder
// <storage>/part/<message id> of every message listed there before anything goes.
Status remove_files(const fs::path& file) {
  // For <storage>/session/p1/ses_a.json the stem is "ses_a", sessions is <storage>/session and
  // storage the folder above it. The message and part paths further down are built from these, so
  // the layout is checked in full before anything is deleted.
  const std::string stem = file.stem().native();
  const fs::path sessions = file.parent_path().parent_path();
  const bool under_sessions = !file.parent_path().empty() && sessions.filename() == "session";
  const fs::path storage = sessions.parent_path();
  if (!stem.starts_with("ses_") || file.extension() != ".json" || !under_sessions || storage.empty() ||
      !removal::is_folder(storage / "session"))
    return removal::refuse("refusing opencode disk delete outside storage/session layout: " + removal::text(file), file);

  const fs::path messages = storage / "message" / stem;
  std::vector<std::string> message_ids;
  std::error_code ec;
  // With the error code form a missing message folder ends the loop at once with no ids instead of
  // throwing.
  for (fs::directory_iterator it(messages, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path& name = it->path().filename();
    if (name.extension() != ".json") continue;
    std::string mid = name.stem().native();
    // "..json" or "...json" would name the part folder itself or the storage folder.
    if (mid.empty() || mid == "." || mid == "..") continue;
    message_ids.push_back(std::move(mid));
  }

  // TRY leaves at the first failure, so if the session file cannot be removed, its messages and
  // parts are still untouched.
  TRY(removal::remove_file(file));
  if (removal::is_folder(messages)) TRY(removal::remove_tree(messages, true));
  for (auto& mid : message_ids) {
    fs::path parts = storage / "part" / mid;
    if (removal::is_folder(parts)) TRY(removal::remove_tree(parts, true));
  }
  return {};
}

Status remove_session(const fs::path& file) {
  if (auto locator = split_db_path(file)) return remove_row(locator->first, locator->second);
  return remove_files(file);
}

// The sessions of the shared data roots, read once a pass; a workspace's own
// .opencode is read as its sessions are asked for.
std::vector<Root> shared_sources() {
  // The root is added before it is read, so one that fails stays in the list with whatever was
  // read by then. Its failure is reported and the remaining roots are still read.
  std::vector<Root> shared;
  for (auto& root : shared_roots())
    if (auto read = read_root(root, shared.emplace_back()); !read) discovery::detail::report_source_failure(read.error());
  return shared;
}

// ---- row maintenance

std::mutex& chunks_mutex() {
  static std::mutex m;
  return m;
}
// Guarded by chunks_mutex(): hold that lock for every use of the returned reference.
std::vector<std::size_t>& last_chunks() {
  static std::vector<std::size_t> v;
  return v;
}

// OpenCode sessions that left their database (or became child sessions, or
// lost their messages where those columns exist).
util::Result<bool> prune_rows(db::Db& db) {
  // Answers true only when rows were deleted. The history's rows are compared with what each
  // OpenCode database still lists, and the ids not found there are removed.
  std::vector<scanner::IdPath> rows;
  {
    auto all = TRY(scanner::engine_rows(db, "opencode", std::nullopt));
    rows = std::move(all);
  }
  std::map<std::string, std::vector<std::string>> groups;  // database path -> ids
  // Grouping by database means one connection for each. Rows whose path names no database belong
  // to file-backed sessions and are left alone here.
  for (auto& r : rows)
    if (auto split = split_db_path(r.file_path)) groups[split->first.native()].push_back(r.session_id);
  std::vector<std::string> gone;
  std::vector<std::size_t> chunks;
  for (auto& [db_path, ids] : groups) {
    if (fs::path(db_path).filename() != "opencode.db") continue;
    std::optional<SQLite::Database> conn;
    try {
      // A database that does not open says nothing about its sessions, so their rows stay.
      conn.emplace(db_path, SQLite::OPEN_READONLY);
    } catch (const std::exception&) {
      continue;
    }
    // The filter is appended straight after the IN list and so has to continue the WHERE clause. A
    // session that it shuts out is not found, and therefore counts as gone even though its row
    // exists.
    std::string filter = session_filter(*conn);
    std::set<std::string> found;
    bool failed = false;
    // Ids are asked for in chunks, which bounds the placeholders in one statement. With 5 ids and
    // a chunk of 2, the queries would take 2, 2 and 1.
    for (std::size_t at = 0; at < ids.size() && !failed; at += prune_chunk) {
      std::size_t n = std::min(prune_chunk, ids.size() - at);
      std::string query = "SELECT id FROM session WHERE id IN (";
      for (std::size_t i = 0; i < n; ++i) query += i ? ",?" : "?";
      query += ")" + filter;
      try {
        SQLite::Statement q(*conn, query);
        // SQLite numbers its parameters from 1, the ids from 0.
        for (std::size_t i = 0; i < n; ++i) q.bind(static_cast<int>(i + 1), ids[at + i]);
        // Noted before the rows are fetched, so a query that fails while stepping is still
        // counted.
        chunks.push_back(n);
        while (q.executeStep())
          if (auto id = db::sql::text(q.getColumn(0))) found.insert(*id);
      } catch (const std::exception&) {
        failed = true;
      }
    }
    // One failed chunk rules out the whole database. found would be incomplete, and the comparison
    // below would delete the rows of sessions that still exist.
    if (failed) continue;
    for (auto& id : ids)
      if (!found.contains(id)) gone.push_back(id);
  }
  {
    // Stored before the early return, so a prune that deletes nothing still leaves its chunk
    // sizes.
    std::lock_guard lock(chunks_mutex());
    last_chunks() = std::move(chunks);
  }
  if (gone.empty()) return false;
  // The lock is taken only now, so it is not held while OpenCode's databases are queried.
  auto locked = db.lock();
  TRY(db::sql::guarded([&]() -> util::Status { return scanner::delete_rows(locked, "opencode", gone); }));
  return true;
}

}  // namespace

// Gives a copy made under the lock, so a prune running at the same time cannot change what the
// caller holds. The sizes run in query order across all databases.
std::vector<std::size_t> last_prune_chunks() {
  std::lock_guard lock(chunks_mutex());
  return last_chunks();
}

AgentRules rules() {
  AgentRules rules;
  rules.workspace_finder = finder_over(shared_sources, workspace_sessions);
  // Both readers go through read_messages: the first assembles its messages into a full
  // conversation, the second feeds them one by one to a builder and keeps only the summary.
  rules.whole = WholeSession{
      [](const std::filesystem::path& path, const WholeSession::Accepted& accepted)
          -> util::Result<std::vector<Message>> { return assemble_messages(read_messages(path, false, false, accepted)); },
      [](const std::filesystem::path& path, const WholeSession::Accepted& accepted) -> util::Result<SessionSummary> {
        SummaryBuilder builder;
        for (const auto& m : read_messages(path, true, true, accepted)) builder.add(m);
        return builder.finish();
      }};
  // Removal needs a function of its own, because a session may be a row in a shared database and
  // not a file or folder that could simply be deleted.
  rules.remove = remove_session;
  rules.prune = prune_rows;
  return rules;
}

}  // namespace history::opencode
