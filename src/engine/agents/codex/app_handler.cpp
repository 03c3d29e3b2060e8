/*
 * Turns each app-server message into engine records, a reply, a parked question or a delivered
 * acknowledgement. The shape of the message picks the path: a method with an id is a request, a
 * method without one is a notification, and anything else is taken as the response to an answer
 * sent earlier. Notifications update CodexTurnState and pass records to normalize_engine_record.
 * Streamed deltas leave their item id in that state, so the completed item that follows does not
 * repeat the text. Questions leave a context in the run's live registry entry, holding the ids
 * that tie an answer to its origin.
 */
#include "engine/agents/codex/app_handler.hpp"

#include <fmt/format.h>

#include "engine/agents/codex/app_question_readers.hpp"
#include "engine/run/json_access.hpp"
#include "engine/run/plan_review.hpp"
#include "engine/run/reader.hpp"
#include "engine/run/registry.hpp"
#include "engine/run/rpc.hpp"
#include "engine/run/tool_records.hpp"
#include "util/utf8.hpp"

namespace engine::codex_app {

namespace {

using json_access::member;

// A member of another type counts as absent: the number 7 gives nullopt, not the text 7. Callers
// cannot tell a wrong type from a missing member.
std::optional<std::string> text_field(const Json& v, std::string_view key) {
  auto* m = member(v, key);
  if (!m || !m->is_string()) return std::nullopt;
  return m->get<std::string>();
}

// The trimmed text when it is not empty.
std::optional<std::string> trimmed_field(const Json& v, std::string_view key) {
  return util::trimmed_or_none(text_field(v, key));
}

// Stores an answer context as the pending question of the run's live entry.
void store_context(const reader::RunReaderContext& run, const std::string& request_id, Json context) {
  // Without a registry, a live entry or a question table nothing is stored, and the caller is not
  // told.
  if (!run.registry) return;
  auto entry = registry::get_live_session(*run.registry, run.run_id);
  if (!entry || !entry->pending_questions) return;
  std::lock_guard lock(entry->pending_questions->mutex);
  // A second context under the same request id replaces the first. The mutex belongs to the shared
  // table, so every change to the entries has to be made while holding it.
  entry->pending_questions->entries.insert_or_assign(request_id, std::move(context));
}

// ------------------------------------------------------------ server requests

IncomingOutcome empty_answers(const Json& id) {
  // A request without a usable question still needs a response, so it gets an empty answers object
  // instead of being parked with nothing to ask.
  Json result = Json::object();
  result["answers"] = Json::object();
  return IncomingOutcome::reply_with(build_jsonrpc_response(id, std::move(result)));
}

// Builds two things side by side: the questions for the record, and a map from each question's
// trimmed text to its Codex id. The map goes into the stored context, because the record itself
// carries only the texts.
IncomingOutcome park_user_input(const reader::RunReaderContext& run, reader::RunEventContext& ctx, const Json& id,
                                const Json& params) {
  Json questions = Json::array();
  Json ids = Json::object();
  if (auto* list = member(params, "questions"); list && list->is_array()) {
    std::size_t n = 0;
    for (auto& q : *list) {
      // Counted before the checks below, so a default header shows the place in the request: if
      // the first of two questions is dropped, the second is still headed Q2.
      ++n;
      auto qid = text_field(q, "id");
      auto text = trimmed_field(q, "question");
      // A question without a text id or with a blank text is dropped alone; the others are still
      // asked.
      if (!qid || !text) continue;
      auto* opts = member(q, "options");
      Json question = Json::object();
      question["question"] = *text;
      question["header"] = trimmed_field(q, "header").value_or(fmt::format("Q{}", n));
      question["options"] = opts ? user_input_options(*opts) : Json::array();
      questions.push_back(std::move(question));
      ids[*text] = *qid;
    }
  }
  if (questions.empty()) return empty_answers(id);
  // The dumped form keeps the id's type visible: the number 7 becomes 7 and the string 7 keeps its
  // quotes, so the two cannot share a key.
  const std::string request_id = id.dump();
  Json input = Json::object();
  input["questions"] = std::move(questions);
  reader::normalize_engine_record(run, ctx, record::Question{request_id, text_field(params, "itemId"), std::move(input)});
  Json inner = Json::object();
  // The id is also kept as JSON, because a JSON-RPC response must repeat it with its original
  // type.
  inner["rpcId"] = id;
  inner["ids"] = std::move(ids);
  Json context = Json::object();
  context["codexApp"] = std::move(inner);
  store_context(run, request_id, std::move(context));
  // No response goes out at this point, so the server's request stays open while the question is
  // parked.
  return IncomingOutcome::parked();
}

// Relies on the caller having checked that id is present and not null and that method is a string.
// Indexing a const object with a missing key is undefined, and get_ref throws on another type.
IncomingOutcome server_request(const reader::RunReaderContext& run, reader::RunEventContext& ctx, const Json& message) {
  const Json& id = message["id"];
  const auto& method = message["method"].get_ref<const std::string&>();
  Json params = message.contains("params") ? message["params"] : Json();
  if (method == "item/tool/requestUserInput") return park_user_input(run, ctx, id, params);
  // Approvals and elicitations are declined, and a permissions request is granted an empty set. A
  // method not named below gets this empty object as a successful result rather than an error, so
  // the server is not left without a response.
  Json result = Json::object();
  if (method == "item/commandExecution/requestApproval" || method == "item/fileChange/requestApproval")
    result["decision"] = "decline";
  else if (method == "item/permissions/requestApproval")
    result["permissions"] = Json::object();
  else if (method == "mcpServer/elicitation/request")
    result["action"] = "decline";
  return IncomingOutcome::reply_with(build_jsonrpc_response(id, std::move(result)));
}

// An acknowledgement of an answer sent as `turn/steer`, delivered to the
// command that waits for it.
void acknowledgement(const reader::RunReaderContext& run, const Json& message) {
  // Only a string id is matched here; a response with a numeric id is dropped.
  auto id = text_field(message, "id");
  if (!id || !run.registry) return;
  ReplyResult result;
  if (auto* error = member(message, "error")) {
    auto text = text_field(*error, "message").value_or("Codex rejected the question answer");
    // The server's own wording becomes part of the error, so it passes through redact_secrets
    // first.
    result = util::fail("Codex did not accept the question answer: " + reader::redact_secrets(text));
  } else {
    auto* r = member(message, "result");
    // Json is the ordered variant, a different type from nlohmann::json, and the trip through text
    // converts between them. A response without a result is delivered as null.
    result = r ? nlohmann::json::parse(r->dump()) : nlohmann::json();
  }
  registry::deliver_reply(*run.registry, run.run_id, *id, std::move(result));
}

// ------------------------------------------------------------ notifications

bool same_id(const std::optional<std::string>& a, const std::optional<std::string>& b) { return a == b; }

// One row per tool item type: the fields reported when it starts and when it completes, in output
// order. A new row needs its own branch in tool_name too, since the last return there names every
// type not tested before it.
struct ToolKind {
  std::string_view type;
  std::vector<std::string_view> start_fields;
  std::vector<std::string_view> end_fields;
};

const std::vector<ToolKind>& tool_kinds() {
  // Built once, on the first call. The views may be kept because they point to string literals,
  // which last as long as the program.
  static const std::vector<ToolKind> kinds{
      {"commandExecution", {"command", "cwd"}, {"aggregatedOutput", "exitCode"}},
      {"fileChange", {"path", "kind", "diff"}, {"status"}},
      {"mcpToolCall", {"server", "tool", "arguments"}, {"result", "error", "status"}},
      {"dynamicToolCall", {"namespace", "tool", "arguments"}, {"success", "contentItems"}},
      {"webSearch", {"query", "action"}, {"results"}},
      {"imageGeneration", {"revisedPrompt"}, {"status", "savedPath", "failure"}},
  };
  return kinds;
}

// A command has no separate tool name, so its trimmed text serves as one, cut to 120 characters; a
// blank command becomes "tool". The two call types use the name the server sent, with a fallback.
std::string tool_name(std::string_view type, const Json& item) {
  if (type == "commandExecution") {
    if (auto c = trimmed_field(item, "command")) return std::string(util::prefix_chars(*c, 120));
    return "tool";
  }
  if (type == "fileChange") return "apply_patch";
  if (type == "mcpToolCall") return text_field(item, "tool").value_or("mcp");
  if (type == "dynamicToolCall") return text_field(item, "tool").value_or("tool");
  if (type == "webSearch") return "web_search";
  return "image_generation";
}

// Raises the questions attached to a completed agent message. The call, thread and turn ids all go
// into the stored context, so if one is missing or blank the questions are dropped before a record
// is made.
void async_questions(const reader::RunReaderContext& run, reader::RunEventContext& ctx, const CodexTurnState& state,
                     const Json& params, const Json& item, const std::optional<std::string>& item_id) {
  auto* list = member(item, "questions");
  if (!list || !list->is_array()) return;
  Json questions = agent_message_questions(*list);
  if (questions.empty()) return;
  auto call_id = util::trimmed_or_none(item_id);
  auto thread_text = text_field(params, "threadId");
  // The session id stands in only when threadId is absent or not a string. A blank threadId is not
  // replaced and ends the function below.
  auto thread_id = util::trimmed_or_none(thread_text ? thread_text : ctx.session_id);
  auto turn_id = util::trimmed_or_none(state.turn_id);
  if (!call_id || !thread_id || !turn_id) return;
  Json input = Json::object();
  // Copied, because the same array is moved into the context further down.
  input["questions"] = questions;
  reader::normalize_engine_record(run, ctx, record::Question{*call_id, *call_id, std::move(input)});
  Json inner = Json::object();
  inner["callId"] = *call_id;
  inner["threadId"] = *thread_id;
  inner["turnId"] = *turn_id;
  inner["questions"] = std::move(questions);
  Json context = Json::object();
  // This key differs from the codexApp key of park_user_input, which keeps the two kinds of
  // pending question apart: here there is no open request to respond to, only a call within a
  // thread and turn.
  context["codexAppAsync"] = std::move(inner);
  store_context(run, *call_id, std::move(context));
}

// Raises a finished plan for review. It needs an item id, a text that is not blank and a thread
// id, taken from the session if the message has none.
void plan_item(const reader::RunReaderContext& run, reader::RunEventContext& ctx, const CodexTurnState& state,
               const Json& params, const Json& item, const std::optional<std::string>& item_id) {
  auto text = text_field(item, "text");
  if (!item_id || !text || util::trim_unicode_space(*text).empty()) return;
  auto thread_id = text_field(params, "threadId");
  if (!thread_id) thread_id = ctx.session_id;
  if (!thread_id) return;
  auto review = std::make_shared<PlanReview>();
  // The same id that the item/plan/delta branch gives its drafts: thread t1 yields t1/plan in both
  // places, so drafts and finished plan belong together. Change both or neither.
  review->plan_id = *thread_id + "/plan";
  review->engine = run.engine;
  review->session_id = *thread_id;
  review->workspace_path = state.workspace_path;
  review->run_id = run.run_id;
  // Title, content and hash are all taken from the untrimmed text, so the hash describes exactly
  // the content that is stored.
  review->title = plan_title(*text);
  review->content = *text;
  review->content_hash = plan_review::content_hash(*text);
  review->exec_permission = "auto";
  review->native_plan_id = *item_id;
  review->complete = true;
  review->review_kind = PlanReviewKind::NextTurn;
  review->status = PlanReviewStatus::AwaitingReview;
  review->execution = PlanExecution::NotStarted;
  reader::normalize_engine_record(run, ctx, record::PlanReviewRaised{Json(), std::move(review)});
}

void item_event(const reader::RunReaderContext& run, reader::RunEventContext& ctx, CodexTurnState& state,
                const Json& params, bool completion) {
  auto* item = member(params, "item");
  if (!item) return;
  auto type = text_field(*item, "type");
  if (!type) return;
  auto item_id = text_field(*item, "id");
  if (*type == "agentMessage") {
    if (!completion) return;
    auto text = text_field(*item, "text");
    // If the ids match, the deltas have already delivered this text and a record would repeat it.
    // The questions below are read in either case, since deltas do not carry them.
    if (!same_id(state.agent_item_id, item_id) && text && !util::trim_unicode_space(*text).empty())
      reader::normalize_engine_record(run, ctx, record::ChatMessage{assistant_message(*text)});
    async_questions(run, ctx, state, params, *item, item_id);
    return;
  }
  if (*type == "plan") {
    if (completion && state.plan_mode) plan_item(run, ctx, state, params, *item, item_id);
    return;
  }
  if (*type == "reasoning") {
    // Reasoning that was streamed is skipped for the same reason as a streamed agent message.
    if (!completion || same_id(state.reasoning_item_id, item_id)) return;
    // Summary entries come before content entries, blank ones are left out and a newline separates
    // the rest: a summary of "a" and " " with a content of "b" gives a and b on two lines.
    std::string joined;
    bool any = false;
    for (auto key : {"summary", "content"})
      if (auto* list = member(*item, key); list && list->is_array())
        for (auto& e : *list)
          if (e.is_string() && !util::trim_unicode_space(e.get_ref<const std::string&>()).empty()) {
            if (any) joined += '\n';
            joined += e.get_ref<const std::string&>();
            any = true;
          }
    if (!joined.empty()) reader::normalize_engine_record(run, ctx, record::Thinking{std::move(joined)});
    return;
  }
  // A type without a row in the table falls out of this loop and leaves no record.
  for (auto& kind : tool_kinds()) {
    if (kind.type != *type) continue;
    auto name = tool_name(kind.type, *item);
    if (completion) {
      reader::normalize_engine_record(run, ctx, record::ChatMessage{tool_plan_message_without_id(name, pick_item_fields(*item, kind.end_fields))});
    } else if (kind.type == "fileChange") {
      // A file change starts with one message per entry of its changes list, the fields read from
      // the entry and not from the item. Two changed files give two start messages but a single
      // completion message.
      if (auto* changes = member(*item, "changes"); changes && changes->is_array())
        for (auto& change : *changes)
          reader::normalize_engine_record(run, ctx, record::ChatMessage{tool_message_without_id(name, pick_item_fields(change, kind.start_fields))});
    } else {
      reader::normalize_engine_record(run, ctx, record::ChatMessage{tool_message_without_id(name, pick_item_fields(*item, kind.start_fields))});
    }
    return;
  }
}

// Takes the counts under "last" and renames them to snake case, leaving out those that are missing
// or null.
void token_usage(CodexTurnState& state, const Json& params) {
  auto* usage = member(params, "tokenUsage");
  auto* last = usage ? member(*usage, "last") : nullptr;
  if (!last) return;
  static const std::vector<std::pair<std::string_view, std::string_view>> kNames{
      {"inputTokens", "input_tokens"},
      {"cachedInputTokens", "cached_input_tokens"},
      {"cacheWriteInputTokens", "cache_write_input_tokens"},
      {"outputTokens", "output_tokens"},
      {"reasoningOutputTokens", "reasoning_output_tokens"},
      {"totalTokens", "total_tokens"},
  };
  Json out = Json::object();
  for (auto& [from, to] : kNames)
    if (auto* v = member(*last, from); v && !v->is_null()) out[std::string(to)] = *v;
  if (auto* w = member(params, "modelContextWindow"); w && !w->is_null()) out["model_context_window"] = *w;
  // Replaces the stored usage as a whole, without merging. An update with no usable number leaves
  // the earlier one in place.
  if (!out.empty()) state.last_usage = std::move(out);
}

}  // namespace

Json pick_item_fields(const Json& source, const std::vector<std::string_view>& keys) {
  Json out = Json::object();
  for (auto key : keys)
    if (auto* v = member(source, key); v && !v->is_null()) out[std::string(key)] = *v;
  return out;
}

// Scans line by line for one to six hashes followed by a space or tab. "#tag" and a line with
// seven hashes do not count, "##  Fix it " gives "Fix it", and a heading with no text is passed
// over in favour of a later one.
std::string plan_title(std::string_view text) {
  std::size_t start = 0;
  // Equality is allowed because start lands on size after a final newline; find and substr accept
  // that position and yield one last empty line.
  while (start <= text.size()) {
    auto end = text.find('\n', start);
    std::string_view line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = util::trim_start_unicode_space(line);
    std::size_t hashes = 0;
    while (hashes < line.size() && line[hashes] == '#') ++hashes;
    if (hashes >= 1 && hashes <= 6 && hashes < line.size() && (line[hashes] == ' ' || line[hashes] == '\t')) {
      auto rest = util::trim_unicode_space_view(line.substr(hashes));
      if (!rest.empty()) return std::string(util::prefix_chars(rest, 80));
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return "Codex plan";
}

IncomingOutcome handle_server_request(const reader::RunReaderContext& run, reader::RunEventContext& ctx,
                                      CodexTurnState& state, const Json& message) {
  // The method is looked at before the id, because requests and responses both carry an id. An id
  // of null counts as none, which makes the message a notification that gets no reply.
  auto* method = member(message, "method");
  if (method && method->is_string()) {
    auto* id = member(message, "id");
    if (id && !id->is_null()) return server_request(run, ctx, message);
    Json params = message.contains("params") ? message["params"] : Json();
    return handle_notification(run, ctx, state, method->get_ref<const std::string&>(), params);
  }
  acknowledgement(run, message);
  return IncomingOutcome::continue_();
}

// Only a completed or failed turn ends the wait; every other method, known or not, lets it
// continue.
IncomingOutcome handle_notification(const reader::RunReaderContext& run, reader::RunEventContext& ctx,
                                    CodexTurnState& state, std::string_view method, const Json& params) {
  if (method == "item/agentMessage/delta" || method == "item/reasoning/textDelta" ||
      method == "item/reasoning/summaryTextDelta") {
    auto delta = text_field(params, "delta");
    // Returning before the item id is stored matters: an empty delta must not make the completed
    // item look as if it had been streamed.
    if (!delta || delta->empty()) return IncomingOutcome::continue_();
    const bool agent = method == "item/agentMessage/delta";
    if (auto item_id = text_field(params, "itemId")) (agent ? state.agent_item_id : state.reasoning_item_id) = item_id;
    if (agent)
      reader::normalize_engine_record(run, ctx, record::Delta{std::move(*delta)});
    else
      reader::normalize_engine_record(run, ctx, record::Thinking{std::move(*delta)});
  } else if (method == "item/started" || method == "item/completed") {
    // Start and completion share one function, and the flag tells it which field list and which
    // checks apply.
    item_event(run, ctx, state, params, method == "item/completed");
  } else if (method == "item/plan/delta") {
    if (!state.plan_mode) return IncomingOutcome::continue_();
    auto thread_id = text_field(params, "threadId");
    auto delta = text_field(params, "delta");
    if (thread_id && delta && !delta->empty()) reader::normalize_engine_record(run, ctx, record::PlanDraft{*thread_id + "/plan", *delta, false});
  } else if (method == "thread/tokenUsage/updated") {
    token_usage(state, params);
  } else if (method == "thread/started") {
    if (auto* thread = member(params, "thread"))
      if (auto id = text_field(*thread, "id")) reader::normalize_engine_record(run, ctx, record::Session{*id});
  } else if (method == "model/rerouted") {
    if (auto model = trimmed_field(params, "toModel")) reader::normalize_engine_record(run, ctx, record::Served{*model, std::nullopt});
  } else if (method == "turn/completed" || method == "turn/failed") {
    auto* turn = member(params, "turn");
    std::optional<std::string> status, message;
    if (turn) {
      status = text_field(*turn, "status");
      if (auto* error = member(*turn, "error")) message = text_field(*error, "message");
    }
    // The status inside the turn decides here, not the method name. A failed status records an
    // error even without a message, using the fixed text; any other status records one only if a
    // message is present.
    if (status == "failed")
      reader::normalize_engine_record(run, ctx, record::Error{message && !message->empty() ? *message : "codex reported a failed turn"});
    else if (message && !message->empty())
      reader::normalize_engine_record(run, ctx, record::Error{*message});
    return IncomingOutcome::turn_ended();
  } else if (method == "error") {
    std::optional<std::string> message;
    if (auto* error = member(params, "error")) message = text_field(*error, "message");
    // An error notification is only a warning and does not end the turn; the wait goes on until
    // the turn itself is reported as over.
    reader::normalize_engine_record(run, ctx, record::Warn{message.value_or("codex reported an error")});
  }
  return IncomingOutcome::continue_();
}

}  // namespace engine::codex_app
