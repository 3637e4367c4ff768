// The key layer's share of a public-key operation, so that it shows beside
// the RSA, ECDSA and Ed25519 figures: an operation context made for an
// existing key and set up, one operation through such a context against
// the core routine under it, and a key held by another provider moved
// through the key's export cache (a hit against a miss).  The keys are the
// default provider's Ed25519 and X25519 keys and the toy key type of the
// test tree (test/support/toy_keys.h), whose operations cost next to
// nothing, so its rows are the envelope alone.
//
//   PkeyCtx/new/<type>          EVP_PKEY_CTX_new_for_key and the release
//   PkeyCtx/sign_init/<type>    the same with the signing set-up
//                               (EVP_PKEY_init_sign_message for EdDSA,
//                               EVP_PKEY_init_sign for the toy key)
//   PkeyCtx/derive_init/<type>  the same with EVP_PKEY_derive_init_noparams
//                               and the peer key (not validated)
//   Ed25519_sign/<form>/64      one signature of a 64-byte message: the
//                               core routine (raw), EVP_PKEY_sign on a
//                               context set up before (context), and a
//                               context made, set up and released around
//                               it (envelope)
//   Ed25519_verify/<form>/64    the verification of such a signature: the
//                               core routine (raw) and EVP_PKEY_verify on a
//                               context set up before (context)
//   X25519_derive/<form>/32     the same for the shared secret
//   ExportCache/<hit|miss>/<type>  a context made and set up for signing
//                               where the operation's provider is not the
//                               key's: the key's copy for it comes from the
//                               cache (hit), or the cache is emptied first
//                               so the copy is exported and imported again
//                               (miss: the release of the old copy is in
//                               the row).  Ed25519 moves between the
//                               default providers of two library contexts,
//                               the toy key between "toy-keys" and
//                               "toy-keys-2".
#include "bench/support.h"

#include <kovrel/evp.h>
#include <kovrel/params.h>
#include <kovrel/pkey.h>
#include <kovrel/provider.h>

#include "internal/curve25519.h"
#include "internal/evp_pkey.h"
#include "internal/mem.h"

#include "test/support/toy_keys.h"

#include <cstring>
#include <memory>
#include <string>

