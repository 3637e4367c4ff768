// Random numbers: given bit lengths with fixed top and bottom bits,
// uniform values below a bound, and the DSA/ECDSA nonce derived from the
// private key, the message and fresh randomness.
#include <kovrel/evp.h>
#include <kovrel/rand.h>

#include "internal/bn.h"

#include "internal/err.h"
#include "internal/mem.h"
#include "internal/opener_data.h"

#include <cstring>

namespace {

// The generator selector of bnrand: NORMAL draws from the public
// generator, TESTING from the private one reshaped into edge-case patterns,
// PRIVATE from the private one.
enum bnrand_flag { NORMAL = 0, TESTING = 1, PRIVATE = 2 };

struct Sources {
    kvrl_bn_rand_fn rand;
    kvrl_bn_digest_fn sha512;
};

KVRL_OPENER_DATA kvrl::OpenerVar<Sources> g_sources;

constexpr int kRangeTries = 100;
constexpr int kNonceKeyBytes = 96;
constexpr int kNonceRandomBytes = 64;
constexpr int kNonceAttempts = 64;

// The word of a at index i, zero past its used words (i and the word
// count are public).
BN_ULONG word_at(const BIGNUM *a, int i) noexcept { return i < a->top ? a->d[i] : 0; }

}  // namespace

extern "C" {

void kvrl_bn_set_sources(kvrl_bn_rand_fn rand_fn, kvrl_bn_digest_fn sha512_fn) {
    g_sources->rand = rand_fn;
    g_sources->sha512 = sha512_fn;
}

// Secrets (private numbers, blinding values, prime candidates of keys)
// come from the private generator, everything else from the public one.
int kvrl_bn_rand_bytes(KVRL_LIB_CTX *libctx, int priv, unsigned char *buf, size_t len, unsigned int strength) {
    if (g_sources->rand != nullptr) {
        return g_sources->rand(libctx, priv, buf, len, strength);
    }
    return (priv ? RAND_priv_bytes_ex(libctx, buf, len, strength) : RAND_bytes_ex(libctx, buf, len, strength)) > 0 ? 1
                                                                                                                   : 0;
}

}  // extern "C"

namespace {

// SHA-512 over the concatenated parts with md, through ctx; the test
// source, when one is set, in its place.
int sha512_parts(KVRL_LIB_CTX *libctx, EVP_MD_CTX *ctx, const EVP_MD *md, const unsigned char *const *parts,
                 const size_t *lens, size_t count, unsigned char out[64]) {
    if (g_sources->sha512 != nullptr) {
        return g_sources->sha512(libctx, parts, lens, count, out) > 0 ? 1 : 0;
    }
    if (!EVP_DigestInit_ex2(ctx, md, nullptr)) {
        return 0;
    }
    for (size_t i = 0; i < count; ++i) {
        if (!EVP_DigestUpdate(ctx, parts[i], lens[i])) {
            return 0;
        }
    }
    return EVP_DigestFinal_ex(ctx, out, nullptr);
}

// The digest the library context's providers offer as "SHA512" (none is
// needed with a test source); without one, "no suitable digest".
[[nodiscard]] bool fetch_sha512(KVRL_LIB_CTX *libctx, kvrl::Owned<EVP_MD, EVP_MD_free> &md) {
    if (g_sources->sha512 != nullptr) {
        return true;
    }
    md.reset(EVP_MD_fetch(libctx, "SHA512", nullptr));
    if (md == nullptr || EVP_MD_get_size(md.get()) != 64) {
        KVRL_RAISE(ERR_LIB_BN, BN_R_NO_SUITABLE_DIGEST);
        return false;
    }
    return true;
}

}  // namespace

