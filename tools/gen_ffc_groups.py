#!/usr/bin/env python3
"""Writes crypto/ffc/ffc_groups.inc: the numbers of the built-in
finite-field named groups.

    python3 tools/gen_ffc_groups.py crypto/ffc/ffc_groups.inc
    python3 tools/gen_ffc_groups.py --check crypto/ffc/ffc_groups.inc

- RFC 7919 appendix A: the ffdhe primes
  p = 2^b - 2^(b-64) + (floor(2^(b-130) e) + X) * 2^64 - 1, with e from
  its series in integers (genutil.e_fraction_bits), g = 2, q = (p - 1) / 2.
- RFC 3526: (p - 1) / 2 of the MODP primes of 1536 to 8192 bits, p from
  its formula over pi (genutil.modp); p itself is the static number of
  crypto/bn's tables (bn_tables.inc), which the groups point at; g = 2.
- RFC 5114 sections 2.1 to 2.3: p, g and q as the RFC prints them (they
  come from no formula); each is checked here to be a prime-order subgroup
  of the stated sizes, so that a wrong digit cannot pass.

The ffdhe primes are checked to be safe primes (one Miller-Rabin round for
p and for q catches a wrong X); the MODP primes are gen_bn_tables.py's.
"""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from genutil import MODP, e_fraction_bits, emit_words, modp, probable_prime, words, write_or_check  # noqa: E402

FFDHE = [(2048, 560316), (3072, 2625351), (4096, 5736041), (6144, 15705020), (8192, 10965728)]

# RFC 5114, transcribed: (name, section, L, N, p, g, q).
RFC5114 = [
    ("dh_1024_160", "2.1", 1024, 160, """
    B10B8F96 A080E01D DE92DE5E AE5D54EC 52C99FBC FB06A3C6
    9A6A9DCA 52D23B61 6073E286 75A23D18 9838EF1E 2EE652C0
    13ECB4AE A9061123 24975C3C D49B83BF ACCBDD7D 90C4BD70
    98488E9C 219A7372 4EFFD6FA E5644738 FAA31A4F F55BCCC0
    A151AF5F 0DC8B4BD 45BF37DF 365C1A65 E68CFDA7 6D4DA708
    DF1FB2BC 2E4A4371""", """
    A4D1CBD5 C3FD3412 6765A442 EFB99905 F8104DD2 58AC507F
    D6406CFF 14266D31 266FEA1E 5C41564B 777E690F 5504F213
    160217B4 B01B886A 5E91547F 9E2749F4 D7FBD7D3 B9A92EE1
    909D0D22 63F80A76 A6A24C08 7A091F53 1DBF0A01 69B6A28A
    D662A4D1 8E73AFA3 2D779D59 18D08BC8 858F4DCE F97C2A24
    855E6EEB 22B3B2E5""", """
    F518AA87 81A8DF27 8ABA4E7D 64B7CB9D 49462353"""),
    ("dh_2048_224", "2.2", 2048, 224, """
    AD107E1E 9123A9D0 D660FAA7 9559C51F A20D64E5 683B9FD1
    B54B1597 B61D0A75 E6FA141D F95A56DB AF9A3C40 7BA1DF15
    EB3D688A 309C180E 1DE6B85A 1274A0A6 6D3F8152 AD6AC212
    9037C9ED EFDA4DF8 D91E8FEF 55B7394B 7AD5B7D0 B6C12207
    C9F98D11 ED34DBF6 C6BA0B2C 8BBC27BE 6A00E0A0 B9C49708
    B3BF8A31 70918836 81286130 BC8985DB 1602E714 415D9330
    278273C7 DE31EFDC 7310F712 1FD5A074 15987D9A DC0A486D
    CDF93ACC 44328387 315D75E1 98C641A4 80CD86A1 B9E587E8
    BE60E69C C928B2B9 C52172E4 13042E9B 23F10B0E 16E79763
    C9B53DCF 4BA80A29 E3FB73C1 6B8E75B9 7EF363E2 FFA31F71
    CF9DE538 4E71B81C 0AC4DFFE 0C10E64F""", """
    AC4032EF 4F2D9AE3 9DF30B5C 8FFDAC50 6CDEBE7B 89998CAF
    74866A08 CFE4FFE3 A6824A4E 10B9A6F0 DD921F01 A70C4AFA
    AB739D77 00C29F52 C57DB17C 620A8652 BE5E9001 A8D66AD7
    C1766910 1999024A F4D02727 5AC1348B B8A762D0 521BC98A
    E2471504 22EA1ED4 09939D54 DA7460CD B5F6C6B2 50717CBE
    F180EB34 118E98D1 19529A45 D6F83456 6E3025E3 16A330EF
    BB77A86F 0C1AB15B 051AE3D4 28C8F8AC B70A8137 150B8EEB
    10E183ED D19963DD D9E263E4 770589EF 6AA21E7F 5F2FF381
    B539CCE3 409D13CD 566AFBB4 8D6C0191 81E1BCFE 94B30269
    EDFE72FE 9B6AA4BD 7B5A0F1C 71CFFF4C 19C418E1 F6EC0179
    81BC087F 2A7065B3 84B890D3 191F2BFA""", """
    801C0D34 C58D93FE 99717710 1F80535A 4738CEBC BF389A99
    B36371EB"""),
    ("dh_2048_256", "2.3", 2048, 256, """
    87A8E61D B4B6663C FFBBD19C 65195999 8CEEF608 660DD0F2
    5D2CEED4 435E3B00 E00DF8F1 D61957D4 FAF7DF45 61B2AA30
    16C3D911 34096FAA 3BF4296D 830E9A7C 209E0C64 97517ABD
    5A8A9D30 6BCF67ED 91F9E672 5B4758C0 22E0B1EF 4275BF7B
    6C5BFC11 D45F9088 B941F54E B1E59BB8 BC39A0BF 12307F5C
    4FDB70C5 81B23F76 B63ACAE1 CAA6B790 2D525267 35488A0E
    F13C6D9A 51BFA4AB 3AD83477 96524D8E F6A167B5 A41825D9
    67E144E5 14056425 1CCACB83 E6B486F6 B3CA3F79 71506026
    C0B857F6 89962856 DED4010A BD0BE621 C3A3960A 54E710C3
    75F26375 D7014103 A4B54330 C198AF12 6116D227 6E11715F
    693877FA D7EF09CA DB094AE9 1E1A1597""", """
    3FB32C9B 73134D0B 2E775066 60EDBD48 4CA7B18F 21EF2054
    07F4793A 1A0BA125 10DBC150 77BE463F FF4FED4A AC0BB555
    BE3A6C1B 0C6B47B1 BC3773BF 7E8C6F62 901228F8 C28CBB18
    A55AE313 41000A65 0196F931 C77A57F2 DDF463E5 E9EC144B
    777DE62A AAB8A862 8AC376D2 82D6ED38 64E67982 428EBC83
    1D14348F 6F2F9193 B5045AF2 767164E1 DFC967C1 FB3F2E55
    A4BD1BFF E83B9C80 D052B985 D182EA0A DB2A3B73 13D3FE14
    C8484B1E 052588B9 B7D2BBD2 DF016199 ECD06E15 57CD0915
    B3353BBB 64E0EC37 7FD02837 0DF92B52 C7891428 CDC67EB6
    184B523D 1DB246C3 2F630784 90F00EF8 D647D148 D4795451
    5E2327CF EF98C582 664B4C0F 6CC41659""", """
    8CF83642 A709A097 B4479976 40129DA2 99B1A47D 1EB3750B
    A308B0FE 64F5FBD3"""),
]


