// The engine shared by the deterministic random bit generators of the
// default provider: the SP 800-90A life cycle (instantiate, reseed,
// generate, uninstantiate) with reseeding by count, time, fork and parent,
// health states with recovery, and the parent chain.  A mechanism supplies
// only its steps and its parameters (DrbgMechanism).
#pragma once

#include <kovrel/core.h>
#include <kovrel/crypto.h>
#include <kovrel/params.h>

#include "internal/param_decode.h"
#include "internal/prov_common.h"

#include <cstddef>
#include <cstdint>

struct PROV_DRBG;

enum : int { kDrbgUninitialised = 0, kDrbgReady = 1, kDrbgError = 2 };

// The default personalisation string (its terminating zero included).
inline constexpr char kDrbgPersonalisation[] = "Kovrel NIST SP 800-90A DRBG";
inline constexpr size_t kDrbgMaxLength = 2147483647;  // 2^31 - 1

struct DrbgMechanism {
    // Makes the mechanism's record into drbg->data and sets its limits.
    bool (*dnew)(PROV_DRBG *drbg);
    // Wipes and frees drbg->data.
    void (*dfree)(PROV_DRBG *drbg);
    bool (*instantiate)(PROV_DRBG *drbg, const unsigned char *ent, size_t ent_len, const unsigned char *nonce,
                        size_t nonce_len, const unsigned char *pers, size_t pers_len);
    bool (*reseed)(PROV_DRBG *drbg, const unsigned char *ent, size_t ent_len, const unsigned char *adin,
                   size_t adin_len);
    bool (*generate)(PROV_DRBG *drbg, unsigned char *out, size_t out_len, const unsigned char *adin, size_t adin_len);
    // Wipes the working state.
    void (*wipe)(PROV_DRBG *drbg);
    // True when the working state is all zero.
    bool (*zeroized)(PROV_DRBG *drbg);
    // The mechanism's own settable keys (the engine applies the common
    // ones after them), under the generator's lock.
    bool (*set_params)(PROV_DRBG *drbg, const KVRL_PARAM params[]);
    // The mechanism's own gettable keys.
    bool (*get_params)(PROV_DRBG *drbg, const KVRL_PARAM params[]);
    const KVRL_PARAM *gettable;
    const KVRL_PARAM *settable;
};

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
    const DrbgMechanism *mech;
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

// The dispatch operations common to every mechanism.
void *newctx(void *provctx, void *parent, const KVRL_DISPATCH *parent_dispatch, const DrbgMechanism *m);
void freectx(void *vdrbg);
int instantiate(void *vdrbg, unsigned int strength, int prediction_resistance, const unsigned char *pers,
                size_t pers_len, const KVRL_PARAM params[]);
int uninstantiate(void *vdrbg);
int generate(void *vdrbg, unsigned char *out, size_t out_len, unsigned int strength, int prediction_resistance,
             const unsigned char *adin, size_t adin_len);
int reseed(void *vdrbg, int prediction_resistance, const unsigned char *ent, size_t ent_len, const unsigned char *adin,
           size_t adin_len);
int enable_locking(void *vdrbg);
int lock(void *vdrbg);
void unlock(void *vdrbg);
int get_ctx_params(void *vdrbg, KVRL_PARAM params[]);
int set_ctx_params(void *vdrbg, const KVRL_PARAM params[]);
// The mechanism's keys, then the common ones, with the lock held.
bool set_ctx_params_locked(PROV_DRBG *drbg, const KVRL_PARAM params[]);
int verify_zeroization(void *vdrbg);
size_t get_seed(void *vdrbg, unsigned char **pout, int entropy, size_t min_len, size_t max_len,
                int prediction_resistance, const unsigned char *adin, size_t adin_len);
void clear_seed(void *vdrbg, unsigned char *buf, size_t len);

// The library context of the generator's provider.
KVRL_LIB_CTX *libctx(const PROV_DRBG *drbg) noexcept;

// The one dispatch table of a mechanism M.
template <const DrbgMechanism &M>
struct Table {
    static void *new_(void *provctx, void *parent, const KVRL_DISPATCH *pd) { return newctx(provctx, parent, pd, &M); }
    static const KVRL_PARAM *gettable(void *, void *) { return M.gettable; }
    static const KVRL_PARAM *settable(void *, void *) { return M.settable; }
};

}  // namespace kvrl::drbg

#define KVRL_DRBG_FN(f) reinterpret_cast<void (*)(void)>(f)

