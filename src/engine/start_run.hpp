// The front door of every run: send_message's arguments, run ids, admission
// into the run registry (at most 64 live runs) and the Claude shortcut into a
// live process.
#pragma once
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "engine/run/launch.hpp"
#include "engine/run/spawn.hpp"
#include "util/result.hpp"
#include "util/strict_json.hpp"

namespace app { struct AppState; }
namespace event_sink { class EventSink; }

namespace engine {

inline constexpr std::size_t kMaxLiveRuns = 64;

struct SendMessageArgs {
  std::optional<std::string> run_id;
  std::string engine;
  std::string workspace_path;
  std::optional<std::string> session_id;
  std::string prompt;
  std::vector<PromptContribution> prompt_contributions;
  std::optional<bool> native_compact;
  std::optional<std::vector<std::string>> image_paths;
  std::optional<std::string> model;
  std::optional<std::string> effort;
  std::optional<std::string> permission;
  std::optional<std::string> provider_id;
  std::optional<bool> computer_use;
  std::optional<std::string> memory_bot;
};

// The command's reader: an object by key or an array of the values in declared order.
util::strict_json::Read<SendMessageArgs> read_send_message_args(const util::strict_json::Value& value);
// One contribution object (all five keys required; placement one of two names).
util::strict_json::Read<PromptContribution> read_prompt_contribution(const util::strict_json::Value& value);

// A run to start; without a run id the start makes one.
struct RunStartRequest : RunRequest {
  std::optional<std::string> run_id;
};

// 1 to 128 bytes of ASCII letters, digits, "-" and "_"; a plugin's run id
// ("pa-" first) may hold dots as well.
bool valid_run_id(std::string_view id);

util::Result<SendResult> start_run(RunStartRequest request);
// Admission under the run registry's lock: a new run id, at most kMaxLiveRuns
// distinct live runs; the handles go in under the run id.
util::Status admit_run(Registries& reg, const std::string& run_id, RunHandles handles);
// The request of a chat message: the engine sink, no tool constraints.
util::Result<SendResult> send_message(SendMessageArgs args, std::shared_ptr<app::AppState> state);

void to_json(nlohmann::ordered_json& out, const SendResult& result);

// Tests only: replaces the spawner (e.g. to hold a run in its spawn step).
using SpawnFn = std::function<util::Result<SendResult>(SpawnRequest)>;
void set_spawn_for_tests(SpawnFn fn);

}  // namespace engine
