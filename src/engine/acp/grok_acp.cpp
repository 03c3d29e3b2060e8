/*
 * Runs one prompt turn for the grok and kimi engines against a child process that speaks ACP.
 * run_grok_kimi_turn spawns the child and run_session does the handshake, opens or loads a
 * session, applies the settings and sends the prompt. Handler deals with what the agent sends
 * while the prompt is pending. The shared turn state holds the latest usage, which is passed to
 * finish whether or not the session succeeded. Teardown has a fixed order: stop the child, settle
 * pending questions, finish the turn, release the connection.
 */
#include "engine/acp/grok_acp.hpp"

#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <future>

#include <fmt/format.h>

#include "core/runtime.hpp"
#include "engine/json_access.hpp"
#include "engine/acp/kimi_acp.hpp"
#include "engine/acp/minimax_acp.hpp"
#include "engine/acp/qoder_session.hpp"
#include "engine/acp/session_task.hpp"
#include "engine/launch.hpp"
#include "engine/questions.hpp"
#include "engine/rpc.hpp"
#include "util/utf8.hpp"

namespace engine::grok_acp {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qoder_session::AcpMessage;

namespace {

using json_access::member;
using json_access::object_of;
using json_access::non_negative;

// A missing or non-string id is no error: the question is then emitted without a tool call.
std::optional<std::string> tool_call_id_of(const Json& params) {
  auto* t = member(params, "toolCallId");
  if (!t || !t->is_string()) return std::nullopt;
  return t->get<std::string>();
}

// The granted roots Kimi is given: folders as they are, missing roots and
// roots that are now files skipped with a line; any other failure (a parent
// that cannot be searched) ends the turn.
util::Result<std::vector<std::string>> kimi_directories(const std::vector<std::string>& roots) {
  std::vector<std::string> kept;
  for (const auto& root : roots) {
    std::promise<int> answer;
    auto checked = answer.get_future();
    runtime::spawn_blocking([&] {
      struct stat st{};
      // stat follows symbolic links, so a link to a folder counts as a folder. A root that is a
      // plain file is given ENOTDIR, the same code stat sets when a parent in the path is a file,
      // so both are skipped alike.
      if (::stat(root.c_str(), &st) != 0)
        answer.set_value(errno);
      else
        answer.set_value(S_ISDIR(st.st_mode) ? 0 : ENOTDIR);
    });
    // This wait has to stay inside the loop body, since the task uses root and answer by reference
    // and answer belongs to this iteration.
    int err = checked.get();
    if (err == 0)
      kept.push_back(root);
    else if (err == ENOENT)
      fmt::print(stderr, "[kimi] skipping a granted root that no longer exists\n");
    else if (err == ENOTDIR)
      fmt::print(stderr, "[kimi] skipping a granted root that is no longer a directory\n");
    else
      return util::fail(fmt::format("Kimi additional directory {}: {}", root, std::strerror(err)));
  }
  return kept;
}

// Held as a plain millisecond count (1800 s is 1800000) so it can be atomic. It is read when a
// prompt is sent, so a change affects later prompts and not one already running.
std::atomic<std::int64_t> prompt_timeout_ms{std::chrono::milliseconds(1800s).count()};

// Answers the agent while session/prompt is pending. For a request, nullopt means the user has yet
// to decide and the agent keeps waiting; for a notification no reply is due. It refers to the turn
// and its state, so it must not outlive the prompt call.
struct Handler {
  acp::AcpTurn& turn;
  qoder_session::AcpTurnState& state;
  std::string root;
  bool kimi = false;
  bool plan = false;  // Kimi in plan mode: permissions and writes go to the user

