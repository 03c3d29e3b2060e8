// The bound on what waits for one connection: when reading stops and
// resumes, and when a peer counts as stalled.
#include <atomic>
#include <memory>

#include <gtest/gtest.h>

#include "util/conn_backlog.hpp"

namespace conn_backlog_tests {

using util::ConnBacklog;
using std::chrono::seconds;

TEST(ConnBacklog, ReadingStopsOverTheBoundAndResumesBelowHalfOfIt) {
  ConnBacklog b;
  const auto t0 = ConnBacklog::Clock::time_point{} + seconds(100);
  b.queued(ConnBacklog::kMaxBytes, t0);
  EXPECT_TRUE(b.may_read()) << "at the bound itself";
  b.queued(1, t0);
  EXPECT_FALSE(b.may_read());
  // Draining to just above half keeps it stopped; below half resumes.
  b.written(ConnBacklog::kMaxBytes + 1 - ConnBacklog::kResumeBytes, t0);
  EXPECT_FALSE(b.may_read());
  b.written(1, t0);
  EXPECT_TRUE(b.may_read());

  // One answer far larger than the bound is taken whole, and only pauses reading.
  b.queued(64u << 20, t0);
  EXPECT_EQ(b.waiting_bytes(), (64u << 20) + ConnBacklog::kResumeBytes - 1);
  EXPECT_FALSE(b.may_read());
  b.written(b.waiting_bytes(), t0);
  EXPECT_TRUE(b.may_read());
  EXPECT_EQ(b.total_bytes(), 0u);
}

TEST(ConnBacklog, CallsInFlightCountByNumberAndBytes) {
  ConnBacklog b;
  const auto t0 = ConnBacklog::Clock::time_point{} + seconds(100);
  for (int i = 0; i < ConnBacklog::kMaxCallsInFlight - 1; ++i) b.call_read(100, t0);
  EXPECT_TRUE(b.may_read());
  b.call_read(100, t0);
  EXPECT_FALSE(b.may_read());
  b.call_answered(100);
  EXPECT_TRUE(b.may_read());
  for (int i = 0; i < ConnBacklog::kMaxCallsInFlight - 1; ++i) b.call_answered(100);
  EXPECT_EQ(b.calls_in_flight(), 0);

  // A large call's message counts until it is answered; it alone never stalls.
  b.call_read(ConnBacklog::kMaxBytes + 1, t0);
  EXPECT_FALSE(b.may_read());
  EXPECT_FALSE(b.stall_deadline());
  b.call_answered(ConnBacklog::kMaxBytes + 1);
  EXPECT_TRUE(b.may_read());
}

TEST(ConnBacklog, AStallIsTimeOverTheBoundWithoutThePeerTakingAnything) {
  ConnBacklog b;
  const auto t0 = ConnBacklog::Clock::time_point{} + seconds(100);
  b.queued(1000, t0);
  EXPECT_FALSE(b.stall_deadline()) << "under the bound nothing stalls";
  b.queued(ConnBacklog::kMaxBytes, t0 + seconds(5));
  ASSERT_TRUE(b.stall_deadline());
  EXPECT_EQ(*b.stall_deadline(), t0 + seconds(5) + ConnBacklog::kStallLimit);
  EXPECT_FALSE(b.stalled(t0 + seconds(5) + ConnBacklog::kStallLimit - seconds(1)));
  EXPECT_TRUE(b.stalled(t0 + seconds(5) + ConnBacklog::kStallLimit));
  // A slow reader that takes a little moves the deadline on, still over the bound.
  b.written(10, t0 + seconds(20));
  EXPECT_FALSE(b.may_read());
  EXPECT_EQ(*b.stall_deadline(), t0 + seconds(20) + ConnBacklog::kStallLimit);
  // Below half of the bound nothing stalls, whatever still waits.
  b.written(ConnBacklog::kMaxBytes, t0 + seconds(21));
  EXPECT_FALSE(b.stall_deadline());
  // What is let go unsent no longer counts.
  b.queued(ConnBacklog::kMaxBytes, t0 + seconds(22));
  ASSERT_TRUE(b.stall_deadline());
  b.discarded(ConnBacklog::kMaxBytes);
  EXPECT_FALSE(b.stall_deadline());
  EXPECT_TRUE(b.may_read());
}

// What events go by, what another thread reads of the backlog, and when the
// memory of a large backlog is due back.
TEST(ConnBacklog, EventsPastTheBoundTheMirroredLevelAndTheDrainOfALargeBacklog) {
  ConnBacklog b;
  const auto t0 = ConnBacklog::Clock::time_point{} + seconds(100);
  auto level = std::make_shared<std::atomic<std::size_t>>(12345);
  b.mirror_to(level);
  EXPECT_EQ(level->load(), 0u);
  b.queued(ConnBacklog::kMaxBytes, t0);
  EXPECT_FALSE(b.over_bound()) << "at the bound itself an event is still queued";
  b.call_read(1, t0);
  EXPECT_TRUE(b.over_bound()) << "a call's message counts with what waits";
  EXPECT_EQ(level->load(), ConnBacklog::kMaxBytes + 1);
  b.call_answered(1);
  // Draining part of it is not yet the moment; all of it is, once.
  b.written(ConnBacklog::kMaxBytes - 1, t0);
  EXPECT_FALSE(b.drained_from_high());
  b.written(1, t0);
  EXPECT_EQ(level->load(), 0u);
  EXPECT_TRUE(b.drained_from_high());
  EXPECT_FALSE(b.drained_from_high());
  // A small backlog never asks; a large one that ends undrained does, once.
  b.queued(ConnBacklog::kResumeBytes - 1, t0);
  b.written(ConnBacklog::kResumeBytes - 1, t0);
  EXPECT_FALSE(b.drained_from_high());
  b.queued(ConnBacklog::kResumeBytes, t0);
  EXPECT_TRUE(b.ended_high());
  EXPECT_FALSE(b.ended_high());
  b.mirror_to(nullptr);
  b.queued(1, t0);
  EXPECT_EQ(level->load(), ConnBacklog::kResumeBytes) << "no longer mirrored";
}

}  // namespace conn_backlog_tests
