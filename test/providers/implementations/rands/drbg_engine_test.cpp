// The DRBG engine and its mechanisms through the envelope layer: the
// limits each mechanism sets, the refusals, the reseed rules (count, time,
// prediction resistance, the parent's reseeds), the states and their
// recovery, the seed source and the test generator.
#include "test/providers/implementations/rands/drbg_support.h"

#include "platform/host/timer.h"

#include <kovrel/err.h>

#include "internal/evp.h"

#include "test/support/raised.h"

#include <cstring>

namespace kvrl_rand_test {
namespace {

// True when the queue holds an error of lib and reason; the queue is
// emptied.
bool raised(int lib, int reason) {
    bool found = false;
    // The loop runs until the queue is empty and does not stop at the match, so nothing left over
    // can satisfy a later check.
    for (uint32_t e; (e = ERR_take_oldest_code()) != 0;) {
        // Only the low 12 bits of the reason are compared, so bits set above them do not spoil a
        // match.
        found = found || (ERR_CODE_LIB(e) == lib && (ERR_CODE_REASON(e) & 0xFFF) == reason);
    }
    return found;
}

// The function an error of lib and reason was recorded under (empty when
// none was raised); the queue is emptied.
std::string recorded_under(int lib, int reason) {
    std::string by;
    const char *func = nullptr;
    // The declaration in the condition ends the loop at code 0, which is what an empty queue
    // gives.
    while (const uint32_t e = ERR_take_oldest_full(nullptr, nullptr, &func, nullptr, nullptr)) {
        // The by.empty() test keeps the oldest match; later errors of the same lib and reason are
        // taken off the queue but do not replace it. A match recorded without a function name
        // becomes "?", so it cannot be mistaken for no match at all.
        if (by.empty() && ERR_CODE_LIB(e) == lib && (ERR_CODE_REASON(e) & 0xFFF) == reason) {
            by = func != nullptr ? func : "?";
        }
    }
    return by;
}

// A run of n bytes counting up from start and wrapping after 0xff: bytes(4, 0xfe) is fe ff 00 01.
// As neighbouring bytes differ, a test can tell which stretch of the entropy it was served.
Bytes bytes(size_t n, unsigned char start) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) {
        b[i] = static_cast<unsigned char>(start + i);
    }
    return b;
}

// The last member is 1 with the derivation function, 0 without it, and -1 for the digest
// generators, where the choice does not exist.
const Kind kCtr128{"CTR-DRBG", "cipher", "AES-128-CTR", 1};
const Kind kCtr256{"CTR-DRBG", "cipher", "AES-256-CTR", 1};
const Kind kCtr256NoDf{"CTR-DRBG", "cipher", "AES-256-CTR", 0};
const Kind kHash256{"HASH-DRBG", "digest", "SHA256", -1};
const Kind kHmac256{"HMAC-DRBG", "digest", "SHA256", -1};

using Drbg = kvrl_test::OpenerTest;

// What a ready generator must report; lengths are in bytes. With a derivation function or a
// digest, the least entropy is strength / 8 and the least nonce half of that: AES-192 gives 192 /
// 8 = 24 and 12. Without the derivation function the entropy has one exact length, key plus block,
// and there is no nonce: AES-256 gives 32 + 16 = 48 as both minimum and maximum. SHA384 and SHA512
// stay at strength 256.
struct Limits {
    Kind kind;
    unsigned int strength;
    size_t min_entropy, max_entropy, min_nonce;
};

// clang-format off
const Limits kLimits[] = {
    {kCtr128,                                   128, 16, 2147483647, 8},
    {kCtr256,                                   256, 32, 2147483647, 16},
    {{"CTR-DRBG", "cipher", "aes-192-ctr", 1},  192, 24, 2147483647, 12},
    {kCtr256NoDf,                               256, 48, 48, 0},
    {{"CTR-DRBG", "cipher", "AES-128-CTR", 0},  128, 32, 32, 0},
    {{"HASH-DRBG", "digest", "SHA1", -1},       128, 16, 2147483647, 8},
    {{"HASH-DRBG", "digest", "SHA2-224", -1},   192, 24, 2147483647, 12},
    {kHash256,                                  256, 32, 2147483647, 16},
    {{"HASH-DRBG", "digest", "SHA512", -1},     256, 32, 2147483647, 16},
    {{"HMAC-DRBG", "digest", "SHA1", -1},       128, 16, 2147483647, 8},
    {kHmac256,                                  256, 32, 2147483647, 16},
    {{"HMAC-DRBG", "digest", "SHA384", -1},     256, 32, 2147483647, 16},
};
// clang-format on

