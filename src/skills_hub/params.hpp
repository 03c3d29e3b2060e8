// How the two hub commands read their parameters, and the query jobs that run
// on the blocking pool.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "skills_hub/error.hpp"

namespace skills_hub::params {

// On only for the JSON text "1" under `force` (true, 1 and "true" are off).
bool force_flag(const nlohmann::ordered_json& params);
// The JSON strings of the array under `key`, in order; none when there is no array.
std::optional<std::vector<std::string>> string_list(const nlohmann::ordered_json& params, std::string_view key);
// The activity mode's `limit`: number_or(limit, 50) truncated into 64 bits.
std::int64_t activity_limit(const nlohmann::ordered_json& params);

}  // namespace skills_hub::params

namespace skills_hub::query {

// {"activity": the newest records}.
nlohmann::ordered_json activity_job(std::int64_t limit);
// {targets, skills, generatedAt}: the descriptors and the installed view.
nlohmann::ordered_json installed_job();
// The manifest answer of one skill directory.
Result<nlohmann::ordered_json> skill_content_job(std::string_view directory);

}  // namespace skills_hub::query
