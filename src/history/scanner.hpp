// The session scan: keeps the `sessions` table in step with the transcripts the
// agents write. A pass discovers every candidate, decides from one signature
// whether anything moved, rebuilds only the rows whose transcript (or accepted
// frames) changed, writes them in one transaction, prunes the rows that no
// longer stand for a shown session, copies the titles agents keep apart, and
// tells the front end (`scan://progress`, `sessions://changed`).
#pragma once
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "history/discovery.hpp"
#include "history/helpers.hpp"
#include "history/identify.hpp"
#include "util/diag.hpp"
#include "util/result.hpp"

namespace db {
class Db;
class Locked;
struct AcceptedFrameIndex;
}  // namespace db
namespace event_sink {
class EmitTarget;
class EventEmitter;
}  // namespace event_sink

namespace history::scanner {

inline constexpr const char* STAT_SIGNATURE_VERSION = "2";
inline constexpr const char* TITLE_VERSION = "10";

struct ScanProgress {
  std::uint64_t done = 0;
  std::uint64_t total = 0;
  bool finished = false;
};

// True while a background scan task exists.
std::atomic<bool>& scanning();

// Starts a background pass on the blocking pool unless one runs; a trigger
// while one runs makes it run exactly one more pass when it ends (however many
// triggers came), so a change made during a pass is never left unseen.
void trigger_scan(std::shared_ptr<db::Db> db, std::shared_ptr<event_sink::EventEmitter> emitter);

// One pass, with events (emitter may be null), under the caller's write_lock.
util::Status scan(db::Db& db, event_sink::EmitTarget* emitter);
// The same pass without events, for a deletion that holds write_lock.
util::Status scan_before_delete(db::Db& db);

// ---- the steps

struct StatSignature {
  std::string signature;                      // 64 lowercase hexadecimal digits
  std::vector<std::optional<FileStamp>> stamps;  // per candidate, in order
};
StatSignature stat_signature(const std::vector<std::string>& workspaces,
                             const std::vector<discovery::DiscoveredSession>& candidates,
                             const std::string& accepted_digest);

struct SignatureCheck {
  bool full_pass = true;
  bool title_version_moved = true;
};
// Never fails: what cannot be read counts as absent.
SignatureCheck check_signature(db::Db& db, const std::string& signature);

struct SessionStats {
  discovery::StatMap stats;
  discovery::ForcedSet forced;
};
util::Result<SessionStats> load_session_stats(db::Db& db, bool title_version_moved);

// One transaction: every row (ON CONFLICT DO UPDATE, keeping pinned,
// custom_title and a stored created_at), then the two meta values when
// `signature` is given.
util::Status upsert_sessions(db::Db& db, const std::vector<discovery::SessionRow>& rows,
                             const std::optional<std::string>& signature);

// ---- row maintenance

util::Result<bool> prune_vanished_sessions(db::Db& db);
util::Result<bool> prune_engine_rows(db::Db& db, const std::string& engine,
                                     const std::function<bool(const std::filesystem::path&)>& is_subagent);

// What the agents' own prunes read and delete.
struct IdPath {
  std::string session_id;
  std::string file_path;
};
// (session_id, file_path) rows of one engine; unreadable rows skipped, with
// the line "[<component>] <lead><error>" when a lead is given.
util::Result<std::vector<IdPath>> engine_rows(db::Db& db, const std::string& engine,
                                              std::optional<diag::Lead> skipping);
// Deletes the rows and their plan reviews on the connection the caller holds.
util::Status delete_rows(const db::Locked& locked, const std::string& engine, const std::vector<std::string>& ids);

// Passes finished since start (successful or not), and triggers received,
// for tests that wait on them.
std::uint64_t passes_run();
std::uint64_t triggers_received();
// While suspended, triggers are counted and start nothing: for tests of the
// callers that must not scan the machine's real agent folders.
void set_suspended(bool suspended);

}  // namespace history::scanner

namespace history {

// The titles each agent keeps apart from its transcripts, copied into `title`.
util::Result<bool> retitle_sessions(db::Db& db);

}  // namespace history
