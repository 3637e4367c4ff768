// CTR_DRBG (SP 800-90A 10.2.1) with a 128-bit block cipher, with or
// without the block cipher derivation function (10.3.2).  The cipher comes
// from the envelope layer: the counter-mode cipher named by "cipher" makes
// the output, its ECB twin the update and derivation steps.
#include "drbg_ctr.h"
#include "drbg_local.h"
#include "rand_tables.h"

#include <kovrel/err.h>
#include <kovrel/evp.h>

#include "internal/ct.h"
#include "internal/err.h"
#include "internal/handout.h"
#include "internal/mem.h"

#include <cstring>

namespace {

using namespace kvrl::drbg;

PROV_DRBG_CTR *ctr_of(PROV_DRBG *d) { return static_cast<PROV_DRBG_CTR *>(d->data); }

size_t seedlen_of(const PROV_DRBG_CTR *c) { return c->keylen + kBlock; }

// V + 1 modulo 2^128, without a branch on V.
void inc_128(PROV_DRBG_CTR *c) {
    unsigned int carry = 1;
    for (int i = kBlock - 1; i >= 0; --i) {
        const unsigned int s = c->V[i] + carry;
        c->V[i] = static_cast<unsigned char>(s);
        carry = s >> 8;
    }
}

// The upper 96 bits of V plus 1 (the low word's wrap in generation).
void inc_96(PROV_DRBG_CTR *c) {
    unsigned int carry = 1;
    for (int i = 11; i >= 0; --i) {
        const unsigned int s = c->V[i] + carry;
        c->V[i] = static_cast<unsigned char>(s);
        carry = s >> 8;
    }
}

uint32_t get32(const unsigned char *p) {
    return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

void put32(unsigned char *p, uint32_t v) {
    p[0] = static_cast<unsigned char>(v >> 24);
    p[1] = static_cast<unsigned char>(v >> 16);
    p[2] = static_cast<unsigned char>(v >> 8);
    p[3] = static_cast<unsigned char>(v);
}

// XORs in (at most len bytes) into K and then V: at most keylen bytes of K,
// then at most 16 of V; a shorter input xors fewer bytes.
void xor_in(PROV_DRBG_CTR *c, const unsigned char *in, size_t len) {
    if (in == nullptr) {
        return;
    }
    size_t i = 0;
    for (; i < len && i < c->keylen; ++i) {
        c->K[i] ^= in[i];
    }
    for (size_t j = 0; i < len && j < kBlock; ++i, ++j) {
        c->V[j] ^= in[i];
    }
}

// One encryption of len bytes (whole blocks, or any length in counter
// mode); a cipher call that fails or gives another length fails.
[[nodiscard]] bool cipher_run(EVP_CIPHER_CTX *ctx, unsigned char *out, const unsigned char *in, size_t len) {
    int outl = 0;
    // A failed set-up frees the contexts: a generator left without them
    // fails its requests.
    return ctx != nullptr && EVP_CipherUpdate(ctx, out, &outl, in, static_cast<int>(len)) != 0 &&
           outl == static_cast<int>(len);
}

[[nodiscard]] bool rekey(EVP_CIPHER_CTX *ctx, const unsigned char *key) {
    return ctx != nullptr && EVP_CipherInit_ex(ctx, nullptr, nullptr, key, nullptr, -1) != 0;
}

// A full staged block: xored into each chain's value, then all chains
// encrypted under the derivation key in one call.
[[nodiscard]] bool ctr_BCC_block(PROV_DRBG_CTR *c, const unsigned char *in) {
    const size_t chains = c->keylen == 16 ? 2 : 3;
    for (size_t i = 0; i < chains; ++i) {
        for (size_t j = 0; j < kBlock; ++j) {
            c->KX[i * kBlock + j] ^= in[j];
        }
    }
    return cipher_run(c->ctx_df, c->KX, c->KX, chains * kBlock);
}

// Feeds input through the 16-byte staging block.
[[nodiscard]] int ctr_BCC_update(PROV_DRBG_CTR *c, const unsigned char *in, size_t inlen) {
    if (in == nullptr || inlen == 0) {
        return 1;
    }
    if (c->bltmp_pos != 0) {
        const size_t left = kBlock - c->bltmp_pos;
        if (inlen < left) {
            std::memcpy(c->bltmp + c->bltmp_pos, in, inlen);
            c->bltmp_pos += inlen;
            return 1;
        }
        std::memcpy(c->bltmp + c->bltmp_pos, in, left);
        in += left;
        inlen -= left;
        c->bltmp_pos = 0;
        if (!ctr_BCC_block(c, c->bltmp)) {
            return 0;
        }
    }
    for (; inlen >= kBlock; in += kBlock, inlen -= kBlock) {
        if (!ctr_BCC_block(c, in)) {
            return 0;
        }
    }
    if (inlen > 0) {
        std::memcpy(c->bltmp, in, inlen);
        c->bltmp_pos = inlen;
    }
    return 1;
}

// KX = Block_Cipher_df(in1 || in2 || in3, seedlen).
[[nodiscard]] int ctr_df(PROV_DRBG_CTR *c, const unsigned char *in1, size_t in1len, const unsigned char *in2,
                         size_t in2len, const unsigned char *in3, size_t in3len) {
    const size_t chains = c->keylen == 16 ? 2 : 3;
    const size_t sl = seedlen_of(c);
    // Each chain starts from its IV (the chain number, then zeros) under
    // BCC of the zero chaining value.
    std::memset(c->KX, 0, sizeof c->KX);
    for (size_t i = 0; i < chains; ++i) {
        put32(c->KX + i * kBlock, static_cast<uint32_t>(i));
    }
    c->bltmp_pos = 0;
    if (!cipher_run(c->ctx_df, c->KX, c->KX, chains * kBlock)) {
        return 0;
    }
    unsigned char prefix[8];
    put32(prefix, static_cast<uint32_t>(in1len + in2len + in3len));
    put32(prefix + 4, static_cast<uint32_t>(sl));
    static constexpr unsigned char kEnd = 0x80;
    if (!ctr_BCC_update(c, prefix, sizeof prefix) || !ctr_BCC_update(c, in1, in1len) ||
        !ctr_BCC_update(c, in2, in2len) || !ctr_BCC_update(c, in3, in3len) || !ctr_BCC_update(c, &kEnd, 1)) {
        return 0;
    }
    if (c->bltmp_pos != 0) {
        std::memset(c->bltmp + c->bltmp_pos, 0, kBlock - c->bltmp_pos);
        c->bltmp_pos = 0;
        if (!ctr_BCC_block(c, c->bltmp)) {
            return 0;
        }
    }
    // The chains are K' then X: X and each output block in turn are
    // encrypted under K' into KX (X is consumed before it is overwritten).
    if (!rekey(c->ctx_ecb, c->KX)) {
        return 0;
    }
    if (!cipher_run(c->ctx_ecb, c->KX, c->KX + c->keylen, kBlock)) {
        return 0;
    }
    for (size_t off = kBlock; off < sl; off += kBlock) {
        if (!cipher_run(c->ctx_ecb, c->KX + off, c->KX + off - kBlock, kBlock)) {
            return 0;
        }
    }
    return 1;
}

// CTR_DRBG_Update, run after the caller has incremented V once.  With the
// derivation function, in1 null with in1_len non-zero xors the derived
// value of the request's first update again.
[[nodiscard]] int ctr_update(PROV_DRBG *drbg, const unsigned char *in1, size_t in1_len, const unsigned char *in2,
                             size_t in2_len, const unsigned char *nonce, size_t nonce_len) {
    PROV_DRBG_CTR *c = ctr_of(drbg);
    const size_t blocks = c->keylen == 16 ? 2 : 3;
    kvrl::Wiped<unsigned char[kMaxSeed]> in;
    kvrl::Wiped<unsigned char[kMaxSeed]> out;
    for (size_t i = 0; i < blocks; ++i) {
        if (i != 0) {
            inc_128(c);
        }
        std::memcpy(in.v + i * kBlock, c->V, kBlock);
    }
    if (!cipher_run(c->ctx_ecb, out.v, in.v, blocks * kBlock)) {
        return 0;
    }
    std::memcpy(c->K, out.v, c->keylen);
    std::memcpy(c->V, out.v + c->keylen, kBlock);
    if (c->use_df) {
        if (in1 != nullptr || nonce != nullptr || in2 != nullptr) {
            if (!ctr_df(c, in1, in1_len, nonce, nonce_len, in2, in2_len)) {
                return 0;
            }
        }
        if (in1_len != 0) {
            xor_in(c, c->KX, seedlen_of(c));
        }
    } else {
        xor_in(c, in1, in1_len);
        xor_in(c, in2, in2_len);
    }
    return rekey(c->ctx_ecb, c->K) && rekey(c->ctx_ctr, c->K) ? 1 : 0;
}

int drbg_ctr_instantiate(PROV_DRBG *drbg, const unsigned char *entropy, size_t entropy_len, const unsigned char *nonce,
                         size_t nonce_len, const unsigned char *pers, size_t pers_len) {
    PROV_DRBG_CTR *c = ctr_of(drbg);
    if (entropy == nullptr) {
        return 0;
    }
    std::memset(c->K, 0, sizeof c->K);
    std::memset(c->V, 0, sizeof c->V);
    if (!rekey(c->ctx_ecb, c->K)) {
        return 0;
    }
    inc_128(c);
    return ctr_update(drbg, entropy, entropy_len, pers, pers_len, nonce, nonce_len) ? 1 : 0;
}

int drbg_ctr_reseed(PROV_DRBG *drbg, const unsigned char *entropy, size_t entropy_len, const unsigned char *adin,
                    size_t adin_len) {
    PROV_DRBG_CTR *c = ctr_of(drbg);
    if (entropy == nullptr) {
        return 0;
    }
    inc_128(c);
    return ctr_update(drbg, entropy, entropy_len, adin, adin_len, nullptr, 0) ? 1 : 0;
}

// Output pieces: one counter-mode call each.
constexpr size_t kMaxPiece = size_t{1} << 30;

int drbg_ctr_generate(PROV_DRBG *drbg, unsigned char *out, size_t outlen, const unsigned char *adin, size_t adinlen) {
    PROV_DRBG_CTR *c = ctr_of(drbg);
    if (adin != nullptr && adinlen != 0) {
        inc_128(c);
        if (!ctr_update(drbg, adin, adinlen, nullptr, 0, nullptr, 0)) {
            return 0;
        }
        // The derived value serves the closing update again, without a
        // new derivation.
        if (c->use_df) {
            adin = nullptr;
            adinlen = 1;
        }
    } else {
        adinlen = 0;
    }
    inc_128(c);
    if (outlen == 0) {
        inc_128(c);
        return ctr_update(drbg, adin, adinlen, nullptr, 0, nullptr, 0) ? 1 : 0;
    }
    std::memset(out, 0, outlen);
    while (outlen > 0) {
        size_t piece = outlen < kMaxPiece ? outlen : kMaxPiece;
        const uint64_t blocks = (piece + kBlock - 1) / kBlock;
        const uint32_t low = get32(c->V + 12);
        const uint64_t sum = uint64_t{low} + blocks;
        // CT: only whether the piece reaches the 2^32-block boundary of
        // the counter's low word shows.
        const bool wraps = kvrl::ct::Mask<uint64_t>::less(0xffffffffu, sum).as_bool();
        uint32_t ctr32 = static_cast<uint32_t>(sum);
        if (wraps && ctr32 != 0) {
            piece = kBlock * static_cast<size_t>((uint64_t{1} << 32) - low);
            ctr32 = 0;
        }
        if (c->ctx_ctr == nullptr || EVP_CipherInit_ex(c->ctx_ctr, nullptr, nullptr, nullptr, c->V, -1) == 0) {
            return 0;
        }
        if (wraps) {
            inc_96(c);
        }
        put32(c->V + 12, ctr32);
        if (!cipher_run(c->ctx_ctr, out, out, piece)) {
            return 0;
        }
        out += piece;
        outlen -= piece;
    }
    return ctr_update(drbg, adin, adinlen, nullptr, 0, nullptr, 0) ? 1 : 0;
}

int drbg_ctr_uninstantiate(PROV_DRBG *drbg) {
    PROV_DRBG_CTR *c = ctr_of(drbg);
    KOVREL_mem_wipe(c->K, sizeof c->K);
    KOVREL_mem_wipe(c->V, sizeof c->V);
    KOVREL_mem_wipe(c->bltmp, sizeof c->bltmp);
    KOVREL_mem_wipe(c->KX, sizeof c->KX);
    c->bltmp_pos = 0;
    // The cipher contexts would still hold the schedule of the old key:
    // they are re-keyed with the wiped one.
    (void)rekey(c->ctx_ecb, c->K);
    (void)rekey(c->ctx_ctr, c->K);
    return kvrl_drbg_uninstantiate(drbg);
}

bool all_zero(const unsigned char *p, size_t n) {
    unsigned char acc = 0;
    for (size_t i = 0; i < n; ++i) {
        acc |= p[i];
    }
    return acc == 0;
}

int drbg_ctr_verify_zeroization(PROV_DRBG *drbg) {
    PROV_DRBG_CTR *c = ctr_of(drbg);
    return all_zero(c->K, sizeof c->K) && all_zero(c->V, sizeof c->V) && all_zero(c->bltmp, sizeof c->bltmp) &&
                   all_zero(c->KX, sizeof c->KX) && c->bltmp_pos == 0
               ? 1
               : 0;
}

void set_limits(PROV_DRBG *drbg) {
    PROV_DRBG_CTR *c = ctr_of(drbg);
    if (c->use_df) {
        drbg->min_entropylen = c->keylen;
        drbg->min_noncelen = c->keylen / 2;
        drbg->max_entropylen = drbg->max_noncelen = drbg->max_perslen = drbg->max_adinlen = kDrbgMaxLength;
    } else {
        const size_t sl = c->cipher_ctr != nullptr ? seedlen_of(c) : kDrbgMaxLength;
        drbg->min_entropylen = drbg->max_entropylen = drbg->max_perslen = drbg->max_adinlen = sl;
        drbg->min_noncelen = drbg->max_noncelen = 0;
    }
}

int drbg_ctr_new(PROV_DRBG *drbg) {
    auto *c = static_cast<PROV_DRBG_CTR *>(CRYPTO_secure_mem_alloc_zero(sizeof(PROV_DRBG_CTR), __FILE__, __LINE__));
    if (c == nullptr) {
        return 0;
    }
    c->use_df = 1;
    drbg->data = c;
    drbg->max_request = kMaxRequest;
    set_limits(drbg);
    return 1;
}

void drbg_ctr_free(PROV_DRBG *drbg) {
    PROV_DRBG_CTR *c = ctr_of(drbg);
    EVP_CIPHER_CTX_free(c->ctx_ecb);
    EVP_CIPHER_CTX_free(c->ctx_ctr);
    EVP_CIPHER_CTX_free(c->ctx_df);
    EVP_CIPHER_free(c->cipher_ecb);
    EVP_CIPHER_free(c->cipher_ctr);
    CRYPTO_secure_mem_wipe_release(c, sizeof(PROV_DRBG_CTR), __FILE__, __LINE__);
    drbg->data = nullptr;
}

// The derivation function's key: 0x00, 0x01, ... 0x1F, of which the first
// keylen bytes are used.
constexpr unsigned char kDfKey[kMaxKey] = {0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15,
                                           16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31};

int drbg_ctr_init(PROV_DRBG *drbg) {
    PROV_DRBG_CTR *c = ctr_of(drbg);
    if (c->cipher_ctr == nullptr) {
        KVRL_RAISE(ERR_LIB_PROV, PROV_R_MISSING_CIPHER);
        return 0;
    }
    const auto fail = [c] {
        EVP_CIPHER_CTX_free(c->ctx_ecb);
        EVP_CIPHER_CTX_free(c->ctx_ctr);
        c->ctx_ecb = c->ctx_ctr = nullptr;
        return 0;
    };
    c->keylen = static_cast<size_t>(EVP_CIPHER_get_key_length(c->cipher_ctr));
    if (c->ctx_ecb == nullptr) {
        c->ctx_ecb = EVP_CIPHER_CTX_new();
    }
    if (c->ctx_ctr == nullptr) {
        c->ctx_ctr = EVP_CIPHER_CTX_new();
    }
    if (c->ctx_ecb == nullptr || c->ctx_ctr == nullptr) {
        KVRL_RAISE(ERR_LIB_PROV, ERR_R_EVP_LIB);
        return fail();
    }
    if (EVP_CipherInit_ex(c->ctx_ecb, c->cipher_ecb, nullptr, nullptr, nullptr, 1) == 0 ||
        EVP_CipherInit_ex(c->ctx_ctr, c->cipher_ctr, nullptr, nullptr, nullptr, 1) == 0) {
        KVRL_RAISE(ERR_LIB_PROV, PROV_R_UNABLE_TO_INITIALISE_CIPHERS);
        return fail();
    }
    drbg->strength = static_cast<unsigned int>(8 * c->keylen);
    drbg->seedlen = seedlen_of(c);
    if (c->use_df) {
        if (c->ctx_df == nullptr) {
            c->ctx_df = EVP_CIPHER_CTX_new();
        }
        if (c->ctx_df == nullptr) {
            KVRL_RAISE(ERR_LIB_PROV, ERR_R_EVP_LIB);
            return fail();
        }
        if (EVP_CipherInit_ex(c->ctx_df, c->cipher_ecb, nullptr, kDfKey, nullptr, 1) == 0) {
            KVRL_RAISE(ERR_LIB_PROV, PROV_R_DERIVATION_FUNCTION_INIT_FAILED);
            return fail();
        }
    }
    set_limits(drbg);
    return 1;
}

// The decoder of a set call (and of an instantiation's parameters); the
// entries are applied in the mechanism's order below, not in array order.
constexpr kvrl::params::Field<DrbgSetEntries> kSet[] = {
    KVRL_DRBG_SET_ROW(properties, "properties", KVRL_PARAM_UTF8_TEXT, 0),
    KVRL_DRBG_SET_ROW(cipher, "cipher", KVRL_PARAM_UTF8_TEXT, 0),
    KVRL_DRBG_SET_ROW(use_df, "use_derivation_function", KVRL_PARAM_SIGNED_INTEGER, 4),
    KVRL_DRBG_SET_ROW(provider_name, "provider-name", KVRL_PARAM_UTF8_TEXT, 0),
    KVRL_DRBG_COMMON_SET_ROWS,
};
constexpr auto kSettable = kvrl::params::describe(kSet);

int drbg_ctr_set_ctx_params_decoder(const KVRL_PARAM params[], DrbgSetEntries *r) {
    return kvrl::params::decode(params, kSet, *r, __func__) ? 1 : 0;
}

// The block ciphers taken: only AES.  The generator's key and counter are
// the root secret of every key the library makes, and AES is the one
// block cipher here with a constant-time form on every processor (the
// others' rounds are table lookups at key-dependent indexes); it is also
// the only one SP 800-90A approves for CTR_DRBG besides TDEA.  Another
// counter-mode name is refused as a cipher that cannot be found.
constexpr const char *kAesCtr[] = {"AES-128-CTR", "AES-192-CTR", "AES-256-CTR"};

int drbg_ctr_set_ctx_params_locked(PROV_DRBG *drbg, const DrbgSetEntries *p) {
    PROV_DRBG_CTR *c = ctr_of(drbg);
    const DrbgSetEntries &e = *p;
    bool setup = false;
    int v = 0;
    if (e.use_df != nullptr && KVRL_PARAM_get_int(e.use_df, &v)) {
        c->use_df = v != 0;
        setup = true;
    }
    const char *propq = "provider=default";
    if (e.properties != nullptr && e.properties->data_type == KVRL_PARAM_UTF8_TEXT) {
        if (!KVRL_PARAM_get_utf8_string_ptr(e.properties, &propq)) {
            return 0;
        }
    }
    if (e.cipher != nullptr) {
        const char *name = nullptr;
        if (!KVRL_PARAM_get_utf8_string_ptr(e.cipher, &name)) {
            return 0;
        }
        const size_t len = std::strlen(name);
        if (len <= 2) {
            return 0;
        }
        if (KOVREL_str_compare_nocase(name + len - 3, "CTR") != 0) {
            KVRL_RAISE(ERR_LIB_PROV, PROV_R_REQUIRE_CTR_MODE_CIPHER);
            return 0;
        }
        bool aes = false;
        for (const char *n : kAesCtr) {
            aes = aes || KOVREL_str_compare_nocase(name, n) == 0;
        }
        EVP_CIPHER_free(c->cipher_ecb);
        EVP_CIPHER_free(c->cipher_ctr);
        c->cipher_ecb = c->cipher_ctr = nullptr;
        if (aes) {
            char ecb[sizeof "AES-256-ECB"];
            std::memcpy(ecb, name, len - 3);
            std::memcpy(ecb + len - 3, "ECB", 4);
            KVRL_LIB_CTX *libctx = kvrl::drbg::libctx(drbg);
            c->cipher_ctr = EVP_CIPHER_fetch(libctx, name, propq);
            c->cipher_ecb = EVP_CIPHER_fetch(libctx, ecb, propq);
        }
        if (c->cipher_ctr == nullptr || c->cipher_ecb == nullptr) {
            KVRL_RAISE(ERR_LIB_PROV, PROV_R_UNABLE_TO_FIND_CIPHERS);
            return 0;
        }
        setup = true;
    }
    if (setup && !drbg_ctr_init(drbg)) {
        return 0;
    }
    return kvrl_drbg_set_ctx_params(drbg, p);
}

// The decoder of a get call; the table is also the gettable list.
constexpr kvrl::params::Field<DrbgGetEntries> kGet[] = {
    KVRL_DRBG_GET_ROW(cipher, "cipher", KVRL_PARAM_UTF8_TEXT, 0),
    KVRL_DRBG_GET_ROW(use_df, "use_derivation_function", KVRL_PARAM_SIGNED_INTEGER, 4),
    KVRL_DRBG_COMMON_GET_ROWS,
};
constexpr auto kGettable = kvrl::params::describe(kGet);

int drbg_ctr_get_ctx_params_decoder(const KVRL_PARAM params[], DrbgGetEntries *r) {
    return kvrl::params::decode(params, kGet, *r, __func__) ? 1 : 0;
}

// The mechanism's own keys: the cipher's name (when one is set) and the
// derivation function's use.
int drbg_ctr_get_ctx_params(PROV_DRBG *drbg, DrbgGetEntries *p) {
    PROV_DRBG_CTR *c = ctr_of(drbg);
    if (p->cipher != nullptr && c->cipher_ctr != nullptr &&
        KVRL_PARAM_set_utf8_string(p->cipher, EVP_CIPHER_get0_name(c->cipher_ctr)) == 0) {
        return 0;
    }
    return p->use_df == nullptr || KVRL_PARAM_set_int(p->use_df, c->use_df) != 0 ? 1 : 0;
}

constexpr DrbgMechanism kCtr = {drbg_ctr_new,
                                drbg_ctr_free,
                                drbg_ctr_instantiate,
                                drbg_ctr_uninstantiate,
                                drbg_ctr_reseed,
                                drbg_ctr_generate,
                                drbg_ctr_verify_zeroization,
                                drbg_ctr_set_ctx_params_decoder,
                                drbg_ctr_get_ctx_params_decoder,
                                drbg_ctr_set_ctx_params_locked,
                                drbg_ctr_get_ctx_params,
                                kGettable.data(),
                                kSettable.data()};

}  // namespace

KVRL_DISPATCH_TABLE(kvrl_drbg_ctr_functions, KVRL_DRBG_ROWS(kCtr));
