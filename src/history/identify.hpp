// Session identification: a discovered session becomes the `sessions` row the
// scan writes, or nothing when its stored row is current or it is not to be
// listed. The global engines' transcripts name their own session id and
// working folder in their first lines, which are read here.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <nlohmann/json.hpp>

#include "history/discovery.hpp"
#include "history/helpers.hpp"
#include "history/session_meta.hpp"

namespace db {
struct AcceptedFrameIndex;
}

namespace history::discovery {

// One `sessions` row, fields in the order of the insert's parameters.
struct SessionRow : IndexedSession {
  std::string accepted_frames_signature;
  bool operator==(const SessionRow&) const = default;
};

// What a pass keeps of a stored row.
struct SessionStat {
  std::string engine;
  std::string session_id;
  std::string accepted_frames_signature;
  std::int64_t file_size = 0;
  std::int64_t file_mtime_ms = 0;
};

// Stored rows by `file_path`, and the paths whose rows must be rebuilt anyway.
using StatMap = std::unordered_map<std::string, SessionStat>;
using ForcedSet = std::unordered_set<std::string>;

// The row for a discovered session whose file has `stamp`; nothing when the
// stored row matches (same stamp and accepted-frames signature, not forced) and
// when the session is not to be listed (no head, a subagent, no registered
// workspace around its folder, no summary). Pure: safe on several threads at once.
std::optional<SessionRow> build_session_row(const DiscoveredSession& candidate, const FileStamp& stamp,
                                            const StatMap& stats, const ForcedSet& forced,
                                            const std::vector<std::string>& workspaces,
                                            const db::AcceptedFrameIndex& accepted);

// The JSON values of a transcript's first (at most 8) lines; reads a little
// over 1 MiB at most. Empty when the file cannot be opened, read or decoded.
std::vector<nlohmann::json> read_transcript_head(const std::filesystem::path& path, bool compressed);
// The first 8 pieces, each trimmed and parsed; a piece that does not parse is
// left out but counts.
std::vector<nlohmann::json> parse_head_records(std::span<const std::string_view> pieces);

// Whether any head record that names the session, under the engine's
// rules, names a subagent's; false for an engine without a subagent rule.
bool is_subagent_transcript(std::string_view engine, const std::filesystem::path& path);

// path_within, or else path_within of both paths with links resolved.
bool path_within_resolved(const std::filesystem::path& path, const std::filesystem::path& root);

}  // namespace history::discovery
