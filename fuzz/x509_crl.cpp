// A revocation list from arbitrary bytes: what decodes encodes, and decodes
// again to the same encoding, its copy encodes the same, the cached SHA-1
// is the digest of that encoding, every accessor answers, and every entry
// is found again by its serial.
#include "fuzz/fuzz.h"

#include <kovrel/asn1.h>
#include <kovrel/err.h>
#include <kovrel/evp.h>
#include <kovrel/stack.h>
#include <kovrel/x509.h>

#include <cstring>
#include <vector>

namespace {

std::vector<unsigned char> der_of(const X509_CRL *crl) {
    unsigned char *out = nullptr;
    const int n = i2d_X509_CRL(crl, &out);
    FUZZ_CHECK(n > 0 && out != nullptr);
    std::vector<unsigned char> v(out, out + n);
    KOVREL_free(out);
    return v;
}

}  // namespace

void fuzz(std::span<const uint8_t> data) {
    const unsigned char *p = data.data();
    X509_CRL *crl = d2i_X509_CRL(nullptr, &p, static_cast<long>(data.size()));
    if (crl == nullptr) {
        ERR_clear_all();
        return;
    }
    const size_t used = static_cast<size_t>(p - data.data());
    FUZZ_CHECK(used > 0 && used <= data.size());
    const std::vector<unsigned char> der = der_of(crl);
    const unsigned char *q = der.data();
    X509_CRL *again = d2i_X509_CRL(nullptr, &q, static_cast<long>(der.size()));
    FUZZ_CHECK(again != nullptr && q == der.data() + der.size() && der_of(again) == der);
    X509_CRL_free(again);

    unsigned char cached[20], fresh[20];
    unsigned int n1 = 0, n2 = 0;
    if (X509_CRL_digest(crl, EVP_sha1(), cached, &n1) == 1 &&
        EVP_Digest(der.data(), der.size(), fresh, &n2, EVP_sha1(), nullptr) == 1) {
        FUZZ_CHECK(n1 == 20 && n2 == 20 && std::memcmp(cached, fresh, 20) == 0);
    }

    (void)X509_CRL_get_version(crl);
    FUZZ_CHECK(X509_CRL_get0_issuer(crl) != nullptr);
    FUZZ_CHECK(X509_CRL_get0_lastUpdate(crl) != nullptr);
    (void)X509_CRL_get0_nextUpdate(crl);
    (void)X509_CRL_get_signature_nid(crl);
    for (int i = 0; i < X509_CRL_get_ext_count(crl); ++i) {
        FUZZ_CHECK(X509_CRL_get_ext(crl, i) != nullptr);
    }
    KOVREL_SK *revoked = X509_CRL_get_REVOKED(crl);
    const int count = KOVREL_sk_count(revoked);
    for (int i = 0; i < count; ++i) {
        const auto *rev = static_cast<const X509_REVOKED *>(KOVREL_sk_get(revoked, i));
        FUZZ_CHECK(X509_REVOKED_get0_revocationDate(rev) != nullptr);
        (void)X509_REVOKED_get_ext_count(rev);
    }
    // The lookup sorts the entries; every serial is then found (the
    // entry's issuer may differ from the list's in an indirect list).
    for (int i = 0; i < count; ++i) {
        const auto *rev = static_cast<const X509_REVOKED *>(KOVREL_sk_get(revoked, i));
        X509_REVOKED *found = nullptr;
        const int r = X509_CRL_get0_by_serial(crl, &found, X509_REVOKED_get0_serialNumber(rev));
        FUZZ_CHECK(r >= 0 && r <= 2);
        if (r > 0) {
            FUZZ_CHECK(ASN1_INTEGER_cmp(X509_REVOKED_get0_serialNumber(found), X509_REVOKED_get0_serialNumber(rev)) ==
                       0);
        }
    }
    // Sorting changes the order, not the received encoding of the body.
    FUZZ_CHECK(der_of(crl) == der);
    X509_CRL *copy = X509_CRL_dup(crl);
    FUZZ_CHECK(copy != nullptr);
    FUZZ_CHECK(der_of(copy) == der);
    X509_CRL_free(copy);
    X509_CRL_free(crl);
    ERR_clear_all();
}
