// The helpers the built-in providers share: configuration parameters read
// from the core, the seeding upcalls, availability filtering, BIOs over the
// core's BIOs and the byte helpers.
#include "test/support/opener.h"

#include <kovrel/bio.h>
#include <kovrel/err.h>
#include <kovrel/evp.h>
#include <kovrel/params.h>
#include <kovrel/provider.h>

#include "internal/bio_core.h"
#include "internal/core_dispatch.h"
#include "internal/prov_common.h"

#include <cstring>
#include <string>

namespace {

using Helpers = kvrl_test::OpenerTest;

// Parameters handed over at activation are read back through the provider's own context, first as
// text and then as booleans. Each lookup takes a default, so a missing entry is not an error.
TEST_F(Helpers, FlagsFromTheProvidersConfiguration) {
    KVRL_LIB_CTX *ctx = KVRL_LIB_CTX_new();
    ASSERT_NE(nullptr, ctx);
    const char *values[] = {"TRUE", "1", "7", "off"};
    KVRL_PARAM params[] = {
        KVRL_PARAM_make_utf8_string("upper", const_cast<char *>(values[0]), 0),
        KVRL_PARAM_make_utf8_string("one", const_cast<char *>(values[1]), 0),
        KVRL_PARAM_make_utf8_string("digit", const_cast<char *>(values[2]), 0),
        KVRL_PARAM_make_utf8_string("word", const_cast<char *>(values[3]), 0),
        KVRL_PARAM_make_end(),
    };
    KVRL_PROVIDER *dflt = KVRL_PROVIDER_activate_with_params(ctx, "default", params);
    ASSERT_NE(nullptr, dflt);
    const auto *pctx = static_cast<const PROV_CTX *>(KVRL_PROVIDER_get0_provider_ctx(dflt));
    // A string lookup answers the configured text unchanged, and the caller's default when the
    // name was not configured.
    EXPECT_STREQ("TRUE", kvrl_prov_ctx_get_param(pctx, "upper", "none"));
    EXPECT_STREQ("none", kvrl_prov_ctx_get_param(pctx, "absent", "none"));
    // The default of 9 is neither 0 nor 1, so an answer of 9 can only be the fallback. "TRUE" and
    // "1" give 1 and "off" gives 0, but "7" is not taken as true for being non-zero: like an
    // absent name or a null context, it gives the default.
    EXPECT_EQ(1, kvrl_prov_ctx_get_bool_param(pctx, "upper", 9));
    EXPECT_EQ(1, kvrl_prov_ctx_get_bool_param(pctx, "one", 9));
    EXPECT_EQ(9, kvrl_prov_ctx_get_bool_param(pctx, "digit", 9));
    EXPECT_EQ(0, kvrl_prov_ctx_get_bool_param(pctx, "word", 9));
    EXPECT_EQ(9, kvrl_prov_ctx_get_bool_param(pctx, "absent", 9));
    EXPECT_EQ(9, kvrl_prov_ctx_get_bool_param(nullptr, "upper", 9));
    EXPECT_EQ(ctx, kvrl_prov_ctx_get0_libctx(pctx));
    // The provider goes before the library context it was activated in, and pctx must not be used
    // after this point.
    EXPECT_EQ(1, KVRL_PROVIDER_release(dflt));
    KVRL_LIB_CTX_free(ctx);
}

// Seeding upcalls of a table (identifiers 96-99, 101-104): the user
// variants win; a second table must offer the same functions.
int g_used;
size_t entropy_101(const KVRL_CORE_HANDLE *, unsigned char **, int, size_t, size_t) {
    g_used = 101;
    return 1;
}
size_t entropy_98(const KVRL_CORE_HANDLE *, unsigned char **, int, size_t, size_t) {
    g_used = 98;
    return 2;
}
size_t entropy_other(const KVRL_CORE_HANDLE *, unsigned char **, int, size_t, size_t) { return 3; }
// A cleanup function returns nothing, so g_used is the only trace that it ran.
void cleanup_102(const KVRL_CORE_HANDLE *, unsigned char *, size_t) { g_used = 102; }

// The take call receives a table but no PROV_CTX, and the requests work with an empty one, so the
// functions are remembered outside the context. The steps therefore build on each other and cannot
// be reordered: the first request answers 0 only while no entropy function has been taken.
TEST_F(Helpers, TheSeedingUpcalls) {
    PROV_CTX pctx{};
    unsigned char *out = nullptr;
    EXPECT_EQ(0u, kvrl_prov_entropy_request(&pctx, &out, 128, 16, 32)) << "none known";
    const KVRL_DISPATCH plain[] = {{KVRL_FUNC_GET_ENTROPY, reinterpret_cast<void (*)(void)>(&entropy_101)},
                                   {KVRL_FUNC_CLEANUP_ENTROPY, reinterpret_cast<void (*)(void)>(&cleanup_102)},
                                   {0, nullptr}};
    ASSERT_EQ(1, kvrl_prov_seeding_upcalls_take(plain));
    // Taking the same table again succeeds, because each identifier comes with the function
    // already held for it.
    ASSERT_EQ(1, kvrl_prov_seeding_upcalls_take(plain));
    EXPECT_EQ(1u, kvrl_prov_entropy_request(&pctx, &out, 128, 16, 32));
    EXPECT_EQ(101, g_used);
    kvrl_prov_entropy_release(&pctx, nullptr, 0);
    EXPECT_EQ(102, g_used);
    // This table names only the user variant, an identifier not taken so far, so it adds to what
    // is held instead of conflicting. The next request answers 2 and no longer 1, although the
    // plain function was never withdrawn.
    const KVRL_DISPATCH user[] = {{KVRL_FUNC_GET_USER_ENTROPY, reinterpret_cast<void (*)(void)>(&entropy_98)},
                                  {0, nullptr}};
    ASSERT_EQ(1, kvrl_prov_seeding_upcalls_take(user));
    EXPECT_EQ(2u, kvrl_prov_entropy_request(&pctx, &out, 128, 16, 32));
    EXPECT_EQ(98, g_used);
    const KVRL_DISPATCH other[] = {{KVRL_FUNC_GET_ENTROPY, reinterpret_cast<void (*)(void)>(&entropy_other)},
                                   {0, nullptr}};
    // KVRL_FUNC_GET_ENTROPY is already held as entropy_101, so a table offering another function
    // for it is refused. The request that follows still answers 2, not the 3 of entropy_other.
    EXPECT_EQ(0, kvrl_prov_seeding_upcalls_take(other));
    EXPECT_EQ(2u, kvrl_prov_entropy_request(&pctx, &out, 128, 16, 32)) << "the first stays";
    // No table above offered a nonce function, and holding entropy functions does not make up for
    // that: the request answers 0.
    EXPECT_EQ(0u, kvrl_prov_nonce_request(&pctx, &out, 16, 32, nullptr, 0));
}

int capable_yes() { return 1; }
int capable_no() { return 0; }

TEST_F(Helpers, AlgorithmsAreFilteredByAvailabilityOnce) {
    // An entry without a capability function is kept unconditionally, one whose function answers 0
    // is dropped, and the entry with a null name ends the list. Kept entries close up: TWO falls
    // out, so THREE moves from index 2 to index 1.
    const KVRL_CAPABLE_ALGORITHM in[] = {
        {{"ONE", "provider=x", nullptr, nullptr}, nullptr},
        {{"TWO", "provider=x", nullptr, nullptr}, capable_no},
        {{"THREE", "provider=x", nullptr, nullptr}, capable_yes},
        {{nullptr, nullptr, nullptr, nullptr}, nullptr},
    };
    // The output needs room for every input entry and the end marker, here three and one, since
    // all of them might be available.
    KVRL_ALGORITHM out[4] = {};
    kvrl_prov_filter_capable_algorithms(in, out);
    EXPECT_STREQ("ONE", out[0].algorithm_names);
    EXPECT_STREQ("THREE", out[1].algorithm_names);
    EXPECT_EQ(nullptr, out[2].algorithm_names);
    // Filled once: a second call leaves it.
    out[1].algorithm_names = "KEPT";
    // Had this call filtered again, index 1 would read THREE instead of the marker put there by
    // hand.
    kvrl_prov_filter_capable_algorithms(in, out);
    EXPECT_STREQ("KEPT", out[1].algorithm_names);
}

TEST_F(Helpers, BytesAndPartialBlocks) {
    // The outputs start with values that a correct result cannot have, so the checks show that
    // both are written. The pointer value 1 is never dereferenced. A null source counts as empty
    // even with a length of 5: the call succeeds with a null copy and length 0.
    unsigned char *copy = reinterpret_cast<unsigned char *>(1);
    size_t len = 99;
    EXPECT_EQ(1, kvrl_prov_memdup(nullptr, 5, &copy, &len));
    EXPECT_EQ(nullptr, copy);
    EXPECT_EQ(0u, len);
    // The copy belongs to the caller, who frees it with KOVREL_free.
    ASSERT_EQ(1, kvrl_prov_memdup("abc", 3, &copy, &len));
    EXPECT_EQ(0, std::memcmp(copy, "abc", 3));
    EXPECT_EQ(3u, len);
    KOVREL_free(copy);

    unsigned char block[16] = {};
    size_t filled = 5;
    unsigned char input[40];
    for (size_t i = 0; i < sizeof input; ++i) {
        // Each input byte holds its own index, so a byte found in the block tells where it came
        // from.
        input[i] = static_cast<unsigned char>(i);
    }
    const unsigned char *in = input;
    size_t inlen = sizeof input;
    // With 5 of 16 bytes held, 11 are taken from the input: 40 - 11 leaves 29, the input pointer
    // moves on by 11, and the last byte of the block is input[10], which is 10.
    EXPECT_EQ(16u, kvrl_cipher_fillblock(block, &filled, 16, &in, &inlen));
    EXPECT_EQ(16u, filled);
    EXPECT_EQ(29u, inlen);
    EXPECT_EQ(input + 11, in);
    EXPECT_EQ(10, block[15]);

    // An empty update may come with no input at all, also while part of a
    // block is held.
    filled = 5;
    in = nullptr;
    inlen = 0;
    EXPECT_EQ(0u, kvrl_cipher_fillblock(block, &filled, 16, &in, &inlen));
    EXPECT_EQ(5u, filled);
    EXPECT_EQ(nullptr, in);
}

// The core's side and the providers' side of the BIO bridge.
// Holders of a fetched cipher or digest, loaded from the entries a KDF or
// MAC finds in its parameters: nothing to do without a name, a refusal for
// an entry that is no text, a reference of their own on a copy.
TEST_F(Helpers, CipherAndDigestHoldersLoadFromParameterEntries) {
    PROV_DIGEST d{};
    char sha[] = "SHA2-256";
    char query[] = "provider=default";
    const KVRL_PARAM name = KVRL_PARAM_make_utf8_string("digest", sha, 0);
    const KVRL_PARAM propq = KVRL_PARAM_make_utf8_string("properties", query, 0);
    int number = 3;
    const KVRL_PARAM numeric = KVRL_PARAM_make_int("properties", &number);
    // A properties entry alone names nothing to fetch, so the call succeeds and the holder stays
    // empty.
    EXPECT_EQ(1, kvrl_prov_digest_load_from_params(&d, nullptr, &propq, nullptr));
    EXPECT_EQ(nullptr, kvrl_prov_digest_md(&d));
    // The digest name is good here; the integer given for the properties alone makes the load
    // fail.
    EXPECT_EQ(0, kvrl_prov_digest_load_from_params(&d, &name, &numeric, nullptr));
    ASSERT_EQ(1, kvrl_prov_digest_load_from_params(&d, &name, &propq, nullptr));
    ASSERT_NE(nullptr, kvrl_prov_digest_md(&d));
    EXPECT_EQ(32, EVP_MD_get_size(kvrl_prov_digest_md(&d)));
    PROV_DIGEST copy{};
    ASSERT_EQ(1, kvrl_prov_digest_copy(&copy, &d));
    // Each holder is reset for itself: emptying the first must not take the digest away from the
    // copy.
    kvrl_prov_digest_reset(&d);
    EXPECT_EQ(nullptr, kvrl_prov_digest_md(&d));
    EXPECT_EQ(32, EVP_MD_get_size(kvrl_prov_digest_md(&copy)));  // its own reference keeps it
    kvrl_prov_digest_reset(&copy);

    PROV_CIPHER c{};
    char aes[] = "AES-128-CBC", none[] = "NO-SUCH-CIPHER";
    const KVRL_PARAM cipher = KVRL_PARAM_make_utf8_string("cipher", aes, 0);
    const KVRL_PARAM unknown = KVRL_PARAM_make_utf8_string("cipher", none, 0);
    ASSERT_EQ(1, kvrl_prov_cipher_load_from_params(&c, &cipher, nullptr, nullptr));
    EXPECT_EQ(16, EVP_CIPHER_get_block_size(kvrl_prov_cipher_cipher(&c)));
    // A failed load does not fall back on the cipher held before. The AES cipher from the previous
    // call is gone and the holder is empty.
    EXPECT_EQ(0, kvrl_prov_cipher_load_from_params(&c, &unknown, nullptr, nullptr));
    EXPECT_EQ(nullptr, kvrl_prov_cipher_cipher(&c));
    ERR_clear_all();
    kvrl_prov_cipher_reset(&c);

    // A MAC context: nothing to do without a name or context; an unknown MAC
    // leaves no context.
    EVP_MAC_CTX *mctx = nullptr;
    EXPECT_EQ(1, kvrl_prov_macctx_load_from_params(&mctx, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                                   nullptr));
    // The MAC and digest names are passed directly here instead of through parameter entries.
    EXPECT_EQ(0, kvrl_prov_macctx_load_from_params(&mctx, nullptr, nullptr, nullptr, nullptr, "NO-SUCH-MAC", nullptr,
                                                   "SHA2-256", nullptr));
    EXPECT_EQ(nullptr, mctx);
    ERR_clear_all();
}

// Gives each test a memory BIO that the fixture owns. Tests reach it through core handles, which
// they must free themselves; TearDown gives up only the fixture's reference.
class CoreBio : public kvrl_test::OpenerTest {
  protected:
    void SetUp() override {
        mem_ = BIO_new(BIO_s_mem());
        ASSERT_NE(nullptr, mem_);
    }
    void TearDown() override { BIO_free(mem_); }
    BIO *mem_ = nullptr;
};

TEST_F(CoreBio, TheProvidersBiosWriteThroughTheCore) {
    EXPECT_EQ(-1, kvrl_prov_upcall_gets(nullptr, nullptr, 0)) << "before any provider started";
    KVRL_LIB_CTX *ctx = KVRL_LIB_CTX_new();
    KVRL_PROVIDER *base = KVRL_PROVIDER_activate_by_name(ctx, "base");
    ASSERT_NE(nullptr, base);
    const auto *pctx = static_cast<const PROV_CTX *>(KVRL_PROVIDER_get0_provider_ctx(base));
    KVRL_CORE_BIO *handle = kvrl_core_bio_new_from_bio(mem_);
    ASSERT_NE(nullptr, handle);
    // A write to this BIO passes through the core's functions to the handle and from there into
    // mem_.
    BIO *prov_side = kvrl_bio_new_from_core_bio(pctx, handle);
    ASSERT_NE(nullptr, prov_side);
    EXPECT_EQ(BIO_TYPE_CORE_UPCALLS, BIO_method_type(prov_side));
    EXPECT_STREQ("BIO to Core filter", BIO_method_name(prov_side));
    EXPECT_EQ(5, BIO_write(prov_side, "hello", 5));
    EXPECT_EQ(6, BIO_puts(prov_side, " world"));
    // This print goes to the handle directly, without the provider's BIO. The count is 7
    // characters of " number" and one digit.
    EXPECT_EQ(8, kvrl_prov_core_bio_printf(handle, "%s%d", " number", 9));
    char buf[32] = {};
    // All three writes arrive in order in the one memory BIO: 5 + 6 + 8 = 19 bytes. The zeroed
    // 32-byte buffer leaves the text terminated.
    ASSERT_EQ(19, BIO_read(mem_, buf, sizeof buf));
    EXPECT_STREQ("hello world number9", buf);
    // The handle and the provider's BIO each hold the memory BIO once more;
    // freeing them leaves it with its own reference.
    BIO_free(prov_side);
    EXPECT_EQ(1, kvrl_core_bio_free(handle));
    EXPECT_EQ(5, BIO_write(mem_, "still", 5));
    EXPECT_EQ(1, KVRL_PROVIDER_release(base));
    KVRL_LIB_CTX_free(ctx);
}

TEST_F(CoreBio, AHandleFreesItsBioWithItsLastReference) {
    KVRL_CORE_BIO *handle = kvrl_core_bio_new_from_bio(mem_);
    ASSERT_NE(nullptr, handle);
    // The handle now has two references. The first free leaves one, so the write below must still
    // work; the second free ends the handle. Freeing null also answers 1.
    EXPECT_EQ(1, kvrl_core_bio_up_ref(handle));
    EXPECT_EQ(1, kvrl_core_bio_free(handle));
    size_t written = 0;
    EXPECT_EQ(1, kvrl_core_bio_write_ex(handle, "ab", 2, &written));
    EXPECT_EQ(2u, written);
    EXPECT_EQ(1, kvrl_core_bio_free(handle));
    EXPECT_EQ(1, kvrl_core_bio_free(nullptr));
    // A handle over a BIO of its own takes the BIO with it.
    KVRL_CORE_BIO *own = kvrl_core_bio_new_membuf("text", -1);
    ASSERT_NE(nullptr, own);
    char buf[8] = {};
    EXPECT_EQ(4, kvrl_core_bio_gets(own, buf, sizeof buf));
    EXPECT_STREQ("text", buf);
    EXPECT_EQ(1, kvrl_core_bio_free(own));
}

// The core's control function is the BIO's own control: every command,
// including ones the BIO does not know, answers what BIO_ctrl answers.
TEST_F(CoreBio, TheControlUpcallAnswersWhatTheBioAnswers) {
    ASSERT_EQ(4, BIO_write(mem_, "text", 4));
    KVRL_CORE_BIO *handle = kvrl_core_bio_new_from_bio(mem_);
    ASSERT_NE(nullptr, handle);
    struct Case {
        int cmd;
        long larg;
    };
    for (const Case c : {Case{BIO_C_PENDING, 0}, Case{BIO_C_EOF, 0}, Case{0x4B560001, 0}, Case{0x4B560002, 2}}) {
        char scratch[32] = {};
        // Both calls go to the same BIO one after the other, so the comparison holds only for
        // commands that leave its state alone. The pending count of 4 after the loop confirms
        // that.
        const long direct = BIO_ctrl(mem_, c.cmd, c.larg, scratch);
        EXPECT_EQ(direct, kvrl_core_bio_ctrl(handle, c.cmd, c.larg, scratch)) << "command " << c.cmd;
    }
    EXPECT_EQ(4, BIO_ctrl(mem_, BIO_C_PENDING, 0, nullptr)) << "no command took bytes";
    EXPECT_EQ(1, kvrl_core_bio_free(handle));
}

int g_first_read;
// Notes that it was called and passes the read on to the core's real function, so that data still
// arrives.
int first_read(KVRL_CORE_BIO *b, void *d, size_t n, size_t *r) {
    g_first_read = 1;
    return kvrl_core_bio_read_ex(b, d, n, r);
}
// Fails without giving any data, so a read that ended up here could not return the three bytes.
int second_read(KVRL_CORE_BIO *, void *, size_t, size_t *) { return 0; }

TEST_F(CoreBio, AContextFromACoreTableReadsThroughItsFirstFunctions) {
    KVRL_LIB_CTX *plain = KVRL_LIB_CTX_new();
    KVRL_CORE_BIO *handle = kvrl_core_bio_new_from_bio(mem_);
    ASSERT_NE(nullptr, handle);
    // A context not built from a core table has no functions to reach the handle with, so no BIO
    // is made.
    EXPECT_EQ(nullptr, BIO_new_over_core_handle(plain, handle)) << "no BIO functions kept";
    // The read identifier appears twice with different functions, and the first must win. There is
    // no entry for puts, which is why BIO_puts on the resulting BIO answers -1.
    const KVRL_DISPATCH twice[] = {
        {KVRL_FUNC_BIO_READ_EX, reinterpret_cast<void (*)(void)>(&first_read)},
        {KVRL_FUNC_BIO_READ_EX, reinterpret_cast<void (*)(void)>(&second_read)},
        {KVRL_FUNC_BIO_UP_REF, reinterpret_cast<void (*)(void)>(&kvrl_core_bio_up_ref)},
        {KVRL_FUNC_BIO_FREE, reinterpret_cast<void (*)(void)>(&kvrl_core_bio_free)},
        {0, nullptr},
    };
    KVRL_LIB_CTX *from_core = KVRL_LIB_CTX_new_from_core(nullptr, twice);
    ASSERT_NE(nullptr, from_core);
    BIO *b = BIO_new_over_core_handle(from_core, handle);
    ASSERT_NE(nullptr, b);
    EXPECT_EQ(BIO_TYPE_CORE_UPCALLS, BIO_method_type(b));
    ASSERT_EQ(3, BIO_write(mem_, "xyz", 3));
    char buf[4] = {};
    g_first_read = 0;
    EXPECT_EQ(3, BIO_read(b, buf, sizeof buf));
    EXPECT_EQ(1, g_first_read);
    EXPECT_EQ(-1, BIO_puts(b, "no puts kept"));
    // The BIO works through functions kept by from_core, so it is freed before that context. The
    // handle reference made by this test is separate and is given up on its own.
    BIO_free(b);
    EXPECT_EQ(1, kvrl_core_bio_free(handle));
    KVRL_LIB_CTX_free(from_core);
    KVRL_LIB_CTX_free(plain);
}

}  // namespace
