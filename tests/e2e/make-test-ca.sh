#!/usr/bin/env bash
# Makes the end-to-end tests' own certificate authority and a server certificate for
# 127.0.0.1 and localhost signed by it: make-test-ca.sh OUTPUT_FOLDER.
set -euo pipefail
out=$1
mkdir -p "$out"
cd "$out"
key=(-newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes)
openssl req -x509 "${key[@]}" -keyout ca.key -out ca.pem.tmp -days 3650 \
  -subj "/CN=Velmora end-to-end test CA" \
  -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" \
  2>/dev/null
openssl req "${key[@]}" -keyout server.key -out server.csr -subj "/CN=localhost" 2>/dev/null
printf '%s\n' "subjectAltName=IP:127.0.0.1,DNS:localhost" "basicConstraints=CA:FALSE" \
  "keyUsage=critical,digitalSignature" "extendedKeyUsage=serverAuth" >server.ext
openssl x509 -req -in server.csr -CA ca.pem.tmp -CAkey ca.key -CAcreateserial -days 3650 \
  -extfile server.ext -out server.pem 2>/dev/null
rm -f server.csr server.ext ca.srl ca.pem.srl
# Last, so that a half-made authority never looks finished to the build.
mv ca.pem.tmp ca.pem
