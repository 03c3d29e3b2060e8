// The computer-use (and memory) MCP entries written into an omp workspace's
// `.omp/mcp.json` for the time of a run, with a record file in the application
// home that counts the runs holding each entry, so that the last run to end
// removes it and a crash's leftovers go at the next start.
#pragma once
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "computer_use/mcp_entry.hpp"
#include "util/result.hpp"

namespace computer_use {

struct InjectionRecord {
  std::string path;
  bool created_file = false;
  std::uint32_t count = 0;
  std::string server;
  bool operator==(const InjectionRecord&) const = default;
};

// One run's hold on an injected entry, given back at release.
struct InjectionRef {
  std::string path;
  std::string server;
  bool created_file = false;
  bool operator==(const InjectionRef&) const = default;
};

// {"type": "stdio", "command", "args", "env"}: the entry as omp reads it.
nlohmann::ordered_json omp_server_entry_json(const InternalMcpServer& entry);

// The holds this call took (none when every server was already the user's own).
util::Result<std::vector<InjectionRef>> inject_computer_server(const std::filesystem::path& workspace,
                                                               const std::vector<InternalMcpServer>& servers);
void release_mcp_injections(const std::vector<InjectionRef>& holds);
// Removes every recorded entry: no run survives a restart.
void cleanup_injections();

// Used only under the injection lock, by the three above.
void remove_injected_entry(const std::filesystem::path& file, const std::vector<std::string>& names,
                           bool delete_when_empty);
std::vector<InjectionRecord> load_injection_records();
void save_injection_records(const std::vector<InjectionRecord>& records);
std::filesystem::path injection_records_path();

}  // namespace computer_use
