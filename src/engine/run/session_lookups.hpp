// Look-ups the sessions run over their configuration: valid variable names and
// whether a model already takes images.
#pragma once
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace engine::lookups {

// A name the shell and the agents accept as a variable: an ASCII letter or
// "_", then ASCII letters, digits or "_".
bool is_valid_env_var_name(std::string_view name);

// The model's `input` list holds the string "image" (compared exactly).
bool accepts_image_input(const nlohmann::json& input);

}  // namespace engine::lookups
