// SM2 signatures and encryption: the worked signature example of GB/T
// 32918.2 (its 256-bit example curve, identity "ALICE123@YAHOO.COM") and
// the encryption example of GB/T 32918.4 (its fixed k),
// round trips on the SM2 curve, and the edge cases of the identity, the
// ranges, the DER forms and the ciphertext.
#include "test/crypto/ec/ecdsa_support.h"

#include "internal/bn.h"
#include "internal/sm2.h"

namespace ec_test {
namespace {

constexpr int kSm2 = 1172;

struct CiphertextFree {
    void operator()(SM2_Ciphertext *c) const { SM2_Ciphertext_free(c); }
};
using Ciphertext = std::unique_ptr<SM2_Ciphertext, CiphertextFree>;

class Sm2 : public EcTest {
  protected:
    void SetUp() override {
        EcTest::SetUp();
        sm3_.reset(EVP_MD_fetch(nullptr, "SM3", nullptr));
        ASSERT_NE(sm3_, nullptr);
    }
    const EVP_MD *sm3() const { return sm3_.get(); }

  private:
    Md sm3_;
};

Bytes text(const char *s) { return Bytes(s, s + std::strlen(s)); }

Bytes der_of(const char *r, const char *s) {
    Sig v(ECDSA_SIG_VALUE_create());
    EXPECT_EQ(1, ECDSA_SIG_VALUE_set0(v.get(), hex(r).release(), hex(s).release()));
    unsigned char *der = nullptr;
    const int n = i2d_ECDSA_SIG_VALUE(v.get(), &der);
    Bytes out(der, der + (n > 0 ? n : 0));
    KOVREL_free(der);
    return out;
}

// GB/T 32918.2-2016 appendix A.2: the example curve over Fp-256, the key of
// user A, and the signature of "message digest".
constexpr const char *kP = "8542D69E4C044F18E8B92435BF6FF7DE457283915C45517D722EDB8B08F1DFC3";
constexpr const char *kA = "787968B4FA32C3FD2417842E73BBFEFF2F3C848B6831D7E0EC65228B3937E498";
constexpr const char *kB = "63E4C6D3B23B0C849CF84241484BFE48F61D59A5B16BA06E6E12D1DA27C5249A";
constexpr const char *kGx = "421DEBD61B62EAB6746434EBC3CC315E32220B3BADD50BDC4C4E6C147FEDD43D";
constexpr const char *kGy = "0680512BCBB42C07D47349D2153B70C4E5D7FDFCBFA36EA1A85841B9E46E09A2";
constexpr const char *kN = "8542D69E4C044F18E8B92435BF6FF7DD297720630485628D5AE74EE7C32E79B7";
constexpr const char *kD = "128B2FA8BD433C6C068C8D803DFF79792A519A55171B1B650C23661D15897263";
constexpr const char *kXa = "0AE4C7798AA0F119471BEE11825BE46202BB79E2A5844495E97C04FF4DF2548A";
constexpr const char *kYa = "7C0240F88F1CD4E16352A73C17B7F16F07353E53A176D684A9FE0C6BB798E857";
constexpr const char *kZa = "F4A38489E32B45B6F876E3AC2168CA392362DC8F23459C1D1146FC3DBFB7BC9A";
constexpr const char *kE = "B524F552CD82B8B028476E005C377FB19A87E6FC682D48BB5D42E3D9B9EFFE76";
constexpr const char *kR = "40F1EC59F793D9F49E09DCEF49130D4194F79FB1EED2CAA55BACDB49C4E755D1";
constexpr const char *kS = "6FC6DAC32C5D5CF10C77DFB20F7C2EB667A457872FB09EC56327A67EC7DEEBE7";
constexpr const char *kId = "ALICE123@YAHOO.COM";

// A key on the example curve: the public point (x, y) and, when given, the
// private scalar d.
Key example_key(const char *d, const char *xp, const char *yp) {
    Bn p = hex(kP), a = hex(kA), b = hex(kB), n = hex(kN), one = word(1);
    Group g(EC_GROUP_new_prime_curve(p.get(), a.get(), b.get(), nullptr));
    EXPECT_NE(g, nullptr);
    Point gen(EC_POINT_new(g.get()));
    Bn gx = hex(kGx), gy = hex(kGy);
    EXPECT_EQ(1, EC_POINT_set_affine_coordinates(g.get(), gen.get(), gx.get(), gy.get(), nullptr));
    EXPECT_EQ(1, EC_GROUP_set_generator(g.get(), gen.get(), n.get(), one.get()));
    Key key(EC_KEY_create());
    EXPECT_EQ(1, EC_KEY_assign_group(key.get(), g.get()));
    Point q(EC_POINT_new(g.get()));
    Bn x = hex(xp), y = hex(yp);
    EXPECT_EQ(1, EC_POINT_set_affine_coordinates(g.get(), q.get(), x.get(), y.get(), nullptr));
    EXPECT_EQ(1, EC_KEY_store_public_point(key.get(), q.get()));
    if (d != nullptr) {
        Bn priv = hex(d);
        EXPECT_EQ(1, EC_KEY_store_private_bn(key.get(), priv.get()));
    }
    return key;
}
Key example_key(bool with_private) { return example_key(with_private ? kD : nullptr, kXa, kYa); }

TEST_F(Sm2, StandardExample) {
    Key key = example_key(true);
    ASSERT_NE(key, nullptr);
    const Bytes id = text(kId);
    uint8_t z[32];
    ASSERT_EQ(1, kvrl_sm2_compute_z_digest(z, sm3(), id.data(), id.size(), key.get()));
    EXPECT_EQ(kvrl_test::to_hex(z, 32), kvrl_test::to_hex(kvrl_test::from_hex(kZa)));
    const Bytes msg = text("message digest");
    Bytes za(z, z + 32);
    za.insert(za.end(), msg.begin(), msg.end());
    const Bytes e = digest("SM3", za);
    EXPECT_EQ(kvrl_test::to_hex(e), kvrl_test::to_hex(kvrl_test::from_hex(kE)));
    // The standard's signature verifies, on e and on the message.
    const Bytes der = der_of(kR, kS);
    EXPECT_EQ(1, kvrl_sm2_internal_verify(e.data(), 32, der.data(), static_cast<int>(der.size()), key.get()));
    Sig v(ECDSA_SIG_VALUE_create());
    ASSERT_EQ(1, ECDSA_SIG_VALUE_set0(v.get(), hex(kR).release(), hex(kS).release()));
    EXPECT_EQ(1, kvrl_sm2_verify_message(key.get(), sm3(), v.get(), id.data(), id.size(), msg.data(), msg.size()));
    EXPECT_EQ(0, kvrl_sm2_verify_message(key.get(), sm3(), v.get(), nullptr, 0, msg.data(), msg.size()));
    ERR_clear_all();
    // Ours verify too.
    Sig mine(kvrl_sm2_sign_message(key.get(), sm3(), id.data(), id.size(), msg.data(), msg.size()));
    ASSERT_NE(mine, nullptr);
    EXPECT_EQ(1, kvrl_sm2_verify_message(key.get(), sm3(), mine.get(), id.data(), id.size(), msg.data(), msg.size()));
}

// Z's identity: the default, an explicit empty one, and the longest.
TEST_F(Sm2, Identity) {
    Key key = generated_key(kSm2);
    ASSERT_NE(key, nullptr);
    uint8_t dflt[32], named[32], empty[32];
    ASSERT_EQ(1, kvrl_sm2_compute_z_digest(dflt, sm3(), nullptr, 0, key.get()));
    const Bytes id = text("1234567812345678");
    ASSERT_EQ(1, kvrl_sm2_compute_z_digest(named, sm3(), id.data(), id.size(), key.get()));
    EXPECT_EQ(0, std::memcmp(dflt, named, 32));
    ASSERT_EQ(1, kvrl_sm2_compute_z_digest(empty, sm3(), id.data(), 0, key.get()));
    EXPECT_NE(0, std::memcmp(dflt, empty, 32));
    const Bytes longest(8190, 'a'), too_long(8191, 'a');
    EXPECT_EQ(1, kvrl_sm2_compute_z_digest(named, sm3(), longest.data(), longest.size(), key.get()));
    EXPECT_EQ(0, kvrl_sm2_compute_z_digest(named, sm3(), too_long.data(), too_long.size(), key.get()));
    expect_error(ERR_LIB_SM2, SM2_R_ID_TOO_LARGE);
}

TEST_F(Sm2, SignVerifyAndRanges) {
    Key key = generated_key(kSm2);
    ASSERT_NE(key, nullptr);
    const Bytes e = digest("SM3", text("abc"));
    unsigned char der[80];
    unsigned int len = 0;
    ASSERT_EQ(1, kvrl_sm2_internal_sign(e.data(), 32, der, &len, key.get()));
    EXPECT_LE(static_cast<int>(len), ECDSA_sig_max_der_size(key.get()));
    EXPECT_EQ(1, kvrl_sm2_internal_verify(e.data(), 32, der, static_cast<int>(len), key.get()));
    Bytes other = e;
    other[5] ^= 4;
    EXPECT_EQ(0, kvrl_sm2_internal_verify(other.data(), 32, der, static_cast<int>(len), key.get()));
    EXPECT_EQ(-1, kvrl_sm2_internal_sign(e.data(), 32, nullptr, &len, key.get()));
    expect_error(ERR_LIB_SM2, ERR_R_PASSED_NULL_PARAMETER);

    // Trailing bytes, or no DER at all: -1 with "invalid encoding", raised
    // by the verification itself.
    Bytes longer(der, der + len);
    longer.push_back(0);
    const Bytes garbage = {0x04, 0x01, 0x00};
    for (const Bytes *bad : {static_cast<const Bytes *>(&longer), &garbage}) {
        EXPECT_EQ(-1, kvrl_sm2_internal_verify(e.data(), 32, bad->data(), static_cast<int>(bad->size()), key.get()));
        const char *file = nullptr, *func = nullptr, *data = nullptr;
        int line = 0, flags = 0;
        ERR_peek_oldest_full(&file, &line, &func, &data, &flags);
        EXPECT_STREQ(func, "kvrl_sm2_internal_verify");
        expect_error(ERR_LIB_SM2, SM2_R_INVALID_ENCODING);
    }

    // r = n, s = 0 and r + s = n: 0 with "bad signature".
    const BIGNUM *n = EC_GROUP_get0_order_bn(EC_KEY_get0_curve_group(key.get()));
    const std::string nh = hex_of(n);
    Bn n_minus_1(BN_dup(n));
    ASSERT_EQ(1, BN_sub_word(n_minus_1.get(), 1));
    const std::pair<std::string, std::string> bad[] = {{nh, "1"}, {"1", "0"}, {"1", hex_of(n_minus_1.get())}};
    for (const auto &[r, s] : bad) {
        const Bytes sig = der_of(r.c_str(), s.c_str());
        EXPECT_EQ(0, kvrl_sm2_internal_verify(e.data(), 32, sig.data(), static_cast<int>(sig.size()), key.get()))
            << r << " " << s;
        expect_error(ERR_LIB_SM2, SM2_R_BAD_SIGNATURE);
    }

    // The private-key range is 1 .. n - 2.
    EXPECT_EQ(1, kvrl_sm2_key_private_check(key.get()));
    ASSERT_EQ(1, EC_KEY_store_private_bn(key.get(), n_minus_1.get()));
    EXPECT_EQ(0, kvrl_sm2_key_private_check(key.get()));
    expect_error(ERR_LIB_SM2, SM2_R_INVALID_PRIVATE_KEY);
    Bn n_minus_2(BN_dup(n_minus_1.get()));
    ASSERT_EQ(1, BN_sub_word(n_minus_2.get(), 1));
    ASSERT_EQ(1, EC_KEY_store_private_bn(key.get(), n_minus_2.get()));
    EXPECT_EQ(1, kvrl_sm2_key_private_check(key.get()));
    // d = n - 2 still signs: 1 + d = n - 1 is invertible.
    ASSERT_EQ(1, kvrl_sm2_internal_sign(e.data(), 32, der, &len, key.get()));
}

// A random source that gives a fixed pattern for as many draws as are left
// and fails after them.
int g_draws_left = 0;
int rationed_rand(KVRL_LIB_CTX *, int, unsigned char *buf, size_t len, unsigned int) {
    if (g_draws_left == 0) {
        return 0;
    }
    --g_draws_left;
    std::memset(buf, 0x01, len);
    return 1;
}

// When k x G fails (here the ladder's random start, on a curve that has no
// generator table), signing raises "internal error" in SM2 and nothing
// else of its own.
TEST_F(Sm2, FailedMultipleRaisesInternalErrorOnly) {
    Key key = generated_key(kBrainpoolP320r1);
    ASSERT_NE(key, nullptr);
    const Bytes e = digest("SM3", text("abc"));
    Bn ev(BN_bin2bn(e.data(), 32, nullptr));
    bool reached = false;
    for (int allowed = 0; allowed < 8 && !reached; ++allowed) {
        ERR_clear_all();
        g_draws_left = allowed;
        kvrl_bn_set_sources(rationed_rand, nullptr);
        Sig sig(kvrl_sm2_sign_message(key.get(), sm3(), nullptr, 0, text("abc").data(), 3));
        kvrl_bn_set_sources(nullptr, nullptr);
        EXPECT_EQ(sig, nullptr) << allowed;
        std::vector<int> sm2;
        bool ladder = false;
        while (const uint32_t code = ERR_take_oldest_code()) {
            ladder = ladder || (ERR_CODE_LIB(code) == ERR_LIB_EC && ERR_CODE_REASON(code) == EC_R_LADDER_PRE_FAILURE);
            if (ERR_CODE_LIB(code) == ERR_LIB_SM2) {
                sm2.push_back(ERR_CODE_REASON(code) & 0xFFF);
            }
        }
        if (ladder) {
            reached = true;
            EXPECT_EQ(sm2, std::vector<int>{ERR_R_INTERNAL_ERROR & 0xFFF}) << allowed;
        }
    }
    EXPECT_TRUE(reached);
}

// ---------------------------------------------------------------------------
// Encryption.

TEST_F(Sm2, CiphertextSize) {
    Key key = generated_key(kP256);
    ASSERT_NE(key, nullptr);
    size_t size = 0;
    // SEQUENCE { INTEGER(33), INTEGER(33), OCTET STRING(32), OCTET STRING(3) }.
    ASSERT_EQ(1, kvrl_sm2_ciphertext_size(key.get(), sm3(), 3, &size));
    EXPECT_EQ(size, 111u);
    EXPECT_EQ(0, kvrl_sm2_ciphertext_size(key.get(), sm3(), 0x40000000, &size));
}

// GB/T 32918.4-2016 appendix A.2 (also draft-shen-sm2-ecdsa, the
// encryption example): "encryption standard" to user B's key on the
// example curve with the standard's k, which the random source hands out
// here (a range draw of the 256-bit order takes 33 bytes, the top one
// masked to a bit); C1 = k x G, C3 = SM3(x2 || M || y2), C2 = M xor
// KDF(x2 || y2).  The ladder's blinding draws get the same bytes.
constexpr const char *kEncD = "1649AB77A00637BD5E2EFE283FBF353534AA7F7CB89463F208DDBC2920BB0DA0";
constexpr const char *kEncXb = "435B39CCA8F3B508C1488AFC67BE491A0F7BA07E581A0E4849A5CF70628A7E0A";
constexpr const char *kEncYb = "75DDBA78F15FEECB4C7895E2C1CDF5FE01DEBB2CDBADF45399CCF77BBA076A42";
constexpr const char *kEncK = "4C62EEFD6ECFC2B95B92FD6C3D9575148AFA17425546D49018E5388D49DD7B4F";
constexpr const char *kEncX1 = "245C26FB68B1DDDDB12C4B6BF9F2B6D5FE60A383B0D18D1C4144ABF17F6252E7";
constexpr const char *kEncY1 = "76CB9264C2A7E88E52B19903FDC47378F605E36811F5C07423A24B84400F01B8";
constexpr const char *kEncC3 = "9C3D7360C30156FAB7C80A0276712DA9D8094A634B766D3A285E07480653426D";
constexpr const char *kEncC2 = "650053A89B41C418B0C3AAD00D886C00286467";

// Every draw: the low bytes of 00 || k, repeated.
int standard_k(KVRL_LIB_CTX *, int, unsigned char *buf, size_t len, unsigned int) {
    Bytes k = kvrl_test::from_hex(kEncK);
    k.insert(k.begin(), 0);
    for (size_t i = 0; i < len; ++i) {
        buf[len - 1 - i] = k[k.size() - 1 - i % k.size()];
    }
    return 1;
}

TEST_F(Sm2, StandardEncryptionExample) {
    Key key = example_key(kEncD, kEncXb, kEncYb);
    ASSERT_NE(key, nullptr);
    // The standard's key pair is one: dB x G = PB.
    EXPECT_EQ(1, EC_KEY_check_key(key.get()));
    const Bytes msg = text("encryption standard");
    Bytes ct(200);
    size_t ct_len = ct.size();
    kvrl_bn_set_sources(standard_k, nullptr);
    const int enc = kvrl_sm2_encrypt(key.get(), sm3(), msg.data(), msg.size(), ct.data(), &ct_len);
    kvrl_bn_set_sources(nullptr, nullptr);
    ASSERT_EQ(1, enc);
    const unsigned char *p = ct.data();
    Ciphertext c(d2i_SM2_Ciphertext(nullptr, &p, static_cast<long>(ct_len)));
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(hex_of(c->C1x), norm(kEncX1));
    EXPECT_EQ(hex_of(c->C1y), norm(kEncY1));
    EXPECT_EQ(kvrl_test::to_hex(c->C3->data, static_cast<size_t>(c->C3->length)),
              kvrl_test::to_hex(kvrl_test::from_hex(kEncC3)));
    EXPECT_EQ(kvrl_test::to_hex(c->C2->data, static_cast<size_t>(c->C2->length)),
              kvrl_test::to_hex(kvrl_test::from_hex(kEncC2)));
    Bytes pt(msg.size());
    size_t pt_len = pt.size();
    ASSERT_EQ(1, kvrl_sm2_decrypt(key.get(), sm3(), ct.data(), ct_len, pt.data(), &pt_len));
    EXPECT_EQ(pt, msg);
}

class Sm2Crypt : public Sm2, public ::testing::WithParamInterface<const char *> {};

TEST_P(Sm2Crypt, RoundTripAndTampering) {
    Md md(EVP_MD_fetch(nullptr, GetParam(), nullptr));
    ASSERT_NE(md, nullptr);
    Key key = generated_key(kSm2);
    ASSERT_NE(key, nullptr);
    const Bytes msg = text("encryption standard");
    size_t max = 0;
    ASSERT_EQ(1, kvrl_sm2_ciphertext_size(key.get(), md.get(), msg.size(), &max));
    Bytes ct(max);
    size_t ct_len = ct.size();
    ASSERT_EQ(1, kvrl_sm2_encrypt(key.get(), md.get(), msg.data(), msg.size(), ct.data(), &ct_len));
    ASSERT_LE(ct_len, max);
    ct.resize(ct_len);
    size_t pt_size = 0;
    ASSERT_EQ(1, kvrl_sm2_plaintext_size(ct.data(), ct.size(), &pt_size));
    EXPECT_EQ(pt_size, msg.size());
    Bytes pt(msg.size());
    size_t pt_len = pt.size();
    ASSERT_EQ(1, kvrl_sm2_decrypt(key.get(), md.get(), ct.data(), ct.size(), pt.data(), &pt_len));
    EXPECT_EQ(pt, msg);

    // A ciphertext changed in one field; the buffer comes back zeroed.
    auto changed = [&](auto change) {
        const unsigned char *p = ct.data();
        Ciphertext c(d2i_SM2_Ciphertext(nullptr, &p, static_cast<long>(ct.size())));
        EXPECT_NE(c, nullptr);
        change(c.get());
        unsigned char *der = nullptr;
        const int n = i2d_SM2_Ciphertext(c.get(), &der);
        Bytes out(der, der + (n > 0 ? n : 0));
        KOVREL_free(der);
        return out;
    };
    auto fails_with = [&](const Bytes &bad, size_t room, int lib, int reason) {
        Bytes buf(room, 0x55);
        size_t len = buf.size();
        EXPECT_EQ(0, kvrl_sm2_decrypt(key.get(), md.get(), bad.data(), bad.size(), buf.data(), &len));
        EXPECT_EQ(buf, Bytes(room, 0));
        expect_newest_error(lib, reason);
    };
    fails_with(changed([](SM2_Ciphertext *c) { c->C2->data[3] ^= 1; }), msg.size(), ERR_LIB_SM2, SM2_R_INVALID_DIGEST);
    fails_with(changed([](SM2_Ciphertext *c) { c->C3->length -= 1; }), msg.size(), ERR_LIB_SM2, SM2_R_INVALID_ENCODING);
    fails_with(changed([](SM2_Ciphertext *c) { c->C2->length = 0; }), msg.size(), ERR_LIB_SM2, SM2_R_INVALID_ENCODING);
    fails_with(changed([](SM2_Ciphertext *c) { BN_add_word(c->C1y, 1); }), msg.size(), ERR_LIB_SM2, ERR_R_EC_LIB);
    // An empty C2 is refused by its mask, so a C1 off the curve is found first.
    fails_with(changed([](SM2_Ciphertext *c) {
                   c->C2->length = 0;
                   BN_add_word(c->C1y, 1);
               }),
               msg.size(), ERR_LIB_SM2, ERR_R_EC_LIB);
    fails_with(ct, msg.size() - 1, ERR_LIB_SM2, SM2_R_BUFFER_TOO_SMALL);
    fails_with(Bytes{0x30, 0x00}, msg.size(), ERR_LIB_SM2, SM2_R_ASN1_ERROR);
    // Bytes after the structure: neither a size nor a message.
    Bytes longer = ct;
    longer.push_back(0);
    EXPECT_EQ(0, kvrl_sm2_plaintext_size(longer.data(), longer.size(), &pt_size));
    expect_error(ERR_LIB_SM2, SM2_R_INVALID_ENCODING);
    fails_with(longer, msg.size(), ERR_LIB_SM2, SM2_R_INVALID_ENCODING);

    // A buffer too small for any ciphertext of the message (a new one may
    // be shorter than the last, its C1 coordinates being numbers), and the
    // empty message.
    Bytes small(2 * 35 + 2 + 2 + msg.size());
    size_t small_len = small.size();
    EXPECT_EQ(0, kvrl_sm2_encrypt(key.get(), md.get(), msg.data(), msg.size(), small.data(), &small_len));
    expect_error(ERR_LIB_SM2, SM2_R_BUFFER_TOO_SMALL);
    small_len = small.size();
    EXPECT_EQ(0, kvrl_sm2_encrypt(key.get(), md.get(), msg.data(), 0, small.data(), &small_len));
    expect_error(ERR_LIB_SM2, ERR_R_PASSED_INVALID_ARGUMENT);
}

INSTANTIATE_TEST_SUITE_P(Digests, Sm2Crypt, ::testing::Values("SM3", "SHA256"),
                         [](const auto &info) { return std::string(info.param); });

}  // namespace
}  // namespace ec_test
