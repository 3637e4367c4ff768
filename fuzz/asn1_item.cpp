// The template decoder on a few real item types (the first byte picks the
// item).  Whatever it accepts re-encodes, decodes again and re-encodes to
// the same bytes; it never reads outside the input.
#include "fuzz/fuzz.h"

#include <kovrel/asn1.h>
#include <kovrel/err.h>

#include "internal/asn1_item.h"
#include "internal/mem.h"

#include <vector>

namespace {

// A recursive type, so that the depth limit is on the path.
struct Nest {
    Nest *inner;
    ASN1_INTEGER *n;
};
const ASN1_ITEM *Nest_it();
constexpr ASN1_TEMPLATE kNestFields[] = {
    kvrl::asn1::tpl::optional(KVRL_ASN1_FIELD(Nest, inner, Nest)),
    kvrl::asn1::tpl::optional(KVRL_ASN1_FIELD(Nest, n, ASN1_INTEGER)),
};
constexpr ASN1_ITEM kNest = kvrl::asn1::tpl::sequence(kNestFields, sizeof(Nest), "Nest");
const ASN1_ITEM *Nest_it() { return &kNest; }

using Accessor = const ASN1_ITEM *(*)();
constexpr Accessor kItems[] = {
    X509_ALGOR_it,   X509_ALGORS_it,     X509_SIG_it,    X509_VAL_it,    ASN1_SEQUENCE_ANY_it,
    ASN1_SET_ANY_it, DIRECTORYSTRING_it, ASN1_TIME_it,   ASN1_ANY_it,    Nest_it,
    PBEPARAM_it,     PBE2PARAM_it,       PBKDF2PARAM_it, PBMAC1PARAM_it, SCRYPT_PARAMS_it,
};

std::vector<unsigned char> encode(const ASN1_VALUE *v, const ASN1_ITEM *it) {
    unsigned char *out = nullptr;
    const int n = ASN1_item_i2d(v, &out, it);
    FUZZ_CHECK(n > 0 && out != nullptr);
    std::vector<unsigned char> e(out, out + n);
    KVRL_FREE(out);
    return e;
}

}  // namespace

void fuzz(std::span<const uint8_t> data) {
    if (data.empty()) {
        return;
    }
    const ASN1_ITEM *it = kItems[data[0] % std::size(kItems)]();
    // An exact-size copy, so that a read past the end is caught.
    std::vector<unsigned char> in(data.begin() + 1, data.end());
    const unsigned char *p = in.data();
    ASN1_VALUE *v = ASN1_item_d2i(nullptr, &p, static_cast<long>(in.size()), it);
    ERR_clear_all();
    if (v == nullptr) {
        return;
    }
    FUZZ_CHECK(p > in.data() && p <= in.data() + in.size());
    const std::vector<unsigned char> once = encode(v, it);
    ASN1_item_free(v, it);
    const unsigned char *q = once.data();
    ASN1_VALUE *again = ASN1_item_d2i(nullptr, &q, static_cast<long>(once.size()), it);
    FUZZ_CHECK(again != nullptr);
    FUZZ_CHECK(q == once.data() + once.size());
    FUZZ_CHECK(encode(again, it) == once);
    ASN1_item_free(again, it);
}
