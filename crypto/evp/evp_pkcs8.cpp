// A key object to and from a PKCS#8 PrivateKeyInfo (RFC 5958).  A
// PrivateKeyInfo is read through the decoder chain, and through the legacy
// method of its algorithm when no decoder reads it; a provider-backed key
// is written through its provider's encoders, a legacy one through its
// legacy method.
#include <kovrel/decoder.h>
#include <kovrel/encoder.h>
#include <kovrel/err.h>
#include <kovrel/objects.h>
#include <kovrel/pkey.h>

#include "internal/bridge.h"
#include "internal/err.h"
#include "internal/evp_pkey.h"
#include "internal/evp_pkey_legacy.h"
#include "internal/mem.h"
#include "internal/owned.h"
#include "internal/x509.h"

#include <climits>

namespace {

using kvrl::call_app;

// The private key with everything it carries.
constexpr int kEverything = 0x87;

// The legacy method's private encode of a key into a new PrivateKeyInfo.
PKCS8_PRIV_KEY_INFO *legacy_encode(const EVP_PKEY *pkey, const EVP_PKEY_LEGACY_ASN1_METHOD *m) {
    kvrl::own::Pkcs8Info p8(PKCS8_PRIV_KEY_INFO_new());
    if (p8 == nullptr) {
        KVRL_RAISE(ERR_LIB_EVP, ERR_R_ASN1_LIB);
        return nullptr;
    }
    if (m == nullptr) {
        KVRL_RAISE(ERR_LIB_EVP, EVP_R_UNSUPPORTED_PRIVATE_KEY_ALGORITHM);
        return nullptr;
    }
    if (m->priv_encode == nullptr) {
        KVRL_RAISE(ERR_LIB_EVP, EVP_R_METHOD_NOT_SUPPORTED);
        return nullptr;
    }
    if (!call_app(m->priv_encode, p8.get(), pkey)) {
        KVRL_RAISE(ERR_LIB_EVP, EVP_R_PRIVATE_KEY_ENCODE_ERROR);
        return nullptr;
    }
    return p8.release();
}

}  // namespace

EVP_PKEY *evp_pkcs82pkey_legacy(const PKCS8_PRIV_KEY_INFO *p8, KVRL_LIB_CTX *libctx, const char *propq) {
    const ASN1_OBJECT *algoid = nullptr;
    if (!PKCS8_pkey_get0(&algoid, nullptr, nullptr, nullptr, p8)) {
        return nullptr;
    }
    kvrl::own::Pkey pkey(EVP_PKEY_new());
    if (pkey == nullptr) {
        KVRL_RAISE(ERR_LIB_EVP, ERR_R_EVP_LIB);
        return nullptr;
    }
    if (!EVP_PKEY_set_type_id(pkey.get(), OBJ_obj2nid(algoid))) {
        char name[80];
        (void)i2t_ASN1_OBJECT(name, sizeof name, algoid);
        KVRL_RAISE_DATA(ERR_LIB_EVP, EVP_R_UNSUPPORTED_PRIVATE_KEY_ALGORITHM, "TYPE=%s", name);
        return nullptr;
    }
    const EVP_PKEY_LEGACY_ASN1_METHOD *m = pkey->legacy_meth;
    if (m != nullptr && m->priv_decode_ex != nullptr) {
        return call_app(m->priv_decode_ex, pkey.get(), p8, libctx, propq) ? pkey.release() : nullptr;
    }
    if (m != nullptr && m->priv_decode != nullptr) {
        if (!call_app(m->priv_decode, pkey.get(), p8)) {
            KVRL_RAISE(ERR_LIB_EVP, EVP_R_PRIVATE_KEY_DECODE_ERROR);
            return nullptr;
        }
        return pkey.release();
    }
    KVRL_RAISE(ERR_LIB_EVP, EVP_R_METHOD_NOT_SUPPORTED);
    return nullptr;
}

