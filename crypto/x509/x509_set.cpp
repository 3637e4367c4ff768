// The certificate's field getters and setters.  Every setter that changes
// the body marks its saved DER stale, so that the next encoding (and
// signing) is made from the fields.
#include "internal/x509_cert.h"

#include <kovrel/asn1.h>
#include <kovrel/err.h>
#include <kovrel/objects.h>
#include <kovrel/pkey.h>
#include <kovrel/x509.h>

#include "internal/bridge.h"
#include "internal/err.h"
#include "internal/evp_pkey.h"
#include "internal/evp_pkey_legacy.h"
#include "internal/mem.h"
#include "internal/strings.h"

#include <atomic>

namespace {

// The public-key record of the body made by X509_PUBKEY_set (through the
// encoders for a provider key), then bound to the certificate's library
// context and property query.  The old record is replaced only on success.
[[nodiscard]] bool set_pubkey_through_encoders(X509 *x, EVP_PKEY *pkey) {
    X509_PUBKEY *made = nullptr;
    if (X509_PUBKEY_set(&made, pkey) != 1) {
        return false;
    }
    kvrl::Owned<X509_PUBKEY, X509_PUBKEY_free> pub(made);
    if (x->propq != nullptr) {
        char *propq = KVRL_STRDUP(x->propq);
        if (propq == nullptr) {
            return false;
        }
        KVRL_FREE(pub->propq);
        pub->propq = propq;
    }
    pub->libctx = x->libctx;
    X509_PUBKEY_free(x->cert_info.key);
    x->cert_info.key = pub.release();
    return true;
}

// The public-key record of the body made afresh from the key: its
// algorithm and key bits through the key type's legacy encoder (through a
// legacy copy for a provider-backed key, or through the encoders when the
// key has no legacy form), and the key object itself with a new
// reference.  The old record is replaced only on success.
[[nodiscard]] bool set_pubkey_record(X509 *x, EVP_PKEY *pkey) {
    if (pkey == nullptr) {
        KVRL_RAISE(ERR_LIB_X509, ERR_R_PASSED_NULL_PARAMETER);
        return false;
    }
    kvrl::Owned<X509_PUBKEY, X509_PUBKEY_free> pub(X509_PUBKEY_new_ex(x->libctx, x->propq));
    if (pub == nullptr) {
        return false;
    }
    kvrl::Owned<EVP_PKEY, EVP_PKEY_release> downgraded;
    const EVP_PKEY *source = pkey;
    if (pkey->legacy_meth == nullptr) {
        EVP_PKEY *copy = nullptr;
        kvrl::err::Mark mark;
        if (!evp_pkey_copy_downgraded(&copy, pkey)) {
            EVP_PKEY_release(copy);
            // A provider key without a legacy form (ML-DSA, SLH-DSA and the
            // like): its SubjectPublicKeyInfo comes from the encoders, as
            // X509_PUBKEY_set makes it, bound to the certificate's context.
            mark.unwind();
            return set_pubkey_through_encoders(x, pkey);
        }
        mark.keep();
        // The copy writes the key as the source would: a key told to leave
        // its domain parameters out (EVP_PKEY_keep_parameters) still leaves
        // them out of the certificate.
        copy->save_parameters = pkey->save_parameters;
        downgraded.reset(copy);
        source = copy;
    }
    if (source->legacy_meth->pub_encode == nullptr ||
        !kvrl::call_app(source->legacy_meth->pub_encode, pub.get(), source)) {
        KVRL_RAISE(ERR_LIB_X509, X509_R_PUBLIC_KEY_ENCODE_ERROR);
        return false;
    }
    if (!EVP_PKEY_add_ref(pkey)) {
        return false;
    }
    EVP_PKEY_release(pub->pkey);
    pub->pkey = pkey;
    X509_PUBKEY_free(x->cert_info.key);
    x->cert_info.key = pub.release();
    return true;
}

}  // namespace

