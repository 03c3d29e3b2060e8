// The configuration compiled into the executable: product identity, the page
// security policy, the asset-protocol scope, the updater's endpoint and key.
// Built once at start-up and read-only afterwards.
#pragma once
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/context/access.hpp"

namespace context {

inline constexpr std::string_view kProductName = "Orvane Desk";
inline constexpr std::string_view kVersion = "0.2.0";
inline constexpr std::string_view kIdentifier = "dev.orvane.desk";
inline constexpr std::string_view kAnalyticsHost = "hm.baidu.com";
inline constexpr std::string_view kUpdateEndpoint = "https://releases.orvane.dev/dl/latest.json";
// The vendors' Linux install scripts of the native CLI installers, each with an
// optional pinned SHA-256 (hex); an empty location means the vendor documents none.
inline constexpr std::string_view kClaudeInstallScriptUrl = "https://claude.ai/install.sh";
inline constexpr std::string_view kClaudeInstallScriptSha256 = "";
inline constexpr std::string_view kCodexInstallScriptUrl = "";
inline constexpr std::string_view kCodexInstallScriptSha256 = "";
// The maker's model service: its default base URL and the prefix of its secret keys.
inline constexpr std::string_view kOrvaneDefaultBaseUrl = "https://api.orvane.dev/v1";
inline constexpr std::string_view kOrvaneKeyPrefix = "ov-";
// Where the skills hub reads GitHub (API, raw file content, web pages) and the
// public skills search service it queries ("/api/search").
inline constexpr std::string_view kGithubApiBase = "https://api.github.com";
inline constexpr std::string_view kGithubRawBase = "https://raw.githubusercontent.com";
inline constexpr std::string_view kGithubWebBase = "https://github.com";
inline constexpr std::string_view kSkillsSearchBase = "https://skills.sh";
// Where relay deployment reaches Cloudflare: version 4 of its client API, and the
// shared domain under which every account's Workers subdomain lives.
inline constexpr std::string_view kCloudflareApiBase = "https://api.cloudflare.com/client/v4";
inline constexpr std::string_view kWorkersDomain = "workers.dev";
// The plugin marketplace: the index documents of this project's plugin index
// repository (its main branch on the raw-file host, no trailing "/"), the raw
// files of a plugin's repository, and the host of its release downloads.
inline constexpr std::string_view kPluginIndexBase = "https://raw.githubusercontent.com/orvane-dev/desk-plugins/main";
inline constexpr std::string_view kPluginRawBase = kGithubRawBase;
inline constexpr std::string_view kPluginReleaseBase = kGithubWebBase;

// One file of the front end embedded in the executable.
struct EmbeddedAsset {
  std::string_view bytes;
  std::string_view content_type;
};
// Path ("/index.html") to file; empty when no front end was built in.
using Assets = std::map<std::string, EmbeddedAsset, std::less<>>;

struct AssetScope {
  std::vector<std::string> allow;  // patterns over $HOME
  std::vector<std::string> deny;
};

struct SecuritySettings {
  std::string csp;
  AssetScope asset_scope;
  bool freeze_prototype = false;
};

struct SemVer {
  std::uint64_t major = 0, minor = 0, patch = 0;
};

struct AppConfiguration {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::vector<std::string> windows;  // declared windows: none
  SecuritySettings security;
  std::string dev_url;
  std::string frontend_dist;
  std::vector<std::string> bundle_icons;
  std::shared_ptr<const nlohmann::json> plugin_settings;  // {"updater": {"endpoints": [...], "pubkey": "..."}}
};

struct PackageInfo {
  std::string name;
  SemVer version;
  std::string authors;
  std::string description;
  std::string package_name;
};

struct WindowIcon {
  std::vector<std::uint8_t> rgba;
  std::uint32_t width = 0, height = 0;
};

struct AppContext {
  AppConfiguration config;
  PackageInfo package_info;
  WindowIcon default_window_icon;
  std::shared_ptr<const Assets> assets;
  AccessControl access_control;
};

// The front end compiled into the executable (generated at build time; empty
// when the build had no frontend/dist). An empty content type means "by extension".
std::shared_ptr<const Assets> embedded_frontend();

// Performs no I/O; the only input is the embedded file table.
AppContext build_context(std::shared_ptr<const Assets> assets);

// The eight directives, exactly as compiled in.
std::string content_security_policy();
// The updater's single manifest URL and its signature key.
std::vector<std::string> update_endpoints(const AppContext& ctx);
std::string update_pubkey(const AppContext& ctx);

// The folders and files of the home that hold credentials (the agents' and
// tools' keys): every rule that keeps a page or a plugin away from secrets
// reads this one list.
std::span<const std::string_view> credential_names();
// Whether `path` (links already resolved) lies in one of `home`'s credential
// entries.
bool in_credential_scope(const std::filesystem::path& path, const std::filesystem::path& home);

// The asset protocol's scope, as compiled in: patterns over `$HOME`.
AssetScope asset_scope();
// A path pattern of that scope against an absolute path, a component at a
// time: `**` stands for any number of whole components, `*`, `?` and `[...]`
// stay within one, and a component that begins with a dot is matched only by
// a pattern component that writes the dot (the usual default of path globs),
// so no wildcard reaches a hidden file or folder.
bool scope_pattern_match(std::string_view pattern, std::string_view path);

// Whether the asset protocol may serve `path`: the scope's patterns, and never
// the application home. `home` is the user's home,
// `app_home` the application home. Links are resolved before the test.
bool asset_path_allowed(const std::filesystem::path& path, const std::filesystem::path& home,
                        const std::filesystem::path& app_home);

}  // namespace context
