// The random front end: the byte calls, the chain of a library context
// (seed source, primary, per-thread public and private generators), the
// type setters, RAND_poll and RAND_status, the random provider, seeding
// that fails closed, a fork on the host, and the threads.
#include "test/support/opener.h"
#include "test/support/task.h"

#include "platform/host/timer.h"

#include <kovrel/err.h>
#include <kovrel/provider.h>
#include <kovrel/rand.h>

#include "internal/evp.h"
#include "internal/mem.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <set>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;
using Ctx = kvrl::Owned<KVRL_LIB_CTX, KVRL_LIB_CTX_free>;

// Takes every code off the queue, even after a match, so the queue is empty afterwards whatever
// the answer. A second call therefore speaks only of errors raised since the first. The reason is
// compared by its low 12 bits; the bits above them play no part.
bool raised(int lib, int reason) {
    bool found = false;
    for (uint32_t e; (e = ERR_take_oldest_code()) != 0;) {
        found = found || (ERR_CODE_LIB(e) == lib && (ERR_CODE_REASON(e) & 0xFFF) == reason);
    }
    return found;
}

// Null gives an empty string, so a missing generator shows up as a failed string comparison in the
// test and not as a crash.
const char *name_of(EVP_RAND_CTX *c) { return c != nullptr ? EVP_RAND_get0_name(EVP_RAND_CTX_get0_rand(c)) : ""; }

// The platform's entropy unit made to fail, or to report more than asked,
// for the scope.
class EntropySource {
  public:
    // The destructor sets null and not the function that was set before, so two of these must not
    // be nested: the end of the inner one would end the outer one as well.
    explicit EntropySource(hostos::testing::entropy_fn fn) { hostos::testing::set_entropy_source(fn); }
    ~EntropySource() { hostos::testing::set_entropy_source(nullptr); }
};

bool device_error(void *, size_t, size_t *actual) {
    *actual = 0;
    return false;
}

// Only len bytes are written, so the count is the one thing that is wrong: a request for 48 bytes
// fills 48 and reports 49. A caller that took the count at its word would go one byte past its
// buffer.
bool device_overlong(void *buf, size_t len, size_t *actual) {
    std::memset(buf, 0x5a, len);
    *actual = len + 1;
    return true;
}

using RandFront = kvrl_test::OpenerTest;

TEST_F(RandFront, ByteCallsFillAndCountsAreChecked) {
    unsigned char a[32] = {}, b[32] = {};
    // A negative count is refused with 0, while a count of zero is a success with nothing to
    // write.
    EXPECT_EQ(RAND_bytes(a, -1), 0);
    EXPECT_EQ(RAND_bytes(a, 0), 1);
    ASSERT_EQ(RAND_bytes(a, sizeof a), 1);
    ASSERT_EQ(RAND_bytes(b, sizeof b), 1);
    EXPECT_NE(0, std::memcmp(a, b, sizeof a));
    EXPECT_EQ(RAND_priv_bytes(a, -5), 0);
    ASSERT_EQ(RAND_priv_bytes(a, sizeof a), 1);
    // b still holds the second public draw, so this sets the private generator's bytes against the
    // public one's.
    EXPECT_NE(0, std::memcmp(a, b, sizeof a));
    // Larger than one request of a generator: the envelope splits it.
    Bytes big(200000);
    ASSERT_EQ(RAND_bytes_ex(nullptr, big.data(), big.size(), 256), 1);
    // A buffer that was never filled would have equal ends, both all zero.
    EXPECT_NE(Bytes(big.begin(), big.begin() + 32), Bytes(big.end() - 32, big.end()));
    EXPECT_EQ(RAND_status(), 1);
}

