// The skills hub's own records: `registry.json` (repositories and managed
// skills) and the activity log `activity.jsonl`.
#pragma once
#include <cstdint>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "platform/process_lock.hpp"
#include "skills_hub/error.hpp"

namespace skills_hub::registry {

struct Registry {
  std::vector<nlohmann::ordered_json> repos;
  std::vector<nlohmann::ordered_json> skills;
};

// The lock around every read-modify-write of `registry.json` and the trim of
// the activity log, so two overlapping changes cannot lose one another. It is
// `registry.json.lock` beside the registry, which other processes honour too
// (the hub home may be shared through PALLIX_SKILLS_HUB_HOME). Never held
// across a network wait; not reentrant.
Result<platform::ProcessLock> lock_hub();

std::vector<nlohmann::ordered_json> default_repos();
// Never fails: a missing or damaged file reads as the default repositories and no skills.
Registry read_registry();
// The registry about to be changed: as read_registry, except that a file which
// exists but does not hold a JSON object fails ("Skills registry is unreadable:
// {path}"), so no writer replaces skills it could not read.
Result<Registry> read_registry_for_update();
Status write_registry(const std::vector<nlohmann::ordered_json>& repos,
                      const std::vector<nlohmann::ordered_json>& skills);

// (trashed, trashedAt): trashed when `trashedAt` is a JSON number other than 0.
std::pair<bool, double> trashed_at(const nlohmann::ordered_json& entry);

// One line {ts, ...record}; once the log passes 256 KiB it keeps its last 500
// lines. Failures are dropped.
void append_activity(const nlohmann::ordered_json& record);
// The newest records first: 100 for a limit of 0, else the limit bounded to 1..500.
std::vector<nlohmann::ordered_json> read_activity(std::int64_t limit);

// The records of the log's last pieces (split at line feeds, file order),
// newest first. A piece that is not one JSON value, an empty one included, is
// skipped.
std::vector<nlohmann::ordered_json> parse_activity_lines(std::span<const std::string_view> pieces);

}  // namespace skills_hub::registry

namespace skills_hub::lifecycle {

// Drops the trashed entries whose restore window (300,000 ms) has passed, with
// their trashed copies. Reports nothing.
void purge_expired_trash();

}  // namespace skills_hub::lifecycle
