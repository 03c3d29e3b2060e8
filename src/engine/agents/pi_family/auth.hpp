// The pi-family agent folder and what this desk edits or shows of it. pi and
// oh-my-pi ("omp") keep their credentials, models files and the images a user
// attached in one agent folder. Keys stay in the agents' own stores, in the
// agents' own form, since the agents read them there.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "engine/agents/pi_family/records.hpp"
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

// --- credentials -----------------------------------------------------------

// The key to store for a known provider: trimmed, not empty, on one line.
util::Result<std::string> validate_api_key(std::string_view provider_id, std::string_view key);

// pi's `auth.json`: nothing when the file is absent, else its object with its
// members in file order (unknown ones included).
util::Result<std::optional<nlohmann::ordered_json>> read_auth_json(const std::filesystem::path& path);

// Replaces `path` in one rename through a unique temporary sibling that is
// created without following links; missing folders are created 0700, a new
// file is 0600 and an existing one keeps its mode. Failures carry the
// "[PI_FAMILY_AUTH_WRITE] ..." texts.
util::Status write_file_atomic(const std::filesystem::path& path, std::string_view bytes);

// The three credential commands.
util::Result<pi_family::AuthListResult> pi_family_auth_list(std::string_view engine);
util::Status pi_family_auth_set_api_key(std::string_view engine, std::string_view provider_id, std::string_view key);
util::Status pi_family_auth_delete_credential(std::string_view engine, std::string_view provider_id);

// --- models files ----------------------------------------------------------

// "models.json" for pi, "models.yml" for omp, in the agent folder.
util::Result<std::filesystem::path> models_file_path(const std::filesystem::path& agent_folder, std::string_view engine);
// The starter text of the engine's format (YAML for omp, JSON for the others).
std::string_view models_template(std::string_view engine);
// pi's JSON with its "//" and "/* */" comments removed; strings are kept whole.
std::string strip_json_comments(std::string_view text);
// The parsed file, members in file order, once its shape holds; else the
// "[PI_FAMILY_MODELS_INVALID]" or "[PI_FAMILY_MODELS_SHAPE]" message. omp's text
// is YAML, every other engine's commented JSON.
util::Result<nlohmann::ordered_json> validate_models_config(std::string_view engine, std::string_view text);

// The two models-file commands.
util::Result<pi_family::ModelsConfigReadResult> pi_family_models_config_read(std::string_view engine);
util::Status pi_family_models_config_write(std::string_view engine, std::string_view text);

}  // namespace engine::pi_family_auth
