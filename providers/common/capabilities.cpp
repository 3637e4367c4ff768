// The default provider's capabilities: the TLS groups and the TLS
// signature algorithms that the TLS layer may offer.  Each record is a
// constant parameter array; text entries count their terminating byte,
// numbers are 32 bits.  Versions are wire values (TLS 1.0 0x0301, 1.2
// 0x0303, 1.3 0x0304; DTLS 1.0 0xFEFF, 1.2 0xFEFD); a maximum of 0 means no
// upper limit.
#include "internal/prov_common.h"

#include <kovrel/crypto.h>

#include "internal/bridge.h"

#include <array>
#include <cstdint>
#include <string_view>

namespace {

// Turns two tables of constants into parameter arrays during compilation and hands them, one
// record at a time, to a caller's callback. A row becomes a record through group_record or
// sigalg_record, and records does this for a whole table. The records hold pointers into the rows
// instead of copies, so the tables must have static storage and outlive every use. A query picks
// one of the two record tables by name and walks it in table order.
constexpr int32_t kTls10 = 0x0301, kTls12 = 0x0303, kTls13 = 0x0304;
// DTLS numbers fall as versions rise: 1.0 is 0xFEFF, 1.2 is 0xFEFD and 1.3 is 0xFEFC. A row's
// mindtls can therefore be numerically above its maxdtls, as in brainpoolP256r1 with 0xFEFF and
// 0xFEFD, and a range check must compare the other way round than for TLS.
constexpr int32_t kDtls10 = 0xFEFF, kDtls12 = 0xFEFD, kDtls13 = 0xFEFC;

// One row for each name a group is offered under, not for each group: secp256r1 and P-256 are two
// rows with the same id 23. The reverse occurs too, as the curve brainpoolP256r1 has id 26 for
// versions up to TLS 1.2 and id 31, under another name, from TLS 1.3 on.
struct TlsGroup {
    const char *name;
    const char *internal;  // empty: none
    const char *alg;
    // Unsigned fields and the signed version fields below select different overloads of number, so
    // changing a type here changes the parameter type the callback sees.
    uint32_t id;
    uint32_t secbits;
    int32_t mintls, maxtls, mindtls, maxdtls;
    // A flag, 1 or 0, kept at 32 bits because number takes only 32-bit fields. It is 1 for the
    // ML-KEM rows and for the hybrids that contain ML-KEM.
    uint32_t is_kem;
};

// clang-format off
constexpr TlsGroup kGroups[] = {
    {"X25519MLKEM768",       "",                "X25519MLKEM768",     0x11EC, 192, kTls13, 0,      kDtls13, 0,       1},
    {"x25519",               "X25519",          "X25519",             29,     128, kTls10, 0,      kDtls10, 0,       0},
    {"x448",                 "X448",            "X448",               30,     224, kTls10, 0,      kDtls10, 0,       0},
    {"secp256r1",            "prime256v1",      "EC",                 23,     128, kTls10, 0,      kDtls10, 0,       0},
    {"P-256",                "prime256v1",      "EC",                 23,     128, kTls10, 0,      kDtls10, 0,       0},
    {"secp384r1",            "secp384r1",       "EC",                 24,     192, kTls10, 0,      kDtls10, 0,       0},
    {"P-384",                "secp384r1",       "EC",                 24,     192, kTls10, 0,      kDtls10, 0,       0},
    {"secp521r1",            "secp521r1",       "EC",                 25,     256, kTls10, 0,      kDtls10, 0,       0},
    {"P-521",                "secp521r1",       "EC",                 25,     256, kTls10, 0,      kDtls10, 0,       0},
    {"ffdhe2048",            "ffdhe2048",       "DH",                 0x0100, 112, kTls13, 0,      kDtls13, 0,       0},
    {"ffdhe3072",            "ffdhe3072",       "DH",                 0x0101, 128, kTls13, 0,      kDtls13, 0,       0},
    {"MLKEM512",             "",                "ML-KEM-512",         0x0200, 128, kTls13, 0,      kDtls13, 0,       1},
    {"MLKEM768",             "",                "ML-KEM-768",         0x0201, 192, kTls13, 0,      kDtls13, 0,       1},
    {"MLKEM1024",            "",                "ML-KEM-1024",        0x0202, 256, kTls13, 0,      kDtls13, 0,       1},
    {"brainpoolP256r1",      "brainpoolP256r1", "EC",                 26,     128, kTls10, kTls12, kDtls10, kDtls12, 0},
    {"brainpoolP384r1",      "brainpoolP384r1", "EC",                 27,     192, kTls10, kTls12, kDtls10, kDtls12, 0},
    {"brainpoolP512r1",      "brainpoolP512r1", "EC",                 28,     256, kTls10, kTls12, kDtls10, kDtls12, 0},
    {"brainpoolP256r1tls13", "brainpoolP256r1", "EC",                 31,     128, kTls13, 0,      kDtls13, 0,       0},
    {"brainpoolP384r1tls13", "brainpoolP384r1", "EC",                 32,     192, kTls13, 0,      kDtls13, 0,       0},
    {"brainpoolP512r1tls13", "brainpoolP512r1", "EC",                 33,     256, kTls13, 0,      kDtls13, 0,       0},
    {"curveSM2",             "SM2",             "curveSM2",           41,     128, kTls13, 0,      kDtls13, 0,       0},
    {"curveSM2MLKEM768",     "",                "curveSM2MLKEM768",   0x11EE, 192, kTls13, 0,      kDtls13, 0,       1},
    {"SecP256r1MLKEM768",    "",                "SecP256r1MLKEM768",  0x11EB, 192, kTls13, 0,      kDtls13, 0,       1},
    {"SecP384r1MLKEM1024",   "",                "SecP384r1MLKEM1024", 0x11ED, 256, kTls13, 0,      kDtls13, 0,       1},
    {"ffdhe4096",            "ffdhe4096",       "DH",                 0x0102, 128, kTls13, 0,      kDtls13, 0,       0},
    {"ffdhe6144",            "ffdhe6144",       "DH",                 0x0103, 128, kTls13, 0,      kDtls13, 0,       0},
    {"ffdhe8192",            "ffdhe8192",       "DH",                 0x0104, 192, kTls13, 0,      kDtls13, 0,       0},
};
// clang-format on

struct TlsSigalg {
    // The name used in TLS, such as mldsa44, beside the algorithm's own name in the next field,
    // ML-DSA-44.
    const char *iana_name;
    const char *name;
    // Dotted text, passed on as text and not as a DER encoding.
    const char *oid;
    uint32_t code_point;
    uint32_t secbits;
    // Every row allows TLS 1.3 and DTLS 1.3 or later only, with 0 as both maxima.
    int32_t mintls, maxtls, mindtls, maxdtls;
};

// clang-format off
constexpr TlsSigalg kSigalgs[] = {
    {"mldsa44",           "ML-DSA-44",          "2.16.840.1.101.3.4.3.17", 0x0904, 128, kTls13, 0, kDtls13, 0},
    {"mldsa65",           "ML-DSA-65",          "2.16.840.1.101.3.4.3.18", 0x0905, 192, kTls13, 0, kDtls13, 0},
    {"mldsa87",           "ML-DSA-87",          "2.16.840.1.101.3.4.3.19", 0x0906, 256, kTls13, 0, kDtls13, 0},
    {"slhdsa_sha2_128s",  "SLH-DSA-SHA2-128s",  "2.16.840.1.101.3.4.3.20", 0x0911, 128, kTls13, 0, kDtls13, 0},
    {"slhdsa_sha2_128f",  "SLH-DSA-SHA2-128f",  "2.16.840.1.101.3.4.3.21", 0x0912, 128, kTls13, 0, kDtls13, 0},
    {"slhdsa_sha2_192s",  "SLH-DSA-SHA2-192s",  "2.16.840.1.101.3.4.3.22", 0x0913, 192, kTls13, 0, kDtls13, 0},
    {"slhdsa_sha2_192f",  "SLH-DSA-SHA2-192f",  "2.16.840.1.101.3.4.3.23", 0x0914, 192, kTls13, 0, kDtls13, 0},
    {"slhdsa_sha2_256s",  "SLH-DSA-SHA2-256s",  "2.16.840.1.101.3.4.3.24", 0x0915, 256, kTls13, 0, kDtls13, 0},
    {"slhdsa_sha2_256f",  "SLH-DSA-SHA2-256f",  "2.16.840.1.101.3.4.3.25", 0x0916, 256, kTls13, 0, kDtls13, 0},
    {"slhdsa_shake_128s", "SLH-DSA-SHAKE-128s", "2.16.840.1.101.3.4.3.26", 0x0917, 128, kTls13, 0, kDtls13, 0},
    {"slhdsa_shake_128f", "SLH-DSA-SHAKE-128f", "2.16.840.1.101.3.4.3.27", 0x0918, 128, kTls13, 0, kDtls13, 0},
    {"slhdsa_shake_192s", "SLH-DSA-SHAKE-192s", "2.16.840.1.101.3.4.3.28", 0x0919, 192, kTls13, 0, kDtls13, 0},
    {"slhdsa_shake_192f", "SLH-DSA-SHAKE-192f", "2.16.840.1.101.3.4.3.29", 0x091A, 192, kTls13, 0, kDtls13, 0},
    {"slhdsa_shake_256s", "SLH-DSA-SHAKE-256s", "2.16.840.1.101.3.4.3.30", 0x091B, 256, kTls13, 0, kDtls13, 0},
    {"slhdsa_shake_256f", "SLH-DSA-SHAKE-256f", "2.16.840.1.101.3.4.3.31", 0x091C, 256, kTls13, 0, kDtls13, 0},
    {"sm2sig_sm3",        "SM2",                "1.2.156.10197.1.501",     0x0708, 128, kTls13, 0, kDtls13, 0},
};
// clang-format on

constexpr KVRL_PARAM text(const char *key, const char *value) {
    // The size includes the terminator, so "x25519" is stored with size 7. The cast removes const
    // only because the parameter's data field is not const; the text is a literal, and a callback
    // must not write through it.
    return {key, KVRL_PARAM_UTF8_TEXT, const_cast<char *>(value),
            static_cast<uint32_t>(std::string_view(value).size() + 1), 0};
}
// Takes the value by reference because its address is stored. Passed by value, the record would
// point at a parameter that is gone once the call returns. The argument must therefore be a field
// of a static row, not a temporary.
constexpr KVRL_PARAM number(const char *key, const uint32_t &value) {
    return {key, KVRL_PARAM_UNSIGNED_INTEGER, const_cast<uint32_t *>(&value), sizeof value, 0};
}
// The signed twin, used for the version fields; 0xFEFF fits as the positive number 65279.
constexpr KVRL_PARAM number(const char *key, const int32_t &value) {
    return {key, KVRL_PARAM_SIGNED_INTEGER, const_cast<int32_t *>(&value), sizeof value, 0};
}
// The entry with a null key by which a reader of the record knows where to stop, as records carry
// no length of their own.
constexpr KVRL_PARAM end() { return {nullptr, 0, nullptr, 0, 0}; }

using GroupRecord = std::array<KVRL_PARAM, 11>;
// Ten entries and the end marker fill the 11 places of GroupRecord. A further entry needs a larger
// array, or the compilation fails. The row must be a static one, since the numbers are stored as
// pointers to its fields.
constexpr GroupRecord group_record(const TlsGroup &g) {
    return {text("tls-group-name", g.name),
            text("tls-group-name-internal", g.internal),
            text("tls-group-alg", g.alg),
            number("tls-group-id", g.id),
            number("tls-group-sec-bits", g.secbits),
            number("tls-min-tls", g.mintls),
            number("tls-max-tls", g.maxtls),
            number("tls-min-dtls", g.mindtls),
            number("tls-max-dtls", g.maxdtls),
            number("tls-group-is-kem", g.is_kem),
            end()};
}

using SigalgRecord = std::array<KVRL_PARAM, 10>;
// Nine entries and the end marker, 10 in all. The four version keys are the same as in a group
// record, so one reader can handle the version range of both kinds.
constexpr SigalgRecord sigalg_record(const TlsSigalg &s) {
    return {text("tls-sigalg-iana-name", s.iana_name),
            text("tls-sigalg-name", s.name),
            text("tls-sigalg-oid", s.oid),
            number("tls-sigalg-code-point", s.code_point),
            number("tls-sigalg-sec-bits", s.secbits),
            number("tls-min-tls", s.mintls),
            number("tls-max-tls", s.maxtls),
            number("tls-min-dtls", s.mindtls),
            number("tls-max-dtls", s.maxdtls),
            end()};
}

template <class Record, class Row, size_t N, size_t... I>
constexpr std::array<Record, N> records(const Row (&rows)[N], Record (*make)(const Row &), std::index_sequence<I...>) {
    return {make(rows[I])...};
}

// The record count follows from the table, so a new row in kGroups needs no change here. The
// result is constant, so several threads can read it without a lock.
constexpr auto kGroupRecords = records(kGroups, group_record, std::make_index_sequence<std::size(kGroups)>{});
constexpr auto kSigalgRecords = records(kSigalgs, sigalg_record, std::make_index_sequence<std::size(kSigalgs)>{});

template <class Records>
int walk(const Records &recs, KVRL_CALLBACK cb, void *arg) {
    for (const auto &r : recs) {
        // An answer of 0 from the callback ends the walk at once, and later records are not shown.
        // The callback gets a pointer to the first parameter of a record, and arg goes through
        // unchanged.
        if (!kvrl::call_app(cb, r.data(), arg)) {
            return 0;
        }
    }
    return 1;
}

}  // namespace

// Returns 1 only when the callback accepted every record. A 0 may mean a null name, an unknown
// name or a callback that stopped the walk, and the caller can't tell these apart from the result.
int kvrl_prov_list_capabilities(void *, const char *capability, KVRL_CALLBACK cb, void *arg) {
    if (capability == nullptr) {
        return 0;
    }
    // Names match in any letter case, so "tls-group" finds the groups as well.
    if (KOVREL_str_compare_nocase(capability, "TLS-GROUP") == 0) {
        return walk(kGroupRecords, cb, arg);
    }
    if (KOVREL_str_compare_nocase(capability, "TLS-SIGALG") == 0) {
        return walk(kSigalgRecords, cb, arg);
    }
    // An unknown capability is answered without calling the callback.
    return 0;
}
