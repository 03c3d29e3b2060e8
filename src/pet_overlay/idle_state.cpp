#include "pet_overlay/idle_state.hpp"

#include <nlohmann/json.hpp>

namespace pet_overlay {

nlohmann::ordered_json to_json(const PetRuntimeState& s) {
  nlohmann::ordered_json j;
  j["sessionKey"] = s.session_key ? nlohmann::ordered_json(*s.session_key) : nlohmann::ordered_json(nullptr);
  j["sessionName"] = s.session_name ? nlohmann::ordered_json(*s.session_name) : nlohmann::ordered_json(nullptr);
  j["status"] = s.status;
  j["lookDirection"] = s.look_direction;
  j["activity"] = s.activity;
  j["cursorNearby"] = s.cursor_nearby;
  j["cursorOver"] = s.cursor_over;
  j["changedAt"] = s.changed_at;
  return j;
}

PetRuntimeState idle_state() { return PetRuntimeState{}; }

}  // namespace pet_overlay
