// The Codex provider channel (overrides read back as TOML, variables, failure
// texts) and the login-shell probe against real bash children with fixture
// profiles and a recording `bash` wrapper.
#include "engine/agents/codex/provider_env.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <toml++/toml.h>

#include "engine/run/launch.hpp"
#include "platform/env.hpp"
#include "platform/process.hpp"
#include "support/peers.hpp"
#include "support/temp_home.hpp"

namespace fs = std::filesystem;
namespace cpe = engine::codex_provider_env;
using nlohmann::ordered_json;
using testing_support::ScratchDir;
using testing_support::write_file;

namespace {

// The config text goes under settingsConfig while the model, when given, sits at the top of the
// record. The tests rely on that split, because a model stored beside the config must have no
// effect.
ordered_json provider_with(const std::string& config, std::optional<std::string> model = std::nullopt) {
  ordered_json p = {{"settingsConfig", {{"config", config}}}};
  if (model) p["model"] = *model;
  return p;
}

// The `-c` overrides as key -> the value parsed back by toml++.
struct Overrides {
  // Kept apart from the table because toml++ holds its keys sorted, which would hide the order of
  // the arguments.
  std::vector<std::string> keys;
  toml::table values;
};
// Expects the arguments to be strict pairs of "-c" and key=value, so it suits commands that hold
// nothing but overrides. With no arguments the loop does not run and both members stay empty.
Overrides parse_overrides(const engine::ProcessCommand& c) {
  Overrides o;
  for (std::size_t i = 0; i + 1 < c.args.size(); i += 2) {
    EXPECT_EQ(c.args[i], "-c");
    const auto& pair = c.args[i + 1];
    // The split is at the first '=', since an inline table on the right holds more of them:
    // `model_providers={ p = { x = 1 } }` gives the key `model_providers`.
    const auto eq = pair.find('=');
    o.keys.push_back(pair.substr(0, eq));
    // A bare value is not a TOML document, so it is parsed as the value of a dummy key:
    // `model="gpt-x"` becomes `v = "gpt-x"`, and the node under `v` is stored under the real key.
    auto doc = toml::parse("v = " + pair.substr(eq + 1));
    o.values.insert_or_assign(pair.substr(0, eq), *doc.get("v"));
  }
  return o;
}

// A path that leads to no string yields "<missing>", so a failed comparison prints a readable text
// instead of dereferencing an empty optional.
std::string str(const toml::table& t, std::string_view path) {
  auto v = t.at_path(path).value<std::string>();
  return v ? *v : "<missing>";
}

// Keys of an inline table as the override text lists them.
std::vector<std::string> keys_in_text(const std::string& text, const std::vector<std::string>& candidates) {
  // Pairs of text position and key, so that a plain sort puts the keys in the order they are
  // written. Candidates that do not occur are left out. The search is by substring, so a candidate
  // must not be the tail of another key in the text.
  std::vector<std::pair<std::size_t, std::string>> at;
  for (auto& k : candidates)
    if (auto p = text.find(k + " = "); p != std::string::npos) at.push_back({p, k});
  std::sort(at.begin(), at.end());
  std::vector<std::string> out;
  for (auto& [p, k] : at) out.push_back(k);
  return out;
}

// A config of nothing but blanks counts as empty. With a model on the record and OPENAI_API_KEY in
// the environment, a whole provider entry is then generated.
TEST(CodexChannel, EmptyChannelWithModelAndKeyGetsTheApplicationsProvider) {
  engine::ProcessCommand c;
  engine::LaunchRequest r;
  ASSERT_TRUE(cpe::write_channel_config(c, provider_with("  \n", "gpt-x"), {{"OPENAI_API_KEY", "sk-1"}}, r));
  auto o = parse_overrides(c);
  EXPECT_EQ(o.keys, (std::vector<std::string>{"model", "model_provider", "model_providers"}));
  EXPECT_EQ(str(o.values, "model"), "gpt-x");
  EXPECT_EQ(str(o.values, "model_provider"), "pallix");
  EXPECT_EQ(str(o.values, "model_providers.pallix.name"), "Pallix");
  EXPECT_EQ(str(o.values, "model_providers.pallix.base_url"), std::string(cpe::kOpenAiBaseUrl));
  EXPECT_TRUE(str(o.values, "model_providers.pallix.base_url").ends_with("/v1"));
  EXPECT_EQ(str(o.values, "model_providers.pallix.wire_api"), "responses");
  EXPECT_EQ(str(o.values, "model_providers.pallix.env_key"), "PALLIX_CODEX_API_KEY");
  EXPECT_EQ(o.values.at_path("model_providers.pallix.requires_openai_auth").value<bool>(), false);
  // The exact size catches an extra field that the checks by name above would let through.
  EXPECT_EQ(o.values["model_providers"]["pallix"].as_table()->size(), 5u);
  // Field order has to be read from the raw argument, because the parsed table has lost it. The
  // model_providers override is the last argument, as the key list above confirms.
  EXPECT_EQ(keys_in_text(c.args.back(), {"name", "base_url", "wire_api", "env_key", "requires_openai_auth"}),
            (std::vector<std::string>{"name", "base_url", "wire_api", "env_key", "requires_openai_auth"}));
  // The key travels in the child's environment, and the config names just the variable through
  // env_key, which keeps the secret off the command line.
  EXPECT_EQ(c.env->at("PALLIX_CODEX_API_KEY"), "sk-1");
  EXPECT_FALSE(platform::env::get("PALLIX_CODEX_API_KEY"));  // never the overlay

  // With a model and an effort on the request, neither is overridden.
  engine::ProcessCommand c2;
  // The same request object is reused, now with a model and an effort, so the config's `model` and
  // `model_reasoning_effort` must give way to it.
  r.model = "m";
  r.effort = "high";
  ASSERT_TRUE(cpe::write_channel_config(c2, provider_with("model = \"a\"\nmodel_reasoning_effort = \"low\"\n"
                                                          "model_context_window = 1000\nother = 1\n"),
                                        {}, r));
  // `other` is missing as well: a top-level key of the channel config is not passed on merely
  // because it is there.
  EXPECT_EQ(parse_overrides(c2).keys, (std::vector<std::string>{"model_context_window"}));
}

TEST(CodexChannel, ModelComesFromTheRecordsOwnModelOnly) {
  // A model only under settingsConfig (the Claude channel's place) adds no override.
  ordered_json only_sc = {{"settingsConfig", {{"config", ""}, {"model", "sc-model"}}}};
  engine::ProcessCommand c;
  ASSERT_TRUE(cpe::write_channel_config(c, only_sc, {}, {}));
  // Success with no arguments: an empty config without an API key is no error and creates no
  // provider.
  EXPECT_TRUE(c.args.empty());

  // Both places: the record's own model wins.
  only_sc["model"] = "own-model";
  engine::ProcessCommand c2;
  ASSERT_TRUE(cpe::write_channel_config(c2, only_sc, {}, {}));
  auto o = parse_overrides(c2);
  // Still no provider keys here, since there is no API key in the environment that would call for
  // an entry.
  EXPECT_EQ(o.keys, (std::vector<std::string>{"model"}));
  EXPECT_EQ(str(o.values, "model"), "own-model");
}

TEST(CodexChannel, OwnProviderWithoutEntryIsCreatedUnderItsId) {
  engine::ProcessCommand c;
  // The config names a provider but has no model_providers table, and the API key makes an entry
  // necessary. The entry is made under "acme" and takes the id as its name.
  ASSERT_TRUE(cpe::write_channel_config(c, provider_with("model_provider = \"acme\"\n"),
                                        {{"OPENAI_API_KEY", "k"}, {"OPENAI_BASE_URL", "http://x/v1"}}, {}));
  auto o = parse_overrides(c);
  EXPECT_EQ(str(o.values, "model_provider"), "acme");
  EXPECT_EQ(str(o.values, "model_providers.acme.name"), "acme");
  EXPECT_EQ(str(o.values, "model_providers.acme.env_key"), "PALLIX_CODEX_API_KEY");
  // The built-in provider must not appear beside the one the channel chose.
  EXPECT_FALSE(o.values.at_path("model_providers.pallix"));
}

TEST(CodexChannel, BearerTokensAndHeadersMoveIntoVariablesInDocumentOrder) {
  // Set before the call because the application's own environment is consulted when headers are
  // turned into variables. alpha's X-Two refers to this name through env_http_headers.
  platform::env::set("X_ALREADY_SET", "app");
  const std::string config =
      "model_provider = \"zeta\"\n"
      "[model_providers.zeta]\n"
      "wire_api = \"responses\"\n"
      "base_url = \"http://h/v1\"\n"
      "experimental_bearer_token = \"tok0\"\n"
      "http_headers = { \"X-Zed\" = \"z\", \"X-Alpha\" = \"a\\\"q\\\\b\\nc\" }\n"
      "[model_providers.alpha]\n"
      "name = \"A\"\n"
      "experimental_bearer_token = \"tok1\"\n"
      "http_headers = { \"X-One\" = \"1\", \"X-Two\" = \"2\" }\n"
      "env_http_headers = { \"X-Two\" = \"X_ALREADY_SET\" }\n"
      "[other]\nx = 1\n";
  engine::ProcessCommand c;
  ASSERT_TRUE(cpe::write_channel_config(c, provider_with(config), {}, {}));
  auto& env = *c.env;
  // Numbers follow the document: zeta is written first and gets 0, alpha gets 1. Header variables
  // carry a second number for the place within the provider, so zeta's X-Zed is 0_0 and X-Alpha is
  // 0_1.
  EXPECT_EQ(env.at("PALLIX_CODEX_BEARER_0"), "tok0");
  EXPECT_EQ(env.at("PALLIX_CODEX_BEARER_1"), "tok1");
  EXPECT_EQ(env.at("PALLIX_CODEX_HEADER_0_0"), "z");
  EXPECT_EQ(env.at("PALLIX_CODEX_HEADER_0_1"), "a\"q\\b\nc");  // one value, unbroken
  EXPECT_EQ(env.at("PALLIX_CODEX_HEADER_1_0"), "1");
  EXPECT_FALSE(env.contains("X_ALREADY_SET"));  // the application's environment has it
  auto o = parse_overrides(c);
  EXPECT_EQ(o.keys, (std::vector<std::string>{"model_provider", "model_providers"}));
  const auto& text = c.args.back();
  // The literal token must be gone from the argument, as its value now lives in
  // PALLIX_CODEX_BEARER_0.
  EXPECT_EQ(text.find("tok0"), std::string::npos);
  // "env_" is four characters long, so the first match of "http_headers = " must lie inside
  // "env_http_headers = ". A literal header table written earlier in the text would be found first
  // and break the equality.
  EXPECT_EQ(text.find("http_headers = "), text.find("env_http_headers = ") + 4);
  EXPECT_LT(text.find("zeta"), text.find("alpha"));  // document order, not sorted
  EXPECT_LT(text.find("X-Zed = "), text.find("X-Alpha = "));
  // The bearer token's variable becomes the provider's env_key, which replaces
  // experimental_bearer_token.
  EXPECT_EQ(str(o.values, "model_providers.zeta.env_key"), "PALLIX_CODEX_BEARER_0");
  EXPECT_EQ(str(o.values, "model_providers.zeta.env_http_headers.X-Alpha"), "PALLIX_CODEX_HEADER_0_1");
  // The variable named by the config is kept for X-Two and the literal "2" is not used, because
  // that variable already has a value.
  EXPECT_EQ(str(o.values, "model_providers.alpha.env_http_headers.X-Two"), "X_ALREADY_SET");
  EXPECT_EQ(o.values.at_path("model_providers.alpha.requires_openai_auth").value<bool>(), false);
  EXPECT_FALSE(o.values.at_path("model_providers.alpha.http_headers"));
  // The overlay belongs to the whole process, so a value left behind would reach the tests that
  // run later.
  platform::env::reset("X_ALREADY_SET");

  // The provider environment counts as already provided too.
  engine::ProcessCommand c2;
  ASSERT_TRUE(cpe::write_channel_config(
      c2, provider_with("[model_providers.p]\nhttp_headers = { a = \"1\" }\n"), {{"PALLIX_CODEX_HEADER_0_0", "x"}}, {}));
  // The name generated for the first header, 0_0, is already in the provider environment, so the
  // literal "1" is not written over it.
  EXPECT_FALSE(c2.env->contains("PALLIX_CODEX_HEADER_0_0"));
}

// The provider table is written out again as inline TOML text, so each value has to come back with
// the type it had in the channel config.
TEST(CodexChannel, ValuesKeepTheirTomlForms) {
  engine::ProcessCommand c;
  ASSERT_TRUE(cpe::write_channel_config(
      c,
      provider_with("[model_providers.p]\nf = 1.0\ng = -0.5e10\ni = 0x10\nd = 1979-05-27\n"
                    "dt = 1979-05-27T07:32:00Z\nt = 07:32:00\na = [1, \"two\", [true]]\n"
                    "\"key with space\" = { x = inf }\n"),
      {}, {}));
  auto o = parse_overrides(c);
  // Points into `o.values`, so `o` has to stay alive for the checks below.
  auto* p = o.values.at_path("model_providers.p").as_table();
  ASSERT_TRUE(p);
  // If 1.0 were written as plain 1 it would come back as an integer and fail here.
  EXPECT_TRUE((*p)["f"].is_floating_point());
  EXPECT_EQ((*p)["g"].value<double>(), -0.5e10);
  // The number is compared, not its spelling: 0x10 may come back as 16.
  EXPECT_EQ((*p)["i"].value<int64_t>(), 16);
  EXPECT_TRUE((*p)["d"].is_date());
  EXPECT_TRUE((*p)["dt"].is_date_time());
  EXPECT_TRUE((*p)["t"].is_time());
  EXPECT_EQ((*p)["a"][1].value<std::string>(), "two");
  EXPECT_EQ((*p)["a"][2][0].value<bool>(), true);
  // Reaching this value also proves that the key with spaces was quoted again, since the text
  // would not parse otherwise.
  EXPECT_TRUE(std::isinf(*(*p)["key with space"]["x"].value<double>()));
}

// Each case pairs a channel config with the exact message expected for it, from a syntax error
// down to a wrong type inside a header table.
TEST(CodexChannel, FailureTexts) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"model = [", "Invalid Codex channel config.toml"},
      {"model_provider = \"p\"\nmodel_providers = 1\n", "Codex channel model_providers must be a table"},
      {"model_provider = \"p\"\nmodel_providers = { p = 1 }\n", "Codex channel provider must be a table"},
      {"[model_providers]\nq = \"x\"\n", "Codex channel provider must be a table"},
      {"[model_providers.p]\nexperimental_bearer_token = 42\n", "Codex channel bearer token must be a string"},
      {"[model_providers.p]\nhttp_headers = \"x\"\n", "Codex channel headers must be a table"},
      {"[model_providers.p]\nhttp_headers = { a = \"1\" }\nenv_http_headers = 3\n",
       "Codex channel env headers must be a table"},
      {"[model_providers.p]\nhttp_headers = { a = 1 }\n", "Codex channel header must be a string"},
      {"[model_providers.p]\nhttp_headers = { a = \"1\" }\nenv_http_headers = { a = 2 }\n",
       "Codex channel header env key must be a string"},
  };
  // Two configs start with `model_provider =` and run with an API key. The others get an empty
  // environment, so their error comes from the config alone.
  for (auto& [config, message] : cases) {
    engine::ProcessCommand c;
    // The API key makes the named provider's entry required.
    const platform::env::Environment env = config.starts_with("model_provider =")
                                               ? platform::env::Environment{{"OPENAI_API_KEY", "k"}}
                                               : platform::env::Environment{};
    auto r = cpe::write_channel_config(c, provider_with(config), env, {});
    // Stops here on an unexpected success, because error() may be read only on a failed result.
    ASSERT_FALSE(r) << config;
    EXPECT_EQ(r.error(), message) << config;
  }
}

