// The probe against scripted MCP servers: a python child over standard input
// and output for every handshake outcome, and the pure helpers as tables.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "mcp/probe.hpp"
#include "platform/env.hpp"
#include "support/temp_home.hpp"

namespace {

namespace fs = std::filesystem;
namespace pr = mcp::probe;
using namespace std::chrono_literals;

const std::string kFake = std::string(ORVANE_TEST_SOURCE_DIR) + "/peers/mcp_stdio_fake.py";

mcp::McpServerSpec stdio_spec(std::vector<std::string> args) {
  mcp::McpServerSpec spec;
  // Debian's interpreter itself: a python3 found on PATH may be a version
  // manager's shim, whose start alone can take most of a two-second limit on a
  // loaded machine.
  spec.command = "/usr/bin/python3";
  spec.args = {kFake};
  spec.args.insert(spec.args.end(), args.begin(), args.end());
  return spec;
}

pr::ProbeLimits short_limits(std::chrono::milliseconds stdio = 3s) {
  pr::ProbeLimits l;
  l.stdio_handshake = stdio;
  l.http_request = 3s;
  return l;
}

bool alive(pid_t pid) { return !testing_support::process_gone(pid); }

struct StdioRow {
  const char* mode;
  std::string status;
  std::string message;  // "" with connected
};

TEST(McpProbeStdio, HandshakeOutcomes) {
  const std::vector<StdioRow> rows = {
      {"chatty", "connected", ""},
      {"text_id", "failed", "服务在握手完成前结束了"},
      {"many_lines", "failed", "服务没有返回可识别的响应"},
      {"tools_error", "failed", "Method not found（code -32601）"},
      {"init_error_code_only", "failed", "服务返回了错误（code 5）"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.mode);
    auto start = std::chrono::steady_clock::now();
    auto r = pr::probe_entry(stdio_spec({row.mode}), short_limits(10s));
    EXPECT_EQ(r.status, row.status);
    if (row.status == "connected") {
      EXPECT_FALSE(r.message);
      EXPECT_EQ(r.server_name, "fake");
      EXPECT_EQ(r.protocol_version, "2025-06-18");
      EXPECT_EQ(r.tools, (std::vector<std::string>{"tool0", "tool1"}));
    } else {
      EXPECT_EQ(r.message, row.message);
      EXPECT_TRUE(r.tools.empty());
      EXPECT_EQ(r.tool_count, 0u);
    }
    // None of these waits for the time limit.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 8s);
  }
}

TEST(McpProbeStdio, ExitAtOnceEndsOrFailsTheWrite) {
  auto r = pr::probe_entry(stdio_spec({"exit"}), short_limits());
  EXPECT_EQ(r.status, "failed");
  ASSERT_TRUE(r.message);
  EXPECT_TRUE(*r.message == "服务在握手完成前结束了" || r.message->starts_with("写入服务失败：")) << *r.message;
}

TEST(McpProbeStdio, ToolNamesAreCappedAndCounted) {
  auto r = pr::probe_entry(stdio_spec({"many_tools"}), short_limits());
  ASSERT_EQ(r.status, "connected") << r.message.value_or("");
  EXPECT_EQ(r.tool_count, 55u);
  ASSERT_EQ(r.tools.size(), 40u);
  EXPECT_EQ(r.tools[2], "tool2");
  EXPECT_EQ(r.tools[3], "tool4");  // the unnamed fourth tool is counted, not listed
  EXPECT_EQ(r.tools[39], "tool40");
  auto json = pr::to_json(r);
  std::vector<std::string> keys;
  for (auto& [k, v] : json.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"status", "message", "tools", "toolCount", "serverName",
                                            "protocolVersion", "elapsedMs"}));
  EXPECT_TRUE(json["message"].is_null());
}

