// The host RPC client against the scripted host over real loopback HTTP.
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <thread>

#include "dsh_host/credentials.hpp"
#include "dsh_host/rpc.hpp"
#include "fake_host.hpp"
#include "platform/env.hpp"
#include "support/http_server.hpp"
#include "support/loopback_port.hpp"

namespace {

using dsh_test::FakeHost;
using ojson = dsh_host::json;  // ordered, as callers pass it
using Env = std::map<std::string, std::string>;
namespace fs = std::filesystem;

// Calls the client with the origin of a FakeHost, then compares both sides: the requests the fake
// recorded and the result the client made of its reply. The calls take no cookie argument; a
// cookie comes from the credentials file, which a test writes with write_credentials before
// calling. The scratch home lives as long as the test.
class DshRpc : public ::testing::Test {
 protected:
  dsh_test::ScratchHome home;
  // Tests may call this between two requests: the next call must go by the new content, so the
  // client cannot hold on to a cookie it read earlier.
  void write_credentials(const nlohmann::json& file) {
    testing_support::write_file(dsh_host::credentials_path(), file.dump(2));
  }
};

TEST_F(DshRpc, EnvelopeBytesPathAndFreshIds) {
  // Without authentication the fake answers calls that carry no cookie, so the test needs no
  // credentials file.
  FakeHost fake(Env{{"FAKE_DSH_AUTH", "none"}});
  ojson args = ojson::object();
  // Inserted against alphabetical order on purpose: a JSON type that sorts its keys would put
  // alpha first and fail the pattern below.
  args["zeta"] = 1;
  args["alpha"] = ojson::array({"x", nullptr});
  ASSERT_TRUE(dsh_host::rpc(fake.origin(), "session/create", args));
  ASSERT_TRUE(dsh_host::rpc(fake.origin(), "$events/result", ojson::object()));

  auto rec = fake.records();
  ASSERT_EQ(rec.size(), 2u);
  EXPECT_EQ(rec[0]["method"], "POST");
  EXPECT_EQ(rec[0]["target"], "/api/session/create");
  // The dollar sign and the slash go into the path as they are, without percent encoding.
  EXPECT_EQ(rec[1]["target"], "/api/$events/result");
  EXPECT_EQ(dsh_test::recorded_header(rec[0], "Content-Type"), "application/json");
  EXPECT_FALSE(dsh_test::recorded_header(rec[0], "Cookie"));
  // An Expect header would make the client wait for an interim reply before sending the body.
  EXPECT_FALSE(dsh_test::recorded_header(rec[0], "Expect"));

  // compact, keys in the envelope's order, the caller's keys in theirs
  std::regex shape(
      R"re(\{"type":"client-request","rpcId":"([0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12})","method":"session/create","payload":\{"args":\{"zeta":1,"alpha":\["x",null\]\}\}\})re");
  // Group 1 in both patterns is the rpcId. The first pattern demands a version 4 UUID: a 4 opens
  // the third part, and 8, 9, a or b the fourth.
  std::smatch first, second;
  // The match results point into these strings, so the bodies need names that live until the ids
  // are compared.
  std::string body0 = rec[0]["body"], body1 = rec[1]["body"];
  ASSERT_TRUE(std::regex_match(body0, first, shape)) << body0;
  // The id is checked more loosely here, as 36 hex digits and dashes. Empty arguments must still
  // appear as an object.
  std::regex shape2(
      R"re(\{"type":"client-request","rpcId":"([0-9a-f-]{36})","method":"\$events/result","payload":\{"args":\{\}\}\})re");
  ASSERT_TRUE(std::regex_match(body1, second, shape2)) << body1;
  // Two calls in a row must not share an id.
  EXPECT_NE(first[1].str(), second[1].str());
}

TEST_F(DshRpc, TenCallsReuseOneConnection) {
  FakeHost fake(Env{{"FAKE_DSH_AUTH", "none"}});
  // The calls run one after another, so the connection is idle again each time and can be reused.
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(dsh_host::rpc(fake.origin(), "commands/list", ojson::object()));
  auto rec = fake.records();
  ASSERT_EQ(rec.size(), 10u);
  for (auto& r : rec) EXPECT_EQ(r["conn"], rec[0]["conn"]);
}

TEST_F(DshRpc, CookieOnlyForTheExactBase) {
  FakeHost fake;  // the fake wants its cookie on /api/*
  // Each use sends a new request, so a changed credentials file shows in the next call.
  auto call = [&] { return dsh_host::rpc_call(fake.origin(), "settings/describe", ojson::object()); };
  auto last_cookie = [&] { return dsh_test::recorded_header(fake.records().back(), "Cookie"); };

  // no file
  EXPECT_EQ(call().error().code, "unauthorized");
  // The request did go out, only without a Cookie header; the refusal came from the fake.
  EXPECT_FALSE(last_cookie());
  // an entry for another spelling of the same host only
  auto other = "http://localhost:" + std::to_string(fake.port());
  // The cookie itself is the right one. The refusal shows that entries are looked up by the text
  // of the base, not by the machine it leads to.
  write_credentials({{other, {{"cookie", dsh_test::kCookiePair}, {"launch_token", "t"}}}});
  EXPECT_EQ(call().error().code, "unauthorized");
  EXPECT_FALSE(last_cookie());
  // the exact text, plain values (a file written before sealing is still read)
  write_credentials({{other, {{"cookie", "x=1"}, {"launch_token", "t"}}},
                     {fake.origin(), {{"cookie", dsh_test::kCookiePair}, {"launch_token", "t"}}}});
  // Both entries are present with different cookies, so picking the wrong one would show in the
  // recorded header.
  EXPECT_TRUE(call().has_value());
  EXPECT_EQ(last_cookie(), dsh_test::kCookiePair);

  // a value holding a line feed would write a header of its own: never sent
  auto before = fake.records().size();
  // The carriage return and line feed would end the Cookie header and start a second one.
  write_credentials({{fake.origin(), {{"cookie", "a=1\r\nX-Injected: 1"}, {"launch_token", "t"}}}});
  auto r = call();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "transport");
  EXPECT_TRUE(r.error().message.starts_with("无法连接 " + fake.origin() + "（")) << r.error().message;
  // No new record: the call failed before anything reached the fake, though it reports the same
  // code as a failed connection.
  EXPECT_EQ(fake.records().size(), before);
}

