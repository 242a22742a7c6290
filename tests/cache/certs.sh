#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Makes the certificates of the TLS tests and benchmarks into DIR, with new
# keys each time (no key is ever kept in the tree):
#   ca.pem                  the test CA, which the tests trust (--cacert)
#   hashed/                 the same CA as a hashed directory (SSL_CERT_DIR)
#   other-ca.pem            a CA that nobody trusts
#   NAME.pem, NAME.key      a cache's certificate and key, NAME one of
#     cache                 right: localhost, cache.test, 127.0.0.1 and ::1
#     wrong-name            for wrong.test only
#     expired               right names, expired in 2020
#     expiring              right names, expires ten days less an hour after it
#                           was made (nine whole days left)
#     unknown-ca            right names, signed by other-ca
# Usage: certs.sh DIR
set -euo pipefail
dir=${1:?usage: certs.sh DIR}
openssl=$(command -v openssl || echo /usr/bin/openssl)
mkdir -p "$dir/hashed" "$dir/ca-db"
dir=$(cd "$dir" && pwd)

RIGHT_NAMES="DNS:localhost,DNS:cache.test,IP:127.0.0.1,IP:::1"

new_key() {
    "$openssl" genpkey -algorithm EC -pkeyopt ec_paramgen_curve:prime256v1 -out "$1" 2>/dev/null
}

# make_ca NAME SUBJECT: a self-signed CA.
make_ca() {
    new_key "$dir/$1.key"
    "$openssl" req -x509 -new -key "$dir/$1.key" -out "$dir/$1.pem" -subj "/CN=$2" -days 3650 \
        -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign
}

# make_leaf NAME CA NAMES START END: a server certificate for NAMES, signed by
# CA, valid from START to END (YYYYMMDDHHMMSSZ); "openssl ca" is the one
# signer that takes any dates, also past ones.
make_leaf() {
    local name=$1 ca=$2 names=$3 start=$4 end=$5
    new_key "$dir/$name.key"
    "$openssl" req -new -key "$dir/$name.key" -out "$dir/ca-db/$name.csr" -subj "/CN=$name"
    : >"$dir/ca-db/index.txt"
    cat >"$dir/ca-db/ca.conf" <<EOF
[ca]
default_ca = test_ca
[test_ca]
database = $dir/ca-db/index.txt
new_certs_dir = $dir/ca-db
serial = $dir/ca-db/serial
default_md = sha256
policy = any
unique_subject = no
x509_extensions = leaf
[any]
commonName = supplied
[leaf]
basicConstraints = critical,CA:FALSE
keyUsage = critical,digitalSignature
extendedKeyUsage = serverAuth
subjectAltName = $names
EOF
    "$openssl" rand -hex 8 >"$dir/ca-db/serial"
    "$openssl" ca -batch -notext -config "$dir/ca-db/ca.conf" -cert "$dir/$ca.pem" -keyfile "$dir/$ca.key" \
        -startdate "$start" -enddate "$end" -in "$dir/ca-db/$name.csr" -out "$dir/$name.pem" 2>/dev/null
}

make_ca ca "client test CA"
make_ca other-ca "a CA nobody trusts"
now=$(date -u -d '-1 day' +%Y%m%d%H%M%SZ)
later=$(date -u -d '+1 year' +%Y%m%d%H%M%SZ)
soon=$(date -u -d '+10 days -1 hour' +%Y%m%d%H%M%SZ)
make_leaf cache ca "$RIGHT_NAMES" "$now" "$later"
make_leaf wrong-name ca "DNS:wrong.test" "$now" "$later"
make_leaf expired ca "$RIGHT_NAMES" 20200101000000Z 20200201000000Z
make_leaf expiring ca "$RIGHT_NAMES" "$now" "$soon"
make_leaf unknown-ca other-ca "$RIGHT_NAMES" "$now" "$later"
cp "$dir/ca.pem" "$dir/hashed/ca.pem"
"$openssl" rehash "$dir/hashed"
rm -rf "$dir/ca-db" "$dir/ca.key" "$dir/other-ca.key"
chmod 600 "$dir"/*.key
