// Private keys from DER: the decoders first (a PrivateKeyInfo named by its
// algorithm, else the key type's own form), then the legacy key methods
// (the type's traditional form, or the PrivateKeyInfo through the type's
// record form); with no type given, the legacy route guesses the type
// from the number of elements of the outer SEQUENCE.
#include <kovrel/asn1.h>
#include <kovrel/decoder.h>
#include <kovrel/err.h>
#include <kovrel/objects.h>
#include <kovrel/pkey.h>

#include "internal/bridge.h"
#include "internal/err.h"
#include "internal/evp_pkey.h"
#include "internal/evp_pkey_legacy.h"
#include "internal/mem.h"
#include "internal/owned.h"

#include <cstring>
#include <memory>

namespace {

constexpr int kNidRsa = 6, kNidDsa = 116, kNidEc = 408;
constexpr int kEverything = 0x87;

struct P8Free {
    void operator()(PKCS8_PRIV_KEY_INFO *p) const { PKCS8_PRIV_KEY_INFO_free(p); }
};

// The decoder route: a new key holding a private key, the cursor advanced;
// null with the cursor where it was.
EVP_PKEY *decoder_route(int type, const unsigned char **pp, long length, KVRL_LIB_CTX *libctx, const char *propq) {
    const char *keytype = nullptr;
    if (type != EVP_PKEY_NONE && (keytype = evp_pkey_type_id_to_name(type)) == nullptr) {
        return nullptr;
    }
    const unsigned char *p = *pp;
    PKCS8_PRIV_KEY_INFO *probe = kvrl::err::quietly([&] { return d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, length); });
    const char *structure = "type-specific";
    char name[50];
    if (probe != nullptr) {
        structure = "PrivateKeyInfo";
        const ASN1_OBJECT *obj = nullptr;
        if (keytype == nullptr && PKCS8_pkey_get0(&obj, nullptr, nullptr, nullptr, probe) &&
            OBJ_obj2txt(name, sizeof name, obj, 0) > 0) {
            keytype = name;
        }
        PKCS8_PRIV_KEY_INFO_free(probe);
    }
    EVP_PKEY *pkey = nullptr;
    KVRL_DECODER_CTX *ctx = KVRL_DECODER_CTX_new_for_pkey(&pkey, "DER", structure, keytype, kEverything, libctx, propq);
    if (ctx == nullptr) {
        return nullptr;
    }
    p = *pp;
    size_t len = length > 0 ? static_cast<size_t>(length) : 0;
    const int ok = len > 0 && KVRL_DECODER_from_data(ctx, &p, &len);
    KVRL_DECODER_CTX_free(ctx);
    if (ok && pkey != nullptr && evp_keymgmt_util_has_selection(pkey, KVRL_KEYMGMT_SELECT_PRIVATE_KEY)) {
        *pp = p;
        return pkey;
    }
    EVP_PKEY_release(pkey);
    return nullptr;
}

// The legacy route for a type: its traditional form, else a PrivateKeyInfo
// of the same base type.
EVP_PKEY *legacy_route(int type, const unsigned char **pp, long length, KVRL_LIB_CTX *libctx, const char *propq) {
    kvrl::own::Pkey pk(EVP_PKEY_new());
    if (pk == nullptr) {
        KVRL_RAISE(ERR_LIB_ASN1, ERR_R_EVP_LIB);
        return nullptr;
    }
    if (!EVP_PKEY_set_type_id(pk.get(), type) || pk->legacy_meth == nullptr) {
        KVRL_RAISE(ERR_LIB_ASN1, ASN1_R_UNKNOWN_PUBLIC_KEY_TYPE);
        return nullptr;
    }
    const EVP_PKEY_LEGACY_ASN1_METHOD *m = pk->legacy_meth;
    const unsigned char *p = *pp;
    kvrl::err::Mark mark;
    if (m->old_priv_decode != nullptr && kvrl::call_app(m->old_priv_decode, pk.get(), &p, static_cast<int>(length))) {
        mark.keep();
        *pp = p;
        return pk.release();
    }
    if (m->priv_decode_ex == nullptr && m->priv_decode == nullptr) {
        mark.keep();
        KVRL_RAISE(ERR_LIB_ASN1, ERR_R_ASN1_LIB);
        return nullptr;
    }
    p = *pp;
    std::unique_ptr<PKCS8_PRIV_KEY_INFO, P8Free> p8(d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, length));
    const ASN1_OBJECT *obj = nullptr;
    if (p8 == nullptr || !PKCS8_pkey_get0(&obj, nullptr, nullptr, nullptr, p8.get())) {
        mark.keep();
        return nullptr;
    }
    kvrl::own::Pkey from(EVP_PKEY_new());
    const bool decoded = from != nullptr && EVP_PKEY_set_type_id(from.get(), OBJ_obj2nid(obj)) &&
                         from->legacy_meth != nullptr &&
                         (from->legacy_meth->priv_decode_ex != nullptr
                              ? kvrl::call_app(from->legacy_meth->priv_decode_ex, from.get(),
                                               static_cast<const PKCS8_PRIV_KEY_INFO *>(p8.get()), libctx, propq)
                              : from->legacy_meth->priv_decode != nullptr &&
                                    kvrl::call_app(from->legacy_meth->priv_decode, from.get(),
                                                   static_cast<const PKCS8_PRIV_KEY_INFO *>(p8.get())));
    if (!decoded) {
        mark.keep();
        return nullptr;
    }
    mark.unwind();
    if (EVP_PKEY_get_base_type_id(from.get()) != EVP_PKEY_base_type_of(type)) {
        return nullptr;
    }
    *pp = p;
    return from.release();
}

