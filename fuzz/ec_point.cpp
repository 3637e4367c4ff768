// EC point octets (SEC 1 section 2.3.4) on prime and binary curves: the
// first byte picks the curve, the rest is the encoding.  A point that
// decodes lies on the curve, encodes back to exactly the input in the form
// its first octet names, and its other forms decode to the same point.
#include "fuzz/fuzz.h"

#include <kovrel/bn.h>
#include <kovrel/crypto.h>
#include <kovrel/ec.h>
#include <kovrel/err.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace {

// P-256 and secp521r1 (fixed-width forms), brainpoolP320r1 (numbers),
// sect163k1 (pentanomial) and sect233r1 (trinomial).
constexpr int kCurves[] = {415, 716, 929, 721, 727};

void check_point(const EC_GROUP *g, const EC_POINT *p, std::span<const uint8_t> in, bool binary, BN_CTX *ctx) {
    FUZZ_CHECK(EC_POINT_is_on_curve(g, p, ctx) == 1);
    if (EC_POINT_is_at_infinity(g, p)) {
        FUZZ_CHECK(in.size() == 1 && in[0] == 0);
        return;
    }
    const int given = in[0] & ~1;
    for (const int form : {EC_POINT_FORM_COMPRESSED, EC_POINT_FORM_UNCOMPRESSED, EC_POINT_FORM_HYBRID}) {
        const size_t need = EC_POINT_point2oct(g, p, form, nullptr, 0, ctx);
        FUZZ_CHECK(need != 0);
        std::vector<unsigned char> out(need);
        FUZZ_CHECK(EC_POINT_point2oct(g, p, form, out.data(), out.size(), ctx) == need);
        if (form == given) {
            // On a binary curve a compressed x = 0 decodes whatever its
            // parity bit says and encodes with the bit clear.
            std::vector<unsigned char> want(in.begin(), in.end());
            if (form == EC_POINT_FORM_COMPRESSED && binary &&
                std::all_of(want.begin() + 1, want.end(), [](unsigned char c) { return c == 0; })) {
                want[0] = EC_POINT_FORM_COMPRESSED;
            }
            FUZZ_CHECK(out == want);
        }
        EC_POINT *q = EC_POINT_new(g);
        FUZZ_CHECK(q != nullptr);
        FUZZ_CHECK(EC_POINT_oct2point(g, q, out.data(), out.size(), ctx) == 1);
        FUZZ_CHECK(EC_POINT_cmp(g, p, q, ctx) == 0);
        EC_POINT_release(q);
    }
    char *hex = EC_POINT_to_hex(g, p, given, ctx);
    FUZZ_CHECK(hex != nullptr);
    EC_POINT *h = EC_POINT_from_hex(g, hex, nullptr, ctx);
    FUZZ_CHECK(h != nullptr && EC_POINT_cmp(g, p, h, ctx) == 0);
    EC_POINT_release(h);
    KOVREL_free(hex);
}

}  // namespace

void fuzz(std::span<const uint8_t> data) {
    if (data.empty()) {
        return;
    }
    const int nid = kCurves[data[0] % (sizeof kCurves / sizeof kCurves[0])];
    const std::span<const uint8_t> in = data.subspan(1);
    EC_GROUP *g = EC_GROUP_new_by_curve_nid(nid);
    BN_CTX *ctx = BN_CTX_new();
    EC_POINT *p = g != nullptr ? EC_POINT_new(g) : nullptr;
    FUZZ_CHECK(g != nullptr && ctx != nullptr && p != nullptr);
    // The decoder reads exactly the bytes it is given.
    std::vector<unsigned char> exact(in.begin(), in.end());
    if (EC_POINT_oct2point(g, p, exact.data(), exact.size(), ctx) == 1) {
        check_point(g, p, in, nid == 721 || nid == 727, ctx);
    }
    ERR_clear_all();
    EC_POINT_release(p);
    BN_CTX_free(ctx);
    EC_GROUP_release(g);
}
