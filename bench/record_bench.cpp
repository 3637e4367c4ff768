// The TLS record layer: protecting and opening records over a memory pair
// (16 KiB records with AES-128-GCM and ChaCha20-Poly1305 under TLS 1.3,
// 1 KiB records with AES-128-CBC and HMAC-SHA256 under TLS 1.2), beside
// GnuTLS's gnutls_record_send and gnutls_record_recv over an in-memory
// transport after a PSK handshake (rival `gnutls`).  Throughput counts the
// records' plaintext.  The CbcOpen rows time opening one CBC record whose
// padding is good or bad, short or long: the four should take the same
// time, since a bad padding costs the same MAC as a good one.  The
// kovrel_release rows of the AEAD suites free both layers' buffers
// whenever they empty (mode bit 0x10), as a connection under that bit does.
#include "ssl/record/methods/recmethod_local.h"

#include "bench/support.h"

#include <kovrel/bio.h>
#include <kovrel/evp.h>
#include <kovrel/params.h>

#if defined(KOVREL_BENCH_GNUTLS)
#include <gnutls/gnutls.h>

#include "bench/gnutls_pipe.h"
#endif

#include <cstring>
#include <string>
#include <vector>

namespace {

namespace rec = kvrl::record;

struct Suite {
    const char *name;
    int version;
    const char *cipher;
    const char *digest;
    size_t key_len, iv_len, mac_key_len, tag_len;
    size_t record;
    const char *gnutls_priority;
};

constexpr Suite kSuites[] = {
    {"TLS1.3/AES-128-GCM/16384", 0x0304, "AES-128-GCM", nullptr, 16, 12, 0, 16, 16384,
     "NONE:+VERS-TLS1.3:+AES-128-GCM:+AEAD:+PSK:+GROUP-ALL:+SIGN-ALL"},
    {"TLS1.3/ChaCha20-Poly1305/16384", 0x0304, "ChaCha20-Poly1305", nullptr, 32, 12, 0, 16, 16384,
     "NONE:+VERS-TLS1.3:+CHACHA20-POLY1305:+AEAD:+PSK:+GROUP-ALL:+SIGN-ALL"},
    {"TLS1.2/AES-128-CBC-SHA256/1024", 0x0303, "AES-128-CBC", "SHA256", 16, 16, 32, 0, 1024,
     "NONE:+VERS-TLS1.2:+AES-128-CBC:+SHA256:+PSK:+COMP-NULL:+SIGN-ALL:%NO_ETM"},
};

struct Pair {
    BIO *a = nullptr, *b = nullptr;
    KVRL_RECORD_LAYER *w = nullptr, *r = nullptr;
    EVP_CIPHER *c = nullptr;
    EVP_MD *md = nullptr;

