// ML-KEM key management through EVP_PKEY, by name: the key-management
// contract over the three parameter sets, ACVP key generation from d and z,
// and the rules that tie a seed, a private key and a public key given
// together to one key.
#include "test/providers/pkey_harness.h"
#include "test/support/json.h"

#include <kovrel/provider.h>

#include <algorithm>
#include <string>

namespace {

using kvrl_test::Json;
using kvrl_test::oldest_error;
using kvrl_test::to_hex;
using kvrl_test::vector_path;
using namespace kvrl_test::pkey;

class MlKemKeymgmt : public PkeyTest {};

// clang-format off
const KeyType kTypes[] = {
    {"ML-KEM-512",  {"ML-KEM-512", "MLKEM512", "id-alg-ml-kem-512", "2.16.840.1.101.3.4.4.1"},     512, 128, 768},
    {"ML-KEM-768",  {"ML-KEM-768", "MLKEM768", "id-alg-ml-kem-768", "2.16.840.1.101.3.4.4.2"},     768, 192, 1088},
    {"ML-KEM-1024", {"ML-KEM-1024", "MLKEM1024", "id-alg-ml-kem-1024", "2.16.840.1.101.3.4.4.3"}, 1024, 256, 1568},
};
// clang-format on

constexpr int kPub = KVRL_KEYMGMT_SELECT_PUBLIC_KEY;
constexpr int kPair = KVRL_KEYMGMT_SELECT_KEYPAIR;

// A parameter array of octet entries (name, bytes), the bytes kept by the
// caller.
struct Entries {
    std::vector<KVRL_PARAM> p;
    Entries(std::initializer_list<std::pair<const char *, const Bytes *>> list) {
        static uint8_t none = 0;  // an empty entry still has a buffer
        for (const auto &[name, bytes] : list) {
            p.push_back(KVRL_PARAM_make_octet_string(
                name, bytes->empty() ? &none : const_cast<uint8_t *>(bytes->data()), bytes->size()));
        }
        p.push_back(KVRL_PARAM_make_end());
    }
    KVRL_PARAM *get() { return p.data(); }
};

Bytes seed_of(uint8_t fill) {
    Bytes s(64);
    for (size_t i = 0; i < s.size(); i++) {
        s[i] = static_cast<uint8_t>(fill + i);
    }
    return s;
}

// The reason and data text of the oldest error, then an empty queue.
std::pair<int, std::string> take_error() {
    const kvrl_test::Raised r = oldest_error();
    ERR_clear_all();
    return {r.reason, r.data};
}

TEST_F(MlKemKeymgmt, ContractHoldsForEveryParameterSet) {
    for (const KeyType &t : kTypes) {
        check_keymgmt(t);
    }
}

std::string upper(std::string s) {
    for (char &ch : s) {
        ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    }
    return s;
}

// ACVP key generation: the seed d || z as a generation setting, and as an
// imported "seed", gives ek and dk byte for byte.
TEST_F(MlKemKeymgmt, AcvpKeyGenerationFromSeed) {
    const Json doc = Json::parse_file(vector_path("acvp/ML-KEM-keyGen-FIPS203.json"));
    for (const Json &g : doc["testGroups"].array()) {
        const std::string set = g["parameterSet"].str();
        for (const Json &t : g["tests"].array()) {
            SCOPED_TRACE(set + " tcId " + std::to_string(t["tcId"].integer()));
            Bytes seed = t.hex("d");
            const Bytes z = t.hex("z");
            seed.insert(seed.end(), z.begin(), z.end());
            Entries gen{{"seed", &seed}};
            Key key = generate(set.c_str(), gen.get());
            ASSERT_NE(key, nullptr);
            EXPECT_EQ(upper(to_hex(octets_param(key.get(), KVRL_PKEY_PARAM_ENCODED_PUBLIC_KEY))), t["ek"].str());
            EXPECT_EQ(upper(to_hex(octets_param(key.get(), KVRL_PKEY_PARAM_PRIV_KEY))), t["dk"].str());
            EXPECT_EQ(octets_param(key.get(), "seed"), seed);

            Entries imp{{"seed", &seed}};
            Key imported = from_params(set.c_str(), kPair, imp.get());
            ASSERT_NE(imported, nullptr);
            EXPECT_EQ(EVP_PKEY_compare_keys(key.get(), imported.get()), 1);
        }
    }
}

// A seed alone gives the whole key pair; export returns seed, private and
// public key in that order.  Read with the public bit alone, the seed is
// not looked at.
TEST_F(MlKemKeymgmt, SeedAloneMakesTheKeyPair) {
    const Bytes seed = seed_of(1);
    Entries e{{"seed", &seed}};
    Key key = from_params("ML-KEM-768", kPair, e.get());
    ASSERT_NE(key, nullptr);
    Params out = export_params(key.get(), kPair);
    ASSERT_NE(out, nullptr);
    const char *want[] = {"seed", KVRL_PKEY_PARAM_PRIV_KEY, KVRL_PKEY_PARAM_PUB_KEY};
    for (size_t i = 0; i < 3; i++) {
        ASSERT_NE(out.get()[i].key, nullptr);
        EXPECT_STREQ(out.get()[i].key, want[i]);
    }
    EXPECT_EQ(out.get()[0].data_size, 64u);
    EXPECT_EQ(out.get()[1].data_size, 2400u);
    EXPECT_EQ(out.get()[2].data_size, 1184u);

    EXPECT_EQ(from_params("ML-KEM-768", kPub, e.get()), nullptr);
    EXPECT_EQ(take_error().first, PROV_R_MISSING_KEY);
}

// A seed and a private key must be one key: another d with the same z, or
// another z, is refused with the text that says which.
TEST_F(MlKemKeymgmt, SeedAndPrivateKeyMustAgree) {
    const Bytes seed = seed_of(1);
    Entries e{{"seed", &seed}};
    Key key = from_params("ML-KEM-512", kPair, e.get());
    ASSERT_NE(key, nullptr);
    const Bytes priv = octets_param(key.get(), KVRL_PKEY_PARAM_PRIV_KEY);
    const Bytes pub = octets_param(key.get(), KVRL_PKEY_PARAM_PUB_KEY);
    ASSERT_EQ(priv.size(), 1632u);

    Entries both{{"seed", &seed}, {KVRL_PKEY_PARAM_PRIV_KEY, &priv}, {KVRL_PKEY_PARAM_PUB_KEY, &pub}};
    Key same = from_params("ML-KEM-512", kPair, both.get());
    ASSERT_NE(same, nullptr);
    EXPECT_EQ(EVP_PKEY_compare_keys(key.get(), same.get()), 1);

    Bytes other_d = seed;
    other_d[0] ^= 1;
    Entries d_differs{{"seed", &other_d}, {KVRL_PKEY_PARAM_PRIV_KEY, &priv}};
    EXPECT_EQ(from_params("ML-KEM-512", kPair, d_differs.get()), nullptr);
    EXPECT_EQ(take_error(), std::make_pair(static_cast<int>(PROV_R_INVALID_KEY),
                                           std::string("explicit ML-KEM-512 private key does not match seed")));

    Bytes other_z = seed;
    other_z[63] ^= 1;
    Entries z_differs{{"seed", &other_z}, {KVRL_PKEY_PARAM_PRIV_KEY, &priv}};
    EXPECT_EQ(from_params("ML-KEM-512", kPair, z_differs.get()), nullptr);
    EXPECT_EQ(take_error(),
              std::make_pair(static_cast<int>(PROV_R_INVALID_KEY),
                             std::string("private ML-KEM-512 key implicit rejection secret does not match seed")));

    // A public key beside the private one must be the one inside it.
    Key second = generate("ML-KEM-512");
    const Bytes other_pub = octets_param(second.get(), KVRL_PKEY_PARAM_PUB_KEY);
    Entries pub_differs{{KVRL_PKEY_PARAM_PRIV_KEY, &priv}, {KVRL_PKEY_PARAM_PUB_KEY, &other_pub}};
    EXPECT_EQ(from_params("ML-KEM-512", kPair, pub_differs.get()), nullptr);
    EXPECT_EQ(take_error(), std::make_pair(static_cast<int>(PROV_R_INVALID_KEY),
                                           std::string("explicit ML-KEM-512 public key does not match private")));
}

TEST_F(MlKemKeymgmt, LengthsAndMissingMaterialAreRefused) {
    const Bytes short_seed(63, 1), short_pub(799, 1), short_priv(1631, 1), empty;
    struct Case {
        const char *name;
        const Bytes *bytes;
        int selection, reason;
    };
    const Case cases[] = {
        {"seed", &short_seed, kPair, PROV_R_INVALID_SEED_LENGTH},
        {KVRL_PKEY_PARAM_PUB_KEY, &short_pub, kPub, PROV_R_INVALID_KEY_LENGTH},
        {KVRL_PKEY_PARAM_PRIV_KEY, &short_priv, kPair, PROV_R_INVALID_KEY_LENGTH},
        {KVRL_PKEY_PARAM_PUB_KEY, &empty, kPair, PROV_R_MISSING_KEY},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.bytes->size()));
        Entries e{{c.name, c.bytes}};
        EXPECT_EQ(from_params("ML-KEM-512", c.selection, e.get()), nullptr);
        EXPECT_EQ(take_error().first, c.reason);
    }
}

