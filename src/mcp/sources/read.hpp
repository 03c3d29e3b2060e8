// The entry records and the readers of the registered sources: one per format
// (JSON and JSON with comments, TOML, the DSH profile's YAML), and the rules
// every reader and writer shares (flags, the version check, URL masking).
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mcp/error.hpp"
#include "mcp/sources/sources.hpp"

namespace mcp {

struct McpConfigEntry {
  std::string id, engine, name, source, scope, path, format;
  bool enabled = true;
  std::optional<std::string> transport, command;
  std::uint64_t args_count = 0;
  std::optional<std::string> url;
  std::vector<std::string> env_keys, header_keys;
  bool writable = false;
  std::optional<std::string> readonly_reason;
  std::optional<std::string> readonly_reason_code;
  std::string version;
};
struct McpSourceError {
  std::string source, path, message;
};
struct McpSourceInfo {
  std::string source, path;
  bool exists = false;
};
struct McpConfigSection {
  std::vector<McpConfigEntry> entries;
  std::vector<McpSourceError> errors;
};
ojson to_json(const McpConfigEntry& entry);
ojson to_json(const McpSourceError& error);
ojson to_json(const McpSourceInfo& info);
ojson to_json(const McpConfigSection& section);

}  // namespace mcp

namespace mcp {

// The full definition of one configured server, values included (unlike
// McpConfigEntry, which only counts or names them); used to connect to it.
struct McpServerSpec {
  std::vector<std::string> args;
  std::vector<std::pair<std::string, std::string>> env, headers;
  std::optional<std::string> command, cwd, url, transport;
};

enum class ServerTransportKind { Stdio, Http, Unknown };
// The declared transport decides ("stdio"/"local", "http"/"streamable-http"/
// "sse"/"remote"); otherwise a command means stdio, else a URL means HTTP.
ServerTransportKind server_transport_kind(const McpServerSpec& spec);

}  // namespace mcp

namespace mcp::sources::read {

struct DshMcpServer {
  std::string name;
  std::optional<std::string> config_yaml;  // the plugin's `config` mapping, as YAML text
  bool disabled = false;
};

Status check_version(std::string_view text, const std::optional<std::string>& expected);
bool is_jsonc_path(const std::filesystem::path& path);
Result<ojson> parse_jsonc(std::string_view text, std::string_view path);
std::optional<bool> json_flag(const ojson& entry, std::string_view key);
std::string mask_url(std::string_view text);

Result<std::vector<McpConfigEntry>> read_json_source(const McpSourceSpec& spec, const std::filesystem::path& path);
Result<std::vector<McpConfigEntry>> read_toml_source(const McpSourceSpec& spec, const std::filesystem::path& path);
Result<std::vector<McpConfigEntry>> read_dsh_profile_source(const std::filesystem::path& path);
Result<std::vector<DshMcpServer>> dsh_profile_servers(const std::filesystem::path& path);

// The full definition of one server of a JSON map, by the row's key names.
McpServerSpec json_server_spec(const ojson& value, const McpSourceSpec& spec);
// The server `name` of the DSH profile; none when the profile has no such server.
Result<std::optional<McpServerSpec>> dsh_server_spec(const std::filesystem::path& path, const std::string& name);

// The reader of the row's format.
Result<std::vector<McpConfigEntry>> read_source(const McpSourceSpec& spec, const std::filesystem::path& path);

}  // namespace mcp::sources::read

namespace mcp::sources {

std::vector<McpSourceInfo> engine_source_infos(std::string_view engine, const std::optional<std::string>& workspace);
void read_registered_sources(McpConfigSection& section, const std::optional<std::string>& workspace);

}  // namespace mcp::sources
