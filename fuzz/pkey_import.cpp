// Key import from parameter arrays built from the input, for every key
// type the default provider's key management offers so far (X25519, X448,
// ED25519, ED448, HMAC, SIPHASH, POLY1305, CMAC, ML-DSA, SLH-DSA, DH, DHX,
// DSA, ML-KEM-512/768/1024, X25519MLKEM768, X448MLKEM1024, EC, SM2,
// SecP256r1MLKEM768, SecP384r1MLKEM1024, curveSM2MLKEM768, RSA and RSA-PSS),
// with entries of the wrong types and sizes, repeated and unknown names,
// and seeds, public and private parts that do not belong together:
// - nothing crashes or reads out of bounds (the sanitizers);
// - an import into a key that holds a key (an empty one for ML-DSA and
//   ML-KEM, whose keys refuse a second import) refuses or succeeds; a refused one leaves
//   the key's export as it was, except where the key management applies
//   an import step by step (the MAC keys: the bytes, then the properties,
//   then the cipher; RSA-PSS: the restrictions before the numbers) and for
//   SLH-DSA, whose import once begun leaves the key empty when refused;
// - a key an import accepted exports, and its export imports again into
//   an equal key (equal key pairs, or equal domain parameters for an EC
//   key that has only those).
//
// Input: byte 0 picks the key type, byte 1 the selection; then entries,
// each a byte that picks one of the keys below and the bytes of its value
// (fuzz/envelope.h).
#include "fuzz/envelope.h"
#include "fuzz/fuzz.h"

#include <kovrel/err.h>
#include <kovrel/params.h>
#include <kovrel/pkey.h>

#include "internal/evp_pkey.h"

#include <string>

