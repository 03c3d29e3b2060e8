/*
 * Builds the 4- or 10-byte head for payloads whose length does not fit the second byte; the length
 * goes out high byte first, so 300 becomes 126, 1, 44.
 */
#include "util/ws_frame.hpp"

namespace util {

WsFrameHead ws_frame_head_long(unsigned opcode, std::size_t payload_size) {
  WsFrameHead h;
  h.bytes[0] = static_cast<unsigned char>(0x80 | (opcode & 0x0f));
  auto n = static_cast<std::uint64_t>(payload_size);
  if (n < 65536) {
    h.bytes[1] = 126;
    h.bytes[2] = static_cast<unsigned char>(n >> 8);
    h.bytes[3] = static_cast<unsigned char>(n);
    h.size = 4;
  } else {
    h.bytes[1] = 127;
    for (int i = 0; i < 8; ++i) h.bytes[2 + i] = static_cast<unsigned char>(n >> (56 - 8 * i));
    h.size = 10;
  }
  return h;
}

}  // namespace util
