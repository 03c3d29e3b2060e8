// The visible top-level windows of the desktop, for the window probe of plugins.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "util/result.hpp"

namespace plugin_host {

struct VisibleWindow {
  std::string image_path;  // executable of the process that owns the window
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int32_t width = 1;
  std::int32_t height = 1;
};

// One top-level window as the enumeration sees it.
struct WindowProbe {
  bool viewable = false;
  std::uint32_t pid = 0;  // 0 when the window names no process
  std::int32_t left = 0, top = 0, right = 0, bottom = 0;
  bool have_rect = false;
};

// Appends the window when it is viewable, belongs to a process whose image can
// be read and has a non-empty rectangle. Always answers true (keep enumerating).
bool collect_visible_window(const WindowProbe& window, std::vector<VisibleWindow>& windows);

// Enumerates the viewable top-level windows of the X display named by DISPLAY
// (or `display`). A display that cannot be opened or listed is a failure, not
// an empty desktop: the probe must not report a missing window it never looked for.
util::Result<std::vector<VisibleWindow>> visible_windows(const std::optional<std::string>& display = std::nullopt);

}  // namespace plugin_host