TEST(McpProbeStdio, OverlongLineIsDroppedWhileStreaming) {
  auto r = pr::probe_entry(stdio_spec({"long_line"}), short_limits(20s));
  EXPECT_EQ(r.status, "connected") << r.message.value_or("");
  EXPECT_EQ(r.server_name, "long");
  EXPECT_EQ(r.tool_count, 1u);
}

TEST(McpProbeStdio, SilenceEndsAtTheLimitAndLeavesNoProcess) {
  testing_support::ScratchDir dir;
  auto pids = dir.path() / "pids";
  auto start = std::chrono::steady_clock::now();
  auto r = pr::probe_entry(stdio_spec({"orphans", pids.string()}), short_limits(2s));
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(r.status, "failed");
  EXPECT_EQ(r.message, "连接超时（2s 内没完成握手）");
  EXPECT_GE(took, 2s);
  EXPECT_LT(took, 7s);
  EXPECT_GE(r.elapsed_ms, 2000u);
  std::ifstream in(pids);
  pid_t bg = 0, grandchild = 0;
  ASSERT_TRUE(in >> bg >> grandchild);
  EXPECT_FALSE(alive(bg));
  EXPECT_FALSE(alive(grandchild));
}

// The real limit, with the note of one dropped 20 MiB line.
TEST(McpProbeStdio, HugeLineThenSilenceTimesOutWithTheNote) {
  auto r = pr::probe_entry(stdio_spec({"huge_line_silence"}));
  EXPECT_EQ(r.status, "failed");
  EXPECT_EQ(r.message, "连接超时（25s 内没完成握手）（有 1 行输出超过 16 MiB 上限，已被丢弃）");
  EXPECT_GE(r.elapsed_ms, 25000u);
  EXPECT_LT(r.elapsed_ms, 30000u);
}

TEST(McpProbeStdio, EnvValuesAreExpandedFromTheApplicationEnvironment) {
  platform::env::set("ORVANE_PROBE_SET", "value");
  platform::env::set("ORVANE_PROBE_EMPTY", "");
  platform::env::unset("ORVANE_PROBE_UNSET");
  auto spec = stdio_spec({"env_name", "A", "B", "C", "D", "E"});
  spec.env = {{"A", "${ORVANE_PROBE_UNSET:-def}"},
              {"B", "${ORVANE_PROBE_EMPTY:-def}"},
              {"C", "[${ORVANE_PROBE_UNSET}]"},
              {"D", "x${ORVANE_PROBE_SET}y ${ORVANE_PROBE_SET"},
              {"E", "${ORVANE_PROBE_SET:-d}${ORVANE_PROBE_SET}"}};
  auto r = pr::probe_entry(spec, short_limits());
  platform::env::reset("ORVANE_PROBE_SET");
  platform::env::reset("ORVANE_PROBE_EMPTY");
  platform::env::reset("ORVANE_PROBE_UNSET");
  ASSERT_EQ(r.status, "connected") << r.message.value_or("");
  EXPECT_EQ(r.server_name, "A=def|B=def|C=[]|D=xvaluey ${ORVANE_PROBE_SET|E=valuevalue");
}

TEST(McpProbeStdio, SpawnAndSpecFailures) {
  mcp::McpServerSpec missing;
  missing.command = "orvane-no-such-mcp-server";
  EXPECT_EQ(pr::probe_entry(missing, short_limits()).message, "启动失败：No such file or directory");

  mcp::McpServerSpec none;
  EXPECT_EQ(pr::probe_entry(none).message, "配置里既没有命令也没有地址，无法连接");
  mcp::McpServerSpec url_only;
  url_only.url = "http://127.0.0.1:1/mcp";
  url_only.transport = "stdio";
  EXPECT_EQ(pr::probe_entry(url_only).message, "配置里没有可执行的命令");
  mcp::McpServerSpec command_only;
  command_only.command = "python3";
  command_only.transport = " http ";
  EXPECT_EQ(pr::probe_entry(command_only).message, "配置里没有服务器地址");
}

