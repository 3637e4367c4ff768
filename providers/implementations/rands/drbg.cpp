// The DRBG engine: the life cycle every mechanism shares.
//
// Locking: the dispatch lock and unlock entries do nothing, so the
// envelope's bracket around a call costs nothing; the engine's own entry
// points take the generator's lock when one is enabled.  A child holding
// its lock calls into its parent, which takes the parent's: the order is
// always child before parent.
#include "drbg_local.h"

#include <kovrel/err.h>

#include "internal/bridge.h"
#include "internal/core.h"
#include "internal/dispatch_table.h"
#include "internal/err.h"
#include "internal/mem.h"
#include "internal/platform.h"
#include "internal/providers.h"
#include "internal/rand.h"
#include "internal/threads.h"

#include <atomic>
#include <cstring>
#include <type_traits>

namespace kvrl::drbg {

namespace {

using kvrl::call_app;

PROV_DRBG *of(void *v) { return static_cast<PROV_DRBG *>(v); }

[[nodiscard]] bool lock_parent(PROV_DRBG *d) { return kvrl_drbg_lock_parent(d) != 0; }

void unlock_parent(PROV_DRBG *d) { kvrl_drbg_unlock_parent(d); }

// Asks the parent for its strength through its parameter getter, with the parent locked for that
// one call. Each failure raises its own reason, and *str is to be read only after true.
[[nodiscard]] bool get_parent_strength(PROV_DRBG *d, unsigned int *str) {
    if (d->parent_get_ctx_params == nullptr) {
        KVRL_RAISE(ERR_LIB_PROV, PROV_R_UNABLE_TO_GET_PARENT_STRENGTH);
        return false;
    }
    KVRL_PARAM params[] = {KVRL_PARAM_make_uint("strength", str), KVRL_PARAM_make_end()};
    if (!lock_parent(d)) {
        KVRL_RAISE(ERR_LIB_PROV, PROV_R_UNABLE_TO_LOCK_PARENT);
        return false;
    }
    const int ok = call_app(d->parent_get_ctx_params, d->parent, params);
    unlock_parent(d);
    if (!ok) {
        KVRL_RAISE(ERR_LIB_PROV, PROV_R_UNABLE_TO_GET_PARENT_STRENGTH);
        return false;
    }
    return true;
}

// Reads the parent's reseed counter for comparison with parent_reseed_counter. A parent without a
// parameter getter gives 0 each time, so the comparison in generate never calls for a reseed on
// its account.
unsigned int get_parent_reseed_count(PROV_DRBG *d) {
    unsigned int r = 0;
    KVRL_PARAM params[] = {KVRL_PARAM_make_uint("reseed_counter", &r), KVRL_PARAM_make_end()};
    if (d->parent_get_ctx_params == nullptr) {
        return 0;
    }
    if (!lock_parent(d)) {
        KVRL_RAISE(ERR_LIB_PROV, PROV_R_UNABLE_TO_LOCK_PARENT);
        // A value that differs from any recent one makes the child reseed.
        r = d->reseed_counter - 2;
        // 0 is kept for a parent that gives no counter, so it is replaced here: a reseed_counter
        // of 5 gives 3, while 2 gives 0 and so becomes 0xffffffff.
        return r == 0 ? 0xffffffffu : r;
    }
    if (!call_app(d->parent_get_ctx_params, d->parent, params)) {
        r = 0;
    }
    unlock_parent(d);
    return r;
}

size_t get_entropy(PROV_DRBG *d, unsigned char **pout, int entropy, size_t min_len, size_t max_len,
                   int prediction_resistance) {
    // Only a generator without a parent draws on the provider's entropy source. cleanup_entropy
    // makes the same choice, so the two must change together or a buffer goes back to the wrong
    // owner.
    if (d->parent == nullptr) {
        return kvrl_prov_entropy_request(d->provctx, pout, entropy, min_len, max_len);
    }
    if (d->parent_get_seed == nullptr) {
        KVRL_RAISE(ERR_LIB_PROV, PROV_R_PARENT_CANNOT_SUPPLY_ENTROPY_SEED);
        return 0;
    }
    unsigned int ps = 0;
    if (!get_parent_strength(d, &ps)) {
        return 0;
    }
    // The strength is compared at each seeding, not just at creation, because a mechanism may set
    // its strength after the generator exists, as counter mode does when its cipher is set.
    if (ps < d->strength) {
        KVRL_RAISE(ERR_LIB_PROV, PROV_R_PARENT_STRENGTH_TOO_WEAK);
        return 0;
    }
    if (!lock_parent(d)) {
        return 0;
    }
    // The child's own address, folded into the seed, tells siblings apart.
    const uint32_t self = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(d));
    unsigned char adin[sizeof self];
    std::memcpy(adin, &self, sizeof self);
    // An entropy request of zero or less falls back on this generator's own strength. The parent
    // allocates the buffer and stores it in *pout; it goes back through cleanup_entropy. A return
    // of 0 means that no seed was had.
    const size_t n = call_app(d->parent_get_seed, d->parent, pout, entropy > 0 ? entropy : int(d->strength), min_len,
                              max_len, prediction_resistance, adin, sizeof adin);
    unlock_parent(d);
    return n;
}

// Hands a buffer from get_entropy back to whichever source made it. The parent is locked again for
// this, as its lock was dropped once the seed had been fetched.
void cleanup_entropy(PROV_DRBG *d, unsigned char *buf, size_t len) {
    if (d->parent == nullptr) {
        kvrl_prov_entropy_release(d->provctx, buf, len);
    } else if (d->parent_clear_seed != nullptr) {
        if (lock_parent(d)) {
            call_app(d->parent_clear_seed, d->parent, buf, len);
            unlock_parent(d);
        }
    }
}

// The reseed counter is read by the children without the lock.
void publish_counter(PROV_DRBG *d) {
    // The release store pairs with the acquire load in kvrl_drbg_get_ctx_params_no_lock. The value
    // was prepared in reseed_next_counter before the seeding began, so a seeding that fails leaves
    // the published counter as it was.
    std::atomic_ref<unsigned int>(d->reseed_counter).store(d->reseed_next_counter, std::memory_order_release);
}

// A (re)seed succeeded: ready, counted, timed, and the parent's counter
// noted.
void seeded(PROV_DRBG *d) {
    d->state = kDrbgReady;
    // Counting starts at 1 and generate reseeds on reaching reseed_interval: with 256, a seed
    // serves 255 requests and the 256th reseeds before it is answered.
    d->generate_counter = 1;
    d->reseed_time = now_seconds();
    publish_counter(d);
    if (d->parent != nullptr) {
        // Read after the seed was drawn, since drawing it can make the parent reseed itself. A
        // value noted beforehand would already be stale and would force a needless reseed on the
        // next request.
        d->parent_reseed_counter = get_parent_reseed_count(d);
    }
}

unsigned int next_counter(unsigned int c) {
    // A counter at 0 stays there, and a live counter never returns to 0: 0xffffffff wraps to 0 and
    // is turned into 1.
    if (c == 0) {
        return 0;
    }
    ++c;
    return c == 0 ? 1 : c;
}

// Brings a generator out of the error or uninitialised state: 0, or the
// reason it stays there (raised by the caller, whose refusal it is).
[[nodiscard]] int recover(PROV_DRBG *d) {
    // An error state is first taken back to uninitialised, so that the next step can instantiate
    // afresh. The old state is thrown away, and only one attempt is made per call. The caller must
    // hold the generator's lock if there is one.
    if (d->state == kDrbgError) {
        (void)d->uninstantiate(d);
    }
    // The result is ignored because the state tells it. The null string selects the default
    // personalisation, so one given to an earlier instantiation is not used again.
    if (d->state == kDrbgUninitialised) {
        (void)kvrl_prov_drbg_instantiate(d, d->strength, 0, nullptr, 0);
    }
    if (d->state == kDrbgError) {
        return PROV_R_IN_ERROR_STATE;
    }
    // Still uninitialised means that instantiation refused its arguments before it set the error
    // state; a failure after that point is reported as the error state above.
    return d->state == kDrbgUninitialised ? PROV_R_NOT_INSTANTIATED : 0;
}

}  // namespace

}  // namespace kvrl::drbg

