// AES-XTS (IEEE Std 1619, SP 800-38E): a double-length key, the tweak as
// the IV, one data unit per call with ciphertext stealing for a partial
// last block.
#include "cipher_aes.h"
#include "cipher_generic.h"
#include "cipher_tables.h"

#include "internal/aes.h"
#include "internal/cpu.h"
#include "internal/ct.h"
#include "internal/err.h"

#include <cstring>

namespace {

namespace c = kvrl::ciphers;

// IEEE Std 1619 caps a data unit at 2^20 blocks.
constexpr size_t kMaxDataUnit = size_t{1} << 24;

// XTS context. base must stay first, because xts_initkey receives a pointer to it and casts back
// to the whole record. xts holds pointers to ks1 and ks2 of the same record, so a plain byte copy
// is not enough to duplicate it. A null key1 or key2 means that no key has been set.
struct PROV_AES_XTS_CTX {
    PROV_CIPHER_CTX base;
    alignas(8) AES_KEY ks1;  // data key, for the direction of the key set-up
    alignas(8) AES_KEY ks2;  // tweak key, always encrypting
    XTS128_CONTEXT xts;
};

// The list shown to callers, closed by the entry with a null name. It has to agree with the names
// that xts_set_ctx_params looks up.
constexpr KVRL_PARAM kSettable[] = {
    {"keylen", KVRL_PARAM_UNSIGNED_INTEGER, nullptr, 0, KVRL_PARAM_UNSET},
    {nullptr, 0, nullptr, 0, 0},
};

PROV_AES_XTS_CTX *as_xts(void *p) { return static_cast<PROV_AES_XTS_CTX *>(p); }

// Splits the double-length key: the first half becomes the data key, the second the tweak key. A
// 64-byte key gives half = 32 and bits = 256, so two AES-256 schedules; a 32-byte key gives two
// AES-128 ones. The caller has checked keylen, and encrypting must already hold the new direction.
int xts_initkey(PROV_CIPHER_CTX *bctx, const unsigned char *key, size_t keylen) {
    PROV_AES_XTS_CTX *ctx = as_xts(bctx);
    const kvrl::aes::Form &f = kvrl::aes::for_modes(kvrl_cpu_caps());
    const size_t half = keylen / 2;
    const int bits = static_cast<int>(half * 8);
    if (bctx->encrypting) {
        f.set_encrypt_key(key, bits, &ctx->ks1);
        ctx->xts.block1 = f.encrypt;
    } else {
        f.set_decrypt_key(key, bits, &ctx->ks1);
        ctx->xts.block1 = f.decrypt;
    }
    // The tweak is encrypted in both directions, since decryption has to derive the same masks as
    // encryption did; only the data key follows the direction.
    f.set_encrypt_key(key + half, bits, &ctx->ks2);
    ctx->xts.block2 = f.encrypt;
    // Besides wiring up the schedules, these pointers are what xts_cipher tests to see whether a
    // key has been set.
    ctx->xts.key1 = &ctx->ks1;
    ctx->xts.key2 = &ctx->ks2;
    return 1;
}

// Copies the whole record, not just base, then moves the two key pointers to the copy's own
// schedules. Left alone they would still refer to the source and dangle once it is freed. Null
// pointers stay null, so a copy of a context without a key still refuses to run.
void xts_copyctx(PROV_CIPHER_CTX *dst, const PROV_CIPHER_CTX *src) {
    auto *d = reinterpret_cast<PROV_AES_XTS_CTX *>(dst);
    std::memcpy(d, src, sizeof *d);
    if (d->xts.key1 != nullptr) {
        d->xts.key1 = &d->ks1;
    }
    if (d->xts.key2 != nullptr) {
        d->xts.key2 = &d->ks2;
    }
}

// The middle slot, the mode routine, is empty: the update and one-shot entries here call the XTS
// routine directly, and only the set-up and copy functions are reached through this table.
constexpr PROV_CIPHER_HW kXtsHw = {xts_initkey, nullptr, xts_copyctx};

// Like the key-wrap setter, this compares keylen with the fixed length and stores nothing. The
// length counts both halves: 64 for Xts<512>, not 32.
int xts_set_ctx_params(void *vctx, const KVRL_PARAM params[]) {
    PROV_AES_XTS_CTX *ctx = as_xts(vctx);
    if (ctx == nullptr) {
        return 0;
    }
    static constexpr const char *kKeys[] = {"keylen"};
    // One slot for each name in kKeys, in the same order; a new parameter needs both arrays to
    // grow together.
    const KVRL_PARAM *f[1];
    if (!c::locate(params, kKeys, f)) {
        return 0;
    }
    if (f[0] != nullptr) {
        size_t kl = 0;
        if (KVRL_PARAM_get_size_t(f[0], &kl) == 0) {
            return KVRL_PROV_FAIL(PROV_R_FAILED_TO_GET_PARAMETER);
        }
        if (kl != ctx->base.key_len) {
            return 0;  // the length of an XTS key is fixed
        }
    }
    return 1;
}

const KVRL_PARAM *xts_settable_ctx_params(void *, void *) { return kSettable; }

// Equal halves make the tweak key the data key, which voids XTS's security
// argument (SP 800-38E 5.1): refused for encryption.
bool halves_differ(const unsigned char *key, size_t keylen) {
    const size_t half = keylen / 2;
    // The comparison is constant-time because both halves are secret. When they differ, the left
    // side is true and no error is raised; when they are equal, the right side raises the error
    // and yields false, as KVRL_PROV_FAIL evaluates to 0.
    return !kvrl::ct::equal(key, key + half, half).as_bool() || KVRL_PROV_FAIL(PROV_R_XTS_DUPLICATED_KEYS) != 0;
}

// Shared by both directions. Key and IV may come in separate calls: a null pointer skips that step
// and keeps what an earlier call set.
int xts_init(void *vctx, const unsigned char *key, size_t keylen, const unsigned char *iv, size_t ivlen,
             const KVRL_PARAM params[], bool enc) {
    PROV_AES_XTS_CTX *ctx = as_xts(vctx);
    if (kvrl_prov_is_running() == 0) {
        return 0;
    }
    // Has to come before the key set-up, which reads this flag to choose the schedule and block
    // function of the data key.
    ctx->base.encrypting = enc ? 1 : 0;
    if (iv != nullptr && kvrl_cipher_generic_initiv(&ctx->base, iv, ivlen) == 0) {
        return 0;
    }
    if (key != nullptr) {
        if (keylen != ctx->base.key_len) {
            return KVRL_PROV_FAIL(PROV_R_INVALID_KEY_LENGTH);
        }
        // Decryption skips this check, so a key with equal halves is still accepted for reading
        // data.
        if (enc && !halves_differ(key, keylen)) {
            return 0;
        }
        // Reaches xts_initkey through the table that newctx stored in the context.
        if (ctx->base.hw->init(&ctx->base, key, keylen) == 0) {
            return 0;
        }
        ctx->base.key_set = 1;
    }
    return xts_set_ctx_params(vctx, params);
}

int xts_einit(void *vctx, const unsigned char *key, size_t keylen, const unsigned char *iv, size_t ivlen,
              const KVRL_PARAM params[]) {
    return xts_init(vctx, key, keylen, iv, ivlen, params, true);
}

int xts_dinit(void *vctx, const unsigned char *key, size_t keylen, const unsigned char *iv, size_t ivlen,
              const KVRL_PARAM params[]) {
    return xts_init(vctx, key, keylen, iv, ivlen, params, false);
}

// One data unit; the tweak does not advance between calls.
int xts_cipher(void *vctx, unsigned char *out, size_t *outl, size_t outsize, const unsigned char *in, size_t inl) {
    PROV_AES_XTS_CTX *ctx = as_xts(vctx);
    // At least 16 bytes are needed because ciphertext stealing borrows from a full block: 17 bytes
    // work, 15 or 0 do not. The key pointers stand in for a key flag. These refusals raise no
    // error of their own; xts_stream_update adds one.
    if (kvrl_prov_is_running() == 0 || ctx->xts.key1 == nullptr || ctx->xts.key2 == nullptr || !ctx->base.iv_set ||
        out == nullptr || in == nullptr || inl < 16) {
        return 0;
    }
    // The limit is inclusive: 2^20 blocks of 16 bytes are 16777216 bytes, which pass, and one byte
    // more is refused.
    if (inl > kMaxDataUnit) {
        return KVRL_PROV_FAIL(PROV_R_XTS_DATA_UNIT_IS_TOO_LARGE);
    }
    // The whole unit is written at once.
    if (outsize < inl) {
        return KVRL_PROV_FAIL(PROV_R_OUTPUT_BUFFER_TOO_SMALL);
    }
    // This routine returns 0 for success, the reverse of the functions in this file.
    if (CRYPTO_xts128_encrypt(&ctx->xts, ctx->base.iv, in, out, inl, ctx->base.encrypting) != 0) {
        return 0;
    }
    *outl = inl;
    return 1;
}

// The update entry: the same work as xts_cipher, with an error raised for every failure. Each call
// is a complete data unit under the current tweak, so splitting one unit over several calls gives
// a different result from passing it whole.
int xts_stream_update(void *vctx, unsigned char *out, size_t *outl, size_t outsize, const unsigned char *in,
                      size_t inl) {
    if (outsize < inl) {
        return KVRL_PROV_FAIL(PROV_R_OUTPUT_BUFFER_TOO_SMALL);
    }
    if (xts_cipher(vctx, out, outl, outsize, in, inl) == 0) {
        return KVRL_PROV_FAIL(PROV_R_CIPHER_OPERATION_FAILED);
    }
    return 1;
}

// No input is buffered between calls, so there is never a remainder to write.
int xts_final(void *, unsigned char *, size_t *outl, size_t) {
    if (kvrl_prov_is_running() == 0) {
        return 0;
    }
    *outl = 0;
    return 1;
}

void *xts_dupctx(void *vctx) {
    PROV_AES_XTS_CTX *src = as_xts(vctx);
    if (kvrl_prov_is_running() == 0 || src == nullptr) {
        return nullptr;
    }
    // The copy gets its pointers aimed at its own ks1 and ks2. That is right only if the source
    // uses its own schedules too, so a source whose keys lie elsewhere is refused.
    if ((src->xts.key1 != nullptr && src->xts.key1 != &src->ks1) ||
        (src->xts.key2 != nullptr && src->xts.key2 != &src->ks2)) {
        return nullptr;
    }
    // Plain allocation is enough, as the copy function overwrites the full record.
    auto *dst = static_cast<PROV_AES_XTS_CTX *>(KVRL_MALLOC(sizeof(PROV_AES_XTS_CTX)));
    if (dst != nullptr) {
        src->base.hw->copyctx(&dst->base, &src->base);
    }
    return dst;
}

void xts_freectx(void *vctx) {
    if (vctx != nullptr) {
        // The reset needs base intact, so it runs before the record is cleared and freed; the size
        // covers both key schedules.
        kvrl_cipher_generic_reset_ctx(&as_xts(vctx)->base);
        KVRL_CLEAR_FREE(vctx, sizeof(PROV_AES_XTS_CTX));
    }
}

// Kbits counts both halves of the key, so it is twice the AES key size.
template <size_t Kbits>
struct Xts {
    static void *newctx(void *) {
        if (kvrl_prov_is_running() == 0) {
            return nullptr;
        }
        auto *ctx = static_cast<PROV_AES_XTS_CTX *>(KVRL_ZALLOC(sizeof(PROV_AES_XTS_CTX)));
        if (ctx != nullptr) {
            // Takes no key despite its name: it records sizes, mode and flags. The block size is
            // given as 8 bits, a single byte, because a data unit need not be a multiple of 16
            // bytes; the IV is the 128-bit tweak. get_params must be given the same numbers.
            kvrl_cipher_generic_initkey(ctx, Kbits, 8, 128, c::kXts, c::kCustomIv, &kXtsHw, nullptr);
        }
        return ctx;
    }
    static int get_params(KVRL_PARAM params[]) {
        return kvrl_cipher_generic_get_params(params, c::kXts, c::kCustomIv, Kbits, 8, 128);
    }
};

}  // namespace

