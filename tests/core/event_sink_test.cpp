#include "core/event_sink.hpp"

#include <chrono>
#include <condition_variable>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/runtime.hpp"
#include "core/state.hpp"

using namespace std::chrono_literals;
using event_sink::EventSink;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

class Recorder : public event_sink::EmitTarget {
 public:
  struct Event {
    std::string name, payload;
    Clock::time_point at;
  };
  void emit(std::string_view name, std::string_view payload) override {
    std::lock_guard lock(mutex_);
    events_.push_back({std::string(name), std::string(payload), Clock::now()});
    cv_.notify_all();
  }
  void emit_to(std::string_view window, std::string_view name, std::string_view payload) override {
    emit(std::string(window) + ">" + std::string(name), payload);
  }
  std::vector<Event> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }
  bool wait_for(std::size_t count, std::chrono::milliseconds timeout = 2000ms) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] { return events_.size() >= count; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<Event> events_;
};

}  // namespace

TEST(EventEmitter, DeliversToEveryTargetAndSingleEventsCarryTheirPayloads) {
  auto desktop = std::make_shared<Recorder>();
  auto extra = std::make_shared<Recorder>();
  event_sink::EventEmitter emitter(desktop);
  auto id = emitter.add_target(extra);
  EXPECT_EQ(id, 1u);

  emitter.emit("settings://changed", "null");
  event_sink::emit_sessions_changed(emitter);
  event_sink::emit_scan_progress(emitter, json{{"done", 3}, {"total", 9}});
  event_sink::emit_plugin_install_progress(emitter, json{{"name", std::string("bad\xff")}});  // dropped
  emitter.emit_to("pet-overlay", "pet://state", "{}");
  emitter.remove_target(id);
  emitter.emit("usage://changed", "null");

  auto seen = desktop->events();
  ASSERT_EQ(seen.size(), 5u);
  EXPECT_EQ(seen[0].name, "settings://changed");
  EXPECT_EQ(seen[1].name, "sessions://changed");
  EXPECT_EQ(seen[1].payload, "null");
  EXPECT_EQ(seen[2].name, "scan://progress");
  EXPECT_EQ(seen[2].payload, R"({"done":3,"total":9})");
  EXPECT_EQ(seen[3].name, "pet-overlay>pet://state");
  EXPECT_EQ(seen[4].name, "usage://changed");
  EXPECT_EQ(extra->events().size(), 4u);
}

