#!/usr/bin/env python3
"""Writes the built-in elliptic-curve tables from crypto/ec/ec_curves.txt:

    python3 tools/gen_ec_curves.py crypto/ec/ec_curve_data.inc crypto/evp/ec_names.inc
    python3 tools/gen_ec_curves.py --check crypto/ec/ec_curve_data.inc crypto/evp/ec_names.inc

- crypto/ec/ec_curve_data.inc: one data record per curve (field kind, seed
  length, parameter length L, cofactor, then the seed and p, a, b, the
  generator's x and y and the order, each big-endian in L bytes) and the
  curve table of 82 rows {NID, record, method getter, comment}, and the
  curves' object identifiers (content octets from crypto/objects/objects.txt,
  each with its row) in the object table's content order, through which a
  named curve is read without a search of the whole object table.
- crypto/evp/ec_names.inc: the curve-name table and the NIST-name table.

Every curve is proved before anything is written, so a mistyped digit in the
data file stops the generator: a prime field's p is prime (Miller-Rabin) and
a binary field's polynomial irreducible (Rabin's test); a published seed
gives b by the method of ANSI X9.62 (SHA-1, written out below, since the
tree takes no hash from a language runtime); the generator lies on the
curve; n x G is the point at infinity; n is prime where the curve has a
prime order; h x n lies within the Hasse interval of the field size; the
parameter length and cofactor fit the record.
"""
import os
import struct
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from genutil import probable_prime, write_or_check  # noqa: E402
import gen_objects  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
DATA = os.path.join(ROOT, "crypto", "ec", "ec_curves.txt")
OBJECTS = os.path.join(ROOT, "crypto", "objects", "objects.txt")
OID_MAX = 10  # CurveOid's content octets (ec_curve.cpp)

PRIME_FIELD = 406
BINARY_FIELD = 407


# ---------------------------------------------------------------------------
# Reading the data file.

def parse(path):
    curves, nist = [], []
    cur = None
    for raw in open(path, encoding="utf-8"):
        line = raw.strip()
        if not line or line.startswith("#"):
            continue
        w = line.split()
        if w[0] == "curve":
            cur = {"name": w[1], "nid": int(w[2])}
            if w[3] == "=":
                cur["alias"] = w[4]
            else:
                cur["field"] = w[3]
                cur["tag"] = " ".join(w[4:])
            curves.append(cur)
        elif w[0] == "nist":
            nist.append((w[1], w[2]))
        elif w[0] == "poly":
            cur["poly"] = [int(x) for x in w[1:]]
        elif w[0] == "seed":
            cur["seed"] = bytes.fromhex(w[1])
        elif w[0] in ("p", "a", "b", "x", "y", "n", "h"):
            cur[w[0]] = int(w[1], 16)
        else:
            raise SystemExit("ec_curves.txt: unknown line %r" % line)
    return curves, nist


# ---------------------------------------------------------------------------
# SHA-1 (FIPS 180-4), for the seeds.

def sha1(data):
    h = [0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0]
    ml = len(data) * 8
    data = data + b"\x80" + b"\x00" * ((55 - len(data)) % 64) + struct.pack(">Q", ml)

    def rol(v, s):
        return ((v << s) | (v >> (32 - s))) & 0xFFFFFFFF

    for i in range(0, len(data), 64):
        w = list(struct.unpack(">16I", data[i:i + 64]))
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
    return struct.pack(">5I", *h)


assert sha1(b"abc").hex() == "a9993e364706816aba3e25717850c26c9cd0d89d"


def seed_value(seed, t, prime):
    """The t-bit value ANSI X9.62 A.3.3 derives from a seed: the rightmost
    bits of SHA-1(S), then SHA-1(S + 1), ..., SHA-1(S + s); for a prime
    field with the leftmost bit of the first piece cleared, so that the
    value stays below p."""
    g = len(seed) * 8
    s = (t - 1) // 160
    hbits = t - 160 * s
    z = int.from_bytes(seed, "big")
    v = int.from_bytes(sha1(seed), "big") & ((1 << (hbits - 1 if prime else hbits)) - 1)
    for i in range(1, s + 1):
        v = (v << 160) | int.from_bytes(sha1(((z + i) % (1 << g)).to_bytes(len(seed), "big")), "big")
    return v


