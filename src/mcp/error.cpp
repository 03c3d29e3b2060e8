/*
 * Turns failures of configuration reading into McpError values and holds the shared reading steps.
 * read_config_text fetches the capped bytes and passes them to config_text_of, which also serves
 * callers that have the bytes already, so a missing file and bad UTF-8 are judged alike on both
 * ways. parse_json_text works on text already in memory.
 */
#include "mcp/error.hpp"

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "files/guard.hpp"
#include "platform/file_read.hpp"
#include "util/sha256.hpp"
#include "util/utf8.hpp"

namespace mcp {

McpError McpError::conflict() { return {"conflict", "配置文件已被外部修改，请刷新后重试"}; }

McpError McpError::from_io(const std::filesystem::path& path, std::error_code error) {
  // An error outside the two groups below keeps the internal code.
  std::string code = "internal";
  if (error == std::errc::no_such_file_or_directory || error == std::errc::not_a_directory)
    code = "not_found";
  else if (error == std::errc::permission_denied || error == std::errc::operation_not_permitted)
    code = "permission";
  return {code, fmt::format("{}: {}", util::path_text(path), error.message())};
}

ojson to_json(const McpError& error) {
  // ordered_json keeps insertion order, so code is written before message.
  ojson out = ojson::object();
  out["code"] = error.code;
  out["message"] = error.message;
  return out;
}


Result<std::optional<std::string>> workspace_root(const std::optional<std::string>& workspace, db::Db& db) {
  if (!workspace) return std::optional<std::string>{};
  auto trimmed = util::trim_unicode_space(*workspace);
  if (trimmed.empty()) return std::optional<std::string>{};
  auto admitted = files::ensure_allowed_path(trimmed, db);
  if (!admitted) return fail(McpError::invalid_input(admitted.error()));
  return std::optional<std::string>(util::path_text(*admitted));
}

Result<std::string> read_config_text(const std::filesystem::path& path) {
  namespace fr = platform::file_read;
  auto read = fr::read_capped(path, kMaxConfigBytes);
  if (!read) {
    const auto& e = read.error();
    // The number is taken as an errno value, which lets from_io compare it with std::errc; the
    // remaining failures have only a message and become internal.
    if (e.kind == fr::Error::Kind::Open || e.kind == fr::Error::Kind::Read || e.error != 0)
      return fail(McpError::from_io(path, std::error_code(e.error, std::generic_category())));
    return fail(McpError::internal(e.message));
  }
  return config_text_of(path, std::move(*read));
}

Result<std::string> config_text_of(const std::filesystem::path& path, std::optional<std::string> read) {
  if (!read) return fail(McpError::from_io(path, std::make_error_code(std::errc::no_such_file_or_directory)));
  std::string bytes = std::move(*read);
  // The length of the valid prefix is also the zero-based offset of the first bad byte: "ab"
  // followed by 0xFF reports byte 2.
  std::size_t valid = util::valid_utf8_prefix(bytes);
  if (valid != bytes.size())
    return fail(McpError::format(
        fmt::format("{}: invalid UTF-8: invalid utf-8 sequence at byte {}", util::path_text(path), valid)));
  return bytes;
}

std::string content_version(std::string_view text) { return util::sha256_hex(text); }

Result<ojson> parse_json_text(std::string_view text, std::string_view path) {
  try {
    return ojson::parse(text);
  } catch (const ojson::parse_error& e) {
    return fail(McpError::format(fmt::format("{}: invalid JSON: {}", path, e.what())));
  }
}

bool is_file(const std::filesystem::path& path) {
  // With an error_code the check does not throw on a file system error; a path that cannot be
  // examined counts as no file.
  std::error_code ec;
  return std::filesystem::is_regular_file(path, ec);
}

}  // namespace mcp
