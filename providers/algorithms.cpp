// The algorithm tables of the built-in providers: what each offers, per
// operation, as data.  A row names an implementation by its names (the
// first is the main one), its property definition, its dispatch table and
// a description.  Rows join a table when the library builds their
// implementation; every name of a row joins the name map when its
// provider's methods are constructed, and the test
// EveryNameRegisteredAtStartUpFitsUnderTheCeiling counts them all.
//
// Notes for the rows to come:
// - default, key management: the five TLS hybrid rows are described as
//   "X25519+ML-KEM-768 TLS hybrid implementation", "X448+ML-KEM-1024 TLS
//   hybrid implementation", "P-256+ML-KEM-768 TLS hybrid implementation",
//   "P-384+ML-KEM-1024 TLS hybrid implementation" and "curveSM2+ML-KEM-768
//   TLS hybrid implementation".
// - default, KEMs (operation 14): twelve rows, "RSA:rsaEncryption:
//   1.2.840.113549.1.1.1", "X25519:1.3.101.110", "X448:1.3.101.111",
//   "EC:id-ecPublicKey:1.2.840.10045.2.1", the three ML-KEM key sizes and
//   the five hybrids "X25519MLKEM768", "X448MLKEM1024", "SecP256r1MLKEM768",
//   "SecP384r1MLKEM1024", "curveSM2MLKEM768".
// - default, signatures: "DSA-SHA2-384" and "DSA-SHA2-512" carry the
//   identifiers 2.16.840.1.101.3.4.3.3 and 2.16.840.1.101.3.4.3.4
//   (id-dsa-with-sha384 and id-dsa-with-sha512).
// - default, ciphers: the exported table is the full list filtered by
//   each row's availability test (KVRL_CAPABLE_ALGORITHM); the
//   AES-CBC-HMAC-SHA rows carry a test that answers 0.
#include "internal/providers.h"

#include "internal/opener_data.h"
#include "internal/prov_common.h"
#include "internal/prov_digests.h"

#include <kovrel/crypto.h>

#include <array>

namespace {

constexpr KVRL_ALGORITHM kEnd = {nullptr, nullptr, nullptr, nullptr};

// The default provider ("provider=default").
// clang-format off
constexpr KVRL_ALGORITHM kDefaultDigests[] = {
    {"SHA1:SHA-1:SSL3-SHA1:1.3.14.3.2.26",                        "provider=default", kvrl_sha1_functions, nullptr},
    {"SHA2-224:SHA-224:SHA224:2.16.840.1.101.3.4.2.4",             "provider=default", kvrl_sha224_functions, nullptr},
    {"SHA2-256:SHA-256:SHA256:2.16.840.1.101.3.4.2.1",             "provider=default", kvrl_sha256_functions, nullptr},
    {"SHA2-256/192:SHA-256/192:SHA256-192",                        "provider=default", kvrl_sha256_192_functions, nullptr},
    {"SHA2-384:SHA-384:SHA384:2.16.840.1.101.3.4.2.2",             "provider=default", kvrl_sha384_functions, nullptr},
    {"SHA2-512:SHA-512:SHA512:2.16.840.1.101.3.4.2.3",             "provider=default", kvrl_sha512_functions, nullptr},
    {"SHA2-512/224:SHA-512/224:SHA512-224:2.16.840.1.101.3.4.2.5", "provider=default", kvrl_sha512_224_functions, nullptr},
    {"SHA2-512/256:SHA-512/256:SHA512-256:2.16.840.1.101.3.4.2.6", "provider=default", kvrl_sha512_256_functions, nullptr},
    kEnd,
};
// clang-format on
constexpr KVRL_CAPABLE_ALGORITHM kDefaultCiphers[] = {{kEnd, nullptr}};
constexpr KVRL_ALGORITHM kDefaultMacs[] = {kEnd};
constexpr KVRL_ALGORITHM kDefaultKdfs[] = {kEnd};
constexpr KVRL_ALGORITHM kDefaultRands[] = {kEnd};
constexpr KVRL_ALGORITHM kDefaultKeymgmt[] = {kEnd};
constexpr KVRL_ALGORITHM kDefaultKeyexch[] = {kEnd};
constexpr KVRL_ALGORITHM kDefaultSignature[] = {kEnd};
constexpr KVRL_ALGORITHM kDefaultAsymCipher[] = {kEnd};
constexpr KVRL_ALGORITHM kDefaultKem[] = {kEnd};
constexpr KVRL_ALGORITHM kDefaultSkeymgmt[] = {kEnd};
constexpr KVRL_ALGORITHM kDefaultEncoder[] = {kEnd};
constexpr KVRL_ALGORITHM kDefaultDecoder[] = {kEnd};
constexpr KVRL_ALGORITHM kDefaultStore[] = {kEnd};

// The base provider ("provider=base").
constexpr KVRL_ALGORITHM kBaseRands[] = {kEnd};
constexpr KVRL_ALGORITHM kBaseEncoder[] = {kEnd};
constexpr KVRL_ALGORITHM kBaseDecoder[] = {kEnd};
constexpr KVRL_ALGORITHM kBaseStore[] = {kEnd};

// The legacy provider ("provider=legacy").
constexpr KVRL_ALGORITHM kLegacyDigests[] = {kEnd};
constexpr KVRL_ALGORITHM kLegacyCiphers[] = {kEnd};
constexpr KVRL_ALGORITHM kLegacyKdfs[] = {kEnd};
constexpr KVRL_ALGORITHM kLegacySkeymgmt[] = {kEnd};

// The default provider's ciphers that may be offered, filled once, at its
// first start in the opener.
struct exported_ciphers {
    std::array<KVRL_ALGORITHM, std::size(kDefaultCiphers)> table;
    CRYPTO_ONCE_WORD once;
};
KVRL_OPENER_DATA kvrl::OpenerVar<exported_ciphers> g_exported;

void fill_once() { kvrl_prov_filter_capable_algorithms(kDefaultCiphers, g_exported->table.data()); }

template <size_t N>
constexpr std::span<const KVRL_ALGORITHM> rows(const KVRL_ALGORITHM (&t)[N]) {
    return {t, N - 1};
}

template <size_t N>
constexpr std::array<KVRL_ALGORITHM, N> cipher_rows(const KVRL_CAPABLE_ALGORITHM (&t)[N]) {
    std::array<KVRL_ALGORITHM, N> out{};
    for (size_t i = 0; i < N; ++i) {
        out[i] = t[i].alg;
    }
    return out;
}
constexpr auto kAllDefaultCiphers = cipher_rows(kDefaultCiphers);

// clang-format off
constexpr kvrl::providers::AlgorithmTable kTables[] = {
    {"default digests",                  rows(kDefaultDigests)},
    {"default ciphers",                  {kAllDefaultCiphers.data(), kAllDefaultCiphers.size() - 1}},
    {"default MACs",                     rows(kDefaultMacs)},
    {"default KDFs",                     rows(kDefaultKdfs)},
    {"default random generators",        rows(kDefaultRands)},
    {"default key management",           rows(kDefaultKeymgmt)},
    {"default key exchange",             rows(kDefaultKeyexch)},
    {"default signatures",               rows(kDefaultSignature)},
    {"default asymmetric ciphers",       rows(kDefaultAsymCipher)},
    {"default KEMs",                     rows(kDefaultKem)},
    {"default symmetric key management", rows(kDefaultSkeymgmt)},
    {"default encoders",                 rows(kDefaultEncoder)},
    {"default decoders",                 rows(kDefaultDecoder)},
    {"default store loaders",            rows(kDefaultStore)},
    {"base random generators",           rows(kBaseRands)},
    {"base encoders",                    rows(kBaseEncoder)},
    {"base decoders",                    rows(kBaseDecoder)},
    {"base store loaders",               rows(kBaseStore)},
    {"legacy digests",                   rows(kLegacyDigests)},
    {"legacy ciphers",                   rows(kLegacyCiphers)},
    {"legacy KDFs",                      rows(kLegacyKdfs)},
    {"legacy symmetric key management",  rows(kLegacySkeymgmt)},
};
// clang-format on

}  // namespace

