// Key import from parameter arrays built from the input, for every key
// type the default provider's key management offers so far (X25519, X448,
// ED25519, ED448, HMAC, SIPHASH, POLY1305, CMAC, EC, SM2), with entries of the
// wrong types and sizes, repeated and unknown names, and public and
// private parts that do not belong together:
// - nothing crashes or reads out of bounds (the sanitizers);
// - an import into a key that holds a key refuses or succeeds; a refused
//   one leaves the key's export as it was;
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

constexpr const char *kTypes[] = {"X25519",  "X448",     "ED25519", "ED448", "HMAC",
                                  "SIPHASH", "POLY1305", "CMAC",    "EC",    "SM2"};
constexpr size_t kFirstMac = 4, kFirstEc = 8;
constexpr int kSelections[] = {1, 2, 3, 4, 0x80, 0x84, 0x87, 0};

// The keys entries are made of: the real ones, the same names with other
// types, and a name nobody takes.
constexpr KVRL_PARAM kKeys[] = {
    {"pub", KVRL_PARAM_OCTETS, nullptr, 0, 0},
    {"priv", KVRL_PARAM_OCTETS, nullptr, 0, 0},
    {"cipher", KVRL_PARAM_UTF8_TEXT, nullptr, 0, 0},
    {"properties", KVRL_PARAM_UTF8_TEXT, nullptr, 0, 0},
    {"pub", KVRL_PARAM_UTF8_TEXT, nullptr, 0, 0},
    {"priv", KVRL_PARAM_SIGNED_INTEGER, nullptr, 4, 0},
    {"cipher", KVRL_PARAM_OCTETS, nullptr, 0, 0},
    {"no-such-key", KVRL_PARAM_OCTETS, nullptr, 0, 0},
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
    const std::string type = kTypes[data[0] % std::size(kTypes)];
    const int selection = kSelections[data[1] % std::size(kSelections)];
    EVP_KEYMGMT *km = EVP_KEYMGMT_fetch_named(nullptr, type.c_str(), nullptr);
    FUZZ_CHECK(km != nullptr);

    // A key to import into: 57 bytes of private key cut to the type's
    // length (the ECX kinds), a 16-byte MAC key with a cipher, or an EC
    // key of 32 bytes of scalar on its curve.
    const size_t index = data[0] % std::size(kTypes);
    const bool mac = index >= kFirstMac && index < kFirstEc;
    const bool ec = index >= kFirstEc;
    const size_t keylen = type == "X448" ? 56 : type == "ED448" ? 57 : mac ? 16 : 32;
    unsigned char seed[57];
    for (size_t i = 0; i < sizeof seed; ++i) {
        seed[i] = static_cast<unsigned char>(0x40 + i);
    }
    char cipher[] = "AES-128-CBC";
    char group[] = "P-256";
    char sm2[] = "SM2";
    const KVRL_PARAM start[] = {KVRL_PARAM_make_octet_string("priv", seed, keylen),
                                KVRL_PARAM_make_utf8_string("cipher", cipher, 0), KVRL_PARAM_make_end()};
    // The scalar as a number in the platform's byte order.
    const KVRL_PARAM ec_start[] = {KVRL_PARAM_make_utf8_string("group", type == "SM2" ? sm2 : group, 0),
                                   KVRL_PARAM_make_BN("priv", seed, 32), KVRL_PARAM_make_end()};
    void *kd = evp_keymgmt_new_keydata(km, nullptr);
    FUZZ_CHECK(kd != nullptr);
    FUZZ_CHECK(ec ? evp_keymgmt_import_keydata(km, kd, KVRL_KEYMGMT_SELECT_ALL, ec_start) == 1
                  : evp_keymgmt_import_keydata(km, kd, KVRL_KEYMGMT_SELECT_KEYPAIR, start) == 1);
    const std::string before = exported(km, kd);

    Reader in{data.subspan(2)};
    Values v;
    fuzz_params::build(ec ? kEcKeys : kKeys, in, v);
    if (evp_keymgmt_import_keydata(km, kd, selection, v.entries.data()) != 1) {
        FUZZ_CHECK(exported(km, kd) == before);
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
