/*
 * Turns the runtime state into JSON whose keys keep the order they are added in, and supplies the
 * default state.
 */
#include "pet_overlay/idle_state.hpp"
#include "util/json_member.hpp"

#include <nlohmann/json.hpp>

namespace pet_overlay {

nlohmann::ordered_json to_json(const PetRuntimeState& s) {
  nlohmann::ordered_json j;
  // A missing session becomes null, so the key is present either way.
  j["sessionKey"] = util::json_or_null<nlohmann::ordered_json>(s.session_key);
  j["sessionName"] = util::json_or_null<nlohmann::ordered_json>(s.session_name);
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
