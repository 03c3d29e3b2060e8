#!/usr/bin/env bash
# Fresh machine to a running application: install packages, build, start.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake --preset release
cmake --build --preset release -j "$(nproc)"
exec ./build/release/orvane-desk "$@"
