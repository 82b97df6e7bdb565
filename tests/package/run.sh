#!/usr/bin/env bash
# Builds the Debian package, checks it with lintian, and installs it with apt into a fresh Debian 12
# root booted with systemd-nspawn, where test_installed_service.py drives the real unit.
#
# The base root is made by debootstrap once, from the Debian mirror of this machine's apt sources
# (tests/package/debian_mirror.py), and kept as a tarball in SENDMSG_DEBIAN_CACHE (default
# /var/cache/sendmsg-package-test). The container shares the host's network, so the
# mock services run on the host's loopback. Everything started here is stopped on exit, and the
# whole run is bounded by SENDMSG_PACKAGE_TEST_TIMEOUT seconds (default 1800).
#
# With --base-only it makes the base root when it is not cached yet, and stops there:
# scripts/test.sh has it fetched while the builds run.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
if [ -z "${SENDMSG_PACKAGE_TEST_BOUNDED:-}" ]; then
  export SENDMSG_PACKAGE_TEST_BOUNDED=1
  exec timeout --kill-after=60 "${SENDMSG_PACKAGE_TEST_TIMEOUT:-1800}" bash "$0" "$@"
fi

note() { printf '%s package test: %s\n' "$(date -u +%H:%M:%S)" "$*" >&2; }

base_only=
case "${1:-}" in
  --base-only) base_only=1 ;;
  "") ;;
  *) echo "usage: tests/package/run.sh [--base-only]" >&2; exit 2 ;;
esac

"$root/scripts/setup.sh" debootstrap systemd-container lintian

cache=${SENDMSG_DEBIAN_CACHE:-/var/cache/sendmsg-package-test}
base="$cache/bookworm-root.tar"
work=$(mktemp -d /var/tmp/sendmsg-package-test.XXXXXX)
nspawn_pid=
cleanup() {
  trap '' INT TERM  # a second signal, as the time limit sends, must not cut the cleanup short
  if [ -n "$nspawn_pid" ]; then
    # nspawn asks the container's systemd to power off; it gets 30 s before being killed.
    kill -TERM "$nspawn_pid" 2>/dev/null || true
    for _ in $(seq 1 300); do kill -0 "$nspawn_pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$nspawn_pid" 2>/dev/null || true
    wait "$nspawn_pid" 2>/dev/null || true
  fi
  # A debootstrap cut short may leave /proc or /sys mounted in its root.
  tac /proc/self/mounts | while read -r _ target _; do
    case $target in "$work"/*) umount --lazy "$target" || true ;; esac
  done
  rm -rf --one-file-system "$work"
}
trap cleanup EXIT
trap 'exit 143' INT TERM

mkdir -p "$cache"
(
  flock 9  # one debootstrap at a time, whoever else runs this test
  if [ ! -s "$base" ]; then
    # From the mirror this machine's apt uses, checked with the keyring apt checks it with.
    read -r mirror keyring < <(python3 "$root/tests/package/debian_mirror.py" bookworm) \
      || exit 1
    keyring_option=()
    [ "$keyring" = - ] || keyring_option=(--keyring="$keyring")
    note "debootstrap of Debian 12 from $mirror into $base (once)"
    debootstrap --variant=minbase --include=systemd,systemd-sysv,dbus,man-db "${keyring_option[@]}" \
      bookworm "$work/base" "$mirror" >"$work/debootstrap.log" 2>&1 \
      || { tail -20 "$work/debootstrap.log" >&2; exit 1; }
    chroot "$work/base" apt-get clean
    tar --numeric-owner -C "$work/base" -cf "$base.part" . && mv "$base.part" "$base"
    rm -rf "$work/base"
  fi
) 9>"$cache/lock"
[ -z "$base_only" ] || exit 0

note "building the package"
"$root/scripts/package.sh" >/dev/null
deb=$(ls "$root"/build/package/sendmsg_*.deb)

note "lintian"
lintian --fail-on error,warning --info "$deb"

note "booting the container"
mkdir "$work/root"
tar --numeric-owner -C "$work/root" -xpf "$base"
cp "$deb" "$work/root/root/"
systemd-nspawn --quiet --boot --directory="$work/root" --register=no --keep-unit \
  --console=passive --machine="sendmsg-test-$$" >"$work/boot.log" 2>&1 &
nspawn_pid=$!
leader=
for _ in $(seq 1 300); do
  leader=$(pgrep -P "$nspawn_pid" -x systemd || true)  # the container's init, once it runs
  [ -n "$leader" ] && break
  sleep 0.1
done
[ -n "$leader" ] || { cat "$work/boot.log" >&2; exit 1; }
inside() { nsenter --target "$leader" --all "$@"; }
state=
for _ in $(seq 1 120); do
  state=$(inside systemctl is-system-running 2>/dev/null || true)
  case $state in running | degraded) break ;; esac
  sleep 1
done
case $state in
  running | degraded) ;;
  *) note "the container did not boot: $state"; cat "$work/boot.log" >&2; exit 1 ;;
esac

note "apt install of $(basename "$deb")"
inside env DEBIAN_FRONTEND=noninteractive apt-get update -qq
inside env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "/root/$(basename "$deb")" \
  >"$work/apt.log" 2>&1 || { cat "$work/apt.log" >&2; exit 1; }

note "testing the installed service"
cd "$root/tests/package"
SENDMSG_CONTAINER_PID=$leader SENDMSG_CONTAINER_ROOT="$work/root" \
  PYTHONPATH="$root/tests/support" PYTHONDONTWRITEBYTECODE=1 \
  python3 -m unittest -v test_installed_service
