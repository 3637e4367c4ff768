// The GCM and CCM ciphers: AES, ARIA and SM4 plugged into the GCM and CCM
// engines.  Both engines run the block cipher forward only (the encryption
// schedule) in both directions.
#include "cipher_aes.h"
#include "cipher_block128.h"
#include "cipher_generic.h"
#include "cipher_tables.h"
#include "ciphercommon_ccm.h"
#include "ciphercommon_gcm.h"

#include "internal/aes.h"
#include "internal/cpu.h"
#include "internal/err.h"
#include "internal/evp.h"
#include "internal/modes.h"

namespace {

namespace c = kvrl::ciphers;

// The engine's context followed by the AES key schedule it works from. base has to stay the first
// member, because the shared GCM code passes a PROV_GCM_CTX pointer around and
// kvrl_aes_gcm_hw_initkey casts that pointer back to the whole record.
struct PROV_AES_GCM_CTX {
    PROV_GCM_CTX base;
    alignas(8) AES_KEY ks;
};

// Same layout rule as the GCM record: kvrl_cipher_set_ccm_aes_initkey reaches ks by casting the
// base pointer.
struct PROV_AES_CCM_CTX {
    PROV_CCM_CTX base;
    alignas(8) AES_KEY ks;
};

// The key schedule routine on the key into ks; the vector and bitsliced
// setters check nothing, so the lengths the table family's setter refuses
// are refused here for them too.
bool aes_key(AES_KEY *ks, const unsigned char *key, size_t keylen,
             int (*set_key)(const unsigned char *, int, AES_KEY *)) {
    // A 16-byte key gives 128 bits, 24 gives 192 and 32 gives 256. A 20-byte key gives 160 and is
    // refused before set_key runs, since the || stops at the length test.
    const int bits = static_cast<int>(keylen * 8);
    if ((bits != 128 && bits != 192 && bits != 256) || set_key(key, bits, ks) < 0) {
        KVRL_RAISE(ERR_LIB_PROV, PROV_R_KEY_SETUP_FAILED);
        return false;
    }
    return true;
}

// Expands the key into the record's own ks, then points the engine at that schedule rather than at
// the caller's key, which is not needed afterwards. A refused key returns 0 before the engine,
// ctr_fn or key_set is touched.
int kvrl_aes_gcm_hw_initkey(PROV_GCM_CTX *ctx, const unsigned char *key, size_t keylen,
                            int (*set_key)(const unsigned char *, int, AES_KEY *), block128_f block, ctr128_f ctr) {
    auto *actx = reinterpret_cast<PROV_AES_GCM_CTX *>(ctx);
    if (!aes_key(&actx->ks, key, keylen, set_key)) {
        return 0;
    }
    CRYPTO_gcm128_init(&ctx->gcm, &actx->ks, block);
    // May be null: aes_gcm_cipher_update tests this field to choose between the block path and the
    // counter path.
    ctx->ctr_fn = ctr;
    ctx->key_set = 1;
    return 1;
}

// The form of the block modes (for_modes); the counter routine only where
// the form has one, the bitsliced form's, without which that form is too
// slow to use.
int aes_gcm_initkey(PROV_GCM_CTX *ctx, const unsigned char *key, size_t keylen) {
    // The setter, the block routine and the counter routine are taken from one form, because a
    // schedule laid out by one form's setter need not suit another form's routines.
    const kvrl::aes::Form &f = kvrl::aes::for_modes(kvrl_cpu_caps());
    return kvrl_aes_gcm_hw_initkey(ctx, key, keylen, f.set_encrypt_key, f.encrypt, f.ctr);
}

int aes_gcm_cipher_update(PROV_GCM_CTX *ctx, const unsigned char *in, size_t len, unsigned char *out) {
    int r;
    if (ctx->ctr_fn == nullptr) {
        // The engine returns 0 for success while the provider's functions return 1, so both paths
        // turn the result round before returning it.
        r = ctx->encrypting ? CRYPTO_gcm128_encrypt(&ctx->gcm, in, out, len)
                            : CRYPTO_gcm128_decrypt(&ctx->gcm, in, out, len);
        return r == 0 ? 1 : 0;
    }
    r = ctx->encrypting ? CRYPTO_gcm128_encrypt_ctr32(&ctx->gcm, in, out, len, ctx->ctr_fn)
                        : CRYPTO_gcm128_decrypt_ctr32(&ctx->gcm, in, out, len, ctx->ctr_fn);
    return r == 0 ? 1 : 0;
}

// Filled by position, so the order has to follow PROV_GCM_HW. Key set-up and update are specific
// to AES; the other four routines are the shared GCM ones.
constexpr PROV_GCM_HW kAesGcmHw = {aes_gcm_initkey,       kvrl_gcm_setiv,        kvrl_gcm_aad_update,
                                   aes_gcm_cipher_update, kvrl_gcm_cipher_final, kvrl_gcm_one_shot};

// constexpr because AesGcmBody uses the returned address as a template argument.
constexpr const PROV_GCM_HW *kvrl_prov_aes_hw_gcm() { return &kAesGcmHw; }

// The CCM counterpart of kvrl_aes_gcm_hw_initkey, with one bulk routine per direction in place of
// a counter routine.
int kvrl_cipher_set_ccm_aes_initkey(PROV_CCM_CTX *ctx, const unsigned char *key, size_t keylen,
                                    int (*set_key)(const unsigned char *, int, AES_KEY *), block128_f block,
                                    ccm128_f enc, ccm128_f dec) {
    auto *actx = reinterpret_cast<PROV_AES_CCM_CTX *>(ctx);
    if (!aes_key(&actx->ks, key, keylen, set_key)) {
        return 0;
    }
    // The engine is set up with the values ctx->m and ctx->l hold at this moment, so they have to
    // be in place before the key is.
    CRYPTO_ccm128_init(&ctx->ccm, static_cast<unsigned>(ctx->m), static_cast<unsigned>(ctx->l), &actx->ks, block);
    ctx->key_set = 1;
    // The direction is settled here, once per key set-up, so ctx->encrypting has to be right
    // before this call. When the caller passes null for both routines, as ccm_generic_aes_initkey
    // does, the field is null in either direction.
    ctx->ccm_stream_fn = ctx->encrypting ? enc : dec;
    return 1;
}

// Unlike the GCM version this takes only the setter and the block routine from the form; f.ctr is
// not used for CCM.
int ccm_generic_aes_initkey(PROV_CCM_CTX *ctx, const unsigned char *key, size_t keylen) {
    const kvrl::aes::Form &f = kvrl::aes::for_modes(kvrl_cpu_caps());
    return kvrl_cipher_set_ccm_aes_initkey(ctx, key, keylen, f.set_encrypt_key, f.encrypt, nullptr, nullptr);
}

constexpr PROV_CCM_HW kAesCcmHw = {ccm_generic_aes_initkey,       kvrl_ccm_generic_setiv,
                                   kvrl_ccm_generic_setaad,       kvrl_ccm_generic_auth_encrypt,
                                   kvrl_ccm_generic_auth_decrypt, kvrl_ccm_generic_gettag};

constexpr const PROV_CCM_HW *kvrl_prov_aes_hw_ccm() { return &kAesCcmHw; }

// The AEAD modules' shared functions over their record R (base, ks) and
// their engine's set-up.
template <class R>
void *new_record() {
    if (kvrl_prov_is_running() == 0) {
        return nullptr;
    }
    // The record starts as zero bytes, and the engine's newctx fills in base afterwards. Callers
    // get null both when the provider is not running and when memory runs out.
    return KVRL_ZALLOC(sizeof(R));
}

// R must be the type the record was allocated as: its size covers the key schedule behind base, so
// that is wiped along with the context. Null is accepted and ignored.
template <class R>
void free_record(void *vctx) {
    if (vctx != nullptr) {
        KVRL_CLEAR_FREE(vctx, sizeof(R));
    }
}

// Copies the record byte for byte, then lets fix correct the pointers that aim into the record
// itself. Without that step the copy's engine would go on using the source's schedule and would be
// left with a dangling pointer once the source is freed.
template <class R, class Fix>
void *dup_record(void *vctx, Fix fix) {
    if (kvrl_prov_is_running() == 0 || vctx == nullptr) {
        return nullptr;
    }
    auto *dst = static_cast<R *>(KVRL_MALLOC(sizeof(R)));
    if (dst != nullptr) {
        std::memcpy(dst, vctx, sizeof(R));
        fix(dst);
    }
    return dst;
}

// The other ciphers' records and key set-up, from their descriptions.
template <class D>
struct GcmRecord {
    // First for the same reason as in the AES records: gcm_initkey casts a PROV_GCM_CTX pointer to
    // GcmRecord<D>.
    PROV_GCM_CTX base;
    alignas(8) typename D::Key ks;
};
template <class D>
struct CcmRecord {
    // First, because ccm_initkey casts in the same way.
    PROV_CCM_CTX base;
    alignas(8) typename D::Key ks;
};

// Key set-up for a cipher described by D, which supplies the schedule type, the setter and the
// block routine. D::set_key reports failure as false, whereas the AES setters use a negative
// number. Its last argument is the same for encryption and decryption, since the engine needs only
// the forward cipher.
template <class D>
int gcm_initkey(PROV_GCM_CTX *ctx, const unsigned char *key, size_t keylen) {
    auto *rec = reinterpret_cast<GcmRecord<D> *>(ctx);
    if (!D::set_key(&rec->ks, key, keylen, false)) {
        KVRL_RAISE(ERR_LIB_PROV, PROV_R_KEY_SETUP_FAILED);
        return 0;
    }
    CRYPTO_gcm128_init(&ctx->gcm, &rec->ks, D::kEncrypt);
    // No counter routine is given for these ciphers; their table kGcmHw uses the shared
    // kvrl_gcm_cipher_update instead of the AES one.
    ctx->ctr_fn = nullptr;
    ctx->key_set = 1;
    return 1;
}

// Follows gcm_initkey step for step, but the engine also takes ctx->m and ctx->l, which have to be
// set beforehand.
template <class D>
int ccm_initkey(PROV_CCM_CTX *ctx, const unsigned char *key, size_t keylen) {
    auto *rec = reinterpret_cast<CcmRecord<D> *>(ctx);
    if (!D::set_key(&rec->ks, key, keylen, false)) {
        KVRL_RAISE(ERR_LIB_PROV, PROV_R_KEY_SETUP_FAILED);
        return 0;
    }
    CRYPTO_ccm128_init(&ctx->ccm, static_cast<unsigned>(ctx->m), static_cast<unsigned>(ctx->l), &rec->ks, D::kEncrypt);
    ctx->ccm_stream_fn = nullptr;
    ctx->key_set = 1;
    return 1;
}

// One table per description D. It differs from kAesGcmHw in the key set-up and the update routine
// alone.
template <class D>
constexpr PROV_GCM_HW kGcmHw = {gcm_initkey<D>,         kvrl_gcm_setiv,        kvrl_gcm_aad_update,
                                kvrl_gcm_cipher_update, kvrl_gcm_cipher_final, kvrl_gcm_one_shot};
// The CCM table per description; apart from the key set-up it holds the same routines as
// kAesCcmHw.
template <class D>
constexpr PROV_CCM_HW kCcmHw = {ccm_initkey<D>,
                                kvrl_ccm_generic_setiv,
                                kvrl_ccm_generic_setaad,
                                kvrl_ccm_generic_auth_encrypt,
                                kvrl_ccm_generic_auth_decrypt,
                                kvrl_ccm_generic_gettag};

// A GCM cipher over record R (base, ks) and routine table Hw.
template <class R, const PROV_GCM_HW *Hw, size_t Kbits>
struct Gcm {
    static void *newctx(void *provctx) {
        void *ctx = new_record<R>();
        if (ctx != nullptr) {
            // Runs on the zeroed record and ties it to Kbits and the routine table Hw. It is
            // skipped when the allocation failed, and the caller then receives null.
            kvrl_gcm_initctx(provctx, static_cast<PROV_GCM_CTX *>(ctx), Kbits, Hw);
        }
        return ctx;
    }
    static int get_params(KVRL_PARAM params[]) {
        return kvrl_cipher_generic_get_params(params, c::kGcm, c::kAead | c::kCustomIv, Kbits, 8, 96);
    }
    static void freectx(void *vctx) { free_record<R>(vctx); }
    static void *dupctx(void *vctx) {
        return dup_record<R>(vctx, [](R *d) {
            // A null key pointer means no key has been set, and the copy keeps it null. Otherwise
            // the pointer still aims at the source's ks and is moved to the copy's.
            if (d->base.gcm.key != nullptr) {
                d->base.gcm.key = &d->ks;
            }
        });
    }
};

template <class R, const PROV_CCM_HW *Hw, size_t Kbits>
struct Ccm {
    // The provider context is not used here: kvrl_ccm_initctx, unlike kvrl_gcm_initctx, does not
    // take it.
    static void *newctx(void *) {
        void *ctx = new_record<R>();
        if (ctx != nullptr) {
            kvrl_ccm_initctx(static_cast<PROV_CCM_CTX *>(ctx), Kbits, Hw);
        }
        return ctx;
    }
    static int get_params(KVRL_PARAM params[]) {
        return kvrl_cipher_generic_get_params(params, c::kCcm, c::kAead | c::kCustomIv, Kbits, 8, 96);
    }
    static void freectx(void *vctx) { free_record<R>(vctx); }
    static void *dupctx(void *vctx) {
        // Set without a null test, so a copy of an unkeyed record gets a pointer to its own ks
        // too; key_set is copied unchanged.
        return dup_record<R>(vctx, [](R *d) { d->base.ccm.key = &d->ks; });
    }
};

// KVRL_AES_AEAD builds this name from the mode, as it does the other free and duplicate functions
// here, so renaming one means changing the macro.
void aes_gcm_freectx(void *vctx) { free_record<PROV_AES_GCM_CTX>(vctx); }

// The copy's key pointer, when set, aims at the copy's own schedule.
void *aes_gcm_dupctx(void *vctx) {
    return dup_record<PROV_AES_GCM_CTX>(vctx, [](PROV_AES_GCM_CTX *d) {
        if (d->base.gcm.key != nullptr) {
            d->base.gcm.key = &d->ks;
        }
    });
}

void aes_ccm_freectx(void *vctx) { free_record<PROV_AES_CCM_CTX>(vctx); }

// Repeats Ccm's dupctx as a named function for the macro to refer to.
void *aes_ccm_dupctx(void *vctx) {
    return dup_record<PROV_AES_CCM_CTX>(vctx, [](PROV_AES_CCM_CTX *d) { d->base.ccm.key = &d->ks; });
}

// The entries of one AES-GCM or AES-CCM cipher for the engines' tables:
// its own new-context and get-parameters functions and the shared free
// and duplicate.
template <void *(*New)(void *), int (*GetParams)(KVRL_PARAM[]), void (*Free)(void *), void *(*Dup)(void *)>
struct AesAead {
    // The four names match the static functions of Gcm and Ccm, so kGcm and kCcm can take either
    // kind of type.
    static constexpr auto newctx = New;
    static constexpr auto get_params = GetParams;
    static constexpr auto freectx = Free;
    static constexpr auto dupctx = Dup;
};

// Each cipher's new-context and get-parameters functions, named after the
// cipher (aes_128_gcm_newctx, aes_128_gcm_get_params), over the engine's
// shared bodies; Entries names the cipher's AesAead.
#define KVRL_AES_AEAD(Entries, kbits, lcmode, Body)                                                   \
    void *aes_##kbits##_##lcmode##_newctx(void *provctx) { return Body::newctx(provctx); }            \
    int aes_##kbits##_##lcmode##_get_params(KVRL_PARAM params[]) { return Body::get_params(params); } \
    using Entries = AesAead<aes_##kbits##_##lcmode##_newctx, aes_##kbits##_##lcmode##_get_params,     \
                            aes_##lcmode##_freectx, aes_##lcmode##_dupctx>

// AES shares one record type and one routine table over the three key sizes; K alone differs.
template <size_t K>
using AesGcmBody = Gcm<PROV_AES_GCM_CTX, kvrl_prov_aes_hw_gcm(), K>;
template <size_t K>
using AesCcmBody = Ccm<PROV_AES_CCM_CTX, kvrl_prov_aes_hw_ccm(), K>;

// Defines aes_256_gcm_newctx and aes_256_gcm_get_params, and makes Aes256Gcm the type that joins
// them with aes_gcm_freectx and aes_gcm_dupctx.
KVRL_AES_AEAD(Aes256Gcm, 256, gcm, AesGcmBody<256>);
KVRL_AES_AEAD(Aes192Gcm, 192, gcm, AesGcmBody<192>);
KVRL_AES_AEAD(Aes128Gcm, 128, gcm, AesGcmBody<128>);
KVRL_AES_AEAD(Aes256Ccm, 256, ccm, AesCcmBody<256>);
KVRL_AES_AEAD(Aes192Ccm, 192, ccm, AesCcmBody<192>);
KVRL_AES_AEAD(Aes128Ccm, 128, ccm, AesCcmBody<128>);

#undef KVRL_AES_AEAD

// The non-AES ciphers use the Gcm body directly, with the record and the table both generated from
// the same D, so gcm_initkey's cast matches the record that was allocated.
template <class D, size_t K>
using OtherGcm = Gcm<GcmRecord<D>, &kGcmHw<D>, K>;
template <class D, size_t K>
using OtherCcm = Ccm<CcmRecord<D>, &kCcmHw<D>, K>;

using Aria256Gcm = OtherGcm<c::AriaDesc, 256>;
using Aria192Gcm = OtherGcm<c::AriaDesc, 192>;
using Aria128Gcm = OtherGcm<c::AriaDesc, 128>;
using Aria256Ccm = OtherCcm<c::AriaDesc, 256>;
using Aria192Ccm = OtherCcm<c::AriaDesc, 192>;
using Aria128Ccm = OtherCcm<c::AriaDesc, 128>;
using Sm4Gcm = OtherGcm<c::Sm4Desc, 128>;
using Sm4Ccm = OtherCcm<c::Sm4Desc, 128>;

// Joins the functions particular to M with the entries common to the GCM ciphers.
template <class M>
constexpr c::Entries kGcm = c::algorithm<M>(kGcmEntries);
template <class M>
constexpr c::Entries kCcm = c::algorithm<M>(kCcmEntries);

}  // namespace

