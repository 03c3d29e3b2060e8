// The readers of every source as direct tables: candidate paths, entries of
// each format, URL masking and the error codes of reading a file.
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

#include "mcp/sources/builtin.hpp"
#include "mcp/sources/read.hpp"
#include "mcp/writer.hpp"
#include "platform/env.hpp"
#include "platform/process.hpp"
#include "support/peers.hpp"
#include "support/temp_home.hpp"

namespace {

namespace fs = std::filesystem;
using testing_support::ScratchDir;
using testing_support::write_file;
namespace mrd = mcp::sources::read;

const mcp::sources::McpSourceSpec& spec(std::string_view id) { return *mcp::sources::registered_source(id); }

std::vector<mcp::McpConfigEntry> entries(std::string_view id, const fs::path& file) {
  auto r = mrd::read_source(spec(id), file);
  EXPECT_TRUE(r) << (r ? "" : r.error().message);
  return r ? *r : std::vector<mcp::McpConfigEntry>{};
}

// Overlay variables for one test, reset afterwards.
struct EnvScope {
  std::vector<std::string> names;
  void set(const std::string& n, const std::string& v) {
    platform::env::set(n, v);
    names.push_back(n);
  }
  ~EnvScope() {
    for (auto& n : names) platform::env::reset(n);
  }
};

TEST(McpSources, CandidatePaths) {
  ScratchDir dir{"mcp-cand"};
  fs::path home = platform::env::home_dir();
  auto ws = dir.path() / "ws";
  fs::create_directories(ws);
  EnvScope env;
  env.set("KIMI_CODE_HOME", "");
  env.set("OMP_CODING_AGENT_DIR", "");
  env.set("PI_CODING_AGENT_DIR", (dir.path() / "pi").string());
  env.set("ANTIGRAVITY_HOME", (dir.path() / "agy").string());
  env.set("CLAUDE_CONFIG_DIR", (dir.path() / "claude-config").string());
  fs::create_directories(dir.path() / "claude-config");

  EXPECT_EQ(mcp::sources::candidate_paths("kimi_user", std::nullopt),
            std::vector<fs::path>{home / ".kimi-code" / "mcp.json"});
  EXPECT_EQ(mcp::sources::candidate_paths("omp_user", std::nullopt),
            std::vector<fs::path>{dir.path() / "pi" / "mcp.json"});
  // Without a folder's .claude.json the home's file is Claude's user file.
  EXPECT_EQ(mcp::claude_user_file(), home / ".claude.json");
  write_file(dir.path() / "claude-config" / ".claude.json", "{}");
  EXPECT_EQ(mcp::claude_user_file(), dir.path() / "claude-config" / ".claude.json");

  // Project rows give nothing without a workspace; only the eight user rows remain.
  std::vector<std::string> with_candidates;
  for (const auto& row : mcp::sources::registered_sources())
    if (!mcp::sources::candidate_paths(row.id, std::nullopt).empty()) with_candidates.emplace_back(row.id);
  EXPECT_EQ(with_candidates, (std::vector<std::string>{"kimi_user", "grok_user", "omp_user", "opencode_user",
                                                       "agy_user", "qoder_user", "qoder_cn_user", "dsh_profile"}));

  // OpenCode's order: the top-level jsonc wins over .opencode/opencode.json.
  auto pick = [&](std::string_view id) {
    return mcp::sources::pick_existing_file(mcp::sources::candidate_paths(id, ws.string()));
  };
  write_file(ws / ".opencode" / "opencode.json", "{}");
  EXPECT_EQ(pick("opencode_project"), ws / ".opencode" / "opencode.json");
  write_file(ws / "opencode.jsonc", "{}");
  EXPECT_EQ(pick("opencode_project"), ws / "opencode.jsonc");
  // A folder is never the file.
  fs::create_directories(ws / "opencode.json");
  EXPECT_EQ(pick("opencode_project"), ws / "opencode.jsonc");

  // Antigravity's own home is the fallback; with neither the first candidate shows, not existing.
  auto infos = [&] { return mcp::sources::engine_source_infos("agy", std::nullopt); };
  ASSERT_EQ(infos().size(), 1u);
  EXPECT_EQ(infos()[0].path, (home / ".gemini" / "config" / "mcp_config.json").string());
  EXPECT_FALSE(infos()[0].exists);
  write_file(dir.path() / "agy" / "config" / "mcp_config.json", R"({"mcpServers":{"a":{"serverUrl":"http://h/x"}}})");
  EXPECT_EQ(infos()[0].path, (dir.path() / "agy" / "config" / "mcp_config.json").string());
  EXPECT_TRUE(infos()[0].exists);

  EXPECT_EQ(mcp::sources::engine_mcp_support("dsh"), "plugin");
  EXPECT_EQ(mcp::sources::engine_mcp_support("qoder-cn"), "native");
  EXPECT_EQ(mcp::sources::engine_mcp_support("pi"), "none");
}

TEST(McpSources, JsonEntries) {
  ScratchDir dir{"mcp-json"};
  auto kimi = dir / "kimi.json";
  write_file(kimi, R"({"mcpServers":{" npx-server ":{"command":" npx ","args":["a","b",3],"env":{"B":"1","A":"2"}},
                      "skip":"not an object","  ":{"command":"x"}}})");
  auto k = entries("kimi_user", kimi);
  ASSERT_EQ(k.size(), 1u);
  EXPECT_EQ(k[0].id, "kimi_user:npx-server");
  EXPECT_EQ(k[0].command, "npx");
  EXPECT_EQ(k[0].args_count, 3u);
  EXPECT_EQ(k[0].env_keys, (std::vector<std::string>{"A", "B"}));
  EXPECT_TRUE(k[0].enabled);
  EXPECT_FALSE(k[0].writable);
  EXPECT_EQ(k[0].readonly_reason_code, "unverified_write");