def hexval(text):
    return int("".join(text.split()), 16)


def ffdhe(bits, x):
    m = bits - 130
    e_bits = (2 << m) + e_fraction_bits(m)  # floor(2^m e)
    return 2 ** bits - 2 ** (bits - 64) + (e_bits + x) * 2 ** 64 - 1


def safe_prime_rows(out):
    for bits, x in FFDHE:
        p = ffdhe(bits, x)
        assert p.bit_length() == bits and probable_prime(p, 1) and probable_prime(p // 2, 1), bits
        out.append("// RFC 7919 ffdhe%d: 2^%d - 2^%d + (floor(2^%d e) + %d) * 2^64 - 1, and (p - 1) / 2."
                   % (bits, bits, bits - 64, bits - 130, x))
        emit_words(out, "k_ffdhe%d_p" % bits, words(p))
        emit_words(out, "k_ffdhe%d_q" % bits, words(p // 2))
        out.append("")
    for name, bits, k, rfc in MODP:
        if bits < 1536:
            continue
        p = modp(bits, k)
        assert p.bit_length() == bits, name
        out.append("// (p - 1) / 2 of %s: p = 2^%d - 2^%d - 1 + 2^64 * (floor(2^%d pi) + %d)."
                   % (rfc, bits, bits - 64, bits - 130, k))
        emit_words(out, "k_modp%d_q" % bits, words(p // 2))
        out.append("")


def rfc5114_rows(out):
    for name, section, L, N, ptext, gtext, qtext in RFC5114:
        p, g, q = hexval(ptext), hexval(gtext), hexval(qtext)
        assert p.bit_length() == L and q.bit_length() == N, name
        assert probable_prime(p, 8) and probable_prime(q, 8) and (p - 1) % q == 0, name
        assert 1 < g < p and pow(g, q, p) == 1, name
        out.append("// RFC 5114 section %s: the %d-bit MODP group with its %d-bit prime-order subgroup." %
                   (section, L, N))
        for part, v in (("p", p), ("q", q), ("g", g)):
            emit_words(out, "k_%s_%s" % (name, part), words(v))
        out.append("")


def text():
    out = ["// Generated by tools/gen_ffc_groups.py; do not edit.", ""]
    safe_prime_rows(out)
    rfc5114_rows(out)
    return "\n".join(out).rstrip("\n") + "\n"


if __name__ == "__main__":
    sys.exit(write_or_check(text(), sys.argv[1:], "tools/gen_ffc_groups.py"))
