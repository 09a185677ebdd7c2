#!/usr/bin/env bash
# The handshake benchmark: tls_accept (the system's own stack over the server certificates
# manager's context) beside the openssl tool's server with the same certificates, client
# certificates required and the revocation list checked, each server pinned whole to one core
# and driven by several `openssl s_time -new` clients (full handshakes only, no resumption) on
# the other cores. Rows: TLS 1.0 with AES128-SHA and TLS 1.3 with TLS_AES_128_GCM_SHA256. The
# limit row is the RSA-2048 signatures per second of one core (`openssl speed`), the server's
# costliest step of a full handshake. Every figure is the median of RUNS runs.
#
#   bench/run_handshakes.sh [build/default/bin]
#
# Environment: RUNS (5), SECONDS_PER_RUN (5), CLIENTS (the other cores, at most 6),
# SPEED_SECONDS (2, per `openssl speed` run).
# The certificates are made by config/make_certificates.sh in a temporary folder, removed at
# the end. Loopback only. No OpenSSL configuration file is read by any side: the machine's
# system-wide TLS defaults must not change what either server or the clients accept.
set -euo pipefail

BIN=${1:-build/default/bin}
RUNS=${RUNS:-5}
SECONDS_PER_RUN=${SECONDS_PER_RUN:-5}
SPEED_SECONDS=${SPEED_SECONDS:-2}
CORES=$(nproc)
TICKS=$(getconf CLK_TCK)
CLIENTS=${CLIENTS:-$((CORES - 1 < 6 ? CORES - 1 : 6))}
SERVER_CORE=0
CLIENT_CORES="1-$((CORES - 1))"
ROOT=$(cd "$(dirname "$0")/.." && pwd)

[[ -x $BIN/tls_accept ]] || { echo "missing $BIN/tls_accept: build the default preset" >&2; exit 1; }
command -v openssl > /dev/null || { echo "the openssl tool is needed" >&2; exit 1; }
((CORES >= 2)) || { echo "needs two cores: one for the server, the rest for the clients" >&2; exit 1; }
export OPENSSL_CONF=/dev/null

work=$(mktemp -d)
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
trap 'stop_server; rm -rf "$work"' EXIT

"$ROOT/config/make_certificates.sh" "$work/pki" > /dev/null
PKI=$work/pki

echo "$(openssl version); cores: $CORES; server on core $SERVER_CORE, $CLIENTS s_time clients on" \
  "cores $CLIENT_CORES; runs: $RUNS x ${SECONDS_PER_RUN}s; load average: $(cut -d' ' -f1-3 /proc/loadavg)"

port=$((20000 + RANDOM % 20000))

# start_server <kind> <row>: starts it on the server core and waits until it accepts.
start_server() {
  local kind=$1 row=$2 log=$work/server.log ready
  local tls10_cipher='AES128-SHA:@SECLEVEL=0'
  port=$((port + 1))
  case $kind in
    tls_accept)
      local ciphers=()
      [[ $row == tls1.0 ]] && ciphers=(--ciphers "$tls10_cipher")
      taskset -c "$SERVER_CORE" "$BIN/tls_accept" --port "$port" --certificate "$PKI/server.pem" \
        --ca "$PKI/ca.crt" --crl "$PKI/ca.crl" "${ciphers[@]}" > "$log" 2>&1 &
      ready=listening
      ;;
    s_server)
      # -www: without it the tool quits at the end of its input. -verify_quiet: it would
      # otherwise print every client's chain into the log on the measured core.
      local extra=()
      [[ $row == tls1.0 ]] && extra=(-min_protocol TLSv1 -cipher "$tls10_cipher")
      taskset -c "$SERVER_CORE" openssl s_server -accept "127.0.0.1:$port" -www -verify_quiet \
        -cert "$PKI/server.pem" -Verify 3 -CAfile "$PKI/ca.crt" -CRL "$PKI/ca.crl" -crl_check \
        -num_tickets 0 -no_ticket "${extra[@]}" < /dev/null > "$log" 2>&1 &
      ready=ACCEPT
      ;;
  esac
  server_pid=$!
  for _ in $(seq 1 1000); do
    grep -q "$ready" "$log" && return 0
    kill -0 "$server_pid" 2> /dev/null || break
    sleep 0.01
  done
  echo "server $kind did not start:" >&2
  cat "$log" >&2
  exit 1
}

# CPU seconds used so far by a process and its threads.
cpu_seconds() {
  awk -v ticks="$TICKS" '{ sub(/.*\) /, ""); print ($12 + $13) / ticks }' "/proc/$1/stat"
}

