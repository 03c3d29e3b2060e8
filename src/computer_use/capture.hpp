// Screenshots of one display, sized for the model: the longer edge at most
// 1568 pixels, JPEG, as Base64 text. The same size is the grid the input
// tools map the model's coordinates from.
#pragma once
#include <cstdint>
#include <optional>
#include <string>

#include "computer_use/display_link.hpp"
#include "computer_use/displays.hpp"
#include "platform/screen.hpp"
#include "util/result.hpp"

namespace computer_use {

struct CapturedScreen {
  std::string base64;  // the JPEG file, standard Base64 with padding
  DisplayInfo display;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

struct ScreenshotSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const ScreenshotSize&) const = default;
};

// The display with `id`, else the first primary one, else the first of all,
// as the link's server lists them now.
util::Result<DisplayInfo> resolve_display(DisplayLink& link, std::optional<std::uint32_t> id);
ScreenshotSize screenshot_size(const DisplayInfo& display);
util::Result<CapturedScreen> capture_display(DisplayLink& link, std::optional<std::uint32_t> id);
// The pixels captured of `display` made into its screenshot: resized to its
// screenshot size with a triangle filter unless they have it already, alpha
// dropped, JPEG, Base64.
util::Result<CapturedScreen> encode_screenshot(const DisplayInfo& display, const platform::screen::Image& image);

}  // namespace computer_use