TEST_F(Drbg, EachMechanismSetsItsStrengthAndLengths) {
    for (const Limits &l : kLimits) {
        SCOPED_TRACE(std::string(l.kind.name) + " " + l.kind.value + " df " + std::to_string(l.kind.use_df));
        // 64 bytes of entropy and 32 of nonce cover the largest minimums in the table, 48 and 16,
        // so the same parent serves every row.
        RandCtx parent = test_parent(bytes(64, 1), bytes(32, 0x80));
        RandCtx d = make(l.kind.name, parent.get());
        ASSERT_NE(d, nullptr);
        ASSERT_TRUE(instantiate(d.get(), l.kind));
        EXPECT_EQ(get_param<unsigned int>(d.get(), "strength"), l.strength);
        EXPECT_EQ(get_param<size_t>(d.get(), "min_entropylen"), l.min_entropy);
        EXPECT_EQ(get_param<size_t>(d.get(), "max_entropylen"), l.max_entropy);
        EXPECT_EQ(get_param<size_t>(d.get(), "min_noncelen"), l.min_nonce);
        // The request limit is no column of the table because it is the same for all the
        // mechanisms.
        EXPECT_EQ(get_param<size_t>(d.get(), "max_request"), 65536u);
        EXPECT_EQ(EVP_RAND_get_state(d.get()), EVP_RAND_STATE_READY);
    }
}

// Covers a wrong cipher mode, a cipher that is not accepted, an unknown digest and no digest at
// all. In the first two the reason is checked too, since a failure for some other cause would
// otherwise pass.
TEST_F(Drbg, RefusesWhatCannotServe) {
    struct Refusal {
        Kind kind;
        int lib, reason;
    };
    const Refusal cases[] = {
        {{"CTR-DRBG", "cipher", "AES-256-CBC", 1}, ERR_LIB_PROV, PROV_R_REQUIRE_CTR_MODE_CIPHER},
        {{"CTR-DRBG", "cipher", "CAMELLIA-256-CTR", 1}, ERR_LIB_PROV, PROV_R_UNABLE_TO_FIND_CIPHERS},
    };
    for (const Refusal &r : cases) {
        SCOPED_TRACE(r.kind.value);
        RandCtx parent = test_parent(bytes(64, 1), bytes(32, 0x80));
        RandCtx d = make(r.kind.name, parent.get());
        ASSERT_NE(d, nullptr);
        // Cleared after the set-up, so that only errors of the instantiation can answer the check
        // below.
        ERR_clear_all();
        EXPECT_FALSE(instantiate(d.get(), r.kind));
        // The test rules out readiness only; whether the refusal leaves the generator
        // uninitialised or in the error state is not fixed here.
        EXPECT_NE(EVP_RAND_get_state(d.get()), EVP_RAND_STATE_READY);
        EXPECT_TRUE(raised(r.lib, r.reason));
    }
    // A digest that no provider offers leaves the generator without one.
    {
        RandCtx parent = test_parent(bytes(64, 1), bytes(32, 0x80));
        RandCtx d = make("HASH-DRBG", parent.get());
        ERR_clear_all();
        EXPECT_FALSE(instantiate(d.get(), {"HASH-DRBG", "digest", "NO-SUCH-DIGEST", -1}));
        // It is enough that some error was recorded; the failed lookup's library and reason are
        // not pinned.
        EXPECT_NE(ERR_peek_oldest_code(), 0u);
        ERR_clear_all();
    }
    // A digest generator without a digest has nothing to hash with.
    RandCtx parent = test_parent(bytes(64, 1), bytes(32, 0x80));
    RandCtx d = make("HASH-DRBG", parent.get());
    // The plain call with null parameters replaces the helper, which would hand over a digest.
    EXPECT_EQ(EVP_RAND_instantiate(d.get(), 0, 0, nullptr, 0, nullptr), 0);
    EXPECT_TRUE(raised(ERR_LIB_PROV, PROV_R_ERROR_INSTANTIATING_DRBG));
}

