#include "git/line_counts.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <git2.h>
#include "platform/git2_on_use.hpp"
#include "platform/mapped_read.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string_view>
#include <unordered_map>

#include "git/error.hpp"
#include "git/handles.hpp"
#include "platform/unique_fd.hpp"
#include "util/diag.hpp"

namespace git {

namespace {

constexpr std::uint64_t kMaxCountedBytes = 1'048'576;
constexpr std::uint64_t kMaxCountedLines = 100'000;
constexpr std::size_t kChunk = 16'384;

using Fd = platform::UniqueFd;

// The stat() before the open keeps FIFOs and devices from being opened; where
// the scan's lstat() has just found a regular file it is left out, what was
// opened being checked alike. `opened`, when given, receives what the open
// descriptor's fstat() found (st_ino 0 where the file was not opened).
std::optional<LineCount> count_untracked_lines_at(int folder, const char* name, bool known_regular = false,
                                                  struct stat* opened = nullptr);

// A regular file small enough to count.
bool countable(const struct stat& st);

using Counts = std::unordered_map<std::string, LineCount>;

struct CountWalk {
  Counts counts;
  LineCount* current = nullptr;
};

int count_file(const git_diff_delta* delta, float, void* payload) {
  auto& walk = *static_cast<CountWalk*>(payload);
  const char* path = delta->new_file.path;
  // By its bytes, as the rows it counts for keep their paths.
  std::string key = path ? std::string(path) : std::string();
  walk.current = &walk.counts[std::move(key)];
  return 0;
}

int count_line(const git_diff_delta*, const git_diff_hunk*, const git_diff_line* line, void* payload) {
  auto& walk = *static_cast<CountWalk*>(payload);
  if (!walk.current) return 0;
  if (line->origin == GIT_DIFF_LINE_ADDITION) ++walk.current->additions;
  if (line->origin == GIT_DIFF_LINE_DELETION) ++walk.current->deletions;
  return 0;
}

Counts diff_line_counts(git_diff* diff) {
  CountWalk walk;
  // The library maps working-tree files to read them, and one may be saved
  // shorter meanwhile.
  platform::mapped_read::Guard shortened_files;
  if (int rc = git_diff_foreach(diff, count_file, nullptr, nullptr, count_line, &walk); rc != 0)
    diag::error(diag::Component::git, "diff line-count walk failed: {}", error_text(rc).c_str());
  return std::move(walk.counts);
}

// Diff options narrowed to exactly the rows' paths: the counts are only read
// for those rows, and the diff then visits nothing else of a large tree.
struct ExactPaths {
  std::vector<const char*> pointers;
  git_diff_options options = GIT_DIFF_OPTIONS_INIT;
  explicit ExactPaths(const std::vector<GitFileEntry>& rows) {
    for (const auto& r : rows) pointers.push_back(r.path.c_str());
    options.pathspec.strings = const_cast<char**>(pointers.data());
    options.pathspec.count = pointers.size();
    options.flags |= GIT_DIFF_DISABLE_PATHSPEC_MATCH;
  }
};

void apply_counts(std::vector<GitFileEntry>& rows, const Counts& counts) {
  for (auto& row : rows) {
    auto it = counts.find(row.path);
    if (it == counts.end()) continue;
    row.additions = it->second.additions;
    row.deletions = it->second.deletions;
  }
}

}  // namespace

void count_staged(git_repository* repo, git_index* index, std::vector<GitFileEntry>& rows) {
  if (rows.empty()) return;
  Tree tree = head_tree(repo);
  ExactPaths narrow(rows);
  git_diff* raw = nullptr;
  if (git_diff_tree_to_index(&raw, repo, tree.get(), index, &narrow.options) != 0) return;
  Diff diff(raw);
  apply_counts(rows, diff_line_counts(diff.get()));
}

namespace {

// Whether a modified file's lines may be compared as its raw bytes: no
// attribute file anywhere the library would read one for it, and no line-ending
// conversion configured. Then the two sides are read once each and compared
// by the library's own line diff, without the per-file attribute and filter
// look-ups of a working-tree diff (each resolving the path and every
// .gitattributes above it, then mapping the file), which cost far more than
// the comparison on a tree of thousands of changes. Anything else takes the
// diff as before.
class RawContentCheck {
 public:
  RawContentCheck(git_repository* repo, git_index* index) {
    const char* workdir = git_repository_workdir(repo);
    const char* gitdir = git_repository_path(repo);
    if (!workdir || !gitdir || !index) return;
    root_ = workdir;
    if (exists(std::filesystem::path(gitdir) / "info" / "attributes")) return;
    git_config* raw_config = nullptr;
    if (git_repository_config_snapshot(&raw_config, repo) != 0) return;
    Config config(raw_config);
    // core.autocrlf: true or input converts; a broken value is left to the library.
    int autocrlf = 0;
    if (int rc = git_config_get_bool(&autocrlf, config.get(), "core.autocrlf"); rc != GIT_ENOTFOUND && (rc != 0 || autocrlf))
      return;
    git_config_entry* entry = nullptr;
    if (git_config_get_entry(&entry, config.get(), "core.attributesfile") != GIT_ENOTFOUND) {
      git_config_entry_free(entry);
      return;
    }
    if (found_in_search_path(GIT_CONFIG_LEVEL_XDG, "attributes") ||
        found_in_search_path(GIT_CONFIG_LEVEL_SYSTEM, "gitattributes"))
      return;
    // Attribute files are also read from the index.
    for (std::size_t i = 0, n = git_index_entrycount(index); i < n; ++i) {
      const git_index_entry* e = git_index_get_byindex(index, i);
      std::string_view path = e && e->path ? e->path : "";
      if (path == ".gitattributes" || path.ends_with("/.gitattributes")) return;
    }
    plain_ = true;
  }

