/*
 * Reads a rectangle of the root window into RGBA and queries the pointer's position over an X
 * connection. A capture checks the visual, clips the rectangle to the root's current size, then
 * tries shared memory and falls back to XGetImage when that path answers nothing. Both paths end
 * in to_rgba, which copies the pixels out before the X image is released. Xlib reports many errors
 * apart from the call that caused them, so conn.check() follows the requests and its result
 * decides what is returned.
 */
#include "platform/screen.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <fmt/format.h>

#include <algorithm>
#include <bit>

namespace platform::screen {

namespace {

// One colour channel of a TrueColor pixel: where it sits and how wide it is.
struct Channel {
  int shift = 0;
  int bits = 0;
  // Expects the mask's set bits to be adjacent. 0xf800 gives shift 11 and 5 bits; an empty mask
  // leaves 0 bits, which value() reads as 0.
  explicit Channel(unsigned long mask) {
    if (mask == 0) return;
    shift = std::countr_zero(mask);
    bits = std::popcount(mask);
  }
  // Scales a channel to 8 bits. Wide channels drop their low bits, so 1023 of 10 bits becomes 255;
  // narrow ones are stretched over the full range, so 31 of 5 bits becomes 255 and 16 becomes 131.
  std::uint8_t value(std::uint32_t pixel) const {
    if (bits == 0) return 0;
    const std::uint64_t max = (std::uint64_t(1) << bits) - 1;
    const std::uint64_t v = (pixel >> shift) & max;
    if (bits >= 8) return static_cast<std::uint8_t>(v >> (bits - 8));
    return static_cast<std::uint8_t>(v * 255 / max);
  }
};

// `depth` serves only the error text; the pixel layout comes from the image itself.
util::Result<Image> to_rgba(const XImage& img, int depth) {
  if (img.bits_per_pixel != 32 && img.bits_per_pixel != 24)
    return util::fail(fmt::format("unsupported visual (depth {})", depth));
  const Channel r(img.red_mask), g(img.green_mask), b(img.blue_mask);
  const int bytes = img.bits_per_pixel / 8;
  const bool lsb = img.byte_order == LSBFirst;
  Image out;
  out.width = static_cast<std::uint32_t>(img.width);
  out.height = static_cast<std::uint32_t>(img.height);
  out.rgba.resize(std::size_t(out.width) * out.height * 4);
  std::uint8_t* dst = out.rgba.data();
  // The usual layout (little-endian 32-bit pixels, 8 bits a channel) is read
  // bytewise; any other goes through the masks pixel by pixel.
  if (bytes == 4 && lsb && img.red_mask == 0xff0000 && img.green_mask == 0xff00 && img.blue_mask == 0xff) {
    // In this layout the bytes lie in memory as blue, green, red and one unused, hence the swapped
    // indices.
    for (int y = 0; y < img.height; ++y) {
      auto* p = reinterpret_cast<const std::uint8_t*>(img.data) + std::size_t(y) * img.bytes_per_line;
      for (int x = 0; x < img.width; ++x, p += 4, dst += 4) {
        dst[0] = p[2];
        dst[1] = p[1];
        dst[2] = p[0];
        dst[3] = 255;
      }
    }
    return out;
  }
  for (int y = 0; y < img.height; ++y) {
    // Rows are found through bytes_per_line, since the server may pad them beyond width times
    // pixel size.
    auto* row = reinterpret_cast<const std::uint8_t*>(img.data) + std::size_t(y) * img.bytes_per_line;
    for (int x = 0; x < img.width; ++x, dst += 4) {
      const std::uint8_t* p = row + std::size_t(x) * bytes;
      std::uint32_t pixel = 0;
      // Puts the least significant byte at bit 0 whatever the image's byte order: with 3 bytes,
      // most significant first, i = 0 takes p[2].
      for (int i = 0; i < bytes; ++i) pixel |= std::uint32_t(p[lsb ? i : bytes - 1 - i]) << (8 * i);
      dst[0] = r.value(pixel);
      dst[1] = g.value(pixel);
      dst[2] = b.value(pixel);
      dst[3] = 255;
    }
  }
  return out;
}

// The shared-memory read; none when the server cannot attach the segment
// (a server on another machine offers the extension all the same).
std::optional<util::Result<Image>> capture_shared(x11::Connection& conn, Window root, Visual* visual, int depth,
                                                  int x, int y, unsigned w, unsigned h) {
  Display* dpy = conn.get();
  XShmSegmentInfo shm{};
  XImage* img = XShmCreateImage(dpy, visual, unsigned(depth), ZPixmap, nullptr, &shm, w, h);
  // Failures up to the attach answer nullopt, which sends capture() to XGetImage; an error after a
  // successful attach is returned as the result instead.
  if (!img) return std::nullopt;
  shm.shmid = shmget(IPC_PRIVATE, std::size_t(img->bytes_per_line) * img->height, IPC_CREAT | 0600);
  if (shm.shmid < 0) {
    XDestroyImage(img);
    return std::nullopt;
  }
  void* addr = shmat(shm.shmid, nullptr, 0);
  if (addr == reinterpret_cast<void*>(-1)) {
    shmctl(shm.shmid, IPC_RMID, nullptr);
    XDestroyImage(img);
    return std::nullopt;
  }
  shm.shmaddr = img->data = static_cast<char*>(addr);
  shm.readOnly = False;
  XShmAttach(dpy, &shm);
  // XShmAttach only sends a request, so whether the server really attached the segment shows up
  // here.
  auto attached = conn.check();
  // Marked for removal at once: it goes when both sides have detached, even if we die.
  shmctl(shm.shmid, IPC_RMID, nullptr);
  std::optional<util::Result<Image>> out;
  if (attached) {
    XShmGetImage(dpy, root, img, x, y, AllPlanes);
    auto got = conn.check();
    out = got ? to_rgba(*img, depth) : util::Result<Image>(std::unexpected(got.error()));
    XShmDetach(dpy, &shm);
    (void)conn.check();
  } else if (conn.lost()) {
    // With the connection lost, the fallback could not work either, so the error is answered
    // instead of nullopt.
    out = util::Result<Image>(std::unexpected(attached.error()));
  }
  shmdt(addr);
  // The segment is already detached, so the image must not keep pointing into it when it is
  // destroyed.
  img->data = nullptr;
  XDestroyImage(img);
  return out;
}

}  // namespace

util::Result<Image> capture(x11::Connection& conn, const Rect& area, const CaptureOptions& options) {
  Display* dpy = conn.get();
  int scr = DefaultScreen(dpy);
  Window root = RootWindow(dpy, scr);
  Visual* visual = DefaultVisual(dpy, scr);
  int depth = DefaultDepth(dpy, scr);
  if ((depth != 24 && depth != 32) || visual->c_class != TrueColor)
    return util::fail(fmt::format("unsupported visual (depth {})", depth));
  Window root_ret = 0;
  int rx = 0, ry = 0;
  unsigned rw = 0, rh = 0, border = 0, root_depth = 0;
  // Asks the server for the size, because the one Xlib stores with the display may be out of date
  // after a resize.
  if (!XGetGeometry(dpy, root, &root_ret, &rx, &ry, &rw, &rh, &border, &root_depth)) {
    TRY(conn.check());
    return util::fail("cannot read the root window's size");
  }
  // Worked out in 64 bits, as x plus width can exceed 32. An area at x = -10 and 100 wide gives x0
  // = 0 and x1 = 90, so the image is 90 wide, not 100. An empty area fails the test below like one
  // outside the screen.
  std::int64_t x0 = std::max<std::int64_t>(area.x, 0), y0 = std::max<std::int64_t>(area.y, 0);
  std::int64_t x1 = std::min<std::int64_t>(std::int64_t(area.x) + area.width, rw);
  std::int64_t y1 = std::min<std::int64_t>(std::int64_t(area.y) + area.height, rh);
  if (x1 <= x0 || y1 <= y0)
    return util::fail(fmt::format("{}x{}+{}+{} lies outside the {}x{} screen", area.width, area.height, area.x,
                                  area.y, rw, rh));
  int x = int(x0), y = int(y0);
  unsigned w = unsigned(x1 - x0), h = unsigned(y1 - y0);
  if (options.shared_memory && XShmQueryExtension(dpy)) {
    if (auto shared = capture_shared(conn, root, visual, depth, x, y, w, h)) return std::move(*shared);
  }
  XImage* img = XGetImage(dpy, root, x, y, w, h, AllPlanes, ZPixmap);
  auto status = conn.check();
  if (!img) {
    if (!status) return std::unexpected(status.error());
    return util::fail("the server sent no image");
  }
  // An image that arrived along with an error is not converted, but still has to be destroyed.
  auto out = status ? to_rgba(*img, depth) : util::Result<Image>(std::unexpected(status.error()));
  XDestroyImage(img);
  return out;
}

util::Result<Point> pointer_position(x11::Connection& conn) {
  Display* dpy = conn.get();
  Window root_ret = 0, child = 0;
  int rx = 0, ry = 0, wx = 0, wy = 0;
  unsigned mask = 0;
  Bool same = XQueryPointer(dpy, DefaultRootWindow(dpy), &root_ret, &child, &rx, &ry, &wx, &wy, &mask);
  // Checked before `same`, so that a connection error is not reported as a pointer on another
  // screen.
  TRY(conn.check());
  if (!same) return util::fail("the pointer is on another screen");
  return Point{rx, ry};
}

}  // namespace platform::screen