// Both digest mechanisms must turn down an extendable-output function. The name is looked up
// first, because in a build without SHAKE256 the refusal would come from the failed lookup and
// prove nothing about the rule.
TEST_F(Drbg, ExtendableOutputDigestsAreRefused) {
    EVP_MD *shake = EVP_MD_fetch(nullptr, "SHAKE256", nullptr);
    if (shake == nullptr) {
        ERR_clear_all();
        GTEST_SKIP() << "no SHAKE256 in this build";
    }
    // The fetch only asked whether the digest exists; the generators below are given its name, not
    // this object.
    EVP_MD_free(shake);
    for (const char *name : {"HASH-DRBG", "HMAC-DRBG"}) {
        RandCtx parent = test_parent(bytes(64, 1), bytes(32, 0x80));
        RandCtx d = make(name, parent.get());
        EXPECT_FALSE(instantiate(d.get(), {name, "digest", "SHAKE256", -1}));
        EXPECT_TRUE(raised(ERR_LIB_PROV, PROV_R_XOF_DIGESTS_NOT_ALLOWED));
    }
}

TEST_F(Drbg, AParentWeakerThanTheChildGivesNoSeed) {
    // A generator's strength comes with its cipher or digest: the parent is
    // measured against it when seed material is asked for.
    RandCtx weak = test_parent(bytes(64, 1), bytes(32, 0x80), 128);
    ASSERT_NE(weak, nullptr);
    RandCtx d = make("CTR-DRBG", weak.get());
    ASSERT_NE(d, nullptr);
    ERR_clear_all();
    // This child needs strength 256 and the parent offers 128. The parent's 64 bytes would be
    // enough for the 48 wanted, so length is not the cause of the refusal.
    EXPECT_FALSE(instantiate(d.get(), kCtr256NoDf));
    EXPECT_TRUE(raised(ERR_LIB_PROV, PROV_R_PARENT_STRENGTH_TOO_WEAK));
    // One of the parent's strength serves.
    RandCtx fits = make("CTR-DRBG", weak.get());
    EXPECT_TRUE(instantiate(fits.get(), {"CTR-DRBG", "cipher", "AES-128-CTR", 0}));
}

TEST_F(Drbg, ReseedsByRequestCount) {
    struct Case {
        unsigned int reseed_requests;
        unsigned int counters[5];  // reseed_counter after instantiation, then after each request
    };
    // The rows fit a count that starts at 1, grows with each request, and triggers a reseed when
    // it has reached reseed_requests; it then restarts at 1 before the same request is served.
    // With 3, requests 1 and 2 see counts 1 and 2, request 3 sees 3 and reseeds, and request 4
    // sees 2. With 2, request 2 reseeds and leaves the count at 2, so every later request reseeds
    // as well. 0 turns the rule off.
    const Case cases[] = {
        {0, {2, 2, 2, 2, 2}},
        {1, {2, 3, 4, 5, 6}},
        {2, {2, 2, 3, 4, 5}},
        {3, {2, 2, 2, 3, 3}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.reseed_requests);
        RandCtx parent = test_parent(bytes(4096, 1), bytes(32, 0x80));
        RandCtx d = make("CTR-DRBG", parent.get());
        unsigned int rr = c.reseed_requests;
        KVRL_PARAM p[] = {KVRL_PARAM_make_uint("reseed_requests", &rr), KVRL_PARAM_make_end()};
        // Set before instantiation, so the tested limit already holds for the first request.
        ASSERT_EQ(EVP_RAND_CTX_set_params(d.get(), p), 1);
        ASSERT_TRUE(instantiate(d.get(), kCtr256));
        EXPECT_EQ(get_param<unsigned int>(d.get(), "reseed_counter"), c.counters[0]);
        unsigned char out[16];
        for (int i = 1; i < 5; ++i) {
            ASSERT_EQ(EVP_RAND_generate(d.get(), out, sizeof out, 0, 0, nullptr, 0), 1);
            EXPECT_EQ(get_param<unsigned int>(d.get(), "reseed_counter"), c.counters[i]) << "request " << i;
        }
    }
}

