// The random front end: each library context's chain of generators (the
// seed source, the primary, and per thread a public and a private
// generator), the exported byte calls, the type setters and the random
// provider.
//
// The seed and primary fields are read and stored under the record's
// lock; creation happens outside it, and a task that loses the race frees
// its own generator and takes the winner's.  The per-thread generators
// live in the task's slots for the context and have no lock: only their
// task uses them.
#include <kovrel/async.h>
#include <kovrel/conf.h>
#include <kovrel/err.h>
#include <kovrel/evp.h>
#include <kovrel/provider.h>
#include <kovrel/rand.h>

#include "internal/conf.h"
#include "internal/err.h"
#include "internal/evp.h"
#include "internal/lib_ctx.h"
#include "internal/mem.h"
#include "internal/opener_data.h"
#include "internal/provider.h"
#include "internal/rand.h"
#include "internal/threads.h"

#include <atomic>
#include <cstring>

namespace {

// These names apply while the matching field of RandCtxData is null, so a null setting means the
// default rather than an error.
constexpr const char *kDefaultRng = "CTR-DRBG";
constexpr const char *kDefaultCipher = "AES-256-CTR";
constexpr const char *kDefaultSeed = "SEED-SRC";

// The primary is told to reseed after 256 requests or one hour, a per-thread generator after 65536
// requests or seven minutes.
constexpr unsigned int kPrimaryReseedRequests = 256;
constexpr uint64_t kPrimaryReseedSeconds = 3600;
constexpr unsigned int kThreadReseedRequests = 65536;
constexpr uint64_t kThreadReseedSeconds = 420;

// One record per library context. The strings are owned copies, replaced through set_string and
// released in kvrl_rand_ctx_free.
struct RandCtxData {
    CRYPTO_LOCK *lock;
    EVP_RAND_CTX *seed;
    EVP_RAND_CTX *primary;
    KVRL_PROVIDER *random_provider;  // borrowed: forgotten when it is deactivated
    // The name a provider must have to be adopted on its own. It starts as "fips" and can be set
    // before that provider is loaded; null means that no provider is adopted.
    char *random_provider_name;
    char *rng_name;
    char *rng_cipher;
    char *rng_digest;
    char *rng_propq;
    char *seed_name;
    char *seed_propq;
    // 0 or 1 is an explicit choice; another value, such as the initial -1, lets strict_of decide
    // from the seed source's name.
    int seed_strict;
};

// A seed construction in progress on this task (its list in the task's
// slot for the context): the guard against building the seed source from
// inside its own construction.
struct SeedConstruction {
    // The async job doing the construction, or null outside a job. Jobs can share a thread, so the
    // thread's slot alone would not tell a nested call from another job's work.
    void *job;
    SeedConstruction *next;
};

// Gives null when the context has no random data, which callers must test before they touch the
// lock or the settings.
RandCtxData *data_of(KVRL_LIB_CTX *ctx) {
    return static_cast<RandCtxData *>(kvrl_lib_ctx_get_data(ctx, KVRL_LIB_CTX_DRBG_INDEX));
}

void free_string(char *&s) {
    KVRL_FREE(s);
    s = nullptr;
}

// Replaces a setting by a copy of value (null: the default); false when
// the copy fails.
[[nodiscard]] bool set_string(char *&slot, const char *value) {
    char *copy = nullptr;
    // The copy is made before the old string is freed, so a failed allocation leaves the previous
    // setting in force.
    if (value != nullptr && (copy = KOVREL_str_clone(value, __FILE__, __LINE__)) == nullptr) {
        return false;
    }
    KVRL_FREE(slot);
    slot = copy;
    return true;
}

// Two nulls do not count as equal: an unset name matches nothing.
bool names_equal(const char *a, const char *b) {
    return a != nullptr && b != nullptr && KOVREL_str_compare_nocase(a, b) == 0;
}

// The random layer's start-up: its run-once word, the recorded result of
// the initialiser and whether the layer is initialised.
struct rand_init_state {
    CRYPTO_ONCE_WORD once;
    int once_result;
    int initialised;
};
KVRL_OPENER_DATA kvrl::OpenerVar<rand_init_state> g_rand_init;

}  // namespace

void rand_init_once() {
    // The result is kept because the run-once call runs this a single time; later callers learn of
    // a failed pool start from once_result.
    g_rand_init->once_result = kvrl_rand_pool_init();
    if (g_rand_init->once_result) {
        g_rand_init->initialised = 1;
    }
}

