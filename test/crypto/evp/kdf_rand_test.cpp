// KDF and random-generator methods and contexts over the fake provider.
#include "test/crypto/evp/evp_support.h"

#include "internal/evp.h"
#include "internal/namemap.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>

namespace kvrl_evp_test {
namespace {

using Fn = void (*)(void);
using kvrl_fake_evp::counters;
using kvrl_fake_evp::RandState;

using EvpKdf = EvpTest;

// Follows one context through its life: key and salt set beforehand, the key lost on reset, then
// the same parameters handed straight to the derivation. The first and last successful outputs
// must be equal, which shows that reset leaves nothing behind that alters a later result.
TEST_F(EvpKdf, DeriveResetAndSizes) {
    EVP_KDF *kdf = EVP_KDF_fetch(ctx(), "FAKE-KDF", nullptr);
    ASSERT_NE(kdf, nullptr);
    EXPECT_STREQ(EVP_KDF_get0_name(kdf), "FAKE-KDF");
    EXPECT_EQ(EVP_KDF_is_a(kdf, "fake-kdf"), 1);
    kvrl::Owned<EVP_KDF_CTX, EVP_KDF_CTX_free> c(EVP_KDF_CTX_new(kdf));
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(EVP_KDF_CTX_kdf(c.get()), kdf);
    unsigned char key[] = {1, 2, 3}, salt[] = {0x10, 0x20};
    KVRL_PARAM params[] = {KVRL_PARAM_make_octet_string("key", key, sizeof key),
                           KVRL_PARAM_make_octet_string("salt", salt, sizeof salt), KVRL_PARAM_make_end()};
    ASSERT_EQ(EVP_KDF_CTX_set_params(c.get(), params), 1);
    unsigned char out[6];
    // Six output bytes run past both the 3-byte key and the 2-byte salt, so both wrap. At i = 3
    // the byte is 1 ^ 0x20 ^ 3 = 0x22, and at i = 4 it is 2 ^ 0x10 ^ 4 = 0x16.
    ASSERT_EQ(EVP_KDF_derive(c.get(), out, sizeof out, nullptr), 1);
    // key[i % 3] ^ salt[i % 2] ^ i.
    EXPECT_EQ(to_hex(out, sizeof out), "112311221626");
    // The context answers no "size": the method's is taken.
    EXPECT_EQ(EVP_KDF_CTX_get_kdf_size(c.get()), 32u);
    // Reset forgets the key.
    EVP_KDF_CTX_reset(c.get());
    EXPECT_EQ(EVP_KDF_derive(c.get(), out, sizeof out, nullptr), 0);
    // The key may come with the derivation.
    EXPECT_EQ(EVP_KDF_derive(c.get(), out, sizeof out, params), 1);
    EXPECT_EQ(to_hex(out, sizeof out), "112311221626");
    // No duplicate operation: no copy, and no error.
    EXPECT_EQ(EVP_KDF_CTX_dup(c.get()), nullptr);
    // The derivation that failed after the reset is covered as well: no reason has been taken
    // since, and still none is found here.
    EXPECT_EQ(take_reason(), 0);
    EXPECT_EQ(EVP_KDF_derive(nullptr, out, sizeof out, nullptr), 0);
    EXPECT_EQ(EVP_KDF_CTX_new(nullptr), nullptr);
    // The context c lives until the end of the scope and so outlasts this release. That works
    // because the method is a stored one, which this call does not destroy.
    EVP_KDF_free(kdf);
}

// A context whose method cannot take parameters reports success both for a real list and for an
// empty one, so a caller cannot tell from the result that the key was ignored.
TEST_F(EvpKdf, SetParamsWithoutTheOperationSucceeds) {
    EVP_KDF *kdf = EVP_KDF_fetch(ctx(), "FAKE-KDF-PLAIN", nullptr);
    kvrl::Owned<EVP_KDF_CTX, EVP_KDF_CTX_free> c(EVP_KDF_CTX_new(kdf));
    unsigned char key[] = {1};
    KVRL_PARAM params[] = {KVRL_PARAM_make_octet_string("key", key, sizeof key), KVRL_PARAM_make_end()};
    EXPECT_EQ(EVP_KDF_CTX_set_params(c.get(), params), 1);
    // Skipping the first entry leaves just the end marker, which makes an empty list.
    EXPECT_EQ(EVP_KDF_CTX_set_params(c.get(), params + 1), 1);
    // Neither the context nor the method answers a size here, and the result is 0 rather than an
    // error.
    EXPECT_EQ(EVP_KDF_CTX_get_kdf_size(c.get()), 0u);
    EVP_KDF_free(kdf);
}

TEST_F(EvpKdf, NoStoreCountingAndConstruction) {
    // A stored method is the store's: its contexts and the public calls
    // leave its count alone.
    EVP_KDF *stored = EVP_KDF_fetch(ctx(), "FAKE-KDF", nullptr);
    ASSERT_NE(stored, nullptr);
    // The count is compared with this starting value and not with a fixed number, since what the
    // store itself holds is not this test's concern.
    const int held = stored->h.refcnt.load();
    EVP_KDF_CTX *sc = EVP_KDF_CTX_new(stored);
    ASSERT_NE(sc, nullptr);
    EVP_KDF *held_too = EVP_KDF_CTX_get1_kdf(sc);
    EXPECT_EQ(stored->h.refcnt.load(), held);
    EVP_KDF_free(held_too);
    EVP_KDF_free(stored);
    EXPECT_EQ(stored->h.refcnt.load(), held);
    EVP_KDF_CTX_free(sc);
    EXPECT_EQ(stored->h.refcnt.load(), held);

    // This method is not kept by the store, so its count is real: 1 for the fetch, 2 with the
    // context, 3 with the reference from get1.
    EVP_KDF *ns = EVP_KDF_fetch(ctx(), "FAKE-KDF-NS", nullptr);
    ASSERT_NE(ns, nullptr);
    EVP_KDF_CTX *c = EVP_KDF_CTX_new(ns);
    EXPECT_EQ(ns->h.refcnt.load(), 2);
    EVP_KDF *again = EVP_KDF_CTX_get1_kdf(c);
    EXPECT_EQ(ns->h.refcnt.load(), 3);
    EVP_KDF_free(again);
    // The context now holds the last reference, so the count goes 3, 2, 1 and the method ends with
    // the context below. Reading ns after that would touch freed memory.
    EVP_KDF_free(ns);
    EVP_KDF_CTX_free(c);

    // A placeholder for table entries whose presence alone matters; no context is made from these
    // methods, so it is not called. The unary plus turns the lambda into a function pointer, which
    // reinterpret_cast needs.
    void (*nothing)(void) = reinterpret_cast<Fn>(+[] {});
    const KVRL_DISPATCH newctx{KVRL_FUNC_KDF_NEWCTX, nothing}, freectx{KVRL_FUNC_KDF_FREECTX, nothing},
        derive{KVRL_FUNC_KDF_DERIVE, nothing}, end{0, nullptr};
    // The last case has three operations, as many as the accepted one, but a second newctx in
    // place of freectx. A bare count of entries would let it through.
    const struct {
        std::vector<KVRL_DISPATCH> table;
        bool accepted;
    } cases[] = {
        {{newctx, freectx, derive, end}, true},
        {{newctx, freectx, end}, false},
        {{newctx, newctx, derive, end}, false},
    };
    const int name_id = kvrl_namemap_add_names(kvrl_namemap_stored(ctx()), 0, "CONSTRUCT-KDF", ':');
    for (const auto &k : cases) {
        const KVRL_ALGORITHM algo{"CONSTRUCT-KDF", "provider=fake-evp", k.table.data(), nullptr};
        // The constructor is called directly, without a fetch, so that a refused table shows its
        // own error and not that of a failed lookup.
        void *m = evp_kdf_from_algorithm(name_id, &algo, prov(), 0);
        EXPECT_EQ(newest_func(), k.accepted ? "" : "evp_kdf_from_algorithm");
        EXPECT_EQ(take_reason(), k.accepted ? 0 : EVP_R_INVALID_PROVIDER_FUNCTIONS);
        EXPECT_EQ(m != nullptr, k.accepted);
        evp_kdf_store_free(m);
    }
}

// Gives each test an instantiated generator without a parent, and checks at the end that no
// generator state is left. A test must therefore free every further context it makes.
class EvpRand : public EvpTest {
  protected:
    void SetUp() override {
        EvpTest::SetUp();
        rand_ = EVP_RAND_fetch(ctx(), "FAKE-RAND", nullptr);
        ASSERT_NE(rand_, nullptr);
        rctx_ = EVP_RAND_CTX_new(rand_, nullptr);
        ASSERT_NE(rctx_, nullptr);
        ASSERT_EQ(EVP_RAND_instantiate(rctx_, 128, 0, nullptr, 0, nullptr), 1);
    }
    void TearDown() override {
        // The context goes before its method, and the count of states is read only after both. The
        // pointers start as null because TearDown also runs when an assertion in SetUp has failed.
        EVP_RAND_CTX_free(rctx_);
        EVP_RAND_free(rand_);
        EXPECT_EQ(counters().rand_states, 0);
        EvpTest::TearDown();
    }
    // Looks through the context at the fake provider's own state, where tests set limits and read
    // the recorded calls. The pointer is good only as long as rctx_ lives.
    RandState *state() const { return static_cast<RandState *>(rctx_->algctx); }

