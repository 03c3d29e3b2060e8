// The two MCP configuration commands as the front end meets them: the real
// orvane-desk with a private HOME, agents' files written the way the agents
// write them, every call through the bridge's command channel.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/env.hpp"
#include "platform/process.hpp"
#include "support/program_output.hpp"
#include "support/bridge_page.hpp"
#include "support/desk_process.hpp"
#include "support/http_server.hpp"
#include "support/loopback_port.hpp"
#include "support/temp_home.hpp"
#include "support/peers.hpp"
#include "support/npm_pins.hpp"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using testing_support::read_file;
using testing_support::write_file;
using testing_support::program_output;

// python3 re-parses the file and prints the value at the dotted key path as JSON.
std::string py_value(const fs::path& file, const std::string& keys, bool toml) {
  std::string script = std::string("import sys,json\n") +
                       (toml ? "import tomllib\nd=tomllib.load(open(sys.argv[1],'rb'))\n"
                             : "d=json.load(open(sys.argv[1],encoding='utf-8'))\n") +
                       "for k in sys.argv[2].split('|'):\n  d=d.get(k) if isinstance(d,dict) else None\n"
                       "print(json.dumps(d))\n";
  auto out = program_output("python3", {"-c", script, file.string(), keys});
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// Lines of `after` that differ from `before` (same line count expected for in-place edits).
std::vector<std::string> changed_lines(const std::string& before, const std::string& after) {
  auto split = [](const std::string& s) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start <= s.size()) {
      auto nl = s.find('\n', start);
      if (nl == std::string::npos) nl = s.size();
      lines.push_back(s.substr(start, nl - start));
      start = nl + 1;
    }
    return lines;
  };
  auto a = split(before), b = split(after);
  std::vector<std::string> out;
  // Common prefix and suffix removed; what stays of `after` is what changed.
  std::size_t p = 0;
  while (p < a.size() && p < b.size() && a[p] == b[p]) ++p;
  std::size_t s = 0;
  while (s < a.size() - p && s < b.size() - p && a[a.size() - 1 - s] == b[b.size() - 1 - s]) ++s;
  for (std::size_t i = p; i < b.size() - s; ++i) out.push_back(b[i]);
  return out;
}

class DeskMcp : public ::testing::Test {
 protected:
  void SetUp() override {
    root = fs::weakly_canonical(home.path());
    fs::create_directories(bin);
    write_file(bin / "codex", "#!/bin/sh\necho 'codex-cli 0.0.1'\n");
    fs::permissions(bin / "codex", fs::perms::owner_all);
    info = desk.wait_ready();
    ASSERT_TRUE(info) << desk.stderr_text();
    page = testing_support::main_window_page(info->port, info->token);
    ASSERT_TRUE(page->open());
    ws = root / "work";
    fs::create_directories(ws);
    ASSERT_TRUE(call("add_workspace", {{"path", ws.string()}})["ok"].get<bool>());
    codex_user = desk.app_home() / "codex-home" / "config.toml";
    fs::create_directories(codex_user.parent_path());
  }
  json call(const std::string& cmd, const json& args = json::object()) { return page->call(cmd, args); }
  json inventory(const json& workspace) {
    auto r = call("mcp_inventory", {{"workspace", workspace}});
    EXPECT_TRUE(r["ok"].get<bool>()) << r.dump();
    return r["payload"];
  }
  json set(const std::string& id, bool enabled, const std::string& version = "", const json& workspace = nullptr) {
    json request = {{"entryId", id}, {"enabled", enabled}, {"version", version}, {"workspace", workspace}};
    return call("mcp_set_enabled", {{"request", request}});
  }
  // "code: message" of a failure, "<ok>" for a success.
  static std::string outcome(const json& r) {
    if (r["ok"].get<bool>()) return "<ok>";
    const auto& e = r["error"];
    if (!e.is_object()) return "<text> " + e.dump();
    return e["code"].get<std::string>() + ": " + e["message"].get<std::string>();
  }

  testing_support::ScratchDir home{"mcp"};
  fs::path bin = home.path() / "bin";
  testing_support::DeskProcess desk{home.path(), {{"PATH", bin.string() + ":" + testing_support::system_path()}}};
  std::optional<testing_support::BridgeInfo> info;
  std::unique_ptr<testing_support::BridgePage> page;
  fs::path root, ws, codex_user;
};

const char* kCodexUser =
    "# written by codex mcp add\n"
    "model = \"gpt\"\n"
    "\n"
    "[mcp_servers.beta]\n"
    "command = \"npx\"\n"
    "args = [\"-y\", \"beta\"]\n"
    "\n"
    "[mcp_servers.beta.env]\n"
    "TOKEN = \"secret-value\"\n"
    "\n"
    "[mcp_servers.Alpha]\n"
    "url = \"https://u:p@example.com/mcp?api_key=k&mode=fast\"\n"
    "headers = { Authorization = \"Bearer x\" }\n"
    "\n"
    "[mcp_servers.alpha]\n"
    "command = \"alpha\"\n"
    "enabled = \"false\"\n";

