// RSA signatures through EVP, by name, with the default provider: the
// signature contract for RSA and RSA-PSS keys; the Wycheproof PKCS#1 v1.5
// and PSS sets (verification, and PKCS#1 v1.5 signing, which is
// deterministic); the digest rows ("RSA-SHA2-256", ...) by each of their
// names; PSS salt lengths and restrictions, X9.31, raw RSA, the
// AlgorithmIdentifiers; the life cycle of a message stream.
#include "test/crypto/rsa/rsa_test_util.h"
#include "test/crypto/evp/ameth_support.h"
#include "test/providers/pkey_harness.h"
#include "test/providers/implementations/rsa_keys.h"

#include <kovrel/rsa.h>

#include <cctype>
#include <cstring>
#include <string>

namespace {

using kvrl_test::pkey::Bytes;
using kvrl_test::pkey::Ctx;
using kvrl_test::pkey::Key;
using kvrl_test::pkey::MdCtx;
using kvrl_test::pkey::Params;
using kvrl_test::pkey::take_reason;
namespace pk = kvrl_test::pkey;
using rsa_test::Json;

class RsaSignature : public pk::PkeyTest {};

using kvrl_test::rsa_keys::evp_of;
using kvrl_test::rsa_keys::key2048;

Key generated(unsigned int bits, const char *type = "RSA") {
    KVRL_PARAM p[] = {KVRL_PARAM_make_uint("bits", &bits), KVRL_PARAM_make_end()};
    return pk::generate(type, p);
}

// The settings of a PSS context: digest, MGF1 digest, salt length (text).
struct Pss {
    std::string md, mgf1, salt;
    KVRL_PARAM p[5] = {};
    const KVRL_PARAM *params() {
        int i = 0;
        p[i++] = KVRL_PARAM_make_utf8_string("pad-mode", const_cast<char *>("pss"), 0);
        if (!md.empty()) {
            p[i++] = KVRL_PARAM_make_utf8_string("digest", md.data(), 0);
        }
        if (!mgf1.empty()) {
            p[i++] = KVRL_PARAM_make_utf8_string("mgf1-digest", mgf1.data(), 0);
        }
        if (!salt.empty()) {
            p[i++] = KVRL_PARAM_make_utf8_string("saltlen", salt.data(), 0);
        }
        p[i] = KVRL_PARAM_make_end();
        return p;
    }
};

Bytes sign_with(EVP_PKEY *key, const char *md, const Bytes &msg, const KVRL_PARAM *params = nullptr) {
    MdCtx c(EVP_MD_CTX_new());
    size_t len = 0;
    if (EVP_DigestSignInit_by_name(c.get(), nullptr, md, nullptr, nullptr, key, params) != 1 ||
        EVP_DigestSign(c.get(), nullptr, &len, msg.data(), msg.size()) != 1) {
        return {};
    }
    Bytes sig(len);
    if (EVP_DigestSign(c.get(), sig.data(), &len, msg.data(), msg.size()) != 1) {
        return {};
    }
    sig.resize(len);
    return sig;
}

int verify_with(EVP_PKEY *key, const char *md, const Bytes &msg, const Bytes &sig, const KVRL_PARAM *params = nullptr) {
    MdCtx c(EVP_MD_CTX_new());
    if (EVP_DigestVerifyInit_by_name(c.get(), nullptr, md, nullptr, nullptr, key, params) != 1) {
        return -1;
    }
    return EVP_DigestVerify(c.get(), sig.data(), sig.size(), msg.data(), msg.size());
}

// A key context set up for a plain sign (or verify) with the settings.
Ctx init_ctx(EVP_PKEY *key, bool sign, const KVRL_PARAM *params = nullptr) {
    Ctx c(EVP_PKEY_CTX_new_for_key(nullptr, key, nullptr));
    if (c == nullptr ||
        (sign ? EVP_PKEY_init_sign_params(c.get(), params) : EVP_PKEY_init_verify_params(c.get(), params)) != 1) {
        return nullptr;
    }
    return c;
}

int apply_text(EVP_PKEY_CTX *c, const char *name, const char *value) {
    KVRL_PARAM p[] = {KVRL_PARAM_make_utf8_string(name, const_cast<char *>(value), 0), KVRL_PARAM_make_end()};
    return EVP_PKEY_CTX_apply_params(c, p);
}

const std::string kMsg = "the RSA signature provider";
Bytes msg_bytes() { return Bytes(kMsg.begin(), kMsg.end()); }

TEST_F(RsaSignature, ContractHoldsForBothKeyTypes) {
    unsigned int bits = 1024;
    KVRL_PARAM p[] = {KVRL_PARAM_make_uint("bits", &bits), KVRL_PARAM_make_end()};
    pk::check_signature("RSA", 128, {.gen_params = p});
    pk::check_signature("RSA-PSS", 128, {.gen_params = p});
}

TEST_F(RsaSignature, SignsAfterSizeQuery) {
    unsigned int bits = 1024;
    KVRL_PARAM p[] = {KVRL_PARAM_make_uint("bits", &bits), KVRL_PARAM_make_end()};
    pk::check_size_query("RSA", "SHA2-256", "SHA2-384", "RSA-SHA2-256",
                         {.gen_params = p, .size_query_frees_digest = true});
    pk::check_size_query("RSA-PSS", "SHA2-256", "SHA2-384", nullptr,
                         {.gen_params = p, .size_query_frees_digest = true});
}

// ---- Wycheproof ----------------------------------------------------------------

std::string set_name(const ::testing::TestParamInfo<std::string> &info) {
    std::string s = info.param.substr(0, info.param.size() - sizeof("_test.json") + 1);
    for (char &ch : s) {
        if (!std::isalnum(static_cast<unsigned char>(ch))) {
            ch = '_';
        }
    }
    return s;
}

class RsaWycheproof : public RsaSignature, public ::testing::WithParamInterface<std::string> {};

// The digest name this library fetches for a set's name.
std::string md_name(const std::string &set_name) {
    rsa_test::Md md = rsa_test::digest(set_name);
    return md != nullptr ? EVP_MD_get0_name(md.get()) : "";
}

// PKCS#1 v1.5 and PSS verification through digest-verify: a valid case
// verifies, an invalid one does not (acceptable ones may go either way).
TEST_P(RsaWycheproof, Verify) {
    const bool pss = GetParam().rfind("rsa_pss_", 0) == 0;
    size_t checked = 0;
    const Json *group = nullptr;
    Key key;
    rsa_test::wycheproof(GetParam(), [&](const Json &g, const Json &t) {
        // RFC 8702 PSS, SHAKE as digest and mask: not a digest RSA
        // signatures take, so not even its valid cases get to a verify.
        const bool shake = pss && g["mgf"].str() != "MGF1";
        if (&g != group) {
            rsa_test::Key rsa = rsa_test::key_of(g["publicKey"]);
            key = evp_of(rsa.get());
            group = &g;
        }
        ASSERT_NE(key, nullptr);
        const std::string md = md_name(g["sha"].str());
        ASSERT_FALSE(md.empty()) << g["sha"].str();
        Pss settings{md, pss && !shake ? md_name(g["mgfSha"].str()) : "",
                     pss ? std::to_string(g["sLen"].integer()) : ""};
        const int ok =
            verify_with(key.get(), md.c_str(), t.hex("msg"), t.hex("sig"), pss ? settings.params() : nullptr);
        if (shake) {
            EXPECT_EQ(ok, -1) << "the init refuses the digest: " << rsa_test::label(GetParam(), t);
        } else if (rsa_test::valid(t)) {
            EXPECT_EQ(ok, 1) << rsa_test::label(GetParam(), t);
        } else if (!rsa_test::acceptable(t)) {
            EXPECT_EQ(ok, 0) << rsa_test::label(GetParam(), t);
        }
        ++checked;
        ERR_clear_all();
    });
    EXPECT_GT(checked, 0u);
}

std::vector<std::string> verify_sets() {
    std::vector<std::string> files;
    for (const char *name : {"rsa_signature_2048_sha224",
                             "rsa_signature_2048_sha256",
                             "rsa_signature_2048_sha384",
                             "rsa_signature_2048_sha512",
                             "rsa_signature_2048_sha512_224",
                             "rsa_signature_2048_sha512_256",
                             "rsa_signature_2048_sha3_224",
                             "rsa_signature_2048_sha3_256",
                             "rsa_signature_2048_sha3_384",
                             "rsa_signature_2048_sha3_512",
                             "rsa_signature_3072_sha256",
                             "rsa_signature_3072_sha384",
                             "rsa_signature_3072_sha512",
                             "rsa_signature_3072_sha512_256",
                             "rsa_signature_3072_sha3_256",
                             "rsa_signature_3072_sha3_384",
                             "rsa_signature_3072_sha3_512",
                             "rsa_signature_4096_sha256",
                             "rsa_signature_4096_sha384",
                             "rsa_signature_4096_sha512",
                             "rsa_signature_4096_sha512_256",
                             "rsa_signature_8192_sha256",
                             "rsa_signature_8192_sha384",
                             "rsa_signature_8192_sha512",
                             "rsa_pss_2048_sha1_mgf1_20",
                             "rsa_pss_2048_sha256_mgf1_0",
                             "rsa_pss_2048_sha256_mgf1_32",
                             "rsa_pss_2048_sha256_mgf1sha1_20",
                             "rsa_pss_2048_sha384_mgf1_48",
                             "rsa_pss_2048_sha512_224_mgf1_28",
                             "rsa_pss_2048_sha512_256_mgf1_32",
                             "rsa_pss_3072_sha256_mgf1_32",
                             "rsa_pss_4096_sha256_mgf1_32",
                             "rsa_pss_4096_sha384_mgf1_48",
                             "rsa_pss_4096_sha512_mgf1_32",
                             "rsa_pss_4096_sha512_mgf1_64",
                             "rsa_pss_misc",
                             "rsa_pss_2048_shake128",
                             "rsa_pss_2048_shake256",
                             "rsa_pss_4096_shake256"}) {
        files.push_back(std::string(name) + "_test.json");
    }
    return files;
}

INSTANTIATE_TEST_SUITE_P(Sets, RsaWycheproof, ::testing::ValuesIn(verify_sets()), set_name);

// PKCS#1 v1.5 signing is deterministic: digest-sign gives the set's
// signature, and so does the digest row of the set's digest.
class RsaWycheproofSign : public RsaWycheproof {};

TEST_P(RsaWycheproofSign, Sign) {
    const Json *group = nullptr;
    Key key;
    rsa_test::wycheproof(GetParam(), [&](const Json &g, const Json &t) {
        if (&g != group) {
            rsa_test::Key rsa = rsa_test::key_of(g["privateKey"]);
            key = evp_of(rsa.get());
            group = &g;
        }
        ASSERT_NE(key, nullptr);
        const std::string md = md_name(g["sha"].str());
        const Bytes sig = sign_with(key.get(), md.c_str(), t.hex("msg"));
        EXPECT_EQ(rsa_test::hex_of(sig), rsa_test::hex_of(t.hex("sig"))) << rsa_test::label(GetParam(), t);
        ERR_clear_all();
    });
}

INSTANTIATE_TEST_SUITE_P(Sets, RsaWycheproofSign,
                         ::testing::Values("rsa_pkcs1_1024_sig_gen_test.json", "rsa_pkcs1_2048_sig_gen_test.json",
                                           "rsa_pkcs1_3072_sig_gen_test.json"),
                         set_name);

// RSASSA-PSS keys given as SubjectPublicKeyInfo with their parameters
// (RFC 4055 section 3.1), read through the RSA-PSS legacy method: the
// key's restrictions choose the mask digest and the salt length, so
// digest-verify needs only the digest; naming the group's settings as
// well gives the same answers.
class RsaWycheproofParams : public RsaWycheproof {};

TEST_P(RsaWycheproofParams, Verify) {
    size_t checked = 0;
    const Json *group = nullptr;
    Key key;
    rsa_test::wycheproof(GetParam(), [&](const Json &g, const Json &t) {
        if (&g != group) {
            key.reset(kvrl_ameth_test::decode_spki(g.hex("publicKeyDer")).release());
            group = &g;
        }
        ASSERT_NE(key, nullptr) << GetParam();
        ASSERT_EQ(EVP_PKEY_RSA_PSS, EVP_PKEY_get_type_id(key.get()));
        const std::string md = md_name(g["sha"].str());
        Pss settings{md, md_name(g["mgfSha"].str()), std::to_string(g["sLen"].integer())};
        for (const KVRL_PARAM *params : {static_cast<const KVRL_PARAM *>(nullptr), settings.params()}) {
            const int ok = verify_with(key.get(), md.c_str(), t.hex("msg"), t.hex("sig"), params);
            if (rsa_test::valid(t)) {
                EXPECT_EQ(ok, 1) << rsa_test::label(GetParam(), t);
            } else if (!rsa_test::acceptable(t)) {
                EXPECT_EQ(ok, 0) << rsa_test::label(GetParam(), t);
            }
            ERR_clear_all();
        }
        ++checked;
    });
    EXPECT_GT(checked, 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Sets, RsaWycheproofParams,
    ::testing::Values("rsa_pss_2048_sha1_mgf1_20_params_test.json", "rsa_pss_2048_sha256_mgf1_0_params_test.json",
                      "rsa_pss_2048_sha256_mgf1_32_params_test.json",
                      "rsa_pss_2048_sha512_mgf1sha256_32_params_test.json",
                      "rsa_pss_3072_sha256_mgf1_32_params_test.json", "rsa_pss_4096_sha512_mgf1_32_params_test.json",
                      "rsa_pss_4096_sha512_mgf1_64_params_test.json", "rsa_pss_misc_params_test.json"),
    set_name);

// A restricted key refuses settings below its restrictions: another
// digest, and a salt shorter than its minimum.
TEST_F(RsaSignature, PssKeyFromParametersKeepsItsRestrictions) {
    const Json doc =
        Json::parse_file(kvrl_test::vector_path("wycheproof/rsa_pss_2048_sha256_mgf1_32_params_test.json"));
    const Json &g = doc["testGroups"][0];
    Key key(kvrl_ameth_test::decode_spki(g.hex("publicKeyDer")).release());
    ASSERT_NE(key, nullptr);
    const Json &t = g["tests"][0];
    ASSERT_TRUE(rsa_test::valid(t));
    EXPECT_EQ(1, verify_with(key.get(), "SHA2-256", t.hex("msg"), t.hex("sig")));
    EXPECT_NE(1, verify_with(key.get(), "SHA2-384", t.hex("msg"), t.hex("sig")));
    Pss short_salt{"SHA2-256", "SHA2-256", "16"};
    EXPECT_NE(1, verify_with(key.get(), "SHA2-256", t.hex("msg"), t.hex("sig"), short_salt.params()));
    ERR_clear_all();
}

// ---- ACVP ----------------------------------------------------------------------------

// The signatures of ACVP's RSA SigVer and SigGen sets (FIPS 186-5) through
// digest-verify with a provider key of the group's n and e; SigGen's
// signatures are all valid.  Skipped: the schemes not built (SHAKE
// digests and masks, and the randomized hashing of SP 800-106).
size_t acvp_verify(const char *dir, bool all_valid) {
    const Json doc = Json::parse_file(kvrl_test::vector_path(std::string("acvp/") + dir + "/internalProjection.json"));
    size_t checked = 0;
    for (const Json &g : doc["testGroups"].array()) {
        const std::string hash = g["hashAlg"].str();
        const std::string mask = g["maskFunction"].str();
        if (hash.rfind("SHAKE", 0) == 0 || mask.rfind("shake", 0) == 0 ||
            (g.has("conformance") && g["conformance"].str() == "SP800-106")) {
            continue;
        }
        rsa_test::Parts parts;
        parts.n = g["n"].str();
        parts.e = g["e"].str();
        rsa_test::Key rsa = rsa_test::key_of(parts);
        Key key = rsa != nullptr ? evp_of(rsa.get()) : nullptr;
        EXPECT_NE(key, nullptr) << "tgId " << g["tgId"].integer();
        const std::string md = md_name(hash);
        const bool pss = g["sigType"].str() == "pss";
        Pss settings{md, pss ? md : "", pss ? std::to_string(g["saltLen"].integer()) : ""};
        for (const Json &t : g["tests"].array()) {
            const int ok = verify_with(key.get(), md.c_str(), t.hex("message"), t.hex("signature"),
                                       pss ? settings.params() : nullptr);
            EXPECT_EQ(ok == 1, all_valid || t["testPassed"].boolean())
                << dir << " tgId " << g["tgId"].integer() << " tcId " << t["tcId"].integer();
            ERR_clear_all();
            ++checked;
        }
    }
    return checked;
}

TEST_F(RsaSignature, AcvpSigVer) { EXPECT_GE(acvp_verify("RSA-SigVer-FIPS186-5", false), 50u); }

TEST_F(RsaSignature, AcvpSigGenSignaturesVerify) { EXPECT_GE(acvp_verify("RSA-SigGen-FIPS186-5", true), 15u); }

// ---- The digest rows ----------------------------------------------------------------

struct Row {
    std::vector<const char *> names;
    const char *md;
};
const Row kRows[] = {
    {{"RSA-RIPEMD160", "ripemd160WithRSA", "1.3.36.3.3.1.2"}, "RIPEMD160"},
    {{"RSA-SHA1", "RSA-SHA-1", "sha1WithRSAEncryption", "1.2.840.113549.1.1.5"}, "SHA1"},
    {{"RSA-SHA2-224", "RSA-SHA224", "sha224WithRSAEncryption", "1.2.840.113549.1.1.14"}, "SHA2-224"},
    {{"RSA-SHA2-256", "RSA-SHA256", "sha256WithRSAEncryption", "1.2.840.113549.1.1.11"}, "SHA2-256"},
    {{"RSA-SHA2-384", "RSA-SHA384", "sha384WithRSAEncryption", "1.2.840.113549.1.1.12"}, "SHA2-384"},
    {{"RSA-SHA2-512", "RSA-SHA512", "sha512WithRSAEncryption", "1.2.840.113549.1.1.13"}, "SHA2-512"},
    {{"RSA-SHA2-512/224", "RSA-SHA512-224", "sha512-224WithRSAEncryption", "1.2.840.113549.1.1.15"}, "SHA2-512/224"},
    {{"RSA-SHA2-512/256", "RSA-SHA512-256", "sha512-256WithRSAEncryption", "1.2.840.113549.1.1.16"}, "SHA2-512/256"},
    {{"RSA-SHA3-224", "id-rsassa-pkcs1-v1_5-with-sha3-224", "2.16.840.1.101.3.4.3.13"}, "SHA3-224"},
    {{"RSA-SHA3-256", "id-rsassa-pkcs1-v1_5-with-sha3-256", "2.16.840.1.101.3.4.3.14"}, "SHA3-256"},
    {{"RSA-SHA3-384", "id-rsassa-pkcs1-v1_5-with-sha3-384", "2.16.840.1.101.3.4.3.15"}, "SHA3-384"},
    {{"RSA-SHA3-512", "id-rsassa-pkcs1-v1_5-with-sha3-512", "2.16.840.1.101.3.4.3.16"}, "SHA3-512"},
    {{"RSA-SM3", "sm3WithRSAEncryption", "1.2.156.10197.1.504"}, "SM3"},
};

struct SigFree {
    void operator()(EVP_SIGNATURE *s) const { EVP_SIGNATURE_release(s); }
};
using Sig = std::unique_ptr<EVP_SIGNATURE, SigFree>;

// Every name of a row fetches it; a whole message signed through the row
// is the digest-sign signature of its digest, streamed or in one call, and
// verifies with the signature given beforehand.
TEST_F(RsaSignature, DigestRowsByEveryName) {
    Key key = key2048();
    ASSERT_NE(key, nullptr);
    const Bytes msg = msg_bytes();
    for (const Row &row : kRows) {
        SCOPED_TRACE(row.names[0]);
        for (const char *n : row.names) {
            Sig s(EVP_SIGNATURE_fetch_named(nullptr, n, nullptr));
            ASSERT_NE(s, nullptr) << n;
            EXPECT_EQ(EVP_SIGNATURE_has_name(s.get(), row.names[0]), 1) << n;
        }
        EVP_MD *probe = EVP_MD_fetch(nullptr, row.md, nullptr);
        if (probe == nullptr) {
            ERR_clear_all();
            continue;  // a digest of another provider
        }
        EVP_MD_free(probe);
        const Bytes expected = sign_with(key.get(), row.md, msg);
        ASSERT_FALSE(expected.empty());
        Sig s(EVP_SIGNATURE_fetch_named(nullptr, row.names[0], nullptr));
        Ctx c(EVP_PKEY_CTX_new_for_key(nullptr, key.get(), nullptr));
        ASSERT_EQ(EVP_PKEY_init_sign_message(c.get(), s.get(), nullptr), 1);
        size_t len = 0;
        ASSERT_EQ(EVP_PKEY_sign(c.get(), nullptr, &len, msg.data(), msg.size()), 1);
        EXPECT_EQ(len, 256u);
        ASSERT_EQ(EVP_PKEY_sign_message_update(c.get(), msg.data(), 10), 1);
        ASSERT_EQ(EVP_PKEY_sign_message_update(c.get(), msg.data() + 10, msg.size() - 10), 1);
        Bytes sig(len);
        ASSERT_EQ(EVP_PKEY_sign_message_final(c.get(), sig.data(), &len), 1);
        EXPECT_EQ(sig, expected);

        Ctx v(EVP_PKEY_CTX_new_for_key(nullptr, key.get(), nullptr));
        ASSERT_EQ(EVP_PKEY_init_verify_message(v.get(), s.get(), nullptr), 1);
        ASSERT_EQ(EVP_PKEY_CTX_set_signature(v.get(), sig.data(), sig.size()), 1);
        ASSERT_EQ(EVP_PKEY_verify_message_update(v.get(), msg.data(), msg.size()), 1);
        EXPECT_EQ(EVP_PKEY_verify_message_final(v.get()), 1);
        Ctx v2(EVP_PKEY_CTX_new_for_key(nullptr, key.get(), nullptr));
        ASSERT_EQ(EVP_PKEY_init_verify_message(v2.get(), s.get(), nullptr), 1);
        sig[5] ^= 1;
        EXPECT_NE(EVP_PKEY_verify(v2.get(), sig.data(), sig.size(), msg.data(), msg.size()), 1);
        ERR_clear_all();
    }
}

// A digest row takes RSA keys only, and an RSA-PSS key signs PSS alone.
TEST_F(RsaSignature, DigestRowsRefusePssKeys) {
    Key pss = generated(1024, "RSA-PSS");
    ASSERT_NE(pss, nullptr);
    Sig s(EVP_SIGNATURE_fetch_named(nullptr, "RSA-SHA2-256", nullptr));
    Ctx c(EVP_PKEY_CTX_new_for_key(nullptr, pss.get(), nullptr));
    EXPECT_NE(EVP_PKEY_init_sign_message(c.get(), s.get(), nullptr), 1);
    ERR_clear_all();
}

// ---- Sizes, salts, paddings ------------------------------------------------------------

// A size query reports the modulus length and leaves the stream alone; a
// buffer one byte short is refused before anything is signed.
TEST_F(RsaSignature, SizeQueryAndShortBuffer) {
    Key key = key2048();
    ASSERT_NE(key, nullptr);
    const Bytes msg = msg_bytes();
    MdCtx md(EVP_MD_CTX_new());
    ASSERT_EQ(EVP_DigestSignInit_by_name(md.get(), nullptr, "SHA2-256", nullptr, nullptr, key.get(), nullptr), 1);
    ASSERT_EQ(EVP_DigestSignUpdate(md.get(), msg.data(), msg.size()), 1);
    size_t len = 0;
    ASSERT_EQ(EVP_DigestSignFinal(md.get(), nullptr, &len), 1);
    EXPECT_EQ(len, 256u);
    Bytes sig(len);
    ASSERT_EQ(EVP_DigestSignFinal(md.get(), sig.data(), &len), 1);
    EXPECT_EQ(sig, sign_with(key.get(), "SHA2-256", msg));

    Ctx c = init_ctx(key.get(), true);
    ASSERT_NE(c, nullptr);
    ASSERT_EQ(apply_text(c.get(), "digest", "SHA2-256"), 1);
    const Bytes h = rsa_test::digest_of(rsa_test::digest("SHA-256").get(), msg);
    len = 255;
    EXPECT_NE(EVP_PKEY_sign(c.get(), sig.data(), &len, h.data(), h.size()), 1);
    EXPECT_EQ(take_reason(), PROV_R_INVALID_SIGNATURE_SIZE);
    // A digest of the wrong length.
    len = sig.size();
    EXPECT_NE(EVP_PKEY_sign(c.get(), sig.data(), &len, h.data(), h.size() - 1), 1);
    EXPECT_EQ(take_reason(), PROV_R_INVALID_DIGEST_LENGTH);
}

// The salt a PSS signature carries, found by verifying with each length:
// "auto" and "max" take the largest (222 bytes for 2048 bits and
// SHA2-256), "auto-digestmax" (the default) and "digest" the digest's 32.
TEST_F(RsaSignature, PssSaltLengths) {
    Key key = key2048();
    ASSERT_NE(key, nullptr);
    const Bytes msg = msg_bytes();
    struct Case {
        const char *sign, *found;
    };
    for (const Case &c : {Case{"auto", "222"}, Case{"max", "222"}, Case{"auto-digestmax", "32"}, Case{"", "32"},
                          Case{"digest", "32"}, Case{"0", "0"}, Case{"17", "17"}}) {
        SCOPED_TRACE(c.sign);
        Pss s{"SHA2-256", "", c.sign};
        const Bytes sig = sign_with(key.get(), "SHA2-256", msg, s.params());
        ASSERT_EQ(sig.size(), 256u);
        Pss exact{"SHA2-256", "", c.found}, any{"SHA2-256", "", "auto"}, other{"SHA2-256", "", "1"};
        EXPECT_EQ(verify_with(key.get(), "SHA2-256", msg, sig, exact.params()), 1);
        EXPECT_EQ(verify_with(key.get(), "SHA2-256", msg, sig, any.params()), 1);
        EXPECT_EQ(verify_with(key.get(), "SHA2-256", msg, sig, other.params()), 0);
        // PKCS#1 v1.5 does not take a PSS signature.
        EXPECT_EQ(verify_with(key.get(), "SHA2-256", msg, sig), 0);
        ERR_clear_all();
    }
    // MGF1 with another digest, read back.
    Pss mgf{"SHA2-256", "SHA2-384", "32"};
    const Bytes sig = sign_with(key.get(), "SHA2-256", msg, mgf.params());
    EXPECT_EQ(verify_with(key.get(), "SHA2-256", msg, sig, mgf.params()), 1);
    Pss wrong{"SHA2-256", "SHA2-256", "32"};
    EXPECT_EQ(verify_with(key.get(), "SHA2-256", msg, sig, wrong.params()), 0);
    ERR_clear_all();
}

// The refused settings, each with its reason.  An unknown padding name is
// no error and keeps the padding; padding none refused under a digest is
// kept all the same, so signing fails until the padding is set again.
TEST_F(RsaSignature, RefusedSettings) {
    Key key = key2048();
    ASSERT_NE(key, nullptr);
    Ctx c = init_ctx(key.get(), true);
    ASSERT_NE(c, nullptr);
    struct Case {
        const char *name, *value;
        int reason;
    };
    const Case cases[] = {
        {"saltlen", "20", PROV_R_NOT_SUPPORTED},  // PKCS#1 v1.5 holds
        {"mgf1-digest", "SHA2-256", PROV_R_INVALID_MGF1_MD},
        {"digest", "SHAKE-128", PROV_R_DIGEST_NOT_ALLOWED},
        {"digest", "no such digest", PROV_R_INVALID_DIGEST},  // after the fetch's own error
    };
    for (const Case &k : cases) {
        EXPECT_NE(apply_text(c.get(), k.name, k.value), 1) << k.name << " " << k.value;
        bool seen = false;
        for (const auto &[lib, reason] : rsa_test::errors()) {
            seen = seen || (lib == ERR_LIB_PROV && reason == k.reason);
        }
        EXPECT_TRUE(seen) << k.name << " " << k.value;
    }
    char mode[16] = {};
    KVRL_PARAM get[] = {KVRL_PARAM_make_utf8_string("pad-mode", mode, sizeof mode), KVRL_PARAM_make_end()};
    auto pad_mode = [&] {
        mode[0] = '\0';
        return EVP_PKEY_CTX_get_params(c.get(), get) == 1 ? std::string(mode) : std::string("fail");
    };
    // OAEP is refused by number; names the table does not know are ignored.
    int oaep = KVRL_RSA_PAD_OAEP;
    KVRL_PARAM by_number[] = {KVRL_PARAM_make_int("pad-mode", &oaep), KVRL_PARAM_make_end()};
    EXPECT_NE(EVP_PKEY_CTX_apply_params(c.get(), by_number), 1);
    const kvrl_test::Raised refused = kvrl_test::oldest_error();
    EXPECT_EQ(refused.reason, PROV_R_ILLEGAL_OR_UNSUPPORTED_PADDING_MODE);
    EXPECT_EQ(refused.data, "OAEP padding not allowed for signing / verifying");
    ERR_clear_all();
    for (const char *unknown : {"PSS", "oaep", "pkcs1-v1.5"}) {
        EXPECT_EQ(apply_text(c.get(), "pad-mode", unknown), 1) << unknown;
        EXPECT_EQ(ERR_peek_oldest_code(), 0u) << unknown;
        EXPECT_EQ(pad_mode(), "pkcs1") << unknown;
    }
    ASSERT_EQ(apply_text(c.get(), "digest", "SHA2-256"), 1);
    EXPECT_NE(apply_text(c.get(), "pad-mode", "none"), 1);
    EXPECT_EQ(take_reason(), PROV_R_INVALID_PADDING_MODE);
    EXPECT_EQ(pad_mode(), "none");
    const Bytes h = rsa_test::digest_of(rsa_test::digest("SHA-256").get(), msg_bytes());
    Bytes sig(256);
    size_t len = sig.size();
    EXPECT_NE(EVP_PKEY_sign(c.get(), sig.data(), &len, h.data(), h.size()), 1);
    const kvrl_test::Raised unsigned_ = kvrl_test::oldest_error();
    EXPECT_EQ(unsigned_.reason, PROV_R_INVALID_PADDING_MODE);
    EXPECT_EQ(unsigned_.data, "Only X.931, PKCS#1 v1.5 or PSS padding allowed");
    ERR_clear_all();
    ASSERT_EQ(apply_text(c.get(), "pad-mode", "pkcs1"), 1);
    len = sig.size();
    EXPECT_EQ(EVP_PKEY_sign(c.get(), sig.data(), &len, h.data(), h.size()), 1);

    ASSERT_EQ(apply_text(c.get(), "pad-mode", "pss"), 1);
    // Nor does PSS take a SHAKE digest, as digest or as MGF1 digest.
    for (const char *shake : {"SHAKE-128", "SHAKE-256"}) {
        EXPECT_NE(apply_text(c.get(), "digest", shake), 1) << shake;
        EXPECT_EQ(take_reason(), PROV_R_DIGEST_NOT_ALLOWED) << shake;
        EXPECT_NE(apply_text(c.get(), "mgf1-digest", shake), 1) << shake;
        EXPECT_EQ(take_reason(), PROV_R_DIGEST_NOT_ALLOWED) << shake;
        Pss settings{shake, "", ""};
        EXPECT_TRUE(sign_with(key.get(), shake, msg_bytes(), settings.params()).empty()) << shake;
        ERR_clear_all();
    }
    for (const char *bad : {"12ab", "-5", ""}) {
        EXPECT_NE(apply_text(c.get(), "saltlen", bad), 1) << bad;
        EXPECT_EQ(take_reason(), PROV_R_INVALID_SALT_LENGTH) << bad;
    }
    // X9.31 knows four digests.
    ASSERT_EQ(apply_text(c.get(), "digest", "SHA2-224"), 1);
    EXPECT_NE(apply_text(c.get(), "pad-mode", "x931"), 1);
    EXPECT_EQ(take_reason(), PROV_R_INVALID_X931_DIGEST);
}

// An RSA-PSS key restricted to SHA2-256 and at least 32 bytes of salt.
TEST_F(RsaSignature, PssKeyRestrictions) {
    unsigned int bits = 1024;
    int salt = 32;
    KVRL_PARAM gen[] = {KVRL_PARAM_make_uint("bits", &bits),
                        KVRL_PARAM_make_utf8_string("digest", const_cast<char *>("SHA2-256"), 0),
                        KVRL_PARAM_make_int("saltlen", &salt), KVRL_PARAM_make_end()};
    Key key = pk::generate("RSA-PSS", gen);
    ASSERT_NE(key, nullptr);
    Ctx c = init_ctx(key.get(), true);
    ASSERT_NE(c, nullptr);
    EXPECT_NE(apply_text(c.get(), "digest", "SHA2-384"), 1);
    EXPECT_EQ(take_reason(), PROV_R_DIGEST_NOT_ALLOWED);
    EXPECT_NE(apply_text(c.get(), "saltlen", "auto"), 1);
    EXPECT_EQ(take_reason(), PROV_R_INVALID_SALT_LENGTH);
    EXPECT_NE(apply_text(c.get(), "saltlen", "20"), 1);
    EXPECT_EQ(take_reason(), PROV_R_PSS_SALTLEN_TOO_SMALL);
    EXPECT_NE(apply_text(c.get(), "pad-mode", "pkcs1"), 1);
    EXPECT_EQ(take_reason(), PROV_R_ILLEGAL_OR_UNSUPPORTED_PADDING_MODE);
    Ctx v = init_ctx(key.get(), false);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(apply_text(v.get(), "saltlen", "auto"), 1);

    // Digest-sign takes the key's digest; its signature verifies with the
    // salt the key requires, and through PSS of a plain RSA key.
    const Bytes msg = msg_bytes();
    const Bytes sig = pk::digest_sign(key.get(), msg);
    ASSERT_EQ(sig.size(), 128u);
    EXPECT_EQ(pk::digest_verify(key.get(), msg, sig), 1);
    Params pub = pk::export_params(key.get(), KVRL_KEYMGMT_SELECT_PUBLIC_KEY);
    Key plain = pk::from_params("RSA", KVRL_KEYMGMT_SELECT_PUBLIC_KEY, pub.get());
    // The restriction named the digest only: MGF1 stays with SHA-1.
    Pss exact{"SHA2-256", "SHA1", "32"};
    EXPECT_EQ(verify_with(plain.get(), "SHA2-256", msg, sig, exact.params()), 1);
    // An RSA-PSS key does not recover signed data.
    Ctx r(EVP_PKEY_CTX_new_for_key(nullptr, key.get(), nullptr));
    EXPECT_NE(EVP_PKEY_init_verify_recover_params(r.get(), nullptr), 1);
    ERR_clear_all();
}

// An RSA-PSS key's restricted salt may be as long as the modulus bytes
// less the digest (one less again at 8n + 1 bits), though a PSS encoding
// holds two bytes less: such a key passes init and fails at signing.
TEST_F(RsaSignature, PssRestrictionSaltBound) {
    struct Case {
        unsigned int bits;
        int salt;
        bool inits;
    };
    for (const Case &k : {Case{1024, 96, true}, Case{1024, 97, false}, Case{1025, 96, true}, Case{1025, 97, false},
                          Case{1024, 94, true}}) {
        SCOPED_TRACE(std::to_string(k.bits) + " bits, salt " + std::to_string(k.salt));
        unsigned int bits = k.bits;
        int salt = k.salt;
        KVRL_PARAM gen[] = {KVRL_PARAM_make_uint("bits", &bits),
                            KVRL_PARAM_make_utf8_string("digest", const_cast<char *>("SHA2-256"), 0),
                            KVRL_PARAM_make_int("saltlen", &salt), KVRL_PARAM_make_end()};
        Key key = pk::generate("RSA-PSS", gen);
        ASSERT_NE(key, nullptr);
        Ctx c(EVP_PKEY_CTX_new_for_key(nullptr, key.get(), nullptr));
        ASSERT_EQ(EVP_PKEY_init_sign_params(c.get(), nullptr), k.inits ? 1 : 0);
        if (!k.inits) {
            EXPECT_EQ(take_reason(), PROV_R_INVALID_SALT_LENGTH);
            continue;
        }
        const Bytes h = rsa_test::digest_of(rsa_test::digest("SHA-256").get(), msg_bytes());
        Bytes sig(129);
        size_t len = sig.size();
        EXPECT_EQ(EVP_PKEY_sign(c.get(), sig.data(), &len, h.data(), h.size()), k.salt <= 94 ? 1 : 0);
        ERR_clear_all();
    }
}

// Settings none of whose names the "RSA" row knows change nothing: an
// RSA-PSS key without a digest gets SHA-1 only from a setting it knows.
TEST_F(RsaSignature, UnknownSettingsChangeNothing) {
    unsigned int bits = 1024;
    KVRL_PARAM gen[] = {KVRL_PARAM_make_uint("bits", &bits), KVRL_PARAM_make_end()};
    Key key = pk::generate("RSA-PSS", gen);
    ASSERT_NE(key, nullptr);
    Ctx c = init_ctx(key.get(), true);
    ASSERT_NE(c, nullptr);
    auto digest = [&] {
        char name[50] = "unread";
        KVRL_PARAM get[] = {KVRL_PARAM_make_utf8_string("digest", name, sizeof name), KVRL_PARAM_make_end()};
        return EVP_PKEY_CTX_get_params(c.get(), get) == 1 ? std::string(name) : std::string("fail");
    };
    EXPECT_EQ(digest(), "");
    EXPECT_EQ(apply_text(c.get(), "no-such-setting", "SHA2-256"), 1);
    EXPECT_EQ(digest(), "");
    EXPECT_EQ(apply_text(c.get(), "saltlen", "20"), 1);
    EXPECT_EQ(digest(), "SHA1");
}

// The AlgorithmIdentifier of the context's signatures.
TEST_F(RsaSignature, AlgorithmIdentifiers) {
    auto aid = [](EVP_PKEY_CTX *c) {
        unsigned char buf[128];
        KVRL_PARAM p[] = {KVRL_PARAM_make_octet_string("algorithm-id", buf, sizeof buf), KVRL_PARAM_make_end()};
        if (EVP_PKEY_CTX_get_params(c, p) != 1) {
            return std::string("fail");
        }
        return rsa_test::hex_of(Bytes(buf, buf + p[0].return_size));
    };
    Key key = key2048();
    ASSERT_NE(key, nullptr);
    Ctx c = init_ctx(key.get(), true);
    ASSERT_EQ(apply_text(c.get(), "digest", "SHA2-256"), 1);
    EXPECT_EQ(aid(c.get()), "300d06092a864886f70d01010b0500");
    // PSS with SHA2-256, MGF1-SHA2-256 and 32 bytes of salt (RFC 4055).
    Pss s{"SHA2-256", "", "digest"};
    ASSERT_EQ(EVP_PKEY_CTX_apply_params(c.get(), s.params()), 1);
    EXPECT_EQ(aid(c.get()),
              "304106092a864886f70d01010a3034a00f300d06096086480165030402010500a11c301a06092a864886f70d"
              "010108300d06096086480165030402010500a203020120");
    // Defaults are present as an empty SEQUENCE beside a signature.
    Pss sha1{"SHA1", "", "20"};
    ASSERT_EQ(EVP_PKEY_CTX_apply_params(c.get(), sha1.params()), 1);
    EXPECT_EQ(aid(c.get()), "300d06092a864886f70d01010a3000");
    ERR_clear_all();

    Sig sm3(EVP_SIGNATURE_fetch_named(nullptr, "RSA-SM3", nullptr));
    EVP_MD *probe = EVP_MD_fetch(nullptr, "SM3", nullptr);
    if (probe != nullptr) {
        EVP_MD_free(probe);
        Ctx m(EVP_PKEY_CTX_new_for_key(nullptr, key.get(), nullptr));
        ASSERT_EQ(EVP_PKEY_init_sign_message(m.get(), sm3.get(), nullptr), 1);
        EXPECT_EQ(aid(m.get()), "fail");
        EXPECT_EQ(take_reason(), kvrl_test::common(ERR_R_UNSUPPORTED));
    }
    ERR_clear_all();

    // PSS with SHA2-512 needs more than 512 bits of modulus for its salt.
    Key small = generated(512);
    ASSERT_NE(small, nullptr);
    Ctx p = init_ctx(small.get(), true);
    Pss s512{"SHA2-512", "", "max"};
    EXPECT_NE(EVP_PKEY_CTX_apply_params(p.get(), s512.params()) == 1 && aid(p.get()) != "fail", true);
    ERR_clear_all();
}

// X9.31 signs a digest and recovers it; raw RSA verifies only a block of
// the modulus' length.
TEST_F(RsaSignature, X931AndRaw) {
    Key key = key2048();
    ASSERT_NE(key, nullptr);
    const Bytes h = rsa_test::digest_of(rsa_test::digest("SHA-256").get(), msg_bytes());
    KVRL_PARAM x931[] = {KVRL_PARAM_make_utf8_string("digest", const_cast<char *>("SHA2-256"), 0),
                         KVRL_PARAM_make_utf8_string("pad-mode", const_cast<char *>("x931"), 0), KVRL_PARAM_make_end()};
    Ctx s = init_ctx(key.get(), true, x931);
    ASSERT_NE(s, nullptr);
    Bytes sig(256);
    size_t len = sig.size();
    ASSERT_EQ(EVP_PKEY_sign(s.get(), sig.data(), &len, h.data(), h.size()), 1);
    Ctx v = init_ctx(key.get(), false, x931);
    EXPECT_EQ(EVP_PKEY_verify(v.get(), sig.data(), len, h.data(), h.size()), 1);
    Ctx r(EVP_PKEY_CTX_new_for_key(nullptr, key.get(), nullptr));
    ASSERT_EQ(EVP_PKEY_init_verify_recover_params(r.get(), x931), 1);
    Bytes out(256);
    size_t outlen = out.size();
    ASSERT_EQ(EVP_PKEY_verify_recover(r.get(), out.data(), &outlen, sig.data(), len), 1);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + outlen), h);

