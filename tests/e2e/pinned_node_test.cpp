// The node every pinned peer runs under (the CLIs, the Worker runtime, the MCP
// servers) is the one the test set installs, first on the tests' PATH, and is
// new enough for them: a machine whose own node is older (Debian 12's 18) runs
// them all the same, and one without the pinned node says which it found.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "platform/process.hpp"
#include "support/fake_model_api.hpp"
#include "support/npm_pins.hpp"
#include "support/peers.hpp"

namespace pinned_node_tests {

namespace fs = std::filesystem;
namespace proc = platform::process;

std::string version_of(const fs::path& program, std::string env_path) {
  proc::SpawnOptions o;
  o.program = program;
  o.args = {"--version"};
  o.env = platform::env::Environment{{"PATH", std::move(env_path)}, {"HOME", std::getenv("HOME")}};
  o.stdout_mode = proc::Stdio::Pipe;
  o.stderr_mode = proc::Stdio::Pipe;
  auto out = proc::run_with_timeout(o, std::chrono::seconds(60));
  if (!out) return "did not run: " + out.error();
  if (!out->status.success()) return "failed: " + out->stdout_text + out->stderr_text;
  // Some CLIs print their version on standard error.
  auto text = out->stdout_text.empty() ? out->stderr_text : out->stdout_text;
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

TEST(PinnedNode, RunsEveryPeerAndIsNewEnough) {
  if (testing_support::pinned_node_dir().empty())
    ORVANE_SKIP_WITHOUT_PEER() << "the pinned Node.js is not installed under "
                               << testing_support::npm_pins("npm-node").string() << " (scripts/install-deps.sh --npm)";
  auto node = proc::find_program("node");
  ASSERT_TRUE(node) << "node is not on the tests' PATH";
  EXPECT_EQ(node->parent_path().string(), testing_support::pinned_node_dir()) << "another node comes first: " << *node;
  // What the desktops and peers get, and what the tests themselves find.
  const std::string pinned_folder = fs::path(testing_support::pinned_node_dir()).parent_path().string();
  for (const auto& path : {testing_support::system_path(), std::string(std::getenv("PATH"))}) {
    proc::SpawnOptions o;
    o.program = "/usr/bin/env";
    o.args = {"node", "-p", "process.version + ' ' + process.execPath"};
    o.env = platform::env::Environment{{"PATH", path}};
    o.stdout_mode = proc::Stdio::Pipe;
    auto out = proc::run_with_timeout(o, std::chrono::seconds(60));
    ASSERT_TRUE(out && out->status.success()) << "node did not run with PATH " << path;
    const auto& said = out->stdout_text;
    ASSERT_TRUE(said.starts_with("v")) << said;
    const int major = std::atoi(said.c_str() + 1);
    EXPECT_GE(major, 20) << "the pinned peers need Node.js 20 or later; with PATH " << path << " node is " << said;
    // node's own path is its binary's real one, inside the pinned package.
    EXPECT_NE(said.find(pinned_folder), std::string::npos) << "not the pinned node: " << said;
  }
}

TEST(PinnedNode, ThePinnedPiCliStartsUnderIt) {
  auto pi = testing_support::pinned_cli("pi");
  if (!pi) ORVANE_SKIP_WITHOUT_PEER() << testing_support::pinned_cli_missing("pi");
  auto version = version_of(*pi, testing_support::system_path());
  EXPECT_TRUE(!version.empty() && version.front() >= '0' && version.front() <= '9') << version;
}

}  // namespace pinned_node_tests
