// The shared MCP server layer with a server of the test's own: what it adds
// to every server (the order of the tools, the result type, handler errors
// passed through unchanged), spoken to line by line in this process.
#include <gtest/gtest.h>

#include "mcp/server/server.hpp"

namespace {

namespace mcp_srv = mcp::server;
using ojson = nlohmann::ordered_json;

// Drives a server made of two lambdas through one Session, a JSON line at a time, and compares the
// replies as exact text. All rows share that session, so what an earlier row sets up is still
// there for the later ones and for the checks after the loop. The tool handler logs its calls,
// which shows which requests reached it and with what arguments. A second test checks the helpers
// that classify and negotiate protocol revisions.
TEST(McpServerLayer, ToolsInNameOrderAndWhatHandlersAnswer) {
  std::vector<std::string> calls;
  mcp_srv::Server server;
  server.info = {"layer-test", "1.0", "Nothing to say."};
  // zeta is listed before alpha here, while the tools/list row expects alpha first, so the sorted
  // order cannot come from this callback.
  server.tools = [] {
    return ojson::array({{{"name", "zeta"}, {"inputSchema", {{"type", "object"}}}},
                         {{"name", "alpha"}, {"inputSchema", {{"type", "object"}}}}});
  };
  // The log shows the arguments as the layer hands them over: missing and null both arrive as {},
  // while the array [1] arrives unchanged.
  server.call_tool = [&](const std::string& name, const ojson& arguments) -> mcp_srv::ToolAnswer {
    calls.push_back(name + " " + arguments.dump());
    if (name == "zeta") return std::unexpected(mcp_srv::RpcError{-32000, "boom", ojson{{"why", "test"}}});
    // A result type the handler set itself is the layer's to keep or drop.
    return ojson{{"resultType", "complete"}, {"content", ojson::array()}, {"isError", true}};
  };
  mcp_srv::Session session(server);
  // Spliced into the row with id 2 only. That reply keeps resultType; the row with id 1 gets the
  // same handler result without it.
  const std::string meta =
      R"("_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28","io.modelcontextprotocol/clientCapabilities":{}})";
  struct Row {
    std::string line;
    // nullopt means the line gets no reply at all, as for a response, a notification or a blank
    // line.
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
  for (const auto& row : rows) {
    SCOPED_TRACE(row.line);
    EXPECT_EQ(session.handle_line(row.line), row.answer);
  }
  // Six tools/call rows leave four entries: the unknown name ALPHA and the call without a name are
  // refused before the handler runs.
  EXPECT_EQ(calls, (std::vector<std::string>{"alpha {}", R"(alpha {"x":1})", "alpha {}", "zeta [1]"}));
  // Nothing here was an initialize, but the per-request call opened the session.
  EXPECT_TRUE(session.established());
  // The request named 2026-07-28, yet the agreed version reads 2025-11-25.
  EXPECT_EQ(session.agreed_version(), "2025-11-25");
}

TEST(McpServerLayer, RevisionHelpers) {
  EXPECT_TRUE(mcp::protocol_version("2026-07-28"));
  // A later date than 2026-07-28 counts too, so this is not a match against one fixed string.
  EXPECT_TRUE(mcp::protocol_version("2027-01-01"));
  EXPECT_FALSE(mcp::protocol_version("2025-11-25"));
  EXPECT_EQ(mcp_srv::negotiate_version("2024-11-05"), "2024-11-05");
  // 2026-07-28 passes protocol_version but is not agreed to here; the answer falls back to
  // 2025-11-25, while 2024-11-05 above is returned as asked.
  EXPECT_EQ(mcp_srv::negotiate_version("2026-07-28"), "2025-11-25");
  EXPECT_EQ(mcp_srv::negotiate_version(""), "2025-11-25");
}

}  // namespace
