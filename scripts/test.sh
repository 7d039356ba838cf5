#!/usr/bin/env bash
# Sets up what is missing, then builds and runs every test: the normal and the
# sanitizer builds with their tests, then each fuzz target for a bounded time.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
"$top/scripts/setup.sh"

jobs=${JOBS:-$(nproc)}
# Most tests wait on peers, timers and child processes rather than compute (a test run
# keeps about a third of the cores busy), so twice as many run side by side as there
# are cores.
test_jobs=${TEST_JOBS:-$((jobs * 2))}
# The fuzz budget is fixed in total and shared out among the targets, so that adding a
# target does not lengthen the run; targets run side by side, one per job.
fuzz_total=${FUZZ_TOTAL_SECONDS:-320}

# The sanitizer and fuzz builds run at the lowest priority behind the tests of the
# build before them, on the cores those tests leave idle; the tests keep the cores
# whenever they want them. Such a build's output goes to a log, shown if it fails.
logs=$(mktemp -d)
background=()
cleanup() {
  local pid
  for pid in "${background[@]}"; do
    kill -- "-$pid" 2>/dev/null || true
  done
  rm -rf "$logs"
}
trap cleanup EXIT
trap 'exit 1' INT TERM HUP
build() {
  cmake --preset "$1" >/dev/null
  cmake --build --preset "$1" -j "$jobs"
}
# In a session of its own, so that an early exit stops the whole build.
start_build() {
  setsid nice -n 19 bash -c 'cmake --preset "$0" >/dev/null && cmake --build --preset "$0" -j "$1"' \
    "$1" "$jobs" >"$logs/$1.log" 2>&1 &
  build_pid=$!
  background+=("$build_pid")
}
wait_build() {
  if ! wait "$2"; then
    echo "=== $1 build FAILED"
    tail -n 60 "$logs/$1.log"
    exit 1
  fi
  echo "=== $1 build done"
}

echo "=== normal build"
build normal
echo "=== sanitize build (behind the normal tests)"
start_build sanitize
sanitize_pid=$build_pid
echo "=== normal tests"
ctest --preset normal -j "$test_jobs"
wait_build sanitize "$sanitize_pid"

echo "=== fuzz build (behind the sanitize tests)"
start_build fuzz
fuzz_pid=$build_pid
echo "=== sanitize tests"
ctest --preset sanitize -j "$test_jobs"
wait_build fuzz "$fuzz_pid"

shopt -s nullglob
targets=()
for bin in build/fuzz/fuzz/fuzz_*; do
  [ -x "$bin" ] && targets+=("$bin")
done
[ ${#targets[@]} -gt 0 ] || { echo "no fuzz target built"; exit 1; }
per=$(( fuzz_total / ${#targets[@]} ))
[ "$per" -ge 5 ] || per=5
run_target() {
  local bin=$1 per=$2 logs=$3
  local name=${bin##*/fuzz_}
  local corpus="fuzz/corpus/$name" work seeds=()
  work=$(mktemp -d)
  [ -d "$corpus" ] && seeds=("$corpus")
  if "$bin" -max_total_time="$per" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
       "$work" "${seeds[@]}" >"$logs/$name.log" 2>&1; then
    echo "=== fuzz $name (${per}s): $(grep -m1 -o 'stat::number_of_executed_units: *[0-9]*' "$logs/$name.log" | grep -o '[0-9]*$') runs"
  else
    echo "=== fuzz $name (${per}s) FAILED"
    tail -n 40 "$logs/$name.log"
    touch "$logs/failed"
  fi
  rm -rf "$work"
}
export -f run_target
printf '%s\n' "${targets[@]}" | xargs -P "$jobs" -I{} bash -c 'run_target "$@"' _ {} "$per" "$logs"
if [ -e "$logs/failed" ]; then
  echo "a fuzz target failed"
  exit 1
fi
echo "=== all tests passed"
