// answer_question: the user's answer goes back over the channel of the engine
// that asked; the question stays pending until the engine took it.
#include <fmt/format.h>

#include "dsh_host/rpc.hpp"
#include "engine/acp/agent_requests.hpp"
#include "engine/acp/shared_turn.hpp"
#include "engine/agents/codex/app_answers.hpp"
#include "engine/agents/dsh/questions.hpp"
#include "engine/acp/ask_user_question.hpp"
#include "engine/agents/kimi/questions.hpp"
#include "engine/agents/opencode/questions.hpp"
#include "engine/agents/opencode/server.hpp"
#include "engine/agents/pi_family/ui_response.hpp"
#include "engine/run/decisions.hpp"
#include "util/json_member.hpp"

namespace engine {

namespace {

using json = nlohmann::ordered_json;

// The first of these names found in the question's context picks the channel, so the order counts
// if a context holds several. A name added here also needs a branch in answer_question, or its
// questions fall through to the Claude reply.
constexpr const char* kRoutes[] = {"kimiAcp", "grokAcp", "minimaxAcp", "acpWrite", "codexAppAsync",
                                   "codexApp", "extui", "opencode", "dsh"};

// A missing key and a value of another type both give nothing; an empty string is returned as a
// value.
std::optional<std::string> string_member(const json& v, const char* key) {
  if (!v.is_object()) return std::nullopt;
  auto it = v.find(key);
  if (it == v.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

json member_or_null(const json& v, const char* key) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(key);
  return it == v.end() ? json(nullptr) : *it;
}

// Sends the stored input back with the answers added. A context that is not an object is first
// wrapped under "questions". The behavior is "allow" even when the question was dismissed.
json claude_reply(const json& context, const std::string& request_id, const std::optional<json>& answers) {
  json input = context.is_object() ? context : json::object({{"questions", context}});
  util::set_if_present(input, "answers", answers);
  json allow = json::object();
  allow["behavior"] = "allow";
  allow["updatedInput"] = std::move(input);
  json response = json::object();
  response["subtype"] = "success";
  response["request_id"] = request_id;
  response["response"] = std::move(allow);
  json reply = json::object();
  reply["type"] = "control_response";
  reply["response"] = std::move(response);
  return reply;
}

// Takes the builder's result as it is, so a reply that could not be built returns its error before
// anything is written.
util::Status write_line(Registries& reg, const std::string& key, const util::Result<json>& message) {
  if (!message) return util::fail(message.error());
  return registry::write_session_stdin(reg, key, message->dump());
}

// Unlike the routes that only write a line, this one succeeds only once the app-server has
// acknowledged the answer, and it may block for up to options.ack_limit.
util::Status codex_async(Registries& reg, const RunHandles& record, const std::string& session_id,
                         const json& context, const std::optional<json>& answers, const AnswerOptions& options) {
  auto id = codex_app::new_async_question_id();
  auto request = codex_app::answer_async_question(context, id, answers);
  if (!request) return util::fail(request.error());
  // Parked before the write, so that a reply arriving at once already finds its slot.
  auto slot = registry::park_reply(reg, record.run_id, id);
  if (!slot) return util::fail(slot.error());
  if (auto st = registry::write_session_stdin(reg, session_id, request->dump()); !st) {
    registry::unpark_reply(reg, record.run_id, id);
    return st;
  }
  if (slot->wait_for(options.ack_limit) != std::future_status::ready) {
    // Removes the slot so that no abandoned entry remains. The caller puts the question back,
    // which is what makes the retry in the message possible.
    registry::unpark_reply(reg, record.run_id, id);
    return util::fail("Codex did not acknowledge the question answer; it is still available to retry");
  }
  ReplyResult reply;
  // get() throws future_error when the promise was dropped without a value; that becomes an
  // ordinary failure here.
  try {
    reply = slot->get();
  } catch (const std::future_error&) {
    return util::fail("Codex app-server stopped before acknowledging the answer");
  }
  if (!reply) return util::fail(reply.error());
  // Only a reply with a string turnId counts as accepted; anything else leaves the question
  // pending.
  if (!reply->is_object() || !reply->contains("turnId") || !(*reply)["turnId"].is_string())
    return util::fail("Codex returned an invalid turn/steer response");
  return {};
}

// Answers the OpenCode question; on success, the id its entry is stored under.
util::Result<std::string> opencode_route(const json& context, const std::optional<json>& answers) {
  auto origin = string_member(context, "origin");
  if (!origin) return util::fail("question answer context is missing the server origin");
  // The directory is optional and defaults to empty, while the origin and the request id are
  // required.
  auto directory = string_member(context, "directory").value_or("");
  auto question_id = string_member(context, "requestId");
  if (!question_id) return util::fail("question answer context is missing the request id");
  auto request = member_or_null(context, "request");
  util::Status sent;
  // A dismissal goes to the reject path without a body; an answer goes to the reply path with its
  // labels.
  if (!answers) {
    sent = opencode_server::send_request(std::nullopt, *origin, fmt::format("/question/{}/reject", *question_id),
                                         directory);
  } else {
    auto labels = opencode_session::build_question_answers(request, *answers);
    if (!labels) return util::fail("question answer context is malformed");
    json body = json::object();
    body["answers"] = std::move(*labels);
    sent = opencode_server::send_request(body, *origin, fmt::format("/question/{}/reply", *question_id), directory);
  }
  if (!sent) return util::fail(sent.error());
  return *question_id;
}

// All three ids are checked before the call, so an incomplete context sends nothing. A dismissal
// is sent too, because the outcome is built from absent answers as well.
util::Status dsh_route(const json& context, const std::optional<json>& answers) {
  auto origin = string_member(context, "origin");
  if (!origin) return util::fail("question answer context is missing the host origin");
  auto client_id = string_member(context, "clientId");
  if (!client_id) return util::fail("question answer context is missing the events client id");
  auto event_id = string_member(context, "eventId");
  if (!event_id) return util::fail("question answer context is missing the event id");
  auto outcome = dsh_session::build_question_outcome(member_or_null(context, "request"), answers);
  json payload = json::object();
  payload["clientId"] = *client_id;
  payload["eventId"] = *event_id;
  payload["outcome"] = std::move(outcome);
  auto result = dsh_host::rpc(*origin, "$events/result", payload);
  if (!result) return util::fail(result.error());
  return {};
}

}  // namespace

// Takes the question off the pending list, picks a route from its context, delivers the answer and
// puts the question back if that fails.
util::Status answer_question(Registries& reg, const std::string& session_id, const std::string& request_id,
                             const std::optional<json>& given, const AnswerOptions& options) {
  auto record = registry::get_live_session(reg, session_id);
  if (!record) return util::fail("no running session for this answer");
  // The question leaves the pending list while its answer is on the way: a turn
  // that ends meanwhile does not settle it a second time. A failed delivery puts
  // it back.
  json context;
  {
    // The lock covers only the removal, not the delivery, which may wait for the agent. Of two
    // answers to the same question, the second finds no entry and fails.
    std::lock_guard lock(record->pending_questions->mutex);
    auto it = record->pending_questions->entries.find(request_id);
    if (it == record->pending_questions->entries.end()) return util::fail("question is no longer pending");
    context = std::move(it->second);
    record->pending_questions->entries.erase(it);
  }
  auto restore = [&] {
    std::lock_guard lock(record->pending_questions->mutex);
    // try_emplace leaves alone an entry that was added under this id in the meantime. The context
    // is copied from here, so the routes must not move it away.
    record->pending_questions->entries.try_emplace(request_id, context);
  };
  // Absent and null answers both dismiss the question.
  std::optional<json> answers = given && !given->is_null() ? given : std::nullopt;

  std::string route;
  if (context.is_object())
    for (const char* name : kRoutes)
      if (context.contains(name)) {
        route = name;
        break;
      }
  // The route name was found in the context, so the subscript reads an existing member and adds
  // none.
  const json& inner = route.empty() ? context : context[route];
  std::string settled_id = request_id;
  util::Status delivered;
  if (route == "kimiAcp") {
    delivered = write_line(reg, session_id, kimi_acp::answer_elicitation(inner, answers));
  } else if (route == "grokAcp") {
    delivered = write_line(reg, session_id, grok_acp::answer_question(inner, answers));
  } else if (route == "minimaxAcp") {
    delivered = write_line(reg, session_id, acp::answer_permission(inner, answers));
  } else if (route == "acpWrite") {
    delivered = write_line(reg, session_id, acp::answer_write(inner, answers));
  } else if (route == "codexAppAsync") {
    delivered = codex_async(reg, *record, session_id, inner, answers, options);
  } else if (route == "codexApp") {
    delivered = write_line(reg, session_id, codex_app::answer_parked_question(inner, answers));
  } else if (route == "extui") {
    auto method = string_member(inner, "method").value_or("");
    // The reply carries the id the caller gave, not one from the context.
    delivered = write_line(reg, session_id, pi_family::build_extension_ui_response(method, request_id, answers));
  } else if (route == "opencode") {
    // On success only settled_id is set, and delivered keeps its initial success state.
    auto id = opencode_route(inner, answers);
    if (id)
      settled_id = *id;
    else
      delivered = util::fail(id.error());
  } else if (route == "dsh") {
    delivered = dsh_route(inner, answers);
  } else {
    delivered = write_line(reg, session_id, claude_reply(context, request_id, answers));
  }
  if (!delivered) {
    restore();
    return delivered;
  }
  // An OpenCode question asked under another id is settled under its own.
  if (settled_id != request_id) {
    // If "a" was answered but its context names "b", "a" goes back on the list and "b" is removed.
    // restore takes the same mutex itself, so it must run before the lock below.
    restore();
    std::lock_guard lock(record->pending_questions->mutex);
    record->pending_questions->entries.erase(settled_id);
  }
  return {};
}

}  // namespace engine