TEST_F(DshRpc, ReplyTable) {
  FakeHost fake(Env{{"FAKE_DSH_AUTH", "none"}});
  const std::string m = "session/prompt";
  // Carries a code and message of its own, to show that the status 401 wins over whatever the body
  // says.
  const std::string envelope_401 =
      R"({"type":"server-response","result":{"ok":false,"error":{"code":"auth/x","message":"own text"}}})";
  // The rows fix the order of the checks. Status 401 comes first; any other status is ignored, so
  // a 500 with a good envelope succeeds. A body that is not a server-response is a bad envelope.
  // After that only the boolean true counts as ok, not "true" or 1.
  struct Row {
    const char* label;
    int status;
    std::string body;
    // No value means the call must fail. A JSON null is a value: the reply was ok but brought
    // none.
    std::optional<nlohmann::json> value;  // success with this value
    std::string code, message;
    // Null when the reply has no details.
    nlohmann::json details;
  };
  std::vector<Row> rows = {
      {"401 with an envelope", 401, envelope_401, std::nullopt, "unauthorized",
       m + " 未授权（401）：host 凭据缺失或已失效，请在设置里重新启动 DSH host。", nullptr},
      {"500 with ok", 500, R"({"type":"server-response","result":{"ok":true,"value":5}})", 5, "", "", nullptr},
      {"ok without value", 200, R"({"type":"server-response","result":{"ok":true}})", nullptr, "", "", nullptr},
      {"only type", 200, R"({"type":"server-response"})", std::nullopt, "unknown", m + " 被拒绝：未知错误", nullptr},
      {"ok as a string", 400,
       R"({"type":"server-response","result":{"ok":"true","error":{"code":"x","message":"m","details":[1]}}})",
       std::nullopt, "x", m + " 被拒绝：m", nlohmann::json::array({1})},
      {"ok as 1", 200, R"({"type":"server-response","result":{"ok":1,"value":2}})", std::nullopt, "unknown",
       m + " 被拒绝：未知错误", nullptr},
      {"empty body", 200, "", std::nullopt, "bad-envelope", m + " 响应格式不正确（非 server-response）", nullptr},
      {"HTML page", 200, "<html><body>oops</body></html>", std::nullopt, "bad-envelope",
       m + " 响应格式不正确（非 server-response）", nullptr},
      {"other type", 200, R"({"type":"client-request","result":{"ok":true}})", std::nullopt, "bad-envelope",
       m + " 响应格式不正确（非 server-response）", nullptr},
      {"invalid UTF-8 in a message", 200,
       "{\"type\":\"server-response\",\"result\":{\"ok\":false,\"error\":{\"code\":\"c\",\"message\":\"a\xff\"}}}",
       std::nullopt, "c", m + " 被拒绝：a\xEF\xBF\xBD", nullptr},
  };
  for (auto& row : rows) {
    SCOPED_TRACE(row.label);
    fake.set_reply(m, row.status, row.body);
    auto r = dsh_host::rpc_call(fake.origin(), m, ojson::object());
    if (row.value) {
      ASSERT_TRUE(r) << r.error().message;
      // The result keeps its key order while the expected value is of the sorting type, so it is
      // converted before comparing.
      EXPECT_EQ(nlohmann::json(*r), *row.value);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().code, row.code);
      EXPECT_EQ(r.error().message, row.message);
      EXPECT_EQ(nlohmann::json(r.error().details), row.details);
      // A second request gets the same reply, and the simpler function must reduce the error to
      // its message alone.
      auto text = dsh_host::rpc(fake.origin(), m, ojson::object());
      EXPECT_EQ(text.error(), row.message);
    }
  }
}

