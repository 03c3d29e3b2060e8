// The memory MCP server as agents meet it: the real orvane-desk started with
// --memory-mcp in a private HOME with bots and a real app.db, spoken to in
// JSON-RPC lines; what it wrote is read back from the file with sqlite3.
#include <gtest/gtest.h>

#include "memory/mcp_entry.hpp"
#include "memory/mcp_server.hpp"
#include "mcp_child.hpp"
#include "support/peers.hpp"
#include "util/utf8.hpp"

// A named namespace rather than an anonymous one: test files share unity
// batches, and the helpers' names must not reach the files after this one.
namespace memory_mcp_test {
using testing_support::ScratchDir;

// Each test starts one or more server processes in a private home, sends them requests and
// compares the answers, mostly byte for byte. A fixture writes the bots first, since a server
// looks up its bot there, and the tables of rows then run in order, often against a server that
// keeps its lists from one row to the next. After the calls, the tests check the exit status, the
// error stream and the rows left in app.db. The error text is collected by finish(), so it has to
// run before stderr_text() is compared.
const fs::path kGolden = fs::path(ORVANE_TEST_SOURCE_DIR) / "fixtures" / "memory_mcp";
// Pasted as it stands into the expected JSON replies below, so it must hold no quote, backslash or
// other character that JSON escapes.
const std::string kUnbound = "this session is not bound to a bot; the memory tool is unavailable";

// Gives each test its own home, so lists and pending writes of one test never show up in another.
// Within a test, all servers share that home and therefore one app.db.
class MemoryServerHome : public ::testing::Test {
 protected:
  // The four bots cover the ways a write can go: alpha and beta write at once, careful has
  // approval on and stages, tiny has a budget of 30 characters. The others pass a limit of 0,
  // which the replies show as 2200.
  void SetUp() override {
    write_bot(home.path(), "alpha", false);
    write_bot(home.path(), "beta", false);
    write_bot(home.path(), "careful", true);
    write_bot(home.path(), "tiny", false, 30);
  }
  // SetUp writes only the bot files; the database comes from the first server that opens it, so
  // query it after a server has answered.
  fs::path app_db() const { return home.path() / ".orvane-desk" / "app.db"; }
  // Reads the file through sqlite3 rather than through the server's own code, so it sees what was
  // really stored. The result is one line for each row, columns split by "|", and an empty string
  // when no row matches.
  std::string sql(const std::string& statements) {
    return testing_support::sqlite_script(app_db(), statements, scratch.path());
  }
  // Starts a server and completes the handshake, so the caller can go straight to tool calls. The
  // mode switch is put in front here; `args` must not hold it. Tests about the handshake itself,
  // or about sessions without one, build MemoryServerChild directly instead.
  std::unique_ptr<MemoryServerChild> start(std::vector<std::string> args,
                                           const std::map<std::string, std::string>& env = {}) {
    args.insert(args.begin(), "--memory-mcp");
    auto child = std::make_unique<MemoryServerChild>(home.path(), args, env);
    auto init = child->initialize();
    // 2025-06-18 is what initialize() asks for by default, and a known revision comes back
    // unchanged. A mismatch is reported but does not stop the test.
    EXPECT_EQ(init["result"]["protocolVersion"], "2025-06-18") << init.dump();
    return child;
  }

