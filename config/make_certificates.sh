#!/usr/bin/env bash
# Makes the certificates that config/sample.xml names, for running the server on this machine:
#   ca.crt, ca.crl           a CA and its (empty) revocation list, the pair clients are checked
#                            against;
#   server.pem               the server's certificate, signed by that CA, and its key;
#   client.crt, client.key   a client's certificate, signed by that CA, and its key: user
#                            client1 with a quota of 1024 MiB (unstructuredAddress @1024);
#   ca/                      the CA's key and database, to issue and revoke users' certificates
#                            later (CA_DIR=<folder>/ca openssl ca -config <folder>/ca/openssl.cnf
#                            ...; the README shows the lines). The CA keeps a request's common
#                            name, unstructuredAddress (the quota), unstructuredName (the sub
#                            name) and emailAddress, and drops every other subject field.
# Usage: config/make_certificates.sh [folder]   (default: build/default/run of the source tree)
#
# Files already there are left alone: a complete set is kept as it is, and a partial one is
# refused rather than completed with a new CA that would not match it. Keys are made here and
# never kept in the repository.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
out=$(realpath -m "${1:-$root/build/default/run}")
made=(ca.crt ca.crl server.pem client.crt client.key)

present=()
for file in "${made[@]}" ca; do
  if [ -e "$out/$file" ]; then
    present+=("$file")
  fi
done
if [ ${#present[@]} -eq $((${#made[@]} + 1)) ]; then
  echo "The certificates in $out are there already; nothing changed."
  exit 0
fi
if [ ${#present[@]} -ne 0 ]; then
  echo "$out holds part of a set (${present[*]}); remove it or name another folder." >&2
  exit 1
fi

mkdir -p "$out"
work=$(mktemp -d "$out/.certificates.XXXXXX")
trap 'rm -rf "$work"' EXIT
umask 077
mkdir "$work/ca" "$work/ca/issued"
: > "$work/ca/index.txt"
echo 1000 > "$work/ca/serial"
echo 01 > "$work/ca/crlnumber"
# Our own configuration only: the machine's openssl.cnf must not shape the certificates.
cat > "$work/ca/openssl.cnf" <<'EOF'
[ req ]
distinguished_name = req_dn
prompt = no
[ req_dn ]
CN = unused
[ ca_ext ]
basicConstraints = critical, CA:TRUE
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
[ leaf_ext ]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature, keyEncipherment
authorityKeyIdentifier = keyid
extendedKeyUsage = clientAuth
[ server_ext ]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature, keyEncipherment
authorityKeyIdentifier = keyid
extendedKeyUsage = serverAuth, clientAuth
[ ca ]
default_ca = local_ca
[ local_ca ]
dir = $ENV::CA_DIR
database = $dir/index.txt
new_certs_dir = $dir/issued
serial = $dir/serial
crlnumber = $dir/crlnumber
certificate = $dir/ca.crt
private_key = $dir/ca.key
default_md = sha256
default_days = 825
default_crl_days = 365
unique_subject = no
x509_extensions = leaf_ext
policy = policy_any
[ policy_any ]
commonName = supplied
unstructuredAddress = optional
unstructuredName = optional
emailAddress = optional
EOF
export OPENSSL_CONF="$work/ca/openssl.cnf"
export CA_DIR="$work/ca"

key() {
  openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "$1" 2>/dev/null
}

# signed <name> <subject> [extensions]: <name>.key and <name>.crt issued by the CA; a user's
# certificate (leaf_ext) serves client authentication only, so it cannot pass for a server;
# the server's (server_ext) serves both, as it shows it to the metadata servers it calls.
signed() {
  key "$work/$1.key"
  openssl req -new -sha256 -key "$work/$1.key" -subj "$2" -out "$work/$1.csr"
  openssl ca -batch -notext -extensions "${3:-leaf_ext}" -in "$work/$1.csr" \
    -out "$work/$1.crt" 2>/dev/null
}

key "$CA_DIR/ca.key"
openssl req -new -x509 -sha256 -days 3650 -key "$CA_DIR/ca.key" -subj "/CN=Kestrova Local CA" \
  -extensions ca_ext -out "$CA_DIR/ca.crt"
signed server "/CN=localhost" server_ext
signed client "/CN=client1/unstructuredAddress=@1024/emailAddress=client1@localhost"
openssl ca -gencrl -out "$work/ca.crl" 2>/dev/null

cp "$CA_DIR/ca.crt" "$work/ca.crt"
cat "$work/server.crt" "$work/server.key" > "$work/server.pem"
chmod 644 "$work/ca.crt" "$work/ca.crl" "$work/client.crt"
for file in "${made[@]}" ca; do
  mv "$work/$file" "$out/$file"
done
echo "Made the CA, its revocation list, the server's and a client's certificates in $out."
