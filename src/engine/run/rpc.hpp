// JSON-RPC over a child's standard streams: one message per line.
#pragma once
#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "util/result.hpp"

namespace engine {

// Compact JSON text of the message followed by one line feed.
util::Result<std::string> encode_rpc_line(const nlohmann::json& message);
util::Result<std::string> encode_rpc_line(const nlohmann::ordered_json& message);

// The key of a pending request: numbers as printed, strings as they are.
std::optional<std::string> json_rpc_id_string(const nlohmann::json& id);
template <class J>
  requires std::same_as<J, nlohmann::ordered_json>
std::optional<std::string> json_rpc_id_string(const J& id);

}  // namespace engine

namespace engine {

// {"jsonrpc": "2.0", "id": id, "method": method, "params": params}, in that order.
nlohmann::ordered_json build_jsonrpc_request(std::uint64_t id, std::string_view method,
                                             nlohmann::ordered_json params);
// {"jsonrpc": "2.0", "id": a copy of id, "result": result}, in that order.
nlohmann::ordered_json build_jsonrpc_response(const nlohmann::ordered_json& id, nlohmann::ordered_json result);

}  // namespace engine
