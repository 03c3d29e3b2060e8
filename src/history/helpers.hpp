// Helpers every part of the history shares: the writers' lock, timestamp texts
// read as milliseconds, database locators of sessions kept inside a database
// file, and the file stamp that tells whether a transcript changed.
#pragma once
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace history {

// The loop of a background task that runs one pass at a time: runs `pass`
// until no rerun was asked for, then clears `running`. A rerun asked for while
// a pass runs gives exactly one more pass, however often it was asked; one
// asked between the last check and clearing `running` is still taken (unless a
// new task already owns `running`). `running` is cleared on every way out.
void run_coalesced(std::atomic<bool>& running, std::atomic<bool>& rerun, const std::function<void()>& pass);

// True for the twelve engine ids the history knows, compared exactly (not trimmed).
bool is_engine_id(std::string_view engine);

// Serialises the history's writers (scan, index pass, deletion). Taken before
// the database lock and released after it; readers never take it.
std::mutex& write_lock();

// A transcript timestamp as milliseconds since the Unix epoch: an integer text
// (seconds below 10^10 in magnitude, else milliseconds) or an ISO 8601 date and
// time with an optional zone. Nothing for anything else, and for texts whose
// arithmetic does not fit 64 bits.
std::optional<std::int64_t> parse_ts_ms(std::string_view text);
std::optional<std::int64_t> parse_ts_ms(const std::optional<std::string>& text);
inline std::optional<std::int64_t> parse_ts_ms(const std::string& text) { return parse_ts_ms(std::string_view(text)); }
inline std::optional<std::int64_t> parse_ts_ms(const char* text) { return parse_ts_ms(std::string_view(text)); }

// The separator between a database file's path and a session's key inside it.
inline constexpr char db_locator_separator = '\x1f';

// (database file, session key) of a locator "<db path>\x1f<key>"; nothing for
// an ordinary path, a path that is not UTF-8, or a locator with an empty side.
std::optional<std::pair<std::filesystem::path, std::string>> split_db_path(const std::filesystem::path& path);

struct FileStamp {
  std::uint64_t size = 0;
  std::int64_t mtime_ms = 0;  // whole milliseconds, truncated
  bool operator==(const FileStamp&) const = default;
};

// Size and modification time (links followed) of the file, or of the database
// file of a locator; nothing when it cannot be read or is dated before 1970.
std::optional<FileStamp> file_stamp(const std::filesystem::path& path);

}  // namespace history
