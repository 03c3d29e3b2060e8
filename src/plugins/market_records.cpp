#include "plugins/market_records.hpp"

#include <limits>

#include "util/object_reader.hpp"

namespace plugins::market {

namespace {

namespace sj = util::strict_json;
namespace obj = util::object_reader;

constexpr auto kMarketReq = obj::Presence::Required;
constexpr auto kMarketDef = obj::Presence::Defaulted;
constexpr auto kMarketOpt = obj::Presence::Nullable;

auto market_text = [](const sj::Value& v) { return sj::read_string(v); };
auto market_texts = [](const sj::Value& v) { return sj::read_list(v, sj::read_string); };
auto market_digests = [](const sj::Value& v) { return sj::read_map(v, sj::read_string); };
auto market_count = [](const sj::Value& v) {
  return sj::read_uint(v, std::numeric_limits<std::uint64_t>::max(), "u64");
};

template <class T, class Read>
util::Result<T> parse_document(std::string_view text, Read read) {
  auto value = sj::parse(text);
  if (!value) return util::fail(value.error().render());
  auto record = read(*value);
  if (!record) return util::fail(record.error().render());
  return std::move(*record);
}

}  // namespace

sj::Read<IndexEntry> read_index_entry(const sj::Value& value) {
  IndexEntry e;
  auto read = obj::read_object(value, "IndexEntry",
                               {obj::key("id", kMarketReq, e.id, market_text),
                                obj::key("repo", kMarketReq, e.repo, market_text),
                                obj::key("name", kMarketReq, e.name, market_text),
                                obj::key("description", kMarketDef, e.description, market_text),
                                obj::key("author", kMarketDef, e.author, market_text)});
  if (!read) return std::unexpected(std::move(read).error());
  return e;
}

sj::Read<IndexDetail> read_index_detail(const sj::Value& value) {
  IndexDetail d;
  auto read = obj::read_object(value, "IndexDetail",
                               {obj::key("id", kMarketReq, d.id, market_text),
                                obj::key("tier", kMarketDef, d.tier, market_text),
                                obj::key("version", kMarketReq, d.version, market_text),
                                obj::key("updatedAt", kMarketOpt, d.updated_at, market_text),
                                obj::key("minAppVersion", kMarketOpt, d.min_app_version, market_text),
                                obj::key("sdkVersion", kMarketOpt, d.sdk_version, market_text),
                                obj::key("permissions", kMarketDef, d.permissions, market_texts),
                                obj::key("sha256", kMarketDef, d.sha256, market_digests),
                                obj::key("screenshots", kMarketDef, d.screenshots, market_texts),
                                obj::key("icon", kMarketOpt, d.icon, market_text)});
  if (!read) return std::unexpected(std::move(read).error());
  return d;
}

sj::Read<FeaturedRow> read_featured_row(const sj::Value& value) {
  FeaturedRow f;
  auto read = obj::read_object(value, "FeaturedRow",
                               {obj::key("id", kMarketReq, f.id, market_text),
                                obj::key("tagline", kMarketOpt, f.tagline, market_text),
                                obj::key("note", kMarketOpt, f.note, market_text),
                                obj::key("image", kMarketOpt, f.image, market_text)});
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

util::Result<std::map<std::string, std::uint64_t>> parse_download_counts(std::string_view text) {
  return parse_document<std::map<std::string, std::uint64_t>>(text,
                                                              [](const sj::Value& v) { return sj::read_map(v, market_count); });
}

}  // namespace plugins::market
