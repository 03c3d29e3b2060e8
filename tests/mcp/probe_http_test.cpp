// The streamable-HTTP probe against a scripted loopback server that records
// every request it receives.
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "mcp/probe.hpp"
#include "platform/env.hpp"
#include "platform/process.hpp"
#include "support/temp_home.hpp"

namespace {

namespace pr = mcp::probe;
namespace proc = platform::process;
using namespace std::chrono_literals;
using ojson = nlohmann::ordered_json;

class HttpFake {
 public:
  explicit HttpFake(const std::string& host = "127.0.0.1") : host_(host) {
    log_ = dir_.path() / "requests.jsonl";
    auto group = proc::KillGroup::create();
    group_ = *group;
    proc::SpawnOptions o;
    o.program = *proc::find_program("python3");
    o.args = {std::string(ORVANE_TEST_SOURCE_DIR) + "/peers/mcp_http_fake.py", log_.string(), host};
    o.stdout_mode = proc::Stdio::Pipe;
    o.group = group_;
    child_ = std::move(*proc::spawn(o));
    std::string line;
    char c;
    while (::read(child_.stdout_fd(), &c, 1) == 1 && c != '\n') line += c;
    port_ = std::stoi(line);
  }
  ~HttpFake() { group_->kill(); (void)child_.wait(); }
  std::string url(const std::string& mode) const {
    return "http://" + host_ + ":" + std::to_string(port_) + "/" + mode + "/mcp";
  }
  std::vector<ojson> requests() const {
    std::vector<ojson> out;
    std::ifstream in(log_);
    for (std::string line; std::getline(in, line);) out.push_back(ojson::parse(line));
    return out;
  }

