// Certification requests (PKCS#10, RFC 2986): the items, the callback that
// keeps the fields outside the DER (the SM2 distinguishing identifier, the
// library context and query), creation with a context and the body setters.
#include "internal/x509_crl.h"

#include <kovrel/asn1.h>
#include <kovrel/err.h>
#include <kovrel/pkey.h>
#include <kovrel/stack.h>
#include <kovrel/x509.h>

#include "internal/asn1_item.h"
#include "internal/err.h"
#include "internal/mem.h"
#include "internal/strings.h"
#include "internal/x509.h"

#include <cstddef>

namespace {

namespace tpl = kvrl::asn1::tpl;

X509_REQ *as_req(ASN1_VALUE *v) { return reinterpret_cast<X509_REQ *>(v); }

// A new body starts with an empty attribute list, so that it encodes the
// attributes field as an empty SET.
int rinf_cb(int operation, ASN1_VALUE **pval, const ASN1_ITEM *, void *) {
    if (operation == ASN1_OP_NEW_POST) {
        auto *ri = reinterpret_cast<X509_REQ_INFO *>(*pval);
        ri->attributes = KOVREL_sk_create();
        return ri->attributes != nullptr ? 1 : 0;
    }
    return 1;
}

// The duplicate gets a key object of its own, so that it does not share
// the source's; its body still encodes the source's bytes.
int dup_key(X509_REQ *req, const X509_REQ *src) {
    if (src->req_info.pubkey == nullptr) {
        return 1;
    }
    EVP_PKEY *pkey = X509_PUBKEY_get0(src->req_info.pubkey);
    if (pkey == nullptr) {
        // An undecodable key leaves its "decode error" behind; the copy
        // keeps the key record as decoded.
        return 1;
    }
    kvrl::Owned<EVP_PKEY, EVP_PKEY_release> copy(EVP_PKEY_dup(pkey));
    if (copy == nullptr) {
        KVRL_RAISE(ERR_LIB_X509, ERR_R_EVP_LIB);
        return 0;
    }
    if (X509_PUBKEY_set(&req->req_info.pubkey, copy.get()) == 0) {
        KVRL_RAISE(ERR_LIB_X509, ERR_R_INTERNAL_ERROR);
        return 0;
    }
    return 1;
}

int req_cb(int operation, ASN1_VALUE **pval, const ASN1_ITEM *, void *exarg) {
    X509_REQ *req = as_req(*pval);
    if (kvrl::x509::answer_context(operation, req, exarg)) {
        return 1;
    }
    switch (operation) {
    case ASN1_OP_NEW_POST:
        req->distinguishing_id = nullptr;
        return 1;
    case ASN1_OP_D2I_PRE:
        ASN1_OCTET_STRING_free(req->distinguishing_id);
        req->distinguishing_id = nullptr;
        return 1;
    case ASN1_OP_FREE_POST:
        ASN1_OCTET_STRING_free(req->distinguishing_id);
        KVRL_FREE(req->propq);
        return 1;
    case ASN1_OP_DUP_POST: {
        const auto *src = reinterpret_cast<const X509_REQ *>(exarg);
        if (kvrl_x509_req_set_libctx(req, src->libctx, src->propq) == 0) {
            return 0;
        }
        return dup_key(req, src);
    }
    default:
        return 1;
    }
}

constexpr ASN1_AUX kReqInfoAux = {
    nullptr, ASN1_AFLG_ENCODING, 0, 0, rinf_cb, static_cast<int32_t>(offsetof(X509_REQ_INFO, enc)), nullptr};

// CertificationRequestInfo ::= SEQUENCE { version INTEGER, subject Name,
//     subjectPKInfo SubjectPublicKeyInfo, attributes [0] Attributes }
// The attributes are required by RFC 2986, but requests without them are
// met in the wild and read.
constexpr ASN1_TEMPLATE kReqInfoFields[] = {
    KVRL_ASN1_FIELD(X509_REQ_INFO, version, ASN1_INTEGER),
    KVRL_ASN1_FIELD(X509_REQ_INFO, subject, X509_NAME),
    KVRL_ASN1_FIELD(X509_REQ_INFO, pubkey, X509_PUBKEY),
    tpl::optional(tpl::implicit_tag(0, tpl::set_of(KVRL_ASN1_FIELD(X509_REQ_INFO, attributes, X509_ATTRIBUTE)))),
};
constexpr ASN1_ITEM kReqInfo = tpl::sequence(kReqInfoFields, sizeof(X509_REQ_INFO), "X509_REQ_INFO", &kReqInfoAux);

constexpr ASN1_AUX kReqAux = {nullptr,
                              ASN1_AFLG_REFCOUNT,
                              static_cast<int32_t>(offsetof(X509_REQ, references)),
                              static_cast<int32_t>(offsetof(X509_REQ, lock)),
                              req_cb,
                              0,
                              nullptr};

// CertificationRequest ::= SEQUENCE { certificationRequestInfo,
//     signatureAlgorithm AlgorithmIdentifier, signature BIT STRING }
constexpr ASN1_TEMPLATE kReqFields[] = {
    tpl::embed(KVRL_ASN1_FIELD(X509_REQ, req_info, X509_REQ_INFO)),
    tpl::embed(KVRL_ASN1_FIELD(X509_REQ, sig_alg, X509_ALGOR)),
    KVRL_ASN1_FIELD(X509_REQ, signature, ASN1_BIT_STRING),
};
constexpr ASN1_ITEM kReq = tpl::sequence(kReqFields, sizeof(X509_REQ), "X509_REQ", &kReqAux);

}  // namespace