// Builds the dispatch table of one variant. Only newctx and get_params come from X; the other
// functions read the key length from the context. Update goes to the wrapper that raises errors
// and the one-shot entry to xts_cipher itself. The entry with number 0 ends the table.
#define KVRL_XTS_TABLE(X)                                                                                     \
    {                                                                                                         \
        {KVRL_FUNC_CIPHER_NEWCTX, KVRL_CIPHER_FN(&X::newctx)},                                                \
            {KVRL_FUNC_CIPHER_ENCRYPT_INIT, KVRL_CIPHER_FN(&xts_einit)},                                      \
            {KVRL_FUNC_CIPHER_DECRYPT_INIT, KVRL_CIPHER_FN(&xts_dinit)},                                      \
            {KVRL_FUNC_CIPHER_UPDATE, KVRL_CIPHER_FN(&xts_stream_update)},                                    \
            {KVRL_FUNC_CIPHER_FINAL, KVRL_CIPHER_FN(&xts_final)},                                             \
            {KVRL_FUNC_CIPHER_CIPHER, KVRL_CIPHER_FN(&xts_cipher)},                                           \
            {KVRL_FUNC_CIPHER_FREECTX, KVRL_CIPHER_FN(&xts_freectx)},                                         \
            {KVRL_FUNC_CIPHER_DUPCTX, KVRL_CIPHER_FN(&xts_dupctx)},                                           \
            {KVRL_FUNC_CIPHER_GET_PARAMS, KVRL_CIPHER_FN(&X::get_params)},                                    \
            {KVRL_FUNC_CIPHER_GET_CTX_PARAMS, KVRL_CIPHER_FN(&kvrl_cipher_generic_get_ctx_params)},           \
            {KVRL_FUNC_CIPHER_SET_CTX_PARAMS, KVRL_CIPHER_FN(&xts_set_ctx_params)},                           \
            {KVRL_FUNC_CIPHER_GETTABLE_PARAMS, KVRL_CIPHER_FN(&kvrl_cipher_generic_gettable_params)},         \
            {KVRL_FUNC_CIPHER_GETTABLE_CTX_PARAMS, KVRL_CIPHER_FN(&kvrl_cipher_generic_gettable_ctx_params)}, \
            {KVRL_FUNC_CIPHER_SETTABLE_CTX_PARAMS, KVRL_CIPHER_FN(&xts_settable_ctx_params)}, {               \
            0, nullptr                                                                                        \
        }                                                                                                     \
    }

// clang-format off
extern "C" {
// The name gives the AES key size and the template argument the whole key: 512 bits are two
// 256-bit keys.
const KVRL_DISPATCH kvrl_aes256xts_functions[] = KVRL_XTS_TABLE(Xts<512>);
const KVRL_DISPATCH kvrl_aes128xts_functions[] = KVRL_XTS_TABLE(Xts<256>);
}
// clang-format on
