/*
 * Exercises how an engine's own config files are taken back from an earlier writer that edited
 * them in place. Each test seeds a live file and its backup in a scratch store, calls
 * sync_engine_files or a config call that runs the same sync, and then compares bytes on disk.
 * Three outcomes are covered: the edit is recognised and the backup restored, the live file is
 * kept, or a conflict is returned and nothing is written. A marker in the backup folder ends the
 * process for good, so the order of seeding and calling matters. The last tests read and write the
 * official files directly, without a migration.
 */
#include "config/store.hpp"
#include "provider_files/launch_env.hpp"
#include "provider_files/migration.hpp"
#include "provider_files/official.hpp"
#include "config/scratch_store.hpp"
#include "util/toml_edit.hpp"

namespace {

using namespace config_test;

struct ProviderFiles : ScratchStore {
  // Only builds the path. A test that wants no backup folder just never writes to it, and can then
  // check that the sync did not create it either.
  fs::path backups(const std::string& engine) { return where.app_home / "provider-backups" / engine; }

  // Builds the section in memory, in the given order, without going through config.json, so the
  // keys here are in clear and no store call runs a sync of its own. The JSON must be valid, since
  // ojson::parse throws.
  static config::ProviderSection section(const std::vector<std::pair<std::string, const char*>>& providers,
                                         std::optional<std::string> current,
                                         std::optional<std::string> disabled_from = std::nullopt) {
    config::ProviderSection s;
    for (auto& [id, json] : providers) s.providers.emplace_back(id, ojson::parse(json));
    s.current = std::move(current);
    s.disabled_from = std::move(disabled_from);
    return s;
  }
  // The file list of a folder, to show that nothing was written.
  std::vector<std::string> listing() {
    std::vector<std::string> out;
    // Each entry is path=content, so a new, removed or altered file changes the result. seal.key
    // is left out, so its creation between two listings does not count as a change. Empty folders
    // do not show up; a test that cares about them has to check them separately.
    for (auto& e : fs::recursive_directory_iterator(dir.path()))
      if (e.is_regular_file() && e.path().filename() != "seal.key") out.push_back(e.path().string() + "=" + read_file(e.path()));
    // Directory iteration has no fixed order; without the sort two listings of the same tree could
    // differ.
    std::sort(out.begin(), out.end());
    return out;
  }
};

constexpr const char* kProviderA =
    R"({"name": "A", "baseUrl": "https://a.example", "apiKey": "sk-a", "model": "opus-a"})";

// The edited text has other spacing and key order than the backup, so it can only be recognised by
// comparing JSON values. The restore, in contrast, must give back the backup's exact bytes.
TEST_F(ProviderFiles, ClaudeEditIsRestoredOnce) {
  auto settings = where.claude_dir / "settings.json";
  const std::string original = "{\n  \"theme\": \"dark\",\n  \"env\": {\"KEEP\": \"1\"}\n}";
  write_file(backups("claude") / "settings.json", original);
  // what the old writer left: A's variables merged in, keys in another order
  const std::string edited =
      R"({"env": {"ANTHROPIC_MODEL": "opus-a", "KEEP": "1", "ANTHROPIC_AUTH_TOKEN": "sk-a",
                  "ANTHROPIC_BASE_URL": "https://a.example"}, "theme": "dark"})";
  write_file(settings, edited);
  // The current provider is second in the list, so the sync has to find it by id and not take the
  // first entry.
  auto s = section({{"b", R"({"name": "B", "apiKey": "sk-b"})"}, {"a", kProviderA}}, "a");

  ASSERT_TRUE(provider_files::sync_engine_files(where, "claude", s));
  EXPECT_EQ(read_file(settings), original);
  // The replaced text is kept, so nothing that was in the live file is lost by the restore.
  EXPECT_EQ(read_file(backups("claude") / "settings.pre-migration"), edited);
  // The marker's content is the path of the live file it settles.
  EXPECT_EQ(read_file(backups("claude") / "settings.migrated"), settings.string());
  EXPECT_EQ(mode_of(backups("claude") / "settings.pre-migration"), 0600u);  // it holds a token

  // The same edit that was restored above now stays, because a settled file is not compared again.
  // This protects what is written to the live file after the migration.
  write_file(settings, edited);  // the marker stops a second run
  ASSERT_TRUE(provider_files::sync_engine_files(where, "claude", s));
  EXPECT_EQ(read_file(settings), edited);
}

