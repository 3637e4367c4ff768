// The legacy provider's block ciphers Blowfish, CAST5, IDEA and SEED in
// ECB, CBC, OFB and CFB over the generic engine, each through its own
// mode routines.
#include "cipher_generic.h"
#include "cipher_tables.h"

#include "internal/blowfish.h"
#include "internal/cast.h"
#include "internal/err.h"
#include "internal/idea.h"
#include "internal/mem.h"
#include "internal/seed.h"

namespace {

namespace c = kvrl::ciphers;
using c::Constants;
using c::Generic;

// One algorithm's primitives in the shape the routines below call.
struct Bf {
    using Key = BF_KEY;
    static constexpr size_t kBlock = 8;
    static bool set_key(Key *ks, const unsigned char *key, size_t len, const PROV_CIPHER_CTX *) {
        return kvrl_bf_set_key(ks, static_cast<int>(len), key) == 1;
    }
    static void ecb(const unsigned char *in, unsigned char *out, const Key *ks, int enc) {
        kvrl_bf_ecb_encrypt(in, out, ks, enc);
    }
    static bool cbc(const unsigned char *in, unsigned char *out, size_t len, const Key *ks, unsigned char *iv,
                    int enc) {
        return kvrl_bf_cbc_encrypt(in, out, len, ks, iv, enc) == 1;
    }
    static void ofb(const unsigned char *in, unsigned char *out, size_t len, const Key *ks, unsigned char *iv,
                    int *num) {
        kvrl_bf_ofb64_encrypt(in, out, len, ks, iv, num);
    }
    static void cfb(const unsigned char *in, unsigned char *out, size_t len, const Key *ks, unsigned char *iv, int *num,
                    int enc) {
        kvrl_bf_cfb64_encrypt(in, out, len, ks, iv, num, enc);
    }
};

struct Cast {
    using Key = CAST_KEY;
    static constexpr size_t kBlock = 8;
    static bool set_key(Key *ks, const unsigned char *key, size_t len, const PROV_CIPHER_CTX *) {
        kvrl_cast_set_key(ks, static_cast<int>(len), key);
        return true;
    }
    static void ecb(const unsigned char *in, unsigned char *out, const Key *ks, int enc) {
        kvrl_cast_ecb_encrypt(in, out, ks, enc);
    }
    static bool cbc(const unsigned char *in, unsigned char *out, size_t len, const Key *ks, unsigned char *iv,
                    int enc) {
        return kvrl_cast_cbc_encrypt(in, out, len, ks, iv, enc) == 1;
    }
    static void ofb(const unsigned char *in, unsigned char *out, size_t len, const Key *ks, unsigned char *iv,
                    int *num) {
        kvrl_cast_ofb64_encrypt(in, out, len, ks, iv, num);
    }
    static void cfb(const unsigned char *in, unsigned char *out, size_t len, const Key *ks, unsigned char *iv, int *num,
                    int enc) {
        kvrl_cast_cfb64_encrypt(in, out, len, ks, iv, num, enc);
    }
};

// IDEA's schedule carries the direction: ECB and CBC decryption need the
// decryption schedule, OFB and CFB the encryption one both ways.
struct Idea {
    using Key = IDEA_KEY;
    static constexpr size_t kBlock = 8;
    static bool set_key(Key *ks, const unsigned char *key, size_t, const PROV_CIPHER_CTX *ctx) {
        if (!ctx->encrypting && ctx->mode != c::kOfb && ctx->mode != c::kCfb) {
            kvrl::Wiped<IDEA_KEY> enc;
            kvrl_idea_set_encrypt_key(key, &enc.v);
            kvrl_idea_set_decrypt_key(&enc.v, ks);
        } else {
            kvrl_idea_set_encrypt_key(key, ks);
        }
        return true;
    }
    static void ecb(const unsigned char *in, unsigned char *out, const Key *ks, int) {
        kvrl_idea_ecb_encrypt(in, out, ks);
    }
    static bool cbc(const unsigned char *in, unsigned char *out, size_t len, const Key *ks, unsigned char *iv,
                    int enc) {
        return kvrl_idea_cbc_encrypt(in, out, len, ks, iv, enc) == 1;
    }
    static void ofb(const unsigned char *in, unsigned char *out, size_t len, const Key *ks, unsigned char *iv,
                    int *num) {
        kvrl_idea_ofb64_encrypt(in, out, len, ks, iv, num);
    }
    static void cfb(const unsigned char *in, unsigned char *out, size_t len, const Key *ks, unsigned char *iv, int *num,
                    int enc) {
        kvrl_idea_cfb64_encrypt(in, out, len, ks, iv, num, enc);
    }
};

struct Seed {
    using Key = SEED_KEY;
    static constexpr size_t kBlock = 16;
    static bool set_key(Key *ks, const unsigned char *key, size_t, const PROV_CIPHER_CTX *) {
        kvrl_seed_set_key(key, ks);
        return true;
    }
    static void ecb(const unsigned char *in, unsigned char *out, const Key *ks, int enc) {
        kvrl_seed_ecb_encrypt(in, out, ks, enc);
    }
    static bool cbc(const unsigned char *in, unsigned char *out, size_t len, const Key *ks, unsigned char *iv,
                    int enc) {
        kvrl_seed_cbc_encrypt(in, out, len, ks, iv, enc);
        return true;
    }
    static void ofb(const unsigned char *in, unsigned char *out, size_t len, const Key *ks, unsigned char *iv,
                    int *num) {
        kvrl_seed_ofb128_encrypt(in, out, len, ks, iv, num);
    }
    static void cfb(const unsigned char *in, unsigned char *out, size_t len, const Key *ks, unsigned char *iv, int *num,
                    int enc) {
        kvrl_seed_cfb128_encrypt(in, out, len, ks, iv, num, enc);
    }
};

template <class D>
struct Record {
    PROV_CIPHER_CTX base;
    alignas(8) typename D::Key ks;
};

template <class D>
const typename D::Key *schedule(const PROV_CIPHER_CTX *ctx) {
    return &reinterpret_cast<const Record<D> *>(ctx)->ks;
}

template <class D>
int initkey(PROV_CIPHER_CTX *ctx, const unsigned char *key, size_t keylen) {
    auto *rec = reinterpret_cast<Record<D> *>(ctx);
    if (!D::set_key(&rec->ks, key, keylen, ctx)) {
        KVRL_RAISE(ERR_LIB_PROV, PROV_R_KEY_SETUP_FAILED);
        return 0;
    }
    ctx->key_schedule = &rec->ks;
    return 1;
}

// The primitives take at most 2^30 bytes at a time; a longer run goes in
// pieces, the IV and position flowing from one to the next.
constexpr size_t kChunk = size_t{1} << 30;

template <class F>
bool pieces(unsigned char *out, const unsigned char *in, size_t len, F f) {
    while (len > kChunk) {
        if (!f(out, in, kChunk)) {
            return false;
        }
        in += kChunk;
        out += kChunk;
        len -= kChunk;
    }
    return len == 0 || f(out, in, len);
}

template <class D>
int ecb(PROV_CIPHER_CTX *ctx, unsigned char *out, const unsigned char *in, size_t len) {
    for (size_t i = 0; i + D::kBlock <= len; i += D::kBlock) {
        D::ecb(in + i, out + i, schedule<D>(ctx), ctx->encrypting);
    }
    return 1;
}

template <class D>
int cbc(PROV_CIPHER_CTX *ctx, unsigned char *out, const unsigned char *in, size_t len) {
    return pieces(out, in, len,
                  [ctx](unsigned char *o, const unsigned char *i, size_t n) {
                      return D::cbc(i, o, n, schedule<D>(ctx), ctx->iv, ctx->encrypting);
                  })
               ? 1
               : 0;
}

template <class D>
int ofb(PROV_CIPHER_CTX *ctx, unsigned char *out, const unsigned char *in, size_t len) {
    int num = static_cast<int>(ctx->num);
    pieces(out, in, len, [ctx, &num](unsigned char *o, const unsigned char *i, size_t n) {
        D::ofb(i, o, n, schedule<D>(ctx), ctx->iv, &num);
        return true;
    });
    ctx->num = static_cast<uint32_t>(num);
    return 1;
}

template <class D>
int cfb(PROV_CIPHER_CTX *ctx, unsigned char *out, const unsigned char *in, size_t len) {
    int num = static_cast<int>(ctx->num);
    pieces(out, in, len, [ctx, &num](unsigned char *o, const unsigned char *i, size_t n) {
        D::cfb(i, o, n, schedule<D>(ctx), ctx->iv, &num, ctx->encrypting);
        return true;
    });
    ctx->num = static_cast<uint32_t>(num);
    return 1;
}

template <class D, int (*Mode)(PROV_CIPHER_CTX *, unsigned char *, const unsigned char *, size_t)>
constexpr PROV_CIPHER_HW kHw = {initkey<D>, Mode, c::copy_record<Record<D>>};

template <class D, uint64_t Flags>
struct Family {
    static constexpr size_t kBits = D::kBlock * 8;
    using Ecb = Generic<Record<D>, &kHw<D, ecb<D>>, Constants{c::kEcb, Flags, 128, kBits, 0}>;
    using Cbc = Generic<Record<D>, &kHw<D, cbc<D>>, Constants{c::kCbc, Flags, 128, kBits, kBits}>;
    using Ofb = Generic<Record<D>, &kHw<D, ofb<D>>, Constants{c::kOfb, Flags, 128, 8, kBits}>;
    using Cfb = Generic<Record<D>, &kHw<D, cfb<D>>, Constants{c::kCfb, Flags, 128, 8, kBits}>;
};

using BfF = Family<Bf, c::kVariableKeyLength>;
using CastF = Family<Cast, c::kVariableKeyLength>;
using IdeaF = Family<Idea, 0>;
using SeedF = Family<Seed, 0>;

}  // namespace

