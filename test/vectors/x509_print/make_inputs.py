#!/usr/bin/env python3
"""Makes the inputs of the print fixtures (see README.md): extension values
for certtool templates, and a CRL whose entries carry the entry extensions.
Run in this directory with certtool on the path; writes the .pem/.der files."""
import base64, subprocess, sys

def tlv(tag, body):
    n = len(body)
    if n < 0x80:
        ln = bytes([n])
    elif n < 0x100:
        ln = bytes([0x81, n])
    else:
        ln = bytes([0x82, n >> 8, n & 0xff])
    return bytes([tag]) + ln + body

def seq(*parts): return tlv(0x30, b''.join(parts))
def integer(v):
    b = v.to_bytes((v.bit_length() + 8) // 8 or 1, 'big', signed=True)
    return tlv(0x02, b)
def octets(b): return tlv(0x04, b)
def utf8(s): return tlv(0x0c, s.encode())
def ia5(s): return tlv(0x16, s.encode())
def printable(s): return tlv(0x13, s.encode())
def gentime(s): return tlv(0x18, s.encode())
def utctime(s): return tlv(0x17, s.encode())
def null(): return b'\x05\x00'
def oid(text):
    arcs = [int(a) for a in text.split('.')]
    out = bytes([40 * arcs[0] + arcs[1]])
    for a in arcs[2:]:
        chunk = [a & 0x7f]
        a >>= 7
        while a:
            chunk.insert(0, 0x80 | (a & 0x7f))
            a >>= 7
        out += bytes(chunk)
    return tlv(0x06, out)
def ctx(n, body, constructed=True): return tlv((0xa0 if constructed else 0x80) | n, body)

def ext(o, value, critical=False):
    return seq(oid(o), (b'\x01\x01\xff' if critical else b''), octets(value))

# ---- values for the second certificate (more.pem) ---------------------------
sxnet = seq(integer(0), seq(seq(integer(42), octets(b'alice')), seq(integer(1000), octets(b'bob'))))
admission = seq(
    ctx(6, b'http://ra.example', constructed=False),
    seq(seq(
        ctx(1, seq(oid('2.5.4.3'), ia5('http://na.example'), utf8('Chamber'))),
        seq(seq(
            seq(utf8('Apotheker'), utf8('Pharmacist')),
            seq(oid('1.2.276.0.76.4.54')),
            printable('12345'),
        )),
    )),
)
on_behalf = ctx(2, b'agent.example', constructed=False)
nonce = octets(bytes(range(1, 9)))
cutoff = gentime('20250101000000Z')

more_exts = [
    ('1.3.101.1.4.1', sxnet, False),          # strong extranet
    ('1.3.36.8.3.3', admission, False),       # admission
    ('2.5.29.64', on_behalf, False),          # issued on behalf of
    ('2.5.29.66', null(), False),             # group AC
    ('2.5.29.61', null(), False),             # indirect issuer
    ('1.3.6.1.5.5.7.48.1.2', nonce, False),   # OCSP nonce (raw octets)
    ('1.3.6.1.5.5.7.48.1.6', cutoff, False),  # OCSP archive cutoff
]

def template_lines(exts):
    lines = []
    for o, v, crit in exts:
        key = 'add_critical_extension' if crit else 'add_extension'
        lines.append('%s = "%s %s"' % (key, o, v.hex()))
    return lines

# ---- a CRL with entry extensions (crl.der) ------------------------------------
# The signature is 64 fixed bytes, not a valid signature: the printer does not
# verify.
def crl_der():
    ed25519 = seq(oid('1.3.101.112'))
    issuer = seq(tlv(0x31, seq(oid('2.5.4.3'), printable('Print CA'))))
    idp = seq(ctx(0, ctx(0, ctx(6, b'http://crl.example.com/ca.crl', constructed=False))),
              tlv(0x81, b'\xff'), tlv(0x83, b'\x05\x60'))  # onlyuser, reasons: keyCompromise, CACompromise
    crl_exts = ctx(0, seq(ext('2.5.29.20', integer(7)), ext('2.5.29.28', idp, critical=True)))
    revoked = seq(
        seq(integer(0x1234), utctime('260301120000Z'),
            seq(ext('2.5.29.21', tlv(0x0a, b'\x01')), ext('2.5.29.24', gentime('20260228000000Z')))),
        seq(integer(0x0102030405060708090a), utctime('260302120000Z'),
            seq(ext('2.5.29.21', tlv(0x0a, b'\x07')), ext('2.5.29.23', oid('1.2.840.10040.2.3')))),
        seq(integer(5), utctime('260303120000Z'), seq(ext('2.5.29.21', tlv(0x0a, b'\x08')))),
    )
    tbs = seq(integer(1), ed25519, issuer, utctime('260310000000Z'), revoked, crl_exts)
    return seq(tbs, ed25519, tlv(0x03, b'\x00' + bytes(range(64))))

def main():
    with open('more.tmpl', 'w') as f:
        f.write('cn = "More Extensions"\nserial = 20\n')
        f.write('activation_date = "2026-01-02 03:04:05"\nexpiration_date = "2036-01-02 03:04:05"\n')
        f.write('\n'.join(template_lines(more_exts)) + '\n')
    open('crl.der', 'wb').write(crl_der())
    crldp = seq(seq(ctx(0, ctx(0, ctx(6, b'http://crl.example/r.crl', constructed=False)))))
    with open('req.tmpl', 'w') as f:
        f.write('cn = "Request Test"\norganization = "Kovrel"\nchallenge_password = "secret pass"\n')
        f.write('tls_feature = 5\n')
        f.write('\n'.join(template_lines([('2.5.29.31', crldp, False), ('1.3.101.1.4.1', sxnet, False)])) + '\n')

if __name__ == '__main__':
    main()
