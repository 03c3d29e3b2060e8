/*
 * Turns the bytes of a sprite sheet into a size and, on demand, RGBA pixels. `detect` names the
 * format, and `prepare` hands the bytes to that format's function, which reads the dimensions and
 * returns a `Prepared` whose `decode` closure does the pixel work. A caller can therefore refuse a
 * size before the pixel buffer, which `decode` allocates from it, exists. The PNG, WebP and GIF
 * closures open a new decoder on each call, while the JPEG and AVIF closures share ownership of
 * the one opened while preparing.
 */
#include "pets/sheet.hpp"

#include <avif/avif.h>
#include <gif_lib.h>
#include <png.h>
#include <turbojpeg.h>
#include <webp/decode.h>
#include <webp/demux.h>

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "platform/shared_library.hpp"
#include "util/ascii.hpp"

namespace pets::sheet {

// The decoder's file name, as the build found it (a generated file).
extern const char kAvifSoname[];

namespace {

// ---- PNG ----
// libpng reports errors by longjmp: the functions that call into it keep only
// trivially destructible locals, and the buffers they fill are made by callers.

struct PngSource {
  const unsigned char* data = nullptr;
  std::size_t size = 0;
  // Never passes `size`, so `size - pos` cannot wrap.
  std::size_t pos = 0;
  // An empty string means that libpng has reported nothing; `png_run` tells a failed allocation by
  // that.
  char error[200] = {};
};

// Ancillary chunks (profiles, text) may not ask for more than this.
constexpr png_alloc_size_t kPngChunkLimit = 8u << 20;

// libpng requires that its error callback does not return. The text is copied, cut to 199
// characters if need be, before the jump to the `setjmp` in `png_run`.
void png_fail(png_structp png, png_const_charp message) {
  auto* src = static_cast<PngSource*>(png_get_error_ptr(png));
  std::snprintf(src->error, sizeof src->error, "%s", message ? message : "error");
  png_longjmp(png, 1);
}
void png_ignore_warning(png_structp, png_const_charp) {}
void png_read_bytes(png_structp png, png_bytep out, png_size_t n) {
  auto* src = static_cast<PngSource*>(png_get_io_ptr(png));
  // Compared with what is left rather than as `pos + n`, which could overflow. The callback has no
  // way to report a short read, so it must deliver all `n` bytes or jump.
  if (n > src->size - src->pos) png_error(png, "unexpected end of file");
  std::memcpy(out, src->data + src->pos, n);
  src->pos += n;
}

// Goes into `png_run` with the size the buffers were made for, and comes back with `alpha` filled
// in.
struct PngHeader {
  png_uint_32 width = 0, height = 0;
  bool alpha = false;
};

// Decodes into `rows` (height pointers into a width * 4 buffer for the size
// the header gave) as 8-bit RGBA, and tells whether the file carries alpha.
// False with src->error set on failure.
bool png_run(PngSource* src, PngHeader* out, png_bytep* rows) {
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, src, png_fail, png_ignore_warning);
  if (!png) {
    std::snprintf(src->error, sizeof src->error, "out of memory");
    return false;
  }
  png_infop info = png_create_info_struct(png);
  // Each `png_error` below lands here. Both pointers were set before `setjmp` and are not changed
  // until the final destroy, so their values still hold after a jump. When `info` is null no error
  // was recorded, hence the fallback text.
  if (!info || setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, info ? &info : nullptr, nullptr);
    if (!src->error[0]) std::snprintf(src->error, sizeof src->error, "out of memory");
    return false;
  }
  png_set_read_fn(png, src, png_read_bytes);
  png_set_chunk_malloc_max(png, kPngChunkLimit);
  // Lifts libpng's own default limits on width and height up to the format's maximum, since
  // judging the size is left to the caller.
  png_set_user_limits(png, 0x7fffffff, 0x7fffffff);
  png_read_info(png, info);
  // The row pointers were laid out for the size in `out`; a larger image would be written past the
  // end of the buffer.
  if (png_get_image_width(png, info) != out->width || png_get_image_height(png, info) != out->height)
    png_error(png, "image size changed");
  // Asked before the transforms are applied: `png_read_update_info` rewrites the colour type in
  // `info`, after which the file's own layout can no longer be told.
  out->alpha = (png_get_color_type(png, info) & PNG_COLOR_MASK_ALPHA) != 0 || png_get_valid(png, info, PNG_INFO_tRNS) != 0;
  // Together these bring every colour type to four 8-bit channels. A 1-bit grey pixel, for
  // example, is widened to 8 bits, tripled to RGB and given alpha 255; the filler is added only
  // where there is no alpha channel yet.
  png_set_expand(png);
  png_set_strip_16(png);
  png_set_gray_to_rgb(png);
  png_set_filler(png, 0xff, PNG_FILLER_AFTER);
  png_set_interlace_handling(png);
  png_read_update_info(png, info);
  // The last check before pixels are written: each row pointer has room for exactly `width * 4`
  // bytes.
  if (png_get_rowbytes(png, info) != png_size_t(out->width) * 4) png_error(png, "unexpected row layout");
  png_read_image(png, rows);
  png_destroy_read_struct(&png, &info, nullptr);
  return true;
}

