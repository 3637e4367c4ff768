// XTS (IEEE Std 1619, SP 800-38E) for AES and SM4: a double-length key, the
// tweak as the IV, one data unit per call with ciphertext stealing for a
// partial last block.  SM4-XTS also has the GB/T 17964 form, its default.
#include "cipher_block128.h"
#include "cipher_generic.h"
#include "cipher_tables.h"

#include "internal/aes.h"
#include "internal/cpu.h"
#include "internal/ct.h"
#include "internal/err.h"
#include "internal/modes.h"
#include "internal/providers.h"

#include <strings.h>

#include <cstring>
#include <type_traits>

namespace {

namespace c = kvrl::ciphers;

// IEEE Std 1619 caps a data unit at 2^20 blocks.
constexpr size_t kMaxDataUnit = size_t{1} << 24;

// Implements XTS encryption and decryption as templates over a small description class, which
// supplies the key type, the key set-up and the names used in errors. newctx makes a zeroed
// record, an init call stores the tweak and both key schedules, and each cipher or update call
// then turns one complete data unit into output. The key pointers inside xts double as the sign
// that a key is set. They point into the record itself, so a byte copy of a record has to be
// followed by repointing them. Nothing is buffered between calls, which is why final yields no
// output.
template <class D>
struct XtsRecord {
    PROV_CIPHER_CTX base;
    alignas(8) typename D::Key ks1;  // data key, for the direction of the key set-up
    alignas(8) typename D::Key ks2;  // tweak key, always encrypting
    XTS128_CONTEXT xts;
    int xts_standard;  // SM4: 1 for the IEEE form, 0 for GB/T 17964
};

struct AesXts {
    using Key = AES_KEY;
    // Equal halves make the tweak key the data key, which voids XTS's
    // security argument (SP 800-38E 5.1): refused for encryption.
    static constexpr bool kDistinctHalves = true;
    static constexpr const char *kInit = "aes_xts_init";
    static constexpr const char *kCipher = "aes_xts_cipher";
    static constexpr const char *kUpdate = "aes_xts_stream_update";
    // keylen covers both halves. For AES-256-XTS it is 64, so half is 32 and bits is 256: bytes 0
    // to 31 are the data key and bytes 32 to 63 the tweak key.
    static void set_keys(XtsRecord<AesXts> *ctx, const unsigned char *key, size_t keylen) {
        // The schedules and the block functions are all taken from f, because a schedule laid out
        // by one AES implementation need not be readable by another.
        const kvrl::aes::Form &f = kvrl::aes::for_modes(kvrl_cpu_caps());
        const size_t half = keylen / 2;
        const int bits = static_cast<int>(half * 8);
        if (ctx->base.encrypting) {
            f.set_encrypt_key(key, bits, &ctx->ks1);
            ctx->xts.block1 = f.encrypt;
        } else {
            f.set_decrypt_key(key, bits, &ctx->ks1);
            ctx->xts.block1 = f.decrypt;
        }
        // XTS encrypts the tweak in both directions, so this schedule is an encryption one even
        // when the data key was set up for decryption.
        f.set_encrypt_key(key + half, bits, &ctx->ks2);
        ctx->xts.block2 = f.encrypt;
    }
};

struct Sm4Xts {
    using Key = SM4_KEY;
    static constexpr bool kDistinctHalves = false;
    static constexpr const char *kInit = "sm4_xts_init";
    static constexpr const char *kCipher = "sm4_xts_cipher";
    static constexpr const char *kUpdate = "sm4_xts_stream_update";
    // SM4 has a single key size, so the split is fixed at 16 bytes and the length is ignored;
    // xts_init lets just 32 bytes through for this cipher. One schedule form serves both
    // directions, and the direction lies in the block function chosen for the data key.
    static void set_keys(XtsRecord<Sm4Xts> *ctx, const unsigned char *key, size_t) {
        kvrl_sm4_set_key(key, &ctx->ks1);
        kvrl_sm4_set_key(key + 16, &ctx->ks2);
        ctx->xts.block1 = ctx->base.encrypting ? c::Sm4Desc::kEncrypt : c::Sm4Desc::kDecrypt;
        ctx->xts.block2 = c::Sm4Desc::kEncrypt;
    }
};

// Raises reason under the name of the cipher's entry func; 0.
int fail(int reason, const char *func) {
    // func is passed in rather than taken from the enclosing function, so that an error raised in
    // a shared template is reported under the AES or SM4 entry name.
    kvrl_err_raise(ERR_LIB_PROV, reason, __FILE__, __LINE__, func, nullptr);
    return 0;
}

// Both a void pointer and a PROV_CIPHER_CTX pointer lead to the whole record because base is its
// first member; moving base would break these casts.
template <class D>
XtsRecord<D> *as_xts(void *p) {
    return static_cast<XtsRecord<D> *>(p);
}

// Reached through base.hw->init. The pointers are set after the schedules are filled, and
// xts_cipher refuses data while either is null.
template <class D>
int xts_initkey(PROV_CIPHER_CTX *bctx, const unsigned char *key, size_t keylen) {
    XtsRecord<D> *ctx = as_xts<D>(bctx);
    D::set_keys(ctx, key, keylen);
    ctx->xts.key1 = &ctx->ks1;
    ctx->xts.key2 = &ctx->ks2;
    return 1;
}

// After the byte copy, key1 and key2 still hold the addresses of src's schedules. Left so, the
// copy would read freed memory once src is released, or change key when src is rekeyed. A null
// pointer stays null, so the copy of a context without a key has none either.
template <class D>
void xts_copyctx(PROV_CIPHER_CTX *dst, const PROV_CIPHER_CTX *src) {
    auto *d = reinterpret_cast<XtsRecord<D> *>(dst);
    std::memcpy(d, src, sizeof *d);
    if (d->xts.key1 != nullptr) {
        d->xts.key1 = &d->ks1;
    }
    if (d->xts.key2 != nullptr) {
        d->xts.key2 = &d->ks2;
    }
}

// The middle entry, the data function, is null because XTS data goes through xts_cipher. The
// engine's own update and cipher functions call hw->cipher, so they cannot stand in an XTS
// dispatch table.
template <class D>
constexpr PROV_CIPHER_HW kXtsHw = {xts_initkey<D>, nullptr, xts_copyctx<D>};

// Filled by the decoder: the member stays null when the caller's array does not name the
// parameter, and the setter then leaves that setting alone.
struct AesSet {
    const KVRL_PARAM *keylen = nullptr;
};
constexpr kvrl::params::Field<AesSet> kAesSetFields[] = {
    kvrl::params::locate<&AesSet::keylen>("keylen", KVRL_PARAM_UNSIGNED_INTEGER)};
constexpr auto kAesSettable = kvrl::params::describe(kAesSetFields);
struct Sm4Set {
    const KVRL_PARAM *xts_standard = nullptr;
};
constexpr kvrl::params::Field<Sm4Set> kSm4SetFields[] = {
    kvrl::params::locate<&Sm4Set::xts_standard>("xts_standard", KVRL_PARAM_UTF8_TEXT)};
constexpr auto kSm4Settable = kvrl::params::describe(kSm4SetFields);

// A keylen can confirm the length but not change it: for AES-256-XTS 64 succeeds and 32 returns 0
// without raising an error, while a value that cannot be read does raise one.
int aes_xts_set_ctx_params(void *vctx, const KVRL_PARAM params[]) {
    auto *ctx = as_xts<AesXts>(vctx);
    if (ctx == nullptr) {
        return 0;
    }
    AesSet e;
    if (!kvrl::params::decode(params, kAesSetFields, e, "aes_xts_set_ctx_params_decoder")) {
        return 0;
    }
    if (e.keylen != nullptr) {
        size_t kl = 0;
        if (KVRL_PARAM_get_size_t(e.keylen, &kl) == 0) {
            return KVRL_PROV_FAIL(PROV_R_FAILED_TO_GET_PARAMETER);
        }
        if (kl != ctx->base.key_len) {
            return 0;  // the length of an XTS key is fixed
        }
    }
    return 1;
}

int sm4_xts_set_ctx_params(void *vctx, const KVRL_PARAM params[]) {
    auto *ctx = as_xts<Sm4Xts>(vctx);
    if (ctx == nullptr) {
        return 0;
    }
    Sm4Set e;
    if (!kvrl::params::decode(params, kSm4SetFields, e, "sm4_xts_set_ctx_params_decoder")) {
        return 0;
    }
    if (const KVRL_PARAM *p = e.xts_standard; p != nullptr) {
        if (p->data_type != KVRL_PARAM_UTF8_TEXT) {
            return 0;
        }
        const char *text = nullptr;
        if (KVRL_PARAM_get_utf8_string_ptr(p, &text) == 0) {
            return KVRL_PROV_FAIL(PROV_R_FAILED_TO_GET_PARAMETER);
        }
        // The match ignores case. The setting is read at each data call and not during key set-up,
        // so it can be changed without setting the key again.
        if (strcasecmp(text, "GB") == 0) {
            ctx->xts_standard = 0;
        } else if (strcasecmp(text, "IEEE") == 0) {
            ctx->xts_standard = 1;
        } else {
            return KVRL_PROV_FAIL(PROV_R_FAILED_TO_SET_PARAMETER);
        }
    }
    return 1;
}

const KVRL_PARAM *aes_xts_settable_ctx_params(void *, void *) { return kAesSettable.data(); }
const KVRL_PARAM *sm4_xts_settable_ctx_params(void *, void *) { return kSm4Settable.data(); }

// True when the halves differ. When they are equal the right-hand side raises the error, and as
// the macro yields 0 the whole expression is false.
bool aes_xts_check_keys_differ(const unsigned char *key, size_t keylen) {
    const size_t half = keylen / 2;
    return !kvrl::ct::equal(key, key + half, half).as_bool() || KVRL_PROV_FAIL(PROV_R_XTS_DUPLICATED_KEYS) != 0;
}

// Set is a template argument so that the shared body reaches the cipher's own parameter setter.
// key and iv may each be null, which lets a caller supply them in separate calls.
template <class D, int (*Set)(void *, const KVRL_PARAM *)>
int xts_init(void *vctx, const unsigned char *key, size_t keylen, const unsigned char *iv, size_t ivlen,
             const KVRL_PARAM params[], bool enc) {
    XtsRecord<D> *ctx = as_xts<D>(vctx);
    if (kvrl_prov_is_running() == 0) {
        return 0;
    }
    // Has to come before the key set-up, because set_keys reads it to choose the schedule or block
    // function for the data key.
    ctx->base.encrypting = enc ? 1 : 0;
    if (iv != nullptr && kvrl_cipher_generic_initiv(&ctx->base, iv, ivlen) == 0) {
        return 0;
    }
    if (key != nullptr) {
        // set_keys splits the key with no length check of its own, so a wrong length must be
        // stopped here.
        if (keylen != ctx->base.key_len) {
            return fail(PROV_R_INVALID_KEY_LENGTH, D::kInit);
        }
        if (D::kDistinctHalves && enc && !aes_xts_check_keys_differ(key, keylen)) {
            return 0;
        }
        if (ctx->base.hw->init(&ctx->base, key, keylen) == 0) {
            return 0;
        }
        ctx->base.key_set = 1;
    }
    return Set(vctx, params);
}

// One data unit; the tweak does not advance between calls.
template <class D>
int xts_cipher(void *vctx, unsigned char *out, size_t *outl, size_t outsize, const unsigned char *in, size_t inl) {
    XtsRecord<D> *ctx = as_xts<D>(vctx);
    // 16 bytes is one block, the least that ciphertext stealing can work with. These refusals
    // raise no error; xts_stream_update adds one, the direct cipher entry does not.
    if (kvrl_prov_is_running() == 0 || ctx->xts.key1 == nullptr || ctx->xts.key2 == nullptr || !ctx->base.iv_set ||
        out == nullptr || in == nullptr || inl < 16) {
        return 0;
    }
    // Exactly 2^24 bytes, that is 2^20 blocks of 16, is still accepted; one byte more is refused.
    if (inl > kMaxDataUnit) {
        return fail(PROV_R_XTS_DATA_UNIT_IS_TOO_LARGE, D::kCipher);
    }
    // The whole unit is written at once: a capacity below it is refused
    // rather than written past.
    if (outsize < inl) {
        return fail(PROV_R_OUTPUT_BUFFER_TOO_SMALL, D::kCipher);
    }
    // The type test is settled at compile time, so AES takes the IEEE routine whatever
    // xts_standard holds. For SM4 the 0 left by the zeroed allocation selects the GB/T routine.
    const bool gb = !std::is_same_v<D, AesXts> && ctx->xts_standard == 0;
    const int r = gb ? kvrl_xts128gb_encrypt(&ctx->xts, ctx->base.iv, in, out, inl, ctx->base.encrypting)
                     : CRYPTO_xts128_encrypt(&ctx->xts, ctx->base.iv, in, out, inl, ctx->base.encrypting);
    // Both routines report success as 0, the reverse of the entries in this file.
    if (r != 0) {
        return 0;
    }
    *outl = inl;
    return 1;
}

// An update is a whole data unit, not a piece of a stream: two updates of 32 bytes are two units
// starting from the same tweak, and differ from one update of 64. A failure below gets a general
// error on top of any already raised.
template <class D>
int xts_stream_update(void *vctx, unsigned char *out, size_t *outl, size_t outsize, const unsigned char *in,
                      size_t inl) {
    if (kvrl_prov_is_running() == 0) {
        return 0;
    }
    if (outsize < inl) {
        return fail(PROV_R_OUTPUT_BUFFER_TOO_SMALL, D::kUpdate);
    }
    if (xts_cipher<D>(vctx, out, outl, outsize, in, inl) == 0) {
        return fail(PROV_R_CIPHER_OPERATION_FAILED, D::kUpdate);
    }
    return 1;
}

int xts_final(void *, unsigned char *, size_t *outl, size_t) {
    if (kvrl_prov_is_running() == 0) {
        return 0;
    }
    *outl = 0;
    return 1;
}

// The entries of each cipher, under their own names.
#define KVRL_XTS_ENTRIES(prefix, D)                                                                                   \
    int prefix##_init(void *vctx, const unsigned char *key, size_t keylen, const unsigned char *iv, size_t ivlen,     \
                      const KVRL_PARAM params[], bool enc) {                                                          \
        return xts_init<D, prefix##_set_ctx_params>(vctx, key, keylen, iv, ivlen, params, enc);                       \
    }                                                                                                                 \
    int prefix##_einit(void *vctx, const unsigned char *key, size_t keylen, const unsigned char *iv, size_t ivlen,    \
                       const KVRL_PARAM params[]) {                                                                   \
        return prefix##_init(vctx, key, keylen, iv, ivlen, params, true);                                             \
    }                                                                                                                 \
    int prefix##_dinit(void *vctx, const unsigned char *key, size_t keylen, const unsigned char *iv, size_t ivlen,    \
                       const KVRL_PARAM params[]) {                                                                   \
        return prefix##_init(vctx, key, keylen, iv, ivlen, params, false);                                            \
    }                                                                                                                 \
    int prefix##_cipher(void *vctx, unsigned char *out, size_t *outl, size_t outsize, const unsigned char *in,        \
                        size_t inl) {                                                                                 \
        return xts_cipher<D>(vctx, out, outl, outsize, in, inl);                                                      \
    }                                                                                                                 \
    int prefix##_stream_update(void *vctx, unsigned char *out, size_t *outl, size_t outsize, const unsigned char *in, \
                               size_t inl) {                                                                          \
        return xts_stream_update<D>(vctx, out, outl, outsize, in, inl);                                               \
    }

