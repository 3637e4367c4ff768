// OCSP extensions: the extension lists of requests, single requests, basic
// responses and single responses; the nonce that ties a response to its
// request (RFC 8954, RFC 6960 section 4.4.1); and the builders of the
// other extensions of RFC 6960 section 4.4.
#include "internal/ocsp.h"

#include <kovrel/asn1.h>
#include <kovrel/err.h>
#include <kovrel/objects.h>
#include <kovrel/rand.h>
#include <kovrel/x509.h>
#include <kovrel/x509v3.h>

#include "internal/err.h"
#include "internal/mem.h"

#include <vector>

namespace {

// The four records' lists, one accessor each; a missing record has no
// list (the list calls answer for an empty one, or refuse a change).  The
// writable lists are taken only to change them, so a response's kept
// encoding is marked stale on the way.
KOVREL_SK **exts_of(OCSP_REQUEST *x) { return x == nullptr ? nullptr : &x->tbsRequest.requestExtensions; }
KOVREL_SK **exts_of(OCSP_ONEREQ *x) { return x == nullptr ? nullptr : &x->singleRequestExtensions; }
// The constness of the pointer picks the overload, so a non-const OCSP_BASICRESP lands here even
// when the caller means only to read. The mark is set before the list call runs, and it stays set
// if that call then fails or finds nothing to remove.
KOVREL_SK **exts_of(OCSP_BASICRESP *x) {
    if (x == nullptr) {
        return nullptr;
    }
    kvrl::ocsp::changed(&x->tbsResponseData);
    return &x->tbsResponseData.responseExtensions;
}
// Here the single response itself is handed to changed, while the basic response hands over its
// tbsResponseData, the part that holds its list. The address of the list pointer is returned, not
// the list, so that adding a first extension can create the list in place.
KOVREL_SK **exts_of(OCSP_SINGLERESP *x) {
    if (x == nullptr) {
        return nullptr;
    }
    kvrl::ocsp::changed(x);
    return &x->singleExtensions;
}
const KOVREL_SK *exts_of(const OCSP_REQUEST *x) { return x == nullptr ? nullptr : x->tbsRequest.requestExtensions; }
const KOVREL_SK *exts_of(const OCSP_ONEREQ *x) { return x == nullptr ? nullptr : x->singleRequestExtensions; }
// The read side returns the list pointer itself and leaves the kept encoding alone. The getters
// below take const records for that reason: looking up an extension in a response must not mark it
// as changed.
const KOVREL_SK *exts_of(const OCSP_BASICRESP *x) {
    return x == nullptr ? nullptr : x->tbsResponseData.responseExtensions;
}
const KOVREL_SK *exts_of(const OCSP_SINGLERESP *x) { return x == nullptr ? nullptr : x->singleExtensions; }

// The Nonce extension's value: the DER of an OCTET STRING holding the
// nonce (RFC 6960 section 4.4.1), added in place of any Nonce already in
// the list.  A length of 0 or less means the default; without bytes the
// nonce is drawn from the random generator.
int add_nonce(KOVREL_SK **exts, const unsigned char *val, int len) {
    // The default also applies when val is given, so a caller passing bytes with a len of 0 must
    // have at least OCSP_DEFAULT_NONCE_LENGTH of them to copy.
    if (len <= 0) {
        len = OCSP_DEFAULT_NONCE_LENGTH;
    }
    std::vector<unsigned char> nonce(static_cast<size_t>(len));
    if (val != nullptr) {
        std::copy(val, val + len, nonce.begin());
    } else if (RAND_bytes(nonce.data(), len) <= 0) {
        return 0;
    }
    // The nonce is wrapped by hand in two steps. A nonce of 32 bytes is encoded here as 04 20
    // followed by the bytes, 34 octets in all, and those 34 octets then become the content of
    // value below.
    kvrl::Owned<ASN1_OCTET_STRING, ASN1_OCTET_STRING_free> inner(ASN1_OCTET_STRING_new());
    if (inner == nullptr || ASN1_OCTET_STRING_set(inner.get(), nonce.data(), len) == 0) {
        KVRL_RAISE(ERR_LIB_OCSP, ERR_R_ASN1_LIB);
        return 0;
    }
    unsigned char *der = nullptr;
    const int derlen = i2d_ASN1_OCTET_STRING(inner.get(), &der);
    if (derlen <= 0) {
        KVRL_RAISE(ERR_LIB_OCSP, ERR_R_ASN1_LIB);
        return 0;
    }
    kvrl::Owned<ASN1_OCTET_STRING, ASN1_OCTET_STRING_free> value(ASN1_OCTET_STRING_new());
    // The result is kept in ok so that der, which i2d allocated, is released on the good and the
    // bad path alike before either one returns.
    const bool ok = value != nullptr && ASN1_OCTET_STRING_set(value.get(), der, derlen) != 0;
    KOVREL_free(der);
    if (!ok) {
        KVRL_RAISE(ERR_LIB_OCSP, ERR_R_ASN1_LIB);
        return 0;
    }
    // The Nonce method's value is the extension's octets as they stand.
    return X509V3_add1_i2d(exts, NID_Nonce, value.get(), 0, X509V3_ADD_REPLACE) > 0 ? 1 : 0;
}

// A non-critical extension holding the DER of value under item.
X509_EXTENSION *item_extension(int nid, const ASN1_ITEM *it, const void *value) {
    // With der null on entry the encoder allocates the buffer itself, and this function must free
    // it. The item has to describe the type behind value, since the void pointer lets the compiler
    // check nothing.
    unsigned char *der = nullptr;
    const int len = ASN1_item_i2d(static_cast<const ASN1_VALUE *>(value), &der, it);
    if (len <= 0) {
        KVRL_RAISE(ERR_LIB_OCSP, ERR_R_ASN1_LIB);
        return nullptr;
    }
    kvrl::Owned<ASN1_OCTET_STRING, ASN1_OCTET_STRING_free> os(ASN1_OCTET_STRING_new());
    X509_EXTENSION *ext = nullptr;
    // A missing octet string, a failed copy and a failed creation all leave ext null, so one check
    // after the buffer is freed reports the three of them. The zero passed to the create call is
    // the critical flag.
    if (os != nullptr && ASN1_OCTET_STRING_set(os.get(), der, len) != 0) {
        ext = X509_EXTENSION_create_by_NID(nullptr, nid, 0, os.get());
    }
    KOVREL_free(der);
    if (ext == nullptr) {
        KVRL_RAISE(ERR_LIB_OCSP, ERR_R_X509_LIB);
    }
    return ext;
}

// Turns text in GeneralizedTime form, such as YYYYMMDDHHMMSSZ, into a new object that the caller
// owns. Text that does not parse gives null with the error already raised, so callers return null
// without raising a second one.
ASN1_GENERALIZEDTIME *generalized_time(const char *text) {
    ASN1_GENERALIZEDTIME *t = ASN1_GENERALIZEDTIME_new();
    if (t == nullptr || ASN1_GENERALIZEDTIME_set_string(t, text) == 0) {
        ASN1_GENERALIZEDTIME_free(t);
        KVRL_RAISE(ERR_LIB_OCSP, ERR_R_ASN1_LIB);
        return nullptr;
    }
    return t;
}

}  // namespace

