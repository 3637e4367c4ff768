// Extra data inside the library: the registry of indexes and callbacks that
// every library context holds, and the calls that objects make when they
// are created, copied and released.
//
// A registry is a lock and one stack of callback records per class.  Entry
// 0 of every class stack is a null placeholder, so the first index handed
// out in a class is 1; indexes only grow, and a dropped index keeps its
// place with do-nothing callbacks.  Registration and dropping take the lock
// exclusively; creation, copying, destruction and slot allocation take it
// only long enough to copy the callbacks they need, and run them without
// it, so a callback may register indexes or create objects itself.  An
// object's slots are its own and not locked.
#pragma once

#include <kovrel/ex_data.h>

struct CRYPTO_EX_REGISTRY {
    CRYPTO_LOCK *lock;  // null until made, and again after the clean-up
    KOVREL_SK *classes[CRYPTO_EX_INDEX__COUNT];
};

// A context's registry is kvrl_lib_ctx_get_ex_data_global
// (internal/lib_ctx.h).

// The context's set-up and teardown of its registry: 1, or 0 when the
// lock cannot be made; the clean-up frees every callback record and stack
// and the lock.
int kvrl_ex_data_init_context(KVRL_LIB_CTX *ctx);
void kvrl_ex_data_cleanup_context(KVRL_LIB_CTX *ctx);

// The same on a registry record (zeroed before the set-up).
namespace kvrl::exdata {
[[nodiscard]] bool init_registry(CRYPTO_EX_REGISTRY &r) noexcept;
void cleanup_registry(CRYPTO_EX_REGISTRY &r) noexcept;
}  // namespace kvrl::exdata

// A new index of the class with its callbacks (any may be null) and a
// priority for the order of the free callbacks (highest first); -1 with
// the reason raised for a bad class or a failed stack operation.
int kvrl_crypto_get_ex_new_index_ex(KVRL_LIB_CTX *ctx, int class_index, long argl, void *argp,
                                    CRYPTO_EX_new_fn new_func, CRYPTO_EX_dup_fn dup_func, CRYPTO_EX_free_fn free_func,
                                    int priority);
// Gives an index do-nothing callbacks; 1, or 0 for an index never handed
// out.
int kvrl_ex_data_drop_index_ex(KVRL_LIB_CTX *ctx, int class_index, int idx);
// Sets up the extra data of a new object of the class in ctx and runs the
// class's new callbacks in index order; 1, or 0 without running any.
int kvrl_ex_data_create_ex(KVRL_LIB_CTX *ctx, int class_index, void *obj, CRYPTO_EXTRA_DATA *ad);
// The second half of CRYPTO_ex_data_alloc_slot: runs the index's new
// callback for a slot that holds nothing.
int kvrl_ex_data_alloc_slot_worker(int class_index, void *obj, CRYPTO_EXTRA_DATA *ad, int idx);