TEST_F(DeskMcp, InventoryShowsCodexSourcesInOrder) {
  write_file(codex_user, kCodexUser);
  // Claude and other agents' files are read but never shown: the view is Codex's alone.
  write_file(root / ".claude.json", R"({"mcpServers":{"c1":{"command":"x"}}})");
  write_file(root / ".kimi-code" / "mcp.json", R"({"mcpServers":{"k":{"command":"x"}}})");

  auto inv = inventory(nullptr);
  ASSERT_EQ(inv["engines"].size(), 1u) << inv.dump();
  auto codex = inv["engines"][0];
  EXPECT_EQ(codex["id"], "codex");
  EXPECT_EQ(codex["support"], "native");
  EXPECT_EQ(codex["available"], true);
  EXPECT_EQ(codex["runtime"], json::parse(R"({"status":"unsupported","reason":null,"workspace":null,
      "sessionId":null,"collectedAt":null,"entries":[]})"));
  EXPECT_EQ(codex["sources"], json::parse(json::array({{{"source", "codex_user"}, {"path", codex_user.string()},
                                                        {"exists", true}}}).dump()));
  EXPECT_GT(inv["collectedAt"].get<std::uint64_t>(), 1700000000000u);

  // A blank workspace is none; a registered one adds codex_project (no file, no error).
  EXPECT_EQ(inventory("   ")["engines"][0]["sources"].size(), 1u);
  fs::create_directories(ws / ".codex");
  write_file(ws / ".codex" / "config.toml", "[mcp_servers.zeta]\ncommand = \"z\"\n");
  fs::remove(ws / ".codex" / "config.toml");
  auto with_ws = inventory(ws.string())["engines"][0];
  EXPECT_EQ(with_ws["sources"][1], json({{"source", "codex_project"},
                                         {"path", (ws / ".codex" / "config.toml").string()},
                                         {"exists", false}}));
  EXPECT_EQ(with_ws["config"]["errors"], json::array());

  write_file(ws / ".codex" / "config.toml", "[mcp_servers.zeta]\ncommand = \"z\"\n");
  auto entries = inventory(ws.string())["engines"][0]["config"]["entries"];
  std::vector<std::string> ids;
  for (auto& e : entries) ids.push_back(e["id"]);
  EXPECT_EQ(ids, (std::vector<std::string>{"codex_project:zeta", "codex_user:Alpha", "codex_user:alpha",
                                           "codex_user:beta"}));
  auto alpha_upper = entries[1], alpha = entries[2], beta = entries[3];
  EXPECT_EQ(alpha_upper["url"], "https://***:***@example.com/mcp?api_key=***&mode=fast");
  EXPECT_EQ(alpha_upper["headerKeys"], json::array());  // Codex headers are never listed
  EXPECT_EQ(alpha["enabled"], true);                     // "false" as a string is not a switch
  EXPECT_EQ(beta["argsCount"], 2);
  EXPECT_EQ(beta["envKeys"], json::array({"TOKEN"}));
  EXPECT_EQ(beta["version"].get<std::string>().size(), 64u);
  EXPECT_EQ(beta.dump().find("secret-value"), std::string::npos);

  // Invalid TOML: one error, the command still succeeds.
  write_file(codex_user, "[mcp_servers.beta\ncommand = 1\n");
  auto broken = inventory(ws.string())["engines"][0]["config"];
  ASSERT_EQ(broken["errors"].size(), 1u) << broken.dump();
  EXPECT_EQ(broken["errors"][0]["source"], "codex_user");
  EXPECT_EQ(broken["errors"][0]["message"].get<std::string>().rfind(codex_user.string() + ": invalid TOML: ", 0), 0u);
  EXPECT_EQ(broken["entries"].size(), 1u);

  // A refused workspace fails the whole command with the guard's text.
  auto refused = call("mcp_inventory", {{"workspace", (root / "elsewhere").string()}});
  EXPECT_EQ(outcome(refused), "invalid_input: path is outside the registered workspaces: " + (root / "elsewhere").string());
}

TEST_F(DeskMcp, CodexAvailabilityFollowsPath) {
  fs::remove(bin / "codex");
  EXPECT_EQ(inventory(nullptr)["engines"][0]["available"], false);
}

TEST_F(DeskMcp, RequestRefusals) {
  write_file(root / ".kimi-code" / "mcp.json", "not json at all");
  write_file(root / ".grok" / "config.toml", "[mcp_servers.g]\ncommand = \"g\"\n");
  write_file(codex_user, kCodexUser);
  auto bytes = read_file(codex_user);
  struct Case {
    std::string id;
    bool enabled;
    std::string version;
    json workspace;
    std::string expected;
  };
  std::vector<Case> cases = {
      {"codex_user", false, "", nullptr, "invalid_input: invalid MCP entry id"},
      {"codex_user:", false, "", nullptr, "invalid_input: MCP server name must not be empty"},
      {"codex_user:  ", false, "", nullptr, "invalid_input: MCP server name must not be empty"},
      {" codex_user:beta", false, "", nullptr, "invalid_input: unknown MCP source"},
      {"codex_user:be:ta", false, "", nullptr, "not_found: 配置文件中不存在 MCP 服务「be:ta」"},
      {"kimi_user:k", false, "", nullptr, "readonly: unverified_write"},  // its invalid file is never read
      {"grok_project:g", false, "", ws.string(), "readonly: grok_project_toggle"},
      {"dsh_profile:d", false, "", nullptr, "readonly: dsh_plugin"},
      {"qoder_project:q", false, "", ws.string(), "readonly: shared_project_file"},
      {"codex_user:beta", false, std::string(64, '0'), nullptr, "conflict: 配置文件已被外部修改，请刷新后重试"},
      {"claude_user:c", false, "", nullptr, "invalid_input: a workspace is required for project-scoped MCP config"},
      {"codex_project:z", false, "", "  ", "invalid_input: a workspace is required for project-scoped MCP config"},
      {"opencode_project:o", false, "", nullptr, "not_found: 配置文件不存在，未做修改"},
      {"codex_user:beta", false, "", (root / "elsewhere").string(),
       "invalid_input: path is outside the registered workspaces: " + (root / "elsewhere").string()},
  };
  auto copy = root / "config.toml.before";
  fs::copy_file(codex_user, copy);
  for (const auto& c : cases) EXPECT_EQ(outcome(set(c.id, c.enabled, c.version, c.workspace)), c.expected) << c.id;
  EXPECT_EQ(program_output("cmp", {copy.string(), codex_user.string()}), "");
  EXPECT_EQ(read_file(codex_user), bytes);
  // A request missing a required key is refused by the argument reader.
  auto missing = call("mcp_set_enabled", {{"request", {{"entryId", "codex_user:beta"}, {"enabled", true}}}});
  EXPECT_EQ(missing["error"], "invalid args `request` for command `mcp_set_enabled`: missing field `version`");
}

