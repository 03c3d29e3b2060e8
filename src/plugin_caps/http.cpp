/*
 * Sends one HTTP request for a plugin and follows redirects itself, so that each new target passes
 * the same checks as the first. http_request checks the plugin, method and URL, then loops: the
 * two callbacks collect the answer, and either it is returned or follow rewrites the request for
 * the next hop. One deadline covers all hops. The body limit is applied to the announced length
 * and again to the bytes that arrive.
 */
#include "plugin_caps/http.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <initializer_list>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/http_client.hpp"
#include "plugin_caps/checks.hpp"
#include "util/ascii.hpp"
#include "util/url.hpp"
#include "util/utf8.hpp"

namespace plugin_caps {

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::chrono::milliseconds kConnectTimeout{10'000};
// Covers the whole exchange, redirects included, not each hop.
constexpr std::chrono::milliseconds kRequestTimeout{30'000};
constexpr const char* kTooLarge = "response body exceeds the 8MB limit";

bool token_char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  // The punctuation HTTP permits in a token. Separators such as a colon or a space are not among
  // them.
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}
bool valid_header_name(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), token_char);
}
// Visible ASCII, space and tab: a line break can never start another header.
bool valid_header_value(std::string_view value) {
  // Bytes from 0x80 up fail whether char is signed or not: as negative numbers they are below
  // 0x20, otherwise they are above 0x7e. An empty value passes.
  return std::all_of(value.begin(), value.end(), [](char c) { return c == '\t' || (c >= 0x20 && c < 0x7f); });
}

bool same_name(std::string_view a, std::string_view b) { return util::ascii_lower(a) == util::ascii_lower(b); }

// Steps every URL passes, the first and each redirect target alike: the
// scheme, a host, and a network grant for the host and its port.
util::Result<std::uint16_t> admit_target(const std::string& plugin_id, const Grants& grants, const util::url::Url& url) {
  if (url.scheme != "http" && url.scheme != "https")
    return util::fail(fmt::format("{}: url scheme not allowed: {}", plugin_id, url.scheme));
  if (url.host.empty()) return util::fail(fmt::format("{}: url has no host", plugin_id));
  // The grant is judged against a concrete port: an https URL without one is checked as 443, an
  // http URL as 80.
  auto port = static_cast<std::uint16_t>(url.port.value_or(url.scheme == "https" ? 443 : 80));
  TRY(require_network_grant(grants, plugin_id, url.host, port));
  return port;
}

bool is_redirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The first Content-Length decides. An empty value or one with a non-digit counts as not
// announced, which leaves the limit to on_chunk.
std::optional<std::size_t> announced_length(const http::Headers& headers) {
  for (auto& [name, value] : headers) {
    if (!same_name(name, "content-length")) continue;
    std::size_t n = 0;
    if (value.empty()) return std::nullopt;
    for (char c : value) {
      if (c < '0' || c > '9') return std::nullopt;
      // Stops before n * 10 + 9 could overflow. SIZE_MAX is above the body limit, so on_head
      // refuses such a length.
      if (n > (SIZE_MAX - 9) / 10) return SIZE_MAX;
      n = n * 10 + static_cast<std::size_t>(c - '0');
    }
    return n;
  }
  return std::nullopt;
}

// What a redirect changes about the next request, as browsers do it: 303
// (and 301 or 302 after a POST) goes on as GET without the body and the
// headers that describe it; credentials stay with the origin they were meant for.
void follow(http::Request& request, long status, const util::url::Url& from, const util::url::Url& to) {
  // A 302 after a POST goes on as GET, while 307 and 308 keep method and body. HEAD stays HEAD
  // even on 303.
  bool to_get = (status == 303 && request.method != "HEAD") ||
                ((status == 301 || status == 302) && request.method == "POST");
  auto drop = [&](std::initializer_list<std::string_view> names) {
    std::erase_if(request.headers, [&](const auto& header) {
      std::string_view name = header.first;
      // http_request writes a header with an empty value as "name;", so the semicolon is removed
      // before comparing; "Cookie;" is then dropped like "Cookie".
      if (name.ends_with(';')) name.remove_suffix(1);
      return std::any_of(names.begin(), names.end(), [&](std::string_view n) { return same_name(name, n); });
    });
  };
  if (to_get) {
    request.method = "GET";
    request.body.clear();
    drop({"content-type", "content-length", "content-encoding", "content-language", "content-location"});
  }
  // The headers are erased from the request itself, so a later redirect back to the first origin
  // does not restore them.
  if (util::url::origin(from) != util::url::origin(to)) drop({"authorization", "cookie", "proxy-authorization"});
  request.url = to.serialize();
}

}  // namespace