// The prefix is pasted onto _set_ctx_params, so each setter must be declared above this point.
KVRL_XTS_ENTRIES(aes_xts, AesXts)
KVRL_XTS_ENTRIES(sm4_xts, Sm4Xts)
#undef KVRL_XTS_ENTRIES

template <class D>
void *xts_dupctx(void *vctx) {
    XtsRecord<D> *src = as_xts<D>(vctx);
    if (kvrl_prov_is_running() == 0 || src == nullptr) {
        return nullptr;
    }
    // xts_copyctx can only point a copy at its own schedules, so a record whose keys lie elsewhere
    // is refused rather than silently changed.
    if ((src->xts.key1 != nullptr && src->xts.key1 != &src->ks1) ||
        (src->xts.key2 != nullptr && src->xts.key2 != &src->ks2)) {
        return nullptr;
    }
    auto *dst = static_cast<XtsRecord<D> *>(KVRL_MALLOC(sizeof(XtsRecord<D>)));
    if (dst != nullptr) {
        src->base.hw->copyctx(&dst->base, &src->base);
    }
    return dst;
}

// The size is that of the full record, not of base, so that clearing also reaches the key
// schedules behind it.
template <class D>
void xts_freectx(void *vctx) {
    if (vctx != nullptr) {
        kvrl_cipher_generic_reset_ctx(&as_xts<D>(vctx)->base);
        KVRL_CLEAR_FREE(vctx, sizeof(XtsRecord<D>));
    }
}

