#!/bin/sh
# Makes the PEM files of this directory with GnuTLS's certtool (3.7.9): an
# RSA CA and a P-256 leaf it signed, a request, a CRL of the CA revoking
# two serials, and a bundle of keys and certificates, each as certtool
# writes it (the "--*-info" forms with their text before the block).
set -eu
cd "$(dirname "$0")"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
cat >"$tmp/ca.tmpl" <<'T'
cn = "Kovrel PEM CA"
organization = "Kovrel"
country = "DE"
serial = 0x01
expiration_days = 3650
ca
cert_signing_key
crl_signing_key
T
cat >"$tmp/leaf.tmpl" <<'T'
cn = "leaf.example.org"
organization = "Kovrel"
serial = 0x1234
expiration_days = 3650
dns_name = "leaf.example.org"
tls_www_server
signing_key
T
cat >"$tmp/req.tmpl" <<'T'
cn = "Kovrel PEM Request"
organization = "Kovrel"
country = "DE"
dns_name = "req.example.org"
T
cat >"$tmp/crl.tmpl" <<'T'
crl_next_update = 3650
crl_number = 7
T
printf '%s\n' 0x1234 0x99 >"$tmp/serials"
certtool --generate-privkey --key-type rsa --bits 2048 --outfile ca_key.pem
certtool --generate-privkey --key-type ecdsa --curve secp256r1 --outfile leaf_key.pem
certtool --generate-self-signed --load-privkey ca_key.pem --template "$tmp/ca.tmpl" --outfile "$tmp/ca.pem"
certtool --generate-certificate --load-privkey leaf_key.pem --load-ca-certificate "$tmp/ca.pem" \
  --load-ca-privkey ca_key.pem --template "$tmp/leaf.tmpl" --outfile "$tmp/leaf.pem"
certtool --generate-request --load-privkey leaf_key.pem --template "$tmp/req.tmpl" --outfile "$tmp/req.pem"
certtool --generate-crl --load-ca-certificate "$tmp/ca.pem" --load-ca-privkey ca_key.pem \
  --template "$tmp/crl.tmpl" --load-certificate "$tmp/leaf.pem" --outfile "$tmp/crl.pem"
certtool --certificate-info --infile "$tmp/ca.pem" --outfile ca.pem
certtool --certificate-info --infile "$tmp/leaf.pem" --outfile leaf.pem
certtool --crq-info --infile "$tmp/req.pem" --outfile req.pem
certtool --crl-info --infile "$tmp/crl.pem" --outfile crl.pem
certtool --certificate-info --infile "$tmp/ca.pem" --outder --outfile ca.der
certtool --certificate-info --infile "$tmp/leaf.pem" --outder --outfile leaf.der
certtool --crq-info --infile "$tmp/req.pem" --outder --outfile req.der
certtool --crl-info --infile "$tmp/crl.pem" --outder --outfile crl.der
certtool --to-p8 --load-privkey leaf_key.pem --password kovrel --outfile "$tmp/leaf_p8enc.pem"
# A bundle as a server keeps it: key, its certificate, the CA, the CRL,
# then the key again as encrypted PKCS#8.
cat ca_key.pem "$tmp/ca.pem" leaf_key.pem "$tmp/leaf.pem" "$tmp/crl.pem" "$tmp/leaf_p8enc.pem" >bundle.pem
