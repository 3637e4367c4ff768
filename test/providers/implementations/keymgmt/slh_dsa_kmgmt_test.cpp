// SLH-DSA key management through EVP_PKEY, by name: every row by each of
// its names with its reported sizes; the key-management contract over the
// fast sets (a small set's key costs a whole XMSS tree: those are left to
// KOVREL_SLOW_TESTS=1); ACVP key generation from seeds; the import forms
// and their refusals; export of a public key and of an empty one; an
// import into a key that replaces its material or, refused, empties it.
#include "test/providers/implementations/pq_support.h"
#include "test/support/json.h"

#include "internal/evp_pkey.h"

#include <cstdlib>
#include <string>

namespace {

using kvrl_test::Json;
using kvrl_test::vector_path;
using namespace kvrl_test::pkey;

class SlhDsaKeymgmt : public PkeyTest {};

constexpr int kPair = KVRL_KEYMGMT_SELECT_KEYPAIR;
constexpr int kPublic = KVRL_KEYMGMT_SELECT_PUBLIC_KEY;

bool slow_tests() { return std::getenv("KOVREL_SLOW_TESTS") != nullptr; }
bool small_set(const std::string &name) { return name.back() == 's'; }

struct Set {
    const char *name;
    int arc;  // the last arc of the object identifier 2.16.840.1.101.3.4.3.x
    size_t n;
    int category;
    int sig_len;
};
// clang-format off
const Set kSets[] = {
    {"SLH-DSA-SHA2-128s",  20, 16, 1, 7856}, {"SLH-DSA-SHA2-128f",  21, 16, 1, 17088},
    {"SLH-DSA-SHA2-192s",  22, 24, 3, 16224}, {"SLH-DSA-SHA2-192f",  23, 24, 3, 35664},
    {"SLH-DSA-SHA2-256s",  24, 32, 5, 29792}, {"SLH-DSA-SHA2-256f",  25, 32, 5, 49856},
    {"SLH-DSA-SHAKE-128s", 26, 16, 1, 7856}, {"SLH-DSA-SHAKE-128f", 27, 16, 1, 17088},
    {"SLH-DSA-SHAKE-192s", 28, 24, 3, 16224}, {"SLH-DSA-SHAKE-192f", 29, 24, 3, 35664},
    {"SLH-DSA-SHAKE-256s", 30, 32, 5, 29792}, {"SLH-DSA-SHAKE-256f", 31, 32, 5, 49856},
};
// clang-format on

std::string lower(std::string s) {
    for (char &c : s) {
        c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    }
    return s;
}

Bytes counting(size_t n, uint8_t from) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) {
        b[i] = static_cast<uint8_t>(from + i);
    }
    return b;
}

// Every row by each name; an imported key (4n bytes, no hashing) reports
// the set's sizes.
TEST_F(SlhDsaKeymgmt, EveryRowByEachNameWithItsSizes) {
    for (const Set &s : kSets) {
        SCOPED_TRACE(s.name);
        const std::string oid = "2.16.840.1.101.3.4.3." + std::to_string(s.arc);
        for (const std::string &n : {std::string(s.name), "id-" + lower(s.name), oid}) {
            EVP_KEYMGMT *km = EVP_KEYMGMT_fetch_named(nullptr, n.c_str(), nullptr);
            ASSERT_NE(km, nullptr) << n;
            EXPECT_EQ(EVP_KEYMGMT_has_name(km, s.name), 1) << n;
            EXPECT_EQ(std::string(EVP_KEYMGMT_get0_descr(km)), std::string("Kovrel ") + s.name + " implementation");
            EVP_KEYMGMT_release(km);
        }
        Key key = key_from(s.name, kPair, {}, counting(4 * s.n, 1), {});
        ASSERT_NE(key, nullptr);
        EXPECT_EQ(EVP_PKEY_get_bits(key.get()), static_cast<int>(16 * s.n));
        EXPECT_EQ(EVP_PKEY_get_security_bits(key.get()), static_cast<int>(8 * s.n));
        EXPECT_EQ(EVP_PKEY_get_size(key.get()), s.sig_len);
        int category = 0;
        EXPECT_EQ(EVP_PKEY_get_integer_param(key.get(), KVRL_PKEY_PARAM_SECURITY_CATEGORY, &category), 1);
        EXPECT_EQ(category, s.category);
        char digest[8] = "x";
        size_t len = 0;
        EXPECT_EQ(EVP_PKEY_get_text_param(key.get(), KVRL_PKEY_PARAM_MANDATORY_DIGEST, digest, sizeof digest, &len), 1);
        EXPECT_EQ(std::string(digest), "");
        const Bytes priv = counting(4 * s.n, 1);
        EXPECT_EQ(octets_param(key.get(), KVRL_PKEY_PARAM_PRIV_KEY), priv);
        EXPECT_EQ(octets_param(key.get(), KVRL_PKEY_PARAM_PUB_KEY), Bytes(priv.begin() + 2 * s.n, priv.end()));
    }
}