namespace {

// Makes and instantiates a generator of the configured type under parent, which may be null when
// no seed source is available. The caller owns the result. A failure returns null, with the new
// context freed if it had been made.
EVP_RAND_CTX *rand_new_drbg(KVRL_LIB_CTX *libctx, EVP_RAND_CTX *parent, unsigned int reseed_requests,
                            uint64_t reseed_seconds) {
    RandCtxData *d = data_of(libctx);
    if (d == nullptr) {
        return nullptr;
    }
    EVP_RAND *rand = EVP_RAND_fetch(libctx, d->rng_name != nullptr ? d->rng_name : kDefaultRng, d->rng_propq);
    if (rand == nullptr) {
        KVRL_RAISE(ERR_LIB_RAND, RAND_R_UNABLE_TO_FETCH_DRBG);
        return nullptr;
    }
    EVP_RAND_CTX *ctx = EVP_RAND_CTX_new(rand, parent);
    EVP_RAND_free(rand);
    if (ctx == nullptr) {
        KVRL_RAISE(ERR_LIB_RAND, RAND_R_UNABLE_TO_CREATE_DRBG);
        return nullptr;
    }
    // The configured type may not use a cipher or a MAC, so those parameters are passed only if
    // the generator lists them as settable.
    const KVRL_PARAM *settable = EVP_RAND_CTX_settable_params(ctx);
    auto can = [settable](const char *key) { return KVRL_PARAM_find_const(settable, key) != nullptr; };
    // Exactly large enough: up to seven parameters (cipher, digest, properties, mac,
    // use_derivation_function and the two reseed limits) plus the end marker. Another parameter
    // needs a larger array.
    KVRL_PARAM params[8];
    size_t n = 0;
    int use_df = 1;
    if (can("cipher")) {
        params[n++] = KVRL_PARAM_make_utf8_string(
            "cipher", const_cast<char *>(d->rng_cipher != nullptr ? d->rng_cipher : kDefaultCipher), 0);
    }
    // Unlike the cipher, the digest has no default here and is passed only when one was
    // configured.
    if (d->rng_digest != nullptr && can("digest")) {
        params[n++] = KVRL_PARAM_make_utf8_string("digest", d->rng_digest, 0);
    }
    if (d->rng_propq != nullptr) {
        params[n++] = KVRL_PARAM_make_utf8_string("properties", d->rng_propq, 0);
    }
    if (can("mac")) {
        params[n++] = KVRL_PARAM_make_utf8_string("mac", const_cast<char *>("HMAC"), 0);
    }
    if (can("use_derivation_function")) {
        params[n++] = KVRL_PARAM_make_int("use_derivation_function", &use_df);
    }
    // The parameters refer to the function's own arguments and locals by address, so they must be
    // consumed by the instantiate call below before this function returns.
    params[n++] = KVRL_PARAM_make_uint("reseed_requests", &reseed_requests);
    params[n++] = KVRL_PARAM_make_uint64("reseed_time_interval", &reseed_seconds);
    params[n] = KVRL_PARAM_make_end();
    if (!EVP_RAND_instantiate(ctx, 0, 0, nullptr, 0, params)) {
        KVRL_RAISE(ERR_LIB_RAND, RAND_R_ERROR_INSTANTIATING_DRBG);
        EVP_RAND_CTX_free(ctx);
        return nullptr;
    }
    return ctx;
}

// Adds mine to the front of the thread's list of constructions. It refuses when the same job is
// already on the list, since fetching or instantiating the seed source may itself ask for random
// bytes and would otherwise recurse without end.
[[nodiscard]] bool rand_seed_construction_begin(KVRL_LIB_CTX *ctx, SeedConstruction *mine) {
    auto *head = static_cast<SeedConstruction *>(kvrl_thread_slot_get(KVRL_SLOT_SEED_SOURCE, ctx));
    for (SeedConstruction *c = head; c != nullptr; c = c->next) {
        if (c->job == mine->job) {
            KVRL_RAISE(ERR_LIB_RAND, RAND_R_ERROR_INSTANTIATING_DRBG);
            return false;
        }
    }
    mine->next = head;
    if (!kvrl_thread_slot_set(KVRL_SLOT_SEED_SOURCE, ctx, mine)) {
        KVRL_RAISE(ERR_LIB_RAND, ERR_R_INTERNAL_ERROR);
        return false;
    }
    return true;
}

// Takes mine off the list. The node lives on the stack of rand_new_seed, so it must be unlinked
// before that function returns.
[[nodiscard]] bool rand_seed_construction_end(KVRL_LIB_CTX *ctx, SeedConstruction *mine) {
    auto *head = static_cast<SeedConstruction *>(kvrl_thread_slot_get(KVRL_SLOT_SEED_SOURCE, ctx));
    if (head == mine) {
        if (!kvrl_thread_slot_set(KVRL_SLOT_SEED_SOURCE, ctx, mine->next)) {
            KVRL_RAISE(ERR_LIB_RAND, ERR_R_INTERNAL_ERROR);
            return false;
        }
        return true;
    }
    // Jobs need not finish in the order they started. If job A pauses and job B begins, the list
    // is B, A; when A finishes first, its node is unlinked from behind B.
    for (SeedConstruction *c = head; c != nullptr; c = c->next) {
        if (c->next == mine) {
            c->next = mine->next;
            return true;
        }
    }
    KVRL_RAISE(ERR_LIB_RAND, ERR_R_INTERNAL_ERROR);
    return false;
}

// An explicit 0 or 1 wins. Otherwise only a seed source named JITTER, in any letter case, counts
// as strict; with no name set the default SEED-SRC gives 0.
int strict_of(RandCtxData *d) {
    if (d == nullptr) {
        return 0;
    }
    if (d->seed_strict == 0 || d->seed_strict == 1) {
        return d->seed_strict;
    }
    return names_equal(d->seed_name != nullptr ? d->seed_name : kDefaultSeed, "JITTER") ? 1 : 0;
}

// Returns the context's seed source, building it on first use. The pointer is borrowed from the
// record, so callers must not free it. Null may come without an error raised, which
// rand_get0_primary relies on.
EVP_RAND_CTX *rand_new_seed(KVRL_LIB_CTX *libctx, RandCtxData *d) {
    {
        CRYPTO_lock_shared(d->lock);
        EVP_RAND_CTX *s = d->seed;
        CRYPTO_lock_leave(d->lock);
        if (s != nullptr) {
            return s;
        }
    }
    SeedConstruction mine{ASYNC_get_current_job(), nullptr};
    if (!rand_seed_construction_begin(libctx, &mine)) {
        return nullptr;
    }
    // A missing default source is tolerated unless strictness was asked for. A source that was
    // named explicitly must exist, so its absence is reported.
    const bool silent = d->seed_name == nullptr && strict_of(d) != 1;
    EVP_RAND *rand = kvrl::err::quietly(
        [&] { return EVP_RAND_fetch(libctx, d->seed_name != nullptr ? d->seed_name : kDefaultSeed, d->seed_propq); });
    EVP_RAND_CTX *ctx = nullptr;
    if (rand == nullptr) {
        if (!silent) {
            KVRL_RAISE(ERR_LIB_RAND, RAND_R_UNABLE_TO_FETCH_DRBG);
        }
    } else {
        // The seed source is the root of the chain and has no parent.
        ctx = EVP_RAND_CTX_new(rand, nullptr);
        EVP_RAND_free(rand);
        if (ctx == nullptr) {
            KVRL_RAISE(ERR_LIB_RAND, RAND_R_UNABLE_TO_CREATE_DRBG);
        } else if (!EVP_RAND_instantiate(ctx, 0, 0, nullptr, 0, nullptr)) {
            KVRL_RAISE(ERR_LIB_RAND, RAND_R_ERROR_INSTANTIATING_DRBG);
            EVP_RAND_CTX_free(ctx);
            ctx = nullptr;
        }
    }
    // The list entry is removed on success and failure alike, before the result is looked at;
    // otherwise the next attempt by this job would be taken for a nested one.
    if (!rand_seed_construction_end(libctx, &mine)) {
        EVP_RAND_CTX_free(ctx);
        return nullptr;
    }
    if (ctx == nullptr) {
        return nullptr;
    }
    if (!CRYPTO_lock_exclusive(d->lock)) {
        EVP_RAND_CTX_free(ctx);
        return nullptr;
    }
    // Another task may have stored a source since the first look. Only an empty field is filled;
    // ctx is nulled once the record owns it, so the free after the lock releases just a losing
    // copy.
    if (d->seed == nullptr) {
        d->seed = ctx;
        ctx = nullptr;
    }
    EVP_RAND_CTX *stored = d->seed;
    CRYPTO_lock_leave(d->lock);
    EVP_RAND_CTX_free(ctx);
    return stored;
}

// Returns the shared primary generator, borrowed from the record and made on first use. A null d,
// as from a context without random data, gives null.
EVP_RAND_CTX *rand_get0_primary(KVRL_LIB_CTX *libctx, RandCtxData *d) {
    if (d == nullptr) {
        return nullptr;
    }
    CRYPTO_lock_shared(d->lock);
    EVP_RAND_CTX *p = d->primary;
    CRYPTO_lock_leave(d->lock);
    if (p != nullptr) {
        return p;
    }
    kvrl::err::Mark mark;
    EVP_RAND_CTX *seed = rand_new_seed(libctx, d);
    // The mark separates two kinds of null seed. With an error raised the primary is refused and
    // the error kept; without one the primary is made with a null parent and has to find its
    // entropy by other means.
    if (seed == nullptr && mark.count() > 0) {
        mark.keep();
        return nullptr;
    }
    mark.unwind();
    EVP_RAND_CTX *primary = rand_new_drbg(libctx, seed, kPrimaryReseedRequests, kPrimaryReseedSeconds);
    if (primary == nullptr) {
        return nullptr;
    }
    // Generators of many threads have this one as their parent, so it needs its own locking,
    // switched on before the pointer is published. The per-thread generators get none.
    if (!EVP_RAND_enable_locking(primary)) {
        // Raised under the envelope library, whose table has no text of its own
        // for it: the reason is the random library's.
        KVRL_RAISE(ERR_LIB_EVP, RAND_R_UNABLE_TO_ENABLE_LOCKING);
        EVP_RAND_CTX_free(primary);
        return nullptr;
    }
    if (!CRYPTO_lock_exclusive(d->lock)) {
        EVP_RAND_CTX_free(primary);
        return nullptr;
    }
    if (d->primary == nullptr) {
        d->primary = primary;
        primary = nullptr;
    }
    p = d->primary;
    CRYPTO_lock_leave(d->lock);
    EVP_RAND_CTX_free(primary);
    return p;
}

// Run when a thread stops, with the context as its argument. Each slot is emptied before its
// generator is freed, so no stale pointer can be found there during the free.
void rand_thread_stop(void *arg) {
    auto *ctx = static_cast<KVRL_LIB_CTX *>(arg);
    if (data_of(ctx) == nullptr) {
        return;
    }
    for (int slot : {KVRL_SLOT_RAND_PUBLIC, KVRL_SLOT_RAND_PRIVATE}) {
        auto *g = static_cast<EVP_RAND_CTX *>(kvrl_thread_slot_get(slot, ctx));
        (void)kvrl_thread_slot_set(slot, ctx, nullptr);
        EVP_RAND_CTX_free(g);
    }
}

// The calling thread's generator of the context in slot, made on first
// use; other is the slot of its sibling.  A refusal is recorded under
// func, the public or private getter that asked.
EVP_RAND_CTX *get0_local(KVRL_LIB_CTX *libctx, RandCtxData *d, int slot, int other, const char *func) {
    KVRL_LIB_CTX *ctx = kvrl_lib_ctx_get_concrete(libctx);
    if (ctx == nullptr || d == nullptr) {
        return nullptr;
    }
    if (auto *g = static_cast<EVP_RAND_CTX *>(kvrl_thread_slot_get(slot, ctx))) {
        return g;
    }
    // The primary must exist first, because it is the parent of the new generator. Public and
    // private generators are siblings under it, and neither feeds the other.
    EVP_RAND_CTX *primary = rand_get0_primary(ctx, d);
    if (primary == nullptr) {
        return nullptr;
    }
    // An empty sibling slot means this is the thread's first generator of the context, so the stop
    // handler is added now. If the public one came first, the private one finds it here and adds
    // no second handler.
    if (kvrl_thread_slot_get(other, ctx) == nullptr && !kvrl_thread_add_stop_handler(ctx, ctx, rand_thread_stop)) {
        return nullptr;
    }
    EVP_RAND_CTX *g = rand_new_drbg(ctx, primary, kThreadReseedRequests, kThreadReseedSeconds);
    // The slot is what owns the generator. If it cannot be stored, nothing would free it at thread
    // stop, so it is freed here and the request fails.
    if (g != nullptr && !kvrl_thread_slot_set(slot, ctx, g)) {
        EVP_RAND_CTX_free(g);
        kvrl_err_raise(ERR_LIB_RAND, ERR_R_INTERNAL_ERROR, __FILE__, __LINE__, func, nullptr);
        return nullptr;
    }
    return g;
}

EVP_RAND_CTX *rand_get0_public(KVRL_LIB_CTX *libctx, RandCtxData *d) {
    return get0_local(libctx, d, KVRL_SLOT_RAND_PUBLIC, KVRL_SLOT_RAND_PRIVATE, __func__);
}

EVP_RAND_CTX *rand_get0_private(KVRL_LIB_CTX *libctx, RandCtxData *d) {
    return get0_local(libctx, d, KVRL_SLOT_RAND_PRIVATE, KVRL_SLOT_RAND_PUBLIC, __func__);
}

// Installs a caller's generator for this thread only. On success the slot owns rand and the
// previous generator is freed; on failure nothing is freed and rand still belongs to the caller. A
// null rand empties the slot, and the next request makes a new generator.
int set0_local(KVRL_LIB_CTX *libctx, int slot, int other, EVP_RAND_CTX *rand) {
    KVRL_LIB_CTX *ctx = kvrl_lib_ctx_get_concrete(libctx);
    if (data_of(ctx) == nullptr) {
        return 0;
    }
    auto *old = static_cast<EVP_RAND_CTX *>(kvrl_thread_slot_get(slot, ctx));
    // The thread's first generator of the context, installed here rather
    // than made: the stop handler that frees the thread's generators
    // comes with it.  (A stop handler run twice finds empty slots.)
    if (rand != nullptr && old == nullptr && kvrl_thread_slot_get(other, ctx) == nullptr &&
        !kvrl_thread_add_stop_handler(ctx, ctx, rand_thread_stop)) {
        return 0;
    }
    const int r = kvrl_thread_slot_set(slot, ctx, rand);
    if (r > 0) {
        EVP_RAND_CTX_free(old);
    }
    return r;
}

// Common path of the exported byte calls: which is 0 for the public generator and anything else
// for the private one. The result of the provider or the generator is passed on unchanged.
int bytes(KVRL_LIB_CTX *libctx, int which, unsigned char *buf, size_t num, unsigned int strength) {
    // The context resolved once: the default one is the task's own.
    KVRL_LIB_CTX *ctx = kvrl_lib_ctx_get_concrete(libctx);
    RandCtxData *d = data_of(ctx);
    if (d == nullptr) {
        return 0;
    }
    // An installed random provider answers the request itself and the chain is not used or even
    // built. The acquire load pairs with the release store in store_random_provider, so this path
    // takes no lock.
    if (KVRL_PROVIDER *prov = std::atomic_ref<KVRL_PROVIDER *>(d->random_provider).load(std::memory_order_acquire)) {
        return kvrl_provider_random_bytes(prov, which, buf, num, strength);
    }
    // After the first request of the task: one slot read, then the
    // generator.
    const int slot = which == 0 ? KVRL_SLOT_RAND_PUBLIC : KVRL_SLOT_RAND_PRIVATE;
    auto *rand = static_cast<EVP_RAND_CTX *>(kvrl_thread_slot_get(slot, ctx));
    if (rand == nullptr) {
        rand = which == 0 ? rand_get0_public(ctx, d) : rand_get0_private(ctx, d);
    }
    if (rand == nullptr) {
        return 0;
    }
    return EVP_RAND_generate(rand, buf, num, strength, 0, nullptr, 0);
}

// The random provider is a borrowed pointer: the provider core forgets it
// when the provider is deactivated.
void store_random_provider(RandCtxData *d, KVRL_PROVIDER *prov) {
    // Called with the record's lock held, which orders the writers among themselves. The store is
    // still atomic because bytes() reads the field without that lock.
    std::atomic_ref<KVRL_PROVIDER *>(d->random_provider).store(prov, std::memory_order_release);
}

}  // namespace

