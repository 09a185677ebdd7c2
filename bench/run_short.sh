#!/usr/bin/env bash
# The short-request benchmark, in two parts, every figure the median of RUNS runs.
#
# Server: rpc_demo_server (the RPC server over plain TCP, demo echo type, 16-byte body) driven
# by test_client_cli's load mode, beside the bare epoll echo (echo_floor, an upper bound) driven
# by echo_load with the same frame sizes (32-byte requests, 28-byte answers rounded to the
# request size) and the same number of messages in flight per connection. Rows: connections x
# outstanding requests: 1x1, 1x64, 16x64, 500x1. The blocking load driver caps requests/s:
# judge the server by its CPU per request (from /proc/<pid>/stat, over the whole drive, set-up
# included). RSS per connection: the server's peak RSS with 1000 connections open minus its RSS
# before.
#
# Client: the system's own RPC client (rpc_client_load: ClientConnectionManagerImpl, echo
# requests) beside test_client_cli's load mode (one blocking thread per connection), both
# against rpc_demo_server, at 1x64 and 16x64. The system's client keeps one connection per
# endpoint, so the server listens on 16 endpoints here and rpc_client_load gets one per
# connection; the test client opens its connections to the first. Client CPU per request is
# user + system time of the whole client process (start and stop included) over the requests.
#
# Both servers get the same cores; the loads run on the others. The load average is printed
# beside each row: on a shared machine the figures move with it.
#
#   bench/run_short.sh [build/default/bin]
#
# Environment: RUNS (5), SECONDS_PER_RUN (1), SERVER_CORES (0), LOAD_CORES (1-<last>),
# CLIENT_POOL_THREADS (2), CLIENT_UNITS (1).
set -euo pipefail

BIN=${1:-build/default/bin}
RUNS=${RUNS:-5}
SECONDS_PER_RUN=${SECONDS_PER_RUN:-1}
CORES=$(nproc)
SERVER_CORES=${SERVER_CORES:-0}
LOAD_CORES=${LOAD_CORES:-1-$((CORES - 1))}
CLIENT_POOL_THREADS=${CLIENT_POOL_THREADS:-2}
CLIENT_UNITS=${CLIENT_UNITS:-1}
TICKS=$(getconf CLK_TCK)
PAGE_KB=$(($(getconf PAGESIZE) / 1024))
MESSAGE=32

for program in rpc_demo_server test_client_cli echo_floor echo_load rpc_client_load; do
  [[ -x $BIN/$program ]] || { echo "missing $BIN/$program: build the default preset" >&2; exit 1; }
done
ulimit -n 65536 2> /dev/null || ulimit -n "$(ulimit -Hn)"

server_pid=
port=
ports=()
stop_server() {
  [[ $BASHPID == "$$" ]] || return 0
  if [[ -n $server_pid ]]; then
    kill -TERM "$server_pid" 2> /dev/null || true
    wait "$server_pid" 2> /dev/null || true
    server_pid=
  fi
}
trap stop_server EXIT

cpu_seconds() { awk -v t="$TICKS" '{ sub(/.*\) /, ""); print ($12 + $13) / t }' "/proc/$1/stat"; }
rss_kb() { awk -v p="$PAGE_KB" '{ print $2 * p }' "/proc/$1/statm"; }
peak_kb() { awk '/^VmHWM:/ { print $2 }' "/proc/$1/status"; }
median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
field() { sed -n "s/.*\b$1=\([0-9.e+-]*\).*/\1/p" <<< "$2"; }
load1() { cut -d' ' -f1 /proc/loadavg; }
# The name a server's rows carry: the floor says it runs on one thread.
label() { if [[ $1 == floor ]]; then echo floor-1thr; else echo "$1"; fi; }
ratio() { awk -v x="$1" -v y="$2" 'BEGIN { if (y > 0) printf "%.2f", x / y; else printf "n/a" }'; }