TEST_F(RandFront, TheChainOfAContext) {
    // A context of its own starts with no generators, so the reseed counter read below is moved by
    // this test alone.
    Ctx ctx(KVRL_LIB_CTX_new());
    ASSERT_NE(ctx, nullptr);
    EVP_RAND_CTX *pub = RAND_get0_public(ctx.get());
    EVP_RAND_CTX *priv = RAND_get0_private(ctx.get());
    EVP_RAND_CTX *primary = RAND_get0_primary(ctx.get());
    ASSERT_NE(pub, nullptr);
    ASSERT_NE(priv, nullptr);
    ASSERT_NE(primary, nullptr);
    EXPECT_NE(pub, priv);
    // Asking again on the same thread must give the same object, not a new generator for each
    // call.
    EXPECT_EQ(RAND_get0_public(ctx.get()), pub);
    EXPECT_STREQ(name_of(primary), "CTR-DRBG");
    EXPECT_STREQ(name_of(pub), "CTR-DRBG");
    // The parent links are read straight from the internal record. Public and private hang side by
    // side under one primary, so a reseed of the primary concerns both.
    EXPECT_EQ(pub->parent, primary);
    EXPECT_EQ(priv->parent, primary);
    ASSERT_NE(primary->parent, nullptr);
    EXPECT_STREQ(name_of(primary->parent), "SEED-SRC");
    EXPECT_EQ(EVP_RAND_get_strength(primary), 256u);
    // The per-thread generators are the thread's own.
    EVP_RAND_CTX *other = nullptr;
    kvrl_test::at_once(1, [&](int) {
        kvrl_test::Task t(opener_);
        other = RAND_get0_public(ctx.get());
        unsigned char b[8];
        EXPECT_EQ(RAND_bytes_ex(ctx.get(), b, sizeof b, 0), 1);
    });
    // The pointer is only compared, not followed: the thread that owned the generator has done its
    // work by now.
    EXPECT_NE(other, nullptr);
    EXPECT_NE(other, pub);
    // A reseed of the primary reaches the children on their next request.
    unsigned int before = 0;
    // The parameter holds the address of the variable, and the get call writes the counter through
    // it.
    KVRL_PARAM p[] = {KVRL_PARAM_make_uint("reseed_counter", &before), KVRL_PARAM_make_end()};
    ASSERT_EQ(EVP_RAND_CTX_get_params(pub, p), 1);
    // No entropy and no additional input are handed in, so the new seed has to come from the
    // parent, the seed source.
    ASSERT_EQ(EVP_RAND_reseed(primary, 0, nullptr, 0, nullptr, 0), 1);
    unsigned char b[8];
    // The draw is needed before the counter is read again: the child notices its parent's reseed
    // when it is asked for bytes, not at the moment of the reseed.
    ASSERT_EQ(RAND_bytes_ex(ctx.get(), b, sizeof b, 0), 1);
    unsigned int after = 0;
    KVRL_PARAM q[] = {KVRL_PARAM_make_uint("reseed_counter", &after), KVRL_PARAM_make_end()};
    ASSERT_EQ(EVP_RAND_CTX_get_params(pub, q), 1);
    // Exactly one more: a counter of 1 before has to read 2 now. An unchanged counter would mean
    // that the child went on with its old seed.
    EXPECT_EQ(after, before + 1);
}

// A test generator in its fixed-sequence mode.
EVP_RAND_CTX *sequence_generator(KVRL_LIB_CTX *ctx) {
    // The fetched method is released as soon as the context is made, and the context goes on
    // working without the caller's reference. The release is also reached with null when the fetch
    // fails.
    EVP_RAND *r = EVP_RAND_fetch(ctx, "TEST-RAND", nullptr);
    EVP_RAND_CTX *c = r != nullptr ? EVP_RAND_CTX_new(r, nullptr) : nullptr;
    EVP_RAND_free(r);
    unsigned int strength = 256, gen = 1;
    KVRL_PARAM p[] = {KVRL_PARAM_make_uint("strength", &strength), KVRL_PARAM_make_uint("generate", &gen),
                      KVRL_PARAM_make_end()};
    // A context that can't be instantiated is freed here and reported as null, so callers have one
    // failure to check for. On success the caller owns the result.
    if (c != nullptr && EVP_RAND_instantiate(c, 0, 0, nullptr, 0, p) != 1) {
        EVP_RAND_CTX_free(c);
        c = nullptr;
    }
    return c;
}

