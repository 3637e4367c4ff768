// The Microsoft key encoders: "output=msblob" writes an RSA or DSA key as
// a PUBLICKEYBLOB or PRIVATEKEYBLOB, "output=pvk" a private key as a PVK
// file, encrypted with a passphrase unless the context's "encrypt-level"
// says 0.  The byte layouts are crypto/pem/pvkfmt.cpp's writers; these
// encoders pick the blob kind from the selection and hand the passphrase
// source over.
//
// Both report 1 when the whole blob or file was written and 0 otherwise
// (the writers answer a byte count or -1; that is the writers' contract,
// not an encoder's).
#include <kovrel/bio.h>
#include <kovrel/encoder.h>
#include <kovrel/err.h>
#include <kovrel/pem.h>

#include "internal/dsa.h"
#include "internal/err.h"
#include "internal/evp_pkey.h"
#include "internal/handout.h"
#include "internal/mem.h"
#include "internal/owned.h"
#include "internal/param_decode.h"
#include "internal/passphrase.h"
#include "internal/rsa.h"
#include "endecoder_common.h"
#include "pkey_tables.h"
#include "text_blob_encoders.h"

namespace {

// The PVK encryption levels: none, weak (40-bit RC4 key), strong.
constexpr int kPvkStrong = 2;
// The one name the settable list offers and the decoder matches. Callers pass it as text, so a
// change here breaks them.
constexpr char kEncryptLevel[] = "encrypt-level";

// Per-operation state shared by the blob and PVK encoders. The blob path reads only provctx; the
// level and passphrase data matter to the PVK path alone.
struct key2ms_ctx {
    PROV_CTX *provctx;
    int32_t pvk_encr_level;
    // Embedded rather than pointed to, so it starts zero-filled with the context and has to be
    // cleared before the context's memory goes.
    kvrl_passphrase_data pwdata;
};

// How a key of the row's type joins a key object.
using SetKey = int (*)(EVP_PKEY *pkey, void *key);
// These two adapters give the typed setters one common signature, so key_object can serve both key
// types. The cast is right only if the dispatch table pairs the encoder with the matching key
// management.
int set_rsa(EVP_PKEY *pkey, void *key) { return EVP_PKEY_set1_RSA_inner(pkey, static_cast<RSA *>(key)); }
int set_dsa(EVP_PKEY *pkey, void *key) { return EVP_PKEY_set1_DSA_inner(pkey, static_cast<DSA *>(key)); }

// Wraps a bare provider key in a fresh key object, because the writers take an EVP_PKEY. Null
// stands for both failures, no object and a refused key, so callers need one test.
kvrl::own::Pkey key_object(const void *key, SetKey set) {
    kvrl::own::Pkey pkey(EVP_PKEY_new());
    // The setter takes a non-const pointer, hence the const_cast. A refused key drops the empty
    // object here instead of letting a writer see it.
    if (pkey != nullptr && set(pkey.get(), const_cast<void *>(key)) == 0) {
        pkey.reset();
    }
    return pkey;
}

void *key2ms_newctx(void *provctx) {
    auto *ctx = static_cast<key2ms_ctx *>(KVRL_ZALLOC(sizeof(key2ms_ctx)));
    if (ctx != nullptr) {
        ctx->provctx = static_cast<PROV_CTX *>(provctx);
        // Zeroed memory would mean level 0, no encryption. Setting the strong level here makes
        // encryption the default, and plain output something the caller has to ask for.
        ctx->pvk_encr_level = kPvkStrong;
    }
    return ctx;
}

void key2ms_freectx(void *vctx) {
    auto *ctx = static_cast<key2ms_ctx *>(vctx);
    if (ctx != nullptr) {
        // Must come before the free: pwdata lives inside the context, and whatever it holds would
        // be out of reach afterwards.
        kvrl_pw_clear_passphrase_data(&ctx->pwdata);
        KVRL_FREE(ctx);
    }
}

// One bit of the key-pair mask is enough. The PVK tables use this same answer, so key2pvk_encode
// makes its own stricter test for the private bit.
int key2ms_does_selection(void *, int selection) { return (selection & KVRL_KEYMGMT_SELECT_KEYPAIR) != 0 ? 1 : 0; }

// One table drives both the advertised parameter list and the decoding, so a field added here
// shows up in both.
constexpr kvrl::params::Field<key2ms_ctx> kPvkSettable[] = {
    kvrl::params::field<&key2ms_ctx::pvk_encr_level>(kEncryptLevel, KVRL_PARAM_SIGNED_INTEGER),
};
constexpr auto kPvkSettableList = kvrl::params::describe(kPvkSettable);

const KVRL_PARAM *key2pvk_settable_ctx_params(void *) { return kPvkSettableList.data(); }

// The level is kept as given; the PVK writer says what it means.
int key2pvk_set_ctx_params(void *vctx, const KVRL_PARAM params[]) {
    auto *ctx = static_cast<key2ms_ctx *>(vctx);
    // A null context and a failed decode both answer 0.
    return ctx != nullptr && kvrl::params::decode(params, kPvkSettable, *ctx) ? 1 : 0;
}

// The key management is a template argument because the dispatch entry's signature has no place
// for it. Each instance imports keys of one type.
template <const KVRL_DISPATCH *Keymgmt>
void *key2ms_import_object(void *vctx, int selection, const KVRL_PARAM params[]) {
    auto *ctx = static_cast<key2ms_ctx *>(vctx);
    return ctx != nullptr ? kvrl_prov_import_key(Keymgmt, ctx->provctx, selection, params) : nullptr;
}

// Has to be instantiated with the same key management as the import, so that a key is released by
// the code that made it.
template <const KVRL_DISPATCH *Keymgmt>
void key2ms_free_object(void *key) {
    kvrl_prov_free_key(Keymgmt, key);
}

// A public blob for a selection whose first key part is the public key,
// a private one when it names the private key.
int key2msblob_encode(key2ms_ctx *ctx, KVRL_CORE_BIO *cout, const void *key, int selection, SetKey set) {
    // The private bit wins: a selection naming both private and public parts yields a private
    // blob.
    const bool priv = (selection & KVRL_KEYMGMT_SELECT_PRIVATE_KEY) != 0;
    if (!priv && (selection & KVRL_KEYMGMT_SELECT_PUBLIC_KEY) == 0) {
        return 0;
    }
    kvrl::own::Pkey pkey = key_object(key, set);
    if (pkey == nullptr) {
        return 0;
    }
    // Opened only after the selection and key have passed, so those failures write nothing. The
    // owner releases the wrapper on every return.
    kvrl::own::Bio out(kvrl_bio_new_from_core_bio(ctx->provctx, cout));
    if (out == nullptr) {
        return 0;
    }
    const int written = priv ? i2b_PrivateKey_bio(out.get(), pkey.get()) : i2b_PublicKey_bio(out.get(), pkey.get());
    // Turns the byte count into the encoder's answer: 276 becomes 1, while 0 and -1 become 0.
    return written > 0 ? 1 : 0;
}

// Writes the private key through the PVK writer, which gets the level and passphrase source from
// the context. A selection without the private bit ends with 0 before anything is built.
int key2pvk_encode(key2ms_ctx *ctx, KVRL_CORE_BIO *cout, const void *key, int selection, KVRL_PASSPHRASE_CALLBACK cb,
                   void *cbarg, SetKey set) {
    if ((selection & KVRL_KEYMGMT_SELECT_PRIVATE_KEY) == 0) {
        return 0;
    }
    kvrl::own::Pkey pkey = key_object(key, set);
    if (pkey == nullptr) {
        return 0;
    }
    // Has to precede the writer, which is handed pwdata as the argument of its passphrase
    // callback. With no callback given, pwdata stays as the context already had it.
    if (cb != nullptr && !kvrl_pw_set_kvrl_passphrase_cb(&ctx->pwdata, cb, cbarg)) {
        return 0;
    }
    kvrl::own::Bio out(kvrl_bio_new_from_core_bio(ctx->provctx, cout));
    if (out == nullptr) {
        return 0;
    }
    const int written = i2b_PVK_bio_ex(out.get(), pkey.get(), ctx->pvk_encr_level, kvrl_pw_pvk_passphrase_cb,
                                       &ctx->pwdata, kvrl_prov_ctx_get0_libctx(ctx->provctx), nullptr);
    return written > 0 ? 1 : 0;
}

// The checks every Microsoft key encoder starts with; null when the call
// ends there (with 0).
key2ms_ctx *key2ms_start(const char *name, void *vctx, const void *key, const KVRL_PARAM key_abstract[]) {
    // Only a real key object can be encoded, not a parameter description of one. This case raises
    // an error under the calling encoder's name; a null key or context ends quietly.
    if (key_abstract != nullptr) {
        kvrl_err_raise(ERR_LIB_PROV, ERR_R_PASSED_INVALID_ARGUMENT, __FILE__, __LINE__, name, nullptr);
        return nullptr;
    }
    return key != nullptr ? static_cast<key2ms_ctx *>(vctx) : nullptr;
}

// The four encode entries differ only in the name reported, the setter and the shared routine
// called. The blob entries leave the passphrase arguments unnamed, as blobs are never encrypted
// here.
int rsa2msblob_encode(void *vctx, KVRL_CORE_BIO *cout, const void *key, const KVRL_PARAM key_abstract[], int selection,
                      KVRL_PASSPHRASE_CALLBACK, void *) {
    key2ms_ctx *ctx = key2ms_start("rsa2msblob_encode", vctx, key, key_abstract);
    return ctx != nullptr ? key2msblob_encode(ctx, cout, key, selection, set_rsa) : 0;
}

int dsa2msblob_encode(void *vctx, KVRL_CORE_BIO *cout, const void *key, const KVRL_PARAM key_abstract[], int selection,
                      KVRL_PASSPHRASE_CALLBACK, void *) {
    key2ms_ctx *ctx = key2ms_start("dsa2msblob_encode", vctx, key, key_abstract);
    return ctx != nullptr ? key2msblob_encode(ctx, cout, key, selection, set_dsa) : 0;
}

int rsa2pvk_encode(void *vctx, KVRL_CORE_BIO *cout, const void *key, const KVRL_PARAM key_abstract[], int selection,
                   KVRL_PASSPHRASE_CALLBACK cb, void *cbarg) {
    key2ms_ctx *ctx = key2ms_start("rsa2pvk_encode", vctx, key, key_abstract);
    return ctx != nullptr ? key2pvk_encode(ctx, cout, key, selection, cb, cbarg, set_rsa) : 0;
}

int dsa2pvk_encode(void *vctx, KVRL_CORE_BIO *cout, const void *key, const KVRL_PARAM key_abstract[], int selection,
                   KVRL_PASSPHRASE_CALLBACK cb, void *cbarg) {
    key2ms_ctx *ctx = key2ms_start("dsa2pvk_encode", vctx, key, key_abstract);
    return ctx != nullptr ? key2pvk_encode(ctx, cout, key, selection, cb, cbarg, set_dsa) : 0;
}

}  // namespace

