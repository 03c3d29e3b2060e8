/*
 * Checks usage entries, stores them in the usage_ledger table and sums them per local day, engine
 * and model. An entry passes through read_usage_entry for its JSON shape and record_usage for its
 * counts, and only an inserted row raises the change event. Timestamps are stored as given, in
 * milliseconds since the Unix epoch; the time zone matters only when summarize_usage groups and
 * filters. The database functions take the lock themselves and turn standard exceptions into error
 * results.
 */
#include "usage/usage.hpp"

#include <SQLiteCpp/Statement.h>

#include <nlohmann/json.hpp>

#include "core/event_sink.hpp"
#include "db/db.hpp"
#include "util/time.hpp"

namespace usage {

namespace {

using nlohmann::ordered_json;

// Words a value for the "invalid type" messages, quoting scalars but not the contents of arrays
// and objects: 5 gives integer `5`, [1] gives sequence.
std::string kind_of(const ordered_json& v) {
  switch (v.type()) {
    case ordered_json::value_t::null: return "null";
    case ordered_json::value_t::boolean: return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case ordered_json::value_t::number_integer: return "integer `" + v.dump() + "`";
    case ordered_json::value_t::number_unsigned: return "integer `" + v.dump() + "`";
    case ordered_json::value_t::number_float: return "floating point `" + v.dump() + "`";
    case ordered_json::value_t::string: return "string " + v.dump();
    case ordered_json::value_t::array: return "sequence";
    case ordered_json::value_t::object: return "map";
    default: return "value";
  }
}

util::Result<std::int64_t> read_i64(const ordered_json& v) {
  // is_number_integer is also true for unsigned values, so those are excluded here and
  // range-checked below. Parsed JSON holds 5 as unsigned and -5 as signed; 9223372036854775808 is
  // one too large and is refused.
  if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<std::int64_t>();
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u > std::uint64_t(INT64_MAX)) return util::fail("invalid value: integer `" + v.dump() + "`, expected i64");
    return std::int64_t(u);
  }
  return util::fail("invalid type: " + kind_of(v) + ", expected i64");
}

util::Result<std::string> read_string(const ordered_json& v) {
  if (v.is_string()) return v.get<std::string>();
  return util::fail("invalid type: " + kind_of(v) + ", expected a string");
}

}  // namespace

util::Result<UsageEntry> read_usage_entry(const ordered_json& value) {
  if (!value.is_object()) return util::fail("invalid type: " + kind_of(value) + ", expected struct UsageEntry");
  UsageEntry e;
  auto req_i64 = [&](const char* key, std::int64_t& out) -> util::Status {
    auto it = value.find(key);
    if (it == value.end()) return util::fail(std::string("missing field `") + key + "`");
    out = TRY(read_i64(*it));
    return {};
  };
  auto opt_str = [&](const char* key, std::optional<std::string>& out) -> util::Status {
    auto it = value.find(key);
    if (it == value.end() || it->is_null()) return {};
    out = TRY(read_string(*it));
    return {};
  };
  // Fields are read in a fixed order and the first failure ends the reading, so {} reports only
  // the missing `ts`.
  TRY(req_i64("ts", e.ts));
  {
    auto it = value.find("engine");
    if (it == value.end()) return util::fail("missing field `engine`");
    e.engine = TRY(read_string(*it));
  }
  TRY(opt_str("model", e.model));
  TRY(opt_str("sessionId", e.session_id));
  TRY(opt_str("workspacePath", e.workspace_path));
  TRY(req_i64("input", e.input));
  TRY(req_i64("output", e.output));
  TRY(req_i64("cacheRead", e.cache_read));
  TRY(req_i64("cacheWrite", e.cache_write));
  if (auto it = value.find("durationMs"); it != value.end() && !it->is_null()) e.duration_ms = TRY(read_i64(*it));
  // Unlike durationMs, a null here is an error. When the key is absent, reports stays 0 and
  // record_usage stores 1.
  if (auto it = value.find("reports"); it != value.end()) e.reports = TRY(read_i64(*it));
  return e;
}

ordered_json to_json(const UsageRow& r) {
  ordered_json j;
  j["day"] = r.day;
  j["engine"] = r.engine;
  j["model"] = r.model;
  j["input"] = r.input;
  j["output"] = r.output;
  j["cacheRead"] = r.cache_read;
  j["cacheWrite"] = r.cache_write;
  j["requests"] = r.requests;
  return j;
}

