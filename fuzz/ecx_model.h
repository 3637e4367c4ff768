// A plain big-number model of the curve formulas for the curve fuzz
// targets: RFC 7748's Montgomery ladder, and affine Edwards arithmetic with
// the point decodings and verification equations of RFC 8032 as the
// library takes them (Ed25519's lenient decoding and exact R; Ed448's
// strict decoding, compared up to the 4-torsion the internal curve drops).
// Slow and variable time, and written only from the standards' formulas.
#pragma once

#include <kovrel/bn.h>
#include <kovrel/evp.h>

#include "internal/mem.h"

#include <cstdint>
#include <cstring>
#include <vector>

namespace ecx_model {

using Bytes = std::vector<uint8_t>;
using Number = kvrl::Owned<BIGNUM, BN_free>;

// Arithmetic modulo one of two primes. Operands are borrowed BIGNUM pointers, and the arithmetic
// methods return a new owned number reduced to [0, p). Only from_le leaves its value unreduced.
// The const methods share the one scratch context in ctx_, so a Field serves one thread at a time.
class Field {
  public:
    explicit Field(bool curve448) : ctx_(BN_CTX_new()), p_(BN_new()) {
        if (curve448) {
            // Builds p = 2^448 - 2^224 - 1 here and p = 2^255 - 19 in the other branch. BN_set_bit
            // on a fresh zero gives the power of two.
            BN_set_bit(p_.get(), 448);
            Number t(BN_new());
            BN_set_bit(t.get(), 224);
            BN_sub(p_.get(), p_.get(), t.get());
            BN_sub_word(p_.get(), 1);
        } else {
            BN_set_bit(p_.get(), 255);
            BN_sub_word(p_.get(), 19);
        }
    }
    const BIGNUM *p() const { return p_.get(); }
    BN_CTX *ctx() const { return ctx_.get(); }
    // A small signed constant as a field element: the magnitude is set first, and a negative v
    // becomes p - |v|, so num(-1) is p - 1.
    Number num(long v) const {
        Number r(BN_new());
        BN_set_word(r.get(), static_cast<BN_ULONG>(v < 0 ? -v : v));
        if (v < 0) {
            BN_sub(r.get(), p_.get(), r.get());
        }
        return r;
    }
    // Not reduced on purpose: decode must see whether y is at or above p, and the ladder's scalar
    // is an integer that must not be taken mod p.
    Number from_le(const uint8_t *b, size_t n) const {
        Number r(BN_lebin2bn(b, static_cast<int>(n), nullptr));
        return r;
    }
    Number reduce(const BIGNUM *a) const { return op(a, nullptr, 'r'); }
    Number add(const BIGNUM *a, const BIGNUM *b) const { return op(a, b, '+'); }
    Number sub(const BIGNUM *a, const BIGNUM *b) const { return op(a, b, '-'); }
    Number mul(const BIGNUM *a, const BIGNUM *b) const { return op(a, b, '*'); }
    Number inv(const BIGNUM *a) const { return op(a, nullptr, 'i'); }
    Number pow(const BIGNUM *a, const BIGNUM *e) const {
        Number r(BN_new());
        BN_mod_exp(r.get(), a, e, p_.get(), ctx_.get());
        return r;
    }
    // Reduces both sides first, so 0 and p compare equal.
    bool eq(const BIGNUM *a, const BIGNUM *b) const { return BN_cmp(reduce(a).get(), reduce(b).get()) == 0; }
    // Reduces, then pads with high zero bytes up to n. Ed448 asks for 57 bytes for a 448-bit
    // number, which leaves the last byte zero for encode's sign bit.
    Bytes to_le(const BIGNUM *a, size_t n) const {
        Bytes out(n);
        BN_bn2lebinpad(reduce(a).get(), out.data(), static_cast<int>(n));
        return out;
    }

