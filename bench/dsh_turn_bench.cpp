// The DSH turn against the scripted host: the relay of 100,000 streamed text
// chunks into run events, and how soon an interrupt reaches the host as
// session/cancel.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "common.hpp"
#include "core/event_sink.hpp"
#include "dsh_fake.hpp"
#include "dsh_host/manager.hpp"
#include "engine/agents/dsh/images.hpp"
#include "engine/agents/dsh/session.hpp"
#include "engine/run/registry.hpp"
#include "util/base64.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using WallClock = std::chrono::system_clock;

using bench_common::CountingTarget;
using bench_common::peak_rss_kib;
long long now_us() {
  return std::chrono::duration_cast<std::chrono::microseconds>(WallClock::now().time_since_epoch()).count();
}

std::string ok(const ordered_json& value) {
  return ordered_json{{"type", "server-response"}, {"result", {{"ok", true}, {"value", value}}}}.dump();
}
ordered_json item(const std::string& stream, const ordered_json& value) {
  return {{"type", "item"}, {"streamId", stream}, {"value", value}};
}

struct TurnBench {
  dsh_bench::Scratch scratch;
  dsh_bench::Fake fake;
  fs::path files = scratch.dir / "scenario";
  std::shared_ptr<CountingTarget> target = std::make_shared<CountingTarget>();
  std::shared_ptr<event_sink::EventSink> sink = event_sink::engine_event_sink(target);
  std::shared_ptr<engine::Registries> runs = std::make_shared<engine::Registries>();
  std::shared_ptr<dsh_host::DshHostState> host = std::make_shared<dsh_host::DshHostState>();

  bool start(const ordered_json& after_prompt) {
    fs::create_directories(files);
    ordered_json replies = {{"workspace/create", {{"status", 200}, {"body", ok({{"workspace", {{"workspaceId", "w"}}}})}}},
                            {"session/create", {{"status", 200}, {"body", ok({{"sessionId", "s"}})}}},
                            {"session/prompt", {{"status", 200}, {"body", ok(nullptr)}}},
                            {"session/cancel", {{"status", 200}, {"body", ok(nullptr)}}}};
    ordered_json stream = {{"open",
                            {{"follow", {{{"json", item("follow", {{"type", "snapshot"}})}}}},
                             {"events", {{{"json", item("events", {{"type", "ready"}, {"clientId", "c"}})}}}}}},
                           {"after", {{"session/prompt", after_prompt}}}};
    std::ofstream(files / "replies.json") << replies.dump();
    std::ofstream(files / "stream.json") << stream.dump();
    if (!fake.start(std::map<std::string, std::string>{{"FAKE_DSH_REPLIES", (files / "replies.json").string()},
                     {"FAKE_DSH_STREAM", (files / "stream.json").string()},
                     {"FAKE_DSH_RECORD", (files / "record.jsonl").string()}}))
      return false;
    auto port = fake.origin.substr(fake.origin.rfind(':') + 1);
    std::ofstream(files / "settings.json") << ordered_json{{"dshPort", std::stoi(port)}}.dump();
    engine::dsh_session::TurnParams params;
    params.settings_path = files / "settings.json";
    engine::dsh_session::set_turn_params_for_tests(params);
    return true;
  }

  std::shared_ptr<engine::TaskHandle> run(const std::string& run_id, std::shared_ptr<std::atomic<bool>> cancel,
                                         std::vector<std::string> images = {}) {
    auto request = std::make_shared<engine::LaunchRequest>();
    request->workspace = scratch.dir;
    request->prompt = "go";
    request->images = std::move(images);
    request->model = "p/m";
    engine::RunHandles handles;
    handles.run_id = run_id;
    handles.pid = 9;
    handles.cancel = cancel;
    engine::registry::insert_live_session(*runs, run_id, handles);
    engine::SessionTaskInputs in;
    in.engine = "dsh";
    in.run_id = run_id;
    in.request = request;
    in.sink = sink;
    in.registry = runs;
    in.cancel = cancel;
    in.pid = 9;
    return engine::dsh_session::run_task_on(in, host);
  }

  // The wall-clock times the host recorded for the calls of a method.
  std::vector<long long> recorded(const std::string& method) {
    std::ifstream in(files / "record.jsonl");
    std::vector<long long> at;
    for (std::string line; std::getline(in, line);) {
      auto r = ordered_json::parse(line, nullptr, false);
      if (!r.is_discarded() && r.value("target", "") == "/api/" + method) at.push_back(r["at_us"]);
    }
    return at;
  }
  long long recorded_at(const std::string& method) {
    auto all = recorded(method);
    return all.empty() ? 0 : all.back();
  }
};

