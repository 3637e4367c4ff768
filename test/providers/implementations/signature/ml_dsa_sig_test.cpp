// ML-DSA signatures through EVP by name: the signature contract over the
// three sets, NIST ACVP signature generation and verification (pure,
// internal and external-mu interfaces) and Wycheproof's signing (from
// seeds and expanded keys) and verification cases, all byte for byte; the
// settings (context string, test entropy, deterministic, message encoding,
// mu), streamed messages and the refusals.
#include "test/providers/implementations/pq_support.h"
#include "test/support/json.h"

#include "internal/evp_pkey.h"
#include "internal/evp_signature.h"
#include "internal/ml_dsa.h"

#include <string>

namespace {

using kvrl_test::Json;
using kvrl_test::to_hex;
using kvrl_test::vector_path;
using namespace kvrl_test::pkey;

class MlDsaSignature : public PkeyTest {};

constexpr int kPair = KVRL_KEYMGMT_SELECT_KEYPAIR;
constexpr int kPublic = KVRL_KEYMGMT_SELECT_PUBLIC_KEY;

const Bytes kMsg = {'m', 'e', 's', 's', 'a', 'g', 'e'};

TEST_F(MlDsaSignature, EveryRowIsReachableByEachName) {
    for (const char *n : {"ML-DSA-44", "MLDSA44", "2.16.840.1.101.3.4.3.17", "id-ml-dsa-44", "ML-DSA-65", "MLDSA65",
                          "2.16.840.1.101.3.4.3.18", "id-ml-dsa-65", "ML-DSA-87", "MLDSA87", "2.16.840.1.101.3.4.3.19",
                          "id-ml-dsa-87"}) {
        Signature s(EVP_SIGNATURE_fetch_named(nullptr, n, nullptr));
        EXPECT_NE(s, nullptr) << n;
        EXPECT_EQ(EVP_SIGNATURE_supports_message_streaming(s.get()), 1) << n;
    }
}

TEST_F(MlDsaSignature, ContractHoldsForEveryParameterSet) {
    check_signature("ML-DSA-44", 2420);
    check_signature("ML-DSA-65", 3309);
    check_signature("ML-DSA-87", 4627);
}

// The signing randomness of a vector: its rnd as test entropy, or the
// deterministic variant.
void randomness_of(const Json &t, bool deterministic, SigSettings &s) {
    if (deterministic) {
        s.deterministic = 1;
    } else {
        s.with_entropy(t.hex("rnd"));
    }
}

// ACVP's sigGen of this release signs the message as M' itself: message
// encoding 0.
TEST_F(MlDsaSignature, AcvpSignatureGeneration) {
    const Json doc = Json::parse_file(vector_path("acvp/ML-DSA-sigGen-FIPS204.json"));
    size_t done = 0;
    for (const Json &g : doc["testGroups"].array()) {
        const std::string set = g["parameterSet"].str();
        for (const Json &t : g["tests"].array()) {
            SCOPED_TRACE(set + " tcId " + std::to_string(t["tcId"].integer()));
            Key key = key_from(set.c_str(), kPair, {}, t.hex("sk"), {});
            ASSERT_NE(key, nullptr);
            SigSettings s;
            s.encoding = 0;
            randomness_of(t, g["deterministic"].boolean(), s);
            EXPECT_EQ(sign_message(set.c_str(), key.get(), t.hex("message"), s.get()), t.hex("signature"));
            ++done;
        }
    }
    EXPECT_GT(done, 0u);
}

// The pure external interface (message and context), the internal one
// (message encoding 0) and external mu ("mu" 1); the pre-hash groups are
// HashML-DSA, which these rows do not offer.
TEST_F(MlDsaSignature, AcvpSignatureVerification) {
    const Json doc = Json::parse_file(vector_path("acvp/ML-DSA-sigVer-FIPS204.json"));
    size_t done = 0;
    for (const Json &g : doc["testGroups"].array()) {
        const std::string set = g["parameterSet"].str();
        const bool external = g["signatureInterface"].str() == "external";
        if (external && g["preHash"].str() == "preHash") {
            continue;
        }
        for (const Json &t : g["tests"].array()) {
            SCOPED_TRACE(set + " tcId " + std::to_string(t["tcId"].integer()));
            Key key = key_from(set.c_str(), kPublic, {}, {}, t.hex("pk"));
            ASSERT_NE(key, nullptr);
            SigSettings s;
            Bytes msg;
            if (external) {
                msg = t.hex("message");
                s.with_context(t.hex("context"));
            } else if (g["externalMu"].boolean()) {
                msg = t.hex("mu");
                s.mu = 1;
            } else {
                msg = t.hex("message");
                s.encoding = 0;
            }
            EXPECT_EQ(verify_message(set.c_str(), key.get(), msg, t.hex("signature"), s.get()),
                      t["testPassed"].boolean() ? 1 : 0);
            ++done;
        }
        ERR_clear_all();
    }
    EXPECT_GT(done, 0u);
}

Json wycheproof(int set, const char *kind) {
    return Json::parse_file(vector_path("wycheproof/mldsa_" + std::to_string(set) + "_" + kind + "_test.json"));
}

// One Wycheproof signing case: the message with its context, or mu; a case
// that is not valid gives no signature.
void check_signing_case(const char *set, EVP_PKEY *key, const Json &t) {
    SCOPED_TRACE("tcId " + std::to_string(t["tcId"].integer()) + " " + t["comment"].str());
    SigSettings s;
    randomness_of(t, !t.has("rnd"), s);
    Bytes msg;
    if (t.has("msg")) {
        msg = t.hex("msg");
        if (t.has("ctx")) {
            s.with_context(t.hex("ctx"));
        }
    } else {
        msg = t.hex("mu");
        s.mu = 1;
    }
    const Bytes sig = sign_message(set, key, msg, s.get());
    ERR_clear_all();
    if (t["result"].str() != "valid") {
        EXPECT_TRUE(sig.empty());
        return;
    }
    EXPECT_EQ(to_hex(sig), t["sig"].str());
    EXPECT_EQ(verify_message(set, key, msg, sig, s.get()), 1);
}

TEST_F(MlDsaSignature, Wycheproof) {
    for (int n : {44, 65, 87}) {
        const std::string set = "ML-DSA-" + std::to_string(n);
        SCOPED_TRACE(set);
        const Json sign_seed = wycheproof(n, "sign_seed");
        for (const Json &g : sign_seed["testGroups"].array()) {
            Key key = key_from(set.c_str(), kPair, g.hex("privateSeed"), {}, {});
            ERR_clear_all();
            if (g.hex("privateSeed").size() != KVRL_ML_DSA_SEED_BYTES) {
                EXPECT_EQ(key, nullptr);
                continue;
            }
            ASSERT_NE(key, nullptr);
            EXPECT_EQ(to_hex(octets_param(key.get(), KVRL_PKEY_PARAM_PUB_KEY)), g["publicKey"].str());
            for (const Json &t : g["tests"].array()) {
                check_signing_case(set.c_str(), key.get(), t);
            }
        }
        const Json sign_noseed = wycheproof(n, "sign_noseed");
        for (const Json &g : sign_noseed["testGroups"].array()) {
            Key key = key_from(set.c_str(), kPair, {}, g.hex("privateKey"), {});
            ERR_clear_all();
            if (key == nullptr) {
                for (const Json &t : g["tests"].array()) {
                    EXPECT_NE(t["result"].str(), "valid") << t["tcId"].integer();
                }
                continue;
            }
            for (const Json &t : g["tests"].array()) {
                check_signing_case(set.c_str(), key.get(), t);
            }
        }
        const Json verify = wycheproof(n, "verify");
        for (const Json &g : verify["testGroups"].array()) {
            Key key = key_from(set.c_str(), kPublic, {}, {}, g.hex("publicKey"));
            ERR_clear_all();
            for (const Json &t : g["tests"].array()) {
                SCOPED_TRACE("tcId " + std::to_string(t["tcId"].integer()) + " " + t["comment"].str());
                SigSettings s;
                if (t.has("ctx")) {
                    s.with_context(t.hex("ctx"));
                }
                const int r =
                    key != nullptr ? verify_message(set.c_str(), key.get(), t.hex("msg"), t.hex("sig"), s.get()) : 0;
                EXPECT_EQ(r == 1, t["result"].str() == "valid");
                ERR_clear_all();
            }
        }
    }
}

// A sign-message context of a row, on a key.
struct SignCtx {
    Signature sig;
    Ctx ctx;
    SignCtx(const char *row, EVP_PKEY *key)
        : sig(EVP_SIGNATURE_fetch_named(nullptr, row, nullptr)), ctx(EVP_PKEY_CTX_new_for_key(nullptr, key, nullptr)) {}
};

TEST_F(MlDsaSignature, SizeQueryAndShortBuffer) {
    Key key = generate("ML-DSA-44");
    SignCtx c("ML-DSA-44", key.get());
    ASSERT_EQ(EVP_PKEY_init_sign_message(c.ctx.get(), c.sig.get(), nullptr), 1);
    size_t len = 0;
    ASSERT_EQ(EVP_PKEY_sign(c.ctx.get(), nullptr, &len, kMsg.data(), kMsg.size()), 1);
    EXPECT_EQ(len, 2420u);
    Bytes out(2419);
    len = out.size();
    EXPECT_NE(EVP_PKEY_sign(c.ctx.get(), out.data(), &len, kMsg.data(), kMsg.size()), 1);
    ERR_clear_all();
}

// "deterministic" 1 repeats itself; 2 draws fresh randomness; a set
// "test-entropy" wins over both; one of 31 bytes is refused and leaves
// none set.
TEST_F(MlDsaSignature, Randomness) {
    Key key = generate("ML-DSA-65");
    ASSERT_NE(key, nullptr);
    SigSettings det;
    det.deterministic = 1;
    const Bytes d1 = sign_message("ML-DSA-65", key.get(), kMsg, det.get());
    EXPECT_EQ(d1, sign_message("ML-DSA-65", key.get(), kMsg, det.get()));
    SigSettings zero;
    zero.with_entropy(Bytes(32, 0));
    EXPECT_EQ(d1, sign_message("ML-DSA-65", key.get(), kMsg, zero.get()));
    SigSettings hedged;
    hedged.deterministic = 2;
    const Bytes h1 = sign_message("ML-DSA-65", key.get(), kMsg, hedged.get());
    const Bytes h2 = sign_message("ML-DSA-65", key.get(), kMsg, hedged.get());
    EXPECT_NE(h1, h2);
    EXPECT_NE(h1, d1);
    EXPECT_EQ(verify_message("ML-DSA-65", key.get(), kMsg, h1), 1);
    SigSettings both;
    both.deterministic = 1;
    both.with_entropy(Bytes(32, 0x55));
    const Bytes e1 = sign_message("ML-DSA-65", key.get(), kMsg, both.get());
    EXPECT_NE(e1, d1);
    EXPECT_EQ(e1, sign_message("ML-DSA-65", key.get(), kMsg, both.get()));

    SignCtx c("ML-DSA-65", key.get());
    ASSERT_EQ(EVP_PKEY_init_sign_message(c.ctx.get(), c.sig.get(), both.get()), 1);
    SigSettings shorter;
    shorter.with_entropy(Bytes(31, 0x55));
    EXPECT_NE(EVP_PKEY_CTX_apply_params(c.ctx.get(), shorter.get()), 1);
    EXPECT_EQ(kvrl_test::oldest_error().reason, PROV_R_INVALID_SEED_LENGTH);
    ERR_clear_all();
    // The entropy is gone: with "deterministic" 1 still set, the signature
    // is the deterministic one.
    Bytes sig(3309);
    size_t len = sig.size();
    ASSERT_EQ(EVP_PKEY_sign(c.ctx.get(), sig.data(), &len, kMsg.data(), kMsg.size()), 1);
    EXPECT_EQ(sig, d1);
}

// With "mu" 1, sign and verify take a 64-byte mu; it signs as the message
// does with the same randomness; a message update is refused.
TEST_F(MlDsaSignature, ExternalMu) {
    Key key = generate("ML-DSA-44");
    ASSERT_NE(key, nullptr);
    const Bytes ctx = {1, 2, 3};
    SigSettings s;
    s.deterministic = 1;
    s.with_context(ctx);
    const Bytes sig = sign_message("ML-DSA-44", key.get(), kMsg, s.get());
    ASSERT_FALSE(sig.empty());

    EVP_MD_CTX *h = kvrl_ml_dsa_mu_start_for_key(static_cast<ML_DSA_KEY *>(key->keydata), 1, ctx.data(), ctx.size());
    Bytes mu(64);
    ASSERT_TRUE(h != nullptr && kvrl_ml_dsa_mu_absorb(h, kMsg.data(), kMsg.size()) == 1 &&
                kvrl_ml_dsa_mu_finalize(h, mu.data(), mu.size()) == 1);
    EVP_MD_CTX_free(h);
    SigSettings m;
    m.deterministic = 1;
    m.mu = 1;
    EXPECT_EQ(sign_message("ML-DSA-44", key.get(), mu, m.get()), sig);
    EXPECT_EQ(verify_message("ML-DSA-44", key.get(), mu, sig, m.get()), 1);
    EXPECT_TRUE(sign_message("ML-DSA-44", key.get(), Bytes(63, 1), m.get()).empty());
    ERR_clear_all();

    SignCtx c("ML-DSA-44", key.get());
    ASSERT_EQ(EVP_PKEY_init_sign_message(c.ctx.get(), c.sig.get(), m.get()), 1);
    EXPECT_NE(EVP_PKEY_sign_message_update(c.ctx.get(), kMsg.data(), kMsg.size()), 1);
    ERR_clear_all();
}

// A message streamed in two pieces signs as the whole message does, and
// each verifies the other; a second message on the same context starts
// afresh (the mu hash does not carry the first one over).
TEST_F(MlDsaSignature, StreamedMessages) {
    Key key = generate("ML-DSA-87");
    ASSERT_NE(key, nullptr);
    SigSettings s;
    s.deterministic = 1;
    s.with_context({'c', 't', 'x'});
    const Bytes whole = sign_message("ML-DSA-87", key.get(), kMsg, s.get());

    SignCtx c("ML-DSA-87", key.get());
    ASSERT_EQ(EVP_PKEY_init_sign_message(c.ctx.get(), c.sig.get(), s.get()), 1);
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        ASSERT_EQ(EVP_PKEY_sign_message_update(c.ctx.get(), kMsg.data(), 3), 1);
        ASSERT_EQ(EVP_PKEY_sign_message_update(c.ctx.get(), kMsg.data() + 3, kMsg.size() - 3), 1);
        size_t len = 0;
        ASSERT_EQ(EVP_PKEY_sign_message_final(c.ctx.get(), nullptr, &len), 1);
        EXPECT_EQ(len, 4627u);
        Bytes sig(len);
        ASSERT_EQ(EVP_PKEY_sign_message_final(c.ctx.get(), sig.data(), &len), 1);
        EXPECT_EQ(sig, whole);
    }
    // A final without a message is refused.
    size_t len = 4627;
    Bytes out(len);
    EXPECT_NE(EVP_PKEY_sign_message_final(c.ctx.get(), out.data(), &len), 1);
    ERR_clear_all();

