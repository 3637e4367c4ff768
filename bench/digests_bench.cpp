// Digest throughput: SHA-256, SHA-512 and SHA3-256 over 16, 1024 and
// 16384-byte inputs (init, one update, final per iteration), reported in
// bytes per second.  Nettle runs the same loops as a rival when present.
#include "internal/sha.h"
#include "internal/sha3.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#ifdef KOVREL_BENCH_NETTLE
#include <nettle/sha2.h>
#include <nettle/sha3.h>
#endif

namespace {

std::vector<uint8_t> input(size_t n) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) {
        v[i] = static_cast<uint8_t>(i * 131 + 7);
    }
    return v;
}

template <class F>
void run(benchmark::State &state, F digest) {
    const auto msg = input(static_cast<size_t>(state.range(0)));
    uint8_t out[64];
    for (auto _ : state) {
        digest(msg.data(), msg.size(), out);
        benchmark::DoNotOptimize(out);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_Sha256(benchmark::State &state) {
    run(state, [](const uint8_t *p, size_t n, uint8_t *out) {
        SHA256_CTX c;
        kvrl_sha256_init(&c);
        kvrl_sha256_update(&c, p, n);
        kvrl_sha256_final(out, &c);
    });
}

void BM_Sha512(benchmark::State &state) {
    run(state, [](const uint8_t *p, size_t n, uint8_t *out) {
        SHA512_CTX c;
        kvrl_sha512_init(&c);
        kvrl_sha512_update(&c, p, n);
        kvrl_sha512_final(out, &c);
    });
}

void BM_Sha3_256(benchmark::State &state) {
    // The digest method record as the providers store it.
    static constexpr KECCAK1600_METHOD kMethod{keccak_method_absorb, keccak_method_final, nullptr};
    run(state, [](const uint8_t *p, size_t n, uint8_t *out) {
        KECCAK1600_CTX c;
        kvrl_sha3_init(&c, 0x06, 256);
        c.meth = kMethod;
        kvrl_sha3_update(&c, p, n);
        kvrl_sha3_final(&c, out, 32);
    });
}

BENCHMARK(BM_Sha256)->Arg(16)->Arg(1024)->Arg(16384);
BENCHMARK(BM_Sha512)->Arg(16)->Arg(1024)->Arg(16384);
BENCHMARK(BM_Sha3_256)->Arg(16)->Arg(1024)->Arg(16384);

#ifdef KOVREL_BENCH_NETTLE
void BM_Nettle_Sha256(benchmark::State &state) {
    run(state, [](const uint8_t *p, size_t n, uint8_t *out) {
        sha256_ctx c;
        sha256_init(&c);
        sha256_update(&c, n, p);
        sha256_digest(&c, SHA256_DIGEST_SIZE, out);
    });
}

void BM_Nettle_Sha512(benchmark::State &state) {
    run(state, [](const uint8_t *p, size_t n, uint8_t *out) {
        sha512_ctx c;
        sha512_init(&c);
        sha512_update(&c, n, p);
        sha512_digest(&c, SHA512_DIGEST_SIZE, out);
    });
}

void BM_Nettle_Sha3_256(benchmark::State &state) {
    run(state, [](const uint8_t *p, size_t n, uint8_t *out) {
        sha3_256_ctx c;
        sha3_256_init(&c);
        sha3_256_update(&c, n, p);
        sha3_256_digest(&c, SHA3_256_DIGEST_SIZE, out);
    });
}

BENCHMARK(BM_Nettle_Sha256)->Arg(16)->Arg(1024)->Arg(16384);
BENCHMARK(BM_Nettle_Sha512)->Arg(16)->Arg(1024)->Arg(16384);
BENCHMARK(BM_Nettle_Sha3_256)->Arg(16)->Arg(1024)->Arg(16384);
#endif

}  // namespace
