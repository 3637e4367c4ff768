// Key objects to DER: private keys in the type's traditional form or as
// PKCS#8 PrivateKeyInfo, public keys in their type-specific form, and key
// parameters.  The output follows the i2d convention: out null gives the
// length only, *out null a new block stored there, else the DER is
// written at *out, which advances.
//
// A provider-backed key is written by the encoders, trying a list of
// output types and structures in turn; a legacy key through its legacy
// method.
#include <kovrel/asn1.h>
#include <kovrel/bio.h>
#include <kovrel/encoder.h>
#include <kovrel/err.h>
#include <kovrel/pkey.h>

#include "internal/bridge.h"
#include "internal/dsa.h"
#include "internal/ec_key.h"
#include "internal/err.h"
#include "internal/evp_pkey.h"
#include "internal/evp_pkey_legacy.h"
#include "internal/mem.h"
#include "internal/owned.h"
#include "internal/rsa.h"

namespace {

// One output the encoders are asked for.
struct Output {
    const char *type;
    const char *structure;
};
constexpr Output kParamsOut[] = {{"DER", "type-specific"}};
constexpr Output kTraditionalOut[] = {{"DER", "type-specific"}, {"DER", "PrivateKeyInfo"}};
constexpr Output kPkcs8Out[] = {{"DER", "PrivateKeyInfo"}};
constexpr Output kPublicOut[] = {{"DER", "type-specific"}, {"blob", nullptr}};

// The encoders' selections: parameters, the whole private key, the public
// key with its parameters.
constexpr int kSelectParams = 0x84, kSelectPrivate = 0x87, kSelectPublic = 0x86;

constexpr size_t kBudget = 0x7FFFFFFF;

// A provider-backed key through the encoders, the first output of the list
// that one writes giving the result.
template <size_t N>
int i2d_provided(const EVP_PKEY *key, int selection, const Output (&list)[N], unsigned char **pp) {
    const bool into_buffer = pp != nullptr && *pp != nullptr;
    for (const Output &o : list) {
        kvrl::Owned<KVRL_ENCODER_CTX, KVRL_ENCODER_CTX_free> ctx(
            KVRL_ENCODER_CTX_new_for_pkey(key, selection, o.type, o.structure, nullptr));
        if (ctx == nullptr) {
            return -1;
        }
        size_t len = kBudget;
        if (KVRL_ENCODER_to_data(ctx.get(), pp, &len)) {
            return static_cast<int>(into_buffer ? kBudget - len : len);
        }
    }
    KVRL_RAISE(ERR_LIB_ASN1, ASN1_R_UNSUPPORTED_TYPE);
    return -1;
}

bool provider_backed(const EVP_PKEY *key) { return key != nullptr && key->keymgmt != nullptr; }

// The key object itself when a legacy method writes it, else null.
const EVP_PKEY *legacy_form(const EVP_PKEY *pkey) {
    return pkey != nullptr && pkey->legacy_meth != nullptr ? pkey : nullptr;
}

int i2d_PrivateKey_impl(const EVP_PKEY *a, unsigned char **pp, int traditional) {
    if (provider_backed(a)) {
        return traditional ? i2d_provided(a, kSelectPrivate, kTraditionalOut, pp)
                           : i2d_provided(a, kSelectPrivate, kPkcs8Out, pp);
    }
    const EVP_PKEY *key = legacy_form(a);
    const EVP_PKEY_LEGACY_ASN1_METHOD *m = key != nullptr ? key->legacy_meth : nullptr;
    if (m != nullptr && traditional && m->old_priv_encode != nullptr) {
        return kvrl::call_app(m->old_priv_encode, key, pp);
    }
    if (m != nullptr && m->priv_encode != nullptr) {
        kvrl::own::Pkcs8Info p8(EVP_PKEY2PKCS8(key));
        return p8 != nullptr ? i2d_PKCS8_PRIV_KEY_INFO(p8.get(), pp) : 0;
    }
    KVRL_RAISE(ERR_LIB_ASN1, ASN1_R_UNSUPPORTED_PUBLIC_KEY_TYPE);
    return -1;
}

}  // namespace

extern "C" {

int i2d_PrivateKey(const EVP_PKEY *a, unsigned char **pp) { return i2d_PrivateKey_impl(a, pp, 1); }

int i2d_PKCS8PrivateKey(const EVP_PKEY *a, unsigned char **pp) { return i2d_PrivateKey_impl(a, pp, 0); }

// A legacy key's typed key written by its own writer.  A key object of
// the type without its typed key has nothing to write.
int i2d_PublicKey(const EVP_PKEY *a, unsigned char **pp) {
    if (provider_backed(a)) {
        return i2d_provided(a, kSelectPublic, kPublicOut, pp);
    }
    switch (EVP_PKEY_get_base_type_id(a)) {
    case EVP_PKEY_RSA:
        if (const RSA *rsa = evp_pkey_get0_RSA_int(a); rsa != nullptr) {
            return i2d_RSA_public_key(rsa, pp);
        }
        break;
    case EVP_PKEY_DSA:
        if (const DSA *dsa = EVP_PKEY_get0_DSA_inner(a); dsa != nullptr) {
            return i2d_DSA_public_key(dsa, pp);
        }
        break;
    case EVP_PKEY_EC:
        if (const EC_KEY *ec = evp_pkey_get0_EC_KEY_int(a); ec != nullptr) {
            return i2o_ECPublicKey(ec, pp);
        }
        break;
    default:
        break;
    }
    KVRL_RAISE(ERR_LIB_ASN1, ASN1_R_UNSUPPORTED_PUBLIC_KEY_TYPE);
    return -1;
}

int i2d_KeyParams(const EVP_PKEY *a, unsigned char **pp) {
    if (provider_backed(a)) {
        return i2d_provided(a, kSelectParams, kParamsOut, pp);
    }
    const EVP_PKEY *key = legacy_form(a);
    if (key == nullptr || key->legacy_meth->param_encode == nullptr) {
        KVRL_RAISE(ERR_LIB_ASN1, ASN1_R_UNSUPPORTED_TYPE);
        return -1;
    }
    return kvrl::call_app(key->legacy_meth->param_encode, key, pp);
}

int i2d_KeyParams_bio(BIO *bp, const EVP_PKEY *pkey) {
    return ASN1_i2d_bio(reinterpret_cast<i2d_of_void *>(i2d_KeyParams), bp, pkey);
}

}  // extern "C"
