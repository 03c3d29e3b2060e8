// The staging rule for the files a launch makes for an agent (private homes,
// settings, prompt files): a folder created 0700 (an existing one must be a
// real folder and is narrowed to 0700), a file created exclusively 0600, never
// through a link.
#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/env.hpp"
#include "util/result.hpp"

namespace engine {

util::Status staging_private_dir(const std::filesystem::path& dir, bool with_parents);
// The open descriptor of a new private file.
util::Result<int> create_staging_file(const std::filesystem::path& path);
// All of `bytes`, retried on interrupts.
util::Status write_staging_bytes(int fd, std::string_view bytes);
util::Status write_staging_file(const std::filesystem::path& path, std::string_view bytes);
// One regular file's bytes into a new private file.
util::Status copy_staging_file(const std::filesystem::path& from, const std::filesystem::path& to);

// A channel variable's value trimmed of white space; none when unset or blank.
std::optional<std::string> staged_env_value(const platform::env::Environment& env, const std::string& key);

}  // namespace engine