  private:
    // The one place that picks the modular operation. For 'r' and 'i' only a is used and b is
    // null; 'r' takes the default branch.
    Number op(const BIGNUM *a, const BIGNUM *b, char what) const {
        Number r(BN_new());
        switch (what) {
        case '+':
            BN_mod_add(r.get(), a, b, p_.get(), ctx_.get());
            break;
        case '-':
            BN_mod_sub(r.get(), a, b, p_.get(), ctx_.get());
            break;
        case '*':
            BN_mod_mul(r.get(), a, b, p_.get(), ctx_.get());
            break;
        case 'i': {
            Number t(BN_new());
            BN_nnmod(t.get(), a, p_.get(), ctx_.get());
            // Zero has no inverse, so it maps to zero, as a^(p-2) would. The ladder relies on this
            // when its result is the point at infinity.
            if (BN_is_zero(t.get())) {
                BN_zero(r.get());
            } else {
                BN_mod_inverse(r.get(), t.get(), p_.get(), ctx_.get());
            }
            break;
        }
        default:
            BN_nnmod(r.get(), a, p_.get(), ctx_.get());
        }
        return r;
    }
    kvrl::Owned<BN_CTX, BN_CTX_free> ctx_;
    Number p_;
};

// RFC 7748 section 5: decodeScalar, decodeUCoordinate and the ladder.
inline Bytes x_function(bool curve448, const uint8_t *k, const uint8_t *u_bytes) {
    const Field f(curve448);
    const size_t n = curve448 ? 56 : 32;
    Bytes kb(k, k + n), ub(u_bytes, u_bytes + n);
    // Clamps the copied scalar, leaving the caller's bytes alone. The low bits are cleared so the
    // scalar is a multiple of the cofactor (4 or 8), and the top bit is fixed: a last X25519 byte
    // of 0x00 becomes 0x40, and 0xFF becomes 0x7F.
    if (curve448) {
        kb[0] &= 0xFC;
        kb[55] |= 0x80;
    } else {
        kb[0] &= 0xF8;
        kb[31] = static_cast<uint8_t>((kb[31] & 0x7F) | 0x40);
        // X25519 ignores bit 255 of u. What remains may still be p or more and is reduced below:
        // 2^255 - 18 becomes 1.
        ub[31] &= 0x7F;
    }
    const Number scalar = f.from_le(kb.data(), n);
    const Number x1 = f.reduce(f.from_le(ub.data(), n).get());
    const Number a24 = f.num(curve448 ? 39081 : 121665);
    // (x2 : z2) starts at infinity and (x3 : z3) at the input point; their difference stays the
    // input point throughout. x3 is a separate copy because the swaps move it while x1 is needed
    // in each step.
    Number x2 = f.num(1), z2 = f.num(0), x3 = f.reduce(x1.get()), z3 = f.num(1);
    int swap = 0;
    for (int t = curve448 ? 447 : 254; t >= 0; --t) {
        const int kt = BN_is_bit_set(scalar.get(), t);
        // The pairs are exchanged only when the bit differs from the previous one. For bits 1, 1,
        // 0 that means a swap, none, then a swap back.
        if ((swap ^ kt) != 0) {
            std::swap(x2, x3);
            std::swap(z2, z3);
        }
        swap = kt;
        const Number A = f.add(x2.get(), z2.get()), AA = f.mul(A.get(), A.get());
        const Number B = f.sub(x2.get(), z2.get()), BB = f.mul(B.get(), B.get());
        const Number E = f.sub(AA.get(), BB.get());
        const Number C = f.add(x3.get(), z3.get()), D = f.sub(x3.get(), z3.get());
        const Number DA = f.mul(D.get(), A.get()), CB = f.mul(C.get(), B.get());
        const Number s = f.add(DA.get(), CB.get()), d = f.sub(DA.get(), CB.get());
        x3 = f.mul(s.get(), s.get());
        z3 = f.mul(x1.get(), f.mul(d.get(), d.get()).get());
        x2 = f.mul(AA.get(), BB.get());
        z2 = f.mul(E.get(), f.add(AA.get(), f.mul(a24.get(), E.get()).get()).get());
    }
    if (swap != 0) {
        std::swap(x2, x3);
        std::swap(z2, z3);
    }
    // Back to the affine x2 / z2. With z2 = 0 the inverse is 0, so the output is all zero bytes.
    return f.to_le(f.mul(x2.get(), f.inv(z2.get()).get()).get(), n);
}

// Affine points of a x^2 + y^2 = 1 + d x^2 y^2.
struct Point {
    Number x, y;
};

// Points on one of the two Edwards curves, chosen by ed448. Coordinates handed out are reduced,
// which is_identity needs for its zero test on x. f_ is declared before a_ and d_ because both are
// computed with it.
class Edwards {
  public:
    explicit Edwards(bool ed448) : ed448_(ed448), f_(ed448) {
        a_ = f_.num(ed448 ? 1 : -1);
        if (ed448) {
            d_ = f_.num(-39081);
        } else {
            d_ = f_.mul(f_.num(-121665).get(), f_.inv(f_.num(121666).get()).get());
        }
    }
    const Field &field() const { return f_; }
    // The affine addition law, which also serves for doubling and for the identity. Here a is a
    // square and d is not, so for points on the curve neither denominator is zero.
    Point add(const Point &P, const Point &Q) const {
        const Number x1y2 = f_.mul(P.x.get(), Q.y.get()), y1x2 = f_.mul(P.y.get(), Q.x.get());
        const Number x1x2 = f_.mul(P.x.get(), Q.x.get()), y1y2 = f_.mul(P.y.get(), Q.y.get());
        const Number t = f_.mul(d_.get(), f_.mul(x1x2.get(), y1y2.get()).get());
        const Number one = f_.num(1);
        return {f_.mul(f_.add(x1y2.get(), y1x2.get()).get(), f_.inv(f_.add(one.get(), t.get()).get()).get()),
                f_.mul(f_.sub(y1y2.get(), f_.mul(a_.get(), x1x2.get()).get()).get(),
                       f_.inv(f_.sub(one.get(), t.get()).get()).get())};
    }
    Point neg(const Point &P) const { return {f_.sub(f_.num(0).get(), P.x.get()), f_.reduce(P.y.get())}; }
    Point identity() const { return {f_.num(0), f_.num(1)}; }
    // n P by doubling and adding in extended coordinates (X : Y : Z : T),
    // with the unified addition of Hisil, Wong, Carter and Dawson (2008),
    // and one inversion at the end.
    Point mul(const BIGNUM *n, const Point &P) const {
        struct Ext {
            Number X, Y, Z, T;
        };
        // T is kept equal to XY/Z. The result holds that too: EF * GH / FG = EH. The same formulas
        // double a point, so r may equal q or be the identity without a special case.
        const auto add_ext = [this](const Ext &p, const Ext &q) {
            const Number A = f_.mul(p.X.get(), q.X.get()), B = f_.mul(p.Y.get(), q.Y.get());
            const Number C = f_.mul(d_.get(), f_.mul(p.T.get(), q.T.get()).get()), D = f_.mul(p.Z.get(), q.Z.get());
            const Number E = f_.sub(
                f_.sub(f_.mul(f_.add(p.X.get(), p.Y.get()).get(), f_.add(q.X.get(), q.Y.get()).get()).get(), A.get())
                    .get(),
                B.get());
            const Number F = f_.sub(D.get(), C.get()), G = f_.add(D.get(), C.get());
            const Number H = f_.sub(B.get(), f_.mul(a_.get(), A.get()).get());
            return Ext{f_.mul(E.get(), F.get()), f_.mul(G.get(), H.get()), f_.mul(F.get(), G.get()),
                       f_.mul(E.get(), H.get())};
        };
        const Ext base{f_.reduce(P.x.get()), f_.reduce(P.y.get()), f_.num(1), f_.mul(P.x.get(), P.y.get())};
        Ext r{f_.num(0), f_.num(1), f_.num(1), f_.num(0)};
        // Goes from the top bit down. For n = 5 (binary 101), r runs P, 2P, 4P, 5P. For n = 0 the
        // loop does not run and the identity comes back.
        for (int i = BN_num_bits(n) - 1; i >= 0; --i) {
            r = add_ext(r, r);
            if (BN_is_bit_set(n, i)) {
                r = add_ext(r, base);
            }
        }
        const Number zi = f_.inv(r.Z.get());
        return {f_.mul(r.X.get(), zi.get()), f_.mul(r.Y.get(), zi.get())};
    }
    // The y test matters, since (0, -1) also has x = 0 but is a point of order 2.
    bool is_identity(const Point &P) const { return BN_is_zero(P.x.get()) && f_.eq(P.y.get(), f_.num(1).get()); }
    Bytes encode(const Point &P) const {
        const size_t n = ed448_ ? 57 : 32;
        Bytes out = f_.to_le(P.y.get(), n);
        // The parity of x goes into the top bit of the last byte, which is free because the
        // reduced y is below 2^255, or fills only 56 of the 57 bytes.
        out[n - 1] = static_cast<uint8_t>(out[n - 1] | (BN_is_odd(f_.reduce(P.x.get()).get()) ? 0x80 : 0));
        return out;
    }
    // RFC 8032 sections 5.1.3 and 5.2.3, with the library's choices: for
    // Ed25519 y is taken mod p and x = 0 with the sign bit set is x = 0;
    // for Ed448 a y with y^2 = 1 is refused.
    bool decode(Point &P, const uint8_t *in) const {
        const Number one = f_.num(1);
        Bytes b(in, in + (ed448_ ? 57 : 32));
        // Read before the mask below clears this bit for Ed25519.
        const int sign = b.back() >> 7;
        Number y;
        if (ed448_) {
            // The last Ed448 byte may hold only the sign bit, and y must be below p, so each y has
            // a single accepted encoding.
            if ((b[56] & 0x7F) != 0) {
                return false;
            }
            y = f_.from_le(b.data(), 56);
            if (BN_cmp(y.get(), f_.p()) >= 0) {
                return false;
            }
        } else {
            b[31] &= 0x7F;
            y = f_.reduce(f_.from_le(b.data(), 32).get());
        }
        const Number yy = f_.mul(y.get(), y.get());
        // The curve equation solved for x^2 gives (y^2 - 1) / (d y^2 - a). The divisor is never
        // zero because a/d is not a square.
        const Number u = f_.sub(yy.get(), one.get());
        const Number v = f_.sub(f_.mul(d_.get(), yy.get()).get(), a_.get());
        const Number xx = f_.mul(u.get(), f_.inv(v.get()).get());
        if (ed448_ && BN_is_zero(xx.get())) {
            return false;
        }
        // A root: p = 3 mod 4 for Curve448, p = 5 mod 8 for Curve25519.
        Number e(BN_new());
        BN_copy(e.get(), f_.p());
        // The exponent is (p + 1) / 4 for Curve448 and (p + 3) / 8 for Curve25519. The result is
        // only a candidate, so it is squared and compared with xx.
        BN_add_word(e.get(), ed448_ ? 1 : 3);
        BN_rshift(e.get(), e.get(), ed448_ ? 2 : 3);
        Number x = f_.pow(xx.get(), e.get());
        if (!f_.eq(f_.mul(x.get(), x.get()).get(), xx.get())) {
            if (ed448_) {
                return false;
            }
            // For p = 5 mod 8 the candidate's square may be -xx. Multiplying by 2^((p-1)/4), a
            // square root of -1, corrects that; if the square still differs, xx has no root and y
            // is not on the curve.
            Number e4(BN_new());
            BN_copy(e4.get(), f_.p());
            BN_sub_word(e4.get(), 1);
            BN_rshift(e4.get(), e4.get(), 2);
            x = f_.mul(x.get(), f_.pow(f_.num(2).get(), e4.get()).get());
            if (!f_.eq(f_.mul(x.get(), x.get()).get(), xx.get())) {
                return false;
            }
        }
        // p is odd, so x and p - x have opposite parity and negation gives the root the sign bit
        // asks for. Zero stays zero.
        if (BN_is_odd(x.get()) != sign) {
            x = f_.sub(f_.num(0).get(), x.get());
        }
        // P is written only on success; after a refusal it keeps what it held.
        P = {std::move(x), std::move(y)};
        return true;
    }
    Point base() const {
        Point B;
        if (ed448_) {
            static const uint8_t kBase[57] = {0x14, 0xfa, 0x30, 0xf2, 0x5b, 0x79, 0x08, 0x98, 0xad, 0xc8, 0xd7, 0x4e,
                                              0x2c, 0x13, 0xbd, 0xfd, 0xc4, 0x39, 0x7c, 0xe6, 0x1c, 0xff, 0xd3, 0x3a,
                                              0xd7, 0xc2, 0xa0, 0x05, 0x1e, 0x9c, 0x78, 0x87, 0x40, 0x98, 0xa3, 0x6c,
                                              0x73, 0x73, 0xea, 0x4b, 0x62, 0xc7, 0xc9, 0x56, 0x37, 0x20, 0x76, 0x88,
                                              0x24, 0xbc, 0xb6, 0x6e, 0x71, 0x46, 0x3f, 0x69, 0x00};
            decode(B, kBase);
        } else {
            uint8_t b[32];
            // This y is 4/5 mod p: five times it is 2^257 - 72 = 4(p + 1), which leaves 4. The top
            // bit is clear, so decode takes the even x.
            std::memset(b, 0x66, 32);
            b[0] = 0x58;
            decode(B, b);
        }
        return B;
    }

