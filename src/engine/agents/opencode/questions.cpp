/*
 * Translates OpenCode questions into forms, and the user's answers back into a reply. Both
 * directions go through opencode_forms, so an answer is looked up by the question text as its form
 * carries it.
 */
#include "engine/agents/opencode/questions.hpp"

#include <fmt/format.h>

#include "engine/run/json_access.hpp"
#include "engine/run/questions.hpp"

namespace engine {

using json = nlohmann::ordered_json;

namespace question_forms {

json opencode_forms(const json& questions) {
  json out = json::array();
  if (!questions.is_array()) return out;
  for (const auto& item : questions)
    out.push_back(form(str_or(item, "question", ""), str_or(item, "header", std::string(kDefaultHeader)),
                       bool_or(item, "multiple"), passed_options(item)));
  return out;
}

}  // namespace question_forms

namespace opencode_session {

std::optional<json> build_question_answers(const json& request, const json& answers) {
  auto* questions = json_access::member(request, "questions");
  if (!questions || !questions->is_array() || !answers.is_object()) return std::nullopt;
  json out = json::array();
  for (const auto& form : question_forms::opencode_forms(*questions)) {
    // Each question adds one array, empty when unanswered, so positions in the reply match the
    // questions: "A?" and "B?" with the answers {"B?": "x"} give [[], ["x"]].
    json labels = json::array();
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

}  // namespace engine
