#!/usr/bin/env bash
# Fresh machine to a running application: install what building and running it
# needs (none of the test tools), build the release configuration, start it.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh --run
cmake --preset release
cmake --build --preset release --target orvane-desk -j "$(nproc)"
exec ./build/release/orvane-desk "$@"
