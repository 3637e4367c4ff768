// The engine shared by the deterministic random bit generators of the
// default provider: the SP 800-90A life cycle (instantiate, reseed,
// generate, uninstantiate) with reseeding by count, time, fork and parent,
// health states with recovery, and the parent chain.  A mechanism supplies
// only its steps and its parameters (DrbgMechanism); the per-mechanism
// dispatch wrappers come from kvrl::drbg::Table.
#pragma once

#include <kovrel/core.h>
#include <kovrel/crypto.h>
#include <kovrel/evp.h>
#include <kovrel/params.h>

#include "internal/param_decode.h"
#include "internal/prov_common.h"
#include "internal/providers.h"

#include <cstddef>
#include <cstdint>

struct PROV_DRBG;

enum : int { kDrbgUninitialised = 0, kDrbgReady = 1, kDrbgError = 2 };

// The default personalisation string (its terminating zero included).
inline constexpr char kDrbgPersonalisation[] = "Kovrel NIST SP 800-90A DRBG";
inline constexpr size_t kDrbgMaxLength = 2147483647;  // 2^31 - 1

// The entries of a generator's get-parameters call as its decoder found
// them: one slot per key the decoder knows (the common keys and the
// mechanism's own), null where the array has none.  The answers are
// written through them into the caller's array.
struct DrbgGetEntries {
    KVRL_PARAM *cipher = nullptr;
    KVRL_PARAM *use_df = nullptr;
    KVRL_PARAM *digest = nullptr;
    KVRL_PARAM *state = nullptr;
    KVRL_PARAM *strength = nullptr;
    KVRL_PARAM *max_request = nullptr;
    KVRL_PARAM *min_entropylen = nullptr;
    KVRL_PARAM *max_entropylen = nullptr;
    KVRL_PARAM *min_noncelen = nullptr;
    KVRL_PARAM *max_noncelen = nullptr;
    KVRL_PARAM *max_perslen = nullptr;
    KVRL_PARAM *max_adinlen = nullptr;
    KVRL_PARAM *reseed_counter = nullptr;
    KVRL_PARAM *reseed_time = nullptr;
    KVRL_PARAM *reseed_requests = nullptr;
    KVRL_PARAM *reseed_time_interval = nullptr;
};

// The entries of a set-parameters call (or of an instantiation's
// parameters), the same way.
struct DrbgSetEntries {
    const KVRL_PARAM *properties = nullptr;
    const KVRL_PARAM *cipher = nullptr;
    const KVRL_PARAM *use_df = nullptr;
    const KVRL_PARAM *digest = nullptr;
    const KVRL_PARAM *provider_name = nullptr;  // accepted and without effect
    const KVRL_PARAM *reseed_requests = nullptr;
    const KVRL_PARAM *reseed_time_interval = nullptr;
};

struct DrbgMechanism {
    // Makes the mechanism's record into drbg->data and sets its limits.
    int (*dnew)(PROV_DRBG *drbg);
    // Wipes and frees drbg->data.
    void (*dfree)(PROV_DRBG *drbg);
    int (*instantiate)(PROV_DRBG *drbg, const unsigned char *ent, size_t ent_len, const unsigned char *nonce,
                       size_t nonce_len, const unsigned char *pers, size_t pers_len);
    // Wipes the working state and marks the generator uninitialised
    // (kvrl_drbg_uninstantiate).
    int (*uninstantiate)(PROV_DRBG *drbg);
    int (*reseed)(PROV_DRBG *drbg, const unsigned char *ent, size_t ent_len, const unsigned char *adin,
                  size_t adin_len);
    int (*generate)(PROV_DRBG *drbg, unsigned char *out, size_t out_len, const unsigned char *adin, size_t adin_len);
    // 1 when the working state is all zero.
    int (*verify_zeroization)(PROV_DRBG *drbg);
    // The mechanism's decoders of a set and a get call (refusing a key
    // given twice under their own names).
    int (*set_decoder)(const KVRL_PARAM params[], DrbgSetEntries *r);
    int (*get_decoder)(const KVRL_PARAM params[], DrbgGetEntries *r);
    // Applies the mechanism's own keys, then the common ones
    // (kvrl_drbg_set_ctx_params), under the generator's lock.
    int (*set_ctx_params_locked)(PROV_DRBG *drbg, const DrbgSetEntries *p);
    // Answers the mechanism's own keys.
    int (*get_ctx_params)(PROV_DRBG *drbg, DrbgGetEntries *p);
    const KVRL_PARAM *gettable;
    const KVRL_PARAM *settable;
};

