// Provider fetches under refused allocations: in a library context of its
// own (so that the default provider is loaded and every method store and
// cache filled anew in each run), one method of each kind is fetched,
// fetched again from the cache and released, and the context freed, with
// every allocation refused in turn.  Each run either fetches all of them
// or fails with an error on the queue, and leaves nothing allocated; the
// sanitizers catch a method released once too often.
#include "test/support/failing_alloc.h"
#include "test/support/opener.h"

#include <kovrel/err.h>
#include <kovrel/evp.h>
#include <kovrel/pkey.h>
#include <kovrel/provider.h>

#include "internal/owned.h"

#include <cstdio>

namespace {

using kvrl_test::sweep_refusals;

// Fetches name by f twice (the second from the store's cache), checks
// that both are the one method and releases both; false when a fetch
// fails.
template <class T>
bool fetched_twice(KVRL_LIB_CTX *libctx, const char *name, T *(*f)(KVRL_LIB_CTX *, const char *, const char *),
                   void (*release)(T *)) {
    T *a = f(libctx, name, nullptr);
    T *b = a != nullptr ? f(libctx, name, nullptr) : nullptr;
    const bool ok = a != nullptr && b != nullptr;
    if (ok) {
        EXPECT_EQ(a, b) << name;
    }
    release(b);
    release(a);
    return ok;
}

bool fetch_all() {
    kvrl::Owned<KVRL_LIB_CTX, KVRL_LIB_CTX_free> libctx(KVRL_LIB_CTX_new());
    return libctx != nullptr && fetched_twice(libctx.get(), "SHA2-256", EVP_MD_fetch, EVP_MD_free) &&
           fetched_twice(libctx.get(), "AES-128-GCM", EVP_CIPHER_fetch, EVP_CIPHER_free) &&
           fetched_twice(libctx.get(), "HMAC", EVP_MAC_fetch, EVP_MAC_free) &&
           fetched_twice(libctx.get(), "HKDF", EVP_KDF_fetch, EVP_KDF_free) &&
           fetched_twice(libctx.get(), "CTR-DRBG", EVP_RAND_fetch, EVP_RAND_free) &&
           fetched_twice(libctx.get(), "EC", EVP_KEYMGMT_fetch_named, EVP_KEYMGMT_release) &&
           fetched_twice(libctx.get(), "ECDSA", EVP_SIGNATURE_fetch_named, EVP_SIGNATURE_release) &&
           fetched_twice(libctx.get(), "X25519", EVP_KEYEXCH_fetch_named, EVP_KEYEXCH_release) &&
           fetched_twice(libctx.get(), "ML-KEM-768", EVP_KEM_fetch_named, EVP_KEM_release) &&
           fetched_twice(libctx.get(), "RSA", EVP_ASYM_CIPHER_fetch_named, EVP_ASYM_CIPHER_release);
}

TEST(FetchAllocations, EachKindInAFreshContext) {
    kvrl_test::Opener o(false);
    kvrl_test::run_with_failing_hooks(o, [&] {
        ASSERT_TRUE(fetch_all());
        ERR_clear_all();
        const long runs = sweep_refusals("fetches", fetch_all);
        EXPECT_GT(runs, 50);
        std::printf("fetches: %ld runs\n", runs);
    });
}

}  // namespace
