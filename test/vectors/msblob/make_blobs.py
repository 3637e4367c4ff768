#!/usr/bin/env python3
"""Writes the Microsoft key blob and PVK fixtures of this directory from
the published layouts (PUBLICKEYBLOB / PRIVATEKEYBLOB: a 16-byte header
and the numbers little endian at fixed widths; PVK: a 24-byte header, a
salt and a PRIVATEKEYBLOB whose bytes after the first 8 are RC4 under the
first 16 bytes of SHA-1(salt || passphrase), bytes 5 to 15 of that key
zeroed at the weak level), for the RSA 2048 key of GnuTLS's certtool and
the DSA 1024/160 key of Botan in ../decoder.  SHA-1 (FIPS 180-4) and RC4
are written out here.  The passphrase is "kovrel"; the salt is fixed
(0x01 ... 0x10) so that the files are reproducible.  Run:
python3 make_blobs.py."""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))
DEC = os.path.join(HERE, '..', 'decoder')
PASS = b'kovrel'
SALT = bytes(range(1, 17))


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


def le(n, width):
    return n.to_bytes(width, 'little')


def sha1(data):
    h = [0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0]
    msg = data + b'\x80' + b'\x00' * ((55 - len(data)) % 64) + struct.pack('>Q', 8 * len(data))
    rol = lambda x, s: ((x << s) | (x >> (32 - s))) & 0xFFFFFFFF
    for off in range(0, len(msg), 64):
        w = list(struct.unpack('>16I', msg[off:off + 64]))
        for t in range(16, 80):
            w.append(rol(w[t - 3] ^ w[t - 8] ^ w[t - 14] ^ w[t - 16], 1))
        a, b, c, d, e = h
        for t in range(80):
            if t < 20:
                f, k = (b & c) | (~b & d), 0x5A827999
            elif t < 40:
                f, k = b ^ c ^ d, 0x6ED9EBA1
            elif t < 60:
                f, k = (b & c) | (b & d) | (c & d), 0x8F1BBCDC
            else:
                f, k = b ^ c ^ d, 0xCA62C1D6
            a, b, c, d, e = (rol(a, 5) + f + e + k + w[t]) & 0xFFFFFFFF, a, rol(b, 30), c, d
        h = [(x + y) & 0xFFFFFFFF for x, y in zip(h, [a, b, c, d, e])]
    return b''.join(struct.pack('>I', x) for x in h)


def rc4(key, data):
    s = list(range(256))
    j = 0
    for i in range(256):
        j = (j + s[i] + key[i % len(key)]) & 0xFF
        s[i], s[j] = s[j], s[i]
    out = bytearray()
    i = j = 0
    for byte in data:
        i = (i + 1) & 0xFF
        j = (j + s[i]) & 0xFF
        s[i], s[j] = s[j], s[i]
        out.append(byte ^ s[(s[i] + s[j]) & 0xFF])
    return bytes(out)


def header(blob_type, alg, magic, bits):
    return bytes([blob_type, 2, 0, 0]) + le(alg, 4) + magic + le(bits, 4)


def rsa_blobs():
    with open(os.path.join(DEC, 'certtool_rsa_p8.der'), 'rb') as f:
        p8 = f.read()
    key = [int.from_bytes(v, 'big') for t, v in items(tlv(items(tlv(p8)[1])[2][1])[1])]
    _, n, e, d, p, q, dp, dq, qi = key[:9]
    bits = n.bit_length()
    nb, hb = (bits + 7) // 8, (bits + 15) // 16
    pub = header(6, 0xA400, b'RSA1', bits) + le(e, 4) + le(n, nb)
    priv = (header(7, 0xA400, b'RSA2', bits) + le(e, 4) + le(n, nb) + le(p, hb) + le(q, hb) + le(dp, hb) +
            le(dq, hb) + le(qi, hb) + le(d, nb))
    return pub, priv, 1


def dsa_blobs():
    with open(os.path.join(DEC, 'botan_dsa_p8.der'), 'rb') as f:
        p8 = f.read()
    fields = items(tlv(p8)[1])
    p, q, g = [int.from_bytes(v, 'big') for t, v in items(items(fields[1][1])[1][1])]
    x = int.from_bytes(tlv(fields[2][1])[1], 'big')
    y = pow(g, x, p)
    bits = p.bit_length()
    nb = (bits + 7) // 8
    seed = b'\xff' * 24
    pub = header(6, 0x2200, b'DSS1', bits) + le(p, nb) + le(q, 20) + le(g, nb) + le(y, nb) + seed
    priv = header(7, 0x2200, b'DSS2', bits) + le(p, nb) + le(q, 20) + le(g, nb) + le(x, 20) + seed
    return pub, priv, 2


def pvk(blob, key_type, level):
    salt = SALT if level else b''
    body = blob
    if level:
        k = bytearray(sha1(salt + PASS)[:16])
        if level == 1:
            k[5:16] = bytes(11)
        body = blob[:8] + rc4(bytes(k), blob[8:])
    head = le(0xB0B5F11E, 4) + le(0, 4) + le(key_type, 4) + le(1 if level else 0, 4) + le(len(salt), 4) + \
        le(len(blob), 4)
    return head + salt + body


def main():
    for stem, make in (('rsa2048', rsa_blobs), ('dsa1024', dsa_blobs)):
        pub, priv, key_type = make()
        files = {
            stem + '_public.blob': pub,
            stem + '_private.blob': priv,
            stem + '.pvk': pvk(priv, key_type, 0),
            stem + '_weak.pvk': pvk(priv, key_type, 1),
            stem + '_strong.pvk': pvk(priv, key_type, 2),
        }
        for name, data in files.items():
            with open(os.path.join(HERE, name), 'wb') as f:
                f.write(data)


if __name__ == '__main__':
    main()
