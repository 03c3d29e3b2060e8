/*
 * Turns the JSON texts of the plugin index into typed records. Each parse function passes its text
 * and a reader to parse_document, which parses strictly, applies the reader and reduces either
 * failure to rendered text. The record readers bind each JSON key to a struct member together with
 * a presence rule and a value reader, and list documents apply a record reader to each element.
 */
#include "plugins/market_records.hpp"

#include <limits>

#include "util/arg_record.hpp"

namespace plugins::market {

namespace {

namespace sj = util::strict_json;
namespace obj = util::arg_record;

// Required keys must be present. Defaulted goes with plain members and Optional with std::optional
// ones, so only the latter can tell a missing key from an empty value.
constexpr auto kMarketReq = obj::Presence::Required;
constexpr auto kMarketDef = obj::Presence::Defaulted;
constexpr auto kMarketOpt = obj::Presence::Optional;

auto market_text = [](const sj::Value& v) { return sj::read_string(v); };
auto market_texts = [](const sj::Value& v) { return sj::read_list(v, sj::read_string); };
auto market_digests = [](const sj::Value& v) { return sj::read_map(v, sj::read_string); };
// The bound is the type's own maximum, so 18446744073709551615 is still accepted.
auto market_count = [](const sj::Value& v) {
  return sj::read_uint(v, std::numeric_limits<std::uint64_t>::max(), "u64");
};

// T has to be named by the caller because it appears only in the return type; the reader's type is
// deduced.
template <class T, class Read>
util::Result<T> parse_document(std::string_view text, Read read) {
  auto value = sj::parse(text);
  if (!value) return util::fail(value.error().render());
  auto record = read(*value);
  if (!record) return util::fail(record.error().render());
  return std::move(*record);
}

}  // namespace

// The fields write straight into the local record, so a failed read may leave it half filled; it
// is then dropped and only the error returned.
sj::Read<IndexEntry> read_index_entry(const sj::Value& value) {
  IndexEntry e;
  auto read = obj::read_object(
      value, "IndexEntry",
      {obj::field("id", kMarketReq, e.id, market_text), obj::field("repo", kMarketReq, e.repo, market_text),
       obj::field("name", kMarketReq, e.name, market_text),
       obj::field("description", kMarketDef, e.description, market_text),
       obj::field("author", kMarketDef, e.author, market_text)});
  if (!read) return std::unexpected(std::move(read).error());
  return e;
}

// A detail without sha256 still reads, with an empty map. Demanding a pin for manifest.json is
// left to the install step.
sj::Read<IndexDetail> read_index_detail(const sj::Value& value) {
  IndexDetail d;
  auto read = obj::read_object(
      value, "IndexDetail",
      {obj::field("id", kMarketReq, d.id, market_text), obj::field("tier", kMarketDef, d.tier, market_text),
       obj::field("version", kMarketReq, d.version, market_text),
       obj::field("updatedAt", kMarketOpt, d.updated_at, market_text),
       obj::field("minAppVersion", kMarketOpt, d.min_app_version, market_text),
       obj::field("sdkVersion", kMarketOpt, d.sdk_version, market_text),
       obj::field("permissions", kMarketDef, d.permissions, market_texts),
       obj::field("sha256", kMarketDef, d.sha256, market_digests),
       obj::field("screenshots", kMarketDef, d.screenshots, market_texts),
       obj::field("icon", kMarketOpt, d.icon, market_text)});
  if (!read) return std::unexpected(std::move(read).error());
  return d;
}

sj::Read<FeaturedRow> read_featured_row(const sj::Value& value) {
  FeaturedRow f;
  auto read = obj::read_object(
      value, "FeaturedRow",
      {obj::field("id", kMarketReq, f.id, market_text), obj::field("tagline", kMarketOpt, f.tagline, market_text),
       obj::field("note", kMarketOpt, f.note, market_text), obj::field("image", kMarketOpt, f.image, market_text)});
  if (!read) return std::unexpected(std::move(read).error());
  return f;
}

util::Result<std::vector<IndexEntry>> parse_index(std::string_view text) {
  return parse_document<std::vector<IndexEntry>>(text, [](const sj::Value& v) { return sj::read_list(v, read_index_entry); });
}

util::Result<IndexDetail> parse_detail(std::string_view text) {
  return parse_document<IndexDetail>(text, read_index_detail);
}

util::Result<std::vector<FeaturedRow>> parse_featured(std::string_view text) {
  return parse_document<std::vector<FeaturedRow>>(text,
                                                  [](const sj::Value& v) { return sj::read_list(v, read_featured_row); });
}

// The top level is an object rather than a list, for example {"notes": 12}.
util::Result<std::map<std::string, std::uint64_t>> parse_download_counts(std::string_view text) {
  return parse_document<std::map<std::string, std::uint64_t>>(text,
                                                              [](const sj::Value& v) { return sj::read_map(v, market_count); });
}

}  // namespace plugins::market
