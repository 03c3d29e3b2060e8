// Claude's models: the settings files, the table scanned out of the program,
// alias resolution and the two model computations of a launch.
#include "engine/agents/claude/models.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/agents/claude/channel.hpp"
#include "engine/channel.hpp"
#include "platform/env.hpp"
#include "support/temp_home.hpp"

namespace fs = std::filesystem;
namespace claude_models = engine::models::claude;
using testing_support::ScratchDir;
using testing_support::write_file;

namespace {

// Bytes as a release carries them: binary noise around minified tables.
std::string bundle(std::size_t gap_before_defaults = 0) {
  // The explicit length keeps the embedded NUL, where a plain C string would end. The 17 bytes are
  // the 16 written characters plus the literal's own terminating NUL.
  std::string b("\x7f" "ELF\x00\xff\xfe garbage ", 17);
  // Inside this raw literal `\xff` stays four ordinary characters rather than one byte, so it is
  // textual noise after the entry.
  b += R"(id:"claude-opus-9",family:"opus",display_name:"Opus 9" \xff )";
  b += R"(id:"claude-sonnet-8",family:"sonnet",display_name:"Sonnet 8";)";
  b += "aliases:{";
  // The filler sits between the opening of the alias block and its first entry. A larger gap
  // pushes the defaults away from the `aliases:{` marker without changing their text, which is how
  // TableScan probes the window.
  b += std::string(gap_before_defaults, '\x01');
  b += R"(opus:{default:"claude-opus-9",per_provider:{bedrock:"us.opus-9",vertex:"opus-9@v"}},)";
  // haiku appears here but has no `id:` entry above, so it gets an alias default and no display
  // name. The label check in TableScan depends on that gap.
  b += R"(sonnet:{default:"claude-sonnet-8"},haiku:{default:"claude-haiku-7"}},best:"claude-opus-9",)";
  b += std::string(64, '\0');
  return b;
}

// RunModelOfALaunch calls this before its cases and then calls `platform::env::reset` on the same
// eight names at its end. A name added to one list has to go into the other as well.
void unset_claude_env() {
  for (auto name : {"ANTHROPIC_MODEL", "CLAUDE_CODE_USE_BEDROCK", "CLAUDE_CODE_USE_VERTEX", "CLAUDE_CODE_USE_FOUNDRY",
                    "ANTHROPIC_DEFAULT_OPUS_MODEL", "ANTHROPIC_DEFAULT_SONNET_MODEL", "ANTHROPIC_DEFAULT_HAIKU_MODEL",
                    "ANTHROPIC_DEFAULT_FABLE_MODEL"})
    platform::env::unset(name);
}

}  // namespace

TEST(ClaudeModels, TableScan) {
  auto table = claude_models::scan_model_table(bundle());
  ASSERT_TRUE(table);
  EXPECT_EQ(table->best, std::optional<std::string>("claude-opus-9"));
  EXPECT_EQ(table->alias_defaults, (std::map<std::string, std::string>{
                                       {"opus", "claude-opus-9"}, {"sonnet", "claude-sonnet-8"}, {"haiku", "claude-haiku-7"}}));
  // Provider ids are keyed by the pair of alias and provider. Only opus has a `per_provider` part
  // in the bundle, so the size of 2 checked below also shows that sonnet and haiku add no empty
  // entries.
  EXPECT_EQ(table->per_provider.at({"opus", "bedrock"}), "us.opus-9");
  EXPECT_EQ(table->per_provider.at({"opus", "vertex"}), "opus-9@v");
  EXPECT_EQ(table->per_provider.size(), 2u);
  EXPECT_EQ(table->display_names.at("claude-sonnet-8"), "Sonnet 8");
  // Defaults beyond the 2,048-byte window of the only alias block: no table.
  EXPECT_FALSE(claude_models::scan_model_table(bundle(2048)));
  // The opus entry is 83 characters long, so after 1,900 filler bytes it still ends within 2,048.
  // The haiku entry ends 151 characters into the list, at 2,051 or later, so this line asks only
  // for a table and not for its contents.
  EXPECT_TRUE(claude_models::scan_model_table(bundle(1900)));
  EXPECT_FALSE(claude_models::scan_model_table("no tables here"));

  // Four routes to a label: an id loses its `[1m]` and finds its display name, an alias goes
  // through its default id to the name, an alias whose id has no display name shows the bare id,
  // and an unknown id comes back unchanged.
  const std::pair<const char*, const char*> labels[] = {
      {"claude-opus-9[1m]", "Opus 9 \u00b7 claude-opus-9"},
      {"sonnet", "Sonnet 8 \u00b7 claude-sonnet-8"},
      {"haiku", "claude-haiku-7"},
      {"custom-model", "custom-model"},
  };
  for (auto& [id, label] : labels) EXPECT_EQ(engine::models::model_display_label(*table, id), label);
}