TEST_F(RandFront, AnInstalledGeneratorServesTheCallingThread) {
    Ctx ctx(KVRL_LIB_CTX_new());
    // Two generators set up alike give the same fixed sequence, so the twin foretells what the
    // installed one must answer.
    EVP_RAND_CTX *mine = sequence_generator(ctx.get());
    EVP_RAND_CTX *twin = sequence_generator(ctx.get());
    ASSERT_NE(mine, nullptr);
    ASSERT_NE(twin, nullptr);
    // The set0 call hands the generator over to the context, so the test must not free it
    // afterwards.
    ASSERT_EQ(RAND_set0_private(ctx.get(), mine), 1);
    unsigned char got[16], want[16];
    ASSERT_EQ(RAND_priv_bytes_ex(ctx.get(), got, sizeof got, 0), 1);
    // The twin is asked for the same 16 bytes as its own first request. An earlier draw from
    // either generator would put the two sequences out of step.
    ASSERT_EQ(EVP_RAND_generate(twin, want, sizeof want, 0, 0, nullptr, 0), 1);
    EXPECT_EQ(0, std::memcmp(got, want, sizeof got));
    EXPECT_EQ(RAND_get0_private(ctx.get()), mine);
    // The public generator is still the chain's.
    EXPECT_STREQ(name_of(RAND_get0_public(ctx.get())), "CTR-DRBG");
    // Replacing frees the old one (the sanitizer sees a leak otherwise).
    ASSERT_EQ(RAND_set0_private(ctx.get(), nullptr), 1);
    // With the installed generator gone, the next request for the private one gets a generator of
    // the chain again.
    EXPECT_STREQ(name_of(RAND_get0_private(ctx.get())), "CTR-DRBG");
    // The twin was never handed to the context, so it is still the test's to free.
    EVP_RAND_CTX_free(twin);
}

TEST_F(RandFront, EachOpenerHasItsOwnChain) {
    kvrl_test::Opener other;
    auto draw = [](const kvrl_test::Session &s, unsigned char *out, EVP_RAND_CTX **primary) {
        // The session is installed only until the lambda returns. The null context in the two
        // calls below is thus resolved under that opener, and the draws can alternate between
        // openers.
        kvrl_test::Session::Install in(s);
        *primary = RAND_get0_primary(nullptr);
        return RAND_bytes(out, 16);
    };
    EVP_RAND_CTX *mine = nullptr, *theirs = nullptr, *again = nullptr;
    unsigned char a[16] = {}, b[16] = {};
    ASSERT_EQ(draw(opener_, a, &mine), 1);
    ASSERT_EQ(draw(other, b, &theirs), 1);
    // Coming back to the first opener after the other has drawn shows that its chain was kept, not
    // rebuilt. b is overwritten here, so the comparison at the end is between two draws of the
    // same opener.
    ASSERT_EQ(draw(opener_, b, &again), 1);
    EXPECT_NE(mine, nullptr);
    EXPECT_NE(theirs, mine);
    EXPECT_EQ(again, mine);
    EXPECT_NE(0, std::memcmp(a, b, sizeof a));
}

TEST_F(RandFront, TypesAreChosenBeforeTheGeneratorsExist) {
    Ctx ctx(KVRL_LIB_CTX_new());
    // Nothing has asked for a generator yet, so the choice is still open. The next line builds the
    // primary and with it fixes the type.
    ASSERT_EQ(RAND_set_DRBG_type(ctx.get(), "HASH-DRBG", nullptr, nullptr, "SHA256"), 1);
    EVP_RAND_CTX *primary = RAND_get0_primary(ctx.get());
    ASSERT_NE(primary, nullptr);
    EXPECT_STREQ(name_of(primary), "HASH-DRBG");
    char digest[32] = {};
    KVRL_PARAM p[] = {KVRL_PARAM_make_utf8_string("digest", digest, sizeof digest), KVRL_PARAM_make_end()};
    ASSERT_EQ(EVP_RAND_CTX_get_params(primary, p), 1);
    // The digest was given as SHA256 and is reported under the provider's own name for it.
    EXPECT_STREQ(digest, "SHA2-256");
    // Old errors are dropped so that a match below can only come from the refused setter.
    ERR_clear_all();
    EXPECT_EQ(RAND_set_DRBG_type(ctx.get(), "CTR-DRBG", nullptr, nullptr, nullptr), 0);
    EXPECT_TRUE(raised(ERR_LIB_RAND, RAND_R_ALREADY_INSTANTIATED));
    EXPECT_EQ(RAND_set_seed_source_type(ctx.get(), "SEED-SRC", nullptr), 0);
    // The check before this one emptied the queue, so this error must be the seed setter's own.
    EXPECT_TRUE(raised(ERR_LIB_RAND, RAND_R_ALREADY_INSTANTIATED));
    // A seed type that no provider offers makes every request fail.
    Ctx bad(KVRL_LIB_CTX_new());
    // The setter accepts the name without looking for it; the failure comes only with the first
    // request, when the source has to be fetched.
    ASSERT_EQ(RAND_set_seed_source_type(bad.get(), "JITTER", nullptr), 1);
    unsigned char b[8];
    EXPECT_EQ(RAND_bytes_ex(bad.get(), b, sizeof b, 0), 0);
    EXPECT_TRUE(raised(ERR_LIB_RAND, RAND_R_UNABLE_TO_FETCH_DRBG));
}

