// Cipher methods and contexts over the toy ciphers: which dispatch tables
// make a method, the flags read from the provider, reference counts, the
// data calls (streaming in odd pieces against one-shot, padding, copy
// mid-stream, pipelines) and the controls and accessors.
#include "test/crypto/evp/cipher_support.h"

#include "internal/evp.h"
#include "internal/namemap.h"

#include <kovrel/pkey.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <tuple>

namespace {

using kvrl_evp_test::Bytes;
using kvrl_evp_test::CipherTest;
using kvrl_evp_test::common;
using kvrl_evp_test::Ctx;
using kvrl_evp_test::oldest_error;
using kvrl_evp_test::run;

// The init calls take a bare pointer with no length, so the array must be as long as the longest
// key a test asks for: 32 bytes, once "keylen" is raised to 32. A cipher with a 16 byte key uses
// the leading half.
const unsigned char kKey[32] = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16,
                                17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};
// Longer than the toys need (8 bytes for FAKE-CBC, 12 for FAKE-AEAD), because the length of the IV
// is the cipher's and is not passed by the plain init calls.
const unsigned char kIv[16] = {0xf0, 0xe1, 0xd2, 0xc3, 0xb4, 0xa5, 0x96, 0x87,
                               0x78, 0x69, 0x5a, 0x4b, 0x3c, 0x2d, 0x1e, 0x0f};

// Test data that gives itself away when moved: byte i is i * 7 + 3 modulo 256, so it starts 3, 10,
// 17 and wraps from 255 at i = 36 to 6 at i = 37. As 7 is odd, no value comes back within 256
// bytes, and a swapped or repeated block shows in a comparison.
Bytes message(size_t n) {
    Bytes m(n);
    for (size_t i = 0; i < n; ++i) {
        m[i] = static_cast<unsigned char>(i * 7 + 3);
    }
    return m;
}

using CipherMethod = CipherTest;

// The function the oldest error record names ("" for none).
std::string oldest_func() {
    // Peeking leaves the record queued, so this can follow other checks of the same record. Both
    // tests of the result matter: the queue may be empty, and a std::string must not be built from
    // a null pointer.
    const char *func = nullptr;
    return ERR_peek_oldest_func(&func) != 0 && func != nullptr ? func : "";
}

// The operations a table offers decide whether it makes a method.
TEST_F(CipherMethod, ATableNeedsContextsParametersAndACompleteSetOfOperations) {
    const struct {
        const char *name;
        bool accepted;
    } cases[] = {
        {"T-FULL", true},          // encrypt and decrypt init, update, final
        {"T-NOFINAL", true},       // three of the four
        {"T-TWO", false},          // encrypt init and update only
        {"T-TWO-TWICE", false},    // a repeated identifier is not counted again
        {"T-ONESHOT", true},       // the one-shot cipher alone
        {"FAKE-PIPE", true},       // the pipeline operations alone
        {"T-PIPE2", false},        // two pipeline operations
        {"T-NOGETPARAMS", false},  // everything but the parameters
        {"T-NOFREE", false},       // a new-context without its free
    };
    // The name map of the default library context. Methods are built from a name's number there,
    // so each table's name is entered before the method is made.
    KVRL_NAMEMAP *map = kvrl_namemap_stored(nullptr);
    for (const auto &c : cases) {
        const KVRL_ALGORITHM *algo = kvrl_fake_cipher::algorithms();
        // The comparison is with the whole name list of an entry, so an entry with aliases would
        // not be found by its first name alone. The table ends with an entry whose names are null,
        // and the assertion below catches a search that got that far.
        while (algo->algorithm_names != nullptr && std::strcmp(algo->algorithm_names, c.name) != 0) {
            ++algo;
        }
        ASSERT_NE(nullptr, algo->algorithm_names) << c.name;
        const int id = kvrl_namemap_add_names(map, 0, algo->algorithm_names, ':');
        // The method is built directly instead of fetched, so that the error seen is the
        // constructor's own and not one a fetch adds for a name it cannot serve.
        auto *m = static_cast<EVP_CIPHER *>(evp_cipher_from_algorithm(id, algo, prov_, 0));
        EXPECT_EQ(c.accepted, m != nullptr) << c.name;
        if (c.accepted) {
            EXPECT_EQ(prov_, EVP_CIPHER_get0_provider(m));
        } else {
            EXPECT_EQ(ERR_LIB_EVP, oldest_error().lib) << c.name;
            EXPECT_EQ(EVP_R_INVALID_PROVIDER_FUNCTIONS, oldest_error().reason) << c.name;
            EXPECT_EQ("evp_cipher_from_algorithm", oldest_func()) << c.name;
        }
        // Reached with a null method too, for each refused table. The store's release is used
        // because EVP_CIPHER_free leaves the count of a storable method alone, as the reference
        // count test below checks.
        evp_cipher_store_free(m);
        // The checks look at the oldest record, so one left over from this case would be taken for
        // the next one's.
        ERR_clear_all();
    }
    EXPECT_EQ(nullptr, EVP_CIPHER_fetch(nullptr, "T-TWO", nullptr));
    ERR_clear_all();
}

TEST_F(CipherMethod, FlagsFollowTheProvidersAnswers) {
    // Whole flag words are compared, so a flag too many fails a case as surely as a missing one.
    const struct {
        const char *name;
        unsigned long flags;
    } cases[] = {
        {"FAKE-XTS", 0x10011},  // mode XTS, custom IV
        {"FAKE-CBC", EVP_CIPH_CBC_MODE},
        {"FAKE-AEAD", EVP_CIPH_GCM_MODE | EVP_CIPH_FLAG_AEAD_CIPHER},
        {"FAKE-ONESHOT", EVP_CIPH_CUSTOM_IV | EVP_CIPH_FLAG_CTS | EVP_CIPH_FLAG_CUSTOM_CIPHER},
        {"FAKE-RANDKEY", EVP_CIPH_CBC_MODE | EVP_CIPH_RAND_KEY},
        {"FAKE-ASN1", EVP_CIPH_FLAG_CUSTOM_ASN1},               // lists "algorithm-id-params"
        {"FAKE-VOLATILE-CBC", EVP_CIPH_CBC_MODE | 0x20000000},  // from a no-store table
    };
    for (const auto &c : cases) {
        EVP_CIPHER *m = fetch(c.name);
        EXPECT_EQ(c.flags, EVP_CIPHER_get_flags(m)) << c.name;
    }
    const EVP_CIPHER *cbc = fetch("FAKE-CBC");
    EXPECT_EQ(8, EVP_CIPHER_get_block_size(cbc));
    EXPECT_EQ(16, EVP_CIPHER_get_key_length(cbc));
    EXPECT_EQ(8, EVP_CIPHER_get_iv_length(cbc));
    EXPECT_EQ(EVP_CIPH_CBC_MODE, EVP_CIPHER_get_mode(cbc));
    EXPECT_STREQ("FAKE-CBC", EVP_CIPHER_get0_name(cbc));
    EXPECT_STREQ("toy CBC", EVP_CIPHER_get0_description(cbc));
    EXPECT_EQ(prov_, EVP_CIPHER_get0_provider(cbc));
}

