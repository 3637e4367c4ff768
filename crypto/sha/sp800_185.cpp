// The encodings of NIST SP 800-185 section 2.3 (left_encode inside
// encode_string, bytepad, right_encode) that KMAC and cSHAKE build on.
#include "internal/sha3.h"

#include "internal/err.h"

#include <cstring>

namespace {

// Bytes of x without leading zero bytes; 1 for x = 0.
size_t byte_count(uint32_t x) noexcept {
    size_t n = 1;
    while (n < 4 && (x >> (8 * n)) != 0) {
        ++n;
    }
    return n;
}

void put_be(uint8_t *out, uint32_t x, size_t n) noexcept {
    for (size_t i = 0; i < n; ++i) {
        out[i] = static_cast<uint8_t>(x >> (8 * (n - 1 - i)));
    }
}

}  // namespace

extern "C" {

int kvrl_sp800_185_encode_string(uint8_t *out, size_t outmax, size_t *outlen, const uint8_t *in, size_t inlen) {
    if (in == nullptr) {
        *outlen = 0;
        return 1;
    }
    // The bit length is encoded in at most 4 bytes here; a longer string
    // would be encoded with a wrapped length.
    if (inlen > (UINT32_MAX >> 3)) {
        KVRL_RAISE(ERR_LIB_PROV, PROV_R_LENGTH_TOO_LARGE);
        return 0;
    }
    const auto bits = static_cast<uint32_t>(inlen * 8);
    const size_t n = byte_count(bits);
    if (outmax < n + 1 + inlen) {
        KVRL_RAISE(ERR_LIB_PROV, PROV_R_LENGTH_TOO_LARGE);
        return 0;
    }
    out[0] = static_cast<uint8_t>(n);
    put_be(out + 1, bits, n);
    std::memcpy(out + 1 + n, in, inlen);
    *outlen = n + 1 + inlen;
    return 1;
}

int kvrl_sp800_185_bytepad(uint8_t *out, size_t outmax, size_t *outlen, const uint8_t *in1, size_t in1len,
                           const uint8_t *in2, size_t in2len, size_t w) {
    if (w > 255) {
        return 0;
    }
    // w is the block size the padding rounds up to: 0 has no multiple.
    if (w == 0) {
        KVRL_RAISE(ERR_LIB_PROV, ERR_R_PASSED_INVALID_ARGUMENT);
        return 0;
    }
    const size_t len = 2 + in1len + (in2 != nullptr ? in2len : 0);
    const size_t padded = w * ((len + w - 1) / w);
    if (outmax != 0 && outmax < padded) {
        return 0;
    }
    if (out == nullptr) {
        if (outlen == nullptr) {
            KVRL_RAISE(ERR_LIB_PROV, ERR_R_PASSED_NULL_PARAMETER);
            return 0;
        }
        *outlen = padded;
        return 1;
    }
    // left_encode(w) is one byte count and one byte, since w < 256.
    out[0] = 1;
    out[1] = static_cast<uint8_t>(w);
    if (in1len != 0) {
        std::memcpy(out + 2, in1, in1len);
    }
    if (in2 != nullptr && in2len != 0) {
        std::memcpy(out + 2 + in1len, in2, in2len);
    }
    std::memset(out + len, 0, padded - len);
    if (outlen != nullptr) {
        *outlen = padded;
    }
    return 1;
}

int kvrl_sp800_185_right_encode(uint8_t *out, size_t outmax, size_t *outlen, uint32_t value) {
    const size_t n = byte_count(value);
    if (outmax <= n) {
        KVRL_RAISE(ERR_LIB_PROV, PROV_R_LENGTH_TOO_LARGE);
        return 0;
    }
    put_be(out, value, n);
    out[n] = static_cast<uint8_t>(n);
    *outlen = n + 1;
    return 1;
}

}  // extern "C"
