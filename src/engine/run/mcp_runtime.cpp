/*
 * Builds the MCP inventory from a start-up record's servers and its flat list of tool names, then
 * writes it as JSON. Each server gets one entry, in the order given, and claims the tools whose
 * names begin with its own prefix; a server without tools still appears, with an empty list.
 */
#include "engine/run/mcp_runtime.hpp"

#include <algorithm>

#include "util/json_member.hpp"
#include "util/lowercase.hpp"

namespace engine::reader {

void to_json(nlohmann::ordered_json& out, const McpRuntimeEntry& entry) {
  out = nlohmann::ordered_json::object();
  out["name"] = entry.name;
  // A missing status is written as null, so the key is present in every entry.
  out["status"] = util::json_or_null<nlohmann::ordered_json>(entry.status);
  out["builtin"] = entry.builtin;
  out["toolNames"] = entry.tool_names;
  out["resourcesCount"] = entry.resources_count;
  out["templatesCount"] = entry.templates_count;
}

nlohmann::ordered_json mcp_runtime_entries_json(const std::vector<McpRuntimeEntry>& entries) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (auto& e : entries) {
    nlohmann::ordered_json j;
    to_json(j, e);
    out.push_back(std::move(j));
  }
  return out;
}

std::vector<McpRuntimeEntry> mcp_runtime_entries(const std::vector<record::McpServer>& servers,
                                                 const std::vector<std::string>& tool_names) {
  std::vector<McpRuntimeEntry> out;
  out.reserve(servers.size());
  for (auto& server : servers) {
    McpRuntimeEntry entry;
    entry.name = server.name;
    entry.status = server.status;
    entry.builtin = server.name == "pallix-computer";
    // Server "files" gives "mcp__files__", so the tool "mcp__files__read" is listed as "read".
    // Tools that match no server's prefix are left out.
    const std::string prefix = "mcp__" + server.name + "__";
    for (auto& tool : tool_names) {
      // Cut the original at the end of the characters that matched, never at
      // the prefix's byte count: lower-casing may change lengths.
      auto cut = util::lower_prefix_length(tool, prefix);
      if (cut != std::string::npos) entry.tool_names.push_back(tool.substr(cut));
    }
    // unique drops only neighbouring duplicates, so the sort must come first.
    std::ranges::sort(entry.tool_names);
    entry.tool_names.erase(std::unique(entry.tool_names.begin(), entry.tool_names.end()), entry.tool_names.end());
    out.push_back(std::move(entry));
  }
  return out;
}

}  // namespace engine::reader
