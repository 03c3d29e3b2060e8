/*
 * Turns the JSON frames of a multiplexed host stream into engine records and feeds them to a
 * FrameTarget. handle_mux_frame parses the text and routes by stream id: "follow" frames carry
 * complete events or live chunks, while "events" frames yield just the client id. DshStreamState
 * links the frames, so their order matters: a tool call stores the name its result needs, streamed
 * text suppresses the complete message that follows, and a request context supplies the window
 * size for later usage reports. Separate helpers prepare session data: plan command lookup, time
 * zone and prompt content.
 */
#include "engine/dsh_stream.hpp"

#include <charconv>

#include "engine/tool_records.hpp"
#include "platform/env.hpp"
#include "util/utf8.hpp"

namespace engine::dsh_session {

namespace {

// Gives the lookups below something to refer to when nothing is found, so they can return
// references and be chained without null checks.
const RecordJson& null_json() {
  static const RecordJson n;
  return n;
}

// The reference points into v or at the shared null, so v must outlive it. A v that is not an
// object counts as having no members.
const RecordJson& member(const RecordJson& v, const char* key) {
  if (!v.is_object()) return null_json();
  auto it = v.find(key);
  return it == v.end() ? null_json() : *it;
}

std::optional<std::string> string_member(const RecordJson& v, const char* key) {
  auto& m = member(v, key);
  if (m.is_string()) return m.get<std::string>();
  return std::nullopt;
}

// Walks object members only: array indexes and "~" escapes are not interpreted. The pointer must
// start with a slash, since the first character of each round is dropped unchecked.
// "/data/message" gives key "data", leaves "/message", then gives key "message". A missing step
// turns into null and stays null to the end.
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
    // The unsigned case is tested first because the library also reports unsigned numbers as
    // integers; a value above INT64_MAX would turn negative in the cast.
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
    // The whole string has to be consumed: "200000" and "-5" pass, while "200k", " 5" and an empty
    // string give nullopt, as does a number out of range.
    if (ec == std::errc() && end == s.data() + s.size() && !s.empty()) return out;
  }
  return std::nullopt;
}

void handle_event(const FrameTarget& target, DshStreamState& state, const RecordJson& ev) {
  std::string kind = string_member(ev, "type").value_or("");
  auto& data = member(ev, "data");
  if (kind == "tool/call") {
    std::string name = string_member(data, "name").value_or("tool");
    auto call_id = string_member(data, "callId");
    // The result event is read for its call id alone, so the name is kept here for the lookup in
    // the "tool/result" branch. A repeated id takes the newer name.
    if (call_id) state.tool_names.insert_or_assign(*call_id, name);
    std::optional<RecordJson> input;
    if (data.is_object() && data.contains("arguments")) {
      auto& args = data["arguments"];
      if (args.is_string()) {
        auto parsed = RecordJson::parse(args.get_ref<const std::string&>(), nullptr, false);
        // Arguments may arrive as JSON inside a string. Text that does not parse is passed on as
        // the plain string rather than lost.
        input = parsed.is_discarded() ? args : parsed;
      } else {
        input = args;
      }
    }
    target.feed(record::ChatMessage{tool_message_owned(name, input, call_id)});
  } else if (kind == "tool/result") {
    std::string call_id;
    if (auto& c = at_pointer(ev, "/data/message/source/callId"); c.is_string()) call_id = c.get<std::string>();
    auto found = state.tool_names.find(call_id);
    // A result whose call was not seen, or that has no id, is still shown, under the generic name
    // "tool".
    std::string name = found == state.tool_names.end() ? "tool" : found->second;
    std::string text;
    bool is_error = false, first = true;
    if (auto& parts = at_pointer(ev, "/data/message/content"); parts.is_array()) {
      for (auto& part : parts) {
        if (auto t = string_member(part, "text")) {
          if (!first) text += '\n';
          text += *t;
          first = false;
        }
        // One failed part marks the whole result as failed, even when other parts carry ordinary
        // text.
        if (auto& e = member(part, "isError"); e.is_boolean() && e.get<bool>()) is_error = true;
      }
    }
    RecordJson result = RecordJson::object();
    result["text"] = text;
    result["isError"] = is_error;
    EngineMessage m;
    m.role = "tool";
    m.text = name;
    // The plan items are read from result before it is moved into the message below; swapping the
    // two would parse an emptied value.
    m.todos = parse_plan_items(result);
    if (!call_id.empty()) m.tool_call_id = call_id;
    m.result = std::move(result);
    m.patch = true;
    target.feed(record::ChatMessage{std::move(m)});
  } else if (kind == "assistant/message") {
    // The complete message repeats what the text deltas already delivered, so it is fed only when
    // none arrived since the last reset. Otherwise the reader would see the answer twice.
    if (!state.assistant_streamed) {
      std::string text;
      if (auto& parts = at_pointer(ev, "/data/message/content"); parts.is_array())
        for (auto& part : parts)
          if (string_member(part, "type") == "text")
            if (auto t = string_member(part, "text")) text += *t;
      if (!text.empty()) target.feed(record::Delta{text + "\n\n"});
    }
    // Cleared for the next message, which may come without a "start" frame or any deltas.
    state.assistant_streamed = false;
  } else if (kind == "turn/end") {
    state.turn_ended = true;
    // An end event without a readable reason counts as completed and raises no warning.
    std::string reason = "completed";
    if (auto& r = at_pointer(ev, "/data/reason/kind"); r.is_string()) reason = r.get<std::string>();
    if (reason != "completed") target.feed(record::Warn{"本轮结束（" + reason + "）"});
  } else if (kind == "request/context") {
    const RecordJson* candidate = nullptr;
    if (data.is_object()) {
      // The first spelling present decides. An unusable contextWindow does not fall through to
      // context_window; it clears the stored window, as does an event with neither.
      if (data.contains("contextWindow")) candidate = &data["contextWindow"];
      else if (data.contains("context_window")) candidate = &data["context_window"];
    }
    std::optional<std::int64_t> taken = candidate ? as_int64(*candidate) : std::nullopt;
    state.context_window = taken && *taken > 0 ? taken : std::nullopt;
  }
}

