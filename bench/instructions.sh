#!/usr/bin/env bash
# Instructions per relayed alert, counted by callgrind: a figure that machine noise does not
# move. For each chat service (plain HTTP, HTTPS with HTTP/1.1, HTTPS with HTTP/2) the relay runs
# under valgrind; after WARMUP alerts the counters are zeroed, ALERTS more are sent over 4
# kept-alive connections, and the total over all the relay's threads is divided by ALERTS.
# Bounded by the client's time limit.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
WARMUP=${WARMUP:-200}
ALERTS=${ALERTS:-2000}
SERVICES=${SERVICES:-http https-h1 https-h2}  # which chat services (counted_services in lib.sh)

build_relay
start_fast_chat
# The relay runs as valgrind's child process image; the pid is the same.
# Handshakes under valgrind are slow: the first alerts may wait long for their connections.
mapfile -t services < <(counted_services)

echo "## Instructions per alert (callgrind, $ALERTS alerts after $WARMUP warm-up)"
echo
echo "| chat service | instructions per alert | total over all threads | client |"
echo "|---|---|---|---|"
for service in "${services[@]}"; do
  read -r name url <<<"$service"
  out=$RUN_DIR/callgrind-$name.out
  start_relay "relay-$name" "$PORT_RELAY" "$url" valgrind --tool=callgrind \
    --callgrind-out-file="$out" --dump-instr=no
  send_counted "$WARMUP" >/dev/null
  callgrind_control --zero "$RELAY_PID" >/dev/null 2>&1
  answers=$(send_counted "$ALERTS")
  callgrind_control --dump=measured "$RELAY_PID" >/dev/null 2>&1
  sleep 1
  stop_pid "$RELAY_PID"
  total=$(awk '/^(summary|totals):/ {print $2; exit}' "$out".*)
  echo "| $name | $((total / ALERTS)) | $total | $answers |"
done