// A key with material takes no other: the encoded public key of another
// key is refused with "key immutable once set"; a key without material
// takes one.
TEST_F(MlKemKeymgmt, KeysAreImmutableOnceSet) {
    Key key = generate("ML-KEM-768");
    Key other = generate("ML-KEM-768");
    ASSERT_TRUE(key != nullptr && other != nullptr);
    const Bytes pub = octets_param(other.get(), KVRL_PKEY_PARAM_ENCODED_PUBLIC_KEY);
    EXPECT_EQ(EVP_PKEY_set1_encoded_pubkey(key.get(), pub.data(), pub.size()), 0);
    EXPECT_EQ(take_error(), std::make_pair(static_cast<int>(PROV_R_KEY_IMMUTABLE_ONCE_SET),
                                           std::string("Keys are immutable once key material has been loaded or "
                                                       "generated")));

    // An empty key (domain parameters only) takes the public key.
    Ctx c(EVP_PKEY_CTX_new_for_name(nullptr, "ML-KEM-768", nullptr));
    ASSERT_EQ(EVP_PKEY_init_paramgen(c.get()), 1);
    EVP_PKEY *raw = nullptr;
    ASSERT_EQ(EVP_PKEY_paramgen(c.get(), &raw), 1);
    Key empty(raw);
    ASSERT_EQ(EVP_PKEY_set1_encoded_pubkey(empty.get(), pub.data(), pub.size()), 1);
    EXPECT_EQ(EVP_PKEY_compare_keys(empty.get(), other.get()), 1);
    const Bytes truncated(pub.begin(), pub.end() - 1);
    Ctx c2(EVP_PKEY_CTX_new_for_name(nullptr, "ML-KEM-768", nullptr));
    ASSERT_EQ(EVP_PKEY_init_paramgen(c2.get()), 1);
    raw = nullptr;
    ASSERT_EQ(EVP_PKEY_paramgen(c2.get(), &raw), 1);
    Key empty2(raw);
    EXPECT_EQ(EVP_PKEY_set1_encoded_pubkey(empty2.get(), truncated.data(), truncated.size()), 0);
    EXPECT_EQ(take_error().first, PROV_R_INVALID_KEY);
}