TEST_F(DshRpc, DescribeOutcomes) {
  FakeHost fake(Env{{"FAKE_DSH_AUTH", "none"}});
  const std::string m = "settings/describe";
  // The reply stays set for the method until the next set_reply, so each row below replaces it.
  fake.set_reply(m, 200, dsh_test::ok_body({{"writable", true}}));
  auto value = dsh_host::describe_host(fake.origin());
  ASSERT_TRUE(value);
  EXPECT_EQ((*value)["writable"], true);

  struct Row {
    int status;
    std::string body;
    // The kind separates missing credentials from other failures, so a caller need not read the
    // message.
    dsh_host::DescribeError::Kind kind;
    std::string message;
  };
  using K = dsh_host::DescribeError::Kind;
  // The first row pairs 401 with a success body: the status decides, and the message stays empty.
  // Bodies without an envelope name the HTTP status instead. In the last row ok is missing and the
  // message is a number, which gives the text for an unknown error.
  std::vector<Row> rows = {
      {401, dsh_test::ok_body(1), K::Unauthorized, ""},
      {200, "", K::Failed, "describe 响应格式不正确（HTTP 200）"},
      {200, "<html>x</html>", K::Failed, "describe 响应格式不正确（HTTP 200）"},
      {502, "<html>bad gateway</html>", K::Failed, "describe 响应格式不正确（HTTP 502）"},
      {200, R"({"type":"server-response","result":{"ok":false,"error":{"message":"nope"}}})", K::Failed,
       "describe 被拒绝：nope"},
      {200, R"({"type":"server-response","result":{"error":{"message":7}}})", K::Failed, "describe 被拒绝：未知错误"},
  };
  for (auto& row : rows) {
    SCOPED_TRACE(row.body);
    fake.set_reply(m, row.status, row.body);
    auto r = dsh_host::describe_host(fake.origin());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, row.kind);
    EXPECT_EQ(r.error().message, row.message);
  }
}

