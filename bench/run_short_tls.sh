#!/usr/bin/env bash
# The TLS rows of the short-request benchmark (bench/run_short.sh runs them after its own
# rows; this script runs them alone): front_end_server_demo's echo (16-byte body) over TLS with
# a client certificate, driven by rpc_load, beside nginx answering `return 200` on a
# keep-alive location, driven by wrk with a pipelining Lua script at the same depth; then the
# file server's GetFileSize of one file (front_end_server over the stand-in plug-in, its journal
# off), driven by rpc_load, beside nginx answering GET of an empty file in the same folder
# (open_file_cache off): an open and an fstat per request and no body, the nearest to one stat
# that wrk can drive (it waits for a body after a HEAD answer that announces one).
# The echo rows are the RPC floor of the GetFileSize rows. Last, the listing rows: the file
# server's GetFileInfoList of a folder of LIST_FILES files (stat of every one, answered as one
# sorted list) by rpc_load, beside nginx listing the same folder with `autoindex on` and
# `autoindex_format json` (which stats every entry too) fetched by wrk; TLS 1.3 only.
#
# Servers (TLS_SERVERS): demo (the echo), nginx (`return 200`), nginx_verify (`return 200`
# with `ssl_verify_client on` against the demo's CA and revocation list), fes (GetFileSize),
# nginx_file (GET of the empty file). Listing servers (LIST_SERVERS): fes_list, nginx_list.
#
#   bench/run_short_tls.sh [build/default/bin]
#
# Rows: TLS 1.0 AES128-SHA and TLS 1.3 TLS_AES_128_GCM_SHA256; shapes connections x requests
# in flight: 1x1, 1x64, 16x64, 500x1. Both servers run on SERVER_CORES with one worker per core
# (the demo: that many pool threads and one multiplexer unit); the load runs on LOAD_CORES.
# Connections stay open for the whole run. Each row also shows the protocol and cipher negotiated
# (rpc_load's own report; for wrk's rows an openssl s_client probe with wrk's settings before the
# first run) and the one-minute load average after its runs. Figures: requests/s, the 99th
# percentile of the latency (rpc_load's, and wrk's --latency distribution), and the server's CPU
# seconds (utime + stime of every server process, from /proc/<pid>/stat) per 100k requests, each
# the median of RUNS runs, then the ratios demo / nginx, fes / nginx_file and fes / demo.
#
# What differs between the two on purpose: wrk shows no client certificate, so nginx asks for
# none, while the demo requires and checks one. The nginx_verify rows take that difference away:
# nginx requires and verifies a client certificate (the same CA and revocation list as the
# demo's), and since wrk cannot show one, rpc_load drives it with its HTTP mode (the same
# pipelined GET, the same handshakes and certificate as its RPC rows); compare demo with
# nginx_verify for the fair figure, and with nginx for today's. wrk's pipeline writes `depth`
# requests and waits for all their answers before the next batch, while rpc_load sends a new
# request as each answer arrives. Both start their clocks before they connect, so the handshakes
# (500 of them in the 500x1 shape) count in the time and in the servers' CPU alike.
#
# A shape of more than 100 connections runs MANY_SECONDS_PER_RUN instead: its handshakes take
# a second or more of one server core, which must stay a small part of the run.
#
# Environment: RUNS (5), SECONDS_PER_RUN (2), MANY_SECONDS_PER_RUN (10), SERVER_CORES (0),
# LOAD_CORES (1-<last>), LOAD_THREADS (4), TLS_VERSIONS ("1.0 1.3"),
# TLS_SHAPES ("1x1 1x64 16x64 500x1"), TLS_SERVERS ("demo nginx nginx_verify fes nginx_file"),
# LIST_FILES (10000), LIST_SHAPES ("1x1 8x1"), LIST_SERVERS ("fes_list nginx_list"); an empty
# TLS_SERVERS or LIST_SERVERS leaves those rows out. The listing rows report listings per
# second and the server's CPU milliseconds per listing (medians of RUNS runs), then the ratio
# fes_list / nginx_list.
# Needs nginx and wrk (bench/install_peers.sh); certificates are made by
# config/make_certificates.sh in a temporary folder.
set -euo pipefail

