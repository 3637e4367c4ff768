// Digest methods and contexts: fetching by every name, construction from
// dispatch tables, counting, streaming, copies, extendable output, the
// legacy descriptors' road, and the SHA digests of the default provider.
#include "test/crypto/evp/evp_support.h"

#include <kovrel/objects.h>
#include <kovrel/sha.h>

#include "internal/evp.h"
#include "internal/namemap.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

namespace kvrl_evp_test {
namespace {

using Fn = void (*)(void);
using kvrl_fake_evp::counters;

// Finishes the context and writes out as many bytes as the final reports. A failed final is
// recorded without stopping the test; if it leaves len alone, the string is empty. The context is
// finalised afterwards, so a caller must initialise it again before feeding it more.
std::string digest_hex(EVP_MD_CTX *c) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EXPECT_EQ(EVP_DigestFinal_ex(c, out, &len), 1);
    return to_hex(out, len);
}

// The digest of m in the pieces of kPieces, cycled.
std::string streamed(const EVP_MD *md, const std::vector<uint8_t> &m) {
    kvrl::Owned<EVP_MD_CTX, EVP_MD_CTX_free> c(EVP_MD_CTX_new());
    EXPECT_EQ(EVP_DigestInit_ex2(c.get(), md, nullptr), 1);
    size_t off = 0;
    // The index i just picks the next piece size, while off ends the loop. An empty message gets
    // no update at all, so the final then follows the initialisation directly.
    for (size_t i = 0; off < m.size(); ++i) {
        // The last piece is cut to what is left of the message, so the update does not read past
        // its end.
        const size_t n = std::min(kPieces[i % std::size(kPieces)], m.size() - off);
        EXPECT_EQ(EVP_DigestUpdate(c.get(), m.data() + off, n), 1);
        off += n;
    }
    return digest_hex(c.get());
}

// The reference that streamed() is compared with: the same message handed over in a single call,
// with no context of the caller's.
std::string one_shot(const EVP_MD *md, const std::vector<uint8_t> &m) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EXPECT_EQ(EVP_Digest(m.data(), m.size(), out, &len, md, nullptr), 1);
    return to_hex(out, len);
}

// The SHA digests of the default provider: every name reaches the row,
// and "abc" gives the FIPS 180-4 answer.
struct ShaRow {
    // The positions matter. The first name is the one the method must report as its own, and the
    // third goes to EVP_Q_digest. The name loop walks all four entries, so the SHA2-256/192 row,
    // listed without an object identifier, repeats its first name to fill the array.
    const char *names[4];
    // Output length in bytes: 28 here goes with 56 hex digits in abc.
    int size;
    // Input block in bytes. The truncated forms keep the block of the digest they are cut from, so
    // SHA2-512/224 has 128 beside a size of 28.
    int block;
    const char *abc;  // null: no published answer at hand
};

