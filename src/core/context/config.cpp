#include "core/context/config.hpp"
#include "util/path_inside.hpp"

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

SemVer parse_semver(std::string_view text) {
  SemVer v;
  std::uint64_t* parts[] = {&v.major, &v.minor, &v.patch};
  std::size_t i = 0;
  for (int k = 0; k < 3; ++k) {
    if (i >= text.size() || text[i] < '0' || text[i] > '9') {
      std::fprintf(stderr, "[context] invalid constant version %.*s\n", int(text.size()), text.data());
      std::abort();
    }
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') *parts[k] = *parts[k] * 10 + (text[i++] - '0');
    if (k < 2 && (i >= text.size() || text[i++] != '.')) std::abort();
  }
  if (i != text.size()) std::abort();
  return v;
}

WindowIcon default_icon() {
  WindowIcon icon;
  icon.width = icon.height = 16;
  icon.rgba.resize(16 * 16 * 4);
  for (std::uint32_t y = 0; y < 16; ++y) {
    for (std::uint32_t x = 0; x < 16; ++x) {
      auto* p = &icon.rgba[(y * 16 + x) * 4];
      bool corner = (x == 0 || x == 15) && (y == 0 || y == 15);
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

fs::path resolved(const fs::path& p) {
  std::error_code ec;
  auto r = fs::weakly_canonical(p, ec);
  return ec ? p.lexically_normal() : r;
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
  c.security.asset_scope.allow = {"$HOME/**"};
  c.security.asset_scope.deny = {"$HOME/.ssh/**", "$HOME/.aws/**", "$HOME/.gnupg/**", "$HOME/.pallix-next/**"};
  c.security.freeze_prototype = false;
  c.dev_url = "http://localhost:1420/";
  c.frontend_dist = "../dist";
  c.bundle_icons = {"icons/32x32.png",  "icons/128x128.png", "icons/128x128@2x.png",
                    "icons/icon.icns", "icons/icon.ico",    "icons/icon.png"};
  c.plugin_settings = std::make_shared<const nlohmann::json>(nlohmann::json{
      {"updater", {{"endpoints", nlohmann::json::array({std::string(kUpdateEndpoint)})},
                   {"pubkey", std::string(kUpdatePubkey)}}}});
  ctx.package_info = {std::string(kProductName), parse_semver(kVersion), "",
                      "Pallix - multi-CLI AI chat desktop", "pallix-next"};
  ctx.default_window_icon = default_icon();
  ctx.assets = assets ? std::move(assets) : std::make_shared<const Assets>();
  ctx.access_control = build_access_control();
  return ctx;
}

std::vector<std::string> update_endpoints(const AppContext& ctx) {
  return ctx.config.plugin_settings->at("updater").at("endpoints").get<std::vector<std::string>>();
}

std::string update_pubkey(const AppContext& ctx) {
  return ctx.config.plugin_settings->at("updater").at("pubkey").get<std::string>();
}

std::span<const std::string_view> credential_names() {
  static constexpr std::string_view kNames[] = {
      ".ssh", ".aws", ".gnupg", ".pallix-next", ".claude", ".codex", ".kimi-code", ".grok", ".dsh",
      ".cc-switch", ".config", ".docker", ".kube", ".netrc", ".git-credentials"};
  return kNames;
}

bool in_credential_scope(const fs::path& path, const fs::path& home) {
  for (auto name : credential_names())
    if (util::path_inside(path, home / name)) return true;
  return false;
}

bool asset_path_allowed(const fs::path& path, const fs::path& home, const fs::path& app_home) {
  if (!path.is_absolute()) return false;
  const fs::path p = resolved(path);
  const fs::path h = resolved(home);
  if (!util::path_inside(p, h) || p == h) return false;
  // The credentials of the home, then this application's own state files.
  if (in_credential_scope(p, h)) return false;
  const fs::path a = resolved(app_home);
  if (util::path_inside(p, a)) {
    auto rel = p.lexically_relative(a);
    auto first = rel.begin() == rel.end() ? std::string() : rel.begin()->string();
    static constexpr std::string_view kState[] = {"settings.json", "config.json", "app.db", "app.db-wal",
                                                  "app.db-shm",    "app.db-journal", "shell-bridge.json"};
    for (auto name : kState)
      if (first == name) return false;
    // Copies of the database: those kept aside when damaged, and those built.
    if (first.starts_with("app.db.")) return false;
    auto leaf = p.filename().string();
    if (leaf.ends_with(".key") || leaf.ends_with(".pem") || leaf.starts_with("secret")) return false;
  }
  return true;
}

}  // namespace context
