// The legacy provider's Blowfish, CAST5, IDEA and SEED through their
// dispatch tables: the published known answers in ECB and the modes, in
// pieces, and the key-length rules.
#include "test/providers/implementations/ciphers/cipher_support.h"
#include "test/providers/implementations/ciphers/cipher_vectors.h"

#include <kovrel/err.h>

#include "providers/implementations/include/cipher_tables.h"
#include "test/support/json.h"
#include "test/support/opener.h"

#include <string>

namespace {

using kvrl_test::Bytes;
using kvrl_test::CipherCtx;
using kvrl_test::CipherVector;
using kvrl_test::to_hex;

struct Legacy {
    const char *name;
    const char *kat;
};

class LegacyBlock : public kvrl_test::OpenerTest, public ::testing::WithParamInterface<Legacy> {
  protected:
    void SetUp() override { ERR_clear_all(); }
};

// Every case of the family's file (ECB and the modes), both ways, in
// pieces.
TEST_P(LegacyBlock, KnownAnswersInPieces) {
    const Legacy &l = GetParam();
    const std::vector<CipherVector> cases = kvrl_test::load_cipher_vectors(l.kat);
    ASSERT_FALSE(cases.empty());
    for (const CipherVector &v : cases) {
        const KVRL_DISPATCH *table = kvrl_test::table_named(v.name);
        ASSERT_NE(table, nullptr) << v.what;
        for (bool enc : {true, false}) {
            CipherCtx c(table);
            ASSERT_EQ(c.init(enc, v.key, v.iv), 1) << v.what;
            ASSERT_EQ(c.set_uint("padding", 0), 1);
            bool ok = false;
            EXPECT_EQ(to_hex(c.run(enc ? v.plain : v.cipher, 3, &ok)), to_hex(enc ? v.cipher : v.plain))
                << v.what << " key " << to_hex(v.key) << (enc ? " enc" : " dec");
            EXPECT_TRUE(ok);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Ciphers, LegacyBlock,
                         ::testing::Values(Legacy{"bf", "kat/blowfish.json"}, Legacy{"cast5", "kat/cast128.json"},
                                           Legacy{"idea", "kat/idea.json"}, Legacy{"seed", "kat/seed.json"}),
                         [](const ::testing::TestParamInfo<Legacy> &info) { return std::string(info.param.name); });

TEST(LegacyBlockKeys, VariableAndFixedLengths) {
    kvrl_test::Opener opener;
    ERR_clear_all();
    const Bytes five(5, 0x11), iv(8, 0);
    for (const KVRL_DISPATCH *t : {kvrl_bf128cbc_functions, kvrl_cast5128cbc_functions}) {
        CipherCtx c(t);
        ASSERT_EQ(c.init(true, five, iv), 1);
        EXPECT_EQ(c.get_size("keylen"), 5u);
        // A new length drops the key until one of that length comes.
        ASSERT_EQ(c.set_size("keylen", 10), 1);
        Bytes out(16);
        size_t outl = 0;
        EXPECT_EQ(c.update(out.data(), &outl, out.size(), iv.data(), 8), 0);
        EXPECT_EQ(ERR_CODE_REASON(ERR_peek_newest_code()) & 0xFFF, PROV_R_NO_KEY_SET);
        ERR_clear_all();
        ASSERT_EQ(c.init(true, Bytes(10, 1), iv), 1);
        EXPECT_EQ(c.update(out.data(), &outl, out.size(), iv.data(), 8), 1);
    }
    // An empty key is refused where the key schedule would not take it.
    for (const KVRL_DISPATCH *t : {kvrl_bf128cbc_functions, kvrl_rc2128cbc_functions, kvrl_rc4128_functions}) {
        CipherCtx c(t);
        ASSERT_EQ(c.set_size("keylen", 0), 1);
        const unsigned char none[1] = {0};
        auto init = kvrl_test::dispatch_fn<kvrl_test::Init>(t, KVRL_FUNC_CIPHER_ENCRYPT_INIT);
        EXPECT_EQ(init(c.get(), none, 0, iv.data(), t == kvrl_rc4128_functions ? 0 : 8, nullptr), 0);
        EXPECT_EQ(ERR_CODE_REASON(ERR_peek_newest_code()) & 0xFFF, PROV_R_KEY_SETUP_FAILED);
        ERR_clear_all();
    }
    for (const KVRL_DISPATCH *t : {kvrl_idea128cbc_functions, kvrl_seed128cbc_functions}) {
        CipherCtx c(t);
        EXPECT_EQ(c.init(true, five, Bytes(t == kvrl_idea128cbc_functions ? 8 : 16, 0)), 0);
        EXPECT_EQ(ERR_CODE_REASON(ERR_peek_newest_code()) & 0xFFF, PROV_R_INVALID_KEY_LENGTH);
        ERR_clear_all();
    }
    // IDEA's schedule carries the direction: an initialisation that only
    // changes the direction keeps it, so ECB still decrypts.
    const Bytes key(16, 0x2A), msg(16, 0x77);
    CipherCtx e(kvrl_idea128ecb_functions);
    ASSERT_EQ(e.init(true, key, Bytes()), 1);
    ASSERT_EQ(e.set_uint("padding", 0), 1);
    bool ok = false;
    const Bytes ct = e.run(msg, 0, &ok);
    CipherCtx d(kvrl_idea128ecb_functions);
    ASSERT_EQ(d.init(false, key, Bytes()), 1);
    ASSERT_EQ(d.init(true, nullptr, nullptr), 1);
    ASSERT_EQ(d.set_uint("padding", 0), 1);
    EXPECT_EQ(to_hex(d.run(ct, 0, &ok)), to_hex(msg)) << "still decrypts";
}

}  // namespace

namespace {

using kvrl_test::Bytes;
using kvrl_test::CipherCtx;
using kvrl_test::CipherVector;
using kvrl_test::to_hex;

class Rc2 : public kvrl_test::OpenerTest {
  protected:
    void SetUp() override { ERR_clear_all(); }
    static int newest_reason() {
        const int r = ERR_CODE_REASON(ERR_peek_newest_code()) & 0xFFF;
        ERR_clear_all();
        return r;
    }
};

// RFC 2268's answers: the effective key bits set before the key.
TEST_F(Rc2, Rfc2268) {
    for (const CipherVector &v : kvrl_test::load_cipher_vectors("kat/rc2.json")) {
        ASSERT_NE(v.keybits, 0u) << v.what;
        for (bool enc : {true, false}) {
            CipherCtx c(kvrl_rc2128ecb_functions);
            ASSERT_EQ(c.set_uint("keybits", v.keybits), 1);
            ASSERT_EQ(c.init(enc, v.key, Bytes()), 1);
            ASSERT_EQ(c.set_uint("padding", 0), 1);
            bool ok = false;
            EXPECT_EQ(to_hex(c.run(enc ? v.plain : v.cipher, 0, &ok)), to_hex(enc ? v.cipher : v.plain))
                << v.keybits << " " << to_hex(v.key);
        }
    }
}

TEST_F(Rc2, KeyBitsAndTheAlgorithmIdentifierParameter) {
    const Bytes iv = {1, 2, 3, 4, 5, 6, 7, 8};
    auto alg_id = [](CipherCtx &c, size_t size, Bytes *out) {
        out->assign(size, 0);
        KVRL_PARAM p[] = {KVRL_PARAM_make_octet_string("alg_id_param", out->data(), out->size()),
                          KVRL_PARAM_make_end()};
        const int r = c.get(p);
        if (r == 1) {
            out->resize(p[0].return_size);
        }
        return r;
    };
    CipherCtx c(kvrl_rc2128cbc_functions);
    ASSERT_EQ(c.init(true, Bytes(16, 1), iv), 1);
    Bytes der;
    ASSERT_EQ(alg_id(c, 32, &der), 1);
    EXPECT_EQ(to_hex(der), "300d02013a04080102030405060708");
    // A buffer shorter than the encoding is refused, not overrun.
    EXPECT_EQ(alg_id(c, 14, &der), 0);
    EXPECT_EQ(newest_reason(), PROV_R_FAILED_TO_SET_PARAMETER);
    CipherCtx forty(kvrl_rc240cbc_functions);
    ASSERT_EQ(forty.init(true, Bytes(5, 1), iv), 1);
    ASSERT_EQ(alg_id(forty, 32, &der), 1);
    EXPECT_EQ(to_hex(der), "300e020200a004080102030405060708");
    // Reading it back sets the key bits and the key length.
    CipherCtx d(kvrl_rc2128cbc_functions);
    const Bytes v120 = kvrl_test::from_hex("300d02017804080102030405060708");
    ASSERT_EQ(d.set_octets("algorithm-id-params", v120.data(), v120.size()), 1);
    EXPECT_EQ(d.get_size("keybits"), 64u);
    EXPECT_EQ(d.get_size("keylen"), 8u);
    EXPECT_EQ(to_hex(d.get_octets("iv", 8)), to_hex(iv));
    // A version without key bits, one octet or two, is unsupported; so
    // are key bits without a version when the parameter is written.
    for (const char *hex : {"300d02016404080102030405060708", "300e0202012c04080102030405060708"}) {
        const Bytes v = kvrl_test::from_hex(hex);
        EXPECT_EQ(d.set_octets("algorithm-id-params", v.data(), v.size()), 0) << hex;
        const char *func = nullptr;
        uint32_t code = 0;
        while (ERR_peek_newest_code() != 0 && code == 0) {
            code = ERR_take_oldest_full(nullptr, nullptr, &func, nullptr, nullptr);
            if ((ERR_CODE_REASON(code) & 0xFFF) != PROV_R_UNSUPPORTED_KEY_SIZE) {
                code = 0;
            }
        }
        EXPECT_EQ(ERR_CODE_REASON(code) & 0xFFF, PROV_R_UNSUPPORTED_KEY_SIZE) << hex;
        EXPECT_STREQ(func, "rc2_magic_to_keybits") << hex;
        kvrl_test::expect_raised_by(PROV_R_FAILED_TO_SET_PARAMETER, "rc2_set_ctx_params", hex);
    }
    ASSERT_EQ(c.set_uint("keybits", 56), 1);
    EXPECT_EQ(alg_id(c, 32, &der), 0);
    kvrl_test::expect_raised_by(PROV_R_UNSUPPORTED_KEY_SIZE, "rc2_keybits_to_magic", "56 bits");
    // The effective key bits are taken as given; the key schedule holds
    // them to RFC 2268's range.
    for (unsigned bits : {0u, 1025u, 1024u}) {
        EXPECT_EQ(c.set_uint("keybits", bits), 1) << bits;
        EXPECT_EQ(c.get_size("keybits"), bits);
    }
}

// Both spellings of the parameter are filled when asked for together; a
// key given twice is refused under the entry's decoder; of the generic
// settings RC2 takes only "padding", "num" and "keylen", so a TLS version
// leaves it a plain cipher.
TEST_F(Rc2, ParameterKeysOfItsOwn) {
    const Bytes iv = {1, 2, 3, 4, 5, 6, 7, 8};
    CipherCtx c(kvrl_rc2128cbc_functions);
    ASSERT_EQ(c.init(true, Bytes(16, 1), iv), 1);
    unsigned char a[32] = {}, b[32] = {};
    KVRL_PARAM both[] = {KVRL_PARAM_make_octet_string("algorithm-id-params", a, sizeof a),
                         KVRL_PARAM_make_octet_string("alg_id_param", b, sizeof b), KVRL_PARAM_make_end()};
    ASSERT_EQ(c.get(both), 1);
    EXPECT_EQ(both[0].return_size, 15u);
    EXPECT_EQ(both[1].return_size, 15u);
    EXPECT_EQ(to_hex(Bytes(a, a + 15)), "300d02013a04080102030405060708");
    EXPECT_EQ(to_hex(Bytes(b, b + 15)), "300d02013a04080102030405060708");

    unsigned bits = 64;
    const KVRL_PARAM set_twice[] = {KVRL_PARAM_make_uint("keybits", &bits), KVRL_PARAM_make_uint("keybits", &bits),
                                    KVRL_PARAM_make_end()};
    EXPECT_EQ(c.set(set_twice), 0);
    kvrl_test::expect_raised_by(PROV_R_REPEATED_PARAMETER, "rc2_set_ctx_params_decoder", "set");
    size_t n = 0;
    KVRL_PARAM get_twice[] = {KVRL_PARAM_make_size_t("keybits", &n), KVRL_PARAM_make_size_t("keybits", &n),
                              KVRL_PARAM_make_end()};
    EXPECT_EQ(c.get(get_twice), 0);
    kvrl_test::expect_raised_by(PROV_R_REPEATED_PARAMETER, "rc2_get_ctx_params_decoder", "get");

    ASSERT_EQ(c.set_uint("tls-version", 0x0301), 1);
    const Bytes in(16, 0x5a);
    Bytes out(32);
    size_t outl = 0;
    EXPECT_EQ(c.update(out.data(), &outl, out.size(), in.data(), in.size()), 1);
    EXPECT_EQ(outl, 16u);
}

}  // namespace
