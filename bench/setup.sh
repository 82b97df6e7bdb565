#!/usr/bin/env bash
# Installs what the benchmarks need beyond the build: the load generator, nginx (the fast chat
# service and the reference; its echo module for the slow one) and valgrind (callgrind).
# A no-op when present.
set -euo pipefail
"$(dirname "$0")/../scripts/setup.sh"
packages=(wrk nginx libnginx-mod-http-echo valgrind)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}" >&2
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
