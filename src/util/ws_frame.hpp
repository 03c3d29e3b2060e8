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

// The head of a frame of 126 bytes or more.
WsFrameHead ws_frame_head_long(unsigned opcode, std::size_t payload_size);

// A final frame of `opcode` carrying `payload_size` bytes. A short frame's
// two bytes are written where it is called: a call costs a small answer
// more than they do.
inline WsFrameHead ws_frame_head(unsigned opcode, std::size_t payload_size) {
  if (payload_size >= 126) return ws_frame_head_long(opcode, payload_size);
  WsFrameHead h;
  h.bytes[0] = static_cast<unsigned char>(0x80 | (opcode & 0x0f));
  h.bytes[1] = static_cast<unsigned char>(payload_size);
  h.size = 2;
  return h;
}

}  // namespace util
