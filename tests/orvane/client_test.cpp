// The service client against loopback servers: statuses, redirects, bodies,
// a silent server and a closed port; and the model list it reads.
#include <gtest/gtest.h>

#include "orvane/orvane.hpp"
#include "support/http_server.hpp"
#include "support/loopback_port.hpp"

using testing_support::HttpServer;
using testing_support::http_response;

namespace {

// A loopback port as the service's base URL.
std::string base_url_of(std::uint16_t port) { return "http://127.0.0.1:" + std::to_string(port) + "/v1"; }

// The default hint is the text a 404 appends after "HTTP 404 · ". The key holds the odd word
// TOPSECRET so that a test can search the log for it, and the five-second timeout bounds each
// request unless the test shortens it.
orvane::Request req_to(const std::string& base, std::string hint = "上游没有开放模型列表接口") {
  orvane::Request r;
  r.timeout = std::chrono::seconds(5);
  r.base_url = base;
  r.path = "/models";
  r.key = "ov-TOPSECRET";
  r.not_found_hint = std::move(hint);
  return r;
}

}  // namespace

// One server plays each row: its handler reads status by reference, and request_json has returned
// before the loop changes it. The body is valid JSON in each reply, so an error can come from the
// status alone.
TEST(OrvaneClient, StatusesMapToMessagesWithoutReadingTheBody) {
  // This second server is where the 302 points. It would answer 200, so a client that followed the
  // redirect would succeed here and also leave a request in its list.
  HttpServer elsewhere([](const testing_support::HttpRequest&) { return http_response(200, "OK", "{}"); });
  int status = 0;
  std::string location;
  HttpServer server([&](const testing_support::HttpRequest&) {
    std::vector<std::pair<std::string, std::string>> headers;
    if (status == 302) headers.push_back({"Location", elsewhere.base_url() + "/v1/models"});
    return http_response(status, "X", "{\"ok\":1}", headers);
  });
  const std::pair<int, std::string> rows[] = {
      {401, "HTTP 401 · 密钥无效或已过期，请重新保存密钥"},
      {403, "HTTP 403 · 这个密钥没有查询用量的权限"},
      {404, "HTTP 404 · 上游没有开放模型列表接口"},
      {429, "查询太频繁，稍后再试"},
      {500, "上游返回 HTTP 500"},
      {302, "上游返回 HTTP 302"},
  };
  for (const auto& [code, message] : rows) {
    status = code;
    auto r = orvane::request_json(req_to(server.base_url() + "/v1"));
    ASSERT_FALSE(r) << code;
    EXPECT_EQ(r.error(), message);
  }
  EXPECT_TRUE(elsewhere.requests().empty()) << "the redirect was followed";
  // An empty not-found hint leaves the bare status.
  status = 404;
  EXPECT_EQ(orvane::request_json(req_to(server.base_url() + "/v1", "")).error(), "HTTP 404");

  // The last request recorded is the one with the empty hint. The target shows that path is
  // appended to a base that already ends in /v1.
  auto seen = server.requests().back();
  EXPECT_EQ(seen.method, "GET");
  EXPECT_EQ(seen.target, "/v1/models");
  EXPECT_EQ(seen.header("Authorization"), "Bearer ov-TOPSECRET");
  EXPECT_EQ(seen.header("Accept"), "application/json");
  EXPECT_EQ(seen.header("User-Agent"), "Orvane Desk/0.2.0");
}

TEST(OrvaneClient, BodiesAndTransportFailures) {
  std::string body;
  HttpServer server([&](const testing_support::HttpRequest&) { return http_response(200, "OK", body); });
  // The handler captures body by reference, so each assignment sets the next reply. With status
  // 200 an empty body is still an error, while an array at the root is accepted as it is.
  body = "";
  EXPECT_EQ(orvane::request_json(req_to(server.base_url() + "/v1")).error(), "上游返回的不是有效的数据");
  body = "[1,2]";
  EXPECT_EQ(orvane::request_json(req_to(server.base_url() + "/v1")).value(), orvane::json::parse("[1,2]"));

  // The capture spans both failing calls below, so the search for the key at the end covers the
  // timeout and the refused connection alike.
  testing::internal::CaptureStderr();
  testing_support::SilentListener silent;
  ASSERT_TRUE(silent.listening());
  auto r = req_to(base_url_of(silent.port()));
  // This replaces the five seconds from req_to, because the test has to wait out the whole timeout
  // against a listener that sends nothing.
  r.timeout = std::chrono::milliseconds(700);
  EXPECT_EQ(orvane::request_json(r).error(), "读取超时，检查网络后重试");
  // The port was free when picked and nothing here listens on it, so the connection is refused and
  // the message differs from the timeout's.
  const auto closed = base_url_of(testing_support::free_loopback_port());
  EXPECT_EQ(orvane::request_json(req_to(closed)).error(), "连接不上服务器，检查网络后重试");
  auto err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[orvane] request to " + closed + "/models failed: "), std::string::npos) << err;
  EXPECT_EQ(err.find("TOPSECRET"), std::string::npos) << err;
}

// Each row is an input and the list expected from it. A wrong shape at the root or under data
// gives an empty list instead of an error, and a bad element is dropped without losing its
// neighbours.
TEST(OrvaneClient, ParseModelsRows) {
  const std::pair<const char*, const char*> rows[] = {
      // first occurrence of a trimmed id wins; no name gives the id
      {R"({"data":[{"id":" m1 "},{"id":"m1","name":"Other"}]})", R"([{"id":"m1","name":"m1"}])"},
      // a present display_name decides, even null
      {R"({"data":[{"id":"a","display_name":null,"name":"N"}]})", R"([{"id":"a","name":"a"}])"},
      {R"({"data":[{"id":"a","display_name":" D ","name":"N"}]})", R"([{"id":"a","name":"D"}])"},
      {R"({"data":[{"id":"a","name":"  "}]})", R"([{"id":"a","name":"a"}])"},
      // skipped elements: not objects, no string id, blank id
      {R"({"data":[1,{"id":2},{"id":"  "},{"id":"b"}]})", R"([{"id":"b","name":"b"}])"},
      {R"({"data":{"id":"a"}})", "[]"},
      {R"({"models":[]})", "[]"},
      {R"([{"id":"a"}])", "[]"},
  };
  // Both sides are compared as parsed JSON, so spacing does not matter but the order of the models
  // does.
  for (const auto& [in, out] : rows)
    EXPECT_EQ(orvane::to_json(orvane::parse_models(orvane::json::parse(in))), orvane::json::parse(out)) << in;
}