  auto oc = dir / "opencode.json";
  write_file(oc, R"({"mcp":{"o":{"type":"local","command":["bunx","x","y","z"],"enabled":"False"}}})");
  auto o = entries("opencode_user", oc);
  ASSERT_EQ(o.size(), 1u);
  EXPECT_EQ(o[0].command, "bunx");
  EXPECT_EQ(o[0].args_count, 3u);
  EXPECT_EQ(o[0].transport, "local");
  EXPECT_FALSE(o[0].enabled);
  EXPECT_TRUE(o[0].writable);

  auto qoder = dir / "settings.json";
  write_file(qoder, R"({"mcpServers":{"yes":{"disabled":"yes"},"one":{"disabled":1},"off":{"disabled":" TRUE "}}})");
  auto q = entries("qoder_user", qoder);
  ASSERT_EQ(q.size(), 3u);
  EXPECT_TRUE(q[0].enabled);
  EXPECT_TRUE(q[1].enabled);
  EXPECT_FALSE(q[2].enabled);

  // JSONC: comments, trailing commas, and "//" and ",]" inside strings kept.
  auto jsonc = dir / "opencode.JSONC";
  write_file(jsonc, "{\n  // servers\n  \"mcp\": { /* block * / still */\n    \"c\": {\"url\": \"http://h/a//b?x=,]\",},\n  },\n}\n");
  auto c = entries("opencode_project", jsonc);
  ASSERT_EQ(c.size(), 1u);
  EXPECT_EQ(c[0].url, "http://h/a//b?x=%2C%5D");
  EXPECT_FALSE(c[0].writable);
  EXPECT_EQ(c[0].readonly_reason_code, "jsonc_readonly");
  EXPECT_EQ(c[0].format, "json");
  auto raw = mrd::parse_jsonc(R"({"u":"a//b","l":[1,2,],"s":",]"})", "p");
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->dump(), R"({"u":"a//b","l":[1,2],"s":",]"})");
  auto unterminated = mrd::parse_jsonc("{\"a\": \"open", "/x/o.jsonc");
  ASSERT_FALSE(unterminated);
  EXPECT_EQ(unterminated.error().message, "/x/o.jsonc: unterminated string in JSONC");
  EXPECT_EQ(unterminated.error().code, "format");
}

TEST(McpSources, TomlAndDshEntries) {
  ScratchDir dir{"mcp-toml"};
  EnvScope env;
  env.set("GROK_HOME", (dir.path() / "grok").string());
  write_file(dir / "grok" / "config.toml", "disabled_mcp_servers = [\"fs\", 3]\n");
  auto ws = dir.path() / "ws";
  write_file(ws / ".grok" / "config.toml",
             "[mcp_servers.web]\nurl = \"https://h/?token=t\"\nheaders = { X = \"1\" }\n[mcp_servers.fs]\ncommand = \"fs\"\n");
  auto g = entries("grok_project", ws / ".grok" / "config.toml");
  ASSERT_EQ(g.size(), 2u);
  EXPECT_EQ(g[0].name, "web");  // document order, not key order
  EXPECT_TRUE(g[0].enabled);
  EXPECT_EQ(g[0].header_keys, std::vector<std::string>{"X"});
  EXPECT_EQ(g[0].url, "https://h/?token=***");
  EXPECT_FALSE(g[1].enabled);  // switched off by the user's list
  EXPECT_EQ(g[1].readonly_reason_code, "grok_project_toggle");

  write_file(ws / ".grok" / "config.toml", "disabled_mcp_servers = \"fs\"\n[mcp_servers.fs]\ncommand = \"fs\"\n");
  auto bad = mrd::read_source(spec("grok_project"), ws / ".grok" / "config.toml");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "disabled_mcp_servers 不是数组，未解析该字段");

