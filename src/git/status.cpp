#include "git/status.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <git2.h>
#include "platform/git2_on_use.hpp"
#include "platform/mapped_read.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <string_view>
#include <set>
#include <thread>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "core/runtime.hpp"
#include "git/deep_folders.hpp"
#include "git/error.hpp"
#include "git/handles.hpp"
#include "git/index_file.hpp"
#include "git/status_entry.hpp"
#include "git/worktree_walk.hpp"
#include "platform/unique_fd.hpp"
#include "util/result.hpp"
#include "util/utf8.hpp"
#include "util/diag.hpp"

namespace git {

namespace {

constexpr unsigned kIndexBits = GIT_STATUS_INDEX_NEW | GIT_STATUS_INDEX_MODIFIED | GIT_STATUS_INDEX_DELETED |
                                GIT_STATUS_INDEX_RENAMED | GIT_STATUS_INDEX_TYPECHANGE;
constexpr unsigned kWorktreeChangeBits =
    GIT_STATUS_WT_MODIFIED | GIT_STATUS_WT_DELETED | GIT_STATUS_WT_TYPECHANGE | GIT_STATUS_WT_RENAMED;
constexpr unsigned kKnownBits = kIndexBits | kWorktreeChangeBits | GIT_STATUS_WT_NEW | GIT_STATUS_WT_UNREADABLE |
                                GIT_STATUS_IGNORED | GIT_STATUS_CONFLICTED;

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

bool is_untracked(unsigned bits) { return (bits & GIT_STATUS_WT_NEW) && !(bits & GIT_STATUS_INDEX_NEW); }

std::mutex g_hook_mutex;
std::function<void()> g_scan_hook;
std::atomic<bool> g_always_spread{false};
std::atomic<bool> g_walk_tracked{true};
std::atomic<int> g_walks_answered{0};
std::atomic<int> g_names_left_to_library{0};

// Below these, a thread costs more than the share of the work it takes.
constexpr std::size_t kSpreadScanEntries = 4096;
constexpr std::size_t kSpreadCountFiles = 256;

// The threads a call may spread its work over, itself included.
unsigned spread_threads() {
  unsigned n = std::min(runtime::usable_cpus(), 4u);
  return g_always_spread.load() ? std::max(n, 2u) : n;
}

// The entry count in the index file's header; 0 when it cannot be read.
std::size_t index_entries_on_disk(git_repository* repo) {
  const char* gitdir = git_repository_path(repo);
  if (!gitdir) return 0;
  Fd f{::open((std::filesystem::path(gitdir) / "index").c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK)};
  unsigned char header[12];
  if (f.fd < 0 || ::read(f.fd, header, sizeof header) != ssize_t(sizeof header)) return 0;
  return std::size_t(header[8]) << 24 | std::size_t(header[9]) << 16 | std::size_t(header[10]) << 8 | header[11];
}

// Whether the index holds exactly HEAD's tree, as the tree the index file
// caches says: git and the library drop a folder's cached tree with any
// change under it, so a root still cached, covering every entry and naming
// HEAD's tree leaves the HEAD-to-index half of a status nothing to find, and
// it need not walk two trees of the whole repository. Only a file of version
// 2 or 3 that is the one the library read (its checksum), with no conflict,
// no intent-to-add entry, only canonical modes, and no extension it would
// need to understand; anything else answers false and the full status runs.
bool index_matches_head(git_repository* repo) {
  git_index* raw_index = nullptr;
  if (git_repository_index(&raw_index, repo) != 0) return false;
  Index index(raw_index);
  Tree head = head_tree(repo);
  const char* path = git_index_path(index.get());
  const git_oid* checksum = git_index_checksum(index.get());
  if (!head || !path || !checksum) return false;
  auto file = IndexFile::map(path);
  if (!file || std::memcmp(file->checksum(), checksum->id, GIT_OID_RAWSZ) != 0 ||
      file->entry_count() != git_index_entrycount(index.get()))
    return false;
  constexpr unsigned kConflictStage = 0x3000, kIntentToAdd = 0x2000;
  if (!file->for_each_entry([](const IndexFileEntry& e) {
        const std::uint32_t mode = e.mode();
        return (mode == 0100644 || mode == 0100755 || mode == 0120000 || mode == 0160000) &&
               !(e.flags & kConflictStage) && !(e.extended & kIntentToAdd);
      }))
    return false;
  bool matches = false;
  const std::uint32_t entries = file->entry_count();
  file->for_each_extension([&](std::string_view signature, std::string_view tree) {
    if (signature[0] < 'A' || signature[0] > 'Z') return false;  // one the reader must understand
    if (signature != "TREE") return true;
    // The root comes first: an empty path, its entry count (-1 once dropped),
    // a space, its subtree count, a newline and its id.
    std::size_t space = tree.find(' '), newline = tree.find('\n');
    if (tree.empty() || tree[0] != '\0' || space == std::string_view::npos || newline == std::string_view::npos ||
        space > newline || newline + 1 + GIT_OID_RAWSZ > tree.size())
      return false;
    std::string_view count = tree.substr(1, space - 1);
    if (count.empty() || count.size() > 10 ||
        !std::all_of(count.begin(), count.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
        std::stoull(std::string(count)) != entries)
      return false;
    matches = std::memcmp(tree.data() + newline + 1, git_object_id(reinterpret_cast<git_object*>(head.get()))->id,
                          GIT_OID_RAWSZ) == 0;
    return false;
  });
  return matches;
}

// The other threads of one git_status call, each with a repository of its
// own, opened while the caller reads the index. The scan's helpers are lent
// the caller's index rather than each reading the file again: reading a
// large index is hashing the file and allocating every entry, which a helper
// did over again beside the caller and which held back its share of the
// scan as long. The index is only read while it is shared
// (lookups, and the snapshots the library's iterators take under an atomic
// count), nothing refreshes it from disk, and what the library writes into it
// when it changes hands (its owner) is written under share_mutex_: by a
// helper taking it, and by each helper's repository as it is freed, all
// before the caller frees its own. Work is handed out in rounds, each run once
// by every helper and ended when all have finished it; the helpers end with
// the crew.
class Crew {
 public:
  using Work = std::function<void(std::size_t helper, git_repository* repo)>;

  Crew(const std::string& path, unsigned helpers) {
    try {
      for (unsigned k = 0; k < helpers; ++k) threads_.emplace_back([this, &path, k] { serve(path, k); });
    } catch (const std::system_error&) {
      // Fewer helpers: the caller does their share.
    }
  }
  ~Crew() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    wake_.notify_all();
    threads_.clear();  // joins
  }
  Crew(const Crew&) = delete;
  Crew& operator=(const Crew&) = delete;

  std::size_t size() const { return threads_.size(); }

  // Makes `index` (the caller's) the index of a helper's repository.
  void lend_index(git_repository* repo, git_index* index) {
    std::lock_guard lock(share_mutex_);
    git_repository_set_index(repo, index);
  }

  // Runs work(0, own) on the caller and work(k, repo) on every helper k (1 to
  // size()), repo being null where the helper could not open the repository;
  // answers once all have finished.
  void round(const Work& work, git_repository* own) {
    {
      std::lock_guard lock(mutex_);
      work_ = &work;
      pending_ = threads_.size();
      ++generation_;
    }
    wake_.notify_all();
    work(0, own);
    std::unique_lock lock(mutex_);
    done_.wait(lock, [&] { return pending_ == 0; });
    work_ = nullptr;
  }

 private:
  void serve(const std::string& path, std::size_t k) {
    Repo repo;
    if (auto opened = open_repo(path)) repo = std::move(*opened);
    std::uint64_t seen = 0;
    for (;;) {
      const Work* work = nullptr;
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [&] { return stop_ || generation_ != seen; });
        if (stop_) break;
        seen = generation_;
        work = work_;
      }
      try {
        (*work)(k + 1, repo.get());
      } catch (const std::exception&) {
        // What this helper did not finish stays undone, as for a helper without a repository.
      }
      bool last = false;
      {
        std::lock_guard lock(mutex_);
        last = --pending_ == 0;
      }
      if (last) done_.notify_all();
    }
    std::lock_guard lock(share_mutex_);
    repo.reset();
  }

