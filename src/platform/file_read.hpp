// Reading a file whose name a caller gave. The name may stand for anything: a
// FIFO nobody writes to (an open or a read of it waits for ever), a device that
// never ends (/dev/zero), a socket, or a sparse file of gigabytes. So the file is
// opened without waiting, judged by what the open descriptor is (fstat on it,
// never stat on the name, which a link or a rename can change in between), and
// read no further than the caller's cap.
#pragma once
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "platform/unique_fd.hpp"
#include "util/result.hpp"

namespace platform::file_read {

namespace fs = std::filesystem;

// The most the app reads whole of a file that a user, a repository or a plugin
// can put in its way, where the file's own format sets no bound: records and
// manifests (plugins.json, a plugin's manifest, bot.json, the older builds'
// lists) run to kilobytes; documents (a plugin's documents, a bot's texts, a
// skill's files copied into the hub) are held to what a plugin's own files may
// take. A file over its cap is refused with its size named, before a byte is read.
inline constexpr std::size_t kMaxRecordBytes = 4u << 20;
inline constexpr std::size_t kMaxDocumentBytes = 16u << 20;

struct Error {
  enum class Kind { Open, NotRegular, TooLarge, Read };
  Kind kind = Kind::Open;
  int error = 0;        // errno of a failed open or read; EISDIR for a folder
  std::string message;  // "<path>: <system text>", "<path>: not a regular file", "<path>: larger than N bytes"
};
template <class T>
using Result = util::Expected<T, Error>;

// Whether a link standing as the last name is followed. A caller that confined
// the name resolved its links already and opens the answer with Refuse, so a
// link put in its place since then is not followed out (the open fails, ELOOP).
enum class Links { Follow, Refuse };

struct OpenFile {
  UniqueFd fd{-1};
  std::uint64_t size = 0;  // at the open
};

// Opened for reading and answered only when the descriptor is a regular file;
// its reads block as a regular file's do.
Result<OpenFile> open_regular(const fs::path& path, Links links = Links::Follow);
// The same judgement of a descriptor the caller opened itself (relative to a
// folder's descriptor, say) with O_RDONLY | O_NONBLOCK; `shown` names it in failures.
Result<OpenFile> regular_file(UniqueFd fd, const fs::path& shown);

// Up to `limit` bytes from the file's current position; fewer at its end.
// `capacity` reserves room beyond the bytes for a caller that grows them in place.
Result<std::string> read_up_to(OpenFile& file, std::size_t limit, const fs::path& shown, std::size_t capacity = 0);

// The whole file when it holds at most `max_bytes`, else TooLarge: by its size
// at the open, before any byte is read, and by never reading more than one byte
// past the cap should it grow meanwhile.
Result<std::string> read_capped(const fs::path& path, std::size_t max_bytes, Links links = Links::Follow);
// The same, the answer's room reserved for `capacity(size at the open)` bytes.
Result<std::string> read_capped(const fs::path& path, std::size_t max_bytes, Links links,
                                const std::function<std::size_t(std::uint64_t)>& capacity);
// The same cap on a file opened already, read from its current position.
Result<std::string> read_open_capped(OpenFile& file, std::size_t max_bytes, const fs::path& shown);

// read_capped of a file that may legitimately be missing: none when it is.
Result<std::optional<std::string>> read_optional(const fs::path& path, std::size_t max_bytes,
                                                 Links links = Links::Follow);

// The same with its failure as "read <path>: <reason>", for callers that
// answer a failure as a message.
util::Result<std::optional<std::string>> read_optional_file(const fs::path& path, std::size_t max_bytes);

// The system's text of a failure alone, without the path ("not a regular file"
// for a folder opened as a file's stand-in, the size cap's text when too large).
std::string reason(const Error& error);

// The whole regular file of at most `max_bytes` when it is UTF-8; the failure is
// the system's text alone ("No such file or directory", "not a regular file",
// "larger than N bytes", "stream did not contain valid UTF-8").
util::Result<std::string> read_utf8_text(const fs::path& path, std::size_t max_bytes);

// Copies the regular file `from` of at most `max_bytes` to `to`, replacing a
// file there but never writing through a link at `to`; the copy gets the
// source's permission bits. A source that is not a regular file or grows past
// the cap while it is copied fails (what was written of it is removed).
Result<void> copy_capped(const fs::path& from, const fs::path& to, std::size_t max_bytes,
                         Links links = Links::Follow);
// The same from a source already open into the descriptor `out` (made by the
// caller, inside a confined folder say); `from` and `to` name the two in
// failures. What was written is the caller's to remove on failure.
Result<void> copy_open_capped(OpenFile& source, int out, std::size_t max_bytes, const fs::path& from,
                              const fs::path& to);

}  // namespace platform::file_read