// ---- the probe ----

struct ProbeFixture : ::testing::Test {
  // Must stay the first member: the paths below are initialised from it, and members are
  // initialised in the order they are declared.
  ScratchDir dir;
  fs::path home = dir.path() / "home";
  fs::path config = dir.path() / "codex" / "config.toml";
  // Its existence means that the wrapper was started at least once.
  fs::path record = dir.path() / "bash-ran";
  fs::path wrapper = dir.path() / "bin" / "bash";
  cpe::ProbeOptions options;

  void SetUp() override {
    fs::create_directories(home);
    fs::create_directories(wrapper.parent_path());
    // A recording wrapper `SHELL` points at: notes each run, then is bash.
    write_file(wrapper, "#!/bin/sh\necho run >> '" + record.string() + "'\nexec /bin/bash \"$@\"\n");
    ::chmod(wrapper.c_str(), 0755);
    // The child bash looks up its profile through HOME, so the fixture's profile is read instead
    // of the one of whoever runs the tests.
    platform::env::set("HOME", home.string());
    platform::env::set("SHELL", wrapper.string());
    options.config_path = config;
    // A path that does not exist, so that falling back cannot quietly find a real bash and add
    // values.
    options.fallback_shell = dir.path() / "no-such-bash";
  }
  void TearDown() override {
    // Resets every name the fixture's tests may set, as the overlay outlives the test object.
    for (auto n : {"HOME", "SHELL", "PROBE_A", "PROBE_B", "ORVANE_API_KEY"}) platform::env::reset(n);
  }
  // A login bash reads .bash_profile ahead of .bash_login and .profile.
  void profile(const std::string& body) { write_file(home / ".bash_profile", body); }
  bool shell_ran() const { return fs::exists(record); }
};

