#!/bin/sh
# Makes the chains of three that bench/x509_verify_bench.cpp verifies, with
# GnuTLS's certtool (3.7.9 made the checked-in files): for each of RSA-2048
# and P-256 a self-signed root, an intermediate CA (path length 0) and a
# TLS server leaf "leaf.example" with its DNS name, each CA's CRL (revoking
# one other certificate of the intermediate), all as DER.  The keys are
# thrown away.  Run it in this directory.
#   <kind>_root.der  <kind>_inter.der  <kind>_leaf.der
#   <kind>_root_crl.der  <kind>_inter_crl.der      (kind: rsa2048, p256)
set -e
T=$(mktemp -d)
trap 'rm -rf "$T"' EXIT
for kind in rsa2048 p256; do
  case $kind in
    rsa2048) kt="--key-type=rsa --bits=2048" ;;
    p256) kt="--key-type=ecdsa --curve=secp256r1" ;;
  esac
  for k in root inter leaf; do certtool --generate-privkey $kt --outfile "$T/$k.key" 2>/dev/null; done
  ca() { printf 'cn = "Kovrel Bench %s %s"\norganization = "Kovrel"\nserial = %s\n' "$kind" "$1" "$2"
         printf 'activation_date = "2026-01-01 00:00:00"\nexpiration_date = "2036-01-01 00:00:00"\nca\n'
         [ -n "$3" ] && printf 'path_len = %s\n' "$3"
         printf 'cert_signing_key\ncrl_signing_key\n'; }
  ca Root 1 > "$T/root.tmpl"
  ca Inter 2 0 > "$T/inter.tmpl"
  printf 'cn = "leaf.example"\nserial = 3\nactivation_date = "2026-02-01 00:00:00"\n' > "$T/leaf.tmpl"
  printf 'expiration_date = "2036-01-01 00:00:00"\ndns_name = "leaf.example"\nsigning_key\nencryption_key\ntls_www_server\n' >> "$T/leaf.tmpl"
  printf 'cn = "revoked.example"\nserial = 119\nactivation_date = "2026-02-01 00:00:00"\nexpiration_date = "2036-01-01 00:00:00"\nsigning_key\n' > "$T/rev.tmpl"
  printf 'crl_number = 1\nthis_update_date = "2026-06-01 00:00:00"\nnext_update_date = "2035-12-01 00:00:00"\n' > "$T/crl.tmpl"
  certtool --generate-self-signed --load-privkey "$T/root.key" --template "$T/root.tmpl" --outfile "$T/root.pem" 2>/dev/null
  certtool --generate-certificate --load-privkey "$T/inter.key" --load-ca-certificate "$T/root.pem" \
    --load-ca-privkey "$T/root.key" --template "$T/inter.tmpl" --outfile "$T/inter.pem" 2>/dev/null
  certtool --generate-certificate --load-privkey "$T/leaf.key" --load-ca-certificate "$T/inter.pem" \
    --load-ca-privkey "$T/inter.key" --template "$T/leaf.tmpl" --outfile "$T/leaf.pem" 2>/dev/null
  certtool --generate-certificate --load-privkey "$T/leaf.key" --load-ca-certificate "$T/inter.pem" \
    --load-ca-privkey "$T/inter.key" --template "$T/rev.tmpl" --outfile "$T/rev.pem" 2>/dev/null
  certtool --generate-crl --load-ca-privkey "$T/root.key" --load-ca-certificate "$T/root.pem" \
    --load-certificate "$T/rev.pem" --template "$T/crl.tmpl" --outfile "$T/root_crl.pem" 2>/dev/null
  certtool --generate-crl --load-ca-privkey "$T/inter.key" --load-ca-certificate "$T/inter.pem" \
    --load-certificate "$T/rev.pem" --template "$T/crl.tmpl" --outfile "$T/inter_crl.pem" 2>/dev/null
  for c in root inter leaf; do
    certtool --certificate-info --infile "$T/$c.pem" --outder --outfile "${kind}_$c.der" >/dev/null
  done
  for c in root_crl inter_crl; do
    certtool --crl-info --infile "$T/$c.pem" --outder --outfile "${kind}_$c.der" >/dev/null
  done
  cat "$T/leaf.pem" "$T/inter.pem" > "$T/chain.pem"
  certtool --verify --load-ca-certificate "$T/root.pem" --infile "$T/chain.pem" 2>&1 | grep -q 'Verified' &&
    echo "certtool: $kind chain verified"
done
