// ML-DSA against the published vectors: Wycheproof's signing from a seed
// and from an expanded private key and its verification cases, and NIST's
// ACVP key generation, signature generation and verification (pure,
// pre-hash, internal and external-mu interfaces), for all three sets.
#include "test/crypto/ml_dsa/ml_dsa_support.h"
#include "test/support/json.h"
#include "test/support/opener.h"

#include <kovrel/evp.h>

#include <gtest/gtest.h>

#include <cctype>

namespace kvrl_test::ml_dsa {
namespace {

// Each test parses a vector document, builds a key through the support helpers, turns a case into
// an Input and compares the outcome with the recorded one. The helpers report refusal as a null
// key, an empty byte string or false, so a refusal is an ordinary value that a negative case can
// expect.
class MlDsaVectors : public OpenerTest {};

// Set 44 with kind "verify" reads wycheproof/mldsa_44_verify_test.json.
Json wycheproof(int set, const char *kind) {
    return Json::parse_file(vector_path("wycheproof/mldsa_" + std::to_string(set) + "_" + kind + "_test.json"));
}

constexpr int kWycheproofSets[] = {44, 65, 87};
// A name that matches no parameter set gives 0 from nid_of.
int nid_of_set(int set) { return nid_of("ML-DSA-" + std::to_string(set)); }

// Any result string other than "valid" counts as an expected refusal.
bool valid(const Json &t) { return t["result"].str() == "valid"; }

// mu through the envelope path (kvrl_ml_dsa_mu_*), as the ML-DSA-MU
// digest and streaming callers compute it.
Bytes streamed_mu(const ML_DSA_KEY *key, const Bytes &ctx, const Bytes &msg) {
    EVP_MD_CTX *h = kvrl_ml_dsa_mu_start_for_key(key, 1, ctx.data(), ctx.size());
    Bytes mu(64);
    // The chain stops at the first failing step, so nothing is absorbed into a null context. A
    // failure ends as an empty string, which the caller sees as a mismatch with the recorded mu.
    const bool ok = h != nullptr && kvrl_ml_dsa_mu_absorb(h, msg.data(), msg.size()) == 1 &&
                    kvrl_ml_dsa_mu_finalize(h, mu.data(), mu.size()) == 1;
    EVP_MD_CTX_free(h);
    return ok ? mu : Bytes{};
}

// One Wycheproof signing case on a key: the message with its context
// (deterministic unless the case gives rnd), or mu alone.
void check_signing_case(const ML_DSA_KEY *key, const Json &t) {
    SCOPED_TRACE("tcId " + std::to_string(t["tcId"].integer()) + " " + (t.has("comment") ? t["comment"].str() : ""));
    // 32 zero bytes are the rnd that FIPS 204 sets for deterministic signing.
    const Bytes rnd = t.has("rnd") ? t.hex("rnd") : Bytes(32, 0);
    Input in;
    // A case with both msg and mu is signed from msg; its mu then serves as the expected value for
    // the streamed computation below.
    if (t.has("msg")) {
        in.msg = t.hex("msg");
        in.ctx = t.has("ctx") ? t.hex("ctx") : Bytes{};
    } else {
        in.msg = t.hex("mu");
        in.is_mu = true;
    }
    const Bytes sig = sign(key, in, rnd);
    // For such a case the refusal to sign is the whole check, as there is no signature to compare
    // or verify.
    if (!valid(t)) {
        EXPECT_TRUE(sig.empty());
        return;
    }
    // An exact comparison works because rnd is fixed, which makes the signature a function of key
    // and input alone.
    EXPECT_EQ(to_hex(sig), t["sig"].str());
    EXPECT_TRUE(verify(key, in, sig));
    if (t.has("mu") && !in.is_mu) {
        EXPECT_EQ(to_hex(streamed_mu(key, in.ctx, in.msg)), t["mu"].str());
    }
}

TEST_F(MlDsaVectors, WycheproofSigningFromSeed) {
    for (int set : kWycheproofSets) {
        const Json doc = wycheproof(set, "sign_seed");
        for (const Json &g : doc["testGroups"].array()) {
            Key key = from_seed(nid_of_set(set), g.hex("privateSeed"));
            // A seed of the wrong length must already fail in from_seed. The group's cases are
            // then skipped, since there is no key to run them on.
            if (g.hex("privateSeed").size() != KVRL_ML_DSA_SEED_BYTES) {
                EXPECT_EQ(key, nullptr);
                continue;
            }
            ASSERT_NE(key, nullptr);
            EXPECT_EQ(to_hex(public_of(key.get())), g["publicKey"].str());
            for (const Json &t : g["tests"].array()) {
                check_signing_case(key.get(), t);
            }
        }
    }
}

// Expanded private keys: those whose parts do not belong together, or of
// the wrong length, are refused when read.
TEST_F(MlDsaVectors, WycheproofSigningFromPrivateKey) {
    for (int set : kWycheproofSets) {
        const Json doc = wycheproof(set, "sign_noseed");
        for (const Json &g : doc["testGroups"].array()) {
            Key key = from_private(nid_of_set(set), g.hex("privateKey"));
            // Clears what a refused read may have queued, so that it does not carry over into the
            // next group.
            ERR_clear_all();
            // A refused key is right only if the group has no valid case. A sound key refused by
            // mistake therefore fails here, under the tcId of each valid case.
            if (key == nullptr) {
                for (const Json &t : g["tests"].array()) {
                    EXPECT_FALSE(valid(t)) << t["tcId"].integer();
                }
                continue;
            }
            // The expanded encoding does not hold the public key, so this checks the one
            // recomputed from the private parts.
            EXPECT_EQ(to_hex(public_of(key.get())), g["publicKey"].str());
            for (const Json &t : g["tests"].array()) {
                check_signing_case(key.get(), t);
            }
        }
    }
}

TEST_F(MlDsaVectors, WycheproofVerification) {
    for (int set : kWycheproofSets) {
        const Json doc = wycheproof(set, "verify");
        for (const Json &g : doc["testGroups"].array()) {
            Key key = from_public(nid_of_set(set), g.hex("publicKey"));
            for (const Json &t : g["tests"].array()) {
                SCOPED_TRACE("tcId " + std::to_string(t["tcId"].integer()) + " " + t["comment"].str());
                const Input in{t.hex("msg"), t.has("ctx") ? t.hex("ctx") : Bytes{}};
                // A public key that does not decode counts as a failed verification, so it passes
                // for invalid cases and fails for valid ones.
                EXPECT_EQ(key != nullptr && verify(key.get(), in, t.hex("sig")), valid(t));
            }
            ERR_clear_all();
        }
    }
}

std::string upper(std::string s) {
    for (char &ch : s) {
        // The cast to unsigned char is needed because toupper is undefined for negative values
        // other than EOF, and char may be signed.
        ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    }
    return s;
}

TEST_F(MlDsaVectors, AcvpKeyGeneration) {
    const Json doc = Json::parse_file(vector_path("acvp/ML-DSA-keyGen-FIPS204.json"));
    for (const Json &g : doc["testGroups"].array()) {
        const int nid = nid_of(g["parameterSet"].str());
        for (const Json &t : g["tests"].array()) {
            SCOPED_TRACE("tcId " + std::to_string(t["tcId"].integer()));
            Key key = from_seed(nid, t.hex("seed"));
            ASSERT_NE(key, nullptr);
            // The ACVP files are matched in upper-case hex, while the Wycheproof comparisons use
            // to_hex output as it is.
            EXPECT_EQ(upper(to_hex(public_of(key.get()))), t["pk"].str());
            EXPECT_EQ(upper(to_hex(private_of(key.get()))), t["sk"].str());
            // The key must still hold its seed after generation. Both sides pass through to_hex,
            // so the file's letter case does not matter here.
            EXPECT_EQ(to_hex(kvrl_ml_dsa_key_seed(key.get()), 32), to_hex(t.hex("seed")));
        }
    }
}

// ACVP's sigGen of this release signs the message as M' itself
// (ML-DSA.Sign_internal), deterministically or with the case's rnd.
TEST_F(MlDsaVectors, AcvpSignatureGeneration) {
    const Json doc = Json::parse_file(vector_path("acvp/ML-DSA-sigGen-FIPS204.json"));
    for (const Json &g : doc["testGroups"].array()) {
        const int nid = nid_of(g["parameterSet"].str());
        for (const Json &t : g["tests"].array()) {
            SCOPED_TRACE("tcId " + std::to_string(t["tcId"].integer()));
            Key key = from_private(nid, t.hex("sk"));
            ASSERT_NE(key, nullptr);
            // rnd is read from the case only when the group is not deterministic.
            const Bytes rnd = g["deterministic"].boolean() ? Bytes(32, 0) : t.hex("rnd");
            Input in;
            in.msg = t.hex("message");
            in.encode = false;
            EXPECT_EQ(upper(to_hex(sign(key.get(), in, rnd))), t["signature"].str());
        }
    }
}

// The pre-hash functions of FIPS 204 section 5.4 by ACVP name: the
// envelope's digest, its output length and the last byte of its OID
// 2.16.840.1.101.3.4.2.x.
struct PreHash {
    const char *acvp, *name;
    // For the two SHAKE rows this is the length requested from the function, which has no fixed
    // output size of its own.
    size_t len;
    uint8_t oid_last;
};
constexpr PreHash kPreHashes[] = {
    {"SHA2-224", "SHA2-224", 28, 0x04},         {"SHA2-256", "SHA2-256", 32, 0x01},
    {"SHA2-384", "SHA2-384", 48, 0x02},         {"SHA2-512", "SHA2-512", 64, 0x03},
    {"SHA2-512/224", "SHA2-512/224", 28, 0x05}, {"SHA2-512/256", "SHA2-512/256", 32, 0x06},
    {"SHA3-224", "SHA3-224", 28, 0x07},         {"SHA3-256", "SHA3-256", 32, 0x08},
    {"SHA3-384", "SHA3-384", 48, 0x09},         {"SHA3-512", "SHA3-512", 64, 0x0a},
    {"SHAKE-128", "SHAKE-128", 32, 0x0b},       {"SHAKE-256", "SHAKE-256", 64, 0x0c},
};

// M' of HashML-DSA (FIPS 204 algorithm 4): 1 || len(ctx) || ctx || OID || PH(M).
Bytes prehash_message(const std::string &alg, const Bytes &ctx, const Bytes &msg) {
    for (const PreHash &h : kPreHashes) {
        if (alg != h.acvp) {
            continue;
        }
        EVP_MD *md = EVP_MD_fetch(nullptr, h.name, nullptr);
        EVP_MD_CTX *c = EVP_MD_CTX_new();
        Bytes ph(h.len);
        // An extendable-output digest is told how much to write. A fixed one writes its own full
        // size, so len in the table must equal that size or ph would not fit it.
        const bool ok = md != nullptr && c != nullptr && EVP_DigestInit_ex(c, md, nullptr) == 1 &&
                        EVP_DigestUpdate(c, msg.data(), msg.size()) == 1 &&
                        (EVP_MD_xof(md) ? EVP_DigestFinalXOF(c, ph.data(), ph.size())
                                        : EVP_DigestFinal_ex(c, ph.data(), nullptr)) == 1;
        EVP_MD_CTX_free(c);
        EVP_MD_free(md);
        if (!ok) {
            return {};
        }
        // The braces make a two-byte list, the pre-hash marker 1 and the context length; FIPS 204
        // caps a context at 255 bytes, so one byte holds it. With an empty context and SHA2-256,
        // M' comes to 2 + 0 + 11 + 32 = 45 bytes.
        Bytes m{1, static_cast<uint8_t>(ctx.size())};
        m.insert(m.end(), ctx.begin(), ctx.end());
        // The OID goes in with its DER header, tag 0x06 and length 9; only the last byte differs
        // between the functions.
        const uint8_t oid[] = {0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, h.oid_last};
        m.insert(m.end(), std::begin(oid), std::end(oid));
        m.insert(m.end(), ph.begin(), ph.end());
        return m;
    }
    // An unlisted name gives the same empty result as a digest failure, and the caller asserts
    // against both.
    return {};
}

TEST_F(MlDsaVectors, AcvpSignatureVerification) {
    const Json doc = Json::parse_file(vector_path("acvp/ML-DSA-sigVer-FIPS204.json"));
    for (const Json &g : doc["testGroups"].array()) {
        const int nid = nid_of(g["parameterSet"].str());
        const bool external = g["signatureInterface"].str() == "external";
        for (const Json &t : g["tests"].array()) {
            SCOPED_TRACE("tcId " + std::to_string(t["tcId"].integer()));
            // Every key here must decode, so a case expected to fail has to be turned down by
            // verify itself.
            Key key = from_public(nid, t.hex("pk"));
            ASSERT_NE(key, nullptr);
            Input in;
            if (external && g["preHash"].str() == "preHash") {
                in.msg = prehash_message(t["hashAlg"].str(), t.hex("context"), t.hex("message"));
                ASSERT_FALSE(in.msg.empty()) << t["hashAlg"].str();
                // M' already contains the context and the marker. With encoding left on, they
                // would be wrapped a second time, so ctx stays empty too.
                in.encode = false;
            } else if (external) {
                // Pure external interface: encode keeps its default of true, and the library
                // builds M' from message and context.
                in.msg = t.hex("message");
                in.ctx = t.hex("context");
            } else if (g["externalMu"].boolean()) {
                in.msg = t.hex("mu");
                in.is_mu = true;
            } else {
                // In the internal interface the message is already M' and goes in as it stands.
                in.msg = t.hex("message");
                in.encode = false;
            }
            EXPECT_EQ(verify(key.get(), in, t.hex("signature")), t["testPassed"].boolean());
        }
    }
}

}  // namespace
}  // namespace kvrl_test::ml_dsa
