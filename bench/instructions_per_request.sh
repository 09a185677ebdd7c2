#!/usr/bin/env bash
# User-space instructions per short request, ours beside nginx, counted by callgrind: a figure
# that the machine's load does not move, unlike the harness's CPU time.
#
#   bench/instructions_per_request.sh [--bin DIR] [--tls 1.0|1.3] [--connections N]
#                                     [--client-cores LIST]
#
# Each side runs under callgrind twice, driven by rpc_load for a short and a long while with
# the same connections; the difference of the two totals over the difference of the requests
# is the cost of one request, free of the start, the handshakes and the stop. Ours is
# front_end_server_demo's echo, the peer nginx's `return 200`; both require and verify the
# client certificate against the same CA and revocation list, as in bench/harness.py.
# A second line per side splits the figure by the object the instructions ran in (the program,
# the allocator, the TLS library, the C library): where the two sides differ.
# GetFileSize has no row here: valgrind 3.19 does not know openat2, which the stand-in plug-in
# opens every path with. Needs valgrind and nginx (bench/install_peers.sh).
set -euo pipefail
# A failed run inside $(...) must end the script, not leave it dividing by nothing.
shopt -s inherit_errexit

root=$(cd "$(dirname "$0")/.." && pwd)
bin=$root/build/default/bin
tls=1.3
connections=1
client_cores=1-7
while [ $# -gt 0 ]; do
  case $1 in
    --bin) bin=$(cd "$2" && pwd); shift 2 ;;
    --tls) tls=$2; shift 2 ;;
    --connections) connections=$2; shift 2 ;;
    --client-cores) client_cores=$2; shift 2 ;;
    *) echo "unknown argument: $1" >&2; exit 2 ;;
  esac
done
case $tls in 1.0 | 1.3) ;; *) echo "--tls is 1.0 or 1.3" >&2; exit 2 ;; esac
for tool in valgrind nginx; do
  command -v "$tool" > /dev/null || { echo "$tool is missing (bench/install_peers.sh)" >&2; exit 1; }
done

work=$(mktemp -d /tmp/kestrova-instructions-XXXXXX)
chmod 755 "$work"
trap 'rm -rf "$work"' EXIT
"$root/config/make_certificates.sh" "$work/pki" > /dev/null
mkdir -p "$work/nginx/logs"
chmod -R a+rX "$work"

free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

if [ "$tls" = 1.0 ]; then
  tls_args=(--tls 1.0 --ciphers AES128-SHA)
  nginx_protocols=TLSv1
else
  tls_args=(--tls 1.3 --suites TLS_AES_128_GCM_SHA256)
  nginx_protocols=TLSv1.3
fi
tls_args+=(--certificate "$work/pki/client.crt" --key "$work/pki/client.key")

