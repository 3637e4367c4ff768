// Revocation lists and their entries: field accessors and setters, the
// extension lists of the list and of each entry, signing, verification,
// digests and DER through I/O streams.
#include "internal/x509_crl.h"

#include <kovrel/asn1.h>
#include <kovrel/bio.h>
#include <kovrel/err.h>
#include <kovrel/evp.h>
#include <kovrel/objects.h>
#include <kovrel/stack.h>
#include <kovrel/x509.h>
#include <kovrel/x509v3.h>

#include "internal/err.h"
#include "internal/mem.h"

#include <cstring>

namespace {

// Stores a copy of t in *slot (none removes the field) and marks the body
// modified; 1, 0 when the copy fails (the slot is left as it was).
int set1_time(ASN1_ENCODING *enc, ASN1_TIME **slot, const ASN1_TIME *t) {
    // Storing the field's own pointer, or none over none, changes nothing, so the saved encoding
    // stays usable and the body is not marked.
    if (*slot == t) {
        return 1;
    }
    ASN1_TIME *copy = nullptr;
    if (t != nullptr && (copy = ASN1_STRING_dup(t)) == nullptr) {
        return 0;
    }
    // The old value is freed only once the copy exists, so a failed copy costs the caller nothing.
    ASN1_TIME_free(*slot);
    *slot = copy;
    // While this flag is clear the encoder may write out the saved DER; setting it makes the next
    // encoding start from the fields.
    enc->modified = 1;
    return 1;
}

// Compares the digest's type number, not the pointer, so a separately obtained SHA-1 object also
// counts.
bool is_sha1(const EVP_MD *md) { return EVP_MD_get_type(md) == NID_SHA1; }

}  // namespace

