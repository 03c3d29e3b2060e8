// SHA-256 over OpenSSL, for content hashes (script hashes of the served policy, ...).
#pragma once
#include <array>
#include <string>
#include <string_view>

namespace util {

using Sha256Digest = std::array<unsigned char, 32>;

Sha256Digest sha256(std::string_view bytes);

}  // namespace util
