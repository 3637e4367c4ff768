// EdDSA through EVP by name: the signature contract over Ed25519 and
// Ed448, RFC 8032 section 7 through digest-sign (with "instance" and
// "context-string") and through the instance rows' message signing,
// Wycheproof's ed25519 and ed448 cases, ACVP EDDSA key generation,
// signing and verification, and the refusals of the instances.
#include "test/crypto/ec/rfc8032_vectors.h"
#include "test/providers/pkey_harness.h"
#include "test/support/json.h"

#include <cstring>
#include <string>

namespace {

using kvrl_test::from_hex;
using kvrl_test::Json;
using kvrl_test::kRfc8032;
using kvrl_test::Rfc8032;
using kvrl_test::to_hex;
using kvrl_test::vector_path;
using namespace kvrl_test::pkey;

class EdDsaSignature : public PkeyTest {};

bool ed448(const char *instance) { return std::strncmp(instance, "Ed448", 5) == 0; }

// The settings of digest-sign for an instance and a context string (the
// arrays point into the caller's strings).
struct Settings {
    std::string instance;
    Bytes context;
    KVRL_PARAM params[3];
    Settings(const char *name, const Bytes &ctx) : instance(name), context(ctx) {
        size_t n = 0;
        params[n++] = KVRL_PARAM_make_utf8_string("instance", instance.data(), 0);
        if (!context.empty()) {
            params[n++] = KVRL_PARAM_make_octet_string("context-string", context.data(), context.size());
        }
        params[n] = KVRL_PARAM_make_end();
    }
};

const char *row_of(const char *instance) {
    const std::string i = instance;
    return i == "Ed25519"      ? "ED25519"
           : i == "Ed25519ctx" ? "ED25519ctx"
           : i == "Ed25519ph"  ? "ED25519ph"
           : i == "Ed448"      ? "ED448"
                               : "ED448ph";
}

// Every signature row of the default provider built so far, by each of its
// names.
TEST_F(EdDsaSignature, EveryRowIsReachableByEachName) {
    for (const char *n : {"ED25519", "1.3.101.112", "ED25519ph", "ED25519ctx", "ED448", "1.3.101.113", "ED448ph",
                          "HMAC", "SIPHASH", "POLY1305", "CMAC"}) {
        Signature s(EVP_SIGNATURE_fetch_named(nullptr, n, nullptr));
        EXPECT_NE(s, nullptr) << n;
    }
}

TEST_F(EdDsaSignature, ContractHoldsForBothCurves) {
    check_signature("ED25519", 64);
    check_signature("ED448", 114);
}

// Every example by digest-sign on the key type's row, and by message
// signing on the instance's own row; each verifies both ways.
TEST_F(EdDsaSignature, Rfc8032) {
    for (const Rfc8032 &k : kRfc8032) {
        SCOPED_TRACE(std::string(k.instance) + " " + k.pub);
        const char *type = ed448(k.instance) ? "ED448" : "ED25519";
        Key key = raw_key(type, from_hex(k.priv), true);
        ASSERT_NE(key, nullptr);
        Key pub = raw_key(type, from_hex(k.pub), false);
        ASSERT_NE(pub, nullptr);
        const Bytes msg = from_hex(k.msg), sig = from_hex(k.sig);
        Settings s(k.instance, from_hex(k.ctx));
        EXPECT_EQ(to_hex(digest_sign(key.get(), msg, s.params)), k.sig);
        EXPECT_EQ(digest_verify(pub.get(), msg, sig, s.params), 1);
        const KVRL_PARAM *ctx_only = s.params + 1;  // the context string, or the end
        EXPECT_EQ(to_hex(sign_message(row_of(k.instance), key.get(), msg, ctx_only)), k.sig);
        EXPECT_EQ(verify_message(row_of(k.instance), pub.get(), msg, sig, ctx_only), 1);
        ERR_clear_all();
    }
}

// Wycheproof's pure Ed25519 and Ed448 cases through digest-verify, each
// verdict as given.
TEST_F(EdDsaSignature, Wycheproof) {
    for (const char *type : {"ED25519", "ED448"}) {
        const std::string file = std::string("wycheproof/") + (type[2] == '2' ? "ed25519" : "ed448") + "_test.json";
        const Json doc = Json::parse_file(vector_path(file));
        int cases = 0;
        for (const Json &g : doc["testGroups"].array()) {
            Key pub = raw_key(type, g["publicKey"].hex("pk"), false);
            ASSERT_NE(pub, nullptr);
            for (const Json &t : g["tests"].array()) {
                SCOPED_TRACE(std::string(type) + " tcId " + std::to_string(t["tcId"].integer()));
                EXPECT_EQ(digest_verify(pub.get(), t.hex("msg"), t.hex("sig")), t["result"].str() == "valid" ? 1 : 0);
                ++cases;
            }
        }
        ERR_clear_all();
        EXPECT_GT(cases, 80);
    }
}

// The instance of an ACVP group: its curve, pre-hash flag and whether a
// case has a context string (Ed25519 with one is Ed25519ctx).
const char *acvp_instance(const Json &g, bool with_context) {
    const bool ph = g.has("preHash") && g["preHash"].boolean();
    if (g["curve"].str() == "ED-448") {
        return ph ? "Ed448ph" : "Ed448";
    }
    return ph ? "Ed25519ph" : with_context ? "Ed25519ctx" : "Ed25519";
}
const char *acvp_type(const Json &g) { return g["curve"].str() == "ED-448" ? "ED448" : "ED25519"; }

// ACVP EDDSA-1.0 through the key management and digest-sign: key
// generation (the public key a private key imports with), signature
// generation byte for byte (EdDSA is deterministic) through digest-sign and
// the instance's own row, and verification with each verdict.  Key
// verification stays with the curve tests: the key management's public
// check does not decode the point.
TEST_F(EdDsaSignature, Acvp) {
    const Json keygen = Json::parse_file(vector_path("acvp/EDDSA-KeyGen-1.0.json"));
    for (const Json &g : keygen["testGroups"].array()) {
        for (const Json &t : g["tests"].array()) {
            Key key = raw_key(acvp_type(g), t.hex("d"), true);
            ASSERT_NE(key, nullptr);
            EXPECT_EQ(to_hex(raw_bytes(key.get(), false)), to_hex(t.hex("q"))) << "tcId " << t["tcId"].integer();
        }
    }
    const Json siggen = Json::parse_file(vector_path("acvp/EDDSA-SigGen-1.0.json"));
    int signed_cases = 0;
    for (const Json &g : siggen["testGroups"].array()) {
        Key key = raw_key(acvp_type(g), g.hex("d"), true), pub = raw_key(acvp_type(g), g.hex("q"), false);
        ASSERT_NE(key, nullptr);
        ASSERT_NE(pub, nullptr);
        EXPECT_EQ(EVP_PKEY_compare_keys(key.get(), pub.get()), 1);
        for (const Json &t : g["tests"].array()) {
            const Bytes ctx = t.hex("context"), msg = t.hex("message"), sig = t.hex("signature");
            const char *instance = acvp_instance(g, !ctx.empty());
            SCOPED_TRACE(std::string(instance) + " tcId " + std::to_string(t["tcId"].integer()));
            Settings s(instance, ctx);
            EXPECT_EQ(to_hex(digest_sign(key.get(), msg, s.params)), to_hex(sig));
            EXPECT_EQ(to_hex(sign_message(row_of(instance), key.get(), msg, s.params + 1)), to_hex(sig));
            EXPECT_EQ(digest_verify(pub.get(), msg, sig, s.params), 1);
            ++signed_cases;
        }
    }
    EXPECT_GT(signed_cases, 100);
    const Json sigver = Json::parse_file(vector_path("acvp/EDDSA-SigVer-1.0.json"));
    for (const Json &g : sigver["testGroups"].array()) {
        for (const Json &t : g["tests"].array()) {
            const char *instance = acvp_instance(g, false);
            SCOPED_TRACE(std::string(instance) + " tcId " + std::to_string(t["tcId"].integer()) + " " +
                         t["reason"].str());
            Key pub = raw_key(acvp_type(g), t.hex("q"), false);
            Settings s(instance, {});
            const int verdict =
                pub != nullptr ? digest_verify(pub.get(), t.hex("message"), t.hex("signature"), s.params) : 0;
            EXPECT_EQ(verdict == 1, t["testPassed"].boolean());
            ERR_clear_all();
        }
    }
}

// A plain sign init takes the caller's pre-hash, which only a ph instance
// signs: Ed25519ph's RFC signature of SHA-512("abc").
TEST_F(EdDsaSignature, CallerPrehash) {
    const Rfc8032 &ph = kRfc8032[8];
    ASSERT_EQ(std::string(ph.instance), "Ed25519ph");
    Key key = raw_key("ED25519", from_hex(ph.priv), true);
    Bytes hash(64);
    size_t hlen = 0;
    const Bytes msg = from_hex(ph.msg);
    ASSERT_EQ(EVP_Q_digest(nullptr, "SHA512", nullptr, msg.data(), msg.size(), hash.data(), &hlen), 1);

    Ctx c(EVP_PKEY_CTX_new_for_key(nullptr, key.get(), nullptr));
    ASSERT_EQ(EVP_PKEY_init_sign(c.get()), 1);
    Bytes sig(64);
    size_t len = sig.size();
    EXPECT_NE(EVP_PKEY_sign(c.get(), sig.data(), &len, hash.data(), hash.size()), 1);
    EXPECT_EQ(take_reason(), PROV_R_INVALID_EDDSA_INSTANCE_FOR_ATTEMPTED_OPERATION);
    char name[] = "ED25519PH";
    const KVRL_PARAM inst[] = {KVRL_PARAM_make_utf8_string("instance", name, 0), KVRL_PARAM_make_end()};
    ASSERT_EQ(EVP_PKEY_CTX_apply_params(c.get(), inst), 1);
    len = sig.size();
    ASSERT_EQ(EVP_PKEY_sign(c.get(), sig.data(), &len, hash.data(), hash.size()), 1);
    EXPECT_EQ(to_hex(sig), ph.sig);
    len = sig.size();
    EXPECT_NE(EVP_PKEY_sign(c.get(), sig.data(), &len, hash.data(), 32), 1);
    EXPECT_EQ(take_reason(), PROV_R_INVALID_DIGEST_LENGTH);

    // The ph row's plain init takes the pre-hash with its instance fixed.
    Signature row(EVP_SIGNATURE_fetch_named(nullptr, "ED25519ph", nullptr));
    Ctx r(EVP_PKEY_CTX_new_for_key(nullptr, key.get(), nullptr));
    ASSERT_EQ(EVP_PKEY_init_sign_with(r.get(), row.get(), nullptr), 1);
    len = sig.size();
    ASSERT_EQ(EVP_PKEY_sign(r.get(), sig.data(), &len, hash.data(), hash.size()), 1);
    EXPECT_EQ(to_hex(sig), ph.sig);
}

// The refusals: an instance on a preset context, unknown instances (one
// of the other curve is ignored), a digest named to EdDSA, context strings that
// do not fit, a short signature.
TEST_F(EdDsaSignature, Refusals) {
    Key key = generate("ED25519");
    ASSERT_NE(key, nullptr);
    const Bytes msg = {1, 2, 3};

    Signature pure(EVP_SIGNATURE_fetch_named(nullptr, "ED25519", nullptr));
    Ctx c(EVP_PKEY_CTX_new_for_key(nullptr, key.get(), nullptr));
    ASSERT_EQ(EVP_PKEY_init_sign_message(c.get(), pure.get(), nullptr), 1);
    char ph[] = "Ed25519ph";
    const KVRL_PARAM inst[] = {KVRL_PARAM_make_utf8_string("instance", ph, 0), KVRL_PARAM_make_end()};
    EXPECT_NE(EVP_PKEY_CTX_apply_params(c.get(), inst), 1);
    EXPECT_EQ(take_reason(), PROV_R_NO_INSTANCE_ALLOWED);

    Settings unknown("Ed1", {});
    EXPECT_TRUE(digest_sign(key.get(), msg, unknown.params).empty());
    const kvrl_test::Raised u = kvrl_test::oldest_error();
    EXPECT_EQ(u.reason, PROV_R_INVALID_EDDSA_INSTANCE_FOR_ATTEMPTED_OPERATION);
    EXPECT_EQ(u.data, "unknown INSTANCE name: Ed1");
    ERR_clear_all();

    // An instance of the other curve changes nothing: the pure Ed25519
    // signature, and no error.
    const Bytes pure_sig = digest_sign(key.get(), msg);
    ASSERT_EQ(pure_sig.size(), 64u);
    for (const char *name : {"Ed448", "ed448PH"}) {
        Settings s(name, {});
        EXPECT_EQ(to_hex(digest_sign(key.get(), msg, s.params)), to_hex(pure_sig)) << name;
        EXPECT_EQ(ERR_peek_oldest_code(), 0u) << name;
    }

    MdCtx md(EVP_MD_CTX_new());
    EXPECT_NE(EVP_DigestSignInit_by_name(md.get(), nullptr, "SHA2-256", nullptr, nullptr, key.get(), nullptr), 1);
    const kvrl_test::Raised r = kvrl_test::oldest_error();
    EXPECT_EQ(r.reason, PROV_R_INVALID_DIGEST);
    EXPECT_EQ(r.data, "Explicit digest not allowed with EdDSA operations");
    ERR_clear_all();

    // Ed25519ctx needs a context string of 1 to 255 bytes.
    Settings none("Ed25519ctx", {});
    EXPECT_TRUE(digest_sign(key.get(), msg, none.params).empty());
    ERR_clear_all();
    Settings longest("Ed25519ctx", Bytes(255, 'c'));
    const Bytes sig = digest_sign(key.get(), msg, longest.params);
    EXPECT_EQ(sig.size(), 64u);
    EXPECT_EQ(digest_verify(key.get(), msg, sig, longest.params), 1);
    Settings too_long("Ed25519ctx", Bytes(256, 'c'));
    EXPECT_TRUE(digest_sign(key.get(), msg, too_long.params).empty());
    ERR_clear_all();

    // A signature one byte short is not valid, and raises nothing.
    EXPECT_EQ(digest_verify(key.get(), msg, Bytes(pure_sig.begin(), pure_sig.end() - 1)), 0);
}

// The context reports the key's AlgorithmIdentifier (RFC 8410).
TEST_F(EdDsaSignature, AlgorithmIdentifier) {
    for (const char *type : {"ED25519", "ED448"}) {
        Key key = generate(type);
        MdCtx md(EVP_MD_CTX_new());
        EVP_PKEY_CTX *pctx = nullptr;
        ASSERT_EQ(EVP_DigestSignInit_by_name(md.get(), &pctx, nullptr, nullptr, nullptr, key.get(), nullptr), 1);
        unsigned char aid[16];
        KVRL_PARAM params[] = {KVRL_PARAM_make_octet_string("algorithm-id", aid, sizeof aid), KVRL_PARAM_make_end()};
        ASSERT_EQ(EVP_PKEY_CTX_get_params(pctx, params), 1);
        EXPECT_EQ(to_hex(aid, params[0].return_size), type[2] == '2' ? "300506032b6570" : "300506032b6571");
    }
}

}  // namespace

namespace {

// The keys of a parameter list, in order.
std::string keys_of(const KVRL_PARAM *p) {
    std::string out;
    for (; p != nullptr && p->key != nullptr; ++p) {
        out += (out.empty() ? "" : " ") + std::string(p->key);
    }
    return out;
}

// What each row lets a caller set and read: only the rows whose instance
// is not fixed take "instance", ahead of "context-string".
TEST_F(EdDsaSignature, ContextParameterLists) {
    const struct {
        const char *row, *settable;
    } kRows[] = {
        {"ED25519", "instance context-string"}, {"ED25519ph", "context-string"}, {"ED25519ctx", "context-string"},
        {"ED448", "instance context-string"},   {"ED448ph", "context-string"},
    };
    for (const auto &r : kRows) {
        Signature s(EVP_SIGNATURE_fetch_named(nullptr, r.row, nullptr));
        ASSERT_NE(s, nullptr) << r.row;
        EXPECT_EQ(keys_of(EVP_SIGNATURE_list_settable_ctx_params(s.get())), r.settable) << r.row;
        EXPECT_EQ(keys_of(EVP_SIGNATURE_list_gettable_ctx_params(s.get())), "algorithm-id") << r.row;
    }
}

}  // namespace
