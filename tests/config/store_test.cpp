/*
 * Exercises the provider store end to end: the JSON file, its sealed secrets, the current and
 * disabled choice of each engine, launch resolution, the legacy import and the sealing functions
 * beneath. The store tests follow one pattern: change the file through a config call or write it
 * by hand, then load it again from disk and compare. The fixture gives each test its own scratch
 * folder, and that folder is the only state its steps share, so steps within a test build on one
 * another and their order matters. The last two tests need no store: one works on key files
 * directly, the other looks up command names.
 */
#include "core/dispatch_registry.hpp"
#include "config/store.hpp"
#include "platform/secret.hpp"
#include "scratch_store.hpp"

namespace {

using namespace config_test;

// The helpers keep no document between calls. Each one loads the file again, so an assertion sees
// what the last change really saved, not a copy in memory.
struct Store : ScratchStore {
  // A failed load is recorded with EXPECT, because ASSERT cannot be used in a function that
  // returns a value. The test then goes on with an empty default document.
  config::CliConfig load() {
    auto doc = config::load_cli_config(where);
    EXPECT_TRUE(doc) << doc.error();
    return doc ? *doc : config::CliConfig{};
  }
  // Returns the ids in stored order, which the delete and reorder tests depend on. The engine must
  // be a known one, as the section pointer is dereferenced unchecked. The document stays in a
  // local because that pointer refers into it.
  std::vector<std::string> ids(std::string_view engine) {
    auto doc = load();
    std::vector<std::string> out;
    for (auto& [id, r] : config::engine_section(doc, engine)->providers) out.push_back(id);
    return out;
  }
  // The temporary document lives until the end of the full expression, long enough for `current`
  // to be copied out.
  std::optional<std::string> current(std::string_view engine) { return config::engine_section(load(), engine)->current; }
  // Each record's name equals its id, so a test can tell from the name which record it got. A
  // failed ASSERT leaves only this helper; the calling test continues.
  void add(std::string_view engine, const std::vector<std::string>& provider_ids) {
    for (const auto& id : provider_ids)
      ASSERT_TRUE(config::upsert_provider(where, engine, id, ojson{{"name", id}}));
  }
};

TEST_F(Store, FileKeepsOrderAndExtraAndSealsSecrets) {
  // The extra key comes first, one section has an unknown key, and one secret is in clear, so the
  // next save has to move, drop and seal something it was not asked to change.
  write_file(where.config_json(), R"({
  "plugins": [1, {"a": true}],
  "codex": {"providers": {}, "current": null, "stray": 1},
  "claude": {"providers": {"p": {"apiKey": "sk-clear-by-hand", "zeta": 1, "alpha": 2}}, "current": "p"}
})");
  // Secrets sit at several depths and under differently cased names: directly in the record, in
  // two `env` objects, and inside an array under `auth`. PLAIN is the counterexample that must
  // stay readable.
  ojson record = {{"name", "Main"},
                  {"apiKey", "sk-live-123"},
                  {"env", {{"MY_API_KEY", "env-secret"}, {"GH_TOKEN", "tok-1"}, {"PLAIN", "visible"}}},
                  {"settingsConfig",
                   {{"env", {{"OTHER_token", "tok-2"}}}, {"auth", {{"OPENAI_API_KEY", "sk-auth"}, {"nested", {"sk-n"}}}}}},
                  {"custom", {3, 2, 1}}};
  // The change touches only kimi, yet the whole file is rewritten, which is why the hand-written
  // claude key is expected to be sealed as well.
  ASSERT_TRUE(config::upsert_provider(where, "kimi", "main", record));

