// The engine core's one request to the local OpenCode server.
#pragma once
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "util/result.hpp"

namespace engine::opencode_server {

// POST origin+path?directory=<dir> (the body as JSON when given), 10 s in all.
// A status outside 200..299 fails with "opencode <path> 失败（<status> <reason>）: <body>".
util::Status send_request(const std::optional<nlohmann::ordered_json>& body, const std::string& origin,
                          const std::string& path, const std::string& directory);

}  // namespace engine::opencode_server
