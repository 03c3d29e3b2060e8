// The maker's model service: its account (orvane.json), the client of its
// HTTP API, the Codex configuration it writes into the private Codex home, and
// that home's preparation at start-up. The engine never includes this module;
// the application's wiring hands `codex_bin` to the engine core.
#pragma once
#include <filesystem>

namespace orvane {

namespace fs = std::filesystem;

// `config.toml` in the private Codex home (paths::codex_home_dir). The MCP
// configuration finds Codex's configuration file here too.
fs::path codex_config_toml_path();

}  // namespace orvane