TEST_F(CipherMethod, EveryAliasFetchesTheSameMethodAndIsAName) {
    EVP_CIPHER *first = fetch("FAKE-CBC");
    for (const char *alias : {"FAKECBC", "fake-cbc", "1.3.6.1.4.1.99999.1"}) {
        EVP_CIPHER *m = fetch(alias);
        // Pointers are compared: an alias must lead to the one stored method, not to a second
        // method with equal contents.
        EXPECT_EQ(first, m) << alias;
        EXPECT_EQ(1, EVP_CIPHER_is_a(first, alias)) << alias;
    }
    EXPECT_EQ(0, EVP_CIPHER_is_a(first, "FAKE-STREAM"));
    std::vector<std::string> names;
    EXPECT_EQ(1, EVP_CIPHER_names_do_all(
                     first, [](const char *n, void *v) { static_cast<std::vector<std::string> *>(v)->push_back(n); },
                     &names));
    // The three are FAKE-CBC, FAKECBC and the object identifier. "fake-cbc" fetches the method as
    // well but adds no name, since names are matched without regard to case.
    EXPECT_EQ(3u, names.size());
}

// A provided cipher known to the legacy registry takes the NID of its
// descriptor.
TEST_F(CipherMethod, AProvidedCipherUnderALegacyNameTakesItsNid) {
    EXPECT_EQ(NID_AES_128_CBC, EVP_CIPHER_get_nid(fetch("AES-128-CBC")));
    // 0 is the NID of an undefined object: a name the legacy registry does not have still makes a
    // working method.
    EXPECT_EQ(0, EVP_CIPHER_get_nid(fetch("FAKE-CBC")));
}

// The store counts the methods it holds: a fetch lends one, and the
// public calls and contexts leave its count alone.  A method of a no-store
// table is counted by its holders.
TEST_F(CipherMethod, ReferencesAreCountedOnlyForNoStoreMethodsAndNeverForDescriptors) {
    EVP_CIPHER *m = fetch("FAKE-CBC");
    // The count is taken as a baseline and compared later, not checked against a fixed number,
    // since what the store itself holds is not this test's concern.
    const int before = m->refcnt.load();
    EVP_CIPHER *again = EVP_CIPHER_fetch(nullptr, "FAKE-CBC", nullptr);
    EXPECT_EQ(again, m);
    EXPECT_EQ(before, m->refcnt.load());
    EVP_CIPHER_free(again);
    EXPECT_EQ(before, m->refcnt.load());
    // The call reports success although the count stays put, so callers can pair it with a free
    // without asking which kind of method they have.
    EXPECT_EQ(1, EVP_CIPHER_up_ref(m));
    EXPECT_EQ(before, m->refcnt.load());
    {
        Ctx ctx;
        ASSERT_EQ(1, EVP_EncryptInit_ex2(ctx, m, kKey, kIv, nullptr));
        EXPECT_EQ(before, m->refcnt.load());
    }
    // The fixture's destructor frees this method once more. That is in order just because a free
    // does not lower the count of a stored method; with a counted one it would be one free too
    // many.
    EVP_CIPHER_free(m);
    EXPECT_EQ(before, m->refcnt.load());
    // A method of a no-store table lives only with its holders.
    EVP_CIPHER *v = EVP_CIPHER_fetch(nullptr, "FAKE-VOLATILE-CBC", nullptr);
    // Fetched without the fixture's helper, so that the one reference is this test's and the count
    // can be followed exactly. It must therefore be freed by hand below.
    ASSERT_NE(nullptr, v);
    EXPECT_EQ(1, v->refcnt.load());
    {
        Ctx ctx;
        ASSERT_EQ(1, EVP_EncryptInit_ex2(ctx, v, kKey, kIv, nullptr));
        // One reference is the test's and one the context's own. The context gives its back when
        // it is destroyed at the end of the block, which brings the count to 1 again.
        EXPECT_EQ(2, v->refcnt.load());
    }
    EXPECT_EQ(1, v->refcnt.load());
    EVP_CIPHER_free(v);
    // Descriptors are constants: the counting calls leave them be.
    auto *d = const_cast<EVP_CIPHER *>(EVP_aes_128_cbc());
    EXPECT_EQ(1, EVP_CIPHER_up_ref(d));
    EVP_CIPHER_free(d);
    EXPECT_EQ(0, d->refcnt.load());
}

TEST_F(CipherMethod, ParameterCallsAnswerMinusOneForDescriptorsAndRaiseForMissingOperations) {
    size_t v = 0;
    KVRL_PARAM p[] = {KVRL_PARAM_make_size_t("keylen", &v), KVRL_PARAM_make_end()};
    // -1 tells the caller that the method has no provider behind it, as distinct from 0 for a
    // failure. It is no error, so the queue must still be empty after these four calls.
    EXPECT_EQ(-1, evp_do_ciph_getparams(EVP_aes_128_cbc(), p));
    EXPECT_EQ(-1, evp_do_ciph_ctx_getparams(EVP_aes_128_cbc(), nullptr, p));
    EXPECT_EQ(-1, evp_do_ciph_ctx_setparams(EVP_aes_128_cbc(), nullptr, p));
    EXPECT_EQ(-1, evp_do_md_getparams(EVP_sha256(), p));
    EXPECT_EQ(0u, ERR_peek_oldest_code());
    EXPECT_EQ(0, evp_do_ciph_getparams(nullptr, p));
    // Despite the variable's name this is the table with init, update and final. The null context
    // passed below is enough, because the call is refused for want of the operation.
    EVP_CIPHER *oneshot = fetch("T-FULL");  // has no context parameters
    EXPECT_EQ(0, evp_do_ciph_ctx_getparams(oneshot, nullptr, p));
    EXPECT_EQ(EVP_R_CANNOT_GET_PARAMETERS, oldest_error().reason);
    ERR_clear_all();
    EXPECT_EQ(0, evp_do_ciph_ctx_setparams(oneshot, nullptr, p));
    EXPECT_EQ(EVP_R_CANNOT_SET_PARAMETERS, oldest_error().reason);
}

