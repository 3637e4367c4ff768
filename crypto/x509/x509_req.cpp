// Certification requests: field accessors, attributes, the extensions a
// request carries in its extension-request attribute (PKCS#9, RFC 2985
// section 5.4.2), private-key checks, signing, verification, digests and
// DER through I/O streams.
#include "internal/x509_cert.h"
#include "internal/x509_crl.h"
#include "internal/x509v3.h"

#include <kovrel/asn1.h>
#include <kovrel/bio.h>
#include <kovrel/err.h>
#include <kovrel/evp.h>
#include <kovrel/objects.h>
#include <kovrel/stack.h>
#include <kovrel/x509.h>

#include "internal/asn1_item.h"
#include "internal/err.h"
#include "internal/mem.h"
#include "internal/opener_data.h"

#include <cstring>

namespace {

// The attribute types under which a request's extensions are looked for:
// PKCS#9 extensionRequest, then Microsoft's older form.  The list is the
// caller's once replaced (borrowed, never copied or freed).
constexpr int kDefaultExtensionNids[] = {NID_extReq, NID_msExtReq, NID_UNDEF};
KVRL_OPENER_DATA kvrl::OpenerVar<const int *> g_ext_nids{kDefaultExtensionNids};

void free_extension(void *ext) { X509_EXTENSION_free(static_cast<X509_EXTENSION *>(ext)); }
void free_extensions(KOVREL_SK *exts) { KOVREL_sk_release_all(exts, free_extension); }
using OwnedExtensions = kvrl::Owned<KOVREL_SK, free_extensions>;

void mark(X509_REQ *req) { req->req_info.enc.modified = 1; }

// An extension list that holds no extension to sign over is refused as
// signing a certificate refuses it (empty key identifiers).
bool extensions_signable(const X509_REQ *req) {
    // Only an ignored extension refuses the signature: an attribute whose
    // list cannot be read holds none to test.
    OwnedExtensions exts(kvrl_x509_req_get1_extensions_by_nid(req, NID_extReq));
    for (int i = 0; i < KOVREL_sk_count(exts.get()); ++i) {
        if (kvrl_ignored_x509_extension(static_cast<const X509_EXTENSION *>(KOVREL_sk_get(exts.get(), i)), 0)) {
            return false;
        }
    }
    return true;
}

}  // namespace

KOVREL_SK *kvrl_x509_req_get1_extensions_by_nid(const X509_REQ *req, int nid) {
    const int idx = X509at_get_attr_by_NID(req->req_info.attributes, nid, -1);
    if (idx < 0) {
        return KOVREL_sk_create();
    }
    X509_ATTRIBUTE *attr = X509at_get_attr(req->req_info.attributes, idx);
    const ASN1_TYPE *ext = X509_ATTRIBUTE_get0_type(attr, 0);
    if (ext == nullptr || ext->type != V_ASN1_SEQUENCE) {
        KVRL_RAISE(ERR_LIB_X509, X509_R_WRONG_TYPE);
        return nullptr;
    }
    const unsigned char *p = ext->value.sequence->data;
    return reinterpret_cast<KOVREL_SK *>(ASN1_item_d2i(nullptr, &p, ext->value.sequence->length, X509_EXTENSIONS_it()));
}