TEST_F(Drbg, ReseedsByTimeAndWhenTheClockGoesBack) {
    struct Step {
        uint64_t seconds;  // the system time of the request
        bool reseeds;
    };
    // The interval is one second and the first seeding is at 1000. At 1000 no time has passed; at
    // 1001 one second has, so the request reseeds and 1001 becomes the new base. 995 lies before
    // that base, which also forces a reseed and moves the base to 995, so the repeat at 995 is
    // quiet.
    const Step steps[] = {{1000, false}, {1000, false}, {1001, true}, {1001, false}, {995, true}, {995, false}};
    // The clock must be fixed before the generator is instantiated, since the first step is
    // measured from that seeding.
    hostos::testing::set_system_time(1000, 0);
    RandCtx parent = test_parent(bytes(4096, 1), bytes(32, 0x80));
    RandCtx d = make("HASH-DRBG", parent.get());
    uint64_t interval = 1;
    // 0 switches the request count off, so that a change of the counter comes from the time rule.
    unsigned int rr = 0;
    KVRL_PARAM p[] = {KVRL_PARAM_make_uint64("reseed_time_interval", &interval),
                      KVRL_PARAM_make_uint("reseed_requests", &rr), KVRL_PARAM_make_end()};
    ASSERT_EQ(EVP_RAND_CTX_set_params(d.get(), p), 1);
    ASSERT_TRUE(instantiate(d.get(), kHash256));
    unsigned int before = get_param<unsigned int>(d.get(), "reseed_counter");
    for (const Step &s : steps) {
        hostos::testing::set_system_time(s.seconds, 0);
        unsigned char out[8];
        ASSERT_EQ(EVP_RAND_generate(d.get(), out, sizeof out, 0, 0, nullptr, 0), 1);
        const unsigned int after = get_param<unsigned int>(d.get(), "reseed_counter");
        EXPECT_EQ(after != before, s.reseeds) << "at " << s.seconds;
        // Comparing with the previous reading keeps the test free of the counter's absolute value.
        before = after;
    }
    // Without this the fixed time could outlive the test and reach those that run after it.
    hostos::testing::clear_system_time();
}

TEST_F(Drbg, PredictionResistanceReseedsEveryRequest) {
    RandCtx parent = test_parent(bytes(4096, 1), bytes(32, 0x80));
    RandCtx d = make("HMAC-DRBG", parent.get());
    ASSERT_TRUE(instantiate(d.get(), kHmac256));
    unsigned int counter = get_param<unsigned int>(d.get(), "reseed_counter");
    unsigned char out[32];
    for (int i = 0; i < 3; ++i) {
        // The 1 after the strength asks for prediction resistance. The exact step of one below
        // also shows that a request does not reseed twice.
        ASSERT_EQ(EVP_RAND_generate(d.get(), out, sizeof out, 0, 1, nullptr, 0), 1);
        EXPECT_EQ(get_param<unsigned int>(d.get(), "reseed_counter"), ++counter);
    }
}

// Three generators in a chain: the test parent feeds mid, and mid feeds child. The parent of the
// child is a real DRBG here because its own reseed is the event under test.
TEST_F(Drbg, AReseedOfTheParentReseedsTheChildOnItsNextRequest) {
    RandCtx parent = test_parent(bytes(4096, 1), bytes(32, 0x80));
    RandCtx mid = make("CTR-DRBG", parent.get());
    ASSERT_TRUE(instantiate(mid.get(), kCtr256));
    RandCtx child = make("CTR-DRBG", mid.get());
    ASSERT_TRUE(instantiate(child.get(), kCtr256));
    unsigned char out[16];
    // One request goes first, so the reading below is that of a child already in step with mid.
    ASSERT_EQ(EVP_RAND_generate(child.get(), out, sizeof out, 0, 0, nullptr, 0), 1);
    const unsigned int before = get_param<unsigned int>(child.get(), "reseed_counter");
    // No caller entropy is given, so mid draws its new seed from the test parent; the child is not
    // touched.
    ASSERT_EQ(EVP_RAND_reseed(mid.get(), 0, nullptr, 0, nullptr, 0), 1);
    ASSERT_EQ(EVP_RAND_generate(child.get(), out, sizeof out, 0, 0, nullptr, 0), 1);
    EXPECT_EQ(get_param<unsigned int>(child.get(), "reseed_counter"), before + 1);
    ASSERT_EQ(EVP_RAND_generate(child.get(), out, sizeof out, 0, 0, nullptr, 0), 1);
    // The second request leaves the counter alone: the child has taken note of mid's reseed and
    // does not answer it again.
    EXPECT_EQ(get_param<unsigned int>(child.get(), "reseed_counter"), before + 1);
}

