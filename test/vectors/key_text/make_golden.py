#!/usr/bin/env python3
"""Writes the key text fixtures of this directory: the input keys (DER)
and the text each selection must print, from the layout rules of the key
text forms (labelled numbers, labelled bytes, the header lines of each key
type), computed here from the keys' own numbers.

Inputs: keys GnuTLS's certtool and Botan wrote (../decoder/), RFC 7748
section 6.1 (X25519, Alice), RFC 8032 section 7.1 test 1 (Ed25519), and
the first key generation cases of the NIST ACVP ML-KEM, ML-DSA and SLH-DSA
files (../acvp/).  Run from anywhere: python3 make_golden.py.  The output
is committed; the test reads it."""
import json
import os

HERE = os.path.dirname(os.path.abspath(__file__))
DEC = os.path.join(HERE, '..', 'decoder')
ACVP = os.path.join(HERE, '..', 'acvp')


# ---- DER ------------------------------------------------------------------------

def tlv(b, i=0):
    t = b[i]
    n = b[i + 1]
    i += 2
    if n & 0x80:
        k = n & 0x7F
        n = int.from_bytes(b[i:i + k], 'big')
        i += k
    return t, b[i:i + n], i + n


def items(b):
    out, i = [], 0
    while i < len(b):
        t, v, i = tlv(b, i)
        out.append((t, v))
    return out


def integer(v):
    return int.from_bytes(v, 'big', signed=True)


def length(n):
    if n < 0x80:
        return bytes([n])
    k = (n.bit_length() + 7) // 8
    return bytes([0x80 | k]) + n.to_bytes(k, 'big')


def der(tag, content):
    return bytes([tag]) + length(len(content)) + content


def oid(dotted):
    arcs = [int(a) for a in dotted.split('.')]
    out = bytes([arcs[0] * 40 + arcs[1]])
    for a in arcs[2:]:
        enc = [a & 0x7F]
        a >>= 7
        while a:
            enc.append(0x80 | (a & 0x7F))
            a >>= 7
        out += bytes(reversed(enc))
    return der(0x06, out)


def pkcs8(alg_oid, key):
    return der(0x30, der(0x02, b'\x00') + der(0x30, oid(alg_oid)) + der(0x04, key))


# ---- The text rules ------------------------------------------------------------------

def rows(data):
    """The bytes as "xx" joined by ":", 16 a line, each line indented by four
    blanks, full lines ending in ":"."""
    lines = []
    for i in range(0, len(data), 16):
        chunk = data[i:i + 16]
        text = ':'.join('%02x' % c for c in chunk)
        if i + 16 < len(data):
            text += ':'
        lines.append('    ' + text)
    return '\n'.join(lines) + '\n'


def labelled_buf(label, data):
    return label + '\n' + (rows(data) if data else '\n')