  // These members outlive the locals of a test body, so the child processes have been waited for
  // or killed before the folders they use go away.
  ScratchDir home{"memory-mcp-home"};
  ScratchDir scratch{"memory-mcp-sql"};
};

// Calls the functions in this process, without a server. The lengths are counted in characters,
// not bytes, and catch an edit that changes them; an edit of equal length is left to the golden
// files, which hold the full answers.
TEST(MemoryMcpTexts, ServerInformationAndToolAsPublished) {
  auto info = memory::mcp::server_info();
  EXPECT_EQ(info.name, "pallix-memory");
  EXPECT_EQ(info.version, "0.2.0");
  EXPECT_EQ(util::count_chars(info.instructions), 216u);
  auto tool = memory::mcp::memory_tool();
  EXPECT_EQ(util::count_chars(tool["description"].get<std::string>()), 771u);
  // Generated once and shared.
  EXPECT_EQ(&memory::mcp::memory_input_schema(), &memory::mcp::memory_input_schema());
}

// A revision the handshake knows is echoed. Anything else gets 2025-11-25, whether newer or older:
// 1999-01-01 does, and so does 2026-07-28, which the server supports only in the per-request form.
TEST_F(MemoryServerHome, InitializeSettlesTheRevision) {
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"2024-11-05", "2024-11-05"}, {"2025-03-26", "2025-03-26"}, {"2025-06-18", "2025-06-18"},
      {"2025-11-25", "2025-11-25"}, {"2026-07-28", "2025-11-25"}, {"1999-01-01", "2025-11-25"},
  };
  for (const auto& [asked, agreed] : rows) {
    SCOPED_TRACE(asked);
    // A new process for each row, as the handshake belongs to one session. The initialized
    // notification is not sent here, and the exit status must still be 0: the answered request is
    // enough.
    MemoryServerChild child(home.path(), {"--memory-mcp", "--bot-id", "alpha"});
    auto answer = child.request("initialize", initialize_params(asked));
    EXPECT_EQ(answer["result"]["protocolVersion"], agreed) << answer.dump();
    EXPECT_EQ(child.finish(), 0);
  }
}

// Pins the exact bytes of the two answers, key order included, so any change to the instructions,
// the tool description or the schema needs new golden files.
TEST_F(MemoryServerHome, InitializeAndToolListMatchTheGoldenFiles) {
  MemoryServerChild child(home.path(), {"--memory-mcp", "--bot-id", "alpha"});
  // Sent by hand rather than through request(), because the id is part of the answer and so of the
  // golden file: 1 here and 2 for the tool list.
  child.send({{"jsonrpc", "2.0"}, {"id", 1}, {"method", "initialize"}, {"params", initialize_params("2025-03-26")}});
  // next_line() returns the line without its newline, while the golden file ends with one.
  EXPECT_EQ(child.next_line() + "\n", testing_support::read_file(kGolden / "initialize.json"));
  child.send({{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}});
  child.send({{"jsonrpc", "2.0"}, {"id", 2}, {"method", "tools/list"}});
  EXPECT_EQ(child.next_line() + "\n", testing_support::read_file(kGolden / "tools_list.json"));
  EXPECT_EQ(child.finish(), 0);
  EXPECT_EQ(child.stderr_text(), "");
}

