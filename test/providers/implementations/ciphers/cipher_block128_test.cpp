// ARIA, Camellia and SM4 through the providers' dispatch tables: their
// standards' known answers in ECB, Wycheproof's CBC-PKCS#5 files, and every
// other mode against the modes' own routines over the same block cipher
// (split in odd pieces, both directions).
#include "test/providers/implementations/ciphers/cipher_support.h"
#include "test/providers/implementations/ciphers/cipher_vectors.h"

#include <kovrel/err.h>
#include <kovrel/modes.h>

#include "providers/implementations/include/cipher_block128.h"
#include "providers/implementations/include/cipher_tables.h"
#include "test/support/json.h"
#include "test/support/opener.h"

#include <string>

namespace {

using kvrl_test::Bytes;
using kvrl_test::Check;
using kvrl_test::CipherCtx;
using kvrl_test::CipherVector;
using kvrl_test::to_hex;

// Describes one block cipher to the parameterised tests. The arrays run by key size, 16, 24 and 32
// bytes, and a null entry means that the family has no such cipher, which the stream test skips.
struct Family {
    const char *name;
    const char *kat;        // ECB known answers
    const char *cbc_pkcs5;  // Wycheproof, or null
    const KVRL_DISPATCH *ofb[3], *cfb[3], *cfb1[3], *cfb8[3], *ctr[3];
    // The block cipher itself, for the modes' routines.
    bool (*schedule)(void *ks, const Bytes &key);
    // The forward direction is enough, since OFB, CFB and CTR produce their keystream by
    // encrypting whether the data is being enciphered or deciphered.
    block128_f encrypt;
};

// Hides the key type of D behind void, so that one function pointer type in Family fits the
// different ciphers. The caller's ks must be large and aligned enough for D::Key; the tests pass
// 1024 bytes aligned to 16.
template <class D>
bool schedule(void *ks, const Bytes &key) {
    return D::set_key(static_cast<typename D::Key *>(ks), key.data(), key.size(), false);
}

// Turns a key length into an index: 16 gives 0, 24 gives 1 and 32 gives 2. Other lengths must not
// be passed, as 40 would already index past the end and one below 16 would wrap around.
const KVRL_DISPATCH *pick(const KVRL_DISPATCH *const (&t)[3], size_t keylen) { return t[(keylen - 16) / 8]; }

// A TEST_P on this fixture runs once for each Family listed where the suite is instantiated, near
// the end of the file.
class Block128 : public kvrl_test::OpenerTest, public ::testing::WithParamInterface<Family> {
  protected:
    void SetUp() override { ERR_clear_all(); }
};

TEST_P(Block128, EcbKnownAnswers) {
    const Family &f = GetParam();
    const std::vector<CipherVector> cases = kvrl_test::load_cipher_vectors(f.kat);
    // Guards against passing on an empty file, where no table would be looked up or run.
    ASSERT_FALSE(cases.empty());
    for (const CipherVector &v : cases) {
        const KVRL_DISPATCH *table = kvrl_test::table_named(v.name);
        if (table == nullptr) {
            continue;  // SM4 has one key size
        }
        for (bool enc : {true, false}) {
            CipherCtx c(table);
            // ECB takes no IV, hence the empty one.
            ASSERT_EQ(c.init(enc, v.key, Bytes()), 1) << v.what;
            // The vectors are bare blocks. With padding left on, encryption would add a block of
            // 16 bytes and decryption would try to strip padding that is not there.
            ASSERT_EQ(c.set_uint("padding", 0), 1);
            bool ok = false;
            EXPECT_EQ(to_hex(c.run(enc ? v.plain : v.cipher, 0, &ok)), to_hex(enc ? v.cipher : v.plain)) << v.what;
            EXPECT_TRUE(ok);
        }
    }
}

// The ciphers that have a Wycheproof CBC-PKCS#5 file.
class Block128Cbc : public Block128 {};

TEST_P(Block128Cbc, WycheproofCbcPkcs5) {
    const Family &f = GetParam();
    // cbc_pkcs5 is null for SM4, so this suite must be instantiated with only those families that
    // name a file.
    for (const CipherVector &v : kvrl_test::load_cipher_vectors(f.cbc_pkcs5)) {
        const KVRL_DISPATCH *table = kvrl_test::table_named(v.name);
        // A missing table is a failure here, unlike in the ECB test, where it is skipped.
        ASSERT_NE(table, nullptr) << v.what;
        CipherCtx d(table);
        ASSERT_EQ(d.init(false, v.key, v.iv), 1) << v.what;
        bool ok = false;
        // Neither 7 nor the 5 used for encryption divides 16, so pieces end inside blocks and the
        // context has to hold bytes over between calls.
        const Bytes pt = d.run(v.cipher, 7, &ok);
        // PKCS#5 padding is judged on decryption, so a case marked as failing must be turned down,
        // and one marked as working must not be.
        EXPECT_EQ(ok, v.open == Check::works) << v.what;
        ERR_clear_all();
        // A ciphertext with malformed padding cannot come out of a padded encryption, so only
        // cases that can be sealed are compared byte for byte.
        if (v.seal == Check::works) {
            EXPECT_EQ(to_hex(pt), to_hex(v.plain)) << v.what;
            CipherCtx e(table);
            ASSERT_EQ(e.init(true, v.key, v.iv), 1) << v.what;
            EXPECT_EQ(to_hex(e.run(v.plain, 5, &ok)), to_hex(v.cipher)) << v.what;
        }
    }
}

// The stream-like modes against the modes' routines over the block cipher.
TEST_P(Block128, StreamModesMatchTheModeRoutines) {
    const Family &f = GetParam();
    Bytes msg(100);
    // 100 bytes are six blocks and 4 bytes, so the last block's keystream is used in part. The
    // cast keeps the low 8 bits: i = 20 gives 261, stored as 5.
    for (size_t i = 0; i < msg.size(); ++i) msg[i] = static_cast<unsigned char>(i * 13 + 1);
    const Bytes iv(16, 0x5C);
    for (size_t keylen : {size_t{16}, size_t{24}, size_t{32}}) {
        // The OFB entry stands for the key size as a whole. SM4 has just the 16-byte one, and
        // leaving here avoids asking its schedule for 24 or 32.
        if (pick(f.ofb, keylen) == nullptr) {
            continue;
        }
        Bytes key(keylen);
        for (size_t i = 0; i < keylen; ++i) key[i] = static_cast<unsigned char>(0xA0 + i);
        alignas(16) unsigned char ks[1024];
        ASSERT_TRUE(f.schedule(ks, key));
        enum Mode { Ofb, Cfb, Cfb1, Cfb8, Ctr };
        for (Mode m : {Ofb, Cfb, Cfb1, Cfb8, Ctr}) {
            const KVRL_DISPATCH *table = m == Ofb    ? pick(f.ofb, keylen)
                                         : m == Cfb  ? pick(f.cfb, keylen)
                                         : m == Cfb1 ? pick(f.cfb1, keylen)
                                         : m == Cfb8 ? pick(f.cfb8, keylen)
                                                     : pick(f.ctr, keylen);
            // SM4 has a key of this size but no CFB1 or CFB8 table.
            if (table == nullptr) {
                continue;
            }
            Bytes want(msg.size());
            // Set up afresh for each mode, because the routines advance ivec and the position
            // counter in place; reusing them would start the next mode in the middle of a stream.
            unsigned char ivec[16], ecount[16] = {};
            std::memcpy(ivec, iv.data(), 16);
            int num = 0;
            unsigned int unum = 0;
            switch (m) {
            case Ofb:
                CRYPTO_ofb128_encrypt(msg.data(), want.data(), msg.size(), ks, ivec, &num, f.encrypt);
                break;
            case Cfb:
                // The 1 asks for encryption, so want is ciphertext in every mode and serves below
                // as the expected output one way and the input the other way.
                CRYPTO_cfb128_encrypt(msg.data(), want.data(), msg.size(), ks, ivec, &num, 1, f.encrypt);
                break;
            case Cfb1:
                // This routine counts bits, not bytes: 100 bytes are passed as 800.
                CRYPTO_cfb128_1_encrypt(msg.data(), want.data(), msg.size() * 8, ks, ivec, &num, 1, f.encrypt);
                break;
            case Cfb8:
                CRYPTO_cfb128_8_encrypt(msg.data(), want.data(), msg.size(), ks, ivec, &num, 1, f.encrypt);
                break;
            default:
                // CTR needs ivec for the counter, so the unused keystream has its own block,
                // ecount, and the position in it is unsigned. OFB and CFB keep theirs in ivec.
                CRYPTO_ctr128_encrypt(msg.data(), want.data(), msg.size(), ks, ivec, ecount, &unum, f.encrypt);
                break;
            }
            const std::string what =
                std::string(f.name) + " mode " + std::to_string(m) + " key " + std::to_string(keylen);
            for (bool enc : {true, false}) {
                CipherCtx c(table);
                ASSERT_EQ(c.init(enc, key, iv), 1) << what;
                bool ok = false;
                // Pieces of 11 bytes end inside blocks, so the context must resume at the right
                // keystream byte where the reference ran in one call.
                EXPECT_EQ(to_hex(c.run(enc ? msg : want, 11, &ok)), to_hex(enc ? want : msg)) << what;
                EXPECT_TRUE(ok) << what;
            }
        }
    }
}

// clang-format off
const Family kAria = Family{"aria", "kat/aria.json", "wycheproof/aria_cbc_pkcs5_test.json",
               {kvrl_aria128ofb_functions, kvrl_aria192ofb_functions, kvrl_aria256ofb_functions},
               {kvrl_aria128cfb_functions, kvrl_aria192cfb_functions, kvrl_aria256cfb_functions},
               {kvrl_aria128cfb1_functions, kvrl_aria192cfb1_functions, kvrl_aria256cfb1_functions},
               {kvrl_aria128cfb8_functions, kvrl_aria192cfb8_functions, kvrl_aria256cfb8_functions},
               {kvrl_aria128ctr_functions, kvrl_aria192ctr_functions, kvrl_aria256ctr_functions},
               schedule<kvrl::ciphers::AriaDesc>, kvrl::ciphers::AriaDesc::kEncrypt};
const Family kCamellia = Family{"camellia", "kat/camellia.json", "wycheproof/camellia_cbc_pkcs5_test.json",
               {kvrl_camellia128ofb_functions, kvrl_camellia192ofb_functions, kvrl_camellia256ofb_functions},
               {kvrl_camellia128cfb_functions, kvrl_camellia192cfb_functions, kvrl_camellia256cfb_functions},
               {kvrl_camellia128cfb1_functions, kvrl_camellia192cfb1_functions, kvrl_camellia256cfb1_functions},
               {kvrl_camellia128cfb8_functions, kvrl_camellia192cfb8_functions, kvrl_camellia256cfb8_functions},
               {kvrl_camellia128ctr_functions, kvrl_camellia192ctr_functions, kvrl_camellia256ctr_functions},
               schedule<kvrl::ciphers::CamelliaDesc>, kvrl::ciphers::CamelliaDesc::kEncrypt};
// SM4 has one key size, so the slots for 24 and 32 bytes are null. A null CBC file keeps it out of
// Block128Cbc.
const Family kSm4 = Family{"sm4", "kat/sm4.json", nullptr,
               {kvrl_sm4128ofb128_functions, nullptr, nullptr},
               {kvrl_sm4128cfb128_functions, nullptr, nullptr},
               {nullptr, nullptr, nullptr},
               {nullptr, nullptr, nullptr},
               {kvrl_sm4128ctr_functions, nullptr, nullptr},
               schedule<kvrl::ciphers::Sm4Desc>, kvrl::ciphers::Sm4Desc::kEncrypt};
// The family name becomes part of the test's name, so it must be unique in the list and made of
// letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Ciphers, Block128, ::testing::Values(kAria, kCamellia, kSm4),
                         [](const ::testing::TestParamInfo<Family> &info) { return std::string(info.param.name); });
