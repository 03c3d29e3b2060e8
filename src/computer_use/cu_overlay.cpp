#include "computer_use/cu_overlay.hpp"

namespace cu_overlay {

// The overlay's control channel is not started in this build, so no entry
// carries its variables.
std::optional<std::string> control_url() { return std::nullopt; }
std::optional<std::string> control_token() { return std::nullopt; }

}  // namespace cu_overlay
