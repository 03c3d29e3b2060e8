#include "git/status.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <git2.h>
#include "platform/git2_on_use.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <string_view>
#include <set>

#include <nlohmann/json.hpp>

#include "git/deep_folders.hpp"
#include "git/error.hpp"
#include "git/handles.hpp"
#include "git/index_file.hpp"
#include "git/line_counts.hpp"
#include "git/status_crew.hpp"
#include "git/status_entry.hpp"
#include "git/worktree_walk.hpp"
#include "platform/unique_fd.hpp"
#include "util/result.hpp"
#include "util/utf8.hpp"

namespace git {

namespace {

constexpr unsigned kIndexBits = GIT_STATUS_INDEX_NEW | GIT_STATUS_INDEX_MODIFIED | GIT_STATUS_INDEX_DELETED |
                                GIT_STATUS_INDEX_RENAMED | GIT_STATUS_INDEX_TYPECHANGE;
constexpr unsigned kWorktreeChangeBits =
    GIT_STATUS_WT_MODIFIED | GIT_STATUS_WT_DELETED | GIT_STATUS_WT_TYPECHANGE | GIT_STATUS_WT_RENAMED;
constexpr unsigned kKnownBits = kIndexBits | kWorktreeChangeBits | GIT_STATUS_WT_NEW | GIT_STATUS_WT_UNREADABLE |
                                GIT_STATUS_IGNORED | GIT_STATUS_CONFLICTED;

bool is_untracked(unsigned bits) { return (bits & GIT_STATUS_WT_NEW) && !(bits & GIT_STATUS_INDEX_NEW); }

// The entry count in the index file's header; 0 when it cannot be read.
std::size_t index_entries_on_disk(git_repository* repo) {
  const char* gitdir = git_repository_path(repo);
  if (!gitdir) return 0;
  platform::UniqueFd f{::open((std::filesystem::path(gitdir) / "index").c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK)};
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
  if (!index ||
      (git_index_entrycount(index.get()) < kSpreadScanEntries && !g_status_testing.always_spread.load()))
    return;
  std::lock_guard lock(g_kept_mutex);
  Index previous(std::exchange(g_kept_index, index.release()));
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
  if (threads < 2 || !workdir || (entries < kSpreadScanEntries && !g_status_testing.always_spread.load())) return {};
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
  if (!g_status_testing.walk_tracked.load()) return std::nullopt;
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
  g_status_testing.names_left_to_library += int(listing.declined.size());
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
  ++g_status_testing.walks_answered;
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
      (g_status_testing.always_spread.load() || index_entries_on_disk(repo.get()) >= kSpreadScanEntries))
    crew.emplace(path, threads - 1);
  GitStatus status;
  status.branch = branch_name(repo.get());

  reuse_kept_index(repo.get());
  git_index* raw_index = nullptr;
  if (int rc = git_repository_index(&raw_index, repo.get()); rc != 0) return util::fail(error_text(rc));
  Index index(raw_index);
  g_status_testing.run_scan_hook();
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

}  // namespace git