  std::mutex mutex_, share_mutex_;
  std::condition_variable wake_, done_;
  const Work* work_ = nullptr;
  std::uint64_t generation_ = 0;
  std::size_t pending_ = 0;
  bool stop_ = false;
  std::vector<std::jthread> threads_;  // last: joined before the rest goes
};

// The index of the last large repository a git_status call read, kept for
// the next call: reading a large index is as long as a fifth of the call, and
// the status panel asks again and again about the same repository. The next
// call refreshes it as the library refreshes a repository's index before every
// status (the file's size, time and inode, and its checksum), reading the file
// again only where it changed, and takes the repository's settings for case,
// modes and links into it afresh. One call holds it at a time; the others
// read their own.
std::mutex g_kept_mutex;
git_index* g_kept_index = nullptr;

// Gives repo the kept index where it is this repository's and still
// readable; otherwise the repository reads its own as before.
void reuse_kept_index(git_repository* repo) {
  Index kept;
  {
    std::lock_guard lock(g_kept_mutex);
    kept.reset(std::exchange(g_kept_index, nullptr));
  }
  const char* gitdir = git_repository_path(repo);
  const char* file = kept ? git_index_path(kept.get()) : nullptr;
  struct stat st;
  if (!gitdir || !file || std::string(gitdir) + "index" != file || ::stat(file, &st) != 0) return;
  git_repository_set_index(repo, kept.get());
  if (git_index_set_caps(kept.get(), GIT_INDEX_CAPABILITY_FROM_OWNER) != 0 || git_index_read(kept.get(), false) != 0)
    git_repository_set_index(repo, nullptr);
}

