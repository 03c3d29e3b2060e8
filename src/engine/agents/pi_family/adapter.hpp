// The pi and oh-my-pi engines: one adapter, told apart by its profile's
// engine name. A run is a child in RPC mode fed JSON commands on standard
// input; an oh-my-pi run in plan mode is an ACP launch instead.
#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/run/adapter.hpp"
#include "engine/run/record.hpp"
#include "mcp_server/entry.hpp"

namespace engine::pi_family {

// One line whose chunks are still arriving. Slots are kept by index, so
// memory follows the chunks received, whatever count a chunk announces.
struct RpcChunkBuffer {
  std::uint64_t count = 0;
  std::map<std::uint64_t, std::string> slots;
};

struct PiFamilyProfile {
  std::string engine;  // "pi" or "omp"; also the adapter's id
  std::mutex chunk_mutex;
  std::map<std::string, RpcChunkBuffer> chunk_buffers;
};

std::unique_ptr<PiFamilyProfile> pi_profile();
std::unique_ptr<PiFamilyProfile> omp_profile();

// Writes the run's MCP entries into the workspace's agent configuration and
// returns what was injected (released by the engine core at the run's end).
using McpInjector = std::function<util::Result<std::shared_ptr<ComputerUseInjection>>(
    const std::filesystem::path& workspace, const std::vector<mcp_server::InternalMcpServer>& servers)>;
// The default writes them into `.omp/mcp.json`; tests put their own in.
McpInjector& mcp_injector();

class PiFamilyAdapter : public TraitsAdapter {
 public:
  explicit PiFamilyAdapter(std::unique_ptr<PiFamilyProfile> profile);
  util::Result<EngineCommand> build_turn_command(const LaunchRequest& request,
                                                 const std::string& executable) const override;
  void parse_output_line(std::string_view line, std::vector<EngineRecord>& out) const override;
  PlanApproval plan_approval() const override;
  // Pi serves isolated read-only plugin runs with its read-only tools.
  util::Result<std::optional<std::vector<std::string>>> plugin_read_only_tools() const override;
  // Oh-my-pi's service tier of the settings record.
  EngineOwnSettings own_settings(const settings::AppSettings& record) const override;
  // Oh-my-pi compacts on its own, and its plan runs are ACP sessions.
  bool supports_native_compact() const override;
  bool runs_as_session(const LaunchRequest& request) const override;

 private:
  std::unique_ptr<PiFamilyProfile> profile_;
};

std::unique_ptr<EngineAdapter> new_pi_family_adapter(std::string_view id);

}  // namespace engine::pi_family