// clang-format off
extern "C" {
// The tables have C linkage and sit outside the unnamed namespace, so other parts of the provider
// can refer to them by name.
KVRL_CIPHER_DISPATCH_TABLE(kvrl_aes256gcm_functions, kGcm<Aes256Gcm>);
KVRL_CIPHER_DISPATCH_TABLE(kvrl_aes192gcm_functions, kGcm<Aes192Gcm>);
KVRL_CIPHER_DISPATCH_TABLE(kvrl_aes128gcm_functions, kGcm<Aes128Gcm>);
KVRL_CIPHER_DISPATCH_TABLE(kvrl_aes256ccm_functions, kCcm<Aes256Ccm>);
KVRL_CIPHER_DISPATCH_TABLE(kvrl_aes192ccm_functions, kCcm<Aes192Ccm>);
KVRL_CIPHER_DISPATCH_TABLE(kvrl_aes128ccm_functions, kCcm<Aes128Ccm>);
KVRL_CIPHER_DISPATCH_TABLE(kvrl_aria256gcm_functions, kGcm<Aria256Gcm>);
KVRL_CIPHER_DISPATCH_TABLE(kvrl_aria192gcm_functions, kGcm<Aria192Gcm>);
KVRL_CIPHER_DISPATCH_TABLE(kvrl_aria128gcm_functions, kGcm<Aria128Gcm>);
KVRL_CIPHER_DISPATCH_TABLE(kvrl_aria256ccm_functions, kCcm<Aria256Ccm>);
KVRL_CIPHER_DISPATCH_TABLE(kvrl_aria192ccm_functions, kCcm<Aria192Ccm>);
KVRL_CIPHER_DISPATCH_TABLE(kvrl_aria128ccm_functions, kCcm<Aria128Ccm>);
KVRL_CIPHER_DISPATCH_TABLE(kvrl_sm4128gcm_functions, kGcm<Sm4Gcm>);
KVRL_CIPHER_DISPATCH_TABLE(kvrl_sm4128ccm_functions, kCcm<Sm4Ccm>);
}
// clang-format on
