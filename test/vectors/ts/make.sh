#!/bin/sh
# Makes the time-stamp fixtures of test/crypto/ts with GnuTLS's certtool
# (3.7.9 made the checked-in files): an RSA CA; time-stamping leaves it
# signed (a critical extendedKeyUsage of timeStamping only, RFC 3161 section
# 2.3) for an RSA-2048, a P-256 and an Ed25519 key, the RSA one with a
# subjectAltName naming it; a leaf without that purpose; and a second CA
# nobody trusts with a time-stamping leaf of its own.  Run it in this
# directory.
set -e
T=$(mktemp -d)
trap 'rm -rf "$T"' EXIT
for ca in ca rogue; do
  certtool --generate-privkey --key-type=rsa --bits=2048 --outfile $ca.key 2>/dev/null
  cat > "$T/ca.tmpl" <<T1
cn = "Kovrel TS Test $ca"
organization = "Kovrel"
serial = 0x5801
activation_date = "2026-01-01 00:00:00"
expiration_date = "2046-01-01 00:00:00"
ca
cert_signing_key
crl_signing_key
T1
  certtool --generate-self-signed --load-privkey $ca.key --template "$T/ca.tmpl" --outfile $ca.pem 2>/dev/null
done
n=2
for k in tsa p256 plain rogue_tsa ed25519_tsa; do
  case $k in
    p256) certtool --generate-privkey --key-type=ecdsa --curve=secp256r1 --outfile "$k.key" 2>/dev/null ;;
    ed25519_tsa) certtool --generate-privkey --key-type=ed25519 --outfile "$k.key" 2>/dev/null ;;
    *) certtool --generate-privkey --key-type=rsa --bits=2048 --outfile "$k.key" 2>/dev/null ;;
  esac
  issuer=ca
  # certtool marks its own key purposes non-critical: the extension is given whole.
  purpose='add_critical_extension = "2.5.29.37 0x300a06082b06010505070308"'
  extra=""
  case $k in
    plain) purpose="email_protection_key" ;;
    rogue_tsa) issuer=rogue ;;
    tsa) extra='dns_name = "tsa.kovrel.test"' ;;
  esac
  cat > "$T/leaf.tmpl" <<T2
cn = "Kovrel TS $k"
organization = "Kovrel"
serial = 0x580$n
activation_date = "2026-01-01 00:00:00"
expiration_date = "2046-01-01 00:00:00"
signing_key
$purpose
$extra
T2
  certtool --generate-certificate --load-privkey "$k.key" --load-ca-certificate $issuer.pem \
    --load-ca-privkey $issuer.key --template "$T/leaf.tmpl" --outfile "$k.pem" 2>/dev/null
  n=$((n + 1))
done