// clang-format off
constexpr ShaRow kSha[] = {
    {{"SHA1", "SHA-1", "SSL3-SHA1", "1.3.14.3.2.26"}, 20, 64,
     "a9993e364706816aba3e25717850c26c9cd0d89d"},
    {{"SHA2-224", "SHA-224", "SHA224", "2.16.840.1.101.3.4.2.4"}, 28, 64,
     "23097d223405d8228642a477bda255b32aadbce4bda0b3f7e36c9da7"},
    {{"SHA2-256", "SHA-256", "SHA256", "2.16.840.1.101.3.4.2.1"}, 32, 64,
     "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {{"SHA2-256/192", "SHA-256/192", "SHA256-192", "SHA2-256/192"}, 24, 64, nullptr},
    {{"SHA2-384", "SHA-384", "SHA384", "2.16.840.1.101.3.4.2.2"}, 48, 128,
     "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358baeca134c825a7"},
    {{"SHA2-512", "SHA-512", "SHA512", "2.16.840.1.101.3.4.2.3"}, 64, 128,
     "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
     "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f"},
    {{"SHA2-512/224", "SHA-512/224", "SHA512-224", "2.16.840.1.101.3.4.2.5"}, 28, 128,
     "4634270f707b6a54daae7530460842e20e37ed265ceee9a43e8924aa"},
    {{"SHA2-512/256", "SHA-512/256", "SHA512-256", "2.16.840.1.101.3.4.2.6"}, 32, 128,
     "53048e2681941ef99b2e29b76b4c7dabe4c2d0c634fc6d46e0e2f13107e7af23"},
};
// clang-format on

class ShaDigests : public kvrl_test::OpenerTest {};

TEST_F(ShaDigests, EveryNameFetchesTheRowAndAbcGivesTheKnownAnswer) {
    for (const ShaRow &row : kSha) {
        SCOPED_TRACE(row.names[0]);
        // This reference is held across the name loop, so that each later fetch can be compared
        // with it by address.
        EVP_MD *first = EVP_MD_fetch(nullptr, row.names[0], nullptr);
        ASSERT_NE(first, nullptr);
        EXPECT_STREQ(EVP_MD_get0_name(first), row.names[0]);
        EXPECT_EQ(EVP_MD_get_size(first), row.size);
        EXPECT_EQ(EVP_MD_get_block_size(first), row.block);
        EXPECT_EQ(EVP_MD_xof(first), 0);
        EXPECT_NE(EVP_MD_get_flags(first) & EVP_MD_FLAG_DIGALGID_ABSENT, 0u);
        for (const char *name : row.names) {
            // The property query differs from the null one used for the first fetch, yet the same
            // object must come back: equal pointers show that all the names, with or without the
            // query, lead to one method.
            EVP_MD *md = EVP_MD_fetch(nullptr, name, "provider=default");
            EXPECT_EQ(md, first) << name;
            EXPECT_EQ(EVP_MD_is_a(first, name), 1) << name;
            EVP_MD_free(md);
        }
        // The row with a null answer, SHA2-256/192, ends with the name and constant checks above.
        if (row.abc != nullptr) {
            unsigned char out[EVP_MAX_MD_SIZE];
            size_t len = 0;
            ASSERT_EQ(EVP_Q_digest(nullptr, row.names[2], nullptr, "abc", 3, out, &len), 1);
            EXPECT_EQ(to_hex(out, len), row.abc);
            // In pieces of every size against the block.
            const std::vector<uint8_t> m = message(1000);
            // 1000 bytes are 15 blocks of 64 with 40 bytes over, or 7 blocks of 128 with 104 over,
            // so the final has a partial block to pad for both block sizes.
            EXPECT_EQ(streamed(first, m), one_shot(first, m));
        }
        EVP_MD_free(first);
    }
}

TEST_F(ShaDigests, OneShotsRunThroughTheProviders) {
    // Sized for the largest digest used here, 64 bytes; SHA256 fills the first 32 of them.
    unsigned char out[SHA512_DIGEST_LENGTH];
    const auto *abc = reinterpret_cast<const unsigned char *>("abc");
    // The one-shot returns the buffer it was given, so the result is compared with out itself.
    ASSERT_EQ(SHA256(abc, 3, out), out);
    // The known answers are taken by position: index 2 is the SHA2-256 row and index 5 the
    // SHA2-512 row. Reordering kSha or inserting a row before them breaks this test and the static
    // descriptor test.
    EXPECT_EQ(to_hex(out, 32), kSha[2].abc);
    // Without an output buffer, the opener's own.
    const unsigned char *own = SHA512(abc, 3, nullptr);
    // This buffer belongs to the library, so the test reads it and does not free it.
    ASSERT_NE(own, nullptr);
    EXPECT_EQ(to_hex(own, 64), kSha[5].abc);
    // A context where the default provider is not active has no SHA-512.
    KVRL_LIB_CTX *bare = KVRL_LIB_CTX_new();
    KVRL_PROVIDER *null_prov = KVRL_PROVIDER_activate_by_name(bare, "null");
    // A start value other than 0 shows that the failing call itself sets the length to 0, instead
    // of leaving the caller's value standing.
    size_t len = 99;
    EXPECT_EQ(EVP_Q_digest(bare, "SHA512", nullptr, "abc", 3, out, &len), 0);
    EXPECT_EQ(len, 0u);
    EXPECT_EQ(take_reason(), common(ERR_R_UNSUPPORTED));
    // The provider was activated inside this context, so it is released before the context goes.
    KVRL_PROVIDER_release(null_prov);
    KVRL_LIB_CTX_free(bare);
}

TEST_F(ShaDigests, Sha1TakesTheSsl3MasterSecretOnlyAt48Bytes) {
    EVP_MD *md = EVP_MD_fetch(nullptr, "SHA1", nullptr);
    kvrl::Owned<EVP_MD_CTX, EVP_MD_CTX_free> c(EVP_MD_CTX_new());
    ASSERT_EQ(EVP_DigestInit_ex2(c.get(), md, nullptr), 1);
    unsigned char ms[48] = {};
    // One byte short is refused. The 48-byte call that follows on the same context succeeds, so
    // the refusal has not spoilt the running digest.
    EXPECT_EQ(EVP_MD_CTX_ctrl(c.get(), EVP_CTRL_SSL3_MASTER_SECRET, 47, ms), 0);
    EXPECT_EQ(EVP_MD_CTX_ctrl(c.get(), EVP_CTRL_SSL3_MASTER_SECRET, 48, ms), 1);
    // The key standing twice is refused before anything is applied.
    KVRL_PARAM twice[] = {KVRL_PARAM_make_octet_string("ssl3-ms", ms, 48),
                          KVRL_PARAM_make_octet_string("ssl3-ms", ms, 48), KVRL_PARAM_make_end()};
    EXPECT_EQ(EVP_MD_CTX_set_params(c.get(), twice), 0);
    // The oldest record is the first one raised, here the provider's own, with the name of the
    // repeated key in its data.
    const kvrl_test::Raised r = oldest_error();
    EXPECT_EQ(r.lib, ERR_LIB_PROV);
    EXPECT_EQ(r.data, "param ssl3-ms is repeated");
    ERR_clear_all();
    EVP_MD_free(md);
}

using EvpDigest = EvpTest;

TEST_F(EvpDigest, FetchByEveryNameAndAlias) {
    EVP_MD *md = EVP_MD_fetch(ctx(), "FAKE-FNV", nullptr);
    ASSERT_NE(md, nullptr);
    // The lower-case spelling checks that names are matched without regard to case, and the dotted
    // form that an object identifier works as a name. Each must lead to the very same method
    // object.
    for (const char *name : {"FAKEFNV", "1.3.6.1.4.1.99999.1.1", "fake-fnv"}) {
        EVP_MD *again = EVP_MD_fetch(ctx(), name, nullptr);
        EXPECT_EQ(again, md) << name;
        EXPECT_EQ(EVP_MD_is_a(md, name), 1) << name;
        EVP_MD_free(again);
    }
    EXPECT_EQ(EVP_MD_is_a(md, "FAKE-XOF"), 0);
    EXPECT_STREQ(EVP_MD_get0_name(md), "FAKE-FNV");
    EXPECT_STREQ(EVP_MD_get0_description(md), "fake FNV-1a");
    EXPECT_EQ(EVP_MD_get0_provider(md), prov());
    EXPECT_EQ(EVP_MD_get_size(md), 8);
    EXPECT_EQ(EVP_MD_get_block_size(md), 16);
    // A set is used so that the order in which the names are reported does not matter. The
    // callback captures nothing, since it has to convert to a plain function pointer; the set
    // reaches it through the void pointer.
    std::set<std::string> names;
    EXPECT_EQ(EVP_MD_names_do_all(
                  md, [](const char *n, void *s) { static_cast<std::set<std::string> *>(s)->insert(n); }, &names),
              1);
    EXPECT_EQ(names, (std::set<std::string>{"FAKE-FNV", "FAKEFNV", "1.3.6.1.4.1.99999.1.1"}));
    std::set<std::string> all;
    EVP_MD_do_all_provided(
        ctx(), [](EVP_MD *m, void *s) { static_cast<std::set<std::string> *>(s)->insert(EVP_MD_get0_name(m)); }, &all);
    // Exactly the fake digests are expected, so nothing of the default provider may show up in
    // ctx(). A digest added to the fake provider has to be added here too.
    EXPECT_EQ(all, (std::set<std::string>{"FAKE-FNV", "FAKE-XOF", "FAKE-FNV-NS"}));
    EVP_MD_free(md);
    EXPECT_EQ(EVP_MD_fetch(ctx(), "NO-SUCH-DIGEST", nullptr), nullptr);
    EXPECT_EQ(take_reason(), common(ERR_R_UNSUPPORTED));
    // Null methods.
    EXPECT_EQ(EVP_MD_get_size(nullptr), -1);
    EXPECT_EQ(take_reason(), EVP_R_MESSAGE_DIGEST_IS_NULL);
    // The size and block size queries answer -1 with an error for a null method, so 0 is not
    // mistaken for a real answer; the name query below answers with a null pointer.
    EXPECT_EQ(EVP_MD_get_block_size(nullptr), -1);
    EXPECT_EQ(take_reason(), EVP_R_MESSAGE_DIGEST_IS_NULL);
    EXPECT_EQ(EVP_MD_get0_name(nullptr), nullptr);
}

TEST_F(EvpDigest, FnvKnownAnswersInAnyPieces) {
    EVP_MD *md = EVP_MD_fetch(ctx(), "FAKE-FNV", nullptr);
    // The FNV-1a 64 answers of its authors.
    EXPECT_EQ(one_shot(md, {}), "cbf29ce484222325");
    EXPECT_EQ(one_shot(md, bytes("a")), "af63dc4c8601ec8c");
    const std::vector<uint8_t> m = message(777);
    EXPECT_EQ(streamed(md, m), one_shot(md, m));
    EVP_MD_free(md);
}

TEST_F(EvpDigest, ContextLifecycle) {
    EVP_MD *md = EVP_MD_fetch(ctx(), "FAKE-FNV", nullptr);
    EVP_MD *xof = EVP_MD_fetch(ctx(), "FAKE-XOF", nullptr);
    kvrl::Owned<EVP_MD_CTX, EVP_MD_CTX_free> c(EVP_MD_CTX_new());
    // Empty: update refuses, a zero-length update passes, final is quiet.
    EXPECT_EQ(EVP_DigestUpdate(c.get(), "x", 1), 0);
    EXPECT_EQ(take_reason(), EVP_R_UPDATE_ERROR);
    EXPECT_EQ(EVP_DigestUpdate(c.get(), nullptr, 0), 1);
    unsigned char out[8];
    // A final on a context that has no digest fails without raising an error. After a finished
    // digest, further down, the same call raises EVP_R_FINAL_ERROR.
    EXPECT_EQ(EVP_DigestFinal_ex(c.get(), out, nullptr), 0);
    EXPECT_EQ(take_reason(), 0);
    EXPECT_EQ(EVP_DigestInit_ex2(c.get(), nullptr, nullptr), 0);
    EXPECT_EQ(take_reason(), EVP_R_NO_DIGEST_SET);

    // A baseline, not an expected number: the checks below compare against it, so states made
    // before this point do not matter.
    const int made = counters().digest_newctx;
    ASSERT_EQ(EVP_DigestInit_ex2(c.get(), md, nullptr), 1);
    ASSERT_EQ(EVP_DigestUpdate(c.get(), "a", 1), 1);
    EXPECT_EQ(digest_hex(c.get()), "af63dc4c8601ec8c");
    // Finalised: update and final refuse; a zero-length update passes.
    EXPECT_EQ(EVP_DigestFinal_ex(c.get(), out, nullptr), 0);
    EXPECT_EQ(take_reason(), EVP_R_FINAL_ERROR);
    EXPECT_EQ(EVP_DigestUpdate(c.get(), "a", 1), 0);
    EXPECT_EQ(take_reason(), EVP_R_UPDATE_ERROR);
    EXPECT_EQ(EVP_DigestUpdate(c.get(), "a", 0), 1);
    // A new init with no digest restarts in the same state.
    ASSERT_EQ(EVP_DigestInit_ex2(c.get(), nullptr, nullptr), 1);
    EXPECT_EQ(digest_hex(c.get()), "cbf29ce484222325");
    ASSERT_EQ(EVP_DigestInit_ex(c.get(), md, nullptr), 1);
    // Three initialisations with the same digest have made one provider state: the second and
    // third reused it.
    EXPECT_EQ(counters().digest_newctx, made + 1);
    EXPECT_EQ(EVP_MD_CTX_get0_md(c.get()), md);
    // Another digest: the state goes and a new one is made.
    const int states = counters().digest_states;
    ASSERT_EQ(EVP_DigestInit_ex2(c.get(), xof, nullptr), 1);
    EXPECT_EQ(counters().digest_newctx, made + 2);
    EXPECT_EQ(counters().digest_states, states);
    // An engine is refused without an error.
    int engine = 0;
    EXPECT_EQ(EVP_DigestInit_ex(c.get(), md, &engine), 0);
    EXPECT_EQ(take_reason(), 0);
    // Reset empties it; EVP_DigestFinal always ends there.
    EXPECT_EQ(EVP_MD_CTX_reset(c.get()), 1);
    EXPECT_EQ(EVP_MD_CTX_get0_md(c.get()), nullptr);
    // The reset freed the one provider state that the context held.
    EXPECT_EQ(counters().digest_states, states - 1);
    ASSERT_EQ(EVP_DigestInit(c.get(), md), 1);
    unsigned int len = 0;
    EXPECT_EQ(EVP_DigestFinal(c.get(), out, &len), 1);
    EXPECT_EQ(len, 8u);
    // EVP_DigestFinal resets the context after the output is written, so the digest is gone.
    // EVP_DigestFinal_ex keeps it, which is why the null initialisation earlier in this test could
    // restart.
    EXPECT_EQ(EVP_MD_CTX_get0_md(c.get()), nullptr);
    // Flags the application keeps.
    EVP_MD_CTX_set_flags(c.get(), 0x100);
    // The test returns the matching bits themselves, not 1, hence 0x100.
    EXPECT_EQ(EVP_MD_CTX_test_flags(c.get(), 0x100), 0x100);
    EVP_MD_CTX_clear_flags(c.get(), 0x100);
    EXPECT_EQ(EVP_MD_CTX_test_flags(c.get(), 0x100), 0);
    EVP_MD_free(md);
    EVP_MD_free(xof);
}

TEST_F(EvpDigest, CopyMidStreamContinuesIndependently) {
    EVP_MD *md = EVP_MD_fetch(ctx(), "FAKE-FNV", nullptr);
    const std::vector<uint8_t> m = message(300);
    const std::string whole = one_shot(md, m);
    kvrl::Owned<EVP_MD_CTX, EVP_MD_CTX_free> a(EVP_MD_CTX_new()), fresh(EVP_MD_CTX_new()), running(EVP_MD_CTX_new());
    ASSERT_EQ(EVP_DigestInit_ex2(a.get(), md, nullptr), 1);
    ASSERT_EQ(EVP_DigestInit_ex2(running.get(), md, nullptr), 1);
    // Bytes that must vanish. If the copy did not fully replace this context's state, its digest
    // would differ from the whole message's.
    ASSERT_EQ(EVP_DigestUpdate(running.get(), "junk", 4), 1);
    // 123 is no multiple of the 16-byte block the digest reports (7 blocks make 112, with 11
    // over), so the copies are taken in the middle of a block.
    ASSERT_EQ(EVP_DigestUpdate(a.get(), m.data(), 123), 1);
    // Into an empty context, into one running the same digest, and a dup.
    ASSERT_EQ(EVP_MD_CTX_copy_ex(fresh.get(), a.get()), 1);
    ASSERT_EQ(EVP_MD_CTX_copy_ex(running.get(), a.get()), 1);
    kvrl::Owned<EVP_MD_CTX, EVP_MD_CTX_free> dup(EVP_MD_CTX_dup(a.get()));
    ASSERT_NE(dup, nullptr);
    // The four contexts are fed and finished one after another. Two that shared a state would take
    // the rest of the message twice, or be used after a final, and give a wrong digest.
    for (EVP_MD_CTX *c : {a.get(), fresh.get(), running.get(), dup.get()}) {
        ASSERT_EQ(EVP_DigestUpdate(c, m.data() + 123, m.size() - 123), 1);
        EXPECT_EQ(digest_hex(c), whole);
    }
    // A copy of an empty context is empty.
    kvrl::Owned<EVP_MD_CTX, EVP_MD_CTX_free> empty(EVP_MD_CTX_new());
    // The target is finalised but still has its digest; copying an empty context over it must drop
    // that digest as well.
    EXPECT_EQ(EVP_MD_CTX_copy(fresh.get(), empty.get()), 1);
    EXPECT_EQ(EVP_MD_CTX_get0_md(fresh.get()), nullptr);
    EXPECT_EQ(EVP_MD_CTX_copy_ex(fresh.get(), nullptr), 0);
    EXPECT_EQ(take_reason(), common(ERR_R_PASSED_NULL_PARAMETER));
    EVP_MD_free(md);
}

TEST_F(EvpDigest, CopyReportsAStateThatCouldNotBeCopied) {
    // Into a context running the same digest the state is copied in place
    // (the digest's copy operation), so no duplicate is made there; into
    // any other context it is duplicated, and a failed duplicate reports.
    EVP_MD *md = EVP_MD_fetch(ctx(), "FAKE-FNV", nullptr);
    kvrl::Owned<EVP_MD_CTX, EVP_MD_CTX_free> in(EVP_MD_CTX_new()), out(EVP_MD_CTX_new());
    ASSERT_EQ(EVP_DigestInit_ex2(in.get(), md, nullptr), 1);
    ASSERT_EQ(EVP_DigestInit_ex2(out.get(), md, nullptr), 1);
    ASSERT_EQ(EVP_DigestUpdate(in.get(), "a", 1), 1);
    // Makes the fake digest's duplicate operation fail until it is cleared at the end. counters()
    // is not local to this test, so the setting must not outlive it.
    counters().fail_dup = true;
    // Success while duplicates fail proves that the in-place copy was taken, which needs both
    // contexts to run the same digest.
    EXPECT_EQ(EVP_MD_CTX_copy_ex(out.get(), in.get()), 1);
    {
        // A context that hashes "a" without any copying supplies the expected digest, so the
        // in-place copy is checked for its content and not just its return value.
        kvrl::Owned<EVP_MD_CTX, EVP_MD_CTX_free> direct(EVP_MD_CTX_new());
        ASSERT_EQ(EVP_DigestInit_ex2(direct.get(), md, nullptr), 1);
        ASSERT_EQ(EVP_DigestUpdate(direct.get(), "a", 1), 1);
        unsigned char a[64], b[64];
        unsigned int la = 0, lb = 0;
        ASSERT_EQ(EVP_DigestFinal_ex(out.get(), a, &la), 1);
        ASSERT_EQ(EVP_DigestFinal_ex(direct.get(), b, &lb), 1);
        EXPECT_EQ(std::vector<unsigned char>(a, a + la), std::vector<unsigned char>(b, b + lb));
    }
    kvrl::Owned<EVP_MD_CTX, EVP_MD_CTX_free> fresh(EVP_MD_CTX_new());
    // This target is empty, so it has no state to copy into and needs the failing duplicate. The
    // source was not finished above, just its copy, so it can still serve here.
    EXPECT_EQ(EVP_MD_CTX_copy_ex(fresh.get(), in.get()), 0);
    EXPECT_EQ(take_reason(), EVP_R_NOT_ABLE_TO_COPY_CTX);
    // The failed copy left nothing to run.
    EXPECT_EQ(EVP_DigestUpdate(fresh.get(), "a", 1), 0);
    EXPECT_EQ(take_reason(), EVP_R_UPDATE_ERROR);
    EXPECT_EQ(EVP_MD_CTX_dup(in.get()), nullptr);
    ERR_clear_all();
    counters().fail_dup = false;
    EVP_MD_free(md);
}

TEST_F(EvpDigest, ExtendableOutput) {
    EVP_MD *md = EVP_MD_fetch(ctx(), "FAKEXOF", nullptr);
    ASSERT_NE(md, nullptr);
    EXPECT_EQ(EVP_MD_xof(md), 1);
    kvrl::Owned<EVP_MD_CTX, EVP_MD_CTX_free> c(EVP_MD_CTX_new());
    ASSERT_EQ(EVP_DigestInit_ex2(c.get(), md, nullptr), 1);
    ASSERT_EQ(EVP_DigestUpdate(c.get(), "abc", 3), 1);
    // Taken before the first final: the duplicate has absorbed "abc" and can be squeezed on its
    // own after the original is finished.
    kvrl::Owned<EVP_MD_CTX, EVP_MD_CTX_free> squeezer(EVP_MD_CTX_dup(c.get()));
    // No length set: the plain final fails before the provider runs.
    unsigned char out[100];
    EXPECT_EQ(EVP_MD_CTX_get_size_ex(c.get()), -1);
    // This failure does not finish the context, since EVP_DigestFinalXOF succeeds on it next. Once
    // that has run, a second call is refused.
    EXPECT_EQ(EVP_DigestFinal_ex(c.get(), out, nullptr), 0);
    ASSERT_EQ(EVP_DigestFinalXOF(c.get(), out, 100), 1);
    EXPECT_EQ(EVP_DigestFinalXOF(c.get(), out, 100), 0);
    EXPECT_EQ(take_reason(), EVP_R_FINAL_ERROR);
    // Squeezing in pieces gives the same stream.
    std::vector<uint8_t> squeezed;
    // The pieces add up to the 100 bytes of the one-call output: 1, 8, 16, 33, 63, 100. They begin
    // both on and off multiples of 8, and the largest, 37, fits the 64-byte buffer.
    for (size_t n : {1, 7, 8, 17, 30, 37}) {
        unsigned char piece[64];
        ASSERT_EQ(EVP_DigestSqueeze(squeezer.get(), piece, n), 1);
        squeezed.insert(squeezed.end(), piece, piece + n);
    }
    EXPECT_EQ(to_hex(squeezed), to_hex(out, 100));
    // The legacy control sets the length, which the size query then sees.
    ASSERT_EQ(EVP_DigestInit_ex2(c.get(), nullptr, nullptr), 1);
    // The length travels in the control's integer argument; its pointer argument is not needed.
    EXPECT_EQ(EVP_MD_CTX_ctrl(c.get(), EVP_MD_CTRL_XOF_LEN, 20, nullptr), 1);
    EXPECT_EQ(EVP_MD_CTX_get_size_ex(c.get()), 20);
    unsigned int len = 0;
    EXPECT_EQ(EVP_DigestFinal_ex(c.get(), out, &len), 1);
    EXPECT_EQ(len, 20u);
    EXPECT_EQ(EVP_MD_CTX_ctrl(c.get(), 99, 0, nullptr), 0);
    EVP_MD_free(md);
}

TEST_F(EvpDigest, FinalXofFailsWhenTheLengthIsNotTaken) {
    // A digest without extendable output takes no "xoflen": finishing
    // would write its own length, not the one asked for.
    EVP_MD *md = EVP_MD_fetch(ctx(), "FAKE-FNV", nullptr);
    kvrl::Owned<EVP_MD_CTX, EVP_MD_CTX_free> c(EVP_MD_CTX_new());
    ASSERT_EQ(EVP_DigestInit_ex2(c.get(), md, nullptr), 1);
    unsigned char out[32];
    // A known fill shows whether anything was written. The digest produces 8 bytes where 32 are
    // asked for, so even a partial write would show up in the check below.
    std::fill(std::begin(out), std::end(out), 0xAA);
    EXPECT_EQ(EVP_DigestFinalXOF(c.get(), out, sizeof out), 0);
    EXPECT_TRUE(std::all_of(std::begin(out), std::end(out), [](unsigned char b) { return b == 0xAA; }));
    // And the context is finished.
    EXPECT_EQ(EVP_DigestUpdate(c.get(), "a", 1), 0);
    ERR_clear_all();
    EVP_MD_free(md);
}

TEST_F(EvpDigest, SerialisedStateContinuesElsewhere) {
    EVP_MD *md = EVP_MD_fetch(ctx(), "FAKE-XOF", nullptr);
    kvrl::Owned<EVP_MD_CTX, EVP_MD_CTX_free> a(EVP_MD_CTX_new()), b(EVP_MD_CTX_new());
    ASSERT_EQ(EVP_DigestInit_ex2(a.get(), md, nullptr), 1);
    ASSERT_EQ(EVP_DigestInit_ex2(b.get(), md, nullptr), 1);
    ASSERT_EQ(EVP_DigestUpdate(a.get(), "ab", 2), 1);
    size_t len = 0;
    // A null buffer asks for the size alone. The next call passes that length back in together
    // with a buffer of 8 bytes, which is why the length is asserted first.
    ASSERT_EQ(EVP_MD_CTX_serialize(a.get(), nullptr, &len), 1);
    ASSERT_EQ(len, 8u);
    unsigned char state[8];
    ASSERT_EQ(EVP_MD_CTX_serialize(a.get(), state, &len), 1);
    // The receiving context was initialised with the same digest beforehand, so it already has a
    // provider state to load into. After "c", both have absorbed "abc", although b was never given
    // "ab".
    ASSERT_EQ(EVP_MD_CTX_deserialize(b.get(), state, len), 1);
    unsigned char x[16], y[16];
    for (EVP_MD_CTX *c : {a.get(), b.get()}) {
        ASSERT_EQ(EVP_DigestUpdate(c, "c", 1), 1);
    }
    ASSERT_EQ(EVP_DigestFinalXOF(a.get(), x, sizeof x), 1);
    ASSERT_EQ(EVP_DigestFinalXOF(b.get(), y, sizeof y), 1);
    EXPECT_EQ(to_hex(x, 16), to_hex(y, 16));
    // Finished: the state is not handed out or taken.
    EXPECT_EQ(EVP_MD_CTX_serialize(a.get(), state, &len), 0);
    EXPECT_EQ(take_reason(), EVP_R_CONTEXT_FINALIZED);
    EXPECT_EQ(EVP_MD_CTX_deserialize(a.get(), state, 8), 0);
    EXPECT_EQ(take_reason(), EVP_R_CONTEXT_FINALIZED);
    // The context's parameter tables and the MIC algorithm control, whose
    // buffer size 0 means "large enough".
    const KVRL_PARAM *settable = EVP_MD_CTX_settable_params(a.get());
    ASSERT_NE(settable, nullptr);
    EXPECT_STREQ(settable->key, "xoflen");
    EXPECT_EQ(EVP_MD_settable_ctx_params(md), settable);
    EXPECT_STREQ(EVP_MD_gettable_ctx_params(md)->key, "size");
    char micalg[32] = {};
    EXPECT_EQ(EVP_MD_CTX_ctrl(a.get(), EVP_MD_CTRL_MICALG, 0, micalg), 1);
    // The 0 is not passed on: the provider sees 9999 instead. A size other than 0 reaches it
    // unchanged, as the second call shows.
    EXPECT_EQ(kvrl_fake_evp::counters().micalg_size, 9999u);
    EXPECT_STREQ(micalg, "fake-xof");
    EXPECT_EQ(EVP_MD_CTX_ctrl(a.get(), EVP_MD_CTRL_MICALG, sizeof micalg, micalg), 1);
    EXPECT_EQ(kvrl_fake_evp::counters().micalg_size, sizeof micalg);
    size_t size = 0;
    KVRL_PARAM q[] = {KVRL_PARAM_make_size_t("size", &size), KVRL_PARAM_make_end()};
    EXPECT_EQ(EVP_MD_CTX_get_params(a.get(), q), 1);
    // The length that EVP_DigestFinalXOF was asked for above stays readable after the context is
    // finished.
    EXPECT_EQ(size, 16u);
    EVP_MD_free(md);
}

// The function the oldest error record names ("" for none).
std::string oldest_func() {
    const char *func = nullptr;
    // This peeks and leaves the record in place, so it has to be called before take_reason(),
    // which would consume it.
    return ERR_peek_oldest_func(&func) != 0 && func != nullptr ? func : "";
}

TEST_F(EvpDigest, SqueezeSerialiseAndControlsNeedTheOperation) {
    EVP_MD *md = EVP_MD_fetch(ctx(), "FAKE-FNV", nullptr);
    kvrl::Owned<EVP_MD_CTX, EVP_MD_CTX_free> c(EVP_MD_CTX_new());
    unsigned char buf[8];
    size_t len = sizeof buf;
    // An empty context has no algorithm to squeeze. Once FAKE-FNV is set, the same call gives a
    // different reason, because that digest has no such operation.
    EXPECT_EQ(EVP_DigestSqueeze(c.get(), buf, 8), 0);
    EXPECT_EQ(oldest_func(), "EVP_DigestSqueeze");
    EXPECT_EQ(take_reason(), EVP_R_INVALID_NULL_ALGORITHM);
    EXPECT_EQ(EVP_DigestInit_ex2(c.get(), nullptr, nullptr), 0);
    // The record names the inner function and not the public one that was called, so renaming that
    // function changes what this test sees.
    EXPECT_EQ(oldest_func(), "evp_md_init_internal");
    EXPECT_EQ(take_reason(), EVP_R_NO_DIGEST_SET);
    ASSERT_EQ(EVP_DigestInit_ex2(c.get(), md, nullptr), 1);
    EXPECT_EQ(EVP_DigestSqueeze(c.get(), buf, 8), 0);
    EXPECT_EQ(oldest_func(), "EVP_DigestSqueeze");
    EXPECT_EQ(take_reason(), EVP_R_METHOD_NOT_SUPPORTED);
    EXPECT_EQ(EVP_MD_CTX_serialize(c.get(), buf, &len), 0);
    EXPECT_EQ(oldest_func(), "EVP_MD_CTX_serialize");
    EXPECT_EQ(take_reason(), EVP_R_METHOD_NOT_SUPPORTED);
    EXPECT_EQ(EVP_MD_CTX_deserialize(c.get(), buf, len), 0);
    EXPECT_EQ(oldest_func(), "EVP_MD_CTX_deserialize");
    EXPECT_EQ(take_reason(), EVP_R_METHOD_NOT_SUPPORTED);
    EXPECT_EQ(EVP_MD_CTX_set_params(c.get(), nullptr), 0);
    EXPECT_EQ(EVP_MD_CTX_gettable_params(c.get()), nullptr);
    EXPECT_EQ(EVP_MD_CTX_ctrl(nullptr, EVP_MD_CTRL_XOF_LEN, 1, nullptr), 0);
    EXPECT_EQ(take_reason(), common(ERR_R_PASSED_NULL_PARAMETER));
    EVP_MD_free(md);
}

// A stored method is counted by the store alone: a fetch lends it, and
// the public calls and contexts leave its count alone.
TEST_F(EvpDigest, StoredMethodsAreCountedByTheStore) {
    EVP_MD *md = EVP_MD_fetch(ctx(), "FAKE-FNV", nullptr);
    ASSERT_NE(md, nullptr);
    // This bit is clear for a method that the store keeps and set for one that it does not, as the
    // next test checks.
    EXPECT_EQ(EVP_MD_get_flags(md) & 0x800, 0u);
    // The count is read as a baseline because the number the store holds is not what matters here,
    // just that no call below changes it.
    const int held = md->refcnt.load();
    EXPECT_EQ(EVP_MD_up_ref(md), 1);
    EXPECT_EQ(md->refcnt.load(), held);
    EVP_MD_free(md);
    EXPECT_EQ(md->refcnt.load(), held);
    kvrl::Owned<EVP_MD_CTX, EVP_MD_CTX_free> c(EVP_MD_CTX_new());
    ASSERT_EQ(EVP_DigestInit_ex2(c.get(), md, nullptr), 1);
    EXPECT_EQ(md->refcnt.load(), held);
    EVP_MD *again = EVP_MD_fetch(ctx(), "FAKE-FNV", nullptr);
    EXPECT_EQ(again, md);
    EXPECT_EQ(md->refcnt.load(), held);
    EVP_MD_free(again);
    // After this free, the context still hashes correctly, because the method is kept alive by the
    // store and not by the caller's pointer.
    EVP_MD_free(md);
    EXPECT_EQ(md->refcnt.load(), held);
    EXPECT_EQ(EVP_DigestUpdate(c.get(), "a", 1), 1);
    EXPECT_EQ(digest_hex(c.get()), "af63dc4c8601ec8c");
}

TEST_F(EvpDigest, NoStoreMethodsAreCountedByTheirHolders) {
    EVP_MD *md = EVP_MD_fetch(ctx(), "FAKE-FNV-NS", nullptr);
    ASSERT_NE(md, nullptr);
    EXPECT_NE(EVP_MD_get_flags(md) & 0x800, 0u);
    // The count runs 1 after the fetch, 2 after the up_ref, 1 after the free, 2 once a context
    // uses the method, 3 after get1, 2 after its free, and 1 when the caller lets go.
    EXPECT_EQ(md->refcnt.load(), 1);
    // Every fetch makes its own.
    EVP_MD *other = EVP_MD_fetch(ctx(), "FAKE-FNV-NS", nullptr);
    EXPECT_NE(other, md);
    EVP_MD_free(other);
    EXPECT_EQ(EVP_MD_up_ref(md), 1);
    EXPECT_EQ(md->refcnt.load(), 2);
    EVP_MD_free(md);
    kvrl::Owned<EVP_MD_CTX, EVP_MD_CTX_free> c(EVP_MD_CTX_new());
    ASSERT_EQ(EVP_DigestInit_ex2(c.get(), md, nullptr), 1);
    EXPECT_EQ(md->refcnt.load(), 2);
    // A get1 call hands out a reference of its own, which the caller must free; a get0 call lends
    // the pointer without counting.
    EVP_MD *got = EVP_MD_CTX_get1_md(c.get());
    EXPECT_EQ(got, md);
    EXPECT_EQ(md->refcnt.load(), 3);
    EVP_MD_free(got);
    // The context's reference keeps the method alive after the caller's.
    EVP_MD_free(md);
    // Reading md after the caller's last free is valid here because the context still holds a
    // reference. The pointer must not be used once the context is freed.
    EXPECT_EQ(md->refcnt.load(), 1);
    EXPECT_EQ(EVP_DigestUpdate(c.get(), "a", 1), 1);
    EXPECT_EQ(digest_hex(c.get()), "af63dc4c8601ec8c");
}

// A legacy descriptor: a NID and nothing else.  Work with it fetches the
// implementation by the NID's short name from the default context.
TEST_F(EvpDigest, StaticDescriptorsFetchByTheirName) {
    // Zero-initialised, so the descriptor has no operations of its own; the digest below must come
    // from a fetched implementation.
    EVP_MD sha256{};
    sha256.type = OBJ_sn2nid("SHA256");
    sha256.origin = KVRL_EVP_ORIGIN_STATIC;
    sha256.md_size = 32;
    sha256.block_size = 64;
    EXPECT_STREQ(EVP_MD_get0_name(&sha256), "SHA256");
    // The callback is null, so this also checks that it is not called for a static descriptor.
    EXPECT_EQ(EVP_MD_names_do_all(&sha256, nullptr, nullptr), 1);
    unsigned char out[32];
    unsigned int len = 0;
    ASSERT_EQ(EVP_Digest("abc", 3, out, &len, &sha256, nullptr), 1);
    EXPECT_EQ(to_hex(out, len), kSha[2].abc);
    // Its name and the provider's aliases share one number.
    EXPECT_EQ(EVP_MD_is_a(&sha256, "SHA2-256"), 1);
    // Never counted.
    EVP_MD_free(&sha256);
    // The descriptor lives on the stack. Both calls have to leave it alone, as releasing it would
    // free memory that was not allocated.
    EXPECT_EQ(EVP_MD_up_ref(&sha256), 1);
    // A descriptor of a digest no provider offers (MD2).
    EVP_MD none{};
    none.type = OBJ_sn2nid("MD2");
    none.origin = KVRL_EVP_ORIGIN_STATIC;
    // The name must have a NID for this case to mean anything: the object table knows MD2 even
    // though no provider implements it.
    ASSERT_NE(none.type, 0);
    // A context that ran another digest is left with none: its state went.
    EVP_MD *fnv = EVP_MD_fetch(ctx(), "FAKE-FNV", nullptr);
    kvrl::Owned<EVP_MD_CTX, EVP_MD_CTX_free> c(EVP_MD_CTX_new());
    ASSERT_EQ(EVP_DigestInit_ex2(c.get(), fnv, nullptr), 1);
    // The old digest's state is dropped although the new one cannot be fetched, so the failed
    // switch does not fall back to FAKE-FNV. The update, final and null initialisation below all
    // find nothing to run.
    EXPECT_EQ(EVP_DigestInit_ex2(c.get(), &none, nullptr), 0);
    const kvrl_test::Raised r = oldest_error();
    ERR_clear_all();
    EXPECT_NE(r.data.find("MD2"), std::string::npos) << r.data;
    EXPECT_EQ(EVP_DigestUpdate(c.get(), "a", 1), 0);
    EXPECT_EQ(take_reason(), EVP_R_UPDATE_ERROR);
    EXPECT_EQ(EVP_DigestFinal_ex(c.get(), out, &len), 0);
    EXPECT_EQ(EVP_DigestInit_ex2(c.get(), nullptr, nullptr), 0);
    EXPECT_EQ(take_reason(), EVP_R_NO_DIGEST_SET);
    EVP_MD_free(fnv);
}

// Construction from dispatch tables: the first entry of an identifier
// wins, and the counted operations must make a complete set.
int counted_update(void *, const unsigned char *, size_t) { return 1; }
// Its address tells it apart from counted_update, and so shows which of two update entries was
// kept. The test does not run either of them.
int other_update(void *, const unsigned char *, size_t) { return 0; }
void *fake_newctx(void *) { return nullptr; }
int fake_init(void *, const KVRL_PARAM[]) { return 1; }
int fake_final(void *, unsigned char *, size_t *, size_t) { return 1; }
void fake_freectx(void *) {}
int fake_oneshot(void *, const unsigned char *, size_t, unsigned char *, size_t *, size_t) { return 1; }
template <size_t Size>
int sized_get_params(KVRL_PARAM params[]) {
    // When "size" is not among the keys asked for, this succeeds and writes nothing, so a request
    // for other constants alone does not fail here.
    KVRL_PARAM *p = KVRL_PARAM_find(params, "size");
    return p == nullptr || KVRL_PARAM_set_size_t(p, Size);
}

struct ConstructCase {
    const char *what;
    // Owns the entries that the algorithm record points into, and must finish with the zero entry
    // that marks the end of the table.
    std::vector<KVRL_DISPATCH> table;
    int reason;  // 0: accepted
};

TEST_F(EvpDigest, ConstructionChecksTheDispatchTable) {
    const KVRL_DISPATCH newctx{KVRL_FUNC_DIGEST_NEWCTX, reinterpret_cast<Fn>(fake_newctx)};
    const KVRL_DISPATCH init{KVRL_FUNC_DIGEST_INIT, reinterpret_cast<Fn>(fake_init)};
    const KVRL_DISPATCH update{KVRL_FUNC_DIGEST_UPDATE, reinterpret_cast<Fn>(counted_update)};
    const KVRL_DISPATCH update2{KVRL_FUNC_DIGEST_UPDATE, reinterpret_cast<Fn>(other_update)};
    const KVRL_DISPATCH final{KVRL_FUNC_DIGEST_FINAL, reinterpret_cast<Fn>(fake_final)};
    // fake_final also stands in for squeeze: construction looks at which operations are present,
    // and the test does not call them.
    const KVRL_DISPATCH squeeze{KVRL_FUNC_DIGEST_SQUEEZE, reinterpret_cast<Fn>(fake_final)};
    const KVRL_DISPATCH freectx{KVRL_FUNC_DIGEST_FREECTX, reinterpret_cast<Fn>(fake_freectx)};
    const KVRL_DISPATCH oneshot{KVRL_FUNC_DIGEST_DIGEST, reinterpret_cast<Fn>(fake_oneshot)};
    const KVRL_DISPATCH params{KVRL_FUNC_DIGEST_GET_PARAMS, reinterpret_cast<Fn>(sized_get_params<8>)};
    // 0x80000000 is 2147483648, one more than a 32-bit int can hold. It fits size_t but would turn
    // negative in the method's int size, so construction must refuse it.
    const KVRL_DISPATCH negative{KVRL_FUNC_DIGEST_GET_PARAMS, reinterpret_cast<Fn>(sized_get_params<0x80000000u>)};
    const KVRL_DISPATCH unknown{99, reinterpret_cast<Fn>(fake_freectx)};
    const KVRL_DISPATCH end{0, nullptr};
    // Repeats must not count towards a complete set. "No final, update twice" has five entries,
    // newctx, init, update, update and freectx, but four distinct operations, so it is refused;
    // "update twice" has all five and passes. A one-shot alone is also enough.
    const ConstructCase cases[] = {
        {"five", {newctx, init, update, final, freectx, params, end}, 0},
        {"five and squeeze", {newctx, init, update, final, squeeze, freectx, params, end}, 0},
        {"update twice", {newctx, init, update, update2, final, freectx, params, unknown, end}, 0},
        {"no final", {newctx, init, update, freectx, params, end}, EVP_R_INVALID_PROVIDER_FUNCTIONS},
        {"no final, update twice",
         {newctx, init, update, update2, freectx, params, end},
         EVP_R_INVALID_PROVIDER_FUNCTIONS},
        {"one-shot only", {oneshot, params, end}, 0},
        {"parameters only", {params, end}, EVP_R_INVALID_PROVIDER_FUNCTIONS},
        {"no parameters", {newctx, init, update, final, freectx, end}, EVP_R_CANNOT_GET_PARAMETERS},
        {"negative size", {newctx, init, update, final, freectx, negative, end}, EVP_R_CACHE_CONSTANTS_FAILED},
    };
    // The constructor takes a name number, not a string, so the name is registered first; passing
    // 0 asks for a new number.
    const int name_id = kvrl_namemap_add_names(kvrl_namemap_stored(ctx()), 0, "CONSTRUCT-ME", ':');
    ASSERT_NE(name_id, 0);
    for (const ConstructCase &c : cases) {
        SCOPED_TRACE(c.what);
        const KVRL_ALGORITHM algo{"CONSTRUCT-ME", "provider=fake-evp", c.table.data(), nullptr};
        auto *md = static_cast<EVP_MD *>(evp_md_from_algorithm(name_id, &algo, prov(), 0));
        if (c.reason != 0) {
            // The constructor's own record comes last, under its name.
            const char *func = nullptr;
            // The newest record is peeked at before take_reason() below removes it.
            ASSERT_NE(ERR_peek_newest_func(&func), 0u);
            EXPECT_STREQ(func, "evp_md_from_algorithm");
        }
        EXPECT_EQ(take_reason(), c.reason);
        EXPECT_EQ(md != nullptr, c.reason == 0);
        if (md != nullptr) {
            // The one-shot table leaves the update null. In the others the first entry must win,
            // so other_update here would mean that a repeat replaced it.
            EXPECT_EQ(md->dupdate == counted_update || md->dupdate == nullptr, true);
            EXPECT_STREQ(md->type_name, "CONSTRUCT-ME");
            EXPECT_EQ(md->md_size, 8);
            // The method was built directly and is released through the store's own function,
            // since the public EVP_MD_free leaves the count of a stored method unchanged.
            evp_md_store_free(md);
        }
    }
}

TEST(EvpDigestPairs, HmacFunctionOfEachDigest) {
    kvrl_test::Opener opener;
    EXPECT_EQ(kvrl_md2hmacnid(OBJ_sn2nid("SHA512-256")), OBJ_sn2nid("hmacWithSHA512-256"));
    EXPECT_EQ(kvrl_md2hmacnid(OBJ_sn2nid("SHA1")), OBJ_sn2nid("hmacWithSHA1"));
    EXPECT_EQ(kvrl_hmac2mdnid(OBJ_sn2nid("hmacWithSHA1")), OBJ_sn2nid("SHA1"));
    // A NID without a partner gives 0, the undefined NID. The same holds for the reverse lookup
    // when it is handed a digest where an HMAC is expected.
    EXPECT_EQ(kvrl_md2hmacnid(OBJ_sn2nid("RIPEMD160")), 0);
    EXPECT_EQ(kvrl_hmac2mdnid(OBJ_sn2nid("SHA256")), 0);
    EXPECT_EQ(kvrl_md2hmacnid(0), 0);
}

}  // namespace
}  // namespace kvrl_evp_test