// The caller must make sure that `at + 4` lies within the view. Going through `uint8_t` keeps a
// byte above 0x7f from being sign-extended: 00 00 06 00 gives 1536.
std::uint32_t big_endian32(std::string_view b, std::size_t at) {
  return (std::uint32_t(std::uint8_t(b[at])) << 24) | (std::uint32_t(std::uint8_t(b[at + 1])) << 16) |
         (std::uint32_t(std::uint8_t(b[at + 2])) << 8) | std::uint32_t(std::uint8_t(b[at + 3]));
}

// The size comes from IHDR, which must be the first chunk: nothing else is
// read before the size has been checked.
util::Result<Prepared> prepare_png(std::string_view bytes) {
  if (bytes.size() < 8 || !bytes.starts_with("\x89PNG\r\n\x1a\n")) return util::fail("not a PNG file");
  // Signature 8, chunk length 4, type 4, IHDR data 13 and checksum 4 make 33 bytes, so the fixed
  // offsets read below are in range.
  if (bytes.size() < 33) return util::fail("unexpected end of file");
  if (bytes.substr(12, 4) != "IHDR" || big_endian32(bytes, 8) != 13) return util::fail("IHDR is not the first chunk");
  PngHeader header{big_endian32(bytes, 16), big_endian32(bytes, 20), false};
  if (header.width == 0 || header.height == 0 || header.width > PNG_UINT_31_MAX || header.height > PNG_UINT_31_MAX)
    return util::fail("invalid image size in IHDR");
  Prepared p{header.width, header.height, {}};
  p.decode = [bytes, header]() -> util::Result<Pixels> {
    // Widened to `size_t` before multiplying, as the product can exceed 32 bits. A 1536 by 2288
    // sheet takes 14,057,472 bytes.
    Pixels out{false, std::vector<std::uint8_t>(std::size_t(header.width) * header.height * 4)};
    std::vector<png_bytep> rows(header.height);
    for (png_uint_32 y = 0; y < header.height; ++y) rows[y] = out.rgba.data() + std::size_t(y) * header.width * 4;
    PngSource src{reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()};
    PngHeader read = header;
    if (!png_run(&src, &read, rows.data())) return util::fail(std::string(src.error));
    out.has_alpha = read.alpha;
    return out;
  };
  return p;
}

// ---- JPEG ----

struct PetJpegHandle {
  // Held through a `shared_ptr` because `std::function` needs a copyable closure; the handle is
  // destroyed with the last copy.
  tjhandle h = nullptr;
  ~PetJpegHandle() {
    if (h) tjDestroy(h);
  }
};

util::Result<Prepared> prepare_jpeg(std::string_view bytes) {
  auto handle = std::make_shared<PetJpegHandle>();
  handle->h = tjInitDecompress();
  if (!handle->h) return util::fail(std::string(tjGetErrorStr2(nullptr)));
  int w = 0, h = 0, subsamp = 0, colorspace = 0;
  auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  if (tjDecompressHeader3(handle->h, data, static_cast<unsigned long>(bytes.size()), &w, &h, &subsamp, &colorspace) != 0)
    return util::fail(std::string(tjGetErrorStr2(handle->h)));
  Prepared p{std::uint32_t(w), std::uint32_t(h), {}};
  p.decode = [bytes, handle, w, h]() -> util::Result<Pixels> {
    Pixels out{false, std::vector<std::uint8_t>(std::size_t(w) * h * 4)};
    // A pitch of 0 means rows packed at `w * 4` bytes, which is how the buffer is sized. TurboJPEG
    // fills the alpha byte with 255, so the pixels are opaque although `has_alpha` stays false.
    if (tjDecompress2(handle->h, reinterpret_cast<const unsigned char*>(bytes.data()),
                      static_cast<unsigned long>(bytes.size()), out.rgba.data(), w, 0, h, TJPF_RGBA, 0) != 0)
      return util::fail(std::string(tjGetErrorStr2(handle->h)));
    return out;
  };
  return p;
}