extern "C" {

long X509_get_version(const X509 *x) { return ASN1_INTEGER_get(x->cert_info.version); }

int X509_set_version(X509 *x, long version) {
    if (x == nullptr) {
        return 0;
    }
    if (version == X509_get_version(x)) {
        return 1;
    }
    if (version == 0) {
        ASN1_INTEGER_free(x->cert_info.version);
        x->cert_info.version = nullptr;
    } else {
        if (x->cert_info.version == nullptr && (x->cert_info.version = ASN1_INTEGER_new()) == nullptr) {
            return 0;
        }
        if (!ASN1_INTEGER_set(x->cert_info.version, version)) {
            return 0;
        }
    }
    kvrl::x509::mark_modified(x);
    return 1;
}

// A serial copied in changes the body as much as one changed in place: both
// mark it, or i2d_X509 would still write the old serial.
int X509_set_serialNumber(X509 *x, ASN1_INTEGER *serial) {
    if (x == nullptr) {
        return 0;
    }
    ASN1_INTEGER *in = &x->cert_info.serialNumber;
    if (in != serial && !ASN1_STRING_copy(in, serial)) {
        return 0;
    }
    kvrl::x509::mark_modified(x);
    return 1;
}

ASN1_INTEGER *X509_get_serialNumber(X509 *x) { return &x->cert_info.serialNumber; }

const ASN1_INTEGER *X509_get0_serialNumber(const X509 *x) { return &x->cert_info.serialNumber; }

X509_NAME *X509_get0_issuer(const X509 *x) { return x->cert_info.issuer; }

X509_NAME *X509_get0_subject(const X509 *x) { return x->cert_info.subject; }

int X509_set_issuer_name(X509 *x, const X509_NAME *name) {
    if (x == nullptr || !X509_NAME_set_dup(&x->cert_info.issuer, name)) {
        return 0;
    }
    kvrl::x509::mark_modified(x);
    return 1;
}

int X509_set_subject_name(X509 *x, const X509_NAME *name) {
    if (x == nullptr || !X509_NAME_set_dup(&x->cert_info.subject, name)) {
        return 0;
    }
    kvrl::x509::mark_modified(x);
    return 1;
}

int kvrl_x509_set1_time(int *modified, ASN1_TIME **slot, const ASN1_TIME *t) {
    if (*slot == t) {
        return 1;
    }
    ASN1_TIME *copy = nullptr;
    if (t != nullptr && (copy = ASN1_STRING_dup(t)) == nullptr) {
        return 0;
    }
    ASN1_TIME_free(*slot);
    *slot = copy;
    if (modified != nullptr) {
        *modified = 1;
    }
    return 1;
}

int X509_set1_notBefore(X509 *x, const ASN1_TIME *tm) {
    if (x == nullptr || tm == nullptr) {
        return 0;
    }
    return kvrl_x509_set1_time(&x->cert_info.enc.modified, &x->cert_info.validity.notBefore, tm);
}

int X509_set1_notAfter(X509 *x, const ASN1_TIME *tm) {
    if (x == nullptr || tm == nullptr) {
        return 0;
    }
    return kvrl_x509_set1_time(&x->cert_info.enc.modified, &x->cert_info.validity.notAfter, tm);
}

const ASN1_TIME *X509_get0_notBefore(const X509 *x) { return x->cert_info.validity.notBefore; }

const ASN1_TIME *X509_get0_notAfter(const X509 *x) { return x->cert_info.validity.notAfter; }

ASN1_TIME *X509_getm_notBefore(const X509 *x) { return x->cert_info.validity.notBefore; }

ASN1_TIME *X509_getm_notAfter(const X509 *x) { return x->cert_info.validity.notAfter; }

int X509_set_pubkey(X509 *x, EVP_PKEY *pkey) {
    if (x == nullptr || !set_pubkey_record(x, pkey)) {
        return 0;
    }
    kvrl::x509::mark_modified(x);
    return 1;
}

X509_PUBKEY *X509_get0_key(const X509 *x) { return x->cert_info.key; }

ASN1_BIT_STRING *X509_get0_key_bits(X509 *x) {
    return x != nullptr && x->cert_info.key != nullptr ? x->cert_info.key->public_key : nullptr;
}

EVP_PKEY *X509_get0_pkey(const X509 *x) { return x != nullptr ? X509_PUBKEY_get0(x->cert_info.key) : nullptr; }

EVP_PKEY *X509_get1_pkey(X509 *x) { return x != nullptr ? X509_PUBKEY_get(x->cert_info.key) : nullptr; }

const KOVREL_SK *X509_get0_extensions(const X509 *x) { return x->cert_info.extensions; }

void X509_get0_uids(const X509 *x, const ASN1_BIT_STRING **piuid, const ASN1_BIT_STRING **psuid) {
    if (piuid != nullptr) {
        *piuid = x->cert_info.issuerUID;
    }
    if (psuid != nullptr) {
        *psuid = x->cert_info.subjectUID;
    }
}

const X509_ALGOR *X509_get0_tbs_sigalg(const X509 *x) { return &x->cert_info.signature; }

int X509_get_signature_type(const X509 *x) { return EVP_PKEY_base_type_of(OBJ_obj2nid(x->sig_alg.algorithm)); }

int X509_up_ref(X509 *x) {
    const int n = std::atomic_ref<int32_t>(x->references).fetch_add(1, std::memory_order_relaxed) + 1;
    return n > 1 ? 1 : 0;
}

}  // extern "C"
