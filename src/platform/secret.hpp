// Sealing of secrets kept at rest (API keys in provider records and the like).
// Secret-box encryption under a random per-user key held in a file that only
// the owner can read, stored outside the data it protects. Data sealed under
// one key cannot be opened with another: unsealing then fails cleanly.
#pragma once
#include <array>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace platform::secret {

inline constexpr std::size_t kKeySize = 32;

struct Key {
  std::array<unsigned char, kKeySize> bytes{};
};

// $XDG_DATA_HOME/orvane-desk/seal.key when XDG_DATA_HOME is an absolute path,
// else ~/.local/share/orvane-desk/seal.key.
std::filesystem::path default_key_path();

// Reads the key file, creating it (0600, folder 0700) when it does not exist.
// An existing file is never overwritten; one of the wrong size is an error.
util::Result<Key> load_or_create_key(const std::filesystem::path& key_file);

// The key of that file, loaded once per process and path.
util::Result<std::shared_ptr<const Key>> key_for(const std::filesystem::path& key_file);

// Sealed bytes: a fresh nonce followed by the authenticated cipher text.
std::string seal(const Key& key, std::string_view plain);
util::Result<std::string> unseal(const Key& key, std::string_view sealed);

// The same with the sealed bytes as standard Base64 text.
std::string seal_base64(const Key& key, std::string_view plain);
util::Result<std::string> unseal_base64(const Key& key, std::string_view text);

}  // namespace platform::secret