TEST_F(Drbg, StatesAndTheirRecovery) {
    RandCtx parent = test_parent(bytes(4096, 1), bytes(32, 0x80));
    RandCtx d = make("CTR-DRBG", parent.get());
    ASSERT_TRUE(instantiate(d.get(), kCtr256));
    // A ready generator holds key material, so the zeroization check must fail here; the same
    // check passes after uninstantiate below.
    EXPECT_EQ(EVP_RAND_verify_zeroization(d.get()), 0);
    // Twice is refused; after uninstantiate it works again.
    EXPECT_FALSE(instantiate(d.get(), kCtr256));
    EXPECT_TRUE(raised(ERR_LIB_PROV, PROV_R_ALREADY_INSTANTIATED));
    ASSERT_EQ(EVP_RAND_uninstantiate(d.get()), 1);
    EXPECT_EQ(EVP_RAND_get_state(d.get()), EVP_RAND_STATE_UNINITIALISED);
    EXPECT_EQ(EVP_RAND_verify_zeroization(d.get()), 1);
    ASSERT_TRUE(instantiate(d.get(), kCtr256));
    // Caller entropy one byte short: the error state, then recovery.
    const Bytes shortent = bytes(31, 7);
    // AES-256 with the derivation function wants at least 32 bytes, so 31 is just outside the
    // range.
    EXPECT_EQ(EVP_RAND_reseed(d.get(), 0, shortent.data(), shortent.size(), nullptr, 0), 0);
    EXPECT_TRUE(raised(ERR_LIB_RAND, RAND_R_ENTROPY_OUT_OF_RANGE));
    EXPECT_EQ(EVP_RAND_get_state(d.get()), EVP_RAND_STATE_ERROR);
    unsigned char out[16];
    // The request itself brings the generator back: no uninstantiate or instantiate call comes in
    // between, and the parent still has entropy to seed it.
    EXPECT_EQ(EVP_RAND_generate(d.get(), out, sizeof out, 0, 0, nullptr, 0), 1);
    EXPECT_EQ(EVP_RAND_get_state(d.get()), EVP_RAND_STATE_READY);
    // A parent out of entropy fails the reseed; the generator heals once
    // entropy is there again.
    ASSERT_TRUE(set_entropy(parent.get(), bytes(4, 0)));
    // Four bytes are far below the 32 needed, and with no caller entropy the parent is the only
    // source.
    EXPECT_EQ(EVP_RAND_reseed(d.get(), 0, nullptr, 0, nullptr, 0), 0);
    EXPECT_EQ(EVP_RAND_get_state(d.get()), EVP_RAND_STATE_ERROR);
    // The request tries to recover and fails, because the parent has not been refilled. The error
    // state is not final, though: the same call succeeds once it has.
    EXPECT_EQ(EVP_RAND_generate(d.get(), out, sizeof out, 0, 0, nullptr, 0), 0);
    ASSERT_TRUE(set_entropy(parent.get(), bytes(4096, 3)));
    EXPECT_EQ(EVP_RAND_generate(d.get(), out, sizeof out, 0, 0, nullptr, 0), 1);
    EXPECT_EQ(EVP_RAND_get_state(d.get()), EVP_RAND_STATE_READY);
    ERR_clear_all();
}

TEST_F(Drbg, ARequestAboveTheMaximumIsRefusedWithoutHarm) {
    RandCtx parent = test_parent(bytes(4096, 1), bytes(32, 0x80));
    RandCtx d = make("CTR-DRBG", parent.get());
    ASSERT_TRUE(instantiate(d.get(), kCtr256));
    EVP_RAND_CTX *c = d.get();
    // One byte above the maximum request of 65536.
    Bytes out(65537);
    // Straight to the provider: the envelope would split the request.
    EXPECT_EQ(c->meth->generate(c->algctx, out.data(), out.size(), 0, 0, nullptr, 0), 0);
    EXPECT_EQ(recorded_under(ERR_LIB_PROV, PROV_R_REQUEST_TOO_LARGE_FOR_DRBG), "kvrl_prov_drbg_generate");
    // Unlike the short entropy in the test above, a refused size does not put the generator into
    // the error state.
    EXPECT_EQ(EVP_RAND_get_state(c), EVP_RAND_STATE_READY);
    // The same 65537 bytes succeed through the envelope, which cuts them into requests the
    // generator accepts.
    EXPECT_EQ(EVP_RAND_generate(c, out.data(), out.size(), 0, 0, nullptr, 0), 1);
}

