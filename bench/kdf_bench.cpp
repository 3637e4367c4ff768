// HKDF-SHA256 (extract and expand, a 32-byte key and salt, 16 bytes of
// info) through the envelope layer, one derive per iteration on a context
// set up beforehand, for outputs of one block and of 32 blocks; Nettle and
// Botan beside it.
#include "bench/support.h"

#include <kovrel/evp.h>
#include <kovrel/params.h>

#include <vector>

#if defined(KOVREL_BENCH_NETTLE)
#include <nettle/hkdf.h>
#include <nettle/hmac.h>
#endif
#if defined(KOVREL_BENCH_BOTAN)
#include <botan/kdf.h>
#endif

namespace {

const std::vector<unsigned char> kKey(32, 0x0B), kSalt(32, 0x5A), kInfo(16, 0xF0);

void bm_hkdf(benchmark::State &state) {
    EVP_KDF *kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
    EVP_KDF_CTX *ctx = kdf != nullptr ? EVP_KDF_CTX_new(kdf) : nullptr;
    char digest[] = "SHA256";
    const KVRL_PARAM params[] = {
        KVRL_PARAM_make_utf8_string("digest", digest, 0),
        KVRL_PARAM_make_octet_string("key", const_cast<unsigned char *>(kKey.data()), kKey.size()),
        KVRL_PARAM_make_octet_string("salt", const_cast<unsigned char *>(kSalt.data()), kSalt.size()),
        KVRL_PARAM_make_octet_string("info", const_cast<unsigned char *>(kInfo.data()), kInfo.size()),
        KVRL_PARAM_make_end(),
    };
    if (ctx == nullptr || EVP_KDF_CTX_set_params(ctx, params) != 1) {
        state.SkipWithError("no HKDF");
    }
    std::vector<unsigned char> out(static_cast<size_t>(state.range(0)));
    for (auto _ : state) {
        if (EVP_KDF_derive(ctx, out.data(), out.size(), nullptr) != 1) {
            state.SkipWithError("derive failed");
            break;
        }
        benchmark::DoNotOptimize(out.data());
    }
    kvrl_bench::set_throughput(state);
    EVP_KDF_CTX_free(ctx);
    EVP_KDF_free(kdf);
}

#if defined(KOVREL_BENCH_NETTLE)
void bm_nettle(benchmark::State &state) {
    std::vector<unsigned char> out(static_cast<size_t>(state.range(0)));
    unsigned char prk[SHA256_DIGEST_SIZE];
    struct hmac_sha256_ctx h;
    for (auto _ : state) {
        hmac_sha256_set_key(&h, kSalt.size(), kSalt.data());
        hkdf_extract(&h, reinterpret_cast<nettle_hash_update_func *>(hmac_sha256_update),
                     reinterpret_cast<nettle_hash_digest_func *>(hmac_sha256_digest), SHA256_DIGEST_SIZE, kKey.size(),
                     kKey.data(), prk);
        hmac_sha256_set_key(&h, sizeof prk, prk);
        hkdf_expand(&h, reinterpret_cast<nettle_hash_update_func *>(hmac_sha256_update),
                    reinterpret_cast<nettle_hash_digest_func *>(hmac_sha256_digest), SHA256_DIGEST_SIZE, kInfo.size(),
                    kInfo.data(), out.size(), out.data());
        benchmark::DoNotOptimize(out.data());
    }
    kvrl_bench::set_throughput(state);
}
#endif

#if defined(KOVREL_BENCH_BOTAN)
void bm_botan(benchmark::State &state) {
    const auto kdf = Botan::KDF::create_or_throw("HKDF(SHA-256)");
    std::vector<unsigned char> out(static_cast<size_t>(state.range(0)));
    for (auto _ : state) {
        kdf->kdf(out.data(), out.size(), kKey.data(), kKey.size(), kSalt.data(), kSalt.size(), kInfo.data(),
                 kInfo.size());
        benchmark::DoNotOptimize(out.data());
    }
    kvrl_bench::set_throughput(state);
}
#endif

void outputs(benchmark::internal::Benchmark *b) { b->Arg(32)->Arg(1024); }

void register_all() {
    outputs(benchmark::RegisterBenchmark("HKDF-SHA256", bm_hkdf));
#if defined(KOVREL_BENCH_NETTLE)
    outputs(benchmark::RegisterBenchmark("HKDF-SHA256/nettle", bm_nettle));
#endif
#if defined(KOVREL_BENCH_BOTAN)
    outputs(benchmark::RegisterBenchmark("HKDF-SHA256/botan", bm_botan));
#endif
}

}  // namespace

KVRL_BENCH_MAIN(register_all)