// TOML shapes: each switch touches only the changed lines and re-parses with the new value.
TEST_F(DeskMcp, CodexSwitchEditsOnlyTheChangedLines) {
  struct Case {
    std::string label, text, server;
    std::vector<std::string> off_lines;  // the changed lines after switching off
  };
  std::vector<Case> cases = {
      {"standard", "# keep me\n[mcp_servers.s]\ncommand = \"s\" # trailing\n\n[other]\nx = 1\n", "s",
       {"enabled = false"}},
      {"env sub-table", kCodexUser, "beta", {"enabled = false"}},
      {"inline", "mcp_servers = { i = { command = \"i\" } }\n# end\n", "i",
       {"mcp_servers = { i = { command = \"i\", enabled = false } }"}},
      {"dotted", "mcp_servers.d.command = \"d\"\nmcp_servers.d.args = []\n\n[tail]\n", "d",
       {"mcp_servers.d.enabled = false"}},
      {"crlf", "# c\r\n[mcp_servers.w]\r\ncommand = \"w\"\r\n", "w", {"enabled = false\r"}},
      {"string false", "[mcp_servers.q]\nenabled = \"false\"\ncommand = \"q\"\n", "q", {"enabled = false"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    write_file(codex_user, c.text);
    auto off = set("codex_user:" + c.server, false);
    ASSERT_EQ(outcome(off), "<ok>") << off.dump();
    EXPECT_EQ(off["payload"]["enabled"], false);
    auto after_off = read_file(codex_user);
    EXPECT_EQ(changed_lines(c.text, after_off), c.off_lines) << after_off;
    EXPECT_EQ(py_value(codex_user, "mcp_servers|" + c.server + "|enabled", true), "false");
    // Switching on with the version just answered keeps the key as true.
    auto on = set("codex_user:" + c.server, true, off["payload"]["version"]);
    ASSERT_EQ(outcome(on), "<ok>") << on.dump();
    EXPECT_EQ(on["payload"]["enabled"], true);
    EXPECT_EQ(py_value(codex_user, "mcp_servers|" + c.server + "|enabled", true), "true");
    auto after_on = read_file(codex_user);
    auto expected_on = c.off_lines;
    for (auto& l : expected_on) l.replace(l.find("false"), 5, "true");
    EXPECT_EQ(changed_lines(c.text, after_on), expected_on) << after_on;
  }
  // The project file is switched the same way, with the workspace.
  write_file(ws / ".codex" / "config.toml", "[mcp_servers.zeta]\ncommand = \"z\"\n");
  auto r = set("codex_project:zeta", false, "", ws.string());
  ASSERT_EQ(outcome(r), "<ok>");
  EXPECT_EQ(r["payload"]["source"], "codex_project");
  EXPECT_EQ(outcome(set("codex_user:nope", false)), "not_found: 配置文件中不存在 MCP 服务「nope」");
  write_file(codex_user, "model = \"m\"\n");
  EXPECT_EQ(outcome(set("codex_user:x", false)), "not_found: 配置文件中没有 mcp_servers 表");
}

TEST_F(DeskMcp, ClaudeUserAndLocalSwitchTheProjectRecord) {
  auto claude = root / ".claude.json";
  json doc = json::parse(R"({"numStartups":3,"mcpServers":{"top":{"command":"t"}},"projects":{}})");
  // Claude Code keys a project by its canonical folder.
  doc["projects"][ws.string()] = {{"allowedTools", json::array()}, {"mcpServers", {{"top", {{"command", "l"}}}}},
                                  {"disabledMcpServers", json::array({"top"})}, {"zLast", 1}};
  nlohmann::ordered_json ordered = nlohmann::ordered_json::parse(doc.dump());
  write_file(claude, ordered.dump(1));
  ::chmod(claude.c_str(), 0600);

  auto on = set("claude_local:top", true, "", ws.string());
  ASSERT_EQ(outcome(on), "<ok>") << on.dump();
  EXPECT_EQ(on["payload"]["source"], "claude_local");
  EXPECT_EQ(on["payload"]["enabled"], true);
  // The only name removed: the member goes and the record's last member takes its place.
  auto text = read_file(claude);
  EXPECT_EQ(text.back(), '\n');
  EXPECT_EQ(py_value(claude, "projects|" + ws.string() + "|disabledMcpServers", false), "null");
  auto reparsed = nlohmann::ordered_json::parse(text);
  std::vector<std::string> keys;
  for (auto& [k, v] : reparsed["projects"][ws.string()].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"allowedTools", "zLast", "mcpServers"}));
  struct stat st{};
  ::stat(claude.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto off = set("claude_user:top", false, on["payload"]["version"], ws.string());
  ASSERT_EQ(outcome(off), "<ok>") << off.dump();
  EXPECT_EQ(off["payload"]["source"], "claude_user");
  EXPECT_EQ(off["payload"]["enabled"], false);
  EXPECT_EQ(py_value(claude, "projects|" + ws.string() + "|disabledMcpServers", false), "[\"top\"]");
  std::vector<std::string> keys2;
  auto reparsed2 = nlohmann::ordered_json::parse(read_file(claude));
  for (auto& [k, v] : reparsed2["projects"][ws.string()].items()) keys2.push_back(k);
  EXPECT_EQ(keys2, (std::vector<std::string>{"allowedTools", "zLast", "mcpServers", "disabledMcpServers"}));

  // A symlinked ~/.claude.json stays a link; its target takes the change.
  auto real = root / "dotfiles" / "claude.json";
  fs::create_directories(real.parent_path());
  fs::rename(claude, real);
  fs::create_symlink(real, claude);
  ASSERT_EQ(outcome(set("claude_user:top", true, "", ws.string())), "<ok>");
  EXPECT_TRUE(fs::is_symlink(claude));
  EXPECT_EQ(py_value(real, "projects|" + ws.string() + "|disabledMcpServers", false), "null");

  // No record for another registered workspace.
  auto other = root / "other";
  fs::create_directories(other);
  ASSERT_TRUE(call("add_workspace", {{"path", other.string()}})["ok"].get<bool>());
  EXPECT_EQ(outcome(set("claude_user:top", false, "", other.string())),
            "not_found: 配置文件中没有这个项目的记录，未做修改");
}

TEST_F(DeskMcp, ClaudeProjectWritesSettingsLocal) {
  write_file(ws / ".mcp.json", R"({"mcpServers":{"p":{"command":"p"},"q":{"command":"q"}}})");
  auto mcp_bytes = read_file(ws / ".mcp.json");
  auto off = set("claude_project:p", false, "", ws.string());
  ASSERT_EQ(outcome(off), "<ok>") << off.dump();
  EXPECT_EQ(off["payload"]["enabled"], false);
  EXPECT_EQ(read_file(ws / ".claude" / "settings.local.json"), "{\n  \"disabledMcpjsonServers\": [\n    \"p\"\n  ]\n}\n");
  EXPECT_EQ(read_file(ws / ".mcp.json"), mcp_bytes);

  // A name in both lists ends in exactly one.
  write_file(ws / ".claude" / "settings.local.json",
             R"({"enabledMcpjsonServers":["q","p"],"other":1,"disabledMcpjsonServers":["p","q"]})");
  auto on = set("claude_project:q", true, off["payload"]["version"], ws.string());
  ASSERT_EQ(outcome(on), "<ok>") << on.dump();
  EXPECT_EQ(on["payload"]["enabled"], true);
  EXPECT_EQ(py_value(ws / ".claude" / "settings.local.json", "enabledMcpjsonServers", false), "[\"p\", \"q\"]");
  EXPECT_EQ(py_value(ws / ".claude" / "settings.local.json", "disabledMcpjsonServers", false), "[\"p\"]");

  // An invalid settings file is reported under claude_project, naming it.
  write_file(ws / ".claude" / "settings.local.json", "{broken");
  EXPECT_EQ(outcome(set("claude_project:q", true, "", ws.string())).rfind(
                "format: " + (ws / ".claude" / "settings.local.json").string() + ": invalid JSON: ", 0),
            0u);
}

TEST_F(DeskMcp, RegisteredSourcesGrokAndOpenCode) {
  auto grok = root / ".grok" / "config.toml";
  write_file(grok, "# grok\n[mcp_servers.fs]\ncommand = \"fs\"\n");
  auto off = set("grok_user:fs", false);
  ASSERT_EQ(outcome(off), "<ok>") << off.dump();
  EXPECT_EQ(off["payload"]["enabled"], false);
  EXPECT_EQ(py_value(grok, "disabled_mcp_servers", true), "[\"fs\"]");
  EXPECT_EQ(py_value(grok, "mcp_servers|fs|enabled", true), "false");
  EXPECT_NE(read_file(grok).find("# grok\n[mcp_servers.fs]\n"), std::string::npos) << read_file(grok);
  auto on = set("grok_user:fs", true);
  ASSERT_EQ(outcome(on), "<ok>") << on.dump();
  EXPECT_EQ(py_value(grok, "disabled_mcp_servers", true), "null");  // the list key disappears
  EXPECT_EQ(py_value(grok, "mcp_servers|fs|enabled", true), "true");

  auto oc = root / ".config" / "opencode" / "opencode.json";
  write_file(oc, R"({"$schema":"x","mcp":{"o":{"type":"local","command":["npx","-y","o"],"enabled":true}},"z":1})");
  auto r = set("opencode_user:o", false);
  ASSERT_EQ(outcome(r), "<ok>") << r.dump();
  EXPECT_EQ(r["payload"]["enabled"], false);
  EXPECT_EQ(r["payload"]["argsCount"], 2);
  std::vector<std::string> keys;
  auto oc_doc = nlohmann::ordered_json::parse(read_file(oc));
  for (auto& [k, v] : oc_doc.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"$schema", "mcp", "z"}));
  EXPECT_EQ(py_value(oc, "mcp|o|enabled", false), "false");

  write_file(ws / "opencode.jsonc", "{\"mcp\":{\"o\":{}}}");
  EXPECT_EQ(outcome(set("opencode_project:o", false, "", ws.string())),
            "readonly: JSONC 文件带注释，写入会丢注释，未做修改");
}

