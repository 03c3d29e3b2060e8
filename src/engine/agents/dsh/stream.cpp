/*
 * Turns the mux stream's text messages into engine records, and answers or raises the host's
 * interaction requests. The "follow" stream carries the turn's events and assistant chunks; the
 * "events" stream carries the client id and then questions, permission requests and plan reviews.
 * Both paths write to one DshStreamState, so a value from one frame, such as a tool name, the
 * context window or a raised plan, shapes how a later frame is handled. Replies to the host carry
 * the client id, so a "ready" frame has to arrive before a request can be answered.
 */
#include "engine/agents/dsh/stream.hpp"

#include <algorithm>
#include <charconv>

#include "dsh_host/rpc.hpp"
#include "engine/agents/dsh/questions.hpp"
#include "engine/run/plan_review.hpp"
#include "engine/run/registry.hpp"
#include "engine/run/tool_records.hpp"
#include "platform/env.hpp"
#include "util/time.hpp"
#include "util/utf8.hpp"

namespace engine::dsh_session {

namespace {

// One shared static null, so the lookups below can return a reference even when nothing was found.
// Callers then test the type instead of checking a pointer.
const RecordJson& null_json() {
  static const RecordJson n;
  return n;
}

// The reference points into `v` or at the shared null, so `v` must outlive it. A value that is not
// an object reads as having no members.
const RecordJson& member(const RecordJson& v, const char* key) {
  if (!v.is_object()) return null_json();
  auto it = v.find(key);
  return it == v.end() ? null_json() : *it;
}

// A member of another type counts as absent: a numeric "callId" gives none, just like a missing
// one.
std::optional<std::string> string_member(const RecordJson& v, const char* key) {
  auto& m = member(v, key);
  if (m.is_string()) return m.get<std::string>();
  return std::nullopt;
}

// Walks object keys only, with no array indexes or escape sequences. For "/data/reason/kind" the
// first pass drops the leading slash, reads "data" and leaves "/reason/kind" for the next. A
// missing step yields the shared null, and the remaining steps then stay null, so callers check
// just the final type.
const RecordJson& at_pointer(const RecordJson& v, const char* pointer) {
  const RecordJson* cur = &v;
  std::string_view p(pointer);
  while (!p.empty()) {
    p.remove_prefix(1);
    auto slash = p.find('/');
    std::string key(p.substr(0, slash));
    cur = &member(*cur, key.c_str());
    p = slash == std::string_view::npos ? std::string_view{} : p.substr(slash);
  }
  return *cur;
}

// An integer that fits a signed 64-bit value, from a JSON number or a string
// of decimal digits.
std::optional<std::int64_t> as_int64(const RecordJson& v) {
  if (v.is_number_integer()) {
    // Unsigned values are compared with INT64_MAX before the cast, because 9223372036854775808
    // would otherwise turn negative.
    if (v.is_number_unsigned()) {
      auto u = v.get<std::uint64_t>();
      if (u > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
      return static_cast<std::int64_t>(u);
    }
    return v.get<std::int64_t>();
  }
  if (v.is_string()) {
    auto& s = v.get_ref<const std::string&>();
    std::int64_t out = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out, 10);
    // The whole string must be consumed: "128000" gives 128000, while "128k" stops at the "k" and
    // gives none. A number too large for 64 bits is reported through `ec`.
    if (ec == std::errc() && end == s.data() + s.size() && !s.empty()) return out;
  }
  return std::nullopt;
}

// Handles the complete events of the follow stream. Missing members fall back to defaults and an
// unknown type produces no record, so an unfamiliar event does not end the stream.
void handle_event(const FrameTarget& target, DshStreamState& state, const RecordJson& ev) {
  std::string kind = string_member(ev, "type").value_or("");
  auto& data = member(ev, "data");
  if (kind == "tool/call") {
    std::string name = string_member(data, "name").value_or("tool");
    auto call_id = string_member(data, "callId");
    // The result event is matched to its tool by call id alone, so the name is kept here for
    // "tool/result" to look up. A repeated call id takes the newer name.
    if (call_id) state.tool_names.insert_or_assign(*call_id, name);
    std::optional<RecordJson> input;
    if (data.is_object() && data.contains("arguments")) {
      auto& args = data["arguments"];
      if (args.is_string()) {
        // Arguments may arrive as JSON encoded in a string. The text {"a":1} becomes an object,
        // while text that does not parse is kept as the plain string; the last argument makes
        // parse return a discarded value instead of throwing.
        auto parsed = RecordJson::parse(args.get_ref<const std::string&>(), nullptr, false);
        input = parsed.is_discarded() ? args : parsed;
      } else {
        input = args;
      }
    }
    target.feed(record::ChatMessage{tool_message_owned(name, input, call_id)});
  } else if (kind == "tool/result") {
    std::string call_id;
    if (auto& c = at_pointer(ev, "/data/message/source/callId"); c.is_string()) call_id = c.get<std::string>();
    // A result without a call id, or with one no earlier call announced, is still recorded, under
    // the generic name "tool".
    auto found = state.tool_names.find(call_id);
    std::string name = found == state.tool_names.end() ? "tool" : found->second;
    std::string text;
    bool is_error = false, first = true;
    if (auto& parts = at_pointer(ev, "/data/message/content"); parts.is_array()) {
      for (auto& part : parts) {
        // Text parts are joined by single newlines, so "a" and "b" give "a\nb". The `first` flag,
        // rather than an empty `text`, decides on the separator, so an empty leading part keeps
        // its line. One part with isError true marks the whole result as failed.
        if (auto t = string_member(part, "text")) {
          if (!first) text += '\n';
          text += *t;
          first = false;
        }
        if (auto& e = member(part, "isError"); e.is_boolean() && e.get<bool>()) is_error = true;
      }
    }
    RecordJson result = RecordJson::object();
    result["text"] = text;
    result["isError"] = is_error;
    EngineMessage m;
    m.role = "tool";
    m.text = name;
    m.todos = parse_plan_items(result);
    if (!call_id.empty()) m.tool_call_id = call_id;
    m.result = std::move(result);
    m.patch = true;
    target.feed(record::ChatMessage{std::move(m)});
  } else if (kind == "assistant/message") {
    // The finished message repeats text already sent as chunks, so it is fed only when no
    // non-empty text chunk came before it. Without this check a streamed answer would appear
    // twice.
    if (!state.assistant_streamed) {
      std::string text;
      if (auto& parts = at_pointer(ev, "/data/message/content"); parts.is_array())
        for (auto& part : parts)
          if (string_member(part, "type") == "text")
            if (auto t = string_member(part, "text")) text += *t;
      if (!text.empty()) target.feed(record::Delta{text + "\n\n"});
    }
    // Cleared after each finished message, so that a following message that arrives without chunks
    // is still fed in full.
    state.assistant_streamed = false;
  } else if (kind == "turn/end") {
    state.turn_ended = true;
    std::string reason = "completed";
    // A missing or non-string reason counts as "completed" and raises no warning.
    if (auto& r = at_pointer(ev, "/data/reason/kind"); r.is_string()) reason = r.get<std::string>();
    if (reason != "completed") target.feed(record::Warn{"本轮结束（" + reason + "）"});
  } else if (kind == "request/context") {
    const RecordJson* candidate = nullptr;
    if (data.is_object()) {
      // The camel-case key wins whenever it is present, even if its value turns out to be
      // unusable; the other spelling is then not tried.
      if (data.contains("contextWindow")) candidate = &data["contextWindow"];
      else if (data.contains("context_window")) candidate = &data["context_window"];
    }
    std::optional<std::int64_t> taken = candidate ? as_int64(*candidate) : std::nullopt;
    // An unusable or non-positive value clears the earlier window instead of keeping it, which
    // holds the rule that a stored window is above zero.
    state.context_window = taken && *taken > 0 ? taken : std::nullopt;
  }
}

// Handles the live assistant stream. Only text chunks set `assistant_streamed`; reasoning alone
// does not, so the text of the finished message is still fed after it.
void handle_stream_frame(const FrameTarget& target, DshStreamState& state, const RecordJson& fr) {
  auto type = string_member(fr, "type");
  if (type == "start") {
    state.assistant_streamed = false;
  } else if (type == "chunk") {
    auto& ch = member(fr, "chunk");
    auto chunk_type = string_member(ch, "type");
    if (chunk_type == "text-delta") {
      if (auto t = string_member(ch, "text"); t && !t->empty()) {
        state.assistant_streamed = true;
        target.feed(record::Delta{*t});
      }
    } else if (chunk_type == "reasoning-delta") {
      if (auto t = string_member(ch, "text"); t && !t->empty()) target.feed(record::Thinking{*t});
    } else if (chunk_type == "usage" && ch.is_object() && ch.contains("usage")) {
      // The window comes from the latest "request/context" event, so usage that arrives before
      // that event goes out without one unless it names its own.
      auto usage = attach_context_window(ch["usage"], state.context_window);
      state.last_usage = usage;
      target.feed(record::Usage{std::move(usage)});
    }
  }
}

}  // namespace

void handle_follow_frame(const FrameTarget& target, DshStreamState& state, const RecordJson& value) {
  auto type = string_member(value, "type");
  if (type == "event") handle_event(target, state, member(value, "event"));
  else if (type == "assistant-stream") handle_stream_frame(target, state, member(value, "frame"));
  // "snapshot" and anything else: the stream's state, not records.
}

void handle_mux_frame(const FrameTarget& target, DshStreamState& state, std::string_view text,
                      std::string_view base_url) {
  // Parsed without exceptions: broken text yields a discarded value and the message is dropped.
  // Only "item" frames carry a value to handle.
  auto frame = RecordJson::parse(text, nullptr, false);
  if (frame.is_discarded() || string_member(frame, "type") != "item") return;
  auto stream = string_member(frame, "streamId");
  auto& value = member(frame, "value");
  if (stream == "follow") handle_follow_frame(target, state, value);
  else if (stream == "events") handle_events_frame(target, state, value, base_url);
}

// Existing "model_context_window" is left untouched. Otherwise the first spelling present in the
// usage is used if it is a positive integer, and the turn's window fills in if not: usage with
// "context_window": 0 and a turn window of 200000 gets 200000. Usage that is not an object is
// returned unchanged.
RecordJson attach_context_window(RecordJson usage, std::optional<std::int64_t> context_window) {
  if (usage.is_object() && usage.contains("model_context_window")) return usage;
  std::optional<std::int64_t> value;
  if (usage.is_object())
    for (const char* key : {"context_window", "contextWindow", "model_context_window"})
      if (usage.contains(key)) {
        if (auto v = as_int64(usage[key]); v && *v > 0) value = v;
        break;
      }
  if (!value && context_window && *context_window > 0) value = context_window;
  if (value && usage.is_object()) usage["model_context_window"] = *value;
  return usage;
}

bool has_plan_command(const RecordJson& reply) {
  if (!reply.is_array()) return false;
  for (auto& c : reply)
    if (string_member(c, "name") == "plan") return true;
  return false;
}

std::string client_time_zone() {
  auto tz = platform::env::get("TZ");
  if (!tz || !util::valid_utf8(*tz)) return "UTC";
  // Quotes are removed before the blanks, so "\" Europe/Paris \"" gives Europe/Paris. A name
  // without a slash, such as CET, is answered with UTC.
  std::string_view v(*tz);
  while (!v.empty() && v.front() == '"') v.remove_prefix(1);
  while (!v.empty() && v.back() == '"') v.remove_suffix(1);
  auto out = util::trim_unicode_space(v);
  if (out.empty() || out.find('/') == std::string::npos) return "UTC";
  return out;
}

}  // namespace engine::dsh_session