using drbg_dnew_fn = int (*)(PROV_DRBG *);
using drbg_dfree_fn = void (*)(PROV_DRBG *);
using drbg_instantiate_fn = int (*)(PROV_DRBG *, const unsigned char *, size_t, const unsigned char *, size_t,
                                    const unsigned char *, size_t);
using drbg_uninstantiate_fn = int (*)(PROV_DRBG *);
using drbg_reseed_fn = int (*)(PROV_DRBG *, const unsigned char *, size_t, const unsigned char *, size_t);
using drbg_generate_fn = int (*)(PROV_DRBG *, unsigned char *, size_t, const unsigned char *, size_t);
using drbg_parent_lock_fn = int (*)(void *);
using drbg_parent_unlock_fn = void (*)(void *);
using drbg_parent_params_fn = int (*)(void *, KVRL_PARAM[]);
using drbg_parent_nonce_fn = size_t (*)(void *, unsigned char *, unsigned int, size_t, size_t);
using drbg_parent_get_seed_fn = size_t (*)(void *, unsigned char **, int, size_t, size_t, int, const unsigned char *,
                                           size_t);
using drbg_parent_clear_seed_fn = void (*)(void *, unsigned char *, size_t);

struct PROV_DRBG {
    CRYPTO_LOCK *lock;
    PROV_CTX *provctx;
    drbg_instantiate_fn instantiate;
    drbg_uninstantiate_fn uninstantiate;
    drbg_reseed_fn reseed;
    drbg_generate_fn generate;
    void *parent;
    drbg_parent_lock_fn parent_enable_locking;
    drbg_parent_lock_fn parent_lock;
    drbg_parent_unlock_fn parent_unlock;
    drbg_parent_params_fn parent_get_ctx_params;
    drbg_parent_nonce_fn parent_nonce;
    drbg_parent_get_seed_fn parent_get_seed;
    drbg_parent_clear_seed_fn parent_clear_seed;
    int fork_id;
    unsigned int strength;
    size_t max_request;
    size_t min_entropylen, max_entropylen;
    size_t min_noncelen, max_noncelen;
    size_t max_perslen, max_adinlen;
    unsigned int generate_counter;
    unsigned int reseed_interval;
    int64_t reseed_time;
    uint64_t reseed_time_interval;
    unsigned int reseed_counter;
    unsigned int reseed_next_counter;
    unsigned int parent_reseed_counter;
    size_t seedlen;
    int state;
    void *data;
};

namespace kvrl::drbg {

// The calendar time in seconds (0 without a timer).
int64_t now_seconds() noexcept;

// The library context of the generator's provider.
KVRL_LIB_CTX *libctx(const PROV_DRBG *drbg) noexcept;

}  // namespace kvrl::drbg

// The engine's operations, common to every mechanism.
PROV_DRBG *kvrl_rand_drbg_new(void *provctx, void *parent, const KVRL_DISPATCH *parent_dispatch, drbg_dnew_fn dnew,
                              drbg_dfree_fn dfree, drbg_instantiate_fn instantiate, drbg_uninstantiate_fn uninstantiate,
                              drbg_reseed_fn reseed, drbg_generate_fn generate);
void kvrl_rand_drbg_free(PROV_DRBG *drbg);
// The caller holds the generator's lock.
int kvrl_prov_drbg_instantiate(PROV_DRBG *drbg, unsigned int strength, int prediction_resistance,
                               const unsigned char *pers, size_t pers_len);
int kvrl_prov_drbg_reseed(void *vdrbg, int prediction_resistance, const unsigned char *ent, size_t ent_len,
                          const unsigned char *adin, size_t adin_len);
int kvrl_prov_drbg_reseed_unlocked(PROV_DRBG *drbg, int prediction_resistance, const unsigned char *ent, size_t ent_len,
                                   const unsigned char *adin, size_t adin_len);
int kvrl_prov_drbg_generate(void *vdrbg, unsigned char *out, size_t out_len, unsigned int strength,
                            int prediction_resistance, const unsigned char *adin, size_t adin_len);
size_t kvrl_drbg_get_seed(void *vdrbg, unsigned char **pout, int entropy, size_t min_len, size_t max_len,
                          int prediction_resistance, const unsigned char *adin, size_t adin_len);
