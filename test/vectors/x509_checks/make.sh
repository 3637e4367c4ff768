#!/bin/sh
# Makes the chain fixtures of test/crypto/x509/x509_checks_test.cpp with
# GnuTLS's certtool (3.7.9 made the checked-in files): a root, an
# intermediate CA with certificate policies (test-policy-1 and anyPolicy),
# inhibitAnyPolicy 0 and name constraints (DNS example.com permitted,
# x.example.com excluded, IP 192.168.0.0/16 permitted), and leaves it
# signed.  Run it in this directory; the DER files are what the tests read.
set -e
T=$(mktemp -d)
trap 'rm -rf "$T"' EXIT
for n in root inter leaf; do
  certtool --generate-privkey --key-type=ecdsa --curve=secp256r1 --outfile "$T/$n.key" 2>/dev/null
done
common() {
  cat <<C
organization = "Kovrel"
activation_date = "2026-01-01 00:00:00"
expiration_date = "2036-01-01 00:00:00"
C
}
{ common; cat <<R; } > "$T/root.tmpl"
cn = "Kovrel Checks Root"
serial = 1
ca
cert_signing_key
R
certtool --generate-self-signed --load-privkey "$T/root.key" --template "$T/root.tmpl" --outfile "$T/root.pem" 2>/dev/null
{ common; cat <<I; } > "$T/inter.tmpl"
cn = "Kovrel Checks Intermediate"
serial = 2
ca
cert_signing_key
policy1 = 2.16.840.1.101.3.2.1.48.1
policy1_url = https://www.example.com/policy-1
policy2 = 2.5.29.32.0
inhibit_anypolicy_skip_certs = 0
nc_permit_dns = example.com
nc_exclude_dns = x.example.com
nc_permit_ip = 192.168.0.0/16
I
certtool --generate-certificate --load-privkey "$T/inter.key" --load-ca-privkey "$T/root.key" \
  --load-ca-certificate "$T/root.pem" --template "$T/inter.tmpl" --outfile "$T/inter.pem" 2>/dev/null
# leaf <name> <serial> <policy oid> <dns> [ip]
leaf() {
  { common; echo "cn = \"$1\""; echo "serial = $2"; echo "policy1 = $3"; echo "dns_name = \"$4\"";
    [ -n "$5" ] && echo "ip_address = $5"; echo "signing_key"; echo "tls_www_server"; } > "$T/$1.tmpl"
  certtool --generate-certificate --load-privkey "$T/leaf.key" --load-ca-privkey "$T/inter.key" \
    --load-ca-certificate "$T/inter.pem" --template "$T/$1.tmpl" --outfile "$T/$1.pem" 2>/dev/null
}
leaf leaf_policy1 10 2.16.840.1.101.3.2.1.48.1 a.example.com 192.168.1.1
leaf leaf_policy2 11 2.16.840.1.101.3.2.1.48.2 b.example.com
leaf leaf_wildcard 12 2.16.840.1.101.3.2.1.48.1 "*.example.com"
leaf leaf_outside 13 2.16.840.1.101.3.2.1.48.1 www.other.org 10.0.0.1
for n in root inter leaf_policy1 leaf_policy2 leaf_wildcard leaf_outside; do
  certtool --certificate-info --infile "$T/$n.pem" --outder --outfile "$n.der" >/dev/null
done
