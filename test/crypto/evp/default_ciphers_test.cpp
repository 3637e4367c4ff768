// The default and legacy providers' ciphers through the envelope layer:
// fetched by name, reached from a legacy descriptor, sealed and opened with
// published answers (SP 800-38A, the GCM submission's test case 3, RFC
// 8439, RFC 7253, RFC 5297, RFC 8452, RFC 5794, RFC 3713, GB/T 32907), in
// one call and in pieces; random DES-family keys, the triple-DES key wrap
// and the NULL cipher; misuse over every cipher (work before a key, empty
// updates, empty settings). The vector files run in cipher_vectors_test.cpp.
#include "test/support/builtin_providers.h"
#include "test/support/json.h"
#include "test/support/opener.h"

#include "internal/bn.h"

#include <kovrel/err.h>
#include <kovrel/evp.h>
#include <kovrel/provider.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

using kvrl_test::from_hex;

struct Case {
    const char *name;  // fetched by this name, or "" for the descriptor
    const EVP_CIPHER *(*descriptor)();
    const char *key, *iv, *aad, *plain, *cipher, *tag;
    bool one_message = false;  // the cipher takes the message in one update only (SIV, GCM-SIV)
};

// clang-format off
const Case kCases[] = {
    {"AES-128-CBC", nullptr, "2b7e151628aed2a6abf7158809cf4f3c", "000102030405060708090a0b0c0d0e0f", "",
     "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51",
     "7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b2", ""},
    {"", EVP_aes_128_cbc, "2b7e151628aed2a6abf7158809cf4f3c", "000102030405060708090a0b0c0d0e0f", "",
     "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51",
     "7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b2", ""},
    {"AES-256-CTR", nullptr, "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4",
     "f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff", "", "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51",
     "601ec313775789a5b7a7f504bbf3d228f443e3ca4d62b59aca84e990cacaf5c5", ""},
    // The block ciphers' own examples: ARIA (RFC 5794 A.1), Camellia (RFC
    // 3713 appendix A), SM4 (GB/T 32907 example 1).
    {"ARIA-128-ECB", nullptr, "000102030405060708090a0b0c0d0e0f", "", "", "00112233445566778899aabbccddeeff",
     "d718fbd6ab644c739da95f3be6451778", ""},
    {"CAMELLIA-128-ECB", nullptr, "0123456789abcdeffedcba9876543210", "", "", "0123456789abcdeffedcba9876543210",
     "67673138549669730857065648eabe43", ""},
    {"SM4-ECB", nullptr, "0123456789abcdeffedcba9876543210", "", "", "0123456789abcdeffedcba9876543210",
     "681edf34d206965e86b3e94f536e4246", ""},
    {"aes-128-gcm", nullptr, "feffe9928665731c6d6a8f9467308308", "cafebabefacedbaddecaf888", "",
     "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b391aafd255",
     "42831ec2217774244b7221b784d0d49ce3aa212f2c02a4e035c17e2329aca12e21d514b25466931c7d8f6a5aac84aa051ba30b396a0aac973d58e091473f5985",
     "4d5c2af327cd64a62cf35abd2ba6fab4"},
    // ACVP TDES-CBC, multi-block tcId 678 (three keys), by the alias "DES3";
    // SP 800-67's example in ECB.
    {"DES3", nullptr, "ea7f7fab7304fbd06ddfd9ceb5b5d6bf522ce3854acda8d9", "ca30c1744d127024", "",
     "ac53b0e14a4cfb750ee98b50562b48e364d0925052291b7b110bc148877e0ddf7d39b093b10da9ff2f2af7d030e8caabc6062981e3770b5ce762eef44b2a9f06b9bb3821d60fea8d5175c85d8502dd00",
     "f3245a8dd36d33c90be4fc13315e0f23705d705fbb47a14e63c2eba80ffb279a1119c231988ad823b8cb02f7930a5d6a8492f0d95d4b4ba2313172da9ed6b2b13b0585ee445b7e80cfadf8a2908c9ef0", ""},
    {"DES-EDE3-ECB", nullptr, "0123456789abcdef23456789abcdef01456789abcdef0123", "", "",
     "5468652071756663" "6b2062726f776e20" "666f78206a756d70",
     "a826fd8ce53b855fcce21c8112256fe668d5c05dd9b6b900", ""},
    {"ChaCha20-Poly1305", nullptr, "808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f",
     "070000004041424344454647", "50515253c0c1c2c3c4c5c6c7",
     "4c616469657320616e642047656e746c656d656e206f662074686520636c617373206f66202739393a204966204920636f756c64206f6666657220796f75206f6e6c79206f6e652074697020666f7220746865206675747572652c2073756e73637265656e20776f756c642062652069742e",
     "d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d63dbea45e8ca9671282fafb69da92728b1a71de0a9e060b2905d6a5b67ecd3b3692ddbd7f2d778b8c9803aee328091b58fab324e4fad675945585808b4831d7bc3ff4def08e4b7a9de576d26586cec64b6116",
     "1ae10b594f09e26a7e902ecbd0600691"},
    // RFC 7253 appendix A, the 24-byte sample: text out of block steps.
    {"AES-128-OCB", nullptr, "000102030405060708090a0b0c0d0e0f", "bbaa99887766554433221107",
     "000102030405060708090a0b0c0d0e0f1011121314151617", "000102030405060708090a0b0c0d0e0f1011121314151617",
     "1ca2207308c87c010756104d8840ce1952f09673a448a122", "c92c62241051f57356d7f3c90bb0e07f"},
    // RFC 5297 A.1: the deterministic example, one AD string.
    {"AES-128-SIV", nullptr, "fffefdfcfbfaf9f8f7f6f5f4f3f2f1f0f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff", "",
     "101112131415161718191a1b1c1d1e1f2021222324252627", "112233445566778899aabbccddee",
     "40c02b9690c4dc04daef7f6afe5c", "85632d07c6e8f37f950acd320a2ecc93", true},
    // RFC 8452 C.1: AES-128, one byte of AAD, two blocks of plaintext.
    {"AES-128-GCM-SIV", nullptr, "01000000000000000000000000000000", "030000000000000000000000", "01",
     "0200000000000000000000000000000003000000000000000000000000000000",
     "620048ef3c1e73e57e02bb8562c416a319e73e4caac8e96a1ecb2933145a1d71", "e6af6a7f87287da059a71684ed3498e1", true},
};
// clang-format on

