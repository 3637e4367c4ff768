// AES-GCM-SIV through the providers' dispatch tables: Wycheproof's file
// (RFC 8452's vectors, wrapped counters, modified tags) with the AAD in one
// update and in pieces, the one-message rule and "speed", the tag
// parameters, a missing key and a copy after the AAD.
#include "test/providers/implementations/ciphers/cipher_support.h"
#include "test/providers/implementations/ciphers/cipher_vectors.h"

#include <kovrel/err.h>

#include "providers/implementations/include/cipher_tables.h"
#include "test/support/json.h"
#include "test/support/opener.h"

#include <string>

namespace {

using kvrl_test::Bytes;
using kvrl_test::Check;
using kvrl_test::CipherCtx;
using kvrl_test::CipherVector;
using kvrl_test::expect_reason;
using kvrl_test::to_hex;

// Lengths other than 16 and 24 all land on the 256-bit table, so nothing is rejected here. The
// Wycheproof test compares the result with the table found by the vector's name.
const KVRL_DISPATCH *gcm_siv_for(size_t keylen) {
    return keylen == 16   ? kvrl_aes128gcm_siv_functions
           : keylen == 24 ? kvrl_aes192gcm_siv_functions
                          : kvrl_aes256gcm_siv_functions;
}

// data() of an empty vector may be null. The static byte gives an empty message a real address to
// go with its length of 0.
const unsigned char *ptr(const Bytes &b) {
    static constexpr unsigned char kNone = 0;
    return b.empty() ? &kNone : b.data();
}

class AesGcmSiv : public kvrl_test::OpenerTest {
  protected:
    // Errors left by an earlier test would be mistaken for this one's, since the tests look at the
    // queue after each refusal.
    void SetUp() override { ERR_clear_all(); }

