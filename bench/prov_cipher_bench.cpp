// The provider ciphers through their dispatch tables and through the
// envelope layer (EVP_CIPHER_CTX over the fetched method): one
// initialisation (key and IV), one update over the message and the final
// per iteration, on one context made beforehand, so that the fixed cost of
// a message at 16 bytes and the overhead over the raw modes (aes_bench,
// chacha20_poly1305_bench) at 16 KiB show.
#include "bench/support.h"

#include <kovrel/core.h>
#include <kovrel/evp.h>

#include "internal/chacha.h"
#include "internal/dispatch_table.h"
#include "internal/endian.h"
#include "internal/poly1305.h"
#include "providers/implementations/include/cipher_tables.h"

#include <vector>

namespace {

using Init = int (*)(void *, const unsigned char *, size_t, const unsigned char *, size_t, const KVRL_PARAM *);
using Update = int (*)(void *, unsigned char *, size_t *, size_t, const unsigned char *, size_t);
using Final = int (*)(void *, unsigned char *, size_t *, size_t);

// Looks up the entry with this function id in a dispatch table and casts it to F. The cast checks
// nothing, so each caller must pair the id with the signature the provider implements under it.
template <class F>
F fn(const KVRL_DISPATCH *t, int id) {
    return reinterpret_cast<F>(kvrl::dispatch::find(t, id));
}

// One row drives both BM_Provider and BM_Envelope, so table and name must denote the same
// algorithm, or the two results can't be compared.
struct Cipher {
    const KVRL_DISPATCH *table;
    size_t keylen, ivlen;
    const char *name;  // for the envelope's fetch
};

void BM_Provider(benchmark::State &state, const Cipher *c) {
    void *ctx = fn<void *(*)(void *)>(c->table, KVRL_FUNC_CIPHER_NEWCTX)(nullptr);
    const auto einit = fn<Init>(c->table, KVRL_FUNC_CIPHER_ENCRYPT_INIT);
    const auto update = fn<Update>(c->table, KVRL_FUNC_CIPHER_UPDATE);
    const auto final = fn<Final>(c->table, KVRL_FUNC_CIPHER_FINAL);
    const std::vector<unsigned char> key(c->keylen, 0x42), iv(c->ivlen, 0x24);
    // The 32 spare bytes leave room for what the final adds: a 16-byte message with a full block
    // of padding takes 32 bytes, and out has 48.
    std::vector<unsigned char> msg(static_cast<size_t>(state.range(0)), 0x5A), out(msg.size() + 32);
    for (auto _ : state) {
        size_t n = 0, m = 0;
        // Passing the key again each time puts the key setup inside the timed work. The final
        // writes behind the n bytes of the update and is told only the room left: with n = 16 and
        // out of 48 bytes, 32.
        if (einit(ctx, key.data(), key.size(), iv.data(), iv.size(), nullptr) != 1 ||
            update(ctx, out.data(), &n, out.size(), msg.data(), msg.size()) != 1 ||
            final(ctx, out.data() + n, &m, out.size() - n) != 1) {
            // SkipWithError doesn't leave the loop by itself, hence the break; the context is
            // still freed below.
            state.SkipWithError("cipher failed");
            break;
        }
        benchmark::DoNotOptimize(out.data());
    }
    kvrl_bench::set_throughput(state);
    fn<void (*)(void *)>(c->table, KVRL_FUNC_CIPHER_FREECTX)(ctx);
}

void BM_Envelope(benchmark::State &state, const Cipher *c) {
    EVP_CIPHER *cipher = EVP_CIPHER_fetch(nullptr, c->name, nullptr);
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    const std::vector<unsigned char> key(c->keylen, 0x42), iv(c->ivlen, 0x24);
    std::vector<unsigned char> msg(static_cast<size_t>(state.range(0)), 0x5A), out(msg.size() + 32);
    // Binds the cipher to the context without key or IV, so that the loop can pass a null cipher
    // and time only the keyed initialisation. After an error here the loop body runs zero times
    // and control falls through to the frees.
    if (cipher == nullptr || ctx == nullptr || EVP_EncryptInit_ex2(ctx, cipher, nullptr, nullptr, nullptr) != 1) {
        state.SkipWithError("no cipher");
    }
    for (auto _ : state) {
        int n = 0, m = 0;
        // No lengths are passed here, unlike in BM_Provider: keylen and ivlen must cover what the
        // cipher reads.
        if (EVP_EncryptInit_ex2(ctx, nullptr, key.data(), iv.data(), nullptr) != 1 ||
            EVP_EncryptUpdate(ctx, out.data(), &n, msg.data(), static_cast<int>(msg.size())) != 1 ||
            EVP_EncryptFinal_ex(ctx, out.data() + n, &m) != 1) {
            state.SkipWithError("cipher failed");
            break;
        }
        benchmark::DoNotOptimize(out.data());
    }
    kvrl_bench::set_throughput(state);
    EVP_CIPHER_CTX_free(ctx);
    EVP_CIPHER_free(cipher);
}

// The raw primitives as the provider runs them (RFC 8439 2.8: the one-time
// key from block 0, the text from block 1, Poly1305 over the ciphertext,
// its padding and the lengths), so that the provider's overhead shows
// within one run.
void BM_RawChaCha20Poly1305(benchmark::State &state) {
    // Every byte of a word is equal, so these match the 0x42 and 0x24 bytes of BM_Provider
    // whatever the byte order.
    uint32_t key[8], nonce[3];
    for (int i = 0; i < 8; ++i) {
        key[i] = 0x42424242u;
    }
    for (int i = 0; i < 3; ++i) {
        nonce[i] = 0x24242424u;
    }
    std::vector<unsigned char> msg(static_cast<size_t>(state.range(0)), 0x5A), out(msg.size());
    // Serves both as the input that yields bare keystream and as the Poly1305 padding, which needs
    // at most 15 bytes.
    static constexpr unsigned char kZeros[64] = {};
    unsigned char tag[16];
    for (auto _ : state) {
        // Rebuilt for each message, because the block number in word 0 changes below.
        uint32_t counter[4] = {0, nonce[0], nonce[1], nonce[2]};
        unsigned char otk[64];
        kvrl_chacha20_ctr32(otk, kZeros, sizeof otk, key, counter);
        counter[0] = 1;
        kvrl_chacha20_ctr32(out.data(), msg.data(), msg.size(), key, counter);
        POLY1305_CTX mac;
        kvrl_poly1305_init(&mac, otk);
        kvrl_poly1305_update(&mac, out.data(), out.size());
        // The outer remainder turns a pad of 16 into 0: 16384 bytes need none, 20 bytes need 12.
        kvrl_poly1305_update(&mac, kZeros, (16 - out.size() % 16) % 16);
        unsigned char lens[16];
        // No associated data is fed in, so its length is 0 and the ciphertext's follows.
        kvrl::store_le64(lens, 0);
        kvrl::store_le64(lens + 8, out.size());
        kvrl_poly1305_update(&mac, lens, sizeof lens);
        kvrl_poly1305_final(&mac, tag);
        benchmark::DoNotOptimize(tag);
    }
    kvrl_bench::set_throughput(state);
}

// The benchmarks receive pointers to these objects, which therefore have static storage.
const Cipher kAes128Gcm{kvrl_aes128gcm_functions, 16, 12, "AES-128-GCM"};
const Cipher kAes256Gcm{kvrl_aes256gcm_functions, 32, 12, "AES-256-GCM"};
const Cipher kAes128Cbc{kvrl_aes128cbc_functions, 16, 16, "AES-128-CBC"};
const Cipher kAes128Ctr{kvrl_aes128ctr_functions, 16, 16, "AES-128-CTR"};
const Cipher kChaCha20Poly1305{kvrl_chacha20_poly1305_functions, 32, 12, "ChaCha20-Poly1305"};

void register_all() {
    using kvrl_bench::add;
    add("Provider/AES-128-GCM", BM_Provider, &kAes128Gcm);
    add("Provider/AES-256-GCM", BM_Provider, &kAes256Gcm);
    add("Provider/AES-128-CBC", BM_Provider, &kAes128Cbc);
    add("Provider/AES-128-CTR", BM_Provider, &kAes128Ctr);
    add("Raw/ChaCha20-Poly1305", BM_RawChaCha20Poly1305);
    add("Provider/ChaCha20-Poly1305", BM_Provider, &kChaCha20Poly1305);
    add("Envelope/AES-128-GCM", BM_Envelope, &kAes128Gcm);
    add("Envelope/AES-256-GCM", BM_Envelope, &kAes256Gcm);
    add("Envelope/AES-128-CBC", BM_Envelope, &kAes128Cbc);
    add("Envelope/AES-128-CTR", BM_Envelope, &kAes128Ctr);
    add("Envelope/ChaCha20-Poly1305", BM_Envelope, &kChaCha20Poly1305);
}

}  // namespace

KVRL_BENCH_MAIN(register_all)
