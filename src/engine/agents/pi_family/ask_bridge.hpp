// The ask bridge: the extension that gives pi and oh-my-pi runs in RPC mode
// their `ask_user` tool (pallix-ask-bridge.ts beside this file, compiled in).
#pragma once
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace engine::pi_family {

extern const std::string_view kAskBridgeScript;

// The folder the extension goes to: `pi-extensions` under the application
// home (replaceable, e.g. by tests).
std::function<std::filesystem::path()>& extension_dir();
// The extension's path in that folder.
std::filesystem::path ask_bridge_path();
// Writes the script unless the file already holds it byte for byte; the
// file's path as text.
util::Result<std::string> write_ask_bridge_extension();

}  // namespace engine::pi_family
