// How the two hub commands read their parameters, and the query jobs that run
// on the blocking pool.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "skills_hub/error.hpp"

namespace skills_hub::params {

// On only for the JSON text "1" under `force` (true, 1 and "true" are off).
bool force_flag(const nlohmann::ordered_json& params);
// The JSON strings of the array under `key`, in order; none when there is no array.
std::optional<std::vector<std::string>> string_list(const nlohmann::ordered_json& params, std::string_view key);
// The activity mode's `limit`: number_or(limit, 50) truncated into 64 bits.
std::int64_t activity_limit(const nlohmann::ordered_json& params);

// A query's record, one per mode, read leniently from its `params`: a member
// absent or of another type takes the value the mode's reader gives it, and
// `params` that is not an object reads as an empty one.
struct InstalledQuery {};
struct ReposQuery {};
struct DiscoverQuery {
  bool force = false;
};
struct SearchQuery {
  std::string q;
  double limit = 20;
  double offset = 0;
};
struct PopularQuery {
  std::int64_t limit = 60;
  bool force = false;
};
struct UpdatesQuery {
  bool force = false;
};
struct ActivityQuery {
  std::int64_t limit = 50;
};
struct SkillContentQuery {
  std::string directory;
};
struct RemoteSkillContentQuery {
  std::string owner, name, branch, directory;
};
struct SkillUsageQuery {
  bool force = false;
};
// A mode the hub does not know; it answers "Unknown skills mode".
struct UnknownQuery {};
using Query = std::variant<InstalledQuery, ReposQuery, DiscoverQuery, SearchQuery, PopularQuery, UpdatesQuery,
                           ActivityQuery, SkillContentQuery, RemoteSkillContentQuery, SkillUsageQuery, UnknownQuery>;
// The record of `mode` (an empty one is "installed"), matched exactly.
Query read_query(std::string_view mode, const nlohmann::ordered_json& params);

// A mutation's record, one per action, read from its `payload` the same way.
struct AddRepoAction {
  nlohmann::ordered_json repo;  // null when absent
};
struct RemoveRepoAction {
  std::string owner, name;
};
struct InstallAction {
  nlohmann::ordered_json skill;  // null when absent
  std::vector<std::string> targets;  // claude and codex when there is no list
  bool force = false;                // only a JSON true
};
struct UninstallAction {
  std::string id;
};
struct RestoreAction {
  std::string id;
};
struct SetTargetsAction {
  std::string id;
  std::vector<std::string> targets;
};
struct ImportLocalAction {
  std::string directory;
  std::vector<std::string> targets;
};
struct DeleteLocalAction {
  std::string directory;
  std::vector<std::string> targets;
};
// An action the hub does not know; it answers "Unknown skills action".
struct UnknownAction {};
using Mutation = std::variant<AddRepoAction, RemoveRepoAction, InstallAction, UninstallAction, RestoreAction,
                              SetTargetsAction, ImportLocalAction, DeleteLocalAction, UnknownAction>;
// The record of `action`, matched exactly.
Mutation read_mutation(std::string_view action, const nlohmann::ordered_json& payload);

}  // namespace skills_hub::params

namespace skills_hub::query {

// {"activity": the newest records}.
nlohmann::ordered_json activity_job(std::int64_t limit);
// {targets, skills, generatedAt}: the descriptors and the installed view.
nlohmann::ordered_json installed_job();
// The manifest answer of one skill directory.
Result<nlohmann::ordered_json> skill_content_job(std::string_view directory);

}  // namespace skills_hub::query
