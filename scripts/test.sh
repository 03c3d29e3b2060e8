#!/usr/bin/env bash
# Fresh machine to green tests: install packages, configure, build, run every test.
# Each phase prints one line with its elapsed seconds, so a log shows where the
# time went.
#   test.sh          the sanitizer build (the asan preset), as CI runs it
#   test.sh PRESET   another test build (debug: the plain one)
set -euo pipefail
cd "$(dirname "$0")/.."
preset=${1:-asan}
jobs=$(nproc)
started=$SECONDS
phase_start=$SECONDS
phase() {  # name: the line for the phase that just ended
  echo "test.sh: $1 $((SECONDS - phase_start)) s"
  phase_start=$SECONDS
}

bash scripts/install-deps.sh --packages
phase "install (Debian packages)"

# The npm packages download while the build compiles; the tests wait for them.
mkdir -p "build/$preset"
npm_log=build/$preset/install-npm.log
(
  start=$SECONDS
  status=0
  bash scripts/install-deps.sh --npm || status=$?
  echo "test.sh: install (npm packages, beside the build) $((SECONDS - start)) s"
  exit "$status"
) > "$npm_log" 2>&1 &
npm_pid=$!

python3 scripts/check-layers.py
cmake --preset "$preset"
phase "configure ($preset)"
cmake --build --preset "$preset" -j "$jobs"
phase build

npm_status=0
wait "$npm_pid" || npm_status=$?
cat "$npm_log"
phase "waiting for the npm packages"
[ "$npm_status" -eq 0 ] || { echo "test.sh: installing the npm packages failed" >&2; exit "$npm_status"; }

# What the checkout looks like before the tests: they write only into their
# own scratch folders, so it must look the same after them.
before_tests=""
in_git=false
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  in_git=true
  before_tests=$(git status --porcelain --untracked-files=all)
fi

status=0
junit=build/$preset/ctest-junit.xml
# Half as many tests again as cores: a third of a test's time goes on waiting
# for its children, peers and sockets, so two at a time left a two-core
# machine a third idle.
test_jobs=$((jobs + (jobs + 1) / 2))
ctest --preset "$preset" -j "$test_jobs" --output-junit "$PWD/$junit" || status=$?
phase tests
# Every test that did not run, with its reason, so a log shows what was not checked.
python3 scripts/skipped-tests.py "$junit" || true
if $in_git; then
  after_tests=$(git status --porcelain --untracked-files=all)
  if [ "$after_tests" != "$before_tests" ]; then
    echo "test.sh: the tests changed the checkout:" >&2
    diff <(printf '%s\n' "$before_tests") <(printf '%s\n' "$after_tests") | grep '^[<>]' >&2 || true
    status=1
  fi
fi
echo "test.sh: total $((SECONDS - started)) s"
exit "$status"