TEST_F(DeskMcp, ProjectFilesLinkedOutsideAreRefused) {
  auto outside = root / "outside";
  fs::create_directories(outside);
  write_file(ws / ".mcp.json", R"({"mcpServers":{"p":{"command":"p"}}})");

  // .claude as a link to an outside folder.
  fs::create_symlink(outside, ws / ".claude");
  EXPECT_EQ(outcome(set("claude_project:p", false, "", ws.string())), "readonly: 配置文件链接到工作区之外，未做修改");
  EXPECT_TRUE(fs::is_empty(outside));
  fs::remove(ws / ".claude");

  // A dangling settings.local.json pointing outside.
  fs::create_directories(ws / ".claude");
  fs::create_symlink(outside / "planted.json", ws / ".claude" / "settings.local.json");
  EXPECT_EQ(outcome(set("claude_project:p", false, "", ws.string())), "readonly: 配置文件链接到工作区之外，未做修改");
  EXPECT_FALSE(fs::exists(outside / "planted.json"));

  // .codex linked outside.
  write_file(outside / "config.toml", "[mcp_servers.z]\ncommand = \"z\"\n");
  auto before = read_file(outside / "config.toml");
  fs::create_symlink(outside, ws / ".codex");
  EXPECT_EQ(outcome(set("codex_project:z", false, "", ws.string())), "readonly: 配置文件链接到工作区之外，未做修改");
  EXPECT_EQ(read_file(outside / "config.toml"), before);

  // A link that stays inside the workspace is followed.
  fs::remove(ws / ".claude" / "settings.local.json");
  write_file(ws / "shared" / "s.json", "{}");
  fs::create_symlink(ws / "shared" / "s.json", ws / ".claude" / "settings.local.json");
  EXPECT_EQ(outcome(set("claude_project:p", false, "", ws.string())), "<ok>");
  EXPECT_EQ(py_value(ws / "shared" / "s.json", "disabledMcpjsonServers", false), "[\"p\"]");
}