using namespace kvrl::drbg;

// Seeds an uninitialised generator and returns 1 only if it ends up ready. It takes no lock
// itself: generate and reseed reach it through recover with the lock already taken, and another
// caller has to see to that too.
int kvrl_prov_drbg_instantiate(PROV_DRBG *d, unsigned int strength, int prediction_resistance,
                               const unsigned char *pers, size_t pers_len) {
    if (strength > d->strength) {
        KVRL_RAISE(ERR_LIB_PROV, PROV_R_INSUFFICIENT_DRBG_STRENGTH);
        return 0;
    }
    // With a null pers, the caller's pers_len is ignored and the default string's full size is
    // used. The limit below applies to the default as well.
    if (pers == nullptr) {
        pers = reinterpret_cast<const unsigned char *>(kDrbgPersonalisation);
        pers_len = sizeof kDrbgPersonalisation;
    }
    if (pers_len > d->max_perslen) {
        KVRL_RAISE(ERR_LIB_PROV, PROV_R_PERSONALISATION_STRING_TOO_LONG);
        return 0;
    }
    if (d->state != kDrbgUninitialised) {
        KVRL_RAISE(ERR_LIB_PROV, d->state == kDrbgError ? PROV_R_IN_ERROR_STATE : PROV_R_ALREADY_INSTANTIATED);
        return 0;
    }
    // The error state is set before any work, and only seeded() replaces it with ready. Each
    // failure below can therefore just fall through, and the final return reads the outcome from
    // the state.
    d->state = kDrbgError;
    size_t e_min = d->min_entropylen, e_max = d->max_entropylen;
    int bits = static_cast<int>(d->strength);
    unsigned char *nonce = nullptr;
    size_t noncelen = 0;
    bool ok = true;
    // A minimum of 0 means that the mechanism takes no nonce, as counter mode without the
    // derivation function does; nonce then stays null with length 0.
    if (d->min_noncelen > 0) {
        if (d->parent != nullptr && d->parent_nonce != nullptr) {
            // The first call, with a null buffer, gives the length to allocate and the second
            // fills the buffer. A second answer of another length is refused, as the buffer was
            // sized by the first.
            noncelen = call_app(d->parent_nonce, d->parent, nullptr, d->strength, d->min_noncelen, d->max_noncelen);
            if (noncelen == 0 || (nonce = static_cast<unsigned char *>(KVRL_MALLOC(noncelen))) == nullptr ||
                call_app(d->parent_nonce, d->parent, nonce, d->strength, d->min_noncelen, d->max_noncelen) !=
                    noncelen) {
                KVRL_RAISE(ERR_LIB_PROV, PROV_R_ERROR_RETRIEVING_NONCE);
                ok = false;
            }
        } else if (d->parent != nullptr) {
            // Drawn with the entropy, half as strong again.
            e_min += d->min_noncelen;
            e_max += d->max_noncelen;
            // For counter mode with a 32-byte key and the derivation function, strength 256
            // becomes 384 bits, or 48 bytes: 32 of entropy plus the 16-byte minimum nonce, which
            // matches e_min. The mechanism then gets a null nonce, since those bytes are part of
            // the entropy.
            bits += bits / 2;
        } else {
            // The salt joins the generator's address with a value obtained through the library
            // context. If that value can't be had, noncelen becomes 0, which is under the minimum
            // here and is refused by the range check.
            uint32_t salt[2] = {static_cast<uint32_t>(reinterpret_cast<uintptr_t>(d)), 0};
            noncelen =
                kvrl_prov_drbg_nonce_next(libctx(d), &salt[1])
                    ? kvrl_prov_nonce_request(d->provctx, &nonce, d->min_noncelen, d->max_noncelen, salt, sizeof salt)
                    : 0;
            if (noncelen < d->min_noncelen || noncelen > d->max_noncelen) {
                KVRL_RAISE(ERR_LIB_PROV, PROV_R_ERROR_RETRIEVING_NONCE);
                ok = false;
            }
        }
    }
    if (ok) {
        // Only prepared here; children see the new value when seeded() publishes it.
        d->reseed_next_counter = next_counter(d->reseed_counter);
        unsigned char *ent = nullptr;
        // A failed fetch returns 0, so the range check below catches it along with a seed of the
        // wrong size.
        const size_t ent_len = get_entropy(d, &ent, bits, e_min, e_max, prediction_resistance);
        if (ent_len < e_min || ent_len > e_max) {
            KVRL_RAISE(ERR_LIB_PROV, PROV_R_ERROR_RETRIEVING_ENTROPY);
            ok = false;
        } else if (!d->instantiate(d, ent, ent_len, nonce, noncelen, pers, pers_len)) {
            KVRL_RAISE(ERR_LIB_PROV, PROV_R_ERROR_INSTANTIATING_DRBG);
            ok = false;
        }
        // Runs whether or not the mechanism accepted the seed, so the entropy buffer is given back
        // on both paths.
        if (ent != nullptr) {
            cleanup_entropy(d, ent, ent_len);
        }
        if (ok) {
            seeded(d);
        }
    }
    // A nonce from the core or from the parent goes back through the
    // core's nonce clean-up.
    if (nonce != nullptr) {
        kvrl_prov_nonce_release(d->provctx, nonce, noncelen);
    }
    return d->state == kDrbgReady ? 1 : 0;
}

