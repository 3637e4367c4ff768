#!/bin/sh
# Makes the fixtures of the CMP protocol tests with GnuTLS's certtool into
# the directory given (run at test time; nothing is checked in).
#   ca.pem/key        "Kovrel CMP Mock CA" (P-256), the tests' issuing CA
#   srv.pem/key       the server's signer (RSA-2048, digitalSignature and
#                     id-kp-cmKGA), issued by ca
#   rsa, p256, ed25519 (.pem/.key)  client signers issued by ca
#   gone.pem/key      a client signer that revoked.pem (a CRL) revokes
#   evil.pem/key      a self-signed "Kovrel Evil CA"
#   p10.key, p10.csr  a PKCS#10 request (PEM)
#   new.pem/key       the new root "Kovrel CMP Mock CA" of a key update,
#   nwo.pem, own.pem  newWithOld (new key certified by ca) and oldWithNew
#                     (ca's key certified by the new root)
#   badnew.pem        a newWithNew not signed by the new key (evil.key signed it)
#   crl1.pem, crl2.pem  two CRLs of ca
#   srv.p8, p256.p8, ca.der, srv.der, p256.der  the keys (PKCS#8) and
#                     certificates the Bouncy Castle peers read, as DER
set -e
D=$1
[ -n "$D" ] && [ -d "$D" ] || { echo "usage: proto.sh <dir>" >&2; exit 2; }
cd "$D"
key() { certtool --generate-privkey $2 --outfile "$1.key" 2>/dev/null; }
key ca "--key-type=ecdsa --curve=secp256r1"
key new "--key-type=ecdsa --curve=secp256r1"
key srv "--key-type=rsa --bits=2048"
key rsa "--key-type=rsa --bits=2048"
key p256 "--key-type=ecdsa --curve=secp256r1"
key ed25519 "--key-type=ed25519"
key gone "--key-type=ecdsa --curve=secp256r1"
key evil "--key-type=ecdsa --curve=secp256r1"
key p10 "--key-type=ecdsa --curve=secp256r1"
ca_tmpl() {  # cn serial
  printf 'cn = "%s"\nserial = %s\nactivation_date = "2026-01-01 00:00:00"\n' "$1" "$2"
  printf 'expiration_date = "2036-01-01 00:00:00"\nca\ncert_signing_key\ncrl_signing_key\n'
}
ee_tmpl() {  # cn serial [extra line]
  printf 'cn = "%s"\nserial = %s\nactivation_date = "2026-01-01 00:00:00"\n' "$1" "$2"
  printf 'expiration_date = "2031-01-01 00:00:00"\nsigning_key\n'
  [ -n "$3" ] && printf '%s\n' "$3"
  return 0
}
ca_tmpl "Kovrel CMP Mock CA" 1 > ca.tmpl
certtool --generate-self-signed --load-privkey ca.key --template ca.tmpl --outfile ca.pem 2>/dev/null
ca_tmpl "Kovrel Evil CA" 66 > evil.tmpl
certtool --generate-self-signed --load-privkey evil.key --template evil.tmpl --outfile evil.pem 2>/dev/null
issue() {  # name template
  certtool --generate-certificate --load-privkey "$1.key" --load-ca-certificate ca.pem \
    --load-ca-privkey ca.key --template "$2" --outfile "$1.pem" 2>/dev/null
}
ee_tmpl "Kovrel CMP Server" 2 "key_purpose_oid = 1.3.6.1.5.5.7.3.32" > srv.tmpl
issue srv srv.tmpl
n=10
for k in rsa p256 ed25519 gone; do
  ee_tmpl "client-$k" $n > $k.tmpl
  issue $k $k.tmpl
  n=$((n + 1))
done
# DER forms for the Bouncy Castle peers (an empty password gives a plain
# PKCS#8 PrivateKeyInfo).
for k in srv p256; do
  certtool --to-p8 --load-privkey "$k.key" --password '' --outder --outfile "$k.p8" </dev/null >/dev/null 2>&1
done
for c in ca srv p256; do
  certtool --certificate-info --infile "$c.pem" --outder --outfile "$c.der" 2>/dev/null
done
printf 'cn = "p10.example"\ndns_name = "p10.example"\n' > p10.tmpl
certtool --generate-request --load-privkey p10.key --template p10.tmpl --outfile p10.csr 2>/dev/null
# Root CA key update: the new root and the two link certificates.
ca_tmpl "Kovrel CMP Mock CA" 3 > new.tmpl
certtool --generate-self-signed --load-privkey new.key --template new.tmpl --outfile new.pem 2>/dev/null
certtool --load-privkey new.key --pubkey-info --outfile new.pub 2>/dev/null
certtool --load-privkey ca.key --pubkey-info --outfile ca.pub 2>/dev/null
ca_tmpl "Kovrel CMP Mock CA" 4 > nwo.tmpl
certtool --generate-certificate --load-pubkey new.pub --load-ca-certificate ca.pem --load-ca-privkey ca.key \
  --template nwo.tmpl --outfile nwo.pem 2>/dev/null
ca_tmpl "Kovrel CMP Mock CA" 5 > own.tmpl
certtool --generate-certificate --load-pubkey ca.pub --load-ca-certificate new.pem --load-ca-privkey new.key \
  --template own.tmpl --outfile own.pem 2>/dev/null
# A newWithNew that claims the new key (its names and key identifiers) but is
# signed by evil.key.
certtool --generate-certificate --load-pubkey new.pub --load-ca-certificate new.pem --load-ca-privkey evil.key \
  --template new.tmpl --outfile badnew.pem 2>/dev/null
crl() {  # name number [revoked]
  printf 'crl_this_update_date = "2026-06-01 00:00:00"\ncrl_next_update_date = "2035-01-01 00:00:00"\ncrl_number = %s\n' \
    "$2" > "$1.tmpl"
  if [ -n "$3" ]; then
    certtool --generate-crl --load-ca-privkey ca.key --load-ca-certificate ca.pem --load-certificate "$3" \
      --template "$1.tmpl" --outfile "$1.pem" 2>/dev/null
  else
    certtool --generate-crl --load-ca-privkey ca.key --load-ca-certificate ca.pem --template "$1.tmpl" \
      --outfile "$1.pem" 2>/dev/null
  fi
}
crl crl1 1
crl crl2 2
crl revoked 3 gone.pem
