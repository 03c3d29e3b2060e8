// The one way state files are written: a unique temporary sibling, synced, then
// renamed over the target, so readers only ever see a complete version.
#pragma once
#include <filesystem>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "util/result.hpp"

namespace settings {

struct AtomicWriteOptions {
  // A file that does not exist yet is created readable by the owner alone.
  // An existing target always keeps its own permission bits.
  bool owner_only = false;
};

// Pretty JSON (two-space indent) written atomically.
util::Status write_json_atomic(const std::filesystem::path& path, const nlohmann::json& value,
                               AtomicWriteOptions options = {});
util::Status write_json_atomic(const std::filesystem::path& path, const nlohmann::ordered_json& value,
                               AtomicWriteOptions options = {});
// Any bytes written atomically (TOML, text files of agents).
util::Status write_bytes_atomic(const std::filesystem::path& path, std::string_view bytes,
                                AtomicWriteOptions options = {});

}  // namespace settings
