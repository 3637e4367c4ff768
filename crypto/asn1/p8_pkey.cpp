// PKCS#8 PrivateKeyInfo (RFC 5208) and its successor OneAsymmetricKey
// (RFC 5958): the item and the accessors of the key and its attributes.
#include "internal/x509.h"

#include <kovrel/asn1.h>
#include <kovrel/crypto.h>

#include "internal/asn1_item.h"

#include <cstddef>

namespace {

namespace tpl = kvrl::asn1::tpl;

// Tolerates a record that is only partly built: a missing record, key string or buffer means there
// is nothing to wipe. The bytes are cleared but the length and the buffer stay.
void wipe_key(const PKCS8_PRIV_KEY_INFO *p8) {
    if (p8 != nullptr && p8->pkey != nullptr && p8->pkey->data != nullptr) {
        KOVREL_mem_wipe(p8->pkey->data, static_cast<size_t>(p8->pkey->length));
    }
}

// The private key is wiped before the record goes; a decoded record must
// be version 1 (v1) or 2 (v2, RFC 5958), and only v2 may carry the public
// key.
int pkcs8_cb(int operation, ASN1_VALUE **pval, const ASN1_ITEM *, void *) {
    const auto *p8 = reinterpret_cast<const PKCS8_PRIV_KEY_INFO *>(*pval);
    switch (operation) {
    // This must happen before the fields are freed, while pkey and its buffer can still be
    // reached.
    case ASN1_OP_FREE_PRE:
        wipe_key(p8);
        return 1;
    case ASN1_OP_D2I_POST: {
        const long version = ASN1_INTEGER_get(p8->version);
        // The encoded number is one less than the version's name: 0 is v1 and 1 is v2. So 0 with a
        // public key is refused, 1 passes with or without one, and any other number, such as 2,
        // fails the decoding.
        return (version == 0 && p8->kpub == nullptr) || version == 1 ? 1 : 0;
    }
    default:
        return 1;
    }
}

// This links pkcs8_cb to the item; without it neither the wipe nor the version check would run.
constexpr ASN1_AUX kPkcs8Aux = {nullptr, 0, 0, 0, pkcs8_cb, 0, nullptr};

constexpr ASN1_TEMPLATE kPkcs8Fields[] = {
    KVRL_ASN1_FIELD(PKCS8_PRIV_KEY_INFO, version, ASN1_INTEGER),
    KVRL_ASN1_FIELD(PKCS8_PRIV_KEY_INFO, pkeyalg, X509_ALGOR),
    KVRL_ASN1_FIELD(PKCS8_PRIV_KEY_INFO, pkey, ASN1_OCTET_STRING),
    tpl::optional(tpl::implicit_tag(0, tpl::set_of(KVRL_ASN1_FIELD(PKCS8_PRIV_KEY_INFO, attributes, X509_ATTRIBUTE)))),
    tpl::optional(tpl::implicit_tag(1, KVRL_ASN1_FIELD(PKCS8_PRIV_KEY_INFO, kpub, ASN1_BIT_STRING))),
};
constexpr ASN1_ITEM kPkcs8 =
    tpl::sequence(kPkcs8Fields, sizeof(PKCS8_PRIV_KEY_INFO), "PKCS8_PRIV_KEY_INFO", &kPkcs8Aux);

}  // namespace

KVRL_ASN1_HANDED_ITEM_EXPORT(PKCS8_PRIV_KEY_INFO, kPkcs8, kPkcs8Aux)
KVRL_ASN1_FUNCTIONS(PKCS8_PRIV_KEY_INFO, PKCS8_PRIV_KEY_INFO)

extern "C" {

// A negative version leaves the stored one alone, and a null penc leaves the stored key alone.
// Version and algorithm are set first, so a failure in either returns before penc is taken and it
// still belongs to the caller.
int PKCS8_pkey_set0(PKCS8_PRIV_KEY_INFO *priv, ASN1_OBJECT *aobj, int version, int ptype, void *pval,
                    unsigned char *penc, int penclen) {
    if (version > 1) {
        return 0;
    }
    if (version >= 0 && ASN1_INTEGER_set(priv->version, version) == 0) {
        return 0;
    }
    if (X509_ALGOR_set0(priv->pkeyalg, aobj, ptype, pval) == 0) {
        return 0;
    }
    if (penc != nullptr) {
        // The key it replaces is a secret too.
        wipe_key(priv);
        // The record takes over penc itself, not a copy, and the old buffer is freed, which is why
        // it had to be wiped just before.
        ASN1_STRING_set0(priv->pkey, penc, penclen);
    }
    return 1;
}

// The pointers handed out belong to p8 and last no longer than it does. Each output may be null,
// except that ppklen must be valid whenever pk is given.
int PKCS8_pkey_get0(const ASN1_OBJECT **ppkalg, const unsigned char **pk, int *ppklen, const X509_ALGOR **pa,
                    const PKCS8_PRIV_KEY_INFO *p8) {
    if (ppkalg != nullptr) {
        *ppkalg = p8->pkeyalg->algorithm;
    }
    if (pk != nullptr) {
        *pk = p8->pkey->data;
        *ppklen = p8->pkey->length;
    }
    if (pa != nullptr) {
        *pa = p8->pkeyalg;
    }
    return p8->pkey->length >= 0 ? 1 : 0;
}

const KOVREL_SK *PKCS8_pkey_get0_attrs(const PKCS8_PRIV_KEY_INFO *p8) { return p8->attributes; }

int PKCS8_pkey_add1_attr(PKCS8_PRIV_KEY_INFO *p8, X509_ATTRIBUTE *attr) {
    // The address of the list is passed, so that a list can be stored there while attributes is
    // still null. p8 itself must not be null here.
    return X509at_add1_attr(&p8->attributes, attr) != nullptr ? 1 : 0;
}

int PKCS8_pkey_add1_attr_by_OBJ(PKCS8_PRIV_KEY_INFO *p8, const ASN1_OBJECT *obj, int type, const unsigned char *bytes,
                                int len) {
    // No record: the list call raises "passed a null parameter".
    return X509at_add1_attr_by_OBJ(p8 != nullptr ? &p8->attributes : nullptr, obj, type, bytes, len) != nullptr ? 1 : 0;
}

int PKCS8_pkey_add1_attr_by_NID(PKCS8_PRIV_KEY_INFO *p8, int nid, int type, const unsigned char *bytes, int len) {
    return X509at_add1_attr_by_NID(p8 != nullptr ? &p8->attributes : nullptr, nid, type, bytes, len) != nullptr ? 1 : 0;
}

}  // extern "C"
