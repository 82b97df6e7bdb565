#!/usr/bin/env bash
# Instructions per relayed alert as the CPU runs them, counted by step_count (every thread of the
# relay single-stepped): the twin of instructions.sh for code whose path valgrind changes, such as
# SHA-256, which the CPU's SHA extensions run natively and valgrind's CPU does not offer. For each
# chat service the relay runs natively, pinned as every bench process is; after WARMUP alerts
# step_count attaches, ALERTS more are sent over 4 kept-alive connections, and the total over all
# the relay's threads is divided by ALERTS. Single-stepping makes the relay thousands of times
# slower: about 75 s a service with the defaults (100 s with distinct robots).
set -euo pipefail
source "$(dirname "$0")/lib.sh"
WARMUP=${WARMUP:-200}
ALERTS=${ALERTS:-100}
SERVICES=${SERVICES:-http https-h1 https-h2}  # which chat services (counted_services in lib.sh)

build_relay
cc -O2 -Wall -Wextra -o "$RUN_DIR/step_count" "$BENCH_DIR/step_count.c"
start_fast_chat
mapfile -t services < <(counted_services)

echo "## Instructions per alert (native, single-stepped, $ALERTS alerts after $WARMUP warm-up)"
echo
echo "| chat service | instructions per alert | total over all threads | steps per alert (each repetition of a string instruction, as callgrind counts) | client |"
echo "|---|---|---|---|---|"
for service in "${services[@]}"; do
  read -r name url <<<"$service"
  counts=$RUN_DIR/steps-$name.txt
  start_relay "relay-$name" "$PORT_RELAY" "$url"
  send_counted "$WARMUP" >/dev/null
  "$RUN_DIR/step_count" "$RELAY_PID" >"$counts" 2>"$counts.err" &
  counter=$!
  STARTED_PIDS+=("$counter")
  until grep -q attached "$counts.err"; do
    kill -0 "$counter" 2>/dev/null || { cat "$counts.err" >&2; exit 1; }
    sleep 0.05
  done
  answers=$(send_counted "$ALERTS")
  stop_pid "$counter"
  stop_pid "$RELAY_PID"
  total=$(awk '$1 == "instructions" {print $2}' "$counts")
  steps=$(awk '$1 == "steps" {print $2}' "$counts")
  echo "| $name | $((total / ALERTS)) | $total | $((steps / ALERTS)) | $answers |"
done
