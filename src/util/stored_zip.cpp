/*
 * Builds the archive in memory in one pass over the entries: local headers and bytes go straight
 * to the output while the matching directory records gather in a second string, which is appended
 * at the end. All limits are checked before the first byte is written, so the later casts to 16
 * and 32 bits lose nothing.
 */
#include "util/stored_zip.hpp"

#include <zlib.h>

#include <algorithm>

namespace util::zip {

namespace {

void zip_put16(std::string& out, std::uint32_t v) {
  out += char(v & 0xff);
  out += char((v >> 8) & 0xff);
}

// Low half first, which makes the four bytes little-endian.
void zip_put32(std::string& out, std::uint32_t v) {
  zip_put16(out, v & 0xffff);
  zip_put16(out, v >> 16);
}

constexpr std::uint16_t kZipVersion = 20;

// From "version needed" to "extra length": the same in a local header and in
// its central directory record.
void zip_put_entry_fields(std::string& out, DosStamp stamp, std::uint32_t crc, std::uint32_t size,
                          std::size_t name_length) {
  zip_put16(out, kZipVersion);
  zip_put16(out, 0);  // flags
  zip_put16(out, 0);  // stored
  zip_put16(out, stamp.time);
  zip_put16(out, stamp.date);
  zip_put32(out, crc);
  zip_put32(out, size);  // compressed
  zip_put32(out, size);
  zip_put16(out, std::uint32_t(name_length));
  zip_put16(out, 0);  // extra
}

}  // namespace

std::uint32_t crc32(std::string_view bytes) {
  // The checksum's starting value, and also the answer for empty input.
  uLong crc = ::crc32(0L, Z_NULL, 0);
  // zlib takes a 32-bit length: feed it in slices
  while (!bytes.empty()) {
    // At most 1 GiB a turn, so 2.5 GiB goes in as slices of 1, 1 and 0.5 GiB.
    auto n = std::min<std::size_t>(bytes.size(), 1u << 30);
    crc = ::crc32(crc, reinterpret_cast<const Bytef*>(bytes.data()), uInt(n));
    bytes.remove_prefix(n);
  }
  return std::uint32_t(crc);
}

util::Result<std::string> write_stored(std::span<const StoredEntry> entries, DosStamp stamp) {
  // The end record takes 22 bytes, and each entry a 30-byte local header, a 46-byte directory
  // record, its name twice and its data. One entry with a 5-byte name and 10 data bytes makes 22 +
  // 76 + 10 + 10 = 118.
  std::size_t total = 22;
  for (const auto& e : entries) total += 30 + 46 + 2 * e.name.size() + e.bytes.size();
  if (entries.size() > 0xffff || total > 0xffffffffu)
    return util::fail("archive too large for a ZIP without ZIP64");
  for (const auto& e : entries)
    if (e.name.size() > 0xffff) return util::fail("entry name too long for a ZIP: " + std::string(e.name.substr(0, 64)));

  std::string out;
  out.reserve(total);
  std::string central;
  for (const auto& e : entries) {
    // Taken before the header is written, because the directory record must point at the header's
    // first byte.
    const auto offset = std::uint32_t(out.size());
    const auto crc = crc32(e.bytes);
    const auto size = std::uint32_t(e.bytes.size());
    zip_put32(out, 0x04034b50);
    zip_put_entry_fields(out, stamp, crc, size, e.name.size());
    out += e.name;
    out += e.bytes;

    zip_put32(central, 0x02014b50);
    zip_put16(central, kZipVersion);  // made by
    zip_put_entry_fields(central, stamp, crc, size, e.name.size());
    zip_put16(central, 0);  // comment
    zip_put16(central, 0);  // disk
    zip_put16(central, 0);  // internal attributes
    zip_put32(central, 0);  // external attributes
    zip_put32(central, offset);
    central += e.name;
  }
  // Both this offset and the directory's size go into the end record, so the offset is taken
  // before the directory is appended.
  const auto central_offset = std::uint32_t(out.size());
  out += central;
  zip_put32(out, 0x06054b50);
  zip_put16(out, 0);
  zip_put16(out, 0);
  zip_put16(out, std::uint32_t(entries.size()));
  zip_put16(out, std::uint32_t(entries.size()));
  zip_put32(out, std::uint32_t(central.size()));
  zip_put32(out, central_offset);
  zip_put16(out, 0);
  return out;
}

}  // namespace util::zip
