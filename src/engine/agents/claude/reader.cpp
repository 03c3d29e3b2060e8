// The reader of the Claude Code stream: one JSON object per output line
// becomes zero or more engine records.
#include <cctype>
#include <utility>

#include <fmt/format.h>

#include "engine/agents/claude/adapter.hpp"
#include "engine/run/context_usage.hpp"
#include "engine/run/tool_primary_arg.hpp"
#include "engine/run/tool_records.hpp"
#include "util/utf8.hpp"

namespace engine::claude {

namespace {

using Json = RecordJson;

// The base of the readers below: a non-object gives null just as a missing key does, so lines of
// unexpected shape read as absent fields instead of throwing. The pointer is valid only while the
// object lives.
const Json* field(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// Blank text counts as absent, which suits ids and names; text_field is for text whose spaces
// matter.
std::optional<std::string> trimmed(const Json& object, std::string_view key) {
  auto v = field(object, key);
  if (!v || !v->is_string()) return std::nullopt;
  auto text = util::trim_ascii_space_string(v->get_ref<const std::string&>());
  if (text.empty()) return std::nullopt;
  return text;
}

// Keeps the text exactly, even when empty, so that streamed pieces can be joined without losing
// spaces.
std::optional<std::string> text_field(const Json& object, std::string_view key) {
  auto v = field(object, key);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

// Only a non-negative JSON integer; a float or text counts as absent.
std::optional<std::uint64_t> unsigned_field(const Json& object, std::string_view key) {
  auto v = field(object, key);
  if (!v) return std::nullopt;
  if (v->is_number_unsigned()) return v->get<std::uint64_t>();
  // The parser stores non-negative integers as unsigned; this covers values held as signed.
  if (v->is_number_integer() && v->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v->get<std::int64_t>());
  return std::nullopt;
}

std::optional<std::int64_t> integer_field(const Json& object, std::string_view key) {
  auto v = field(object, key);
  if (!v) return std::nullopt;
  if (v->is_number_unsigned()) {
    auto n = v->get<std::uint64_t>();
    // A number above the signed range counts as absent instead of turning negative.
    if (n > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(n);
  }
  if (v->is_number_integer()) return v->get<std::int64_t>();
  return std::nullopt;
}

// A key that is present with a JSON null gives a filled optional, unlike a missing key.
std::optional<Json> optional_value(const Json* v) {
  if (!v) return std::nullopt;
  return *v;
}

// The first 500 characters (code points) of the text.
std::string first_chars(std::string text, std::size_t limit) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // UTF-8 continuation bytes are not counted, so the cut always falls before the start of a
    // character. With limit 2, "aéb" (four bytes) is cut at byte 3 and leaves "aé".
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    if (count == limit) {
      text.resize(i);
      break;
    }
    ++count;
  }
  return text;
}

void push_session(const Json& line, std::vector<EngineRecord>& out) {
  if (auto id = trimmed(line, "session_id")) out.push_back(record::Session{*id});
}

// Besides pushing records, two subtypes leave a note in the shared state for the next result line:
// a stopped background task and the token count after a compaction. An unknown subtype yields at
// most the session record.
void read_system(AdapterState& state, const Json& line, std::vector<EngineRecord>& out) {
  push_session(line, out);
  auto subtype = text_field(line, "subtype").value_or("");
  if (subtype == "api_retry") {
    auto error = trimmed(line, "error");
    // The word "unknown" says nothing, so the message falls back to the HTTP status or the general
    // text.
    if (error == "unknown") error.reset();
    auto attempt = unsigned_field(line, "attempt");
    auto max = unsigned_field(line, "max_retries");
    out.push_back(record::Retry{retry_message(unsigned_field(line, "error_status"), error, attempt, max,
                                              unsigned_field(line, "retry_delay_ms")),
                                attempt.value_or(0), max.value_or(0)});
  } else if (subtype == "init") {
    const Json* list = field(line, "mcp_servers");
    // The camel-case key is tried only when the other is absent.
    if (!list) list = field(line, "mcpServers");
    if (!list || !list->is_array()) return;
    record::McpRuntime runtime;
    for (auto& entry : *list) {
      auto name = trimmed(entry, "name");
      if (!name) continue;
      runtime.servers.push_back({*name, trimmed(entry, "status")});
    }
    // Tool names are sent only along with at least one named server; entries without a name were
    // skipped above.
    if (runtime.servers.empty()) return;
    if (auto tools = field(line, "tools"); tools && tools->is_array())
      for (auto& t : *tools)
        if (t.is_string()) runtime.tool_names.push_back(t.get<std::string>());
    out.push_back(std::move(runtime));
  } else if (subtype == "task_notification") {
    // read_result takes this flag and clears it.
    if (text_field(line, "status") == "stopped") {
      std::lock_guard lock(state.background_mutex);
      state.background_task_stopped = true;
    }
  } else if (subtype == "background_tasks_changed") {
    auto tasks = field(line, "tasks");
    // A missing or non-array task list is reported as zero.
    out.push_back(record::FollowUps{tasks && tasks->is_array() ? tasks->size() : 0});
  } else if (subtype == "compact_boundary") {
    auto meta = field(line, "compactMetadata");
    if (!meta) return;
    // If postTokens is present, it decides alone: a value that is no integer is not replaced by
    // post_tokens.
    auto tokens = field(*meta, "postTokens") ? integer_field(*meta, "postTokens") : integer_field(*meta, "post_tokens");
    if (!tokens) return;
    {
      // Kept for the next result line, where it replaces the reported input count; the usage
      // record below makes the new size known at once.
      std::lock_guard lock(state.compact_mutex);
      state.post_compact_tokens = *tokens;
    }
    Json usage = Json::object();
    usage["input_tokens"] = *tokens;
    usage["total_tokens"] = *tokens;
    out.push_back(record::Usage{std::move(usage)});
  }
}

// A tool call passes through three events tied by the block index: the start registers the block
// and sends a first message, the deltas collect pieces of its input JSON, and the stop removes the
// block and sends the message again with the full input. Text and thinking go out piece by piece
// and are not kept.
void read_stream_event(AdapterState& state, const Json& line, std::vector<EngineRecord>& out) {
  auto event = field(line, "event");
  if (!event) return;
  auto type = text_field(*event, "type");
  if (!type) return;
  if (*type == "message_start") {
    out.push_back(record::Generating{true});
  } else if (*type == "message_stop") {
    out.push_back(record::Generating{false});
  } else if (*type == "content_block_delta") {
    auto delta = field(*event, "delta");
    if (!delta) return;
    auto kind = text_field(*delta, "type").value_or("");
    if (kind == "text_delta") {
      if (auto text = text_field(*delta, "text"); text && !text->empty()) out.push_back(record::Delta{*text});
    } else if (kind == "thinking_delta") {
      if (auto text = text_field(*delta, "thinking"); text && !text->empty()) out.push_back(record::Thinking{*text});
    } else if (kind == "input_json_delta") {
      auto piece = text_field(*delta, "partial_json");
      auto index = unsigned_field(*event, "index");
      if (!piece || piece->empty() || !index) return;
      std::lock_guard lock(state.blocks_mutex);
      // Only tool_use blocks are registered, so pieces for any other index are dropped.
      if (auto it = state.blocks.find(*index); it != state.blocks.end()) it->second.input_json += *piece;
    }
  } else if (*type == "content_block_start") {
    auto block = field(*event, "content_block");
    // Other block types produce nothing at their start; their content arrives through deltas.
    if (!block || text_field(*block, "type") != "tool_use") return;
    auto name = text_field(*block, "name").value_or("tool");
    auto input = optional_value(field(*block, "input"));
    auto id = text_field(*block, "id");
    // Name and path are remembered by id because a later tool_result carries only the id. Each map
    // has its own lock, and the two are never held together here.
    if (id) {
      {
        std::lock_guard lock(state.tool_names_mutex);
        state.tool_names[*id] = name;
      }
      if (auto path = opt_tool_primary_arg(input)) {
        std::lock_guard lock(state.tool_paths_mutex);
        state.tool_paths[*id] = *path;
      }
    }
    if (auto index = unsigned_field(*event, "index")) {
      std::lock_guard lock(state.blocks_mutex);
      // Replaces whatever is left under this index, so input pieces of an earlier block cannot
      // leak into the new one.
      state.blocks[*index] = StreamingBlock{name, {}, id};
    }
    out.push_back(record::ChatMessage{tool_message(name, input, id)});
  } else if (*type == "content_block_stop") {
    auto index = unsigned_field(*event, "index");
    if (!index) return;
    std::optional<StreamingBlock> block;
    {
      std::lock_guard lock(state.blocks_mutex);
      // extract() takes the block out under the lock, which frees the index and lets the JSON be
      // parsed with the lock released.
      auto node = state.blocks.extract(*index);
      if (node.empty()) return;
      block = std::move(node.mapped());
    }
    // No pieces arrived, so the message sent at the block's start stands.
    if (util::trim_ascii_space_string(block->input_json).empty()) return;
    auto input = Json::parse(block->input_json, nullptr, false);
    // Input cut off midway does not parse; the first message then stays without an update.
    if (input.is_discarded()) return;
    if (block->id)
      if (auto path = tool_input_path(input)) {
        std::lock_guard lock(state.tool_paths_mutex);
        // The complete input may name a path that the starting input lacked, so this overwrites
        // the earlier entry.
        state.tool_paths[*block->id] = *path;
      }
    auto message = tool_message(block->name, input, block->id);
    // This is the second message for the same call, told apart by the patch flag. It is there to
    // deliver the input, so it carries no result.
    message.result.reset();
    message.patch = true;
    out.push_back(record::ChatMessage{std::move(message)});
  }
}

// Takes only the session, model and effort from the line; the message's content is not read here.
void read_assistant(const Json& line, std::vector<EngineRecord>& out) {
  push_session(line, out);
  const Json* message = field(line, "message");
  static const Json kEmpty = Json::object();
  // An empty object stands in for a missing message, so the line's own top-level fields still
  // count.
  if (!message || !message->is_object()) message = &kEmpty;
  // A model key inside the message wins even when its value is blank; the line's own is used only
  // if that key is absent.
  auto model = field(*message, "model") ? trimmed(*message, "model") : trimmed(line, "model");
  std::optional<std::string> effort;
  for (auto [object, key] : {std::pair{message, "thinking_effort"}, std::pair{message, "effort"},
                             std::pair{&line, "thinking_effort"}, std::pair{&line, "effort"}}) {
    // "Present" is a trimmed text; the first one found wins.
    if ((effort = trimmed(*object, key))) break;
  }
  if (model) out.push_back(record::Model{*model});
  if (effort) out.push_back(record::Effort{*effort});
  // A model text containing '<', such as "<x>", still gives a Model record but is not reported as
  // served.
  std::optional<std::string> served_model = model && model->find('<') == std::string::npos ? model : std::nullopt;
  if (served_model || effort) out.push_back(record::Served{served_model, effort});
}

// The caller passes the mutex that guards the map. The value is copied out before the lock ends,
// so later changes to the map do not affect it.
std::optional<std::string> lookup(std::mutex& mutex, const std::map<std::string, std::string>& map,
                                  const std::optional<std::string>& key) {
  if (!key) return std::nullopt;
  std::lock_guard lock(mutex);
  auto it = map.find(*key);
  if (it == map.end()) return std::nullopt;
  return it->second;
}

// Goes over the tool results twice, so that permission denials precede the ordinary tool messages
// of the same line. The names and paths come from the maps filled by the stream events.
void read_user(AdapterState& state, const Json& line, std::vector<EngineRecord>& out) {
  auto message = field(line, "message");
  if (!message) return;
  auto content = field(*message, "content");
  if (!content || !content->is_array()) return;
  std::vector<const Json*> results;
  for (auto& block : *content)
    if (text_field(block, "type") == "tool_result") results.push_back(&block);
  // Only a JSON true counts; the text "true" does not.
  auto is_error = [](const Json& block) {
    auto v = field(block, "is_error");
    return v && v->is_boolean() && v->get<bool>();
  };
  for (auto* block : results) {
    if (!is_error(*block)) continue;
    // The denial test and the record both use this shortened text, so wording beyond 500
    // characters has no effect.
    auto text = first_chars(util::trim_ascii_space_string(message_content_text(*block)), 500);
    if (text.empty() || !looks_like_permission_denial(text)) continue;
    auto id = text_field(*block, "tool_use_id");
    // The path remembered from the call is preferred; failing that, the first path-like word in
    // the message is taken.
    auto path = lookup(state.tool_paths_mutex, state.tool_paths, id);
    if (!path) path = path_in_text(text);
    out.push_back(record::PermissionDenied{text, lookup(state.tool_names_mutex, state.tool_names, id), path});
  }
  for (auto* block : results) {
    // A failed result, or one that reads like a denial, gives no tool message.
    if (is_error(*block) || looks_like_permission_denial(message_content_text(*block))) continue;
    // The line's toolUseResult is preferred to the block's own content.
    const Json* value = field(line, "toolUseResult");
    if (!value) value = field(*block, "content");
    auto id = text_field(*block, "tool_use_id");
    auto name = lookup(state.tool_names_mutex, state.tool_names, id).value_or("");
    out.push_back(record::ChatMessage{tool_plan_message(name, optional_value(value), id)});
  }
}

std::int64_t number_or_zero(const Json& object, std::string_view key) { return integer_field(object, key).value_or(0); }

// Ends a turn with either Error or Done, after any permission denials. It uses up the notes left
// by read_system, so the order of lines matters: a note affects only a result that comes after it.
void read_result(AdapterState& state, const Json& line, std::vector<EngineRecord>& out) {
  bool stopped = false;
  {
    std::lock_guard lock(state.background_mutex);
    // Cleared whether or not the line is then skipped, so one stopped task affects just one
    // result.
    stopped = std::exchange(state.background_task_stopped, false);
  }
  auto error_flag = field(line, "is_error");
  const bool is_error = error_flag && error_flag->is_boolean() && error_flag->get<bool>();
  auto result_text = text_field(line, "result");
  // Skips the empty result that follows a stopped background task: num_turns must be present and
  // zero, with no error and no result text. Returning here leaves a pending compaction count for
  // the next result.
  if (stopped && integer_field(line, "num_turns") == 0 && !is_error && !trimmed(line, "result")) return;
  if (auto denials = field(line, "permission_denials"); denials && denials->is_array())
    for (auto& entry : *denials) {
      auto tool = trimmed(entry, "tool_name");
      auto path = opt_tool_primary_arg(optional_value(field(entry, "tool_input")));
      // An entry with neither tool nor path has nothing to report.
      if (!tool && !path) continue;
      out.push_back(record::PermissionDenied{"", tool, path});
    }
  auto session = trimmed(line, "session_id");
  auto usage = optional_value(field(line, "usage"));
  std::optional<std::int64_t> compacted;
  {
    std::lock_guard lock(state.compact_mutex);
    compacted = std::exchange(state.post_compact_tokens, std::nullopt);
  }
  // After a compaction the stored count replaces the reported input. With 12000 stored and 300
  // output tokens, the usage becomes input 12000, output 300 and total 12300; of the other fields
  // only the context window is carried over.
  if (compacted) {
    auto output = usage ? number_or_zero(*usage, "output_tokens") : 0;
    Json replaced = Json::object();
    replaced["input_tokens"] = *compacted;
    replaced["output_tokens"] = output;
    replaced["total_tokens"] = *compacted + output;
    if (usage)
      if (auto window = field(*usage, "model_context_window")) replaced["model_context_window"] = *window;
    usage = std::move(replaced);
  }
  // modelUsage only fills a gap and never overrides a window already given. The object test is
  // needed because indexing a number or text by key would throw.
  if (usage && usage->is_object() && !usage->contains("model_context_window"))
    if (auto window = context_window_of_model_usage(field(line, "modelUsage"))) (*usage)["model_context_window"] = *window;
  auto subtype = text_field(line, "subtype").value_or("");
  // Either sign is enough: the flag, or a subtype starting with "error". No Done follows, so the
  // session and usage are not sent.
  if (is_error || subtype.starts_with("error")) {
    out.push_back(record::Error{result_text.value_or("claude turn failed")});
    return;
  }
  out.push_back(record::Done{session, usage});
}

// Handles only can_use_tool requests that have an id; others give no record.
void read_control_request(const Json& line, std::vector<EngineRecord>& out) {
  auto request_id = text_field(line, "request_id");
  if (!request_id || request_id->empty()) return;
  const Json* request = field(line, "request");
  static const Json kEmpty = Json::object();
  if (!request) request = &kEmpty;
  if (text_field(*request, "subtype") != "can_use_tool") return;
  auto tool = text_field(*request, "tool_name").value_or("");
  // This one tool becomes a question, with a JSON null when its input is missing. Every other tool
  // becomes a denial carrying the same request id.
  if (tool == "AskUserQuestion") {
    auto input = field(*request, "input");
    out.push_back(record::Question{*request_id, text_field(*request, "tool_use_id"), input ? *input : Json(nullptr)});
  } else {
    out.push_back(record::DenyToolPermission{*request_id, tool});
  }
}

}  // namespace

// Picks the entry whose first number is highest and returns its second: of (100, 200000) and
// (5000, 1000000) the answer is 1000000. On a tie the later entry wins, and entries without usable
// numbers are passed over.
std::optional<std::int64_t> context_window_of_model_usage(const RecordJson* model_usage) {
  if (!model_usage || !model_usage->is_object()) return std::nullopt;
  std::optional<std::pair<std::int64_t, std::int64_t>> best;
  for (auto& [name, entry] : model_usage->items())
    if (auto usage = models::context_usage(entry); usage && (!best || usage->first >= best->first)) best = usage;
  return best ? std::optional(best->second) : std::nullopt;
}

// The HTTP status takes precedence over the error text. Status 529, attempt 1 of 10 and a delay of
// 1450 ms give "API error (HTTP 529); retrying (1/10) in 1.5s"; missing numbers read as zero.
std::string retry_message(std::optional<std::uint64_t> status, std::optional<std::string> error,
                          std::optional<std::uint64_t> attempt, std::optional<std::uint64_t> max,
                          std::optional<std::uint64_t> delay_ms) {
  std::string out = status  ? fmt::format("API error (HTTP {})", *status)
                    : error ? "API error: " + *error
                            : std::string("API error");
  // Tenths of a second, rounded half up, so 1500 ms reads 1.5 and 1450 ms 1.5.
  const std::uint64_t tenths = delay_ms ? (*delay_ms + 50) / 100 : 0;
  out += fmt::format("; retrying ({}/{}) in {}.{}s", attempt.value_or(0), max.value_or(0), tenths / 10, tenths % 10);
  return out;
}

// Returns the first whitespace-separated word that looks like a path, once surrounding quotes and
// punctuation are gone: read "/etc/hosts". yields /etc/hosts.
std::optional<std::string> path_in_text(std::string_view text) {
  static constexpr std::string_view kStrip = "\"'(),.;[]{}`";
  std::size_t i = 0;
  auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (i < text.size()) {
    while (i < text.size() && is_space(text[i])) ++i;
    auto start = i;
    while (i < text.size() && !is_space(text[i])) ++i;
    auto word = text.substr(start, i - start);
    while (!word.empty() && kStrip.find(word.front()) != std::string_view::npos) word.remove_prefix(1);
    while (!word.empty() && kStrip.find(word.back()) != std::string_view::npos) word.remove_suffix(1);
    // A drive path may contain only backslashes, which the slash test below would miss. The cast
    // is needed because isalpha is undefined for negative char values.
    const bool drive = word.size() > 2 && std::isalpha(static_cast<unsigned char>(word[0])) && word[1] == ':' &&
                       (word[2] == '\\' || word[2] == '/');
    // The length check keeps a lone "/" from counting. Trailing whitespace leaves an empty word,
    // which fails both tests.
    if (drive || (word.size() >= 2 && word.find('/') != std::string_view::npos)) return std::string(word);
  }
  return std::nullopt;
}

void ClaudeAdapter::parse_output_line(std::string_view line, std::vector<EngineRecord>& out) const {
  (void)parse_output_json_line(line, out);
}

// False means that the line is not JSON at all; any JSON value gives true, even one of an unknown
// type that yields no record. Lines must come in stream order, because tool names, open blocks and
// pending notes carry over from one to the next.
std::optional<bool> ClaudeAdapter::parse_output_json_line(std::string_view line,
                                                          std::vector<EngineRecord>& out) const {
  auto value = Json::parse(line, nullptr, false);
  if (value.is_discarded()) return false;
  if (!value.is_object()) return true;
  auto type = text_field(value, "type").value_or("");
  // The state lies behind a pointer, so this const method can still change it.
  auto& state = *state_;
  if (type == "system") read_system(state, value, out);
  else if (type == "stream_event") read_stream_event(state, value, out);
  else if (type == "assistant") read_assistant(value, out);
  else if (type == "user") read_user(state, value, out);
  else if (type == "result") read_result(state, value, out);
  else if (type == "control_request") read_control_request(value, out);
  else if (type == "control_cancel_request") {
    if (auto id = text_field(value, "request_id")) out.push_back(record::QuestionSettled{*id});
  }
  return true;
}

}  // namespace engine::claude