// Stores the key in the caller's cell (dropping the key it held).
EVP_PKEY *store(EVP_PKEY **a, EVP_PKEY *pkey) {
    if (pkey != nullptr && a != nullptr) {
        EVP_PKEY_release(*a);
        *a = pkey;
    }
    return pkey;
}

void free_type(void *t) { ASN1_TYPE_free(static_cast<ASN1_TYPE *>(t)); }

// The type the outer SEQUENCE's element count suggests: six for DSA, four
// for EC, three for a PrivateKeyInfo (0 here), any other for RSA.
int guess_type(const unsigned char *p, long length) {
    const unsigned char *q = p;
    ASN1_SEQUENCE_ANY *seq = d2i_ASN1_SEQUENCE_ANY(nullptr, &q, length);
    const int n = seq != nullptr ? KOVREL_sk_count(reinterpret_cast<const KOVREL_SK *>(seq)) : 0;
    KOVREL_sk_release_all(seq, free_type);
    switch (n) {
    case 6:
        return kNidDsa;
    case 4:
        return kNidEc;
    case 3:
        return EVP_PKEY_NONE;
    default:
        return kNidRsa;
    }
}

}  // namespace

extern "C" {

EVP_PKEY *d2i_PrivateKey_ex(int type, EVP_PKEY **a, const unsigned char **pp, long length, KVRL_LIB_CTX *libctx,
                            const char *propq) {
    if (pp == nullptr || *pp == nullptr) {
        KVRL_RAISE(ERR_LIB_ASN1, ERR_R_PASSED_NULL_PARAMETER);
        return nullptr;
    }
    EVP_PKEY *pkey = decoder_route(type, pp, length, libctx, propq);
    if (pkey == nullptr && type != EVP_PKEY_NONE) {
        pkey = legacy_route(type, pp, length, libctx, propq);
    }
    return store(a, pkey);
}

EVP_PKEY *d2i_PrivateKey(int type, EVP_PKEY **a, const unsigned char **pp, long length) {
    return d2i_PrivateKey_ex(type, a, pp, length, nullptr, nullptr);
}

EVP_PKEY *d2i_AutoPrivateKey_ex(EVP_PKEY **a, const unsigned char **pp, long length, KVRL_LIB_CTX *libctx,
                                const char *propq) {
    if (pp == nullptr || *pp == nullptr) {
        KVRL_RAISE(ERR_LIB_ASN1, ERR_R_PASSED_NULL_PARAMETER);
        return nullptr;
    }
    EVP_PKEY *pkey = decoder_route(EVP_PKEY_NONE, pp, length, libctx, propq);
    if (pkey == nullptr) {
        const int type = guess_type(*pp, length);
        if (type != EVP_PKEY_NONE) {
            pkey = legacy_route(type, pp, length, libctx, propq);
        } else {
            KVRL_RAISE(ERR_LIB_ASN1, ASN1_R_UNSUPPORTED_PUBLIC_KEY_TYPE);
        }
    }
    return store(a, pkey);
}

EVP_PKEY *d2i_AutoPrivateKey(EVP_PKEY **a, const unsigned char **pp, long length) {
    return d2i_AutoPrivateKey_ex(a, pp, length, nullptr, nullptr);
}

}  // extern "C"
