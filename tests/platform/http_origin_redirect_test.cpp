// The HTTP client's redirects kept within the request's origin, against
// loopback servers: which hops are taken, how the method changes on the way,
// and what the callbacks see.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/http_client.hpp"
#include "support/http_server.hpp"

namespace {

using testing_support::http_response;
using testing_support::HttpRequest;
using testing_support::HttpServer;

http::Request origin_post(const std::string& url) {
  http::Request r;
  r.method = "POST";
  r.url = url;
  r.body = "payload";
  r.headers = {{"x-api-key", "k"}};
  r.redirects_within_origin = true;
  return r;
}

// A 307 repeats the POST with its body, then a 303 turns it into a GET without one, so the server
// sees POST, POST, GET.
TEST(HttpOriginRedirects, HopsWithinTheOriginKeepOrChangeTheMethodAsLibcurlDoes) {
  HttpServer server([](const HttpRequest& r) {
    if (r.target == "/start") return http_response(307, "Temporary Redirect", "moved", {{"Location", "/kept"}});
    // A relative Location resolves against the current target: from /kept, "final?x=1" becomes
    // /final?x=1.
    if (r.target == "/kept") return http_response(303, "See Other", "", {{"Location", "final?x=1"}});
    return http_response(200, "OK", "done " + r.method + " [" + r.body + "]");
  });
  std::vector<long> heads;
  std::string chunks;
  auto out = http::perform(
      origin_post(server.base_url() + "/start"),
      [&](long status, const http::Headers&) -> std::optional<std::string> {
        heads.push_back(status);
        // No value lets the transfer go on; a string would end it and show up in out.aborted,
        // which the assertion below prints.
        return std::nullopt;
      },
      [&](std::string_view chunk) -> std::optional<std::string> {
        chunks += chunk;
        return std::nullopt;
      });
  ASSERT_TRUE(out.response) << (out.failure ? out.failure->message : out.aborted.value_or(""));
  EXPECT_EQ(out.response->status, 200);
  // The callbacks see only the last answer; the redirects' bodies never.
  EXPECT_EQ(heads, std::vector<long>{200});
  // The 307's body "moved" would show up here if redirect bodies reached the callback.
  EXPECT_EQ(chunks, "done GET []");
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[1].method, "POST");
  EXPECT_EQ(seen[1].body, "payload");
  EXPECT_EQ(seen[2].target, "/final?x=1");
  // The key header given to the first request is still sent on the last hop, as the origin has not
  // changed.
  EXPECT_EQ(seen[2].header("x-api-key"), std::optional<std::string>("k"));
}

// A hop that is not taken is no failure: the caller gets the redirect itself as the response, with
// its own status.
TEST(HttpOriginRedirects, ElsewhereOrTooManyEndsWithTheRedirect) {
  HttpServer other([](const HttpRequest&) { return http_response(200, "OK", "other"); });
  HttpServer server([&](const HttpRequest& r) {
    // The second server differs only by its port, which is enough to make it another origin.
    if (r.target == "/away") return http_response(302, "Found", "", {{"Location", other.base_url() + "/x"}});
    // Another scheme of the same host and port is another origin too.
    if (r.target == "/scheme")
      return http_response(301, "Moved", "", {{"Location", "https://" + r.header("Host").value_or("") + "/x"}});
    // Any other target is sent to /loop, so that chain ends only at the redirect limit.
    return http_response(302, "Found", "", {{"Location", "/loop"}});
  });
  for (const std::string path : {"/away", "/scheme"}) {
    auto out = http::perform(origin_post(server.base_url() + path));
    ASSERT_TRUE(out.response) << path;
    EXPECT_EQ(out.response->status, path == "/away" ? 302 : 301) << path;
  }
  auto looped = origin_post(server.base_url() + "/loop");
  looped.max_redirects = 3;
  auto out = http::perform(looped);
  ASSERT_TRUE(out.response);
  EXPECT_EQ(out.response->status, 302);
  // The two refused paths cost one request each. The loop costs four: the first request and the
  // three hops allowed, the last of which returns the 302 seen above.
  EXPECT_EQ(server.requests().size(), 2u + 4u);
  // The status alone would not show whether the other server had been contacted; its empty request
  // list does.
  EXPECT_TRUE(other.requests().empty());
}

}  // namespace