// Runs one table of requests in two forms: the plain one that relies on the handshake, and the one
// that carries its revision and capabilities in `_meta`. One server takes all rows, so a session
// that began with initialize must accept both forms side by side.
TEST_F(MemoryServerHome, RequestRulesAndDefaultAnswers) {
  auto child = start({"--bot-id", "alpha"});
  // The order counts, as this array is compared as text in the discovery answer and in the data of
  // the unsupported version error.
  const ojson versions = {"2024-11-05", "2025-03-26", "2025-06-18", "2025-11-25", "2026-07-28"};
  // The error lists the missing fields in this order, revision first, when `_meta` is absent
  // altogether.
  const std::string both = std::string(kMetaVersion) + ", " + kMetaCaps;
  // The message of a -32601 error is just the name of the method that was asked for.
  auto not_found = [](const std::string& method) { return ojson{{"code", -32601}, {"message", method}}; };
  struct Row {
    std::string method;
    ojson params;
    std::optional<ojson> meta;
    ojson expected;  // {"result": ...} or {"error": ...}
  };
  const ojson discovered = {{"supportedVersions", versions},
                            {"capabilities", {{"tools", ojson::object()}}},
                            {"serverInfo", {{"name", "pallix-memory"}, {"version", "0.2.0"}}},
                            {"instructions", memory::mcp::server_info().instructions}};
  // array() makes a list of one tool explicit; plain braces around a single JSON value may be
  // taken as a copy of that value.
  const ojson tools = ojson::array({memory::mcp::memory_tool()});
  const ojson add = {{"name", "memory"}, {"arguments", {{"action", "add"}, {"target", "user"}, {"content", "tea"}}}};
  // The list costs the entry's characters plus 2: "tea" has 3, which gives 5. Both add rows expect
  // this same figure, so adding an entry that is already there succeeds without counting twice.
  const std::string added = R"({"success":true,"usage":"5/1375"})";
  // The extra pair of braces around the text item matters: without it the library would build an
  // object where the protocol has an array with one object.
  const ojson add_result = {{"content", {{{"type", "text"}, {"text", added}}}}, {"isError", false}};
  // The same outcome in the per-request form, which puts `resultType` ahead of the other keys.
  const ojson add_again_result = {{"resultType", "complete"},
                                  {"content", {{{"type", "text"}, {"text", added}}}},
                                  {"isError", false}};
  // Lacks the required `action`. Arguments of the wrong shape end in a JSON-RPC error in both
  // forms, unlike well-formed arguments with a bad value, which come back as a tool result with
  // isError set.
  const ojson bad_args = {{"name", "memory"}, {"arguments", {{"target", "user"}}}};
  // The rows show the order of the checks. A `_meta` with revision 2024-01-01 and no capabilities
  // gets -32022, so the revision is judged before the missing field; with 2026-07-28 the same gap
  // gets -32602. `ping` answers in the plain form but is an unknown method in the per-request
  // form. Tool names are matched by exact case, so "Memory" is not found. Keep the two "tea" rows
  // in this order if their contents ever change, since the list carries over.
  const std::vector<Row> rows = {
      {"server/discover", nullptr, std::nullopt,
       {{"error", {{"code", -32602}, {"message", "request _meta is missing or has malformed required fields: " + both}}}}},
      {"server/discover", nullptr, ojson{{kMetaVersion, "2026-07-28"}},
       {{"error",
         {{"code", -32602},
          {"message", std::string("request _meta is missing or has malformed required fields: ") + kMetaCaps}}}}},
      {"server/discover", nullptr, ojson{{kMetaVersion, "2026-07-28"}, {kMetaCaps, "all"}},
       {{"error",
         {{"code", -32602},
          {"message", std::string("request _meta is missing or has malformed required fields: ") + kMetaCaps}}}}},
      {"server/discover", nullptr, per_request_meta(), {{"result", discovered}}},
      {"ping", nullptr, ojson{{kMetaVersion, "2024-01-01"}},
       {{"error",
         {{"code", -32022},
          {"message", "Unsupported protocol version"},
          {"data", {{"requested", "2024-01-01"}, {"supported", versions}}}}}}},
      {"ping", nullptr, std::nullopt, {{"result", ojson::object()}}},
      {"ping", nullptr, per_request_meta(), {{"error", not_found("ping")}}},
      {"ping", nullptr, ojson{{kMetaVersion, "2026-07-28"}},
       {{"error",
         {{"code", -32602},
          {"message", std::string("request _meta is missing or has malformed required fields: ") + kMetaCaps}}}}},
      {"resources/subscribe", {{"uri", "x"}}, per_request_meta(), {{"error", not_found("resources/subscribe")}}},
      {"resources/unsubscribe", {{"uri", "x"}}, per_request_meta(), {{"error", not_found("resources/unsubscribe")}}},
      {"tools/list", nullptr, std::nullopt, {{"result", {{"tools", tools}}}}},
      {"tools/list", nullptr, per_request_meta(),
       {{"result", {{"tools", tools}, {"ttlMs", 0}, {"cacheScope", "public"}}}}},
      {"tools/call", add, std::nullopt, {{"result", add_result}}},
      {"tools/call", add, per_request_meta(), {{"result", add_again_result}}},
      {"tools/call", {{"name", "Memory"}, {"arguments", add["arguments"]}}, std::nullopt,
       {{"error", {{"code", -32602}, {"message", "tool not found"}}}}},
      {"tools/call", bad_args, std::nullopt,
       {{"error", {{"code", -32602}, {"message", "failed to deserialize parameters: missing field `action`"}}}}},
      {"tools/call", bad_args, per_request_meta(),
       {{"error", {{"code", -32602}, {"message", "failed to deserialize parameters: missing field `action`"}}}}},
      {"tools/call", {{"name", "memory"}, {"arguments", {{"action", 1}, {"target", "user"}}}}, std::nullopt,
       {{"error",
         {{"code", -32602},
          {"message", "failed to deserialize parameters: invalid type for `action`: a number, expected a string"}}}}},
      {"tools/call", {{"name", "memory"}, {"arguments", {{"action", "add"}, {"target", "user"}, {"content", 5}}}},
       std::nullopt,
       {{"error",
         {{"code", -32602},
          {"message",
           "failed to deserialize parameters: invalid type for `content`: a number, expected a string or null"}}}}},
      {"tools/call", {{"name", "memory"}, {"arguments", ojson::array()}}, std::nullopt,
       {{"error",
         {{"code", -32602},
          {"message", "failed to deserialize parameters: invalid type: an array, expected an object"}}}}},
      {"prompts/list", nullptr, std::nullopt, {{"result", {{"prompts", ojson::array()}}}}},
      {"resources/list", nullptr, std::nullopt, {{"result", {{"resources", ojson::array()}}}}},
      {"resources/templates/list", nullptr, std::nullopt, {{"result", {{"resourceTemplates", ojson::array()}}}}},
      {"completion/complete", {{"ref", {{"type", "ref/prompt"}, {"name", "x"}}}}, std::nullopt,
       {{"result", {{"completion", {{"values", ojson::array()}}}}}}},
      {"prompts/get", {{"name", "x"}}, std::nullopt, {{"error", not_found("prompts/get")}}},
      {"resources/read", {{"uri", "x"}}, std::nullopt, {{"error", not_found("resources/read")}}},
      {"resources/subscribe", {{"uri", "x"}}, std::nullopt, {{"error", not_found("resources/subscribe")}}},
      {"resources/unsubscribe", {{"uri", "x"}}, std::nullopt, {{"error", not_found("resources/unsubscribe")}}},
      {"logging/setLevel", {{"level", "debug"}}, std::nullopt, {{"error", not_found("logging/setLevel")}}},
      {"subscriptions/listen", nullptr, std::nullopt, {{"error", not_found("subscriptions/listen")}}},
      {"tasks/get", {{"taskId", "t"}}, std::nullopt, {{"error", not_found("tasks/get")}}},
      {"tasks/update", {{"taskId", "t"}}, std::nullopt, {{"error", not_found("tasks/update")}}},
      {"tasks/cancel", {{"taskId", "t"}}, std::nullopt, {{"error", not_found("tasks/cancel")}}},
      {"foo/bar", nullptr, std::nullopt, {{"error", not_found("foo/bar")}}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.method + (row.meta ? " " + row.meta->dump() : ""));
    auto answer = child->request(row.method, row.params, row.meta);
    // The envelope is dropped because the id grows with each request, and request() has already
    // compared it. What remains is compared as text, so the order of keys has to match too.
    answer.erase("jsonrpc");
    answer.erase("id");
    EXPECT_EQ(answer.dump(), row.expected.dump());
  }

  // Notifications get no answer; a line that is not JSON gets -32700 with id null.
  child->send({{"jsonrpc", "2.0"}, {"method", "notifications/cancelled"}, {"params", {{"requestId", 99}}}});
  // Broken in two ways: first text that is not JSON, then bytes that can never be UTF-8.
  child->send_line("{not json");
  child->send_line("\xff\xfe");
  // Longer than the 16 MiB a line may take: dropped as it streams in.
  child->send_line(R"({"jsonrpc":"2.0","id":77,"method":"ping","params":{"pad":")" + std::string(17u << 20, 'x') + R"("}})");
  // Three bad lines, three errors. The cancelled notification was sent before them, so an answer
  // to it would arrive first and fail the comparison.
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(child->next_line(), R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}})");
  // The session must survive the bad lines. request() also checks the id, so a stray fourth error
  // left in the pipe would show up here.
  auto pong = child->request("ping");
  EXPECT_EQ(pong["result"], ojson::object()) << pong.dump();
  EXPECT_EQ(child->finish(), 0);
  EXPECT_EQ(child->stderr_text(), "");
}