BIN=${1:-build/default/bin}
RUNS=${RUNS:-5}
SECONDS_PER_RUN=${SECONDS_PER_RUN:-2}
MANY_SECONDS_PER_RUN=${MANY_SECONDS_PER_RUN:-10}
CORES=$(nproc)
SERVER_CORES=${SERVER_CORES:-0}
LOAD_CORES=${LOAD_CORES:-1-$((CORES - 1))}
LOAD_THREADS=${LOAD_THREADS:-4}
TLS_VERSIONS=${TLS_VERSIONS:-"1.0 1.3"}
TLS_SHAPES=${TLS_SHAPES:-"1x1 1x64 16x64 500x1"}
TLS_SERVERS=${TLS_SERVERS-"demo nginx nginx_verify fes nginx_file"}
LIST_FILES=${LIST_FILES:-10000}
LIST_SHAPES=${LIST_SHAPES:-"1x1 8x1"}
LIST_SERVERS=${LIST_SERVERS-"fes_list nginx_list"}
ROOT=$(cd "$(dirname "$0")/.." && pwd)
TICKS=$(getconf CLK_TCK)

for program in front_end_server_demo front_end_server rpc_load test_client_cli; do
  [[ -x $BIN/$program ]] || { echo "missing $BIN/$program: build the default preset" >&2; exit 1; }
done
for tool in nginx wrk taskset ss openssl timeout; do
  command -v "$tool" > /dev/null || { echo "missing $tool: run bench/install_peers.sh" >&2; exit 1; }
done
ulimit -n 65536 2> /dev/null || ulimit -n "$(ulimit -Hn)"

