// The reading of a call's envelope on its own, beside what the one-thread
// echo server of the bridge benchmarks does with the same text: a search for
// `"id":` and one for `"cmd":"` and the ends of their values, which checks
// nothing. Both read the text the benchmark client writes (the members in
// name order, the id growing) and the order pages write; the reader also
// checks that the text is UTF-8, as the bridge asks of it.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "common.hpp"
#include "util/message_json.hpp"

namespace {

std::vector<std::string> calls_as(bool page_order) {
  std::vector<std::string> texts;
  for (int i = 0; i < 4096; ++i) {
    const auto id = std::to_string(120'000 + i);
    texts.push_back(page_order ? R"({"type":"invoke","id":)" + id + R"(,"cmd":"host_app_version","args":{}})"
                               : R"({"args":{},"cmd":"host_app_version","id":)" + id + R"(,"type":"invoke"})");
  }
  return texts;
}

// Nanoseconds a text, over every text `n` times.
template <class F>
double ns_per_text(const std::vector<std::string>& texts, int n, F&& read) {
  auto t0 = std::chrono::steady_clock::now();
  for (int r = 0; r < n; ++r)
    for (const auto& t : texts) read(std::string_view(t));
  return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count() /
         (double(n) * double(texts.size()));
}

void BM_CallEnvelopeBesideKeySearch(benchmark::State& state) {
  const bool page_order = state.range(0) == 1;
  const auto texts = calls_as(page_order);
  std::size_t sink = 0;
  auto reader = [&](std::string_view t) {
    std::optional<util::message_json::Call<nlohmann::ordered_json>> call;
    if (util::message_json::read_checked_lean_call(t, call) && call) sink += call->cmd.size() + call->args_empty;
  };
  auto search = [&](std::string_view t) {
    auto id_at = t.find(R"("id":)");
    auto cmd_at = t.find(R"("cmd":")");
    if (id_at == std::string_view::npos || cmd_at == std::string_view::npos) return;
    auto id = t.substr(id_at + 5, t.find_first_of(",}", id_at + 5) - id_at - 5);
    cmd_at += 7;
    sink += id.size() + t.find('"', cmd_at) - cmd_at;
  };
  std::vector<double> ours, base, paired;
  for (auto _ : state) {
    for (int round = 0; round < 9; ++round) {
      double a = 0, b = 0;
      if (round % 2) {
        b = ns_per_text(texts, 200, search);
        a = ns_per_text(texts, 200, reader);
      } else {
        a = ns_per_text(texts, 200, reader);
        b = ns_per_text(texts, 200, search);
      }
      ours.push_back(a);
      base.push_back(b);
      paired.push_back(a / b);
    }
  }
  benchmark::DoNotOptimize(sink);
  const double a = bench_common::median(ours), b = bench_common::median(base);
  auto [lo, hi] = std::minmax_element(paired.begin(), paired.end());
  double load[1] = {0};
  (void)::getloadavg(load, 1);
  std::fprintf(stderr,
               "a call's envelope read and checked, %s: %.1f ns beside %.1f ns for the echo server's two key "
               "searches, ratio %.2f (rounds %.2f-%.2f of %zu); load %.1f\n",
               page_order ? "members as pages write them" : "members in name order", a, b, a / b, *lo, *hi,
               paired.size(), load[0]);
  state.counters["reader_ns"] = a;
  state.counters["key_search_ns"] = b;
  state.counters["reader_over_search"] = a / b;
}
BENCHMARK(BM_CallEnvelopeBesideKeySearch)->Arg(0)->Arg(1)->ArgName("page_order")->Iterations(1)->UseRealTime();

}  // namespace
