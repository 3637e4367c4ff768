// ChaCha20-Poly1305 as the provider layer will run it (ChaCha20 and
// Poly1305 over the same buffer, RFC 8439 section 2.8), and each primitive
// per processor form.  Throughput in bytes per second for 16, 1024 and
// 16384-byte messages.  Poly1305's rivals where the build found them:
// Botan's and libsodium's Poly1305, and Nettle's Poly1305-AES (Nettle has
// no plain Poly1305 in its interface; its tag costs one AES block more).
#include "internal/chacha.h"
#include "internal/cpu.h"
#include "internal/endian.h"
#include "internal/poly1305.h"

#include "bench/support.h"

#include <cstdint>
#include <string>
#include <vector>

#if defined(KOVREL_BENCH_NETTLE)
#include <nettle/poly1305.h>
#endif
#if defined(KOVREL_BENCH_BOTAN)
#include <botan/mac.h>
#endif
#if defined(KOVREL_BENCH_SODIUM)
#include <sodium.h>
#endif

namespace {

constexpr uint32_t kKey[8] = {0x03020100, 0x07060504, 0x0b0a0908, 0x0f0e0d0c,
                              0x13121110, 0x17161514, 0x1b1a1918, 0x1f1e1d1c};
constexpr uint32_t kNonce[3] = {0x00000007, 0x43424140, 0x47464544};

void seal(const std::vector<uint8_t> &pt, std::vector<uint8_t> &ct, uint8_t tag[16]) {
    uint32_t counter[4] = {0, kNonce[0], kNonce[1], kNonce[2]};
    uint8_t otk[64] = {};
    kvrl_chacha20_ctr32(otk, otk, sizeof otk, kKey, counter);
    counter[0] = 1;
    kvrl_chacha20_ctr32(ct.data(), pt.data(), pt.size(), kKey, counter);
    POLY1305_CTX ctx;
    kvrl_poly1305_init(&ctx, otk);
    static const uint8_t zeros[16] = {};
    kvrl_poly1305_update(&ctx, ct.data(), ct.size());
    kvrl_poly1305_update(&ctx, zeros, (16 - ct.size() % 16) % 16);
    uint8_t lens[16];
    kvrl::store_le64(lens, 0);
    kvrl::store_le64(lens + 8, ct.size());
    kvrl_poly1305_update(&ctx, lens, sizeof lens);
    kvrl_poly1305_final(&ctx, tag);
}

void BM_ChaCha20Poly1305(benchmark::State &state) {
    std::vector<uint8_t> pt(static_cast<size_t>(state.range(0)), 0x5a), ct(pt.size());
    uint8_t tag[16];
    for (auto _ : state) {
        seal(pt, ct, tag);
        benchmark::DoNotOptimize(tag);
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_ChaCha20(benchmark::State &state, const kvrl::chacha::Form *form) {
    if (!kvrl_bench::runnable(state, *form)) {
        return;
    }
    std::vector<uint8_t> buf(static_cast<size_t>(state.range(0)), 0x5a);
    const uint32_t counter[4] = {1, kNonce[0], kNonce[1], kNonce[2]};
    for (auto _ : state) {
        form->ctr32(buf.data(), buf.data(), buf.size(), kKey, counter);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

constexpr uint8_t kMacKey[32] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17};

// One tag per iteration (key set-up, the message, the tag), as an AEAD
// computes one per record.
using kvrl_bench::over_message;

void BM_Poly1305(benchmark::State &state, const kvrl::poly1305::Form *form) {
    if (!kvrl_bench::runnable(state, *form)) {
        return;
    }
    over_message(state, [form](const uint8_t *p, size_t n, uint8_t *tag) {
        POLY1305_CTX ctx;
        kvrl::poly1305::init_form(&ctx, kMacKey, *form);
        kvrl_poly1305_update(&ctx, p, n);
        kvrl_poly1305_final(&ctx, tag);
    });
}

#if defined(KOVREL_BENCH_NETTLE)
void BM_Poly1305_Nettle(benchmark::State &state) {
    over_message(state, [](const uint8_t *p, size_t n, uint8_t *tag) {
        poly1305_aes_ctx ctx;
        poly1305_aes_set_key(&ctx, kMacKey);
        poly1305_aes_set_nonce(&ctx, kMacKey + 16);
        poly1305_aes_update(&ctx, n, p);
        poly1305_aes_digest(&ctx, 16, tag);
    });
}
#endif

#if defined(KOVREL_BENCH_BOTAN)
void BM_Poly1305_Botan(benchmark::State &state) {
    const auto mac = Botan::MessageAuthenticationCode::create_or_throw("Poly1305");
    over_message(state, [&mac](const uint8_t *p, size_t n, uint8_t *tag) {
        mac->set_key(kMacKey, sizeof kMacKey);
        mac->update(p, n);
        mac->final(tag);
    });
}
#endif

#if defined(KOVREL_BENCH_SODIUM)
void BM_Poly1305_Sodium(benchmark::State &state) {
    over_message(state,
                 [](const uint8_t *p, size_t n, uint8_t *tag) { crypto_onetimeauth_poly1305(tag, p, n, kMacKey); });
}
#endif

// One benchmark per row of each form table, and the rivals.
void register_all() {
    using kvrl_bench::add;
    add("ChaCha20Poly1305/kovrel", BM_ChaCha20Poly1305);
    for (const kvrl::chacha::Form &f : kvrl::chacha::kForms) {
        add(std::string("ChaCha20/") + f.name, BM_ChaCha20, &f);
    }
    for (const kvrl::poly1305::Form &f : kvrl::poly1305::kForms) {
        add(std::string("Poly1305/") + f.name, BM_Poly1305, &f);
    }
#if defined(KOVREL_BENCH_NETTLE)
    add("Poly1305/nettle_aes", BM_Poly1305_Nettle);
#endif
#if defined(KOVREL_BENCH_BOTAN)
    add("Poly1305/botan", BM_Poly1305_Botan);
#endif
#if defined(KOVREL_BENCH_SODIUM)
    if (sodium_init() >= 0) {
        add("Poly1305/sodium", BM_Poly1305_Sodium);
    }
#endif
}

}  // namespace

KVRL_BENCH_MAIN(register_all)
