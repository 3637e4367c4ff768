// HMAC on the raw SHA cores: which digests run on them, and that every
// core gives the answers of HMAC over the digest contexts (the same SHA
// computed through a test provider's own operations) for keys and
// messages on both sides of every block boundary, in PBKDF2's chain and
// in the PKCS#12 KDF's rehash.
#include "internal/evp.h"
#include "internal/hmac.h"
#include "internal/prov_digests.h"

#include <kovrel/evp.h>

#include <gtest/gtest.h>

#include "test/support/opener.h"
#include "test/support/wrapped_digests.h"

#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;
using OwnedMd = kvrl::Owned<EVP_MD, EVP_MD_free>;
using OwnedHmac = kvrl::Owned<HMAC_CTX, kvrl_hmac_ctx_free>;

Bytes pattern(size_t n, uint8_t seed) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) {
        b[i] = static_cast<uint8_t>(seed + 131 * i + (i >> 3));
    }
    return b;
}

// The default provider's name of each core and the wrapped digest beside it.
struct Pair {
    const char *name;
    const char *wrapped;
};
constexpr Pair kPairs[] = {
    {"SHA1", "WRAPPED-SHA1"},
    {"SHA2-224", "WRAPPED-SHA2-224"},
    {"SHA2-256", "WRAPPED-SHA2-256"},
    {"SHA2-384", "WRAPPED-SHA2-384"},
    {"SHA2-512", "WRAPPED-SHA2-512"},
    {"SHA2-512/224", "WRAPPED-SHA2-512/224"},
    {"SHA2-512/256", "WRAPPED-SHA2-512/256"},
};

class HmacCore : public kvrl_test::OpenerTest {
  protected:
    void SetUp() override { ASSERT_TRUE(digests_.ok()); }
    OwnedMd fetch(const char *name) const { return OwnedMd(EVP_MD_fetch(digests_.lib(), name, nullptr)); }

    // HMAC through one context, fed in two pieces split at cut.
    static Bytes hmac(HMAC_CTX *h, const EVP_MD *md, const Bytes &key, const Bytes &msg, size_t cut) {
        unsigned char out[EVP_MAX_MD_SIZE];
        unsigned int len = 0;
        // An empty key is a key: never a null one, which keeps the old key.
        const uint8_t *k = key.empty() ? out : key.data();
        const bool ok = kvrl_hmac_init(h, k, static_cast<int>(key.size()), md, nullptr) == 1 &&
                        kvrl_hmac_update(h, msg.data(), cut) == 1 &&
                        kvrl_hmac_update(h, msg.data() + cut, msg.size() - cut) == 1 &&
                        kvrl_hmac_final(h, out, &len) == 1;
        return ok ? Bytes(out, out + len) : Bytes{};
    }

    kvrl_test::WrappedDigests digests_;
};

TEST_F(HmacCore, TheDefaultProvidersShaDigestsRunOnTheirCores) {
    for (const Pair &p : kPairs) {
        SCOPED_TRACE(p.name);
        const OwnedMd md = fetch(p.name);
        ASSERT_NE(md, nullptr);
        const kvrl::hmac::Core *core = kvrl::hmac::core_for(md.get());
        ASSERT_NE(core, nullptr);
        EXPECT_STREQ(core->name, p.name);
        EXPECT_EQ(static_cast<int>(core->size), EVP_MD_get_size(md.get()));
        EXPECT_EQ(static_cast<int>(core->block_size), EVP_MD_get_block_size(md.get()));
        // The same computation through another provider's operations does
        // not.
        const OwnedMd wrapped = fetch(p.wrapped);
        ASSERT_NE(wrapped, nullptr);
        EXPECT_EQ(kvrl::hmac::core_for(wrapped.get()), nullptr);
    }
    // Nor do other digests, the legacy descriptors (their computation is
    // fetched when they are used) and nothing.
    const OwnedMd sha3 = fetch("SHA3-256");
    ASSERT_NE(sha3, nullptr);
    EXPECT_EQ(kvrl::hmac::core_for(sha3.get()), nullptr);
    EXPECT_EQ(kvrl::hmac::core_for(EVP_sha256()), nullptr);
    EXPECT_EQ(kvrl::hmac::core_for(nullptr), nullptr);
}