    Key pub = public_only(key.get());
    SignCtx v("ML-DSA-87", pub.get());
    ASSERT_EQ(EVP_PKEY_init_verify_message(v.ctx.get(), v.sig.get(), s.get()), 1);
    for (const bool good : {true, false, true}) {
        Bytes sig = whole;
        sig[10] ^= good ? 0 : 1;
        ASSERT_EQ(EVP_PKEY_CTX_set_signature(v.ctx.get(), sig.data(), sig.size()), 1);
        ASSERT_EQ(EVP_PKEY_verify_message_update(v.ctx.get(), kMsg.data(), 4), 1);
        ASSERT_EQ(EVP_PKEY_verify_message_update(v.ctx.get(), kMsg.data() + 4, kMsg.size() - 4), 1);
        EXPECT_EQ(EVP_PKEY_verify_message_final(v.ctx.get()), good ? 1 : 0) << good;
        ERR_clear_all();
    }
}

// On the implementation's own context (the envelope makes a new one at
// each init): an init drops a message streamed before it, whose mu hash
// holds the public-key hash of the earlier key; what is streamed after
// the init alone is signed, under the new key.
TEST_F(MlDsaSignature, AnInitDropsAMessageStreamedBeforeIt) {
    Key a = generate("ML-DSA-44"), b = generate("ML-DSA-44");
    ASSERT_TRUE(a != nullptr && b != nullptr);
    SigSettings det;
    det.deterministic = 1;
    const Bytes expected = sign_message("ML-DSA-44", b.get(), kMsg, det.get());
    ASSERT_FALSE(expected.empty());

    Signature s(EVP_SIGNATURE_fetch_named(nullptr, "ML-DSA-44", nullptr));
    ASSERT_NE(s, nullptr);
    void *ctx = s->newctx(nullptr, nullptr);
    ASSERT_NE(ctx, nullptr);
    const Bytes junk = {'e', 'a', 'r', 'l', 'i', 'e', 'r'};
    EXPECT_EQ(s->sign_message_init(ctx, a->keydata, det.get()), 1);
    EXPECT_EQ(s->sign_message_update(ctx, junk.data(), junk.size()), 1);
    EXPECT_EQ(s->sign_message_init(ctx, b->keydata, nullptr), 1);
    EXPECT_EQ(s->sign_message_update(ctx, kMsg.data(), kMsg.size()), 1);
    Bytes sig(2420);
    size_t len = sig.size();
    EXPECT_EQ(s->sign_message_final(ctx, sig.data(), &len, sig.size()), 1);
    EXPECT_EQ(sig, expected);
    s->freectx(ctx);
}

