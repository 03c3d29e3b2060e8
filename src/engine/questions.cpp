/*
 * Translates between the question formats of several engines and the forms the user answers. The
 * form builders turn an engine's questions into JSON with a title, a header and options; the
 * answer builders take the user's answers together with the stored request or context and produce
 * the reply that engine expects. The two halves are joined by the question text: answers are
 * mostly looked up by the title shown, so a change to how a title is made must reach both sides.
 * Apart from a counter for new ids, the functions keep no state between calls.
 */
#include "engine/questions.hpp"

#include <atomic>

#include <fmt/format.h>

#include "engine/json_access.hpp"
#include "engine/lookups.hpp"
#include "engine/rpc.hpp"
#include <algorithm>

namespace engine::question_forms {

namespace {

// A missing key, a value of another type and an item that is not an object all give the fallback,
// so a malformed question still yields a form.
std::string str_or(const json& item, const char* key, std::string fallback) {
  if (item.is_object())
    if (auto it = item.find(key); it != item.end() && it->is_string()) return it->get<std::string>();
  return fallback;
}
// Only a real JSON boolean counts: the string "true" and the number 1 both give false.
bool bool_or(const json& item, const char* key) {
  if (item.is_object())
    if (auto it = item.find(key); it != item.end() && it->is_boolean()) return it->get<bool>();
  return false;
}
// Removes ASCII white space at both ends; text made of nothing else gives an empty string.
std::string trimmed(std::string_view s) {
  auto b = s.find_first_not_of(" \t\r\n\f\v");
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(" \t\r\n\f\v");
  return std::string(s.substr(b, e - b + 1));
}

// The form shape shared by the Grok, DSH and OpenCode builders. Kimi forms carry two more fields
// and are built separately.
json form(std::string question, std::string header, bool multi, json options) {
  json f = json::object();
  f["question"] = std::move(question);
  f["header"] = std::move(header);
  f["multiSelect"] = multi;
  f["options"] = std::move(options);
  return f;
}

// DSH and OpenCode: options passed on whatever their type.
json passed_options(const json& item) {
  auto* o = json_access::member(item, "options");
  return o ? *o : json::array();
}

}  // namespace

// Something other than an array gives no forms, and each element gives exactly one form even when
// it is malformed.
json grok_forms(const json& questions) {
  json out = json::array();
  if (!questions.is_array()) return out;
  std::size_t n = 0;
  for (const auto& item : questions) {
    // Counted for each item, whether or not it has a header, so a third question without one is
    // "Q3" even if the first two are named.
    ++n;
    auto header = trimmed(str_or(item, "header", ""));
    if (header.empty()) header = fmt::format("Q{}", n);
    // Options that are not an array are replaced by an empty list, unlike in passed_options, which
    // keeps them.
    auto* o = json_access::member(item, "options");
    out.push_back(form(str_or(item, "question", ""), header, bool_or(item, "multiSelect"),
                       o && o->is_array() ? *o : json::array()));
  }
  return out;
}

// Splits on line feeds and drops the carriage return before one: "a\r\nb\n" gives "a" and "b". An
// empty line in the middle is kept and counts, while a final line feed adds no empty line.
// kimi_forms compares the number of lines with the number of fields, so these rules decide which
// titles it uses.
std::vector<std::string> message_lines(std::string_view message) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < message.size()) {
    auto nl = message.find('\n', start);
    auto end = nl == std::string_view::npos ? message.size() : nl;
    auto line = message.substr(start, end - start);
    // A carriage return at the very end of the message, with no line feed after it, belongs to the
    // text and stays.
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.emplace_back(line);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return lines;
}

// Accepts only a non-empty list in which each choice has a string under "const", and that string
// becomes the label. One bad choice fails the whole list, so the user is not shown a partial set.
util::Result<json> kimi_choices(const json& choices) {
  if (!choices.is_array() || choices.empty()) return util::fail("Unsupported Kimi choices");
  json options = json::array();
  for (const auto& c : choices) {
    auto* label = json_access::member(c, "const");
    if (!label || !label->is_string()) return util::fail("Invalid Kimi choice");
    json option = json::object();
    option["label"] = *label;
    auto* d = json_access::member(c, "description");
    // The description is always present in the option, as null when the choice has none.
    option["description"] = d ? *d : json(nullptr);
    options.push_back(std::move(option));
  }
  return options;
}

