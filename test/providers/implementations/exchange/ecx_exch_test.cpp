// X25519 and X448 key exchange through EVP_PKEY_derive, by name: the
// key-exchange contract, RFC 7748 section 6 and Wycheproof's x25519 and
// x448 cases, and the refusals of the two rows.
#include "test/providers/pkey_harness.h"
#include "test/support/json.h"

#include <string>

namespace {

using kvrl_test::from_hex;
using kvrl_test::Json;
using kvrl_test::to_hex;
using kvrl_test::vector_path;
using namespace kvrl_test::pkey;

class EcxExchange : public PkeyTest {};

// The secret of a private key with a peer's public key, both raw.
Bytes shared(const char *type, const Bytes &priv, const Bytes &peer) {
    Key k = raw_key(type, priv, true), p = raw_key(type, peer, false);
    if (k == nullptr || p == nullptr) {
        return {};
    }
    return derive(k.get(), p.get());
}

// Every key-exchange row of the default provider built so far, by each of
// its names.
TEST_F(EcxExchange, EveryRowIsReachableByEachName) {
    for (const char *n : {"X25519", "1.3.101.110", "X448", "1.3.101.111", "TLS1-PRF", "HKDF", "SCRYPT", "id-scrypt",
                          "1.3.6.1.4.1.11591.4.11"}) {
        EVP_KEYEXCH *x = EVP_KEYEXCH_fetch_named(nullptr, n, nullptr);
        EXPECT_NE(x, nullptr) << n;
        EVP_KEYEXCH_release(x);
    }
}

TEST_F(EcxExchange, ContractHoldsForBothCurves) {
    check_exchange("X25519", 32);
    check_exchange("X448", 56);
}

// RFC 7748 section 6: Alice's key with Bob's public key and the reverse.
TEST_F(EcxExchange, Rfc7748) {
    struct Case {
        const char *type, *alice, *alice_pub, *bob, *bob_pub, *secret;
    };
    // clang-format off
    const Case cases[] = {
        {"X25519", "77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a",
                   "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a",
                   "5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb",
                   "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f",
                   "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742"},
        {"X448", "9a8f4925d1519f5775cf46b04b5800d4ee9ee8bae8bc5565d498c28dd9c9baf574a9419744897391006382a6f127ab1d9ac2d8c0a598726b",
                 "9b08f7cc31b7e3e67d22d5aea121074a273bd2b83de09c63faa73d2c22c5d9bbc836647241d953d40c5b12da88120d53177f80e532c41fa0",
                 "1c306a7ac2a0e2e0990b294470cba339e6453772b075811d8fad0d1d6927c120bb5ee8972b0d3e21374c9c921b09d1b0366f10b65173992d",
                 "3eb7a829b0cd20f5bcfc0b599b6feccf6da4627107bdb0d4f345b43027d8b972fc3e34fb4232a13ca706dcb57aec3dae07bdc1c67bf33609",
                 "07fff4181ac6cc95ec1c16a94a0f74d12da232ce40a77552281d282bb60c0b56fd2464c335543936521c24403085d59a449a5037514a879d"},
    };
    // clang-format on
    for (const Case &c : cases) {
        SCOPED_TRACE(c.type);
        EXPECT_EQ(to_hex(shared(c.type, from_hex(c.alice), from_hex(c.bob_pub))), c.secret);
        EXPECT_EQ(to_hex(shared(c.type, from_hex(c.bob), from_hex(c.alice_pub))), c.secret);
    }
}

// Wycheproof: every valid and acceptable case gives its secret, except
// those whose secret is all zero (a small-order public key), which fail
// with "failed during derivation"; the invalid cases are public keys of
// the wrong length, which do not make a key.
TEST_F(EcxExchange, Wycheproof) {
    for (const char *type : {"X25519", "X448"}) {
        const std::string file = std::string("wycheproof/") + (type[1] == '2' ? "x25519" : "x448") + "_test.json";
        const Json doc = Json::parse_file(vector_path(file));
        int zero = 0, cases = 0;
        for (const Json &g : doc["testGroups"].array()) {
            for (const Json &t : g["tests"].array()) {
                SCOPED_TRACE(std::string(type) + " tcId " + std::to_string(t["tcId"].integer()));
                const Bytes priv = t.hex("private"), pub = t.hex("public"), secret = t.hex("shared");
                if (t["result"].str() == "invalid") {
                    EXPECT_EQ(raw_key(type, pub, false), nullptr);
                    ERR_clear_all();
                    continue;
                }
                if (secret == Bytes(secret.size(), 0)) {
                    EXPECT_TRUE(shared(type, priv, pub).empty());
                    EXPECT_EQ(take_reason(), PROV_R_FAILED_DURING_DERIVATION);
                    ++zero;
                } else {
                    EXPECT_EQ(shared(type, priv, pub), secret);
                }
                ++cases;
            }
        }
        EXPECT_GT(zero, 0);
        EXPECT_GT(cases, 400);
    }
}

// A key of the other curve is refused at init and as a peer; a context
// copied after init derives the same secret.
TEST_F(EcxExchange, KeysOfTheOtherCurve) {
    Key a = generate("X25519"), b = generate("X25519"), c448 = generate("X448");
    Ctx c(EVP_PKEY_CTX_new_for_key(nullptr, a.get(), nullptr));
    ASSERT_EQ(EVP_PKEY_derive_init_noparams(c.get()), 1);
    EXPECT_NE(EVP_PKEY_derive_set_peer_ex(c.get(), c448.get(), 0), 1);
    ERR_clear_all();
    ASSERT_EQ(EVP_PKEY_derive_set_peer_ex(c.get(), b.get(), 0), 1);
    Ctx copy(EVP_PKEY_CTX_duplicate(c.get()));
    ASSERT_NE(copy, nullptr);
    Bytes s1(32), s2(32);
    size_t n1 = 32, n2 = 32;
    ASSERT_EQ(EVP_PKEY_derive(c.get(), s1.data(), &n1), 1);
    ASSERT_EQ(EVP_PKEY_derive(copy.get(), s2.data(), &n2), 1);
    EXPECT_EQ(s1, s2);
    EXPECT_EQ(s1, derive(b.get(), a.get()));
}

}  // namespace