// Kbits counts both halves: 512 gives a key length of 64 bytes. newctx and get_params must use the
// same figures, as one fixes what a context enforces and the other what is reported without a
// context.
template <class D, size_t Kbits>
struct Xts {
    static void *newctx(void *) {
        // AES-XTS asks whether the provider runs; SM4-XTS does not.
        if (std::is_same_v<D, AesXts> && kvrl_prov_is_running() == 0) {
            return nullptr;
        }
        auto *ctx = static_cast<XtsRecord<D> *>(KVRL_ZALLOC(sizeof(XtsRecord<D>)));
        if (ctx != nullptr) {
            kvrl_cipher_generic_initkey(ctx, Kbits, 8, 128, c::kXts, c::kCustomIv, &kXtsHw<D>, nullptr);
        }
        return ctx;
    }
    static int get_params(KVRL_PARAM params[]) {
        return kvrl_cipher_generic_get_params(params, c::kXts, c::kCustomIv, Kbits, 8, 128);
    }
};

using Aes256Xts = Xts<AesXts, 512>;
using Aes128Xts = Xts<AesXts, 256>;
using Sm4XtsM = Xts<Sm4Xts, 256>;

// The table of an XTS cipher X over the description D, whose entries
// start with prefix.
#define KVRL_XTS_TABLE(X, D, prefix)                                                 \
    c::algorithm<X>({.einit = prefix##_einit,                                        \
                     .dinit = prefix##_dinit,                                        \
                     .update = prefix##_stream_update,                               \
                     .final = xts_final,                                             \
                     .cipher = prefix##_cipher,                                      \
                     .freectx = xts_freectx<D>,                                      \
                     .dupctx = xts_dupctx<D>,                                        \
                     .get_ctx_params = kvrl_cipher_generic_get_ctx_params,           \
                     .set_ctx_params = prefix##_set_ctx_params,                      \
                     .gettable_ctx_params = kvrl_cipher_generic_gettable_ctx_params, \
                     .settable_ctx_params = prefix##_settable_ctx_params})
// A template because both AES key sizes share these entries and differ in the newctx and
// get_params that X brings.
template <class X>
constexpr c::Entries kAesXts = KVRL_XTS_TABLE(X, AesXts, aes_xts);
constexpr c::Entries kSm4Xts = KVRL_XTS_TABLE(Sm4XtsM, Sm4Xts, sm4_xts);
#undef KVRL_XTS_TABLE

}  // namespace

extern "C" {
KVRL_CIPHER_DISPATCH_TABLE(kvrl_aes256xts_functions, kAesXts<Aes256Xts>);
KVRL_CIPHER_DISPATCH_TABLE(kvrl_aes128xts_functions, kAesXts<Aes128Xts>);
KVRL_CIPHER_DISPATCH_TABLE(kvrl_sm4128xts_functions, kSm4Xts);
}