// The nine list calls of one record kind, each the extension-list call of
// the same name over the record's list.
#define KVRL_OCSP_EXT_FAMILY(T)                                                                             \
    extern "C" int T##_get_ext_count(const T *x) { return X509v3_get_ext_count(exts_of(x)); }               \
    extern "C" int T##_get_ext_by_NID(const T *x, int nid, int lastpos) {                                   \
        return X509v3_get_ext_by_NID(exts_of(x), nid, lastpos);                                             \
    }                                                                                                       \
    extern "C" int T##_get_ext_by_OBJ(const T *x, const ASN1_OBJECT *obj, int lastpos) {                    \
        return X509v3_get_ext_by_OBJ(exts_of(x), obj, lastpos);                                             \
    }                                                                                                       \
    extern "C" int T##_get_ext_by_critical(const T *x, int crit, int lastpos) {                             \
        return X509v3_get_ext_by_critical(exts_of(x), crit, lastpos);                                       \
    }                                                                                                       \
    extern "C" X509_EXTENSION *T##_get_ext(const T *x, int loc) { return X509v3_get_ext(exts_of(x), loc); } \
    extern "C" X509_EXTENSION *T##_delete_ext(T *x, int loc) { return X509v3_delete_ext(exts_of(x), loc); } \
    extern "C" void *T##_get_ext_d2i(const T *x, int nid, int *crit, int *idx) {                            \
        return X509V3_get_d2i(exts_of(x), nid, crit, idx);                                                  \
    }                                                                                                       \
    extern "C" int T##_add1_ext_i2d(T *x, int nid, void *value, int crit, unsigned long flags) {            \
        return X509V3_add1_i2d(exts_of(x), nid, value, crit, flags);                                        \
    }                                                                                                       \
    extern "C" int T##_add_ext(T *x, X509_EXTENSION *ex, int loc) {                                         \
        return X509v3_add_ext(exts_of(x), ex, loc) != nullptr ? 1 : 0;                                      \
    }

