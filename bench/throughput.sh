#!/usr/bin/env bash
# Requests/s and p50/p99 latency of alerts to "/dingding": the relay and the nginx reference in
# front of the same fast chat service, in interleaved repetitions. Bounded: about
# 2 x (REPS + 1) x DURATION seconds.
#
# ADMIN_SCRAPE=1 adds a third target, "relay-admin": the same relay with its admin listener on,
# scraped every second (bench/scraper.py) for the whole run, so that its figures can be set
# against the plain relay's of the same repetitions. Bounded: about 3 x (REPS + 1) x DURATION s.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
REPS=${REPS:-5}
DURATION=${DURATION:-10}
CONNECTIONS=${CONNECTIONS:-64}
ADMIN_SCRAPE=${ADMIN_SCRAPE:-0}

build_relay
start_fast_chat
start_relay "$PORT_FAST"
relay_pid=$RELAY_PID relay_log=$RELAY_LOG
start_reference "$PORT_FAST"
targets="reference relay"
if [ "$ADMIN_SCRAPE" = 1 ]; then
  launch_relay relay-admin "$PORT_RELAY_ADMIN" "$PORT_FAST" "adminPort=$PORT_ADMIN"
  admin_log=$RELAY_LOG
  SCRAPES=$RUN_DIR/scrapes.log
  "$PYTHON" "$BENCH_DIR/scraper.py" --port "$PORT_ADMIN" --interval 1 --log "$SCRAPES" \
    --seconds $((4 * (REPS + 1) * DURATION + 60)) &
  STARTED_PIDS+=("$!")
  targets="reference relay relay-admin"
fi
RELAY_PID=$relay_pid RELAY_LOG=$relay_log

results=$RUN_DIR/throughput.txt
: >"$results"
load() {  # target port rep
  wrk -t2 -c"$CONNECTIONS" -d"${DURATION}s" --timeout 10s -s "$BENCH_DIR/alert.lua" \
    "http://127.0.0.1:$2/dingding" | awk -v t="$1" -v r="$3" '/^RESULT/ {$1 = ""; print t, r $0}'
}
port_of() {  # target
  case $1 in
    reference) echo "$PORT_REFERENCE" ;;
    relay) echo "$PORT_RELAY" ;;
    relay-admin) echo "$PORT_RELAY_ADMIN" ;;
  esac
}
note "warm-up"
for target in $targets; do load "$target" "$(port_of "$target")" 0 >>"$results"; done
read -ra order <<<"$targets"
for rep in $(seq 1 "$REPS"); do
  # Rotate who goes first, so that none always runs on a machine another just warmed.
  order=("${order[@]:1}" "${order[0]}")
  for target in "${order[@]}"; do
    note "repetition $rep: $target"
    load "$target" "$(port_of "$target")" "$rep" >>"$results"
  done
done
sleep 2  # the chat service flushes its log every second

echo "## Throughput at $CONNECTIONS connections (wrk -t2 -c$CONNECTIONS -d${DURATION}s, $REPS repetitions)"
echo
"$PYTHON" "$BENCH_DIR/summarise.py" "$results"
echo
# With ADMIN_SCRAPE=1 both relays count: they share the chat service.
relay_requests=$(awk '$1 ~ /^relay/ {sub("requests=", "", $3); n += $3} END {print n + 0}' "$results")
delivered=$(grep -c '^bench-token 200$' "$FAST_LOG" || true)
logged=$(cat "$RUN_DIR"/relay*/relay.log | grep -c ' message send result: ' || true)
echo "Alerts (warm-up included): the relay answered $relay_requests, the chat service received" \
  "$delivered of them, the relay logged $logged results. Relay RSS after the runs:" \
  "$(memory_kib VmRSS "$RELAY_PID") KiB, peak $(memory_kib VmHWM "$RELAY_PID") KiB."
if [ "$ADMIN_SCRAPE" = 1 ]; then
  echo
  awk -v log_lines="$(log_count "$admin_log" ' message send result: ')" '
    $1 == 200 {ok++; if ($3 > max) max = $3; bytes = $2} $1 != 200 {failed++}
    END {printf "relay-admin: %d scrapes answered 200 (last %d bytes, slowest %.1f ms), %d failed;" \
      " it logged %d of the results above.\n", ok, bytes, max, failed, log_lines}' "$SCRAPES"
fi
