// Relations over certificates: their ordering, the issuer-and-serial
// ordering and searches, the old MD5 hashes, the private-key match, the
// Suite B checks of RFC 6460 (chains and revocation-list signers) and the
// certificate-stack helpers.
#include "internal/x509_cert.h"

#include <kovrel/asn1.h>
#include <kovrel/err.h>
#include <kovrel/evp.h>
#include <kovrel/objects.h>
#include <kovrel/pkey.h>
#include <kovrel/stack.h>
#include <kovrel/x509.h>

#include "internal/err.h"
#include "internal/mem.h"
#include "internal/x509_crl.h"

#include <cstring>

namespace {

// These are compared directly with what OBJ_txt2nid, X509_get_signature_nid and OBJ_obj2nid
// return, so they must stay equal to the object table's numbers.
constexpr int kNidP256 = 415, kNidP384 = 715, kNidEcdsaSha256 = 794, kNidEcdsaSha384 = 795;
// Separate bits, so a caller may set both (0x30000) to admit either curve. With neither set, the
// Suite B entry points return X509_V_OK without looking at anything.
constexpr unsigned long kSuiteB128Los = 0x10000, kSuiteB192Los = 0x20000;

// memcmp promises only the sign of its result, so this reduces it to -1, 0 or 1.
int sign_of(int v) { return v < 0 ? -1 : (v > 0 ? 1 : 0); }

// Length decides before content: a 300-byte block sorts before a 301-byte one whatever the bytes
// are. This is a consistent order, not a lexicographic one. The zero-length case avoids handing
// memcmp pointers that may be null.
int compare_bytes(const unsigned char *a, int alen, const unsigned char *b, int blen) {
    if (alen != blen) {
        return alen < blen ? -1 : 1;
    }
    return alen == 0 ? 0 : sign_of(std::memcmp(a, b, static_cast<size_t>(alen)));
}

// The first four bytes of a digest, little-endian.
unsigned long le32(const unsigned char *md) {
    // The bytes 78 56 34 12 give 0x12345678. Each byte is widened before its shift, so a top byte
    // of 0x80 or more does not run into the sign bit of an int.
    return (static_cast<unsigned long>(md[0]) | (static_cast<unsigned long>(md[1]) << 8) |
            (static_cast<unsigned long>(md[2]) << 16) | (static_cast<unsigned long>(md[3]) << 24)) &
           0xffffffffUL;
}

// One Suite B key test: an X509_V_ code.  *flags loses the 128-bit level
// once a P-384 key has been met.
int check_suite_b(EVP_PKEY *pkey, int sign_nid, unsigned long *flags) {
    // A sign_nid of -1 means there is no signature to match against the key. Otherwise it is the
    // algorithm of a signature this key is supposed to have made, and it has to pair with the
    // curve: P-384 with SHA-384, P-256 with SHA-256.
    if (pkey == nullptr || !EVP_PKEY_has_type_name(pkey, "EC")) {
        return X509_V_ERR_SUITE_B_INVALID_PUBLIC_KEY_ALGORITHM;
    }
    char curve_name[80];
    size_t curve_name_len = 0;
    if (!EVP_PKEY_get_key_group_name(pkey, curve_name, sizeof curve_name, &curve_name_len)) {
        return X509_V_ERR_SUITE_B_INVALID_CURVE;
    }
    const int curve_nid = OBJ_txt2nid(curve_name);
    if (curve_nid == kNidP384) {
        if (sign_nid != -1 && sign_nid != kNidEcdsaSha384) {
            return X509_V_ERR_SUITE_B_INVALID_SIGNATURE_ALGORITHM;
        }
        // The signature pairing is tested before the level, so a key failing both reports the
        // signature algorithm. The caller's depth and error adjustments depend on which code comes
        // back.
        if ((*flags & kSuiteB192Los) == 0) {
            return X509_V_ERR_SUITE_B_CURVE_NOT_ALLOWED;
        }
        *flags &= ~kSuiteB128Los;
        return X509_V_OK;
    }
    if (curve_nid == kNidP256) {
        if (sign_nid != -1 && sign_nid != kNidEcdsaSha256) {
            return X509_V_ERR_SUITE_B_INVALID_SIGNATURE_ALGORITHM;
        }
        // This fails either because the caller never allowed the 128-bit level or because an
        // earlier P-384 key cleared it. The code is the same for both; X509_check_suiteb_chain
        // tells them apart by its flags.
        if ((*flags & kSuiteB128Los) == 0) {
            return X509_V_ERR_SUITE_B_CURVE_NOT_ALLOWED;
        }
        return X509_V_OK;
    }
    return X509_V_ERR_SUITE_B_INVALID_CURVE;
}

X509 *cert_at(const KOVREL_SK *sk, int i) { return static_cast<X509 *>(KOVREL_sk_get(sk, i)); }

}  // namespace

