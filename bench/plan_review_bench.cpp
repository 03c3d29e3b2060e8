// Plan reviews: listing a session with 1,000 revisions (beside the sqlite3
// tool on the same file), and an approval delivered over a child's stdin.
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "db/db.hpp"
#include "engine/run/decisions.hpp"
#include "engine/run/plan_review.hpp"
#include "engine/run/reader.hpp"
#include "platform/process.hpp"

namespace {

namespace fs = std::filesystem;

// Times two paths through plan reviews, each on a fresh database in a temporary directory. The
// listing benchmark fills one session, reads its reviews back and turns them into JSON, then runs
// the sqlite3 tool on the same file. The approval benchmark raises a review, approves it and waits
// for the line to come back from a child process, so registry, store and stdin slot are wired
// together before its loop starts. Both declare the directory first: locals are destroyed in
// reverse order, so the folder is removed after the store handle is gone.
struct PlanBenchDir {
  PlanBenchDir() {
    auto pattern = (fs::temp_directory_path() / "orvane-plan-bench-XXXXXX").string();
    // mkdtemp replaces the X characters in the string's own buffer, so pattern holds the real name
    // only after success; on failure path stays empty.
    if (::mkdtemp(pattern.data())) path = pattern;
  }
  ~PlanBenchDir() {
    // The error_code overload reports a failed removal here instead of throwing out of a
    // destructor.
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  fs::path path;
};

engine::PlanReview bench_review(const std::string& plan_id) {
  engine::PlanReview r;
  r.plan_id = plan_id;
  r.engine = "omp";
  r.session_id = "s";
  r.workspace_path = "/w";
  r.run_id = "run-b";
  r.title = "Plan";
  r.content = std::string(400, 'p');
  // Computed from the content just set, so it must stay below that assignment.
  r.content_hash = engine::plan_review::content_hash(r.content);
  r.complete = true;
  r.exec_permission = "auto";
  return r;
}

void BM_ListPlanReviews1000(benchmark::State& state) {
  PlanBenchDir dir;
  auto store = db::Db::open_with_schema(dir.path / "app.db");
  if (!store) return state.SkipWithError(store.error().c_str());
  // i % 100 spreads the calls over 100 plan ids, ten calls each: plan-7 is recorded at i = 7, 107
  // and so on up to 907.
  for (int i = 0; i < 1000; ++i) (void)engine::plan_review::record_revision(**store, bench_review(fmt::format("plan-{}", i % 100)));
  for (auto _ : state) {
    auto listed = engine::plan_review::list_reviews(**store, "omp", "s");
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const auto& r : *listed) out.push_back(engine::plan_review_json(r));
    // DoNotOptimize keeps the serialised string from being optimised away, so the cost of dump
    // stays in the figure.
    benchmark::DoNotOptimize(out.dump());
  }
  // The same rows as JSON from the sqlite3 tool.
  auto cmd = fmt::format("sqlite3 -json '{}' \"SELECT * FROM plan_reviews WHERE engine='omp' AND session_id='s' "
                         "ORDER BY plan_id, revision\" > /dev/null",
                         (dir.path / "app.db").string());
  // The tool runs after the benchmark loop, so its time reaches only the counter and the label; 20
  // runs totalling 60 ms would give 3 ms.
  const int runs = 20;
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < runs; ++i)
    if (std::system(cmd.c_str()) != 0) return state.SkipWithError("sqlite3 failed");
  double tool_ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count() / runs;
  state.counters["sqlite3_ms"] = tool_ns / 1e6;
  state.SetLabel(fmt::format("sqlite3 -json on the same rows: {:.2f} ms per run (process start included)", tool_ns / 1e6));
}
BENCHMARK(BM_ListPlanReviews1000)->Unit(benchmark::kMillisecond);

// decide, deliver to a child (cat) over its stdin, read the line back from its stdout.
void BM_ApproveOverStdin(benchmark::State& state) {
  PlanBenchDir dir;
  auto store = db::Db::open_with_schema(dir.path / "app.db");
  if (!store) return state.SkipWithError(store.error().c_str());
  auto reg = std::make_shared<engine::Registries>();
  platform::process::SpawnOptions o;
  // cat copies its input to its output, so a line read back shows that the approval reached the
  // child.
  o.program = "/bin/cat";
  o.stdin_mode = platform::process::Stdio::Pipe;
  o.stdout_mode = platform::process::Stdio::Pipe;
  auto group = platform::process::KillGroup::create();
  o.group = *group;
  auto child = platform::process::spawn(o);
  if (!child) return state.SkipWithError(child.error().c_str());
  // Taken before the child is moved into the run handles; from here this function reads the
  // descriptor and closes it at the end.
  int out_fd = child->release_stdout();
  // Also has to come before the move below, since it works on the child itself; the slot then goes
  // into the registered handles.
  auto slot = engine::reader::hand_off_stdin(*child, std::nullopt, true);
  engine::registry::insert_live_session(*reg, "run-b", engine::RunHandles::for_child("run-b", std::move(*child), *group, slot));
  engine::reader::RunReaderContext run;
  run.engine = "omp";
  // The same run id stands in bench_review, in the registry entry and here; change all three
  // together.
  run.run_id = "run-b";
  run.registry = reg;
  run.plan_review_store = *store;
  engine::reader::RunEventContext ctx;
  engine::PlanDecisionServices services{reg, *store, nullptr};
  nlohmann::ordered_json context{{"route", "stdin"}, {"frames", {{"approve", {{"type", "approve"}}}}}};
  char buf[256];
  int n = 0;
  for (auto _ : state) {
    // Raising the review is setup and stays off the clock. n gives each round a new id (p0, p1,
    // ...), so the decision below can always name revision 1.
    state.PauseTiming();
    auto id = fmt::format("p{}", n++);
    engine::reader::normalize_engine_record(
        run, ctx, engine::record::PlanReviewRaised{context, std::make_shared<engine::PlanReview>(bench_review(id))});
    state.ResumeTiming();
    auto done = engine::respond_plan_review(services, id, 1, engine::PlanDecision::Approve, std::nullopt);
    if (!done) return state.SkipWithError(done.error().c_str());
    // A pipe read may return only part of a line, so reading goes on until a chunk ends in a
    // newline. Earlier chunks may be overwritten because only the last byte is looked at.
    for (;;) {
      auto got = ::read(out_fd, buf, sizeof buf);
      if (got <= 0) return state.SkipWithError("the child closed its output");
      if (buf[got - 1] == '\n') break;
    }
  }
  ::close(out_fd);
}
BENCHMARK(BM_ApproveOverStdin)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace
