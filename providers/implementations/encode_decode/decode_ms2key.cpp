// The decoders of the Microsoft key formats: "MSBLOBtoRSA" and
// "MSBLOBtoDSA" ("input=msblob") read a PUBLICKEYBLOB or PRIVATEKEYBLOB,
// "PVKtoRSA" and "PVKtoDSA" ("input=pvk") a PVK file, encrypted or not.
// The layouts are crypto/pem/pvkfmt.cpp's; these decoders read the input
// through the core BIO, pick the key kind the selection asks for and hand
// the key over by reference, as the DER-to-key decoders do (the key
// management's load takes it).
//
// Input that is not for the row (another key type, a header that does not
// parse) gives 1 with no object and no error, so that the chain's other
// decoders can try; a missing or wrong PVK passphrase stops the whole
// decoding (0) with the PEM error on the queue.
#include <kovrel/bio.h>
#include <kovrel/decoder.h>
#include <kovrel/err.h>
#include <kovrel/pem.h>

#include "internal/bridge.h"
#include "internal/dispatch_table.h"
#include "internal/dsa.h"
#include "internal/err.h"
#include "internal/handout.h"
#include "internal/mem.h"
#include "internal/owned.h"
#include "internal/passphrase.h"
#include "internal/pem.h"
#include "internal/rsa.h"
#include "decoder_tables.h"
#include "pkey_tables.h"

#include <cstring>

