// The password KDFs through the envelope layer: PBKDF2 over HMAC-SHA256
// and HMAC-SHA1 and the PKCS#12 KDF over SHA-256, timed per iteration (a
// 32-byte key over 4096 iterations, items are iterations: one block for
// SHA-256, two for SHA-1), and Argon2id with 64 MiB of memory (one pass,
// one lane, a 32-byte tag), one context made beforehand; Nettle's PBKDF2
// and Botan's PBKDF2 and Argon2id beside them.  Nettle has no PKCS#12
// KDF: its row is the same chain of SHA-256 hashes of a digest.
//
// Rows are <KDF>/<implementation>/iteration.
#include "bench/support.h"

#include <kovrel/evp.h>
#include <kovrel/params.h>

#if defined(KOVREL_BENCH_NETTLE)
#include <nettle/pbkdf2.h>
#include <nettle/sha2.h>
#endif
#if defined(KOVREL_BENCH_BOTAN)
#include <botan/argon2.h>
#include <botan/pwdhash.h>
#endif

#include <cstring>
#include <string>
#include <vector>

namespace {

// Enough rounds that the set-up of a derive (keying the HMAC, filling the PKCS#12 blocks) is
// spread thin when the time is divided by items.
constexpr unsigned kIterations = 4096;
// Counted in KiB, the unit both Argon2 calls below take: 64 * 1024 = 65536 KiB, which is 64 MiB.
// The row names spell the size out as text, so a change here needs one there too.
constexpr uint32_t kArgonKiB = 64 * 1024;

// The rows that take a password and a salt share these two, so the libraries hash the same input
// and their times compare.
const std::string kPass = "correct horse battery staple";
const std::vector<unsigned char> kSalt(16, 0x5A);

// One derive per benchmark iteration; "items" are PBKDF2 iterations, so
// the time per item is the cost of one.
template <class F>
void per_iteration(benchmark::State &state, unsigned iterations, F derive) {
    unsigned char out[32];
    for (auto _ : state) {
        // A failed derive must leave the loop by break, since SkipWithError marks the run but does
        // not itself end a range-for loop.
        if (!derive(out, sizeof out)) {
            state.SkipWithError("derive failed");
            break;
        }
        benchmark::DoNotOptimize(out);
    }
    // The item count is derives times rounds: 10 derives of 4096 rounds give 40960 items. The
    // Argon2id rows pass 1, so there an item is a whole derive.
    state.SetItemsProcessed(int64_t(state.iterations()) * iterations);
}

// A KDF context of the name, or null (the benchmark is then skipped).
EVP_KDF_CTX *kdf_ctx(const char *name) {
    // The algorithm handle is dropped before the context is used, so the context has to hold its
    // own reference to it. Both a failed fetch and a failed context creation come back as null.
    EVP_KDF *kdf = EVP_KDF_fetch(nullptr, name, nullptr);
    EVP_KDF_CTX *ctx = kdf != nullptr ? EVP_KDF_CTX_new(kdf) : nullptr;
    EVP_KDF_free(kdf);
    return ctx;
}

// With SHA1 a 32-byte key needs two 20-byte blocks, so one item covers a step in each of two
// chains, 8192 steps a derive, while SHA256 fills the key with one chain.
void BM_Pbkdf2(benchmark::State &state, const char *digest) {
    EVP_KDF_CTX *ctx = kdf_ctx("PBKDF2");
    uint64_t iter = kIterations;
    const KVRL_PARAM params[] = {
        KVRL_PARAM_make_octet_string("pass", const_cast<char *>(kPass.data()), kPass.size()),
        KVRL_PARAM_make_octet_string("salt", const_cast<unsigned char *>(kSalt.data()), kSalt.size()),
        KVRL_PARAM_make_uint64("iter", &iter),
        KVRL_PARAM_make_utf8_string("digest", const_cast<char *>(digest), 0),
        KVRL_PARAM_make_end(),
    };
    // The params are read here, while iter is still in scope. After SkipWithError the loop in
    // per_iteration is not entered, so a null ctx does not reach EVP_KDF_derive, and control still
    // falls through to the free below.
    if (ctx == nullptr || EVP_KDF_CTX_set_params(ctx, params) != 1) {
        state.SkipWithError("no PBKDF2");
    }
    per_iteration(state, kIterations,
                  [ctx](unsigned char *out, size_t n) { return EVP_KDF_derive(ctx, out, n, nullptr) == 1; });
    EVP_KDF_CTX_free(ctx);
}

void BM_Pkcs12(benchmark::State &state) {
    EVP_KDF_CTX *ctx = kdf_ctx("PKCS12KDF");
    uint64_t iter = kIterations;
    int id = 1;
    const KVRL_PARAM params[] = {
        KVRL_PARAM_make_octet_string("pass", const_cast<char *>(kPass.data()), kPass.size()),
        KVRL_PARAM_make_octet_string("salt", const_cast<unsigned char *>(kSalt.data()), kSalt.size()),
        KVRL_PARAM_make_uint64("iter", &iter),
        KVRL_PARAM_make_int("id", &id),
        KVRL_PARAM_make_utf8_string("digest", const_cast<char *>("SHA256"), 0),
        KVRL_PARAM_make_end(),
    };
    if (ctx == nullptr || EVP_KDF_CTX_set_params(ctx, params) != 1) {
        state.SkipWithError("no PKCS12KDF");
    }
    per_iteration(state, kIterations,
                  [ctx](unsigned char *out, size_t n) { return EVP_KDF_derive(ctx, out, n, nullptr) == 1; });
    EVP_KDF_CTX_free(ctx);
}

void BM_Argon2id(benchmark::State &state) {
    EVP_KDF_CTX *ctx = kdf_ctx("ARGON2ID");
    uint32_t memcost = kArgonKiB, iter = 1, lanes = 1;
    const KVRL_PARAM params[] = {
        KVRL_PARAM_make_octet_string("pass", const_cast<char *>(kPass.data()), kPass.size()),
        KVRL_PARAM_make_octet_string("salt", const_cast<unsigned char *>(kSalt.data()), kSalt.size()),
        KVRL_PARAM_make_uint32("memcost", &memcost),
        KVRL_PARAM_make_uint32("iter", &iter),
        KVRL_PARAM_make_uint32("lanes", &lanes),
        KVRL_PARAM_make_end(),
    };
    if (ctx == nullptr || EVP_KDF_CTX_set_params(ctx, params) != 1) {
        state.SkipWithError("no ARGON2ID");
    }
    per_iteration(state, 1, [ctx](unsigned char *out, size_t n) { return EVP_KDF_derive(ctx, out, n, nullptr) == 1; });
    EVP_KDF_CTX_free(ctx);
}

#if defined(KOVREL_BENCH_NETTLE)
void BM_NettlePbkdf2Sha256(benchmark::State &state) {
    per_iteration(state, kIterations, [](unsigned char *out, size_t n) {
        nettle_pbkdf2_hmac_sha256(kPass.size(), reinterpret_cast<const uint8_t *>(kPass.data()), kIterations,
                                  kSalt.size(), kSalt.data(), n, out);
        return true;
    });
}

void BM_NettlePbkdf2Sha1(benchmark::State &state) {
    per_iteration(state, kIterations, [](unsigned char *out, size_t n) {
        nettle_pbkdf2_hmac_sha1(kPass.size(), reinterpret_cast<const uint8_t *>(kPass.data()), kIterations,
                                kSalt.size(), kSalt.data(), n, out);
        return true;
    });
}

// The PKCS#12 KDF's iteration without its set-up: A = H(A), 4096 times.
void BM_NettleSha256Chain(benchmark::State &state) {
    per_iteration(state, kIterations, [](unsigned char *out, size_t n) {
        // The chain starts from zeros in each derive. A 32-byte message with its padding (32 + 1 +
        // 8 = 41 bytes) fits one 64-byte SHA-256 block, so a round costs one compression.
        uint8_t a[SHA256_DIGEST_SIZE] = {};
        sha256_ctx c;
        for (unsigned i = 0; i < kIterations; ++i) {
            sha256_init(&c);
            sha256_update(&c, sizeof a, a);
            sha256_digest(&c, sizeof a, a);
        }
        // Copying the last digest to out makes it reach DoNotOptimize, which keeps the chain from
        // being dropped as dead; the length is the smaller of the two, 32 here.
        std::memcpy(out, a, n < sizeof a ? n : sizeof a);
        return true;
    });
}
#endif

#if defined(KOVREL_BENCH_BOTAN)
void BM_BotanPbkdf2(benchmark::State &state, const char *family) {
    // The object is built once, outside the loop, with the round count fixed in it;
    // create_or_throw throws on a family Botan does not have, instead of skipping the row.
    auto pbkdf = Botan::PasswordHashFamily::create_or_throw(family)->from_params(kIterations);
    per_iteration(state, kIterations, [&pbkdf](unsigned char *out, size_t n) {
        pbkdf->derive_key(out, n, kPass.data(), kPass.size(), kSalt.data(), kSalt.size());
        return true;
    });
}

void BM_BotanArgon2id(benchmark::State &state) {
    per_iteration(state, 1, [](unsigned char *out, size_t n) {
        // After the empty key and associated data come the variant (2 is Argon2id), one lane, the
        // memory in KiB and one pass, the same settings as in BM_Argon2id.
        Botan::argon2(out, n, kPass.data(), kPass.size(), kSalt.data(), kSalt.size(), nullptr, 0, nullptr, 0, 2, 1,
                      kArgonKiB, 1);
        return true;
    });
}
#endif

void register_all() {
    benchmark::RegisterBenchmark("PBKDF2-SHA256/kovrel/iteration", BM_Pbkdf2, "SHA256");
    benchmark::RegisterBenchmark("PBKDF2-SHA1/kovrel/iteration", BM_Pbkdf2, "SHA1");
    benchmark::RegisterBenchmark("PKCS12KDF-SHA256/kovrel/iteration", BM_Pkcs12);
#if defined(KOVREL_BENCH_NETTLE)
    benchmark::RegisterBenchmark("PBKDF2-SHA256/nettle/iteration", BM_NettlePbkdf2Sha256);
    benchmark::RegisterBenchmark("PBKDF2-SHA1/nettle/iteration", BM_NettlePbkdf2Sha1);
    benchmark::RegisterBenchmark("PKCS12KDF-SHA256/nettle/iteration", BM_NettleSha256Chain);
#endif
#if defined(KOVREL_BENCH_BOTAN)
    benchmark::RegisterBenchmark("PBKDF2-SHA256/botan/iteration", BM_BotanPbkdf2, "PBKDF2(SHA-256)");
    benchmark::RegisterBenchmark("PBKDF2-SHA1/botan/iteration", BM_BotanPbkdf2, "PBKDF2(SHA-1)");
#endif
    benchmark::RegisterBenchmark("Argon2id/kovrel/64MiB", BM_Argon2id)->Unit(benchmark::kMillisecond);
#if defined(KOVREL_BENCH_BOTAN)
    benchmark::RegisterBenchmark("Argon2id/botan/64MiB", BM_BotanArgon2id)->Unit(benchmark::kMillisecond);
#endif
}

}  // namespace

KVRL_BENCH_MAIN(register_all)