// clang-format off
#define KVRL_DRBG_TABLE(mech)                                                                                  \
    {                                                                                                          \
        {KVRL_FUNC_RAND_NEWCTX, KVRL_DRBG_FN(&kvrl::drbg::Table<mech>::new_)},                      \
        {KVRL_FUNC_RAND_FREECTX, KVRL_DRBG_FN(&kvrl::drbg::freectx)},                              \
        {KVRL_FUNC_RAND_INSTANTIATE, KVRL_DRBG_FN(&kvrl::drbg::instantiate)},                      \
        {KVRL_FUNC_RAND_UNINSTANTIATE, KVRL_DRBG_FN(&kvrl::drbg::uninstantiate)},                  \
        {KVRL_FUNC_RAND_GENERATE, KVRL_DRBG_FN(&kvrl::drbg::generate)},                            \
        {KVRL_FUNC_RAND_RESEED, KVRL_DRBG_FN(&kvrl::drbg::reseed)},                                \
        {KVRL_FUNC_RAND_ENABLE_LOCKING, KVRL_DRBG_FN(&kvrl::drbg::enable_locking)},                \
        {KVRL_FUNC_RAND_LOCK, KVRL_DRBG_FN(&kvrl::drbg::lock)},                                    \
        {KVRL_FUNC_RAND_UNLOCK, KVRL_DRBG_FN(&kvrl::drbg::unlock)},                                \
        {KVRL_FUNC_RAND_GETTABLE_CTX_PARAMS, KVRL_DRBG_FN(&kvrl::drbg::Table<mech>::gettable)},    \
        {KVRL_FUNC_RAND_SETTABLE_CTX_PARAMS, KVRL_DRBG_FN(&kvrl::drbg::Table<mech>::settable)},    \
        {KVRL_FUNC_RAND_GET_CTX_PARAMS, KVRL_DRBG_FN(&kvrl::drbg::get_ctx_params)},                \
        {KVRL_FUNC_RAND_SET_CTX_PARAMS, KVRL_DRBG_FN(&kvrl::drbg::set_ctx_params)},                \
        {KVRL_FUNC_RAND_VERIFY_ZEROIZATION, KVRL_DRBG_FN(&kvrl::drbg::verify_zeroization)},        \
        {KVRL_FUNC_RAND_GET_SEED, KVRL_DRBG_FN(&kvrl::drbg::get_seed)},                            \
        {KVRL_FUNC_RAND_CLEAR_SEED, KVRL_DRBG_FN(&kvrl::drbg::clear_seed)},                        \
        {0, nullptr},                                                                                          \
    }
// clang-format on

// The common gettable and settable keys, for the mechanisms' tables.
// clang-format off
#define KVRL_DRBG_COMMON_GETTABLE                                                \
    {"state", KVRL_PARAM_SIGNED_INTEGER, nullptr, 4, KVRL_PARAM_UNSET},          \
    {"strength", KVRL_PARAM_UNSIGNED_INTEGER, nullptr, 4, KVRL_PARAM_UNSET},     \
    {"max_request", KVRL_PARAM_UNSIGNED_INTEGER, nullptr, 4, KVRL_PARAM_UNSET},  \
    {"min_entropylen", KVRL_PARAM_UNSIGNED_INTEGER, nullptr, 4, KVRL_PARAM_UNSET}, \
    {"max_entropylen", KVRL_PARAM_UNSIGNED_INTEGER, nullptr, 4, KVRL_PARAM_UNSET}, \
    {"min_noncelen", KVRL_PARAM_UNSIGNED_INTEGER, nullptr, 4, KVRL_PARAM_UNSET}, \
    {"max_noncelen", KVRL_PARAM_UNSIGNED_INTEGER, nullptr, 4, KVRL_PARAM_UNSET}, \
    {"max_perslen", KVRL_PARAM_UNSIGNED_INTEGER, nullptr, 4, KVRL_PARAM_UNSET},  \
    {"max_adinlen", KVRL_PARAM_UNSIGNED_INTEGER, nullptr, 4, KVRL_PARAM_UNSET},  \
    {"reseed_counter", KVRL_PARAM_UNSIGNED_INTEGER, nullptr, 4, KVRL_PARAM_UNSET}, \
    {"reseed_time", KVRL_PARAM_SIGNED_INTEGER, nullptr, 8, KVRL_PARAM_UNSET},    \
    {"reseed_requests", KVRL_PARAM_UNSIGNED_INTEGER, nullptr, 4, KVRL_PARAM_UNSET}, \
    {"reseed_time_interval", KVRL_PARAM_UNSIGNED_INTEGER, nullptr, 8, KVRL_PARAM_UNSET}
#define KVRL_DRBG_COMMON_SETTABLE                                                \
    {"reseed_requests", KVRL_PARAM_UNSIGNED_INTEGER, nullptr, 4, KVRL_PARAM_UNSET}, \
    {"reseed_time_interval", KVRL_PARAM_UNSIGNED_INTEGER, nullptr, 8, KVRL_PARAM_UNSET}
// clang-format on
