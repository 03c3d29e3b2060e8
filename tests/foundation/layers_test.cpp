// The layer check that CI runs before the build: it passes on the tree as it is,
// and names the exact line of an include that reaches a higher layer.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/process.hpp"
#include "support/temp_home.hpp"

namespace {

namespace fs = std::filesystem;
namespace proc = platform::process;

const fs::path kRepo = fs::path(ORVANE_TEST_SOURCE_DIR).parent_path();

proc::Output check_layers(const fs::path& src) {
  proc::SpawnOptions o;
  o.program = proc::find_program("python3").value();
  o.args = {(kRepo / "scripts" / "check-layers.py").string(), src.string()};
  o.stdout_mode = proc::Stdio::Pipe;
  o.stderr_mode = proc::Stdio::Pipe;
  auto out = proc::run_with_timeout(o, std::chrono::seconds(60));
  EXPECT_TRUE(out) << out.error();
  return out.value_or(proc::Output{});
}

TEST(Layers, TheTreeKeepsItsOrder) {
  auto out = check_layers(kRepo / "src");
  EXPECT_TRUE(out.status.success()) << out.stdout_text << out.stderr_text;
}

TEST(Layers, AnUpwardIncludeIsNamedWithItsLine) {
  testing_support::ScratchDir scratch("layers");
  auto src = scratch / "src";
  fs::copy(kRepo / "src", src, fs::copy_options::recursive);
  auto utf8 = src / "util" / "utf8.cpp";
  auto text = testing_support::read_file(utf8);
  auto first_line_end = text.find('\n');
  ASSERT_NE(first_line_end, std::string::npos);
  // Line 2 of the copy now reaches from util up into core.
  text.insert(first_line_end + 1, "#include \"core/paths.hpp\"\n");
  testing_support::write_file(utf8, text);

  auto out = check_layers(src);
  EXPECT_FALSE(out.status.success());
  EXPECT_NE(out.stdout_text.find("util/utf8.cpp:2: includes \"core/paths.hpp\""), std::string::npos)
      << out.stdout_text;
}

TEST(Layers, TwoSubsystemsIncludingEachOtherAreNamed) {
  testing_support::ScratchDir scratch("layers");
  auto src = scratch / "src";
  fs::copy(kRepo / "src", src, fs::copy_options::recursive);
  // settings is included by config; the reverse include closes a cycle.
  auto settings = src / "settings" / "store.cpp";
  testing_support::write_file(settings, "#include \"config/store.hpp\"\n" + testing_support::read_file(settings));

  auto out = check_layers(src);
  EXPECT_FALSE(out.status.success());
  EXPECT_NE(out.stdout_text.find("config and settings include each other"), std::string::npos) << out.stdout_text;
}

TEST(Layers, TheEnginesRoomsKeepTheirOrder) {
  testing_support::ScratchDir scratch("layers");
  auto src = scratch / "src";
  fs::copy(kRepo / "src", src, fs::copy_options::recursive);
  // The run core reaching up into an agent, and one agent into another.
  auto child = src / "engine" / "run" / "child.cpp";
  testing_support::write_file(child, "#include \"engine/agents/dsh/mux.hpp\"\n" + testing_support::read_file(child));
  auto grok = src / "engine" / "agents" / "grok" / "print_adapter.cpp";
  testing_support::write_file(grok, "#include \"engine/agents/kimi/print_adapter.hpp\"\n" + testing_support::read_file(grok));

  auto out = check_layers(src);
  EXPECT_FALSE(out.status.success());
  EXPECT_NE(out.stdout_text.find("engine/run/child.cpp:1: includes \"engine/agents/dsh/mux.hpp\" (agents is above run)"),
            std::string::npos)
      << out.stdout_text;
  EXPECT_NE(out.stdout_text.find("engine/agents/grok/print_adapter.cpp:1: includes \"engine/agents/kimi/print_adapter.hpp\" "
                                 "(grok and kimi are kept apart in agents)"),
            std::string::npos)
      << out.stdout_text;
}

}  // namespace