TEST_F(CipherMethod, DoAllProvidedSeesEveryUsableCipher) {
    std::vector<std::string> seen;
    EVP_CIPHER_do_all_provided(
        nullptr,
        [](EVP_CIPHER *c, void *v) { static_cast<std::vector<std::string> *>(v)->push_back(EVP_CIPHER_get0_name(c)); },
        &seen);
    for (const char *name : {"FAKE-CBC", "FAKE-STREAM", "FAKE-PIPE", "AES-128-CBC", "FAKE-VOLATILE-CBC"}) {
        EXPECT_NE(seen.end(), std::find(seen.begin(), seen.end(), name)) << name;
    }
    // A refused table never became a method, so the enumeration has nothing to pass to the
    // callback for it.
    EXPECT_EQ(seen.end(), std::find(seen.begin(), seen.end(), "T-TWO"));
    ERR_clear_all();
}

using CipherContext = CipherTest;

// Streaming in odd-sized pieces gives what one piece gives, both ways,
// with padding on and off.
TEST_F(CipherContext, StreamingInOddPiecesEqualsOneShot) {
    // The lengths pick the padding cases: 61 leaves 5 bytes in the last block, 64 ends on a block
    // and 0 has no data at all. Without padding the length must be a multiple of 8, hence 64
    // again.
    const struct {
        const char *name;
        size_t len;
        bool pad;
    } cases[] = {
        {"FAKE-CBC", 61, true},  {"FAKE-CBC", 64, true},    {"FAKE-CBC", 0, true},
        {"FAKE-CBC", 64, false}, {"FAKE-STREAM", 61, true}, {"FAKE-AEAD", 45, true},
    };
    // The piece of 1000 must come first, as it swallows any message whole and yields the reference
    // for the others. A list is cycled: {3, 5, 7} cuts 61 bytes into four rounds of 15 and a last
    // piece of 1.
    const std::vector<std::vector<int>> splits = {{1000}, {1}, {3, 5, 7}, {8}, {13, 2}};
    for (const auto &c : cases) {
        const EVP_CIPHER *cipher = fetch(c.name);
        const Bytes plain = message(c.len);
        Bytes reference;
        for (const auto &pieces : splits) {
            Ctx enc;
            ASSERT_EQ(1, EVP_EncryptInit_ex2(enc, cipher, kKey, kIv, nullptr));
            // Padding belongs to the context, not to the ciphertext, so the decrypting context
            // below has to be given the same setting or its final would treat the last block
            // differently.
            ASSERT_EQ(1, EVP_CIPHER_CTX_set_padding(enc, c.pad ? 1 : 0));
            bool ok = false;
            const Bytes ct = run(enc, plain, pieces, &ok);
            ASSERT_TRUE(ok) << c.name << " " << c.len;
            if (reference.empty() && pieces.size() == 1 && pieces[0] == 1000) {
                reference = ct;
            }
            EXPECT_EQ(reference, ct) << c.name << " " << c.len;
            unsigned char tag[16] = {};
            // The comparison goes through std::string because c.name is a plain pointer, and
            // comparing that with a literal would compare addresses.
            if (c.name == std::string("FAKE-AEAD")) {
                // The tag covers the whole message, so it is read after run has made the final
                // call.
                ASSERT_EQ(1, EVP_CIPHER_CTX_ctrl(enc, EVP_CTRL_AEAD_GET_TAG, 16, tag));
            }
            Ctx dec;
            ASSERT_EQ(1, EVP_DecryptInit_ex2(dec, cipher, kKey, kIv, nullptr));
            ASSERT_EQ(1, EVP_CIPHER_CTX_set_padding(dec, c.pad ? 1 : 0));
            if (c.name == std::string("FAKE-AEAD")) {
                // The expected tag has to be in place before run reaches final, which is where it
                // is checked.
                ASSERT_EQ(1, EVP_CIPHER_CTX_ctrl(dec, EVP_CTRL_AEAD_SET_TAG, 16, tag));
            }
            EXPECT_EQ(plain, run(dec, ct, pieces, &ok)) << c.name << " " << c.len;
            // Not redundant: run returns an empty vector on failure, and for the message of length
            // 0 that would equal the plaintext.
            EXPECT_TRUE(ok);
        }
        if (c.pad && std::string(c.name) == "FAKE-CBC") {
            // Worked through: 61 gives (7 + 1) * 8 = 64, 64 gives (8 + 1) * 8 = 72 and 0 gives 8,
            // so a message that fills its last block gets a whole block more.
            EXPECT_EQ((c.len / 8 + 1) * 8, reference.size());  // one block of padding at least
        }
    }
}

TEST_F(CipherContext, ATamperedAeadMessageFailsAtFinal) {
    const EVP_CIPHER *aead = fetch("FAKE-AEAD");
    const Bytes plain = message(20);
    Ctx enc;
    ASSERT_EQ(1, EVP_EncryptInit_ex2(enc, aead, kKey, kIv, nullptr));
    bool ok = false;
    Bytes ct = run(enc, plain, {20}, &ok);
    unsigned char tag[16];
    ASSERT_EQ(1, EVP_CIPHER_CTX_ctrl(enc, EVP_CTRL_AEAD_GET_TAG, 16, tag));
    EXPECT_EQ(16, EVP_CIPHER_CTX_get_tag_length(enc));
    // One flipped bit, with key, IV and tag left as they were, so that the tag check is the one
    // thing that can object.
    ct[3] ^= 1;
    Ctx dec;
    ASSERT_EQ(1, EVP_DecryptInit_ex2(dec, aead, kKey, kIv, nullptr));
    ASSERT_EQ(1, EVP_CIPHER_CTX_ctrl(dec, EVP_CTRL_AEAD_SET_TAG, 16, tag));
    // The returned bytes are dropped. What counts is ok, which run clears when an update or the
    // final fails.
    run(dec, ct, {20}, &ok);
    EXPECT_FALSE(ok);
}

