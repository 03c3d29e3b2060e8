// The MCP source table: every place an agent keeps MCP server entries, with
// the path rules that find its file.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace mcp::sources {

struct McpSourceMeta {
  std::string_view id, engine, scope;
  std::optional<std::string_view> readonly_reason;       // no source defines one
  std::optional<std::string_view> readonly_reason_code;
  bool writable = true;
};

struct McpSourceSpec {
  std::string_view command_key = "command", args_key = "args", env_key = "env", cwd_key = "cwd";
  std::string_view url_key = "url";
  std::optional<std::string_view> alt_url_key;
  std::string_view headers_key = "headers";
  std::string_view transport_key = "type";
  std::optional<std::string_view> alt_transport_key;
  std::string_view id, engine, scope, format;
  std::optional<std::string_view> server_map_key;
  std::optional<std::string_view> readonly_reason_code;
  std::uint8_t toggle_style = 0;  // 0: `enabled` false is off; 1: `disabled` true is off; 2: no switch
  bool command_may_be_list = false;
  bool writable = false;
};

// The 18 registered rows, in reading order.
std::span<const McpSourceSpec> registered_sources();
const McpSourceSpec* registered_source(std::string_view id);

std::optional<McpSourceMeta> lookup_source(std::string_view id);
std::optional<std::string_view> source_engine(std::string_view id);
std::string_view engine_mcp_support(std::string_view engine);

std::vector<std::filesystem::path> candidate_paths(std::string_view id, const std::optional<std::string>& workspace);
std::optional<std::filesystem::path> pick_existing_file(const std::vector<std::filesystem::path>& candidates);

}  // namespace mcp::sources