// Four servers with different bindings run at the same time on one app.db. The rows build on each
// other: the refused calls come first and leave alpha at 0, then its entry is added, replaced and
// finally searched in vain.
TEST_F(MemoryServerHome, ToolCallEdgeCases) {
  auto alpha = start({"--bot-id", "alpha"});
  auto careful = start({"--bot-id", "careful"});
  auto tiny = start({"--bot-id", "tiny"});
  auto unbound = start({});
  // An unbound server has no list to measure, so this text stands where the other replies give
  // figures.
  const std::string unbound_usage = "unknown (memory target requires a bot id)";
  struct Row {
    // Not owned; the servers above live until the end of the test, longer than the rows.
    MemoryServerChild* child;
    ojson arguments;
    std::string text;
  };
  // Usage is each entry's characters plus 2, and 1 more between entries. For tiny, "first note"
  // gives 10 + 2 = 12, "second" adds 6 + 3 for 21, and the 19 characters of the third would add
  // 22, so 43 is over 30 and nothing is stored. A null content counts as absent, and the unknown
  // key `extra` is ignored. The unbound server refuses before it looks at action or target, so
  // nonsense values get the same reply as a proper call.
  const std::vector<Row> rows = {
      {alpha.get(), {{"action", "Add"}, {"target", "memory"}, {"content", "x"}},
       R"j({"success":false,"usage":"0/2200","error":"unknown action \"Add\" (expected add|replace|remove)"})j"},
      {alpha.get(), {{"action", "add"}, {"target", "User"}, {"content", "x"}},
       R"({"success":false,"usage":"0/2200","error":"unknown memory target: User"})"},
      {alpha.get(), {{"action", "add"}, {"target", "memory"}},
       R"({"success":false,"usage":"0/2200","error":"add requires content"})"},
      {alpha.get(), {{"action", "add"}, {"target", "user"}, {"content", nullptr}},
       R"({"success":false,"usage":"0/1375","error":"add requires content"})"},
      {alpha.get(), {{"action", "replace"}, {"target", "memory"}},
       R"({"success":false,"usage":"0/2200","error":"replace requires old_text"})"},
      {alpha.get(), {{"action", "replace"}, {"target", "memory"}, {"old_text", "a"}},
       R"j({"success":false,"usage":"0/2200","error":"replace requires content (the full new entry)"})j"},
      {alpha.get(), {{"action", "remove"}, {"target", "memory"}, {"content", "a"}},
       R"({"success":false,"usage":"0/2200","error":"remove requires old_text"})"},
      {unbound.get(), {{"action", "add"}, {"target", "user"}, {"content", "x"}},
       R"({"success":false,"usage":")" + unbound_usage + R"(","error":")" + kUnbound + R"("})"},
      {unbound.get(), {{"action", "nonsense"}, {"target", "nowhere"}},
       R"({"success":false,"usage":")" + unbound_usage + R"(","error":")" + kUnbound + R"("})"},
      // Written at once: the entry exists and the reply has no `pending`.
      {alpha.get(), {{"action", "add"}, {"target", "memory"}, {"content", "likes tea"}, {"extra", 1}},
       R"({"success":true,"usage":"11/2200"})"},
      {alpha.get(), {{"action", "replace"}, {"target", "memory"}, {"old_text", "tea"}, {"content", "likes green tea"}},
       R"({"success":true,"usage":"17/2200"})"},
      // Staged: pending, and the usage of the list as it stands.
      {careful.get(), {{"action", "add"}, {"target", "memory"}, {"content", "prefers tabs"}},
       R"({"success":true,"usage":"0/2200","pending":true})"},
      // Over the budget of 30: the entries come back, the usage unchanged.
      {tiny.get(), {{"action", "add"}, {"target", "memory"}, {"content", "first note"}},
       R"({"success":true,"usage":"12/30"})"},
      {tiny.get(), {{"action", "add"}, {"target", "memory"}, {"content", "second"}},
       R"({"success":true,"usage":"21/30"})"},
      {tiny.get(), {{"action", "add"}, {"target", "memory"}, {"content", "a much longer third"}},
       R"({"success":false,"usage":"21/30","error":"memory is full: 43/30 chars; merge or remove entries first",)"
       R"("current_entries":["first note","second"]})"},
      {alpha.get(), {{"action", "remove"}, {"target", "memory"}, {"old_text", "coffee"}},
       R"({"success":false,"usage":"17/2200","error":"no entry contains \"coffee\""})"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.arguments.dump());
    auto [text, is_error] = row.child->call(row.arguments);
    EXPECT_EQ(text, row.text);
    // The flag of the tool result has to agree with the `success` field inside its text.
    EXPECT_EQ(is_error, text.find(R"("success":false)") != std::string::npos);
  }
  // One row for alpha, because replace changed the entry instead of adding a second. The refused
  // third note of tiny is absent, and so is the staged write of careful, which sits in the other
  // table.
  EXPECT_EQ(sql("SELECT bot_id, content, source FROM memory_entries ORDER BY created_at, content;"),
            "alpha|likes green tea|agent\ntiny|first note|agent\ntiny|second|agent\n");
  EXPECT_EQ(sql("SELECT bot_id, op, content, origin FROM pending_memory_writes;"), "careful|add|prefers tabs|agent\n");
  for (auto* child : {alpha.get(), careful.get(), tiny.get(), unbound.get()}) EXPECT_EQ(child->finish(), 0);
  EXPECT_EQ(unbound->stderr_text(),
            "[memory] no bot bound (--bot-id / PALLIX_MEMORY_BOT); target=memory will be refused\n");
  EXPECT_EQ(alpha->stderr_text(), "");
}

