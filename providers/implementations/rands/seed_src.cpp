// "SEED-SRC": the root of every generator chain, the platform's entropy as
// a random generator.  It keeps no secret state and needs no lock.
#include "rand_tables.h"

#include <kovrel/err.h>

#include "internal/err.h"
#include "internal/handout.h"
#include "internal/mem.h"
#include "internal/param_decode.h"
#include "internal/prov_common.h"
#include "internal/providers.h"
#include "internal/rand.h"

#include <cstring>

namespace {

// The strength the source reports: above every generator's, so that any
// child may seed from it; what a request gets is the platform's entropy
// for the strength it asks (at least its minimum length in bytes).
constexpr unsigned int kStrength = 1024;
// The value reported as max_request. The pools below are sized from the caller's arguments
// instead.
constexpr size_t kMaxRequest = 128;

struct SEED_SRC {
    PROV_CTX *provctx;
    // 0 after creation or uninstantiation, 1 when ready; 2 is answered with the error-state
    // reason.
    int state;
};

SEED_SRC *of(void *v) { return static_cast<SEED_SRC *>(v); }

// 0 when the source is ready, else the reason its caller refuses with.
[[nodiscard]] int unready_reason(const SEED_SRC *s) {
    if (s->state == 1) {
        return 0;
    }
    return s->state == 2 ? PROV_R_IN_ERROR_STATE : PROV_R_NOT_INSTANTIATED;
}

// Refuses a parent, because this source stands at the start of a chain. The memory is zeroed, so
// the new object is not instantiated and generate refuses until seed_instantiate has run.
void *seed_src_new(void *provctx, void *parent, const KVRL_DISPATCH *) {
    if (parent != nullptr) {
        KVRL_RAISE(ERR_LIB_PROV, PROV_R_SEED_SOURCES_MUST_NOT_HAVE_A_PARENT);
        return nullptr;
    }
    auto *s = static_cast<SEED_SRC *>(KVRL_ZALLOC(sizeof(SEED_SRC)));
    if (s != nullptr) {
        s->provctx = static_cast<PROV_CTX *>(provctx);
    }
    return s;
}

void seed_free(void *v) { KVRL_FREE(v); }

// Takes no notice of strength, personalization or parameters, since there is nothing to seed; it
// just marks the source as ready.
int seed_instantiate(void *v, unsigned int, int, const unsigned char *, size_t, const KVRL_PARAM[]) {
    of(v)->state = 1;
    return 1;
}

int seed_uninstantiate(void *v) {
    of(v)->state = 0;
    return 1;
}

int seed_src_generate(void *v, unsigned char *out, size_t out_len, unsigned int strength, int,
                      const unsigned char *adin, size_t adin_len) {
    if (const int reason = unready_reason(of(v)); reason != 0) {
        KVRL_RAISE(ERR_LIB_PROV, reason);
        return 0;
    }
    // Minimum and maximum are both out_len, so a filled pool holds exactly the number of bytes
    // copied out below. The strength is passed on as the entropy wanted.
    RAND_POOL *pool = kvrl_rand_pool_new(static_cast<int>(strength), 1, out_len, out_len);
    if (pool == nullptr) {
        KVRL_RAISE(ERR_LIB_PROV, KVRL_R_RAND_LIB);
        return 0;
    }
    int ok = 0;
    // The additional input is mixed in after the entropy has been gathered, and out is written
    // just when both steps succeed.
    if (kvrl_pool_acquire_entropy(pool) != 0 && kvrl_rand_pool_adin_mix_in(pool, adin, adin_len)) {
        std::memcpy(out, kvrl_rand_pool_buffer(pool), out_len);
        ok = 1;
    }
    // Reached on success and failure alike; the pool still owns its buffer here, as the caller got
    // a copy.
    kvrl_rand_pool_free(pool);
    return ok;
}

// There is no state to refresh, so entropy and additional input are ignored and the call just
// reports whether the source is ready.
int seed_src_reseed(void *v, int, const unsigned char *, size_t, const unsigned char *, size_t) {
    if (const int reason = unready_reason(of(v)); reason != 0) {
        KVRL_RAISE(ERR_LIB_PROV, reason);
        return 0;
    }
    return 1;
}

// The three lock functions do nothing, but report success where they return a value, so a caller
// can treat this source like one that has a lock.
int seed_enable_locking(void *) { return 1; }
int seed_lock(void *) { return 1; }
void seed_unlock(void *) {}

// The keys here and in kGet are two separate lists, so a new parameter has to be added to both.
constexpr KVRL_PARAM kGettable[] = {
    {"state", KVRL_PARAM_SIGNED_INTEGER, nullptr, 4, KVRL_PARAM_UNSET},
    {"strength", KVRL_PARAM_UNSIGNED_INTEGER, nullptr, 4, KVRL_PARAM_UNSET},
    {"max_request", KVRL_PARAM_UNSIGNED_INTEGER, nullptr, 4, KVRL_PARAM_UNSET},
    {nullptr, 0, nullptr, 0, 0},
};

const KVRL_PARAM *seed_gettable(void *, void *) { return kGettable; }

// The decoder hands its callbacks const entries, but a get call has to write into them. Casting
// const away is valid because seed_src_get_ctx_params receives the array as non-const.
KVRL_PARAM *out(const KVRL_PARAM &p) { return const_cast<KVRL_PARAM *>(&p); }

constexpr kvrl::params::Field<SEED_SRC> kGet[] = {
    {"state", [](const KVRL_PARAM &p, SEED_SRC &s) { return KVRL_PARAM_set_int(out(p), s.state) != 0; }},
    {"strength", [](const KVRL_PARAM &p, SEED_SRC &) { return KVRL_PARAM_set_uint(out(p), kStrength) != 0; }},
    {"max_request", [](const KVRL_PARAM &p, SEED_SRC &) { return KVRL_PARAM_set_size_t(out(p), kMaxRequest) != 0; }},
};

// Uses the decoder in the opposite direction: for a key it finds, the callback in kGet writes the
// value into the caller's entry.
int seed_src_get_ctx_params(void *v, KVRL_PARAM params[]) {
    return kvrl::params::decode(params, kGet, *of(v), "seed_src_get_ctx_params_decoder") ? 1 : 0;
}

int seed_verify_zeroization(void *) { return 1; }

// Unlike generate, this hands over the pool's own buffer. The length returned can lie anywhere
// from min_len to max_len, so the caller must use the returned value and later give buffer and
// length to seed_clear_seed.
size_t seed_get_seed(void *v, unsigned char **pout, int entropy, size_t min_len, size_t max_len, int,
                     const unsigned char *adin, size_t adin_len) {
    (void)v;
    RAND_POOL *pool = kvrl_rand_pool_new(entropy, 1, min_len, max_len);
    if (pool == nullptr) {
        KVRL_RAISE(ERR_LIB_PROV, KVRL_R_RAND_LIB);
        return 0;
    }
    if (kvrl_pool_acquire_entropy(pool) == 0 || !kvrl_rand_pool_adin_mix_in(pool, adin, adin_len)) {
        // One reason covers both failures, too little entropy and a failed mix-in. The buffer is
        // still the pool's here, so freeing the pool is enough.
        KVRL_RAISE(ERR_LIB_PROV, PROV_R_ENTROPY_SOURCE_STRENGTH_TOO_WEAK);
        kvrl_rand_pool_free(pool);
        return 0;
    }
    // Read while the pool still holds the buffer, before it is detached.
    const size_t n = kvrl_rand_pool_length(pool);
    *pout = kvrl_rand_pool_detach(pool);
    // Frees the pool alone; the detached buffer now belongs to the caller.
    kvrl_rand_pool_free(pool);
    return n;
}

// Counterpart of seed_get_seed: wipes and releases the buffer, so len must be the length that call
// returned.
void seed_clear_seed(void *, unsigned char *buf, size_t len) {
    CRYPTO_secure_mem_wipe_release(buf, len, __FILE__, __LINE__);
}

}  // namespace

