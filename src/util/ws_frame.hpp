// The head of an unmasked WebSocket frame, as a server writes it: what lets a
// writer put many messages into one gathered write of its own.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>

namespace util {

struct WsFrameHead {
  std::array<unsigned char, 10> bytes{};
  std::uint8_t size = 0;
};

// A final frame of `opcode` carrying `payload_size` bytes.
WsFrameHead ws_frame_head(unsigned opcode, std::size_t payload_size);

}  // namespace util