TEST_F(ProbeFixture, ReadsMissingEnvKeysFromTheLoginShellOnly) {
  // The names cover the edge cases: " PROBE_A " has to be trimmed, PROBE_A appears twice, and 1BAD
  // cannot be a shell variable because it starts with a digit.
  write_file(config,
             "[model_providers.a]\nenv_key = \" PROBE_A \"\n[model_providers.b]\nenv_key = \"PROBE_B\"\n"
             "[model_providers.c]\nenv_key = \"1BAD\"\n[model_providers.d]\nenv_key = \"PROBE_A\"\n");
  profile("export PROBE_A='from profile'\nexport PROBE_B=\n");
  engine::ProcessCommand c;
  // PROBE_C is named by an override argument but not exported by the profile, so it must not turn
  // up in the result.
  c.args = {"exec", "-c", "model_providers.x.env_key=\"PROBE_C\""};
  cpe::probe_provider_env(c, options);
  EXPECT_TRUE(shell_ran());
  ASSERT_TRUE(c.env);
  EXPECT_EQ(c.env->at("PROBE_A"), "from profile");
  EXPECT_FALSE(c.env->contains("PROBE_B"));  // empty value line
  EXPECT_FALSE(c.env->contains("PROBE_C"));
  // The value found goes to the command's environment, while the application's overlay stays as it
  // was.
  EXPECT_FALSE(platform::env::get("PROBE_A"));
}

