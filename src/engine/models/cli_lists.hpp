// The catalogs of agy and OpenCode: what their CLIs print, else the lists
// compiled in.
#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "engine/models/catalog.hpp"

namespace engine::models::agy {
std::string provider_for_model(std::string_view id);
std::vector<EngineModel> parse_models_output(std::string_view text);
std::vector<EngineModel> builtin_models();
std::vector<EngineModel> local_models();
}  // namespace engine::models::agy

namespace engine::models::opencode {
std::vector<EngineModel> parse_models_output(std::string_view text);
std::vector<EngineModel> builtin_models();
std::vector<EngineModel> local_models();
}  // namespace engine::models::opencode
