// The SipHash provider: SipHash-c-d with a 16-byte key and an 8- or
// 16-byte output over the SipHash core.  The state right after keying is
// kept, so that init without a key restarts under the same key.
#include <kovrel/err.h>
#include <kovrel/evp.h>

#include "internal/err.h"
#include "internal/handout.h"
#include "internal/mem.h"
#include "internal/providers.h"
#include "internal/siphash.h"
#include "mac_common.h"
#include "mac_tables.h"

#include <cstring>

namespace {

// Computes SipHash over streamed data, keeping two core states in one flat record: keying fills
// the working state and copies it to the saved one, update and final touch the working state
// alone, and a restart copies the saved one back. Parameters arrive through the set call, which
// applies size and rounds ahead of the key because keying consumes the rounds. The get call reads
// the size from the working state and the rounds from the context. A key has to be set before the
// first update for the result to depend on it.
struct SiphashCtx {
    void *provctx;         // borrowed
    SIPHASH_CTX state;     // the working state
    SIPHASH_CTX saved;     // the state right after the last key
    unsigned int crounds;  // 0: the default 2
    unsigned int drounds;  // 0: the default 4
};

using Lifecycle = kvrl::macs::Flat<SiphashCtx>;

// Zero is resolved on each read, not at creation, so a zeroed new context gives 2 and 4, and
// setting a count to 0 later brings its default back.
unsigned int crounds(const SiphashCtx &m) { return m.crounds != 0 ? m.crounds : KVRL_SIPHASH_C_ROUNDS; }
unsigned int drounds(const SiphashCtx &m) { return m.drounds != 0 ? m.drounds : KVRL_SIPHASH_D_ROUNDS; }

[[nodiscard]] bool set_key(SiphashCtx &m, const unsigned char *key, size_t keylen) {
    if (key == nullptr || keylen != KVRL_SIPHASH_KEY_SIZE) {
        return false;
    }
    if (kvrl_siphash_init(&m.state, key, static_cast<int>(crounds(m)), static_cast<int>(drounds(m))) == 0) {
        return false;
    }
    // Copied only once the core has accepted the key and rounds, so a refused key leaves the
    // previous restart point as it was.
    m.saved = m.state;
    return true;
}

// Entries found in the caller's array, still unread; null means the parameter was not passed.
struct Located {
    const KVRL_PARAM *crounds = nullptr;
    const KVRL_PARAM *drounds = nullptr;
    const KVRL_PARAM *key = nullptr;
    const KVRL_PARAM *size = nullptr;
};

// Decoding only records where each entry is, so the order of application is fixed by
// siphash_set_ctx_params and not by the order of the caller's array.
constexpr kvrl::params::Field<Located> kSet[] = {
    kvrl::params::locate<&Located::size>("size", KVRL_PARAM_UNSIGNED_INTEGER, sizeof(size_t)),
    kvrl::params::locate<&Located::key>("key", KVRL_PARAM_OCTETS),
    kvrl::params::locate<&Located::crounds>("c-rounds", KVRL_PARAM_UNSIGNED_INTEGER, sizeof(unsigned int)),
    kvrl::params::locate<&Located::drounds>("d-rounds", KVRL_PARAM_UNSIGNED_INTEGER, sizeof(unsigned int)),
};
constexpr auto kSetList = kvrl::params::describe(kSet);

// The state right after the last key.
int restart(SiphashCtx &m) {
    m.state = m.saved;
    return 1;
}

// The size, the rounds, then the key (which is keyed with the rounds).
int siphash_set_ctx_params(void *vctx, const KVRL_PARAM params[]) {
    auto *mp = static_cast<SiphashCtx *>(vctx);
    Located l;
    if (mp == nullptr || !kvrl::params::decode(params, kSet, l, "siphash_set_params_decoder")) {
        return 0;
    }
    SiphashCtx &m = *mp;
    if (l.size != nullptr) {
        size_t size = 0;
        // Both states take the size: if only the working one did, the next restart would copy the
        // old size back over it.
        if (!KVRL_PARAM_get_size_t(l.size, &size) || !kvrl_siphash_set_hash_size(&m.state, size) ||
            !kvrl_siphash_set_hash_size(&m.saved, size)) {
            return 0;
        }
    }
    // Rounds are merely stored here and reach the core at the next keying. With c-rounds 4 and a
    // key in one call, set_key runs with 4 and the default 4; with c-rounds alone, the current
    // state keeps the rounds it was keyed with. A failed read stops the chain before the key, but
    // values already stored stay.
    return (l.crounds == nullptr || KVRL_PARAM_get_uint(l.crounds, &m.crounds)) &&
                   (l.drounds == nullptr || KVRL_PARAM_get_uint(l.drounds, &m.drounds)) &&
                   kvrl::macs::apply_key(m, l.key, set_key)
               ? 1
               : 0;
}

constexpr auto siphash_init = kvrl::macs::init<SiphashCtx, siphash_set_ctx_params, set_key, restart>;

int siphash_update(void *vctx, const unsigned char *data, size_t len) {
    auto *m = static_cast<SiphashCtx *>(vctx);
    // An empty update never reaches the core, so data may be null when len is 0.
    if (len != 0) {
        kvrl_siphash_update(&m->state, data, len);
    }
    return 1;
}

int siphash_final(void *vctx, unsigned char *out, size_t *outl, size_t outsize) {
    auto *m = static_cast<SiphashCtx *>(vctx);
    const size_t size = kvrl_siphash_hash_size(&m->state);
    // Checked before anything is written or finished: a 16-byte state given room for 8 fails with
    // the state intact, and the caller can retry with a larger buffer.
    if (!kvrl_prov_is_running() || out == nullptr || outsize < size) {
        return 0;
    }
    if (outl != nullptr) {
        *outl = size;
    }
    // Finishes the working state only; the saved one still allows a restart under the same key.
    return kvrl_siphash_final(&m->state, out, size);
}

// These entries write straight into the caller's array. Rounds go through the accessors, so an
// unset count is reported as its default and not as 0.
constexpr kvrl::params::Field<SiphashCtx> kGet[] = {
    {"size",
     [](const KVRL_PARAM &p, SiphashCtx &m) {
         return KVRL_PARAM_set_size_t(kvrl::macs::out_entry(p), kvrl_siphash_hash_size(&m.state)) != 0;
     },
     1, nullptr, KVRL_PARAM_UNSIGNED_INTEGER, sizeof(size_t)},
    {"c-rounds",
     [](const KVRL_PARAM &p, SiphashCtx &m) { return KVRL_PARAM_set_uint(kvrl::macs::out_entry(p), crounds(m)) != 0; },
     1, nullptr, KVRL_PARAM_UNSIGNED_INTEGER, sizeof(unsigned int)},
    {"d-rounds",
     [](const KVRL_PARAM &p, SiphashCtx &m) { return KVRL_PARAM_set_uint(kvrl::macs::out_entry(p), drounds(m)) != 0; },
     1, nullptr, KVRL_PARAM_UNSIGNED_INTEGER, sizeof(unsigned int)},
};
constexpr auto kGetList = kvrl::params::describe(kGet);

int siphash_get_ctx_params(void *vctx, KVRL_PARAM params[]) {
    auto *m = static_cast<SiphashCtx *>(vctx);
    return m != nullptr && kvrl::params::decode(params, kGet, *m, "siphash_get_ctx_params_decoder") ? 1 : 0;
}

const KVRL_PARAM *siphash_gettable_ctx_params(void *, void *) { return kGetList.data(); }
const KVRL_PARAM *siphash_settable_ctx_params(void *, void *) { return kSetList.data(); }

}  // namespace

// Size is offered per context, not per algorithm, because a parameter can change it. Duplication
// copies both states, so a duplicate can continue mid-message and also restart.
KVRL_DISPATCH_TABLE(kvrl_siphash_functions, (KVRL_FUNC_MAC_NEWCTX, &Lifecycle::newctx),
                    (KVRL_FUNC_MAC_DUPCTX, &Lifecycle::dupctx), (KVRL_FUNC_MAC_FREECTX, &Lifecycle::freectx),
                    (KVRL_FUNC_MAC_INIT, siphash_init), (KVRL_FUNC_MAC_UPDATE, &siphash_update),
                    (KVRL_FUNC_MAC_FINAL, &siphash_final),
                    (KVRL_FUNC_MAC_GETTABLE_CTX_PARAMS, &siphash_gettable_ctx_params),
                    (KVRL_FUNC_MAC_GET_CTX_PARAMS, &siphash_get_ctx_params),
                    (KVRL_FUNC_MAC_SETTABLE_CTX_PARAMS, &siphash_settable_ctx_params),
                    (KVRL_FUNC_MAC_SET_CTX_PARAMS, &siphash_set_ctx_params));
