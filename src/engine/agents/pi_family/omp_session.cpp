/*
 * Drives one plan-mode turn of an agent process over ACP, from spawn to teardown. run_omp_turn
 * sends initialize, session/new, the optional model and effort settings, session/set_mode and then
 * session/prompt, in that order, and stops at the first failure. While the prompt is outstanding,
 * incoming messages go through handle_agent_message, which records updates, raises the plan review
 * and holds writes and permission requests behind plan_approved. The context window learned from
 * updates sits in OmpTurnState until the prompt result is turned into a usage record. Teardown
 * then runs for success and failure alike.
 */
#include "engine/agents/pi_family/omp_session.hpp"

#include <algorithm>
#include <climits>

#include <fmt/format.h>

#include "engine/acp/session_task.hpp"
#include "engine/acp/shared_turn.hpp"
#include "engine/agents/pi_family/omp_plan_review.hpp"
#include "engine/run/child.hpp"
#include "engine/run/json_access.hpp"
#include "engine/run/launch.hpp"
#include "engine/run/plan_review.hpp"
#include "engine/run/rpc.hpp"
#include "util/utf8.hpp"

namespace engine::omp_acp {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using acp::AcpMessage;

namespace {

using json_access::object_of;

// The failure for a request that already names a session; run_omp_turn reports it before a child
// is spawned.
constexpr std::string_view kFreshSessionOnly =
    "OMP ACP 计划会话必须从全新会话开始：审批点（planModeState 与 proposal handler）是纯内存状态，session/load "
    "不会重新注册（acp-agent.ts:670-736 vs 1844-1866），恢复的会话没有可核验的人工等待点。请开新会话发起计划请求。";
// Reported when our own initialize parameters lack the form declaration, so the handshake is never
// sent without it.
constexpr std::string_view kNoFormDeclaration =
    "OMP ACP 握手缺少 clientCapabilities.elicitation.form 声明：OMP 未收到声明时会静默自动批准计划（acp-agent.ts:2006-2007），"
    "按失败关闭拒绝启动";

using json_access::field;

}  // namespace

// An explicit null for `form` counts as not declared. contains must come before the subscript,
// because operator[] on a const object requires the key to exist.
bool declares_elicitation_form(const Json& params) {
  const auto& elicitation = field(field(params, "clientCapabilities"), "elicitation");
  return elicitation.is_object() && elicitation.contains("form") && !elicitation["form"].is_null();
}

// The first spelling that holds a string decides, even when it is blank: " s1 " gives "s1", while
// a blank sessionId gives nothing although session_id may hold text. A non-string value falls
// through to the next spelling.
std::optional<std::string> session_id_of(const Json& result) {
  for (const char* key : {"sessionId", "session_id"}) {
    const auto& v = field(result, key);
    if (!v.is_string()) continue;
    auto id = util::trim_unicode_space(v.get<std::string>());
    return id.empty() ? std::nullopt : std::optional<std::string>(std::move(id));
  }
  return std::nullopt;
}

// Only a list without "plan" rules the mode out, and an empty list does so too. With no list the
// answer is true, and the later session/set_mode request decides by succeeding or failing.
bool offers_plan_mode(const Json& result) {
  const auto& modes = field(field(result, "modes"), "availableModes");
  if (!modes.is_array()) return true;
  for (const auto& mode : modes)
    if (field(mode, "id") == Json("plan")) return true;
  return false;
}

// The same blocks as Qoder's: the text, then each image loaded under the workspace.
util::Result<Json> prompt_blocks(std::string_view prompt, const std::vector<std::string>& images,
                                 const fs::path& workspace) {
  return acp::prompt_blocks(prompt, images, workspace);
}

// Without a positive unsigned totalTokens there is no usage at all. For example totalTokens 120,
// inputTokens 100, cachedReadTokens 40 and a window of 200000 give totalTokens 120, inputTokens
// 100, cacheRead 40 and model_context_window 200000.
std::optional<Json> usage_of_prompt_result(const Json& result, std::optional<std::int64_t> context_window) {
  const auto& usage = field(result, "usage");
  if (!usage.is_object()) return std::nullopt;
  const auto& total = field(usage, "totalTokens");
  if (!total.is_number_unsigned() || total.get<std::uint64_t>() == 0) return std::nullopt;
  Json out = Json::object();
  out["totalTokens"] = total;
  // A count that is missing, negative or fractional is left out rather than written as zero.
  auto copy = [&](const char* from, const char* to) {
    const auto& v = field(usage, from);
    if (v.is_number_unsigned()) out[to] = v;
  };
  copy("inputTokens", "inputTokens");
  copy("outputTokens", "outputTokens");
  copy("cachedReadTokens", "cacheRead");
  copy("cachedWriteTokens", "cacheWrite");
  if (context_window && *context_window > 0) out["model_context_window"] = *context_window;
  return out;
}

std::string plan_id_for(std::string_view session_id) { return fmt::format("omp-acp-plan/{}", session_id); }

// Reads the database on every call, so an approval given during the turn counts from the agent's
// next request on. No database, a failed listing or no matching review all read as not approved.
bool plan_approved(db::Db* db, const std::string& session_id) {
  if (!db) return false;
  auto reviews = plan_review::list_reviews(*db, "omp", session_id);
  if (!reviews) return false;
  const auto plan_id = plan_id_for(session_id);
  // Points into `reviews`, which must outlive it. The highest revision wins whatever the list
  // order: with revision 1 approved and revision 2 still undecided, the plan is not approved.
  const PlanReview* latest = nullptr;
  for (const auto& r : *reviews)
    if (r.plan_id == plan_id && (!latest || r.revision > latest->revision)) latest = &r;
  if (!latest) return false;
  if (latest->status == PlanReviewStatus::Approved) return true;
  // The approval frame may already be with the agent before the revision is
  // marked applied.
  return latest->status == PlanReviewStatus::Submitting && latest->decision &&
         field(*latest->decision, "decision") == Json("approve");
}

// A usage_update only refreshes the context window and is not passed on; other updates go to the
// turn's sink. A zero or negative size leaves the earlier window in place.
void handle_session_update(MessageContext& c, const Json& params) {
  const auto& update = field(params, "update");
  if (field(update, "sessionUpdate") == Json("usage_update")) {
    const auto& size = field(update, "size");
    if (size.is_number_unsigned()) {
      auto n = size.get<std::uint64_t>();
      // Clamped before the cast, since a value above INT64_MAX would not fit the signed field.
      if (n > 0) c.state->context_window = static_cast<std::int64_t>(std::min<std::uint64_t>(n, INT64_MAX));
    } else if (size.is_number_integer() && size.get<std::int64_t>() > 0) {
      c.state->context_window = size.get<std::int64_t>();
    }
    return;
  }
  acp::emit_session_update(c.turn->sink(), c.state->acp, params, false);
}

// A returned value is the reply to the agent; nullopt means no reply comes from here.
std::optional<Json> handle_agent_message(MessageContext& c, const AcpMessage& m) {
  if (m.kind == AcpMessage::Kind::Notification) {
    if (m.method == "session/update") handle_session_update(c, m.params);
    return std::nullopt;
  }
  if (m.kind != AcpMessage::Kind::Request) return std::nullopt;
  // An elicitation that is not the plan's is cancelled at once. The plan's own gets no reply here,
  // so the agent stays waiting on it while the review is open; once the turn is aborted no review
  // is raised.
  if (m.method == "elicitation/create") {
    if (!is_plan_elicitation(m.params))
      return build_jsonrpc_response(m.id, object_of({{"action", "cancel"}}));
    if (!c.turn->aborted()) raise_plan_review(c.turn->run, c.turn->ctx, c.workspace, c.session_id, m.id, m.params);
    return std::nullopt;
  }
  // Until a person approved the plan, nothing the agent asks to do happens
  // without that person: planning must not change the workspace.
  const bool guarded = (m.method == "session/request_permission" || m.method == "fs/write_text_file") &&
                       !plan_approved(c.turn->in.db.get(), c.session_id);
  if (guarded && m.method == "session/request_permission")
    return acp::permission_question("OMP", m.id, m.params, c.turn->sink());
  if (guarded)
    return acp::write_question("OMP", c.workspace.string(), m.id, m.params, c.turn->sink());
  // Reached by requests of other methods at any time, and by permission and write requests once
  // the plan is approved.
  return acp::handle_agent_request(c.workspace.string(), m.id, m.method, m.params);
}

// ---------------------------------------------------------------- the turn

namespace {

void run_omp_turn(acp::AcpTurn& turn) {
  using acp::acp_request;
  using acp::ignore_agent_messages;
  const auto& request = *turn.in.request;
  const auto* interrupt = turn.in.cancel.get();
  OmpTurnState state;
  // Empty means success; `fail` below is what sets it.
  std::optional<std::string> failure;
  std::unique_ptr<acp::AcpConnection> conn;
  const std::string workspace = request.workspace.string();

  // The steps run inside a lambda so that each can return early and still reach the teardown that
  // follows. That is why `conn` and `state` are declared outside it.
  [&] {
    auto fail = [&](std::string text) { failure = std::move(text); };
    if (request.session_id) return fail(std::string(kFreshSessionOnly));
    auto spawned = acp::spawn_acp_child(turn.in.command.command, turn.in.engine, request.workspace);
    if (!spawned) return fail(spawned.error());
    conn = std::move(*spawned);
    turn.hold_job(conn->job);
    if (turn.in.registry) registry::rebind_session_handle(*turn.in.registry, turn.in.run_id, conn->stdin_slot);

    auto init = acp::initialize_params_with_forms();
    // Without the declaration the agent approves its own plan silently.
    if (!declares_elicitation_form(init)) return fail(std::string(kNoFormDeclaration));
    // Messages that arrive before the prompt are ignored; handle_agent_message is attached to
    // session/prompt alone.
    if (auto r = acp_request(*conn, "initialize", std::move(init), 15s, interrupt, std::nullopt, ignore_agent_messages); !r)
      return fail(r.error());
    auto created = acp_request(*conn, "session/new", object_of({{"cwd", workspace}, {"mcpServers", Json::array()}}), 90s,
                               interrupt, std::nullopt, ignore_agent_messages);
    if (!created) return fail(created.error());
    auto sid = session_id_of(*created);
    if (!sid) return fail("OMP session/new 未返回 sessionId");
    if (!offers_plan_mode(*created)) return fail("OMP 会话未提供 plan 模式（plan.enabled 被关闭），无法进入人工计划审批");
    // Emitted before the settings are applied, so the session is recorded even when one of them is
    // refused.
    turn.emit(record::Session{*sid});

    // An absent or blank value sends nothing and counts as success, which leaves the agent's own
    // setting. On false the failure is already recorded, so the caller just returns. The format
    // needs two placeholders, first the value and then the error.
    auto configure = [&](const std::optional<std::string>& given, const char* config_id,
                         const char* failure_format) -> bool {
      if (!given) return true;
      auto value = util::trim_unicode_space(*given);
      if (value.empty()) return true;
      auto r = acp_request(*conn, "session/set_config_option",
                           object_of({{"sessionId", *sid}, {"configId", config_id}, {"value", value}}), 15s, interrupt,
                           sid, ignore_agent_messages);
      if (!r) fail(fmt::format(fmt::runtime(failure_format), value, r.error()));
      return static_cast<bool>(r);
    };
    if (!configure(request.model, "model", "OMP 应用选定模型 `{}` 失败: {}")) return;
    if (!configure(request.effort, "thinking", "OMP 应用推理强度 `{}` 失败: {}")) return;
    // Has to succeed before the prompt is sent, or the agent would start work outside plan mode.
    if (auto r = acp_request(*conn, "session/set_mode", object_of({{"sessionId", *sid}, {"modeId", "plan"}}), 15s,
                             interrupt, sid, ignore_agent_messages);
        !r)
      return fail(fmt::format("OMP 进入 plan 模式失败: {}", r.error()));

    auto blocks = prompt_blocks(request.prompt, request.images, request.workspace);
    if (!blocks) return fail(blocks.error());
    // Holds raw pointers to the turn and to the local state; both outlive the prompt request that
    // uses them.
    MessageContext context{&turn, &state, request.workspace, *sid};
    auto result = acp_request(*conn, "session/prompt", object_of({{"sessionId", *sid}, {"prompt", std::move(*blocks)}}),
                              1800s, interrupt, sid, [&](const AcpMessage& m) { return handle_agent_message(context, m); });
    if (!result) return fail(result.error());
    // Built only after the prompt returns, because the context window arrives in updates during
    // it. A result without usable usage leaves last_usage as it was.
    if (auto usage = usage_of_prompt_result(*result, state.context_window)) {
      state.acp.last_usage = *usage;
      turn.emit(record::Usage{*usage});
    }
  }();

  // Null when the turn failed before or during the spawn; then there is no child to end and no
  // stderr to add to the failure.
  if (conn) {
    acp::terminate_child(*conn);
    // What the agent wrote last reaches the tail before the text is composed.
    conn->stderr_tail->wait_ended(std::chrono::milliseconds(200));
    if (failure) failure = acp::turn_error_text(*failure, conn->stderr_tail);
  }
  // Settled under the session id and the run id. The session id may be missing, since a turn can
  // fail before session/new answers.
  std::vector<std::string> keys;
  if (turn.ctx.session_id) keys.push_back(*turn.ctx.session_id);
  keys.push_back(turn.in.run_id);
  for (const auto& key : keys) {
    turn.settle_pending({key});
    // Open plan reviews are expired only for a turn that was not aborted.
    if (!turn.aborted()) reader::expire_open_plan_reviews(turn.run, turn.ctx, key);
  }
  std::vector<std::string> removal{turn.in.run_id};
  if (turn.ctx.session_id) removal.push_back(*turn.ctx.session_id);
  // A memory bot's entry lives as long as the session.
  release_computer_use_injection(turn.in.command);
  turn.finish(failure, state.acp.last_usage, removal);
  // The connection is released last, after finish has run.
  conn.reset();
}

}  // namespace

// The turn runs through start_turn_thread, with run_omp_turn as its body.
std::shared_ptr<TaskHandle> run_session(SessionTaskInputs inputs) {
  return acp::start_turn_thread(std::move(inputs), run_omp_turn);
}

// Must run before a session task is looked up under "omp".
void install() { register_session_task("omp", run_session); }

}  // namespace engine::omp_acp
