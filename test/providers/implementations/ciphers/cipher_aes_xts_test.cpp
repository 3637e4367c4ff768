// AES-XTS through the providers' dispatch tables: Wycheproof and IEEE 1619,
// the data-unit rules, the capacity and the refusal of equal key halves.
#include "test/providers/implementations/ciphers/cipher_support.h"
#include "test/providers/implementations/ciphers/cipher_vectors.h"

#include <kovrel/err.h>

#include "internal/modes.h"
#include "internal/sm4.h"
#include "providers/implementations/include/cipher_tables.h"
#include "test/support/json.h"
#include "test/support/opener.h"

#include <functional>
#include <string>

namespace {

using kvrl_test::Bytes;
using kvrl_test::Check;
using kvrl_test::CipherCtx;
using kvrl_test::CipherVector;
using kvrl_test::expect_reason;
using kvrl_test::to_hex;

class AesXts : public kvrl_test::OpenerTest {
  protected:
    // Empties the error queue before a test, because DataUnitRules expects the oldest entry to be
    // 0 after a silent refusal, and an entry left by earlier work would be taken for one of its
    // own.
    void SetUp() override { ERR_clear_all(); }
};

// Both directions of every case with a 16-byte tweak (Wycheproof's 256-bit
// and 512-bit keys; its 384-bit keys are no cipher here); other tweak
// sizes are refused at initialisation.
TEST_F(AesXts, Wycheproof) {
    const std::vector<CipherVector> cases = kvrl_test::load_cipher_vectors("wycheproof/aes_xts_test.json");
    // With no cases the loop below would not run once and the test would pass without checking a
    // thing.
    ASSERT_FALSE(cases.empty());
    for (const CipherVector &v : cases) {
        const std::string &what = v.what;
        const KVRL_DISPATCH *table = kvrl_test::table_named(v.name);
        // An XTS key is two AES keys joined, so 32 bytes belong to AES-128 and 64 to AES-256. The
        // lookup by name must agree with the choice by size; a size other than 32 is expected to
        // name the AES-256 table.
        ASSERT_EQ(table, v.key.size() == 32 ? kvrl_aes128xts_functions : kvrl_aes256xts_functions) << what;
        if (v.iv.size() != 16) {
            CipherCtx c(table);
            EXPECT_EQ(c.init(true, v.key, v.iv), 0) << what;
            // The refusal may have queued an error; dropping it keeps one case from showing up in
            // the next.
            ERR_clear_all();
            continue;
        }
        // A case the file marks bad (a unit below one block) fails both ways.
        const bool valid = v.open == Check::works;
        // Each direction gets its own context and starts from the file's bytes, not from the other
        // direction's output, so two errors that cancel out in a round trip still show.
        for (bool enc : {true, false}) {
            CipherCtx c(table);
            ASSERT_EQ(c.init(enc, v.key, v.iv), 1) << what;
            const Bytes &in = enc ? v.plain : v.cipher;
            // Ciphertext stealing keeps the length, 17 bytes in giving 17 out, so room for the
            // input's size is enough and no spare block is needed.
            Bytes out(in.size());
            size_t outl = 0;
            const int r = c.cipher(out.data(), &outl, out.size(), in.data(), in.size());
            EXPECT_EQ(r == 1, valid) << what;
            if (valid) {
                EXPECT_EQ(to_hex(out), to_hex(enc ? v.cipher : v.plain)) << what;
            }
            ERR_clear_all();
        }
    }
}

// IEEE 1619 vector 1 has equal (zero) key halves: its encryption is
// refused, its decryption is not.
TEST_F(AesXts, Ieee1619EqualHalvesDecryptOnly) {
    for (const CipherVector &v : kvrl_test::load_cipher_vectors("standards/ieee1619_xts.json")) {
        // Pins what the file is used for here: its vectors are marked as not sealable. One with
        // different halves would stop the test at this line instead of failing the refusal below.
        ASSERT_EQ(v.seal, Check::fails) << v.what;
        CipherCtx e(kvrl_aes128xts_functions);
        EXPECT_EQ(e.init(true, v.key, v.iv), 0);
        expect_reason(PROV_R_XTS_DUPLICATED_KEYS, "equal halves");
        CipherCtx d(kvrl_aes128xts_functions);
        ASSERT_EQ(d.init(false, v.key, v.iv), 1);
        Bytes out(v.cipher.size());
        size_t outl = 0;
        // The whole ciphertext goes in with one call, since a call is a data unit of its own and a
        // split would restart the tweak.
        ASSERT_EQ(d.update(out.data(), &outl, out.size(), v.cipher.data(), v.cipher.size()), 1);
        EXPECT_EQ(to_hex(out), to_hex(v.plain));
    }
}

TEST_F(AesXts, DataUnitRules) {
    Bytes key(64);
    // Bytes 0 to 63 make the halves 0 to 31 and 32 to 63, which differ, so the equal-halves check
    // lets the key through and the rules below are reached.
    for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<unsigned char>(i);
    const Bytes iv(16, 9), msg(40, 0x33);
    CipherCtx w(kvrl_aes256xts_functions);
    EXPECT_EQ(w.init(true, Bytes(key.begin(), key.begin() + 32), iv), 0);
    expect_reason(PROV_R_INVALID_KEY_LENGTH, "32 bytes on AES-256-XTS");
    CipherCtx c(kvrl_aes256xts_functions);
    // The key goes in alone here and the tweak alone further down. The first call succeeds, yet
    // nothing can be enciphered until the second; that one passes a null key and must keep the
    // schedules already set.
    ASSERT_EQ(c.init(true, &key, nullptr), 1);
    Bytes out(64), again(64);
    size_t outl = 0;
    EXPECT_EQ(c.cipher(out.data(), &outl, out.size(), msg.data(), 17), 0) << "no tweak yet";
    ASSERT_EQ(c.init(true, nullptr, &iv), 1);
    // Stealing borrows from a whole block, so 16 bytes is the smallest unit and 15 the largest
    // refused for being short.
    EXPECT_EQ(c.cipher(out.data(), &outl, out.size(), msg.data(), 15), 0);
    // The one-shot entry reports a short unit by its return value alone, while update, tried next
    // with the same 15 bytes, also records a reason. The peek looks at the oldest entry, so one
    // still queued from before would show here too.
    EXPECT_EQ(ERR_peek_oldest_code(), 0u) << "a short unit is refused without an error";
    EXPECT_EQ(c.update(out.data(), &outl, out.size(), msg.data(), 15), 0);
    expect_reason(PROV_R_CIPHER_OPERATION_FAILED, "15 bytes through update");
    // The one-shot entry checks the capacity too.
    EXPECT_EQ(c.cipher(out.data(), &outl, 16, msg.data(), 17), 0);
    expect_reason(PROV_R_OUTPUT_BUFFER_TOO_SMALL, "17 into 16");
    // Each call is one data unit under the same tweak.
    ASSERT_EQ(c.cipher(out.data(), &outl, out.size(), msg.data(), 17), 1);
    EXPECT_EQ(outl, 17u);
    // Equal output shows that a call leaves the context's tweak as it found it. A context that
    // carried the tweak on would encipher the second unit differently.
    ASSERT_EQ(c.cipher(again.data(), &outl, again.size(), msg.data(), 17), 1);
    EXPECT_EQ(to_hex(out), to_hex(again));
    // Above 2^20 blocks a unit is refused before anything is read.
    const size_t too_big = (size_t{1} << 24) + 1;
    EXPECT_EQ(c.cipher(out.data(), &outl, too_big, msg.data(), too_big), 0);
    expect_reason(PROV_R_XTS_DATA_UNIT_IS_TOO_LARGE, "2^24 + 1 bytes");
    // "keylen" counts both halves, hence 64 for AES-256-XTS. Setting the value the cipher already
    // has succeeds; it cannot be used to change it to 32.
    EXPECT_EQ(c.set_size("keylen", 64), 1);
    EXPECT_EQ(c.set_size("keylen", 32), 0);
    // A duplicate decrypts what its source encrypted after a new direction.
    CipherCtx d(kvrl_aes256xts_functions);
    ASSERT_EQ(d.init(false, key, iv), 1);
    // The copy gets no initialisation of its own, so the direction, the key schedules and the
    // tweak must all come over from d.
    CipherCtx dd = d.dup();
    ASSERT_NE(dd.get(), nullptr);
    Bytes back(17);
    // out still holds the 17 bytes sealed above, which relies on the refused oversized call having
    // written nothing to it.
    ASSERT_EQ(dd.cipher(back.data(), &outl, back.size(), out.data(), 17), 1);
    EXPECT_EQ(to_hex(back), to_hex(Bytes(msg.begin(), msg.begin() + 17)));
}

// Each refusal is recorded under the entry of its cipher that makes it.
TEST_F(AesXts, RefusalsNameTheirFunction) {
    Bytes key(32);
    for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<unsigned char>(i);
    const Bytes iv(16, 9), same(32, 7);
    // 32 is the right key length for AES-128-XTS, so the repetition is the one thing wrong with
    // the list. "GB" below is likewise a valid name given twice.
    size_t kl = 32;
    const KVRL_PARAM twice_keylen[] = {KVRL_PARAM_make_size_t("keylen", &kl), KVRL_PARAM_make_size_t("keylen", &kl),
                                       KVRL_PARAM_make_end()};
    char gb[] = "GB";
    const KVRL_PARAM twice_standard[] = {KVRL_PARAM_make_utf8_string("xts_standard", gb, 0),
                                         KVRL_PARAM_make_utf8_string("xts_standard", gb, 0), KVRL_PARAM_make_end()};
    static unsigned char out[64];
    const unsigned char in[32] = {};
    size_t outl = 0;
    // The call on a fresh context of the table.
    auto on = [](const KVRL_DISPATCH *t, std::function<int(CipherCtx &)> f) {
        // Returns a closure instead of calling f at once, leaving the moment of the call to
        // expect_refusals. It copies t and f, because the parameters of on are gone by then.
        return [t, f] {
            CipherCtx c(t);
            return f(c);
        };
    };
    // A row holds a label, the call, the reason and the name of the function the error must be
    // recorded under. AES and SM4 have separate functions, so a similar mistake appears under two
    // names.
    kvrl_test::expect_refusals({
        {"AES key of 31", on(kvrl_aes128xts_functions, [&](CipherCtx &c) { return c.init(true, Bytes(31, 1), iv); }),
         PROV_R_INVALID_KEY_LENGTH, "aes_xts_init"},
        {"SM4 key of 31", on(kvrl_sm4128xts_functions, [&](CipherCtx &c) { return c.init(true, Bytes(31, 1), iv); }),
         PROV_R_INVALID_KEY_LENGTH, "sm4_xts_init"},
        {"equal halves", on(kvrl_aes128xts_functions, [&](CipherCtx &c) { return c.init(true, same, iv); }),
         PROV_R_XTS_DUPLICATED_KEYS, "aes_xts_check_keys_differ"},
        {"AES one-shot room",
         on(kvrl_aes128xts_functions,
            [&](CipherCtx &c) {
                // key has different halves, 0 to 15 and 16 to 31, so initialisation passes and the
                // refusal comes from the one-shot entry.
                c.init(true, key, iv);
                return c.cipher(out, &outl, 16, in, 17);
            }),
         PROV_R_OUTPUT_BUFFER_TOO_SMALL, "aes_xts_cipher"},
        {"SM4 one-shot room",
         on(kvrl_sm4128xts_functions,
            [&](CipherCtx &c) {
                c.init(true, key, iv);
                return c.cipher(out, &outl, 16, in, 17);
            }),
         PROV_R_OUTPUT_BUFFER_TOO_SMALL, "sm4_xts_cipher"},
        {"AES short unit through update",
         on(kvrl_aes128xts_functions,
            [&](CipherCtx &c) {
                c.init(true, key, iv);
                // There is room for 64 bytes, so the length of 15 is the sole cause.
                return c.update(out, &outl, 64, in, 15);
            }),
         PROV_R_CIPHER_OPERATION_FAILED, "aes_xts_stream_update"},
        {"SM4 update room",
         on(kvrl_sm4128xts_functions,
            [&](CipherCtx &c) {
                c.init(true, key, iv);
                // 17 bytes are a valid unit, so here the room of 16 is the sole cause.
                return c.update(out, &outl, 16, in, 17);
            }),
         PROV_R_OUTPUT_BUFFER_TOO_SMALL, "sm4_xts_stream_update"},
        {"keylen twice", on(kvrl_aes128xts_functions, [&](CipherCtx &c) { return c.set(twice_keylen); }),
         PROV_R_REPEATED_PARAMETER, "aes_xts_set_ctx_params_decoder"},
        {"xts_standard twice", on(kvrl_sm4128xts_functions, [&](CipherCtx &c) { return c.set(twice_standard); }),
         PROV_R_REPEATED_PARAMETER, "sm4_xts_set_ctx_params_decoder"},
    });
}

// SM4-XTS: the GB/T 17964 form by default, the IEEE form by name, each the
// modes' own routine over SM4; equal key halves are accepted.
TEST_F(AesXts, Sm4XtsForms) {
    Bytes key(32);
    for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<unsigned char>(i * 3);
    const Bytes iv(16, 0x0F);
    Bytes msg(40);
    // 40 bytes are two blocks and 8 bytes, so the tweak is stepped from block to block and the
    // tail goes through ciphertext stealing.
    for (size_t i = 0; i < msg.size(); ++i) msg[i] = static_cast<unsigned char>(i);
    SM4_KEY k1, k2;
    // The first 16 bytes key the data and the last 16 the tweak; swapping them would give other
    // ciphertext.
    kvrl_sm4_set_key(key.data(), &k1);
    kvrl_sm4_set_key(key.data() + 16, &k2);
    auto sm4_enc = [](const unsigned char in[16], unsigned char out[16], const void *ks) {
        kvrl_sm4_encrypt(in, out, static_cast<const SM4_KEY *>(ks));
    };
    // Both slots take the encrypting function: the tweak is encrypted in either direction, and the
    // routines are used here to encrypt only. Decryption is checked later by a round trip through
    // the table.
    const XTS128_CONTEXT x{&k1, &k2, sm4_enc, sm4_enc};
    Bytes gb(40), ieee(40);
    // The modes' routines return 0 for success, the opposite of the table calls, which return 1.
    ASSERT_EQ(kvrl_xts128gb_encrypt(&x, iv.data(), msg.data(), gb.data(), msg.size(), 1), 0);
    ASSERT_EQ(CRYPTO_xts128_encrypt(&x, iv.data(), msg.data(), ieee.data(), msg.size(), 1), 0);
    // Were the two forms equal for this message, a table that ignored "xts_standard" would pass
    // all that follows.
    ASSERT_NE(to_hex(gb), to_hex(ieee));
    // Null leaves the parameter unset, so the default and an explicit "GB" are both held to the
    // same bytes.
    for (const char *standard : {static_cast<const char *>(nullptr), "ieee", "GB"}) {
        CipherCtx c(kvrl_sm4128xts_functions);
        ASSERT_EQ(c.init(true, key, iv), 1);
        if (standard != nullptr) {
            char name[8] = {};
            // Copies at most 7 characters into a zeroed array of 8, so the name stays terminated.
            // The parameter is set after the key and tweak and must still take effect.
            std::strncpy(name, standard, sizeof name - 1);
            const KVRL_PARAM p[] = {KVRL_PARAM_make_utf8_string("xts_standard", name, 0), KVRL_PARAM_make_end()};
            ASSERT_EQ(c.set(p), 1) << standard;
        }
        const bool is_ieee = standard != nullptr && std::string(standard) == "ieee";
        Bytes out(40);
        size_t outl = 0;
        ASSERT_EQ(c.cipher(out.data(), &outl, out.size(), msg.data(), msg.size()), 1);
        EXPECT_EQ(to_hex(out), to_hex(is_ieee ? ieee : gb)) << (standard != nullptr ? standard : "default");
        CipherCtx d(kvrl_sm4128xts_functions);
        ASSERT_EQ(d.init(false, key, iv), 1);
        // Encryption used "ieee" and decryption uses "IEEE", so the round trip also shows that
        // case does not matter. For "GB" the decrypting side stays on its default.
        if (is_ieee) {
            char name[] = "IEEE";
            const KVRL_PARAM p[] = {KVRL_PARAM_make_utf8_string("xts_standard", name, 0), KVRL_PARAM_make_end()};
            ASSERT_EQ(d.set(p), 1);
        }
        Bytes back(40);
        ASSERT_EQ(d.cipher(back.data(), &outl, back.size(), out.data(), out.size()), 1);
        EXPECT_EQ(to_hex(back), to_hex(msg));
    }
    CipherCtx c(kvrl_sm4128xts_functions);
    Bytes same(16, 7);
    same.insert(same.end(), 16, 7);
    EXPECT_EQ(c.init(true, same, iv), 1) << "SM4-XTS does not compare the halves";
    char bad[] = "XEX";
    const KVRL_PARAM p[] = {KVRL_PARAM_make_utf8_string("xts_standard", bad, 0), KVRL_PARAM_make_end()};
    EXPECT_EQ(c.set(p), 0);
    expect_reason(PROV_R_FAILED_TO_SET_PARAMETER, "XEX");
    // The parameter is a string; an integer under the same name is refused.
    EXPECT_EQ(c.set_uint("xts_standard", 1), 0);
}

}  // namespace
