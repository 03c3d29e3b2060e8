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
#include "history/agent_rules.hpp"
#include "history/discovery.hpp"
#include "history/helpers.hpp"
#include "history/pages.hpp"
#include "history/removal.hpp"
#include "history/scanner.hpp"
#include "util/path_inside.hpp"
#include "util/utf8.hpp"
#include "util/diag.hpp"

namespace history {

namespace fs = std::filesystem;
using util::Status;

namespace {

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

// The session folder that holds the transcript, by the agent's layout.
Status remove_session_folder(const std::string& engine, const SessionFolder& layout, const fs::path& file) {
  fs::path folder = file.parent_path();
  for (int up = layout.up; up > 0 && !folder.empty(); --up) folder = folder.parent_path();
  if (folder.empty()) return util::fail("no session dir for " + removal::text(file));
  auto resolved = resolved_inside_roots(engine, folder);
  if (!resolved || !layout.holds(folder, file))
    return removal::refuse(
        "refusing disk delete outside " + engine + " home or unexpected layout: " + removal::text(folder), file);
  // The folder that was checked is the one removed, whatever links led to it.
  // It first moves aside in one rename, which needs the same right as its
  // removal: a refused deletion leaves the session whole rather than emptied.
  std::string aside_name = ".";
  aside_name += resolved->filename().string();
  aside_name += ".deleting-";
  aside_name += util::new_uuid();
  auto aside = resolved->parent_path() / aside_name;
  std::error_code ec;
  fs::rename(*resolved, aside, ec);
  if (ec) return removal::removal_failed(*resolved, ec);
  return removal::remove_tree(aside);
}

Status remove_transcript(const std::string& engine, const fs::path& file) {
  if (auto* rules = agent_rules(engine)) {
    if (rules->session_folder) return remove_session_folder(engine, *rules->session_folder, file);
    if (rules->remove) return rules->remove(file);
  }
  return removal::remove_file(file);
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
  if (!state.db) return util::fail(app::kDatabaseNotOpen);
  TRY(delete_session_task(*state.db, engine, session_id));
  if (state.emitter) event_sink::emit_sessions_changed(*state.emitter);
  return {};
}

}  // namespace reader
}  // namespace history
