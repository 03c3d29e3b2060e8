// The documents of the plugin index, as read from the raw-file host. One bad
// row fails the whole document that holds it, so a half-read index is never
// shown; a null where a string, list or object is typed is a wrong type.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"
#include "util/strict_json.hpp"

namespace plugins::market {

struct IndexEntry {
  std::string id;
  std::string repo;
  std::string name;  // "" shows the id
  std::string description;
  std::string author;
};

struct IndexDetail {
  std::string id;
  std::string tier;
  std::string version;
  std::optional<std::string> updated_at;
  std::optional<std::string> min_app_version;
  std::optional<std::string> sdk_version;
  std::vector<std::string> permissions;
  std::map<std::string, std::string> sha256;  // pinned asset name to digest
  std::vector<std::string> screenshots;
  std::optional<std::string> icon;
};

struct FeaturedRow {
  std::string id;
  std::optional<std::string> tagline;
  std::optional<std::string> note;
  std::optional<std::string> image;
};

util::strict_json::Read<IndexEntry> read_index_entry(const util::strict_json::Value& value);
util::strict_json::Read<IndexDetail> read_index_detail(const util::strict_json::Value& value);
util::strict_json::Read<FeaturedRow> read_featured_row(const util::strict_json::Value& value);

// Whole documents from their bytes; the failure text is the reader's rendering.
util::Result<std::vector<IndexEntry>> parse_index(std::string_view text);
util::Result<IndexDetail> parse_detail(std::string_view text);
util::Result<std::vector<FeaturedRow>> parse_featured(std::string_view text);
// Every value a non-negative integer that fits in 64 bits.
util::Result<std::map<std::string, std::uint64_t>> parse_download_counts(std::string_view text);

}  // namespace plugins::market
