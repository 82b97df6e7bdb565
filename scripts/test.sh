#!/usr/bin/env bash
# Builds and runs every test twice: a normal build, then one under ASan + UBSan; then the fuzzers.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"
jobs=$(nproc)
passed=0

run_suite() {  # build-dir, extra cmake args...
  local dir=$1; shift
  cmake -S "$root" -B "$dir" "$@" >/dev/null
  cmake --build "$dir" -j"$jobs"
  (cd "$dir" && ctest --output-on-failure -j"$jobs") | tee "$dir/ctest.log"
  passed=$((passed + $(sed -n 's/.*tests passed, 0 tests failed out of \([0-9]*\)/\1/p' "$dir/ctest.log")))
}

run_suite "$root/build/test" -DCMAKE_BUILD_TYPE=RelWithDebInfo
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  run_suite "$root/build/sanitize" -DCMAKE_BUILD_TYPE=Debug -DSENDMSG_SANITIZE=ON
"$root/fuzz/run.sh" "$root/build/fuzz"
passed=$((passed + $(grep -c '^[^#[:space:]]' "$root/fuzz/targets")))  # one per fuzz target
# The Debian package, installed and run in a booted Debian 12 container.
"$root/tests/package/run.sh" 2>&1 | tee "$root/build/package-test.log"
passed=$((passed + $(sed -n 's/^Ran \([0-9]*\) tests* in .*/\1/p' "$root/build/package-test.log")))
echo "tests: $passed passed, 0 failed"
