/*
 * Calls the bound list_engines handler directly, with no bridge in between, and checks that its
 * answer follows what is on the search path. The shared engine services are replaced by stubs, and
 * their program lookup goes to a resolver with an environment of its own. The handler runs once
 * with an empty bin folder and once after an executable codex is put there; then the saved
 * services are put back.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "app/dispatch_registry.hpp"
#include "app/state.hpp"
#include "engine/adapter.hpp"
#include "engine/resolve.hpp"
#include "support/temp_home.hpp"

namespace fs = std::filesystem;

// The codex entry through the bound command, with `available` following a fake
// codex on the search path.
TEST(EngineCommands, ListEnginesAnswersTheCodexEntryInOrder) {
  testing_support::ScratchDir dir("list-engines");
  auto bin = dir / "bin";
  fs::create_directories(bin);
  // Just PATH and HOME have values, both inside the scratch folder, so nothing installed on the
  // machine can change the answer.
  engine::resolve::Resolver resolver({.env = [&](const std::string& n) -> std::optional<std::string> {
    if (n == "PATH") return bin.string();
    if (n == "HOME") return (dir / "home").string();
    return std::nullopt;
  }});
  auto saved = engine::services();
  auto& svc = engine::services();
  svc.load_settings = [] { return engine::EngineSettings{}; };
  svc.current_provider = [](std::string_view) { return std::optional<std::string>(); };
  svc.isolated_codex_executable = [] { return std::optional<std::string>(); };
  svc.find_program = [&](std::string_view name) { return resolver.find_on_path(name, std::nullopt); };

  auto* handler = dispatch::find_bound("list_engines");
  ASSERT_NE(handler, nullptr);
  app::AppState state;
  dispatch::Caller caller;
  dispatch::Context ctx{state, caller, "list_engines"};
  auto no_args = dispatch::json::object();

  // An empty bin folder still gives one entry, marked unavailable.
  auto before = (*handler)(ctx, dispatch::Args(no_args));
  ASSERT_TRUE(before);
  ASSERT_EQ(before->size(), 1u);
  EXPECT_EQ((*before)[0]["available"], false);

  testing_support::write_file(bin / "codex", "#!/bin/sh\n");
  ::chmod((bin / "codex").c_str(), 0755);
  auto after = (*handler)(ctx, dispatch::Args(no_args));
  ASSERT_TRUE(after);
  // Comparing text fixes the key order too.
  EXPECT_EQ(after->dump(),
            R"([{"id":"codex","available":true,"enabled":true,"supportsImages":true,"supportsComputerUse":true,)"
            R"("supportsMemory":true,"supportsEffort":true,"supportsToolConstraints":false,)"
            R"("permissions":["auto","manual","bypass","plan"],"plan":{"kind":"typed","reviewKind":"next_turn",)"
            R"("evidence":"0.154.0 experimental schema TurnStartParams.collaborationMode + item/completed plan item",)"
            R"("limitations":"全部相关字段 EXPERIMENTAL；审批点=客户端仲裁；跨重启恢复需重取 plan item 比对"}}])");
  svc = saved;
}
