// The signed and unsigned attributes of a signer info: add-or-replace by
// type, the content type, signing time and message digest of RFC 2315
// section 9.2, and the S/MIME capabilities of RFC 8551 section 2.5.2.
#include "internal/pkcs7.h"

#include <kovrel/asn1.h>
#include <kovrel/err.h>
#include <kovrel/objects.h>
#include <kovrel/pkcs7.h>
#include <kovrel/x509.h>

#include "internal/err.h"
#include "internal/x509.h"

namespace {

// Adds an attribute of the type, or replaces the first one of that type
// in place; the value is owned on success only.
int add_attribute(KOVREL_SK **list, int nid, int atrtype, void *value) {
    // The list is created on first use. If a later step fails it stays behind empty, which
    // PKCS7_dataFinal treats like no attributes because it tests the count.
    if (*list == nullptr && (*list = KOVREL_sk_create()) == nullptr) {
        return 0;
    }
    int at = -1;
    for (int i = 0; i < KOVREL_sk_count(*list); ++i) {
        auto *a = static_cast<X509_ATTRIBUTE *>(KOVREL_sk_get(*list, i));
        if (OBJ_obj2nid(X509_ATTRIBUTE_get0_object(a)) == nid) {
            at = i;
            break;
        }
    }
    const bool appended = at < 0;
    // The slot is reserved before the attribute takes the value, since appending can fail. With
    // two entries present, the placeholder lands at index 2; after the attribute is created
    // nothing is left that can fail, so the value never has two owners.
    if (appended) {
        if (!KOVREL_sk_append(*list, nullptr)) {
            return 0;
        }
        at = KOVREL_sk_count(*list) - 1;
    }
    X509_ATTRIBUTE *attr = X509_ATTRIBUTE_create(nid, atrtype, value);
    if (attr == nullptr) {
        if (appended) {
            // Without this the null placeholder would remain and the next search would read it as
            // an attribute.
            KOVREL_sk_remove_at(*list, at);
        }
        return 0;
    }
    // For an appended slot this is the null placeholder; for a replacement it is the attribute
    // being displaced, freed only once the new one is in place.
    auto *old = static_cast<X509_ATTRIBUTE *>(KOVREL_sk_get(*list, at));
    KOVREL_sk_set(*list, at, attr);
    X509_ATTRIBUTE_free(old);
    return 1;
}

// Starting after -1 searches from the first entry. The result is the first value of the first
// match and belongs to the list.
ASN1_TYPE *get_attribute(const KOVREL_SK *list, int nid) {
    const int i = X509at_get_attr_by_NID(list, nid, -1);
    return i < 0 ? nullptr : X509_ATTRIBUTE_get0_type(X509at_get_attr(list, i), 0);
}

int set_attributes(KOVREL_SK **slot, const KOVREL_SK *list) {
    // The copy is complete before the old list is released, so failure leaves the slot untouched.
    // The caller keeps its own list.
    KOVREL_SK *copy = KOVREL_sk_clone_deep(
        list, [](const void *a) -> void * { return X509_ATTRIBUTE_dup(static_cast<const X509_ATTRIBUTE *>(a)); },
        [](void *a) { X509_ATTRIBUTE_free(static_cast<X509_ATTRIBUTE *>(a)); });
    if (copy == nullptr) {
        return 0;
    }
    KOVREL_sk_release_all(*slot, [](void *a) { X509_ATTRIBUTE_free(static_cast<X509_ATTRIBUTE *>(a)); });
    *slot = copy;
    return 1;
}

}  // namespace

