// Ed25519 and Ed448 verification of (R, S, A, message) from the input, with
// valid keys and signatures mixed in: no crash and no access past a buffer,
// a fresh signature verifies and loses that by any flipped bit, and the
// verdict is the big-number model's (fuzz/ecx_model.h) on every input that
// asks for it.
//
// Input: a mode byte (bit 0: Ed448; bit 1: sign with a private key from
// the input, then flip the bit that the next two bytes name; bit 2: check
// against the model), then the key and signature bytes, then the message.
#include "fuzz/ecx_model.h"
#include "fuzz/fuzz.h"

#include "internal/curve25519.h"
#include "internal/curve448.h"

#include <vector>

namespace {

bool verify(bool ed448, const std::vector<uint8_t> &msg, const uint8_t *sig, const uint8_t *pub) {
    if (ed448) {
        return kvrl_ed448_verify_signature(nullptr, msg.data(), msg.size(), sig, pub, nullptr, 0, 0, nullptr) == 1;
    }
    return kvrl_ed25519_verify_signature(msg.data(), msg.size(), sig, pub, 0, 0, 0, nullptr, 0, nullptr, nullptr) == 1;
}

}  // namespace

void fuzz(std::span<const uint8_t> data) {
    if (data.empty()) {
        return;
    }
    const uint8_t mode = data[0];
    const bool ed448 = (mode & 1) != 0, valid = (mode & 2) != 0, model = (mode & 4) != 0;
    const size_t n = ed448 ? 57 : 32, siglen = 2 * n;
    data = data.subspan(1);
    std::vector<uint8_t> pub(n), sig(siglen);
    if (valid) {
        if (data.size() < n + 2) {
            return;
        }
        const std::vector<uint8_t> priv(data.begin(), data.begin() + static_cast<long>(n));
        const unsigned flip = (unsigned(data[n]) << 8 | data[n + 1]) % (8 * (siglen + n) + 1);
        const std::vector<uint8_t> msg(data.begin() + static_cast<long>(n + 2), data.end());
        const int derived = ed448 ? kvrl_ed448_derive_public(nullptr, pub.data(), priv.data(), nullptr)
                                  : kvrl_ed25519_derive_public(nullptr, pub.data(), priv.data(), nullptr);
        FUZZ_CHECK(derived == 1);
        const int signed_ok = ed448 ? kvrl_ed448_sign_message(nullptr, sig.data(), msg.data(), msg.size(), pub.data(),
                                                              priv.data(), nullptr, 0, 0, nullptr)
                                    : kvrl_ed25519_sign_message(sig.data(), msg.data(), msg.size(), pub.data(),
                                                                priv.data(), 0, 0, 0, nullptr, 0, nullptr, nullptr);
        FUZZ_CHECK(signed_ok == 1);
        FUZZ_CHECK(verify(ed448, msg, sig.data(), pub.data()));
        // Flip one bit of R, S or A (or none, at the top of the range).
        if (flip < 8 * siglen) {
            sig[flip / 8] ^= static_cast<uint8_t>(1 << (flip % 8));
        } else if (flip < 8 * (siglen + n)) {
            pub[flip / 8 - siglen] ^= static_cast<uint8_t>(1 << (flip % 8));
        }
        const bool ok = verify(ed448, msg, sig.data(), pub.data());
        FUZZ_CHECK(ok == (flip == 8 * (siglen + n)));
        if (model) {
            FUZZ_CHECK(ok == ecx_model::verify(ed448, msg.data(), msg.size(), sig.data(), pub.data()));
        }
        return;
    }
    if (data.size() < siglen + n) {
        return;
    }
    std::copy(data.begin(), data.begin() + static_cast<long>(siglen), sig.begin());
    std::copy(data.begin() + static_cast<long>(siglen), data.begin() + static_cast<long>(siglen + n), pub.begin());
    const std::vector<uint8_t> msg(data.begin() + static_cast<long>(siglen + n), data.end());
    const bool ok = verify(ed448, msg, sig.data(), pub.data());
    if (model) {
        FUZZ_CHECK(ok == ecx_model::verify(ed448, msg.data(), msg.size(), sig.data(), pub.data()));
    }
    // The key check agrees with the decoding verification makes.
    if (!ed448) {
        kvrl::curve25519::ed25519_point_ext A;
        FUZZ_CHECK((kvrl_ed25519_public_key_check(pub.data(), n) == 1) ==
                   (kvrl::curve25519::ed25519_point_decode(A, pub.data()) == 0));
    }
}
