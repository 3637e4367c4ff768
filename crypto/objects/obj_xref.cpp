// The signature-algorithm cross reference: a signature NID to its digest
// and key NIDs and back, from the built-in triples and from triples added
// at run time.
#include "internal/objects.h"

#include <kovrel/stack.h>

#include "internal/err.h"
#include "internal/mem.h"
#include "internal/opener_data.h"

#include <algorithm>

namespace {

using kvrl::obj::sigid_triple;
using kvrl::obj::sigoid_srt;
using kvrl::obj::sigoid_srt_num;
using kvrl::obj::sigoid_srt_xref;
using kvrl::obj::sigoid_srt_xref_num;

struct XrefState {
    CRYPTO_ONCE_WORD once;
    int ready;  // the set-up's result
    CRYPTO_LOCK *lock;
    KOVREL_SK *sig_app;   // owns the added triples
    KOVREL_SK *sigx_app;  // the same triples, by digest and key
};

KVRL_OPENER_DATA kvrl::OpenerVar<XrefState> g_xref;

void obj_sig_init() {
    XrefState &s = *g_xref;
    // The library's clean-up, which frees this, runs once the base stage has.
    if (!KOVREL_init_crypto(KOVREL_INITOPT_BASE_ONLY, nullptr)) {
        s.ready = 0;
        return;
    }
    s.lock = CRYPTO_lock_create();
    s.ready = s.lock != nullptr;
}

bool obj_sig_ready() {
    CRYPTO_once_run(&g_xref->once, obj_sig_init);
    return g_xref->ready != 0;
}

// The comparisons answer by sign only: NIDs handed to OBJ_add_sigid are
// the caller's, and a difference of two of them may not fit an int.
int int_cmp(int a, int b) { return (a > b) - (a < b); }

int sig_cmp(const sigid_triple *a, const sigid_triple *b) { return int_cmp(a->sig, b->sig); }

int sig_sk_cmp(const void *a, const void *b) {
    return sig_cmp(*static_cast<const sigid_triple *const *>(a), *static_cast<const sigid_triple *const *>(b));
}

// A triple without a digest on the right-hand side matches any digest of
// its key type.  Over the built-in index, where every triple names its
// digest, this is the order of digest, then key.
int sigx_cmp(const sigid_triple *a, const sigid_triple *b) {
    if (a->dig != b->dig && b->dig != 0) {
        return int_cmp(a->dig, b->dig);
    }
    return int_cmp(a->key, b->key);
}

// The added triples may mix triples with and without a digest, where
// sigx_cmp is no order: it puts (s, 0, 5) before (t, 10, 3) and (t, 10, 3)
// before (s, 0, 5), so a list sorted by it is in no defined order and a
// binary search over it misses triples that are there.  The list is kept
// in the order of digest, then key, and searched for the exact pair first,
// then for the key type's triple without a digest, which gives the
// answers sigx_cmp means.
int sigx_sk_cmp(const void *a, const void *b) {
    const sigid_triple *x = *static_cast<const sigid_triple *const *>(a);
    const sigid_triple *y = *static_cast<const sigid_triple *const *>(b);
    return x->dig != y->dig ? int_cmp(x->dig, y->dig) : int_cmp(x->key, y->key);
}

const sigid_triple *find_in(KOVREL_SK *list, const sigid_triple &key) {
    const int i = KOVREL_sk_search(list, &key);
    return i >= 0 ? static_cast<const sigid_triple *>(KOVREL_sk_get(list, i)) : nullptr;
}

// The added triple of a signature NID, copied, under the read lock when
// asked for.
bool find_added(const sigid_triple &key, int lock, sigid_triple &out) {
    if (!obj_sig_ready()) {
        return false;
    }
    kvrl::obj::ScopedLock read(lock != 0 ? g_xref->lock : nullptr, false);
    if (lock != 0 && !read.ok()) {
        KVRL_RAISE(ERR_LIB_OBJ, ERR_R_UNABLE_TO_GET_READ_LOCK);
        return false;
    }
    const sigid_triple *t = g_xref->sig_app != nullptr ? find_in(g_xref->sig_app, key) : nullptr;
    if (t == nullptr) {
        return false;
    }
    out = *t;
    return true;
}

}  // namespace

