// The `qoder` and `qoder-cn` engines: one ACP session turn per message, and
// the probe handshake the model catalog runs.
#pragma once
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/acp/transport.hpp"
#include "engine/run/spawn.hpp"

namespace engine::qoder_session {

using Json = acp::Json;
using acp::AcpConnection;

util::Result<std::unique_ptr<AcpConnection>> spawn_qoder_child(const std::string& executable,
                                                               const std::filesystem::path& folder);
std::optional<std::string> session_id_of(const Json& result);
std::string setup_failure_message(std::string_view label, std::string_view value, std::string_view error);

// The IDE launcher (`qoder`, any extension, any case) rather than the CLI.
bool is_qoder_executable(std::string_view path);

inline constexpr std::string_view kLauncherRefusal =
    "qoderBin must point to qodercli, not the Qoder IDE launcher (`qoder`)";

// The session task of `qoder` and `qoder-cn`.
std::shared_ptr<TaskHandle> run_turn(SessionTaskInputs inputs);
void install();

}  // namespace engine::qoder_session

namespace engine::acp {

// initialize and session/new in a fresh agent under `folder`, all before
// `deadline`; the child ends either way. Answers the session/new result.
util::Result<acp::Json> qoder_handshake(const std::string& executable, const std::filesystem::path& folder,
                                                  std::chrono::steady_clock::time_point deadline);

}  // namespace engine::acp