// Reseeds with the lock already taken by the caller; generate relies on this, as it holds the lock
// when it calls. Entropy from the caller is only an addition: fresh entropy from the generator's
// own source is always required as well.
int kvrl_prov_drbg_reseed_unlocked(PROV_DRBG *d, int prediction_resistance, const unsigned char *ent, size_t ent_len,
                                   const unsigned char *adin, size_t adin_len) {
    if (d->state != kDrbgReady) {
        // Recovery already draws a full seed by instantiating, and the reseed asked for still
        // follows it.
        if (const int reason = recover(d); reason != 0) {
            KVRL_RAISE(ERR_LIB_PROV, reason);
            return 0;
        }
    }
    if (ent != nullptr) {
        // Caller's entropy of a bad length puts the generator in the error state, so the next
        // request has to recover it first. Additional input that is too long, further down, is
        // refused without touching the state.
        if (ent_len < d->min_entropylen) {
            KVRL_RAISE(ERR_LIB_RAND, RAND_R_ENTROPY_OUT_OF_RANGE);
            d->state = kDrbgError;
            return 0;
        }
        if (ent_len > d->max_entropylen) {
            KVRL_RAISE(ERR_LIB_RAND, RAND_R_ENTROPY_INPUT_TOO_LONG);
            d->state = kDrbgError;
            return 0;
        }
    }
    if (adin == nullptr) {
        adin_len = 0;
    } else if (adin_len > d->max_adinlen) {
        KVRL_RAISE(ERR_LIB_PROV, PROV_R_ADDITIONAL_INPUT_TOO_LONG);
        return 0;
    }
    // As in instantiation, the error state stands until seeded() runs, so a failure between the
    // two reseed steps cannot leave the generator marked ready.
    d->state = kDrbgError;
    d->reseed_next_counter = next_counter(d->reseed_counter);
    if (ent != nullptr) {
        if (!d->reseed(d, ent, ent_len, adin, adin_len)) {
            KVRL_RAISE(ERR_LIB_PROV, PROV_R_UNABLE_TO_RESEED);
            return 0;
        }
        // The additional input went in with the caller's entropy, so it is dropped to keep the
        // second reseed from taking it twice.
        adin = nullptr;
        adin_len = 0;
    }
    unsigned char *own = nullptr;
    const size_t own_len = get_entropy(d, &own, static_cast<int>(d->strength), d->min_entropylen, d->max_entropylen,
                                       prediction_resistance);
    if (own_len < d->min_entropylen || own_len > d->max_entropylen) {
        KVRL_RAISE(ERR_LIB_PROV, PROV_R_ERROR_RETRIEVING_ENTROPY);
    } else if (d->reseed(d, own, own_len, adin, adin_len)) {
        // Reached only after the generator's own entropy is absorbed. A successful reseed with the
        // caller's entropy alone does not reset the counters or the time.
        seeded(d);
    }
    if (own != nullptr) {
        cleanup_entropy(d, own, own_len);
    }
    return d->state == kDrbgReady ? 1 : 0;
}

