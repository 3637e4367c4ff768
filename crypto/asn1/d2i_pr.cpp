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
#include "internal/x509.h"

#include <cstdint>
#include <memory>

namespace {

constexpr int kNidRsa = 6, kNidDsa = 116, kNidEc = 408;
constexpr int kEverything = 0x87;

struct P8Free {
    void operator()(PKCS8_PRIV_KEY_INFO *p) const { PKCS8_PRIV_KEY_INFO_free(p); }
};

// The decoder route.  The caller's key, when there is one, is the
// decoders' output slot.
EVP_PKEY *d2i_PrivateKey_decoder(int keytype, EVP_PKEY **a, const unsigned char **pp, long length, KVRL_LIB_CTX *libctx,
                                 const char *propq) {
    const char *key_name = nullptr;
    if (keytype != EVP_PKEY_NONE && (key_name = evp_pkey_type_id_to_name(keytype)) == nullptr) {
        return nullptr;
    }
    const unsigned char *p = *pp;
    std::unique_ptr<PKCS8_PRIV_KEY_INFO, P8Free> probe(
        kvrl::err::quietly([&] { return d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, length); }));
    const char *structure = "type-specific";
    char name[50];
    if (probe != nullptr) {
        int64_t version = 0;
        if (!ASN1_INTEGER_get_int64(&version, probe->version) || version < 0 || version > 1) {
            KVRL_RAISE(ERR_LIB_ASN1, ASN1_R_ASN1_PARSE_ERROR);
            return nullptr;
        }
        const ASN1_OBJECT *obj = nullptr;
        if (keytype == EVP_PKEY_NONE && PKCS8_pkey_get0(&obj, nullptr, nullptr, nullptr, probe.get()) &&
            OBJ_obj2txt(name, sizeof name, obj, 0) > 0) {
            key_name = name;
        }
        structure = "PrivateKeyInfo";
        probe.reset();
    }
    EVP_PKEY *local = nullptr;
    EVP_PKEY **slot = a != nullptr && *a != nullptr ? a : &local;
    EVP_PKEY *const held = *slot;
    KVRL_DECODER_CTX *ctx = KVRL_DECODER_CTX_new_for_pkey(slot, "DER", structure, key_name, kEverything, libctx, propq);
    *slot = held;
    if (ctx == nullptr) {
        return nullptr;
    }
    size_t len = length > 0 ? static_cast<size_t>(length) : 0;
    const int ok = len > 0 && KVRL_DECODER_from_data(ctx, pp, &len);
    KVRL_DECODER_CTX_free(ctx);
    if (ok && *slot != nullptr && evp_keymgmt_util_has_selection(*slot, KVRL_KEYMGMT_SELECT_PRIVATE_KEY)) {
        if (a != nullptr) {
            *a = *slot;
        }
        return *slot;
    }
    EVP_PKEY_release(local);
    return nullptr;
}

// A key read from the PrivateKeyInfo at the cursor by its algorithm's
// legacy method.
EVP_PKEY *pkcs8_legacy(const unsigned char **p, long length, KVRL_LIB_CTX *libctx, const char *propq) {
    std::unique_ptr<PKCS8_PRIV_KEY_INFO, P8Free> p8(d2i_PKCS8_PRIV_KEY_INFO(nullptr, p, length));
    return p8 != nullptr ? evp_pkcs82pkey_legacy(p8.get(), libctx, propq) : nullptr;
}

void free_type(void *t) { ASN1_TYPE_free(static_cast<ASN1_TYPE *>(t)); }

// The legacy route with no type given: the type the outer SEQUENCE's
// element count suggests.
EVP_PKEY *d2i_AutoPrivateKey_legacy(EVP_PKEY **a, const unsigned char **pp, long length, KVRL_LIB_CTX *libctx,
                                    const char *propq) {
    const unsigned char *p = *pp;
    ASN1_SEQUENCE_ANY *seq = d2i_ASN1_SEQUENCE_ANY(nullptr, &p, length);
    const int n = seq != nullptr ? KOVREL_sk_count(reinterpret_cast<const KOVREL_SK *>(seq)) : 0;
    KOVREL_sk_release_all(seq, free_type);
    int keytype = kNidRsa;
    switch (n) {
    case 6:
        keytype = kNidDsa;
        break;
    case 4:
        keytype = kNidEc;
        break;
    case 3: {
        p = *pp;
        std::unique_ptr<PKCS8_PRIV_KEY_INFO, P8Free> p8(d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, length));
        if (p8 == nullptr) {
            KVRL_RAISE(ERR_LIB_ASN1, ASN1_R_UNSUPPORTED_PUBLIC_KEY_TYPE);
            return nullptr;
        }
        EVP_PKEY *ret = evp_pkcs82pkey_legacy(p8.get(), libctx, propq);
        if (ret == nullptr) {
            return nullptr;
        }
        *pp = p;
        if (a != nullptr) {
            // The caller's key cannot take the new one's type: it is
            // replaced, not lost.
            EVP_PKEY_release(*a);
            *a = ret;
        }
        return ret;
    }
    default:
        break;
    }
    return kvrl_d2i_PrivateKey_legacy(keytype, a, pp, length, libctx, propq);
}

}  // namespace

