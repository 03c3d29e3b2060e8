// What the skills usage report computes from the installed skills.
#pragma once
#include <set>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace skills_hub::usage {

// The `unusedInstalled` list: each installed entry whose `id` is not a used
// skill id, as {skillId, directory, name} copied as they stand (null when
// absent). An entry without a text `id` can never have been counted as used,
// so it is always listed.
std::vector<nlohmann::ordered_json> installed_not_used(std::span<const nlohmann::ordered_json> installed,
                                                       const std::set<std::string, std::less<>>& used_ids);

}  // namespace skills_hub::usage