class DefaultCiphers : public kvrl_test::OpenerTest {};

// Seals (or opens) in pieces of the given size; the output, and the tag
// when the cipher has one.
Bytes run(const EVP_CIPHER *c, const Case &k, bool enc, const Bytes &in, size_t piece, Bytes *tag) {
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    const Bytes key = from_hex(k.key), iv = from_hex(k.iv), aad = from_hex(k.aad);
    Bytes out(in.size() + 32);
    int n = 0, total = 0;
    bool ok = ctx != nullptr && EVP_CipherInit_ex2(ctx, c, key.data(), iv.data(), enc ? 1 : 0, nullptr) == 1 &&
              EVP_CIPHER_CTX_set_padding(ctx, 0) == 1;
    if (ok && !enc && !tag->empty()) {
        ok = EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, static_cast<int>(tag->size()), tag->data()) == 1;
    }
    if (ok && !aad.empty()) {
        ok = EVP_CipherUpdate(ctx, nullptr, &n, aad.data(), static_cast<int>(aad.size())) == 1;
    }
    for (size_t off = 0; ok && off < in.size(); off += piece) {
        const size_t len = std::min(piece, in.size() - off);
        ok = EVP_CipherUpdate(ctx, out.data() + total, &n, in.data() + off, static_cast<int>(len)) == 1;
        total += n;
    }
    ok = ok && EVP_CipherFinal_ex(ctx, out.data() + total, &n) == 1;
    total += n;
    if (ok && enc && k.tag[0] != '\0') {
        tag->assign(16, 0);
        ok = EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, tag->data()) == 1;
    }
    EVP_CIPHER_CTX_free(ctx);
    if (!ok) {
        return {};
    }
    out.resize(static_cast<size_t>(total));
    return out;
}

