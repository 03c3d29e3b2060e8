// What the computer-use server tells the desktop's cursor overlay: where the
// pointer is about to act, and whether a session runs. Best effort: the
// overlay is decoration, so a desktop that is absent or slow never fails or
// holds up input for long.
#pragma once
#include <cstdint>
#include <optional>
#include <string>

namespace computer_use {

struct CursorChannelConfig {
  std::string base_url;
  std::string token;
};

// From PALLIX_CU_CONTROL and PALLIX_CU_TOKEN; none when either is unset or
// not valid UTF-8.
std::optional<CursorChannelConfig> cursor_channel_config();

void post_cursor(std::int32_t x, std::int32_t y);
void post_session_active(bool active);

}  // namespace computer_use