util::Status record_usage(db::Db& db, event_sink::EmitTarget& emitter, const UsageEntry& e) {
  // Adding four signed counts can overflow; nothing negative is a real usage.
  if (e.input < 0 || e.output < 0 || e.cache_read < 0 || e.cache_write < 0)
    return util::fail("usage counts must not be negative");
  // An entry with no tokens is accepted but leaves no row and sends no event.
  if (e.input == 0 && e.output == 0 && e.cache_read == 0 && e.cache_write == 0) return {};
  try {
    auto locked = db.lock();
    SQLite::Statement stmt(locked.conn(),
                           "INSERT INTO usage_ledger (ts, engine, model, session_id, workspace_path, input_tokens, "
                           "output_tokens, cache_read, cache_write, duration_ms, reports) "
                           "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)");
    stmt.bind(1, e.ts);
    stmt.bind(2, e.engine);
    // A missing model becomes an empty string, while bind with an index alone stores NULL for the
    // other absent fields.
    stmt.bind(3, e.model.value_or(""));
    if (e.session_id) stmt.bind(4, *e.session_id); else stmt.bind(4);
    if (e.workspace_path) stmt.bind(5, *e.workspace_path); else stmt.bind(5);
    stmt.bind(6, e.input);
    stmt.bind(7, e.output);
    stmt.bind(8, e.cache_read);
    stmt.bind(9, e.cache_write);
    if (e.duration_ms) stmt.bind(10, *e.duration_ms); else stmt.bind(10);
    // A row counts as at least one request in the summary: 0 or a negative number becomes 1, and 3
    // stays 3.
    stmt.bind(11, std::int64_t(e.reports >= 2 ? e.reports : 1));
    stmt.exec();
  } catch (const std::exception& ex) {
    return util::fail(ex.what());
  }
  // `locked` ended with the try block, so the event goes out after the insert is done and the lock
  // object is gone.
  emitter.emit("usage://changed", "null");
  return {};
}

util::Result<std::vector<UsageRow>> summarize_usage(db::Db& db, std::uint32_t days, std::int32_t tz_offset_minutes,
                                                    std::optional<std::int64_t> now) {
  const std::int64_t offset_ms = std::int64_t(tz_offset_minutes) * 60000;
  std::string sql =
      "SELECT date((ts + ?1) / 1000, 'unixepoch') AS day, engine, model, SUM(input_tokens), SUM(output_tokens), "
      "SUM(cache_read), SUM(cache_write), SUM(reports) FROM usage_ledger";
  std::int64_t since = 0;
  if (days != 0) {
    // The window starts at local midnight of the user's today minus days-1, as a
    // time range, so the index on ts serves and no evening rows are lost west of UTC.
    constexpr std::int64_t kDay = 86'400'000;
    std::int64_t local_now = now.value_or(util::now_ms()) + offset_ms;
    // Integer division rounds toward zero, so negative times need the adjusted form to round down:
    // -1 ms gives day -1, not 0.
    std::int64_t local_day = local_now >= 0 ? local_now / kDay : (local_now - kDay + 1) / kDay;
    // Today is one of the days, so 7 reaches back 6; larger arguments are capped at 36500.
    std::int64_t span = std::int64_t(std::min<std::uint32_t>(days, 36500)) - 1;
    // Taking the offset off again leads back to UTC. With days 1, an offset of -300 minutes and
    // now at 93600000, local_now is 75600000, local_day is 0 and since is 18000000: local
    // midnight, 05:00 UTC.
    since = (local_day - span) * kDay - offset_ms;
    sql += " WHERE ts >= ?2";
  }
  sql += " GROUP BY day, engine, model ORDER BY day, engine, model";
  std::vector<UsageRow> rows;
  try {
    auto locked = db.lock();
    SQLite::Statement stmt(locked.conn(), sql);
    stmt.bind(1, offset_ms);
    // ?2 is in the SQL only when there is a window; binding an index the statement lacks would
    // throw.
    if (days != 0) stmt.bind(2, since);
    while (stmt.executeStep()) {
      UsageRow r;
      r.day = stmt.getColumn(0).getString();
      r.engine = stmt.getColumn(1).getString();
      r.model = stmt.getColumn(2).isNull() ? "" : stmt.getColumn(2).getString();
      r.input = stmt.getColumn(3).getInt64();
      r.output = stmt.getColumn(4).getInt64();
      r.cache_read = stmt.getColumn(5).getInt64();
      r.cache_write = stmt.getColumn(6).getInt64();
      r.requests = stmt.getColumn(7).getInt64();
      rows.push_back(std::move(r));
    }
  } catch (const std::exception& ex) {
    return util::fail(ex.what());
  }
  return rows;
}

// Deletes every row but keeps the table; unlike record_usage, it sends no event.
util::Status clear_usage(db::Db& db) {
  try {
    auto locked = db.lock();
    locked.conn().exec("DELETE FROM usage_ledger");
  } catch (const std::exception& ex) {
    return util::fail(ex.what());
  }
  return {};
}

}  // namespace usage