TEST_F(DefaultCiphers, PublishedAnswersInOneCallAndInPieces) {
    for (const Case &k : kCases) {
        EVP_CIPHER *fetched = k.descriptor == nullptr ? EVP_CIPHER_fetch(nullptr, k.name, nullptr) : nullptr;
        const EVP_CIPHER *c = k.descriptor != nullptr ? k.descriptor() : fetched;
        ASSERT_NE(c, nullptr) << k.name;
        const Bytes plain = from_hex(k.plain), expect = from_hex(k.cipher), expect_tag = from_hex(k.tag);
        for (size_t piece : {plain.size(), size_t{1}, size_t{7}, size_t{17}}) {
            if (k.one_message && piece < plain.size()) {
                continue;
            }
            Bytes tag;
            EXPECT_EQ(run(c, k, true, plain, piece, &tag), expect) << k.name << " piece " << piece;
            EXPECT_EQ(tag, expect_tag) << k.name;
            Bytes check = expect_tag;
            EXPECT_EQ(run(c, k, false, expect, piece, &check), plain) << k.name << " piece " << piece;
        }
        EVP_CIPHER_free(fetched);
    }
}

// A changed tag or ciphertext byte is refused at the final.
TEST_F(DefaultCiphers, AForgedTagIsRefused) {
    for (const Case &k : kCases) {
        if (k.tag[0] == '\0') {
            continue;
        }
        EVP_CIPHER *c = EVP_CIPHER_fetch(nullptr, k.name, nullptr);
        ASSERT_NE(c, nullptr);
        Bytes tag = from_hex(k.tag);
        tag[3] ^= 1;
        EXPECT_TRUE(run(c, k, false, from_hex(k.cipher), 16, &tag).empty()) << k.name;
        ERR_clear_all();
        EVP_CIPHER_free(c);
    }
}

// The legacy ciphers come from the legacy provider only.
TEST_F(DefaultCiphers, LegacyCiphersNeedTheLegacyProvider) {
    EXPECT_EQ(EVP_CIPHER_fetch(nullptr, "RC4", nullptr), nullptr);
    ERR_clear_all();
    KVRL_PROVIDER *legacy = KVRL_PROVIDER_activate_by_name(nullptr, "legacy");
    ASSERT_NE(legacy, nullptr);
    EVP_CIPHER *rc4 = EVP_CIPHER_fetch(nullptr, "RC4", nullptr);
    ASSERT_NE(rc4, nullptr);
    // RFC 6229, key 0102030405 (40 bits): the first 16 bytes of key stream.
    const Bytes key = from_hex("0102030405"), zero(16, 0);
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    ASSERT_EQ(EVP_EncryptInit_ex2(ctx, rc4, nullptr, nullptr, nullptr), 1);
    ASSERT_EQ(EVP_CIPHER_CTX_set_key_length(ctx, 5), 1);
    ASSERT_EQ(EVP_EncryptInit_ex2(ctx, nullptr, key.data(), nullptr, nullptr), 1);
    Bytes out(16);
    int n = 0;
    ASSERT_EQ(EVP_EncryptUpdate(ctx, out.data(), &n, zero.data(), 16), 1);
    EXPECT_EQ(out, from_hex("b2396305f03dc027ccc3524a0a1118a8"));
    EVP_CIPHER_CTX_free(ctx);
    EVP_CIPHER_free(rc4);
    // FIPS 81, the CBC example, by the alias "DES".
    EVP_CIPHER *des = EVP_CIPHER_fetch(nullptr, "DES", nullptr);
    ASSERT_NE(des, nullptr);
    const Case fips81 = {"DES",
                         nullptr,
                         "0123456789abcdef",
                         "1234567890abcdef",
                         "",
                         "4e6f77206973207468652074696d6520666f7220616c6c20",
                         "e5c7cdde872bf27c43e934008c389c0f683788499a7c05f6",
                         ""};
    Bytes no_tag;
    EXPECT_EQ(run(des, fips81, true, from_hex(fips81.plain), 5, &no_tag), from_hex(fips81.cipher));
    EVP_CIPHER_free(des);
    KVRL_PROVIDER_release(legacy);
}

}  // namespace

