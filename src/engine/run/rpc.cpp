/*
 * Builds JSON-RPC messages, turns them into lines and derives text keys from request ids. The
 * sorted and the insertion-ordered JSON types share one private template per job, so both behave
 * alike. The builders return ordered objects, whose members keep the order in which they are
 * assigned.
 */
#include "engine/run/rpc.hpp"

#include <nlohmann/json.hpp>

namespace engine {

namespace {
template <class J>
util::Result<std::string> encode(const J& message) {
  // dump throws on a string that is not valid UTF-8; the caller gets a failure instead. Line feeds
  // inside strings come out escaped, so the one appended here is the only one.
  try {
    auto text = message.dump();
    text.push_back('\n');
    return text;
  } catch (const nlohmann::json::exception& e) {
    return util::fail(e.what());
  }
}
}  // namespace

util::Result<std::string> encode_rpc_line(const nlohmann::json& message) { return encode(message); }
util::Result<std::string> encode_rpc_line(const nlohmann::ordered_json& message) { return encode(message); }

namespace {
template <class J>
std::optional<std::string> id_text(const J& id) {
  // The number 7 and the string "7" share the key "7"; null, booleans, arrays and objects have
  // none.
  if (id.is_string()) return id.template get<std::string>();
  if (id.is_number()) return id.dump();
  return std::nullopt;
}
}  // namespace

std::optional<std::string> json_rpc_id_string(const nlohmann::json& id) { return id_text(id); }
template <class J>
  requires std::same_as<J, nlohmann::ordered_json>
std::optional<std::string> json_rpc_id_string(const J& id) {
  return id_text(id);
}
// The header only declares this template, so other source files link against this instantiation.
template std::optional<std::string> json_rpc_id_string<nlohmann::ordered_json>(const nlohmann::ordered_json& id);

}  // namespace engine

namespace engine {

nlohmann::ordered_json build_jsonrpc_request(std::uint64_t id, std::string_view method,
                                             nlohmann::ordered_json params) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["jsonrpc"] = "2.0";
  out["id"] = id;
  out["method"] = std::string(method);
  out["params"] = std::move(params);
  return out;
}

nlohmann::ordered_json build_jsonrpc_response(const nlohmann::ordered_json& id, nlohmann::ordered_json result) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["jsonrpc"] = "2.0";
  out["id"] = id;
  out["result"] = std::move(result);
  return out;
}

}  // namespace engine
