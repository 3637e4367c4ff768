// ML-KEM against the published vectors: Wycheproof's decapsulation from a
// seed, key generation, encapsulation with the modulus check and the
// semi-expanded decapsulation keys, and NIST's ACVP key generation,
// encapsulation and decapsulation, for all three variants.
#include "test/crypto/ml_kem/ml_kem_support.h"
#include "test/support/json.h"
#include "test/support/opener.h"

#include <gtest/gtest.h>

#include <cctype>

namespace kvrl_test::ml_kem {
namespace {

class MlKemVectors : public OpenerTest {};

// mlkem_<bits>_<kind>_test.json, or mlkem_<bits>_test.json for no kind.
Json wycheproof(const std::string &kind, int bits) {
    const std::string name = "mlkem_" + std::to_string(bits) + (kind.empty() ? "" : "_" + kind) + "_test.json";
    return Json::parse_file(vector_path("wycheproof/" + name));
}

// Every test of a Wycheproof file with its group's parameter set.
template <class F>
void each_test(const Json &doc, F f) {
    for (const Json &g : doc["testGroups"].array()) {
        const int nid = nid_of(g["parameterSet"].str());
        ASSERT_NE(nid, 0) << g["parameterSet"].str();
        for (const Json &t : g["tests"].array()) {
            SCOPED_TRACE("tcId " + std::to_string(t["tcId"].integer()));
            f(nid, g, t);
        }
    }
}

bool valid(const Json &t) { return t["result"].str() == "valid"; }

// A seed gives the encapsulation key; the ciphertext decapsulates to K
// (the implicit-rejection secret where it was made for another key).  A
// seed or ciphertext of the wrong length is refused.
TEST_F(MlKemVectors, WycheproofDecapsulationFromSeed) {
    for (int bits : {512, 768, 1024}) {
        each_test(wycheproof("", bits), [](int nid, const Json &, const Json &t) {
            const Bytes seed = t.hex("seed"), c = t.hex("c");
            Key key = from_seed(nid, seed);
            if (seed.size() != KVRL_ML_KEM_SEED_BYTES) {
                EXPECT_EQ(key, nullptr);
                EXPECT_FALSE(valid(t));
                return;
            }
            ASSERT_NE(key, nullptr);
            EXPECT_EQ(to_hex(public_of(key.get())), t["ek"].str());
            EXPECT_EQ(to_hex(decaps(key.get(), c)), valid(t) ? t["K"].str() : "");
        });
    }
}

TEST_F(MlKemVectors, WycheproofKeyGenerationFromSeed) {
    for (int bits : {512, 768, 1024}) {
        each_test(wycheproof("keygen_seed", bits), [](int nid, const Json &, const Json &t) {
            Key key = from_seed(nid, t.hex("seed"));
            ASSERT_NE(key, nullptr);
            EXPECT_EQ(to_hex(public_of(key.get())), t["ek"].str());
            EXPECT_EQ(to_hex(private_of(key.get())), t["dk"].str());
        });
    }
}

// Encapsulation with the given m; keys whose coefficients reach q, or of
// the wrong length, are refused when read (FIPS 203 section 7.2).
TEST_F(MlKemVectors, WycheproofEncapsulationAndModulusCheck) {
    for (int bits : {512, 768, 1024}) {
        each_test(wycheproof("encaps", bits), [](int nid, const Json &, const Json &t) {
            Key key = from_public(nid, t.hex("ek"));
            if (!valid(t)) {
                EXPECT_EQ(key, nullptr);
                return;
            }
            ASSERT_NE(key, nullptr);
            const Encapsulated e = encaps(key.get(), t.hex("m"));
            EXPECT_EQ(to_hex(e.c), t["c"].str());
            EXPECT_EQ(to_hex(e.k), t["K"].str());
        });
    }
}

// Decapsulation keys read from their encoding: a corrupted hash or
// embedded key is refused, lengths are checked, and the ciphertexts that
// catch a partial re-encryption comparison decapsulate to K.
TEST_F(MlKemVectors, WycheproofSemiExpandedDecapsulation) {
    for (int bits : {512, 768, 1024}) {
        each_test(wycheproof("semi_expanded_decaps", bits), [](int nid, const Json &, const Json &t) {
            Key key = from_private(nid, t.hex("dk"));
            const Bytes k = key != nullptr ? decaps(key.get(), t.hex("c")) : Bytes{};
            if (!valid(t)) {
                EXPECT_TRUE(key == nullptr || k.empty());
                return;
            }
            ASSERT_NE(key, nullptr);
            EXPECT_EQ(to_hex(public_of(key.get())), t["ek"].str());
            EXPECT_EQ(to_hex(k), t["K"].str());
        });
    }
}

std::string upper(std::string s) {
    for (char &ch : s) {
        ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    }
    return s;
}

// ACVP key generation: d and z give ek and dk byte for byte.
TEST_F(MlKemVectors, AcvpKeyGeneration) {
    const Json doc = Json::parse_file(vector_path("acvp/ML-KEM-keyGen-FIPS203.json"));
    for (const Json &g : doc["testGroups"].array()) {
        const int nid = nid_of(g["parameterSet"].str());
        for (const Json &t : g["tests"].array()) {
            SCOPED_TRACE("tcId " + std::to_string(t["tcId"].integer()));
            Bytes seed = t.hex("d");
            const Bytes z = t.hex("z");
            seed.insert(seed.end(), z.begin(), z.end());
            Key key = from_seed(nid, seed);
            ASSERT_NE(key, nullptr);
            EXPECT_EQ(upper(to_hex(public_of(key.get()))), t["ek"].str());
            EXPECT_EQ(upper(to_hex(private_of(key.get()))), t["dk"].str());
            Bytes back(KVRL_ML_KEM_SEED_BYTES);
            ASSERT_EQ(kvrl_ml_kem_write_seed(back.data(), back.size(), key.get()), 1);
            EXPECT_EQ(back, seed);
        }
    }
}

// ACVP encapsulation (ek, m to c, k) and decapsulation (dk, c to k, valid
// and modified ciphertexts alike).
TEST_F(MlKemVectors, AcvpEncapsulationDecapsulation) {
    const Json doc = Json::parse_file(vector_path("acvp/ML-KEM-encapDecap-FIPS203.json"));
    for (const Json &g : doc["testGroups"].array()) {
        const int nid = nid_of(g["parameterSet"].str());
        const bool enc = g["function"].str() == "encapsulation";
        for (const Json &t : g["tests"].array()) {
            SCOPED_TRACE("tcId " + std::to_string(t["tcId"].integer()));
            if (enc) {
                Key key = from_public(nid, t.hex("ek"));
                ASSERT_NE(key, nullptr);
                const Encapsulated e = encaps(key.get(), t.hex("m"));
                EXPECT_EQ(upper(to_hex(e.c)), t["c"].str());
                EXPECT_EQ(upper(to_hex(e.k)), t["k"].str());
                Key priv = from_private(nid, t.hex("dk"));
                ASSERT_NE(priv, nullptr);
                EXPECT_EQ(upper(to_hex(decaps(priv.get(), e.c))), t["k"].str());
            } else {
                Key priv = from_private(nid, g.hex("dk"));
                ASSERT_NE(priv, nullptr);
                EXPECT_EQ(upper(to_hex(decaps(priv.get(), t.hex("c")))), t["k"].str()) << t["reason"].str();
            }
        }
    }
}

}  // namespace
}  // namespace kvrl_test::ml_kem
