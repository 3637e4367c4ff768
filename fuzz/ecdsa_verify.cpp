// ECDSA signature DER as ECDSA_verify reads it, against a fixed P-256 key
// and a digest from the input: no crash and no access past the input; the
// verdict is -1 whenever the bytes are not the one DER encoding of a
// signature value; a value the decoder accepts re-encodes to the bytes it
// consumed, and a signature made here verifies and stops verifying when
// one of its bits is flipped.
//
// Input: a digest length byte (mod 65), the digest, then the signature.
// An input whose first byte has bit 7 set signs its digest first and flips
// the bit that the signature bytes' first two bytes name.
#include "fuzz/ec_key.h"
#include "fuzz/fuzz.h"

#include <kovrel/bn.h>
#include <kovrel/err.h>

#include "internal/ec_key.h"
#include "internal/ecdsa.h"

#include <cstring>
#include <vector>

namespace {

// 1 when sig[0, len) is exactly the DER encoding of the value it decodes to.
bool canonical(const uint8_t *sig, size_t len) {
    const unsigned char *p = sig;
    ECDSA_SIG_VALUE *v = d2i_ECDSA_SIG_VALUE(nullptr, &p, static_cast<long>(len));
    if (v == nullptr) {
        return false;
    }
    FUZZ_CHECK(p > sig && p <= sig + len);
    unsigned char *der = nullptr;
    const int n = i2d_ECDSA_SIG_VALUE(v, &der);
    FUZZ_CHECK(n > 0 && static_cast<size_t>(n) <= static_cast<size_t>(p - sig));
    const bool same = static_cast<size_t>(n) == len && std::memcmp(der, sig, len) == 0;
    KOVREL_free(der);
    ECDSA_SIG_VALUE_release(v);
    return same;
}

}  // namespace

void fuzz(std::span<const uint8_t> data) {
    if (data.empty()) {
        return;
    }
    const bool sign = (data[0] & 0x80) != 0;
    const size_t dlen = (data[0] & 0x7F) % 65;
    if (data.size() < 1 + dlen) {
        return;
    }
    EC_KEY *key = fixed_ec_key(415, "C9AFA9D845BA75166B5C215767B1D6934E50C3DB36E89B127B8A622B120F6721");
    const std::vector<uint8_t> dg(data.begin() + 1, data.begin() + 1 + static_cast<long>(dlen));
    std::vector<uint8_t> sig(data.begin() + 1 + static_cast<long>(dlen), data.end());
    if (sign) {
        unsigned char der[80];
        unsigned int len = 0;
        FUZZ_CHECK(ECDSA_sign_nosetup(0, dg.data(), static_cast<int>(dlen), der, &len, key) == 1);
        FUZZ_CHECK(ECDSA_verify(0, dg.data(), static_cast<int>(dlen), der, static_cast<int>(len), key) == 1);
        const unsigned flip = sig.size() >= 2 ? (unsigned(sig[0]) << 8 | sig[1]) % (8 * len) : 0;
        der[flip / 8] ^= static_cast<unsigned char>(1u << (flip % 8));
        sig.assign(der, der + len);
    }
    const int got = ECDSA_verify(0, dg.data(), static_cast<int>(dlen), sig.data(), static_cast<int>(sig.size()), key);
    FUZZ_CHECK(got >= -1 && got <= 1);
    FUZZ_CHECK(got == -1 || canonical(sig.data(), sig.size()));
    if (sign) {
        FUZZ_CHECK(got != 1);
    }
    ERR_clear_all();
    EC_KEY_release(key);
}