TEST_F(ProbeFixture, NamesAlreadyProvidedNeverRunTheShell) {
  // Of the three names, PROBE_A is in the command's environment and the other two are in the
  // application's overlay. Nothing is left to look up, so starting a shell would only cost time.
  write_file(config,
             "[model_providers.a]\nenv_key = \"PROBE_A\"\n[model_providers.o]\nenv_key = \"ORVANE_API_KEY\"\n");
  engine::ProcessCommand c;
  c.args = {"-c", "model_providers={ b = { env_key = \"PROBE_B\" } }"};
  c.env = platform::env::Environment{{"PROBE_A", "cmd"}};
  platform::env::set("PROBE_B", "overlay");
  platform::env::set("ORVANE_API_KEY", "codex-only");
  cpe::probe_provider_env(c, options);
  EXPECT_FALSE(shell_ran());
  // Names found in the overlay are not copied, so the command still holds just PROBE_A.
  EXPECT_EQ(c.env->size(), 1u);
}

TEST_F(ProbeFixture, NoUsableShellAddsNothing) {
  write_file(config, "[model_providers.a]\nenv_key = \"PROBE_A\"\n");
  // The profile does export the name, so its absence below shows that no shell read the profile.
  profile("export PROBE_A=x\n");
  auto fish = dir.path() / "bin" / "fish";
  write_file(fish, "#!/bin/sh\necho run >> '" + record.string() + "'\n");
  ::chmod(fish.c_str(), 0755);
  platform::env::set("SHELL", fish.string());
  engine::ProcessCommand c;
  cpe::probe_provider_env(c, options);
  EXPECT_FALSE(shell_ran());
  // Either an unset environment or one without the name is acceptable.
  EXPECT_FALSE(c.env && c.env->contains("PROBE_A"));
  // A missing bash named by SHELL falls back the same way.
  platform::env::set("SHELL", (dir.path() / "gone" / "bash").string());
  cpe::probe_provider_env(c, options);
  EXPECT_FALSE(c.env && c.env->contains("PROBE_A"));
}