    bool make(const Suite &s) {
        c = EVP_CIPHER_fetch(nullptr, s.cipher, nullptr);
        md = s.digest != nullptr ? EVP_MD_fetch(nullptr, s.digest, nullptr) : nullptr;
        if (c == nullptr || BIO_new_pair(&a, 0, &b, 0) != 1) {
            return false;
        }
        return layer(s, rec::kWrite, a, &w) && layer(s, rec::kRead, b, &r);
    }
    bool layer(const Suite &s, int dir, BIO *bio, KVRL_RECORD_LAYER **out) {
        std::vector<uint8_t> key(s.key_len, 0x11), iv(s.iv_len, 0x22), mackey(s.mac_key_len, 0x33);
        KVRL_PARAM none[] = {KVRL_PARAM_make_end()};
        return kvrl_tls_record_method.new_record_layer(nullptr, nullptr, s.version, dir, dir, rec::kLevelApplication, 0,
                                                       nullptr, 0, nullptr, key.data(), key.size(), iv.data(),
                                                       iv.size(), mackey.data(), mackey.size(), nullptr, c, s.tag_len,
                                                       rec::kMacTypeHmac, md, nullptr, nullptr, nullptr, bio, nullptr,
                                                       0, none, none, nullptr, nullptr, nullptr, out) == rec::kSuccess;
    }
    ~Pair() {
        kvrl_tls_record_method.free(w);
        kvrl_tls_record_method.free(r);
        BIO_free(a);
        BIO_free(b);
        EVP_CIPHER_free(c);
        EVP_MD_free(md);
    }
};

// One record written and read back per iteration; with `release` both
// layers free their buffers whenever they empty (mode bit 0x10).
void kovrel_records(benchmark::State &state, Suite s, bool release) {
    (void)kvrl_bench::opened();
    Pair p;
    if (!p.make(s)) {
        state.SkipWithError("set-up failed");
        return;
    }
    if (release) {
        uint32_t mode = 0x10;
        const KVRL_PARAM options[] = {KVRL_PARAM_make_uint32("mode", &mode), KVRL_PARAM_make_end()};
        if (kvrl_tls_record_method.set_options(p.w, options) != 1 ||
            kvrl_tls_record_method.set_options(p.r, options) != 1) {
            state.SkipWithError("set-up failed");
            return;
        }
    }
    std::vector<uint8_t> data(s.record, 0x5a);
    TLS_WRITE_TEMPLATE t{
        rec::kApplicationData, s.version == 0x0304 ? 0x0303 : s.version, 0, 0, data.data(), data.size()};
    for (auto _ : state) {
        void *h = nullptr;
        int version = 0;
        uint8_t type = 0;
        const unsigned char *got = nullptr;
        size_t len = 0;
        if (kvrl_tls_record_method.write_records(p.w, &t, 1) != rec::kSuccess ||
            kvrl_tls_record_method.read_record(p.r, &h, &version, &type, &got, &len, nullptr, nullptr) !=
                rec::kSuccess ||
            kvrl_tls_record_method.release_record(p.r, h, len) != rec::kSuccess || len != s.record) {
            state.SkipWithError("record failed");
            break;
        }
        benchmark::DoNotOptimize(got);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(s.record));
}

#if defined(KOVREL_BENCH_GNUTLS)
using kvrl_bench::End;
using kvrl_bench::Pipe;

void gnutls_records(benchmark::State &state, Suite s) {
    Pipe c2s, s2c;
    End cend{&s2c, &c2s}, send{&c2s, &s2c};
    gnutls_session_t client = nullptr, server = nullptr;
    gnutls_psk_client_credentials_t ccred = nullptr;
    gnutls_psk_server_credentials_t scred = nullptr;
    static const unsigned char kKey[32] = {1, 2, 3, 4};
    const gnutls_datum_t key{const_cast<unsigned char *>(kKey), sizeof kKey};
    bool ok = gnutls_psk_allocate_client_credentials(&ccred) == 0 &&
              gnutls_psk_set_client_credentials(ccred, "bench", &key, GNUTLS_PSK_KEY_RAW) == 0 &&
              gnutls_psk_allocate_server_credentials(&scred) == 0 && gnutls_init(&client, GNUTLS_CLIENT) == 0 &&
              gnutls_init(&server, GNUTLS_SERVER) == 0;
    gnutls_psk_set_server_credentials_function(scred, [](gnutls_session_t, const char *, gnutls_datum_t *k) {
        k->data = static_cast<unsigned char *>(gnutls_malloc(sizeof kKey));
        std::memcpy(k->data, kKey, sizeof kKey);
        k->size = sizeof kKey;
        return 0;
    });
    for (auto [sess, end] : {std::pair{client, &cend}, std::pair{server, &send}}) {
        ok = ok && gnutls_priority_set_direct(sess, s.gnutls_priority, nullptr) == 0;
        gnutls_transport_set_ptr(sess, end);
        gnutls_transport_set_push_function(sess, kvrl_bench::gnutls_pipe_push);
        gnutls_transport_set_pull_function(sess, kvrl_bench::gnutls_pipe_pull);
    }
    ok = ok && gnutls_credentials_set(client, GNUTLS_CRD_PSK, ccred) == 0 &&
         gnutls_credentials_set(server, GNUTLS_CRD_PSK, scred) == 0;
    int rc = GNUTLS_E_AGAIN, rs = GNUTLS_E_AGAIN;
    for (int i = 0; ok && i < 50 && (rc != 0 || rs != 0); ++i) {
        if (rc != 0) {
            rc = gnutls_handshake(client);
        }
        if (rs != 0) {
            rs = gnutls_handshake(server);
        }
        ok = (rc == 0 || rc == GNUTLS_E_AGAIN) && (rs == 0 || rs == GNUTLS_E_AGAIN);
    }
    if (!ok || rc != 0 || rs != 0) {
        state.SkipWithError("GnuTLS handshake failed");
    } else {
        std::vector<uint8_t> data(s.record, 0x5a), back(s.record);
        for (auto _ : state) {
            if (gnutls_record_send(client, data.data(), data.size()) != static_cast<ssize_t>(s.record) ||
                gnutls_record_recv(server, back.data(), back.size()) != static_cast<ssize_t>(s.record)) {
                state.SkipWithError("GnuTLS record failed");
                break;
            }
            benchmark::DoNotOptimize(back[0]);
        }
        state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(s.record));
    }
    gnutls_deinit(client);
    gnutls_deinit(server);
    gnutls_psk_free_client_credentials(ccred);
    gnutls_psk_free_server_credentials(scred);
}
#endif

