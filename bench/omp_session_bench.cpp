// oh-my-pi's plan elicitation: from the agent's line to the `plan_review`
// event the front end receives (the decoded request, the plan read and
// checked, the revision stored in app.db, the event through the batching sink).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>

#include "core/event_sink.hpp"
#include "core/state.hpp"
#include "db/db.hpp"
#include "engine/acp/session_task.hpp"
#include "engine/agents/pi_family/omp_plan_review.hpp"
#include "engine/agents/pi_family/omp_session.hpp"
#include "engine/run/registry.hpp"
#include "platform/env.hpp"

namespace {

namespace fs = std::filesystem;
using engine::omp_acp::Json;

// Counts the `plan_review` events it is handed.
class ReviewCounter : public event_sink::EmitTarget {
 public:
  // The match is on raw text, so it relies on the payload being written without a space after the
  // colon. Other events pass uncounted. The lock is released before the notify, so a woken waiter
  // does not run straight into a held mutex.
  void emit(std::string_view, std::string_view payload) override {
    if (payload.find(R"("kind":"plan_review")") == std::string_view::npos) return;
    {
      std::lock_guard lock(mutex_);
      ++seen_;
    }
    changed_.notify_all();
  }
  // Waits for a running total, not for the next event. The count is tested before sleeping, so an
  // event that arrived before this call still satisfies it. There is no timeout.
  void wait_for(std::size_t n) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return seen_ >= n; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t seen_ = 0;
};

void BM_OmpElicitationToEvent(benchmark::State& state) {
  std::string templ = (fs::temp_directory_path() / "omp-session-bench-XXXXXX").string();
  if (!::mkdtemp(templ.data())) return state.SkipWithError("mkdtemp failed");
  const fs::path dir = templ;
  // Declared before the variable is set and the database opened, so each later exit resets the
  // environment, and the objects declared after it are destroyed before the folder is deleted.
  struct Remove {
    fs::path p;
    ~Remove() {
      platform::env::reset("PI_CODING_AGENT_DIR");
      std::error_code ec;
      fs::remove_all(p, ec);
    }
  } remove{dir};
  platform::env::set("PI_CODING_AGENT_DIR", (dir / "agent").string());
  const auto ws = dir / "ws";
  fs::create_directories(ws);
  // Has to follow the env::set above, because the look-up settings are taken from the environment.
  // Asking the engine for the folder name puts the plan where its own look-up will search.
  auto name = engine::omp_acp::session_folder_name(ws, engine::omp_acp::plan_lookup_from_environment());
  auto local = dir / "agent" / "sessions" / name / "2026_S1" / "local";
  fs::create_directories(local);
  std::string plan = "# The plan\n";
  for (int i = 0; i < 40; ++i) plan += "step " + std::to_string(i) + " of the plan\n";
  std::ofstream(local / "PLAN.md") << plan;
  std::string preview;
  std::size_t at = 0;
  for (int i = 0; i < 12; ++i) at = plan.find('\n', at) + 1;
  // Twelve lines of the plan, the heading and steps 0 to 10, followed by the ellipsis line.
  preview = plan.substr(0, at - 1) + "\n…";

  auto db = db::Db::open_with_schema(dir / "app.db");
  if (!db) return state.SkipWithError(db.error().c_str());
  auto counter = std::make_shared<ReviewCounter>();
  auto app = app::make_app_state(*db, counter);
  app->runs = std::make_shared<engine::Registries>();
  engine::RunHandles handles;
  handles.run_id = "run-b";
  handles.pid = 7;
  // The same run id and pid go into the turn's inputs below, so the turn belongs to a run the
  // registry lists as live.
  engine::registry::insert_live_session(*app->runs, "run-b", handles);

  engine::SessionTaskInputs in;
  in.engine = "omp";
  in.run_id = "run-b";
  in.sink = app->engine_sink;
  in.registry = app->runs;
  in.db = app->db;
  in.pid = 7;
  engine::acp::AcpTurn turn(std::move(in));
  engine::omp_acp::OmpTurnState turn_state;
  // Holds plain pointers to the turn and its state, so both must outlive every
  // handle_agent_message call.
  engine::omp_acp::MessageContext context{&turn, &turn_state, ws, "S1"};

  Json request = {{"jsonrpc", "2.0"},
                  {"id", 1},
                  {"method", "elicitation/create"},
                  {"params",
                   {{"mode", "form"},
                    {"message", "Approve plan \"The plan\" and start implementation?\n\n" + preview},
                    {"requestedSchema", {{"properties", {{"value", {{"enum", {"Approve and execute", "Refine plan"}}}}}}}}}}};
  // Serialised once outside the loop. Parsing the line is part of the timed work, building it is
  // not.
  const std::string line = request.dump();
  std::size_t raised = 0;
  for (auto _ : state) {
    auto message = engine::acp::decode_acp_message(Json::parse(line));
    benchmark::DoNotOptimize(engine::omp_acp::handle_agent_message(context, message));
    // Both totals start at zero in each call of this function: the first pass waits for 1, the
    // second for 2. Each pass therefore ends only when its own event has come through the sink.
    counter->wait_for(++raised);
  }
}
// Real time is needed because a thread asleep in wait_for uses no processor time.
BENCHMARK(BM_OmpElicitationToEvent)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace
