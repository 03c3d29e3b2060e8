// The pi and oh-my-pi adapter: the turn command and its payload, chunk
// reassembly, the RPC event mapping and the ask bridge on disk.
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "computer_use/mcp_entry.hpp"
#include "engine/adapters.hpp"
#include "engine/agents/pi_family/adapter.hpp"
#include "engine/agents/pi_family/ask_bridge.hpp"
#include "engine/agents/pi_family/events.hpp"
#include "engine/run/launch.hpp"
#include "memory/mcp_entry.hpp"
#include "platform/env.hpp"
#include "engine/support.hpp"
#include "support/temp_home.hpp"
#include "util/base64.hpp"

namespace fs = std::filesystem;
using engine::EngineRecord;
using engine::LaunchRequest;
using engine_test::describe;
using testing_support::ScratchDir;
using Args = std::vector<std::string>;
using Json = nlohmann::ordered_json;

namespace {

// A scratch application home for the ask bridge, and a recording injector.
struct PiHome {
  // Declared before ws, which is built from it, and so destroyed after it. The destructor body has
  // put both hooks back by the time this folder goes away.
  ScratchDir dir{"pi-family"};
  fs::path ws = dir / "ws";
  // One entry for each call of the injector, holding the servers it was given. The outer size
  // therefore counts calls, and an empty inner list means a call with no servers, not a missing
  // call.
  std::vector<std::vector<mcp_server::InternalMcpServer>> injected;
  // These two initialisers read the hooks before the constructor body replaces them, so they hold
  // the values that were in force outside the fixture.
  engine::pi_family::McpInjector saved = engine::pi_family::mcp_injector();
  std::function<fs::path()> saved_dir = engine::pi_family::extension_dir();
  PiHome() {
    fs::create_directories(ws);
    // Both hooks capture this, so the fixture must stay at one address while they are installed:
    // copying or moving it would leave them tied to the first object. The folder named here is not
    // created by the fixture, only ws is.
    engine::pi_family::extension_dir() = [this] { return dir / ".orvane-desk" / "pi-extensions"; };
    // Reports success with a null injection. The command build goes on as if the servers had been
    // placed, while nothing is written into the workspace and there is nothing to give back.
    engine::pi_family::mcp_injector() = [this](const fs::path&, const std::vector<mcp_server::InternalMcpServer>& s)
        -> util::Result<std::shared_ptr<engine::ComputerUseInjection>> {
      injected.push_back(s);
      return std::shared_ptr<engine::ComputerUseInjection>();
    };
  }
  ~PiHome() {
    // Without this the global hooks would keep a dangling this, and the next test to build a
    // command would call into a destroyed fixture.
    engine::pi_family::mcp_injector() = saved;
    engine::pi_family::extension_dir() = saved_dir;
  }
  // The value expected after --extension in the command cases. Call it while the fixture is alive,
  // so that it is worked out with the scratch extension folder in place.
  std::string bridge() const { return engine::pi_family::ask_bridge_path().string(); }
};

// Handed to build_turn_command as the agent's program. The tests here only compare the path in the
// built command and do not start it.
std::string program() { return testing_support::peer_program("agent_peer").string(); }

// Feeds all lines to the one adapter passed in, so chunks buffered from one line are still there
// for the next. Records are compared as the text describe gives, in the order they were appended.
std::vector<std::string> records_of(const engine::EngineAdapter& adapter, const std::vector<std::string>& lines) {
  std::vector<EngineRecord> out;
  for (auto& l : lines) adapter.parse_output_line(l, out);
  std::vector<std::string> got;
  for (auto& r : out) got.push_back(describe(r));
  return got;
}

// Calls the event mapping directly, without an adapter, so chunk reassembly plays no part. The
// engine name matters, since pi and omp map some of the same events differently.
std::vector<std::string> event_records(const std::string& line, const std::string& engine = "omp") {
  std::vector<EngineRecord> out;
  engine::pi_family::handle_stdout_line(engine, line, out);
  std::vector<std::string> got;
  for (auto& r : out) got.push_back(describe(r));
  return got;
}

// The data goes in as given, not encoded here, so a case can pass broken Base64. Index and count
// are 64-bit to allow a count of 10^12, and the type can be changed to make a line that only
// resembles a chunk.
std::string chunk(const std::string& id, std::uint64_t index, std::uint64_t count, const std::string& data,
                  const std::string& type = "rpc_chunk") {
  return Json{{"type", type}, {"chunkId", id}, {"index", index}, {"count", count}, {"data", data}}.dump();
}

// The expected stdin lines are compared as exact text, so the order of the keys counts as well as
// their values. They are joined with a newline between them and none after the last.
const std::string kState = R"({"id":"pallix-state","type":"get_state"})";
const std::string kNegotiate = R"({"id":"pallix-negotiate","type":"negotiate_protocol","protocolVersion":2})";
// The message matches the prompt the case loop sets on each request; change both together.
const std::string kPrompt = R"({"id":"pallix-prompt","type":"prompt","message":"hi"})";
// One message covers several refusals: constraints on omp, an empty list, a tool outside the four
// named, and constraints combined with computer use.
const std::string kReadOnly = "read-only tool constraints require Pi built-in read/grep/find/ls tools without computer use";

}  // namespace

