#include "platform/beneath.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <optional>
#include <type_traits>

#include "util/path_inside.hpp"
#include "util/result.hpp"
#include "util/utf8.hpp"

namespace platform::beneath {

namespace {

// Cleared for tests, and for good once the kernel answers that it has no openat2.
std::atomic<bool> openat2_in_use{true};
std::atomic<bool> openat2_for_tests{true};

// As the kernel counts links in one resolution.
constexpr int kMaxLinks = 40;

std::unexpected<int> failed(int error) { return std::unexpected(error); }

// The names of a path, "" and "." left out, ".." kept; none for an absolute one.
std::vector<std::string> names_of(const fs::path& path) {
  std::vector<std::string> out;
  for (const auto& piece : path) {
    const auto& name = piece.native();
    if (name.empty() || name == "." || name == "/") continue;
    out.push_back(name);
  }
  return out;
}

// The names of `target` after `prefix` when its names begin with all of the
// prefix's; none otherwise. Compared as written: a ".." in the target is left
// for the walk, which keeps it from climbing out.
std::optional<std::vector<std::string>> rest_after(const fs::path& target, const fs::path& prefix) {
  if (prefix.empty() || !prefix.is_absolute()) return std::nullopt;
  auto rest = util::path_below(target, prefix.lexically_normal(), util::DotNames::Skipped);
  if (!rest) return std::nullopt;
  return names_of(*rest);
}

util::Expected<std::string, int> read_link(int folder, const std::string& name) {
  std::string buf(256, '\0');
  for (;;) {
    const auto n = ::readlinkat(folder, name.c_str(), buf.data(), buf.size());
    if (n < 0) return failed(errno);
    if (static_cast<std::size_t>(n) < buf.size()) {
      buf.resize(static_cast<std::size_t>(n));
      return buf;
    }
    buf.resize(buf.size() * 2);
  }
}

fs::path fd_path(int fd) {
  std::string buf(4096, '\0');
  const auto link = "/proc/self/fd/" + std::to_string(fd);
  const auto n = ::readlink(link.c_str(), buf.data(), buf.size());
  if (n <= 0 || static_cast<std::size_t>(n) >= buf.size()) return {};
  buf.resize(static_cast<std::size_t>(n));
  return fs::path(buf);
}

// The folder's two names, as named and as the system has it, for telling
// whether an absolute link leads inside.
struct Names {
  fs::path named;
  fs::path real;
};

bool openat2_usable() { return openat2_in_use.load() && openat2_for_tests.load(); }

// Whole resolution confined by the kernel: the answer, or none when the walk
// must judge (an absolute link, a link out, a kernel without openat2).
std::optional<util::Expected<UniqueFd, int>> open_by_kernel(int folder, const fs::path& relative, int flags,
                                                           mode_t mode) {
  if (!openat2_usable()) return std::nullopt;
  struct open_how how {};
  how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
  how.mode = (flags & (O_CREAT | O_TMPFILE)) ? mode : 0;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  const long fd = ::syscall(SYS_openat2, folder, relative.c_str(), &how, sizeof how);
  if (fd >= 0) return util::Expected<UniqueFd, int>(UniqueFd(static_cast<int>(fd)));
  const int err = errno;
  switch (err) {
    case ENOSYS:
      openat2_in_use.store(false);
      return std::nullopt;
    case EXDEV:   // a link out, or an absolute one: the walk tells which
    case EAGAIN:  // a rename raced the resolution
    case EINVAL:
    case E2BIG:
    case EPERM:   // a filter that forbids the call
      return std::nullopt;
    default:
      return util::Expected<UniqueFd, int>(failed(err));
  }
}

}  // namespace

std::string reason(int error) {
  if (error == kOutside) return "a link leads outside its folder";
  return std::strerror(error);
}

void use_openat2_for_tests(bool on) { openat2_for_tests.store(on); }

// One resolution name by name. The folders passed lie on `stack`, each opened
// relative to the one before with O_NOFOLLOW; a link is read where it stands and
// its text walked in place of its name: a relative one from the folder holding
// it, an absolute one from the confining folder when it names a place inside
// it, or from an own store it names. A ".." never climbs above the confining
// folder, and never by a path: it drops the last folder of the stack.
struct Folder::Walk {
  const Folder& start;
  int root = -1;
  UniqueFd own_root{-1};
  Names root_names;
  std::vector<UniqueFd> stack;
  std::deque<std::string> pending;
  int links = 0;

