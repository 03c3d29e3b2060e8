// The Antigravity engine: one print-mode process per turn, JSON events on its
// standard output.
#pragma once
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/run/adapter.hpp"
#include "engine/run/record.hpp"

namespace engine {

std::unique_ptr<EngineAdapter> new_agy_adapter();

// Antigravity's home: ANTIGRAVITY_HOME, else ~/.gemini/antigravity-cli.
std::filesystem::path agy_home_dir();

// The effort to pass, unless the model id already ends in one.
std::optional<std::string> agy_effort_unless_model_suffixed(const std::optional<std::string>& effort,
                                                            const std::optional<std::string>& model);
// A text field: a string, trimmed, blank counting as absent.
std::optional<std::string> agy_event_str_field(const RecordJson& object, std::string_view key);
// Any value under the key; null counts as absent.
std::optional<RecordJson> agy_event_field(const RecordJson& object, std::string_view key);
// A session record for the object's conversation id, if it has one.
void agy_copy_conversation_id(const RecordJson& payload, std::vector<EngineRecord>& out);

// The turn command and the line parser, also for tests.
EngineCommand agy_turn_command(const LaunchRequest& request, const std::string& program);
void agy_parse_line(std::string_view line, std::vector<EngineRecord>& out);
// The same, answering whether the line was one JSON value.
bool agy_parse_json_line(std::string_view line, std::vector<EngineRecord>& out);

}  // namespace engine
