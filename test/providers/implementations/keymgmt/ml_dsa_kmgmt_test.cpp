// ML-DSA key management through EVP_PKEY, by name: the key-management
// contract over the three parameter sets, ACVP key generation from seeds,
// the seed, expanded and mixed imports with their refusals, the
// "ml-dsa.prefer_seed" provider setting, the generation seed's lengths,
// the reported parameters and the load of staged material.
#include "test/providers/implementations/pq_support.h"
#include "test/support/json.h"

#include <kovrel/provider.h>

#include "internal/evp_pkey.h"
#include "internal/ml_dsa.h"

#include <string>

namespace {

using kvrl_test::Json;
using kvrl_test::to_hex;
using kvrl_test::vector_path;
using namespace kvrl_test::pkey;

class MlDsaKeymgmt : public PkeyTest {};

// clang-format off
const KeyType kTypes[] = {
    {"ML-DSA-44", {"ML-DSA-44", "MLDSA44", "2.16.840.1.101.3.4.3.17", "id-ml-dsa-44"}, 10496, 128, 2420},
    {"ML-DSA-65", {"ML-DSA-65", "MLDSA65", "2.16.840.1.101.3.4.3.18", "id-ml-dsa-65"}, 15616, 192, 3309},
    {"ML-DSA-87", {"ML-DSA-87", "MLDSA87", "2.16.840.1.101.3.4.3.19", "id-ml-dsa-87"}, 20736, 256, 4627},
};
// clang-format on

constexpr int kPair = KVRL_KEYMGMT_SELECT_KEYPAIR;
constexpr int kPublic = KVRL_KEYMGMT_SELECT_PUBLIC_KEY;

Bytes pub_of(const EVP_PKEY *k) { return octets_param(k, KVRL_PKEY_PARAM_PUB_KEY); }
Bytes priv_of(const EVP_PKEY *k) { return octets_param(k, KVRL_PKEY_PARAM_PRIV_KEY); }
Bytes seed_of(const EVP_PKEY *k) { return octets_param(k, "seed"); }

TEST_F(MlDsaKeymgmt, ContractHoldsForEveryParameterSet) {
    for (const KeyType &t : kTypes) {
        check_keymgmt(t);
    }
}

// ACVP key generation: the generation seed gives the published pair, and
// the key keeps its seed.
TEST_F(MlDsaKeymgmt, AcvpKeyGenerationFromSeeds) {
    const Json doc = Json::parse_file(vector_path("acvp/ML-DSA-keyGen-FIPS204.json"));
    size_t done = 0;
    for (const Json &g : doc["testGroups"].array()) {
        const std::string set = g["parameterSet"].str();
        for (const Json &t : g["tests"].array()) {
            SCOPED_TRACE(set + " tcId " + std::to_string(t["tcId"].integer()));
            Key key = key_from_seed(set.c_str(), t.hex("seed"));
            ASSERT_NE(key, nullptr);
            EXPECT_EQ(pub_of(key.get()), t.hex("pk"));
            EXPECT_EQ(priv_of(key.get()), t.hex("sk"));
            EXPECT_EQ(seed_of(key.get()), t.hex("seed"));
            // The seed alone, imported, is the same key.
            Key imported = key_from(set.c_str(), kPair, t.hex("seed"), {}, {});
            ASSERT_NE(imported, nullptr);
            EXPECT_EQ(EVP_PKEY_compare_keys(key.get(), imported.get()), 1);
            EXPECT_EQ(priv_of(imported.get()), t.hex("sk"));
            ++done;
        }
    }
    EXPECT_EQ(done, 15u);
}

// Every form and mix of forms: seed, expanded private key, seed with its
// own private and public keys; a public key alone; and what is refused.
TEST_F(MlDsaKeymgmt, ImportForms) {
    const Bytes seed(32, 0x42), other_seed(32, 0x43);
    Key ref = key_from_seed("ML-DSA-44", seed);
    Key other = key_from_seed("ML-DSA-44", other_seed);
    ASSERT_TRUE(ref != nullptr && other != nullptr);
    const Bytes priv = priv_of(ref.get()), pub = pub_of(ref.get());

    for (const auto &[what, s, k, p] :
         {std::tuple{"seed", seed, Bytes{}, Bytes{}}, std::tuple{"private key", Bytes{}, priv, Bytes{}},
          std::tuple{"seed and private key", seed, priv, Bytes{}}, std::tuple{"all three", seed, priv, pub}}) {
        SCOPED_TRACE(what);
        Key key = key_from("ML-DSA-44", kPair, s, k, p);
        ASSERT_NE(key, nullptr);
        EXPECT_EQ(EVP_PKEY_compare_keys(key.get(), ref.get()), 1);
        EXPECT_EQ(priv_of(key.get()), priv);
        EXPECT_EQ(seed_of(key.get()).empty(), s.empty());
    }
    Key pub_only = key_from("ML-DSA-44", kPublic, seed, priv, pub);
    ASSERT_NE(pub_only, nullptr);
    EXPECT_TRUE(priv_of(pub_only.get()).empty());

    struct Refusal {
        const char *what;
        int selection;
        Bytes seed, priv, pub;
        int reason;
        std::string data;
    };
    const Refusal refusals[] = {
        {"seed with the public bit alone", kPublic, seed, {}, {}, PROV_R_MISSING_KEY, ""},
        {"nothing", kPair, {}, {}, {}, PROV_R_MISSING_KEY, ""},
        {"31-byte seed", kPair, Bytes(31, 1), {}, {}, PROV_R_INVALID_SEED_LENGTH, ""},
        {"short private key",
         kPair,
         {},
         Bytes(priv.begin(), priv.end() - 1),
         {},
         PROV_R_INVALID_KEY_LENGTH,
         "Invalid ML-DSA-44 private key length"},
        {"long public key",
         kPublic,
         {},
         {},
         Bytes(pub.size() + 1, 0),
         PROV_R_INVALID_KEY_LENGTH,
         "Invalid ML-DSA-44 public key length"},
        {"private key of another seed",
         kPair,
         other_seed,
         priv,
         {},
         PROV_R_INVALID_KEY,
         "explicit ML-DSA-44 private key does not match seed"},
        {"public key of another key",
         kPair,
         seed,
         {},
         pub_of(other.get()),
         PROV_R_INVALID_KEY,
         "explicit ML-DSA-44 public key does not match private"},
        {"expanded key with another public key",
         kPair,
         {},
         priv,
         pub_of(other.get()),
         PROV_R_INVALID_KEY,
         "explicit ML-DSA-44 public key does not match private"},
    };
    for (const Refusal &r : refusals) {
        SCOPED_TRACE(r.what);
        ERR_clear_all();
        EXPECT_EQ(key_from("ML-DSA-44", r.selection, r.seed, r.priv, r.pub), nullptr);
        const kvrl_test::Raised e = kvrl_test::oldest_error();
        EXPECT_EQ(e.reason, r.reason);
        EXPECT_EQ(e.data, r.data);
    }

    // An expanded key whose parts do not belong together.
    Bytes broken = priv;
    broken[32 + 32 + 64 + 5] ^= 1;  // a byte of s1
    ERR_clear_all();
    EXPECT_EQ(key_from("ML-DSA-44", kPair, {}, broken, {}), nullptr);
    const kvrl_test::Raised e = kvrl_test::oldest_error();
    EXPECT_EQ(e.reason, PROV_R_INVALID_KEY);
    EXPECT_EQ(e.data, "ML-DSA-44 private key does not match its pubkey part");
    ERR_clear_all();
}

// With "ml-dsa.prefer_seed" set to no in the provider's configuration, a
// private key given beside a seed is decoded and the seed ignored.
TEST_F(MlDsaKeymgmt, PreferSeedSetting) {
    KVRL_LIB_CTX *libctx = KVRL_LIB_CTX_new();
    ASSERT_NE(libctx, nullptr);
    char no[] = "no";
    const KVRL_PARAM settings[] = {KVRL_PARAM_make_utf8_string("ml-dsa.prefer_seed", no, 0), KVRL_PARAM_make_end()};
    KVRL_PROVIDER *prov = KVRL_PROVIDER_activate_with_params(libctx, "default", settings);
    ASSERT_NE(prov, nullptr);
    {
        Key ref = key_from_seed("ML-DSA-65", Bytes(32, 7));
        ASSERT_NE(ref, nullptr);
        Key key = key_from("ML-DSA-65", kPair, Bytes(32, 8), priv_of(ref.get()), {}, libctx);
        ASSERT_NE(key, nullptr);
        EXPECT_EQ(pub_of(key.get()), pub_of(ref.get()));
        EXPECT_TRUE(seed_of(key.get()).empty());
        // The default library context still prefers the seed.
        EXPECT_EQ(key_from("ML-DSA-65", kPair, Bytes(32, 8), priv_of(ref.get()), {}), nullptr);
    }
    EXPECT_EQ(KVRL_PROVIDER_release(prov), 1);
    KVRL_LIB_CTX_free(libctx);
    ERR_clear_all();
}

// The generation seed: 32 bytes give the same key each time; 31 bytes
// give no key and no error; 33 bytes are refused when set.
TEST_F(MlDsaKeymgmt, GenerationSeedLengths) {
    Key a = key_from_seed("ML-DSA-87", Bytes(32, 3)), b = key_from_seed("ML-DSA-87", Bytes(32, 3));
    ASSERT_TRUE(a != nullptr && b != nullptr);
    EXPECT_EQ(priv_of(a.get()), priv_of(b.get()));
    EXPECT_EQ(key_from_seed("ML-DSA-87", Bytes(31, 3)), nullptr);
    EXPECT_NE(kvrl_test::oldest_error().lib, ERR_LIB_PROV);  // no reason of the key management's

    Ctx c(EVP_PKEY_CTX_new_for_name(nullptr, "ML-DSA-87", nullptr));
    ASSERT_EQ(EVP_PKEY_init_keygen(c.get()), 1);
    Bytes longer(33, 3);
    const KVRL_PARAM params[] = {KVRL_PARAM_make_octet_string("seed", longer.data(), longer.size()),
                                 KVRL_PARAM_make_end()};
    EXPECT_NE(EVP_PKEY_CTX_apply_params(c.get(), params), 1);
    ERR_clear_all();
}

TEST_F(MlDsaKeymgmt, ReportedParameters) {
    Key k65 = generate("ML-DSA-65"), k44 = generate("ML-DSA-44");
    ASSERT_TRUE(k65 != nullptr && k44 != nullptr);
    int v = 0;
    EXPECT_EQ(EVP_PKEY_get_integer_param(k65.get(), KVRL_PKEY_PARAM_BITS, &v), 1);
    EXPECT_EQ(v, 15616);
    EXPECT_EQ(EVP_PKEY_get_integer_param(k44.get(), KVRL_PKEY_PARAM_SECURITY_CATEGORY, &v), 1);
    EXPECT_EQ(v, 2);
    char digest[16] = "x";
    size_t len = 99;
    EXPECT_EQ(EVP_PKEY_get_text_param(k44.get(), KVRL_PKEY_PARAM_MANDATORY_DIGEST, digest, sizeof digest, &len), 1);
    EXPECT_EQ(std::string(digest), "");
    EXPECT_EQ(seed_of(k44.get()).size(), 32u);
    // A public key reports no seed and no private key.
    Key pub = public_only(k44.get());
    EXPECT_TRUE(seed_of(pub.get()).empty());
    EXPECT_TRUE(priv_of(pub.get()).empty());
    ERR_clear_all();
}

// A second import into a key that holds one, and the load of a decoder's
// staged seed or private key, through the key management's functions.
TEST_F(MlDsaKeymgmt, ImmutableKeysAndLoad) {
    EVP_KEYMGMT *km = EVP_KEYMGMT_fetch_named(nullptr, "ML-DSA-44", nullptr);
    ASSERT_NE(km, nullptr);
    Key ref = key_from_seed("ML-DSA-44", Bytes(32, 9));
    ASSERT_NE(ref, nullptr);
    Params pair = export_params(ref.get(), kPair);
    EXPECT_EQ(evp_keymgmt_import_keydata(km, ref->keydata, kPair, pair.get()), 0);
    const kvrl_test::Raised e = kvrl_test::oldest_error();
    EXPECT_EQ(e.reason, PROV_R_KEY_IMMUTABLE_ONCE_SET);
    EXPECT_EQ(e.data, "Keys are immutable once key material has been loaded or generated");
    ERR_clear_all();

    const Bytes seed(32, 9), priv = priv_of(ref.get());
    for (const bool staged_priv : {false, true}) {
        ML_DSA_KEY *staged = kvrl_ml_dsa_key_create(nullptr, nullptr, KVRL_NID_ML_DSA_44);
        ASSERT_NE(staged, nullptr);
        ASSERT_EQ(kvrl_ml_dsa_key_stage_material(staged, 0, 0, staged_priv ? nullptr : seed.data(), seed.size(),
                                                 staged_priv ? priv.data() : nullptr, priv.size()),
                  1);
        ML_DSA_KEY *wrong_size = staged;
        EXPECT_EQ(evp_keymgmt_load_reference(km, &wrong_size, 4 + sizeof wrong_size), nullptr);
        EXPECT_EQ(wrong_size, staged);
        auto *loaded = static_cast<ML_DSA_KEY *>(evp_keymgmt_load_reference(km, &staged, sizeof staged));
        ASSERT_NE(loaded, nullptr);
        EXPECT_EQ(staged, nullptr);
        EXPECT_EQ(kvrl_ml_dsa_key_has(loaded, kPair), 1);
        EXPECT_EQ(to_hex(kvrl_ml_dsa_key_private_encoding(loaded), priv.size()), to_hex(priv));
        kvrl_ml_dsa_key_release(loaded);
    }
    // A staged private key that is not one is refused, and the key released.
    Bytes broken = priv;
    broken[200] ^= 0x11;
    ML_DSA_KEY *staged = kvrl_ml_dsa_key_create(nullptr, nullptr, KVRL_NID_ML_DSA_44);
    ASSERT_EQ(kvrl_ml_dsa_key_stage_material(staged, 0, 0, nullptr, 0, broken.data(), broken.size()), 1);
    EXPECT_EQ(evp_keymgmt_load_reference(km, &staged, sizeof staged), nullptr);
    const kvrl_test::Raised l = kvrl_test::oldest_error();
    EXPECT_EQ(l.reason, PROV_R_INVALID_KEY);
    ERR_clear_all();
    EVP_KEYMGMT_release(km);
}

}  // namespace