INSTANTIATE_TEST_SUITE_P(Ciphers, Block128Cbc, ::testing::Values(kAria, kCamellia),
                         [](const ::testing::TestParamInfo<Family> &info) { return std::string(info.param.name); });
// clang-format on

// Camellia's CBC-CTS is the modes' ciphertext stealing over Camellia.
TEST(Block128Cts, CamelliaCs3MatchesTheModeRoutine) {
    // This is a plain TEST without the OpenerTest fixture, so it keeps an Opener of its own for
    // its whole length.
    kvrl_test::Opener opener;
    const Bytes key(16, 0x42), iv(16, 0x24);
    // 37 bytes are two blocks and 5 bytes; the incomplete tail is what makes the stealing happen.
    Bytes msg(37);
    for (size_t i = 0; i < msg.size(); ++i) msg[i] = static_cast<unsigned char>(i);
    alignas(16) unsigned char ks[1024];
    ASSERT_TRUE(schedule<kvrl::ciphers::CamelliaDesc>(ks, key));
    unsigned char ivec[16];
    // The routine overwrites its IV, so it works on a copy and iv stays good for the two contexts
    // below.
    std::memcpy(ivec, iv.data(), 16);
    Bytes want(msg.size());
    // Returns the number of bytes written, which must equal the input's 37 because stealing adds
    // no padding.
    ASSERT_EQ(CRYPTO_cts128_encrypt_block(msg.data(), want.data(), msg.size(), ks, ivec,
                                          kvrl::ciphers::CamelliaDesc::kEncrypt),
              msg.size());
    CipherCtx c(kvrl_camellia128cbc_cts_functions);
    // CS3 swaps the last two ciphertext blocks, as the routine does; CS1 would leave them in order
    // and not match. Decryption is given the same parameter, since it has to undo the same order.
    char cs3[] = "CS3";
    const KVRL_PARAM p[] = {KVRL_PARAM_make_utf8_string("cts_mode", cs3, 0), KVRL_PARAM_make_end()};
    ASSERT_EQ(c.init(true, key, iv, p), 1);
    Bytes out(msg.size());
    size_t outl = 0;
    // The whole message goes into one update and no final call follows: the last two blocks are
    // treated specially, so the end must be known in this call.
    ASSERT_EQ(c.update(out.data(), &outl, out.size(), msg.data(), msg.size()), 1);
    EXPECT_EQ(to_hex(out), to_hex(want));
    CipherCtx d(kvrl_camellia128cbc_cts_functions);
    ASSERT_EQ(d.init(false, key, iv, p), 1);
    Bytes back(msg.size());
    ASSERT_EQ(d.update(back.data(), &outl, back.size(), out.data(), out.size()), 1);
    EXPECT_EQ(to_hex(back), to_hex(msg));
}

}  // namespace
