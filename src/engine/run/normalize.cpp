// The record normaliser: every engine's records become run events here, and
// what the rest of the engine core must find later goes into the registry.
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/event_sink.hpp"
#include "core/runtime.hpp"
#include "engine/run/mcp_runtime.hpp"
#include "engine/run/plan_review.hpp"
#include "engine/run/reader.hpp"
#include "util/json_member.hpp"
#include "util/time.hpp"

namespace engine::reader {

namespace {

using ojson = nlohmann::ordered_json;

// Every event of this file goes out through here; a run without a sink still gets its registry and
// context changes, just no events.
void emit(const RunReaderContext& run, RunEventContext& ctx, std::string_view kind, ojson data,
          std::optional<std::uint64_t> gen_ms = std::nullopt) {
  if (!run.sink) return;
  ctx.emit_with_gen(*run.sink, run.run_id, run.engine, kind, std::move(data), gen_ms);
}

// Optional members are left out rather than written as null, and "patch" appears only when true.
ojson message_data(const EngineMessage& m) {
  ojson data = ojson::object();
  data["role"] = m.role;
  data["text"] = m.text;
  util::set_if_present(data, "path", m.path);
  if (m.todos) {
    try {
      data["todos"] = todos_payload_json(*m.todos);
    } catch (const std::exception&) {
      // a payload that cannot be turned into JSON is left out
    }
  }
  util::set_if_present(data, "args", m.args);
  util::set_if_present(data, "result", m.result);
  util::set_if_present(data, "toolCallId", m.tool_call_id);
  if (m.patch) data["patch"] = true;
  return data;
}

void stop_run_blocking(const RunReaderContext& run, const RunEventContext& ctx) {
  if (!run.registry) return;
  // The key is worked out when the task is created, not when it runs, so it reflects whether the
  // run is retired at that moment and the task needs no reference to the context.
  runtime::spawn_blocking(
      [reg = run.registry, key = registry_key(run, ctx, run.run_id)] { registry::stop_run(reg, key); });
}

// A per-turn process may go on after its last line: the turn's end frees the
// run id before the front end hears of it, so the same id can start again.
void retire_run(const RunReaderContext& run, RunEventContext& ctx) {
  // A run without a child process is not retired here, and the flag makes a second call harmless.
  // Once it is set, registry_key() answers with the ending key, so anything that needs the entry
  // under the plain run id must come before this.
  if (!run.registry || !run.child || ctx.retired) return;
  registry::retire_run(*run.registry, run.run_id, run.pid);
  ctx.retired = true;
}

// Ends a turn, and the run as well unless follow-ups are expected. Both roads emit "done", but
// only the second sets done_emitted, which makes normalize_engine_record() refuse the records that
// come after.
void handle_done(const RunReaderContext& run, RunEventContext& ctx, record::Done done) {
  auto gen = ctx.take_generation_ms();
  // Captured without a "session" event, and before the branch below, because the kept-alive entry
  // is filed under this id.
  if (done.session_id) capture_session_id(run, ctx, *done.session_id, false);
  // Needs both a non-zero count from the last FollowUps record and keep-alive settings; with a
  // count of 2 but no settings the run ends here.
  if (ctx.follow_up_count != 0 && run.keep_alive) {
    // The process stays alive for a follow-up turn.
    ctx.turn_resume_pending = true;
    if (ctx.session_id && run.registry) {
      // A copy of the start settings, stamped with this run's id so that forget_kept_alive_run()
      // can later find the entry by run.
      KeptAliveSession live = *run.keep_alive;
      live.run_id = run.run_id;
      registry::keep_session_alive(*run.registry, *ctx.session_id, std::move(live));
    }
  } else {
    ctx.done_emitted = true;
    ctx.turn_resume_pending = false;
    if (run.registry) {
      // All of this looks things up by the plain run id, so it has to happen before retire_run()
      // frees that id for another run.
      registry::forget_kept_alive_run(*run.registry, run.run_id);
      if (auto entry = registry::get_live_session(*run.registry, run.run_id); entry && entry->stdin_slot)
        registry::close_session_stdin(entry->stdin_slot);
      registry::mark_session_runtime_ended(*run.registry, run.run_id);
    }
    retire_run(run, ctx);
  }
  ojson data = ojson::object();
  data["usage"] = done.usage ? std::move(*done.usage) : ojson(nullptr);
  emit(run, ctx, "done", std::move(data), gen);
}

// Ends the run with an error. The report is marked ended while the run id is still this run's,
// then the id is freed, then the front end hears of it. The stop comes last and takes its key
// after retirement, so it aims at this run and not at a new one under the same id.
void handle_error(const RunReaderContext& run, RunEventContext& ctx, std::string message) {
  ctx.stop_generation();
  ctx.error_emitted = true;
  if (run.registry) registry::mark_session_runtime_ended(*run.registry, run.run_id);
  retire_run(run, ctx);
  emit(run, ctx, "error", ojson(std::move(message)));
  stop_run_blocking(run, ctx);
}

// Looks the run up by registry_key(), so its handles can still be asked for after the run id was
// freed. None without a registry or an entry.
std::optional<RunHandles> live_entry(const RunReaderContext& run, const RunEventContext& ctx) {
  if (!run.registry) return std::nullopt;
  return registry::get_live_session(*run.registry, registry_key(run, ctx, run.run_id));
}

// Permission prompts of tools are not shown: the agent is told so at once.
void deny_tool_permission(const RunReaderContext& run, const record::DenyToolPermission& r) {
  ojson inner = ojson::object();
  inner["behavior"] = "deny";
  inner["message"] = fmt::format(
      "This client cannot show tool-permission prompts; the {} call was denied. Work around it, or tell the user "
      "what you would have run so they can approve it another way.",
      r.tool_name);
  ojson response = ojson::object();
  // "success" says that the control request was answered; the refusal itself is the "deny" in the
  // inner response.
  response["subtype"] = "success";
  response["request_id"] = r.request_id;
  response["response"] = std::move(inner);
  ojson line = ojson::object();
  line["type"] = "control_response";
  line["response"] = std::move(response);
  if (run.registry) registry::write_stdin_line_task(run.registry, run.run_id, line.dump());
}

void handle_error(const RunReaderContext& run, RunEventContext& ctx, std::string message);

// Stores a raised plan review, remembers it if the agent waits for a native answer, and then shows
// it. The order matters: the store assigns the revision that both the pending entry and the event
// carry.
void handle_plan_review(const RunReaderContext& run, RunEventContext& ctx, record::PlanReviewRaised& r) {
  ctx.stop_generation();
  PlanReview review = r.review ? *r.review : PlanReview{};
  if (run.plan_review_store) {
    auto n = plan_review::record_revision(*run.plan_review_store, review);
    if (!n) {
      // A review that could not be stored ends the run as an error; no pending entry is made and
      // no "plan_review" event goes out.
      handle_error(run, ctx, fmt::format("plan review could not be persisted: {}", n.error()));
      return;
    }
    review.revision = *n;
  }
  if (review.review_kind == PlanReviewKind::NativeRequest)
    if (auto entry = live_entry(run, ctx)) {
      ojson context;
      // The revision is put inside the context because expire_open_plan_reviews() reads it back
      // from there. An object gains the key directly; anything else is wrapped, so "abc" at
      // revision 2 becomes {"revision": 2, "opaque": "abc"}.
      if (r.native_context.is_object()) {
        context = std::move(r.native_context);
        context["revision"] = review.revision;
      } else {
        context = ojson::object();
        context["revision"] = review.revision;
        context["opaque"] = std::move(r.native_context);
      }
      std::lock_guard lock(entry->pending_plan_reviews->mutex);
      // A new revision of the same plan replaces the pending one, so a plan has at most one open
      // entry.
      entry->pending_plan_reviews->entries.insert_or_assign(review.plan_id, std::move(context));
    }
  ojson data;
  try {
    data = plan_review_json(review);
  } catch (const std::exception&) {
    // If the review cannot be turned into JSON, the front end still learns which plan is waiting.
    data = ojson::object();
    data["planId"] = review.plan_id;
  }
  emit(run, ctx, "plan_review", std::move(data));
}

void handle_mcp_runtime(const RunReaderContext& run, const RunEventContext& ctx, const record::McpRuntime& r) {
  if (!run.registry) return;
  auto entries = mcp_runtime_entries(r.servers, r.tool_names);
  // An unknown run, or a workspace holding a newer report, keeps what it has.
  registry::record_session_mcp_servers(*run.registry, run.run_id, mcp_runtime_entries_json(entries),
                                       ctx.session_id, util::now_ms());
}

}  // namespace

// After retirement the plain id may belong to a newer run, so the key is then built from the id
// and this process's pid.
std::string registry_key(const RunReaderContext& run, const RunEventContext& ctx, const std::string& key) {
  return ctx.retired ? registry::ending_key(key, run.pid) : key;
}

// Closes the plan reviews still open on a session and reports each one the store expired. The
// reports pass through normalize_engine_record(), so they are dropped once the run has emitted
// "done" or "error".
void expire_open_plan_reviews(const RunReaderContext& run, RunEventContext& ctx, const std::string& session_key) {
  if (!run.plan_review_store || !run.registry) return;
  std::map<std::string, nlohmann::ordered_json> taken;
  if (auto entry = registry::get_live_session(*run.registry, session_key)) {
    std::lock_guard lock(entry->pending_plan_reviews->mutex);
    // Swapping empties the shared map in one step and the lock ends with this block. It must not
    // be held further down, since settling a review takes the same lock.
    taken.swap(entry->pending_plan_reviews->entries);
  }
  std::vector<std::pair<std::string, std::int64_t>> pairs;
  for (auto& [plan_id, context] : taken) {
    // A context without an integer revision counts as revision 0.
    std::int64_t revision = 0;
    if (context.is_object())
      if (auto it = context.find("revision"); it != context.end() && it->is_number_integer())
        revision = it->get<std::int64_t>();
    pairs.emplace_back(plan_id, revision);
  }
  auto expired = plan_review::expire_revisions(*run.plan_review_store, pairs);
  // When the store fails, no review is reported as settled.
  if (!expired) return;
  for (auto& e : *expired)
    normalize_engine_record(run, ctx, record::PlanReviewSettled{e.plan_id, "expired", e.revision});
}

void capture_session_id(const RunReaderContext& run, RunEventContext& ctx, const std::string& session_id,
                        bool emit_event) {
  // A repeated id does nothing, so engines that name the session in many records cause one event
  // and one registry entry.
  if (ctx.session_id == session_id) return;
  ctx.session_id = session_id;
  // Once the turn freed the run id, that id may be the next run's.
  if (session_id != run.run_id && run.registry && !ctx.retired) {
    std::lock_guard lock(run.registry->runs_mutex);
    auto& runs = run.registry->runs;
    // Files the run's handles under the session id as well, so either id finds the run. An entry
    // already there is kept, and nothing is added if the run itself is not registered.
    if (!runs.contains(session_id))
      if (auto it = runs.find(run.run_id); it != runs.end()) runs.emplace(session_id, it->second);
  }
  if (emit_event) emit(run, ctx, "session", ojson(session_id));
}

void normalize_engine_record(const RunReaderContext& run, RunEventContext& ctx, EngineRecord rec) {
  // After "done" or "error" only a session id still gets through, so a run emits at most one final
  // event and a late id is not lost.
  if ((ctx.done_emitted || ctx.error_emitted) && !rec.is<record::Session>()) return;
  // Only output from the agent counts as the start of a follow-up turn; a usage or model record
  // leaves the wait as it is. The kept-alive entry goes first, then "turn_resumed" is sent ahead
  // of the output that caused it.
  if (ctx.turn_resume_pending &&
      (rec.is<record::Delta>() || rec.is<record::Thinking>() || rec.is<record::ChatMessage>())) {
    ctx.turn_resume_pending = false;
    if (run.registry) registry::forget_kept_alive_run(*run.registry, run.run_id);
    emit(run, ctx, "turn_resumed", ojson(nullptr));
  }
  // The branches get a mutable reference and move members out of the record, so a member must not
  // be read after its move. A record type without a branch compiles and is ignored.
  std::visit(
      [&](auto& r) {
        using T = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<T, record::Delta>) {
          // False marks a start inferred from output, true one announced by a Generating record.
          // An announced generation is not ended by the messages below, but waits for an explicit
          // stop.
          ctx.start_generation(false);
          emit(run, ctx, "delta", ojson(std::move(r.text)));
        } else if constexpr (std::is_same_v<T, record::Thinking>) {
          ctx.start_generation(false);
          emit(run, ctx, "thinking", ojson(std::move(r.text)));
        } else if constexpr (std::is_same_v<T, record::ChatMessage>) {
          auto& m = r.message;
          // A complete assistant message closes an inferred generation, and so does a tool call
          // that has no result yet. A tool message with a result leaves the timing alone.
          if (m.role == "assistant") {
            if (!ctx.generation_explicit()) ctx.stop_generation();
          } else if (m.role == "tool" && !m.result) {
            if (ctx.generation_open() && !ctx.generation_explicit()) ctx.stop_generation();
          }
          emit(run, ctx, "message", message_data(m));
        } else if constexpr (std::is_same_v<T, record::Session>) {
          capture_session_id(run, ctx, r.session_id, true);
        } else if constexpr (std::is_same_v<T, record::Usage>) {
          auto gen = ctx.take_generation_ms();
          emit(run, ctx, "usage", std::move(r.usage), gen);
        } else if constexpr (std::is_same_v<T, record::Generating>) {
          if (r.active)
            ctx.start_generation(true);
          else
            ctx.stop_generation();
        } else if constexpr (std::is_same_v<T, record::Error>) {
          handle_error(run, ctx, std::move(r.message));
        } else if constexpr (std::is_same_v<T, record::Warn>) {
          ctx.stop_generation();
          emit(run, ctx, "warn", ojson(std::move(r.message)));
        } else if constexpr (std::is_same_v<T, record::PendingFailure>) {
          // Only remembered here: the failure becomes an error when TurnEnd arrives, and a later
          // one replaces it.
          ctx.pending_failure = std::move(r.message);
        } else if constexpr (std::is_same_v<T, record::Retry>) {
          ctx.stop_generation();
          ojson data = ojson::object();
          data["attempt"] = r.attempt;
          data["max"] = r.max;
          data["message"] = std::move(r.message);
          emit(run, ctx, "retry", std::move(data));
        } else if constexpr (std::is_same_v<T, record::TurnEnd>) {
          // The exchange clears the failure as it is taken. A turn end with a failure becomes an
          // error, without one a "done" whose usage is null.
          auto failure = std::exchange(ctx.pending_failure, std::nullopt);
          if (failure)
            handle_error(run, ctx, std::move(*failure));
          else
            handle_done(run, ctx, record::Done{});
        } else if constexpr (std::is_same_v<T, record::Done>) {
          handle_done(run, ctx, std::move(r));
        } else if constexpr (std::is_same_v<T, record::Model>) {
          emit(run, ctx, "model", ojson(std::move(r.model)));
        } else if constexpr (std::is_same_v<T, record::Effort>) {
          emit(run, ctx, "effort", ojson(std::move(r.effort)));
        } else if constexpr (std::is_same_v<T, record::Launch>) {
          auto data = model_effort_object(r.model, r.effort);
          // Two levels of optional: an outer none leaves the key out, as the engine compares no
          // model, while an inner none writes null.
          if (r.comparison_model)
            data["comparisonModel"] = *r.comparison_model ? ojson(**r.comparison_model) : ojson(nullptr);
          emit(run, ctx, "launch", std::move(data));
        } else if constexpr (std::is_same_v<T, record::Served>) {
          emit(run, ctx, "served", model_effort_object(r.model, r.effort));
        } else if constexpr (std::is_same_v<T, record::McpRuntime>) {
          handle_mcp_runtime(run, ctx, r);
        } else if constexpr (std::is_same_v<T, record::FollowUps>) {
          // Read by handle_done(); the latest count applies, and 0 lets the next turn end finish
          // the run.
          ctx.follow_up_count = r.count;
        } else if constexpr (std::is_same_v<T, record::PermissionDenied>) {
          ctx.stop_generation();
          ojson data = ojson::object();
          data["tool"] = util::json_or_null<ojson>(r.tool);
          data["path"] = util::json_or_null<ojson>(r.path);
          data["message"] = std::move(r.message);
          emit(run, ctx, "permission_denied", std::move(data));
        } else if constexpr (std::is_same_v<T, record::Question>) {
          // The agent now waits for the user, so generation is closed first. The question is
          // registered before its event goes out, so an answer sent at once finds it.
          ctx.stop_generation();
          if (auto entry = live_entry(run, ctx)) {
            std::lock_guard lock(entry->pending_questions->mutex);
            // The input is copied here because the event below moves it.
            entry->pending_questions->entries.insert_or_assign(r.request_id, r.input);
          }
          ojson data = ojson::object();
          data["requestId"] = r.request_id;
          data["toolUseId"] = util::json_or_null<ojson>(r.tool_use_id);
          data["input"] = std::move(r.input);
          emit(run, ctx, "question", std::move(data));
        } else if constexpr (std::is_same_v<T, record::QuestionSettled>) {
          if (auto entry = live_entry(run, ctx)) {
            std::lock_guard lock(entry->pending_questions->mutex);
            // Must come before the id is moved into the event. Erasing an unknown id does nothing,
            // and the event is sent either way.
            entry->pending_questions->entries.erase(r.request_id);
          }
          ojson data = ojson::object();
          data["requestId"] = std::move(r.request_id);
          emit(run, ctx, "question_settled", std::move(data));
        } else if constexpr (std::is_same_v<T, record::DenyToolPermission>) {
          deny_tool_permission(run, r);
        } else if constexpr (std::is_same_v<T, record::PlanDraft>) {
          ojson data = ojson::object();
          data["planId"] = std::move(r.plan_id);
          data["text"] = std::move(r.text);
          data["replace"] = r.replace;
          emit(run, ctx, "plan_draft", std::move(data));
        } else if constexpr (std::is_same_v<T, record::PlanReviewRaised>) {
          handle_plan_review(run, ctx, r);
        } else if constexpr (std::is_same_v<T, record::PlanReviewSettled>) {
          if (auto entry = live_entry(run, ctx)) {
            std::lock_guard lock(entry->pending_plan_reviews->mutex);
            // Also reached for reviews that never had a pending entry, or whose entry
            // expire_open_plan_reviews() already took; the erase then finds nothing.
            entry->pending_plan_reviews->entries.erase(r.plan_id);
          }
          ojson data = ojson::object();
          data["planId"] = std::move(r.plan_id);
          data["revision"] = r.revision;
          data["status"] = std::move(r.status);
          emit(run, ctx, "plan_review_settled", std::move(data));
        } else if constexpr (std::is_same_v<T, record::Compaction>) {
          // Both the start and the end of a compaction close the generation.
          ctx.stop_generation();
          ojson data = ojson::object();
          data["active"] = r.active;
          data["reason"] = util::json_or_null<ojson>(r.reason);
          emit(run, ctx, "compaction", std::move(data));
        }
      },
      static_cast<EngineRecordVariant&>(rec));
}

}  // namespace engine::reader
