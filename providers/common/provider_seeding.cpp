// The seeding upcalls of the built-in providers: the core's entropy and
// nonce functions, taken from its dispatch table at the default
// provider's start and kept for the opener's life.
#include "internal/prov_common.h"

#include "internal/bridge.h"
#include "internal/dispatch_table.h"
#include "internal/opener_data.h"

#include <atomic>

namespace {

using get_entropy_fn = size_t (*)(const KVRL_CORE_HANDLE *, unsigned char **, int, size_t, size_t);
using cleanup_fn = void (*)(const KVRL_CORE_HANDLE *, unsigned char *, size_t);
using get_nonce_fn = size_t (*)(const KVRL_CORE_HANDLE *, unsigned char **, size_t, size_t, const void *, size_t);

// Holds the core's entropy and nonce functions with their cleanup counterparts, each in a plain
// and a user variant. Taking a dispatch table fills the slots through keep, and the request and
// release functions read them through either, which prefers the user variant. Slots are shared
// between tasks, so they are accessed through atomic references, and a slot once filled is not
// replaced. A null slot means that the function was not offered.
struct seeding {
    get_entropy_fn get_entropy, get_user_entropy;
    cleanup_fn cleanup_entropy, cleanup_user_entropy;
    get_nonce_fn get_nonce, get_user_nonce;
    cleanup_fn cleanup_nonce, cleanup_user_nonce;
};

KVRL_OPENER_DATA kvrl::OpenerVar<seeding> g_seeding;

// Keeps the first function of an identifier; false when the table offers
// another one.
// Providers may start on several tasks at once: the slots change
// atomically, and the first function stored stays.
template <class F>
bool keep(F &slot, F f) {
    F expected = nullptr;
    // A failed exchange puts the stored function into expected. Offering the same function again
    // therefore succeeds, while a different one gives false and leaves the slot alone.
    return std::atomic_ref<F>(slot).compare_exchange_strong(expected, f, std::memory_order_acq_rel) || expected == f;
}

template <class F>
F get(F &slot) {
    // The acquire load pairs with the release half of the exchange in keep, so a task that sees
    // the function also sees what was written before it was stored.
    return std::atomic_ref<F>(slot).load(std::memory_order_acquire);
}

template <class F>
F either(F &preferred, F &other) {
    const F p = get(preferred);
    return p != nullptr ? p : get(other);
}

}  // namespace

int kvrl_prov_seeding_upcalls_take(const KVRL_DISPATCH *in) {
    using kvrl::dispatch::bind;
    seeding &s = *g_seeding;
    bool ok = true;
    // keep stands left of && so that it runs even after a conflict. The remaining functions are
    // still stored, and the result is 0 if any one of them clashed with an earlier one.
    kvrl::dispatch::take(
        in, [&ok](auto &slot, auto fn) { ok = keep(slot, fn) && ok; }, bind(KVRL_FUNC_GET_ENTROPY, s.get_entropy),
        bind(KVRL_FUNC_GET_USER_ENTROPY, s.get_user_entropy), bind(KVRL_FUNC_CLEANUP_ENTROPY, s.cleanup_entropy),
        bind(KVRL_FUNC_CLEANUP_USER_ENTROPY, s.cleanup_user_entropy), bind(KVRL_FUNC_GET_NONCE, s.get_nonce),
        bind(KVRL_FUNC_GET_USER_NONCE, s.get_user_nonce), bind(KVRL_FUNC_CLEANUP_NONCE, s.cleanup_nonce),
        bind(KVRL_FUNC_CLEANUP_USER_NONCE, s.cleanup_user_nonce));
    return ok ? 1 : 0;
}

// Returns 0 when the core offered no entropy function, and *pout is then not written.
size_t kvrl_prov_entropy_request(const PROV_CTX *ctx, unsigned char **pout, int entropy, size_t min_len,
                                 size_t max_len) {
    seeding &s = *g_seeding;
    const get_entropy_fn f = either(s.get_user_entropy, s.get_entropy);
    return f != nullptr ? kvrl::call_app(f, kvrl_prov_ctx_handle(ctx), pout, entropy, min_len, max_len) : 0;
}

void kvrl_prov_entropy_release(const PROV_CTX *ctx, unsigned char *buf, size_t len) {
    seeding &s = *g_seeding;
    const cleanup_fn f = either(s.cleanup_user_entropy, s.cleanup_entropy);
    // Without a cleanup function the buffer is left untouched.
    if (f != nullptr) {
        kvrl::call_app(f, kvrl_prov_ctx_handle(ctx), buf, len);
    }
}

// Chooses its function as the entropy request does and also passes on the caller's salt. With
// neither variant present it returns 0.
size_t kvrl_prov_nonce_request(const PROV_CTX *ctx, unsigned char **pout, size_t min_len, size_t max_len,
                               const void *salt, size_t salt_len) {
    seeding &s = *g_seeding;
    const get_nonce_fn f = either(s.get_user_nonce, s.get_nonce);
    return f != nullptr ? kvrl::call_app(f, kvrl_prov_ctx_handle(ctx), pout, min_len, max_len, salt, salt_len) : 0;
}

// A buffer from kvrl_prov_nonce_request goes back here and not to the entropy release, since the
// two use separate cleanup slots.
void kvrl_prov_nonce_release(const PROV_CTX *ctx, unsigned char *buf, size_t len) {
    seeding &s = *g_seeding;
    const cleanup_fn f = either(s.cleanup_user_nonce, s.cleanup_nonce);
    if (f != nullptr) {
        kvrl::call_app(f, kvrl_prov_ctx_handle(ctx), buf, len);
    }
}
