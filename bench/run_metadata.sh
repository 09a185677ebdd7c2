#!/usr/bin/env bash
# The metadata-bound requests of the file server: front_end_server over the stand-in plug-in
# (its root on TMPFS) and the stand-in metadata server mds_standin (the main server, no
# journal), both on SERVER_CORES; rpc_load on CLIENT_CORES over TLS with the client
# certificate. No peer: the rows are ratios to GetFileSize, the short request that asks no
# metadata server.
#
# Rows, each at every connection count of CONNECTIONS and TLS version of VERSIONS:
#   GetFileSize  of one small file, DEPTH requests in flight per connection (the reference);
#   DeleteFile   with lock 0 of a missing file, DEPTH in flight per connection: the server takes
#                an exclusive lock at the metadata server, unlinks (nothing there: still
#                answered 0) and unlocks, two metadata round trips per request;
#   cycle        LockFile (exclusive) -> CreateFile of 4 KiB under that lock -> UnlockFile, one
#                after the other on each connection (a file of its own per connection).
# Columns: operations per second (requests, or whole cycles), the client's p50 latency in µs,
# and the mean "MetadataResponseTime" in µs: the server's own timing of each metadata request,
# from its statistics dump (an Average filter, dumped every second, read while the row runs).
# Each figure is the median of RUNS runs. The summary gives each row's operations/s and
# MetadataResponseTime as ratios to GetFileSize's operations/s and p50 latency at the same
# connections and version.
#
#   bench/run_metadata.sh [build/default/bin]
#
# Environment: RUNS (5), ROW_SECONDS (5), CONNECTIONS ("1 8"), DEPTH (1), VERSIONS ("1.0 1.3"),
# THREADS (1: the server's threads), SERVER_CORES (2), CLIENT_CORES (3), TMPFS (/dev/shm).
# Needs the default preset's front_end_server, mds_standin, rpc_load and stand-in plug-in.
set -euo pipefail

BIN=${1:-build/default/bin}
RUNS=${RUNS:-5}
ROW_SECONDS=${ROW_SECONDS:-5}
CONNECTIONS=${CONNECTIONS:-"1 8"}
DEPTH=${DEPTH:-1}
VERSIONS=${VERSIONS:-"1.0 1.3"}
THREADS=${THREADS:-1}
SERVER_CORES=${SERVER_CORES:-2}
CLIENT_CORES=${CLIENT_CORES:-3}
TMPFS=${TMPFS:-/dev/shm}
ROOT=$(cd "$(dirname "$0")/.." && pwd)

for program in front_end_server mds_standin rpc_load; do
  [[ -x $BIN/$program ]] || { echo "missing $BIN/$program: build the default preset" >&2; exit 1; }
done
PLUGIN=$(cd "$BIN/.." && pwd)/lib/libfesfs_standin.so
[[ -f $PLUGIN ]] || { echo "missing $PLUGIN: build the default preset" >&2; exit 1; }
for tool in taskset openssl; do
  command -v "$tool" > /dev/null || { echo "missing $tool" >&2; exit 1; }
done

work=$(mktemp -d)
shm=$(mktemp -d -p "$TMPFS")
server_pid=
mds_pid=
cleanup() {
  [[ $BASHPID == "$$" ]] || return 0
  local pid
  for pid in "$server_pid" "$mds_pid"; do
    if [[ -n $pid ]]; then
      kill -TERM "$pid" 2> /dev/null || true
      wait "$pid" 2> /dev/null || true
    fi
  done
  rm -rf "$work" "$shm"
}
trap cleanup EXIT

"$ROOT/config/make_certificates.sh" "$work/pki" > /dev/null
PKI=$work/pki
mkdir -p "$shm/root/client1"
echo small > "$shm/root/client1/s"
median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
port=$((20000 + RANDOM % 20000))

