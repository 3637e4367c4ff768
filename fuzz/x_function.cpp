// X25519 and X448 on any public value: no crash and no access past a
// buffer, the result flag says whether the secret is all zero, the
// fixed-base public value is the ladder's on the base point, and the output
// is RFC 7748's ladder in the big-number model (fuzz/ecx_model.h).
//
// Input: a mode byte (bit 0: X448), the private key, the peer's value.
#include "fuzz/ecx_model.h"
#include "fuzz/fuzz.h"

#include "internal/curve25519.h"
#include "internal/curve448.h"

#include <vector>

void fuzz(std::span<const uint8_t> data) {
    if (data.empty()) {
        return;
    }
    const bool x448 = (data[0] & 1) != 0;
    const size_t n = x448 ? 56 : 32;
    if (data.size() < 1 + 2 * n) {
        return;
    }
    const uint8_t *priv = data.data() + 1, *peer = data.data() + 1 + n;
    std::vector<uint8_t> out(n), pub(n), base(n, 0);
    base[0] = x448 ? 5 : 9;
    const int ok =
        x448 ? kvrl_x448_shared_secret(out.data(), priv, peer) : kvrl_x25519_shared_secret(out.data(), priv, peer);
    FUZZ_CHECK((ok == 1) == (out != std::vector<uint8_t>(n, 0)));
    FUZZ_CHECK(out == ecx_model::x_function(x448, priv, peer));
    if (x448) {
        kvrl_x448_derive_public(pub.data(), priv);
        FUZZ_CHECK(kvrl_x448_shared_secret(out.data(), priv, base.data()) == 1);
    } else {
        kvrl_x25519_derive_public(pub.data(), priv);
        FUZZ_CHECK(kvrl_x25519_shared_secret(out.data(), priv, base.data()) == 1);
    }
    FUZZ_CHECK(pub == out);
}
