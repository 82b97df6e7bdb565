#!/usr/bin/env bash
# Builds the service and runs it from the project root, with config/application.properties.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"
cmake -S "$root" -B "$root/build/release" -DCMAKE_BUILD_TYPE=Release -DSENDMSG_TESTS=OFF >/dev/null
cmake --build "$root/build/release" --target sendMsg -j"$(nproc)"
cd "$root"
exec "$root/build/release/sendMsg"
