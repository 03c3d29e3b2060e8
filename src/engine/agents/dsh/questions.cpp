/*
 * Turns the host's question list into forms, and the user's answers back into the outcome object
 * the host receives. The form's question text is the link between the two directions: answers are
 * keyed by it, so the forms are built again to find them. A request that carries the plan
 * permission marker takes its own path and ends as a one-time allowance or a rejection.
 */
#include "engine/agents/dsh/questions.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "engine/run/json_access.hpp"
#include "engine/run/questions.hpp"
#include "util/utf8.hpp"

namespace engine {

using json = nlohmann::ordered_json;

namespace question_forms {

// Gives one form per item in the same order, since build_question_outcome pairs forms[i] with
// questions[i]; skipping an item here would shift the answers.
json dsh_forms(const json& questions) {
  json out = json::array();
  if (!questions.is_array()) return out;
  for (const auto& item : questions) {
    auto question = str_or(item, "question", "");
    auto detail = str_or(item, "detail", "");
    // "Pick one" with detail "A is faster" becomes "Pick one\n\nA is faster"; a blank detail
    // leaves the question as it is.
    if (!util::trim_ascii_space(detail).empty()) question = fmt::format("{}\n\n{}", question, detail);
    out.push_back(form(std::move(question), str_or(item, "header", std::string(kDefaultHeader)),
                       bool_or(item, "multiSelect"), passed_options(item)));
  }
  return out;
}

}  // namespace question_forms

namespace dsh_session {

json build_question_outcome(const json& request, const std::optional<json>& answers) {
  json outcome = json::object();
  if (auto* marker = json_access::member(request, kPlanPermissionMarker.data()); marker && *marker == true) {
    const json* a = answers && answers->is_object() ? json_access::member(*answers, kPlanPermissionQuestion.data()) : nullptr;
    const json allow = std::string(kPlanPermissionAllow);
    // The allow text counts alone or as a one-element array. A missing answer, another text or a
    // longer array falls through to the rejection.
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
    auto forms = question_forms::dsh_forms(*questions);
    for (std::size_t i = 0; i < questions->size(); ++i) {
      const auto& q = (*questions)[i];
      json entry = json::object();
      auto* id = json_access::member(q, "id");
      entry["id"] = id && id->is_string() ? *id : json("");
      std::vector<std::string> labels;
      if (auto* options = json_access::member(q, "options"); options && options->is_array())
        for (const auto& o : *options)
          if (auto* l = json_access::member(o, "label"); l && l->is_string()) labels.push_back(l->get<std::string>());
      // Looked up by the form's text with the detail included, not by id, so two questions with
      // the same text read the same answer.
      auto a = answers->find(forms[i]["question"].get<std::string>());
      if (a != answers->end() && a->is_string()) {
        auto text = a->get<std::string>();
        // With labels A and B, "A" gives selected ["A"], while "C" gives an empty selected and
        // custom "C".
        if (std::find(labels.begin(), labels.end(), text) != labels.end()) {
          entry["selected"] = json::array({text});
        } else {
          entry["selected"] = json::array();
          entry["custom"] = text;
        }
      } else if (a != answers->end() && a->is_array()) {
        entry["selected"] = *a;
      } else {
        // An unanswered question keeps its entry, so the list has one per question.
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

}  // namespace engine