void *kvrl_rand_ctx_new(void) {
    auto *d = static_cast<RandCtxData *>(KVRL_ZALLOC(sizeof(RandCtxData)));
    if (d == nullptr) {
        return nullptr;
    }
    // The record starts zeroed, and 0 would read as an explicit "not strict", so the unset state
    // has to be written.
    d->seed_strict = -1;
    // Locks and thread-local slots need the base stage.
    (void)KOVREL_init_crypto(KOVREL_INITOPT_BASE_ONLY, nullptr);
    d->random_provider_name = KOVREL_str_clone("fips", __FILE__, __LINE__);
    d->lock = CRYPTO_lock_create();
    // Either allocation can fail. The normal free function handles the half-built record, whose
    // remaining fields are still null.
    if (d->random_provider_name == nullptr || d->lock == nullptr) {
        kvrl_rand_ctx_free(d);
        return nullptr;
    }
    return d;
}

void kvrl_rand_cleanup(void) {
    kvrl_rand_pool_cleanup();
    kvrl_lib_ctx_default_free_rand();
    g_rand_init->initialised = 0;
}

void kvrl_rand_ctx_free(void *data) {
    auto *d = static_cast<RandCtxData *>(data);
    if (d == nullptr) {
        return;
    }
    // No other task may be using the record by now, as the lock goes first. The primary is freed
    // before the seed source that was given to it as parent.
    CRYPTO_lock_destroy(d->lock);
    EVP_RAND_CTX_free(d->primary);
    EVP_RAND_CTX_free(d->seed);
    for (char **s : {&d->random_provider_name, &d->rng_name, &d->rng_cipher, &d->rng_digest, &d->rng_propq,
                     &d->seed_name, &d->seed_propq}) {
        free_string(*s);
    }
    KVRL_FREE(d);
}