TEST(ClaudeModels, UnchangedExecutableIsReadOnce) {
  ScratchDir dir("claude-bundle");
  const auto exe = dir / "claude";
  write_file(exe, bundle());
  // The counter may already have moved through other tests in the same process, so the checks
  // compare against this starting value and not against zero.
  const auto before = claude_models::bundle_scan_reads();
  auto first = claude_models::parse_bundle_model_table(exe);
  auto second = claude_models::parse_bundle_model_table(exe);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(claude_models::bundle_scan_reads(), before + 1);
  // Touched: same size, another modification time.
  fs::last_write_time(exe, fs::last_write_time(exe) + std::chrono::seconds(5));
  // The content is the same as before, so only the changed modification time can cause the second
  // read counted below.
  EXPECT_TRUE(claude_models::parse_bundle_model_table(exe));
  EXPECT_EQ(claude_models::bundle_scan_reads(), before + 2);
  // Neither a missing file nor an absent path gives a table, and the count below shows that
  // neither is recorded as a read.
  EXPECT_FALSE(claude_models::parse_bundle_model_table(dir / "missing"));
  EXPECT_FALSE(claude_models::parse_bundle_model_table(std::nullopt));
  EXPECT_EQ(claude_models::bundle_scan_reads(), before + 2);
}

