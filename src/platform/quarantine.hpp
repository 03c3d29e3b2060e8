// Files this application found it cannot read are kept, never deleted: each is
// moved within its folder to its own name followed by ".corrupted-" and the
// time in milliseconds, where nothing reads it again.
#pragma once
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <string_view>

#include "util/result.hpp"

namespace platform::quarantine {

// `path` followed by ".corrupted-" and `ms` (0 for a time before the epoch).
std::filesystem::path corrupted_name(const std::filesystem::path& path, std::int64_t ms);

// The first time from `ms` on (0 for one before the epoch) whose corrupted
// name of `path`, followed by any of `suffixes`, is not taken; it may lie
// past every corrupted name of `path` that its folder holds.
std::int64_t free_corrupted_time(const std::filesystem::path& path, std::initializer_list<std::string_view> suffixes,
                                 std::int64_t ms);

// Moves `path` followed by each of `suffixes` ("" for the file itself) to the
// corrupted name of `path`, taken at `ms`, followed by the same suffix: a file
// and its companions keep one name as a set. Those that do not exist are left
// out. A name already taken is never replaced: the set moves to the next
// free one (free_corrupted_time) instead. The moves go in the order given; when one fails, those
// already made are moved back and the system's error text is answered. Answers the
// corrupted name the set now has.
util::Result<std::filesystem::path> move_aside(const std::filesystem::path& path,
                                               std::initializer_list<std::string_view> suffixes, std::int64_t ms);

}  // namespace platform::quarantine
