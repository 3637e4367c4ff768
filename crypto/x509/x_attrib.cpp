// Attributes: a type with a set of values, the item and its readers, and
// the appending of attributes to a list.
#include "internal/x509.h"

#include <kovrel/asn1.h>
#include <kovrel/err.h>
#include <kovrel/objects.h>
#include <kovrel/stack.h>

#include "internal/asn1_item.h"
#include "internal/err.h"
#include "internal/mem.h"

#include <cstddef>

namespace {

namespace tpl = kvrl::asn1::tpl;

// Attribute ::= SEQUENCE { type OBJECT IDENTIFIER, values SET OF ANY }
constexpr ASN1_TEMPLATE kAttributeFields[] = {
    KVRL_ASN1_FIELD(X509_ATTRIBUTE, object, ASN1_OBJECT),
    tpl::set_of(KVRL_ASN1_FIELD(X509_ATTRIBUTE, set, ASN1_ANY)),
};
constexpr ASN1_ITEM kAttribute = tpl::sequence(kAttributeFields, sizeof(X509_ATTRIBUTE), "X509_ATTRIBUTE");

}  // namespace

KVRL_ASN1_HANDED_ITEM_EXPORT(X509_ATTRIBUTE, kAttribute)
KVRL_ASN1_FUNCTIONS(X509_ATTRIBUTE, X509_ATTRIBUTE)

extern "C" {

X509_ATTRIBUTE *X509_ATTRIBUTE_dup(const X509_ATTRIBUTE *attr) {
    return static_cast<X509_ATTRIBUTE *>(ASN1_item_dup(X509_ATTRIBUTE_it(), attr));
}

// On success the result has one object and one value in its set. value is handed over only by the
// last step, so after a null return the caller still has it untouched.
X509_ATTRIBUTE *X509_ATTRIBUTE_create(int nid, int atrtype, void *value) {
    // The undefined NID has an object without identifier.
    ASN1_OBJECT *oid = OBJ_nid2obj(nid);
    // The length test catches what a null test misses: an object that exists but has no encoded
    // identifier, as for NID_undef, could not serve as an attribute type.
    if (oid == nullptr || OBJ_length(oid) == 0) {
        ASN1_OBJECT_free(oid);
        return nullptr;
    }
    kvrl::Owned<X509_ATTRIBUTE, X509_ATTRIBUTE_free> ret(X509_ATTRIBUTE_new());
    if (ret == nullptr) {
        ASN1_OBJECT_free(oid);
        return nullptr;
    }
    // The object that came with the new record is freed before it is replaced. From here ret owns
    // oid, so later failures need no separate free.
    ASN1_OBJECT_free(ret->object);
    ret->object = oid;
    kvrl::Owned<ASN1_TYPE, ASN1_TYPE_free> val(ASN1_TYPE_new());
    // val keeps ownership until the append has succeeded. If it fails, val and ret free separate
    // things; after it, the set owns the value and val must let go.
    if (val == nullptr || KOVREL_sk_append(ret->set, val.get()) == 0) {
        return nullptr;
    }
    ASN1_TYPE_set(val.release(), atrtype, value);
    return ret.release();
}

int X509_ATTRIBUTE_count(const X509_ATTRIBUTE *attr) { return attr == nullptr ? 0 : KOVREL_sk_count(attr->set); }

ASN1_OBJECT *X509_ATTRIBUTE_get0_object(X509_ATTRIBUTE *attr) {
    if (attr == nullptr) {
        KVRL_RAISE(ERR_LIB_X509, ERR_R_PASSED_NULL_PARAMETER);
        return nullptr;
    }
    return attr->object;
}

// The result is borrowed from the attribute's set, and the range of idx is left to KOVREL_sk_get.
ASN1_TYPE *X509_ATTRIBUTE_get0_type(X509_ATTRIBUTE *attr, int idx) {
    if (attr == nullptr) {
        KVRL_RAISE(ERR_LIB_X509, ERR_R_PASSED_NULL_PARAMETER);
        return nullptr;
    }
    return static_cast<ASN1_TYPE *>(KOVREL_sk_get(attr->set, idx));
}

}  // extern "C"

// Appends a copy, so the caller keeps attr. *list is written only on success, so a failed call
// never leaves a new list behind.
KOVREL_SK *kvrl_x509at_add1_attr(KOVREL_SK **list, const X509_ATTRIBUTE *attr) {
    if (list == nullptr || attr == nullptr) {
        KVRL_RAISE(ERR_LIB_X509, ERR_R_PASSED_NULL_PARAMETER);
        return nullptr;
    }
    // Non-null only if this call creates the list, so the failure path below releases that one and
    // never a list the caller brought.
    KOVREL_SK *made = nullptr;
    KOVREL_SK *sk = *list;
    if (sk == nullptr && (sk = made = KOVREL_sk_create()) == nullptr) {
        KVRL_RAISE(ERR_LIB_X509, ERR_R_CRYPTO_LIB);
        return nullptr;
    }
    kvrl::Owned<X509_ATTRIBUTE, X509_ATTRIBUTE_free> copy(X509_ATTRIBUTE_dup(attr));
    if (copy == nullptr || KOVREL_sk_append(sk, copy.get()) == 0) {
        KVRL_RAISE(ERR_LIB_X509, ERR_R_CRYPTO_LIB);
        KOVREL_sk_release(made);
        return nullptr;
    }
    (void)copy.release();
    *list = sk;
    return sk;
}
