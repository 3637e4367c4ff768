// HPKE (RFC 9180) in base mode, per suite, beside the parts it is made of:
//
//   HPKE_seal/<suite>/1024    a sender context made, the KEM's encapsulation
//                             to the recipient's public key, one 1 KiB
//                             message sealed, the context released: what a
//                             single-shot sender pays
//   HPKE_open/<suite>/1024    the receiver's side: context, decapsulation
//                             with the private key, the message opened
//   HPKE_aead/<suite>/1024    one more 1 KiB message sealed on a context
//                             that is set up (the AEAD alone)
//   DHKEM_encap/<suite>       the KEM's encapsulation through EVP_PKEY
//   DHKEM_decap/<suite>       and its decapsulation
//
// Suites: DHKEM(X25519) with HKDF-SHA256 and AES-128-GCM, DHKEM(P-256) with
// HKDF-SHA256 and AES-128-GCM, DHKEM(P-384) with HKDF-SHA384 and
// AES-256-GCM, DHKEM(P-521) with HKDF-SHA512 and AES-256-GCM, DHKEM(X448)
// with HKDF-SHA512 and ChaCha20-Poly1305.
#include "bench/support.h"

#include <kovrel/evp.h>
#include <kovrel/hpke.h>
#include <kovrel/params.h>
#include <kovrel/pkey.h>

#include "internal/mem.h"

#include <cstdio>
#include <string>
#include <vector>

namespace {

using kvrl_bench::each;

using Key = kvrl::Owned<EVP_PKEY, EVP_PKEY_release>;
using Ctx = kvrl::Owned<EVP_PKEY_CTX, EVP_PKEY_CTX_release>;
using Hpke = kvrl::Owned<KVRL_HPKE_CTX, KVRL_HPKE_CTX_release>;
using Bytes = std::vector<uint8_t>;

// A row of the suite table. The same ids go to key generation and to every context made for the
// row, so both ends agree on KEM, KDF and AEAD.
struct Suite {
    const char *name;
    KVRL_HPKE_SUITE_IDS ids;
};
// The benchmarks keep pointers to these elements and run after register_all has returned, so the
// table needs static storage.
constexpr Suite kSuites[] = {
    {"X25519-SHA256-AES128GCM", {KVRL_HPKE_KEM_ID_X25519, KVRL_HPKE_KDF_ID_HKDF_SHA256, KVRL_HPKE_AEAD_ID_AES_GCM_128}},
    {"P256-SHA256-AES128GCM", {KVRL_HPKE_KEM_ID_P256, KVRL_HPKE_KDF_ID_HKDF_SHA256, KVRL_HPKE_AEAD_ID_AES_GCM_128}},
    {"P384-SHA384-AES256GCM", {KVRL_HPKE_KEM_ID_P384, KVRL_HPKE_KDF_ID_HKDF_SHA384, KVRL_HPKE_AEAD_ID_AES_GCM_256}},
    {"P521-SHA512-AES256GCM", {KVRL_HPKE_KEM_ID_P521, KVRL_HPKE_KDF_ID_HKDF_SHA512, KVRL_HPKE_AEAD_ID_AES_GCM_256}},
    {"X448-SHA512-CHACHA20", {KVRL_HPKE_KEM_ID_X448, KVRL_HPKE_KDF_ID_HKDF_SHA512, KVRL_HPKE_AEAD_ID_CHACHA_POLY1305}},
};

constexpr size_t kMessage = 1024;
// AES-GCM and ChaCha20-Poly1305 both add a 16-byte tag, so one sealed message takes 1024 + 16 =
// 1040 bytes.
constexpr size_t kTag = 16;

// The recipient's key pair, its encoded public key and one sealed message
// (enc, ciphertext) for the receiver's rows.
struct Fixture {
    Key priv;
    // The initialiser fills msg before the constructor's body runs, so the body can already seal
    // it.
    Bytes pub, enc, ct, msg = Bytes(kMessage, 0x5a);
    // Stays false unless every step of the constructor succeeds; register_all registers no rows
    // for a fixture where it is false.
    bool ok = false;

