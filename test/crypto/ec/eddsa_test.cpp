// Ed25519, Ed25519ctx, Ed25519ph, Ed448 and Ed448ph: RFC 8032 section 7,
// Wycheproof, ACVP, and the properties every signature must keep (sign then
// verify, a flipped bit anywhere fails, S below the order, the context
// rules), one table over the two curves.
#include "test/crypto/ec/ecx_support.h"
#include "test/crypto/ec/rfc8032_vectors.h"
#include "test/support/opener.h"

#include <kovrel/evp.h>

#include "internal/curve25519.h"
#include "internal/curve448.h"

#include <cstring>
#include <string>

namespace {

using kvrl_test::Bytes;
using kvrl_test::hex;
using kvrl_test::Json;
using kvrl_test::to_hex;
using kvrl_test::vector_path;

// One RFC 8032 variant: prefixed (dom2/dom4 hashed), prehashed.
struct Variant {
    const char *name;
    bool ed448;
    bool prefix;   // Ed25519ctx and Ed25519ph; always for Ed448
    bool prehash;  // the message is its SHA-512 (SHAKE256 to 64 bytes) first
    bool context_required;
};
constexpr Variant kEd25519{"Ed25519", false, false, false, false};
constexpr Variant kEd25519ctx{"Ed25519ctx", false, true, false, true};
constexpr Variant kEd25519ph{"Ed25519ph", false, true, true, false};
constexpr Variant kEd448{"Ed448", true, true, false, false};
constexpr Variant kEd448ph{"Ed448ph", true, true, true, false};
constexpr const Variant *kVariants[] = {&kEd25519, &kEd25519ctx, &kEd25519ph, &kEd448, &kEd448ph};

size_t key_len(const Variant &v) { return v.ed448 ? 57 : 32; }
size_t sig_len(const Variant &v) { return v.ed448 ? 114 : 64; }

// The message as the primitive signs it: the provider hashes it first for
// the prehashed variants.
Bytes prepared(const Variant &v, const Bytes &msg) {
    if (!v.prehash) {
        return msg;
    }
    kvrl::Owned<EVP_MD, EVP_MD_free> md(EVP_MD_fetch(nullptr, v.ed448 ? "SHAKE256" : "SHA512", nullptr));
    kvrl::Owned<EVP_MD_CTX, EVP_MD_CTX_free> ctx(EVP_MD_CTX_new());
    Bytes out(64);
    EXPECT_TRUE(EVP_DigestInit_ex(ctx.get(), md.get(), nullptr) && EVP_DigestUpdate(ctx.get(), msg.data(), msg.size()));
    if (v.ed448) {
        EXPECT_TRUE(EVP_DigestFinalXOF(ctx.get(), out.data(), 64));
    } else {
        EXPECT_TRUE(EVP_DigestFinal_ex(ctx.get(), out.data(), nullptr));
    }
    return out;
}

Bytes derive(const Variant &v, const Bytes &priv) {
    Bytes pub(key_len(v));
    const int ok = v.ed448 ? kvrl_ed448_derive_public(nullptr, pub.data(), priv.data(), nullptr)
                           : kvrl_ed25519_derive_public(nullptr, pub.data(), priv.data(), nullptr);
    EXPECT_EQ(ok, 1);
    return pub;
}

// The signature, or empty when signing fails.
Bytes sign(const Variant &v, const Bytes &priv, const Bytes &pub, const Bytes &msg, const uint8_t *ctx,
           size_t ctx_len) {
    const Bytes m = prepared(v, msg);
    Bytes sig(sig_len(v));
    const int ok = v.ed448
                       ? kvrl_ed448_sign_message(nullptr, sig.data(), m.data(), m.size(), pub.data(), priv.data(), ctx,
                                                 ctx_len, v.prehash, nullptr)
                       : kvrl_ed25519_sign_message(sig.data(), m.data(), m.size(), pub.data(), priv.data(), v.prefix,
                                                   v.prehash, v.context_required, ctx, ctx_len, nullptr, nullptr);
    return ok == 1 ? sig : Bytes();
}
Bytes sign(const Variant &v, const Bytes &priv, const Bytes &msg, const Bytes &ctx = {}) {
    return sign(v, priv, derive(v, priv), msg, ctx.data(), ctx.size());
}

bool verify(const Variant &v, const Bytes &pub, const Bytes &msg, const Bytes &sig, const uint8_t *ctx,
            size_t ctx_len) {
    if (sig.size() != sig_len(v) || pub.size() != key_len(v)) {
        return false;
    }
    const Bytes m = prepared(v, msg);
    if (v.ed448) {
        return ctx_len <= 255 && kvrl_ed448_verify_signature(nullptr, m.data(), m.size(), sig.data(), pub.data(), ctx,
                                                             static_cast<uint8_t>(ctx_len), v.prehash, nullptr) == 1;
    }
    return kvrl_ed25519_verify_signature(m.data(), m.size(), sig.data(), pub.data(), v.prefix, v.prehash,
                                         v.context_required, ctx, ctx_len, nullptr, nullptr) == 1;
}
bool verify(const Variant &v, const Bytes &pub, const Bytes &msg, const Bytes &sig, const Bytes &ctx = {}) {
    return verify(v, pub, msg, sig, ctx.data(), ctx.size());
}

class EdDsa : public kvrl_test::OpenerTest {};

// The variant of an RFC 8032 example's instance name.
const Variant &variant_named(const char *name) {
    for (const Variant *v : kVariants) {
        if (std::strcmp(v->name, name) == 0) {
            return *v;
        }
    }
    ADD_FAILURE() << name;
    return kEd25519;
}
using kvrl_test::kRfc8032;
using kvrl_test::Rfc8032;

TEST_F(EdDsa, Rfc8032) {
    for (const Rfc8032 &k : kRfc8032) {
        SCOPED_TRACE(std::string(k.instance) + " " + k.pub);
        const Variant &v = variant_named(k.instance);
        const Bytes priv = hex(k.priv), msg = hex(k.msg), ctx = hex(k.ctx);
        EXPECT_EQ(to_hex(derive(v, priv)), k.pub);
        EXPECT_EQ(to_hex(sign(v, priv, msg, ctx)), k.sig);
        EXPECT_TRUE(verify(v, hex(k.pub), msg, hex(k.sig), ctx));
    }
}

// Wycheproof's pure Ed25519 and Ed448 cases: each verdict as given (no
// case there is "acceptable").
TEST_F(EdDsa, Wycheproof) {
    for (const Variant *v : {&kEd25519, &kEd448}) {
        const Json doc =
            Json::parse_file(vector_path(v->ed448 ? "wycheproof/ed448_test.json" : "wycheproof/ed25519_test.json"));
        int cases = 0;
        for (const Json &g : doc["testGroups"].array()) {
            const Bytes pub = g["publicKey"].hex("pk");
            for (const Json &t : g["tests"].array()) {
                SCOPED_TRACE(std::string(v->name) + " tcId " + std::to_string(t["tcId"].integer()));
                const std::string result = t["result"].str();
                ASSERT_NE(result, "acceptable");
                EXPECT_EQ(verify(*v, pub, t.hex("msg"), t.hex("sig")), result == "valid");
                ++cases;
            }
        }
        EXPECT_GT(cases, 80);
    }
}

const Variant &acvp_variant(const Json &g, bool with_context) {
    const bool ed448 = g["curve"].str() == "ED-448";
    const bool ph = g.has("preHash") && g["preHash"].boolean();
    if (ed448) {
        return ph ? kEd448ph : kEd448;
    }
    return ph ? kEd25519ph : with_context ? kEd25519ctx : kEd25519;
}

// ACVP EDDSA-1.0: key generation, key verification, signature generation
// (deterministic, so the signature is known) and verification.
TEST_F(EdDsa, Acvp) {
    const Json keygen = Json::parse_file(vector_path("acvp/EDDSA-KeyGen-1.0.json"));
    for (const Json &g : keygen["testGroups"].array()) {
        for (const Json &t : g["tests"].array()) {
            const Variant &v = acvp_variant(g, false);
            EXPECT_EQ(derive(v, t.hex("d")), t.hex("q")) << v.name << " tcId " << t["tcId"].integer();
        }
    }
    const Json keyver = Json::parse_file(vector_path("acvp/EDDSA-KeyVer-1.0.json"));
    for (const Json &g : keyver["testGroups"].array()) {
        for (const Json &t : g["tests"].array()) {
            const Bytes q = t.hex("q");
            const bool ok = g["curve"].str() == "ED-448"
                                ? kvrl::curve448::ed448_public_key_check(q.data(), q.size()) == 0xFFFFFFFF
                                : kvrl_ed25519_public_key_check(q.data(), q.size()) == 1;
            EXPECT_EQ(ok, t["testPassed"].boolean()) << "tcId " << t["tcId"].integer();
        }
    }
    const Json siggen = Json::parse_file(vector_path("acvp/EDDSA-SigGen-1.0.json"));
    int signed_cases = 0;
    for (const Json &g : siggen["testGroups"].array()) {
        const Bytes d = g.hex("d"), q = g.hex("q");
        for (const Json &t : g["tests"].array()) {
            const Bytes ctx = t.hex("context"), msg = t.hex("message");
            const Variant &v = acvp_variant(g, !ctx.empty());
            SCOPED_TRACE(std::string(v.name) + " tcId " + std::to_string(t["tcId"].integer()));
            EXPECT_EQ(derive(v, d), q);
            EXPECT_EQ(to_hex(sign(v, d, msg, ctx)), to_hex(t.hex("signature")));
            EXPECT_TRUE(verify(v, q, msg, t.hex("signature"), ctx));
            ++signed_cases;
        }
    }
    EXPECT_GT(signed_cases, 100);
    const Json sigver = Json::parse_file(vector_path("acvp/EDDSA-SigVer-1.0.json"));
    for (const Json &g : sigver["testGroups"].array()) {
        for (const Json &t : g["tests"].array()) {
            const Variant &v = acvp_variant(g, false);
            EXPECT_EQ(verify(v, t.hex("q"), t.hex("message"), t.hex("signature")), t["testPassed"].boolean())
                << v.name << " tcId " << t["tcId"].integer() << " " << t["reason"].str();
        }
    }
}

// Random keys, messages and contexts: what is signed verifies, and a
// flipped bit in R, in S, in the public key or in the message does not.
TEST_F(EdDsa, SignThenVerifyAndEveryFlipFails) {
    kvrl_test::Random rnd;
    SCOPED_TRACE("seed " + std::to_string(rnd.seed()));
    for (const Variant *v : kVariants) {
        for (int n = 0; n < 6; ++n) {
            SCOPED_TRACE(v->name);
            const Bytes priv = rnd.bytes(key_len(*v)), msg = rnd.bytes(rnd.below(300));
            const Bytes ctx = rnd.bytes(v->context_required ? 1 + rnd.below(255) : v->prefix ? rnd.below(256) : 0);
            const Bytes pub = derive(*v, priv);
            const Bytes sig = sign(*v, priv, msg, ctx);
            ASSERT_EQ(sig.size(), sig_len(*v));
            ASSERT_TRUE(verify(*v, pub, msg, sig, ctx));
            const size_t half = sig.size() / 2;
            for (size_t at :
                 {size_t(rnd.below(static_cast<uint32_t>(half))), half + rnd.below(static_cast<uint32_t>(half))}) {
                Bytes bad = sig;
                bad[at] ^= static_cast<uint8_t>(1 << rnd.below(8));
                EXPECT_FALSE(verify(*v, pub, msg, bad, ctx)) << "signature byte " << at;
            }
            Bytes bad_pub = pub;
            bad_pub[rnd.below(static_cast<uint32_t>(pub.size()))] ^= static_cast<uint8_t>(1 << rnd.below(8));
            EXPECT_FALSE(verify(*v, bad_pub, msg, sig, ctx));
            Bytes bad_msg = msg;
            bad_msg.push_back(0);
            EXPECT_FALSE(verify(*v, pub, bad_msg, sig, ctx));
            if (!msg.empty()) {
                bad_msg = msg;
                bad_msg[rnd.below(static_cast<uint32_t>(msg.size()))] ^= static_cast<uint8_t>(1 << rnd.below(8));
                EXPECT_FALSE(verify(*v, pub, bad_msg, sig, ctx));
            }
            if (v->prefix) {
                Bytes bad_ctx = ctx;
                bad_ctx.push_back(1);
                EXPECT_FALSE(verify(*v, pub, msg, sig, bad_ctx));
            }
        }
    }
    // The same bytes signed as Ed448 and as Ed448ph differ (the prefix byte).
    const Bytes priv = rnd.bytes(57), m = rnd.bytes(64);
    Bytes pure(114), ph(114);
    const Bytes pub = derive(kEd448, priv);
    ASSERT_EQ(
        kvrl_ed448_sign_message(nullptr, pure.data(), m.data(), 64, pub.data(), priv.data(), nullptr, 0, 0, nullptr),
        1);
    ASSERT_EQ(
        kvrl_ed448_sign_message(nullptr, ph.data(), m.data(), 64, pub.data(), priv.data(), nullptr, 0, 1, nullptr), 1);
    EXPECT_NE(pure, ph);
}

// S must be below the group order: S + L (the same residue) is refused, and
// so is S = L; for Ed448 also a non-zero last byte.
TEST_F(EdDsa, ScalarAtOrAboveTheOrderIsRefused) {
    const Bytes L25519 = hex("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010");
    const Rfc8032 &k = kRfc8032[0];
    Bytes sig = hex(k.sig);
    ASSERT_TRUE(verify(kEd25519, hex(k.pub), {}, sig));
    // S + L: the bytes added with carry.
    unsigned carry = 0;
    for (int i = 0; i < 32; ++i) {
        carry += unsigned(sig[32 + i]) + L25519[i];
        sig[32 + i] = static_cast<uint8_t>(carry);
        carry >>= 8;
    }
    EXPECT_FALSE(verify(kEd25519, hex(k.pub), {}, sig));
    std::memcpy(sig.data() + 32, L25519.data(), 32);
    EXPECT_FALSE(verify(kEd25519, hex(k.pub), {}, sig));
    // S[31] = 0x10 with a non-zero byte among S[16..30].
    Bytes s_hi = hex(k.sig);
    s_hi[63] = 0x10;
    s_hi[50] = 1;
    EXPECT_FALSE(verify(kEd25519, hex(k.pub), {}, s_hi));

    const Rfc8032 &e = kRfc8032[9];
    Bytes sig448 = hex(e.sig);
    ASSERT_TRUE(verify(kEd448, hex(e.pub), {}, sig448));
    uint8_t order[57] = {};
    kvrl::curve448::sc448_to_bytes(order, kvrl::curve448::kOrder);
    std::memcpy(sig448.data() + 57, order, 57);
    EXPECT_FALSE(verify(kEd448, hex(e.pub), {}, sig448));
    sig448 = hex(e.sig);
    sig448[113] = 1;
    EXPECT_FALSE(verify(kEd448, hex(e.pub), {}, sig448));
    // A public key whose last byte is neither 0x00 nor 0x80.
    Bytes pub448 = hex(e.pub);
    pub448[56] = 0x01;
    EXPECT_FALSE(verify(kEd448, pub448, {}, hex(e.sig)));
}

// The context rules of RFC 8032 section 5.1 and 5.2.
TEST_F(EdDsa, ContextRules) {
    kvrl_test::Random rnd;
    const Bytes priv = rnd.bytes(32), msg = rnd.bytes(20), pub = derive(kEd25519, priv);
    Bytes sig(64);
    // Ed25519ctx: a null context of length 5 is an empty one, and empty is refused.
    EXPECT_EQ(kvrl_ed25519_sign_message(sig.data(), msg.data(), msg.size(), pub.data(), priv.data(), 1, 0, 1, nullptr,
                                        5, nullptr, nullptr),
              0);
    EXPECT_TRUE(sign(kEd25519ctx, priv, pub, msg, nullptr, 0).empty());
    // Plain Ed25519 takes no context, in signing and verifying alike.
    const Bytes ctx = rnd.bytes(3);
    EXPECT_TRUE(sign(kEd25519, priv, pub, msg, ctx.data(), ctx.size()).empty());
    const Bytes plain = sign(kEd25519, priv, msg);
    EXPECT_FALSE(verify(kEd25519, pub, msg, plain, ctx));
    // Ed25519ph with an empty context is valid; 255 bytes work, 256 do not.
    for (const Variant *v : {&kEd25519ph, &kEd25519ctx, &kEd448, &kEd448ph}) {
        const Bytes p = rnd.bytes(key_len(*v));
        if (!v->context_required) {
            const Bytes s = sign(*v, p, msg);
            EXPECT_FALSE(s.empty()) << v->name;
            EXPECT_TRUE(verify(*v, derive(*v, p), msg, s)) << v->name;
        }
        const Bytes c255 = rnd.bytes(255), c256 = rnd.bytes(256);
        const Bytes s = sign(*v, p, msg, c255);
        EXPECT_TRUE(verify(*v, derive(*v, p), msg, s, c255)) << v->name;
        EXPECT_TRUE(sign(*v, p, msg, c256).empty()) << v->name;
    }
}

// A property query no provider answers: no digest, so derivation, signing
// and verification of a good signature all answer 0.
TEST_F(EdDsa, NoDigestNoResult) {
    kvrl_test::Random rnd;
    const char *none = "provider=none";
    const Bytes msg = rnd.bytes(20);
    const Bytes p25 = rnd.bytes(32), pub25 = derive(kEd25519, p25), sig25 = sign(kEd25519, p25, msg);
    const Bytes p448 = rnd.bytes(57), pub448 = derive(kEd448, p448), sig448 = sign(kEd448, p448, msg);
    Bytes out(114);
    EXPECT_EQ(kvrl_ed25519_derive_public(nullptr, out.data(), p25.data(), none), 0);
    EXPECT_EQ(kvrl_ed25519_sign_message(out.data(), msg.data(), msg.size(), pub25.data(), p25.data(), 0, 0, 0, nullptr,
                                        0, nullptr, none),
              0);
    EXPECT_EQ(kvrl_ed25519_verify_signature(msg.data(), msg.size(), sig25.data(), pub25.data(), 0, 0, 0, nullptr, 0,
                                            nullptr, none),
              0);
    EXPECT_EQ(kvrl_ed448_derive_public(nullptr, out.data(), p448.data(), none), 0);
    EXPECT_EQ(kvrl_ed448_sign_message(nullptr, out.data(), msg.data(), msg.size(), pub448.data(), p448.data(), nullptr,
                                      0, 0, none),
              0);
    EXPECT_EQ(
        kvrl_ed448_verify_signature(nullptr, msg.data(), msg.size(), sig448.data(), pub448.data(), nullptr, 0, 0, none),
        0);
    // The same calls with the default query succeed.
    EXPECT_EQ(kvrl_ed25519_verify_signature(msg.data(), msg.size(), sig25.data(), pub25.data(), 0, 0, 0, nullptr, 0,
                                            nullptr, nullptr),
              1);
    EXPECT_EQ(kvrl_ed448_verify_signature(nullptr, msg.data(), msg.size(), sig448.data(), pub448.data(), nullptr, 0, 0,
                                          nullptr),
              1);
}

// dom4 of RFC 8032 section 5.2: "SigEd448", the flag byte (1 for Ed448ph,
// 0 for Ed448; 2 for a for-prehash input), the context length, the
// context, then what the caller feeds; 256 context bytes are refused.
TEST_F(EdDsa, Ed448DomainPrefix) {
    namespace c448 = kvrl::curve448;
    const Bytes ctx = hex("666f6f"), msg = hex("616263");
    for (uint8_t prehashed : {0, 1}) {
        for (uint8_t for_prehash : {0, 1}) {
            Bytes input = {'S', 'i', 'g', 'E', 'd', '4', '4', '8'};
            input.push_back(static_cast<uint8_t>(prehashed + for_prehash));
            input.push_back(static_cast<uint8_t>(ctx.size()));
            input.insert(input.end(), ctx.begin(), ctx.end());
            input.insert(input.end(), msg.begin(), msg.end());
            Bytes want(114), got(114);
            ASSERT_EQ(
                c448::ed448_shake256_oneshot(nullptr, want.data(), want.size(), input.data(), input.size(), nullptr),
                0xFFFFFFFFu);
            kvrl::Owned<EVP_MD_CTX, EVP_MD_CTX_free> md(EVP_MD_CTX_new());
            ASSERT_EQ(
                c448::ed448_hash_init_dom(nullptr, md.get(), prehashed, for_prehash, ctx.data(), ctx.size(), nullptr),
                0xFFFFFFFFu);
            ASSERT_TRUE(EVP_DigestUpdate(md.get(), msg.data(), msg.size()) &&
                        EVP_DigestFinalXOF(md.get(), got.data(), got.size()));
            EXPECT_EQ(got, want) << int(prehashed) << int(for_prehash);
        }
    }
    const Bytes c256(256, 0x11);
    kvrl::Owned<EVP_MD_CTX, EVP_MD_CTX_free> md(EVP_MD_CTX_new());
    EXPECT_EQ(c448::ed448_hash_init_dom(nullptr, md.get(), 0, 0, c256.data(), c256.size(), nullptr), 0u);
    // A property query no provider answers: no SHAKE256, no hash.
    Bytes out(57);
    EXPECT_EQ(c448::ed448_shake256_oneshot(nullptr, out.data(), out.size(), msg.data(), msg.size(), "provider=none"),
              0u);
}

// The public key is decoded leniently: y encoded as p + k (k < 19) is the
// point of y = k with the same sign bit (the challenge still hashes the
// bytes as given).
TEST_F(EdDsa, NonCanonicalPublicKeyDecodesAsItsResidue) {
    namespace c25 = kvrl::curve25519;
    const Bytes p = hex("edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f");
    int decoded = 0;
    for (uint8_t sign : {0, 0x80}) {
        for (uint8_t k = 0; k < 19; ++k) {
            Bytes x = p, y(32, 0);
            x[0] = static_cast<uint8_t>(0xED + k);
            x[31] = static_cast<uint8_t>(0x7F | sign);
            y[0] = k;
            y[31] = sign;
            c25::ed25519_point_ext px, py;
            const int rx = c25::ed25519_point_decode(px, x.data());
            ASSERT_EQ(rx, c25::ed25519_point_decode(py, y.data())) << int(k);
            if (rx == 0) {
                Bytes ex(32), ey(32);
                c25::ed25519_point_encode(ex.data(), px);
                c25::ed25519_point_encode(ey.data(), py);
                EXPECT_EQ(ex, ey) << int(k);
                ++decoded;
            }
        }
    }
    EXPECT_GT(decoded, 2);
}

}  // namespace
