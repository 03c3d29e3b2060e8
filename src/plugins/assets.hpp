// Folders granted to a plugin for its assets, and the folders a plugin may
// never keep its documents in nor be granted.
#pragma once
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "plugins/state.hpp"
#include "plugins/storage.hpp"
#include "util/result.hpp"

namespace plugins::assets {

// `canonical` (links resolved) is "/", the user's home, or lies inside or
// above a folder that holds credentials or this application's state: the
// application home, the home's credential entries, CODEX_HOME, the keyring
// folder, /proc, /sys and /dev.
bool is_sensitive_directory(const std::filesystem::path& canonical);


inline constexpr std::size_t kMaxAssetDirectories = 16;

// An absolute path whose every name is a plain, portable file name; ".."
// refused even where it would resolve to a valid folder.
util::Status validate_absolute_path(std::string_view path);
// A path that begins with the home as given, with that part replaced by the
// canonical home, so a home reached through a link checks as the folder it is.
std::filesystem::path with_canonical_home(const std::filesystem::path& path);

util::Result<AssetDirectoryGrant> grant_directory(const std::filesystem::path& state_path, const std::string& id,
                                                  std::string_view path);
util::Result<std::vector<AssetDirectoryGrant>> list_directories(const std::filesystem::path& state_path,
                                                                const std::string& id);
util::Status revoke_directory(const std::filesystem::path& state_path, const std::string& id,
                              const std::string& grant_id);
// The canonical path when it lies in the plugin's document folder or one of
// its granted folders.
util::Result<std::filesystem::path> validate_reveal_path(const std::filesystem::path& state_path,
                                                         const storage::StorageRoots& roots, const std::string& id,
                                                         std::string_view path);

}  // namespace plugins::assets
