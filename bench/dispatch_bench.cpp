// The dispatcher's own cost: name lookup, argument checking and the answer,
// for a sync command answered in place and an async one answered from the runtime.
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <mutex>

#include <nlohmann/json.hpp>

#include "core/dispatch.hpp"
#include "core/dispatch_registry.hpp"
#include "core/state.hpp"

namespace {

void BM_InvokeSyncCommand(benchmark::State& st) {
  app::AppState state;
  const nlohmann::json args = {{"html", "<p>x</p>"}};
  for (auto _ : st) {
    std::string token;
    dispatch::invoke(state, {"artifact_document_create", args, false, {}},
                     [&](dispatch::Reply r) { token = r->get<std::string>(); });
    dispatch::invoke(state, {"artifact_document_release", {{"token", token}}, false, {}}, [](dispatch::Reply) {});
  }
  st.SetItemsProcessed(st.iterations() * 2);
}
BENCHMARK(BM_InvokeSyncCommand);

// Near the end of the dispatch order: the longest name scan of a sync command.
void BM_InvokeLateSyncCommand(benchmark::State& st) {
  app::AppState state;
  for (auto _ : st)
    dispatch::invoke(state, {"remote_control_active", nlohmann::json::object(), false, {}}, [](dispatch::Reply) {});
  st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_InvokeLateSyncCommand);

void BM_InvokeAsyncRoundTrip(benchmark::State& st) {
  app::AppState state;
  std::mutex m;
  std::condition_variable cv;
  dispatch::testing::ScopedHandler quick("list_engines", [](dispatch::Context&, const dispatch::json&) -> dispatch::Reply {
    return nullptr;
  });
  for (auto _ : st) {
    bool done = false;
    dispatch::invoke(state, {"list_engines", nlohmann::json::object(), false, {}}, [&](dispatch::Reply) {
      std::lock_guard lock(m);
      done = true;
      cv.notify_one();
    });
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return done; });
  }
  st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_InvokeAsyncRoundTrip);

}  // namespace
