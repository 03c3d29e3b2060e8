// Launch preparation over fixture provider and settings files: the order of
// its refusals, the normalised request, Kimi's print mode and the channel
// staging of Claude and Grok.
#include "engine/adapters.hpp"
#include "engine/run/launch.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <set>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "config/cli_config.hpp"
#include "core/paths.hpp"
#include "engine/channel.hpp"
#include "engine/prepare_launch.hpp"
#include "engine/run/child.hpp"
#include "platform/env.hpp"
#include "settings/app_settings.hpp"
#include "settings/store.hpp"
#include "support/temp_home.hpp"

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using testing_support::read_file;
using testing_support::ScratchDir;
using testing_support::write_file;

namespace {

// Uses lstat, so a symlink is reported as itself and not as its target. The mask keeps only the
// nine permission bits, which lets callers compare against plain octal values such as 0600.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st.st_mode & 0777;
}

// A provider file, a settings file and the staging folders under one scratch folder.
constexpr const char* kSettings =
    R"({"defaultModels": {"codex": "gpt-x", "kimi": " "}, "defaultEfforts": {"kimi": "Medium", "codex": " "},
        "codexServiceTier": "default", "ompOpenaiServiceTier": "priority"})";

// Member order matters: where and workspace are built from dir, so dir has to be declared first.
// The scratch folder stands in for the user's own app folder, and prepare() passes where on so
// that provider lookup and staging happen inside it.
struct LaunchFixture : ::testing::Test {
  ScratchDir dir{"launch"};
  config::Locations where = config::Locations::under(dir.path());
  // Copies the shared service table before SetUp changes it, so TearDown has the earlier state to
  // put back.
  engine::EngineServices saved = engine::services();
  fs::path workspace = dir / "ws";

  void SetUp() override {
    fs::create_directories(where.app_home);
    fs::create_directories(workspace);
    // The entries are shaped for the tests below. The agy entry's current value makes the engine
    // count as disabled. Of the Kimi providers, "full" is complete, "nokey" and "nomodel" lack one
    // required value, and "badtype" and "nobase" carry an odd env override. The Codex provider
    // "bad" has a number where a bearer token string belongs. Renaming or repairing one breaks the
    // case that relies on it.
    write_file(where.config_json(), R"({
      "agy": {"providers": {}, "current": "__disabled__"},
      "claude": {"providers": {"main": {"apiKey": "sk-claude", "baseUrl": "https://claude.example"}}},
      "kimi": {"providers": {
        "full": {"apiKey": "k-1", "baseUrl": "https://kimi.example", "model": "kimi-k2"},
        "nokey": {"model": "kimi-k2"},
        "nomodel": {"apiKey": "k-1"},
        "badtype": {"apiKey": "k-1", "model": "m", "env": {"KIMI_MODEL_PROVIDER_TYPE": "OpenAI"}},
        "nobase": {"apiKey": "k-1", "model": "m", "env": {"KIMI_MODEL_BASE_URL": "  "}}}},
      "grok": {"providers": {"g": {"apiKey": "xai-key", "baseUrl": "https://grok.example", "model": "grok-4"}}},
      "codex": {"providers": {
        "c": {"settingsConfig": {"auth": {"OPENAI_API_KEY": "sk-c"}, "config": "model = \"gpt-c\"\n"}},
        "bad": {"settingsConfig": {"config": "[model_providers.p]\nexperimental_bearer_token = 1\n"}}}}
    })");
    write_file(where.app_home / "settings.json", kSettings);
    const auto settings_path = where.app_home / "settings.json";
    // Captures the path by value because the lambda runs after SetUp has returned. It reads the
    // file again on each call, so a test can delete or rewrite settings.json and the next
    // prepare() sees the change.
    engine::services().load_settings = [settings_path] {
      auto record = settings::load_app_settings(settings_path);
      // If no record can be loaded, the built-in defaults are converted instead, so a launch still
      // gets usable settings.
      return engine::engine_settings_from(record ? *record : settings::default_app_settings());
    };
  }
  // engine::services() returns a reference to state shared by all tests in the process. Without
  // this restore, later tests would read settings through a path in a scratch folder that is gone.
  void TearDown() override { engine::services() = saved; }

  // Sets only engine, workspace and prompt. The other fields keep their defaults, so a test states
  // just the inputs it is about.
  engine::LaunchInputs inputs(std::string engine) {
    engine::LaunchInputs in;
    in.engine = std::move(engine);
    in.workspace = workspace;
    in.prompt = "hello";
    return in;
  }
  util::Result<engine::LaunchPlan> prepare(const engine::LaunchInputs& in) { return engine::prepare_launch(in, where); }
  // Folds success into the text "<ok>", so a launch that unexpectedly succeeds shows up as an
  // ordinary string mismatch.
  std::string error_of(const engine::LaunchInputs& in) {
    auto plan = prepare(in);
    return plan ? "<ok>" : plan.error();
  }
  // The error_code overload makes a missing folder yield an empty list instead of throwing. An
  // empty result therefore means either that nothing is staged or that the folder was never
  // created.
  std::vector<fs::path> staged(std::string_view folder) {
    std::vector<fs::path> out;
    std::error_code ec;
    for (auto& e : fs::directory_iterator(where.app_home / folder, ec)) out.push_back(e.path());
    return out;
  }
};

