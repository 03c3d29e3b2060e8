/*
 * Keeps sessions in a map inside Registries, keyed by session id, with each access under that
 * map's mutex.
 */
#include "engine/run/kept_alive.hpp"

#include "engine/run/registry.hpp"

namespace engine::registry {

void keep_session_alive(Registries& reg, const std::string& session_id, KeptAliveSession session) {
  std::lock_guard lock(reg.kept_alive.mutex);
  // A later session under the same id replaces the earlier one.
  reg.kept_alive.entries.insert_or_assign(session_id, std::move(session));
}

std::optional<KeptAliveSession> get_kept_alive_session(Registries& reg, const std::string& session_id) {
  std::lock_guard lock(reg.kept_alive.mutex);
  auto it = reg.kept_alive.entries.find(session_id);
  if (it == reg.kept_alive.entries.end()) return std::nullopt;
  // Copied while the lock is held, so the caller keeps no reference into the map.
  return it->second;
}

void forget_kept_alive_run(Registries& reg, const std::string& run_id) {
  std::lock_guard lock(reg.kept_alive.mutex);
  // The key is the session id, so a run is found only by scanning the values.
  std::erase_if(reg.kept_alive.entries, [&](const auto& e) { return e.second.run_id == run_id; });
}

}  // namespace engine::registry
