/*
 * Takes a run from its arguments to the spawner. Readers turn strict JSON into arguments,
 * send_message makes a start request of them, and start_run either writes the prompt into a live
 * process or admits a new run and hands it on. Admission puts a placeholder into the shared run
 * registry before the spawner is called, and a failed spawn takes it out again. The spawner can be
 * replaced through a global guarded by its own mutex.
 */
#include "engine/start_run.hpp"

#include <algorithm>
#include <future>
#include <mutex>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/runtime.hpp"
#include "core/state.hpp"
#include "engine/run/adapter.hpp"
#include "engine/run/images.hpp"
#include "engine/run/registry.hpp"
#include "engine/spawn_run.hpp"
#include "util/arg_record.hpp"
#include "util/json_member.hpp"
#include "util/utf8.hpp"

namespace engine {

namespace sj = util::strict_json;

namespace {

std::mutex g_spawn_mutex;
SpawnFn g_spawn;

SpawnFn spawner() {
  // Answers a copy, so the lock is not held while a spawner runs.
  std::lock_guard lock(g_spawn_mutex);
  return g_spawn;
}

// Stops on the blocking pool (a tree kill may wait) and waits for it.
void blocking_stop(const std::shared_ptr<Registries>& reg, const std::string& run_id) {
  // Shared with the pool's job, so the promise outlives set_value even if the waiter has already
  // gone on.
  auto promise = std::make_shared<std::promise<void>>();
  auto done = promise->get_future();
  runtime::spawn_blocking([reg, run_id, promise] {
    registry::stop_run(reg, run_id);
    promise->set_value();
  });
  done.wait();
}

// Two unset values are equal; unset and an empty string are not.
bool same(const std::optional<std::string>& a, const std::optional<std::string>& b) { return a == b; }

}  // namespace

sj::Read<PromptContribution> read_prompt_contribution(const sj::Value& value) {
  static const sj::FieldTable fields{"id", "content", "placement", "visibility", "persistence"};
  PromptContribution c;
  std::optional<sj::Error> failure;
  auto seen = sj::read_fields(value, fields, "struct PromptContribution", [&](std::size_t i, const sj::Value& v) -> sj::Read<void> {
    auto text = sj::read_string(v);
    if (!text) return std::unexpected(std::move(text).error());
    // The case numbers are positions in `fields`: changing the table's order means changing the
    // cases too.
    switch (i) {
      case 0: c.id = std::move(*text); break;
      case 1: c.content = std::move(*text); break;
      case 2: {
        auto p = placement_from(*text);
        if (!p)
          return std::unexpected(sj::error_at(
              v, fmt::format("unknown variant `{}`, expected `system-tail` or `request-tail`", sj::lossy_utf8(*text))));
        c.placement = *p;
        break;
      }
      case 3: c.visibility = std::move(*text); break;
      case 4: c.persistence = std::move(*text); break;
    }
    return {};
  });
  if (!seen) return std::unexpected(std::move(seen).error());
  // Reports the first absent key in table order, so with "content" and "visibility" both absent
  // the error names "content".
  for (std::size_t i = 0; i < fields.size(); ++i)
    if (!(*seen)[i]) return std::unexpected(sj::missing_field(value, fields.name(i)));
  return c;
}

sj::Read<SendMessageArgs> read_send_message_args(const sj::Value& value) {
  namespace ar = util::arg_record;
  // The order of the entries below matters: arguments given as an array are matched by position.
  SendMessageArgs a;
  auto contributions = [](const sj::Value& v) { return sj::read_list(v, read_prompt_contribution); };
  auto strings = [](const sj::Value& v) { return sj::read_list(v, sj::read_string); };
  return ar::finished(
      ar::read_record(value, "SendMessageArgs",
                      {ar::opt_text("runId", a.run_id), ar::text("engine", a.engine),
                       ar::text("workspacePath", a.workspace_path), ar::opt_text("sessionId", a.session_id),
                       ar::text("prompt", a.prompt),
                       ar::required("promptContributions", a.prompt_contributions, contributions),
                       ar::optional("nativeCompact", a.native_compact, sj::read_bool),
                       ar::optional("imagePaths", a.image_paths, strings), ar::opt_text("model", a.model),
                       ar::opt_text("effort", a.effort), ar::opt_text("permission", a.permission),
                       ar::opt_text("providerId", a.provider_id),
                       ar::optional("computerUse", a.computer_use, sj::read_bool),
                       ar::opt_text("memoryBot", a.memory_bot)}),
      std::move(a));
}

// A plugin's run id carries the plugin's id, whose segments are joined by
// dots: "pa-", the id and the request id. Dots are let in for those alone.
bool valid_run_id(std::string_view id) {
  if (is_plain_id(id)) return true;
  // Lets "pa-my.plugin-7" through, while "my.plugin-7" is refused for lacking the prefix.
  if (!id.starts_with("pa-") || id.size() > 128) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
           c == '.';
  });
}

void to_json(nlohmann::ordered_json& out, const SendResult& r) {
  out = nlohmann::ordered_json::object();
  out["runId"] = r.run_id;
  out["sessionId"] = util::json_or_null<nlohmann::ordered_json>(r.session_id);
}

