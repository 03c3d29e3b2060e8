// A terminal's reader against a target that says how its receivers keep up:
// while they are all behind, the pty is left unread and the program printing
// into it waits; once one has room, the output flows again.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "core/event_sink.hpp"
#include "support/temp_home.hpp"
#include "terminal/terminal.hpp"

namespace terminal_pacing_tests {

using Clock = std::chrono::steady_clock;

class PacedTarget : public event_sink::EmitTarget {
 public:
  void emit(std::string_view, std::string_view payload) override {
    std::lock_guard lock(m);
    bytes += payload.size();
    cv.notify_all();
  }
  event_sink::Uptake uptake() override { return state.load(); }

  std::size_t received() {
    std::lock_guard lock(m);
    return bytes;
  }
  // True once more than `more` bytes came after `from`, within the limit.
  bool wait_beyond(std::size_t from, std::size_t more, std::chrono::seconds limit) {
    std::unique_lock lock(m);
    return cv.wait_for(lock, limit, [&] { return bytes > from + more; });
  }

  std::atomic<event_sink::Uptake> state{event_sink::Uptake::Room};
  std::mutex m;
  std::condition_variable cv;
  std::size_t bytes = 0;
};

TEST(TerminalOutputPacing, TheReaderWaitsWhileEveryReceiverIsBehind) {
  testing_support::ScratchDir dir("tpace");
  auto target = std::make_shared<PacedTarget>();
  auto emitter = std::make_shared<event_sink::EventEmitter>(target);
  terminal::Context ctx{std::make_shared<terminal::TerminalTable>(),
                        event_sink::EventSink::create_slow(emitter, "terminal://output")};
  ASSERT_TRUE(terminal::terminal_open(ctx, {"paced", dir.path().string(), 200, 50}));
  ASSERT_TRUE(terminal::terminal_write(ctx, {"paced", "yes \"$(head -c 4000 /dev/zero | tr '\\0' x)\"\n"}));
  ASSERT_TRUE(target->wait_beyond(0, 4u << 20, std::chrono::seconds(30))) << "the flood did not begin";

  // One receiver with room, or none at all, lets the output flow again.
  for (auto resume : {event_sink::Uptake::Room, event_sink::Uptake::NoReceiver}) {
    target->state = event_sink::Uptake::Behind;
    // What a read had already taken may still come; after that nothing,
    // however long the program goes on trying to print.
    ctx.sink->flush();
    const auto settled = target->received();
    EXPECT_FALSE(target->wait_beyond(settled, 256u << 10, std::chrono::seconds(1)))
        << "read on while every receiver was behind";
    const auto held = target->received();
    target->state = resume;
    EXPECT_TRUE(target->wait_beyond(held, 4u << 20, std::chrono::seconds(30))) << "did not resume";
  }
  terminal::terminal_close(ctx, "paced");
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  while (ctx.table->size() > 0 && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(ctx.table->size(), 0u);
}

}  // namespace terminal_pacing_tests
