/*
 * Paints a flat-coloured RGBA picture in memory and turns it into PNG, JPEG, WebP, GIF or AVIF
 * bytes held in a std::string. Pixels are four bytes each, row after row without gaps, and the
 * encoders take their strides from that layout. Cells and alpha are set first, since an encoder
 * reads the picture as it stands; write_package can then store the bytes beside a pet.json. The
 * PNG and GIF writers append to the string through callbacks, while the others copy a library's
 * buffer into it before freeing that buffer.
 */
#include "sheet_fixtures.hpp"

#include <avif/avif.h>
#include <gif_lib.h>
#include <png.h>
#include <turbojpeg.h>
#include <webp/encode.h>

#include <csetjmp>
#include <cstring>
#include <fstream>
#include <stdexcept>

#include <nlohmann/json.hpp>

namespace pet_fixtures {

Picture::Picture() : Picture(1536, 2288) {}
// The cast widens before multiplying, so the byte count is not cut to 32 bits; the default size
// takes 1536 * 2288 * 4 = 14057472 bytes.
Picture::Picture(std::uint32_t w, std::uint32_t h) : width(w), height(h), rgba(std::size_t(w) * h * 4, 0) {}

// Clips at the picture's edges: the default size holds 11 rows and 8 columns, so row 11 starts at
// y = 2288 and draws nothing. Row 1, column 2 covers y 208 to 415 and x 384 to 575.
void Picture::draw_cell(int row, int column) {
  for (std::uint32_t y = std::uint32_t(row) * 208; y < std::uint32_t(row + 1) * 208 && y < height; ++y)
    for (std::uint32_t x = std::uint32_t(column) * 192; x < std::uint32_t(column + 1) * 192 && x < width; ++x) {
      auto* px = rgba.data() + (std::size_t(y) * width + x) * 4;
      px[0] = 200, px[1] = 80, px[2] = 40, px[3] = 255;
    }
}

// The position must lie inside the picture, as the index is not checked. The colour bytes stay, so
// an undrawn pixel given alpha shows as black.
void Picture::set_alpha(std::uint32_t x, std::uint32_t y, std::uint8_t alpha) {
  rgba[(std::size_t(y) * width + x) * 4 + 3] = alpha;
}

void Picture::fill_opaque() {
  for (std::size_t i = 3; i < rgba.size(); i += 4) rgba[i] = 255;
}

namespace {

void png_append(png_structp png, png_bytep data, png_size_t n) {
  static_cast<std::string*>(png_get_io_ptr(png))->append(reinterpret_cast<const char*>(data), n);
}
// Given a null flush function, libpng would install its stdio one, which takes the io pointer for
// a FILE, and here it is a string.
void png_no_flush(png_structp) {}

std::string write_png(const Picture& p, bool with_alpha, bool header_only, std::size_t padding = 0) {
  std::string out;
  std::vector<std::uint8_t> rgb;
  // A header-only call leaves this empty and does not touch the pixels, which png_header_only
  // relies on.
  std::vector<png_bytep> rows(header_only ? 0 : p.height);
  if (!header_only) {
    if (!with_alpha) {
      rgb.resize(std::size_t(p.width) * p.height * 3);
      for (std::size_t i = 0, j = 0; i < p.rgba.size(); i += 4, j += 3) std::memcpy(&rgb[j], &p.rgba[i], 3);
    }
    std::size_t stride = std::size_t(p.width) * (with_alpha ? 4 : 3);
    auto* base = with_alpha ? const_cast<std::uint8_t*>(p.rgba.data()) : rgb.data();
    for (std::uint32_t y = 0; y < p.height; ++y) rows[y] = base + y * stride;
  }
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  // libpng reports errors by jumping back here, so the exception is thrown from this frame and not
  // through the library's C code.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    throw std::runtime_error("png encode failed");
  }
  png_set_write_fn(png, &out, png_append, png_no_flush);
  // png_set_IHDR refuses sizes above the user limits, a million each way by default, so they are
  // raised for headers that claim more.
  png_set_user_limits(png, 0x7fffffff, 0x7fffffff);
  png_set_compression_level(png, 1);
  png_set_IHDR(png, info, p.width, p.height, 8, with_alpha ? PNG_COLOR_TYPE_RGBA : PNG_COLOR_TYPE_RGB,
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  // The case of the letters marks the chunk as ancillary and private, so decoders may skip it. It
  // adds 12 bytes of framing: a padding of 1000 grows the file by 1012.
  if (padding) {
    std::vector<png_byte> filler(padding, 0x5a);
    png_write_chunk(png, reinterpret_cast<png_const_bytep>("orVn"), filler.data(), filler.size());
  }
  if (!header_only) {
    png_write_image(png, rows.data());
    png_write_end(png, info);
  }
  png_destroy_write_struct(&png, &info);
  return out;
}

}  // namespace

std::string encode_png(const Picture& p, bool with_alpha, std::size_t padding) {
  return write_png(p, with_alpha, false, padding);
}

std::string png_header_only(std::uint32_t width, std::uint32_t height) {
  // One real pixel backs whatever size is claimed, so a huge header costs no memory; encode_png on
  // this picture would read past its four bytes.
  Picture tiny(1, 1);
  tiny.width = width;
  tiny.height = height;
  return write_png(tiny, true, true);
}

std::string encode_jpeg(const Picture& p) {
  tjhandle h = tjInitCompress();
  unsigned char* buf = nullptr;
  unsigned long size = 0;
  // A pitch of 0 means tightly packed rows. JPEG has no alpha, so undrawn pixels come out black.
  int rc = tjCompress2(h, p.rgba.data(), int(p.width), 0, int(p.height), TJPF_RGBA, &buf, &size, TJSAMP_420, 80, 0);
  std::string out = rc == 0 ? std::string(reinterpret_cast<char*>(buf), size) : std::string();
  tjFree(buf);
  tjDestroy(h);
  if (rc != 0) throw std::runtime_error("jpeg encode failed");
  return out;
}

std::string encode_webp(const Picture& p) {
  std::uint8_t* buf = nullptr;
  std::size_t size = WebPEncodeLosslessRGBA(p.rgba.data(), int(p.width), int(p.height), int(p.width * 4), &buf);
  std::string out(reinterpret_cast<char*>(buf), size);
  WebPFree(buf);
  // WebP signals failure by a size of 0, tested once the buffer has been released.
  if (size == 0) throw std::runtime_error("webp encode failed");
  return out;
}

namespace {
int gif_append(GifFileType* gif, const GifByteType* data, int n) {
  static_cast<std::string*>(gif->UserData)->append(reinterpret_cast<const char*>(data), std::size_t(n));
  return n;
}
}  // namespace

std::string encode_gif(const Picture& p, bool transparent_index) {
  std::string out;
  int err = 0;
  GifFileType* gif = EGifOpen(&out, gif_append, &err);
  GifColorType colors[2] = {{0, 0, 0}, {200, 80, 40}};
  ColorMapObject* map = GifMakeMapObject(2, colors);
  // Transparency needs the GIF89a format, and the version goes out with the screen descriptor, so
  // it is chosen before that call.
  EGifSetGifVersion(gif, true);
  EGifPutScreenDesc(gif, int(p.width), int(p.height), 1, 0, map);
  if (transparent_index) {
    GraphicsControlBlock gcb{};
    // Index 0 counts as a real transparent colour here; giflib uses -1 for none. The extension
    // applies to the image that follows, so it is written before the image descriptor.
    gcb.TransparentColor = 0;
    GifByteType ext[4];
    std::size_t n = EGifGCBToExtension(&gcb, ext);
    EGifPutExtension(gif, GRAPHICS_EXT_FUNC_CODE, int(n), ext);
  }
  EGifPutImageDesc(gif, 0, 0, int(p.width), int(p.height), false, nullptr);
  std::vector<GifPixelType> line(p.width);
  for (std::uint32_t y = 0; y < p.height; ++y) {
    // GIF has no partial alpha: an alpha of 1 and one of 255 both become index 1, the drawn
    // colour, whatever the pixel's own colour is.
    for (std::uint32_t x = 0; x < p.width; ++x) line[x] = p.rgba[(std::size_t(y) * p.width + x) * 4 + 3] ? 1 : 0;
    EGifPutLine(gif, line.data(), int(p.width));
  }
  EGifCloseFile(gif, &err);
  GifFreeMapObject(map);
  return out;
}

std::string encode_avif(const Picture& p) {
  avifImage* image = avifImageCreate(p.width, p.height, 8, AVIF_PIXEL_FORMAT_YUV444);
  avifRGBImage rgb;
  avifRGBImageSetDefaults(&rgb, image);
  rgb.format = AVIF_RGB_FORMAT_RGBA;
  rgb.depth = 8;
  rgb.pixels = const_cast<std::uint8_t*>(p.rgba.data());
  rgb.rowBytes = p.width * 4;
  if (avifImageRGBToYUV(image, &rgb) != AVIF_RESULT_OK) throw std::runtime_error("avif convert failed");
  avifEncoder* enc = avifEncoderCreate();
  enc->speed = AVIF_SPEED_FASTEST;
  enc->maxThreads = 2;
  // Alpha is coded without loss so that values given to set_alpha survive, while colour keeps the
  // encoder's defaults.
  enc->minQuantizerAlpha = AVIF_QUANTIZER_LOSSLESS;
  enc->maxQuantizerAlpha = AVIF_QUANTIZER_LOSSLESS;
  avifRWData data = AVIF_DATA_EMPTY;
  auto r = avifEncoderWrite(enc, image, &data);
  std::string out = r == AVIF_RESULT_OK ? std::string(reinterpret_cast<char*>(data.data), data.size) : std::string();
  avifRWDataFree(&data);
  avifEncoderDestroy(enc);
  avifImageDestroy(image);
  if (r != AVIF_RESULT_OK) throw std::runtime_error(std::string("avif encode failed: ") + avifResultToString(r));
  return out;
}

std::string manifest_text(const std::string& id, const std::string& sheet_path) {
  nlohmann::ordered_json j = {{"id", id},
                              {"displayName", "Pet " + id},
                              {"description", "a test pet"},
                              {"spriteVersionNumber", 2},
                              {"spritesheetPath", sheet_path}};
  return j.dump(2);
}

void write_package(const std::filesystem::path& folder, const std::string& id, const std::string& sheet_path,
                   const std::string* sheet) {
  std::filesystem::create_directories(folder);
  std::ofstream(folder / "pet.json", std::ios::binary) << manifest_text(id, sheet_path);
  if (sheet) {
    std::string rel = sheet_path;
    // Only the place on disk is converted: "art\sheet.png" is stored as art/sheet.png under the
    // folder, while pet.json keeps the backslash.
    for (auto& c : rel)
      if (c == '\\') c = '/';
    // An absolute path replaces the folder in this join, and ".." climbs out of it, so the
    // caller's path decides where the sheet lands.
    auto target = folder / rel;
    std::filesystem::create_directories(target.parent_path());
    std::ofstream(target, std::ios::binary) << *sheet;
  }
}

}  // namespace pet_fixtures
