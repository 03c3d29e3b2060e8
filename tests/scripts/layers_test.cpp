// The layer check that CI runs before the build: it passes on the tree as it is,
// names the exact line of an include that reaches a higher layer, and the
// includes that close a loop of subsystems.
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

// The whole of src/ in a scratch folder, to plant a fault in.
fs::path copy_of_the_tree(const testing_support::ScratchDir& scratch) {
  auto src = scratch / "src";
  fs::copy(kRepo / "src", src, fs::copy_options::recursive);
  return src;
}

// One include put first in a file of the tree.
void plant_include(const fs::path& file, const std::string& target) {
  testing_support::write_file(file, "#include \"" + target + "\"\n" + testing_support::read_file(file));
}

TEST(Layers, TheTreeKeepsItsOrder) {
  auto out = check_layers(kRepo / "src");
  EXPECT_TRUE(out.status.success()) << out.stdout_text << out.stderr_text;
}

TEST(Layers, AnUpwardIncludeIsNamedWithItsLine) {
  testing_support::ScratchDir scratch("layers");
  auto src = copy_of_the_tree(scratch);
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
  auto src = copy_of_the_tree(scratch);
  // settings is included by config; the reverse include closes a cycle.
  auto settings = src / "settings" / "store.cpp";
  plant_include(settings, "config/store.hpp");

  auto out = check_layers(src);
  EXPECT_FALSE(out.status.success());
  EXPECT_NE(out.stdout_text.find("config and settings include each other"), std::string::npos) << out.stdout_text;
}

// Three subsystems in a ring: each pair alone is in order, so only a search for
// loops of any length sees it.
TEST(Layers, ALoopThroughThreeSubsystemsIsNamedWithItsIncludes) {
  testing_support::ScratchDir scratch("layers");
  auto src = scratch / "src";
  for (auto folder : {"util", "alpha", "beta", "gamma"}) fs::create_directories(src / folder);
  testing_support::write_file(src / "util" / "text.hpp", "#pragma once\n");
  testing_support::write_file(src / "alpha" / "a.hpp", "#pragma once\n#include \"beta/b.hpp\"\n");
  testing_support::write_file(src / "beta" / "b.hpp", "#pragma once\n#include \"gamma/c.hpp\"\n");
  testing_support::write_file(src / "gamma" / "c.hpp", "#pragma once\n#include \"util/text.hpp\"\n");
  auto chain = check_layers(src);
  EXPECT_TRUE(chain.status.success()) << chain.stdout_text << chain.stderr_text;

  testing_support::write_file(src / "gamma" / "c.cpp", "#include \"gamma/c.hpp\"\n\n#include \"alpha/a.hpp\"\n");
  auto ring = check_layers(src);
  EXPECT_FALSE(ring.status.success());
  EXPECT_NE(ring.stdout_text.find("include loop through alpha, beta, gamma: alpha -> beta (alpha/a.hpp:2); "
                                  "beta -> gamma (beta/b.hpp:2); gamma -> alpha (gamma/c.cpp:3)"),
            std::string::npos)
      << ring.stdout_text;
}

TEST(Layers, ALoopPlantedInTheTreeFails) {
  testing_support::ScratchDir scratch("layers");
  auto src = copy_of_the_tree(scratch);
  // The MCP server layer that computer use and memory serve through reaching
  // back up into the engine, which starts them both.
  auto server = src / "mcp_server" / "server.cpp";
  plant_include(server, "engine/run/launch.hpp");

  auto out = check_layers(src);
  EXPECT_FALSE(out.status.success());
  EXPECT_NE(out.stdout_text.find("include loop through "), std::string::npos) << out.stdout_text;
  EXPECT_NE(out.stdout_text.find("mcp_server -> engine (mcp_server/server.cpp:1)"), std::string::npos)
      << out.stdout_text;
}

TEST(Layers, TheEnginesRoomsKeepTheirOrder) {
  testing_support::ScratchDir scratch("layers");
  auto src = copy_of_the_tree(scratch);
  // The run core reaching up into an agent, and one agent into another.
  auto child = src / "engine" / "run" / "child.cpp";
  plant_include(child, "engine/agents/dsh/mux.hpp");
  auto grok = src / "engine" / "agents" / "grok" / "print_adapter.cpp";
  plant_include(grok, "engine/agents/kimi/print_adapter.hpp");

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
