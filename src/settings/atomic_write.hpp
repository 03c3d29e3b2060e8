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
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "platform/unique_fd.hpp"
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
  // commit() up to the rename, for a caller that puts the sibling in place
  // itself: the bytes synced and the sibling closed; the answer holds it
  // against a sweep until the caller renames it. The sibling is then the
  // caller's to remove should it not rename it.
  util::Expected<platform::UniqueFd, WriteFailure> seal();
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

// A file that another program writes too (an agent's own config.toml or JSON
// settings), changed by an edit of its bytes: the file is read with its
// identity (device, inode, size, modification time), the edit made on those
// bytes and written to a temporary sibling, and just before the rename the
// target must still be the file read, identity and bytes; otherwise the edit is
// made again on what is there now. The rename exchanges the two names where the
// file system can, so a version renamed into place in the instant between the
// check and the rename comes out under the sibling's name: it goes straight
// back, and the edit is made again on it. Gives up after `attempts` tries with
// a Changed failure.
struct SharedRewriteOptions {
  AtomicWriteOptions write;
  std::size_t max_bytes = 16u << 20;  // a larger file is refused as the read's failure
  int attempts = 16;
};

struct SharedRewriteFailure {
  enum class Step { Read, Write, Changed };
  Step step = Step::Write;
  int error = 0;        // errno of the read or write step, when there is one
  std::string message;  // "read <path>: …", "write …"/"rename …", "<path> kept changing …"
};

namespace detail {
// The edit as the loop calls it: the bytes (none: no file there) to the new
// bytes, or none to leave the file as it is; false when the edit failed, its
// reason kept by the caller.
using SharedEdit =
    std::function<bool(const std::optional<std::string>& current, std::optional<std::string>& replacement)>;
// Where a test stands in for the other program: after the sibling is written
// (before the check), and after the check (before the rename).
enum class SharedRewriteStage { Written, Checked };
using SharedRewriteProbe = std::function<void(SharedRewriteStage stage, int attempt)>;
util::Expected<void, SharedRewriteFailure> rewrite_shared_file(const std::filesystem::path& path,
                                                              const SharedEdit& edit,
                                                              const SharedRewriteOptions& options,
                                                              const SharedRewriteProbe& probe = {});
}  // namespace detail

// `edit` takes the current bytes (std::optional<std::string>, none when there
// is no file) and answers util::Expected<std::optional<std::string>, E>: the new
// bytes, none to leave the file, or its own failure, which comes back as it is.
// A failure of the rewrite itself becomes an E through `on_failure`.
template <class Edit, class OnFailure>
auto rewrite_shared_file(const std::filesystem::path& path, Edit&& edit, OnFailure&& on_failure,
                         const SharedRewriteOptions& options = {})
    -> util::Expected<void, typename std::invoke_result_t<Edit&, const std::optional<std::string>&>::error_type> {
  using Error = typename std::invoke_result_t<Edit&, const std::optional<std::string>&>::error_type;
  std::optional<Error> edit_failure;
  auto step = [&](const std::optional<std::string>& current, std::optional<std::string>& replacement) {
    auto edited = edit(current);
    if (!edited) {
      edit_failure.emplace(std::move(edited).error());
      return false;
    }
    replacement = std::move(*edited);
    return true;
  };
  auto done = detail::rewrite_shared_file(path, step, options);
  if (edit_failure) return std::unexpected(std::move(*edit_failure));
  if (!done) return std::unexpected(Error(on_failure(std::move(done).error())));
  return {};
}

// The failure's message, as `on_failure` for an edit whose failure is one.
inline std::string message_of(SharedRewriteFailure failure) { return std::move(failure.message); }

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
