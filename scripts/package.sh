#!/usr/bin/env bash
# Builds the Debian package of the service, build/package/sendmsg_<version>_<arch>.deb: a Release
# build with Debian's hardening flags, packed by CPack.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh" dpkg-dev file
out="$root/build/package"
cd "$root"  # dpkg-buildflags maps this directory out of the debug paths
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
# CPack strips the binary: debugging information would cost compile time and nothing else.
export DEB_CXXFLAGS_MAINT_STRIP=-g
cmake -S "$root" -B "$out/build" -DCMAKE_BUILD_TYPE=Release -DSENDMSG_TESTS=OFF \
  -DCMAKE_CXX_COMPILER_LAUNCHER=ccache \
  -DCMAKE_CXX_FLAGS="$(dpkg-buildflags --get CPPFLAGS) $(dpkg-buildflags --get CXXFLAGS)" \
  -DCMAKE_EXE_LINKER_FLAGS="$(dpkg-buildflags --get LDFLAGS)" >/dev/null
cmake --build "$out/build" -j"$(nproc)"
rm -f "$out"/*.deb
cpack --config "$out/build/CPackConfig.cmake" -B "$out" >/dev/null
ls "$out"/*.deb