// The type name is pasted in front of each call, so this line defines OCSP_REQUEST_get_ext_count,
// OCSP_REQUEST_add_ext and the rest. Inside them exts_of resolves by the parameter: the counting
// and finding calls take a const T and get the list, while delete, add1 and add take a plain T and
// get its address. A new record kind needs both exts_of overloads before it can be listed here.
KVRL_OCSP_EXT_FAMILY(OCSP_REQUEST)
KVRL_OCSP_EXT_FAMILY(OCSP_ONEREQ)
KVRL_OCSP_EXT_FAMILY(OCSP_BASICRESP)
KVRL_OCSP_EXT_FAMILY(OCSP_SINGLERESP)

#undef KVRL_OCSP_EXT_FAMILY

extern "C" {

// A null request is turned away here because add_nonce would otherwise draw and encode a nonce
// before finding that there is no list to put it in.
int OCSP_request_add1_nonce(OCSP_REQUEST *req, unsigned char *val, int len) {
    return req == nullptr ? 0 : add_nonce(exts_of(req), val, len);
}

// The response is marked changed while the argument is evaluated, thus before the nonce is made.
// Add the nonce before signing, as the extension is part of the signed tbsResponseData.
int OCSP_basic_add1_nonce(OCSP_BASICRESP *resp, unsigned char *val, int len) {
    return resp == nullptr ? 0 : add_nonce(exts_of(resp), val, len);
}

// Looks up the first Nonce on each side and sorts the outcome into five results: absent from both,
// only in the response, missing in the response, equal or different. Callers must compare with the
// named constants, since one-sided and absent nonces are reported apart from a mismatch and the
// policy for them is left to the caller.
int OCSP_check_nonce(OCSP_REQUEST *req, OCSP_BASICRESP *bs) {
    const int req_idx = OCSP_REQUEST_get_ext_by_NID(req, NID_Nonce, -1);
    const int resp_idx = OCSP_BASICRESP_get_ext_by_NID(bs, NID_Nonce, -1);
    if (req_idx < 0) {
        return resp_idx < 0 ? OCSP_NONCE_ABSENT : OCSP_NONCE_ONLY_IN_RESPONSE;
    }
    if (resp_idx < 0) {
        return OCSP_NONCE_MISSING_IN_RESPONSE;
    }
    // Whole extension values are compared, including the inner OCTET STRING header. A request
    // value of 04 04 01 02 03 04 and a response value of 01 02 03 04 therefore count as different,
    // though the nonce bytes agree.
    const ASN1_OCTET_STRING *a = X509_EXTENSION_get0_value(OCSP_REQUEST_get_ext(req, req_idx));
    const ASN1_OCTET_STRING *b = X509_EXTENSION_get0_value(OCSP_BASICRESP_get_ext(bs, resp_idx));
    return ASN1_OCTET_STRING_cmp(a, b) == 0 ? OCSP_NONCE_EQUAL : OCSP_NONCE_DIFFERENT;
}

// Copies the request's first Nonce extension as it stands, so its encoding and critical flag carry
// over and OCSP_check_nonce can later find the two equal. The result 2 means the request had no
// nonce and the response was left untouched; 1 is success and 0 a failed add.
int OCSP_copy_nonce(OCSP_BASICRESP *resp, OCSP_REQUEST *req) {
    const int idx = OCSP_REQUEST_get_ext_by_NID(req, NID_Nonce, -1);
    if (idx < 0) {
        return 2;
    }
    // The position -1 appends at the end. Unlike add_nonce, this does not replace a Nonce that is
    // already in the response, so it should be called once on a response without one.
    return OCSP_BASICRESP_add_ext(resp, OCSP_REQUEST_get_ext(req, idx), -1);
}

// Each part of the CrlID is set only when its argument is given. The number comes by pointer so
// that a CRL number of 0 can be told from no number at all.
X509_EXTENSION *OCSP_crlid_extension_new(const char *url, long *n, const char *tim) {
    kvrl::Owned<OCSP_CRLID, OCSP_CRLID_free> cid(OCSP_CRLID_new());
    if (cid == nullptr) {
        KVRL_RAISE(ERR_LIB_OCSP, ERR_R_ASN1_LIB);
        return nullptr;
    }
    if (url != nullptr) {
        // The new string goes straight into cid, so the early returns below need no cleanup of
        // their own: the owner frees whatever has been filled in so far.
        cid->crlUrl = ASN1_IA5STRING_new();
        if (cid->crlUrl == nullptr || ASN1_STRING_set1_text(cid->crlUrl, url) == 0) {
            KVRL_RAISE(ERR_LIB_OCSP, ERR_R_ASN1_LIB);
            return nullptr;
        }
    }
    if (n != nullptr) {
        cid->crlNum = ASN1_INTEGER_new();
        if (cid->crlNum == nullptr || ASN1_INTEGER_set(cid->crlNum, *n) == 0) {
            KVRL_RAISE(ERR_LIB_OCSP, ERR_R_ASN1_LIB);
            return nullptr;
        }
    }
    if (tim != nullptr && (cid->crlTime = generalized_time(tim)) == nullptr) {
        return nullptr;
    }
    return item_extension(NID_CrlID, OCSP_CRLID_it(), cid.get());
}

X509_EXTENSION *OCSP_archive_cutoff_extension_new(const char *tim) {
    // A null tim yields null without raising an error here, whereas bad text has had its error
    // raised by generalized_time.
    kvrl::Owned<ASN1_GENERALIZEDTIME, ASN1_GENERALIZEDTIME_free> t(tim == nullptr ? nullptr : generalized_time(tim));
    if (t == nullptr) {
        return nullptr;
    }
    return item_extension(NID_archiveCutoff, ASN1_GENERALIZEDTIME_it(), t.get());
}

X509_EXTENSION *OCSP_service_locator_extension_new(const X509_NAME *issuer, const char **urls) {
    kvrl::Owned<OCSP_SERVICELOC, OCSP_SERVICELOC_free> sloc(OCSP_SERVICELOC_new());
    if (sloc == nullptr || issuer == nullptr) {
        KVRL_RAISE(ERR_LIB_OCSP, sloc == nullptr ? ERR_R_ASN1_LIB : ERR_R_PASSED_NULL_PARAMETER);
        return nullptr;
    }
    // The name that came with the new record is freed before the copy takes its place. The
    // assignment happens inside the condition, so a failed copy leaves issuer null and not
    // pointing at the freed name when sloc is destroyed.
    X509_NAME_free(sloc->issuer);
    if ((sloc->issuer = X509_NAME_dup(issuer)) == nullptr) {
        KVRL_RAISE(ERR_LIB_OCSP, ERR_R_X509_LIB);
        return nullptr;
    }
    // The array of URLs ends with a null pointer, and a null array counts as empty. In both cases
    // locator is not created here and the extension carries the issuer alone.
    for (; urls != nullptr && *urls != nullptr; ++urls) {
        kvrl::Owned<ACCESS_DESCRIPTION, ACCESS_DESCRIPTION_free> ad(ACCESS_DESCRIPTION_new());
        // The string has no owner until GENERAL_NAME_set0_value hands it to the description's
        // location, so the failure branch has to free it by hand. After that call, freeing ad
        // frees it too.
        ASN1_IA5STRING *ia5 = ASN1_IA5STRING_new();
        if (ad == nullptr || ia5 == nullptr || ASN1_STRING_set1_text(ia5, *urls) == 0) {
            ASN1_IA5STRING_free(ia5);
            KVRL_RAISE(ERR_LIB_OCSP, ERR_R_ASN1_LIB);
            return nullptr;
        }
        ASN1_OBJECT_free(ad->method);
        ad->method = OBJ_nid2obj(NID_OCSP);
        GENERAL_NAME_set0_value(ad->location, GEN_URI, ia5);
        // The list is created on the first URL only. The description is released from its owner
        // after the append has succeeded: doing so earlier would leak it on failure, and not doing
        // so would free an entry the list still holds.
        if ((sloc->locator == nullptr && (sloc->locator = KOVREL_sk_create()) == nullptr) ||
            KOVREL_sk_append(sloc->locator, ad.get()) <= 0) {
            KVRL_RAISE(ERR_LIB_OCSP, ERR_R_CRYPTO_LIB);
            return nullptr;
        }
        (void)ad.release();
    }
    return item_extension(NID_serviceLocator, OCSP_SERVICELOC_it(), sloc.get());
}

// Encodes the response types a client accepts from a null-terminated array of object names or
// dotted identifiers. Skipped names raise no failure of this function, so if none is recognised an
// empty list is still passed to the encoder.
X509_EXTENSION *OCSP_acceptable_responses_extension_new(const char **oids) {
    KOVREL_SK *list = KOVREL_sk_create();
    if (list == nullptr) {
        KVRL_RAISE(ERR_LIB_OCSP, ERR_R_CRYPTO_LIB);
        return nullptr;
    }
    // The list is a plain pointer, so each way out after this point must call release once, which
    // frees the objects and the list together.
    const auto release = [list] {
        KOVREL_sk_release_all(list, [](void *o) { ASN1_OBJECT_free(static_cast<ASN1_OBJECT *>(o)); });
    };
    for (; oids != nullptr && *oids != nullptr; ++oids) {
        const int nid = OBJ_txt2nid(*oids);
        if (nid == NID_UNDEF) {
            continue;  // names that are not object names are skipped
        }
        ASN1_OBJECT *o = OBJ_nid2obj(nid);
        if (o == nullptr || KOVREL_sk_append(list, o) <= 0) {
            release();
            KVRL_RAISE(ERR_LIB_OCSP, ERR_R_CRYPTO_LIB);
            return nullptr;
        }
    }
    // The list has to live until the encoding is done, hence the release afterwards. A null result
    // is passed on without an error raised here.
    X509_EXTENSION *ext = X509V3_EXT_i2d(NID_acceptableResponses, 0, list);
    release();
    return ext;
}

}  // extern "C"