TEST(McpProbe, TransportKind) {
  using K = mcp::ServerTransportKind;
  struct Row {
    std::optional<std::string> transport, command, url;
    K kind;
  };
  const std::vector<Row> rows = {
      {std::nullopt, "x", "http://h/", K::Stdio},  {std::nullopt, std::nullopt, "http://h/", K::Http},
      {"sse", "x", "http://h/", K::Http},          {"SSE", std::nullopt, "http://h/", K::Http},
      {"remote", "x", std::nullopt, K::Http},      {"local", std::nullopt, "u", K::Stdio},
      {"streamable-http", "x", std::nullopt, K::Http}, {"weird", "x", std::nullopt, K::Stdio},
      {std::nullopt, std::nullopt, std::nullopt, K::Unknown},
  };
  for (const auto& row : rows) {
    mcp::McpServerSpec spec;
    spec.transport = row.transport;
    spec.command = row.command;
    spec.url = row.url;
    EXPECT_EQ(mcp::server_transport_kind(spec), row.kind) << row.transport.value_or("-");
  }
}

TEST(McpProbe, LoopbackUrls) {
  const std::vector<std::pair<std::string, bool>> rows = {
      {"http://127.0.0.1:8080/mcp", true}, {"http://127.1/mcp", true},     {"http://[::1]:9/mcp", true},
      {"http://a.localhost/", true},       {"http://LOCALHOST/", true},    {"http://localhost.example/", false},
      {"http://10.0.0.5/", false},         {"not a url", false},           {"http://[::2]/", false},
      {"http://2130706433/", true},        {"http://0x7f.1/", true},       {"http://128.0.0.1/", false},
  };
  for (const auto& [url, expected] : rows) EXPECT_EQ(pr::is_loopback_url(url), expected) << url;
}

TEST(McpProbe, ResponsesInBodies) {
  EXPECT_EQ((*pr::find_response_in_body(R"( {"jsonrpc":"2.0","id":1,"result":{}} )", 1))["id"], 1);
  auto sse = "event: message\r\nid: 7\r\ndata: {\"id\":2,\"result\":{\"a\":1}}\r\n\r\n";
  EXPECT_EQ((*pr::find_response_in_body(sse, 2))["result"]["a"], 1);
  EXPECT_FALSE(pr::find_response_in_body(sse, 1));
  EXPECT_FALSE(pr::find_response_in_body(R"({"id":"1"})", 1));
  EXPECT_FALSE(pr::find_response_in_body(R"({"id":1.5})", 1));
  // Data lines of one event are not joined.
  EXPECT_FALSE(pr::find_response_in_body("data: {\"id\":1,\ndata: \"result\":{}}\n", 1));
}

}  // namespace

namespace {

// The reader over a pipe with a 16-byte limit: a line still open past the limit
// once a read is taken in becomes one empty line and a count (a longer line that
// ends inside the same 8 KiB read is kept); the last line needs no line feed.
TEST(McpProbe, LineReaderDropsOverlongLines) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::string input = "first\r\n" + std::string(20000, 'x') + "\nafter\n" + std::string(16, 'y') + "\nlast";
  ASSERT_EQ(::write(fds[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
  ::close(fds[1]);
  mcp_server::LineReader reader(fds[0], 16);
  auto deadline = std::chrono::steady_clock::now() + 5s;
  std::vector<std::string> lines;
  for (;;) {
    auto next = reader.next_line(deadline);
    auto* line = std::get_if<mcp_server::LineReader::Line>(&next);
    if (!line) {
      EXPECT_TRUE(std::holds_alternative<mcp_server::LineReader::End>(next));
      break;
    }
    lines.push_back(line->bytes);
  }
  ::close(fds[0]);
  EXPECT_EQ(lines, (std::vector<std::string>{"first\r", "", "after", std::string(16, 'y'), "last"}));
  EXPECT_EQ(reader.dropped(), 1u);
}

}  // namespace
