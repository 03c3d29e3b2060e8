// The marketplace's services, records, addresses and the one capped GET every
// marketplace request goes through.
#include "plugins/market.hpp"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/context/config.hpp"
#include "platform/http_client.hpp"
#include "util/ascii.hpp"
#include "util/json_member.hpp"
#include "util/sha256.hpp"
#include "util/url.hpp"
#include "util/utf8.hpp"

namespace plugins::market {

namespace {

using market_json = nlohmann::ordered_json;


// Spelled-out ASCII ranges keep the answer independent of the locale. Since "/" is not among them,
// a text that passes slug_part is one path segment.
bool slug_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
         c == '-';
}

// The empty check is needed because all_of is true for an empty range, which would let "owner/"
// pass as a repository.
bool slug_part(std::string_view part) {
  return !part.empty() && std::all_of(part.begin(), part.end(), slug_char);
}

// U+0000 to U+001F and U+007F to U+009F.
bool market_control(char32_t c) { return c < 0x20 || (c >= 0x7f && c <= 0x9f); }

// Decodes before looking, since U+0080 to U+009F take two bytes in UTF-8 and the same byte values
// occur inside ordinary letters: 0x85 is the second byte of "Å". Text that does not decode counts
// as holding a control, so callers refuse it.
bool holds_control(std::string_view text) {
  std::u32string points;
  if (!util::decode_utf8(text, points)) return true;
  return std::any_of(points.begin(), points.end(), market_control);
}

}  // namespace

Services default_services() {
  Services s;
  s.index_base = std::string(context::kPluginIndexBase);
  s.raw_base = std::string(context::kPluginRawBase);
  s.release_base = std::string(context::kPluginReleaseBase);
  s.now_secs = [] { return plugins::now_secs(); };
  return s;
}

// Built on first use and handed out by mutable reference with no lock. The detail threads of the
// catalogue read it too, so replace its fields only while no request is running.
Services& services() {
  static Services s = default_services();
  return s;
}

// The ordered JSON type keeps insertion order, so the order of these lines is the order of the
// written fields. Each key is written even when its optional value is absent.
void to_json(market_json& out, const MarketPlugin& p) {
  out = market_json::object();
  out["id"] = p.id;
  out["repo"] = p.repo;
  out["name"] = p.name;
  out["description"] = p.description;
  out["author"] = p.author;
  out["tier"] = p.tier;
  out["version"] = p.version;
  out["updatedAt"] = util::json_or_null<market_json>(p.updated_at);
  out["minAppVersion"] = util::json_or_null<market_json>(p.min_app_version);
  out["sdkVersion"] = util::json_or_null<market_json>(p.sdk_version);
  out["permissions"] = p.permissions;
  out["downloads"] = util::json_or_null<market_json>(p.downloads);
  out["screenshots"] = p.screenshots;
  out["icon"] = util::json_or_null<market_json>(p.icon);
}

void to_json(market_json& out, const FeaturedPlugin& card) {
  out = market_json::object();
  out["id"] = card.id;
  out["tagline"] = util::json_or_null<market_json>(card.tagline);
  out["note"] = util::json_or_null<market_json>(card.note);
  out["image"] = util::json_or_null<market_json>(card.image);
}

void to_json(market_json& out, const PluginUpdate& update) {
  out = market_json::object();
  out["id"] = update.id;
  out["currentVersion"] = update.current_version;
  out["latestVersion"] = update.latest_version;
}

// Splits at the first "/" only. In "a/b/c" the second part is "b/c", which slug_part refuses, so
// exactly two non-empty segments pass.
bool is_valid_repo_slug(std::string_view repo) {
  auto slash = repo.find('/');
  if (slash == std::string_view::npos) return false;
  return slug_part(repo.substr(0, slash)) && slug_part(repo.substr(slash + 1));
}

bool is_valid_asset_name(std::string_view name) {
  // Dots are slug characters, so "." and ".." need their own refusal: in a path they name
  // directories, not a file.
  return slug_part(name) && name != "." && name != "..";
}

// The closing "/" matters twice in resolve_artwork_url: URL resolution replaces whatever follows
// the last slash, and the prefix test must not match a sibling that merely begins with "HEAD".
std::string repo_raw_base(std::string_view repo) { return fmt::format("{}/{}/HEAD/", services().raw_base, repo); }

// Joins the parts without checking or escaping them, so the caller validates them first.
std::string release_asset_url(std::string_view repo, std::string_view version, std::string_view asset) {
  return fmt::format("{}/{}/releases/download/{}/{}", services().release_base, repo, version, asset);
}