  // Codex: "false" as text is on; headers are never listed.
  auto codex = dir / "config.toml";
  write_file(codex, "[mcp_servers.s]\nenabled = \"false\"\nheaders = { A = \"x\" }\n[mcp_servers.b]\nenabled = false\n");
  auto cx = mcp::read_codex_toml(codex, "codex_user");
  ASSERT_TRUE(cx);
  ASSERT_EQ(cx->size(), 2u);
  EXPECT_TRUE((*cx)[0].enabled);
  EXPECT_TRUE((*cx)[0].header_keys.empty());
  EXPECT_FALSE((*cx)[1].enabled);

  // DSH: of a duplicate serverName the node found first wins; the walk takes the
  // most recently pushed node first, so that is the later one of a list.
  // Nodes below depth four are not found.
  auto profile = dir / "cordis.yml";
  write_file(profile, R"(insert:
  - name: "@deepseek-ai/dsh-mcp-client"
    config: { serverName: dup, command: first }
  - name: "@deepseek-ai/dsh-mcp-client"
    config: { serverName: " dup ", command: second, args: [a, b], env: { Z: 1, Y: 2 } }
  - name: "@deepseek-ai/dsh-mcp-client"
    id: by-id
    disabled: true
  - before:
      - after:
          - insert:
              - name: "@deepseek-ai/dsh-mcp-client"
                id: too-deep
)");
  auto d = entries("dsh_profile", profile);
  ASSERT_EQ(d.size(), 2u);
  EXPECT_EQ(d[0].id, "dsh_profile:by-id");
  EXPECT_FALSE(d[0].enabled);
  EXPECT_EQ(d[1].name, "dup");
  EXPECT_EQ(d[1].command, "second");
  EXPECT_EQ(d[1].args_count, 2u);
  EXPECT_EQ(d[1].env_keys, (std::vector<std::string>{"Y", "Z"}));
  EXPECT_EQ(d[1].readonly_reason_code, "dsh_plugin");
}

// Servers out of name order in the profile: sorting them keeps each one's own
// configuration (the entries and the servers' YAML alike).
TEST(McpSources, DshServersSortedKeepTheirOwnConfig) {
  ScratchDir dir{"mcp-dsh-order"};
  auto profile = dir / "cordis.yml";
  write_file(profile, R"(insert:
  - name: "@deepseek-ai/dsh-mcp-client"
    config: { serverName: zz, command: zz-cmd, args: [z1], env: { ZZ: z } }
  - name: "@deepseek-ai/dsh-mcp-client"
    config: { serverName: mm, url: "https://mm/", headers: { H: h } }
  - name: "@deepseek-ai/dsh-mcp-client"
    config: { serverName: aa, command: aa-cmd, args: [a1, a2], env: { AA: a } }
)");
  auto d = entries("dsh_profile", profile);
  ASSERT_EQ(d.size(), 3u);
  EXPECT_EQ(d[0].name, "aa");
  EXPECT_EQ(d[0].command, "aa-cmd");
  EXPECT_EQ(d[0].args_count, 2u);
  EXPECT_EQ(d[0].env_keys, std::vector<std::string>{"AA"});
  EXPECT_EQ(d[1].name, "mm");
  EXPECT_FALSE(d[1].command);
  EXPECT_EQ(d[1].url, "https://mm/");
  EXPECT_EQ(d[1].header_keys, std::vector<std::string>{"H"});
  EXPECT_EQ(d[2].name, "zz");
  EXPECT_EQ(d[2].command, "zz-cmd");
  EXPECT_EQ(d[2].args_count, 1u);
  EXPECT_EQ(d[2].env_keys, std::vector<std::string>{"ZZ"});

  auto servers = mrd::dsh_profile_servers(profile);
  ASSERT_TRUE(servers);
  ASSERT_EQ(servers->size(), 3u);
  EXPECT_NE((*servers)[0].config_yaml.value_or("").find("aa-cmd"), std::string::npos);
  EXPECT_NE((*servers)[2].config_yaml.value_or("").find("zz-cmd"), std::string::npos);
  EXPECT_EQ((*servers)[2].config_yaml.value_or("").find("aa-cmd"), std::string::npos);

  // Flags and names follow the core schema: a quoted "true" is no flag, a
  // numeric id no name.
  write_file(profile, R"(insert:
  - name: "@deepseek-ai/dsh-mcp-client"
    id: quoted-flag
    disabled: "true"
  - name: "@deepseek-ai/dsh-mcp-client"
    id: 42
  - name: "@deepseek-ai/dsh-mcp-client"
    id: off
    disabled: True
)");
  auto f = entries("dsh_profile", profile);
  ASSERT_EQ(f.size(), 2u);
  EXPECT_EQ(f[0].name, "off");
  EXPECT_FALSE(f[0].enabled);
  EXPECT_EQ(f[1].name, "quoted-flag");
  EXPECT_TRUE(f[1].enabled);
}