    explicit Fixture(const Suite &s) {
        // Room for the longest public key of the suites, an uncompressed P-521 point of 1 + 2 * 66
        // = 133 bytes.
        pub.assign(133, 0);
        size_t publen = pub.size();
        EVP_PKEY *raw = nullptr;
        if (KVRL_HPKE_keygen(s.ids, pub.data(), &publen, &raw, nullptr, 0, nullptr, nullptr) != 1) {
            return;
        }
        // Ownership is taken only once key generation has reported success.
        priv.reset(raw);
        // Cut to the length written, because pub.size() is passed on as the exact key length; an
        // X25519 key shrinks from 133 to 32 bytes.
        pub.resize(publen);
        Hpke c(KVRL_HPKE_CTX_new(KVRL_HPKE_MODE_BASE, s.ids, KVRL_HPKE_ROLE_SENDER, nullptr, nullptr));
        enc.assign(133, 0);
        ct.assign(kMessage + kTag, 0);
        size_t enclen = enc.size(), ctlen = ct.size();
        // Encapsulation has to come before sealing, since it gives the context its keys. The chain
        // stops at the first failure.
        ok = c && KVRL_HPKE_encap(c.get(), enc.data(), &enclen, pub.data(), pub.size(), nullptr, 0) == 1 &&
             KVRL_HPKE_seal(c.get(), ct.data(), &ctlen, nullptr, 0, msg.data(), msg.size()) == 1;
        // The receiver's rows pass enc.size() and ct.size() as input lengths, so both vectors must
        // end where the data ends.
        enc.resize(enclen);
        ct.resize(ctlen);
    }
};

// The output buffers are allocated outside the timed body, so the row pays for the HPKE calls and
// the context alone.
void hpke_seal(benchmark::State &state, const Suite *s, const Fixture *f) {
    Bytes enc(133), ct(kMessage + kTag);
    each(state, [&] {
        // A context serves one encapsulation, so each iteration makes its own; it is released at
        // the end of the lambda, inside the measured work.
        Hpke c(KVRL_HPKE_CTX_new(KVRL_HPKE_MODE_BASE, s->ids, KVRL_HPKE_ROLE_SENDER, nullptr, nullptr));
        // The lengths carry the capacity in and the written size out, so they are set afresh for
        // each call.
        size_t enclen = enc.size(), ctlen = ct.size();
        if (!c || KVRL_HPKE_encap(c.get(), enc.data(), &enclen, f->pub.data(), f->pub.size(), nullptr, 0) != 1 ||
            KVRL_HPKE_seal(c.get(), ct.data(), &ctlen, nullptr, 0, f->msg.data(), f->msg.size()) != 1) {
            state.SkipWithError("seal failed");
        }
        benchmark::DoNotOptimize(ct.data());
    });
}

// The same ciphertext opens every time because each new context starts at sequence number zero,
// where the fixture's one message was sealed.
void hpke_open(benchmark::State &state, const Suite *s, const Fixture *f) {
    Bytes pt(kMessage + kTag);
    each(state, [&] {
        Hpke c(KVRL_HPKE_CTX_new(KVRL_HPKE_MODE_BASE, s->ids, KVRL_HPKE_ROLE_RECEIVER, nullptr, nullptr));
        size_t ptlen = pt.size();
        if (!c || KVRL_HPKE_decap(c.get(), f->enc.data(), f->enc.size(), f->priv.get(), nullptr, 0) != 1 ||
            KVRL_HPKE_open(c.get(), pt.data(), &ptlen, nullptr, 0, f->ct.data(), f->ct.size()) != 1) {
            state.SkipWithError("open failed");
        }
        benchmark::DoNotOptimize(pt.data());
    });
}

// Encapsulation happens once, before the loop. Each seal then moves the context's sequence number
// on, so the repeated plaintext is sealed under a new nonce each time.
void hpke_aead(benchmark::State &state, const Suite *s, const Fixture *f) {
    Hpke c(KVRL_HPKE_CTX_new(KVRL_HPKE_MODE_BASE, s->ids, KVRL_HPKE_ROLE_SENDER, nullptr, nullptr));
    Bytes enc(133), ct(kMessage + kTag);
    size_t enclen = enc.size();
    if (!c || KVRL_HPKE_encap(c.get(), enc.data(), &enclen, f->pub.data(), f->pub.size(), nullptr, 0) != 1) {
        state.SkipWithError("set-up failed");
        return;
    }
    each(state, [&] {
        size_t ctlen = ct.size();
        if (KVRL_HPKE_seal(c.get(), ct.data(), &ctlen, nullptr, 0, f->msg.data(), f->msg.size()) != 1) {
            state.SkipWithError("seal failed");
        }
        benchmark::DoNotOptimize(ct.data());
    });
}

// The suite is unnamed because the key already settles the KEM; the parameter stays so that the
// signature fits reg.
void dhkem_encap(benchmark::State &state, const Suite *, const Fixture *f) {
    Ctx c(EVP_PKEY_CTX_new_for_key(nullptr, f->priv.get(), nullptr));
    if (!c || EVP_PKEY_init_encapsulate(c.get(), nullptr) != 1) {
        state.SkipWithError("init failed");
        return;
    }
    // 133 bytes hold a P-521 encapsulated key, and 64 the longest shared secret here, that of the
    // HKDF-SHA512 KEMs.
    uint8_t enc[133], secret[64];
    each(state, [&] {
        size_t enclen = sizeof enc, secretlen = sizeof secret;
        if (EVP_PKEY_encapsulate(c.get(), enc, &enclen, secret, &secretlen) != 1) {
            state.SkipWithError("encapsulation failed");
        }
        benchmark::DoNotOptimize(secret);
    });
}

// Decapsulates the fixture's enc, which was made to this same key, so each iteration recovers the
// same secret.
void dhkem_decap(benchmark::State &state, const Suite *, const Fixture *f) {
    Ctx c(EVP_PKEY_CTX_new_for_key(nullptr, f->priv.get(), nullptr));
    if (!c || EVP_PKEY_init_decapsulate(c.get(), nullptr) != 1) {
        state.SkipWithError("init failed");
        return;
    }
    uint8_t secret[64];
    each(state, [&] {
        size_t secretlen = sizeof secret;
        if (EVP_PKEY_decapsulate(c.get(), secret, &secretlen, f->enc.data(), f->enc.size()) != 1) {
            state.SkipWithError("decapsulation failed");
        }
        benchmark::DoNotOptimize(secret);
    });
}

// Only the pointers s and f are stored with the benchmark, so what they point to must live until
// the run is over.
void reg(const std::string &name, void (*fn)(benchmark::State &, const Suite *, const Fixture *), const Suite *s,
         const Fixture *f) {
    kvrl_bench::fixed_iterations(benchmark::RegisterBenchmark(name.c_str(), fn, s, f))->Unit(benchmark::kMicrosecond);
}

void register_all() {
    // The fixtures live for the whole run.
    static std::vector<std::unique_ptr<Fixture>> fixtures;
    for (const Suite &s : kSuites) {
        // Key generation and the first seal happen here, before any timing. Holding the fixtures
        // by unique_ptr keeps their addresses fixed when the vector grows, which the registered
        // pointers rely on.
        fixtures.push_back(std::make_unique<Fixture>(s));
        const Fixture *f = fixtures.back().get();
        if (!f->ok) {
            std::fprintf(stderr, "hpke_bench: the %s fixture could not be made\n", s.name);
            continue;
        }
        // Gives names such as HPKE_seal/X25519-SHA256-AES128GCM/1024; the DHKEM rows carry no size
        // because they have no message.
        const std::string tail = std::string("/") + s.name;
        reg("HPKE_seal" + tail + "/1024", hpke_seal, &s, f);
        reg("HPKE_open" + tail + "/1024", hpke_open, &s, f);
        reg("HPKE_aead" + tail + "/1024", hpke_aead, &s, f);
        reg("DHKEM_encap" + tail, dhkem_encap, &s, f);
        reg("DHKEM_decap" + tail, dhkem_decap, &s, f);
    }
}

}  // namespace

KVRL_BENCH_MAIN(register_all)
