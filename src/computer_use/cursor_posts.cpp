/*
 * Sends small JSON posts to the desktop's control channel, whose address and bearer token come
 * from the environment. The configuration is read anew for each post, and without it the post
 * quietly does nothing; the outcome of a request is dropped as well, so callers learn of neither
 * case.
 */
#include "computer_use/cursor_posts.hpp"

#include <fmt/format.h>

#include <memory>

#include "platform/env.hpp"
#include "platform/http_client.hpp"
#include "util/utf8.hpp"

namespace computer_use {

namespace {

std::optional<std::string> utf8_variable(const char* name) {
  auto v = platform::env::get(name);
  if (!v || !util::valid_utf8(*v)) return std::nullopt;
  return v;
}

void post(const std::string& path, std::string body) {
  auto config = cursor_channel_config();
  if (!config) return;
  // Made once, at the first post that has a configuration, and shared by later ones so that they
  // can reuse a connection.
  static const auto pool = std::make_shared<http::ConnectionPool>();
  http::Request request;
  request.method = "POST";
  request.url = config->base_url + path;
  request.headers = {{"Authorization", "Bearer " + config->token}, {"Content-Type", "application/json"}};
  request.body = std::move(body);
  request.connect_timeout = std::chrono::milliseconds(250);
  request.total_timeout = std::chrono::milliseconds(250);
  // The token is for the desktop alone: a proxy from the environment the
  // agent passed on must never see it, nor a redirect carry it elsewhere.
  request.use_proxy_env = false;
  request.follow_redirects = false;
  request.pool = pool;
  (void)http::perform(request);
}

}  // namespace

std::optional<CursorChannelConfig> cursor_channel_config() {
  auto url = utf8_variable("PALLIX_CU_CONTROL");
  auto token = utf8_variable("PALLIX_CU_TOKEN");
  if (!url || !token) return std::nullopt;
  return CursorChannelConfig{std::move(*url), std::move(*token)};
}

// Doubled braces are fmt's escape for literal ones: x = 10 and y = -5 give {"x":10,"y":-5}.
void post_cursor(std::int32_t x, std::int32_t y) { post("/cursor", fmt::format(R"({{"x":{},"y":{}}})", x, y)); }

void post_session_active(bool active) { post("/session", fmt::format(R"({{"active":{}}})", active)); }

}  // namespace computer_use
