#include "engine/run/tool_records.hpp"

#include <array>

#include "util/utf8.hpp"

namespace engine {

namespace {

// A missing key, a non-object and a non-text value all give nothing, so get never meets a type it
// would throw on.
std::optional<std::string> str_member(const Json& obj, const char* key) {
  if (!obj.is_object()) return std::nullopt;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

bool has(const Json& obj, const char* key) { return obj.is_object() && obj.contains(key); }

// `first` when the object has that key (a non-text value then counts as none),
// else `second`.
std::optional<std::string> preferred(const Json& obj, const char* first, const char* second) {
  // With "blocker" before "reason", {"blocker": null, "reason": "x"} gives nothing, because the
  // null still hides the second key.
  return has(obj, first) ? str_member(obj, first) : str_member(obj, second);
}

// Text of only white space counts as missing, so a caller that gets a value knows it is not empty.
std::optional<std::string> trimmed_member(const Json& obj, const char* key) {
  auto v = str_member(obj, key);
  if (!v) return std::nullopt;
  auto t = util::trim_unicode_space(*v);
  if (t.empty()) return std::nullopt;
  return t;
}

// Kept in lower case, because looks_like_permission_denial lowers the text before it searches. The
// size must equal the number of phrases: a spare slot would be an empty view, which is found in
// any text.
constexpr std::array<std::string_view, 12> kDenials{
    "requested permissions", "haven't granted it yet", "have not granted it yet", "requires approval",
    "requires permission", "permission denied", "blocked for security", "blocked. for security",
    "allowed working directories", "may only write to files", "outside the allowed", "outside workspace"};

}  // namespace

// A missing status and an unknown word both fall to "pending"; as the comparison is exact, "Done"
// does too.
std::string normalize_todo_status(const std::optional<std::string>& s) {
  if (!s) return "pending";
  if (*s == "in_progress" || *s == "running" || *s == "active") return "active";
  if (*s == "completed" || *s == "complete" || *s == "done") return "complete";
  if (*s == "blocked") return "blocked";
  if (*s == "dropped" || *s == "cancelled" || *s == "abandoned" || *s == "deleted") return "dropped";
  return "pending";
}

// Flattens the tasks of all phases into one list that replaces the old one. A plan without a
// usable task gives nothing, since an empty replacing payload would say that the list is now
// empty.
std::optional<TodosPayload> parse_plan_items(const Json& input) {
  if (!has(input, "details")) return std::nullopt;
  const Json& details = input["details"];
  if (!details.is_object() || !details.contains("phases") || !details["phases"].is_array()) return std::nullopt;
  TodosPayload out;
  out.replace = true;
  for (auto& p : details["phases"]) {
    if (!p.is_object()) continue;
    auto phase_name = has(p, "name") ? str_member(p, "name") : str_member(p, "phase");
    if (!p.contains("tasks") || !p["tasks"].is_array()) continue;
    for (auto& t : p["tasks"]) {
      auto content = trimmed_member(t, "content");
      if (!content) continue;
      TodoItem item;
      item.content = *content;
      item.status = normalize_todo_status(str_member(t, "status"));
      // The phase's own label wins; a task's "phase" counts only when the label is missing or not
      // text.
      item.phase = phase_name ? phase_name : str_member(t, "phase");
      item.reason = preferred(t, "blocker", "reason");
      item.detail = preferred(t, "detail", "description");
      out.items.push_back(std::move(item));
    }
  }
  if (out.items.empty()) return std::nullopt;
  return out;
}

std::optional<TodoItem> todo_item_from_task(const Json& t) {
  std::optional<std::string> content;
  // The first key with non-blank text wins, and a blank one lets the search go on, unlike in
  // preferred: {"content": " ", "title": "Fix"} gives "Fix".
  for (auto key : {"content", "text", "title", "task", "subject"})
    if ((content = trimmed_member(t, key))) break;
  if (!content) return std::nullopt;
  TodoItem item;
  item.content = *content;
  item.status = normalize_todo_status(str_member(t, "status"));
  item.id = preferred(t, "id", "taskId");
  item.phase = str_member(t, "phase");
  item.reason = preferred(t, "reason", "blocker");
  item.detail = preferred(t, "detail", "description");
  return item;
}

std::vector<TodoItem> todo_list_items(const Json& input) {
  std::vector<TodoItem> out;
  if (!has(input, "list") || !input["list"].is_array()) return out;
  for (auto& phase : input["list"]) {
    if (!phase.is_object()) continue;
    auto label = has(phase, "phase") ? str_member(phase, "phase") : str_member(phase, "name");
    if (!phase.contains("items") || !phase["items"].is_array()) continue;
    // Strings are taken untrimmed, and entries of another type are passed over.
    for (auto& i : phase["items"])
      if (i.is_string()) out.push_back(TodoItem{std::nullopt, i.get<std::string>(), "pending", label, {}, {}});
  }
  return out;
}

std::optional<TodosPayload> tool_input_todos(const std::optional<Json>& input_opt) {
  if (!input_opt) return std::nullopt;
  const Json& in = *input_opt;
  if (!in.is_object()) return std::nullopt;
  // These keys rule the input out before the looser tests below, which need no more than a
  // subject, a taskId or an op.
  for (auto key : {"command", "file_path", "filePath", "pattern"})
    if (in.contains(key)) return std::nullopt;
  if (in.contains("todos") && in["todos"].is_array()) {
    TodosPayload p{{}, true};
    for (auto& e : in["todos"])
      if (auto item = todo_item_from_task(e)) p.items.push_back(std::move(*item));
    return p;
  }
  const bool has_op = in.contains("op");
  // description when the input has one (used only when it is text), else detail
  auto detail = preferred(in, "description", "detail");
  // A subject alone makes a new task without an id; with a taskId the next branch takes it as a
  // change. The presence of the key counts, so a blank taskId without an op ends in nothing.
  if (auto subject = trimmed_member(in, "subject"); subject && !in.contains("taskId") && !has_op) {
    TodoItem item{std::nullopt, *subject, normalize_todo_status(str_member(in, "status")), {}, {}, detail};
    return TodosPayload{{std::move(item)}, false};
  }
  if (!has_op) {
    if (auto task_id = trimmed_member(in, "taskId")) {
      // A change may carry just an id and a status; content is then empty and the id names the
      // task.
      TodoItem item{*task_id, trimmed_member(in, "subject").value_or(""), normalize_todo_status(str_member(in, "status")),
                    {}, {}, detail};
      return TodosPayload{{std::move(item)}, false};
    }
  }
  auto op = str_member(in, "op");
  if (!op) return std::nullopt;
  if (*op == "init") return TodosPayload{todo_list_items(in), true};
  if (*op == "append") {
    // A flat "items" array, even an empty one, wins over the phased "list".
    if (in.contains("items") && in["items"].is_array()) {
      TodosPayload p{{}, false};
      for (auto& e : in["items"])
        if (e.is_string()) p.items.push_back(TodoItem{std::nullopt, e.get<std::string>(), "pending", {}, {}, {}});
      return p;
    }
    return TodosPayload{todo_list_items(in), false};
  }
  const std::pair<const char*, const char*> single[] = {
      {"start", "active"}, {"done", "complete"}, {"block", "blocked"}, {"unblock", "pending"}, {"drop", "dropped"}};
  // Each of these ops changes one task, found by its text: {"op": "block", "task": "Deploy",
  // "reason": "no key"} gives one "blocked" item with that reason and replace false.
  for (auto [name, status] : single) {
    if (*op != name) continue;
    auto task = str_member(in, "task");
    if (!task) return std::nullopt;
    TodoItem item{std::nullopt, *task, status, str_member(in, "phase"), {}, {}};
    item.reason = preferred(in, "reason", "blocker");
    item.detail = preferred(in, "detail", "i");
    return TodosPayload{{std::move(item)}, false};
  }
  if (*op == "rm" || *op == "clear") return TodosPayload{{}, true};
  return std::nullopt;
}

// Drops values that carry nothing and unwraps JSON held in text, through several layers if need
// be: the text {"path":"a"} becomes an object, the text 42 a number, and hello stays trimmed text.
// Members inside an array or object are left as they are.
std::optional<Json> compact_json_value(const Json& v) {
  if (v.is_null() || v.is_discarded()) return std::nullopt;
  if (v.is_array() || v.is_object()) {
    if (v.empty()) return std::nullopt;
    return v;
  }
  if (!v.is_string()) return v;
  auto t = util::trim_unicode_space(v.get_ref<const std::string&>());
  if (t.empty()) return std::nullopt;
  // With exceptions turned off, text that is not JSON comes back as a discarded value.
  auto parsed = Json::parse(t, nullptr, false);
  if (parsed.is_discarded()) return Json(t);
  auto inner = compact_json_value(parsed);
  // The text parsed to something empty, such as null or {}; it was not blank itself, so it is kept
  // as text.
  if (!inner) return Json(t);
  return inner;
}

std::optional<std::string> tool_input_path(const Json& v) {
  // A blank or non-text value does not end the search, so the next spelling still gets its turn.
  for (auto key : {"path", "file_path", "filePath"})
    if (auto t = trimmed_member(v, key)) return t;
  return std::nullopt;
}

std::optional<std::string> opt_str_to_owned(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  auto t = util::trim_unicode_space(*text);
  if (t.empty()) return std::nullopt;
  return t;
}

Json serialize_todos_payload(const TodosPayload& payload) { return todos_payload_json(payload); }

EngineMessage tool_message(std::string name, const std::optional<Json>& input, const std::optional<std::string>& id) {
  EngineMessage m;
  m.role = "tool";
  m.text = std::move(name);
  if (input) m.args = compact_json_value(*input);
  if (m.args) {
    m.todos = tool_input_todos(m.args);
    m.path = tool_input_path(*m.args);
  }
  m.tool_call_id = opt_str_to_owned(id);
  return m;
}
EngineMessage tool_message_owned(std::string_view name, const std::optional<Json>& input,
                                 const std::optional<std::string>& id) {
  return tool_message(std::string(name), input, id);
}
EngineMessage tool_message_without_id(std::string name, const std::optional<Json>& input) {
  return tool_message(std::move(name), input, std::nullopt);
}
EngineMessage tool_message_owned_without_id(std::string_view name, const std::optional<Json>& input) {
  return tool_message(std::string(name), input, std::nullopt);
}

EngineMessage tool_plan_message(std::string name, const std::optional<Json>& result,
                                const std::optional<std::string>& id) {
  EngineMessage m;
  m.role = "tool";
  m.text = std::move(name);
  if (result) m.todos = parse_plan_items(*result);
  // Kept whether or not a plan was found in it.
  m.result = result;
  m.tool_call_id = opt_str_to_owned(id);
  m.patch = true;
  return m;
}
EngineMessage tool_plan_message_owned(std::string_view name, const std::optional<Json>& result,
                                      const std::optional<std::string>& id) {
  return tool_plan_message(std::string(name), result, id);
}
EngineMessage tool_plan_message_without_id(std::string name, const std::optional<Json>& result) {
  return tool_plan_message(std::move(name), result, std::nullopt);
}
EngineMessage tool_plan_message_owned_without_id(std::string_view name, const std::optional<Json>& result) {
  return tool_plan_message(std::string(name), result, std::nullopt);
}

EngineMessage assistant_message(std::string text) {
  EngineMessage m;
  m.role = "assistant";
  m.text = std::move(text);
  return m;
}

std::string message_content_text(const Json& m) {
  if (!m.is_object() || !m.contains("content")) return {};
  const Json& c = m["content"];
  if (c.is_string()) return c.get<std::string>();
  if (!c.is_array()) return {};
  std::string out;
  // A flag and not a test of out for emptiness: the parts "" and "b" must give a line feed and
  // then b, though out is still empty at the second part.
  bool first = true;
  for (auto& part : c) {
    if (str_member(part, "type") != std::optional<std::string>("text")) continue;
    auto text = str_member(part, "text");
    if (!text) continue;
    if (!first) out += '\n';
    out += *text;
    first = false;
  }
  return out;
}

bool looks_like_permission_denial(std::string_view text) {
  auto t = util::trim_unicode_space(text);
  if (t.empty()) return false;
  // Lowering only ASCII letters is enough for the phrases and leaves the bytes of other UTF-8
  // characters alone.
  for (auto& c : t)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  for (auto phrase : kDenials)
    if (t.find(phrase) != std::string::npos) return true;
  return false;
}

void push_session_field(const Json& object, std::string_view key, std::vector<EngineRecord>& out) {
  // The copy gives c_str the closing NUL that a string_view need not have.
  if (auto id = trimmed_member(object, std::string(key).c_str())) out.emplace_back(record::Session{*id});
}

std::string prompt_cli_argument(std::string_view text) {
  // Only the first character matters, so one space is enough: "@notes" becomes " @notes".
  if (text.starts_with('-') || text.starts_with('@')) return " " + std::string(text);
  return std::string(text);
}


}  // namespace engine