void kvrl_drbg_clear_seed(void *vdrbg, unsigned char *buf, size_t len);
int kvrl_drbg_enable_locking(void *vdrbg);
int kvrl_drbg_lock(void *vdrbg);
void kvrl_drbg_unlock(void *vdrbg);
int kvrl_drbg_lock_parent(PROV_DRBG *drbg);
void kvrl_drbg_unlock_parent(PROV_DRBG *drbg);
// Answers the lock-free keys ("max_request", "reseed_counter") of the
// decoded call; *complete is set when params holds nothing else.
int kvrl_drbg_get_ctx_params_no_lock(PROV_DRBG *drbg, DrbgGetEntries *p, const KVRL_PARAM params[], int *complete);
// Answers the other common keys, with the lock held.
int kvrl_drbg_get_ctx_params(PROV_DRBG *drbg, DrbgGetEntries *p);
// Applies the common keys of a decoded set call.
int kvrl_drbg_set_ctx_params(PROV_DRBG *drbg, const DrbgSetEntries *p);
// Refuses a digest with extendable output ("xof digests not allowed").
int kvrl_drbg_verify_digest(PROV_DRBG *drbg, KVRL_LIB_CTX *libctx, const EVP_MD *md);
// state = uninitialised; 1.
int kvrl_drbg_uninstantiate(PROV_DRBG *drbg);

namespace kvrl::drbg {

// Holds the generator's own lock for a scope, when it has one.
class Hold {
  public:
    explicit Hold(PROV_DRBG *d) noexcept;
    ~Hold();
    // False when the generator has a lock that could not be taken.
    bool ok() const noexcept { return ok_; }
    Hold(const Hold &) = delete;
    Hold &operator=(const Hold &) = delete;

  private:
    PROV_DRBG *d_;
    bool ok_ = true;
};

// The per-mechanism dispatch wrappers of a mechanism M.  Each call's
// parameters are decoded before the lock is taken and applied under it.
template <const DrbgMechanism &M>
struct Table {
    static void *new_(void *provctx, void *parent, const KVRL_DISPATCH *pd) {
        return kvrl_rand_drbg_new(provctx, parent, pd, M.dnew, M.dfree, M.instantiate, M.uninstantiate, M.reseed,
                                  M.generate);
    }
    static void free_(void *vdrbg) {
        auto *d = static_cast<PROV_DRBG *>(vdrbg);
        if (d != nullptr && d->data != nullptr) {
            M.dfree(d);
        }
        kvrl_rand_drbg_free(d);
    }
    static int instantiate(void *vdrbg, unsigned int strength, int prediction_resistance, const unsigned char *pers,
                           size_t pers_len, const KVRL_PARAM params[]) {
        auto *d = static_cast<PROV_DRBG *>(vdrbg);
        DrbgSetEntries e;
        if (!kvrl_prov_is_running() || !M.set_decoder(params, &e)) {
            return 0;
        }
        Hold hold(d);
        if (!M.set_ctx_params_locked(d, &e)) {
            return 0;
        }
        return kvrl_prov_drbg_instantiate(d, strength, prediction_resistance, pers, pers_len);
    }
    static int uninstantiate(void *vdrbg) {
        auto *d = static_cast<PROV_DRBG *>(vdrbg);
        Hold hold(d);
        return d->uninstantiate(d);
    }
    static int get_ctx_params(void *vdrbg, KVRL_PARAM params[]) {
        auto *d = static_cast<PROV_DRBG *>(vdrbg);
        DrbgGetEntries e;
        int complete = 0;
        if (!M.get_decoder(params, &e) || !kvrl_drbg_get_ctx_params_no_lock(d, &e, params, &complete)) {
            return 0;
        }
        if (complete) {
            return 1;
        }
        Hold hold(d);
        return M.get_ctx_params(d, &e) && kvrl_drbg_get_ctx_params(d, &e) ? 1 : 0;
    }
    static int set_ctx_params(void *vdrbg, const KVRL_PARAM params[]) {
        auto *d = static_cast<PROV_DRBG *>(vdrbg);
        DrbgSetEntries e;
        if (!M.set_decoder(params, &e)) {
            return 0;
        }
        Hold hold(d);
        return M.set_ctx_params_locked(d, &e);
    }
    static int verify_zeroization(void *vdrbg) {
        auto *d = static_cast<PROV_DRBG *>(vdrbg);
        Hold hold(d);
        return M.verify_zeroization(d);
    }
    static const KVRL_PARAM *gettable(void *, void *) { return M.gettable; }
    static const KVRL_PARAM *settable(void *, void *) { return M.settable; }
};

}  // namespace kvrl::drbg

