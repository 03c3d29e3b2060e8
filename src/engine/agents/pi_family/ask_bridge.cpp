#include "engine/agents/pi_family/ask_bridge.hpp"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <system_error>

#include <fmt/format.h>

#include "core/paths.hpp"
#include "platform/file_read.hpp"
#include "settings/atomic_write.hpp"
#include "util/utf8.hpp"

namespace engine::pi_family {

namespace fs = std::filesystem;

std::function<fs::path()>& extension_dir() {
  static std::function<fs::path()> dir = [] { return paths::app_home_dir() / "pi-extensions"; };
  return dir;
}

fs::path ask_bridge_path() { return extension_dir()() / "pallix-ask-bridge.ts"; }

util::Result<std::string> write_ask_bridge_extension() {
  auto path = ask_bridge_path();
  auto dir = path.parent_path();
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return util::fail(fmt::format("create pi extension dir {}: {}", dir.string(), ec.message()));
  bool same = false;
  // Read no further than the script: anything longer is not it.
  if (auto current = platform::file_read::read_capped(path, kAskBridgeScript.size()))
    same = *current == kAskBridgeScript;
  // Written whole and renamed into place: a launch never loads a half-written file.
  if (!same)
    if (auto written = settings::write_bytes_atomic(path, kAskBridgeScript); !written)
      return util::fail(fmt::format("write pi ask bridge {}: {}", path.string(), written.error()));
  return util::path_text(path);
}

}  // namespace engine::pi_family
