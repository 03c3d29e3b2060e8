// The analytics transport: the front end's page-view beacons and the service's
// script fetched for it, with the service's visitor cookie kept across runs.
#pragma once
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http_client.hpp"
#include "util/result.hpp"
#include "util/url.hpp"

namespace dispatch { struct Caller; }

namespace baidu_tongji {

inline constexpr std::string_view ANALYTICS_HOST = "hm.baidu.com";
inline constexpr std::string_view SITE_ID = "5d4b8c6a1e3f47b2a09c8d7e6f5a4b3c";
inline constexpr std::size_t SCRIPT_SIZE_LIMIT = 131072;
// The origin host of the application's pages, sent as the referrer.
inline constexpr std::string_view WEBVIEW_ORIGIN_HOST = "localhost";

// Test-only transport settings: a local authority and a loopback target.
struct TransportOverrides {
  std::optional<std::string> ca_file;
  std::vector<std::string> connect_to;
};

struct BaiduTongjiState {
  std::optional<std::string> client_error;
  std::filesystem::path storage_path;
  bool client = true;  // the HTTP client is built per exchange from these settings
  TransportOverrides transport;

  std::mutex visitor_cookie_mutex;
  std::optional<std::string> visitor_cookie;
  std::mutex persist_lock;
};

std::shared_ptr<BaiduTongjiState> init_state(std::filesystem::path storage_path = {},
                                             TransportOverrides transport = {});
util::Status ensure_native_transport();
util::Result<std::string> validate_user_agent(std::string_view text);
util::Result<util::url::Url> validate_beacon_url(std::string_view text);
bool is_valid_visitor_cookie(std::string_view text);
std::optional<std::string> visitor_cookie_from_response(const http::Headers& headers);
std::string describe_request_error(std::string_view context, http::FailureKind kind);
std::string script_url();
util::Status append_script_chunk(std::string& buffer, std::string_view chunk);
util::Result<std::string> check_script(std::string body);
void update_visitor_cookie(BaiduTongjiState& state, const std::optional<std::string>& sent_cookie,
                           const std::optional<std::string>& received_cookie);
util::Status persist_visitor_cookie(const std::filesystem::path& path, const std::string& value);

// Evaluates the fetched script. The shell runs it in an isolated frame of its
// own origin that holds no token and can reach no command.
using ScriptEvaluator = std::function<util::Status(const std::string& script)>;

util::Status send_beacon(BaiduTongjiState& state, std::string_view url, std::string_view user_agent);
util::Status load_script(BaiduTongjiState& state, std::string_view user_agent, const ScriptEvaluator& evaluate);

// The shell installs how a caller's window runs the script.
void set_script_evaluator(std::function<util::Status(const dispatch::Caller&, const std::string&)> evaluator);

}  // namespace baidu_tongji
