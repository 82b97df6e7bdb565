#!/usr/bin/env bash
# Alerts held in flight: LEVELS connections, each with one alert, while the chat service takes
# 2 s to answer, over plain HTTP and over HTTPS (HTTP/1.1). The relay and the nginx reference
# each start fresh for every level and protocol, so that each peak (VmHWM) belongs to one run.
# Bounded: each run ends within the client's 20 s.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
LEVELS=${LEVELS:-1000 5000 10000}
PROTOCOLS=${PROTOCOLS:-http https}

build_relay
start_slow_chat

echo "## Alerts held in flight (chat service answering after 2 s)"
echo
echo "| in flight | chat service | target | idle RSS KiB | peak RSS KiB | KiB per alert | callers answered 200 | reached chat service | new connections (TLS resumed) | median / max answer s | relay log: results, errors |"
echo "|---|---|---|---|---|---|---|---|---|---|---|"
for n in $LEVELS; do
  for protocol in $PROTOCOLS; do
    for target in reference relay; do
      if [ "$protocol" = http ]; then
        chat_port=$PORT_SLOW relay_port=$PORT_RELAY reference_port=$PORT_REFERENCE
      else
        chat_port=$PORT_SLOW_TLS relay_port=$PORT_RELAY_TLS reference_port=$PORT_REFERENCE_TLS
      fi
      if [ "$target" = relay ]; then
        start_relay "relay-$protocol" "$relay_port" "$protocol://127.0.0.1:$chat_port"
        pid=$RELAY_PID port=$relay_port token=bench-token
        : >"$RELAY_LOG"
      else
        start_reference "$PORT_SLOW" "$PORT_SLOW_TLS"
        pid=$REFERENCE_PID port=$reference_port token=reference-token
      fi
      sleep 1
      pids=$(process_tree "$pid")
      idle=$(memory_kib VmRSS "$pids")
      calls_before=$(chat_calls "$SLOW_LOG")
      lines_before=$(wc -l <"$SLOW_LOG")
      note "$n in flight over $protocol: $target"
      client=$("$PYTHON" "$BENCH_DIR/alert_client.py" hold "$n" --port "$port" --watch "$pids")
      calls=$(($(chat_calls "$SLOW_LOG") - calls_before))
      tail -n +"$((lines_before + 1))" "$SLOW_LOG" >"$RUN_DIR/held-calls.log"
      connections=$("$PYTHON" "$BENCH_DIR/chat_connections.py" "$RUN_DIR/held-calls.log" \
        "x=$token:$chat_port" | awk -F'|' 'NR == 3 {gsub(/ /, "", $4); split($6, r, " "); print $4 " (" r[1] ")"}')
      logged=-
      if [ "$target" = relay ]; then
        logged="$(log_count "$RELAY_LOG" 'message send result:'), $(log_count "$RELAY_LOG" 'message send error:')"
      fi
      stop_pid "$pid"
      "$PYTHON" - "$n" "$protocol" "$target" "$idle" "$client" "$calls" "$connections" "$logged" <<'PY'
import json, sys
n, protocol, target, idle, client, calls, connections, logged = sys.argv[1:]
n, idle, client = int(n), int(idle), json.loads(client)
peak = client["vmhwm_kib"]
others = {k: v for k, v in client["answers"].items() if k != "200"}
print(f"| {n} | {protocol} | {target} | {idle} | {peak} | {(peak - idle) / n:.2f} |"
      f" {client['answers'].get('200', 0)}{' ' + json.dumps(others) if others else ''} | {calls} |"
      f" {connections.strip()} | {client.get('answer_s_median', '-')} / {client.get('answer_s_max', '-')} | {logged} |")
PY
    done
  done
done
