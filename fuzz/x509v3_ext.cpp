// Extension values from arbitrary bytes: the first byte picks a registered
// extension (the NIDs below, by index), the rest is its value.  Whatever
// the registry decodes encodes, decodes again to the same encoding, is
// put into an extension record and back, and its general names (where it
// has them) compare equal to their copies.
#include "fuzz/fuzz.h"

#include <kovrel/asn1.h>
#include <kovrel/err.h>
#include <kovrel/objects.h>
#include <kovrel/stack.h>
#include <kovrel/x509.h>
#include <kovrel/x509v3.h>

#include "internal/mem.h"

#include <iterator>
#include <vector>

namespace {

constexpr int kNids[] = {71,  82,  83,  84,  85,  86,  87,  88,  89,  90,  103, 126, 140,  141,  142,
                         287, 290, 291, 369, 401, 430, 663, 666, 747, 770, 771, 857, 1007, 1298, 1308};

std::vector<unsigned char> der_of(const void *v, const ASN1_ITEM *it) {
    unsigned char *out = nullptr;
    const int n = ASN1_item_i2d(static_cast<const ASN1_VALUE *>(v), &out, it);
    FUZZ_CHECK(n > 0 && out != nullptr);
    std::vector<unsigned char> e(out, out + n);
    KVRL_FREE(out);
    return e;
}

void check_names(const GENERAL_NAMES *names) {
    for (int i = 0; i < KOVREL_sk_count(names); ++i) {
        const auto *g = static_cast<const GENERAL_NAME *>(KOVREL_sk_get(names, i));
        GENERAL_NAME *copy = GENERAL_NAME_dup(g);
        FUZZ_CHECK(copy != nullptr);
        FUZZ_CHECK(GENERAL_NAME_compare(g, copy) == 0);
        GENERAL_NAME_free(copy);
    }
}

}  // namespace

void fuzz(std::span<const uint8_t> data) {
    if (data.empty()) {
        return;
    }
    const int nid = kNids[data[0] % std::size(kNids)];
    const X509V3_EXT_METHOD *m = X509V3_EXT_get_nid(nid);
    FUZZ_CHECK(m != nullptr && m->it != nullptr);
    const ASN1_ITEM *it = m->it();
    kvrl::Owned<ASN1_OCTET_STRING, ASN1_OCTET_STRING_free> raw(ASN1_OCTET_STRING_new());
    FUZZ_CHECK(raw != nullptr);
    FUZZ_CHECK(ASN1_OCTET_STRING_set(raw.get(), data.data() + 1, static_cast<int>(data.size() - 1)) == 1);
    kvrl::Owned<X509_EXTENSION, X509_EXTENSION_free> ext(
        X509_EXTENSION_create_by_NID(nullptr, nid, data.size() % 2, raw.get()));
    FUZZ_CHECK(ext != nullptr);
    void *value = X509V3_EXT_d2i(ext.get());
    if (value == nullptr) {
        ERR_clear_all();
        return;
    }
    const std::vector<unsigned char> once = der_of(value, it);
    if (nid == 85 || nid == 86 || nid == 771) {
        check_names(static_cast<const GENERAL_NAMES *>(value));
    }
    kvrl::Owned<X509_EXTENSION, X509_EXTENSION_free> again(X509V3_EXT_i2d(nid, 1, value));
    ASN1_item_free(static_cast<ASN1_VALUE *>(value), it);
    FUZZ_CHECK(again != nullptr && X509_EXTENSION_get_critical(again.get()) == 1);
    const ASN1_OCTET_STRING *v = X509_EXTENSION_get0_value(again.get());
    FUZZ_CHECK(std::vector<unsigned char>(v->data, v->data + v->length) == once);
    void *back = X509V3_EXT_d2i(again.get());
    FUZZ_CHECK(back != nullptr);
    FUZZ_CHECK(der_of(back, it) == once);
    ASN1_item_free(static_cast<ASN1_VALUE *>(back), it);
    ERR_clear_all();
}
