/*
 * Translates Kimi's form elicitations into question forms and the user's answers back into a
 * JSON-RPC reply. kimi_forms walks the fields in their given order and gets each one's options
 * from kimi_choices; answer_elicitation later checks the answers against fields of that same
 * shape. Both directions are strict: one bad field or answer fails the whole form, so a partial
 * reply is not produced.
 */
#include "engine/agents/kimi/questions.hpp"

#include <fmt/format.h>

#include "engine/run/json_access.hpp"
#include "engine/run/questions.hpp"
#include "engine/run/rpc.hpp"

namespace engine {

using json = nlohmann::ordered_json;

namespace question_forms {

// Each choice's "const" becomes the option's label, and that is also the value returned as the
// answer. A missing description becomes null, so the key is present on every option.
util::Result<json> kimi_choices(const json& choices) {
  if (!choices.is_array() || choices.empty()) return util::fail("Unsupported Kimi choices");
  json options = json::array();
  for (const auto& c : choices) {
    auto* label = json_access::member(c, "const");
    if (!label || !label->is_string()) return util::fail("Invalid Kimi choice");
    json option = json::object();
    option["label"] = *label;
    auto* d = json_access::member(c, "description");
    option["description"] = d ? *d : json(nullptr);
    options.push_back(std::move(option));
  }
  return options;
}

util::Result<json> kimi_forms(const json& order, const json& properties, const std::vector<std::string>& lines) {
  json out = json::array();
  // An order that is not an array yields an empty list of forms, not an error.
  if (!order.is_array()) return out;
  for (std::size_t i = 0; i < order.size(); ++i) {
    const auto& id = order[i];
    if (!id.is_string()) return util::fail("Invalid Kimi field id");
    auto key = id.get<std::string>();
    auto* schema = json_access::member(properties, key.c_str());
    if (!schema) return util::fail("Missing Kimi field");
    auto* type = json_access::member(*schema, "type");
    bool multi = type && type->is_string() && *type == "array";
    const json* choices = nullptr;
    // A multiple-choice field keeps its choices under items.anyOf, a single-choice field under
    // oneOf. If neither is found, the null passed to kimi_choices makes the form fail.
    if (multi) {
      if (auto* items = json_access::member(*schema, "items")) choices = json_access::member(*items, "anyOf");
    } else {
      choices = json_access::member(*schema, "oneOf");
    }
    auto options = TRY(kimi_choices(choices ? *choices : json(nullptr)));
    auto header = str_or(*schema, "title", key);
    // The given lines serve as questions only when there is one per field. Otherwise the text is
    // built from position and title: the second field, titled "Color", becomes "Q2 · Color".
    auto question = lines.size() == order.size() ? lines[i] : fmt::format("Q{} · {}", i + 1, header);
    json f = json::object();
    f["key"] = key;
    f["question"] = std::move(question);
    f["header"] = std::move(header);
    f["multiSelect"] = multi;
    // Free text is ruled out because answer_elicitation accepts declared labels only.
    f["allowOther"] = false;
    f["options"] = std::move(options);
    out.push_back(std::move(f));
  }
  return out;
}

}  // namespace question_forms

namespace kimi_acp {

namespace {
bool is_declared_choice(const json& answer, const json& options) {
  if (!answer.is_string()) return false;
  for (const auto& o : options)
    if (auto* l = json_access::member(o, "label"); l && *l == answer) return true;
  return false;
}
}  // namespace

// The reply must carry the request's own id, so a context without a string or numeric rpcId fails
// even for a cancellation.
util::Result<json> answer_elicitation(const json& context, const std::optional<json>& answers) {
  auto* id = json_access::member(context, "rpcId");
  if (!id || !(id->is_string() || id->is_number())) return util::fail("Missing Kimi request id");
  json result = json::object();
  // No answers, or null, means the user dismissed the form: the reply is "cancel" without content.
  if (!answers || answers->is_null()) {
    result["action"] = "cancel";
    return build_jsonrpc_response(*id, std::move(result));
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
    // Answers are looked up by question text, while the reply's content is stored under the
    // field's key. The question must therefore stay exactly as it was shown.
    auto answer = answers->find(question->get<std::string>());
    if (answer == answers->end()) return util::fail("Answer every Kimi question before submitting");
    auto* options = json_access::member(field, "options");
    if (!options || !options->is_array()) return util::fail("Missing Kimi choices");
    auto* multi = json_access::member(field, "multiSelect");
    bool ok;
    if (multi && multi->is_boolean() && multi->get<bool>()) {
      // A multiple-choice answer needs at least one entry, and one undeclared entry rejects it
      // all.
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
  return build_jsonrpc_response(*id, std::move(result));
}

}  // namespace kimi_acp

}  // namespace engine
