// Web access: the local HTTP server that lets a phone or another browser use
// the application, its link and addresses, the device gate and pairing, and
// the content routes. Boost.Beast stays out of this header.
#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/dispatch.hpp"
#include "util/result.hpp"

namespace app { struct AppState; }
namespace boost::asio { class io_context; }
namespace context { struct AppContext; }

namespace web {

namespace fs = std::filesystem;

// The largest message a /ws session takes; the relay's local socket takes as much.
inline constexpr std::size_t kWsMessageMax = 64u << 20;

struct LanIpEntry {
  std::string ip;
  std::string label;
  std::optional<std::string> interface_name;  // null in the JSON when absent
};

struct WebAccessInfo {
  std::string url;
  std::uint16_t port = 0;
  std::string token;
  std::string lan_ip;
  std::vector<LanIpEntry> available_ips;
};

dispatch::json to_json(const LanIpEntry& entry);
dispatch::json to_json(const WebAccessInfo& info);
dispatch::json to_json(const std::vector<LanIpEntry>& entries);

// One IPv4 address of a network interface, in the order the system lists them.
struct InterfaceAddress {
  std::string ip;
  std::string name;
};
// Where the addresses come from; tests give their own.
struct AddressSource {
  std::function<std::vector<InterfaceAddress>()> listing;  // getifaddrs when empty
  // The local address of a route to the internet; the system's when empty.
  std::function<std::optional<std::string>()> routed;
};
// The machine's IPv4 addresses from getifaddrs, in the kernel's order.
std::vector<InterfaceAddress> system_addresses();
std::optional<std::string> routed_address();

std::string ip_label(std::string_view ip, std::optional<std::string_view> interface_name);
std::vector<LanIpEntry> available_ips(const AddressSource& source);
std::optional<std::string> preferred_lan_ip(const AddressSource& source);

// A plugin asset answer as the plugin asset service gives it.
struct AssetResponse {
  unsigned status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};
struct AssetRequest {
  std::string method;
  std::optional<std::string> query;
  std::string asset_path;  // begins with "/"
  std::string route_base;  // "/plugin-asset/" + token segment
};
using PluginAssetService = std::function<AssetResponse(const AssetRequest&)>;
// A text/plain answer of `status` whose body is its reason phrase.
AssetResponse asset_error_response(unsigned status);
// Until the plugins' asset service is wired in: OPTIONS 204, anything else 404.
AssetResponse plugin_assets_unavailable(const AssetRequest& request);

struct WebAccessOptions {
  fs::path settings_path;
  fs::path app_home;
  std::shared_ptr<const context::AppContext> context;  // the embedded front end
  // The user's home for /file: HOME, else the account's entry; none, no file.
  std::function<std::optional<fs::path>()> user_home;
  AddressSource addresses;
  std::function<std::int64_t()> clock;  // milliseconds since the epoch
  PluginAssetService plugin_assets;
};

// What lives beside the application state for web access: the server slot
// and its start/stop lock, the network thread, the pairing attempt counts.
class WebAccess;
std::shared_ptr<WebAccess> make_web_access(WebAccessOptions options);

// The body of web_access_start; takes the start/stop lock.
util::Result<WebAccessInfo> web_access_start(app::AppState& state);
struct StartOutcome {
  WebAccessInfo info;
  bool started = false;  // this call started the server
};
// The caller holds the start/stop lock (start_stop_lock).
util::Result<StartOutcome> start_server(app::AppState& state);
std::unique_lock<std::mutex> start_stop_lock(app::AppState& state);
void web_access_stop(app::AppState& state);
// The application's exit: the server stops at once with every session and the
// relay's connections on its network thread, and no later start makes another.
void shutdown_web_access(app::AppState& state);
// Stops the running server only when its token is exactly `token`.
void stop_server_if_token(app::AppState& state, std::string_view token);
std::optional<WebAccessInfo> web_access_status(app::AppState& state);
// The network thread's context, for clients of the local server that run beside it.
boost::asio::io_context& network_context(app::AppState& state);
// The same context as an owner, for a thread that may post into it after the
// server's network thread has ended.
std::shared_ptr<boost::asio::io_context> network_context_owner(app::AppState& state);
util::Result<std::string> rotate_access_token(app::AppState& state);
std::vector<LanIpEntry> web_access_available_ips(app::AppState& state);

// Device commands.
util::Result<dispatch::json> list_web_devices(app::AppState& state);
util::Result<bool> approve_web_device(app::AppState& state, const std::string& id);
util::Result<bool> rename_web_device(app::AppState& state, const std::string& id, const std::string& name);
util::Result<bool> revoke_web_device(app::AppState& state, const std::string& id);
util::Result<std::optional<std::string>> rotate_web_pair_key(app::AppState& state);
void emit_devices_changed(app::AppState& state);

// The device commands' record, as both channels read it.
struct DeviceIdArgs {
  std::string id;
};
util::strict_json::Read<DeviceIdArgs> read_device_id_args(const util::strict_json::Value& args);

// Open remote sessions that came through the relay.
std::int64_t remote_session_count();

// Pieces of the gate and the pages, exposed for their own tests.
bool access_token_matches(std::string_view given, std::string_view server_token);
std::optional<std::string> device_id_from_cookie(std::optional<std::string_view> cookie_header);
std::optional<std::string> form_value(std::string_view body, std::string_view name);
std::string pairing_page(std::optional<std::string_view> error);
std::string waiting_page();
// A device id or token half: a random version-4 UUID as 32 hex digits.
std::string random_hex_uuid();
std::string new_access_token();

}  // namespace web