// The rows fix how the bot is chosen. Values are trimmed, a blank one counts as none, and the
// first `--bot-id` that is not blank wins, ahead of the variable. Only the form with a separate
// value is read: `--bot-id=alpha` is passed over and the variable's beta is bound.
TEST_F(MemoryServerHome, StartupBindsTheBot) {
  const std::string notice = "[memory] no bot bound (--bot-id / PALLIX_MEMORY_BOT); target=memory will be refused\n";
  struct Row {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::string bound;  // "" when none
  };
  // The literal "\xff" "alpha" is split on purpose of the language: in one piece the escape would
  // swallow the "a" as another hex digit. The byte makes the variable invalid UTF-8, and the
  // server then starts unbound.
  const std::vector<Row> rows = {
      {{"--bot-id", "  "}, {}, ""},
      {{"--bot-id", "", "--bot-id", "alpha"}, {}, "alpha"},
      {{"--bot-id", "alpha", "--bot-id", "beta"}, {}, "alpha"},
      {{"--bot-id", " beta\t"}, {{"PALLIX_MEMORY_BOT", "alpha"}}, "beta"},
      {{"--bot-id=alpha"}, {{"PALLIX_MEMORY_BOT", "beta"}}, "beta"},
      {{}, {{"PALLIX_MEMORY_BOT", " alpha "}}, "alpha"},
      {{}, {{"PALLIX_MEMORY_BOT", "  "}}, ""},
      {{"--bot-id"}, {{"PALLIX_MEMORY_BOT", "\xff" "alpha"}}, ""},
      {{}, {}, ""},
  };
  int n = 0;
  for (const auto& row : rows) {
    std::string label;
    // The brackets keep blank and empty values visible in a failure message.
    for (const auto& a : row.args) label += "[" + a + "]";
    for (const auto& [k, v] : row.env) label += " " + k + "=[" + v + "]";
    SCOPED_TRACE(label);
    auto child = start(row.args, row.env);
    // All rows share one database, so each needs a note of its own for the query below to find
    // only what this server wrote.
    const std::string note = "note " + std::to_string(++n);
    auto [text, is_error] = child->call({{"action", "add"}, {"target", "memory"}, {"content", note}});
    EXPECT_EQ(is_error, row.bound.empty()) << text;
    EXPECT_EQ(child->finish(), 0);
    EXPECT_EQ(child->stderr_text(), row.bound.empty() ? notice : "");
    // Proves which bot was bound by where the entry landed. This works because alpha and beta
    // write without approval; a bot that stages would leave no row here.
    EXPECT_EQ(sql("SELECT bot_id FROM memory_entries WHERE content = '" + note + "';"),
              row.bound.empty() ? "" : row.bound + "\n");
  }
}

