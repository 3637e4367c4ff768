// A certification request from arbitrary bytes: what decodes (strict DER)
// encodes back to exactly the bytes read, its copy encodes the same, its
// accessors and extension reader answer, and its signature check returns
// one of its three answers.
#include "fuzz/fuzz.h"

#include <kovrel/asn1.h>
#include <kovrel/err.h>
#include <kovrel/stack.h>
#include <kovrel/x509.h>

#include <cstring>
#include <vector>

namespace {

std::vector<unsigned char> der_of(const X509_REQ *req) {
    unsigned char *out = nullptr;
    const int n = i2d_X509_REQ(req, &out);
    FUZZ_CHECK(n > 0 && out != nullptr);
    std::vector<unsigned char> v(out, out + n);
    KOVREL_free(out);
    return v;
}

void free_extension(void *ext) { X509_EXTENSION_free(static_cast<X509_EXTENSION *>(ext)); }

}  // namespace

void fuzz(std::span<const uint8_t> data) {
    const unsigned char *p = data.data();
    X509_REQ *req = d2i_X509_REQ(nullptr, &p, static_cast<long>(data.size()));
    if (req == nullptr) {
        ERR_clear_all();
        return;
    }
    const size_t used = static_cast<size_t>(p - data.data());
    const std::vector<unsigned char> der = der_of(req);
    FUZZ_CHECK(der.size() == used && std::memcmp(der.data(), data.data(), used) == 0);

    (void)X509_REQ_get_version(req);
    FUZZ_CHECK(X509_REQ_get0_subject(req) != nullptr);
    FUZZ_CHECK(X509_REQ_get0_key(req) != nullptr);
    (void)X509_REQ_get_signature_nid(req);
    for (int i = 0; i < X509_REQ_get_attr_count(req); ++i) {
        FUZZ_CHECK(X509_REQ_get_attr(req, i) != nullptr);
    }
    KOVREL_sk_release_all(X509_REQ_get_extensions(req), free_extension);
    if (EVP_PKEY *key = X509_REQ_get0_pkey(req)) {
        const int v = X509_REQ_verify(req, key);
        FUZZ_CHECK(v >= -1 && v <= 1);
    }
    X509_REQ *copy = X509_REQ_dup(req);
    if (copy != nullptr) {
        FUZZ_CHECK(der_of(copy) == der);
        X509_REQ_free(copy);
    }
    X509_REQ_free(req);
    ERR_clear_all();
}
