// The one question form the user interface shows, and the small pieces each
// engine's converters and answer builders share.
#pragma once
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace engine::question_forms {

using json = nlohmann::ordered_json;

inline constexpr std::string_view kDefaultHeader = "提问";

// A form: the question, its header, whether several options may be picked, the options.
json form(std::string question, std::string header, bool multi, json options);
// The member when it is a string (a boolean), else the fallback (false).
std::string str_or(const json& item, const char* key, std::string fallback);
bool bool_or(const json& item, const char* key);
// The item's options passed on whatever their type (an empty list without any).
json passed_options(const json& item);
// A string or an array of strings only.
bool all_strings(const json& v);
// A title quoted with quotation marks, backslashes and control characters escaped.
std::string quoted(const std::string& text);
// The message split at line feeds (a CR before the LF dropped, no empty last line).
std::vector<std::string> message_lines(std::string_view message);

}  // namespace engine::question_forms