// ---------------------------------------------------------------- interaction requests

namespace engine::dsh_session {

namespace {

// `named` adds the error name used when a question is refused; rejections of unrecognised requests
// go out without it.
RecordJson rejection(std::string_view message, bool named) {
  RecordJson error = RecordJson::object();
  if (named) error["name"] = "UserQuestionError";
  error["code"] = "cancelled";
  error["message"] = std::string(message);
  return {{"kind", "rejected"}, {"error", std::move(error)}};
}

RecordJson reply_args(const std::string& client_id, const std::string& event_id, RecordJson outcome) {
  return {{"clientId", client_id}, {"eventId", event_id}, {"outcome", std::move(outcome)}};
}

// Stores the question's answer context in the run's live entry, replacing what
// the normaliser stored under the event id. False when the run has no entry.
bool store_question_context(const FrameTarget& target, const std::string& event_id, RecordJson context) {
  if (!target.run.registry) return false;
  auto live = registry::get_live_session(*target.run.registry, target.run.run_id);
  if (!live || !live->pending_questions) return false;
  // The entries are shared through the live session, so the write happens under their own mutex.
  std::lock_guard lock(live->pending_questions->mutex);
  live->pending_questions->entries.insert_or_assign(event_id, std::move(context));
  return true;
}

// Raises a question to the user and keeps what answering it needs. A question
// that cannot be kept could never be answered and the host would wait for it
// for ever: it is refused at once.
void raise_question(const FrameTarget& target, const DshStreamState& state, std::string_view base_url,
                    const std::string& event_id, RecordJson input, RecordJson request) {
  // The record goes first because the normaliser stores its own entry under the event id, and the
  // context stored next has to replace it. In the opposite order the reply data would be
  // overwritten. `state.client_id` must be set; handle_events_frame checks it before coming here.
  target.feed(record::Question{event_id, std::nullopt, std::move(input)});
  RecordJson inner = {{"origin", std::string(base_url)},
                      {"clientId", *state.client_id},
                      {"eventId", event_id},
                      {"request", std::move(request)}};
  if (store_question_context(target, event_id, RecordJson{{"dsh", std::move(inner)}})) return;
  post_event_result(base_url, *state.client_id, event_id, "question could not be registered");
  // The question was already fed to the user, so it is settled again; otherwise it would stay open
  // although the host has been refused.
  target.feed(record::QuestionSettled{event_id});
  target.feed(record::Warn{"提问无法登记到本轮会话，已拒绝"});
}

// A plan review raised by this turn whose latest revision was approved.
bool run_plan_approved(const FrameTarget& target, const DshStreamState& state) {
  // Without a plan raised in this turn nothing can count as approved, so approvals from earlier
  // turns do not open this one.
  if (state.raised_plans.empty() || !target.run.plan_review_store) return false;
  auto reviews = plan_review::list_reviews(*target.run.plan_review_store, target.run.engine,
                                           target.ctx.session_id.value_or(""));
  if (!reviews) return false;
  std::map<std::string, const PlanReview*> latest;
  for (auto& r : *reviews) {
    if (std::find(state.raised_plans.begin(), state.raised_plans.end(), r.plan_id) == state.raised_plans.end())
      continue;
    // Keeps the highest revision for each plan. With revision 1 approved and revision 2 awaiting
    // review, the slot ends at 2 and the old approval no longer counts. The pointers refer into
    // `reviews`, which outlives the map.
    auto& slot = latest[r.plan_id];
    if (!slot || r.revision > slot->revision) slot = &r;
  }
  for (auto& [id, r] : latest) {
    if (r->exec_permission != "auto") continue;
    if (r->status == PlanReviewStatus::Approved) return true;
    // the approval is being delivered: the host may ask before the store says "approved"
    if (r->status == PlanReviewStatus::Submitting && r->decision && r->decision->is_object() &&
        r->decision->value("decision", "") == "approve")
      return true;
  }
  return false;
}

// Raises a plan review with both possible replies prepared in advance. The host is not answered
// here unless the request is malformed, so it keeps waiting for the decision.
void plan_review(const FrameTarget& target, DshStreamState& state, std::string_view base_url,
                 const std::string& event_id, const RecordJson& q) {
  auto plan = string_member(q, "detail");
  auto approve = string_member(at_pointer(q, "/intent"), "approve");
  auto question_id = string_member(q, "id");
  // The plan text, the approve label and the question id are all needed to build the replies. A
  // request lacking one could not be answered properly later, so it is rejected now.
  if (!plan || util::trim_unicode_space(*plan).empty() || !approve || approve->empty() || !question_id ||
      question_id->empty()) {
    post_event_result(base_url, *state.client_id, event_id, "malformed plan-review request");
    target.feed(record::Warn{"收到残缺的计划评审请求（缺正文/批准标签/问题 id），已拒绝"});
    return;
  }
  auto hash = plan_review::content_hash(*plan);
  // Approval answers by selecting the label the host itself supplied, not a fixed word. The
  // changes reply selects nothing and carries custom text instead.
  auto approve_frame = build_answer_reply(*state.client_id, event_id,
                                          {{"id", *question_id}, {"selected", RecordJson::array({*approve})}});
  auto changes_frame = build_answer_reply(
      *state.client_id, event_id,
      {{"id", *question_id}, {"selected", RecordJson::array()}, {"custom", "__PALLIX_PLAN_FEEDBACK__"}});
  RecordJson native = {{"route", "http"},
                       {"origin", std::string(base_url)},
                       {"path", "$events/result"},
                       {"contentHash", hash},
                       {"frames", {{"approve", std::move(approve_frame)}, {"changes", std::move(changes_frame)}}}};
  auto review = std::make_shared<PlanReview>();
  // Derived from the event id, so event "e7" gives "dsh-plan-e7". The same id goes into
  // `raised_plans`, where run_plan_approved looks for it; an event delivered twice leaves one
  // entry there.
  review->plan_id = "dsh-plan-" + event_id;
  review->engine = target.run.engine;
  review->session_id = target.ctx.session_id.value_or("");
  review->workspace_path = state.workspace_path;
  review->run_id = target.run.run_id;
  review->title = plan_title(*plan).value_or("计划评审");
  review->content = *plan;
  // The hash is moved only now, after `native` took its copy, so the record and the native reply
  // data agree on the plan text.
  review->content_hash = std::move(hash);
  review->complete = true;
  review->review_kind = PlanReviewKind::NativeRequest;
  review->native_plan_id = *question_id;
  review->exec_permission = "auto";
  review->status = PlanReviewStatus::AwaitingReview;
  review->execution = PlanExecution::NotStarted;
  review->created_at = review->updated_at = util::now_ms();
  if (std::find(state.raised_plans.begin(), state.raised_plans.end(), review->plan_id) == state.raised_plans.end())
    state.raised_plans.push_back(review->plan_id);
  target.feed(record::PlanReviewRaised{std::move(native), std::move(review)});
}

// A tool permission in plan mode before the plan was approved: the user decides.
void plan_permission_question(const FrameTarget& target, const DshStreamState& state, std::string_view base_url,
                              const std::string& event_id, const RecordJson& host_request) {
  RecordJson question = {{"question", std::string(kPlanPermissionQuestion)},
                         {"header", "权限"},
                         {"options", RecordJson::array({{{"label", std::string(kPlanPermissionAllow)}}, {{"label", "拒绝"}}})}};
  RecordJson input = {{"questions", question_forms::dsh_forms(RecordJson::array({question}))},
                      {"request", host_request}};
  // The marker tells this entry from an ordinary question, whose stored context is the bare
  // request. The host's request is kept beside it.
  RecordJson stored = {{std::string(kPlanPermissionMarker), true}, {"hostRequest", host_request}};
  raise_question(target, state, base_url, event_id, std::move(input), std::move(stored));
}

}  // namespace

void post_event_result(std::string_view base_url, const std::string& client_id, const std::string& event_id,
                       std::string_view message) {
  (void)dsh_host::rpc(base_url, "$events/result", reply_args(client_id, event_id, rejection(message, true)));
}

RecordJson build_answer_reply(const std::string& client_id, const std::string& event_id, RecordJson answer) {
  // The answer is wrapped in a one-element array, giving the outcome {"kind": "result", "value":
  // {"answers": [answer]}}.
  RecordJson value = {{"answers", RecordJson::array({std::move(answer)})}};
  return reply_args(client_id, event_id, {{"kind", "result"}, {"value", std::move(value)}});
}

std::vector<RecordJson> request_questions(const RecordJson& request) {
  auto& questions = member(request, "questions");
  if (!questions.is_array()) return {};
  return {questions.begin(), questions.end()};
}

std::optional<RecordJson> plan_review_question(const RecordJson& request) {
  auto& questions = member(request, "questions");
  if (!questions.is_array() || questions.empty()) return std::nullopt;
  auto& first = questions.front();
  // Only the first question is examined: its intent decides whether the whole request is a plan
  // review.
  auto& kind = at_pointer(first, "/intent/kind");
  if (!kind.is_string() || kind.get_ref<const std::string&>() != "plan-review") return std::nullopt;
  return first;
}

std::optional<std::string> plan_title(std::string_view text) {
  auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
  while (!text.empty()) {
    auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    while (!line.empty() && is_space(line.back())) line.remove_suffix(1);
    std::size_t hashes = 0;
    while (hashes < line.size() && line[hashes] == '#') ++hashes;
    // Takes one to six hashes followed by a blank: "## Steps" gives "Steps", while "#Steps", seven
    // hashes or a bare "##" are passed over. Trailing blanks are already gone, so a heading
    // without text ends at its hashes and is caught by the size test, which also guards the index
    // after it.
    if (hashes < 1 || hashes > 6 || hashes == line.size() || !is_space(line[hashes])) continue;
    if (auto title = util::trim_unicode_space(line.substr(hashes)); !title.empty()) return title;
  }
  return std::nullopt;
}

void handle_events_frame(const FrameTarget& target, DshStreamState& state, const RecordJson& value,
                         std::string_view base_url) {
  auto type = string_member(value, "type");
  if (!type) return;
  if (*type == "ready") {
    if (auto id = string_member(value, "clientId")) state.client_id = *id;
    return;
  }
  if (*type == "cancel") {
    if (auto id = string_member(value, "eventId")) target.feed(record::QuestionSettled{*id});
    return;
  }
  if (*type != "waterfall") return;
  auto event_id = string_member(value, "eventId");
  if (!event_id) return;
  auto kind = string_member(value, "event").value_or("");
  // A reply has to name the client id, so a request that arrives before "ready" gets a warning and
  // no answer.
  if (!state.client_id) {
    target.feed(record::Warn{"收到审批/提问请求但事件通道未就绪，已跳过"});
    return;
  }
  const RecordJson& request = member(value, "request");
  if (kind == "user-questions/request") {
    // Plan reviews arrive under the same event name as plain questions, so they must be picked out
    // first or they would be shown as ordinary forms.
    if (auto q = plan_review_question(request)) {
      plan_review(target, state, base_url, *event_id, *q);
      return;
    }
    auto questions = request_questions(request);
    if (questions.empty()) {
      post_event_result(base_url, *state.client_id, *event_id, "empty question request");
      target.feed(record::Warn{"收到空的提问请求，已跳过"});
      return;
    }
    RecordJson input = {{"questions", question_forms::dsh_forms(RecordJson(questions))}};
    raise_question(target, state, base_url, *event_id, std::move(input), request);
    return;
  }
  RecordJson outcome;
  std::optional<std::string> follow_up;
  if (kind == "approval/request") {
    // Plan mode is no sandbox: nothing runs before the user approved the plan.
    if (state.plan_mode && !run_plan_approved(target, state)) {
      plan_permission_question(target, state, base_url, *event_id, request);
      return;
    }
    // Reached outside plan mode or once the plan is approved. The permission covers one use, so
    // later requests come through this check again.
    outcome = {{"kind", "result"}, {"value", "allowed-once"}};
  } else {
    outcome = rejection("the user cancelled ask_user_question", false);
    follow_up = "已取消一个未识别的交互请求";
  }
  // The host waits on this reply, so a failed post is reported as a possible block. The notice
  // about a cancelled request is given only when the rejection was delivered.
  auto sent = dsh_host::rpc(base_url, "$events/result", reply_args(*state.client_id, *event_id, std::move(outcome)));
  if (!sent) target.feed(record::Warn{"审批/提问应答失败，本轮可能被阻塞"});
  else if (follow_up) target.feed(record::Warn{*follow_up});
}

}  // namespace engine::dsh_session