// The recipient-info settings of CMS (RFC 9629): a KEM recipient, with HKDF
// over SHA-256.
TEST_F(MlKemKeymgmt, KemRecipientInfoSettings) {
    Key key = generate("ML-KEM-1024");
    ASSERT_NE(key, nullptr);
    int ri_type = 0;
    ASSERT_EQ(EVP_PKEY_get_integer_param(key.get(), "ri-type", &ri_type), 1);
    EXPECT_EQ(ri_type, 5);
    EXPECT_EQ(to_hex(octets_param(key.get(), "kemri-kdf-alg")), "300d060b2a864886f70d010910031c");
    EXPECT_EQ(EVP_PKEY_get_sec_category(key.get()), 5);
}

// A generation setting of the wrong length is refused; a domain-parameter
// generation gives a key without material.
TEST_F(MlKemKeymgmt, GenerationSettings) {
    const Bytes short_seed(63, 7);
    Entries e{{"seed", &short_seed}};
    EXPECT_EQ(generate("ML-KEM-512", e.get()), nullptr);
    EXPECT_EQ(take_error().first, PROV_R_INVALID_SEED_LENGTH);

    Ctx c(EVP_PKEY_CTX_new_for_name(nullptr, "ML-KEM-512", nullptr));
    ASSERT_EQ(EVP_PKEY_init_paramgen(c.get()), 1);
    EVP_PKEY *raw = nullptr;
    ASSERT_EQ(EVP_PKEY_paramgen(c.get(), &raw), 1);
    Key empty(raw);
    EXPECT_TRUE(octets_param(empty.get(), KVRL_PKEY_PARAM_PUB_KEY).empty());
    ERR_clear_all();
}

