"""What the tree's generators share."""
import os
import random
import sys


def write_if_changed(path, text):
    """Writes a generated file only when its text changes, so that the build
    does not rebuild what depends on it for nothing."""
    os.makedirs(os.path.dirname(path), exist_ok=True)
    if os.path.exists(path) and open(path, encoding="utf-8").read() == text:
        return
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)


def pi_fraction_bits(n):
    """floor(frac(pi) * 2^n): the first n bits of pi after the binary point.

    Machin's formula, pi = 16 arctan(1/5) - 4 arctan(1/239), in integer
    arithmetic with 64 guard bits; the truncation error of the series stays
    far below them."""
    bits = n + 64
    one = 1 << bits

    def arctan_inv(x):
        total, term, k, sign = 0, one // x, 1, 1
        while term:
            total += sign * (term // k)
            term //= x * x
            k += 2
            sign = -sign
        return total

    pi = 16 * arctan_inv(5) - 4 * arctan_inv(239)
    return (pi - (3 << bits)) >> 64


def e_fraction_bits(n):
    """floor(frac(e) * 2^n): the first n bits of e after the binary point,
    from e = sum 1/k! in integers with 64 guard bits."""
    bits = n + 64
    term, total, k = 1 << bits, 0, 1
    while term:
        total += term
        term //= k
        k += 1
    return (total - (2 << bits)) >> 64


# The MODP groups of RFC 2409 section 6 and RFC 3526 sections 2-7:
# (name, bits, k, RFC), p = 2^n - 2^(n-64) - 1 + 2^64 * (floor(2^(n-130) pi) + k).
MODP = [
    ("rfc2409_768", 768, 149686, "RFC 2409 group 1"),
    ("rfc2409_1024", 1024, 129093, "RFC 2409 group 2"),
    ("rfc3526_1536", 1536, 741804, "RFC 3526 group 5"),
    ("rfc3526_2048", 2048, 124476, "RFC 3526 group 14"),
    ("rfc3526_3072", 3072, 1690314, "RFC 3526 group 15"),
    ("rfc3526_4096", 4096, 240904, "RFC 3526 group 16"),
    ("rfc3526_6144", 6144, 929484, "RFC 3526 group 17"),
    ("rfc3526_8192", 8192, 4743158, "RFC 3526 group 18"),
]


def modp(bits, k):
    """The MODP prime of that size and offset (see MODP)."""
    m = bits - 130
    pi_bits = (3 << m) + pi_fraction_bits(m)  # floor(2^m pi)
    return 2 ** bits - 2 ** (bits - 64) - 1 + 2 ** 64 * (pi_bits + k)


def probable_prime(n, rounds=2):
    """Miller-Rabin with a few rounds seeded by n.  The tables' primes are
    fixed by their standards, so a few rounds suffice to catch a wrong
    constant (a composite passes one round with probability at most 1/4)."""
    if n < 2:
        return False
    for p in (2, 3, 5, 7, 11, 13, 17, 19, 23, 29, 31, 37):
        if n % p == 0:
            return n == p
    d, s = n - 1, 0
    while d % 2 == 0:
        d //= 2
        s += 1
    rng = random.Random(n & 0xFFFFFFFF)
    for _ in range(rounds):
        a = rng.randrange(2, n - 2)
        x = pow(a, d, n)
        if x in (1, n - 1):
            continue
        for _ in range(s - 1):
            x = x * x % n
            if x == n - 1:
                break
        else:
            return False
    return True


def words(v, n=None):
    """The 32-bit words of v, least significant first (padded to n)."""
    out = []
    while v:
        out.append(v & 0xFFFFFFFF)
        v >>= 32
    if n is not None:
        out += [0] * (n - len(out))
    return out


def emit_words(out, name, ws, per_line=6):
    """A constexpr BN_ULONG array of the words, appended to the lines."""
    out.append("constexpr BN_ULONG %s[%d] = {" % (name, len(ws)))
    for i in range(0, len(ws), per_line):
        out.append("    " + ", ".join("0x%08X" % w for w in ws[i:i + per_line]) + ",")
    out.append("};")


def write_or_check(text, argv, generator):
    """The command line of the table generators:

        GENERATOR               the text on standard output
        GENERATOR OUTPUT        the text written to OUTPUT
        GENERATOR --check FILE  exit status 1 when FILE is not the text

    Returns the exit status."""
    if len(argv) == 2 and argv[0] == "--check":
        with open(argv[1], encoding="utf-8") as f:
            if f.read() != text:
                print("%s is not the generated file; run %s" % (argv[1], generator), file=sys.stderr)
                return 1
        return 0
    if len(argv) == 1 and not argv[0].startswith("-"):
        with open(argv[0], "w", encoding="utf-8") as f:
            f.write(text)
        return 0
    if not argv:
        sys.stdout.write(text)
        return 0
    print("usage: %s [OUTPUT | --check FILE]" % generator, file=sys.stderr)
    return 2