namespace {

namespace toy = kvrl_test::toy;
using kvrl_bench::each;

using Key = kvrl::Owned<EVP_PKEY, EVP_PKEY_release>;
using Ctx = kvrl::Owned<EVP_PKEY_CTX, EVP_PKEY_CTX_release>;

constexpr const char *kToyQuery = "provider=toy-keys";
constexpr const char *kToySecondQuery = "provider=toy-keys-2";

struct Bytes32 {
    uint8_t priv[32], peer[32], msg[64];
    Bytes32() {
        for (size_t i = 0; i < sizeof priv; ++i) {
            priv[i] = static_cast<uint8_t>(i * 29 + 3);
            peer[i] = static_cast<uint8_t>(i * 41 + 9);
        }
        for (size_t i = 0; i < sizeof msg; ++i) {
            msg[i] = static_cast<uint8_t>(i * 131 + 7);
        }
    }
};

// A library context with providers activated, for the whole run.
struct Place {
    KVRL_LIB_CTX *ctx = nullptr;
    KVRL_PROVIDER *provs[2] = {};
    explicit Place(bool toys) {
        ctx = KVRL_LIB_CTX_new();
        if (ctx == nullptr) {
            return;
        }
        if (!toys) {
            provs[0] = KVRL_PROVIDER_activate_by_name(ctx, "default");
        } else if (toy::add_providers(ctx)) {
            provs[0] = KVRL_PROVIDER_activate_by_name(ctx, toy::kProvider);
            provs[1] = KVRL_PROVIDER_activate_by_name(ctx, toy::kSecondProvider);
        }
    }
    ~Place() {
        for (KVRL_PROVIDER *p : provs) {
            KVRL_PROVIDER_release(p);
        }
        KVRL_LIB_CTX_free(ctx);
    }
    bool ok() const { return provs[0] != nullptr; }
};

Place &primary() {
    static Place p(false);
    return p;
}
// A second context with its own default provider: a key of the first
// moves into it through the export cache.
Place &secondary() {
    static Place p(false);
    return p;
}
Place &toys() {
    static Place p(true);
    return p;
}

// The keys of the run.
struct Keys {
    Bytes32 raw;
    Key ed25519, x25519, x25519_peer, toy, toy_peer;
};

Key toy_key(uint32_t seed) {
    Ctx c(EVP_PKEY_CTX_new_for_name(toys().ctx, "TOY", kToyQuery));
    if (c == nullptr || EVP_PKEY_init_keygen(c.get()) != 1) {
        return nullptr;
    }
    KVRL_PARAM params[] = {KVRL_PARAM_make_uint32("toy-seed", &seed),
                           KVRL_PARAM_make_utf8_string("group", const_cast<char *>("toy-a"), 0), KVRL_PARAM_make_end()};
    EVP_PKEY *pk = nullptr;
    if (EVP_PKEY_CTX_apply_params(c.get(), params) != 1 || EVP_PKEY_generate(c.get(), &pk) != 1) {
        return nullptr;
    }
    return Key(pk);
}

const Keys &keys() {
    static const Keys k = [] {
        Keys out;
        KVRL_LIB_CTX *ctx = primary().ctx;
        out.ed25519.reset(EVP_PKEY_from_raw_private_bytes(ctx, "ED25519", nullptr, out.raw.priv, 32));
        out.x25519.reset(EVP_PKEY_from_raw_private_bytes(ctx, "X25519", nullptr, out.raw.priv, 32));
        uint8_t pub[32];
        kvrl_x25519_derive_public(pub, out.raw.peer);
        out.x25519_peer.reset(EVP_PKEY_from_raw_public_bytes(ctx, "X25519", nullptr, pub, 32));
        out.toy = toy_key(1);
        out.toy_peer = toy_key(2);
        return out;
    }();
    return k;
}

// A key of the run with the context and query its operations use.
struct Use {
    const char *type;
    EVP_PKEY *(*key)();
    EVP_PKEY *(*peer)();
    KVRL_LIB_CTX *(*ctx)();
    const char *propq;
    bool message;  // signs through the message form (EdDSA), else the plain one
};

const Use kEd25519{"ED25519", [] { return keys().ed25519.get(); }, nullptr, [] { return primary().ctx; }, nullptr,
                   true};
const Use kX25519{"X25519",
                  [] { return keys().x25519.get(); },
                  [] { return keys().x25519_peer.get(); },
                  [] { return primary().ctx; },
                  nullptr,
                  false};
const Use kToy{
    "TOY", [] { return keys().toy.get(); }, [] { return keys().toy_peer.get(); }, [] { return toys().ctx; }, kToyQuery,
    false};
// Operations from the other provider, so that the key moves.
const Use kEd25519Moved{
    "ED25519", [] { return keys().ed25519.get(); }, nullptr, [] { return secondary().ctx; }, nullptr, true};
const Use kToyMoved{"TOY", [] { return keys().toy.get(); }, nullptr, [] { return toys().ctx; }, kToySecondQuery, false};

void ctx_new(benchmark::State &state, const Use *u) {
    EVP_PKEY *key = u->key();
    each(state, [&] {
        Ctx c(EVP_PKEY_CTX_new_for_key(u->ctx(), key, u->propq));
        if (c == nullptr) {
            state.SkipWithError("no context");
        }
    });
}

// EdDSA signs a message through the message form's set-up (the plain one
// takes a pre-hash).
int init_sign(EVP_PKEY_CTX *c, bool message) {
    return message ? EVP_PKEY_init_sign_message(c, nullptr, nullptr) : EVP_PKEY_init_sign(c);
}

bool sign_ready(const Use *u, EVP_PKEY *key) {
    Ctx c(EVP_PKEY_CTX_new_for_key(u->ctx(), key, u->propq));
    return c != nullptr && init_sign(c.get(), u->message) == 1;
}

void ctx_sign_init(benchmark::State &state, const Use *u) {
    EVP_PKEY *key = u->key();
    each(state, [&] {
        if (!sign_ready(u, key)) {
            state.SkipWithError("sign init failed");
        }
    });
}

void ctx_derive_init(benchmark::State &state, const Use *u) {
    EVP_PKEY *key = u->key();
    EVP_PKEY *peer = u->peer();
    each(state, [&] {
        Ctx c(EVP_PKEY_CTX_new_for_key(u->ctx(), key, u->propq));
        if (c == nullptr || EVP_PKEY_derive_init_noparams(c.get()) != 1 ||
            EVP_PKEY_derive_set_peer_ex(c.get(), peer, 0) != 1) {
            state.SkipWithError("derive init failed");
        }
    });
}

// ---- One operation, raw and through the envelope ----------------------

void ed25519_raw(benchmark::State &state) {
    const Bytes32 &b = keys().raw;
    uint8_t pub[32], sig[64];
    kvrl_ed25519_derive_public(nullptr, pub, b.priv, nullptr);
    each(state, [&] {
        benchmark::DoNotOptimize(
            kvrl_ed25519_sign_message(sig, b.msg, 64, pub, b.priv, 0, 0, 0, nullptr, 0, nullptr, nullptr));
    });
}

bool sign_once(EVP_PKEY_CTX *c, const uint8_t *msg) {
    uint8_t sig[64];
    size_t len = sizeof sig;
    return EVP_PKEY_sign(c, sig, &len, msg, 64) == 1 && len == 64;
}

void ed25519_context(benchmark::State &state) {
    Ctx c(EVP_PKEY_CTX_new_for_key(primary().ctx, keys().ed25519.get(), nullptr));
    if (c == nullptr || init_sign(c.get(), true) != 1) {
        state.SkipWithError("sign init failed");
        return;
    }
    each(state, [&] {
        if (!sign_once(c.get(), keys().raw.msg)) {
            state.SkipWithError("signing failed");
        }
    });
}

void ed25519_envelope(benchmark::State &state) {
    each(state, [&] {
        Ctx c(EVP_PKEY_CTX_new_for_key(primary().ctx, keys().ed25519.get(), nullptr));
        if (c == nullptr || init_sign(c.get(), true) != 1 || !sign_once(c.get(), keys().raw.msg)) {
            state.SkipWithError("signing failed");
        }
    });
}

// Verification of a signature made once: the core routine against
// EVP_PKEY_verify on a context set up before.
struct Ed25519Signed {
    uint8_t pub[32], sig[64];
    Ed25519Signed() {
        const Bytes32 &b = keys().raw;
        kvrl_ed25519_derive_public(nullptr, pub, b.priv, nullptr);
        kvrl_ed25519_sign_message(sig, b.msg, 64, pub, b.priv, 0, 0, 0, nullptr, 0, nullptr, nullptr);
    }
};

void ed25519_verify_raw(benchmark::State &state) {
    const Ed25519Signed s;
    each(state, [&] {
        if (kvrl_ed25519_verify_signature(keys().raw.msg, 64, s.sig, s.pub, 0, 0, 0, nullptr, 0, nullptr, nullptr) !=
            1) {
            state.SkipWithError("does not verify");
        }
    });
}

void ed25519_verify_context(benchmark::State &state) {
    const Ed25519Signed s;
    Ctx c(EVP_PKEY_CTX_new_for_key(primary().ctx, keys().ed25519.get(), nullptr));
    if (c == nullptr || EVP_PKEY_init_verify_message(c.get(), nullptr, nullptr) != 1) {
        state.SkipWithError("verify init failed");
        return;
    }
    each(state, [&] {
        if (EVP_PKEY_verify(c.get(), s.sig, sizeof s.sig, keys().raw.msg, 64) != 1) {
            state.SkipWithError("does not verify");
        }
    });
}

void x25519_raw(benchmark::State &state) {
    const Bytes32 &b = keys().raw;
    uint8_t pub[32], out[32];
    kvrl_x25519_derive_public(pub, b.peer);
    each(state, [&] { benchmark::DoNotOptimize(kvrl_x25519_shared_secret(out, b.priv, pub)); });
}

bool derive_once(EVP_PKEY_CTX *c) {
    uint8_t out[32];
    size_t len = sizeof out;
    return EVP_PKEY_derive(c, out, &len) == 1 && len == 32;
}

void x25519_context(benchmark::State &state) {
    Ctx c(EVP_PKEY_CTX_new_for_key(primary().ctx, keys().x25519.get(), nullptr));
    if (c == nullptr || EVP_PKEY_derive_init_noparams(c.get()) != 1 ||
        EVP_PKEY_derive_set_peer_ex(c.get(), keys().x25519_peer.get(), 0) != 1) {
        state.SkipWithError("derive init failed");
        return;
    }
    each(state, [&] {
        if (!derive_once(c.get())) {
            state.SkipWithError("derivation failed");
        }
    });
}

void x25519_envelope(benchmark::State &state) {
    each(state, [&] {
        Ctx c(EVP_PKEY_CTX_new_for_key(primary().ctx, keys().x25519.get(), nullptr));
        if (c == nullptr || EVP_PKEY_derive_init_noparams(c.get()) != 1 ||
            EVP_PKEY_derive_set_peer_ex(c.get(), keys().x25519_peer.get(), 0) != 1 || !derive_once(c.get())) {
            state.SkipWithError("derivation failed");
        }
    });
}

// ---- The export cache --------------------------------------------------

int cache_entries(const EVP_PKEY *key) { return key->export_cache != nullptr ? KOVREL_sk_count(key->export_cache) : 0; }

void export_cache(benchmark::State &state, const Use *u, bool hit) {
    EVP_PKEY *key = u->key();
    // The first set-up must have moved the key: one entry in its cache.
    evp_keymgmt_util_clear_export_cache(key);
    if (!sign_ready(u, key) || cache_entries(key) != 1) {
        state.SkipWithError("the key did not move through the cache");
        return;
    }
    each(state, [&] {
        if (!hit) {
            evp_keymgmt_util_clear_export_cache(key);
        }
        if (!sign_ready(u, key)) {
            state.SkipWithError("sign init failed");
        }
    });
    evp_keymgmt_util_clear_export_cache(key);
}

template <class... A>
void reg(const std::string &name, void (*fn)(benchmark::State &, A...), A... args) {
    kvrl_bench::fixed_iterations(benchmark::RegisterBenchmark(name.c_str(), fn, args...))
        ->Unit(benchmark::kMicrosecond);
}

void register_all() {
    if (!primary().ok() || !secondary().ok() || !toys().ok() || keys().ed25519 == nullptr || keys().x25519 == nullptr ||
        keys().x25519_peer == nullptr || keys().toy == nullptr || keys().toy_peer == nullptr) {
        std::fprintf(stderr, "pkey_bench: the keys or providers could not be made\n");
        return;
    }
    for (const Use *u : {&kEd25519, &kX25519, &kToy}) {
        reg(std::string("PkeyCtx/new/") + u->type, ctx_new, u);
    }
    for (const Use *u : {&kEd25519, &kToy}) {
        reg(std::string("PkeyCtx/sign_init/") + u->type, ctx_sign_init, u);
    }
    for (const Use *u : {&kX25519, &kToy}) {
        reg(std::string("PkeyCtx/derive_init/") + u->type, ctx_derive_init, u);
    }
    reg("Ed25519_sign/raw/64", ed25519_raw);
    reg("Ed25519_sign/context/64", ed25519_context);
    reg("Ed25519_sign/envelope/64", ed25519_envelope);
    reg("Ed25519_verify/raw/64", ed25519_verify_raw);
    reg("Ed25519_verify/context/64", ed25519_verify_context);
    reg("X25519_derive/raw/32", x25519_raw);
    reg("X25519_derive/context/32", x25519_context);
    reg("X25519_derive/envelope/32", x25519_envelope);
    for (const Use *u : {&kEd25519Moved, &kToyMoved}) {
        reg(std::string("ExportCache/hit/") + u->type, export_cache, u, true);
        reg(std::string("ExportCache/miss/") + u->type, export_cache, u, false);
    }
}

}  // namespace

KVRL_BENCH_MAIN(register_all)