void wait_finished(const std::shared_ptr<engine::TaskHandle>& task) {
  while (!task->finished()) std::this_thread::sleep_for(std::chrono::microseconds(200));
}

// 100,000 text-delta chunks from the host through the relay and the normaliser
// into the event sink.
void BM_DshRelay100kDeltas(benchmark::State& state) {
  TurnBench b;
  constexpr int kChunks = 100000;
  ordered_json delta = item("follow", {{"type", "assistant-stream"},
                                       {"frame", {{"type", "chunk"}, {"chunk", {{"type", "text-delta"}, {"text", "0123456789abcdefghij"}}}}}});
  ordered_json end = item("follow", {{"type", "event"}, {"event", {{"type", "turn/end"}, {"data", nullptr}}}});
  if (!b.start({{{"repeat", kChunks}, {"json", delta}}, {{"json", end}}})) {
    state.SkipWithError("fake_dsh not built (build the tests first)");
    return;
  }
  int n = 0;
  for (auto _ : state) {
    auto before = peak_rss_kib();
    auto task = b.run("bench-relay-" + std::to_string(n++), std::make_shared<std::atomic<bool>>(false));
    wait_finished(task);
    auto finished = now_us();
    double secs = double(finished - b.recorded_at("session/prompt")) / 1e6;
    state.counters["frames_per_s"] = kChunks / secs;
    state.counters["relay_ms"] = secs * 1e3;
    state.counters["peak_rss_growth_KiB"] = double(peak_rss_kib() - before);
  }
  state.counters["event_batches"] = double(b.target->batches.load());
}
BENCHMARK(BM_DshRelay100kDeltas)->Unit(benchmark::kMillisecond)->Iterations(3);

// From interrupt_session to session/cancel at the host, on a turn whose host
// streams nothing after the prompt.
void BM_DshInterruptToCancel(benchmark::State& state) {
  TurnBench b;
  if (!b.start(ordered_json::array())) {
    state.SkipWithError("fake_dsh not built (build the tests first)");
    return;
  }
  std::vector<double> us;
  int n = 0;
  for (auto _ : state) {
    auto run_id = "bench-cancel-" + std::to_string(n++);
    auto before = b.recorded_at("session/prompt");
    auto task = b.run(run_id, std::make_shared<std::atomic<bool>>(false));
    while (b.recorded_at("session/prompt") == before) std::this_thread::sleep_for(std::chrono::microseconds(200));
    // the relay is under way; the interrupt lands at a different point of the tick each time
    std::this_thread::sleep_for(std::chrono::milliseconds(20 + (n * 37) % 150));
    auto t0 = now_us();
    (void)engine::interrupt_session(b.runs, run_id);
    wait_finished(task);
    us.push_back(double(b.recorded_at("session/cancel") - t0));
  }
  std::sort(us.begin(), us.end());
  state.counters["median_us"] = us[us.size() / 2];
  state.counters["max_us"] = us.back();
}
BENCHMARK(BM_DshInterruptToCancel)->Unit(benchmark::kMillisecond)->Iterations(20);

// 1,000 permission requests in a row, each answered "allowed-once" before the
// next frame is read.
void BM_DshApprovals1000(benchmark::State& state) {
  TurnBench b;
  ordered_json ask = item("events", {{"type", "waterfall"}, {"eventId", "e"}, {"event", "approval/request"},
                                     {"request", {{"tool", "Bash"}}}});
  ordered_json end = item("follow", {{"type", "event"}, {"event", {{"type", "turn/end"}, {"data", nullptr}}}});
  if (!b.start({{{"repeat", 1000}, {"json", ask}}, {{"json", end}}})) {
    state.SkipWithError("fake_dsh not built (build the tests first)");
    return;
  }
  for (auto _ : state) {
    auto task = b.run("bench-approvals", std::make_shared<std::atomic<bool>>(false));
    wait_finished(task);
    auto at = b.recorded("$events/result");
    if (at.size() < 1000) {
      state.SkipWithError("not every request was answered");
      break;
    }
    double secs = double(at.back() - at[at.size() - 1000]) / 1e6;
    state.counters["replies_per_s"] = 999 / secs;
  }
}
BENCHMARK(BM_DshApprovals1000)->Unit(benchmark::kMillisecond)->Iterations(1);