// ---- WebP (still or animated: the first frame on a transparent canvas) ----

std::string vp8_status_text(VP8StatusCode code) {
  switch (code) {
    case VP8_STATUS_OUT_OF_MEMORY: return "out of memory";
    case VP8_STATUS_INVALID_PARAM: return "invalid parameter";
    case VP8_STATUS_BITSTREAM_ERROR: return "invalid WebP bitstream";
    case VP8_STATUS_UNSUPPORTED_FEATURE: return "unsupported WebP feature";
    case VP8_STATUS_SUSPENDED: return "WebP decoding suspended";
    case VP8_STATUS_USER_ABORT: return "WebP decoding aborted";
    case VP8_STATUS_NOT_ENOUGH_DATA: return "not enough WebP data";
    default: return "WebP error";
  }
}

// For an animated file the features give the canvas size, not that of the first frame, so `decode`
// has to place the frame itself.
util::Result<Prepared> prepare_webp(std::string_view bytes) {
  WebPBitstreamFeatures features{};
  auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
  if (auto status = WebPGetFeatures(data, bytes.size(), &features); status != VP8_STATUS_OK)
    return util::fail(vp8_status_text(status));
  Prepared p{std::uint32_t(features.width), std::uint32_t(features.height), {}};
  bool alpha = features.has_alpha != 0;
  p.decode = [bytes, alpha, w = p.width, h = p.height]() -> util::Result<Pixels> {
    WebPData whole{reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()};
    std::unique_ptr<WebPDemuxer, void (*)(WebPDemuxer*)> demux(WebPDemux(&whole), WebPDemuxDelete);
    if (!demux) return util::fail("invalid or truncated WebP data");
    if (WebPDemuxGetI(demux.get(), WEBP_FF_CANVAS_WIDTH) != w || WebPDemuxGetI(demux.get(), WEBP_FF_CANVAS_HEIGHT) != h)
      return util::fail("WebP canvas size changed");
    WebPIterator frame{};
    // Frames count from 1; asking for 0 would give the last one.
    if (!WebPDemuxGetFrame(demux.get(), 1, &frame)) return util::fail("WebP has no frame");
    // The buffer starts zeroed, so whatever the frame does not cover stays transparent.
    Pixels out{alpha, std::vector<std::uint8_t>(std::size_t(w) * h * 4)};
    // Signs are checked before the casts to unsigned. On a canvas 100 wide, a frame 80 wide at x
    // 20 fits, while one 90 wide would end at 110 and is refused.
    bool placed = frame.x_offset >= 0 && frame.y_offset >= 0 && frame.width > 0 && frame.height > 0 &&
                  std::uint32_t(frame.x_offset + frame.width) <= w && std::uint32_t(frame.y_offset + frame.height) <= h;
    bool ok = false;
    if (placed) {
      std::size_t stride = std::size_t(w) * 4;
      // The frame is decoded straight into its place, using the canvas's stride. On a canvas 1536
      // wide, a frame at (192, 208) starts at byte 208 * 6144 + 192 * 4 = 1,278,720, and `room` is
      // what remains from there.
      std::uint8_t* at = out.rgba.data() + std::size_t(frame.y_offset) * stride + std::size_t(frame.x_offset) * 4;
      std::size_t room = out.rgba.size() - std::size_t(at - out.rgba.data());
      ok = WebPDecodeRGBAInto(frame.fragment.bytes, frame.fragment.size, at, room, int(stride)) != nullptr;
    }
    // The iterator must be released before the demuxer is deleted, so both failures are kept in
    // flags and returned only after this.
    WebPDemuxReleaseIterator(&frame);
    if (!placed) return util::fail("WebP frame lies outside the canvas");
    if (!ok) return util::fail("invalid WebP frame");
    return out;
  };
  return p;
}

// ---- GIF (the first image only) ----

struct GifSource {
  std::string_view bytes;
  std::size_t pos = 0;
};

