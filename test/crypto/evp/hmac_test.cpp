// The HMAC context over digest contexts (RFC 4231 answers), and HMAC in
// one call through a provider MAC named "HMAC" (here a test provider's,
// written over the same context, until the default provider has one).
#include "test/crypto/evp/evp_support.h"
#include "test/support/task.h"

#include <kovrel/hmac.h>

#include "internal/hmac.h"

#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <string>

namespace kvrl_evp_test {
namespace {

using Fn = void (*)(void);

// One known answer: a key, a message and the expected tags in the hex form that to_hex gives.
// Other tests pick entries of the table by index, so its order matters to them.
struct Rfc4231 {
    const char *what;
    std::vector<uint8_t> key;
    std::vector<uint8_t> data;
    const char *sha256;
    const char *sha512;  // null: not checked
};

// clang-format off
const Rfc4231 kCases[] = {
    {"case 1", std::vector<uint8_t>(20, 0x0b), bytes("Hi There"),
     "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7",
     "87aa7cdea5ef619d4ff0b4241a1d6cb02379f4e2ce4ec2787ad0b30545e17cde"
     "daa833b7d6b8a702038b274eaea3f4e4be9d914eeb61f1702e696c203a126854"},
    {"case 2", bytes("Jefe"), bytes("what do ya want for nothing?"),
     "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843", nullptr},
    {"case 6", std::vector<uint8_t>(131, 0xaa), bytes("Test Using Larger Than Block-Size Key - Hash Key First"),
     "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54", nullptr},
};
// clang-format on

std::string hmac_hex(HMAC_CTX *h) {
    // Large enough for the output of whichever digest the context is keyed with.
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    // An EXPECT, because a fatal GoogleTest assertion cannot be used in a function that returns a
    // value.
    EXPECT_EQ(kvrl_hmac_final(h, out, &len), 1);
    return to_hex(out, len);
}

// Gives each test a fresh, unkeyed context and two digests, so nothing set by one test reaches the
// next.
class HmacContext : public kvrl_test::OpenerTest {
  protected:
    void SetUp() override {
        sha256_ = EVP_MD_fetch(nullptr, "SHA256", nullptr);
        sha512_ = EVP_MD_fetch(nullptr, "SHA512", nullptr);
        ASSERT_NE(sha256_, nullptr);
        ASSERT_NE(sha512_, nullptr);
        h_ = kvrl_hmac_ctx_new();
        ASSERT_NE(h_, nullptr);
    }
    void TearDown() override {
        kvrl_hmac_ctx_free(h_);
        EVP_MD_free(sha256_);
        EVP_MD_free(sha512_);
    }
    // The members start null because GoogleTest runs TearDown even after a fatal failure in SetUp,
    // when some of them were never filled.
    EVP_MD *sha256_ = nullptr;
    EVP_MD *sha512_ = nullptr;
    HMAC_CTX *h_ = nullptr;
};

// Uses one context for all cases, so each case also shows that a new key, and a change from
// SHA-512 back to SHA-256, leaves nothing behind from the case before.
TEST_F(HmacContext, Rfc4231Answers) {
    for (const Rfc4231 &c : kCases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(kvrl_hmac_init_with_reset(h_, c.key.data(), static_cast<int>(c.key.size()), sha256_), 1);
        // The size is that of the SHA-256 output, 32 bytes.
        EXPECT_EQ(kvrl_hmac_size(h_), 32u);
        ASSERT_EQ(kvrl_hmac_update(h_, c.data.data(), c.data.size()), 1);
        EXPECT_EQ(hmac_hex(h_), c.sha256);
        // The same message again under the key already set.
        ASSERT_EQ(kvrl_hmac_init(h_, nullptr, 0, nullptr, nullptr), 1);
        // Getting the same tag again shows that final did not use up the keyed state.
        ASSERT_EQ(kvrl_hmac_update(h_, c.data.data(), c.data.size()), 1);
        EXPECT_EQ(hmac_hex(h_), c.sha256);
        if (c.sha512 != nullptr) {
            ASSERT_EQ(kvrl_hmac_init_with_reset(h_, c.key.data(), static_cast<int>(c.key.size()), sha512_), 1);
            ASSERT_EQ(kvrl_hmac_update(h_, c.data.data(), c.data.size()), 1);
            EXPECT_EQ(hmac_hex(h_), c.sha512);
        }
    }
}

// The SHA-256 block is 64 bytes, so the lengths stand at the limit, one above it and well above
// it. Each key is used directly and then replaced by its own hash.
TEST_F(HmacContext, KeysLongerThanABlockAreHashedFirst) {
    const std::vector<uint8_t> msg = bytes("message");
    for (size_t len : {size_t{64}, size_t{65}, size_t{200}}) {
        SCOPED_TRACE(len);
        const std::vector<uint8_t> key = message(len);
        ASSERT_EQ(kvrl_hmac_init(h_, key.data(), static_cast<int>(key.size()), sha256_, nullptr), 1);
        ASSERT_EQ(kvrl_hmac_update(h_, msg.data(), msg.size()), 1);
        const std::string tag = hmac_hex(h_);
        unsigned char hashed[32];
        unsigned int hl = 0;
        ASSERT_EQ(EVP_Digest(key.data(), key.size(), hashed, &hl, sha256_, nullptr), 1);
        ASSERT_EQ(kvrl_hmac_init(h_, hashed, static_cast<int>(hl), sha256_, nullptr), 1);
        ASSERT_EQ(kvrl_hmac_update(h_, msg.data(), msg.size()), 1);
        // A key of one block is used as it stands, so differs from its hash.
        EXPECT_EQ(hmac_hex(h_) == tag, len > 64);
    }
}

TEST_F(HmacContext, InitRules) {
    const unsigned char key[] = {1, 2, 3};
    // A fresh context has no digest to restart with.
    EXPECT_EQ(kvrl_hmac_init(h_, nullptr, 0, nullptr, nullptr), 0);
    // Without a digest and key there is nothing to feed, so the update is refused as well.
    EXPECT_EQ(kvrl_hmac_update(h_, key, 1), 0);
    // An empty key is a key.
    ASSERT_EQ(kvrl_hmac_init(h_, key, 0, sha256_, nullptr), 1);
    // The context gives back the very method it was initialised with, not merely one of the same
    // name.
    EXPECT_EQ(kvrl_hmac_ctx_get_md(h_), sha256_);
    // Changing the digest needs a key; the same digest restarts.
    EXPECT_EQ(kvrl_hmac_init(h_, nullptr, 0, sha512_, nullptr), 0);
    EXPECT_EQ(kvrl_hmac_init(h_, key, -1, sha512_, nullptr), 0);
    // Succeeds only if the two refused calls above left SHA-256 and the empty key in place.
    EXPECT_EQ(kvrl_hmac_init(h_, nullptr, 0, sha256_, nullptr), 1);
    // The last argument has to be null: here key, length and digest are all good, and the call
    // still fails.
    int reserved = 0;
    EXPECT_EQ(kvrl_hmac_init(h_, key, 3, sha256_, &reserved), 0);
    // The refused calls may have queued errors, which must not be seen by a later test.
    ERR_clear_all();
}

TEST_F(HmacContext, CopyTakesTheKeyedStates) {
    const Rfc4231 &c = kCases[1];
    ASSERT_EQ(kvrl_hmac_init(h_, c.key.data(), static_cast<int>(c.key.size()), sha256_, nullptr), 1);
    // Copies in the middle of a message: 10 of the 28 bytes go in before the copy, the other 18
    // into each context after it.
    ASSERT_EQ(kvrl_hmac_update(h_, c.data.data(), 10), 1);
    HMAC_CTX *copy = kvrl_hmac_ctx_new();
    ASSERT_EQ(kvrl_hmac_ctx_copy(copy, h_), 1);
    // The original is finished first, so the copy gives the right tag only if it does not share
    // the running state.
    for (HMAC_CTX *h : {h_, copy}) {
        ASSERT_EQ(kvrl_hmac_update(h, c.data.data() + 10, c.data.size() - 10), 1);
        EXPECT_EQ(hmac_hex(h), c.sha256);
    }
    // A copy restarts under the key too.
    ASSERT_EQ(kvrl_hmac_init(copy, nullptr, 0, nullptr, nullptr), 1);
    ASSERT_EQ(kvrl_hmac_update(copy, c.data.data(), c.data.size()), 1);
    EXPECT_EQ(hmac_hex(copy), c.sha256);
    kvrl_hmac_ctx_free(copy);
}

// A provider MAC "HMAC" over the HMAC context, for HMAC in one call.
struct FakeHmac {
    // Made with the instance and released with it by fh_freectx.
    HMAC_CTX *h;
    // Owned reference, null until a "digest" parameter has been taken.
    EVP_MD *md;
};
void *fh_newctx(void *) { return new FakeHmac{kvrl_hmac_ctx_new(), nullptr}; }
void fh_freectx(void *s) {
    auto *f = static_cast<FakeHmac *>(s);
    if (f != nullptr) {
        kvrl_hmac_ctx_free(f->h);
        EVP_MD_free(f->md);
        delete f;
    }
}
// Succeeds without change when no digest is named. A name that cannot be fetched leaves md null,
// as the old digest is released first, and fh_init then refuses to run.
int fh_set(void *s, const KVRL_PARAM params[]) {
    auto *f = static_cast<FakeHmac *>(s);
    const char *name = nullptr;
    const KVRL_PARAM *p = KVRL_PARAM_find_const(params, "digest");
    if (p != nullptr) {
        if (!KVRL_PARAM_get_utf8_string_ptr(p, &name)) {
            return 0;
        }
        EVP_MD_free(f->md);
        f->md = EVP_MD_fetch(nullptr, name, nullptr);
        return f->md != nullptr;
    }
    return 1;
}
int fh_init(void *s, const unsigned char *key, size_t keylen, const KVRL_PARAM params[]) {
    auto *f = static_cast<FakeHmac *>(s);
    // The order matters: the parameters may bring the digest, which has to be there before the
    // context is keyed. If none was ever named, the chain stops at the null test and returns 0.
    return fh_set(s, params) && f->md != nullptr && kvrl_hmac_init(f->h, key, static_cast<int>(keylen), f->md, nullptr);
}
int fh_update(void *s, const unsigned char *in, size_t n) {
    return kvrl_hmac_update(static_cast<FakeHmac *>(s)->h, in, n);
}
int fh_final(void *s, unsigned char *out, size_t *outl, size_t) {
    // The HMAC context reports its length as unsigned int and the provider function as size_t, so
    // a local carries it over.
    unsigned int len = 0;
    const int ok = kvrl_hmac_final(static_cast<FakeHmac *>(s)->h, out, &len);
    *outl = len;
    return ok;
}
int fh_get(void *s, KVRL_PARAM params[]) {
    auto *f = static_cast<FakeHmac *>(s);
    KVRL_PARAM *p = KVRL_PARAM_find(params, "size");
    // The size depends on the digest: 0 before one is set, 32 with SHA-256.
    return p == nullptr || KVRL_PARAM_set_size_t(p, f->md != nullptr ? EVP_MD_get_size(f->md) : 0);
}
// Names the one key that fh_set reads.
constexpr KVRL_PARAM kFhSettable[] = {{"digest", KVRL_PARAM_UTF8_TEXT, nullptr, 0, KVRL_PARAM_UNSET},
                                      {nullptr, 0, nullptr, 0, 0}};
const KVRL_PARAM *fh_settable(void *, void *) { return kFhSettable; }
const KVRL_DISPATCH kFakeHmac[] = {
    {KVRL_FUNC_MAC_NEWCTX, reinterpret_cast<Fn>(fh_newctx)},
    {KVRL_FUNC_MAC_FREECTX, reinterpret_cast<Fn>(fh_freectx)},
    {KVRL_FUNC_MAC_INIT, reinterpret_cast<Fn>(fh_init)},
    {KVRL_FUNC_MAC_UPDATE, reinterpret_cast<Fn>(fh_update)},
    {KVRL_FUNC_MAC_FINAL, reinterpret_cast<Fn>(fh_final)},
    {KVRL_FUNC_MAC_SET_CTX_PARAMS, reinterpret_cast<Fn>(fh_set)},
    {KVRL_FUNC_MAC_GET_CTX_PARAMS, reinterpret_cast<Fn>(fh_get)},
    {KVRL_FUNC_MAC_SETTABLE_CTX_PARAMS, reinterpret_cast<Fn>(fh_settable)},
    {0, nullptr},
};
const KVRL_ALGORITHM kFakeHmacTable[] = {{"HMAC", "provider=fake-hmac", kFakeHmac, nullptr},
                                         {nullptr, nullptr, nullptr, nullptr}};
// Offers MACs alone; the null for other operations means that digests have to come from another
// provider.
const KVRL_ALGORITHM *fh_query(void *, int operation, int *no_store) {
    *no_store = 0;
    return operation == KVRL_OP_MAC ? kFakeHmacTable : nullptr;
}
// The query is the only entry, and there is no provider context that would need a teardown.
const KVRL_DISPATCH kFakeHmacProvider[] = {{KVRL_FUNC_PROVIDER_QUERY_OPERATION, reinterpret_cast<Fn>(fh_query)},
                                           {0, nullptr}};
int fake_hmac_init(const KVRL_CORE_HANDLE *, const KVRL_DISPATCH *, const KVRL_DISPATCH **out, void **provctx) {
    *out = kFakeHmacProvider;
    *provctx = nullptr;
    return 1;
}

// Needs two providers at once: "fake-hmac" for the MAC and "default" for SHA-256. The built-in has
// to be added before it can be activated by name.
class HmacOneShot : public kvrl_test::OpenerTest {
  protected:
    void SetUp() override {
        ASSERT_TRUE(KVRL_PROVIDER_add_builtin(nullptr, "fake-hmac", fake_hmac_init));
        hmac_ = KVRL_PROVIDER_activate_by_name(nullptr, "fake-hmac");
        default_ = KVRL_PROVIDER_activate_by_name(nullptr, "default");
        ASSERT_NE(hmac_, nullptr);
        ASSERT_NE(default_, nullptr);
        sha256_ = EVP_MD_fetch(nullptr, "SHA256", nullptr);
        ASSERT_NE(sha256_, nullptr);
    }
    void TearDown() override {
        // The digest is released before the providers.
        EVP_MD_free(sha256_);
        KVRL_PROVIDER_release(hmac_);
        KVRL_PROVIDER_release(default_);
    }
    KVRL_PROVIDER *hmac_ = nullptr;
    KVRL_PROVIDER *default_ = nullptr;
    EVP_MD *sha256_ = nullptr;
};

TEST_F(HmacOneShot, ComputesThroughTheProviderMac) {
    const Rfc4231 &c = kCases[1];
    unsigned char out[32];
    unsigned int len = 0;
    // On success the return value is the caller's own buffer.
    ASSERT_EQ(HMAC(sha256_, c.key.data(), static_cast<int>(c.key.size()), c.data.data(), c.data.size(), out, &len),
              out);
    EXPECT_EQ(to_hex(out, len), c.sha256);
    // A negative key length is no key: nothing is computed (not even into
    // the shared buffer) and the length reads 0.
    for (int bad : {-1, -33, INT_MIN}) {
        for (unsigned char *buf : {out, static_cast<unsigned char *>(nullptr)}) {
            // Any value but 0 would do; it shows that the refused call really writes the length.
            len = 77;
            EXPECT_EQ(HMAC(sha256_, c.key.data(), bad, c.data.data(), c.data.size(), buf, &len), nullptr) << bad;
            EXPECT_EQ(len, 0u) << bad;
            // Refused before any MAC is fetched or keyed: nothing queued.
            EXPECT_EQ(0u, ERR_peek_oldest_code()) << bad;
            ERR_clear_all();
        }
    }
    // A digest without an output size gives nothing and leaves len alone.
    EVP_MD sizeless{};
    sizeless.origin = 1;
    len = 77;
    // Key length and buffer are valid here, so the digest is the only reason for the refusal.
    // Unlike the negative key length above, this one must keep the 77.
    EXPECT_EQ(HMAC(&sizeless, c.key.data(), 4, c.data.data(), c.data.size(), out, &len), nullptr);
    EXPECT_EQ(len, 77u);
    ERR_clear_all();
}

TEST_F(HmacOneShot, WithoutABufferTheOpenersBufferHoldsTheResult) {
    // One buffer per opener: every task of the opener gets the same one,
    // and the next such call overwrites it.
    const unsigned char *seen[2] = {};
    std::string tags[2];
    for (int i = 0; i < 2; ++i) {
        // Each round computes in a Task of its own made for the same opener. The fatal check
        // inside leaves only the lambda; seen[i] then stays null and the checks after the loop
        // fail.
        kvrl_test::at_once(1, [&](int) {
            kvrl_test::Task task(opener_);
            ASSERT_TRUE(task.ok());
            const Rfc4231 &c = kCases[i];
            unsigned int len = 0;
            seen[i] = HMAC(sha256_, c.key.data(), static_cast<int>(c.key.size()), c.data.data(), c.data.size(), nullptr,
                           &len);
            if (seen[i] != nullptr) {
                // The tag is copied out at once, because the next round writes over the buffer.
                tags[i] = to_hex(seen[i], len);
            }
        });
    }
    ASSERT_NE(seen[0], nullptr);
    EXPECT_EQ(seen[0], seen[1]);
    EXPECT_EQ(tags[0], kCases[0].sha256);
    EXPECT_EQ(tags[1], kCases[1].sha256);
    // Reading through the first pointer now gives the second tag, which proves that the buffer was
    // reused and not just its address reported.
    EXPECT_EQ(to_hex(seen[0], 32), kCases[1].sha256);
}

}  // namespace
}  // namespace kvrl_evp_test