// A turn carrying an 8 MiB image file: from the start of the turn to the prompt
// at the host, and the peak memory growth it takes beside the image's size.
void BM_DshImage8MiB(benchmark::State& state) {
  TurnBench b;
  ordered_json end = item("follow", {{"type", "event"}, {"event", {{"type", "turn/end"}, {"data", nullptr}}}});
  if (!b.start({{{"json", end}}})) {
    state.SkipWithError("fake_dsh not built (build the tests first)");
    return;
  }
  std::string bytes(8 * 1024 * 1024, '\0');
  std::uint32_t x = 2463534242u;
  for (auto& c : bytes) {
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;
    c = char(x);
  }
  std::ofstream(b.scratch.dir / "big.png", std::ios::binary) << bytes;
  int n = 0;
  for (auto _ : state) {
    // The high-water mark starts again at the current size, so that earlier
    // work of the process does not hide the turn's own peak.
    { std::ofstream("/proc/self/clear_refs") << "5"; }
    auto before = peak_rss_kib();
    auto t0 = now_us();
    auto task = b.run("bench-image-" + std::to_string(n++), std::make_shared<std::atomic<bool>>(false),
                      {(b.scratch.dir / "big.png").string()});
    wait_finished(task);
    // Read before the host's record: its lines hold the request, image and all.
    const double growth = double(peak_rss_kib() - before);
    const double peak = double(peak_rss_kib());
    state.counters["to_prompt_ms"] = double(b.recorded_at("session/prompt") - t0) / 1e3;
    state.counters["peak_rss_growth_KiB"] = growth;
    state.counters["peak_rss_KiB"] = peak;
    state.counters["image_KiB"] = double(bytes.size()) / 1024;
    state.counters["growth_over_image"] = growth * 1024 / double(bytes.size());
  }
}
BENCHMARK(BM_DshImage8MiB)->Unit(benchmark::kMillisecond)->Iterations(1);  // the peak is the first turn's

// The prompt request of an 8 MiB image alone, in the same run both ways: as
// it was made before (the file read, then its base64 held in the request's
// value, dumped, the envelope's head put in front), against the file's bytes
// encoded straight into the body. Peak RSS growth of each.
void BM_DshImageRequestBody8MiB(benchmark::State& state) {
  dsh_bench::Scratch scratch;
  std::string bytes(8 * 1024 * 1024, '\0');
  std::uint32_t x = 88172645u;
  for (auto& c : bytes) {
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;
    c = char(x);
  }
  const auto file = scratch.dir / "big.png";
  std::ofstream(file, std::ios::binary) << bytes;
  const double image_kib = double(bytes.size()) / 1024;
  std::string().swap(bytes);
  auto growth_of = [](auto&& step) {
    { std::ofstream("/proc/self/clear_refs") << "5"; }
    const long before = peak_rss_kib();
    step();
    return double(peak_rss_kib() - before);
  };
  const ordered_json request = {{"requestId", "r"}, {"sessionId", "s"}, {"mode", "queue"}, {"content", nullptr}};
  std::size_t sizes[2] = {0, 0};
  for (auto _ : state) {
    const double held = growth_of([&] {
      auto loaded = engine::dsh_images::load_images({file.string()}, scratch.dir);
      for (auto& image : *loaded)
        if (!image.encoded) image.data = util::base64_encode(image.data), image.encoded = true;
      ordered_json whole = request;
      whole["content"] = engine::dsh_images::prompt_content("go", std::move(*loaded));
      ordered_json args = {{"request", std::move(whole)}};
      // As the body was made before: the arguments dumped, the head put in front.
      std::string body = args.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
      body.insert(0, std::string(96, 'h'));
      sizes[0] = body.size();
    });
    const double in_place = growth_of([&] {
      auto loaded = engine::dsh_images::load_images({file.string()}, scratch.dir);
      std::string body;
      engine::dsh_images::append_prompt_args(body, request, "go", std::move(*loaded));
      sizes[1] = body.size();
    });
    state.counters["image_KiB"] = image_kib;
    state.counters["held_growth_KiB"] = held;
    state.counters["held_over_image"] = held / image_kib;
    state.counters["in_place_growth_KiB"] = in_place;
    state.counters["in_place_over_image"] = in_place / image_kib;
  }
  if (sizes[0] == 0 || sizes[1] == 0) state.SkipWithError("no body");
}
BENCHMARK(BM_DshImageRequestBody8MiB)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