extern "C" {

int kvrl_bn_sha512(KVRL_LIB_CTX *libctx, const unsigned char *const *parts, const size_t *lens, size_t count,
                   unsigned char out[64]) {
    kvrl::Owned<EVP_MD_CTX, EVP_MD_CTX_free> ctx(EVP_MD_CTX_new());
    kvrl::Owned<EVP_MD, EVP_MD_free> md;
    if (ctx == nullptr || !fetch_sha512(libctx, md)) {
        return 0;
    }
    return sha512_parts(libctx, ctx.get(), md.get(), parts, lens, count, out);
}

int bnrand(int flag, BIGNUM *rnd, int bits, int top, int bottom, unsigned int strength, BN_CTX *ctx) {
    if (bits == 0) {
        if (top != BN_RAND_TOP_ANY || bottom != BN_RAND_BOTTOM_ANY) {
            KVRL_RAISE(ERR_LIB_BN, BN_R_BITS_TOO_SMALL);
            return 0;
        }
        BN_zero(rnd);
        return 1;
    }
    if (bits < 0 || (bits == 1 && top > 0)) {
        KVRL_RAISE(ERR_LIB_BN, BN_R_BITS_TOO_SMALL);
        return 0;
    }
    KVRL_LIB_CTX *libctx = kvrl_bn_get_libctx(ctx);
    const int bytes = (bits + 7) / 8;
    const int bit = (bits - 1) % 8;
    const unsigned mask = 0xFFu << (bit + 1);
    kvrl::bn::ClearedBlock<unsigned char> block(static_cast<size_t>(bytes));
    unsigned char *buf = block.get();
    if (buf == nullptr || kvrl_bn_rand_bytes(libctx, flag != NORMAL, buf, static_cast<size_t>(bytes), strength) <= 0) {
        return 0;
    }
    if (flag == TESTING) {
        // Runs of equal bytes and all-zero and all-one bytes: the edge
        // cases of the arithmetic.
        for (int i = 0; i < bytes; ++i) {
            unsigned char c;
            if (kvrl_bn_rand_bytes(libctx, 0, &c, 1, strength) <= 0) {
                return 0;
            }
            if (c >= 128 && i > 0) {
                buf[i] = buf[i - 1];
            } else if (c < 42) {
                buf[i] = 0;
            } else if (c < 84) {
                buf[i] = 0xFF;
            }
        }
    }
    if (top >= 0) {
        if (top != 0) {
            if (bit == 0) {
                buf[0] = 1;
                buf[1] |= 0x80;
            } else {
                buf[0] |= static_cast<unsigned char>(3 << (bit - 1));
            }
        } else {
            buf[0] |= static_cast<unsigned char>(1 << bit);
        }
    }
    buf[0] &= static_cast<unsigned char>(~mask);
    if (bottom != 0) {
        buf[bytes - 1] |= 1;
    }
    // With the top bit set the number has its full length: it is read
    // without looking at the bytes' values (a private draw is secret).
    if (top >= 0) {
        return kvrl_bn_bin2bn_fixed_top(buf, bytes, rnd);
    }
    return BN_bin2bn(buf, bytes, rnd) != nullptr ? 1 : 0;
}

int BN_rand_ex(BIGNUM *rnd, int bits, int top, int bottom, unsigned int strength, BN_CTX *ctx) {
    return bnrand(NORMAL, rnd, bits, top, bottom, strength, ctx);
}
int BN_rand(BIGNUM *rnd, int bits, int top, int bottom) { return bnrand(NORMAL, rnd, bits, top, bottom, 0, nullptr); }
int BN_bntest_rand(BIGNUM *rnd, int bits, int top, int bottom) {
    return bnrand(TESTING, rnd, bits, top, bottom, 0, nullptr);
}
int BN_priv_rand_ex(BIGNUM *rnd, int bits, int top, int bottom, unsigned int strength, BN_CTX *ctx) {
    return bnrand(PRIVATE, rnd, bits, top, bottom, strength, ctx);
}
int BN_priv_rand(BIGNUM *rnd, int bits, int top, int bottom) {
    return bnrand(PRIVATE, rnd, bits, top, bottom, 0, nullptr);
}

int bnrand_range(int flag, BIGNUM *r, const BIGNUM *range, unsigned int strength, BN_CTX *ctx) {
    if (r == nullptr) {
        KVRL_RAISE(ERR_LIB_BN, ERR_R_PASSED_NULL_PARAMETER);
        return 0;
    }
    if (range->neg || BN_is_zero(range)) {
        KVRL_RAISE(ERR_LIB_BN, BN_R_INVALID_RANGE);
        return 0;
    }
    int n = BN_num_bits(range);
    if (n == 1) {
        BN_zero(r);
        return 1;
    }
    int count = kRangeTries;
    bool wide = !BN_is_bit_set(range, n - 2) && !BN_is_bit_set(range, n - 3);
    do {
        if (wide) {
            // range = 100..., so 3*range is n+1 bits: draw one bit more and
            // take the value mod range by at most two subtractions.
            if (!bnrand(flag, r, n + 1, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY, strength, ctx)) {
                return 0;
            }
            if (BN_cmp(r, range) >= 0) {
                if (!BN_sub(r, r, range)) {
                    return 0;
                }
                if (BN_cmp(r, range) >= 0 && !BN_sub(r, r, range)) {
                    return 0;
                }
            }
        } else if (!bnrand(flag, r, n, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY, strength, ctx)) {
            return 0;
        }
        if (!--count) {
            KVRL_RAISE(ERR_LIB_BN, BN_R_TOO_MANY_ITERATIONS);
            return 0;
        }
    } while (BN_cmp(r, range) >= 0);
    return 1;
}

int BN_rand_range_ex(BIGNUM *r, const BIGNUM *range, unsigned int strength, BN_CTX *ctx) {
    return bnrand_range(NORMAL, r, range, strength, ctx);
}
int BN_rand_range(BIGNUM *r, const BIGNUM *range) { return BN_rand_range_ex(r, range, 0, nullptr); }
int BN_priv_rand_range_ex(BIGNUM *r, const BIGNUM *range, unsigned int strength, BN_CTX *ctx) {
    return bnrand_range(PRIVATE, r, range, strength, ctx);
}
int BN_priv_rand_range(BIGNUM *r, const BIGNUM *range) { return BN_priv_rand_range_ex(r, range, 0, nullptr); }

int kvrl_bn_priv_rand_range_fixed_top(BIGNUM *r, const BIGNUM *range, unsigned int strength, BN_CTX *ctx) {
    if (r == nullptr) {
        KVRL_RAISE(ERR_LIB_BN, ERR_R_PASSED_NULL_PARAMETER);
        return 0;
    }
    if (range->neg || BN_is_zero(range)) {
        KVRL_RAISE(ERR_LIB_BN, BN_R_INVALID_RANGE);
        return 0;
    }
    int n = BN_num_bits(range);
    if (n == 1) {
        BN_zero(r);
        return 1;
    }
    BN_set_flags(r, BN_FLG_CONSTTIME);
    int count = kRangeTries;
    do {
        // Bit n set keeps the word count of the draw fixed; it is masked off.
        if (!bnrand(PRIVATE, r, n + 1, BN_RAND_TOP_ONE, BN_RAND_BOTTOM_ANY, strength, ctx)) {
            return 0;
        }
        kvrl_bn_mask_bits_fixed_top(r, n);
        if (!--count) {
            KVRL_RAISE(ERR_LIB_BN, BN_R_TOO_MANY_ITERATIONS);
            return 0;
        }
        // Whether a draw was out of range says nothing about the one kept:
        // the draws are independent.
    } while (kvrl::ct::declassify(kvrl_bn_ucmp_less_ct(r, range)) == 0);
    return 1;
}

int kvrl_bn_bn2binpad_ct(const BIGNUM *a, unsigned char *to, int tolen) {
    if (tolen < 0) {
        return 0;
    }
    const auto len = static_cast<size_t>(tolen);
    for (size_t j = 0; j < len; ++j) {
        const BN_ULONG w = word_at(a, static_cast<int>(j / BN_BYTES));
        to[len - 1 - j] = static_cast<unsigned char>(w >> (8 * (j % BN_BYTES)));
    }
    // Whatever lies past tolen bytes must be zero: gathered, then only the
    // verdict is made public.
    BN_ULONG rest = 0;
    for (int i = static_cast<int>(len / BN_BYTES); i < a->top; ++i) {
        const size_t first = static_cast<size_t>(i) * BN_BYTES;
        const BN_ULONG w = a->d[i];
        rest |= first >= len ? w : w >> (8 * (len - first));
    }
    return kvrl::ct::declassify(kvrl::ct::Mask<BN_ULONG>::is_zero(rest).value()) != 0 ? 1 : 0;
}

int kvrl_bn_bin2bn_fixed_top(const unsigned char *s, int len, BIGNUM *out) {
    if (len < 0) {
        return 0;
    }
    const int n = (len + BN_BYTES - 1) / BN_BYTES;
    if (bn_wexpand(out, n > 0 ? n : 1) == nullptr) {
        return 0;
    }
    const auto bytes = static_cast<size_t>(len);
    for (int i = 0; i < n; ++i) {
        out->d[i] = 0;
    }
    for (size_t j = 0; j < bytes; ++j) {
        out->d[j / BN_BYTES] |= static_cast<BN_ULONG>(s[bytes - 1 - j]) << (8 * (j % BN_BYTES));
    }
    out->top = n;
    out->neg = 0;
    return 1;
}

BN_ULONG kvrl_bn_ucmp_less_ct(const BIGNUM *a, const BIGNUM *b) {
    using M = kvrl::ct::Mask<BN_ULONG>;
    const int n = a->top > b->top ? a->top : b->top;
    BN_ULONG borrow = 0;  // 1 while a[0, i) < b[0, i)
    for (int i = 0; i < n; ++i) {
        const BN_ULONG x = word_at(a, i);
        const BN_ULONG y = word_at(b, i);
        borrow = (M::less(x, y) | (M::equal(x, y) & M::from_bit(borrow))).value() & 1;
    }
    return M::from_bit(borrow).value();
}

int kvrl_bn_gen_dsa_nonce_fixed_top(BIGNUM *out, const BIGNUM *range, const BIGNUM *priv, const unsigned char *message,
                                    size_t message_len, BN_CTX *ctx) {
    // k = SHA-512 over (counter || key || message || fresh random bytes),
    // repeated to the range's length plus one byte that is always 0xFF, so
    // the number read back has a fixed length.
    kvrl::Owned<EVP_MD_CTX, EVP_MD_CTX_free> md_ctx(EVP_MD_CTX_new());
    if (md_ctx == nullptr) {
        return 0;
    }
    const int num_k_bytes = BN_num_bytes(range) + 1;
    kvrl::Wiped<unsigned char[kNonceKeyBytes]> private_bytes;
    kvrl::Wiped<unsigned char[kNonceRandomBytes]> random_bytes;
    kvrl::Wiped<unsigned char[64]> digest;
    kvrl::bn::ClearedBlock<unsigned char> k_block(static_cast<size_t>(num_k_bytes));
    unsigned char *k_bytes = k_block.get();
    if (k_bytes == nullptr) {
        return 0;
    }
    KVRL_LIB_CTX *libctx = kvrl_bn_get_libctx(ctx);
    k_bytes[0] = 0xFF;
    if (!kvrl_bn_bn2binpad_ct(priv, private_bytes.v, sizeof(private_bytes.v))) {
        KVRL_RAISE(ERR_LIB_BN, BN_R_PRIVATE_KEY_TOO_LARGE);
        return 0;
    }
    // The digest is fetched once, before any random byte is drawn.
    kvrl::Owned<EVP_MD, EVP_MD_free> md;
    if (!fetch_sha512(libctx, md)) {
        return 0;
    }
    for (int n = 0; n < kNonceAttempts; ++n) {
        unsigned char i = 0;
        for (int done = 1; done < num_k_bytes; ++i) {
            if (kvrl_bn_rand_bytes(libctx, 1, random_bytes.v, sizeof(random_bytes.v), 0) <= 0) {
                return 0;
            }
            const unsigned char *parts[4] = {&i, private_bytes.v, message, random_bytes.v};
            const size_t lens[4] = {1, sizeof(private_bytes.v), message_len, sizeof(random_bytes.v)};
            if (!sha512_parts(libctx, md_ctx.get(), md.get(), parts, lens, 4, digest.v)) {
                return 0;
            }
            const int todo = num_k_bytes - done < 64 ? num_k_bytes - done : 64;
            std::memcpy(k_bytes + done, digest.v, static_cast<size_t>(todo));
            done += todo;
        }
        if (!kvrl_bn_bin2bn_fixed_top(k_bytes, num_k_bytes, out)) {
            return 0;
        }
        BN_set_flags(out, BN_FLG_CONSTTIME);
        kvrl_bn_mask_bits_fixed_top(out, BN_num_bits(range));
        // Only whether the candidate is taken leaks.
        if (kvrl::ct::declassify(kvrl_bn_ucmp_less_ct(out, range)) != 0) {
            return 1;
        }
    }
    // Failed to find a suitable nonce in 64 attempts.
    KVRL_RAISE(ERR_LIB_BN, ERR_R_INTERNAL_ERROR);
    return 0;
}

int BN_generate_dsa_nonce(BIGNUM *out, const BIGNUM *range, const BIGNUM *priv, const unsigned char *message,
                          size_t message_len, BN_CTX *ctx) {
    int ret = kvrl_bn_gen_dsa_nonce_fixed_top(out, range, priv, message, message_len, ctx);
    bn_correct_top(out);
    return ret;
}

}  // extern "C"
