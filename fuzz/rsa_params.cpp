// RSASSA-PSS-params and RSAES-OAEP-params (RFC 4055): whatever the decoder
// accepts lies within the input, re-encodes, and decodes again to the same
// encoding; a copy encodes alike.
//
// Input: byte 0 even PSS parameters, odd OAEP parameters; the rest the DER.
#include "fuzz/fuzz.h"

#include <kovrel/crypto.h>
#include <kovrel/err.h>
#include <kovrel/rsa.h>

#include <cstring>
#include <vector>

namespace {

// The decode, encode and free functions of one structure, so that round_trip runs the same checks
// for either type.
template <class T>
struct Codec {
    T *(*d2i)(T **, const unsigned char **, long);
    int (*i2d)(const T *, unsigned char **);
    void (*release)(T *);
};

// The null out pointer makes the encoder allocate the buffer, which is copied and then freed here;
// a length of zero or less fails the check before it is used as a range.
template <class T>
std::vector<unsigned char> encode(const Codec<T> &c, const T *v) {
    unsigned char *out = nullptr;
    const int len = c.i2d(v, &out);
    FUZZ_CHECK(len > 0);
    std::vector<unsigned char> der(out, out + len);
    KOVREL_free(out);
    return der;
}

// A null copy skips the duplicate check. The decoded values and the duplicate are owned and
// released here.
template <class T>
void round_trip(const Codec<T> &c, std::span<const uint8_t> der, T *(*copy)(const T *)) {
    const unsigned char *in = der.data();
    T *v = c.d2i(nullptr, &in, static_cast<long>(der.size()));
    if (v == nullptr) {
        return;
    }
    // Trailing bytes are allowed: a 10-byte structure followed by 3 more leaves in at offset 10.
    FUZZ_CHECK(in > der.data() && in <= der.data() + der.size());
    // Later encodings are compared with this one, not with the input, whose bytes may differ from
    // it.
    const std::vector<unsigned char> first = encode(c, v);
    const unsigned char *p = first.data();
    T *again = c.d2i(nullptr, &p, static_cast<long>(first.size()));
    // Unlike the input, the encoder's own output must be consumed whole.
    FUZZ_CHECK(again != nullptr && p == first.data() + first.size());
    FUZZ_CHECK(encode(c, again) == first);
    if (copy != nullptr) {
        T *dup = copy(v);
        FUZZ_CHECK(dup != nullptr);
        FUZZ_CHECK(encode(c, dup) == first);
        c.release(dup);
    }
    c.release(again);
    c.release(v);
}

}  // namespace

void fuzz(std::span<const uint8_t> data) {
    if (data.empty()) {
        return;
    }
    if ((data[0] & 1) == 0) {
        round_trip(Codec<RSA_PSS_PARAMS>{d2i_RSA_PSS_params, i2d_RSA_PSS_params, RSA_PSS_PARAMS_release},
                   data.subspan(1), RSA_PSS_PARAMS_copy);
    } else {
        // The cast gives the null a function pointer type; T could not be deduced from a bare
        // nullptr.
        round_trip(Codec<RSA_OAEP_PARAMS>{d2i_RSA_OAEP_params, i2d_RSA_OAEP_params, RSA_OAEP_PARAMS_release},
                   data.subspan(1), static_cast<RSA_OAEP_PARAMS *(*)(const RSA_OAEP_PARAMS *)>(nullptr));
    }
    // A refused input returns early from round_trip, so errors it queued are dropped here before
    // the next run.
    ERR_clear_all();
}
