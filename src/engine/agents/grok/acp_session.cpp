/*
 * Runs one Grok turn over ACP by filling a PromptTurnAgent and handing it to the shared prompt
 * turn. install registers run_turn under "grok"; run_turn starts a turn thread whose body sets the
 * initialize parameters, the model and two callbacks. The opening callback settles the session id,
 * and the message callback passes ask-user-question requests to record_question.
 */
#include "engine/agents/grok/acp_session.hpp"

#include <fmt/format.h>

#include "engine/acp/prompt_turn.hpp"
#include "engine/acp/ask_user_question.hpp"
#include "engine/run/json_access.hpp"
#include "engine/run/rpc.hpp"
#include "util/utf8.hpp"

namespace engine::grok_acp {

using namespace std::chrono_literals;
using acp::AcpMessage;

namespace {

using json_access::member;
using json_access::object_of;

// A resumed session when the agent still has it, else a new one.
util::Result<std::string> open_grok_session(acp::AcpTurn& turn, acp::AcpConnection& conn, const LaunchRequest& request,
                                            const std::optional<std::string>&) {
  using acp::acp_request;
  using acp::ignore_agent_messages;
  const auto* interrupt = turn.in.cancel.get();
  const std::string workspace = request.workspace.string();
  std::optional<Json> opened;
  if (request.session_id) {
    auto loaded = acp_request(conn, "session/load",
                              object_of({{"cwd", workspace}, {"mcpServers", Json::array()}, {"sessionId", *request.session_id}}),
                              30s, interrupt, std::nullopt, ignore_agent_messages);
    // A failed load is dropped and opened stays empty, which leads to session/new below; only an
    // interrupted turn returns the load error, so that a cancel does not start a fresh session.
    if (loaded)
      opened = std::move(*loaded);
    else if (turn.interrupted())
      return util::fail(loaded.error());
  }
  if (!opened)
    opened = TRY(acp_request(conn, "session/new", object_of({{"cwd", workspace}, {"mcpServers", Json::array()}}), 90s,
                             interrupt, std::nullopt, ignore_agent_messages));
  // A load reply need not repeat the id, since the requested one can stand in for it.
  auto found = session_id_of(*opened);
  if (!found) found = request.session_id;
  if (!found) return util::fail("grok session handshake returned no sessionId");
  return *found;
}

void run_grok_turn(acp::AcpTurn& turn) {
  acp::PromptTurnAgent agent;
  agent.initialize = acp::initialize_params();
  agent.model = turn.in.request->model;
  agent.open_session = open_grok_session;
  agent.on_message = [](const AcpMessage& m, acp::AcpTurnState&, const acp::RecordSink& emit, std::optional<Json>& reply) {
    if (m.kind != AcpMessage::Kind::Request || m.method != ask_user_question_method()) return false;
    reply = record_question(m.id, m.params, emit);
    return true;
  };
  acp::run_prompt_turn(turn, agent);
}

}  // namespace

std::optional<std::string> session_id_of(const Json& r) {
  const Json* v = nullptr;
  // The first key present wins, whatever its type: {"sessionId": 7, "id": "a"} gives no id,
  // because the string test below sees only the 7. _meta is consulted only when all three are
  // absent.
  for (auto key : {"sessionId", "session_id", "id"})
    if ((v = member(r, key))) break;
  if (!v)
    if (auto* meta = member(r, "_meta")) v = member(*meta, "sessionId");
  if (!v || !v->is_string()) return std::nullopt;
  auto t = util::trim_unicode_space(v->get_ref<const std::string&>());
  if (t.empty()) return std::nullopt;
  return t;
}

std::shared_ptr<TaskHandle> run_turn(SessionTaskInputs inputs) {
  return acp::start_turn_thread(std::move(inputs), run_grok_turn);
}

void install() { register_session_task("grok", run_turn); }

}  // namespace engine::grok_acp