TEST_F(ProviderFiles, LaunchResolutionMigratesWithClearKeys) {
  // The stored key is sealed in config.json; the old writer's edit holds it in clear.
  ASSERT_TRUE(config::upsert_provider(where, "claude", "a", ojson::parse(kProviderA)));
  // Both store calls come before the backup is seeded. Config calls run the sync too, so a backup
  // present at this point could be settled here and leave nothing for the launch to migrate.
  ASSERT_TRUE(config::set_current_provider(where, "claude", "a"));
  write_file(backups("claude") / "settings.json", "{}");
  write_file(where.claude_dir / "settings.json",
             R"({"env": {"ANTHROPIC_BASE_URL": "https://a.example", "ANTHROPIC_AUTH_TOKEN": "sk-a",
                 "ANTHROPIC_MODEL": "opus-a"}})");
  auto resolved = config::resolve_launch_provider(where, "claude", std::nullopt);
  ASSERT_TRUE(resolved) << resolved.error();
  // Two layers: the outer result says that resolving worked, the inner optional that a provider
  // was chosen.
  ASSERT_TRUE(*resolved);
  EXPECT_EQ((**resolved)["apiKey"], "sk-a");
  // Getting the backup back proves that the rendering was compared with the opened key. The sealed
  // form would not equal the sk-a in the live file, and the call would have ended in a conflict.
  EXPECT_EQ(read_file(where.claude_dir / "settings.json"), "{}");
}

TEST_F(ProviderFiles, UntouchedAndUnchangedFiles) {
  // no backup folder at all: nothing happens, nothing is created
  write_file(where.kimi_dir / "config.toml", "default_model = \"x\"\n");
  auto before = listing();
  ASSERT_TRUE(provider_files::sync_engine_files(where, "kimi", section({{"a", kProviderA}}, "a")));
  EXPECT_EQ(listing(), before);
  // Needed beside the listing, which would not show an empty folder.
  EXPECT_FALSE(fs::exists(backups("kimi")));
  // backup equal to the file: only the marker
  write_file(backups("kimi") / "config.toml", "default_model = \"x\"\n");
  ASSERT_TRUE(provider_files::sync_engine_files(where, "kimi", section({{"a", kProviderA}}, "a")));
  EXPECT_EQ(read_file(where.kimi_dir / "config.toml"), "default_model = \"x\"\n");
  EXPECT_TRUE(fs::exists(backups("kimi") / "config.migrated"));
  // Nothing was replaced, so there is no earlier text to keep.
  EXPECT_FALSE(fs::exists(backups("kimi") / "config.pre-migration"));
  // engines without official files
  EXPECT_TRUE(provider_files::sync_engine_files(where, "pi", section({}, std::nullopt)));
}

