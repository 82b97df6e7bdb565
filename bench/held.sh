#!/usr/bin/env bash
# Alerts held in flight: LEVELS connections, each with one alert, while the chat service takes
# 2 s to answer. The relay and the nginx reference each start fresh for every level, so that
# each peak (VmHWM) belongs to one level. Bounded: each level ends within the client's 20 s.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
LEVELS=${LEVELS:-1000 5000 10000}

build_relay
start_slow_chat

echo "## Alerts held in flight (chat service answering after 2 s)"
echo
echo "| in flight | target | idle RSS KiB | peak RSS KiB | KiB per alert | callers answered 200 | reached chat service | median / max answer s | relay log: results, errors |"
echo "|---|---|---|---|---|---|---|---|---|"
for n in $LEVELS; do
  for target in reference relay; do
    if [ "$target" = relay ]; then
      start_relay "$PORT_SLOW"
      pid=$RELAY_PID port=$PORT_RELAY
      : >"$RELAY_LOG"
    else
      start_reference "$PORT_SLOW"
      pid=$REFERENCE_PID port=$PORT_REFERENCE
    fi
    sleep 1
    pids=$(process_tree "$pid")
    idle=$(memory_kib VmRSS "$pids")
    calls_before=$(chat_calls "$SLOW_LOG")
    note "$n in flight: $target"
    client=$("$PYTHON" "$BENCH_DIR/alert_client.py" hold "$n" --port "$port" --watch "$pids")
    calls=$(( $(chat_calls "$SLOW_LOG") - calls_before ))
    logged=-
    if [ "$target" = relay ]; then
      logged="$(log_count "$RELAY_LOG" 'message send result:'), $(log_count "$RELAY_LOG" 'message send error:')"
    fi
    stop_pid "$pid"
    "$PYTHON" - "$n" "$target" "$idle" "$client" "$calls" "$logged" <<'PY'
import json, sys
n, target, idle, client, calls, logged = sys.argv[1:]
n, idle, client = int(n), int(idle), json.loads(client)
peak = client["vmhwm_kib"]
others = {k: v for k, v in client["answers"].items() if k != "200"}
print(f"| {n} | {target} | {idle} | {peak} | {(peak - idle) / n:.2f} |"
      f" {client['answers'].get('200', 0)}{' ' + json.dumps(others) if others else ''} | {calls} |"
      f" {client.get('answer_s_median', '-')} / {client.get('answer_s_max', '-')} | {logged} |")
PY
  done
done
