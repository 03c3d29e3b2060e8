/*
 * Runs the session scan, from a coalesced background trigger or directly for a caller that holds
 * write_lock. A pass stamps the discovered transcripts, hashes the stamps together with the
 * workspaces and accepted frames, and compares the result with the signature kept in `meta`. A
 * match leaves only pruning and retitling; otherwise rows are built ahead on several threads,
 * taken in candidate order and written along with the new signature. The trigger then starts the
 * search index, which works from the rows just written.
 */
#include "history/scanner.hpp"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <thread>

#include "core/event_sink.hpp"
#include "core/paths.hpp"
#include "core/runtime.hpp"
#include "db/db.hpp"
#include "db/sql.hpp"
#include "history/agent_rules.hpp"
#include "history/read_ahead.hpp"
#include "history/search.hpp"
#include "history/session_read.hpp"
#include "util/sha256.hpp"
#include "util/utf8.hpp"
#include "util/diag.hpp"

namespace history::scanner {

namespace fs = std::filesystem;
namespace sql = db::sql;
using discovery::DiscoveredSession;
using discovery::SessionRow;
using util::Result;
using util::Status;

namespace {

// Set by a trigger that finds scanning() already taken, and handed to run_coalesced, which owes
// one more pass for it.
std::atomic<bool> rerun{false};
std::atomic<std::uint64_t> passes{0}, triggers{0};
std::atomic<bool> suspended{false};

// Appends eight bytes, lowest first, whatever the machine's byte order: 258 (0x0102) becomes 02 01
// and six zero bytes. The fixed width keeps a size and the time after it from running into each
// other in the hashed input.
void append_le64(std::string& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

// A missing key, a NULL value and a failed query all answer nullopt, which check_signature turns
// into a full pass. The caller already holds the database lock.
std::optional<std::string> meta_value(const db::Locked& locked, const char* key) {
  try {
    SQLite::Statement q(locked.conn(), "SELECT value FROM meta WHERE key=?1");
    q.bind(1, key);
    if (!q.executeStep() || q.getColumn(0).isNull()) return std::nullopt;
    return q.getColumn(0).getString();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// The per-transcript step of a full pass, run ahead of the write on a few
// threads of the pass's own (never blocking-pool tasks, which this pass, itself
// one, would wait for). A bounded window of candidates is in flight; results
// are handed out in candidate order.
class RowBuilder {
 public:
  // References only: everything named here must outlive the builder and stay unchanged while it
  // runs, since build reads it from several threads.
  struct Inputs {
    const std::vector<DiscoveredSession>& candidates;
    const std::vector<std::optional<FileStamp>>& stamps;
    const discovery::StatMap& stats;
    const discovery::ForcedSet& forced;
    const std::vector<std::string>& workspaces;
    const db::AcceptedFrameIndex& accepted;
  };

  explicit RowBuilder(const Inputs& in)
      : in_(in),
        ahead_(in.candidates.size(), threads(in.candidates.size()), window, [this](std::size_t i) { return build(i); }) {}

  // Candidate i's row; called for i = 0, 1, 2, ... in order.
  std::optional<SessionRow> take(std::size_t i) { return ahead_.take(i); }

  static constexpr unsigned max_threads = 4;
  static constexpr std::size_t window = 64;

 private:
  // 31 candidates give 0 threads, while 32 or more give the hardware's count held between 1 and 4.
  // The lower bound matters because hardware_concurrency may answer 0 when it does not know.
  static unsigned threads(std::size_t candidates) {
    if (candidates < 32) return 0;  // not worth a thread
    return std::clamp(std::thread::hardware_concurrency(), 1u, max_threads);
  }
  // Answers nullopt for a candidate without a stamp and for one whose reading throws, so one bad
  // transcript costs its own row and not the pass. The caller cannot tell these apart from a
  // nullopt of build_session_row itself.
  std::optional<SessionRow> build(std::size_t i) {
    if (!in_.stamps[i]) return std::nullopt;
    try {
      return discovery::build_session_row(in_.candidates[i], *in_.stamps[i], in_.stats, in_.forced, in_.workspaces,
                                          in_.accepted);
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }

  const Inputs& in_;
  // Declared after in_ so that it is built later and destroyed earlier: its callback reads in_
  // through `this`.
  OrderedReadAhead<std::optional<SessionRow>> ahead_;
};

void progress(event_sink::EmitTarget* emitter, std::uint64_t done, std::uint64_t total, bool finished) {
  if (emitter) event_sink::emit_scan_progress(*emitter, done, total, finished);
}

void changed(event_sink::EmitTarget* emitter) {
  if (emitter) event_sink::emit_sessions_changed(*emitter);
}

Status run_pass(db::Db& db, event_sink::EmitTarget* emitter) {
  auto workspaces = TRY(db.list_workspace_paths());
  // Before the listing: the first digest a process makes (the frames' index
  // makes one) fills the crypto library's tables of names, a thousand small
  // records kept for good. Made among the listing's own, which are freed once
  // the pass ends, they kept some two megabytes of its pages resident after.
  auto accepted = TRY(db.list_all_accepted_frames());
  auto candidates = discovery::discover_sessions(workspaces);
  // The stamps are taken before any transcript is read. One that grows during the pass therefore
  // has another size at the next pass, which changes the signature and brings a full pass.
  auto signature = stat_signature(workspaces, candidates, accepted.signature);
  auto check = check_signature(db, signature.signature);

  // Even with unmoved transcripts, rows may have to go and titles kept apart may have changed, so
  // both steps still run. The front end is told only if one of them altered something.
  if (!check.full_pass) {
    bool pruned = TRY(prune_vanished_sessions(db));
    bool titled = TRY(retitle_sessions(db));
    if (pruned || titled) changed(emitter);
    return {};
  }

  auto loaded = TRY(load_session_stats(db, check.title_version_moved));
  const std::uint64_t n = candidates.size();
  if (n > 0) progress(emitter, 0, n, false);
  // Spaces the progress events: 1000 candidates give a step of 20 and so 50 events, while 30
  // candidates divide to 0, which is raised to 1 to keep the modulo below valid.
  const std::uint64_t step = std::max<std::uint64_t>(n / 50, 1);
  std::vector<SessionRow> rows;
  bool all_fresh = true;
  {
    // The block ends the builder, and with it the read-ahead, before the write begins.
    RowBuilder::Inputs inputs{candidates, signature.stamps, loaded.stats, loaded.forced, workspaces, accepted};
    RowBuilder builder(inputs);
    for (std::uint64_t i = 1; i <= n; ++i) {
      // Nothing is written of a pass cut short: the next start scans again.
      if (runtime::stopping()) return {};
      if (i % step == 0) progress(emitter, i, n, false);
      std::size_t at = i - 1;
      // Only a forced transcript must yield a row, so only its nullopt spoils all_fresh; for the
      // others it is an ordinary outcome.
      bool forced = loaded.forced.contains(util::path_text(candidates[at].file_path));
      auto row = builder.take(at);
      if (row)
        rows.push_back(std::move(*row));
      else if (forced)
        all_fresh = false;
    }
  }

  // After a title version change, the new version may be recorded only if every forced transcript
  // was rebuilt. With "9" stored and one forced transcript failing, the rows that were built are
  // still written but `meta` keeps "9", so the next pass is full again and retries it.
  bool record = !check.title_version_moved || all_fresh;
  TRY(upsert_sessions(db, rows, record ? std::optional(signature.signature) : std::nullopt));
  TRY(prune_vanished_sessions(db));
  TRY(retitle_sessions(db));
  changed(emitter);
  if (n > 0) progress(emitter, n, n, true);
  return {};
}

}  // namespace

std::atomic<bool>& scanning() {
  static std::atomic<bool> flag{false};
  return flag;
}

std::uint64_t passes_run() { return passes.load(); }
std::uint64_t triggers_received() { return triggers.load(); }
void set_suspended(bool value) { suspended.store(value); }

// The hash covers one concatenated string, so the order of workspaces and candidates counts as
// well as their content. A candidate without a stamp adds nothing to the string but keeps an empty
// slot in `stamps`, so that stamps[i] belongs to candidates[i].
StatSignature stat_signature(const std::vector<std::string>& workspaces, const std::vector<DiscoveredSession>& candidates,
                             const std::string& accepted_digest) {
  StatSignature out;
  std::string input = std::string("v") + STAT_SIGNATURE_VERSION + "|" + accepted_digest;
  for (const auto& id : registered_agents())
    if (auto* rules = agent_rules(id); rules && rules->signature_part) input += rules->signature_part();
  for (auto& w : workspaces) input += w + "|";
  out.stamps.reserve(candidates.size());
  for (auto& c : candidates) {
    auto stamp = file_stamp(c.file_path);
    out.stamps.push_back(stamp);
    if (!stamp) continue;
    input += util::path_text(c.file_path);
    append_le64(input, stamp->size);
    append_le64(input, static_cast<std::uint64_t>(stamp->mtime_ms));
  }
  out.signature = util::sha256_hex(input);
  return out;
}

SignatureCheck check_signature(db::Db& db, const std::string& signature) {
  auto locked = db.lock();
  auto stored = meta_value(locked, "stat_signature");
  std::int64_t count = 0;
  try {
    SQLite::Statement q(locked.conn(), "SELECT COUNT(*) FROM sessions");
    if (q.executeStep()) count = q.getColumn(0).getInt64();
  } catch (const std::exception&) {
    count = 0;
  }
  auto title = meta_value(locked, "title_version");
  SignatureCheck check;
  check.title_version_moved = !title || *title != TITLE_VERSION;
  // An empty `sessions` table forces a full pass even when the stored signature matches, since the
  // skipped pass would never fill it again. A failed count is taken as 0 and ends the same way.
  check.full_pass = check.title_version_moved || count < 1 || !stored || *stored != signature;
  return check;
}

Result<SessionStats> load_session_stats(db::Db& db, bool title_version_moved) {
  auto locked = db.lock();
  return sql::guarded([&]() -> Result<SessionStats> {
    SQLite::Statement q(locked.conn(),
                        "SELECT file_path, file_size, file_mtime_ms, engine, session_id, accepted_frames_signature "
                        "FROM sessions");
    SessionStats out;
    while (q.executeStep()) {
      // TRY returns from this lambda alone, so a column that does not decode drops its own row
      // with a warning and the loop goes on.
      auto read = [&]() -> Status {
        auto path = TRY(sql::text(q.getColumn(0)));
        discovery::SessionStat stat;
        stat.file_size = TRY(sql::integer(q.getColumn(1)));
        stat.file_mtime_ms = TRY(sql::integer(q.getColumn(2)));
        stat.engine = TRY(sql::text(q.getColumn(3)));
        stat.session_id = TRY(sql::text(q.getColumn(4)));
        stat.accepted_frames_signature = TRY(sql::text(q.getColumn(5)));
        out.stats[std::move(path)] = std::move(stat);
        return {};
      };
      if (auto r = read(); !r) diag::warn(diag::Component::scanner, "skipping undecodable session stat row: {}",
                                          r.error().c_str());
    }
    // Forcing covers the paths already stored; a transcript new to the table is not in the set.
    if (title_version_moved)
      for (auto& [path, stat] : out.stats) out.forced.insert(path);
    return out;
  });
}

// The signature is committed in the same transaction as the rows it stands for. Recorded apart
// from them, it could make later passes skip transcripts whose rows were never written.
Status upsert_sessions(db::Db& db, const std::vector<SessionRow>& rows, const std::optional<std::string>& signature) {
  auto locked = db.lock();
  return sql::guarded([&]() -> Status {
    auto tx = TRY(db::begin_transaction(locked));
    SQLite::Statement q(
        locked.conn(),
        "INSERT INTO sessions(engine, session_id, workspace_path, file_path, file_size, file_mtime_ms, title, preview, "
        "created_at, updated_at, message_count, accepted_frames_signature) "
        "VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12) "
        "ON CONFLICT(engine, session_id) DO UPDATE SET workspace_path=excluded.workspace_path, "
        "file_path=excluded.file_path, file_size=excluded.file_size, file_mtime_ms=excluded.file_mtime_ms, "
        "title=excluded.title, preview=excluded.preview, created_at=COALESCE(sessions.created_at, excluded.created_at), "
        "updated_at=excluded.updated_at, message_count=excluded.message_count, "
        "accepted_frames_signature=excluded.accepted_frames_signature");
    for (auto& r : rows) {
      q.bind(1, r.engine);
      q.bind(2, r.session_id);
      q.bind(3, r.workspace_path);
      q.bind(4, r.file_path);
      q.bind(5, static_cast<std::int64_t>(r.file_size));
      q.bind(6, static_cast<std::int64_t>(r.file_mtime_ms));
      q.bind(7, r.title);
      q.bind(8, r.preview);
      // A session without times of its own takes the file's: with file_mtime_ms 5000 and neither
      // time set, both columns get 5000.
      q.bind(9, static_cast<std::int64_t>(r.created_at.value_or(r.file_mtime_ms)));
      q.bind(10, static_cast<std::int64_t>(r.updated_at.value_or(r.file_mtime_ms)));
      q.bind(11, static_cast<std::int64_t>(r.message_count));
      q.bind(12, r.accepted_frames_signature);
      q.exec();
      // SQLite refuses new bindings on a statement that has been stepped and not reset.
      q.reset();
    }
    if (signature) {
      SQLite::Statement meta(locked.conn(),
                             "INSERT INTO meta(key, value) VALUES(?1, ?2) ON CONFLICT(key) DO UPDATE SET value=excluded.value");
      meta.bind(1, "stat_signature");
      meta.bind(2, *signature);
      meta.exec();
      meta.reset();
      meta.bind(1, "title_version");
      meta.bind(2, TITLE_VERSION);
      meta.exec();
    }
    return db::commit_transaction(tx);
  });
}

Status scan(db::Db& db, event_sink::EmitTarget* emitter) { return run_pass(db, emitter); }

Status scan_before_delete(db::Db& db) { return run_pass(db, nullptr); }

// The trigger is counted before the suspension check, so suspended ones still show in
// triggers_received(); a null db is not counted.
void trigger_scan(std::shared_ptr<db::Db> db, std::shared_ptr<event_sink::EventEmitter> emitter) {
  if (!db) return;
  triggers.fetch_add(1);
  if (suspended.load()) return;
  bool idle = false;
  // Of several triggers at once, only the one that turns the flag from false to true spawns the
  // task.
  if (!scanning().compare_exchange_strong(idle, true)) {
    rerun.store(true);
    return;
  }
  runtime::spawn_blocking([db = std::move(db), emitter = std::move(emitter)] {
    run_coalesced(scanning(), rerun, [&] {
      Status result;
      // An exception becomes a failure value here, so the steps below run after a failed pass too.
      // The lock ends with this block, and the memory release and the index trigger run without
      // it.
      try {
        std::lock_guard lock(write_lock());
        result = scan(*db, emitter.get());
      } catch (const std::exception& e) {
        result = util::fail(e.what());
      }
      if (!result) diag::error(diag::Component::scanner, "scan failed: {}", result.error().c_str());
      // What the pass read of the transcripts is freed on its threads: it
      // goes back now, rather than keep their arenas at the largest file's size.
      release_kept_read_memory();
      runtime::give_back_free_memory();
      search::trigger_index(db);
      passes.fetch_add(1);
    });
  });
}

}  // namespace history::scanner
