#!/usr/bin/env bash
# The open-files limit reached: the relay runs with a limit of LIMIT descriptors and STORM
# callers arrive at once while the chat service takes 2 s, more than it can hold. It must not
# crash, exit or spin, and once the storm has passed a fresh batch of alerts must be served and
# delivered in full. Bounded: the client's 20 s limit plus a few seconds.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
LIMIT=${LIMIT:-512}
STORM=${STORM:-1500}
AFTER=${AFTER:-200}

build_relay
start_slow_chat
start_relay relay "$PORT_RELAY" "http://127.0.0.1:$PORT_SLOW" prlimit --nofile="$LIMIT"
sleep 1
idle=$(memory_kib VmRSS "$RELAY_PID")
fds_idle=$(open_files "$RELAY_PID")

echo "## Open-files limit reached (limit $LIMIT, $STORM callers at once, chat service 2 s)"
echo
note "storm of $STORM callers"
cpu_before=$(awk '{print $14 + $15}' "/proc/$RELAY_PID/stat")
storm=$("$PYTHON" "$BENCH_DIR/alert_client.py" hold "$STORM" --port "$PORT_RELAY" --watch "$RELAY_PID")
cpu_storm=$(( $(awk '{print $14 + $15}' "/proc/$RELAY_PID/stat") - cpu_before ))
sleep 3
storm_calls=$(chat_calls "$SLOW_LOG")
storm_results=$(log_count "$RELAY_LOG" 'message send result:')
storm_errors=$(log_count "$RELAY_LOG" 'message send error:')
note "$AFTER alerts after the storm"
after=$("$PYTHON" "$BENCH_DIR/alert_client.py" hold "$AFTER" --port "$PORT_RELAY")
sleep 0.5
after_calls=$(( $(chat_calls "$SLOW_LOG") - storm_calls ))
alive=$(kill -0 "$RELAY_PID" 2>/dev/null && echo yes || echo NO)
echo "- storm: client $storm; relay CPU during the storm $cpu_storm ticks"
echo "- storm: chat service answered $storm_calls calls; relay logged $storm_results results, $storm_errors errors" \
  "($(log_count "$RELAY_LOG" 'accept error:') accept back-offs)"
echo "- after the storm: client $after; chat service answered $after_calls calls"
echo "- relay log: $(broken_log_lines "$RELAY_LOG") lines not whole;" \
  "first errors: $(grep -m3 -oE '(message send error|accept error): .*' "$RELAY_LOG" | sort | uniq -c | tr '\n' ';')"
echo "- relay alive after: $alive; RSS idle $idle KiB, peak $(memory_kib VmHWM "$RELAY_PID") KiB," \
  "after $(memory_kib VmRSS "$RELAY_PID") KiB; open files idle $fds_idle, after $(open_files "$RELAY_PID")"