    EVP_RAND *rand_ = nullptr;
    EVP_RAND_CTX *rctx_ = nullptr;
};

TEST_F(EvpRand, StoredMethodsAreNotCountedByTheirHolders) {
    const int held = rand_->h.refcnt.load();
    // Taking a reference reports success though the count stays put. The release further down
    // pairs with it, so the fixture's own release remains balanced.
    EXPECT_EQ(EVP_RAND_up_ref(rand_), 1);
    EXPECT_EQ(rand_->h.refcnt.load(), held);
    EVP_RAND_CTX *another = EVP_RAND_CTX_new(rand_, rctx_);
    ASSERT_NE(another, nullptr);
    EXPECT_EQ(rand_->h.refcnt.load(), held);
    EVP_RAND_CTX_free(another);
    EVP_RAND_free(rand_);
    EXPECT_EQ(rand_->h.refcnt.load(), held);
}

// A long request becomes several provider calls, with the lock taken once around them all. With a
// maximum of 16, 40 bytes are made as 16, 16 and 8, and the flag given as 1 reaches only the first
// call.
TEST_F(EvpRand, RequestsAreSplitAtTheMaximumUnderOneLock) {
    state()->max_request = 16;
    const struct {
        size_t len;
        std::vector<size_t> calls;
        std::vector<int> pr;
    } cases[] = {
        {0, {}, {}},
        {16, {16}, {1}},
        {17, {16, 1}, {1, 0}},
        {40, {16, 16, 8}, {1, 0, 0}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.len);
        // The state is shared by all cases, so the records are emptied and the byte counter is set
        // to 0, which makes output byte i equal to i. The lock count is left running and compared
        // by difference.
        state()->generate_len.clear();
        state()->generate_pr.clear();
        state()->next = 0;
        const int locks = state()->lock_calls;
        // One byte more than requested acts as a guard against writing past the end, and keeps the
        // buffer from being empty when the length is 0.
        std::vector<uint8_t> out(c.len + 1, 0xEE);
        ASSERT_EQ(EVP_RAND_generate(rctx_, out.data(), c.len, 128, 1, nullptr, 0), 1);
        EXPECT_EQ(state()->generate_len, c.calls);
        EXPECT_EQ(state()->generate_pr, c.pr);
        // This holds for length 0 too: the lock is taken and released once although nothing is
        // generated.
        EXPECT_EQ(state()->lock_calls, locks + 1);
        EXPECT_EQ(state()->locked, 0);
        for (size_t i = 0; i < c.len; ++i) {
            EXPECT_EQ(out[i], static_cast<uint8_t>(i));
        }
        EXPECT_EQ(out[c.len], 0xEE);
    }
}

TEST_F(EvpRand, AFailedChunkKeepsTheEarlierChunks) {
    state()->max_request = 16;
    // With 40 bytes split as 16, 16 and 8, the third call is the final chunk, so 32 bytes are
    // written before the failure.
    state()->fail_at = 3;
    std::vector<uint8_t> out(40, 0xEE);
    // Read before generating, because the counter moves on with the output and the expected bytes
    // start from its present value.
    const auto first = static_cast<uint8_t>(state()->next);
    EXPECT_EQ(EVP_RAND_generate(rctx_, out.data(), out.size(), 128, 0, nullptr, 0), 0);
    // The function name has to be looked at first, since take_reason removes the record.
    EXPECT_EQ(newest_func(), "evp_rand_generate_locked");
    EXPECT_EQ(take_reason(), EVP_R_GENERATE_ERROR);
    EXPECT_EQ(state()->generate_len.size(), 3u);
    // The two chunks made before the failure stay where they were written
    // and the rest is untouched: the output is not wiped.
    std::vector<uint8_t> expected(40, 0xEE);
    for (size_t i = 0; i < 32; ++i) {
        expected[i] = static_cast<uint8_t>(first + i);
    }
    EXPECT_EQ(out, expected);
    // The failure path must release the lock as well, or the next request on this context would
    // find it held.
    EXPECT_EQ(state()->locked, 0);
}

TEST_F(EvpRand, WithoutAMaximumNothingIsGenerated) {
    state()->max_request = 0;
    unsigned char out[4];
    // The limit is asked for before the length matters: a request for 0 bytes, which succeeds when
    // the maximum is 16, fails here.
    EXPECT_EQ(EVP_RAND_generate(rctx_, out, 0, 128, 0, nullptr, 0), 0);
    EXPECT_EQ(take_reason(), EVP_R_UNABLE_TO_GET_MAXIMUM_REQUEST_SIZE);
    EXPECT_EQ(EVP_RAND_generate(rctx_, out, 4, 128, 0, nullptr, 0), 0);
    EXPECT_EQ(take_reason(), EVP_R_UNABLE_TO_GET_MAXIMUM_REQUEST_SIZE);
    EXPECT_TRUE(state()->generate_len.empty());
}

TEST_F(EvpRand, QueriesAndOptionalOperations) {
    EXPECT_EQ(EVP_RAND_get_strength(rctx_), 128u);
    EXPECT_EQ(EVP_RAND_get_state(rctx_), EVP_RAND_STATE_READY);
    EXPECT_EQ(EVP_RAND_CTX_get0_rand(rctx_), rand_);
    // The nonce comes from generate at the context's strength.
    unsigned char nonce[5];
    ASSERT_EQ(EVP_RAND_nonce(rctx_, nonce, sizeof nonce), 1);
    // The fixture generates nothing during set-up, so this one call of 5 bytes is the whole
    // record.
    EXPECT_EQ(state()->generate_len, std::vector<size_t>{5});
    EXPECT_EQ(EVP_RAND_nonce(rctx_, nullptr, 5), 0);
    EXPECT_EQ(take_reason(), common(ERR_R_PASSED_NULL_PARAMETER));
    // Without a reseed operation there is nothing to do: success, no error.
    EXPECT_EQ(EVP_RAND_reseed(rctx_, 0, nullptr, 0, nullptr, 0), 1);
    EXPECT_EQ(take_reason(), 0);
    EXPECT_EQ(EVP_RAND_enable_locking(rctx_), 1);
    EXPECT_EQ(state()->locking_enabled, 1);
    EXPECT_EQ(EVP_RAND_verify_zeroization(rctx_), 0);
    size_t max = 99;
    KVRL_PARAM set[] = {KVRL_PARAM_make_size_t("max_request", &max), KVRL_PARAM_make_end()};
    EXPECT_EQ(EVP_RAND_CTX_set_params(rctx_, set), 1);
    EXPECT_EQ(state()->max_request, 99u);
    // Uninstantiating ends the generator's working state but not the context, which can still be
    // queried and is freed in TearDown.
    ASSERT_EQ(EVP_RAND_uninstantiate(rctx_), 1);
    EXPECT_EQ(EVP_RAND_get_state(rctx_), EVP_RAND_STATE_UNINITIALISED);

    EVP_RAND *plain = EVP_RAND_fetch(ctx(), "FAKE-RAND-PLAIN", nullptr);
    EVP_RAND_CTX *p = EVP_RAND_CTX_new(plain, nullptr);
    EXPECT_EQ(EVP_RAND_enable_locking(p), 0);
    EXPECT_EQ(take_reason(), EVP_R_LOCKING_NOT_SUPPORTED);
    // Without set_ctx_params the call has nothing to do and succeeds.
    EXPECT_EQ(EVP_RAND_CTX_set_params(p, set), 1);
    EXPECT_EQ(EVP_RAND_CTX_set_params(p, set + 1), 1);
    EVP_RAND_CTX_free(p);
    EVP_RAND_free(plain);
    EXPECT_EQ(EVP_RAND_CTX_new(nullptr, nullptr), nullptr);
    EXPECT_EQ(take_reason(), EVP_R_INVALID_NULL_ALGORITHM);
}

// A child takes one reference on its parent and gives it back when it is freed, so contexts may be
// released in either order.
TEST_F(EvpRand, ChildrenHoldTheirParents) {
    EVP_RAND_CTX *child = EVP_RAND_CTX_new(rand_, rctx_);
    ASSERT_NE(child, nullptr);
    EXPECT_EQ(static_cast<RandState *>(child->algctx)->parent, state());
    EXPECT_EQ(rctx_->refcnt.load(), 2);
    EVP_RAND_CTX_free(child);
    EXPECT_EQ(rctx_->refcnt.load(), 1);
    // The last reference of a child frees a parent nobody else holds.
    EVP_RAND_CTX *grandchild = EVP_RAND_CTX_new(rand_, EVP_RAND_CTX_new(rand_, rctx_));
    ASSERT_NE(grandchild, nullptr);
    EVP_RAND_CTX *middle = grandchild->parent;
    EXPECT_EQ(middle->refcnt.load(), 2);
    EVP_RAND_CTX_free(middle);  // the creator's reference
    // The three states are those of rctx_, the middle context and the grandchild; the middle one
    // now lives only through its child.
    EXPECT_EQ(counters().rand_states, 3);
    // One release runs up the chain: the grandchild goes, then the middle context, whose reference
    // on rctx_ is dropped in turn. The pointer middle is dead from here on.
    EVP_RAND_CTX_free(grandchild);
    EXPECT_EQ(counters().rand_states, 1);
    EXPECT_EQ(rctx_->refcnt.load(), 1);
}

TEST_F(EvpRand, ConstructionChecksTheDispatchTable) {
    void (*nothing)(void) = reinterpret_cast<Fn>(+[] {});
    auto e = [&](int id) { return KVRL_DISPATCH{id, nothing}; };
    // The smallest set the constructor accepts. Generate must stay last, because the case that
    // lacks it drops one entry from the end.
    const std::vector<KVRL_DISPATCH> base = {e(KVRL_FUNC_RAND_NEWCTX),         e(KVRL_FUNC_RAND_FREECTX),
                                             e(KVRL_FUNC_RAND_GET_CTX_PARAMS), e(KVRL_FUNC_RAND_INSTANTIATE),
                                             e(KVRL_FUNC_RAND_UNINSTANTIATE),  e(KVRL_FUNC_RAND_GENERATE)};
    // Lock and unlock are accepted as a pair or not at all. Two lock entries do not make a pair,
    // while enable_locking needs no partner.
    const struct {
        const char *what;
        std::vector<KVRL_DISPATCH> extra;
        size_t drop;  // entries of base left out from the end
        bool accepted;
    } cases[] = {
        {"minimal", {}, 0, true},
        {"with lock and unlock", {e(KVRL_FUNC_RAND_LOCK), e(KVRL_FUNC_RAND_UNLOCK)}, 0, true},
        {"lock without unlock", {e(KVRL_FUNC_RAND_LOCK)}, 0, false},
        {"lock twice", {e(KVRL_FUNC_RAND_LOCK), e(KVRL_FUNC_RAND_LOCK)}, 0, false},
        {"enable_locking alone", {e(KVRL_FUNC_RAND_ENABLE_LOCKING)}, 0, true},
        {"no generate", {}, 1, false},
    };
    const int name_id = kvrl_namemap_add_names(kvrl_namemap_stored(ctx()), 0, "CONSTRUCT-RAND", ':');
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<KVRL_DISPATCH> table(base.begin(), base.end() - static_cast<std::ptrdiff_t>(c.drop));
        table.insert(table.end(), c.extra.begin(), c.extra.end());
        // The terminator goes in after the extra entries; placed earlier, it would end the table
        // before them and they would not be checked.
        table.push_back({0, nullptr});
        const KVRL_ALGORITHM algo{"CONSTRUCT-RAND", "provider=fake-evp", table.data(), nullptr};
        void *m = evp_rand_from_algorithm(name_id, &algo, prov(), 0);
        EXPECT_EQ(newest_func(), c.accepted ? "" : "evp_rand_from_algorithm");
        EXPECT_EQ(take_reason(), c.accepted ? 0 : EVP_R_INVALID_PROVIDER_FUNCTIONS);
        EXPECT_EQ(m != nullptr, c.accepted);
        evp_rand_store_free(m);
    }
}

}  // namespace
}  // namespace kvrl_evp_test

