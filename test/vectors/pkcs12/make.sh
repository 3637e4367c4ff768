#!/bin/sh
# Makes the PKCS#12 fixtures of test/crypto/pkcs12 with GnuTLS's certtool
# (3.7.9 made the checked-in files): an RSA root CA, an RSA intermediate CA
# it signed, and leaves the intermediate signed for an RSA-2048 and a P-256
# key, with their keys.  Run it in this directory.
set -e
T=$(mktemp -d)
trap 'rm -rf "$T"' EXIT
gen_ca() { # name cn serial signer
  certtool --generate-privkey --key-type=rsa --bits=2048 --outfile "$1.key" 2>/dev/null
  cat > "$T/$1.tmpl" <<T1
cn = "$2"
organization = "Kovrel"
serial = $3
activation_date = "2026-01-01 00:00:00"
expiration_date = "2046-01-01 00:00:00"
ca
cert_signing_key
T1
  if [ -z "$4" ]; then
    certtool --generate-self-signed --load-privkey "$1.key" --template "$T/$1.tmpl" --outfile "$1.pem" 2>/dev/null
  else
    certtool --generate-certificate --load-privkey "$1.key" --load-ca-certificate "$4.pem" \
      --load-ca-privkey "$4.key" --template "$T/$1.tmpl" --outfile "$1.pem" 2>/dev/null
  fi
}
gen_ca root "Kovrel PKCS12 Root" 0x1201 ""
gen_ca sub "Kovrel PKCS12 Sub" 0x1202 root
n=3
for k in rsa p256; do
  case $k in
    p256) certtool --generate-privkey --key-type=ecdsa --curve=secp256r1 --outfile "$k.key" 2>/dev/null ;;
    *) certtool --generate-privkey --key-type=rsa --bits=2048 --outfile "$k.key" 2>/dev/null ;;
  esac
  cat > "$T/leaf.tmpl" <<T2
cn = "Kovrel PKCS12 $k"
serial = 0x120$n
activation_date = "2026-01-01 00:00:00"
expiration_date = "2046-01-01 00:00:00"
signing_key
encryption_key
tls_www_client
T2
  certtool --generate-certificate --load-privkey "$k.key" --load-ca-certificate sub.pem --load-ca-privkey sub.key \
    --template "$T/leaf.tmpl" --outfile "$k.pem" 2>/dev/null
  n=$((n + 1))
done