median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# drive <row>: runs the clients against the current server; sets `handshakes` and `seconds`,
# the clients' completed connections and the wall time they took together.
drive() {
  local row=$1 protocol=() clients=() i start end count
  case $row in
    tls1.0) protocol=(-tls1 -cipher 'AES128-SHA:@SECLEVEL=0') ;;
    tls1.3) protocol=(-tls1_3 -ciphersuites TLS_AES_128_GCM_SHA256) ;;
  esac
  start=$(date +%s.%N)
  for ((i = 0; i < CLIENTS; i++)); do
    taskset -c "$CLIENT_CORES" openssl s_time -connect "127.0.0.1:$port" -new \
      -time "$SECONDS_PER_RUN" -cert "$PKI/client.crt" -key "$PKI/client.key" \
      "${protocol[@]}" > "$work/client.$i" 2>&1 &
    clients+=($!)
  done
  wait "${clients[@]}" || true
  end=$(date +%s.%N)
  handshakes=0
  for ((i = 0; i < CLIENTS; i++)); do
    count=$(sed -n 's/^\([0-9]*\) connections in [0-9]* real seconds.*/\1/p' "$work/client.$i")
    if [[ -z $count ]] || grep -q ERROR "$work/client.$i"; then
      echo "client $i failed:" >&2
      cat "$work/client.$i" >&2
      exit 1
    fi
    handshakes=$((handshakes + count))
  done
  seconds=$(awk -v s="$start" -v e="$end" 'BEGIN { print e - s }')
}

# Handshakes per second of wall time and per second of the server's CPU time, of every run of
# a server on a row. The second tells a server that leaves its core idle (the tool's server
# finishes one connection before it takes the next, so it waits on each client's turn) from
# one that spends more per handshake. tls_accept's own count of passed and failed handshakes
# must agree with the clients.
declare -A result per_cpu
for row in tls1.0 tls1.3; do
  for server in s_server tls_accept; do
    rates=() cpu_rates=()
    for _ in $(seq 1 "$RUNS"); do
      start_server "$server" "$row"
      before=$(cpu_seconds "$server_pid")
      drive "$row"
      after=$(cpu_seconds "$server_pid")
      stop_server
      if [[ $server == tls_accept ]]; then
        counted=$(sed -n 's/^handshakes=\([0-9]*\) failures=\([0-9]*\)$/\1 \2/p' "$work/server.log")
        read -r passed failed <<< "$counted"
        if ((failed != 0 || passed < handshakes)); then
          echo "tls_accept counted $passed passed and $failed failed, the clients $handshakes:" >&2
          cat "$work/server.log" >&2
          exit 1
        fi
      fi
      rates+=("$(awk -v h="$handshakes" -v s="$seconds" 'BEGIN { printf "%.1f", h / s }')")
      cpu_rates+=("$(awk -v h="$handshakes" -v a="$after" -v b="$before" \
        'BEGIN { printf "%.1f", (a > b ? h / (a - b) : 0) }')")
    done
    result[$row,$server]=$(printf '%s\n' "${rates[@]}" | median)
    per_cpu[$row,$server]=$(printf '%s\n' "${cpu_rates[@]}" | median)
    echo "  $row $server: ${rates[*]} handshakes/s; ${cpu_rates[*]} per server CPU second"
  done
done

signs=()
for _ in $(seq 1 "$RUNS"); do
  signs+=("$(taskset -c "$SERVER_CORE" openssl speed -seconds "$SPEED_SECONDS" rsa2048 2> /dev/null |
    awk '$1 == "rsa" && $2 == "2048" { print $6 }')")
done
limit=$(printf '%s\n' "${signs[@]}" | median)

echo
echo "full handshakes on one server core, medians of $RUNS; tls_accept's ratios to s_server and"
echo "to the limit (rsa2048 signs/s of one core); 'per CPU s': handshakes per second of server CPU"
printf '%-7s %-10s %12s %12s %12s %12s\n' row measure s_server tls_accept "vs s_server" "vs limit"
for row in tls1.0 tls1.3; do
  awk -v r="$row" -v o="${result[$row,s_server]}" -v t="${result[$row,tls_accept]}" \
    -v oc="${per_cpu[$row,s_server]}" -v tc="${per_cpu[$row,tls_accept]}" -v l="$limit" \
    'function q(n, d) { return d > 0 ? n / d : 0 }
     BEGIN {
       printf "%-7s %-10s %12.0f %12.0f %12.2f %12.2f\n", r, "per wall s", o, t, q(t, o), q(t, l)
       printf "%-7s %-10s %12.0f %12.0f %12.2f %12.2f\n", r, "per CPU s", oc, tc, q(tc, oc), q(tc, l)
     }'
done
printf '%-7s %-10s %12s %12.0f\n' limit "signs/s" "" "$limit"
