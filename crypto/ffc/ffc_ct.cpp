// Word-level access to numbers that hold secrets, for the DH and DSA code:
// reading, writing out and fixing the length of a number without a branch
// on its value or on how many of its words are in use.
#include "internal/ffc.h"

#include "internal/bn.h"
#include "internal/ct.h"

#include <cstring>

namespace kvrl::ffc {

using WordMask = ct::Mask<BN_ULONG>;

// The early return depends only on the index and the allocated size, not on the value. The word is
// read even when it lies at or above top, and the mask then turns it into 0: with top 2 and dmax
// 4, word 3 is loaded but yields 0.
BN_ULONG ct_word(const BIGNUM *a, int i) noexcept {
    if (i < 0 || i >= a->dmax) {
        return 0;
    }
    return WordMask::less(static_cast<BN_ULONG>(i), static_cast<BN_ULONG>(a->top)).if_set(a->d[i]);
}

void ct_to_bytes(const BIGNUM *a, unsigned char *out, size_t len) noexcept {
    for (size_t j = 0; j < len; ++j) {
        // Output is big-endian and padded with zeros. With 8-byte words and len 10, the first byte
        // has from_end 9, which is word 1 shifted right by 8.
        const size_t from_end = len - 1 - j;
        const BN_ULONG w = ct_word(a, static_cast<int>(from_end / BN_BYTES));
        out[j] = static_cast<unsigned char>(w >> (8 * (from_end % BN_BYTES)));
    }
}

bool ct_fix_words(BIGNUM *a, int n) noexcept {
    if (bn_wexpand(a, n) == nullptr) {
        return false;
    }
    for (int i = 0; i < n; ++i) {
        a->d[i] = ct_word(a, i);
    }
    // top changes only after the loop, because ct_word needs the old one to blank stale words.
    a->top = n;
    return true;
}

bool ct_from_bytes(const unsigned char *in, size_t len, BIGNUM *out, int n) noexcept {
    if (bn_wexpand(out, n) == nullptr) {
        return false;
    }
    for (int i = 0; i < n; ++i) {
        BN_ULONG w = 0;
        for (size_t b = 0; b < BN_BYTES; ++b) {
            const size_t from_end = static_cast<size_t>(i) * BN_BYTES + b;
            if (from_end < len) {
                w |= static_cast<BN_ULONG>(in[len - 1 - from_end]) << (8 * b);
            }
        }
        out->d[i] = w;
    }
    out->top = n;
    out->neg = 0;
    return true;
}

bool ct_draw_bits(BN_CTX *ctx, unsigned char *buf, size_t len, int bits, unsigned strength) noexcept {
    const size_t drawn = (static_cast<size_t>(bits) + 7) / 8;
    if (bits <= 0 || drawn > len) {
        return false;
    }
    std::memset(buf, 0, len - drawn);
    unsigned char *u = buf + (len - drawn);
    if (kvrl_bn_rand_bytes(kvrl_bn_get_libctx(ctx), 1, u, drawn, strength) <= 0) {
        return false;
    }
    // For 225 bits 29 bytes are drawn, and the mask 0xFF >> 7 keeps one bit of the first.
    u[0] &= static_cast<unsigned char>(0xFF >> (8 * drawn - static_cast<size_t>(bits)));
    return true;
}

BN_ULONG ct_less(const BIGNUM *a, const BIGNUM *b, int n) noexcept {
    WordMask borrow = WordMask::from_bool(false);
    for (int i = 0; i < n; ++i) {
        const BN_ULONG x = ct_word(a, i), y = ct_word(b, i);
        // Words go from low to high, so a higher word overrides the result so far and equal words
        // keep it.
        borrow = WordMask::less(x, y) | (WordMask::equal(x, y) & borrow);
    }
    return borrow.value();
}

void declassify(BIGNUM *a) noexcept {
    a->top = ct::declassify(a->top);
    for (int i = 0; i < a->dmax; ++i) {
        a->d[i] = ct::declassify(a->d[i]);
    }
}

bool matches_published(BIGNUM *computed, const BIGNUM *published) noexcept {
    // BN_cmp may branch on the value, so the secret marking is removed first.
    declassify(computed);
    return BN_cmp(computed, published) == 0;
}

}  // namespace kvrl::ffc
