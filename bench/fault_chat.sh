#!/usr/bin/env bash
# A faulty chat service under load: 20% of calls end in a reset connection or an answer that
# stalls after its first bytes. The relay must time those out at 5 s, answer every caller,
# write whole log lines and give its memory back. Bounded: DURATION seconds of load, plus 10.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
DURATION=${DURATION:-30}
CONNECTIONS=${CONNECTIONS:-64}

build_relay
start_faulty_chat --delay 0 --faults 0.2
start_relay relay "$PORT_RELAY" "http://127.0.0.1:$PORT_SLOW"
sleep 1
idle=$(memory_kib VmRSS "$RELAY_PID")
fds_idle=$(open_files "$RELAY_PID")
note "load with a faulty chat service for ${DURATION}s"
result=$(wrk -t2 -c"$CONNECTIONS" -d"${DURATION}s" --timeout 10s -s "$BENCH_DIR/alert.lua" \
  "http://127.0.0.1:$PORT_RELAY/dingding" | grep '^RESULT')
sleep 6  # stalled calls still running when wrk stopped reach their limit
alive=$(kill -0 "$RELAY_PID" 2>/dev/null && echo yes || echo NO)
chat=$(faulty_chat_stats)

echo "## Faulty chat service: 20% of calls reset or stalled ($CONNECTIONS connections, ${DURATION}s)"
echo
echo "- wrk: ${result#RESULT }"
echo "- chat service: $chat"
echo "- relay log: $(log_count "$RELAY_LOG" 'message send result:') results," \
  "$(log_count "$RELAY_LOG" 'message send error:') errors" \
  "($(log_count "$RELAY_LOG" 'timed out') of them time-outs)," \
  "$(broken_log_lines "$RELAY_LOG") lines not whole"
echo "- relay alive after: $alive; RSS idle $idle KiB, peak $(memory_kib VmHWM "$RELAY_PID") KiB," \
  "6 s after the load $(memory_kib VmRSS "$RELAY_PID") KiB;" \
  "open files idle $fds_idle, after $(open_files "$RELAY_PID")"
