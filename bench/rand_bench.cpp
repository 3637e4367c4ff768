// Random bytes: RAND_bytes and RAND_priv_bytes at 16 bytes and 4 KiB per
// call, from the calling thread's generators of the default context (a
// CTR-DRBG over AES-256 with the derivation function), in bytes per second;
// and, where the build found it, Botan's HMAC_DRBG over SHA-256 as a rival.
#include <kovrel/rand.h>

#include "bench/support.h"

#include <cstdint>
#include <vector>

#if defined(KOVREL_BENCH_BOTAN)
#include <botan/hmac_drbg.h>
#include <botan/mac.h>
#include <botan/system_rng.h>
#endif

namespace {

void rand_sizes(benchmark::internal::Benchmark *b) { b->Arg(16)->Arg(4096); }

template <int (*Draw)(unsigned char *, int)>
void BM_Kovrel(benchmark::State &state) {
    std::vector<unsigned char> out(static_cast<size_t>(state.range(0)));
    if (Draw(out.data(), static_cast<int>(out.size())) != 1) {
        state.SkipWithError("no random bytes");
    }
    for (auto _ : state) {
        if (Draw(out.data(), static_cast<int>(out.size())) != 1) {
            state.SkipWithError("random bytes failed");
            break;
        }
        benchmark::DoNotOptimize(out.data());
    }
    kvrl_bench::set_throughput(state);
}

#if defined(KOVREL_BENCH_BOTAN)
void BM_Botan(benchmark::State &state) {
    std::vector<uint8_t> out(static_cast<size_t>(state.range(0)));
    Botan::HMAC_DRBG rng(Botan::MessageAuthenticationCode::create_or_throw("HMAC(SHA-256)"), Botan::system_rng());
    for (auto _ : state) {
        rng.randomize(out.data(), out.size());
        benchmark::DoNotOptimize(out.data());
    }
    kvrl_bench::set_throughput(state);
}
#endif

void register_all() {
    benchmark::RegisterBenchmark("RAND_bytes/kovrel", BM_Kovrel<RAND_bytes>)->Apply(rand_sizes);
    benchmark::RegisterBenchmark("RAND_priv_bytes/kovrel", BM_Kovrel<RAND_priv_bytes>)->Apply(rand_sizes);
#if defined(KOVREL_BENCH_BOTAN)
    benchmark::RegisterBenchmark("HMAC_DRBG-SHA256/botan", BM_Botan)->Apply(rand_sizes);
#endif
}

}  // namespace

KVRL_BENCH_MAIN(register_all)