TEST_F(CipherContext, ACopyMidStreamFinishesAsTheOriginalDoes) {
    const EVP_CIPHER *cbc = fetch("FAKE-CBC");
    const Bytes plain = message(50);
    Ctx a;
    ASSERT_EQ(1, EVP_EncryptInit_ex2(a, cbc, kKey, kIv, nullptr));
    Bytes out_a(80), out_b(80);
    int wa = 0;
    // 21 bytes are two blocks of 8 and 5 bytes over, so the context is holding a partial block
    // when it is copied. A copy that lost it would give other output from here on.
    ASSERT_EQ(1, EVP_EncryptUpdate(a, out_a.data(), &wa, plain.data(), 21));
    Ctx b;
    ASSERT_EQ(1, EVP_CIPHER_CTX_copy(b, a));
    EVP_CIPHER_CTX *dup = EVP_CIPHER_CTX_dup(a);
    ASSERT_NE(nullptr, dup);
    // A copy takes over the cipher's state but not the output already written, so the bytes from
    // the first update are carried to the other buffers by hand.
    std::memcpy(out_b.data(), out_a.data(), static_cast<size_t>(wa));
    int wb = wa, n = 0;
    Bytes out_d = out_a;
    int wd = wa;
    // The original runs to its end before either copy goes on, so state shared between them would
    // spoil the copies' results. Each ends with 56 bytes: 21 + 29 = 50, padded with 6. Pointers to
    // the counters are used so that the loop advances the outer variables.
    for (auto [ctx, out, w] :
         {std::tuple{a.c, &out_a, &wa}, std::tuple{b.c, &out_b, &wb}, std::tuple{dup, &out_d, &wd}}) {
        ASSERT_EQ(1, EVP_EncryptUpdate(ctx, out->data() + *w, &n, plain.data() + 21, 29));
        *w += n;
        ASSERT_EQ(1, EVP_EncryptFinal_ex(ctx, out->data() + *w, &n));
        *w += n;
    }
    EXPECT_EQ(wa, wb);
    EXPECT_EQ(out_a, out_b);
    EXPECT_EQ(out_a, out_d);
    // This context came as a raw pointer from the dup call, with no Ctx to free it.
    EVP_CIPHER_CTX_free(dup);
    // A fresh context cannot be copied; a cipher without dupctx neither.
    Ctx fresh, to;
    EXPECT_EQ(0, EVP_CIPHER_CTX_copy(to, fresh));
    EXPECT_EQ(EVP_R_INPUT_NOT_INITIALIZED, oldest_error().reason);
    ERR_clear_all();
    Ctx one;
    ASSERT_EQ(1, EVP_EncryptInit_ex2(one, fetch("FAKE-ONESHOT"), kKey, kIv, nullptr));
    // The cipher is initialised and usable, so the refusal comes from the missing copy operation
    // and not from the state of the context.
    EXPECT_EQ(0, EVP_CIPHER_CTX_copy(to, one));
    EXPECT_EQ(EVP_R_NOT_ABLE_TO_COPY_CTX, oldest_error().reason);
}

TEST_F(CipherContext, DataCallsCheckDirectionLengthsAndCipher) {
    Bytes out(64);
    // Starts at something other than 0, so that the zero found after the refused EVP_DecryptUpdate
    // must have been written by a call.
    int w = 7;
    Ctx none;  // a new context decrypts: the direction is checked first
    EXPECT_EQ(0, EVP_EncryptUpdate(none, out.data(), &w, out.data(), 4));
    EXPECT_EQ(EVP_R_INVALID_OPERATION, oldest_error().reason);
    EXPECT_EQ("EVP_EncryptUpdate", oldest_func());
    ERR_clear_all();
    EXPECT_EQ(0, EVP_DecryptUpdate(none, out.data(), &w, out.data(), 4));
    EXPECT_EQ(EVP_R_NO_CIPHER_SET, oldest_error().reason);
    EXPECT_EQ("EVP_DecryptUpdate", oldest_func());
    EXPECT_EQ(0, w);
    ERR_clear_all();
    // The direction-neutral call hands over to the form that fits the context. A new context
    // decrypts, so the record below names EVP_DecryptFinal_ex.
    EXPECT_EQ(0, EVP_CipherFinal_ex(none, out.data(), &w));
    EXPECT_EQ(EVP_R_NO_CIPHER_SET, oldest_error().reason);
    EXPECT_EQ("EVP_DecryptFinal_ex", oldest_func());
    ERR_clear_all();
    // A null cipher means the one the context already has, and here there is none.
    EXPECT_EQ(0, EVP_EncryptInit_ex2(none, nullptr, kKey, kIv, nullptr));
    EXPECT_EQ(EVP_R_NO_CIPHER_SET, oldest_error().reason);
    EXPECT_EQ("evp_cipher_init_internal", oldest_func());
    ERR_clear_all();
    EXPECT_EQ(0, EVP_CipherInit_SKEY(none, nullptr, nullptr, kIv, 8, 1, nullptr));
    EXPECT_EQ(EVP_R_NO_CIPHER_SET, oldest_error().reason);
    EXPECT_EQ("evp_cipher_init_skey_internal", oldest_func());
    ERR_clear_all();
    Ctx enc;
    ASSERT_EQ(1, EVP_EncryptInit_ex2(enc, fetch("FAKE-CBC"), kKey, kIv, nullptr));
    // The provider's count of inits so far. It is compared at the end to show that none of the
    // data calls, refused or accepted, started the cipher again.
    const int inits = kvrl_fake_cipher::seen().inits;
    EXPECT_EQ(0, EVP_DecryptUpdate(enc, out.data(), &w, out.data(), 4));
    EXPECT_EQ(EVP_R_INVALID_OPERATION, oldest_error().reason);
    ERR_clear_all();
    EXPECT_EQ(0, EVP_DecryptFinal_ex(enc, out.data(), &w));
    EXPECT_EQ(EVP_R_INVALID_OPERATION, oldest_error().reason);
    ERR_clear_all();
    EXPECT_EQ(0, EVP_EncryptUpdate(enc, out.data(), &w, out.data(), -1));
    EXPECT_EQ(EVP_R_INVALID_LENGTH, oldest_error().reason);
    ERR_clear_all();
    EXPECT_EQ(0, EVP_EncryptUpdate(enc, out.data(), nullptr, out.data(), 4));
    EXPECT_EQ(common(ERR_R_PASSED_NULL_PARAMETER), oldest_error().reason);
    ERR_clear_all();
    // An update of no bytes is a success that writes nothing, unlike the negative length above.
    EXPECT_EQ(1, EVP_EncryptUpdate(enc, out.data(), &w, out.data(), 0));
    EXPECT_EQ(0, w);
    EXPECT_EQ(inits, kvrl_fake_cipher::seen().inits);
}

