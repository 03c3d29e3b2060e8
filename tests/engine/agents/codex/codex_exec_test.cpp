// The Codex adapter: its two command builders, the exec reader and the
// read-only planning checks.
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/paths.hpp"
#include "engine/adapters.hpp"
#include "engine/agents/codex/adapter.hpp"
#include "engine/agents/codex/read_only_checks.hpp"
#include "engine/run/launch.hpp"
#include "engine/run/record.hpp"
#include "engine/run/tool_records.hpp"
#include "support/temp_home.hpp"
#include "util/toml_edit.hpp"

namespace {

namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;
using Args = std::vector<std::string>;
using namespace engine;

// Leaving the mode out keeps permission_mode unset. The exec builder then picks the same
// workspace-write sandbox as for "auto", which the cases below that pass no mode rely on.
LaunchRequest request(std::optional<std::string> mode = std::nullopt) {
  LaunchRequest r;
  r.workspace = "/ws";
  r.prompt = "do it";
  r.permission_mode = std::move(mode);
  return r;
}

// Each case compares the whole argument vector, so the order of flags is checked as well as their
// presence. An unknown mode spelling does not fail: "Bypass" with a capital falls back to the
// workspace-write sandbox and does not get the bypass flag.
TEST(CodexCommands, ExecArguments) {
  struct Case {
    std::string name;
    LaunchRequest req;
    Args args;
  };
  // Applies one change to a fresh request, so cases share no state and each expected line differs
  // from the default only by that change.
  auto with = [](auto f) {
    auto r = request();
    f(r);
    return r;
  };
  // Fits new sessions only. A resumed one puts "resume" after "exec" and the thread id before
  // --skip-git-repo-check, so that case spells its line out in full.
  const Args head{"exec", "--json", "--skip-git-repo-check"};
  // Copies head before appending; the shared prefix stays the same for the next case.
  auto plus = [&](Args tail) {
    Args a = head;
    a.insert(a.end(), tail.begin(), tail.end());
    return a;
  };
  const std::vector<Case> cases{
      {"auto", request("auto"), plus({"-c", "sandbox_mode=\"workspace-write\"", "-"})},
      {"manual", request("manual"), plus({"-c", "sandbox_mode=\"read-only\"", "-"})},
      {"bypass", request("bypass"), plus({"--dangerously-bypass-approvals-and-sandbox", "-"})},
      {"Bypass is auto", request("Bypass"), plus({"-c", "sandbox_mode=\"workspace-write\"", "-"})},
      {"model, effort, tier", with([](LaunchRequest& r) {
         // The effort and tier come out as -c overrides with TOML-quoted values, while the model
         // is a plain -m argument. Quoting matters in the next case: an effort holding a quote and
         // a line feed stays one escaped string and cannot start a second setting.
         r.model = "gpt-5";
         r.effort = "high";
         r.service_tier = "priority";
       }),
       plus({"-c", "sandbox_mode=\"workspace-write\"", "-m", "gpt-5", "-c", "model_reasoning_effort=\"high\"", "-c",
             "service_tier=\"priority\"", "-"})},
      {"effort with a quote and a line feed (quoted whole)", with([](LaunchRequest& r) { r.effort = "x\"\nsandbox_mode=1"; }),
       plus({"-c", "sandbox_mode=\"workspace-write\"", "-c", "model_reasoning_effort=\"x\\\"\\nsandbox_mode=1\"", "-"})},
      {"images: a path and a file URL, a data URL left out", with([](LaunchRequest& r) {
         // Three kinds of image: the relative path is joined to the workspace and becomes
         // /ws/shot.png, the file URL loses its scheme and becomes /tmp/a.png, and the data URL
         // yields no -i pair at all.
         r.images = {"shot.png", "data:image/png;base64,AAAA", "file:///tmp/a.png"};
       }),
       plus({"-c", "sandbox_mode=\"workspace-write\"", "-i", "/ws/shot.png", "-i", "/tmp/a.png", "-"})},
      {"resume", with([](LaunchRequest& r) { r.session_id = "th-1"; }),
       Args{"exec", "resume", "--json", "th-1", "--skip-git-repo-check", "-c", "sandbox_mode=\"workspace-write\"", "-"}},
  };
  for (auto& c : cases) {
    auto cmd = codex::build_exec_command(c.req, "/bin/codex");
    // The text after << is evaluated only when the assertion fails, so error() is not called on a
    // successful result.
    ASSERT_TRUE(cmd) << c.name << ": " << cmd.error();
    EXPECT_EQ(cmd->command.program, "/bin/codex") << c.name;
    EXPECT_EQ(cmd->command.args, c.args) << c.name;
    // The prompt travels on stdin, which the closing "-" in the arguments tells Codex to read; it
    // never appears on the command line.
    EXPECT_EQ(cmd->stdin_text, "do it") << c.name;
    EXPECT_FALSE(cmd->keep_stdin_open) << c.name;
    // Passed through from the request: unset for a new session, "th-1" for the resumed one.
    EXPECT_EQ(cmd->session_id, c.req.session_id) << c.name;
    EXPECT_TRUE(cmd->staging_paths.empty()) << c.name;
  }
}

// Each refused request departs from the default in one field, so the message shows which rule
// stopped it. The full text is compared; rewording a message in the builder means changing it here
// too.
TEST(CodexCommands, Refusals) {
  auto cu = request();
  cu.computer_use = true;
  auto memory = request();
  memory.memory_bot = "bot";
  auto tier = request();
  // Tiers are case-sensitive and a wrong one is an error, unlike an unknown permission mode, which
  // falls back. Lower-case "priority" is accepted in the exec cases above.
  tier.service_tier = "Priority";
  struct Case {
    LaunchRequest req;
    std::string exec_error;
  };
  const std::vector<Case> cases{
      {request("plugin-read-only"), "Codex read-only planning requires the local app-server; exec/WSL fallback is forbidden"},
      {request("plan"), "Codex plan approval runs on the local app-server transport; the exec/WSL fallback cannot honor it"},
      {cu, "操作电脑不支持远程工作区(WSL):注入的是本机驱动"},
      {memory, "记忆工具不支持远程工作区(WSL):注入的是本机程序"},
      {tier, "Invalid Codex service tier"},
  };
  for (auto& c : cases) EXPECT_EQ(codex::build_exec_command(c.req, "codex").error(), c.exec_error);
  // The tier check holds for both builders, with the same message.
  EXPECT_EQ(codex_app::build_app_server_command(tier, "codex", {}).error(), "Invalid Codex service tier");
}

TEST(CodexCommands, AppServerLine) {
  // The injected MCP servers are started from the running program's own path plus a flag, so the
  // expected lines must use the path of this test binary.
  auto exe = paths::executable_path();
  ASSERT_TRUE(exe);
  // Expected paths go through TOML quoting as well, so the comparison still holds when the path
  // has characters that need escaping.
  const auto q = [](const std::string& s) { return toml_edit::quote(s, toml_edit::HexDigits::lower); };
  auto all = request();
  all.computer_use = true;
  all.memory_bot = "bot-1";
  all.effort = "xhigh";
  all.service_tier = "default";
  // The app-server builder leaves the model out. Since whole vectors are compared, any argument
  // carrying this text would fail the "channel down" case.
  all.model = "not on this line";
  struct Case {
    std::string name;
    LaunchRequest req;
    // An address and an optional token. Without the token the builder writes neither
    // PALLIX_CU_CONTROL nor PALLIX_CU_TOKEN, even though the address is set, as "channel down"
    // shows.
    codex_app::CursorChannel channel;
    Args args;
  };
  const Args server{"app-server", "--enable", "default_mode_request_user_input"};
  // MCP overrides come before the app-server subcommand, tier and effort after it. The tier
  // precedes the effort here, the reverse of the exec line.
  const std::vector<Case> cases{
      {"plain", request(), {}, server},
      {"channel down", all, {"http://127.0.0.1:9/x", std::nullopt},
       Args{"-c", "mcp_servers.pallix-computer.command=" + q(exe->string()), "-c",
            "mcp_servers.pallix-computer.args=[\"--computer-use-mcp\"]", "-c",
            "mcp_servers.pallix-memory.command=" + q(exe->string()), "-c",
            "mcp_servers.pallix-memory.args=[\"--memory-mcp\", \"--bot-id\", \"bot-1\"]", "app-server", "--enable",
            "default_mode_request_user_input", "-c", "service_tier=\"default\"", "-c",
            "model_reasoning_effort=\"xhigh\""}},
      {"channel up", [] {
         // Only computer use is on, so no memory server is expected. The token holds a quote to
         // show that it is escaped inside its TOML string.
         auto r = request();
         r.computer_use = true;
         return r;
       }(),
       {"http://127.0.0.1:9/x", "to\"ken"},
       Args{"-c", "mcp_servers.pallix-computer.command=" + q(exe->string()), "-c",
            "mcp_servers.pallix-computer.args=[\"--computer-use-mcp\"]", "-c",
            "mcp_servers.pallix-computer.env.PALLIX_CU_CONTROL=\"http://127.0.0.1:9/x\"", "-c",
            "mcp_servers.pallix-computer.env.PALLIX_CU_TOKEN=\"to\\\"ken\"", "app-server", "--enable",
            "default_mode_request_user_input"}},
  };
  for (auto& c : cases) {
    auto cmd = codex_app::build_app_server_command(c.req, "/opt/codex", c.channel);
    ASSERT_TRUE(cmd) << c.name << ": " << cmd.error();
    EXPECT_EQ(cmd->command.program, "/opt/codex");
    EXPECT_EQ(cmd->command.args, c.args) << c.name;
    // Unlike exec, stdin stays open and carries no initial text: the prompt is not part of the
    // launch command and has to be sent once the server runs.
    EXPECT_TRUE(cmd->keep_stdin_open);
    EXPECT_FALSE(cmd->stdin_text);
    EXPECT_FALSE(cmd->session_id);
  }
  // Through the factory: the adapter reads the cursor channel (not running here).
  auto adapter = new_engine_adapter("codex");
  auto r = request();
  r.computer_use = true;
  auto cmd = adapter->build_session_command(r, "/opt/codex");
  ASSERT_TRUE(cmd);
  // Seven is two -c pairs for the server's command and args, plus the three app-server words. A
  // live channel would add two env pairs and make it eleven.
  EXPECT_EQ(cmd->command.args.size(), 7u);
  EXPECT_TRUE(adapter->drives_own_transport(false));
  EXPECT_FALSE(adapter->drives_own_transport(true));
}

TEST(CodexExec, ProbeAndFailureText) {
  // Help text must list --json in either mode. With the second argument true it must also mention
  // resume: the same kind of text passes with false and fails with true until a resume entry
  // appears.
  EXPECT_TRUE(codex::exec_probe("Usage: codex exec [OPTIONS]\n  --json  print events\n", false));
  EXPECT_FALSE(codex::exec_probe("Usage: codex exec [OPTIONS]\n  --json\n", true));
  EXPECT_TRUE(codex::exec_probe("Commands:\n  resume\nOptions:\n  --json\n", true));
  EXPECT_FALSE(codex::exec_probe("Usage: codex exec [OPTIONS] resume\n", false));
  // The lookup order is error.message, then error as a plain string, then the top-level message,
  // then a fixed text. Here both messages are present and the nested "m" wins over "x".
  EXPECT_EQ(codex::turn_failure_text(ojson::parse(R"({"error":{"message":"m"},"message":"x"})")), "m");
  EXPECT_EQ(codex::turn_failure_text(ojson::parse(R"({"error":"quota exceeded"})")), "quota exceeded");
  EXPECT_EQ(codex::turn_failure_text(ojson::parse(R"({"error":{},"message":"top"})")), "top");
  EXPECT_EQ(codex::turn_failure_text(ojson::parse(R"({"type":"turn.failed"})")), "codex turn failed");
}

// The parser appends to the vector it is given. Starting from an empty one makes the result
// exactly what this single line produced, and an empty result means the line was ignored.
std::vector<EngineRecord> read(const std::string& line) {
  std::vector<EngineRecord> out;
  codex::parse_exec_line(line, out);
  return out;
}

TEST(CodexExec, Reader) {
  EXPECT_TRUE(read("not json").empty());
  // The thread id is trimmed first; one made only of spaces counts as missing and produces no
  // session record, while " th-1 " becomes "th-1".
  EXPECT_TRUE(read(R"({"type":"thread.started","thread_id":"  "})").empty());
  auto thread = read(R"({"type":"thread.started","thread_id":" th-1 "})");
  ASSERT_EQ(thread.size(), 1u);
  EXPECT_EQ(thread[0].get<record::Session>()->session_id, "th-1");

  auto message = read(R"({"type":"item.completed","item":{"id":"i","type":"agent_message","text":"Hi"}})");
  ASSERT_EQ(message.size(), 1u);
  EXPECT_EQ(message[0].get<record::ChatMessage>()->message.role, "assistant");
  // An empty message is dropped, so no blank chat entry appears.
  EXPECT_TRUE(read(R"({"type":"item.completed","item":{"type":"agent_message","text":""}})").empty());
  auto thinking = read(R"({"type":"item.completed","item":{"type":"reasoning","text":"**Plan**"}})");
  EXPECT_EQ(thinking.at(0).get<record::Thinking>()->text, "**Plan**");
  // Longer than the 120-character display limit on purpose: the text is cut to 120 while args keep
  // all 300 characters.
  const std::string cmd(300, 'z');
  auto tool = read(R"({"type":"item.completed","item":{"type":"command_execution","command":")" + cmd + R"("}})");
  ASSERT_EQ(tool.size(), 1u);
  auto& m = tool[0].get<record::ChatMessage>()->message;
  EXPECT_EQ(m.text, std::string(120, 'z'));
  EXPECT_EQ(m.args, ojson(cmd));
  // A command item without a command is still recorded, under the placeholder text "tool". A
  // file_change item, by contrast, gives no record.
  EXPECT_EQ(read(R"({"type":"item.completed","item":{"type":"command_execution"}})").at(0).get<record::ChatMessage>()->message.text,
            "tool");
  EXPECT_TRUE(read(R"({"type":"item.completed","item":{"type":"file_change"}})").empty());

  // Usage is compared as dumped text. ordered_json keeps insertion order, so this also checks that
  // the context window is appended after the existing keys.
  struct Usage {
    std::string line;
    std::optional<std::string> usage;
  };
  // The context window has three possible sources, nearest first: inside usage, then the top
  // level, then info. So 7 beats 9, and a 1 already in usage beats 7. Without a usage object the
  // record still arrives, with usage unset.
  const std::vector<Usage> usages{
      {R"({"type":"turn.completed","usage":{"input_tokens":3},"info":{"model_context_window":9}})",
       R"({"input_tokens":3,"model_context_window":9})"},
      {R"({"type":"turn.completed","usage":{"input_tokens":3},"model_context_window":7,"info":{"model_context_window":9}})",
       R"({"input_tokens":3,"model_context_window":7})"},
      {R"({"type":"turn.completed","usage":{"model_context_window":1},"model_context_window":7})", R"({"model_context_window":1})"},
      {R"({"type":"turn.completed"})", std::nullopt},
  };
  for (auto& u : usages) {
    auto done = read(u.line);
    ASSERT_EQ(done.size(), 1u);
    auto* d = done[0].get<record::Done>();
    ASSERT_TRUE(d);
    // A finished turn does not repeat the session id; that comes from the thread.started record.
    EXPECT_FALSE(d->session_id);
    EXPECT_EQ(d->usage ? std::optional<std::string>(d->usage->dump()) : std::nullopt, u.usage) << u.line;
  }
  EXPECT_EQ(read(R"({"type":"turn.failed","error":"quota exceeded"})").at(0).get<record::Error>()->message, "quota exceeded");
  EXPECT_EQ(read(R"({"type":"turn.failed"})").at(0).get<record::Error>()->message, "codex turn failed");

  struct Reconnect {
    std::string message;
    std::optional<record::Retry> retry;
  };
  // A retry needs two counts around a slash; spaces about them are allowed. The reason is what
  // follows the first opening bracket with all closing brackets stripped from the end, so "(a
  // (b)))" gives "a (b". No bracket gives an empty reason. A negative or missing count is no
  // retry.
  const std::vector<Reconnect> reconnects{
      {"Reconnecting... 2/5 (stream disconnected)", record::Retry{"stream disconnected", 2, 5}},
      {"Reconnecting... 2/5", record::Retry{"", 2, 5}},
      {"Reconnecting...   3 / 10 (a (b)))", record::Retry{"a (b", 3, 10}},
      {"Reconnecting... soon", std::nullopt},
      {"Reconnecting... -1/5", std::nullopt},
      {"stream error", std::nullopt},
  };
  for (auto& r : reconnects) {
    // Building the line with dump() leaves JSON escaping to the library, so any message can be
    // added to the table.
    auto out = read(ojson{{"type", "error"}, {"message", r.message}}.dump());
    ASSERT_EQ(out.size(), 1u);
    if (r.retry) {
      auto* got = out[0].get<record::Retry>();
      ASSERT_TRUE(got) << r.message;
      EXPECT_EQ(got->message, r.retry->message);
      EXPECT_EQ(got->attempt, r.retry->attempt);
      EXPECT_EQ(got->max, r.retry->max);
    } else {
      // An error line that is not a retry becomes a warning with its message unchanged, not an
      // Error record; that one is expected for turn.failed.
      ASSERT_TRUE(out[0].get<record::Warn>()) << r.message;
      EXPECT_EQ(out[0].get<record::Warn>()->message, r.message);
    }
  }
}

// What the pinned Codex CLI printed for `exec --help` and one `exec --json`
// turn against the loopback fake model API.
TEST(CodexExec, RealCliFixtures) {
  const auto dir = fs::path(ORVANE_TEST_SOURCE_DIR) / "fixtures" / "codex";
  auto help = testing_support::read_file(dir / "exec_help.txt");
  // Passing true means the recorded help has to show both --json and resume.
  EXPECT_TRUE(codex::exec_probe(help, true));
  std::ifstream turn(dir / "exec_turn.jsonl");
  std::vector<EngineRecord> out;
  std::string line;
  while (std::getline(turn, line)) codex::parse_exec_line(line, out);
  // Lines that yield nothing are allowed, so this counts records, not lines. It also guards the
  // indexing below: if the fixture cannot be opened, the loop never runs and the test stops here.
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(out[0].get<record::Session>()->session_id, "01a27cc0-b662-7332-986b-2cbc7a81c5bc");
  EXPECT_EQ(out[1].get<record::Thinking>()->text, "Consider the ask");
  EXPECT_EQ(out[2].get<record::ChatMessage>()->message.text, "Hello from the fake");
  EXPECT_EQ(out[3].get<record::Done>()->usage->value("output_tokens", 0), 5);
}

// ------------------------------------------------------------ read-only planning

namespace ro = codex_read_only;

TEST(CodexReadOnly, ModeModelAndHome) {
  EXPECT_TRUE(ro::is_plugin_read_only(request("plugin-read-only")));
  EXPECT_FALSE(ro::is_plugin_read_only(request("Plugin-read-only")));
  // The model is dropped only when the agent is "codex" and the flag is true. Changing either one
  // lets "m" through.
  EXPECT_EQ(ro::model_for_mode("codex", std::string("m"), true), std::nullopt);
  EXPECT_EQ(ro::model_for_mode("claude", std::string("m"), true), "m");
  EXPECT_EQ(ro::model_for_mode("codex", std::string("m"), false), "m");
  ProcessCommand c;
  EXPECT_EQ(ro::isolated_home(c).error(), "Codex read-only launch has no isolated home");
  // env is optional and starts unset, which gives the error above. It has to be created before a
  // key can be written to it.
  c.env.emplace();
  (*c.env)["CODEX_HOME"] = "/h/plan";
  EXPECT_EQ(*ro::isolated_home(c), fs::path("/h/plan"));
}

TEST(CodexReadOnly, Version) {
  const std::string refused = "Codex read-only planning requires audited Codex 0.154.0; refusing an unverified version";
  // The version is what follows the slash, up to a space or the end, and must match exactly. The
  // name in front may vary, but a patch release, a "-beta" suffix or a bare version without a name
  // is refused.
  for (auto [agent, ok] : std::vector<std::pair<const char*, bool>>{{"codex_cli_rs/0.154.0 (Linux; x86_64)", true},
                                                                    {"codex/0.154.0", true},
                                                                    {"codex/0.154.1 (Linux)", false},
                                                                    {"codex/0.154.0-beta", false},
                                                                    {"0.154.0", false}}) {
    auto r = ro::check_version(ojson{{"userAgent", agent}});
    EXPECT_EQ(r.has_value(), ok) << agent;
    if (!ok) {
      EXPECT_EQ(r.error(), refused);
    }
  }
  // A reply without userAgent is refused as well, so an unknown version never passes.
  EXPECT_FALSE(ro::check_version(ojson::object()));
}

// Builds the smallest answer this test expects check_config to accept; each case then spoils or
// extends one part of it.
ojson good_config(const fs::path& home) {
  ojson features = ojson::object();
  // A feature absent from the answer is refused just like one that is on, so every feature the
  // checker requires has to be listed here. Adding one there without adding it here breaks the
  // accepted cases.
  for (auto name : {"apps", "plugins", "remote_plugin", "hooks", "code_mode", "code_mode_only", "code_mode_host",
                    "code_mode_prewarm", "multi_agent", "multi_agent_v2", "guardianv2", "guardian_ext", "shell_snapshot",
                    "shell_snapshot_v2", "shell_zsh_fork", "unified_exec_zsh_fork", "browser_use", "computer_use",
                    "in_app_browser", "in_app_local_automation", "memories", "skill_mcp_dependency_install",
                    "tool_suggest", "recommended_plugins", "workspace_dependencies", "image_generation", "artifact",
                    "remote_control", "standalone_web_search"})
    features[name] = false;
  ojson config = ojson::object();
  config["mcp_servers"] = ojson::object();
  config["features"] = features;
  config["notify"] = ojson::array();
  config["allow_login_shell"] = false;
  config["sandbox_mode"] = "read-only";
  config["approval_policy"] = "never";
  config["web_search"] = "disabled";
  config["project_root_markers"] = ojson::array();
  // Order matters to the cases: "user layer elsewhere" changes the file of layers[1], which must
  // stay the user layer.
  ojson layers = ojson::array();
  layers.push_back({{"name", {{"type", "sessionFlags"}}}});
  layers.push_back({{"name", {{"type", "user"}, {"file", (home / "config.toml").string()}}}});
  return ojson{{"config", config}, {"layers", layers}};
}

TEST(CodexReadOnly, Configuration) {
  testing_support::ScratchDir dir("codex-ro");
  // This folder is never created, yet the first case passes: the user layer is matched by its path
  // alone.
  const auto home = dir / "home";
  // Three folders stand in for a system config location: etc has an empty rules folder, full has
  // one with a file in it, and norules has none.
  fs::create_directories(dir / "etc" / "rules");
  fs::create_directories(dir / "full" / "rules");
  testing_support::write_file(dir / "full" / "rules" / "r.rules", "x");
  fs::create_directories(dir / "norules");
  // The ojson parameter turns the nested braces into a single JSON object before push_back
  // receives it.
  auto layer = [](ojson l) { return l; };
  struct Case {
    std::string name;
    std::function<void(ojson&)> change;
    std::optional<std::string> error;
  };
  // An unset error means the answer is accepted. Checks are strict about type and presence: a
  // feature set to 0 is refused though it is not true, and a missing MCP table is refused like a
  // filled one.
  const std::vector<Case> cases{
      {"all verified", [](ojson&) {}, std::nullopt},
      {"no config", [](ojson& r) { r.erase("config"); }, "Missing isolated Codex config"},
      {"an MCP server", [](ojson& r) { r["config"]["mcp_servers"]["x"] = ojson::object(); },
       "Isolated Codex planning refuses inherited MCP servers"},
      {"no MCP table", [](ojson& r) { r["config"].erase("mcp_servers"); }, "Isolated Codex planning refuses inherited MCP servers"},
      {"a feature on", [](ojson& r) { r["config"]["features"]["hooks"] = true; }, "Codex planning cannot verify features.hooks is disabled"},
      {"a feature missing", [](ojson& r) { r["config"]["features"].erase("memories"); },
       "Codex planning cannot verify features.memories is disabled"},
      {"a feature as 0", [](ojson& r) { r["config"]["features"]["apps"] = 0; }, "Codex planning cannot verify features.apps is disabled"},
      {"notify set", [](ojson& r) { r["config"]["notify"] = ojson::array({"x"}); }, "Codex planning cannot verify notify"},
      {"workspace-write", [](ojson& r) { r["config"]["sandbox_mode"] = "workspace-write"; },
       "Codex planning cannot verify sandbox_mode"},
      {"markers missing", [](ojson& r) { r["config"].erase("project_root_markers"); },
       "Codex planning cannot verify project_root_markers"},
      {"no layers", [](ojson& r) { r["layers"] = ojson::object(); }, "Missing Codex config layers"},
      {"user layer elsewhere", [](ojson& r) { r["layers"][1]["name"]["file"] = "/home/u/.codex/config.toml"; },
       "Codex planning refuses active external or managed configuration layers"},
      {"project without reason", [&](ojson& r) { r["layers"].push_back(layer({{"name", {{"type", "project"}}}})); },
       "Codex planning refuses active external or managed configuration layers"},
      {"project disabled", [&](ojson& r) {
         // A disabledReason marks the project layer as inactive, which is what makes it
         // acceptable; the case before has the same layer without it and is refused.
         r["layers"].push_back(layer({{"name", {{"type", "project"}}}, {"disabledReason", "untrusted"}}));
       },
       std::nullopt},
      {"system with empty rules", [&](ojson& r) {
         // A system layer passes only with an empty config and an existing, empty rules folder
         // beside its file. The next three cases each break one of these conditions.
         r["layers"].push_back(layer({{"name", {{"type", "system"}, {"file", (dir / "etc" / "config.toml").string()}}},
                                      {"config", ojson::object()}}));
       },
       std::nullopt},
      {"system with rules", [&](ojson& r) {
         r["layers"].push_back(layer({{"name", {{"type", "system"}, {"file", (dir / "full" / "config.toml").string()}}},
                                      {"config", ojson::object()}}));
       },
       "Codex planning refuses active external or managed configuration layers"},
      {"system without rules folder", [&](ojson& r) {
         r["layers"].push_back(layer({{"name", {{"type", "system"}, {"file", (dir / "norules" / "config.toml").string()}}},
                                      {"config", ojson::object()}}));
       },
       "Codex planning refuses active external or managed configuration layers"},
      {"system with config", [&](ojson& r) {
         r["layers"].push_back(layer({{"name", {{"type", "system"}, {"file", (dir / "etc" / "config.toml").string()}}},
                                      {"config", {{"model", "x"}}}}));
       },
       "Codex planning refuses active external or managed configuration layers"},
      {"managed layer", [&](ojson& r) { r["layers"].push_back(layer({{"name", {{"type", "mdm"}}}})); },
       "Codex planning refuses active external or managed configuration layers"},
  };
  for (auto& c : cases) {
    // Built anew for each case, so one case's change cannot leak into the next.
    auto result = good_config(home);
    c.change(result);
    auto got = ro::check_config(result, home);
    EXPECT_EQ(got ? std::nullopt : std::optional<std::string>(got.error()), c.error) << c.name;
  }
}

TEST(CodexReadOnly, Sandbox) {
  const std::string refused = "Codex did not confirm read-only sandbox with network disabled and approvals never";
  EXPECT_TRUE(ro::check_sandbox(ojson::parse(R"({"approvalPolicy":"never","sandbox":{"type":"readOnly","networkAccess":false}})")));
  // Each answer differs from the accepted one in a single field. Network access must be the
  // boolean false: the string "false" and a missing field are both refused, since neither confirms
  // that it is off.
  for (auto bad : {R"({"approvalPolicy":"never","sandbox":{"type":"readOnly","networkAccess":"false"}})",
                   R"({"approvalPolicy":"never","sandbox":{"type":"readOnly"}})",
                   R"({"approvalPolicy":"on-request","sandbox":{"type":"readOnly","networkAccess":false}})",
                   R"({"approvalPolicy":"never","sandbox":{"type":"workspaceWrite","networkAccess":false}})"})
    EXPECT_EQ(ro::check_sandbox(ojson::parse(bad)).error(), refused) << bad;
}

}  // namespace
