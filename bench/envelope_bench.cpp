// The envelope's fixed cost per call: one message through a context that
// exists already (an init that keeps the method and the key, one update,
// the final), layer by layer, against the raw primitive under it.
//
//   <row>/raw       the library's core routines called directly (SHA-256;
//                   HMAC-SHA256 from the keyed inner and outer states;
//                   AES-128 CTR and GCM with an existing key schedule, in
//                   the form the provider ciphers take);
//   <row>/provider  the provider's functions called through its dispatch
//                   table, as the envelope calls them;
//   <row>/envelope  the envelope calls (EVP_DigestInit_ex2/Update/Final_ex,
//                   EVP_MAC_init/update/final, EVP_EncryptInit_ex2/Update/
//                   Final_ex) called inside the library;
//   <row>/entry     the same calls through the library's interface, as an
//                   application makes them (each entry installs the
//                   opener's data base).
//
// The differences between neighbouring rows are what each layer adds; under
// callgrind (bench/README.md) the same rows give the instructions of each.
#include "bench/support.h"

#include <kovrel/core.h>
#include <kovrel/evp.h>
#include <kovrel/interface.h>
#include <kovrel/params.h>

#include "internal/aes.h"
#include "internal/cpu.h"
#include "internal/dispatch_table.h"
#include "internal/evp.h"
#include "internal/modes.h"
#include "internal/sha.h"
#include "providers/implementations/include/cipher_tables.h"
#include "internal/prov_digests.h"

#include <cstring>
#include <vector>

