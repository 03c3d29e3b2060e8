// The `opencode` engine's turn: one run against the shared OpenCode server,
// its event stream and the mapping of its events to engine records.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/run/record.hpp"
#include "engine/run/spawn.hpp"

namespace engine::opencode_session {

using Json = nlohmann::ordered_json;

struct OpencodeTurnState {
  std::optional<Json> last_usage;
  std::map<std::pair<std::optional<std::string>, std::optional<std::string>>, std::string> part_kinds;
  std::map<std::string, std::uint64_t> context_windows;
  bool finished = false;
};

// Cuts a server-sent event stream into events as chunks arrive; the search
// for a blank line resumes where the last one stopped.
class SseParser {
 public:
  // The `data:` values of the events completed by this chunk, in order
  // (lines that are not JSON skipped).
  std::vector<Json> feed(std::string_view chunk);

 private:
  std::string buffer_;
  std::size_t scanned_ = 0;
};

// Keeps a parsed value only when it belongs to the session.
bool of_session(const Json& value, const std::string& session_id);

// What the event mapping hands on: records to the normaliser, permission
// replies and answer contexts to the server and the live session.
struct EventSinks {
  std::function<void(EngineRecord)> emit;
  // POST path with the body; the outcome is ignored.
  std::function<void(const std::string& path, const Json& body)> post;
  // Stores the answer context of a question on the run's live session.
  std::function<void(const std::string& request_id, const Json& context)> store_question;
};

void handle_event(OpencodeTurnState& state, const Json& event, const EventSinks& sinks, const std::string& base_url,
                  const std::string& directory, const std::string& permission_reply);
std::optional<std::string> error_message(const Json& value);
Json with_context_window(Json usage, const Json& info, const std::map<std::string, std::uint64_t>& windows);
std::map<std::string, std::uint64_t> context_limits(const Json& config);
// "always" for bypass, "reject" for plan (the plan agent must not be granted
// what it asks), otherwise "once".
std::string permission_reply(const std::optional<std::string>& mode);

// The bodies of a turn.
Json session_body(const std::string& prompt);
util::Result<Json> prompt_body(const LaunchRequest& request);

// The session task of the `opencode` engine.
std::shared_ptr<TaskHandle> run_task(SessionTaskInputs inputs);
// Plugs the task in for the `opencode` engine.
void install();

}  // namespace engine::opencode_session