TEST(McpSources, ClaudeFiles) {
  ScratchDir dir{"mcp-claude"};
  auto ws_link = dir.path() / "ws-link";
  auto ws = fs::canonical(dir.path()) / "ws";
  fs::create_directories(ws);
  fs::create_symlink(ws, ws_link);
  auto user = dir / "claude.json";
  // The project record under the canonical folder, found through the link as well.
  write_file(user, R"({"mcpServers":{"s":{"command":"c","headers":{"H":"v"}}},
    "projects":{")" + ws.string() + R"(":{"mcpServers":{"s":{"url":"http://l"},"t":{}},"disabledMcpServers":["s"]}}})");
  auto without = mcp::read_claude_user_file(user, std::nullopt);
  ASSERT_TRUE(without);
  ASSERT_EQ(without->size(), 1u);
  EXPECT_TRUE((*without)[0].enabled);
  EXPECT_FALSE((*without)[0].writable);
  EXPECT_EQ((*without)[0].readonly_reason_code, "needs_workspace");
  EXPECT_EQ((*without)[0].header_keys, std::vector<std::string>{"H"});
  for (const auto& w : {ws.string(), ws_link.string()}) {
    auto with = mcp::read_claude_user_file(user, w);
    ASSERT_TRUE(with);
    ASSERT_EQ(with->size(), 3u) << w;
    EXPECT_EQ((*with)[0].source, "claude_user");
    EXPECT_FALSE((*with)[0].enabled);
    EXPECT_TRUE((*with)[0].writable);
    EXPECT_FALSE((*with)[0].readonly_reason_code);
    EXPECT_EQ((*with)[1].id, "claude_local:s");
    EXPECT_FALSE((*with)[1].enabled);
    EXPECT_TRUE((*with)[2].enabled);
  }

  // disabledMcpjsonServers switches off; enabled lists and the flag change nothing.
  write_file(ws / ".mcp.json", R"({"mcpServers":{"a":{},"b":{},"c":{}}})");
  write_file(ws / ".claude" / "settings.local.json",
             R"({"enabledMcpjsonServers":["b"],"disabledMcpjsonServers":["a"],"enableAllProjectMcpServers":false})");
  auto project = mcp::read_claude_project(ws.string());
  ASSERT_TRUE(project);
  ASSERT_EQ(project->size(), 3u);
  EXPECT_FALSE((*project)[0].enabled);
  EXPECT_TRUE((*project)[1].enabled);
  EXPECT_TRUE((*project)[2].enabled);
  write_file(ws / ".claude" / "settings.local.json", "[1,");
  auto broken = mcp::read_claude_project(ws.string());
  ASSERT_FALSE(broken);
  EXPECT_NE(broken.error().message.find("settings.local.json: invalid JSON: "), std::string::npos);
  // The inventory's reading reports it under claude_project, with the path of .mcp.json.
  EnvScope env;
  env.set("CLAUDE_CONFIG_DIR", dir.path().string());
  write_file(dir / ".claude.json", "{}");
  auto section = mcp::read_builtin_sources(ws.string());
  std::vector<mcp::McpSourceError> claude_errors;
  for (auto& e : section.errors)
    if (e.source.starts_with("claude")) claude_errors.push_back(e);
  ASSERT_EQ(claude_errors.size(), 1u);
  EXPECT_EQ(claude_errors[0].source, "claude_project");
  EXPECT_EQ(claude_errors[0].path, (ws / ".mcp.json").string());
}

