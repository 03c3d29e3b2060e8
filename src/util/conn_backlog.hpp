// What waits for one connection of a command channel: the bytes queued to go
// out to the peer (answers, events, control frames) and the calls read from it
// that are not yet answered. The bridge's channels and web access's sessions
// keep one each, on the thread that serves the connection, and ask it whether
// to read the next call and whether the peer has stopped taking what it is
// sent.
//
// The bound is in bytes, not in messages: one answer larger than the bound
// still goes out whole, only reading stops until it has drained. Eight MiB
// holds a few hundred answers of a large folder or history page, more than any
// front end keeps in flight, while a thousand such connections stay far from
// the machine's memory; half of it is where reading resumes, so that a
// connection at the edge does not pause and resume at every message. A peer
// that has taken nothing for thirty seconds while over the bound is gone or
// will not read: a browser behind the slowest link drains eight MiB well
// within that, and a paused page's tab lets its socket's data wait in its own
// buffers, not here.
//
// Events count as answers do: an event that finds the connection over the
// bound is not queued (events are droppable; answers are not), so what waits
// for a page that does not read stays within the bound and one message.
#pragma once
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <utility>

namespace util {

class ConnBacklog {
 public:
  using Clock = std::chrono::steady_clock;

  static constexpr std::size_t kMaxBytes = 8u << 20;
  static constexpr std::size_t kResumeBytes = kMaxBytes / 2;
  // Calls of one connection read and not yet answered; each also counts its
  // message's bytes until it is answered. The bytes bound memory; the count
  // bounds the work one connection can have queued (its calls' records, and
  // for commands that run aside, the tasks waiting on the shared pool). Each
  // time a burst of small calls reaches the count, reading stops until
  // answers come back, a hand-over to the thread that runs them and a post
  // back per stop: at 64 a burst of 20,000 small calls paid that 300 times,
  // and went through at about four fifths of its rate at 256 (larger counts
  // measured no better). 256 unanswered calls hold well
  // under a megabyte of records beside the bytes counted, and the main
  // thread runs a channel's calls in turns with every other queue, so a
  // burst of them holds up no other page's calls.
  static constexpr int kMaxCallsInFlight = 256;
  static constexpr std::chrono::seconds kStallLimit{30};

  ConnBacklog() = default;
  // A connection whose calls each take a thread of a shared pool keeps fewer
  // in flight, so that a burst holds few of its threads at once.
  explicit ConnBacklog(int max_calls_in_flight) : max_calls_(max_calls_in_flight) {}

  // A message of `bytes` joins what waits to go out.
  void queued(std::size_t bytes, Clock::time_point now) {
    out_bytes_ += bytes;
    settle(now);
  }
  // The peer took `bytes` of what waited.
  void written(std::size_t bytes, Clock::time_point now) {
    out_bytes_ -= std::min(bytes, out_bytes_);
    if (bytes > 0) since_ = now;
    settle(now);
  }
  // What waited to go out was let go without being sent.
  void discarded(std::size_t bytes) {
    out_bytes_ -= std::min(bytes, out_bytes_);
    settle(since_);
  }
  // A call whose message held `bytes` was read; it is answered once.
  void call_read(std::size_t bytes, Clock::time_point now) {
    ++calls_;
    call_bytes_ += bytes;
    settle(now);
  }
  void call_answered(std::size_t bytes) { calls_answered(1, bytes); }
  // `calls` calls answered together, their messages holding `bytes` in all.
  void calls_answered(int calls, std::size_t bytes) {
    calls_ -= calls;
    call_bytes_ -= std::min(bytes, call_bytes_);
    settle(since_);
  }

  // Whether the connection's next call may be read: below the bound (once
  // over it, below kResumeBytes again) with fewer than kMaxCallsInFlight calls
  // unanswered (or the connection's own limit).
  bool may_read() const { return !over_ && calls_ < max_calls_; }
  // When the peer counts as stalled if it takes nothing more: while over the
  // bound with bytes waiting for it, kStallLimit after it went over or last
  // took bytes, whichever is later. None otherwise.
  std::optional<Clock::time_point> stall_deadline() const {
    if (!over_ || out_bytes_ == 0) return std::nullopt;
    return since_ + kStallLimit;
  }
  bool stalled(Clock::time_point now) const {
    auto at = stall_deadline();
    return at && now >= *at;
  }

  // Whether an event for the connection is dropped rather than queued.
  bool over_bound() const { return total_bytes() > kMaxBytes; }

  // True once after what waited had reached kResumeBytes and none of it
  // waits any more: the moment to hand the freed memory back.
  bool drained_from_high() {
    if (!high_ || out_bytes_ > 0) return false;
    high_ = false;
    return true;
  }
  // For a connection that has ended: whether what waited had reached
  // kResumeBytes since it last drained; true once.
  bool ended_high() { return std::exchange(high_, false); }

  // Keeps `level` at total_bytes(), for threads other than the connection's
  // own (they read it to pace what they send); null stops it.
  void mirror_to(std::shared_ptr<std::atomic<std::size_t>> level) {
    level_ = std::move(level);
    if (level_) level_->store(total_bytes(), std::memory_order_relaxed);
  }

  std::size_t waiting_bytes() const { return out_bytes_; }
  std::size_t total_bytes() const { return out_bytes_ + call_bytes_; }
  int calls_in_flight() const { return calls_; }

 private:
  void settle(Clock::time_point now) {
    const auto total = total_bytes();
    if (out_bytes_ >= kResumeBytes) high_ = true;
    if (level_) level_->store(total, std::memory_order_relaxed);
    if (!over_ && total > kMaxBytes) {
      over_ = true;
      since_ = now;
    } else if (over_ && total < kResumeBytes) {
      over_ = false;
    }
  }

  int max_calls_ = kMaxCallsInFlight;
  std::size_t out_bytes_ = 0;
  std::size_t call_bytes_ = 0;
  int calls_ = 0;
  bool over_ = false;
  bool high_ = false;
  std::shared_ptr<std::atomic<std::size_t>> level_;
  Clock::time_point since_{};  // went over, or the peer last took bytes
};

}  // namespace util
