// Small queries other subsystems call: accepted internal frames, granted roots,
// web devices, plugin key-value entries, remembered session choices.
#include <cstdio>

#include <SQLiteCpp/Statement.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "db/db.hpp"
#include "db/sql.hpp"
#include "util/sha256.hpp"
#include "util/time.hpp"
#include "util/utf8.hpp"

namespace db {

using util::Result;
using util::Status;

// ---- accepted internal frames ---------------------------------------------

using util::Sha256;

// Feeds every hash to one digest, so equal sets give equal signatures whatever order they were
// filled in. An empty set gives an empty string, not the digest of no input.
std::string accepted_frames_signature(const std::set<std::string>& hashes) {
  if (hashes.empty()) return {};
  Sha256 sha;  // std::set iterates in ascending byte order
  for (const auto& h : hashes) sha.update(h);
  return sha.hex();
}

Result<AcceptedFrames> query_accepted_frame_hashes(const Locked& locked, const std::string& engine,
                                                   const std::string& session_id) {
  return sql::guarded([&]() -> Result<AcceptedFrames> {
    SQLite::Statement q(locked.conn(),
                        "SELECT frame_hash FROM accepted_internal_frames WHERE engine=?1 AND session_id=?2 "
                        "ORDER BY frame_hash");
    q.bind(1, engine);
    q.bind(2, session_id);
    // The reads are strict: one frame_hash that is not valid UTF-8 text fails the whole call, so a
    // caller does not get a partial set with a signature that looks complete.
    AcceptedFrames out;
    while (q.executeStep()) out.hashes.insert(TRY(sql::text(q.getColumn(0))));
    out.signature = accepted_frames_signature(out.hashes);
    return out;
  });
}

Result<AcceptedFrames> Db::accepted_frame_hashes(const std::string& engine, const std::string& session_id) {
  auto locked = lock();
  return query_accepted_frame_hashes(locked, engine, session_id);
}

// Builds the index from one scan, with a signature over the table and one per session. The ORDER
// BY affects the result, since the table digest depends on row order.
Result<AcceptedFrameIndex> Db::list_all_accepted_frames() {
  auto locked = lock();
  return sql::guarded([&]() -> Result<AcceptedFrameIndex> {
    SQLite::Statement q(locked.conn(),
                        "SELECT engine, session_id, frame_hash FROM accepted_internal_frames\n"
                        "ORDER BY engine, session_id, frame_hash");
    AcceptedFrameIndex index;
    Sha256 table;
    // Needed because the digest of no input is still a full hex string; an empty table answers an
    // empty signature, as an empty set does.
    bool any = false;
    while (q.executeStep()) {
      auto engine = TRY(sql::text(q.getColumn(0)));
      auto session = TRY(sql::text(q.getColumn(1)));
      auto hash = TRY(sql::text(q.getColumn(2)));
      // Each row goes in as engine/session/hash with nothing after it: rows (a, s, h1) and (a, s,
      // h2) feed a/s/h1a/s/h2.
      table.update(engine);
      table.update("/");
      table.update(session);
      table.update("/");
      table.update(hash);
      // The digest must have read the hash before this line moves it away.
      index.by_engine[engine][session].hashes.insert(std::move(hash));
      any = true;
    }
    index.signature = any ? table.hex() : std::string();
    // Runs after the scan, when each session's set is full. The single-session query uses the same
    // function, so equal rows give equal signatures.
    for (auto& [engine, sessions] : index.by_engine)
      for (auto& [session, frames] : sessions) frames.signature = accepted_frames_signature(frames.hashes);
    return index;
  });
}

// ---- granted roots ----------------------------------------------------------

Result<std::vector<std::string>> Db::list_granted_roots() { return query_granted_roots(lock()); }

// Tolerant where the frame queries are strict: a path that cannot be read is logged and left out.
// A statement that cannot be prepared still fails the call.
Result<std::vector<std::string>> query_granted_roots(const Locked& locked) {
  return sql::guarded([&]() -> Result<std::vector<std::string>> {
    SQLite::Statement q(locked.conn(), "SELECT path FROM granted_roots ORDER BY granted_at");
    return sql::tolerant_rows<std::string>(
        q, diag::Lead{diag::Component::db, "skipping undecodable granted_roots row: "},
        [](SQLite::Statement& row) -> Result<std::optional<std::string>> { return TRY(sql::text(row.getColumn(0))); });
  });
}

Status Db::grant_root(const std::string& path) {
  // Taken before the lock, so time spent waiting for the connection does not move the grant time.
  auto now = util::now_ms();
  auto locked = lock();
  return sql::guarded([&]() -> Status {
    // A path that conflicts with a stored row is ignored: the row keeps its first granted_at, and
    // so its place in the list, and the call still succeeds.
    SQLite::Statement q(locked.conn(), "INSERT OR IGNORE INTO granted_roots(path, granted_at) VALUES(?1, ?2)");
    q.bind(1, path);
    q.bind(2, static_cast<std::int64_t>(now));
    q.exec();
    return {};
  });
}

namespace {

// One statement with text parameters that answers nothing, or (count) how many rows it changed.
Result<int> run_write(const Locked& locked, const char* statement, std::initializer_list<const std::string*> texts) {
  return sql::guarded([&]() -> Result<int> {
    SQLite::Statement q(locked.conn(), statement);
    // SQLite numbers parameters from 1, so the first text fills ?1 and the second ?2. The list
    // holds pointers, which must not be null and must stay valid until exec returns.
    int index = 1;
    for (const auto* t : texts) q.bind(index++, *t);
    return q.exec();
  });
}

// Drops the row count and keeps the error, so a delete that matches no row counts as success.
Status as_status(Result<int> r) {
  if (!r) return std::unexpected(std::move(r).error());
  return {};
}

// Reads by position, so a SELECT passed here must list id, user_agent, created_at, last_seen_at,
// approved_at, name in that order. NULL is accepted only in the last two.
Result<WebDevice> read_device(SQLite::Statement& q) {
  WebDevice d;
  d.id = TRY(sql::text(q.getColumn(0)));
  d.user_agent = TRY(sql::text(q.getColumn(1)));
  d.created_at = TRY(sql::integer(q.getColumn(2)));
  d.last_seen_at = TRY(sql::integer(q.getColumn(3)));
  d.approved_at = TRY(sql::opt_integer(q.getColumn(4)));
  d.name = TRY(sql::opt_text(q.getColumn(5)));
  return d;
}

// A session choice: one upsert per (engine, session_id).
Status remember(Db& db, const char* statement, const std::string& engine, const std::string& session_id,
                const std::string& value, std::int64_t updated_at) {
  auto locked = db.lock();
  return sql::guarded([&]() -> Status {
    // The statement must use ?1 to ?4 for engine, session, value and time, as the three callers'
    // statements do.
    SQLite::Statement q(locked.conn(), statement);
    q.bind(1, engine);
    q.bind(2, session_id);
    q.bind(3, value);
    q.bind(4, updated_at);
    q.exec();
    return {};
  });
}

}  // namespace

Status Db::revoke_granted_root(const std::string& path) {
  auto locked = lock();
  return as_status(run_write(locked, "DELETE FROM granted_roots WHERE path=?1", {&path}));
}

// ---- web devices ------------------------------------------------------------

Result<std::vector<WebDevice>> Db::list_web_devices() {
  auto locked = lock();
  return sql::guarded([&]() -> Result<std::vector<WebDevice>> {
    // Unapproved devices count as approved at 0 and so come after those with a positive stamp:
    // 200, 100, NULL. Devices with equal stamps, the unapproved among them, go by latest contact.
    SQLite::Statement q(locked.conn(),
                        "SELECT id, user_agent, created_at, last_seen_at, approved_at, name\n"
                        "FROM web_devices ORDER BY COALESCE(approved_at, 0) DESC, last_seen_at DESC");
    std::vector<WebDevice> out;
    while (q.executeStep()) out.push_back(TRY(read_device(q)));
    return out;
  });
}

Result<std::optional<WebDevice>> Db::get_web_device(const std::string& id) {
  auto locked = lock();
  return sql::guarded([&]() -> Result<std::optional<WebDevice>> {
    SQLite::Statement q(locked.conn(),
                        "SELECT id, user_agent, created_at, last_seen_at, approved_at, name\n"
                        "FROM web_devices WHERE id=?1");
    q.bind(1, id);
    if (!q.executeStep()) return std::optional<WebDevice>();
    return TRY(read_device(q));
  });
}

Status Db::touch_web_device(const std::string& id, const std::string& user_agent, std::int64_t now) {
  auto locked = lock();
  return sql::guarded([&]() -> Status {
    // The first contact stores now as both created_at and last_seen_at. Later ones move only
    // last_seen_at, plus user_agent when the new one is not empty, so approval and name survive.
    SQLite::Statement q(locked.conn(),
                        "INSERT INTO web_devices (id, user_agent, created_at, last_seen_at)\n"
                        "VALUES (?1, ?2, ?3, ?3)\n"
                        "ON CONFLICT(id) DO UPDATE SET last_seen_at=?3,\n"
                        "user_agent=CASE WHEN excluded.user_agent != '' THEN excluded.user_agent ELSE user_agent END");
    q.bind(1, id);
    q.bind(2, user_agent);
    q.bind(3, now);
    q.exec();
    return {};
  });
}

Result<bool> Db::approve_web_device(const std::string& id, std::int64_t approved_at) {
  auto locked = lock();
  return sql::guarded([&]() -> Result<bool> {
    // Only updates: an id with no row changes nothing and gives false. Approving again overwrites
    // the earlier stamp.
    SQLite::Statement q(locked.conn(), "UPDATE web_devices SET approved_at=?2 WHERE id=?1");
    q.bind(1, id);
    q.bind(2, approved_at);
    return q.exec() > 0;
  });
}

Result<bool> Db::rename_web_device(const std::string& id, const std::string& name) {
  auto trimmed = util::trim_unicode_space(name);
  auto locked = lock();
  return sql::guarded([&]() -> Result<bool> {
    SQLite::Statement q(locked.conn(), "UPDATE web_devices SET name=?2 WHERE id=?1");
    q.bind(1, id);
    // A name that trims to nothing is stored as NULL, which clears the earlier name and reads back
    // as absent.
    sql::bind_opt(q, 2, trimmed.empty() ? std::nullopt : std::optional<std::string>(trimmed));
    return q.exec() > 0;
  });
}

Result<bool> Db::delete_web_device(const std::string& id) {
  auto locked = lock();
  auto changed = TRY(run_write(locked, "DELETE FROM web_devices WHERE id=?1", {&id}));
  return changed > 0;
}

void to_json(nlohmann::ordered_json& j, const WebDevice& d) {
  j = nlohmann::ordered_json::object();
  j["id"] = d.id;
  j["userAgent"] = d.user_agent;
  j["createdAt"] = d.created_at;
  j["lastSeenAt"] = d.last_seen_at;
  // Absent values are written as null rather than left out, so both keys are in every object.
  j["approvedAt"] = d.approved_at ? nlohmann::ordered_json(*d.approved_at) : nlohmann::ordered_json();
  j["name"] = d.name ? nlohmann::ordered_json(*d.name) : nlohmann::ordered_json();
}

void to_json(nlohmann::json& j, const WebDevice& d) {
  // Goes through the ordered form to keep the field mapping in one place; nlohmann::json then
  // sorts the keys by name.
  nlohmann::ordered_json o;
  to_json(o, d);
  j = nlohmann::json(o);
}

// ---- plugin key-value entries ---------------------------------------------

Result<std::optional<nlohmann::ordered_json>> Db::plugin_kv_get(const std::string& plugin_id,
                                                                const std::string& key) {
  // Filled inside the inner block and parsed after it, so the lock is released before the JSON
  // work starts.
  std::optional<std::string> stored;
  {
    auto locked = lock();
    TRY(sql::guarded([&]() -> Status {
      SQLite::Statement q(locked.conn(), "SELECT value FROM plugin_kv WHERE plugin_id=?1 AND key=?2");
      q.bind(1, plugin_id);
      q.bind(2, key);
      if (q.executeStep()) stored = TRY(sql::text(q.getColumn(0)));
      return {};
    }));
  }
  // A missing key gives an empty optional; a stored JSON null gives an optional that holds null.
  if (!stored) return std::optional<nlohmann::ordered_json>();
  try {
    return std::optional<nlohmann::ordered_json>(nlohmann::ordered_json::parse(*stored));
  } catch (const nlohmann::json::exception& e) {
    return util::fail(fmt::format("decode plugin_kv[{}/{}]: {}", plugin_id, key, e.what()));
  }
}

Status Db::plugin_kv_set(const std::string& plugin_id, const std::string& key,
                         const nlohmann::ordered_json& value) {
  std::string text;
  try {
    // dump throws on strings that are not valid UTF-8. Doing it before the lock means such a value
    // fails with the stored entry unchanged.
    text = value.dump();
  } catch (const nlohmann::json::exception& e) {
    return util::fail(e.what());
  }
  auto locked = lock();
  return as_status(run_write(locked,
                             "INSERT INTO plugin_kv(plugin_id, key, value) VALUES(?1, ?2, ?3)\n"
                             "ON CONFLICT(plugin_id, key) DO UPDATE SET value=excluded.value",
                             {&plugin_id, &key, &text}));
}

Status Db::plugin_kv_delete(const std::string& plugin_id, const std::string& key) {
  auto locked = lock();
  return as_status(run_write(locked, "DELETE FROM plugin_kv WHERE plugin_id=?1 AND key=?2", {&plugin_id, &key}));
}

Status Db::clear_plugin_kv(const std::string& plugin_id) {
  auto locked = lock();
  return as_status(run_write(locked, "DELETE FROM plugin_kv WHERE plugin_id=?1", {&plugin_id}));
}

// ---- remembered session choices ---------------------------------------------

Status Db::remember_session_model(const std::string& engine, const std::string& session_id,
                                  const std::string& model, std::int64_t updated_at) {
  // The last call wins: on conflict the value and time are overwritten without comparing
  // updated_at, so a call stamped 5 replaces a row stamped 9.
  return remember(*this,
                  "INSERT INTO session_models(engine, session_id, model, updated_at)\n"
                  "VALUES (?1, ?2, ?3, ?4)\n"
                  "ON CONFLICT(engine, session_id) DO UPDATE SET model=excluded.model, updated_at=excluded.updated_at",
                  engine, session_id, model, updated_at);
}

Status Db::remember_session_effort(const std::string& engine, const std::string& session_id,
                                   const std::string& effort, std::int64_t updated_at) {
  // Effort has its own table, so writing it leaves the remembered model and provider as they were.
  return remember(*this,
                  "INSERT INTO session_efforts(engine, session_id, effort, updated_at)\n"
                  "VALUES (?1, ?2, ?3, ?4)\n"
                  "ON CONFLICT(engine, session_id) DO UPDATE SET effort=excluded.effort, updated_at=excluded.updated_at",
                  engine, session_id, effort, updated_at);
}

Status Db::remember_session_provider(const std::string& engine, const std::string& session_id,
                                     const std::string& provider_id, std::int64_t updated_at) {
  return remember(*this,
                  "INSERT INTO session_providers(engine, session_id, provider_id, updated_at)\n"
                  "VALUES (?1, ?2, ?3, ?4)\n"
                  "ON CONFLICT(engine, session_id) DO UPDATE SET provider_id=excluded.provider_id, "
                  "updated_at=excluded.updated_at",
                  engine, session_id, provider_id, updated_at);
}

}  // namespace db