// Keeps a large index, once nothing else of this call holds it.
void keep_index(Index index) {
  if (!index || (git_index_entrycount(index.get()) < kSpreadScanEntries && !g_always_spread.load())) return;
  std::lock_guard lock(g_kept_mutex);
  Index previous(std::exchange(g_kept_index, index.release()));
}

void run_scan_hook() {
  std::function<void()> hook;
  {
    std::lock_guard lock(g_hook_mutex);
    hook = g_scan_hook;
  }
  if (hook) hook();
}

// One entry of a status list: its path (its bytes, which name the file on
// disk and in the index even when they are not text), its known bits, and
// whether the scan's lstat() found a regular file in the working tree.
struct ScanRow {
  std::string path;
  unsigned bits = 0;
  bool regular = false;
};

bool regular_in_worktree(const git_status_entry* entry) {
  const git_diff_delta* delta = entry->index_to_workdir;
  return delta && (delta->new_file.mode == GIT_FILEMODE_BLOB || delta->new_file.mode == GIT_FILEMODE_BLOB_EXECUTABLE);
}

// The rows of one status list as read_status asks for it, narrowed to the
// given top-level names when there are any; the library's code on failure.
// Where the repository's index was found to hold exactly HEAD's tree, only
// the working tree is compared with it, the very index that was checked.
// An index shared between threads is not read again from disk: this call read
// it just before, and a reload would change it under the other threads.
util::Expected<std::vector<ScanRow>, int> list_rows(git_repository* repo, const std::vector<std::string>& names,
                                                   bool index_is_head, bool shared_index = false) {
  git_status_options options = GIT_STATUS_OPTIONS_INIT;
  options.flags |= GIT_STATUS_OPT_INCLUDE_UNTRACKED | GIT_STATUS_OPT_RECURSE_UNTRACKED_DIRS;
  if (index_is_head) options.show = GIT_STATUS_SHOW_WORKDIR_ONLY;
  if (index_is_head || shared_index) options.flags |= GIT_STATUS_OPT_NO_REFRESH;
  std::vector<const char*> pointers;
  if (!names.empty()) {
    for (const auto& n : names) pointers.push_back(n.c_str());
    options.pathspec.strings = const_cast<char**>(pointers.data());
    options.pathspec.count = pointers.size();
    options.flags |= GIT_STATUS_OPT_DISABLE_PATHSPEC_MATCH;
  }
  git_status_list* raw_list = nullptr;
  if (int rc = git_status_list_new(&raw_list, repo, &options); rc != 0) return std::unexpected(rc);
  StatusList list(raw_list);
  std::vector<ScanRow> rows;
  rows.reserve(git_status_list_entrycount(list.get()));
  for (std::size_t i = 0, n = git_status_list_entrycount(list.get()); i < n; ++i) {
    const git_status_entry* entry = git_status_byindex(list.get(), i);
    if (!entry) continue;
    std::string file = entry_raw_path(entry);
    if (file.empty()) continue;
    rows.push_back({std::move(file), static_cast<unsigned>(entry->status) & kKnownBits, regular_in_worktree(entry)});
  }
  return rows;
}

