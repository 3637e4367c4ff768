#!/bin/sh
# Makes the certificate fixtures of test/crypto/x509 with GnuTLS's certtool
# (3.7.9 made the checked-in files): for each key type a self-signed CA and
# a leaf it signed with every extension certtool writes, plus a version 1
# certificate, code-signing, time-stamping and intermediate CA certificates.
# Run it in this directory; the DER files are what the tests read.
set -e
T=$(mktemp -d)
trap 'rm -rf "$T"' EXIT
# key <type> <file name>
key() {
  n=$2
  case $1 in
    rsa) certtool --generate-privkey --key-type=rsa --bits=2048 --outfile "$T/$n.key" ;;
    rsapss) certtool --generate-privkey --key-type=rsa-pss --bits=2048 --hash=SHA256 --outfile "$T/$n.key" ;;
    p256) certtool --generate-privkey --key-type=ecdsa --curve=secp256r1 --outfile "$T/$n.key" ;;
    p384) certtool --generate-privkey --key-type=ecdsa --curve=secp384r1 --outfile "$T/$n.key" ;;
    ed25519) certtool --generate-privkey --key-type=ed25519 --outfile "$T/$n.key" ;;
    ed448) certtool --generate-privkey --key-type=ed448 --outfile "$T/$n.key" ;;
  esac 2>/dev/null
}
der() { certtool --certificate-info --infile "$T/$1.pem" --outder --outfile "$1.der" >/dev/null; }
for k in rsa rsapss p256 p384 ed25519 ed448; do
  key "$k" "$k"; key "$k" "${k}_leaf"
  cat > "$T/ca.tmpl" <<T1
cn = "Kovrel Test CA $k"
organization = "Kovrel"
country = "NL"
serial = 0x0100$(printf %02x ${#k})
activation_date = "2026-01-01 00:00:00"
expiration_date = "2036-01-01 00:00:00"
ca
path_len = 1
cert_signing_key
crl_signing_key
T1
  certtool --generate-self-signed --load-privkey "$T/$k.key" --template "$T/ca.tmpl" --outfile "$T/ca_$k.pem" 2>/dev/null
  cat > "$T/leaf.tmpl" <<T2
cn = "leaf.$k.example"
organization = "Kovrel"
unit = "Tests"
locality = "Utrecht"
state = "UT"
country = "NL"
email = "leaf@$k.example"
serial = 0x7f00a1b2c3d4e5f6
activation_date = "2026-02-01 12:00:00"
expiration_date = "2050-02-01 12:00:00"
dns_name = "leaf.$k.example"
dns_name = "*.alt.$k.example"
ip_address = "192.0.2.7"
ip_address = "2001:db8::7"
email = "leaf@$k.example"
uri = "https://$k.example/leaf"
signing_key
encryption_key
tls_www_server
tls_www_client
email_protection
ocsp_signing_key
crl_dist_points = "http://crl.$k.example/ca.crl"
ocsp_uri = "http://ocsp.$k.example/"
ca_issuers_uri = "http://$k.example/ca.der"
policy1 = 1.3.6.1.4.1.5484.1.10.99.1.0
policy1_txt = "Kovrel test policy"
policy1_url = "https://$k.example/cps"
tls_feature = 5
add_extension = "1.3.6.1.4.1.5484.1.10.99.2 0x0403010203"
T2
  certtool --generate-certificate --load-privkey "$T/${k}_leaf.key" --load-ca-privkey "$T/$k.key" \
    --load-ca-certificate "$T/ca_$k.pem" --template "$T/leaf.tmpl" --outfile "$T/leaf_$k.pem" 2>/dev/null
  der "ca_$k"; der "leaf_$k"
done
# A version 1 self-signed certificate.
printf 'cn = "Kovrel v1"\nserial = 1\nexpiration_days = 3650\n' > "$T/v1.tmpl"
certtool --generate-self-signed --v1 --load-privkey "$T/rsa.key" --template "$T/v1.tmpl" --outfile "$T/v1_rsa.pem" 2>/dev/null
der v1_rsa
# Code signing (critical key usage) and time stamping (critical EKU).
printf 'cn = "Kovrel code"\nserial = 2\nexpiration_days = 3650\nsigning_key\ncode_signing_key\n' > "$T/code.tmpl"
certtool --generate-certificate --load-privkey "$T/p256_leaf.key" --load-ca-privkey "$T/p256.key" \
  --load-ca-certificate "$T/ca_p256.pem" --template "$T/code.tmpl" --outfile "$T/code_p256.pem" 2>/dev/null
der code_p256
printf 'cn = "Kovrel tsa"\nserial = 3\nexpiration_days = 3650\nsigning_key\ntime_stamping_key\n' > "$T/tsa.tmpl"
certtool --generate-certificate --load-privkey "$T/p256_leaf.key" --load-ca-privkey "$T/p256.key" \
  --load-ca-certificate "$T/ca_p256.pem" --template "$T/tsa.tmpl" --outfile "$T/tsa_p256.pem" 2>/dev/null
der tsa_p256
# An intermediate CA with name constraints.
cat > "$T/inter.tmpl" <<T3
cn = "Kovrel Intermediate"
serial = 4
expiration_days = 3650
ca
path_len = 0
cert_signing_key
nc_permit_dns = "example"
nc_exclude_dns = "bad.example"
nc_permit_email = "example"
T3
certtool --generate-certificate --load-privkey "$T/p384.key" --load-ca-privkey "$T/rsa.key" \
  --load-ca-certificate "$T/ca_rsa.pem" --template "$T/inter.tmpl" --outfile "$T/inter_p384.pem" 2>/dev/null
der inter_p384