  // Whether no attribute file but a working-tree folder's could apply; which
  // folders hold one is then asked of a FolderCursor per file.
  bool plain() const { return plain_; }

  // Anything there but a plain absence counts as present.
  static bool exists(int folder, const char* name) {
    struct stat st;
    return ::fstatat(folder, name, &st, AT_SYMLINK_NOFOLLOW) == 0 || (errno != ENOENT && errno != ENOTDIR);
  }
  static bool exists(const std::filesystem::path& p) { return exists(AT_FDCWD, p.c_str()); }

 private:
  static bool found_in_search_path(git_config_level_t level, const char* name) {
    git_buf dirs = GIT_BUF_INIT;
    if (git_libgit2_opts(GIT_OPT_GET_SEARCH_PATH, level, &dirs) != 0) return true;
    std::string list = dirs.ptr ? std::string(dirs.ptr, dirs.size) : "";
    git_buf_dispose(&dirs);
    for (std::size_t at = 0; at <= list.size();) {
      std::size_t end = std::min(list.find(GIT_PATH_LIST_SEPARATOR, at), list.size());
      if (end > at && exists(std::filesystem::path(list.substr(at, end - at)) / name)) return true;
      at = end + 1;
    }
    return false;
  }

  bool plain_ = false;
  std::filesystem::path root_;
};

// One counting thread's way to the working tree's files: the folder of the
// last file stays open and the next file of the same folder is opened by its
// name in it, so the kernel resolves each file's folder once, not once for
// every call on it; the jobs come in path order, folder by folder.
class FolderCursor {
 public:
  explicit FolderCursor(std::filesystem::path root) : root_(std::move(root)) {}