// A key twice in one array is refused by the generator's own decoder,
// before anything is applied; the steps' refusals carry the steps' names.
TEST_F(Drbg, RefusalsNameTheirDecoderOrStep) {
    enum Call { kGet, kSet, kInstantiate };
    struct Row {
        const char *rand;
        Call call;
        const char *key;
        const char *func;
    };
    // Instantiate takes settings too and decodes them with the same decoder as the set call, so
    // the kInstantiate rows expect a set decoder's name.
    const Row rows[] = {
        {"CTR-DRBG", kGet, "state", "drbg_ctr_get_ctx_params_decoder"},
        {"CTR-DRBG", kGet, "cipher", "drbg_ctr_get_ctx_params_decoder"},
        {"CTR-DRBG", kSet, "reseed_requests", "drbg_ctr_set_ctx_params_decoder"},
        {"CTR-DRBG", kInstantiate, "cipher", "drbg_ctr_set_ctx_params_decoder"},
        {"HASH-DRBG", kGet, "digest", "drbg_hash_get_ctx_params_decoder"},
        {"HASH-DRBG", kSet, "digest", "drbg_hash_set_ctx_params_decoder"},
        {"HMAC-DRBG", kGet, "reseed_time", "drbg_hmac_get_ctx_params_decoder"},
        {"HMAC-DRBG", kInstantiate, "provider-name", "drbg_hmac_set_ctx_params_decoder"},
        {"SEED-SRC", kGet, "strength", "seed_src_get_ctx_params_decoder"},
        {"TEST-RAND", kGet, "generate", "test_rng_get_ctx_params_decoder"},
        {"TEST-RAND", kSet, "test_nonce", "test_rng_set_ctx_params_decoder"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(std::string(r.rand) + " " + r.key);
        RandCtx parent = test_parent(bytes(64, 1), bytes(32, 0x80));
        // The seed source refuses to be made with a parent, so it gets none.
        RandCtx d = make(r.rand, std::strcmp(r.rand, "SEED-SRC") == 0 ? nullptr : parent.get());
        ASSERT_NE(d, nullptr);
        EVP_RAND_CTX *c = d.get();
        // The value is text even for numeric keys such as "reseed_requests": the repeat is refused
        // before a value's type matters. The buffer is writable, so the same array also serves the
        // get calls.
        char text[32] = "AES-128-CTR";
        KVRL_PARAM twice[] = {KVRL_PARAM_make_utf8_string(r.key, text, sizeof text),
                              KVRL_PARAM_make_utf8_string(r.key, text, sizeof text), KVRL_PARAM_make_end()};
        ERR_clear_all();
        switch (r.call) {
        case kGet:
            // These calls go straight to the provider's entries, so the array reaches the
            // generator's own decoder with nothing in front of it.
            EXPECT_EQ(c->meth->get_ctx_params(c->algctx, twice), 0);
            break;
        case kSet:
            EXPECT_EQ(c->meth->set_ctx_params(c->algctx, twice), 0);
            break;
        case kInstantiate:
            EXPECT_EQ(c->meth->instantiate(c->algctx, 0, 0, nullptr, 0, twice), 0);
            break;
        }
        EXPECT_EQ(kvrl_test::repeat_refused_by(), r.func);
    }

    // Steps: a generator that cannot be made ready (no cipher was ever
    // set) refuses a request or a reseed under the engine's own entry.
    struct Step {
        // The lambdas capture nothing and so convert to plain function pointers; each makes one
        // provider call on the generator it is given.
        const char *what;
        int (*call)(EVP_RAND_CTX *c);
        int reason;
        const char *func;
    };
    const Step steps[] = {
        {"generate without a cipher",
         [](EVP_RAND_CTX *c) {
             unsigned char out[16];
             return c->meth->generate(c->algctx, out, sizeof out, 0, 0, nullptr, 0);
         },
         PROV_R_IN_ERROR_STATE, "kvrl_prov_drbg_generate"},
        {"reseed without a cipher",
         [](EVP_RAND_CTX *c) { return c->meth->reseed(c->algctx, 0, nullptr, 0, nullptr, 0); }, PROV_R_IN_ERROR_STATE,
         "kvrl_prov_drbg_reseed_unlocked"},
    };
    for (const Step &s : steps) {
        SCOPED_TRACE(s.what);
        RandCtx parent = test_parent(bytes(64, 1), bytes(32, 0x80));
        RandCtx d = make("CTR-DRBG", parent.get());
        ERR_clear_all();
        // The parent is ready and has entropy, so the cipher is the one thing the generator lacks.
        EXPECT_EQ(s.call(d.get()), 0);
        EXPECT_EQ(recorded_under(ERR_LIB_PROV, s.reason), s.func);
    }
    // The seed source before its instantiation.
    RandCtx seed = make("SEED-SRC");
    ASSERT_NE(seed, nullptr);
    EVP_RAND_CTX *s = seed.get();
    unsigned char out[16];
    ERR_clear_all();
    EXPECT_EQ(s->meth->generate(s->algctx, out, sizeof out, 0, 0, nullptr, 0), 0);
    EXPECT_EQ(recorded_under(ERR_LIB_PROV, PROV_R_NOT_INSTANTIATED), "seed_src_generate");
    // The check before this emptied the queue, so the next one sees the reseed's own error.
    EXPECT_EQ(s->meth->reseed(s->algctx, 0, nullptr, 0, nullptr, 0), 0);
    EXPECT_EQ(recorded_under(ERR_LIB_PROV, PROV_R_NOT_INSTANTIATED), "seed_src_reseed");
}

// A set call whose array repeats a key applies none of its entries, also
// those the decoder met before the repeat.
TEST_F(Drbg, ARepeatedKeyAppliesNothing) {
    RandCtx t = make("TEST-RAND");
    ASSERT_NE(t, nullptr);
    // Both values differ from the 0 a fresh generator reports, so an applied entry would show.
    // "strength" stands before the repeated pair and must be dropped with it.
    unsigned int strength = 256, gen = 1;
    KVRL_PARAM rng[] = {KVRL_PARAM_make_uint("strength", &strength), KVRL_PARAM_make_uint("generate", &gen),
                        KVRL_PARAM_make_uint("generate", &gen), KVRL_PARAM_make_end()};
    EXPECT_EQ(t->meth->set_ctx_params(t->algctx, rng), 0);
    ERR_clear_all();
    EXPECT_EQ(get_param<unsigned int>(t.get(), "strength"), 0u);
    EXPECT_EQ(get_param<unsigned int>(t.get(), "generate"), 0u);

    RandCtx parent = test_parent(bytes(64, 1), bytes(32, 0x80));
    RandCtx d = make("CTR-DRBG", parent.get());
    ASSERT_NE(d, nullptr);
    // 7 differs from the default of 256 that is read back at the end.
    unsigned int requests = 7;
    KVRL_PARAM ctr[] = {KVRL_PARAM_make_utf8_string("cipher", const_cast<char *>("AES-128-CTR"), 0),
                        KVRL_PARAM_make_uint("reseed_requests", &requests),
                        KVRL_PARAM_make_uint("reseed_requests", &requests), KVRL_PARAM_make_end()};
    EXPECT_EQ(d->meth->set_ctx_params(d->algctx, ctr), 0);
    ERR_clear_all();
    // Strength comes with the cipher, so 0 shows that the valid "cipher" entry ahead of the repeat
    // was not taken.
    EXPECT_EQ(get_param<unsigned int>(d.get(), "strength"), 0u);
    EXPECT_EQ(get_param<unsigned int>(d.get(), "reseed_requests"), 256u);
}

TEST_F(Drbg, TheDefaultPersonalisationIsUsedWhenNoneIsGiven) {
    // The range is 28 bytes long: the 27 characters of the text and its closing zero, which is
    // part of the default.
    const Bytes dflt(reinterpret_cast<const unsigned char *>("Kovrel NIST SP 800-90A DRBG"),
                     reinterpret_cast<const unsigned char *>("Kovrel NIST SP 800-90A DRBG") + 28);
    const Bytes other = bytes(16, 9);
    // Each call builds a fresh parent with the same entropy and nonce, so the personalisation is
    // the only input that can change the output. The checks inside are EXPECT because a fatal
    // ASSERT cannot be used in a function that returns a value.
    auto output = [](const Bytes *pers) {
        RandCtx parent = test_parent(bytes(64, 1), bytes(32, 0x80));
        RandCtx d = make("HASH-DRBG", parent.get());
        EXPECT_TRUE(instantiate(d.get(), kHash256, pers));
        Bytes out(32);
        EXPECT_EQ(EVP_RAND_generate(d.get(), out.data(), out.size(), 0, 0, nullptr, 0), 1);
        return out;
    };
    EXPECT_EQ(output(nullptr), output(&dflt));
    EXPECT_NE(output(nullptr), output(&other));
}

TEST_F(Drbg, GeneratorsOverTheSeedSourceDrawFreshOutput) {
    RandCtx seed = make("SEED-SRC");
    ASSERT_NE(seed, nullptr);
    // The seed source must be instantiated before a child can draw from it.
    ASSERT_EQ(EVP_RAND_instantiate(seed.get(), 0, 0, nullptr, 0, nullptr), 1);
    EXPECT_EQ(EVP_RAND_get_strength(seed.get()), 1024u);
    Bytes outs[2];
    for (Bytes &o : outs) {
        RandCtx d = make("CTR-DRBG", seed.get());
        ASSERT_TRUE(instantiate(d.get(), kCtr256));
        o.resize(32);
        // Asks for strength 256 and prediction resistance, so the source is drawn on again for the
        // request as well as at instantiation.
        ASSERT_EQ(EVP_RAND_generate(d.get(), o.data(), o.size(), 256, 1, nullptr, 0), 1);
    }
    // Random outputs of 32 bytes could be equal only with a chance of about 1 in 2^256.
    EXPECT_NE(outs[0], outs[1]);
    // The seed source has no parent.
    ERR_clear_all();
    EXPECT_EQ(make("SEED-SRC", seed.get()), nullptr);
    EXPECT_TRUE(raised(ERR_LIB_PROV, PROV_R_SEED_SOURCES_MUST_NOT_HAVE_A_PARENT));
}

TEST_F(Drbg, TheTestGeneratorServesItsEntropyOnceAndRepeatsItsSequence) {
    RandCtx t = test_parent(bytes(48, 0), Bytes{});
    unsigned char a[24], b[24], c[24];
    // The 48 bytes are used up by two requests of 24: a gets 0 to 23 and b gets 24 to 47. A third
    // finds nothing left and fails instead of starting over.
    ASSERT_EQ(EVP_RAND_generate(t.get(), a, sizeof a, 0, 0, nullptr, 0), 1);
    ASSERT_EQ(EVP_RAND_generate(t.get(), b, sizeof b, 0, 0, nullptr, 0), 1);
    EXPECT_EQ(Bytes(a, a + 24), bytes(24, 0));
    EXPECT_EQ(Bytes(b, b + 24), bytes(24, 24));
    EXPECT_EQ(EVP_RAND_generate(t.get(), c, sizeof c, 0, 0, nullptr, 0), 0);
    ASSERT_EQ(EVP_RAND_uninstantiate(t.get()), 1);
    // No entropy is passed in again: instantiation goes back to the start of the bytes already
    // held, so c equals a.
    ASSERT_EQ(EVP_RAND_instantiate(t.get(), 0, 0, nullptr, 0, nullptr), 1);
    ASSERT_EQ(EVP_RAND_generate(t.get(), c, sizeof c, 0, 0, nullptr, 0), 1);
    EXPECT_EQ(Bytes(c, c + 24), bytes(24, 0));
    // Generate mode: the same sequence after every instantiation.
    unsigned int gen = 1;
    KVRL_PARAM p[] = {KVRL_PARAM_make_uint("generate", &gen), KVRL_PARAM_make_end()};
    ASSERT_EQ(EVP_RAND_CTX_set_params(t.get(), p), 1);
    Bytes first(40), again(40);
    // Called without an uninstantiate before it: the test generator accepts this, where a DRBG
    // reports that it is already instantiated.
    ASSERT_EQ(EVP_RAND_instantiate(t.get(), 0, 0, nullptr, 0, nullptr), 1);
    ASSERT_EQ(EVP_RAND_generate(t.get(), first.data(), first.size(), 0, 0, nullptr, 0), 1);
    ASSERT_EQ(EVP_RAND_instantiate(t.get(), 0, 0, nullptr, 0, nullptr), 1);
    ASSERT_EQ(EVP_RAND_generate(t.get(), again.data(), again.size(), 0, 0, nullptr, 0), 1);
    EXPECT_EQ(first, again);
    // Guards against an empty success: buffers that were never written would both be zero and
    // compare equal.
    EXPECT_NE(first, Bytes(40));
}

TEST_F(Drbg, TheTestGeneratorIsFoundOnlyByItsName) {
    // No other name of the provider and no default query lead to it.
    for (const char *name : {"CTR-DRBG", "HASH-DRBG", "HMAC-DRBG", "SEED-SRC"}) {
        EVP_RAND *r = EVP_RAND_fetch(nullptr, name, nullptr);
        ASSERT_NE(r, nullptr) << name;
        // The fetched generator is asked whether it answers to the test name, which would reveal
        // an alias shared with a real one.
        EXPECT_FALSE(EVP_RAND_is_a(r, "TEST-RAND")) << name;
        EVP_RAND_free(r);
    }
    EVP_RAND *t = EVP_RAND_fetch(nullptr, "TEST-RAND", nullptr);
    ASSERT_NE(t, nullptr);
    EVP_RAND_free(t);
}

}  // namespace
}  // namespace kvrl_rand_test
