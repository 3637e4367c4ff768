// DH domain parameters in DER: PKCS #3 DHparams and X9.42 DomainParameters
// (the first byte picks the form).  Whatever decodes re-encodes, decodes
// again to the same encoding, never reads outside the input, and stands
// the cheap parameter check.
#include "fuzz/fuzz.h"

#include <kovrel/err.h>

#include "internal/dh.h"
#include "internal/mem.h"

#include <vector>

namespace {

using Decode = DH *(*)(DH **, const unsigned char **, long);
using Encode = int (*)(const DH *, unsigned char **);

std::vector<unsigned char> encode(Encode enc, const DH *dh) {
    unsigned char *out = nullptr;
    const int n = enc(dh, &out);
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
    const bool x942 = (data[0] & 1) != 0;
    const Decode dec = x942 ? d2i_DH_x942_params : d2i_DH_domain_params;
    const Encode enc = x942 ? i2d_DH_x942_params : i2d_DH_domain_params;
    // An exact-size copy, so that a read past the end is caught.
    const std::vector<unsigned char> in(data.begin() + 1, data.end());
    const unsigned char *p = in.data();
    DH *dh = dec(nullptr, &p, static_cast<long>(in.size()));
    if (dh == nullptr) {
        ERR_clear_all();
        return;
    }
    FUZZ_CHECK(p > in.data() && p <= in.data() + in.size());
    FUZZ_CHECK(DH_get0_prime(dh) != nullptr && DH_get0_generator(dh) != nullptr);
    FUZZ_CHECK(DH_check_flag_bits(dh, KVRL_DH_FLAG_TYPE_MASK) == (x942 ? KVRL_DH_FLAG_TYPE_DHX : KVRL_DH_FLAG_TYPE_DH));
    int res = 0;
    FUZZ_CHECK(DH_check_params_mask(dh, &res) == 1);
    const std::vector<unsigned char> once = encode(enc, dh);
    DH_release(dh);
    const unsigned char *q = once.data();
    DH *again = dec(nullptr, &q, static_cast<long>(once.size()));
    FUZZ_CHECK(again != nullptr);
    FUZZ_CHECK(q == once.data() + once.size());
    FUZZ_CHECK(encode(enc, again) == once);
    DH_release(again);
    ERR_clear_all();
}
