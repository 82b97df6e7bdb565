#!/usr/bin/env bash
# Builds the libFuzzer targets listed in fuzz/targets with clang and runs each for a bounded time.
# Usage: fuzz/run.sh BUILD_DIR [SECONDS_PER_TARGET]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
out=${1:?usage: fuzz/run.sh BUILD_DIR [SECONDS]}
seconds=${2:-45}
mkdir -p "$out"
flags=(-std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all
       -I"$root/src" -I"$root/fuzz" -I"$root/tests")

while read -r target parts; do
  [[ -z $target || $target == \#* ]] && continue
  inputs=("$root/fuzz/$target.cpp")
  options=()
  for part in $parts; do
    if [[ $part == -* ]]; then options+=("$part"); else inputs+=("$root/src/$part"); fi
  done
  echo "building $target"
  clang++ "${flags[@]}" -o "$out/$target" "${inputs[@]}" "${options[@]}"
  corpus="$out/corpus-$target"
  mkdir -p "$corpus"
  echo "fuzzing $target for ${seconds}s"
  "$out/$target" -max_total_time="$seconds" -max_len=4096 -timeout=10 -print_final_stats=1 \
    -artifact_prefix="$out/$target-" "$corpus" "$root/fuzz/seeds/${target%_fuzz}" 2>"$out/$target.log" \
    || { tail -50 "$out/$target.log"; exit 1; }
  grep -E "stat::number_of_executed_units|Done" "$out/$target.log" | tail -2
done <"$root/fuzz/targets"