# start_server rpc|floor [endpoints]: starts it on SERVER_CORES and sets port (the first) and
# ports once it listens.
start_server() {
  local log attempt
  log=$(mktemp)
  for attempt in 1 2 3 4 5; do
    case $1 in
      rpc)
        local endpoints=127.0.0.1:0
        for _ in $(seq 2 "${2:-1}"); do endpoints+=,127.0.0.1:0; done
        taskset -c "$SERVER_CORES" "$BIN/rpc_demo_server" "$endpoints" 1 1 > "$log" 2>&1 &
        ;;
      floor)
        # echo_floor takes a fixed port: another run on the machine may hold it, so try again.
        port=$((20000 + RANDOM % 20000))
        taskset -c "$SERVER_CORES" "$BIN/echo_floor" --port "$port" > "$log" 2>&1 &
        ;;
    esac
    server_pid=$!
    for _ in $(seq 1 500); do
      if [[ $1 == rpc ]] && grep -q "^Listening on" "$log"; then
        mapfile -t ports < <(sed -n 's/^Listening on .*:\([0-9]*\)\.$/\1/p' "$log")
        port=${ports[0]}
        rm -f "$log"
        return 0
      fi
      if [[ $1 == floor ]] && grep -q listening "$log"; then
        ports=("$port")
        rm -f "$log"
        return 0
      fi
      kill -0 "$server_pid" 2> /dev/null || break
      sleep 0.01
    done
    wait "$server_pid" 2> /dev/null || true
    server_pid=
    [[ $1 == floor ]] || break
  done
  echo "server $1 did not start:" >&2
  cat "$log" >&2
  exit 1
}

# timed <output file> <command...>: runs the command on LOAD_CORES with its output in the file;
# prints the user + system seconds it used.
timed() {
  local out=$1 times
  shift
  times=$(mktemp)
  local TIMEFORMAT='%U %S'
  { time taskset -c "$LOAD_CORES" "$@" > "$out" 2>&3; } 3>&2 2> "$times"
  tail -n 1 "$times" | awk '{ print $1 + $2 }'
  rm -f "$times"
}

# drive rpc|floor|client <connections> <depth>: one measured run against the running server;
# prints "requests requests/s p99_us load_cpu_s". rpc: the test client; client: the system's own
# client, one connection per endpoint in `ports`.
drive() {
  local report out cpu
  out=$(mktemp)
  case $1 in
    rpc)
      cpu=$(timed "$out" "$BIN/test_client_cli" load "127.0.0.1:$port" "$2" "$3" \
        "$SECONDS_PER_RUN" 12)
      report=$(cat "$out")
      echo "$(field requests "$report") $(field requests_per_s "$report") $(field p99_us "$report") $cpu"
      ;;
    client)
      local endpoints=127.0.0.1:${ports[0]}
      for ((i = 1; i < $2; i++)); do endpoints+=,127.0.0.1:${ports[i]}; done
      cpu=$(timed "$out" "$BIN/rpc_client_load" "$endpoints" "$3" "$SECONDS_PER_RUN" 12 \
        "$CLIENT_POOL_THREADS" "$CLIENT_UNITS")
      report=$(cat "$out")
      echo "$(field requests "$report") $(field requests_per_s "$report") $(field p99_us "$report") $cpu"
      ;;
    floor)
      local mode=pingpong
      (($3 > 1)) && mode=stream
      cpu=$(timed "$out" "$BIN/echo_load" --port "$port" --connections "$2" --message "$MESSAGE" \
        --mode "$mode" --depth "$3" --threads 4 --seconds "$SECONDS_PER_RUN" --warmup 0.2)
      report=$(cat "$out")
      # The server's CPU covers the warm-up too: count every echoed message of the run.
      local count
      count=$(awk -v b="$(field total_bytes "$report")" -v m="$MESSAGE" 'BEGIN { printf "%.0f", b / m }')
      echo "$count $(field round_trips_per_s "$report") $(field p99_us "$report") $cpu"
      ;;
  esac
  rm -f "$out"
}

echo "cores: $CORES; servers on $SERVER_CORES, loads on $LOAD_CORES; runs: $RUNS x ${SECONDS_PER_RUN}s"
echo "load average at start: $(cut -d' ' -f1-3 /proc/loadavg) (a shared machine: figures move with it)"