TEST_F(DshRpc, TransportFailures) {
  // nothing listening: fails at once, within the connect limit
  auto base = "http://127.0.0.1:" + std::to_string(testing_support::closed_port());
  // A steady clock does not jump when the system time is set, so the measured span holds.
  auto t0 = std::chrono::steady_clock::now();
  auto r = dsh_host::rpc_call(base, "settings/describe", ojson::object());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1500));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "transport");
  EXPECT_TRUE(r.error().message.starts_with("无法连接 " + base + "（")) << r.error().message;
  // Nothing was received, so there are no details to pass on.
  EXPECT_TRUE(r.error().details.is_null());
  auto d = dsh_host::describe_host(base);
  ASSERT_FALSE(d);
  // A host that cannot be reached is Failed, not Unauthorized.
  EXPECT_EQ(d.error().kind, dsh_host::DescribeError::Kind::Failed);
  EXPECT_TRUE(d.error().message.starts_with("无法连接 ")) << d.error().message;

  // a host that takes the request and never answers: the 3 s limit
  FakeHost silent(Env{{"FAKE_DSH_SCENARIO", "never-answer"}});
  t0 = std::chrono::steady_clock::now();
  r = dsh_host::rpc_call(silent.origin(), "settings/describe", ojson::object());
  auto took = std::chrono::steady_clock::now() - t0;
  // The lower bound shows that the call really waited for its limit; the upper one leaves 1.5 s
  // for a slow machine.
  EXPECT_GE(took, std::chrono::milliseconds(2900));
  EXPECT_LT(took, std::chrono::milliseconds(4500));
  ASSERT_FALSE(r);
  // A timeout has the same code as a refused connection, so the code alone does not tell them
  // apart.
  EXPECT_EQ(r.error().code, "transport");
  EXPECT_TRUE(r.error().message.starts_with("无法连接 " + silent.origin() + "（")) << r.error().message;
}

TEST_F(DshRpc, RedirectToAnotherPortDropsTheCookie) {
  // Built first because its origin goes into the other fake's settings. It asks for no cookie, so
  // the call can succeed without one.
  FakeHost target(Env{{"FAKE_DSH_AUTH", "none"}});
  target.set_reply("session/cancel", 200, dsh_test::ok_body("moved"));
  FakeHost first(Env{{"FAKE_DSH_SCENARIO", "redirect"}, {"FAKE_DSH_REDIRECT_TO", target.origin()}});
  write_credentials({{first.origin(), {{"cookie", dsh_test::kCookiePair}, {"launch_token", "t"}}}});

  auto r = dsh_host::rpc(first.origin(), "session/cancel", ojson::object());
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, "moved");
  // One record at each fake: the redirect is followed once, and the first host is not asked again.
  ASSERT_EQ(first.records().size(), 1u);
  EXPECT_EQ(dsh_test::recorded_header(first.records()[0], "Cookie"), dsh_test::kCookiePair);
  ASSERT_EQ(target.records().size(), 1u);
  EXPECT_EQ(target.records()[0]["target"], "/api/session/cancel");
  // The host is the same and only the port differs, which is already enough to keep the cookie
  // back.
  EXPECT_FALSE(dsh_test::recorded_header(target.records()[0], "Cookie"));
}

TEST(DshLoopback, BaseTable) {
  struct Row {
    const char* base;
    bool loopback;
  };
  Row rows[] = {
      {"http://127.0.0.1:3080", true},   {"http://LOCALHOST:3080", true},   {" http://localhost ", true},
      {"http://[::1]:3080", true},       {"http://[::1]", true},            {"https://0.0.0.0:443", true},
      {"http://[::]:3080", true},        {"127.0.0.1:3080/api/x", true},    {"http://localhost:80x", false},
      {"http://::", false},              {"http://192.168.1.5:3080", false}, {"http://127.0.0.2:3080", false},
      {"http://localhost.evil:3080", false}, {"http://127.0.0.1:", false},
  };
  for (auto& row : rows) EXPECT_EQ(dsh_host::is_loopback_base(row.base), row.loopback) << row.base;
  EXPECT_TRUE(dsh_host::is_loopback_host(" ::1 "));
  // The bare host is judged more strictly than a base: "[::]" passes in the table above, "::" does
  // not.
  EXPECT_FALSE(dsh_host::is_loopback_host("::"));
  EXPECT_FALSE(dsh_host::is_loopback_host("127.1.2.3"));
  // the clients follow the same choice, and each exists once
  EXPECT_EQ(&dsh_host::http_client_for("http://localhost:1"), &dsh_host::http_client_for("http://[::1]:2"));
  // Comparing addresses shows that these are two objects, not one client with changing settings.
  EXPECT_NE(&dsh_host::http_client_for("http://localhost:1"), &dsh_host::http_client_for("http://10.0.0.1:1"));
  EXPECT_FALSE(dsh_host::http_client_for("http://localhost:1").use_proxy);
  EXPECT_TRUE(dsh_host::http_client_for("http://10.0.0.1:1").use_proxy);
  EXPECT_TRUE(dsh_host::http_client_for("http://localhost:1").follow_redirects);
  // The exchange uses a client of its own, which hands a redirect back instead of following it.
  EXPECT_FALSE(dsh_host::exchange_client_for("http://localhost:1").follow_redirects);
}

