// The pi-family agent folder and the image blobs stored in it. pi and
// oh-my-pi ("omp") keep their credentials, models files and the images a user
// attached in one agent folder; the history shows those images through
// pi_family_image_data_url.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace simdjson::dom { class element; }

namespace engine::pi_family_auth {

// PI_CODING_AGENT_DIR when set and not empty (taken unchanged, for both
// engines), else ~/.pi/agent or ~/.omp/agent. Any other engine fails with
// "[PI_FAMILY_AUTH_ENGINE] unsupported engine: {engine}".
util::Result<std::filesystem::path> agent_home(std::string_view engine);

// Blobs larger than this are not shown (exactly this size is).
inline constexpr std::uintmax_t max_image_blob_bytes = 8 * 1024 * 1024;

// The image of a transcript content block as a data URL: inline Base64 data
// as it stands, or a "blob:sha256:<64 lower-case hex>" reference read from the
// agent folder's `blobs`. The media type is the block's `mimeType`, else
// "image/png". Every problem (another block type, a malformed reference, a
// missing, unreadable or oversized blob) gives nothing.
std::optional<std::string> pi_family_image_data_url(std::string_view engine, const simdjson::dom::element& block);

}  // namespace engine::pi_family_auth