TEST(ClaudeModels, SettingsFilesAndAliases) {
  ScratchDir dir("claude-settings");
  // The values are chosen for their edge cases: the padded opus id must come back trimmed as
  // `op-id`, and the numeric haiku value must be left out because it is not a string.
  write_file(dir / "settings.json",
             R"({"model": "sonnet", "env": {"ANTHROPIC_DEFAULT_OPUS_MODEL": "  op-id  ", "CLAUDE_CODE_USE_VERTEX": "1",
                 "ANTHROPIC_DEFAULT_HAIKU_MODEL": 5}})");
  write_file(dir / "settings.local.json", R"({"model": "  ", "env": {"ANTHROPIC_MODEL": "opus[1m]"}})");
  auto s = claude_models::load_claude_settings(dir.path());
  EXPECT_EQ(s.model, std::optional<std::string>("sonnet"));  // a blank model does not override
  EXPECT_EQ(s.env_model, std::optional<std::string>("opus[1m]"));
  // The local file has an `env` object of its own, yet the opus entry from settings.json survives.
  // The two objects are merged key by key instead of one replacing the other.
  EXPECT_EQ(s.alias_models, (std::map<std::string, std::string>{{"opus", "op-id"}}));
  EXPECT_EQ(s.cloud_switches, (std::map<std::string, std::string>{{"CLAUDE_CODE_USE_VERTEX", "1"}}));
  write_file(dir / "settings.local.json", R"({"model": "haiku"} trailing)");  // unparsable: changes nothing
  EXPECT_EQ(claude_models::load_claude_settings(dir.path()).model, std::optional<std::string>("sonnet"));

  struct Case {
    std::optional<std::string> env_model, model;
    std::map<std::string, std::string> aliases;
    std::optional<std::string> configured;
  };
  // The `[1m]` suffix of the configured alias is carried over to the mapped id, but not doubled
  // when that id already ends in it. Without a mapping the alias stays as written, and a mapping
  // alone does not configure a model.
  const Case cases[] = {
      {"opus[1m]", std::nullopt, {{"opus", "op-id"}}, "op-id[1m]"},
      {"opus[1m]", std::nullopt, {{"opus", "op-id[1m]"}}, "op-id[1m]"},
      {"sonnet[1m]", std::nullopt, {}, "sonnet[1m]"},
      {std::nullopt, "opus", {{"opus", "op-id"}}, "op-id"},
      {std::nullopt, std::nullopt, {{"opus", "op-id"}}, std::nullopt},
  };
  for (auto& c : cases) {
    claude_models::ClaudeSettings cs;
    cs.env_model = c.env_model;
    cs.model = c.model;
    cs.alias_models = c.aliases;
    EXPECT_EQ(claude_models::configured_model(cs), c.configured) << c.env_model.value_or("-") << c.model.value_or("-");
  }
  claude_models::ClaudeSettings none;
  claude_models::ClaudeSettings some;
  some.alias_models = {{"sonnet", "son-id"}};
  some.model = "opus";
  // `default` stands for the configured model: it becomes `opus` with `some`, which maps only
  // sonnet, and stays `default` with `none`, which configures nothing.
  const std::tuple<const claude_models::ClaudeSettings*, const char*, const char*> resolve[] = {
      {&none, "sonnet", "sonnet"}, {&none, "default", "default"}, {&some, "sonnet[1m]", "son-id[1m]"},
      {&some, "default", "opus"},  {&some, "opus", "opus"},
  };
  for (auto& [settings, in, out] : resolve) EXPECT_EQ(claude_models::resolve_model_alias(*settings, in), out) << in;
}

TEST(ClaudeModels, EffectiveModelOfALaunch) {
  // The padding around the model has to be trimmed, since the `default` case expects
  // `channel-model`.
  const engine::ProviderJson provider = {{"settingsConfig", {{"model", " channel-model "}}}};
  const platform::env::Environment env{{"ANTHROPIC_DEFAULT_OPUS_MODEL", "op-id"}};
  const engine::ProviderJson bare = engine::ProviderJson::object();
  struct Case {
    std::optional<std::string> requested;
    const engine::ProviderJson* provider;
    platform::env::Environment env;
    std::optional<std::string> expected;
  };
  // With a provider, an alias is mapped through the launch environment, `default` takes the
  // provider's own model, and a missing request takes `ANTHROPIC_MODEL` and then maps it:
  // `opus[1m]` becomes `op-id[1m]`. A provider without a model gives no result for `default`.
  const Case cases[] = {
      {"opus[1m]", &provider, env, "op-id[1m]"},
      {"opus", &provider, env, "op-id"},
      {"default", &provider, env, "channel-model"},
      {std::nullopt, &provider, {{"ANTHROPIC_MODEL", "opus[1m]"}, {"ANTHROPIC_DEFAULT_OPUS_MODEL", "op-id"}}, "op-id[1m]"},
      {"  ", nullptr, env, "  "},  // no provider: the alias resolution of the local settings
      {std::nullopt, nullptr, env, std::nullopt},
      {"default", &bare, {}, std::nullopt},
  };
  ScratchDir empty("claude-empty");
  // The cases without a provider read the local settings, so the config directory points at an
  // empty one. Otherwise the settings of the machine running the tests could change the results.
  platform::env::set("CLAUDE_CONFIG_DIR", empty.path().string());
  for (auto& c : cases)
    EXPECT_EQ(engine::claude_effective_model(c.requested, c.provider, c.env), c.expected) << c.requested.value_or("-");
  platform::env::reset("CLAUDE_CONFIG_DIR");
}