// Every one of the 23 sources holds a file; the view still shows Codex alone,
// and no other agent's file leaves an error there.
TEST_F(DeskMcp, AllSourcesPresentShowOnlyCodex) {
  const std::string server = R"({"mcpServers":{"s":{"command":"x"}}})";
  for (const auto& f : {".claude.json", ".kimi-code/mcp.json", ".omp/agent/mcp.json", ".gemini/config/mcp_config.json",
                        ".qoder/settings.json", ".qoder-cn/settings.json"})
    write_file(root / f, server);
  write_file(root / ".grok" / "config.toml", "[mcp_servers.g]\ncommand = \"g\"\n");
  write_file(root / ".config" / "opencode" / "opencode.json", R"({"mcp":{"o":{"command":["o"]}}})");
  write_file(root / ".dsh" / "profiles" / "web" / "cordis.yml",
             "insert:\n  - name: \"@deepseek-ai/dsh-mcp-client\"\n    id: d\n");
  for (const auto& f : {".mcp.json", ".kimi-code/mcp.json", ".omp/mcp.json", ".agents/mcp_config.json",
                        ".qoder/settings.local.json", ".qoder-cn/settings.local.json", "opencode.json"})
    write_file(ws / f, f == std::string("opencode.json") ? R"({"mcp":{}})" : server);
  write_file(ws / ".grok" / "config.toml", "[mcp_servers.g]\ncommand = \"g\"\n");
  write_file(ws / ".claude" / "settings.local.json", "{}");
  write_file(ws / ".codex" / "config.toml", "[mcp_servers.p]\ncommand = \"p\"\n");
  write_file(codex_user, "[mcp_servers.u]\ncommand = \"u\"\n");
  auto codex = inventory(ws.string())["engines"][0];
  EXPECT_EQ(codex["config"]["errors"], json::array());
  ASSERT_EQ(codex["config"]["entries"].size(), 2u) << codex.dump();
  EXPECT_EQ(codex["config"]["entries"][0]["id"], "codex_project:p");
  EXPECT_EQ(codex["config"]["entries"][1]["id"], "codex_user:u");
  EXPECT_EQ(codex["sources"].size(), 2u);
  // A broken Claude file is another engine's error and is not shown either.
  write_file(root / ".claude.json", "{");
  EXPECT_EQ(inventory(ws.string())["engines"][0]["config"]["errors"], json::array());
}

// The real Codex reads what a switch wrote into the private home's config.toml.
TEST_F(DeskMcp, RealCodexReadsTheSwitch) {
  auto cli = testing_support::npm_pins("npm-cli") / "node_modules" / ".bin" / "codex";
  if (!fs::exists(cli)) ORVANE_SKIP_WITHOUT_PEER() << "the Codex CLI is not installed (scripts/install-deps.sh failed to install it)";
  auto codex = [&](std::vector<std::string> args) {
    platform::process::SpawnOptions o;
    o.program = cli;
    o.args = std::move(args);
    o.env = platform::env::child_environment();
    (*o.env)["CODEX_HOME"] = codex_user.parent_path().string();
    (*o.env)["HOME"] = root.string();
    o.stdout_mode = platform::process::Stdio::Pipe;
    o.stderr_mode = platform::process::Stdio::Pipe;
    auto r = platform::process::run_with_timeout(o, std::chrono::seconds(60));
    EXPECT_TRUE(r && r->status.success()) << (r ? r->stderr_text : r.error());
    return r ? r->stdout_text : std::string();
  };
  codex({"mcp", "add", "docs", "--env", "API_KEY=k", "--", "npx", "-y", "docs-server"});
  auto enabled_in_list = [&]() -> json {
    auto list = json::parse(codex({"mcp", "list", "--json"}), nullptr, false);
    if (list.is_array())
      for (auto& s : list)
        if (s.value("name", "") == "docs") return s.value("enabled", json());
    return "<not listed>";
  };
  auto version = inventory(nullptr)["engines"][0]["config"]["entries"][0]["version"].get<std::string>();
  auto off = set("codex_user:docs", false, version);
  ASSERT_EQ(outcome(off), "<ok>") << off.dump() << read_file(codex_user);
  EXPECT_EQ(enabled_in_list(), false) << read_file(codex_user);
  auto on = set("codex_user:docs", true, off["payload"]["version"]);
  ASSERT_EQ(outcome(on), "<ok>") << on.dump();
  EXPECT_EQ(enabled_in_list(), true) << read_file(codex_user);
}

// The maker-service save and a switch rewrite the same private config.toml:
// with the per-file lock neither loses the other's change.
TEST_F(DeskMcp, MakerServiceSavesRaceSwitches) {
  testing_support::HttpServer service([](const testing_support::HttpRequest& r) {
    if (r.target.ends_with("/models")) return testing_support::http_response(200, "OK", R"({"data":[{"id":"m0"}]})");
    return testing_support::http_response(200, "OK", "{}");
  });
  const auto base = service.base_url() + "/v1";
  write_file(codex_user, "model = \"start\"\n\n[mcp_servers.docs]\ncommand = \"npx\"\n");
  auto probe = call("orvane_save", {{"key", "ov-KEY"}, {"model", "m0"}, {"baseUrl", base}});
  if (!probe["ok"].get<bool>() && probe["error"].dump().find("is not available yet") != std::string::npos)
    GTEST_SKIP() << "orvane_save is not bound in this build";
  ASSERT_EQ(probe["ok"], true) << probe.dump();
  // The first save keeps a hand-written file as a backup and writes its own; a
  // server is then added to that file, as `codex mcp add` would.
  write_file(codex_user, read_file(codex_user) + "\n[mcp_servers.docs]\ncommand = \"npx\"\n");

  auto second = testing_support::main_window_page(info->port, info->token);
  ASSERT_TRUE(second->open());
  std::thread saver([&] {
    for (int i = 1; i <= 50; ++i) {
      auto r = second->call("orvane_save", {{"key", "ov-KEY"}, {"model", "m" + std::to_string(i)}, {"baseUrl", base}});
      EXPECT_EQ(r["ok"], true) << r.dump();
    }
  });
  for (int i = 1; i <= 50; ++i) {
    auto r = set("codex_user:docs", i % 2 == 1);
    EXPECT_EQ(outcome(r), "<ok>") << r.dump();
  }
  saver.join();
  EXPECT_EQ(py_value(codex_user, "model", true), "\"m50\"") << read_file(codex_user);
  EXPECT_EQ(py_value(codex_user, "mcp_servers|docs|enabled", true), "false") << read_file(codex_user);
}

