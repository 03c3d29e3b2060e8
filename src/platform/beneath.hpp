// Folders whose content the user did not make for us: a workspace's prompt and
// command folders, the agents' skill folders in HOME, anything that comes with a
// repository. A link met below such a folder is followed only while it leads to
// a place inside that folder (or inside one of the caller's own stores, whose
// links the caller placed there itself); a link that leads anywhere else stands
// for nothing, for reading, writing, creating, listing and moving alike.
//
// Every name is opened relative to a descriptor of the folder above it, never
// by a path, so a link swapped in between a check and a use cannot carry the
// use outside: where the kernel has openat2, it confines the whole resolution
// (RESOLVE_BENEATH); otherwise, and for what openat2 refuses (an absolute link,
// a link into an own store), the walk goes name by name with O_NOFOLLOW,
// reading each link it meets and walking the link's text in its turn.
#pragma once
#include <sys/stat.h>
#include <sys/types.h>

#include <cerrno>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/file_read.hpp"
#include "platform/unique_fd.hpp"
#include "util/result.hpp"

namespace platform::beneath {

namespace fs = std::filesystem;

// A name that a link (or a "..") would carry outside its folder. Not an errno:
// the system's own EXDEV, a rename between two file systems, is no link and
// keeps the system's text.
inline constexpr int kOutside = 0x10000 | EXDEV;

// A failure's text: "a link leads outside its folder" for kOutside, else the system's.
std::string reason(int error);

// Where a name ends once every link on the way to it, and a link it is itself,
// has been followed (inside): the folder holding it, open, and its name there.
struct Place {
  UniqueFd folder{-1};
  std::string name;
};

class Folder {
 public:
  // The folder at `path`, opened as named: the caller vouches for the path
  // itself (a registered workspace, an agent's home). `own`: the caller's own
  // stores; a link leading into one of them is followed, confined to it.
  static util::Expected<Folder, int> open(const fs::path& path, std::vector<fs::path> own = {});
  // `relative` inside `base`: the base opened as named, the rest confined to it,
  // so a folder that is itself a link out of the base is not opened.
  static util::Expected<Folder, int> open_below(const fs::path& base, const fs::path& relative,
                                               std::vector<fs::path> own = {});

  // A folder inside this one, reached inside it; its own confinement from then
  // on, named this folder's path joined with `relative`.
  util::Expected<Folder, int> folder(const fs::path& relative) const;
  // The same, the missing folders on the way made (0777 through the umask).
  util::Expected<Folder, int> make_folder(const fs::path& relative) const;
  // open(2) of `relative` inside (O_CLOEXEC always added). With O_CREAT | O_EXCL
  // a link at the last name counts as there, as open(2) has it.
  util::Expected<UniqueFd, int> open_at(const fs::path& relative, int flags, mode_t mode = 0) const;
  // What `relative` is, links followed inside; the folder itself for "".
  util::Expected<struct ::stat, int> stat(const fs::path& relative) const;
  // The last name itself, not followed (the links on the way are).
  util::Expected<struct ::stat, int> lstat(const fs::path& relative) const;
  // Where a write to `relative` lands: a link at the last name is followed too.
  util::Expected<Place, int> locate(const fs::path& relative) const;
  // The names in the folder (or one inside it), sorted by bytes, "." and ".." left out.
  util::Expected<std::vector<std::string>, int> names(const fs::path& relative = {}) const;
  // The same, each with what it is itself (lstat: a link is not followed; for
  // what it leads to, stat() it). An entry gone since the listing is left out.
  struct Entry {
    std::string name;
    struct ::stat st;
  };
  util::Expected<std::vector<Entry>, int> list(const fs::path& relative = {}) const;

  // The first of `names` in the folder `relative` inside this one that is a
  // regular file (a link followed inside); its path from this folder.
  std::optional<fs::path> first_regular(const fs::path& relative, std::initializer_list<const char*> names) const;

  // A regular file inside, judged and capped as file_read judges and caps one
  // (never waiting on a FIFO); failures name path() joined with `relative`.
  file_read::Result<file_read::OpenFile> open_regular(const fs::path& relative) const;
  file_read::Result<std::string> read_capped(const fs::path& relative, std::size_t max_bytes) const;

  int fd() const { return fd_.fd; }
  const fs::path& path() const { return path_; }
  // Where the folder is now, as the system names it (the path when it cannot say).
  fs::path real_path() const;

 private:
  struct Walk;
  // An own store as named and as the system names it, the latter found once.
  struct Store {
    fs::path named;
    fs::path real;
  };
  Folder(UniqueFd fd, fs::path path, std::shared_ptr<const std::vector<Store>> own)
      : fd_(std::move(fd)), path_(std::move(path)), own_(std::move(own)) {}
  util::Expected<UniqueFd, int> walk_open(const fs::path& relative, int flags, mode_t mode) const;

  UniqueFd fd_{-1};
  fs::path path_;
  std::shared_ptr<const std::vector<Store>> own_;
};

// Tests: while off, every open takes the walk name by name, as on a kernel
// without openat2. On by default.
void use_openat2_for_tests(bool on);

}  // namespace platform::beneath