TEST(McpSources, UrlMasking) {
  struct Case {
    std::string in, out;
  };
  std::vector<Case> cases = {
      {"https://user:pass@h.example/p?api_key=1&mode=fast&x-token=2", "https://***:***@h.example/p?api_key=***&mode=fast&x-token=***"},
      {"http://h/?a.token=1&tokens=2&mytoken=3&sig=4", "http://h/?a.token=***&tokens=2&mytoken=3&sig=***"},
      {"http://h/p?", "http://h/p?"},
      {"not a url?secret=1", "not a url?***"},
      {"not a url", "not a url"},
      {"http://[::1]:8080/m?Key=v", "http://[::1]:8080/m?Key=***"},
      {"HTTP://EXAMPLE.com/M", "http://example.com/M"},
      {"https://h/?q=a+b%21", "https://h/?q=a+b%21"},
  };
  for (const auto& c : cases) EXPECT_EQ(mrd::mask_url(c.in), c.out) << c.in;
}

TEST(McpSources, ReadErrorCodes) {
  ScratchDir dir{"mcp-errors"};
  auto broken = dir / "broken.json";
  write_file(broken, "{\"mcpServers\": {,}}");
  auto r = mrd::read_source(spec("kimi_user"), broken);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "format");
  EXPECT_EQ(r.error().message.rfind(broken.string() + ": invalid JSON: ", 0), 0u);
  auto missing = mcp::read_config_text(dir / "missing.json");
  EXPECT_EQ(missing.error().code, "not_found");
  write_file(dir / "latin1.json", "{\"a\":\"\xe9\"}");
  EXPECT_EQ(mcp::read_config_text(dir / "latin1.json").error().code, "format");

  // Mode 000: as root the check runs in a child without the capabilities that bypass it.
  auto locked = dir / "locked.json";
  write_file(locked, "{}");
  ::chmod(locked.c_str(), 0);
  if (::geteuid() != 0) {
    EXPECT_EQ(mcp::read_config_text(locked).error().code, "permission");
    return;
  }
  auto setpriv = platform::process::find_program("setpriv");
  if (!setpriv) ORVANE_SKIP_WITHOUT_PEER();
  platform::process::SpawnOptions o;
  o.program = *setpriv;
  o.args = {"--bounding-set", "-dac_override,-dac_read_search", "--", fs::read_symlink("/proc/self/exe").string()};
  o.args.push_back("--gtest_also_run_disabled_tests");
  o.args.push_back("--gtest_filter=McpSources.DISABLED_PermissionChild");
  o.env = platform::env::child_environment();
  (*o.env)["ORVANE_MCP_LOCKED_FILE"] = locked.string();
  o.stdout_mode = platform::process::Stdio::Pipe;
  o.stderr_mode = platform::process::Stdio::Pipe;
  auto run = platform::process::run_with_timeout(o, std::chrono::seconds(30));
  ASSERT_TRUE(run) << run.error();
  EXPECT_TRUE(run->status.success()) << run->stdout_text << run->stderr_text;
  EXPECT_NE(run->stdout_text.find("[  PASSED  ] 1 test"), std::string::npos) << run->stdout_text;
}

TEST(McpSources, DISABLED_PermissionChild) {
  auto file = platform::env::get("ORVANE_MCP_LOCKED_FILE");
  if (!file) GTEST_SKIP() << "runs as the child of ReadErrorCodes";
  auto r = mcp::read_config_text(*file);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "permission");
  EXPECT_EQ(r.error().message, *file + ": Permission denied");
}

// Two callers switching two servers of one config.toml: the lock keeps both last states.
TEST(McpWriter, ConcurrentSwitchesKeepBothLastStates) {
  ScratchDir dir{"mcp-lock"};
  auto ws = fs::canonical(dir.path()).string();
  auto file = fs::path(ws) / ".codex" / "config.toml";
  write_file(file, "[mcp_servers.a]\ncommand = \"a\"\n\n[mcp_servers.b]\ncommand = \"b\"\n");
  auto worker = [&](std::string name, bool even_state) {
    for (int i = 0; i < 200; ++i) {
      bool state = (i % 2 == 0) == even_state;
      auto r = mcp::set_enabled("codex_project:" + name, state, "", ws);
      ASSERT_TRUE(r) << r.error().message;
    }
  };
  std::thread t1(worker, "a", false), t2(worker, "b", true);
  t1.join();
  t2.join();
  auto read = mcp::read_codex_toml(file, "codex_project");
  ASSERT_TRUE(read);
  ASSERT_EQ(read->size(), 2u);
  EXPECT_TRUE((*read)[0].enabled);   // a's last (i = 199) state: odd index, true
  EXPECT_FALSE((*read)[1].enabled);  // b's last: false
}

}  // namespace
