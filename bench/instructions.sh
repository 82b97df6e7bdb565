#!/usr/bin/env bash
# Instructions per relayed alert, counted by callgrind: a figure that machine noise does not
# move. The relay runs under valgrind against the fast chat service; after WARMUP alerts the
# counters are zeroed, ALERTS more are sent over 4 kept-alive connections, and the total over
# all the relay's threads is divided by ALERTS. Bounded by the client's time limit.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
WARMUP=${WARMUP:-200}
ALERTS=${ALERTS:-2000}

build_relay
start_fast_chat
out=$RUN_DIR/callgrind.out
start_relay "$PORT_FAST" valgrind --tool=callgrind --callgrind-out-file="$out" --dump-instr=no
# The relay runs as valgrind's child process image; the pid is the same.
send() { "$PYTHON" "$BENCH_DIR/alert_client.py" count "$1" 4 --port "$PORT_RELAY" --timeout 60; }
send "$WARMUP" >/dev/null
callgrind_control --zero "$RELAY_PID" >/dev/null 2>&1
answers=$(send "$ALERTS")
callgrind_control --dump=measured "$RELAY_PID" >/dev/null 2>&1
sleep 1
total=$(awk '/^(summary|totals):/ {print $2; exit}' "$out".*)
echo "## Instructions per alert (callgrind, $ALERTS alerts after $WARMUP warm-up)"
echo
echo "$((total / ALERTS)) instructions per alert (total $total over all threads); client: $answers"
