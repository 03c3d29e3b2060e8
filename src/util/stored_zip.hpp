// A ZIP archive of stored (uncompressed) entries, written byte for byte as
// given: no extra fields, no data descriptors, no folder entries, one fixed
// modification stamp for every entry.
#pragma once
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace util::zip {

struct StoredEntry {
  std::string_view name;
  std::string_view bytes;
};

struct DosStamp {
  std::uint16_t time = 0;
  std::uint16_t date = 0;
};

// The MS-DOS date form: bits 9-15 the year since 1980, 5-8 the month, 0-4 the day.
constexpr std::uint16_t dos_date(int year, int month, int day) {
  return std::uint16_t(((year - 1980) << 9) | (month << 5) | day);
}

// CRC-32 as the ZIP format defines it.
std::uint32_t crc32(std::string_view bytes);

// Every entry's local header and bytes, then the central directory and the end
// record. The archive holds at most 65535 entries below 4 GiB in all (no ZIP64).
util::Result<std::string> write_stored(std::span<const StoredEntry> entries, DosStamp stamp);

}  // namespace util::zip
