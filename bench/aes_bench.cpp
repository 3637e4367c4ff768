// AES-128 and AES-256: CBC encryption, CBC decryption, CTR and GCM
// sealing, for each form of the block cipher in kvrl::aes::kForms (the
// bulk paths: the form's CBC routine, its CTR routine through
// CRYPTO_ctr128_encrypt_ctr32 and CRYPTO_gcm128_encrypt_ctr32), over 16,
// 1024 and 16384-byte inputs.  A form the processor lacks is reported as
// skipped.  Rivals where the build found them, on the units our forms use
// (bench/support.h): Nettle (its table AES; PCLMULQDQ for GHASH) and Botan
// (SSSE3, so its vector-permute AES, and CLMUL).  GHASH alone, the 4-bit
// table method, over the same lengths (`GHASH/table/<bytes>`).
#include "internal/aes.h"
#include "internal/cpu.h"
#include "internal/modes.h"

#include "bench/support.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#if defined(KOVREL_BENCH_NETTLE)
#include <nettle/aes.h>
#include <nettle/cbc.h>
#include <nettle/ctr.h>
#include <nettle/gcm.h>
#include <unistd.h>
#endif
#if defined(KOVREL_BENCH_BOTAN)
#define BOTAN_NO_DEPRECATED_WARNINGS 1  // cpuid.h is public in Botan 2 but marked as becoming internal
#include <botan/cipher_mode.h>
#include <botan/cpuid.h>
#include <botan/stream_cipher.h>
#endif

namespace {

using kvrl::aes::Form;

// Serves both key sizes: a 128-bit schedule reads the first 16 bytes and a 256-bit one all 32, of
// which those after the 17th are zero. bm_ghash also passes it as the hash key its table is built
// from.
constexpr unsigned char kKey[32] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17};
// CBC and CTR take all 16 bytes, GCM the first 12. Functions that advance the IV get a local copy,
// since this one is constant.
constexpr unsigned char kIv[16] = {9, 8, 7};

enum class Op { CbcEncrypt, CbcDecrypt, Ctr, Gcm };

// One operation and the middle part of its benchmark name: "CTR" at 128 bits becomes
// `AES128_CTR/<form>`.
struct Case {
    const char *name;
    Op op;
};
constexpr Case kOps[] = {
    {"CBC_encrypt", Op::CbcEncrypt},
    {"CBC_decrypt", Op::CbcDecrypt},
    {"CTR", Op::Ctr},
    {"GCM_seal", Op::Gcm},
};

// Works in place on one buffer, so each pass takes the previous pass's output as its input. Key
// set-up happens before the loop and is not timed. iv is not reset between passes either: CBC and
// CTR carry on from where the last pass left it, while GCM starts a new message each time.
void bm_form(benchmark::State &state, const Form *f, Op op, int bits) {
    // Must come before any call through f, whose routines may use instructions this processor
    // lacks.
    if (!kvrl_bench::runnable(state, *f)) {
        return;
    }
    const size_t len = size_t(state.range(0));
    // CBC decryption is the one operation here that needs the decryption schedule; CTR and GCM run
    // the block cipher forwards.
    AES_KEY key;
    (op == Op::CbcDecrypt ? f->set_decrypt_key : f->set_encrypt_key)(kKey, bits, &key);
    std::vector<unsigned char> buf(len, 0x5A);
    unsigned char iv[16], ecount[16], tag[16];
    std::memcpy(iv, kIv, 16);
    // Counts the bytes of ecount already used up. The lengths are whole blocks (1024 bytes are
    // 64), so it stays 0 between calls and ecount needs no initial value.
    unsigned num = 0;
    GCM128_CONTEXT gcm;
    CRYPTO_gcm128_init(&gcm, &key, f->encrypt);
    for (auto _ : state) {
        switch (op) {
        case Op::CbcEncrypt:
        case Op::CbcDecrypt:
            // The last argument gives the direction, 1 to encrypt and 0 to decrypt, and must agree
            // with the schedule chosen above.
            f->cbc(buf.data(), buf.data(), len, &key, iv, op == Op::CbcEncrypt ? 1 : 0);
            break;
        case Op::Ctr:
            // Only the bitsliced form has a counter routine.
            if (f->ctr != nullptr) {
                CRYPTO_ctr128_encrypt_ctr32(buf.data(), buf.data(), len, &key, iv, ecount, &num, f->ctr);
            } else {
                CRYPTO_ctr128_encrypt(buf.data(), buf.data(), len, &key, iv, ecount, &num, f->encrypt);
            }
            break;
        case Op::Gcm:
        default:
            // Setting the IV again starts a new message, so one iteration is a complete seal: IV,
            // data and tag.
            CRYPTO_gcm128_setiv(&gcm, kIv, 12);
            CRYPTO_gcm128_encrypt_ctr32(&gcm, buf.data(), buf.data(), len, f->ctr);
            // The tag is not read afterwards, but computing it puts the closing hash step into the
            // measured time.
            CRYPTO_gcm128_tag(&gcm, tag, 16);
            break;
        }
        benchmark::DoNotOptimize(buf.data());
    }
    kvrl_bench::set_throughput(state);
}

