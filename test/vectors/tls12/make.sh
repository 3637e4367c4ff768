#!/bin/sh
# Makes the TLS 1.0-1.2 handshake tests' certificates with GnuTLS's
# certtool: one RSA-2048 root, under it an RSA-2048 and a P-256 server leaf
# ("tls12.example") and a P-256 and an RSA-2048 client leaf ("client"), and
# an unrelated root the client leaves are not under.  Run again only to
# replace them.
set -eu
cd "$(dirname "$0")"
T=$(mktemp -d)
trap 'rm -rf "$T"' EXIT
rsa="--key-type rsa --bits 2048"
p256="--key-type ecdsa --curve secp256r1"
printf 'cn = "Kovrel TLS 1.2 Root"\nserial = 1\nexpiration_days = 3650\nca\ncert_signing_key\n' > "$T/ca.tmpl"
printf 'cn = "Kovrel TLS 1.2 Other Root"\nserial = 1\nexpiration_days = 3650\nca\ncert_signing_key\n' > "$T/other.tmpl"
printf 'cn = "tls12.example"\nserial = 2\nexpiration_days = 3650\ndns_name = "tls12.example"\nsigning_key\nencryption_key\ntls_www_server\n' > "$T/server.tmpl"
printf 'cn = "client"\nserial = 3\nexpiration_days = 3650\nsigning_key\ntls_www_client\n' > "$T/client.tmpl"
# shellcheck disable=SC2086
certtool --generate-privkey $rsa --no-text --outfile "$T/root.key"
certtool --generate-self-signed --load-privkey "$T/root.key" --template "$T/ca.tmpl" --no-text --outfile root.pem
# shellcheck disable=SC2086
certtool --generate-privkey $rsa --no-text --outfile "$T/other.key"
certtool --generate-self-signed --load-privkey "$T/other.key" --template "$T/other.tmpl" --no-text --outfile other_root.pem
for leaf in server_rsa:rsa:server server_p256:p256:server client_p256:p256:client client_rsa:rsa:client; do
  name=${leaf%%:*}
  rest=${leaf#*:}
  kind=${rest%%:*}
  tmpl=${rest#*:}
  eval opts=\$$kind
  # shellcheck disable=SC2086
  certtool --generate-privkey $opts --no-text --outfile "${name}.key"
  certtool --generate-certificate --load-privkey "${name}.key" --load-ca-certificate root.pem \
    --load-ca-privkey "$T/root.key" --template "$T/${tmpl}.tmpl" --no-text --outfile "${name}.pem"
done
