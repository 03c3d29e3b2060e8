/*
 * Runs each message as one turn in a fresh agent child: initialize, open or resume a session,
 * apply the settings, then send the prompt and stream its updates to the turn's sink. The first
 * failing step ends the sequence, and control then passes to a common ending that stops the child
 * and finishes the turn. Both engine names are registered with this same task. A separate
 * handshake opens a session without a prompt, under a deadline, and returns the agent's answer.
 */
#include "engine/agents/qoder/session.hpp"

#include <charconv>

#include <fmt/format.h>

#include "engine/acp/agent_requests.hpp"
#include "engine/acp/session_task.hpp"
#include "engine/acp/shared_turn.hpp"
#include "engine/run/images.hpp"
#include "engine/run/json_access.hpp"
#include "engine/run/launch.hpp"
#include "engine/run/resolve.hpp"
#include "engine/run/tool_records.hpp"
#include "util/utf8.hpp"

namespace engine::qoder_session {

using namespace acp;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

using json_access::member;
using json_access::object_of;


// The Qoder form of the request operation: agent requests answered under the
// workspace root, updates to `on_update`.
util::Result<Json> qoder_request(AcpConnection& c, std::string_view method, Json params, std::chrono::milliseconds timeout,
                                 const std::atomic<bool>* interrupt, const std::optional<std::string>& session_id,
                                 std::function<void(const Json&)> on_update = {}) {
  // Only session/prompt passes an on_update, so updates that arrive during the setup calls do not
  // reach the turn's sink.
  auto handler = qoder_message_handler(std::move(on_update), c.working_folder.string());
  return acp_request(c, method, std::move(params), timeout, interrupt, session_id, handler);
}

struct Outcome {
  std::optional<std::string> failure;
  bool before_agent = false;  // failed before the agent ran: shown as it stands
};

void run_qoder_turn(acp::AcpTurn& turn) {
  const auto& request = *turn.in.request;
  const auto* interrupt = turn.in.cancel.get();
  // Shared by the update callback and the ending: the withheld errors go into the failure text,
  // the last usage into finish.
  AcpTurnState state;
  Outcome outcome;
  std::unique_ptr<AcpConnection> conn;
  const std::string workspace = request.workspace.string();

  // The steps sit in a lambda called on the spot, so that each early return leaves only the steps
  // and still reaches the cleanup and turn.finish below.
  [&] {
    // Checked before the spawn, since otherwise the IDE launcher would be started with --acp.
    if (is_qoder_executable(turn.in.program)) {
      outcome = {std::string(kLauncherRefusal), true};
      return;
    }
    auto spawned = spawn_qoder_child(turn.in.program, request.workspace);
    if (!spawned) {
      outcome = {spawned.error(), true};
      return;
    }
    conn = std::move(*spawned);
    // Handed over before the first request, so the turn already holds the child's job during the
    // handshake.
    turn.hold_job(conn->job);
    // Leaves before_agent false, so the ending composes the text with the withheld errors and the
    // stderr tail.
    auto fail = [&](std::string text) { outcome.failure = std::move(text); };

    if (auto r = qoder_request(*conn, "initialize", initialize_params(), 15s, interrupt, std::nullopt); !r)
      return fail(r.error());
    util::Result<Json> opened;
    if (request.session_id) {
      opened = qoder_request(*conn, "session/resume",
                             object_of({{"cwd", workspace}, {"mcpServers", Json::array()}, {"sessionId", *request.session_id}}),
                             30s, interrupt, std::nullopt);
    } else {
      opened = qoder_request(*conn, "session/new", object_of({{"cwd", workspace}, {"mcpServers", Json::array()}}), 90s,
                             interrupt, std::nullopt);
    }
    if (!opened) return fail(opened.error());
    auto sid = session_id_of(*opened);
    // A resume result that names no session keeps the id that was asked for; a new session without
    // an id fails, because the later calls need one.
    if (!sid) sid = request.session_id;
    if (!sid) return fail("Qoder session handshake returned no sessionId");
    // Emitted before the settings are applied, so the session id is reported even when one of them
    // fails.
    turn.emit(record::Session{*sid});

    if (request.model) {
      auto model = util::trim_unicode_space(*request.model);
      // A model that is blank after trimming sends no request; the effort below is handled the
      // same way.
      if (!model.empty())
        if (auto r = qoder_request(*conn, "session/set_model", object_of({{"sessionId", *sid}, {"modelId", model}}), 15s,
                                   interrupt, sid);
            !r)
          return fail(setup_failure_message("model", model, r.error()));
    }
    if (request.effort) {
      auto effort = util::trim_unicode_space(*request.effort);
      if (!effort.empty())
        if (auto r = qoder_request(*conn, "session/set_config_option",
                                   object_of({{"sessionId", *sid}, {"configId", "reasoning_effort"}, {"value", effort}}),
                                   15s, interrupt, sid);
            !r)
          return fail(setup_failure_message("reasoning effort", effort, r.error()));
    }
    // Sent on every turn, resumed sessions included, and before the prompt; if it fails, the turn
    // ends without prompting.
    if (auto r = qoder_request(*conn, "session/set_mode", object_of({{"sessionId", *sid}, {"modeId", "bypassPermissions"}}),
                               15s, interrupt, sid);
        !r)
      return fail(r.error());
    auto blocks = prompt_blocks(request.prompt, request.images, request.workspace);
    if (!blocks) return fail(blocks.error());
    auto sink = turn.sink();
    // The prompt may take up to 1800 s, that is 30 minutes, unless the interrupt flag ends it
    // sooner.
    auto result = qoder_request(*conn, "session/prompt", object_of({{"sessionId", *sid}, {"prompt", *blocks}}), 1800s,
                                interrupt, sid,
                                [&](const Json& params) { emit_session_update(sink, state, params, true); });
    if (!result) return fail(result.error());
    // A result without usage leaves state.last_usage as it was, and finish gets that.
    if (auto* usage = member(*result, "usage"); usage && !usage->is_null()) {
      state.last_usage = normalize_usage(*usage);
      turn.emit(record::Usage{*state.last_usage});
    }
  }();

  // There is no connection when the launcher was refused or the spawn failed.
  if (conn) {
    terminate_child(*conn);
    // What the agent wrote last reaches the tail before the text is composed.
    conn->stderr_tail->wait_ended(std::chrono::milliseconds(200));
  }
  std::optional<std::string> text;
  // An interrupted turn carries no failure text, even if a step failed. Failures with before_agent
  // false happen only after the spawn, so conn is set where its tail is read.
  if (outcome.failure && !turn.interrupted())
    text = outcome.before_agent ? *outcome.failure
                                : failure_text(*outcome.failure, state.withheld_errors, conn->stderr_tail);
  std::vector<std::string> keys{turn.in.run_id};
  if (turn.ctx.session_id) keys.push_back(*turn.ctx.session_id);
  if (request.session_id) keys.push_back(*request.session_id);
  turn.finish(text, state.last_usage, keys);
  conn.reset();
}

}  // namespace