void to_json(nlohmann::ordered_json& out, const PluginHttpResponse& r) {
  out = nlohmann::ordered_json::object();
  out["status"] = r.status;
  out["body"] = r.body;
}

std::shared_ptr<http::ConnectionPool> plugin_http_client() {
  static const auto pool = std::make_shared<http::ConnectionPool>();
  return pool;
}

util::Result<PluginHttpResponse> http_request(const HttpRequestArgs& args) {
  const std::string& id = args.plugin_id;
  auto grants = TRY(require_enabled_plugin(id));
  auto method = TRY(parse_http_method(args.method));
  auto parsed = util::url::parse(util::trim_unicode_space_view(args.url));
  if (!parsed) return util::fail(fmt::format("{}: invalid url: {}", id, parsed.error()));
  util::url::Url url = std::move(*parsed);
  (void)TRY(admit_target(id, grants, url));

  http::Request request;
  request.method = std::string(method_name(method));
  // The parsed URL is sent, not the plugin's text, so the request goes to the address that was
  // checked.
  request.url = url.serialize();
  for (auto& [name, value] : args.headers) {
    // A header that fails either test is left out without an error, and the rest are still sent.
    if (!valid_header_name(name) || !valid_header_value(value)) continue;
    // An empty value is sent as one, not taken as the removal of a header.
    if (value.empty())
      request.headers.emplace_back(name + ";", "");
    else
      request.headers.emplace_back(name, value);
  }
  if (args.body) request.body = *args.body;
  request.connect_timeout = kConnectTimeout;
  // If the client followed redirects on its own, their targets would bypass admit_target.
  request.follow_redirects = false;
  request.pool = plugin_http_client();
  const auto deadline = Clock::now() + kRequestTimeout;

  for (int hops = 0;; ++hops) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // A hop that begins after the deadline gets 1 ms, never a zero or negative limit.
    request.total_timeout = std::max(left, std::chrono::milliseconds(1));
    // Status, location and body are fresh for each hop, so nothing from a redirect leaks into the
    // final answer.
    long status = 0;
    std::optional<std::string> location;
    std::string body;
    auto on_head = [&](long s, const http::Headers& headers) -> std::optional<std::string> {
      status = s;
      if (is_redirect(s))
        for (auto& [name, value] : headers)
          if (same_name(name, "location")) {
            location = value;
            break;
          }
      if (location) return std::nullopt;  // its body is never read
      if (auto n = announced_length(headers); n && *n > kResponseBodyLimit) return std::string(kTooLarge);
      return std::nullopt;
    };
    auto on_chunk = [&](std::string_view chunk) -> std::optional<std::string> {
      if (location) return std::nullopt;
      // Tested before appending, so body never grows past the limit even when the length was
      // missing or wrong. Exactly 8,388,608 bytes still pass.
      if (body.size() + chunk.size() > kResponseBodyLimit) return std::string(kTooLarge);
      body.append(chunk);
      return std::nullopt;
    };
    auto outcome = http::perform(request, on_head, on_chunk);
    if (outcome.aborted) return util::fail(*outcome.aborted);
    if (outcome.failure) {
      // A non-zero status means the head had arrived, so the failure concerns the body. On a
      // redirect the body is not wanted, and the general message is used.
      if (outcome.failure->status != 0 && !location)
        return util::fail("Failed to read response body: " + outcome.failure->message);
      return util::fail(fmt::format("{}: request failed: {}", id, outcome.failure->message));
    }
    // A redirect status without a Location header also ends here and is returned as an ordinary
    // answer.
    if (!location) return PluginHttpResponse{static_cast<std::uint16_t>(status), util::lossy_utf8(body)};
    // The tenth redirect arrives with hops at 9 and is followed; the eleventh, with hops at 10,
    // fails.
    if (hops + 1 > kRedirectLimit) return util::fail(fmt::format("{}: request failed: too many redirects", id));
    // A relative Location is resolved against the URL of this hop, which is why url is updated at
    // the end of the loop.
    auto target = util::url::resolve(url, *location);
    if (!target) return util::fail(fmt::format("{}: request failed: invalid redirect location: {}", id, target.error()));
    (void)TRY(admit_target(id, grants, *target));
    // Needs both the old and the new URL to compare origins, so it must run before target is moved
    // into url.
    follow(request, status, url, *target);
    url = std::move(*target);
  }
}

}  // namespace plugin_caps