TEST_F(RandFront, PollAndStatusReportWhatHappened) {
    EXPECT_EQ(RAND_poll(), 1);
    EXPECT_EQ(RAND_status(), 1);
    // No primary can be made in a context whose generator type is missing.
    Ctx ctx(KVRL_LIB_CTX_new());
    ASSERT_EQ(RAND_set_DRBG_type(ctx.get(), "NO-SUCH-DRBG", nullptr, nullptr, nullptr), 1);
    // Poll and status take no context, so the one under test is made the default. The old default
    // is kept and put back before this context is freed at the end of the test.
    KVRL_LIB_CTX *old = KVRL_LIB_CTX_set0_default(ctx.get());
    EXPECT_EQ(RAND_poll(), 0);
    EXPECT_EQ(RAND_status(), 0);
    KVRL_LIB_CTX_set0_default(old);
    ERR_clear_all();
    // A reseed that finds no entropy fails the poll.
    Ctx dry(KVRL_LIB_CTX_new());
    old = KVRL_LIB_CTX_set0_default(dry.get());
    // The primary is made while the entropy unit still works. Otherwise the poll below could fail
    // for want of a primary and would say nothing about the reseed.
    ASSERT_NE(RAND_get0_primary(nullptr), nullptr);
    {
        EntropySource none(device_error);
        EXPECT_EQ(RAND_poll(), 0);
    }
    // The failing source went with its scope, and the same primary must recover: one failed reseed
    // is not final.
    EXPECT_EQ(RAND_poll(), 1);
    KVRL_LIB_CTX_set0_default(old);
    ERR_clear_all();
}

TEST_F(RandFront, SeedingFailsClosedWithoutTheEntropyUnit) {
    // Set before the context has any generator, so the very first seeding already meets the
    // failure.
    EntropySource none(device_error);
    Ctx ctx(KVRL_LIB_CTX_new());
    unsigned char b[16];
    EXPECT_EQ(RAND_bytes_ex(ctx.get(), b, sizeof b, 0), 0);
    EXPECT_EQ(RAND_priv_bytes_ex(ctx.get(), b, sizeof b, 0), 0);
    ERR_clear_all();
}

// A transfer reported longer than asked counts as the bytes asked for.
TEST_F(RandFront, ADeviceThatReportsMoreThanAskedGivesWhatWasAsked) {
    EntropySource bad(device_overlong);
    Ctx ctx(KVRL_LIB_CTX_new());
    unsigned char b[16];
    EXPECT_EQ(RAND_bytes_ex(ctx.get(), b, sizeof b, 0), 1);
    // Success alone is not enough: the surplus byte in the count must not leave an error behind
    // either.
    EXPECT_EQ(ERR_peek_oldest_code(), 0u);
}

// A provider whose random function answers with a fixed byte: the public
// selector gives 0x50, the private one 0x51.
std::atomic<int> g_calls{0};

int random_bytes(void *, int which, void *buf, size_t n, unsigned int) {
    // The count runs on across the tests of this process, so they compare it with a value taken
    // earlier and not with a fixed number.
    ++g_calls;
    std::memset(buf, 0x50 + which, n);
    return 1;
}

int random_provider_init(const KVRL_CORE_HANDLE *, const KVRL_DISPATCH *, const KVRL_DISPATCH **out, void **provctx) {
    // Static, because the caller keeps using the table after this function has returned. The entry
    // with id 0 ends it.
    static const KVRL_DISPATCH table[] = {
        {KVRL_FUNC_PROVIDER_RANDOM_BYTES, reinterpret_cast<void (*)(void)>(&random_bytes)}, {0, nullptr}};
    *out = table;
    *provctx = nullptr;
    return 1;
}

