#include "git/worktree_walk.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <git2.h>
#include "platform/git2_on_use.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string_view>
#include <unordered_map>

#include "git/deep_folders.hpp"
#include "git/handles.hpp"
#include "git/index_file.hpp"
#include "platform/file_read.hpp"
#include "platform/unique_fd.hpp"

namespace git {

namespace {

// What the library's working-tree diff reads of the repository's settings
// and of the index file, to tell a changed entry from a clean one.
struct StatRules {
  bool trust_mode = true;   // core.filemode
  bool trust_ctime = true;  // core.trustctime
  bool nanoseconds = true;  // the library keeps the fractions of a second
  timespec index_mtime{};   // the index file's, as the library stamped it; zero: never read
};

// A boolean setting, its default where it is not set; nothing where the
// value is broken, which the library reports as a failed scan.
std::optional<bool> setting(git_config* config, const char* name, bool fallback) {
  int value = 0;
  const int rc = git_config_get_bool(&value, config, name);
  if (rc == GIT_ENOTFOUND) return fallback;
  if (rc != 0) return std::nullopt;
  return value != 0;
}

std::optional<StatRules> read_stat_rules(git_repository* repo, git_index* index) {
  git_config* raw = nullptr;
  if (git_repository_config_snapshot(&raw, repo) != 0) return std::nullopt;
  Config config(raw);
  auto filemode = setting(config.get(), "core.filemode", true);
  auto trustctime = setting(config.get(), "core.trustctime", true);
  auto symlinks = setting(config.get(), "core.symlinks", true);
  auto ignorestat = setting(config.get(), "core.ignorestat", false);
  auto ignorecase = setting(config.get(), "core.ignorecase", false);
  if (!filemode || !trustctime || !symlinks || !ignorestat || !ignorecase) return std::nullopt;
  // Without links the library keeps a link's mode for a file; ignorestat
  // and case folding change what it compares.
  if (!*symlinks || *ignorestat || *ignorecase || (git_index_caps(index) & GIT_INDEX_CAPABILITY_IGNORE_CASE))
    return std::nullopt;
  StatRules rules;
  rules.trust_mode = *filemode;
  rules.trust_ctime = *trustctime;
  rules.nanoseconds = (git_libgit2_features() & GIT_FEATURE_NSEC) != 0;
  const char* file = git_index_path(index);
  if (!file) return std::nullopt;
  struct stat st;
  if (::stat(file, &st) == 0) rules.index_mtime = st.st_mtim;
  else if (errno != ENOENT) return std::nullopt;
  return rules;
}

// The entry's stat data as the library compares it with the working tree's
// (fields cut to 32 bits as the index keeps them). Where it is unsure the
// content decides, so comparing more than it does (the device) only costs a
// hash in the rare case.
enum class Verdict { clean, modified, uncertain };

bool same_time(const git_index_time& kept, const timespec& now, bool nanoseconds) {
  return kept.seconds == std::int32_t(now.tv_sec) && (!nanoseconds || kept.nanoseconds == std::uint32_t(now.tv_nsec));
}

// A file written in the index file's own tick (or later) may have changed
// after the index recorded it with the same stat data: its content decides.
bool racily_clean(const StatRules& rules, const timespec& mtime) {
  if (rules.index_mtime.tv_sec == 0) return false;
  const auto index_seconds = std::int32_t(rules.index_mtime.tv_sec), file_seconds = std::int32_t(mtime.tv_sec);
  if (!rules.nanoseconds) return index_seconds <= file_seconds;
  if (index_seconds != file_seconds) return index_seconds < file_seconds;
  return std::uint32_t(rules.index_mtime.tv_nsec) <= std::uint32_t(mtime.tv_nsec);
}

constexpr std::uint32_t kModeBits = 0777;

Verdict judge(const git_index_entry& e, const struct stat& st, const StatRules& rules) {
  const std::uint32_t old_mode = e.mode;
  std::uint32_t new_mode = S_ISLNK(st.st_mode) ? std::uint32_t(GIT_FILEMODE_LINK)
                           : (st.st_mode & 0100)  ? std::uint32_t(GIT_FILEMODE_BLOB_EXECUTABLE)
                                                  : std::uint32_t(GIT_FILEMODE_BLOB);
  if (!rules.trust_mode) new_mode = (new_mode & ~kModeBits) | (old_mode & kModeBits);
  const auto size = std::uint32_t(st.st_size);
  if (old_mode != new_mode || e.file_size != size)
    return old_mode == new_mode && e.file_size == 0 && size > 0 ? Verdict::uncertain : Verdict::modified;
  if (!same_time(e.mtime, st.st_mtim, rules.nanoseconds) ||
      (rules.trust_ctime && !same_time(e.ctime, st.st_ctim, rules.nanoseconds)) || e.ino != std::uint32_t(st.st_ino) ||
      e.dev != std::uint32_t(st.st_dev) ||
      e.uid != std::uint32_t(st.st_uid) || e.gid != std::uint32_t(st.st_gid) || racily_clean(rules, st.st_mtim))
    return Verdict::uncertain;
  return Verdict::clean;
}

// A folder the index holds entries at or under: its path ("" for the root)
// and the range of those entries.
struct IndexedFolder {
  std::string path;
  std::size_t from = 0, to = 0;
};

using Entries = std::vector<const git_index_entry*>;

std::size_t prefix_length(const std::string& folder) { return folder.empty() ? 0 : folder.size() + 1; }

// The end of the entries from `from` whose paths start with `under`.
std::size_t end_of_run(const Entries& entries, std::size_t from, std::size_t to, const std::string& under) {
  auto under_it = [&](const git_index_entry* e) { return std::strncmp(e->path, under.data(), under.size()) == 0; };
  auto end = std::partition_point(entries.begin() + std::ptrdiff_t(from), entries.begin() + std::ptrdiff_t(to), under_it);
  return std::size_t(end - entries.begin());
}

bool collect_folders(const Entries& entries, IndexedFolder folder, std::size_t depth, std::vector<IndexedFolder>& out) {
  const std::size_t skip = prefix_length(folder.path);
  const std::size_t from = folder.from, to = folder.to;
  std::string path = folder.path;
  out.push_back(std::move(folder));
  for (std::size_t i = from; i < to;) {
    const char* rest = entries[i]->path + skip;
    const char* slash = std::strchr(rest, '/');
    if (!slash) {
      ++i;
      continue;
    }
    // Well before the depth where the library gives up its walk.
    if (depth + 2 >= kDeepestWalkedFolder) return false;
    std::string child = path.empty() ? std::string(rest, slash) : path + "/" + std::string(rest, slash);
    const std::size_t end = end_of_run(entries, i, to, child + "/");
    if (!collect_folders(entries, {std::move(child), i, end}, depth + 1, out)) return false;
    i = end;
  }
  return true;
}

// One name of a folder as the index has it: a file (its entry) or a folder.
struct IndexedName {
  std::string_view name;
  const git_index_entry* entry = nullptr;  // null for a folder
};

struct Listed {
  std::string name;
  unsigned char type = DT_UNKNOWN;
};

// A listing's kind for what a stat() found; any other kind is left out alike.
unsigned char kind_of(const struct stat& st) {
  return S_ISREG(st.st_mode) ? DT_REG : S_ISLNK(st.st_mode) ? DT_LNK : S_ISDIR(st.st_mode) ? DT_DIR : DT_FIFO;
}

// The names of the folder open at `fd` but "." and "..", with their kinds,
// read straight from the descriptor: no second descriptor, no stream.
bool list_names(int fd, std::vector<Listed>& out) {
  std::vector<char> buffer(32'768);
  for (;;) {
    const ssize_t n = ::getdents64(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    for (ssize_t at = 0; at < n;) {
      const auto* d = reinterpret_cast<const struct dirent64*>(buffer.data() + at);
      at += d->d_reclen;
      const std::string_view name(d->d_name);
      if (name != "." && name != "..") out.push_back({std::string(name), d->d_type});
    }
  }
}

struct WalkShare {
  std::vector<TrackedChange> changes;
  std::vector<UnindexedName> unindexed;
  std::vector<std::pair<std::string, const git_index_entry*>> uncertain;
};

class TrackedWalker {
 public:
  TrackedWalker(const Entries& entries, const std::vector<IndexedFolder>& folders, const StatRules& rules, int root)
      : entries_(entries), folders_(folders), rules_(rules), root_(root), ignore_files_(folders.size(), -1) {}

  void run(WalkShare& share) {
    for (std::size_t f; !failed_.load(std::memory_order_relaxed) && (f = next_.fetch_add(1)) < folders_.size();)
      if (!walk(folders_[f], ignore_files_[f], share)) failed_.store(true);
  }
  // What each folder's listing held as its .gitignore (a d_type; -1 none).
  const std::vector<int>& ignore_files() const { return ignore_files_; }
  bool failed() const { return failed_.load(); }

 private:
  static std::string joined(const std::string& folder, std::string_view name) {
    return folder.empty() ? std::string(name) : folder + "/" + std::string(name);
  }

  bool walk(const IndexedFolder& folder, int& ignore_file, WalkShare& share) {
    std::vector<IndexedName> indexed;
    const std::size_t skip = prefix_length(folder.path);
    for (std::size_t i = folder.from; i < folder.to;) {
      const char* rest = entries_[i]->path + skip;
      const char* slash = std::strchr(rest, '/');
      if (!slash) {
        indexed.push_back({rest, entries_[i]});
        ++i;
        continue;
      }
      indexed.push_back({std::string_view(rest, std::size_t(slash - rest)), nullptr});
      i = end_of_run(entries_, i, folder.to, joined(folder.path, indexed.back().name) + "/");
    }
    std::sort(indexed.begin(), indexed.end(),
              [](const IndexedName& a, const IndexedName& b) { return a.name < b.name; });
    for (std::size_t i = 1; i < indexed.size(); ++i)
      if (indexed[i].name == indexed[i - 1].name) return false;  // a file and a folder of one name

    platform::UniqueFd fd{::openat(root_, folder.path.empty() ? "." : folder.path.c_str(),
                                   O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
    if (fd.fd < 0) {
      // Gone, or a file now: every file the index has right in it is
      // deleted (its folders say so for theirs); anything else is not
      // decided here.
      if (errno != ENOENT && errno != ENOTDIR) return false;
      for (auto& n : indexed)
        if (n.entry) share.changes.push_back({n.entry->path, GIT_STATUS_WT_DELETED});
      return true;
    }
    std::vector<Listed> listed;
    if (!list_names(fd.fd, listed)) return false;
    for (auto& l : listed)
      if (l.name == ".gitignore") ignore_file = l.type;
    if (auto git = std::find_if(listed.begin(), listed.end(), [](const Listed& l) { return l.name == ".git"; });
        git != listed.end()) {
      if (!folder.path.empty()) return false;  // a repository inside a tracked folder
      listed.erase(git);
    }
    std::sort(listed.begin(), listed.end(), [](const Listed& a, const Listed& b) { return a.name < b.name; });

    std::size_t a = 0, b = 0;
    while (a < indexed.size() || b < listed.size()) {
      const bool take_indexed = b == listed.size() || (a < indexed.size() && indexed[a].name <= listed[b].name);
      const bool both = take_indexed && b < listed.size() && indexed[a].name == listed[b].name;
      if (take_indexed && !both) {
        // In the index, not on disk.
        if (indexed[a].entry) share.changes.push_back({indexed[a].entry->path, GIT_STATUS_WT_DELETED});
        ++a;
        continue;
      }
      if (!take_indexed) {
        share.unindexed.push_back({joined(folder.path, listed[b].name), listed[b].type});
        ++b;
        continue;
      }
      const IndexedName& n = indexed[a];
      const Listed& l = listed[b];
      ++a;
      ++b;
      if (!n.entry) {
        // Its own walk lists it; here it must still be a folder, not a link.
        if (l.type == DT_DIR) continue;
        struct stat st;
        if (l.type != DT_UNKNOWN || ::fstatat(fd.fd, l.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISDIR(st.st_mode))
          return false;
        continue;
      }
      if (!check_file(*n.entry, fd.fd, l.name.c_str(), share)) return false;
    }
    return true;
  }

  bool check_file(const git_index_entry& e, int fd, const char* name, WalkShare& share) {
    struct stat st;
    if (::fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT) return false;
      share.changes.push_back({e.path, GIT_STATUS_WT_DELETED});  // removed since the listing
      return true;
    }
    const bool link = S_ISLNK(st.st_mode);
    if (!(S_ISREG(st.st_mode) || link) || link != (e.mode == GIT_FILEMODE_LINK)) return false;
    switch (judge(e, st, rules_)) {
      case Verdict::clean: break;
      case Verdict::modified: share.changes.push_back({e.path, GIT_STATUS_WT_MODIFIED}); break;
      case Verdict::uncertain: share.uncertain.emplace_back(e.path, &e); break;
    }
    return true;
  }

  const Entries& entries_;
  const std::vector<IndexedFolder>& folders_;
  const StatRules& rules_;
  const int root_;
  std::vector<int> ignore_files_;
  std::atomic<std::size_t> next_{0};
  std::atomic<bool> failed_{false};
};

// The id the library would find for a working-tree file whose stat data
// left it unsure; nothing where it cannot be had.
std::optional<git_oid> content_id(git_repository* repo, const std::string& workdir, const std::string& path,
                                  const git_index_entry& e) {
  git_oid id;
  if (e.mode == GIT_FILEMODE_LINK) {
    const std::string full = workdir + path;
    struct stat st;
    if (::lstat(full.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return std::nullopt;
    std::string target(std::size_t(st.st_size) + 1, '\0');
    const ssize_t n = ::readlink(full.c_str(), target.data(), target.size());
    if (n < 0 || std::size_t(n) >= target.size()) return std::nullopt;
    if (git_odb_hash(&id, target.data(), std::size_t(n), GIT_OBJECT_BLOB) != 0) return std::nullopt;
    return id;
  }
  // Through the filters the attributes name, as the library hashes it.
  if (git_repository_hashfile(&id, repo, path.c_str(), GIT_OBJECT_BLOB, nullptr) != 0) return std::nullopt;
  return id;
}

}  // namespace

std::optional<TrackedWalk> walk_tracked(git_repository* repo, git_index* index, std::size_t threads,
                                        const SpreadWork& spread) {
  const char* workdir = git_repository_workdir(repo);
  if (!workdir || threads == 0) return std::nullopt;
  auto rules = read_stat_rules(repo, index);
  if (!rules) return std::nullopt;
  Entries entries;
  entries.reserve(git_index_entrycount(index));
  constexpr unsigned kFlaggedExtended = GIT_INDEX_ENTRY_INTENT_TO_ADD | GIT_INDEX_ENTRY_SKIP_WORKTREE;
  for (std::size_t i = 0, n = git_index_entrycount(index); i < n; ++i) {
    const git_index_entry* e = git_index_get_byindex(index, i);
    if (!e || !e->path || !*e->path || GIT_INDEX_ENTRY_STAGE(e) != 0 || (e->flags & GIT_INDEX_ENTRY_VALID) ||
        (e->flags_extended & kFlaggedExtended) ||
        !(e->mode == GIT_FILEMODE_BLOB || e->mode == GIT_FILEMODE_BLOB_EXECUTABLE || e->mode == GIT_FILEMODE_LINK))
      return std::nullopt;
    // The folder runs below rely on the library's byte order of paths.
    if (!entries.empty() && std::strcmp(entries.back()->path, e->path) >= 0) return std::nullopt;
    entries.push_back(e);
  }
  std::vector<IndexedFolder> folders;
  if (!collect_folders(entries, {"", 0, entries.size()}, 0, folders)) return std::nullopt;

  platform::UniqueFd root{::open(workdir, O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (root.fd < 0) return std::nullopt;
  TrackedWalker walker(entries, folders, *rules, root.fd);
  std::vector<WalkShare> shares(threads);
  spread([&](std::size_t k) {
    if (k < shares.size()) walker.run(shares[k]);
  });
  if (walker.failed()) return std::nullopt;

  TrackedWalk out;
  const std::string root_path = workdir;
  for (auto& share : shares) {
    for (auto& [path, entry] : share.uncertain) {
      auto id = content_id(repo, root_path, path, *entry);
      if (!id) return std::nullopt;
      if (!git_oid_equal(&*id, &entry->id)) share.changes.push_back({std::move(path), GIT_STATUS_WT_MODIFIED});
    }
    std::move(share.changes.begin(), share.changes.end(), std::back_inserter(out.changes));
    std::move(share.unindexed.begin(), share.unindexed.end(), std::back_inserter(out.unindexed));
  }
  std::sort(out.changes.begin(), out.changes.end(),
            [](const TrackedChange& a, const TrackedChange& b) { return a.path < b.path; });
  std::sort(out.unindexed.begin(), out.unindexed.end(),
            [](const UnindexedName& a, const UnindexedName& b) { return a.path < b.path; });
  out.folders.reserve(folders.size());
  for (std::size_t f = 0; f < folders.size(); ++f)
    out.folders.emplace_back(std::move(folders[f].path), walker.ignore_files()[f]);
  return out;
}

namespace {

// One ignore rule of the kinds this reader takes, parsed as the library
// parses it: a leading slash anchors it, any other slash but a trailing one
// makes it match the path below its folder rather than the last name, and a
// trailing slash makes it a folder's rule.
struct IgnoreRule {
  std::string pattern;
  std::string folder;  // the .gitignore's folder with its slash; empty at the root and for the repository-wide files
  bool full_path = false;
  bool folder_only = false;
};
using IgnoreRules = std::vector<IgnoreRule>;

constexpr std::size_t kMaxIgnoreFile = 1'048'576;

// Nothing where a line is of a kind this reader does not take.
std::optional<IgnoreRules> parse_ignore_rules(std::string_view text, const std::string& folder) {
  if (text.starts_with("\xEF\xBB\xBF")) return std::nullopt;
  IgnoreRules rules;
  while (!text.empty()) {
    const std::size_t newline = text.find('\n');
    std::string_view line = text.substr(0, newline);
    text = newline == std::string_view::npos ? std::string_view() : text.substr(newline + 1);
    if (line.empty() || line[0] == '#') continue;
    if (line.find_first_of("\\[!\t\n\v\f\r ") != std::string_view::npos || line.find("**") != std::string_view::npos ||
        line.find("//") != std::string_view::npos)
      return std::nullopt;
    IgnoreRule rule;
    rule.folder = folder;
    std::size_t slashes = std::size_t(std::count(line.begin(), line.end(), '/'));
    rule.full_path = slashes > 0;
    if (line.front() == '/') line.remove_prefix(1);
    if (!line.empty() && line.back() == '/') {
      line.remove_suffix(1);
      rule.folder_only = true;
      if (--slashes == 0) rule.full_path = false;
    }
    if (line.empty()) return std::nullopt;
    rule.pattern = line;
    rules.push_back(std::move(rule));
  }
  return rules;
}

// '*' and '?' as the library's wildmatch reads them (no brackets, escapes
// or "**" reach here); with `path` neither matches a slash.
bool glob_match(std::string_view pattern, std::string_view text, bool path) {
  if (pattern.find_first_of("*?") == std::string_view::npos) return pattern == text;
  if (pattern[0] == '*' && pattern.find_first_of("*?", 1) == std::string_view::npos) {
    const std::string_view tail = pattern.substr(1);
    return text.ends_with(tail) &&
           (!path || text.substr(0, text.size() - tail.size()).find('/') == std::string_view::npos);
  }
  // The last star takes one more byte at each mismatch; with `path` it cannot
  // take a slash, and an earlier star cannot either (a slash of the pattern
  // lies between), so the match fails there.
  std::size_t p = 0, t = 0, star = std::string_view::npos, resume = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = t;
      continue;
    }
    if (p < pattern.size() && (pattern[p] == '?' ? !(path && text[t] == '/') : pattern[p] == text[t])) {
      ++p;
      ++t;
      continue;
    }
    if (star == std::string_view::npos || (path && text[resume] == '/')) return false;
    p = star + 1;
    t = ++resume;
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

// A rule's answer for a path; `unsure` where the library's answer is not
// known for certain.
enum class Match { no, yes, unsure };

Match rule_matches(const IgnoreRule& rule, std::string_view path, bool is_folder) {
  std::string_view below = path;
  if (!rule.folder.empty()) {
    if (!path.starts_with(rule.folder)) return Match::no;
    below.remove_prefix(rule.folder.size());
  }
  const std::size_t slash = path.rfind('/');
  const std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (rule.folder_only && !is_folder) {
    // A folder's rule never takes a file in the rule's own folder, nor one of
    // its name; the library matches it against a deeper file's whole path,
    // which is left to the library.
    if (below.find('/') == std::string_view::npos || below == rule.pattern) return Match::no;
    return glob_match(rule.pattern, below, rule.full_path) ? Match::unsure : Match::no;
  }
  return glob_match(rule.pattern, rule.full_path ? below : last, rule.full_path) ? Match::yes : Match::no;
}

// The rule files that apply in one folder, from the repository-wide ones
// down; a null file is one this reader does not take.
using RuleStack = std::vector<const IgnoreRules*>;

Match ignored_by(const RuleStack& stack, std::string_view path, bool is_folder) {
  Match found = Match::no;
  for (const IgnoreRules* rules : stack) {
    if (!rules) {
      found = Match::unsure;
      continue;
    }
    for (const auto& rule : *rules) {
      const Match m = rule_matches(rule, path, is_folder);
      if (m == Match::yes) return Match::yes;
      if (m == Match::unsure) found = Match::unsure;
    }
  }
  return found;
}

// The library judges a folder by its path where it meets it in a listing,
// and by its name alone as it enters it (what its files then inherit): only
// where both agree is the answer known.
Match folder_ignored(const RuleStack& stack, std::string_view path) {
  const Match by_path = ignored_by(stack, path, true);
  const std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return by_path;
  const Match by_name = ignored_by(stack, path.substr(slash + 1), true);
  if (by_path == Match::unsure || by_name == Match::unsure || by_path != by_name) return Match::unsure;
  return by_path;
}

// The whole of a small regular file, or nothing.
std::optional<std::string> read_small_file(int folder, const char* name) {
  platform::UniqueFd fd{::openat(folder, name, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW)};
  if (fd.fd < 0) return std::nullopt;
  auto file = platform::file_read::regular_file(std::move(fd), name);
  if (!file) return std::nullopt;
  auto text = platform::file_read::read_open_capped(*file, kMaxIgnoreFile, name);
  if (!text) return std::nullopt;
  return std::move(*text);
}

// The rules of a repository-wide file: none where it is missing, nothing
// where it cannot be read or is not plain.
std::optional<IgnoreRules> rules_of_file(const std::string& file) {
  struct stat st;
  if (::stat(file.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return IgnoreRules{};
    return std::nullopt;
  }
  auto text = read_small_file(AT_FDCWD, file.c_str());
  if (!text) return std::nullopt;
  return parse_ignore_rules(*text, "");
}

// .git/info/exclude, then the global ignore file: core.excludesFile where it
// is set (taken only as an absolute path whose name is not .gitignore, which
// the library would read as a folder's), else "ignore" in the first folder
// of the library's XDG search path that holds one.
std::vector<std::optional<IgnoreRules>> repository_wide_rules(git_repository* repo) {
  std::vector<std::optional<IgnoreRules>> out;
  git_buf info = GIT_BUF_INIT;
  if (git_repository_item_path(&info, repo, GIT_REPOSITORY_ITEM_INFO) == 0 && info.ptr) {
    std::string dir(info.ptr, info.size);
    if (!dir.empty() && dir.back() != '/') dir += '/';
    out.push_back(rules_of_file(dir + "exclude"));
  } else {
    out.push_back(std::nullopt);
  }
  git_buf_dispose(&info);

  git_config* raw = nullptr;
  if (git_repository_config_snapshot(&raw, repo) != 0) {
    out.push_back(std::nullopt);
    return out;
  }
  Config config(raw);
  git_config_entry* entry = nullptr;
  const int rc = git_config_get_entry(&entry, config.get(), "core.excludesfile");
  if (rc == 0) {
    std::string value = entry && entry->value ? entry->value : "";
    git_config_entry_free(entry);
    if (value.empty() || value[0] != '/' || value.ends_with(".gitignore")) out.push_back(std::nullopt);
    else out.push_back(rules_of_file(value));
    return out;
  }
  if (rc != GIT_ENOTFOUND) {
    out.push_back(std::nullopt);
    return out;
  }
  git_buf dirs = GIT_BUF_INIT;
  if (git_libgit2_opts(GIT_OPT_GET_SEARCH_PATH, GIT_CONFIG_LEVEL_XDG, &dirs) != 0) {
    out.push_back(std::nullopt);
    return out;
  }
  const std::string list = dirs.ptr ? std::string(dirs.ptr, dirs.size) : "";
  git_buf_dispose(&dirs);
  for (std::size_t at = 0; at <= list.size();) {
    const std::size_t end = std::min(list.find(GIT_PATH_LIST_SEPARATOR, at), list.size());
    if (end > at) {
      const std::string file = list.substr(at, end - at) + "/ignore";
      struct stat st;
      if (::stat(file.c_str(), &st) == 0 || (errno != ENOENT && errno != ENOTDIR)) {
        out.push_back(rules_of_file(file));
        return out;
      }
    }
    at = end + 1;
  }
  return out;
}

struct UntrackedLister {
  int root;
  std::vector<UntrackedFile> found;  // the current name's

  // Whether the listing of `path` is known; `found` then holds its files.
  // `stop_at_repository`: a folder holding a .git is one row when anything
  // in it counts, as the library lists a nested repository.
  bool list_folder(const std::string& path, RuleStack stack, std::size_t depth, bool stop_at_repository,
                   bool* any = nullptr) {
    if (depth + 2 >= kDeepestWalkedFolder) return false;
    platform::UniqueFd fd{::openat(root, path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
    if (fd.fd < 0) return false;
    std::vector<Listed> listed;
    if (!list_names(fd.fd, listed)) return false;
    std::optional<IgnoreRules> own;
    for (auto& l : listed) {
      if (l.name == ".git") {
        // The library asks whether the name exists, following a link.
        if (l.type != DT_DIR && l.type != DT_REG) return false;
        if (stop_at_repository) {
          bool has_file = false;
          if (!list_folder(path, stack, depth, false, &has_file)) return false;
          if (has_file) found.push_back({path + "/", false});
          return true;
        }
      }
      if (l.name == ".gitignore") {
        std::optional<std::string> text;
        if (l.type == DT_REG || l.type == DT_UNKNOWN) text = read_small_file(fd.fd, ".gitignore");
        if (text) own = parse_ignore_rules(*text, path + "/");
        if (!own) return false;
      }
    }
    if (own) stack.push_back(&*own);
    for (auto& l : listed) {
      if (l.name == ".git") continue;
      unsigned char type = l.type;
      if (type == DT_UNKNOWN) {
        struct stat st;
        if (::fstatat(fd.fd, l.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
        type = kind_of(st);
      }
      const std::string child = path + "/" + l.name;
      if (type == DT_DIR) {
        const Match m = folder_ignored(stack, child);
        if (m == Match::unsure) return false;
        if (m == Match::yes) continue;
        if (!list_folder(child, stack, depth + 1, stop_at_repository, any)) return false;
        if (any && *any) return true;
        continue;
      }
      // The library leaves out what is neither a file, a link nor a folder.
      if (type != DT_REG && type != DT_LNK) continue;
      const Match m = ignored_by(stack, child, false);
      if (m == Match::unsure) return false;
      if (m == Match::yes) continue;
      if (any) {
        *any = true;
        return true;
      }
      found.push_back({child, type == DT_REG});
    }
    return true;
  }
};

}  // namespace

UntrackedListing list_untracked(git_repository* repo, const TrackedWalk& walk) {
  UntrackedListing out;
  auto decline_all = [&] {
    out.files.clear();
    out.declined.clear();
    for (auto& name : walk.unindexed) out.declined.push_back(name.path);
    return out;
  };
  const char* workdir = git_repository_workdir(repo);
  if (!workdir || walk.unindexed.empty()) return decline_all();
  platform::UniqueFd root{::open(workdir, O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (root.fd < 0) return decline_all();

  const auto wide = repository_wide_rules(repo);
  // Each indexed folder's own .gitignore; a null entry for one not taken.
  std::unordered_map<std::string, std::optional<IgnoreRules>> own;
  for (auto& [folder, type] : walk.folders) {
    if (type < 0) continue;
    const std::string file = folder.empty() ? std::string(".gitignore") : folder + "/.gitignore";
    std::optional<IgnoreRules> rules;
    if (type == DT_REG || type == DT_UNKNOWN)
      if (auto text = read_small_file(root.fd, file.c_str()))
        rules = parse_ignore_rules(*text, folder.empty() ? "" : folder + "/");
    own.emplace(folder, std::move(rules));
  }
  auto stack_of = [&](std::string_view folder) {
    RuleStack stack;
    for (auto& w : wide) stack.push_back(w ? &*w : nullptr);
    auto push = [&](std::string_view f) {
      if (auto it = own.find(std::string(f)); it != own.end()) stack.push_back(it->second ? &*it->second : nullptr);
    };
    push("");
    for (std::size_t slash = 0; !folder.empty(); ++slash) {
      slash = folder.find('/', slash);
      push(folder.substr(0, slash));
      if (slash == std::string_view::npos) break;
    }
    return stack;
  };
  // Where a rule takes an indexed folder, its untracked files inherit that;
  // the library's answer is then left to it.
  auto parent_of = [](std::string_view path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
  };
  for (auto& [folder, type] : walk.folders)
    if (!folder.empty() && folder_ignored(stack_of(parent_of(folder)), folder) != Match::no) return decline_all();

  UntrackedLister lister{root.fd, {}};
  for (auto& name : walk.unindexed) {
    const RuleStack stack = stack_of(parent_of(name.path));
    unsigned char type = name.type;
    if (type == DT_UNKNOWN) {
      struct stat st;
      if (::fstatat(root.fd, name.path.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        out.declined.push_back(name.path);
        continue;
      }
      type = kind_of(st);
    }
    lister.found.clear();
    bool known = true;
    if (type == DT_DIR) {
      const Match m = folder_ignored(stack, name.path);
      const auto depth = std::size_t(std::count(name.path.begin(), name.path.end(), '/'));
      known = m != Match::unsure && (m == Match::yes || lister.list_folder(name.path, stack, depth, true));
    } else if (type == DT_REG || type == DT_LNK) {
      const Match m = ignored_by(stack, name.path, false);
      known = m != Match::unsure;
      if (m == Match::no) lister.found.push_back({name.path, type == DT_REG});
    }
    if (!known) {
      out.declined.push_back(name.path);
      continue;
    }
    std::move(lister.found.begin(), lister.found.end(), std::back_inserter(out.files));
  }
  return out;
}

}  // namespace git