// The repository's top-level names in groups for `threads` threads to take
// one after another, each group sorted; nothing where one scan must do: a
// small or case-insensitive index, a name the pathspec might read as a
// pattern, fewer than two groups. What a name costs to scan is known from
// the index entries under it, except for a folder the index does not have:
// all it holds is untracked, each file costing more than a tracked one, and
// it may hold any number. A few such folders come first, each a group of its
// own, so that however large they turn out the other threads take the rest
// meanwhile; the other names are spread over a few groups per thread of
// about equal weight, heaviest first.
std::vector<std::vector<std::string>> split_top_level(git_repository* repo, git_index* index, unsigned threads) {
  const char* workdir = git_repository_workdir(repo);
  std::size_t entries = git_index_entrycount(index);
  if (threads < 2 || !workdir || (entries < kSpreadScanEntries && !g_always_spread.load())) return {};
  if ((git_index_caps(index) & GIT_INDEX_CAPABILITY_IGNORE_CASE) || repo_ignores_case(repo)) return {};
  std::map<std::string, std::size_t, std::less<>> weights;
  std::string_view last;
  std::size_t* last_weight = nullptr;
  for (std::size_t i = 0; i < entries; ++i) {
    const git_index_entry* e = git_index_get_byindex(index, i);
    if (!e || !e->path) continue;
    std::string_view path(e->path);
    std::string_view top = path.substr(0, path.find('/'));
    if (!last_weight || top != last) {
      last_weight = &weights.try_emplace(std::string(top), 0).first->second;
      last = top;
    }
    ++*last_weight;
  }
  std::vector<std::string> untracked_folders;
  if (Tree tree = head_tree(repo))
    for (std::size_t i = 0, n = git_tree_entrycount(tree.get()); i < n; ++i)
      if (const char* name = git_tree_entry_name(git_tree_entry_byindex(tree.get(), i))) weights.try_emplace(name, 0);
  {
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(workdir), ::closedir);
    if (!dir) return {};
    for (;;) {
      errno = 0;
      const dirent* d = ::readdir(dir.get());
      if (!d) {
        if (errno != 0) return {};
        break;
      }
      std::string_view name(d->d_name);
      if (name == "." || name == ".." || name == ".git") continue;
      if (weights.try_emplace(std::string(name), 0).second && (d->d_type == DT_DIR || d->d_type == DT_UNKNOWN))
        untracked_folders.emplace_back(name);
    }
  }
  // A folder "a" beside a name that sorts before "a/" ("a.txt", "a-b"): the
  // library's narrowed walk then misses index entries under the folder and
  // reports them untracked, so one scan takes such a tree.
  for (auto it = weights.begin(); it != weights.end(); ++it) {
    const std::string& name = it->first;
    for (auto next = std::next(it); next != weights.end() && next->first.starts_with(name); ++next)
      if (static_cast<unsigned char>(next->first[name.size()]) < '/') return {};
  }
  for (auto& [name, weight] : weights)
    if (!plain_name(name)) return {};
  std::sort(untracked_folders.begin(), untracked_folders.end());
  untracked_folders.resize(std::min<std::size_t>(untracked_folders.size(), 2 * threads));
  std::vector<std::vector<std::string>> groups;
  for (auto& name : untracked_folders) {
    weights.erase(name);
    groups.push_back({std::move(name)});
  }
  std::vector<std::pair<std::size_t, std::string>> heaviest;
  for (auto& [name, weight] : weights) heaviest.emplace_back(weight + 1, name);
  std::stable_sort(heaviest.begin(), heaviest.end(), [](auto& a, auto& b) { return a.first > b.first; });
  const std::size_t first = groups.size();
  groups.resize(first + std::min<std::size_t>(3 * threads, heaviest.size()));
  std::vector<std::size_t> load(groups.size() - first, 0);
  for (auto& [weight, name] : heaviest) {
    auto at = std::size_t(std::min_element(load.begin(), load.end()) - load.begin());
    load[at] += weight;
    groups[first + at].push_back(std::move(name));
  }
  if (groups.size() < 2) return {};
  // The heaviest groups first: the lightest then even out the threads' ends.
  std::vector<std::size_t> order(load.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return load[a] > load[b]; });
  std::vector<std::vector<std::string>> ordered(groups.begin(), groups.begin() + std::ptrdiff_t(first));
  for (auto i : order) ordered.push_back(std::move(groups[first + i]));
  for (auto& g : ordered) std::sort(g.begin(), g.end());
  return ordered;
}

// The unindexed names in groups for the threads to take one after another:
// each folder at the top level alone first (it may hold any number of
// files), then the rest in runs of neighbours.
std::vector<std::vector<std::string>> group_unindexed(const std::vector<std::string>& names, git_repository* repo,
                                                      std::size_t threads) {
  std::vector<std::vector<std::string>> groups;
  if (threads < 2) {
    groups.push_back(names);
    return groups;
  }
  const char* workdir = git_repository_workdir(repo);
  std::vector<std::string> rest;
  for (const auto& name : names) {
    struct stat st;
    if (name.find('/') == std::string::npos && workdir &&
        ::lstat((std::string(workdir) + name).c_str(), &st) == 0 && S_ISDIR(st.st_mode))
      groups.push_back({name});
    else
      rest.push_back(name);
  }
  const std::size_t runs = std::min(rest.size(), 2 * threads);
  for (std::size_t r = 0; r < runs; ++r)
    groups.emplace_back(rest.begin() + std::ptrdiff_t(r * rest.size() / runs),
                        rest.begin() + std::ptrdiff_t((r + 1) * rest.size() / runs));
  return groups;
}