// Builds one form for each id in `order`, in that order, with the details from the schema in
// `properties`. The first bad field ends it with an error, since answer_elicitation needs an
// answer to every form.
util::Result<json> kimi_forms(const json& order, const json& properties, const std::vector<std::string>& lines) {
  json out = json::array();
  if (!order.is_array()) return out;
  for (std::size_t i = 0; i < order.size(); ++i) {
    const auto& id = order[i];
    if (!id.is_string()) return util::fail("Invalid Kimi field id");
    auto key = id.get<std::string>();
    auto* schema = json_access::member(properties, key.c_str());
    if (!schema) return util::fail("Missing Kimi field");
    // A multiple choice is a schema of type "array" with its choices under items.anyOf; other
    // fields have them under oneOf.
    auto* type = json_access::member(*schema, "type");
    bool multi = type && type->is_string() && *type == "array";
    const json* choices = nullptr;
    if (multi) {
      if (auto* items = json_access::member(*schema, "items")) choices = json_access::member(*items, "anyOf");
    } else {
      choices = json_access::member(*schema, "oneOf");
    }
    // A field without choices arrives here as null and is refused by kimi_choices, so free-text
    // fields are not supported.
    auto options = TRY(kimi_choices(choices ? *choices : json(nullptr)));
    auto header = str_or(*schema, "title", key);
    // The message lines serve as titles only when there is exactly one per field. With three lines
    // for two fields the pairing is unknown, and the first title becomes "Q1 · " followed by the
    // header.
    auto question = lines.size() == order.size() ? lines[i] : fmt::format("Q{} · {}", i + 1, header);
    json f = json::object();
    // The field id travels with the form because answers come back under the question text, and
    // answer_elicitation needs the id for its reply.
    f["key"] = key;
    f["question"] = std::move(question);
    f["header"] = std::move(header);
    f["multiSelect"] = multi;
    // Matches answer_elicitation, which refuses an answer that is not one of the declared labels.
    f["allowOther"] = false;
    f["options"] = std::move(options);
    out.push_back(std::move(f));
  }
  return out;
}

// The default header stands in only when the header is missing or not a string; an empty string is
// kept.
json dsh_forms(const json& questions) {
  json out = json::array();
  if (!questions.is_array()) return out;
  for (const auto& item : questions) {
    auto question = str_or(item, "question", "");
    auto detail = str_or(item, "detail", "");
    // The detail becomes part of the title after a blank line. build_question_outcome builds the
    // forms again to find the answers, so both sides see the same combined text.
    if (!trimmed(detail).empty()) question = fmt::format("{}\n\n{}", question, detail);
    out.push_back(form(std::move(question), str_or(item, "header", std::string(kDefaultHeader)),
                       bool_or(item, "multiSelect"), passed_options(item)));
  }
  return out;
}

// OpenCode calls the flag "multiple", while the form calls it "multiSelect".
json opencode_forms(const json& questions) {
  json out = json::array();
  if (!questions.is_array()) return out;
  for (const auto& item : questions)
    out.push_back(form(str_or(item, "question", ""), str_or(item, "header", std::string(kDefaultHeader)),
                       bool_or(item, "multiple"), passed_options(item)));
  return out;
}

}  // namespace engine::question_forms