namespace {

// Odd parity in every byte: the DES family's keys.
bool odd_parity(const Bytes &k) {
    for (unsigned char b : k) {
        if (__builtin_parity(b) == 0) {
            return false;
        }
    }
    return true;
}

// The random source while the library has no generator of its own: bytes
// that never repeat within a run.
uint32_t g_drawn = 0;
int counting_random(KVRL_LIB_CTX *, int, unsigned char *buf, size_t len, unsigned int) {
    for (size_t i = 0; i < len; ++i) {
        const uint32_t x = (g_drawn++) * 2654435761u;
        buf[i] = static_cast<unsigned char>(x >> 24);
    }
    return 1;
}

class DefaultCiphersWithRandom : public DefaultCiphers {
  protected:
    void SetUp() override { kvrl_bn_set_sources(counting_random, nullptr); }
    void TearDown() override { kvrl_bn_set_sources(nullptr, nullptr); }
};

// EVP_CIPHER_CTX_rand_key on the ciphers that make their own keys (the
// DES family): a key of the context's length with odd parity in every
// byte, nothing written past it, two keys differ, and the key works.
TEST_F(DefaultCiphersWithRandom, RandomKeysThroughTheEnvelope) {
    KVRL_PROVIDER *legacy = KVRL_PROVIDER_activate_by_name(nullptr, "legacy");
    KVRL_PROVIDER *deflt = KVRL_PROVIDER_activate_by_name(nullptr, "default");
    ASSERT_NE(legacy, nullptr);
    ASSERT_NE(deflt, nullptr);
    struct Want {
        const char *name;
        size_t keylen;
    };
    for (const Want &w : {Want{"DES-EDE3-CBC", 24}, Want{"DES-EDE-ECB", 16}, Want{"DES3-WRAP", 24}, Want{"DES-CBC", 8},
                          Want{"DESX-CBC", 24}}) {
        EVP_CIPHER *c = EVP_CIPHER_fetch(nullptr, w.name, nullptr);
        ASSERT_NE(c, nullptr) << w.name;
        EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
        ASSERT_EQ(EVP_EncryptInit_ex2(ctx, c, nullptr, nullptr, nullptr), 1) << w.name;
        ASSERT_EQ(static_cast<size_t>(EVP_CIPHER_CTX_get_key_length(ctx)), w.keylen) << w.name;
        Bytes a(w.keylen + 8, 0), b(w.keylen + 8, 0);
        ASSERT_EQ(EVP_CIPHER_CTX_rand_key(ctx, a.data()), 1) << w.name;
        ASSERT_EQ(EVP_CIPHER_CTX_rand_key(ctx, b.data()), 1) << w.name;
        EXPECT_EQ(Bytes(a.begin() + static_cast<long>(w.keylen), a.end()), Bytes(8, 0)) << w.name << ": past the key";
        a.resize(w.keylen);
        b.resize(w.keylen);
        EXPECT_NE(a, b) << w.name;
        EXPECT_TRUE(odd_parity(a) && odd_parity(b)) << w.name;
        // The key works.
        EXPECT_EQ(EVP_EncryptInit_ex2(ctx, nullptr, a.data(), nullptr, nullptr), 1) << w.name;
        EVP_CIPHER_CTX_free(ctx);
        EVP_CIPHER_free(c);
    }
    KVRL_PROVIDER_release(deflt);
    KVRL_PROVIDER_release(legacy);
}

// The CMS triple-DES key wrap through the envelope: 16 bytes longer than
// the key, a fresh IV each time, the key back from either wrap, and any
// changed byte refused.
TEST_F(DefaultCiphersWithRandom, TripleDesKeyWrapRoundTrip) {
    EVP_CIPHER *c = EVP_CIPHER_fetch(nullptr, "id-smime-alg-CMS3DESwrap", nullptr);
    ASSERT_NE(c, nullptr);
    const Bytes kek = from_hex("0123456789abcdef23456789abcdef01456789abcdef0123");
    const Bytes cek = from_hex("2923bf85e06dd6ae529149f1f1bae9eab3a7da3d860d3e98");
    const auto once = [&](const Bytes &in, bool enc, bool *ok) {
        EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
        Bytes out(in.size() + 32);
        int n = 0, m = 0;
        *ok = EVP_CipherInit_ex2(ctx, c, kek.data(), nullptr, enc ? 1 : 0, nullptr) == 1 &&
              EVP_CipherUpdate(ctx, out.data(), &n, in.data(), static_cast<int>(in.size())) == 1 &&
              EVP_CipherFinal_ex(ctx, out.data() + n, &m) == 1;
        EVP_CIPHER_CTX_free(ctx);
        ERR_clear_all();
        out.resize(*ok ? static_cast<size_t>(n + m) : 0);
        return out;
    };
    bool ok = false;
    const Bytes w1 = once(cek, true, &ok);
    ASSERT_TRUE(ok);
    const Bytes w2 = once(cek, true, &ok);
    ASSERT_TRUE(ok);
    EXPECT_EQ(w1.size(), cek.size() + 16);
    EXPECT_NE(w1, w2);
    EXPECT_EQ(once(w1, false, &ok), cek);
    EXPECT_TRUE(ok);
    EXPECT_EQ(once(w2, false, &ok), cek);
    EXPECT_TRUE(ok);
    for (size_t i = 0; i < w1.size(); i += 5) {
        Bytes bad = w1;
        bad[i] ^= 0x40;
        once(bad, false, &ok);
        EXPECT_FALSE(ok) << "byte " << i;
    }
    EVP_CIPHER_free(c);
}

// The NULL cipher hands the text through unchanged both ways, also after
// a decrypt initialisation and in a duplicate.
TEST_F(DefaultCiphers, NullCipherPassesTextThrough) {
    EVP_CIPHER *c = EVP_CIPHER_fetch(nullptr, "NULL", nullptr);
    ASSERT_NE(c, nullptr);
    const Bytes text = from_hex("00112233445566778899aabbccddeeff0102");
    for (int enc : {1, 0}) {
        EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
        ASSERT_EQ(EVP_CipherInit_ex2(ctx, c, nullptr, nullptr, enc, nullptr), 1);
        Bytes out(text.size() + 16);
        int n = 0, m = 0;
        ASSERT_EQ(EVP_CipherUpdate(ctx, out.data(), &n, text.data(), 7), 1);
        EVP_CIPHER_CTX *dup = EVP_CIPHER_CTX_dup(ctx);
        ASSERT_NE(dup, nullptr);
        Bytes rest(text.size());
        int r = 0;
        ASSERT_EQ(EVP_CipherUpdate(dup, rest.data(), &r, text.data() + 7, static_cast<int>(text.size() - 7)), 1);
        ASSERT_EQ(EVP_CipherUpdate(ctx, out.data() + n, &m, text.data() + 7, static_cast<int>(text.size() - 7)), 1);
        n += m;
        ASSERT_EQ(EVP_CipherFinal_ex(ctx, out.data() + n, &m), 1);
        out.resize(static_cast<size_t>(n + m));
        EXPECT_EQ(out, text) << "enc " << enc;
        rest.resize(static_cast<size_t>(r));
        EXPECT_EQ(rest, Bytes(text.begin() + 7, text.end())) << "duplicate, enc " << enc;
        EVP_CIPHER_CTX_free(dup);
        EVP_CIPHER_CTX_free(ctx);
    }
    EVP_CIPHER_free(c);
}

// A GCM sealing given a key but no IV draws a random one from the library's
// generators: it can be read back and opens the message, and two sealings
// draw different IVs.
TEST_F(DefaultCiphers, GcmDrawsARandomIvWhenGivenNone) {
    EVP_CIPHER *c = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
    ASSERT_NE(c, nullptr);
    const Bytes key(32, 0x42), text = from_hex("0123456789abcdeffedcba9876543210aa");
    Bytes ivs[2];
    for (Bytes &iv : ivs) {
        EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
        ASSERT_EQ(EVP_EncryptInit_ex2(ctx, c, key.data(), nullptr, nullptr), 1);
        Bytes sealed(text.size()), tag(16);
        int n = 0, m = 0;
        ASSERT_EQ(EVP_EncryptUpdate(ctx, sealed.data(), &n, text.data(), static_cast<int>(text.size())), 1);
        ASSERT_EQ(EVP_EncryptFinal_ex(ctx, sealed.data() + n, &m), 1);
        ASSERT_EQ(EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, tag.data()), 1);
        iv.resize(12);
        ASSERT_EQ(EVP_CIPHER_CTX_get_updated_iv(ctx, iv.data(), iv.size()), 1);
        EVP_CIPHER_CTX_free(ctx);

        EVP_CIPHER_CTX *open = EVP_CIPHER_CTX_new();
        ASSERT_EQ(EVP_DecryptInit_ex2(open, c, key.data(), iv.data(), nullptr), 1);
        Bytes opened(text.size());
        ASSERT_EQ(EVP_DecryptUpdate(open, opened.data(), &n, sealed.data(), static_cast<int>(sealed.size())), 1);
        ASSERT_EQ(EVP_CIPHER_CTX_ctrl(open, EVP_CTRL_AEAD_SET_TAG, 16, tag.data()), 1);
        EXPECT_EQ(EVP_DecryptFinal_ex(open, opened.data() + n, &m), 1);
        EXPECT_EQ(opened, text);
        EVP_CIPHER_CTX_free(open);
    }
    EXPECT_NE(ivs[0], ivs[1]);
    EVP_CIPHER_free(c);
}

}  // namespace

