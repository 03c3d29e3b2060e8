// Where the pinned npm packages are: scripts/install-deps.sh --npm installs each
// pinned set once into the user's cache and links it into every build tree
// under the set's name (npm-cli, npm-mcp, ...). Tests and benchmarks both look
// there, in the tree they were built in, so a tree that lies elsewhere finds
// the same links the install made for it.
#pragma once
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace testing_support {

inline std::filesystem::path npm_pins(std::string_view set) {
  return std::filesystem::path(ORVANE_TEST_BINARY_DIR) / set;
}

// The folder of the pinned Node.js (the set npm-node), which runs every pinned
// CLI and the Worker runtime: they need a newer one than some machines have
// (Debian 12's is 18). Its real path, under the user's cache, since the desktop
// refuses programs under temporary folders where a build tree may lie; empty
// when it is not installed.
inline std::string pinned_node_dir() {
  std::error_code ec;
  auto dir = std::filesystem::canonical(npm_pins("npm-node") / "node_modules" / ".bin", ec);
  if (ec || !std::filesystem::exists(dir / "node", ec)) return {};
  return dir.string();
}

// The plain PATH the tests give the desktops and peers they start: the
// system's folders, behind the pinned Node.js's.
inline std::string system_path() {
  static const std::string path = [] {
    auto node = pinned_node_dir();
    return (node.empty() ? std::string() : node + ":") + "/usr/bin:/bin";
  }();
  return path;
}

}  // namespace testing_support
