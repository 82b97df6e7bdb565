#!/usr/bin/env bash
# Builds the libFuzzer targets listed in fuzz/targets with clang and runs each for a bounded time,
# as many at once as there are cores. Objects go through ccache when it is installed.
# Usage: fuzz/run.sh [--build-only] BUILD_DIR [SECONDS_PER_TARGET]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build_only=
if [ "${1:-}" = --build-only ]; then build_only=1; shift; fi
out=${1:?usage: fuzz/run.sh [--build-only] BUILD_DIR [SECONDS]}
seconds=${2:-45}
mkdir -p "$out"
flags=(-std=c++20 -O1 -gline-tables-only -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all
       -I"$root/src" -I"$root/fuzz" -I"$root/tests")
compile=(clang++)
if command -v ccache >/dev/null; then compile=(ccache clang++); fi

targets=()
while read -r target parts; do
  [[ -z $target || $target == \#* ]] && continue
  targets+=("$target")
  sources=("$root/fuzz/$target.cpp")
  options=()
  libraries=()
  for part in $parts; do
    case $part in
      -l*) libraries+=("$part") ;;
      -*) options+=("$part") ;;
      *) sources+=("$root/src/$part") ;;
    esac
  done
  echo "building $target"
  objects=()
  for source in "${sources[@]}"; do
    object="$out/objects/$target/$(basename "${source%.cpp}").o"
    mkdir -p "$(dirname "$object")"
    "${compile[@]}" "${flags[@]}" "${options[@]}" -c "$source" -o "$object"
    objects+=("$object")
  done
  clang++ "${flags[@]}" "${options[@]}" -o "$out/$target" "${objects[@]}" "${libraries[@]}"
done <"$root/fuzz/targets"
[ -z "$build_only" ] || exit 0

fuzz() {  # target
  local target=$1
  local corpus="$out/corpus-$target"
  mkdir -p "$corpus"
  "$out/$target" -max_total_time="$seconds" -max_len=4096 -timeout=10 -print_final_stats=1 \
    -artifact_prefix="$out/$target-" "$corpus" "$root/fuzz/seeds/${target%_fuzz}" \
    >"$out/$target.log" 2>&1
}

# Each fuzzer is one process on one core: the cores take targets in turn.
declare -A running=()
failed=()
finish_one() {
  local pid target
  wait -n -p pid "${!running[@]}" || failed+=("${running[$pid]}")
  target=${running[$pid]}
  unset "running[$pid]"
  echo "fuzzed $target for ${seconds}s: $(grep -E '^stat::number_of_executed_units' "$out/$target.log" | tr -s ' ' | cut -d' ' -f2) runs"
}
for target in "${targets[@]}"; do
  while ((${#running[@]} >= $(nproc))); do finish_one; done
  fuzz "$target" &
  running[$!]=$target
done
while ((${#running[@]} > 0)); do finish_one; done
for target in "${failed[@]}"; do
  echo "fuzz target $target failed:" >&2
  tail -50 "$out/$target.log" >&2
done
((${#failed[@]} == 0))