TEST_F(RandFront, TheRandomProviderBypassesTheChainUntilItGoes) {
    Ctx ctx(KVRL_LIB_CTX_new());
    // This only makes the name known to the context; the load on the next line activates the
    // provider.
    ASSERT_EQ(KVRL_PROVIDER_add_builtin(ctx.get(), "myrand", random_provider_init), 1);
    KVRL_PROVIDER *prov = KVRL_PROVIDER_attempt_load(ctx.get(), "myrand", 1);
    ASSERT_NE(prov, nullptr);
    ASSERT_EQ(RAND_set1_random_provider(ctx.get(), prov), 1);
    unsigned char b[4];
    ASSERT_EQ(RAND_bytes_ex(ctx.get(), b, sizeof b, 0), 1);
    EXPECT_EQ(Bytes(b, b + 4), Bytes(4, 0x50));
    ASSERT_EQ(RAND_priv_bytes_ex(ctx.get(), b, sizeof b, 0), 1);
    EXPECT_EQ(Bytes(b, b + 4), Bytes(4, 0x51));
    // The front end holds no reference: once the provider is deactivated
    // it is forgotten and requests go back to the chain.
    ASSERT_EQ(KVRL_PROVIDER_release(prov), 1);
    // Taken after the two provider calls above. If the next request succeeds and the count stands
    // still, the bytes came from the chain.
    const int calls = g_calls.load();
    ASSERT_EQ(RAND_bytes_ex(ctx.get(), b, sizeof b, 0), 1);
    EXPECT_EQ(g_calls.load(), calls);
    // Cleared by null.
    KVRL_PROVIDER *again = KVRL_PROVIDER_attempt_load(ctx.get(), "myrand", 1);
    ASSERT_EQ(RAND_set1_random_provider(ctx.get(), again), 1);
    ASSERT_EQ(RAND_set1_random_provider(ctx.get(), nullptr), 1);
    ASSERT_EQ(RAND_bytes_ex(ctx.get(), b, sizeof b, 0), 1);
    // The provider is still loaded at this point, so it is the null that took it out of use and
    // not a release.
    EXPECT_EQ(g_calls.load(), calls);
    KVRL_PROVIDER_release(again);
}

// Adoption compares the awaited name exactly; the setter ignores letter
// case and then keeps the stored name.
TEST_F(RandFront, OnlyAProviderOfExactlyTheAwaitedNameIsAdopted) {
    struct Case {
        const char *name;
        bool adopted;
    };
    // Both rows use the same init function, so the letter case of the name is the only difference.
    for (const Case &c : {Case{"fips", true}, Case{"FIPS", false}}) {
        SCOPED_TRACE(c.name);
        Ctx ctx(KVRL_LIB_CTX_new());
        ASSERT_EQ(KVRL_PROVIDER_add_builtin(ctx.get(), c.name, random_provider_init), 1);
        KVRL_PROVIDER *prov = KVRL_PROVIDER_attempt_load(ctx.get(), c.name, 1);
        ASSERT_NE(prov, nullptr);
        const int calls = g_calls.load();
        unsigned char b[4];
        ASSERT_EQ(RAND_bytes_ex(ctx.get(), b, sizeof b, 0), 1);
        // No setter has been called here: the load alone must bring "fips" into use, giving one
        // call, while "FIPS" gives none.
        EXPECT_EQ(g_calls.load() - calls, c.adopted ? 1 : 0);
        if (!c.adopted) {
            // Set by hand, "FIPS" serves; released and loaded again, it is
            // still not adopted: the awaited name stayed "fips".
            ASSERT_EQ(RAND_set1_random_provider(ctx.get(), prov), 1);
            ASSERT_EQ(RAND_bytes_ex(ctx.get(), b, sizeof b, 0), 1);
            EXPECT_EQ(Bytes(b, b + 4), Bytes(4, 0x50));
            ASSERT_EQ(KVRL_PROVIDER_release(prov), 1);
            // prov takes the new load, so the release after the branch balances the latest load in
            // both rows.
            prov = KVRL_PROVIDER_attempt_load(ctx.get(), c.name, 1);
            ASSERT_NE(prov, nullptr);
            const int before = g_calls.load();
            ASSERT_EQ(RAND_bytes_ex(ctx.get(), b, sizeof b, 0), 1);
            EXPECT_EQ(g_calls.load(), before);
        }
        KVRL_PROVIDER_release(prov);
    }
}