// The stem is pasted into both the table name and the encode function: rsa gives
// kvrl_rsa_to_msblob_encoder_functions and rsa2msblob_encode. No parameter entries, since the blob
// path reads no settings.
#define KVRL_KEY2MSBLOB_TABLE(stem, keymgmt)                                                                   \
    KVRL_DISPATCH_TABLE(kvrl_##stem##_to_msblob_encoder_functions, (KVRL_FUNC_ENCODER_NEWCTX, &key2ms_newctx), \
                        (KVRL_FUNC_ENCODER_FREECTX, &key2ms_freectx),                                          \
                        (KVRL_FUNC_ENCODER_DOES_SELECTION, &key2ms_does_selection),                            \
                        (KVRL_FUNC_ENCODER_IMPORT_OBJECT, &key2ms_import_object<keymgmt>),                     \
                        (KVRL_FUNC_ENCODER_FREE_OBJECT, &key2ms_free_object<keymgmt>),                         \
                        (KVRL_FUNC_ENCODER_ENCODE, &stem##2msblob_encode))
// Same as the blob table plus the two parameter entries, which make the encryption level settable.
#define KVRL_KEY2PVK_TABLE(stem, keymgmt)                                                                   \
    KVRL_DISPATCH_TABLE(kvrl_##stem##_to_pvk_encoder_functions, (KVRL_FUNC_ENCODER_NEWCTX, &key2ms_newctx), \
                        (KVRL_FUNC_ENCODER_FREECTX, &key2ms_freectx),                                       \
                        (KVRL_FUNC_ENCODER_SETTABLE_CTX_PARAMS, &key2pvk_settable_ctx_params),              \
                        (KVRL_FUNC_ENCODER_SET_CTX_PARAMS, &key2pvk_set_ctx_params),                        \
                        (KVRL_FUNC_ENCODER_DOES_SELECTION, &key2ms_does_selection),                         \
                        (KVRL_FUNC_ENCODER_IMPORT_OBJECT, &key2ms_import_object<keymgmt>),                  \
                        (KVRL_FUNC_ENCODER_FREE_OBJECT, &key2ms_free_object<keymgmt>),                      \
                        (KVRL_FUNC_ENCODER_ENCODE, &stem##2pvk_encode))
KVRL_KEY2MSBLOB_TABLE(rsa, kvrl_rsa_keymgmt_functions);
KVRL_KEY2MSBLOB_TABLE(dsa, kvrl_dsa_keymgmt_functions);
KVRL_KEY2PVK_TABLE(rsa, kvrl_rsa_keymgmt_functions);
KVRL_KEY2PVK_TABLE(dsa, kvrl_dsa_keymgmt_functions);
#undef KVRL_KEY2MSBLOB_TABLE
#undef KVRL_KEY2PVK_TABLE