TEST(PiFamilyCommand, ArgumentsAndPayload) {
  PiHome home;
  // Taken once, after the fixture has set the extension folder, and used in the table as the
  // expected argument.
  const auto b = home.bridge();
  // A 1x1 PNG in the workspace.
  const std::string png = *util::base64_decode(
      "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==");
  // Must exist before the loop runs, because the image case names it only as a.png and relies on
  // the request's workspace to find it.
  testing_support::write_file(home.ws / "a.png", png);
  // Built with ordered JSON so that the keys come out in the order the payload is expected to
  // have. The images key follows the message, and the data is the file's bytes encoded again.
  const std::string image_line = Json{{"id", "pallix-prompt"},
                                      {"type", "prompt"},
                                      {"message", "hi"},
                                      {"images", Json::array({Json{{"type", "image"},
                                                                   {"data", util::base64_encode(png)},
                                                                   {"mimeType", "image/png"}}})}}
                                     .dump();
  struct Case {
    std::string label;
    std::string engine;
    // Applied after the workspace and the prompt are set, so a case states only what differs from
    // a plain request.
    std::function<void(LaunchRequest&)> edit;
    Args args;                // after the program
    // An empty payload also means that stdin must not be kept open, which is how the plan cases in
    // acp mode are told apart from the rpc ones.
    std::string payload;      // "" for none
    // When this is set, args and payload are not looked at. The value <loader> asks for a failure
    // without fixing its text.
    std::string error;        // the build's failure, when it fails
  };
  // The payload order is part of the expectation. For omp the negotiation comes first, then the
  // state request, then the turn itself; pi sends no negotiation. A compact request takes the
  // place of the prompt line and is not added to it.
  const std::vector<Case> cases = {
      {"pi plain", "pi", [](auto&) {}, {"--mode", "rpc", "--extension", b}, kState + "\n" + kPrompt, ""},
      {"omp plain", "omp", [](auto&) {}, {"--mode", "rpc-ui", "--extension", b},
       kNegotiate + "\n" + kState + "\n" + kPrompt, ""},
      {"pi read-only with model and effort", "pi",
       [](auto& r) {
         // A constrained pi run gets --no-extensions and no bridge path. The effort shows two
         // treatments of one value: the argument keeps " high " with its blanks, while the
         // set_thinking_level line carries "high" and goes before the state request.
         r.allowed_tools = std::vector<std::string>{"read", "ls"};
         r.model = "m";
         r.effort = " high ";
       },
       {"--no-extensions", "--tools", "read,ls", "--mode", "rpc", "--model", "m", "--thinking", " high "},
       R"({"id":"pallix-effort","type":"set_thinking_level","level":"high"})" "\n" + kState + "\n" + kPrompt, ""},
      {"pi duplicate constraints kept", "pi", [](auto& r) { r.allowed_tools = std::vector<std::string>{"grep", "grep"}; },
       {"--no-extensions", "--tools", "grep,grep", "--mode", "rpc"}, kState + "\n" + kPrompt, ""},
      {"omp constrained", "omp", [](auto& r) { r.allowed_tools = std::vector<std::string>{"read"}; }, {}, "", kReadOnly},
      {"empty constraints", "pi", [](auto& r) { r.allowed_tools = std::vector<std::string>{}; }, {}, "", kReadOnly},
      {"a writing tool", "pi", [](auto& r) { r.allowed_tools = std::vector<std::string>{"read", "write"}; }, {}, "", kReadOnly},
      {"constraints with computer use", "pi",
       [](auto& r) {
         r.allowed_tools = std::vector<std::string>{"read"};
         // The read tool alone would be accepted, as the cases above show, so it is the computer
         // use flag that makes this request fail.
         r.computer_use = true;
       },
       {}, "", kReadOnly},
      {"constrained run on a session file", "pi",
       [](auto& r) {
         r.allowed_tools = std::vector<std::string>{"read"};
         // A name ending in .jsonl is taken as a session file even without a folder in front of
         // it. An unconstrained run with the plain ID s1 is accepted further down.
         r.session_id = "s.jsonl";
       },
       {}, "", "read-only Pi runs accept session IDs, not writable session file paths"},
      {"constrained run on a session path", "pi",
       [](auto& r) {
         r.allowed_tools = std::vector<std::string>{"read"};
         // The string is a, one backslash, b. A backslash is enough for the ID to count as a path.
         r.session_id = "a\\b";
       },
       {}, "", "read-only Pi runs accept session IDs, not writable session file paths"},
      {"omp tier priority", "omp",
       [](auto& r) {
         r.model = "openai-codex/gpt-6";
         // With a model under openai-codex/ the tier priority is passed on as --service-tier,
         // after the model.
         r.service_tier = "priority";
       },
       {"--mode", "rpc-ui", "--extension", b, "--model", "openai-codex/gpt-6", "--service-tier", "priority"},
       kNegotiate + "\n" + kState + "\n" + kPrompt, ""},
      {"omp other tier", "omp",
       [](auto& r) {
         r.model = "openai-codex/gpt-6";
         // Same model as the case above, so the refusal comes from the tier's value alone.
         r.service_tier = "flex";
       },
       {}, "", "Invalid OMP OpenAI service tier"},
      {"omp prefix alone", "omp",
       [](auto& r) {
         // Nothing follows the slash, so this does not count as a model with a tier. The value
         // flex, refused for openai-codex/gpt-6, is neither checked nor passed on, while the model
         // argument still is.
         r.model = "openai-codex/";
         r.service_tier = "flex";
       },
       {"--mode", "rpc-ui", "--extension", b, "--model", "openai-codex/"}, kNegotiate + "\n" + kState + "\n" + kPrompt, ""},
      {"pi ignores the tier", "pi",
       [](auto& r) {
         // The same pair that omp refuses builds for pi, and no tier argument appears.
         r.model = "openai-codex/gpt-6";
         r.service_tier = "flex";
       },
       {"--mode", "rpc", "--extension", b, "--model", "openai-codex/gpt-6"}, kState + "\n" + kPrompt, ""},
      {"blank effort", "pi", [](auto& r) { r.effort = ""; }, {"--mode", "rpc", "--extension", b, "--thinking", ""},
       kState + "\n" + kPrompt, ""},
      {"omp bypass", "omp", [](auto& r) { r.permission_mode = "bypass"; },
       {"--mode", "rpc-ui", "--extension", b, "--auto-approve"}, kNegotiate + "\n" + kState + "\n" + kPrompt, ""},
      {"pi has no bypass", "pi", [](auto& r) { r.permission_mode = "bypass"; }, {"--mode", "rpc", "--extension", b},
       kState + "\n" + kPrompt, ""},
      {"pi session", "pi", [](auto& r) { r.session_id = "s1"; }, {"--mode", "rpc", "--extension", b, "--session", "s1"},
       kState + "\n" + kPrompt, ""},
      {"omp session", "omp", [](auto& r) { r.session_id = "s1"; },
       {"--mode", "rpc-ui", "--extension", b, "--resume", "s1"}, kNegotiate + "\n" + kState + "\n" + kPrompt, ""},
      {"hyphenated session starts anew", "omp", [](auto& r) { r.session_id = "-s1"; },
       {"--mode", "rpc-ui", "--extension", b}, kNegotiate + "\n" + kState + "\n" + kPrompt, ""},
      {"omp native compact", "omp", [](auto& r) { r.native_compact = true; }, {"--mode", "rpc-ui", "--extension", b},
       kNegotiate + "\n" + kState + "\n" + R"({"id":"pallix-compact","type":"compact"})", ""},
      {"omp native compact with an image", "omp",
       [](auto& r) {
         // With an image attached the turn is sent as a normal prompt line carrying the image, and
         // no compact request is made. Without images the same flag gives the compact line.
         r.native_compact = true;
         r.images = {"a.png"};
       },
       {"--mode", "rpc-ui", "--extension", b}, kNegotiate + "\n" + kState + "\n" + image_line, ""},
      {"pi native compact is a prompt", "pi", [](auto& r) { r.native_compact = true; },
       {"--mode", "rpc", "--extension", b}, kState + "\n" + kPrompt, ""},
      {"omp plan", "omp", [](auto& r) { r.permission_mode = "plan"; r.model = "m"; r.effort = "high"; },
       {"--mode", "acp"}, "", ""},
      {"omp plan with a tier", "omp",
       [](auto& r) {
         // A plan turn uses acp mode with no bridge and no rpc payload. The tier still reaches the
         // arguments although the model does not, so the model here serves only to make the tier
         // apply.
         r.permission_mode = "plan";
         r.model = "openai-codex/gpt-6";
         r.service_tier = "default";
       },
       {"--mode", "acp", "--service-tier", "default"}, "", ""},
      {"omp plan resumed", "omp", [](auto& r) { r.permission_mode = "plan"; r.session_id = "s1"; }, {}, "",
       "OMP ACP 计划会话必须从全新会话开始：审批点（planModeState 与 proposal handler）是纯内存状态，session/load "
       "不会重新注册（acp-agent.ts:670-736 vs 1844-1866），恢复的会话没有可核验的人工等待点。请开新会话发起计划请求。"},
      {"omp plan with computer use", "omp", [](auto& r) { r.permission_mode = "plan"; r.computer_use = true; }, {}, "",
       "操作电脑与 OMP ACP 计划会话不兼容：.omp/mcp.json 注入未在 ACP 传输验证"},
      {"pi plan is auto", "pi", [](auto& r) { r.permission_mode = "plan"; }, {"--mode", "rpc", "--extension", b},
       kState + "\n" + kPrompt, ""},
      {"an image the loader refuses", "omp", [](auto& r) { r.images = {"missing.png"}; }, {}, "", "<loader>"},
  };
  for (const auto& c : cases) {
    // A new request for each case, since the edits add to it and would otherwise carry over into
    // the next one.
    LaunchRequest r;
    r.workspace = home.ws;
    r.prompt = "hi";
    c.edit(r);
    // Emptied before the build so that the checks below count the injector calls of this case
    // only.
    home.injected.clear();
    auto adapter = engine::new_engine_adapter(c.engine);
    auto built = adapter->build_turn_command(r, program());
    if (!c.error.empty()) {
      // A failed ASSERT leaves the whole test, so the cases after it do not run; an EXPECT lets
      // the loop go on. ASSERT is used where the following lines would read a value that is not
      // there.
      ASSERT_FALSE(built) << c.label;
      if (c.error != "<loader>") {
        EXPECT_EQ(built.error(), c.error) << c.label;
      }
      // The order matters to callers: a failed build returns no command, so there would be nothing
      // to pass to discard_prepared_command to give an injected entry back.
      EXPECT_TRUE(home.injected.empty()) << c.label << ": injected before failing";
      continue;
    }
    ASSERT_TRUE(built) << c.label << ": " << built.error();
    EXPECT_EQ(built->command.program, program()) << c.label;
    EXPECT_EQ(built->command.args, c.args) << c.label;
    // A missing stdin text and an empty one are treated alike here.
    EXPECT_EQ(built->stdin_text.value_or(""), c.payload) << c.label;
    // The rpc turns need stdin after the first lines have been written, so it stays open whenever
    // there is a payload.
    EXPECT_EQ(built->keep_stdin_open, !c.payload.empty()) << c.label;
    // None of these cases sets memory_bot, so the variable must be absent whether or not the
    // command has an environment of its own.
    EXPECT_FALSE(built->command.env && built->command.env->contains("PALLIX_MEMORY_BOT")) << c.label;
    // The injector is called exactly once even when the run has no servers, with an empty list.
    // This holds for pi as well as omp and for the plan cases.
    ASSERT_EQ(home.injected.size(), 1u) << c.label;
    EXPECT_TRUE(home.injected[0].empty()) << c.label;
  }
}

