// SIV over envelope contexts, on the test provider's real AES-CBC and
// AES-CTR: the RFC 5297 answers, the one-operation rule, a forged tag and
// the two S2V branches.
#include "internal/cmac.h"
#include "internal/mem.h"
#include "internal/modes.h"
#include "test/crypto/evp/cipher_support.h"
#include "test/providers/implementations/ciphers/cipher_vectors.h"
#include "test/support/json.h"

#include <string>

namespace {

using kvrl_evp_test::Bytes;
using kvrl_evp_test::CipherTest;
using kvrl_test::CipherVector;
using kvrl_test::to_hex;

class SivContext : public CipherTest {
  protected:
    // The CMAC comes from the default provider, the ciphers from the toy one.
    void SetUp() override {
        CipherTest::SetUp();
        default_ = KVRL_PROVIDER_activate_by_name(nullptr, "default");
        ASSERT_NE(nullptr, default_);
    }
    void TearDown() override {
        KVRL_PROVIDER_release(default_);
        CipherTest::TearDown();
    }
    KVRL_PROVIDER *default_ = nullptr;

    SIV128_CONTEXT *make(const Bytes &key) {
        SIV128_CONTEXT *c = kvrl_siv128_new(key.data(), static_cast<int>(key.size() / 2), fetch("TEST-AES-128-CBC"),
                                            fetch("TEST-AES-128-CTR"), nullptr, nullptr);
        EXPECT_NE(nullptr, c);
        return c;
    }
};

struct Siv {
    SIV128_CONTEXT *c;
    ~Siv() {
        kvrl_siv128_cleanup(c);
        KVRL_FREE(c);
    }
};

TEST_F(SivContext, Rfc5297Answers) {
    const std::vector<CipherVector> cases = kvrl_test::load_cipher_vectors("standards/rfc5297_siv.json");
    ASSERT_FALSE(cases.empty());
    for (const CipherVector &c : cases) {
        const Bytes &key = c.key, &pt = c.plain;
        Bytes want = c.tag;
        want.insert(want.end(), c.cipher.begin(), c.cipher.end());
        Siv enc{make(key)};
        for (const Bytes &aad : c.aad) {
            ASSERT_EQ(1, kvrl_siv128_aad(enc.c, aad.data(), aad.size()));
        }
        Bytes out(16 + pt.size());
        ASSERT_EQ(1, kvrl_siv128_encrypt(enc.c, pt.data(), out.data() + 16, pt.size()));
        ASSERT_EQ(1, kvrl_siv128_get_tag(enc.c, out.data(), 16));
        EXPECT_EQ(to_hex(want.data(), want.size()), to_hex(out.data(), out.size()));
        EXPECT_EQ(0, kvrl_siv128_finish(enc.c));
        // A second operation needs the speed setting; with it they go on.
        Bytes again(pt.size());
        EXPECT_EQ(0, kvrl_siv128_encrypt(enc.c, pt.data(), again.data(), pt.size()));
        EXPECT_EQ(-1, kvrl_siv128_finish(enc.c));
        EXPECT_EQ(1, kvrl_siv128_speed(enc.c, 1));
        EXPECT_EQ(1, kvrl_siv128_encrypt(enc.c, pt.data(), again.data(), pt.size()));
        EXPECT_EQ(1, kvrl_siv128_encrypt(enc.c, pt.data(), again.data(), pt.size()));
        EXPECT_EQ(0, kvrl_siv128_finish(enc.c));
        unsigned char t[17];
        EXPECT_EQ(0, kvrl_siv128_get_tag(enc.c, t, 17));

        for (int flip : {-1, 0}) {
            Siv dec{make(key)};
            for (const Bytes &aad : c.aad) {
                ASSERT_EQ(1, kvrl_siv128_aad(dec.c, aad.data(), aad.size()));
            }
            Bytes tag(want.begin(), want.begin() + 16);
            if (flip >= 0) {
                tag[static_cast<size_t>(flip)] ^= 1;
            }
            ASSERT_EQ(1, kvrl_siv128_set_tag(dec.c, tag.data(), 16));
            EXPECT_EQ(0, kvrl_siv128_set_tag(dec.c, tag.data(), 15));
            Bytes back(pt.size(), 0xee);
            const int ok = kvrl_siv128_decrypt(dec.c, want.data() + 16, back.data(), back.size());
            if (flip < 0) {
                EXPECT_EQ(1, ok);
                EXPECT_EQ(pt, back);
            } else {
                EXPECT_EQ(0, ok);
                EXPECT_EQ(Bytes(pt.size(), 0), back);  // a forged message leaves nothing
            }
        }
    }
}

// Messages of 15 and 16 bytes take the two S2V branches; encrypting and
// decrypting each round-trips, and a copy made after the associated data
// gives the same answer.
TEST_F(SivContext, ShortAndWholeBlockMessagesAndCopies) {
    const Bytes key(32, 0x42);
    for (size_t len : {size_t{15}, size_t{16}, size_t{0}}) {
        const Bytes pt(len, 0x5a);
        Siv a{make(key)};
        const unsigned char aad[3] = {1, 2, 3};
        ASSERT_EQ(1, kvrl_siv128_aad(a.c, aad, 3));
        Siv b{make(key)};
        ASSERT_EQ(1, kvrl_siv128_copy_ctx(b.c, a.c));
        Bytes ca(len + 1), cb(len + 1);
        unsigned char ta[16], tb[16];
        ASSERT_EQ(1, kvrl_siv128_encrypt(a.c, pt.data(), ca.data(), len));
        ASSERT_EQ(1, kvrl_siv128_encrypt(b.c, pt.data(), cb.data(), len));
        ASSERT_EQ(1, kvrl_siv128_get_tag(a.c, ta, 16));
        ASSERT_EQ(1, kvrl_siv128_get_tag(b.c, tb, 16));
        EXPECT_EQ(to_hex(ta, 16), to_hex(tb, 16)) << len;
        EXPECT_EQ(ca, cb);
        Siv d{make(key)};
        ASSERT_EQ(1, kvrl_siv128_speed(d.c, 1));
        ASSERT_EQ(1, kvrl_siv128_aad(d.c, aad, 3));
        ASSERT_EQ(1, kvrl_siv128_set_tag(d.c, ta, 16));
        Bytes back(len + 1);
        EXPECT_EQ(1, kvrl_siv128_decrypt(d.c, ca.data(), back.data(), len)) << len;
        EXPECT_EQ(pt, Bytes(back.begin(), back.begin() + static_cast<long>(len)));
    }
    EXPECT_EQ(nullptr, kvrl_siv128_new(key.data(), 16, nullptr, nullptr, nullptr, nullptr));
    EXPECT_EQ(1, kvrl_siv128_cleanup(nullptr));
}

// The CMAC is fetched from the caller's library context with the caller's
// query: a query no provider answers leaves no context, and the fetch's
// error stays on the queue.
TEST_F(SivContext, MacComesFromTheCallersQuery) {
    const Bytes key(32, 0x42);
    ERR_clear_all();
    EXPECT_EQ(nullptr, kvrl_siv128_new(key.data(), 16, fetch("TEST-AES-128-CBC"), fetch("TEST-AES-128-CTR"), nullptr,
                                       "provider=nowhere"));
    const kvrl_test::Raised err = kvrl_evp_test::oldest_error();
    EXPECT_EQ(ERR_LIB_EVP, err.lib);
    EXPECT_EQ(kvrl_test::common(ERR_R_UNSUPPORTED), err.reason);
    ERR_clear_all();
    Siv s{kvrl_siv128_new(key.data(), 16, fetch("TEST-AES-128-CBC"), fetch("TEST-AES-128-CTR"), nullptr,
                          "provider=default")};
    EXPECT_NE(nullptr, s.c);
}

// An associated-data string doubles D before its MAC is computed, so a
// failed MAC leaves D doubled; an operation on a context without a key
// uses up its turn before failing.
TEST_F(SivContext, FailedStepsLeaveTheirTraces) {
    const Bytes key(32, 0x42);
    Siv s{make(key)};
    ASSERT_NE(nullptr, s.c);
    const unsigned char aad[3] = {1, 2, 3};
    ASSERT_EQ(1, kvrl_siv128_aad(s.c, aad, 3));
    unsigned char want[16];
    kvrl::modes::double_block(want, s.c->d);
    EVP_MAC_CTX *keep = s.c->mac_ctx_init;
    s.c->mac_ctx_init = nullptr;  // the string's MAC cannot be made
    EXPECT_EQ(0, kvrl_siv128_aad(s.c, aad, 3));
    s.c->mac_ctx_init = keep;
    EXPECT_EQ(to_hex(want, 16), to_hex(s.c->d, 16));

    ASSERT_EQ(1, kvrl_siv128_cleanup(s.c));
    EXPECT_EQ(1, s.c->crypto_ok);
    unsigned char out[4];
    EXPECT_EQ(0, kvrl_siv128_encrypt(s.c, aad, out, 3));
    EXPECT_EQ(0, s.c->crypto_ok);
    EXPECT_EQ(-1, kvrl_siv128_finish(s.c));
}

}  // namespace