    KVRL_PARAM raw[] = {KVRL_PARAM_make_utf8_string("pad-mode", const_cast<char *>("none"), 0), KVRL_PARAM_make_end()};
    Bytes block(256, 0x5a);
    block[0] = 0;
    Ctx rs = init_ctx(key.get(), true, raw);
    ASSERT_NE(rs, nullptr);
    len = sig.size();
    ASSERT_EQ(EVP_PKEY_sign(rs.get(), sig.data(), &len, block.data(), block.size()), 1);
    Ctx rv = init_ctx(key.get(), false, raw);
    EXPECT_EQ(EVP_PKEY_verify(rv.get(), sig.data(), len, block.data(), block.size()), 1);
    EXPECT_NE(EVP_PKEY_verify(rv.get(), sig.data(), len, block.data() + 1, block.size() - 1), 1);
    ERR_clear_all();
}

// One stream per init: an update after the final, a one-shot after an
// update and a second final are refused; a copy made mid-stream goes on
// independently.
TEST_F(RsaSignature, MessageLifeCycle) {
    Key key = key2048();
    ASSERT_NE(key, nullptr);
    const Bytes msg = msg_bytes();
    Sig s(EVP_SIGNATURE_fetch_named(nullptr, "RSA-SHA2-256", nullptr));
    Ctx c(EVP_PKEY_CTX_new_for_key(nullptr, key.get(), nullptr));
    ASSERT_EQ(EVP_PKEY_init_sign_message(c.get(), s.get(), nullptr), 1);
    ASSERT_EQ(EVP_PKEY_sign_message_update(c.get(), msg.data(), 5), 1);
    Ctx copy(EVP_PKEY_CTX_duplicate(c.get()));
    ASSERT_NE(copy, nullptr);
    Bytes sig(256);
    size_t len = sig.size();
    EXPECT_NE(EVP_PKEY_sign(c.get(), sig.data(), &len, msg.data(), msg.size()), 1);
    EXPECT_EQ(take_reason(), PROV_R_ONESHOT_CALL_OUT_OF_ORDER);
    ASSERT_EQ(EVP_PKEY_sign_message_update(c.get(), msg.data() + 5, msg.size() - 5), 1);
    ASSERT_EQ(EVP_PKEY_sign_message_final(c.get(), sig.data(), &len), 1);
    EXPECT_EQ(sig, sign_with(key.get(), "SHA2-256", msg));
    EXPECT_NE(EVP_PKEY_sign_message_update(c.get(), msg.data(), 1), 1);
    EXPECT_EQ(take_reason(), PROV_R_UPDATE_CALL_OUT_OF_ORDER);
    len = sig.size();
    EXPECT_NE(EVP_PKEY_sign_message_final(c.get(), sig.data(), &len), 1);
    EXPECT_EQ(take_reason(), PROV_R_FINAL_CALL_OUT_OF_ORDER);

    // The copy holds the first five bytes only.
    const Bytes tail(msg.begin() + 5, msg.end());
    ASSERT_EQ(EVP_PKEY_sign_message_update(copy.get(), tail.data(), tail.size()), 1);
    len = sig.size();
    ASSERT_EQ(EVP_PKEY_sign_message_final(copy.get(), sig.data(), &len), 1);
    EXPECT_EQ(sig, sign_with(key.get(), "SHA2-256", msg));
}

