// Big-number speed: modular exponentiation (sliding-window Montgomery and
// the constant-time fixed window) at 1024, 2048 and 4096 bits, and
// multiplication and squaring across the routine boundaries.
//
//     tools/build.sh bench && build/bench/bench/bn_bench
#include <benchmark/benchmark.h>

#include "test/support/session.h"

#include "internal/bn.h"

#include <memory>

namespace {

// Deterministic words: the benchmark needs no random generator.
BIGNUM *number(int bits, uint32_t seed) {
    BIGNUM *b = BN_new();
    int words = (bits + 31) / 32;
    uint32_t x = seed * 2654435761u + 1;
    for (int i = words - 1; i >= 0; --i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        BN_lshift(b, b, 32);
        BN_add_word(b, x);
    }
    BN_set_bit(b, bits - 1);
    BN_mask_bits(b, bits);
    return b;
}

void ModExp(benchmark::State &state, bool consttime) {
    kvrl_test::Session opener(false);
    int bits = static_cast<int>(state.range(0));
    BN_CTX *ctx = BN_CTX_new();
    BIGNUM *m = number(bits, 1), *a = number(bits - 1, 2), *p = number(bits, 3), *r = BN_new();
    BN_set_bit(m, 0);
    BN_MONT_CTX *mont = BN_MONT_CTX_new();
    BN_MONT_CTX_set(mont, m, ctx);
    for (auto _ : state) {
        if (consttime) {
            BN_mod_exp_mont_consttime(r, a, p, m, ctx, mont);
        } else {
            BN_mod_exp_mont(r, a, p, m, ctx, mont);
        }
        benchmark::DoNotOptimize(r);
    }
    BN_MONT_CTX_free(mont);
    for (BIGNUM *x : {m, a, p, r}) {
        BN_free(x);
    }
    BN_CTX_free(ctx);
}

void Mul(benchmark::State &state, bool square) {
    kvrl_test::Session opener(false);
    int bits = static_cast<int>(state.range(0));
    BN_CTX *ctx = BN_CTX_new();
    BIGNUM *a = number(bits, 4), *b = number(bits, 5), *r = BN_new();
    for (auto _ : state) {
        if (square) {
            BN_sqr(r, a, ctx);
        } else {
            BN_mul(r, a, b, ctx);
        }
        benchmark::DoNotOptimize(r);
    }
    for (BIGNUM *x : {a, b, r}) {
        BN_free(x);
    }
    BN_CTX_free(ctx);
}

void BM_ModExpMont(benchmark::State &s) { ModExp(s, false); }
void BM_ModExpConstTime(benchmark::State &s) { ModExp(s, true); }
void BM_Mul(benchmark::State &s) { Mul(s, false); }
void BM_Sqr(benchmark::State &s) { Mul(s, true); }

}  // namespace

BENCHMARK(BM_ModExpMont)->Arg(1024)->Arg(2048)->Arg(4096)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ModExpConstTime)->Arg(1024)->Arg(2048)->Arg(4096)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Mul)->Arg(256)->Arg(512)->Arg(1024)->Arg(2048)->Arg(4096)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Sqr)->Arg(256)->Arg(512)->Arg(1024)->Arg(2048)->Arg(4096)->Unit(benchmark::kMicrosecond);
