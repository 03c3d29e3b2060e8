// TOML reading shared by the Codex and Grok readers and the writers; kept out
// of the public headers because toml++ is heavy.
#pragma once
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <toml++/toml.h>

#include "mcp/error.hpp"
#include "mcp/sources/read.hpp"

namespace mcp {

// toml++'s parse; "<path>: invalid TOML: <parser text>".
Result<toml::table> parse_toml_text(const std::string& text, std::string_view path);
// A table's members in document order: toml++ iterates them sorted by key, so
// each is placed by the earliest source position of itself or anything below it.
std::vector<std::pair<std::string, const toml::node*>> toml_members_in_order(const toml::table& table);
// The table (standard or inline) under `key`, or none.
const toml::table* toml_table_at(const toml::table& table, std::string_view key);
// Trimmed text under `key`; none when absent, not a text or blank.
std::optional<std::string> toml_text(const toml::table& table, std::string_view key);
// The keys of the table under `key`, sorted by byte value.
std::vector<std::string> toml_keys(const toml::table& table, std::string_view key);

}  // namespace mcp

namespace mcp::sources::read {
// The top-level `disabled_mcp_servers`: absent empty, an array its texts, else "format".
Result<std::vector<std::string>> read_toml_disabled_list(const toml::table& document);
// The full definition of one server table, by the row's key names.
McpServerSpec toml_server_spec(const toml::table& table, const McpSourceSpec& spec);
}  // namespace mcp::sources::read
