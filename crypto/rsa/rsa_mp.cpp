// The extra primes of a multi-prime key (RFC 8017 section 3.2): their
// records and the products of the primes before each one.
#include "internal/rsa.h"

#include "internal/bn.h"
#include "internal/mem.h"

extern "C" {

// The record starts zeroed, so when one allocation fails the cleanup finds null in the fields not
// yet filled.
RSA_PRIME_INFO *kvrl_rsa_prime_info_new(void) {
    auto *info = static_cast<RSA_PRIME_INFO *>(KVRL_ZALLOC(sizeof(RSA_PRIME_INFO)));
    if (info == nullptr) {
        return nullptr;
    }
    for (BIGNUM **b : {&info->r, &info->d, &info->t, &info->pp}) {
        if ((*b = BN_secure_new()) == nullptr) {
            kvrl_rsa_prime_info_free(info);
            return nullptr;
        }
        BN_set_flags(*b, BN_FLG_CONSTTIME);
    }
    return info;
}

void kvrl_rsa_prime_info_free(RSA_PRIME_INFO *info) {
    if (info == nullptr) {
        return;
    }
    BN_clear_free(info->r);
    BN_clear_free(info->d);
    BN_clear_free(info->t);
    kvrl_rsa_prime_info_free_product(info);
}

// Frees the product, the Montgomery context and the record, but not r, d and t, which may still
// belong to whoever supplied them.
void kvrl_rsa_prime_info_free_product(RSA_PRIME_INFO *info) {
    if (info == nullptr) {
        return;
    }
    BN_clear_free(info->pp);
    BN_MONT_CTX_free(info->m);
    KVRL_FREE(info);
}

// Gives each record the product of all primes before it: with p = 3, q = 5 and extra primes 7 and
// 11, the products are 15 and 105. Needs p, q and at least one extra prime. A failure may leave
// some records updated.
int kvrl_rsa_compute_prime_products(RSA *rsa) {
    const int count = RSA_get_extra_prime_count(rsa);
    if (count == 0 || rsa->p == nullptr || rsa->q == nullptr) {
        return 0;
    }
    kvrl::Owned<BN_CTX, BN_CTX_free> ctx(BN_CTX_new_ex(rsa->libctx));
    kvrl::Owned<BIGNUM, BN_clear_free> product(BN_new());
    if (ctx == nullptr || product == nullptr) {
        return 0;
    }
    BN_set_flags(product.get(), BN_FLG_CONSTTIME);
    if (!BN_mul(product.get(), rsa->p, rsa->q, ctx.get())) {
        return 0;
    }
    for (int i = 0; i < count; ++i) {
        auto *info = static_cast<RSA_PRIME_INFO *>(KOVREL_sk_get(rsa->prime_infos, i));
        // An existing product is overwritten in place.
        if (info->pp == nullptr) {
            if ((info->pp = BN_secure_new()) == nullptr) {
                return 0;
            }
            BN_set_flags(info->pp, BN_FLG_CONSTTIME);
        }
        // The copy must precede the multiplication, or the record's own prime would be counted in
        // its product.
        if (BN_copy(info->pp, product.get()) == nullptr || !BN_mul(product.get(), product.get(), info->r, ctx.get())) {
            return 0;
        }
    }
    return 1;
}

}  // extern "C"