# ---------------------------------------------------------------------------
# Arithmetic.

def isqrt_ceil(v):
    r = int(v ** 0.5) if v < 1 << 52 else 1 << ((v.bit_length() + 1) // 2)
    while r * r > v:
        r = (r + v // r) // 2
    while r * r < v:
        r += 1
    return r


class PrimeCurve:
    def __init__(self, c):
        self.p, self.a, self.b = c["p"], c["a"], c["b"]

    def on_curve(self, pt):
        x, y = pt
        return (y * y - (x * x * x + self.a * x + self.b)) % self.p == 0

    def add(self, P, Q):
        p = self.p
        if P is None:
            return Q
        if Q is None:
            return P
        if P[0] == Q[0]:
            if (P[1] + Q[1]) % p == 0:
                return None
            lam = (3 * P[0] * P[0] + self.a) * pow(2 * P[1], -1, p) % p
        else:
            lam = (Q[1] - P[1]) * pow(Q[0] - P[0], -1, p) % p
        x = (lam * lam - P[0] - Q[0]) % p
        return (x, (lam * (P[0] - x) - P[1]) % p)


def gf2_mulmod(a, b, f, m):
    r = 0
    while b:
        if b & 1:
            r ^= a
        b >>= 1
        a <<= 1
        if a >> m & 1:
            a ^= f
    return r


def gf2_mod(a, f):
    m = f.bit_length() - 1
    while a.bit_length() - 1 >= m:
        a ^= f << (a.bit_length() - 1 - m)
    return a


def gf2_gcd(a, b):
    while b:
        a, b = b, gf2_mod(a, b)
    return a


def gf2_irreducible(f):
    """Rabin's test: x^(2^m) = x mod f and gcd(x^(2^(m/q)) - x, f) = 1 for
    every prime q dividing m."""
    m = f.bit_length() - 1

    def frob(k):
        v = 2
        for _ in range(k):
            v = gf2_mulmod(v, v, f, m)
        return v

    if frob(m) != 2:
        return False
    q, mm, primes = 2, m, set()
    while q * q <= mm:
        while mm % q == 0:
            primes.add(q)
            mm //= q
        q += 1
    if mm > 1:
        primes.add(mm)
    return all(gf2_gcd(f, frob(m // q) ^ 2) == 1 for q in primes)


class BinaryCurve:
    def __init__(self, c):
        self.f = sum(1 << e for e in c["poly"])
        self.m = c["poly"][0]
        self.a, self.b = c["a"], c["b"]

    def mul(self, x, y):
        return gf2_mulmod(x, y, self.f, self.m)

    def inv(self, x):
        """The extended Euclidean algorithm in GF(2)[z]."""
        u, v, g1, g2 = x, self.f, 1, 0
        while u != 1:
            j = u.bit_length() - v.bit_length()
            if j < 0:
                u, v, g1, g2, j = v, u, g2, g1, -j
            u ^= v << j
            g1 ^= g2 << j
        return g1

    def on_curve(self, pt):
        x, y = pt
        lhs = self.mul(y, y) ^ self.mul(x, y)
        x2 = self.mul(x, x)
        return lhs == self.mul(x2, x) ^ self.mul(self.a, x2) ^ self.b

    def add(self, P, Q):
        if P is None:
            return Q
        if Q is None:
            return P
        if P[0] == Q[0]:
            if P[1] != Q[1] or P[0] == 0:
                return None
            lam = P[0] ^ self.mul(P[1], self.inv(P[0]))
            x = self.mul(lam, lam) ^ lam ^ self.a
        else:
            lam = self.mul(P[1] ^ Q[1], self.inv(P[0] ^ Q[0]))
            x = self.mul(lam, lam) ^ lam ^ P[0] ^ Q[0] ^ self.a
        return (x, self.mul(lam, P[0] ^ x) ^ x ^ P[1])


def multiply(curve, k, P):
    r = None
    for bit in bin(k)[2:]:
        r = curve.add(r, r)
        if bit == "1":
            r = curve.add(r, P)
    return r


# Curves whose order is not prime, as published (RFC 2409: "Not suitable for ECDSA").
COMPOSITE_ORDER = {"Oakley-EC2N-3", "Oakley-EC2N-4"}

# NIST derived b of its pseudo-random binary curves from the seed in a
# Gaussian normal basis (FIPS 186-4 D.1.3); the record keeps the seed as
# published and the polynomial-basis b, which the X9.62 derivation above
# does not relate, so these seeds are taken as published.
NORMAL_BASIS_SEED = {"sect233r1", "sect283r1", "sect409r1", "sect571r1"}


def prove(c):
    name = c["name"]

    def need(cond, what):
        if not cond:
            raise SystemExit("ec_curves.txt: %s: %s" % (name, what))

    if c["field"] == "prime":
        curve = PrimeCurve(c)
        p = c["p"]
        need(p % 2 == 1 and probable_prime(p, 24), "p is not prime")
        need(0 <= c["a"] < p and 0 <= c["b"] < p, "a or b not reduced")
        need((4 * c["a"] ** 3 + 27 * c["b"] ** 2) % p != 0, "the curve is singular")
        q = p
        bits = p.bit_length()
        if "seed" in c:
            cv = seed_value(c["seed"], bits, True)
            need(cv != 0 and (4 * cv + 27) % p != 0, "the seed gives a degenerate c")
            need(c["b"] * c["b"] * cv % p == pow(c["a"], 3, p), "the seed does not give b^2 c = a^3")
    else:
        curve = BinaryCurve(c)
        need(len(c["poly"]) in (3, 5) and c["poly"][-1] == 0, "not a trinomial or pentanomial")
        need(gf2_irreducible(curve.f), "the polynomial is reducible")
        need(c["a"].bit_length() <= curve.m and c["b"].bit_length() <= curve.m, "a or b not reduced")
        need(c["b"] != 0, "b is zero")
        q = 1 << curve.m
        bits = curve.m
        if "seed" in c and name not in NORMAL_BASIS_SEED:
            need(seed_value(c["seed"], curve.m, False) == c["b"], "the seed does not give b")
    G = (c["x"], c["y"])
    need(curve.on_curve(G), "the generator is not on the curve")
    need(multiply(curve, c["n"], G) is None, "n x G is not the point at infinity")
    need(name in COMPOSITE_ORDER or probable_prime(c["n"], 24), "the order is not prime")
    card = c["h"] * c["n"]
    s = isqrt_ceil(4 * q)  # |#E - (q + 1)| <= 2 sqrt(q)
    need(abs(card - (q + 1)) <= s, "h x n lies outside the Hasse interval")
    need("seed" not in c or len(c["seed"]) == 20, "a seed is 20 bytes")
    return bits


# ---------------------------------------------------------------------------
# Output.

def field_bytes(c):
    if c["field"] == "prime":
        return c["p"], (c["p"].bit_length() + 7) // 8
    f = sum(1 << e for e in c["poly"])
    return f, (f.bit_length() + 7) // 8


def ident(name):
    return "k_" + name.replace("-", "_")


def emit_bytes(out, data):
    for i in range(0, len(data), 12):
        out.append("    " + ", ".join("0x%02X" % x for x in data[i:i + 12]) + ",")


def comment_text(c, bits):
    if c["tag"].startswith("Oakley"):
        num = c["tag"].split()[1]
        return ("\\n\\tIPSec/IKE/Oakley curve %s over a %d bit binary field.\\n\\tNot suitable for ECDSA."
                "\\n\\tQuestionable extension field!" % (num, bits))
    return "%s curve over a %d bit %s field" % (c["tag"], bits, "prime" if c["field"] == "prime" else "binary")


def curve_data(curves):
    out = ["// Generated by tools/gen_ec_curves.py from crypto/ec/ec_curves.txt; do not edit.", ""]
    by_name = {}
    for c in curves:
        if "alias" in c:
            base = by_name[c["alias"]]
            c["record"] = base["record"]
            c["comment"] = base["comment"]
            by_name[c["name"]] = c
            continue
        bits = prove(c)
        field, flen = field_bytes(c)
        L = max(flen, (c["n"].bit_length() + 7) // 8)
        seed = c.get("seed", b"")
        body = seed + b"".join(v.to_bytes(L, "big") for v in (field, c["a"], c["b"], c["x"], c["y"], c["n"]))
        rec = ident(c["name"])
        kind = PRIME_FIELD if c["field"] == "prime" else BINARY_FIELD
        out.append("// %s: %s" % (c["name"], comment_text(c, bits).replace("\\n\\t", " ").strip()))
        out.append("constexpr uint8_t %s_bytes[%d] = {" % (rec, len(body)))
        emit_bytes(out, body)
        out.append("};")
        out.append("constexpr CurveData %s = {%d, %d, %d, 0x%X, %s_bytes};" % (rec, kind, len(seed), L, c["h"], rec))
        out.append("")
        c["record"] = rec
        c["comment"] = comment_text(c, bits)
        by_name[c["name"]] = c
    out.append("// The curve table, in the order of EC_GROUP_list_builtin_curves.")
    out.append("constexpr CurveRow kCurves[%d] = {" % len(curves))
    for c in curves:
        out.append('    {%d, &%s, nullptr, "%s"},' % (c["nid"], c["record"], c["comment"]))
    out.append("};")
    out.append("")
    oids = curve_oids(curves)
    out.append("// The curves' object identifiers: the content octets of each, with its")
    out.append("// row of the table above, in the object table's content order (length,")
    out.append("// then octets).  Curves without an identifier are not listed.")
    out.append("constexpr CurveOid kCurveOids[%d] = {" % len(oids))
    for content, row in oids:
        out.append("    {%d, {%s}, %d}," % (len(content), ", ".join("0x%02X" % x for x in content), row))
    out.append("};")
    return "\n".join(out) + "\n"


def curve_oids(curves):
    rows = gen_objects.parse_objects(OBJECTS)
    gen_objects.resolve(OBJECTS, rows)
    oids = []
    for i, c in enumerate(curves):
        obj = rows[c["nid"]] if c["nid"] < len(rows) else None
        if obj is None or obj.sn != c["name"]:
            raise SystemExit("ec_curves.txt: %s is not NID %d of objects.txt" % (c["name"], c["nid"]))
        if not obj.content:
            continue
        if len(obj.content) > OID_MAX:
            raise SystemExit("objects.txt: the identifier of %s is longer than %d octets" % (c["name"], OID_MAX))
        oids.append((obj.content, i))
    oids.sort(key=lambda e: (len(e[0]), e[0]))
    for a, b in zip(oids, oids[1:]):
        if a[0] == b[0]:
            raise SystemExit("objects.txt: two curves share an identifier")
    return oids


def name_tables(curves, nist):
    nid = {c["name"]: c["nid"] for c in curves}
    out = ["// Generated by tools/gen_ec_curves.py from crypto/ec/ec_curves.txt; do not edit.", ""]
    out.append("// Every built-in curve's name, in the order of the curve table.")
    out.append("constexpr CurveName kCurveNames[%d] = {" % len(curves))
    for c in curves:
        out.append('    {"%s", %d},' % (c["name"], c["nid"]))
    out.append("};")
    out.append("")
    out.append("// The NIST names (FIPS 186-5, SP 800-186) of the curves that have one.")
    out.append("constexpr CurveName kNistNames[%d] = {" % len(nist))
    for n, c in nist:
        out.append('    {"%s", %d},' % (n, nid[c]))
    out.append("};")
    return "\n".join(out) + "\n"


def main(argv):
    curves, nist = parse(DATA)
    texts = [curve_data(curves), name_tables(curves, nist)]
    check = argv[:1] == ["--check"]
    paths = argv[1:] if check else argv
    if len(paths) != 2:
        print("usage: tools/gen_ec_curves.py [--check] CURVE_DATA NAMES", file=sys.stderr)
        return 2
    status = 0
    for text, path in zip(texts, paths):
        status |= write_or_check(text, ["--check", path] if check else [path], "tools/gen_ec_curves.py")
    return status


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
