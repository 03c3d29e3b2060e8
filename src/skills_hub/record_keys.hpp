// The identity texts of the skills hub's records, formed per list element, and
// the lenient text reading every hub field goes through.
#pragma once
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace skills_hub::core {

// A string unchanged, a number or a boolean printed, anything else (or nothing) empty.
std::string value_to_string(const nlohmann::ordered_json* value);

// "{id}@{sourceSignature}" per skill record.
std::vector<std::string> source_keys(const std::vector<nlohmann::ordered_json>& skills);
// "{owner}/{name}@{branch}" per repository record.
std::vector<std::string> repository_keys(const std::vector<nlohmann::ordered_json>& repositories);
// The targets' `directory` values, lower-cased (Unicode).
std::set<std::string> directory_set(const std::vector<nlohmann::ordered_json>& targets);

}  // namespace skills_hub::core
