// The ML-KEM KEM through EVP_PKEY, by name: the KEM contract over the
// three parameter sets, ACVP encapsulation and decapsulation and
// Wycheproof's decapsulations byte for byte, the one-shot "ikme", and the
// refusals of short or missing outputs.
#include "test/providers/pkey_harness.h"
#include "test/support/json.h"

#include <string>

namespace {

using kvrl_test::Json;
using kvrl_test::oldest_error;
using kvrl_test::to_hex;
using kvrl_test::vector_path;
using namespace kvrl_test::pkey;

class MlKemKem : public PkeyTest {};

constexpr int kPair = KVRL_KEYMGMT_SELECT_KEYPAIR;
constexpr int kPub = KVRL_KEYMGMT_SELECT_PUBLIC_KEY;

// The settings of an init with an "ikme".
struct Ikme {
    Bytes m;
    KVRL_PARAM p[2];
    explicit Ikme(Bytes bytes) : m(std::move(bytes)) {
        p[0] = KVRL_PARAM_make_octet_string("ikme", m.data(), m.size());
        p[1] = KVRL_PARAM_make_end();
    }
};

std::string upper(std::string s) {
    for (char &ch : s) {
        ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    }
    return s;
}

TEST_F(MlKemKem, ContractHoldsForEveryParameterSet) {
    check_kem("ML-KEM-512", 768, 32);
    check_kem("ML-KEM-768", 1088, 32);
    check_kem("ML-KEM-1024", 1568, 32);
}

// ACVP: ek with m as "ikme" gives c and k; dk decapsulates c (and the
// modified ciphertexts of the decapsulation groups) to k.
TEST_F(MlKemKem, AcvpEncapsulationDecapsulation) {
    const Json doc = Json::parse_file(vector_path("acvp/ML-KEM-encapDecap-FIPS203.json"));
    for (const Json &g : doc["testGroups"].array()) {
        const std::string set = g["parameterSet"].str();
        const bool enc = g["function"].str() == "encapsulation";
        for (const Json &t : g["tests"].array()) {
            SCOPED_TRACE(set + " tcId " + std::to_string(t["tcId"].integer()));
            if (enc) {
                Key key = from_octets(set.c_str(), KVRL_PKEY_PARAM_PUB_KEY, t.hex("ek"), kPub);
                ASSERT_NE(key, nullptr);
                Ikme m(t.hex("m"));
                const Encapsulated e = encapsulate(key.get(), m.p);
                EXPECT_EQ(upper(to_hex(e.enc)), t["c"].str());
                EXPECT_EQ(upper(to_hex(e.secret)), t["k"].str());
                Key priv = from_octets(set.c_str(), KVRL_PKEY_PARAM_PRIV_KEY, t.hex("dk"), kPair);
                ASSERT_NE(priv, nullptr);
                EXPECT_EQ(upper(to_hex(decapsulate(priv.get(), e.enc))), t["k"].str());
            } else {
                Key priv = from_octets(set.c_str(), KVRL_PKEY_PARAM_PRIV_KEY, g.hex("dk"), kPair);
                ASSERT_NE(priv, nullptr);
                EXPECT_EQ(upper(to_hex(decapsulate(priv.get(), t.hex("c")))), t["k"].str()) << t["reason"].str();
            }
        }
    }
}

// Wycheproof: the key from its seed decapsulates each ciphertext to K
// (the implicit-rejection secret where it was made for another key); a
// ciphertext of the wrong length is refused.
TEST_F(MlKemKem, WycheproofDecapsulationFromSeed) {
    for (int bits : {512, 768, 1024}) {
        const Json doc = Json::parse_file(vector_path("wycheproof/mlkem_" + std::to_string(bits) + "_test.json"));
        for (const Json &g : doc["testGroups"].array()) {
            const std::string set = g["parameterSet"].str();
            for (const Json &t : g["tests"].array()) {
                SCOPED_TRACE(set + " tcId " + std::to_string(t["tcId"].integer()));
                const Bytes seed = t.hex("seed");
                Key key = from_octets(set.c_str(), "seed", seed, kPair);
                const bool valid = t["result"].str() == "valid";
                if (seed.size() != 64) {
                    EXPECT_EQ(key, nullptr);
                    EXPECT_FALSE(valid);
                    ERR_clear_all();
                    continue;
                }
                ASSERT_NE(key, nullptr);
                const Bytes k = decapsulate(key.get(), t.hex("c"));
                EXPECT_EQ(to_hex(k), valid ? t["K"].str() : "");
                ERR_clear_all();
            }
        }
    }
}

// A 32-byte "ikme" makes one encapsulation deterministic; the next is
// random again.  Other lengths are refused; a decapsulation ignores it.
TEST_F(MlKemKem, IkmeServesOneEncapsulation) {
    Key key = generate("ML-KEM-768");
    ASSERT_NE(key, nullptr);
    Ikme m(Bytes(32, 0x42));
    const Encapsulated a = encapsulate(key.get(), m.p);
    const Encapsulated b = encapsulate(key.get(), m.p);
    ASSERT_EQ(a.enc.size(), 1088u);
    EXPECT_EQ(a.enc, b.enc);
    EXPECT_EQ(a.secret, b.secret);

    Ctx c(EVP_PKEY_CTX_new_for_key(nullptr, key.get(), nullptr));
    ASSERT_EQ(EVP_PKEY_init_encapsulate(c.get(), m.p), 1);
    Bytes enc1(1088), enc2(1088), s1(32), s2(32);
    size_t el = enc1.size(), sl = s1.size();
    ASSERT_EQ(EVP_PKEY_encapsulate(c.get(), enc1.data(), &el, s1.data(), &sl), 1);
    el = enc2.size();
    sl = s2.size();
    ASSERT_EQ(EVP_PKEY_encapsulate(c.get(), enc2.data(), &el, s2.data(), &sl), 1);
    EXPECT_EQ(enc1, a.enc);
    EXPECT_NE(enc2, a.enc);

    for (size_t n : {31, 33}) {
        Ikme bad(Bytes(n, 0x42));
        Ctx e(EVP_PKEY_CTX_new_for_key(nullptr, key.get(), nullptr));
        EXPECT_NE(EVP_PKEY_init_encapsulate(e.get(), bad.p), 1) << n;
        EXPECT_EQ(oldest_error().reason, PROV_R_INVALID_SEED_LENGTH) << n;
        ERR_clear_all();
        EXPECT_EQ(decapsulate(key.get(), a.enc, bad.p), a.secret) << n;
    }
}

// The output checks name what is wrong.
TEST_F(MlKemKem, OutputChecks) {
    Key key = generate("ML-KEM-512");
    ASSERT_NE(key, nullptr);
    Ctx c(EVP_PKEY_CTX_new_for_key(nullptr, key.get(), nullptr));
    ASSERT_EQ(EVP_PKEY_init_encapsulate(c.get(), nullptr), 1);
    Bytes enc(768), secret(32);
    size_t sl = 31, el = enc.size();
    EXPECT_NE(EVP_PKEY_encapsulate(c.get(), enc.data(), &el, secret.data(), &sl), 1);
    EXPECT_EQ(oldest_error().data, "shared-secret buffer too small");
    ERR_clear_all();
    sl = 32;
    el = 767;
    EXPECT_NE(EVP_PKEY_encapsulate(c.get(), enc.data(), &el, secret.data(), &sl), 1);
    EXPECT_EQ(oldest_error().data, "ciphertext buffer too small");
    ERR_clear_all();

    // A ciphertext of the wrong length does not decapsulate.
    EXPECT_TRUE(decapsulate(key.get(), Bytes(767, 1)).empty());
    ERR_clear_all();
}

}  // namespace