TEST_F(ProviderFiles, ConflictUntilTheUserChoosesLocal) {
  auto settings = where.claude_dir / "settings.json";
  write_file(backups("claude") / "settings.json", "{}");
  write_file(settings, R"({"env": {"ANTHROPIC_BASE_URL": "https://hand-edited"}})");
  auto before = listing();
  // A conflict needs a provider that the edit could have come from: either the current one, or the
  // one named by disabled_from while providers are disabled. With "__disabled__" alone, a local
  // choice, an empty id or none at all, the live file counts as the user's own and is only marked
  // as settled.
  struct Case {
    std::optional<std::string> current, disabled_from;
    bool conflict;
  } cases[] = {
      {"a", {}, true}, {"__disabled__", "a", true}, {"__disabled__", {}, false},
      {"__local_settings_json__", {}, false}, {"__local_config_toml__", {}, false}, {"", {}, false}, {{}, {}, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.current.value_or("(none)") + "/" + c.disabled_from.value_or("(none)"));
    // A successful round leaves the marker behind, and with it the next round would pass without
    // any comparison. Removing a file that does not exist is no error, so the first round needs no
    // special case.
    fs::remove(backups("claude") / "settings.migrated");
    auto result = provider_files::sync_engine_files(where, "claude", section({{"a", kProviderA}}, c.current, c.disabled_from));
    if (c.conflict) {
      ASSERT_FALSE(result);
      // The error is this prefix followed by a JSON object, so a caller can tell a conflict from
      // other failures and read both paths from it.
      const std::string prefix = "PALLIX_PROVIDER_MIGRATION_CONFLICT:";
      ASSERT_TRUE(result.error().starts_with(prefix)) << result.error();
      auto detail = ojson::parse(result.error().substr(prefix.size()));
      EXPECT_EQ(detail, (ojson{{"path", settings.string()}, {"backup", (backups("claude") / "settings.json").string()}}));
      // No marker either: the next call must meet the same conflict again.
      EXPECT_EQ(listing(), before);
    } else {
      ASSERT_TRUE(result) << result.error();
      // The live file differs from the backup "{}" and is still left alone.
      EXPECT_EQ(read_file(settings), R"({"env": {"ANTHROPIC_BASE_URL": "https://hand-edited"}})");
      EXPECT_TRUE(fs::exists(backups("claude") / "settings.migrated"));
    }
  }
}

// The live file matches neither the backup nor the rendering of provider a, so both changing and
// launching are refused until the choice is made.
TEST_F(ProviderFiles, ConflictBlocksChangesButChoosingLocalResolvesIt) {
  ASSERT_TRUE(config::upsert_provider(where, "claude", "a", ojson::parse(kProviderA)));
  ASSERT_TRUE(config::set_current_provider(where, "claude", "a"));
  write_file(backups("claude") / "settings.json", "{}");
  write_file(where.claude_dir / "settings.json", R"({"theme": "user"})");
  auto config_before = read_file(where.config_json());
  EXPECT_FALSE(config::upsert_provider(where, "claude", "b", ojson::object()));
  EXPECT_FALSE(config::resolve_launch_provider(where, "claude", std::nullopt));
  // The refused upsert must not leave provider b half stored, so the conflict has to be found
  // before config.json is written.
  EXPECT_EQ(read_file(where.config_json()), config_before);
  // This change must get through despite the conflict, since it is the way out of it. It keeps the
  // live file and writes the marker, which is why the upsert below succeeds.
  ASSERT_TRUE(config::set_current_provider(where, "claude", "__local_settings_json__"));
  EXPECT_TRUE(fs::exists(backups("claude") / "settings.migrated"));
  EXPECT_EQ(read_file(where.claude_dir / "settings.json"), R"({"theme": "user"})");
  EXPECT_TRUE(config::upsert_provider(where, "claude", "b", ojson::object()));
}

TEST_F(ProviderFiles, TomlRenderingsAreRecognised) {
  // Kimi created from nothing for the current provider, with an "absent" marker: removed.
  auto kimi = where.kimi_dir / "config.toml";
  auto a = ojson::parse(kProviderA);
  // The empty backup text stands for a file that did not exist before the edit.
  auto created = provider_files::legacy_rendering("kimi", kimi, "", a);
  ASSERT_TRUE(created);
  write_file(kimi, *created);
  // With config.absent in place of a backup, going back to the earlier state means deleting the
  // live file. Its text still goes to config.pre-migration.
  write_file(backups("kimi") / "config.absent", "");
  ASSERT_TRUE(provider_files::sync_engine_files(where, "kimi", section({{"a", kProviderA}}, "a")));
  EXPECT_FALSE(fs::exists(kimi));
  EXPECT_EQ(read_file(backups("kimi") / "config.pre-migration"), *created);

  // Codex: config.toml edited from a backup with comments; auth.json edited too.
  const std::string toml_backup = "# mine\nmodel = \"o3\"\n\n[profiles.x]\nmodel = \"o4\"\n";
  auto codex = ojson::parse(R"({"name": "Gate", "baseUrl": "https://gate/v1", "apiKey": "sk-c", "model": "gpt-5"})");
  auto toml_edited = provider_files::legacy_rendering("codex", where.codex_dir / "config.toml", toml_backup, codex);
  ASSERT_TRUE(toml_edited);
  // The rendering edits the backup and does not write a fresh file: the model is replaced, the
  // provider table added, and the comment survives.
  EXPECT_NE(toml_edited->find("model = \"gpt-5\""), std::string::npos);
  EXPECT_NE(toml_edited->find("[model_providers.pallix]\nname = \"Gate\""), std::string::npos) << *toml_edited;
  EXPECT_NE(toml_edited->find("# mine\n"), std::string::npos);
  write_file(backups("codex") / "config.toml", toml_backup);
  write_file(where.codex_dir / "config.toml", *toml_edited);
  write_file(backups("codex") / "auth.json", R"({"tokens": null})");
  // The key differs from the provider's sk-c, so this file is neither the backup nor the expected
  // edit.
  write_file(where.codex_dir / "auth.json", R"({"tokens": null, "OPENAI_API_KEY": "sk-user-changed"})");
  auto s = section({{"c", R"({"name": "Gate", "baseUrl": "https://gate/v1", "apiKey": "sk-c", "model": "gpt-5"})"}}, "c");
  auto before = listing();
  auto result = provider_files::sync_engine_files(where, "codex", s);
  ASSERT_FALSE(result);  // auth.json conflicts, so config.toml is not restored either
  EXPECT_NE(result.error().find("auth.json"), std::string::npos);
  // The config.toml edit was recognisable, yet it stays too. All files of an engine must be
  // compared before the first one is restored, or a conflict would leave them half migrated.
  EXPECT_EQ(listing(), before);
  // Now the text is the backup plus the provider's key. The swapped key order does not matter.
  write_file(where.codex_dir / "auth.json", R"({"OPENAI_API_KEY": "sk-c", "tokens": null})");
  ASSERT_TRUE(provider_files::sync_engine_files(where, "codex", s));
  EXPECT_EQ(read_file(where.codex_dir / "config.toml"), toml_backup);
  EXPECT_EQ(read_file(where.codex_dir / "auth.json"), R"({"tokens": null})");

  // A channel config fragment is copied the way the old writer did.
  auto fragment = ojson::parse(R"({"settingsConfig": {"config":
      "model = \"m1\"\nmodel_provider = \"gw\"\n[model_providers.gw]\nname = \"GW\"\nbase_url = \"https://gw\"\n"}})");
  auto channel = provider_files::legacy_rendering("codex", where.codex_dir / "config.toml",
                                                  "[model_providers.old]\nname = \"Old\"\n", fragment);
  ASSERT_TRUE(channel) << channel.error();
  auto doc = toml_edit::Document::parse(*channel);
  EXPECT_EQ(doc->get_string({"model_providers", "gw", "base_url"}), "https://gw");
  // The fragment brings its own provider table, and the one from the backup does not stay beside
  // it.
  EXPECT_FALSE(doc->contains({"model_providers", "old"}));
  EXPECT_EQ(doc->get_string({"model"}), "m1");
  auto bad = ojson::parse(R"({"settingsConfig": {"config": "[[["}})");
  EXPECT_TRUE(provider_files::legacy_rendering("codex", where.codex_dir / "config.toml", "", bad)
                  .error()
                  .starts_with("parse channel config.toml: "));
}

TEST_F(ProviderFiles, OfficialPathsAndRead) {
  EXPECT_TRUE(provider_files::provider_file_paths(where, "pi").empty());
  EXPECT_TRUE(provider_files::provider_file_paths(where, "opencode").empty());
  // The path list is empty for an unknown engine as well; only the read below tells it apart from
  // a known engine without files.
  EXPECT_TRUE(provider_files::provider_file_paths(where, "nope").empty());
  EXPECT_TRUE(provider_files::official_config_read(where, "pi").value().empty());
  EXPECT_EQ(provider_files::official_config_read(where, "nope").error(), "unknown engine: nope");

  write_file(where.codex_dir / "config.toml", "model = \"x\"\n");
  auto codex = provider_files::official_config_read(where, "codex");
  ASSERT_TRUE(codex);
  // auth.json was never written but is still listed, with exists false, so the count follows the
  // engine and not the disk.
  ASSERT_EQ(codex->size(), 2u);
  EXPECT_EQ((*codex)[0].path, (where.codex_dir / "config.toml").string());
  EXPECT_EQ((*codex)[0].format, "toml");
  EXPECT_EQ((*codex)[0].content, "model = \"x\"\n");
  EXPECT_TRUE((*codex)[0].exists);
  EXPECT_EQ((*codex)[1].format, "json");
  EXPECT_FALSE((*codex)[1].exists);
  auto claude = provider_files::official_config_read(where, "claude").value();
  ASSERT_EQ(claude.size(), 1u);
  EXPECT_FALSE(claude[0].exists);
  EXPECT_EQ(claude[0].content, "");
  EXPECT_EQ(claude[0].format, "json");

  // anything but a missing file is a read failure
  fs::create_directories(where.claude_dir / "settings.json");
  EXPECT_EQ(provider_files::official_config_read(where, "claude").error(),
            "read " + (where.claude_dir / "settings.json").string() + ": Is a directory");
  // settings.json is still a folder here, so an error that names config.json shows that
  // config.json is read first.
  fs::create_directories(where.config_json());
  EXPECT_EQ(provider_files::official_config_read(where, "claude").error(),
            "read " + where.config_json().string() + ": Is a directory");
}

TEST_F(ProviderFiles, OfficialWriteValidatesEverythingFirst) {
  auto claude = (where.claude_dir / "settings.json").string();
  auto kimi = (where.kimi_dir / "config.toml").string();
  using Drafts = std::vector<provider_files::OfficialConfigDraft>;
  EXPECT_TRUE(provider_files::official_config_write(where, "claude", {}));
  // The engine is checked even when there are no drafts, while the same empty list succeeds for
  // claude above.
  EXPECT_EQ(provider_files::official_config_write(where, "pi", {}).error(), "engine pi has no editable official config");
  EXPECT_EQ(provider_files::official_config_write(where, "nope", {}).error(), "unknown engine: nope");
  // The error is matched as a part of the message, because parser details follow the invalid JSON
  // and invalid TOML texts. Paths must match exactly: another letter case or a doubled slash is
  // refused, even where the file system would open the same file.
  struct Case {
    const char* engine;
    Drafts files;
    std::string error;
  } cases[] = {
      {"claude", {{claude, "[1]"}}, claude + " must be a JSON object"},
      {"claude", {{claude, "\"text\""}}, claude + " must be a JSON object"},
      {"claude", {{claude, "{\"a\": }"}}, "invalid JSON in " + claude + ": "},
      {"kimi", {{kimi, "a = \"x\"\nb = [\n"}}, "invalid TOML in " + kimi + ": "},
      {"kimi", {{kimi, "a = 1\n"}, {kimi, "= 2"}}, "invalid TOML in " + kimi + ": "},
      {"claude", {{fs::path(claude).parent_path().string() + "/Settings.json", "{}"}}, " is not an official config file of claude"},
      {"claude", {{fs::path(claude).parent_path().string() + "//settings.json", "{}"}}, " is not an official config file of claude"},
      {"kimi", {{claude, "{}"}}, claude + " is not an official config file of kimi"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    auto result = provider_files::official_config_write(where, c.engine, c.files);
    ASSERT_FALSE(result);
    EXPECT_NE(result.error().find(c.error), std::string::npos) << result.error();
    // Missing folders prove that nothing was written. This matters most for the case with a good
    // draft before a bad one: the good one must wait until all drafts have passed.
    EXPECT_FALSE(fs::exists(where.claude_dir));
    EXPECT_FALSE(fs::exists(where.kimi_dir));
  }
  // folders are created; content is written byte for byte; the last copy of a file wins
  ASSERT_TRUE(provider_files::official_config_write(where, "kimi", {{kimi, "a = 1\n"}, {kimi, "# kept\nb=2\n"}}));
  // The missing spaces in b=2 show that the text is not reformatted through the TOML parser.
  EXPECT_EQ(read_file(kimi), "# kept\nb=2\n");
  EXPECT_EQ(mode_of(kimi), 0600u);
}

}  // namespace
