// AES-OCB through the providers' dispatch tables: RFC 7253's sample
// results with AAD and text split at every position, the 96-bit tag
// example, nonce and tag lengths, the nonce's life (finished messages,
// "ivlen", a new key mid-message), a forged tag and a copy mid-message.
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
using kvrl_test::expect_reason;
using kvrl_test::to_hex;

// seal() and open() run a whole message and return its bytes. keyed(), text() and fin() drive a
// context step by step with fixed key and text, and return the raw result so that a test can
// expect a refusal at any step.
class AesOcb : public kvrl_test::OpenerTest {
  protected:
    void SetUp() override { ERR_clear_all(); }

    // A null pointer with a length sets only the tag length; a real pointer hands over the tag
    // itself, as open() does.
    static int set_taglen(CipherCtx &c, size_t len) { return c.set_octets("tag", nullptr, len); }

    // AAD split at a, text at t (each in two updates); ciphertext || tag.
    // Checks that text output lags by the bytes held back.
    static Bytes seal(const Bytes &key, const Bytes &nonce, const Bytes &aad, const Bytes &pt, size_t a, size_t t,
                      size_t taglen = 16) {
        CipherCtx c(kvrl_aes128ocb_functions);
        // The length is touched only when it differs from the default of 16, and it has to be
        // settled before the first update.
        if (c.init(true, key, nonce) != 1 || (taglen != 16 && set_taglen(c, taglen) != 1)) {
            return {};
        }
        size_t outl = 0;
        const size_t room = pt.size() + aad.size() + 16;
        // With a at 0 or at the full size one of the two pieces is empty, and that update must
        // succeed as well.
        if (c.update(nullptr, &outl, room, aad.data(), a) != 1 ||
            c.update(nullptr, &outl, room, aad.data() + a, aad.size() - a) != 1) {
            return {};
        }
        Bytes out(pt.size() + 16);
        size_t total = 0;
        if (c.update(out.data(), &outl, out.size(), pt.data(), t) != 1) {
            return {};
        }
        // Only whole blocks come out: a first piece of 17 bytes gives 16 and holds back 1.
        EXPECT_EQ(outl, t - t % 16);
        total += outl;
        if (c.update(out.data() + total, &outl, out.size() - total, pt.data() + t, pt.size() - t) != 1) {
            return {};
        }
        total += outl;
        // The held bytes join the next piece. For 40 bytes split at 17, the second update has 1 +
        // 23 bytes, writes 16 and brings the total to 32; the last 8 wait for the final.
        EXPECT_EQ(total, pt.size() - pt.size() % 16);
        if (c.final(out.data() + total, &outl, out.size() - total) != 1) {
            return {};
        }
        total += outl;
        out.resize(total);
        // The tag exists only after the final, and it must be read at exactly the length that was
        // set.
        const Bytes tag = c.get_octets("tag", taglen);
        out.insert(out.end(), tag.begin(), tag.end());
        return out;
    }

    // Opens ciphertext || tag in one update; ok tells whether final accepted it.
    static Bytes open(const Bytes &key, const Bytes &nonce, const Bytes &aad, const Bytes &ct, size_t taglen,
                      bool *ok) {
        CipherCtx c(kvrl_aes128ocb_functions);
        *ok = false;
        // ct must hold at least taglen bytes, because the difference is unsigned.
        const size_t n = ct.size() - taglen;
        // The length goes in before the tag itself: a tag whose size differs from the length in
        // force is refused.
        if (c.init(false, key, nonce) != 1 || (taglen != 16 && set_taglen(c, taglen) != 1) ||
            c.set_octets("tag", ct.data() + n, taglen) != 1) {
            return {};
        }
        size_t outl = 0, total = 0;
        Bytes out(n + 16);
        if (c.update(nullptr, &outl, aad.size() + 16, aad.data(), aad.size()) != 1 ||
            c.update(out.data(), &outl, out.size(), ct.data(), n) != 1) {
            return {};
        }
        total = outl;
        *ok = c.final(out.data() + total, &outl, out.size() - total) == 1;
        total += outl;
        out.resize(total);
        // The text is returned even when the final refused the tag, so a caller has to look at ok
        // and not at the bytes.
        return out;
    }