namespace {

using fuzz_params::Reader;
using fuzz_params::Values;

// Each type with the key it starts from: the entry and length of a raw key
// (a null entry: an empty key, as for the ML-KEM keys and hybrids, whose
// material is set once), a finite-field key pair, or an EC key of a
// 32-byte scalar on its curve.
enum class Start { kRaw, kDh, kDsa, kEc, kRsa };
// What a refused import leaves: the key as it was, an empty key, or
// whatever steps it applied before the refusal.
enum class Refused { kUnchanged, kEmpty, kPartial };
struct Type {
    const char *name;
    const char *start;
    size_t start_len;
    Start kind = Start::kRaw;
    Refused refused = Refused::kUnchanged;
};
constexpr Type kTypes[] = {
    {"X25519", "priv", 32},
    {"X448", "priv", 56},
    {"ED25519", "priv", 32},
    {"ED448", "priv", 57},
    {"HMAC", "priv", 16, Start::kRaw, Refused::kPartial},
    {"SIPHASH", "priv", 16, Start::kRaw, Refused::kPartial},
    {"POLY1305", "priv", 16, Start::kRaw, Refused::kPartial},
    {"CMAC", "priv", 16, Start::kRaw, Refused::kPartial},
    {"ML-DSA-44", nullptr, 0},
    {"SLH-DSA-SHA2-128f", "priv", 64, Start::kRaw, Refused::kEmpty},
    {"SLH-DSA-SHAKE-192s", "priv", 96, Start::kRaw, Refused::kEmpty},
    {"DH", nullptr, 0, Start::kDh},
    {"DHX", nullptr, 0, Start::kDh},
    {"DSA", nullptr, 0, Start::kDsa},
    {"ML-KEM-512", nullptr, 0},
    {"ML-KEM-768", nullptr, 0},
    {"ML-KEM-1024", nullptr, 0},
    {"X25519MLKEM768", nullptr, 0},
    {"X448MLKEM1024", nullptr, 0},
    {"EC", nullptr, 0, Start::kEc},
    {"SM2", nullptr, 0, Start::kEc},
    {"SecP256r1MLKEM768", nullptr, 0},
    {"SecP384r1MLKEM1024", nullptr, 0},
    {"curveSM2MLKEM768", nullptr, 0},
    {"RSA", nullptr, 0, Start::kRsa},
    {"RSA-PSS", nullptr, 0, Start::kRsa, Refused::kPartial},
};
constexpr int kSelections[] = {1, 2, 3, 4, 0x80, 0x84, 0x87, 0};

// The keys entries are made of: the real ones, the same names with other
// types, and a name nobody takes.
constexpr KVRL_PARAM kKeys[] = {
    {"pub", KVRL_PARAM_OCTETS, nullptr, 0, 0},
    {"priv", KVRL_PARAM_OCTETS, nullptr, 0, 0},
    {"seed", KVRL_PARAM_OCTETS, nullptr, 0, 0},
    {"cipher", KVRL_PARAM_UTF8_TEXT, nullptr, 0, 0},
    {"properties", KVRL_PARAM_UTF8_TEXT, nullptr, 0, 0},
    {"pub", KVRL_PARAM_UTF8_TEXT, nullptr, 0, 0},
    {"priv", KVRL_PARAM_SIGNED_INTEGER, nullptr, 4, 0},
    {"cipher", KVRL_PARAM_OCTETS, nullptr, 0, 0},
    {"no-such-key", KVRL_PARAM_OCTETS, nullptr, 0, 0},
    // The finite-field keys' names, and some of them with other types.
    {"p", KVRL_PARAM_UNSIGNED_INTEGER, nullptr, 0, 0},
    {"q", KVRL_PARAM_UNSIGNED_INTEGER, nullptr, 0, 0},
    {"g", KVRL_PARAM_UNSIGNED_INTEGER, nullptr, 0, 0},
    {"j", KVRL_PARAM_UNSIGNED_INTEGER, nullptr, 0, 0},
    {"pub", KVRL_PARAM_UNSIGNED_INTEGER, nullptr, 0, 0},
    {"priv", KVRL_PARAM_UNSIGNED_INTEGER, nullptr, 0, 0},
    {"gindex", KVRL_PARAM_SIGNED_INTEGER, nullptr, 4, 0},
    {"pcounter", KVRL_PARAM_SIGNED_INTEGER, nullptr, 4, 0},
    {"hindex", KVRL_PARAM_SIGNED_INTEGER, nullptr, 4, 0},
    {"group", KVRL_PARAM_UTF8_TEXT, nullptr, 0, 0},
    {"priv_len", KVRL_PARAM_SIGNED_INTEGER, nullptr, 4, 0},
    {"validate-legacy", KVRL_PARAM_SIGNED_INTEGER, nullptr, 4, 0},
    {"digest", KVRL_PARAM_UTF8_TEXT, nullptr, 0, 0},
    {"p", KVRL_PARAM_OCTETS, nullptr, 0, 0},
    {"seed", KVRL_PARAM_SIGNED_INTEGER, nullptr, 4, 0},
    {nullptr, 0, nullptr, 0, 0},
};

// The keys of EC and SM2 imports: the group by name or in part
// explicitly, the point and scalar, the other settings, and wrong types.
constexpr KVRL_PARAM kEcKeys[] = {
    {"group", KVRL_PARAM_UTF8_TEXT, nullptr, 0, 0},
    {"pub", KVRL_PARAM_OCTETS, nullptr, 0, 0},
    {"priv", KVRL_PARAM_UNSIGNED_INTEGER, nullptr, 0, 0},
    {"point-format", KVRL_PARAM_UTF8_TEXT, nullptr, 0, 0},
    {"encoding", KVRL_PARAM_UTF8_TEXT, nullptr, 0, 0},
    {"use-cofactor-flag", KVRL_PARAM_SIGNED_INTEGER, nullptr, 4, 0},
    {"include-public", KVRL_PARAM_SIGNED_INTEGER, nullptr, 4, 0},
    {"group-check", KVRL_PARAM_UTF8_TEXT, nullptr, 0, 0},
    {"field-type", KVRL_PARAM_UTF8_TEXT, nullptr, 0, 0},
    {"p", KVRL_PARAM_UNSIGNED_INTEGER, nullptr, 0, 0},
    {"generator", KVRL_PARAM_OCTETS, nullptr, 0, 0},
    {"seed", KVRL_PARAM_OCTETS, nullptr, 0, 0},
    {"decoded-from-explicit", KVRL_PARAM_SIGNED_INTEGER, nullptr, 4, 0},
    {"priv", KVRL_PARAM_OCTETS, nullptr, 0, 0},
    {"group", KVRL_PARAM_OCTETS, nullptr, 0, 0},
    {nullptr, 0, nullptr, 0, 0},
};

// The keys of RSA and RSA-PSS imports: the numbers, the derivation flag,
// the PSS restrictions, and wrong types.
constexpr KVRL_PARAM kRsaKeys[] = {
    {"n", KVRL_PARAM_UNSIGNED_INTEGER, nullptr, 0, 0},
    {"e", KVRL_PARAM_UNSIGNED_INTEGER, nullptr, 0, 0},
    {"d", KVRL_PARAM_UNSIGNED_INTEGER, nullptr, 0, 0},
    {"rsa-factor1", KVRL_PARAM_UNSIGNED_INTEGER, nullptr, 0, 0},
    {"rsa-factor2", KVRL_PARAM_UNSIGNED_INTEGER, nullptr, 0, 0},
    {"rsa-factor3", KVRL_PARAM_UNSIGNED_INTEGER, nullptr, 0, 0},
    {"rsa-exponent1", KVRL_PARAM_UNSIGNED_INTEGER, nullptr, 0, 0},
    {"rsa-exponent2", KVRL_PARAM_UNSIGNED_INTEGER, nullptr, 0, 0},
    {"rsa-exponent3", KVRL_PARAM_UNSIGNED_INTEGER, nullptr, 0, 0},
    {"rsa-coefficient1", KVRL_PARAM_UNSIGNED_INTEGER, nullptr, 0, 0},
    {"rsa-coefficient2", KVRL_PARAM_UNSIGNED_INTEGER, nullptr, 0, 0},
    {"rsa-derive-from-pq", KVRL_PARAM_SIGNED_INTEGER, nullptr, 4, 0},
    {"digest", KVRL_PARAM_UTF8_TEXT, nullptr, 0, 0},
    {"mgf1-digest", KVRL_PARAM_UTF8_TEXT, nullptr, 0, 0},
    {"mgf", KVRL_PARAM_UTF8_TEXT, nullptr, 0, 0},
    {"saltlen", KVRL_PARAM_SIGNED_INTEGER, nullptr, 4, 0},
    {"properties", KVRL_PARAM_UTF8_TEXT, nullptr, 0, 0},
    {"n", KVRL_PARAM_OCTETS, nullptr, 0, 0},
    {"e", KVRL_PARAM_SIGNED_INTEGER, nullptr, 4, 0},
    {"saltlen", KVRL_PARAM_UTF8_TEXT, nullptr, 0, 0},
    {nullptr, 0, nullptr, 0, 0},
};

// A key's export as text: every entry's name and bytes.
std::string exported(const EVP_KEYMGMT *km, void *kd) {
    std::string out;
    (void)evp_keymgmt_export_selection(
        km, kd, KVRL_KEYMGMT_SELECT_ALL,
        [](const KVRL_PARAM params[], void *arg) {
            auto *s = static_cast<std::string *>(arg);
            for (const KVRL_PARAM *p = params; p->key != nullptr; ++p) {
                s->append(p->key).push_back('=');
                s->append(static_cast<const char *>(p->data), p->data_size).push_back(';');
            }
            return 1;
        },
        &out);
    return out;
}

}  // namespace

