// HKDF-SHA256 and the TLS 1.3 KDF through the envelope layer, one derive
// per iteration; Nettle's HKDF over its HMAC-SHA256 and Botan's HKDF
// beside them.
//
// HKDF-SHA256/<bytes>: extract and expand (a 32-byte key and salt, 16
// bytes of info) on a context set up beforehand, for outputs of one block
// and of 32 blocks.  TLS13-KDF as the key schedule calls it, the digest,
// mode and prefix set once and the rest given to each derive:
// TLS13-KDF-expand/32, HKDF-Expand-Label of a 32-byte secret with a label
// and a transcript hash; TLS13-KDF-extract/32, the derive-then-extract
// step (the previous secret as salt, label "derived", a new input secret).
#include "bench/support.h"

#include <kovrel/evp.h>
#include <kovrel/params.h>

#include <cstring>
#include <vector>

#if defined(KOVREL_BENCH_NETTLE)
#include <nettle/hkdf.h>
#include <nettle/hmac.h>
#include <nettle/sha2.h>
#endif
#if defined(KOVREL_BENCH_BOTAN)
#include <botan/kdf.h>
#endif

namespace {

// Key, salt and hash have SHA-256's digest length, 32 bytes. The extract rows use kSalt as the
// previous secret, and kHash takes the place of a transcript hash.
const std::vector<unsigned char> kKey(32, 0x0B), kSalt(32, 0x5A), kInfo(16, 0xF0), kHash(32, 0x3C);
// The trailing space belongs to the prefix. Lengths are taken with strlen, so the terminating NUL
// stays out of the label.
constexpr char kPrefix[] = "tls13 ";
constexpr char kTrafficLabel[] = "c hs traffic";
constexpr char kDerivedLabel[] = "derived";

// The parameter constructor wants a non-const pointer; the cast is needed even though these values
// are only inputs.
KVRL_PARAM octets(const char *key, const void *data, size_t len) {
    return KVRL_PARAM_make_octet_string(key, const_cast<void *>(data), len);
}
// A length of 0 means that the string is measured up to its terminator.
KVRL_PARAM text(const char *key, const char *value) {
    return KVRL_PARAM_make_utf8_string(key, const_cast<char *>(value), 0);
}

// A KDF context with the settings given, or null (the benchmark is then
// skipped).
EVP_KDF_CTX *prepared(benchmark::State &state, const char *name, const KVRL_PARAM *params) {
    EVP_KDF *kdf = EVP_KDF_fetch(nullptr, name, nullptr);
    EVP_KDF_CTX *ctx = kdf != nullptr ? EVP_KDF_CTX_new(kdf) : nullptr;
    // The context holds its own reference to the KDF, so the fetched one can be given up at once.
    EVP_KDF_free(kdf);
    if (ctx == nullptr || EVP_KDF_CTX_set_params(ctx, params) != 1) {
        state.SkipWithError("no KDF");
        // A context whose settings were refused is released here, so the caller receives either a
        // ready context or null.
        EVP_KDF_CTX_free(ctx);
        return nullptr;
    }
    return ctx;
}

// Takes over ctx and frees it at the end. params is called for every derive and returns the
// parameters for that call, or null when the context already has them all.
template <class F>
void derives(benchmark::State &state, EVP_KDF_CTX *ctx, F params) {
    std::vector<unsigned char> out(static_cast<size_t>(state.range(0)));
    for (auto _ : state) {
        // When prepared has failed, the state is already marked as skipped and the loop body does
        // not run; the null test guards the derive all the same.
        if (ctx == nullptr || EVP_KDF_derive(ctx, out.data(), out.size(), params()) != 1) {
            state.SkipWithError("derive failed");
            // SkipWithError does not leave the loop by itself, so the break is needed.
            break;
        }
        benchmark::DoNotOptimize(out.data());
    }
    kvrl_bench::set_throughput(state);
    EVP_KDF_CTX_free(ctx);
}

void bm_hkdf(benchmark::State &state) {
    const KVRL_PARAM params[] = {
        text("digest", "SHA256"),
        octets("key", kKey.data(), kKey.size()),
        octets("salt", kSalt.data(), 32),
        octets("info", kInfo.data(), kInfo.size()),
        KVRL_PARAM_make_end(),
    };
    // The cast gives the lambda a pointer return type; a bare nullptr would make it nullptr_t.
    derives(state, prepared(state, "HKDF", params), [] { return static_cast<const KVRL_PARAM *>(nullptr); });
}

void bm_tls13_expand(benchmark::State &state) {
    const KVRL_PARAM setup[] = {
        text("digest", "SHA256"),
        text("mode", "EXPAND_ONLY"),
        octets("prefix", kPrefix, std::strlen(kPrefix)),
        KVRL_PARAM_make_end(),
    };
    // The lambda below captures this array by reference and returns a pointer to its first
    // element. That holds because derives finishes before the array goes out of scope.
    const KVRL_PARAM each[] = {
        octets("key", kKey.data(), kKey.size()),
        octets("label", kTrafficLabel, std::strlen(kTrafficLabel)),
        octets("data", kHash.data(), kHash.size()),
        KVRL_PARAM_make_end(),
    };
    derives(state, prepared(state, "TLS13-KDF", setup), [&each] { return each; });
}

// The label belongs to the set-up here, as it is "derived" at every step of the key schedule. Each
// derive brings only the previous secret and the new input secret.
void bm_tls13_extract(benchmark::State &state) {
    const KVRL_PARAM setup[] = {
        text("digest", "SHA256"),
        text("mode", "EXTRACT_ONLY"),
        octets("prefix", kPrefix, std::strlen(kPrefix)),
        octets("label", kDerivedLabel, std::strlen(kDerivedLabel)),
        KVRL_PARAM_make_end(),
    };
    const KVRL_PARAM each[] = {
        octets("salt", kSalt.data(), kSalt.size()),
        octets("key", kKey.data(), kKey.size()),
        KVRL_PARAM_make_end(),
    };
    derives(state, prepared(state, "TLS13-KDF", setup), [&each] { return each; });
}

#if defined(KOVREL_BENCH_NETTLE)
// Nettle's HKDF takes callbacks over an untyped context, hence the casts from the typed HMAC
// functions.
auto *const kUpdate = reinterpret_cast<nettle_hash_update_func *>(hmac_sha256_update);
auto *const kDigest = reinterpret_cast<nettle_hash_digest_func *>(hmac_sha256_digest);

// Extract, then expand. The salt comes without a length: exactly 32 bytes are read from it.
void nettle_hkdf(const unsigned char *salt, const unsigned char *ikm, size_t ikm_len, const unsigned char *info,
                 size_t info_len, unsigned char *out, size_t len) {
    unsigned char prk[SHA256_DIGEST_SIZE];
    hmac_sha256_ctx h;
    hmac_sha256_set_key(&h, SHA256_DIGEST_SIZE, salt);
    hkdf_extract(&h, kUpdate, kDigest, SHA256_DIGEST_SIZE, ikm_len, ikm, prk);
    // The context was keyed with the salt for extraction; expansion needs the extracted key in its
    // place.
    hmac_sha256_set_key(&h, sizeof prk, prk);
    hkdf_expand(&h, kUpdate, kDigest, SHA256_DIGEST_SIZE, info_len, info, len, out);
}

// HKDF-Expand-Label (RFC 8446, section 7.1) over Nettle's HKDF-Expand.
void nettle_expand_label(const unsigned char *secret, const char *label, const unsigned char *context,
                         size_t context_len, unsigned char *out, size_t len) {
    // Sized for the longest HkdfLabel, with a label and a context of 255 bytes each. The traffic
    // label with a 32-byte hash uses 2 + 1 + 18 + 1 + 32 = 54 bytes.
    unsigned char info[2 + 1 + 255 + 1 + 255];
    const size_t prefix_len = std::strlen(kPrefix), label_len = std::strlen(label);
    size_t at = 0;
    // The output length goes in big-endian order: 32 becomes 00 20.
    info[at++] = static_cast<unsigned char>(len >> 8);
    info[at++] = static_cast<unsigned char>(len);
    // One length covers prefix and label together, 6 + 12 = 18 for the traffic label.
    info[at++] = static_cast<unsigned char>(prefix_len + label_len);
    std::memcpy(info + at, kPrefix, prefix_len);
    at += prefix_len;
    std::memcpy(info + at, label, label_len);
    at += label_len;
    info[at++] = static_cast<unsigned char>(context_len);
    std::memcpy(info + at, context, context_len);
    at += context_len;
    hmac_sha256_ctx h;
    hmac_sha256_set_key(&h, SHA256_DIGEST_SIZE, secret);
    // at has ended as the number of bytes written, so only the filled part of info is hashed.
    hkdf_expand(&h, kUpdate, kDigest, SHA256_DIGEST_SIZE, at, info, len, out);
}

// The loop of derives without its failure path, because the Nettle calls used here report no
// status.
template <class F>
void nettle_rows(benchmark::State &state, F derive) {
    std::vector<unsigned char> out(static_cast<size_t>(state.range(0)));
    for (auto _ : state) {
        derive(out.data(), out.size());
        benchmark::DoNotOptimize(out.data());
    }
    kvrl_bench::set_throughput(state);
}

void bm_nettle(benchmark::State &state) {
    nettle_rows(state, [](unsigned char *out, size_t len) {
        nettle_hkdf(kSalt.data(), kKey.data(), kKey.size(), kInfo.data(), kInfo.size(), out, len);
    });
}

void bm_nettle_tls13_expand(benchmark::State &state) {
    nettle_rows(state, [](unsigned char *out, size_t len) {
        nettle_expand_label(kKey.data(), kTrafficLabel, kHash.data(), kHash.size(), out, len);
    });
}

// Does by hand what the KDF's extract mode does in one call: hash the empty string, expand the
// previous secret under "derived", and extract with the result as salt. All three steps are timed.
void bm_nettle_tls13_extract(benchmark::State &state) {
    nettle_rows(state, [](unsigned char *out, size_t len) {
        unsigned char empty_hash[SHA256_DIGEST_SIZE], derived[SHA256_DIGEST_SIZE];
        sha256_ctx s;
        sha256_init(&s);
        // A digest taken with no update before it is the hash of the empty message, the context
        // that TLS 1.3 prescribes for "derived".
        sha256_digest(&s, sizeof empty_hash, empty_hash);
        nettle_expand_label(kSalt.data(), kDerivedLabel, empty_hash, sizeof empty_hash, derived, sizeof derived);
        hmac_sha256_ctx h;
        hmac_sha256_set_key(&h, sizeof derived, derived);
        // Extraction writes one SHA-256 digest, 32 bytes, whatever len says; the row is registered
        // with 32, so out fits it exactly.
        hkdf_extract(&h, kUpdate, kDigest, SHA256_DIGEST_SIZE, kKey.size(), kKey.data(), out);
        (void)len;
    });
}
#endif

#if defined(KOVREL_BENCH_BOTAN)
void bm_botan(benchmark::State &state) {
    // Created once, outside the loop, to match the context that the other row prepares beforehand.
    // A missing algorithm throws instead of giving null.
    const auto kdf = Botan::KDF::create_or_throw("HKDF(SHA-256)");
    std::vector<unsigned char> out(static_cast<size_t>(state.range(0)));
    for (auto _ : state) {
        kdf->kdf(out.data(), out.size(), kKey.data(), kKey.size(), kSalt.data(), kSalt.size(), kInfo.data(),
                 kInfo.size());
        benchmark::DoNotOptimize(out.data());
    }
    kvrl_bench::set_throughput(state);
}
#endif

// HKDF-SHA256 makes 32 bytes per expansion block, so these sizes need 1 and 1024 / 32 = 32 blocks.
void outputs(benchmark::internal::Benchmark *b) { b->Arg(32)->Arg(1024); }
void one_block(benchmark::internal::Benchmark *b) { b->Arg(32); }

// Rows of one derivation share the name up to the library, so their results can be set side by
// side.
void register_all() {
    outputs(benchmark::RegisterBenchmark("HKDF-SHA256/kovrel", bm_hkdf));
    one_block(benchmark::RegisterBenchmark("TLS13-KDF-expand/kovrel", bm_tls13_expand));
    one_block(benchmark::RegisterBenchmark("TLS13-KDF-extract/kovrel", bm_tls13_extract));
#if defined(KOVREL_BENCH_NETTLE)
    outputs(benchmark::RegisterBenchmark("HKDF-SHA256/nettle", bm_nettle));
    one_block(benchmark::RegisterBenchmark("TLS13-KDF-expand/nettle", bm_nettle_tls13_expand));
    one_block(benchmark::RegisterBenchmark("TLS13-KDF-extract/nettle", bm_nettle_tls13_extract));
#endif
#if defined(KOVREL_BENCH_BOTAN)
    outputs(benchmark::RegisterBenchmark("HKDF-SHA256/botan", bm_botan));
#endif
}

}  // namespace

KVRL_BENCH_MAIN(register_all)