    static CipherCtx keyed(bool enc, const Bytes &nonce) {
        CipherCtx c(kvrl_aes128ocb_functions);
        // Tests that hand in a key again use these same 16 bytes, so their results can be compared
        // with those of a context made here.
        const Bytes key(16, 0x11);
        EXPECT_EQ(c.init(enc, key, nonce), 1);
        return c;
    }
    static int text(CipherCtx &c, size_t n) {
        // Output can be longer than the input of one call because of bytes held back: after 21
        // bytes, a call with 30 has 35 to work on and writes 32. At most 15 are held, so 16 extra
        // are enough.
        Bytes in(n, 0x22), out(n + 16);
        size_t outl = 0;
        return c.update(out.data(), &outl, out.size(), in.data(), in.size());
    }
    static int fin(CipherCtx &c) {
        // The final writes less than a block, as whole blocks have already left with the updates.
        unsigned char out[16];
        size_t outl = 0;
        return c.final(out, &outl, sizeof out);
    }
};

// RFC 7253's samples with every split of the AAD and of the text; the
// 96-bit tag sample in odd pieces.
TEST_F(AesOcb, Rfc7253SplitAtEveryPosition) {
    const std::vector<CipherVector> cases = kvrl_test::load_cipher_vectors("standards/rfc7253_ocb.json");
    ASSERT_FALSE(cases.empty());
    for (const CipherVector &v : cases) {
        const Bytes aad = v.aad.empty() ? Bytes() : v.aad[0];
        Bytes out = v.cipher;
        out.insert(out.end(), v.tag.begin(), v.tag.end());
        const std::string want = to_hex(out);
        const size_t taglen = v.tag.size();
        if (taglen == 16) {
            // One split moves while the other stays in the middle. For 40 bytes of AAD and 40 of
            // text that makes 41 + 41 runs and not 41 times 41.
            for (size_t a = 0; a <= aad.size(); ++a) {
                EXPECT_EQ(to_hex(seal(v.key, v.iv, aad, v.plain, a, v.plain.size() / 2)), want)
                    << v.what << " aad split " << a;
            }
            for (size_t t = 0; t <= v.plain.size(); ++t) {
                EXPECT_EQ(to_hex(seal(v.key, v.iv, aad, v.plain, aad.size() / 2, t)), want)
                    << v.what << " text split " << t;
            }
        } else {
            // 5 cuts the AAD inside its first block, and 17 cuts the text one byte past a block
            // boundary.
            EXPECT_EQ(to_hex(seal(v.key, v.iv, aad, v.plain, 5, 17, taglen)), want) << v.what;
        }
        bool ok = false;
        EXPECT_EQ(to_hex(open(v.key, v.iv, aad, out, taglen, &ok)), to_hex(v.plain)) << v.what;
        EXPECT_TRUE(ok);
    }
}

TEST_F(AesOcb, NonceAndTagLengths) {
    const Bytes key(16, 1);
    // The shortest and the longest nonce allowed. "ivlen" follows the nonce handed to init, with
    // no need to set it first.
    for (size_t n : {1, 15}) {
        CipherCtx c(kvrl_aes128ocb_functions);
        EXPECT_EQ(c.init(true, key, Bytes(n, 2)), 1) << n;
        EXPECT_EQ(c.get_size("ivlen"), n);
        EXPECT_EQ(text(c, 20), 1) << n;
        EXPECT_EQ(fin(c), 1) << n;
    }
    for (size_t n : {0, 16}) {
        CipherCtx c(kvrl_aes128ocb_functions);
        // The buffer has at least one byte, so the length of 0 comes with a valid pointer and the
        // refusal is about the length, not about a missing nonce.
        const Bytes nonce(std::max<size_t>(n, 1), 2);
        const KVRL_DISPATCH *t = kvrl_aes128ocb_functions;
        // Taken from the table directly, init can be given a length that is independent of the
        // buffer's size.
        auto init = kvrl_test::dispatch_fn<kvrl_test::Init>(t, KVRL_FUNC_CIPHER_ENCRYPT_INIT);
        EXPECT_EQ(init(c.get(), key.data(), key.size(), nonce.data(), n, nullptr), 0) << n;
        expect_reason(PROV_R_INVALID_IV_LENGTH, "nonce length");
    }
    // An 8-byte tag: set before the first update, read at that length only.
    CipherCtx c = keyed(true, Bytes(12, 3));
    ASSERT_EQ(set_taglen(c, 8), 1);
    EXPECT_EQ(text(c, 9), 1);
    EXPECT_EQ(fin(c), 1);
    EXPECT_EQ(c.get_octets("tag", 8).size(), 8u);
    // A read at another length is refused outright; the 8 bytes are not padded or handed out
    // short.
    EXPECT_TRUE(c.get_octets("tag", 16).empty());
    expect_reason(PROV_R_INVALID_TAG_LENGTH, "tag read at 16");
    EXPECT_EQ(set_taglen(c, 17), 0);
    expect_reason(PROV_R_INVALID_TAG_LENGTH, "tag length 17");
    unsigned char tag[16] = {};
    // The 8 bytes match the length set, so the refusal is for the direction: an encrypting context
    // makes its tag and takes none.
    EXPECT_EQ(c.set_octets("tag", tag, 8), 0);
    expect_reason(PROV_R_TAG_NOT_NEEDED, "tag while encrypting");
    CipherCtx d = keyed(false, Bytes(12, 3));
    EXPECT_TRUE(d.get_octets("tag", 16).empty());
    expect_reason(PROV_R_TAG_NOT_SET, "tag while decrypting");
    // d still has the default length of 16, so 8 bytes do not fit it.
    EXPECT_EQ(d.set_octets("tag", tag, 8), 0);
    expect_reason(PROV_R_INVALID_TAG_LENGTH, "tag of another length");
}

