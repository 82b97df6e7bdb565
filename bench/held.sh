#!/usr/bin/env bash
# Alerts held in flight: LEVELS connections, each with one alert, while the chat service takes
# 2 s to answer. The relay and the nginx reference each start fresh for every level, so that
# each peak (VmHWM) belongs to one level. Bounded: each level ends within the client's 20 s.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
LEVELS=${LEVELS:-1000 5000 10000}

build_relay
start_slow_chat --delay 2

echo "## Alerts held in flight (chat service answering after 2 s)"
echo
echo "| in flight | target | idle RSS KiB | peak RSS KiB | KiB per alert | callers answered | reached chat service | chat service peak held | max answer s |"
echo "|---|---|---|---|---|---|---|---|---|"
for n in $LEVELS; do
  for target in reference relay; do
    if [ "$target" = relay ]; then
      start_relay "$PORT_SLOW"
      pid=$RELAY_PID port=$PORT_RELAY
    else
      start_reference "$PORT_SLOW"
      pid=$REFERENCE_PID port=$PORT_REFERENCE
    fi
    sleep 1
    pids=$(process_tree "$pid")
    idle=$(memory_kib VmRSS "$pids")
    slow_chat_stats '?reset' >/dev/null
    note "$n in flight: $target"
    client=$("$PYTHON" "$BENCH_DIR/alert_client.py" hold "$n" --port "$port" --watch "$pids")
    sleep 0.5
    chat=$(slow_chat_stats '')
    stop_pid "$pid"
    "$PYTHON" - "$n" "$target" "$idle" "$client" "$chat" <<'PY'
import json, sys
n, target, idle = int(sys.argv[1]), sys.argv[2], int(sys.argv[3])
client, chat = json.loads(sys.argv[4]), json.loads(sys.argv[5])
peak = client["vmhwm_kib"]
answered = client["answers"].get("200", 0)
others = {k: v for k, v in client["answers"].items() if k != "200"}
print(f"| {n} | {target} | {idle} | {peak} | {(peak - idle) / n:.2f} | {answered}"
      f"{' ' + json.dumps(others) if others else ''} | {chat['calls']} (bad {chat['bad']}) |"
      f" {chat['peak_in_flight']} | {client.get('answer_s_max', '-')} |")
PY
  done
done