// The legacy route for a type: its traditional form, else a PrivateKeyInfo
// of the same base type.
EVP_PKEY *kvrl_d2i_PrivateKey_legacy(int keytype, EVP_PKEY **a, const unsigned char **pp, long length,
                                     KVRL_LIB_CTX *libctx, const char *propq) {
    EVP_PKEY *ret = a != nullptr ? *a : nullptr;
    if (ret == nullptr && (ret = EVP_PKEY_new()) == nullptr) {
        KVRL_RAISE(ERR_LIB_ASN1, ERR_R_EVP_LIB);
        return nullptr;
    }
    // A key made here goes on failure; the caller's stays.
    auto fail = [&]() -> EVP_PKEY * {
        if (a == nullptr || *a != ret) {
            EVP_PKEY_release(ret);
        }
        return nullptr;
    };
    if (!EVP_PKEY_set_type_id(ret, keytype)) {
        KVRL_RAISE(ERR_LIB_ASN1, ASN1_R_UNKNOWN_PUBLIC_KEY_TYPE);
        return fail();
    }
    const EVP_PKEY_LEGACY_ASN1_METHOD *m = ret->legacy_meth;
    const unsigned char *p = *pp;
    kvrl::err::Mark mark;
    if (m != nullptr && m->old_priv_decode != nullptr &&
        kvrl::call_app(m->old_priv_decode, ret, &p, static_cast<int>(length))) {
        mark.keep();
        *pp = p;
        if (a != nullptr) {
            *a = ret;
        }
        return ret;
    }
    if (m != nullptr && (m->priv_decode_ex != nullptr || m->priv_decode != nullptr)) {
        p = *pp;
        EVP_PKEY *tmp = pkcs8_legacy(&p, length, libctx, propq);
        if (tmp == nullptr) {
            mark.keep();
            return fail();
        }
        EVP_PKEY_release(ret);
        if (a != nullptr) {
            *a = nullptr;
        }
        mark.unwind();
        if (EVP_PKEY_get_base_type_id(tmp) != EVP_PKEY_base_type_of(keytype)) {
            EVP_PKEY_release(tmp);
            return nullptr;
        }
        *pp = p;
        if (a != nullptr) {
            *a = tmp;
        }
        return tmp;
    }
    mark.keep();
    if (m == nullptr || m->old_priv_decode == nullptr) {
        KVRL_RAISE(ERR_LIB_ASN1, ERR_R_ASN1_LIB);
    }
    return fail();
}

extern "C" {

EVP_PKEY *d2i_PrivateKey_ex(int type, EVP_PKEY **a, const unsigned char **pp, long length, KVRL_LIB_CTX *libctx,
                            const char *propq) {
    // A missing cursor is refused rather than read through.
    if (pp == nullptr || *pp == nullptr) {
        KVRL_RAISE(ERR_LIB_ASN1, ERR_R_PASSED_NULL_PARAMETER);
        return nullptr;
    }
    EVP_PKEY *pkey = d2i_PrivateKey_decoder(type, a, pp, length, libctx, propq);
    if (pkey == nullptr) {
        pkey = kvrl_d2i_PrivateKey_legacy(type, a, pp, length, libctx, propq);
    }
    return pkey;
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
    EVP_PKEY *pkey = d2i_PrivateKey_decoder(EVP_PKEY_NONE, a, pp, length, libctx, propq);
    if (pkey == nullptr) {
        pkey = d2i_AutoPrivateKey_legacy(a, pp, length, libctx, propq);
    }
    return pkey;
}

EVP_PKEY *d2i_AutoPrivateKey(EVP_PKEY **a, const unsigned char **pp, long length) {
    return d2i_AutoPrivateKey_ex(a, pp, length, nullptr, nullptr);
}

}  // extern "C"