namespace kvrl::drbg {

int64_t now_seconds() noexcept {
    uint32_t secs = 0, micros = 0;
    // A clock that cannot be read gives 0. Generate treats a time earlier than the last seeding as
    // due, so this failure leads to a reseed rather than to an old seed being kept.
    return kvrl::sys::task_system_time(&secs, &micros) ? int64_t{secs} : 0;
}

KVRL_LIB_CTX *libctx(const PROV_DRBG *drbg) noexcept { return kvrl_prov_ctx_get0_libctx(drbg->provctx); }

namespace {

// Answers an entry the decoder found (none: nothing to answer) with v in
// the entry's own type.
template <class V>
[[nodiscard]] bool answer(KVRL_PARAM *p, V v) {
    if (p == nullptr) {
        return true;
    }
    if constexpr (std::is_same_v<V, int>) {
        return KVRL_PARAM_set_int(p, v) != 0;
    } else if constexpr (std::is_same_v<V, unsigned int>) {
        return KVRL_PARAM_set_uint(p, v) != 0;
    } else if constexpr (std::is_same_v<V, size_t>) {
        return KVRL_PARAM_set_size_t(p, v) != 0;
    } else if constexpr (std::is_same_v<V, int64_t>) {
        return KVRL_PARAM_set_int64(p, v) != 0;
    } else {
        // Any other field type stops the build here, so a field of a new type needs a branch of
        // its own above.
        static_assert(std::is_same_v<V, uint64_t>);
        return KVRL_PARAM_set_uint64(p, v) != 0;
    }
}

}  // namespace

Hold::Hold(PROV_DRBG *d) noexcept : d_(d) {
    // A generator without a lock is used as it stands and nothing is taken.
    if (d_->lock != nullptr) {
        ok_ = CRYPTO_lock_exclusive(d_->lock) != 0;
    }
}

Hold::~Hold() {
    // The lock pointer is read again here, so it must not be created or destroyed while a Hold
    // exists: a lock that appeared in between could be left without having been entered.
    if (d_->lock != nullptr && ok_) {
        CRYPTO_lock_leave(d_->lock);
    }
}

}  // namespace kvrl::drbg

