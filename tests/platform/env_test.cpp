/*
 * Checks an overlay of environment changes that child processes see while this process's own
 * environ stays untouched. A spawned probe reports its environment as JSON, which is compared with
 * the overlay's view, and a second thread looks for half-applied assignments. The overlay outlasts
 * a test, so each test resets the names it changed.
 */
#include "platform/env.hpp"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/process.hpp"
#include "support/temp_home.hpp"

extern char** environ;

namespace env = platform::env;

namespace {

std::vector<std::string> environ_copy() {
  std::vector<std::string> out;
  for (char** e = environ; *e; ++e) out.emplace_back(*e);
  return out;
}

// A child that cannot be run records a failure and yields null JSON, so the caller's comparisons
// go on.
nlohmann::json child_env() {
  platform::process::SpawnOptions opts;
  opts.program = testing_support::peer_program("proc_probe");
  auto out = platform::process::run_with_timeout(opts, std::chrono::seconds(10));
  EXPECT_TRUE(out && out->status.success());
  return out ? nlohmann::json::parse(out->stdout_text)["env"] : nlohmann::json();
}

}  // namespace

TEST(Environment, ChildrenSeeInheritedPlusOverlayAndEnvironStaysAsItWas) {
  auto before = environ_copy();
  auto path = env::inherited("PATH");
  ASSERT_TRUE(path);

  env::set("ORVANE_ENV_TEST_SET", "a=b c");
  env::set("PATH", "/overlaid");
  env::unset("HOME");
  env::set("", "x");          // refused: not a name
  env::set("A=B", "x");       // refused: would reach the child as A
  // The explicit length keeps the NUL inside the string; a plain literal would end at "a" and be
  // an ordinary value.
  env::set("ORVANE_ENV_TEST_NUL", std::string("a\0b", 3));  // refused: cut short
  auto seen = child_env();
  EXPECT_EQ(seen["ORVANE_ENV_TEST_SET"], "a=b c");
  EXPECT_EQ(seen["PATH"], "/overlaid");
  EXPECT_FALSE(seen.contains("HOME"));
  EXPECT_FALSE(seen.contains("A"));
  EXPECT_FALSE(seen.contains("ORVANE_ENV_TEST_NUL"));
  EXPECT_EQ(env::get("PATH"), "/overlaid");
  EXPECT_EQ(env::inherited("PATH"), path);

  // Everything else is inherited unchanged.
  auto expected = env::child_environment();
  // Sizes are compared first because seen[k] inserts a null for a missing key, which would change
  // the count.
  EXPECT_EQ(seen.size(), expected.size());
  for (auto& [k, v] : expected) EXPECT_EQ(seen[k], v) << k;

  env::reset("PATH");
  env::reset("HOME");
  env::reset("ORVANE_ENV_TEST_SET");
  seen = child_env();
  EXPECT_EQ(seen["PATH"], *path);
  // HOME may be absent where the tests run, so reset is held to the inherited state and not to
  // presence.
  EXPECT_EQ(seen.contains("HOME"), env::inherited("HOME").has_value());
  EXPECT_FALSE(seen.contains("ORVANE_ENV_TEST_SET"));

  EXPECT_EQ(environ_copy(), before);
  EXPECT_EQ(::getenv("ORVANE_ENV_TEST_SET"), nullptr);
}

TEST(Environment, AssignmentsAreSeenTogether) {
  std::atomic<bool> stop{false}, torn{false};
  std::thread reader([&] {
    while (!stop) {
      auto e = env::child_environment();
      auto a = e.find("ORVANE_PAIR_A"), b = e.find("ORVANE_PAIR_B");
      bool has_a = a != e.end(), has_b = b != e.end();
      if (has_a != has_b || (has_a && a->second != b->second)) torn = true;
    }
  });
  for (int i = 0; i < 20000; ++i) {
    std::optional<std::string> v;
    if (i % 3) v = std::to_string(i);
    // Both names go in one call: with two, a reader could meet A at "5" while B is still "4".
    // Every third round passes no value, so appearing and vanishing are covered too.
    env::assign({{"ORVANE_PAIR_A", v}, {"ORVANE_PAIR_B", v}});
  }
  stop = true;
  reader.join();
  EXPECT_FALSE(torn);
  env::reset("ORVANE_PAIR_A");
  env::reset("ORVANE_PAIR_B");
}
