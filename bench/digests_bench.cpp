// Digest throughput: SHA-1, MD5, SHA-256, SHA-512 and SHA3-256 over 16,
// 1024 and 16384-byte inputs (init, one update, final per iteration), in
// bytes per second.  Each digest runs as <digest>/kovrel and, where the
// build found them, as <digest>/nettle, <digest>/botan and <digest>/sodium
// (bench/support.h says which processor units the rivals run on).  SHA-256,
// SHA-512 and SHA3-256 also run as <digest>/envelope: the default
// provider's digest through one EVP_MD_CTX, fetched once, so the row beside
// <digest>/kovrel is what the envelope and the provider cost over the core.
#include <kovrel/evp.h>

#include "internal/md5.h"
#include "internal/sha.h"
#include "internal/sha3.h"

#include "bench/support.h"

#include <cstdint>

#if defined(KOVREL_BENCH_NETTLE)
#include <nettle/md5.h>
#include <nettle/sha1.h>
#include <nettle/sha2.h>
#include <nettle/sha3.h>
#endif
#if defined(KOVREL_BENCH_BOTAN)
#include <botan/hash.h>
#endif
#if defined(KOVREL_BENCH_SODIUM)
#include <sodium.h>
#endif

namespace {

using kvrl_bench::over_message;

// Ours and Nettle's share a shape: init, update, final on a context.
template <class Ctx, auto Init, auto Update, auto Final>
void bm_kovrel(benchmark::State &state) {
    over_message(state, [](const uint8_t *p, size_t n, uint8_t *out) {
        Ctx c;
        Init(&c);
        Update(&c, p, n);
        Final(out, &c);
    });
}

// The digest method record as the providers store it.
constexpr KECCAK1600_METHOD kSha3Method{keccak_method_absorb, keccak_method_final, nullptr};

void bm_kovrel_sha3_256(benchmark::State &state) {
    over_message(state, [](const uint8_t *p, size_t n, uint8_t *out) {
        KECCAK1600_CTX c;
        kvrl_sha3_init(&c, 0x06, 256);
        c.meth = kSha3Method;
        kvrl_sha3_update(&c, p, n);
        kvrl_sha3_final(&c, out, 32);
    });
}

// The message through the envelope: a new init on one context, one update
// and the final, as an application hashes one message after another.
void bm_envelope(benchmark::State &state, const char *name) {
    EVP_MD *md = EVP_MD_fetch(nullptr, name, nullptr);
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    if (md == nullptr || ctx == nullptr) {
        state.SkipWithError("no such digest");
    } else {
        over_message(state, [md, ctx](const uint8_t *p, size_t n, uint8_t *out) {
            unsigned int len = 0;
            EVP_DigestInit_ex2(ctx, md, nullptr);
            EVP_DigestUpdate(ctx, p, n);
            EVP_DigestFinal_ex(ctx, out, &len);
        });
    }
    EVP_MD_CTX_free(ctx);
    EVP_MD_free(md);
}

#if defined(KOVREL_BENCH_NETTLE)
template <class Ctx, auto Init, auto Update, auto Digest, size_t Size>
void bm_nettle(benchmark::State &state) {
    over_message(state, [](const uint8_t *p, size_t n, uint8_t *out) {
        Ctx c;
        Init(&c);
        Update(&c, n, p);
        Digest(&c, Size, out);
    });
}
#endif

#if defined(KOVREL_BENCH_BOTAN)
void bm_botan(benchmark::State &state, const char *name) {
    const auto h = Botan::HashFunction::create_or_throw(name);
    over_message(state, [&h](const uint8_t *p, size_t n, uint8_t *out) {
        h->update(p, n);
        h->final(out);
    });
}
#endif

void register_all() {
    using kvrl_bench::add;
    add("SHA1/kovrel", bm_kovrel<SHA_CTX, kvrl_sha1_init, kvrl_sha1_update, kvrl_sha1_final>);
    add("MD5/kovrel", bm_kovrel<MD5_CTX, kvrl_md5_init, kvrl_md5_update, kvrl_md5_final>);
    add("SHA256/kovrel", bm_kovrel<SHA256_CTX, kvrl_sha256_init, kvrl_sha256_update, kvrl_sha256_final>);
    add("SHA512/kovrel", bm_kovrel<SHA512_CTX, kvrl_sha512_init, kvrl_sha512_update, kvrl_sha512_final>);
    add("SHA3_256/kovrel", bm_kovrel_sha3_256);
    add("SHA256/envelope", bm_envelope, "SHA2-256");
    add("SHA512/envelope", bm_envelope, "SHA2-512");
    add("SHA3_256/envelope", bm_envelope, "SHA3-256");
#if defined(KOVREL_BENCH_NETTLE)
    add("SHA1/nettle", bm_nettle<sha1_ctx, sha1_init, sha1_update, sha1_digest, SHA1_DIGEST_SIZE>);
    add("MD5/nettle", bm_nettle<md5_ctx, md5_init, md5_update, md5_digest, MD5_DIGEST_SIZE>);
    add("SHA256/nettle", bm_nettle<sha256_ctx, sha256_init, sha256_update, sha256_digest, SHA256_DIGEST_SIZE>);
    add("SHA512/nettle", bm_nettle<sha512_ctx, sha512_init, sha512_update, sha512_digest, SHA512_DIGEST_SIZE>);
    add("SHA3_256/nettle",
        bm_nettle<sha3_256_ctx, sha3_256_init, sha3_256_update, sha3_256_digest, SHA3_256_DIGEST_SIZE>);
#endif
#if defined(KOVREL_BENCH_BOTAN)
    add("SHA1/botan", bm_botan, "SHA-1");
    add("MD5/botan", bm_botan, "MD5");
    add("SHA256/botan", bm_botan, "SHA-256");
    add("SHA512/botan", bm_botan, "SHA-512");
    add("SHA3_256/botan", bm_botan, "SHA-3(256)");
#endif
#if defined(KOVREL_BENCH_SODIUM)
    if (sodium_init() < 0) {
        return;
    }
    add("SHA256/sodium", [](benchmark::State &state) {
        over_message(state, [](const uint8_t *p, size_t n, uint8_t *out) { crypto_hash_sha256(out, p, n); });
    });
    add("SHA512/sodium", [](benchmark::State &state) {
        over_message(state, [](const uint8_t *p, size_t n, uint8_t *out) { crypto_hash_sha512(out, p, n); });
    });
#endif
}

}  // namespace

KVRL_BENCH_MAIN(register_all)
