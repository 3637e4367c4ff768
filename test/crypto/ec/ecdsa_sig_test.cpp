// The ECDSA signature value and its DER form, and the X9.63 key derivation
// that ECDH and SM2 encryption run (against NIST ACVP's ANSI X9.63 KDF
// vectors).
#include "test/crypto/ec/ecdsa_support.h"

namespace {

using namespace ec_test;
using kvrl_test::from_hex;
using kvrl_test::to_hex;

std::string der_hex(const ECDSA_SIG_VALUE *sig) {
    unsigned char *der = nullptr;
    const int n = i2d_ECDSA_SIG_VALUE(sig, &der);
    const std::string h = n > 0 ? to_hex(der, static_cast<size_t>(n)) : "";
    KOVREL_free(der);
    return h;
}

class EcdsaSigValue : public EcTest {};

TEST_F(EcdsaSigValue, RecordAndDer) {
    Sig sig(ECDSA_SIG_VALUE_create());
    ASSERT_NE(sig, nullptr);
    EXPECT_EQ(ECDSA_SIG_VALUE_get0_r(sig.get()), nullptr);
    EXPECT_EQ(i2d_ECDSA_SIG_VALUE(sig.get(), nullptr), -1);  // nothing to write
    // A refused call takes nothing.
    Bn lone = hex("80");
    EXPECT_EQ(ECDSA_SIG_VALUE_set0(sig.get(), lone.get(), nullptr), 0);
    ERR_clear_all();
    BIGNUM *r = hex("80").release(), *s = hex("7F").release();
    ASSERT_EQ(ECDSA_SIG_VALUE_set0(sig.get(), r, s), 1);
    const BIGNUM *gr = nullptr, *gs = nullptr;
    ECDSA_SIG_VALUE_get0(sig.get(), &gr, &gs);
    EXPECT_EQ(gr, r);
    EXPECT_EQ(gs, s);
    EXPECT_EQ(ECDSA_SIG_VALUE_get0_s(sig.get()), s);
    // r needs a leading zero, s does not.
    EXPECT_EQ(der_hex(sig.get()), "30070202008002017f");
    EXPECT_EQ(i2d_ECDSA_SIG_VALUE(sig.get(), nullptr), 9);
    unsigned char buf[16];
    unsigned char *p = buf;
    EXPECT_EQ(i2d_ECDSA_SIG_VALUE(sig.get(), &p), 9);
    EXPECT_EQ(p, buf + 9);

    // Decoding: into a new record, into a given one, and the bytes after
    // the SEQUENCE left for the caller.
    const Bytes der = from_hex("300702020080020177ff");
    const unsigned char *in = der.data();
    Sig fresh(d2i_ECDSA_SIG_VALUE(nullptr, &in, static_cast<long>(der.size())));
    ASSERT_NE(fresh, nullptr);
    EXPECT_EQ(in, der.data() + 9);
    EXPECT_EQ(hex_of(fresh->s), "77");
    ECDSA_SIG_VALUE *mine = sig.get();
    in = der.data();
    EXPECT_EQ(d2i_ECDSA_SIG_VALUE(&mine, &in, 9), sig.get());
    EXPECT_EQ(hex_of(sig->r), "80");
    EXPECT_EQ(hex_of(sig->s), "77");
    ECDSA_SIG_VALUE *made = nullptr;
    in = der.data();
    ASSERT_NE(d2i_ECDSA_SIG_VALUE(&made, &in, 9), nullptr);
    EXPECT_NE(made, nullptr);
    ECDSA_SIG_VALUE_release(made);
    ECDSA_SIG_VALUE_release(nullptr);
}

// Encodings that are not DER, or not a pair of non-negative INTEGERs.
TEST_F(EcdsaSigValue, DecoderRefuses) {
    const char *const bad[] = {
        "",                        // nothing
        "3006020200800201",        // truncated
        "30080202008002017700",    // a stray byte inside the SEQUENCE
        "3008020300008002017F",    // redundant leading zero
        "300602018002017F",        // negative r
        "30050201000201",          // s truncated
        "3009020200800201770500",  // a third element
        "31070202008002017F",      // SET, not SEQUENCE
        "3080020200800201770000",  // indefinite length
    };
    for (const char *h : bad) {
        const Bytes der = from_hex(h);
        const unsigned char *in = der.data();
        Sig s(d2i_ECDSA_SIG_VALUE(nullptr, &in, static_cast<long>(der.size())));
        EXPECT_EQ(s, nullptr) << h;
        EXPECT_EQ(in, der.data()) << h;
    }
    const Bytes der = from_hex("300702020080020177");
    const unsigned char *in = der.data();
    EXPECT_EQ(d2i_ECDSA_SIG_VALUE(nullptr, &in, -1), nullptr);
    ERR_clear_all();
}

// ACVP's ANSI X9.63 KDF vectors through the bridge, which fetches the
// provider KDF "X963KDF".
TEST_F(EcdsaSigValue, X963KdfBridge) {
    const Json doc = Json::parse_file(kvrl_test::vector_path("acvp/kdf_ansix963.json"));
    int cases = 0;
    for (const Json &tg : doc["testGroups"].array()) {
        Md md(EVP_MD_fetch(nullptr, tg["hashAlg"].str().c_str(), nullptr));
        ASSERT_NE(md, nullptr) << tg["hashAlg"].str();
        const auto out_len = static_cast<size_t>(tg["keyDataLength"].integer() / 8);
        for (const Json &t : tg["tests"].array()) {
            const Bytes z = t.hex("z"), info = t.hex("sharedInfo"), want = t.hex("keyData");
            Bytes out(out_len);
            ASSERT_EQ(1, kvrl_ecdh_x963_kdf_derive(out.data(), out.size(), z.data(), z.size(),
                                                   info.empty() ? nullptr : info.data(), info.size(), md.get(), nullptr,
                                                   nullptr))
                << t["tcId"].integer();
            EXPECT_EQ(to_hex(out), to_hex(want)) << t["tcId"].integer();
            if (info.empty()) {
                Bytes plain(out_len);
                ASSERT_EQ(
                    1, kvrl_ecdh_x963_kdf_plain(plain.data(), plain.size(), z.data(), z.size(), nullptr, 0, md.get()));
                EXPECT_EQ(plain, out);
            }
            ++cases;
        }
    }
    EXPECT_GT(cases, 0);
    // A digest the KDF refuses (an extendable-output one), and no digest.
    Md shake(EVP_MD_fetch(nullptr, "SHAKE256", nullptr));
    ASSERT_NE(shake, nullptr);
    unsigned char out[16], z[8] = {1};
    EXPECT_EQ(0, kvrl_ecdh_x963_kdf_derive(out, sizeof out, z, sizeof z, nullptr, 0, shake.get(), nullptr, nullptr));
    EXPECT_EQ(0, kvrl_ecdh_x963_kdf_plain(out, sizeof out, z, sizeof z, nullptr, 0, nullptr));
    ERR_clear_all();
}

}  // namespace
