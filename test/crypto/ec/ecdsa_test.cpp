// ECDSA over EC keys: verification against Wycheproof (DER and IEEE P1363
// forms) and NIST ACVP SigVer and SigGen, key pairs against ACVP KeyGen and
// KeyVer, deterministic signatures against ACVP DetECDSA and RFC 6979,
// signing round trips with every nonce kind on prime and binary curves, and
// the entry points' edge cases.
#include "test/crypto/ec/ecdsa_support.h"

#include "crypto/ec/ec_local.h"
#include "internal/deterministic_nonce.h"

#include <functional>
#include <map>

namespace {

using namespace ec_test;

class Ecdsa : public EcTest {};

// Wycheproof curve names to NIDs.
int wycheproof_nid(const std::string &curve) {
    static const std::map<std::string, int> kNids = {
        {"secp160k1", 708},       {"secp160r1", 709},   {"secp192k1", 711},       {"secp192r1", kP192},
        {"secp224k1", 712},       {"secp224r1", kP224}, {"secp256r1", kP256},     {"secp256k1", kSecp256k1},
        {"secp384r1", kP384},     {"secp521r1", kP521}, {"brainpoolP256r1", 927}, {"brainpoolP320r1", 929},
        {"brainpoolP512r1", 933},
    };
    const auto it = kNids.find(curve);
    EXPECT_NE(it, kNids.end()) << curve;
    return it != kNids.end() ? it->second : 0;
}

// ACVP curve and digest names.
int acvp_nid(const std::string &curve) {
    static const std::map<std::string, int> kNids = {
        {"P-192", kP192}, {"P-224", kP224}, {"P-256", kP256}, {"P-384", kP384}, {"P-521", kP521},
        {"K-233", 726},   {"B-233", 727},   {"K-283", 729},   {"B-283", 730},   {"K-409", 731},
        {"B-409", 732},   {"K-571", 733},   {"B-571", 734}};
    return kNids.at(curve);
}
std::string acvp_digest(const std::string &alg) {
    static const std::map<std::string, std::string> kNames = {
        {"SHA2-224", "SHA224"},   {"SHA2-256", "SHA256"},         {"SHA2-384", "SHA384"},
        {"SHA2-512", "SHA512"},   {"SHA2-512/224", "SHA512-224"}, {"SHA2-512/256", "SHA512-256"},
        {"SHA3-224", "SHA3-224"}, {"SHA3-256", "SHA3-256"},       {"SHA3-384", "SHA3-384"},
        {"SHA3-512", "SHA3-512"}, {"SHAKE-128", "SHAKE128"},      {"SHAKE-256", "SHAKE256"},
    };
    return kNames.at(alg);
}

// ---------------------------------------------------------------------------
// Wycheproof: one test per file.  DER signatures go through ECDSA_verify,
// which refuses any encoding but DER with -1; P1363 ones (r || s, each of
// the order's length) through ECDSA_do_verify.
class EcdsaWycheproof : public Ecdsa, public ::testing::WithParamInterface<const char *> {};

TEST_P(EcdsaWycheproof, Verification) {
    const std::string file = GetParam();
    const bool p1363 = file.find("p1363") != std::string::npos;
    const Json doc = Json::parse_file(kvrl_test::vector_path("wycheproof/" + file + ".json"));
    int cases = 0;
    for (const Json &tg : doc["testGroups"].array()) {
        const Json &k = tg["publicKey"];
        Key key = key_of(wycheproof_nid(k["curve"].str()), "", k["wx"].str(), k["wy"].str());
        ASSERT_NE(key, nullptr) << k["curve"].str();
        const size_t nbytes =
            static_cast<size_t>(BN_num_bytes(EC_GROUP_get0_order_bn(EC_KEY_get0_curve_group(key.get()))));
        for (const Json &t : tg["tests"].array()) {
            const Bytes sig = t.hex("sig"), dg = digest(tg["sha"].str(), t.hex("msg"));
            int got;
            if (!p1363) {
                got = ECDSA_verify(0, dg.data(), static_cast<int>(dg.size()), sig.data(), static_cast<int>(sig.size()),
                                   key.get());
            } else if (sig.size() != 2 * nbytes) {
                got = -1;
            } else {
                Sig v(ECDSA_SIG_VALUE_create());
                ASSERT_EQ(1, ECDSA_SIG_VALUE_set0(v.get(), BN_bin2bn(sig.data(), static_cast<int>(nbytes), nullptr),
                                                  BN_bin2bn(sig.data() + nbytes, static_cast<int>(nbytes), nullptr)));
                got = ECDSA_do_verify(dg.data(), static_cast<int>(dg.size()), v.get(), key.get());
            }
            const std::string result = t["result"].str();
            if (result == "valid") {
                EXPECT_EQ(got, 1) << "tcId " << t["tcId"].integer() << " " << t["comment"].str();
            } else if (result == "invalid") {
                EXPECT_NE(got, 1) << "tcId " << t["tcId"].integer() << " " << t["comment"].str();
            }
            ERR_clear_all();
            ++cases;
        }
    }
    EXPECT_EQ(cases, doc["numberOfTests"].integer());
}

INSTANTIATE_TEST_SUITE_P(Files, EcdsaWycheproof,
                         ::testing::Values("ecdsa_secp160k1_sha256_test", "ecdsa_secp192r1_sha256_test",
                                           "ecdsa_secp224r1_sha224_test", "ecdsa_secp256r1_sha256_test",
                                           "ecdsa_secp256k1_sha256_test", "ecdsa_secp384r1_sha384_test",
                                           "ecdsa_brainpoolP256r1_sha256_test", "ecdsa_brainpoolP320r1_sha384_test",
                                           "ecdsa_secp256r1_sha256_p1363_test", "ecdsa_secp521r1_sha512_p1363_test"),
                         [](const auto &info) { return std::string(info.param); });

// ACVP SigVer: component groups give the digest itself as the message.
// The SHAKE groups are left out: their valid signatures are not over the
// message taken as the digest, and their digest length is not stated.
TEST_F(Ecdsa, AcvpSigVer) {
    const Json doc = Json::parse_file(kvrl_test::vector_path("acvp/ECDSA-SigVer-FIPS186-5.json"));
    int cases = 0;
    for (const Json &tg : doc["testGroups"].array()) {
        if (tg["hashAlg"].str().rfind("SHAKE", 0) == 0) {
            continue;
        }
        const int nid = acvp_nid(tg["curve"].str());
        const std::string md = acvp_digest(tg["hashAlg"].str());
        const bool component = tg["componentTest"].boolean();
        for (const Json &t : tg["tests"].array()) {
            Key key = key_of(nid, "", t["qx"].str(), t["qy"].str());
            if (key == nullptr) {
                // A public point off the curve: the key cannot be made.
                EXPECT_FALSE(t["testPassed"].boolean()) << t["tcId"].integer();
                ERR_clear_all();
                continue;
            }
            const Bytes dg = component ? t.hex("message") : digest(md, t.hex("message"));
            Sig v(ECDSA_SIG_VALUE_create());
            ASSERT_EQ(1, ECDSA_SIG_VALUE_set0(v.get(), hex(t["r"].str()).release(), hex(t["s"].str()).release()));
            const int got = ECDSA_do_verify(dg.data(), static_cast<int>(dg.size()), v.get(), key.get());
            EXPECT_EQ(got == 1, t["testPassed"].boolean())
                << "tcId " << t["tcId"].integer() << " " << t["reason"].str();
            ERR_clear_all();
            ++cases;
        }
    }
    EXPECT_GT(cases, 100);
}

// ACVP SigGen (the first case of each SHA-2 and SHA-3 group on the prime
// curves, of the SHA2-256 groups on the binary ones; no randomized-hashing
// or SHAKE groups, as in SigVer): the server's signature of each message
// verifies under the group's key, and so does ours of the same digest.
TEST_F(Ecdsa, AcvpSigGen) {
    const Json doc = Json::parse_file(kvrl_test::vector_path("acvp/ECDSA-SigGen-FIPS186-5.json"));
    int cases = 0;
    for (const Json &tg : doc["testGroups"].array()) {
        ASSERT_FALSE(tg.has("conformance") || tg["hashAlg"].str().rfind("SHAKE", 0) == 0);
        Key key = key_of(acvp_nid(tg["curve"].str()), tg["d"].str(), tg["qx"].str(), tg["qy"].str());
        ASSERT_NE(key, nullptr) << tg["curve"].str();
        for (const Json &t : tg["tests"].array()) {
            SCOPED_TRACE("tcId " + std::to_string(t["tcId"].integer()) + " " + tg["curve"].str() + " " +
                         tg["hashAlg"].str());
            const Bytes dg = digest(acvp_digest(tg["hashAlg"].str()), t.hex("message"));
            const int dlen = static_cast<int>(dg.size());
            Sig theirs(ECDSA_SIG_VALUE_create());
            ASSERT_EQ(1, ECDSA_SIG_VALUE_set0(theirs.get(), hex(t["r"].str()).release(), hex(t["s"].str()).release()));
            EXPECT_EQ(1, ECDSA_do_verify(dg.data(), dlen, theirs.get(), key.get()));
            Sig ours(ECDSA_do_sign_nosetup(dg.data(), dlen, key.get()));
            ASSERT_NE(ours, nullptr);
            EXPECT_EQ(1, ECDSA_do_verify(dg.data(), dlen, ours.get(), key.get()));
            ++cases;
        }
    }
    EXPECT_EQ(cases, 48);
}

// ACVP KeyGen: the public point of each private scalar (the server's
// secret-generation mode decides only how d was drawn).
TEST_F(Ecdsa, AcvpKeyGen) {
    const Json doc = Json::parse_file(kvrl_test::vector_path("acvp/ECDSA-KeyGen-FIPS186-5.json"));
    int cases = 0;
    for (const Json &tg : doc["testGroups"].array()) {
        const int nid = acvp_nid(tg["curve"].str());
        for (const Json &t : tg["tests"].array()) {
            SCOPED_TRACE(t["tcId"].integer());
            Key key = key_of(nid, t["d"].str(), "", "");
            ASSERT_NE(key, nullptr);
            Point q(EC_POINT_new(EC_KEY_get0_curve_group(key.get())));
            ASSERT_EQ(1, EC_KEY_store_public_point(key.get(), q.get()));
            ASSERT_EQ(1, EC_KEY_compute_public_from_private(key.get()));
            EXPECT_EQ(hex_of_point_x(key.get()), norm(t["qx"].str()));
            EXPECT_EQ(hex_of_point_y(key.get()), norm(t["qy"].str()));
            EXPECT_EQ(1, EC_KEY_check_key(key.get()));
            ++cases;
        }
    }
    EXPECT_EQ(cases, 24);
}

// ACVP KeyVer: a public point is valid when the key's affine setter takes
// it (a coordinate outside the field is refused there; the point setter
// takes p + x for x, as the field arithmetic reduces it) and it passes the
// full public-key check.  The invalid ones lie off the curve or have a
// coordinate outside the field.
TEST_F(Ecdsa, AcvpKeyVer) {
    const Json doc = Json::parse_file(kvrl_test::vector_path("acvp/ECDSA-KeyVer-FIPS186-5.json"));
    int valid = 0, invalid = 0;
    for (const Json &tg : doc["testGroups"].array()) {
        const int nid = acvp_nid(tg["curve"].str());
        for (const Json &t : tg["tests"].array()) {
            SCOPED_TRACE("tcId " + std::to_string(t["tcId"].integer()) + " " + t["reason"].str());
            Key key(EC_KEY_for_curve_nid(nid));
            ASSERT_NE(key, nullptr);
            const bool accepted = EC_KEY_set_public_key_affine_coordinates(key.get(), hex(t["qx"].str()).get(),
                                                                           hex(t["qy"].str()).get()) == 1 &&
                                  kvrl_ec_key_public_check(key.get(), nullptr) == 1;
            EXPECT_EQ(accepted, t["testPassed"].boolean());
            ++(accepted ? valid : invalid);
            ERR_clear_all();
        }
    }
    EXPECT_EQ(valid, 5);
    EXPECT_EQ(invalid, 10);
}

// ACVP DetECDSA: the RFC 6979 signature of each message, by name of the
// digest the nonce's HMAC uses.  Left out: the randomized-hashing groups
// (SP 800-106), and the groups whose digest is shorter than the order, on
// which the server's nonces are not RFC 6979's (RFC 6979's own example of
// a short digest, in Rfc6979P256, holds).
TEST_F(Ecdsa, AcvpDeterministic) {
    const Json doc = Json::parse_file(kvrl_test::vector_path("acvp/DetECDSA-SigGen-FIPS186-5.json"));
    int cases = 0;
    for (const Json &tg : doc["testGroups"].array()) {
        if (tg.has("conformance")) {
            continue;
        }
        const std::string md = acvp_digest(tg["hashAlg"].str());
        Key key = key_of(acvp_nid(tg["curve"].str()), tg["d"].str(), tg["qx"].str(), tg["qy"].str());
        ASSERT_NE(key, nullptr);
        const int order_bits = BN_num_bits(EC_GROUP_get0_order_bn(EC_KEY_get0_curve_group(key.get())));
        for (const Json &t : tg["tests"].array()) {
            const Bytes dg = digest(md, t.hex("message"));
            if (8 * static_cast<int>(dg.size()) < order_bits) {
                break;
            }
            unsigned char der[160];
            unsigned int len = 0;
            ASSERT_EQ(1, kvrl_ecdsa_deterministic_sign(dg.data(), static_cast<int>(dg.size()), der, &len, key.get(),
                                                       KVRL_ECDSA_NONCE_DETERMINISTIC, md.c_str(), nullptr, nullptr))
                << t["tcId"].integer();
            const auto [r, s] = rs_of(der, len);
            EXPECT_EQ(r, norm(t["r"].str())) << "tcId " << t["tcId"].integer();
            EXPECT_EQ(s, norm(t["s"].str())) << "tcId " << t["tcId"].integer();
            ++cases;
        }
    }
    EXPECT_GT(cases, 100);
}

// RFC 6979 appendix A.2.5: P-256 with SHA-256, "sample" and "test", and
// the nonce of SHA-224, "sample".
TEST_F(Ecdsa, Rfc6979P256) {
    Key key = key_of(kP256, "C9AFA9D845BA75166B5C215767B1D6934E50C3DB36E89B127B8A622B120F6721",
                     "60FED4BA255A9D31C961EB74C6356D68C049B8923B61FA6CE669622E60F29FB6",
                     "7903FE1008B8BC99A41AE9E95628BC64F2F1B20C2D7E9F5177A3C294D4462299");
    ASSERT_NE(key, nullptr);
    struct Case {
        const char *msg, *r, *s;
    };
    const Case cases[] = {
        {"sample", "EFD48B2AACB6A8FD1140DD9CD45E81D69D2C877B56AAF991C34D0EA84EAF3716",
         "F7CB1C942D657C41D436C7A1B6E29F65F3E900DBB9AFF4064DC4AB2F843ACDA8"},
        {"test", "F1ABB023518351CD71D881567B1EA663ED3EFCF6C5132B354F28D3B0B7D38367",
         "19F4113742A2B14BD25926B49C649155F267E60D3814B4C0CC84250E46F0083"},
    };
    // The nonce of a digest shorter than the order: SHA-224("sample").
    Bn k(BN_new());
    const Bytes short_dg = digest("SHA224", Bytes{'s', 'a', 'm', 'p', 'l', 'e'});
    ASSERT_EQ(1, kvrl_gen_deterministic_nonce(k.get(), EC_GROUP_get0_order_bn(EC_KEY_get0_curve_group(key.get())),
                                              EC_KEY_get0_private_bn(key.get()), short_dg.data(), short_dg.size(),
                                              "SHA224", nullptr, nullptr));
    bn_correct_top(k.get());
    EXPECT_EQ(hex_of(k.get()), "103F90EE9DC52E5E7FB5132B7033C63066D194321491862059967C715985D473");
    for (const Case &c : cases) {
        const Bytes dg = digest("SHA256", Bytes(c.msg, c.msg + std::strlen(c.msg)));
        unsigned char der[80];
        unsigned int len = 0;
        ASSERT_EQ(1, kvrl_ecdsa_deterministic_sign(dg.data(), static_cast<int>(dg.size()), der, &len, key.get(),
                                                   KVRL_ECDSA_NONCE_DETERMINISTIC, "SHA256", nullptr, nullptr));
        const auto [r, s] = rs_of(der, len);
        EXPECT_EQ(r, norm(c.r)) << c.msg;
        EXPECT_EQ(s, norm(c.s)) << c.msg;
        EXPECT_EQ(1, ECDSA_verify(0, dg.data(), static_cast<int>(dg.size()), der, static_cast<int>(len), key.get()));
    }
}

// ---------------------------------------------------------------------------
// Signing round trips: a random key on prime and binary curves, the three
// ways of signing, a tampered digest and signature.
class EcdsaCurves : public Ecdsa, public ::testing::WithParamInterface<int> {};

TEST_P(EcdsaCurves, SignAndVerify) {
    Key key = generated_key(GetParam());
    ASSERT_NE(key, nullptr);
    Bytes dg(64);
    for (size_t i = 0; i < dg.size(); ++i) {
        dg[i] = static_cast<uint8_t>(0xA5 ^ i);
    }
    const int dlen = 48;
    // Random set-up values, hedged nonce, deterministic nonce.
    BIGNUM *kinv = nullptr, *r = nullptr;
    ASSERT_EQ(1, ECDSA_sign_setup(key.get(), nullptr, &kinv, &r));
    std::vector<Bytes> sigs;
    for (int how = 0; how < 3; ++how) {
        unsigned char der[160];
        unsigned int len = sizeof der;
        int ok;
        if (how == 0) {
            ok = ECDSA_sign_ex(0, dg.data(), dlen, der, &len, kinv, r, key.get());
        } else if (how == 1) {
            ok = ECDSA_sign_nosetup(0, dg.data(), dlen, der, &len, key.get());
        } else {
            ok = kvrl_ecdsa_deterministic_sign(dg.data(), dlen, der, &len, key.get(), KVRL_ECDSA_NONCE_DETERMINISTIC,
                                               "SHA256", nullptr, nullptr);
        }
        ASSERT_EQ(ok, 1) << how;
        ASSERT_LE(static_cast<int>(len), ECDSA_sig_max_der_size(key.get()));
        EXPECT_EQ(1, ECDSA_verify(0, dg.data(), dlen, der, static_cast<int>(len), key.get())) << how;
        Bytes other = dg;
        other[0] ^= 1;
        EXPECT_EQ(0, ECDSA_verify(0, other.data(), dlen, der, static_cast<int>(len), key.get())) << how;
        Bytes bent(der, der + len);
        bent[len - 1] ^= 0x10;
        EXPECT_EQ(0, ECDSA_verify(0, dg.data(), dlen, bent.data(), static_cast<int>(len), key.get())) << how;
        sigs.emplace_back(der, der + len);
    }
    BN_clear_free(kinv);
    BN_free(r);
    // The hedged nonce is new each time; the deterministic one is not.
    unsigned char der[160];
    unsigned int len = 0;
    ASSERT_EQ(1, ECDSA_sign_nosetup(0, dg.data(), dlen, der, &len, key.get()));
    EXPECT_NE(Bytes(der, der + len), sigs[1]);
    ASSERT_EQ(1, kvrl_ecdsa_deterministic_sign(dg.data(), dlen, der, &len, key.get(), KVRL_ECDSA_NONCE_DETERMINISTIC,
                                               "SHA256", nullptr, nullptr));
    EXPECT_EQ(Bytes(der, der + len), sigs[2]);
    // A hedged deterministic-entry signature (any other nonce type).
    ASSERT_EQ(1, kvrl_ecdsa_deterministic_sign(dg.data(), dlen, der, &len, key.get(), KVRL_ECDSA_NONCE_HEDGED, "SHA256",
                                               nullptr, nullptr));
    EXPECT_EQ(1, ECDSA_verify(0, dg.data(), dlen, der, static_cast<int>(len), key.get()));
}

INSTANTIATE_TEST_SUITE_P(Curves, EcdsaCurves,
                         ::testing::Values(kP256, kP384, kP521, kSecp256k1, kBrainpoolP320r1, kSecp160r1, kSect163k1,
                                           kSect283r1),
                         [](const auto &info) { return "nid" + std::to_string(info.param); });

// The long digest is cut to the order's length: a 64-byte digest signs as
// its first 32 bytes on P-256, with the deterministic nonce too; on P-521
// a 66-byte digest is shifted right by 7 bits.
TEST_F(Ecdsa, DigestTruncation) {
    Key key = generated_key(kP256);
    ASSERT_NE(key, nullptr);
    Bytes dg(64, 0x5C);
    dg[40] = 0x01;
    unsigned char a[80], b[80];
    unsigned int alen = 0, blen = 0;
    ASSERT_EQ(1, kvrl_ecdsa_deterministic_sign(dg.data(), 64, a, &alen, key.get(), KVRL_ECDSA_NONCE_DETERMINISTIC,
                                               "SHA256", nullptr, nullptr));
    ASSERT_EQ(1, kvrl_ecdsa_deterministic_sign(dg.data(), 32, b, &blen, key.get(), KVRL_ECDSA_NONCE_DETERMINISTIC,
                                               "SHA256", nullptr, nullptr));
    EXPECT_EQ(Bytes(a, a + alen), Bytes(b, b + blen));
    EXPECT_EQ(1, ECDSA_verify(0, dg.data(), 32, a, static_cast<int>(alen), key.get()));

    Key big = generated_key(kP521);
    ASSERT_NE(big, nullptr);
    Bytes d66(66, 0), d65(65, 0);
    d66[1] = 0x80;  // 2^519, shifted right by 7 bits: 2^512
    d65[0] = 0x01;  // 2^512 in 65 bytes, which are taken whole
    unsigned char der[160];
    unsigned int len = 0;
    ASSERT_EQ(1, ECDSA_sign_nosetup(0, d66.data(), 66, der, &len, big.get()));
    EXPECT_EQ(1, ECDSA_verify(0, d66.data(), 66, der, static_cast<int>(len), big.get()));
    EXPECT_EQ(1, ECDSA_verify(0, d65.data(), 65, der, static_cast<int>(len), big.get()));
}

// The entry points' errors and edge values.
TEST_F(Ecdsa, EntryPoints) {
    Key key = generated_key(kP256);
    ASSERT_NE(key, nullptr);
    const Bytes dg(32, 0x33);
    // The size query signs nothing: the largest DER signature, 72 bytes.
    unsigned int len = 0;
    EXPECT_EQ(1, ECDSA_sign_ex(0, dg.data(), 32, nullptr, &len, nullptr, nullptr, key.get()));
    EXPECT_EQ(len, 72u);
    EXPECT_EQ(ECDSA_sig_max_der_size(key.get()), 72);
    EXPECT_EQ(ECDSA_sig_max_der_size(nullptr), 0);

    unsigned char der[80];
    ASSERT_EQ(1, ECDSA_sign_nosetup(0, dg.data(), 32, der, &len, key.get()));
    // Trailing bytes and a non-minimal INTEGER: -1, not 0.
    Bytes longer(der, der + len);
    longer.push_back(0);
    EXPECT_EQ(-1, ECDSA_verify(0, dg.data(), 32, longer.data(), static_cast<int>(longer.size()), key.get()));
    Bytes padded = {0x30, static_cast<uint8_t>(der[1] + 1), 0x02, static_cast<uint8_t>(der[3] + 1), 0x00};
    for (unsigned int i = 4; i < len; ++i) {
        padded.push_back(der[i]);
    }
    EXPECT_EQ(-1, ECDSA_verify(0, dg.data(), 32, padded.data(), static_cast<int>(padded.size()), key.get()));
    ERR_clear_all();

    // r = n and s = 0: 0 with "bad signature".
    const BIGNUM *n = EC_GROUP_get0_order_bn(EC_KEY_get0_curve_group(key.get()));
    Sig v(ECDSA_SIG_VALUE_create());
    ASSERT_EQ(1, ECDSA_SIG_VALUE_set0(v.get(), BN_dup(n), word(1).release()));
    EXPECT_EQ(0, ECDSA_do_verify(dg.data(), 32, v.get(), key.get()));
    expect_error(ERR_LIB_EC, EC_R_BAD_SIGNATURE);
    ASSERT_EQ(1, ECDSA_SIG_VALUE_set0(v.get(), word(1).release(), word(0).release()));
    EXPECT_EQ(0, ECDSA_do_verify(dg.data(), 32, v.get(), key.get()));
    expect_error(ERR_LIB_EC, EC_R_BAD_SIGNATURE);

    // Set-up values that give s = 0 (m = -r d mod n with r = k^-1 = 1)
    // are not retried.
    Bn m(BN_new());
    ASSERT_EQ(1, BN_sub(m.get(), n, EC_KEY_get0_private_bn(key.get())));
    Bytes zero_s(32);
    ASSERT_EQ(32, BN_bn2binpad(m.get(), zero_s.data(), 32));
    Bn one = word(1);
    EXPECT_EQ(nullptr, ECDSA_do_sign_ex(zero_s.data(), 32, one.get(), one.get(), key.get()));
    expect_error(ERR_LIB_EC, EC_R_NEED_NEW_SETUP_VALUES);

    // Deterministic signing needs a buffer and a digest name.
    EXPECT_EQ(0, kvrl_ecdsa_deterministic_sign(dg.data(), 32, nullptr, &len, key.get(), 1, "SHA256", nullptr, nullptr));
    expect_error(ERR_LIB_EC, ERR_R_PASSED_NULL_PARAMETER);
    EXPECT_EQ(0, kvrl_ecdsa_deterministic_sign(dg.data(), 32, der, &len, key.get(), 1, nullptr, nullptr, nullptr));
    expect_error(ERR_LIB_EC, EC_R_INVALID_DIGEST);

    // A public key alone cannot sign.
    Key pub = key_of(kP256, "", hex_of_point_x(key.get()), hex_of_point_y(key.get()));
    ASSERT_NE(pub, nullptr);
    EXPECT_EQ(0, ECDSA_sign_nosetup(0, dg.data(), 32, der, &len, pub.get()));
    expect_error(ERR_LIB_EC, EC_R_MISSING_PRIVATE_KEY);
    EXPECT_EQ(1, ECDSA_verify(0, dg.data(), 32, der, 0, pub.get()) == -1 ? 1 : 0);
    ERR_clear_all();
}

// Each step's refusal names that step: the shared nonce set-up, signing
// and verification.
TEST_F(Ecdsa, RefusalsNameTheirStep) {
    Key key = generated_key(kP256);
    ASSERT_NE(key, nullptr);
    Key pub = key_of(kP256, "", hex_of_point_x(key.get()), hex_of_point_y(key.get()));
    ASSERT_NE(pub, nullptr);
    const Bytes dg(32, 0x33);
    Sig zero_r(ECDSA_SIG_VALUE_create());
    ASSERT_EQ(1, ECDSA_SIG_VALUE_set0(zero_r.get(), word(0).release(), word(1).release()));
    const struct {
        const char *what;
        std::function<bool()> refused;
        int reason;
        const char *by;
    } cases[] = {
        {"set-up without a private key",
         [&] {
             BIGNUM *kinv = nullptr, *r = nullptr;
             return ECDSA_sign_setup(pub.get(), nullptr, &kinv, &r) == 0 && kinv == nullptr && r == nullptr;
         },
         EC_R_MISSING_PRIVATE_KEY, "ecdsa_sign_setup"},
        {"deterministic signing without a private key",
         [&] {
             unsigned char der[80];
             unsigned int len = 0;
             return kvrl_ecdsa_deterministic_sign(dg.data(), 32, der, &len, pub.get(), 1, "SHA256", nullptr, nullptr) ==
                    0;
         },
         EC_R_MISSING_PRIVATE_KEY, "ecdsa_sign_setup"},
        {"signing without a private key",
         [&] { return Sig(ECDSA_do_sign_ex(dg.data(), 32, nullptr, nullptr, pub.get())) == nullptr; },
         EC_R_MISSING_PRIVATE_KEY, "kvrl_ecdsa_simple_sign_sig"},
        {"r = 0", [&] { return ECDSA_do_verify(dg.data(), 32, zero_r.get(), key.get()) == 0; }, EC_R_BAD_SIGNATURE,
         "kvrl_ecdsa_simple_verify_sig"},
    };
    for (const auto &c : cases) {
        ERR_clear_all();
        EXPECT_TRUE(c.refused()) << c.what;
        const char *file = nullptr, *func = nullptr, *data = nullptr;
        int line = 0, flags = 0;
        const uint32_t code = ERR_peek_oldest_full(&file, &line, &func, &data, &flags);
        EXPECT_EQ(ERR_CODE_LIB(code), ERR_LIB_EC) << c.what;
        EXPECT_EQ(ERR_CODE_REASON(code), c.reason) << c.what;
        EXPECT_STREQ(func, c.by) << c.what;
    }
    ERR_clear_all();
}

// A curve whose order has fewer than 64 bits cannot sign, and its set-up
// records no error.
TEST_F(Ecdsa, SmallOrderRefused) {
    // y^2 = x^3 + 2x + 3 over p = 2^61 - 1 would need its order; instead
    // the generator of secp112r1 is given a made-up 61-bit order, which
    // only the size test looks at before it fails.
    Key key = generated_key(kSecp112r1);
    ASSERT_NE(key, nullptr);
    Group g(EC_GROUP_duplicate(EC_KEY_get0_curve_group(key.get())));
    Bn small = hex("1FFFFFFFFFFFFFFF");
    ASSERT_EQ(1, EC_GROUP_set_generator(g.get(), EC_GROUP_get0_generator_point(g.get()), small.get(), nullptr));
    Key k2(EC_KEY_create());
    ASSERT_EQ(1, EC_KEY_assign_group(k2.get(), g.get()));
    Bn d = word(5);
    ASSERT_EQ(1, EC_KEY_store_private_bn(k2.get(), d.get()));
    ERR_clear_all();
    BIGNUM *kinv = nullptr, *r = nullptr;
    EXPECT_EQ(0, ECDSA_sign_setup(k2.get(), nullptr, &kinv, &r));
    EXPECT_EQ(ERR_peek_oldest_code(), 0u);
    unsigned char der[80];
    unsigned int len = 0;
    EXPECT_EQ(0, ECDSA_sign_nosetup(0, Bytes(8, 1).data(), 8, der, &len, k2.get()));
    ERR_clear_all();
}

}  // namespace