// Builds a generator around a mechanism's functions and its parent's dispatch table, or returns
// null with everything released. No seed is drawn here.
PROV_DRBG *kvrl_rand_drbg_new(void *provctx, void *parent, const KVRL_DISPATCH *pd, drbg_dnew_fn dnew,
                              drbg_dfree_fn dfree, drbg_instantiate_fn instantiate, drbg_uninstantiate_fn uninstantiate,
                              drbg_reseed_fn reseed, drbg_generate_fn generate) {
    if (!kvrl_prov_is_running()) {
        return nullptr;
    }
    // The zeroed record matters: parent entries missing from the table stay null, and their users
    // test for that. The lock and the mechanism's data start out null too.
    auto *d = static_cast<PROV_DRBG *>(KVRL_ZALLOC(sizeof(PROV_DRBG)));
    if (d == nullptr) {
        return nullptr;
    }
    d->provctx = static_cast<PROV_CTX *>(provctx);
    d->instantiate = instantiate;
    d->uninstantiate = uninstantiate;
    d->reseed = reseed;
    d->generate = generate;
    d->fork_id = kvrl_fork_id();
    d->parent = parent;
    using kvrl::dispatch::bind;
    kvrl::dispatch::take(pd, kvrl::dispatch::kFirstWins, bind(KVRL_FUNC_RAND_ENABLE_LOCKING, d->parent_enable_locking),
                         bind(KVRL_FUNC_RAND_LOCK, d->parent_lock), bind(KVRL_FUNC_RAND_UNLOCK, d->parent_unlock),
                         bind(KVRL_FUNC_RAND_GET_CTX_PARAMS, d->parent_get_ctx_params),
                         bind(KVRL_FUNC_RAND_NONCE, d->parent_nonce), bind(KVRL_FUNC_RAND_GET_SEED, d->parent_get_seed),
                         bind(KVRL_FUNC_RAND_CLEAR_SEED, d->parent_clear_seed));
    // Must not start at 0, because next_counter leaves 0 unchanged and children would never see a
    // reseed.
    d->reseed_counter = 1;
    d->generate_counter = 1;
    // Defaults of 256 requests and 3600 seconds, either of which a set call can replace; 0
    // switches that limit off.
    d->reseed_interval = 256;
    d->reseed_time_interval = 3600;
    // Set before dnew runs, since the mechanism may overwrite these limits, as counter mode does
    // in set_limits.
    d->max_entropylen = d->max_noncelen = d->max_perslen = d->max_adinlen = kDrbgMaxLength;
    // The mechanism's record goes first, then the generator's.
    const auto fail = [d, dfree]() -> PROV_DRBG * {
        // The data is null when dnew failed before storing its record, and a mechanism's free may
        // read through that pointer, as counter mode's does.
        if (d->data != nullptr) {
            dfree(d);
        }
        kvrl_rand_drbg_free(d);
        return nullptr;
    };
    if (!dnew(d)) {
        return fail();
    }
    // Counter mode has no cipher yet at this point, so its strength is still 0 and the comparison
    // passes; get_entropy repeats it with the final strength. What this does settle early is that
    // the parent can report a strength at all.
    if (parent != nullptr) {
        unsigned int ps = 0;
        if (!get_parent_strength(d, &ps)) {
            return fail();
        }
        if (ps < d->strength) {
            KVRL_RAISE(ERR_LIB_PROV, PROV_R_PARENT_STRENGTH_TOO_WEAK);
            return fail();
        }
    }
    return d;
}

