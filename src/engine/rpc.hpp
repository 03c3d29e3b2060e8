// JSON-RPC over a child's standard streams: one message per line.
#pragma once
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "util/result.hpp"

namespace engine {

// Compact JSON text of the message followed by one line feed.
util::Result<std::string> encode_rpc_line(const nlohmann::json& message);
util::Result<std::string> encode_rpc_line(const nlohmann::ordered_json& message);

// The key of a pending request: numbers as printed, strings as they are.
std::optional<std::string> json_rpc_id_string(const nlohmann::json& id);

}  // namespace engine
