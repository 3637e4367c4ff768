// Big-number speed: modular exponentiation (sliding-window Montgomery and
// the constant-time fixed window) at 1024, 2048 and 4096 bits,
// multiplication and squaring across the routine boundaries, shifts by a
// bit count that is not a whole word and long division (whose dividend
// and remainder pass through the fixed-top shifts), and for each
// word form of kWordForms the multiply-accumulate row and the whole
// Montgomery products.
//
//     tools/build.sh bench && build/bench/bench/bn_bench
#include <benchmark/benchmark.h>

#include "bench/support.h"

#include "internal/bn.h"
#include "internal/cpu.h"

#include <memory>
#include <string>
#include <vector>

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

// A shift by 7 bits (not a whole word, so the carried bits are masked in).
void Shift(benchmark::State &state, bool left) {
    int bits = static_cast<int>(state.range(0));
    BIGNUM *a = number(bits, 6), *r = BN_new();
    for (auto _ : state) {
        if (left) {
            BN_lshift(r, a, 7);
        } else {
            BN_rshift(r, a, 7);
        }
        benchmark::DoNotOptimize(r);
    }
    BN_free(a);
    BN_free(r);
}

// The remainder of a number of twice the bits by one of the given bits.
void Div(benchmark::State &state) {
    int bits = static_cast<int>(state.range(0));
    BN_CTX *ctx = BN_CTX_new();
    BIGNUM *a = number(2 * bits, 7), *d = number(bits - 5, 8), *q = BN_new(), *r = BN_new();
    for (auto _ : state) {
        BN_div(q, r, a, d, ctx);
        benchmark::DoNotOptimize(r);
    }
    for (BIGNUM *x : {a, d, q, r}) {
        BN_free(x);
    }
    BN_CTX_free(ctx);
}

// One row of a product: r += a * w over n words.
void MulAddWords(benchmark::State &state, const kvrl::bn::WordForm *f) {
    if (!kvrl::bn::runs(*f, kvrl_cpu_caps())) {
        state.SkipWithError("not available on this processor");
        return;
    }
    const int n = static_cast<int>(state.range(0));
    std::vector<BN_ULONG> r(static_cast<size_t>(n)), a(static_cast<size_t>(n), 0x9E3779B9u);
    BN_ULONG w = 0x7F4A7C15u;
    for (auto _ : state) {
        w += f->mul_add_words(r.data(), a.data(), n, w);
        benchmark::DoNotOptimize(r.data());
    }
}

// A whole Montgomery product of n words (a squaring when square is set),
// by the routine the selection of bn_mul_mont takes for n.
void MontProduct(benchmark::State &state, const kvrl::bn::WordForm *f, bool square) {
    if (!kvrl::bn::runs(*f, kvrl_cpu_caps())) {
        state.SkipWithError("not available on this processor");
        return;
    }
    const int n = static_cast<int>(state.range(0));
    BN_CTX *ctx = BN_CTX_new();
    BIGNUM *m = number(32 * n, 6), *a = number(32 * n - 1, 7), *b = number(32 * n - 1, 8);
    BN_set_bit(m, 0);
    BN_MONT_CTX *mont = BN_MONT_CTX_new();
    BN_MONT_CTX_set(mont, m, ctx);
    const kvrl::bn::MontProductFn fn = n % 4 == 0 ? f->mul4x_mont_int : f->mul_mont_int;
    const BN_ULONG *bp = square ? a->d : b->d;
    std::vector<BN_ULONG> r(static_cast<size_t>(n));
    for (auto _ : state) {
        fn(r.data(), a->d, bp, m->d, mont->n0, n);
        benchmark::DoNotOptimize(r.data());
    }
    BN_MONT_CTX_free(mont);
    for (BIGNUM *x : {m, a, b}) {
        BN_free(x);
    }
    BN_CTX_free(ctx);
}

// The word-form benchmarks, one set per form of the table.
const bool kFormsRegistered = [] {
    for (const kvrl::bn::WordForm &f : kvrl::bn::kWordForms) {
        const std::string form = f.name;
        benchmark::RegisterBenchmark(("BM_MulAddWords/" + form).c_str(), MulAddWords, &f)->Arg(8)->Arg(32)->Arg(64);
        benchmark::RegisterBenchmark(("BM_MontMul/" + form).c_str(), MontProduct, &f, false)
            ->Arg(8)
            ->Arg(17)
            ->Arg(32)
            ->Arg(64);
        benchmark::RegisterBenchmark(("BM_MontSqr/" + form).c_str(), MontProduct, &f, true)->Arg(32)->Arg(64);
    }
    return true;
}();

void BM_ModExpMont(benchmark::State &s) { ModExp(s, false); }
void BM_ModExpConstTime(benchmark::State &s) { ModExp(s, true); }
void BM_Mul(benchmark::State &s) { Mul(s, false); }
void BM_Sqr(benchmark::State &s) { Mul(s, true); }
void BM_LShift(benchmark::State &s) { Shift(s, true); }
void BM_RShift(benchmark::State &s) { Shift(s, false); }
void BM_Div(benchmark::State &s) { Div(s); }

}  // namespace

BENCHMARK(BM_ModExpMont)->Arg(1024)->Arg(2048)->Arg(4096)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ModExpConstTime)->Arg(1024)->Arg(2048)->Arg(4096)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Mul)->Arg(256)->Arg(512)->Arg(1024)->Arg(2048)->Arg(4096)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Sqr)->Arg(256)->Arg(512)->Arg(1024)->Arg(2048)->Arg(4096)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LShift)->Arg(256)->Arg(2048)->Arg(8192)->Unit(benchmark::kNanosecond);
BENCHMARK(BM_RShift)->Arg(256)->Arg(2048)->Arg(8192)->Unit(benchmark::kNanosecond);
BENCHMARK(BM_Div)->Arg(256)->Arg(1024)->Arg(2048)->Unit(benchmark::kMicrosecond);

namespace {
void register_all() {}  // the BENCHMARK lines above register themselves
}  // namespace

KVRL_BENCH_MAIN(register_all)
