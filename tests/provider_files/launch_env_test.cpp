/*
 * Turns JSON provider records into environment variables, a summary and a Grok config text, and
 * checks each result against exact expected values. The record tests cover which source wins when
 * several set the same variable, and which names are refused whatever their case. The last test
 * joins these steps: it lays a record's variables over a small base environment, starts a real
 * child process with the result and compares what the child reports. Stderr is captured where
 * refused names are logged, because those log lines are part of the behaviour or would clutter the
 * output.
 */
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "provider_files/launch_env.hpp"
#include "support/temp_home.hpp"
#include "support/test_pch.hpp"

namespace {

using ojson = nlohmann::ordered_json;
using Env = platform::env::Environment;
using provider_files::provider_env_vars;

// Parsing throws on malformed text, so a typing error in a record fails the test instead of giving
// an empty record.
ojson rec(const char* text) { return ojson::parse(text); }

// Whole maps are compared, so a variable too many fails as surely as a missing one.
TEST(LaunchEnv, EnvironmentOfARecord) {
  struct Case {
    const char* name;
    const char* engine;
    const char* record;
    Env expected;
  } cases[] = {
      {"settingsConfig.env wins over baseUrl and the record env", "claude",
       R"({"baseUrl": "https://field", "apiKey": "k", "model": "m",
           "settingsConfig": {"env": {"ANTHROPIC_BASE_URL": "https://inner"}},
           "env": {"ANTHROPIC_BASE_URL": "https://outer", "EXTRA": "x"}})",
       {{"ANTHROPIC_BASE_URL", "https://inner"}, {"ANTHROPIC_AUTH_TOKEN", "k"}, {"ANTHROPIC_MODEL", "m"},
        {"EXTRA", "x"}}},
      {"value kinds", "kimi",
       R"({"env": {"N": 42, "F": 1.5, "B": false, "BLANK": "   ", "PADDED": "  v  ", "NUL": null, "ARR": [1],
                   "OBJ": {}}, "model": "  kimi-k2 "})",
       {{"N", "42"}, {"F", "1.5"}, {"B", "false"}, {"PADDED", "  v  "}, {"KIMI_MODEL_NAME", "kimi-k2"}}},
      {"grok derives its variables", "grok",
       R"({"baseUrl": "https://api.example//", "apiKey": "xai-1", "model": "grok-4"})",
       {{"GROK_MODELS_BASE_URL", "https://api.example"}, {"GROK_XAI_API_BASE_URL", "https://api.example"},
        {"GROK_CLI_CHAT_PROXY_BASE_URL", "https://api.example"}, {"GROK_MODELS_LIST_URL", "https://api.example/models"},
        {"XAI_API_KEY", "xai-1"}, {"GROK_MODEL", "grok-4"}}},
      {"codex key only in auth", "codex", R"({"settingsConfig": {"auth": {"OPENAI_API_KEY": "sk-auth"}}})",
       {{"OPENAI_API_KEY", "sk-auth"}}},
      {"codex apiKey beats auth at launch", "codex",
       R"({"apiKey": "sk-field", "baseUrl": "https://b", "model": "ignored",
           "settingsConfig": {"auth": {"OPENAI_API_KEY": "sk-auth"}}})",
       {{"OPENAI_API_KEY", "sk-field"}, {"OPENAI_BASE_URL", "https://b"}}},
      {"engines without fields get only their maps", "pi",
       R"({"apiKey": "k", "baseUrl": "u", "model": "m", "env": {"PI_KEY": "p"}})", {{"PI_KEY", "p"}}},
      {"opencode the same", "opencode", R"({"apiKey": "k", "settingsConfig": {"env": {"A": "1"}}})", {{"A", "1"}}},
      // Empty after trimming Unicode white space: a value of no-break or
      // ideographic spaces is skipped, and a field of them counts as unset.
      {"values of Unicode spaces", "claude",
       "{\"env\": {\"NBSP\": \"\u00a0\", \"WIDE\": \"\u3000 \u3000\", \"KEPT\": \"\u00a0v\"},"
       " \"baseUrl\": \"\u00a0\", \"apiKey\": \"\u3000\", \"model\": \"\u2003m\u2003\"}",
       {{"KEPT", "\u00a0v"}, {"ANTHROPIC_MODEL", "m"}}},
      {"not an object", "claude", R"("just text")", {}},
  };
  for (const auto& c : cases) {
    // Adds the case name to any failure message inside the loop body.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(provider_env_vars(c.engine, rec(c.record)), c.expected);
  }
}