// A key of another set, encoding 0 against 1, a digest named, no key.
TEST_F(MlDsaSignature, Refusals) {
    Key k65 = generate("ML-DSA-65");
    ASSERT_NE(k65, nullptr);
    SignCtx wrong("ML-DSA-44", k65.get());
    EXPECT_NE(EVP_PKEY_init_sign_message(wrong.ctx.get(), wrong.sig.get(), nullptr), 1);
    ERR_clear_all();

    SigSettings raw;
    raw.encoding = 0;
    raw.deterministic = 1;
    const Bytes sig = sign_message("ML-DSA-65", k65.get(), kMsg, raw.get());
    ASSERT_FALSE(sig.empty());
    EXPECT_EQ(verify_message("ML-DSA-65", k65.get(), kMsg, sig, raw.get()), 1);
    EXPECT_EQ(verify_message("ML-DSA-65", k65.get(), kMsg, sig), 0);
    ERR_clear_all();

    MdCtx md(EVP_MD_CTX_new());
    EXPECT_NE(EVP_DigestSignInit_by_name(md.get(), nullptr, "SHA2-256", nullptr, nullptr, k65.get(), nullptr), 1);
    const kvrl_test::Raised e = kvrl_test::oldest_error();
    EXPECT_EQ(e.reason, PROV_R_INVALID_DIGEST);
    EXPECT_EQ(e.data, "Explicit digest not supported for ML-DSA operations");
    ERR_clear_all();
    MdCtx none(EVP_MD_CTX_new());
    EXPECT_EQ(EVP_DigestSignInit_by_name(none.get(), nullptr, "", nullptr, nullptr, k65.get(), nullptr), 1);
    ERR_clear_all();
}

// The AlgorithmIdentifier of each set: a SEQUENCE of its object identifier.
TEST_F(MlDsaSignature, AlgorithmIdentifier) {
    for (const auto &[set, last] : {std::pair{"ML-DSA-44", 0x11}, {"ML-DSA-65", 0x12}, {"ML-DSA-87", 0x13}}) {
        Key key = generate(set);
        SignCtx c(set, key.get());
        ASSERT_EQ(EVP_PKEY_init_sign_message(c.ctx.get(), c.sig.get(), nullptr), 1);
        unsigned char aid[32];
        KVRL_PARAM params[] = {KVRL_PARAM_make_octet_string("algorithm-id", aid, sizeof aid), KVRL_PARAM_make_end()};
        ASSERT_EQ(EVP_PKEY_CTX_get_params(c.ctx.get(), params), 1);
        const Bytes expected = {
            0x30, 0x0b, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x03, static_cast<uint8_t>(last)};
        EXPECT_EQ(Bytes(aid, aid + params[0].return_size), expected) << set;
    }
}

}  // namespace
