// Images of a DSH turn: loading the references, the check whether the host's
// settings already accept images for the model, and the prompt's content.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/run/record.hpp"
#include "util/result.hpp"

namespace engine::dsh_images {

struct LoadedImage {
  std::string media_type;
  std::string data;  // base64, or a file's bytes when not `encoded`
  std::optional<std::string> name;
  // A file's bytes are encoded only where the request is written, so the
  // image is never held as bytes, base64 and request text at once.
  bool encoded = true;
};

// The non-blank references in order, or one message naming every failure.
util::Result<std::vector<LoadedImage>> load_images(const std::vector<std::string>& references,
                                                   const std::filesystem::path& workspace);
// The name sent with a reference's image: its last path component ("/" or "\"),
// none for a data URL.
std::optional<std::string> image_name(std::string_view trimmed_reference);

struct ImageInputPlan {
  enum class Kind { Nothing, Mutation, Message };
  Kind kind = Kind::Nothing;
  RecordJson ops;             // Mutation: one settings operation
  std::int64_t revision = 0;  // Mutation: the namespace revision it was computed from
  std::string message;        // Message
};
ImageInputPlan plan_image_input(const RecordJson& providers, const RecordJson& describe, std::string_view provider,
                                std::string_view model);
RecordJson default_input_op(std::string_view provider);

// The prompt's content parts: the text part always, then one per image.
RecordJson prompt_content(std::string_view prompt, std::vector<LoadedImage> images);

// Appends the compact arguments of session/prompt, {"request": request}, to
// `out` with one reservation: `request` holds a null "content" member, whose
// place takes prompt_content(prompt, images) as its dump would read, each
// image encoded straight into place and let go once written.
void append_prompt_args(std::string& out, const RecordJson& request, std::string_view prompt,
                        std::vector<LoadedImage> images);

}  // namespace engine::dsh_images

namespace engine::lookups {

// The first entry of the host's provider list whose `provider` member is a
// string equal to `provider_id`.
const nlohmann::json* dsh_provider_entry(const nlohmann::json& providers, std::string_view provider_id);

}  // namespace engine::lookups
