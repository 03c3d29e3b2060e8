// The Claude Code engine: one print-mode process per turn speaking stream-JSON
// on both standard streams, and the reader of its output lines.
#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/run/adapter.hpp"
#include "engine/run/record.hpp"
#include "util/result.hpp"

namespace engine::claude {

// A tool-use content block whose input JSON is still streaming.
struct StreamingBlock {
  std::string name;
  std::string input_json;
  std::optional<std::string> id;
};

// What the reader keeps between lines; each member has its own lock, held only
// for one lookup or update, never nested.
struct AdapterState {
  std::mutex blocks_mutex;
  std::map<std::uint64_t, StreamingBlock> blocks;
  std::mutex tool_names_mutex;
  std::map<std::string, std::string> tool_names;
  std::mutex tool_paths_mutex;
  std::map<std::string, std::string> tool_paths;
  std::mutex compact_mutex;
  std::optional<std::int64_t> post_compact_tokens;
  std::mutex background_mutex;
  bool background_task_stopped = false;
};

std::unique_ptr<AdapterState> new_adapter_state();

class ClaudeAdapter : public TraitsAdapter {
 public:
  ClaudeAdapter();
  util::Result<EngineCommand> build_turn_command(const LaunchRequest& request,
                                                 const std::string& executable) const override;
  void parse_output_line(std::string_view line, std::vector<EngineRecord>& out) const override;
  std::optional<bool> parse_output_json_line(std::string_view line, std::vector<EngineRecord>& out) const override;
  // A Claude Code process of the application's own sink takes the session's
  // next prompts on its standard input.
  bool keeps_process_alive() const override { return true; }
  std::span<const std::string_view> staging_dirs() const override;
  // The launch's model rules and the provider's channel (channel.cpp).
  std::optional<std::string> effective_model(const std::optional<std::string>& requested,
                                             const nlohmann::ordered_json* provider,
                                             const platform::env::Environment& provider_env) const override;
  util::Status stage_channel(const nlohmann::ordered_json& provider, const platform::env::Environment& provider_env,
                             const LaunchRequest& request, EngineCommand& command,
                             const std::filesystem::path& app_home) const override;
  std::optional<std::optional<std::string>> comparison_model(const LaunchRequest& request,
                                                             const nlohmann::ordered_json* provider,
                                                             const platform::env::Environment& provider_env,
                                                             bool remote, const std::string& program) const override;
  std::optional<std::string> default_display_model() const override;

 private:
  // parse_output_line is const in the interface; the state is the reader's own.
  std::unique_ptr<AdapterState> state_;
};

std::unique_ptr<EngineAdapter> new_claude_adapter();

// The turn command with the MCP configuration written under `staging_dir`.
util::Result<EngineCommand> turn_command(const LaunchRequest& request, const std::string& executable,
                                         const std::filesystem::path& staging_dir);

// "API error (HTTP 529); retrying (2/10) in 1.5s" and its variants.
std::string retry_message(std::optional<std::uint64_t> status, std::optional<std::string> error,
                          std::optional<std::uint64_t> attempt, std::optional<std::uint64_t> max,
                          std::optional<std::uint64_t> delay_ms);

// The first path-like word of a denial text.
std::optional<std::string> path_in_text(std::string_view text);

}  // namespace engine::claude

namespace engine::claude {
// The context window of the `modelUsage` entry with the most tokens (the
// later one on equal totals); entries without a positive window are ignored.
std::optional<std::int64_t> context_window_of_model_usage(const RecordJson* model_usage);
}  // namespace engine::claude
