#include "util/sha256.hpp"

#include <openssl/evp.h>

namespace util {

Sha256Digest sha256(std::string_view bytes) {
  Sha256Digest out{};
  unsigned len = 0;
  EVP_Digest(bytes.data(), bytes.size(), out.data(), &len, EVP_sha256(), nullptr);
  return out;
}

}  // namespace util
