// Division by a precomputed reciprocal (Barrett reduction, HAC 14.42).
#include "internal/bn.h"

#include "internal/err.h"
#include "internal/mem.h"

#include <cstring>

extern "C" {

// Divides by a fixed number by multiplying with a stored reciprocal, 2^i / N rounded down, in
// place of a long division each time. A context must be initialised and then given its divisor
// before it can divide. The reciprocal is computed on demand and kept until a dividend needs
// another scale i, so dividing writes to the context and threads must not share one without a
// lock.
void BN_RECP_CTX_init(BN_RECP_CTX *recp) {
    std::memset(recp, 0, sizeof(*recp));
    bn_init(&recp->N);
    bn_init(&recp->Nr);
}

BN_RECP_CTX *BN_RECP_CTX_new(void) {
    auto *ret = static_cast<BN_RECP_CTX *>(KVRL_ZALLOC(sizeof(BN_RECP_CTX)));
    if (ret == nullptr) {
        return nullptr;
    }
    BN_RECP_CTX_init(ret);
    // Must follow the init, which zeroes the flags; it tells the free function to release the
    // struct as well as the numbers.
    ret->flags = BN_FLG_MALLOCED;
    return ret;
}

void BN_RECP_CTX_free(BN_RECP_CTX *recp) {
    if (recp == nullptr) {
        return;
    }
    // The divisor may be a secret prime: wipe both numbers.
    BN_clear_free(&recp->N);
    BN_clear_free(&recp->Nr);
    if ((recp->flags & BN_FLG_MALLOCED) != 0) {
        KVRL_FREE(recp);
    }
}

int BN_RECP_CTX_set(BN_RECP_CTX *recp, const BIGNUM *d, BN_CTX *) {
    if (BN_is_zero(d) || BN_copy(&recp->N, d) == nullptr) {
        return 0;
    }
    BN_zero(&recp->Nr);
    recp->num_bits = BN_num_bits(d);
    // A division needs a scale of at least 2 * num_bits, so 0 never matches and Nr is computed
    // afresh for the new divisor.
    recp->shift = 0;
    return 1;
}

int BN_reciprocal(BIGNUM *r, const BIGNUM *m, int len, BN_CTX *ctx) {
    kvrl::bn::Frame frame(ctx);
    BIGNUM *t = BN_CTX_get(ctx);
    if (t == nullptr) {
        return -1;
    }
    if (!BN_set_bit(t, len)) {
        return -1;
    }
    if (!BN_div(r, nullptr, t, m, ctx)) {
        return -1;
    }
    return len;
}

int BN_div_recp(BIGNUM *dv, BIGNUM *rem, const BIGNUM *m, BN_RECP_CTX *recp, BN_CTX *ctx) {
    kvrl::bn::Frame frame(ctx);
    BIGNUM *d = dv != nullptr ? dv : BN_CTX_get(ctx);
    BIGNUM *r = rem != nullptr ? rem : BN_CTX_get(ctx);
    BIGNUM *a, *b;
    if (!frame.get(&a, &b) || d == nullptr || r == nullptr) {
        return 0;
    }
    if (BN_ucmp(m, &recp->N) < 0) {
        BN_zero(d);
        return BN_copy(r, m) != nullptr ? 1 : 0;
    }
    // m < 2^i and N >= 2^(num_bits - 1): the quotient estimate below is at
    // most three short of the true quotient.
    int i = BN_num_bits(m);
    int j = recp->num_bits << 1;
    if (j > i) {
        i = j;
    }
    if (i != recp->shift) {
        recp->shift = BN_reciprocal(&recp->Nr, &recp->N, i, ctx);
    }
    if (recp->shift == -1) {
        return 0;
    }
    // With N = 7 (3 bits) and m = 50 (6 bits), i is 6 and Nr = 64 / 7 = 9. Then a = 50 >> 3 = 6, d
    // = (6 * 9) >> 3 = 6, r = 50 - 42 = 8, and one correction gives 7 remainder 1.
    if (!BN_rshift(a, m, recp->num_bits)) {
        return 0;
    }
    if (!BN_mul(b, a, &recp->Nr, ctx)) {
        return 0;
    }
    if (!BN_rshift(d, b, i - recp->num_bits)) {
        return 0;
    }
    d->neg = 0;
    if (!BN_mul(b, &recp->N, d, ctx)) {
        return 0;
    }
    // Every truncation above rounds down, so b is at most |m| and the difference cannot go
    // negative.
    if (!BN_usub(r, m, b)) {
        return 0;
    }
    r->neg = 0;
    for (j = 0; BN_ucmp(r, &recp->N) >= 0; ++j) {
        if (j == 3) {
            KVRL_RAISE(ERR_LIB_BN, BN_R_BAD_RECIPROCAL);
            return 0;
        }
        if (!BN_usub(r, r, &recp->N)) {
            return 0;
        }
        if (!BN_add_word(d, 1)) {
            return 0;
        }
    }
    // The quotient rounds towards zero and the remainder follows the dividend: -50 by 7 gives -7
    // and -1.
    r->neg = BN_is_zero(r) ? 0 : m->neg;
    d->neg = m->neg ^ recp->N.neg;
    return 1;
}

int BN_mod_mul_reciprocal(BIGNUM *r, const BIGNUM *x, const BIGNUM *y, BN_RECP_CTX *recp, BN_CTX *ctx) {
    kvrl::bn::Frame frame(ctx);
    BIGNUM *a = BN_CTX_get(ctx);
    if (a == nullptr) {
        return 0;
    }
    const BIGNUM *ca;
    // A null y means x is already the product and is only reduced.
    if (y != nullptr) {
        if (x == y) {
            if (!BN_sqr(a, x, ctx)) {
                return 0;
            }
        } else if (!BN_mul(a, x, y, ctx)) {
            return 0;
        }
        ca = a;
    } else {
        ca = x;
    }
    return BN_div_recp(nullptr, r, ca, recp, ctx);
}

}  // extern "C"