  private:
    bool ed448_;
    Field f_;
    Number a_, d_;
};

// The prime order of the base point: 2^446 minus the constant for Ed448, 2^252 plus it for
// Ed25519. BN_dec2bn allocates c, which is freed here.
inline Number order(bool ed448) {
    Number l(BN_new());
    BIGNUM *c = nullptr;
    BN_dec2bn(&c, ed448 ? "13818066809895115352007386748515426880336692474882178609894547503885"
                        : "27742317777372353535851937790883648493");
    BN_set_bit(l.get(), ed448 ? 446 : 252);
    (ed448 ? BN_sub : BN_add)(l.get(), l.get(), c);
    BN_free(c);
    return l;
}

// Pure Ed25519 and Ed448 (empty context) verification.
inline bool verify(bool ed448, const uint8_t *msg, size_t len, const uint8_t *sig, const uint8_t *pub) {
    const size_t n = ed448 ? 57 : 32;
    const Edwards E(ed448);
    const Field &f = E.field();
    const Number l = order(ed448);
    const Number S(BN_lebin2bn(sig + n, static_cast<int>(n), nullptr));
    // Without this bound S + l would verify as well as S, giving a second signature for the same
    // message.
    if (BN_cmp(S.get(), l.get()) >= 0) {
        return false;
    }
    Point A, R;
    // R is decoded only for Ed448. For Ed25519 it stays empty and is not touched, as that path
    // compares bytes.
    if (!E.decode(A, pub) || (ed448 && !E.decode(R, sig))) {
        return false;
    }
    kvrl::Owned<EVP_MD, EVP_MD_free> md(EVP_MD_fetch(nullptr, ed448 ? "SHAKE256" : "SHA512", nullptr));
    kvrl::Owned<EVP_MD_CTX, EVP_MD_CTX_free> ctx(EVP_MD_CTX_new());
    uint8_t h[114];
    // The Ed448 domain prefix: its two final zeros say no prehash and a context of length zero.
    // Ed25519 has no prefix.
    const uint8_t dom[10] = {'S', 'i', 'g', 'E', 'd', '4', '4', '8', 0, 0};
    // R and the key are hashed as received, not re-encoded, so an unreduced y in an Ed25519 key
    // enters the hash in that form.
    if (md == nullptr || ctx == nullptr || !EVP_DigestInit_ex(ctx.get(), md.get(), nullptr) ||
        (ed448 && !EVP_DigestUpdate(ctx.get(), dom, 10)) || !EVP_DigestUpdate(ctx.get(), sig, n) ||
        !EVP_DigestUpdate(ctx.get(), pub, n) || !EVP_DigestUpdate(ctx.get(), msg, len) ||
        !(ed448 ? EVP_DigestFinalXOF(ctx.get(), h, 114) : EVP_DigestFinal_ex(ctx.get(), h, nullptr))) {
        return false;
    }
    Number k(BN_lebin2bn(h, ed448 ? 114 : 64, nullptr));
    // Reduction mod l can matter beyond speed: when A has a small-order component, k and k mod l
    // may give different multiples of A.
    BN_nnmod(k.get(), k.get(), l.get(), f.ctx());
    // P = S B - k A, which equals R for a valid signature.
    const Point P = E.add(E.mul(S.get(), E.base()), E.neg(E.mul(k.get(), A)));
    if (!ed448) {
        // encode yields a reduced y, so an R whose y is p or more cannot match.
        return E.encode(P) == Bytes(sig, sig + 32);
    }
    // Two doublings give 4(P - R), so a difference of order 1, 2 or 4 is accepted.
    const Point Q = E.add(P, E.neg(R));
    const Point Q2 = E.add(Q, Q);
    return E.is_identity(E.add(Q2, Q2));
}

}  // namespace ecx_model