// Another program rewrites the same file while switches run: each of its
// writes lands while a switch is under way (once the desktop's temporary
// sibling is there, so between its read and its rename), once a switch, and
// adds a key of its own. A switch that renamed over a version it did not read
// would drop that key for good. The other program writes as editors and agents
// do: a whole new file renamed into place, or the file truncated and written
// again under its name.
struct OtherWriterRun {
  int lost = 0, toggles = 0, refused = 0;
  std::string first_refusal, text;
  std::string unexpected_refusal;  // the first that an empty file does not explain
};

const char* kOtherWriter =
    "import json, os, re, sys, time\n"
    "path, n, kind, mode = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]\n"
    "folder, name = os.path.split(path)\n"
    "sibling = re.compile(re.escape(name) + r'\\.[0-9a-f]{16}\\.tmp$')\n"
    "def seen():\n"
    "    st = os.stat(path)\n"
    "    return (st.st_ino, st.st_size, st.st_mtime_ns)\n"
    "def switching():\n"
    "    return any(sibling.match(e) for e in os.listdir(folder))\n"
    "deadline = time.monotonic() + 90\n"
    "def wait(ready):\n"
    "    while not ready():\n"
    "        if time.monotonic() > deadline: sys.exit('the desktop stopped switching')\n"
    "        time.sleep(0.0001)\n"
    "def edited(text, i):\n"
    "    if kind == 'toml': return 'w%d = %d\\n' % (i, i) + text\n"
    "    doc = json.loads(text)\n"
    "    doc['w%d' % i] = i\n"
    "    return json.dumps(doc, indent=1) + '\\n'\n"
    "last = None\n"
    "for i in range(1, n + 1):\n"
    "    wait(lambda: seen() != last)\n"
    "    wait(switching)\n"
    "    with open(path, encoding='utf-8') as f: text = f.read()\n"
    "    out = path + '.writer' if mode == 'rename' else path\n"
    "    with open(out, 'w', encoding='utf-8') as f: f.write(edited(text, i))\n"
    "    if mode == 'rename': os.replace(out, path)\n"
    "    last = seen()\n"
    "print(n)\n";

// How many of w1..wN are missing or wrong in the file as python3 parses it.
const char* kLostCount =
    "import json, sys, tomllib\n"
    "path, n, kind = sys.argv[1], int(sys.argv[2]), sys.argv[3]\n"
    "doc = tomllib.load(open(path, 'rb')) if kind == 'toml' else json.load(open(path, encoding='utf-8'))\n"
    "print(sum(1 for i in range(1, n + 1) if doc.get('w%d' % i) != i))\n";

class DeskMcpOtherWriter : public DeskMcp {
 protected:
  // Switches `entry` on and off, at least `writes` times and on until the
  // other program has made its `writes` changes to `file`.
  OtherWriterRun run(const fs::path& file, const std::string& kind, const std::string& mode, const std::string& entry,
                     const json& workspace, int writes) {
    OtherWriterRun out;
    std::atomic<bool> writer_done{false};
    util::Result<platform::process::Output> written = util::fail("not run");
    std::thread other([&] {
      written = testing_support::run_program("python3", {"-c", kOtherWriter, file.string(), std::to_string(writes), kind, mode},
                                             std::chrono::seconds(120));
      writer_done = true;
    });
    while ((out.toggles < writes || !writer_done) && out.toggles < 20 * writes) {
      auto r = set(entry, out.toggles % 2 == 0, "", workspace);
      ++out.toggles;
      const auto said = outcome(r);
      if (said == "<ok>") continue;
      if (out.refused++ == 0) out.first_refusal = said;
      // Read empty before the edit, or when the entry is read back after it.
      const bool empty_file = said == "not_found: 配置文件中没有 mcp_servers 表" || said.ends_with("not found after write") ||
                              (said.starts_with("format: ") && said.find("unexpected end of input") != std::string::npos);
      if (!empty_file && out.unexpected_refusal.empty()) out.unexpected_refusal = said;
    }
    other.join();
    EXPECT_TRUE(written) << (written ? "" : written.error());
    if (written) {
      EXPECT_EQ(written->stdout_text, std::to_string(writes) + "\n") << written->stderr_text;
    }
    out.text = read_file(file);
    auto counted = program_output("python3", {"-c", kLostCount, file.string(), std::to_string(writes), kind});
    out.lost = counted.empty() ? writes : std::stoi(counted);
    std::printf("[ lost    ] %s, %s: %d of the other writer's %d writes lost during %d switches (%d refused%s%s)\n",
                file.filename().c_str(), mode.c_str(), out.lost, writes, out.toggles, out.refused,
                out.refused ? ", first: " : "", out.first_refusal.c_str());
    std::fflush(stdout);
    return out;
  }
};

constexpr int kOtherWrites = 300;

// A switch never refuses for a file renamed into place: the version it finds
// is whole. One written in place is empty for an instant, and a switch that
// reads it then refuses without writing, for that reason only; others go through.
void expect_switches_went_through(const OtherWriterRun& r, const std::string& mode) {
  if (mode == "rename") {
    EXPECT_EQ(r.refused, 0) << r.first_refusal;
    return;
  }
  EXPECT_LT(r.refused, r.toggles);
  EXPECT_EQ(r.unexpected_refusal, "");
}

