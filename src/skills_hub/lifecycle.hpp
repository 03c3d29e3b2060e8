// The actions that change which skills the hub manages and where they are
// placed: install from a repository, import from an agent's folder, target
// assignment, uninstall into the trash, restore, and deletion of the agents'
// own copies.
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "skills_hub/error.hpp"

namespace skills_hub::scan {

// SHA-256 (hex) over the sorted "{path}:{sha}" lines of the tree's blobs at or
// under the folder; none when there is no such blob.
std::optional<std::string> source_signature(const std::vector<nlohmann::ordered_json>& tree, std::string_view folder);

}  // namespace skills_hub::scan

namespace skills_hub::lifecycle {

inline constexpr std::int64_t kRestoreWindowMs = 300'000;

// {base64url of the directory, no padding}-{ms}.
std::string trash_name(std::string_view directory, std::int64_t at_ms);

// Each answers {ok, skill (with managed true), targetResults}.
Result<nlohmann::ordered_json> install_skill(const nlohmann::ordered_json& skill, std::span<const std::string> targets,
                                             bool force);
Result<nlohmann::ordered_json> import_local_skill(std::string_view directory, std::span<const std::string> targets);
Result<nlohmann::ordered_json> set_skill_targets(std::string_view id, std::span<const std::string> targets);

Result<nlohmann::ordered_json> uninstall_skill(std::string_view id);
Result<nlohmann::ordered_json> restore_skill(std::string_view id);
Result<nlohmann::ordered_json> delete_local_skill(std::string_view directory, std::span<const std::string> targets);

// Tests: while set, the rename that moves a finished download into the
// managed store fails with this errno. 0 restores it.
void fail_managed_swap_for_tests(int error);

}  // namespace skills_hub::lifecycle
