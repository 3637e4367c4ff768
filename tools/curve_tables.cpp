// The program behind tools/gen_curve_tables.py: prints the text of
// crypto/ec/curve25519_tables.inc or crypto/ec/curve448_tables.inc,
// computed with the library's own field, point and big-number arithmetic
// from the definitions of the constants (RFC 7748, RFC 8032):
//
//     curve_tables curve25519 | curve448
//
// The point formulas it uses need no table, so a wrong table in the build
// cannot make its own successor wrong.  The constants of the formulas (d
// and sqrt(-1) of Curve25519) come from the build; the program computes
// them too and stops when the two differ, so a first table is made twice.
#include "test/support/session.h"

#include <kovrel/bn.h>

#include "internal/curve25519.h"
#include "internal/curve448.h"
#include "internal/mem.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

namespace c25 = kvrl::curve25519;
namespace c448 = kvrl::curve448;

std::string g_out;

void emit(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void emit(const char *fmt, ...) {
    va_list ap, again;
    va_start(ap, fmt);
    va_copy(again, ap);
    const int n = std::vsnprintf(nullptr, 0, fmt, ap);
    va_end(ap);
    std::string buf(static_cast<size_t>(n) + 1, '\0');
    std::vsnprintf(buf.data(), buf.size(), fmt, again);
    va_end(again);
    buf.resize(static_cast<size_t>(n));
    g_out += buf;
}

[[noreturn]] void fail(const char *what) {
    std::fprintf(stderr, "curve_tables: %s\n", what);
    std::exit(1);
}

// ---------------------------------------------------------------------------
// Curve25519

c25::fe25519 small25519(uint32_t v) {
    uint8_t b[32] = {};
    for (int i = 0; i < 4; ++i) {
        b[i] = static_cast<uint8_t>(v >> (8 * i));
    }
    c25::fe25519 f;
    c25::fe25519_from_bytes(f, b);
    return f;
}

bool same25519(const c25::fe25519 &a, const c25::fe25519 &b) {
    uint8_t x[32], y[32];
    c25::fe25519_to_bytes(x, a);
    c25::fe25519_to_bytes(y, b);
    return std::memcmp(x, y, 32) == 0;
}

// The carried form that loading the canonical bytes gives (one form per
// value, so the tables do not depend on how a value was reached), in the
// 25.5-bit form whatever form the build computes in.
std::string text25519(const c25::fe25519 &f) {
    uint8_t b[32];
    c25::fe25519_to_bytes(b, f);
    c25::fe25519_25 c;
    c25::fe25519_from_bytes(c, b);
    std::string s = "{{";
    for (int i = 0; i < 10; ++i) {
        s += std::to_string(c.v[i]);
        s += i < 9 ? ", " : "}}";
    }
    return s;
}

void emit_precomp(const c25::ed25519_point_precomp &p, const char *tail) {
    emit("    {%s,\n     %s,\n     %s}%s\n", text25519(p.yplusx).c_str(), text25519(p.yminusx).c_str(),
         text25519(p.xy2d).c_str(), tail);
}

void add25519(c25::ed25519_point_ext &acc, const c25::ed25519_point_ext &p) {
    c25::ed25519_point_cached q;
    c25::ed25519_point_completed r;
    c25::ed25519_ext_to_cached(q, p);
    c25::ed25519_point_add(r, acc, q);
    c25::ed25519_completed_to_ext(acc, r);
}

void double25519(c25::ed25519_point_ext &p) {
    c25::ed25519_point_completed r;
    c25::ed25519_point_double(r, c25::ed25519_point_proj{p.X, p.Y, p.Z});
    c25::ed25519_completed_to_ext(p, r);
}

// The affine precomputed form of p (one inversion), as a table entry holds
// it: carried elements, the canonical values loaded again.
void to_precomp25519(c25::ed25519_point_precomp &r, const c25::ed25519_point_ext &p) {
    c25::fe25519 zi, x, y, xy;
    c25::fe25519_invert(zi, p.Z);
    c25::fe25519_mul(x, p.X, zi);
    c25::fe25519_mul(y, p.Y, zi);
    c25::fe25519_add(r.yplusx, y, x);
    c25::fe25519_sub(r.yminusx, y, x);
    c25::fe25519_mul(xy, x, y);
    c25::fe25519_mul(r.xy2d, xy, c25::kD2);
    for (c25::fe25519 *f : {&r.yplusx, &r.yminusx, &r.xy2d}) {
        uint8_t b[32];
        c25::fe25519_to_bytes(b, *f);
        c25::fe25519_from_bytes(*f, b);
    }
}

void curve25519() {
    // d = -121665/121666; sqrt(-1) = 2^((p-1)/4), p - 1 = 4 (2^253 - 5).
    c25::fe25519 d, d2, sqrtm1, t;
    c25::fe25519_invert(t, small25519(121666));
    c25::fe25519_mul(t, t, small25519(121665));
    c25::fe25519_neg(d, t);
    c25::fe25519_add(d2, d, d);
    uint8_t e[32];
    std::memset(e, 0xFF, sizeof e);
    e[0] = 0xFB;
    e[31] = 0x1F;
    c25::fe25519_one(sqrtm1);
    const c25::fe25519 two = small25519(2);
    for (int bit = 255; bit >= 0; --bit) {
        c25::fe25519_sqr(sqrtm1, sqrtm1);
        if ((e[bit / 8] >> (bit % 8)) & 1) {
            c25::fe25519_mul(sqrtm1, sqrtm1, two);
        }
    }
    c25::fe25519_sqr(t, sqrtm1);
    c25::fe25519_add(t, t, small25519(1));
    if (c25::fe25519_is_nonzero(t)) {
        fail("2^((p-1)/4) is not a square root of -1");
    }
    if (!same25519(d, c25::kD) || !same25519(d2, c25::kD2) || !same25519(sqrtm1, c25::kSqrtM1)) {
        fail("the build's constants differ from their definitions: write them and build again");
    }

    // B: y = 4/5, x even (RFC 8032 section 5.1).
    c25::fe25519 y;
    c25::fe25519_invert(y, small25519(5));
    c25::fe25519_mul(y, y, small25519(4));
    uint8_t enc[32];
    c25::fe25519_to_bytes(enc, y);
    c25::ed25519_point_ext B;
    if (c25::ed25519_point_decode(B, enc) != 0 || enc[0] != 0x58 || enc[31] != 0x66) {
        fail("no base point");
    }

    emit("// Generated by tools/gen_curve_tables.py (tools/curve_tables.cpp); do not edit.\n");
    emit("// Carried limbs, as loading the canonical bytes gives them.\n\n");
    emit("// d = -121665/121666, 2d and sqrt(-1) = 2^((p-1)/4).\n");
    emit("const fe25519 kD = %s;\n", text25519(d).c_str());
    emit("const fe25519 kD2 = %s;\n", text25519(d2).c_str());
    emit("const fe25519 kSqrtM1 = %s;\n\n", text25519(sqrtm1).c_str());

    emit("// Row i, entry j: (j + 1) 2^(8i) B as (y + x, y - x, 2dxy).\n");
    emit("const ed25519_point_precomp ed25519_base_table[32][8] = {\n");
    c25::ed25519_point_ext row = B;
    for (int i = 0; i < 32; ++i) {
        emit("  {  // 2^%d B\n", 8 * i);
        c25::ed25519_point_ext acc = row;
        for (int j = 0; j < 8; ++j) {
            c25::ed25519_point_precomp pc;
            to_precomp25519(pc, acc);
            emit_precomp(pc, ",");
            add25519(acc, row);
        }
        emit("  },\n");
        for (int k = 0; k < 8; ++k) {
            double25519(row);
        }
    }
    emit("};\n\n");

    emit("// B, 3B, 5B, ..., 15B.\n");
    emit("const ed25519_point_precomp ed25519_base_odd_multiples[8] = {\n");
    c25::ed25519_point_ext twice = B, acc = B;
    double25519(twice);
    for (int k = 0; k < 8; ++k) {
        c25::ed25519_point_precomp pc;
        to_precomp25519(pc, acc);
        emit_precomp(pc, ",");
        add25519(acc, twice);
    }
    emit("};\n");
}

// ---------------------------------------------------------------------------
// Curve448

using Number = kvrl::Owned<BIGNUM, BN_free>;
using NumberCtx = kvrl::Owned<BN_CTX, BN_CTX_free>;

Number number(const char *dec) {
    BIGNUM *n = nullptr;
    if (BN_dec2bn(&n, dec) == 0) {
        fail("bad number");
    }
    return Number(n);
}

Number pow2(int k) {
    Number n(BN_new());
    BN_set_bit(n.get(), k);
    return n;
}

std::string text448(const c448::fe448 &f) {
    c448::fe448 c = f;
    c448::fe448_canonical(c);
    std::string s = "{{";
    char buf[16];
    for (int i = 0; i < 16; ++i) {
        std::snprintf(buf, sizeof buf, "0x%07X", c.limb[i]);
        s += buf;
        s += i < 15 ? ", " : "}}";
    }
    return s;
}

std::string scalar_text(const BIGNUM *n) {
    uint8_t b[56];
    if (BN_bn2lebinpad(n, b, 56) != 56) {
        fail("scalar too long");
    }
    std::string s = "{{";
    char buf[16];
    for (int i = 0; i < 14; ++i) {
        const uint32_t w = uint32_t(b[4 * i]) | uint32_t(b[4 * i + 1]) << 8 | uint32_t(b[4 * i + 2]) << 16 |
                           uint32_t(b[4 * i + 3]) << 24;
        std::snprintf(buf, sizeof buf, "0x%08X", w);
        s += buf;
        s += i < 13 ? ", " : "}}";
    }
    return s;
}

void emit_niels(const c448::pt448 &p, const char *tail) {
    c448::pt448_niels n;
    c448::pt448_to_niels(n, p);
    emit("    {%s,\n     %s,\n     %s}%s\n", text448(n.a).c_str(), text448(n.b).c_str(), text448(n.c).c_str(), tail);
}

// n P by doubling and adding (variable time: public values only), n > 0.
c448::pt448 mul448(const c448::pt448 &P, const BIGNUM *n) {
    c448::pt448_pniels pn;
    c448::pt448_to_pniels(pn, P);
    c448::pt448 acc = P;
    for (int bit = BN_num_bits(n) - 2; bit >= 0; --bit) {
        c448::pt448_double(acc, acc, false);
        if (BN_is_bit_set(n, bit)) {
            c448::pt448_add_pniels(acc, pn, false);
        }
    }
    return acc;
}

void curve448() {
    NumberCtx ctx(BN_CTX_new());
    // l = 2^446 - 13818066809895115352007386748515426880336692474882178609894547503885.
    Number l = pow2(446);
    BN_sub(l.get(), l.get(), number("13818066809895115352007386748515426880336692474882178609894547503885").get());
    Number r2 = pow2(896), adj = pow2(450), w32 = pow2(32), inv(BN_new());
    BN_nnmod(r2.get(), r2.get(), l.get(), ctx.get());
    BN_sub_word(adj.get(), 1);
    BN_nnmod(adj.get(), adj.get(), l.get(), ctx.get());
    if (BN_mod_inverse(inv.get(), l.get(), w32.get(), ctx.get()) == nullptr) {
        fail("no inverse of l");
    }
    BN_sub(inv.get(), w32.get(), inv.get());  // -1/l mod 2^32

    // The base point of RFC 8032 section 5.2, checked on the curve
    // x^2 + y^2 = 1 - 39081 x^2 y^2: its encoding is y with x's sign (even).
    Number p = pow2(448);
    BN_sub(p.get(), p.get(), pow2(224).get());
    BN_sub_word(p.get(), 1);
    const Number x = number(
        "224580040295924300187604334099896036246789641632564134246125461686950415467406032909029192869357953282578032"
        "075146446173674602635247710");
    const Number y = number(
        "298819210078481492676017930443930673437544040154080242095928241372331506189835876003536878655418784733982303"
        "233503462500531545062832660");
    Number xx(BN_new()), yy(BN_new()), lhs(BN_new()), rhs(BN_new());
    BN_mod_sqr(xx.get(), x.get(), p.get(), ctx.get());
    BN_mod_sqr(yy.get(), y.get(), p.get(), ctx.get());
    BN_mod_add(lhs.get(), xx.get(), yy.get(), p.get(), ctx.get());
    BN_mod_mul(rhs.get(), xx.get(), yy.get(), p.get(), ctx.get());
    BN_mul_word(rhs.get(), 39081);
    BN_add(rhs.get(), rhs.get(), lhs.get());
    BN_sub_word(rhs.get(), 1);
    BN_nnmod(rhs.get(), rhs.get(), p.get(), ctx.get());
    if (!BN_is_zero(rhs.get()) || BN_is_odd(x.get())) {
        fail("the base point is not on edwards448");
    }
    uint8_t enc[57] = {};
    BN_bn2lebinpad(y.get(), enc, 56);
    c448::pt448 B;
    if (c448::pt448_from_ed448_bytes(B, enc) != 0xFFFFFFFF || c448::pt448_valid(B) != 0xFFFFFFFF) {
        fail("the base point does not decode");
    }

    emit("// Generated by tools/gen_curve_tables.py (tools/curve_tables.cpp); do not edit.\n\n");
    emit("// l, R^2 mod l (R = 2^448), -1/l mod 2^32 and (2^450 - 1) mod l.\n");
    emit("const sc448 kOrder = %s;\n", scalar_text(l.get()).c_str());
    emit("const sc448 kOrderR2 = %s;\n", scalar_text(r2.get()).c_str());
    emit("static_assert(kOrderFactor == 0x%08lX, \"-1/l mod 2^32\");\n",
         static_cast<unsigned long>(BN_get_word(inv.get())));
    emit("const sc448 kCombAdjustment = %s;\n\n", scalar_text(adj.get()).c_str());

    emit("// B is the internal point that the RFC 8032 base point decodes to.  Comb j,\n");
    emit("// entry t: (2^72 + sum_k (2 bit_k(t) - 1) 2^(18 k)) 2^(90 j) B as ((y - x)/2,\n");
    emit("// (y + x)/2, -39082 x y).\n");
    emit("const pt448_niels kCombTable[5][16] = {\n");
    for (int j = 0; j < 5; ++j) {
        emit("  {  // comb %d\n", j);
        for (int t = 0; t < 16; ++t) {
            Number n = pow2(72);
            for (int k = 0; k < 4; ++k) {
                Number step = pow2(18 * k);
                ((t >> k) & 1 ? BN_add : BN_sub)(n.get(), n.get(), step.get());
            }
            BN_lshift(n.get(), n.get(), 90 * j);
            emit_niels(mul448(B, n.get()), ",");
        }
        emit("  },\n");
    }
    emit("};\n\n");
    emit("// B, 3B, 5B, ..., 63B.\n");
    emit("const pt448_niels kWnafTable[32] = {\n");
    for (int i = 0; i < 32; ++i) {
        Number n(BN_new());
        BN_set_word(n.get(), static_cast<BN_ULONG>(2 * i + 1));
        emit_niels(mul448(B, n.get()), ",");
    }
    emit("};\n");
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s curve25519 | curve448\n", argv[0]);
        return 2;
    }
    kvrl_test::Session session;
    if (!session.ok()) {
        fail("cannot open the library");
    }
    const std::string which = argv[1];
    if (which == "curve25519") {
        curve25519();
    } else if (which == "curve448") {
        curve448();
    } else {
        std::fprintf(stderr, "usage: %s curve25519 | curve448\n", argv[0]);
        return 2;
    }
    std::fputs(g_out.c_str(), stdout);
    return 0;
}