TEST(LaunchEnv, BlockedNamesInAnyCase) {
  // The list mixes whole names with families such as GIT_CONFIG_KEY_0 and BASH_FUNC_ls%%, whose
  // endings vary.
  const char* blocked[] = {"PATH", "Path", "path", "ld_preload", "LD_LIBRARY_PATH", "Dyld_Insert_Libraries",
                           "NODE_OPTIONS", "node_options", "BASH_ENV", "env", "IFS", "GIT_CONFIG_KEY_0",
                           "git_config_value_3", "PYTHONPATH", "http_proxy", "EDITOR", "PAGER",
                           // the Linux additions
                           "BASH_FUNC_ls%%", "bash_func_x", "GIT_ASKPASS", "GIT_CONFIG_PARAMETERS", "PythonHome",
                           "PERL5LIB", "RUBYLIB", "NODE_PATH"};
  for (const char* name : blocked) EXPECT_TRUE(provider_files::is_blocked_env_key(name)) << name;
  // Near misses guard against matching too widely: PATHS and MY_PATH contain a blocked name, and
  // ENVIRONMENT starts with one, yet all three must pass.
  for (const char* name : {"PATHS", "MY_PATH", "LD", "ANTHROPIC_BASE_URL", "NO_PROXY", "GIT_AUTHOR_NAME", "ENVIRONMENT"})
    EXPECT_FALSE(provider_files::is_blocked_env_key(name)) << name;

  // A refused name costs just its own entry, so OK still comes through.
  ojson record = {{"env", {{"Path", "/evil"}, {"ld_preload", "/evil.so"}, {"OK", "1"}}}};
  ::testing::internal::CaptureStderr();
  auto env = provider_env_vars("claude", record);
  auto err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(env, (Env{{"OK", "1"}}));
  // The log gives the name as the record spelled it, not in a folded form, and the line ends right
  // after it.
  EXPECT_NE(err.find("[provider_files] refusing to inject blocked env key: Path\n"), std::string::npos);
  EXPECT_NE(err.find("[provider_files] refusing to inject blocked env key: ld_preload\n"), std::string::npos);
}

// The summary has its own order of preference, which for a codex key is the reverse of the one
// used at launch.
TEST(LaunchEnv, SummaryAndFields) {
  auto codex = rec(R"({"apiKey": "sk-field", "settingsConfig": {"auth": {"OPENAI_API_KEY": "sk-auth"},
                      "config": "model = \" gpt-5 \"\n"}})");
  auto s = provider_files::provider_summary("codex", codex);
  // The record has no name, so the summary falls back to a fixed one.
  EXPECT_EQ(s.name, "Provider");
  EXPECT_EQ(s.api_key, "sk-auth");  // the summary prefers the auth object
  EXPECT_EQ(s.model, " gpt-5 ");    // taken from the TOML as it stands
  EXPECT_EQ(provider_files::codex_api_key(codex), "sk-auth");
  // The numeric baseUrl counts as unset instead of being turned into text, unlike numbers in an
  // env map.
  auto claude = rec(R"({"name": " Mine ", "env": {"ANTHROPIC_MODEL": "opus"}, "baseUrl": 5})");
  s = provider_files::provider_summary("claude", claude);
  EXPECT_EQ(s.name, "Mine");
  EXPECT_EQ(s.model, "opus");
  EXPECT_FALSE(s.base_url);
  EXPECT_FALSE(provider_files::value_nonempty_str(nullptr));
}

