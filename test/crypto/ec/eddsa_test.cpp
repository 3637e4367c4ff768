// Ed25519, Ed25519ctx, Ed25519ph, Ed448 and Ed448ph: RFC 8032 section 7,
// Wycheproof, ACVP, and the properties every signature must keep (sign then
// verify, a flipped bit anywhere fails, S below the order, the context
// rules), one table over the two curves.
#include "test/crypto/ec/ecx_support.h"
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

// RFC 8032 section 7: 7.1 tests 1 to 3 and SHA(abc), 7.2 (Ed25519ctx),
// 7.3 (Ed25519ph), 7.4 (blank, 1 octet with and without context), 7.5.
struct Rfc8032 {
    const Variant *v;
    const char *priv, *pub, *msg, *ctx, *sig;
};
// clang-format off
const Rfc8032 kRfc8032[] = {
    {&kEd25519, "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
     "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"},
    {&kEd25519, "4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
     "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72", "",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
    {&kEd25519, "c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
     "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82", "",
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28dc027beceea1ec40a"},
    {&kEd25519, "833fe62409237b9d62ec77587520911e9a759cec1d19755b7da901b96dca3d42",
     "ec172b93ad5e563bf4932c70e1245034c35467ef2efd4d64ebf819683467e2bf",
     "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f", "",
     "dc2a4459e7369633a52b1bf277839a00201009a3efbf3ecb69bea2186c26b58909351fc9ac90b3ecfdfbc7c66431e0303dca179c138ac17ad9bef1177331a704"},
    {&kEd25519ctx, "0305334e381af78f141cb666f6199f57bc3495335a256a95bd2a55bf546663f6",
     "dfc9425e4f968f7f0c29f0259cf5f9aed6851c2bb4ad8bfb860cfee0ab248292", "f726936d19c800494e3fdaff20b276a8", "666f6f",
     "55a4cc2f70a54e04288c5f4cd1e45a7bb520b36292911876cada7323198dd87a8b36950b95130022907a7fb7c4e9b2d5f6cca685a587b4b21f4b888e4e7edb0d"},
    {&kEd25519ctx, "0305334e381af78f141cb666f6199f57bc3495335a256a95bd2a55bf546663f6",
     "dfc9425e4f968f7f0c29f0259cf5f9aed6851c2bb4ad8bfb860cfee0ab248292", "f726936d19c800494e3fdaff20b276a8", "626172",
     "fc60d5872fc46b3aa69f8b5b4351d5808f92bcc044606db097abab6dbcb1aee3216c48e8b3b66431b5b186d1d28f8ee15a5ca2df6668346291c2043d4eb3e90d"},
    {&kEd25519ctx, "0305334e381af78f141cb666f6199f57bc3495335a256a95bd2a55bf546663f6",
     "dfc9425e4f968f7f0c29f0259cf5f9aed6851c2bb4ad8bfb860cfee0ab248292", "508e9e6882b979fea900f62adceaca35", "666f6f",
     "8b70c1cc8310e1de20ac53ce28ae6e7207f33c3295e03bb5c0732a1d20dc64908922a8b052cf99b7c4fe107a5abb5b2c4085ae75890d02df26269d8945f84b0b"},
    {&kEd25519ctx, "ab9c2853ce297ddab85c993b3ae14bcad39b2c682beabc27d6d4eb20711d6560",
     "0f1d1274943b91415889152e893d80e93275a1fc0b65fd71b4b0dda10ad7d772", "f726936d19c800494e3fdaff20b276a8", "666f6f",
     "21655b5f1aa965996b3f97b3c849eafba922a0a62992f73b3d1b73106a84ad85e9b86a7b6005ea868337ff2d20a7f5fbd4cd10b0be49a68da2b2e0dc0ad8960f"},
    {&kEd25519ph, "833fe62409237b9d62ec77587520911e9a759cec1d19755b7da901b96dca3d42",
     "ec172b93ad5e563bf4932c70e1245034c35467ef2efd4d64ebf819683467e2bf", "616263", "",
     "98a70222f0b8121aa9d30f813d683f809e462b469c7ff87639499bb94e6dae4131f85042463c2a355a2003d062adf5aaa10b8c61e636062aaad11c2a26083406"},
    {&kEd448, "6c82a562cb808d10d632be89c8513ebf6c929f34ddfa8c9f63c9960ef6e348a3528c8a3fcc2f044e39a3fc5b94492f8f032e7549a20098f95b",
     "5fd7449b59b461fd2ce787ec616ad46a1da1342485a70e1f8a0ea75d80e96778edf124769b46c7061bd6783df1e50f6cd1fa1abeafe8256180", "", "",
     "533a37f6bbe457251f023c0d88f976ae2dfb504a843e34d2074fd823d41a591f2b233f034f628281f2fd7a22ddd47d7828c59bd0a21bfd3980ff0d2028d4b18a9df63e006c5d1c2d345b925d8dc00b4104852db99ac5c7cdda8530a113a0f4dbb61149f05a7363268c71d95808ff2e652600"},
    {&kEd448, "c4eab05d357007c632f3dbb48489924d552b08fe0c353a0d4a1f00acda2c463afbea67c5e8d2877c5e3bc397a659949ef8021e954e0a12274e",
     "43ba28f430cdff456ae531545f7ecd0ac834a55d9358c0372bfa0c6c6798c0866aea01eb00742802b8438ea4cb82169c235160627b4c3a9480", "03", "",
     "26b8f91727bd62897af15e41eb43c377efb9c610d48f2335cb0bd0087810f4352541b143c4b981b7e18f62de8ccdf633fc1bf037ab7cd779805e0dbcc0aae1cbcee1afb2e027df36bc04dcecbf154336c19f0af7e0a6472905e799f1953d2a0ff3348ab21aa4adafd1d234441cf807c03a00"},
    {&kEd448, "c4eab05d357007c632f3dbb48489924d552b08fe0c353a0d4a1f00acda2c463afbea67c5e8d2877c5e3bc397a659949ef8021e954e0a12274e",
     "43ba28f430cdff456ae531545f7ecd0ac834a55d9358c0372bfa0c6c6798c0866aea01eb00742802b8438ea4cb82169c235160627b4c3a9480", "03", "666f6f",
     "d4f8f6131770dd46f40867d6fd5d5055de43541f8c5e35abbcd001b32a89f7d2151f7647f11d8ca2ae279fb842d607217fce6e042f6815ea000c85741de5c8da1144a6a1aba7f96de42505d7a7298524fda538fccbbb754f578c1cad10d54d0d5428407e85dcbc98a49155c13764e66c3c00"},
    {&kEd448ph, "833fe62409237b9d62ec77587520911e9a759cec1d19755b7da901b96dca3d42ef7822e0d5104127dc05d6dbefde69e3ab2cec7c867c6e2c49",
     "259b71c19f83ef77a7abd26524cbdb3161b590a48f7d17de3ee0ba9c52beb743c09428a131d6b1b57303d90d8132c276d5ed3d5d01c0f53880", "616263", "",
     "822f6901f7480f3d5f562c592994d9693602875614483256505600bbc281ae381f54d6bce2ea911574932f52a4e6cadd78769375ec3ffd1b801a0d9b3f4030cd433964b6457ea39476511214f97469b57dd32dbc560a9a94d00bff07620464a3ad203df7dc7ce360c3cd3696d9d9fab90f00"},
    {&kEd448ph, "833fe62409237b9d62ec77587520911e9a759cec1d19755b7da901b96dca3d42ef7822e0d5104127dc05d6dbefde69e3ab2cec7c867c6e2c49",
     "259b71c19f83ef77a7abd26524cbdb3161b590a48f7d17de3ee0ba9c52beb743c09428a131d6b1b57303d90d8132c276d5ed3d5d01c0f53880", "616263", "666f6f",
     "c32299d46ec8ff02b54540982814dce9a05812f81962b649d528095916a2aa481065b1580423ef927ecf0af5888f90da0f6a9a85ad5dc3f280d91224ba9911a3653d00e484e2ce232521481c8658df304bb7745a73514cdb9bf3e15784ab71284f8d0704a608c54a6b62d97beb511d132100"},
};
// clang-format on

TEST_F(EdDsa, Rfc8032) {
    for (const Rfc8032 &k : kRfc8032) {
        SCOPED_TRACE(std::string(k.v->name) + " " + k.pub);
        const Bytes priv = hex(k.priv), msg = hex(k.msg), ctx = hex(k.ctx);
        EXPECT_EQ(to_hex(derive(*k.v, priv)), k.pub);
        EXPECT_EQ(to_hex(sign(*k.v, priv, msg, ctx)), k.sig);
        EXPECT_TRUE(verify(*k.v, hex(k.pub), msg, hex(k.sig), ctx));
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