EVP_RAND_CTX *rand_get0_seed(KVRL_LIB_CTX *libctx) {
    KVRL_LIB_CTX *ctx = kvrl_lib_ctx_get_concrete(libctx);
    RandCtxData *d = data_of(ctx);
    return d != nullptr ? rand_new_seed(ctx, d) : nullptr;
}

// Unlike rand_get0_seed this never builds the source: null means there is none yet, no random data
// or no lock.
EVP_RAND_CTX *rand_peek_seed(KVRL_LIB_CTX *libctx) {
    RandCtxData *d = data_of(libctx);
    if (d == nullptr) {
        return nullptr;
    }
    if (!CRYPTO_lock_shared(d->lock)) {
        return nullptr;
    }
    EVP_RAND_CTX *s = d->seed;
    CRYPTO_lock_leave(d->lock);
    return s;
}

int rand_seed_is_strict(KVRL_LIB_CTX *libctx) { return strict_of(data_of(libctx)); }

// Offers a provider to the context. It is taken only if none is installed and its name is the
// configured one; a provider that is passed over still returns 1, since that is no error.
int kvrl_rand_adopt_random_provider(KVRL_LIB_CTX *libctx, KVRL_PROVIDER *provider) {
    RandCtxData *d = data_of(libctx);
    if (d == nullptr) {
        return 0;
    }
    // Adoption compares the name exactly; only RAND_set1_random_provider
    // ignores letter case.
    const char *name = KVRL_PROVIDER_get0_name(provider);
    CRYPTO_lock_exclusive(d->lock);
    if (d->random_provider_name != nullptr && d->random_provider == nullptr && name != nullptr &&
        std::strcmp(d->random_provider_name, name) == 0) {
        store_random_provider(d, provider);
    }
    CRYPTO_lock_leave(d->lock);
    return 1;
}

