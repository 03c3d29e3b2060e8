// SHA-256 digests as 64 lower-case hexadecimal characters: the frame hashes,
// the accepted-frame signatures and every other digest the application stores.
#pragma once
#include <string>
#include <string_view>

namespace util {

// The digest of the bytes, whole.
std::string sha256_hex(std::string_view bytes);

// The same digest fed in pieces: update() any number of times, then hex() once.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(std::string_view bytes);
  std::string hex();

 private:
  void* ctx_;  // SHA256_CTX, kept out of this header
};

}  // namespace util
