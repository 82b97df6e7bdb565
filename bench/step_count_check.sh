#!/usr/bin/env bash
# Checks step_count against step_target, whose instruction count is known: for each case the
# counts must be exact (for threads started while traced, at least the known part), every signal
# sent must have been handled, and the target must run on to a clean exit once left alone.
# Prints one line per case; fails on the first wrong one. Bounded: a few seconds.
set -euo pipefail
bench=$(cd "$(dirname "$0")" && pwd)
dir=$(mktemp -d /tmp/step-count-check.XXXXXX)
trap 'rm -rf "$dir"' EXIT
cc -O2 -Wall -Wextra -o "$dir/step_count" "$bench/step_count.c"
cc -O2 -Wall -Wextra -pthread -o "$dir/step_target" "$bench/step_target.c"

# Every thread of the process blocked in its read (state S), and no signal waiting for it.
wait_blocked() {  # pid threads
  local i states
  for i in $(seq 1 400); do
    states=$(cat /proc/"$1"/task/*/stat 2>/dev/null | sed 's/^.*) //' | cut -d' ' -f1 | sort -u)
    if [ "$(ls /proc/"$1"/task | wc -l)" = "$2" ] && [ "$states" = S ] &&
      ! grep -Eq '^(SigPnd|ShdPnd):\s*0*[1-9a-f]' /proc/"$1"/status; then
      return 0
    fi
    sleep 0.01
  done
  echo "step_target $1 never settled in its reads" >&2
  return 1
}

field() { awk -v k="$1" '$1 == k {print $2}' "$dir/counts"; }

check() {  # threads loops copy bytes signals [late]
  local threads=$1 loops=$2 copy=$3 bytes=$4 signals=$5 late=${6:-} target counter
  rm -f "$dir/in"
  mkfifo "$dir/in"
  "$dir/step_target" "$threads" "$loops" "$copy" $late <"$dir/in" >"$dir/out" &
  target=$!
  exec 3>"$dir/in"
  wait_blocked "$target" "$([ -n "$late" ] && echo 1 || echo "$threads")"
  "$dir/step_count" "$target" >"$dir/counts" 2>"$dir/err" &
  counter=$!
  until grep -q attached "$dir/err"; do sleep 0.01; done
  head -c "$bytes" /dev/zero >&3
  wait_blocked "$target" "$threads"
  for _ in $(seq 1 "$signals"); do
    kill -USR1 "$target"
    wait_blocked "$target" "$threads"
  done
  kill -TERM "$counter"
  wait "$counter"
  exec 3>&-
  wait "$target"  # set -e: the target must exit cleanly

  # Per byte a round; per signal the handler's two instructions, the two of the return from it,
  # and the read it interrupted run again.
  local rounds=$bytes rep_steps=$((copy > 0 ? copy : 1))
  [ -z "$late" ] || rounds=$((bytes - 1))
  local want_instructions=$((rounds * (2 * loops + 13) + signals * 5))
  local want_steps=$((rounds * (2 * loops + 12 + rep_steps) + signals * 5))
  local got_instructions got_steps got_threads
  got_instructions=$(field instructions)
  got_steps=$(field steps)
  got_threads=$(grep -c '^thread ' "$dir/counts")
  printf 'threads %s loops %s copy %s bytes %s signals %s %s: instructions %s (%s), steps %s (%s), threads %s\n' \
    "$threads" "$loops" "$copy" "$bytes" "$signals" "${late:-early}" "$got_instructions" \
    "$want_instructions" "$got_steps" "$want_steps" "$got_threads"
  grep -qx "handled $signals" "$dir/out" || { echo "signals lost: $(cat "$dir/out")" >&2; exit 1; }
  [ "$got_threads" = "$threads" ] || { echo "threads not all followed" >&2; exit 1; }
  if [ -n "$late" ]; then
    # Thread start-up runs code of unknown length on top of the known rounds.
    [ "$got_instructions" -ge "$want_instructions" ] || { echo "rounds missed" >&2; exit 1; }
  else
    [ "$got_instructions" = "$want_instructions" ] && [ "$got_steps" = "$want_steps" ] ||
      { echo "counts wrong" >&2; exit 1; }
  fi
}

# threads loops copy bytes signals [late]
check 1 1 0 1 0
check 1 1000 0 3 0
check 1 10 4096 5 0
check 4 100 64 40 0
check 2 10 16 4 3
check 3 5000 8 30 1 late
echo "step_count: all cases counted right"
