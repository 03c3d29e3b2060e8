/*
 * Pins the fixed contracts of the engine adapters and of the engine list that is worked out from
 * settings. The first group looks adapters up by id and compares their permission modes, transport
 * flags, refusal texts, plan approval JSON and program names with literal values. The second group
 * feeds settings and replaceable service hooks to engine_info and checks which combinations make
 * an engine available or enabled. The hooks stand in for the search path, isolated installs and
 * the current provider, so these results do not depend on what the machine has installed.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "engine/adapters.hpp"
#include "engine/run/adapter.hpp"
#include "engine/run/resolve.hpp"
#include "settings/app_settings.hpp"
#include "support.hpp"
#include "support/temp_home.hpp"

using nlohmann::ordered_json;

namespace {

// The adapters here never read the request; the record itself belongs to launch preparation.
const engine::LaunchRequest& unused_request() {
  alignas(std::max_align_t) static unsigned char storage[512];
  return *reinterpret_cast<const engine::LaunchRequest*>(storage);
}

// The file must be written before chmod can set its execute bits; the script body only has to exit
// with 0.
void make_executable(const std::filesystem::path& p) {
  testing_support::write_file(p, "#!/bin/sh\nexit 0\n");
  ::chmod(p.c_str(), 0755);
}

}  // namespace

TEST(EngineAdapters, FactoryKnowsExactlyTheTwelveIds) {
  for (auto id : engine::factory_order()) {
    auto a = engine::new_engine_adapter(id);
    ASSERT_TRUE(a) << id;
    EXPECT_EQ(a->id(), id);
    EXPECT_FALSE(a->permission_modes().empty());
  }
  // Ids match exactly: a capital letter, a missing hyphen, an empty id or a trailing space each
  // give a null adapter.
  for (auto id : {"Claude", "qodercn", "", "codex "}) EXPECT_FALSE(engine::new_engine_adapter(id)) << id;
  EXPECT_EQ(engine::detection_order().back(), "minimax");
}

TEST(EngineAdapters, PermissionModesAndTheirDefaults) {
  struct Case {
    const char* engine;
    std::optional<std::string_view> requested;
    const char* expected;
  };
  // A mode the engine does not offer falls back to that engine's default. For codex, "Manual"
  // fails the case-sensitive match and becomes "auto", the same as no request at all. The default
  // differs by engine: grok turns "auto" into "bypass", while pi turns "bypass" into "auto".
  for (auto c : {Case{"codex", "manual", "manual"}, Case{"codex", "Manual", "auto"}, Case{"codex", std::nullopt, "auto"},
                 Case{"grok", "auto", "bypass"}, Case{"omp", "plan", "plan"}, Case{"pi", "bypass", "auto"},
                 Case{"dsh", "bypass", "auto"}, Case{"qoder-cn", "plan", "bypass"}, Case{"claude", "bypass", "bypass"}}) {
    auto a = engine::new_engine_adapter(c.engine);
    EXPECT_EQ(a->normalize_permission_mode(c.requested), c.expected) << c.engine;
  }
  auto codex = engine::new_engine_adapter("codex");
  // Copying both sides into vectors makes the order of the modes part of the check, not just their
  // presence.
  EXPECT_EQ(std::vector<std::string_view>(codex->permission_modes().begin(), codex->permission_modes().end()),
            (std::vector<std::string_view>{"auto", "manual", "bypass", "plan"}));
}

TEST(EngineAdapters, TransportsAndCommands) {
  // For these four the answer depends on the flag: they drive their own transport for false and
  // not for true.
  for (auto id : {"kimi", "minimax", "grok", "codex"}) {
    auto a = engine::new_engine_adapter(id);
    EXPECT_TRUE(a->drives_own_transport(false)) << id;
    EXPECT_FALSE(a->drives_own_transport(true)) << id;
  }
  // These keep their own transport even when the flag is true, unlike the group above.
  for (auto id : {"dsh", "opencode", "qoder", "qoder-cn"}) {
    EXPECT_TRUE(engine::new_engine_adapter(id)->drives_own_transport(true)) << id;
    EXPECT_TRUE(engine::new_engine_adapter(id)->has_own_transport()) << id;
  }
  // These have no transport of their own under either flag, and their session command names a
  // placeholder program.
  for (auto id : {"claude", "pi", "omp", "agy"}) {
    auto a = engine::new_engine_adapter(id);
    EXPECT_FALSE(a->drives_own_transport(true) || a->drives_own_transport(false)) << id;
    EXPECT_EQ(a->build_session_command(unused_request(), "x")->command.program,
              "unused-virtual-engine");
  }
  // Both adapters refuse a turn command with an error instead of building one. The text for
  // qoder-cn says "qoder".
  const auto& none = unused_request();
  EXPECT_EQ(engine::new_engine_adapter("qoder-cn")->build_turn_command(none, "x").error(),
            "qoder runs as an ACP host session; no child command to build");
  EXPECT_EQ(engine::new_engine_adapter("dsh")->build_turn_command(none, "x").error(),
            "dsh runs as a host session; no child process to build");
}

TEST(EngineAdapters, PlanApprovalJson) {
  ordered_json codex, legacy, pi;
  engine::to_json(codex, engine::new_engine_adapter("codex")->plan_approval());
  engine::to_json(legacy, engine::new_engine_adapter("kimi")->plan_approval());
  engine::to_json(pi, engine::new_engine_adapter("pi")->plan_approval());
  // The JSON type keeps insertion order, so this list fixes the order of the keys as well as their
  // names.
  EXPECT_EQ(engine_test::keys_of(codex), (std::vector<std::string>{"kind", "reviewKind", "evidence", "limitations"}));
  EXPECT_EQ(codex["kind"], "typed");
  EXPECT_EQ(codex["reviewKind"], "next_turn");
  // A legacy approval writes its kind and nothing else; unset fields do not appear as nulls or
  // empty strings.
  EXPECT_EQ(legacy.dump(), R"({"kind":"legacy"})");
  EXPECT_EQ(engine_test::keys_of(pi), (std::vector<std::string>{"kind", "reason"}));
  // Pins the length of the text without repeating it, so an edit that adds or drops a byte fails
  // here.
  EXPECT_EQ(engine::new_engine_adapter("grok")->plan_approval().reason.size(), 497u);
  EXPECT_EQ(engine::new_engine_adapter("omp")->plan_approval().review_kind,
            engine::PlanApproval::ReviewKind::NativeRequest);
}

TEST(EngineAdapters, OverrideKeysAndProgramNames) {
  EXPECT_EQ(engine::binary_override_key("claude"), "claudeBin");
  EXPECT_EQ(engine::binary_override_key("qoder-cn"), "qoderCnBin");
  // The program name may differ from the id, so neither can be derived from the other; codex is a
  // case where they agree.
  EXPECT_EQ(engine::default_program_name("qoder-cn"), "qoderclicn");
  EXPECT_EQ(engine::default_program_name("minimax"), "mcode");
  EXPECT_EQ(engine::default_program_name("codex"), "codex");
}

// Availability and enablement of the codex entry under one table of settings.
TEST(EngineList, CodexAvailabilityRules) {
  testing_support::ScratchDir dir("engines");
  auto bin = dir / "bin";
  make_executable(bin / "codex");
  auto home = dir / "codex-home";
  make_executable(home / "bin" / "codex");

  // The resolver sees a made-up environment whose PATH holds just the scratch bin folder. The
  // lambda refers to bin, which must outlive the resolver.
  engine::resolve::Resolver with_codex(
      {.env = [&](const std::string& n) -> std::optional<std::string> {
         if (n == "PATH") return bin.string();
         return std::nullopt;
       }});
  engine::resolve::Resolver without_codex({.env = [](const std::string&) { return std::optional<std::string>(); }});

  struct Case {
    const char* label;
    std::map<std::string, std::string> extras;
    std::optional<std::string> codex_home;
    bool on_path;
    bool expected;
  };
  // Shows which source decides. A blank override is skipped and PATH is used, but a relative one
  // makes the engine unavailable even though PATH would find it. An absolute override works
  // without PATH, and a codex home counts only if it holds bin/codex.
  std::vector<Case> cases = {
      {"on path", {}, std::nullopt, true, true},
      {"not anywhere", {}, std::nullopt, false, false},
      {"blank override ignored", {{"codexBin", "   "}}, std::nullopt, true, true},
      {"relative override decides", {{"codexBin", "bin/codex"}}, std::nullopt, true, false},
      {"absolute override", {{"codexBin", (bin / "codex").string()}}, std::nullopt, false, true},
      {"codex home bin", {}, home.string(), false, true},
      {"codex home without bin", {}, (dir / "nothing").string(), false, false},
  };
  for (auto& c : cases) {
    // Each case starts from a fresh copy of the services, so hooks replaced in one round do not
    // carry into the next.
    engine::EngineServices svc = engine::services();
    auto& resolver = c.on_path ? with_codex : without_codex;
    svc.find_program = [&](std::string_view name) { return resolver.find_on_path(name, std::nullopt); };
    svc.isolated_executable = [](std::string_view) { return std::optional<std::string>(); };
    engine::EngineSettings settings;
    settings.string_extras = c.extras;
    settings.own["codex"].home = c.codex_home;
    EXPECT_EQ(engine::engine_info("codex", settings, svc).available, c.expected) << c.label;
  }

  engine::EngineServices svc = engine::services();
  // With nothing on PATH and default settings, the isolated executable alone must make codex
  // available.
  svc.find_program = [](std::string_view) { return std::optional<std::filesystem::path>(); };
  svc.isolated_executable = [](std::string_view engine) {
    return engine == "codex" ? std::optional<std::string>("/opt/isolated/codex") : std::nullopt;
  };
  EXPECT_TRUE(engine::engine_info("codex", {}, svc).available) << "isolated executable";

  // The provider value "__disabled__" is a marker that switches the engine off; having no provider
  // leaves it on, as does an ordinary id.
  for (auto [current, enabled] : {std::pair<std::optional<std::string>, bool>{"__disabled__", false},
                                  {std::nullopt, true},
                                  {"p1", true}}) {
    svc.current_provider = [current](std::string_view) { return current; };
    EXPECT_EQ(engine::engine_info("codex", {}, svc).enabled, enabled);
  }
}

TEST(EngineList, SettingsRecordGivesTextOverridesAndCodexHome) {
  auto record = settings::deserialize_app_settings(
      nlohmann::json{{"codexBin", 5}, {"claudeBin", "/x/claude"}, {"codexHome", "/c"}});
  ASSERT_TRUE(record) << record.error();
  // A number under codexBin does not make the record fail to load, but it is left out of the text
  // overrides, while the string under claudeBin is kept.
  auto s = engine::engine_settings_from(*record);
  EXPECT_EQ(s.own_of("codex").home, "/c");
  EXPECT_FALSE(s.string_extras.contains("codexBin"));
  EXPECT_EQ(s.string_extras.at("claudeBin"), "/x/claude");
}

// Each engine's own keys reach that engine alone, through its adapter.
TEST(EngineList, EachEngineReadsItsOwnSettings) {
  auto record = settings::deserialize_app_settings(nlohmann::json{
      {"codexHome", "/c"}, {"codexServiceTier", "default"}, {"ompOpenaiServiceTier", "priority"}});
  ASSERT_TRUE(record) << record.error();
  auto s = engine::engine_settings_from(*record);
  struct Want {
    const char* engine;
    std::optional<std::string> home, tier;
  };
  // The two tiers must not mix: codex gets "default" and omp gets "priority". An id that no engine
  // has yields empty settings instead of an error.
  const Want wants[] = {{"codex", "/c", "default"},
                        {"omp", std::nullopt, "priority"},
                        {"pi", std::nullopt, std::nullopt},
                        {"claude", std::nullopt, std::nullopt},
                        {"not-an-engine", std::nullopt, std::nullopt}};
  for (const auto& w : wants) {
    EXPECT_EQ(s.own_of(w.engine).home, w.home) << w.engine;
    EXPECT_EQ(s.own_of(w.engine).service_tier, w.tier) << w.engine;
  }
}
