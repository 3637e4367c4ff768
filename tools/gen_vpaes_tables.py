#!/usr/bin/env python3
"""Generate crypto/aes/vpaes_tables.h: the constant vectors of the
vector-permutation AES routines.

The S-box is computed in a tower-field representation: a byte x of AES's
field GF(2^8) is written as x = i*U + k with i, k in the subfield GF(2^4)
and U a root of y^2 + a*y + a (irreducible over GF(2^4)), so that the norm
of x is a*i^2 + a*i*k + k^2.  With 1/0 = "infinity" (any value with bit 4
set) and 1/infinity = 0, the inverse of x follows from five lookups in
16- or 32-entry tables of single nibbles:

    ak = a/k        j = i ^ k
    iak = 1/i ^ ak  jak = 1/j ^ ak
    io = 1/iak ^ j  jo = 1/jak ^ i

and 1/io, 1/jo are GF(2^4)-linear coordinates of 1/x, so every byte-valued
function of 1/x that is GF(2)-affine (the S-box output, twice it, the
InvMixColumns multiples) is the XOR of one 32-entry table indexed by io and
one indexed by jo.  Nothing here depends on any other implementation: the
script derives every value from the field definitions of FIPS 197 and
checks the result against the S-box for all 256 inputs.

Usage: gen_vpaes_tables.py OUTPUT
       gen_vpaes_tables.py --check FILE   (exit 1 when FILE is not what it would write)
"""
import sys


def gmul(a, b):
    r = 0
    while b:
        if b & 1:
            r ^= a
        a <<= 1
        if a & 0x100:
            a ^= 0x11b
        b >>= 1
    return r


def gpow(a, e):
    r = 1
    while e:
        if e & 1:
            r = gmul(r, a)
        a = gmul(a, a)
        e >>= 1
    return r


def ginv(a):
    return gpow(a, 254) if a else 0


def sbox(x):
    v = ginv(x)
    r = 0
    for i in range(8):
        b = ((v >> i) ^ (v >> ((i + 4) % 8)) ^ (v >> ((i + 5) % 8)) ^ (v >> ((i + 6) % 8))
             ^ (v >> ((i + 7) % 8)) ^ (0x63 >> i)) & 1
        r |= b << i
    return r


S = [sbox(x) for x in range(256)]
assert S[0] == 0x63 and S[1] == 0x7C and S[0x53] == 0xED


def lin_a(y):          # the linear part of the S-box's affine map
    return S[ginv(y)] ^ 0x63


LA_INV = {lin_a(y): y for y in range(256)}
assert len(LA_INV) == 256

GF16 = [z for z in range(256) if gpow(z, 16) == z]
A = U = None
for cand in GF16:
    if cand == 0:
        continue
    roots = [u for u in range(256) if gmul(u, u) ^ gmul(cand, u) ^ cand == 0]
    if roots and all(r not in GF16 for r in roots):
        A, U = cand, roots[0]
        break

basis, span = [], {0}
for z in GF16:
    if z not in span:
        basis.append(z)
        span |= {s ^ z for s in span}
ENC16 = {}
for n in range(16):
    z = 0
    for b in range(4):
        if n >> b & 1:
            z ^= basis[b]
    ENC16[z] = n
DEC16 = {v: k for k, v in ENC16.items()}

T = {}
for i in GF16:
    for k in GF16:
        T[gmul(i, U) ^ k] = (ENC16[i] << 4) | ENC16[k]
assert len(T) == 256
INF = 16


def inv16(n):
    if n >= 16:
        return 0
    if n == 0:
        return INF
    return ENC16[ginv(DEC16[n])]


INV = [inv16(n) for n in range(32)]
AK = [INF if n == 0 else ENC16[gmul(A, ginv(DEC16[n]))] for n in range(16)]


