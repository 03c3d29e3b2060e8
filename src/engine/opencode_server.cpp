/*
 * Sends one POST to the opencode server on this machine and reduces the outcome to a status. The
 * directory travels as an escaped query parameter, the JSON body is optional, and any status from
 * 200 to 299 counts as success. Other replies become an error holding the path, the status and the
 * start of the body.
 */
#include "engine/opencode_server.hpp"

#include <fmt/format.h>

#include "platform/http_client.hpp"
#include "util/utf8.hpp"

namespace engine::opencode_server {

namespace {

std::string query_escape(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    // Works byte by byte: "/a b" becomes "%2Fa%20b", and a two-byte UTF-8 letter becomes two
    // escapes. The unsigned type matters, as `isalnum` is undefined for negative values.
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~')
      out.push_back(static_cast<char>(c));
    else
      out += fmt::format("%{:02X}", c);
  }
  return out;
}

// The first `limit` characters (code points) of the text.
std::string first_chars(std::string_view text, std::size_t limit) {
  std::size_t i = 0;
  for (std::size_t n = 0; n < limit && i < text.size(); ++n) {
    char32_t cp;
    // Moves at least one byte even if the decoder reports none, so the loop ends on malformed
    // text.
    i += std::max<std::size_t>(1, util::decode_utf8(text, i, cp));
  }
  return std::string(text.substr(0, std::min(i, text.size())));
}

}  // namespace

util::Status send_request(const std::optional<nlohmann::ordered_json>& body, const std::string& origin,
                          const std::string& path, const std::string& directory) {
  http::Request req;
  req.method = "POST";
  // `origin` and `path` are joined as they stand, so `path` must not bring a query of its own.
  req.url = origin + path + "?directory=" + query_escape(directory);
  req.connect_timeout = std::chrono::seconds(10);
  req.total_timeout = std::chrono::seconds(10);
  req.use_proxy_env = false;  // the server listens on this machine
  if (body) {
    req.headers.emplace_back("Content-Type", "application/json");
    req.body = body->dump();
  }
  auto outcome = http::perform(req);
  if (!outcome.response) {
    if (outcome.failure) return util::fail(outcome.failure->message);
    return util::fail(outcome.aborted.value_or("request failed"));
  }
  auto status = outcome.response->status;
  if (status >= 200 && status <= 299) return {};
  auto text = first_chars(util::trim_unicode_space_view(outcome.response->body), 200);
  return util::fail(fmt::format("opencode {} 失败（{} {}）: {}", path, status, http::reason_phrase(status), text));
}

}  // namespace engine::opencode_server
