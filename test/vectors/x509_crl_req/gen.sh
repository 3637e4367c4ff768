#!/bin/sh
# Makes the CSRs and CRLs of this directory with GnuTLS's certtool (3.7.9),
# over the certtool keys of ../spki_pkcs8: for each key type a self-signed
# CA, a request with every extension the template below asks for, and a
# CRL of that CA revoking four certificates it issued.
set -eu
cd "$(dirname "$0")"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
cat >"$tmp/ca.tmpl" <<'T'
cn = "Kovrel Test CA"
organization = "Kovrel"
country = "DE"
serial = 0x01
expiration_days = 3650
ca
cert_signing_key
crl_signing_key
T
cat >"$tmp/req.tmpl" <<'T'
cn = "Kovrel Test Request"
organization = "Kovrel"
unit = "X.509"
locality = "Vossik"
state = "Berlin"
country = "DE"
dc = "example"
dc = "org"
email = "ops@example.org"
uid = "kovrel"
challenge_password = "kovrel challenge"
unstructured_name = "kovrel unstructured"
dns_name = "a.example.org"
dns_name = "b.example.org"
ip_address = "192.0.2.1"
ip_address = "2001:db8::1"
uri = "https://example.org/"
other_name_utf8 = "1.3.6.1.4.1.311.20.2.3 user@example.org"
krb5_principal = "user@EXAMPLE.ORG"
ca
path_len = 2
signing_key
encryption_key
cert_signing_key
crl_signing_key
tls_www_server
tls_www_client
code_signing_key
ocsp_signing_key
time_stamping_key
email_protection_key
key_purpose_oid = 1.3.6.1.5.5.7.3.9
policy1 = 1.3.6.1.4.1.5484.1.10.99.1.1
policy1_txt = "A policy"
policy1_url = "https://example.org/policy"
crl_dist_points = "https://example.org/ca.crl"
ocsp_uri = "https://ocsp.example.org/"
ca_issuers_uri = "https://example.org/ca.crt"
tls_feature = 5
nc_permit_dns = "example.org"
nc_exclude_dns = "bad.example.org"
nc_permit_email = "example.org"
add_extension = "1.3.6.1.4.1.99999.1 0x0500"
add_critical_extension = "1.3.6.1.4.1.99999.2 0x0101ff"
T
cat >"$tmp/crl.tmpl" <<'T'
crl_next_update = 30
crl_number = 0x1234567890
T
for t in rsa rsapss p256 p384 ed25519 ed448; do
  key=../spki_pkcs8/certtool_${t}_pkcs8.der
  certtool --key-info --inder --infile "$key" --outfile "$tmp/$t.key" >/dev/null 2>&1
  certtool --generate-self-signed --load-privkey "$tmp/$t.key" --template "$tmp/ca.tmpl" \
    --outder --outfile "${t}_ca.der" >/dev/null 2>&1
  certtool --certificate-info --inder --infile "${t}_ca.der" --outfile "$tmp/$t.ca" >/dev/null 2>&1
  certtool --generate-request --load-privkey "$tmp/$t.key" --template "$tmp/req.tmpl" \
    --outder --outfile "${t}_req.der" >/dev/null 2>&1
  : >"$tmp/$t.revoked"
  for s in 0x02 0x7f 0x80 0x00ff11223344556677889900aabbccddeeff; do
    printf 'cn = "Leaf %s"\nserial = %s\nexpiration_days = 365\n' "$s" "$s" >"$tmp/leaf.tmpl"
    certtool --generate-certificate --load-privkey "$tmp/$t.key" --load-ca-privkey "$tmp/$t.key" \
      --load-ca-certificate "$tmp/$t.ca" --template "$tmp/leaf.tmpl" >>"$tmp/$t.revoked" 2>/dev/null
  done
  certtool --generate-crl --load-ca-privkey "$tmp/$t.key" --load-ca-certificate "$tmp/$t.ca" \
    --load-certificate "$tmp/$t.revoked" --template "$tmp/crl.tmpl" --outder --outfile "${t}_crl.der" >/dev/null 2>&1
done
