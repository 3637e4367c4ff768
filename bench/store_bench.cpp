// Loading a file store of 100 private keys (PKCS#8 PEM files of RSA-2048,
// P-256, P-384 and Ed25519 keys that certtool wrote, in turn) beside
// GnuTLS's import of the same files.
//
// Store/directory/100: one iteration opens the directory as a store, takes
// the 100 names and loads the key of each through its own store context.
// Store/bundle/100: the same 100 keys from one file through one context
// (what a store costs beyond the keys: its decoder chain, made once per
// opened file).
// GnuTLS/import/100: one iteration reads each file and imports it with
// gnutls_x509_privkey_import2 (PEM, no passphrase).  Both parse the same
// PEM and PKCS#8 and check nothing more than their import does.
#include "bench/support.h"

#include <kovrel/err.h>
#include <kovrel/pkey.h>
#include <kovrel/store.h>

#if defined(KOVREL_BENCH_GNUTLS)
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#endif

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

constexpr int kKeys = 100;
constexpr const char *kFixtures[] = {"certtool_rsa_p8.pem", "certtool_p256_p8.pem", "certtool_p384_p8.pem",
                                     "certtool_ed25519_p8.pem"};

std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The directory of the 100 key files, made once, removed at exit.
struct KeyDir {
    std::string dir;
    std::vector<std::string> files;
    std::string bundle;  // all of them in one file
    KeyDir() {
        char tmpl[] = "/tmp/kovrel-store-bench-XXXXXX";
        if (mkdtemp(tmpl) == nullptr) {
            return;
        }
        dir = tmpl;
        std::string all;
        for (int i = 0; i < kKeys; ++i) {
            const std::string key =
                read_file(std::string(KOVREL_SOURCE_DIR "/test/vectors/decoder/") + kFixtures[i % 4]);
            const std::string path = dir + "/key" + std::to_string(i) + ".pem";
            std::ofstream(path, std::ios::binary) << key;
            files.push_back(path);
            all += key;
        }
        bundle = dir + "/bundle.pem.all";
        std::ofstream(bundle, std::ios::binary) << all;
    }
    ~KeyDir() {
        for (const std::string &f : files) {
            std::remove(f.c_str());
        }
        std::remove(bundle.c_str());
        if (!dir.empty()) {
            rmdir(dir.c_str());
        }
    }
};

KeyDir &keys() {
    static KeyDir k;
    return k;
}

int load_file(const char *path);

// One store: every key of every name the directory gives.
int load_directory(const char *dir) {
    KVRL_STORE_CTX *names = KVRL_STORE_open(dir, nullptr, nullptr, nullptr, nullptr);
    int loaded = 0;
    while (names != nullptr && !KVRL_STORE_eof(names)) {
        KVRL_STORE_INFO *name = KVRL_STORE_load(names);
        if (name == nullptr) {
            continue;
        }
        const char *uri = KVRL_STORE_INFO_get0_NAME(name);
        if (std::strstr(uri, ".all") == nullptr) {
            loaded += load_file(uri);
        }
        KVRL_STORE_INFO_free(name);
    }
    KVRL_STORE_close(names);
    return loaded;
}

int load_file(const char *path) {
    KVRL_STORE_CTX *file = KVRL_STORE_open(path, nullptr, nullptr, nullptr, nullptr);
    int loaded = 0;
    while (file != nullptr && !KVRL_STORE_eof(file)) {
        KVRL_STORE_INFO *key = KVRL_STORE_load(file);
        loaded += KVRL_STORE_INFO_get0_PKEY(key) != nullptr ? 1 : 0;
        KVRL_STORE_INFO_free(key);
    }
    KVRL_STORE_close(file);
    return loaded;
}

void BM_StoreBundle(benchmark::State &state) {
    const KeyDir &k = keys();
    for (auto _ : state) {
        if (load_file(k.bundle.c_str()) != kKeys) {
            state.SkipWithError("not every key loaded");
            break;
        }
    }
    ERR_clear_all();
    state.SetItemsProcessed(state.iterations() * kKeys);
}

void BM_StoreDirectory(benchmark::State &state) {
    const KeyDir &k = keys();
    for (auto _ : state) {
        if (load_directory(k.dir.c_str()) != kKeys) {
            state.SkipWithError("not every key loaded");
            break;
        }
    }
    ERR_clear_all();
    state.SetItemsProcessed(state.iterations() * kKeys);
}

#if defined(KOVREL_BENCH_GNUTLS)
void BM_GnuTLSImport(benchmark::State &state) {
    const KeyDir &k = keys();
    for (auto _ : state) {
        int loaded = 0;
        for (const std::string &f : k.files) {
            std::string pem = read_file(f);
            gnutls_datum_t d{reinterpret_cast<unsigned char *>(pem.data()), static_cast<unsigned>(pem.size())};
            gnutls_x509_privkey_t key;
            gnutls_x509_privkey_init(&key);
            loaded += gnutls_x509_privkey_import2(key, &d, GNUTLS_X509_FMT_PEM, nullptr, 0) == 0 ? 1 : 0;
            gnutls_x509_privkey_deinit(key);
        }
        if (loaded != kKeys) {
            state.SkipWithError("GnuTLS did not import every key");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations() * kKeys);
}
#endif

void register_all() {
    kvrl_bench::fixed_iterations(
        benchmark::RegisterBenchmark("Store/directory/100", BM_StoreDirectory)->Unit(benchmark::kMillisecond));
    kvrl_bench::fixed_iterations(
        benchmark::RegisterBenchmark("Store/bundle/100", BM_StoreBundle)->Unit(benchmark::kMillisecond));
#if defined(KOVREL_BENCH_GNUTLS)
    kvrl_bench::fixed_iterations(
        benchmark::RegisterBenchmark("GnuTLS/import/100", BM_GnuTLSImport)->Unit(benchmark::kMillisecond));
#endif
}

}  // namespace

KVRL_BENCH_MAIN(register_all)