ours_config() {
  local port=$1
  cat > "$work/ours.xml" << EOF
<?xml version="1.0" encoding="UTF-8"?>
<KestrovaSystemConfiguration>
  <FrontEndServer>
    <ThreadCount>1</ThreadCount>
    <MaxFiles>4096</MaxFiles>
    <LoggingSettings>
      <Cout><Filter><Severity><Normal>Raredump</Normal><Errors>Warning</Errors></Severity></Filter></Cout>
    </LoggingSettings>
    <InternetInterface>127.0.0.1:$port</InternetInterface>
    <KeepConnectionTime><Minutes>5</Minutes></KeepConnectionTime>
    <RequestTimeout><Seconds>60</Seconds></RequestTimeout>
    <Security>
      <CertificatePath>$work/pki/server.pem</CertificatePath>
      <CheckFilesReloadPeriod><Minutes>10</Minutes></CheckFilesReloadPeriod>
      <CheckFiles><Pair><Certificate>$work/pki/ca.crt</Certificate><RevocationList>$work/pki/ca.crl</RevocationList></Pair></CheckFiles>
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

# One process, no master: callgrind then counts the worker itself.
nginx_config() {
  local port=$1
  cat > "$work/nginx.conf" << EOF
worker_processes 1;
master_process off;
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/logs/error.log warn;
events { worker_connections 4096; }
http {
  access_log off;
  sendfile off;
  keepalive_timeout 3600s;
  keepalive_requests 1000000000;
  server {
    listen 127.0.0.1:$port ssl;
    ssl_certificate $work/pki/server.pem;
    ssl_certificate_key $work/pki/server.pem;
    ssl_verify_client on;
    ssl_client_certificate $work/pki/ca.crt;
    ssl_crl $work/pki/ca.crl;
    ssl_session_tickets off;
    ssl_session_cache off;
    ssl_protocols $nginx_protocols;
    ssl_ciphers AES128-SHA:@SECLEVEL=0;
    ssl_conf_command Ciphersuites TLS_AES_128_GCM_SHA256;
    location / { return 200; }
  }
}
EOF
}

# Prints "<instructions> <requests>" of one run of `side` under a load of `seconds`.
run_once() {
  local side=$1 seconds=$2 port server load result
  port=$(free_port)
  local out=$work/callgrind-$side-$seconds.out
  if [ "$side" = ours ]; then
    ours_config "$port"
    load=(--payload 12)
    valgrind --tool=callgrind --callgrind-out-file="$out" "$bin/front_end_server_demo" \
      --config-file="$work/ours.xml" > "$work/server.log" 2>&1 &
  else
    nginx_config "$port"
    load=(--request http --path /)
    valgrind --tool=callgrind --callgrind-out-file="$out" nginx -p "$work/nginx" \
      -c "$work/nginx.conf" > "$work/server.log" 2>&1 &
  fi
  server=$!
  # Runs in a command substitution, a subshell of its own: a run that fails must not leave its
  # server behind.
  trap 'status=$?; kill -KILL "$server" 2> /dev/null; wait "$server" 2> /dev/null; exit $status' EXIT
  local tries=0
  until taskset -c "$client_cores" "$bin/rpc_load" --port "$port" --seconds 0.05 "${load[@]}" \
      "${tls_args[@]}" > /dev/null 2>&1; do
    tries=$((tries + 1))
    if [ $tries -ge 120 ] || ! kill -0 "$server" 2> /dev/null; then
      echo "$side did not answer; its output:" >&2
      cat "$work/server.log" >&2
      exit 1
    fi
    sleep 0.5
  done
  local threads=$((connections < 4 ? connections : 4))
  result=$(taskset -c "$client_cores" "$bin/rpc_load" --port "$port" --connections "$connections" \
    --depth 1 --threads "$threads" --seconds "$seconds" "${load[@]}" "${tls_args[@]}")
  # nginx without a master ends on SIGINT; ours on SIGTERM, as in operation.
  if [ "$side" = ours ]; then kill -TERM "$server"; else kill -INT "$server"; fi
  wait "$server" || true
  trap - EXIT
  case $result in *" failed=0"*) ;; *) echo "$side: failed connections: $result" >&2; exit 1 ;; esac
  echo "$(sed -n 's/^summary: //p' "$out") $(sed 's/.*requests=\([0-9]*\) .*/\1/' <<< "$result")"
}

# Prints, per object file, the instructions of one request: the self cost of that object's
# functions in the long run less the short run's, over the difference of the requests.
split_by_object() {
  python3 - "$@" << 'PYTHON'
import re
import sys


def self_cost_by_object(path):
    objects, costs = {}, {}
    current, skip_next = None, False

    def resolve(value):
        # "(id) name" defines a compressed name, "(id)" refers to one.
        match = re.match(r"\((\d+)\)(?: (.*))?", value)
        if not match:
            return value
        if match.group(2) is not None:
            objects[match.group(1)] = match.group(2)
        return objects.get(match.group(1), value)

    for line in open(path, errors="replace"):
        if line.startswith("ob="):
            current = resolve(line[3:].rstrip("\n"))
        elif line.startswith("cob="):
            resolve(line[4:].rstrip("\n"))
        elif line.startswith("calls="):
            skip_next = True  # the next cost line is the callee's inclusive cost
        elif line[:1].isdigit() or line[:1] in "+-*":
            if skip_next:
                skip_next = False
                continue
            fields = line.split()
            if len(fields) >= 2 and current is not None:
                costs[current] = costs.get(current, 0) + int(fields[1])
    return costs


short, long = self_cost_by_object(sys.argv[1]), self_cost_by_object(sys.argv[2])
requests = int(sys.argv[3])
split = {}
for name in set(short) | set(long):
    split[name.rsplit("/", 1)[-1]] = (long.get(name, 0) - short.get(name, 0)) / requests
print(", ".join(f"{name} {cost:,.0f}" for name, cost in
                sorted(split.items(), key=lambda item: -item[1]) if cost >= 50))
PYTHON
}

per_request() {
  local side=$1 short long
  short=$(run_once "$side" 2)
  long=$(run_once "$side" 8)
  read -r short_ir short_requests <<< "$short"
  read -r long_ir long_requests <<< "$long"
  echo $(((long_ir - short_ir) / (long_requests - short_requests)))
  split_by_object "$work/callgrind-$side-2.out" "$work/callgrind-$side-8.out" \
    $((long_requests - short_requests))
}

ours=$(per_request ours)
peer=$(per_request nginx)
ours_split=${ours#*$'\n'} ours=${ours%%$'\n'*}
peer_split=${peer#*$'\n'} peer=${peer%%$'\n'*}
printf 'echo TLS %s %sx1: instructions per request ours %s, nginx %s, ratio %s\n' "$tls" \
  "$connections" "$ours" "$peer" "$(python3 -c "print(f'{$ours / $peer:.2f}')")"
printf '  ours by object:  %s\n  nginx by object: %s\n' "$ours_split" "$peer_split"
