#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the benchmarks need, then
# the pinned npm packages the tests run. Safe to run again: what is there is kept.
#   install-deps.sh             both
#   install-deps.sh --packages  the Debian packages only
#   install-deps.sh --npm       the npm packages only (the Debian ones must be there)
set -euo pipefail
what=${1:-all}
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
PACKAGES=(
  # toolchain (mold links the test programs several times faster than ld)
  g++ cmake ninja-build ccache mold pkg-config git python3
  # libraries
  nlohmann-json3-dev libsimdjson-dev libsqlite3-dev libsqlitecpp-dev libgit2-dev
  libzstd-dev zstd libboost1.81-dev libcurl4-openssl-dev libtomlplusplus-dev libyaml-cpp-dev
  libpcre2-dev libzip-dev libssl-dev libsodium-dev uuid-dev libmagic-dev libpng-dev
  libturbojpeg0-dev libglib2.0-dev libx11-dev libxtst-dev libxrandr-dev libfmt-dev
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev sqlite3 xvfb xauth openssl procps psmisc chromium ripgrep
  # ssh: remote (WSL over SSH) workspaces and git over SSH; a loopback sshd in the tests
  openssh-server openssh-client
)
# npm for the pinned agent CLIs of the tests. A machine whose Node.js came from
# elsewhere already has an npm that Debian's package would conflict with.
if ! command -v npm >/dev/null 2>&1; then PACKAGES+=(npm); fi
if [ "$what" != --npm ]; then
  missing=()
  for p in "${PACKAGES[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  if [ ${#missing[@]} -gt 0 ]; then
    $SUDO apt-get update
    $SUDO apt-get install -y --no-install-recommends "${missing[@]}"
  fi
fi
[ "$what" != --packages ] || exit 0

# The pinned agent CLIs the engine tests run against a loopback fake of their
# model service, in one prefix under the build tree. A failed install only
# skips the tests of that CLI (each says so).
CLI_PREFIX="$(cd "$(dirname "$0")/.." && pwd)/build/debug/npm-cli"
CODEX_CLI_VERSION=0.177.3
CLAUDE_CLI_VERSION=2.1.328
OPENCODE_CLI_VERSION=1.19.5
PI_CLI_VERSION=0.73.1
install_cli() {  # bin name, package@version
  if [ ! -x "$CLI_PREFIX/node_modules/.bin/$1" ]; then
    mkdir -p "$CLI_PREFIX"
    npm install --prefix "$CLI_PREFIX" --no-audit --no-fund "$2" ||
      echo "install-deps: $2 could not be installed; its tests will be skipped" >&2
  fi
}
install_cli codex "@openai/codex@$CODEX_CLI_VERSION"
install_cli claude "@anthropic-ai/claude-code@$CLAUDE_CLI_VERSION"
install_cli opencode "opencode-ai@$OPENCODE_CLI_VERSION"
install_cli pi "@mariozechner/pi-coding-agent@$PI_CLI_VERSION"

# The real ACP library the ACP framing tests run a small agent on, and Claude
# Code's ACP adapter (one Qoder turn against the fake model service), beside it.
ACP_PREFIX="$(cd "$(dirname "$0")/.." && pwd)/build/debug/npm-acp"
ACP_SDK_VERSION=2.12.1
CLAUDE_CODE_ACP_VERSION=0.16.2
if [ ! -f "$ACP_PREFIX/node_modules/@agentclientprotocol/sdk/dist/v1/stable/acp.js" ]; then
  mkdir -p "$ACP_PREFIX"
  npm install --prefix "$ACP_PREFIX" --no-audit --no-fund "@agentclientprotocol/sdk@$ACP_SDK_VERSION" ||
    echo "install-deps: the ACP library could not be installed; its framing tests will be skipped" >&2
fi
if [ ! -x "$ACP_PREFIX/node_modules/.bin/claude-code-acp" ]; then
  mkdir -p "$ACP_PREFIX"
  npm install --prefix "$ACP_PREFIX" --no-audit --no-fund "@zed-industries/claude-code-acp@$CLAUDE_CODE_ACP_VERSION" ||
    echo "install-deps: Claude Code's ACP adapter could not be installed; its test will be skipped" >&2
fi

# The pinned MCP reference server the MCP probe tests run with node, beside it.
MCP_PREFIX="$(cd "$(dirname "$0")/.." && pwd)/build/debug/npm-mcp"
MCP_EVERYTHING_VERSION=2026.8.31
if [ ! -f "$MCP_PREFIX/node_modules/@modelcontextprotocol/server-everything/dist/index.js" ]; then
  mkdir -p "$MCP_PREFIX"
  npm install --prefix "$MCP_PREFIX" --no-audit --no-fund "@modelcontextprotocol/server-everything@$MCP_EVERYTHING_VERSION" ||
    echo "install-deps: the MCP reference server could not be installed; its tests will be skipped" >&2
fi
