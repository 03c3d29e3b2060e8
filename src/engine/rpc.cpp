/*
 * Encodes a JSON message as one line of text and turns a message id into the text key of its
 * request.
 */
#include "engine/rpc.hpp"

#include <nlohmann/json.hpp>

namespace engine {

namespace {
template <class J>
util::Result<std::string> encode(const J& message) {
  try {
    // Line feeds inside strings come out escaped, so the one added below is the only one. Text
    // that is not valid UTF-8 throws here and becomes a failed result.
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

std::optional<std::string> json_rpc_id_string(const nlohmann::json& id) {
  if (id.is_string()) return id.get<std::string>();
  // Number 7 and string "7" share the key "7"; null gives no key.
  if (id.is_number()) return id.dump();
  return std::nullopt;
}

}  // namespace engine
