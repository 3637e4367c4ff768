// CRMF: the password-based MAC (SHA-256 as the one-way function, 1,024
// iterations, HMAC-SHA256 over a 2 KiB message, KVRL_CRMF_pbm_new) and the
// signature proof of possession of a certificate request, made
// (KVRL_CRMF_MSG_create_popo) and verified (KVRL_CRMF_MSGS_verify_popo)
// with RSA-2048 and P-256 keys.  No library on this machine has a PBM or
// POPO call; beside the PBM, Nettle's row is the same computation written
// out (the iterated SHA-256 of secret and salt, then HMAC-SHA256), the cost
// of the primitives alone.
//
// Rows: PBM/<implementation>/2048, PopoSign/<key>, PopoVerify/<key>.
#include "bench/pki_support.h"
#include "bench/support.h"

#include <kovrel/asn1.h>
#include <kovrel/crmf.h>
#include <kovrel/err.h>
#include <kovrel/evp.h>
#include <kovrel/objects.h>
#include <kovrel/pkey.h>
#include <kovrel/stack.h>
#include <kovrel/x509.h>

#include "internal/crmf.h"

#if defined(KOVREL_BENCH_NETTLE)
#include <nettle/hmac.h>
#include <nettle/sha2.h>
#endif

#include <vector>

namespace {

// Counts the first hash of secret and salt as well, so BM_PbmNettle's loop adds 1,023 more.
constexpr size_t kIterations = 1024;
// The row names PBM/.../2048 spell this size out by hand, so change them together.
constexpr size_t kMessage = 2048;
// Both rows pass sizeof kSecret - 1, leaving out the terminating NUL: 23 bytes.
const unsigned char kSecret[] = "benchmark shared secret";

const std::vector<unsigned char> &message() {
    static const std::vector<unsigned char> m = [] {
        std::vector<unsigned char> v(kMessage);
        for (size_t i = 0; i < v.size(); ++i) {
            // Taken modulo 256 this runs 7, 138, 13, and so on; as 131 is odd, each stretch of 256
            // bytes holds every byte value once.
            v[i] = static_cast<unsigned char>(i * 131 + 7);
        }
        return v;
    }();
    return m;
}

void BM_PbmKovrel(benchmark::State &state) {
    KVRL_CRMF_PBMPARAMETER *pbmp = KVRL_CRMF_pbmp_new(nullptr, 16, NID_SHA256, kIterations, NID_hmacWithSHA256);
    if (pbmp == nullptr) {
        state.SkipWithError("no PBM parameters");
        return;
    }
    const auto &m = message();
    for (auto _ : state) {
        // Each call hands back a new buffer through out, which the caller releases with
        // KOVREL_free, so the allocation is part of the measured time.
        unsigned char *out = nullptr;
        size_t outlen = 0;
        if (KVRL_CRMF_pbm_new(nullptr, nullptr, pbmp, m.data(), m.size(), kSecret, sizeof kSecret - 1, &out, &outlen) !=
            1) {
            state.SkipWithError("PBM failed");
            break;
        }
        benchmark::DoNotOptimize(out);
        KOVREL_free(out);
    }
    KVRL_CRMF_PBMPARAMETER_free(pbmp);
    // Empties the error queue so that nothing left by this benchmark is carried into the next one.
    ERR_clear_all();
    // The rate is per message byte, but the iterated hash costs the same for any message length,
    // so it would rise with a longer message.
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kMessage));
}

#if defined(KOVREL_BENCH_NETTLE)
void BM_PbmNettle(benchmark::State &state) {
    // Sixteen bytes, like the 16 given to KVRL_CRMF_pbmp_new. Secret and salt make 39 bytes, which
    // fit one SHA-256 block with padding, as does each 32-byte digest hashed after it. The chain
    // is thus 1,024 block operations, against 36 for the HMAC over 2,048 bytes.
    unsigned char salt[16] = {0x5A, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
    const auto &m = message();
    for (auto _ : state) {
        unsigned char key[SHA256_DIGEST_SIZE];
        sha256_ctx h;
        sha256_init(&h);
        sha256_update(&h, sizeof kSecret - 1, kSecret);
        sha256_update(&h, sizeof salt, salt);
        // Nettle's digest call also resets the context, so the loop can go on using h without
        // another sha256_init.
        sha256_digest(&h, sizeof key, key);
        for (size_t i = 1; i < kIterations; ++i) {
            // The update has taken in the old key before the digest overwrites it, so one buffer
            // serves the whole chain.
            sha256_update(&h, sizeof key, key);
            sha256_digest(&h, sizeof key, key);
        }
        hmac_sha256_ctx mac;
        hmac_sha256_set_key(&mac, sizeof key, key);
        hmac_sha256_update(&mac, m.size(), m.data());
        unsigned char out[SHA256_DIGEST_SIZE];
        hmac_sha256_digest(&mac, sizeof out, out);
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kMessage));
}
#endif

