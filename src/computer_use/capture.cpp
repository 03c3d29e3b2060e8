#include "computer_use/capture.hpp"

#include <pixman.h>
#include <turbojpeg.h>

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <vector>

#include "platform/monitors.hpp"
#include "util/base64.hpp"

namespace computer_use {

namespace {

constexpr double kLongestEdge = 1568;
constexpr int kJpegQuality = 78;
// Taps are worked out for 64 places between two source pixels: a target pixel
// then lands within 1/128 pixel of where it belongs, and the result stays
// within two levels of the exact filter.
constexpr int kFilterPhaseBits = 6;
// Pixman filters each channel on its own, so the pixels go in labelled with
// the format of its fast paths whatever their channel order: each byte keeps
// its place, and the one the label calls X (the alpha) is left out.
constexpr pixman_format_code_t kResizeFormat =
    std::endian::native == std::endian::little ? PIXMAN_x8r8g8b8 : PIXMAN_b8g8r8x8;

util::Result<std::vector<DisplayInfo>> enumerate_displays(DisplayLink& link) {
  auto conn = link.connection();
  if (!conn) return util::fail(fmt::format("list monitors: {}", conn.error()));
  auto monitors = platform::list_monitors(**conn);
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

struct PixmanImageUnref {
  void operator()(pixman_image_t* image) const { pixman_image_unref(image); }
};
using PixmanImage = std::unique_ptr<pixman_image_t, PixmanImageUnref>;
struct PixmanParamsFree {
  void operator()(pixman_fixed_t* params) const { std::free(params); }
};

// One axis of the triangle filter: where the image shrinks, a tent over one
// target pixel either side of the sample point; where it grows, the straight
// line between the two nearest source pixels.
struct TentAxis {
  pixman_kernel_t reconstruct;
  pixman_kernel_t sample;
};
TentAxis tent_axis(double source_per_target) {
  if (source_per_target > 1) return {PIXMAN_KERNEL_IMPULSE, PIXMAN_KERNEL_LINEAR};
  return {PIXMAN_KERNEL_LINEAR, PIXMAN_KERNEL_IMPULSE};
}

// The captured pixels scaled to `size`, four bytes a pixel in the order they came.
util::Result<std::vector<std::uint32_t>> resize_with_tent(const platform::screen::Image& image, ScreenshotSize size) {
  constexpr std::uint32_t kMaxEdge = INT_MAX / 4;  // pixman takes a row's bytes as an int
  if (image.width > kMaxEdge || image.height > kMaxEdge || size.width > kMaxEdge || size.height > kMaxEdge)
    return util::fail("encode screenshot: the image is too large");
  const double sx = double(image.width) / size.width, sy = double(image.height) / size.height;
  // Pixman's transform is 16.16 fixed point.
  if (sx >= 32767 || sy >= 32767) return util::fail("encode screenshot: the image is too large");
  std::vector<std::uint32_t> out(std::size_t(size.width) * size.height);
  // Read only: pixman writes to the destination alone.
  auto* pixels = reinterpret_cast<std::uint32_t*>(const_cast<std::uint8_t*>(image.rgba.data()));
  PixmanImage source(
      pixman_image_create_bits(kResizeFormat, int(image.width), int(image.height), pixels, int(image.width * 4)));
  PixmanImage target(
      pixman_image_create_bits(kResizeFormat, int(size.width), int(size.height), out.data(), int(size.width * 4)));
  if (!source || !target) return util::fail("encode screenshot: cannot make the resize images");
  pixman_transform_t scale;
  pixman_transform_init_scale(&scale, pixman_fixed_t(std::lround(sx * 65536)), pixman_fixed_t(std::lround(sy * 65536)));
  auto ax = tent_axis(sx), ay = tent_axis(sy);
  int count = 0;
  std::unique_ptr<pixman_fixed_t, PixmanParamsFree> params(pixman_filter_create_separable_convolution(
      &count, scale.matrix[0][0], scale.matrix[1][1], ax.reconstruct, ay.reconstruct, ax.sample, ay.sample,
      kFilterPhaseBits, kFilterPhaseBits));
  if (!params || !pixman_image_set_transform(source.get(), &scale) ||
      !pixman_image_set_filter(source.get(), PIXMAN_FILTER_SEPARABLE_CONVOLUTION, params.get(), count))
    return util::fail("encode screenshot: cannot set up the resize");
  // The edge pixels repeat outward, so the border is not darkened by what lies beyond it.
  pixman_image_set_repeat(source.get(), PIXMAN_REPEAT_PAD);
  pixman_image_composite32(PIXMAN_OP_SRC, source.get(), nullptr, target.get(), 0, 0, 0, 0, 0, 0, int(size.width),
                           int(size.height));
  return out;
}

}  // namespace

util::Result<DisplayInfo> resolve_display(DisplayLink& link, std::optional<std::uint32_t> id) {
  auto displays = TRY(enumerate_displays(link));
  if (id) {
    for (auto& d : displays)
      if (d.id == *id) return d;
    return util::fail(fmt::format("no display with id {}", *id));
  }
  for (auto& d : displays)
    if (d.primary) return d;
  auto again = enumerate_displays(link);
  if (!again) return util::fail(fmt::format("no display found: {}", again.error()));
  if (again->empty()) return util::fail("no display found");
  return again->front();
}

ScreenshotSize screenshot_size(const DisplayInfo& display) {
  std::uint32_t w = std::max<std::uint32_t>(display.width, 1), h = std::max<std::uint32_t>(display.height, 1);
  double f = kLongestEdge / double(std::max(w, h));
  if (f >= 1) return {w, h};
  return {scaled_edge(double(w) * f), scaled_edge(double(h) * f)};
}

util::Result<CapturedScreen> capture_display(DisplayLink& link, std::optional<std::uint32_t> id) {
  auto display = TRY(resolve_display(link, id));
  auto conn = link.connection();
  if (!conn) return util::fail(fmt::format("capture display: {}", conn.error()));
  auto image = platform::screen::capture(**conn, {display.x, display.y, display.width, display.height});
  if (!image) return util::fail(fmt::format("capture display: {}", image.error()));
  return encode_screenshot(display, *image);
}

util::Result<CapturedScreen> encode_screenshot(const DisplayInfo& display, const platform::screen::Image& image) {
  auto size = screenshot_size(display);
  if (image.width == 0 || image.height == 0 || image.rgba.size() < std::size_t(image.width) * image.height * 4)
    return util::fail("encode screenshot: empty image");
  // The encoder reads four bytes a pixel and leaves the fourth, the alpha, out.
  const unsigned char* pixels = image.rgba.data();
  std::vector<std::uint32_t> resized;
  if (image.width != size.width || image.height != size.height) {
    resized = TRY(resize_with_tent(image, size));
    pixels = reinterpret_cast<const unsigned char*>(resized.data());
  }
  TjHandle tj{tjInitCompress()};
  if (!tj.h) return util::fail(fmt::format("encode screenshot: {}", tjGetErrorStr2(nullptr)));
  unsigned char* jpeg = nullptr;
  unsigned long jpeg_size = 0;
  if (tjCompress2(tj.h, pixels, int(size.width), int(size.width * 4), int(size.height), TJPF_RGBX, &jpeg, &jpeg_size,
                  TJSAMP_420, kJpegQuality, 0) != 0) {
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