int kvrl_rand_forget_random_provider(KVRL_LIB_CTX *libctx, KVRL_PROVIDER *provider) {
    RandCtxData *d = data_of(libctx);
    if (d == nullptr) {
        return 0;
    }
    CRYPTO_lock_exclusive(d->lock);
    // Clears the field only for the provider that is installed, so the loss of another one changes
    // nothing. The name stays, which lets a provider of that name be adopted again later.
    if (d->random_provider == provider) {
        store_random_provider(d, nullptr);
    }
    CRYPTO_lock_leave(d->lock);
    return 1;
}

extern "C" {

int RAND_bytes_ex(KVRL_LIB_CTX *ctx, unsigned char *buf, size_t num, unsigned int strength) {
    return bytes(ctx, 0, buf, num, strength);
}

int RAND_priv_bytes_ex(KVRL_LIB_CTX *ctx, unsigned char *buf, size_t num, unsigned int strength) {
    return bytes(ctx, 1, buf, num, strength);
}

int RAND_bytes(unsigned char *buf, int num) {
    // A negative count is refused before the cast, which would turn -1 into the largest size_t.
    return num < 0 ? 0 : RAND_bytes_ex(nullptr, buf, static_cast<size_t>(num), 0);
}

int RAND_priv_bytes(unsigned char *buf, int num) {
    return num < 0 ? 0 : RAND_priv_bytes_ex(nullptr, buf, static_cast<size_t>(num), 0);
}

EVP_RAND_CTX *RAND_get0_primary(KVRL_LIB_CTX *ctx) {
    KVRL_LIB_CTX *c = kvrl_lib_ctx_get_concrete(ctx);
    return rand_get0_primary(c, data_of(c));
}

EVP_RAND_CTX *RAND_get0_public(KVRL_LIB_CTX *ctx) {
    KVRL_LIB_CTX *c = kvrl_lib_ctx_get_concrete(ctx);
    return rand_get0_public(c, data_of(c));
}

EVP_RAND_CTX *RAND_get0_private(KVRL_LIB_CTX *ctx) {
    KVRL_LIB_CTX *c = kvrl_lib_ctx_get_concrete(ctx);
    return rand_get0_private(c, data_of(c));
}

int RAND_set0_public(KVRL_LIB_CTX *ctx, EVP_RAND_CTX *rand) {
    return set0_local(ctx, KVRL_SLOT_RAND_PUBLIC, KVRL_SLOT_RAND_PRIVATE, rand);
}

int RAND_set0_private(KVRL_LIB_CTX *ctx, EVP_RAND_CTX *rand) {
    return set0_local(ctx, KVRL_SLOT_RAND_PRIVATE, KVRL_SLOT_RAND_PUBLIC, rand);
}

int RAND_set1_random_provider(KVRL_LIB_CTX *ctx, KVRL_PROVIDER *prov) {
    RandCtxData *d = data_of(ctx);
    if (d == nullptr) {
        return 0;
    }
    // Null removes the name along with the provider. If the name stayed, the next provider bearing
    // it would be adopted again.
    if (prov == nullptr) {
        CRYPTO_lock_exclusive(d->lock);
        free_string(d->random_provider_name);
        store_random_provider(d, nullptr);
        CRYPTO_lock_leave(d->lock);
        return 1;
    }
    CRYPTO_lock_shared(d->lock);
    const bool same = d->random_provider == prov;
    CRYPTO_lock_leave(d->lock);
    if (same) {
        return 1;
    }
    const char *name = KVRL_PROVIDER_get0_name(prov);
    CRYPTO_lock_exclusive(d->lock);
    // The name is copied only when it differs. If that copy fails, the old name and the old
    // provider both stay, so the two fields do not drift apart.
    const bool renamed = names_equal(d->random_provider_name, name) || set_string(d->random_provider_name, name);
    if (renamed) {
        store_random_provider(d, prov);
    }
    CRYPTO_lock_leave(d->lock);
    return renamed ? 1 : 0;
}

int RAND_set_DRBG_type(KVRL_LIB_CTX *ctx, const char *drbg, const char *propq, const char *cipher, const char *digest) {
    RandCtxData *d = data_of(ctx);
    if (d == nullptr) {
        return 0;
    }
    // Refused once the primary exists, because it has already been built from the old settings.
    // Null arguments put the defaults back, so a null drbg selects CTR-DRBG again.
    if (d->primary != nullptr) {
        KVRL_RAISE(ERR_LIB_RAND, RAND_R_ALREADY_INSTANTIATED);
        return 0;
    }
    return set_string(d->rng_name, drbg) && set_string(d->rng_propq, propq) && set_string(d->rng_cipher, cipher) &&
                   set_string(d->rng_digest, digest)
               ? 1
               : 0;
}

int RAND_set_seed_source_type(KVRL_LIB_CTX *ctx, const char *seed, const char *propq) {
    RandCtxData *d = data_of(ctx);
    if (d == nullptr) {
        return 0;
    }
    // The same rule for the seed source: its name and properties are read when it is built, so a
    // later change would have no effect on it.
    if (d->seed != nullptr) {
        KVRL_RAISE(ERR_LIB_RAND, RAND_R_ALREADY_INSTANTIATED);
        return 0;
    }
    return set_string(d->seed_name, seed) && set_string(d->seed_propq, propq) ? 1 : 0;
}

// Mixes buf into the default context's primary, creating that generator if needed. The outcome is
// dropped, as there is no return value; RAND_poll is the call that reports it.
void RAND_seed(const void *buf, int num) {
    EVP_RAND_CTX *primary = RAND_get0_primary(nullptr);
    if (primary != nullptr && num > 0) {
        (void)EVP_RAND_reseed(primary, 0, nullptr, 0, static_cast<const unsigned char *>(buf),
                              static_cast<size_t>(num));
    }
}

// The double is ignored, so a caller's estimate of the entropy in buf has no effect.
void RAND_add(const void *buf, int num, double) { RAND_seed(buf, num); }

int RAND_poll(void) {
    // Reports what happened: no primary, or a failed reseed, is a failure.
    EVP_RAND_CTX *primary = RAND_get0_primary(nullptr);
    if (primary == nullptr) {
        return 0;
    }
    // A fixed label rather than a secret; with its terminating NUL, sizeof makes it 8 bytes.
    static constexpr unsigned char kSalt[] = "polling";
    return EVP_RAND_reseed(primary, 0, nullptr, 0, kSalt, sizeof kSalt) > 0 ? 1 : 0;
}

// Not a passive query: it builds the primary, and with it the seed source, when they do not exist
// yet.
int RAND_status(void) {
    EVP_RAND_CTX *primary = RAND_get0_primary(nullptr);
    return primary != nullptr && EVP_RAND_get_state(primary) == EVP_RAND_STATE_READY ? 1 : 0;
}

void RAND_keep_random_devices_open(int keep) {
    // The pool must have started before it can take the setting. If its start-up failed, the
    // request is dropped silently.
    if (CRYPTO_once_run(&g_rand_init->once, rand_init_once) && g_rand_init->once_result) {
        kvrl_rand_pool_keep_random_devices_open(keep);
    }
}

}  // extern "C"