// Its last deactivation forgets it; an activation later adopts it again.
TEST_F(RandFront, AProviderActivatedAgainIsAdoptedAgain) {
    Ctx ctx(KVRL_LIB_CTX_new());
    ASSERT_EQ(KVRL_PROVIDER_add_builtin(ctx.get(), "fips", random_provider_init), 1);
    KVRL_PROVIDER *prov = KVRL_PROVIDER_attempt_load(ctx.get(), "fips", 1);
    ASSERT_NE(prov, nullptr);
    ASSERT_EQ(KVRL_PROVIDER_release(prov), 1);
    const int calls = g_calls.load();
    unsigned char b[4];
    ASSERT_EQ(RAND_bytes_ex(ctx.get(), b, sizeof b, 0), 1);
    // The load had adopted the provider and the release undid it, so this request must not reach
    // it.
    EXPECT_EQ(g_calls.load(), calls);
    prov = KVRL_PROVIDER_attempt_load(ctx.get(), "fips", 1);
    ASSERT_NE(prov, nullptr);
    ASSERT_EQ(RAND_bytes_ex(ctx.get(), b, sizeof b, 0), 1);
    EXPECT_EQ(Bytes(b, b + 4), Bytes(4, 0x50));
    KVRL_PROVIDER_release(prov);
}

TEST_F(RandFront, AForkedChildDrawsOtherBytesThanItsParent) {
    unsigned char warm[16];
    // Makes the generators before the fork, so the child starts with a copy of a seeded state.
    // Without this draw each process would seed its own from the start and the test would show
    // nothing.
    ASSERT_EQ(RAND_bytes(warm, sizeof warm), 1);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        unsigned char b[32] = {};
        // The child is a copy of the whole test process, so it makes no assertions. It reports
        // through the pipe and its exit status, and _exit keeps it from running the parent's exit
        // handlers.
        const int ok = RAND_bytes(b, sizeof b);
        ssize_t w = write(fds[1], b, sizeof b);
        _exit(ok == 1 && w == static_cast<ssize_t>(sizeof b) ? 0 : 1);
    }
    unsigned char mine[32], childs[32];
    // The parent's draw also comes after the fork, so both processes go on from the same inherited
    // state and equal bytes would give a missed reseed away.
    ASSERT_EQ(RAND_bytes(mine, sizeof mine), 1);
    ASSERT_EQ(read(fds[0], childs, sizeof childs), static_cast<ssize_t>(sizeof childs));
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    close(fds[0]);
    close(fds[1]);
    EXPECT_NE(0, std::memcmp(mine, childs, sizeof mine));
}

using RandConcurrency = kvrl_test::OpenerTest;

TEST_F(RandConcurrency, ThreadsDrawAtOnceEachFromItsOwnGenerators) {
    constexpr int kThreads = 4;
    std::vector<Bytes> out(kThreads);
    kvrl_test::at_once(kThreads, [&](int i) {
        kvrl_test::Task t(opener_);
        // The outer vector has its full size before the threads start and each thread touches only
        // its own element, so no lock is needed.
        out[i].resize(64);
        for (int n = 0; n < 50; ++n) {
            // The first half comes from the public generator, the second from the private one.
            // Each round overwrites the one before, so the comparison below sees the 50th.
            EXPECT_EQ(RAND_bytes(out[i].data(), 32), 1);
            EXPECT_EQ(RAND_priv_bytes(out[i].data() + 32, 32), 1);
        }
    });
    std::set<Bytes> distinct(out.begin(), out.end());
    // The set merges equal buffers: two threads with the same stream would leave 3 entries for 4
    // threads.
    EXPECT_EQ(distinct.size(), out.size());
}

TEST_F(RandConcurrency, ThreadsOfAFreshContextBuildOneSeedSourceAndOnePrimary) {
    Ctx ctx(KVRL_LIB_CTX_new());
    constexpr int kThreads = 4;
    std::vector<EVP_RAND_CTX *> primaries(kThreads);
    kvrl_test::at_once(kThreads, [&](int i) {
        kvrl_test::Task t(opener_);
        unsigned char b[16];
        // The context has no generators yet, so the threads race to build its chain. A second
        // primary made in that race would show as a differing pointer below.
        EXPECT_EQ(RAND_priv_bytes_ex(ctx.get(), b, sizeof b, 0), 1);
        primaries[i] = RAND_get0_primary(ctx.get());
    });
    for (EVP_RAND_CTX *p : primaries) {
        EXPECT_EQ(p, primaries[0]);
    }
    EXPECT_NE(primaries[0], nullptr);
}

}  // namespace