def core(t):
    i, k = t >> 4, t & 15
    ak, j = AK[k], i ^ k
    iak, jak = INV[i] ^ ak, INV[j] ^ ak
    return INV[iak] ^ j, INV[jak] ^ i


def cval(v):           # the coordinate 1/v carried by a table index
    return 0 if v >= 16 or v == 0 else inv16(v)


pairs = {}
for x in range(1, 256):
    io, jo = core(T[x])
    pairs[(cval(io), cval(jo))] = ginv(x)
L1 = [0] + [pairs[(c, 0)] for c in range(1, 16)]
L2 = [0] + [pairs[(0, c)] for c in range(1, 16)]
for (c1, c2), v in pairs.items():
    assert L1[c1] ^ L2[c2] == v
io, jo = core(T[0])
assert io >= 16 and jo >= 16


def W(y):              # decryption-state basis
    return T[LA_INV[y]]


def table(f):
    return [f(cval(v)) for v in range(32)]


tabs = {}
tabs["ipt_lo"] = [T[n] for n in range(16)]
tabs["ipt_hi"] = [T[n << 4] for n in range(16)]
tabs["dipt_lo"] = [W(n) for n in range(16)]
tabs["dipt_hi"] = [W(n << 4) for n in range(16)]
tabs["inv"] = INV
tabs["ak"] = AK + [0] * 16
T63, T2_63 = T[0x63], T[gmul(2, 0x63)]
tabs["sb1u"] = table(lambda c: T[lin_a(L1[c])] ^ T63)
tabs["sb1t"] = table(lambda c: T[lin_a(L2[c])])
tabs["sb2u"] = table(lambda c: T[gmul(2, lin_a(L1[c]))] ^ T2_63)
tabs["sb2t"] = table(lambda c: T[gmul(2, lin_a(L2[c]))])
tabs["sbou"] = table(lambda c: lin_a(L1[c]) ^ 0x63)
tabs["sbot"] = table(lambda c: lin_a(L2[c]))
for e in (9, 11, 13, 14):
    tabs["ds%du" % e] = table(lambda c, e=e: W(gmul(e, L1[c])))
    tabs["ds%dt" % e] = table(lambda c, e=e: W(gmul(e, L2[c])))
tabs["dsou"] = table(lambda c: L1[c])
tabs["dsot"] = table(lambda c: L2[c])


def zeroing(t):        # infinity as 0x80
    return [0x80 if v == INF else v for v in t[:16]]


def stripped(t):       # entry 0 taken out
    assert t[16:] == [t[0]] * 16
    return [v ^ t[0] for v in t[:16]]


tabs["inv_z"] = zeroing(INV)
tabs["ak_z"] = zeroing(AK)
for name in ("sb1u", "sb2u", "sbou"):
    tabs[name + "_z"] = stripped(tabs[name])
AS_IS = ["sb1t", "sb2t", "sbot", "ds9u", "ds9t", "ds11u", "ds11t", "ds13u", "ds13t", "ds14u", "ds14t",
         "dsou", "dsot"]
for name in AS_IS:
    assert tabs[name][16:] == [0] * 16 and tabs[name][0] == 0

# Self-check: S-box and inverse S-box through the tables.
for x in range(256):
    t = tabs["ipt_lo"][x & 15] ^ tabs["ipt_hi"][x >> 4]
    io, jo = core(t)
    assert tabs["sbou"][io] ^ tabs["sbot"][jo] == S[x]
    assert tabs["sb1u"][io] ^ tabs["sb1t"][jo] == T[S[x]]
    assert tabs["sb2u"][io] ^ tabs["sb2t"][jo] == T[gmul(2, S[x])]
    y = S[x]
    r = tabs["dipt_lo"][(y ^ 0x63) & 15] ^ tabs["dipt_hi"][(y ^ 0x63) >> 4]
    io, jo = core(r)
    assert tabs["dsou"][io] ^ tabs["dsot"][jo] == x
    assert tabs["ds14u"][io] ^ tabs["ds14t"][jo] == W(gmul(14, x))



