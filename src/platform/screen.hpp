// Pixels of the X screen and the pointer's place on it.
#pragma once
#include <cstdint>
#include <vector>

#include "platform/x11.hpp"
#include "util/result.hpp"

namespace platform::screen {

// 8-bit RGBA, rows top to bottom without padding.
struct Image {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;
};

struct Rect {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

struct CaptureOptions {
  // Through a shared memory segment when the server offers MIT-SHM; off, the
  // pixels always come through the connection.
  bool shared_memory = true;
};

// The root window's pixels inside `area`, clipped to the root. Only 24- and
// 32-bit TrueColor screens are read; any other fails with
// "unsupported visual (depth N)".
util::Result<Image> capture(x11::Connection& conn, const Rect& area, const CaptureOptions& options = {});

struct Point {
  std::int32_t x = 0;
  std::int32_t y = 0;
};
// The pointer in root coordinates.
util::Result<Point> pointer_position(x11::Connection& conn);

}  // namespace platform::screen