// The hash of a whole message on a key's table, as GCM's bulk path runs it.
void bm_ghash(benchmark::State &state) {
    const size_t len = size_t(state.range(0));
    std::vector<unsigned char> buf(len, 0x5A);
    // One entry for each value of a 4-bit index, each a 128-bit multiple of the hash key held as
    // two 64-bit words.
    uint64_t table[16][2];
    // The running hash. It starts at zero and is carried from one iteration to the next, so each
    // call depends on the one before.
    unsigned char xi[16] = {};
    kvrl_gcm_init_4bit(table, kKey);
    for (auto _ : state) {
        kvrl_gcm_ghash_4bit(xi, table, buf.data(), len);
        benchmark::DoNotOptimize(xi);
    }
    kvrl_bench::set_throughput(state);
}

#if defined(KOVREL_BENCH_NETTLE)
// Nettle with its AES functions of the key size.
template <class Ctx, class Gcm>
struct NettleAes {
    // The typed context parameters make the compiler reject a table that mixes 128-bit and 256-bit
    // functions. Nettle's data functions take the length first, then the destination, then the
    // source.
    void (*set_enc)(Ctx *, const uint8_t *);
    void (*set_dec)(Ctx *, const uint8_t *);
    void (*enc)(const Ctx *, size_t, uint8_t *, const uint8_t *);
    void (*dec)(const Ctx *, size_t, uint8_t *, const uint8_t *);
    void (*gcm_key)(Gcm *, const uint8_t *);
    void (*gcm_iv)(Gcm *, size_t, const uint8_t *);
    void (*gcm_enc)(Gcm *, size_t, uint8_t *, const uint8_t *);
    void (*gcm_digest)(Gcm *, size_t, uint8_t *);
};
// Initialised by position, so the entries must keep the order of the fields in NettleAes.
constexpr NettleAes<aes128_ctx, gcm_aes128_ctx> kNettle128 = {
    aes128_set_encrypt_key, aes128_set_decrypt_key, aes128_encrypt,     aes128_decrypt,
    gcm_aes128_set_key,     gcm_aes128_set_iv,      gcm_aes128_encrypt, gcm_aes128_digest};
constexpr NettleAes<aes256_ctx, gcm_aes256_ctx> kNettle256 = {
    aes256_set_encrypt_key, aes256_set_decrypt_key, aes256_encrypt,     aes256_decrypt,
    gcm_aes256_set_key,     gcm_aes256_set_iv,      gcm_aes256_encrypt, gcm_aes256_digest};

// The Nettle counterpart of bm_form: the same key, IV, fill byte and in-place buffer, with both
// key set-ups outside the timed loop. The GCM context holds its own key schedule, so aes serves
// CBC and CTR alone.
template <class Ctx, class Gcm>
void nettle_run(benchmark::State &state, const NettleAes<Ctx, Gcm> &n, Op op) {
    const size_t len = size_t(state.range(0));
    std::vector<unsigned char> buf(len, 0x5A);
    unsigned char iv[16], tag[16];
    std::memcpy(iv, kIv, 16);
    Ctx aes;
    Gcm gcm;
    (op == Op::CbcDecrypt ? n.set_dec : n.set_enc)(&aes, kKey);
    n.gcm_key(&gcm, kKey);
    // Nettle's generic CBC and CTR functions take a block function with an untyped context, hence
    // the casts. The context passed beside it must be the one the function was written for.
    const auto enc = reinterpret_cast<nettle_cipher_func *>(n.enc);
    const auto dec = reinterpret_cast<nettle_cipher_func *>(n.dec);
    for (auto _ : state) {
        switch (op) {
        case Op::CbcEncrypt:
            cbc_encrypt(&aes, enc, 16, iv, len, buf.data(), buf.data());
            break;
        case Op::CbcDecrypt:
            cbc_decrypt(&aes, dec, 16, iv, len, buf.data(), buf.data());
            break;
        case Op::Ctr:
            ctr_crypt(&aes, enc, 16, iv, len, buf.data(), buf.data());
            break;
        case Op::Gcm:
        default:
            n.gcm_iv(&gcm, 12, kIv);
            n.gcm_enc(&gcm, len, buf.data(), buf.data());
            n.gcm_digest(&gcm, 16, tag);
            break;
        }
        benchmark::DoNotOptimize(buf.data());
    }
    kvrl_bench::set_throughput(state);
}