# server_config <file> <section> <port> <keys>: a TLS server's configuration on our PKI, its
# statistics averaged and dumped every second.
server_config() {
  cat > "$1" << EOF
<?xml version="1.0" encoding="UTF-8"?>
<KestrovaSystemConfiguration>
  <$2>
    <ThreadCount>$THREADS</ThreadCount>
    <LoggingSettings>
      <Cout><Filter><Severity><Normal>Raredump</Normal><Errors>Warning</Errors></Severity></Filter></Cout>
    </LoggingSettings>
    <InternetInterface>127.0.0.1:$3</InternetInterface>
    <KeepConnectionTime><Minutes>5</Minutes></KeepConnectionTime>
    <RequestTimeout><Seconds>60</Seconds></RequestTimeout>
    <Security>
      <CertificatePath>$PKI/server.pem</CertificatePath>
      <CheckFilesReloadPeriod><Minutes>10</Minutes></CheckFilesReloadPeriod>
      <CheckFiles><Pair><Certificate>$PKI/ca.crt</Certificate><RevocationList>$PKI/ca.crl</RevocationList></Pair></CheckFiles>
    </Security>
    <Statistic>
      <DumpFileName>$work/$2_statistics.txt</DumpFileName>
      <DumpPeriod><Seconds>1</Seconds></DumpPeriod>
      <Filter><Chain><Average/></Chain></Filter>
    </Statistic>
    $4
  </$2>
</KestrovaSystemConfiguration>
EOF
}

# wait_for_line <pid> <log> <text>: until the process has written a line holding the text.
wait_for_line() {
  for _ in $(seq 1 1000); do
    grep -q "$3" "$2" && return 0
    kill -0 "$1" 2> /dev/null || break
    sleep 0.01
  done
  echo "no '$3' from $2:" >&2
  cat "$2" >&2
  exit 1
}

port=$((port + 8))
mds_port=$port
server_config "$work/mds.xml" MdsStandin "$mds_port" "<State>2</State>"
taskset -c "$SERVER_CORES" "$BIN/mds_standin" --config-file="$work/mds.xml" > "$work/mds.log" 2>&1 &
mds_pid=$!
wait_for_line "$mds_pid" "$work/mds.log" "Listen on"
port=$((port + 8))
fes_port=$port
server_config "$work/fes.xml" FrontEndServer "$fes_port" "
    <FesfsPluginPath>$PLUGIN</FesfsPluginPath>
    <FesfsParams>root=$shm/root</FesfsParams>
    <MetadataServers><Item>127.0.0.1:$mds_port</Item></MetadataServers>
    <MdsCatchingPeriod><Seconds>5</Seconds></MdsCatchingPeriod>"
taskset -c "$SERVER_CORES" "$BIN/front_end_server" --config-file="$work/fes.xml" > "$work/fes.log" 2>&1 &
server_pid=$!
wait_for_line "$server_pid" "$work/fes.log" "Started."
grep -q "started with target server" "$work/fes.log" || { echo "no main metadata server:" >&2; cat "$work/fes.log" >&2; exit 1; }
STATISTICS=$work/FrontEndServer_statistics.txt