namespace engine {

namespace {

using json = nlohmann::ordered_json;

// Accepts a string or a list holding nothing but strings. An empty list passes, so choosing
// nothing is a valid answer.
bool all_strings(const json& v) {
  if (v.is_string()) return true;
  if (!v.is_array()) return false;
  for (const auto& e : v)
    if (!e.is_string()) return false;
  return true;
}

// A title quoted with quotation marks, backslashes and control characters escaped.
std::string quoted(const std::string& text) { return json(text).dump(); }

}  // namespace

namespace kimi_acp {

namespace {
// The answer must equal a label exactly, including case and spaces; a value that is not a string
// does not match.
bool is_declared_choice(const json& answer, const json& options) {
  if (!answer.is_string()) return false;
  for (const auto& o : options)
    if (auto* l = json_access::member(o, "label"); l && *l == answer) return true;
  return false;
}
}  // namespace

// Builds the reply to a parked Kimi request. Missing or null answers cancel it, and otherwise each
// field must have a valid answer, because a single bad one fails the whole reply.
util::Result<json> answer_elicitation(const json& context, const std::optional<json>& answers) {
  auto* id = json_access::member(context, "rpcId");
  if (!id || !(id->is_string() || id->is_number())) return util::fail("Missing Kimi request id");
  json result = json::object();
  // Cancelling is settled before the fields are looked at, so it works even when the context has
  // lost them.
  if (!answers || answers->is_null()) {
    result["action"] = "cancel";
    return qoder_session::build_jsonrpc_response(*id, std::move(result));
  }
  if (!answers->is_object()) return util::fail("Kimi answers must be an object");
  auto* fields = json_access::member(context, "fields");
  if (!fields || !fields->is_array()) return util::fail("Missing Kimi question fields");
  json content = json::object();
  for (const auto& field : *fields) {
    auto* key = json_access::member(field, "key");
    if (!key || !key->is_string()) return util::fail("Missing Kimi field id");
    auto* question = json_access::member(field, "question");
    if (!question || !question->is_string()) return util::fail("Missing Kimi question");
    // The answers are keyed by the question text shown, while the reply below is keyed by the
    // field id.
    auto answer = answers->find(question->get<std::string>());
    if (answer == answers->end()) return util::fail("Answer every Kimi question before submitting");
    auto* options = json_access::member(field, "options");
    if (!options || !options->is_array()) return util::fail("Missing Kimi choices");
    auto* multi = json_access::member(field, "multiSelect");
    bool ok;
    // A multiple choice needs a non-empty list of declared labels, and a single choice needs one
    // label as a plain string. With the labels "A" and "B", the list "A", "B" passes in the first
    // case and fails in the second.
    if (multi && multi->is_boolean() && multi->get<bool>()) {
      ok = answer->is_array() && !answer->empty();
      if (ok)
        for (const auto& a : *answer) ok = ok && is_declared_choice(a, *options);
    } else {
      ok = is_declared_choice(*answer, *options);
    }
    if (!ok) return util::fail("Kimi only accepts the declared choices for this question");
    content[key->get<std::string>()] = *answer;
  }
  result["action"] = "accept";
  result["content"] = std::move(content);
  return qoder_session::build_jsonrpc_response(*id, std::move(result));
}

}  // namespace kimi_acp

namespace grok_acp {

// Missing or null answers become the outcome "cancelled". Otherwise the answers are passed on
// under the question texts without being compared with the questions that were asked.
util::Result<json> answer_question(const json& context, const std::optional<json>& answers) {
  auto* id = json_access::member(context, "rpcId");
  if (!id || id->is_null()) return util::fail("grok question answer context is missing the request id");
  json result = json::object();
  if (!answers || answers->is_null()) {
    result["outcome"] = "cancelled";
    return qoder_session::build_jsonrpc_response(*id, std::move(result));
  }
  if (!answers->is_object()) return util::fail("grok question answers must be an object keyed by the question text");
  // The types of all values are checked first, because the object goes into the reply unchanged.
  for (const auto& [key, value] : answers->items())
    if (!all_strings(value))
      return util::fail(fmt::format("grok answer for question `{}` must be a label or an array of labels", key));
  result["outcome"] = "accepted";
  result["answers"] = *answers;
  return qoder_session::build_jsonrpc_response(*id, std::move(result));
}

}  // namespace grok_acp

namespace minimax_acp {

// Answers a permission request with the id of the chosen option. The context maps labels to ids:
// if "Allow" maps to "opt-1", the answer "Allow" sends "opt-1". A label outside that map is an
// error and not a cancellation.
util::Result<json> answer_permission(const json& context, const std::optional<json>& answers) {
  // Kimi's plan-mode permissions come through here too, labelled.
  std::string engine = "MiniMax";
  if (auto* label = json_access::member(context, "label"); label && label->is_string()) engine = label->get<std::string>();
  auto* id = json_access::member(context, "rpcId");
  if (!id || id->is_null()) return util::fail(fmt::format("{} permission context is missing the request id", engine));
  // The reply nests two levels that are both called "outcome": the inner one holds the word and,
  // for a selection, the option id.
  json outcome = json::object();
  json result = json::object();
  if (!answers || answers->is_null()) {
    outcome["outcome"] = "cancelled";
    result["outcome"] = std::move(outcome);
    return qoder_session::build_jsonrpc_response(*id, std::move(result));
  }
  if (!answers->is_object())
    return util::fail(fmt::format("{} answers must be an object keyed by the question text", engine));
  auto* options = json_access::member(context, "options");
  if (!options || !options->is_object())
    return util::fail(fmt::format("{} permission context is missing its option map", engine));
  // A single label decides the request, so it is taken from the answers without looking at the
  // question text.
  auto label = lookups::first_string(*answers);
  if (!label) return util::fail(fmt::format("{} answer must carry the chosen option label", engine));
  auto* option = json_access::member(*options, label->c_str());
  if (!option || !option->is_string())
    return util::fail(
        fmt::format("{} only accepts the declared options for this ask (unknown `{}`)", engine, *label));
  outcome["outcome"] = "selected";
  outcome["optionId"] = *option;
  result["outcome"] = std::move(outcome);
  return qoder_session::build_jsonrpc_response(*id, std::move(result));
}

}  // namespace minimax_acp

namespace pi_family {

// An extension request asks one thing, so only the first entry of the answers is used and its key
// is ignored. No answers, an empty object or another type count as cancelled.
json build_extension_ui_response(std::string_view method, std::string_view request_id,
                                 const std::optional<json>& answers) {
  json r = json::object();
  r["type"] = "extension_ui_response";
  r["id"] = request_id;
  if (!answers || !answers->is_object() || answers->empty()) {
    r["cancelled"] = true;
    return r;
  }
  // The list "a", 3, "b" becomes "a, b", a string is used as it is, and another value is sent as
  // its JSON text, so 5 becomes "5".
  const json& first = answers->begin().value();
  std::string value;
  if (first.is_string()) {
    value = first.get<std::string>();
  } else if (first.is_array()) {
    // Only the labels count; anything else in the list is skipped.
    bool any = false;
    for (const auto& e : first) {
      if (!e.is_string()) continue;
      if (any) value += ", ";
      value += e.get<std::string>();
      any = true;
    }
  } else {
    value = first.dump();
  }
  // A confirmation is true for this one label only. Another answer is sent as false, which differs
  // from the cancelled reply above.
  if (method == "confirm")
    r["confirmed"] = value == "确认";
  else
    r["value"] = value;
  return r;
}

}  // namespace pi_family

namespace opencode_session {

// Gives one list of labels per question in the order of the request, as the lists carry no ids. An
// unanswered question gets an empty list, since leaving it out would shift the later answers to
// the wrong question. A request without a question list, or answers that are not an object, give
// nothing.
std::optional<json> build_question_answers(const json& request, const json& answers) {
  auto* questions = json_access::member(request, "questions");
  if (!questions || !questions->is_array() || !answers.is_object()) return std::nullopt;
  json out = json::array();
  for (const auto& form : question_forms::opencode_forms(*questions)) {
    json labels = json::array();
    // The title is read from the rebuilt form, so a missing question text is looked up as an empty
    // string, just as it was shown.
    auto a = answers.find(form["question"].get<std::string>());
    if (a != answers.end()) {
      if (a->is_string()) {
        labels.push_back(*a);
      } else if (a->is_array()) {
        for (const auto& e : *a)
          if (e.is_string()) labels.push_back(e);
      }
    }
    out.push_back(std::move(labels));
  }
  return out;
}

}  // namespace opencode_session

namespace dsh_session {

// Builds the outcome of a parked DSH request, which is either a plan permission, recognised by its
// marker, or a set of questions. The marker is checked first, since the two kinds have different
// results.
json build_question_outcome(const json& request, const std::optional<json>& answers) {
  json outcome = json::object();
  if (auto* marker = json_access::member(request, kPlanPermissionMarker.data()); marker && *marker == true) {
    const json* a = answers && answers->is_object() ? json_access::member(*answers, kPlanPermissionQuestion.data()) : nullptr;
    const json allow = std::string(kPlanPermissionAllow);
    // Permission is given only by the exact allow label, alone or as the single element of a list.
    // No answers, another label, or the allow label together with a second one end in the
    // rejection below.
    bool allowed = a && (*a == allow || (a->is_array() && a->size() == 1 && (*a)[0] == allow));
    if (allowed) {
      outcome["kind"] = "result";
      outcome["value"] = "allowed-once";
    } else {
      json error = json::object();  // as for an unknown interaction: no name
      error["code"] = "cancelled";
      error["message"] = "the user cancelled ask_user_question";
      outcome["kind"] = "rejected";
      outcome["error"] = std::move(error);
    }
    return outcome;
  }
  if (!answers || !answers->is_object()) {
    json error = json::object();
    error["name"] = "UserQuestionError";
    error["code"] = "cancelled";
    error["message"] = "the user cancelled ask_user_question";
    outcome["kind"] = "rejected";
    outcome["error"] = std::move(error);
    return outcome;
  }
  json list = json::array();
  const json* questions = json_access::member(request, "questions");
  if (questions && questions->is_array()) {
    // dsh_forms gives one form per item in the same order, so forms[i] belongs to question i. That
    // breaks if it ever skips an item.
    auto forms = question_forms::dsh_forms(*questions);
    for (std::size_t i = 0; i < questions->size(); ++i) {
      const auto& q = (*questions)[i];
      json entry = json::object();
      auto* id = json_access::member(q, "id");
      // A missing or non-string id is sent as an empty string, so the entry keeps its shape.
      entry["id"] = id && id->is_string() ? *id : json("");
      std::vector<std::string> labels;
      if (auto* options = json_access::member(q, "options"); options && options->is_array())
        for (const auto& o : *options)
          if (auto* l = json_access::member(o, "label"); l && l->is_string()) labels.push_back(l->get<std::string>());
      auto a = answers->find(forms[i]["question"].get<std::string>());
      if (a != answers->end() && a->is_string()) {
        auto text = a->get<std::string>();
        // A text equal to a declared label is a selection; other text is the user's own answer.
        // With the labels "Yes" and "No", "Yes" goes under "selected", while "Later" leaves that
        // empty and goes under "custom".
        if (std::find(labels.begin(), labels.end(), text) != labels.end()) {
          entry["selected"] = json::array({text});
        } else {
          entry["selected"] = json::array();
          entry["custom"] = text;
        }
      } else if (a != answers->end() && a->is_array()) {
        // A list is passed on as it came, without comparing its elements with the labels.
        entry["selected"] = *a;
      } else {
        // An unanswered question stays in the reply with nothing selected.
        entry["selected"] = json::array();
      }
      list.push_back(std::move(entry));
    }
  }
  json value = json::object();
  value["answers"] = std::move(list);
  outcome["kind"] = "result";
  outcome["value"] = std::move(value);
  return outcome;
}

}  // namespace dsh_session

namespace codex_app {

namespace {
// Shared by the whole process. The atomic increment gives concurrent callers different numbers,
// and the count begins at 1 again with each start of the process.
std::atomic<std::uint64_t> async_question_counter{1};

// Missing, non-string and empty values all come back as an empty string, so the caller needs one
// check for each id.
std::string nonempty_text(const json& context, const char* key) {
  auto* v = json_access::member(context, key);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}
}  // namespace

std::string new_async_question_id() {
  return fmt::format("pallix-async-question-{}", async_question_counter.fetch_add(1));
}

// An async question is answered with a new "turn/steer" request that puts text into the turn, not
// with a response to a parked call. This is why the caller supplies the request id, and why the
// call, thread and turn ids must all be present.
util::Result<json> answer_async_question(const json& context, const std::string& request_id,
                                         const std::optional<json>& answers) {
  auto call_id = nonempty_text(context, "callId");
  if (call_id.empty()) return util::fail("async question context is missing the call id");
  auto thread_id = nonempty_text(context, "threadId");
  if (thread_id.empty()) return util::fail("async question context is missing the thread id");
  auto turn_id = nonempty_text(context, "turnId");
  if (turn_id.empty()) return util::fail("async question context is missing the turn id");
  std::string text;
  // Skipping is reported to the model as text too, so it learns that no answer will follow.
  if (!answers || answers->is_null()) {
    text = fmt::format("The user skipped your async question (call_id: {}).", call_id);
  } else {
    if (!answers->is_object()) return util::fail("Codex answers must be an object");
    auto* questions = json_access::member(context, "questions");
    auto titles = lookups::question_titles(questions ? *questions : json(nullptr));
    // One unknown title refuses the whole set, before the types of the values are checked.
    for (const auto& [key, value] : answers->items())
      if (!titles.contains(key)) return util::fail("Codex did not ask a question titled " + quoted(key));
    for (const auto& [key, value] : answers->items())
      if (!all_strings(value)) return util::fail("Codex answers must contain strings or arrays of strings");
    std::string encoded;
    // dump throws when a string is not valid UTF-8, and this turns the exception into an ordinary
    // error result.
    try {
      encoded = answers->dump();
    } catch (const std::exception& e) {
      return util::fail(fmt::format("serialize Codex answers: {}", e.what()));
    }
    text = fmt::format("The user answered your async question (call_id: {}). Answers by question title: {}",
                       call_id, encoded);
  }
  json item = json::object();
  item["type"] = "text";
  item["text"] = std::move(text);
  json params = json::object();
  params["threadId"] = thread_id;
  // The turn id stored with the question names the turn this input is meant for.
  params["expectedTurnId"] = turn_id;
  params["input"] = json::array({std::move(item)});
  json request = json::object();
  request["jsonrpc"] = "2.0";
  request["id"] = request_id;
  request["method"] = "turn/steer";
  request["params"] = std::move(params);
  return request;
}

// Answers a parked call under its own rpc id. Missing or null answers give an empty "answers"
// object, as this reply has no separate form for cancelling.
util::Result<json> answer_parked_question(const json& context, const std::optional<json>& answers) {
  auto* id = json_access::member(context, "rpcId");
  if (!id) return util::fail("parked question lost its rpc id");
  auto* ids = json_access::member(context, "ids");
  json out = json::object();
  if (answers && !answers->is_null()) {
    if (!answers->is_object()) return util::fail("codex answers must be an object");
    for (const auto& [key, value] : answers->items()) {
      // `ids` maps the title shown to the engine's question id. If "Which branch?" maps to "q1",
      // the answer is sent under "q1"; a title without a string id is an error.
      const json* qid = ids && ids->is_object() ? json_access::member(*ids, key.c_str()) : nullptr;
      if (!qid || !qid->is_string()) return util::fail("codex did not ask a question titled " + quoted(key));
      // Each answer becomes a list: "main" turns into a list of one, a list is kept with its
      // elements unchecked, and null leaves it empty. Numbers, booleans and objects are refused.
      json list = json::array();
      if (value.is_string())
        list.push_back(value);
      else if (value.is_array())
        list = value;
      else if (!value.is_null())
        return util::fail(fmt::format("unsupported codex answer for {}: {}", quoted(key), value.dump()));
      json entry = json::object();
      entry["answers"] = std::move(list);
      out[qid->get<std::string>()] = std::move(entry);
    }
  }
  json result = json::object();
  result["answers"] = std::move(out);
  return qoder_session::build_jsonrpc_response(*id, std::move(result));
}

}  // namespace codex_app

}  // namespace engine
