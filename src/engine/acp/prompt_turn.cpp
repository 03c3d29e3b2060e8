/*
 * Takes one prompt turn from starting the agent's process to the closing records. run_prompt_turn
 * spawns the child and hands it to run_prompt_session, which initializes the agent, opens a
 * session and then waits on the prompt while a handler turns updates into records. Success and
 * failure both come back to one tail that settles questions, finishes the turn and drops the
 * connection. AcpTurnState is shared by the handler and that tail, which reads the usage from it.
 */
#include "engine/acp/prompt_turn.hpp"

#include <atomic>

#include "engine/acp/shared_turn.hpp"
#include "engine/run/json_access.hpp"
#include "engine/run/registry.hpp"
#include "util/json_member.hpp"

namespace engine::acp {

using namespace std::chrono_literals;

namespace {

using json_access::member;
using json_access::non_negative;
using json_access::object_of;

// Held as a plain millisecond count so that it can be atomic. acp_request fixes its deadline when
// it starts, so a new value only affects later prompts.
std::atomic<std::int64_t> prompt_timeout_ms{std::chrono::milliseconds(1800s).count()};

util::Status run_prompt_session(AcpTurn& turn, AcpConnection& conn, AcpTurnState& state, const LaunchRequest& request,
                                const PromptTurnAgent& agent) {
  const auto* interrupt = turn.in.cancel.get();
  const std::string workspace = request.workspace.string();
  // No session id exists yet, so an interrupt here fails the request at once instead of sending
  // `session/cancel`.
  TRY(acp_request(conn, "initialize", agent.initialize, 15s, interrupt, std::nullopt, ignore_agent_messages));
  const std::string sid = TRY(agent.open_session(turn, conn, request, agent.model));
  turn.emit(record::Session{sid});

  auto blocks = TRY(prompt_blocks(request.prompt, request.images, request.workspace));
  auto emit = turn.sink();
  const auto handler = [&](const AcpMessage& m) -> std::optional<Json> {
    if (m.kind == AcpMessage::Kind::Notification) {
      if (m.method != "session/update") return std::nullopt;
      // A notification has no reply, so whatever the hook puts here is dropped, and its return
      // value does not stop the shared handling below.
      std::optional<Json> ignored;
      if (agent.on_message) agent.on_message(m, state, emit, ignored);
      emit_session_update(emit, state, m.params, false);
      return std::nullopt;
    }
    if (m.kind != AcpMessage::Kind::Request) return std::nullopt;
    std::optional<Json> reply;
    if (agent.on_message && agent.on_message(m, state, emit, reply)) return reply;
    return handle_agent_request(workspace, m.id, m.method, m.params);
  };
  auto result = TRY(acp_request(conn, "session/prompt", object_of({{"sessionId", sid}, {"prompt", blocks}}),
                                prompt_timeout(), interrupt, sid, handler));
  if (auto usage = prompt_usage(result)) {
    // Kept in the state as well, because finish attaches it to the Done record.
    state.last_usage = *usage;
    turn.emit(record::Usage{*usage});
  }
  return {};
}

}  // namespace

void run_prompt_turn(AcpTurn& turn, const PromptTurnAgent& agent) {
  auto request = *turn.in.request;
  AcpTurnState state;
  std::optional<std::string> final_text;
  std::unique_ptr<AcpConnection> conn;

  auto spawned = spawn_acp_child(turn.in.command.command, turn.in.engine, request.workspace);
  if (!spawned) {
    final_text = spawned.error();
  } else {
    conn = std::move(*spawned);
    turn.hold_job(conn->job);
    if (turn.in.registry) registry::rebind_session_handle(*turn.in.registry, turn.in.run_id, conn->stdin_slot);
    auto outcome = run_prompt_session(turn, *conn, state, request, agent);
    terminate_child(*conn);
    // Gives the standard-error tail up to 200 ms to end, since turn_error_text may take the
    // failure's text from it.
    conn->stderr_tail->wait_ended(std::chrono::milliseconds(200));
    if (!outcome) final_text = turn_error_text(outcome.error(), conn->stderr_tail);
  }

  std::vector<std::string> keys;
  if (turn.ctx.session_id) keys.push_back(*turn.ctx.session_id);
  keys.push_back(turn.in.run_id);
  if (request.session_id) keys.push_back(*request.session_id);
  turn.settle_pending(keys);
  if (!turn.aborted())
    for (const auto& key : keys) reader::expire_open_plan_reviews(turn.run, turn.ctx, key);
  std::vector<std::string> removal{turn.in.run_id};
  if (turn.ctx.session_id) removal.push_back(*turn.ctx.session_id);
  if (request.session_id) removal.push_back(*request.session_id);
  turn.finish(final_text, state.last_usage, removal);
  // finish released only the turn's share of the process group; the connection holds its own share
  // until here.
  conn.reset();
}

std::chrono::milliseconds prompt_timeout() { return std::chrono::milliseconds(prompt_timeout_ms.load()); }
void set_prompt_timeout(std::chrono::milliseconds timeout) { prompt_timeout_ms.store(timeout.count()); }

std::optional<Json> prompt_usage(const Json& r) {
  auto* m = member(r, "_meta");
  if (!m || !m->is_object()) return std::nullopt;
  auto input = non_negative(member(*m, "inputTokens"));
  auto output = non_negative(member(*m, "outputTokens"));
  auto total = non_negative(member(*m, "totalTokens"));
  // With 1200 input and 300 output tokens and no total, the total becomes 1500. With only one of
  // the two there is no usage at all.
  if (!total && input && output) total = *input + *output;
  if (!total) return std::nullopt;
  Json usage = Json::object();
  usage["totalTokens"] = *total;
  util::set_if_present(usage, "inputTokens", input);
  util::set_if_present(usage, "outputTokens", output);
  if (auto cached = non_negative(member(*m, "cachedReadTokens"))) usage["cacheRead"] = *cached;
  return usage;
}

}  // namespace engine::acp
