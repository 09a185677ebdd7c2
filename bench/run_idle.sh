#!/usr/bin/env bash
# Idle connections against the file server (front_end_server over the stand-in plug-in, its
# root on TMPFS, no metadata server needed), over TLS with the client certificate.
#
# Memory rows: for each count of COUNTS, a fresh server answers one GetFileSize on one
# connection (so that what is made once is made), its resident size is read (VmRSS of
# /proc/<pid>/status), then rpc_load's idle mode opens that many TLS connections, sends one
# GetFileSize on each and holds them open and silent; once every one is answered and the server
# has settled, its resident size is read again. Printed: the growth per connection in KiB (the
# goal is at most 32), the median of RUNS runs.
#
# Busy rows: one client alone, then the same client while HELD idle connections (each after one
# request) are held open: ReadFile of READ_BYTES of one file (rpc_load's read mode, one
# connection) in MB/s, and GetFileSize of one file (one connection, depth 1, ROW_SECONDS long) in
# requests per second. Printed: the medians of RUNS runs and the ratios held / alone (the goal
# is at least 0.9).
#
# "MaxFiles" is raised to hold every connection, and "KeepConnectionTime" to an hour, so that
# no idle connection is closed while it is measured.
#
#   bench/run_idle.sh [build/default/bin]
#
# Environment: RUNS (5), COUNTS ("1000 2000 5000 10000"), HELD (10000), READ_BYTES (268435456),
# ROW_SECONDS (5), VERSION (1.3: TLS 1.3 with TLS_AES_128_GCM_SHA256; 1.0: AES128-SHA), THREADS
# (1: the server's threads), SERVER_CORES (2), CLIENT_CORES (3: the busy client), IDLE_CORES
# (4: the holder of the idle connections, on 4 threads), TMPFS (/dev/shm), SECTIONS ("memory
# busy"). Needs the default preset's front_end_server, rpc_load and stand-in plug-in; the
# holder raises its open-files limit to the hard limit, which must exceed the count.
set -euo pipefail

BIN=${1:-build/default/bin}
RUNS=${RUNS:-5}
COUNTS=${COUNTS:-"1000 2000 5000 10000"}
HELD=${HELD:-10000}
READ_BYTES=${READ_BYTES:-268435456}
ROW_SECONDS=${ROW_SECONDS:-5}
VERSION=${VERSION:-1.3}
THREADS=${THREADS:-1}
SERVER_CORES=${SERVER_CORES:-2}
CLIENT_CORES=${CLIENT_CORES:-3}
IDLE_CORES=${IDLE_CORES:-4}
TMPFS=${TMPFS:-/dev/shm}
SECTIONS=${SECTIONS:-"memory busy"}
ROOT=$(cd "$(dirname "$0")/.." && pwd)

for program in front_end_server rpc_load; do
  [[ -x $BIN/$program ]] || { echo "missing $BIN/$program: build the default preset" >&2; exit 1; }
done
PLUGIN=$(cd "$BIN/.." && pwd)/lib/libfesfs_standin.so
[[ -f $PLUGIN ]] || { echo "missing $PLUGIN: build the default preset" >&2; exit 1; }
for tool in taskset ss openssl; do
  command -v "$tool" > /dev/null || { echo "missing $tool" >&2; exit 1; }
done

has_section() { [[ " $SECTIONS " == *" $1 "* ]]; }
# The most connections held at once; the server's "MaxFiles" leaves room for its own files. A
# process may raise its soft limit up to the hard one only.
largest=0
has_section busy && largest=$HELD
if has_section memory; then
  for count in $COUNTS; do ((count > largest)) && largest=$count; done
fi
max_files=$((largest + 1024))
if (($(ulimit -Hn) < max_files)); then
  echo "the hard open-files limit ($(ulimit -Hn)) is below $max_files, for $largest connections" >&2
  exit 1
fi

