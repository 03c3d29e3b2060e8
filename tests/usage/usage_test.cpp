/*
 * Exercises the usage ledger on a fresh database for each fixture test: entries are recorded,
 * summed into rows by day, and cleared, while a recorder keeps the events sent on the way. Days
 * are cut at local midnight, given as an offset from UTC in minutes. A separate test needs no
 * database and checks how JSON becomes an entry or an error text.
 */
#include "usage/usage.hpp"

#include <SQLiteCpp/Database.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/event_sink.hpp"
#include "db/db.hpp"
#include "support/temp_home.hpp"

namespace {

class UsageRecorder : public event_sink::EmitTarget {
 public:
  void emit(std::string_view name, std::string_view payload) override {
    events.emplace_back(std::string(name), std::string(payload));
  }
  std::vector<std::pair<std::string, std::string>> events;
};

usage::UsageEntry entry(std::int64_t ts, std::int64_t input, const char* model = "m") {
  usage::UsageEntry e;
  e.ts = ts;
  e.engine = "claude";
  // With a null pointer the model stays at its default, which the summary shows as an empty
  // string.
  if (model) e.model = model;
  e.input = input;
  return e;
}

class UsageLedger : public ::testing::Test {
 protected:
  void SetUp() override { db_ = *db::Db::open_with_schema(dir_ / "app.db"); }
  // Declared before db_ so that it is destroyed after it: the fixture lets go of the database
  // before the folder holding its file is removed.
  testing_support::ScratchDir dir_{"usage"};
  std::shared_ptr<db::Db> db_;
  UsageRecorder events_;
};

TEST_F(UsageLedger, RecordsOnlyRealUsageAndAnnouncesIt) {
  // Five reports and a duration don't make an entry count while its usage is zero. The call
  // succeeds but announces nothing, and the 5 is missing from the 7 requests summed below.
  auto zero = entry(1000, 0);
  zero.reports = 5;
  zero.duration_ms = 10;
  ASSERT_TRUE(usage::record_usage(*db_, events_, zero).has_value());
  EXPECT_TRUE(events_.events.empty());

  auto negative = entry(1000, 5);
  negative.cache_read = -6;  // would cancel out to a zero sum
  EXPECT_EQ(usage::record_usage(*db_, events_, negative).error(), "usage counts must not be negative");
  EXPECT_TRUE(events_.events.empty());

  // Report counts of 0 and -3 are taken as one request, like 1. With the entry of 4 reports below
  // that gives 3 + 4 = 7 requests, and 3 * 10 + 1 = 31 input.
  for (std::int64_t reports : {0, -3, 1}) {
    auto e = entry(1000, 10, nullptr);
    e.reports = reports;
    ASSERT_TRUE(usage::record_usage(*db_, events_, e).has_value());
  }
  auto many = entry(2000, 1, nullptr);
  many.reports = 4;
  ASSERT_TRUE(usage::record_usage(*db_, events_, many).has_value());
  ASSERT_EQ(events_.events.size(), 4u);
  EXPECT_EQ(events_.events[0], (std::pair<std::string, std::string>{"usage://changed", "null"}));

  // Zero days means no window at all, so entries stamped in 1970 are found whatever today's date
  // is.
  auto rows = *usage::summarize_usage(*db_, 0, 0);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].day, "1970-01-01");
  EXPECT_EQ(rows[0].model, "");
  EXPECT_EQ(rows[0].input, 31);
  EXPECT_EQ(rows[0].requests, 7);
  EXPECT_EQ(usage::to_json(rows[0]).dump(),
            R"({"day":"1970-01-01","engine":"claude","model":"","input":31,"output":0,"cacheRead":0,"cacheWrite":0,"requests":7})");

  ASSERT_TRUE(usage::clear_usage(*db_).has_value());
  EXPECT_TRUE(usage::summarize_usage(*db_, 0, 0)->empty());
  // Clearing a ledger that is already empty succeeds too.
  EXPECT_TRUE(usage::clear_usage(*db_).has_value());
}

