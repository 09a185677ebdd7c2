#!/usr/bin/env bash
# The TLS stream benchmark: tls_stream (a receiver and a sender over the system's own TLS
# socket) beside socat at the same protocol version and cipher, both sides of each on the same
# disjoint cores (receiver cores, sender cores), over loopback. Rows: TLS 1.0 AES128-SHA and
# TLS 1.3 TLS_AES_128_GCM_SHA256, writes of 256 KiB and 2 MiB, over 1 and 8 connections (the
# bytes shared among them). The limit row is one core's AES-128-GCM rate on 16 KiB records
# (openssl speed). Every figure is the median of RUNS runs.
#
# The plain TCP rows: rpc_demo_server receiving TCP_BYTES on the demo sample type without echo,
# from test_client_cli's samples mode (one long request per connection, frames of 256 KiB and
# 2 MiB), beside iperf3 with -l of the same sizes (at most 1 MiB, iperf3's own limit) and -P of
# the same connection counts. Each server runs for the whole section on RECEIVER_CORES, each
# sender on SENDER_CORES. MB/s: the bytes over the sender's run; server CPU s/GB: the server's
# user and system time during the run (from /proc/<pid>/stat, in clock ticks), per 1e9 bytes.
#
# The ReadFile rows (section "read"): the file server (front_end_server over the stand-in
# plug-in, its journal off) streams READ_BYTES of one file, already in the page cache, to
# rpc_load's read mode (the range split among the connections, one ReadFile each), with
# SampleSize set to each size of WRITES, over TLS 1.0 AES128-SHA and TLS 1.3, 1 and 8
# connections; beside it, with the same sizes and shares, socat sending the file from
# OPENSSL-LISTEN (-b at the sample size: a TLS relay, for reference only) and nginx serving it
# over HTTPS with the client certificate required (the same CA and revocation list) and sendfile
# off (output_buffers of the sample size), fetched by rpc_load's http-get mode (the same client
# code as the fes rows: one ranged GET per connection); curl fetches the whole file once per
# nginx start as a cross-check. The server runs on RECEIVER_CORES, the clients on SENDER_CORES. MB/s: the bytes over the clients' run;
# server CPU s/GB: the server's user and system time (with its children) during the run, from
# /proc/<pid>/stat, per 1e9 bytes. Before the fes rows of each size, test_client_cli get
# fetches the whole file as a cross-check. Then the ratios fes / socat and fes / nginx.
#
# The CreateFile rows: front_end_server (over the stand-in plug-in, its root on tmpfs, no journal,
# and the stand-in metadata server) on RECEIVER_CORES receives CREATE_BYTES per run from
# rpc_load's create mode on SENDER_CORES: each connection takes an exclusive lock on a file of
# its own and writes its share with one CreateFile in samples of each of WRITES, over each of
# CONNECTIONS and VERSIONS. Beside each row, tls_floor: one thread per connection doing only
# the TLS reads into a buffer of the same size and the writes to a file on the same tmpfs, on
# the same cores. MB/s: the bytes over the sender's run; server CPU s/GB as above (for the floor,
# its receiver's own user and system time); appends/GiB: the samples the plug-in appended, per
# GiB (for the floor, its buffers per GiB). Then nginx PUT of the same bytes (WebDAV PUT,
# the client certificate required with the same CA and revocation list, sendfile off, its files
# and body buffers on the same tmpfs, client_body_buffer_size the sample size), loaded by
# rpc_load's http-put mode (one PUT per connection, the body written in pieces of the sample
# size); curl PUTs one small file per nginx start as a cross-check. The summary gives the
# server's figures as ratios to the floor's and to nginx PUT's. NGINX=0 leaves the nginx PUT
# rows out.
#
#   bench/run_stream.sh [build/default/bin]
#
# Environment: RUNS (5), BYTES per run (268435456: 256 MiB keeps the whole script to a few
# minutes on a shared machine; BYTES=1073741824 gives 1 GiB rows), RECEIVER_CORES (2), SENDER_CORES (3),
# THREADS and UNITS of each tls_stream side and of rpc_demo_server (1, 1), VERSIONS ("1.0 1.3"),
# WRITES ("262144 2097152"), CONNECTIONS ("1 8"), SECTIONS ("tls tcp read create": which rows
# to run), TCP_BYTES per plain TCP run (1073741824), READ_BYTES, the file of the ReadFile rows
# (1073741824), READ_SERVERS ("fes socat nginx"), CREATE_BYTES per CreateFile run (1073741824),
# TMPFS (/dev/shm: a tmpfs for the plug-in's root and the floor's files).
#
# The AppendFile rows (SECTIONS="append", not run by default): front_end_server over the
# stand-in plug-in (its journal on, to count the plug-in's appends) on RECEIVER_CORES receives
# APPEND_BYTES (1073741824) per run from rpc_load's append mode on SENDER_CORES: data messages
# of 64 KiB ending in one flush, SampleSize 2 MiB, "FlushTimeout" 0 and 10 s (FLUSH_TIMEOUTS,
# in seconds), over CONNECTIONS, at each TLS version of VERSIONS (1.0 with AES128-SHA), the
# stand-in's root on TMPFS. Columns: MB/s, the server's CPU seconds per GB (from
# /proc/<pid>/stat) and the plug-in's appends per GiB. Beside them, nginx PUT rows as in the
# CreateFile section (pieces of 64 KiB), and the AppendFile rows as ratios to them. Needs the
# default preset's front_end_server, rpc_load and stand-in plug-in.
#
# MB/s: the bytes over the time from starting the sender to the end of both sides. CPU s/GB:
# user and system time of both sides together, per 1e9 bytes. Needs socat and GNU time
# (bench/install_peers.sh); certificates are made by config/make_certificates.sh in a
# temporary folder. socat's own log names the version of the cipher ("SSLv3" for AES128-SHA),
# not the one negotiated: its rows print the version pinned by both of its minimum and maximum.
set -euo pipefail

BIN=${1:-build/default/bin}
RUNS=${RUNS:-5}
BYTES=${BYTES:-268435456}
RECEIVER_CORES=${RECEIVER_CORES:-2}
SENDER_CORES=${SENDER_CORES:-3}
THREADS=${THREADS:-1}
UNITS=${UNITS:-1}
VERSIONS=${VERSIONS:-"1.0 1.3"}
WRITES=${WRITES:-"262144 2097152"}
CONNECTIONS=${CONNECTIONS:-"1 8"}
SECTIONS=${SECTIONS:-"tls tcp read create"}
TCP_BYTES=${TCP_BYTES:-1073741824}
READ_BYTES=${READ_BYTES:-1073741824}
READ_SERVERS=${READ_SERVERS:-"fes socat nginx"}
CREATE_BYTES=${CREATE_BYTES:-1073741824}
TMPFS=${TMPFS:-/dev/shm}
APPEND_BYTES=${APPEND_BYTES:-1073741824}
FLUSH_TIMEOUTS=${FLUSH_TIMEOUTS:-"0 10"}
NGINX=${NGINX:-1}
TICKS=$(getconf CLK_TCK)
ROOT=$(cd "$(dirname "$0")/.." && pwd)

has_section() { [[ " $SECTIONS " == *" $1 "* ]]; }
programs=() tools=(taskset ss)
if has_section tls; then
  programs+=(tls_stream)
  tools+=(socat /usr/bin/time openssl)