// A private key whose public half (and its hash) was swapped for another
// key's: it parses, and only the pairwise test tells.
Bytes mismatched_private(const char *type) {
    Key a = generate(type), b = generate(type);
    Bytes dk = octets_param(a.get(), KVRL_PKEY_PARAM_PRIV_KEY);
    const Bytes ek = octets_param(b.get(), KVRL_PKEY_PARAM_PUB_KEY);
    const size_t at = dk.size() - ek.size() - 64;
    std::copy(ek.begin(), ek.end(), dk.begin() + static_cast<std::ptrdiff_t>(at));
    unsigned int len = 0;
    EXPECT_EQ(EVP_Digest(ek.data(), ek.size(), dk.data() + at + ek.size(), &len, EVP_sha3_256(), nullptr), 1);
    return dk;
}

// The provider settings, read when a key is made: "ml-kem.prefer_seed"
// and "ml-kem.import_pct_type" steer import ("ml-kem.retain_seed" is the
// key writers').
TEST_F(MlKemKeymgmt, ProviderSettingsSteerImport) {
    struct Setting {
        const char *prefer_seed, *pct;
        bool seed_wins, pct_runs;
    };
    const Setting settings[] = {
        {"yes", "random", true, true},
        {"no", "fixed", false, true},
        {"yes", "none", true, false},
    };
    const Bytes seed = seed_of(3);
    Entries e{{"seed", &seed}};
    Key key = from_params("ML-KEM-512", kPair, e.get());
    ASSERT_NE(key, nullptr);
    const Bytes priv = octets_param(key.get(), KVRL_PKEY_PARAM_PRIV_KEY);
    Bytes other_d = seed;
    other_d[5] ^= 1;
    const Bytes bad = mismatched_private("ML-KEM-512");

    for (const Setting &set : settings) {
        SCOPED_TRACE(std::string(set.prefer_seed) + " " + set.pct);
        KVRL_LIB_CTX *lib = KVRL_LIB_CTX_new();
        ASSERT_NE(lib, nullptr);
        KVRL_PARAM conf[] = {
            KVRL_PARAM_make_utf8_string("ml-kem.prefer_seed", const_cast<char *>(set.prefer_seed), 0),
            KVRL_PARAM_make_utf8_string("ml-kem.import_pct_type", const_cast<char *>(set.pct), 0),
            KVRL_PARAM_make_end(),
        };
        KVRL_PROVIDER *prov = KVRL_PROVIDER_activate_with_params(lib, "default", conf);
        ASSERT_NE(prov, nullptr);
        auto import = [lib](Entries &entries) {
            Ctx c(EVP_PKEY_CTX_new_for_name(lib, "ML-KEM-512", nullptr));
            EVP_PKEY *k = nullptr;
            const bool ok = c != nullptr && EVP_PKEY_init_fromdata(c.get()) == 1 &&
                            EVP_PKEY_fromdata(c.get(), &k, kPair, entries.get()) == 1;
            return Key(ok ? k : nullptr);
        };

        // A seed beside a private key of another d: refused when the seed
        // wins, the private key alone kept otherwise.
        Entries both{{"seed", &other_d}, {KVRL_PKEY_PARAM_PRIV_KEY, &priv}};
        Key k = import(both);
        if (set.seed_wins) {
            EXPECT_EQ(k, nullptr);
            EXPECT_EQ(take_error().second, "explicit ML-KEM-512 private key does not match seed");
        } else {
            ASSERT_NE(k, nullptr);
            EXPECT_EQ(EVP_PKEY_compare_keys(k.get(), key.get()), 1);
            EXPECT_TRUE(octets_param(k.get(), "seed").empty());
            ERR_clear_all();
        }

        // The pairwise test catches a private key with another's public
        // half, unless it is switched off.
        Entries mixed{{KVRL_PKEY_PARAM_PRIV_KEY, &bad}};
        Key m = import(mixed);
        if (set.pct_runs) {
            EXPECT_EQ(m, nullptr);
            EXPECT_EQ(take_error(), std::make_pair(static_cast<int>(PROV_R_INVALID_KEY),
                                                   std::string("public part of ML-KEM-512 private key fails to match "
                                                               "private")));
        } else {
            EXPECT_NE(m, nullptr);
        }
        m.reset();
        k.reset();
        KVRL_PROVIDER_release(prov);
        KVRL_LIB_CTX_free(lib);
    }
}

}  // namespace
