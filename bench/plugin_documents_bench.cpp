// Plugin documents: a versioned 4 KiB write with both locks, a list of 10,000
// documents beside `find` on the same folder, and the move of 1,000 documents
// of 64 KiB to a custom root beside `cp -r` of the same tree.
#include <filesystem>
#include <optional>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "common.hpp"
#include "plugins/storage.hpp"
#include "tool_run.hpp"

namespace {

namespace fs = std::filesystem;
namespace pst = plugins::storage;

// Times three document operations against a temporary data root: repeated versioned writes, a
// listing and a change of storage location. The fixture writes a plugins.json that grants one
// plugin storage, and each storage call is given that path and the roots, so the fixture must be
// built first. The listing and the move add up their own seconds apart from those of an outside
// tool, and both sums go to a shared helper that reports them side by side.
struct DocumentsBench {
  explicit DocumentsBench(bench_common::BenchDir& dir)
      : state(dir.path / "app" / "plugins.json"), roots{dir.path / "app", dir.path / "program"} {
    bench_common::put(state, R"({"plugins":{"bench.docs":{"version":"1.0.0","enabled":true,"source":"local",)"
                             R"("permissions":["plugin.storage"],"quarantined":false,"lastError":null,)"
                             R"("installedAt":1}}})");
  }
  fs::path state;
  pst::StorageRoots roots;
};

void BM_DocumentVersionedWrite4KiB(benchmark::State& state) {
  bench_common::BenchDir dir("orvane-docs-bench");
  DocumentsBench b(dir);
  const std::string body(4096, 'd');
  // Empty for the first write; after that it carries the version returned by one write into the
  // next, so the writes form a chain and cannot be reordered.
  std::optional<std::string> version;
  int n = 0;
  double total_s = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 1000; ++i) {
      auto content = body;
      // The first letter cycles from a to z, so neighbouring writes differ in content: n = 27
      // gives 'b'.
      content[0] = char('a' + (n++ % 26));
      auto r = pst::write_text_atomic(b.state, b.roots, "bench.docs", "notes/doc.md", content, version);
      // A call can succeed and still report that nothing was written; either case ends the
      // benchmark.
      if (!r || !r->written) return state.SkipWithError("write failed");
      version = r->version;
    }
    total_s += bench_tool::seconds_since(start);
  }
  // Total seconds become microseconds per write: 3 iterations of 1,000 writes in 0.6 s give 200.
  state.counters["per_write_us"] = total_s * 1e6 / (1000.0 * static_cast<double>(state.iterations()));
}
BENCHMARK(BM_DocumentVersionedWrite4KiB)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_DocumentList10000(benchmark::State& state) {
  bench_common::BenchDir dir("orvane-docs-bench");
  DocumentsBench b(dir);
  const auto folder = pst::plugin_documents_dir(b.roots.data, "bench.docs");
  // Fifty folders of 200 documents each; i = 123 becomes d23/n00123.md.
  for (int i = 0; i < 10000; ++i) bench_common::put(folder / fmt::format("d{:02}/n{:05}.md", i % 50, i), "x");
  double ours_s = 0, tool_s = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    auto listed = pst::list_documents(b.state, b.roots, "bench.docs", std::nullopt);
    ours_s += bench_tool::seconds_since(start);
    if (!listed || listed->size() != 10000) return state.SkipWithError("list failed");
    // find runs with the benchmark's clock stopped, and its seconds are summed separately from the
    // listing's.
    state.PauseTiming();
    auto t = bench_tool::run_tool({"find", folder.string(), "-type", "f"}, dir.path);
    if (!t.ok) return state.SkipWithError("find failed");
    tool_s += t.seconds;
    state.ResumeTiming();
  }
  bench_tool::ms_beside_tool(state, ours_s, tool_s, "find");
}
BENCHMARK(BM_DocumentList10000)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_DocumentMove1000x64KiB(benchmark::State& state) {
  bench_common::BenchDir dir("orvane-docs-bench");
  DocumentsBench b(dir);
  const std::string body(64 << 10, 'm');
  double ours_s = 0, tool_s = 0;
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const auto from = pst::plugin_documents_dir(b.roots.data, "bench.docs");
    // Each round starts from an empty folder, so exactly the 1,000 files written next are copied
    // and moved.
    fs::remove_all(from);
    for (int i = 0; i < 1000; ++i) bench_common::put(from / fmt::format("d{:02}/n{:04}.md", i % 20, i), body);
    // The copy has to run before the move, while the tree is still in the data root. The round
    // number gives cp a target that does not exist yet; into an existing folder it would nest the
    // tree one level deeper.
    auto t = bench_tool::run_tool({"cp", "-r", from.string(), (dir.path / fmt::format("cp-{}", round)).string()},
                                  dir.path);
    if (!t.ok) return state.SkipWithError("cp failed");
    tool_s += t.seconds;
    // round is raised only here, so the copy and the custom root of one round share a number.
    const auto custom = dir.path / fmt::format("custom-{}", round++);
    state.ResumeTiming();
    auto start = std::chrono::steady_clock::now();
    auto moved = pst::select_location(b.state, b.roots, "bench.docs", pst::StorageLocationKind::Custom, custom.string());
    ours_s += bench_tool::seconds_since(start);
    if (!moved) return state.SkipWithError(moved.error().c_str());
    state.PauseTiming();
    // Back to the data root for the next round, outside the figure.
    auto back = pst::select_location(b.state, b.roots, "bench.docs", pst::StorageLocationKind::Data, std::nullopt);
    if (!back) return state.SkipWithError(back.error().c_str());
    state.ResumeTiming();
  }
  bench_tool::ms_beside_tool(state, ours_s, tool_s, "cp_r");
}
BENCHMARK(BM_DocumentMove1000x64KiB)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
