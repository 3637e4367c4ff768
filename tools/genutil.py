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


def probable_prime(n, rounds):
    """Miller-Rabin with `rounds` bases drawn from a generator seeded by n
    (so a table's proof is the same on every run), after trial division by
    the primes below 40."""
    if n < 2:
        return False
    for q in (2, 3, 5, 7, 11, 13, 17, 19, 23, 29, 31, 37):
        if n % q == 0:
            return n == q
    d, s = n - 1, 0
    while d % 2 == 0:
        d //= 2
        s += 1
    rng = random.Random(n & 0xFFFFFFFF)
    for _ in range(rounds):
        x = pow(rng.randrange(2, n - 1), d, n)
        if x in (1, n - 1):
            continue
        for _ in range(s - 1):
            x = x * x % n
            if x == n - 1:
                break
        else:
            return False
    return True
