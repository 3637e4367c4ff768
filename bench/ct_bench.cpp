// Certificate transparency: SCT_LIST_validate of a three-SCT list over
// Google's certificate of the sct.rs vectors (its two real SCTs from the
// P-256 Google Pilot and Symantec logs, and one made here from Botan's
// RSA-2048 test key as a third log), and o2i_SCT_LIST of that list.  No
// library on this machine validates SCTs, so there is no rival.
#include "bench/support.h"

#include <kovrel/ct.h>
#include <kovrel/evp.h>
#include <kovrel/pkey.h>
#include <kovrel/x509.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

// The name is relative to the vectors directory. A missing file gives an empty vector, and the
// fixture fails at a later step.
Bytes read_file(const std::string &name) {
    std::ifstream in(std::string(KOVREL_BENCH_VECTORS) + "/" + name, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Appends the low n bytes of v, most significant first, and drops higher ones: v = 0x0102 with n =
// 3 gives 00 01 02. n may be at most 8, the width of v.
void put_be(Bytes &b, uint64_t v, int n) {
    for (int i = n - 1; i >= 0; --i) {
        b.push_back(static_cast<unsigned char>(v >> (8 * i)));
    }
}

// A 16-bit length and the bytes (made in place: growing a two-byte vector
// by an insert trips GCC 12's bounds warning).
Bytes prefixed(const Bytes &b) {
    Bytes out(2 + b.size());
    // Two bytes hold lengths up to 65,535, so b must not be longer. A size of 303 is written as 01
    // 2F.
    out[0] = static_cast<unsigned char>(b.size() >> 8);
    out[1] = static_cast<unsigned char>(b.size());
    std::copy(b.begin(), b.end(), out.begin() + 2);
    return out;
}

constexpr uint64_t kTime = 1499619463644ULL;  // when the vectors check Google's SCTs
constexpr unsigned char kP256Prefix[] = {0x30, 0x59, 0x30, 0x13, 0x06, 0x07, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x02, 0x01,
                                         0x06, 0x08, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x03, 0x01, 0x07, 0x03, 0x42, 0x00};

// Everything is built once in the constructor and then only read by the benchmarks. ok stays false
// unless every step succeeds, including a trial validation; an early return still leaves an object
// whose destructor releases what was made.
struct Fixture {
    X509 *cert = nullptr;
    CTLOG_STORE *store = nullptr;
    CT_POLICY_CTX *policy = nullptr;
    Bytes list;  // the TLS form of the three SCTs
    bool ok = false;

    Fixture() {
        const Bytes der = read_file("ct/google-cert.bin");
        const unsigned char *p = der.data();
        cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
        store = CTLOG_STORE_new();
        policy = CT_POLICY_CTX_new();
        // The null checks come first, since add_point_log uses store.
        if (cert == nullptr || store == nullptr || policy == nullptr || !add_point_log("ct/google-pilot-pubkey.bin") ||
            !add_point_log("ct/symantec-log-pubkey.bin")) {
            return;
        }
        // Gets the file's own DER bytes, because the signature must cover exactly the certificate
        // that is validated later.
        const Bytes rsa_sct = rsa_log_sct(der);
        if (rsa_sct.empty()) {
            return;
        }
        // Each SCT has its own two-byte length, and the joined result gets one more below. The RSA
        // one is 303 bytes: 1 version, 32 log id, 8 time, 2 extension length, 2 algorithms, 2
        // signature length and 256 signature.
        const Bytes body = [&] {
            Bytes b = prefixed(read_file("ct/google-sct0.bin"));
            const Bytes s1 = prefixed(read_file("ct/google-sct1.bin")), s2 = prefixed(rsa_sct);
            b.insert(b.end(), s1.begin(), s1.end());
            b.insert(b.end(), s2.begin(), s2.end());
            return b;
        }();
        list = prefixed(body);
        CT_POLICY_CTX_set1_cert(policy, cert);
        CT_POLICY_CTX_set0_log_store(policy, store);
        CT_POLICY_CTX_set_time(policy, kTime);
        // A trial run of what the benchmarks do: without it, a bad SCT would go unnoticed and the
        // time of a failing validation would be reported.
        KOVREL_SK *scts = decode();
        ok = scts != nullptr && KOVREL_sk_count(scts) == 3 && SCT_LIST_validate(scts, policy) == 1;
        SCT_LIST_free(scts);
    }
    ~Fixture() {
        // The policy refers to the store, so it goes first and the store outlives it.
        CT_POLICY_CTX_free(policy);
        CTLOG_STORE_free(store);
        X509_free(cert);
    }
    Fixture(const Fixture &) = delete;
    Fixture &operator=(const Fixture &) = delete;

    // The vector holds only the bare curve point. Putting kP256Prefix in front turns it into a
    // full public key structure that d2i_PUBKEY can read. The file name doubles as the log's name.
    bool add_point_log(const char *file) {
        Bytes spki(kP256Prefix, kP256Prefix + sizeof kP256Prefix);
        const Bytes point = read_file(file);
        spki.insert(spki.end(), point.begin(), point.end());
        const unsigned char *p = spki.data();
        EVP_PKEY *key = d2i_PUBKEY(nullptr, &p, static_cast<long>(spki.size()));
        CTLOG *log = key != nullptr ? CTLOG_new(key, file) : nullptr;
        return log != nullptr && CTLOG_STORE_add0_log(store, log) == 1;
    }

    // An SCT over the certificate as an X.509 entry from a log whose key
    // is Botan's RSA-2048 test key; the log joins the store.
    Bytes rsa_log_sct(const Bytes &cert_der) {
        const Bytes pk8 = read_file("spki_pkcs8/botan_rsa_pkcs8.der");
        const unsigned char *p = pk8.data();
        EVP_PKEY *key = d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(pk8.size()));
        // Two references are needed: one goes to the log, the other stays with this function for
        // signing and is released before it returns.
        if (key == nullptr || EVP_PKEY_add_ref(key) != 1) {
            return {};
        }
        CTLOG *log = CTLOG_new(key, "RSA-2048");
        if (log == nullptr || CTLOG_STORE_add0_log(store, log) != 1) {
            EVP_PKEY_release(key);
            return {};
        }
        // The bytes the signature covers: version and signature type, time, entry type, the
        // certificate with a three-byte length, and an empty extension field. That is the
        // certificate's size plus 17.
        Bytes tbs{0, 0};
        // One second (1000 ms) before the policy's time, so that the SCT does not lie in the
        // future when it is validated.
        put_be(tbs, kTime - 1000, 8);
        put_be(tbs, 0, 2);
        put_be(tbs, cert_der.size(), 3);
        tbs.insert(tbs.end(), cert_der.begin(), cert_der.end());
        put_be(tbs, 0, 2);
        EVP_MD_CTX *md = EVP_MD_CTX_new();
        // More room than needed: siglen enters as 512 and comes back as 256 for an RSA-2048 key,
        // and the vector is cut to that below.
        Bytes sig(512);
        size_t siglen = sig.size();
        const bool signed_ok =
            md != nullptr && EVP_DigestSignInit_by_name(md, nullptr, "SHA2-256", nullptr, nullptr, key, nullptr) == 1 &&
            EVP_DigestSign(md, sig.data(), &siglen, tbs.data(), tbs.size()) == 1;
        EVP_MD_CTX_free(md);
        EVP_PKEY_release(key);
        if (!signed_ok) {
            return {};
        }
        sig.resize(siglen);
        // id is borrowed from the log, which the store now keeps, so it is copied into the SCT and
        // not freed here.
        const uint8_t *id = nullptr;
        size_t idlen = 0;
        CTLOG_get0_log_id(log, &id, &idlen);
        Bytes sct{0};
        sct.insert(sct.end(), id, id + idlen);
        // Time and extensions must equal those in tbs, since the verifier rebuilds the signed
        // bytes from the SCT's own fields; a difference would make the signature fail.
        put_be(sct, kTime - 1000, 8);
        put_be(sct, 0, 2);
        // The TLS codes for SHA-256 (4) and RSA (1), which must match the digest and key used for
        // signing above.
        sct.push_back(4);
        sct.push_back(1);
        const Bytes s = prefixed(sig);
        sct.insert(sct.end(), s.begin(), s.end());
        return sct;
    }

    KOVREL_SK *decode() const {
        // A local pointer, because o2i moves it forward; list itself stays unchanged for the next
        // call.
        const unsigned char *p = list.data();
        KOVREL_SK *scts = o2i_SCT_LIST(nullptr, &p, list.size());
        for (int i = 0; scts != nullptr && i < KOVREL_sk_count(scts); ++i) {
            // The encoded list does not say how it was delivered, so the source is set by hand. An
            // SCT from the TLS extension is signed over the final certificate, as in rsa_log_sct.
            SCT_set_source(static_cast<SCT *>(KOVREL_sk_get(scts, i)), SCT_SOURCE_TLS_EXTENSION);
        }
        return scts;
    }
};

void validate(benchmark::State &state, const Fixture *f) {
    // Decoded once before timing, so each iteration measures validation alone, repeated over the
    // same three objects.
    KOVREL_SK *scts = f->decode();
    kvrl_bench::each(state, [&] { benchmark::DoNotOptimize(SCT_LIST_validate(scts, f->policy)); });
    SCT_LIST_free(scts);
}

// Times parsing and freeing together. It calls o2i_SCT_LIST directly, leaving out the source
// setting that Fixture::decode adds.
void decode(benchmark::State &state, const Fixture *f) {
    kvrl_bench::each(state, [&] {
        const unsigned char *p = f->list.data();
        KOVREL_SK *scts = o2i_SCT_LIST(nullptr, &p, f->list.size());
        benchmark::DoNotOptimize(scts);
        SCT_LIST_free(scts);
    });
}

void register_all() {
    // Static because the registered benchmarks keep its address and run after this function has
    // returned.
    static Fixture fixture;
    if (!fixture.ok) {
        std::fprintf(stderr, "ct_bench: the three-SCT fixture could not be made\n");
        // Nothing is registered in this case, so no row appears with meaningless times.
        return;
    }
    kvrl_bench::fixed_iterations(benchmark::RegisterBenchmark("SCT_LIST_validate/3", validate, &fixture))
        ->Unit(benchmark::kMicrosecond);
    kvrl_bench::fixed_iterations(benchmark::RegisterBenchmark("o2i_SCT_LIST/3", decode, &fixture))
        ->Unit(benchmark::kMicrosecond);
}

}  // namespace

KVRL_BENCH_MAIN(register_all)