  explicit Walk(const Folder& from, const fs::path& relative) : start(from), root(from.fd()) {
    root_names.named = from.path();
    for (auto& n : names_of(relative)) pending.push_back(std::move(n));
    if (pending.empty()) pending.emplace_back(".");
  }

  int top() const { return stack.empty() ? root : stack.back().fd; }

  void splice(std::vector<std::string> names) {
    pending.insert(pending.begin(), std::make_move_iterator(names.begin()), std::make_move_iterator(names.end()));
    if (pending.empty()) pending.emplace_back(".");
  }

  // The link `name` in the folder on top, read and put in its place.
  util::Expected<void, int> follow(const std::string& name) {
    if (++links > kMaxLinks) return failed(ELOOP);
    auto text = read_link(top(), name);
    if (!text) return failed(text.error());
    if (text->empty()) return failed(ENOENT);
    const fs::path target(*text);
    if (!target.is_absolute()) {
      splice(names_of(target));
      return {};
    }
    auto within_root = [&](const fs::path& form) {
      auto rest = rest_after(target, form);
      if (rest) {
        stack.clear();
        splice(std::move(*rest));
      }
      return rest.has_value();
    };
    if (within_root(root_names.named)) return {};
    for (const auto& store : *start.own_) {
      for (const auto* form : {&store.named, &store.real}) {
        auto rest = rest_after(target, *form);
        if (!rest) continue;
        UniqueFd opened(::open(store.named.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (opened.fd < 0) return failed(errno);
        stack.clear();
        own_root = std::move(opened);
        root = own_root.fd;
        root_names = {store.named, {}};
        splice(std::move(*rest));
        return {};
      }
    }
    if (root_names.real.empty()) root_names.real = fd_path(root);
    if (within_root(root_names.real)) return {};
    return failed(kOutside);
  }

  // Walks to the last name and hands it, with the folder holding it, to
  // `at_last`, which answers the result, or none when the name is a link to
  // follow on.
  template <class T, class AtLast>
  util::Expected<T, int> run(AtLast&& at_last) {
    while (!pending.empty()) {
      std::string name = std::move(pending.front());
      pending.pop_front();
      if (name == ".." || name == ".") {
        if (name == "..") {
          if (stack.empty()) return failed(kOutside);
          stack.pop_back();
        }
        if (pending.empty()) {
          util::Expected<std::optional<T>, int> got = at_last(top(), std::string("."));
          if (!got) return failed(got.error());
          if (*got) return std::move(**got);
          return failed(ELOOP);
        }
        continue;
      }
      if (pending.empty()) {
        util::Expected<std::optional<T>, int> got = at_last(top(), name);
        if (!got) return failed(got.error());
        if (*got) return std::move(**got);
        if (auto followed = follow(name); !followed) return failed(followed.error());
        continue;
      }
      const int fd = ::openat(top(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (fd >= 0) {
        stack.emplace_back(fd);
        continue;
      }
      const int err = errno;
      if (err != ELOOP && err != ENOTDIR) return failed(err);
      struct ::stat st {};
      if (::fstatat(top(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(st.st_mode)) return failed(err);
      if (auto followed = follow(name); !followed) return failed(followed.error());
    }
    return failed(ENOENT);
  }
};

util::Expected<Folder, int> Folder::open(const fs::path& path, std::vector<fs::path> own) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.fd < 0) return failed(errno);
  std::vector<Store> stores;
  for (auto& named : own) {
    std::error_code ec;
    auto real = fs::weakly_canonical(named, ec);
    stores.push_back({std::move(named), ec ? fs::path() : std::move(real)});
  }
  return Folder(std::move(fd), path, std::make_shared<const std::vector<Store>>(std::move(stores)));
}

util::Expected<Folder, int> Folder::open_below(const fs::path& base, const fs::path& relative,
                                              std::vector<fs::path> own) {
  auto opened = open(base, std::move(own));
  if (!opened) return failed(opened.error());
  return opened->folder(relative);
}

fs::path Folder::real_path() const {
  auto real = fd_path(fd_.fd);
  return real.empty() ? path_ : real;
}

util::Expected<UniqueFd, int> Folder::walk_open(const fs::path& relative, int flags, mode_t mode) const {
  Walk walk(*this, relative);
  return walk.run<UniqueFd>([&](int folder, const std::string& name) -> util::Expected<std::optional<UniqueFd>, int> {
    UniqueFd fd(::openat(folder, name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode));
    if (fd.fd < 0) {
      const int err = errno;
      if (err == ELOOP) return std::optional<UniqueFd>();
      if (err == ENOTDIR && (flags & O_DIRECTORY)) {
        struct ::stat st {};
        if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
          return std::optional<UniqueFd>();
      }
      return failed(err);
    }
    // O_PATH with O_NOFOLLOW opens a link itself rather than failing.
    if (flags & O_PATH) {
      struct ::stat st {};
      if (::fstat(fd.fd, &st) != 0) return failed(errno);
      if (S_ISLNK(st.st_mode)) return std::optional<UniqueFd>();
    }
    return std::optional<UniqueFd>(std::move(fd));
  });
}

util::Expected<UniqueFd, int> Folder::open_at(const fs::path& relative, int flags, mode_t mode) const {
  if (relative.is_absolute()) return failed(EINVAL);
  if (!relative.empty())
    if (auto by_kernel = open_by_kernel(fd_.fd, relative, flags, mode)) return std::move(*by_kernel);
  return walk_open(relative, flags, mode);
}

util::Expected<Folder, int> Folder::folder(const fs::path& relative) const {
  auto fd = open_at(relative, O_RDONLY | O_DIRECTORY);
  if (!fd) return failed(fd.error());
  return Folder(std::move(*fd), relative.empty() ? path_ : path_ / relative, own_);
}

util::Expected<Folder, int> Folder::make_folder(const fs::path& relative) const {
  const auto names = names_of(relative);
  fs::path reached;
  for (const auto& name : names) {
    if (name == "..") return failed(EINVAL);
    const fs::path next = reached / name;
    auto there = open_at(next, O_PATH | O_DIRECTORY);
    if (!there && there.error() == ENOENT) {
      auto parent = reached.empty() ? open_at(".", O_PATH | O_DIRECTORY) : open_at(reached, O_PATH | O_DIRECTORY);
      if (!parent) return failed(parent.error());
      if (::mkdirat(parent->fd, name.c_str(), 0777) != 0 && errno != EEXIST) return failed(errno);
      there = open_at(next, O_PATH | O_DIRECTORY);
    }
    if (!there) return failed(there.error());
    reached = next;
  }
  return folder(relative);
}

util::Expected<struct ::stat, int> Folder::stat(const fs::path& relative) const {
  struct ::stat st {};
  if (relative.empty()) {
    if (::fstat(fd_.fd, &st) != 0) return failed(errno);
    return st;
  }
  auto fd = open_at(relative, O_PATH);
  if (!fd) return failed(fd.error());
  if (::fstat(fd->fd, &st) != 0) return failed(errno);
  return st;
}

util::Expected<struct ::stat, int> Folder::lstat(const fs::path& relative) const {
  const auto leaf = relative.filename().native();
  if (leaf.empty() || leaf == "." || leaf == "..") return stat(relative);
  const auto parent = relative.parent_path();
  struct ::stat st {};
  if (parent.empty()) {
    if (::fstatat(fd_.fd, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return failed(errno);
    return st;
  }
  auto folder = open_at(parent, O_PATH | O_DIRECTORY);
  if (!folder) return failed(folder.error());
  if (::fstatat(folder->fd, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return failed(errno);
  return st;
}

util::Expected<Place, int> Folder::locate(const fs::path& relative) const {
  Walk walk(*this, relative);
  return walk.run<Place>([](int folder, const std::string& name) -> util::Expected<std::optional<Place>, int> {
    if (name == ".") return failed(EISDIR);
    struct ::stat st {};
    if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      if (S_ISLNK(st.st_mode)) return std::optional<Place>();
    } else if (errno != ENOENT) {
      return failed(errno);
    }
    UniqueFd holder(::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (holder.fd < 0) return failed(errno);
    return std::optional<Place>(Place{std::move(holder), name});
  });
}

namespace {

// Every entry of an open folder but "." and "..", in byte order of the names;
// with what each is itself when `st` is asked for.
template <class T, class Make>
util::Expected<std::vector<T>, int> read_folder(UniqueFd fd, Make make) {
  DIR* dir = ::fdopendir(fd.fd);
  if (!dir) return failed(errno);
  fd.fd = -1;  // the stream has it now
  std::vector<T> out;
  errno = 0;
  while (const dirent* entry = ::readdir(dir)) {
    std::string name = entry->d_name;
    if (name != "." && name != "..") make(::dirfd(dir), std::move(name), out);
    errno = 0;
  }
  const int err = errno;
  ::closedir(dir);
  if (err != 0) return failed(err);
  std::sort(out.begin(), out.end(), [](const T& a, const T& b) {
    if constexpr (std::is_same_v<T, std::string>)
      return a < b;
    else
      return a.name < b.name;
  });
  return out;
}

}  // namespace

util::Expected<std::vector<std::string>, int> Folder::names(const fs::path& relative) const {
  auto fd = open_at(relative.empty() ? fs::path(".") : relative, O_RDONLY | O_DIRECTORY);
  if (!fd) return failed(fd.error());
  return read_folder<std::string>(std::move(*fd), [](int, std::string name, std::vector<std::string>& out) {
    out.push_back(std::move(name));
  });
}

util::Expected<std::vector<Folder::Entry>, int> Folder::list(const fs::path& relative) const {
  auto fd = open_at(relative.empty() ? fs::path(".") : relative, O_RDONLY | O_DIRECTORY);
  if (!fd) return failed(fd.error());
  return read_folder<Entry>(std::move(*fd), [](int dir, std::string name, std::vector<Entry>& out) {
    // Relative to the folder being read, never followed: a link is only what it is.
    struct ::stat st {};
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) out.push_back({std::move(name), st});
  });
}

std::optional<fs::path> Folder::first_regular(const fs::path& relative,
                                              std::initializer_list<const char*> names) const {
  auto dir = open_at(relative.empty() ? fs::path(".") : relative, O_PATH | O_DIRECTORY);
  if (!dir) return std::nullopt;
  for (const char* name : names) {
    const fs::path path = relative.empty() ? fs::path(name) : relative / name;
    struct ::stat st {};
    if (::fstatat(dir->fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISLNK(st.st_mode)) {
      auto followed = stat(path);
      if (!followed) continue;
      st = *followed;
    }
    if (S_ISREG(st.st_mode)) return path;
  }
  return std::nullopt;
}

file_read::Result<file_read::OpenFile> Folder::open_regular(const fs::path& relative) const {
  const fs::path shown = relative.empty() ? path_ : path_ / relative;
  auto fd = open_at(relative, O_RDONLY | O_NONBLOCK | O_NOCTTY);
  if (!fd)
    return std::unexpected(file_read::Error{file_read::Error::Kind::Open, fd.error(),
                                            util::path_text(shown) + ": " + reason(fd.error())});
  return file_read::regular_file(std::move(*fd), shown);
}

file_read::Result<std::string> Folder::read_capped(const fs::path& relative, std::size_t max_bytes) const {
  auto file = open_regular(relative);
  if (!file) return std::unexpected(std::move(file).error());
  return file_read::read_open_capped(*file, max_bytes, relative.empty() ? path_ : path_ / relative);
}

}  // namespace platform::beneath
