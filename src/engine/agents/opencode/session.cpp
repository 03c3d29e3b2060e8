/*
 * Runs one agent turn against an OpenCode HTTP server and translates the server's events into
 * engine records. A worker thread finds or creates the session, opens the event stream, posts the
 * prompt, then handles events until the session is idle, fails, is interrupted or loses its
 * stream. A second thread reads the stream and hands over this session's events through a bounded
 * queue, which one mutex and condition variable guard. The stream is opened before the prompt is
 * posted so that early events are not missed. Every exit path releases the reader, and the worker
 * then emits the closing records, flushes the sink and marks the task finished.
 */
#include "engine/agents/opencode/session.hpp"

#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "core/event_sink.hpp"
#include "core/runtime.hpp"
#include "engine/agents/opencode/server.hpp"
#include "engine/run/images.hpp"
#include "engine/run/json_access.hpp"
#include "engine/run/reader.hpp"
#include "engine/run/registry.hpp"
#include "engine/run/tool_records.hpp"
#include "platform/http_client.hpp"
#include "platform/thread.hpp"
#include "util/url.hpp"
#include "util/utf8.hpp"

namespace engine::opencode_session {

namespace {

using json_access::field;

// Yields the text at a JSON pointer. A missing path, a value that is not a string and an exception
// from the JSON library all read as absent, so an oddly shaped payload cannot end the turn.
std::optional<std::string> text_at(const Json& value, const char* pointer) {
  try {
    auto ptr = Json::json_pointer(pointer);
    if (!value.contains(ptr)) return std::nullopt;
    const auto& v = value.at(ptr);
    if (v.is_string()) return v.get<std::string>();
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

std::optional<std::string> opt_string(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  return std::nullopt;
}

// Counts code points, not bytes, so a multi-byte character is never cut in half: 40 characters of
// three bytes each give 120 bytes. The step of at least one byte keeps the loop moving, and the
// final clamp covers a step past the end.
std::string first_chars(std::string_view text, std::size_t limit) {
  std::size_t i = 0;
  for (std::size_t n = 0; n < limit && i < text.size(); ++n) {
    char32_t cp;
    i += std::max<std::size_t>(1, util::decode_utf8(text, i, cp));
  }
  return std::string(text.substr(0, std::min(i, text.size())));
}

// Maps the state of a tool part to a chat message. A finished tool reports its output, a failed
// one an object marked with isError, and a running or pending one its input. Any other status
// emits nothing.
void emit_tool_part(const Json& part, const EventSinks& sinks) {
  auto name = opt_string(field(part, "tool")).value_or("tool");
  const auto& state = field(part, "state");
  auto status = opt_string(field(state, "status")).value_or("");
  if (status == "completed") {
    sinks.emit(record::ChatMessage{tool_plan_message_without_id(name, field(state, "output"))});
  } else if (status == "error") {
    Json out = Json::object();
    out["text"] = opt_string(field(state, "error")).value_or("tool error");
    out["isError"] = true;
    sinks.emit(record::ChatMessage{tool_plan_message_without_id(name, out)});
  } else if (status == "running" || status == "pending") {
    // Stays empty when the state has no input key, which keeps "no input yet" apart from an input
    // that is present but null.
    std::optional<Json> input;
    if (state.is_object() && state.contains("input")) input = state["input"];
    sinks.emit(record::ChatMessage{tool_message_without_id(name, input)});
  }
}

// Emits the question first and then stores the context under the same id: server, directory,
// request id and the whole request. A question without an id or with no entries is dropped, as
// nothing could be answered.
void record_question(const Json& props, const EventSinks& sinks, const std::string& base_url,
                     const std::string& directory) {
  auto id = opt_string(field(props, "id")).value_or("");
  const auto& questions = field(props, "questions");
  if (id.empty() || !questions.is_array() || questions.empty()) return;
  Json input = Json::object();
  input["questions"] = questions;
  sinks.emit(record::Question{id, std::nullopt, input});
  Json inner = Json::object();
  inner["origin"] = base_url;
  inner["directory"] = directory;
  inner["requestId"] = props["id"];
  inner["request"] = props;
  Json context = Json::object();
  context["opencode"] = std::move(inner);
  if (sinks.store_question) sinks.store_question(id, context);
}

}  // namespace

// ---------------------------------------------------------------- stream

std::vector<Json> SseParser::feed(std::string_view chunk) {
  // Appends the chunk, cuts off each block that ends in a blank line and keeps the unfinished rest
  // for the next call. One chunk may therefore complete several events or none.
  std::vector<Json> out;
  buffer_.append(chunk);
  std::size_t start = 0;
  for (;;) {
    // A pair may straddle the previous end: step back one byte.
    auto from = std::max(start, scanned_ > 0 ? scanned_ - 1 : std::size_t{0});
    // With "data: 1\n" buffered, scanned_ is 8. If the next chunk starts with "\n", the search
    // resumes at 7 and finds the pair that spans both chunks.
    auto pos = buffer_.find("\n\n", from);
    if (pos == std::string::npos) {
      scanned_ = buffer_.size();
      break;
    }
    // Decoding waits until the block is complete, so a character split between two chunks is not
    // replaced as invalid.
    auto text = util::lossy_utf8(std::string_view(buffer_).substr(start, pos - start));
    start = pos + 2;
    scanned_ = start;
    std::size_t line_start = 0;
    while (line_start <= text.size()) {
      auto nl = text.find('\n', line_start);
      auto line = std::string_view(text).substr(line_start, nl == std::string::npos ? std::string::npos : nl - line_start);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (line.starts_with("data:")) {
        auto value = Json::parse(util::trim_unicode_space_view(line.substr(5)), nullptr, false);
        if (!value.is_discarded()) out.push_back(std::move(value));
      }
      if (nl == std::string::npos) break;
      line_start = nl + 1;
    }
  }
  if (start > 0) {
    buffer_.erase(0, start);
    // scanned_ is at least start here, because the last failed search set it to the buffer size.
    // The subtraction cannot wrap.
    scanned_ -= start;
  }
  return out;
}

// An event that carries no session id as a string is rejected too, so messages that concern the
// whole server never reach the turn.
bool of_session(const Json& value, const std::string& session_id) {
  auto sid = text_at(value, "/properties/sessionID");
  return sid && *sid == session_id;
}

namespace {

// The hand-over between the reader thread and the turn; the mutex guards the queue and both flags.
// Both sides wait on the same condition variable, one for room and one for events, and so every
// change notifies all waiters.
struct Channel {
  std::mutex mutex;
  std::condition_variable cv;
  std::deque<Json> queue;
  bool sender_done = false;
  bool receiver_gone = false;
  static constexpr std::size_t kCapacity = 64;
};

// The turn owns its reader: the reader lets go within a poll of the turn's
// end (or the exit's start) and the turn joins it before it ends itself.
struct EventStream {
  std::shared_ptr<Channel> channel;
  std::future<bool> ready;
  // As the last member it is destroyed first, while the channel and the future still exist.
  platform::Thread reader;
};

// Returns at once while the reader connects in the background. The future resolves exactly once:
// true on a 2xx response head, false on another status or when the request ends before any head.
// The lambda holds copies of the strings and a share of the channel, so it does not depend on the
// caller's arguments.
EventStream spawn_event_stream(const std::string& base_url, const std::string& directory,
                               const std::string& session_id) {
  auto channel = std::make_shared<Channel>();
  auto ready = std::make_shared<std::promise<bool>>();
  EventStream stream{channel, ready->get_future(), {}};
  stream.reader = platform::Thread("opencode-events", [channel, ready, url = base_url, directory, session_id] {
    bool ready_sent = false;
    auto send_ready = [&](bool value) {
      // Setting a promise twice throws, and both the response head and the end of the request
      // report readiness.
      if (ready_sent) return;
      ready_sent = true;
      ready->set_value(value);
    };
    http::Request req;
    req.url = url + "/event?directory=" + util::url::query_escape(directory);
    req.connect_timeout = std::chrono::seconds(10);
    req.total_timeout = std::chrono::milliseconds(0);  // the stream lasts the turn
    req.use_proxy_env = false;
    // A quiet stream is given up as soon as the turn has gone, not at its next chunk.
    req.cancelled = [&channel = *channel] {
      std::lock_guard lock(channel.mutex);
      return channel.receiver_gone;
    };
    req.cancel_text = "turn ended";
    if (auto auth = opencode_server::authorization_for(url)) req.headers.emplace_back("Authorization", *auth);
    SseParser parser;
    auto on_head = [&](long status, const http::Headers&) -> std::optional<std::string> {
      send_ready(status >= 200 && status <= 299);
      return std::nullopt;
    };
    auto on_chunk = [&](std::string_view chunk) -> std::optional<std::string> {
      // A turn that has ended lets go at once at a chunk, heartbeats included.
      {
        std::lock_guard lock(channel->mutex);
        if (channel->receiver_gone) return std::string("turn ended");
      }
      for (auto& value : parser.feed(chunk)) {
        if (!of_session(value, session_id)) continue;
        std::unique_lock lock(channel->mutex);
        // Holds the reader back while 64 events are waiting, so a slow turn cannot make the queue
        // grow without bound. The receiver_gone test in the condition is what frees a blocked
        // reader once the turn has ended.
        channel->cv.wait(lock, [&] { return channel->receiver_gone || channel->queue.size() < Channel::kCapacity; });
        if (channel->receiver_gone) return std::string("turn ended");
        channel->queue.push_back(std::move(value));
        channel->cv.notify_all();
      }
      return std::nullopt;
    };
    http::perform(req, on_head, on_chunk);
    // Does nothing if a head arrived. Otherwise it releases the turn from its readiness wait after
    // a failed connection.
    send_ready(false);
    std::lock_guard lock(channel->mutex);
    // Says that nothing more will be pushed, not that the queue is empty; the turn still takes
    // what is left.
    channel->sender_done = true;
    channel->cv.notify_all();
  });
  return stream;
}

}  // namespace

// ---------------------------------------------------------------- mapping

std::optional<std::string> error_message(const Json& value) {
  // The first text that is not blank wins. With a blank error.data.message and "quota" in
  // error.message, the result is "quota".
  for (auto pointer : {"/error/data/message", "/error/message", "/data/message"}) {
    if (auto text = text_at(value, pointer)) {
      auto trimmed = util::trim_unicode_space(*text);
      if (!trimmed.empty()) return trimmed;
    }
  }
  // Covers payloads where the error is itself a plain string instead of an object.
  if (auto text = opt_string(field(value, "error"))) {
    auto trimmed = util::trim_unicode_space(*text);
    if (!trimmed.empty()) return trimmed;
  }
  return std::nullopt;
}

// Adds the window size to the usage under the key "provider/model". The usage comes back unchanged
// if it is no object, already has the field, or if the model is unnamed or not in the map.
Json with_context_window(Json usage, const Json& info, const std::map<std::string, std::uint64_t>& windows) {
  if (!usage.is_object() || usage.contains("model_context_window")) return usage;
  auto provider = opt_string(field(info, "providerID")).value_or("");
  auto model = opt_string(field(info, "modelID")).value_or("");
  if (provider.empty() || model.empty()) return usage;
  if (auto it = windows.find(provider + "/" + model); it != windows.end()) usage["model_context_window"] = it->second;
  return usage;
}

// Flattens the nested provider configuration into one map. A provider "p" whose model "m" has
// limit.context 200000 gives "p/m" with 200000. Entries of another shape are skipped one by one,
// so a bad one does not cost the rest.
std::map<std::string, std::uint64_t> context_limits(const Json& config) {
  std::map<std::string, std::uint64_t> out;
  const auto& providers = field(config, "provider");
  if (!providers.is_object()) return out;
  for (auto& [p, value] : providers.items()) {
    const auto& models = field(value, "models");
    if (!models.is_object()) continue;
    for (auto& [m, model] : models.items()) {
      const auto& limit = field(field(model, "limit"), "context");
      // Signed values are tested first because a negative one would wrap to a huge window when
      // converted to unsigned.
      if (limit.is_number_unsigned() || (limit.is_number_integer() && limit.get<std::int64_t>() >= 0))
        out[p + "/" + m] = limit.get<std::uint64_t>();
    }
  }
  return out;
}

// A plan turn is refused what it asks permission for: granting it once would
// let planning run commands or change files with nobody asked.
std::string permission_reply(const std::optional<std::string>& mode) {
  // An unset mode equals neither of these values and so ends up at "once", as does any mode not
  // named here.
  if (mode == std::optional<std::string>("bypass")) return "always";
  if (mode == std::optional<std::string>("plan")) return "reject";
  return "once";
}

// Applies one event to the turn's state and emits what follows from it. Event types that are not
// listed are ignored. Setting state.finished is the signal for the loop in run_session to stop
// after this event.
void handle_event(OpencodeTurnState& state, const Json& event, const EventSinks& sinks, const std::string& base_url,
                  const std::string& directory, const std::string& reply) {
  auto type = opt_string(field(event, "type")).value_or("");
  const auto& props = field(event, "properties");
  if (type == "message.part.updated") {
    const auto& part = field(props, "part");
    auto kind = opt_string(field(part, "type")).value_or("");
    // The delta branch reads only ids and text, so the kind is remembered here under message and
    // part id. A later update of the same part overwrites it.
    state.part_kinds[{opt_string(field(part, "messageID")), opt_string(field(part, "id"))}] = kind;
    if (kind == "tool") emit_tool_part(part, sinks);
  } else if (type == "message.part.delta") {
    auto delta = opt_string(field(props, "delta"));
    if (!delta || delta->empty()) return;
    // A delta for a part that has not been announced counts as ordinary answer text; only a known
    // reasoning part becomes Thinking.
    auto it = state.part_kinds.find({opt_string(field(props, "messageID")), opt_string(field(props, "partID"))});
    if (it != state.part_kinds.end() && it->second == "reasoning")
      sinks.emit(record::Thinking{*delta});
    else
      sinks.emit(record::Delta{*delta});
  } else if (type == "message.updated") {
    const auto& info = field(props, "info");
    // Updates of messages with another role, or with none, must not count towards usage or raise
    // warnings.
    if (opt_string(field(info, "role")) != std::optional<std::string>("assistant")) return;
    const auto& tokens = field(info, "tokens");
    if (!tokens.is_null()) {
      auto usage = with_context_window(tokens, info, state.context_windows);
      // Each update replaces the one before, and run_task puts the last into the closing Done
      // record. An update without tokens leaves the earlier value in place.
      state.last_usage = usage;
      sinks.emit(record::Usage{usage});
    }
    if (auto text = error_message(info)) sinks.emit(record::Warn{*text});
  } else if (type == "session.status") {
    auto status = text_at(props, "/status/type").value_or("");
    if (status == "idle") {
      state.finished = true;
    } else if (status == "retry") {
      const auto& attempt = field(field(props, "status"), "attempt");
      // An attempt that is missing or not an unsigned number is reported as 0.
      std::uint64_t n = attempt.is_number_unsigned() ? attempt.get<std::uint64_t>() : 0;
      sinks.emit(record::Retry{text_at(props, "/status/message").value_or(""), n, 0});
    } else if (status == "busy") {
      sinks.emit(record::Retry{"", 0, 0});
    }
  } else if (type == "session.error") {
    state.finished = true;
    sinks.emit(record::Error{error_message(props).value_or("opencode 会话错误")});
  } else if (type == "question.asked") {
    record_question(props, sinks, base_url, directory);
  } else if (type == "question.replied" || type == "question.rejected") {
    // Here the question's id is in requestID, whereas question.asked carries it as id. Both must
    // name the same question for it to be settled.
    if (auto id = opt_string(field(props, "requestID"))) sinks.emit(record::QuestionSettled{*id});
  } else if (type == "permission.asked") {
    // Answers at once with the reply fixed for this turn by its permission mode; no record is
    // emitted for it. Without an id there is no path to post to.
    if (auto id = opt_string(field(props, "id"))) {
      Json body = Json::object();
      body["reply"] = reply;
      if (sinks.post) sinks.post(fmt::format("/permission/{}/reply", *id), body);
    }
  }
}

// ---------------------------------------------------------------- bodies

Json session_body(const std::string& prompt) {
  // The title is the first 40 characters of the trimmed prompt. A blank prompt leaves the field
  // out instead of sending an empty title.
  Json body = Json::object();
  auto title = first_chars(util::trim_unicode_space_view(prompt), 40);
  if (!title.empty()) body["title"] = title;
  return body;
}

// Puts the text first and then the images in the order of the request, each as a data URL. One
// image that fails to load fails the whole body, so the prompt is never sent with a picture
// missing.
util::Result<Json> prompt_body(const LaunchRequest& request) {
  Json parts = Json::array();
  parts.push_back(Json{{"type", "text"}, {"text", request.prompt}});
  for (const auto& ref : request.images) {
    auto image = TRY(images::load_image_reference(ref, request.workspace));
    parts.push_back(Json{{"type", "file"},
                         {"mime", image.media_type},
                         {"url", fmt::format("data:{};base64,{}", image.media_type, image.data)}});
  }
  Json body = Json::object();
  body["parts"] = std::move(parts);
  if (request.model) {
    // Splits at the first slash only: "p/a/b" becomes provider "p" and model "a/b". A name without
    // a slash is left out, as it gives no provider.
    if (auto slash = request.model->find('/'); slash != std::string::npos)
      body["model"] = Json{{"providerID", request.model->substr(0, slash)}, {"modelID", request.model->substr(slash + 1)}};
  }
  // The plan agent works together with the "reject" from permission_reply. For other modes no
  // agent is named in the body.
  if (request.permission_mode == std::optional<std::string>("plan")) body["agent"] = "plan";
  if (request.effort) {
    auto effort = util::trim_unicode_space(*request.effort);
    if (!effort.empty()) body["variant"] = effort;
  }
  return body;
}

// ---------------------------------------------------------------- turn

namespace {

// Longest single wait in the loops of run_session, and so roughly the delay before an interrupt is
// noticed there.
constexpr auto kTick = std::chrono::milliseconds(150);

// Appends the directory as the first query parameter, so the path passed in must not contain a
// query of its own. The caller sets the timeouts, the body and the cancel check.
http::Request server_request(const std::string& base_url, std::string method, const std::string& path,
                             const std::string& directory) {
  http::Request req;
  req.method = std::move(method);
  req.url = base_url + path + "?directory=" + util::url::query_escape(directory);
  req.use_proxy_env = false;  // a proxy without a loopback exception would receive every prompt
  if (auto auth = opencode_server::authorization_for(base_url)) req.headers.emplace_back("Authorization", *auth);
  return req;
}

std::string failure_text(const http::Outcome& outcome) {
  if (outcome.failure) return outcome.failure->message;
  return outcome.aborted.value_or("request failed");
}

// Bundles references to objects that live on the stack of the run_task thread; it owns none of
// them and must not outlive that thread's function.
struct Turn {
  const SessionTaskInputs& in;
  reader::RunReaderContext& run;
  reader::RunEventContext& ctx;
  OpencodeTurnState& state;
  const TaskHandle* task = nullptr;

  void emit(EngineRecord record) { reader::normalize_engine_record(run, ctx, std::move(record)); }
  // True once a Done or Error record is noted in the context, after which run_task adds no Done of
  // its own.
  bool ended() const { return ctx.done_emitted || ctx.error_emitted; }
  // The run's interrupt flag, or the engine core aborting the task itself.
  bool interrupted() const { return (in.cancel && in.cancel->load()) || (task && task->aborted()); }
};

void abort_session(const std::string& base_url, const std::string& session_id, const std::string& directory) {
  (void)opencode_server::send_request(std::nullopt, base_url, fmt::format("/session/{}/abort", session_id), directory);
}

// Success covers both a finished and an interrupted turn. A failure carries the text that run_task
// emits as an Error record, so nothing here needs to emit one for it.
util::Status run_session(Turn& turn) {
  const auto& request = *turn.in.request;
  const auto directory = request.workspace.string();
  auto base_url = TRY(opencode_server::ensure_server(opencode_server::shared_server(), turn.in.program));

  {
    auto req = server_request(base_url, "GET", "/config", directory);
    // The window sizes are an extra: if this request fails, is refused or returns something
    // unreadable, the map stays empty and usage is reported without them. The limit of ten seconds
    // keeps that from holding up the turn for long.
    req.connect_timeout = std::chrono::seconds(10);
    req.total_timeout = std::chrono::seconds(10);
    auto outcome = http::perform(req);
    std::map<std::string, std::uint64_t> windows;
    if (outcome.response && outcome.response->status >= 200 && outcome.response->status <= 299) {
      auto body = Json::parse(outcome.response->body, nullptr, false);
      if (!body.is_discarded()) windows = context_limits(body);
    }
    turn.state.context_windows = std::move(windows);
  }

  std::string session_id;
  if (request.session_id) {
    session_id = *request.session_id;
  } else {
    auto req = server_request(base_url, "POST", "/session", directory);
    req.total_timeout = std::chrono::milliseconds(0);
    req.headers.emplace_back("Content-Type", "application/json");
    req.body = session_body(request.prompt).dump();
    // Neither session creation nor the prompt has a time limit: an interrupt
    // abandons them instead.
    req.cancelled = [&turn] { return turn.interrupted(); };
    auto outcome = http::perform(req);
    // Tested before the outcome, since an abandoned request would otherwise be reported as a
    // failure to create the session.
    if (turn.interrupted()) return {};  // no session yet: nothing to abort
    if (!outcome.response) return util::fail(fmt::format("opencode 创建会话失败:{}", failure_text(outcome)));
    auto body = Json::parse(outcome.response->body, nullptr, false);
    if (body.is_discarded())
      return util::fail(fmt::format("opencode 创建会话响应无法解析:{}", util::lossy_utf8(outcome.response->body)));
    auto id = opt_string(field(body, "id"));
    if (!id) return util::fail("opencode 创建会话未返回 id");
    session_id = *id;
  }
  turn.emit(record::Session{session_id});

  auto stream = spawn_event_stream(base_url, directory, session_id);
  // Whatever way the turn ends, the reader lets go, and `stream` joins it.
  struct DropReceiver {
    // The guard is declared after the stream and is therefore destroyed before it. The flag is
    // thus set before the reader is joined; in the other order the join could wait on a quiet
    // stream or a full queue.
    std::shared_ptr<Channel> channel;
    ~DropReceiver() {
      std::lock_guard lock(channel->mutex);
      channel->receiver_gone = true;
      channel->queue.clear();
      channel->cv.notify_all();
    }
  } drop{stream.channel};
  const auto ready_wait = opencode_server::shared_server().params.ready_wait;
  bool ready = false;
  // Waits in ticks so that an interrupt is seen in between. With a ready_wait of 400 ms the waits
  // are 150, 150 and 100 ms.
  for (auto waited = std::chrono::milliseconds(0); waited < ready_wait; waited += kTick) {
    if (turn.interrupted()) {
      abort_session(base_url, session_id, directory);
      return {};
    }
    if (stream.ready.wait_for(std::min<std::chrono::milliseconds>(kTick, ready_wait - waited)) ==
        std::future_status::ready) {
      ready = stream.ready.get();
      break;
    }
  }
  // A missing stream does not stop the turn. The prompt is still sent, and a stream that opens
  // late still delivers into the queue.
  if (!ready) turn.emit(record::Warn{"事件流未就绪，本轮中的提问请求可能无法显示"});

  auto body = TRY(prompt_body(request));
  {
    auto req = server_request(base_url, "POST", fmt::format("/session/{}/prompt_async", session_id), directory);
    req.total_timeout = std::chrono::milliseconds(0);
    req.headers.emplace_back("Content-Type", "application/json");
    req.body = body.dump();
    req.cancelled = [&turn] { return turn.interrupted(); };
    auto outcome = http::perform(req);
    // The server may have accepted the prompt before the request was abandoned, so the session is
    // aborted and not merely left.
    if (turn.interrupted()) {
      abort_session(base_url, session_id, directory);
      return {};
    }
    if (!outcome.response) return util::fail(fmt::format("opencode 任务下发失败:{}", failure_text(outcome)));
    auto status = outcome.response->status;
    if (status < 200 || status > 299)
      return util::fail(fmt::format("opencode 任务下发失败（{} {}）: {}", status, http::reason_phrase(status),
                                    util::lossy_utf8(outcome.response->body)));
  }

  const auto reply = permission_reply(request.permission_mode);
  // These callbacks capture locals by reference and are valid only while this function runs.
  // handle_event calls them on this same thread.
  EventSinks sinks;
  sinks.emit = [&](EngineRecord r) { turn.emit(std::move(r)); };
  sinks.post = [&](const std::string& path, const Json& b) {
    (void)opencode_server::send_request(b, base_url, path, directory);
  };
  sinks.store_question = [&](const std::string& id, const Json& context) {
    if (!turn.ctx.session_id || !turn.in.registry) return;
    auto live = registry::get_live_session(*turn.in.registry, *turn.ctx.session_id);
    if (!live) return;
    // The pending questions belong to the live session and have a lock of their own. Storing the
    // same id again replaces its context.
    std::lock_guard lock(live->pending_questions->mutex);
    live->pending_questions->entries[id] = context;
  };

  auto& channel = *stream.channel;
  // Takes one event per pass, so an interrupt is checked between events even when they arrive
  // without pause.
  for (;;) {
    if (turn.interrupted()) {
      abort_session(base_url, session_id, directory);
      return {};
    }
    std::optional<Json> event;
    bool closed = false;
    {
      std::unique_lock lock(channel.mutex);
      // On a timeout neither event nor closed is set, and the loop simply goes round to check for
      // an interrupt.
      channel.cv.wait_for(lock, kTick, [&] { return !channel.queue.empty() || channel.sender_done; });
      if (!channel.queue.empty()) {
        event = std::move(channel.queue.front());
        channel.queue.pop_front();
        // Wakes a reader that waits for room in a full queue.
        channel.cv.notify_all();
      } else if (channel.sender_done) {
        // Reached only with an empty queue, so events that came in before the stream ended are
        // handled first.
        closed = true;
      }
    }
    if (event) {
      handle_event(turn.state, *event, sinks, base_url, directory, reply);
      if (turn.state.finished) return {};
    } else if (closed) {
      // A stream that stops before the session was idle or failed says nothing about the result,
      // and therefore counts as a failure instead of a normal end.
      if (turn.state.finished || turn.ended()) return {};
      return util::fail("opencode 事件流中断,本轮结果未知");
    }
  }
}

}  // namespace

// Returns the handle at once and does the work on its own thread, which owns the inputs and shares
// the handle. Both the interrupt flag in the inputs and an abort through the handle stop the turn.
std::shared_ptr<TaskHandle> run_task(SessionTaskInputs in) {
  auto task = std::make_shared<TaskHandle>();
  runtime::spawn_thread("opencode-turn", [in = std::move(in), task] {
    reader::RunReaderContext run;
    fill_run_context(run, in);
    reader::RunEventContext ctx(in.session_id);
    OpencodeTurnState state;
    Turn turn{in, run, ctx, state, task.get()};
    // Without a sink the session is not run at all, and this placeholder is never emitted because
    // each record below also needs the sink.
    util::Status outcome = util::fail("opencode: no sink");
    if (in.sink) outcome = run_session(turn);

    // Questions and live sessions are looked up under each of these ids. A resumed session can put
    // the same id in the list twice.
    std::vector<std::string> keys;
    if (ctx.session_id) keys.push_back(*ctx.session_id);
    keys.push_back(in.run_id);
    if (in.session_id) keys.push_back(*in.session_id);
    // Open questions are settled before the closing Error or Done, so that no question is still
    // pending when the turn ends.
    if (in.sink) {
      if (in.registry)
        for (const auto& key : keys)
          for (auto& id : registry::take_pending_requests(*in.registry, key)) turn.emit(record::QuestionSettled{id});
      if (!outcome) turn.emit(record::Error{outcome.error()});
      if (!turn.ended()) {
        std::optional<Json> usage;
        // An interrupted turn still gets its Done, but without usage figures.
        if (!turn.interrupted()) usage = state.last_usage;
        turn.emit(record::Done{ctx.session_id, usage});
      }
    }
    if (in.registry)
      for (const auto& key : keys) registry::remove_live_session_if_current(*in.registry, key, in.pid);
    if (in.sink) in.sink->flush();
    // Comes last, so that whoever waits on the handle finds the records flushed and the registry
    // entries dealt with.
    task->mark_finished();
  });
  return task;
}

void install() { register_session_task("opencode", run_task); }

}  // namespace engine::opencode_session
