// Random bytes: RAND_bytes and RAND_priv_bytes at 16, 32 and 1,024 bytes
// per call, from the calling thread's generators of the default context (a
// CTR-DRBG over AES-256 with the derivation function, on the default
// provider's AES-256-CTR and AES-256-ECB ciphers), in bytes per second; and,
// where the build found it, Botan's HMAC_DRBG over SHA-256 as a rival.
//
// The yardstick `RAND_bytes/aes_ctr_2x32B/16`: two 32-byte AES-256-CTR
// encryptions, through the same form's CTR routine on a schedule made
// beforehand, per iteration.  Its ratio to RAND_bytes(16) (bench/compare.py
// prints it as a rival's) is 1 where a 16-byte request costs twice a
// 32-byte encryption.  Such a request encrypts four counter blocks (one of
// output, three for the closing update of key and counter) and expands the
// new key, which every request replaces.
#include <kovrel/rand.h>

#include "internal/aes.h"
#include "internal/cpu.h"

#include "bench/support.h"

#include <cstdint>
#include <vector>

#if defined(KOVREL_BENCH_BOTAN)
#include <botan/hmac_drbg.h>
#include <botan/mac.h>
#include <botan/system_rng.h>
#endif

namespace {

void rand_sizes(benchmark::internal::Benchmark *b) { b->Arg(16)->Arg(32)->Arg(1024); }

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

void BM_Yardstick(benchmark::State &state) {
    const kvrl::aes::Form &f = kvrl::aes::constant_time(kvrl_cpu_caps());
    static constexpr unsigned char kKey[32] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17};
    AES_KEY key;
    f.set_encrypt_key(kKey, 256, &key);
    unsigned char iv[16] = {9, 8, 7}, buf[32] = {}, ecount[16];
    unsigned num = 0;
    // The generator's own way: the form's counter routine where it has one
    // (the bitsliced form), else counter blocks through the block function.
    const auto two_blocks = [&] {
        if (f.ctr != nullptr) {
            f.ctr(buf, buf, 2, &key, iv);
        } else {
            CRYPTO_ctr128_encrypt(buf, buf, 32, &key, iv, ecount, &num, f.encrypt);
        }
    };
    for (auto _ : state) {
        two_blocks();
        benchmark::DoNotOptimize(buf);
        two_blocks();
        benchmark::DoNotOptimize(buf);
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
    benchmark::RegisterBenchmark("RAND_bytes/aes_ctr_2x32B", BM_Yardstick)->Arg(16);
#if defined(KOVREL_BENCH_BOTAN)
    benchmark::RegisterBenchmark("RAND_bytes/botan", BM_Botan)->Apply(rand_sizes);
    benchmark::RegisterBenchmark("RAND_priv_bytes/botan", BM_Botan)->Apply(rand_sizes);
#endif
}

}  // namespace

KVRL_BENCH_MAIN(register_all)