namespace kvrl::providers {

void fill_exported_ciphers() { CRYPTO_once_run(&g_exported->once, fill_once); }

// Every built-in table is cached in the main method stores.
const KVRL_ALGORITHM *default_query(void *, int operation, int *no_cache) {
    *no_cache = 0;
    switch (operation) {
    case KVRL_OP_DIGEST:
        return kDefaultDigests;
    case KVRL_OP_CIPHER:
        return g_exported->table.data();
    case KVRL_OP_MAC:
        return kDefaultMacs;
    case KVRL_OP_KDF:
        return kDefaultKdfs;
    case KVRL_OP_RAND:
        return kDefaultRands;
    case KVRL_OP_KEYMGMT:
        return kDefaultKeymgmt;
    case KVRL_OP_KEYEXCH:
        return kDefaultKeyexch;
    case KVRL_OP_SIGNATURE:
        return kDefaultSignature;
    case KVRL_OP_ASYM_CIPHER:
        return kDefaultAsymCipher;
    case KVRL_OP_KEM:
        return kDefaultKem;
    case KVRL_OP_SKEYMGMT:
        return kDefaultSkeymgmt;
    case KVRL_OP_ENCODER:
        return kDefaultEncoder;
    case KVRL_OP_DECODER:
        return kDefaultDecoder;
    case KVRL_OP_STORE:
        return kDefaultStore;
    default:
        return nullptr;
    }
}

const KVRL_ALGORITHM *base_query(void *, int operation, int *no_cache) {
    *no_cache = 0;
    switch (operation) {
    case KVRL_OP_RAND:
        return kBaseRands;
    case KVRL_OP_ENCODER:
        return kBaseEncoder;
    case KVRL_OP_DECODER:
        return kBaseDecoder;
    case KVRL_OP_STORE:
        return kBaseStore;
    default:
        return nullptr;
    }
}

const KVRL_ALGORITHM *legacy_query(void *, int operation, int *no_cache) {
    *no_cache = 0;
    switch (operation) {
    case KVRL_OP_DIGEST:
        return kLegacyDigests;
    case KVRL_OP_CIPHER:
        return kLegacyCiphers;
    case KVRL_OP_KDF:
        return kLegacyKdfs;
    case KVRL_OP_SKEYMGMT:
        return kLegacySkeymgmt;
    default:
        return nullptr;
    }
}

const KVRL_ALGORITHM *null_query(void *, int, int *no_cache) {
    *no_cache = 0;
    return nullptr;
}

std::span<const AlgorithmTable> algorithm_tables() { return kTables; }

}  // namespace kvrl::providers
