#!/bin/sh
# Makes the CMS fixtures of this directory with GnuTLS's certtool (3.7.9)
# and NSS's cmsutil, certutil and pk12util (3.87): an RSA-2048 CA, an
# RSA-2048, a P-256 and an Ed25519 signer it issued, and SignedData messages
# over msg.txt made by both tools, attached and detached.
set -eu
cd "$(dirname "$0")"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
pem() { sed -n '/-----BEGIN/,$p'; }
certtool --generate-privkey --key-type rsa --bits 2048 2>/dev/null | pem >"$tmp/ca.key"
cat >"$tmp/ca.tmpl" <<'T'
cn = "Kovrel CMS Test CA"
organization = "Kovrel Tests"
serial = 1
expiration_days = 36500
ca
cert_signing_key
crl_signing_key
T
certtool --generate-self-signed --load-privkey "$tmp/ca.key" --template "$tmp/ca.tmpl" 2>/dev/null | pem >ca.pem
certtool --generate-privkey --key-type rsa --bits 2048 2>/dev/null | pem >rsa.key
certtool --generate-privkey --key-type ecdsa --curve secp256r1 2>/dev/null | pem >ec.key
for k in rsa ec; do
  serial=2; [ $k = ec ] && serial=3
  cat >"$tmp/$k.tmpl" <<T
cn = "Kovrel CMS $k signer"
organization = "Kovrel Tests"
email = "$k@example.org"
serial = $serial
expiration_days = 36500
signing_key
email_protection_key
encryption_key
T
  certtool --generate-certificate --load-privkey $k.key --load-ca-certificate ca.pem \
    --load-ca-privkey "$tmp/ca.key" --template "$tmp/$k.tmpl" 2>/dev/null | pem >$k.pem
done
certtool --generate-privkey --key-type ed25519 2>/dev/null | pem >ed25519.key
cat >"$tmp/ed25519.tmpl" <<'T'
cn = "Kovrel CMS ed25519 signer"
organization = "Kovrel Tests"
serial = 4
expiration_days = 36500
signing_key
email_protection_key
T
certtool --generate-certificate --load-privkey ed25519.key --load-ca-certificate ca.pem \
  --load-ca-privkey "$tmp/ca.key" --template "$tmp/ed25519.tmpl" 2>/dev/null | pem >ed25519.pem
printf 'Hello, CMS world!\n' >msg.txt
# NSS: a database with the CA trusted and both signers with their keys.
db="sql:$tmp/nss"
mkdir "$tmp/nss"
certutil -N -d "$db" --empty-password
certutil -A -d "$db" -n ca -t 'CT,C,C' -i ca.pem
for k in rsa ec; do
  certtool --to-p12 --load-privkey $k.key --load-certificate $k.pem --p12-name $k --password pass \
    --outder --outfile "$tmp/$k.p12" 2>/dev/null
  pk12util -i "$tmp/$k.p12" -d "$db" -W pass -K '' >/dev/null
done
cmsutil -S -N rsa -H SHA256 -d "$db" -i msg.txt -o nss_rsa_attached.der
cmsutil -S -N rsa -H SHA256 -d "$db" -i msg.txt -T -o nss_rsa_detached.der
cmsutil -S -N rsa -H SHA256 -G -P -d "$db" -i msg.txt -o nss_rsa_gp.der
cmsutil -S -N ec -H SHA384 -G -d "$db" -i msg.txt -o nss_ec_attached.der
cmsutil -S -N ec -H SHA256 -d "$db" -i msg.txt -T -o nss_ec_detached.der
cmsutil -O -r rsa -d "$db" -o nss_certsonly.der
# GnuTLS.
certtool --p7-sign --load-privkey rsa.key --load-certificate rsa.pem --infile msg.txt --outder \
  --outfile gt_rsa_attached.der 2>/dev/null
certtool --p7-detached-sign --load-privkey rsa.key --load-certificate rsa.pem --infile msg.txt --outder \
  --outfile gt_rsa_detached.der 2>/dev/null
certtool --p7-detached-sign --load-privkey ec.key --load-certificate ec.pem --infile msg.txt --outder \
  --outfile gt_ec_detached.der 2>/dev/null
certtool --p7-sign --p7-time --load-privkey ec.key --load-certificate ec.pem --infile msg.txt --outder \
  --outfile gt_ec_time.der 2>/dev/null
certtool --p7-generate --load-certificate rsa.pem --outder --outfile gt_certsonly.der 2>/dev/null
# Ed25519 with the content inside and no signed attributes: the signature is
# over the content itself.
certtool --p7-sign --load-privkey ed25519.key --load-certificate ed25519.pem --infile msg.txt --outder \
  --outfile gt_ed25519_attached.der 2>/dev/null
# A self-signed P-384 key-agreement recipient for the key-agreement tests.
certtool --generate-privkey --key-type ecdsa --curve secp384r1 2>/dev/null | pem >ec384.key
cat >"$tmp/ec384.tmpl" <<'T'
cn = "Kovrel CMS ec384 recipient"
organization = "Kovrel Tests"
serial = 5
expiration_days = 36500
encryption_key
key_agreement
T
certtool --generate-self-signed --load-privkey ec384.key --template "$tmp/ec384.tmpl" 2>/dev/null | pem >ec384.pem