TEST(PiFamilyCommand, McpServersOfTheRun) {
  PiHome home;
  auto memory = *memory::mcp::memory_server_args();
  auto computer = *computer_use::computer_server_entry();
  struct Case {
    std::string label;
    std::string engine;
    std::function<void(LaunchRequest&)> edit;
    // Compared as a list, so order counts: with both features on, the computer use entry comes
    // before the memory entry.
    std::vector<mcp_server::InternalMcpServer> servers;
    // When true, the command's environment must carry the bot's name. When false the loop makes no
    // check of the environment.
    bool bot_variable;
  };
  // For pi, computer use still builds but the injector gets an empty list. A plan turn in omp
  // accepts a memory bot, although it refuses computer use in the other table.
  const std::vector<Case> cases = {
      {"omp memory bot", "omp", [](auto& r) { r.memory_bot = "bot-7"; }, {memory}, true},
      {"omp computer use", "omp", [](auto& r) { r.computer_use = true; }, {computer}, false},
      {"omp both", "omp", [](auto& r) { r.computer_use = true; r.memory_bot = "bot-7"; }, {computer, memory}, true},
      {"omp plan with a memory bot", "omp", [](auto& r) { r.permission_mode = "plan"; r.memory_bot = "bot-7"; }, {memory}, true},
      {"pi computer use is not its own", "pi", [](auto& r) { r.computer_use = true; }, {}, false},
  };
  // Read before any build, so the comparison after the loop holds whether or not the variable was
  // already set where the tests run.
  const auto before = platform::env::get("PALLIX_MEMORY_BOT");
  for (const auto& c : cases) {
    LaunchRequest r;
    r.workspace = home.ws;
    r.prompt = "hi";
    c.edit(r);
    home.injected.clear();
    auto built = engine::new_engine_adapter(c.engine)->build_turn_command(r, program());
    ASSERT_TRUE(built) << c.label << ": " << built.error();
    ASSERT_EQ(home.injected.size(), 1u) << c.label;
    EXPECT_EQ(home.injected[0], c.servers) << c.label;
    if (c.bot_variable) {
      // The environment is optional, so its presence has to be established before it is read on
      // the next line.
      ASSERT_TRUE(built->command.env) << c.label;
      EXPECT_EQ(built->command.env->at("PALLIX_MEMORY_BOT"), "bot-7") << c.label;
    }
  }
  // The variable is the command's own, never the application's.
  EXPECT_EQ(platform::env::get("PALLIX_MEMORY_BOT"), before);

  // The default writes the entry into the workspace; a discarded command gives
  // it back, once.
  engine::pi_family::mcp_injector() = home.saved;
  // From here on the default injector does real work on disk, so HOME points into the scratch
  // folder until the reset at the end.
  platform::env::set("HOME", home.dir.path().string());
  LaunchRequest r;
  r.workspace = home.ws;
  r.prompt = "hi";
  auto plain = engine::new_engine_adapter("omp")->build_turn_command(r, program());
  ASSERT_TRUE(plain);
  // With no servers to place, the default injector gives the command nothing to hold and does not
  // even create the .omp folder.
  EXPECT_FALSE(plain->computer_use);
  EXPECT_FALSE(fs::exists(home.ws / ".omp"));
  r.memory_bot = "bot-7";
  auto built = engine::new_engine_adapter("omp")->build_turn_command(r, program());
  ASSERT_TRUE(built) << built.error();
  ASSERT_TRUE(built->computer_use);
  // Taken before the first discard, so it still carries the first run's injection after *built has
  // been given back. The second discard further down depends on that.
  auto copy = *built;
  EXPECT_TRUE(Json::parse(testing_support::read_file(home.ws / ".omp" / "mcp.json"))["mcpServers"].contains("pallix-memory"));
  engine::discard_prepared_command(*built);
  // The workspace had no .omp before the run, so the folder goes as well as the file in it.
  EXPECT_FALSE(fs::exists(home.ws / ".omp"));
  // A second run takes the entry; the first run's copy, discarded again, must
  // not release the second run's hold.
  auto again = engine::new_engine_adapter("omp")->build_turn_command(r, program());
  ASSERT_TRUE(again);
  engine::discard_prepared_command(copy);
  EXPECT_TRUE(fs::exists(home.ws / ".omp" / "mcp.json"));
  // The second run's own command is the one that releases the entry, and with no other holder left
  // the folder disappears again.
  engine::discard_prepared_command(*again);
  EXPECT_FALSE(fs::exists(home.ws / ".omp"));
  platform::env::reset("HOME");
}

