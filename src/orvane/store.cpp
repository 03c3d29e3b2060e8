#include "core/paths.hpp"
#include "orvane/orvane.hpp"

namespace orvane {

fs::path codex_config_toml_path() { return paths::codex_home_dir() / "config.toml"; }

}  // namespace orvane