namespace {

// Message lengths: the envelope's cost shows at the short ones.
void lengths(benchmark::internal::Benchmark *b) { kvrl_bench::fixed_iterations(b->Arg(16)->Arg(64)->Arg(1024)); }

// Registers one row and gives it the three message lengths, so each name passed here runs at 16,
// 64 and 1024 bytes.
template <class F>
void add(const char *name, F fn) {
    lengths(benchmark::RegisterBenchmark(name, fn));
}

// Builds the input from the row's length argument, before the timed loop. Byte i is i * 131 + 7
// reduced to eight bits: 7, 138, then 269 - 256 = 13. As 131 is odd, each run of 256 bytes holds
// every byte value once.
std::vector<unsigned char> message(benchmark::State &state) {
    std::vector<unsigned char> msg(static_cast<size_t>(state.range(0)));
    for (size_t i = 0; i < msg.size(); ++i) {
        msg[i] = static_cast<unsigned char>(i * 131 + 7);
    }
    return msg;
}

// The entry rows call through this pointer and also pass it as the first argument of each call.
// They look it up once, ahead of the loop, so the lookup is not measured.
KovrelIFace *iface() { return kvrl_bench::opened().iface(); }

// Finds the function with this id in a dispatch table and casts it to F. Nothing checks the cast,
// so F must match the signature the provider gave that entry; calling through a wrong type is
// undefined behaviour.
template <class F>
F fn(const KVRL_DISPATCH *t, int id) {
    return reinterpret_cast<F>(kvrl::dispatch::find(t, id));
}

// SHA-256.

void sha256_raw(benchmark::State &state) {
    const auto msg = message(state);
    unsigned char out[32];
    for (auto _ : state) {
        // The context lives on the stack and is initialised anew for each message, so this row has
        // no allocation and no indirect call in its loop.
        SHA256_CTX c;
        kvrl_sha256_init(&c);
        kvrl_sha256_update(&c, msg.data(), msg.size());
        kvrl_sha256_final(out, &c);
        benchmark::DoNotOptimize(out);
    }
    kvrl_bench::set_throughput(state);
}

void sha256_provider(benchmark::State &state) {
    const KVRL_DISPATCH *t = kvrl_sha256_functions;
    // The context is made once and the three functions are looked up before the loop, so an
    // iteration pays for the calls but not for searching the table.
    void *c = fn<void *(*)(void *)>(t, KVRL_FUNC_DIGEST_NEWCTX)(nullptr);
    const auto init = fn<int (*)(void *, const KVRL_PARAM *)>(t, KVRL_FUNC_DIGEST_INIT);
    const auto update = fn<int (*)(void *, const unsigned char *, size_t)>(t, KVRL_FUNC_DIGEST_UPDATE);
    const auto final = fn<int (*)(void *, unsigned char *, size_t *, size_t)>(t, KVRL_FUNC_DIGEST_FINAL);
    const auto msg = message(state);
    unsigned char out[32];
    for (auto _ : state) {
        size_t n = 0;
        // A null parameter list restarts the same context for the next message. The final call
        // gets the buffer's capacity as its last argument and reports the digest length through n.
        init(c, nullptr);
        update(c, msg.data(), msg.size());
        final(c, out, &n, sizeof out);
        benchmark::DoNotOptimize(out);
    }
    kvrl_bench::set_throughput(state);
    fn<void (*)(void *)>(t, KVRL_FUNC_DIGEST_FREECTX)(c);
}

// Entry is a template argument, so if constexpr picks the calls at compile time and the loop
// carries no branch that would add to the cost being compared.
template <bool Entry>
void sha256_envelope(benchmark::State &state) {
    EVP_MD *md = EVP_MD_fetch(nullptr, "SHA2-256", nullptr);
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    // This first init attaches the method to the context, so the inits in the loop meet a context
    // that already has it. If set-up fails, the skip leaves the loop below with no iterations and
    // control goes on to the frees.
    if (md == nullptr || ctx == nullptr || EVP_DigestInit_ex2(ctx, md, nullptr) != 1) {
        state.SkipWithError("no SHA2-256");
    }
    KovrelIFace *i = iface();
    const auto msg = message(state);
    unsigned char out[32];
    for (auto _ : state) {
        unsigned int n = 0;
        if constexpr (Entry) {
            i->EVP_DigestInit_ex2(i, ctx, md, nullptr);
            i->EVP_DigestUpdate(i, ctx, msg.data(), msg.size());
            i->EVP_DigestFinal_ex(i, ctx, out, &n);
        } else {
            EVP_DigestInit_ex2(ctx, md, nullptr);
            EVP_DigestUpdate(ctx, msg.data(), msg.size());
            EVP_DigestFinal_ex(ctx, out, &n);
        }
        benchmark::DoNotOptimize(out);
    }
    kvrl_bench::set_throughput(state);
    EVP_MD_CTX_free(ctx);
    EVP_MD_free(md);
}

// HMAC-SHA256, keyed once: the raw form starts every message from copies
// of the keyed inner and outer states, as a MAC context that keeps its key
// does.

const std::vector<unsigned char> kMacKey(32, 0x0B);

// Pads the 32-byte key with zeros to the 64-byte block and absorbs one block into each state, so
// the key is not processed again in the loop. The memcpy relies on the key being no longer than a
// block; HMAC would hash a longer one first.
void hmac_raw(benchmark::State &state) {
    unsigned char block[64] = {};
    std::memcpy(block, kMacKey.data(), kMacKey.size());
    SHA256_CTX inner, outer;
    for (unsigned char &b : block) {
        b ^= 0x36;
    }
    kvrl_sha256_init(&inner);
    kvrl_sha256_update(&inner, block, sizeof block);
    for (unsigned char &b : block) {
        // Undoes the inner pad and applies the outer one in a single pass. A key byte 0x0B became
        // 0x3D under 0x36, and 0x3D ^ 0x6A gives 0x57, which is 0x0B ^ 0x5C. The zero padding goes
        // from 0x36 to 0x5C.
        b ^= 0x36 ^ 0x5c;
    }
    kvrl_sha256_init(&outer);
    kvrl_sha256_update(&outer, block, sizeof block);
    const auto msg = message(state);
    unsigned char out[32];
    for (auto _ : state) {
        // Working on a copy leaves the keyed states intact for the next message. The buffer out
        // serves twice: it holds the inner digest, which the outer hash absorbs, and then the
        // final MAC overwrites it.
        SHA256_CTX c = inner;
        kvrl_sha256_update(&c, msg.data(), msg.size());
        kvrl_sha256_final(out, &c);
        c = outer;
        kvrl_sha256_update(&c, out, sizeof out);
        kvrl_sha256_final(out, &c);
        benchmark::DoNotOptimize(out);
    }
    kvrl_bench::set_throughput(state);
}

// Both arrays are static because the returned pointer, and the pointer to the name inside the
// first entry, are used after this function returns.
const KVRL_PARAM *sha256_param() {
    static char digest[] = "SHA2-256";
    static const KVRL_PARAM params[] = {KVRL_PARAM_make_utf8_string("digest", digest, 0), KVRL_PARAM_make_end()};
    return params;
}

// All three layers share one set-up and work on the same EVP context. Layer 0 bypasses the
// envelope by calling the fetched method's function pointers on ctx->algctx, the provider's own
// context within it.
template <int Layer>  // 0 provider, 1 envelope, 2 entry
void hmac_layer(benchmark::State &state) {
    EVP_MAC *mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    EVP_MAC_CTX *ctx = mac != nullptr ? EVP_MAC_CTX_new(mac) : nullptr;
    // The key and the digest are given only here. The inits in the loop pass a null key, length 0
    // and no parameters, which starts a new message under the key already set.
    if (ctx == nullptr || EVP_MAC_init(ctx, kMacKey.data(), kMacKey.size(), sha256_param()) != 1) {
        state.SkipWithError("no HMAC");
        EVP_MAC_CTX_free(ctx);
        EVP_MAC_free(mac);
        return;
    }
    KovrelIFace *i = iface();
    const auto msg = message(state);
    unsigned char out[32];
    for (auto _ : state) {
        size_t n = 0;
        if constexpr (Layer == 0) {
            mac->init(ctx->algctx, nullptr, 0, nullptr);
            mac->update(ctx->algctx, msg.data(), msg.size());
            mac->final(ctx->algctx, out, &n, sizeof out);
        } else if constexpr (Layer == 1) {
            EVP_MAC_init(ctx, nullptr, 0, nullptr);
            EVP_MAC_update(ctx, msg.data(), msg.size());
            EVP_MAC_final(ctx, out, &n, sizeof out);
        } else {
            i->EVP_MAC_init(i, ctx, nullptr, 0, nullptr);
            i->EVP_MAC_update(i, ctx, msg.data(), msg.size());
            i->EVP_MAC_final(i, ctx, out, &n, sizeof out);
        }
        benchmark::DoNotOptimize(out);
    }
    kvrl_bench::set_throughput(state);
    EVP_MAC_CTX_free(ctx);
    EVP_MAC_free(mac);
}

// AES-128 CTR and GCM: one message from a new IV under a key set once.

constexpr unsigned char kKey[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
// The bytes after the first three are zero. GCM takes the first 12 bytes as its IV, while CTR uses
// all 16 as the initial counter block.
constexpr unsigned char kIv[16] = {9, 8, 7};

template <bool Gcm>
void aes_raw(benchmark::State &state) {
    // The AES routines are chosen by the processor's capabilities, and the key is expanded once,
    // so the loop measures neither step.
    const kvrl::aes::Form &f = kvrl::aes::for_modes(kvrl_cpu_caps());
    AES_KEY key;
    f.set_encrypt_key(kKey, 128, &key);
    GCM128_CONTEXT gcm;
    CRYPTO_gcm128_init(&gcm, &key, f.encrypt);
    auto msg = message(state);
    std::vector<unsigned char> out(msg.size());
    unsigned char tag[16];
    for (auto _ : state) {
        if constexpr (Gcm) {
            // Setting the IV starts a new GCM message under the same key, so it has to come before
            // the encryption, and the tag is taken after the last byte.
            CRYPTO_gcm128_setiv(&gcm, kIv, 12);
            CRYPTO_gcm128_encrypt_ctr32(&gcm, msg.data(), out.data(), msg.size(), f.ctr);
            CRYPTO_gcm128_tag(&gcm, tag, 16);
        } else {
            // The CTR routine advances the counter block it is given, so each message begins from
            // a fresh copy of kIv. With num at 0 there is no leftover keystream, so ecount needs
            // no initial value. The lengths used are whole blocks: 1, 4 and 64.
            unsigned char iv[16], ecount[16];
            unsigned num = 0;
            std::memcpy(iv, kIv, 16);
            if (f.ctr != nullptr) {  // only the bitsliced form has one
                CRYPTO_ctr128_encrypt_ctr32(msg.data(), out.data(), msg.size(), &key, iv, ecount, &num, f.ctr);
            } else {
                CRYPTO_ctr128_encrypt(msg.data(), out.data(), msg.size(), &key, iv, ecount, &num, f.encrypt);
            }
        }
        benchmark::DoNotOptimize(out.data());
        benchmark::DoNotOptimize(tag);
    }
    kvrl_bench::set_throughput(state);
}

using Init = int (*)(void *, const unsigned char *, size_t, const unsigned char *, size_t, const KVRL_PARAM *);
using Update = int (*)(void *, unsigned char *, size_t *, size_t, const unsigned char *, size_t);
using Final = int (*)(void *, unsigned char *, size_t *, size_t);

// Both contexts are set up whatever the layer: pctx straight from the provider's table for layer
// 0, ctx through the envelope for layers 1 and 2. The loop then touches only the one its layer
// uses.
template <bool Gcm, int Layer>  // 0 provider, 1 envelope, 2 entry
void aes_layer(benchmark::State &state) {
    const KVRL_DISPATCH *t = Gcm ? kvrl_aes128gcm_functions : kvrl_aes128ctr_functions;
    const size_t ivlen = Gcm ? 12 : 16;
    EVP_CIPHER *cipher = EVP_CIPHER_fetch(nullptr, Gcm ? "AES-128-GCM" : "AES-128-CTR", nullptr);
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    void *pctx = fn<void *(*)(void *)>(t, KVRL_FUNC_CIPHER_NEWCTX)(nullptr);
    const auto einit = fn<Init>(t, KVRL_FUNC_CIPHER_ENCRYPT_INIT);
    const auto update = fn<Update>(t, KVRL_FUNC_CIPHER_UPDATE);
    const auto final = fn<Final>(t, KVRL_FUNC_CIPHER_FINAL);
    // Both contexts receive the key here, so the inits in the loop can leave it out and pass just
    // the IV. On failure the loop runs no iterations.
    if (cipher == nullptr || ctx == nullptr || EVP_EncryptInit_ex2(ctx, cipher, kKey, kIv, nullptr) != 1 ||
        einit(pctx, kKey, 16, kIv, ivlen, nullptr) != 1) {
        state.SkipWithError("no cipher");
    }
    KovrelIFace *i = iface();
    auto msg = message(state);
    // The 16 spare bytes leave a block of room behind the message for the final call. For a
    // 16-byte message out holds 32, and once the update has written 16 the provider's final is
    // told that 16 remain.
    std::vector<unsigned char> out(msg.size() + 16);
    // The envelope's update takes its length as an int, the provider's as a size_t, hence the
    // separate variable and the different types of n and m in the branches.
    const int inl = static_cast<int>(msg.size());
    for (auto _ : state) {
        if constexpr (Layer == 0) {
            size_t n = 0, m = 0;
            // A null key of length 0 keeps the key schedule, and the IV restarts the counter.
            // Without this call each message would continue from where the last one ended.
            einit(pctx, nullptr, 0, kIv, ivlen, nullptr);
            update(pctx, out.data(), &n, out.size(), msg.data(), msg.size());
            final(pctx, out.data() + n, &m, out.size() - n);
        } else if constexpr (Layer == 1) {
            int n = 0, m = 0;
            EVP_EncryptInit_ex2(ctx, nullptr, nullptr, kIv, nullptr);
            EVP_EncryptUpdate(ctx, out.data(), &n, msg.data(), inl);
            EVP_EncryptFinal_ex(ctx, out.data() + n, &m);
        } else {
            int n = 0, m = 0;
            i->EVP_EncryptInit_ex2(i, ctx, nullptr, nullptr, kIv, nullptr);
            i->EVP_EncryptUpdate(i, ctx, out.data(), &n, msg.data(), inl);
            i->EVP_EncryptFinal_ex(i, ctx, out.data() + n, &m);
        }
        benchmark::DoNotOptimize(out.data());
    }
    kvrl_bench::set_throughput(state);
    // The provider context came from the table's own constructor, so it is released through the
    // same table, apart from the EVP objects.
    fn<void (*)(void *)>(t, KVRL_FUNC_CIPHER_FREECTX)(pctx);
    EVP_CIPHER_CTX_free(ctx);
    EVP_CIPHER_free(cipher);
}

// The template arguments have to agree with the row names: for SHA-256 false is the envelope and
// true the entry, and for the others 0, 1 and 2 are provider, envelope and entry. The 16 names at
// three lengths make 48 rows, with the layers of each algorithm side by side for comparison.
void register_all() {
    add("SHA256/raw", sha256_raw);
    add("SHA256/provider", sha256_provider);
    add("SHA256/envelope", sha256_envelope<false>);
    add("SHA256/entry", sha256_envelope<true>);
    add("HMAC-SHA256/raw", hmac_raw);
    add("HMAC-SHA256/provider", hmac_layer<0>);
    add("HMAC-SHA256/envelope", hmac_layer<1>);
    add("HMAC-SHA256/entry", hmac_layer<2>);
    add("AES-128-CTR/raw", aes_raw<false>);
    add("AES-128-CTR/provider", aes_layer<false, 0>);
    add("AES-128-CTR/envelope", aes_layer<false, 1>);
    add("AES-128-CTR/entry", aes_layer<false, 2>);
    add("AES-128-GCM/raw", aes_raw<true>);
    add("AES-128-GCM/provider", aes_layer<true, 0>);
    add("AES-128-GCM/envelope", aes_layer<true, 1>);
    add("AES-128-GCM/entry", aes_layer<true, 2>);
}

}  // namespace

KVRL_BENCH_MAIN(register_all)
