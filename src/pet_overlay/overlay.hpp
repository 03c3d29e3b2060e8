// The pet overlay: a transparent, always-on-top window that draws the chosen
// pet, placed from the saved position, scaled from the settings, and a task
// that follows the pointer so the pet looks toward it and takes clicks only
// while the pointer is over it.
#pragma once
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "pet_overlay/idle_state.hpp"
#include "util/result.hpp"
#include "util/strict_json.hpp"

namespace platform { class Windows; }
namespace event_sink { class EmitTarget; }

namespace pet_overlay {

inline constexpr const char* kWindowLabel = "pet-overlay";
inline constexpr double kMinScale = 0.5, kMaxScale = 1.5;

// What the overlay needs of the application, stored once at start-up.
struct OverlayApp {
  std::shared_ptr<platform::Windows> windows;
  std::shared_ptr<event_sink::EmitTarget> events;
  std::filesystem::path settings_path;
};

// The sprite's scale: petScale clamped (1.0 when not finite), times 0.6.
double factor_of(double pet_scale);
struct LogicalSize {
  double width = 0, height = 0;
};
LogicalSize window_size(double factor);

struct PetPositionArg {
  double x = 0, y = 0;
};
struct PetStateUpdate {
  std::optional<std::string> session_key;
  std::optional<std::string> session_name;
  std::string status;
  std::uint8_t look_direction = 0;
  std::string activity;
  std::uint64_t changed_at = 0;
};
util::strict_json::Read<PetStateUpdate> read_state_update(const util::strict_json::Value& value);
util::strict_json::Read<PetPositionArg> read_position(const util::strict_json::Value& value);

void start_pet_overlay(OverlayApp app);
util::Result<OverlayApp> overlay_app();
// The process-wide state; its mutex is never held across a window call or an emission.
struct SharedState {
  std::mutex mutex;
  PetRuntimeState state;
};
SharedState& pet_state();

util::Status set_pet_visible(bool visible);
util::Result<double> set_pet_scale(double scale);
util::Status set_pet_state(const PetStateUpdate& next);
util::Status save_pet_position(const PetPositionArg& position);

// ---- pointer following ----

// The pointer fields of the state.
struct PointerFields {
  std::uint8_t look_direction = 0;
  bool cursor_nearby = false;
  bool cursor_over = false;
  friend bool operator==(const PointerFields&, const PointerFields&) = default;
};

using SteadyTime = std::chrono::steady_clock::time_point;
inline constexpr std::chrono::milliseconds kTickPeriod{16};
inline constexpr std::chrono::milliseconds kLookHold{180};

struct TickInput {
  double window_x = 0, window_y = 0;  // outer position, physical pixels
  double window_width = 0, window_height = 0;  // outer size, physical pixels
  double scale_factor = 1.0;
  double pointer_x = 0, pointer_y = 0;  // physical pixels
  SteadyTime now{};
  SteadyTime look_deadline{};
  PointerFields stored;
};
struct TickOutput {
  PointerFields fields;  // when the click-through change succeeds
  bool send = false;     // fields differ from the stored ones
  std::optional<bool> click_through;  // the change wanted, when over changed
  SteadyTime look_deadline{};
};
// One tick of the follow task, without side effects.
TickOutput follow_tick(const TickInput& in);
// Sixteenths of a turn, rounded half away from zero, saturated to 32 bits
// (NaN gives 0), lowest four bits kept.
std::uint8_t look_direction_of(double sectors);

void ensure_follow_task();
// The window's click-through (ignoring mouse input) on or off.
util::Status set_click_through(platform::Windows& windows, bool ignore);

namespace detail {
// Forgets the stored application and the state, for tests that start again in one process.
void reset_for_tests();
}  // namespace detail

}  // namespace pet_overlay
