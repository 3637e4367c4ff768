// The generic fetch: a method's first fetch, which turns the provider's
// whole table of the operation into methods, files them in the store and
// answers from it, and a cached fetch, which the query cache answers.
//
// Fetch/first/<kind>: in a library context of its own, every iteration
// activates the default provider, fetches one method by name, frees it and
// releases the provider (its last deactivation drops its methods and its
// operation bits, so the next fetch constructs again).  Fetch/activate is
// the same without the fetch: the difference of the two rows is the first
// fetch.  Fetch/cached/<kind>: one fetch and free per iteration in a
// context where the method was fetched before.  The key layer's kinds
// (key management, signature, key exchange) fetch by the same path: their
// first fetch makes every method of the provider's table of the kind.
#include "bench/support.h"

#include <kovrel/evp.h>
#include <kovrel/pkey.h>
#include <kovrel/provider.h>

#include <string>

namespace {

struct Kind {
    const char *name;
    void *(*fetch)(KVRL_LIB_CTX *ctx, const char *name);
    void (*free)(void *method);
    const char *label = nullptr;  // the row's last part when not the name
    std::string row() const { return label != nullptr ? label : name; }
};

const Kind kDigest{"SHA2-256", [](KVRL_LIB_CTX *c, const char *n) -> void * { return EVP_MD_fetch(c, n, nullptr); },
                   [](void *m) { EVP_MD_free(static_cast<EVP_MD *>(m)); }};
const Kind kCipher{"AES-128-GCM",
                   [](KVRL_LIB_CTX *c, const char *n) -> void * { return EVP_CIPHER_fetch(c, n, nullptr); },
                   [](void *m) { EVP_CIPHER_free(static_cast<EVP_CIPHER *>(m)); }};
const Kind kMac{"HMAC", [](KVRL_LIB_CTX *c, const char *n) -> void * { return EVP_MAC_fetch(c, n, nullptr); },
                [](void *m) { EVP_MAC_free(static_cast<EVP_MAC *>(m)); }};
const Kind kKdf{"HKDF", [](KVRL_LIB_CTX *c, const char *n) -> void * { return EVP_KDF_fetch(c, n, nullptr); },
                [](void *m) { EVP_KDF_free(static_cast<EVP_KDF *>(m)); }};
const Kind kKeymgmt{"ED25519",
                    [](KVRL_LIB_CTX *c, const char *n) -> void * { return EVP_KEYMGMT_fetch_named(c, n, nullptr); },
                    [](void *m) { EVP_KEYMGMT_release(static_cast<EVP_KEYMGMT *>(m)); }, "keymgmt-ED25519"};
const Kind kSignature{"ED25519",
                      [](KVRL_LIB_CTX *c, const char *n) -> void * { return EVP_SIGNATURE_fetch_named(c, n, nullptr); },
                      [](void *m) { EVP_SIGNATURE_release(static_cast<EVP_SIGNATURE *>(m)); }, "signature-ED25519"};
const Kind kKeyexch{"X25519",
                    [](KVRL_LIB_CTX *c, const char *n) -> void * { return EVP_KEYEXCH_fetch_named(c, n, nullptr); },
                    [](void *m) { EVP_KEYEXCH_release(static_cast<EVP_KEYEXCH *>(m)); }, "keyexch-X25519"};

void bm_activate(benchmark::State &state) {
    KVRL_LIB_CTX *ctx = KVRL_LIB_CTX_new();
    for (auto _ : state) {
        KVRL_PROVIDER *prov = KVRL_PROVIDER_activate_by_name(ctx, "default");
        if (prov == nullptr) {
            state.SkipWithError("no default provider");
            break;
        }
        KVRL_PROVIDER_release(prov);
    }
    KVRL_LIB_CTX_free(ctx);
}

void bm_first(benchmark::State &state, const Kind *k) {
    KVRL_LIB_CTX *ctx = KVRL_LIB_CTX_new();
    for (auto _ : state) {
        KVRL_PROVIDER *prov = KVRL_PROVIDER_activate_by_name(ctx, "default");
        void *m = prov != nullptr ? k->fetch(ctx, k->name) : nullptr;
        if (m == nullptr) {
            state.SkipWithError("fetch failed");
            break;
        }
        k->free(m);
        KVRL_PROVIDER_release(prov);
    }
    KVRL_LIB_CTX_free(ctx);
}

void bm_cached(benchmark::State &state, const Kind *k) {
    KVRL_LIB_CTX *ctx = KVRL_LIB_CTX_new();
    KVRL_PROVIDER *prov = KVRL_PROVIDER_activate_by_name(ctx, "default");
    void *held = prov != nullptr ? k->fetch(ctx, k->name) : nullptr;
    if (held == nullptr) {
        state.SkipWithError("fetch failed");
    }
    for (auto _ : state) {
        void *m = k->fetch(ctx, k->name);
        if (m == nullptr) {
            state.SkipWithError("fetch failed");
            break;
        }
        k->free(m);
    }
    if (held != nullptr) {
        k->free(held);
    }
    KVRL_PROVIDER_release(prov);
    KVRL_LIB_CTX_free(ctx);
}

void register_all() {
    using kvrl_bench::fixed_iterations;
    fixed_iterations(benchmark::RegisterBenchmark("Fetch/activate", bm_activate));
    const Kind *kinds[] = {&kDigest, &kCipher, &kMac, &kKdf, &kKeymgmt, &kSignature, &kKeyexch};
    for (const Kind *k : kinds) {
        fixed_iterations(benchmark::RegisterBenchmark(("Fetch/first/" + k->row()).c_str(), bm_first, k));
    }
    for (const Kind *k : kinds) {
        fixed_iterations(benchmark::RegisterBenchmark(("Fetch/cached/" + k->row()).c_str(), bm_cached, k));
    }
}

}  // namespace

KVRL_BENCH_MAIN(register_all)
