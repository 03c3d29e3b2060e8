// The shared MCP server layer with a server of the test's own: what it adds
// to every server (the order of the tools, the result type, handler errors
// passed through unchanged), spoken to line by line in this process.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>

#include <gtest/gtest.h>

#include "mcp_server/server.hpp"

namespace {

namespace mcp_srv = mcp_server;
using ojson = nlohmann::ordered_json;

// Tests the layer at two levels. The first test feeds lines straight to a Session and compares
// each reply as text; the second runs the whole serve_stdio loop over pipes and checks how a
// connection may begin. For that, serve_lines turns a list of lines into a finished input stream,
// runs the server to its end and returns its status and output. A last test checks the revision
// helpers.
TEST(McpServerLayer, ToolsInNameOrderAndWhatHandlersAnswer) {
  std::vector<std::string> calls;
  mcp_srv::Server server;
  server.info = {"layer-test", "1.0", "Nothing to say."};
  // Returned in the order zeta, alpha; the tools/list row expects alpha first, so the layer has to
  // reorder them.
  server.tools = [] {
    return ojson::array({{{"name", "zeta"}, {"inputSchema", {{"type", "object"}}}},
                         {{"name", "alpha"}, {"inputSchema", {{"type", "object"}}}}});
  };
  // calls is captured by reference and read after the loop, so it records what the layer passed on
  // over the whole session.
  server.call_tool = [&](const std::string& name, const ojson& arguments) -> mcp_srv::ToolAnswer {
    calls.push_back(name + " " + arguments.dump());
    // The row with id 3 expects this code, message and data unchanged in its error reply.
    if (name == "zeta") return std::unexpected(mcp_srv::RpcError{-32000, "boom", ojson{{"why", "test"}}});
    // A result type the handler set itself is the layer's to keep or drop.
    return ojson{{"resultType", "complete"}, {"content", ojson::array()}, {"isError", true}};
  };
  mcp_srv::Session session(server);
  // Only the request with id 2 carries this, and only its reply keeps the resultType set by the
  // handler.
  const std::string meta =
      R"("_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28","io.modelcontextprotocol/clientCapabilities":{}})";
  struct Row {
    std::string line;
    std::optional<std::string> answer;
  };
  const std::vector<Row> rows = {
      {R"({"jsonrpc":"2.0","id":"a","method":"tools/list"})",
       R"({"jsonrpc":"2.0","id":"a","result":{"tools":[{"name":"alpha","inputSchema":{"type":"object"}},)"
       R"({"name":"zeta","inputSchema":{"type":"object"}}]}})"},
      {R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"alpha"}})",
       R"({"jsonrpc":"2.0","id":1,"result":{"content":[],"isError":true}})"},
      {R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"alpha","arguments":{"x":1},)" + meta + "}}",
       R"({"jsonrpc":"2.0","id":2,"result":{"resultType":"complete","content":[],"isError":true}})"},
      {R"({"jsonrpc":"2.0","id":"n","method":"tools/call","params":{"name":"alpha","arguments":null}})",
       R"({"jsonrpc":"2.0","id":"n","result":{"content":[],"isError":true}})"},
      {R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"zeta","arguments":[1]}})",
       R"({"jsonrpc":"2.0","id":3,"error":{"code":-32000,"message":"boom","data":{"why":"test"}}})"},
      {R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"ALPHA"}})",
       R"({"jsonrpc":"2.0","id":4,"error":{"code":-32602,"message":"tool not found"}})"},
      {R"({"jsonrpc":"2.0","id":5,"method":"tools/call","params":{}})",
       R"({"jsonrpc":"2.0","id":5,"error":{"code":-32602,"message":"tools/call requires a tool name"}})"},
      {R"({"jsonrpc":"2.0","id":6,"method":"ping","params":[1]})",
       R"({"jsonrpc":"2.0","id":6,"error":{"code":-32602,"message":"params must be an object"}})"},
      {R"({"jsonrpc":"2.0","id":1.5,"method":"ping"})",
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid Request"}})"},
      {R"([{"jsonrpc":"2.0","id":7,"method":"ping"}])",
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid Request"}})"},
      {R"({"jsonrpc":"2.0","id":8,"result":{}})", std::nullopt},
      {R"({"jsonrpc":"2.0","method":"notifications/progress"})", std::nullopt},
      {"  \r", std::nullopt},
  };
  // One session serves every row in turn, so the per-request call with id 2 also affects what is
  // checked after the loop.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.line);
    EXPECT_EQ(session.handle_line(row.line), row.answer);
  }
  // The third entry comes from "arguments":null, which reaches the handler as {} just like missing
  // arguments.
  EXPECT_EQ(calls, (std::vector<std::string>{"alpha {}", R"(alpha {"x":1})", "alpha {}", "zeta [1]"}));
  // Nothing here was an initialize, but the per-request call opened the session.
  EXPECT_TRUE(session.established());
  EXPECT_EQ(session.agreed_version(), "2025-11-25");
}