// The status is 0 once the server has had a session, either through initialize or through a
// request that carries its own `_meta`, and 1 when the input ends before that or the database does
// not open.
TEST_F(MemoryServerHome, ExitStatusFollowsTheSession) {
  // Input closed after initialize: 0.
  {
    MemoryServerChild child(home.path(), {"--memory-mcp", "--bot-id", "alpha"});
    child.initialize();
    EXPECT_EQ(child.finish(), 0);
    EXPECT_EQ(child.stderr_text(), "");
  }
  // Before it, with an answered request or none: 1, with the reason.
  for (bool pinged : {false, true}) {
    SCOPED_TRACE(pinged);
    MemoryServerChild child(home.path(), {"--memory-mcp", "--bot-id", "alpha"});
    if (pinged) {
      // A plain ping is answered before the handshake but does not start a session, so the exit
      // below is still 1.
      EXPECT_EQ(child.request("ping")["result"], ojson::object());
    }
    EXPECT_EQ(child.finish(), 1);
    EXPECT_EQ(child.stderr_text(),
              "[memory] MCP server exited: MCP initialize: the input ended before an initialize request\n");
  }
  // A client of the per-request revisions never sends initialize.
  {
    MemoryServerChild child(home.path(), {"--memory-mcp", "--bot-id", "alpha"});
    EXPECT_EQ(child.request("tools/list", nullptr, per_request_meta())["result"]["cacheScope"], "public");
    EXPECT_EQ(child.finish(), 0);
  }
  // app.db that cannot be opened.
  {
    ScratchDir other("memory-mcp-bad-db");
    // A directory in place of the file makes opening fail whatever rights the test runs with.
    fs::create_directories(other.path() / ".orvane-desk" / "app.db");
    MemoryServerChild child(other.path(), {"--memory-mcp", "--bot-id", "alpha"});
    EXPECT_EQ(child.finish(), 1);
    // rfind with position 0 tests for a prefix; the rest of the line is the database's own reason
    // and is left open.
    EXPECT_EQ(child.stderr_text().rfind("[memory] MCP server exited: open app db: ", 0), 0u) << child.stderr_text();
  }
}

