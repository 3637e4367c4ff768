// An attribute certificate from arbitrary bytes: what decodes encodes,
// decodes again and encodes to the same bytes, its copy encodes the same,
// its accessors answer, its extensions decode through the registry, and it
// prints (every section, then without validity) without fault.
#include "fuzz/fuzz.h"

#include <kovrel/asn1.h>
#include <kovrel/bio.h>
#include <kovrel/err.h>
#include <kovrel/stack.h>
#include <kovrel/x509.h>
#include <kovrel/x509_acert.h>
#include <kovrel/x509v3.h>

#include <vector>

namespace {

// Encodes x into a buffer that i2d allocates because out starts null. The bytes are copied to a
// vector so that the buffer can be freed here and callers compare encodings with ==.
std::vector<unsigned char> der_of(const X509_ACERT *x) {
    unsigned char *out = nullptr;
    const int n = i2d_X509_ACERT(x, &out);
    FUZZ_CHECK(n > 0 && out != nullptr);
    std::vector<unsigned char> v(out, out + n);
    KOVREL_free(out);
    return v;
}

// A print that reports 0 is accepted as well as 1; any other result fails the check.
void print(X509_ACERT *x, unsigned long nmflags, unsigned long cflag) {
    BIO *out = BIO_new(BIO_s_mem());
    FUZZ_CHECK(out != nullptr);
    const int r = X509_ACERT_print_ex(out, x, nmflags, cflag);
    FUZZ_CHECK(r == 0 || r == 1);
    BIO_free(out);
}

}  // namespace

void fuzz(std::span<const uint8_t> data) {
    if (data.size() > 16384) {
        return;
    }
    const unsigned char *p = data.data();
    X509_ACERT *x = d2i_X509_ACERT(nullptr, &p, static_cast<long>(data.size()));
    if (x == nullptr) {
        ERR_clear_all();
        return;
    }
    // Trailing bytes are allowed at this point: a 100-byte input may hold a 60-byte certificate,
    // leaving p at offset 60. At least one byte must have been consumed.
    FUZZ_CHECK(p > data.data() && p <= data.data() + data.size());
    const std::vector<unsigned char> der = der_of(x);
    const unsigned char *q = der.data();
    X509_ACERT *again = d2i_X509_ACERT(nullptr, &q, static_cast<long>(der.size()));
    // Unlike the first decoding, this one must use up the whole buffer, since der holds one
    // encoding and nothing after it.
    FUZZ_CHECK(again != nullptr && q == der.data() + der.size());
    FUZZ_CHECK(der_of(again) == der);
    X509_ACERT_free(again);

    (void)X509_ACERT_get_version(x);
    (void)X509_ACERT_get_signature_nid(x);
    FUZZ_CHECK(X509_ACERT_get0_serialNumber(x) != nullptr);
    (void)X509_ACERT_get0_issuerName(x);
    // The holder may lack this form of identification or the digest below, so null skips the block
    // instead of failing.
    if (const KVRL_ISSUER_SERIAL *base = X509_ACERT_get0_holder_baseCertId(x)) {
        (void)KVRL_ISSUER_SERIAL_get0_issuer(base);
    }
    if (const KVRL_OBJECT_DIGEST_INFO *odi = X509_ACERT_get0_holder_digest(x)) {
        int type = 0;
        KVRL_OBJECT_DIGEST_INFO_get0_digest(odi, &type, nullptr, nullptr);
    }
    for (int i = 0; i < X509_ACERT_get_attr_count(x); ++i) {
        FUZZ_CHECK(X509_ACERT_get_attr(x, i) != nullptr);
    }
    const KOVREL_SK *exts = X509_ACERT_get0_extensions(x);
    for (int i = 0; i < KOVREL_sk_count(exts); ++i) {
        const auto *ext = static_cast<const X509_EXTENSION *>(KOVREL_sk_get(exts, i));
        const X509V3_EXT_METHOD *m = X509V3_EXT_get(ext);
        void *value = X509V3_EXT_d2i(ext);
        // The decoded value is freed through the item of its extension method, so both the method
        // and its item must exist before m->it() is called.
        if (value != nullptr && m != nullptr && m->it != nullptr) {
            ASN1_item_free(static_cast<ASN1_VALUE *>(value), m->it());
        }
    }
    print(x, 0, 0);
    print(x, XN_FLAG_SEP_MULTILINE, X509_FLAG_NO_VALIDITY);

    X509_ACERT *copy = X509_ACERT_dup(x);
    if (copy != nullptr) {
        // der was taken before the accessors and printers ran, so the copy is held to the encoding
        // x had right after decoding. A failed copy is tolerated and skips this check.
        FUZZ_CHECK(der_of(copy) == der);
        X509_ACERT_free(copy);
    }
    X509_ACERT_free(x);
    ERR_clear_all();
}
