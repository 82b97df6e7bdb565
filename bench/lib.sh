# Shared by the bench scripts: ports, the processes a run starts, and their memory.
# Everything listens on 127.0.0.1; every process started here is stopped when the script exits.

BENCH_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
ROOT=$(dirname "$BENCH_DIR")
PYTHON=${PYTHON:-python3}
RELAY_BIN=${SENDMSG_BIN:-$ROOT/build/bench/sendMsg}
# Logs and configurations of one run; removed at the end unless BENCH_RUN_DIR names a place.
RUN_DIR=${BENCH_RUN_DIR:-}
[ -n "$RUN_DIR" ] || { RUN_DIR=$(mktemp -d /tmp/sendmsg-bench.XXXXXX) && REMOVE_RUN_DIR=1; }
mkdir -p "$RUN_DIR"

# Below the ephemeral range, so that no outgoing connection of another run takes them.
PORT_FAST=${BENCH_PORT_BASE:-18400}
PORT_SLOW=$((PORT_FAST + 1))
PORT_RELAY=$((PORT_FAST + 2))
PORT_REFERENCE=$((PORT_FAST + 3))
# The same over HTTPS: chat services offering only HTTP/1.1, or HTTP/2 first; the reference's
# HTTPS front; one relay per HTTPS chat service.
PORT_FAST_TLS=$((PORT_FAST + 4))
PORT_FAST_H2=$((PORT_FAST + 5))
PORT_SLOW_TLS=$((PORT_FAST + 6))
PORT_REFERENCE_TLS=$((PORT_FAST + 7))
PORT_RELAY_TLS=$((PORT_FAST + 8))
PORT_RELAY_H2=$((PORT_FAST + 9))
# The chat services' certificates come from a test CA made for the run; relays trust it through
# SSL_CERT_FILE, the reference through proxy_ssl_trusted_certificate.
BENCH_CA=$RUN_DIR/ca
# With ADMIN_SCRAPE=1 (throughput.sh): a further relay with its admin listener, scraped.
PORT_RELAY_ADMIN=$((PORT_FAST + 10))
PORT_ADMIN=$((PORT_FAST + 11))
# With BASELINE_BIN (throughput.sh): another build of the relay, in front of the plain HTTP chat
# service.
PORT_RELAY_BASELINE=$((PORT_FAST + 12))

STARTED_PIDS=()

stop_all() {
  local pid
  for pid in "${STARTED_PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${STARTED_PIDS[@]}"; do wait "$pid" 2>/dev/null || true; done
  STARTED_PIDS=()
}
finish() {
  stop_all
  [ -z "${REMOVE_RUN_DIR:-}" ] || rm -rf "$RUN_DIR"
}
trap finish EXIT
trap 'exit 130' INT TERM

ulimit -n "$(ulimit -Hn)"

# Every process of a run shares the same two cores, as on the 2-core machines the figures were
# first measured on, and the relay and nginx each run one thread or worker per core they have;
# BENCH_CPUS names other cores (a taskset list), or "" for all of the machine's.
BENCH_CPUS=${BENCH_CPUS-0,1}
[ -z "$BENCH_CPUS" ] || taskset -pc "$BENCH_CPUS" $$ >/dev/null

note() { printf '%s %s\n' "$(date -u +%H:%M:%S)" "$*" >&2; }

build_relay() {
  [ -n "${SENDMSG_BIN:-}" ] && return
  cmake -S "$ROOT" -B "$ROOT/build/bench" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSENDMSG_TESTS=OFF \
    >/dev/null
  cmake --build "$ROOT/build/bench" -j2 --target sendMsg >/dev/null
}

wait_port() {  # port
  local i
  for i in $(seq 1 200); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.05
  done
  echo "nothing listens on port $1" >&2
  return 1
}

stop_pid() {  # pid: stops one process this script started
  kill "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
  local kept=() pid
  for pid in "${STARTED_PIDS[@]}"; do [ "$pid" = "$1" ] || kept+=("$pid"); done
  STARTED_PIDS=("${kept[@]}")
}