  // The descriptor to open the file at and its name there: the file's folder
  // and its last component, or the working directory and the whole path where
  // the folder would not open.
  std::pair<int, const char*> at(const std::string& path) {
    std::size_t slash = path.rfind('/');
    std::string_view folder = slash == std::string::npos ? std::string_view() : std::string_view(path).substr(0, slash);
    if (!folder_fd_ || folder != folder_) {
      folder_.assign(folder);
      folder_fd_.emplace(::open((root_ / folder_).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    }
    if (folder_fd_->fd < 0) {
      whole_ = root_ / path;
      return {AT_FDCWD, whole_.c_str()};
    }
    return {folder_fd_->fd, path.c_str() + (slash == std::string::npos ? 0 : slash + 1)};
  }

  // True when no folder from the root down to the file's holds a
  // .gitattributes; the file's own folder is the one at() last opened.
  bool no_attribute_file(std::string_view path) {
    if (!folder_plain("")) return false;
    for (auto at = path.find('/'); at != std::string_view::npos; at = path.find('/', at + 1))
      if (!folder_plain(path.substr(0, at))) return false;
    return true;
  }

 private:
  bool folder_plain(std::string_view folder) {
    auto [it, fresh] = plain_.try_emplace(std::string(folder), false);
    if (fresh)
      it->second = folder_fd_ && folder_fd_->fd >= 0 && folder == folder_
                       ? !RawContentCheck::exists(folder_fd_->fd, ".gitattributes")
                       : !RawContentCheck::exists(root_ / folder / ".gitattributes");
    return it->second;
  }

  std::filesystem::path root_;
  std::string folder_;
  std::optional<Fd> folder_fd_;
  std::filesystem::path whole_;
  std::unordered_map<std::string, bool> plain_;
};

constexpr std::uint64_t kMaxRawCompared = 8 * 1'048'576;

int count_raw_line(const git_diff_delta*, const git_diff_hunk*, const git_diff_line* line, void* payload) {
  auto& count = *static_cast<LineCount*>(payload);
  if (line->origin == GIT_DIFF_LINE_ADDITION) ++count.additions;
  if (line->origin == GIT_DIFF_LINE_DELETION) ++count.deletions;
  return 0;
}

// The whole of a regular file of at most kMaxRawCompared bytes, or nothing;
// `st` receives what the open descriptor's fstat() found.
std::optional<std::string> read_regular_file(int folder, const char* name, struct stat& st) {
  Fd f{::openat(folder, name, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW)};
  if (f.fd < 0 || ::fstat(f.fd, &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<std::uint64_t>(st.st_size) > kMaxRawCompared)
    return std::nullopt;
  std::string out(static_cast<std::size_t>(st.st_size) + 1, '\0');
  std::size_t have = 0;
  for (;;) {
    ssize_t n = ::read(f.fd, out.data() + have, out.size() - have);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    have += static_cast<std::size_t>(n);
    if (have == out.size()) return std::nullopt;  // the file grew: the library's diff reads it
  }
  out.resize(have);
  return out;
}

// The counts of a modified file compared with its index blob as raw bytes;
// nothing where the library's diff must decide (not two regular files, too
// large, or equal bytes, where a mode change alone still makes a row).
std::optional<LineCount> count_raw_unstaged(git_odb* odb, const git_oid& blob_id, int folder, const char* name,
                                            const std::string& path, struct stat& st) {
  auto current = read_regular_file(folder, name, st);
  if (!current) return std::nullopt;
  git_odb_object* raw_blob = nullptr;
  if (git_odb_read(&raw_blob, odb, &blob_id) != 0) return std::nullopt;
  std::unique_ptr<git_odb_object, void (*)(git_odb_object*)> blob(raw_blob, ORVANE_GIT2(git_odb_object_free));
  if (git_odb_object_type(blob.get()) != GIT_OBJECT_BLOB || git_odb_object_size(blob.get()) > kMaxRawCompared)
    return std::nullopt;
  std::string_view before(static_cast<const char*>(git_odb_object_data(blob.get())), git_odb_object_size(blob.get()));
  if (before == *current) return std::nullopt;
  LineCount count;
  if (git_diff_buffers(before.data(), before.size(), path.c_str(), current->data(), current->size(), path.c_str(),
                       nullptr, nullptr, nullptr, nullptr, count_raw_line, &count) != 0)
    return std::nullopt;
  return count;
}

using Odb = std::unique_ptr<git_odb, void (*)(git_odb*)>;

Odb repository_odb(git_repository* repo) {
  git_odb* raw = nullptr;
  return Odb(repo && git_repository_odb(&raw, repo) == 0 ? raw : nullptr, ORVANE_GIT2(git_odb_free));
}

// The line counts of the untracked files of the last working tree counted,
// and of its modified files compared raw with their index blobs, for the
// next call on it: counting a file is opening and reading it, where
// telling that it is the file counted before takes one stat() beside its
// open folder, and the panel asks again and again about the same tree. A
// count is kept with the device, inode, size and both times of the file its
// descriptor read, and only where those times lie well before the call
// began: a later write, in place or by a file renamed over it, then moves
// the change time past them, even on a file system keeping whole seconds.
// One call holds the memo at a time (the others count afresh); it keeps only
// the files that call met, so removed files drop out.
struct CountedFile {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  timespec mtime{}, ctime{};
  std::optional<git_oid> blob;  // what a modified file was compared with; none for an untracked one
  std::optional<LineCount> count;
  std::uint64_t seen = 0;  // the last call that met the file

  static CountedFile of(const struct stat& st, std::optional<git_oid> blob, std::optional<LineCount> count) {
    return {st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim, blob, count};
  }
  bool same(const struct stat& st, const std::optional<git_oid>& with) const {
    auto eq = [](const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; };
    return dev == st.st_dev && ino == st.st_ino && size == st.st_size && eq(mtime, st.st_mtim) &&
           eq(ctime, st.st_ctim) && blob.has_value() == with.has_value() &&
           (!blob || git_oid_equal(&*blob, &*with));
  }
};

struct CountMemo {
  std::string workdir;
  std::unordered_map<std::string, CountedFile> files;
  std::uint64_t calls = 0;
  timespec started{};  // this call's start, as file times are kept

  // Whether a count of a file with these times stays true until they change.
  // Times with no fraction of a second may come from a file system keeping
  // whole seconds (or two), which gives a write just after the count the
  // same times; the margin then is wider.
  bool settled(const struct stat& st) const {
    const bool whole = st.st_mtim.tv_nsec == 0 && st.st_ctim.tv_nsec == 0;
    const time_t margin = whole ? 3 : 1;
    auto before = [&](const timespec& t) {
      return t.tv_sec + margin < started.tv_sec ||
             (t.tv_sec + margin == started.tv_sec && t.tv_nsec < started.tv_nsec);
    };
    return before(st.st_mtim) && before(st.st_ctim);
  }
};

std::mutex g_memo_mutex;
std::unique_ptr<CountMemo> g_memo;

// The memo for `workdir`, taken for this call: empty where the last one was
// another tree's or another call holds it.
std::unique_ptr<CountMemo> take_memo(const std::string& workdir) {
  std::unique_ptr<CountMemo> memo;
  {
    std::lock_guard lock(g_memo_mutex);
    memo = std::move(g_memo);
  }
  if (!memo || memo->workdir != workdir) {
    memo = std::make_unique<CountMemo>();
    memo->workdir = workdir;
  }
  ++memo->calls;
  ::clock_gettime(CLOCK_REALTIME, &memo->started);
  return memo;
}

void give_back_memo(std::unique_ptr<CountMemo> memo) {
  std::erase_if(memo->files, [&](const auto& kv) { return kv.second.seen != memo->calls; });
  std::lock_guard lock(g_memo_mutex);
  g_memo = std::move(memo);
}

// One file to count: an unstaged row compared with its index blob as raw
// bytes, or an untracked row's lines.
struct CountJob {
  GitFileEntry* row = nullptr;
  std::optional<git_oid> blob;  // none for an untracked row
  bool needs_diff = false;      // the raw compare could not decide
  bool regular = false;         // the scan's lstat() found a regular file
  std::optional<CountedFile> counted;  // a count the memo did not have, to keep
};

// The memo's entry for the job's row where it is this very file (`st`)
// compared with the job's blob (none for an untracked file), or null.
CountedFile* remembered(CountMemo& memo, const CountJob& job, const struct stat& st) {
  auto it = memo.files.find(job.row->path);
  return it != memo.files.end() && it->second.same(st, job.blob) ? &it->second : nullptr;
}

// An untracked file's lines, from the memo where it holds this very file.
// The memo is only read here, by every counting thread at once; each thread
// marks the entries of its own rows, which no other thread touches.
std::optional<LineCount> count_untracked(CountJob& job, int folder, const char* name, CountMemo* memo) {
  struct stat st;
  // Only a file the memo holds needs the stat() that tells it is the same.
  const bool looked = memo && memo->files.contains(job.row->path);
  if (looked) {
    // The stat() the count would start with, the open following a link alike.
    if (::fstatat(folder, name, &st, 0) != 0 || !countable(st)) return std::nullopt;
    if (CountedFile* kept = remembered(*memo, job, st)) {
      kept->seen = memo->calls;
      return kept->count;
    }
  }
  auto count = count_untracked_lines_at(folder, name, job.regular || looked, &st);
  if (memo && st.st_ino != 0 && memo->settled(st)) job.counted = CountedFile::of(st, std::nullopt, count);
  return count;
}

// A modified file's counts from its raw bytes, from the memo where it holds
// this very file compared with the same blob; nothing where the library's
// diff must decide.
std::optional<LineCount> count_modified(CountJob& job, git_odb* odb, int folder, const char* name,
                                        CountMemo* memo) {
  struct stat st;
  // Without following a link, as the file is opened.
  if (memo && !memo->files.empty() && ::fstatat(folder, name, &st, AT_SYMLINK_NOFOLLOW) == 0)
    if (CountedFile* kept = remembered(*memo, job, st)) {
      kept->seen = memo->calls;
      return kept->count;
    }
  st.st_ino = 0;
  auto count = count_raw_unstaged(odb, *job.blob, folder, name, job.row->path, st);
  if (count && memo && st.st_ino != 0 && memo->settled(st)) job.counted = CountedFile::of(st, job.blob, count);
  return count;
}

void run_count_job(CountJob& job, git_odb* odb, FolderCursor& cursor, CountMemo* memo) {
  auto& row = *job.row;
  auto [folder, name] = cursor.at(row.path);
  std::optional<LineCount> count;
  if (job.blob) {
    if (odb && cursor.no_attribute_file(row.path)) count = count_modified(job, odb, folder, name, memo);
    job.needs_diff = !count;
  } else {
    count = count_untracked(job, folder, name, memo);
  }
  if (count) {
    row.additions = count->additions;
    row.deletions = count->deletions;
  }
}

// Runs the jobs on the caller and its crew, each reading objects through its
// own repository; a helper without one takes no job.
void run_count_jobs(std::vector<CountJob>& jobs, git_repository* repo, const std::filesystem::path& root,
                    Crew* crew, CountMemo* memo) {
  std::atomic<std::size_t> next{0};
  // Runs of neighbours, so a thread's files mostly share its open folder.
  constexpr std::size_t kTake = 32;
  auto work = [&](std::size_t, git_repository* own) {
    if (!own) return;
    Odb odb = repository_odb(own);
    FolderCursor cursor(root);
    for (;;) {
      std::size_t from = next.fetch_add(kTake);
      if (from >= jobs.size()) return;
      for (std::size_t i = from, end = std::min(jobs.size(), from + kTake); i < end; ++i)
        run_count_job(jobs[i], odb.get(), cursor, memo);
    }
  };
  if (crew) crew->round(work, repo);
  else work(0, repo);
}

}  // namespace

// The counts of the unstaged and untracked rows. Modified files whose bytes
// may be compared raw and untracked files are read on a few threads; the
// rest of the unstaged rows take the library's diff, as one narrowed diff.
void count_worktree(git_repository* repo, git_index* index, GitStatus& status,
                    const std::vector<bool>& untracked_regular, const std::string& path,
                    std::optional<Crew>& crew) {
  const char* workdir = git_repository_workdir(repo);
  if (status.unstaged.empty() && (status.untracked.empty() || !workdir)) return;
  Odb odb = repository_odb(repo);
  std::vector<CountJob> jobs;
  std::vector<std::size_t> rest_at;
  if (!status.unstaged.empty()) {
    RawContentCheck raw(repo, index);
    for (std::size_t i = 0; i < status.unstaged.size(); ++i) {
      auto& row = status.unstaged[i];
      if (odb && workdir && row.status == "modified" && raw.plain()) {
        const git_index_entry* entry = git_index_get_bypath(index, row.path.c_str(), 0);
        if (entry && (entry->mode == GIT_FILEMODE_BLOB || entry->mode == GIT_FILEMODE_BLOB_EXECUTABLE)) {
          jobs.push_back({&row, entry->id, false, false, std::nullopt});
          continue;
        }
      }
      rest_at.push_back(i);
    }
  }
  if (workdir)
    for (std::size_t i = 0; i < status.untracked.size(); ++i)
      jobs.push_back({&status.untracked[i], std::nullopt, false, untracked_regular[i], std::nullopt});
  if (!crew && (jobs.size() >= kSpreadCountFiles || g_status_testing.always_spread.load()) && spread_threads() > 1)
    crew.emplace(path, spread_threads() - 1);
  std::unique_ptr<CountMemo> memo;
  if (workdir && !jobs.empty()) memo = take_memo(workdir);
  if (!jobs.empty()) run_count_jobs(jobs, repo, workdir ? workdir : "", crew ? &*crew : nullptr, memo.get());
  if (memo) {
    for (auto& job : jobs)
      if (job.counted) {
        job.counted->seen = memo->calls;
        memo->files.insert_or_assign(job.row->path, std::move(*job.counted));
      }
    give_back_memo(std::move(memo));
  }

  for (const auto& job : jobs)
    if (job.needs_diff) rest_at.push_back(std::size_t(job.row - status.unstaged.data()));
  if (rest_at.empty()) return;
  std::sort(rest_at.begin(), rest_at.end());
  std::vector<GitFileEntry> rest;
  for (auto i : rest_at) rest.push_back({status.unstaged[i].path, status.unstaged[i].status, std::nullopt, std::nullopt});
  ExactPaths narrow(rest);
  git_diff* raw_diff = nullptr;
  if (git_diff_index_to_workdir(&raw_diff, repo, index, &narrow.options) != 0) return;
  Diff diff(raw_diff);
  apply_counts(rest, diff_line_counts(diff.get()));
  for (std::size_t k = 0; k < rest.size(); ++k) {
    status.unstaged[rest_at[k]].additions = rest[k].additions;
    status.unstaged[rest_at[k]].deletions = rest[k].deletions;
  }
}

namespace {

bool countable(const struct stat& st) {
  return S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) <= kMaxCountedBytes;
}

std::optional<LineCount> count_untracked_lines_at(int folder, const char* name, bool known_regular,
                                                  struct stat* opened) {
  struct stat st;
  if (opened) opened->st_ino = 0;
  if (!known_regular && (::fstatat(folder, name, &st, 0) != 0 || !countable(st))) return std::nullopt;
  // Non-blocking, so a file swapped for a FIFO after the check cannot hold the scan.
  Fd f{::openat(folder, name, O_RDONLY | O_CLOEXEC | O_NONBLOCK)};
  if (f.fd < 0 || ::fstat(f.fd, &st) != 0 || !countable(st)) return std::nullopt;
  if (opened) *opened = st;
  const auto size = static_cast<std::uint64_t>(st.st_size);
  char buffer[kChunk];
  std::uint64_t total = 0, newlines = 0;
  char last = 0;
  for (;;) {
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, kMaxCountedBytes + 1 - total));
    ssize_t n = ::read(f.fd, buffer, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    total += static_cast<std::uint64_t>(n);
    if (total > kMaxCountedBytes) return std::nullopt;  // the file grew
    if (std::memchr(buffer, '\0', static_cast<std::size_t>(n))) return std::nullopt;
    for (const char *p = buffer, *end = buffer + n; (p = static_cast<const char*>(std::memchr(p, '\n', std::size_t(end - p))));
         ++p)
      ++newlines;
    if (newlines > kMaxCountedLines) return std::nullopt;
    last = buffer[n - 1];
    // A short read that ends at the size fstat() gave is the end of a
    // regular file: the read that would answer 0 is left out.
    if (std::size_t(n) < want && total == size) break;
  }
  std::uint64_t lines = newlines + (total > 0 && last != '\n' ? 1 : 0);
  if (lines > kMaxCountedLines) return std::nullopt;
  return LineCount{lines, 0};
}

}  // namespace

std::optional<LineCount> count_untracked_lines(const std::filesystem::path& file) {
  return count_untracked_lines_at(AT_FDCWD, file.c_str());
}

}  // namespace git