  std::optional<Json> operator()(const AcpMessage& m) {
    auto emit = turn.sink();
    if (m.kind == AcpMessage::Kind::Notification) {
      if (m.method != "session/update") return std::nullopt;
      if (kimi)
        if (auto usage = minimax_acp::context_usage(m.params)) {
          // Each usage update overwrites the one before, so the turn ends with the latest. The
          // update still goes through the general classification below.
          state.last_usage = *usage;
          emit(record::Usage{*usage});
        }
      qoder_session::emit_session_update(emit, state, m.params, false);
      return std::nullopt;
    }
    if (m.kind != AcpMessage::Kind::Request) return std::nullopt;
    if (kimi && m.method == "elicitation/create") return kimi_acp::record_elicitation(m.id, m.params, emit);
    if (m.method == ask_user_question_method()) return record_question(m.id, m.params, emit);
    // Kimi's plan mode is only a hint to the agent: its permission requests and
    // writes are the user's to grant.
    if (plan && m.method == "session/request_permission")
      return minimax_acp::permission_question("Kimi", m.id, m.params, emit);
    // The plan checks must come before the general handler, which would answer the request without
    // asking the user.
    if (plan && m.method == "fs/write_text_file") return qoder_session::write_question("Kimi", root, m.id, m.params, emit);
    return qoder_session::handle_agent_request(root, m.id, m.method, m.params);
  }
};

// The first failing step ends the session, and the caller makes its error the turn's final text.
// Agent messages are ignored until the prompt is sent: an ACP session/load replays the earlier
// conversation as updates, which would otherwise be recorded a second time.
util::Status run_session(acp::AcpTurn& turn, qoder_session::AcpConnection& conn, qoder_session::AcpTurnState& state,
                         const LaunchRequest& request, const std::optional<std::string>& model) {
  using qoder_session::acp_request;
  using qoder_session::ignore_agent_messages;
  const auto* interrupt = turn.in.cancel.get();
  const bool kimi = turn.in.engine == "kimi";
  const std::string workspace = request.workspace.string();
  const auto init = kimi ? kimi_acp::initialize_params() : qoder_session::initialize_params();
  TRY(acp_request(conn, "initialize", init, 15s, interrupt, std::nullopt, ignore_agent_messages));

  std::string sid;
  const auto mode = kimi_acp::mode_id(request.permission_mode);
  if (kimi) {
    Json opened;
    if (request.session_id) {
      // For Kimi a failed load ends the turn, while Grok falls back to a new session. The granted
      // directories are sent only when a session is created.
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
      // The value derived here, not the effort that was asked for, is what gets sent and later
      // recorded.
      auto value = kimi_acp::thinking_value(*request.effort, opened);
      TRY(acp_request(conn, "session/set_config_option",
                      object_of({{"sessionId", sid}, {"configId", "thinking"}, {"value", value}}), 15s, interrupt, sid,
                      ignore_agent_messages));
      thinking = value;
    }
    TRY(acp_request(conn, "session/set_mode", object_of({{"sessionId", sid}, {"modeId", mode}}), 15s, interrupt, sid,
                    ignore_agent_messages));
    // Recorded only after the option and the mode have both been accepted, so a failed setup
    // leaves no Effort record.
    if (thinking) turn.emit(record::Effort{*thinking});
  } else {
    std::optional<Json> opened;
    if (request.session_id) {
      auto loaded = acp_request(conn, "session/load",
                                object_of({{"cwd", workspace}, {"mcpServers", Json::array()}, {"sessionId", *request.session_id}}),
                                30s, interrupt, std::nullopt, ignore_agent_messages);
      // A failed load normally leaves opened empty and a new session is started below. After an
      // interrupt it must stop here, or a cancelled turn would go on to open a session.
      if (loaded)
        opened = std::move(*loaded);
      else if (turn.interrupted())
        return util::fail(loaded.error());
    }
    if (!opened)
      opened = TRY(acp_request(conn, "session/new", object_of({{"cwd", workspace}, {"mcpServers", Json::array()}}), 90s,
                               interrupt, std::nullopt, ignore_agent_messages));
    // An id in the reply wins; a loaded session whose reply names none keeps the id it was asked
    // for.
    auto found = session_id_of(*opened);
    if (!found) found = request.session_id;
    if (!found) return util::fail("grok session handshake returned no sessionId");
    sid = *found;
  }
  // Emitted before the prompt, so the session is on record even if the prompt fails or times out.
  turn.emit(record::Session{sid});

  auto blocks = TRY(qoder_session::prompt_blocks(request.prompt, request.images, request.workspace));
  Handler handler{turn, state, workspace, kimi, kimi && mode == "plan"};
  auto result = TRY(acp_request(conn, "session/prompt", object_of({{"sessionId", sid}, {"prompt", blocks}}),
                                prompt_timeout(), interrupt, sid, [&](const AcpMessage& m) { return handler(m); }));
  // Usage in the prompt's result replaces what the updates left; without it, the last update's
  // figures stand.
  if (auto usage = prompt_usage(result)) {
    state.last_usage = *usage;
    turn.emit(record::Usage{*usage});
  }
  return {};
}

// Failures do not return early: a failed spawn or session only fills final_text, so settling and
// finish are reached either way. An unset final_text means the session ended without an error.
void run_grok_kimi_turn(acp::AcpTurn& turn) {
  auto request = *turn.in.request;
  std::optional<std::string> model = request.model;
  if (turn.in.engine == "kimi") model = kimi_acp::session_model(request.model, turn.in.command.command);
  qoder_session::AcpTurnState state;
  std::optional<std::string> final_text;
  std::unique_ptr<qoder_session::AcpConnection> conn;

  auto spawned = qoder_session::spawn_acp_child(turn.in.command.command, turn.in.engine, request.workspace);
  if (!spawned) {
    final_text = spawned.error();
  } else {
    conn = std::move(*spawned);
    // The job and the stdin slot are handed over before run_session, so they are in place during
    // the handshake as well as the prompt.
    turn.hold_job(conn->job);
    if (turn.in.registry) registry::rebind_session_handle(*turn.in.registry, turn.in.run_id, conn->stdin_slot);
    auto outcome = run_session(turn, *conn, state, request, model);
    qoder_session::terminate_child(*conn);
    // With the child stopped, its stderr gets up to 200 ms to end, so that the error text below
    // can draw on its last lines.
    conn->stderr_tail->wait_ended(std::chrono::milliseconds(200));
    if (!outcome) final_text = minimax_acp::turn_error_text(outcome.error(), conn->stderr_tail);
  }

  std::vector<std::string> keys;
  // Pending items may be filed under different ids. If Grok is asked for session A, fails to load
  // it and opens B, A is still covered as the requested id; the run id is there even when no
  // session was opened.
  if (turn.ctx.session_id) keys.push_back(*turn.ctx.session_id);
  keys.push_back(turn.in.run_id);
  if (request.session_id) keys.push_back(*request.session_id);
  turn.settle_pending(keys);
  if (!turn.aborted())
    for (const auto& key : keys) reader::expire_open_plan_reviews(turn.run, turn.ctx, key);
  std::vector<std::string> removal{turn.in.run_id};
  if (turn.ctx.session_id) removal.push_back(*turn.ctx.session_id);
  if (request.session_id) removal.push_back(*request.session_id);
  // finish comes before the connection is released. After a failed spawn conn is null and the
  // reset does nothing.
  turn.finish(final_text, state.last_usage, removal);
  conn.reset();
}

}  // namespace

std::chrono::milliseconds prompt_timeout() { return std::chrono::milliseconds(prompt_timeout_ms.load()); }
void set_prompt_timeout(std::chrono::milliseconds timeout) { prompt_timeout_ms.store(timeout.count()); }

std::string ask_user_question_method() { return fmt::format("_{}/ask_user_question", kVendorNamespace); }

// The search stops at the first key found, not the first usable one: with a number under sessionId
// and a string under id, the result is nullopt. _meta is consulted only when none of the three
// keys is found. A blank id counts as missing.
std::optional<std::string> session_id_of(const Json& r) {
  const Json* v = nullptr;
  for (auto key : {"sessionId", "session_id", "id"})
    if ((v = member(r, key))) break;
  if (!v)
    if (auto* meta = member(r, "_meta")) v = member(*meta, "sessionId");
  if (!v || !v->is_string()) return std::nullopt;
  auto t = util::trim_unicode_space(v->get_ref<const std::string&>());
  if (t.empty()) return std::nullopt;
  return t;
}

// A total is required, reported or summed: input 1200 and output 300 without a total give 1500,
// while input alone gives no usage at all. A reported total is kept even if it differs from the
// sum, and cached reads are never added to it.
std::optional<Json> prompt_usage(const Json& r) {
  auto* m = member(r, "_meta");
  if (!m || !m->is_object()) return std::nullopt;
  auto input = non_negative(member(*m, "inputTokens"));
  auto output = non_negative(member(*m, "outputTokens"));
  auto total = non_negative(member(*m, "totalTokens"));
  if (!total && input && output) total = *input + *output;
  if (!total) return std::nullopt;
  Json usage = Json::object();
  usage["totalTokens"] = *total;
  if (input) usage["inputTokens"] = *input;
  if (output) usage["outputTokens"] = *output;
  if (auto cached = non_negative(member(*m, "cachedReadTokens"))) usage["cacheRead"] = *cached;
  return usage;
}

std::optional<Json> record_question(const Json& id, const Json& params, const qoder_session::RecordSink& emit) {
  auto* questions = member(params, "questions");
  if (!questions || !questions->is_array() || questions->empty())
    return qoder_session::build_jsonrpc_response(id, object_of({{"outcome", "cancelled"}}));
  Json input = Json::object();
  input["questions"] = question_forms::grok_forms(*questions);
  // The original id is stored beside the forms because the agent matches a reply by its exact JSON
  // id, and the text form no longer tells 7 from "7".
  input["grokAcp"] = object_of({{"rpcId", id}});
  emit(record::Question{qoder_session::request_id_text(id), tool_call_id_of(params), std::move(input)});
  return std::nullopt;
}

std::shared_ptr<TaskHandle> run_turn(SessionTaskInputs inputs) {
  return acp::start_turn_thread(std::move(inputs), run_grok_kimi_turn);
}

// Both names lead to the same function. The turn tells them apart by comparing its engine name
// with "kimi", so that string must stay the same in both places.
void install() {
  register_session_task("grok", run_turn);
  register_session_task("kimi", run_turn);
}

}  // namespace engine::grok_acp