    // The AAD in pieces of cut bytes (0: one update).
    static bool aad(CipherCtx &c, const Bytes &a, size_t cut) {
        // With a cut of 7, 20 bytes go in as 7, 7 and 6. An empty AAD makes no update at all and
        // still counts as success.
        const size_t step = cut == 0 ? std::max<size_t>(a.size(), 1) : cut;
        for (size_t off = 0; off < a.size(); off += step) {
            size_t outl = 0;
            const size_t n = std::min(step, a.size() - off);
            // The null output is what marks the input as AAD. The room is passed as n all the
            // same, because an update whose room is below its input is refused even when it writes
            // nothing.
            if (c.update(nullptr, &outl, n, a.data() + off, n) != 1) {
                return false;
            }
        }
        return true;
    }
    static int data(CipherCtx &c, const Bytes &in, Bytes *out) {
        out->assign(in.size(), 0);
        size_t outl = 0;
        // For an empty message the output must still be non-null, or the update would look like
        // AAD; the shared byte stands in, with a room of 0. The raw result is returned so that
        // tests can also expect a refusal.
        return c.update(out->empty() ? const_cast<unsigned char *>(ptr(*out)) : out->data(), &outl, out->size(),
                        ptr(in), in.size());
    }
    static int fin(CipherCtx &c) {
        size_t outl = 0;
        // All text has already come out of data(), so the final needs no buffer: it makes the tag
        // or checks it.
        return c.final(nullptr, &outl, 0);
    }
    // Ciphertext || tag; a message of no bytes is left to the final.
    static Bytes seal(const Bytes &key, const Bytes &iv, const Bytes &a, const Bytes &msg, size_t cut) {
        CipherCtx c(gcm_siv_for(key.size()));
        Bytes out;
        // The chain keeps the required order of key and nonce, AAD, text, final, and stops at the
        // first failure. A failed run returns no bytes, while sealing an empty message returns the
        // 16 tag bytes.
        if (c.init(true, key, iv) != 1 || !aad(c, a, cut) || (!msg.empty() && data(c, msg, &out) != 1) || fin(c) != 1) {
            return {};
        }
        const Bytes tag = c.get_octets("tag", 16);
        out.insert(out.end(), tag.begin(), tag.end());
        return out;
    }
};

TEST_F(AesGcmSiv, Wycheproof) {
    const std::vector<CipherVector> cases = kvrl_test::load_cipher_vectors("wycheproof/aes_gcm_siv_test.json");
    ASSERT_FALSE(cases.empty());
    for (const CipherVector &v : cases) {
        const std::string &what = v.what;
        const Bytes a = v.aad.empty() ? Bytes() : v.aad[0];
        const KVRL_DISPATCH *table = kvrl_test::table_named(v.name);
        // The vector's name and its key length must lead to the same table, which also ties
        // seal(), choosing by length, to the cipher the vector means.
        ASSERT_EQ(table, gcm_siv_for(v.key.size())) << what;
        if (v.seal == Check::works) {
            const std::string want = to_hex(v.cipher) + to_hex(v.tag);
            EXPECT_EQ(to_hex(seal(v.key, v.iv, a, v.plain, 0)), want) << what;
            EXPECT_EQ(to_hex(seal(v.key, v.iv, a, v.plain, 7)), want) << what << " aad in pieces";
        }
        CipherCtx c(table);
        ASSERT_EQ(c.init(false, v.key, v.iv), 1) << what;
        // GCM-SIV starts its counter from the tag, so decryption needs the tag before any
        // ciphertext.
        ASSERT_EQ(c.set_octets("tag", v.tag.data(), v.tag.size()), 1) << what;
        ASSERT_TRUE(aad(c, a, 0)) << what;
        Bytes out;
        // This succeeds for modified tags too; the verdict comes only from the final. The text is
        // compared just for the vectors that must open.
        EXPECT_EQ(data(c, v.cipher, &out), 1) << what;
        if (v.open == Check::works) {
            EXPECT_EQ(to_hex(out), to_hex(v.plain)) << what;
            EXPECT_EQ(fin(c), 1) << what;
        } else {
            EXPECT_EQ(fin(c), 0) << what;
            expect_reason(PROV_R_BAD_DECRYPT, what);
        }
    }
}

TEST_F(AesGcmSiv, TagOfAadOnlyAndTheTagParameters) {
    // RFC 8452 C.1, the first AES-128 case: no AAD, no plaintext; the final
    // alone makes the tag of the empty message.
    const Bytes key = kvrl_test::from_hex("01000000000000000000000000000000");
    const Bytes iv = kvrl_test::from_hex("030000000000000000000000");
    CipherCtx c(kvrl_aes128gcm_siv_functions);
    ASSERT_EQ(c.init(true, key, iv), 1);
    EXPECT_TRUE(c.get_octets("tag", 16).empty());
    expect_reason(PROV_R_TAG_NOT_SET, "tag before final");
    ASSERT_EQ(fin(c), 1);
    EXPECT_EQ(to_hex(c.get_octets("tag", 16)), "dc20e2d83f25705bb49e439eca56de25");
    EXPECT_TRUE(c.get_octets("tag", 12).empty());
    expect_reason(PROV_R_FAILED_TO_SET_PARAMETER, "short tag");
    unsigned char tag[16] = {};
    // This context encrypts, so both tags are refused, but the length is looked at first: 12 bytes
    // fail as a bad parameter, 16 bytes as a tag that is not needed.
    EXPECT_EQ(c.set_octets("tag", tag, 12), 0);
    expect_reason(PROV_R_FAILED_TO_GET_PARAMETER, "12-byte tag");
    EXPECT_EQ(c.set_octets("tag", tag, 16), 0);
    expect_reason(PROV_R_TAG_NOT_NEEDED, "tag while encrypting");
    EXPECT_EQ(c.set_size("ivlen", 16), 0);
    expect_reason(PROV_R_INVALID_IV_LENGTH, "ivlen");
    EXPECT_EQ(c.get_size("keylen"), 16u);
    // The room given must cover the input, also for associated data.
    size_t outl = 0;
    EXPECT_EQ(c.update(nullptr, &outl, 3, key.data(), 4), 0);
    expect_reason(PROV_R_OUTPUT_BUFFER_TOO_SMALL, "aad beyond the room given");

    // Decryption without a tag: final fails and says nothing.
    CipherCtx d(kvrl_aes128gcm_siv_functions);
    ASSERT_EQ(d.init(false, key, iv), 1);
    EXPECT_EQ(fin(d), 0);
    EXPECT_EQ(ERR_peek_oldest_code(), 0u);
}

TEST_F(AesGcmSiv, OneMessageUnlessSpeed) {
    // None of the lengths is a multiple of 16, so the AAD and both messages end in a partial
    // block.
    const Bytes key(32, 0x31), iv(12, 0x32), a(20, 0x33), m1(40, 0x34), m2(25, 0x35);
    Bytes out1, out2;
    {
        CipherCtx c(kvrl_aes256gcm_siv_functions);
        ASSERT_EQ(c.init(true, key, iv), 1);
        ASSERT_TRUE(aad(c, a, 0));
        EXPECT_EQ(data(c, m1, &out1), 1);
        // One text update is the whole message. A second is refused even before the final, and so
        // is further AAD.
        EXPECT_EQ(data(c, m2, &out2), 0);
        expect_reason(PROV_R_UPDATE_CALL_OUT_OF_ORDER, "second message");
        EXPECT_FALSE(aad(c, a, 0));
        ERR_clear_all();
    }
    CipherCtx c(kvrl_aes256gcm_siv_functions);
    ASSERT_EQ(c.init(true, key, iv), 1);
    // Set after init and before the first data, this lets the same context take a further message
    // under the same key, nonce and AAD.
    ASSERT_EQ(c.set_uint("speed", 1), 1);
    ASSERT_TRUE(aad(c, a, 0));
    EXPECT_EQ(data(c, m1, &out1), 1);
    EXPECT_EQ(data(c, m2, &out2), 1);
    EXPECT_EQ(fin(c), 1);
    const Bytes fresh = seal(key, iv, a, m2, 0);
    // A failed seal() returns nothing, and the iterators at end() - 16 below would then be out of
    // range. Here 25 + 16 gives 41 bytes.
    ASSERT_EQ(fresh.size(), m2.size() + 16);
    EXPECT_EQ(to_hex(out2), to_hex(Bytes(fresh.begin(), fresh.end() - 16)));
    // The tag belongs to the last message alone: m1 leaves no trace in it, while the AAD given
    // once still counts.
    EXPECT_EQ(to_hex(c.get_octets("tag", 16)), to_hex(Bytes(fresh.end() - 16, fresh.end())));
}

// Without a key nothing runs: a nonce alone must not encrypt under a zero
// key.
TEST_F(AesGcmSiv, NoKeyNoMessage) {
    CipherCtx c(kvrl_aes128gcm_siv_functions);
    const Bytes iv(12, 1), msg(16, 2);
    // A nonce alone is accepted by init; the refusal comes with the text and again at the final.
    ASSERT_EQ(c.init(true, nullptr, &iv), 1);
    Bytes out;
    EXPECT_EQ(data(c, msg, &out), 0);
    EXPECT_EQ(fin(c), 0);
    expect_reason(PROV_R_NO_KEY_SET, "no key");
}

TEST_F(AesGcmSiv, DuplicateAfterAad) {
    const Bytes key(24, 0x41), iv(12, 0x42), a(30, 0x43), msg(50, 0x44);
    CipherCtx c(kvrl_aes192gcm_siv_functions);
    ASSERT_EQ(c.init(true, key, iv), 1);
    ASSERT_TRUE(aad(c, a, 0));
    // The copy must carry the key, the nonce and the AAD taken so far, since it is given nothing
    // but the text afterwards.
    CipherCtx d = c.dup();
    ASSERT_NE(d.get(), nullptr);
    Bytes o1, o2;
    EXPECT_EQ(data(c, msg, &o1), 1);
    EXPECT_EQ(data(d, msg, &o2), 1);
    EXPECT_EQ(fin(c), 1);
    EXPECT_EQ(fin(d), 1);
    EXPECT_EQ(o1, o2);
    EXPECT_EQ(c.get_octets("tag", 16), d.get_octets("tag", 16));
    // The 192-bit form round-trips (no published answer exists for it).
    CipherCtx e(kvrl_aes192gcm_siv_functions);
    ASSERT_EQ(e.init(false, key, iv), 1);
    const Bytes tag = c.get_octets("tag", 16);
    ASSERT_EQ(e.set_octets("tag", tag.data(), 16), 1);
    ASSERT_TRUE(aad(e, a, 0));
    Bytes back;
    EXPECT_EQ(data(e, o1, &back), 1);
    EXPECT_EQ(fin(e), 1);
    EXPECT_EQ(back, msg);
}

}  // namespace
