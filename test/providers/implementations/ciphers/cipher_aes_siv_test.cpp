// AES-SIV through the providers' dispatch tables: Wycheproof's file and
// RFC 5297's nonce-based example (each AD string its own update), the
// one-message rule and "speed", the result reset by new parameters, the
// tag parameters and the refusals.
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

// Takes the tag by value, so the caller's copy stays as it was while the ciphertext is appended.
// The result has the layout that seal returns and that open splits again at byte 16.
Bytes cat(Bytes a, const Bytes &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// An AES-SIV key is two AES keys of the same size, so 32 bytes select AES-128 and 48 bytes
// AES-192. Every other length falls through to AES-256, which means a caller has to sort out
// invalid lengths before asking.
const KVRL_DISPATCH *siv_for(size_t keylen) {
    return keylen == 32 ? kvrl_aes128siv_functions : keylen == 48 ? kvrl_aes192siv_functions : kvrl_aes256siv_functions;
}

// The helpers come in two kinds. seal and open take one message through a fresh context from key
// to tag; data, ad and fin make one call each and return its raw status, so that a test can put
// the calls in any order.
class AesSiv : public kvrl_test::OpenerTest {
  protected:
    void SetUp() override { ERR_clear_all(); }

    // A null input is the final: empty strings and messages need a pointer.
    static const unsigned char *ptr(const Bytes &b) {
        // Static, because the returned address must outlive the call. The data() of an empty
        // vector may be null, which the update would take for the final.
        static constexpr unsigned char kNone = 0;
        return b.empty() ? &kNone : b.data();
    }

    // One AD update per string.
    static bool absorb(CipherCtx &c, const std::vector<Bytes> &aad) {
        // The string boundaries count in SIV, so the strings must not be merged here. With an
        // empty list the loop does nothing, which is not the same input as one empty string.
        for (const Bytes &a : aad) {
            size_t outl = 0;
            // A null output marks the input as AD, so the capacity is 0. The reported length is
            // the number of bytes absorbed, not written.
            if (c.update(nullptr, &outl, 0, ptr(a), a.size()) != 1 || outl != a.size()) {
                return false;
            }
        }
        return true;
    }

    // Tag then ciphertext; empty on failure.
    static Bytes seal(const Bytes &key, const std::vector<Bytes> &aad, const Bytes &msg) {
        CipherCtx c(siv_for(key.size()));
        // The IV is null because SIV has no separate one: a nonce goes in as one more AD string.
        // The key must come first and all AD before the message.
        if (c.init(true, &key, nullptr) != 1 || !absorb(c, aad)) {
            return {};
        }
        // The spare byte keeps out.data() from being null for an empty message; a null output
        // would turn the message into AD.
        Bytes out(msg.size() + 1);
        size_t outl = 0, fin = 0;
        // The update delivers the whole ciphertext, as long as the message, so final gets no room
        // and must report 0 bytes.
        if (c.update(out.data(), &outl, out.size(), ptr(msg), msg.size()) != 1 || outl != msg.size() ||
            c.final(nullptr, &fin, 0) != 1 || fin != 0) {
            return {};
        }
        out.resize(outl);
        // The tag can be read only now, since it is computed over the AD and the whole plaintext.
        Bytes r = c.get_octets("tag", 16);
        r.insert(r.end(), out.begin(), out.end());
        return r;
    }

    // The plaintext of tag || ciphertext; ok tells whether update and final
    // accepted it, and on a refusal the output must be wiped.
    static Bytes open(const Bytes &key, const std::vector<Bytes> &aad, const Bytes &ct, bool *ok) {
        CipherCtx c(siv_for(key.size()));
        *ok = false;
        // Decryption needs the tag ahead of the message, because SIV derives the counter's start
        // from it. The first 16 bytes of ct are read without a length check, so callers must pass
        // at least that many; a shorter ct would also make the subtractions below wrap.
        if (c.init(false, &key, nullptr) != 1 || c.set_octets("tag", ct.data(), 16) != 1 || !absorb(c, aad)) {
            return {};
        }
        // The 0xEE filling makes an output that was not written or wiped stand out from zeros. The
        // extra byte again keeps the pointer from being null.
        Bytes out(ct.size() - 16 + 1, 0xEE);
        size_t outl = 0, fin = 0;
        // For a bare 16-byte tag the input pointer is one past the end with length 0. It is still
        // not null, so this stays a data update.
        const int up = c.update(out.data(), &outl, out.size(), ct.data() + 16, ct.size() - 16);
        const int fi = c.final(nullptr, &fin, 0);
        // Final has to repeat the verdict of the update; a difference fails the calling test at
        // this point.
        EXPECT_EQ(up, fi);
        // The buffer is returned after a refusal too, so that the caller can check that it was
        // wiped.
        out.resize(ct.size() - 16);
        *ok = up == 1 && fi == 1;
        return out;
    }

    // Parameters given here go in with the key, in the same initialisation. The check is an EXPECT
    // because ASSERT cannot be used in a function that returns a value.
    static CipherCtx keyed(bool enc, const KVRL_PARAM *params = nullptr) {
        CipherCtx c(kvrl_aes128siv_functions);
        const Bytes key(32, 0x5A);
        EXPECT_EQ(c.init(enc, &key, nullptr, params), 1);
        return c;
    }

    // The input pointer is passed as it is, so the input must not be empty: a null pointer would
    // mean the final. The output is thrown away.
    static int data(CipherCtx &c, const Bytes &in) {
        Bytes out(in.size() + 1);
        size_t outl = 0;
        return c.update(out.data(), &outl, out.size(), in.data(), in.size());
    }
    static int ad(CipherCtx &c, const Bytes &in) {
        size_t outl = 0;
        return c.update(nullptr, &outl, 0, in.data(), in.size());
    }
    static int fin(CipherCtx &c) {
        size_t outl = 0;
        return c.final(nullptr, &outl, 0);
    }
};

TEST_F(AesSiv, Wycheproof) {
    const std::vector<CipherVector> cases = kvrl_test::load_cipher_vectors("wycheproof/aes_siv_cmac_test.json");
    ASSERT_FALSE(cases.empty());
    for (const CipherVector &v : cases) {
        const std::string &what = v.what;
        // Exactly one AD string is required, though it may be empty. S2V gives different results
        // for one empty string and for no string at all.
        ASSERT_EQ(v.aad.size(), 1u) << what;
        // These lengths are tried on the AES-128 table whatever the case is named, since siv_for
        // would send them to AES-256.
        if (v.key.size() != 32 && v.key.size() != 48 && v.key.size() != 64) {
            CipherCtx c(kvrl_aes128siv_functions);
            EXPECT_EQ(c.init(true, &v.key, nullptr), 0) << what;
            expect_reason(PROV_R_INVALID_KEY_LENGTH, what);
            continue;
        }
        // seal and open choose their table by key length alone, so the name in the vector must
        // lead to the same one.
        ASSERT_EQ(kvrl_test::table_named(v.name), siv_for(v.key.size())) << what;
        const Bytes ct = cat(v.tag, v.cipher);
        // A failed seal returns an empty string and so shows up here as a mismatch.
        if (v.seal == Check::works) {
            EXPECT_EQ(to_hex(seal(v.key, v.aad, v.plain)), to_hex(ct)) << what;
        }
        // With a shorter tag, open would take the first ciphertext bytes for the rest of the tag.
        if (v.tag.size() < 16) {
            continue;
        }
        bool ok = false;
        const Bytes back = open(v.key, v.aad, ct, &ok);
        const bool valid = v.open == Check::works;
        EXPECT_EQ(ok, valid) << what;
        // A refused message must come back as zeros of the ciphertext's length: 20 bytes of
        // ciphertext give 20 zeros, neither plaintext nor 0xEE.
        EXPECT_EQ(to_hex(back), valid ? to_hex(v.plain) : to_hex(Bytes(back.size(), 0))) << what;
        // A refused message is silent: no error record.
        EXPECT_EQ(ERR_peek_oldest_code(), 0u) << what;
        ERR_clear_all();
    }
}

TEST_F(AesSiv, Rfc5297EachAdStringItsOwnUpdate) {
    const std::vector<CipherVector> cases = kvrl_test::load_cipher_vectors("standards/rfc5297_siv.json");
    ASSERT_FALSE(cases.empty());
    for (const CipherVector &v : cases) {
        const Bytes out = cat(v.tag, v.cipher);
        EXPECT_EQ(to_hex(seal(v.key, v.aad, v.plain)), to_hex(out)) << v.what;
        bool ok = false;
        EXPECT_EQ(to_hex(open(v.key, v.aad, out, &ok)), to_hex(v.plain)) << v.what;
        EXPECT_TRUE(ok);
        if (v.aad.size() > 1) {
            // The same bytes as one string are a different S2V input.
            Bytes joined;
            for (const Bytes &a : v.aad) {
                joined.insert(joined.end(), a.begin(), a.end());
            }
            // S2V runs a CMAC per string and doubles its state in between, so "ab" and "c" do not
            // give the tag of "abc".
            const Bytes one = seal(v.key, {joined}, v.plain);
            // Stops here if the seal failed, because an empty result has no first 16 bytes to
            // compare.
            ASSERT_EQ(one.size(), out.size());
            EXPECT_NE(Bytes(one.begin(), one.begin() + 16), Bytes(out.begin(), out.begin() + 16));
        }
    }
}

TEST_F(AesSiv, OneMessageUnlessSpeed) {
    const Bytes msg(20, 3);
    {
        CipherCtx c = keyed(true);
        EXPECT_EQ(data(c, msg), 1);
        // The first message used up the context, although no final has been called yet.
        EXPECT_EQ(data(c, msg), 0);
    }
    {
        unsigned int one = 1;
        const KVRL_PARAM p[] = {KVRL_PARAM_make_uint("speed", &one), KVRL_PARAM_make_end()};
        CipherCtx c = keyed(true, p);
        EXPECT_EQ(data(c, msg), 1);
        EXPECT_EQ(data(c, msg), 1);
        EXPECT_EQ(fin(c), 1);
    }
    {
        // While encrypting, an array with a "tag" applies nothing else:
        // the "speed" beside it, before or after, leaves one message.
        unsigned int one = 1;
        unsigned char tag[16] = {};
        const KVRL_PARAM after[] = {KVRL_PARAM_make_octet_string("tag", tag, sizeof tag),
                                    KVRL_PARAM_make_uint("speed", &one), KVRL_PARAM_make_end()};
        const KVRL_PARAM before[] = {KVRL_PARAM_make_uint("speed", &one),
                                     KVRL_PARAM_make_octet_string("tag", tag, sizeof tag), KVRL_PARAM_make_end()};
        for (const KVRL_PARAM *p : {after, before}) {
            CipherCtx c = keyed(true, p);
            EXPECT_EQ(data(c, msg), 1);
            // Nor does such an array reset the message's result.
            const KVRL_PARAM only_tag[] = {KVRL_PARAM_make_octet_string("tag", tag, sizeof tag), KVRL_PARAM_make_end()};
            // The call reports success even though it applies nothing.
            EXPECT_EQ(c.set(only_tag), 1);
            // Final still reports the message as good. An array without a tag would have cleared
            // that result, as NewParametersResetTheResult shows.
            EXPECT_EQ(fin(c), 1);
            EXPECT_EQ(data(c, msg), 0) << "one message";
        }
    }
}

TEST_F(AesSiv, NewParametersResetTheResult) {
    CipherCtx c = keyed(true);
    const Bytes a(5, 1), msg(7, 2);
    EXPECT_EQ(ad(c, a), 1);
    EXPECT_EQ(data(c, msg), 1);
    // AD after the message is out of order until parameters are set.
    EXPECT_EQ(ad(c, a), 0);
    expect_reason(PROV_R_UPDATE_CALL_OUT_OF_ORDER, "ad after message");
    const KVRL_PARAM none[] = {KVRL_PARAM_make_end()};
    // Even an array with no keys counts as new parameters. It clears the message's result, so
    // final fails, and it puts the context back to where AD is accepted.
    EXPECT_EQ(c.set(none), 1);
    EXPECT_EQ(fin(c), 0);
    EXPECT_EQ(ad(c, a), 1);
}

TEST_F(AesSiv, FinalNeedsASuccessfulMessage) {
    {
        CipherCtx c = keyed(true);
        // AD alone is no message, so final has no success to report.
        EXPECT_EQ(ad(c, Bytes(8, 1)), 1);
        EXPECT_EQ(fin(c), 0);
    }
    {
        // An empty plaintext is a data update of length 0: a tag, no text.
        CipherCtx c = keyed(true);
        unsigned char in = 0, out = 0;
        // Starts at 9, so the 0 expected below must have been written by the update.
        size_t outl = 9;
        // Both pointers are real although no byte is read or written: a null output would mean AD
        // and a null input the final.
        EXPECT_EQ(c.update(&out, &outl, 1, &in, 0), 1);
        EXPECT_EQ(outl, 0u);
        EXPECT_EQ(fin(c), 1);
        EXPECT_EQ(c.get_octets("tag", 16).size(), 16u);
    }
}

// A copy taken after the AD finishes the message as the original does.
TEST_F(AesSiv, DuplicateMidMessage) {
    CipherCtx c = keyed(true);
    ASSERT_EQ(ad(c, Bytes(33, 7)), 1);
    CipherCtx d = c.dup();
    ASSERT_NE(d.get(), nullptr);
    const Bytes msg(40, 9);
    EXPECT_EQ(data(c, msg), 1);
    // The original has already finished its message. The copy must have its own state, or the
    // one-message rule would refuse this call.
    EXPECT_EQ(data(d, msg), 1);
    // The tag depends on the AD, so a copy that lost the 33 bytes absorbed before it was taken
    // would give a different one.
    EXPECT_EQ(c.get_octets("tag", 16), d.get_octets("tag", 16));
    // An unkeyed context copies too.
    CipherCtx e(kvrl_aes256siv_functions);
    CipherCtx f = e.dup();
    EXPECT_NE(f.get(), nullptr);
}

// Before a key, neither an AD string nor a message runs (silently): "speed" at a
// keyless initialisation lifts the one-message rule but gives no key.  A
// key given afterwards makes the same context work.
TEST_F(AesSiv, NothingRunsBeforeAKey) {
    unsigned int one = 1;
    const KVRL_PARAM speed[] = {KVRL_PARAM_make_uint("speed", &one), KVRL_PARAM_make_end()};
    const KVRL_PARAM none[] = {KVRL_PARAM_make_end()};
    for (const bool enc : {true, false}) {
        for (const KVRL_PARAM *p : {none, speed}) {
            const std::string what = std::string(enc ? "seal" : "open") + (p == speed ? ", speed" : "");
            CipherCtx c(kvrl_aes128siv_functions);
            // An initialisation without a key succeeds; it sets the direction and applies the
            // parameters.
            ASSERT_EQ(c.init(enc, nullptr, nullptr, p), 1) << what;
            EXPECT_EQ(ad(c, Bytes(5, 1)), 0) << what;
            EXPECT_EQ(data(c, Bytes(20, 2)), 0) << what;
            EXPECT_EQ(fin(c), 0) << what;
            // The refusals are silent: no key is no reason of this cipher's.
            EXPECT_EQ(ERR_peek_newest_code(), 0u) << what;
            const Bytes key(32, 0x5A);
            // The new initialisation encrypts even where the first one decrypted, because sealing
            // needs no tag set beforehand.
            ASSERT_EQ(c.init(true, &key, nullptr), 1) << what;
            EXPECT_EQ(ad(c, Bytes(5, 1)), 1) << what;
            EXPECT_EQ(data(c, Bytes(20, 2)), 1) << what;
            EXPECT_EQ(fin(c), 1) << what;
        }
    }
}

TEST_F(AesSiv, ParametersAndRefusals) {
    CipherCtx enc = keyed(true);
    EXPECT_EQ(enc.get_size("keylen"), 32u);
    EXPECT_EQ(enc.get_size("taglen"), 16u);
    // One byte less than the tag is refused outright; the tag is not cut to fit.
    EXPECT_TRUE(enc.get_octets("tag", 15).empty());
    // The reasons are named from the cipher's side: handing out a value sets the caller's
    // parameter, so a failed read reports "failed to set", and a failed set below reports "failed
    // to get".
    expect_reason(PROV_R_FAILED_TO_SET_PARAMETER, "short tag buffer");
    // The key length is fixed. Setting it to its present value of 32 is accepted, and 16 is
    // refused without an error record.
    EXPECT_EQ(enc.set_size("keylen", 32), 1);
    EXPECT_EQ(enc.set_size("keylen", 16), 0);
    EXPECT_EQ(ERR_peek_oldest_code(), 0u);
    // One byte less than the 4-byte message needs, since the ciphertext is as long as the
    // plaintext.
    Bytes small(3), msg(4, 1);
    size_t outl = 0;
    EXPECT_EQ(enc.update(small.data(), &outl, small.size(), msg.data(), msg.size()), 0);
    expect_reason(PROV_R_OUTPUT_BUFFER_TOO_SMALL, "output room");
    size_t a = 1, b = 2;
    const KVRL_PARAM twice[] = {KVRL_PARAM_make_size_t("keylen", &a), KVRL_PARAM_make_size_t("keylen", &b),
                                KVRL_PARAM_make_end()};
    EXPECT_EQ(enc.set(twice), 0);
    ERR_clear_all();

    CipherCtx dec = keyed(false);
    // While decrypting, the tag is the caller's input and cannot be read back.
    EXPECT_TRUE(dec.get_octets("tag", 16).empty());
    expect_reason(PROV_R_FAILED_TO_SET_PARAMETER, "tag while decrypting");
    EXPECT_EQ(dec.set_octets("tag", msg.data(), 4), 0);
    expect_reason(PROV_R_FAILED_TO_GET_PARAMETER, "short tag");

    // Receives the key length in bytes: 48 for AES-192-SIV, two keys of 24.
    size_t bits = 0;
    unsigned int mode = 0;
    int aead = 0;
    KVRL_PARAM p[] = {KVRL_PARAM_make_size_t("keylen", &bits), KVRL_PARAM_make_uint("mode", &mode),
                      KVRL_PARAM_make_int("aead", &aead), KVRL_PARAM_make_end()};
    // The algorithm's own parameters are read straight from the dispatch table, without a context.
    ASSERT_EQ(kvrl_test::dispatch_fn<kvrl_test::GetParams>(kvrl_aes192siv_functions, KVRL_FUNC_CIPHER_GET_PARAMS)(p),
              1);
    EXPECT_EQ(bits, 48u);
    EXPECT_EQ(mode, 0x10004u);
    EXPECT_EQ(aead, 1);
}

// Each refusal is recorded under the function that makes it.
TEST_F(AesSiv, RefusalsNameTheirFunction) {
    // Both values are the valid length, so the repetition is the one thing left to refuse.
    size_t a = 32, b = 32;
    const KVRL_PARAM twice[] = {KVRL_PARAM_make_size_t("keylen", &a), KVRL_PARAM_make_size_t("keylen", &b),
                                KVRL_PARAM_make_end()};
    size_t g1 = 0, g2 = 0;
    KVRL_PARAM twice_get[] = {KVRL_PARAM_make_size_t("taglen", &g1), KVRL_PARAM_make_size_t("taglen", &g2),
                              KVRL_PARAM_make_end()};
    unsigned char buf[32] = {};
    size_t outl = 0;
    // Each row gives a label, a call that must return 0, the reason and the recording function.
    // Every call builds its own context, so no row depends on the state another one left.
    kvrl_test::expect_refusals({
        {"key of 16",
         [&] {
             // 16 bytes would do for plain AES-128, but SIV needs twice that.
             CipherCtx c(kvrl_aes128siv_functions);
             const Bytes key(16, 1);
             return c.init(true, &key, nullptr);
         },
         PROV_R_INVALID_KEY_LENGTH, "siv_init"},
        {"output room",
         [&] {
             CipherCtx c = keyed(true);
             return c.update(buf, &outl, 3, buf, 4);
         },
         PROV_R_OUTPUT_BUFFER_TOO_SMALL, "siv_cipher"},
        {"ad after the message",
         [&] {
             CipherCtx c = keyed(true);
             data(c, Bytes(4, 1));
             return ad(c, Bytes(4, 1));
         },
         PROV_R_UPDATE_CALL_OUT_OF_ORDER, "aes_siv_cipher"},
        {"tag while decrypting",
         [&] {
             CipherCtx c = keyed(false);
             // A refused read gives an empty string, whose size 0 serves as the failing status.
             return static_cast<int>(c.get_octets("tag", 16).size());
         },
         PROV_R_FAILED_TO_SET_PARAMETER, "aes_siv_get_ctx_params"},
        {"short tag",
         [&] {
             CipherCtx c = keyed(false);
             return c.set_octets("tag", buf, 4);
         },
         PROV_R_FAILED_TO_GET_PARAMETER, "aes_siv_set_ctx_params"},
        {"keylen twice",
         [&] {
             CipherCtx c = keyed(true);
             return c.set(twice);
         },
         PROV_R_REPEATED_PARAMETER, "aes_siv_set_ctx_params_decoder"},
        {"taglen asked twice",
         [&] {
             CipherCtx c = keyed(true);
             return c.get(twice_get);
         },
         PROV_R_REPEATED_PARAMETER, "aes_siv_get_ctx_params_decoder"},
    });
}

}  // namespace
