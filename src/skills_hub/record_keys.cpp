/*
 * Turns JSON records into plain texts that can be compared: the two key lists keep the order and
 * the duplicates of their input, while the directory set merges equal entries.
 */
#include "skills_hub/record_keys.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "skills_hub/values.hpp"
#include "util/lowercase.hpp"

namespace skills_hub::core {

std::string value_to_string(const nlohmann::ordered_json* value) {
  if (!value) return {};
  if (value->is_string()) return value->get<std::string>();
  // dump prints JSON text, so 3 gives "3" and true gives "true"; strings are taken above instead,
  // as dump would add quotes.
  if (value->is_number() || value->is_boolean()) return value->dump();
  return {};
}

std::vector<std::string> source_keys(const std::vector<nlohmann::ordered_json>& skills) {
  std::vector<std::string> out;
  for (auto& s : skills) out.push_back(fmt::format("{}@{}", member_text(s, "id"), member_text(s, "sourceSignature")));
  return out;
}

std::vector<std::string> repository_keys(const std::vector<nlohmann::ordered_json>& repositories) {
  std::vector<std::string> out;
  for (auto& r : repositories)
    out.push_back(
        fmt::format("{}/{}@{}", member_text(r, "owner"), member_text(r, "name"), member_text(r, "branch")));
  return out;
}

std::set<std::string> directory_set(const std::vector<nlohmann::ordered_json>& targets) {
  std::set<std::string> out;
  // "Lint" and "lint" end as one entry.
  for (auto& t : targets) out.insert(util::to_lower_full(member_text(t, "directory")));
  return out;
}

}  // namespace skills_hub::core