TEST_F(HmacCore, EveryCoreAgreesWithHmacOverTheDigestContexts) {
    for (const Pair &p : kPairs) {
        SCOPED_TRACE(p.name);
        const OwnedMd md = fetch(p.name), wrapped = fetch(p.wrapped);
        ASSERT_NE(md, nullptr);
        ASSERT_NE(wrapped, nullptr);
        const size_t b = static_cast<size_t>(EVP_MD_get_block_size(md.get()));
        const size_t n = static_cast<size_t>(EVP_MD_get_size(md.get()));
        OwnedHmac h(kvrl_hmac_ctx_new()), g(kvrl_hmac_ctx_new());
        ASSERT_NE(h, nullptr);
        ASSERT_NE(g, nullptr);
        for (size_t keylen : {size_t{0}, size_t{1}, n, b - 1, b, b + 1, 3 * b + 5}) {
            for (size_t msglen : {size_t{0}, size_t{1}, b - 9, b - 8, b - 1, b, b + 1, 2 * b + 3}) {
                SCOPED_TRACE(std::to_string(keylen) + "-byte key, " + std::to_string(msglen) + "-byte message");
                const Bytes key = pattern(keylen, 7), msg = pattern(msglen, 99);
                const Bytes want = hmac(g.get(), wrapped.get(), key, msg, msglen / 2);
                ASSERT_EQ(want.size(), n);
                // The same context serves both forms one after the other.
                EXPECT_EQ(hmac(h.get(), md.get(), key, msg, msglen / 3), want);
                EXPECT_EQ(hmac(h.get(), wrapped.get(), key, msg, 0), want);
                EXPECT_EQ(hmac(h.get(), md.get(), key, msg, msglen), want);
            }
        }
        // A restart under the key, and a copy in the middle of a message.
        const Bytes key = pattern(b + 1, 3), msg = pattern(b + 10, 4);
        const Bytes want = hmac(g.get(), wrapped.get(), key, msg, 0);
        ASSERT_EQ(hmac(h.get(), md.get(), key, msg, 0), want);
        ASSERT_EQ(kvrl_hmac_init(h.get(), nullptr, 0, nullptr, nullptr), 1);
        ASSERT_EQ(kvrl_hmac_update(h.get(), msg.data(), 5), 1);
        OwnedHmac copy(kvrl_hmac_ctx_new());
        ASSERT_EQ(kvrl_hmac_ctx_copy(copy.get(), h.get()), 1);
        for (HMAC_CTX *c : {h.get(), copy.get()}) {
            unsigned char out[EVP_MAX_MD_SIZE];
            unsigned int len = 0;
            ASSERT_EQ(kvrl_hmac_update(c, msg.data() + 5, msg.size() - 5), 1);
            ASSERT_EQ(kvrl_hmac_final(c, out, &len), 1);
            EXPECT_EQ(Bytes(out, out + len), want);
        }
    }
}

// HMAC of data on the core, as the chain and the KDFs use it.
Bytes core_hmac(const kvrl::hmac::Keyed &k, const Bytes &data) {
    kvrl::hmac::CoreState work;
    Bytes out(k.core->size);
    k.start(work);
    k.update(work, data.data(), data.size());
    k.finish(work, out.data());
    return out;
}

TEST_F(HmacCore, ChainAndRehashAreTheIteratedFunctions) {
    for (const kvrl::hmac::Core &core : kvrl::hmac::kCores) {
        SCOPED_TRACE(core.name);
        kvrl::hmac::Keyed k;
        const Bytes key = pattern(13, 1);
        k.set(core, key.data(), key.size());
        const Bytes u1 = pattern(core.size, 5);
        for (uint64_t count : {uint64_t{1}, uint64_t{2}, uint64_t{3}, uint64_t{17}}) {
            SCOPED_TRACE(count);
            // T = U_1 ^ ... ^ U_count, U_j = HMAC(U_(j-1)).
            Bytes want = u1, u = u1;
            for (uint64_t j = 1; j < count; ++j) {
                u = core_hmac(k, u);
                for (size_t i = 0; i < want.size(); ++i) {
                    want[i] ^= u[i];
                }
            }
            for (size_t n : {size_t{core.size}, size_t{core.size - 3}, size_t{1}}) {
                Bytes t(n);
                core.chain(k, u1.data(), count, t.data(), n);
                EXPECT_EQ(t, Bytes(want.begin(), want.begin() + static_cast<ptrdiff_t>(n))) << n << " bytes";
            }
            // A = H^count(A) against the core's own hash.
            Bytes a = u1, hashed = u1;
            core.rehash(a.data(), count);
            for (uint64_t j = 0; j < count; ++j) {
                kvrl::hmac::CoreState s;
                core.init(s);
                core.update(s, hashed.data(), hashed.size());
                core.final(s, hashed.data());
            }
            EXPECT_EQ(a, hashed);
        }
        k.wipe();
        EXPECT_EQ(k.core, nullptr);
    }
}

}  // namespace

namespace {

using OwnedMdCtx = kvrl::Owned<EVP_MD_CTX, EVP_MD_CTX_free>;

Bytes digest_of(const EVP_MD *md, const Bytes &msg) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    return EVP_Digest(msg.data(), msg.size(), out, &len, md, nullptr) == 1 ? Bytes(out, out + len) : Bytes{};
}

}  // namespace

TEST_F(HmacCore, EmptyHashIsEveryCoresDigestOfNothing) {
    for (const Pair &p : kPairs) {
        SCOPED_TRACE(p.name);
        const OwnedMd md = fetch(p.name), wrapped = fetch(p.wrapped);
        const kvrl::hmac::Core *core = kvrl::hmac::core_for(md.get());
        ASSERT_NE(core, nullptr);
        unsigned char out[EVP_MAX_MD_SIZE];
        kvrl::hmac::empty_hash(*core, out);
        // Against the other provider's computation, not the core's own.
        EXPECT_EQ(Bytes(out, out + core->size), digest_of(wrapped.get(), {}));
    }
}
