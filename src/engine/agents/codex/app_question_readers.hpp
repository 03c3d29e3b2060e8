// The questions a Codex app-server turn asks, normalised for the question
// card: the plan questions of an agent message and the options of a
// request for user input. Nothing here fails; what does not fit is skipped.
#pragma once
#include <nlohmann/json_fwd.hpp>

namespace engine::codex_app {

// An agent message's `questions`: {question, header "Q<position>", options}
// for each element with a non-blank `title`; a dropped element still uses up
// its position.
nlohmann::ordered_json agent_message_questions(const nlohmann::ordered_json& questions);
// One question's `options`: {label} for each non-blank string, trimmed.
nlohmann::ordered_json question_option_labels(const nlohmann::ordered_json& options);
// One request question's `options`: {label, description?} for each option
// with a text `label` (as given), the description trimmed when not blank.
nlohmann::ordered_json user_input_options(const nlohmann::ordered_json& options);

}  // namespace engine::codex_app
