// The settings commands as plain functions over explicit dependencies; the
// dispatcher's bindings in commands.cpp supply them from the application state.
#pragma once
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "util/result.hpp"

namespace event_sink { class EmitTarget; }

namespace settings {

// The record as JSON, or the load's error text.
util::Result<nlohmann::ordered_json> get_app_settings_command(const std::filesystem::path& settings_path);

// `args` is the argument object; its `settings` member must be a whole record.
// Answers the warning text (none when there is none). An argument error saves
// and emits nothing; any save emits settings://changed, failed or not.
util::Result<std::optional<std::string>> update_app_settings_command(const std::filesystem::path& settings_path,
                                                                     event_sink::EmitTarget* emitter,
                                                                     const nlohmann::ordered_json& args,
                                                                     const std::function<void()>& on_codex_home_changed = {});

}  // namespace settings
