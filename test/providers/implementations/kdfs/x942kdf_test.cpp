// The X9.42 KDF with the DER OtherInfo through the envelope layer: ACVP
// answers (their pieces as already-encoded bytes), the OtherInfo of an AES-256 key-wrap key, the switches between
// the key-length suppPubInfo and the caller's, the aliases and the checks.
#include "test/providers/implementations/kdfs/kdf_support.h"

#include "test/support/opener.h"

namespace {

using kvrl_test::Bytes;
using kvrl_test::from_hex;
using kvrl_test::Json;
using kvrl_test::Kdf;
using kvrl_test::Params;
using kvrl_test::prov_reason;
using kvrl_test::to_hex;
using kvrl_test::vector_path;

class X942kdf : public kvrl_test::KdfTest {};

Bytes sha256(const Bytes &m) {
    Bytes d(32);
    unsigned int n = 0;
    EXPECT_EQ(1, EVP_Digest(m.data(), m.size(), d.data(), &n, EVP_sha256(), nullptr));
    return d;
}

TEST_F(X942kdf, AcvpDer) {
    const Json doc = Json::parse_file(vector_path("acvp/kdf_ansix942.json"));
    const std::pair<const char *, const char *> kWraps[] = {
        {"060B2A864886F70D0109100306", "DES3-WRAP"},
        {"0609608648016503040105", "AES-128-WRAP"},
        {"0609608648016503040119", "AES-192-WRAP"},
        {"060960864801650304012D", "AES-256-WRAP"},
    };
    for (const Json &g : doc["testGroups"].array()) {
        const std::string md = kvrl_test::acvp_digest(g["hashAlg"].str());
        const char *cek = nullptr;
        for (const auto &[oid, name] : kWraps) {
            if (g["oid"].str() == oid) {
                cek = name;
            }
        }
        ASSERT_NE(cek, nullptr) << g["oid"].str();
        for (const Json &t : g["tests"].array()) {
            // ACVP tags each piece [0] to [3] around its bare octets and
            // leaves out the empty ones: the already-encoded "acvp-info"
            // carries them.
            Bytes acvp;
            unsigned char tag = 0xA0;
            for (const char *field : {"partyUInfo", "partyVInfo", "suppPubInfo", "suppPrivInfo"}) {
                const Bytes v = t.hex(field);
                EXPECT_LT(v.size(), 128u);
                if (v.empty()) {
                    ++tag;
                    continue;
                }
                acvp.push_back(tag++);
                acvp.push_back(static_cast<uint8_t>(v.size()));
                acvp.insert(acvp.end(), v.begin(), v.end());
            }
            Params p;
            p.str("digest", md).str("cekalg", cek).oct("secret", t.hex("zz"));
            p.oct("acvp-info", acvp).num("use-keybits", 0);
            Kdf kdf("X942KDF-ASN1");
            EXPECT_EQ(to_hex(kdf.derive(static_cast<size_t>(t["keyLen"].integer()) / 8, p)),
                      to_hex(t.hex("derivedKey")))
                << md << " " << cek << " tcId " << t["tcId"].integer();
        }
    }
}

// With "cekalg" AES-256-WRAP and nothing else, OtherInfo is SEQUENCE {
// SEQUENCE { id-aes256-wrap, OCTET STRING counter }, [2] { OCTET STRING
// 256 } }, and each block hashes ZZ with it.
TEST_F(X942kdf, OtherInfoOfAnAesKeyWrapKey) {
    const Bytes zz = from_hex("0102030405060708");
    Bytes want;
    for (const char *counter : {"01", "02"}) {
        Bytes m = zz;
        const Bytes other =
            from_hex(std::string("301B3011060960864801650304012D0404000000") + counter + "A20604040000" + "0100");
        m.insert(m.end(), other.begin(), other.end());
        const Bytes d = sha256(m);
        want.insert(want.end(), d.begin(), d.end());
    }
    for (const char *name : {"X942KDF-ASN1", "X942KDF"}) {
        for (const char *cek : {"AES-256-WRAP", "id-aes256-wrap"}) {
            Kdf kdf(name);
            Params p;
            p.str("digest", "SHA256").str("cekalg", cek).oct("key", zz);
            EXPECT_EQ(to_hex(kdf.derive(64, p)), to_hex(want)) << name << " " << cek;
            EXPECT_EQ(32u, kdf.size());
        }
    }
    // A duplicate carries the key-wrap algorithm's identifier and key
    // length along with the secret and digest.
    Kdf src("X942KDF");
    Params p;
    p.str("digest", "SHA256").str("cekalg", "AES-256-WRAP").oct("secret", zz);
    ASSERT_EQ(1, src.set(p));
    Kdf copy = src.dup();
    EXPECT_EQ(to_hex(copy.derive(64)), to_hex(want));
}

// Every optional element in its place and tag, with long-form lengths:
// OtherInfo for DES3-WRAP with a 200-byte partyUInfo, a partyVInfo, the
// 192 key bits and a suppPrivInfo.
TEST_F(X942kdf, OtherInfoWithEveryElement) {
    const Bytes zz = from_hex("0a0b0c0d");
    const Bytes partyu(200, 0x55);
    Bytes other = from_hex(
        "3081F8"
        "3013060B2A864886F70D0109100306040400000001"
        "A081CB0481C8");
    other.insert(other.end(), partyu.begin(), partyu.end());
    const Bytes tail = from_hex(
        "A1050403010203"
        "A2060404000000C0"
        "A3040402AABB");
    other.insert(other.end(), tail.begin(), tail.end());
    Bytes m = zz;
    m.insert(m.end(), other.begin(), other.end());
    Kdf kdf("X942KDF-ASN1");
    Params p;
    p.str("digest", "SHA256").str("cekalg", "DES3-WRAP").oct("secret", zz).oct("partyu-info", partyu);
    p.hex("partyv-info", "010203").hex("supp-privinfo", "aabb");
    Bytes want = sha256(m);
    want.resize(20);
    EXPECT_EQ(to_hex(kdf.derive(20, p)), to_hex(want));
}

TEST_F(X942kdf, SuppPubInfoSwitchesAndAliases) {
    const Bytes zz = from_hex("a0a1a2a3");
    auto base = [&](Params &p) { p.str("digest", "SHA256").str("cekalg", "AES-128-WRAP").oct("secret", zz); };

    // "supp-pubinfo", even empty, turns the key-length suppPubInfo off.
    Kdf keybits("X942KDF"), off("X942KDF");
    Params a, b;
    base(a);
    base(b);
    b.oct("supp-pubinfo", {});
    const Bytes with = keybits.derive(32, a), without = off.derive(32, b);
    ASSERT_FALSE(with.empty());
    ASSERT_FALSE(without.empty());
    EXPECT_NE(to_hex(with), to_hex(without));

    // "use-keybits" 1 in a later call turns it on again; a stored
    // suppPubInfo then conflicts with it.
    Kdf stored("X942KDF");
    Params c, on;
    base(c);
    c.hex("supp-pubinfo", "00000080");
    ASSERT_FALSE(stored.derive(32, c).empty());
    on.num("use-keybits", 1);
    int ok = 1;
    EXPECT_TRUE(stored.derive(32, on, &ok).empty());
    EXPECT_EQ(PROV_R_INVALID_PUBINFO, prov_reason());
    ERR_clear_all();

    // "ukm" and "partyu-info" are one setting, as are "key" and "secret";
    // an empty value in a later call keeps the stored one.
    Kdf u1("X942KDF"), u2("X942KDF");
    Params p1, p2, empty_secret;
    base(p1);
    base(p2);
    p1.hex("ukm", "5555");
    p2.hex("partyu-info", "5555");
    const Bytes x1 = u1.derive(32, p1);
    EXPECT_EQ(to_hex(x1), to_hex(u2.derive(32, p2)));
    empty_secret.oct("key", {});
    EXPECT_EQ(to_hex(u1.derive(32, empty_secret)), to_hex(x1));
    Params both;
    both.hex("ukm", "01").hex("partyu-info", "02");
    EXPECT_EQ(0, u1.set(both));
    EXPECT_EQ(PROV_R_REPEATED_PARAMETER, prov_reason());
}

TEST_F(X942kdf, RefusedParametersAndDerives) {
    struct Case {
        const char *what;
        void (*fill)(Params &);
        int reason;
    };
    const Case cases[] = {
        {"no secret", [](Params &p) { p.str("digest", "SHA256").str("cekalg", "AES-128-WRAP"); },
         PROV_R_MISSING_SECRET},
        {"no digest", [](Params &p) { p.hex("secret", "01").str("cekalg", "AES-128-WRAP"); },
         PROV_R_MISSING_MESSAGE_DIGEST},
        {"no cek", [](Params &p) { p.hex("secret", "01").str("digest", "SHA256"); }, PROV_R_MISSING_CEK_ALG},
        {"acvp-info with party info",
         [](Params &p) {
             p.hex("secret", "01").str("digest", "SHA256").str("cekalg", "AES-128-WRAP");
             p.hex("acvp-info", "0401aa").hex("partyv-info", "02");
         },
         PROV_R_INVALID_DATA},
        {"a cipher that wraps no keys", [](Params &p) { p.str("cekalg", "AES-128-CBC"); }, PROV_R_UNSUPPORTED_CEK_ALG},
    };
    for (const Case &k : cases) {
        ERR_clear_all();
        Kdf kdf("X942KDF");
        Params p;
        k.fill(p);
        int ok = 1;
        EXPECT_TRUE(kdf.derive(16, p, &ok).empty()) << k.what;
        EXPECT_EQ(0, ok) << k.what;
        EXPECT_EQ(k.reason, prov_reason()) << k.what;
    }
    // An extendable-output digest is refused by the KDF's own setter.
    ERR_clear_all();
    Kdf xof("X942KDF");
    Params shake;
    shake.str("digest", "SHAKE256");
    EXPECT_EQ(0, xof.set(shake));
    const char *func = nullptr;
    EXPECT_EQ(PROV_R_XOF_DIGESTS_NOT_ALLOWED, ERR_CODE_REASON(ERR_peek_newest_func(&func)));
    EXPECT_STREQ("x942kdf_set_ctx_params", func);
    // A length of 0 is a bad length; "size" without a digest reads 0 with
    // the reason raised and the call succeeding.
    ERR_clear_all();
    Kdf kdf("X942KDF");
    Params p;
    p.hex("secret", "01").str("digest", "SHA256").str("cekalg", "AES-128-WRAP");
    unsigned char byte = 0;
    EXPECT_EQ(0, EVP_KDF_derive(kdf.get(), &byte, 0, p.get()));
    EXPECT_EQ(PROV_R_BAD_LENGTH, prov_reason());
    ERR_clear_all();
    Kdf fresh("X942KDF");
    size_t v = 7;
    KVRL_PARAM ps[] = {KVRL_PARAM_make_size_t("size", &v), KVRL_PARAM_make_end()};
    EXPECT_EQ(1, EVP_KDF_CTX_get_params(fresh.get(), ps));
    EXPECT_EQ(0u, v);
    EXPECT_EQ(PROV_R_MISSING_MESSAGE_DIGEST, prov_reason());
}

}  // namespace