# The settings every nginx here shares, up to the inside of its http block.
nginx_common() {  # dir
  cat <<EOF
daemon off;
pid $1/nginx.pid;
error_log $1/error.log warn;
worker_rlimit_nofile 20000;
events { worker_connections 19000; }
http {
  client_body_temp_path $1/body;
  proxy_temp_path $1/proxy;
EOF
}

# The test CA and a certificate for localhost and 127.0.0.1, made once per run.
make_bench_ca() {
  [ -f "$BENCH_CA/good.pem" ] || "$ROOT/tests/support/make_test_ca.sh" "$BENCH_CA" >/dev/null
}

# Starts an nginx chat service: strict about the robot call (POST, JSON, a token), logging
# "<token> <status> <port>:<connection> <r if the TLS session was resumed><TLS version>
# <protocol> <time>" per call; `answer` is the nginx directives that answer it. Each listen is
# "port", "port ssl" (HTTP/1.1 only over TLS) or "port ssl http2" (HTTP/2 offered first).
start_nginx_chat() {  # dir "listen;listen..." answer [module_line]; sets NGINX_PID
  local dir=$1 answer=$3 module=${4:-} listens l servers=""
  IFS=';' read -ra listens <<<"$2"
  for l in "${listens[@]}"; do servers+="    listen 127.0.0.1:$l backlog=4096;"$'\n'; done
  if [[ $2 == *ssl* ]]; then
    make_bench_ca
    servers+="    ssl_certificate $BENCH_CA/good.pem;"$'\n'
    servers+="    ssl_certificate_key $BENCH_CA/good.key;"$'\n'
  fi
  mkdir -p "$dir"
  cat >"$dir/nginx.conf" <<CONF
$module
worker_processes 1;
$(nginx_common "$dir")
  log_format call '\$arg_access_token \$status \$server_port:\$connection \$ssl_session_reused\$ssl_protocol \$server_protocol \$msec';
  access_log $dir/access.log call buffer=64k flush=1s;
  keepalive_requests 10000000;
  server {
$servers
    default_type application/json;
    location = /robot/send {
      if (\$request_method != POST) { return 405 '{"errcode":405,"errmsg":"POST only"}'; }
      if (\$http_content_type != "application/json") { return 415 '{"errcode":415,"errmsg":"JSON only"}'; }
      if (\$arg_access_token = "") { return 400 '{"errcode":400,"errmsg":"no token"}'; }
      $answer
    }
    location / { return 404 '{"errcode":404,"errmsg":"no such call"}'; }
  }
}
CONF
  nginx -p "$dir" -c "$dir/nginx.conf" -e "$dir/error.log" &
  NGINX_PID=$!
  STARTED_PIDS+=("$NGINX_PID")
  for l in "${listens[@]}"; do wait_port "${l%% *}"; done
}

# The chat services an instruction count is taken against, those of SERVICES, one "name url" a
# line: http (plain HTTP), https-h1 (HTTPS, HTTP/1.1 only), https-h2 (HTTPS offering HTTP/2).
counted_services() {
  local service
  for service in "http http://127.0.0.1:$PORT_FAST" "https-h1 https://127.0.0.1:$PORT_FAST_TLS" \
    "https-h2 https://127.0.0.1:$PORT_FAST_H2"; do
    if [[ " $SERVICES " == *" ${service%% *} "* ]]; then echo "$service"; fi
  done
}

# Sends COUNT alerts to the relay over 4 kept-alive connections and prints the client's summary.
# CLIENT_ARGS=--distinct-robots sends each alert to a robot of its own (for pacing=on in
# RELAY_PROPERTIES).
send_counted() {
  "$PYTHON" "$BENCH_DIR/alert_client.py" count "$1" 4 --port "$PORT_RELAY" --timeout 300 \
    ${CLIENT_ARGS:-}
}