TEST(LaunchEnv, GrokConfigRendering) {
  auto record = rec(R"({"baseUrl": "https://g.example/", "apiKey": "xai-k", "model": "grok-4"})");
  // The edit keeps the comment and the table in place, replaces the old models_base_url and adds
  // the missing keys to the same table. The trailing slash is removed from the base first.
  auto out = provider_files::write_grok_config("# mine\n[endpoints]\nmodels_base_url = \"old\"\n", record);
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(*out,
            "# mine\n[endpoints]\nmodels_base_url = \"https://g.example\"\nxai_api_base_url = \"https://g.example\"\n"
            "cli_chat_proxy_base_url = \"https://g.example\"\nmodels_list_url = \"https://g.example/models\"\n\n"
            "[models]\ndefault = \"grok-4\"\n\n[model.grok-4]\nmodel = \"grok-4\"\napi_key = \"xai-k\"\n");
  // The key's place is the table [model.<name>], which cannot be named without a model.
  auto no_model = provider_files::write_grok_config("", rec(R"({"apiKey": "xai-k"})"));
  EXPECT_EQ(no_model.value(), "");  // without a model the key is not written
  // A key that already holds something other than a table is reported, not overwritten. The inline
  // table in the last check does count as a table.
  EXPECT_EQ(provider_files::write_grok_config("model = \"x\"\n", record).error(), "Grok config model must be a table");
  EXPECT_EQ(provider_files::write_grok_config("endpoints = 1\n", record).error(),
            "Grok config endpoints must be a table");
  EXPECT_EQ(provider_files::write_grok_config("[[", record).error(), "Invalid legacy Grok config TOML");
  EXPECT_TRUE(provider_files::write_grok_config("models = { default = \"a\" }\n", record));
}

// Runs the peer with exactly `env` and answers what it saw.
nlohmann::json environment_seen_by_child(const Env& env) {
  auto program = testing_support::peer_program("print_env").string();
  // envp will point into these strings, so they must stay alive and unchanged until the spawn call
  // has returned.
  auto strings = platform::env::to_envp(env);
  std::vector<char*> envp;
  for (auto& s : strings) envp.push_back(s.data());
  // The array passed to posix_spawn has no length, so a null pointer has to mark its end.
  envp.push_back(nullptr);
  char* argv[] = {program.data(), nullptr};
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child writes to the pipe as its standard output and has no use for the read end.
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  pid_t pid = 0;
  // The child gets envp alone and inherits nothing from the test's own environment. The program is
  // given by path, so no PATH lookup is needed. Errors come back as the return value, not through
  // errno.
  int rc = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  EXPECT_EQ(rc, 0);
  std::string out;
  char buf[4096];
  // Reading ends when no write end is open any more, which is why the parent closed its copy
  // first. It comes before waitpid because a child with much output would block on a full pipe and
  // never exit.
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, std::size_t(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return nlohmann::json::parse(out);
}

// Blocked and allowed names stand in both env maps of the record, so filtering just one of them
// would let a name through to the child.
TEST(LaunchEnv, ChildReceivesExactlyTheProviderEnvironment) {
  auto record = rec(R"({"baseUrl": "https://gw.example", "apiKey": "sk-child",
     "settingsConfig": {"env": {"LD_PRELOAD": "/tmp/x.so", "BASH_FUNC_echo%%": "() { id; }", "CLAUDE_FLAG": "on"}},
     "env": {"NODE_OPTIONS": "--require /tmp/x.js", "Path": "/tmp", "GIT_ASKPASS": "/tmp/a", "COUNT": 3}})");
  ::testing::internal::CaptureStderr();
  Env env = {{"HOME", "/home/someone"}, {"LANG", "C.UTF-8"}};
  // Provider values are written last and so replace a base variable of the same name.
  for (auto& [k, v] : provider_env_vars("claude", record)) env[k] = v;
  ::testing::internal::GetCapturedStderr();
  auto seen = environment_seen_by_child(env);
  // The numeric COUNT arrives as the string "3", as an environment holds nothing but text.
  nlohmann::json expected = {{"HOME", "/home/someone"},        {"LANG", "C.UTF-8"},
                             {"ANTHROPIC_BASE_URL", "https://gw.example"}, {"ANTHROPIC_AUTH_TOKEN", "sk-child"},
                             {"CLAUDE_FLAG", "on"},            {"COUNT", "3"}};
  EXPECT_EQ(seen, expected);
  // Checks what the child reports against the blocking rule itself, apart from the fixed list
  // above.
  for (auto& [name, value] : seen.items()) EXPECT_FALSE(provider_files::is_blocked_env_key(name)) << name;
}

}  // namespace