// Any tag length up to a block is taken, and a message sealed with it
// opens at that length; above a block the length is refused.  With a
// length of 0 the nonce cannot be handed over, so every update fails
// (silently).
TEST_F(AesOcb, TagLengthsUpToABlock) {
    const Bytes key(16, 0x11), nonce(12, 3), pt(21, 0x22);
    for (size_t len = 0; len <= 17; ++len) {
        CipherCtx c = keyed(true, nonce);
        if (len > 16) {
            EXPECT_EQ(set_taglen(c, len), 0) << len;
            expect_reason(PROV_R_INVALID_TAG_LENGTH, "tag length " + std::to_string(len));
            continue;
        }
        ASSERT_EQ(set_taglen(c, len), 1) << len;
        EXPECT_EQ(c.get_size("taglen"), len);
        if (len == 0) {
            EXPECT_EQ(text(c, 20), 0);
            EXPECT_EQ(ERR_peek_newest_code(), 0u);
            continue;
        }
        // The text splits into 17 and 4 bytes: 16 come out of the first update, none of the
        // second, and 5 are left for the final.
        const Bytes sealed = seal(key, nonce, Bytes(3, 4), pt, 1, 17, len);
        ASSERT_EQ(sealed.size(), pt.size() + len) << len;
        bool ok = false;
        EXPECT_EQ(to_hex(open(key, nonce, Bytes(3, 4), sealed, len, &ok)), to_hex(pt)) << len;
        EXPECT_TRUE(ok) << len;
    }
}

// The final hands out the text held back from the updates: a capacity
// below it is refused, and the same final with room then succeeds.
TEST_F(AesOcb, FinalChecksItsCapacity) {
    CipherCtx c = keyed(true, Bytes(12, 5));
    ASSERT_EQ(text(c, 21), 1);  // 5 bytes held back
    unsigned char out[16];
    size_t outl = 0;
    EXPECT_EQ(c.final(out, &outl, 4), 0);
    expect_reason(PROV_R_OUTPUT_BUFFER_TOO_SMALL, "final room");
    // The room of 16 would do, but the held bytes need somewhere to go. Neither refusal may use
    // them up, or the next final could not deliver all 5.
    EXPECT_EQ(c.final(nullptr, &outl, 16), 0);
    expect_reason(PROV_R_OUTPUT_BUFFER_TOO_SMALL, "no final buffer");
    ASSERT_EQ(c.final(out, &outl, 5), 1);
    EXPECT_EQ(outl, 5u);
}

TEST_F(AesOcb, ANonceServesOneMessage) {
    const Bytes key(16, 0x11), nonce(12, 4);
    CipherCtx c = keyed(true, nonce);
    EXPECT_EQ(text(c, 16), 1);
    EXPECT_EQ(fin(c), 1);
    // The final has used up the nonce, so both a further text and a further final fail.
    EXPECT_EQ(text(c, 16), 0);
    EXPECT_EQ(fin(c), 0);
    // A key alone does not bring a used nonce back. The nonce alone, given below, is enough, as
    // the key is kept.
    ASSERT_EQ(c.init(true, &key, nullptr), 1);
    EXPECT_EQ(text(c, 16), 0);
    ASSERT_EQ(c.init(true, nullptr, &nonce), 1);
    EXPECT_EQ(text(c, 16), 1);

    // A new "ivlen" drops the nonce until one of that length is given.
    CipherCtx d = keyed(true, nonce);
    ASSERT_EQ(d.set_size("ivlen", 8), 1);
    EXPECT_EQ(text(d, 16), 0);
    // 16 is above the longest nonce, so it is refused; the 8-byte nonce is still accepted
    // afterwards.
    EXPECT_EQ(d.set_size("ivlen", 16), 0);
    const Bytes eight(8, 5);
    ASSERT_EQ(d.init(true, nullptr, &eight), 1);
    EXPECT_EQ(text(d, 16), 1);
    // The queue is empty although several calls above failed: a missing or used nonce and a
    // refused "ivlen" record no error here.
    EXPECT_EQ(ERR_peek_oldest_code(), 0u);
}

