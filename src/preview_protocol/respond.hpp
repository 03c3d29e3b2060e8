// The preview scheme's answers: artifact pages from the document store, and
// files of the user's folders with byte ranges, so audio and video can seek.
// The scope is handed in by the caller; the answer is a plain record that the
// application's wiring gives to the shell.
#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace preview_protocol {

inline constexpr std::string_view kArtifactPolicy =
    "default-src 'none'; script-src 'unsafe-inline' data:; style-src 'unsafe-inline'; img-src https: data:; "
    "font-src data:; connect-src 'none'; form-action 'none'; base-uri 'none'; sandbox allow-scripts";

// A stretch of an open file that the server streams instead of holding it in memory.
struct FileBody {
  std::shared_ptr<const int> fd;  // closed when the last holder lets go
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
};

struct Response {
  unsigned status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::optional<FileBody> file;  // when set, the body is these bytes of the file
  std::optional<std::string> header(std::string_view name) const;
};

// What a file must pass to be previewed, both asked with the canonical path.
struct Scope {
  std::function<bool(const std::filesystem::path&)> asset_allowed;  // the shell's asset scope
  std::function<bool(const std::filesystem::path&)> within_roots;   // workspaces, granted roots, pasted images
};

// The answer to one request: its URI path (percent-encoded, without query) and
// its `range` header, when it has one. Blocking file work: run it off the
// network and window threads.
Response respond(std::string_view uri_path, std::optional<std::string_view> range, const Scope& scope);

Response message_response(unsigned status, std::string message);
// The same, with the line "[preview] <message>" on standard error first.
Response logged_message_response(unsigned status, std::string message);

// A single satisfiable range of a file of `size` bytes: [first, last], or
// nothing when the header asks for the whole file.
std::optional<std::pair<std::uint64_t, std::uint64_t>> parse_range(std::string_view header, std::uint64_t size);

// The content type of a file from its path and its first bytes.
std::string detect_type(std::string_view path, std::string_view head);

}  // namespace preview_protocol