fi
if has_section tcp; then
  programs+=(rpc_demo_server test_client_cli)
  tools+=(iperf3)
fi
if has_section read; then
  programs+=(front_end_server rpc_load test_client_cli)
  tools+=(socat /usr/bin/time nginx curl)
fi
if ((NGINX)) && { has_section create || has_section append; }; then
  tools+=(nginx curl)
fi
if has_section create; then
  programs+=(front_end_server mds_standin rpc_load tls_floor)
  tools+=(openssl)
  [[ -f $BIN/../lib/libfesfs_standin.so ]] || { echo "missing $BIN/../lib/libfesfs_standin.so" >&2; exit 1; }
fi
has_section append && programs+=(front_end_server rpc_load)
for program in "${programs[@]}"; do
  [[ -x $BIN/$program ]] || { echo "missing $BIN/$program: build the default preset" >&2; exit 1; }
done
for tool in "${tools[@]}"; do
  command -v "$tool" > /dev/null || { echo "missing $tool: run bench/install_peers.sh" >&2; exit 1; }
done

work=$(mktemp -d)
shm=
receiver_pid=
server_pid=
mds_pid=
cleanup() {
  # Command substitutions run the EXIT trap too: only the script itself owns the receiver.
  [[ $BASHPID == "$$" ]] || return 0
  local pid
  for pid in "$receiver_pid" "$server_pid" "$mds_pid"; do
    if [[ -n $pid ]]; then
      kill -TERM -- "$pid" 2> /dev/null || true
      wait "$pid" 2> /dev/null || true
    fi
  done
  rm -rf "$work"
  [[ -z $shm ]] || rm -rf "$shm"
}
trap cleanup EXIT
if has_section tls || has_section read || has_section create || has_section append; then
  "$ROOT/config/make_certificates.sh" "$work/pki" > /dev/null
fi
PKI=$work/pki
# socat names no TLS 1.3 suite itself: the suite comes from an OpenSSL configuration of ours.
cat > "$work/tls13.cnf" << 'EOF'
openssl_conf = openssl_init
[openssl_init]
ssl_conf = ssl_sect
[ssl_sect]
system_default = system_default_sect
[system_default_sect]
Ciphersuites = TLS_AES_128_GCM_SHA256
EOF

has_section tls && echo "bytes per run: $BYTES; runs: $RUNS; receiver cores: $RECEIVER_CORES; sender cores: $SENDER_CORES; tls_stream threads/units: $THREADS/$UNITS"

port=$((20000 + RANDOM % 20000))
median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
now() { date +%s.%N; }
# The user and system seconds of a GNU time output file, summed.
cpu_of() { awk 'END { print $1 + $2 }' "$1"; }

# wait_listening <first port> <count>: until every port is listened on.
wait_listening() {
  local first=$1 count=$2 p
  for _ in $(seq 1 500); do
    local missing=0
    for ((p = first; p < first + count; p++)); do
      ss -ltn 2> /dev/null | grep -q "127.0.0.1:$p " || missing=1
    done
    ((missing)) || return 0
    kill -0 "$receiver_pid" 2> /dev/null || break
    sleep 0.01
  done
  echo "receiver did not start:" >&2
  cat "$work/receiver.log" >&2
  exit 1
}

# One run of tls_stream; prints "<MB/s> <cpu s/GB>" and leaves the negotiation in $work.
run_ours() {
  local version=$1 write=$2 conns=$3 t0 t1
  port=$((port + 8))
  local common=(--port "$port" --connections "$conns" --write "$write" --tls "$version"
    --certificates "$PKI" --threads "$THREADS" --units "$UNITS")
  /usr/bin/time -f "%U %S" -o "$work/receiver.time" taskset -c "$RECEIVER_CORES" \
    "$BIN/tls_stream" receive "${common[@]}" > "$work/receiver.log" 2>&1 &
  receiver_pid=$!
  wait_listening "$port" 1
  t0=$(now)
  /usr/bin/time -f "%U %S" -o "$work/sender.time" taskset -c "$SENDER_CORES" \
    "$BIN/tls_stream" send "${common[@]}" --bytes "$BYTES" > "$work/sender.log" 2>&1
  wait "$receiver_pid" || { cat "$work/receiver.log" >&2; exit 1; }
  receiver_pid=
  t1=$(now)
  grep -q "bytes=$BYTES " "$work/receiver.log" || { cat "$work/receiver.log" >&2; exit 1; }
  sed -n 's/^receive: negotiated=\(.*\) bytes=.*/\1/p' "$work/receiver.log" > "$work/negotiated"
  awk -v b="$BYTES" -v a="$t0" -v z="$t1" -v r="$(cpu_of "$work/receiver.time")" \
    -v s="$(cpu_of "$work/sender.time")" \
    'BEGIN { printf "%.1f %.3f\n", b / (z - a) / 1e6, (r + s) / (b / 1e9) }'
}

# One run of socat, one process pair per connection; prints "<MB/s> <cpu s/GB>".
run_socat() {
  local version=$1 write=$2 conns=$3 t0 t1 tls options share last i
  port=$((port + 8))
  if [[ $version == 1.0 ]]; then
    tls="openssl-min-proto-version=TLS1,openssl-max-proto-version=TLS1,cipher=AES128-SHA:@SECLEVEL=0"
    export OPENSSL_CONF=/dev/null
  else
    tls="openssl-min-proto-version=TLS1.3,openssl-max-proto-version=TLS1.3"
    export OPENSSL_CONF=$work/tls13.cnf
  fi
  options="cafile=$PKI/ca.crt,verify=1,$tls"
  share=$((BYTES / conns))
  last=$((BYTES - share * (conns - 1)))
  {
    for ((i = 0; i < conns; i++)); do
      echo "timeout 120 socat -u -b $write OPENSSL-LISTEN:$((port + i)),bind=127.0.0.1,reuseaddr,cert=$PKI/server.pem,$options OPEN:/dev/null,wronly &"
    done
    echo "wait"
  } > "$work/socat_receiver.sh"
  {
    for ((i = 0; i < conns; i++)); do
      local bytes=$share
      ((i + 1 < conns)) || bytes=$last
      # The first sender logs the negotiated cipher.
      local debug="" log="2>> $work/socat_errors.log"
      ((i == 0)) && debug="-d -d" log="2> $work/socat_sender.log"
      echo "timeout 120 socat $debug -u -b $write OPEN:/dev/zero,readbytes=$bytes OPENSSL:127.0.0.1:$((port + i)),cert=$PKI/client.crt,key=$PKI/client.key,commonname=localhost,$options $log &"
    done
    echo "wait"
  } > "$work/socat_sender.sh"
  /usr/bin/time -f "%U %S" -o "$work/receiver.time" taskset -c "$RECEIVER_CORES" \
    bash "$work/socat_receiver.sh" > "$work/receiver.log" 2>&1 &
  receiver_pid=$!
  wait_listening "$port" "$conns"
  t0=$(now)
  /usr/bin/time -f "%U %S" -o "$work/sender.time" taskset -c "$SENDER_CORES" \
    bash "$work/socat_sender.sh"
  wait "$receiver_pid" || { cat "$work/receiver.log" >&2; exit 1; }
  receiver_pid=
  t1=$(now)
  unset OPENSSL_CONF
  local cipher
  cipher=$(sed -n 's/.*SSL connection using \(.*\)/\1/p' "$work/socat_sender.log" | head -1)
  [[ -n $cipher ]] || { cat "$work/socat_sender.log" >&2; exit 1; }
  if [[ $version == 1.0 ]]; then echo "TLSv1 $cipher"; else echo "TLSv1.3 $cipher"; fi > "$work/negotiated"
  awk -v b="$BYTES" -v a="$t0" -v z="$t1" -v r="$(cpu_of "$work/receiver.time")" \
    -v s="$(cpu_of "$work/sender.time")" \
    'BEGIN { printf "%.1f %.3f\n", b / (z - a) / 1e6, (r + s) / (b / 1e9) }'
}

