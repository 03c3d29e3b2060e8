#include "git/index_file.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <git2.h>
#include "platform/git2_on_use.hpp"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "platform/unique_fd.hpp"

namespace git {

namespace {

std::uint32_t read_be32(const unsigned char* p) {
  return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | p[3];
}

// Entries: 62 bytes of stat data, id and flags, two more of extended flags
// where flagged, the path and one to eight NULs to a multiple of eight.
constexpr std::size_t kEntryHead = 62;
constexpr unsigned kFlagExtended = 0x4000;
constexpr unsigned kFlagsNotPlain = 0xf000;  // assume-valid, extended, a conflict stage

}  // namespace

std::uint32_t IndexFileEntry::word(std::size_t at) const { return read_be32(stat + at); }
std::uint32_t IndexFileEntry::mode() const { return word(24); }

std::optional<IndexFile> IndexFile::map(const char* file) {
  platform::UniqueFd f{::open(file, O_RDONLY | O_CLOEXEC | O_NONBLOCK)};
  struct stat st;
  if (f.fd < 0 || ::fstat(f.fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 12 + GIT_OID_RAWSZ) return std::nullopt;
  const std::size_t size = static_cast<std::size_t>(st.st_size);
  void* mapped = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_POPULATE, f.fd, 0);
  if (mapped == MAP_FAILED) return std::nullopt;
  IndexFile index(static_cast<const unsigned char*>(mapped), size, st.st_mtim.tv_sec);
  if (std::memcmp(index.bytes_, "DIRC", 4) != 0 || (index.version() != 2 && index.version() != 3)) return std::nullopt;
  return index;
}

IndexFile::IndexFile(IndexFile&& other) noexcept
    : bytes_(std::exchange(other.bytes_, nullptr)),
      size_(other.size_),
      mtime_seconds_(other.mtime_seconds_),
      extensions_at_(other.extensions_at_) {}

IndexFile::~IndexFile() {
  if (bytes_) ::munmap(const_cast<unsigned char*>(bytes_), size_);
}

std::uint32_t IndexFile::version() const { return read_be32(bytes_ + 4); }
std::uint32_t IndexFile::entry_count() const { return read_be32(bytes_ + 8); }
const unsigned char* IndexFile::checksum() const { return bytes_ + size_ - GIT_OID_RAWSZ; }

std::optional<std::size_t> IndexFile::walk(const std::function<bool(const IndexFileEntry&)>* visit) const {
  const std::size_t end = size_ - GIT_OID_RAWSZ;
  const std::uint32_t count = entry_count();
  const bool extended_allowed = version() >= 3;
  std::size_t at = 12;
  for (std::uint32_t i = 0; i < count; ++i) {
    if (at + kEntryHead > end) return std::nullopt;
    IndexFileEntry entry;
    entry.stat = bytes_ + at;
    entry.flags = unsigned(bytes_[at + 60]) << 8 | bytes_[at + 61];
    std::size_t path = at + kEntryHead;
    if (entry.flags & kFlagExtended) {
      if (!extended_allowed || path + 2 > end) return std::nullopt;
      entry.extended = unsigned(bytes_[path]) << 8 | bytes_[path + 1];
      path += 2;
    }
    std::size_t length = entry.flags & 0xfff;
    if (length == 0xfff) {
      const void* nul = std::memchr(bytes_ + path, '\0', end - path);
      if (!nul) return std::nullopt;
      length = std::size_t(static_cast<const unsigned char*>(nul) - (bytes_ + path));
    } else if (path + length >= end || bytes_[path + length] != '\0') {
      return std::nullopt;
    }
    entry.path = std::string_view(reinterpret_cast<const char*>(bytes_ + path), length);
    if (visit && !(*visit)(entry)) return std::nullopt;
    at += ((path - at) + length + 8) & ~std::size_t(7);
  }
  extensions_at_ = at;
  return at;
}

bool IndexFile::for_each_entry(const std::function<bool(const IndexFileEntry&)>& visit) const {
  return walk(&visit).has_value();
}

bool IndexFile::for_each_extension(const std::function<bool(std::string_view, std::string_view)>& visit) const {
  auto start = extensions_at_ ? extensions_at_ : walk(nullptr);
  if (!start) return false;
  const std::size_t end = size_ - GIT_OID_RAWSZ;
  for (std::size_t at = *start; at + 8 <= end;) {
    std::string_view signature(reinterpret_cast<const char*>(bytes_ + at), 4);
    const std::size_t length = read_be32(bytes_ + at + 4);
    at += 8;
    if (length > end - at) return false;
    if (!visit(signature, std::string_view(reinterpret_cast<const char*>(bytes_ + at), length))) return false;
    at += length;
  }
  return true;
}

bool plain_name(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name)
    if (!(c >= 0x80 || std::isalnum(c) || std::string_view("._-+@,=%~").find(char(c)) != std::string_view::npos))
      return false;
  return true;
}