namespace {

// Kept in the library context under an index of its own, apart from RandCtxData and its lock.
struct NonceData {
    CRYPTO_LOCK *lock;
    uint32_t counter;
};

}  // namespace

void *kvrl_prov_drbg_nonce_ctx_new(void) {
    auto *n = static_cast<NonceData *>(KVRL_ZALLOC(sizeof(NonceData)));
    if (n != nullptr && (n->lock = CRYPTO_lock_create()) == nullptr) {
        KVRL_FREE(n);
        n = nullptr;
    }
    return n;
}

void kvrl_prov_drbg_nonce_ctx_free(void *data) {
    auto *n = static_cast<NonceData *>(data);
    if (n != nullptr) {
        CRYPTO_lock_destroy(n->lock);
        KVRL_FREE(n);
    }
}

int kvrl_prov_drbg_nonce_next(KVRL_LIB_CTX *libctx, uint32_t *count) {
    auto *n = static_cast<NonceData *>(kvrl_lib_ctx_get_data(libctx, KVRL_LIB_CTX_DRBG_NONCE_INDEX));
    if (n == nullptr) {
        return 0;
    }
    // Incrementing and copying out under one lock gives concurrent callers different numbers. The
    // counter starts at zero, so the first caller gets 1, and it repeats only after wrapping at 32
    // bits.
    CRYPTO_lock_exclusive(n->lock);
    *count = ++n->counter;
    CRYPTO_lock_leave(n->lock);
    return 1;
}