// Releases the lock and the record but not d->data, so the mechanism's own free has to run first.
// Null is accepted.
void kvrl_rand_drbg_free(PROV_DRBG *d) {
    if (d == nullptr) {
        return;
    }
    CRYPTO_lock_destroy(d->lock);
    KVRL_CLEAR_FREE(d, sizeof *d);
}

// The common last step of a mechanism's uninstantiate, which wipes its own secrets beforehand. The
// reseed counter is kept, so a later instantiation moves it on and children notice the new seed.
int kvrl_drbg_uninstantiate(PROV_DRBG *d) {
    d->state = kDrbgUninitialised;
    return 1;
}

// Checks the request, reseeds if anything calls for it, then lets the mechanism fill out. A
// request refused by the checks on strength, size or additional input leaves a ready generator
// ready.
int kvrl_prov_drbg_generate(void *vdrbg, unsigned char *out, size_t out_len, unsigned int strength,
                            int prediction_resistance, const unsigned char *adin, size_t adin_len) {
    PROV_DRBG *d = of(vdrbg);
    if (!kvrl_prov_is_running()) {
        return 0;
    }
    const int fork_id = kvrl_fork_id();
    // The clock is read only when a time limit is in force.
    const int64_t now = d->reseed_time_interval > 0 ? now_seconds() : 0;
    // Every path below leaves through the lock's release.
    Hold hold(d);
    if (!hold.ok()) {
        return 0;
    }
    if (d->state != kDrbgReady) {
        if (const int reason = recover(d); reason != 0) {
            KVRL_RAISE(ERR_LIB_PROV, reason);
            return 0;
        }
    }
    if (strength > d->strength) {
        KVRL_RAISE(ERR_LIB_PROV, PROV_R_INSUFFICIENT_DRBG_STRENGTH);
        return 0;
    }
    if (out_len > d->max_request) {
        KVRL_RAISE(ERR_LIB_PROV, PROV_R_REQUEST_TOO_LARGE_FOR_DRBG);
        return 0;
    }
    if (adin == nullptr) {
        adin_len = 0;
    } else if (adin_len > d->max_adinlen) {
        KVRL_RAISE(ERR_LIB_PROV, PROV_R_ADDITIONAL_INPUT_TOO_LONG);
        return 0;
    }
    bool due = false;
    // After a fork both processes hold the same generator state and would give the same output, so
    // the first request under a new fork id reseeds. Noting the id before the reseed loses
    // nothing: if the reseed fails, the error state forces a new seeding anyway.
    if (fork_id != d->fork_id) {
        d->fork_id = fork_id;
        due = true;
    }
    if (d->reseed_interval > 0 && d->generate_counter >= d->reseed_interval) {
        due = true;
    }
    // With a seeding at 1000 and a limit of 3600, a request at 4600 is due and so is one at 999.
    // Testing for the earlier time first keeps the difference from going negative before the
    // unsigned cast.
    if (d->reseed_time_interval > 0 &&
        (now < d->reseed_time || static_cast<uint64_t>(now - d->reseed_time) >= d->reseed_time_interval)) {
        due = true;
    }
    // A parent that has reseeded since this generator was last seeded brings a reseed here too, so
    // fresh entropy passes down the chain on the next request at each level.
    if (d->parent != nullptr && get_parent_reseed_count(d) != d->parent_reseed_counter) {
        due = true;
    }
    if (due || prediction_resistance) {
        // The additional input goes into the reseed and is cleared afterwards, so the generate
        // call below does not use it a second time.
        if (!kvrl_prov_drbg_reseed_unlocked(d, prediction_resistance, nullptr, 0, adin, adin_len)) {
            KVRL_RAISE(ERR_LIB_PROV, PROV_R_RESEED_ERROR);
            return 0;
        }
        adin = nullptr;
        adin_len = 0;
    }
    if (!d->generate(d, out, out_len, adin, adin_len)) {
        // The mechanism may have stopped halfway through changing its state, so nothing more is
        // drawn from it: the next request goes through recover.
        d->state = kDrbgError;
        KVRL_RAISE(ERR_LIB_PROV, PROV_R_GENERATE_ERROR);
        return 0;
    }
    ++d->generate_counter;
    return 1;
}

