#include "util/sha256.hpp"

// The digest's own routines, not the EVP interface: the first EVP digest loads
// OpenSSL's configuration and providers, some 2 MB of the library's pages
// resident for good in a desktop that hashes a few frames at start-up. These
// run the same assembly, without any of that.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/sha.h>


namespace util {

namespace {

std::string to_hex(const unsigned char* digest, unsigned len) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (unsigned i = 0; i < len; ++i) {
    out.push_back(hex[digest[i] >> 4]);
    out.push_back(hex[digest[i] & 0xF]);
  }
  return out;
}

SHA256_CTX* ctx_of(void* p) { return static_cast<SHA256_CTX*>(p); }

}  // namespace

std::string sha256_hex(std::string_view bytes) {
  Sha256 sha;
  sha.update(bytes);
  return sha.hex();
}

Sha256::Sha256() : ctx_(new SHA256_CTX) { SHA256_Init(ctx_of(ctx_)); }

Sha256::~Sha256() { delete ctx_of(ctx_); }

void Sha256::update(std::string_view bytes) { SHA256_Update(ctx_of(ctx_), bytes.data(), bytes.size()); }

std::string Sha256::hex() {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256_Final(digest, ctx_of(ctx_));
  return to_hex(digest, SHA256_DIGEST_LENGTH);
}

}  // namespace util