void set_spawn_for_tests(SpawnFn fn) {
  // Setting an empty function brings back the real spawner, since start_run tests for one.
  std::lock_guard lock(g_spawn_mutex);
  g_spawn = std::move(fn);
}

util::Status admit_run(Registries& reg, const std::string& run_id, RunHandles handles) {
  // One lock covers the checks and the insertion; otherwise two starts could both pass with the
  // same id or both take the last place.
  std::lock_guard lock(reg.runs_mutex);
  if (reg.runs.contains(run_id)) return util::fail("run id already active");
  // Counts distinct run ids, not entries, because a session run can stand under its session id
  // too: 40 runs with two keys each are 80 entries but 40 live runs. The views point into the
  // records and hold only under the lock.
  std::set<std::string_view> live;
  for (auto& [key, record] : reg.runs) live.insert(record.run_id);
  if (live.size() >= kMaxLiveRuns)
    return util::fail(fmt::format("too many concurrent runs ({}); wait for one to finish", kMaxLiveRuns));
  reg.runs.emplace(run_id, std::move(handles));
  return {};
}

util::Result<SendResult> start_run(RunStartRequest req) {
  if (!req.state || !req.state->runs) return util::fail("engine registry is not available");
  auto& reg = req.state->runs;

  // 1. The shortcut of an engine whose process stays alive: a further prompt
  // into the live process.
  const auto* kept = engine_adapter(req.engine);
  // Computer use left unset or false allows the shortcut, true rules it out. The sink must be the
  // engine's own, so a run reporting elsewhere gets a new process.
  if (kept && kept->keeps_process_alive() && req.computer_use != true && req.sink && req.sink == req.state->engine_sink &&
      req.session_id) {
    if (auto live = registry::get_kept_alive_session(*reg, *req.session_id)) {
      // The live process is reused only when all these settings match; the tool lists must agree
      // in order as well.
      const bool equal = same(req.model, live->model) && same(req.effort, live->effort) &&
                         same(req.permission, live->permission) && same(req.provider_id, live->provider_id) &&
                         same(req.memory_bot, live->memory_bot) && req.allowed_tools == live->allowed_tools;
      if (equal) {
        const auto prompt = append_prompt_contributions(req.prompt, req.prompt_contributions);
        const auto refs = req.image_paths.value_or(std::vector<std::string>{});
        // A failure here returns before anything is written or stopped, so the live process stays
        // as it was.
        auto line = TRY(images::user_content_blocks(prompt, refs, req.workspace_path));
        // Answers the live run's id, even when the request brought its own. A failed write falls
        // through to the stop below.
        if (registry::write_session_stdin(*reg, live->run_id, line)) return SendResult{live->run_id, req.session_id};
      }
      // Waits until the stop has returned before a new run for the same session is admitted.
      blocking_stop(reg, live->run_id);
    }
  }

  // 2-3
  std::string run_id;
  if (req.run_id) {
    if (!valid_run_id(*req.run_id)) return util::fail("invalid run id");
    run_id = *req.run_id;
  } else {
    run_id = util::new_uuid();
  }
  auto placeholder = RunHandles::placeholder(run_id);
  // Copied before the placeholder is moved into the registry: the spawner then gets the same
  // cancel flag and task slot that a stop finds there.
  auto cancel = placeholder.cancel;
  auto task = placeholder.task;

  // 4-7 under one hold of the lock.
  TRY(admit_run(*reg, run_id, std::move(placeholder)));

  // 8
  const auto state = req.state;  // holds `reg` past the spawn
  SpawnRequest spawn;
  // Moves only the shared base part, which empties `req.state`; `reg` stays valid through the
  // `state` copy above. The run id is not in that part and is set separately.
  static_cast<RunRequest&>(spawn) = std::move(static_cast<RunRequest&>(req));
  spawn.run_id = run_id;
  spawn.cancel = std::move(cancel);
  spawn.task = std::move(task);
  auto fn = spawner();
  // The spawner fails only before it has replaced the placeholder, so removing that on failure
  // frees the run id and its place among the live runs.
  auto result = fn ? fn(std::move(spawn)) : spawn_engine_run(std::move(spawn));
  // 9-10
  if (!result) registry::remove_placeholder(*reg, run_id);
  return result;
}

util::Result<SendResult> send_message(SendMessageArgs a, std::shared_ptr<app::AppState> state) {
  RunStartRequest r;
  r.engine = std::move(a.engine);
  r.workspace_path = std::move(a.workspace_path);
  r.prompt = std::move(a.prompt);
  r.prompt_contributions = std::move(a.prompt_contributions);
  r.session_id = std::move(a.session_id);
  r.image_paths = std::move(a.image_paths);
  r.model = std::move(a.model);
  r.effort = std::move(a.effort);
  r.permission = std::move(a.permission);
  r.provider_id = std::move(a.provider_id);
  r.run_id = std::move(a.run_id);
  r.memory_bot = std::move(a.memory_bot);
  // Read before `state` is moved on the next line.
  r.sink = state ? state->engine_sink : nullptr;
  r.state = std::move(state);
  r.native_compact = a.native_compact;
  r.computer_use = a.computer_use;
  return start_run(std::move(r));
}

}  // namespace engine
