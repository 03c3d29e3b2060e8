// Markers of the one-time start-up jobs, rows of `meta` holding '1'.
#pragma once
#include "db/db.hpp"

namespace db {

inline constexpr const char* kLegacyWorkspacesMarker = "legacy_workspaces_import_v1";
inline constexpr const char* kLegacyGroupsMarker = "legacy_groups_import_v1";
inline constexpr const char* kLegacyPromptsMarker = "legacy_prompts_import_v1";
inline constexpr const char* kLegacyAgentsMarker = "legacy_agents_import_v1";
inline constexpr const char* kAgentsToBotsMarker = "agents_to_bots_migration_v1";

// Present when the row exists and its value is text; a failed read counts as absent.
// `key` must be one of the fixed keys above, never outside input.
bool marker_present(const Locked& locked, const char* key);
util::Status write_marker(const Locked& locked, const char* key);

}  // namespace db
