// The DSA DER readers (the first byte picks one): the private key, the
// public key, the parameters and the signature value.  Whatever decodes
// re-encodes, decodes again to the same encoding and never reads outside
// the input; and no signature but the true one verifies under a fixed key
// and digest (RFC 6979 appendix A.2.1, SHA-1 of "sample").
#include "fuzz/fuzz.h"

#include <kovrel/bn.h>
#include <kovrel/err.h>

#include "internal/dsa.h"
#include "internal/mem.h"

#include <cstring>
#include <vector>

namespace {

using Decode = DSA *(*)(DSA **, const unsigned char **, long);
using Encode = int (*)(const DSA *, unsigned char **);

// T comes from the value and Enc is deduced separately, so one template serves the DSA key
// encoders and the DSA_SIG encoder alike.
template <class T, class Enc>
std::vector<unsigned char> encode(Enc enc, const T *v) {
    unsigned char *out = nullptr;
    // Since out starts null, the encoder allocates the buffer. It is copied into the vector and
    // freed here, so callers have nothing to release.
    const int n = enc(v, &out);
    FUZZ_CHECK(n > 0 && out != nullptr);
    std::vector<unsigned char> e(out, out + n);
    KVRL_FREE(out);
    return e;
}

// Compares the first encoding with the second, not with the input, because p may stop before the
// end of the input and leave trailing bytes unread.
void key_round_trip(Decode dec, Encode enc, const std::vector<unsigned char> &in) {
    const unsigned char *p = in.data();
    DSA *dsa = dec(nullptr, &p, static_cast<long>(in.size()));
    // Rejected input is an ordinary outcome. Errors it queued stay there until fuzz() clears them.
    if (dsa == nullptr) {
        return;
    }
    FUZZ_CHECK(p > in.data() && p <= in.data() + in.size());
    const std::vector<unsigned char> once = encode(enc, dsa);
    DSA_release(dsa);
    // The decoder advances the pointer it is given, so q starts as a separate copy. Unlike the
    // first decode, this one has to consume every byte, as the encoder wrote nothing else.
    const unsigned char *q = once.data();
    DSA *again = dec(nullptr, &q, static_cast<long>(once.size()));
    FUZZ_CHECK(again != nullptr && q == once.data() + once.size());
    FUZZ_CHECK(encode(enc, again) == once);
    DSA_release(again);
}

// A null b makes BN_hex2bn allocate the number. The caller owns the result; signature() passes
// each one on to a set0 call.
BIGNUM *hex(const char *h) {
    BIGNUM *b = nullptr;
    FUZZ_CHECK(BN_hex2bn(&b, h) > 0);
    return b;
}

// RFC 6979 appendix A.2.1: the 1024-bit key, SHA-1("sample") and its
// deterministic signature.
constexpr const char *kP =
    "86F5CA03DCFEB225063FF830A0C769B9DD9D6153AD91D7CE27F787C43278B447E6533B86B18BED6E8A48B784A14C252C5BE0DBF60B86D6385B"
    "D2F12FB763ED8873ABFD3F5BA2E0A8C0A59082EAC056935E529DAF7C610467899C77ADEDFC846C881870B7B19B2B58F9BE0521A17002E3BDD6"
    "B86685EE90B3D9A1B02B782B1779";
constexpr const char *kQ = "996F967F6C8E388D9E28D01E205FBA957A5698B1";
constexpr const char *kG =
    "7B0F92546150B62514BB771E2A0C0CE387F03BDA6C56B505209FF25FD3C133D89BBCD97E904E09114D9A7DEFDEADFC9078EA544D2E401AEECC"
    "40BB9FBBF78FD87995A10A1C27CB7789B594BA7EFB5C4326A9FE59A070E136DB77175464ADCA417BE5DCE2F40D10A46A3A3943F26AB7FD9C03"
    "98FF8C76EE0A56826A8A88F1DBD";
constexpr const char *kY =
    "5DF5E01DED31D0297E274E1691C192FE5868FEF9E19A84776454B100CF16F65392195A38B90523E2542EE61871C0440CB87C322FC4B4D2EC5E"
    "1E7EC766E1BE8D4CE935437DC11C3C8FD426338933EBFE739CB3465F4D3668C5E473508253B1E682F65CBDC4FAE93C2EA212390E54905A86E2"
    "223170B44EAA7DA5DD9FFCFB7F3B";
constexpr unsigned char kDigest[] = {0x81, 0x51, 0x32, 0x5D, 0xCD, 0xBA, 0xE9, 0xE0, 0xFF, 0x95,
                                     0xF9, 0xF9, 0x65, 0x84, 0x32, 0xDB, 0xED, 0xFD, 0xB2, 0x09};
constexpr unsigned char kSig[] = {0x30, 0x2C, 0x02, 0x14, 0x2E, 0x1A, 0x0C, 0x25, 0x62, 0xB2, 0x91, 0x2C,
                                  0xAA, 0xF8, 0x91, 0x86, 0xFB, 0x0F, 0x42, 0x00, 0x15, 0x85, 0xDA, 0x55,
                                  0x02, 0x14, 0x29, 0xEF, 0xB6, 0xB0, 0xAF, 0xF2, 0xD7, 0xA6, 0x8E, 0xB7,
                                  0x0C, 0xA3, 0x13, 0x02, 0x22, 0x53, 0xB9, 0xA8, 0x8D, 0xF5};

// Makes two independent checks: the round trip runs only if the value decodes, while verification
// gets the raw input bytes either way, so malformed encodings reach DSA_verify_der too.
void signature(const std::vector<unsigned char> &in) {
    const unsigned char *p = in.data();
    DSA_SIG *sig = d2i_DSA_SIG_value(nullptr, &p, static_cast<long>(in.size()));
    if (sig != nullptr) {
        FUZZ_CHECK(p > in.data() && p <= in.data() + in.size());
        const std::vector<unsigned char> once = encode(i2d_DSA_SIG_value, sig);
        DSA_SIG_release(sig);
        const unsigned char *q = once.data();
        DSA_SIG *again = d2i_DSA_SIG_value(nullptr, &q, static_cast<long>(once.size()));
        FUZZ_CHECK(again != nullptr && q == once.data() + once.size());
        FUZZ_CHECK(encode(i2d_DSA_SIG_value, again) == once);
        DSA_SIG_release(again);
    }
    DSA *key = DSA_create();
    FUZZ_CHECK(key != nullptr);
    // The set0 calls take over the BIGNUMs from hex(), which is why DSA_release(key) is the only
    // cleanup below. The private half stays null because verifying needs just the public key.
    FUZZ_CHECK(DSA_set0_domain_params(key, hex(kP), hex(kQ), hex(kG)) == 1);
    FUZZ_CHECK(DSA_set0_key_pair(key, hex(kY), nullptr) == 1);
    const int v = DSA_verify_der(0, kDigest, sizeof kDigest, in.data(), static_cast<int>(in.size()), key);
    // Comparing sizes first keeps memcmp within the input. The match is on the exact encoding: the
    // 46 bytes of kSig plus one trailing byte make 47, so that input is not genuine and must not
    // verify.
    const bool genuine = in.size() == sizeof kSig && std::memcmp(in.data(), kSig, sizeof kSig) == 0;
    // Both 0 (a mismatch) and a negative result (an error) count as a refusal; only 1 means
    // verified.
    FUZZ_CHECK(genuine ? v == 1 : v != 1);
    DSA_release(key);
}

}  // namespace

void fuzz(std::span<const uint8_t> data) {
    // The selector data[0] and the copy from begin() + 1 both need at least one byte.
    if (data.empty()) {
        return;
    }
    // An exact-size copy, so that a read past the end is caught.
    const std::vector<unsigned char> in(data.begin() + 1, data.end());
    // The remainder picks the reader, so several first bytes reach the same one: 2 and 6 both
    // select the parameters, and 7 gives 3, the signature case.
    switch (data[0] % 4) {
    case 0:
        key_round_trip(d2i_DSA_private_key, i2d_DSA_private_key, in);
        break;
    case 1:
        key_round_trip(d2i_DSA_public_key, i2d_DSA_public_key, in);
        break;
    case 2:
        key_round_trip(d2i_DSA_params, i2d_DSA_params, in);
        break;
    default:
        signature(in);
        break;
    }
    ERR_clear_all();
}
