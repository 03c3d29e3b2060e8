/*
 * Assembles the application's context from compiled-in constants and decides which files under the
 * user's home the asset scope lets through. build_context fills in the configuration, updater
 * settings, icon and access control; update_endpoints and update_pubkey read back the JSON it
 * stored, so they need a context it has built. asset_path_allowed resolves the path first, then
 * refuses the protected places, and last matches the rest against the patterns of asset_scope, one
 * path component at a time.
 */
#include "core/context/config.hpp"
#include "util/diag.hpp"
#include "util/path_inside.hpp"
#include "util/pieces.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace context {

namespace fs = std::filesystem;

namespace {

// A minisign public key file, base64 encoded: only the public half is compiled in.
constexpr std::string_view kUpdatePubkey =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgMkQ2QjgyNjdCM0VCQzU2RQpSV1J1eGV1elo0SnJMUjRW"
    "OTBrVXFoWWREZDJCSmhMbTZaQlpXSVBvQktySmxSYzhKMEtRYStGQQo=";

// Takes exactly three decimal numbers parted by dots, such as "1.20.3". The text is a constant of
// the program, so anything else stops the process instead of returning an error.
SemVer parse_semver(std::string_view text) {
  SemVer v;
  std::uint64_t* parts[] = {&v.major, &v.minor, &v.patch};
  std::size_t i = 0;
  for (int k = 0; k < 3; ++k) {
    if (i >= text.size() || text[i] < '0' || text[i] > '9') {
      diag::error(diag::Component::context, "invalid constant version {}", text);
      std::abort();
    }
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') *parts[k] = *parts[k] * 10 + (text[i++] - '0');
    if (k < 2 && (i >= text.size() || text[i++] != '.')) std::abort();
  }
  // Text after the third number, as in "1.2.3-beta", is not accepted either.
  if (i != text.size()) std::abort();
  return v;
}

WindowIcon default_icon() {
  WindowIcon icon;
  icon.width = icon.height = 16;
  icon.rgba.resize(16 * 16 * 4);
  for (std::uint32_t y = 0; y < 16; ++y) {
    for (std::uint32_t x = 0; x < 16; ++x) {
      // Pixels lie row by row, four bytes each: x = 2, y = 1 starts at byte (16 + 2) * 4 = 72.
      auto* p = &icon.rgba[(y * 16 + x) * 4];
      bool corner = (x == 0 || x == 15) && (y == 0 || y == 15);
      // Picks the two edge pixels beside each corner, such as (1,0) and (0,1). They get half
      // opacity and the corner none, which rounds the square; (1,1) is not on the edge and stays
      // opaque.
      bool near_corner = !corner && (x == 0 || x == 15 || y == 0 || y == 15) &&
                         ((x <= 1 || x >= 14) && (y <= 1 || y >= 14));
      p[0] = 0x2b;
      p[1] = 0x6c;
      p[2] = 0xf0;
      p[3] = corner ? 0x00 : near_corner ? 0x80 : 0xff;
    }
  }
  return icon;
}

// Follows links in the part of the path that exists and tidies the rest, so a file that is not
// there yet still gets a comparable path. On an error it falls back to removing "." and ".." by
// text alone.
fs::path resolved(const fs::path& p) {
  std::error_code ec;
  auto r = fs::weakly_canonical(p, ec);
  return ec ? p.lexically_normal() : r;
}

// The name as a glob that matches it alone.
std::string glob_literal(std::string_view name) {
  std::string out;
  for (char c : name) {
    // A ']' needs no escape, since it is special only after an open '[': "a[1]" becomes "a\[1]".
    if (c == '*' || c == '?' || c == '[' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

// A name that begins with a dot is hidden: only a pattern that writes the dot
// (escaped or not) reaches it, never a wildcard.
bool component_matches(std::string_view pattern, std::string_view name) {
  if (name.starts_with('.') && !pattern.starts_with('.') && !pattern.starts_with("\\."))
    return false;
  return glob_match(pattern, name, false);
}

// Matches whole components from the left, and both lists must run out together. Only "**" may take
// a varying number of components, including none.
bool components_match(const std::vector<std::string_view>& pat, std::size_t pi,
                      const std::vector<std::string_view>& parts, std::size_t ti) {
  if (pi == pat.size()) return ti == parts.size();
  if (pat[pi] == "**") {
    for (std::size_t k = ti;; ++k) {
      if (components_match(pat, pi + 1, parts, k)) return true;
      if (k == parts.size() || parts[k].starts_with('.')) return false;
    }
  }
  if (ti == parts.size() || !component_matches(pat[pi], parts[ti])) return false;
  return components_match(pat, pi + 1, parts, ti + 1);
}

}  // namespace

std::string content_security_policy() {
  const std::string a = std::string(kAnalyticsHost);
  const std::vector<std::pair<std::string, std::string>> directives = {
      {"default-src", "'self'"},
      {"script-src", fmt::format("'self' https://{} blob: pluginasset: http://pluginasset.localhost", a)},
      {"style-src", "'self' 'unsafe-inline'"},
      {"img-src", fmt::format("'self' data: blob: asset: http://asset.localhost http://{} https://{} "
                              "pluginasset: http://pluginasset.localhost https:",
                              a, a)},
      {"connect-src", "'self' ipc: http://ipc.localhost pluginasset: http://pluginasset.localhost"},
      {"frame-src", "'self' pallix-preview: http://pallix-preview.localhost"},
      {"media-src", "'self' blob: pluginasset: http://pluginasset.localhost"},
      {"font-src", "'self' data:"},
  };
  std::string out;
  for (auto& [name, sources] : directives) {
    if (!out.empty()) out += "; ";
    out += name + " " + sources;
  }
  return out;
}

AppContext build_context(std::shared_ptr<const Assets> assets) {
  AppContext ctx;
  auto& c = ctx.config;
  c.product_name = std::string(kProductName);
  c.version = std::string(kVersion);
  c.identifier = std::string(kIdentifier);
  c.security.csp = content_security_policy();
  c.security.asset_scope = asset_scope();
  c.security.freeze_prototype = false;
  c.dev_url = "http://localhost:1420/";
  c.frontend_dist = "../dist";
  c.bundle_icons = {"icons/32x32.png",  "icons/128x128.png", "icons/128x128@2x.png",
                    "icons/icon.icns", "icons/icon.ico",    "icons/icon.png"};
  // array() is spelled out so that a single endpoint is still stored as a list, which
  // update_endpoints needs when it converts the value to a vector.
  c.plugin_settings = std::make_shared<const nlohmann::json>(nlohmann::json{
      {"updater", {{"endpoints", nlohmann::json::array({std::string(kUpdateEndpoint)})},
                   {"pubkey", std::string(kUpdatePubkey)}}}});
  // The version kept above as text is parsed here into numbers, so a malformed constant ends the
  // process at this step.
  ctx.package_info = {std::string(kProductName), parse_semver(kVersion), "",
                      "Pallix - multi-CLI AI chat desktop", "pallix-next"};
  ctx.default_window_icon = default_icon();
  // A null argument is replaced by an empty set, so ctx.assets is never null.
  ctx.assets = assets ? std::move(assets) : std::make_shared<const Assets>();
  ctx.access_control = build_access_control();
  return ctx;
}

// at() throws when a key is absent, so the key names here must stay the same as those
// build_context writes.
std::vector<std::string> update_endpoints(const AppContext& ctx) {
  return ctx.config.plugin_settings->at("updater").at("endpoints").get<std::vector<std::string>>();
}

std::string update_pubkey(const AppContext& ctx) {
  return ctx.config.plugin_settings->at("updater").at("pubkey").get<std::string>();
}

std::span<const std::string_view> credential_names() {
  // Names are relative to the home and cover single files such as ".netrc" as well as directories.
  // The array is static because the returned span only points into it.
  static constexpr std::string_view kNames[] = {
      ".ssh", ".aws", ".gnupg", ".pallix-next", ".claude", ".codex", ".kimi-code", ".grok", ".dsh",
      ".cc-switch", ".config", ".docker", ".kube", ".netrc", ".git-credentials"};
  return kNames;
}

// Resolves nothing itself: asset_path_allowed passes a path and a home that have both been
// resolved, so a link cannot hide where a file really lies.
bool in_credential_scope(const fs::path& path, const fs::path& home) {
  for (auto name : credential_names())
    if (util::path_inside(path, home / name)) return true;
  return false;
}

// "$HOME" is plain text here until asset_path_allowed replaces it. The allow pattern's "**" does
// not enter hidden directories, so those are out of reach even when no deny pattern names them.
AssetScope asset_scope() {
  return {{"$HOME/**"}, {"$HOME/.ssh/**", "$HOME/.aws/**", "$HOME/.gnupg/**", "$HOME/.orvane-desk/**"}};
}

bool scope_pattern_match(std::string_view pattern, std::string_view path) {
  auto parts = util::split_pieces(path, '/');
  auto pat = util::split_pieces(pattern, '/');
  return components_match(pat, 0, parts, 0);
}

bool asset_path_allowed(const fs::path& path, const fs::path& home, const fs::path& app_home) {
  // A relative path would depend on the working directory, so it is refused outright.
  if (!path.is_absolute()) return false;
  const fs::path p = resolved(path);
  const fs::path h = resolved(home);
  if (p == h) return false;
  // The application's own home holds its state, the agents' logins it keeps
  // and the plugins' data, wherever portable data has put it.
  if (util::path_inside(p, resolved(app_home))) return false;
  if (in_credential_scope(p, h)) return false;
  const auto scope = asset_scope();
  // Escaped because it becomes part of a pattern: a home such as "/home/a[1]" would otherwise be
  // read as a bracket expression and fail to match itself.
  const auto home_text = glob_literal(h.string());
  const auto text = p.string();
  auto matches = [&](const std::vector<std::string>& patterns) {
    return std::any_of(patterns.begin(), patterns.end(), [&](const std::string& pattern) {
      auto expanded = pattern.starts_with("$HOME") ? home_text + pattern.substr(5) : pattern;
      return scope_pattern_match(expanded, text);
    });
  };
  // A path that fits both lists is refused, and so is one that fits neither.
  return matches(scope.allow) && !matches(scope.deny);
}

}  // namespace context
