#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for a bounded time.
# Usage: fuzz/run.sh BUILD_DIR [SECONDS_PER_TARGET]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
out=${1:?usage: fuzz/run.sh BUILD_DIR [SECONDS]}
seconds=${2:-60}
mkdir -p "$out"
flags=(-std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all
       -I"$root/src" -I"$root/fuzz")

clang++ "${flags[@]}" -o "$out/record_decoder_fuzz" "$root/fuzz/record_decoder_fuzz.cpp" \
  "$root/src/core/json_text.cpp" "$root/src/core/record_decoder.cpp" "$root/src/core/log.cpp"
clang++ "${flags[@]}" -o "$out/properties_fuzz" "$root/fuzz/properties_fuzz.cpp" \
  "$root/src/sendMsg/properties.cpp"
clang++ "${flags[@]}" -o "$out/smtp_reply_fuzz" "$root/fuzz/smtp_reply_fuzz.cpp" \
  "$root/src/mail/smtp_reply.cpp"

for target in record_decoder_fuzz properties_fuzz smtp_reply_fuzz; do
  corpus="$out/corpus-$target"
  mkdir -p "$corpus"
  echo "fuzzing $target for ${seconds}s"
  "$out/$target" -max_total_time="$seconds" -max_len=4096 -timeout=10 -print_final_stats=1 \
    -artifact_prefix="$out/$target-" "$corpus" "$root/fuzz/seeds/${target%_fuzz}" 2>"$out/$target.log" \
    || { tail -50 "$out/$target.log"; exit 1; }
  grep -E "stat::number_of_executed_units|Done" "$out/$target.log" | tail -2
done