// Opening one TLS 1.2 AES-128-CBC HMAC-SHA256 record of 1024 bytes of
// data, its padding good or bad, 16 or 256 bytes long: decryption, padding and MAC removal, the
// MAC and its comparison.  The same record is opened every time (its
// explicit IV makes each record stand alone).
void cbc_open(benchmark::State &state, size_t pad, bool good) {
    (void)kvrl_bench::opened();
    const Suite &s = kSuites[2];
    Pair p;
    if (!p.make(s)) {
        state.SkipWithError("set-up failed");
        return;
    }
    // The plaintext: explicit IV, data, MAC (not checked for a match here:
    // the work is what is timed), padding.
    const size_t data = 1024, mac = 32, total = 16 + data + mac + pad + 1;
    std::vector<uint8_t> plain(total, 0x5a);
    std::memset(plain.data() + 16 + data + mac, static_cast<int>(pad), pad + 1);
    if (!good) {
        plain[16 + data + mac] ^= 1;
    }
    EVP_CIPHER_CTX *enc = EVP_CIPHER_CTX_new();
    std::vector<uint8_t> key(16, 0x11), iv(16, 0x22), record(total);
    int outl = 0;
    EVP_EncryptInit_ex(enc, p.c, nullptr, key.data(), iv.data());
    EVP_CIPHER_CTX_set_padding(enc, 0);
    EVP_EncryptUpdate(enc, record.data(), &outl, plain.data(), static_cast<int>(total));
    EVP_CIPHER_CTX_free(enc);
    std::vector<uint8_t> work(total);
    for (auto _ : state) {
        std::memcpy(work.data(), record.data(), total);
        TLS_RECORD_SLOT r{};
        r.type = rec::kApplicationData;
        r.length = r.received_length = total;
        r.data = r.input = work.data();
        p.r->sequence = 0;
        TLS_RL_MAC_BUFFER macs[1] = {};
        unsigned char computed[32];
        if (tls_1_funcs.cipher(p.r, &r, 1, 0, macs, mac) != 1 || macs[0].mac == nullptr ||
            tls_1_funcs.mac(p.r, &r, computed, 0) != 1) {
            state.SkipWithError("open failed");
            break;
        }
        benchmark::DoNotOptimize(CRYPTO_mem_differ(computed, macs[0].mac, mac));
    }
    state.SetItemsProcessed(int64_t(state.iterations()));
}

void register_all() {
    for (const Suite &s : kSuites) {
        const std::string base = std::string("Record/") + s.name;
        kvrl_bench::fixed_iterations(
            benchmark::RegisterBenchmark((base + "/kovrel").c_str(), kovrel_records, s, false));
        if (s.tag_len != 0) {
            kvrl_bench::fixed_iterations(
                benchmark::RegisterBenchmark((base + "/kovrel_release").c_str(), kovrel_records, s, true));
        }
#if defined(KOVREL_BENCH_GNUTLS)
        kvrl_bench::fixed_iterations(benchmark::RegisterBenchmark((base + "/gnutls").c_str(), gnutls_records, s));
#endif
    }
    for (size_t pad : {size_t{15}, size_t{255}}) {
        for (bool good : {true, false}) {
            const std::string name = "CbcOpen/pad" + std::to_string(pad) + (good ? "/good" : "/bad");
            kvrl_bench::fixed_iterations(benchmark::RegisterBenchmark(name.c_str(), cbc_open, pad, good));
        }
    }
}

}  // namespace

int main(int argc, char **argv) {
    kvrl_bench::matched_gnutls(argv);
    return kvrl_bench::main(argc, argv, register_all);
}