TEST_F(DeskMcpOtherWriter, CodexConfigKeepsAnotherWritersWritesDuringSwitches) {
  for (const std::string mode : {"rename", "in-place"}) {
    SCOPED_TRACE(mode);
    write_file(codex_user, "model = \"start\"\n\n[mcp_servers.docs]\ncommand = \"npx\"\n");
    auto r = run(codex_user, "toml", mode, "codex_user:docs", nullptr, kOtherWrites);
    EXPECT_LE(r.lost, kOtherWrites / 100) << r.text;
    expect_switches_went_through(r, mode);
    EXPECT_EQ(py_value(codex_user, "mcp_servers|docs|command", true), "\"npx\"") << r.text;
  }
}

// The same for an agent's JSON file: Claude Code's ~/.claude.json, switched in
// the workspace's project record.
TEST_F(DeskMcpOtherWriter, ClaudeJsonKeepsAnotherWritersWritesDuringSwitches) {
  const auto claude = root / ".claude.json";
  for (const std::string mode : {"rename", "in-place"}) {
    SCOPED_TRACE(mode);
    json doc = {{"numStartups", 3}, {"projects", json::object()}};
    doc["projects"][ws.string()] = {{"mcpServers", {{"top", {{"command", "t"}}}}}};
    write_file(claude, doc.dump(1) + "\n");
    auto r = run(claude, "json", mode, "claude_local:top", ws.string(), kOtherWrites);
    EXPECT_LE(r.lost, kOtherWrites / 100) << r.text;
    expect_switches_went_through(r, mode);
    EXPECT_EQ(py_value(claude, "projects|" + ws.string() + "|mcpServers|top|command", false), "\"t\"") << r.text;
  }
}

}  // namespace

namespace {

// "code: message" of a refused probe, else "status" or "status: message".
std::string probe_outcome(const json& r) {
  if (!r["ok"].get<bool>()) {
    const auto& e = r["error"];
    return e.is_object() ? e["code"].get<std::string>() + ": " + e["message"].get<std::string>() : e.dump();
  }
  const auto& p = r["payload"];
  return p["message"].is_null() ? p["status"].get<std::string>()
                                : p["status"].get<std::string>() + ": " + p["message"].get<std::string>();
}

}  // namespace

// Lookup and transport choice of mcp_probe, through the command, against the
// scripted stdio server.
TEST_F(DeskMcp, ProbeLookupAndTransport) {
  auto probe = [&](const std::string& id, const json& workspace = nullptr) {
    return call("mcp_probe", {{"request", {{"entryId", id}, {"workspace", workspace}, {"extra", 1}}}});
  };
  // No config.toml at all: the reading rule's code.
  EXPECT_TRUE(probe_outcome(probe("codex_user:a")).starts_with("not_found: ")) << probe_outcome(probe("codex_user:a"));

  const std::string fake = std::string(ORVANE_TEST_SOURCE_DIR) + "/peers/mcp_stdio_fake.py";
  write_file(codex_user, "[mcp_servers.off]\ncommand = \"python3\"\nargs = [\"" + fake + "\", \"ok\"]\nenabled = false\n"
             "[mcp_servers.both]\ncommand = \"python3\"\nargs = [\"" + fake + "\", \"ok\"]\nurl = \"http://127.0.0.1:1/\"\n"
             "[mcp_servers.sse]\ntype = \"SSE\"\nurl = \"http://127.0.0.1:1/mcp\"\n"
             "[mcp_servers.nothing]\nargs = [\"x\"]\n"
             "[mcp_servers.stdio_url]\ntype = \"stdio\"\nurl = \"http://127.0.0.1:1/\"\n"
             "[mcp_servers.http_cmd]\ntype = \"http\"\ncommand = \"python3\"\n");
  write_file(root / ".dsh" / "profiles" / "web" / "cordis.yml",
             "insert:\n  - name: \"@deepseek-ai/dsh-mcp-client\"\n    config: { serverName: d, command: python3, args: [\"" +
                 fake + "\", ok] }\n");
  write_file(root / ".config" / "opencode" / "opencode.json",
             R"({"mcp":{"o":{"type":"local","command":["python3",")" + fake + R"(","ok"]}}})");
  fs::create_directories(ws / ".codex");
  write_file(ws / ".codex" / "config.toml", "[mcp_servers\n");
  const std::string required = "invalid_input: a workspace is required for project-scoped MCP config";
  struct Case {
    std::string id;
    json workspace;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"codex_user", nullptr, "invalid_input: invalid MCP entry id"},
      {"codex_user:  ", nullptr, "invalid_input: MCP server name must not be empty"},
      {"nope:x", nullptr, "invalid_input: unknown MCP source"},
      {"claude_project:x", "  ", required},
      {"claude_local:x", nullptr, required},
      {"kimi_user:k", nullptr, "not_found: 配置文件不存在，无法连接"},
      {"kimi_project:k", nullptr, "not_found: 配置文件不存在，无法连接"},
      {"codex_user:missing", nullptr, "not_found: 配置文件中不存在 MCP 服务「missing」"},
      {"codex_user: off ", nullptr, "connected"},  // switched off, probed all the same
      {"codex_user:both", nullptr, "connected"},   // command and URL, no transport: stdio
      {"dsh_profile:d", nullptr, "connected"},
      {"opencode_user:o", nullptr, "connected"},
      {"codex_user:nothing", nullptr, "failed: 配置里既没有命令也没有地址，无法连接"},
      {"codex_user:stdio_url", nullptr, "failed: 配置里没有可执行的命令"},
      {"codex_user:http_cmd", nullptr, "failed: 配置里没有服务器地址"},
      {"codex_user:sse", nullptr, "failed: 无法连接：无法建立连接（服务未启动或地址不可达）"},
  };
  for (const auto& c : cases) EXPECT_EQ(probe_outcome(probe(c.id, c.workspace)), c.expected) << c.id;

  auto bad_toml = probe_outcome(probe("codex_project:p", ws.string()));
  EXPECT_TRUE(bad_toml.starts_with("format: " + (ws / ".codex" / "config.toml").string() + ": invalid TOML: "))
      << bad_toml;
  auto ok = probe("codex_user:off");
  EXPECT_EQ(ok["payload"]["serverName"], "fake");
  EXPECT_EQ(ok["payload"]["tools"], json::array({"tool0", "tool2"}));
  EXPECT_EQ(ok["payload"]["toolCount"], 3);
  auto missing = call("mcp_probe", {{"request", {{"workspace", nullptr}}}});
  EXPECT_EQ(missing["error"], "invalid args `request` for command `mcp_probe`: missing field `entryId`");
}

