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

# What the build needs comes first; the programs only the tests run (the
# browser, the X server, the SSH server, node and the pinned npm packages)
# install while the build compiles, and the tests wait for them.
bash scripts/install-deps.sh --build
phase "install (Debian packages of the build)"

mkdir -p "build/$preset"
npm_log=build/$preset/install-npm.log
(
  start=$SECONDS
  status=0
  bash scripts/install-deps.sh --packages || status=$?
  echo "test.sh: install (Debian packages of the tests, beside the build) $((SECONDS - start)) s"
  start=$SECONDS
  if [ "$status" -eq 0 ]; then
    bash scripts/install-deps.sh --npm || status=$?
    echo "test.sh: install (npm packages, beside the build) $((SECONDS - start)) s"
  fi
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
phase "waiting for the test packages"
[ "$npm_status" -eq 0 ] || { echo "test.sh: installing the test packages failed" >&2; exit "$npm_status"; }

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
# Twice as many tests as cores (eight more at most, for memory's sake): a
# third of a test's time goes on waiting for its children, peers and sockets,
# and on two cores four at a time finished the suite a tenth sooner than three.
test_jobs=$((2 * jobs))
if [ "$test_jobs" -gt $((jobs + 8)) ]; then test_jobs=$((jobs + 8)); fi
# A tree that has run no test yet starts from the durations kept beside the
# tests, so the long tests start first instead of one of them finishing alone.
costs=build/$preset/Testing/Temporary/CTestCostData.txt
if [ ! -e "$costs" ]; then
  mkdir -p "$(dirname "$costs")"
  cp tests/ctest-costs.txt "$costs"
fi
ctest --preset "$preset" -j "$test_jobs" --output-junit "$PWD/$junit" || status=$?
phase tests
# Every test that did not run, with its reason, so a log shows what was not
# checked; then why each failed test failed.
python3 scripts/test-report.py "$junit" || true
if $in_git; then
  after_tests=$(git status --porcelain --untracked-files=all)
  if [ "$after_tests" != "$before_tests" ]; then
    echo "test.sh: the tests changed the checkout:" >&2
    diff <(printf '%s\n' "$before_tests") <(printf '%s\n' "$after_tests") | grep '^[<>]' >&2 || true
    status=1
  fi
fi
# What the machine had, beside the total, where the end of a log shows it:
# timing failures read differently on a machine whose cores are shared.
quota=$(cat /sys/fs/cgroup/cpu.max 2>/dev/null || echo none)
steal=$(awk '/^cpu /{t=0; for(i=2;i<=NF;i++) t+=$i; printf "%.1f%%", 100*$9/t}' /proc/stat 2>/dev/null || echo "?")
echo "test.sh: machine: $(nproc) cores, cgroup cpu.max ${quota}, steal since boot ${steal}, load $(cut -d' ' -f1-3 /proc/loadavg)"
echo "test.sh: total $((SECONDS - started)) s"
exit "$status"
