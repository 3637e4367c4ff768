// Word-level access to numbers that hold secrets, for the DH and DSA code:
// reading, writing out and fixing the length of a number without a branch
// on its value or on how many of its words are in use.
#include "internal/ffc.h"

#include "internal/bn.h"
#include "internal/ct.h"

namespace kvrl::ffc {

using WordMask = ct::Mask<BN_ULONG>;

BN_ULONG ct_word(const BIGNUM *a, int i) noexcept {
    if (i < 0 || i >= a->dmax) {
        return 0;
    }
    return WordMask::less(static_cast<BN_ULONG>(i), static_cast<BN_ULONG>(a->top)).if_set(a->d[i]);
}

void ct_to_bytes(const BIGNUM *a, unsigned char *out, size_t len) noexcept {
    for (size_t j = 0; j < len; ++j) {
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
    a->top = n;
    return true;
}

void declassify(BIGNUM *a) noexcept {
    a->top = ct::declassify(a->top);
    for (int i = 0; i < a->dmax; ++i) {
        a->d[i] = ct::declassify(a->d[i]);
    }
}

}  // namespace kvrl::ffc