int kvrl_prov_drbg_reseed(void *vdrbg, int prediction_resistance, const unsigned char *ent, size_t ent_len,
                          const unsigned char *adin, size_t adin_len) {
    PROV_DRBG *d = of(vdrbg);
    if (!kvrl_prov_is_running()) {
        return 0;
    }
    Hold hold(d);
    return kvrl_prov_drbg_reseed_unlocked(d, prediction_resistance, ent, ent_len, adin, adin_len);
}

// Enables locking up the chain, parent first, then creates this generator's lock; a repeated call
// does nothing. The pointer is written without protection, so this must finish before other
// threads use the generator.
int kvrl_drbg_enable_locking(void *vdrbg) {
    PROV_DRBG *d = of(vdrbg);
    if (d->lock != nullptr) {
        return 1;
    }
    if (d->parent != nullptr && d->parent_enable_locking != nullptr && !call_app(d->parent_enable_locking, d->parent)) {
        KVRL_RAISE(ERR_LIB_PROV, PROV_R_PARENT_LOCKING_NOT_ENABLED);
        return 0;
    }
    if ((d->lock = CRYPTO_lock_create()) == nullptr) {
        KVRL_RAISE(ERR_LIB_PROV, PROV_R_FAILED_TO_CREATE_LOCK);
        return 0;
    }
    return 1;
}

// A child brackets its parent's get_seed with these entries, and get_seed ends in generate, which
// takes the lock itself. Taking it here as well would have one thread enter it twice.
int kvrl_drbg_lock(void *) { return 1; }
void kvrl_drbg_unlock(void *) {}

// A missing parent or a parent without a lock entry counts as success; only a lock entry that
// refuses is an error.
int kvrl_drbg_lock_parent(PROV_DRBG *d) {
    if (d->parent != nullptr && d->parent_lock != nullptr && !call_app(d->parent_lock, d->parent)) {
        KVRL_RAISE(ERR_LIB_PROV, PROV_R_PARENT_LOCKING_NOT_ENABLED);
        return 0;
    }
    return 1;
}

void kvrl_drbg_unlock_parent(PROV_DRBG *d) {
    if (d->parent != nullptr && d->parent_unlock != nullptr) {
        call_app(d->parent_unlock, d->parent);
    }
}

// Answers the two values that can be read without the lock and reports through *complete whether
// they were all that was asked. A child polling its parent's reseed counter is served fully here.
int kvrl_drbg_get_ctx_params_no_lock(PROV_DRBG *d, DrbgGetEntries *p, const KVRL_PARAM params[], int *complete) {
    size_t answered = 0;
    if (p->max_request != nullptr) {
        if (KVRL_PARAM_set_size_t(p->max_request, d->max_request) == 0) {
            return 0;
        }
        ++answered;
    }
    // Read by the children without the lock.
    if (p->reseed_counter != nullptr) {
        const unsigned int counter = std::atomic_ref<unsigned int>(d->reseed_counter).load(std::memory_order_acquire);
        if (KVRL_PARAM_set_uint(p->reseed_counter, counter) == 0) {
            return 0;
        }
        ++answered;
    }
    // The decoder refused a key given twice, so the answered entries are
    // the array's first ones exactly when it holds nothing else.
    *complete = params == nullptr || params[answered].key == nullptr ? 1 : 0;
    return 1;
}