namespace {

using kvrl::call_app;

constexpr int kNidRsa = 6, kNidDsa = 116;
constexpr int kEverything = 0x87;
constexpr unsigned kBlobHeaderLength = 16;
// The largest blob body read: a 16,384-bit RSA private key needs 10,244.
constexpr unsigned kMaxBlobBody = 102400;

using BlobReader = void *(*)(const unsigned char **in, unsigned bitlen, int ispub);
using PvkReader = void *(*)(BIO *in, pem_password_cb *cb, void *u, KVRL_LIB_CTX *libctx, const char *propq);
using Adjust = void (*)(void *key, KVRL_LIB_CTX *libctx);
using FreeKey = void (*)(void *key);

struct msblob2key_desc {
    int nid;
    const char *keytype;
    const KVRL_DISPATCH *keymgmt;
    BlobReader read_private, read_public;
    Adjust adjust;
    FreeKey free_key;
};

struct pvk2key_desc {
    int nid;
    const char *keytype;
    const KVRL_DISPATCH *keymgmt;
    PvkReader read_private;
    Adjust adjust;
    FreeKey free_key;
};

void *rsa_blob(const unsigned char **in, unsigned bitlen, int ispub) {
    return kvrl_b2i_RSA_after_header(in, bitlen, ispub);
}
void *dsa_blob(const unsigned char **in, unsigned bitlen, int ispub) {
    return kvrl_b2i_DSA_after_header(in, bitlen, ispub);
}
void *rsa_pvk(BIO *in, pem_password_cb *cb, void *u, KVRL_LIB_CTX *libctx, const char *propq) {
    return b2i_RSA_PVK_bio_ex(in, cb, u, libctx, propq);
}
void *dsa_pvk(BIO *in, pem_password_cb *cb, void *u, KVRL_LIB_CTX *libctx, const char *propq) {
    return b2i_DSA_PVK_bio_ex(in, cb, u, libctx, propq);
}
void rsa_adjust(void *key, KVRL_LIB_CTX *libctx) { kvrl_rsa_set_libctx(static_cast<RSA *>(key), libctx); }
void rsa_free(void *key) { RSA_release(static_cast<RSA *>(key)); }
void dsa_free(void *key) { DSA_release(static_cast<DSA *>(key)); }

constexpr msblob2key_desc kMsblobRsa = {kNidRsa,    "RSA",   kvrl_rsa_keymgmt_functions, rsa_blob, rsa_blob,
                                        rsa_adjust, rsa_free};
constexpr msblob2key_desc kMsblobDsa = {kNidDsa, "DSA",   kvrl_dsa_keymgmt_functions, dsa_blob, dsa_blob,
                                        nullptr, dsa_free};
constexpr pvk2key_desc kPvkRsa = {kNidRsa, "RSA", kvrl_rsa_keymgmt_functions, rsa_pvk, rsa_adjust, rsa_free};
constexpr pvk2key_desc kPvkDsa = {kNidDsa, "DSA", kvrl_dsa_keymgmt_functions, dsa_pvk, nullptr, dsa_free};

struct msblob2key_ctx {
    PROV_CTX *provctx;
    const msblob2key_desc *desc;
    int selection;  // of the latest decode, for export_object
};

struct pvk2key_ctx {
    PROV_CTX *provctx;
    kvrl::decoders::TextBuffer<256> propq;
    const pvk2key_desc *desc;
    int selection;  // of the latest decode, for export_object
};

template <class Ctx, class Desc>
Ctx *new_decoder_ctx(void *provctx, const Desc &desc) {
    auto *ctx = static_cast<Ctx *>(KVRL_ZALLOC(sizeof(Ctx)));
    if (ctx != nullptr) {
        ctx->provctx = static_cast<PROV_CTX *>(provctx);
        ctx->desc = &desc;
    }
    return ctx;
}

template <const msblob2key_desc &D>
void *msblob2key_newctx(void *provctx) {
    return new_decoder_ctx<msblob2key_ctx>(provctx, D);
}
template <const pvk2key_desc &D>
void *pvk2key_newctx(void *provctx) {
    return new_decoder_ctx<pvk2key_ctx>(provctx, D);
}

void msblob2key_freectx(void *vctx) { KVRL_FREE(vctx); }
void pvk2key_freectx(void *vctx) { KVRL_FREE(vctx); }

bool selects(int selection, int bits) { return selection == 0 || (selection & bits) != 0; }

int msblob2key_does_selection(void *, int selection) { return selects(selection, KVRL_KEYMGMT_SELECT_KEYPAIR) ? 1 : 0; }
int pvk2key_does_selection(void *, int selection) {
    return selects(selection, KVRL_KEYMGMT_SELECT_PRIVATE_KEY) ? 1 : 0;
}

constexpr kvrl::params::Field<pvk2key_ctx> kPvkSettable[] = {
    {KVRL_DECODER_PARAM_PROPERTIES,
     [](const KVRL_PARAM &p, pvk2key_ctx &c) { return kvrl::decoders::set_text(p, c.propq); }, 1, nullptr,
     KVRL_PARAM_UTF8_TEXT, 0},
};
constexpr auto kPvkSettableList = kvrl::params::describe(kPvkSettable);

const KVRL_PARAM *pvk2key_settable_ctx_params(void *) { return kPvkSettableList.data(); }

int pvk2key_set_ctx_params(void *vctx, const KVRL_PARAM params[]) {
    auto *ctx = static_cast<pvk2key_ctx *>(vctx);
    return ctx != nullptr && kvrl::params::decode(params, kPvkSettable, *ctx, "pvk2key_set_ctx_params_decoder") ? 1 : 0;
}

// Hands the key to the object callback by reference; the receiver that
// keeps it sets the variable to null, and what it still holds is freed.
int hand_over(void *key, const char *keytype, FreeKey free_key, KVRL_CALLBACK data_cb, void *data_cbarg) {
    if (key == nullptr) {
        return 1;
    }
    int object_type = KVRL_OBJECT_PKEY;
    const KVRL_PARAM params[] = {
        KVRL_PARAM_make_int(KVRL_OBJECT_PARAM_TYPE, &object_type),
        KVRL_PARAM_make_utf8_string(KVRL_OBJECT_PARAM_DATA_TYPE, const_cast<char *>(keytype), 0),
        KVRL_PARAM_make_octet_string(KVRL_OBJECT_PARAM_REFERENCE, &key, sizeof key),
        KVRL_PARAM_make_end(),
    };
    const int ok = call_app(data_cb, static_cast<const KVRL_PARAM *>(params), data_cbarg);
    if (key != nullptr) {
        free_key(key);
    }
    return ok;
}

// Reads exactly n bytes; false on a short read.
bool read_exactly(BIO *in, unsigned char *buf, unsigned n) {
    unsigned got = 0;
    while (got < n) {
        const int r = BIO_read(in, buf + got, static_cast<int>(n - got));
        if (r <= 0) {
            return false;
        }
        got += static_cast<unsigned>(r);
    }
    return true;
}

// The key of a blob body: the private key when the selection allows one
// and the blob holds one, else the public key likewise.
void *blob_key(const msblob2key_desc &d, const unsigned char *body, unsigned bitlen, int ispub, int selection) {
    void *key = nullptr;
    if (selects(selection, KVRL_KEYMGMT_SELECT_PRIVATE_KEY) && !ispub && d.read_private != nullptr) {
        const unsigned char *p = body;
        key = d.read_private(&p, bitlen, ispub);
        if (key == nullptr && selection != 0) {
            return nullptr;
        }
    }
    if (key == nullptr && selects(selection, KVRL_KEYMGMT_SELECT_PUBLIC_KEY) && ispub && d.read_public != nullptr) {
        const unsigned char *p = body;
        key = d.read_public(&p, bitlen, ispub);
    }
    return key;
}

int msblob2key_decode(void *vctx, KVRL_CORE_BIO *cin, int selection, KVRL_CALLBACK data_cb, void *data_cbarg,
                      KVRL_PASSPHRASE_CALLBACK, void *) {
    auto *ctx = static_cast<msblob2key_ctx *>(vctx);
    const msblob2key_desc &d = *ctx->desc;
    kvrl::own::Bio in(kvrl_bio_new_from_core_bio(ctx->provctx, cin));
    if (in == nullptr) {
        return 0;
    }
    unsigned char header[kBlobHeaderLength];
    if (!read_exactly(in.get(), header, sizeof header)) {
        KVRL_RAISE(ERR_LIB_PEM, PEM_R_KEYBLOB_TOO_SHORT);
        return 1;
    }
    // A header of another kind of input is no error of this decoder.
    const unsigned char *p = header;
    unsigned magic = 0, bitlen = 0;
    int isdss = -1, ispub = -1;
    const int parsed =
        kvrl::err::quietly([&] { return kvrl_do_blob_header(&p, sizeof header, &magic, &bitlen, &isdss, &ispub); });
    ctx->selection = selection;
    if (parsed != 1 || (isdss == 1) != (d.nid == kNidDsa)) {
        return 1;
    }
    const unsigned length = kvrl_blob_length(bitlen, isdss, ispub);
    if (length > kMaxBlobBody) {
        KVRL_RAISE(ERR_LIB_PEM, PEM_R_HEADER_TOO_LONG);
        return 1;
    }
    auto *body = static_cast<unsigned char *>(KVRL_MALLOC(length != 0 ? length : 1));
    if (body == nullptr) {
        return 0;
    }
    void *key = nullptr;
    if (!read_exactly(in.get(), body, length)) {
        KVRL_RAISE(ERR_LIB_PEM, PEM_R_KEYBLOB_TOO_SHORT);
    } else {
        key = blob_key(d, body, bitlen, ispub, selection);
    }
    // A private blob's body is the private key.
    KVRL_CLEAR_FREE(body, length != 0 ? length : 1);
    in.reset();
    if (key != nullptr && d.adjust != nullptr) {
        d.adjust(key, kvrl_prov_ctx_get0_libctx(ctx->provctx));
    }
    return hand_over(key, d.keytype, d.free_key, data_cb, data_cbarg);
}

// The PEM reasons that mean the passphrase was missing or wrong.
bool passphrase_failed(uint32_t code) {
    const int reason = ERR_CODE_REASON(code);
    return ERR_CODE_LIB(code) == ERR_LIB_PEM && (reason == PEM_R_BAD_PASSWORD_READ || reason == PEM_R_BAD_DECRYPT);
}

int pvk2key_decode(void *vctx, KVRL_CORE_BIO *cin, int selection, KVRL_CALLBACK data_cb, void *data_cbarg,
                   KVRL_PASSPHRASE_CALLBACK pw_cb, void *pw_cbarg) {
    auto *ctx = static_cast<pvk2key_ctx *>(vctx);
    const pvk2key_desc &d = *ctx->desc;
    kvrl::own::Bio in(kvrl_bio_new_from_core_bio(ctx->provctx, cin));
    if (in == nullptr) {
        return 0;
    }
    ctx->selection = selection;
    void *key = nullptr;
    if (selects(selection, KVRL_KEYMGMT_SELECT_PRIVATE_KEY) && d.read_private != nullptr) {
        kvrl_passphrase_data pwdata{};
        if (!kvrl_pw_set_kvrl_passphrase_cb(&pwdata, pw_cb, pw_cbarg)) {
            return 0;
        }
        KVRL_LIB_CTX *libctx = kvrl_prov_ctx_get0_libctx(ctx->provctx);
        const char *propq = ctx->propq.text[0] != '\0' ? ctx->propq.text : nullptr;
        // Only what this read raised counts: an older error on the queue
        // (the caller's, or a guess before) is not this file's passphrase.
        kvrl::err::Mark mark;
        key = d.read_private(in.get(), kvrl_pw_pvk_passphrase_cb, &pwdata, libctx, propq);
        const bool raised = mark.count() > 0;
        mark.keep();
        kvrl_pw_clear_passphrase_data(&pwdata);
        // A missing or wrong passphrase ends the whole decoding, whether or
        // not a key came back: the framework drops its mark around this call
        // keeping the error when a decoder answers 0.
        if (raised && passphrase_failed(ERR_peek_newest_code())) {
            if (key != nullptr) {
                d.free_key(key);
            }
            return 0;
        }
    }
    in.reset();
    if (key != nullptr && d.adjust != nullptr) {
        d.adjust(key, kvrl_prov_ctx_get0_libctx(ctx->provctx));
    }
    return hand_over(key, d.keytype, d.free_key, data_cb, data_cbarg);
}

// As der2key_export_object: the reference is the address of the key, and
// the row's key management exports it with the latest decode's selection.
template <class Ctx>
int export_decoded_key(void *vctx, const void *reference, size_t reference_sz, KVRL_CALLBACK export_cb,
                       void *export_cbarg) {
    auto *ctx = static_cast<Ctx *>(vctx);
    using ExportFn = int (*)(void *, int, KVRL_CALLBACK, void *);
    const auto export_fn =
        reinterpret_cast<ExportFn>(kvrl::dispatch::find(ctx->desc->keymgmt, KVRL_FUNC_KEYMGMT_EXPORT));
    if (export_fn == nullptr || reference == nullptr || reference_sz != sizeof(void *)) {
        return 0;
    }
    void *keydata = nullptr;
    std::memcpy(&keydata, reference, sizeof keydata);
    return export_fn(keydata, ctx->selection != 0 ? ctx->selection : kEverything, export_cb, export_cbarg);
}

int msblob2key_export_object(void *vctx, const void *reference, size_t reference_sz, KVRL_CALLBACK export_cb,
                             void *export_cbarg) {
    return export_decoded_key<msblob2key_ctx>(vctx, reference, reference_sz, export_cb, export_cbarg);
}
int pvk2key_export_object(void *vctx, const void *reference, size_t reference_sz, KVRL_CALLBACK export_cb,
                          void *export_cbarg) {
    return export_decoded_key<pvk2key_ctx>(vctx, reference, reference_sz, export_cb, export_cbarg);
}

}  // namespace

