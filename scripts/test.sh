#!/usr/bin/env bash
# Builds and runs the tests; the builds are the presets of CMakePresets.json.
#
#   scripts/test.sh --quick   one build (test): unit tests, the fuzz targets' seeds and the
#                             end-to-end tests that do not wait in real time
#   scripts/test.sh           everything that can catch a fault: every test in two builds, the
#                             relay as it runs (test); ASan + UBSan with Asio's recycling of
#                             coroutine frames and handler memory off, so that a handler which
#                             outlives its frame is seen (asan); ThreadSanitizer + UBSan with the
#                             recycling on, as shipped (tsan), on every end-to-end test and the
#                             unit tests that start threads (on one thread it finds nothing; the
#                             test build checks that list); then the fuzzers, and the Debian
#                             package in a booted container
#
# A sanitizer report from any process, also from a relay that a test ends with SIGKILL, fails
# the run. While one build's tests run, the next builds compile at the lowest priority, so they
# take only the cores the tests leave idle while they wait. Logs and each step's time are in
# build/logs.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"  # where cmake and ctest find the presets
mode=full
case "${1:-}" in
  --quick) mode=quick ;;
  "") ;;
  *) echo "usage: scripts/test.sh [--quick]" >&2; exit 2 ;;
esac

if [ $mode = full ]; then
  "$root/scripts/setup.sh" debootstrap systemd-container lintian dpkg-dev file
else
  "$root/scripts/setup.sh"
fi
# Objects are shared between clones and worktrees of the project, and between runs.
export CCACHE_BASEDIR=$root CCACHE_NOHASHDIR=1
jobs=$(nproc)
logs=$root/build/logs
mkdir -p "$logs"
: >"$logs/times"
passed=0
started=$SECONDS

timed() {  # name command...: runs the command, its output in build/logs/NAME.log, and notes its time
  # The CPU seconds (user + system, of all the command's processes) hardly depend on what else
  # the machine runs; the wall-clock seconds do.
  local name=$1 status=0 TIMEFORMAT='%R %U %S' wall user system
  shift
  { time { "$@" >"$logs/$name.log" 2>&1 || status=$?; }; } 2>"$logs/$name.time"
  read -r wall user system <"$logs/$name.time" && rm "$logs/$name.time"
  printf '%-22s %5.0f s, CPU %5.0f s%s\n' "$name" "$wall" "$(awk "BEGIN { print $user + $system }")" \
    "$( ((status == 0)) || echo " (failed: $status)")" >>"$logs/times"
  return $status
}

build() {  # preset
  # A build folder made by another generator (Makefiles, before the presets) is configured anew.
  [ ! -f "build/$1/CMakeCache.txt" ] || [ -f "build/$1/build.ninja" ] \
    || rm -rf "build/$1/CMakeCache.txt" "build/$1/CMakeFiles"
  cmake --preset "$1" >/dev/null && cmake --build --preset "$1" -j"$jobs"
}

# Every sanitizer report lands in build/PRESET/sanitizer-report.* (the test presets say so); the
# reports say why a test failed, so they are shown before giving up.
# In the plain build most tests spend their time waiting for sockets, processes and time limits,
# not on the cores: twice as many as there are cores run at once. Under the sanitizers the same
# tests keep the cores busy, and more at once would push them past their time limits.
run_tests() {  # test preset, build dir, tests at once
  local preset=$1 dir=$root/build/$2 at_once=$3 status=0
  rm -f "$dir"/sanitizer-report.*
  timed "ctest-$preset" ctest --preset "$preset" -j"$at_once" || status=$?
  if compgen -G "$dir/sanitizer-report.*" >/dev/null; then
    cat "$dir"/sanitizer-report.*
    echo "sanitizer reports in $dir" >&2
    exit 1
  fi
  if ((status != 0)); then
    grep -v '^ *[0-9]*/[0-9]* Test *#[0-9]*: .* Passed' "$logs/ctest-$preset.log" >&2 || true
    exit "$status"
  fi
  grep -E 'tests passed|Total Test time' "$logs/ctest-$preset.log"
  passed=$((passed + $(sed -n 's/.*tests passed, 0 tests failed out of \([0-9]*\)/\1/p' "$logs/ctest-$preset.log")))
}

# The builds after the first, one after the other, at the lowest priority and in a process
# group of their own (stopped with it on exit); each leaves a file when done. The package comes
# before the fuzzers, so that its test can run beside the rest.
background_builds='
  set -e
  for preset in asan tsan; do
    timed "build-$preset" build "$preset"
    touch "$logs/built-$preset"
  done
  timed build-package "$root/scripts/package.sh"
  touch "$logs/built-package"
  timed build-fuzz "$root/fuzz/run.sh" --build-only "$root/build/fuzz"
  touch "$logs/built-fuzz"'

# The package test: its Debian root comes over the network, fetched (once) while the rest runs;
# the container mostly waits, so it runs beside the sanitizers' tests and the fuzzers.
package_test='
  set -e
  timed package-base "$root/tests/package/run.sh" --base-only
  while [ ! -e "$logs/built-package" ]; do kill -0 "$builder" 2>/dev/null || exit 1; sleep 2; done
  timed package "$root/tests/package/run.sh"'

wait_for_build() {  # name
  while [ ! -e "$logs/built-$1" ]; do
    kill -0 "$builder" 2>/dev/null || { cat "$logs/times" >&2; echo "the $1 build failed: see $logs" >&2; exit 1; }
    sleep 2
  done
}

echo "building the test preset (log: $logs/build-test.log)"
timed build-test build test || { tail -50 "$logs/build-test.log" >&2; exit 1; }

if [ $mode = quick ]; then
  run_tests quick test $((2 * jobs))
  cat "$logs/times"
  echo "tests: $passed passed, 0 failed"
  exit 0
fi

rm -f "$logs"/built-*
export -f timed build
export logs jobs root
setsid nice -n 19 bash -c "$background_builds" &
builder=$!
builder=$builder setsid bash -c "$package_test" &
packager=$!
trap 'kill -- -$builder -$packager 2>/dev/null || true' EXIT

run_tests test test $((2 * jobs))
wait_for_build asan
run_tests asan asan "$jobs"
wait_for_build tsan
run_tests tsan tsan "$jobs"

wait_for_build fuzz
echo "fuzzing (log: $logs/fuzz.log)"
timed fuzz "$root/fuzz/run.sh" "$root/build/fuzz" || { cat "$logs/fuzz.log" >&2; exit 1; }
cat "$logs/fuzz.log"
passed=$((passed + $(grep -c '^[^#[:space:]]' "$root/fuzz/targets")))  # one per fuzz target

wait "$builder"
echo "the Debian package in a container (log: $logs/package.log)"
if ! wait "$packager"; then
  cat "$logs/times" >&2
  cat "$logs/package.log" 2>/dev/null >&2 || cat "$logs/package-base.log" >&2
  exit 1
fi
trap - EXIT
passed=$((passed + $(sed -n 's/^Ran \([0-9]*\) tests* in .*/\1/p' "$logs/package.log")))

cat "$logs/times"
echo "all: $((SECONDS - started)) s"
echo "tests: $passed passed, 0 failed"