TEST_F(SlhDsaKeymgmt, ContractHolds) {
    for (const Set &s : kSets) {
        if (small_set(s.name) && !slow_tests()) {
            continue;
        }
        const std::string oid = "2.16.840.1.101.3.4.3." + std::to_string(s.arc);
        const std::string id = "id-" + lower(s.name);
        check_keymgmt({s.name,
                       {s.name, id.c_str(), oid.c_str()},
                       static_cast<int>(16 * s.n),
                       static_cast<int>(8 * s.n),
                       s.sig_len});
    }
}

// ACVP key generation from SK.seed || SK.prf || PK.seed: the first case of
// each fast set and of SLH-DSA-SHA2-128s (all with KOVREL_SLOW_TESTS).
TEST_F(SlhDsaKeymgmt, AcvpKeyGenerationFromSeeds) {
    const Json doc = Json::parse_file(vector_path("acvp/SLH-DSA-keyGen-FIPS205.json"));
    size_t groups = 0;
    for (const Json &g : doc["testGroups"].array()) {
        const std::string name = g["parameterSet"].str();
        ++groups;
        const size_t cap = !small_set(name) || name == "SLH-DSA-SHA2-128s" ? 1 : 0;
        size_t done = 0;
        for (const Json &t : g["tests"].array()) {
            if (done == cap && !slow_tests()) {
                break;
            }
            SCOPED_TRACE(name + " tcId " + std::to_string(t["tcId"].integer()));
            Bytes seed = t.hex("skSeed");
            for (const char *part : {"skPrf", "pkSeed"}) {
                const Bytes b = t.hex(part);
                seed.insert(seed.end(), b.begin(), b.end());
            }
            Key key = key_from_seed(name.c_str(), seed);
            ASSERT_NE(key, nullptr);
            EXPECT_EQ(octets_param(key.get(), KVRL_PKEY_PARAM_PRIV_KEY), t.hex("sk"));
            EXPECT_EQ(octets_param(key.get(), KVRL_PKEY_PARAM_PUB_KEY), t.hex("pk"));
            ++done;
        }
    }
    EXPECT_EQ(groups, 12u);
}

// The generation seed must be 3n bytes: the same seed gives the same key,
// a 47-byte one none; 97 bytes are refused when set.
TEST_F(SlhDsaKeymgmt, GenerationSeed) {
    Key a = key_from_seed("SLH-DSA-SHA2-128f", counting(48, 5)),
        b = key_from_seed("SLH-DSA-SHA2-128f", counting(48, 5));
    ASSERT_TRUE(a != nullptr && b != nullptr);
    EXPECT_EQ(EVP_PKEY_compare_keys(a.get(), b.get()), 1);
    EXPECT_EQ(octets_param(a.get(), KVRL_PKEY_PARAM_PRIV_KEY), octets_param(b.get(), KVRL_PKEY_PARAM_PRIV_KEY));
    EXPECT_EQ(key_from_seed("SLH-DSA-SHA2-128f", counting(47, 5)), nullptr);
    ERR_clear_all();

    Ctx c(EVP_PKEY_CTX_new_for_name(nullptr, "SLH-DSA-SHA2-128s", nullptr));
    ASSERT_EQ(EVP_PKEY_init_keygen(c.get()), 1);
    Bytes longer = counting(97, 5);
    const KVRL_PARAM params[] = {KVRL_PARAM_make_octet_string("seed", longer.data(), longer.size()),
                                 KVRL_PARAM_make_end()};
    EXPECT_NE(EVP_PKEY_CTX_apply_params(c.get(), params), 1);
    ERR_clear_all();
}

