#!/bin/sh
# Makes the PKCS#7 fixtures of test/crypto/pkcs7 with GnuTLS's certtool
# (3.7.9 made the checked-in files): an RSA CA, and S/MIME leaves it
# signed for an RSA-2048 and a P-256 key, with their keys, plus a
# second RSA leaf that is nobody's recipient.  Run it in this directory.
set -e
T=$(mktemp -d)
trap 'rm -rf "$T"' EXIT
certtool --generate-privkey --key-type=rsa --bits=2048 --outfile ca.key 2>/dev/null
cat > "$T/ca.tmpl" <<T1
cn = "Kovrel PKCS7 Test CA"
organization = "Kovrel"
serial = 0x7001
activation_date = "2026-01-01 00:00:00"
expiration_date = "2046-01-01 00:00:00"
ca
cert_signing_key
crl_signing_key
T1
certtool --generate-self-signed --load-privkey ca.key --template "$T/ca.tmpl" --outfile ca.pem 2>/dev/null
n=2
for k in rsa p256 other; do
  case $k in
    p256) certtool --generate-privkey --key-type=ecdsa --curve=secp256r1 --outfile "$k.key" 2>/dev/null ;;
    *) certtool --generate-privkey --key-type=rsa --bits=2048 --outfile "$k.key" 2>/dev/null ;;
  esac
  cat > "$T/leaf.tmpl" <<T2
cn = "Kovrel PKCS7 $k"
email = "$k@kovrel.test"
serial = 0x700$n
activation_date = "2026-01-01 00:00:00"
expiration_date = "2046-01-01 00:00:00"
signing_key
encryption_key
email_protection_key
T2
  certtool --generate-certificate --load-privkey "$k.key" --load-ca-certificate ca.pem --load-ca-privkey ca.key \
    --template "$T/leaf.tmpl" --outfile "$k.pem" 2>/dev/null
  n=$((n + 1))
done
