// The safe bags (RFC 7292 section 4.2, appendix D): their constructors,
// accessors and attributes.
#include "internal/pkcs12.h"

#include <kovrel/asn1.h>
#include <kovrel/err.h>
#include <kovrel/objects.h>
#include <kovrel/pkcs12.h>
#include <kovrel/x509.h>

#include "internal/asn1_item.h"
#include "internal/err.h"
#include "internal/mem.h"
#include "internal/owned.h"
#include "internal/pkcs7.h"
#include "internal/x509_cert.h"
#include "internal/x509_crl.h"

#include <cstddef>
#include <cstring>

namespace {

// A null bag yields NID_UNDEF, which matches none of the bag types tested in this file. The
// accessors can therefore compare the type first and touch the bag only after a match.
int bag_nid(const PKCS12_SAFEBAG *bag) { return bag != nullptr ? OBJ_obj2nid(bag->type) : NID_UNDEF; }

bool holds_bags(const PKCS12_SAFEBAG *bag) {
    // The type decides which member of value is in use. Only these three types use value.bag; key
    // bags and nested safe contents keep other pointers in value, which must not be read as a
    // PKCS12_BAGS.
    switch (bag_nid(bag)) {
    case NID_certBag:
    case NID_crlBag:
    case NID_secretBag:
        return bag->value.bag != nullptr;
    default:
        return false;
    }
}

// The DER of a certificate or CRL inside a certBag / crlBag, or null.
const ASN1_OCTET_STRING *inner_octets(const PKCS12_SAFEBAG *bag, int bag_type, int value_type) {
    // The order of the tests matters: the outer type shows that value.bag is the right member, the
    // null test guards it, and only then is the inner type read. A certBag holding an SDSI
    // certificate passes the first two and fails the third, giving null.
    if (bag_nid(bag) != bag_type || bag->value.bag == nullptr || OBJ_obj2nid(bag->value.bag->type) != value_type) {
        return nullptr;
    }
    return bag->value.bag->value.octet;
}

// Sets the type only. The caller must fill in the matching member of value, since the accessors
// trust the type to tell them which member to read.
PKCS12_SAFEBAG *new_bag(int type) {
    kvrl::Owned<PKCS12_SAFEBAG, PKCS12_SAFEBAG_free> bag(PKCS12_SAFEBAG_new());
    if (bag == nullptr) {
        KVRL_RAISE(ERR_LIB_PKCS12, ERR_R_ASN1_LIB);
        return nullptr;
    }
    bag->type = OBJ_nid2obj(type);
    return bag.release();
}

}  // namespace