TEST(ClaudeModels, RunModelOfALaunch) {
  ScratchDir dir("claude-run");
  const auto exe = dir / "claude";
  write_file(exe, bundle());
  const auto ws = dir / "ws";
  fs::create_directories(ws / ".claude");
  fs::create_directories(dir / "config");
  unset_claude_env();
  platform::env::set("CLAUDE_CONFIG_DIR", (dir / "config").string());
  const engine::ProviderJson provider = engine::ProviderJson::object();
  struct Case {
    const char* label;
    std::optional<std::string> model;
    platform::env::Environment env;  // the provider's; nullopt provider when empty and local is wanted
    bool with_provider;
    bool remote;
    std::optional<std::string> expected;
  };
  // A switch set to "0" counts as off, and Bedrock wins when both it and Vertex are on. An active
  // provider without an id for the alias gives no result instead of the plain default. `[1m]` is
  // dropped from the answers here, unlike in the effective model. A remote run does not resolve an
  // alias from the table but still passes a full model id through.
  const Case cases[] = {
      {"vertex switch", "opus", {{"CLAUDE_CODE_USE_BEDROCK", "0"}, {"CLAUDE_CODE_USE_VERTEX", "true"}}, true, false, "opus-9@v"},
      {"vertex switch, 1m", "opus[1m]", {{"CLAUDE_CODE_USE_VERTEX", "true"}}, true, false, "opus-9@v"},
      {"bedrock first", "opus", {{"CLAUDE_CODE_USE_BEDROCK", "1"}, {"CLAUDE_CODE_USE_VERTEX", "1"}}, true, false, "us.opus-9"},
      {"no per-provider id", "haiku", {{"CLAUDE_CODE_USE_FOUNDRY", "1"}}, true, false, std::nullopt},
      {"alias default", "sonnet", {}, true, false, "claude-sonnet-8"},
      {"alias from the channel", "opus", {{"ANTHROPIC_DEFAULT_OPUS_MODEL", "op-id[1m]"}}, true, false, "op-id"},
      {"default takes best", std::nullopt, {}, true, false, "claude-opus-9"},
      {"default from the channel model", std::nullopt, {{"ANTHROPIC_MODEL", "sonnet[1m]"}}, true, false, "claude-sonnet-8"},
      {"a model id", "claude-x", {}, true, false, "claude-x"},
      {"remote: no table for an alias", "opus", {}, true, true, std::nullopt},
      {"remote: a model id", "claude-x[1m]", {}, true, true, "claude-x"},
      {"local settings files", std::nullopt, {}, false, false, "claude-haiku-7"},
  };
  write_file(dir / "config" / "settings.json", R"({"model": "sonnet"})");
  // The workspace file must win over the user's settings.json: the last case expects
  // `claude-haiku-7`, where sonnet would have given `claude-sonnet-8`.
  write_file(ws / ".claude" / "settings.local.json", R"({"model": "haiku"})");
  for (auto& c : cases) {
    engine::LaunchRequest request;
    request.workspace = ws;
    request.model = c.model;
    auto got = engine::claude_run_model(request, c.with_provider ? &provider : nullptr, c.env, c.remote, exe.string());
    EXPECT_EQ(got, c.expected) << c.label;
  }
  platform::env::reset("CLAUDE_CONFIG_DIR");
  for (auto name : {"ANTHROPIC_MODEL", "CLAUDE_CODE_USE_BEDROCK", "CLAUDE_CODE_USE_VERTEX", "CLAUDE_CODE_USE_FOUNDRY",
                    "ANTHROPIC_DEFAULT_OPUS_MODEL", "ANTHROPIC_DEFAULT_SONNET_MODEL", "ANTHROPIC_DEFAULT_HAIKU_MODEL",
                    "ANTHROPIC_DEFAULT_FABLE_MODEL"})
    platform::env::reset(name);
}
