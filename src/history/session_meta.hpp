// SessionMeta: one session of the history as it crosses the command boundary,
// in list answers, in archive arguments and in stored archive snapshots.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/dispatch.hpp"
#include "util/result.hpp"
#include "util/strict_json.hpp"

namespace history {

// What the index holds of a session's file: the first columns of its
// `sessions` row, and the first fields of its SessionMeta.
struct IndexedSession {
  std::string engine;
  std::string session_id;
  std::string workspace_path;
  std::string file_path;
  std::int64_t file_size = 0;
  std::int64_t file_mtime_ms = 0;
  std::string title;
  std::string preview;
  std::optional<std::int64_t> created_at;
  std::optional<std::int64_t> updated_at;
  std::int64_t message_count = 0;
  bool operator==(const IndexedSession&) const = default;
};

struct SessionMeta : IndexedSession {
  bool pinned = false;
  std::optional<std::string> custom_title;
  std::optional<std::string> model;
  std::optional<std::string> effort;
  std::optional<std::string> provider;
  // Only ever set by a caller, for a session supplied from outside the index.
  std::optional<bool> remote;
  std::optional<std::string> remote_path;
  bool operator==(const SessionMeta&) const = default;
};

// The sixteen keys always (absent values as null), then `remote` and
// `remotePath` only when present.
void to_json(dispatch::json& j, const SessionMeta& m);
// The compact text of that object, as archive snapshots store it.
util::Result<std::string> session_meta_text(const SessionMeta& m);

// Keys matched exactly, others skipped, a repeated key refused, strict types;
// or an array of 16 to 18 values in field order.
util::strict_json::Read<SessionMeta> read_session_meta(const util::strict_json::Value& value);
// From snapshot text, and from an argument value the bridge already parsed.
util::Result<SessionMeta> session_meta_from_text(std::string_view text);
util::Result<SessionMeta> session_meta_from_json(const dispatch::json& value);

}  // namespace history