work=$(mktemp -d)
shm=$(mktemp -d -p "$TMPFS")
server_pid=
holder_pid=
cleanup() {
  [[ $BASHPID == "$$" ]] || return 0
  local pid
  for pid in "$holder_pid" "$server_pid"; do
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
head -c "$READ_BYTES" /dev/urandom > "$shm/root/client1/f"
echo small > "$shm/root/client1/s"

if [[ $VERSION == 1.0 ]]; then
  TLS=(--tls 1.0 --ciphers AES128-SHA)
else
  TLS=(--tls 1.3 --suites TLS_AES_128_GCM_SHA256)
fi
TLS+=(--certificate "$PKI/client.crt" --key "$PKI/client.key")
port=$((20000 + RANDOM % 20000))
median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
rss_kib() { awk '/^VmRSS:/ { print $2 }' "/proc/$1/status"; }

# start_server: a fresh server on SERVER_CORES; sets server_pid and port.
start_server() {
  port=$((port + 8))
  cat > "$work/fes.xml" << EOF
<?xml version="1.0" encoding="UTF-8"?>
<KestrovaSystemConfiguration>
  <FrontEndServer>
    <MaxFiles>$max_files</MaxFiles>
    <ThreadCount>$THREADS</ThreadCount>
    <FesfsPluginPath>$PLUGIN</FesfsPluginPath>
    <FesfsParams>root=$shm/root</FesfsParams>
    <SampleSize><K>2048</K></SampleSize>
    <MetadataServers><Item>127.0.0.1:1</Item></MetadataServers>
    <MdsCatchingPeriod><Minutes>10</Minutes></MdsCatchingPeriod>
    <LoggingSettings>
      <Cout><Filter><Severity><Normal>Raredump</Normal><Errors>Warning</Errors></Severity></Filter></Cout>
    </LoggingSettings>
    <InternetInterface>127.0.0.1:$port</InternetInterface>
    <KeepConnectionTime><Hours>1</Hours></KeepConnectionTime>
    <RequestTimeout><Seconds>120</Seconds></RequestTimeout>
    <Security>
      <CertificatePath>$PKI/server.pem</CertificatePath>
      <CheckFilesReloadPeriod><Minutes>10</Minutes></CheckFilesReloadPeriod>
      <CheckFiles><Pair><Certificate>$PKI/ca.crt</Certificate><RevocationList>$PKI/ca.crl</RevocationList></Pair></CheckFiles>
    </Security>
    <Statistic>
      <DumpFileName>$work/statistics.txt</DumpFileName>
      <DumpPeriod><Minutes>10</Minutes></DumpPeriod>
      <Filter><Chain><Last/></Chain></Filter>
    </Statistic>
  </FrontEndServer>
</KestrovaSystemConfiguration>
EOF
  taskset -c "$SERVER_CORES" "$BIN/front_end_server" --config-file="$work/fes.xml" \
    > "$work/fes.log" 2>&1 &
  server_pid=$!
  for _ in $(seq 1 1000); do
    grep -q "Started." "$work/fes.log" && return 0
    kill -0 "$server_pid" 2> /dev/null || break
    sleep 0.01
  done
  echo "the server did not start:" >&2
  cat "$work/fes.log" >&2
  exit 1
}

stop_server() {
  kill -TERM "$server_pid" 2> /dev/null || true
  wait "$server_pid" || { echo "the server ended with status $?:" >&2; cat "$work/fes.log" >&2; exit 1; }
  server_pid=
}

# hold <count>: rpc_load's idle mode on IDLE_CORES, until every connection has been answered.
hold() {
  : > "$work/holder.log"
  taskset -c "$IDLE_CORES" "$BIN/rpc_load" --port "$port" --request idle --path s \
    --connections "$1" --threads 4 --seconds 3600 "${TLS[@]}" > "$work/holder.log" 2>&1 &
  holder_pid=$!
  for _ in $(seq 1 12000); do
    grep -q "^held=" "$work/holder.log" && return 0
    kill -0 "$holder_pid" 2> /dev/null || break
    sleep 0.01
  done
  echo "the idle connections were not all answered:" >&2
  cat "$work/holder.log" >&2
  exit 1
}

release() {
  kill -TERM "$holder_pid" 2> /dev/null || true
  wait "$holder_pid" 2> /dev/null || true
  holder_pid=
}

# The server's resident size once it has stopped growing (two readings 0.5 s apart alike
# within 1%, at most 10 s).
settled_rss() {
  local last now
  last=$(rss_kib "$server_pid")
  for _ in $(seq 1 20); do
    sleep 0.5
    now=$(rss_kib "$server_pid")
    if awk -v a="$last" -v b="$now" 'BEGIN { exit !(b - a < a / 100 && a - b < a / 100) }'; then
      break
    fi
    last=$now
  done
  echo "$now"
}

size_row() {
  taskset -c "$CLIENT_CORES" "$BIN/rpc_load" --port "$port" --request size --path s \
    --seconds "$1" "${TLS[@]}" > "$work/client.log" 2>&1 || { cat "$work/client.log" >&2; exit 1; }
  sed -n 's/.* requests_per_s=\([0-9.]*\) .*/\1/p' "$work/client.log"
}

read_row() {
  taskset -c "$CLIENT_CORES" "$BIN/rpc_load" --port "$port" --request read --path f \
    --size "$READ_BYTES" --seconds 600 "${TLS[@]}" > "$work/client.log" 2>&1 ||
    { cat "$work/client.log" >&2; exit 1; }
  sed -n 's/.* MB_per_s=\([0-9.]*\) .*/\1/p' "$work/client.log"
}

echo "idle connections: TLS $VERSION; runs: $RUNS; server cores: $SERVER_CORES (threads: $THREADS); client cores: $CLIENT_CORES; holder cores: $IDLE_CORES"

if has_section memory; then
  printf '\n%8s %12s %12s %14s\n' conns "rss_KiB" "grown_KiB" "KiB_per_conn"
  for count in $COUNTS; do
    per=() base_rss=() held_rss=()
    for _ in $(seq 1 "$RUNS"); do
      start_server
      size_row 0.2 > /dev/null
      before=$(settled_rss)
      hold "$count"
      after=$(settled_rss)
      release
      stop_server
      per+=("$(awk -v a="$before" -v b="$after" -v n="$count" 'BEGIN { printf "%.2f", (b - a) / n }')")
      base_rss+=("$before") held_rss+=("$after")
    done
    rss=$(printf '%s\n' "${held_rss[@]}" | median)
    base=$(printf '%s\n' "${base_rss[@]}" | median)
    printf '%8s %12s %12s %14.2f\n' "$count" "$rss" "$((${rss%.*} - ${base%.*}))" \
      "$(printf '%s\n' "${per[@]}" | median)"
  done
fi

if has_section busy; then
  start_server
  # The negotiation, from one short run.
  size_row 0.2 > /dev/null
  echo "negotiated: $(sed -n 's/.* protocol=\([^ ]*\) cipher=\([^ ]*\) .*/\1 \2/p' "$work/client.log")"
  reads_alone=() sizes_alone=() reads_held=() sizes_held=()
  for _ in $(seq 1 "$RUNS"); do
    reads_alone+=("$(read_row)")
    sizes_alone+=("$(size_row "$ROW_SECONDS")")
    hold "$HELD"
    reads_held+=("$(read_row)")
    sizes_held+=("$(size_row "$ROW_SECONDS")")
    release
  done
  stop_server
  read_alone=$(printf '%s\n' "${reads_alone[@]}" | median)
  read_held=$(printf '%s\n' "${reads_held[@]}" | median)
  size_alone=$(printf '%s\n' "${sizes_alone[@]}" | median)
  size_held=$(printf '%s\n' "${sizes_held[@]}" | median)
  printf '\n%-22s %14s %14s %8s\n' "busy client" alone "$HELD idle" ratio
  awk -v a="$read_alone" -v b="$read_held" -v c="$size_alone" -v d="$size_held" \
    'function r(n, q) { return q > 0 ? n / q : 0 }
     BEGIN {
       printf "%-22s %14.1f %14.1f %8.2f\n", "ReadFile MB/s", a, b, r(b, a)
       printf "%-22s %14.0f %14.0f %8.2f\n", "GetFileSize requests/s", c, d, r(d, c)
     }'
fi
