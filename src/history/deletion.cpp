#include "history/deletion.hpp"

#include <cstdio>
#include <filesystem>
#include <mutex>
#include <optional>
#include <system_error>
#include <vector>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <fmt/format.h>

#include "core/event_sink.hpp"
#include "core/state.hpp"
#include "db/db.hpp"
#include "db/sql.hpp"
#include "engine/run/plan_review.hpp"
#include "files/guard.hpp"
#include "files/resolve_path.hpp"
#include "history/discovery.hpp"
#include "history/helpers.hpp"
#include "history/pages.hpp"
#include "history/scanner.hpp"
#include "util/path_inside.hpp"
#include "util/utf8.hpp"
#include "util/diag.hpp"

namespace history {

namespace fs = std::filesystem;
using util::Status;

namespace {

std::string text(const fs::path& path) { return util::path_text(path); }

Status removal_failed(const fs::path& path, std::error_code ec) {
  return util::fail("remove " + text(path) + ": " + ec.message());
}

// remove(3): a file, a link (never its target) or an empty folder; not found is done.
Status remove_file(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
  if (ec) return removal_failed(path, ec);
  return {};
}

// A folder with everything in it. Links inside are removed, never followed;
// not found is done unless `must_exist`.
Status remove_tree(const fs::path& path, bool must_exist = false) {
  std::error_code ec;
  auto removed = fs::remove_all(path, ec);
  if (ec) return removal_failed(path, ec);
  if (must_exist && removed == 0) return removal_failed(path, std::make_error_code(std::errc::no_such_file_or_directory));
  return {};
}

bool is_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

bool is_folder(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(path, ec);
}

// Gone as far as a scan could tell (links followed): nothing there to find again.
bool absent(const fs::path& path) {
  std::error_code ec;
  return fs::status(path, ec).type() == fs::file_type::not_found;
}

// A refusal to touch a transcript: logged, and a failure that keeps the rows,
// since the transcript left on disk would bring the session back at the next
// scan. A transcript that is already gone leaves nothing to bring back.
Status refuse(const std::string& line, const fs::path& transcript) {
  diag::warn(diag::Component::history, "{}", line);
  if (absent(transcript)) return {};
  return util::fail(line);
}

// The folder resolved, when it lies strictly below one of the engine's roots
// (resolved too), compared component by component: a root itself is never a
// session folder, so an index entry naming an engine's home cannot remove it.
std::optional<fs::path> resolved_inside_roots(const std::string& engine, const fs::path& folder) {
  auto resolved = files::resolve_path(folder);
  if (!resolved) return std::nullopt;
  for (auto& root : discovery::engine_session_roots(engine)) {
    auto r = files::resolve_path(root);
    if (r && util::path_inside(*resolved, *r) && !util::path_inside(*r, *resolved)) return *resolved;
  }
  return std::nullopt;
}

bool layout_holds(const std::string& engine, const fs::path& folder, const fs::path& file) {
  if (engine == "kimi") return is_file(folder / "agents" / "main" / "wire.jsonl");
  if (engine == "grok") return is_file(folder / "chat_history.jsonl");
  if (engine == "minimax") return is_file(file) && is_file(folder / "manifest.json");
  return is_file(file) && discovery::dsh_session_file_version(file.filename().native()).has_value();
}

// kimi, grok, dsh, minimax: the session folder that holds the transcript.
Status remove_session_folder(const std::string& engine, const fs::path& file) {
  fs::path folder = file.parent_path();
  for (int up = engine == "kimi" ? 2 : 0; up > 0 && !folder.empty(); --up) folder = folder.parent_path();
  if (folder.empty()) return util::fail("no session dir for " + text(file));
  auto resolved = resolved_inside_roots(engine, folder);
  if (!resolved || !layout_holds(engine, folder, file))
    return refuse("refusing disk delete outside " + engine + " home or unexpected layout: " + text(folder), file);
  // The folder that was checked is the one removed, whatever links led to it.
  // It first moves aside in one rename, which needs the same right as its
  // removal: a refused deletion leaves the session whole rather than emptied.
  auto aside = resolved->parent_path() / ("." + resolved->filename().string() + ".deleting-" + util::new_uuid());
  std::error_code ec;
  fs::rename(*resolved, aside, ec);
  if (ec) return removal_failed(*resolved, ec);
  return remove_tree(aside);
}

// A session kept in OpenCode's database: its row there, on a connection of our own.
Status remove_opencode_row(const fs::path& database, const std::string& id) {
  if (!id.starts_with("ses_") || database.filename() != "opencode.db")
    return refuse("refusing opencode db delete outside opencode.db layout: " + text(database) + "#" + id, database);
  std::error_code ec;
  auto status = fs::status(database, ec);
  if (status.type() == fs::file_type::not_found) return {};
  if (ec) return util::fail("stat " + text(database) + ": " + ec.message());
  std::optional<SQLite::Database> conn;
  try {
    conn.emplace(database.native(), SQLite::OPEN_READWRITE);
  } catch (const std::exception& e) {
    return util::fail("open " + text(database) + ": " + e.what());
  }
  return db::sql::guarded([&]() -> Status {
    conn->exec("PRAGMA foreign_keys=ON;");
    SQLite::Statement q(*conn, "DELETE FROM session WHERE id=?1");
    q.bind(1, id);
    q.exec();
    return {};
  });
}

// A file-backed OpenCode session: <storage>/session/<project>/<id>.json, its
// message folder <storage>/message/<id> and the part folder
// <storage>/part/<message id> of every message listed there before anything goes.
Status remove_opencode_files(const fs::path& file) {
  const std::string stem = file.stem().native();
  const fs::path sessions = file.parent_path().parent_path();
  const bool under_sessions = !file.parent_path().empty() && sessions.filename() == "session";
  const fs::path storage = sessions.parent_path();
  if (!stem.starts_with("ses_") || file.extension() != ".json" || !under_sessions || storage.empty() ||
      !is_folder(storage / "session"))
    return refuse("refusing opencode disk delete outside storage/session layout: " + text(file), file);

  const fs::path messages = storage / "message" / stem;
  std::vector<std::string> message_ids;
  std::error_code ec;
  for (fs::directory_iterator it(messages, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path& name = it->path().filename();
    if (name.extension() != ".json") continue;
    std::string mid = name.stem().native();
    // "..json" or "...json" would name the part folder itself or the storage folder.
    if (mid.empty() || mid == "." || mid == "..") continue;
    message_ids.push_back(std::move(mid));
  }

  TRY(remove_file(file));
  if (is_folder(messages)) TRY(remove_tree(messages, true));
  for (auto& mid : message_ids) {
    fs::path parts = storage / "part" / mid;
    if (is_folder(parts)) TRY(remove_tree(parts, true));
  }
  return {};
}

Status remove_transcript(const std::string& engine, const fs::path& file) {
  if (engine == "kimi" || engine == "grok" || engine == "dsh" || engine == "minimax")
    return remove_session_folder(engine, file);
  if (engine == "opencode") {
    if (auto locator = split_db_path(file)) return remove_opencode_row(locator->first, locator->second);
    return remove_opencode_files(file);
  }
  return remove_file(file);
}

Status delete_rows(db::Db& db, const std::string& engine, const std::string& session_id) {
  auto locked = db.lock();
  return db::sql::guarded([&]() -> Status {
    auto tx = TRY(db::begin_transaction(locked));
    for (const char* table : {"accepted_internal_frames", "sessions", "session_models", "session_efforts",
                              "session_providers", "session_archives"}) {
      SQLite::Statement q(locked.conn(), fmt::format("DELETE FROM {} WHERE engine=?1 AND session_id=?2", table));
      q.bind(1, engine);
      q.bind(2, session_id);
      q.exec();
    }
    TRY(engine::plan_review::delete_session_reviews(locked, engine, session_id));
    return db::commit_transaction(tx);
  });
}

}  // namespace

Status delete_session_files(db::Db& db, const std::string& engine, const std::string& session_id) {
  if (!is_engine_id(engine)) return util::fail("delete_session: unknown engine " + engine);
  // No scan pass and no index write runs while a session is half deleted.
  std::lock_guard writer(write_lock());
  auto file = TRY(reader::find_session_file(db, engine, session_id));
  if (!file) {
    // A transcript written since the last scan gets its row first.
    auto scanned = db::sql::guarded([&] { return scanner::scan_before_delete(db); });
    if (!scanned) return util::fail(fmt::format("scan before deleting {}/{}: {}", engine, session_id, scanned.error()));
    file = TRY(reader::find_session_file(db, engine, session_id));
  }
  if (file) TRY(remove_transcript(engine, fs::path(*file)));
  return delete_rows(db, engine, session_id);
}

namespace reader {

Status delete_session_task(db::Db& db, const std::string& engine, const std::string& session_id) {
  return delete_session_files(db, engine, session_id);
}

Status delete_session(app::AppState& state, const std::string& engine, const std::string& session_id) {
  if (!state.db) return util::fail("database is not open");
  TRY(delete_session_task(*state.db, engine, session_id));
  if (state.emitter) event_sink::emit_sessions_changed(*state.emitter);
  return {};
}

}  // namespace reader
}  // namespace history