using Launch = LaunchFixture;

}  // namespace

// Order is pinned by giving a case two faults and expecting the message of the earlier check. The
// provider id "ghost" exists nowhere, so "provider ghost not found" also serves as proof that the
// checks before the provider lookup let the input through.
TEST_F(Launch, RefusalsInTheirOrder) {
  struct Case {
    const char* label;
    engine::LaunchInputs in;
    std::string expected;
  };
  // Builds fresh inputs for each case and returns them by value, so an edit made for one case
  // cannot reach another.
  auto with = [&](const char* engine, auto edit) {
    auto in = inputs(engine);
    edit(in);
    return in;
  };
  // Takes the reason from the adapter itself, so rewording it there does not break this test; only
  // the sentence around it is fixed here.
  const std::string qoder_reason = engine::new_engine_adapter("qoder")->plan_approval().reason;
  // allowed_tools.emplace() creates a present but empty list, which is refused, while an absent
  // list means no constraint. A list holding one blank entry is not empty, so claude and pi go on
  // to the provider lookup, but codex refuses it for having a list at all. Permission is compared
  // untrimmed, so " plan" is not a plan run, whereas the provider id is trimmed: " ghost " is
  // reported as "ghost".
  const Case cases[] = {
      {"unknown engine", with("nope", [](auto&) {}), "unknown engine: nope"},
      {"disabled before anything else", with("agy", [](auto& in) { in.permission = "plan"; in.allowed_tools.emplace(); }),
       "engine agy is disabled"},
      {"qoder plan before the provider",
       with("qoder", [](auto& in) { in.permission = "plan"; in.provider_id = "ghost"; }),
       "engine qoder cannot run a human-approved plan: " + qoder_reason},
      {"plan is exact", with("qoder", [](auto& in) { in.permission = " plan"; in.provider_id = "ghost"; }),
       "provider ghost not found for engine qoder"},
      {"remote memory bot", with("claude", [](auto& in) { in.remote = true; in.memory_bot = "bot-1"; in.allowed_tools.emplace(); }),
       "记忆工具不支持远程工作区(WSL):注入的是本机程序"},
      {"remote blank memory bot passes",
       with("claude", [](auto& in) { in.remote = true; in.memory_bot = "   "; in.provider_id = "ghost"; }),
       "provider ghost not found for engine claude"},
      {"empty tools", with("claude", [](auto& in) { in.allowed_tools.emplace(); in.provider_id = "ghost"; }),
       "tool constraints must not be empty"},
      {"blank tool on claude passes",
       with("claude", [](auto& in) { in.allowed_tools = std::vector<std::string>{" "}; in.provider_id = "ghost"; }),
       "provider ghost not found for engine claude"},
      {"blank tool on pi passes",
       with("pi", [](auto& in) { in.allowed_tools = std::vector<std::string>{" "}; in.provider_id = "ghost"; }),
       "provider ghost not found for engine pi"},
      {"blank tool on codex", with("codex", [](auto& in) { in.allowed_tools = std::vector<std::string>{" "}; }),
       "engine codex does not support per-call tool constraints"},
      {"provider not found", with("kimi", [](auto& in) { in.provider_id = " ghost "; }),
       "provider ghost not found for engine kimi"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(c.in), c.expected) << c.label;
}

TEST_F(Launch, EffortModelTierAndMemoryBot) {
  struct EffortCase {
    std::optional<std::string> given;
    std::optional<std::string> expected;
  };
  // Effort is trimmed and lower-cased, and both "max" and "ultra" become "xhigh". An absent or
  // blank value falls back to the settings default for kimi, "Medium", which is normalised the
  // same way to "medium".
  const EffortCase efforts[] = {
      {" MAX ", "xhigh"}, {"Ultra", "xhigh"}, {"High", "high"}, {std::nullopt, "medium"}, {"  ", "medium"}};
  for (auto& c : efforts) {
    auto in = inputs("kimi");
    in.effort = c.given;
    auto plan = prepare(in);
    ASSERT_TRUE(plan) << plan.error();
    EXPECT_EQ(plan->request.effort, c.expected) << c.given.value_or("<absent>");
  }
  {
    // No settings file: the default record's effort.
    fs::remove(where.app_home / "settings.json");
    // The loader rereads the path, so this launch already runs without the file. It must still
    // succeed, with the default effort "high" and no model.
    auto plan = prepare(inputs("kimi"));
    ASSERT_TRUE(plan) << plan.error();
    EXPECT_EQ(plan->request.effort, std::optional<std::string>("high"));
    EXPECT_EQ(plan->request.model, std::nullopt);
    // Puts the file back because the checks further down expect its codex values, such as the
    // model "gpt-x".
    write_file(where.app_home / "settings.json", kSettings);
  }
  struct BotCase {
    const char* engine;
    std::string bot;
    std::optional<std::string> expected;
  };
  // An unusable bot id is dropped and the launch goes on, unlike the remote case, which is
  // refused. The id is trimmed first, then 128 characters pass and 129 do not; a dot or an inner
  // space also disqualifies it. For kimi even the well-formed id "bot" is dropped.
  const BotCase bots[] = {
      {"codex", " bot_1-A ", "bot_1-A"},       {"codex", std::string(128, 'b'), std::string(128, 'b')},
      {"codex", std::string(129, 'b'), std::nullopt}, {"codex", "a.b", std::nullopt},
      {"codex", "a b", std::nullopt},          {"kimi", "bot", std::nullopt},
  };
  for (auto& c : bots) {
    auto in = inputs(c.engine);
    in.memory_bot = c.bot;
    auto plan = prepare(in);
    ASSERT_TRUE(plan) << c.engine << ": " << plan.error();
    EXPECT_EQ(plan->request.memory_bot, c.expected) << c.bot;
  }
  // The rest of the normalised request.
  auto in = inputs("codex");
  in.session_id = "  ";
  in.native_compact = true;
  in.computer_use = true;
  // Entries are trimmed and only absolute paths survive, in their given order: " /granted "
  // becomes "/granted", while "relative" and the blank entry disappear without an error.
  in.additional_dirs = {" /granted ", "relative", "  ", "/also"};
  in.image_paths = std::vector<std::string>{"a.png"};
  // A request-tail contribution is appended to the prompt after a blank line, under a bracketed
  // header naming its source and placement. The expected text below fixes that layout exactly.
  in.prompt_contributions = {{"1", "tail", engine::Placement::RequestTail, "internal", "p"}};
  auto plan = prepare(in);
  ASSERT_TRUE(plan) << plan.error();
  EXPECT_EQ(plan->request.additional_dirs, (std::vector<std::string>{"/granted", "/also"}));
  EXPECT_EQ(plan->request.session_id, std::nullopt);
  // The tier comes from codexServiceTier in the settings file. The "priority" value there belongs
  // to another engine and must not show up here.
  EXPECT_EQ(plan->request.service_tier, std::optional<std::string>("default"));
  EXPECT_EQ(plan->request.model, std::optional<std::string>("gpt-x"));
  EXPECT_EQ(plan->request.effort, std::nullopt);  // a blank default counts as none
  EXPECT_FALSE(plan->request.native_compact);  // only oh-my-pi compacts natively
  EXPECT_TRUE(plan->request.computer_use);
  EXPECT_EQ(plan->request.images, (std::vector<std::string>{"a.png"}));
  EXPECT_EQ(plan->request.prompt, "hello\n\n[PALLIX internal request-tail]\ntail");
  EXPECT_FALSE(plan->comparison_model);
  // Reuses the same inputs under another engine, so the flags are still requested. The plan must
  // clear them and carry no service tier, which shows that these fields depend on the engine and
  // not only on the request.
  in.engine = "kimi";
  plan = prepare(in);
  ASSERT_TRUE(plan) << plan.error();
  EXPECT_FALSE(plan->request.native_compact || plan->request.computer_use);
  EXPECT_EQ(plan->request.service_tier, std::nullopt);
}

// A successful result holding nullopt means no tool list is imposed, which differs from an error.
// With the flag true, codex succeeds without a list, pi gets its four read-only tools and kimi is
// refused. With the flag false, claude passes although it is not among the supported engines.
TEST(LaunchHelpers, PluginReadOnlyTools) {
  EXPECT_EQ(engine::plugin_read_only_tools("claude", false).value(), std::nullopt);
  EXPECT_EQ(engine::plugin_read_only_tools("codex", true).value(), std::nullopt);
  EXPECT_EQ(engine::plugin_read_only_tools("pi", true).value(),
            std::optional<std::vector<std::string>>({"read", "grep", "find", "ls"}));
  EXPECT_EQ(engine::plugin_read_only_tools("kimi", true).error(),
            "engine kimi does not support isolated plugin read-only runs; only Pi and audited local Codex planning "
            "are supported");
}

TEST(LaunchHelpers, CliHomeDir) {
  const fs::path home = paths::home_dir();
  struct Case {
    std::optional<std::string> value;  // nullopt: unset
    fs::path expected;
  };
  // A leading "~/" is expanded against the home folder and an absolute path is used as it stands.
  // An empty value counts as unset, so both give the fallback folder under home.
  const Case cases[] = {
      {"~/custom/grok", home / "custom/grok"},
      {"/opt/grok-home", "/opt/grok-home"},
      {"", home / ".grok"},
      {std::nullopt, home / ".grok"},
  };
  for (auto& c : cases) {
    if (c.value) platform::env::set("GROK_HOME", *c.value);
    else platform::env::unset("GROK_HOME");
    EXPECT_EQ(engine::cli_home_dir("GROK_HOME", ".grok"), c.expected) << c.value.value_or("<unset>");
  }
  platform::env::reset("GROK_HOME");
  // With no variable name to look up, the fallback folder under home is the answer.
  EXPECT_EQ(engine::cli_home_dir(std::nullopt, ".kimi"), home / ".kimi");
}

TEST_F(Launch, RemoteKimiPrintMode) {
  write_file(workspace / "a.png", "A");
  auto in = inputs("kimi");
  in.remote = true;
  // A prompt that starts with a dash could be read as an option by the command line. The expected
  // argument therefore begins with a space: "-v" is passed as " -v".
  in.prompt = "-v";
  in.image_paths = std::vector<std::string>{"a.png"};
  in.model = "kimi-latest";
  in.session_id = "s-1";
  in.effort = " High ";
  // Images have no argument of their own in this mode. They are written into the prompt as a
  // numbered list, with the relative "a.png" resolved against the workspace to a full path that
  // appears twice, once as text and once in the image tag.
  const std::string prompt_arg = " -v\n\n<!-- pallix:kimi-image-attachments -->\nThe user attached the following image "
                                 "file(s). You MUST call ReadMediaFile on each path below before answering any question "
                                 "about visual content.\n1. " +
                                 (workspace / "a.png").string() + "\n<image path=\"" + (workspace / "a.png").string() +
                                 "\"></image>\n";
  {
    auto plan = prepare(in);
    ASSERT_TRUE(plan) << plan.error();
    EXPECT_EQ(plan->command.command.args,
              (std::vector<std::string>{"--output-format", "stream-json", "--model", "kimi-latest", "--session", "s-1",
                                        "--prompt", prompt_arg}));
    ASSERT_TRUE(plan->command.command.env);
    // Without a channel the effort is the sole variable set. Comparing the whole map also proves
    // that no channel values slip in.
    EXPECT_EQ(*plan->command.command.env, (platform::env::Environment{{"KIMI_MODEL_THINKING_EFFORT", "high"}}));
    EXPECT_TRUE(plan->command.staging_paths.empty());
  }
  in.provider_id = "full";
  {
    auto plan = prepare(in);
    ASSERT_TRUE(plan) << plan.error();
    // With a channel the model travels in the environment, not as an argument.
    EXPECT_EQ(plan->command.command.args,
              (std::vector<std::string>{"--output-format", "stream-json", "--session", "s-1", "--prompt", prompt_arg}));
    ASSERT_TRUE(plan->command.command.env);
    const auto& env = *plan->command.command.env;
    // The model given in the request wins over the provider's own "kimi-k2".
    EXPECT_EQ(env.at("KIMI_MODEL_NAME"), "kimi-latest");
    EXPECT_EQ(env.at("KIMI_MODEL_API_KEY"), "k-1");
    // The provider names no type, so "openai" is filled in as the default.
    EXPECT_EQ(env.at("KIMI_MODEL_PROVIDER_TYPE"), "openai");
    EXPECT_EQ(env.at("KIMI_MODEL_BASE_URL"), "https://kimi.example");
    EXPECT_EQ(env.at("KIMI_MODEL_THINKING_EFFORT"), "high");
  }
  // With no model in the request and only a blank one in the settings, the provider's own model
  // decides. That is why "full" now gives kimi-k2 and "nomodel" fails.
  in.model.reset();
  struct Case {
    const char* provider;
    std::string expected;  // an error, or "model=<name> base=<url or ->"
  };
  // The blank base URL of "nobase" counts as none: the variable is not set and is listed for
  // unsetting, so an inherited value cannot redirect the channel. The type check is
  // case-sensitive, as "OpenAI" is refused although "openai" is the default.
  const Case cases[] = {
      {"full", "model=kimi-k2 base=https://kimi.example"},
      {"nobase", "model=m base=- (unset)"},
      {"badtype", "Unsupported Kimi channel provider type"},
      {"nokey", "The selected Kimi channel has no API key"},
      {"nomodel", "Select a model for the Kimi channel before sending"},
  };
  for (auto& c : cases) {
    in.provider_id = c.provider;
    auto plan = prepare(in);
    std::string got = plan ? "" : plan.error();
    // Successes and errors are reduced to one string, so a single table can hold both. A
    // successful plan is described by its model, its base URL or "-", and a mark if the base URL
    // is also unset.
    if (plan) {
      const auto& env = *plan->command.command.env;
      got = "model=" + env.at("KIMI_MODEL_NAME") + " base=" +
            (env.contains("KIMI_MODEL_BASE_URL") ? env.at("KIMI_MODEL_BASE_URL") : "-");
      const auto& unset = plan->command.command.env_unset;
      if (std::find(unset.begin(), unset.end(), "KIMI_MODEL_BASE_URL") != unset.end()) got += " (unset)";
    }
    EXPECT_EQ(got, c.expected) << c.provider;
  }
  in.permission = "plan";
  // The loop ended on "nomodel", which fails for its own reason. Clearing the provider leaves the
  // plan permission as the thing being refused; the inputs are still remote.
  in.provider_id.reset();
  EXPECT_EQ(error_of(in), "Kimi plan mode requires the local ACP transport; prompt mode cannot enforce it");
}

// Calls stage_channel directly with a hand-made provider and environment, skipping the checks and
// defaults of prepare_launch.
TEST_F(Launch, ClaudePrivateSettingsFile) {
  struct Case {
    const char* label;
    ordered_json provider;
    platform::env::Environment env;
    std::optional<std::string> model;
    std::vector<std::string> keys;
    std::string model_value;
  };
  // Expected keys are listed in file order. From settingsConfig, alwaysThinkingEnabled is carried
  // over, "other" is dropped and "from-config" loses to the requested "opus". With neither a
  // request model nor a settingsConfig, the model is written as "default".
  const Case cases[] = {
      {"no settingsConfig", {{"apiKey", "x"}}, {{"ANTHROPIC_AUTH_TOKEN", "sk-secret"}, {"EXTRA", "1"}}, std::nullopt,
       {"env", "model", "apiKeyHelper"}, "default"},
      {"settingsConfig with both keys",
       {{"settingsConfig", {{"alwaysThinkingEnabled", true}, {"other", 1}, {"model", "from-config"}}}},
       {},
       "opus",
       {"model", "alwaysThinkingEnabled", "env", "apiKeyHelper"},
       "opus"},
  };
  for (auto& c : cases) {
    engine::LaunchRequest request;
    request.model = c.model;
    engine::EngineCommand command;
    command.command.program = "claude";
    ASSERT_TRUE(engine::stage_channel("claude", c.provider, c.env, request, command, where)) << c.label;
    ASSERT_EQ(command.staging_paths.size(), 1u);
    const auto file = command.staging_paths[0];
    EXPECT_EQ(command.command.args, (std::vector<std::string>{"--settings", file.string()}));
    EXPECT_EQ(file.parent_path(), where.app_home / "claude-staging");
    // The file can hold the channel's key, so only its owner may read or write it, and its folder
    // is closed to others as well.
    EXPECT_EQ(mode_of(file), 0600u) << c.label;
    EXPECT_EQ(mode_of(file.parent_path()), 0700u) << c.label;
    // ordered_json keeps the keys as they stand in the file. A plain json object would sort them
    // and make the order checks below meaningless.
    auto doc = ordered_json::parse(read_file(file));
    std::vector<std::string> keys;
    for (auto& [k, v] : doc.items()) keys.push_back(k);
    EXPECT_EQ(keys, c.keys) << c.label;
    EXPECT_EQ(doc["model"], c.model_value);
    EXPECT_EQ(doc["apiKeyHelper"], "");
    const auto& env = doc["env"];
    std::vector<std::string> env_keys;
    for (auto& [k, v] : env.items()) env_keys.push_back(k);
    // Must be an assertion that stops the test, because the lines below index up to entry 14.
    ASSERT_GE(env_keys.size(), 15u);
    EXPECT_EQ(env_keys[0], "ANTHROPIC_BASE_URL");
    EXPECT_EQ(env_keys[14], "CLAUDE_CODE_OAUTH_TOKEN_FILE_DESCRIPTOR");
    // A fixed block of 15 names comes first and is written in full: a name the channel supplies
    // gets its value, the others are present but empty. In the first case ANTHROPIC_AUTH_TOKEN is
    // "sk-secret".
    for (std::size_t i = 0; i < 15; ++i) {
      auto it = c.env.find(env_keys[i]);
      EXPECT_EQ(env[env_keys[i]], it == c.env.end() ? "" : it->second) << env_keys[i];
    }
    // Names outside the fixed block are added to it. ANTHROPIC_AUTH_TOKEN is already one of the
    // 15, so the first case has 16 entries because of EXTRA, and the second has 15.
    EXPECT_EQ(env.size(), 15u + (c.env.contains("EXTRA") ? 1 : 0));
    engine::remove_staging_path(command.staging_paths);
    EXPECT_FALSE(fs::exists(file));
  }
}

TEST_F(Launch, GrokPrivateHome) {
  // Builds a user's Grok folder holding things to copy (skills, auth.json, config.toml), one to
  // link (sessions) and some to leave out (cache, the lock file, linked.json).
  const fs::path real = dir / "grok-home";
  fs::create_directories(real / "skills" / "one");
  fs::create_directories(real / "sessions");
  fs::create_directories(real / "cache");
  write_file(real / "skills" / "one" / "SKILL.md", "skill");
  write_file(real / "sessions" / "old.jsonl", "history");
  write_file(real / "auth.json", R"({"token":"t"})");
  write_file(real / "config.toml", "theme = \"dark\"\n");
  write_file(real / "config.toml.lock", "");
  fs::create_symlink(real / "auth.json", real / "linked.json");
  fs::create_directory_symlink(real, real / "skills" / "loop");  // a link back home is skipped
  // Staging finds the user's folder through this variable, so it must be set before prepare()
  // runs.
  platform::env::set("GROK_HOME", real.string());

  auto in = inputs("grok");
  in.provider_id = "g";
  auto plan = prepare(in);
  ASSERT_TRUE(plan) << plan.error();
  ASSERT_EQ(plan->command.staging_paths.size(), 1u);
  const fs::path home = plan->command.staging_paths[0];
  EXPECT_EQ(home.parent_path(), where.app_home / "grok-staging");
  EXPECT_EQ(mode_of(home), 0700u);
  EXPECT_EQ(mode_of(home.parent_path()), 0700u);
  // Directory iteration has no defined order, so the names go into a set. Comparing the whole set
  // also catches an entry that should have been left out.
  std::set<std::string> names;
  for (auto& e : fs::directory_iterator(home)) names.insert(e.path().filename().string());
  EXPECT_EQ(names, (std::set<std::string>{"auth.json", "config.toml", "sessions", "skills"}));
  EXPECT_EQ(read_file(home / "skills" / "one" / "SKILL.md"), "skill");
  EXPECT_FALSE(fs::exists(home / "skills" / "loop"));
  // As mode_of does not follow links, these checks look at the staged entries themselves. The
  // copies get owner-only access whatever mode the originals have.
  EXPECT_EQ(mode_of(home / "auth.json"), 0600u);
  EXPECT_EQ(mode_of(home / "config.toml"), 0600u);
  EXPECT_EQ(mode_of(home / "skills" / "one" / "SKILL.md"), 0600u);
  // Sessions are linked, not copied, so history written during the run lands in the user's own
  // folder and outlives the private home.
  EXPECT_TRUE(fs::is_symlink(home / "sessions"));
  EXPECT_EQ(fs::read_symlink(home / "sessions"), real / "sessions");
  const auto config = read_file(home / "config.toml");
  // The staged config merges both sources: the user's theme is kept, and the channel's model and
  // key are added.
  EXPECT_NE(config.find("theme = \"dark\""), std::string::npos) << config;
  EXPECT_NE(config.find("grok-4"), std::string::npos) << config;
  EXPECT_NE(config.find("xai-key"), std::string::npos) << config;
  // The child is pointed at the private home, and the two config variables are unset so that
  // inherited values cannot lead it to another config.
  EXPECT_EQ(plan->command.command.env->at("GROK_HOME"), home.string());
  EXPECT_EQ(plan->command.command.env_unset, (std::vector<std::string>{"GROK_CONFIG", "GROK_CONFIG_PATH"}));
  EXPECT_EQ(read_file(real / "config.toml"), "theme = \"dark\"\n");  // the user's own file is only read

  // Removal has to delete the sessions link without following it. The history check below would
  // fail if the user's folder were emptied through the link.
  engine::remove_staging_path(plan->command.staging_paths);
  EXPECT_FALSE(fs::exists(home));
  EXPECT_EQ(read_file(real / "sessions" / "old.jsonl"), "history");

  // A failure once the private home exists leaves nothing behind.
  fs::remove_all(real / "sessions");
  // A plain file where the sessions folder should be makes creating that folder fail, which
  // happens late enough for a private home to need cleaning up.
  write_file(real / "sessions", "a file, not a folder");
  auto failed = prepare(in);
  ASSERT_FALSE(failed);
  // Searching backwards from position 0 tests for a prefix. The text after it is left open.
  EXPECT_EQ(failed.error().rfind("create grok sessions dir: ", 0), 0u) << failed.error();
  EXPECT_TRUE(staged("grok-staging").empty());
  platform::env::reset("GROK_HOME");
}

TEST_F(Launch, CodexChannelOverridesAndItsFailure) {
  auto in = inputs("codex");
  in.provider_id = "c";
  auto plan = prepare(in);
  ASSERT_TRUE(plan) << plan.error();
  // A reference into plan, so plan must stay alive and unassigned while c is used; error_of below
  // prepares a plan of its own.
  const auto& c = plan->command.command;
  const auto has = [&](const std::string& arg) { return std::find(c.args.begin(), c.args.end(), arg) != c.args.end(); };
  EXPECT_TRUE(has("model_provider=\"pallix\"")) << testing::PrintToString(c.args);
  EXPECT_FALSE(has("model=\"gpt-c\""));  // the request's own model (the default) is on the command
  ASSERT_TRUE(c.env);
  EXPECT_EQ(c.env->at("PALLIX_CODEX_API_KEY"), "sk-c");
  // The key goes into the child's environment only. Preparing a launch must not put it into this
  // process's environment, where other children could inherit it.
  EXPECT_FALSE(platform::env::get("PALLIX_CODEX_API_KEY"));

  // The token in this provider's config is the number 1. It is refused with a clear error and not
  // converted to text.
  in.provider_id = "bad";
  EXPECT_EQ(error_of(in), "Codex channel bearer token must be a string");
}
