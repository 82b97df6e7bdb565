#!/usr/bin/env bash
# Callers that hang up before their answer, while the chat service takes 2 s: each alert must
# still be delivered and logged, and every connection and byte given back. Rounds of ALERTS
# callers, hanging up at once after sending and 0.5 s after. Bounded: about 10 s per round.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
ALERTS=${ALERTS:-2000}

build_relay
start_slow_chat
start_relay relay "$PORT_RELAY" "http://127.0.0.1:$PORT_SLOW"
sleep 1
idle=$(memory_kib VmRSS "$RELAY_PID")
fds_idle=$(open_files "$RELAY_PID")

echo "## Callers hanging up before their answer (chat service answering after 2 s)"
echo
for after in 0 0.5 0 0.5; do
  note "$ALERTS callers hanging up ${after}s after sending"
  client=$("$PYTHON" "$BENCH_DIR/alert_client.py" hold "$ALERTS" --port "$PORT_RELAY" \
    --disconnect-after "$after")
  sleep 3.5  # every alert's chat call ends within 2 s of the last caller's hang-up
  echo "- $ALERTS callers hanging up after ${after}s: client $client;" \
    "RSS $(memory_kib VmRSS "$RELAY_PID") KiB, open files $(open_files "$RELAY_PID")"
done
chat="$(chat_calls "$SLOW_LOG") calls answered"
alive=$(kill -0 "$RELAY_PID" 2>/dev/null && echo yes || echo NO)
echo "- chat service: $chat"
echo "- relay log: $(log_count "$RELAY_LOG" 'message send result:') results," \
  "$(log_count "$RELAY_LOG" 'message send error:') errors," \
  "$(log_count "$RELAY_LOG" 'params error:') params errors," \
  "$(broken_log_lines "$RELAY_LOG") lines not whole"
echo "- relay alive after: $alive; RSS idle $idle KiB, peak $(memory_kib VmHWM "$RELAY_PID") KiB," \
  "after $(memory_kib VmRSS "$RELAY_PID") KiB; open files idle $fds_idle, after $(open_files "$RELAY_PID")"
note "waiting for kept connections to be closed (idle 30 s, swept every 10 s)"
sleep 42
echo "- 42 s later: RSS $(memory_kib VmRSS "$RELAY_PID") KiB, open files $(open_files "$RELAY_PID")"