# run_row <row> <version> <conns>: one run; prints "<operations/s> <p50 µs> <MetadataResponseTime
# µs>" and leaves the negotiation in $work/negotiated. The statistics dumps written while the
# row runs (and the one just after) are summed: each holds the sum and count of the second's
# answered metadata requests.
run_row() {
  local row=$1 version=$2 conns=$3 tls mode load seen="" stamp sums=$work/metadata_times
  if [[ $version == 1.0 ]]; then tls=(--tls 1.0 --ciphers AES128-SHA); else tls=(--tls 1.3 --suites TLS_AES_128_GCM_SHA256); fi
  tls+=(--certificate "$PKI/client.crt" --key "$PKI/client.key")
  case $row in
    GetFileSize) mode=(--request size --path s --depth "$DEPTH" --threads "$conns") ;;
    DeleteFile) mode=(--request delete --path missing --depth "$DEPTH" --threads "$conns") ;;
    cycle) mode=(--request cycle --path cycle --bytes 4096) ;;
  esac
  rm -rf "$shm/root/client1/cycle".*
  # What the previous row left in the averages goes out with the next dump.
  sleep 1.1
  : > "$sums"
  taskset -c "$CLIENT_CORES" "$BIN/rpc_load" --port "$fes_port" "${mode[@]}" --connections "$conns" \
    --seconds "$ROW_SECONDS" "${tls[@]}" > "$work/client.log" 2>&1 &
  load=$!
  local after=0
  while kill -0 "$load" 2> /dev/null || ((after++ < 8)); do
    stamp=$(stat -c %y "$STATISTICS" 2> /dev/null || true)
    if [[ -n $stamp && $stamp != "$seen" ]]; then
      seen=$stamp
      grep "^MetadataResponseTime=" "$STATISTICS" >> "$sums" || true
    fi
    sleep 0.2
  done
  wait "$load" || { cat "$work/client.log" >&2; exit 1; }
  sed -n 's/.* protocol=\([^ ]*\) cipher=\([^ ]*\) .*/\1 \2/p' "$work/client.log" > "$work/negotiated"
  local rate p50
  rate=$(sed -n 's/.* \(requests\|cycles\)_per_s=\([0-9.]*\) .*/\2/p' "$work/client.log")
  p50=$(sed -n 's/.* p50_us=\([0-9.]*\) .*/\1/p' "$work/client.log")
  awk -F'[=/]' -v r="$rate" -v p="$p50" '{ s += $2; n += $3 } END { printf "%s %s %.1f\n", r, p, (n > 0 ? s / n / 1000 : 0) }' "$sums"
}

echo "metadata-bound rows: runs: $RUNS; seconds per run: $ROW_SECONDS; depth: $DEPTH; server cores: $SERVER_CORES (threads: $THREADS, mds_standin beside it); client cores: $CLIENT_CORES"
printf '\n%-4s %5s %-12s %-32s %12s %10s %16s\n' tls conns row negotiated "ops/s" "p50_us" "mds_time_us"
declare -A result
for version in $VERSIONS; do
  for conns in $CONNECTIONS; do
    for row in GetFileSize DeleteFile cycle; do
      rates=() p50s=() times=()
      for _ in $(seq 1 "$RUNS"); do
        read -r rate p50 mds <<< "$(run_row "$row" "$version" "$conns")"
        [[ -n $mds ]] || { echo "the $row run failed" >&2; exit 1; }
        rates+=("$rate") p50s+=("$p50") times+=("$mds")
      done
      rate=$(printf '%s\n' "${rates[@]}" | median)
      p50=$(printf '%s\n' "${p50s[@]}" | median)
      mds=$(printf '%s\n' "${times[@]}" | median)
      result[$version,$conns,$row]="$rate $p50 $mds"
      printf '%-4s %5s %-12s %-32s %12.0f %10.1f %16.1f\n' "$version" "$conns" "$row" \
        "$(cat "$work/negotiated")" "$rate" "$p50" "$mds"
    done
  done
done

echo
echo "ratios to GetFileSize (ops/s: of its requests/s; mds_time: MetadataResponseTime over its p50 latency)"
printf '%-4s %5s %-12s %10s %10s\n' tls conns row "ops/s" "mds_time"
for version in $VERSIONS; do
  for conns in $CONNECTIONS; do
    read -r base_rate base_p50 _ <<< "${result[$version,$conns,GetFileSize]}"
    for row in DeleteFile cycle; do
      read -r rate _ mds <<< "${result[$version,$conns,$row]}"
      awk -v v="$version" -v c="$conns" -v w="$row" -v a="$rate" -v b="$base_rate" -v m="$mds" \
        -v p="$base_p50" 'function r(n, q) { return q > 0 ? n / q : 0 }
         BEGIN { printf "%-4s %5s %-12s %10.3f %10.2f\n", v, c, w, r(a, b), r(m, p) }'
    done
  done
done