TEST_F(ProbeFixture, ASlowProfileIsKilledAtTheLimit) {
  write_file(config, "[model_providers.a]\nenv_key = \"PROBE_A\"\n");
  const auto pid_file = dir.path() / "sleep.pid";
  // The profile hangs in `wait` on a background sleep. `$!` is the pid of that sleep, a child of
  // the shell, so the test can tell whether the shell's own children are ended too.
  profile("export PROBE_A=x\nsleep 30 &\necho $! > '" + pid_file.string() + "'\nwait\n");
  options.limit = std::chrono::milliseconds(500);
  engine::ProcessCommand c;
  const auto start = std::chrono::steady_clock::now();
  cpe::probe_provider_env(c, options);
  // The bound lies well above the 500 ms limit and far below the 30 seconds of the sleep, so
  // waiting for the profile would fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  // PROBE_A was exported before the profile hung, yet a probe that was cut off must add nothing.
  EXPECT_FALSE(c.env && c.env->contains("PROBE_A"));
  // Proves that the profile got as far as starting the sleep. Without this the check on the
  // process would have nothing to look at.
  ASSERT_TRUE(fs::exists(pid_file));
  const pid_t pid = std::stoi(testing_support::read_file(pid_file));
  // Gone, or a zombie waiting for the reaper.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  // A missing stat file makes getline fail, which means the process is gone. Otherwise the state
  // follows the name in brackets, as in `123 (sleep) Z`.
  if (std::getline(stat, line)) {
    EXPECT_NE(line.find(") Z"), std::string::npos) << line;
  }
}

}  // namespace

