// Codex's token usage, followed in the rollout file it writes for a session.
#pragma once
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace engine::codex_usage {

struct RolloutFile {
  int fd = -1;
  std::uint64_t offset = 0;
  std::optional<std::int64_t> context_window;
  RolloutFile() = default;
  ~RolloutFile();
  RolloutFile(const RolloutFile&) = delete;
  RolloutFile& operator=(const RolloutFile&) = delete;
};
// No file, or an open one.
using RolloutState = std::unique_ptr<RolloutFile>;

// The session's rollout file under the application's own Codex home, opened at
// its end; none when it cannot be found or opened.
RolloutState find_rollout_file(const std::string& session_id);
RolloutState find_rollout_file_in(const std::filesystem::path& codex_home, const std::string& session_id);
// Usage values appended since the last read, complete lines only.
std::vector<nlohmann::ordered_json> read_rollout_usage(RolloutFile& state);
nlohmann::ordered_json with_context_window(const RolloutFile& state, nlohmann::ordered_json usage);

}  // namespace engine::codex_usage