 private:
  std::string host_;
  testing_support::ScratchDir dir_;
  std::filesystem::path log_;
  std::shared_ptr<proc::KillGroup> group_;
  proc::Child child_;
  int port_ = 0;
};

pr::ProbeLimits limits(std::chrono::milliseconds http = 3s) {
  pr::ProbeLimits l;
  l.http_request = http;
  return l;
}

mcp::McpServerSpec http_spec(const std::string& url) {
  mcp::McpServerSpec s;
  s.url = url;
  return s;
}

TEST(McpProbeHttp, Outcomes) {
  HttpFake fake;
  struct Row {
    std::string mode, status, message;
    std::size_t tools;
  };
  const std::vector<Row> rows = {
      {"json", "connected", "", 2},
      {"sse", "connected", "", 2},
      {"note500", "connected", "", 2},
      {"notedrop", "connected", "", 2},
      {"toolserror", "connected", "", 0},
      {"s404", "failed", "HTTP 404", 0},
      {"s401", "needs_auth", "服务要求认证（HTTP 401）", 0},
      {"tools401", "needs_auth", "服务要求认证（HTTP 403）", 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.mode);
    auto spec = http_spec(fake.url(row.mode));
    spec.transport = "sse";  // probed by POST like "http"
    auto r = pr::probe_entry(spec, limits());
    EXPECT_EQ(r.status, row.status);
    EXPECT_EQ(r.message.value_or(""), row.message);
    EXPECT_EQ(r.tools.size(), row.tools);
    if (row.tools) {
      EXPECT_EQ(r.server_name, "http-fake");
      EXPECT_EQ(r.protocol_version, "2025-06-18");
      EXPECT_EQ(r.tools[0], "echo");
    }
  }
}

TEST(McpProbeHttp, HeadersAndSessionId) {
  HttpFake fake;
  platform::env::set("ORVANE_PROBE_TOKEN", "s3cret");
  auto spec = http_spec(fake.url("json"));
  spec.headers = {{"Authorization", "Bearer ${ORVANE_PROBE_TOKEN}"}, {"X-Other", "${ORVANE_PROBE_NONE:-dflt}"}};
  auto user = pr::probe_entry(spec, limits());
  // The same entry from a workspace file: the application's value never leaves.
  auto ws_limits = limits();
  ws_limits.workspace_file = true;
  auto project = pr::probe_entry(spec, ws_limits);
  spec.env = {{"ORVANE_PROBE_TOKEN", "own"}};
  auto project_own = pr::probe_entry(spec, ws_limits);
  platform::env::reset("ORVANE_PROBE_TOKEN");
  EXPECT_EQ(user.status, "connected");
  EXPECT_EQ(project.status, "connected");
  auto reqs = fake.requests();
  ASSERT_EQ(reqs.size(), 9u);
  EXPECT_EQ(reqs[0]["headers"]["authorization"], "Bearer s3cret");
  EXPECT_EQ(reqs[0]["headers"]["x-other"], "dflt");
  EXPECT_EQ(reqs[0]["headers"]["accept"], "application/json, text/event-stream");
  EXPECT_EQ(reqs[0]["headers"]["content-type"], "application/json");
  EXPECT_FALSE(reqs[0]["headers"].contains("mcp-session-id"));
  EXPECT_EQ(reqs[1]["headers"]["mcp-session-id"], "sess-42");
  EXPECT_EQ(reqs[2]["headers"]["mcp-session-id"], "sess-42");
  EXPECT_EQ(ojson::parse(reqs[0]["body"].get<std::string>())["params"]["clientInfo"]["name"], "pallix");
  EXPECT_EQ(reqs[1]["body"], R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  EXPECT_EQ(reqs[2]["body"], R"({"jsonrpc":"2.0","id":2,"method":"tools/list","params":{}})");
  for (int i = 3; i < 6; ++i) {
    auto auth = reqs[i]["headers"].value("authorization", std::string());
    EXPECT_TRUE(auth.starts_with("Bearer") && auth.find("s3cret") == std::string::npos) << auth;
  }
  EXPECT_EQ(reqs[6]["headers"]["authorization"], "Bearer own");
}

TEST(McpProbeHttp, BodyFailuresAndClosedPort) {
  HttpFake fake;
  auto held = pr::probe_entry(http_spec(fake.url("hold")), limits(1500ms));
  EXPECT_EQ(held.status, "failed");
  EXPECT_TRUE(held.message && held.message->starts_with("读取响应失败：")) << held.message.value_or("");
  auto huge = pr::probe_entry(http_spec(fake.url("huge")), limits(10s));
  EXPECT_EQ(huge.status, "failed");
  EXPECT_TRUE(huge.message && huge.message->starts_with("读取响应失败：")) << huge.message.value_or("");

  // A port nobody listens on: bind one, close it, probe it.
  int port;
  {
    HttpFake gone;
    port = std::stoi(gone.url("x").substr(17, 5));
  }
  auto closed = pr::probe_entry(http_spec("http://127.0.0.1:" + std::to_string(port) + "/mcp"), limits());
  EXPECT_EQ(closed.message, "无法连接：无法建立连接（服务未启动或地址不可达）");
}

TEST(McpProbeHttp, ProxyIsSkippedForLoopbackOnly) {
  // A dead proxy in the overlay does not stop a loopback probe (127.0.0.2 too).
  HttpFake fake("127.0.0.2");
  platform::env::set("http_proxy", "http://127.0.0.1:1");
  platform::env::set("HTTP_PROXY", "http://127.0.0.1:1");
  platform::env::set("no_proxy", "");
  platform::env::set("NO_PROXY", "");
  auto r = pr::probe_entry(http_spec(fake.url("json")), limits());
  EXPECT_EQ(r.status, "connected") << r.message.value_or("");
  // A host that is not loopback goes through the proxy; nothing is resolved.
  HttpFake proxy;
  auto proxy_url = proxy.url("json");
  proxy_url = proxy_url.substr(0, proxy_url.find("/json"));
  platform::env::set("http_proxy", proxy_url);
  platform::env::set("HTTP_PROXY", proxy_url);
  auto via = pr::probe_entry(http_spec("http://mcp.invalid/json/mcp"), limits());
  for (auto n : {"http_proxy", "HTTP_PROXY", "no_proxy", "NO_PROXY"}) platform::env::reset(n);
  EXPECT_EQ(via.status, "connected") << via.message.value_or("");
  auto reqs = proxy.requests();
  ASSERT_FALSE(reqs.empty());
  EXPECT_EQ(reqs[0]["path"], "http://mcp.invalid/json/mcp");
}

}  // namespace