extern "C" {

// These attributes are what PKCS7_SIGNER_INFO_sign encodes and signs, so a change made after
// signing invalidates the signature.
int PKCS7_add_signed_attribute(PKCS7_SIGNER_INFO *p7si, int nid, int type, void *data) {
    return add_attribute(&p7si->auth_attr, nid, type, data);
}

int PKCS7_add_attribute(PKCS7_SIGNER_INFO *p7si, int nid, int atrtype, void *value) {
    return add_attribute(&p7si->unauth_attr, nid, atrtype, value);
}

ASN1_TYPE *PKCS7_get_signed_attribute(const PKCS7_SIGNER_INFO *si, int nid) {
    return get_attribute(si->auth_attr, nid);
}

ASN1_TYPE *PKCS7_get_attribute(const PKCS7_SIGNER_INFO *si, int nid) { return get_attribute(si->unauth_attr, nid); }

int PKCS7_set_signed_attributes(PKCS7_SIGNER_INFO *p7si, KOVREL_SK *sk) { return set_attributes(&p7si->auth_attr, sk); }

int PKCS7_set_attributes(PKCS7_SIGNER_INFO *p7si, KOVREL_SK *sk) { return set_attributes(&p7si->unauth_attr, sk); }

// A messageDigest of any type but OCTET STRING is treated as absent, which keeps the caller from
// reading the wrong union member.
ASN1_OCTET_STRING *PKCS7_digest_from_attributes(KOVREL_SK *sk) {
    ASN1_TYPE *t = get_attribute(sk, NID_messageDigest);
    return t != nullptr && t->type == V_ASN1_OCTET_STRING ? t->value.octet_string : nullptr;
}

int PKCS7_add_attrib_content_type(PKCS7_SIGNER_INFO *si, ASN1_OBJECT *coid) {
    // An existing content type is refused, whereas add_attribute alone would replace it.
    if (PKCS7_get_signed_attribute(si, NID_contentType) != nullptr) {
        return 0;
    }
    if (coid == nullptr) {
        coid = OBJ_nid2obj(NID_pkcs7_data);
    }
    return PKCS7_add_signed_attribute(si, NID_contentType, V_ASN1_OBJECT, coid);
}

int PKCS7_add0_attrib_signing_time(PKCS7_SIGNER_INFO *si, ASN1_TIME *t) {
    // Set only when the time is created here, so the failure path frees that one and leaves a
    // caller's time with the caller.
    ASN1_TIME *made = nullptr;
    if (t == nullptr && (t = made = X509_time_adj_now(nullptr, 0)) == nullptr) {
        KVRL_RAISE(ERR_LIB_PKCS7, ERR_R_X509_LIB);
        return 0;
    }
    // The value keeps its own type: a GeneralizedTime (from 2050 on) is
    // not written under the UTCTime tag.
    if (!PKCS7_add_signed_attribute(si, NID_signingTime, t->type, t)) {
        ASN1_STRING_free(made);
        return 0;
    }
    return 1;
}

int PKCS7_add1_attrib_digest(PKCS7_SIGNER_INFO *si, const unsigned char *md, int mdlen) {
    ASN1_OCTET_STRING *os = ASN1_OCTET_STRING_new();
    // The digest bytes are copied; the new string passes to the attribute on success and is freed
    // here after any failure.
    if (os == nullptr || !ASN1_STRING_set1_data(os, md, mdlen) ||
        !PKCS7_add_signed_attribute(si, NID_messageDigest, V_ASN1_OCTET_STRING, os)) {
        ASN1_OCTET_STRING_free(os);
        return 0;
    }
    return 1;
}

int PKCS7_add_attrib_smimecap(PKCS7_SIGNER_INFO *si, KOVREL_SK *cap) {
    ASN1_STRING *seq = ASN1_STRING_new();
    if (seq == nullptr) {
        KVRL_RAISE(ERR_LIB_PKCS7, ERR_R_ASN1_LIB);
        return 0;
    }
    unsigned char *der = nullptr;
    const int len = i2d_X509_ALGORS(cap, &der);
    if (len <= 0 || der == nullptr) {
        ASN1_STRING_free(seq);
        return 1;
    }
    // The string takes over the encoder's buffer, so from here freeing seq releases both. It holds
    // the complete SEQUENCE with its header, which PKCS7_get_smimecap can parse directly.
    ASN1_STRING_set0(seq, der, len);
    if (!PKCS7_add_signed_attribute(si, NID_SMIME_CAPS, V_ASN1_SEQUENCE, seq)) {
        ASN1_STRING_free(seq);
        return 0;
    }
    return 1;
}

KOVREL_SK *PKCS7_get_smimecap(PKCS7_SIGNER_INFO *si) {
    ASN1_TYPE *cap = PKCS7_get_signed_attribute(si, NID_SMIME_CAPS);
    if (cap == nullptr || cap->type != V_ASN1_SEQUENCE || cap->value.sequence->length < 0) {
        return nullptr;
    }
    // The decoder advances the pointer it is given, so a local copy protects the stored one. The
    // returned list is separate from the attribute and is the caller's to free.
    const unsigned char *p = cap->value.sequence->data;
    return d2i_X509_ALGORS(nullptr, &p, cap->value.sequence->length);
}

int PKCS7_simple_smimecap(KOVREL_SK *sk, int nid, int arg) {
    X509_ALGOR *alg = X509_ALGOR_new();
    if (alg == nullptr) {
        KVRL_RAISE(ERR_LIB_PKCS7, ERR_R_ASN1_LIB);
        return 0;
    }
    // A new algorithm record already has an object in this field, which must be released before it
    // is overwritten.
    ASN1_OBJECT_free(alg->algorithm);
    alg->algorithm = OBJ_nid2obj(nid);
    // A positive arg becomes an INTEGER parameter, usually a key size: 128 is encoded as 02 02 00
    // 80. Zero or less leaves the parameter out.
    if (arg > 0) {
        ASN1_INTEGER *n = ASN1_INTEGER_new();
        if (n == nullptr || !ASN1_INTEGER_set(n, arg) || (alg->parameter = ASN1_TYPE_new()) == nullptr) {
            // Until ASN1_TYPE_set links it, the integer is not part of alg and needs its own
            // release.
            ASN1_INTEGER_free(n);
            X509_ALGOR_free(alg);
            KVRL_RAISE(ERR_LIB_PKCS7, ERR_R_ASN1_LIB);
            return 0;
        }
        ASN1_TYPE_set(alg->parameter, V_ASN1_INTEGER, n);
    }
    // Once appended, the record belongs to the list; before that, a failure must free it here.
    if (!KOVREL_sk_append(sk, alg)) {
        X509_ALGOR_free(alg);
        KVRL_RAISE(ERR_LIB_PKCS7, ERR_R_CRYPTO_LIB);
        return 0;
    }
    return 1;
}

}  // extern "C"
