// The folders a plugin may never keep its documents in nor be granted.
#pragma once
#include <filesystem>

namespace plugins::assets {

// `canonical` (links resolved) is "/", the user's home, or lies inside or
// above a folder that holds credentials or this application's state: the
// application home, the home's credential entries, CODEX_HOME, the keyring
// folder, /proc, /sys and /dev.
bool is_sensitive_directory(const std::filesystem::path& canonical);

}  // namespace plugins::assets