if has_section tls; then
  limits=()
  for _ in $(seq 1 "$RUNS"); do
    rate=$(OPENSSL_CONF=/dev/null taskset -c "$SENDER_CORES" openssl speed -mr -seconds 1 \
      -evp aes-128-gcm -bytes 16384 2> /dev/null | awk -F: '/^\+F:/ { print $4 }')
    limits+=("$(awk -v r="$rate" 'BEGIN { printf "%.1f", r / 1e6 }')")
  done
  limit=$(printf '%s\n' "${limits[@]}" | median)
  limit_cpu=$(awk -v l="$limit" 'BEGIN { printf "%.3f", 1000 / l }')

  printf '\n%-4s %8s %5s %-10s %-32s %9s %9s\n' tls write conns program negotiated "MB/s" "cpu_s/GB"
  printf '%-4s %8s %5s %-10s %-32s %9.1f %9.3f\n' "-" 16384 1 limit "aes-128-gcm, one core" "$limit" \
    "$limit_cpu"
  declare -A result
  for version in $VERSIONS; do
    for write in $WRITES; do
      for conns in $CONNECTIONS; do
        for program in tls_stream socat; do
          mbs=() cpus=()
          for _ in $(seq 1 "$RUNS"); do
            if [[ $program == tls_stream ]]; then
              read -r mb cpu <<< "$(run_ours "$version" "$write" "$conns")"
            else
              read -r mb cpu <<< "$(run_socat "$version" "$write" "$conns")"
            fi
            mbs+=("$mb")
            cpus+=("$cpu")
          done
          mb=$(printf '%s\n' "${mbs[@]}" | median)
          cpu=$(printf '%s\n' "${cpus[@]}" | median)
          result[$version,$write,$conns,$program]="$mb $cpu"
          printf '%-4s %8s %5s %-10s %-32s %9.1f %9.3f\n' "$version" "$write" "$conns" "$program" \
            "$(cat "$work/negotiated")" "$mb" "$cpu"
        done
      done
    done
  done

  echo
  echo "tls_stream over socat and over the limit (MB/s: above 1 is faster; cpu_s/GB: below 1 is better;"
  echo "the limit's CPU is one side's encryption only)"
  printf '%-4s %8s %5s %12s %12s %12s %12s\n' tls write conns "MB/s:socat" "cpu:socat" "MB/s:limit" \
    "cpu:limit"
  for version in $VERSIONS; do
    for write in $WRITES; do
      for conns in $CONNECTIONS; do
        read -r mb cpu <<< "${result[$version,$write,$conns,tls_stream]}"
        read -r smb scpu <<< "${result[$version,$write,$conns,socat]}"
        awk -v v="$version" -v w="$write" -v c="$conns" -v a="$mb" -v b="$smb" -v x="$cpu" \
          -v y="$scpu" -v l="$limit" -v lc="$limit_cpu" \
          'function r(n, d) { return d > 0 ? n / d : 0 }
           BEGIN { printf "%-4s %8s %5s %12.2f %12.2f %12.2f %12.2f\n", v, w, c, r(a, b), r(x, y), r(a, l), r(x, lc) }'
      done
    done
  done
fi

# The plain TCP section.
cpu_seconds() { awk -v t="$TICKS" '{ sub(/.*\) /, ""); print ($12 + $13) / t }' "/proc/$1/stat"; }
# The CPU seconds of a process and of its children (nginx's workers).
tree_cpu() {
  local pid total=0
  for pid in "$1" $(pgrep -P "$1" || true); do
    total=$(awk -v t="$TICKS" -v s="$total" '{ sub(/.*\) /, ""); print s + ($12 + $13) / t }' "/proc/$pid/stat")
  done
  echo "$total"
}

# start_nginx <version> <buffer bytes> get <root> | put <root> <temp>: nginx on RECEIVER_CORES
# with THREADS workers, HTTPS at the version's protocol and cipher, the client certificate
# required and checked against the same CA and revocation list as the file server's, sendfile
# off; "get" serves <root> with output buffers of <buffer bytes>, "put" stores PUT bodies under
# <root> (WebDAV PUT only), reading them in buffers of <buffer bytes> into <temp> on the same
# file system. Sets server_pid and server_port. Its workers drop root's rights: the callers make
# what they read readable and what they write writable.
start_nginx() {
  local version=$1 buffer=$2 mode=$3 root=$4 temp=${5:-} protocols=TLSv1.3 location
  port=$((port + 8))
  [[ $version == 1.0 ]] && protocols=TLSv1
  if [[ $mode == get ]]; then
    location="output_buffers 1 $buffer;
    location / { root $root; open_file_cache off; }"
  else
    location="client_max_body_size 0;
    client_body_buffer_size $buffer;
    client_body_temp_path $temp;
    location / { root $root; dav_methods PUT; create_full_put_path on; dav_access user:rw all:r; }"
  fi
  mkdir -p "$work/nginx/logs"
  cat > "$work/nginx/nginx.conf" << EOF
worker_processes $THREADS;
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/logs/error.log warn;
events { worker_connections 4096; }
http {
  access_log off;
  sendfile off;
  server {
    listen 127.0.0.1:$port ssl;
    ssl_certificate $PKI/server.pem;
    ssl_certificate_key $PKI/server.pem;
    ssl_client_certificate $PKI/ca.crt;
    ssl_crl $PKI/ca.crl;
    ssl_verify_client on;
    ssl_protocols $protocols;
    ssl_ciphers AES128-SHA:@SECLEVEL=0;
    ssl_conf_command Ciphersuites TLS_AES_128_GCM_SHA256;
    $location
  }
}
EOF
  taskset -c "$RECEIVER_CORES" nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" \
    > "$work/nginx.log" 2>&1 &
  server_pid=$!
  for _ in $(seq 1 1000); do
    if ss -ltn 2> /dev/null | grep -q "127.0.0.1:$port "; then
      server_port=$port
      return 0
    fi
    kill -0 "$server_pid" 2> /dev/null || break
    sleep 0.01
  done
  echo "nginx did not start:" >&2
  cat "$work/nginx.log" "$work/nginx/logs/error.log" >&2 2> /dev/null || true
  exit 1
}

# The TLS options of rpc_load for a version: TLS 1.0 with AES128-SHA, TLS 1.3 with AES-128-GCM.
rpc_tls() {
  if [[ $1 == 1.0 ]]; then
    echo "--tls 1.0 --ciphers AES128-SHA"
  else
    echo "--tls 1.3 --suites TLS_AES_128_GCM_SHA256"
  fi
}

