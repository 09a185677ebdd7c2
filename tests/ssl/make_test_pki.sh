#!/bin/bash
# Writes the certificates, keys and revocation lists of the TLS tests into the directory $1.
# Run once per build tree by the build, never by a test: key generation is slow, and test
# processes running side by side must find a finished set. The set is made in a scratch
# directory next to $1 and moved into place whole, so $1 is either absent or complete.
set -euo pipefail

out=$(realpath -m "$1")
here=$(cd "$(dirname "$0")" && pwd)
# Our own configuration only: whatever the machine's openssl.cnf says must not shape the set.
export OPENSSL_CONF="$here/test_pki.cnf"

mkdir -p "$(dirname "$out")"
work=$(mktemp -d "$out.tmp.XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"
# The configuration names it; `openssl ca` calls set it to their CA.
export CA_DIR="$work"

new_key() {
  openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "$1" 2>/dev/null
}

# new_ca <name> <subject>: a self-signed CA with an empty `openssl ca` database in <name>/.
new_ca() {
  mkdir -p "$1/issued"
  : > "$1/index.txt"
  echo 1000 > "$1/serial"
  echo 01 > "$1/crlnumber"
  new_key "$1/ca.key"
  openssl req -new -x509 -sha256 -days 3650 -key "$1/ca.key" -subj "$2" \
    -extensions ca_ext -set_serial 1 -out "$1/ca.crt"
}

# request <name> <subject>: <name>.key and a request that carries <subject> whole.
request() {
  new_key "$1.key"
  openssl req -new -sha256 -key "$1.key" -subj "$2" -out "$1.csr"
}

# sign <issuer> <name> <serial> [extensions]: <name>.crt from <name>.csr, the request's subject
# and the chosen serial kept exactly.
sign() {
  openssl x509 -req -sha256 -days 3650 -in "$2.csr" -CA "$1/ca.crt" -CAkey "$1/ca.key" \
    -set_serial "$3" -extfile "$OPENSSL_CONF" -extensions "${4:-leaf_ext}" -out "$2.crt" 2>/dev/null
}

# client <issuer> <name> <subject> <serial>
client() {
  request "$2" "$3"
  sign "$1" "$2" "$4"
}

# dated <issuer> <name> <subject> <start> <end>: through `openssl ca`, which alone sets dates.
dated() {
  request "$2" "$3"
  CA_DIR="$work/$1" openssl ca -batch -notext -in "$2.csr" -out "$2.crt" \
    -startdate "$4" -enddate "$5" 2>/dev/null
}

# crl <ca> <file> [extra options]
crl() {
  local ca=$1 file=$2
  shift 2
  CA_DIR="$work/$ca" openssl ca -gencrl -out "$file" "$@" 2>/dev/null
}

new_ca ca1 "/CN=Kestrova Test CA 1"
new_ca ca2 "/CN=Kestrova Test CA 2"

# The intermediate CA under CA 1, with its own database for its revocation list.
mkdir -p intermediate/issued
: > intermediate/index.txt
echo 1000 > intermediate/serial
echo 01 > intermediate/crlnumber
request intermediate/ca "/CN=Kestrova Test Intermediate CA"
sign ca1 intermediate/ca 0x2000 intermediate_ext

# The server: certificate and key in one file.
request server "/CN=server1"
sign ca1 server 0x0100 server_ext
cat server.crt server.key > server.pem
# A server whose certificate serves server authentication only.
request server_only "/CN=server_only"
sign ca1 server_only 0x0101 server_only_ext
cat server_only.crt server_only.key > server_only.pem

client ca1 client_owner1 \
  "/CN=owner1/unstructuredName=Owner One/unstructuredAddress=1 Main Street/emailAddress=owner1@example.com" \
  0x0123
# Users of the file server: a quota and an e-mail; no unstructuredAddress, so read-only; the
# server's own name.
client ca1 client_owner2 "/CN=owner2/unstructuredAddress=@100/emailAddress=owner2@example.test" \
  0x0124
# A common name that holds the name separator: its names without a sub lie under owner2/x, those
# with a sub lose the "x" and lie in owner2's folder.
client ca1 client_owner2_x "/CN=owner2::x/unstructuredAddress=@100" 0x0127
client ca1 client_reader "/CN=reader" 0x0125
client ca1 client_front_end_server "/CN=Front End Server" 0x0126
client ca1 client_email_only "/emailAddress=only@example.com" 0x0201
client ca1 client_address_only "/unstructuredAddress=2 Side Street" 0x0202
client ca1 client_two_cns "/CN=first/CN=second" 0x0203
client ca1 client_serial_0 "/CN=serial0" 0
client ca1 client_serial_10 "/CN=serial10" 10
client ca1 client_serial_1234 "/CN=serial1234" 0x1234
client intermediate client_intermediate "/CN=intermediate_client" 0x0301
cat client_intermediate.crt intermediate/ca.crt > client_intermediate_chain.crt
client ca2 client_ca2 "/CN=ca2_client" 0x0401

# A client whose key is encrypted: loading it without the pass phrase must fail, not prompt.
client ca1 client_encrypted "/CN=encrypted" 0x0501
openssl pkey -in client_encrypted.key -aes256 -passout pass:kestrova -out client_encrypted.key.enc
mv client_encrypted.key.enc client_encrypted.key

# A second intermediate CA under CA 1, revoked by CA 1's list, with a client of its own; and a
# client of the first intermediate that the intermediate's list revokes.
mkdir -p intermediate_revoked/issued
: > intermediate_revoked/index.txt
echo 1000 > intermediate_revoked/serial
echo 01 > intermediate_revoked/crlnumber
request intermediate_revoked/ca "/CN=Kestrova Test Revoked Intermediate CA"
sign ca1 intermediate_revoked/ca 0x2001 intermediate_ext
client intermediate_revoked client_under_revoked_intermediate "/CN=under_revoked" 0x0311
cat client_under_revoked_intermediate.crt intermediate_revoked/ca.crt \
  > client_under_revoked_intermediate_chain.crt
client intermediate client_intermediate_revoked "/CN=intermediate_revoked" 0x0302
CA_DIR="$work/ca1" openssl ca -revoke intermediate_revoked/ca.crt 2>/dev/null
CA_DIR="$work/intermediate" openssl ca -revoke client_intermediate_revoked.crt 2>/dev/null

dated ca1 client_revoked "/CN=revoked" 20240101000000Z 20440101000000Z
dated ca1 client_expired "/CN=expired" 20200101000000Z 20210101000000Z
dated ca1 client_not_yet_valid "/CN=not_yet_valid" \
  "$(date -u -d '+5 years' +%Y%m%d%H%M%SZ)" "$(date -u -d '+10 years' +%Y%m%d%H%M%SZ)"

CA_DIR="$work/ca1" openssl ca -revoke client_revoked.crt 2>/dev/null
crl ca1 ca1.crl
# The same revocations, but the list's own validity ended long ago.
crl ca1 ca1_expired.crl -crl_lastupdate 20200101000000Z -crl_nextupdate 20200201000000Z
crl ca2 ca2.crl
crl intermediate intermediate.crl
crl intermediate_revoked intermediate_revoked.crl

# The key of the certificates that tests build in memory (names the CLI refuses).
new_key names.key

mkdir result
cp ca1/ca.crt result/ca1.crt
cp ca1/ca.key result/ca1.key
cp ca2/ca.crt result/ca2.crt
cp intermediate/ca.crt result/intermediate.crt
cp intermediate_revoked/ca.crt result/intermediate_revoked.crt
cp ca1.crl ca1_expired.crl ca2.crl intermediate.crl server.pem server_only.pem names.key result/
cp intermediate_revoked.crl result/
cp client_*.crt client_*.key result/
date -u > result/stamp

rm -rf "$out"
mv result "$out"
