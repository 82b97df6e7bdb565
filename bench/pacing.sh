#!/usr/bin/env bash
# What pacing costs an alert that finds budget: two relays in front of the same fast chat
# service, pacing off and on, each alert to a robot of its own (none waits, none is merged), in
# interleaved wrk runs: requests/s, latency and the relay's CPU per alert. Bounded: about
# 2 x (REPS + 1) x DURATION seconds.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
REPS=${REPS:-5}
DURATION=${DURATION:-10}
CONNECTIONS=${CONNECTIONS:-64}

build_relay
start_fast_chat
declare -A ports pids
start_relay unpaced "$PORT_RELAY" "http://127.0.0.1:$PORT_FAST"
ports[unpaced]=$PORT_RELAY pids[unpaced]=$RELAY_PID
RELAY_PROPERTIES=$'pacing=on\n' start_relay paced "$PORT_RELAY_TLS" "http://127.0.0.1:$PORT_FAST"
ports[paced]=$PORT_RELAY_TLS pids[paced]=$RELAY_PID

results=$RUN_DIR/pacing.txt
: >"$results"
targets=(unpaced paced)
for rep in $(seq 0 "$REPS"); do
  for i in 0 1; do
    target=${targets[$(((i + rep) % 2))]}
    note "repetition $rep: $target"
    ALERT_DISTINCT=1 wrk_run "$target" "${ports[$target]}" "$rep" "${pids[$target]}" >>"$results"
  done
done

echo "## Pacing's cost per alert, each to a robot of its own (wrk -t2 -c$CONNECTIONS -d${DURATION}s, $REPS repetitions)"
echo
"$PYTHON" "$BENCH_DIR/summarise.py" "$results" paced=unpaced