TEST_F(CipherContext, NoPaddingSurvivesAnExInitButNotAPlainInit) {
    const EVP_CIPHER *cbc = fetch("FAKE-CBC");
    Ctx ctx;
    ASSERT_EQ(1, EVP_EncryptInit_ex(ctx, cbc, nullptr, kKey, kIv));
    ASSERT_EQ(1, EVP_CIPHER_CTX_set_padding(ctx, 0));
    // Set to the opposite of what is expected, so that the 0 read after the next init must have
    // been sent by that init.
    kvrl_fake_cipher::seen().last_padding = 1;
    ASSERT_EQ(1, EVP_EncryptInit_ex(ctx, cbc, nullptr, kKey, kIv));  // a new provider state
    EXPECT_EQ(0u, kvrl_fake_cipher::seen().last_padding.load());
    EXPECT_NE(0, EVP_CIPHER_CTX_test_flags(ctx, EVP_CIPH_NO_PADDING));
    // The plain form clears a context that has been used before it starts, and the padding flag
    // goes with the rest.
    ASSERT_EQ(1, EVP_EncryptInit(ctx, cbc, kKey, kIv));
    EXPECT_EQ(0, EVP_CIPHER_CTX_test_flags(ctx, EVP_CIPH_NO_PADDING));
    // On a fresh context both forms keep the flag.
    Ctx fresh;
    EVP_CIPHER_CTX_set_flags(fresh, EVP_CIPH_NO_PADDING);
    ASSERT_EQ(1, EVP_EncryptInit(fresh, cbc, kKey, kIv));
    EXPECT_NE(0, EVP_CIPHER_CTX_test_flags(fresh, EVP_CIPH_NO_PADDING));
    // An engine is refused without a record.
    EXPECT_EQ(0, EVP_EncryptInit_ex(ctx, cbc, reinterpret_cast<ENGINE *>(1), kKey, kIv));
    // The queue is not cleared anywhere in this test, so this also shows that none of the calls
    // before it left a record.
    EXPECT_EQ(0u, ERR_peek_oldest_code());
}

TEST_F(CipherContext, LengthParametersOfTheInitComeBeforeTheKey) {
    const EVP_CIPHER *cbc = fetch("FAKE-CBC");
    Ctx ctx;
    size_t keylen = 32;
    // The parameter refers to keylen instead of holding a copy, which is why changing the variable
    // to 7 further down changes what the second init is told, with the same array.
    const KVRL_PARAM longer[] = {KVRL_PARAM_make_size_t("keylen", &keylen), KVRL_PARAM_make_end()};
    ASSERT_EQ(1, EVP_EncryptInit_ex2(ctx, cbc, kKey, kIv, longer));
    EXPECT_EQ(32, EVP_CIPHER_CTX_get_key_length(ctx));
    keylen = 7;  // the toy refuses keys below 8 bytes
    EXPECT_EQ(0, EVP_EncryptInit_ex2(ctx, cbc, kKey, kIv, longer));
    EXPECT_EQ(EVP_R_INVALID_LENGTH, oldest_error().reason);
}

TEST_F(CipherContext, ADescriptorFetchesItsImplementationByName) {
    Ctx ctx;
    ASSERT_EQ(1, EVP_EncryptInit_ex(ctx, EVP_aes_128_cbc(), nullptr, kKey, kIv));
    const EVP_CIPHER *running = EVP_CIPHER_CTX_get0_cipher(ctx);
    // The descriptor has no code of its own to run, so the init replaced it by the provider's
    // method, and that is what the context reports.
    ASSERT_NE(EVP_aes_128_cbc(), running);
    EXPECT_STREQ("AES-128-CBC", EVP_CIPHER_get0_name(running));
    EXPECT_EQ(NID_AES_128_CBC, EVP_CIPHER_CTX_get_nid(ctx));
    // A descriptor nothing implements fails the init with the fetch's error.
    Ctx none;
    EXPECT_EQ(0, EVP_EncryptInit_ex(none, EVP_sm4_cbc(), nullptr, kKey, kIv));
    EXPECT_EQ(common(ERR_R_UNSUPPORTED), oldest_error().reason);
}

TEST_F(CipherContext, PipelinesRunUpToThirtyTwoBuffers) {
    const EVP_CIPHER *pipe = fetch("FAKE-PIPE");
    EXPECT_EQ(1, EVP_CIPHER_can_pipeline(pipe, 1));
    EXPECT_EQ(0, EVP_CIPHER_can_pipeline(fetch("FAKE-CBC"), 1));
    // One entry more than the limit of 32, for the call that asks for 33 pipes. All point to the
    // same IV, which is enough here since each pipe is compared just with its own input.
    const unsigned char *ivs[33];
    for (auto &iv : ivs) {
        iv = kIv;
    }
    Ctx too_many;
    EXPECT_EQ(0, EVP_CipherPipelineEncryptInit(too_many, pipe, kKey, 16, 33, ivs, 8));
    EXPECT_EQ(EVP_R_TOO_MANY_PIPES, oldest_error().reason);
    EXPECT_EQ("EVP_CipherPipelineEncryptInit", oldest_func());
    ERR_clear_all();
    Ctx not_pipe;
    EXPECT_EQ(0, EVP_CipherPipelineEncryptInit(not_pipe, fetch("FAKE-CBC"), kKey, 16, 2, ivs, 8));
    EXPECT_EQ(EVP_R_PIPELINE_NOT_SUPPORTED, oldest_error().reason);
    ERR_clear_all();

    constexpr size_t kPipes = 32;
    std::vector<Bytes> in(kPipes), ct(kPipes, Bytes(40)), back(kPipes, Bytes(40));
    unsigned char *outs[kPipes], *backs[kPipes];
    const unsigned char *ins[kPipes], *cts[kPipes];
    size_t inl[kPipes], outl[kPipes], cap[kPipes];
    for (size_t i = 0; i < kPipes; ++i) {
        // Lengths 1 to 32, different for each pipe, so that a mix-up of buffers or lengths between
        // pipes shows. The capacity of 40 leaves room for the longest.
        in[i] = message(i + 1);
        ins[i] = in[i].data();
        inl[i] = in[i].size();
        outs[i] = ct[i].data();
        backs[i] = back[i].data();
        cts[i] = ct[i].data();
        cap[i] = 40;
    }
    Ctx enc;
    ASSERT_EQ(1, EVP_CipherPipelineEncryptInit(enc, pipe, kKey, 16, kPipes, ivs, 8));
    ASSERT_EQ(1, EVP_CipherPipelineUpdate(enc, outs, outl, cap, ins, inl));
    ASSERT_EQ(1, EVP_CipherPipelineFinal(enc, outs, outl, cap));
    EXPECT_EQ(0u, outl[5]);  // final writes nothing for a stream
    Ctx dec;
    ASSERT_EQ(1, EVP_CipherPipelineDecryptInit(dec, pipe, kKey, 16, kPipes, ivs, 8));
    // The ciphertext lengths are taken from inl, because final has overwritten outl with zeros.
    // That holds for a stream cipher, whose output is as long as its input.
    ASSERT_EQ(1, EVP_CipherPipelineUpdate(dec, backs, outl, cap, cts, inl));
    for (size_t i = 0; i < kPipes; ++i) {
        // Checked before any final on this context, while outl still has the counts of the update.
        EXPECT_EQ(in[i], Bytes(back[i].begin(), back[i].begin() + static_cast<long>(outl[i]))) << i;
    }
    EXPECT_EQ(0, EVP_CipherPipelineUpdate(dec, backs, nullptr, cap, cts, inl));
    EXPECT_EQ(common(ERR_R_PASSED_NULL_PARAMETER), oldest_error().reason);
    EXPECT_EQ("EVP_CipherPipelineUpdate", oldest_func());
}