// A new key after the nonce reached the core must not leave the message
// without its nonce: the result is that of a fresh context.
TEST_F(AesOcb, NewKeyMidMessageKeepsTheNonce) {
    const Bytes key(16, 0x11), nonce(12, 4), pt(40, 0x22);
    CipherCtx fresh = keyed(true, nonce);
    CipherCtx rekeyed = keyed(true, nonce);
    size_t outl = 0;
    const unsigned char aad[3] = {1, 2, 3};
    ASSERT_EQ(rekeyed.update(nullptr, &outl, 32, aad, 3), 1);  // the nonce is now in use
    // The key is the one keyed() used, so any difference from the fresh context would come from
    // lost or leftover state.
    ASSERT_EQ(rekeyed.init(true, &key, nullptr), 1);
    bool ok1 = false, ok2 = false;
    const Bytes a = fresh.run(pt, 0, &ok1), b = rekeyed.run(pt, 0, &ok2);
    ASSERT_TRUE(ok1 && ok2);
    EXPECT_EQ(to_hex(a), to_hex(b));
    // fresh never saw any AAD, so equal tags also show that the new key discards the three bytes
    // given before it.
    EXPECT_EQ(fresh.get_octets("tag", 16), rekeyed.get_octets("tag", 16));
}

TEST_F(AesOcb, ForgedTagIsRefusedAtFinal) {
    // The message is opened without AAD below, so this entry has to be one that has none;
    // otherwise the flipped bit would not be the only cause of the refusal.
    const CipherVector v = kvrl_test::load_cipher_vectors("standards/rfc7253_ocb.json").at(12);
    ASSERT_EQ(v.tag.size(), 16u) << v.what;
    Bytes ct = v.cipher;
    ct.insert(ct.end(), v.tag.begin(), v.tag.end());
    ct.back() ^= 0x40;
    bool ok = true;
    const Bytes back = open(v.key, v.iv, {}, ct, 16, &ok);
    EXPECT_FALSE(ok);
    EXPECT_EQ(to_hex(back), to_hex(v.plain));  // written before the check, as the mode does
    expect_reason(PROV_R_BAD_DECRYPT, "forged tag");
}

TEST_F(AesOcb, DuplicateMidMessage) {
    CipherCtx c = keyed(true, Bytes(12, 9));
    ASSERT_EQ(text(c, 21), 1);  // 5 bytes held back
    CipherCtx d = c.dup();
    ASSERT_NE(d.get(), nullptr);
    // Each context now joins its own 5 held bytes to the 30, writes 32 and holds 3. State shared
    // between the two would make the second tag differ.
    EXPECT_EQ(text(c, 30), 1);
    EXPECT_EQ(text(d, 30), 1);
    EXPECT_EQ(fin(c), 1);
    EXPECT_EQ(fin(d), 1);
    EXPECT_EQ(c.get_octets("tag", 16), d.get_octets("tag", 16));
}

TEST_F(AesOcb, OneShotCipherAndParameters) {
    const Bytes key(32, 7), nonce(12, 8), pt(33, 9);
    CipherCtx c(kvrl_aes256ocb_functions);
    ASSERT_EQ(c.init(true, key, nonce), 1);
    Bytes out(pt.size());
    size_t outl = 0;
    // The one-shot call holds nothing back, so it needs room for all 33 bytes at once and 32 are
    // refused. The refusal leaves the message untouched, as the next call shows.
    EXPECT_EQ(c.cipher(out.data(), &outl, out.size() - 1, pt.data(), pt.size()), 0);
    expect_reason(PROV_R_OUTPUT_BUFFER_TOO_SMALL, "one-shot room");
    EXPECT_EQ(c.cipher(out.data(), &outl, out.size(), pt.data(), pt.size()), 1);
    EXPECT_EQ(outl, pt.size());
    // No input means the end of the message; without this call there would be no tag to compare
    // below.
    EXPECT_EQ(c.cipher(nullptr, &outl, 0, nullptr, 0), 1);  // the final
    // The streaming context gives the same bytes.
    CipherCtx s(kvrl_aes256ocb_functions);
    ASSERT_EQ(s.init(true, key, nonce), 1);
    bool ok = false;
    EXPECT_EQ(to_hex(s.run(pt, 7, &ok)), to_hex(out));
    EXPECT_EQ(s.get_octets("tag", 16), c.get_octets("tag", 16));

    EXPECT_EQ(c.get_size("keylen"), 32u);
    EXPECT_EQ(c.get_size("taglen"), 16u);
    EXPECT_EQ(c.get_octets("iv", 12), nonce);
    // A room below the nonce's 12 bytes is refused and the nonce is not cut to fit.
    EXPECT_TRUE(c.get_octets("iv", 11).empty());
    expect_reason(PROV_R_INVALID_IV_LENGTH, "iv room");
    // The table fixes the key length, so a 256-bit context does not turn into a 128-bit one.
    EXPECT_EQ(c.set_size("keylen", 16), 0);
    expect_reason(PROV_R_INVALID_KEY_LENGTH, "keylen");
}

}  // namespace