extern "C" {

// Certificates order by their SHA-1 fingerprints, then by the body DER
// they were decoded from.  A body changed since (marked modified) has no
// saved encoding to compare: two records whose fingerprints agree then
// count as the same certificate.
int X509_compare(const X509 *a, const X509 *b) {
    if (a == b) {
        return 0;
    }
    // These calls must come before the reads below, which rely on the extension flags and SHA-1
    // digests being filled in. The casts are there because the call takes a non-const certificate.
    X509_check_purpose(const_cast<X509 *>(a), -1, 0);
    X509_check_purpose(const_cast<X509 *>(b), -1, 0);
    // If either side lacks a fingerprint the digests are not compared at all, and the decision
    // falls to the saved encodings.
    if (((kvrl::x509::ext_flags_of(a) | kvrl::x509::ext_flags_of(b)) & EXFLAG_NO_FINGERPRINT) == 0) {
        const int rv = std::memcmp(a->sha1_digest, b->sha1_digest, sizeof a->sha1_digest);
        if (rv != 0) {
            return sign_of(rv);
        }
    }
    if (a->cert_info.enc.modified != 0 || b->cert_info.enc.modified != 0) {
        return 0;
    }
    return compare_bytes(a->cert_info.enc.enc, a->cert_info.enc.len, b->cert_info.enc.enc, b->cert_info.enc.len);
}

int X509_compare_subject_names(const X509 *a, const X509 *b) {
    return X509_NAME_compare(a->cert_info.subject, b->cert_info.subject);
}

int X509_compare_issuer_names(const X509 *a, const X509 *b) {
    return X509_NAME_compare(a->cert_info.issuer, b->cert_info.issuer);
}

int X509_CRL_compare_issuers(const X509_CRL *a, const X509_CRL *b) {
    return X509_NAME_compare(a->crl.issuer, b->crl.issuer);
}

// Both fingerprints come from decoding or signing; neither is computed here.
int X509_CRL_compare_fingerprint(const X509_CRL *a, const X509_CRL *b) {
    // -2 means "cannot compare" and lies outside the -1, 0, 1 results, so a caller must not read
    // it as "less than".
    if ((a->flags & EXFLAG_NO_FINGERPRINT) != 0 || (b->flags & EXFLAG_NO_FINGERPRINT) != 0) {
        return -2;
    }
    const int r = std::memcmp(a->sha1_digest, b->sha1_digest, sizeof a->sha1_digest);
    return r < 0 ? -1 : (r > 0 ? 1 : 0);
}

// A null certificate sorts before a non-null one, and two nulls are equal. The serial number
// decides first; the issuer names are compared only when the serials match.
int X509_issuer_and_serial_compare(const X509 *a, const X509 *b) {
    if (b == nullptr) {
        return a != nullptr ? 1 : 0;
    }
    if (a == nullptr) {
        return -1;
    }
    const int i = ASN1_INTEGER_cmp(&a->cert_info.serialNumber, &b->cert_info.serialNumber);
    if (i != 0) {
        return i < 0 ? -1 : 1;
    }
    return X509_NAME_compare(a->cert_info.issuer, b->cert_info.issuer);
}

// Returns the first match as a borrowed pointer: no reference is taken, so the caller must not
// free it on the strength of this call.
X509 *X509_find_by_issuer_and_serial(KOVREL_SK *sk, const X509_NAME *name, const ASN1_INTEGER *serial) {
    if (sk == nullptr) {
        return nullptr;
    }
    for (int i = 0; i < KOVREL_sk_count(sk); ++i) {
        X509 *x = cert_at(sk, i);
        if (x != nullptr && ASN1_INTEGER_cmp(&x->cert_info.serialNumber, serial) == 0 &&
            X509_NAME_compare(x->cert_info.issuer, name) == 0) {
            return x;
        }
    }
    return nullptr;
}

X509 *X509_find_by_subject(const KOVREL_SK *sk, const X509_NAME *name) {
    for (int i = 0; i < KOVREL_sk_count(sk); ++i) {
        X509 *x = cert_at(sk, i);
        if (x != nullptr && X509_NAME_compare(x->cert_info.subject, name) == 0) {
            return x;
        }
    }
    return nullptr;
}

unsigned long X509_subject_name_hash(X509 *x) {
    return X509_NAME_hash_ex(x->cert_info.subject, nullptr, nullptr, nullptr);
}

unsigned long X509_issuer_name_hash(X509 *x) {
    return X509_NAME_hash_ex(x->cert_info.issuer, nullptr, nullptr, nullptr);
}

unsigned long X509_subject_name_hash_old(X509 *x) { return X509_NAME_hash_old(x->cert_info.subject); }

unsigned long X509_issuer_name_hash_old(X509 *x) { return X509_NAME_hash_old(x->cert_info.issuer); }

// Digests the issuer's one-line text followed by the serial's content bytes, then keeps the first
// four bytes of the MD5. Every failure returns 0, which a caller cannot tell from a digest that
// happens to start with four zero bytes.
unsigned long X509_issuer_and_serial_hash(X509 *a) {
    kvrl::Owned<EVP_MD_CTX, EVP_MD_CTX_free> ctx(EVP_MD_CTX_new());
    if (ctx == nullptr) {
        return 0;
    }
    kvrl::OwnedBlock<char> f(X509_NAME_oneline(a->cert_info.issuer, nullptr, 0));
    if (f == nullptr) {
        return 0;
    }
    kvrl::Owned<EVP_MD, EVP_MD_free> md5(EVP_MD_fetch(a->libctx, "MD5", a->propq));
    if (md5 == nullptr) {
        return 0;
    }
    unsigned char md[EVP_MAX_MD_SIZE];
    const ASN1_INTEGER *serial = &a->cert_info.serialNumber;
    if (!EVP_DigestInit_ex(ctx.get(), md5.get(), nullptr) ||
        !EVP_DigestUpdate(ctx.get(), f.get(), std::strlen(f.get())) ||
        !EVP_DigestUpdate(ctx.get(), serial->data, static_cast<size_t>(serial->length)) ||
        !EVP_DigestFinal_ex(ctx.get(), md, nullptr)) {
        return 0;
    }
    return le32(md);
}

// Returns 1 only for a match. Results 0, -1 and -2 from the comparison each raise their own
// reason, while any other value returns 0 with nothing raised here.
int kvrl_x509_check_private_key(const EVP_PKEY *x, const EVP_PKEY *k) {
    if (x == nullptr) {
        KVRL_RAISE(ERR_LIB_X509, ERR_R_PASSED_NULL_PARAMETER);
        return 0;
    }
    switch (EVP_PKEY_compare_keys(x, k)) {
    case 1:
        return 1;
    case 0:
        KVRL_RAISE(ERR_LIB_X509, X509_R_KEY_VALUES_MISMATCH);
        return 0;
    case -1:
        KVRL_RAISE(ERR_LIB_X509, X509_R_KEY_TYPE_MISMATCH);
        return 0;
    case -2:
        KVRL_RAISE(ERR_LIB_X509, X509_R_UNKNOWN_KEY_TYPE);
        return 0;
    default:
        return 0;
    }
}

int X509_check_private_key(const X509 *cert, const EVP_PKEY *k) {
    const EVP_PKEY *pub = X509_get0_pkey(cert);
    if (pub == nullptr) {
        KVRL_RAISE(ERR_LIB_X509, X509_R_UNABLE_TO_GET_CERTS_PUBLIC_KEY);
        return 0;
    }
    return kvrl_x509_check_private_key(pub, k);
}

int X509_check_suiteb_chain(int *perror_depth, X509 *x, KOVREL_SK *chain, unsigned long flags) {
    if ((flags & (kSuiteB128Los | kSuiteB192Los)) == 0) {
        return X509_V_OK;
    }
    unsigned long tflags = flags;
    // i is the chain index of the next issuer to test: 0 when the leaf is passed separately, 1
    // when it is taken from the chain's first slot.
    int i = 0;
    if (x == nullptr) {
        x = cert_at(chain, 0);
        i = 1;
    }
    // Without a chain only the key is tested; the version and the certificate's own signature are
    // not examined.
    if (chain == nullptr) {
        return check_suite_b(X509_get0_pkey(x), -1, &tflags);
    }
    // The leaf's key, then each issuer's under the algorithm it signed the
    // certificate below with, last the top certificate's own signature.
    int rv = X509_V_OK;
    // X.509 encodes version 3 as the value 2. A failure on the leaf resets i, which may already be
    // 1, so that the depth reported is 0.
    if (X509_get_version(x) != 2) {
        rv = X509_V_ERR_SUITE_B_INVALID_VERSION;
        i = 0;
    } else if ((rv = check_suite_b(X509_get0_pkey(x), -1, &tflags)) != X509_V_OK) {
        i = 0;
    } else {
        for (; i < KOVREL_sk_count(chain); ++i) {
            // The algorithm must be read before x moves on to the issuer, because the issuer's key
            // is judged by the signature on the certificate below it.
            const int sign_nid = X509_get_signature_nid(x);
            x = cert_at(chain, i);
            if (X509_get_version(x) != 2) {
                rv = X509_V_ERR_SUITE_B_INVALID_VERSION;
                break;
            }
            if ((rv = check_suite_b(X509_get0_pkey(x), sign_nid, &tflags)) != X509_V_OK) {
                break;
            }
        }
        // The top certificate has no issuer in the chain, so its own key is tested against its own
        // signature. Here i equals the chain's count, and the step back below turns that into the
        // top index.
        if (rv == X509_V_OK) {
            rv = check_suite_b(X509_get0_pkey(x), X509_get_signature_nid(x), &tflags);
        }
    }
    if (rv == X509_V_OK) {
        return X509_V_OK;
    }
    // The depth names the certificate whose signature the offending key
    // made.
    if ((rv == X509_V_ERR_SUITE_B_INVALID_SIGNATURE_ALGORITHM || rv == X509_V_ERR_SUITE_B_CURVE_NOT_ALLOWED) && i > 0) {
        --i;
    }
    // A changed tflags shows that a P-384 key was accepted earlier. With flags 0x30000, a P-384
    // leaf leaves 0x20000; a P-256 issuer paired with SHA-256 is then refused at i = 1, giving
    // depth 0 and this more specific code. With flags 0x20000 nothing changes, and the plain code
    // stands.
    if (rv == X509_V_ERR_SUITE_B_CURVE_NOT_ALLOWED && flags != tflags) {
        rv = X509_V_ERR_SUITE_B_CANNOT_SIGN_P_384_WITH_P_256;
    }
    // Written only on failure; after X509_V_OK the caller's variable keeps its old value.
    if (perror_depth != nullptr) {
        *perror_depth = i;
    }
    return rv;
}

// The list's signer: one key test under the signature algorithm the list
// body names.
int X509_check_suiteb_crl(X509_CRL *crl, EVP_PKEY *pk, unsigned long flags) {
    if ((flags & (kSuiteB128Los | kSuiteB192Los)) == 0) {
        return X509_V_OK;
    }
    unsigned long tflags = flags;
    // A null list gives NID_UNDEF rather than -1, so the signature test still applies and neither
    // curve can pass it.
    const int sign_nid = crl != nullptr ? OBJ_obj2nid(crl->crl.sig_alg.algorithm) : NID_UNDEF;
    return check_suite_b(pk, sign_nid, &tflags);
}

// A result of 1 can also mean the certificate was skipped as a duplicate or as self-signed; then
// no reference was taken and the stack does not hold this pointer. Without X509_ADD_FLAG_UP_REF, a
// successful insert stores the caller's pointer without adding a reference.
int X509_add_cert(KOVREL_SK *sk, X509 *cert, int flags) {
    if (sk == nullptr) {
        KVRL_RAISE(ERR_LIB_X509, ERR_R_PASSED_NULL_PARAMETER);
        return 0;
    }
    if (cert == nullptr) {
        return 0;
    }
    if ((flags & X509_ADD_FLAG_NO_DUP) != 0) {
        for (int i = 0; i < KOVREL_sk_count(sk); ++i) {
            const X509 *other = cert_at(sk, i);
            if (other == cert || X509_compare(other, cert) == 0) {
                return 1;
            }
        }
    }
    if ((flags & X509_ADD_FLAG_NO_SS) != 0) {
        // A positive answer skips the certificate and counts as success; a negative one is an
        // error and returns 0.
        const int ret = X509_self_signed(cert, 0);
        if (ret != 0) {
            return ret > 0 ? 1 : 0;
        }
    }
    // The reference is taken after the skip tests, so their early returns have nothing to undo.
    // Only a failed insert must give it back.
    if ((flags & X509_ADD_FLAG_UP_REF) != 0 && !X509_up_ref(cert)) {
        return 0;
    }
    const int pos = (flags & X509_ADD_FLAG_PREPEND) != 0 ? 0 : -1;
    if (KOVREL_sk_insert(sk, cert, pos) <= 0) {
        if ((flags & X509_ADD_FLAG_UP_REF) != 0) {
            X509_free(cert);
        }
        KVRL_RAISE(ERR_LIB_X509, ERR_R_CRYPTO_LIB);
        return 0;
    }
    return 1;
}

// Creates the stack on first use. If the add then fails, the new stack stays in *p_sk and remains
// the caller's to release.
int kvrl_x509_add_cert_new(KOVREL_SK **p_sk, X509 *cert, int flags) {
    if (*p_sk == nullptr && (*p_sk = KOVREL_sk_create()) == nullptr) {
        KVRL_RAISE(ERR_LIB_X509, ERR_R_CRYPTO_LIB);
        return 0;
    }
    return X509_add_cert(*p_sk, cert, flags);
}

int kvrl_x509_add_certs_new(KOVREL_SK **p_sk, const KOVREL_SK *certs, int flags) {
    const int n = KOVREL_sk_count(certs);
    for (int i = 0; i < n; ++i) {
        // Prepending walks the source backwards to keep its order: adding A, B, C in front of X
        // inserts C, B, A and yields A, B, C, X. A failure part way leaves the certificates
        // already added in place.
        const int j = (flags & X509_ADD_FLAG_PREPEND) != 0 ? n - 1 - i : i;
        if (!kvrl_x509_add_cert_new(p_sk, cert_at(certs, j), flags)) {
            return 0;
        }
    }
    return 1;
}

int X509_add_certs(KOVREL_SK *sk, const KOVREL_SK *certs, int flags) {
    if (sk == nullptr) {
        KVRL_RAISE(ERR_LIB_X509, ERR_R_PASSED_NULL_PARAMETER);
        return 0;
    }
    // sk is known to be non-null, so no stack is created and the local pointer whose address is
    // passed does not change.
    return kvrl_x509_add_certs_new(&sk, certs, flags);
}

// The copy shares the certificates with the source, so each one gains a reference that the caller
// must later drop along with the stack. A null chain yields a new empty stack, which keeps a null
// result for failure alone.
KOVREL_SK *X509_chain_dup_up_ref(const KOVREL_SK *chain) {
    KOVREL_SK *ret = chain != nullptr ? KOVREL_sk_copy(chain) : KOVREL_sk_create();
    if (ret == nullptr) {
        return nullptr;
    }
    for (int i = 0; i < KOVREL_sk_count(ret); ++i) {
        if (!X509_up_ref(cert_at(ret, i))) {
            // Gives back only the references taken so far: a failure at index 2 frees entries 1
            // and 0. Entry 2 and those after it still belong to the source chain alone.
            while (--i >= 0) {
                X509_free(cert_at(ret, i));
            }
            KOVREL_sk_release(ret);
            return nullptr;
        }
    }
    return ret;
}

}  // extern "C"
