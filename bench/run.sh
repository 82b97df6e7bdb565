#!/usr/bin/env bash
# The whole benchmark: throughput and latency against the nginx reference, alerts held in
# flight, and instructions per alert. Prints the report (Markdown) on standard output and
# keeps a copy in $BENCH_REPORT (default build/bench-report.md, beside the build it measures).
# Bounded: about 4 minutes with the defaults.
set -euo pipefail
bench=$(cd "$(dirname "$0")" && pwd)
"$bench/setup.sh"
report=${BENCH_REPORT:-$(dirname "$bench")/build/bench-report.md}
mkdir -p "$(dirname "$report")"
{
  echo "# Benchmark $(date -u +%Y-%m-%dT%H:%MZ), $(git -C "$bench" rev-parse --short HEAD), $(nproc) cores"
  echo
  "$bench/throughput.sh"
  echo
  "$bench/held.sh"
  echo
  "$bench/instructions.sh"
} | tee "$report"