# curl's options for a version, for the cross-checks.
curl_tls() {
  if [[ $1 == 1.0 ]]; then
    echo "--tlsv1.0 --tls-max 1.0 --ciphers AES128-SHA:@SECLEVEL=0"
  else
    echo "--tlsv1.3 --tls-max 1.3 --tls13-ciphers TLS_AES_128_GCM_SHA256"
  fi
}

# nginx_put_root: a folder on the tmpfs for nginx's PUT rows (its stored files and its body
# buffers), writable by its workers; sets put_root and put_temp.
nginx_put_root() {
  [[ -n $shm ]] || shm=$(mktemp -d -p "$TMPFS")
  put_root=$shm/nginx_root put_temp=$shm/nginx_temp
  mkdir -p "$put_root" "$put_temp"
  chmod 777 "$put_root" "$put_temp"
  chmod a+x "$shm" "$work"
}

# run_nginx_put <version> <piece bytes> <conns> <bytes>: one rpc_load http-put run against
# the running nginx, the files it stored under put_root checked and removed; prints "<MB/s>
# <server cpu s/GB>" and leaves the negotiation in $work/negotiated.
run_nginx_put() {
  local version=$1 piece=$2 conns=$3 bytes=$4 before after t0 t1 stored
  rm -rf "${put_root:?}/client1"
  before=$(tree_cpu "$server_pid")
  t0=$(now)
  # shellcheck disable=SC2046
  taskset -c "$SENDER_CORES" "$BIN/rpc_load" --port "$server_port" --request http-put \
    --path /client1/put --bytes "$bytes" --sample "$piece" --connections "$conns" \
    $(rpc_tls "$version") --certificate "$PKI/client.crt" --key "$PKI/client.key" \
    > "$work/put.log" 2>&1 || { cat "$work/put.log" "$work/nginx/logs/error.log" >&2; exit 1; }
  t1=$(now)
  sleep 0.2
  after=$(tree_cpu "$server_pid")
  stored=$(cat "$put_root"/client1/put.* | wc -c)
  [[ $stored == "$bytes" ]] || { echo "nginx stored $stored bytes of $bytes" >&2; exit 1; }
  rm -rf "${put_root:?}/client1"
  sed -n 's/.* protocol=\(.*\) cipher=\(.*\)$/\1 \2/p' "$work/put.log" > "$work/negotiated"
  awk -v b="$bytes" -v a="$t0" -v z="$t1" -v c0="$before" -v c1="$after" \
    'BEGIN { printf "%.1f %.3f\n", b / (z - a) / 1e6, (c1 - c0) / (b / 1e9) }'
}

# put_cross_check <version>: curl PUTs a small file to the running nginx, which must store it
# as sent.
put_cross_check() {
  head -c 100000 /dev/urandom > "$work/put_check"
  # shellcheck disable=SC2046
  curl -sS -k $(curl_tls "$1") --cert "$PKI/client.crt" --key "$PKI/client.key" \
    -T "$work/put_check" -o /dev/null "https://127.0.0.1:$server_port/client1/check" ||
    { echo "curl PUT failed" >&2; exit 1; }
  cmp -s "$work/put_check" "$put_root/client1/check" ||
    { echo "curl PUT: nginx stored other bytes" >&2; exit 1; }
  rm -rf "${put_root:?}/client1"
}

# start_tcp_server rpc|iperf3: starts the server on RECEIVER_CORES and sets server_port.
start_tcp_server() {
  local log=$work/$1_server.log
  if [[ $1 == rpc ]]; then
    taskset -c "$RECEIVER_CORES" "$BIN/rpc_demo_server" 127.0.0.1:0 "$THREADS" "$UNITS" > "$log" 2>&1 &
  else
    port=$((port + 8))
    taskset -c "$RECEIVER_CORES" iperf3 -s -B 127.0.0.1 -p "$port" > "$log" 2>&1 &
  fi
  server_pid=$!
  for _ in $(seq 1 500); do
    if [[ $1 == rpc ]] && grep -q "^Listening on" "$log"; then
      server_port=$(sed -n 's/^Listening on .*:\([0-9]*\)\.$/\1/p' "$log")
      return 0
    fi
    if [[ $1 == iperf3 ]] && ss -ltn 2> /dev/null | grep -q "127.0.0.1:$port "; then
      server_port=$port
      return 0
    fi
    kill -0 "$server_pid" 2> /dev/null || break
    sleep 0.01
  done
  echo "server $1 did not start:" >&2
  cat "$log" >&2
  exit 1
}

stop_tcp_server() {
  kill -TERM "$server_pid" 2> /dev/null || true
  wait "$server_pid" 2> /dev/null || true
  server_pid=
}

# One sender run against the running server; prints "<MB/s> <server cpu s/GB>".
run_tcp() {
  local program=$1 sample=$2 conns=$3 before after t0 t1
  before=$(cpu_seconds "$server_pid")
  t0=$(now)
  if [[ $program == rpc ]]; then
    taskset -c "$SENDER_CORES" "$BIN/test_client_cli" samples "127.0.0.1:$server_port" "$conns" \
      "$TCP_BYTES" "$sample" > "$work/sender.log" 2>&1 || { cat "$work/sender.log" >&2; exit 1; }
  else
    # iperf3 takes writes of at most 1 MiB.
    local length=$((sample > 1048576 ? 1048576 : sample))
    taskset -c "$SENDER_CORES" iperf3 -c 127.0.0.1 -p "$server_port" -l "$length" -n "$TCP_BYTES" \
      -P "$conns" > "$work/sender.log" 2>&1 || { cat "$work/sender.log" >&2; exit 1; }
  fi
  t1=$(now)
  # The server's bookkeeping after the last byte shows in its ticks a moment later.
  sleep 0.2
  after=$(cpu_seconds "$server_pid")
  awk -v b="$TCP_BYTES" -v a="$t0" -v z="$t1" -v c0="$before" -v c1="$after" \
    'BEGIN { printf "%.1f %.3f\n", b / (z - a) / 1e6, (c1 - c0) / (b / 1e9) }'
}

if has_section tcp; then
  echo
  echo "plain TCP: bytes per run: $TCP_BYTES; runs: $RUNS; server cores: $RECEIVER_CORES; sender cores: $SENDER_CORES; rpc_demo_server threads/units: $THREADS/$UNITS"
  printf '\n%8s %5s %-16s %9s %14s\n' sample conns program "MB/s" "server_cpu_s/GB"
  declare -A tcp_result
  for program in rpc iperf3; do
    start_tcp_server "$program"
    for sample in $WRITES; do
      for conns in $CONNECTIONS; do
        mbs=() cpus=()
        for _ in $(seq 1 "$RUNS"); do
          read -r mb cpu <<< "$(run_tcp "$program" "$sample" "$conns")"
          [[ -n $cpu ]] || { echo "the $program run failed" >&2; exit 1; }
          mbs+=("$mb")
          cpus+=("$cpu")
        done
        mb=$(printf '%s\n' "${mbs[@]}" | median)
        cpu=$(printf '%s\n' "${cpus[@]}" | median)
        tcp_result[$sample,$conns,$program]="$mb $cpu"
        name=$program
        [[ $program == rpc ]] && name="sample type"
        printf '%8s %5s %-16s %9.1f %14.3f\n' "$sample" "$conns" "$name" "$mb" "$cpu"
      done
    done
    stop_tcp_server
  done
  echo
  echo "the sample type over iperf3 (MB/s: above 1 is faster; server cpu_s/GB: below 1 is better)"
  printf '%8s %5s %12s %12s\n' sample conns "MB/s" "cpu_s/GB"
  for sample in $WRITES; do
    for conns in $CONNECTIONS; do
      read -r mb cpu <<< "${tcp_result[$sample,$conns,rpc]}"
      read -r imb icpu <<< "${tcp_result[$sample,$conns,iperf3]}"
      awk -v w="$sample" -v c="$conns" -v a="$mb" -v b="$imb" -v x="$cpu" -v y="$icpu" \
        'function r(n, d) { return d > 0 ? n / d : 0 }
         BEGIN { printf "%8s %5s %12.2f %12.2f\n", w, c, r(a, b), r(x, y) }'
    done
  done
