#include "computer_use/capture.hpp"

#include <stb_image_resize.h>
#include <turbojpeg.h>

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

#include "platform/monitors.hpp"
#include "util/base64.hpp"

namespace computer_use {

namespace {

constexpr double kLongestEdge = 1568;
constexpr int kJpegQuality = 78;

util::Result<std::vector<DisplayInfo>> enumerate_displays() {
  auto monitors = platform::list_monitors();
  if (!monitors) return util::fail(fmt::format("list monitors: {}", monitors.error()));
  return display_list(*monitors);
}

std::uint32_t scaled_edge(double v) {
  double r = std::round(v);
  if (!(r >= 1)) return 1;
  if (r >= 4294967295.0) return 4294967295u;
  return static_cast<std::uint32_t>(r);
}

struct TjHandle {
  tjhandle h = nullptr;
  ~TjHandle() {
    if (h) tjDestroy(h);
  }
};

}  // namespace

util::Result<DisplayInfo> resolve_display(std::optional<std::uint32_t> id) {
  auto displays = TRY(enumerate_displays());
  if (id) {
    for (auto& d : displays)
      if (d.id == *id) return d;
    return util::fail(fmt::format("no display with id {}", *id));
  }
  for (auto& d : displays)
    if (d.primary) return d;
  auto again = enumerate_displays();
  if (!again || again->empty()) return util::fail("no display found");
  return again->front();
}

ScreenshotSize screenshot_size(const DisplayInfo& display) {
  std::uint32_t w = std::max<std::uint32_t>(display.width, 1), h = std::max<std::uint32_t>(display.height, 1);
  double f = kLongestEdge / double(std::max(w, h));
  if (f >= 1) return {w, h};
  return {scaled_edge(double(w) * f), scaled_edge(double(h) * f)};
}

util::Result<CapturedScreen> capture_display(std::optional<std::uint32_t> id) {
  auto display = TRY(resolve_display(id));
  auto conn = platform::x11::open_display();
  if (!conn) return util::fail(fmt::format("capture display: {}", conn.error()));
  auto image = platform::screen::capture(*conn, {display.x, display.y, display.width, display.height});
  if (!image) return util::fail(fmt::format("capture display: {}", image.error()));
  return encode_screenshot(display, *image);
}

util::Result<CapturedScreen> encode_screenshot(const DisplayInfo& display, const platform::screen::Image& image) {
  auto size = screenshot_size(display);
  if (image.width == 0 || image.height == 0 || image.rgba.size() < std::size_t(image.width) * image.height * 4)
    return util::fail("encode screenshot: empty image");
  // Alpha goes first: the channels are filtered each on its own, so dropping
  // it before or after the resize gives the same pixels, at three quarters
  // of the work.
  std::vector<unsigned char> rgb(std::size_t(image.width) * image.height * 3);
  for (std::size_t i = 0, n = std::size_t(image.width) * image.height; i < n; ++i) {
    rgb[i * 3] = image.rgba[i * 4];
    rgb[i * 3 + 1] = image.rgba[i * 4 + 1];
    rgb[i * 3 + 2] = image.rgba[i * 4 + 2];
  }
  if (image.width != size.width || image.height != size.height) {
    std::vector<unsigned char> resized(std::size_t(size.width) * size.height * 3);
    if (!stbir_resize_uint8_generic(rgb.data(), int(image.width), int(image.height), 0, resized.data(),
                                    int(size.width), int(size.height), 0, 3, STBIR_ALPHA_CHANNEL_NONE, 0,
                                    STBIR_EDGE_CLAMP, STBIR_FILTER_TRIANGLE, STBIR_COLORSPACE_LINEAR, nullptr))
      return util::fail("encode screenshot: resize failed");
    rgb = std::move(resized);
  }
  TjHandle tj{tjInitCompress()};
  if (!tj.h) return util::fail(fmt::format("encode screenshot: {}", tjGetErrorStr2(nullptr)));
  unsigned char* jpeg = nullptr;
  unsigned long jpeg_size = 0;
  if (tjCompress2(tj.h, rgb.data(), int(size.width), 0, int(size.height), TJPF_RGB, &jpeg, &jpeg_size, TJSAMP_420,
                  kJpegQuality, 0) != 0) {
    std::string why = tjGetErrorStr2(tj.h);
    if (jpeg) tjFree(jpeg);
    return util::fail(fmt::format("encode screenshot: {}", why));
  }
  CapturedScreen out;
  out.base64 = util::base64_encode(std::string_view(reinterpret_cast<const char*>(jpeg), jpeg_size));
  tjFree(jpeg);
  out.display = display;
  out.width = size.width;
  out.height = size.height;
  return out;
}

}  // namespace computer_use