void fuzz(std::span<const uint8_t> data) {
    const fuzz_params::BuiltinProviders providers;
    if (data.size() < 2) {
        return;
    }
    const Type &t = kTypes[data[0] % std::size(kTypes)];
    const int selection = kSelections[data[1] % std::size(kSelections)];
    EVP_KEYMGMT *km = EVP_KEYMGMT_fetch_named(nullptr, t.name, nullptr);
    FUZZ_CHECK(km != nullptr);

    // A key to import into: counting bytes of the type's length, with a
    // cipher (which only CMAC reads), or a finite-field key pair (ffdhe2048
    // for DH and DHX; small numbers for DSA, whose import checks nothing).
    unsigned char seed[96];
    for (size_t i = 0; i < sizeof seed; ++i) {
        seed[i] = static_cast<unsigned char>(0x40 + i);
    }
    char cipher[] = "AES-128-CBC", group[] = "ffdhe2048";
    uint32_t p = 23, q = 11, g = 4, pub = 13, priv = 3;  // 4^3 = 64 = 18 mod 23: a wrong pair does too
    const KVRL_PARAM start[] = {KVRL_PARAM_make_octet_string(t.start != nullptr ? t.start : "", seed, t.start_len),
                                KVRL_PARAM_make_utf8_string("cipher", cipher, 0), KVRL_PARAM_make_end()};
    const KVRL_PARAM dh_start[] = {KVRL_PARAM_make_utf8_string("group", group, 0), KVRL_PARAM_make_uint32("pub", &pub),
                                   KVRL_PARAM_make_uint32("priv", &priv), KVRL_PARAM_make_end()};
    const KVRL_PARAM dsa_start[] = {KVRL_PARAM_make_uint32("p", &p),       KVRL_PARAM_make_uint32("q", &q),
                                    KVRL_PARAM_make_uint32("g", &g),       KVRL_PARAM_make_uint32("pub", &pub),
                                    KVRL_PARAM_make_uint32("priv", &priv), KVRL_PARAM_make_end()};
    void *kd = evp_keymgmt_new_keydata(km, nullptr);
    FUZZ_CHECK(kd != nullptr);
    // The scalar as a number in the platform's byte order.
    char p256[] = "P-256", sm2[] = "SM2";
    const KVRL_PARAM ec_start[] = {
        KVRL_PARAM_make_utf8_string("group", t.kind == Start::kEc && t.name[0] == 'S' ? sm2 : p256, 0),
        KVRL_PARAM_make_BN("priv", seed, 32), KVRL_PARAM_make_end()};
    // A small RSA key pair: 3233 = 61 * 53, d = 17^-1 mod lcm(60, 52).
    uint32_t n = 3233, e = 17, d = 413;
    const KVRL_PARAM rsa_start[] = {KVRL_PARAM_make_uint32("n", &n), KVRL_PARAM_make_uint32("e", &e),
                                    KVRL_PARAM_make_uint32("d", &d), KVRL_PARAM_make_end()};
    const KVRL_PARAM *first = t.kind == Start::kDh    ? dh_start
                              : t.kind == Start::kDsa ? dsa_start
                              : t.kind == Start::kEc  ? ec_start
                              : t.kind == Start::kRsa ? rsa_start
                                                      : start;
    FUZZ_CHECK((t.kind == Start::kRaw && t.start == nullptr) ||
               evp_keymgmt_import_keydata(
                   km, kd, t.kind == Start::kEc ? KVRL_KEYMGMT_SELECT_ALL : KVRL_KEYMGMT_SELECT_KEYPAIR, first) == 1);
    const std::string before = exported(km, kd);

    Reader in{data.subspan(2)};
    Values v;
    fuzz_params::build(t.kind == Start::kEc ? kEcKeys : t.kind == Start::kRsa ? kRsaKeys : kKeys, in, v);
    if (evp_keymgmt_import_keydata(km, kd, selection, v.entries.data()) != 1) {
        const std::string after = exported(km, kd);
        if (t.refused == Refused::kEmpty) {
            void *empty = evp_keymgmt_new_keydata(km, nullptr);
            FUZZ_CHECK(empty != nullptr);
            // Refused before the key was touched (its parameters did not
            // decode), or emptied.
            FUZZ_CHECK(after == before || after == exported(km, empty));
            evp_keymgmt_free_keydata(km, empty);
        } else if (t.refused == Refused::kUnchanged) {
            FUZZ_CHECK(after == before);
        }
    } else {
        // What the key holds now goes through export and import unchanged.
        KVRL_PARAM *params = nullptr;
        struct Arg {
            KVRL_PARAM **out;
        } arg{&params};
        (void)evp_keymgmt_export_selection(
            km, kd, KVRL_KEYMGMT_SELECT_ALL,
            [](const KVRL_PARAM p[], void *a) {
                *static_cast<Arg *>(a)->out = KVRL_PARAM_dup(p);
                return 1;
            },
            &arg);
        FUZZ_CHECK(params != nullptr);
        void *again = evp_keymgmt_new_keydata(km, nullptr);
        FUZZ_CHECK(again != nullptr);
        FUZZ_CHECK(evp_keymgmt_import_keydata(km, again, KVRL_KEYMGMT_SELECT_ALL, params) == 1);
        const int compared = evp_keymgmt_holds(km, kd, KVRL_KEYMGMT_SELECT_PUBLIC_KEY) == 1 ||
                                     evp_keymgmt_holds(km, kd, KVRL_KEYMGMT_SELECT_PRIVATE_KEY) == 1
                                 ? KVRL_KEYMGMT_SELECT_KEYPAIR
                                 : KVRL_KEYMGMT_SELECT_DOMAIN_PARAMETERS;
        FUZZ_CHECK(evp_keymgmt_compare_keydata(km, kd, again, compared) == 1);
        FUZZ_CHECK(exported(km, again) == exported(km, kd));
        evp_keymgmt_free_keydata(km, again);
        KVRL_PARAM_release(params);
    }
    evp_keymgmt_free_keydata(km, kd);
    EVP_KEYMGMT_release(km);
    ERR_clear_all();
}
