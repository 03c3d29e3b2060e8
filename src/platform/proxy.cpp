/*
 * Computes the values of eight proxy variables from the user's switch and URL and hands them to
 * the environment overlay as one batch. Each application validates first, then copies a snapshot
 * of the inherited values, overwrites that copy if the proxy is on, and assigns the result. The
 * snapshot is the only state kept between calls. It sits behind a mutex and is filled before the
 * first assignment, so values written here are never mistaken for inherited ones.
 */
#include "platform/proxy.hpp"

#include "util/utf8.hpp"

#include <array>
#include <cstdint>
#include <mutex>
#include <string_view>
#include <vector>

#include "platform/env.hpp"
#include "util/url.hpp"

namespace settings {
namespace {

constexpr std::array<const char*, 8> kManaged = {"HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "NO_PROXY",
                                                 "http_proxy", "https_proxy", "all_proxy", "no_proxy"};
// Positions in kManaged, so reordering that array means changing these too: the loop that writes
// the URL skips exactly these two slots.
constexpr std::size_t kUpperNoProxy = 3, kLowerNoProxy = 7;
constexpr std::string_view kDefaultNoProxy = "localhost,127.0.0.1,::1";
constexpr const char* kUrlRequired = "Proxy URL is required when network proxy is enabled.";

// ---- the no-proxy list ----

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

void feed_no_proxy(std::vector<std::string>& list, std::string_view text) {
  std::size_t b = 0;
  for (;;) {
    auto e = text.find(',', b);
    std::string piece = util::trim_unicode_space(text.substr(b, e == std::string_view::npos ? std::string_view::npos : e - b));
    if (!piece.empty() &&
        std::none_of(list.begin(), list.end(), [&](auto& have) { return equal_ignoring_ascii_case(have, piece); }))
      list.push_back(std::move(piece));
    if (e == std::string_view::npos) break;
    b = e + 1;
  }
}

// What the eight variables held when the proxy was first applied, once for
// the life of the process.
struct InheritedProxyEnv {
  std::mutex mutex;
  bool filled = false;
  std::array<std::optional<std::string>, kManaged.size()> values;
};

InheritedProxyEnv& inherited_proxy_env() {
  static InheritedProxyEnv e;
  return e;
}

}  // namespace

util::Status validate_proxy_settings(bool enabled, const std::optional<std::string>& url) {
  if (!enabled) return {};
  auto text = util::trimmed_or_none(url);
  if (!text) return util::fail(kUrlRequired);
  auto parsed = util::url::parse(*text);
  if (!parsed) return util::fail("Invalid proxy URL: " + parsed.error());
  const auto& scheme = parsed->scheme;
  if (scheme != "http" && scheme != "https" && scheme != "socks5" && scheme != "socks5h")
    return util::fail("Invalid proxy URL: unsupported scheme \"" + scheme + "\" (expected http, https or socks5).");
  if (parsed->host.empty()) return util::fail("Invalid proxy URL: missing host.");
  return {};
}

util::Status apply_proxy_env(bool enabled, const std::optional<std::string>& url) {
  TRY(validate_proxy_settings(enabled, url));

  std::array<std::optional<std::string>, kManaged.size()> inherited;
  {
    auto& rec = inherited_proxy_env();
    std::lock_guard lock(rec.mutex);
    if (!rec.filled) {
      for (std::size_t i = 0; i < kManaged.size(); ++i) {
        auto v = platform::env::get(kManaged[i]);
        if (v && util::valid_utf8(*v)) rec.values[i] = std::move(v);
      }
      rec.filled = true;
    }
    // Copied out so that the lock is not held while the new values are built and assigned.
    inherited = rec.values;
  }

  // The variables start again from their inherited values every time, so on,
  // off and a changed URL never accumulate anything.
  auto next = inherited;
  if (enabled) {
    auto text = util::trimmed_or_none(url);
    if (!text) return util::fail(kUrlRequired);
    for (std::size_t i = 0; i < kManaged.size(); ++i)
      if (i != kUpperNoProxy && i != kLowerNoProxy) next[i] = *text;
    std::vector<std::string> list;
    // The order sets precedence: upper-case entries come first, then lower-case ones, and the
    // defaults fill in whatever is still absent.
    if (inherited[kUpperNoProxy]) feed_no_proxy(list, *inherited[kUpperNoProxy]);
    if (inherited[kLowerNoProxy]) feed_no_proxy(list, *inherited[kLowerNoProxy]);
    feed_no_proxy(list, kDefaultNoProxy);
    std::string joined;
    // Entries are never empty, so `joined` is empty only before the first one and no leading comma
    // appears.
    for (auto& entry : list) joined += (joined.empty() ? "" : ",") + entry;
    next[kUpperNoProxy] = joined;
    next[kLowerNoProxy] = joined;
  }
  // One overlay update: a child started meanwhile never sees half of it.
  std::vector<platform::env::Assignment> changes;
  // All eight go in, including those without a value, so a URL set by an earlier call does not
  // linger after the proxy is switched off.
  for (std::size_t i = 0; i < kManaged.size(); ++i) changes.emplace_back(kManaged[i], next[i]);
  platform::env::assign(changes);
  return {};
}

}  // namespace settings