// The rows of the whole repository from the walk of its tracked files and
// the listing of its untracked ones (worktree_walk), the library judging the
// names the listing leaves to it in a scan narrowed to them, and comparing
// HEAD with the index where the index does not hold HEAD's tree. Nothing
// where the walk declines or the library answers any row but an untracked
// one for those names: the whole scan then answers as before.
std::optional<std::vector<ScanRow>> walked_rows(git_repository* repo, git_index* index, Crew* crew) {
  if (!g_walk_tracked.load()) return std::nullopt;
  const std::size_t threads = crew ? crew->size() + 1 : 1;
  auto walk = walk_tracked(repo, index, threads, [&](const std::function<void(std::size_t)>& work) {
    if (crew && crew->size() > 0) crew->round([&](std::size_t k, git_repository*) { work(k); }, repo);
    else work(0);
  });
  if (!walk) return std::nullopt;
  std::vector<ScanRow> rows;
  rows.reserve(walk->changes.size() + walk->unindexed.size());
  for (auto& change : walk->changes) rows.push_back({std::move(change.path), change.bits, false});

  UntrackedListing listing = list_untracked(repo, *walk);
  for (auto& file : listing.files) rows.push_back({std::move(file.path), GIT_STATUS_WT_NEW, file.regular});
  g_names_left_to_library += int(listing.declined.size());
  if (!listing.declined.empty()) {
    // The narrowed scan takes each name as a literal pathspec.
    for (const auto& name : listing.declined)
      for (std::size_t at = 0;;) {
        const std::size_t slash = name.find('/', at);
        if (!plain_name(std::string_view(name).substr(at, slash == std::string::npos ? std::string::npos : slash - at)))
          return std::nullopt;
        if (slash == std::string::npos) break;
        at = slash + 1;
      }
    auto groups = group_unindexed(listing.declined, repo, threads);
    std::vector<std::optional<std::vector<ScanRow>>> found(groups.size());
    std::atomic<std::size_t> next{0};
    auto work = [&](std::size_t k, git_repository* own) {
      if (!own) return;
      if (k > 0) crew->lend_index(own, index);
      for (std::size_t g; (g = next.fetch_add(1)) < groups.size();)
        if (auto listed = list_rows(own, groups[g], true, true)) found[g] = std::move(*listed);
    };
    if (crew && crew->size() > 0 && groups.size() > 1) crew->round(work, repo);
    else work(0, repo);
    for (auto& f : found) {
      if (!f) return std::nullopt;
      for (auto& row : *f) {
        if (row.bits != GIT_STATUS_WT_NEW) return std::nullopt;
        rows.push_back(std::move(row));
      }
    }
  }

  if (!index_matches_head(repo)) {
    git_status_options options = GIT_STATUS_OPTIONS_INIT;
    options.show = GIT_STATUS_SHOW_INDEX_ONLY;
    options.flags |= GIT_STATUS_OPT_NO_REFRESH;
    git_status_list* raw_list = nullptr;
    if (git_status_list_new(&raw_list, repo, &options) != 0) return std::nullopt;
    StatusList list(raw_list);
    for (std::size_t i = 0, n = git_status_list_entrycount(list.get()); i < n; ++i) {
      const git_status_entry* entry = git_status_byindex(list.get(), i);
      if (!entry) continue;
      std::string file = entry_raw_path(entry);
      const unsigned bits = static_cast<unsigned>(entry->status) & kKnownBits;
      if (file.empty()) continue;
      if (bits & ~kIndexBits) return std::nullopt;
      rows.push_back({std::move(file), bits, false});
    }
  }

  // One row a path, its halves joined, as the library's list pairs them.
  std::stable_sort(rows.begin(), rows.end(), [](const ScanRow& a, const ScanRow& b) { return a.path < b.path; });
  std::vector<ScanRow> merged;
  merged.reserve(rows.size());
  for (auto& row : rows) {
    if (!merged.empty() && merged.back().path == row.path) {
      merged.back().bits |= row.bits;
      merged.back().regular = merged.back().regular || row.regular;
      continue;
    }
    merged.push_back(std::move(row));
  }
  ++g_walks_answered;
  return merged;
}

