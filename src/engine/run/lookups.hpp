// Small look-ups the engine sessions run over JSON values.
#pragma once
#include <optional>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

namespace engine::lookups {

// The first element of `values` (an array or an object's values, in order)
// that is a string; non-strings are skipped.
std::optional<std::string> first_string(const nlohmann::ordered_json& values);

// The `question` members that are strings, of a Codex asynchronous question's
// `questions` list (anything but an array gives the empty set).
std::set<std::string> question_titles(const nlohmann::ordered_json& questions);

}  // namespace engine::lookups