std::optional<std::string> resolve_artwork_url(std::string_view repo, std::string_view reference) {
  if (!is_valid_repo_slug(repo)) return std::nullopt;
  auto trimmed = util::trim_unicode_space_view(reference);
  // The limit of 1024 counts bytes after trimming, not characters.
  if (trimmed.empty() || trimmed.size() > 1024 || holds_control(trimmed)) return std::nullopt;
  // Absolute addresses may point to any host, and the parsed form is returned instead of the text
  // as given.
  if (trimmed.starts_with("https://")) {
    auto url = util::url::parse(trimmed);
    if (!url) return std::nullopt;
    return url->serialize();
  }
  // What is left must be a relative path. Another scheme, a leading "/" (which also covers
  // "//host/x") or a backslash would replace or blur the base.
  if (trimmed.find("://") != std::string_view::npos || trimmed.starts_with('/') ||
      trimmed.find('\\') != std::string_view::npos)
    return std::nullopt;
  const auto base_text = repo_raw_base(repo);
  auto base = util::url::parse(base_text);
  if (!base) return std::nullopt;
  // Resolving folds dot segments before the prefix test: "img/../a.png" becomes "a.png" under the
  // base and passes, while "../x" drops HEAD and fails.
  auto joined = util::url::resolve(*base, trimmed);
  if (!joined) return std::nullopt;
  auto text = joined->serialize();
  // A reference that climbs out of the repository lands elsewhere on the host.
  if (!text.starts_with(base_text)) return std::nullopt;
  return text;
}

std::optional<std::string> clean_text(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  auto trimmed = util::trim_unicode_space(*text);
  if (trimmed.empty() || holds_control(trimmed)) return std::nullopt;
  return trimmed;
}

// One pool serves the whole process, so successive requests can reuse connections.
std::shared_ptr<http::ConnectionPool> http_client() {
  static const auto pool = std::make_shared<http::ConnectionPool>();
  return pool;
}

util::Result<Body> http_get_capped(const std::string& url, milliseconds timeout, std::uint64_t cap, bool digest) {
  const auto& svc = services();
  http::Request request;
  request.url = url;
  request.headers = {{"User-Agent", fmt::format("{}/{}", "orvane-desk", context::kVersion)}};
  request.connect_timeout = svc.connect_timeout;
  request.total_timeout = timeout;
  // Release downloads redirect to the host's file storage.
  request.follow_redirects = true;
  request.max_redirects = 10;
  request.https_only = svc.https_only;
  request.ca_file = svc.ca_file;
  request.pool = http_client();

  Body body;
  std::unique_ptr<util::Sha256> hasher = digest ? std::make_unique<util::Sha256>() : nullptr;
  std::uint64_t received = 0;
  // A returned text ends the transfer and becomes the error after "GET <url>: ", so a refused
  // status stops before its body is collected.
  auto on_head = [&](long status, const http::Headers& headers) -> std::optional<std::string> {
    if (status < 200 || status > 299) return fmt::format("HTTP {} {}", status, http::reason_phrase(status));
    // The announced length only sizes the buffer; the cap is held per chunk.
    for (const auto& [name, value] : headers) {
      if (util::ascii_lower(name) != "content-length") continue;
      std::uint64_t announced = 0;
      // Taking the smaller of the two keeps a huge announced length from reserving more than the
      // cap. A value that does not parse reserves nothing.
      if (auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), announced); ec == std::errc{})
        body.bytes.reserve(static_cast<std::size_t>(std::min(announced, cap)));
      break;
    }
    return std::nullopt;
  };
  auto on_chunk = [&](std::string_view chunk) -> std::optional<std::string> {
    // Because received never exceeds cap, the subtraction cannot wrap, whereas adding the sizes
    // could. With cap 10 and 8 received, a chunk of 2 fits exactly and one of 3 ends the transfer.
    if (chunk.size() > cap - received) return fmt::format("exceeds the {} byte cap", cap);
    received += chunk.size();
    body.bytes.append(chunk);
    // Hashing as chunks arrive covers the same bytes that are appended, with no second pass over
    // the body.
    if (hasher) hasher->update(chunk);
    return std::nullopt;
  };
  auto outcome = http::perform(request, on_head, on_chunk);
  if (outcome.aborted) return util::fail(fmt::format("GET {}: {}", url, *outcome.aborted));
  if (outcome.failure) return util::fail(fmt::format("GET {}: {}", url, outcome.failure->message));
  if (!outcome.response) return util::fail(fmt::format("GET {}: no response", url));
  // An empty body calls no chunk callback, so the head is checked once more.
  if (auto status = outcome.response->status; status < 200 || status > 299)
    return util::fail(fmt::format("GET {}: HTTP {} {}", url, status, http::reason_phrase(status)));
  if (hasher) body.sha256 = hasher->hex();
  return body;
}

}  // namespace plugins::market
