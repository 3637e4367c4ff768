// Scalars modulo l, the order of the curve448 group, in fourteen 32-bit
// words with Montgomery multiplication (R = 2^448).
//
// CT: every carry and borrow becomes a mask and every conditional addition
// of l is made; no branch or index depends on a value.
#include "internal/curve448.h"

#include "internal/ct.h"
#include "internal/mem.h"

namespace kvrl::curve448 {
namespace {

constexpr int kWords = 14;
using Mask = ct::Mask<uint32_t>;

// out = accum - l, plus l again unless the difference, with the word
// `extra` above accum (0 or 1), is non-negative.  For accum + extra 2^448
// below 2 l the result is below l.
void subtract_order(sc448 &out, const uint32_t *accum, uint32_t extra) noexcept {
    int64_t chain = 0;
    for (int i = 0; i < kWords; ++i) {
        chain += int64_t(accum[i]) - kOrder.w[i];
        out.w[i] = static_cast<uint32_t>(chain);
        chain >>= 32;
    }
    // chain is 0 or -1; with the extra word the borrow is cancelled.
    const Mask add_back = Mask::from_bit((static_cast<uint32_t>(chain) + extra) & 1);
    uint64_t carry = 0;
    for (int i = 0; i < kWords; ++i) {
        carry += uint64_t(out.w[i]) + add_back.if_set(kOrder.w[i]);
        out.w[i] = static_cast<uint32_t>(carry);
        carry >>= 32;
    }
}

// out = a b / R mod l, for a b below R l.
void montmul(sc448 &out, const sc448 &a, const sc448 &b) noexcept {
    uint32_t accum[kWords + 1] = {};
    uint32_t hi_carry = 0;
    for (int i = 0; i < kWords; ++i) {
        uint64_t chain = 0;
        for (int j = 0; j < kWords; ++j) {
            chain += uint64_t(a.w[i]) * b.w[j] + accum[j];
            accum[j] = static_cast<uint32_t>(chain);
            chain >>= 32;
        }
        accum[kWords] = static_cast<uint32_t>(chain);
        // Add m l with m making the low word zero, and drop that word.
        const uint32_t m = accum[0] * kOrderFactor;
        chain = 0;
        for (int j = 0; j < kWords; ++j) {
            chain += uint64_t(m) * kOrder.w[j] + accum[j];
            if (j > 0) {
                accum[j - 1] = static_cast<uint32_t>(chain);
            }
            chain >>= 32;
        }
        chain += uint64_t(accum[kWords]) + hi_carry;
        accum[kWords - 1] = static_cast<uint32_t>(chain);
        hi_carry = static_cast<uint32_t>(chain >> 32);
    }
    subtract_order(out, accum, hi_carry);
    KOVREL_mem_wipe(accum, sizeof accum);
}

void load_words(sc448 &out, const uint8_t *in, size_t len) noexcept {
    for (int i = 0; i < kWords; ++i) {
        uint32_t w = 0;
        for (int k = 3; k >= 0; --k) {
            const size_t at = 4 * static_cast<size_t>(i) + static_cast<size_t>(k);
            w = (w << 8) | (at < len ? in[at] : 0);
        }
        out.w[i] = w;
    }
}

}  // namespace

void sc448_add(sc448 &out, const sc448 &a, const sc448 &b) noexcept {
    uint32_t sum[kWords];
    uint64_t chain = 0;
    for (int i = 0; i < kWords; ++i) {
        chain += uint64_t(a.w[i]) + b.w[i];
        sum[i] = static_cast<uint32_t>(chain);
        chain >>= 32;
    }
    subtract_order(out, sum, static_cast<uint32_t>(chain));
}

void sc448_sub(sc448 &out, const sc448 &a, const sc448 &b) noexcept {
    int64_t chain = 0;
    for (int i = 0; i < kWords; ++i) {
        chain += int64_t(a.w[i]) - b.w[i];
        out.w[i] = static_cast<uint32_t>(chain);
        chain >>= 32;
    }
    const Mask add_back = Mask::from_bit(static_cast<uint32_t>(chain) & 1);
    uint64_t carry = 0;
    for (int i = 0; i < kWords; ++i) {
        carry += uint64_t(out.w[i]) + add_back.if_set(kOrder.w[i]);
        out.w[i] = static_cast<uint32_t>(carry);
        carry >>= 32;
    }
}

void sc448_mul(sc448 &out, const sc448 &a, const sc448 &b) noexcept {
    sc448 t;
    montmul(t, a, b);
    montmul(out, t, kOrderR2);
    sc448_wipe(t);
}

void sc448_halve(sc448 &out, const sc448 &a) noexcept {
    const Mask odd = Mask::from_bit(a.w[0] & 1);
    uint64_t chain = 0;
    for (int i = 0; i < kWords; ++i) {
        chain += uint64_t(a.w[i]) + odd.if_set(kOrder.w[i]);
        out.w[i] = static_cast<uint32_t>(chain);
        chain >>= 32;
    }
    for (int i = 0; i < kWords - 1; ++i) {
        out.w[i] = out.w[i] >> 1 | out.w[i + 1] << 31;
    }
    out.w[kWords - 1] = out.w[kWords - 1] >> 1 | static_cast<uint32_t>(chain << 31);
}

mask_t sc448_from_bytes(sc448 &out, const uint8_t in[56]) noexcept {
    sc448 t;
    load_words(t, in, 56);
    int64_t borrow = 0;
    for (int i = 0; i < kWords; ++i) {
        borrow = (borrow + int64_t(t.w[i]) - kOrder.w[i]) >> 32;
    }
    sc448_mul(out, t, kScalarOne);
    sc448_wipe(t);
    return Mask::from_bit(static_cast<uint32_t>(borrow) & 1).value();
}

void sc448_from_bytes_wide(sc448 &out, const uint8_t *in, size_t len) noexcept {
    if (len == 0) {
        out = kScalarZero;
        return;
    }
    // Horner's rule in base 2^448 from the top chunk (1 to 56 bytes) down.
    size_t i = len - len % 56;
    if (i == len) {
        i -= 56;
    }
    sc448 acc, chunk;
    load_words(acc, in + i, len - i);
    if (len == 56) {
        sc448_mul(out, acc, kScalarOne);
        sc448_wipe(acc);
        return;
    }
    while (i > 0) {
        i -= 56;
        montmul(acc, acc, kOrderR2);  // acc 2^448 mod l
        (void)sc448_from_bytes(chunk, in + i);
        sc448_add(acc, acc, chunk);
    }
    out = acc;
    sc448_wipe(acc);
    sc448_wipe(chunk);
}

void sc448_to_bytes(uint8_t out[56], const sc448 &a) noexcept {
    for (int i = 0; i < kWords; ++i) {
        for (int k = 0; k < 4; ++k) {
            out[4 * i + k] = static_cast<uint8_t>(a.w[i] >> (8 * k));
        }
    }
}

void sc448_wipe(sc448 &a) noexcept { KOVREL_mem_wipe(&a, sizeof a); }

}  // namespace kvrl::curve448