extern "C" {

// nid1 is the type of the inner value and nid2 that of the outer bag, such as NID_x509Certificate
// inside NID_certBag. The object is encoded into an octet string and stays the caller's.
PKCS12_SAFEBAG *PKCS12_item_pack_safebag(void *obj, const ASN1_ITEM *it, int nid1, int nid2) {
    kvrl::Owned<PKCS12_BAGS, PKCS12_BAGS_free> bag(PKCS12_BAGS_new());
    if (bag == nullptr) {
        KVRL_RAISE(ERR_LIB_PKCS12, ERR_R_ASN1_LIB);
        return nullptr;
    }
    bag->type = OBJ_nid2obj(nid1);
    if (ASN1_item_pack(obj, it, &bag->value.octet) == nullptr) {
        KVRL_RAISE(ERR_LIB_PKCS12, ERR_R_ASN1_LIB);
        return nullptr;
    }
    PKCS12_SAFEBAG *safebag = new_bag(nid2);
    if (safebag == nullptr) {
        return nullptr;
    }
    // Released only when the outer bag exists, so that a failure of new_bag still frees the inner
    // one.
    safebag->value.bag = bag.release();
    return safebag;
}

PKCS12_SAFEBAG *PKCS12_SAFEBAG_create_cert(X509 *x509) {
    return PKCS12_item_pack_safebag(x509, X509_it(), NID_x509Certificate, NID_certBag);
}

PKCS12_SAFEBAG *PKCS12_SAFEBAG_create_crl(X509_CRL *crl) {
    return PKCS12_item_pack_safebag(crl, X509_CRL_it(), NID_x509Crl, NID_crlBag);
}

PKCS12_SAFEBAG *PKCS12_SAFEBAG_create_secret(int type, int vtype, const unsigned char *value, int len) {
    // The value is always stored as an octet string, so any other requested type is refused rather
    // than silently changed.
    if (vtype != V_ASN1_OCTET_STRING) {
        KVRL_RAISE(ERR_LIB_PKCS12, PKCS12_R_INVALID_TYPE);
        return nullptr;
    }
    kvrl::Owned<PKCS12_BAGS, PKCS12_BAGS_free> bag(PKCS12_BAGS_new());
    if (bag == nullptr) {
        KVRL_RAISE(ERR_LIB_PKCS12, ERR_R_ASN1_LIB);
        return nullptr;
    }
    bag->type = OBJ_nid2obj(type);
    kvrl::Owned<ASN1_OCTET_STRING, ASN1_OCTET_STRING_free> str(ASN1_OCTET_STRING_new());
    // Secrets keep their value in an ASN1_TYPE, unlike certificates and CRLs, which use
    // value.octet. PKCS12_SAFEBAG_get0_bag_obj relies on this difference.
    if (str == nullptr || (bag->value.other = ASN1_TYPE_new()) == nullptr) {
        KVRL_RAISE(ERR_LIB_PKCS12, ERR_R_ASN1_LIB);
        return nullptr;
    }
    if (!ASN1_OCTET_STRING_set(str.get(), value, len)) {
        KVRL_RAISE(ERR_LIB_PKCS12, PKCS12_R_ENCODE_ERROR);
        return nullptr;
    }
    // The string now belongs to the ASN1_TYPE, and through it to the inner bag, whose owner frees
    // it if new_bag fails.
    ASN1_TYPE_set(bag->value.other, V_ASN1_OCTET_STRING, str.release());
    PKCS12_SAFEBAG *safebag = new_bag(NID_secretBag);
    if (safebag == nullptr) {
        return nullptr;
    }
    safebag->value.bag = bag.release();
    return safebag;
}

// On success the bag takes over p8 without copying it. On a null return p8 was never stored and is
// still the caller's to free.
PKCS12_SAFEBAG *PKCS12_SAFEBAG_create0_p8inf(PKCS8_PRIV_KEY_INFO *p8) {
    PKCS12_SAFEBAG *bag = new_bag(NID_keyBag);
    if (bag != nullptr) {
        bag->value.keybag = p8;
    }
    return bag;
}

// Ownership of p8 passes as in PKCS12_SAFEBAG_create0_p8inf: only on success.
PKCS12_SAFEBAG *PKCS12_SAFEBAG_create0_pkcs8(X509_SIG *p8) {
    PKCS12_SAFEBAG *bag = new_bag(NID_pkcs8ShroudedKeyBag);
    if (bag != nullptr) {
        bag->value.shkeybag = p8;
    }
    return bag;
}

int PKCS12_SAFEBAG_get_nid(const PKCS12_SAFEBAG *bag) { return bag_nid(bag); }

const ASN1_OBJECT *PKCS12_SAFEBAG_get0_type(const PKCS12_SAFEBAG *bag) { return bag != nullptr ? bag->type : nullptr; }

int PKCS12_SAFEBAG_get_bag_nid(const PKCS12_SAFEBAG *bag) {
    // Minus one says that there is no inner bag at all, which keeps that case apart from NID_UNDEF
    // for an inner type without a known NID.
    return holds_bags(bag) ? OBJ_obj2nid(bag->value.bag->type) : -1;
}

const ASN1_OBJECT *PKCS12_SAFEBAG_get0_bag_type(const PKCS12_SAFEBAG *bag) {
    return holds_bags(bag) ? bag->value.bag->type : nullptr;
}

const ASN1_TYPE *PKCS12_SAFEBAG_get0_bag_obj(const PKCS12_SAFEBAG *bag) {
    if (!holds_bags(bag)) {
        return nullptr;
    }
    // These types hold an octet string, so handing out value.other would present it as an
    // ASN1_TYPE. Their contents are reached through the certificate and CRL getters instead.
    switch (OBJ_obj2nid(bag->value.bag->type)) {
    case NID_x509Certificate:
    case NID_sdsiCertificate:
    case NID_x509Crl:
        return nullptr;
    default:
        return bag->value.bag->value.other;
    }
}

const PKCS8_PRIV_KEY_INFO *PKCS12_SAFEBAG_get0_p8inf(const PKCS12_SAFEBAG *bag) {
    return bag_nid(bag) == NID_keyBag ? bag->value.keybag : nullptr;
}

const X509_SIG *PKCS12_SAFEBAG_get0_pkcs8(const PKCS12_SAFEBAG *bag) {
    return bag_nid(bag) == NID_pkcs8ShroudedKeyBag ? bag->value.shkeybag : nullptr;
}

const KOVREL_SK *PKCS12_SAFEBAG_get0_safes(const PKCS12_SAFEBAG *bag) {
    // The returned list still belongs to the bag, like the results of the other get0 accessors,
    // and is valid only as long as the bag keeps it.
    return bag_nid(bag) == NID_safeContentsBag ? bag->value.safes : nullptr;
}

// Decodes a new certificate on each call, which the caller must free. Null can mean a bag of
// another type as well as a failed decoding.
X509 *PKCS12_SAFEBAG_get1_cert_ex(const PKCS12_SAFEBAG *bag, KVRL_LIB_CTX *libctx, const char *propq) {
    const ASN1_OCTET_STRING *der = inner_octets(bag, NID_certBag, NID_x509Certificate);
    if (der == nullptr) {
        return nullptr;
    }
    auto *x = static_cast<X509 *>(ASN1_item_unpack_ex(der, X509_it(), libctx, propq));
    // A certificate that cannot be tied to the library context is freed and not returned half set
    // up. A null x skips this and is returned as it is.
    if (x != nullptr && !kvrl_x509_set_libctx(x, libctx, propq)) {
        X509_free(x);
        return nullptr;
    }
    return x;
}

X509 *PKCS12_SAFEBAG_get1_cert(const PKCS12_SAFEBAG *bag) { return PKCS12_SAFEBAG_get1_cert_ex(bag, nullptr, nullptr); }

X509_CRL *PKCS12_SAFEBAG_get1_crl_ex(const PKCS12_SAFEBAG *bag, KVRL_LIB_CTX *libctx, const char *propq) {
    const ASN1_OCTET_STRING *der = inner_octets(bag, NID_crlBag, NID_x509Crl);
    if (der == nullptr) {
        return nullptr;
    }
    auto *crl = static_cast<X509_CRL *>(ASN1_item_unpack_ex(der, X509_CRL_it(), libctx, propq));
    if (crl != nullptr && !kvrl_x509_crl_set_libctx(crl, libctx, propq)) {
        X509_CRL_free(crl);
        return nullptr;
    }
    return crl;
}

X509_CRL *PKCS12_SAFEBAG_get1_crl(const PKCS12_SAFEBAG *bag) {
    return PKCS12_SAFEBAG_get1_crl_ex(bag, nullptr, nullptr);
}

const KOVREL_SK *PKCS12_SAFEBAG_get0_attrs(const PKCS12_SAFEBAG *bag) { return bag != nullptr ? bag->attrib : nullptr; }

void PKCS12_SAFEBAG_set0_attrs(PKCS12_SAFEBAG *bag, KOVREL_SK *attrs) {
    if (bag == nullptr) {
        return;
    }
    // Setting the list that the bag already holds must not release it, or the bag would be left
    // pointing at freed memory. A different list replaces the old one and belongs to the bag from
    // then on.
    if (bag->attrib != attrs) {
        KOVREL_sk_release(bag->attrib);
    }
    bag->attrib = attrs;
}

// Attributes.

ASN1_TYPE *PKCS12_get_attr_gen(const KOVREL_SK *attrs, int attr_nid) {
    // Starting after index -1 searches from the first entry, and a negative result means not
    // found. Only the first matching attribute counts, and of that only its value at index 0.
    const int i = X509at_get_attr_by_NID(attrs, attr_nid, -1);
    return i >= 0 ? X509_ATTRIBUTE_get0_type(X509at_get_attr(attrs, i), 0) : nullptr;
}

const ASN1_TYPE *PKCS12_SAFEBAG_get0_attr(const PKCS12_SAFEBAG *bag, int attr_nid) {
    return bag != nullptr ? PKCS12_get_attr_gen(bag->attrib, attr_nid) : nullptr;
}

const ASN1_TYPE *PKCS8_get_attr(PKCS8_PRIV_KEY_INFO *p8, int attr_nid) {
    return PKCS12_get_attr_gen(PKCS8_pkey_get0_attrs(p8), attr_nid);
}

int PKCS12_add1_attr_by_NID(PKCS12_SAFEBAG *bag, int nid, int type, const unsigned char *bytes, int len) {
    // The address of the list pointer is passed so that the call can create the list for a bag
    // that has none. The returned pointer is reduced to 1 or 0, and the key ID and name helpers
    // below pass that on.
    return bag != nullptr && X509at_add1_attr_by_NID(&bag->attrib, nid, type, bytes, len) != nullptr ? 1 : 0;
}

int PKCS12_add1_attr_by_txt(PKCS12_SAFEBAG *bag, const char *attrname, int type, const unsigned char *bytes, int len) {
    return bag != nullptr && X509at_add1_attr_by_txt(&bag->attrib, attrname, type, bytes, len) != nullptr ? 1 : 0;
}

int PKCS12_add_localkeyid(PKCS12_SAFEBAG *bag, unsigned char *name, int namelen) {
    return PKCS12_add1_attr_by_NID(bag, NID_localKeyID, V_ASN1_OCTET_STRING, name, namelen);
}

int PKCS12_add_friendlyname_asc(PKCS12_SAFEBAG *bag, const char *name, int namelen) {
    // MBSTRING_ASC describes the encoding of the input, not the stored type;
    // PKCS12_get_friendlyname expects to find a BMPString.
    return PKCS12_add1_attr_by_NID(bag, NID_friendlyName, MBSTRING_ASC, reinterpret_cast<const unsigned char *>(name),
                                   namelen);
}

int PKCS12_add_friendlyname_utf8(PKCS12_SAFEBAG *bag, const char *name, int namelen) {
    return PKCS12_add1_attr_by_NID(bag, NID_friendlyName, MBSTRING_UTF8, reinterpret_cast<const unsigned char *>(name),
                                   namelen);
}

int PKCS12_add_friendlyname_uni(PKCS12_SAFEBAG *bag, const unsigned char *name, int namelen) {
    if (name != nullptr && namelen == -1) {
        // Up to the terminating zero unit (two zero bytes at a unit's place).
        namelen = 0;
        // Stepping by two keeps zero bytes of neighbouring units from ending the name. For 01 00
        // 00 41 00 00 the pairs at 0 and 2 are not zero and the one at 4 is, so namelen becomes 4,
        // without the terminator. The input must therefore have a zero unit.
        while (name[namelen] != 0 || name[namelen + 1] != 0) {
            namelen += 2;
        }
    }
    return PKCS12_add1_attr_by_NID(bag, NID_friendlyName, MBSTRING_BMP, name, namelen);
}

int PKCS12_add_CSPName_asc(PKCS12_SAFEBAG *bag, const char *name, int namelen) {
    return PKCS12_add1_attr_by_NID(bag, NID_CSPName, MBSTRING_ASC, reinterpret_cast<const unsigned char *>(name),
                                   namelen);
}

int PKCS8_add_keyusage(PKCS8_PRIV_KEY_INFO *p8, int usage) {
    // Only the low eight bits are kept, as the bit string is one byte long: 0x180 is stored as
    // 0x80.
    const unsigned char us_val = static_cast<unsigned char>(usage & 0xff);
    return PKCS8_pkey_add1_attr_by_NID(p8, NID_keyUsage, V_ASN1_BIT_STRING, &us_val, 1);
}

char *PKCS12_get_friendlyname(PKCS12_SAFEBAG *bag) {
    const ASN1_TYPE *atype = PKCS12_SAFEBAG_get0_attr(bag, NID_friendlyName);
    // The type is checked before the union is read as a BMPString; a name stored in any other type
    // gives null.
    if (atype == nullptr || atype->type != V_ASN1_BMPSTRING) {
        return nullptr;
    }
    // The result is a new zero-terminated string that the caller must free. The bytes 00 41 00 42
    // give "AB". Unpaired surrogates fall back to the low byte of each unit, and an odd length
    // gives null.
    return KOVREL_uni2utf8(atype->value.bmpstring->data, atype->value.bmpstring->length);
}

}  // extern "C"