// Reads fields that seeding and set calls change, so the lock should be held. It stops at the
// first entry that cannot be written; entries before it keep their answers.
int kvrl_drbg_get_ctx_params(PROV_DRBG *d, DrbgGetEntries *p) {
    return answer(p->state, d->state) && answer(p->strength, d->strength) &&
                   answer(p->min_entropylen, d->min_entropylen) && answer(p->max_entropylen, d->max_entropylen) &&
                   answer(p->min_noncelen, d->min_noncelen) && answer(p->max_noncelen, d->max_noncelen) &&
                   answer(p->max_perslen, d->max_perslen) && answer(p->max_adinlen, d->max_adinlen) &&
                   answer(p->reseed_time, d->reseed_time) && answer(p->reseed_requests, d->reseed_interval) &&
                   answer(p->reseed_time_interval, d->reseed_time_interval)
               ? 1
               : 0;
}

// A value of 0 for either limit turns that check off in generate. If the second value cannot be
// read, the first has already been applied.
int kvrl_drbg_set_ctx_params(PROV_DRBG *d, const DrbgSetEntries *p) {
    if (p->reseed_requests != nullptr && KVRL_PARAM_get_uint(p->reseed_requests, &d->reseed_interval) == 0) {
        return 0;
    }
    if (p->reseed_time_interval != nullptr &&
        KVRL_PARAM_get_uint64(p->reseed_time_interval, &d->reseed_time_interval) == 0) {
        return 0;
    }
    return 1;
}

// Refuses digests with extendable output and accepts the rest; the generator and library context
// are not looked at.
int kvrl_drbg_verify_digest(PROV_DRBG *, KVRL_LIB_CTX *, const EVP_MD *md) {
    if (EVP_MD_xof(md)) {
        KVRL_RAISE(ERR_LIB_PROV, PROV_R_XOF_DIGESTS_NOT_ALLOWED);
        return 0;
    }
    return 1;
}

// The parent's side of get_entropy: generates output to serve as a child's seed, in a buffer that
// the child returns through kvrl_drbg_clear_seed.
size_t kvrl_drbg_get_seed(void *vdrbg, unsigned char **pout, int entropy, size_t min_len, size_t max_len,
                          int prediction_resistance, const unsigned char *, size_t) {
    PROV_DRBG *d = of(vdrbg);
    // Bits are rounded up to bytes, then held to the caller's range, the maximum winning: 256 bits
    // with a minimum of 48 gives 48 bytes, not 32. A negative request counts as 0 and so ends at
    // the minimum.
    size_t bytes = entropy >= 0 ? (static_cast<size_t>(entropy) + 7) / 8 : 0;
    if (bytes < min_len) {
        bytes = min_len;
    }
    if (bytes > max_len) {
        bytes = max_len;
    }
    // At least one byte is requested, so a null result can be read as a failed allocation even
    // when the length is 0.
    auto *buf = static_cast<unsigned char *>(CRYPTO_secure_mem_alloc(bytes > 0 ? bytes : 1, __FILE__, __LINE__));
    if (buf == nullptr) {
        return 0;
    }
    const uint32_t self = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(d));
    unsigned char adin[sizeof self];
    std::memcpy(adin, &self, sizeof self);
    // Goes through the full generate path, so this generator takes its own lock and may reseed
    // from its own parent first. *pout is written only after success.
    if (!kvrl_prov_drbg_generate(d, buf, bytes, d->strength, prediction_resistance, adin, sizeof adin)) {
        CRYPTO_secure_mem_wipe_release(buf, bytes, __FILE__, __LINE__);
        KVRL_RAISE(ERR_LIB_PROV, PROV_R_GENERATE_ERROR);
        return 0;
    }
    *pout = buf;
    return bytes;
}

void kvrl_drbg_clear_seed(void *, unsigned char *buf, size_t len) {
    // The length must be the one get_seed returned, since it sets how much is wiped before the
    // release.
    CRYPTO_secure_mem_wipe_release(buf, len, __FILE__, __LINE__);
}