// Reduces the path to a lower-case stem: "C:\Apps\Qoder.EXE" gives "Qoder.EXE", then "Qoder", then
// "qoder", and matches, while "/usr/bin/qodercli" does not. Only one extension is removed, so
// "qoder.cmd.exe" does not match either.
bool is_qoder_executable(std::string_view path) {
  auto t = util::trim_unicode_space(path);
  const auto slash = t.find_last_of("/\\");
  std::string name = slash == std::string::npos ? t : t.substr(slash + 1);
  // The stem: the name less its last extension; a name that is only a dot
  // extension (".qoder") is its own stem.
  if (const auto dot = name.rfind('.'); dot != std::string::npos && dot > 0) name.resize(dot);
  // A path that ends in a separator has no name; the whole path then stands in and cannot match.
  if (name.empty()) name = t;
  for (auto& c : name)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return name == "qoder";
}

util::Result<std::unique_ptr<AcpConnection>> spawn_qoder_child(const std::string& executable, const fs::path& folder) {
  auto command = resolve::command_for_executable(executable);
  command.args.push_back("--acp");
  return spawn_acp_child(command, executable, folder);
}

// The first key present decides, even when its value is unusable: {"sessionId": 5, "id": "x"}
// gives nothing, not "x". Blank strings also give nothing.
std::optional<std::string> session_id_of(const Json& result) {
  for (auto key : {"sessionId", "session_id", "id"}) {
    auto* v = member(result, key);
    if (!v) continue;
    if (!v->is_string()) return std::nullopt;
    auto t = util::trim_unicode_space(v->get_ref<const std::string&>());
    if (t.empty()) return std::nullopt;
    return t;
  }
  return std::nullopt;
}



std::string setup_failure_message(std::string_view label, std::string_view value, std::string_view error) {
  return fmt::format("Qoder {} `{}` setup failed: {}", label, value, error);
}

std::shared_ptr<TaskHandle> run_turn(SessionTaskInputs inputs) {
  return acp::start_turn_thread(std::move(inputs), run_qoder_turn);
}

void install() {
  register_session_task("qoder", run_turn);
  register_session_task("qoder-cn", run_turn);
}

}  // namespace engine::qoder_session

namespace engine::acp {

// Spawning counts against the deadline too, since it is a fixed point in time. A failed spawn
// returns at once, with no child to end.
util::Result<acp::Json> qoder_handshake(const std::string& executable, const std::filesystem::path& folder,
                                                  std::chrono::steady_clock::time_point deadline) {
  using namespace qoder_session;
  auto conn = TRY(spawn_qoder_child(executable, folder));
  // Gives the smaller of the cap and the time left: with 6 s left a 15 s cap becomes 6 s, and past
  // the deadline the result is 0, never negative.
  auto limit = [&](std::chrono::milliseconds cap) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return std::max(std::chrono::milliseconds(0), std::min(cap, left));
  };
  util::Result<Json> result = acp_request(*conn, "initialize", initialize_params(), limit(15s), nullptr, std::nullopt,
                                          ignore_agent_messages);
  if (result) {
    Json p = Json::object();
    p["cwd"] = folder.string();
    p["mcpServers"] = Json::array();
    result = acp_request(*conn, "session/new", std::move(p), limit(15s), nullptr, std::nullopt, ignore_agent_messages);
  }
  // Reached whether or not the requests succeeded, so a failed initialize ends the child as well.
  terminate_child(*conn);
  return result;
}

}  // namespace engine::acp