#define KVRL_MSBLOB2KEY_TABLE(name, desc)                                                                             \
    KVRL_DISPATCH_TABLE(                                                                                              \
        name, (KVRL_FUNC_DECODER_NEWCTX, &msblob2key_newctx<desc>), (KVRL_FUNC_DECODER_FREECTX, &msblob2key_freectx), \
        (KVRL_FUNC_DECODER_DOES_SELECTION, &msblob2key_does_selection),                                               \
        (KVRL_FUNC_DECODER_DECODE, &msblob2key_decode), (KVRL_FUNC_DECODER_EXPORT_OBJECT, &msblob2key_export_object))
#define KVRL_PVK2KEY_TABLE(name, desc)                                                                            \
    KVRL_DISPATCH_TABLE(                                                                                          \
        name, (KVRL_FUNC_DECODER_NEWCTX, &pvk2key_newctx<desc>), (KVRL_FUNC_DECODER_FREECTX, &pvk2key_freectx),   \
        (KVRL_FUNC_DECODER_SET_CTX_PARAMS, &pvk2key_set_ctx_params),                                              \
        (KVRL_FUNC_DECODER_SETTABLE_CTX_PARAMS, &pvk2key_settable_ctx_params),                                    \
        (KVRL_FUNC_DECODER_DOES_SELECTION, &pvk2key_does_selection), (KVRL_FUNC_DECODER_DECODE, &pvk2key_decode), \
        (KVRL_FUNC_DECODER_EXPORT_OBJECT, &pvk2key_export_object))
KVRL_MSBLOB2KEY_TABLE(kvrl_msblob_to_rsa_decoder_functions, kMsblobRsa);
KVRL_MSBLOB2KEY_TABLE(kvrl_msblob_to_dsa_decoder_functions, kMsblobDsa);
KVRL_PVK2KEY_TABLE(kvrl_pvk_to_rsa_decoder_functions, kPvkRsa);
KVRL_PVK2KEY_TABLE(kvrl_pvk_to_dsa_decoder_functions, kPvkDsa);
#undef KVRL_MSBLOB2KEY_TABLE
#undef KVRL_PVK2KEY_TABLE