namespace {

// Run by ProbeUnderATerminal inside `script`: this process has a controlling
// terminal, and the profile reads from it.
TEST_F(ProbeFixture, DISABLED_ProfileReadingTheTerminal) {
  // Guards against a direct run without a terminal, where the test would prove nothing.
  ASSERT_TRUE(::isatty(0));
  write_file(config, "[model_providers.a]\nenv_key = \"PROBE_A\"\n");
  // A background process group that reads its terminal is normally stopped by SIGTTIN. The export
  // comes after the read, so the value shows that the profile got past it.
  profile("read answer < /dev/tty\nexport PROBE_A=\"after read\"\n");
  engine::ProcessCommand c;
  cpe::probe_provider_env(c, options);
  ASSERT_TRUE(c.env);
  EXPECT_EQ(c.env->at("PROBE_A"), "after read");
}

// Starts this same test binary again inside script(1), which provides a terminal, and judges the
// disabled fixture test by its output and exit status.
TEST(CodexProbe, ApplicationUnderATerminalIsNeverStopped) {
  auto script = platform::process::find_program("script");
  if (!script) ORVANE_SKIP_WITHOUT_PEER() << "script(1) is not installed";
  // Its typescript goes into the test's own folder, not into a device.
  ScratchDir dir("codex-probe-tty");
  platform::process::SpawnOptions o;
  o.program = *script;
  // With -e script returns the exit status of the command, so the inner result reaches the check
  // on `status` below. Colour is off to keep the summary line searchable.
  o.args = {"-qec",
            fs::read_symlink("/proc/self/exe").string() +
                " --gtest_color=no --gtest_also_run_disabled_tests --gtest_filter=ProbeFixture.DISABLED_ProfileReadingTheTerminal",
            (dir / "typescript").string()};
  auto env = platform::env::child_environment();
  // script runs its command through SHELL, so a plain sh is given here. The fixture inside sets
  // SHELL again for its own probe.
  env["SHELL"] = "/bin/sh";
  o.env = env;
  o.stdout_mode = platform::process::Stdio::Pipe;
  o.stderr_mode = platform::process::Stdio::Pipe;
  // A stopped process does not exit by itself, so the timeout is what turns such a stop into a
  // failure.
  auto out = platform::process::run_with_timeout(o, std::chrono::seconds(30));
  ASSERT_TRUE(out) << out.error();
  EXPECT_FALSE(out->timed_out) << out->stdout_text;
  EXPECT_TRUE(out->status.success()) << out->stdout_text << out->stderr_text;
  // A filter that matches no test can also end in success, so the summary must state that one test
  // really passed.
  EXPECT_NE(out->stdout_text.find("[  PASSED  ] 1 test"), std::string::npos) << out->stdout_text;
}

}  // namespace
