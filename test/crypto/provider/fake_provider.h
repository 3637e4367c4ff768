// Test support: providers written the way an application writes them,
// offering a few fake algorithms, so that fetching, caching, activation
// and flushing can be shown before the real algorithms exist.
//
// Each fake implementation's dispatch table holds one function (id 1)
// that answers the implementation's tag; a fetched method records the tag
// and counts its references, and holds a reference to its provider, as
// the envelope layer's methods do.
#pragma once

#include <kovrel/core.h>
#include <kovrel/provider.h>

#include <atomic>
#include <string>

#include "test/support/test_provider.h"

namespace kvrl_fake {

// The method record the fetches of these tests make.
struct Method {
    std::atomic<int> refs{1};
    int name_id = 0;
    int tag = 0;
    int no_store = 0;
    KVRL_PROVIDER *prov = nullptr;
};

void *new_method(int name_id, const KVRL_ALGORITHM *algo, KVRL_PROVIDER *prov, int no_store);
int up_ref(void *method);
void free_method(void *method);
// Methods alive now, over all tests of the process.
int live_methods();

// A digest (operation 1) or cipher (operation 2) fetch with the fake
// method functions.
Method *fetch(KVRL_LIB_CTX *ctx, const char *name, const char *query, int operation = KVRL_OP_DIGEST);
// The tag of a fetch, or 0 when it failed (the error left on the queue).
int tag_of(KVRL_LIB_CTX *ctx, const char *name, const char *query, int operation = KVRL_OP_DIGEST);
// Gives back one reference.
void release(Method *m);

// What each fake provider has seen (its provider context is its log).
using Counters = kvrl_test::ProviderLog;

// "fake-a": FAKE-SHA (fips=yes, fake.speed=3, tag 101), FAKE-MD (fips=no,
// output=der, 102), FAKE-XOF (fake.label='two words', 103).
// "fake-b": FAKE-SHA (fips=no, fake.speed=7, 201), FAKE-MD (output=pem, 202),
// and the cipher FAKE-CIPHER (203).
// "fake-nostore": FAKE-VOLATILE (301) from a table that must not be cached.
int fake_a_init(const KVRL_CORE_HANDLE *handle, const KVRL_DISPATCH *in, const KVRL_DISPATCH **out, void **provctx);
int fake_b_init(const KVRL_CORE_HANDLE *handle, const KVRL_DISPATCH *in, const KVRL_DISPATCH **out, void **provctx);
int fake_nostore_init(const KVRL_CORE_HANDLE *handle, const KVRL_DISPATCH *in, const KVRL_DISPATCH **out,
                      void **provctx);
Counters &counters_a();
Counters &counters_b();
Counters &counters_nostore();
void reset_counters();

// Registers the three fake providers in a context (KVRL_PROVIDER_add_builtin).
bool register_all(KVRL_LIB_CTX *ctx);

}  // namespace kvrl_fake
