// The usage ledger: one row per reported piece of model usage, summed per local
// day, engine and model for the front end.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "util/result.hpp"

namespace db { class Db; }
namespace event_sink { class EmitTarget; }

namespace usage {

struct UsageEntry {
  std::int64_t ts = 0;
  std::string engine;
  std::optional<std::string> model;
  std::optional<std::string> session_id;
  std::optional<std::string> workspace_path;
  std::int64_t input = 0;
  std::int64_t output = 0;
  std::int64_t cache_read = 0;
  std::int64_t cache_write = 0;
  std::optional<std::int64_t> duration_ms;
  std::int64_t reports = 0;
};

// Reads the argument object; errors name the field as the JSON reader would.
util::Result<UsageEntry> read_usage_entry(const nlohmann::ordered_json& value);

struct UsageRow {
  std::string day;
  std::string engine;
  std::string model;
  std::int64_t input = 0;
  std::int64_t output = 0;
  std::int64_t cache_read = 0;
  std::int64_t cache_write = 0;
  std::int64_t requests = 0;
};
nlohmann::ordered_json to_json(const UsageRow& row);

util::Status record_usage(db::Db& db, event_sink::EmitTarget& emitter, const UsageEntry& entry);
// `now_ms` is injectable so the window can be tested around local midnight.
util::Result<std::vector<UsageRow>> summarize_usage(db::Db& db, std::uint32_t days, std::int32_t tz_offset_minutes,
                                                    std::optional<std::int64_t> now_ms = std::nullopt);
util::Status clear_usage(db::Db& db);

}  // namespace usage
