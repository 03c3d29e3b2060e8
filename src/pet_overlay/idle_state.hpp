/*
 * Holds the pet's runtime state, whose member initializers are the whole definition of idle.
 */
#pragma once
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace pet_overlay {

struct PetRuntimeState {
  std::optional<std::string> session_key;
  std::optional<std::string> session_name;
  std::string status = "idle";
  std::uint8_t look_direction = 0;
  std::string activity = "idle";
  bool cursor_nearby = false;
  bool cursor_over = false;
  // Left alone by set_pet_state when an update repeats the stored session, status and activity.
  std::uint64_t changed_at = 0;
};

nlohmann::ordered_json to_json(const PetRuntimeState& state);
PetRuntimeState idle_state();

}  // namespace pet_overlay
