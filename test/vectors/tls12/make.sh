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
# The server keys also as unencrypted PKCS #8 (Botan's tls_server reads
# only that form): the key wrapped in a PrivateKeyInfo, by hand.
python3 - <<'PY'
import base64, re
def der_len(n):
    if n < 128:
        return bytes([n])
    b = n.to_bytes((n.bit_length() + 7) // 8, 'big')
    return bytes([0x80 | len(b)]) + b
def tlv(t, v):
    return bytes([t]) + der_len(len(v)) + v
for stem in ['server_rsa', 'server_p256']:
    text = open(stem + '.key').read()
    m = re.search(r'-----BEGIN ([A-Z ]+)-----(.*?)-----END', text, re.S)
    der = base64.b64decode(''.join(m.group(2).split()))
    if m.group(1) == 'RSA PRIVATE KEY':
        alg = tlv(0x30, tlv(0x06, bytes.fromhex('2a864886f70d010101')) + b'\x05\x00')
    else:
        alg = tlv(0x30, tlv(0x06, bytes.fromhex('2a8648ce3d0201')) + tlv(0x06, bytes.fromhex('2a8648ce3d030107')))
    b = base64.b64encode(tlv(0x30, b'\x02\x01\x00' + alg + tlv(0x04, der))).decode()
    with open(stem + '.p8', 'w') as f:
        f.write('-----BEGIN PRIVATE KEY-----\n' + '\n'.join(b[i:i + 64] for i in range(0, len(b), 64)) +
                '\n-----END PRIVATE KEY-----\n')
PY