// A bot that is named but does not load never lets a write through unreviewed.
TEST_F(MemoryServerHome, UnloadableBotStagesEveryWrite) {
  // The JSON stops after a comma, so this bot exists on disk but cannot be parsed, while "ghost"
  // has no folder at all. Both must end the same way.
  testing_support::write_file(home.path() / ".orvane-desk" / "bots" / "broken" / "bot.json", "{\"id\": \"broken\",");
  for (const std::string bot : {"ghost", "broken"}) {
    SCOPED_TRACE(bot);
    auto child = start({"--bot-id", bot});
    auto [text, is_error] = child->call({{"action", "add"}, {"target", "memory"}, {"content", "from " + bot}});
    // Pending although no approval setting could be read: with the bot's file unusable, staging is
    // the fallback. The usage shows the default budget of 2200.
    EXPECT_EQ(text, R"({"success":true,"usage":"0/2200","pending":true})");
    EXPECT_FALSE(is_error);
    auto [user_text, user_error] = child->call({{"action", "add"}, {"target", "user"}, {"content", "user " + bot}});
    EXPECT_EQ(user_text, R"({"success":true,"usage":"0/1375","pending":true})");
    EXPECT_EQ(child->finish(), 0);
  }
  EXPECT_EQ(sql("SELECT count(*) FROM memory_entries;"), "0\n");
  // A write to the user list is stored with an empty bot id, hence the two bars in a row. Sorting
  // by content puts "from" before "user" when a bot's two writes share a timestamp.
  EXPECT_EQ(sql("SELECT target, bot_id, content, origin FROM pending_memory_writes ORDER BY created_at, content;"),
            "memory|ghost|from ghost|agent\nuser||user ghost|agent\n"
            "memory|broken|from broken|agent\nuser||user broken|agent\n");
}

