// SLH-DSA signatures through EVP by name: every row by each of its names,
// the signature contract over two fast sets, NIST ACVP verification (every
// case of the file) and signing (its valid cases, with their additional
// randomness, byte for byte), and the settings and refusals.  A small
// set's signature costs a whole XMSS tree per layer, and the debug build's
// sponge is slow: by default the vectors sign with SLH-DSA-SHA2-256f and
// SLH-DSA-SHAKE-128f; KOVREL_SLOW_TESTS=1 signs with every set.
#include "test/providers/implementations/pq_support.h"
#include "test/support/json.h"

#include <cstdlib>
#include <string>

namespace {

using kvrl_test::Json;
using kvrl_test::vector_path;
using namespace kvrl_test::pkey;

class SlhDsaSignature : public PkeyTest {};

constexpr int kPair = KVRL_KEYMGMT_SELECT_KEYPAIR;
constexpr int kPublic = KVRL_KEYMGMT_SELECT_PUBLIC_KEY;

bool slow_tests() { return std::getenv("KOVREL_SLOW_TESTS") != nullptr; }
// The ACVP groups that sign by default: a SHA2 and a SHAKE one.
bool signs_by_default(const std::string &set) { return set == "SLH-DSA-SHA2-256f" || set == "SLH-DSA-SHAKE-128f"; }

const Bytes kMsg = {'m', 'e', 's', 's', 'a', 'g', 'e'};

Bytes seeded(size_t n, uint8_t from) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) {
        b[i] = static_cast<uint8_t>(from + 3 * i);
    }
    return b;
}

TEST_F(SlhDsaSignature, EveryRowIsReachableByEachName) {
    const char *families[] = {"SHA2", "SHAKE"};
    int arc = 20;
    for (const char *f : families) {
        for (const char *level : {"128s", "128f", "192s", "192f", "256s", "256f"}) {
            const std::string set = std::string("SLH-DSA-") + f + "-" + level;
            std::string id = "id-" + set;
            for (char &c : id) {
                c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
            }
            for (const std::string &n : {set, id, "2.16.840.1.101.3.4.3." + std::to_string(arc)}) {
                Signature s(EVP_SIGNATURE_fetch_named(nullptr, n.c_str(), nullptr));
                ASSERT_NE(s, nullptr) << n;
                EXPECT_EQ(EVP_SIGNATURE_has_name(s.get(), set.c_str()), 1) << n;
                EXPECT_EQ(std::string(EVP_SIGNATURE_get0_descr(s.get())), "Kovrel " + set + " implementation");
                EXPECT_EQ(EVP_SIGNATURE_supports_message_streaming(s.get()), 0);
            }
            ++arc;
        }
    }
}

TEST_F(SlhDsaSignature, ContractHolds) {
    check_signature("SLH-DSA-SHA2-128f", 17088);
    check_signature("SLH-DSA-SHAKE-128f", 17088);
    if (slow_tests()) {
        check_signature("SLH-DSA-SHA2-192f", 35664);
        check_signature("SLH-DSA-SHAKE-256f", 49856);
    }
}

// The ACVP cases of this release are the internal interface: the message
// is M' itself (message encoding 0).  The valid case of each group also
// signs, with its additional randomness (or deterministically).
TEST_F(SlhDsaSignature, AcvpVerificationAndSigning) {
    const Json doc = Json::parse_file(vector_path("acvp/SLH-DSA-sigVer-FIPS205.json"));
    size_t verified = 0, signed_cases = 0;
    for (const Json &g : doc["testGroups"].array()) {
        const std::string set = g["parameterSet"].str();
        for (const Json &t : g["tests"].array()) {
            SCOPED_TRACE(set + " tcId " + std::to_string(t["tcId"].integer()));
            Key pub = key_from(set.c_str(), kPublic, {}, {}, t.hex("pk"));
            ASSERT_NE(pub, nullptr);
            SigSettings s;
            s.encoding = 0;
            const Bytes msg = t.hex("message"), sig = t.hex("signature");
            EXPECT_EQ(verify_message(set.c_str(), pub.get(), msg, sig, s.get()), t["testPassed"].boolean() ? 1 : 0);
            ++verified;
            if (!t["testPassed"].boolean() || (!signs_by_default(set) && !slow_tests())) {
                continue;
            }
            Key key = key_from(set.c_str(), kPair, {}, t.hex("sk"), {});
            ASSERT_NE(key, nullptr);
            if (t.has("additionalRandomness")) {
                s.with_entropy(t.hex("additionalRandomness"));
            } else {
                s.deterministic = 1;
            }
            EXPECT_EQ(sign_message(set.c_str(), key.get(), msg, s.get()), sig);
            ++signed_cases;
        }
        ERR_clear_all();
    }
    EXPECT_EQ(verified, 15u);
    EXPECT_GE(signed_cases, 2u);
}

TEST_F(SlhDsaSignature, SizeQuery) {
    Key key = key_from("SLH-DSA-SHA2-128s", kPair, {}, seeded(64, 1), {});
    ASSERT_NE(key, nullptr);
    Signature row(EVP_SIGNATURE_fetch_named(nullptr, "SLH-DSA-SHA2-128s", nullptr));
    Ctx c(EVP_PKEY_CTX_new_for_key(nullptr, key.get(), nullptr));
    ASSERT_EQ(EVP_PKEY_init_sign_message(c.get(), row.get(), nullptr), 1);
    size_t len = 0;
    ASSERT_EQ(EVP_PKEY_sign(c.get(), nullptr, &len, kMsg.data(), kMsg.size()), 1);
    EXPECT_EQ(len, 7856u);
    // One-shot only: no message update.
    EXPECT_NE(EVP_PKEY_sign_message_update(c.get(), kMsg.data(), kMsg.size()), 1);
    ERR_clear_all();
}