// Turns the run-time key size into a choice of template instance; a value other than 128 runs
// AES-256.
void bm_nettle(benchmark::State &state, Op op, int bits) {
    if (bits == 128) {
        nettle_run(state, kNettle128, op);
    } else {
        nettle_run(state, kNettle256, op);
    }
}
#endif

#if defined(KOVREL_BENCH_BOTAN)
// Botan offers CTR as a stream cipher and CBC and GCM as cipher modes, so there are two separate
// loops.
void bm_botan(benchmark::State &state, Op op, int bits) {
    const size_t len = size_t(state.range(0));
    const std::string aes = "AES-" + std::to_string(bits);
    Botan::secure_vector<uint8_t> buf(len, 0x5A);
    if (op == Op::Ctr) {
        auto c = Botan::StreamCipher::create_or_throw("CTR-BE(" + aes + ")");
        c->set_key(kKey, size_t(bits / 8));
        // Set once, so the key stream runs on across iterations, as the counter does in bm_form.
        c->set_iv(kIv, 16);
        for (auto _ : state) {
            c->cipher1(buf.data(), len);
            benchmark::DoNotOptimize(buf.data());
        }
    } else {
        const bool dec = op == Op::CbcDecrypt;
        // Gives names such as `AES-128/GCM` or `AES-128/CBC/NoPadding`. Without padding, CBC
        // output is as long as its input and the buffer keeps its size.
        auto m = Botan::Cipher_Mode::create_or_throw(aes + (op == Op::Gcm ? "/GCM" : "/CBC/NoPadding"),
                                                     dec ? Botan::DECRYPTION : Botan::ENCRYPTION);
        m->set_key(kKey, size_t(bits / 8));
        const size_t ivlen = op == Op::Gcm ? 12 : 16;
        for (auto _ : state) {
            // Starts a message from kIv in each pass, for CBC as well, where bm_form chains on
            // instead.
            m->start(kIv, ivlen);
            if (op == Op::Gcm) {
                m->finish(buf);  // appends the tag
                // Drops the 16 tag bytes, 1040 back to 1024 for example; otherwise the next
                // message would include them and grow on every pass.
                buf.resize(len);
            } else {
                // The lengths are whole blocks, so process handles the entire buffer in place and
                // no finish call is needed.
                m->process(buf.data(), len);
            }
            benchmark::DoNotOptimize(buf.data());
        }
    }
    kvrl_bench::set_throughput(state);
}

#endif

// The forms and rivals of one operation and key size are registered one after another, so their
// results stand together in the report.
void register_all() {
    for (int bits : {128, 256}) {
        const std::string aes = "AES" + std::to_string(bits) + "_";
        for (const Case &c : kOps) {
            for (const Form &f : kvrl::aes::kForms) {
                // f is a reference, so &f points into the kForms table and is still valid when the
                // benchmark runs after this function has returned.
                kvrl_bench::add(aes + c.name + "/" + f.name, bm_form, &f, c.op, bits);
            }
#if defined(KOVREL_BENCH_NETTLE)
            kvrl_bench::add(aes + c.name + "/nettle", bm_nettle, c.op, bits);
#endif
#if defined(KOVREL_BENCH_BOTAN)
            kvrl_bench::add(aes + c.name + "/botan", bm_botan, c.op, bits);
#endif
        }
    }
    kvrl_bench::add("GHASH/table", bm_ghash);
}

}  // namespace

KVRL_BENCH_MAIN(register_all)