namespace engine::kimi_acp {

using Json = qoder_session::Json;

// Only form is announced, in line with record_elicitation, which declines other modes.
Json initialize_params() {
  auto p = qoder_session::initialize_params();
  Json elicitation = Json::object();
  elicitation["form"] = Json::object();
  p["clientCapabilities"]["elicitation"] = std::move(elicitation);
  return p;
}

// Each failed check declines at once, so the agent is not left waiting for a form that cannot be
// shown. The schema must have an object of properties and an array of required names, and must
// yield at least one field.
std::optional<Json> record_elicitation(const Json& id, const Json& params, const qoder_session::RecordSink& emit) {
  auto decline = [&] { return qoder_session::build_jsonrpc_response(id, Json{{"action", "decline"}}); };
  auto mode = params.is_object() && params.contains("mode") ? params["mode"] : Json();
  if (!mode.is_string() || mode != "form") return decline();
  const Json schema = params.value("requestedSchema", Json::object());
  if (!schema.is_object() || !schema.contains("properties") || !schema["properties"].is_object()) return decline();
  if (!schema.contains("required") || !schema["required"].is_array()) return decline();
  std::string message;
  if (params.contains("message") && params["message"].is_string()) message = params["message"].get<std::string>();
  auto fields = question_forms::kimi_forms(schema["required"], schema["properties"], question_forms::message_lines(message));
  if (!fields || fields->empty()) return decline();
  Json input = Json::object();
  // The fields are copied here and moved into the context below; the copy has to come first, since
  // the move gives their contents away.
  input["questions"] = *fields;
  Json context = Json::object();
  context["rpcId"] = id;
  context["fields"] = std::move(*fields);
  input["kimiAcp"] = std::move(context);
  std::optional<std::string> tool_use_id;
  if (params.contains("toolCallId") && params["toolCallId"].is_string()) tool_use_id = params["toolCallId"].get<std::string>();
  emit(record::Question{qoder_session::request_id_text(id), tool_use_id, std::move(input)});
  return std::nullopt;
}

}  // namespace engine::kimi_acp