KVRL_ASN1_HANDED_ITEM_EXPORT(X509_REQ_INFO, kReqInfo, kReqInfoAux)
KVRL_ASN1_FUNCTIONS(X509_REQ_INFO, X509_REQ_INFO)
KVRL_ASN1_HANDED_ITEM_EXPORT(X509_REQ, kReq, kReqAux)
KVRL_ASN1_FUNCTIONS(X509_REQ, X509_REQ)

int kvrl_x509_req_set_libctx(X509_REQ *x, KVRL_LIB_CTX *libctx, const char *propq) {
    if (x == nullptr) {
        return 1;
    }
    // As a certificate is bound: the context is stored and the old query
    // dropped before the copy is made, so a failed copy leaves none.
    x->libctx = libctx;
    KVRL_FREE(x->propq);
    x->propq = nullptr;
    if (propq != nullptr && (x->propq = KVRL_STRDUP(propq)) == nullptr) {
        return 0;
    }
    return 1;
}

extern "C" {

X509_REQ *X509_REQ_dup(const X509_REQ *req) { return static_cast<X509_REQ *>(ASN1_item_dup(X509_REQ_it(), req)); }

X509_REQ *X509_REQ_new_ex(KVRL_LIB_CTX *libctx, const char *propq) {
    X509_REQ *req = X509_REQ_new();
    if (req != nullptr && kvrl_x509_req_set_libctx(req, libctx, propq) == 0) {
        X509_REQ_free(req);
        return nullptr;
    }
    return req;
}

void X509_REQ_set0_distinguishing_id(X509_REQ *x, ASN1_OCTET_STRING *d_id) {
    ASN1_OCTET_STRING_free(x->distinguishing_id);
    x->distinguishing_id = d_id;
}

ASN1_OCTET_STRING *X509_REQ_get0_distinguishing_id(X509_REQ *x) { return x->distinguishing_id; }

int X509_REQ_set_version(X509_REQ *x, long version) {
    // Only version 1 (0) exists (RFC 2986 section 4.1).
    if (x == nullptr || version != 0) {
        KVRL_RAISE(ERR_LIB_X509, ERR_R_PASSED_INVALID_ARGUMENT);
        return 0;
    }
    x->req_info.enc.modified = 1;
    return ASN1_INTEGER_set(x->req_info.version, version);
}

int X509_REQ_set_subject_name(X509_REQ *x, const X509_NAME *name) {
    if (x == nullptr) {
        return 0;
    }
    x->req_info.enc.modified = 1;
    return X509_NAME_set_dup(&x->req_info.subject, name);
}

int X509_REQ_set_pubkey(X509_REQ *x, EVP_PKEY *pkey) {
    if (x == nullptr) {
        return 0;
    }
    x->req_info.enc.modified = 1;
    return X509_PUBKEY_set(&x->req_info.pubkey, pkey);
}

}  // extern "C"
