#!/usr/bin/env bash
# Builds the Debian package of the service, build/package/sendmsg_<version>_<arch>.deb: the test
# build's flags and Debian's (dpkg-buildflags, hardening=+all), packed by CPack. The objects are
# the test build's, out of ccache, when that build is there.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh" dpkg-dev file
out="$root/build/package"
cd "$root"  # where cmake finds the presets
cmake --preset package >/dev/null
cmake --build --preset package -j"$(nproc)"
rm -f "$out"/*.deb
cpack --config "$out/CPackConfig.cmake" -B "$out" >/dev/null
ls "$out"/*.deb
