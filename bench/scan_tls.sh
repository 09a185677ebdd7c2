#!/usr/bin/env bash
# What a running server offers over TLS, seen from outside: the protocols and ciphers that
# sslscan finds with the local client certificate (without one the server ends every
# handshake that reaches its certificate request, so only the TLS 1.3 suites would show), and
# optionally testssl's protocol and cipher runs, which need no certificate (they take minutes).
#
#   bench/scan_tls.sh [host:port] [certificate folder]
#
# Defaults: 127.0.0.1:9443 and build/default/run, the address of config/sample.xml and the
# folder where ./run.sh makes its certificates (client.crt, client.key): start ./run.sh first.
# TESTSSL=1 adds `testssl -p -E`. Needs sslscan (and testssl): bench/install_peers.sh.
#
# Fails when SSLv2 or SSLv3 is offered or one of TLS 1.0, 1.1, 1.2 and 1.3 is missing.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
TARGET=${1:-127.0.0.1:9443}
CERTS=${2:-$ROOT/build/default/run}
TESTSSL=${TESTSSL:-0}

command -v sslscan > /dev/null || { echo "missing sslscan: run bench/install_peers.sh" >&2; exit 1; }
for file in client.crt client.key; do
  [[ -r $CERTS/$file ]] || { echo "missing $CERTS/$file: run ./run.sh (or config/make_certificates.sh)" >&2; exit 1; }
done
host=${TARGET%:*}
port=${TARGET##*:}
if ! ss -ltn 2> /dev/null | grep -q "$host:$port "; then
  echo "nothing listens on $TARGET: start the server (./run.sh) first" >&2
  exit 1
fi

report=$(sslscan --no-colour --show-certificate --certs="$CERTS/client.crt" \
  --pk="$CERTS/client.key" "$TARGET")
echo "sslscan $TARGET with $CERTS/client.crt:"
# The protocols, the ciphers accepted and the server certificate's subject and issuer.
awk '/SSL\/TLS Protocols:/ { show = 1 }
     /TLS Fallback SCSV:|TLS renegotiation:|TLS Compression:|Heartbleed:/ { show = 0 }
     /Supported Server Cipher/ { show = 1 }
     /Server Key Exchange Group/ { show = 0 }
     /^(Subject|Issuer): / { print; next }
     show && NF { print }' <<< "$report"

status=0
for protocol in SSLv2 SSLv3; do
  if grep -Eq "^$protocol +enabled" <<< "$report"; then
    echo "FAIL: $protocol is offered" >&2
    status=1
  fi
done
for protocol in TLSv1.0 TLSv1.1 TLSv1.2 TLSv1.3; do
  if ! grep -Eq "^$protocol +enabled" <<< "$report"; then
    echo "FAIL: $protocol is not offered" >&2
    status=1
  fi
done

if [[ $TESTSSL == 1 ]]; then
  command -v testssl > /dev/null || { echo "missing testssl: run bench/install_peers.sh" >&2; exit 1; }
  echo
  echo "testssl -p -E $TARGET:"
  # Its exit status counts its findings, not ours: the verdict stays the sslscan one.
  testssl --quiet --color 0 --warnings off -p -E "$TARGET" || true
fi

if ((status == 0)); then
  echo "OK: TLS 1.0 to 1.3 offered, SSLv2 and SSLv3 not"
fi
exit $status