# The same through the zeroing shuffle and the *_z tables.
def shuf(t, idx):
    return 0 if idx & 0x80 else t[idx & 15]


def core_z(t):
    i, k = t >> 4, t & 15
    ak, j = shuf(tabs["ak_z"], k), i ^ k
    iak, jak = shuf(tabs["inv_z"], i) ^ ak, shuf(tabs["inv_z"], j) ^ ak
    return shuf(tabs["inv_z"], iak) ^ j, shuf(tabs["inv_z"], jak) ^ i


def pair_z(u, t, io, jo):
    name = u + "_z" if u + "_z" in tabs else u
    extra = tabs[u][0] if name != u else 0
    return shuf(tabs[name], io) ^ shuf(tabs[t], jo) ^ extra


for x in range(256):
    io, jo = core_z(tabs["ipt_lo"][x & 15] ^ tabs["ipt_hi"][x >> 4])
    assert pair_z("sbou", "sbot", io, jo) == S[x]
    assert pair_z("sb1u", "sb1t", io, jo) == T[S[x]]
    assert pair_z("sb2u", "sb2t", io, jo) == T[gmul(2, S[x])]
    y = S[x] ^ 0x63
    io, jo = core_z(tabs["dipt_lo"][y & 15] ^ tabs["dipt_hi"][y >> 4])
    assert pair_z("dsou", "dsot", io, jo) == x
    for e in (9, 11, 13, 14):
        assert pair_z("ds%du" % e, "ds%dt" % e, io, jo) == W(gmul(e, x))

order = ["ipt_lo", "ipt_hi", "dipt_lo", "dipt_hi", "inv", "ak", "sb1u", "sb1t", "sb2u", "sb2t",
         "sbou", "sbot", "ds9u", "ds9t", "ds11u", "ds11t", "ds13u", "ds13t", "ds14u", "ds14t",
         "dsou", "dsot", "inv_z", "ak_z", "sb1u_z", "sb2u_z", "sbou_z"]
out = []
out.append("// Generated by tools/gen_vpaes_tables.py; do not edit.")
out.append("// Constant vectors of the vector-permutation AES routines (see the script")
out.append("// for the tower-field representation they encode).")
out.append("#pragma once")
out.append("")
out.append("#include <cstdint>")
out.append("")
out.append("namespace kvrl::vpaes {")
out.append("")
out.append("// Every table is 16 or 32 bytes, aligned so that it lies in one cache line.")
out.append("// The *_z tables serve a 16-entry shuffle that gives 0 where the index has")
out.append("// its top bit set: infinity is 0x80 there, and sb1u_z, sb2u_z and sbou_z")
out.append("// lack their entry 0 (sb1u[0], sb2u[0], sbou[0]), which the caller adds.")
out.append("struct Tables {")
for name in order:
    out.append("    alignas(32) uint8_t %s[%d];" % (name, len(tabs[name])))
out.append("};")
out.append("")
out.append("inline constexpr uint8_t kT63 = 0x%02x;   // 0x63 in the decryption-state basis" % W(0x63))
out.append("")
out.append("alignas(64) inline constexpr Tables kTables = {")
for name in order:
    vals = tabs[name]
    rows = []
    for o in range(0, len(vals), 16):
        rows.append(", ".join("0x%02x" % v for v in vals[o:o + 16]))
    out.append("    {" + (",\n     ".join(rows)) + "},   // %s" % name)
out.append("};")
out.append("")
out.append("}  // namespace kvrl::vpaes")
text = "\n".join(out) + "\n"
if sys.argv[1] == "--check":
    with open(sys.argv[2]) as f:
        if f.read() != text:
            sys.exit("%s is not the generated table file; run tools/gen_vpaes_tables.py" % sys.argv[2])
else:
    with open(sys.argv[1], "w") as f:
        f.write(text)
