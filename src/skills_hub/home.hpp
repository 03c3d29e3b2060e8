// Where the skills hub keeps its state, and the fourteen agent targets whose
// skill folders it places skills into. Everything here computes paths afresh
// at each call and creates nothing.
#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace skills_hub {

namespace fs = std::filesystem;

// PALLIX_SKILLS_HUB_HOME when set and not empty (taken as written), else
// `skills-hub` in the application home.
fs::path hub_home_dir();
fs::path registry_path();
fs::path activity_log_path();
fs::path usage_cache_path();
fs::path popular_cache_path();
fs::path updates_cache_path();
fs::path discover_cache_path();
fs::path managed_dir();
fs::path trash_dir();
fs::path tmp_dir();

// Whether a cache value holds a JSON number under `time_key` younger than
// `max_age_ms` (a time in the future counts as fresh), a text `fingerprint`
// equal to `fingerprint`, and under `payload_key` an object (payload_is_object)
// or an array.
bool cache_is_fresh(const nlohmann::ordered_json& cache, std::string_view fingerprint, std::string_view time_key,
                    double max_age_ms, std::string_view payload_key, bool payload_is_object);

}  // namespace skills_hub

namespace skills_hub::target_sync {

struct SyncTarget {
  std::string_view id;
  std::string_view label;
  bool listed = true;
};

// The fixed table, in the order of every loop of the hub over targets.
const std::vector<SyncTarget>& targets();
// Exact, case-sensitive id match.
std::optional<SyncTarget> find_target(std::string_view id);
// The row's root folders (three for "agy"), read from the environment now.
std::vector<fs::path> target_roots(const SyncTarget& target);
// Each root joined with "skills".
std::vector<fs::path> target_skill_dirs(const SyncTarget& target);

}  // namespace skills_hub::target_sync