namespace {

// Reading a PrivateKeyInfo's DER through the decoder chain: handed to the
// decoders of its algorithm (or, when none is named so, to any that read
// a PrivateKeyInfo), in the caller's context and query.  True with the
// key in *out; false (nothing decoded: no chain, or none read it) sends
// the caller to the legacy methods.
bool pkcs8_through_decoders(const unsigned char *der, int derlen, const char *keytype, KVRL_LIB_CTX *libctx,
                            const char *propq, EVP_PKEY **out) {
    constexpr int kEverything = KVRL_KEYMGMT_SELECT_ALL;
    KVRL_DECODER_CTX *dctx =
        KVRL_DECODER_CTX_new_for_pkey(out, "DER", "PrivateKeyInfo", keytype, kEverything, libctx, propq);
    if (dctx != nullptr && KVRL_DECODER_CTX_get_num_decoders(dctx) == 0) {
        KVRL_DECODER_CTX_free(dctx);
        dctx = KVRL_DECODER_CTX_new_for_pkey(out, "DER", "PrivateKeyInfo", nullptr, kEverything, libctx, propq);
    }
    bool ok = false;
    if (dctx != nullptr) {
        const unsigned char *p = der;
        size_t left = static_cast<size_t>(derlen);
        ok = KVRL_DECODER_from_data(dctx, &p, &left) == 1 && *out != nullptr;
        KVRL_DECODER_CTX_free(dctx);
    }
    if (!ok) {
        EVP_PKEY_release(*out);
        *out = nullptr;
    }
    return ok;
}

}  // namespace

extern "C" {

EVP_PKEY *EVP_PKEY_from_pkcs8_in_ctx(const PKCS8_PRIV_KEY_INFO *p8, KVRL_LIB_CTX *libctx, const char *propq) {
    const ASN1_OBJECT *algoid = nullptr;
    if (p8 == nullptr || !PKCS8_pkey_get0(&algoid, nullptr, nullptr, nullptr, p8) || algoid == nullptr) {
        return nullptr;
    }
    // The key type the decoder chain is asked for.
    char keytype[50];
    if (OBJ_obj2txt(keytype, sizeof keytype, algoid, 0) < 1) {
        return nullptr;
    }
    // What the decoders raised is no concern once the legacy methods read
    // the key (or raise their own).
    // A PrivateKeyInfo that does not encode is read by neither road.
    unsigned char *der = nullptr;
    const int derlen = i2d_PKCS8_PRIV_KEY_INFO(p8, &der);
    if (derlen <= 0) {
        return nullptr;
    }
    EVP_PKEY *pkey = nullptr;
    kvrl::err::Mark mark;
    if (pkcs8_through_decoders(der, derlen, keytype, libctx, propq, &pkey)) {
        mark.keep();
    } else {
        mark.unwind();
        pkey = evp_pkcs82pkey_legacy(p8, libctx, propq);
    }
    // The DER holds the private key.
    KVRL_CLEAR_FREE(der, static_cast<size_t>(derlen));
    return pkey;
}

EVP_PKEY *EVP_PKEY_from_pkcs8(const PKCS8_PRIV_KEY_INFO *p8) {
    return EVP_PKEY_from_pkcs8_in_ctx(p8, nullptr, nullptr);
}

PKCS8_PRIV_KEY_INFO *EVP_PKEY2PKCS8(const EVP_PKEY *pkey) {
    if (pkey == nullptr) {
        KVRL_RAISE(ERR_LIB_EVP, ERR_R_PASSED_NULL_PARAMETER);
        return nullptr;
    }
    if (pkey->keymgmt == nullptr) {
        return legacy_encode(pkey, pkey->legacy_meth);
    }
    // Provider-backed: the key's own encoders write the PrivateKeyInfo,
    // which is read back into a record.  The DER holds the private key in
    // the clear: it is wiped.
    kvrl::Owned<KVRL_ENCODER_CTX, KVRL_ENCODER_CTX_free> ctx(
        KVRL_ENCODER_CTX_new_for_pkey(pkey, kEverything, "DER", "PrivateKeyInfo", nullptr));
    unsigned char *der = nullptr;
    size_t len = 0;
    if (ctx == nullptr || !KVRL_ENCODER_to_data(ctx.get(), &der, &len)) {
        return nullptr;
    }
    const unsigned char *p = der;
    PKCS8_PRIV_KEY_INFO *p8 = len <= LONG_MAX ? d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(len)) : nullptr;
    KVRL_CLEAR_FREE(der, len);
    return p8;
}

}  // extern "C"