extern "C" {

// ---- Fields ---------------------------------------------------------------------

long X509_REQ_get_version(const X509_REQ *req) { return ASN1_INTEGER_get(req->req_info.version); }

X509_NAME *X509_REQ_get0_subject(const X509_REQ *req) { return req->req_info.subject; }

X509_PUBKEY *X509_REQ_get0_key(const X509_REQ *req) { return req->req_info.pubkey; }

EVP_PKEY *X509_REQ_get0_pkey(const X509_REQ *req) {
    return req == nullptr ? nullptr : X509_PUBKEY_get0(req->req_info.pubkey);
}

EVP_PKEY *X509_REQ_get1_pkey(const X509_REQ *req) {
    return req == nullptr ? nullptr : X509_PUBKEY_get(req->req_info.pubkey);
}

void X509_REQ_get0_signature(const X509_REQ *req, const ASN1_BIT_STRING **psig, const X509_ALGOR **palg) {
    if (psig != nullptr) {
        *psig = req->signature;
    }
    if (palg != nullptr) {
        *palg = &req->sig_alg;
    }
}

int X509_REQ_get_signature_nid(const X509_REQ *req) { return OBJ_obj2nid(req->sig_alg.algorithm); }

void X509_REQ_set0_signature(X509_REQ *req, ASN1_BIT_STRING *psig) {
    ASN1_BIT_STRING_free(req->signature);
    req->signature = psig;
}

int X509_REQ_set1_signature_algo(X509_REQ *req, X509_ALGOR *palg) { return X509_ALGOR_copy(&req->sig_alg, palg); }

int i2d_re_X509_REQ_tbs(X509_REQ *req, unsigned char **pp) {
    if (req == nullptr) {
        KVRL_RAISE(ERR_LIB_X509, ERR_R_PASSED_NULL_PARAMETER);
        return 0;
    }
    mark(req);
    return i2d_X509_REQ_INFO(&req->req_info, pp);
}

int X509_REQ_check_private_key(const X509_REQ *req, const EVP_PKEY *pkey) {
    return kvrl_x509_check_private_key(X509_REQ_get0_pkey(req), pkey);
}

// ---- Attributes -------------------------------------------------------------------

int X509_REQ_get_attr_count(const X509_REQ *req) { return X509at_get_attr_count(req->req_info.attributes); }

int X509_REQ_get_attr_by_NID(const X509_REQ *req, int nid, int lastpos) {
    return X509at_get_attr_by_NID(req->req_info.attributes, nid, lastpos);
}

int X509_REQ_get_attr_by_OBJ(const X509_REQ *req, const ASN1_OBJECT *obj, int lastpos) {
    return X509at_get_attr_by_OBJ(req->req_info.attributes, obj, lastpos);
}

X509_ATTRIBUTE *X509_REQ_get_attr(const X509_REQ *req, int loc) {
    return X509at_get_attr(req->req_info.attributes, loc);
}

X509_ATTRIBUTE *X509_REQ_delete_attr(X509_REQ *req, int loc) {
    if (req == nullptr) {
        KVRL_RAISE(ERR_LIB_X509, ERR_R_PASSED_NULL_PARAMETER);
        return nullptr;
    }
    X509_ATTRIBUTE *attr = X509at_delete_attr(req->req_info.attributes, loc);
    if (attr != nullptr) {
        mark(req);
    }
    return attr;
}

int X509_REQ_add1_attr(X509_REQ *req, X509_ATTRIBUTE *attr) {
    if (req == nullptr) {
        KVRL_RAISE(ERR_LIB_X509, ERR_R_PASSED_NULL_PARAMETER);
        return 0;
    }
    if (X509at_add1_attr(&req->req_info.attributes, attr) == nullptr) {
        return 0;
    }
    mark(req);
    return 1;
}

int X509_REQ_add1_attr_by_OBJ(X509_REQ *req, const ASN1_OBJECT *obj, int type, const unsigned char *bytes, int len) {
    if (req == nullptr) {
        KVRL_RAISE(ERR_LIB_X509, ERR_R_PASSED_NULL_PARAMETER);
        return 0;
    }
    if (X509at_add1_attr_by_OBJ(&req->req_info.attributes, obj, type, bytes, len) == nullptr) {
        return 0;
    }
    mark(req);
    return 1;
}

int X509_REQ_add1_attr_by_NID(X509_REQ *req, int nid, int type, const unsigned char *bytes, int len) {
    if (req == nullptr) {
        KVRL_RAISE(ERR_LIB_X509, ERR_R_PASSED_NULL_PARAMETER);
        return 0;
    }
    if (X509at_add1_attr_by_NID(&req->req_info.attributes, nid, type, bytes, len) == nullptr) {
        return 0;
    }
    mark(req);
    return 1;
}

int X509_REQ_add1_attr_by_txt(X509_REQ *req, const char *attrname, int type, const unsigned char *bytes, int len) {
    if (req == nullptr) {
        KVRL_RAISE(ERR_LIB_X509, ERR_R_PASSED_NULL_PARAMETER);
        return 0;
    }
    if (X509at_add1_attr_by_txt(&req->req_info.attributes, attrname, type, bytes, len) == nullptr) {
        return 0;
    }
    mark(req);
    return 1;
}

// ---- Extensions -------------------------------------------------------------------

const int *X509_REQ_get_extension_nids(void) { return *g_ext_nids; }

void X509_REQ_set_extension_nids(const int *nids) { *g_ext_nids = nids; }

int X509_REQ_extension_nid(int nid) {
    const int *nids = *g_ext_nids;
    if (nids == nullptr) {
        return 0;
    }
    for (; *nids != NID_UNDEF; ++nids) {
        if (*nids == nid) {
            return 1;
        }
    }
    return 0;
}

KOVREL_SK *X509_REQ_get_extensions(const X509_REQ *req) {
    const int *nids = *g_ext_nids;
    if (req == nullptr || nids == nullptr) {
        return nullptr;
    }
    for (; *nids != NID_UNDEF; ++nids) {
        OwnedExtensions exts(kvrl_x509_req_get1_extensions_by_nid(req, *nids));
        if (exts == nullptr) {
            return nullptr;
        }
        if (KOVREL_sk_count(exts.get()) > 0) {
            return exts.release();
        }
    }
    return KOVREL_sk_create();
}

// The merged list replaces the old attribute: the old one is deleted and
// the new one added at the end of the list.  The new attribute is appended
// before the old one is removed, so that a failure (only an allocation can
// fail here) loses no attribute; the old type's duplicate check of
// X509at_add1_attr_by_NID is therefore not used for this one addition.
int X509_REQ_add_extensions_nid(X509_REQ *req, const KOVREL_SK *exts, int nid) {
    if (KOVREL_sk_count(exts) <= 0) {
        return 1;
    }
    // No request is refused rather than followed.
    if (req == nullptr) {
        KVRL_RAISE(ERR_LIB_X509, ERR_R_PASSED_NULL_PARAMETER);
        return 0;
    }
    const int old = X509at_get_attr_by_NID(req->req_info.attributes, nid, -1);
    OwnedExtensions merged;
    const KOVREL_SK *to_write = exts;
    if (old != -1) {
        merged.reset(kvrl_x509_req_get1_extensions_by_nid(req, nid));
        if (merged == nullptr) {
            return 0;
        }
        KOVREL_SK *slot = merged.get();
        if (X509v3_add_extensions(&slot, exts) == nullptr) {
            return 0;
        }
        to_write = merged.get();
    }
    unsigned char *der = nullptr;
    const int len = ASN1_item_i2d(reinterpret_cast<const ASN1_VALUE *>(to_write), &der, X509_EXTENSIONS_it());
    kvrl::OwnedBlock<unsigned char> owned_der(der);
    if (len <= 0) {
        return 0;
    }
    if (old == -1) {
        if (X509at_add1_attr_by_NID(&req->req_info.attributes, nid, V_ASN1_SEQUENCE, der, len) == nullptr) {
            return 0;
        }
        mark(req);
        return 1;
    }
    kvrl::Owned<X509_ATTRIBUTE, X509_ATTRIBUTE_free> attr(
        X509_ATTRIBUTE_create_by_NID(nullptr, nid, V_ASN1_SEQUENCE, der, len));
    if (attr == nullptr) {
        return 0;
    }
    if (KOVREL_sk_append(req->req_info.attributes, attr.get()) == 0) {
        KVRL_RAISE(ERR_LIB_X509, ERR_R_CRYPTO_LIB);
        return 0;
    }
    (void)attr.release();
    X509_ATTRIBUTE_free(X509at_delete_attr(req->req_info.attributes, old));
    mark(req);
    return 1;
}

int X509_REQ_add_extensions(X509_REQ *req, const KOVREL_SK *exts) {
    return X509_REQ_add_extensions_nid(req, exts, NID_extReq);
}

// ---- Signing, verification, digests, streams ---------------------------------------

int X509_REQ_sign(X509_REQ *x, EVP_PKEY *pkey, const EVP_MD *md) {
    if (x == nullptr) {
        KVRL_RAISE(ERR_LIB_X509, ERR_R_PASSED_NULL_PARAMETER);
        return 0;
    }
    if (!extensions_signable(x)) {
        return 0;
    }
    mark(x);
    if (x->signature == nullptr && (x->signature = ASN1_BIT_STRING_new()) == nullptr) {
        return 0;
    }
    return ASN1_item_sign_ex(X509_REQ_INFO_it(), &x->sig_alg, nullptr, x->signature, &x->req_info, nullptr, pkey, md,
                             x->libctx, x->propq);
}

int X509_REQ_sign_ctx(X509_REQ *x, EVP_MD_CTX *ctx) {
    if (x == nullptr) {
        KVRL_RAISE(ERR_LIB_X509, ERR_R_PASSED_NULL_PARAMETER);
        return 0;
    }
    if (!extensions_signable(x)) {
        return 0;
    }
    mark(x);
    if (x->signature == nullptr && (x->signature = ASN1_BIT_STRING_new()) == nullptr) {
        return 0;
    }
    return ASN1_item_sign_ctx(X509_REQ_INFO_it(), &x->sig_alg, nullptr, x->signature, &x->req_info, ctx);
}

int X509_REQ_verify_ex(X509_REQ *a, EVP_PKEY *r, KVRL_LIB_CTX *libctx, const char *propq) {
    if (a == nullptr) {
        KVRL_RAISE(ERR_LIB_X509, ERR_R_PASSED_NULL_PARAMETER);
        return -1;
    }
    if (X509_REQ_get_version(a) != 0) {
        KVRL_RAISE(ERR_LIB_X509, X509_R_UNSUPPORTED_VERSION);
        return -1;
    }
    return ASN1_item_verify_ex(X509_REQ_INFO_it(), &a->sig_alg, a->signature, &a->req_info, a->distinguishing_id, r,
                               libctx, propq);
}

int X509_REQ_verify(X509_REQ *a, EVP_PKEY *r) { return X509_REQ_verify_ex(a, r, nullptr, nullptr); }

int X509_REQ_digest(const X509_REQ *data, const EVP_MD *type, unsigned char *md, unsigned int *len) {
    return ASN1_item_digest_ex(X509_REQ_it(), type, const_cast<X509_REQ *>(data), md, len, data->libctx, data->propq);
}

X509_REQ *d2i_X509_REQ_bio(BIO *bp, X509_REQ **req) {
    KVRL_LIB_CTX *libctx = nullptr;
    const char *propq = nullptr;
    if (req != nullptr && *req != nullptr) {
        libctx = (*req)->libctx;
        propq = (*req)->propq;
    }
    return static_cast<X509_REQ *>(ASN1_item_d2i_bio_ex(X509_REQ_it(), bp, req, libctx, propq));
}

int i2d_X509_REQ_bio(BIO *bp, const X509_REQ *req) { return ASN1_item_i2d_bio(X509_REQ_it(), bp, req); }

}  // extern "C"