fi

# The ReadFile section.
if has_section read; then
  PLUGIN=$(cd "$BIN/.." && pwd)/lib/libfesfs_standin.so
  [[ -f $PLUGIN ]] || { echo "missing $PLUGIN: build the default preset" >&2; exit 1; }
  # The certificate's user "client1" sees the folder client1/ of the stand-in's root; nginx
  # serves the same file as /client1/f. Its workers drop root's rights: they must reach it.
  FILE_ROOT=$work/root
  mkdir -p "$FILE_ROOT/client1"
  head -c "$READ_BYTES" /dev/urandom > "$FILE_ROOT/client1/f"
  chmod a+rx "$work" "$FILE_ROOT" "$FILE_ROOT/client1"
  chmod a+r "$FILE_ROOT/client1/f"
  cat "$FILE_ROOT/client1/f" > /dev/null
  tls_args() {
    if [[ $1 == 1.0 ]]; then
      echo "--tls 1.0 --ciphers AES128-SHA"
    else
      echo "--tls 1.3 --suites TLS_AES_128_GCM_SHA256"
    fi
  }

  # start_read_server fes|nginx <sample bytes> <version>: on RECEIVER_CORES; sets server_port.
  start_read_server() {
    if [[ $1 == nginx ]]; then
      start_nginx "$3" "$2" get "$FILE_ROOT"
      return
    fi
    port=$((port + 8))
    if [[ $1 == fes ]]; then
      cat > "$work/fes.xml" << EOF
<?xml version="1.0" encoding="UTF-8"?>
<KestrovaSystemConfiguration>
  <FrontEndServer>
    <ThreadCount>$THREADS</ThreadCount>
    <FesfsPluginPath>$PLUGIN</FesfsPluginPath>
    <FesfsParams>root=$FILE_ROOT;threads=$THREADS</FesfsParams>
    <SampleSize><K>$(($2 / 1024))</K></SampleSize>
    <MetadataServers><Item>127.0.0.1:1</Item></MetadataServers>
    <MdsCatchingPeriod><Minutes>10</Minutes></MdsCatchingPeriod>
    <LoggingSettings>
      <Cout><Filter><Severity><Normal>Raredump</Normal><Errors>Warning</Errors></Severity></Filter></Cout>
    </LoggingSettings>
    <InternetInterface>127.0.0.1:$port</InternetInterface>
    <KeepConnectionTime><Minutes>5</Minutes></KeepConnectionTime>
    <RequestTimeout><Seconds>60</Seconds></RequestTimeout>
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
      taskset -c "$RECEIVER_CORES" "$BIN/front_end_server" --config-file="$work/fes.xml" \
        > "$work/fes.log" 2>&1 &
    fi
    server_pid=$!
    for _ in $(seq 1 1000); do
      if ss -ltn 2> /dev/null | grep -q "127.0.0.1:$port "; then
        server_port=$port
        return 0
      fi
      kill -0 "$server_pid" 2> /dev/null || break
      sleep 0.01
    done
    echo "server $1 did not start:" >&2
    cat "$work/fes.log" >&2
    exit 1
  }

  # run_read fes|nginx <version> <conns>: one run against the running server; prints
  # "<MB/s> <server cpu s/GB>".
  run_read() {
    local program=$1 version=$2 conns=$3 before after t0 t1
    before=$(tree_cpu "$server_pid")
    : > "$work/client.log"
    t0=$(now)
    if [[ $program == fes ]]; then
      # shellcheck disable=SC2046
      taskset -c "$SENDER_CORES" "$BIN/rpc_load" --port "$server_port" --request read --path f \
        --size "$READ_BYTES" --connections "$conns" --threads "$conns" --seconds 600 \
        $(tls_args "$version") --certificate "$PKI/client.crt" --key "$PKI/client.key" \
        > "$work/client.log" 2>&1 || { cat "$work/client.log" >&2; exit 1; }
    else
      # The same client code as the fes rows, over HTTP/1.1: one ranged GET per connection.
      # shellcheck disable=SC2046
      taskset -c "$SENDER_CORES" "$BIN/rpc_load" --port "$server_port" --request http-get \
        --path /client1/f --size "$READ_BYTES" --connections "$conns" --seconds 600 \
        $(tls_args "$version") --certificate "$PKI/client.crt" --key "$PKI/client.key" \
        > "$work/client.log" 2>&1 || { cat "$work/client.log" >&2; exit 1; }
    fi
    t1=$(now)
    # The server's bookkeeping after the last byte shows in its ticks a moment later.
    sleep 0.2
    after=$(tree_cpu "$server_pid")
    awk -v b="$READ_BYTES" -v a="$t0" -v z="$t1" -v c0="$before" -v c1="$after" \
      'BEGIN { printf "%.1f %.3f\n", b / (z - a) / 1e6, (c1 - c0) / (b / 1e9) }'
  }

  # run_socat_read <version> <sample> <conns>: the listeners send the file's shares to the
  # clients; prints "<MB/s> <server cpu s/GB>".
  run_socat_read() {
    local version=$1 sample=$2 conns=$3 tls options share i t0 t1
    port=$((port + 8))
    if [[ $version == 1.0 ]]; then
      tls="openssl-min-proto-version=TLS1,openssl-max-proto-version=TLS1,cipher=AES128-SHA:@SECLEVEL=0"
      export OPENSSL_CONF=/dev/null
    else
      tls="openssl-min-proto-version=TLS1.3,openssl-max-proto-version=TLS1.3"
      export OPENSSL_CONF=$work/tls13.cnf
    fi
    options="cafile=$PKI/ca.crt,verify=1,$tls"
    share=$((READ_BYTES / conns))
    {
      for ((i = 0; i < conns; i++)); do
        local bytes=$share
        ((i + 1 < conns)) || bytes=$((READ_BYTES - share * (conns - 1)))
        echo "timeout 600 socat -u -b $sample OPEN:$FILE_ROOT/client1/f,rdonly,seek=$((i * share)),readbytes=$bytes OPENSSL-LISTEN:$((port + i)),bind=127.0.0.1,reuseaddr,cert=$PKI/server.pem,$options &"
      done
      echo "wait"
    } > "$work/socat_server.sh"
    {
      for ((i = 0; i < conns; i++)); do
        echo "timeout 600 socat -u -b $sample OPENSSL:127.0.0.1:$((port + i)),cert=$PKI/client.crt,key=$PKI/client.key,commonname=localhost,$options OPEN:/dev/null,wronly &"
      done
      echo "wait"
    } > "$work/socat_client.sh"
    /usr/bin/time -f "%U %S" -o "$work/receiver.time" taskset -c "$RECEIVER_CORES" \
      bash "$work/socat_server.sh" > "$work/receiver.log" 2>&1 &
    receiver_pid=$!
    wait_listening "$port" "$conns"
    t0=$(now)
    taskset -c "$SENDER_CORES" bash "$work/socat_client.sh" > "$work/client.log" 2>&1
    wait "$receiver_pid" || { cat "$work/receiver.log" >&2; exit 1; }
    receiver_pid=
    t1=$(now)
    unset OPENSSL_CONF
    awk -v b="$READ_BYTES" -v a="$t0" -v z="$t1" -v r="$(cpu_of "$work/receiver.time")" \
      'BEGIN { printf "%.1f %.3f\n", b / (z - a) / 1e6, r / (b / 1e9) }'
  }

  echo
  echo "ReadFile: file bytes: $READ_BYTES; runs: $RUNS; server cores: $RECEIVER_CORES; client cores: $SENDER_CORES; threads: $THREADS"
  printf '\n%-4s %8s %5s %-8s %9s %14s\n' tls sample conns server "MB/s" "server_cpu_s/GB"
  declare -A read_result
  for version in $VERSIONS; do
    for sample in $WRITES; do
      for server in $READ_SERVERS; do
        [[ $server == socat ]] || start_read_server "$server" "$sample" "$version"
        if [[ $server == fes ]]; then
          # The cross-check: test_client_cli brings the whole file too.
          # shellcheck disable=SC2046
          check=$(taskset -c "$SENDER_CORES" "$BIN/test_client_cli" $(tls_args "$version") \
            --certificate "$PKI/client.crt" --key "$PKI/client.key" \
            get "127.0.0.1:$server_port" f /dev/null 2>&1) || { echo "get: $check" >&2; exit 1; }
          [[ $check == *"bytes=$READ_BYTES "* ]] || { echo "get: $check" >&2; exit 1; }
        elif [[ $server == nginx ]]; then
          # The cross-check: curl brings the whole file too.
          # shellcheck disable=SC2046
          got=$(taskset -c "$SENDER_CORES" curl -sS -k $(curl_tls "$version") \
            --cert "$PKI/client.crt" --key "$PKI/client.key" -o /dev/null \
            -w '%{size_download}' "https://127.0.0.1:$server_port/client1/f") ||
            { echo "curl failed" >&2; exit 1; }
          [[ $got == "$READ_BYTES" ]] || { echo "curl brought $got bytes" >&2; exit 1; }
        fi
        for conns in $CONNECTIONS; do
          mbs=() cpus=()
          for _ in $(seq 1 "$RUNS"); do
            if [[ $server == socat ]]; then
              read -r mb cpu <<< "$(run_socat_read "$version" "$sample" "$conns")"
            else
              read -r mb cpu <<< "$(run_read "$server" "$version" "$conns")"
            fi
            [[ -n $cpu ]] || { echo "the $server run failed" >&2; exit 1; }
            mbs+=("$mb")
            cpus+=("$cpu")
          done
          mb=$(printf '%s\n' "${mbs[@]}" | median)
          cpu=$(printf '%s\n' "${cpus[@]}" | median)
          read_result[$version,$sample,$conns,$server]="$mb $cpu"
          printf '%-4s %8s %5s %-8s %9.1f %14.3f\n' "$version" "$sample" "$conns" "$server" "$mb" "$cpu"
        done
        [[ $server == socat ]] || stop_tcp_server
      done
    done
  done
  echo
  echo "fes over socat and over nginx (MB/s: above 1 is faster; server cpu_s/GB: below 1 is better)"
  printf '%-4s %8s %5s %12s %12s %12s %12s\n' tls sample conns "MB/s:socat" "cpu:socat" \
    "MB/s:nginx" "cpu:nginx"
  for version in $VERSIONS; do
    for sample in $WRITES; do
      for conns in $CONNECTIONS; do
        read -r mb cpu <<< "${read_result[$version,$sample,$conns,fes]:-0 0}"
        read -r smb scpu <<< "${read_result[$version,$sample,$conns,socat]:-0 0}"
        read -r nmb ncpu <<< "${read_result[$version,$sample,$conns,nginx]:-0 0}"
        awk -v v="$version" -v w="$sample" -v c="$conns" -v a="$mb" -v x="$cpu" -v b="$smb" \
          -v y="$scpu" -v d="$nmb" -v z="$ncpu" \
          'function r(n, q) { return q > 0 ? n / q : 0 }
           BEGIN { printf "%-4s %8s %5s %12.2f %12.2f %12.2f %12.2f\n", v, w, c, r(a, b), r(x, y), r(a, d), r(x, z) }'
      done
    done
  done
