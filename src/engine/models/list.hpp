// One engine's model catalog for one workspace: the command's body, also
// called by the plugin host and the remote dispatcher.
#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "engine/models/catalog.hpp"
#include "util/result.hpp"

namespace db { class Db; }

namespace engine::models {

util::Result<EngineCatalog> list_engine_models(db::Db* db, std::string_view engine,
                                               const std::optional<std::string>& workspace);

}  // namespace engine::models
