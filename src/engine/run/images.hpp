// Image attachments: the pasted-images folder, loading references (files or data
// URLs) under one confinement rule, and the message forms engines take.
#pragma once
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace engine::images {

namespace fs = std::filesystem;

inline constexpr std::size_t kMaxImageBytes = 8 * 1024 * 1024;
// The base64 length of 8 MiB in whole groups, plus one group.
inline constexpr std::size_t kMaxBase64Chars = 11'184'816;

struct LoadedImage {
  std::string media_type;
  std::string data;  // standard base64 with padding
};

fs::path pasted_images_dir();
void clear_pasted_images();

// "png", "jpg", "jpeg", "gif", "webp" (already trimmed and lower-cased).
bool accepted_extension(std::string_view ext);
// By the lower-cased extension; "image/png" for anything unknown.
std::string_view media_type_for_extension(std::string_view ext);

std::optional<fs::path> image_path_from_reference(std::string_view reference, const fs::path& workspace);
util::Result<LoadedImage> load_image_reference(std::string_view reference, const fs::path& workspace);
// The same, with a file's bytes left as they are for a caller that encodes
// them where they go: `encoded` says whether `data` is base64 (a data URL's)
// or the file's bytes, which then come with room reserved for their base64
// and kImageRequestRoom more.
inline constexpr std::size_t kImageRequestRoom = 64 * 1024;
struct ImageBytes {
  std::string media_type;
  std::string data;
  bool encoded = false;
};
util::Result<ImageBytes> load_image_reference_bytes(std::string_view reference, const fs::path& workspace);

// The stream-JSON user message (one compact JSON line, no newline).
util::Result<std::string> user_content_blocks(std::string_view prompt, const std::vector<std::string>& references,
                                              const fs::path& workspace);
// A JSON array of content parts; none when every reference is blank.
util::Result<std::optional<std::string>> read_image_attachment(std::string_view prompt,
                                                               const std::vector<std::string>& references,
                                                               const fs::path& workspace);
// The prompt with the images of `references` listed after `marker`: the
// attached-files sentence, the agent's `instruction`, then each path.
std::string attachment_prompt(std::string_view prompt, const std::vector<std::string>& references,
                              const fs::path& workspace, std::string_view marker, std::string_view instruction);

util::Result<std::string> save_pasted_image(std::string_view base64, std::string_view extension);
util::Result<std::string> write_pasted_image(std::string_view bytes, std::string_view extension);
// A copy in the pasted-images folder of the image at `path`, which must lie
// under `roots` (files::confine_path) and be a regular file whose bytes carry
// an image signature; the copy takes the extension of what the bytes are.
util::Result<std::string> import_attachment(std::string_view path, const std::vector<fs::path>& roots);
// Copies of the picked files with an image's extension, in input order;
// skipped files are reported on standard error and left out.
std::vector<std::string> import_attachments(const std::vector<std::string>& paths, const std::vector<fs::path>& roots);

}  // namespace engine::images
