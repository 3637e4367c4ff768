// X25519 and X448 key generation (the public value of a private key) and
// shared secrets, Ed25519 and Ed448 signing and verification of a 64-byte
// message, one operation per iteration, beside the rivals (bench/support.h):
// libsodium and Nettle (with its public-key half, hogweed) and Botan
// (through its libsodium-compatible calls) for Curve25519, Nettle for
// Curve448.  Names: <operation>/<implementation>/<bytes> with the key or
// message length as the last part.
#include "bench/support.h"

#include "internal/curve25519.h"
#include "internal/curve448.h"

#if defined(KOVREL_BENCH_HOGWEED)
#include <nettle/curve25519.h>
#include <nettle/curve448.h>
#include <nettle/eddsa.h>
#endif
#if defined(KOVREL_BENCH_SODIUM)
#include <sodium.h>
#endif
#if defined(KOVREL_BENCH_BOTAN)
// Botan's libsodium-compatible calls (botan/sodium.h), declared here since
// that header cannot stand beside libsodium's own.
namespace Botan::Sodium {
// These must match the library's declarations exactly: parameter types are part of a C++ symbol
// name, so a difference shows up as a link error. The array sizes are only for the reader, as the
// parameters are plain pointers.
int crypto_scalarmult_curve25519(uint8_t out[32], const uint8_t scalar[32], const uint8_t point[32]);
int crypto_scalarmult_curve25519_base(uint8_t out[32], const uint8_t scalar[32]);
int crypto_sign_ed25519_seed_keypair(uint8_t pk[32], uint8_t sk[64], const uint8_t seed[32]);
int crypto_sign_ed25519_detached(uint8_t sig[64], unsigned long long *sig_len, const uint8_t msg[], size_t msg_len,
                                 const uint8_t sk[64]);
int crypto_sign_ed25519_verify_detached(const uint8_t sig[64], const uint8_t msg[], size_t msg_len,
                                        const uint8_t pk[32]);
}  // namespace Botan::Sodium
#endif

#include <cstring>

