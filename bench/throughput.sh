#!/usr/bin/env bash
# Requests/s and p50/p99 latency of alerts to "/dingding", in interleaved repetitions: the relay
# and the nginx reference in front of the same fast chat service, over plain HTTP and over
# HTTPS (a chat service offering only HTTP/1.1, and one offering HTTP/2, against the reference
# in front of the HTTP/1.1 one: nginx speaks only HTTP/1.1 to its upstreams). Bounded: about
# 5 x (REPS + 1) x DURATION seconds.
#
# ADMIN_SCRAPE=1 adds a target, "relay-admin": a relay in front of the plain HTTP chat service
# with its admin listener on, scraped every second (bench/scraper.py) for the whole run, so that
# its figures can be set against the plain relay's of the same repetitions.
#
# BASELINE_BIN=<binary> adds "relay-baseline": that build of the relay (an earlier commit's, say)
# in front of the plain HTTP chat service, and sets the relay's figures against it.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
REPS=${REPS:-5}
DURATION=${DURATION:-10}
CONNECTIONS=${CONNECTIONS:-64}
ADMIN_SCRAPE=${ADMIN_SCRAPE:-0}
BASELINE_BIN=${BASELINE_BIN:-}

build_relay
start_fast_chat
start_reference "$PORT_FAST" "$PORT_FAST_TLS"
declare -A pids_of  # target: the processes whose CPU time its alerts cost
pids_of[reference-http]=$(process_tree "$REFERENCE_PID")
pids_of[reference-https]=${pids_of[reference-http]}
start_relay relay "$PORT_RELAY" "http://127.0.0.1:$PORT_FAST"
relay_pids=$RELAY_PID relay_logs=$RELAY_LOG pids_of[relay-http]=$RELAY_PID
start_relay relay-tls "$PORT_RELAY_TLS" "https://127.0.0.1:$PORT_FAST_TLS"
relay_pids+=" $RELAY_PID" relay_logs+=" $RELAY_LOG" pids_of[relay-https-h1]=$RELAY_PID
start_relay relay-h2 "$PORT_RELAY_H2" "https://127.0.0.1:$PORT_FAST_H2"
relay_pids+=" $RELAY_PID" relay_logs+=" $RELAY_LOG" pids_of[relay-https-h2]=$RELAY_PID
admin_target=()
if [ "$ADMIN_SCRAPE" = 1 ]; then
  RELAY_PROPERTIES="adminPort=$PORT_ADMIN" start_relay relay-admin "$PORT_RELAY_ADMIN" \
    "http://127.0.0.1:$PORT_FAST"
  relay_pids+=" $RELAY_PID" relay_logs+=" $RELAY_LOG" admin_log=$RELAY_LOG
  pids_of[relay-admin]=$RELAY_PID
  SCRAPES=$RUN_DIR/scrapes.log
  "$PYTHON" "$BENCH_DIR/scraper.py" --port "$PORT_ADMIN" --interval 1 --log "$SCRAPES" \
    --seconds $((6 * (REPS + 1) * DURATION + 60)) &
  STARTED_PIDS+=("$!")
  admin_target=("relay-admin $PORT_RELAY_ADMIN")
fi

baseline_target=()
if [ -n "$BASELINE_BIN" ]; then
  RELAY_BIN=$BASELINE_BIN start_relay relay-baseline "$PORT_RELAY_BASELINE" \
    "http://127.0.0.1:$PORT_FAST"
  relay_pids+=" $RELAY_PID" relay_logs+=" $RELAY_LOG" pids_of[relay-baseline]=$RELAY_PID
  baseline_target=("relay-baseline $PORT_RELAY_BASELINE")
fi

# target port, in the order of the first repetition
targets=(
  "reference-http $PORT_REFERENCE" "relay-http $PORT_RELAY"
  "reference-https $PORT_REFERENCE_TLS" "relay-https-h1 $PORT_RELAY_TLS"
  "relay-https-h2 $PORT_RELAY_H2" "${admin_target[@]}" "${baseline_target[@]}"
)
results=$RUN_DIR/throughput.txt
: >"$results"
token_of() { [ "$1" = relay-baseline ] && echo baseline-token || echo bench-token; }
load() {  # target port rep
  ALERT_TOKEN=$(token_of "$1") wrk_run "$1" "$2" "$3" "${pids_of[$1]}"
}
for rep in $(seq 0 "$REPS"); do
  # Rotate who goes first, so that none always runs on a machine another just warmed.
  n=${#targets[@]}
  for i in $(seq 0 $((n - 1))); do
    read -r target port <<<"${targets[$(((i + rep) % n))]}"
    note "repetition $rep: $target"
    load "$target" "$port" "$rep" >>"$results"
  done
done
sleep 2  # the chat service flushes its log every second

echo "## Throughput at $CONNECTIONS connections (wrk -t2 -c$CONNECTIONS -d${DURATION}s, $REPS repetitions)"
echo
"$PYTHON" "$BENCH_DIR/summarise.py" "$results" \
  relay-http=reference-http relay-https-h1=reference-https relay-https-h2=reference-https \
  relay-admin=relay-http ${BASELINE_BIN:+relay-http=relay-baseline}
echo
echo "Connections at the chat service over the whole run (warm-up included):"
echo
"$PYTHON" "$BENCH_DIR/chat_connections.py" "$FAST_LOG" \
  "relay-http=bench-token:$PORT_FAST" "reference-http=reference-token:$PORT_FAST" \
  "relay-https-h1=bench-token:$PORT_FAST_TLS" "reference-https=reference-token:$PORT_FAST_TLS" \
  "relay-https-h2=bench-token:$PORT_FAST_H2" \
  ${BASELINE_BIN:+"relay-baseline=baseline-token:$PORT_FAST"}
echo
answered=$(awk '$1 ~ /^relay/ {sub("requests=", "", $3); n += $3} END {print n + 0}' "$results")
delivered=$(grep -c -E '^(bench|baseline)-token 200 ' "$FAST_LOG" || true)
# shellcheck disable=SC2086
logged=$(cat $relay_logs | grep -c ' message send result: ' || true)
rss=() && for pid in $relay_pids; do rss+=("$(memory_kib VmRSS "$pid")/$(memory_kib VmHWM "$pid")"); done
echo "Alerts (warm-up included): the relays answered $answered, the chat service received" \
  "$delivered of them, the relays logged $logged results. Relay RSS / peak after the runs" \
  "(HTTP, HTTPS HTTP/1.1, HTTPS HTTP/2): ${rss[*]} KiB."
if [ "$ADMIN_SCRAPE" = 1 ]; then
  echo
  awk -v log_lines="$(log_count "$admin_log" ' message send result: ')" '
    $1 == 200 {ok++; if ($3 > max) max = $3; bytes = $2} $1 != 200 {failed++}
    END {printf "relay-admin: %d scrapes answered 200 (last %d bytes, slowest %.1f ms), %d failed;" \
      " it logged %d of the results above.\n", ok, bytes, max, failed, log_lines}' "$SCRAPES"
fi
