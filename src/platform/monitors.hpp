// The monitors of the X display: one enumeration that the window API, the
// computer-use tools and the overlays all read, so they agree on ids and
// geometry.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/x11.hpp"
#include "util/result.hpp"

namespace platform {

// A connected monitor as the screen interface reports it: each field read on
// its own, none when the platform could not tell it.
struct Monitor {
  std::uint32_t id = 0;
  std::optional<std::string> name;
  std::optional<std::int32_t> x;
  std::optional<std::int32_t> y;
  std::optional<std::uint32_t> width;
  std::optional<std::uint32_t> height;
  std::optional<float> scale_factor;
  std::optional<bool> primary;
};

// The active RandR 1.5 monitors of the display named by `display` (DISPLAY
// when none), in the server's order. The id is the monitor's name atom, so it
// names the same monitor in later calls while the server runs; the scale is
// 1.0, since root coordinates are physical pixels. A server without RandR 1.5
// gives one monitor covering the root, id 0, with an empty name. Fails with
// the reason when no display can be opened.
util::Result<std::vector<Monitor>> list_monitors(const std::optional<std::string>& display = std::nullopt);
// The same through a connection the caller holds.
util::Result<std::vector<Monitor>> list_monitors(x11::Connection& conn);

}  // namespace platform