TEST(EventSink, OneLargePushFlushesAtOnceWithoutADelayedFlush) {
  auto rec = std::make_shared<Recorder>();
  auto sink = event_sink::engine_event_sink(rec);
  std::string big(100'000, 'x');
  sink->push(json(big));
  // emitted on the pushing thread, before push returned
  auto seen = rec->events();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].name, "engine://event");
  EXPECT_EQ(seen[0].payload, "[\"" + big + "\"]");

  std::this_thread::sleep_for(60ms);
  EXPECT_EQ(rec->events().size(), 1u);

  // several pushes reaching the threshold together; the long delay keeps the
  // first push's timed flush out of the way on a loaded machine
  auto slow = EventSink::create(rec, "terminal://output", 10s);
  for (int i = 0; i < 3; ++i) slow->push(json{{"i", i}, {"pad", std::string(30'000, 'p')}});
  seen = rec->events();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(json::parse(seen[1].payload).size(), 3u);
}

TEST(EventSink, WrittenValuesJoinTheBatchInOrderAndCountTowardsItsSize) {
  // Through an emitter with two targets, so the batch handed over whole is
  // still seen alike by both.
  auto first = std::make_shared<Recorder>();
  auto second = std::make_shared<Recorder>();
  auto emitter = std::make_shared<event_sink::EventEmitter>(first);
  emitter->add_target(second);
  auto sink = EventSink::create(emitter, "terminal://output", 10s);
  std::string big(70'000, 'w');
  sink->push_serialized("1");
  // A hint smaller than the value only costs a larger buffer.
  sink->push_written(4, [&](std::string& out) { out += "\"" + big + "\""; });
  auto seen = first->events();
  ASSERT_EQ(seen.size(), 1u);  // the written value's size reached the threshold
  EXPECT_EQ(seen[0].payload, "[1,\"" + big + "\"]");
  sink->push_written(16, [](std::string& out) { out += R"({"w":2})"; });
  sink->push(json{{"p", 3}});
  sink->flush();
  seen = first->events();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].payload, R"([{"w":2},{"p":3}])");
  auto other = second->events();
  ASSERT_EQ(other.size(), 2u);
  EXPECT_EQ(other[0].payload, seen[0].payload);
  EXPECT_EQ(other[1].payload, seen[1].payload);
}

// A target that keeps some batches it is handed whole and lets the others go.
class Keeper : public event_sink::EmitTarget {
 public:
  void emit(std::string_view, std::string_view payload) override { texts.emplace_back(payload); }
  void take_batch(std::string_view, event_sink::BatchText payload) override {
    texts.push_back(*payload);
    if (texts.size() % 2) held.emplace_back(texts.size() - 1, std::move(payload));
  }
  std::vector<std::string> texts;
  std::vector<std::pair<std::size_t, event_sink::BatchText>> held;
};

TEST(EventSink, BatchesLetGoAreWrittenAgainWhileHeldOnesStayAsTheyWere) {
  auto keeper = std::make_shared<Keeper>();
  auto sink = EventSink::create(keeper, "terminal://output", 10s);
  // Each value fills a batch on its own; smaller ones in between go into a
  // batch that started in a reused text.
  for (int i = 0; i < 40; ++i) {
    sink->push_written(70'000, [&](std::string& out) { out += json(std::string(70'000 + i, char('a' + i % 26))).dump(); });
    sink->push(json{{"small", i}});
    if (i % 3 == 0) sink->flush();
  }
  sink->flush();
  // Every batch as it arrived is a JSON array of what was pushed, in order.
  std::vector<json> values;
  for (auto& t : keeper->texts) {
    auto batch = json::parse(t);
    ASSERT_TRUE(batch.is_array());
    for (auto& v : batch) values.push_back(v);
  }
  ASSERT_EQ(values.size(), 80u);
  for (int i = 0; i < 40; ++i) {
    EXPECT_EQ(values[2 * i], std::string(70'000 + i, char('a' + i % 26))) << i;
    EXPECT_EQ(values[2 * i + 1], json({{"small", i}})) << i;
  }
  // What a target still holds was never written into again.
  for (auto& [index, text] : keeper->held) EXPECT_EQ(*text, keeper->texts[index]) << index;
}

TEST(EventSink, TwoPushesAMillisecondApartGiveOneDelayedEmit) {
  auto rec = std::make_shared<Recorder>();
  auto sink = event_sink::engine_event_sink(rec);
  runtime::spawn([] {});  // the runtime's threads exist before the clock starts
  auto start = Clock::now();
  sink->push(json{{"seq", 1}});
  std::this_thread::sleep_for(1ms);
  sink->push(json{{"seq", 2}});
  auto second_pushed = Clock::now();
  ASSERT_TRUE(rec->wait_for(1));
  auto seen = rec->events();
  if (seen[0].at < second_pushed) GTEST_SKIP() << "the machine was too loaded to push twice within 16 ms";
  EXPECT_EQ(seen[0].payload, R"([{"seq":1},{"seq":2}])");
  auto after = std::chrono::duration_cast<std::chrono::milliseconds>(seen[0].at - start);
  EXPECT_GE(after.count(), 15);
  EXPECT_LT(after.count(), 1000);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(rec->events().size(), 1u);
}

// The timer armed by a batch that its size then flushed still waits when the
// next batch begins; that batch goes out a whole delay after its own first
// value, neither with the earlier timer nor never.
TEST(EventSink, ABatchBegunAfterASizeFlushWaitsItsOwnDelay) {
  auto rec = std::make_shared<Recorder>();
  // A long delay, so that a loaded machine's late wake-up from the short
  // sleep does not let the first timer come before the size flush.
  auto sink = EventSink::create(rec, "terminal://output", 1000ms);
  runtime::spawn([] {});
  sink->push(json("first"));
  std::this_thread::sleep_for(50ms);
  sink->push(json(std::string(70'000, 'x')));  // flushes the batch by its size
  ASSERT_EQ(rec->events().size(), 1u);
  auto pushed = Clock::now();
  sink->push(json("late"));
  ASSERT_TRUE(rec->wait_for(2, 5000ms));
  auto seen = rec->events();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].payload, R"(["late"])");
  EXPECT_GE(seen[1].at - pushed, 1000ms);
  // and a burst of size flushes leaves its last small batch to the timer
  for (int i = 0; i < 50; ++i) sink->push(json(std::string(70'000, char('a' + i % 26))));
  sink->push(json("tail"));
  ASSERT_TRUE(rec->wait_for(53, 5000ms));
  EXPECT_EQ(rec->events().back().payload, R"(["tail"])");
}

TEST(EventSink, EmptyFlushesAndUnserialisablePayloadsLeaveBatchesIntact) {
  auto rec = std::make_shared<Recorder>();
  auto sink = EventSink::create(rec, "terminal://output", 40ms);
  sink->flush();
  sink->flush_now();
  EXPECT_TRUE(rec->events().empty());

  sink->push(json("a"));
  sink->push(json(std::string("\xc3(")));  // not UTF-8: dropped
  sink->push(json("b"));
  ASSERT_TRUE(rec->wait_for(1));
  EXPECT_EQ(rec->events()[0].payload, R"(["a","b"])");

  // a flush by hand takes the batch; the delayed flush then finds nothing
  sink->push(json(1));
  sink->flush_now();
  EXPECT_EQ(rec->events().size(), 2u);
  std::this_thread::sleep_for(80ms);
  EXPECT_EQ(rec->events().size(), 2u);
  // and the cleared mark lets the next push schedule a flush again
  sink->push(json(2));
  ASSERT_TRUE(rec->wait_for(3));
  auto seen = rec->events();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[1].payload, "[1]");
  EXPECT_EQ(seen[2].payload, "[2]");
}

TEST(EventSink, ConcurrentPushesArriveInPushOrderPerSink) {
  auto rec = std::make_shared<Recorder>();
  // a short delay makes timed flushes race threshold flushes all the time
  std::vector<std::shared_ptr<EventSink>> sinks{event_sink::engine_event_sink(rec),
                                                EventSink::create(rec, "terminal://output", 100us)};
  constexpr int kThreads = 4, kPerThread = 25'000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::string pad(300, 'x');
      for (int i = 0; i < kPerThread; ++i)
        for (auto& s : sinks)
          s->push_serialized(fmt::format(R"({{"t":{},"i":{},"pad":"{}"}})", t, i, pad.substr(0, i % 300)));
    });
  }
  for (auto& th : threads) th.join();
  for (auto& s : sinks) s->flush();

  for (auto& s : sinks) {
    std::vector<int> next(kThreads, 0);
    std::size_t batches = 0;
    for (auto& e : rec->events()) {
      if (e.name != s->name()) continue;
      ++batches;
      ASSERT_TRUE(e.payload.starts_with("[{") && e.payload.ends_with("}]"));
      // each element is {"t":T,"i":I,"pad":"x..."}
      for (std::size_t at = e.payload.find("{\"t\":"); at != std::string::npos;
           at = e.payload.find("{\"t\":", at + 1)) {
        int t = std::atoi(e.payload.c_str() + at + 5);
        int i = std::atoi(e.payload.c_str() + e.payload.find("\"i\":", at) + 4);
        ASSERT_EQ(i, next[t]) << s->name() << " thread " << t;
        ++next[t];
      }
    }
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(next[t], kPerThread) << s->name();
    if (s->delay() >= 16ms) {
      EXPECT_LT(batches, std::size_t(kThreads * kPerThread / 10)) << "batching collapsed";
    }
  }
}

TEST(AppState, SinksEmitThroughTheEmitterToTheDesktop) {
  auto desktop = std::make_shared<Recorder>();
  auto state = app::make_app_state(nullptr, desktop);
  ASSERT_TRUE(state->emitter);
  struct Expect {
    std::shared_ptr<EventSink> sink;
    const char* name;
    std::chrono::nanoseconds delay;
  };
  const Expect sinks[] = {{state->engine_sink, "engine://event", 16ms},
                          {state->terminal_sink, "terminal://output", 32ms},
                          {state->plugin_agent_sink, "plugin-agent://event", 32ms},
                          {state->mission_agent_sink, "mission-agent://event", 32ms}};
  for (auto& e : sinks) {
    ASSERT_TRUE(e.sink) << e.name;
    EXPECT_EQ(e.sink->name(), e.name);
    EXPECT_EQ(e.sink->delay(), e.delay) << e.name;
    e.sink->push(json{{"from", e.name}});
    e.sink->flush_now();
  }
  auto seen = desktop->events();
  ASSERT_EQ(seen.size(), 4u);
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(seen[i].name, sinks[i].name);
    EXPECT_EQ(json::parse(seen[i].payload)[0]["from"], sinks[i].name);
  }
}