// The status rows of the whole repository: the walk's where it answers.
// Else, on a large tree the top-level names are split between the caller
// and its crew, each scanning its share on its own repository (libgit2 walks
// and lstat()s the tree on one thread); the lists, each in path order, are
// merged back into one. Where a share fails, the one scan of the whole tree
// answers, its error included.
util::Result<std::vector<ScanRow>> scan_rows(git_repository* repo, git_index* index, Crew* crew) {
  if (auto walked = walked_rows(repo, index, crew)) return std::move(*walked);
  std::vector<std::vector<std::string>> groups;
  if (crew && crew->size() > 0) groups = split_top_level(repo, index, unsigned(crew->size() + 1));
  if (!groups.empty()) {
    std::vector<std::optional<std::vector<ScanRow>>> found(groups.size());
    const bool index_is_head = index_matches_head(repo);
    std::atomic<std::size_t> next{0};
    crew->round(
        [&](std::size_t k, git_repository* own) {
          if (!own) return;
          if (k > 0) crew->lend_index(own, index);
          for (std::size_t g; (g = next.fetch_add(1)) < groups.size();)
            if (auto rows = list_rows(own, groups[g], index_is_head, true)) found[g] = std::move(*rows);
        },
        repo);
    if (std::all_of(found.begin(), found.end(), [](auto& f) { return f.has_value(); })) {
      // The groups' names are apart, so no two rows share a path.
      std::size_t total = 0;
      for (auto& f : found) total += f->size();
      std::vector<ScanRow> merged;
      merged.reserve(total);
      for (auto& f : found) std::move(f->begin(), f->end(), std::back_inserter(merged));
      std::sort(merged.begin(), merged.end(), [](const ScanRow& a, const ScanRow& b) { return a.path < b.path; });
      return merged;
    }
  }
  util::Expected<std::vector<ScanRow>, int> rows = std::unexpected(GIT_ERROR);
  scan_leaving_out_deep_folders(repo, [&](bool trimmed) {
    rows = list_rows(repo, {}, !trimmed && index_matches_head(repo), trimmed);
    if (rows && trimmed) std::erase_if(*rows, [](const ScanRow& r) { return nested_too_deep(r.path); });
    return rows.has_value();
  });
  if (!rows) return util::fail(error_text(rows.error()));
  return std::move(*rows);
}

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

void count_staged(git_repository* repo, git_index* index, std::vector<GitFileEntry>& rows) {
  if (rows.empty()) return;
  Tree tree = head_tree(repo);
  ExactPaths narrow(rows);
  git_diff* raw = nullptr;
  if (git_diff_tree_to_index(&raw, repo, tree.get(), index, &narrow.options) != 0) return;
  Diff diff(raw);
  apply_counts(rows, diff_line_counts(diff.get()));
}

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
  if (!crew && (jobs.size() >= kSpreadCountFiles || g_always_spread.load()) && spread_threads() > 1)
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

bool countable(const struct stat& st) {
  return S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) <= kMaxCountedBytes;
}

std::optional<std::pair<std::uint64_t, std::uint64_t>> ahead_behind(git_repository* repo) {
  git_reference* raw = nullptr;
  if (git_repository_head(&raw, repo) != 0) return std::nullopt;
  Reference head(raw);
  const git_oid* local = git_reference_target(head.get());
  const char* name = git_reference_name(head.get());
  if (!local || !name || !util::valid_utf8(name)) return std::nullopt;
  git_buf upstream_name = GIT_BUF_INIT;
  int rc = git_branch_upstream_name(&upstream_name, repo, name);
  std::string upstream = rc == 0 && upstream_name.ptr ? std::string(upstream_name.ptr, upstream_name.size) : "";
  git_buf_dispose(&upstream_name);
  if (rc != 0 || !util::valid_utf8(upstream)) return std::nullopt;
  git_reference* raw_upstream = nullptr;
  if (git_reference_lookup(&raw_upstream, repo, upstream.c_str()) != 0) return std::nullopt;
  Reference upstream_ref(raw_upstream);
  const git_oid* theirs = git_reference_target(upstream_ref.get());
  if (!theirs) return std::nullopt;
  std::size_t ahead = 0, behind = 0;
  if (git_graph_ahead_behind(&ahead, &behind, repo, local, theirs) != 0) return std::nullopt;
  return std::pair<std::uint64_t, std::uint64_t>(ahead, behind);
}

// Component by component, ignoring a trailing separator.
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b) {
  auto ai = a.begin(), bi = b.begin();
  auto skip = [](auto& it, const std::filesystem::path& p) {
    while (it != p.end() && it->empty()) ++it;
  };
  for (;;) {
    skip(ai, a);
    skip(bi, b);
    if (ai == a.end() || bi == b.end()) return ai == a.end() && bi == b.end();
    if (*ai != *bi) return false;
    ++ai;
    ++bi;
  }
}

}  // namespace

nlohmann::ordered_json to_json(const GitFileEntry& e) {
  nlohmann::ordered_json j;
  j["path"] = e.path;
  j["status"] = e.status;
  if (e.additions && e.deletions) {
    j["additions"] = *e.additions;
    j["deletions"] = *e.deletions;
  }
  return j;
}

