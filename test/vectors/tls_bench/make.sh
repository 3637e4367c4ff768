#!/bin/sh
# Makes the handshake benchmark's certificates with GnuTLS's certtool: for
# RSA-2048 and for P-256, a root and a server leaf it signed
# ("bench.example"), each leaf key as certtool writes it (the roots' keys are thrown away).  Run again only to replace them.
set -eu
cd "$(dirname "$0")"
T=$(mktemp -d)
trap 'rm -rf "$T"' EXIT
for kind in rsa2048 p256; do
  case $kind in
    rsa2048) opts="--key-type rsa --bits 2048" ;;
    p256) opts="--key-type ecdsa --curve secp256r1" ;;
  esac
  # shellcheck disable=SC2086
  certtool --generate-privkey $opts --no-text --outfile "$T/${kind}_root.key"
  # shellcheck disable=SC2086
  certtool --generate-privkey $opts --no-text --outfile "${kind}_leaf.key"
  printf 'cn = "Kovrel Bench %s Root"\nserial = 1\nexpiration_days = 3650\nca\ncert_signing_key\n' "$kind" > "$T/ca.tmpl"
  printf 'cn = "bench.example"\nserial = 2\nexpiration_days = 3650\ndns_name = "bench.example"\nsigning_key\nencryption_key\ntls_www_server\n' > "$T/leaf.tmpl"
  certtool --generate-self-signed --load-privkey "$T/${kind}_root.key" --template "$T/ca.tmpl" --no-text \
    --outfile "${kind}_root.pem"
  certtool --generate-certificate --load-privkey "${kind}_leaf.key" --load-ca-certificate "${kind}_root.pem" \
    --load-ca-privkey "$T/${kind}_root.key" --template "$T/leaf.tmpl" --no-text --outfile "${kind}_leaf.pem"
done