// The entries the engines hand their agents start servers bound to the bot:
// by its argument, or by the variable the agent passes on.
TEST_F(MemoryServerHome, EngineEntriesStartBoundServers) {
  auto by_argument = memory::mcp::memory_server_args_for_bot("alpha");
  auto by_variable = memory::mcp::memory_server_args();
  // Both results have to hold before the lines below reach into them, so this stops the test
  // instead of only reporting.
  ASSERT_TRUE(by_argument && by_variable);
  // In this process the entry names the test program; the desktop's is orvane-desk.
  EXPECT_EQ(by_argument->command, fs::read_symlink("/proc/self/exe").string());
  struct Row {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
  };
  for (const Row& row : {Row{by_argument->args, {}}, Row{by_variable->args, {{"PALLIX_MEMORY_BOT", "alpha"}}}}) {
    // Only the arguments of the entry are used, with orvane-desk as the program. They are passed
    // unchanged, not through start(), so the entry itself has to contain the switch that selects
    // the server mode.
    MemoryServerChild child(home.path(), row.args, row.env);
    child.initialize();
    // The number of arguments tells the two notes apart, which holds as long as the two entries
    // differ in length.
    const std::string note = "via " + std::to_string(row.args.size());
    EXPECT_EQ(child.call({{"action", "add"}, {"target", "memory"}, {"content", note}}).second, false);
    EXPECT_EQ(child.finish(), 0);
    EXPECT_EQ(sql("SELECT bot_id, source FROM memory_entries WHERE content = '" + note + "';"), "alpha|agent\n");
  }
}

// The MCP SDK's client over its stdio transport, started on the entry the
// engines hand their agents: the SDK's schema checks pass on every answer.
TEST_F(MemoryServerHome, TheSdkClientTalksToTheServer) {
  // Comes first because run_sdk_client() reports a missing node as a failure and leaves the
  // skipping to its caller.
  MCP_REQUIRE_SDK();
  auto entry = memory::mcp::memory_server_args_for_bot("alpha");
  ASSERT_TRUE(entry) << entry.error();
  // Replaces the entry's command, which names the test program in this process, and keeps its
  // arguments.
  std::vector<std::string> server = {ORVANE_DESK_EXE};
  server.insert(server.end(), entry->args.begin(), entry->args.end());
  auto run = run_sdk_client("mcp_sdk_memory_client.mjs", server, home_env(home.path()));
  ASSERT_TRUE(run) << run.error();
  // Not const, because looking up an absent key is only allowed on a mutable value; there it
  // yields null and the comparison fails normally.
  auto& seen = *run;
  EXPECT_EQ(seen["server"].dump(), R"({"name":"pallix-memory","version":"0.2.0"})");
  EXPECT_EQ(seen["capabilities"].dump(), R"({"tools":{}})");
  EXPECT_EQ(seen["instructions"], memory::mcp::server_info().instructions);
  EXPECT_EQ(seen["tools"].dump(), R"(["memory"])");
  EXPECT_EQ(seen["required"].dump(), R"(["action","target"])");
  // Parsing and dumping again removes the layout of the literal but keeps its key order, so both
  // sides compare in compact form. The third call leaves the user list empty, which is why the
  // fourth finds no "green" and the count below is 0.
  EXPECT_EQ(seen["calls"].dump(), ojson::parse(R"([
    {"text":"{\"success\":true,\"usage\":\"13/1375\"}","isError":false},
    {"text":"{\"success\":true,\"usage\":\"19/1375\"}","isError":false},
    {"text":"{\"success\":true,\"usage\":\"0/1375\"}","isError":false},
    {"text":"{\"success\":false,\"usage\":\"0/1375\",\"error\":\"no entry contains \\\"green\\\"\"}","isError":true}
  ])").dump());
  EXPECT_EQ(sql("SELECT count(*) FROM memory_entries;"), "0\n");
}

}  // namespace memory_mcp_test
