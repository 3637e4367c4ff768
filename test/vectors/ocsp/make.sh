#!/bin/sh
# Makes the OCSP fixtures with GnuTLS's certtool into the directory given
# (the OCSP tests run it at test time; nothing is checked in).  The port is
# the loopback responder's, named in the leaves' authority information
# access.
#   root       self-signed P-256 CA "Kovrel OCSP Root"
#   other      self-signed P-256 CA "Kovrel OCSP Other" (a foreign issuer)
#   leaf       "leaf.example" (serial 0x10) issued by root, OCSP URL
#              http://127.0.0.1:<port>/
#   revoked    "revoked.example" (serial 0x11) issued by root, same URL
#   responder  RSA-2048 "Kovrel OCSP Responder" issued by root with OCSP
#              signing in its extended key usage
#   plain      P-256 "Kovrel Plain Signer" issued by root, no OCSP signing
#   stranger   "stranger.example" (serial 0x20) issued by other
# Keys are kept as <name>.key (PEM) and, for Botan's signer, <name>.p8.
set -e
D=$1
PORT=$2
[ -n "$D" ] && [ -d "$D" ] && [ -n "$PORT" ] || { echo "usage: make.sh <dir> <port>" >&2; exit 2; }
cd "$D"
key() { certtool --generate-privkey --key-type="$2" $3 --outfile "$1.key" 2>/dev/null; }
ca_tmpl() {  # name serial
  printf 'cn = "%s"\norganization = "Kovrel"\nserial = %s\n' "$1" "$2"
  printf 'activation_date = "2026-01-01 00:00:00"\nexpiration_date = "2036-01-01 00:00:00"\nca\ncert_signing_key\ncrl_signing_key\n'
}
leaf_tmpl() {  # name serial
  printf 'cn = "%s"\nserial = %s\n' "$1" "$2"
  printf 'activation_date = "2026-01-01 00:00:00"\nexpiration_date = "2030-01-01 00:00:00"\n'
  printf 'dns_name = "%s"\nsigning_key\ntls_www_server\nocsp_uri = "http://127.0.0.1:%s/"\n' "$1" "$PORT"
}
signer_tmpl() {  # name serial [ocsp]
  printf 'cn = "%s"\norganization = "Kovrel"\nserial = %s\n' "$1" "$2"
  printf 'activation_date = "2026-01-01 00:00:00"\nexpiration_date = "2030-01-01 00:00:00"\nsigning_key\n'
  [ "$3" = ocsp ] && printf 'ocsp_signing_key\n'
  return 0
}
issue() {  # name ca template
  certtool --generate-certificate --load-privkey "$1.key" --load-ca-certificate "$2.pem" \
    --load-ca-privkey "$2.key" --template "$3" --outfile "$1.pem" 2>/dev/null
}
for k in root other leaf revoked plain stranger; do key $k ecdsa --curve=secp256r1; done
key responder rsa --bits=2048
ca_tmpl "Kovrel OCSP Root" 1 > root.tmpl
certtool --generate-self-signed --load-privkey root.key --template root.tmpl --outfile root.pem 2>/dev/null
ca_tmpl "Kovrel OCSP Other" 2 > other.tmpl
certtool --generate-self-signed --load-privkey other.key --template other.tmpl --outfile other.pem 2>/dev/null
leaf_tmpl leaf.example 0x10 > leaf.tmpl
issue leaf root leaf.tmpl
leaf_tmpl revoked.example 0x11 > revoked.tmpl
issue revoked root revoked.tmpl
leaf_tmpl stranger.example 0x20 > stranger.tmpl
issue stranger other stranger.tmpl
signer_tmpl "Kovrel OCSP Responder" 0x30 ocsp > responder.tmpl
issue responder root responder.tmpl
signer_tmpl "Kovrel Plain Signer" 0x31 > plain.tmpl
issue plain root plain.tmpl
for k in root responder plain; do
  certtool --load-privkey "$k.key" --to-p8 --null-password --outfile "$k.p8" 2>/dev/null
done