// The variable-key-length form of the standard table (Blowfish, CAST5).
#define KVRL_VARKEY_TABLE(G, update, final)                                                                       \
    {                                                                                                             \
        {KVRL_FUNC_CIPHER_NEWCTX, KVRL_CIPHER_FN(&G::newctx)},                                                    \
            {KVRL_FUNC_CIPHER_ENCRYPT_INIT, KVRL_CIPHER_FN(&kvrl_cipher_generic_einit)},                          \
            {KVRL_FUNC_CIPHER_DECRYPT_INIT, KVRL_CIPHER_FN(&kvrl_cipher_generic_dinit)},                          \
            {KVRL_FUNC_CIPHER_UPDATE, KVRL_CIPHER_FN(&update)}, {KVRL_FUNC_CIPHER_FINAL, KVRL_CIPHER_FN(&final)}, \
            {KVRL_FUNC_CIPHER_CIPHER, KVRL_CIPHER_FN(&kvrl_cipher_generic_cipher)},                               \
            {KVRL_FUNC_CIPHER_FREECTX, KVRL_CIPHER_FN(&G::freectx)},                                              \
            {KVRL_FUNC_CIPHER_DUPCTX, KVRL_CIPHER_FN(&G::dupctx)},                                                \
            {KVRL_FUNC_CIPHER_GET_PARAMS, KVRL_CIPHER_FN(&G::get_params)},                                        \
            {KVRL_FUNC_CIPHER_GET_CTX_PARAMS, KVRL_CIPHER_FN(&kvrl_cipher_generic_get_ctx_params)},               \
            {KVRL_FUNC_CIPHER_SET_CTX_PARAMS, KVRL_CIPHER_FN(&kvrl_cipher_var_keylen_set_ctx_params)},            \
            {KVRL_FUNC_CIPHER_GETTABLE_PARAMS, KVRL_CIPHER_FN(&kvrl_cipher_generic_gettable_params)},             \
            {KVRL_FUNC_CIPHER_GETTABLE_CTX_PARAMS, KVRL_CIPHER_FN(&kvrl_cipher_generic_gettable_ctx_params)},     \
            {KVRL_FUNC_CIPHER_SETTABLE_CTX_PARAMS, KVRL_CIPHER_FN(&kvrl_cipher_var_keylen_settable_ctx_params)},  \
            {KVRL_FUNC_CIPHER_ENCRYPT_SKEY_INIT, KVRL_CIPHER_FN(&kvrl_cipher_generic_skey_einit)},                \
            {KVRL_FUNC_CIPHER_DECRYPT_SKEY_INIT, KVRL_CIPHER_FN(&kvrl_cipher_generic_skey_dinit)}, {              \
            0, nullptr                                                                                            \
        }                                                                                                         \
    }
