#!/usr/bin/env bash
# The echo benchmark: tcp_echo (the system's own stack) beside a bare single-threaded epoll
# echo (the floor) and the standalone asio echo (when built), each with the same core budget,
# under a load generator on disjoint cores; iperf3 (when installed) gives loopback bytes/s for
# reference. Every figure is the median of RUNS runs.
#
#   bench/run_echo.sh [build/default/bin]
#
# Environment: RUNS (5), SECONDS_PER_RUN (2), WARMUP (0.5), THREADS ("1 2 4"),
# CONNECTIONS ("1 64 1000"), MODES ("pingpong stream").
# Rows whose server cores plus one load core exceed the machine are skipped.
set -euo pipefail

BIN=${1:-build/default/bin}
RUNS=${RUNS:-5}
SECONDS_PER_RUN=${SECONDS_PER_RUN:-2}
WARMUP=${WARMUP:-0.5}
THREADS=${THREADS:-"1 2 4"}
CONNECTIONS=${CONNECTIONS:-"1 64 1000"}
MODES=${MODES:-"pingpong stream"}
CORES=$(nproc)
TICKS=$(getconf CLK_TCK)

for program in tcp_echo echo_floor echo_load; do
  [[ -x $BIN/$program ]] || { echo "missing $BIN/$program: build the default preset" >&2; exit 1; }
done
SERVERS="floor tcp_echo"
[[ -x $BIN/asio_echo ]] && SERVERS="$SERVERS asio"
HAVE_IPERF=0
command -v iperf3 > /dev/null && HAVE_IPERF=1
ulimit -n 65536 2> /dev/null || ulimit -n "$(ulimit -Hn)"

echo "cores: $CORES; runs: $RUNS x ${SECONDS_PER_RUN}s after ${WARMUP}s warm-up; servers: $SERVERS$( ((HAVE_IPERF)) && echo ", iperf3")"
echo "floor: echo_floor, one thread (a single epoll loop) whatever the row's thread count"

port=$((20000 + RANDOM % 20000))
server_pid=

stop_server() {
  # Command substitutions run the EXIT trap too: only the script itself owns the server.
  [[ $BASHPID == "$$" ]] || return 0
  if [[ -n $server_pid ]]; then
    kill -TERM "$server_pid" 2> /dev/null || true
    wait "$server_pid" 2> /dev/null || true
    server_pid=
  fi
}
trap stop_server EXIT

# CPU seconds used so far by a process and its threads.
cpu_seconds() {
  awk -v ticks="$TICKS" '{ sub(/.*\) /, ""); print ($12 + $13) / ticks }' "/proc/$1/stat"
}

# start_server <kind> <threads> <message> <server cores>: starts it on the next port and waits
# until it listens. A port still held (a connection of an earlier run in TIME_WAIT on it, or a
# client's ephemeral port) makes the bind fail with "Address already in use": the next port is
# tried then, up to 20 times.
start_server() {
  local kind=$1 threads=$2 message=$3 cores=$4 log attempt
  log=$(mktemp)
  for attempt in $(seq 1 20); do
    port=$((port + 1))
    : > "$log"
    case $kind in
      floor) taskset -c "$cores" "$BIN/echo_floor" --port "$port" > "$log" 2>&1 & ;;
      tcp_echo) taskset -c "$cores" "$BIN/tcp_echo" --port "$port" --threads "$threads" \
        --units 1 --message "$message" > "$log" 2>&1 & ;;
      asio) taskset -c "$cores" "$BIN/asio_echo" --port "$port" --threads "$threads" \
        --message "$message" > "$log" 2>&1 & ;;
    esac
    server_pid=$!
    for _ in $(seq 1 500); do
      grep -q listening "$log" && { rm -f "$log"; return 0; }
      kill -0 "$server_pid" 2> /dev/null || break
      sleep 0.01
    done
    wait "$server_pid" 2> /dev/null || true
    server_pid=
    grep -qi "in use" "$log" || break
    echo "port $port is in use (attempt $attempt): trying the next one" >&2
  done
  echo "server $kind did not start:" >&2
  cat "$log" >&2
  rm -f "$log"
  exit 1
}

# The name a server's rows carry: the floor runs on one thread in every row.
label() { if [[ $1 == floor ]]; then echo floor-1thr; else echo "$1"; fi; }

median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# field <name> <line>: the value of name=value in a load report.
field() { sed -n "s/.*\b$1=\([0-9.e+-]*\).*/\1/p" <<< "$2"; }

printf '\n%-9s %3s %5s %-10s %12s %9s %9s %10s %10s\n' mode thr conns server "rt/s" "p50_us" \
  "p99_us" "MB/s" "cpu_s/GB"