// A request for the key (subject "CN=bench", id 1) in a one-entry list.
struct Request {
    EVP_PKEY *key;
    // Kept beside the list so that sign() can reach the message directly, while verification goes
    // through msgs.
    KVRL_CRMF_MSG *msg = KVRL_CRMF_MSG_new();
    KOVREL_SK *msgs = KVRL_CRMF_MSGS_new();
    explicit Request(bool rsa) : key(kvrl_bench::generate_key(rsa)) {
        X509_NAME *n = X509_NAME_new();
        // The first -1 takes the length from the terminating NUL, the second appends at the end of
        // the name, and the 0 starts a new RDN.
        X509_NAME_add_entry_by_txt(n, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char *>("bench"), -1, -1, 0);
        (void)KVRL_CRMF_MSG_set_certReqId(msg, 1);
        (void)KVRL_CRMF_CERTTEMPLATE_fill(KVRL_CRMF_MSG_get0_tmpl(msg), key, n, nullptr, nullptr);
        X509_NAME_free(n);
        KOVREL_sk_append(msgs, msg);
    }
    // msg has no free of its own here, because it is released with the list that holds it.
    ~Request() {
        KVRL_CRMF_MSGS_free(msgs);
        EVP_PKEY_release(key);
    }
    // Both pointers are freed by the destructor, so a copy would free them twice.
    Request(const Request &) = delete;
    Request &operator=(const Request &) = delete;
    // Returns false for a null key, so a failed key generation shows up here, as "signing failed".
    bool sign() {
        return key != nullptr &&
               KVRL_CRMF_MSG_create_popo(KVRL_CRMF_POPO_SIGNATURE, msg, key, EVP_sha256(), nullptr, nullptr) == 1;
    }
};

void BM_PopoSign(benchmark::State &state, bool rsa) {
    // The key and request are made before the loop, so key generation is not timed. Every
    // iteration signs this same message.
    Request r(rsa);
    for (auto _ : state) {
        if (!r.sign()) {
            state.SkipWithError("signing failed");
            break;
        }
    }
    ERR_clear_all();
    // kIsRate divides the count by the measured time: 500 iterations in 2 seconds show as 250
    // proofs/s.
    state.counters["proofs/s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_PopoVerify(benchmark::State &state, bool rsa) {
    Request r(rsa);
    // One proof is made outside the timed loop; each iteration then verifies that same proof.
    if (!r.sign()) {
        state.SkipWithError("signing failed");
        return;
    }
    for (auto _ : state) {
        // The first 0 is the position in the one-entry list, not the certReqId, which is 1.
        if (KVRL_CRMF_MSGS_verify_popo(r.msgs, 0, 0, nullptr, nullptr) != 1) {
            state.SkipWithError("verification failed");
            break;
        }
    }
    ERR_clear_all();
    state.counters["proofs/s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void register_all() {
    benchmark::RegisterBenchmark("PBM/kovrel/2048", BM_PbmKovrel)->Unit(benchmark::kMicrosecond);
#if defined(KOVREL_BENCH_NETTLE)
    benchmark::RegisterBenchmark("PBM/nettle/2048", BM_PbmNettle)->Unit(benchmark::kMicrosecond);
#endif
    // The last argument becomes the benchmark's rsa parameter: true for RSA-2048, false for P-256.
    benchmark::RegisterBenchmark("PopoSign/RSA2048", BM_PopoSign, true)->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("PopoSign/P256", BM_PopoSign, false)->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("PopoVerify/RSA2048", BM_PopoVerify, true)->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("PopoVerify/P256", BM_PopoVerify, false)->Unit(benchmark::kMicrosecond);
}

}  // namespace

KVRL_BENCH_MAIN(register_all)