// The get-seed and clear-seed rows belong together, because the seed is given away and has to come
// back for release.
KVRL_DISPATCH_TABLE(kvrl_seed_src_functions, (KVRL_FUNC_RAND_NEWCTX, &seed_src_new),
                    (KVRL_FUNC_RAND_FREECTX, &seed_free), (KVRL_FUNC_RAND_INSTANTIATE, &seed_instantiate),
                    (KVRL_FUNC_RAND_UNINSTANTIATE, &seed_uninstantiate), (KVRL_FUNC_RAND_GENERATE, &seed_src_generate),
                    (KVRL_FUNC_RAND_RESEED, &seed_src_reseed), (KVRL_FUNC_RAND_ENABLE_LOCKING, &seed_enable_locking),
                    (KVRL_FUNC_RAND_LOCK, &seed_lock), (KVRL_FUNC_RAND_UNLOCK, &seed_unlock),
                    (KVRL_FUNC_RAND_GETTABLE_CTX_PARAMS, &seed_gettable),
                    (KVRL_FUNC_RAND_GET_CTX_PARAMS, &seed_src_get_ctx_params),
                    (KVRL_FUNC_RAND_VERIFY_ZEROIZATION, &seed_verify_zeroization),
                    (KVRL_FUNC_RAND_GET_SEED, &seed_get_seed), (KVRL_FUNC_RAND_CLEAR_SEED, &seed_clear_seed));
