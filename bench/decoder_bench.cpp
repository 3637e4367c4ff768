// Reading keys through the decoder chain, beside GnuTLS's import of the
// same bytes: an RSA-2048 and a P-256 private key as PKCS#8 PEM, plain and
// encrypted (PBES2 with PBKDF2-SHA256 and AES-256-CBC, as Botan writes it
// with --pbe-millis=1: its iteration count is in the file), and each
// key's SubjectPublicKeyInfo PEM.  One key per iteration, from the bytes
// in memory to a key object and its release:
//
//   Decode/<key>/<form>/kovrel   KVRL_DECODER_CTX_new_for_pkey (input
//                                "PEM", the selection of the form, no
//                                key type), KVRL_DECODER_from_data, the
//                                context and key released
//   Decode/<key>/<form>/gnutls   gnutls_x509_privkey_import2 or
//                                gnutls_pubkey_import, init and deinit
//
// <key> is RSA2048 or P256, <form> p8, p8enc or spki.  The files are the
// decoder tests' fixtures (test/vectors/decoder, made by certtool and
// Botan).
//
//   DecodeCold/<key>/<form>/<implementation>
//                                the same, with the caches evicted before
//                                each key (outside the timed part): 64 MiB
//                                written a byte per cache line, twice the
//                                host's last-level cache, so the code and
//                                the tables of the decoding (the method
//                                store, the cached templates, the curve
//                                tables) come from memory, as for a key
//                                read once among other work; 300 keys a
//                                run (the eviction is not timed but takes
//                                milliseconds).
#include "bench/support.h"

#include <kovrel/decoder.h>
#include <kovrel/err.h>
#include <kovrel/evp.h>
#include <kovrel/pkey.h>

#if defined(KOVREL_BENCH_GNUTLS)
#include <gnutls/abstract.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#endif

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Evicts the caches: a buffer twice the host's last-level cache, a byte
// per 64-byte line written, with the timer paused.
void evict(benchmark::State &state) {
    static std::vector<uint8_t> big(size_t{64} << 20);
    state.PauseTiming();
    for (size_t i = 0; i < big.size(); i += 64) {
        ++big[i];
    }
    benchmark::ClobberMemory();
    state.ResumeTiming();
}

constexpr const char *kPass = "kovrel";

Bytes fixture(const std::string &name) {
    std::ifstream in(std::string(KOVREL_VECTORS_DIR) + "/decoder/" + name, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

struct Input {
    const char *key;
    const char *form;
    const char *file;
    bool pub;
    bool encrypted;
};

constexpr Input kInputs[] = {
    {"RSA2048", "p8", "certtool_rsa_p8.pem", false, false},    {"RSA2048", "p8enc", "botan_rsa_p8enc.pem", false, true},
    {"RSA2048", "spki", "certtool_rsa_spki.pem", true, false}, {"P256", "p8", "certtool_p256_p8.pem", false, false},
    {"P256", "p8enc", "botan_p256_p8enc.pem", false, true},    {"P256", "spki", "certtool_p256_spki.pem", true, false},
};

void kovrel_decode(benchmark::State &state, const Input &in, bool cold) {
    const Bytes pem = fixture(in.file);
    const int selection = in.pub ? KVRL_KEYMGMT_SELECT_PUBLIC_KEY | KVRL_KEYMGMT_SELECT_ALL_PARAMETERS
                                 : KVRL_KEYMGMT_SELECT_KEYPAIR | KVRL_KEYMGMT_SELECT_ALL_PARAMETERS;
    for (auto _ : state) {
        if (cold) {
            evict(state);
        }
        EVP_PKEY *pk = nullptr;
        KVRL_DECODER_CTX *ctx =
            KVRL_DECODER_CTX_new_for_pkey(&pk, "PEM", nullptr, nullptr, selection, nullptr, nullptr);
        if (in.encrypted) {
            KVRL_DECODER_CTX_set_passphrase(ctx, reinterpret_cast<const unsigned char *>(kPass), 6);
        }
        const unsigned char *p = pem.data();
        size_t len = pem.size();
        if (ctx == nullptr || KVRL_DECODER_from_data(ctx, &p, &len) != 1 || pk == nullptr) {
            state.SkipWithError("the decoder chain refused the key");
            KVRL_DECODER_CTX_free(ctx);
            break;
        }
        benchmark::DoNotOptimize(pk);
        EVP_PKEY_release(pk);
        KVRL_DECODER_CTX_free(ctx);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

#if defined(KOVREL_BENCH_GNUTLS)
void gnutls_decode(benchmark::State &state, const Input &in, bool cold) {
    Bytes pem = fixture(in.file);
    const gnutls_datum_t datum = {pem.data(), static_cast<unsigned>(pem.size())};
    for (auto _ : state) {
        if (cold) {
            evict(state);
        }
        int r = 0;
        if (in.pub) {
            gnutls_pubkey_t key = nullptr;
            gnutls_pubkey_init(&key);
            r = gnutls_pubkey_import(key, &datum, GNUTLS_X509_FMT_PEM);
            gnutls_pubkey_deinit(key);
        } else {
            gnutls_x509_privkey_t key = nullptr;
            gnutls_x509_privkey_init(&key);
            r = gnutls_x509_privkey_import2(key, &datum, GNUTLS_X509_FMT_PEM, in.encrypted ? kPass : nullptr, 0);
            gnutls_x509_privkey_deinit(key);
        }
        if (r < 0) {
            state.SkipWithError(gnutls_strerror(r));
            break;
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
#endif

void register_all() {
#if defined(KOVREL_BENCH_GNUTLS)
    gnutls_global_init();
#endif
    // The cold rows run a fixed count of keys unless KVRL_BENCH_ITERATIONS says.
    const auto rows = [](benchmark::internal::Benchmark *b, bool cold) {
        b->Unit(benchmark::kMicrosecond);
        if (cold) {
            b->Iterations(300);
        }
        kvrl_bench::fixed_iterations(b);
    };
    for (const bool cold : {false, true}) {
        for (const Input &in : kInputs) {
            const std::string stem = std::string(cold ? "DecodeCold/" : "Decode/") + in.key + "/" + in.form + "/";
            rows(benchmark::RegisterBenchmark((stem + "kovrel").c_str(), kovrel_decode, in, cold), cold);
#if defined(KOVREL_BENCH_GNUTLS)
            rows(benchmark::RegisterBenchmark((stem + "gnutls").c_str(), gnutls_decode, in, cold), cold);
#endif
        }
    }
}

}  // namespace

KVRL_BENCH_MAIN(register_all)
