#!/usr/bin/env bash
# Installs what the benchmarks need beyond the build: the load generator, nginx (the fast chat
# service and the reference; its echo module for the slow one) and valgrind (callgrind).
set -euo pipefail
exec "$(dirname "$0")/../scripts/setup.sh" wrk nginx libnginx-mod-http-echo valgrind
