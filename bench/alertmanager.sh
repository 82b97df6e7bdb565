#!/usr/bin/env bash
# "/alertmanager/dingding" with a 5-alert Alertmanager payload (alertmanager_5.json) beside
# "/dingding", both to the fast chat service over plain HTTP: instructions per request under
# callgrind (counters zeroed after WARMUP requests, then REQUESTS more over 4 kept-alive
# connections; a figure the machine's load does not move), and requests/s with wrk (REPS
# interleaved runs of DURATION seconds at CONNECTIONS connections, the first a warm-up; a figure
# other work on the machine moves a lot).
set -euo pipefail
source "$(dirname "$0")/lib.sh"
WARMUP=${WARMUP:-200}
REQUESTS=${REQUESTS:-2000}
REPS=${REPS:-5}
DURATION=${DURATION:-10}
CONNECTIONS=${CONNECTIONS:-64}
PAYLOAD=$BENCH_DIR/alertmanager_5.json
AM_PATH="/alertmanager/dingding?access_token=bench-token"

build_relay
start_fast_chat
chat=http://127.0.0.1:$PORT_FAST
# route name, and how the clients send it
routes=("dingding" "alertmanager")
send() {  # route count
  if [ "$1" = alertmanager ]; then
    "$PYTHON" "$BENCH_DIR/alert_client.py" count "$2" 4 --port "$PORT_RELAY" --timeout 300 \
      --path "$AM_PATH" --body-file "$PAYLOAD"
  else
    "$PYTHON" "$BENCH_DIR/alert_client.py" count "$2" 4 --port "$PORT_RELAY" --timeout 300
  fi
}

echo "## /alertmanager/dingding (5 alerts a request) beside /dingding, plain HTTP"
echo
echo "Instructions (callgrind, $REQUESTS requests after $WARMUP warm-up):"
echo
echo "| route | instructions per request | per alert | client |"
echo "|---|---|---|---|"
for route in "${routes[@]}"; do
  out=$RUN_DIR/callgrind-$route.out
  start_relay "relay-$route" "$PORT_RELAY" "$chat" valgrind --tool=callgrind \
    --callgrind-out-file="$out" --dump-instr=no
  send "$route" "$WARMUP" >/dev/null
  callgrind_control --zero "$RELAY_PID" >/dev/null 2>&1
  answers=$(send "$route" "$REQUESTS")
  callgrind_control --dump=measured "$RELAY_PID" >/dev/null 2>&1
  sleep 1
  stop_pid "$RELAY_PID"
  total=$(awk '/^(summary|totals):/ {print $2; exit}' "$out".*)
  alerts=$([ "$route" = alertmanager ] && echo 5 || echo 1)
  echo "| $route | $((total / REQUESTS)) | $((total / REQUESTS / alerts)) | $answers |"
done

start_relay relay "$PORT_RELAY" "$chat"
results=$RUN_DIR/alertmanager-throughput.txt
: >"$results"
for rep in $(seq 0 "$REPS"); do
  for route in "${routes[@]}"; do
    note "repetition $rep: $route"
    if [ "$route" = alertmanager ]; then
      env=(ALERT_PATH="$AM_PATH" ALERT_BODY_FILE="$PAYLOAD")
      url="http://127.0.0.1:$PORT_RELAY$AM_PATH"
    else
      env=()
      url="http://127.0.0.1:$PORT_RELAY/dingding"
    fi
    before=$(cpu_ticks "$RELAY_PID")
    line=$(env "${env[@]}" wrk -t2 -c"$CONNECTIONS" -d"${DURATION}s" --timeout 10s \
      -s "$BENCH_DIR/alert.lua" "$url" | awk '/^RESULT/ {$1 = ""; print}')
    after=$(cpu_ticks "$RELAY_PID")
    # The relay's own CPU time per request, in microseconds, as throughput.sh reports it.
    awk -v t="$route" -v r="$rep" -v line="$line" -v ticks=$((after - before)) \
      -v hz="$(getconf CLK_TCK)" 'BEGIN {
        split(line, f, " "); for (i in f) if (f[i] ~ /^requests=/) n = substr(f[i], 10)
        printf "%s %s%s cpu_us=%.2f\n", t, r, line, (n > 0 ? ticks / hz * 1e6 / n : 0) }' \
      >>"$results"
  done
done
echo
echo "Requests/s (wrk -t2 -c$CONNECTIONS -d${DURATION}s, $REPS repetitions after a warm-up):"
echo
"$PYTHON" "$BENCH_DIR/summarise.py" "$results" alertmanager=dingding
