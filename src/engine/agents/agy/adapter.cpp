/*
 * Turns a launch request into one print-mode command line and turns the agent's JSON output lines
 * into engine records. AgyAdapter is a thin shell: its overrides forward to the free functions
 * agy_turn_command() and agy_parse_json_line(), which keep no state between calls. A line is
 * parsed, its event type and payload are found, and records are appended to the caller's vector in
 * the order they should be seen. The small field readers treat missing, blank and wrongly typed
 * values alike as absent, so the event branches can chain fallbacks.
 */
#include "engine/agents/agy/adapter.hpp"

#include <array>
#include <charconv>

#include "engine/run/launch.hpp"
#include "engine/run/resolve.hpp"
#include "engine/run/tool_records.hpp"
#include "util/ascii.hpp"
#include "util/utf8.hpp"

namespace engine {

namespace fs = std::filesystem;

namespace {

constexpr std::array<std::string_view, 3> kAgyModes{"auto", "plan", "bypass"};
// Columns: own transport, drives, images, computer use, memory, effort, tool constraints.
constexpr EngineTraits kAgyTraits{
    "agy", false, EngineTraits::Drives::Never, false, false, false, true, false, kAgyModes, "auto"};

class AgyAdapter : public TraitsAdapter {
 public:
  AgyAdapter() : TraitsAdapter(kAgyTraits) {}
  util::Result<EngineCommand> build_turn_command(const LaunchRequest& request,
                                                 const std::string& executable) const override {
    return agy_turn_command(request, executable);
  }
  void parse_output_line(std::string_view line, std::vector<EngineRecord>& out) const override {
    agy_parse_line(line, out);
  }
  std::optional<bool> parse_output_json_line(std::string_view line, std::vector<EngineRecord>& out) const override {
    return agy_parse_json_line(line, out);
  }
};

// A context window as an integer number or a text holding one, above 0.
std::optional<std::int64_t> positive_integer(const RecordJson& v) {
  // The unsigned case has to come first: the JSON parser stores non-negative integers as unsigned,
  // and is_number_integer() is true for those as well. Values above INT64_MAX are refused here
  // instead of wrapping to a negative number.
  if (v.is_number_unsigned()) {
    auto n = v.get<std::uint64_t>();
    if (n > 0 && n <= static_cast<std::uint64_t>(INT64_MAX)) return static_cast<std::int64_t>(n);
    return std::nullopt;
  }
  if (v.is_number_integer()) {
    auto n = v.get<std::int64_t>();
    return n > 0 ? std::optional(n) : std::nullopt;
  }
  // The whole trimmed text must be the number: " 200000 " gives 200000, while "200k" stops at the
  // "k" and gives nothing. Fractional JSON numbers match none of the three cases and are refused
  // too.
  if (v.is_string()) {
    auto text = util::trim_ascii_space_string(v.get_ref<const std::string&>());
    std::int64_t n = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (ec == std::errc() && end == text.data() + text.size() && !text.empty() && n > 0) return n;
  }
  return std::nullopt;
}

}  // namespace

std::unique_ptr<EngineAdapter> new_agy_adapter() { return std::make_unique<AgyAdapter>(); }

fs::path agy_home_dir() { return cli_home_dir("ANTIGRAVITY_HOME", fs::path(".gemini") / "antigravity-cli"); }

// The model's suffix wins even when it names another level: effort "high" with a model ending in
// "-Low" passes no effort, because the comparison is made on lower-case text. Other endings do not
// count, so the effort is then passed on trimmed.
std::optional<std::string> agy_effort_unless_model_suffixed(const std::optional<std::string>& effort,
                                                            const std::optional<std::string>& model) {
  if (!effort || util::trim_ascii_space_string(*effort).empty()) return std::nullopt;
  if (model) {
    // The same text that goes out as "--model".
    auto lower = util::ascii_lower(util::trim_ascii_space_string(*model));
    for (auto suffix : {"-high", "-medium", "-low"})
      if (lower.ends_with(suffix)) return std::nullopt;
  }
  return util::trim_ascii_space_string(*effort);
}

// Builds the argument vector in a fixed order: output options, permission mode, model and effort,
// folders, conversation, prompt. Optional texts are trimmed, and blank ones add no option.
EngineCommand agy_turn_command(const LaunchRequest& request, const std::string& program) {
  EngineCommand out;
  out.command = resolve::command_for_executable(program);
  auto& args = out.command.args;
  args.insert(args.end(), {"--output-format", "stream-json", "--print-timeout", "60m", "--disable-slash-commands"});
  // A throwaway adapter lends its mode normalisation, since this free function has no adapter of
  // its own. Whatever is neither "bypass" nor "plan" afterwards ends in the accept-edits branch.
  auto mode = TraitsAdapter(kAgyTraits)
                  .normalize_permission_mode(request.permission_mode
                                                 ? std::optional<std::string_view>(*request.permission_mode)
                                                 : std::nullopt);
  if (mode == "bypass") {
    args.emplace_back("--dangerously-skip-permissions");
  } else if (mode == "plan") {
    args.insert(args.end(), {"--mode", "plan"});
  } else {
    args.insert(args.end(), {"--mode", "accept-edits"});
  }
  if (request.model && !util::trim_ascii_space_string(*request.model).empty()) args.insert(args.end(), {"--model", util::trim_ascii_space_string(*request.model)});
  if (auto effort = agy_effort_unless_model_suffixed(request.effort, request.model))
    args.insert(args.end(), {"--effort", *effort});
  std::vector<fs::path> added;
  // Adds a folder once, comparing by path elements without asking the file system: "/w//a" equals
  // "/w/a", but a link to the same folder counts as another one. The workspace goes first, so a
  // repeat of it among the additional folders is dropped.
  auto add_dir = [&](const std::string& dir) {
    fs::path p(dir);
    for (auto& seen : added)
      if (seen == p) return;
    added.push_back(p);
    args.insert(args.end(), {"--add-dir", dir});
  };
  if (!request.workspace.empty()) add_dir(request.workspace.string());
  for (auto& dir : request.additional_dirs) {
    auto t = util::trim_ascii_space_string(dir);
    if (!t.empty()) add_dir(t);
  }
  if (request.session_id && !util::trim_ascii_space_string(*request.session_id).empty())
    args.insert(args.end(), {"--conversation", util::trim_ascii_space_string(*request.session_id)});
  // The prompt travels as the last argument, directly after "--print"; new options belong above
  // this pair.
  args.emplace_back("--print");
  args.push_back(prompt_cli_argument(request.prompt));
  return out;
}

// Returns a trimmed copy, so the result stays valid after the event object is gone.
std::optional<std::string> agy_event_str_field(const RecordJson& object, std::string_view key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  auto text = util::trim_ascii_space_string(it->get_ref<const std::string&>());
  if (text.empty()) return std::nullopt;
  return text;
}

std::optional<RecordJson> agy_event_field(const RecordJson& object, std::string_view key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::nullopt;
  return *it;
}

void agy_copy_conversation_id(const RecordJson& payload, std::vector<EngineRecord>& out) {
  if (auto id = agy_event_str_field(payload, "conversation_id")) out.emplace_back(record::Session{std::move(*id)});
}

// For callers that need the records but not the answer whether the line was JSON.
void agy_parse_line(std::string_view line, std::vector<EngineRecord>& out) { (void)agy_parse_json_line(line, out); }

// Returns false for text that is not JSON and for nothing else. Valid JSON that is no object, or
// an event type not handled below, returns true and adds no record.
bool agy_parse_json_line(std::string_view line, std::vector<EngineRecord>& out) {
  // The last argument turns exceptions off; malformed text yields a discarded value, which the
  // next line tests.
  auto event = RecordJson::parse(line, nullptr, false);
  if (event.is_discarded()) return false;
  if (!event.is_object()) return true;
  std::string type;
  auto type_it = event.find("event");
  // "type" is consulted when the key "event" is absent; an "event" that is not a string leaves the
  // type empty.
  if (type_it == event.end()) type_it = event.find("type");
  if (type_it != event.end() && type_it->is_string()) type = type_it->get<std::string>();
  // The fields may sit in an object named after the event or beside the event name:
  // {"event":"init","init":{"conversation_id":"c1"}} and {"event":"init","conversation_id":"c1"}
  // give the same session record. The pointer refers into `event`, which must outlive it.
  const RecordJson* payload = &event;
  if (!type.empty())
    if (auto it = event.find(type); it != event.end() && it->is_object()) payload = &*it;

  if (type == "init") {
    agy_copy_conversation_id(*payload, out);
  } else if (type == "step_update") {
    if (auto delta = agy_event_str_field(*payload, "text_delta")) out.emplace_back(record::Delta{std::move(*delta)});
    auto info_it = payload->find("tool_info");
    if (info_it != payload->end() && info_it->is_object()) {
      auto& info = *info_it;
      // A step that names its tool under none of these keys still shows as a tool call.
      std::string name = "tool";
      for (auto key : {"name", "tool_name", "canonical_name"})
        if (auto n = agy_event_str_field(info, key)) {
          name = std::move(*n);
          break;
        }
      std::optional<RecordJson> input;
      for (auto key : {"parameters", "args", "input"})
        if ((input = agy_event_field(info, key))) break;
      // One update can carry the call, its output or both. Input plus output gives a call record
      // followed by an output record; output alone gives just the latter; neither key gives a bare
      // call. An "output" that is null, with no input, gives no record, since the key is present
      // but holds no value.
      bool has_output_key = info.contains("output");
      if (input || !has_output_key)
        out.emplace_back(record::ChatMessage{tool_message_owned_without_id(name, input)});
      if (auto output = agy_event_field(info, "output"))
        out.emplace_back(record::ChatMessage{tool_plan_message_owned_without_id(name, output)});
    }
  } else if (type == "result") {
    agy_copy_conversation_id(*payload, out);
    std::optional<RecordJson> usage;
    if (auto it = payload->find("usage"); it != payload->end()) usage = compact_json_value(*it);
    // Copies the window size to the key "model_context_window" unless the agent already sent that
    // one. With {"context_window":"200000"} the usage gains the number 200000.
    if (usage && usage->is_object() && !usage->contains("model_context_window")) {
      for (auto key : {"context_window", "contextWindow"}) {
        auto it = usage->find(key);
        if (it == usage->end()) continue;
        if (auto n = positive_integer(*it)) (*usage)["model_context_window"] = *n;
        // The first key present decides, even if its value was unusable; leaving the loop here
        // also means `it` is not used after the insertion above.
        break;
      }
    }
    // Copied, not moved, because the closing Done record below takes the same usage.
    if (usage) out.emplace_back(record::Usage{*usage});
    // A status other than "success" or "ok", in any letter case, is a failure whose text is the
    // error, else the message, else the status itself. An error text also fails the turn when the
    // status is good or missing, so Done is added only when neither signals a failure.
    auto status = agy_event_str_field(*payload, "status");
    if (status && util::ascii_lower(*status) != "success" && util::ascii_lower(*status) != "ok") {
      auto message = agy_event_str_field(*payload, "error");
      if (!message) message = agy_event_str_field(*payload, "message");
      out.emplace_back(record::Error{message ? *message : *status});
    } else if (auto error = agy_event_str_field(*payload, "error")) {
      out.emplace_back(record::Error{std::move(*error)});
    } else {
      out.emplace_back(record::Done{agy_event_str_field(*payload, "conversation_id"), std::move(usage)});
    }
  } else if (type == "error") {
    // Both keys are read from the event itself, not from `payload`; the fixed text stands in when
    // neither holds a text.
    auto message = agy_event_str_field(event, "message");
    if (!message) message = agy_event_str_field(event, "error");
    out.emplace_back(record::Error{message ? *message : "agy error"});
  }
  return true;
}

}  // namespace engine
