// ChaCha20-Poly1305 as the provider layer will run it (ChaCha20 and
// Poly1305 over the same buffer, RFC 8439 section 2.8), and each primitive
// per processor form.  Throughput in bytes per second for 16, 1024 and
// 16384-byte messages.
#include "internal/chacha.h"
#include "internal/cpu.h"
#include "internal/endian.h"
#include "internal/poly1305.h"

#include <benchmark/benchmark.h>

#include "test/support/session.h"

#include <cstdint>
#include <string>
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

// Runs start-up (which sets the capability word) and says whether the form
// may run here; a form that may not is reported as skipped.
template <class Form>
bool runnable(benchmark::State &state, const Form &form) {
    KOVREL_init_crypto(KOVREL_INITOPT_BASE_ONLY, nullptr);
    if (!runs(form, kvrl_cpu_caps())) {
        state.SkipWithError("not available on this processor");
        return false;
    }
    return true;
}

void BM_ChaCha20(benchmark::State &state, const kvrl::chacha::Form *form) {
    kvrl_test::Session opener;  // with the task set up, so that start-up can run
    if (!runnable(state, *form)) {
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

void BM_Poly1305(benchmark::State &state, const kvrl::poly1305::Form *form) {
    kvrl_test::Session opener;  // with the task set up, so that start-up can run
    if (!runnable(state, *form)) {
        return;
    }
    std::vector<uint8_t> msg(static_cast<size_t>(state.range(0)), 0x5a);
    uint8_t key[32] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17};
    uint8_t tag[16];
    for (auto _ : state) {
        POLY1305_CTX ctx;
        kvrl::poly1305::init_form(&ctx, key, *form);
        kvrl_poly1305_update(&ctx, msg.data(), msg.size());
        kvrl_poly1305_final(&ctx, tag);
        benchmark::DoNotOptimize(tag);
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

// One benchmark per row of each form table.
const bool registered = [] {
    for (const kvrl::chacha::Form &f : kvrl::chacha::kForms) {
        benchmark::RegisterBenchmark((std::string("BM_ChaCha20/") + f.name).c_str(), BM_ChaCha20, &f)
            ->Arg(16)
            ->Arg(1024)
            ->Arg(16384);
    }
    for (const kvrl::poly1305::Form &f : kvrl::poly1305::kForms) {
        benchmark::RegisterBenchmark((std::string("BM_Poly1305/") + f.name).c_str(), BM_Poly1305, &f)
            ->Arg(16)
            ->Arg(1024)
            ->Arg(16384);
    }
    return true;
}();

}  // namespace