#define KVRL_VARKEY_BLOCK(G) KVRL_VARKEY_TABLE(G, kvrl_cipher_generic_block_update, kvrl_cipher_generic_block_final)
#define KVRL_VARKEY_STREAM(G) KVRL_VARKEY_TABLE(G, kvrl_cipher_generic_stream_update, kvrl_cipher_generic_stream_final)

// clang-format off
extern "C" {
const KVRL_DISPATCH kvrl_cast5128ecb_functions[] = KVRL_VARKEY_BLOCK(CastF::Ecb);
const KVRL_DISPATCH kvrl_cast5128cbc_functions[] = KVRL_VARKEY_BLOCK(CastF::Cbc);
const KVRL_DISPATCH kvrl_cast5128ofb64_functions[] = KVRL_VARKEY_STREAM(CastF::Ofb);
const KVRL_DISPATCH kvrl_cast5128cfb64_functions[] = KVRL_VARKEY_STREAM(CastF::Cfb);
const KVRL_DISPATCH kvrl_bf128ecb_functions[] = KVRL_VARKEY_BLOCK(BfF::Ecb);
const KVRL_DISPATCH kvrl_bf128cbc_functions[] = KVRL_VARKEY_BLOCK(BfF::Cbc);
const KVRL_DISPATCH kvrl_bf128ofb64_functions[] = KVRL_VARKEY_STREAM(BfF::Ofb);
const KVRL_DISPATCH kvrl_bf128cfb64_functions[] = KVRL_VARKEY_STREAM(BfF::Cfb);
const KVRL_DISPATCH kvrl_idea128ecb_functions[] = KVRL_BLOCK_CIPHER_TABLE(IdeaF::Ecb);
const KVRL_DISPATCH kvrl_idea128cbc_functions[] = KVRL_BLOCK_CIPHER_TABLE(IdeaF::Cbc);
const KVRL_DISPATCH kvrl_idea128ofb64_functions[] = KVRL_STREAM_CIPHER_TABLE(IdeaF::Ofb);
const KVRL_DISPATCH kvrl_idea128cfb64_functions[] = KVRL_STREAM_CIPHER_TABLE(IdeaF::Cfb);
const KVRL_DISPATCH kvrl_seed128ecb_functions[] = KVRL_BLOCK_CIPHER_TABLE(SeedF::Ecb);
const KVRL_DISPATCH kvrl_seed128cbc_functions[] = KVRL_BLOCK_CIPHER_TABLE(SeedF::Cbc);
const KVRL_DISPATCH kvrl_seed128ofb128_functions[] = KVRL_STREAM_CIPHER_TABLE(SeedF::Ofb);
const KVRL_DISPATCH kvrl_seed128cfb128_functions[] = KVRL_STREAM_CIPHER_TABLE(SeedF::Cfb);
}
// clang-format on
