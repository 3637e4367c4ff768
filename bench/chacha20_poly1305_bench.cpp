// ChaCha20-Poly1305 as the provider layer will run it (ChaCha20 and
// Poly1305 over the same buffer, RFC 8439 section 2.8), and each primitive
// per processor form.  Throughput in bytes per second for 16, 1024 and
// 16384-byte messages.
#include "internal/chacha.h"
#include "internal/endian.h"
#include "internal/poly1305.h"

#include <benchmark/benchmark.h>

#include "test/support/session.h"

#include <cstdint>
#include <vector>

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
    kvrl_test::Session opener(false);
    std::vector<uint8_t> pt(static_cast<size_t>(state.range(0)), 0x5a), ct(pt.size());
    uint8_t tag[16];
    for (auto _ : state) {
        seal(pt, ct, tag);
        benchmark::DoNotOptimize(tag);
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ChaCha20Poly1305)->Arg(16)->Arg(1024)->Arg(16384);

template <void (*Fn)(uint8_t *, const uint8_t *, size_t, const uint32_t *, const uint32_t *)>
void BM_ChaCha20(benchmark::State &state) {
    kvrl_test::Session opener(false);
    std::vector<uint8_t> buf(static_cast<size_t>(state.range(0)), 0x5a);
    const uint32_t counter[4] = {1, kNonce[0], kNonce[1], kNonce[2]};
    for (auto _ : state) {
        Fn(buf.data(), buf.data(), buf.size(), kKey, counter);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ChaCha20<kvrl::chacha20_ctr32_int>)->Name("BM_ChaCha20/integer")->Arg(16)->Arg(1024)->Arg(16384);
#if defined(KOVREL_HAVE_ALTIVEC)
BENCHMARK(BM_ChaCha20<kvrl::chacha20_ctr32_vmx>)->Name("BM_ChaCha20/altivec")->Arg(16)->Arg(1024)->Arg(16384);
#endif

void BM_Poly1305(benchmark::State &state, kvrl::Poly1305Form form) {
    kvrl_test::Session opener(false);
    std::vector<uint8_t> msg(static_cast<size_t>(state.range(0)), 0x5a);
    uint8_t key[32] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17};
    uint8_t tag[16];
    for (auto _ : state) {
        POLY1305_CTX ctx;
        kvrl::poly1305_init_form(&ctx, key, form);
        kvrl_poly1305_update(&ctx, msg.data(), msg.size());
        kvrl_poly1305_final(&ctx, tag);
        benchmark::DoNotOptimize(tag);
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK_CAPTURE(BM_Poly1305, integer, kvrl::Poly1305Form::integer)->Arg(16)->Arg(1024)->Arg(16384);
BENCHMARK_CAPTURE(BM_Poly1305, fpu, kvrl::Poly1305Form::fpu)->Arg(16)->Arg(1024)->Arg(16384);

}  // namespace
