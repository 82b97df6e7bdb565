#!/usr/bin/env bash
# A soak: ALERTS alerts at a steady RATE per second over CONNECTIONS kept-alive connections to
# the fast chat service. RSS after the first FIRST alerts and after all of them show whether
# anything leaks; the chat service's log and the relay's log show whether any alert was lost.
# Bounded: ALERTS / RATE seconds (500 s with the defaults), and 15 minutes at most.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
ALERTS=${ALERTS:-1000000}
FIRST=${FIRST:-100000}
RATE=${RATE:-2000}
CONNECTIONS=${CONNECTIONS:-16}

build_relay
start_fast_chat
start_relay relay "$PORT_RELAY" "http://127.0.0.1:$PORT_FAST"
sleep 1
idle=$(memory_kib VmRSS "$RELAY_PID")
send() {
  timeout 900 "$PYTHON" "$BENCH_DIR/alert_client.py" count "$1" "$CONNECTIONS" \
    --port "$PORT_RELAY" --rate "$RATE"
}
note "first $FIRST alerts at $RATE/s"
first=$(send "$FIRST")
rss_first=$(memory_kib VmRSS "$RELAY_PID")
note "the other $((ALERTS - FIRST)) alerts"
rest=$(send $((ALERTS - FIRST)))
sleep 2  # the chat service flushes its log every second
rss_after=$(memory_kib VmRSS "$RELAY_PID")
delivered=$(grep -c '^bench-token 200 ' "$FAST_LOG" || true)

echo "## Soak: $ALERTS alerts at $RATE/s over $CONNECTIONS connections"
echo
echo "- first $FIRST: $first"
echo "- the rest: $rest"
echo "- RSS idle $idle KiB, after $FIRST alerts $rss_first KiB, after $ALERTS alerts" \
  "$rss_after KiB ($(( (rss_after - rss_first) * 100 / rss_first ))% change), peak $(memory_kib VmHWM "$RELAY_PID") KiB"
echo "- delivered to the chat service: $delivered of $ALERTS; relay logged" \
  "$(log_count "$RELAY_LOG" 'message send result: {"errcode":0,"errmsg":"ok"}') results," \
  "$(log_count "$RELAY_LOG" 'message send error:') errors, $(broken_log_lines "$RELAY_LOG") lines not whole"
