// EC private keys (SEC 1 ECPrivateKey DER).  A key that decodes holds a
// built-in curve and a public point on the curve; when its scalar passes
// the private check (the decoder leaves the range to it) it re-encodes,
// and that encoding decodes to the same encoding again.
#include "fuzz/fuzz.h"

#include <kovrel/ec.h>
#include <kovrel/err.h>

#include "internal/ec_key.h"
#include "internal/mem.h"

#include <vector>

namespace {

std::vector<unsigned char> encode(const EC_KEY *key) {
    unsigned char *out = nullptr;
    const int n = i2d_ECPrivateKey(key, &out);
    FUZZ_CHECK(n > 0 && out != nullptr);
    std::vector<unsigned char> e(out, out + n);
    KVRL_CLEAR_FREE(out, static_cast<size_t>(n));
    return e;
}

}  // namespace

void fuzz(std::span<const uint8_t> data) {
    // An exact-size copy, so that a read past the end is caught.
    const std::vector<unsigned char> in(data.begin(), data.end());
    const unsigned char *p = in.data();
    EC_KEY *key = d2i_ECPrivateKey(nullptr, &p, static_cast<long>(in.size()));
    if (key != nullptr) {
        FUZZ_CHECK(p > in.data() && p <= in.data() + in.size());
        const EC_GROUP *group = EC_KEY_get0_curve_group(key);
        FUZZ_CHECK(group != nullptr && EC_GROUP_get_curve_nid(group) != 0);
        FUZZ_CHECK(EC_POINT_is_on_curve(group, EC_KEY_get0_public_point(key), nullptr) == 1);
        if (kvrl_ec_key_private_check(key) != 1) {
            EC_KEY_release(key);
            ERR_clear_all();
            return;
        }
        const std::vector<unsigned char> once = encode(key);
        EC_KEY_release(key);
        const unsigned char *q = once.data();
        EC_KEY *again = d2i_ECPrivateKey(nullptr, &q, static_cast<long>(once.size()));
        FUZZ_CHECK(again != nullptr && q == once.data() + once.size());
        FUZZ_CHECK(encode(again) == once);
        EC_KEY_release(again);
    }
    ERR_clear_all();
}