# The fast chat service: answers every robot call at once, over plain HTTP, over HTTPS with
# HTTP/1.1 only, and over HTTPS offering HTTP/2.
start_fast_chat() {  # sets FAST_PID, FAST_LOG
  start_nginx_chat "$RUN_DIR/fast-chat" "$PORT_FAST;$PORT_FAST_TLS ssl;$PORT_FAST_H2 ssl http2" \
    "return 200 '{\"errcode\":0,\"errmsg\":\"ok\"}';"
  FAST_PID=$NGINX_PID
  FAST_LOG=$RUN_DIR/fast-chat/access.log
}

# The slow chat service: nginx with the echo module, answering each robot call after 2 s, over
# plain HTTP and over HTTPS (HTTP/1.1 only); it holds ten thousand calls for little.
start_slow_chat() {  # sets SLOW_PID, SLOW_LOG
  start_nginx_chat "$RUN_DIR/slow-chat" "$PORT_SLOW;$PORT_SLOW_TLS ssl" \
    "echo_read_request_body; echo_sleep 2; echo -n '{\"errcode\":0,\"errmsg\":\"ok\"}';" \
    "load_module /usr/lib/nginx/modules/ngx_http_echo_module.so;"
  SLOW_PID=$NGINX_PID
  SLOW_LOG=$RUN_DIR/slow-chat/access.log
}

# Calls a chat service's log shows answered with 200, after its once-a-second flush.
chat_calls() {  # log file
  sleep 1.2
  grep -c ' 200 ' "$1" || true
}

# A faulty chat service (bench/slow_chat.py); arguments go to it.
start_faulty_chat() {  # [args...]; sets FAULTY_PID, FAULTY_LOG
  mkdir -p "$RUN_DIR/faulty-chat"
  FAULTY_LOG=$RUN_DIR/faulty-chat/calls.log
  "$PYTHON" "$BENCH_DIR/slow_chat.py" --port "$PORT_SLOW" --log "$FAULTY_LOG" "$@" \
    2>>"$RUN_DIR/faulty-chat/stderr" &
  FAULTY_PID=$!
  STARTED_PIDS+=("$FAULTY_PID")
  wait_port "$PORT_SLOW"
}

faulty_chat_stats() { "$PYTHON" - "$PORT_SLOW" <<'EOF'
import sys, urllib.request
print(urllib.request.urlopen(f"http://127.0.0.1:{sys.argv[1]}/stats").read().decode())
EOF
}

# A relay named NAME on PORT, pointed at the chat service at CHAT_URL (scheme, host, port), with
# the further properties lines of $RELAY_PROPERTIES; it trusts the run's test CA. Its log goes to
# $RUN_DIR/NAME/relay.log.
start_relay() {  # name port chat-url [command prefix...]; sets RELAY_PID, RELAY_LOG
  local name=$1 port=$2 chat_url=$3
  shift 3
  local dir=$RUN_DIR/$name
  mkdir -p "$dir/config"
  printf 'msgPort=%s\n%s' "$port" "${RELAY_PROPERTIES:-}" >"$dir/config/application.properties"
  RELAY_LOG=$dir/relay.log
  make_bench_ca
  (cd "$dir" && SENDMSG_DINGTALK_URL=$chat_url SSL_CERT_FILE=$BENCH_CA/ca.pem exec "$@" \
    "$RELAY_BIN" 2>>"$RELAY_LOG") &
  RELAY_PID=$!
  STARTED_PIDS+=("$RELAY_PID")
  wait_port "$port"
}