TEST_F(CipherContext, EvpCipherGivesTheByteCountOnlyForOneShotCiphers) {
    const Bytes plain = message(19);
    Bytes out(64);
    Ctx one;
    ASSERT_EQ(1, EVP_EncryptInit_ex2(one, fetch("FAKE-ONESHOT"), kKey, kIv, nullptr));
    // The one-shot cipher reports the bytes written, here 19; the stream cipher below answers 1
    // for success with the same input.
    EXPECT_EQ(19, EVP_Cipher(one, out.data(), plain.data(), 19));
    Ctx stream;
    ASSERT_EQ(1, EVP_EncryptInit_ex2(stream, fetch("FAKE-STREAM"), kKey, kIv, nullptr));
    EXPECT_EQ(1, EVP_Cipher(stream, out.data(), plain.data(), 19));
    // A null input stands for the final step, which for a stream has nothing left to write and
    // still succeeds.
    EXPECT_EQ(1, EVP_Cipher(stream, out.data(), nullptr, 0));
    Ctx none;
    EXPECT_EQ(0, EVP_Cipher(none, out.data(), plain.data(), 19));
}

using CipherControl = CipherTest;

TEST_F(CipherControl, ControlCodesBecomeParameters) {
    Ctx ctx;
    ASSERT_EQ(1, EVP_EncryptInit_ex2(ctx, fetch("FAKE-AEAD"), kKey, kIv, nullptr));
    EXPECT_EQ(12, EVP_CIPHER_CTX_get_iv_length(ctx));
    EXPECT_EQ(1, EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_IVLEN, 12, nullptr));  // the cached length
    EXPECT_EQ(1, EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_IVLEN, 9, nullptr));
    EXPECT_EQ(9, EVP_CIPHER_CTX_get_iv_length(ctx));
    // CCM divides 15 bytes between the nonce and the length field, so a length field of 8 sets an
    // IV of 15 - 8 = 7. The value 9 below is outside the range of 2 to 8 and is refused without a
    // record, leaving the IV length alone.
    EXPECT_EQ(1, EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_CCM_SET_L, 8, nullptr));
    EXPECT_EQ(7, EVP_CIPHER_CTX_get_iv_length(ctx));
    EXPECT_EQ(0, EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_CCM_SET_L, 9, nullptr));
    EXPECT_EQ(0u, ERR_peek_oldest_code());
    unsigned char aad[13] = {};
    // The expected answer is 16 + 3 = 19. It depends on the length passed in, so a constant from
    // the envelope layer could not match it.
    EXPECT_EQ(16 + 13 % 5, EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_TLS1_AAD, 13, aad));
    // A negative key length is turned down with -1 before the provider is asked, hence the empty
    // queue.
    EXPECT_EQ(-1, EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_MAC_KEY, -1, aad));
    EXPECT_EQ(0u, ERR_peek_oldest_code());
    // A provider's own -1 for the MAC key is a refusal like any other code's.
    EXPECT_EQ(0, EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_MAC_KEY, 4, aad));
    EXPECT_EQ(EVP_R_CTRL_OPERATION_NOT_IMPLEMENTED, oldest_error().reason);
    ERR_clear_all();
    for (int code : {EVP_CTRL_GET_IVLEN, 7, 40}) {
        EXPECT_EQ(0, EVP_CIPHER_CTX_ctrl(ctx, code, 0, nullptr)) << code;
        EXPECT_EQ(EVP_R_CTRL_OPERATION_NOT_IMPLEMENTED, oldest_error().reason) << code;
        ERR_clear_all();
    }
    Ctx none;
    EXPECT_EQ(0, EVP_CIPHER_CTX_ctrl(none, EVP_CTRL_INIT, 0, nullptr));
    EXPECT_EQ(EVP_R_NO_CIPHER_SET, oldest_error().reason);
}

TEST_F(CipherControl, KeyLengthsAreCachedOnlyWhenTheProviderTellsThem) {
    Ctx ctx;
    // No key is given: the cipher is set up on its own, so that the length can be asked for before
    // one is needed.
    ASSERT_EQ(1, EVP_EncryptInit_ex2(ctx, fetch("FAKE-NOKEYLEN"), nullptr, nullptr, nullptr));
    EXPECT_EQ(-1, EVP_CIPHER_CTX_get_key_length(ctx));
    EXPECT_EQ(-1, EVP_CIPHER_CTX_get_key_length(ctx));  // and asks again
    EXPECT_EQ(0, EVP_CIPHER_CTX_set_key_length(ctx, 24));
    EXPECT_EQ(EVP_R_INVALID_KEY_LENGTH, oldest_error().reason);
    ERR_clear_all();
    Ctx cbc;
    ASSERT_EQ(1, EVP_EncryptInit_ex2(cbc, fetch("FAKE-CBC"), nullptr, nullptr, nullptr));
    EXPECT_EQ(1, EVP_CIPHER_CTX_set_key_length(cbc, 24));
    EXPECT_EQ(24, EVP_CIPHER_CTX_get_key_length(cbc));
    EXPECT_EQ(0, EVP_CIPHER_CTX_set_key_length(cbc, 40));  // refused by the toy
    // The refused 40 is above the toy's limit of 32. The cached length must stay at the last
    // accepted value, or the context and the provider would disagree on how many key bytes to
    // read.
    EXPECT_EQ(24, EVP_CIPHER_CTX_get_key_length(cbc));
    Ctx none;
    EXPECT_EQ(0, EVP_CIPHER_CTX_set_key_length(none, 16));
    EXPECT_EQ(EVP_R_CIPHER_PARAMETER_ERROR, oldest_error().reason);
}