// Each refusal is recorded under the function that makes it.
TEST_F(AesOcb, RefusalsNameTheirFunction) {
    const Bytes key(16, 0x11), nonce(12, 3);
    size_t two = 16;
    // Both entries carry the same valid length, so the repetition itself is what gets refused.
    const KVRL_PARAM twice[] = {KVRL_PARAM_make_size_t("keylen", &two), KVRL_PARAM_make_size_t("keylen", &two),
                                KVRL_PARAM_make_end()};
    size_t got1 = 0, got2 = 0;
    KVRL_PARAM twice_get[] = {KVRL_PARAM_make_size_t("ivlen", &got1), KVRL_PARAM_make_size_t("ivlen", &got2),
                              KVRL_PARAM_make_end()};
    unsigned char buf[64] = {};
    size_t outl = 0;
    // Each entry has a label, a call that must fail, and the reason and function expected in the
    // error. Each call builds its own context, so no refusal depends on the one before it.
    kvrl_test::expect_refusals({
        {"nonce of 16",
         [&] {
             CipherCtx c(kvrl_aes128ocb_functions);
             return c.init(true, key, Bytes(16, 2));
         },
         PROV_R_INVALID_IV_LENGTH, "aes_ocb_init"},
        {"key of 15",
         [&] {
             CipherCtx c(kvrl_aes128ocb_functions);
             return c.init(true, Bytes(15, 1), nonce);
         },
         PROV_R_INVALID_KEY_LENGTH, "aes_ocb_init"},
        {"update room",
         [&] {
             CipherCtx c = keyed(true, nonce);
             // 32 bytes would come out as two whole blocks, and the room does not hold even one.
             return c.update(buf, &outl, 15, buf, 32);
         },
         PROV_R_OUTPUT_BUFFER_TOO_SMALL, "aes_ocb_block_update_internal"},
        {"one-shot room",
         [&] {
             CipherCtx c = keyed(true, nonce);
             return c.cipher(buf, &outl, 15, buf, 16);
         },
         PROV_R_OUTPUT_BUFFER_TOO_SMALL, "aes_ocb_cipher"},
        {"forged tag",
         [&] {
             CipherCtx c = keyed(false, nonce);
             c.set_octets("tag", buf, 16);
             // No update comes first, so the tag in buf is checked against that of an empty
             // message.
             return c.final(buf, &outl, 16);
         },
         PROV_R_BAD_DECRYPT, "aes_generic_ocb_final"},
        {"tag length 17",
         [&] {
             CipherCtx c = keyed(true, nonce);
             return set_taglen(c, 17);
         },
         PROV_R_INVALID_TAG_LENGTH, "aes_ocb_set_ctx_params"},
        {"tag read while decrypting",
         [&] {
             CipherCtx c = keyed(false, nonce);
             // A refused read returns no bytes, so the size gives the 0 that the other calls
             // return on failure.
             return static_cast<int>(c.get_octets("tag", 16).size());
         },
         PROV_R_TAG_NOT_SET, "aes_ocb_get_ctx_params"},
        {"keylen twice",
         [&] {
             CipherCtx c = keyed(true, nonce);
             // The repetition is caught while the list is decoded, hence the decoder's name; a tag
             // length of 17 is refused later, by aes_ocb_set_ctx_params itself.
             return c.set(twice);
         },
         PROV_R_REPEATED_PARAMETER, "aes_ocb_set_ctx_params_decoder"},
        {"ivlen asked twice",
         [&] {
             CipherCtx c = keyed(true, nonce);
             return c.get(twice_get);
         },
         PROV_R_REPEATED_PARAMETER, "aes_ocb_get_ctx_params_decoder"},
    });
}
