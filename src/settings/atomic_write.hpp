// The one way state files are written: a unique temporary sibling, synced, then
// renamed over the target, so readers only ever see a complete version. A
// target that is a link is followed; one that is not a regular file is
// refused and left as it is: "rename {path}: it is a {kind}, not a regular
// file" for a FIFO, a socket or a device node, "rename {path}: Is a
// directory" (EISDIR) for a folder.
#pragma once
#include <sys/types.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "util/result.hpp"

namespace settings {

struct AtomicWriteOptions {
  // A file that does not exist yet is created readable by the owner alone.
  // An existing target always keeps its own permission bits.
  bool owner_only = false;
  // Off only for a file whose loss in a crash loses nothing (it says what its
  // absence says): the data and the rename are then left to the kernel's own
  // write-back instead of being waited for.
  bool durable = true;
  // Off: a name that something took meanwhile is kept, and the write fails
  // with EEXIST (write_bytes_atomic_at only).
  bool replace = true;
};

// A failed write: the step's message ("write …" or "rename …") and the errno
// of the step that failed, for callers that answer a failure by its kind.
struct WriteFailure {
  int error = 0;
  std::string message;
};

namespace detail {
// Names the next temporary sibling to try for a target file name. The real
// one is random; tests pass their own to plant files at the names it picks.
using TempNamer = std::function<std::string(const std::string& target_file_name)>;
}  // namespace detail

// write_bytes_atomic one step at a time, for bytes that arrive in pieces too
// large to gather first: open() makes the temporary sibling, write() appends,
// commit() syncs and renames. A writer dropped before commit(), or after a
// failed step, removes its sibling and leaves the target as it was.
class AtomicFileWriter {
 public:
  AtomicFileWriter() = default;
  ~AtomicFileWriter() { abandon(); }
  AtomicFileWriter(const AtomicFileWriter&) = delete;
  AtomicFileWriter& operator=(const AtomicFileWriter&) = delete;

  util::Expected<void, WriteFailure> open(const std::filesystem::path& path, AtomicWriteOptions options = {});
  util::Expected<void, WriteFailure> open(const std::filesystem::path& path, AtomicWriteOptions options,
                                         const detail::TempNamer& namer);
  util::Expected<void, WriteFailure> write(std::string_view bytes);
  util::Expected<void, WriteFailure> commit();
  void abandon();
  // The sibling being written, for a caller that reads it back before commit().
  const std::filesystem::path& temp_path() const { return tmp_; }

 private:
  std::unexpected<WriteFailure> fail_write(int err);
  std::filesystem::path path_;
  std::filesystem::path target_;
  std::filesystem::path tmp_;
  int fd_ = -1;
  bool durable_ = true;
};

// Pretty JSON (two-space indent, no trailing newline) written atomically.
util::Status write_json_atomic(const std::filesystem::path& path, const nlohmann::json& value,
                               AtomicWriteOptions options = {});
util::Status write_json_atomic(const std::filesystem::path& path, const nlohmann::ordered_json& value,
                               AtomicWriteOptions options = {});
// Any bytes written atomically (TOML, text files of agents).
util::Status write_bytes_atomic(const std::filesystem::path& path, std::string_view bytes,
                                AtomicWriteOptions options = {});
// The same, with the failure's errno for callers that answer by its kind.
util::Expected<void, WriteFailure> write_bytes_atomic_reporting(const std::filesystem::path& path,
                                                               std::string_view bytes,
                                                               AtomicWriteOptions options = {});

// Several files of one folder replaced together, all or none: each is written
// to a temporary sibling first, and the renames come only once every one is
// written; a rename that fails puts back the files renamed before it (or
// removes the ones that were new). An existing name must be a regular file (a
// link there is refused, not followed); each file keeps its permission bits.
// The failure names the file it met ("bot.json") beside the system's errno.
struct FileInGroup {
  std::string name;
  std::string_view bytes;
};
struct GroupWriteFailure {
  std::string name;
  int error = 0;
  std::string message;
};
util::Expected<void, GroupWriteFailure> write_files_atomic(const std::filesystem::path& folder,
                                                          const std::vector<FileInGroup>& files,
                                                          AtomicWriteOptions options = {});

// Whether a file name is one this writer gives its temporary siblings
// ("<target>.<16 hex digits>.tmp"), and the target's name (as cut) if so.
std::optional<std::string_view> temporary_target(std::string_view name);

// When this process began, on the clock that stamps file times: a temporary
// changed at or after it can only be one of this process's own.
std::chrono::system_clock::time_point process_started();

// Removes what writers killed mid-write left in `folder`: files of the names
// this writer gives its temporary siblings ("<target>.<16 hex digits>.tmp"),
// regular, and held by no writer (a writer holds its sibling locked until the
// rename, and a kill lets go of the lock). With `targets`, only the siblings
// of those file names, for a folder the app shares with other programs.
// With `changed_before`, only temporaries last changed before that moment: a
// start-up sweep passes its process's start, so its own writers' siblings are
// never taken, not even in the instant between a sibling's creation and its
// lock (the writer would make another, but the sweep would report a removal
// that no interrupted write left). Answers how many were removed.
std::size_t sweep_temporaries(const std::filesystem::path& folder,
                              std::optional<std::chrono::system_clock::time_point> changed_before = std::nullopt);
std::size_t sweep_temporaries(const std::filesystem::path& folder, const std::vector<std::string>& targets,
                              std::optional<std::chrono::system_clock::time_point> changed_before = std::nullopt);
// The same rule for a folder held open, for temporaries of any writer: the
// names `is_temporary` accepts, and with `depth` > 0 also in the folders below
// it, that many levels down (links are never followed, into a folder or to a
// file). Answers how many were removed.
using TemporaryNameTest = std::function<bool(std::string_view name)>;
std::size_t sweep_temporaries_at(int folder_fd, const TemporaryNameTest& is_temporary,
                                 std::optional<std::chrono::system_clock::time_point> changed_before,
                                 int depth = 0);
std::size_t sweep_temporaries_below(const std::filesystem::path& folder, const TemporaryNameTest& is_temporary,
                                    std::optional<std::chrono::system_clock::time_point> changed_before,
                                    int depth);

// write_bytes_atomic for the file `name` in a folder the caller holds open (one
// reached without following links out of it, say): the temporary sibling is
// made in that folder's descriptor and renamed over `name` there, so no path is
// resolved again between the caller's check and the write. An existing `name`
// must be a regular file (a link there is refused, not followed); the new file
// keeps its permission bits, or takes `mode` when one is given. `shown` names
// the file in failures.
util::Expected<void, WriteFailure> write_bytes_atomic_at(int folder_fd, const std::string& name,
                                                         std::string_view bytes, const std::filesystem::path& shown,
                                                         std::optional<mode_t> mode = std::nullopt,
                                                         AtomicWriteOptions options = {});

// The pretty form every JSON state file is written in.
std::string pretty_json(const nlohmann::json& value);
std::string pretty_json(const nlohmann::ordered_json& value);

namespace detail {
util::Status write_bytes_atomic(const std::filesystem::path& path, std::string_view bytes,
                                AtomicWriteOptions options, const TempNamer& namer);
util::Expected<void, WriteFailure> write_bytes_atomic_reporting(const std::filesystem::path& path,
                                                               std::string_view bytes, AtomicWriteOptions options,
                                                               const TempNamer& namer);
}  // namespace detail

}  // namespace settings