namespace {

// Misuse over every cipher of the default and legacy providers: the calls
// an application may make in the wrong order or with empty arguments.
class EveryCipher : public kvrl_test::OpenerTest {
  protected:
    void SetUp() override {
        ASSERT_TRUE(providers_.ok());
        EVP_CIPHER_do_all_provided(
            nullptr,
            [](EVP_CIPHER *c, void *v) {
                auto *names = static_cast<std::vector<std::string> *>(v);
                if (std::find(names->begin(), names->end(), EVP_CIPHER_get0_name(c)) == names->end()) {
                    names->emplace_back(EVP_CIPHER_get0_name(c));
                }
            },
            &names_);
        ASSERT_GT(names_.size(), 100u);
    }
    void TearDown() override { ERR_clear_all(); }

    // Calls fn(cipher, name) for each cipher.
    template <class F>
    void each(F fn) {
        for (const std::string &name : names_) {
            EVP_CIPHER *c = EVP_CIPHER_fetch(nullptr, name.c_str(), nullptr);
            ASSERT_NE(c, nullptr) << name;
            fn(c, name);
            EVP_CIPHER_free(c);
            ERR_clear_all();
        }
    }
    static Bytes pattern(int len, unsigned char seed) {
        Bytes b(static_cast<size_t>(std::max(len, 0)));
        for (size_t i = 0; i < b.size(); ++i) {
            b[i] = static_cast<unsigned char>(seed + 37 * i);
        }
        return b;
    }