nlohmann::ordered_json to_json(const GitStatus& s) {
  auto list = [](const std::vector<GitFileEntry>& rows) {
    auto a = nlohmann::ordered_json::array();
    for (const auto& r : rows) a.push_back(to_json(r));
    return a;
  };
  nlohmann::ordered_json j;
  j["branch"] = s.branch;
  j["staged"] = list(s.staged);
  j["unstaged"] = list(s.unstaged);
  j["untracked"] = list(s.untracked);
  if (s.ahead && s.behind) {
    j["ahead"] = *s.ahead;
    j["behind"] = *s.behind;
  }
  return j;
}

nlohmann::ordered_json to_json(const RepositorySummary& s) {
  nlohmann::ordered_json j;
  j["path"] = s.path;
  j["branch"] = s.branch;
  j["changed"] = s.changed;
  j["untracked"] = s.untracked;
  return j;
}

nlohmann::ordered_json to_json(const std::vector<RepositorySummary>& summaries) {
  auto a = nlohmann::ordered_json::array();
  for (const auto& s : summaries) a.push_back(to_json(s));
  return a;
}

std::string status_word(unsigned bits) {
  bits &= kKnownBits;
  if (bits & (GIT_STATUS_INDEX_DELETED | GIT_STATUS_WT_DELETED)) return "deleted";
  if (bits & (GIT_STATUS_INDEX_RENAMED | GIT_STATUS_WT_RENAMED)) return "renamed";
  if (bits & (GIT_STATUS_INDEX_NEW | GIT_STATUS_WT_NEW)) return "added";
  if (bits & (GIT_STATUS_INDEX_TYPECHANGE | GIT_STATUS_WT_TYPECHANGE)) return "typechange";
  return "modified";
}

bool is_skip_worktree(git_index* index, const std::string& path) {
  const git_index_entry* entry = git_index_get_bypath(index, path.c_str(), 0);
  return entry && (entry->flags_extended & GIT_INDEX_ENTRY_SKIP_WORKTREE);
}

std::optional<LineCount> count_untracked_lines(const std::filesystem::path& file) {
  return count_untracked_lines_at(AT_FDCWD, file.c_str());
}

