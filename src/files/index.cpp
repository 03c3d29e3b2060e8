/*
 * Lists the visible files and folders below a root, leaving out what ignore rules exclude unless
 * told to include it. list_file_index admits the root and reads the environment, then
 * build_file_index runs one Walker. The Walker loads the rules that lie outside the root first,
 * then descends depth first, pushing a folder's rules on entry and popping them on exit. The whole
 * walk shares one path buffer, whose length must be restored after each entry because rules match
 * slices of it. A folder comes before its contents; otherwise the order is the one the system
 * returns.
 */
#include "files/index.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <git2.h>
#include "platform/env.hpp"
#include "platform/git2_on_use.hpp"
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>

#include "files/guard.hpp"
#include "files/ignore.hpp"
#include "files/listed_name.hpp"
#include "util/utf8.hpp"

namespace files {

namespace {

using ignore::Rules;
using ignore::Verdict;

constexpr int kNoFollow = 1;

// The whole of a regular file, or nothing. In-tree ignore files are not read
// through links (git refuses them too); a special file is never read.
std::string read_regular(int dirfd, const char* name, int flags) {
  // O_NONBLOCK keeps the open of a FIFO from waiting for a writer. The type is checked on the open
  // descriptor, so the file judged is the file read.
  int fd = ::openat(dirfd, name, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | (flags == kNoFollow ? O_NOFOLLOW : 0));
  if (fd < 0) return {};
  std::string out;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    char buf[16384];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  return out;
}

// With flags 0 links are followed, unlike for in-tree files; a missing file gives empty rules.
Rules load_rules(const fs::path& file) { return Rules::parse(read_regular(AT_FDCWD, file.c_str(), 0)); }

bool exists_nofollow(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

void ensure_libgit2() {
  // libgit2 must be initialised before a git_config is made; the flag keeps concurrent walks from
  // doing it twice.
  static std::once_flag once;
  std::call_once(once, [] { git_libgit2_init(); });
}

struct Level {
  std::size_t base = 0;  // where paths relative to this folder begin in the walker's buffer
  Rules dot_ignore;      // ".ignore", over ".gitignore" of the same folder
  Rules git_ignore;
};

class Walker {
 public:
  Walker(const fs::path& root, bool include_ignored, const IgnoreEnv& env, std::size_t limit,
         std::vector<FileIndexEntry>& out)
      : honour_(!include_ignored), limit_(limit), out_(out) {
    path_ = root.native();
    if (path_.empty() || path_.back() != '/') path_ += '/';
    // For root "/w/p" the buffer is "/w/p/" and this is 5, so "/w/p/src/a.c" is listed as
    // "src/a.c".
    root_base_ = path_.size();
    if (honour_) load_outer_rules(env);
  }

  void run() {
    // walk_dir tests the limit only after adding an entry, so a limit of 0 has to stop here.
    if (limit_ == 0) return;
    walk_dir();
  }

 private:
  // The folders above the root up to the repository's top (the first holding
  // ".git"), or up to "/" outside a repository; then the repository's exclude
  // file and the global excludes.
  void load_outer_rules(const IgnoreEnv& env) {
    std::vector<std::size_t> ends;  // lengths of the root and its ancestors, each ending in "/"
    for (std::size_t end = root_base_; end > 0;) {
      ends.push_back(end);
      if (end == 1) break;
      // Searching from end - 2 skips the folder's own trailing slash: "/a/b/" gives 5, 3 and 1.
      // The break above stops at "/", where end - 2 would wrap around.
      end = path_.rfind('/', end - 2) + 1;
    }
    std::size_t top = std::string::npos;
    for (auto end : ends) {
      if (exists_nofollow(path_.substr(0, end) + ".git")) {
        top = end;
        break;
      }
    }
    // Runs from the shortest path to the longest, so outer_ ends with the folder nearest the root
    // and ignored() can read it backwards. Folders above the repository's top are passed over.
    for (auto it = ends.rbegin(); it != ends.rend(); ++it) {
      if (top != std::string::npos && *it < top) continue;
      if (*it == root_base_) break;  // the root's own files are read when it is entered
      std::string dir = path_.substr(0, *it);
      int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (fd < 0) continue;
      outer_.push_back(Level{*it, Rules::parse(read_regular(fd, ".ignore", kNoFollow)),
                             Rules::parse(read_regular(fd, ".gitignore", kNoFollow))});
      ::close(fd);
    }
    if (top != std::string::npos) {
      // Exclude and global patterns are matched relative to the repository's top, or to the walk's
      // root when there is no repository.
      top_base_ = top;
      exclude_ = load_rules(path_.substr(0, top) + ".git/info/exclude");
    } else {
      top_base_ = root_base_;
    }
    global_ = load_rules(global_excludes_file(env));
  }

  // Expects path_ to hold the entry's full path without a trailing slash. The first verdict
  // decides, nearest folder first, so "!x.log" in an inner .gitignore beats "*.log" in an outer
  // .ignore. A Keep ends the search as well, and no verdict at all means not ignored.
  bool ignored(std::string_view name, bool is_dir) const {
    const std::string_view path = path_;
    for (auto it = levels_.rbegin(); it != levels_.rend(); ++it)
      if (auto v = decide(*it, path, name, is_dir); v != Verdict::None) return v == Verdict::Ignore;
    for (auto it = outer_.rbegin(); it != outer_.rend(); ++it)
      if (auto v = decide(*it, path, name, is_dir); v != Verdict::None) return v == Verdict::Ignore;
    auto rel = path.substr(top_base_);
    if (auto v = exclude_.match(rel, name, is_dir); v != Verdict::None) return v == Verdict::Ignore;
    return global_.match(rel, name, is_dir) == Verdict::Ignore;
  }

  static Verdict decide(const Level& level, std::string_view path, std::string_view name, bool is_dir) {
    auto rel = path.substr(level.base);
    if (auto v = level.dot_ignore.match(rel, name, is_dir); v != Verdict::None) return v;
    return level.git_ignore.match(rel, name, is_dir);
  }

  struct Item {
    std::string name;
    bool is_dir;
  };

  // `path_` holds the folder, ending in "/". Answers false once the limit is reached.
  bool walk_dir() {
    int fd = ::open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // An unreadable folder keeps its own entry but gets no children, and its siblings are still
    // walked. Nothing has been pushed on levels_ yet, so nothing needs popping.
    if (fd < 0) return true;
    if (honour_)
      levels_.push_back(Level{path_.size(), Rules::parse(read_regular(fd, ".ignore", kNoFollow)),
                              Rules::parse(read_regular(fd, ".gitignore", kNoFollow))});
    // Names are collected and the directory closed before descending, so depth does not use up
    // descriptors. Once fdopendir succeeds, closedir closes fd too.
    std::vector<Item> items;
    if (DIR* dir = ::fdopendir(fd)) {
      while (const dirent* e = ::readdir(dir)) {
        if (e->d_name[0] == '.') continue;  // hidden, and "." and ".."
        // A symbolic link is not DT_DIR, so it is listed like a file and never entered, which
        // rules out cycles. The fallback below does not follow links either, for the same result.
        bool is_dir = e->d_type == DT_DIR;
        if (e->d_type == DT_UNKNOWN) {
          struct stat st {};
          if (::fstatat(::dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
          is_dir = S_ISDIR(st.st_mode);
        }
        items.push_back(Item{e->d_name, is_dir});
      }
      ::closedir(dir);
    } else {
      ::close(fd);
    }
    bool more = true;
    const std::size_t len = path_.size();
    for (const auto& item : items) {
      if (item.is_dir && !index_dir_filter(item.name, !honour_)) continue;
      // The name must be appended before ignored() runs, since the rules match against the buffer.
      path_ += item.name;
      if (!honour_ || !ignored(item.name, item.is_dir)) {
        out_.push_back(FileIndexEntry{util::lossy_utf8(std::string_view(path_).substr(root_base_)), item.is_dir});
        // Tested after the append, so a cut list holds exactly limit_ entries; false then unwinds
        // every level.
        if (out_.size() >= limit_) {
          more = false;
        } else if (item.is_dir) {
          path_ += '/';
          more = walk_dir();
        }
      }
      // Drops the name and, for a folder, the slash added before descending, also when the walk is
      // being cut short.
      path_.resize(len);
      if (!more) break;
    }
    if (honour_) levels_.pop_back();
    return more;
  }

  bool honour_;
  std::size_t limit_;
  std::vector<FileIndexEntry>& out_;
  std::string path_;
  std::size_t root_base_ = 0;
  std::size_t top_base_ = 0;
  std::vector<Level> outer_;   // above the root, top first
  std::vector<Level> levels_;  // the root and the folders entered below it
  Rules exclude_;
  Rules global_;
};

}  // namespace

// An empty variable counts as unset. Without HOME the account's home folder is used, and if that
// is not found either, home stays empty.
IgnoreEnv IgnoreEnv::from_process() {
  IgnoreEnv env;
  if (const char* home = std::getenv("HOME"); home && *home) {
    env.home = home;
  } else if (auto account = platform::env::account_home_dir()) {
    env.home = *account;
  }
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg) env.xdg_config_home = fs::path(xdg);
  return env;
}

fs::path global_excludes_file(const IgnoreEnv& env) {
  const fs::path config_home =
      env.xdg_config_home && !env.xdg_config_home->empty() ? *env.xdg_config_home : env.home / ".config";
  ensure_libgit2();
  std::string value;
  git_config* cfg = nullptr;
  if (git_config_new(&cfg) == 0) {
    // Git reads both global files; ~/.gitconfig wins over the XDG one.
    const std::pair<fs::path, git_config_level_t> files[] = {{config_home / "git" / "config", GIT_CONFIG_LEVEL_XDG},
                                                              {env.home / ".gitconfig", GIT_CONFIG_LEVEL_GLOBAL}};
    // libgit2 ranks the files by level, not by the order they are added. One that is missing is
    // passed over.
    for (const auto& [file, level] : files) {
      std::error_code ec;
      if (fs::is_regular_file(file, ec)) git_config_add_file_ondisk(cfg, file.c_str(), level, nullptr, 0);
    }
    git_buf buf = GIT_BUF_INIT;
    if (git_config_get_string_buf(&buf, cfg, "core.excludesfile") == 0 && buf.ptr) value = buf.ptr;
    git_buf_dispose(&buf);
    git_config_free(cfg);
  }
  // No configured value, or a failure to read one, falls back to the default place. "~/x" becomes
  // x under env.home; other values are used as written.
  if (value.empty()) return config_home / "git" / "ignore";
  if (value == "~") return env.home;
  if (value.starts_with("~/")) return env.home / value.substr(2);
  return value;
}

// Applies to folders only, before any rule is asked. "__pycache__" is dropped by name only when
// ignored entries are included; otherwise the ignore rules decide about it.
bool index_dir_filter(std::string_view name, bool include_ignored) {
  if (name == "node_modules" || name == "target") return false;
  return !(include_ignored && name == "__pycache__");
}

std::vector<FileIndexEntry> build_file_index(const fs::path& root, bool include_ignored, const IgnoreEnv& env,
                                             std::size_t limit) {
  // The Walker keeps a reference to this list and fills it in place, so the list must outlive the
  // run.
  std::vector<FileIndexEntry> out;
  Walker(root, include_ignored, env, limit, out).run();
  return out;
}

util::Result<std::vector<FileIndexEntry>> list_file_index(db::Db& db, std::string_view path, bool include_ignored) {
  auto root = TRY(admit_listed(path, db));
  return build_file_index(root, include_ignored, IgnoreEnv::from_process());
}

}  // namespace files
