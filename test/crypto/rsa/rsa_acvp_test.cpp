// NIST ACVP RSA vectors (ACVP-Server gen-val v1.1.0.38): signature
// verification (SigVer-FIPS186-5, and the signatures of SigGen-FIPS186-5
// verified with their public keys), the signature primitive (2.0) and the
// decryption primitive of SP 800-56B rev. 2.
#include "test/crypto/rsa/rsa_test_util.h"

#include <kovrel/objects.h>

namespace rsa_test {
namespace {

class RsaAcvp : public RsaTest {
  public:
    static Json load(const std::string &dir) {
        return Json::parse_file(kvrl_test::vector_path("acvp/" + dir + "/internalProjection.json"));
    }
    static Key key_from(const Json &o) {
        auto field = [&](const char *name) { return o.has(name) ? o[name].str() : std::string(); };
        return key_of(Parts{field("n"), field("e"), field("d"), field("p"), field("q"), field("dmp1"), field("dmq1"),
                            field("iqmp")});
    }

    // A signature of the group's scheme over msg: 1 valid, 0 not; -1 for a
    // scheme that is not built (PSS with a SHAKE mask, SHAKE digests, and
    // the randomized hashing of SP 800-106, which signs a message
    // randomized before it is hashed).
    static int verify(const Json &g, RSA *rsa, const Bytes &msg, const Bytes &sig) {
        const std::string hash = g["hashAlg"].str();
        if (hash.rfind("SHAKE", 0) == 0 || g["maskFunction"].str().rfind("shake", 0) == 0 ||
            (g.has("conformance") && g["conformance"].str() == "SP800-106")) {
            return -1;
        }
        Md md = digest(hash);
        EXPECT_NE(md, nullptr) << hash;
        const Bytes h = digest_of(md.get(), msg);
        if (g["sigType"].str() == "pkcs1v1.5") {
            const int ok = RSA_verify_digest(EVP_MD_get_type(md.get()), h.data(), static_cast<unsigned>(h.size()),
                                             sig.data(), static_cast<unsigned>(sig.size()), rsa);
            ERR_clear_all();
            return ok;
        }
        const int num = RSA_get_modulus_bytes(rsa);
        Bytes em(static_cast<size_t>(num));
        if (sig.size() != em.size() ||
            RSA_recover_with_public(num, sig.data(), em.data(), rsa, KVRL_RSA_PAD_NONE) != num) {
            ERR_clear_all();
            return 0;
        }
        const int ok = RSA_pss_verify_with_mgf1(rsa, h.data(), md.get(), md.get(), em.data(),
                                                static_cast<int>(g["saltLen"].integer()));
        ERR_clear_all();
        return ok;
    }
};

// Every signature of a set through verify(); all_valid: each must verify
// (the signature-generation sets), else as testPassed says.  Returns how
// many were checked.
size_t verify_set(const char *dir, bool all_valid) {
    const Json doc = RsaAcvp::load(dir);
    size_t checked = 0;
    for (const Json &g : doc["testGroups"].array()) {
        Key rsa = RsaAcvp::key_from(g);
        for (const Json &t : g["tests"].array()) {
            const int ok = RsaAcvp::verify(g, rsa.get(), t.hex("message"), t.hex("signature"));
            if (ok < 0) {
                continue;
            }
            EXPECT_EQ(ok == 1, all_valid || t["testPassed"].boolean())
                << "tgId " << g["tgId"].integer() << " tcId " << t["tcId"].integer() << " "
                << (t.has("reason") ? t["reason"].str() : "");
            ++checked;
        }
    }
    return checked;
}

TEST_F(RsaAcvp, SigVer) { EXPECT_GE(verify_set("RSA-SigVer-FIPS186-5", false), 50u); }

TEST_F(RsaAcvp, SigGenSignaturesVerify) { EXPECT_GE(verify_set("RSA-SigGen-FIPS186-5", true), 15u); }

// s = m^d mod n for m below n (standard and CRT keys); m at or above n is
// refused.
TEST_F(RsaAcvp, SignaturePrimitive) {
    const Json doc = load("RSA-SignaturePrimitive-2.0");
    for (const Json &g : doc["testGroups"].array()) {
        for (const Json &t : g["tests"].array()) {
            SCOPED_TRACE("tgId " + std::to_string(g["tgId"].integer()) + " tcId " +
                         std::to_string(t["tcId"].integer()));
            Key rsa = key_from(t);
            const int num = RSA_get_modulus_bytes(rsa.get());
            Bytes m = t.hex("message"), s(static_cast<size_t>(num));
            m.insert(m.begin(), static_cast<size_t>(num) - m.size(), 0x00);
            const int r = RSA_encrypt_with_private(num, m.data(), s.data(), rsa.get(), KVRL_RSA_PAD_NONE);
            if (t["testPassed"].boolean()) {
                ASSERT_EQ(r, num);
                EXPECT_EQ(hex_of(s), hex_of(t.hex("signature")));
                expect_no_error();
            } else {
                EXPECT_EQ(r, -1);
                expect_error(ERR_LIB_RSA, RSA_R_DATA_TOO_LARGE_FOR_MODULUS);
            }
        }
    }
}

// RSADP (SP 800-56B rev. 2 section 7.1.2): pt = ct^d mod n.  The primitive
// refuses ct at or above n; the range 1 < ct < n - 1 that RSADP demands of
// its input is its caller's check (the key-transport scheme's), applied
// here as that caller would.
TEST_F(RsaAcvp, DecryptionPrimitive) {
    const Json doc = load("RSA-DecryptionPrimitive-Sp800-56Br2");
    for (const Json &g : doc["testGroups"].array()) {
        for (const Json &t : g["tests"].array()) {
            SCOPED_TRACE("tgId " + std::to_string(g["tgId"].integer()) + " tcId " +
                         std::to_string(t["tcId"].integer()));
            Key rsa = key_from(t);
            const int num = RSA_get_modulus_bytes(rsa.get());
            const Bytes ct = t.hex("ct");
            Bn c = bn(t["ct"].str()), n_minus_1(BN_dup(RSA_get0_modulus(rsa.get())));
            ASSERT_EQ(BN_sub_word(n_minus_1.get(), 1), 1);
            const bool in_range = BN_cmp(c.get(), BN_value_one()) > 0 && BN_cmp(c.get(), n_minus_1.get()) < 0;
            Bytes pt(static_cast<size_t>(num));
            const int r = RSA_decrypt_with_private(static_cast<int>(ct.size()), ct.data(), pt.data(), rsa.get(),
                                                   KVRL_RSA_PAD_NONE);
            if (t["testPassed"].boolean()) {
                ASSERT_TRUE(in_range);
                ASSERT_EQ(r, num);
                Bytes want = t.hex("pt");
                want.insert(want.begin(), static_cast<size_t>(num) - want.size(), 0x00);
                EXPECT_EQ(hex_of(pt), hex_of(want));
                expect_no_error();
            } else {
                EXPECT_TRUE(!in_range || r == -1);
                if (BN_ucmp(c.get(), RSA_get0_modulus(rsa.get())) >= 0) {
                    EXPECT_EQ(r, -1);
                }
                ERR_clear_all();
            }
        }
    }
}

}  // namespace
}  // namespace rsa_test
