/*
 * Runs a MiniMax turn over ACP. The turn starts the agent process, initializes it, loads or
 * creates a session, sets the permission mode and model, then sends the prompt and handles the
 * agent's messages until the result arrives. The helpers read the agent's loosely shaped JSON and
 * give an empty result where something is missing, which the turn answers with a fallback, a
 * warning or a failure. Success and failure share one closing sequence that stops the process and
 * reports the outcome. A separate handshake opens a session just to list the models.
 */
#include "engine/agents/minimax/acp_session.hpp"

#include <fmt/format.h>

#include "engine/acp/session_task.hpp"
#include "engine/acp/shared_turn.hpp"
#include "engine/run/images.hpp"
#include "engine/run/json_access.hpp"
#include "engine/run/launch.hpp"
#include "engine/run/resolve.hpp"
#include "engine/run/rpc.hpp"
#include "util/ascii.hpp"
#include "util/json_member.hpp"
#include "util/utf8.hpp"
#include "util/diag.hpp"

namespace engine::minimax_acp {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using acp::AcpMessage;
using acp::context_usage;
using acp::permission_question;
using acp::turn_error_text;

namespace {

using json_access::member;
using json_access::object_of;
using json_access::non_negative;

std::optional<std::string> string_of(const Json* v) {
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

bool iequals_ascii(std::string_view a, std::string_view b) { return util::ascii_lower(a) == util::ascii_lower(b); }

// The pointer refers into result, so it is valid only while result lives.
const Json* model_option(const Json& result) {
  auto* list = member(result, "configOptions");
  if (!list || !list->is_array()) return nullptr;
  for (const auto& entry : *list) {
    auto id = string_of(member(entry, "id"));
    if (id && *id == "model") return &entry;
  }
  return nullptr;
}

// Keeps empty pieces: "m::x" gives "m", "" and "x". Text without a colon gives one piece, so the
// list is not empty. The views point into the caller's text.
std::vector<std::string_view> split_colon(std::string_view text) {
  std::vector<std::string_view> out;
  for (;;) {
    auto c = text.find(':');
    out.push_back(text.substr(0, c));
    if (c == std::string_view::npos) return out;
    text.remove_prefix(c + 1);
  }
}

}  // namespace

// ---------------------------------------------------------------- permission questions



// ---------------------------------------------------------------- model options

std::optional<ModelValue> parse_model_value(std::string_view text) {
  // Values look like "m:provider:name", optionally followed by ":v:variant". "m:p1:big:v:thinking"
  // gives the id "p1/big" and the variant "thinking"; "m:p1:big" gives the same id with an empty
  // variant.
  auto pieces = split_colon(text);
  if (pieces.size() < 3 || pieces[0] != "m") return std::nullopt;
  auto provider = util::trim_unicode_space(pieces[1]);
  auto name = util::trim_unicode_space(pieces[2]);
  if (provider.empty() || name.empty()) return std::nullopt;
  ModelValue v{provider + "/" + name, {}};
  if (pieces.size() >= 5 && pieces[3] == "v") v.variant = util::trim_unicode_space(pieces[4]);
  return v;
}

// Keeps the agent's raw value beside its variant, because the raw value is what must be sent back
// to select the model. Ids are compared without regard to ASCII case.
std::vector<std::pair<std::string, std::string>> matching_model_values(const Json& options, std::string_view model_id) {
  std::vector<std::pair<std::string, std::string>> kept;
  if (!options.is_array()) return kept;
  for (const auto& option : options) {
    auto value = string_of(member(option, "value"));
    if (!value) continue;
    auto parsed = parse_model_value(*value);
    if (parsed && iequals_ascii(parsed->id, model_id)) kept.emplace_back(*value, parsed->variant);
  }
  return kept;
}

std::optional<std::string> pick_model_value(const Json& result, std::string_view model,
                                            const std::optional<std::string>& effort) {
  // Anything from the first '#' on is dropped before matching, so "p1/big#x" asks for "p1/big".
  auto requested = util::trim_unicode_space(model.substr(0, model.find('#')));
  auto* option = model_option(result);
  if (!option) return std::nullopt;
  auto* options = member(*option, "options");
  if (!options || !options->is_array()) return std::nullopt;
  auto kept = matching_model_values(*options, requested);
  if (kept.empty()) return std::nullopt;
  // Unless effort is "off" or "none", the "thinking" variant is wanted; a missing effort counts as
  // wanting it too.
  bool off = effort && (*effort == "off" || *effort == "none");
  for (auto& [value, variant] : kept)
    if (off ? variant.empty() : variant == "thinking") return value;
  // The model exists but not in the wanted variant, so its first listed value is used rather than
  // losing the model choice.
  return kept.front().first;
}

// Lists each model once, although the agent may offer it in several variants. Entries whose value
// does not parse are left out.
std::vector<acp::AcpSessionModel> model_options(const Json& result) {
  std::vector<acp::AcpSessionModel> out;
  auto* option = model_option(result);
  if (!option) return out;
  auto* options = member(*option, "options");
  if (!options || !options->is_array() || options->empty()) return out;
  // The current value is reduced to its id, so the model is marked current whichever of its
  // variants is selected.
  std::optional<std::string> current;
  if (auto cv = string_of(member(*option, "currentValue")))
    if (auto parsed = parse_model_value(*cv)) current = parsed->id;
  for (const auto& entry : *options) {
    auto value = string_of(member(entry, "value"));
    if (!value) continue;
    auto parsed = parse_model_value(*value);
    if (!parsed) continue;
    // The first entry for an id wins and supplies the label; later variants are skipped.
    if (std::ranges::any_of(out, [&](const acp::AcpSessionModel& m) { return m.id == parsed->id; })) continue;
    std::optional<std::string> label;
    if (auto name = string_of(member(entry, "name"))) {
      // The name is cut at the separator, so "Big · Thinking" is labelled "Big". Without a
      // separator the whole name is used.
      auto cut = name->find(" · ");
      auto part = util::trim_unicode_space(std::string_view(*name).substr(0, cut));
      if (!part.empty()) label = std::move(part);
    }
    bool is_current = current && *current == parsed->id;
    out.push_back({parsed->id, std::move(label), is_current});
  }
  auto it = std::ranges::find_if(out, [](const acp::AcpSessionModel& m) { return m.current; });
  // Moves the current model to the front and keeps the order of the rest: a, b, c with c current
  // becomes c, a, b.
  if (it != out.end() && it != out.begin()) std::rotate(out.begin(), it, it + 1);
  return out;
}

// ---------------------------------------------------------------- the turn's pieces

std::optional<std::string> session_id_of(const Json& result) {
  // Tries the three places in turn. The first one found decides: a blank id there gives nothing
  // instead of moving on to the next.
  const Json* v = member(result, "sessionId");
  if (!v) v = member(result, "session_id");
  if (!v)
    if (auto* meta = member(result, "_meta")) v = member(*meta, "sessionId");
  if (!v || !v->is_string()) return std::nullopt;
  auto t = util::trim_unicode_space(v->get_ref<const std::string&>());
  if (t.empty()) return std::nullopt;
  return t;
}

// Values for the "permissionMode" option. "plan" does not belong here, since the turn sets it
// through session/set_mode; it would come out as "auto".
std::string acp_mode_for_permission(std::string_view mode) {
  if (mode == "manual") return "default";
  if (mode == "bypass") return "bypassPermissions";
  return "auto";
}

std::optional<std::string> find_mode_id(const Json& result, std::string_view mode) {
  // Prefers the list nested under "modes" and falls back to one at the top level.
  const Json* list = nullptr;
  if (auto* modes = member(result, "modes"))
    if (auto* a = member(*modes, "availableModes"); a && a->is_array()) list = a;
  if (!list)
    if (auto* a = member(result, "availableModes"); a && a->is_array()) list = a;
  if (!list) return std::nullopt;
  // Agents name their modes differently, so each permission mode is recognized by words found
  // anywhere in a mode's id or name.
  std::vector<std::string_view> words;
  if (mode == "plan")
    words = {"plan"};
  else if (mode == "bypass")
    words = {"bypass", "full", "yolo", "danger"};
  else if (mode == "manual")
    words = {"ask", "manual"};
  else
    words = {"auto", "accept", "smart"};
  auto matches = [&](const std::string& text) {
    return std::ranges::any_of(words, [&](std::string_view w) { return text.find(w) != std::string::npos; });
  };
  // List order decides, not word order: the first mode containing any of the words is taken. An id
  // "m1" named "Plan Mode" matches "plan", and "m1" is returned.
  for (const auto& c : *list) {
    auto id = string_of(member(c, "id"));
    if (!id) continue;
    auto description = util::ascii_lower(*id + " " + string_of(member(c, "name")).value_or(""));
    if (matches(description)) return id;
  }
  // Modes given as bare strings are tried after the object entries, so a matching object wins even
  // when listed later.
  for (const auto& c : *list)
    if (c.is_string() && matches(util::ascii_lower(c.get<std::string>()))) return c.get<std::string>();
  return std::nullopt;
}

// Separates the agent's message from the request prefix. When the failure carries code -32602 and
// contains ":session/set_config_option: bad value", the result is "bad value" and -32602. A
// failure without a code keeps its whole text and gets -32603, JSON-RPC's internal error.
std::pair<std::string, std::int64_t> set_config_option_error(std::string_view failure) {
  auto code = acp::rpc_error_code(failure);
  constexpr std::string_view kMarker = ":session/set_config_option: ";
  if (code)
    if (auto at = failure.find(kMarker); at != std::string_view::npos)
      return {util::trim_unicode_space(failure.substr(at + kMarker.size())), *code};
  return {std::string(failure), code.value_or(-32603)};
}

// Sends a single text block; images are named by path within the text, not attached as blocks of
// their own.
Json prompt_blocks(std::string_view prompt, const std::vector<std::string>& images, const fs::path& workspace) {
  Json blocks = Json::array();
  blocks.push_back(object_of({{"type", "text"}, {"text", minimax_image_prompt(prompt, images, workspace)}}));
  return blocks;
}

// A reported total is used as it is; otherwise it is the sum, so 1200 input and 300 output tokens
// give 1500. Without a total or both parts there is no usage to report.
std::optional<Json> prompt_usage(const Json& result) {
  auto* meta = member(result, "_meta");
  if (!meta || !meta->is_object()) return std::nullopt;
  auto input = non_negative(member(*meta, "inputTokens"));
  auto output = non_negative(member(*meta, "outputTokens"));
  std::optional<std::uint64_t> total = non_negative(member(*meta, "totalTokens"));
  if (!total && input && output) total = *input + *output;
  if (!total) return std::nullopt;
  Json usage = Json::object();
  usage["totalTokens"] = *total;
  util::set_if_present(usage, "inputTokens", input);
  util::set_if_present(usage, "outputTokens", output);
  return usage;
}



// Called for each message that arrives while the prompt is running. A returned value is the reply
// to the agent; notifications get none.
std::optional<Json> handle_agent_message(MessageContext& c, const AcpMessage& m) {
  if (m.kind == AcpMessage::Kind::Notification) {
    if (m.method != "session/update") return std::nullopt;
    // Usage is both emitted at once and kept in the state, so the turn can still report it at the
    // end if the prompt's result has none.
    if (auto usage = context_usage(m.params)) {
      c.state->last_usage = *usage;
      c.emit(record::Usage{*usage});
    }
    acp::emit_session_update(c.emit, *c.state, m.params, false);
    return std::nullopt;
  }
  if (m.kind != AcpMessage::Kind::Request) return std::nullopt;
  if (m.method == "session/request_permission") return permission_question("MiniMax", m.id, m.params, c.emit);
  if (m.method == "elicitation/create") {
    // Forms are declined at once rather than shown, so the agent gets an answer and can go on.
    return build_jsonrpc_response(m.id, object_of({{"action", "decline"}}));
  }
  // A plan turn must not change the tree behind the user's back.
  if (c.plan && m.method == "fs/write_text_file")
    return acp::write_question("MiniMax", c.root, m.id, m.params, c.emit);
  // Other requests, including file writes outside plan mode, go to the shared handler with the
  // workspace as root.
  return acp::handle_agent_request(c.root, m.id, m.method, m.params);
}

// ---------------------------------------------------------------- the turn

namespace {

// Runs the whole turn on its own thread. A failure is kept as text rather than thrown, and the
// closing steps below run either way.
void run_minimax_turn(acp::AcpTurn& turn) {
  using acp::acp_request;
  using acp::ignore_agent_messages;
  const auto& request = *turn.in.request;
  const auto* interrupt = turn.in.cancel.get();
  acp::AcpTurnState state;
  std::optional<std::string> failure;
  std::unique_ptr<acp::AcpConnection> conn;
  const std::string workspace = request.workspace.string();
  const auto requested = request.session_id;

  // The steps sit in a lambda so that an early return leaves only the sequence, not the function,
  // and still reaches the cleanup.
  [&] {
    auto spawned = acp::spawn_acp_child(turn.in.command.command, turn.in.engine, request.workspace);
    if (!spawned) {
      failure = spawned.error();
      return;
    }
    conn = std::move(*spawned);
    // The job is handed over before the first request, while the handshake can still block.
    turn.hold_job(conn->job);
    if (turn.in.registry) registry::rebind_session_handle(*turn.in.registry, turn.in.run_id, conn->stdin_slot);
    auto fail = [&](std::string text) { failure = std::move(text); };

    // Messages from the agent are ignored during setup; handle_agent_message takes over with the
    // prompt.
    if (auto r = acp_request(*conn, "initialize", acp::initialize_params(), 15s, interrupt, std::nullopt,
                             ignore_agent_messages);
        !r)
      return fail(r.error());
    std::optional<Json> opened;
    if (requested) {
      auto loaded = acp_request(*conn, "session/load",
                                object_of({{"cwd", workspace}, {"mcpServers", Json::array()}, {"sessionId", *requested}}),
                                30s, interrupt, std::nullopt, ignore_agent_messages);
      // A session that cannot be loaded is replaced by a new one, so an outdated id does not fail
      // the turn. After an interruption the turn stops here instead of opening another session.
      if (loaded)
        opened = std::move(*loaded);
      else if (turn.interrupted())
        return fail(loaded.error());
    }
    if (!opened) {
      auto dirs = acp::directory_roots(
          request.additional_dirs,
          diag::Lead{diag::Component::minimax, "skipping a granted root that is not a directory"});
      Json p = object_of({{"cwd", workspace}, {"mcpServers", Json::array()}});
      if (!dirs.empty()) p["additionalDirectories"] = dirs;
      auto created = acp_request(*conn, "session/new", std::move(p), 90s, interrupt, std::nullopt, ignore_agent_messages);
      if (!created) return fail(created.error());
      opened = std::move(*created);
    }
    // A load result may omit the id; the requested one then stands. A new session has no such
    // fallback unless an id was requested.
    auto sid = session_id_of(*opened);
    if (!sid) sid = requested;
    if (!sid) return fail("MiniMax session handshake returned no sessionId");
    // The id is emitted before mode and model are set, so it is already known if one of those
    // steps fails.
    turn.emit(record::Session{*sid});

    const auto mode = normalize_permission_mode_default_auto(request.permission_mode);
    if (mode == "plan") {
      auto mode_id = find_mode_id(*opened, "plan");
      // Without a plan mode in the agent the turn goes on with a warning. The context built below
      // still has its plan flag set, so write requests are put to the user regardless.
      if (!mode_id) {
        turn.emit(record::Warn{"MiniMax CLI 未暴露 Plan 会话模式，本次使用 CLI 自身默认权限策略"});
      } else if (auto r = acp_request(*conn, "session/set_mode", object_of({{"sessionId", *sid}, {"modeId", *mode_id}}),
                                      15s, interrupt, sid, ignore_agent_messages);
                 !r) {
        // -32601 is JSON-RPC's "method not found": the agent cannot switch modes, which is
        // tolerated. Other errors end the turn before the prompt is sent.
        if (acp::rpc_error_code(r.error()) == -32601)
          diag::warn(diag::Component::minimax, "session/set_mode unsupported on this build: {}", r.error());
        else
          return fail(fmt::format("MiniMax mode `{}` setup failed: {}", *mode_id, r.error()));
      }
    } else {
      auto value = acp_mode_for_permission(mode);
      if (auto r = acp_request(*conn, "session/set_config_option",
                               object_of({{"sessionId", *sid}, {"configId", "permissionMode"}, {"value", value}}), 15s,
                               interrupt, sid, ignore_agent_messages);
          !r) {
        auto [message, code] = set_config_option_error(r.error());
        // Invalid params (-32602) or an unknown method (-32601) is taken to mean that the option
        // does not exist, so the turn continues with a warning.
        if (code == -32602 || code == -32601)
          turn.emit(record::Warn{fmt::format(
              "MiniMax CLI 未提供权限模式配置项，本次使用 CLI 自身默认权限策略（请求 {}）", value)});
        else
          return fail(fmt::format("MiniMax permission mode `{}` setup failed: {}", value, message));
      }
    }

    if (request.model) {
      auto model = util::trim_unicode_space(*request.model);
      if (!model.empty()) {
        auto value = pick_model_value(*opened, model, request.effort);
        // A model missing from the list leads to a warning and the agent's default. A listed model
        // that the agent then refuses fails the turn.
        if (!value) {
          turn.emit(record::Warn{fmt::format("MiniMax CLI 的模型列表中没有 {}，本次使用 CLI 自身默认模型", model)});
        } else if (auto r = acp_request(*conn, "session/set_config_option",
                                        object_of({{"sessionId", *sid}, {"configId", "model"}, {"value", *value}}), 15s,
                                        interrupt, sid, ignore_agent_messages);
                   !r) {
          return fail(fmt::format("MiniMax model `{}` setup failed: {}", model, set_config_option_error(r.error()).first));
        }
      }
    }

    // The context points at the local state, which must outlive the prompt request because the
    // message callback writes to it.
    MessageContext context{&state, workspace, turn.sink(), mode == "plan"};
    // This request stays open for the whole answer, hence the 1800 seconds against 15 to 90 for
    // setup.
    auto result = acp_request(*conn, "session/prompt",
                              object_of({{"sessionId", *sid}, {"prompt", prompt_blocks(request.prompt, request.images,
                                                                                       request.workspace)}}),
                              1800s, interrupt, sid,
                              [&](const AcpMessage& m) { return handle_agent_message(context, m); });
    if (!result) return fail(result.error());
    // Usage in the final result replaces what was collected from updates, as it comes last.
    if (auto usage = prompt_usage(*result)) {
      state.last_usage = *usage;
      turn.emit(record::Usage{*usage});
    }
  }();

  if (conn) {
    // The process is stopped first so that its error output can end; the wait for that is limited
    // to 200 ms.
    acp::terminate_child(*conn);
    // What the agent wrote last reaches the tail before the text is composed.
    conn->stderr_tail->wait_ended(std::chrono::milliseconds(200));
  }
  // Pending questions may be filed under the session id, the run id or the id first requested,
  // which can differ when a new session replaced the old one.
  std::vector<std::string> keys;
  if (turn.ctx.session_id) keys.push_back(*turn.ctx.session_id);
  keys.push_back(turn.in.run_id);
  if (requested) keys.push_back(*requested);
  turn.settle_pending(keys);
  std::optional<std::string> text;
  // A failure after an interruption is not reported as an error, since stopping the turn itself
  // makes the open request fail.
  if (failure && !turn.interrupted()) text = turn_error_text(*failure, conn ? conn->stderr_tail : nullptr);
  std::vector<std::string> removal{turn.in.run_id};
  if (turn.ctx.session_id) removal.push_back(*turn.ctx.session_id);
  if (requested) removal.push_back(*requested);
  turn.finish(text, state.last_usage, removal);
  // Released last, because the error text above reads the connection's stderr tail.
  conn.reset();
}

}  // namespace

std::shared_ptr<TaskHandle> run_session(SessionTaskInputs inputs) {
  return acp::start_turn_thread(std::move(inputs), run_minimax_turn);
}

// Must run before a "minimax" session task is looked up by that name.
void install() { register_session_task("minimax", run_session); }

// The marker comment sets the appended paths and the reading instruction apart from the user's own
// text.
std::string minimax_image_prompt(std::string_view prompt, const std::vector<std::string>& references,
                                 const std::filesystem::path& workspace) {
  return images::attachment_prompt(prompt, references, workspace, "\n\n<!-- pallix:minimax-image-attachments -->\n",
                           "Read each path below with your file tools before answering any question about visual "
                           "content.\n");
}

}  // namespace engine::minimax_acp

namespace engine::acp {

// Opens a short-lived session to learn the model list; no prompt is sent. All requests share the
// caller's deadline.
util::Result<std::vector<AcpSessionModel>> minimax_handshake(const std::string& executable, const std::filesystem::path& folder,
                                                             std::chrono::steady_clock::time_point deadline) {
  using namespace std::chrono_literals;
  auto command = resolve::command_for_executable(executable);
  command.args.push_back("acp");
  auto conn = TRY(spawn_acp_child(command, "minimax", folder));
  // Gives each request the smaller of its cap and the time left: with 4 seconds left, a 15-second
  // cap becomes 4 seconds. Past the deadline it is zero, not negative.
  auto limit = [&](std::chrono::milliseconds cap) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return std::max(std::chrono::milliseconds(0), std::min(cap, left));
  };
  auto result = acp_request(*conn, "initialize", initialize_params(), limit(15s), nullptr, std::nullopt,
                            ignore_agent_messages);
  // The same variable then holds the session/new outcome, so the check below covers both requests.
  if (result) {
    Json p = Json::object();
    // The session works in the temporary directory, although the process itself was started in
    // folder.
    p["cwd"] = std::filesystem::temp_directory_path().string();
    p["mcpServers"] = Json::array();
    result = acp_request(*conn, "session/new", std::move(p), limit(15s), nullptr, std::nullopt, ignore_agent_messages);
  }
  // Stops the process before looking at the result, so a failed request does not leave it running.
  terminate_child(*conn);
  if (!result) return util::fail(result.error());
  return minimax_acp::model_options(*result);
}

}  // namespace engine::acp