def labelled_bn(label, n):
    blank = ' ' if label is not None else ''
    label = label or ''
    if n == 0:
        return '%s%s0\n' % (label, blank)
    neg = '-' if n < 0 else ''
    m = abs(n)
    if m.bit_length() <= 32:
        return '%s%s%s%d (%s0x%x)\n' % (label, blank, neg, m, neg, m)
    return '%s%s\n' % (label, ' (Negative)' if n < 0 else '') + rows(m.to_bytes((m.bit_length() + 7) // 8, 'big'))


def ffc_block(p, q, g):
    return labelled_bn('P:   ', p) + (labelled_bn('Q:   ', q) if q is not None else '') + labelled_bn('G:   ', g)


# ---- Key types ------------------------------------------------------------------------

def read(path):
    with open(path, 'rb') as f:
        return f.read()


def rsa_case(name, path, pss_text):
    p8 = read(os.path.join(DEC, path))
    fields = items(tlv(p8)[1])
    key = [integer(v) for t, v in items(tlv(fields[2][1])[1])]
    _, n, e, d, p, q, dp, dq, qi = key[:9]
    bits = n.bit_length()
    priv = ('Private-Key: (%d bit, 2 primes)\n' % bits + labelled_bn('modulus:', n) +
            labelled_bn('publicExponent:', e) + labelled_bn('privateExponent:', d) + labelled_bn('prime1:', p) +
            labelled_bn('prime2:', q) + labelled_bn('exponent1:', dp) + labelled_bn('exponent2:', dq) +
            labelled_bn('coefficient:', qi))
    pub = 'Public-Key: (%d bit)\n' % bits + labelled_bn('Modulus:', n) + labelled_bn('Exponent:', e)
    return p8, [(0x87, priv + pss_text), (0x86, pub + pss_text), (0x06, pub)]


def dsa_case():
    p8 = read(os.path.join(DEC, 'certtool_dsa_p8.der'))
    fields = items(tlv(p8)[1])
    p, q, g = [integer(v) for t, v in items(items(fields[1][1])[1][1])]
    x = integer(tlv(fields[2][1])[1])
    y = pow(g, x, p)
    bits = p.bit_length()
    params = ffc_block(p, q, g)
    return p8, [
        (0x87, 'Private-Key: (%d bit)\n' % bits + labelled_bn('priv:', x) + labelled_bn('pub: ', y) + params),
        (0x86, 'Public-Key: (%d bit)\n' % bits + labelled_bn('pub: ', y) + params),
        (0x84, 'DSA-Parameters: (%d bit)\n' % bits + params),
    ]


def modp_2048():
    """RFC 3526 section 3: 2^2048 - 2^1984 - 1 + 2^64 * ([2^1918 pi] + 124476),
    pi from Machin's formula in integer arithmetic."""
    guard = 64
    one = 1 << (1918 + guard)

    def arctan_inv(x):
        total, term, k, sign = 0, one // x, 1, 1
        while term:
            total += sign * (term // k)
            term //= x * x
            k += 2
            sign = -sign
        return total

    pi_scaled = 4 * (4 * arctan_inv(5) - arctan_inv(239))
    return (1 << 2048) - (1 << 1984) - 1 + (1 << 64) * ((pi_scaled >> guard) + 124476)


def dhx_case():
    p8 = read(os.path.join(DEC, 'botan_dhx_p8.der'))
    fields = items(tlv(p8)[1])
    p, g, q = [integer(v) for t, v in items(items(fields[1][1])[1][1])][:3]
    x = integer(tlv(fields[2][1])[1])
    y = pow(g, x, p)
    # These are the RFC 3526 2048-bit MODP group's numbers: the key names
    # the built-in group instead of printing them.
    assert p == modp_2048() and g == 2 and q == (p - 1) // 2
    params = 'GROUP: modp_2048\n'
    bits = p.bit_length()
    return p8, [
        (0x87, 'DH Private-Key: (%d bit)\n' % bits + labelled_bn('private-key:', x) +
         labelled_bn('public-key:', y) + params),
        (0x02, 'DH Public-Key: (%d bit)\n' % bits + labelled_bn('public-key:', y)),
        (0x84, 'DH Parameters: (%d bit)\n' % bits + params),
    ]


def p256_case():
    p8 = read(os.path.join(DEC, 'certtool_p256_p8.der'))
    fields = items(tlv(p8)[1])
    ec = items(tlv(fields[2][1])[1])
    # The scalar is printed at the order's length (certtool writes 33 bytes).
    priv = int.from_bytes(ec[1][1], 'big').to_bytes(32, 'big')
    pub = [v for t, v in ec if t == 0xA1][0]
    point = tlv(pub)[1][1:]  # the BIT STRING's content after its unused-bits byte
    head = '%s: (256 bit field, 128 bit security level)\n'
    params = 'ASN1 OID: prime256v1\nNIST CURVE: P-256\n'
    return p8, [
        (0x87, head % 'Private-Key' + labelled_buf('priv:', priv) + labelled_buf('pub:', point) + params),
        (0x86, head % 'Public-Key' + labelled_buf('pub:', point) + params),
        (0x02, head % 'Public-Key' + labelled_buf('pub:', point)),
        (0x84, 'EC-Parameters: (256 bit field, 128 bit security level)\n' + params),
    ]


def ecx_case(name, alg_oid, priv_hex, pub_hex):
    priv = bytes.fromhex(priv_hex)
    pub = bytes.fromhex(pub_hex)
    p8 = pkcs8(alg_oid, der(0x04, priv))
    return p8, [
        (0x87, '%s Private-Key:\n' % name + labelled_buf('priv:', priv) + labelled_buf('pub:', pub)),
        (0x02, '%s Public-Key:\n' % name + labelled_buf('pub:', pub)),
        (0x00, labelled_buf('pub:', pub)),
    ]


def acvp_first(path, parameter_set):
    with open(os.path.join(ACVP, path)) as f:
        doc = json.load(f)
    group = [g for g in doc['testGroups'] if g['parameterSet'] == parameter_set][0]
    return {k: bytes.fromhex(v) if isinstance(v, str) and k not in ('deferred',) else v
            for k, v in group['tests'][0].items()}


def ml_kem_case():
    t = acvp_first('ML-KEM-keyGen-FIPS203.json', 'ML-KEM-768')
    seed = t['d'] + t['z']
    p8 = pkcs8('2.16.840.1.101.3.4.4.2', bytes([0x80, len(seed)]) + seed)
    return p8, [
        (0x87, 'ML-KEM-768 Private-Key:\n' + labelled_buf('seed:', seed) + labelled_buf('dk:', t['dk']) +
         labelled_buf('ek:', t['ek'])),
        (0x02, 'ML-KEM-768 Public-Key:\n' + labelled_buf('ek:', t['ek'])),
    ]


def ml_dsa_case():
    t = acvp_first('ML-DSA-keyGen-FIPS204.json', 'ML-DSA-44')
    p8 = pkcs8('2.16.840.1.101.3.4.3.17', bytes([0x80, len(t['seed'])]) + t['seed'])
    return p8, [
        (0x87, 'ML-DSA-44 Private-Key:\n' + labelled_buf('seed:', t['seed']) + labelled_buf('priv:', t['sk']) +
         labelled_buf('pub:', t['pk'])),
        (0x02, 'ML-DSA-44 Public-Key:\n' + labelled_buf('pub:', t['pk'])),
    ]


def slh_dsa_case():
    t = acvp_first('SLH-DSA-keyGen-FIPS205.json', 'SLH-DSA-SHA2-128s')
    p8 = pkcs8('2.16.840.1.101.3.4.3.20', t['sk'])
    return p8, [
        (0x87, 'SLH-DSA-SHA2-128s Private-Key:\n' + labelled_buf('priv:', t['sk']) + labelled_buf('pub:', t['pk'])),
        (0x02, 'SLH-DSA-SHA2-128s Public-Key:\n' + labelled_buf('pub:', t['pk'])),
    ]


CASES = [
    ('RSA', 'rsa2048', lambda: rsa_case('RSA', 'certtool_rsa_p8.der', '')),
    ('RSA-PSS', 'rsapss', lambda: rsa_case('RSA-PSS', 'certtool_rsapss_p8.der', 'No PSS parameter restrictions\n')),
    ('DSA', 'dsa2048', dsa_case),
    ('DHX', 'dhx_modp2048', dhx_case),
    ('EC', 'p256', p256_case),
    ('X25519', 'x25519_rfc7748', lambda: ecx_case(
        'X25519', '1.3.101.110', '77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a',
        '8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a')),
    ('ED25519', 'ed25519_rfc8032', lambda: ecx_case(
        'ED25519', '1.3.101.112', '9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60',
        'd75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a')),
    ('ML-KEM-768', 'ml_kem_768', ml_kem_case),
    ('ML-DSA-44', 'ml_dsa_44', ml_dsa_case),
    ('SLH-DSA-SHA2-128s', 'slh_dsa_sha2_128s', slh_dsa_case),
]


def main():
    table = ['# key type | input (PrivateKeyInfo DER) | selection | expected text']
    for keytype, stem, make in CASES:
        p8, texts = make()
        with open(os.path.join(HERE, stem + '.der'), 'wb') as f:
            f.write(p8)
        for selection, text in texts:
            name = '%s.%02x.txt' % (stem, selection)
            with open(os.path.join(HERE, name), 'w') as f:
                f.write(text)
            table.append('%s | %s.der | 0x%02x | %s' % (keytype, stem, selection, name))
    with open(os.path.join(HERE, 'cases.txt'), 'w') as f:
        f.write('\n'.join(table) + '\n')


if __name__ == '__main__':
    main()
