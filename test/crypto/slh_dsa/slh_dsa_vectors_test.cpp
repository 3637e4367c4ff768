// SLH-DSA against NIST's ACVP key generation and signature verification
// vectors, and signing shown by sign-then-verify (the verifier being the
// one that passes the verification vectors), one test per set.  The small
// sets ("s") cost a whole XMSS tree per layer signed, and the SHAKE ones
// run the unoptimised sponge of the debug build: by default only
// SLH-DSA-SHA2-128s of the small sets signs and runs a key-generation
// vector (its first), and the fast sets run three each;
// KOVREL_SLOW_TESTS=1 runs them all.
#include "test/crypto/slh_dsa/slh_dsa_support.h"
#include "test/support/json.h"
#include "test/support/opener.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

namespace kvrl_test::slh_dsa {
namespace {

class SlhDsaVectors : public OpenerTest {};

bool small_set(const std::string &name) { return name.back() == 's'; }
bool slow_tests() { return std::getenv("KOVREL_SLOW_TESTS") != nullptr; }

TEST_F(SlhDsaVectors, AcvpKeyGeneration) {
    const Json doc = Json::parse_file(vector_path("acvp/SLH-DSA-keyGen-FIPS205.json"));
    size_t groups = 0;
    for (const Json &g : doc["testGroups"].array()) {
        const std::string name = g["parameterSet"].str();
        ++groups;
        size_t done = 0;
        for (const Json &t : g["tests"].array()) {
            const size_t cap = !small_set(name) ? 3 : name == "SLH-DSA-SHA2-128s" ? 1 : 0;
            if (done == cap && !slow_tests()) {
                break;
            }
            SCOPED_TRACE(name + " tcId " + std::to_string(t["tcId"].integer()));
            Bytes seeds = t.hex("skSeed");
            const Bytes prf = t.hex("skPrf"), pk_seed = t.hex("pkSeed");
            seeds.insert(seeds.end(), prf.begin(), prf.end());
            seeds.insert(seeds.end(), pk_seed.begin(), pk_seed.end());
            const Key key = generated(name, seeds);
            ASSERT_NE(key, nullptr);
            const Bytes sk = t.hex("sk"), pk = t.hex("pk");
            EXPECT_EQ(Bytes(kvrl_slh_dsa_key_private_bytes(key.get()),
                            kvrl_slh_dsa_key_private_bytes(key.get()) + kvrl_slh_dsa_key_private_length(key.get())),
                      sk);
            EXPECT_EQ(Bytes(kvrl_slh_dsa_key_public_bytes(key.get()),
                            kvrl_slh_dsa_key_public_bytes(key.get()) + kvrl_slh_dsa_key_public_length(key.get())),
                      pk);
            EXPECT_EQ(kvrl_slh_dsa_key_pairwise_check(key.get()), 1);
            ++done;
        }
    }
    EXPECT_EQ(groups, 12u);
}

// The internal interface: M' is the message as given.
TEST_F(SlhDsaVectors, AcvpSignatureVerification) {
    const Json doc = Json::parse_file(vector_path("acvp/SLH-DSA-sigVer-FIPS205.json"));
    for (const Json &g : doc["testGroups"].array()) {
        const std::string name = g["parameterSet"].str();
        for (const Json &t : g["tests"].array()) {
            SCOPED_TRACE(name + " tcId " + std::to_string(t["tcId"].integer()));
            Key key = new_key(name);
            const Bytes pk = t.hex("pk");
            ASSERT_EQ(kvrl_slh_dsa_key_load_public(key.get(), pk.data(), pk.size()), 1);
            Input in;
            in.msg = t.hex("message");
            in.encode = 0;
            EXPECT_EQ(verify(key.get(), in, t.hex("signature")), t["testPassed"].boolean());
        }
    }
}

// Deterministic and hedged signatures with a context; what verifies and
// what must not: another context, no encoding, a changed bit in R, FORS and
// the hypertree part, a signature a byte short or long.  A PK.root changed
// after loading fails the pairwise check.
// One test per set, so that the slow sets run side by side.
class SlhDsaSignVerify : public OpenerTest, public ::testing::WithParamInterface<const char *> {};

TEST_P(SlhDsaSignVerify, SignThenVerify) {
    {
        const std::string name = GetParam();
        if (small_set(name) && name != "SLH-DSA-SHA2-128s" && !slow_tests()) {
            GTEST_SKIP() << "KOVREL_SLOW_TESTS=1 signs with every small set";
        }
        Key key = new_key(name);
        const size_t n = kvrl_slh_dsa_key_n(key.get());
        key = generated(name, counting(3 * n, 9));
        ASSERT_NE(key, nullptr);
        Input in;
        in.msg = counting(40, 0x20);
        in.ctx = counting(7, 0x70);
        const Bytes sig = sign(key.get(), in);
        ASSERT_FALSE(sig.empty());
        EXPECT_TRUE(verify(key.get(), in, sig));
        Input other = in;
        other.ctx.back() ^= 1;
        EXPECT_FALSE(verify(key.get(), other, sig));
        other = in;
        other.encode = 0;
        EXPECT_FALSE(verify(key.get(), other, sig));
        const Key pub(kvrl_slh_dsa_key_duplicate(key.get(), KVRL_SLH_DSA_SELECT_PUBLIC));
        EXPECT_TRUE(verify(pub.get(), in, sig));
        for (size_t at : {size_t{0}, n + 5, sig.size() / 2, sig.size() - 1}) {
            Bytes bad = sig;
            bad[at] ^= 0x04;
            EXPECT_FALSE(verify(key.get(), in, bad)) << at;
        }
        EXPECT_FALSE(verify(key.get(), in, Bytes(sig.begin(), sig.end() - 1)));
        Bytes longer = sig;
        longer.push_back(0);
        EXPECT_FALSE(verify(key.get(), in, longer));
        if (!small_set(name)) {
            if (name.find("SHA2") != std::string::npos) {
                EXPECT_EQ(sign(key.get(), in), sig);  // deterministic without added randomness
            }
            const Bytes rnd = counting(n, 0xa0);
            in.add_rand = rnd.data();
            const Bytes hedged = sign(key.get(), in);
            EXPECT_NE(hedged, sig);
            EXPECT_TRUE(verify(key.get(), in, hedged));
        }
        key->key_bytes[3 * n] ^= 1;
        EXPECT_EQ(kvrl_slh_dsa_key_pairwise_check(key.get()), 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Sets, SlhDsaSignVerify, ::testing::ValuesIn(kSets),
                         [](const ::testing::TestParamInfo<const char *> &info) {
                             std::string s = info.param + 8;  // after "SLH-DSA-"
                             for (char &c : s) {
                                 c = c == '-' ? '_' : c;
                             }
                             return s;
                         });

TEST_F(SlhDsaVectors, KeyGenerationFailures) {
    Key key = new_key("SLH-DSA-SHA2-128f");
    Hash h(kvrl_slh_dsa_hash_ctx_create(key.get()));
    const Bytes short_seed = counting(47, 1);
    EXPECT_EQ(kvrl_slh_dsa_generate_key_pair(h.get(), key.get(), nullptr, short_seed.data(), short_seed.size()), 0);
    EXPECT_EQ(kvrl_slh_dsa_key_has(key.get(), KVRL_SLH_DSA_SELECT_PUBLIC), 0);
    for (size_t i = 0; i < 32; ++i) {
        EXPECT_EQ(key->key_bytes[i], 0);
    }
    // From the random generators: a key that signs.
    ASSERT_EQ(kvrl_slh_dsa_generate_key_pair(h.get(), key.get(), nullptr, nullptr, 0), 1);
    Input in;
    in.msg = counting(3);
    EXPECT_TRUE(verify(key.get(), in, sign(key.get(), in)));
    const Bytes ctx256(256, 1);
    Bytes sig(kvrl_slh_dsa_key_signature_length(key.get()));
    size_t len = 0;
    EXPECT_EQ(kvrl_slh_dsa_sign_message(h.get(), in.msg.data(), in.msg.size(), ctx256.data(), 256, nullptr, 1,
                                        sig.data(), &len, sig.size()),
              0);
    EXPECT_EQ(kvrl_slh_dsa_sign_message(h.get(), in.msg.data(), in.msg.size(), ctx256.data(), 255, nullptr, 1,
                                        sig.data(), &len, sig.size()),
              1);
}

}  // namespace
}  // namespace kvrl_test::slh_dsa
