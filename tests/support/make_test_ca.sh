#!/usr/bin/env bash
# Makes a throw-away test CA and server certificates in the directory given:
#   ca.pem ca.key          the test CA (trust it through SSL_CERT_FILE)
#   good.pem good.key      SAN DNS:localhost, IP:127.0.0.1, IP:127.0.0.2, IP:::1
#   cn_only.pem/.key       CN=localhost and no subjectAltName
#   expired.pem/.key       like good, but expired
#   other.pem/.key         SAN DNS:other.example only
#   untrusted.pem/.key     like good, but signed by a CA nobody trusts
#   chat_hosts.pem/.key    SAN DNS:qyapi.weixin.qq.com, DNS:oapi.dingtalk.com (the default
#                          chat hosts, for tests that reach a mock through a proxy)
#
# Under ctest, SENDMSG_TEST_CA names one such directory made at the start of the run (the test_ca
# fixture): each test gets a copy of it, which costs nothing where eight RSA keys cost seconds.
set -euo pipefail
out=${1:?usage: make_test_ca.sh OUTDIR}
mkdir -p "$out"
if [ -n "${SENDMSG_TEST_CA:-}" ]; then
  cp -R "$SENDMSG_TEST_CA/." "$out/"
  exit 0
fi
cd "$out"

quiet() { "$@" >/dev/null 2>&1 || { echo "failed: $*" >&2; "$@"; }; }

make_ca() {  # name
  quiet openssl req -x509 -newkey rsa:2048 -nodes -keyout "$1.key" -out "$1.pem" -days 3650 \
    -subj "/CN=$1 test CA" -addext basicConstraints=critical,CA:TRUE \
    -addext keyUsage=critical,keyCertSign,cRLSign
}

# name ca subject san(or "") startdate enddate
make_leaf() {
  local name=$1 ca=$2 subject=$3 san=$4 start=$5 end=$6
  quiet openssl req -new -newkey rsa:2048 -nodes -keyout "$name.key" -out "$name.csr" -subj "$subject"
  mkdir -p "db-$ca"
  : >"db-$ca/index.txt"
  [ -f "db-$ca/serial" ] || echo 1000 >"db-$ca/serial"
  {
    echo "[ca]"; echo "default_ca=test"
    echo "[test]"; echo "database=db-$ca/index.txt"; echo "serial=db-$ca/serial"
    echo "new_certs_dir=db-$ca"; echo "default_md=sha256"; echo "policy=any"
    echo "unique_subject=no"; echo "copy_extensions=none"
    echo "[any]"; echo "commonName=supplied"
    echo "[ext]"; echo "basicConstraints=CA:FALSE"; echo "keyUsage=digitalSignature,keyEncipherment"
    echo "extendedKeyUsage=serverAuth"
    [ -n "$san" ] && echo "subjectAltName=$san"
  } >"$name.cnf"
  quiet openssl ca -batch -config "$name.cnf" -extensions ext -cert "$ca.pem" -keyfile "$ca.key" \
    -in "$name.csr" -out "$name.pem" -startdate "$start" -enddate "$end" -notext
  rm -f "$name.csr" "$name.cnf"
}

make_ca ca
make_ca rogue
local_san="DNS:localhost,IP:127.0.0.1,IP:127.0.0.2,IP:::1"
make_leaf good ca "/CN=localhost" "$local_san" 20200101000000Z 20491231000000Z
make_leaf cn_only ca "/CN=localhost" "" 20200101000000Z 20491231000000Z
make_leaf expired ca "/CN=localhost" "$local_san" 20200101000000Z 20210101000000Z
make_leaf other ca "/CN=other.example" "DNS:other.example" 20200101000000Z 20491231000000Z
make_leaf untrusted rogue "/CN=localhost" "$local_san" 20200101000000Z 20491231000000Z
make_leaf chat_hosts ca "/CN=chat hosts" "DNS:qyapi.weixin.qq.com,DNS:oapi.dingtalk.com" \
  20200101000000Z 20491231000000Z
rm -rf db-ca db-rogue
