// DES, DESX, triple DES and the CMS triple-DES key wrap through their
// dispatch tables: the FIPS 81, SP 800-67 and ACVP known answers in
// pieces, the two- and three-key relations, CFB-1 by bits, the random
// keys, re-initialisation and duplicates, and the wrap's round trip and
// refusals.
#include "test/providers/implementations/ciphers/cipher_support.h"
#include "test/providers/implementations/ciphers/cipher_vectors.h"

#include <kovrel/err.h>

#include "internal/bn.h"
#include "providers/implementations/include/cipher_tables.h"
#include "test/support/json.h"
#include "test/support/opener.h"

#include <functional>
#include <string>
#include <vector>

namespace {

using kvrl_test::Bytes;
using kvrl_test::CipherCtx;
using kvrl_test::CipherVector;
using kvrl_test::to_hex;

Bytes unhex(const std::string &h) {
    Bytes out;
    for (size_t i = 0; i + 1 < h.size(); i += 2) {
        out.push_back(static_cast<unsigned char>(std::stoi(h.substr(i, 2), nullptr, 16)));
    }
    return out;
}

bool odd_parity(unsigned char b) { return __builtin_popcount(b) % 2 == 1; }

// A random source that never repeats itself, and one that fails.
unsigned g_draws = 0;
int counting_random(KVRL_LIB_CTX *, int, unsigned char *buf, size_t len, unsigned int) {
    ++g_draws;
    for (size_t i = 0; i < len; ++i) {
        buf[i] = static_cast<unsigned char>(g_draws * 31 + i * 7);
    }
    return 1;
}
int failing_random(KVRL_LIB_CTX *, int, unsigned char *, size_t, unsigned int) { return 0; }

class DesCipher : public kvrl_test::OpenerTest {
  protected:
    void SetUp() override {
        ERR_clear_all();
        kvrl_bn_set_sources(counting_random, nullptr);
    }
    void TearDown() override { kvrl_bn_set_sources(nullptr, nullptr); }
};

// One pass through a table in pieces of cut bytes (0: one update).
Bytes crypt(const KVRL_DISPATCH *t, bool enc, const Bytes &key, const Bytes &iv, const Bytes &in, size_t cut) {
    CipherCtx ctx(t);
    bool ok = false;
    if (ctx.init(enc, &key, iv.empty() ? nullptr : &iv) != 1 || ctx.set_uint("padding", 0) != 1) {
        return {};
    }
    Bytes out = ctx.run(in, cut, &ok);
    return ok ? out : Bytes{};
}

// FIPS 81's DES examples and a DESX answer, through the legacy tables.
TEST_F(DesCipher, Fips81AndDesxKnownAnswersInPieces) {
    const std::vector<CipherVector> cases = kvrl_test::load_cipher_vectors("kat/des.json");
    ASSERT_FALSE(cases.empty());
    for (const CipherVector &v : cases) {
        const KVRL_DISPATCH *table = kvrl_test::table_named(v.name);
        ASSERT_NE(table, nullptr) << v.what;
        for (size_t cut : {size_t{0}, size_t{1}, size_t{3}, size_t{7}, size_t{9}}) {
            EXPECT_EQ(v.cipher, crypt(table, true, v.key, v.iv, v.plain, cut)) << v.what << " cut " << cut;
            EXPECT_EQ(v.plain, crypt(table, false, v.key, v.iv, v.cipher, cut)) << v.what << " cut " << cut;
        }
    }
}

// SP 800-67's example in ECB; two-key triple DES is the three-key form
// with the first key again; one key three times is single DES; DESX with
// zero whitening keys is DES-CBC.
TEST_F(DesCipher, TheFormsAgreeWhereTheyShould) {
    const Bytes k1 = unhex("0123456789abcdef"), k2 = unhex("23456789abcdef01"), k3 = unhex("456789abcdef0123");
    auto cat = [](std::initializer_list<Bytes> parts) {
        Bytes out;
        for (const Bytes &p : parts) out.insert(out.end(), p.begin(), p.end());
        return out;
    };
    const Bytes pt = unhex(
        "5468652071756663"
        "6b2062726f776e20"
        "666f78206a756d70");
    EXPECT_EQ("a826fd8ce53b855fcce21c8112256fe668d5c05dd9b6b900",
              to_hex(crypt(kvrl_tdes_ede3_ecb_functions, true, cat({k1, k2, k3}), {}, pt, 5)));
    const Bytes iv = unhex("1234567890abcdef");
    const struct {
        const KVRL_DISPATCH *ede2, *ede3;
        bool has_iv;
    } pairs[] = {{kvrl_tdes_ede2_ecb_functions, kvrl_tdes_ede3_ecb_functions, false},
                 {kvrl_tdes_ede2_cbc_functions, kvrl_tdes_ede3_cbc_functions, true},
                 {kvrl_tdes_ede2_ofb_functions, kvrl_tdes_ede3_ofb_functions, true},
                 {kvrl_tdes_ede2_cfb_functions, kvrl_tdes_ede3_cfb_functions, true}};
    for (const auto &p : pairs) {
        const Bytes v = p.has_iv ? iv : Bytes{};
        const Bytes two = crypt(p.ede2, true, cat({k1, k2}), v, pt, 0);
        ASSERT_EQ(pt.size(), two.size());
        EXPECT_EQ(two, crypt(p.ede3, true, cat({k1, k2, k1}), v, pt, 0));
    }
    EXPECT_EQ(crypt(kvrl_des_cbc_functions, true, k1, iv, pt, 0),
              crypt(kvrl_tdes_ede3_cbc_functions, true, cat({k1, k1, k1}), iv, pt, 0));
    EXPECT_EQ(crypt(kvrl_des_cbc_functions, true, k1, iv, pt, 0),
              crypt(kvrl_tdes_desx_cbc_functions, true, cat({k1, Bytes(16, 0)}), iv, pt, 0));
}

// ACVP's triple-DES CFB-1 tables both ways, the length given in bits
// ("use-bits").
TEST_F(DesCipher, AcvpTripleDesCfb1ByBits) {
    const std::vector<CipherVector> cases = kvrl_test::load_cipher_vectors("acvp/ACVP-TDES-CFB1-1.0-AFT.json");
    ASSERT_FALSE(cases.empty());
    for (const CipherVector &v : cases) {
        SCOPED_TRACE(v.what);
        ASSERT_EQ(kvrl_test::table_named(v.name), kvrl_tdes_ede3_cfb1_functions);
        const size_t bits = v.bits != 0 ? v.bits : v.plain.size() * 8;
        for (bool enc : {true, false}) {
            const Bytes &in = enc ? v.plain : v.cipher;
            CipherCtx ctx(kvrl_tdes_ede3_cfb1_functions);
            ASSERT_EQ(1, ctx.init(enc, v.key, v.iv));
            ASSERT_EQ(1, ctx.set_uint("use-bits", 1));
            Bytes out(in.size() + bits, 0);
            size_t outl = 0;
            ASSERT_EQ(1, ctx.update(out.data(), &outl, out.size(), in.data(), bits));
            out.resize(in.size());
            if (bits % 8 != 0) {
                out.back() &= static_cast<unsigned char>(0xFF00u >> (bits % 8));
            }
            EXPECT_EQ(to_hex(enc ? v.cipher : v.plain), to_hex(out)) << (enc ? "enc" : "dec");
        }
    }
}

// With "use-bits", triple-DES CFB-1 touches only the bits it is given;
// single DES CFB-1 always counts bytes.
TEST_F(DesCipher, Cfb1UseBits) {
    const Bytes key(24, 0x5e), iv(8, 0x21), in = {0xff};
    CipherCtx ctx(kvrl_tdes_ede3_cfb1_functions);
    ASSERT_EQ(1, ctx.init(true, key, iv));
    ASSERT_EQ(1, ctx.set_uint("use-bits", 1));
    unsigned char out[8] = {0xa5};  // the stream update checks the room against the count, here in bits
    size_t outl = 0;
    ASSERT_EQ(1, ctx.update(out, &outl, sizeof out, in.data(), 3));
    EXPECT_EQ(0xa5 & 0x1f, out[0] & 0x1f);
    const Bytes all = crypt(kvrl_tdes_ede3_cfb1_functions, true, key, iv, in, 0);
    ASSERT_EQ(1u, all.size());
    EXPECT_EQ(all[0] & 0xe0, out[0] & 0xe0);

    const Bytes dkey(8, 0x5e), bytes = {0x3c, 0x77};
    const Bytes want = crypt(kvrl_des_cfb1_functions, true, dkey, iv, bytes, 0);
    CipherCtx des(kvrl_des_cfb1_functions);
    ASSERT_EQ(1, des.init(true, dkey, iv));
    ASSERT_EQ(1, des.set_uint("use-bits", 1));
    Bytes got(2);
    ASSERT_EQ(1, des.update(got.data(), &outl, got.size(), bytes.data(), bytes.size()));
    EXPECT_EQ(want, got);
}

// Every stream member gives the same output in pieces as in one call.
TEST_F(DesCipher, StreamMembersCarryTheirPosition) {
    const struct {
        const KVRL_DISPATCH *t;
        size_t keylen;
    } members[] = {{kvrl_tdes_ede3_ofb_functions, 24},  {kvrl_tdes_ede3_cfb_functions, 24},
                   {kvrl_tdes_ede3_cfb8_functions, 24}, {kvrl_tdes_ede3_cfb1_functions, 24},
                   {kvrl_tdes_ede2_ofb_functions, 16},  {kvrl_tdes_ede2_cfb_functions, 16},
                   {kvrl_des_ofb64_functions, 8},       {kvrl_des_cfb64_functions, 8},
                   {kvrl_des_cfb8_functions, 8},        {kvrl_des_cfb1_functions, 8}};
    Bytes pt(21);
    for (size_t i = 0; i < pt.size(); ++i) pt[i] = static_cast<unsigned char>(i * 13 + 5);
    for (const auto &m : members) {
        const Bytes key(m.keylen, 0x37), iv = unhex("0011223344556677");
        const Bytes whole = crypt(m.t, true, key, iv, pt, 0);
        ASSERT_EQ(pt.size(), whole.size()) << m.keylen;
        for (size_t cut : {size_t{1}, size_t{3}, size_t{5}}) {
            EXPECT_EQ(whole, crypt(m.t, true, key, iv, pt, cut)) << m.keylen << " cut " << cut;
        }
        EXPECT_EQ(pt, crypt(m.t, false, key, iv, whole, 3)) << m.keylen;
    }
}

// Key lengths other than the member's are refused with "invalid key length".
TEST_F(DesCipher, WrongKeyLengthsAreRefused) {
    const struct {
        const KVRL_DISPATCH *t;
        size_t keylen;
        const char *by;
    } cases[] = {{kvrl_tdes_ede2_cbc_functions, 24, "tdes_init"},
                 {kvrl_tdes_ede3_cbc_functions, 16, "tdes_init"},
                 {kvrl_des_cbc_functions, 16, "des_init"},
                 {kvrl_tdes_desx_cbc_functions, 8, "tdes_init"},
                 {kvrl_tdes_wrap_cbc_functions, 16, "tdes_init"}};
    for (const auto &c : cases) {
        CipherCtx ctx(c.t);
        const Bytes key(c.keylen, 1), iv(8, 0);
        EXPECT_EQ(0, ctx.init(true, &key, nullptr)) << c.keylen;
        kvrl_test::expect_raised_by(PROV_R_INVALID_KEY_LENGTH, c.by, std::to_string(c.keylen));
    }
}

// Each entry reads the keys of its own list and no others: a repeat is
// refused under the entry's decoder, a key outside the list is neither
// answered nor applied; the triple-DES context list ends with the TLS MAC
// and the random key.  A triple-DES ECB context stores a given IV as the
// other modes do, so a wrong length is refused.
TEST_F(DesCipher, EachEntryReadsItsOwnKeys) {
    unsigned one = 1;
    size_t size = 0;
    int flag = 0;
    auto twice_uint = [&](const char *key) {
        return std::vector<KVRL_PARAM>{KVRL_PARAM_make_uint(key, &one), KVRL_PARAM_make_uint(key, &one),
                                       KVRL_PARAM_make_end()};
    };
    auto twice_size = [&](const char *key) {
        return std::vector<KVRL_PARAM>{KVRL_PARAM_make_size_t(key, &size), KVRL_PARAM_make_size_t(key, &size),
                                       KVRL_PARAM_make_end()};
    };
    auto get_params = [](const KVRL_DISPATCH *t, KVRL_PARAM *p) {
        return kvrl_test::dispatch_fn<kvrl_test::GetParams>(t, KVRL_FUNC_CIPHER_GET_PARAMS)(p);
    };
    const struct {
        const KVRL_DISPATCH *t;
        const char *decoder;
        std::function<int(CipherCtx &)> call;
    } repeats[] = {
        {kvrl_tdes_ede3_cbc_functions, "tdes_set_ctx_params_decoder",
         [&](CipherCtx &c) { return c.set(twice_uint("use-bits").data()); }},
        {kvrl_tdes_desx_cbc_functions, "tdes_get_ctx_params_decoder",
         [&](CipherCtx &c) { return c.get(twice_size("ivlen").data()); }},
        {kvrl_tdes_wrap_cbc_functions, "tdes_get_ctx_params_decoder",
         [&](CipherCtx &c) { return c.get(twice_size("keylen").data()); }},
        {kvrl_des_cfb8_functions, "des_get_ctx_params_decoder",
         [&](CipherCtx &c) { return c.get(twice_size("num").data()); }},
        {kvrl_tdes_ede2_ofb_functions, "tdes_get_params_decoder",
         [&](CipherCtx &) { return get_params(kvrl_tdes_ede2_ofb_functions, twice_size("blocksize").data()); }},
    };
    for (const auto &r : repeats) {
        CipherCtx ctx(r.t);
        EXPECT_EQ(0, r.call(ctx)) << r.decoder;
        kvrl_test::expect_raised_by(PROV_R_REPEATED_PARAMETER, r.decoder, r.decoder);
    }
    // Outside the lists: "keylen" to a triple-DES setter, "tls-mac" to a
    // single-DES getter, "aead" to triple DES's algorithm parameters.
    CipherCtx tdes(kvrl_tdes_ede3_cbc_functions);
    EXPECT_EQ(1, tdes.set(twice_size("keylen").data()));
    EXPECT_EQ(24u, tdes.get_size("keylen"));
    CipherCtx des(kvrl_des_cbc_functions);
    void *mac = nullptr;
    KVRL_PARAM tls_mac[] = {KVRL_PARAM_make_octet_ptr("tls-mac", &mac, 0), KVRL_PARAM_make_end()};
    EXPECT_EQ(1, des.get(tls_mac));
    EXPECT_EQ(KVRL_PARAM_UNSET, tls_mac[0].return_size);
    flag = -1;
    KVRL_PARAM aead[] = {KVRL_PARAM_make_int("aead", &flag), KVRL_PARAM_make_end()};
    EXPECT_EQ(1, get_params(kvrl_tdes_ede3_cbc_functions, aead));
    EXPECT_EQ(-1, flag);
    EXPECT_EQ(0u, ERR_peek_newest_code());

    const KVRL_PARAM *list = kvrl_test::dispatch_fn<kvrl_test::CtxGettable>(
        kvrl_tdes_ede3_ecb_functions, KVRL_FUNC_CIPHER_GETTABLE_CTX_PARAMS)(nullptr, nullptr);
    std::string keys;
    for (const KVRL_PARAM *p = list; p->key != nullptr; ++p) {
        keys += std::string(p->key) + " ";
    }
    EXPECT_EQ("keylen ivlen padding num iv updated-iv tls-mac randkey ", keys);

    CipherCtx ecb(kvrl_tdes_ede3_ecb_functions);
    const Bytes key(24, 5), iv(8, 0);
    EXPECT_EQ(0, ecb.init(true, key, iv));
    kvrl_test::expect_reason(PROV_R_INVALID_IV_LENGTH, "ECB with an IV");
}

// Every member reports "has-randkey" 1 (and the triple-DES and DESX ones
// "decrypt-only" 0) and hands out a fresh odd-parity key of its length.
TEST_F(DesCipher, RandomKeys) {
    const struct {
        const KVRL_DISPATCH *t;
        size_t keylen;
        bool decrypt_only_param;
    } members[] = {{kvrl_tdes_ede3_ecb_functions, 24, true},  {kvrl_tdes_ede3_cbc_functions, 24, true},
                   {kvrl_tdes_ede3_cfb1_functions, 24, true}, {kvrl_tdes_ede2_ecb_functions, 16, true},
                   {kvrl_tdes_ede2_cfb_functions, 16, true},  {kvrl_tdes_desx_cbc_functions, 24, true},
                   {kvrl_tdes_wrap_cbc_functions, 24, false}, {kvrl_des_ecb_functions, 8, false},
                   {kvrl_des_cfb1_functions, 8, false}};
    for (const auto &m : members) {
        SCOPED_TRACE(m.keylen);
        int has = -1, dec = -1;
        KVRL_PARAM p[] = {KVRL_PARAM_make_int("has-randkey", &has), KVRL_PARAM_make_int("decrypt-only", &dec),
                          KVRL_PARAM_make_end()};
        ASSERT_EQ(1, kvrl_test::dispatch_fn<kvrl_test::GetParams>(m.t, KVRL_FUNC_CIPHER_GET_PARAMS)(p));
        EXPECT_EQ(1, has);
        EXPECT_EQ(m.decrypt_only_param ? 0 : -1, dec);
        CipherCtx ctx(m.t);
        const Bytes a = ctx.get_octets("randkey", m.keylen), b = ctx.get_octets("randkey", m.keylen);
        ASSERT_EQ(m.keylen, a.size());
        EXPECT_NE(a, b);
        EXPECT_TRUE(std::all_of(a.begin(), a.end(), odd_parity)) << to_hex(a);
        EXPECT_TRUE(std::all_of(b.begin(), b.end(), odd_parity)) << to_hex(b);
        // A buffer too small for the key is refused, not overrun.
        EXPECT_TRUE(ctx.get_octets("randkey", m.keylen - 1).empty());
        kvrl_test::expect_raised_by(PROV_R_FAILED_TO_GENERATE_KEY,
                                    m.keylen == 8 ? "des_get_ctx_params" : "kvrl_tdes_get_ctx_params", "small buffer");
    }
    kvrl_bn_set_sources(failing_random, nullptr);
    CipherCtx ctx(kvrl_tdes_ede3_cbc_functions);
    EXPECT_TRUE(ctx.get_octets("randkey", 24).empty());
    kvrl_test::expect_reason(PROV_R_FAILED_TO_GENERATE_KEY, "random failure");
}

// A re-initialisation without key and IV restarts from the initial IV (at
// position 0); a duplicate made mid-stream continues on its own.
TEST_F(DesCipher, ReinitialisationAndDuplicates) {
    const Bytes pt = unhex("00112233445566778899aabbccddeeff0123"), iv = unhex("fedcba9876543210");
    const struct {
        const KVRL_DISPATCH *t;
        size_t keylen;
    } members[] = {{kvrl_tdes_ede3_cbc_functions, 24}, {kvrl_des_ofb64_functions, 8}};
    for (const auto &[t, keylen] : members) {
        const Bytes key(keylen, 0x4f);
        const Bytes in(pt.begin(), pt.begin() + 16);
        CipherCtx ctx(t);
        ASSERT_EQ(1, ctx.init(true, key, iv));
        ASSERT_EQ(1, ctx.set_uint("padding", 0));
        bool ok = false;
        const Bytes first = ctx.run(in, 3, &ok);
        ASSERT_TRUE(ok);
        ASSERT_EQ(1, ctx.init(true, nullptr, nullptr));
        EXPECT_EQ(first, ctx.run(in, 5, &ok));

        ASSERT_EQ(1, ctx.init(true, nullptr, nullptr));
        unsigned char head[16];
        size_t outl = 0;
        ASSERT_EQ(1, ctx.update(head, &outl, sizeof head, in.data(), 8));
        CipherCtx copy = ctx.dup();
        ASSERT_NE(copy.get(), nullptr);
        unsigned char a[16], b[16];
        size_t la = 0, lb = 0;
        ASSERT_EQ(1, ctx.update(a, &la, sizeof a, in.data() + 8, 8));
        ASSERT_EQ(1, copy.update(b, &lb, sizeof b, in.data() + 8, 8));
        EXPECT_EQ(Bytes(a, a + la), Bytes(b, b + lb));
        EXPECT_EQ(Bytes(first.begin() + 8, first.end()), Bytes(a, a + la));
    }
    // ECB keeps a partial block for later.
    CipherCtx ecb(kvrl_tdes_ede3_ecb_functions);
    const Bytes key(24, 3);
    ASSERT_EQ(1, ecb.init(true, &key, nullptr));
    unsigned char out[32];
    size_t outl = 0;
    ASSERT_EQ(1, ecb.update(out, &outl, sizeof out, pt.data(), 12));
    EXPECT_EQ(8u, outl);
}

// The key wrap: a wrap is 16 bytes longer and differs each time, the
// unwrap gives the key back (also in place), any changed byte is refused
// with the output wiped, and wrong lengths are refused.
TEST_F(DesCipher, KeyWrap) {
    const Bytes kek = unhex("0123456789abcdef23456789abcdef01456789abcdef0123");
    const Bytes cek = unhex("2923bf85e06dd6ae529149f1f1bae9eab3a7da3d860d3e98");
    auto wrap = [&](const Bytes &in, bool enc, int *rc) {
        CipherCtx ctx(kvrl_tdes_wrap_cbc_functions);
        Bytes out(in.size() + 16, 0xee);
        size_t outl = 0;
        *rc = ctx.init(enc, &kek, nullptr) == 1 ? ctx.update(out.data(), &outl, out.size(), in.data(), in.size()) : -1;
        out.resize(*rc == 1 ? outl : in.size() >= 16 ? in.size() - 16 : 0);
        return out;
    };
    int rc = 0;
    const Bytes w1 = wrap(cek, true, &rc);
    ASSERT_EQ(1, rc);
    EXPECT_EQ(40u, w1.size());
    const Bytes w2 = wrap(cek, true, &rc);
    ASSERT_EQ(1, rc);
    EXPECT_NE(w1, w2);
    EXPECT_EQ(cek, wrap(w1, false, &rc));
    EXPECT_EQ(1, rc);
    EXPECT_EQ(cek, wrap(w2, false, &rc));

    {  // a wrap in place, and the empty key's wrap of 16 bytes
        CipherCtx ctx(kvrl_tdes_wrap_cbc_functions);
        ASSERT_EQ(1, ctx.init(true, &kek, nullptr));
        Bytes buf = cek;
        buf.resize(cek.size() + 16);
        size_t outl = 0;
        ASSERT_EQ(1, ctx.cipher(buf.data(), &outl, buf.size(), buf.data(), cek.size()));
        EXPECT_EQ(40u, outl);
        EXPECT_EQ(cek, wrap(buf, false, &rc));
        Bytes empty(16, 0xee);
        ASSERT_EQ(1, ctx.cipher(empty.data(), &outl, empty.size(), cek.data(), 0));
        EXPECT_EQ(16u, outl);
        EXPECT_EQ(Bytes(), wrap(empty, false, &rc)) << "no key of 0 bytes unwraps: fewer than 24";
        EXPECT_EQ(0, rc);
        ERR_clear_all();
    }
    {  // in place
        CipherCtx ctx(kvrl_tdes_wrap_cbc_functions);
        ASSERT_EQ(1, ctx.init(false, &kek, nullptr));
        Bytes buf = w1;
        size_t outl = 0;
        ASSERT_EQ(1, ctx.cipher(buf.data(), &outl, buf.size(), buf.data(), buf.size()));
        EXPECT_EQ(24u, outl);
        EXPECT_EQ(cek, Bytes(buf.begin(), buf.begin() + 24));
    }
    for (size_t i = 0; i < w1.size(); ++i) {
        Bytes bad = w1;
        bad[i] ^= 0x10;
        const Bytes out = wrap(bad, false, &rc);
        EXPECT_EQ(0, rc) << i;
        EXPECT_EQ(Bytes(24, 0), out) << i;
        kvrl_test::expect_reason(PROV_R_CIPHER_OPERATION_FAILED, "tampered byte " + std::to_string(i));
    }
    for (const auto &[len, enc] :
         {std::pair{size_t{16}, false}, std::pair{size_t{12}, true}, std::pair{size_t{44}, false}}) {
        wrap(Bytes(len, 7), enc, &rc);
        EXPECT_EQ(0, rc) << len;
        kvrl_test::expect_reason(PROV_R_CIPHER_OPERATION_FAILED, std::to_string(len));
    }
    CipherCtx ctx(kvrl_tdes_wrap_cbc_functions);
    ASSERT_EQ(1, ctx.init(true, &kek, nullptr));
    size_t outl = 9;
    unsigned char none[1];
    EXPECT_EQ(1, ctx.update(none, &outl, 0, none, 0));
    EXPECT_EQ(0u, outl);
    // The output room is checked against what a wrap writes: 16 bytes more
    // than the input, through update and the one-shot entry alike.
    for (size_t room : {size_t{8}, size_t{24}, size_t{39}}) {
        Bytes small(room, 0xee);
        EXPECT_EQ(0, ctx.update(small.data(), &outl, small.size(), cek.data(), cek.size())) << room;
        kvrl_test::expect_reason(PROV_R_OUTPUT_BUFFER_TOO_SMALL, "update room " + std::to_string(room));
        EXPECT_EQ(0, ctx.cipher(small.data(), &outl, small.size(), cek.data(), cek.size())) << room;
        kvrl_test::expect_reason(PROV_R_OUTPUT_BUFFER_TOO_SMALL, "one-shot room " + std::to_string(room));
        EXPECT_EQ(Bytes(room, 0xee), small) << "nothing written with room " << room;
    }
    Bytes room(40);
    EXPECT_EQ(1, ctx.cipher(room.data(), &outl, room.size(), cek.data(), cek.size()));
    EXPECT_EQ(40u, outl);
    EXPECT_EQ(nullptr, kvrl::dispatch::find(kvrl_tdes_wrap_cbc_functions, KVRL_FUNC_CIPHER_DUPCTX));
}

// Before a key the schedule is zeroes: nothing is wrapped under it, and
// nothing unwrapped; only the size of a wrap may be asked.
TEST_F(DesCipher, KeyWrapNeedsAKey) {
    const Bytes cek = unhex("2923bf85e06dd6ae529149f1f1bae9eab3a7da3d860d3e98");
    for (const bool enc : {true, false}) {
        CipherCtx ctx(kvrl_tdes_wrap_cbc_functions);
        ASSERT_EQ(1, ctx.init(enc, nullptr, nullptr));
        const Bytes in = enc ? cek : Bytes(40, 3);
        Bytes out(in.size() + 16, 0xee);
        size_t outl = 9;
        EXPECT_EQ(0, ctx.cipher(out.data(), &outl, out.size(), in.data(), in.size())) << enc;
        kvrl_test::expect_reason(PROV_R_NO_KEY_SET, "one-shot");
        EXPECT_EQ(0, ctx.update(out.data(), &outl, out.size(), in.data(), in.size())) << enc;
        EXPECT_EQ(PROV_R_NO_KEY_SET, ERR_CODE_REASON(ERR_peek_oldest_code())) << enc;
        ERR_clear_all();
        EXPECT_EQ(Bytes(in.size() + 16, 0xee), out) << enc;
        EXPECT_EQ(1, ctx.cipher(nullptr, &outl, in.size(), in.data(), in.size())) << enc;
        EXPECT_EQ(enc ? in.size() + 16 : in.size() - 16, outl) << enc;
        // A size query is held to the input's length as a wrap is.
        EXPECT_EQ(0, ctx.cipher(nullptr, &outl, in.size() - 1, in.data(), in.size())) << enc;
        kvrl_test::expect_raised_by(PROV_R_OUTPUT_BUFFER_TOO_SMALL, "tdes_wrap_cipher", "size query");
    }
}

}  // namespace
