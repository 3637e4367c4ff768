// DSA signatures through EVP by name: the signature contract, every name
// of the ten rows, Wycheproof's DER test files, NIST ACVP SigVer and
// SigGen, RFC 6979 deterministic signatures through the signature-algorithm
// rows and the composable row, and the digest and parameter rules.
#include "test/providers/implementations/ffc_keys.h"

#include <kovrel/dsa.h>
#include <kovrel/provider.h>

#include <cstring>
#include <string>

namespace {

using kvrl_test::Json;
using kvrl_test::vector_path;
using namespace kvrl_test::pkey;
using namespace kvrl_test::ffc;

class DsaSignature : public PkeyTest {};

struct SigFree {
    void operator()(EVP_SIGNATURE *s) const { EVP_SIGNATURE_release(s); }
};
using Signature = std::unique_ptr<EVP_SIGNATURE, SigFree>;

// The rows: each name, and the digest the signature-algorithm rows fix.
struct Row {
    std::vector<const char *> names;
    const char *digest;  // null: chosen by parameter
};
// clang-format off
const Row kRows[] = {
    {{"DSA", "dsaEncryption", "1.2.840.10040.4.1"}, nullptr},
    {{"DSA-SHA1", "DSA-SHA-1", "dsaWithSHA1", "1.2.840.10040.4.3"}, "SHA1"},
    {{"DSA-SHA2-224", "DSA-SHA224", "dsa_with_SHA224", "2.16.840.1.101.3.4.3.1"}, "SHA2-224"},
    {{"DSA-SHA2-256", "DSA-SHA256", "dsa_with_SHA256", "2.16.840.1.101.3.4.3.2"}, "SHA2-256"},
    {{"DSA-SHA2-384", "DSA-SHA384", "dsa_with_SHA384", "id-dsa-with-sha384", "2.16.840.1.101.3.4.3.3"}, "SHA2-384"},
    {{"DSA-SHA2-512", "DSA-SHA512", "dsa_with_SHA512", "id-dsa-with-sha512", "2.16.840.1.101.3.4.3.4"}, "SHA2-512"},
    {{"DSA-SHA3-224", "dsa_with_SHA3-224", "id-dsa-with-sha3-224", "2.16.840.1.101.3.4.3.5"}, "SHA3-224"},
    {{"DSA-SHA3-256", "dsa_with_SHA3-256", "id-dsa-with-sha3-256", "2.16.840.1.101.3.4.3.6"}, "SHA3-256"},
    {{"DSA-SHA3-384", "dsa_with_SHA3-384", "id-dsa-with-sha3-384", "2.16.840.1.101.3.4.3.7"}, "SHA3-384"},
    {{"DSA-SHA3-512", "dsa_with_SHA3-512", "id-dsa-with-sha3-512", "2.16.840.1.101.3.4.3.8"}, "SHA3-512"},
};
// clang-format on

// The digest names of the vector files ("SHA-256", "SHA2-256",
// "SHA-1") as this library's, and the signature-algorithm row of that
// digest (null for the SHA2-512 truncations, which have none).
std::string digest_name(std::string n) {
    if (n == "SHA-1") {
        return "SHA1";
    }
    if (n.rfind("SHA-", 0) == 0) {
        return "SHA2-" + n.substr(4);
    }
    return n;
}
const char *sigalg_of(const std::string &digest) {
    for (const Row &r : kRows) {
        if (r.digest != nullptr && digest == r.digest) {
            return r.names[0];
        }
    }
    return nullptr;
}

Bytes der_of(const std::string &r, const std::string &s) {
    DSA_SIG *sig = DSA_SIG_create();
    DSA_SIG_set0_values(sig, hex_bn(r).release(), hex_bn(s).release());
    unsigned char *der = nullptr;
    const int n = i2d_DSA_SIG_value(sig, &der);
    Bytes out = n > 0 ? Bytes(der, der + n) : Bytes{};
    KOVREL_free(der);
    DSA_SIG_release(sig);
    return out;
}

// Through a signature-algorithm row's message operations when the digest
// has one, else through digest-sign with the digest named; nonce type 1
// asks for RFC 6979 nonces.
Bytes sign_message(EVP_PKEY *key, const std::string &digest, const Bytes &msg, unsigned nonce = 0) {
    const KVRL_PARAM params[] = {KVRL_PARAM_make_uint("nonce-type", &nonce), KVRL_PARAM_make_end()};
    const char *row = sigalg_of(digest);
    size_t len = 0;
    if (row == nullptr) {
        return digest_sign(key, msg, params, digest.c_str());
    }
    Signature s(EVP_SIGNATURE_fetch_named(nullptr, row, nullptr));
    Ctx c(EVP_PKEY_CTX_new_for_key(nullptr, key, nullptr));
    if (s == nullptr || c == nullptr || EVP_PKEY_init_sign_message(c.get(), s.get(), params) != 1 ||
        EVP_PKEY_sign_message_update(c.get(), msg.data(), msg.size()) != 1 ||
        EVP_PKEY_sign_message_final(c.get(), nullptr, &len) != 1) {
        return {};
    }
    Bytes sig(len);
    if (EVP_PKEY_sign_message_final(c.get(), sig.data(), &len) != 1) {
        return {};
    }
    sig.resize(len);
    return sig;
}

// 1 valid, 0 not, below 0 for a refused set-up.
int verify_message(EVP_PKEY *key, const std::string &digest, const Bytes &msg, const Bytes &sig) {
    const char *row = sigalg_of(digest);
    if (row == nullptr) {
        return digest_verify(key, msg, sig, nullptr, digest.c_str());
    }
    Signature s(EVP_SIGNATURE_fetch_named(nullptr, row, nullptr));
    Ctx c(EVP_PKEY_CTX_new_for_key(nullptr, key, nullptr));
    if (s == nullptr || c == nullptr || EVP_PKEY_init_verify_message(c.get(), s.get(), nullptr) != 1 ||
        EVP_PKEY_CTX_set_signature(c.get(), sig.data(), sig.size()) != 1 ||
        EVP_PKEY_verify_message_update(c.get(), msg.data(), msg.size()) != 1) {
        return -1;
    }
    return EVP_PKEY_verify_message_final(c.get());
}

TEST_F(DsaSignature, ContractHolds) { check_signature("DSA", 72, {dsa_2048_256_pair, true}); }

TEST_F(DsaSignature, SignsAfterSizeQuery) {
    check_size_query("DSA", "SHA2-256", "SHA2-384", "DSA-SHA2-256",
                     {.make = dsa_2048_256_pair, .variable_sig_len = true, .size_query_frees_digest = true});
}

TEST_F(DsaSignature, EveryRowAnswersToEachName) {
    for (const Row &r : kRows) {
        for (const char *n : r.names) {
            Signature s(EVP_SIGNATURE_fetch_named(nullptr, n, nullptr));
            ASSERT_NE(s, nullptr) << n;
            EXPECT_EQ(EVP_SIGNATURE_has_name(s.get(), r.names[0]), 1) << n;
        }
    }
}

// Wycheproof's DER files through digest-verify: a valid signature gives 1
// and an invalid one exactly 0, also when its encoding is malformed.
class DsaWycheproof : public DsaSignature, public ::testing::WithParamInterface<const char *> {};

TEST_P(DsaWycheproof, DigestVerify) {
    const Json doc = Json::parse_file(vector_path(std::string("wycheproof/") + GetParam() + ".json"));
    int cases = 0;
    for (const Json &tg : doc["testGroups"].array()) {
        const Json &k = tg["publicKey"];
        Key key = import_pqg("DSA", k["p"].str(), k["q"].str(), k["g"].str(), k["y"].str());
        ASSERT_NE(key, nullptr);
        const std::string md = digest_name(tg["sha"].str());
        for (const Json &t : tg["tests"].array()) {
            MdCtx ctx(EVP_MD_CTX_new());
            ASSERT_EQ(
                EVP_DigestVerifyInit_by_name(ctx.get(), nullptr, md.c_str(), nullptr, nullptr, key.get(), nullptr), 1);
            const Bytes sig = t.hex("sig"), msg = t.hex("msg");
            const int got = EVP_DigestVerify(ctx.get(), sig.data(), sig.size(), msg.data(), msg.size());
            const std::string result = t["result"].str();
            if (result == "valid") {
                EXPECT_EQ(got, 1) << "tcId " << t["tcId"].integer() << " " << t["comment"].str();
            } else if (result == "invalid") {
                EXPECT_EQ(got, 0) << "tcId " << t["tcId"].integer() << " " << t["comment"].str();
            } else {
                EXPECT_TRUE(got == 0 || got == 1) << "tcId " << t["tcId"].integer();
            }
            ERR_clear_all();
            ++cases;
        }
    }
    EXPECT_EQ(cases, doc["numberOfTests"].integer());
}

INSTANTIATE_TEST_SUITE_P(Files, DsaWycheproof,
                         ::testing::Values("dsa_2048_224_sha224_test", "dsa_2048_224_sha256_test",
                                           "dsa_2048_256_sha256_test", "dsa_3072_256_sha256_test"),
                         [](const auto &info) { return std::string(info.param); });

// ACVP SigVer: the verdict through the row of the group's digest.
TEST_F(DsaSignature, AcvpSignatureVerification) {
    const Json doc = Json::parse_file(vector_path("acvp/dsa_sigver.json"));
    for (const Json &tg : doc["testGroups"].array()) {
        const std::string md = digest_name(tg["hashAlg"].str());
        for (const Json &t : tg["tests"].array()) {
            Key key = import_pqg("DSA", tg["p"].str(), tg["q"].str(), tg["g"].str(), t["y"].str());
            ASSERT_NE(key, nullptr);
            const int got = verify_message(key.get(), md, t.hex("message"), der_of(t["r"].str(), t["s"].str()));
            EXPECT_EQ(got == 1, t["testPassed"].boolean()) << md << " tcId " << t["tcId"].integer() << " " << got;
            EXPECT_GE(got, 0);
            ERR_clear_all();
        }
    }
}

// ACVP SigGen: the server's signatures verify, and ours (deterministic
// nonces; random ones are the contract's) verify in turn.
TEST_F(DsaSignature, AcvpSignatureGeneration) {
    const Json doc = Json::parse_file(vector_path("acvp/dsa_siggen.json"));
    for (const Json &tg : doc["testGroups"].array()) {
        const std::string md = digest_name(tg["hashAlg"].str());
        Key key = import_pqg("DSA", tg["p"].str(), tg["q"].str(), tg["g"].str(), tg["y"].str(), tg["x"].str());
        ASSERT_NE(key, nullptr);
        for (const Json &t : tg["tests"].array()) {
            SCOPED_TRACE(md + " tcId " + std::to_string(t["tcId"].integer()));
            const Bytes msg = t.hex("message");
            EXPECT_EQ(verify_message(key.get(), md, msg, der_of(t["r"].str(), t["s"].str())), 1);
            const Bytes fixed = sign_message(key.get(), md, msg, 1);
            ASSERT_FALSE(fixed.empty());
            EXPECT_EQ(verify_message(key.get(), md, msg, fixed), 1);
        }
    }
}

// RFC 6979 A.2.1 and A.2.2 byte for byte: through the rows' message
// operations, and through a plain sign of the digest with the composable
// row, its digest named for the nonce.
TEST_F(DsaSignature, Rfc6979DeterministicSignatures) {
    const Json doc = Json::parse_file(vector_path("dsa/rfc6979_dsa.json"));
    unsigned nonce = 1;
    for (const Json &c : doc["signatures"].array()) {
        const Json &k = doc["keys"][c["key"].str()];
        const std::string md = digest_name(c["digest"].str()), text = c["message"].str();
        SCOPED_TRACE(c["key"].str() + " " + md + " " + text);
        Key key = import_pqg("DSA", k["p"].str(), k["q"].str(), k["g"].str(), k["y"].str(), k["x"].str());
        ASSERT_NE(key, nullptr);
        const Bytes msg(text.begin(), text.end());
        EXPECT_EQ(sign_message(key.get(), md, msg, 1), c.hex("der"));

        Bytes dg(64);
        size_t dlen = 0;
        ASSERT_EQ(EVP_Q_digest(nullptr, md.c_str(), nullptr, msg.data(), msg.size(), dg.data(), &dlen), 1);
        dg.resize(dlen);
        std::string mdname = md;
        const KVRL_PARAM params[] = {KVRL_PARAM_make_utf8_string("digest", mdname.data(), 0),
                                     KVRL_PARAM_make_uint("nonce-type", &nonce), KVRL_PARAM_make_end()};
        Ctx ctx(EVP_PKEY_CTX_new_for_key(nullptr, key.get(), nullptr));
        ASSERT_EQ(EVP_PKEY_init_sign_params(ctx.get(), params), 1);
        Bytes sig(128);
        size_t len = sig.size();
        ASSERT_EQ(EVP_PKEY_sign(ctx.get(), sig.data(), &len, dg.data(), dg.size()), 1);
        sig.resize(len);
        EXPECT_EQ(sig, c.hex("der"));
    }
}

// The same bytes once the default provider is activated by name on the
// default context: its key management is then handed a null context, and
// the keys it makes must still sign with deterministic nonces.
class DsaSignatureActivated : public DsaSignature {
  protected:
    void SetUp() override {
        DsaSignature::SetUp();
        ASSERT_NE(default_ = KVRL_PROVIDER_activate_by_name(nullptr, "default"), nullptr);
    }
    void TearDown() override {
        if (default_ != nullptr) {
            EXPECT_EQ(KVRL_PROVIDER_release(default_), 1);
        }
        DsaSignature::TearDown();
    }
    KVRL_PROVIDER *default_ = nullptr;
};

TEST_F(DsaSignatureActivated, Rfc6979DeterministicDigestSign) {
    const Json doc = Json::parse_file(vector_path("dsa/rfc6979_dsa.json"));
    unsigned nonce = 1;
    const KVRL_PARAM params[] = {KVRL_PARAM_make_uint("nonce-type", &nonce), KVRL_PARAM_make_end()};
    for (const Json &c : doc["signatures"].array()) {
        const Json &k = doc["keys"][c["key"].str()];
        const std::string md = digest_name(c["digest"].str()), text = c["message"].str();
        SCOPED_TRACE(c["key"].str() + " " + md + " " + text);
        Key key = import_pqg("DSA", k["p"].str(), k["q"].str(), k["g"].str(), k["y"].str(), k["x"].str());
        ASSERT_NE(key, nullptr);
        const Bytes msg(text.begin(), text.end());
        EXPECT_EQ(digest_sign(key.get(), msg, params, md.c_str()), c.hex("der"));
    }
}

// The digest rules of the composable row: only approved digests, the
// AlgorithmIdentifier of the digest (none for the SHA2-512 truncations),
// the input length of a held digest, any length without one.
TEST_F(DsaSignature, DigestRules) {
    Key key = dsa_2048_256_pair();
    ASSERT_NE(key, nullptr);
    Ctx c(EVP_PKEY_CTX_new_for_key(nullptr, key.get(), nullptr));
    ASSERT_EQ(EVP_PKEY_init_sign(c.get()), 1);
    auto set_digest = [&](const char *name) {
        std::string n = name;
        const KVRL_PARAM p[] = {KVRL_PARAM_make_utf8_string("digest", n.data(), 0), KVRL_PARAM_make_end()};
        return EVP_PKEY_CTX_apply_params(c.get(), p);
    };
    auto algorithm_id = [&]() {
        unsigned char aid[64];
        KVRL_PARAM p[] = {KVRL_PARAM_make_octet_string("algorithm-id", aid, sizeof aid), KVRL_PARAM_make_end()};
        EXPECT_EQ(EVP_PKEY_CTX_get_params(c.get(), p), 1);
        return Bytes(aid, aid + (p[0].return_size == KVRL_PARAM_UNSET ? 0 : p[0].return_size));
    };
    // Without a digest any input is signed as it is.
    Bytes sig(128);
    size_t len = sig.size();
    const Bytes twenty(20, 0x5a), thirty_two(32, 0x5a);
    EXPECT_EQ(EVP_PKEY_sign(c.get(), sig.data(), &len, twenty.data(), twenty.size()), 1);
    EXPECT_NE(set_digest("MD5"), 1);
    EXPECT_EQ(take_reason(), PROV_R_DIGEST_NOT_ALLOWED);
    ASSERT_EQ(set_digest("SHA2-512/256"), 1);
    EXPECT_TRUE(algorithm_id().empty());
    ASSERT_EQ(set_digest("SHA2-256"), 1);
    EXPECT_EQ(kvrl_test::to_hex(algorithm_id()), "300b0609608648016503040302");
    len = sig.size();
    EXPECT_NE(EVP_PKEY_sign(c.get(), sig.data(), &len, twenty.data(), twenty.size()), 1);
    ERR_clear_all();
    len = 0;
    ASSERT_EQ(EVP_PKEY_sign(c.get(), nullptr, &len, thirty_two.data(), thirty_two.size()), 1);
    EXPECT_EQ(len, 72u);
    len = sig.size();
    ASSERT_EQ(EVP_PKEY_sign(c.get(), sig.data(), &len, thirty_two.data(), thirty_two.size()), 1);
    sig.resize(len);
    Ctx v(EVP_PKEY_CTX_new_for_key(nullptr, key.get(), nullptr));
    ASSERT_EQ(EVP_PKEY_init_verify(v.get()), 1);
    EXPECT_EQ(EVP_PKEY_verify(v.get(), sig.data(), sig.size(), thirty_two.data(), thirty_two.size()), 1);
    // A signature that is not DER is invalid (0), not an error.
    Bytes broken = sig;
    broken[1] ^= 0x01;
    EXPECT_EQ(EVP_PKEY_verify(v.get(), broken.data(), broken.size(), thirty_two.data(), thirty_two.size()), 0);
    ERR_clear_all();
}

// Between digest-sign init and final the digest is fixed: nothing is
// listed as settable, another digest is refused, "nonce-type" is taken.
// A verify-message context refuses an empty signature.
TEST_F(DsaSignature, ParametersDuringAnOperation) {
    Key key = dsa_2048_256_pair();
    ASSERT_NE(key, nullptr);
    MdCtx md(EVP_MD_CTX_new());
    EVP_PKEY_CTX *pctx = nullptr;
    ASSERT_EQ(EVP_DigestSignInit_by_name(md.get(), &pctx, "SHA2-256", nullptr, nullptr, key.get(), nullptr), 1);
    const KVRL_PARAM *settable = EVP_PKEY_CTX_list_settable_params(pctx);
    ASSERT_NE(settable, nullptr);
    EXPECT_EQ(settable[0].key, nullptr);
    unsigned nonce = 1;
    const KVRL_PARAM set_nonce[] = {KVRL_PARAM_make_uint("nonce-type", &nonce), KVRL_PARAM_make_end()};
    EXPECT_EQ(EVP_PKEY_CTX_apply_params(pctx, set_nonce), 1);
    std::string other = "SHA2-384";
    const KVRL_PARAM set_md[] = {KVRL_PARAM_make_utf8_string("digest", other.data(), 0), KVRL_PARAM_make_end()};
    EXPECT_NE(EVP_PKEY_CTX_apply_params(pctx, set_md), 1);
    EXPECT_EQ(take_reason(), PROV_R_DIGEST_NOT_ALLOWED);
    const Bytes msg = {'m', 's', 'g'};
    size_t len = 0;
    ASSERT_EQ(EVP_DigestSign(md.get(), nullptr, &len, msg.data(), msg.size()), 1);
    // The final, a size query too, frees the digest for a change again.
    settable = EVP_PKEY_CTX_list_settable_params(pctx);
    ASSERT_NE(settable, nullptr);
    EXPECT_NE(KVRL_PARAM_find_const(settable, "digest"), nullptr);
    Bytes sig(len);
    ASSERT_EQ(EVP_DigestSign(md.get(), sig.data(), &len, msg.data(), msg.size()), 1);
    sig.resize(len);
    // The nonce type took: the deterministic signature of the message.
    EXPECT_EQ(sig, sign_message(key.get(), "SHA2-256", msg, 1));

    Signature s(EVP_SIGNATURE_fetch_named(nullptr, "DSA-SHA2-256", nullptr));
    Ctx c(EVP_PKEY_CTX_new_for_key(nullptr, key.get(), nullptr));
    ASSERT_EQ(EVP_PKEY_init_verify_message(c.get(), s.get(), nullptr), 1);
    const KVRL_PARAM empty[] = {KVRL_PARAM_make_octet_string("signature", nullptr, 0), KVRL_PARAM_make_end()};
    EXPECT_NE(EVP_PKEY_CTX_apply_params(c.get(), empty), 1);
    ERR_clear_all();
}

}  // namespace