TEST_F(SlhDsaKeymgmt, ImportForms) {
    const Bytes whole = counting(64, 0x10);
    const Bytes seeds(whole.begin(), whole.begin() + 32), pub(whole.begin() + 32, whole.end());
    // SK.seed and SK.prf need the public key beside them.
    EXPECT_EQ(key_from("SLH-DSA-SHA2-128s", kPair, {}, seeds, {}), nullptr);
    Key two = key_from("SLH-DSA-SHA2-128s", kPair, {}, seeds, pub);
    ASSERT_NE(two, nullptr);
    EXPECT_EQ(octets_param(two.get(), KVRL_PKEY_PARAM_PRIV_KEY), whole);
    Key four = key_from("SLH-DSA-SHA2-128s", kPair, {}, whole, {});
    ASSERT_NE(four, nullptr);
    EXPECT_EQ(EVP_PKEY_compare_keys(two.get(), four.get()), 1);
    // A public key alone; lengths that fit no form.
    Key p = key_from("SLH-DSA-SHA2-128s", kPublic, {}, whole, pub);
    ASSERT_NE(p, nullptr);
    EXPECT_TRUE(octets_param(p.get(), KVRL_PKEY_PARAM_PRIV_KEY).empty());
    for (size_t len : {size_t{31}, size_t{33}, size_t{48}, size_t{65}}) {
        EXPECT_EQ(key_from("SLH-DSA-SHA2-128s", kPair, {}, counting(len, 1), pub), nullptr) << len;
    }
    EXPECT_EQ(key_from("SLH-DSA-SHA2-128s", kPublic, {}, {}, counting(31, 1)), nullptr);
    ERR_clear_all();
}

// Export of a public key with the private bit gives the public key only;
// a key without material exports nothing; an import into a key replaces
// all of its material, and a refused one leaves it empty.
TEST_F(SlhDsaKeymgmt, ExportAndRefusedImport) {
    Key p = key_from("SLH-DSA-SHAKE-128f", kPublic, {}, {}, counting(32, 3));
    ASSERT_NE(p, nullptr);
    Params pub = export_params(p.get(), kPair);
    ASSERT_NE(pub, nullptr);
    EXPECT_NE(KVRL_PARAM_find_const(pub.get(), KVRL_PKEY_PARAM_PUB_KEY), nullptr);
    EXPECT_EQ(KVRL_PARAM_find_const(pub.get(), KVRL_PKEY_PARAM_PRIV_KEY), nullptr);

    EVP_KEYMGMT *km = EVP_KEYMGMT_fetch_named(nullptr, "SLH-DSA-SHAKE-128f", nullptr);
    ASSERT_NE(km, nullptr);
    void *empty = evp_keymgmt_new_keydata(km, nullptr);
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(evp_keymgmt_export_selection(
                  km, empty, kPair, [](const KVRL_PARAM *, void *) { return 1; }, nullptr),
              0);
    evp_keymgmt_free_keydata(km, empty);

    Key whole = key_from("SLH-DSA-SHAKE-128f", kPair, {}, counting(64, 9), {});
    ASSERT_NE(whole, nullptr);
    // An accepted public key replaces the pair: the old private half goes.
    Bytes other = counting(32, 0x70);
    const KVRL_PARAM pub_only[] = {KVRL_PARAM_make_octet_string(KVRL_PKEY_PARAM_PUB_KEY, other.data(), other.size()),
                                   KVRL_PARAM_make_end()};
    EXPECT_EQ(evp_keymgmt_import_keydata(km, whole->keydata, kPublic, pub_only), 1);
    EXPECT_EQ(octets_param(whole.get(), KVRL_PKEY_PARAM_PUB_KEY), other);
    EXPECT_TRUE(octets_param(whole.get(), KVRL_PKEY_PARAM_PRIV_KEY).empty());
    // A refused import leaves no material behind, old or new.
    Key pair = key_from("SLH-DSA-SHAKE-128f", kPair, {}, counting(64, 9), {});
    ASSERT_NE(pair, nullptr);
    Bytes bad(40, 1);
    const KVRL_PARAM wrong[] = {KVRL_PARAM_make_octet_string(KVRL_PKEY_PARAM_PRIV_KEY, bad.data(), bad.size()),
                                KVRL_PARAM_make_end()};
    EXPECT_EQ(evp_keymgmt_import_keydata(km, pair->keydata, kPair, wrong), 0);
    EXPECT_TRUE(octets_param(pair.get(), KVRL_PKEY_PARAM_PRIV_KEY).empty());
    EXPECT_TRUE(octets_param(pair.get(), KVRL_PKEY_PARAM_PUB_KEY).empty());
    EXPECT_EQ(evp_keymgmt_holds(km, pair->keydata, kPublic), 0);
    EVP_KEYMGMT_release(km);
    ERR_clear_all();
}

}  // namespace
