// The deterministic signature nonce (internal/deterministic_nonce.h): RFC
// 6979 section 3.3 over the HMAC-DRBG KDF, with the conversions of its
// section 2.3.
#include "internal/deterministic_nonce.h"

#include <kovrel/evp.h>
#include <kovrel/params.h>

#include "internal/bn.h"
#include "internal/ct.h"
#include "internal/mem.h"
#include "internal/owned.h"

#include <cstring>

namespace {

// The work buffer: a fixed 0xFF prefix (so that reading prefix and T as one
// number keeps T's leading zeros in place), T, the nonce input and the
// entropy input, each rlen bytes; wiped when it goes.
struct Work {
    unsigned char *p = nullptr;
    size_t len = 0;
    ~Work() {
        if (p != nullptr) {
            KVRL_CLEAR_FREE(p, len);
        }
    }
};

// bits2octets(digest): bits2int, then reduced once below q, as rlen bytes.
bool bits2octets(const BIGNUM *q, int qlen, const unsigned char *dgst, size_t dlen, unsigned char *out, size_t rlen) {
    kvrl::own::SecretBn z(BN_bin2bn(dgst, static_cast<int>(dlen), nullptr));
    if (!z) {
        return false;
    }
    const size_t dbits = 8 * dlen;
    if (dbits > static_cast<size_t>(qlen) && BN_rshift(z.get(), z.get(), static_cast<int>(dbits - qlen)) == 0) {
        return false;
    }
    if (BN_cmp(z.get(), q) >= 0 && BN_usub(z.get(), z.get(), q) == 0) {
        return false;
    }
    return BN_bn2binpad(z.get(), out, static_cast<int>(rlen)) == static_cast<int>(rlen);
}

}  // namespace

int kvrl_gen_deterministic_nonce(BIGNUM *k, const BIGNUM *q, const BIGNUM *x, const unsigned char *dgst, size_t dlen,
                                 const char *digestname, KVRL_LIB_CTX *libctx, const char *propq) {
    if (k == nullptr || q == nullptr || x == nullptr || digestname == nullptr || (dgst == nullptr && dlen > 0)) {
        return 0;
    }
    const int qlen = BN_num_bits(q);
    if (qlen <= 0) {
        return 0;
    }
    const auto rlen = static_cast<size_t>((qlen + 7) / 8);
    Work w;
    w.len = 4 + 3 * rlen;
    w.p = static_cast<unsigned char *>(KVRL_ZALLOC(w.len));
    if (w.p == nullptr) {
        return 0;
    }
    std::memset(w.p, 0xFF, 4);
    unsigned char *t = w.p + 4;
    unsigned char *nonce = t + rlen;
    unsigned char *entropy = nonce + rlen;
    // int2octets(x); a key too long for the order fails.
    if (!kvrl_bn_bn2binpad_ct(x, entropy, static_cast<int>(rlen)) || !bits2octets(q, qlen, dgst, dlen, nonce, rlen)) {
        return 0;
    }
    EVP_KDF *kdf = EVP_KDF_fetch(libctx, "HMAC-DRBG-KDF", propq);
    kvrl::own::KdfCtx kctx(kdf != nullptr ? EVP_KDF_CTX_new(kdf) : nullptr);
    EVP_KDF_free(kdf);  // the context holds its own reference
    if (!kctx) {
        return 0;
    }
    KVRL_PARAM params[5];
    size_t n = 0;
    params[n++] = KVRL_PARAM_make_utf8_string("digest", const_cast<char *>(digestname), 0);
    if (propq != nullptr) {
        params[n++] = KVRL_PARAM_make_utf8_string("properties", const_cast<char *>(propq), 0);
    }
    params[n++] = KVRL_PARAM_make_octet_string("entropy", entropy, rlen);
    params[n++] = KVRL_PARAM_make_octet_string("nonce", nonce, rlen);
    params[n] = KVRL_PARAM_make_end();
    if (EVP_KDF_CTX_set_params(kctx.get(), params) <= 0) {
        return 0;
    }
    const int shift = static_cast<int>(8 * rlen) - qlen;
    for (;;) {
        if (EVP_KDF_derive(kctx.get(), t, rlen, nullptr) <= 0 ||
            !kvrl_bn_bin2bn_fixed_top(w.p, static_cast<int>(4 + rlen), k)) {
            return 0;
        }
        BN_set_flags(k, BN_FLG_CONSTTIME);
        if (kvrl_bn_mask_bits_fixed_top(k, static_cast<int>(8 * rlen)) == 0 ||
            (shift > 0 && bn_rshift_fixed_top(k, k, shift) == 0)) {
            return 0;
        }
        // Candidates 0 and 1 are refused as well as those not below q
        // (RFC 6979 would take 1; drawing again costs nothing and keeps
        // the range the callers' own nonces have).  Only whether the
        // candidate is taken leaks.
        using M = kvrl::ct::Mask<BN_ULONG>;
        const M small = M::from_bit(static_cast<BN_ULONG>(kvrl_bn_is_word_fixed_top(k, 0))) |
                        M::from_bit(static_cast<BN_ULONG>(kvrl_bn_is_word_fixed_top(k, 1)));
        const M below = M::from_bit(kvrl_bn_ucmp_less_ct(k, q) & 1);
        if (kvrl::ct::declassify((~small & below).value()) != 0) {
            return 1;
        }
    }
}