// Hands out at most what is left and returns the count; giflib treats a count below the one it
// asked for as a read error.
int gif_read_bytes(GifFileType* gif, GifByteType* out, int n) {
  auto* src = static_cast<GifSource*>(gif->UserData);
  std::size_t take = std::min<std::size_t>(std::size_t(std::max(n, 0)), src->bytes.size() - src->pos);
  std::memcpy(out, src->bytes.data() + src->pos, take);
  src->pos += take;
  return int(take);
}

struct GifCloser {
  void operator()(GifFileType* gif) const {
    int err = 0;
    DGifCloseFile(gif, &err);
  }
};
using GifPtr = std::unique_ptr<GifFileType, GifCloser>;

// giflib keeps the address of `src` for its later reads, so `src` must outlive the returned
// pointer and stay where it is. Callers declare it first, so it is destroyed last. Opening already
// reads the screen size.
util::Result<GifPtr> gif_open(GifSource& src) {
  int err = 0;
  GifPtr gif(DGifOpen(&src, gif_read_bytes, &err));
  if (!gif) return util::fail(std::string(GifErrorString(err) ? GifErrorString(err) : "GIF error"));
  return gif;
}

std::string gif_error(const GifFileType* gif) {
  const char* text = GifErrorString(gif->Error);
  return text ? text : "GIF error";
}

// Walks the records up to the first image, remembering the transparent index on the way, then
// paints that image onto a transparent canvas of the screen's size.
util::Result<Pixels> gif_first_frame(std::string_view bytes) {
  GifSource src{bytes};
  auto gif = TRY(gif_open(src));
  const std::uint32_t w = std::uint32_t(std::max(gif->SWidth, 0)), h = std::uint32_t(std::max(gif->SHeight, 0));
  int transparent = NO_TRANSPARENT_COLOR;
  for (;;) {
    GifRecordType type = UNDEFINED_RECORD_TYPE;
    if (DGifGetRecordType(gif.get(), &type) == GIF_ERROR) return util::fail(gif_error(gif.get()));
    if (type == TERMINATE_RECORD_TYPE) return util::fail("GIF has no image");
    if (type == EXTENSION_RECORD_TYPE) {
      int code = 0;
      GifByteType* ext = nullptr;
      if (DGifGetExtension(gif.get(), &code, &ext) == GIF_ERROR) return util::fail(gif_error(gif.get()));
      // The first byte of an extension block is its length and the data follows. A later control
      // block that parses replaces an earlier one, so the last before the image counts.
      if (code == GRAPHICS_EXT_FUNC_CODE && ext && ext[0] >= 4) {
        GraphicsControlBlock gcb{};
        if (DGifExtensionToGCB(ext[0], ext + 1, &gcb) == GIF_OK) transparent = gcb.TransparentColor;
      }
      // All sub-blocks must be consumed up to the terminator, which sets `ext` to null; otherwise
      // the next record type would be read from the middle of extension data.
      while (ext) {
        if (DGifGetExtensionNext(gif.get(), &ext) == GIF_ERROR) return util::fail(gif_error(gif.get()));
      }
      continue;
    }
    if (type != IMAGE_DESC_RECORD_TYPE) continue;
    if (DGifGetImageDesc(gif.get()) == GIF_ERROR) return util::fail(gif_error(gif.get()));
    break;
  }
  const GifImageDesc& d = gif->Image;
  // The image's own colour map takes precedence over the shared one.
  const ColorMapObject* map = d.ColorMap ? d.ColorMap : gif->SColorMap;
  if (!map || !map->Colors) return util::fail("GIF image has no colour map");
  if (d.Width <= 0 || d.Height <= 0) return util::fail("GIF image is empty");
  Pixels out{transparent != NO_TRANSPARENT_COLOR, std::vector<std::uint8_t>(std::size_t(w) * h * 4)};
  std::vector<GifPixelType> line(std::size_t(d.Width));
  // Clips to the canvas: an image 8 wide at Left 10 on a canvas 12 wide keeps only columns 10 and
  // 11.
  auto put_row = [&](int row) {
    long y = long(d.Top) + row;
    if (y < 0 || y >= long(h)) return;
    for (int i = 0; i < d.Width; ++i) {
      long x = long(d.Left) + i;
      if (x < 0 || x >= long(w)) continue;
      int index = line[std::size_t(i)];
      // Skipped pixels keep their zero alpha. Without a transparent colour the value is -1, which
      // no index equals.
      if (index == transparent) continue;
      std::uint8_t* px = out.rgba.data() + (std::size_t(y) * w + std::size_t(x)) * 4;
      // An index beyond the colour map leaves the zeroed colour in place and becomes opaque black.
      if (index < map->ColorCount) {
        px[0] = map->Colors[index].Red;
        px[1] = map->Colors[index].Green;
        px[2] = map->Colors[index].Blue;
      }
      px[3] = 0xff;
    }
  };
  // Lines come from one compressed stream, so a line outside the canvas must still be read to
  // reach the next.
  auto read_row = [&](int row) -> util::Status {
    if (DGifGetLine(gif.get(), line.data(), d.Width) == GIF_ERROR) return util::fail(gif_error(gif.get()));
    put_row(row);
    return {};
  };
  if (d.Interlace) {
    // Interlaced lines arrive in four passes. For height 10 these are rows 0 and 8, then 4, then 2
    // and 6, then 1, 3, 5, 7 and 9.
    constexpr int start[] = {0, 4, 2, 1}, step[] = {8, 8, 4, 2};
    for (int pass = 0; pass < 4; ++pass)
      for (int row = start[pass]; row < d.Height; row += step[pass]) TRY(read_row(row));
  } else {
    for (int row = 0; row < d.Height; ++row) TRY(read_row(row));
  }
  return out;
}

