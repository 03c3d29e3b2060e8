/*
 * Runs one Kimi turn over ACP through the shared prompt turn. install registers run_turn under
 * "kimi", and run_turn starts a thread that prepares a PromptTurnAgent with a session-opening
 * callback and a message callback. Opening loads or creates the session, then applies model,
 * thinking level and mode in that order. During the turn the message callback records usage and
 * turns form requests, questions and, in plan mode, permission and write requests into questions
 * for the user.
 */
#include "engine/agents/kimi/acp_session.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <future>

#include <fmt/format.h>

#include "core/runtime.hpp"
#include "engine/acp/prompt_turn.hpp"
#include "engine/acp/shared_turn.hpp"
#include "engine/acp/ask_user_question.hpp"
#include "engine/agents/kimi/acp_settings.hpp"
#include "engine/agents/kimi/questions.hpp"
#include "engine/run/json_access.hpp"
#include "engine/run/questions.hpp"
#include "engine/run/rpc.hpp"
#include "util/diag.hpp"

namespace engine::kimi_acp {

using namespace std::chrono_literals;
using acp::AcpMessage;

namespace {

using json_access::member;
using json_access::object_of;

// The granted roots Kimi is given: folders as they are, missing roots and
// roots that are now files skipped with a line; any other failure (a parent
// that cannot be searched) ends the turn.
util::Result<std::vector<std::string>> kimi_directories(const std::vector<std::string>& roots) {
  std::vector<std::string> kept;
  for (const auto& root : roots) {
    // stat can hang on a slow or remote file system, so it runs on a blocking worker while this
    // thread waits. Roots are checked one after another, which keeps their order in kept.
    std::promise<int> answer;
    auto checked = answer.get_future();
    runtime::spawn_blocking([&] {
      struct stat st{};
      if (::stat(root.c_str(), &st) != 0)
        answer.set_value(errno);
      else
        answer.set_value(S_ISDIR(st.st_mode) ? 0 : ENOTDIR);
    });
    // ENOTDIR covers two cases: the root itself is a file, as the worker reports, or a parent in
    // its path is one, as stat reports.
    int err = checked.get();
    if (err == 0)
      kept.push_back(root);
    else if (err == ENOENT)
      diag::warn(diag::Component::kimi, "skipping a granted root that no longer exists");
    else if (err == ENOTDIR)
      diag::warn(diag::Component::kimi, "skipping a granted root that is no longer a directory");
    else
      return util::fail(fmt::format("Kimi additional directory {}: {}", root, std::strerror(err)));
  }
  return kept;
}

// A loaded or new session, then the model, the thinking level and the mode.
util::Result<std::string> open_kimi_session(acp::AcpTurn& turn, acp::AcpConnection& conn, const LaunchRequest& request,
                                            const std::optional<std::string>& model) {
  using acp::acp_request;
  using acp::ignore_agent_messages;
  const auto* interrupt = turn.in.cancel.get();
  const std::string workspace = request.workspace.string();
  std::string sid;
  const auto mode = mode_id(request.permission_mode);
  Json opened;
  if (request.session_id) {
    // A failed load ends the turn; there is no fall-back to a new session, which would drop the
    // earlier conversation. The granted roots are checked and sent only when a session is created.
    opened = TRY(acp_request(conn, "session/load",
                             object_of({{"cwd", workspace}, {"mcpServers", Json::array()}, {"sessionId", *request.session_id}}),
                             30s, interrupt, std::nullopt, ignore_agent_messages));
    sid = *request.session_id;
  } else {
    auto dirs = TRY(kimi_directories(request.additional_dirs));
    opened = TRY(acp_request(conn, "session/new",
                             object_of({{"cwd", workspace}, {"mcpServers", Json::array()}, {"additionalDirectories", dirs}}),
                             90s, interrupt, std::nullopt, ignore_agent_messages));
    auto* id = member(opened, "sessionId");
    if (!id || !id->is_string() || id->get_ref<const std::string&>().empty())
      return util::fail("Kimi session handshake returned no sessionId");
    sid = id->get<std::string>();
  }
  std::optional<std::string> thinking;
  if (model)
    TRY(acp_request(conn, "session/set_config_option",
                    object_of({{"sessionId", sid}, {"configId", "model"}, {"value", *model}}), 15s, interrupt, sid,
                    ignore_agent_messages));
  if (request.effort) {
    // The level is chosen with the reply to the load or new call at hand, which is why opened is
    // kept until here.
    auto value = kimi_acp::thinking_value(*request.effort, opened);
    TRY(acp_request(conn, "session/set_config_option",
                    object_of({{"sessionId", sid}, {"configId", "thinking"}, {"value", value}}), 15s, interrupt, sid,
                    ignore_agent_messages));
    thinking = value;
  }
  TRY(acp_request(conn, "session/set_mode", object_of({{"sessionId", sid}, {"modeId", mode}}), 15s, interrupt, sid,
                  ignore_agent_messages));
  // Reported only after every setting was accepted: a failed set_mode returns above, and no Effort
  // record is sent.
  if (thinking) turn.emit(record::Effort{*thinking});
  return sid;
}

void run_kimi_turn(acp::AcpTurn& turn) {
  const auto& request = *turn.in.request;
  acp::PromptTurnAgent agent;
  agent.initialize = acp::initialize_params_with_forms();
  agent.model = session_model(request.model, turn.in.command.command);
  agent.open_session = open_kimi_session;
  // Kimi's plan mode is only a hint to the agent: its permission requests and
  // writes are the user's to grant.
  const bool plan = mode_id(request.permission_mode) == "plan";
  agent.on_message = [plan, root = request.workspace.string()](const AcpMessage& m, acp::AcpTurnState& state,
                                                               const acp::RecordSink& emit, std::optional<Json>& reply) {
    if (m.kind == AcpMessage::Kind::Notification) {
      // Usage is stored in the turn state and emitted at once. False is returned whether or not
      // usage was found, so a notification is never claimed here.
      if (auto usage = acp::context_usage(m.params)) {
        state.last_usage = *usage;
        emit(record::Usage{*usage});
      }
      return false;
    }
    if (m.method == "elicitation/create") {
      reply = record_elicitation(m.id, m.params, emit);
      return true;
    }
    // The ask-user-question extension is answered for either agent of the pair.
    if (m.method == grok_acp::ask_user_question_method()) {
      reply = grok_acp::record_question(m.id, m.params, emit);
      return true;
    }
    if (plan && m.method == "session/request_permission") {
      reply = acp::permission_question("Kimi", m.id, m.params, emit);
      return true;
    }
    if (plan && m.method == "fs/write_text_file") {
      reply = acp::write_question("Kimi", root, m.id, m.params, emit);
      return true;
    }
    return false;
  };
  acp::run_prompt_turn(turn, agent);
}

}  // namespace

// Ends in one of two ways: a decline response for the caller to send, or a Question record and an
// empty result, which leaves the request open for the user's answer. A form is accepted only with
// mode "form", an object of properties, a required array and at least one resulting field.
std::optional<Json> record_elicitation(const Json& id, const Json& params, const acp::RecordSink& emit) {
  auto decline = [&] { return build_jsonrpc_response(id, Json{{"action", "decline"}}); };
  auto mode = params.is_object() && params.contains("mode") ? params["mode"] : Json();
  if (!mode.is_string() || mode != "form") return decline();
  // value throws on anything but an object; params is known to be one here, because otherwise mode
  // would be null and already declined.
  const Json schema = params.value("requestedSchema", Json::object());
  if (!schema.is_object() || !schema.contains("properties") || !schema["properties"].is_object()) return decline();
  if (!schema.contains("required") || !schema["required"].is_array()) return decline();
  std::string message;
  if (params.contains("message") && params["message"].is_string()) message = params["message"].get<std::string>();
  auto fields = question_forms::kimi_forms(schema["required"], schema["properties"], question_forms::message_lines(message));
  if (!fields || fields->empty()) return decline();
  Json input = Json::object();
  // Copied first, since the same fields are moved into the context below.
  input["questions"] = *fields;
  Json context = Json::object();
  // The id is kept in its JSON form, number or string, because a JSON-RPC response must repeat it
  // exactly; the record itself carries a text form.
  context["rpcId"] = id;
  context["fields"] = std::move(*fields);
  input["kimiAcp"] = std::move(context);
  std::optional<std::string> tool_use_id;
  if (params.contains("toolCallId") && params["toolCallId"].is_string()) tool_use_id = params["toolCallId"].get<std::string>();
  emit(record::Question{acp::request_id_text(id), tool_use_id, std::move(input)});
  return std::nullopt;
}

std::shared_ptr<TaskHandle> run_turn(SessionTaskInputs inputs) {
  return acp::start_turn_thread(std::move(inputs), run_kimi_turn);
}

void install() { register_session_task("kimi", run_turn); }

}  // namespace engine::kimi_acp