TEST(PiFamilyChunks, Reassembly) {
  const std::string line = R"({"type":"message_update","assistantMessageEvent":{"type":"text_delta","delta":"héllo wörld"}})";
  // The line is 95 bytes, as é and ö take two each, which makes 128 characters of Base64. The
  // pieces of 30, 30 and 35 bytes encode to 40, 40 and 48 characters, and joined they equal this
  // text, because 30 is a multiple of 3 and leaves no fill inside.
  const auto encoded = util::base64_encode(line);
  // Three pieces on 4-character boundaries, each canonical Base64 on its own.
  const auto p0 = util::base64_encode(line.substr(0, 30)), p1 = util::base64_encode(line.substr(30, 30)),
             p2 = util::base64_encode(line.substr(60));
  const std::vector<std::string> whole = {"delta [héllo wörld]"};
  struct Case {
    std::string label;
    // Given to a single adapter in this order, so a case can rely on what an earlier line left in
    // the buffer.
    std::vector<std::string> lines;
    std::vector<std::string> records;
  };
  // Pieces are kept per chunkId and joined by index, not arrival. In the interleaved case b is cut
  // at byte 40, so its first piece ends in fill and the pieces must be decoded one by one. After a
  // count mismatch the pieces held for that id are gone: indexes 1 and 2 of 3 that follow cannot
  // complete the message, and a fresh 0, 1, 2 can.
  const std::vector<Case> cases = {
      {"in order", {chunk("a", 0, 3, p0), chunk("a", 1, 3, p1), chunk("a", 2, 3, p2)}, whole},
      {"out of order", {chunk("a", 2, 3, p2), chunk("a", 0, 3, p0), chunk("a", 1, 3, p1)}, whole},
      {"one chunk", {chunk("a", 0, 1, encoded)}, whole},
      {"repeated index keeps the first", {chunk("a", 1, 3, p1), chunk("a", 1, 3, p0), chunk("a", 0, 3, p0), chunk("a", 2, 3, p2)}, whole},
      {"count mismatch drops the buffer",
       {chunk("a", 0, 3, p0), chunk("a", 1, 4, p1), chunk("a", 1, 3, p1), chunk("a", 2, 3, p2)},
       {}},
      {"after a mismatch the id starts afresh",
       {chunk("a", 0, 2, p0), chunk("a", 1, 3, p1), chunk("a", 0, 3, p0), chunk("a", 1, 3, p1), chunk("a", 2, 3, p2)},
       whole},
      {"interleaved ids",
       {chunk("a", 0, 3, p0), chunk("b", 1, 2, util::base64_encode(line.substr(40))), chunk("a", 1, 3, p1),
        chunk("b", 0, 2, util::base64_encode(line.substr(0, 40))), chunk("a", 2, 3, p2)},
       {"delta [héllo wörld]", "delta [héllo wörld]"}},
      {"non-canonical fill", {chunk("a", 0, 1, util::base64_encode("{}").substr(0, 3))}, {}},
      {"unused bits set", {chunk("a", 0, 1, "e30=")}, {}},  // "{}" is "e30=" only with the last bits clear
      {"bad Base64", {chunk("a", 0, 2, p0), chunk("a", 1, 2, "!!!!")}, {}},
      {"invalid UTF-8", {chunk("a", 0, 1, util::base64_encode("{\"type\":\"session\",\"id\":\"\xff\"}"))}, {}},
      {"a type other than rpc_chunk", {chunk("a", 0, 1, encoded, "rpc_chunk2")}, {}},
      {"the token elsewhere", {R"({"type":"session","id":"s","note":"rpc_chunk"})"}, {}},
      {"count 0 and index past count", {chunk("a", 0, 0, encoded), chunk("a", 1, 1, encoded)}, {}},
      {"index as text", {R"({"type":"rpc_chunk","chunkId":"a","index":"0","count":1,"data":"e30="})"}, {}},
      // One line announcing 10^12 chunks holds only what arrived.
      {"a count of 10^12", {chunk("huge", 0, 1'000'000'000'000ull, p0), chunk("a", 0, 1, encoded)}, whole},
      {"a plain line", {line}, whole},
  };
  // Each case gets its own adapter. Several cases end with an incomplete buffer under the id a,
  // which would spoil the next case if the adapter were shared.
  for (const auto& c : cases) {
    auto adapter = engine::new_engine_adapter("omp");
    EXPECT_EQ(records_of(*adapter, c.lines), c.records) << c.label;
  }
  // A whole message does not go through the chunk layer again.
  auto inner = chunk("x", 0, 1, encoded);
  auto adapter = engine::new_engine_adapter("pi");
  // The outer chunk decodes to a complete rpc_chunk line. That line is handed to the event
  // mapping, which has no record for such a type, so the text inside stays unread.
  EXPECT_EQ(records_of(*adapter, {chunk("o", 0, 1, util::base64_encode(inner))}), std::vector<std::string>{});
}