// clang-format off
#define KVRL_DRBG_ROWS(mech) (KVRL_FUNC_RAND_NEWCTX, &kvrl::drbg::Table<mech>::new_), (KVRL_FUNC_RAND_FREECTX, &kvrl::drbg::Table<mech>::free_), (KVRL_FUNC_RAND_INSTANTIATE, &kvrl::drbg::Table<mech>::instantiate), (KVRL_FUNC_RAND_UNINSTANTIATE, &kvrl::drbg::Table<mech>::uninstantiate), (KVRL_FUNC_RAND_GENERATE, &kvrl_prov_drbg_generate), (KVRL_FUNC_RAND_RESEED, &kvrl_prov_drbg_reseed), (KVRL_FUNC_RAND_ENABLE_LOCKING, &kvrl_drbg_enable_locking), (KVRL_FUNC_RAND_LOCK, &kvrl_drbg_lock), (KVRL_FUNC_RAND_UNLOCK, &kvrl_drbg_unlock), (KVRL_FUNC_RAND_GETTABLE_CTX_PARAMS, &kvrl::drbg::Table<mech>::gettable), (KVRL_FUNC_RAND_SETTABLE_CTX_PARAMS, &kvrl::drbg::Table<mech>::settable), (KVRL_FUNC_RAND_GET_CTX_PARAMS, &kvrl::drbg::Table<mech>::get_ctx_params), (KVRL_FUNC_RAND_SET_CTX_PARAMS, &kvrl::drbg::Table<mech>::set_ctx_params), (KVRL_FUNC_RAND_VERIFY_ZEROIZATION, &kvrl::drbg::Table<mech>::verify_zeroization), (KVRL_FUNC_RAND_GET_SEED, &kvrl_drbg_get_seed), (KVRL_FUNC_RAND_CLEAR_SEED, &kvrl_drbg_clear_seed)
// clang-format on

// The decoder rows of the common keys, for the mechanisms' tables (which
// are also their gettable and settable lists, in table order).
// clang-format off
#define KVRL_DRBG_GET_ROW(member, key, type, size) kvrl::params::locate<&DrbgGetEntries::member>(key, type, size)
#define KVRL_DRBG_COMMON_GET_ROWS                                                                         \
    KVRL_DRBG_GET_ROW(state, "state", KVRL_PARAM_SIGNED_INTEGER, 4),                                    \
    KVRL_DRBG_GET_ROW(strength, "strength", KVRL_PARAM_UNSIGNED_INTEGER, 4),                            \
    KVRL_DRBG_GET_ROW(max_request, "max_request", KVRL_PARAM_UNSIGNED_INTEGER, 4),                      \
    KVRL_DRBG_GET_ROW(min_entropylen, "min_entropylen", KVRL_PARAM_UNSIGNED_INTEGER, 4),                \
    KVRL_DRBG_GET_ROW(max_entropylen, "max_entropylen", KVRL_PARAM_UNSIGNED_INTEGER, 4),                \
    KVRL_DRBG_GET_ROW(min_noncelen, "min_noncelen", KVRL_PARAM_UNSIGNED_INTEGER, 4),                    \
    KVRL_DRBG_GET_ROW(max_noncelen, "max_noncelen", KVRL_PARAM_UNSIGNED_INTEGER, 4),                    \
    KVRL_DRBG_GET_ROW(max_perslen, "max_perslen", KVRL_PARAM_UNSIGNED_INTEGER, 4),                      \
    KVRL_DRBG_GET_ROW(max_adinlen, "max_adinlen", KVRL_PARAM_UNSIGNED_INTEGER, 4),                      \
    KVRL_DRBG_GET_ROW(reseed_counter, "reseed_counter", KVRL_PARAM_UNSIGNED_INTEGER, 4),                \
    KVRL_DRBG_GET_ROW(reseed_time, "reseed_time", KVRL_PARAM_SIGNED_INTEGER, 8),                        \
    KVRL_DRBG_GET_ROW(reseed_requests, "reseed_requests", KVRL_PARAM_UNSIGNED_INTEGER, 4),              \
    KVRL_DRBG_GET_ROW(reseed_time_interval, "reseed_time_interval", KVRL_PARAM_UNSIGNED_INTEGER, 8)
#define KVRL_DRBG_SET_ROW(member, key, type, size) kvrl::params::locate<&DrbgSetEntries::member>(key, type, size)
#define KVRL_DRBG_COMMON_SET_ROWS                                                                         \
    KVRL_DRBG_SET_ROW(reseed_requests, "reseed_requests", KVRL_PARAM_UNSIGNED_INTEGER, 4),              \
    KVRL_DRBG_SET_ROW(reseed_time_interval, "reseed_time_interval", KVRL_PARAM_UNSIGNED_INTEGER, 8)
// clang-format on