namespace kvrl_evp_test {
namespace {

using Names = std::set<std::string>;
// Serves as a callback whose second argument is the set to fill. The set stores its own copy of
// the text and merges repeated names.
void add_name(const char *n, void *s) { static_cast<Names *>(s)->insert(n); }

// What every kind of method offers alike: the do-all over the providers,
// its names, its provider and its parameter tables.
TEST_F(EvpKdf, EveryKindListsItsMethodsAndNames) {
    Names macs, kdfs, rands, names;
    // The lambda captures nothing so that it converts to a plain function pointer; the set travels
    // through the void pointer instead.
    EVP_MAC_do_all_provided(
        ctx(), [](EVP_MAC *m, void *s) { add_name(EVP_MAC_get0_name(m), s); }, &macs);
    EVP_KDF_do_all_provided(
        ctx(), [](EVP_KDF *m, void *s) { add_name(EVP_KDF_get0_name(m), s); }, &kdfs);
    EVP_RAND_do_all_provided(
        ctx(), [](EVP_RAND *m, void *s) { add_name(EVP_RAND_get0_name(m), s); }, &rands);
    // These are exact sets, so a method added to the fake provider under any of the three kinds
    // has to be added here too.
    EXPECT_EQ(macs, (Names{"FAKE-MAC", "FAKE-MAC-PLAIN", "FAKE-MAC-NS"}));
    EXPECT_EQ(kdfs, (Names{"FAKE-KDF", "FAKE-KDF-PLAIN", "FAKE-KDF-NS"}));
    EXPECT_EQ(rands, (Names{"FAKE-RAND", "FAKE-RAND-PLAIN", "FAKE-RAND-NS"}));

    EVP_MAC *mac = EVP_MAC_fetch(ctx(), "FAKE-MAC", nullptr);
    EVP_KDF *kdf = EVP_KDF_fetch(ctx(), "FAKE-KDF", nullptr);
    EVP_RAND *rand = EVP_RAND_fetch(ctx(), "FAKE-RAND", nullptr);
    ASSERT_TRUE(mac != nullptr && kdf != nullptr && rand != nullptr);
    // All three calls fill the same set, so the comparison below also shows that each method has a
    // single name.
    EXPECT_EQ(EVP_MAC_names_do_all(mac, add_name, &names), 1);
    EXPECT_EQ(EVP_KDF_names_do_all(kdf, add_name, &names), 1);
    EXPECT_EQ(EVP_RAND_names_do_all(rand, add_name, &names), 1);
    EXPECT_EQ(names, (Names{"FAKE-MAC", "FAKE-KDF", "FAKE-RAND"}));
    EXPECT_EQ(EVP_KDF_get0_provider(kdf), prov());
    EXPECT_EQ(EVP_RAND_get0_provider(rand), prov());
    EXPECT_EQ(EVP_KDF_get0_description(kdf), nullptr);
    EXPECT_EQ(EVP_RAND_is_a(rand, "FAKE-RAND"), 1);
    EXPECT_EQ(EVP_RAND_is_a(rand, "FAKE-KDF"), 0);
    EXPECT_EQ(EVP_RAND_is_a(nullptr, "FAKE-RAND"), 0);
    // The fake MAC lists its settable keys, and nothing else is offered.
    const KVRL_PARAM *settable = EVP_MAC_settable_ctx_params(mac);
    ASSERT_NE(settable, nullptr);
    EXPECT_NE(KVRL_PARAM_find_const(settable, "digest"), nullptr);
    EXPECT_EQ(EVP_MAC_gettable_params(mac), nullptr);
    EXPECT_EQ(EVP_MAC_gettable_ctx_params(mac), nullptr);
    EXPECT_EQ(EVP_KDF_gettable_params(kdf), nullptr);
    EXPECT_EQ(EVP_KDF_settable_ctx_params(kdf), nullptr);
    EXPECT_EQ(EVP_RAND_gettable_ctx_params(rand), nullptr);
    // Method-level answers; 1 when there is nothing to ask.
    size_t size = 0;
    KVRL_PARAM q[] = {KVRL_PARAM_make_size_t("size", &size), KVRL_PARAM_make_end()};
    EXPECT_EQ(EVP_KDF_get_params(kdf, q), 1);
    EXPECT_EQ(size, 32u);
    // The generator method has no answer of its own to give, yet the call succeeds; only the null
    // method in the next check yields 0.
    EXPECT_EQ(EVP_RAND_get_params(rand, q), 1);
    EXPECT_EQ(EVP_MAC_get_params(nullptr, q), 0);
    // Context-level: the generator's own parameters under its lock.
    EVP_RAND_CTX *r = EVP_RAND_CTX_new(rand, nullptr);
    size_t max = 0;
    KVRL_PARAM m[] = {KVRL_PARAM_make_size_t("max_request", &max), KVRL_PARAM_make_end()};
    EXPECT_EQ(EVP_RAND_CTX_get_params(r, m), 1);
    EXPECT_EQ(max, 16u);
    EXPECT_EQ(static_cast<kvrl_fake_evp::RandState *>(r->algctx)->locked, 0);
    EXPECT_EQ(evp_rand_can_seed(r), 0);
    unsigned char *seed = nullptr;
    // A generator that cannot seed others reports a length of 0 here.
    EXPECT_EQ(evp_rand_get_seed(r, &seed, 128, 16, 32, 0, nullptr, 0), 0u);
    EVP_RAND_CTX_free(r);
    EVP_KDF_CTX *k = EVP_KDF_CTX_new(kdf);
    EXPECT_EQ(EVP_KDF_CTX_get_params(k, q), 1);
    EXPECT_EQ(EVP_KDF_CTX_gettable_params(k), nullptr);
    EVP_KDF_CTX_free(k);
    EVP_MAC_free(mac);
    EVP_KDF_free(kdf);
    EVP_RAND_free(rand);
}

}  // namespace
}  // namespace kvrl_evp_test
