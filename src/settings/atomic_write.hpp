// The one way state files are written: a unique temporary sibling, synced, then
// renamed over the target, so readers only ever see a complete version.
#pragma once
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "util/result.hpp"

namespace settings {

struct AtomicWriteOptions {
  // A file that does not exist yet is created readable by the owner alone.
  // An existing target always keeps its own permission bits.
  bool owner_only = false;
};

// Pretty JSON (two-space indent, no trailing newline) written atomically.
util::Status write_json_atomic(const std::filesystem::path& path, const nlohmann::json& value,
                               AtomicWriteOptions options = {});
util::Status write_json_atomic(const std::filesystem::path& path, const nlohmann::ordered_json& value,
                               AtomicWriteOptions options = {});
// Any bytes written atomically (TOML, text files of agents).
util::Status write_bytes_atomic(const std::filesystem::path& path, std::string_view bytes,
                                AtomicWriteOptions options = {});

// A failed write: the step's message as above and the errno of the step that
// failed, for callers that answer a failure by its kind.
struct WriteFailure {
  int error = 0;
  std::string message;
};
std::expected<void, WriteFailure> write_bytes_atomic_reporting(const std::filesystem::path& path,
                                                               std::string_view bytes,
                                                               AtomicWriteOptions options = {});

// The pretty form every JSON state file is written in.
std::string pretty_json(const nlohmann::json& value);
std::string pretty_json(const nlohmann::ordered_json& value);

namespace detail {
// Names the next temporary sibling to try for a target file name. The real
// one is random; tests pass their own to plant files at the names it picks.
using TempNamer = std::function<std::string(const std::string& target_file_name)>;
util::Status write_bytes_atomic(const std::filesystem::path& path, std::string_view bytes,
                                AtomicWriteOptions options, const TempNamer& namer);
std::expected<void, WriteFailure> write_bytes_atomic_reporting(const std::filesystem::path& path,
                                                               std::string_view bytes, AtomicWriteOptions options,
                                                               const TempNamer& namer);
}  // namespace detail

}  // namespace settings
