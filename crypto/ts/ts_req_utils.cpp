// The fields of requests and message imprints, and the extension lists of
// requests and TSTInfos.  Setters store a copy (nothing to do when handed
// the value already stored) and free what was there.
#include "internal/ts.h"

#include <kovrel/asn1.h>
#include <kovrel/err.h>
#include <kovrel/objects.h>
#include <kovrel/x509.h>
#include <kovrel/x509v3.h>

#include "internal/err.h"

namespace {

// Replaces *slot with a copy of value; the reason when the copy fails.
template <class T, class Dup, class Free>
int set_copy(T *&slot, const T *value, Dup dup, Free fr, int reason) {
    if (slot == value) {
        return 1;
    }
    T *copy = dup(value);
    if (copy == nullptr) {
        KVRL_RAISE(ERR_LIB_TS, reason);
        return 0;
    }
    fr(slot);
    slot = copy;
    return 1;
}

}  // namespace

extern "C" {

int TS_REQ_set_version(TS_REQ *a, long version) { return ASN1_INTEGER_set(a->version, version); }
long TS_REQ_get_version(const TS_REQ *a) { return ASN1_INTEGER_get(a->version); }

int TS_REQ_set_msg_imprint(TS_REQ *a, const TS_MSG_IMPRINT *imprint) {
    return set_copy(a->msg_imprint, imprint, TS_MSG_IMPRINT_dup, TS_MSG_IMPRINT_free, kvrl::ts::kTsLib);
}
TS_MSG_IMPRINT *TS_REQ_get_msg_imprint(TS_REQ *a) { return a->msg_imprint; }

int TS_MSG_IMPRINT_set_algo(TS_MSG_IMPRINT *a, const X509_ALGOR *alg) {
    return set_copy(a->hash_algo, alg, X509_ALGOR_dup, X509_ALGOR_free, ERR_R_ASN1_LIB);
}
X509_ALGOR *TS_MSG_IMPRINT_get_algo(TS_MSG_IMPRINT *a) { return a->hash_algo; }

int TS_MSG_IMPRINT_set_msg(TS_MSG_IMPRINT *a, const unsigned char *d, int len) {
    return ASN1_OCTET_STRING_set(a->hashed_msg, d, len);
}
ASN1_OCTET_STRING *TS_MSG_IMPRINT_get_msg(TS_MSG_IMPRINT *a) { return a->hashed_msg; }

int TS_REQ_set_policy_id(TS_REQ *a, const ASN1_OBJECT *policy) {
    return set_copy(a->policy_id, policy, OBJ_dup, ASN1_OBJECT_free, ERR_R_OBJ_LIB);
}
ASN1_OBJECT *TS_REQ_get_policy_id(TS_REQ *a) { return a->policy_id; }

int TS_REQ_set_nonce(TS_REQ *a, const ASN1_INTEGER *nonce) {
    return set_copy(a->nonce, nonce, ASN1_INTEGER_dup, ASN1_INTEGER_free, ERR_R_ASN1_LIB);
}
const ASN1_INTEGER *TS_REQ_get_nonce(const TS_REQ *a) { return a->nonce; }

int TS_REQ_set_cert_req(TS_REQ *a, int cert_req) {
    a->cert_req = cert_req ? 0xFF : 0;
    return 1;
}
int TS_REQ_get_cert_req(const TS_REQ *a) { return a->cert_req ? 1 : 0; }

KOVREL_SK *TS_REQ_get_exts(TS_REQ *a) { return a->extensions; }

}  // extern "C"

// The nine extension-list members of a record with an extensions field.
#define KVRL_TS_EXT_MEMBERS(Prefix, Type)                                                                             \
    extern "C" void Prefix##_ext_free(Type *a) {                                                                      \
        if (a == nullptr) {                                                                                           \
            return;                                                                                                   \
        }                                                                                                             \
        KOVREL_sk_release_all(a->extensions, [](void *e) { X509_EXTENSION_free(static_cast<X509_EXTENSION *>(e)); }); \
        a->extensions = nullptr;                                                                                      \
    }                                                                                                                 \
    extern "C" int Prefix##_get_ext_count(Type *a) { return X509v3_get_ext_count(a->extensions); }                    \
    extern "C" int Prefix##_get_ext_by_NID(Type *a, int nid, int lastpos) {                                           \
        return X509v3_get_ext_by_NID(a->extensions, nid, lastpos);                                                    \
    }                                                                                                                 \
    extern "C" int Prefix##_get_ext_by_OBJ(Type *a, const ASN1_OBJECT *obj, int lastpos) {                            \
        return X509v3_get_ext_by_OBJ(a->extensions, obj, lastpos);                                                    \
    }                                                                                                                 \
    extern "C" int Prefix##_get_ext_by_critical(Type *a, int crit, int lastpos) {                                     \
        return X509v3_get_ext_by_critical(a->extensions, crit, lastpos);                                              \
    }                                                                                                                 \
    extern "C" X509_EXTENSION *Prefix##_get_ext(Type *a, int loc) { return X509v3_get_ext(a->extensions, loc); }      \
    extern "C" X509_EXTENSION *Prefix##_delete_ext(Type *a, int loc) {                                                \
        return X509v3_delete_ext(&a->extensions, loc);                                                                \
    }                                                                                                                 \
    extern "C" int Prefix##_add_ext(Type *a, X509_EXTENSION *ex, int loc) {                                           \
        return X509v3_add_ext(&a->extensions, ex, loc) != nullptr ? 1 : 0;                                            \
    }                                                                                                                 \
    extern "C" void *Prefix##_get_ext_d2i(Type *a, int nid, int *crit, int *idx) {                                    \
        return X509V3_get_d2i(a->extensions, nid, crit, idx);                                                         \
    }

KVRL_TS_EXT_MEMBERS(TS_REQ, TS_REQ)
KVRL_TS_EXT_MEMBERS(TS_TST_INFO, TS_TST_INFO)