declare -A result
for threads in $THREADS; do
  if ((threads + 1 > CORES)); then
    echo "skipped: $threads server threads need $((threads + 1)) cores, the machine has $CORES"
    continue
  fi
  server_cores="0-$((threads - 1))"
  load_cores="$threads-$((CORES - 1))"
  load_threads=$((CORES - threads < 4 ? CORES - threads : 4))
  for mode in $MODES; do
    message=64
    [[ $mode == stream ]] && message=65536
    for conns in $CONNECTIONS; do
      for server in $SERVERS; do
        rts=() p50s=() p99s=() mbs=() cpus=()
        for _ in $(seq 1 "$RUNS"); do
          start_server "$server" "$threads" "$message" "$server_cores"
          before=$(cpu_seconds "$server_pid")
          report=$(taskset -c "$load_cores" "$BIN/echo_load" --port "$port" \
            --connections "$conns" --message "$message" --mode "$mode" \
            --threads "$load_threads" --seconds "$SECONDS_PER_RUN" --warmup "$WARMUP")
          after=$(cpu_seconds "$server_pid")
          stop_server
          total=$(field total_bytes "$report")
          rts+=("$(field round_trips_per_s "$report")")
          p50s+=("$(field p50_us "$report")")
          p99s+=("$(field p99_us "$report")")
          mbs+=("$(field mb_per_s "$report")")
          cpus+=("$(awk -v c="$after" -v b="$before" -v t="$total" \
            'BEGIN { printf "%.3f", (t > 0 ? (c - b) / (t / 1e9) : 0) }')")
        done
        rt=$(printf '%s\n' "${rts[@]}" | median)
        p50=$(printf '%s\n' "${p50s[@]}" | median)
        p99=$(printf '%s\n' "${p99s[@]}" | median)
        mb=$(printf '%s\n' "${mbs[@]}" | median)
        cpu=$(printf '%s\n' "${cpus[@]}" | median)
        result[$mode,$threads,$conns,$server]="$rt $mb $p99 $cpu"
        printf '%-9s %3s %5s %-10s %12.0f %9.1f %9.1f %10.1f %10.2f\n' "$mode" "$threads" \
          "$conns" "$(label "$server")" "$rt" "$p50" "$p99" "$mb" "$cpu"
      done
    done
  done
done

echo
echo "ratios of tcp_echo to the others (round trips/s, MB/s: above 1 is faster; p99 and cpu_s/GB: below 1 is better)"
printf '%-9s %3s %5s %-10s %8s %8s %8s %8s\n' mode thr conns vs "rt/s" "MB/s" "p99" "cpu/GB"
for key in "${!result[@]}"; do
  IFS=, read -r mode threads conns server <<< "$key"
  [[ $server == tcp_echo ]] || continue
  read -r rt mb p99 cpu <<< "${result[$key]}"
  for other in floor asio; do
    [[ -n ${result[$mode,$threads,$conns,$other]:-} ]] || continue
    read -r ort omb op99 ocpu <<< "${result[$mode,$threads,$conns,$other]}"
    awk -v m="$mode" -v t="$threads" -v c="$conns" -v o="$(label "$other")" -v a="$rt" -v b="$ort" \
      -v x="$mb" -v y="$omb" -v p="$p99" -v q="$op99" -v u="$cpu" -v v="$ocpu" \
      'function r(n, d) { return d > 0 ? n / d : 0 }
       BEGIN { printf "%-9s %3s %5s %-10s %8.2f %8.2f %8.2f %8.2f\n", m, t, c, o, r(a, b), r(x, y), r(p, q), r(u, v) }'
  done
done | sort -k1,1 -k2,2n -k3,3n -k4,4

if ((HAVE_IPERF)); then
  echo
  echo "iperf3 over loopback (MB/s, median of $RUNS), server on core 0, client on core 1"
  whole_seconds=${SECONDS_PER_RUN%.*}
  ((${whole_seconds:-0} >= 1)) || whole_seconds=1
  for streams in 1 8; do
    values=()
    for _ in $(seq 1 "$RUNS"); do
      port=$((port + 1))
      taskset -c 0 iperf3 -s -1 -p "$port" > /dev/null 2>&1 &
      server_pid=$!
      for _ in $(seq 1 200); do
        ss -ltn 2> /dev/null | grep -q ":$port " && break
        sleep 0.01
      done
      bits=$(taskset -c 1 iperf3 -c 127.0.0.1 -p "$port" -P "$streams" -t "$whole_seconds" -J |
        awk '/"sum_received"/ { found = 1 } found && /"bits_per_second"/ { gsub(/[^0-9.e+]/, "", $2); print $2; exit }' || true)
      wait "$server_pid" 2> /dev/null || true
      server_pid=
      values+=("$(awk -v b="$bits" 'BEGIN { printf "%.1f", b / 8 / 1e6 }')")
    done
    echo "  $streams stream(s): $(printf '%s\n' "${values[@]}" | median) MB/s"
  done
fi
