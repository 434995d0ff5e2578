#!/usr/bin/env bash
# Makes a throwaway test CA (P-256) and a server certificate signed by it for
# localhost and 127.0.0.1, for wss tests and demos. Never use these outside
# tests: the CA key sits next to the certificates.
#
#   scripts/make-test-certs.sh OUTDIR
#
# Writes OUTDIR/ca.pem, ca.key, server.pem (leaf then CA), server.key.
set -euo pipefail

if [ $# -ne 1 ]; then
  echo "usage: $0 OUTDIR" >&2
  exit 2
fi
out=$1
mkdir -p -- "$out"
umask 077
work=$(mktemp -d)
trap 'rm -rf -- "$work"' EXIT

openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$work/ca.key" 2>/dev/null
openssl req -x509 -new -key "$work/ca.key" -sha256 -days 30 -subj "/CN=Depthpane Test CA" \
  -addext "basicConstraints=critical,CA:TRUE" \
  -addext "keyUsage=critical,keyCertSign,cRLSign" \
  -out "$work/ca.pem"

openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$work/server.key" 2>/dev/null
openssl req -new -key "$work/server.key" -subj "/CN=localhost" -out "$work/server.csr"
cat >"$work/server.ext" <<'EXT'
subjectAltName=DNS:localhost,IP:127.0.0.1
basicConstraints=CA:FALSE
extendedKeyUsage=serverAuth
keyUsage=critical,digitalSignature
subjectKeyIdentifier=hash
authorityKeyIdentifier=keyid,issuer
EXT
openssl x509 -req -in "$work/server.csr" -CA "$work/ca.pem" -CAkey "$work/ca.key" \
  -CAcreateserial -days 30 -sha256 -extfile "$work/server.ext" -out "$work/leaf.pem" 2>/dev/null

cat "$work/leaf.pem" "$work/ca.pem" >"$work/server.pem"
cp -- "$work/ca.pem" "$work/ca.key" "$work/server.pem" "$work/server.key" "$out/"
chmod 644 -- "$out/ca.pem" "$out/server.pem"
echo "test certificates in $out: ca.pem ca.key server.pem server.key"
