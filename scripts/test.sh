#!/usr/bin/env bash
# Builds and runs every test in four builds: a normal one; ASan + UBSan; ASan with coroutine frames
# and handler memory freed at once (Asio's recycling would hide a use after free); ThreadSanitizer.
# Then the fuzzers.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"
jobs=$(nproc)
passed=0

run_suite() {  # build-dir, extra cmake args...
  local dir=$1; shift
  cmake -S "$root" -B "$dir" "$@" >/dev/null
  cmake --build "$dir" -j"$jobs"
  # Every sanitizer report, also from a relay that a test ends with SIGKILL, lands in a file.
  local reports="$dir/sanitizer-report"
  rm -f "$reports".*
  local status=0
  (cd "$dir" && ASAN_OPTIONS="${ASAN_OPTIONS:-}:log_path=$reports" \
      UBSAN_OPTIONS="${UBSAN_OPTIONS:-}:log_path=$reports" \
      TSAN_OPTIONS="${TSAN_OPTIONS:-}:log_path=$reports" \
      ctest --output-on-failure -j"$jobs") | tee "$dir/ctest.log" || status=$?
  # The reports say why a test failed, so they are shown before giving up.
  if compgen -G "$reports.*" >/dev/null; then
    cat "$reports".*
    echo "sanitizer reports in $dir" >&2
    exit 1
  fi
  ((status == 0)) || exit "$status"
  passed=$((passed + $(sed -n 's/.*tests passed, 0 tests failed out of \([0-9]*\)/\1/p' "$dir/ctest.log")))
}

run_suite "$root/build/test" -DCMAKE_BUILD_TYPE=RelWithDebInfo
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  run_suite "$root/build/sanitize" -DCMAKE_BUILD_TYPE=Debug -DSENDMSG_SANITIZE=ON
ASAN_OPTIONS=detect_leaks=1 \
  run_suite "$root/build/asan-frames" -DCMAKE_BUILD_TYPE=Debug -DSENDMSG_SANITIZERS=address \
  -DSENDMSG_NO_RECYCLING=ON
# The whole suite: it takes about as long as the normal build's.
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions=$root/scripts/tsan.supp \
  run_suite "$root/build/tsan" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSENDMSG_SANITIZERS=thread
"$root/fuzz/run.sh" "$root/build/fuzz"
passed=$((passed + $(grep -c '^[^#[:space:]]' "$root/fuzz/targets")))  # one per fuzz target
# The Debian package, installed and run in a booted Debian 12 container.
"$root/tests/package/run.sh" 2>&1 | tee "$root/build/package-test.log"
passed=$((passed + $(sed -n 's/^Ran \([0-9]*\) tests* in .*/\1/p' "$root/build/package-test.log")))
echo "tests: $passed passed, 0 failed"