TEST_F(CipherControl, IvsAndTheCounterComeFromTheProvider) {
    Ctx ctx;
    ASSERT_EQ(1, EVP_EncryptInit_ex2(ctx, fetch("FAKE-CBC"), kKey, kIv, nullptr));
    ASSERT_NE(nullptr, EVP_CIPHER_CTX_original_iv(ctx));
    EXPECT_EQ(0, std::memcmp(kIv, EVP_CIPHER_CTX_original_iv(ctx), 8));
    const Bytes plain = message(8);
    Bytes out(16);
    int w = 0;
    // Exactly one block, so a ciphertext block is out at once and the running IV has moved away
    // from the original.
    ASSERT_EQ(1, EVP_EncryptUpdate(ctx, out.data(), &w, plain.data(), 8));
    unsigned char iv[8];
    ASSERT_EQ(1, EVP_CIPHER_CTX_get_updated_iv(ctx, iv, sizeof iv));
    EXPECT_EQ(0, std::memcmp(out.data(), iv, 8));  // CBC: the last ciphertext block
    EXPECT_EQ(0, std::memcmp(out.data(), EVP_CIPHER_CTX_iv(ctx), 8));
    // Read after data has gone through: the original IV is kept apart from the updated one and
    // still equals what the init was given.
    ASSERT_EQ(1, EVP_CIPHER_CTX_get_original_iv(ctx, iv, sizeof iv));
    EXPECT_EQ(0, std::memcmp(kIv, iv, 8));
    EXPECT_EQ(1, EVP_CIPHER_CTX_set_num(ctx, 5));
    EXPECT_EQ(5, EVP_CIPHER_CTX_get_num(ctx));
    ERR_clear_all();
    Ctx bare;  // a cipher without context parameters
    ASSERT_EQ(1, EVP_EncryptInit_ex2(bare, fetch("T-FULL"), nullptr, nullptr, nullptr));
    EXPECT_EQ(-1, EVP_CIPHER_CTX_get_num(bare));
    EXPECT_EQ(nullptr, EVP_CIPHER_CTX_original_iv(bare));
    // Nor can it be given a key: its length is unknown.
    EXPECT_EQ(0, EVP_EncryptInit_ex2(bare, nullptr, kKey, nullptr, nullptr));
    // The newest record is looked at, since the refused questions above may have left older ones
    // in the queue.
    EXPECT_EQ(static_cast<uint32_t>(EVP_R_INVALID_KEY_LENGTH), ERR_CODE_REASON(ERR_peek_newest_code()));
}

// A cipher that makes its own keys is told how long the key buffer is; it
// used to get a length of 0, and a provider that checks the buffer
// refused every key.
TEST_F(CipherControl, RandomKeysOfTheProviderAreToldTheBufferLength) {
    Ctx ctx;
    ASSERT_EQ(1, EVP_EncryptInit_ex2(ctx, fetch("FAKE-RANDKEY"), nullptr, nullptr, nullptr));
    unsigned char key[16] = {};
    ASSERT_EQ(1, EVP_CIPHER_CTX_rand_key(ctx, key));
    EXPECT_EQ(16u, kvrl_fake_cipher::seen().randkey_size.load());
    // The first and the last byte together show that all 16 bytes were filled, not just the start
    // of the buffer.
    EXPECT_EQ(0xA0, key[0]);
    EXPECT_EQ(0xAF, key[15]);
}

TEST_F(CipherControl, TheLengthInBitsFlagIsPassedOnOnlyWhenItChanges) {
    Ctx ctx;
    ASSERT_EQ(1, EVP_EncryptInit_ex2(ctx, fetch("FAKE-CBC"), kKey, kIv, nullptr));
    // The counter is shared by all tests in the process, so differences are checked and not
    // totals.
    const int before = kvrl_fake_cipher::seen().use_bits_sets;
    EVP_CIPHER_CTX_set_flags(ctx, EVP_CIPH_FLAG_LENGTH_BITS);
    EVP_CIPHER_CTX_set_flags(ctx, EVP_CIPH_FLAG_LENGTH_BITS);
    // The second set found the flag already on and sent nothing. The pair of clears below likewise
    // adds one, which makes 2.
    EXPECT_EQ(before + 1, kvrl_fake_cipher::seen().use_bits_sets);
    EVP_CIPHER_CTX_clear_flags(ctx, EVP_CIPH_FLAG_LENGTH_BITS);
    EVP_CIPHER_CTX_clear_flags(ctx, EVP_CIPH_FLAG_LENGTH_BITS);
    EXPECT_EQ(before + 2, kvrl_fake_cipher::seen().use_bits_sets);
    int data = 0;
    EVP_CIPHER_CTX_set_app_data(ctx, &data);
    EXPECT_EQ(&data, EVP_CIPHER_CTX_get_app_data(ctx));
    // The call returns the pointer that was there before: null the first time, then the address
    // stored by the first call.
    EXPECT_EQ(nullptr, EVP_CIPHER_CTX_set_cipher_data(ctx, &data));
    EXPECT_EQ(&data, EVP_CIPHER_CTX_set_cipher_data(ctx, nullptr));
    EXPECT_EQ(1, EVP_CIPHER_CTX_is_encrypting(ctx));
    // This form hands out a reference the caller must free, unlike the get0 form next to it.
    EVP_CIPHER *held = EVP_CIPHER_CTX_get1_cipher(ctx);
    EXPECT_EQ(EVP_CIPHER_CTX_get0_cipher(ctx), held);
    EVP_CIPHER_free(held);
}

}  // namespace