// This decoder serves only to read the screen size and closes on return; `decode` starts again
// from the first byte.
util::Result<Prepared> prepare_gif(std::string_view bytes) {
  GifSource src{bytes};
  auto gif = TRY(gif_open(src));
  Prepared p{std::uint32_t(std::max(gif->SWidth, 0)), std::uint32_t(std::max(gif->SHeight, 0)), {}};
  p.decode = [bytes] { return gif_first_frame(bytes); };
  return p;
}

// ---- AVIF ----
// The AVIF decoder brings a score of codec libraries with it; it is loaded the
// first time a sheet in this format is read.

struct AvifApi {
  // Types are taken from the header's declarations, so each pointer keeps the library's exact
  // signature without the program linking to it.
  decltype(&avifDecoderCreate) decoder_create;
  decltype(&avifDecoderDestroy) decoder_destroy;
  decltype(&avifDecoderSetIOMemory) decoder_set_io_memory;
  decltype(&avifDecoderParse) decoder_parse;
  decltype(&avifDecoderNextImage) decoder_next_image;
  decltype(&avifResultToString) result_to_string;
  decltype(&avifRGBImageSetDefaults) rgb_image_set_defaults;
  decltype(&avifImageYUVToRGB) image_yuv_to_rgb;
};

util::Result<AvifApi> load_avif_api() {
  auto lib = TRY(platform::SharedLibrary::load(kAvifSoname));
  AvifApi api{};
  api.decoder_create = TRY(lib.function<decltype(avifDecoderCreate)>("avifDecoderCreate"));
  api.decoder_destroy = TRY(lib.function<decltype(avifDecoderDestroy)>("avifDecoderDestroy"));
  api.decoder_set_io_memory = TRY(lib.function<decltype(avifDecoderSetIOMemory)>("avifDecoderSetIOMemory"));
  api.decoder_parse = TRY(lib.function<decltype(avifDecoderParse)>("avifDecoderParse"));
  api.decoder_next_image = TRY(lib.function<decltype(avifDecoderNextImage)>("avifDecoderNextImage"));
  api.result_to_string = TRY(lib.function<decltype(avifResultToString)>("avifResultToString"));
  api.rgb_image_set_defaults = TRY(lib.function<decltype(avifRGBImageSetDefaults)>("avifRGBImageSetDefaults"));
  api.image_yuv_to_rgb = TRY(lib.function<decltype(avifImageYUVToRGB)>("avifImageYUVToRGB"));
  return api;
}

// The static is initialised once, even when threads race for it, and keeps a failure too: later
// calls get the same error without another attempt to load.
util::Result<const AvifApi*> avif_api() {
  static const util::Result<AvifApi> api = load_avif_api();
  if (!api) return util::fail(api.error());
  return &*api;
}