// ---------------------------------------------------------------------------
// Verification's corner cases, reached by building the signature from the
// scalars the verifier will find: for chosen u1, u2 and a key Q, R = u1 G +
// u2 Q (by the general multiplication), r = x(R) mod n, s = r / u2 and the
// digest m = u1 s.  The cases: u1 = 0, u1 + u2 d = 0 (R at infinity), Q =
// G and Q = -G (the two partial sums equal or opposite), the largest
// scalars, and R with x(R) >= n, reached by a key Q = R - u1 G.
class EcdsaEdges : public Ecdsa, public ::testing::WithParamInterface<int> {};

TEST_P(EcdsaEdges, ChosenScalars) {
    const Group g = named(GetParam());
    const BIGNUM *n = EC_GROUP_get0_order_bn(g.get());
    const int nbits = BN_num_bits(n);
    // A number given as a small integer k, or n - k for negative k.
    const auto num = [&](long k) {
        Bn v = word(static_cast<BN_ULONG>(k < 0 ? -k : k));
        if (k < 0) {
            EXPECT_EQ(1, BN_sub(v.get(), n, v.get()));
        }
        return v;
    };
    // R with x(R) > n (r = x(R) - n is not zero): the first such x on the
    // curve.
    Point high(EC_POINT_new(g.get()));
    {
        Bn x(BN_dup(n));
        ASSERT_EQ(1, BN_add_word(x.get(), 1));
        while (EC_POINT_set_compressed_coordinates(g.get(), high.get(), x.get(), 0, ctx()) != 1) {
            ERR_clear_all();
            ASSERT_EQ(1, BN_add_word(x.get(), 1));
        }
    }
    struct Case {
        const char *name;
        long d;  // Q = d G; 0 for Q = R_high - u1 G
        long u1, u2;
        bool valid;
    };
    const Case kCases[] = {
        {"u1 zero", 7, 0, 3, true},
        {"u1 one", 7, 1, 1, true},
        {"infinity", 3, 6, -2, false},
        {"Q = G, equal sums", 1, 5, 5, true},
        {"Q = -G, opposite sums", -1, 5, 5, false},
        {"Q = -G, even u1", -1, 4, 9, true},
        {"largest scalars", -3, -1, -1, true},
        {"x(R) >= n", 0, 5, 1, true},
        {"x(R) >= n, u1 zero", 0, 0, 1, true},
    };
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.name);
        const Bn u1 = num(c.u1), u2 = num(c.u2);
        Point q(EC_POINT_new(g.get())), r_point(EC_POINT_new(g.get()));
        if (c.d != 0) {
            const Bn d = num(c.d);
            ASSERT_EQ(1, EC_POINT_mul(g.get(), q.get(), d.get(), nullptr, nullptr, ctx()));
        } else {
            ASSERT_EQ(1, EC_POINT_mul(g.get(), q.get(), u1.get(), nullptr, nullptr, ctx()));
            ASSERT_EQ(1, EC_POINT_invert(g.get(), q.get(), ctx()));
            ASSERT_EQ(1, EC_POINT_add(g.get(), q.get(), q.get(), high.get(), ctx()));
        }
        ASSERT_EQ(1, EC_POINT_mul(g.get(), r_point.get(), u1.get(), q.get(), u2.get(), ctx()));
        EXPECT_EQ(c.valid, EC_POINT_is_at_infinity(g.get(), r_point.get()) == 0);
        Bn r(BN_new()), s(BN_new()), m(BN_new()), inv(BN_new());
        if (c.valid) {
            ASSERT_EQ(1, EC_POINT_get_affine_coordinates(g.get(), r_point.get(), r.get(), nullptr, ctx()));
            if (c.d == 0) {
                EXPECT_GT(BN_cmp(r.get(), n), 0);
            }
            ASSERT_EQ(1, BN_nnmod(r.get(), r.get(), n, ctx()));
        } else {
            ASSERT_EQ(1, BN_set_word(r.get(), 12345));
        }
        ASSERT_NE(nullptr, BN_mod_inverse(inv.get(), u2.get(), n, ctx()));
        ASSERT_EQ(1, BN_mod_mul(s.get(), r.get(), inv.get(), n, ctx()));
        ASSERT_EQ(1, BN_mod_mul(m.get(), u1.get(), s.get(), n, ctx()));
        // The digest: m in the order's bytes, shifted up where n's bits do
        // not fill them (the verifier shifts it back).
        const int len = (nbits + 7) / 8;
        ASSERT_EQ(1, BN_lshift(m.get(), m.get(), 8 * len - nbits));
        Bytes dg(static_cast<size_t>(len));
        ASSERT_EQ(len, BN_bn2binpad(m.get(), dg.data(), len));
        Key key(EC_KEY_for_curve_nid(GetParam()));
        ASSERT_EQ(1, EC_KEY_store_public_point(key.get(), q.get()));
        Sig sig(ECDSA_SIG_VALUE_create());
        ASSERT_EQ(1, ECDSA_SIG_VALUE_set0(sig.get(), BN_dup(r.get()), BN_dup(s.get())));
        EXPECT_EQ(c.valid ? 1 : 0, ECDSA_do_verify(dg.data(), len, sig.get(), key.get()));
        // Off by one in r, or in the digest: never valid.
        Sig other(ECDSA_SIG_VALUE_create());
        Bn r1(BN_dup(r.get()));
        ASSERT_EQ(1, BN_add_word(r1.get(), 1));
        ASSERT_EQ(1, ECDSA_SIG_VALUE_set0(other.get(), r1.release(), BN_dup(s.get())));
        EXPECT_EQ(0, ECDSA_do_verify(dg.data(), len, other.get(), key.get()));
        dg[static_cast<size_t>(len) - 1] ^= 0x80;
        EXPECT_EQ(0, ECDSA_do_verify(dg.data(), len, sig.get(), key.get()));
        ERR_clear_all();
    }
}

INSTANTIATE_TEST_SUITE_P(Curves, EcdsaEdges, ::testing::Values(kP224, kP256, kP384, kP521, kSm2, kSecp256k1),
                         [](const auto &info) { return "nid" + std::to_string(info.param); });
