/*
 * Keeps a random key in a file and uses it with libsodium's secretbox to seal and unseal strings.
 * Callers normally get their key from key_for, which caches what load_or_create_key reads or
 * creates, and pass it to the seal functions. Those hold no state: each sealed string carries its
 * own nonce, so the key alone is enough to open it. The Base64 pair only wraps the binary pair.
 */
#include "platform/secret.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>

#include "platform/env.hpp"

namespace platform::secret {

namespace fs = std::filesystem;

namespace {

void ensure_sodium() {
  static const int rc = sodium_init();
  (void)rc;  // 1 (already initialised) and 0 are both fine; -1 leaves randombytes usable anyway
}

std::string errno_text() { return std::strerror(errno); }

util::Result<Key> read_key(const fs::path& key_file) {
  // O_NOFOLLOW refuses a key file that is itself a symbolic link.
  int fd = ::open(key_file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return util::fail("open key file " + key_file.string() + ": " + errno_text());
  Key key;
  std::size_t got = 0;
  unsigned char extra = 0;
  while (got < kKeySize) {
    ssize_t n = ::read(fd, key.bytes.data() + got, kKeySize - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += std::size_t(n);
  }
  // Tries for one byte past the key to notice a file that is too long: 33 bytes give got = 32 and
  // more = 1, which is refused just as 31 bytes are.
  ssize_t more = ::read(fd, &extra, 1);
  ::close(fd);
  if (got != kKeySize || more > 0) return util::fail("key file " + key_file.string() + " has the wrong size");
  return key;
}

}  // namespace

fs::path default_key_path() {
  fs::path base;
  if (auto x = platform::env::inherited("XDG_DATA_HOME"); x && !x->empty() && (*x)[0] == '/')
    base = *x;
  else
    base = fs::path(platform::env::home_dir()) / ".local" / "share";
  return base / "orvane-desk" / "seal.key";
}

util::Result<Key> load_or_create_key(const fs::path& key_file) {
  ensure_sodium();
  std::error_code ec;
  if (fs::exists(key_file, ec)) return read_key(key_file);
  auto dir = key_file.parent_path();
  if (!dir.empty() && !fs::exists(dir, ec)) {
    fs::create_directories(dir, ec);
    if (ec) return util::fail("mkdir " + dir.string() + ": " + ec.message());
    ::chmod(dir.c_str(), 0700);
  }
  // Written to a private sibling, then linked into place: link() never replaces
  // an existing file, so a key another process made first wins and is kept.
  Key key;
  randombytes_buf(key.bytes.data(), key.bytes.size());
  // The sibling shares the key's folder because link() cannot cross file systems.
  auto tmp = key_file;
  tmp += ".new-" + std::to_string(::getpid()) + "-" + std::to_string(randombytes_random());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return util::fail("create key file " + tmp.string() + ": " + errno_text());
  ::fchmod(fd, 0600);
  // Synced before the link, so the final name does not appear ahead of the key's bytes on disk.
  bool ok = ::write(fd, key.bytes.data(), key.bytes.size()) == ssize_t(key.bytes.size()) && ::fsync(fd) == 0;
  ::close(fd);
  if (!ok) {
    ::unlink(tmp.c_str());
    return util::fail("write key file " + tmp.string() + ": " + errno_text());
  }
  int rc = ::link(tmp.c_str(), key_file.c_str());
  // Saved at once, as the unlink below may overwrite errno.
  int link_errno = errno;
  ::unlink(tmp.c_str());
  sodium_memzero(key.bytes.data(), key.bytes.size());
  if (rc != 0 && link_errno != EEXIST)
    return util::fail("create key file " + key_file.string() + ": " + std::strerror(link_errno));
  // Reads the file back rather than using the key generated above: after EEXIST the file holds
  // another process's key, and both must end up with the same one.
  return read_key(key_file);
}

// The lock is held during loading, so threads asking together share one load. A failure is not
// cached and the next call tries again, while a cached key stays in use even if its file changes
// later.
util::Result<std::shared_ptr<const Key>> key_for(const fs::path& key_file) {
  static std::mutex mutex;
  static std::map<fs::path, std::shared_ptr<const Key>> keys;
  std::lock_guard lock(mutex);
  if (auto it = keys.find(key_file); it != keys.end()) return it->second;
  auto key = TRY(load_or_create_key(key_file));
  auto shared = std::make_shared<const Key>(key);
  keys.emplace(key_file, shared);
  return shared;
}

std::string seal(const Key& key, std::string_view plain) {
  ensure_sodium();
  // The layout is a 24-byte nonce, a 16-byte authentication tag, then cipher text as long as the
  // input: 5 bytes seal to 45.
  std::string out(crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES + plain.size(), '\0');
  auto* nonce = reinterpret_cast<unsigned char*>(out.data());
  randombytes_buf(nonce, crypto_secretbox_NONCEBYTES);
  crypto_secretbox_easy(nonce + crypto_secretbox_NONCEBYTES, reinterpret_cast<const unsigned char*>(plain.data()),
                        plain.size(), nonce, key.bytes.data());
  return out;
}

util::Result<std::string> unseal(const Key& key, std::string_view sealed) {
  ensure_sodium();
  // Keeps the two subtractions below from wrapping around. Exactly 40 bytes is valid and opens to
  // an empty string.
  if (sealed.size() < crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES)
    return util::fail("sealed data is too short");
  const auto* nonce = reinterpret_cast<const unsigned char*>(sealed.data());
  const auto* box = nonce + crypto_secretbox_NONCEBYTES;
  std::size_t box_len = sealed.size() - crypto_secretbox_NONCEBYTES;
  std::string plain(box_len - crypto_secretbox_MACBYTES, '\0');
  // Fails for altered data as well as for a different key; the two cannot be told apart.
  if (crypto_secretbox_open_easy(reinterpret_cast<unsigned char*>(plain.data()), box, box_len, nonce,
                                 key.bytes.data()) != 0)
    return util::fail("sealed data cannot be opened with this key");
  return plain;
}

std::string seal_base64(const Key& key, std::string_view plain) {
  auto bytes = seal(key, plain);
  // The computed length includes a terminating NUL, 61 for 45 sealed bytes, and the resize below
  // cuts it back to 60.
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(std::strlen(out.c_str()));
  return out;
}

util::Result<std::string> unseal_base64(const Key& key, std::string_view text) {
  ensure_sodium();
  // Decoded Base64 is never longer than its text, so this size is enough.
  std::string bytes(text.size(), '\0');
  std::size_t len = 0;
  // No characters are set to be ignored and no end pointer is passed, so a line break or trailing
  // text makes decoding fail.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(bytes.data()), bytes.size(), text.data(), text.size(),
                        nullptr, &len, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0)
    return util::fail("sealed data is not valid Base64");
  bytes.resize(len);
  return unseal(key, bytes);
}

}  // namespace platform::secret