namespace kvrl_evp_test {
namespace {

// The provider digest frame's answers for every SHA row: the shared
// gettable list, the constants, and a key asked twice.
TEST_F(ShaDigests, MethodParameters) {
    // A truncated digest tells the constants apart: the size is 32, half of SHA-512's, while the
    // block stays at 128.
    EVP_MD *md = EVP_MD_fetch(nullptr, "SHA2-512/256", nullptr);
    ASSERT_NE(md, nullptr);
    const KVRL_PARAM *gettable = EVP_MD_gettable_params(md);
    ASSERT_NE(gettable, nullptr);
    std::vector<std::string> keys;
    for (const KVRL_PARAM *p = gettable; p->key != nullptr; ++p) {
        keys.push_back(p->key);
    }
    // Compared as a vector, so the order of the keys is checked along with their names.
    EXPECT_EQ(keys, (std::vector<std::string>{"blocksize", "size", "xof", "algid-absent"}));
    size_t block = 0, size = 0;
    // 7 is an answer neither flag can give, so reading 0 or 1 afterwards proves that the provider
    // wrote it.
    int xof = 7, absent = 7;
    KVRL_PARAM q[] = {KVRL_PARAM_make_size_t("size", &size), KVRL_PARAM_make_int("xof", &xof),
                      KVRL_PARAM_make_size_t("blocksize", &block), KVRL_PARAM_make_int("algid-absent", &absent),
                      KVRL_PARAM_make_end()};
    // The keys are asked in another order than the list gives them, so each answer has to be
    // matched by key and not by position.
    ASSERT_EQ(EVP_MD_get_params(md, q), 1);
    EXPECT_EQ(block, 128u);
    EXPECT_EQ(size, 32u);
    EXPECT_EQ(xof, 0);
    EXPECT_EQ(absent, 1);
    size = 0;
    KVRL_PARAM twice[] = {KVRL_PARAM_make_size_t("size", &size), KVRL_PARAM_make_size_t("size", &size),
                          KVRL_PARAM_make_end()};
    EXPECT_EQ(EVP_MD_get_params(md, twice), 0);
    // Both entries point at the same variable, which was set to 0 just before. It is still 0, so
    // the repeat was noticed before the first of them was answered.
    EXPECT_EQ(size, 0u);
    const kvrl_test::Raised r = oldest_error();
    ERR_clear_all();
    EXPECT_EQ(r.lib, ERR_LIB_PROV);
    EXPECT_EQ(r.reason, PROV_R_REPEATED_PARAMETER);
    EXPECT_EQ(r.data, "param size is repeated");
    // SHA-1 alone takes a context parameter.
    EXPECT_EQ(EVP_MD_settable_ctx_params(md), nullptr);
    EVP_MD *sha1 = EVP_MD_fetch(nullptr, "SHA1", nullptr);
    ASSERT_NE(EVP_MD_settable_ctx_params(sha1), nullptr);
    EXPECT_STREQ(EVP_MD_settable_ctx_params(sha1)->key, "ssl3-ms");
    EXPECT_EQ(EVP_MD_gettable_ctx_params(sha1), nullptr);
    EXPECT_EQ(EVP_MD_get_pkey_type(sha1), 0);
    EVP_MD_free(sha1);
    EVP_MD_free(md);
}

}  // namespace
}  // namespace kvrl_evp_test