// What the probed server was started with, through the command: of a DSH
// profile whose servers are out of name order each keeps its own command,
// arguments and variables, and only text values reach the server.
TEST_F(DeskMcp, ProbedServersGetTheirOwnTextValues) {
  const std::string fake = std::string(ORVANE_TEST_SOURCE_DIR) + "/peers/mcp_stdio_fake.py";
  auto probe = [&](const std::string& id) {
    auto r = call("mcp_probe", {{"request", {{"entryId", id}, {"workspace", nullptr}}}});
    EXPECT_EQ(probe_outcome(r), "connected") << id << " " << r.dump();
    return r["payload"]["serverName"];
  };
  write_file(root / ".dsh" / "profiles" / "web" / "cordis.yml",
             "insert:\n"
             "  - name: \"@deepseek-ai/dsh-mcp-client\"\n"
             "    config:\n"
             "      serverName: zz\n"
             "      command: python3\n"
             "      args: [\"" + fake + "\", report, zz-arg, 7, true, \"8\"]\n"
             "      env: { PROBE_ZZ: z, PROBE_NUM: 1, PROBE_FLAG: false, PROBE_QUOTED: \"2\" }\n"
             "  - name: \"@deepseek-ai/dsh-mcp-client\"\n"
             "    config:\n"
             "      serverName: aa\n"
             "      command: /usr/bin/python3\n"
             "      args: [\"" + fake + "\", report, aa-1, aa-2]\n"
             "      env: { PROBE_AA: a }\n");
  EXPECT_EQ(probe("dsh_profile:zz"), "zz-arg|8;PROBE_QUOTED=2,PROBE_ZZ=z");
  EXPECT_EQ(probe("dsh_profile:aa"), "aa-1|aa-2;PROBE_AA=a");

  // JSON and TOML sources: numbers and flags are left out too.
  write_file(codex_user, "[mcp_servers.t]\ncommand = \"python3\"\nargs = [\"" + fake +
                             "\", \"report\", \"a\", 1, true, 1.5, \"b\"]\n"
                             "env = { PROBE_T = \"t\", PROBE_I = 3, PROBE_B = true }\n");
  EXPECT_EQ(probe("codex_user:t"), "a|b;PROBE_T=t");
  write_file(root / ".config" / "opencode" / "opencode.json",
             R"({"mcp":{"o":{"type":"local","command":["python3",")" + fake +
                 R"(","report","c",2,false,"d"],"environment":{"PROBE_J":"j","PROBE_N":5,"PROBE_X":null}}}})");
  EXPECT_EQ(probe("opencode_user:o"), "c|d;PROBE_J=j");
}

namespace {

bool accepts(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

// The MCP reference server, installed by scripts/install-deps.sh, over both transports.
TEST_F(DeskMcp, ProbeRealReferenceServer) {
  const fs::path entry = testing_support::npm_pins("npm-mcp") / "node_modules" / "@modelcontextprotocol" /
                         "server-everything" / "dist" / "index.js";
  if (!fs::exists(entry)) ORVANE_SKIP_WITHOUT_PEER() << "the MCP reference server is not installed (scripts/install-deps.sh)";
  write_file(codex_user, "[mcp_servers.everything]\ncommand = \"node\"\nargs = [\"" + entry.string() + "\", \"stdio\"]\n");
  int port = testing_support::free_loopback_port();
  auto group = platform::process::KillGroup::create();
  ASSERT_TRUE(group);
  platform::process::SpawnOptions o;
  o.program = *platform::process::find_program("node");
  o.args = {entry.string(), "streamableHttp"};
  auto env = platform::env::child_environment();
  env["PORT"] = std::to_string(port);
  o.env = env;
  o.group = *group;
  auto server = platform::process::spawn(o);
  ASSERT_TRUE(server) << server.error();
  for (int i = 0; i < 200 && !accepts(port); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  write_file(ws / ".mcp.json",
             R"({"mcpServers":{"web":{"type":"http","url":"http://127.0.0.1:)" + std::to_string(port) + R"(/mcp"}}})");

  for (auto [id, workspace] : {std::pair<std::string, json>{"codex_user:everything", nullptr},
                               std::pair<std::string, json>{"claude_project:web", ws.string()}}) {
    auto r = call("mcp_probe", {{"request", {{"entryId", id}, {"workspace", workspace}}}});
    ASSERT_TRUE(r["ok"].get<bool>()) << r.dump();
    const auto& p = r["payload"];
    EXPECT_EQ(p["status"], "connected") << id << " " << p.dump();
    EXPECT_TRUE(p["serverName"].is_string()) << id;
    EXPECT_TRUE(p["protocolVersion"].is_string()) << id;
    EXPECT_GT(p["toolCount"].get<int>(), 0) << id;
    EXPECT_LE(p["tools"].size(), 40u) << id;
    auto tools = p["tools"].get<std::vector<std::string>>();
    EXPECT_NE(std::find(tools.begin(), tools.end(), "echo"), tools.end()) << id;
  }
  (*group)->kill();
  (void)server->wait();
}
