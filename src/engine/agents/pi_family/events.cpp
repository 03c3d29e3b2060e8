/*
 * Turns one line of agent output into engine records, appended to the caller's vector in the order
 * they should be handled. handle_stdout_line deals with the lines that differ between the engines
 * and passes the rest to handle_event_line, which reads the envelope first and parses the full
 * JSON just for types that need it. Larger events go to helpers in the anonymous namespace.
 * Nothing is remembered between calls, so a failure that may still be retried leaves as a
 * PendingFailure record, and TurnEnd, Done or Error tells the receiver how the turn closed.
 */
#include "engine/agents/pi_family/events.hpp"

#include <cstdint>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "engine/agents/pi_family/records.hpp"
#include "engine/run/adapter.hpp"
#include "engine/run/event_text.hpp"
#include "engine/run/json_access.hpp"
#include "engine/run/tool_records.hpp"
#include "util/utf8.hpp"

namespace engine::pi_family {

namespace {

using Json = RecordJson;

using json_access::field;

// A value of the wrong type reads as absent, so callers can supply a default with value_or instead
// of catching a type error from get.
std::optional<std::string> text(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  return std::nullopt;
}

// Blank text counts as absent too: "  high " gives "high", while "   " gives nothing, so no record
// carries an empty model or effort name.
std::optional<std::string> trimmed(const Json& value) {
  auto t = text(value);
  if (!t) return std::nullopt;
  auto out = util::trim_ascii_space_string(*t);
  if (out.empty()) return std::nullopt;
  return out;
}

// Negative numbers, fractions and numeric strings all become 0; the retry counters read through
// this have no way to report a bad value.
std::uint64_t unsigned_or_zero(const Json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0) return value.get<std::uint64_t>();
  return 0;
}

// A JSON integer or a string of decimal digits, as a signed 64-bit number.
std::optional<std::int64_t> integer_of(const Json& value) {
  if (value.is_number_integer()) {
    // The range is checked before the signed read, because 9223372036854775808 is a valid unsigned
    // JSON number but would turn negative as an int64_t.
    if (value.is_number_unsigned() && value.get<std::uint64_t>() > std::uint64_t(INT64_MAX)) return std::nullopt;
    return value.get<std::int64_t>();
  }
  if (!value.is_string()) return std::nullopt;
  const auto& s = value.get_ref<const std::string&>();
  // Signs and spaces are refused in strings. The largest int64_t has 19 digits, so longer strings
  // cannot fit unless zero-padded; 19 digits can still overflow, as 9999999999999999999 does, and
  // then stoll throws and the catch returns nothing.
  if (s.empty() || s.size() > 19 || s.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  try {
    return std::stoll(s);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

const std::vector<std::string> kMessageKey{"message"};

// Maps the reply to a command. Success matters just for get_state, which supplies the session id.
// Any success value other than true, a missing one included, is a failure: fatal for prompt, since
// the task did not start, silent for negotiate_protocol, and a warning for other commands.
void response(const Json& line, std::vector<EngineRecord>& out) {
  auto command = text(field(line, "command")).value_or("");
  if (field(line, "success") == Json(true)) {
    if (command == "get_state")
      if (auto sid = text(field(field(line, "data"), "sessionId")); sid && !sid->empty())
        out.push_back(record::Session{*sid});
    return;
  }
  auto error = text(field(line, "error")).value_or("未知错误");
  if (command == "prompt")
    out.push_back(record::Error{fmt::format("omp 任务下发失败:{}", error)});
  else if (command != "negotiate_protocol")
    out.push_back(record::Warn{fmt::format("omp 命令 {} 失败:{}", command, error)});
}

// Turns a dialog request into a Question record, or a cancel into QuestionSettled for the question
// named by targetId. A request without a usable id gives no record, because the id is what a later
// cancel or answer has to refer to.
void extension_ui_request(const Json& line, std::vector<EngineRecord>& out) {
  auto method = text(field(line, "method")).value_or("");
  if (method == "cancel") {
    if (auto target = text(field(line, "targetId"))) out.push_back(record::QuestionSettled{*target});
    return;
  }
  auto id = text(field(line, "id"));
  if (!id || id->empty()) return;
  auto title = text(field(line, "title")).value_or("");
  std::string question;
  Json options = Json::array();
  if (method == "select") {
    const auto& given = field(line, "options");
    const auto& details = field(line, "optionDetails");
    if (given.is_array())
      for (std::size_t i = 0; i < given.size(); ++i) {
        // Skipping a label that is not a string must not shift the descriptions, so details are
        // looked up by the original index i: with options ["A", 5, "B"], "B" still takes its
        // description from details[2].
        if (!given[i].is_string()) continue;
        Json option = Json::object();
        option["label"] = given[i];
        if (details.is_array() && i < details.size())
          if (auto d = text(field(details[i], "description"))) option["description"] = *d;
        options.push_back(std::move(option));
      }
    // Nothing to choose from: no card (the agent waits until the run is interrupted).
    if (options.empty()) return;
    question = title;
  } else if (method == "confirm") {
    auto message = text(field(line, "message"));
    question = message && !message->empty() ? title + "\n\n" + *message : title;
    options.push_back(Json{{"label", "确认"}});
    options.push_back(Json{{"label", "取消"}});
  } else if (method == "input" || method == "editor") {
    // Free text has no choices, so options stays an empty array here; the empty-list return above
    // applies to select alone.
    question = title;
  } else {
    return;
  }
  Json q = Json::object();
  q["question"] = question;
  q["header"] = "提问";
  q["multiSelect"] = false;
  q["options"] = std::move(options);
  Json input = Json::object();
  input["questions"] = Json::array({std::move(q)});
  // The dialog method travels with the question, since the questions array alone does not tell a
  // confirm from a two-option select.
  input["extui"] = Json{{"method", method}};
  out.push_back(record::Question{*id, std::nullopt, std::move(input)});
}

void message_end(const Json& line, std::vector<EngineRecord>& out) {
  const auto& message = field(line, "message");
  // The message's own key wins over the line's as soon as it is present, even if its value is
  // blank or not a string; the line is consulted just when the message lacks the key.
  auto from = [&](std::string_view key) {
    if (message.is_object() && message.contains(key)) return trimmed(message[std::string(key)]);
    return trimmed(field(line, key));
  };
  auto model = from("model");
  auto effort = from("thinking_effort");
  if (model) out.push_back(record::Model{*model});
  if (effort) out.push_back(record::Effort{*effort});
  auto served = trimmed(field(message, "upstreamModel"));
  // Without an upstreamModel the requested model is taken as the one that served the reply. Served
  // is also sent when just the effort is known, with the model left empty.
  if (!served) served = model;
  if (served || effort) out.push_back(record::Served{served, effort});
  const auto& usage = field(message, "usage");
  if (!usage.is_null()) {
    Json copy = usage;
    if (copy.is_object() && !copy.contains("model_context_window")) {
      // Fills model_context_window from an alias when the agent did not send it. The first alias
      // present decides, even if its value is unusable: {"contextWindow": "200000"} adds 200000,
      // while a context_window of 0 adds nothing and contextWindow is then not tried.
      for (auto key : {"context_window", "contextWindow"}) {
        if (!copy.contains(key)) continue;
        if (auto n = integer_of(copy[key]); n && *n > 0) copy["model_context_window"] = *n;
        break;
      }
    }
    out.push_back(record::Usage{std::move(copy)});
  }
  if (auto error = error_message_of(line, kMessageKey)) out.push_back(record::Warn{*error});
}

// Settles a turn_end or agent_end line. It finds the assistant message, takes the first error it
// can from line or message, then chooses between a final record and a PendingFailure.
void turn_end(const Json& line, bool agent_end, std::vector<EngineRecord>& out) {
  const Json* assistant = nullptr;
  if (line.contains("message")) {
    assistant = &line["message"];
  } else if (const auto& all = field(line, "messages"); all.is_array()) {
    // Searched from the back, so an error in an earlier assistant message that was since followed
    // by a newer one does not decide the outcome.
    for (auto it = all.rbegin(); it != all.rend(); ++it)
      if (field(*it, "role") == Json("assistant")) {
        assistant = &*it;
        break;
      }
  }
  auto error = error_message_of(line, kMessageKey);
  // The sources go from specific to general: the line's error, the message's own error, then a
  // fixed text when just stopReason tells of the failure.
  if (!error && assistant) error = error_message_of(*assistant, std::vector<std::string>{});
  if (!error && assistant && field(*assistant, "stopReason") == Json("error")) error = "Model request failed";
  // Final means an agent_end marked terminal with no retry announced. A turn_end never gets here,
  // whatever its flags, because further turns may follow it.
  if (agent_end && field(line, "isTerminal") == Json(true) && field(line, "willRetry") != Json(true)) {
    if (error)
      out.push_back(record::Error{*error});
    else
      out.push_back(record::Done{std::nullopt, std::nullopt});
    return;
  }
  // Sent for clean turns too, with an empty error. handle_stdout_line relies on this record being
  // last when it closes a pi turn.
  out.push_back(record::PendingFailure{error});
}

// The `type` values the table maps (message_update is handled before).
bool mapped(std::string_view type) {
  // Types missing here are dropped before the full parse, so a new event needs both an entry in
  // this list and a branch in handle_event_line.
  static constexpr std::string_view kTypes[] = {
      "message_start",        "session",          "thinking_level_changed", "response",
      "rpc_frame_error",      "extension_ui_request", "agent_settled",      "tool_execution_start",
      "tool_execution_end",   "message_end",      "auto_compaction_start", "auto_compaction_end",
      "auto_retry_start",     "auto_retry_end",   "turn_end",               "agent_end"};
  for (auto t : kTypes)
    if (t == type) return true;
  return false;
}

}  // namespace

void handle_stdout_line(std::string_view engine, std::string_view line, std::vector<EngineRecord>& out) {
  // The substring tests spare most lines a second parse; the quotes keep "compaction" from
  // matching. They may also hit inside ordinary text, so the parsed type and command decide, and a
  // line that fails there goes on to the normal path.
  if (engine == "omp" && line.find("\"command\"") != std::string_view::npos &&
      line.find("\"compact\"") != std::string_view::npos) {
    auto value = Json::parse(line, nullptr, false);
    if (!value.is_discarded() && field(value, "type") == Json("response") &&
        field(value, "command") == Json("compact")) {
      // A compact command is a whole run of its own, so its reply ends the run. Through response()
      // a success would yield no record and a failure just a warning.
      if (field(value, "success") == Json(true))
        out.push_back(record::Done{std::nullopt, std::nullopt});
      else
        out.push_back(record::Error{fmt::format("omp 压缩失败:{}", text(field(value, "error")).value_or("未知错误"))});
      return;
    }
  }
  // "auto_compaction_start" also contains "compaction_" and passes this filter, but its envelope
  // type differs from the two names below, so it still reaches handle_event_line.
  if (engine != "pi" || (line.find("agent_end") == std::string_view::npos &&
                         line.find("compaction_") == std::string_view::npos))
    return handle_event_line(line, out);
  // pi ends a prompt with an agent_end that is never terminal and sends no
  // agent_settled: that line settles the turn itself. Its compaction events
  // carry pi's own names.
  auto envelope = read_rpc_envelope(line);
  if (!envelope) return;
  if (envelope->type == "compaction_start" || envelope->type == "compaction_end") {
    auto value = Json::parse(line, nullptr, false);
    if (!value.is_object()) return;
    if (envelope->type == "compaction_start")
      out.push_back(record::Compaction{trimmed(field(value, "reason")), true});
    else
      out.push_back(record::Compaction{std::nullopt, false});
    return;
  }
  // The size is kept so that a PendingFailure left in out by an earlier line is not mistaken for
  // this line's, and so that back() is not called on an empty vector.
  auto before = out.size();
  handle_event_line(line, out);
  // TurnEnd must follow the PendingFailure, so the receiver knows the error before the turn
  // closes. If the line was terminal after all, Done or Error was pushed and no TurnEnd is added.
  if (envelope->type == "agent_end" && out.size() > before && out.back().is<record::PendingFailure>())
    out.push_back(record::TurnEnd{});
}

void handle_event_line(std::string_view line, std::vector<EngineRecord>& out) {
  auto envelope = read_rpc_envelope(line);
  if (!envelope) return;
  const auto& type = envelope->type;
  if (type == "message_update") {
    const auto& event = envelope->assistant_message_event;
    // Streaming deltas are handled from the envelope alone, without a full parse for each piece of
    // text.
    if (!event || !event->delta || event->delta->empty()) return;
    if (event->type == "text_delta")
      out.push_back(record::Delta{*event->delta});
    else if (event->type == "thinking_delta")
      out.push_back(record::Thinking{*event->delta});
    return;
  }
  if (!mapped(type)) return;
  auto value = Json::parse(line, nullptr, false);
  // With exceptions off, a parse error gives a discarded value, which is not an object either, so
  // this one test covers both cases.
  if (!value.is_object()) return;
  if (type == "message_start") {
    out.push_back(record::Generating{true});
  } else if (type == "session") {
    if (auto id = trimmed(field(value, "id"))) out.push_back(record::Session{*id});
  } else if (type == "thinking_level_changed") {
    if (auto level = trimmed(field(value, "thinkingLevel"))) {
      out.push_back(record::Effort{*level});
      out.push_back(record::Served{std::nullopt, *level});
    }
  } else if (type == "response") {
    response(value, out);
  } else if (type == "rpc_frame_error") {
    out.push_back(record::Warn{"omp 协议帧错误,部分输出可能被截断"});
  } else if (type == "extension_ui_request") {
    extension_ui_request(value, out);
  } else if (type == "agent_settled") {
    out.push_back(record::TurnEnd{});
  } else if (type == "tool_execution_start") {
    auto name = title_with_detail(text(field(value, "toolName")).value_or("tool"), text(field(value, "intent")));
    std::optional<Json> args;
    if (value.contains("args")) args = value["args"];
    out.push_back(record::ChatMessage{tool_message(std::move(name), args, text(field(value, "toolCallId")))});
  } else if (type == "tool_execution_end") {
    std::optional<Json> result;
    if (value.contains("result")) result = value["result"];
    out.push_back(record::ChatMessage{
        tool_plan_message_owned(text(field(value, "toolName")).value_or(""), result, text(field(value, "toolCallId")))});
  } else if (type == "message_end") {
    message_end(value, out);
  } else if (type == "auto_compaction_start") {
    out.push_back(record::Compaction{trimmed(field(value, "reason")), true});
  } else if (type == "auto_compaction_end") {
    out.push_back(record::Compaction{std::nullopt, false});
  } else if (type == "auto_retry_start") {
    out.push_back(record::Retry{trimmed(field(value, "errorMessage")).value_or(""),
                                unsigned_or_zero(field(value, "attempt")), unsigned_or_zero(field(value, "maxAttempts"))});
  } else if (type == "auto_retry_end") {
    // An empty reason with 0 of 0 attempts marks the retry phase as over, whether it succeeded or
    // not.
    out.push_back(record::Retry{"", 0, 0});
    if (field(value, "success") == Json(false)) {
      auto final_error = text(field(value, "finalError"));
      // The trimmed copy serves the blank test alone; a final error with content is passed on with
      // its spacing intact.
      bool blank = !final_error || util::trim_ascii_space_string(*final_error).empty();
      out.push_back(record::PendingFailure{blank ? std::string("Automatic retry failed") : *final_error});
    }
  } else if (type == "turn_end" || type == "agent_end") {
    turn_end(value, type == "agent_end", out);
  }
}

}  // namespace engine::pi_family