TEST(PiFamilyEvents, LinesToRecords) {
  struct Case {
    std::string label;
    std::string line;
    std::vector<std::string> records;
    // Placed last with a default, so only the cases about pi have to name an engine.
    std::string engine = "omp";
  };
  // In the expected text a dash stands for a value that is not there. The usage cases show when a
  // window is added: contextWindow "200000" yields the number 200000 as model_context_window, a
  // given model_context_window of 5 is kept over context_window 9, and a zero adds nothing. The
  // served model is upstreamModel if present, otherwise the model. A failed agent_end is found in
  // the assistant message even when a user message follows it.
  const std::vector<Case> cases = {
      {"text delta", R"({"type":"message_update","assistantMessageEvent":{"type":"text_delta","delta":"a"}})", {"delta [a]"}},
      {"thinking delta", R"({"type":"message_update","assistantMessageEvent":{"type":"thinking_delta","delta":"t"}})", {"thinking t"}},
      {"empty delta", R"({"type":"message_update","assistantMessageEvent":{"type":"text_delta","delta":""}})", {}},
      {"other message event", R"({"type":"message_update","assistantMessageEvent":{"type":"toolcall_delta","delta":"x"}})", {}},
      {"not an object", R"([1,2])", {}},
      {"no type", R"({"id":"s"})", {}},
      {"unknown type", R"({"type":"queue_update"})", {}},
      {"message start", R"({"type":"message_start"})", {"generating 1"}},
      {"session trimmed", R"({"type":"session","id":"  s1 "})", {"session s1"}},
      {"blank session", R"({"type":"session","id":"  "})", {}},
      {"thinking level", R"({"type":"thinking_level_changed","thinkingLevel":"  high "})", {"effort high", "served - high"}},
      {"state with a session", R"({"type":"response","command":"get_state","success":true,"data":{"sessionId":" s2"}})", {"session  s2"}},
      {"failed state", R"({"type":"response","command":"get_state","success":false})", {"warn [omp 命令 get_state 失败:未知错误]"}},
      {"failed prompt", R"({"type":"response","command":"prompt","success":false,"error":"busy"})", {"error [omp 任务下发失败:busy]"}},
      {"failed negotiate", R"({"type":"response","command":"negotiate_protocol","success":false,"error":"x"})", {}},
      {"other success", R"({"type":"response","command":"prompt","success":true})", {}},
      {"frame error", R"({"type":"rpc_frame_error"})", {"warn [omp 协议帧错误,部分输出可能被截断]"}},
      {"settled", R"({"type":"agent_settled"})", {"turn-end"}},
      {"tool start with its name as intent", R"({"type":"tool_execution_start","toolName":"bash","intent":" bash ","args":{"command":"ls"},"toolCallId":"c1"})",
       {"call bash c1 {\"command\":\"ls\"} -"}},
      {"tool start with an intent", R"({"type":"tool_execution_start","toolName":"bash","intent":"list files","args":{"command":"ls"},"toolCallId":"c1"})",
       {"call bash · list files c1 {\"command\":\"ls\"} -"}},
      {"tool start without a name", R"({"type":"tool_execution_start"})", {"call tool - - -"}},
      {"tool end", R"({"type":"tool_execution_end","toolName":"bash","result":{"content":"ok"},"toolCallId":"c1"})",
       {"patch bash c1 - {\"content\":\"ok\"}"}},
      {"message end with a string window",
       R"({"type":"message_end","message":{"model":" m1 ","upstreamModel":"up","thinking_effort":"low","usage":{"input":3,"contextWindow":"200000"}}})",
       {"model m1", "effort low", "served up low", "usage {\"input\":3,\"contextWindow\":\"200000\",\"model_context_window\":200000}"}},
      {"message end keeps a given window",
       R"({"type":"message_end","message":{"usage":{"model_context_window":5,"context_window":9}}})",
       {"usage {\"model_context_window\":5,\"context_window\":9}"}},
      {"message end with a zero window", R"({"type":"message_end","message":{"usage":{"context_window":0}}})",
       {"usage {\"context_window\":0}"}},
      {"message end with a null usage and the line's model", R"({"type":"message_end","message":{"usage":null},"model":"m2"})",
       {"model m2", "served m2 -"}},
      {"message end with an error", R"({"type":"message_end","message":{"errorMessage":" overloaded "}})", {"warn [overloaded]"}},
      {"compaction", R"({"type":"auto_compaction_start","reason":" threshold "})", {"compaction threshold on"}},
      {"compaction blank reason", R"({"type":"auto_compaction_start","reason":""})", {"compaction - on"}},
      {"compaction end", R"({"type":"auto_compaction_end"})", {"compaction - off"}},
      {"retry", R"({"type":"auto_retry_start","attempt":2,"maxAttempts":3,"errorMessage":" 529 "})", {"retry 2/3 529"}},
      {"retry ended well", R"({"type":"auto_retry_end","success":true})", {"retry 0/0 "}},
      {"retry failed", R"({"type":"auto_retry_end","success":false,"finalError":"  "})", {"retry 0/0 ", "pending Automatic retry failed"}},
      {"retry failed with a text", R"({"type":"auto_retry_end","success":false,"finalError":" gone "})", {"retry 0/0 ", "pending  gone "}},
      {"turn end", R"({"type":"turn_end","message":{"role":"assistant"}})", {"pending -"}},
      {"terminal agent end", R"({"type":"agent_end","isTerminal":true,"willRetry":false})", {"done - -"}},
      {"agent end that will retry", R"({"type":"agent_end","isTerminal":true,"willRetry":true})", {"pending -"}},
      {"terminal failed model", R"({"type":"agent_end","isTerminal":true,"messages":[{"role":"assistant","stopReason":"error"},{"role":"user"}]})",
       {"error [Model request failed]"}},
      {"error of the message", R"({"type":"turn_end","message":{"role":"assistant","errorMessage":"quota"}})", {"pending quota"}},
      {"omp compact done", R"({"type":"response","command":"compact","success":true})", {"done - -"}},
      {"omp compact failed", R"({"type":"response","command":"compact","success":false})", {"error [omp 压缩失败:未知错误]"}},
      {"pi compact reply is an event", R"({"type":"response","command":"compact","success":false})",
       {"warn [omp 命令 compact 失败:未知错误]"}, "pi"},
      // pi's agent_end ends the turn; its compactions have their own names.
      {"pi agent end", R"({"type":"agent_end","messages":[{"role":"assistant","stopReason":"stop"}]})", {"pending -", "turn-end"}, "pi"},
      {"pi failed agent end", R"({"type":"agent_end","messages":[{"role":"assistant","stopReason":"error","errorMessage":"401"}]})",
       {"pending 401", "turn-end"}, "pi"},
      {"omp agent end waits for settled", R"({"type":"agent_end","messages":[]})", {"pending -"}},
      {"pi compaction", R"({"type":"compaction_start","reason":"overflow"})", {"compaction overflow on"}, "pi"},
      {"pi compaction end", R"({"type":"compaction_end"})", {"compaction - off"}, "pi"},
      {"omp knows no compaction_start", R"({"type":"compaction_start"})", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(event_records(c.line, c.engine), c.records) << c.label;
}

TEST(PiFamilyEvents, ExtensionUiRequests) {
  // Builds the expected record text. Header and multiSelect are the same for every method, so the
  // method kept under extui is what tells a confirm from a select.
  auto question = [](const std::string& id, const std::string& text, Json options, const std::string& method) {
    Json q = {{"questions", Json::array({Json{{"question", text}, {"header", "提问"}, {"multiSelect", false}, {"options", options}}})},
              {"extui", {{"method", method}}}};
    // The dump is compared as text, so the keys must be listed in the order the mapping writes
    // them.
    return "question " + id + " - " + q.dump();
  };
  struct Case {
    std::string label;
    std::string line;
    std::vector<std::string> records;
  };
  // Details are matched by the position in the list as sent, not after filtering. In ["a",3,"b"]
  // the 3 is dropped and b becomes the second option, yet it takes its description from the third
  // detail. A select left with no text options gives no record, and neither does a request without
  // an id; cancel is the exception, as it works from targetId.
  const std::vector<Case> cases = {
      {"select with details",
       R"({"type":"extension_ui_request","id":"u1","method":"select","title":"Pick","options":["a",3,"b"],"optionDetails":[{},{},{"description":"bee"}]})",
       {question("u1", "Pick", Json::array({Json{{"label", "a"}}, Json{{"label", "b"}, {"description", "bee"}}}), "select")}},
      {"select without options", R"({"type":"extension_ui_request","id":"u1","method":"select","title":"Pick","options":[1]})", {}},
      {"confirm with a message", R"({"type":"extension_ui_request","id":"u2","method":"confirm","title":"Sure?","message":"It deletes"})",
       {question("u2", "Sure?\n\nIt deletes", Json::array({Json{{"label", "确认"}}, Json{{"label", "取消"}}}), "confirm")}},
      {"confirm without one", R"({"type":"extension_ui_request","id":"u2","method":"confirm","title":"Sure?","message":""})",
       {question("u2", "Sure?", Json::array({Json{{"label", "确认"}}, Json{{"label", "取消"}}}), "confirm")}},
      {"input", R"({"type":"extension_ui_request","id":"u3","method":"input","title":"Name"})",
       {question("u3", "Name", Json::array(), "input")}},
      {"editor without a title", R"({"type":"extension_ui_request","id":"u4","method":"editor"})",
       {question("u4", "", Json::array(), "editor")}},
      {"cancel", R"({"type":"extension_ui_request","id":"u5","method":"cancel","targetId":"u3"})", {"settled [u3]"}},
      {"cancel of an empty id", R"({"type":"extension_ui_request","method":"cancel","targetId":""})", {"settled []"}},
      {"notify", R"({"type":"extension_ui_request","id":"u6","method":"notify","message":"hello"})", {}},
      {"setStatus", R"({"type":"extension_ui_request","id":"u7","method":"setStatus","statusText":"x"})", {}},
      {"no id", R"({"type":"extension_ui_request","method":"input","title":"Name"})", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(event_records(c.line), c.records) << c.label;
}

TEST(PiFamilyAskBridge, WrittenOnceAndRewrittenWhenChanged) {
  PiHome home;
  auto path = engine::pi_family::write_ask_bridge_extension();
  ASSERT_TRUE(path) << path.error();
  EXPECT_EQ(*path, (home.dir / ".orvane-desk" / "pi-extensions" / "pallix-ask-bridge.ts").string());
  // The file has to match the built-in script byte for byte, since that comparison decides whether
  // a later call writes again.
  EXPECT_EQ(testing_support::read_file(*path), engine::pi_family::kAskBridgeScript);
  // The tool name is what the agent calls; the recorded turn at the end shows it as a call to
  // ask_user.
  EXPECT_NE(engine::pi_family::kAskBridgeScript.find("name: \"ask_user\""), std::string_view::npos);
  struct stat first {};
  // Taken between the two calls, as the baseline for the checks below.
  ASSERT_EQ(::stat(path->c_str(), &first), 0);
  // An unchanged file is left alone: same inode, same modification time.
  ASSERT_TRUE(engine::pi_family::write_ask_bridge_extension());
  struct stat second {};
  ASSERT_EQ(::stat(path->c_str(), &second), 0);
  // The inode would change if the file were replaced by a new one, and the modification time if it
  // were rewritten in place, so both are needed. The nanoseconds matter because the two calls can
  // easily fall within the same second.
  EXPECT_EQ(first.st_ino, second.st_ino);
  EXPECT_EQ(first.st_mtim.tv_sec, second.st_mtim.tv_sec);
  EXPECT_EQ(first.st_mtim.tv_nsec, second.st_mtim.tv_nsec);
  // One changed byte: the stored script is written back.
  auto changed = std::string(engine::pi_family::kAskBridgeScript);
  // Picks a letter that differs from whatever stands at this place, so the content surely changes.
  // The length stays the same, so a check of the size alone would miss it.
  changed[10] = changed[10] == 'x' ? 'y' : 'x';
  testing_support::write_file(*path, changed);
  ASSERT_TRUE(engine::pi_family::write_ask_bridge_extension());
  EXPECT_EQ(testing_support::read_file(*path), engine::pi_family::kAskBridgeScript);
  // The folder cannot be made: the launch fails with the reason.
  fs::remove_all(home.dir / ".orvane-desk" / "pi-extensions");
  // A plain file now has the folder's name, which makes creating the folder fail.
  testing_support::write_file(home.dir / ".orvane-desk" / "pi-extensions", "a file");
  auto refused = engine::pi_family::write_ask_bridge_extension();
  ASSERT_FALSE(refused);
  // Only the start is fixed, as the rest names a scratch path and may carry the system's own
  // wording.
  EXPECT_TRUE(refused.error().starts_with("create pi extension dir ")) << refused.error();
  LaunchRequest r;
  r.workspace = home.ws;
  auto launch = engine::new_engine_adapter("pi")->build_turn_command(r, program());
  ASSERT_FALSE(launch);
  // The command build must hand on the bridge's message unchanged and not wrap it in another.
  EXPECT_EQ(launch.error(), refused.error());
  // A constrained pi run loads no extension and does not need the file.
  r.allowed_tools = std::vector<std::string>{"read"};
  // The blocking file is still in place, so success here means the build did not try to write the
  // bridge.
  EXPECT_TRUE(engine::new_engine_adapter("pi")->build_turn_command(r, program()));
}

// What the real pi 0.73.1 printed in RPC mode for one prompt (HOME and its
// agent folder in a scratch place, a loopback fake of the model service
// calling ask_user once, the dialog answered "Blue").
TEST(PiFamilyEvents, ARealPiTurn) {
  // The source folder is a macro set by the build, so the fixture is found whatever the working
  // directory is.
  std::ifstream in(fs::path(ORVANE_TEST_SOURCE_DIR) / "fixtures" / "pi" / "ask-turn.jsonl");
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  // Also catches a fixture that could not be opened, which would give no lines at all and make the
  // later failures hard to read.
  ASSERT_EQ(lines.size(), 26u);
  // One adapter for the whole turn, as in a real run, so state may pass from line to line.
  auto adapter = engine::new_engine_adapter("pi");
  auto got = records_of(*adapter, lines);
  // Looks for a record anywhere in the list, so these checks say nothing about order or number.
  // Matching by prefix leaves out the parts of a record that are not of interest.
  auto has = [&](const std::string& prefix) {
    return std::any_of(got.begin(), got.end(), [&](const std::string& r) { return r.starts_with(prefix); });
  };
  EXPECT_TRUE(has("session 01a27cbf-e4c1-703f-ae4d-bdb64861282d"));
  EXPECT_TRUE(has("call ask_user call_1 "));
  // The raw string needs its own delimiter x, because the option text "Other (type your own)"
  // contains a closing bracket followed by a quote, which would end a plain raw string early.
  EXPECT_TRUE(has(R"x(question 0d81c0fe-abb8-40f7-b713-5f94590662a4 - {"questions":[{"question":"Which colour?","header":"提问","multiSelect":false,"options":[{"label":"Red"},{"label":"Blue"},{"label":"Other (type your own)"}]}],"extui":{"method":"select"}})x"));
  EXPECT_TRUE(has("patch ask_user call_1 - "));
  EXPECT_TRUE(has("delta [Blue it is.]"));
  EXPECT_TRUE(has("usage {\"input\":9,\"output\":3"));
  // The prompt ends at agent_end: a pending failure without a text, then the turn's end.
  ASSERT_GE(got.size(), 2u);
  // These two are checked by position, unlike the records above: nothing may come after the turn's
  // end, and the pending record must stand directly before it.
  EXPECT_EQ(got[got.size() - 2], "pending -");
  EXPECT_EQ(got.back(), "turn-end");
}
