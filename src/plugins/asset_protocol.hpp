// The plugin asset service: one HTTP-shaped answer for the plugin scheme of the
// bridge and for the web route. Every request is authorised afresh against
// plugins.json; nothing here is cached.
#pragma once
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "plugins/storage.hpp"
#include "util/url.hpp"

namespace plugins::asset_protocol {

namespace fs = std::filesystem;

enum class AssetError { BadRequest, Forbidden, NotFound, TooLarge, BadGateway, GatewayTimeout, Internal };
unsigned status_of(AssetError error);

struct Bundle { fs::path relative; };
struct Doc { fs::path relative; };
struct Dir { std::string grant_id; fs::path relative; };
struct Remote { util::url::Url url; };
using AssetRequest = std::variant<Bundle, Doc, Dir, Remote>;

struct ParsedRequest {
  std::string plugin_id;
  AssetRequest request;
};
template <class T>
using Parsed = std::variant<T, AssetError>;

// "/{plugin id}/{kind}/{rest}"; the query counts only for the remote kind.
Parsed<ParsedRequest> parse_asset_request(std::string_view path, const std::optional<std::string>& query);
Parsed<fs::path> parse_relative_asset_path(std::string_view text);

struct AssetBody {
  std::string body;
  std::string content_type;
  bool trusted = false;
};
struct AssetRedirect { util::url::Url url; };
using AssetResult = std::variant<AssetBody, AssetRedirect, AssetError>;

inline constexpr std::size_t kMaxLocalAsset = 64u << 20;

AssetResult read_local_asset(const fs::path& state_path, const fs::path& plugins_root,
                             const storage::StorageRoots& roots, const std::string& id, const AssetRequest& request);

// The remote kind's limits and its one connection pool; tests shorten them in
// process.
struct RemoteServices {
  std::chrono::milliseconds connect_timeout{10'000};
  std::chrono::milliseconds total_timeout{30'000};
  std::size_t max_body = 8u << 20;
};
RemoteServices& remote_services();

AssetResult fetch_remote_asset(const fs::path& state_path, const std::string& id, const util::url::Url& url);

struct AssetHttpResponse {
  unsigned status = 200;
  std::vector<std::pair<std::string, std::string>> headers;  // in the order sent
  std::string body;
  std::optional<std::string> header(std::string_view name) const;
};

// Never Access-Control-Allow-Origin: the bridge grants the application's own
// origin and the web route decides its own, where "*" would let any page read
// a plugin's documents and granted folders.
AssetHttpResponse asset_response(unsigned status, std::string body, std::string_view content_type, bool trusted);
AssetHttpResponse asset_error_response(unsigned status);

// Never fails. Runs on the caller's thread, which is to be a blocking one: the
// remote kind waits on the network, the others on the disk.
AssetHttpResponse serve_plugin_asset(std::string_view method, std::string_view path,
                                     const std::optional<std::string>& query, std::string_view link_prefix);

}  // namespace plugins::asset_protocol