namespace {

using kvrl_evp_test::Bytes;
using kvrl_evp_test::CipherTest;
using kvrl_evp_test::Ctx;
using kvrl_evp_test::oldest_error;

using CipherCalls = CipherTest;

TEST_F(CipherCalls, MethodAndContextParameterTablesComeFromTheProvider) {
    EVP_CIPHER *cbc = fetch("FAKE-CBC");
    size_t keylen = 0;
    // Not a value the cipher reports, so that the 2 for CBC mode must have been written by the
    // provider.
    unsigned mode = 9;
    KVRL_PARAM p[] = {KVRL_PARAM_make_size_t("keylen", &keylen), KVRL_PARAM_make_uint("mode", &mode),
                      KVRL_PARAM_make_end()};
    EXPECT_EQ(1, EVP_CIPHER_get_params(cbc, p));
    EXPECT_EQ(16u, keylen);
    EXPECT_EQ(2u, mode);
    EXPECT_EQ(0, EVP_CIPHER_get_params(nullptr, p));
    EXPECT_EQ(nullptr, EVP_CIPHER_gettable_params(cbc));  // the toy offers no table
    EXPECT_NE(nullptr, KVRL_PARAM_find_const(EVP_CIPHER_settable_ctx_params(cbc), "keylen"));
    Ctx ctx;
    // Without a cipher in the context there is no provider to ask for a table.
    EXPECT_EQ(nullptr, EVP_CIPHER_CTX_settable_params(ctx));
    // Neither key nor IV is needed here; the init just gives the context a provider state that can
    // take parameters.
    ASSERT_EQ(1, EVP_CipherInit_ex2(ctx, cbc, nullptr, nullptr, 1, nullptr));
    EXPECT_NE(nullptr, KVRL_PARAM_find_const(EVP_CIPHER_CTX_settable_params(ctx), "padding"));
    EXPECT_NE(nullptr, KVRL_PARAM_find_const(EVP_CIPHER_CTX_gettable_params(ctx), "ivlen"));
    // Accepted lengths update the context's cache; a value that is no
    // integer fails after the provider took the others.
    keylen = 24;
    const KVRL_PARAM set[] = {KVRL_PARAM_make_size_t("keylen", &keylen), KVRL_PARAM_make_end()};
    // The length set must be visible in both places: in the context's cached value and, through
    // the parameter call that follows, in the provider's own state.
    EXPECT_EQ(1, EVP_CIPHER_CTX_set_params(ctx, set));
    EXPECT_EQ(24, EVP_CIPHER_CTX_get_key_length(ctx));
    size_t got = 0;
    KVRL_PARAM get[] = {KVRL_PARAM_make_size_t("keylen", &got), KVRL_PARAM_make_end()};
    EXPECT_EQ(1, EVP_CIPHER_CTX_get_params(ctx, get));
    EXPECT_EQ(24u, got);
    Ctx none;
    EXPECT_EQ(0, EVP_CIPHER_CTX_set_params(none, set));
    EXPECT_EQ(0, EVP_CIPHER_CTX_get_params(none, get));
}

TEST_F(CipherCalls, EveryFinalFormAndAResetContext) {
    const EVP_CIPHER *cbc = fetch("FAKE-CBC");
    const unsigned char key[16] = {7}, iv[8] = {8};
    const Bytes plain(13, 0x21);
    using Final = int (*)(EVP_CIPHER_CTX *, unsigned char *, int *);
    Bytes first;
    // The casts give the four functions one common type, from which the loop's list is built.
    for (Final fin : {static_cast<Final>(EVP_EncryptFinal_ex), static_cast<Final>(EVP_EncryptFinal),
                      static_cast<Final>(EVP_CipherFinal), static_cast<Final>(EVP_CipherFinal_ex)}) {
        Ctx ctx;
        ASSERT_EQ(1, EVP_EncryptInit(ctx, cbc, key, iv));
        Bytes out(32);
        int w = 0, f = 0;
        // 13 bytes make one whole block and 5 bytes over, so final has to write the padded second
        // block and the total is 16. A final form that did nothing would come out short.
        ASSERT_EQ(1, EVP_EncryptUpdate(ctx, out.data(), &w, plain.data(), 13));
        ASSERT_EQ(1, fin(ctx, out.data() + w, &f));
        out.resize(static_cast<size_t>(w + f));
        if (first.empty()) {
            first = out;
        }
        EXPECT_EQ(first, out);
    }
    Ctx dec;
    ASSERT_EQ(1, EVP_DecryptInit(dec, cbc, key, iv));
    Bytes back(32);
    int w = 0, f = 0;
    ASSERT_EQ(1, EVP_DecryptUpdate(dec, back.data(), &w, first.data(), static_cast<int>(first.size())));
    ASSERT_EQ(1, EVP_DecryptFinal(dec, back.data() + w, &f));
    back.resize(static_cast<size_t>(w + f));
    EXPECT_EQ(plain, back);
    EXPECT_EQ(1, EVP_CIPHER_CTX_reset(dec));
    EXPECT_EQ(nullptr, EVP_CIPHER_CTX_get0_cipher(dec));
    // -1 marks a length as not yet asked for, so a cipher set later is questioned afresh instead
    // of inheriting the 8 of this one.
    EXPECT_EQ(-1, dec.c->iv_len);
    EXPECT_EQ(0, EVP_DecryptUpdate(dec, back.data(), &w, first.data(), 8));
    EXPECT_EQ(EVP_R_NO_CIPHER_SET, oldest_error().reason);
}

TEST_F(CipherCalls, KeyObjectInitsRunWithoutAKeyObjectAndRefuseOne) {
    const EVP_CIPHER *stream = fetch("FAKE-STREAM");
    const unsigned char iv[8] = {1};
    Ctx ctx;
    // With a null key object the cipher and the IV are still set up, and the argument 1 sets the
    // direction to encryption.
    ASSERT_EQ(1, EVP_CipherInit_SKEY(ctx, stream, nullptr, iv, 8, 1, nullptr));
    EXPECT_EQ(1, EVP_CIPHER_CTX_is_encrypting(ctx));
    // A key of another provider's key management.
    KVRL_PROVIDER *def = KVRL_PROVIDER_activate_by_name(nullptr, "default");
    const unsigned char bytes[16] = {2};
    EVP_SKEY *foreign = EVP_SKEY_from_raw_bytes(nullptr, "GENERIC-SECRET", bytes, sizeof bytes, "provider=default");
    KVRL_PROVIDER_release(def);
    ASSERT_NE(nullptr, foreign);
    // A key object belongs to the provider that made it, so a cipher of another provider cannot
    // use its contents and the init fails.
    EXPECT_EQ(0, EVP_CipherInit_SKEY(ctx, stream, foreign, iv, 8, 1, nullptr));
    EXPECT_EQ(EVP_R_INITIALIZATION_ERROR, oldest_error().reason);
    EVP_SKEY_release(foreign);
    ERR_clear_all();
    Ctx desc;
    EXPECT_EQ(0, EVP_CipherInit_SKEY(desc, EVP_aes_128_cbc(), nullptr, iv, 8, 1, nullptr));  // no implicit fetch
    EXPECT_EQ(EVP_R_INITIALIZATION_ERROR, oldest_error().reason);
}

TEST_F(CipherCalls, TheUnsortedEnumerationsVisitWhatTheSortedOnesVisit) {
    using Names = std::vector<std::string>;
    // Gathers the names from one enumeration and sorts them, so that two orders can be compared.
    // Repeated names are kept, so a name visited twice by one enumeration and once by the other is
    // a difference too.
    auto collect = [](void (*all)(EVP_CIPHER_do_all_fn, void *)) {
        Names n;
        all([](const EVP_CIPHER *, const char *from, const char *,
               void *v) { static_cast<Names *>(v)->push_back(from); },
            &n);
        std::sort(n.begin(), n.end());
        return n;
    };
    const Names sorted = collect(EVP_CIPHER_do_all_sorted);
    EXPECT_EQ(sorted, collect(EVP_CIPHER_do_all));
    for (const char *name : {"des3", "aes128", "id-aes128-wrap", "chacha20"}) {
        EXPECT_NE(sorted.end(), std::find(sorted.begin(), sorted.end(), name)) << name;
    }
    Names md, md_sorted;
    auto add = [](const EVP_MD *, const char *from, const char *, void *v) {
        static_cast<Names *>(v)->push_back(from);
    };
    EVP_MD_do_all(add, &md);
    EVP_MD_do_all_sorted(add, &md_sorted);
    std::sort(md.begin(), md.end());
    // Stricter than the cipher check above: md_sorted is compared as it was delivered, so the
    // sorted enumeration must also agree with the order of std::sort, byte by byte with capitals
    // before small letters.
    EXPECT_EQ(md_sorted, md);
    EXPECT_NE(md.end(), std::find(md.begin(), md.end(), "sha256WithRSAEncryption"));
}

}  // namespace
