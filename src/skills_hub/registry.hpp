// The skills hub's own records: the activity log `activity.jsonl`.
#pragma once
#include <span>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace skills_hub::registry {

// The records of the log's last pieces (split at line feeds, file order),
// newest first. A piece that is not one JSON value, an empty one included, is
// skipped.
std::vector<nlohmann::ordered_json> parse_activity_lines(std::span<const std::string_view> pieces);

}  // namespace skills_hub::registry
