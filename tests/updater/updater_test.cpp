/*
 * Checks updater::fetch_latest_release_info against HTTP servers the tests start themselves.
 * Settings carrying an endpoint go in, and either a release with its version and date or an error
 * text comes out. A server has to be running before its address is known, so the URLs are built
 * from base_url() at run time.
 */
#include "updater/updater.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/http_server.hpp"

namespace {

using testing_support::http_response;
using testing_support::HttpServer;

nlohmann::json settings_for(const std::string& url) {
  return {{"updater", {{"endpoints", {url}}, {"pubkey", "x"}}}};
}

TEST(ReleaseManifest, ReadsVersionAndDate) {
  struct Case {
    int status;
    std::string body;
    std::optional<std::string> version;
    std::optional<std::string> pub_date;
    std::string error_prefix;
  };
  // The version is taken as it stands, spaces included, but must be a string. A pub_date that is
  // null or a number counts as absent and fails nothing, and status 203 is accepted like 200.
  std::vector<Case> cases = {
      {200, R"({"version":"1.2.3","pub_date":"2026-01-01T00:00:00Z","notes":"x"})", "1.2.3",
       "2026-01-01T00:00:00Z", ""},
      {200, R"({"version":" v2 "})", " v2 ", std::nullopt, ""},
      {200, R"({"version":"2","pub_date":null})", "2", std::nullopt, ""},
      {200, R"({"version":"2","pub_date":5})", "2", std::nullopt, ""},
      {200, R"({"version":2})", std::nullopt, std::nullopt, "update manifest missing version"},
      {200, R"(["1.0"])", std::nullopt, std::nullopt, "update manifest missing version"},
      {200, "not json", std::nullopt, std::nullopt, "parse update manifest: "},
      {203, R"({"version":"3"})", "3", std::nullopt, ""},
      {404, "gone", std::nullopt, std::nullopt, "<url>: "},
      {503, "", std::nullopt, std::nullopt, "<url>: "},
  };
  for (auto& c : cases) {
    HttpServer server([&](const testing_support::HttpRequest&) { return http_response(c.status, "X", c.body); });
    std::string url = server.base_url() + "/dl/latest.json";
    auto r = updater::fetch_latest_release_info(settings_for(url));
    if (c.version) {
      ASSERT_TRUE(r.has_value()) << c.body << ": " << r.error();
      EXPECT_EQ(r->version, *c.version);
      EXPECT_EQ(r->pub_date, c.pub_date);
      // Index 1 is right after the opening brace, so version has to be the first key written.
      EXPECT_EQ(updater::to_json(*r).dump().find("\"version\""), 1u);
    } else {
      ASSERT_FALSE(r.has_value()) << c.body;
      // The table can't know the server's address, so its url marker is swapped for the real one
      // here. Only the start of the message is compared.
      auto prefix = c.error_prefix == "<url>: " ? url + ": " : c.error_prefix;
      EXPECT_EQ(r.error().rfind(prefix, 0), 0u) << r.error();
      if (c.status == 404) {
        EXPECT_NE(r.error().find("404"), std::string::npos);
      }
    }
  }
}

TEST(ReleaseManifest, FollowsRedirects) {
  std::unique_ptr<HttpServer> server;
  server = std::make_unique<HttpServer>([&](const testing_support::HttpRequest& req) {
    // Location is a bare path, so the client has to resolve it against the server it asked.
    if (req.target == "/old") return http_response(302, "Found", "", {{"Location", "/new"}});
    return http_response(200, "OK", R"({"version":"9"})");
  });
  auto r = updater::fetch_latest_release_info(settings_for(server->base_url() + "/old"));
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->version, "9");
}

TEST(ReleaseManifest, EndpointMustBeConfigured) {
  // A string in place of the array is refused, and so is an array that starts with a number, even
  // with an address in second place.
  std::vector<nlohmann::json> bad = {
      nlohmann::json::object(),
      {{"updater", nlohmann::json::object()}},
      {{"updater", {{"endpoints", "https://x"}}}},
      {{"updater", {{"endpoints", nlohmann::json::array()}}}},
      {{"updater", {{"endpoints", {1, "https://example.invalid/latest.json"}}}}},
  };
  for (auto& s : bad) EXPECT_EQ(updater::fetch_latest_release_info(s).error(), "updater endpoint not configured");
}

TEST(ReleaseManifest, DeadEndpointNamesTheAddress) {
  // a port nothing listens on
  HttpServer* probe = new HttpServer([](const testing_support::HttpRequest&) { return std::string(); });
  // The address is taken while the server runs; deleting the server then leaves a well-formed URL
  // that gets no answer.
  std::string url = probe->base_url() + "/dl/latest.json";
  delete probe;
  auto r = updater::fetch_latest_release_info(settings_for(url));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().rfind(url + ": ", 0), 0u) << r.error();
}

}  // namespace