int kvrl_obj_find_sigid_algs(int signid, int *pdig_nid, int *ppkey_nid, int lock) {
    if (signid == 0) {
        return 0;
    }
    const sigid_triple key{signid, 0, 0};
    const sigid_triple *const end = sigoid_srt + sigoid_srt_num;
    const sigid_triple *t = std::lower_bound(
        sigoid_srt, end, key, [](const sigid_triple &x, const sigid_triple &k) { return sig_cmp(&x, &k) < 0; });
    sigid_triple found{};
    if (t != end && sig_cmp(t, &key) == 0) {
        found = *t;
    } else if (!find_added(key, lock, found)) {
        return 0;
    }
    if (pdig_nid != nullptr) {
        *pdig_nid = found.dig;
    }
    if (ppkey_nid != nullptr) {
        *ppkey_nid = found.key;
    }
    return 1;
}

extern "C" {

int OBJ_find_sigid_algs(int signid, int *pdig_nid, int *ppkey_nid) {
    return kvrl_obj_find_sigid_algs(signid, pdig_nid, ppkey_nid, 1);
}

int OBJ_find_sigid_by_algs(int *psignid, int dig_nid, int pkey_nid) {
    if (pkey_nid == 0) {
        return 0;
    }
    const sigid_triple key{0, dig_nid, pkey_nid};
    const sigid_triple *const *const end = sigoid_srt_xref + sigoid_srt_xref_num;
    const sigid_triple *const *it = std::lower_bound(
        sigoid_srt_xref, end, key, [](const sigid_triple *x, const sigid_triple &k) { return sigx_cmp(&k, x) > 0; });
    int found = 0;
    if (it != end && sigx_cmp(&key, *it) == 0) {
        found = (*it)->sig;
    } else {
        if (!obj_sig_ready()) {
            return 0;
        }
        kvrl::obj::ScopedLock read(g_xref->lock, false);
        if (!read.ok()) {
            KVRL_RAISE(ERR_LIB_OBJ, ERR_R_UNABLE_TO_GET_READ_LOCK);
            return 0;
        }
        KOVREL_SK *list = g_xref->sigx_app;
        if (list != nullptr) {
            const sigid_triple *t = find_in(list, key);
            if (t == nullptr && dig_nid != 0) {
                t = find_in(list, sigid_triple{0, 0, pkey_nid});
            }
            found = t != nullptr ? t->sig : 0;
        }
    }
    if (found == 0) {
        return 0;
    }
    if (psignid != nullptr) {
        *psignid = found;
    }
    return 1;
}

int OBJ_add_sigid(int signid, int dig_id, int pkey_id) {
    if (signid == 0 || pkey_id == 0 || !obj_sig_ready()) {
        return 0;
    }
    auto *t = static_cast<sigid_triple *>(KVRL_MALLOC(sizeof(sigid_triple)));
    if (t == nullptr) {
        return 0;
    }
    *t = sigid_triple{signid, dig_id, pkey_id};
    XrefState &s = *g_xref;
    kvrl::obj::ScopedLock write(s.lock, true);
    if (!write.ok()) {
        KVRL_RAISE(ERR_LIB_OBJ, ERR_R_UNABLE_TO_GET_WRITE_LOCK);
        KVRL_FREE(t);
        return 0;
    }
    // The existence check runs under the same lock as the insertion, so
    // two threads cannot add different triples for one signature.
    int dig = 0;
    int key = 0;
    if (kvrl_obj_find_sigid_algs(signid, &dig, &key, 0)) {
        KVRL_FREE(t);
        return dig == dig_id && key == pkey_id ? 1 : 0;
    }
    if ((s.sig_app == nullptr && (s.sig_app = KOVREL_sk_create_with_cmp(sig_sk_cmp)) == nullptr) ||
        (s.sigx_app == nullptr && (s.sigx_app = KOVREL_sk_create_with_cmp(sigx_sk_cmp)) == nullptr) ||
        !KOVREL_sk_append(s.sig_app, t)) {
        KVRL_FREE(t);
        return 0;
    }
    if (!KOVREL_sk_append(s.sigx_app, t)) {
        KOVREL_sk_order(s.sig_app);  // the triple stays, owned by sig_app
        return 0;
    }
    KOVREL_sk_order(s.sig_app);
    KOVREL_sk_order(s.sigx_app);
    return 1;
}

void OBJ_sigid_free(void) {
    XrefState &s = *g_xref;
    KOVREL_sk_release_all(s.sig_app, [](void *t) { KVRL_FREE(t); });
    KOVREL_sk_release(s.sigx_app);  // its triples were sig_app's
    CRYPTO_lock_destroy(s.lock);
    s.sig_app = s.sigx_app = nullptr;
    s.lock = nullptr;
}

}  // extern "C"