  auto text = read_file(where.config_json());
  EXPECT_EQ(mode_of(where.config_json()), 0600u);
  EXPECT_NE(text.back(), '\n');
  // the twelve sections in order, then the extra key
  auto root = ojson::parse(text);
  // An ordered JSON type is needed here: the default nlohmann object sorts its keys, which would
  // hide the order in the file.
  std::vector<std::string> keys;
  for (auto it = root.begin(); it != root.end(); ++it) keys.push_back(it.key());
  std::vector<std::string> expected(config::kEngineIds.begin(), config::kEngineIds.end());
  expected.push_back("plugins");
  EXPECT_EQ(keys, expected);
  EXPECT_EQ(root["plugins"], ojson::parse(R"([1, {"a": true}])"));
  EXPECT_FALSE(root["codex"].contains("stray"));      // unknown section keys are dropped
  // The two optional fields are written differently when unset: `disabled_from` is left out, while
  // `current` is present as null.
  EXPECT_FALSE(root["codex"].contains("disabled_from"));
  EXPECT_TRUE(root["pi"]["current"].is_null());
  // no secret in clear anywhere, including the hand-written one
  for (const char* secret : {"sk-live-123", "env-secret", "tok-1", "tok-2", "sk-auth", "sk-n", "sk-clear-by-hand"})
    EXPECT_EQ(text.find(secret), std::string::npos) << secret;
  EXPECT_NE(text.find("visible"), std::string::npos);
  // record key order kept
  auto& p = root["claude"]["providers"]["p"];
  // zeta stands before alpha in the input, so a store that sorted record keys would fail here.
  EXPECT_EQ(p.begin().key(), "apiKey");
  EXPECT_EQ(std::next(p.begin()).key(), "zeta");

  // clear again through the front end's view
  auto view = config::to_json(load());
  // The view holds clear values again, so the whole record must equal the one passed in, nested
  // secrets included.
  EXPECT_EQ(view["kimi"]["providers"]["main"], record);
  EXPECT_EQ(view["claude"]["providers"]["p"]["apiKey"], "sk-clear-by-hand");
  EXPECT_EQ(view["plugins"], root["plugins"]);
  EXPECT_TRUE(fs::exists(where.key_file));
  EXPECT_EQ(mode_of(where.key_file), 0600u);
}