extern "C" {

// ---- The list's fields ---------------------------------------------------------------

int i2d_re_X509_CRL_tbs(X509_CRL *crl, unsigned char **pp) {
    if (crl == nullptr) {
        KVRL_RAISE(ERR_LIB_X509, ERR_R_PASSED_NULL_PARAMETER);
        return 0;
    }
    // Forces a fresh encoding of the to-be-signed part, so edits that marked nothing, such as an
    // extension added to the list or to an entry, are in the bytes.
    crl->crl.enc.modified = 1;
    return i2d_X509_CRL_INFO(&crl->crl, pp);
}

int X509_CRL_set_version(X509_CRL *x, long version) {
    if (x == nullptr) {
        return 0;
    }
    // The version is an optional field and may be absent; the integer is made the first time a
    // version is set.
    if (x->crl.version == nullptr && (x->crl.version = ASN1_INTEGER_new()) == nullptr) {
        return 0;
    }
    // The number is stored as given. X.509 counts versions from zero, so a v2 list carries 1.
    if (ASN1_INTEGER_set(x->crl.version, version) == 0) {
        return 0;
    }
    x->crl.enc.modified = 1;
    return 1;
}

int X509_CRL_set_issuer_name(X509_CRL *x, const X509_NAME *name) {
    if (x == nullptr) {
        return 0;
    }
    if (X509_NAME_set_dup(&x->crl.issuer, name) == 0) {
        return 0;
    }
    x->crl.enc.modified = 1;
    return 1;
}

int X509_CRL_set1_lastUpdate(X509_CRL *x, const ASN1_TIME *tm) {
    // The issue time is a mandatory field, so null is refused here, while X509_CRL_set1_nextUpdate
    // takes null to remove its optional one.
    if (x == nullptr || tm == nullptr) {
        return 0;
    }
    return set1_time(&x->crl.enc, &x->crl.lastUpdate, tm);
}

int X509_CRL_set1_nextUpdate(X509_CRL *x, const ASN1_TIME *tm) {
    if (x == nullptr) {
        return 0;
    }
    return set1_time(&x->crl.enc, &x->crl.nextUpdate, tm);
}

long X509_CRL_get_version(const X509_CRL *crl) { return ASN1_INTEGER_get(crl->crl.version); }

const ASN1_TIME *X509_CRL_get0_lastUpdate(const X509_CRL *crl) { return crl->crl.lastUpdate; }

const ASN1_TIME *X509_CRL_get0_nextUpdate(const X509_CRL *crl) { return crl->crl.nextUpdate; }

X509_NAME *X509_CRL_get0_issuer(const X509_CRL *crl) { return crl->crl.issuer; }

const KOVREL_SK *X509_CRL_get0_extensions(const X509_CRL *crl) { return crl->crl.extensions; }

// Hands out the list's own stack, not a copy. Editing it marks nothing, so the change reaches the
// DER once the body is marked, as i2d_re_X509_CRL_tbs and both signing calls do.
KOVREL_SK *X509_CRL_get_REVOKED(X509_CRL *crl) { return crl->crl.revoked; }

// The algorithm named inside the signed body; X509_CRL_get0_signature gives the one beside the
// signature. Signing fills both, and X.509 requires them to agree.
const X509_ALGOR *X509_CRL_get0_tbs_sigalg(const X509_CRL *crl) { return &crl->crl.sig_alg; }

void X509_CRL_get0_signature(const X509_CRL *crl, const ASN1_BIT_STRING **psig, const X509_ALGOR **palg) {
    // Either output may be null when the caller wants just the other. The pointers handed out
    // belong to the list and last no longer than it does.
    if (psig != nullptr) {
        *psig = &crl->signature;
    }
    if (palg != nullptr) {
        *palg = &crl->sig_alg;
    }
}

// Reads the outer algorithm, the one stored next to the signature.
int X509_CRL_get_signature_nid(const X509_CRL *crl) { return OBJ_obj2nid(crl->sig_alg.algorithm); }

// ---- Entries ----------------------------------------------------------------------

const ASN1_INTEGER *X509_REVOKED_get0_serialNumber(const X509_REVOKED *x) { return &x->serialNumber; }

const ASN1_TIME *X509_REVOKED_get0_revocationDate(const X509_REVOKED *x) { return x->revocationDate; }

const KOVREL_SK *X509_REVOKED_get0_extensions(const X509_REVOKED *r) { return r->extensions; }

int X509_REVOKED_set_serialNumber(X509_REVOKED *x, ASN1_INTEGER *serial) {
    if (x == nullptr) {
        return 0;
    }
    // The serial is a member of the entry itself, not a pointer, so its contents are overwritten
    // in place; copying it onto itself is skipped.
    if (serial == &x->serialNumber) {
        return 1;
    }
    return ASN1_STRING_copy(&x->serialNumber, serial);
}

int X509_REVOKED_set_revocationDate(X509_REVOKED *x, ASN1_TIME *tm) {
    // Every entry must carry a revocation date, so null cannot be used to remove it.
    if (x == nullptr || tm == nullptr) {
        return 0;
    }
    if (x->revocationDate == tm) {
        return 1;
    }
    // Same order as set1_time: copy first, then free, so a failure keeps the old date. No list is
    // marked modified here, because the call is given just the entry.
    ASN1_TIME *copy = ASN1_STRING_dup(tm);
    if (copy == nullptr) {
        return 0;
    }
    ASN1_TIME_free(x->revocationDate);
    x->revocationDate = copy;
    return 1;
}

// ---- Extension lists of the list --------------------------------------------------------

int X509_CRL_get_ext_count(const X509_CRL *x) { return X509v3_get_ext_count(x->crl.extensions); }

int X509_CRL_get_ext_by_NID(const X509_CRL *x, int nid, int lastpos) {
    return X509v3_get_ext_by_NID(x->crl.extensions, nid, lastpos);
}

int X509_CRL_get_ext_by_OBJ(const X509_CRL *x, const ASN1_OBJECT *obj, int lastpos) {
    return X509v3_get_ext_by_OBJ(x->crl.extensions, obj, lastpos);
}

int X509_CRL_get_ext_by_critical(const X509_CRL *x, int crit, int lastpos) {
    return X509v3_get_ext_by_critical(x->crl.extensions, crit, lastpos);
}

X509_EXTENSION *X509_CRL_get_ext(const X509_CRL *x, int loc) { return X509v3_get_ext(x->crl.extensions, loc); }

X509_EXTENSION *X509_CRL_delete_ext(X509_CRL *x, int loc) {
    X509_EXTENSION *ext = X509v3_delete_ext(&x->crl.extensions, loc);
    // A position that yields no extension returns null and leaves the body unmarked and the
    // derived values alone.
    if (ext != nullptr) {
        x->crl.enc.modified = 1;
        // The removed extension may be one whose decoded form is kept with the list, so those
        // values are worked out again.
        kvrl_x509_crl_refresh(x);
    }
    return ext;
}

void *X509_CRL_get_ext_d2i(const X509_CRL *x, int nid, int *crit, int *idx) {
    return X509V3_get_d2i(x->crl.extensions, nid, crit, idx);
}

// The adding forms leave the body's saved DER as it is (signing the list
// marks it); what revocation checking reads is derived again.
int X509_CRL_add1_ext_i2d(X509_CRL *x, int nid, void *value, int crit, unsigned long flags) {
    const int ret = X509V3_add1_i2d(&x->crl.extensions, nid, value, crit, flags);
    // Success is any positive result; zero and negative ones are passed on as they came, and the
    // derived values stay as they were.
    if (ret > 0) {
        kvrl_x509_crl_refresh(x);
    }
    return ret;
}

int X509_CRL_add_ext(X509_CRL *x, X509_EXTENSION *ex, int loc) {
    // The address of the stack pointer is passed because the list may have no extensions yet and
    // the callee then has to create the stack.
    if (X509v3_add_ext(&x->crl.extensions, ex, loc) == nullptr) {
        return 0;
    }
    kvrl_x509_crl_refresh(x);
    return 1;
}

// ---- Extension lists of an entry --------------------------------------------------------

int X509_REVOKED_get_ext_count(const X509_REVOKED *x) { return X509v3_get_ext_count(x->extensions); }

int X509_REVOKED_get_ext_by_NID(const X509_REVOKED *x, int nid, int lastpos) {
    return X509v3_get_ext_by_NID(x->extensions, nid, lastpos);
}

int X509_REVOKED_get_ext_by_OBJ(const X509_REVOKED *x, const ASN1_OBJECT *obj, int lastpos) {
    return X509v3_get_ext_by_OBJ(x->extensions, obj, lastpos);
}

int X509_REVOKED_get_ext_by_critical(const X509_REVOKED *x, int crit, int lastpos) {
    return X509v3_get_ext_by_critical(x->extensions, crit, lastpos);
}

X509_EXTENSION *X509_REVOKED_get_ext(const X509_REVOKED *x, int loc) { return X509v3_get_ext(x->extensions, loc); }

X509_EXTENSION *X509_REVOKED_delete_ext(X509_REVOKED *x, int loc) { return X509v3_delete_ext(&x->extensions, loc); }

// Changes the entry's stack alone: neither the list's modified mark nor its derived values are
// touched, unlike X509_CRL_add_ext.
int X509_REVOKED_add_ext(X509_REVOKED *x, X509_EXTENSION *ex, int loc) {
    return X509v3_add_ext(&x->extensions, ex, loc) != nullptr ? 1 : 0;
}

void *X509_REVOKED_get_ext_d2i(const X509_REVOKED *x, int nid, int *crit, int *idx) {
    return X509V3_get_d2i(x->extensions, nid, crit, idx);
}

int X509_REVOKED_add1_ext_i2d(X509_REVOKED *x, int nid, void *value, int crit, unsigned long flags) {
    return X509V3_add1_i2d(&x->extensions, nid, value, crit, flags);
}

// ---- Signing, digests, streams ---------------------------------------------------------

int X509_CRL_sign(X509_CRL *x, EVP_PKEY *pkey, const EVP_MD *md) {
    if (x == nullptr) {
        KVRL_RAISE(ERR_LIB_X509, ERR_R_PASSED_NULL_PARAMETER);
        return 0;
    }
    // Must come before the signer encodes the body. Otherwise the signature could cover the saved
    // DER and miss extensions added since it was made.
    x->crl.enc.modified = 1;
    // Both algorithm fields are passed so the signer writes the same identifier inside the body
    // and beside the signature.
    const int ret = ASN1_item_sign_ex(X509_CRL_INFO_it(), &x->crl.sig_alg, &x->sig_alg, &x->signature, &x->crl, nullptr,
                                      pkey, md, x->libctx, x->propq);
    // What was derived from the list before signing no longer describes it, so it is derived
    // again, but only when signing succeeded.
    if (ret > 0) {
        kvrl_x509_crl_refresh(x);
    }
    return ret;
}

int X509_CRL_sign_ctx(X509_CRL *x, EVP_MD_CTX *ctx) {
    if (x == nullptr) {
        KVRL_RAISE(ERR_LIB_X509, ERR_R_PASSED_NULL_PARAMETER);
        return 0;
    }
    x->crl.enc.modified = 1;
    // Key and digest come from the prepared context, so none are passed; the marking and the
    // refresh are those of X509_CRL_sign.
    const int ret = ASN1_item_sign_ctx(X509_CRL_INFO_it(), &x->crl.sig_alg, &x->sig_alg, &x->signature, &x->crl, ctx);
    if (ret > 0) {
        kvrl_x509_crl_refresh(x);
    }
    return ret;
}

int X509_CRL_digest(const X509_CRL *data, const EVP_MD *type, unsigned char *md, unsigned int *len) {
    if (type == nullptr) {
        KVRL_RAISE(ERR_LIB_X509, ERR_R_PASSED_NULL_PARAMETER);
        return 0;
    }
    // The stored SHA-1 serves only when the derived values have been computed and the fingerprint
    // among them is usable; other digests, or a list without it, take the encoding path below.
    if ((data->flags & EXFLAG_SET) && !(data->flags & EXFLAG_NO_FINGERPRINT) && is_sha1(type)) {
        // The caller's buffer needs room for the whole SHA-1 digest, 20 bytes; no size is passed
        // in to check against.
        std::memcpy(md, data->sha1_digest, sizeof data->sha1_digest);
        if (len != nullptr) {
            *len = sizeof data->sha1_digest;
        }
        return 1;
    }
    // Hashes the complete list, signature included, since the item is X509_CRL and not the
    // X509_CRL_INFO body used for signing.
    return ASN1_item_digest_ex(X509_CRL_it(), type, const_cast<X509_CRL *>(data), md, len, data->libctx, data->propq);
}

X509_CRL *d2i_X509_CRL_bio(BIO *bp, X509_CRL **crl) {
    return static_cast<X509_CRL *>(ASN1_item_d2i_bio(X509_CRL_it(), bp, crl));
}

int i2d_X509_CRL_bio(BIO *bp, const X509_CRL *crl) { return ASN1_item_i2d_bio(X509_CRL_it(), bp, crl); }

}  // extern "C"