namespace {

// Reads a yes/no value of the random section into *out.
[[nodiscard]] bool random_set_bool(const char *name, const char *value, int *out) {
    // Parsed into a local first, so an unreadable value leaves *out with its earlier setting.
    int on = 0;
    if (!kvrl::conf::kvrl_conf_parse_bool(value, &on)) {
        KVRL_RAISE_DATA(ERR_LIB_CRYPTO, CRYPTO_R_RANDOM_SECTION_ERROR, "name=%s, value=%s", name, value);
        return false;
    }
    *out = on;
    return true;
}

}  // namespace

// The configuration module "random": its section's settings apply to the
// generators made afterwards.
extern "C" int random_conf_init(CONF_IMODULE *md, const CONF *cnf) {
    KVRL_LIB_CTX *libctx = NCONF_get0_libctx(cnf);
    KOVREL_SK *section = NCONF_get_section(cnf, CONF_imodule_get_value(md));
    if (section == nullptr) {
        KVRL_RAISE(ERR_LIB_CRYPTO, CRYPTO_R_RANDOM_SECTION_ERROR);
        return 0;
    }
    RandCtxData *d = data_of(libctx);
    if (d == nullptr) {
        return 0;
    }
    int result = 1;
    // Entries apply in order and the last of a repeated name wins. A failed copy or value stops
    // the loop, and the entries already applied stay in force.
    for (int i = 0; i < KOVREL_sk_count(section); ++i) {
        const auto *v = static_cast<const CONF_VALUE *>(KOVREL_sk_get(section, i));
        char **field = nullptr;
        if (std::strcmp(v->name, "random") == 0) {
            field = &d->rng_name;
        } else if (std::strcmp(v->name, "cipher") == 0) {
            field = &d->rng_cipher;
        } else if (std::strcmp(v->name, "digest") == 0) {
            field = &d->rng_digest;
        } else if (std::strcmp(v->name, "properties") == 0) {
            field = &d->rng_propq;
        } else if (std::strcmp(v->name, "seed") == 0) {
            field = &d->seed_name;
        } else if (std::strcmp(v->name, "seed_properties") == 0) {
            field = &d->seed_propq;
        }
        // The plain string settings share this one path; field is still null for the names that
        // need their own handling below.
        if (field != nullptr) {
            if (!set_string(*field, v->value)) {
                return 0;
            }
        } else if (std::strcmp(v->name, "seed_strict") == 0) {
            if (!random_set_bool(v->name, v->value, &d->seed_strict)) {
                return 0;
            }
        } else if (std::strcmp(v->name, "random_provider") == 0) {
            // The lookup returns a reference that is released again right after the call, because
            // the record only borrows the provider.
            KVRL_PROVIDER *prov = kvrl_provider_find(libctx, v->value, 0);
            if (prov != nullptr) {
                const int ok = RAND_set1_random_provider(libctx, prov);
                kvrl_provider_free(prov);
                if (!ok) {
                    KVRL_RAISE(ERR_LIB_CRYPTO, ERR_R_INTERNAL_ERROR);
                    return 0;
                }
            } else if (!names_equal(d->random_provider_name, v->value) &&
                       !set_string(d->random_provider_name, v->value)) {
                return 0;
            }
        } else {
            KVRL_RAISE_DATA(ERR_LIB_CRYPTO, CRYPTO_R_UNKNOWN_NAME_IN_RANDOM_SECTION, "name=%s, value=%s", v->name,
                            v->value);
            // An unknown name fails the module but does not end the loop, so the remaining entries
            // are still applied and each unknown name raises its own error.
            result = 0;
        }
    }
    return result;
}

// Nothing to undo: the settings belong to the library context's record and are freed with it.
extern "C" void random_conf_deinit(CONF_IMODULE *) {}

extern "C" int kvrl_random_add_conf_module(void) {
    return CONF_module_add("random", random_conf_init, random_conf_deinit);
}