TEST_F(Store, ReadsDefaultsAndRefusesBrokenFiles) {
  // An empty store still has all twelve sections, each without providers or a choice, so callers
  // can look up an engine without creating it first.
  auto check_default = [&] {
    auto doc = load();
    for (auto& s : doc.sections) {
      EXPECT_TRUE(s.providers.empty());
      EXPECT_FALSE(s.current);
    }
    auto view = config::to_json(doc);
    EXPECT_EQ(view.size(), 12u);
    EXPECT_TRUE(view["minimax"]["current"].is_null());
  };
  check_default();  // no file
  // A file of nothing but whitespace counts as no file, not as a parse error.
  write_file(where.config_json(), "  \n\t ");
  check_default();

  // `fragment` is a part of the message expected after the path; the first three also name the
  // section or key at fault.
  struct Case {
    const char* text;
    const char* fragment;
  } cases[] = {
      {R"({"claude": {"current": "a", "current": "b"}})", "duplicate key `current` in claude"},
      {R"({"claude": {"providers": [] }})", "claude.providers must be an object"},
      {R"({"claude": {"current": 3}})", "claude.current must be a string or null"},
      {"[1]", "must be a JSON object"},
      {"{", "parse "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    write_file(where.config_json(), c.text);
    auto doc = config::load_cli_config(where);
    ASSERT_FALSE(doc);
    EXPECT_TRUE(doc.error().starts_with("parse " + where.config_json().string() + ": ")) << doc.error();
    EXPECT_NE(doc.error().find(c.fragment), std::string::npos) << doc.error();
    // a mutation changes nothing
    EXPECT_FALSE(config::upsert_provider(where, "claude", "x", ojson::object()));
    // The file must stay byte for byte as it was. A change that started from defaults after a
    // failed parse would wipe what the user could still repair by hand.
    EXPECT_EQ(read_file(where.config_json()), c.text);
  }
  // duplicates elsewhere (records, extra keys) keep the parser's last value
  write_file(where.config_json(), R"({"claude": {"providers": {"a": {"k": 1, "k": 2}}}, "x": {"y": 1, "y": 2}})");
  EXPECT_TRUE(config::load_cli_config(where));
}

TEST_F(Store, UpsertDeleteReorder) {
  add("claude", {"a", "b", "c", "d"});
  // Upserting an existing id replaces its record in place: b keeps second position and only its
  // name changes.
  ASSERT_TRUE(config::upsert_provider(where, "claude", "b", ojson{{"name", "B2"}}));
  EXPECT_EQ(ids("claude"), (std::vector<std::string>{"a", "b", "c", "d"}));
  EXPECT_EQ((*config::engine_section(load(), "claude")->find("b"))["name"], "B2");

  ASSERT_TRUE(config::set_current_provider(where, "claude", "b"));
  ASSERT_TRUE(config::delete_provider(where, "claude", "b"));
  // Deletion does not keep the order: the last entry takes the free place. Removing b from a, b,
  // c, d moves d into its slot and gives a, d, c.
  EXPECT_EQ(ids("claude"), (std::vector<std::string>{"a", "d", "c"}));
  EXPECT_FALSE(current("claude"));  // deleting the current provider clears the choice
  ASSERT_TRUE(config::delete_provider(where, "claude", "c"));
  EXPECT_EQ(ids("claude"), (std::vector<std::string>{"a", "d"}));
  // Deleting an id that does not exist succeeds and changes nothing.
  ASSERT_TRUE(config::delete_provider(where, "claude", "zzz"));

  add("kimi", {"a", "b", "c"});
  // Unknown and repeated ids in the request are ignored, and providers it leaves out follow in
  // their old order. So b, x, b over a, b, c gives b, then a and c.
  ASSERT_TRUE(config::reorder_providers(where, "kimi", {"b", "x", "b"}));
  EXPECT_EQ(ids("kimi"), (std::vector<std::string>{"b", "a", "c"}));

  // refused ids: they would be stored and later read as "no provider" or "disabled"
  for (std::string bad : {"", "   ", "__disabled__", "__local_settings_json__", " __local_config_toml__"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(config::upsert_provider(where, "kimi", bad, ojson::object()));
  }
  EXPECT_EQ(ids("kimi").size(), 3u);

  // Engine ids are matched exactly: "Claude" with a capital is as unknown as "nope" or an empty
  // id.
  for (auto status : {config::upsert_provider(where, "nope", "a", ojson::object()),
                      config::delete_provider(where, "Claude", "a"), config::set_engine_enabled(where, "", false)})
    EXPECT_TRUE(!status && status.error().starts_with("unknown engine: "));
}

// Each upsert reads the file, changes it and writes it back. Unless that whole sequence is
// serialised, two threads could start from the same contents and one would erase the other's
// provider. Four threads with ten distinct ids each must leave 40.
TEST_F(Store, ConcurrentChangesAreNotLost) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i)
        EXPECT_TRUE(config::upsert_provider(where, "qoder", fmt::format("p{}_{}", t, i), ojson{{"apiKey", "k"}}));
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(ids("qoder").size(), 40u);
}