bool repo_ignores_case(git_repository* repo) {
  git_config* raw_config = nullptr;
  if (git_repository_config_snapshot(&raw_config, repo) != 0) return true;
  Config config(raw_config);
  int ignore_case = 0;
  int rc = git_config_get_bool(&ignore_case, config.get(), "core.ignorecase");
  return rc != GIT_ENOTFOUND && (rc != 0 || ignore_case);
}

namespace {

// Whether a diff would read nothing of this entry but its stage-0 stat data,
// id and mode: no flag the library acts on, and a file or a link.
bool plain_entry(const IndexFileEntry& e) {
  const std::uint32_t mode = e.mode();
  return !(e.flags & kFlagsNotPlain) && (mode == 0100644 || mode == 0100755 || mode == 0120000);
}

git_index_entry library_entry(const IndexFileEntry& e, const std::string& path, std::int64_t index_mtime) {
  git_index_entry out{};
  out.ctime = {std::int32_t(e.word(0)), e.word(4)};
  out.mtime = {std::int32_t(e.word(8)), e.word(12)};
  // An entry no older than the file that holds it may have changed within
  // the same tick after it was staged: with no time of its own the narrowed
  // index would pass it on its stat data alone, so the diff is made to
  // compare its content, as the library does for such an entry.
  if (out.mtime.seconds >= index_mtime) out.mtime = {0, 0};
  out.dev = e.word(16);
  out.ino = e.word(20);
  out.mode = e.mode();
  out.uid = e.word(28);
  out.gid = e.word(32);
  out.file_size = e.word(36);
  std::memcpy(out.id.id, e.stat + 40, GIT_OID_RAWSZ);
  out.path = path.c_str();
  return out;
}

}  // namespace

Index narrowed_index(git_repository* repo, std::string_view spec) {
  // A path of plain names, each exactly one folder or file.
  for (std::size_t at = 0;;) {
    const auto slash = spec.find('/', at);
    const auto name = spec.substr(at, slash == std::string_view::npos ? std::string_view::npos : slash - at);
    if (!plain_name(name) || name == "." || name == "..") return nullptr;
    if (slash == std::string_view::npos) break;
    at = slash + 1;
  }
  const char* gitdir = git_repository_path(repo);
  if (!gitdir || !git_repository_workdir(repo) || repo_ignores_case(repo)) return nullptr;
  auto file = IndexFile::map((std::string(gitdir) + "index").c_str());
  if (!file) return nullptr;
  // The attribute files the library would read for the path from the index.
  std::vector<std::string> attributes{".gitattributes"};
  for (auto slash = spec.find('/'); slash != std::string_view::npos; slash = spec.find('/', slash + 1))
    attributes.push_back(std::string(spec.substr(0, slash)) + "/.gitattributes");
  std::vector<IndexFileEntry> kept;
  const bool read = file->for_each_entry([&](const IndexFileEntry& e) {
    const bool wanted = (e.path.starts_with(spec) && (e.path.size() == spec.size() || e.path[spec.size()] == '/')) ||
                        std::find(attributes.begin(), attributes.end(), e.path) != attributes.end();
    // A conflict, flag or submodule anywhere in what is kept leaves the whole
    // diff to the library.
    if (wanted && !plain_entry(e)) return false;
    if (wanted) kept.push_back(e);
    return true;
  });
  // Extensions git may leave out of a reader's sight; one it must understand
  // (a split or sparse index) ends the narrowing.
  if (!read || !file->for_each_extension([](std::string_view signature, std::string_view) {
        return signature[0] >= 'A' && signature[0] <= 'Z';
      }))
    return nullptr;
  git_index* raw = nullptr;
  if (git_index_new(&raw) != 0) return nullptr;
  Index narrowed(raw);
  for (const auto& e : kept) {
    const std::string path(e.path);
    const git_index_entry entry = library_entry(e, path, file->mtime_seconds());
    if (git_index_add(narrowed.get(), &entry) != 0) return nullptr;
  }
  return narrowed;
}

}  // namespace git
