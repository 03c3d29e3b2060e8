// Sprite sheets made by the tests: one RGBA picture and its encodings.
#pragma once
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace pet_fixtures {

struct Picture {
  std::uint32_t width = 1536, height = 2288;
  std::vector<std::uint8_t> rgba;  // transparent unless drawn
  Picture();
  Picture(std::uint32_t w, std::uint32_t h);
  // Fills cell (row, column) of the 192 x 208 grid with an opaque colour.
  void draw_cell(int row, int column);
  void set_alpha(std::uint32_t x, std::uint32_t y, std::uint8_t alpha);
  void fill_opaque();
};

// `padding`: that many bytes in a private ancillary chunk before the pixels,
// which decoders skip (a large file whose picture is the same).
std::string encode_png(const Picture& p, bool with_alpha = true, std::size_t padding = 0);
// Only the signature and IHDR: a header claiming this size, no pixels.
std::string png_header_only(std::uint32_t width, std::uint32_t height);
std::string encode_jpeg(const Picture& p);
std::string encode_webp(const Picture& p);
// Index 0 is the transparent colour when `transparent_index`, else it is black.
std::string encode_gif(const Picture& p, bool transparent_index);
std::string encode_avif(const Picture& p);

// A package folder: pet.json naming `sheet_path`, and the sheet bytes there
// when `sheet` is given.
void write_package(const std::filesystem::path& folder, const std::string& id, const std::string& sheet_path,
                   const std::string* sheet);
std::string manifest_text(const std::string& id, const std::string& sheet_path);

}  // namespace pet_fixtures