fi

# The CreateFile section.

# write_server_config <file> <section> <port> <keys>: a TLS server's configuration on our PKI.
write_server_config() {
  cat > "$1" << EOF
<?xml version="1.0" encoding="UTF-8"?>
<KestrovaSystemConfiguration>
  <$2>
    <ThreadCount>${THREADS}</ThreadCount>
    <LoggingSettings><Cout><WithHeader>1</WithHeader></Cout></LoggingSettings>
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
      <DumpPeriod><Seconds>60</Seconds></DumpPeriod>
      <Filter><Chain><Last/></Chain></Filter>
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

# One CreateFile run against the running server; prints "<MB/s> <server cpu s/GB> <appends/GiB>".
run_create() {
  local version=$1 write=$2 conns=$3 before after t0 t1 tls samples
  if [[ $version == 1.0 ]]; then tls=(--ciphers AES128-SHA); else tls=(--suites TLS_AES_128_GCM_SHA256); fi
  rm -rf "${shm:?}/root/client1"
  before=$(cpu_seconds "$server_pid")
  t0=$(now)
  taskset -c "$SENDER_CORES" "$BIN/rpc_load" --port "$create_port" --request create --path bench \
    --bytes "$CREATE_BYTES" --sample "$write" --connections "$conns" --tls "$version" "${tls[@]}" \
    --certificate "$PKI/client.crt" --key "$PKI/client.key" > "$work/create.log" 2>&1 ||
    { cat "$work/create.log" >&2; exit 1; }
  t1=$(now)
  # The server's bookkeeping after the last byte shows in its ticks a moment later.
  sleep 0.2
  after=$(cpu_seconds "$server_pid")
  sed -n 's/.* protocol=\(.*\) cipher=\(.*\)$/\1 \2/p' "$work/create.log" > "$work/negotiated"
  samples=$(sed -n 's/.* samples=\([0-9]*\) .*/\1/p' "$work/create.log")
  awk -v b="$CREATE_BYTES" -v a="$t0" -v z="$t1" -v c0="$before" -v c1="$after" -v s="$samples" \
    'BEGIN { printf "%.1f %.3f %.0f\n", b / (z - a) / 1e6, (c1 - c0) / (b / 1e9), s / (b / 1073741824) }'
}

# One tls_floor run; prints "<MB/s> <receiver cpu s/GB> <buffers/GiB>".
run_floor() {
  local version=$1 write=$2 conns=$3 t0 t1
  port=$((port + 8))
  rm -rf "${shm:?}/floor" && mkdir -p "$shm/floor"
  local common=(--port "$port" --connections "$conns" --size "$write" --tls "$version"
    --certificates "$PKI")
  taskset -c "$RECEIVER_CORES" "$BIN/tls_floor" receive "${common[@]}" --directory "$shm/floor" \
    > "$work/receiver.log" 2>&1 &
  receiver_pid=$!
  wait_listening "$port" 1
  t0=$(now)
  taskset -c "$SENDER_CORES" "$BIN/tls_floor" send "${common[@]}" --bytes "$CREATE_BYTES" \
    > "$work/floor_sender.log" 2>&1 || { cat "$work/floor_sender.log" >&2; exit 1; }
  wait "$receiver_pid" || { cat "$work/receiver.log" >&2; exit 1; }
  receiver_pid=
  t1=$(now)
  awk -v b="$CREATE_BYTES" -v a="$t0" -v z="$t1" -v w="$write" \
    -v c="$(sed -n 's/.* cpu_s_per_GB=\([0-9.]*\) .*/\1/p' "$work/receiver.log")" \
    'BEGIN { printf "%.1f %.3f %.0f\n", b / (z - a) / 1e6, c, 1073741824 / w }'
}

if has_section create; then
  shm=$(mktemp -d -p "$TMPFS")
  mkdir -p "$shm/root"
  port=$((port + 8))
  mds_port=$port
  write_server_config "$work/mds.xml" MdsStandin "$mds_port" "<State>2</State>"
  taskset -c "$RECEIVER_CORES" "$BIN/mds_standin" --config-file="$work/mds.xml" > "$work/mds.log" 2>&1 &
  mds_pid=$!
  wait_for_line "$mds_pid" "$work/mds.log" "Settings loaded"
  port=$((port + 8))
  create_port=$port
  largest=0
  for write in $WRITES; do ((write > largest)) && largest=$write; done
  write_server_config "$work/fes.xml" FrontEndServer "$create_port" "
    <FesfsPluginPath>$(cd "$BIN/../lib" && pwd)/libfesfs_standin.so</FesfsPluginPath>
    <FesfsParams>root=$shm/root</FesfsParams>
    <SampleSize><K>$(((largest + 1023) / 1024))</K></SampleSize>
    <MetadataServers><Item>127.0.0.1:$mds_port</Item></MetadataServers>
    <MdsCatchingPeriod><Seconds>60</Seconds></MdsCatchingPeriod>"
  taskset -c "$RECEIVER_CORES" "$BIN/front_end_server" --config-file="$work/fes.xml" > "$work/fes.log" 2>&1 &
  server_pid=$!
  wait_for_line "$server_pid" "$work/fes.log" "Started."

  echo
  echo "CreateFile: bytes per run: $CREATE_BYTES; runs: $RUNS; server cores: $RECEIVER_CORES; sender cores: $SENDER_CORES; tmpfs: $TMPFS"
  printf '\n%-4s %8s %5s %-10s %-32s %9s %15s %12s\n' tls sample conns program negotiated "MB/s" \
    "server_cpu_s/GB" "appends/GiB"
  declare -A create_result
  for version in $VERSIONS; do
    for write in $WRITES; do
      for conns in $CONNECTIONS; do
        for program in CreateFile floor; do
          mbs=() cpus=() appends=
          for _ in $(seq 1 "$RUNS"); do
            if [[ $program == CreateFile ]]; then
              read -r mb cpu appends <<< "$(run_create "$version" "$write" "$conns")"
            else
              read -r mb cpu appends <<< "$(run_floor "$version" "$write" "$conns")"
              if [[ $version == 1.0 ]]; then echo "TLSv1 AES128-SHA"; else echo "TLSv1.3 TLS_AES_128_GCM_SHA256"; fi > "$work/negotiated"
            fi
            [[ -n $appends ]] || { echo "the $program run failed" >&2; exit 1; }
            mbs+=("$mb")
            cpus+=("$cpu")
          done
          mb=$(printf '%s\n' "${mbs[@]}" | median)
          cpu=$(printf '%s\n' "${cpus[@]}" | median)
          create_result[$version,$write,$conns,$program]="$mb $cpu"
          printf '%-4s %8s %5s %-10s %-32s %9.1f %15.3f %12s\n' "$version" "$write" "$conns" \
            "$program" "$(cat "$work/negotiated")" "$mb" "$cpu" "$appends"
        done
      done
    done
  done
  stop_tcp_server

  # nginx PUT of the same bytes, its files and body buffers on the same tmpfs, the body read
  # in buffers of the sample size and sent by rpc_load in pieces of it.
  if ((NGINX)); then
    nginx_put_root
    for version in $VERSIONS; do
      for write in $WRITES; do
        start_nginx "$version" "$write" put "$put_root" "$put_temp"
        put_cross_check "$version"
        for conns in $CONNECTIONS; do
          mbs=() cpus=()
          for _ in $(seq 1 "$RUNS"); do
            read -r mb cpu <<< "$(run_nginx_put "$version" "$write" "$conns" "$CREATE_BYTES")"
            [[ -n $cpu ]] || { echo "the nginx PUT run failed" >&2; exit 1; }
            mbs+=("$mb")
            cpus+=("$cpu")
          done
          mb=$(printf '%s\n' "${mbs[@]}" | median)
          cpu=$(printf '%s\n' "${cpus[@]}" | median)
          create_result[$version,$write,$conns,nginx]="$mb $cpu"
          printf '%-4s %8s %5s %-10s %-32s %9.1f %15.3f %12s\n' "$version" "$write" "$conns" \
            "nginx PUT" "$(cat "$work/negotiated")" "$mb" "$cpu" "-"
        done
        stop_tcp_server
      done
    done
  fi

  echo
  echo "CreateFile over the floor and over nginx PUT (MB/s: above 1 is faster; server cpu_s/GB: below 1 is better)"
  printf '%-4s %8s %5s %12s %12s %12s %12s\n' tls sample conns "MB/s:floor" "cpu:floor" \
    "MB/s:nginx" "cpu:nginx"
  for version in $VERSIONS; do
    for write in $WRITES; do
      for conns in $CONNECTIONS; do
        read -r mb cpu <<< "${create_result[$version,$write,$conns,CreateFile]}"
        read -r fmb fcpu <<< "${create_result[$version,$write,$conns,floor]}"
        read -r nmb ncpu <<< "${create_result[$version,$write,$conns,nginx]:-0 0}"
        awk -v v="$version" -v w="$write" -v c="$conns" -v a="$mb" -v b="$fmb" -v x="$cpu" \
          -v y="$fcpu" -v d="$nmb" -v z="$ncpu" 'function r(n, q) { return q > 0 ? n / q : 0 }
           BEGIN { printf "%-4s %8s %5s %12.2f %12.2f %12.2f %12.2f\n", v, w, c, r(a, b), r(x, y), r(a, d), r(x, z) }'
      done
    done
  done
fi

# The AppendFile section.
# append_config <port> <flush seconds>: the file server's configuration, the stand-in's files
# under append_root on the tmpfs (the certificate's user "client1" writes to client1/).
append_config() {
  cat > "$work/append.xml" << EOF
<?xml version="1.0" encoding="UTF-8"?>
<KestrovaSystemConfiguration>
  <FrontEndServer>
    <MaxFiles>4096</MaxFiles>
    <ThreadCount>$THREADS</ThreadCount>
    <FesfsPluginPath>$(cd "$BIN/.." && pwd)/lib/libfesfs_standin.so</FesfsPluginPath>
    <FesfsParams>root=$shm/append_root;threads=4;journal=$work/append_journal.log</FesfsParams>
    <SampleSize><K>2048</K></SampleSize>
    <FlushTimeout><Seconds>$2</Seconds></FlushTimeout>
    <MetadataServers><Item>127.0.0.1:1</Item></MetadataServers>
    <MdsCatchingPeriod><Minutes>10</Minutes></MdsCatchingPeriod>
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
      <DumpFileName>$work/append_statistics.txt</DumpFileName>
      <DumpPeriod><Minutes>10</Minutes></DumpPeriod>
      <Filter><Chain><Last/></Chain></Filter>
    </Statistic>
  </FrontEndServer>
</KestrovaSystemConfiguration>
EOF
}

# One append run against a fresh server; prints "<MB/s> <server cpu s/GB> <appends per GiB>".
run_append() {
  local version=$1 flush=$2 conns=$3 before after t0 t1 appends lines_before tls_options
  port=$((port + 8))
  rm -rf "${shm:?}/append_root" "$work/append_journal.log"
  mkdir -p "$shm/append_root/client1"
  append_config "$port" "$flush"
  taskset -c "$RECEIVER_CORES" "$BIN/front_end_server" --config-file="$work/append.xml" \
    > "$work/append_server.log" 2>&1 &
  server_pid=$!
  for _ in $(seq 1 500); do
    ss -ltn 2> /dev/null | grep -q "127.0.0.1:$port " && break
    kill -0 "$server_pid" 2> /dev/null || { cat "$work/append_server.log" >&2; exit 1; }
    sleep 0.01
  done
  tls_options=(--tls "$version" --certificate "$PKI/client.crt" --key "$PKI/client.key")
  [[ $version == 1.0 ]] && tls_options+=(--ciphers AES128-SHA)
  # The server registers its requests just after it listens: a first tiny append says so.
  for _ in $(seq 1 200); do
    "$BIN/rpc_load" --port "$port" "${tls_options[@]}" --request append --path ready \
      --bytes 1 > /dev/null 2>&1 && break
    sleep 0.02
  done
  before=$(cpu_seconds "$server_pid")
  lines_before=$(grep -c "op=append" "$work/append_journal.log" || true)
  t0=$(now)
  taskset -c "$SENDER_CORES" "$BIN/rpc_load" --port "$port" "${tls_options[@]}" --request append \
    --path f --bytes "$APPEND_BYTES" --message 65536 --connections "$conns" \
    > "$work/sender.log" 2>&1 || { cat "$work/sender.log" "$work/append_server.log" >&2; exit 1; }
  t1=$(now)
  sleep 0.2
  after=$(cpu_seconds "$server_pid")
  appends=$(($(grep -c "op=append" "$work/append_journal.log") - lines_before))
  stop_tcp_server
  awk -v b="$APPEND_BYTES" -v a="$t0" -v z="$t1" -v c0="$before" -v c1="$after" -v n="$appends" \
    'BEGIN { printf "%.1f %.3f %.1f\n", b / (z - a) / 1e6, (c1 - c0) / (b / 1e9), n / (b / 1073741824) }'
}

if has_section append; then
  # Made here, not in run_append: that runs in a command substitution, whose folder the cleanup
  # would never learn of (a gigabyte left on the tmpfs per run).
  [[ -n $shm ]] || shm=$(mktemp -d -p "$TMPFS")
  echo
  echo "AppendFile: bytes per run: $APPEND_BYTES; runs: $RUNS; server cores: $RECEIVER_CORES; sender cores: $SENDER_CORES; server threads: $THREADS"
  printf '\n%-4s %6s %5s %-10s %9s %16s %12s\n' tls flush conns server "MB/s" "server_cpu_s/GB" \
    "appends/GiB"
  declare -A append_result
  for version in $VERSIONS; do
    for flush in $FLUSH_TIMEOUTS; do
      for conns in $CONNECTIONS; do
        mbs=() cpus=() counts=()
        for _ in $(seq 1 "$RUNS"); do
          read -r mb cpu count <<< "$(run_append "$version" "$flush" "$conns")"
          [[ -n $count ]] || { echo "the append run failed" >&2; exit 1; }
          mbs+=("$mb") cpus+=("$cpu") counts+=("$count")
        done
        mb=$(printf '%s\n' "${mbs[@]}" | median)
        cpu=$(printf '%s\n' "${cpus[@]}" | median)
        append_result[$version,$flush,$conns]="$mb $cpu"
        printf '%-4s %5ss %5s %-10s %9.1f %16.3f %12.1f\n' "$version" "$flush" "$conns" AppendFile \
          "$mb" "$cpu" "$(printf '%s\n' "${counts[@]}" | median)"
      done
    done
    # nginx PUT of the same bytes in the same 64 KiB pieces, its body buffers of the sample
    # size (2 MiB), everything on the same tmpfs.
    if ((NGINX)); then
      nginx_put_root
      start_nginx "$version" 2097152 put "$put_root" "$put_temp"
      put_cross_check "$version"
      for conns in $CONNECTIONS; do
        mbs=() cpus=()
        for _ in $(seq 1 "$RUNS"); do
          read -r mb cpu <<< "$(run_nginx_put "$version" 65536 "$conns" "$APPEND_BYTES")"
          [[ -n $cpu ]] || { echo "the nginx PUT run failed" >&2; exit 1; }
          mbs+=("$mb") cpus+=("$cpu")
        done
        mb=$(printf '%s\n' "${mbs[@]}" | median)
        cpu=$(printf '%s\n' "${cpus[@]}" | median)
        append_result[$version,nginx,$conns]="$mb $cpu"
        printf '%-4s %6s %5s %-10s %9.1f %16.3f %12s\n' "$version" "-" "$conns" "nginx PUT" "$mb" \
          "$cpu" "-"
      done
      stop_tcp_server
    fi
  done
  if ((NGINX)); then
    echo
    echo "AppendFile over nginx PUT (MB/s: above 1 is faster; server cpu_s/GB: below 1 is better)"
    printf '%-4s %6s %5s %12s %12s\n' tls flush conns "MB/s:nginx" "cpu:nginx"
    for version in $VERSIONS; do
      for flush in $FLUSH_TIMEOUTS; do
        for conns in $CONNECTIONS; do
          read -r mb cpu <<< "${append_result[$version,$flush,$conns]}"
          read -r nmb ncpu <<< "${append_result[$version,nginx,$conns]}"
          awk -v v="$version" -v f="$flush" -v c="$conns" -v a="$mb" -v x="$cpu" -v d="$nmb" \
            -v z="$ncpu" 'function r(n, q) { return q > 0 ? n / q : 0 }
             BEGIN { printf "%-4s %5ss %5s %12.2f %12.2f\n", v, f, c, r(a, d), r(x, z) }'
        done
      done
    done
  fi
fi
