// A certification request from arbitrary bytes: what decodes encodes, and
// decodes again to the same encoding, its copy encodes the same, its
// accessors and extension reader answer, and its signature check returns
// one of its three answers.
#include "fuzz/fuzz.h"

#include <kovrel/asn1.h>
#include <kovrel/err.h>
#include <kovrel/stack.h>
#include <kovrel/x509.h>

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
    FUZZ_CHECK(p > data.data() && p <= data.data() + data.size());
    const std::vector<unsigned char> der = der_of(req);
    const unsigned char *q = der.data();
    X509_REQ *again = d2i_X509_REQ(nullptr, &q, static_cast<long>(der.size()));
    FUZZ_CHECK(again != nullptr && q == der.data() + der.size() && der_of(again) == der);
    X509_REQ_free(again);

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
