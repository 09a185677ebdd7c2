#!/usr/bin/env bash
# The short-request benchmark: rpc_demo_server (the RPC server over plain TCP, demo echo type,
# 16-byte body) driven by test_client_cli's load mode, beside the bare epoll echo (echo_floor,
# an upper bound) driven by echo_load with the same frame sizes (32-byte requests, 28-byte
# answers rounded to the request size). Both servers get the same cores; the load runs on the
# others. Every figure is the median of RUNS runs.
#
#   bench/run_short.sh [build/default/bin]
#
# Rows: connections x outstanding requests: 1x1, 1x64, 16x64, 500x1. The floor has no
# pipelining beyond 4 in flight (echo_load's stream mode), so the pipelined rows compare with
# that. The blocking load driver caps requests/s: judge the server by its CPU per request.
# RSS per connection: the server's peak RSS with 1000 connections open minus its RSS before.
#
# Environment: RUNS (5), SECONDS_PER_RUN (2), SERVER_CORES (0), LOAD_CORES (1-<last>).
set -euo pipefail

BIN=${1:-build/default/bin}
RUNS=${RUNS:-5}
SECONDS_PER_RUN=${SECONDS_PER_RUN:-2}
CORES=$(nproc)
SERVER_CORES=${SERVER_CORES:-0}
LOAD_CORES=${LOAD_CORES:-1-$((CORES - 1))}
TICKS=$(getconf CLK_TCK)
PAGE_KB=$(($(getconf PAGESIZE) / 1024))

for program in rpc_demo_server test_client_cli echo_floor echo_load; do
  [[ -x $BIN/$program ]] || { echo "missing $BIN/$program: build the default preset" >&2; exit 1; }
done
ulimit -n 65536 2> /dev/null || ulimit -n "$(ulimit -Hn)"

server_pid=
port=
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

# start_server rpc|floor: starts it on SERVER_CORES and sets port once it listens.
start_server() {
  local log
  log=$(mktemp)
  case $1 in
    rpc) taskset -c "$SERVER_CORES" "$BIN/rpc_demo_server" 127.0.0.1:0 1 1 > "$log" 2>&1 & ;;
    floor)
      port=$((20000 + RANDOM % 20000))
      taskset -c "$SERVER_CORES" "$BIN/echo_floor" --port "$port" > "$log" 2>&1 &
      ;;
  esac
  server_pid=$!
  for _ in $(seq 1 500); do
    if [[ $1 == rpc ]] && grep -q "^Listening on" "$log"; then
      port=$(sed -n 's/^Listening on .*:\([0-9]*\)\.$/\1/p' "$log")
      rm -f "$log"
      return 0
    fi
    if [[ $1 == floor ]] && grep -q listening "$log"; then
      rm -f "$log"
      return 0
    fi
    kill -0 "$server_pid" 2> /dev/null || break
    sleep 0.01
  done
  echo "server $1 did not start:" >&2
  cat "$log" >&2
  exit 1
}

# drive rpc|floor <connections> <depth>: one measured run; prints "requests/s p99_us".
drive() {
  local report
  if [[ $1 == rpc ]]; then
    report=$(taskset -c "$LOAD_CORES" "$BIN/test_client_cli" load "127.0.0.1:$port" "$2" "$3" \
      "$SECONDS_PER_RUN" 12)
    echo "$(field requests "$report") $(field requests_per_s "$report") $(field p99_us "$report")"
  else
    local mode=pingpong
    (($3 > 1)) && mode=stream
    report=$(taskset -c "$LOAD_CORES" "$BIN/echo_load" --port "$port" --connections "$2" \
      --message 32 --mode "$mode" --threads 4 --seconds "$SECONDS_PER_RUN" --warmup 0.2)
    local rt
    rt=$(field round_trips_per_s "$report")
    [[ $mode == stream ]] && rt=$(awk -v b="$(field mb_per_s "$report")" 'BEGIN { printf "%.0f", b * 1e6 / 32 }')
    echo "$(awk -v r="$rt" -v s="$SECONDS_PER_RUN" 'BEGIN { printf "%.0f", r * s }') $rt $(field p99_us "$report")"
  fi
}

echo "cores: $CORES; server on $SERVER_CORES, load on $LOAD_CORES; runs: $RUNS x ${SECONDS_PER_RUN}s"
printf '\n%-6s %-6s %12s %10s %14s\n' row server "req/s" "p99_us" "cpu_us/req"
declare -A result
for row in 1x1 1x64 16x64 500x1; do
  connections=${row%x*}
  depth=${row#*x}
  for server in rpc floor; do
    rates=() p99s=() cpus=()
    for _ in $(seq 1 "$RUNS"); do
      start_server "$server"
      before=$(cpu_seconds "$server_pid")
      read -r count rate p99 <<< "$(drive "$server" "$connections" "$depth")"
      after=$(cpu_seconds "$server_pid")
      stop_server
      rates+=("$rate")
      p99s+=("$p99")
      cpus+=("$(awk -v a="$after" -v b="$before" -v n="$count" 'BEGIN { printf "%.3f", n > 0 ? (a - b) * 1e6 / n : 0 }')")
    done
    rate=$(printf '%s\n' "${rates[@]}" | median)
    p99=$(printf '%s\n' "${p99s[@]}" | median)
    cpu=$(printf '%s\n' "${cpus[@]}" | median)
    result[$row,$server]="$rate $p99 $cpu"
    printf '%-6s %-6s %12.0f %10.1f %14.3f\n' "$row" "$server" "$rate" "$p99" "$cpu"
  done
done

# RSS per connection with 1000 connections open (one request each, to make them real).
printf '\n%-6s %14s\n' server "rss_kb/conn"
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
  printf '%-6s %14.2f\n' "$server" "${rss[$server]}"
done

echo
echo "ratios rpc / floor (req/s: above 1 is faster; p99, cpu/req and rss/conn: below 1 is better)"
printf '%-6s %8s %8s %8s\n' row "req/s" p99 "cpu/req"
for row in 1x1 1x64 16x64 500x1; do
  read -r rr rp rc <<< "${result[$row,rpc]}"
  read -r fr fp fc <<< "${result[$row,floor]}"
  awk -v n="$row" -v a="$rr" -v b="$fr" -v p="$rp" -v q="$fp" -v c="$rc" -v d="$fc" \
    'function r(x, y) { return y > 0 ? x / y : 0 }
     BEGIN { printf "%-6s %8.2f %8.2f %8.2f\n", n, r(a, b), r(p, q), r(c, d) }'
done
awk -v a="${rss[rpc]}" -v b="${rss[floor]}" 'BEGIN { printf "rss/conn %.2f\n", b > 0 ? a / b : 0 }'

# The TLS rows: the demo server over TLS beside nginx (bench/run_short_tls.sh, which also runs
# alone), with this script's environment.
echo
"$(dirname "$0")/run_short_tls.sh" "$BIN"