// The overlay's proxy: never for loopback, always for any other base.
TEST_F(DshRpc, ProxyFromTheOverlayOnlyForOtherBases) {
  FakeHost fake(Env{{"FAKE_DSH_AUTH", "none"}});
  // Answers each request itself, so nothing has to listen at the address the client asks for.
  testing_support::HttpServer proxy([](const testing_support::HttpRequest&) {
    return testing_support::http_response(200, "OK", dsh_test::ok_body("via proxy"),
                                          {{"Content-Type", "application/json"}});
  });
  // A destructor also runs when an ASSERT leaves the test early. Without it the changed variables
  // would reach later tests in the same process.
  struct Restore {
    ~Restore() {
      for (auto* n : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"})
        platform::env::reset(n);
    }
  } restore;
  // With the others gone, http_proxy alone decides. A no_proxy entry that covers the address below
  // would bypass the proxy.
  for (auto* n : {"HTTP_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"}) platform::env::unset(n);

  // Nothing listens at this proxy, so the loopback call can only succeed by ignoring it.
  platform::env::set("http_proxy", "http://127.0.0.1:" + std::to_string(testing_support::closed_port()));
  auto direct = dsh_host::rpc(fake.origin(), "settings/describe", ojson::object());
  ASSERT_TRUE(direct) << direct.error();
  EXPECT_EQ(fake.records().size(), 1u);

  platform::env::set("http_proxy", proxy.base_url());
  // Counted as not loopback by the table above, so the proxy must be used.
  auto remote = dsh_host::rpc("http://127.0.0.2:3080", "settings/describe", ojson::object());
  ASSERT_TRUE(remote) << remote.error();
  EXPECT_EQ(*remote, "via proxy");
  auto seen = proxy.requests();
  ASSERT_EQ(seen.size(), 1u);
  // A proxy is sent the full URL in the request line; a direct request would carry just the path.
  EXPECT_EQ(seen[0].target, "http://127.0.0.2:3080/api/settings/describe");
  EXPECT_EQ(seen[0].method, "POST");
}

// Many threads at once on the shared clients, first call included.
TEST_F(DshRpc, ConcurrentCallsShareTheClients) {
  FakeHost fake(Env{{"FAKE_DSH_AUTH", "none"}});
  // The 20 ms delay makes the calls of the eight threads overlap.
  fake.set_replies({{"echo", {{"status", 200}, {"body", dsh_test::ok_body(1)}, {"delay_ms", 20}}}});
  std::vector<std::thread> threads;
  // All threads add to this counter, so it has to be atomic.
  std::atomic<int> ok{0};
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 5; ++i)
        if (dsh_host::rpc(fake.origin(), "echo", ojson::object())) ++ok;
    });
  // The records and the counter are complete only after the last thread has ended.
  for (auto& t : threads) t.join();
  // 8 threads with 5 calls each; a single failure shows here.
  EXPECT_EQ(ok, 40);
  // connections were kept: far fewer than one per call
  std::set<int> conns;
  for (auto& r : fake.records()) conns.insert(r["conn"].get<int>());
  // At most 8 calls run at once, so 16 connections leave room for timing. Without reuse there
  // would be 40.
  EXPECT_LE(conns.size(), 16u);
}

}  // namespace