# The reference: nginx passing "/dingding" to a chat service over kept-alive upstream
# connections, one access-log line per request, one worker per core like the relay: on
# $PORT_REFERENCE to the plain HTTP chat service on http-port, and on $PORT_REFERENCE_TLS to the
# HTTPS one on https-port, verifying its certificate and reusing TLS sessions.
start_reference() {  # http-port https-port; sets REFERENCE_PID (the master), REFERENCE_LOG
  local dir=$RUN_DIR/reference
  mkdir -p "$dir"
  make_bench_ca
  REFERENCE_LOG=$dir/access.log
  cat >"$dir/proxy.conf" <<CONF
proxy_http_version 1.1;
proxy_set_header Connection "";
proxy_set_header Content-Type application/json;
proxy_connect_timeout 5s;
proxy_send_timeout 5s;
proxy_read_timeout 5s;
CONF
  cat >"$dir/nginx.conf" <<CONF
worker_processes $(nproc);
$(nginx_common "$dir")
  access_log $REFERENCE_LOG;
  keepalive_requests 10000000;
  upstream chat {
    server 127.0.0.1:$1;
    keepalive 64;
    keepalive_requests 10000000;
  }
  upstream chat_tls {
    server 127.0.0.1:$2;
    keepalive 64;
    keepalive_requests 10000000;
  }
  server {
    listen 127.0.0.1:$PORT_REFERENCE backlog=4096;
    location = /dingding {
      proxy_pass http://chat/robot/send?access_token=reference-token;
      include $dir/proxy.conf;
    }
  }
  server {
    listen 127.0.0.1:$PORT_REFERENCE_TLS backlog=4096;
    location = /dingding {
      proxy_pass https://chat_tls/robot/send?access_token=reference-token;
      proxy_ssl_verify on;
      proxy_ssl_trusted_certificate $BENCH_CA/ca.pem;
      proxy_ssl_name localhost;
      proxy_ssl_server_name on;
      proxy_ssl_session_reuse on;
      include $dir/proxy.conf;
    }
  }
}
CONF
  nginx -p "$dir" -c "$dir/nginx.conf" -e "$dir/error.log" &
  REFERENCE_PID=$!
  STARTED_PIDS+=("$REFERENCE_PID")
  wait_port "$PORT_REFERENCE"
  wait_port "$PORT_REFERENCE_TLS"
}

# A process and its children (nginx's workers), comma-separated.
process_tree() {  # pid
  local children
  children=$(ps -o pid= --ppid "$1" | tr -d ' ' | paste -sd, -)
  echo "$1${children:+,$children}"
}

memory_kib() {  # field pids(comma-separated): the field of /proc/PID/status summed over pids
  local total=0 pid value
  for pid in ${2//,/ }; do
    value=$(awk -v f="$1:" '$1 == f {print $2}' "/proc/$pid/status" 2>/dev/null)
    total=$((total + ${value:-0}))
  done
  echo "$total"
}

open_files() { ls "/proc/$1/fd" 2>/dev/null | wc -l; }

# Log lines that are not whole: every line but the banner must be a time stamp and a known
# first operand.
broken_log_lines() {  # log file
  grep -Evc '^([0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} (message send (result|error): |params error: |accept error: )|TARNOVA alert relay service)' "$1" || true
}

cpu_ticks() {  # pids(comma-separated): utime + stime from /proc/PID/stat, summed over pids
  local total=0 pid value
  for pid in ${1//,/ }; do
    # The fields after the command's name, which is in parentheses and may hold spaces.
    value=$(sed 's/^.*) //' "/proc/$pid/stat" 2>/dev/null | awk '{print $12 + $13}')
    total=$((total + ${value:-0}))
  done
  echo "$total"
}

# One wrk run of DURATION seconds at CONNECTIONS connections with alert.lua (its environment
# variables pass through); its line for summarise.py carries the target's own CPU time (utime +
# stime of pids, comma-separated) per request answered, in microseconds.
wrk_run() {  # target port rep pids
  local before after
  before=$(cpu_ticks "$4")
  wrk -t2 -c"$CONNECTIONS" -d"${DURATION}s" --timeout 10s -s "$BENCH_DIR/alert.lua" \
    "http://127.0.0.1:$2/dingding" | awk -v t="$1" -v r="$3" '/^RESULT/ {$1 = ""; print t, r $0}' |
    { read -r line; after=$(cpu_ticks "$4")
      awk -v line="$line" -v ticks=$((after - before)) -v hz="$(getconf CLK_TCK)" 'BEGIN {
        split(line, f, " "); for (i in f) if (f[i] ~ /^requests=/) n = substr(f[i], 10)
        printf "%s cpu_us=%.2f\n", line, (n > 0 ? ticks / hz * 1e6 / n : 0) }'; }
}

log_count() {  # log file, text
  grep -cF -- "$2" "$1" || true
}
