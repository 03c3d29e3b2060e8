// Sprite-sheet images: the format told from the bytes, the size read from the
// header before any pixel is decoded, and the first frame decoded to 8-bit RGBA.
#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace pets::sheet {

enum class Format { Png, Jpeg, Gif, WebP, Avif };

// The content type of a format ("image/png", ...).
std::string_view mime_type(Format format);

// The format the content shows, else the one the file extension names
// (ASCII case ignored); fails when neither tells one.
util::Result<Format> detect(std::string_view bytes, const std::filesystem::path& path);

struct Pixels {
  // Whether the format carries alpha: PNG an alpha colour type or tRNS, WebP
  // its has-alpha feature, GIF a transparent index in the first frame, AVIF
  // an alpha plane, JPEG never.
  bool has_alpha = false;
  std::vector<std::uint8_t> rgba;  // width * height * 4, rows top to bottom
};

// A decoder prepared on the bytes (which must outlive it), its size read from
// the header alone.
struct Prepared {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::function<util::Result<Pixels>()> decode;
};

// Fails with the library's reason when the header cannot be read.
util::Result<Prepared> prepare(Format format, std::string_view bytes);

}  // namespace pets::sheet