void handle_stream_frame(const FrameTarget& target, DshStreamState& state, const RecordJson& fr) {
  auto type = string_member(fr, "type");
  if (type == "start") {
    state.assistant_streamed = false;
  } else if (type == "chunk") {
    auto& ch = member(fr, "chunk");
    auto chunk_type = string_member(ch, "type");
    if (chunk_type == "text-delta") {
      if (auto t = string_member(ch, "text"); t && !t->empty()) {
        // Set for non-empty answer text only. Reasoning chunks leave it alone, so a message that
        // streamed nothing but reasoning still gets its text from "assistant/message".
        state.assistant_streamed = true;
        target.feed(record::Delta{*t});
      }
    } else if (chunk_type == "reasoning-delta") {
      if (auto t = string_member(ch, "text"); t && !t->empty()) target.feed(record::Thinking{*t});
    } else if (chunk_type == "usage" && ch.is_object() && ch.contains("usage")) {
      auto usage = attach_context_window(ch["usage"], state.context_window);
      // The state takes its copy before the value is moved into the record.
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

void handle_events_frame(const FrameTarget&, DshStreamState& state, const RecordJson& value, std::string_view) {
  if (string_member(value, "type") == "ready")
    if (auto id = string_member(value, "clientId")) state.client_id = *id;
}

// Parsing does not throw: malformed text and frames other than "item" are dropped without a
// record, as are items of unknown streams.
void handle_mux_frame(const FrameTarget& target, DshStreamState& state, std::string_view text,
                      std::string_view base_url) {
  auto frame = RecordJson::parse(text, nullptr, false);
  if (frame.is_discarded() || string_member(frame, "type") != "item") return;
  auto stream = string_member(frame, "streamId");
  auto& value = member(frame, "value");
  if (stream == "follow") handle_follow_frame(target, state, value);
  else if (stream == "events") handle_events_frame(target, state, value, base_url);
}

// An existing model_context_window wins and is left untouched. Otherwise the usage's own figure is
// preferred over the session's: {"context_window": "200000"} gains model_context_window 200000,
// while {"context_window": 0} with a session window of 128000 gains 128000. Usage that is not an
// object comes back unchanged.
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

// A reply of an unexpected shape counts as having no plan command, which makes set_up_turn refuse
// a plan turn.
bool has_plan_command(const RecordJson& reply) {
  if (!reply.is_array()) return false;
  for (auto& c : reply)
    if (string_member(c, "name") == "plan") return true;
  return false;
}

std::string client_time_zone() {
  auto tz = platform::env::get("TZ");
  if (!tz || !util::valid_utf8(*tz)) return "UTC";
  std::string_view v(*tz);
  while (!v.empty() && v.front() == '"') v.remove_prefix(1);
  while (!v.empty() && v.back() == '"') v.remove_suffix(1);
  auto out = util::trim_unicode_space(v);
  // Only names with a slash are accepted: "Europe/Berlin" passes, while "CET" or a blank value
  // becomes "UTC".
  if (out.empty() || out.find('/') == std::string::npos) return "UTC";
  return out;
}

}  // namespace engine::dsh_session

namespace engine::dsh_images {

// The text part comes first and is present even for an empty prompt; images follow in the order
// given. An image whose name is missing or blank gets no name member.
RecordJson prompt_content(std::string_view prompt, const std::vector<LoadedImage>& images) {
  RecordJson out = RecordJson::array();
  out.push_back({{"type", "text"}, {"text", std::string(prompt)}});
  for (auto& image : images) {
    RecordJson part = {{"type", "image"}, {"mediaType", image.media_type}, {"data", image.data}};
    if (image.name)
      if (auto name = util::trim_unicode_space(*image.name); !name.empty()) part["name"] = name;
    out.push_back(std::move(part));
  }
  return out;
}

}  // namespace engine::dsh_images
