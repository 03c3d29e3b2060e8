// The index file's bytes read in place, for the callers that want one fact of
// a large index, or a few of its entries, without the library reading and
// hashing all of it. Only the layouts git writes by default (versions 2 and
// 3) are read; anything else is left to the library.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "git/handles.hpp"

struct git_repository;

namespace git {

struct IndexFileEntry {
  const unsigned char* stat = nullptr;  // ctime, mtime, dev, ino, mode, uid, gid, size, id, as stored
  std::string_view path;
  unsigned flags = 0;     // assume-valid, extended, stage and name length
  unsigned extended = 0;  // skip-worktree and intent-to-add; 0 without
  std::uint32_t mode() const;
  std::uint32_t word(std::size_t at) const;  // the 32-bit field at byte `at` of the stat data
};

class IndexFile {
 public:
  // The file mapped, its header checked; nothing when it is missing, not a
  // regular file, or not of version 2 or 3.
  static std::optional<IndexFile> map(const char* file);
  IndexFile(IndexFile&& other) noexcept;
  IndexFile& operator=(IndexFile&&) = delete;
  ~IndexFile();

  std::uint32_t version() const;
  std::uint32_t entry_count() const;
  // The trailing checksum, GIT_OID_RAWSZ bytes.
  const unsigned char* checksum() const;
  // The file's modification time, as the library keeps it to tell racy entries.
  std::int64_t mtime_seconds() const { return mtime_seconds_; }

  // Each entry in order, while `visit` answers true; false when one was
  // refused or the entries are malformed.
  bool for_each_entry(const std::function<bool(const IndexFileEntry&)>& visit) const;
  // Each extension after the entries (signature, data), while `visit` answers
  // true; false when one was refused or the layout is malformed.
  bool for_each_extension(const std::function<bool(std::string_view, std::string_view)>& visit) const;

 private:
  IndexFile(const unsigned char* bytes, std::size_t size, std::int64_t mtime)
      : bytes_(bytes), size_(size), mtime_seconds_(mtime) {}
  // Where the extensions start; nothing when the entries are malformed.
  std::optional<std::size_t> walk(const std::function<bool(const IndexFileEntry&)>* visit) const;

  const unsigned char* bytes_ = nullptr;
  std::size_t size_ = 0;
  std::int64_t mtime_seconds_ = 0;
  mutable std::optional<std::size_t> extensions_at_;  // once a walk has passed every entry
};

// A name the library's literal pathspec takes as exactly itself: no pattern,
// negation or comment character, no space it might trim.
bool plain_name(std::string_view name);

// Whether core.ignorecase is set (or cannot be read): paths then match
// without regard to case, which a literal narrowing does not follow.
bool repo_ignores_case(git_repository* repo);

// An index in memory with only what a diff narrowed to `spec` reads of the
// repository's index: the entries at or under that path and the attribute
// files of the folders above it. Nothing where the path or the index is
// anything but plain (a pattern, a conflict, a flagged or sparse entry, a
// submodule, a case-insensitive repository, an index the reader does not
// take): the caller then diffs with the whole index.
Index narrowed_index(git_repository* repo, std::string_view spec);

}  // namespace git
