#!/usr/bin/env bash
# Requests/s and p50/p99 latency of alerts to "/dingding": the relay and the nginx reference in
# front of the same fast chat service, in interleaved repetitions. Bounded: about
# 2 x (REPS + 1) x DURATION seconds.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
REPS=${REPS:-5}
DURATION=${DURATION:-10}
CONNECTIONS=${CONNECTIONS:-64}

build_relay
start_fast_chat
start_relay "$PORT_FAST"
start_reference "$PORT_FAST"

results=$RUN_DIR/throughput.txt
: >"$results"
load() {  # target port rep
  wrk -t2 -c"$CONNECTIONS" -d"${DURATION}s" --timeout 10s -s "$BENCH_DIR/alert.lua" \
    "http://127.0.0.1:$2/dingding" | awk -v t="$1" -v r="$3" '/^RESULT/ {$1 = ""; print t, r $0}'
}
note "warm-up"
load relay "$PORT_RELAY" 0 >>"$results"
load reference "$PORT_REFERENCE" 0 >>"$results"
for rep in $(seq 1 "$REPS"); do
  # Alternate who goes first, so that neither always runs on a machine the other just warmed.
  if ((rep % 2)); then order="reference relay"; else order="relay reference"; fi
  for target in $order; do
    port=$PORT_RELAY
    [ "$target" = reference ] && port=$PORT_REFERENCE
    note "repetition $rep: $target"
    load "$target" "$port" "$rep" >>"$results"
  done
done
sleep 2  # the chat service flushes its log every second

echo "## Throughput at $CONNECTIONS connections (wrk -t2 -c$CONNECTIONS -d${DURATION}s, $REPS repetitions)"
echo
"$PYTHON" "$BENCH_DIR/summarise.py" "$results"
echo
relay_requests=$(awk '$1 == "relay" {sub("requests=", "", $3); n += $3} END {print n + 0}' "$results")
delivered=$(grep -c '^bench-token 200$' "$FAST_LOG" || true)
logged=$(grep -c ' message send result: ' "$RELAY_LOG" || true)
echo "Alerts (warm-up included): the relay answered $relay_requests, the chat service received" \
  "$delivered of them, the relay logged $logged results. Relay RSS after the runs:" \
  "$(memory_kib VmRSS "$RELAY_PID") KiB, peak $(memory_kib VmHWM "$RELAY_PID") KiB."
