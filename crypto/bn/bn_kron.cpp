// The Kronecker symbol (a | b) by removing factors of two and quadratic
// reciprocity (Cohen, A Course in Computational Algebraic Number Theory,
// algorithm 1.4.10).
#include "internal/bn.h"

namespace {

// (-1)^((n^2 - 1) / 8) for odd n, indexed by n mod 8.
constexpr int kTab[8] = {0, 1, 0, -1, 0, -1, 0, 1};

int trailing_zero_bits(const BIGNUM *x) {
    int i = 0;
    while (!BN_is_bit_set(x, i)) {
        ++i;
    }
    return i;
}

}  // namespace

extern "C" {

int BN_kronecker(const BIGNUM *a, const BIGNUM *b, BN_CTX *ctx) {
    constexpr int kErr = -2;
    kvrl::bn::Frame frame(ctx);
    BIGNUM *A, *B;
    if (!frame.get(&A, &B) || BN_copy(A, a) == nullptr || BN_copy(B, b) == nullptr) {
        return kErr;
    }
    if (BN_is_zero(B)) {
        return BN_abs_is_word(A, 1) ? 1 : 0;
    }
    if (!BN_is_odd(A) && !BN_is_odd(B)) {
        return 0;
    }
    int i = trailing_zero_bits(B);
    if (!BN_rshift(B, B, i)) {
        return kErr;
    }
    int ret = 1;
    if ((i & 1) != 0) {
        ret = kTab[BN_lsw(A) & 7];
    }
    if (B->neg) {
        B->neg = 0;
        if (A->neg) {
            ret = -ret;
        }
    }
    for (;;) {
        if (BN_is_zero(A)) {
            return BN_is_one(B) ? ret : 0;
        }
        i = trailing_zero_bits(A);
        if (!BN_rshift(A, A, i)) {
            return kErr;
        }
        if ((i & 1) != 0) {
            ret = ret * kTab[BN_lsw(B) & 7];
        }
        // Reciprocity: (A | B) = (B | A) unless A = B = 3 mod 4.
        if (((A->neg ? ~BN_lsw(A) : BN_lsw(A)) & BN_lsw(B) & 2) != 0) {
            ret = -ret;
        }
        if (!BN_nnmod(B, B, A, ctx)) {
            return kErr;
        }
        BIGNUM *tmp = A;
        A = B;
        B = tmp;
        tmp->neg = 0;
    }
}

}  // extern "C"
