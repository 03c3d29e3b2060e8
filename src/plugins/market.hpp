// The plugin marketplace: its catalogue (the index list, featured cards,
// READMEs and update checks, each kept for an hour) and installing a plugin
// from the release files the index pins by SHA-256.
#pragma once
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "plugins/install.hpp"
#include "plugins/market_records.hpp"
#include "plugins/state.hpp"
#include "util/result.hpp"

namespace event_sink { class EmitTarget; }
namespace http { class ConnectionPool; }

namespace plugins::market {

using std::chrono::milliseconds;

// What the marketplace takes from outside, replaceable as a whole by tests.
struct Services {
  std::string index_base;    // the index documents, no trailing "/"
  std::string raw_base;      // raw files: "<raw_base>/<repo>/HEAD/..."
  std::string release_base;  // downloads: "<release_base>/<repo>/releases/download/..."
  std::function<std::int64_t()> now_secs;  // the caches' clock
  milliseconds connect_timeout{10'000};
  milliseconds document_timeout{30'000};
  milliseconds download_timeout{300'000};
  bool https_only = true;
  std::optional<std::string> ca_file;  // extra trust anchors (PEM)
  // Where an install's download folder is made; default: the system's
  // temporary folder ($TMPDIR first).
  std::optional<std::filesystem::path> temp_parent;
};
Services& services();
// The services as the application wires them.
Services default_services();

inline constexpr std::uint64_t kIndexCap = 1'048'576;
inline constexpr std::uint64_t kCountsCap = 262'144;
inline constexpr std::uint64_t kDetailCap = 262'144;
inline constexpr std::uint64_t kFeaturedCap = 65'536;
inline constexpr std::uint64_t kReadmeCap = 524'288;
inline constexpr std::uint64_t kAssetCap = 16'777'216;
inline constexpr std::uint64_t kIconCap = 2'097'152;
inline constexpr std::int64_t kCacheFreshSecs = 3'600;
inline constexpr std::size_t kFeaturedLimit = 8;
inline constexpr std::size_t kReadmeCacheEntries = 64;
// Detail documents fetched at once while the index loads: each fetch is a
// thread, and an index of a megabyte may list thousands of plugins.
inline constexpr std::size_t kDetailFetchesAtOnce = 16;

struct MarketPlugin {
  std::string id;
  std::string repo;
  std::string name;
  std::string description;
  std::string author;
  std::string tier;
  std::string version;
  std::optional<std::string> updated_at;
  std::optional<std::string> min_app_version;
  std::optional<std::string> sdk_version;
  std::vector<std::string> permissions;
  std::optional<std::uint64_t> downloads;
  std::vector<std::string> screenshots;
  std::optional<std::string> icon;
  std::map<std::string, std::string> sha256;  // never written out
};

struct FeaturedPlugin {
  std::string id;
  std::optional<std::string> tagline;
  std::optional<std::string> note;
  std::optional<std::string> image;
};

struct PluginUpdate {
  std::string id;
  std::string current_version;
  std::string latest_version;
};

void to_json(nlohmann::ordered_json& out, const MarketPlugin& plugin);
void to_json(nlohmann::ordered_json& out, const FeaturedPlugin& card);
void to_json(nlohmann::ordered_json& out, const PluginUpdate& update);

using IndexList = std::shared_ptr<const std::vector<MarketPlugin>>;

// --- Addresses and texts ---
bool is_valid_repo_slug(std::string_view repo);
bool is_valid_asset_name(std::string_view name);
std::string repo_raw_base(std::string_view repo);
std::string release_asset_url(std::string_view repo, std::string_view version, std::string_view asset);
// An artwork reference as an absolute address: an https URL as it parses, or a
// relative path joined to the repository's raw base that stays inside it.
std::optional<std::string> resolve_artwork_url(std::string_view repo, std::string_view reference);
// Trimmed; absent when absent, blank, or holding a control character.
std::optional<std::string> clean_text(const std::optional<std::string>& text);

// One "[market] ..." line on standard error.
void market_log(std::string_view line);

// --- Fetching ---
std::shared_ptr<http::ConnectionPool> http_client();
struct Body {
  std::string bytes;
  std::string sha256;  // of the bytes, when asked for
};
// "GET <url>: <error>", "GET <url>: HTTP <status> <reason>", "GET <url>:
// exceeds the <cap> byte cap"; a body of exactly the cap is accepted.
util::Result<Body> http_get_capped(const std::string& url, milliseconds timeout, std::uint64_t cap,
                                   bool digest = false);

// --- Catalogue ---
util::Result<IndexList> load_index(bool force);
util::Result<std::pair<std::string, IndexDetail>> fetch_index_detail(const std::string& id);
std::vector<FeaturedPlugin> build_featured(const std::vector<FeaturedRow>& rows,
                                           const std::vector<MarketPlugin>& index);
std::optional<std::string> readme_cache_get(const std::string& id);
void readme_cache_put(const std::string& id, std::string text);
// Marketplace and local records (builtin ones are never updated) with the
// version plugin_info reports, sorted by id.
std::vector<std::pair<std::string, std::string>> installed_versions(const std::filesystem::path& root,
                                                                   const PluginsState& state);
std::vector<PluginUpdate> compute_updates(const std::vector<MarketPlugin>& index,
                                          const std::vector<std::pair<std::string, std::string>>& installed);
// Empties the three caches (tests start from a cold process this way).
void clear_caches();

util::Result<std::vector<MarketPlugin>> plugin_fetch_index(bool force);
util::Result<std::vector<FeaturedPlugin>> plugin_fetch_featured(bool force);
util::Result<std::string> plugin_fetch_market_readme(const std::string& id);
util::Result<std::vector<PluginUpdate>> plugin_check_updates(const std::filesystem::path& root,
                                                             const std::filesystem::path& state_path);

// --- Installation ---
// The manifest's icon when it names a local artwork file.
std::optional<std::string> manifest_icon_path(const util::strict_json::Value& manifest);
util::Status materialize_artwork(const std::filesystem::path& folder, const std::string& path, std::string_view bytes);
// A JSON value in the notation the install's texts quote it in: String("1.4.0"),
// Number(1.4), Bool(true), Null, Array [...], Object {...}.
std::string debug_json(const util::strict_json::Value& value);

struct MarketInstallRequest {
  std::string id;
  std::filesystem::path root = plugins_root();
  std::filesystem::path state_path = plugins_state_path();
  std::shared_ptr<event_sink::EmitTarget> emitter;
};
// Blocks; run it on the blocking pool.
util::Result<PluginInfo> plugin_install_from_marketplace(const MarketInstallRequest& request);

}  // namespace plugins::market