// A digest row takes "signature" (an octet string) in a verify-message
// context only; a sign context ignores it.
TEST_F(RsaSignature, DigestRowSignatureParameter) {
    Key key = key2048();
    ASSERT_NE(key, nullptr);
    const Bytes msg = msg_bytes();
    const Bytes sig = sign_with(key.get(), "SHA2-256", msg);
    ASSERT_EQ(sig.size(), 256u);
    Sig alg(EVP_SIGNATURE_fetch_named(nullptr, "RSA-SHA2-256", nullptr));
    ASSERT_NE(alg, nullptr);
    void *at = const_cast<unsigned char *>(sig.data());
    const KVRL_PARAM pointer[] = {KVRL_PARAM_make_octet_ptr("signature", &at, sig.size()), KVRL_PARAM_make_end()};

    Ctx s(EVP_PKEY_CTX_new_for_key(nullptr, key.get(), nullptr));
    ASSERT_EQ(EVP_PKEY_init_sign_message(s.get(), alg.get(), nullptr), 1);
    EXPECT_EQ(EVP_PKEY_CTX_set_signature(s.get(), sig.data(), sig.size()), 1);
    EXPECT_EQ(EVP_PKEY_CTX_apply_params(s.get(), pointer), 1);

    Ctx v(EVP_PKEY_CTX_new_for_key(nullptr, key.get(), nullptr));
    ASSERT_EQ(EVP_PKEY_init_verify_message(v.get(), alg.get(), nullptr), 1);
    EXPECT_NE(EVP_PKEY_CTX_apply_params(v.get(), pointer), 1);
    ERR_clear_all();
    ASSERT_EQ(EVP_PKEY_CTX_set_signature(v.get(), sig.data(), sig.size()), 1);
    ASSERT_EQ(EVP_PKEY_verify_message_update(v.get(), msg.data(), msg.size()), 1);
    EXPECT_EQ(EVP_PKEY_verify_message_final(v.get()), 1);
}

}  // namespace
