// One HTTP request a plugin sends from the back end, to hosts and ports its
// network grants name, redirects included.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "util/result.hpp"

namespace http { class ConnectionPool; }

namespace plugin_caps {

inline constexpr std::size_t kResponseBodyLimit = 8 * 1024 * 1024;
inline constexpr int kRedirectLimit = 10;

struct HttpRequestArgs {
  std::string plugin_id;
  std::string method;
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> body;
};

struct PluginHttpResponse {
  std::uint16_t status = 0;
  std::string body;
};
void to_json(nlohmann::ordered_json& out, const PluginHttpResponse& response);

// The connections every plugin request shares, built on first use.
std::shared_ptr<http::ConnectionPool> plugin_http_client();

util::Result<PluginHttpResponse> http_request(const HttpRequestArgs& args);

}  // namespace plugin_caps