    kvrl_test::BuiltinProviders providers_;
    std::vector<std::string> names_;
};

// A keyless initialisation leaves nothing to run: additional data and a
// message are refused (and "speed", which lifts AES-SIV's one-message
// rule, does not stand in for a key).
TEST_F(EveryCipher, NothingRunsBeforeAKey) {
    unsigned int one = 1;
    const KVRL_PARAM speed[] = {KVRL_PARAM_make_uint("speed", &one), KVRL_PARAM_make_end()};
    each([&](const EVP_CIPHER *c, const std::string &name) {
        if (EVP_CIPHER_get_key_length(c) == 0) {
            return;  // the NULL cipher: nothing to wait for
        }
        for (const int enc : {1, 0}) {
            for (const KVRL_PARAM *p : {static_cast<const KVRL_PARAM *>(nullptr), speed}) {
                const std::string what = name + (enc ? " sealing" : " opening") + (p != nullptr ? ", speed" : "");
                EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
                ASSERT_NE(ctx, nullptr);
                if (EVP_CipherInit_ex2(ctx, c, nullptr, nullptr, enc, p) == 1) {
                    const Bytes in = pattern(16, 1);
                    Bytes out(64);
                    int n = 0;
                    // Without an output buffer an AEAD cipher takes additional
                    // data (the key wraps answer a size query).
                    if ((EVP_CIPHER_get_flags(c) & EVP_CIPH_FLAG_AEAD_CIPHER) != 0) {
                        EXPECT_EQ(EVP_CipherUpdate(ctx, nullptr, &n, in.data(), 5), 0) << what << ": additional data";
                    }
                    EXPECT_EQ(EVP_CipherUpdate(ctx, out.data(), &n, in.data(), 16), 0) << what << ": message";
                    if (name.find("SIV") != std::string::npos && name.find("GCM") == std::string::npos) {
                        // AES-SIV refuses silently: its core has no key to run.
                        EXPECT_EQ(ERR_peek_newest_code(), 0u) << what;
                    }
                }
                EVP_CIPHER_CTX_free(ctx);
                ERR_clear_all();
            }
        }
    });
}

// A null output is associated data to an AEAD cipher and a size query to a
// key wrap; to every other cipher it is refused before anything is written
// through it.  A null context is refused by every data call.
TEST_F(EveryCipher, ANullOutputIsRefusedWhereItMeansNothing) {
    each([&](const EVP_CIPHER *c, const std::string &name) {
        const unsigned long flags = EVP_CIPHER_get_flags(c);
        if ((flags & EVP_CIPH_FLAG_AEAD_CIPHER) != 0 || (flags & EVP_CIPH_MODE) == EVP_CIPH_WRAP_MODE) {
            return;
        }
        const Bytes key = pattern(EVP_CIPHER_get_key_length(c), 3), iv = pattern(EVP_CIPHER_get_iv_length(c), 9);
        const Bytes in = pattern(40, 5);
        for (const int enc : {1, 0}) {
            EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
            ASSERT_NE(ctx, nullptr);
            ASSERT_EQ(EVP_CipherInit_ex2(ctx, c, key.data(), iv.empty() ? nullptr : iv.data(), enc, nullptr), 1)
                << name;
            int n = -1;
            EXPECT_EQ(EVP_CipherUpdate(ctx, nullptr, &n, in.data(), 3), 0) << name << " enc " << enc;
            EXPECT_EQ(ERR_CODE_REASON(ERR_peek_newest_code()), ERR_R_PASSED_NULL_PARAMETER) << name;
            EXPECT_EQ(n, 0) << name;
            EVP_CIPHER_CTX_free(ctx);
            ERR_clear_all();
        }
    });
    int n = -1;
    unsigned char out[16];
    const unsigned char in[16] = {};
    EXPECT_EQ(EVP_CipherUpdate(nullptr, out, &n, in, 16), 0);
    EXPECT_EQ(EVP_EncryptUpdate(nullptr, out, &n, in, 16), 0);
    EXPECT_EQ(EVP_CipherFinal_ex(nullptr, out, &n), 0);
    EXPECT_EQ(EVP_DecryptFinal_ex(nullptr, out, &n), 0);
    EXPECT_EQ(ERR_CODE_REASON(ERR_peek_newest_code()), ERR_R_PASSED_NULL_PARAMETER);
}

// An update of no bytes (a null input) changes nothing, also while part of
// a block is held: the rest of the message and the final give what they
// give without it.
TEST_F(EveryCipher, AnEmptyUpdateChangesNothing) {
    each([&](const EVP_CIPHER *c, const std::string &name) {
        const Bytes key = pattern(EVP_CIPHER_get_key_length(c), 3), iv = pattern(EVP_CIPHER_get_iv_length(c), 9);
        const Bytes in = pattern(37, 5);
        const bool aead = (EVP_CIPHER_get_flags(c) & EVP_CIPH_FLAG_AEAD_CIPHER) != 0;
        for (const int enc : {1, 0}) {
            const auto run = [&](bool empty_update, bool *ok) {
                EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
                Bytes out(in.size() + 64);
                int n = 0, total = 0;
                *ok = EVP_CipherInit_ex2(ctx, c, key.data(), iv.empty() ? nullptr : iv.data(), enc, nullptr) == 1 &&
                      EVP_CipherUpdate(ctx, out.data(), &n, in.data(), 5) == 1;
                total += *ok ? n : 0;
                if (*ok && empty_update) {
                    *ok = EVP_CipherUpdate(ctx, out.data() + total, &n, nullptr, 0) == 1;
                    total += *ok ? n : 0;
                }
                *ok = *ok && EVP_CipherUpdate(ctx, out.data() + total, &n, in.data() + 5,
                                              static_cast<int>(in.size() - 5)) == 1;
                total += *ok ? n : 0;
                *ok = *ok && EVP_CipherFinal_ex(ctx, out.data() + total, &n) == 1;
                total += *ok ? n : 0;
                EVP_CIPHER_CTX_free(ctx);
                ERR_clear_all();
                out.resize(static_cast<size_t>(total));
                return out;
            };
            bool plain_ok = false, empty_ok = false;
            const Bytes plain = run(false, &plain_ok);
            const Bytes with_empty = run(true, &empty_ok);
            // An AEAD cipher may read an empty update as the end of its
            // data: only the absence of faults counts there.
            if (!aead) {
                EXPECT_EQ(empty_ok, plain_ok) << name << " enc " << enc;
                EXPECT_EQ(with_empty, plain) << name << " enc " << enc;
            }
        }
    });
}

// Every octet-string setting a cipher context takes, given empty (no
// bytes, no pointer), is taken or refused without a fault.
TEST_F(EveryCipher, EmptyOctetSettingsAreSafe) {
    each([&](const EVP_CIPHER *c, const std::string &name) {
        const Bytes key = pattern(EVP_CIPHER_get_key_length(c), 3), iv = pattern(EVP_CIPHER_get_iv_length(c), 9);
        for (const int enc : {1, 0}) {
            EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
            ASSERT_EQ(EVP_CipherInit_ex2(ctx, c, key.data(), iv.empty() ? nullptr : iv.data(), enc, nullptr), 1)
                << name;
            for (const KVRL_PARAM *s = EVP_CIPHER_settable_ctx_params(c); s != nullptr && s->key != nullptr; ++s) {
                if (s->data_type != KVRL_PARAM_OCTETS) {
                    continue;
                }
                const KVRL_PARAM p[] = {KVRL_PARAM_make_octet_string(s->key, nullptr, 0), KVRL_PARAM_make_end()};
                (void)EVP_CIPHER_CTX_set_params(ctx, p);
                // The context still works afterwards, or refuses cleanly.
                Bytes out(64);
                int n = 0;
                (void)EVP_CipherUpdate(ctx, out.data(), &n, key.data(),
                                       static_cast<int>(std::min<size_t>(key.size(), 16)));
                ERR_clear_all();
            }
            EVP_CIPHER_CTX_free(ctx);
        }
    });
}

}  // namespace
