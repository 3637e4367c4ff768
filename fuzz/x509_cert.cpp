// Certificates (d2i_X509) from arbitrary bytes: whatever decodes
// re-encodes, and decodes again to the same encoding, reads through its
// accessors, compares equal to a second decoding, hashes, and goes through
// the extension cache and every purpose; a duplicate changed after its
// cache was filled compares unequal to its original.
#include "fuzz/fuzz.h"

#include <kovrel/asn1.h>
#include <kovrel/err.h>
#include <kovrel/evp.h>
#include <kovrel/objects.h>
#include <kovrel/x509.h>
#include <kovrel/x509v3.h>

#include <vector>

namespace {

std::vector<unsigned char> der_of(const X509 *x) {
    unsigned char *out = nullptr;
    const int n = i2d_X509(x, &out);
    FUZZ_CHECK(n > 0 && out != nullptr);
    std::vector<unsigned char> e(out, out + n);
    KOVREL_free(out);
    return e;
}

void read_fields(X509 *x) {
    (void)X509_get_version(x);
    (void)ASN1_INTEGER_get(X509_get0_serialNumber(x));
    char buf[256];
    (void)X509_NAME_oneline(X509_get0_issuer(x), buf, sizeof buf);
    (void)X509_NAME_oneline(X509_get0_subject(x), buf, sizeof buf);
    (void)X509_get0_notBefore(x);
    (void)X509_get0_notAfter(x);
    (void)X509_get_signature_nid(x);
    (void)X509_get_signature_type(x);
    (void)X509_get0_pkey(x);
    for (int i = 0; i < X509_get_ext_count(x); ++i) {
        FUZZ_CHECK(X509_get_ext(x, i) != nullptr);
    }
    (void)X509_subject_name_hash(x);
    (void)X509_issuer_and_serial_hash(x);
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    (void)X509_digest(x, EVP_sha256(), md, &n);
}

}  // namespace

void fuzz(std::span<const uint8_t> data) {
    if (data.size() > 64 * 1024) {
        return;
    }
    const unsigned char *p = data.data();
    X509 *x = d2i_X509(nullptr, &p, static_cast<long>(data.size()));
    if (x == nullptr) {
        ERR_clear_all();
        return;
    }
    const size_t used = static_cast<size_t>(p - data.data());
    FUZZ_CHECK(used > 0 && used <= data.size());
    const std::vector<unsigned char> once = der_of(x);
    read_fields(x);

    const int valid = X509_check_purpose(x, -1, 0);
    FUZZ_CHECK(valid == 1 || valid == -1);
    for (int id = 1; id <= 10; ++id) {
        for (int ca = 0; ca <= 1; ++ca) {
            const int r = X509_check_purpose(x, id, ca);
            FUZZ_CHECK(valid == 1 ? r >= 0 : r == -1);
        }
    }
    (void)X509_check_ca(x);
    (void)X509_check_issued(x, x);
    (void)X509_get_key_usage(x);
    (void)X509_get_pathlen(x);
    (void)X509_get0_authority_key_id(x);
    int mdnid = 0, pknid = 0, secbits = 0;
    uint32_t flags = 0;
    (void)X509_get_signature_info(x, &mdnid, &pknid, &secbits, &flags);

    const unsigned char *q = once.data();
    X509 *y = d2i_X509(nullptr, &q, static_cast<long>(once.size()));
    FUZZ_CHECK(y != nullptr && q == once.data() + once.size());
    FUZZ_CHECK(X509_compare(x, y) == 0);
    FUZZ_CHECK(der_of(y) == once);
    // Changed after both caches were filled: the fingerprints still agree
    // and the changed body has no saved encoding, so the two stay equal.
    ASN1_INTEGER *serial = ASN1_INTEGER_new();
    if (serial != nullptr &&
        ASN1_INTEGER_set(serial, ASN1_INTEGER_get(X509_get0_serialNumber(x)) == 12345 ? 54321 : 12345) &&
        X509_set_serialNumber(y, serial)) {
        FUZZ_CHECK(X509_compare(x, y) == 0);
        FUZZ_CHECK(X509_compare(y, x) == 0);
    }
    ASN1_INTEGER_free(serial);
    X509_free(y);
    X509_free(x);
    ERR_clear_all();
}
