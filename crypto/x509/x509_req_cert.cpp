// Conversions between requests and certificates: a self-signed
// certificate made from a request, and a request made from a certificate.
#include "internal/x509_cert.h"
#include "internal/x509_crl.h"

#include <kovrel/asn1.h>
#include <kovrel/err.h>
#include <kovrel/evp.h>
#include <kovrel/objects.h>
#include <kovrel/pkey.h>
#include <kovrel/rand.h>
#include <kovrel/x509.h>

#include "internal/err.h"
#include "internal/mem.h"

#include <cstdint>
#include <cstring>

namespace {

// A random positive serial of 64 bits at most (RFC 5280 section 4.1.2.2:
// positive, unique per issuer, at most 20 octets), never zero.
[[nodiscard]] bool set_random_serial(X509 *x) {
    uint64_t v = 0;
    do {
        unsigned char b[8];
        if (RAND_bytes(b, sizeof b) <= 0) {
            return false;
        }
        v = 0;
        for (const unsigned char c : b) {
            v = (v << 8) | c;
        }
        v &= UINT64_C(0x7FFFFFFFFFFFFFFF);
    } while (v == 0);
    return ASN1_INTEGER_set_uint64(X509_get_serialNumber(x), v) == 1;
}

}  // namespace

extern "C" {

// The certificate is signed with SHA-256 and given a random serial: a
// digest as weak as MD5 gives no security at any level that counts, and an
// empty INTEGER is no DER.
X509 *X509_REQ_to_X509(X509_REQ *r, int days, EVP_PKEY *pkey) {
    kvrl::Owned<X509, X509_free> ret(X509_new());
    if (ret == nullptr) {
        KVRL_RAISE(ERR_LIB_X509, ERR_R_ASN1_LIB);
        return nullptr;
    }
    if (r == nullptr) {
        KVRL_RAISE(ERR_LIB_X509, ERR_R_PASSED_NULL_PARAMETER);
        return nullptr;
    }
    // With attributes the certificate is version 3; they are not copied.
    if (X509_REQ_get_attr_count(r) > 0 && X509_set_version(ret.get(), 2) == 0) {
        return nullptr;
    }
    if (!set_random_serial(ret.get())) {
        return nullptr;
    }
    const X509_NAME *subject = X509_REQ_get0_subject(r);
    if (X509_set_subject_name(ret.get(), subject) == 0 || X509_set_issuer_name(ret.get(), subject) == 0) {
        return nullptr;
    }
    if (X509_time_adj_now(X509_getm_notBefore(ret.get()), 0) == nullptr ||
        X509_time_adj_now(X509_getm_notAfter(ret.get()), static_cast<long>(days) * 86400L) == nullptr) {
        return nullptr;
    }
    EVP_PKEY *pub = X509_REQ_get0_pkey(r);
    if (pub == nullptr || X509_set_pubkey(ret.get(), pub) == 0) {
        return nullptr;
    }
    if (X509_sign(ret.get(), pkey, EVP_sha256()) == 0) {
        return nullptr;
    }
    return ret.release();
}

X509_REQ *X509_to_X509_REQ(X509 *x, EVP_PKEY *pkey, const EVP_MD *md) {
    if (x == nullptr) {
        KVRL_RAISE(ERR_LIB_X509, ERR_R_PASSED_NULL_PARAMETER);
        return nullptr;
    }
    kvrl::Owned<X509_REQ, X509_REQ_free> ret(X509_REQ_new_ex(x->libctx, x->propq));
    if (ret == nullptr) {
        KVRL_RAISE(ERR_LIB_X509, ERR_R_ASN1_LIB);
        return nullptr;
    }
    if (X509_REQ_set_version(ret.get(), 0) == 0 || X509_REQ_set_subject_name(ret.get(), X509_get0_subject(x)) == 0) {
        return nullptr;
    }
    EVP_PKEY *pub = X509_get0_pkey(x);
    if (pub == nullptr || X509_REQ_set_pubkey(ret.get(), pub) == 0) {
        return nullptr;
    }
    if (pkey != nullptr && X509_REQ_sign(ret.get(), pkey, md) <= 0) {
        return nullptr;
    }
    return ret.release();
}

}  // extern "C"
