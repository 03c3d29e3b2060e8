/*
 * Goes through the installed entries once, in order, and turns those whose id is not in the used
 * set into rows.
 */
#include "skills_hub/usage.hpp"

#include <nlohmann/json.hpp>

namespace skills_hub::usage {

std::vector<nlohmann::ordered_json> installed_not_used(std::span<const nlohmann::ordered_json> installed,
                                                       const std::set<std::string, std::less<>>& used_ids) {
  // A value that is no object yields null for any key, so a malformed entry becomes a row of three
  // nulls instead of an exception.
  auto member = [](const nlohmann::ordered_json& entry, const char* key) -> nlohmann::ordered_json {
    if (!entry.is_object()) return nullptr;
    auto it = entry.find(key);
    return it == entry.end() ? nlohmann::ordered_json(nullptr) : *it;
  };
  std::vector<nlohmann::ordered_json> out;
  for (const auto& entry : installed) {
    auto id = member(entry, "id");
    if (id.is_string() && used_ids.contains(id.get_ref<const std::string&>())) continue;
    nlohmann::ordered_json row = nlohmann::ordered_json::object();
    row["skillId"] = std::move(id);
    row["directory"] = member(entry, "directory");
    row["name"] = member(entry, "name");
    out.push_back(std::move(row));
  }
  return out;
}

}  // namespace skills_hub::usage