// serve_stdio over two pipes: the client's lines, then the end of its input.
struct HandshakeOutcome {
  std::string status;  // "" on success, else the failure text
  // Everything the server wrote, as raw bytes with the line feeds kept.
  std::string output;
};
// Runs on one thread: all input is written before the server starts and all output is read after
// it returns. The lines must therefore fit in the pipe's buffer, or the write below would block
// with nobody reading.
HandshakeOutcome serve_lines(const mcp_srv::Server& server, const std::vector<std::string>& lines) {
  int in[2], out[2];
  // EXPECT rather than ASSERT, because a fatal assertion can only be used in a function returning
  // void.
  EXPECT_EQ(::pipe(in), 0);
  // O_NONBLOCK applies to both ends. If the output filled the pipe, a write would fail instead of
  // hanging, as nothing reads until the server is done.
  EXPECT_EQ(::pipe2(out, O_NONBLOCK), 0);
  std::string bytes;
  // An empty string becomes a blank line, which is how the blank-line row below is sent.
  for (auto& l : lines) bytes += l + "\n";
  EXPECT_EQ(::write(in[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  ::close(in[1]);
  // The input's write end is already closed, so the server meets the end of input after the last
  // line. The read end of the output stays open meanwhile, so its writes have a reader.
  auto status = mcp_srv::serve_stdio(server, in[0], out[1]);
  ::close(in[0]);
  ::close(out[1]);
  HandshakeOutcome outcome{status ? "" : status.error(), ""};
  char buf[4096];
  // With the write end closed, read returns 0 once the pipe is drained; the loop also stops on an
  // error, which is negative.
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) outcome.output.append(buf, static_cast<std::size_t>(n));
  ::close(out[0]);
  return outcome;
}

TEST(McpServerLayer, OnlyAHandshakeMessageMayComeFirst) {
  // Counts the on_established calls; the server object is shared by all rows, so the loop resets
  // it before each one.
  int established = 0;
  mcp_srv::Server server;
  server.info = {"layer-test", "1.0", "Nothing to say."};
  server.tools = [] { return ojson::array({{{"name", "alpha"}, {"inputSchema", {{"type", "object"}}}}}); };
  server.call_tool = [](const std::string&, const ojson&) -> mcp_srv::ToolAnswer {
    // Fails the test if a tools/call sent as the first message gets through to the handler.
    ADD_FAILURE() << "no tool runs in these sessions";
    return ojson::object();
  };
  server.on_established = [&] { ++established; };
  const std::string init =
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18"}})";
  // The _meta block is what lets this tools/list come first; the same method without it is refused
  // in a row below.
  const std::string list_per_request =
      R"({"jsonrpc":"2.0","id":1,"method":"tools/list","params":{"_meta":{"io.modelcontextprotocol/protocolVersion":)"
      R"("2026-07-28","io.modelcontextprotocol/clientCapabilities":{}}}})";
  const std::string call = R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"alpha"}})";
  struct Row {
    std::vector<std::string> lines;
    // The full failure text, or "" when serve_stdio is expected to succeed.
    std::string status;
    // Reply lines expected. The rows refused at once expect 0, so the refusal itself writes
    // nothing to the output.
    std::size_t answers;
  };
  const std::string prefix = "MCP initialize: ";
  const Row rows[] = {
      {{}, prefix + "the input ended before an initialize request", 0},
      {{"", init}, "", 1},
      {{list_per_request}, "", 1},
      // A ping is answered and the handshake goes on; the input then ends it.
      {{R"({"jsonrpc":"2.0","id":"p","method":"ping"})"}, prefix + "the input ended before an initialize request", 1},
      // Each of these ends it at once: the initialize behind it is never read.
      {{R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})", init}, prefix + "expected an initialize request, got tools/list", 0},
      {{call, init}, prefix + "expected an initialize request, got tools/call", 0},
      {{R"({"jsonrpc":"2.0","method":"notifications/initialized"})", init},
       prefix + "expected an initialize request, got the notification notifications/initialized", 0},
      {{"not json", init}, prefix + "the first message is not a JSON-RPC request", 0},
      {{R"([{"jsonrpc":"2.0","id":1,"method":"initialize"}])", init}, prefix + "the first message is not a JSON-RPC request", 0},
      // After the handshake any request is served.
      {{init, R"({"jsonrpc":"2.0","id":3,"method":"foo/bar"})"}, "", 2},
  };
  for (const auto& row : rows) {
    // front() on an empty vector is undefined, so the row without lines gets a label of its own.
    SCOPED_TRACE(row.lines.empty() ? "(no input)" : row.lines.front());
    established = 0;
    auto outcome = serve_lines(server, row.lines);
    EXPECT_EQ(outcome.status, row.status);
    // Exactly one call for a session that succeeds and none otherwise; the ping row has a reply
    // but still expects 0.
    EXPECT_EQ(established, row.status.empty() ? 1 : 0);
    // Counting line feeds counts replies, as each reply is one line.
    EXPECT_EQ(static_cast<std::size_t>(std::count(outcome.output.begin(), outcome.output.end(), '\n')), row.answers)
        << outcome.output;
  }
}

TEST(McpServerLayer, RevisionHelpers) {
  EXPECT_TRUE(mcp_server::protocol_version("2026-07-28"));
  EXPECT_TRUE(mcp_server::protocol_version("2027-01-01"));
  // An older revision is told apart from 2026-07-28 and the later date above.
  EXPECT_FALSE(mcp_server::protocol_version("2025-11-25"));
  EXPECT_EQ(mcp_srv::negotiate_version("2024-11-05"), "2024-11-05");
  // Asking for 2026-07-28 gives 2025-11-25, whereas 2024-11-05 is agreed to as it stands.
  EXPECT_EQ(mcp_srv::negotiate_version("2026-07-28"), "2025-11-25");
  EXPECT_EQ(mcp_srv::negotiate_version(""), "2025-11-25");
}

}  // namespace