# The number of cores in a taskset list such as "0", "0-1" or "0,2-3".
core_count() {
  local total=0 part
  for part in ${1//,/ }; do
    if [[ $part == *-* ]]; then
      total=$((total + ${part#*-} - ${part%-*} + 1))
    else
      total=$((total + 1))
    fi
  done
  echo "$total"
}
SERVER_THREADS=$(core_count "$SERVER_CORES")

work=$(mktemp -d)
server_pid=
stop_tls_server() {
  # Command substitutions run the EXIT trap too: only the script itself owns the server.
  [[ $BASHPID == "$$" ]] || return 0
  if [[ -n $server_pid ]]; then
    kill -TERM "$server_pid" 2> /dev/null || true
    wait "$server_pid" 2> /dev/null || true
    server_pid=
  fi
}
cleanup() {
  [[ $BASHPID == "$$" ]] || return 0
  stop_tls_server
  rm -rf "$work"
}
trap cleanup EXIT
"$ROOT/config/make_certificates.sh" "$work/pki" > /dev/null
PKI=$work/pki
# The one file whose size is asked: the certificate's user "client1" sees the folder client1/ of
# the stand-in's root; nginx serves the empty file e beside it as /client1/e.
FILE_ROOT=$work/root
mkdir -p "$FILE_ROOT/client1"
head -c 1000 /dev/zero > "$FILE_ROOT/client1/f"
: > "$FILE_ROOT/client1/e"
# nginx's workers drop root's rights: the private temporary folder must let them reach the file.
chmod a+rx "$work" "$FILE_ROOT" "$FILE_ROOT/client1"
chmod a+r "$FILE_ROOT/client1/f" "$FILE_ROOT/client1/e"
# The listed folder: LIST_FILES files of 100 bytes, client1's prefix "list", nginx's
# /client1/list/. Written just now, their inodes are in the cache for both servers.
mkdir -p "$FILE_ROOT/client1/list"
python3 -c '
import os, sys
folder, count = sys.argv[1], int(sys.argv[2])
for i in range(count):
    with open(os.path.join(folder, "file%06d" % i), "wb") as f:
        f.write(b"x" * 100)
' "$FILE_ROOT/client1/list" "$LIST_FILES"
chmod -R a+rX "$FILE_ROOT/client1/list"
PLUGIN=$(cd "$BIN/.." && pwd)/lib/libfesfs_standin.so
[[ -f $PLUGIN ]] || { echo "missing $PLUGIN: build the default preset" >&2; exit 1; }

median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
field() { sed -n "s/.*\b$1=\([0-9.e+-]*\).*/\1/p" <<< "$2"; }
# word <name> <line>: the value of name=value when it is not a number (a protocol, a cipher).
word() { sed -n "s/.*\b$1=\([^ ]*\).*/\1/p" <<< "$2"; }
load1() { cut -d' ' -f1 /proc/loadavg; }
# What wrk negotiates with the running server: its OpenSSL settings, probed once by s_client.
probe_protocol() {
  local out
  out=$(OPENSSL_CONF=$work/wrk_openssl.cnf timeout 10 openssl s_client -brief \
    -connect "127.0.0.1:$port" < /dev/null 2>&1 || true)
  echo "$(sed -n 's/^Protocol version: *//p' <<< "$out" | head -n 1)/$(sed -n 's/^Cipher[a-z]*: *//p' <<< "$out" | head -n 1)"
}
# The CPU seconds of a process and of its children (nginx's workers).
cpu_seconds() {
  local pid total=0
  for pid in "$1" $(pgrep -P "$1" || true); do
    total=$(awk -v t="$TICKS" -v s="$total" '{ sub(/.*\) /, ""); print s + ($12 + $13) / t }' "/proc/$pid/stat")
  done
  echo "$total"
}
# A port the kernel hands out now; the server binds it a moment later.
free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}
wait_listening() {
  for _ in $(seq 1 1000); do
    ss -ltn 2> /dev/null | grep -q "127.0.0.1:$1 " && return 0
    kill -0 "$server_pid" 2> /dev/null || return 1
    sleep 0.01
  done
  return 1
}

# The demo's configuration: the sample's, with the port, the bench's certificates, one pool
# thread per server core (and the default single multiplexer unit) and warnings only on the
# standard output. With a second argument "fes", also the stand-in plug-in over FILE_ROOT, its
# journal off, and a metadata server nobody listens on (GetFileSize never asks one), for
# front_end_server.
demo_config() {
  local plugin=""
  if [[ ${2:-} == fes ]]; then
    plugin="<FesfsPluginPath>$PLUGIN</FesfsPluginPath>
    <FesfsParams>root=$FILE_ROOT;threads=$SERVER_THREADS</FesfsParams>
    <SampleSize><K>2048</K></SampleSize>
    <MetadataServers><Item>127.0.0.1:1</Item></MetadataServers>
    <MdsCatchingPeriod><Minutes>10</Minutes></MdsCatchingPeriod>"
  fi
  cat > "$work/demo.xml" << EOF
<?xml version="1.0" encoding="UTF-8"?>
<KestrovaSystemConfiguration>
  <FrontEndServer>
    <MaxFiles>4096</MaxFiles>
    <ThreadCount>$SERVER_THREADS</ThreadCount>
    $plugin
    <LoggingSettings>
      <Cout>
        <Filter><Severity><Normal>Raredump</Normal><Errors>Warning</Errors></Severity></Filter>
      </Cout>
    </LoggingSettings>
    <InternetInterface>127.0.0.1:$1</InternetInterface>
    <KeepConnectionTime><Minutes>5</Minutes></KeepConnectionTime>
    <RequestTimeout><Seconds>30</Seconds></RequestTimeout>
    <Security>
      <CertificatePath>$PKI/server.pem</CertificatePath>
      <CheckFilesReloadPeriod><Minutes>10</Minutes></CheckFilesReloadPeriod>
      <CheckFiles>
        <Pair>
          <Certificate>$PKI/ca.crt</Certificate>
          <RevocationList>$PKI/ca.crl</RevocationList>
        </Pair>
      </CheckFiles>
    </Security>
    <Statistic>
      <DumpFileName>$work/statistics.txt</DumpFileName>
      <DumpPeriod><Minutes>10</Minutes></DumpPeriod>
      <Filter><Chain><Last/></Chain></Filter>
    </Statistic>
  </FrontEndServer>
</KestrovaSystemConfiguration>
EOF
}

# nginx <version>: its configuration for one row, under its own prefix.
nginx_config() {
  local protocols ciphers
  if [[ $2 == 1.0 ]]; then
    protocols=TLSv1
  else
    protocols=TLSv1.3
  fi
  ciphers="AES128-SHA:@SECLEVEL=0"
  local location="location / { return 200; }"
  # The same client check as the demo's: a certificate is required and verified against its
  # CA and revocation list.
  local verify=""
  [[ ${3:-} == verify ]] && verify="ssl_verify_client on;
    ssl_client_certificate $PKI/ca.crt;
    ssl_crl $PKI/ca.crl;"
  # The empty file, looked up on every request as the plug-in's stat is.
  [[ ${3:-} == file ]] && location="location / { root $FILE_ROOT; open_file_cache off; }"
  # The folder's listing as JSON: every entry statted on every request.
  [[ ${3:-} == list ]] &&
    location="location / { root $FILE_ROOT; open_file_cache off; autoindex on; autoindex_format json; }"
  mkdir -p "$work/nginx/logs"
  cat > "$work/nginx/nginx.conf" << EOF
worker_processes $SERVER_THREADS;
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/logs/error.log warn;
events {
  worker_connections 4096;
}
http {
  access_log off;
  keepalive_timeout 300s;
  keepalive_requests 1000000000;
  server {
    listen 127.0.0.1:$1 ssl;
    ssl_certificate $PKI/server.pem;
    ssl_certificate_key $PKI/server.pem;
    ssl_protocols $protocols;
    ssl_ciphers $ciphers;
    ssl_conf_command Ciphersuites TLS_AES_128_GCM_SHA256;
    ssl_session_cache off;
    $verify
    $location
  }
}
EOF
}

# wrk's OpenSSL settings for one row: it names no version or cipher itself.
wrk_openssl_config() {
  local protocol=TLSv1.3
  [[ $1 == 1.0 ]] && protocol=TLSv1
  cat > "$work/wrk_openssl.cnf" << EOF
openssl_conf = openssl_init
[openssl_init]
ssl_conf = ssl_sect
[ssl_sect]
system_default = system_default_sect
[system_default_sect]
MinProtocol = $protocol
MaxProtocol = $protocol
CipherString = AES128-SHA:@SECLEVEL=0
Ciphersuites = TLS_AES_128_GCM_SHA256
EOF
}

# After wrk's pipeline example: each write carries `depth` requests.
cat > "$work/pipeline.lua" << 'EOF'
init = function(args)
  local depth = tonumber(args[1]) or 1
  local method = args[2] or "GET"
  local path = args[3] or "/"
  local requests = {}
  for i = 1, depth do
    requests[i] = wrk.format(method, path)
  end
  batch = table.concat(requests)
end

request = function()
  return batch
end
EOF

# start_tls_server demo|nginx|fes|nginx_file <version>: on SERVER_CORES; sets port once it
# listens.
start_tls_server() {
  port=$(free_port)
  if [[ $1 == demo ]]; then
    demo_config "$port"
    taskset -c "$SERVER_CORES" "$BIN/front_end_server_demo" --config-file="$work/demo.xml" \
      > "$work/server.log" 2>&1 &
  elif [[ $1 == fes || $1 == fes_list ]]; then
    demo_config "$port" fes
    taskset -c "$SERVER_CORES" "$BIN/front_end_server" --config-file="$work/demo.xml" \
      > "$work/server.log" 2>&1 &
  else
    local kind=""
    [[ $1 == nginx_file ]] && kind=file
    [[ $1 == nginx_list ]] && kind=list
    [[ $1 == nginx_verify ]] && kind=verify
    nginx_config "$port" "$2" "$kind"
    taskset -c "$SERVER_CORES" nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" \
      > "$work/server.log" 2>&1 &
  fi
  server_pid=$!
  if ! wait_listening "$port"; then
    echo "server $1 did not start:" >&2
    cat "$work/server.log" >&2
    [[ $1 == nginx* ]] && cat "$work/nginx/logs/error.log" >&2
    exit 1
  fi
  if [[ $1 == fes || $1 == fes_list ]]; then
    # The file server registers its requests just after it listens: the first size answered
    # says they are there.
    for _ in $(seq 1 200); do
      "$BIN/test_client_cli" --tls 1.3 --certificate "$PKI/client.crt" --key "$PKI/client.key" \
        stat "127.0.0.1:$port" f > /dev/null 2>&1 && return 0
      sleep 0.02
    done
    echo "the file server does not answer:" >&2
    cat "$work/server.log" >&2
    exit 1
  fi
  if [[ $1 == demo ]]; then
    # The demo registers its request types just after it listens: the first echo answered
    # says they are there.
    for _ in $(seq 1 200); do
      "$BIN/test_client_cli" --tls 1.3 --certificate "$PKI/client.crt" --key "$PKI/client.key" \
        echo "127.0.0.1:$port" ready > /dev/null 2>&1 && return 0
      sleep 0.02
    done
    echo "the demo server does not answer:" >&2
    cat "$work/server.log" >&2
    exit 1
  fi
}

# The microseconds of a wrk latency such as "830.00us", "1.25ms" or "1.01s".
wrk_us() {
  awk '{ v = $1 + 0; if ($1 ~ /us$/) print v; else if ($1 ~ /ms$/) print v * 1000;
         else if ($1 ~ /m$/) print v * 60e6; else print v * 1e6 }' <<< "$1"
}

# drive demo|nginx|nginx_verify|fes|nginx_file <version> <connections> <depth>: one measured
# run; prints "requests requests/s p99_us protocol/cipher" (the last "-" for wrk's rows).
drive() {
  local threads=$LOAD_THREADS report seconds=$SECONDS_PER_RUN
  (($3 > 100)) && seconds=$MANY_SECONDS_PER_RUN
  ((threads > $3)) && threads=$3
  if [[ $1 == demo || $1 == fes || $1 == fes_list || $1 == nginx_verify ]]; then
    local cipher=(--ciphers AES128-SHA) request=(--payload 12)
    [[ $2 == 1.3 ]] && cipher=(--suites TLS_AES_128_GCM_SHA256)
    [[ $1 == fes ]] && request=(--request size --path f)
    [[ $1 == fes_list ]] && request=(--request list --prefix list)
    [[ $1 == nginx_verify ]] && request=(--request http --path /)
    report=$(taskset -c "$LOAD_CORES" "$BIN/rpc_load" --port "$port" --connections "$3" \
      --depth "$4" --threads "$threads" --seconds "$seconds" "${request[@]}" \
      --tls "$2" "${cipher[@]}" --certificate "$PKI/client.crt" --key "$PKI/client.key")
    echo "$(field requests "$report") $(field requests_per_s "$report") $(field p99_us "$report") $(word protocol "$report")/$(word cipher "$report")"
  else
    local method=(GET /)
    [[ $1 == nginx_file ]] && method=(GET /client1/e)
    [[ $1 == nginx_list ]] && method=(GET /client1/list/)
    report=$(OPENSSL_CONF=$work/wrk_openssl.cnf taskset -c "$LOAD_CORES" wrk -t "$threads" \
      -c "$3" -d "${seconds}s" --timeout 30s --latency -s "$work/pipeline.lua" \
      "https://127.0.0.1:$port/" -- "$4" "${method[@]}")
    if grep -q "Non-2xx\|Socket errors" <<< "$report"; then
      echo "wrk saw errors:" >&2
      echo "$report" >&2
      exit 1
    fi
    local p99
    p99=$(wrk_us "$(awk '$1 == "99%" { print $2 }' <<< "$report")")
    echo "$(awk '/requests in/ { print $1 }' <<< "$report") $(awk '/^Requests\/sec:/ { print $2 }' <<< "$report") ${p99:-0} -"
  fi
}

echo "TLS rows: cores: $CORES; servers on $SERVER_CORES ($SERVER_THREADS workers), load on $LOAD_CORES ($LOAD_THREADS threads at most); runs: $RUNS x ${SECONDS_PER_RUN}s (${MANY_SECONDS_PER_RUN}s above 100 connections)"
printf '\n%-4s %-7s %-12s %12s %10s %16s  %-32s %6s\n' tls shape server "req/s" "p99_us" \
  "cpu_s/100k_req" "negotiated" load1
declare -A tls_result
for version in $TLS_VERSIONS; do
  wrk_openssl_config "$version"
  for shape in $TLS_SHAPES; do
    connections=${shape%x*}
    depth=${shape#*x}
    for server in $TLS_SERVERS; do
      rates=() cpus=() p99s=()
      negotiated=
      for _ in $(seq 1 "$RUNS"); do
        start_tls_server "$server" "$version"
        # wrk tells no protocol: probed before the measure, so its handshake is not counted.
        [[ -z $negotiated && $server == nginx* && $server != nginx_verify ]] &&
          negotiated=$(probe_protocol)
        before=$(cpu_seconds "$server_pid")
        report=$(drive "$server" "$version" "$connections" "$depth") || exit 1
        read -r count rate p99 proto <<< "$report"
        after=$(cpu_seconds "$server_pid")
        stop_tls_server
        [[ ${proto:--} != - ]] && negotiated=$proto
        rates+=("$rate")
        p99s+=("${p99:-0}")
        cpus+=("$(awk -v a="$after" -v b="$before" -v n="$count" 'BEGIN { printf "%.4f", (n > 0 ? (a - b) * 1e5 / n : 0) }')")
      done
      rate=$(printf '%s\n' "${rates[@]}" | median)
      cpu=$(printf '%s\n' "${cpus[@]}" | median)
      p99=$(printf '%s\n' "${p99s[@]}" | median)
      tls_result[$version,$shape,$server]="$rate $cpu $p99"
      printf '%-4s %-7s %-12s %12.0f %10.1f %16.4f  %-32s %6s\n' "$version" "$shape" "$server" \
        "$rate" "$p99" "$cpu" "${negotiated:-?}" "$(load1)"
    done
  done
done

# ratios <a> <b>: the rows of server a over those of server b, when both ran.
ratios() {
  [[ " $TLS_SERVERS " == *" $1 "* && " $TLS_SERVERS " == *" $2 "* ]] || return 0
  echo
  echo "ratios $1 / $2 (req/s: above 1 is faster; p99 and cpu per request: below 1 is better)"
  printf '%-4s %-7s %8s %8s %8s\n' tls shape "req/s" "p99" "cpu/req"
  for version in $TLS_VERSIONS; do
    for shape in $TLS_SHAPES; do
      read -r ar ac ap <<< "${tls_result[$version,$shape,$1]}"
      read -r br bc bp <<< "${tls_result[$version,$shape,$2]}"
      awk -v v="$version" -v s="$shape" -v a="$ar" -v b="$br" -v c="$ac" -v d="$bc" -v e="$ap" \
        -v f="$bp" 'function r(x, y) { return y > 0 ? x / y : 0 }
         BEGIN { printf "%-4s %-7s %8.2f %8.2f %8.2f\n", v, s, r(a, b), r(e, f), r(c, d) }'
    done
  done
}
ratios demo nginx
ratios demo nginx_verify
ratios fes nginx_file
ratios fes demo

# The listing rows: TLS 1.3, one listing in flight per connection.
if [[ -n $LIST_SERVERS ]]; then
  echo
  echo "listing rows: a folder of $LIST_FILES files, TLS 1.3 TLS_AES_128_GCM_SHA256"
  printf '%-4s %-7s %-10s %12s %10s %16s  %-32s %6s\n' tls shape server "listings/s" "p99_us" \
    "cpu_ms/listing" "negotiated" load1
  wrk_openssl_config 1.3
  declare -A list_result
  for shape in $LIST_SHAPES; do
    connections=${shape%x*}
    depth=${shape#*x}
    for server in $LIST_SERVERS; do
      rates=() cpus=() p99s=()
      negotiated=
      for _ in $(seq 1 "$RUNS"); do
        start_tls_server "$server" 1.3
        [[ -z $negotiated && $server == nginx_list ]] && negotiated=$(probe_protocol)
        before=$(cpu_seconds "$server_pid")
        report=$(drive "$server" 1.3 "$connections" "$depth") || exit 1
        read -r count rate p99 proto <<< "$report"
        after=$(cpu_seconds "$server_pid")
        stop_tls_server
        [[ ${proto:--} != - ]] && negotiated=$proto
        rates+=("$rate")
        p99s+=("${p99:-0}")
        cpus+=("$(awk -v a="$after" -v b="$before" -v n="$count" 'BEGIN { printf "%.4f", (n > 0 ? (a - b) * 1e3 / n : 0) }')")
      done
      rate=$(printf '%s\n' "${rates[@]}" | median)
      cpu=$(printf '%s\n' "${cpus[@]}" | median)
      p99=$(printf '%s\n' "${p99s[@]}" | median)
      list_result[$shape,$server]="$rate $cpu"
      printf '%-4s %-7s %-10s %12.1f %10.1f %16.4f  %-32s %6s\n' 1.3 "$shape" "$server" "$rate" \
        "$p99" "$cpu" "${negotiated:-?}" "$(load1)"
    done
  done
  if [[ " $LIST_SERVERS " == *" fes_list "* && " $LIST_SERVERS " == *" nginx_list "* ]]; then
    echo
    echo "ratios fes_list / nginx_list (listings/s: above 1 is faster; cpu per listing: below 1 is better)"
    printf '%-4s %-7s %10s %14s\n' tls shape "listings/s" "cpu/listing"
    for shape in $LIST_SHAPES; do
      read -r ar ac <<< "${list_result[$shape,fes_list]}"
      read -r br bc <<< "${list_result[$shape,nginx_list]}"
      awk -v s="$shape" -v a="$ar" -v b="$br" -v c="$ac" -v d="$bc" \
        'function r(x, y) { return y > 0 ? x / y : 0 }
         BEGIN { printf "%-4s %-7s %10.2f %14.2f\n", "1.3", s, r(a, b), r(c, d) }'
    done
  fi
fi
