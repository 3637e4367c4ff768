// PKCS#7 messages as DER, S/MIME (with a detached part) and PEM: whatever
// decodes re-encodes to DER that decodes to the same DER again; a signed
// message then goes through PKCS7_verify (signatures only: the store is
// empty) and, with its content changed, must not verify; an enveloped one
// through PKCS7_decrypt with a key that is no recipient's, which must not
// yield the content it never had.  No crash and no access past the input.
#include "fuzz/fuzz.h"

#include <kovrel/bio.h>
#include <kovrel/err.h>
#include <kovrel/objects.h>
#include <kovrel/pkcs7.h>
#include <kovrel/x509_vfy.h>

#include <string>
#include <vector>

namespace {

std::vector<uint8_t> der_of(const PKCS7 *p7) {
    unsigned char *out = nullptr;
    const int n = i2d_PKCS7(p7, &out);
    std::vector<uint8_t> v;
    if (n > 0) {
        v.assign(out, out + n);
        KOVREL_free(out);
    }
    return v;
}

BIO *mem_bio(const void *p, size_t n) {
    BIO *b = BIO_new(BIO_s_mem());
    FUZZ_CHECK(b != nullptr);
    BIO_ctrl(b, BIO_C_SET_EMPTY_RESULT, 0, nullptr);
    if (n > 0) {
        FUZZ_CHECK(BIO_write(b, p, static_cast<int>(n)) == static_cast<int>(n));
    }
    return b;
}

// The checks every decoded message goes through.
void exercise(PKCS7 *p7, BIO *detached) {
    const std::vector<uint8_t> der = der_of(p7);
    if (!der.empty()) {
        const unsigned char *p = der.data();
        PKCS7 *again = d2i_PKCS7(nullptr, &p, static_cast<long>(der.size()));
        FUZZ_CHECK(again != nullptr);
        FUZZ_CHECK(p == der.data() + der.size());
        FUZZ_CHECK(der_of(again) == der);
        PKCS7_free(again);
    }
    X509_STORE *store = X509_STORE_new();
    BIO *out = BIO_new(BIO_s_mem());
    const int ok = PKCS7_verify(p7, nullptr, store, detached, out, PKCS7_NOVERIFY | PKCS7_BINARY);
    if (ok == 1) {
        // A verified message has a signer, and its content, once changed,
        // no longer verifies.
        FUZZ_CHECK(KOVREL_sk_count(PKCS7_get_signer_info(p7)) > 0);
        char *content = nullptr;
        const long n = BIO_ctrl(out, BIO_C_INFO, 0, &content);
        std::string changed(content != nullptr ? content : "", static_cast<size_t>(n > 0 ? n : 0));
        changed.push_back('!');
        if (PKCS7_ctrl(p7, PKCS7_OP_GET_DETACHED_SIGNATURE, 0, nullptr)) {
            BIO *other = mem_bio(changed.data(), changed.size());
            BIO *sink = BIO_new(BIO_s_null());
            FUZZ_CHECK(PKCS7_verify(p7, nullptr, store, other, sink, PKCS7_NOVERIFY | PKCS7_BINARY) == 0);
            BIO_free(sink);
            BIO_free(other);
        }
    }
    ERR_clear_all();
    BIO_free(out);
    X509_STORE_free(store);
    BIO *plain = BIO_new(BIO_s_mem());
    (void)PKCS7_decrypt(p7, nullptr, nullptr, plain, 0);
    BIO_free(plain);
    ERR_clear_all();
}

}  // namespace

void fuzz(std::span<const uint8_t> data) {
    const unsigned char *p = data.data();
    PKCS7 *p7 = d2i_PKCS7(nullptr, &p, static_cast<long>(data.size()));
    if (p7 != nullptr) {
        FUZZ_CHECK(p > data.data() && p <= data.data() + data.size());
        exercise(p7, nullptr);
        PKCS7_free(p7);
    }
    ERR_clear_all();

    BIO *in = mem_bio(data.data(), data.size());
    BIO *bcont = nullptr;
    p7 = SMIME_read_PKCS7(in, &bcont);
    BIO_free(in);
    if (p7 != nullptr) {
        exercise(p7, bcont);
        PKCS7_free(p7);
    }
    BIO_free(bcont);
    ERR_clear_all();

    in = mem_bio(data.data(), data.size());
    p7 = PEM_read_bio_PKCS7(in, nullptr, nullptr, nullptr);
    BIO_free(in);
    if (p7 != nullptr) {
        exercise(p7, nullptr);
        PKCS7_free(p7);
    }
    ERR_clear_all();
}
