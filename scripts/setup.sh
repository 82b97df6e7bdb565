#!/usr/bin/env bash
# Installs the Debian 12 packages the build and the tests need, and any further packages named as
# arguments; a no-op for those already present.
set -euo pipefail
packages=(
  cmake g++ make ninja-build pkg-config ccache
  dpkg-dev  # dpkg-buildflags: the test build has the package's flags
  libboost1.81-dev libssl-dev openssl zlib1g-dev libnghttp2-dev
  libgtest-dev libgmock-dev nlohmann-json3-dev
  libcctz-dev libkainjow-mustache-dev  # time zones and templates of the Alertmanager routes
  nginx  # in front of two relays in the load-balancer test
  clang libclang-rt-14-dev
  python3 nghttp2-server prometheus
  prometheus-alertmanager  # a real sender of the Alertmanager routes in their tests
  netbase  # /etc/services, for a msgPort given as a service name
  "$@"
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}" >&2
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