util::Result<Prepared> prepare_avif(std::string_view bytes) {
  const AvifApi* avif = TRY(avif_api());
  std::shared_ptr<avifDecoder> dec(avif->decoder_create(), [avif](avifDecoder* d) { avif->decoder_destroy(d); });
  if (!dec) return util::fail("out of memory");
  dec->maxThreads = 1;
  dec->ignoreExif = AVIF_TRUE;
  dec->ignoreXMP = AVIF_TRUE;
  // The decoder reads from this memory without copying it, both here and again when `decode` runs.
  auto r = avif->decoder_set_io_memory(dec.get(), reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  if (r == AVIF_RESULT_OK) r = avif->decoder_parse(dec.get());
  if (r != AVIF_RESULT_OK) return util::fail(std::string(avif->result_to_string(r)));
  Prepared p{dec->image->width, dec->image->height, {}};
  // Meant for one call: `avifDecoderNextImage` moves the shared decoder on, so a second call would
  // ask for the following frame and fail on a still image.
  p.decode = [dec, avif]() -> util::Result<Pixels> {
    if (auto r = avif->decoder_next_image(dec.get()); r != AVIF_RESULT_OK)
      return util::fail(std::string(avif->result_to_string(r)));
    const avifImage* img = dec->image;
    Pixels out{dec->alphaPresent == AVIF_TRUE, std::vector<std::uint8_t>(std::size_t(img->width) * img->height * 4)};
    avifRGBImage rgb;
    // Takes the size and the remaining settings from the image; the lines after it must then match
    // the buffer, with 8-bit RGBA in rows of `width * 4` bytes.
    avif->rgb_image_set_defaults(&rgb, img);
    rgb.format = AVIF_RGB_FORMAT_RGBA;
    rgb.depth = 8;
    rgb.pixels = out.rgba.data();
    rgb.rowBytes = img->width * 4;
    if (auto r = avif->image_yuv_to_rgb(img, &rgb); r != AVIF_RESULT_OK)
      return util::fail(std::string(avif->result_to_string(r)));
    return out;
  };
  return p;
}

// An `ftyp` box holds its size at 0, its type at 4, the major brand at 8, a version at 12 and
// compatible brands from 16. A box of 28 bytes thus has brands at 16, 20 and 24. The end is capped
// by the bytes at hand.
bool has_avif_brand(std::string_view b) {
  if (b.size() < 16 || b.substr(4, 4) != "ftyp") return false;
  std::uint32_t box = big_endian32(b, 0);
  if (box < 16) return false;
  std::size_t end = std::min<std::size_t>(box, b.size());
  auto brand = [](std::string_view x) { return x == "avif" || x == "avis"; };
  if (brand(b.substr(8, 4))) return true;
  for (std::size_t at = 16; at + 4 <= end; at += 4)
    if (brand(b.substr(at, 4))) return true;
  return false;
}

}  // namespace

std::string_view mime_type(Format format) {
  switch (format) {
    case Format::Png: return "image/png";
    case Format::Jpeg: return "image/jpeg";
    case Format::Gif: return "image/gif";
    case Format::WebP: return "image/webp";
    case Format::Avif: return "image/avif";
  }
  return "application/octet-stream";
}

// Content wins over the name, so a PNG called `pet.jpg` is read as PNG. The extension is consulted
// only when no signature matches.
util::Result<Format> detect(std::string_view b, const std::filesystem::path& path) {
  if (b.starts_with("\x89PNG\r\n\x1a\n")) return Format::Png;
  if (b.starts_with("\xFF\xD8\xFF")) return Format::Jpeg;
  if (b.starts_with("GIF87a") || b.starts_with("GIF89a")) return Format::Gif;
  // Bytes 4 to 7 hold the RIFF size, which is not looked at here.
  if (b.size() >= 12 && b.starts_with("RIFF") && b.substr(8, 4) == "WEBP") return Format::WebP;
  if (has_avif_brand(b)) return Format::Avif;
  std::string ext = path.extension().string();
  if (!ext.empty()) ext.erase(0, 1);
  ext = util::ascii_lower(ext);
  if (ext == "png") return Format::Png;
  if (ext == "jpg" || ext == "jpeg") return Format::Jpeg;
  if (ext == "gif") return Format::Gif;
  if (ext == "webp") return Format::WebP;
  if (ext == "avif") return Format::Avif;
  return util::fail("the image format could not be determined");
}

// The format is taken at its word: bytes that do not fit it fail in the chosen decoder.
util::Result<Prepared> prepare(Format format, std::string_view bytes) {
  switch (format) {
    case Format::Png: return prepare_png(bytes);
    case Format::Jpeg: return prepare_jpeg(bytes);
    case Format::Gif: return prepare_gif(bytes);
    case Format::WebP: return prepare_webp(bytes);
    case Format::Avif: return prepare_avif(bytes);
  }
  return util::fail("unsupported image format");
}

}  // namespace pets::sheet
