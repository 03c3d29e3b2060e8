// Reading a workspace file for the editor pane, and a user's font file.
#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace db { class Db; }

namespace files {

inline constexpr std::size_t kTextLimit = 1'048'576;
inline constexpr std::size_t kBinaryProbe = 8'192;
inline constexpr std::uint64_t kImageLimit = 5'242'880;
inline constexpr std::uint64_t kFontLimit = 67'108'864;

struct FileContent {
  std::string kind;  // "text", "image" or "binary"
  std::optional<std::string> text;
  std::optional<std::string> data_url;
  bool truncated = false;
};

// The blocking worker of read_file: text up to the limit, images as a data URL,
// anything with a zero byte near the start as binary. Regular files only.
util::Result<FileContent> load_file_content(db::Db& db, std::string_view path);

// The whole font file in base64 after its signature check, for a path under
// the roots (confine_path, whose refusal it answers); its other failures are
// the codes "font.err.read_failed", "font.err.too_large", "font.err.unsupported".
util::Result<std::string> read_font_file(std::string_view path);

}  // namespace files