namespace {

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

std::string branch_name(git_repository* repo) {
  git_reference* raw = nullptr;
  if (git_repository_head(&raw, repo) != 0) return "HEAD";
  Reference head(raw);
  const char* shorthand = git_reference_shorthand(head.get());
  if (!shorthand || !util::valid_utf8(shorthand)) return "HEAD";
  return shorthand;
}

util::Result<GitStatus> read_status(const std::string& path) {
  Repo repo = TRY(open_repo(path));
  // The crew opens its repositories while this thread reads the index.
  std::optional<Crew> crew;
  if (unsigned threads = spread_threads(); threads > 1 && git_repository_workdir(repo.get()) &&
      (g_always_spread.load() || index_entries_on_disk(repo.get()) >= kSpreadScanEntries))
    crew.emplace(path, threads - 1);
  GitStatus status;
  status.branch = branch_name(repo.get());

  reuse_kept_index(repo.get());
  git_index* raw_index = nullptr;
  if (int rc = git_repository_index(&raw_index, repo.get()); rc != 0) return util::fail(error_text(rc));
  Index index(raw_index);
  run_scan_hook();
  auto rows = TRY(scan_rows(repo.get(), index.get(), crew ? &*crew : nullptr));

  std::vector<bool> untracked_regular;
  for (auto& [file, bits, regular] : rows) {
    bool worktree_change = bits & kWorktreeChangeBits;
    bool skip = worktree_change && is_skip_worktree(index.get(), file);
    if (is_untracked(bits)) {
      // A file taken out of the index but kept on disk is both: its staged
      // deletion is what the next commit does, and it must show.
      if (bits & kIndexBits) status.staged.push_back({file, status_word(bits), std::nullopt, std::nullopt});
      status.untracked.push_back({std::move(file), "added", std::nullopt, std::nullopt});
      untracked_regular.push_back(regular);
      continue;
    }
    if (bits & kIndexBits) status.staged.push_back({file, status_word(bits), std::nullopt, std::nullopt});
    if (worktree_change && !skip) status.unstaged.push_back({std::move(file), status_word(bits), std::nullopt, std::nullopt});
  }
  rows.clear();

  count_staged(repo.get(), index.get(), status.staged);
  count_worktree(repo.get(), index.get(), status, untracked_regular, path, crew);

  if (auto ab = ahead_behind(repo.get())) {
    status.ahead = ab->first;
    status.behind = ab->second;
  }
  // Rows were read, compared and counted by their bytes; the answer is text.
  for (auto* list : {&status.staged, &status.unstaged, &status.untracked})
    for (auto& row : *list)
      if (!util::valid_utf8(row.path)) row.path = util::lossy_utf8(row.path);
  crew.reset();  // first: the helpers may hold this index
  repo.reset();
  keep_index(std::move(index));
  return status;
}

const std::vector<StatusRow>* cached_statuses(StatusCache& cache, git_repository* repo) {
  const char* gitdir = git_repository_path(repo);
  if (!gitdir) return nullptr;
  std::error_code ec;
  auto key = std::filesystem::canonical(gitdir, ec);
  if (ec) return nullptr;
  auto [it, fresh] = cache.scanned_.try_emplace(key.string());
  if (!fresh) return it->second ? &*it->second : nullptr;

  ++cache.scans_;
  git_status_options options = GIT_STATUS_OPTIONS_INIT;
  options.flags |= GIT_STATUS_OPT_INCLUDE_UNTRACKED;
  if (cache.recurse_untracked()) options.flags |= GIT_STATUS_OPT_RECURSE_UNTRACKED_DIRS;
  git_index* raw_index = nullptr;
  Index index(git_repository_index(&raw_index, repo) == 0 ? raw_index : nullptr);
  std::vector<StatusRow> rows;
  const bool scanned = scan_leaving_out_deep_folders(repo, [&](bool trimmed) {
    git_status_options narrowed = options;
    if (trimmed) narrowed.flags |= GIT_STATUS_OPT_NO_REFRESH;
    git_status_list* raw_list = nullptr;
    if (git_status_list_new(&raw_list, repo, &narrowed) != 0) return false;
    StatusList list(raw_list);
    rows.clear();
    for (std::size_t i = 0, n = git_status_list_entrycount(list.get()); i < n; ++i) {
      const git_status_entry* entry = git_status_byindex(list.get(), i);
      if (!entry) continue;
      // By its bytes, as git_status reads them; the callers show it as text.
      std::string file = entry_raw_path(entry);
      if (file.empty() || (trimmed && nested_too_deep(file)) || (index && is_skip_worktree(index.get(), file)))
        continue;
      rows.push_back({std::move(file), static_cast<unsigned>(entry->status) & kKnownBits});
    }
    return true;
  });
  if (!scanned) return nullptr;  // stays marked as failed
  it->second = std::move(rows);
  return &*it->second;
}

std::optional<Repo> open_repo_root(const std::filesystem::path& folder) {
  ensure_libgit2();
  std::error_code ec;
  if (!std::filesystem::exists(folder / ".git", ec) || ec) return std::nullopt;
  git_repository* raw = nullptr;
  if (git_repository_open(&raw, folder.c_str()) != 0) return std::nullopt;
  Repo repo(raw);
  const char* workdir = git_repository_workdir(repo.get());
  if (!workdir) return std::nullopt;
  auto canonical_folder = std::filesystem::canonical(folder, ec);
  if (ec) return std::nullopt;
  auto canonical_workdir = std::filesystem::canonical(workdir, ec);
  if (ec || !same_path(canonical_folder, canonical_workdir)) return std::nullopt;
  return repo;
}

std::optional<RepositorySummary> summarize_repo(const std::filesystem::path& folder, const std::string& label,
                                                StatusCache& cache) {
  auto repo = open_repo_root(folder);
  if (!repo) return std::nullopt;
  RepositorySummary summary;
  summary.path = label;
  summary.branch = branch_name(repo->get());
  const auto* rows = cached_statuses(cache, repo->get());
  if (!rows) return std::nullopt;
  std::set<std::string_view> changed, untracked;
  for (const auto& row : *rows) (is_untracked(row.bits) ? untracked : changed).insert(row.path);
  summary.changed = changed.size();
  summary.untracked = untracked.size();
  return summary;
}

std::optional<RepositorySummary> summarize_repo(const std::string& folder, StatusCache& cache) {
  return summarize_repo(std::filesystem::path(folder), folder, cache);
}

std::vector<RepositorySummary> collect_repository_summaries(const std::vector<std::string>& paths,
                                                            const Admit& admit) {
  std::vector<RepositorySummary> out;
  for (const auto& path : paths) {
    auto admitted = admit(path);
    if (!admitted) continue;
    StatusCache cache(true);
    if (auto summary = summarize_repo(*admitted, path, cache)) out.push_back(std::move(*summary));
  }
  return out;
}

namespace testing {
void set_status_scan_hook(std::function<void()> hook) {
  std::lock_guard lock(g_hook_mutex);
  g_scan_hook = std::move(hook);
}
void set_status_always_spread(bool always) { g_always_spread.store(always); }
void set_status_walk_tracked(bool walk) { g_walk_tracked.store(walk); }
int status_walks_answered() { return g_walks_answered.load(); }
int status_names_left_to_library() { return g_names_left_to_library.load(); }
}  // namespace testing

}  // namespace git
