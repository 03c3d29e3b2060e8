// Tombstone ageing with the registry's clock replaced, on a real database file.
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "db/db.hpp"
#include "plugins/lifecycle.hpp"
#include "plugins/state.hpp"
#include "support/temp_home.hpp"

namespace {

namespace fs = std::filesystem;

// A fixed time makes the ages below exact. With a running clock, the entry at the limit could pass
// it before the check.
constexpr std::int64_t kLifecycleNow = 10'000'000;
std::int64_t lifecycle_fixed_clock() { return kLifecycleNow; }

// Puts the earlier clock back on destruction, so a failed ASSERT that leaves the test early does
// not leave the fixed time to later tests.
struct ClockReplaced {
  ClockReplaced() { previous = plugins::replace_clock(lifecycle_fixed_clock); }
  ~ClockReplaced() { plugins::replace_clock(previous); }
  plugins::SecsClock previous = nullptr;
};

TEST(PluginLifecycle, TombstonesOlderThanThirtyDaysArePurgedWithTheirRows) {
  testing_support::ScratchDir dir{"plugins-tombstones"};
  auto db = db::Db::open_with_schema(dir.path() / "app.db").value();
  const auto state_path = dir.path() / "plugins.json";
  const auto root = dir.path() / "plugins";
  for (auto id : {"demo.edge", "demo.past"}) ASSERT_TRUE(db->plugin_kv_set(id, "k", 1));
  plugins::PluginsState state;
  state.kv_tombstones["demo.edge"] = kLifecycleNow - plugins::kTombstoneMaxAgeSecs;
  // One second past the limit is purged, while an age equal to the limit is kept.
  state.kv_tombstones["demo.past"] = kLifecycleNow - plugins::kTombstoneMaxAgeSecs - 1;
  // Gives a negative age of -50 seconds, which must count as not expired.
  state.kv_tombstones["demo.future"] = kLifecycleNow + 50;
  state.kv_tombstones["demo.ancient"] = INT64_MIN;  // saturates rather than wraps
  ASSERT_TRUE(plugins::save_state(state_path, state));

  ClockReplaced clock;
  // Listing is what triggers the purge. No plugin is installed, so the list itself is empty.
  auto rows = plugins::list_plugins(*db, root, state_path);
  ASSERT_TRUE(rows) << rows.error();
  EXPECT_TRUE(rows->empty());
  auto after = plugins::read_state(state_path).value();
  EXPECT_EQ(after.kv_tombstones, (std::map<std::string, std::int64_t>{
                                     {"demo.edge", kLifecycleNow - plugins::kTombstoneMaxAgeSecs},
                                     {"demo.future", kLifecycleNow + 50}}));
  EXPECT_TRUE(db->plugin_kv_get("demo.edge", "k").value().has_value());
  EXPECT_FALSE(db->plugin_kv_get("demo.past", "k").value().has_value());

  // Nothing expired: the file is left as it is.
  const auto written = fs::last_write_time(state_path);
  // Moves the file time back an hour, so a rewrite would show even where timestamps are coarse.
  fs::last_write_time(state_path, written - std::chrono::hours(1));
  ASSERT_TRUE(plugins::list_plugins(*db, root, state_path));
  EXPECT_EQ(fs::last_write_time(state_path), written - std::chrono::hours(1));
}

}  // namespace