// An exact id wins over a prefixed one, and a prefix may be on either side: abc finds ccswitch_abc
// and the reverse. The underscore is required, so xabc does not match abc, and case counts.
TEST_F(Store, FindProviderBySuffix) {
  struct Case {
    std::vector<std::string> providers;
    std::string id;
    std::optional<std::string> match;
    std::string error;
  } cases[] = {
      {{"ccswitch_abc", "import_abc"}, "abc", {}, "provider id abc is ambiguous: matches ccswitch_abc and import_abc"},
      {{"ccswitch_abc"}, "abc", "ccswitch_abc", ""},
      {{"abc", "x_abc"}, "abc", "abc", ""},
      {{"abc"}, "ccswitch_abc", "abc", ""},
      {{"xabc"}, "abc", {}, ""},
      {{"ABC"}, "abc", {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    config::ProviderSection s;
    for (auto& id : c.providers) s.providers.emplace_back(id, ojson::object());
    auto found = config::find_provider(s, c.id);
    // Only ambiguity is an error. Finding nothing is a success that holds an empty optional, so
    // the two outcomes are checked separately below.
    if (!c.error.empty()) {
      ASSERT_FALSE(found);
      EXPECT_EQ(found.error(), c.error);
      continue;
    }
    ASSERT_TRUE(found);
    EXPECT_EQ(found->has_value() ? std::optional((*found)->first) : std::nullopt, c.match);
  }
  add("codex", {"ccswitch_abc", "import_abc"});
  EXPECT_EQ(config::set_current_provider(where, "codex", "abc").error(),
            "provider id abc is ambiguous: matches ccswitch_abc and import_abc");
  ASSERT_TRUE(config::delete_provider(where, "codex", "import_abc"));
  ASSERT_TRUE(config::set_current_provider(where, "codex", "abc"));
  // The choice is stored under the provider's full id, not the short form that was passed in.
  EXPECT_EQ(current("codex"), "ccswitch_abc");
  EXPECT_EQ(config::set_current_provider(where, "codex", "zz").error(), "provider zz not found for codex");
}

TEST_F(Store, DisableAndEnable) {
  struct Case {
    const char* name;
    std::function<void()> between;  // runs while disabled
    std::optional<std::string> start;
    std::optional<std::string> after_enable;
  };
  // The saved choice comes back only if it names a provider that still exists. In the other cases,
  // including a start from `__local_config_toml__`, enabling ends at `__local_settings_json__`.
  std::vector<Case> cases = {
      {"restores the provider", [] {}, "b", "b"},
      {"current deleted meanwhile", [&] { ASSERT_TRUE(config::delete_provider(where, "grok", "b")); }, "b",
       "__local_settings_json__"},
      {"no current", [] {}, std::nullopt, "__local_settings_json__"},
      {"local config", [] {}, "__local_config_toml__", "__local_settings_json__"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts without a file, so providers and the disabled state of the case before
    // cannot leak in.
    fs::remove(where.config_json());
    add("grok", {"a", "b"});
    if (c.start) {
      ASSERT_TRUE(config::set_current_provider(where, "grok", *c.start));
    }
    ASSERT_TRUE(config::set_engine_enabled(where, "grok", false));
    // Without a guard, the second call would save `__disabled__` itself as the choice to go back
    // to, and the real one would be lost.
    ASSERT_TRUE(config::set_engine_enabled(where, "grok", false));  // twice keeps the saved value
    auto s = *config::engine_section(load(), "grok");
    EXPECT_EQ(s.current, "__disabled__");
    // With no current provider there is nothing to save, and this compares two empty optionals.
    EXPECT_EQ(s.disabled_from, c.start);
    EXPECT_EQ(config::ensure_engine_enabled(where, "grok").error(), "engine grok is disabled");
    EXPECT_EQ(config::resolve_launch_provider(where, "grok", std::nullopt).error(), "engine grok is disabled");
    c.between();
    ASSERT_TRUE(config::set_engine_enabled(where, "grok", true));
    s = *config::engine_section(load(), "grok");
    EXPECT_EQ(s.current, c.after_enable);
    EXPECT_FALSE(s.disabled_from);
    EXPECT_TRUE(config::ensure_engine_enabled(where, "grok"));
    ASSERT_TRUE(config::set_engine_enabled(where, "grok", true));  // enabling an enabled engine changes nothing
    EXPECT_EQ(current("grok"), c.after_enable);
  }
}

TEST_F(Store, ResolveLaunchProvider) {
  add("claude", {"a", "b"});
  ASSERT_TRUE(config::set_current_provider(where, "claude", "b"));
  // Folds the three outcomes into one string: an error, success without a provider ("none"), or
  // the name in the chosen record.
  auto name_of = [&](const std::optional<std::string>& requested) -> std::string {
    auto r = config::resolve_launch_provider(where, "claude", requested);
    if (!r) return "error: " + r.error();
    return *r ? (**r)["name"].get<std::string>() : "none";
  };
  EXPECT_EQ(name_of(std::nullopt), "b");
  // A blank request counts as no request and yields the current provider; other ids are trimmed
  // before the lookup.
  EXPECT_EQ(name_of(std::string("  ")), "b");
  EXPECT_EQ(name_of(std::string(" a ")), "a");
  // A missing provider that was asked for by id is an error, whereas a missing current one,
  // further down, only logs and falls back.
  EXPECT_EQ(name_of(std::string("gone")), "error: provider gone not found for engine claude");
  EXPECT_EQ(name_of(std::string("__local_config_toml__")), "none");
  ASSERT_TRUE(config::set_engine_enabled(where, "claude", false));
  EXPECT_EQ(name_of(std::string("a")), "a");  // an explicit id runs even while disabled
  ASSERT_TRUE(config::set_engine_enabled(where, "claude", true));
  ASSERT_TRUE(config::delete_provider(where, "claude", "a"));
  ASSERT_TRUE(config::delete_provider(where, "claude", "b"));
  // write current by hand so it names a provider that is gone
  auto doc = load();
  // The store's own calls cannot produce this state: deleting the current provider clears the
  // choice, and choosing an unknown id is refused.
  config::engine_section_mut(doc, "claude")->current = "b";
  ASSERT_TRUE(config::save_cli_config(where, doc));
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(name_of(std::nullopt), "none");
  EXPECT_NE(::testing::internal::GetCapturedStderr().find(
                "[config] current provider b not found for claude, falling back to official config\n"),
            std::string::npos);
  EXPECT_EQ(config::resolve_launch_provider(where, "nope", std::nullopt).error(), "unknown engine: nope");
}

TEST_F(Store, LegacyImportOnceWithoutCodex) {
  // Only claude is fit to import. Codex is valid but excluded, kimi has the wrong types in both
  // fields, and "other" is no engine.
  write_file(where.legacy_dir / "config.json", R"({
    "claude": {"providers": {"x": {"apiKey": "legacy-key"}}, "current": "x", "disabled_from": "y"},
    "codex": {"providers": {"c": {}}, "current": "c"},
    "kimi": {"providers": [], "current": 5},
    "other": 1})");
  config::migrate_legacy_config(where);
  auto doc = load();
  auto* claude = config::engine_section(doc, "claude");
  ASSERT_EQ(claude->providers.size(), 1u);
  EXPECT_EQ(claude->providers[0].second["apiKey"], "legacy-key");
  EXPECT_EQ(claude->current, "x");
  // The providers and the choice are carried over, but `disabled_from` is not.
  EXPECT_FALSE(claude->disabled_from);
  EXPECT_TRUE(config::engine_section(doc, "codex")->providers.empty());
  EXPECT_FALSE(config::engine_section(doc, "codex")->current);
  // A malformed section is left empty and does not stop the import of the others.
  EXPECT_TRUE(config::engine_section(doc, "kimi")->providers.empty());
  EXPECT_TRUE(doc.extra.empty());
  // The import goes through sealing too, so the legacy key, in clear in the old file, must not
  // show up in the new one.
  EXPECT_EQ(read_file(where.config_json()).find("legacy-key"), std::string::npos);

  // an existing config.json is never replaced
  write_file(where.legacy_dir / "config.json", R"({"grok": {"providers": {"g": {}}}})");
  config::migrate_legacy_config(where);
  EXPECT_TRUE(config::engine_section(load(), "grok")->providers.empty());

  // invalid legacy documents do nothing
  ScratchDir other{"legacy"};
  // A second folder is needed: here config.json already exists, and that alone would stop the
  // import and hide how bad input is handled.
  auto elsewhere = config::Locations::under(other.path());
  write_file(elsewhere.legacy_dir / "config.json", "{not json");
  config::migrate_legacy_config(elsewhere);
  EXPECT_FALSE(fs::exists(elsewhere.config_json()));
}

TEST_F(Store, SecretsUnderAnotherKey) {
  ASSERT_TRUE(config::upsert_provider(where, "claude", "p", ojson{{"apiKey", "sk-1"}}));
  auto sealed_text = read_file(where.config_json());
  // Another account: same file, a different key file.
  auto foreign = where;
  // Only the key path differs; the copy still points at the same config.json.
  foreign.key_file = dir.path() / "other-keys" / "seal.key";
  ::testing::internal::CaptureStderr();
  auto doc = config::load_cli_config(foreign);
  auto err = ::testing::internal::GetCapturedStderr();
  // A value that cannot be unsealed does not fail the load. It stays in its sealed form and a
  // warning goes to stderr, so the rest of the document remains usable.
  ASSERT_TRUE(doc);
  auto key = (*config::engine_section(*doc, "claude")->find("p"))["apiKey"].get<std::string>();
  EXPECT_NE(key, "sk-1");
  EXPECT_NE(err.find("[config] cannot unseal"), std::string::npos);
  // saving under the other key writes the sealed value back unchanged, not sealed twice
  ASSERT_TRUE(config::save_cli_config(foreign, *doc));
  // Sealing uses a fresh nonce each time, so equal text proves that the value was passed through
  // and not sealed again. The original key can therefore still open it.
  EXPECT_EQ(ojson::parse(read_file(where.config_json()))["claude"]["providers"]["p"]["apiKey"],
            ojson::parse(sealed_text)["claude"]["providers"]["p"]["apiKey"]);
  EXPECT_EQ((*config::engine_section(load(), "claude")->find("p"))["apiKey"], "sk-1");
}

TEST(Secret, KeyFileAndSealing) {
  ScratchDir dir{"secret"};
  auto path = dir.path() / "deep" / "seal.key";
  // Creates the missing parent folder as well as the key; both must be closed to group and others.
  auto k1 = platform::secret::load_or_create_key(path);
  ASSERT_TRUE(k1) << k1.error();
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_EQ(mode_of(path.parent_path()), 0700u);
  auto bytes_before = read_file(path);
  auto k2 = platform::secret::load_or_create_key(path);  // never overwritten
  ASSERT_TRUE(k2);
  EXPECT_EQ(read_file(path), bytes_before);
  EXPECT_EQ(k1->bytes, k2->bytes);

  // Covers the empty string, non-ASCII text, a long value and an embedded zero byte. The last
  // needs the explicit length 3, or the string would end after "a".
  for (std::string plain : {std::string(), std::string("sk-ü"), std::string(1000, 'x'), std::string("a\0b", 3)}) {
    auto sealed = platform::secret::seal_base64(*k1, plain);
    // Sealed with the key as created and opened with the key as read back, which shows that the
    // file holds all that is needed.
    EXPECT_EQ(platform::secret::unseal_base64(*k2, sealed).value(), plain);
    EXPECT_NE(sealed, platform::secret::seal_base64(*k1, plain));  // fresh nonce each time
  }
  auto other = platform::secret::load_or_create_key(dir.path() / "other.key");
  auto sealed = platform::secret::seal_base64(*k1, "secret");
  EXPECT_EQ(platform::secret::unseal_base64(*other, sealed).error(), "sealed data cannot be opened with this key");
  auto tampered = platform::secret::seal(*k1, "secret");
  // Flips a single bit of the last byte. Opening must fail outright and not return altered text.
  tampered.back() ^= 1;
  EXPECT_FALSE(platform::secret::unseal(*k1, tampered));
  EXPECT_FALSE(platform::secret::unseal(*k1, "short"));
  EXPECT_FALSE(platform::secret::unseal_base64(*k1, "***"));
  // A key file with unusable contents is refused and left untouched. Replacing it with a new key
  // would make everything sealed under the old one unreadable.
  write_file(dir.path() / "bad.key", "too short");
  EXPECT_FALSE(platform::secret::load_or_create_key(dir.path() / "bad.key"));
  EXPECT_EQ(read_file(dir.path() / "bad.key"), "too short");
}

// Checks only that each name resolves to a bound command; none of them is called.
TEST(ConfigCommands, AreBound) {
  for (const char* name : {"get_cli_config", "upsert_provider", "delete_provider", "set_current_provider",
                           "reorder_providers", "set_engine_enabled", "provider_file_paths", "official_config_read",
                           "official_config_write"})
    EXPECT_NE(dispatch::find_bound(name), nullptr) << name;
}

}  // namespace
