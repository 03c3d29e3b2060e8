// The DSH turn's event stream: the per-turn state the frames update and the
// handlers that turn the host's mux frames into engine records.
#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/agents/dsh/images.hpp"
#include "engine/run/reader.hpp"
#include "engine/run/record.hpp"

namespace engine::dsh_session {

struct DshStreamState {
  std::optional<std::int64_t> context_window;  // always > 0 when present
  std::string workspace_path;
  std::optional<std::string> client_id;
  std::optional<RecordJson> last_usage;
  std::map<std::string, std::string> tool_names;
  bool assistant_streamed = false;
  bool turn_ended = false;
  std::optional<std::string> requested_session_id;
  // The turn runs in plan mode: tool permissions wait for the plan's approval.
  bool plan_mode = false;
  // The plan reviews this turn raised ("dsh-plan-<event id>").
  std::vector<std::string> raised_plans;
};

// Where the handlers' records go: the normaliser with the run's identity and
// event context.
struct FrameTarget {
  const reader::RunReaderContext& run;
  reader::RunEventContext& ctx;
  void feed(EngineRecord record) const { reader::normalize_engine_record(run, ctx, std::move(record)); }
};

// One text message of the mux stream; malformed and foreign frames are dropped.
void handle_mux_frame(const FrameTarget& target, DshStreamState& state, std::string_view text,
                      std::string_view base_url);
void handle_follow_frame(const FrameTarget& target, DshStreamState& state, const RecordJson& value);
// The interaction channel: the client id, questions, permission requests and
// plan reviews; replies go to the host through "$events/result".
void handle_events_frame(const FrameTarget& target, DshStreamState& state, const RecordJson& value,
                         std::string_view base_url);
// Posts the rejection {"name": "UserQuestionError", "code": "cancelled", "message"}; the result is discarded.
void post_event_result(std::string_view base_url, const std::string& client_id, const std::string& event_id,
                       std::string_view message);
RecordJson build_answer_reply(const std::string& client_id, const std::string& event_id, RecordJson answer);
std::vector<RecordJson> request_questions(const RecordJson& request);
std::optional<RecordJson> plan_review_question(const RecordJson& request);
// The first Markdown heading's text ("# Title"), or none.
std::optional<std::string> plan_title(std::string_view text);

RecordJson attach_context_window(RecordJson usage, std::optional<std::int64_t> context_window);

// A commands/list reply holds a command named "plan".
bool has_plan_command(const RecordJson& reply);
// TZ unquoted and trimmed when it names an area ("Europe/Paris"), else "UTC".
std::string client_time_zone();

}  // namespace engine::dsh_session
