// The one failure record of the MCP commands and readers, and the steps every
// command and reader shares: the workspace check, reading a configuration
// file's text, its content version and the strict JSON parse.
#pragma once
#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include <nlohmann/json.hpp>
#include "util/result.hpp"

namespace db { class Db; }

namespace mcp {

using ojson = nlohmann::ordered_json;

struct McpError {
  std::string code;  // "format", "invalid_input", "conflict", "internal", "not_found", "permission", "readonly"
  std::string message;

  static McpError format(std::string message) { return {"format", std::move(message)}; }
  static McpError invalid_input(std::string message) { return {"invalid_input", std::move(message)}; }
  static McpError internal(std::string message) { return {"internal", std::move(message)}; }
  static McpError not_found(std::string message) { return {"not_found", std::move(message)}; }
  static McpError readonly(std::string message) { return {"readonly", std::move(message)}; }
  static McpError conflict();
  // The code follows the error's kind; the message is "<path>: <system text>".
  static McpError from_io(const std::filesystem::path& path, std::error_code error);
};
ojson to_json(const McpError& error);

template <class T>
using Result = util::Expected<T, McpError>;
using Status = util::Expected<void, McpError>;
inline std::unexpected<McpError> fail(McpError error) { return std::unexpected<McpError>(std::move(error)); }

// The workspace a command works in: none for an absent or blank text, else the
// path guard's resolved path ("invalid_input" with the guard's message when refused).
Result<std::optional<std::string>> workspace_root(const std::optional<std::string>& workspace, db::Db& db);

// A user's ~/.claude.json grows with every project; the cap only stops a
// device or a sparse giant standing in for a configuration file.
inline constexpr std::size_t kMaxConfigBytes = 256 * 1024 * 1024;
// The whole file as UTF-8 text.
Result<std::string> read_config_text(const std::filesystem::path& path);
// The same judgement of bytes read already (none: no file there).
Result<std::string> config_text_of(const std::filesystem::path& path, std::optional<std::string> bytes);
// Lower-case hexadecimal SHA-256 of the text.
std::string content_version(std::string_view text);
// Strict JSON, members in file order; "<path>: invalid JSON: <parser text>".
Result<ojson> parse_json_text(std::string_view text, std::string_view path);

// Whether the path is an existing regular file (links followed).
bool is_file(const std::filesystem::path& path);

}  // namespace mcp