// "deterministic" 1 repeats itself, 0 does not; test entropy must be n
// bytes of the key's set; encoding 0 verifies only with encoding 0; a
// context string is part of what is signed.
TEST_F(SlhDsaSignature, Settings) {
    Key key = key_from_seed("SLH-DSA-SHA2-128f", seeded(48, 7));
    ASSERT_NE(key, nullptr);
    const char *row = "SLH-DSA-SHA2-128f";
    SigSettings det;
    det.deterministic = 1;
    const Bytes d1 = sign_message(row, key.get(), kMsg, det.get());
    ASSERT_EQ(d1.size(), 17088u);
    EXPECT_EQ(d1, sign_message(row, key.get(), kMsg, det.get()));
    SigSettings hedged;
    hedged.deterministic = 0;
    const Bytes h1 = sign_message(row, key.get(), kMsg, hedged.get()), h2 = sign_message(row, key.get(), kMsg);
    EXPECT_NE(h1, h2);
    EXPECT_EQ(verify_message(row, key.get(), kMsg, h1), 1);
    EXPECT_EQ(verify_message(row, key.get(), kMsg, h2), 1);

    SigSettings entropy;
    entropy.with_entropy(Bytes(16, 0x33));
    const Bytes e1 = sign_message(row, key.get(), kMsg, entropy.get());
    ASSERT_FALSE(e1.empty());
    EXPECT_EQ(e1, sign_message(row, key.get(), kMsg, entropy.get()));
    EXPECT_NE(e1, d1);
    Key k192 = key_from("SLH-DSA-SHA2-192f", kPair, {}, seeded(96, 1), {});
    ASSERT_NE(k192, nullptr);
    ERR_clear_all();
    EXPECT_TRUE(sign_message("SLH-DSA-SHA2-192f", k192.get(), kMsg, entropy.get()).empty());
    EXPECT_NE(kvrl_test::oldest_error().lib, ERR_LIB_PROV);  // refused without a reason of its own
    ERR_clear_all();

    SigSettings raw;
    raw.encoding = 0;
    raw.deterministic = 1;
    const Bytes r = sign_message(row, key.get(), kMsg, raw.get());
    EXPECT_NE(r, d1);
    EXPECT_EQ(verify_message(row, key.get(), kMsg, r, raw.get()), 1);
    EXPECT_EQ(verify_message(row, key.get(), kMsg, r), 0);

    SigSettings ctx;
    ctx.deterministic = 1;
    ctx.with_context({'a', 'b'});
    const Bytes c1 = sign_message(row, key.get(), kMsg, ctx.get());
    EXPECT_NE(c1, d1);
    EXPECT_EQ(verify_message(row, key.get(), kMsg, c1, ctx.get()), 1);
    EXPECT_EQ(verify_message(row, key.get(), kMsg, c1), 0);
    SigSettings too_long;
    too_long.with_context(Bytes(256, 1));
    EXPECT_TRUE(sign_message(row, key.get(), kMsg, too_long.get()).empty());

    // Digest-sign with "deterministic" 1 is the message signature.
    EXPECT_EQ(digest_sign(key.get(), kMsg, det.get()), d1);
    ERR_clear_all();
}

TEST_F(SlhDsaSignature, Refusals) {
    Key shake = key_from("SLH-DSA-SHAKE-128s", kPair, {}, seeded(64, 1), {});
    ASSERT_NE(shake, nullptr);
    Signature sha2(EVP_SIGNATURE_fetch_named(nullptr, "SLH-DSA-SHA2-128s", nullptr));
    Ctx c(EVP_PKEY_CTX_new_for_key(nullptr, shake.get(), nullptr));
    EXPECT_NE(EVP_PKEY_init_sign_message(c.get(), sha2.get(), nullptr), 1);
    ERR_clear_all();

    MdCtx md(EVP_MD_CTX_new());
    EXPECT_NE(EVP_DigestSignInit_by_name(md.get(), nullptr, "SHA2-256", nullptr, nullptr, shake.get(), nullptr), 1);
    const kvrl_test::Raised e = kvrl_test::oldest_error();
    EXPECT_EQ(e.reason, PROV_R_INVALID_DIGEST);
    EXPECT_EQ(e.data, "Explicit digest not supported for SLH-DSA operations");
    ERR_clear_all();
}

TEST_F(SlhDsaSignature, AlgorithmIdentifier) {
    Key key = key_from("SLH-DSA-SHAKE-256f", kPair, {}, seeded(128, 1), {});
    ASSERT_NE(key, nullptr);
    Signature row(EVP_SIGNATURE_fetch_named(nullptr, "SLH-DSA-SHAKE-256f", nullptr));
    Ctx c(EVP_PKEY_CTX_new_for_key(nullptr, key.get(), nullptr));
    ASSERT_EQ(EVP_PKEY_init_verify_message(c.get(), row.get(), nullptr), 1);
    unsigned char aid[32];
    KVRL_PARAM params[] = {KVRL_PARAM_make_octet_string("algorithm-id", aid, sizeof aid), KVRL_PARAM_make_end()};
    ASSERT_EQ(EVP_PKEY_CTX_get_params(c.get(), params), 1);
    const Bytes expected = {0x30, 0x0b, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x03, 0x1f};
    EXPECT_EQ(Bytes(aid, aid + params[0].return_size), expected);
}

}  // namespace