namespace {

struct Keys {
    // The buffers are sized for the largest user: 57 bytes for Ed448 keys, 114 for its signature,
    // 56 for an X448 peer value. The Curve25519 rows use the first 32 bytes of priv and peer. The
    // constructor leaves pub and sig unset, so a row has to fill them before reading them.
    uint8_t priv[57], peer[56], msg[64], pub[57], sig[114];
    Keys() {
        for (size_t i = 0; i < sizeof priv; ++i) {
            // Fixed patterns give each implementation the same input in each run. The cast keeps
            // the low byte: index 9 gives 9 * 29 + 3 = 264, stored as 8. Any bytes serve as a
            // private key here, since X25519 and X448 clamp the scalar and EdDSA hashes its key
            // first.
            priv[i] = static_cast<uint8_t>(i * 29 + 3);
        }
        for (size_t i = 0; i < sizeof peer; ++i) {
            // This is not the public value of some known private key. X25519 and X448 take any
            // string of the right length as a peer coordinate, so a pattern is enough.
            peer[i] = static_cast<uint8_t>(i * 41 + 9);
        }
        for (size_t i = 0; i < sizeof msg; ++i) {
            msg[i] = static_cast<uint8_t>(i * 131 + 7);
        }
    }
};

using kvrl_bench::each;

// The byte count only goes into the name, so reg("X448_keygen/kovrel", 56, ...) registers
// "X448_keygen/kovrel/56". The lengths really used are written in each function and have to be
// kept in step by hand.
void reg(const char *name, int bytes, void (*fn)(benchmark::State &)) {
    kvrl_bench::fixed_iterations(
        benchmark::RegisterBenchmark((std::string(name) + "/" + std::to_string(bytes)).c_str(), fn));
}

// ---------------------------------------------------------------------------
// The library

void x25519_keygen(benchmark::State &state) {
    Keys k;
    uint8_t out[32];
    each(state, [&] { kvrl_x25519_derive_public(out, k.priv); });
}
void x25519_shared(benchmark::State &state) {
    Keys k;
    uint8_t out[32];
    // The status goes to DoNotOptimize, which keeps it in use without adding a branch to the timed
    // call.
    each(state, [&] { benchmark::DoNotOptimize(kvrl_x25519_shared_secret(out, k.priv, k.peer)); });
}
void ed25519_sign(benchmark::State &state) {
    Keys k;
    uint8_t pub[32], sig[64];
    // Signing takes the public key as an argument, because Ed25519 hashes it along with the
    // message. Deriving it here keeps that cost out of the timing.
    kvrl_ed25519_derive_public(nullptr, pub, k.priv, nullptr);
    each(state, [&] {
        benchmark::DoNotOptimize(
            kvrl_ed25519_sign_message(sig, k.msg, 64, pub, k.priv, 0, 0, 0, nullptr, 0, nullptr, nullptr));
    });
}
void ed25519_verify(benchmark::State &state) {
    Keys k;
    uint8_t pub[32], sig[64];
    kvrl_ed25519_derive_public(nullptr, pub, k.priv, nullptr);
    // One signature is made up front and verified again in each iteration. The arguments after the
    // keys have to agree with those of the verification below, as both calls must use the same
    // variant and context.
    kvrl_ed25519_sign_message(sig, k.msg, 64, pub, k.priv, 0, 0, 0, nullptr, 0, nullptr, nullptr);
    each(state, [&] {
        // The result is checked inside the timed part, so a row that fails to verify is reported
        // as an error and not as a speed. The loop belongs to each(), so the lambda marks the run
        // and cannot break out itself.
        if (kvrl_ed25519_verify_signature(k.msg, 64, sig, pub, 0, 0, 0, nullptr, 0, nullptr, nullptr) != 1) {
            state.SkipWithError("does not verify");
        }
    });
}
void x448_keygen(benchmark::State &state) {
    Keys k;
    uint8_t out[56];
    // X448 keys are 56 bytes, so the last of the 57 in priv goes unused here; Ed448 uses them all.
    each(state, [&] { kvrl_x448_derive_public(out, k.priv); });
}
void x448_shared(benchmark::State &state) {
    Keys k;
    uint8_t out[56];
    each(state, [&] { benchmark::DoNotOptimize(kvrl_x448_shared_secret(out, k.priv, k.peer)); });
}
void ed448_sign(benchmark::State &state) {
    Keys k;
    // Unlike the Ed25519 rows, which have local 32 and 64-byte arrays, the Ed448 rows write into
    // Keys, whose pub and sig have exactly the Ed448 sizes.
    kvrl_ed448_derive_public(nullptr, k.pub, k.priv, nullptr);
    each(state, [&] {
        benchmark::DoNotOptimize(
            kvrl_ed448_sign_message(nullptr, k.sig, k.msg, 64, k.pub, k.priv, nullptr, 0, 0, nullptr));
    });
}
void ed448_verify(benchmark::State &state) {
    Keys k;
    kvrl_ed448_derive_public(nullptr, k.pub, k.priv, nullptr);
    // The null pointer and zero length near the end stand for an empty context, and the
    // verification has to pass the same.
    kvrl_ed448_sign_message(nullptr, k.sig, k.msg, 64, k.pub, k.priv, nullptr, 0, 0, nullptr);
    each(state, [&] {
        if (kvrl_ed448_verify_signature(nullptr, k.msg, 64, k.sig, k.pub, nullptr, 0, 0, nullptr) != 1) {
            state.SkipWithError("does not verify");
        }
    });
}

// ---------------------------------------------------------------------------
// The rivals

#if defined(KOVREL_BENCH_SODIUM)
void sodium_x25519_keygen(benchmark::State &state) {
    Keys k;
    uint8_t out[32];
    // crypto_scalarmult and its _base form are libsodium's default scalar multiplication, which is
    // X25519.
    each(state, [&] { crypto_scalarmult_base(out, k.priv); });
}
void sodium_x25519_shared(benchmark::State &state) {
    Keys k;
    uint8_t out[32];
    each(state, [&] { benchmark::DoNotOptimize(crypto_scalarmult(out, k.priv, k.peer)); });
}
void sodium_ed25519_sign(benchmark::State &state) {
    Keys k;
    uint8_t pk[32], sk[64], sig[64];
    // libsodium's 64-byte secret key is the 32-byte seed followed by the public key. That is why
    // the signing call below takes sk alone, where ours takes pub and priv.
    crypto_sign_seed_keypair(pk, sk, k.priv);
    // The null pointer declines the signature length, which for Ed25519 is 64 in any case.
    each(state, [&] { crypto_sign_detached(sig, nullptr, k.msg, 64, sk); });
}
void sodium_ed25519_verify(benchmark::State &state) {
    Keys k;
    uint8_t pk[32], sk[64], sig[64];
    crypto_sign_seed_keypair(pk, sk, k.priv);
    crypto_sign_detached(sig, nullptr, k.msg, 64, sk);
    each(state, [&] {
        // Success is 0 here, while our verification and Nettle's return 1.
        if (crypto_sign_verify_detached(sig, k.msg, 64, pk) != 0) {
            state.SkipWithError("does not verify");
        }
    });
}
#endif

#if defined(KOVREL_BENCH_HOGWEED)
void nettle_x25519_keygen(benchmark::State &state) {
    Keys k;
    uint8_t out[32];
    // Nettle's multiplication returns nothing through its name, so unlike in the shared-secret
    // rows above there is no status to pass on.
    each(state, [&] { curve25519_mul_g(out, k.priv); });
}
void nettle_x25519_shared(benchmark::State &state) {
    Keys k;
    uint8_t out[32];
    each(state, [&] { curve25519_mul(out, k.priv, k.peer); });
}
void nettle_ed25519_sign(benchmark::State &state) {
    Keys k;
    ed25519_sha512_public_key(k.pub, k.priv);
    // Nettle puts the length before the message and the signature last, and takes both keys
    // separately.
    each(state, [&] { ed25519_sha512_sign(k.pub, k.priv, 64, k.msg, k.sig); });
}
void nettle_ed25519_verify(benchmark::State &state) {
    Keys k;
    ed25519_sha512_public_key(k.pub, k.priv);
    ed25519_sha512_sign(k.pub, k.priv, 64, k.msg, k.sig);
    each(state, [&] {
        if (ed25519_sha512_verify(k.pub, 64, k.msg, k.sig) != 1) {
            state.SkipWithError("does not verify");
        }
    });
}
void nettle_x448_keygen(benchmark::State &state) {
    Keys k;
    uint8_t out[56];
    // As in x448_keygen, 56 of the 57 bytes of priv are read.
    each(state, [&] { curve448_mul_g(out, k.priv); });
}
void nettle_x448_shared(benchmark::State &state) {
    Keys k;
    uint8_t out[56];
    each(state, [&] { curve448_mul(out, k.priv, k.peer); });
}
void nettle_ed448_sign(benchmark::State &state) {
    Keys k;
    // The SHAKE256 functions are Nettle's Ed448: this fills the 57 bytes of pub, and signing fills
    // the 114 of sig.
    ed448_shake256_public_key(k.pub, k.priv);
    each(state, [&] { ed448_shake256_sign(k.pub, k.priv, 64, k.msg, k.sig); });
}
void nettle_ed448_verify(benchmark::State &state) {
    Keys k;
    ed448_shake256_public_key(k.pub, k.priv);
    ed448_shake256_sign(k.pub, k.priv, 64, k.msg, k.sig);
    each(state, [&] {
        if (ed448_shake256_verify(k.pub, 64, k.msg, k.sig) != 1) {
            state.SkipWithError("does not verify");
        }
    });
}
#endif

#if defined(KOVREL_BENCH_BOTAN)
void botan_x25519_keygen(benchmark::State &state) {
    Keys k;
    uint8_t out[32];
    // The namespace has to be spelled out: libsodium declares a global function of the same name
    // when its header is included too.
    each(state, [&] { Botan::Sodium::crypto_scalarmult_curve25519_base(out, k.priv); });
}
void botan_x25519_shared(benchmark::State &state) {
    Keys k;
    uint8_t out[32];
    each(state, [&] { Botan::Sodium::crypto_scalarmult_curve25519(out, k.priv, k.peer); });
}
void botan_ed25519_sign(benchmark::State &state) {
    Keys k;
    uint8_t pk[32], sk[64], sig[64];
    // The key layout and calls are those of libsodium, so this row and the next mirror the sodium
    // ones, down to 0 meaning a valid signature.
    Botan::Sodium::crypto_sign_ed25519_seed_keypair(pk, sk, k.priv);
    each(state, [&] { Botan::Sodium::crypto_sign_ed25519_detached(sig, nullptr, k.msg, 64, sk); });
}
void botan_ed25519_verify(benchmark::State &state) {
    Keys k;
    uint8_t pk[32], sk[64], sig[64];
    Botan::Sodium::crypto_sign_ed25519_seed_keypair(pk, sk, k.priv);
    Botan::Sodium::crypto_sign_ed25519_detached(sig, nullptr, k.msg, 64, sk);
    each(state, [&] {
        if (Botan::Sodium::crypto_sign_ed25519_verify_detached(sig, k.msg, 64, pk) != 0) {
            state.SkipWithError("does not verify");
        }
    });
}
#endif

void register_all() {
    (void)kvrl_bench::opened();
    // The number is the key length for key generation and shared secrets, 32 or 56, and the
    // message length of 64 for signing and verification.
    reg("X25519_keygen/kovrel", 32, x25519_keygen);
    reg("X25519_shared/kovrel", 32, x25519_shared);
    reg("Ed25519_sign/kovrel", 64, ed25519_sign);
    reg("Ed25519_verify/kovrel", 64, ed25519_verify);
    reg("X448_keygen/kovrel", 56, x448_keygen);
    reg("X448_shared/kovrel", 56, x448_shared);
    reg("Ed448_sign/kovrel", 64, ed448_sign);
    reg("Ed448_verify/kovrel", 64, ed448_verify);
#if defined(KOVREL_BENCH_SODIUM)
    // sodium_init returns 0 the first time, 1 when already initialised and -1 on failure, so both
    // good results pass. On failure only the libsodium rows are left out; the registrations below
    // still happen.
    if (sodium_init() >= 0) {
        reg("X25519_keygen/sodium", 32, sodium_x25519_keygen);
        reg("X25519_shared/sodium", 32, sodium_x25519_shared);
        reg("Ed25519_sign/sodium", 64, sodium_ed25519_sign);
        reg("Ed25519_verify/sodium", 64, sodium_ed25519_verify);
    }
#endif
#if defined(KOVREL_BENCH_HOGWEED)
    reg("X25519_keygen/nettle", 32, nettle_x25519_keygen);
    reg("X25519_shared/nettle", 32, nettle_x25519_shared);
    reg("Ed25519_sign/nettle", 64, nettle_ed25519_sign);
    reg("Ed25519_verify/nettle", 64, nettle_ed25519_verify);
    reg("X448_keygen/nettle", 56, nettle_x448_keygen);
    reg("X448_shared/nettle", 56, nettle_x448_shared);
    reg("Ed448_sign/nettle", 64, nettle_ed448_sign);
    reg("Ed448_verify/nettle", 64, nettle_ed448_verify);
#endif
#if defined(KOVREL_BENCH_BOTAN)
    // Botan has rows for Curve25519 only, since the calls declared above include none for
    // Curve448.
    reg("X25519_keygen/botan", 32, botan_x25519_keygen);
    reg("X25519_shared/botan", 32, botan_x25519_shared);
    reg("Ed25519_sign/botan", 64, botan_ed25519_sign);
    reg("Ed25519_verify/botan", 64, botan_ed25519_verify);
#endif
}

}  // namespace

KVRL_BENCH_MAIN(register_all)
