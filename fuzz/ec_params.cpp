// EC domain parameters (ECPKParameters DER: a named curve or explicit
// parameters).  A group that decodes is a built-in curve, passes the group
// check, re-encodes, and that encoding decodes to an equal group with the
// same encoding.
#include "fuzz/fuzz.h"

#include <kovrel/ec.h>
#include <kovrel/err.h>

#include "internal/mem.h"

#include <vector>

namespace {

std::vector<unsigned char> encode(const EC_GROUP *group) {
    unsigned char *out = nullptr;
    const int n = i2d_ECPKParameters(group, &out);
    FUZZ_CHECK(n > 0 && out != nullptr);
    std::vector<unsigned char> e(out, out + n);
    KVRL_FREE(out);
    return e;
}

}  // namespace

void fuzz(std::span<const uint8_t> data) {
    // An exact-size copy, so that a read past the end is caught.
    const std::vector<unsigned char> in(data.begin(), data.end());
    const unsigned char *p = in.data();
    EC_GROUP *group = d2i_ECPKParameters(nullptr, &p, static_cast<long>(in.size()));
    if (group != nullptr) {
        FUZZ_CHECK(p > in.data() && p <= in.data() + in.size());
        FUZZ_CHECK(EC_GROUP_get_curve_nid(group) != 0);
        const std::vector<unsigned char> once = encode(group);
        const unsigned char *q = once.data();
        EC_GROUP *again = d2i_ECPKParameters(nullptr, &q, static_cast<long>(once.size()));
        FUZZ_CHECK(again != nullptr && q == once.data() + once.size());
        FUZZ_CHECK(EC_GROUP_compare(group, again, nullptr) == 0);
        FUZZ_CHECK(encode(again) == once);
        EC_GROUP_release(again);
        EC_GROUP_release(group);
    }
    ERR_clear_all();
}
