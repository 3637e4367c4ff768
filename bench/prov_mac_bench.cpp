// The provider MACs through the envelope layer: HMAC-SHA256, HMAC-SHA384
// and Poly1305 fetched by name, one EVP_MAC_init with the key, one update
// over the message and the final per iteration on one context made
// beforehand (`envelope`), and HMAC in one call, HMAC() (`oneshot`), so
// that the fixed cost of a MAC at 16 and 64 bytes and the throughput at
// 16 KiB show; beside them the rivals' (Nettle's HMAC, Botan's MACs),
// keyed for every message as ours are.
#include "bench/support.h"

#include <kovrel/evp.h>
#include <kovrel/hmac.h>
#include <kovrel/params.h>

#include <vector>

#if defined(KOVREL_BENCH_NETTLE)
#include <nettle/hmac.h>
#endif
#if defined(KOVREL_BENCH_BOTAN)
#include <botan/mac.h>
#endif

namespace {

using kvrl_bench::over_message;

struct Mac {
    const char *name;
    const char *digest;  // "digest" parameter, or null
    size_t keylen;
};

void bm_envelope(benchmark::State &state, const Mac *m) {
    EVP_MAC *mac = EVP_MAC_fetch(nullptr, m->name, nullptr);
    EVP_MAC_CTX *ctx = mac != nullptr ? EVP_MAC_CTX_new(mac) : nullptr;
    const std::vector<unsigned char> key(m->keylen, 0x42);
    KVRL_PARAM params[2] = {KVRL_PARAM_make_end(), KVRL_PARAM_make_end()};
    if (m->digest != nullptr) {
        params[0] = KVRL_PARAM_make_utf8_string("digest", const_cast<char *>(m->digest), 0);
    }
    if (ctx == nullptr || EVP_MAC_CTX_set_params(ctx, params) != 1) {
        state.SkipWithError("no MAC");
    }
    over_message(state, [&](const uint8_t *p, size_t n, uint8_t *out) {
        size_t len = 0;
        if (EVP_MAC_init(ctx, key.data(), key.size(), nullptr) != 1 || EVP_MAC_update(ctx, p, n) != 1 ||
            EVP_MAC_final(ctx, out, &len, 64) != 1) {
            state.SkipWithError("MAC failed");
        }
    });
    EVP_MAC_CTX_free(ctx);
    EVP_MAC_free(mac);
}

const Mac kHmacSha256{"HMAC", "SHA2-256", 32};
const Mac kHmacSha384{"HMAC", "SHA2-384", 32};
const Mac kPoly1305{"POLY1305", nullptr, 32};

// HMAC() with a digest fetched beforehand.
void bm_oneshot(benchmark::State &state, const char *digest) {
    EVP_MD *md = EVP_MD_fetch(nullptr, digest, nullptr);
    const std::vector<unsigned char> key(32, 0x42);
    if (md == nullptr) {
        state.SkipWithError("no digest");
    }
    over_message(state, [&](const uint8_t *p, size_t n, uint8_t *out) {
        unsigned int len = 0;
        if (HMAC(md, key.data(), static_cast<int>(key.size()), p, n, out, &len) == nullptr) {
            state.SkipWithError("HMAC failed");
        }
    });
    EVP_MD_free(md);
}

#if defined(KOVREL_BENCH_NETTLE)
void bm_nettle_hmac_sha256(benchmark::State &state) {
    const std::vector<unsigned char> key(32, 0x42);
    over_message(state, [&](const uint8_t *p, size_t n, uint8_t *out) {
        hmac_sha256_ctx c;
        hmac_sha256_set_key(&c, key.size(), key.data());
        hmac_sha256_update(&c, n, p);
        hmac_sha256_digest(&c, SHA256_DIGEST_SIZE, out);
    });
}

void bm_nettle_hmac_sha384(benchmark::State &state) {
    const std::vector<unsigned char> key(32, 0x42);
    over_message(state, [&](const uint8_t *p, size_t n, uint8_t *out) {
        hmac_sha384_ctx c;
        hmac_sha384_set_key(&c, key.size(), key.data());
        hmac_sha384_update(&c, n, p);
        hmac_sha384_digest(&c, SHA384_DIGEST_SIZE, out);
    });
}
#endif

#if defined(KOVREL_BENCH_BOTAN)
void bm_botan(benchmark::State &state, const char *name) {
    const auto mac = Botan::MessageAuthenticationCode::create_or_throw(name);
    const std::vector<uint8_t> key(32, 0x42);
    over_message(state, [&](const uint8_t *p, size_t n, uint8_t *out) {
        mac->set_key(key.data(), key.size());
        mac->update(p, n);
        mac->final(out);
    });
}
#endif

// The message lengths: 16 and 64 bytes show the fixed cost of a MAC.
template <class F, class... A>
void add(const char *name, F fn, A... args) {
    benchmark::RegisterBenchmark(name, fn, args...)->Arg(16)->Arg(64)->Arg(1024)->Arg(16384);
}

void register_all() {
    add("HMAC-SHA256/envelope", bm_envelope, &kHmacSha256);
    add("HMAC-SHA256/oneshot", bm_oneshot, "SHA256");
    add("HMAC-SHA384/envelope", bm_envelope, &kHmacSha384);
    add("HMAC-SHA384/oneshot", bm_oneshot, "SHA384");
    add("Poly1305/envelope", bm_envelope, &kPoly1305);
#if defined(KOVREL_BENCH_NETTLE)
    add("HMAC-SHA256/nettle", bm_nettle_hmac_sha256);
    add("HMAC-SHA384/nettle", bm_nettle_hmac_sha384);
#endif
#if defined(KOVREL_BENCH_BOTAN)
    add("HMAC-SHA256/botan", bm_botan, "HMAC(SHA-256)");
    add("HMAC-SHA384/botan", bm_botan, "HMAC(SHA-384)");
    add("Poly1305/botan", bm_botan, "Poly1305");
#endif
}

}  // namespace

KVRL_BENCH_MAIN(register_all)
