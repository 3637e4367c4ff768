#!/bin/sh
# Makes the CRMF and CMP fixtures with GnuTLS's certtool into the directory
# given (the tests run it at test time; nothing is checked in).
#   rsa.key, p256.key, ed25519.key   keys of the proof-of-possession tests
#   root.pem/key   self-signed P-256 CA "Kovrel CMP Root"
#   leaf.pem       "leaf.example" issued by root, with a CRL distribution
#                  point and TLS server usage (its key is rsa.key)
#   kga.pem/key, plain.pem/key   signers of centrally generated keys (below)
set -e
D=$1
[ -n "$D" ] && [ -d "$D" ] || { echo "usage: make.sh <dir>" >&2; exit 2; }
cd "$D"
certtool --generate-privkey --key-type=rsa --bits=2048 --outfile rsa.key 2>/dev/null
certtool --generate-privkey --key-type=ecdsa --curve=secp256r1 --outfile p256.key 2>/dev/null
certtool --generate-privkey --key-type=ed25519 --outfile ed25519.key 2>/dev/null
cp p256.key root.key
cat > root.tmpl <<T
cn = "Kovrel CMP Root"
organization = "Kovrel"
serial = 1
activation_date = "2026-01-01 00:00:00"
expiration_date = "2036-01-01 00:00:00"
ca
cert_signing_key
crl_signing_key
T
certtool --generate-self-signed --load-privkey root.key --template root.tmpl --outfile root.pem 2>/dev/null
cat > leaf.tmpl <<T
cn = "leaf.example"
serial = 16
activation_date = "2026-01-01 00:00:00"
expiration_date = "2030-01-01 00:00:00"
dns_name = "leaf.example"
signing_key
tls_www_server
crl_dist_points = "http://crl.example/root.crl"
T
certtool --generate-certificate --load-privkey rsa.key --load-ca-certificate root.pem \
  --load-ca-privkey root.key --template leaf.tmpl --outfile leaf.pem 2>/dev/null
# The key generation authority "Kovrel CMP KGA" (RSA-2048, with id-kp-cmKGA)
# and a plain signer "Kovrel CMP Plain" without it, both issued by root.
certtool --generate-privkey --key-type=rsa --bits=2048 --outfile kga.key 2>/dev/null
cp kga.key plain.key
signer() {  # name cn [kga]
  printf 'cn = "%s"\nserial = %s\n' "$2" "$3"
  printf 'activation_date = "2026-01-01 00:00:00"\nexpiration_date = "2030-01-01 00:00:00"\nsigning_key\n'
  [ "$4" = kga ] && printf 'key_purpose_oid = 1.3.6.1.5.5.7.3.32\n'
  return 0
}
signer kga "Kovrel CMP KGA" 32 kga > kga.tmpl
signer plain "Kovrel CMP Plain" 33 > plain.tmpl
for n in kga plain; do
  certtool --generate-certificate --load-privkey $n.key --load-ca-certificate root.pem \
    --load-ca-privkey root.key --template $n.tmpl --outfile $n.pem 2>/dev/null
done