echo
echo "== server: rpc_demo_server under the test client (rpc) and the bare epoll echo (floor)"
echo "   floor: echo_floor, one thread (a single epoll loop); rpc: one pool thread and one"
echo "   multiplexer unit; both on cores $SERVER_CORES"
printf '%-6s %-9s %12s %10s %14s %7s\n' row server "req/s" "p99_us" "srv_cpu_us/req" load1
declare -A result
for row in 1x1 1x64 16x64 500x1; do
  connections=${row%x*}
  depth=${row#*x}
  for server in rpc floor; do
    rates=() p99s=() cpus=()
    for _ in $(seq 1 "$RUNS"); do
      start_server "$server"
      before=$(cpu_seconds "$server_pid")
      read -r count rate p99 _ <<< "$(drive "$server" "$connections" "$depth")"
      after=$(cpu_seconds "$server_pid")
      stop_server
      rates+=("$rate")
      p99s+=("$p99")
      cpus+=("$(awk -v a="$after" -v b="$before" -v n="$count" 'BEGIN { printf "%.3f", (n > 0 ? (a - b) * 1e6 / n : 0) }')")
    done
    rate=$(printf '%s\n' "${rates[@]}" | median)
    p99=$(printf '%s\n' "${p99s[@]}" | median)
    cpu=$(printf '%s\n' "${cpus[@]}" | median)
    result[$row,$server]="$rate $p99 $cpu"
    printf '%-6s %-9s %12.0f %10.1f %14.3f %7s\n' "$row" "$(label "$server")" "$rate" "$p99" \
      "$cpu" "$(load1)"
  done
done

# RSS per connection with 1000 connections open (one request each, to make them real).
printf '\n%-9s %14s %7s\n' server "rss_kb/conn" load1
declare -A rss
for server in rpc floor; do
  values=()
  for _ in $(seq 1 "$RUNS"); do
    start_server "$server"
    base=$(rss_kb "$server_pid")
    drive "$server" 1000 1 > /dev/null
    peak=$(peak_kb "$server_pid")
    stop_server
    values+=("$(awk -v p="$peak" -v b="$base" 'BEGIN { printf "%.2f", (p - b) / 1000 }')")
  done
  rss[$server]=$(printf '%s\n' "${values[@]}" | median)
  printf '%-9s %14.2f %7s\n' "$(label "$server")" "${rss[$server]}" "$(load1)"
done

echo
echo "ratios rpc / floor-1thr (req/s: above 1 is faster; p99, cpu/req and rss/conn: below 1 is better)"
printf '%-6s %8s %8s %8s\n' row "req/s" p99 "cpu/req"
for row in 1x1 1x64 16x64 500x1; do
  read -r rr rp rc <<< "${result[$row,rpc]}"
  read -r fr fp fc <<< "${result[$row,floor]}"
  printf '%-6s %8s %8s %8s\n' "$row" "$(ratio "$rr" "$fr")" "$(ratio "$rp" "$fp")" "$(ratio "$rc" "$fc")"
done
echo "rss/conn $(ratio "${rss[rpc]}" "${rss[floor]}")"

echo
echo "== client: the system's own client (ours) and the test client (test), against rpc_demo_server"
echo "   (ours: $CLIENT_POOL_THREADS pool threads, $CLIENT_UNITS multiplexer unit(s), one endpoint per connection)"
printf '%-6s %-6s %12s %10s %14s %7s\n' row client "req/s" "p99_us" "cli_cpu_us/req" load1
declare -A client_result
for row in 1x64 16x64; do
  connections=${row%x*}
  depth=${row#*x}
  for client in ours test; do
    rates=() p99s=() cpus=()
    for _ in $(seq 1 "$RUNS"); do
      start_server rpc 16
      kind=rpc
      [[ $client == ours ]] && kind=client
      read -r count rate p99 cpu_s <<< "$(drive "$kind" "$connections" "$depth")"
      stop_server
      rates+=("$rate")
      p99s+=("$p99")
      cpus+=("$(awk -v c="$cpu_s" -v n="$count" 'BEGIN { printf "%.3f", (n > 0 ? c * 1e6 / n : 0) }')")
    done
    rate=$(printf '%s\n' "${rates[@]}" | median)
    p99=$(printf '%s\n' "${p99s[@]}" | median)
    cpu=$(printf '%s\n' "${cpus[@]}" | median)
    client_result[$row,$client]="$rate $p99 $cpu"
    printf '%-6s %-6s %12.0f %10.1f %14.3f %7s\n' "$row" "$client" "$rate" "$p99" "$cpu" "$(load1)"
  done
done

echo
echo "ratios ours / test (req/s: above 1 is faster; p99 and cpu/req: below 1 is cheaper)"
printf '%-6s %8s %8s %8s\n' row "req/s" p99 "cpu/req"
for row in 1x64 16x64; do
  read -r orate op oc <<< "${client_result[$row,ours]}"
  read -r trate tp tc <<< "${client_result[$row,test]}"
  printf '%-6s %8s %8s %8s\n' "$row" "$(ratio "$orate" "$trate")" "$(ratio "$op" "$tp")" "$(ratio "$oc" "$tc")"
done
echo "load average at end: $(cut -d' ' -f1-3 /proc/loadavg)"

# The TLS rows: the demo server over TLS beside nginx (bench/run_short_tls.sh, which also runs
# alone), with this script's environment.
echo
"$(dirname "$0")/run_short_tls.sh" "$BIN"
