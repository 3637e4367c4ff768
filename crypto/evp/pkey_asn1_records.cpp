// The record forms of the legacy key methods: SubjectPublicKeyInfo and
// PrivateKeyInfo records taken apart for, or filled from, the methods'
// parts forms.
#include "internal/evp_pkey.h"
#include "internal/evp_pkey_legacy.h"
#include "internal/x509.h"

#include <kovrel/asn1.h>
#include <kovrel/objects.h>

namespace {

// Hands the parts over to a record's setter; the parts are cleared either
// way (what the setter took is no longer theirs).
template <class Set>
int hand_over(kvrl_pkey_asn1_parts &parts, Set &&set) {
    ASN1_OBJECT *obj = OBJ_nid2obj(parts.nid);
    // A SEQUENCE parameter carries its DER in a string of that type, as a
    // decoded identifier does, so that the two compare equal.
    if (parts.ptype == V_ASN1_SEQUENCE && parts.pval != nullptr) {
        static_cast<ASN1_STRING *>(parts.pval)->type = V_ASN1_SEQUENCE;
    }
    if (obj == nullptr || !set(obj)) {
        ASN1_OBJECT_free(obj);
        kvrl_pkey_asn1_parts_clear(&parts);
        return 0;
    }
    parts = kvrl_pkey_asn1_parts{};
    return 1;
}

}  // namespace

int kvrl_pkey_pub_decode_record(EVP_PKEY *pk, const X509_PUBKEY *pub) {
    const EVP_PKEY_LEGACY_ASN1_METHOD *m = pk->legacy_meth;
    if (m == nullptr || m->pub_decode_parts == nullptr) {
        return 0;
    }
    const unsigned char *key = nullptr;
    int keylen = 0;
    X509_ALGOR *alg = nullptr;
    X509_PUBKEY_get0_components(nullptr, &key, &keylen, &alg, pub);
    return m->pub_decode_parts(pk, alg, key, keylen, pub->libctx, pub->propq);
}

int kvrl_pkey_pub_encode_record(X509_PUBKEY *pub, const EVP_PKEY *pk) {
    const EVP_PKEY_LEGACY_ASN1_METHOD *m = pk->legacy_meth;
    kvrl_pkey_asn1_parts parts;
    if (m == nullptr || m->pub_encode_parts == nullptr || !m->pub_encode_parts(&parts, pk)) {
        return 0;
    }
    return hand_over(parts, [&](ASN1_OBJECT *obj) {
        return X509_PUBKEY_set0_components(pub, obj, parts.ptype, parts.pval, parts.key, parts.keylen) == 1;
    });
}

int kvrl_pkey_priv_decode_ex_record(EVP_PKEY *pk, const PKCS8_PRIV_KEY_INFO *p8, KVRL_LIB_CTX *libctx,
                                    const char *propq) {
    const EVP_PKEY_LEGACY_ASN1_METHOD *m = pk->legacy_meth;
    if (m == nullptr || m->priv_decode_parts == nullptr) {
        return 0;
    }
    const unsigned char *key = nullptr;
    int keylen = 0;
    const X509_ALGOR *alg = nullptr;
    if (PKCS8_pkey_get0(nullptr, &key, &keylen, &alg, p8) == 0) {
        return 0;
    }
    return m->priv_decode_parts(pk, alg, key, keylen, libctx, propq);
}

int kvrl_pkey_priv_decode_record(EVP_PKEY *pk, const PKCS8_PRIV_KEY_INFO *p8) {
    return kvrl_pkey_priv_decode_ex_record(pk, p8, nullptr, nullptr);
}

int kvrl_pkey_priv_encode_record(PKCS8_PRIV_KEY_INFO *p8, const EVP_PKEY *pk) {
    const EVP_PKEY_LEGACY_ASN1_METHOD *m = pk->legacy_meth;
    kvrl_pkey_asn1_parts parts;
    if (m == nullptr || m->priv_encode_parts == nullptr || !m->priv_encode_parts(&parts, pk)) {
        return 0;
    }
    return hand_over(parts, [&](ASN1_OBJECT *obj) {
        return PKCS8_pkey_set0(p8, obj, 0, parts.ptype, parts.pval, parts.key, parts.keylen) == 1;
    });
}
