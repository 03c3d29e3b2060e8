// Where the pinned npm packages are: scripts/install-deps.sh --npm installs each
// pinned set once into the user's cache and links it into every build tree
// under the set's name (npm-cli, npm-mcp, ...). Tests and benchmarks both look
// there, in the tree they were built in, so a tree that lies elsewhere finds
// the same links the install made for it.
#pragma once
#include <filesystem>
#include <string_view>

namespace testing_support {

inline std::filesystem::path npm_pins(std::string_view set) {
  return std::filesystem::path(ORVANE_TEST_BINARY_DIR) / set;
}

}  // namespace testing_support
