"""What the tree's generators share."""
import os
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