TEST_F(UsageLedger, WindowFollowsTheLocalDay) {
  // 2026-06-15 12:00:00 UTC
  const std::int64_t now = 1781524800000;
  const std::int64_t kDay = 86'400'000;
  for (int offset : {-480, 0, 540}) {
    // Rows left from the previous offset would add to the sums below.
    ASSERT_TRUE(usage::clear_usage(*db_).has_value());
    std::int64_t off_ms = std::int64_t(offset) * 60000;
    // Shift to local time, round down to a whole day, shift back. For -480 the local time is
    // 04:00, so midnight is 08:00 UTC on the 15th; for 540 it is 21:00, so midnight is 15:00 UTC
    // on the 14th.
    std::int64_t local_midnight = ((now + off_ms) / kDay) * kDay - off_ms;  // today 00:00 local, in UTC ms
    struct Row {
      std::int64_t ts;
      int input;
    };
    // The inputs are powers of two, so each sum tells exactly which rows were inside the window: 7
    // is the first three, 15 is all four.
    std::vector<Row> rows = {
        {local_midnight + 1000, 1},              // today, just after midnight
        {local_midnight - 1000, 2},              // yesterday, just before midnight
        {local_midnight - 6 * kDay + 1000, 4},   // six days ago
        {local_midnight - 6 * kDay - 1000, 8},   // seven days ago
    };
    for (auto& r : rows) ASSERT_TRUE(usage::record_usage(*db_, events_, entry(r.ts, r.input)).has_value());
    auto total = [&](std::uint32_t days) {
      std::int64_t sum = 0;
      auto rows = usage::summarize_usage(*db_, days, offset, now);
      for (auto& r : *rows) sum += r.input;
      return sum;
    };
    EXPECT_EQ(total(0), 15) << offset;
    EXPECT_EQ(total(1), 1) << offset;
    EXPECT_EQ(total(7), 1 + 2 + 4) << offset;
    // This many days doesn't fit a signed 32-bit integer; the window must still reach back over
    // every row instead of wrapping.
    EXPECT_EQ(total(4000000000u), 15) << offset;
    auto today = usage::summarize_usage(*db_, 1, offset, now)->at(0).day;
    EXPECT_EQ(today, "2026-06-15") << offset;
  }
  // 480 moves an entry stamped 20:00 UTC to the next local day
  ASSERT_TRUE(usage::clear_usage(*db_).has_value());
  ASSERT_TRUE(usage::record_usage(*db_, events_, entry(1781553600000, 1)).has_value());  // 2026-06-15 20:00 UTC
  EXPECT_EQ(usage::summarize_usage(*db_, 0, 480)->at(0).day, "2026-06-16");
}

TEST(UsageEntryReader, Fields) {
  struct Case {
    std::string json;
    std::string error;
  };
  // Unknown keys are ignored and model may be null or left out, but the other keys tested here are
  // required. Numbers are neither rounded nor wrapped: 1.5 is refused, and so is
  // 9223372036854775808, one more than the largest i64.
  std::vector<Case> cases = {
      {R"({"ts":1,"engine":"e","input":1,"output":0,"cacheRead":0,"cacheWrite":0,"extra":true})", ""},
      {R"({"ts":1,"engine":"e","model":null,"input":1,"output":0,"cacheRead":0,"cacheWrite":0})", ""},
      {R"({"engine":"e","input":1,"output":0,"cacheRead":0,"cacheWrite":0})", "missing field `ts`"},
      {R"({"ts":1.5,"engine":"e","input":1,"output":0,"cacheRead":0,"cacheWrite":0})",
       "invalid type: floating point `1.5`, expected i64"},
      {R"({"ts":9223372036854775808,"engine":"e","input":1,"output":0,"cacheRead":0,"cacheWrite":0})",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"ts":1,"engine":5,"input":1,"output":0,"cacheRead":0,"cacheWrite":0})",
       "invalid type: integer `5`, expected a string"},
      {R"({"ts":1,"engine":"e","input":1,"output":0,"cacheRead":0})", "missing field `cacheWrite`"},
  };
  for (auto& c : cases) {
    auto r = usage::read_usage_entry(nlohmann::ordered_json::parse(c.json));
    if (c.error.empty())
      EXPECT_TRUE(r.has_value()) << c.json << ": " << r.error();
    else
      EXPECT_EQ(r.error(), c.error) << c.json;
  }
}

}  // namespace
