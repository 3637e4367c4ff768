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

using kvrl::obj::kSigByAlgs;
using kvrl::obj::kSigTriples;
using kvrl::obj::SigTriple;

struct XrefState {
    CRYPTO_ONCE_WORD once;
    int ready;
    CRYPTO_LOCK *lock;
    KOVREL_SK *by_sig;   // owns the added triples
    KOVREL_SK *by_algs;  // the same triples, by digest and key
};

KVRL_OPENER_DATA kvrl::OpenerVar<XrefState> g_xref;

void xref_setup() {
    XrefState &s = *g_xref;
    // The library's clean-up, which frees this, runs once the base stage has.
    if (!KOVREL_init_crypto(KOVREL_INITOPT_BASE_ONLY, nullptr)) {
        s.ready = 0;
        return;
    }
    s.lock = CRYPTO_lock_create();
    s.ready = s.lock != nullptr;
}

const SigTriple *slot(const void *p) { return *static_cast<const SigTriple *const *>(p); }

int sig_order(const void *a, const void *b) { return slot(a)->sig - slot(b)->sig; }

// Digest, then key type: a total order, so that sorting is safe.
int algs_order(const void *a, const void *b) {
    const SigTriple *x = slot(a);
    const SigTriple *y = slot(b);
    return x->dig != y->dig ? (x->dig < y->dig ? -1 : 1) : (x->key < y->key ? -1 : x->key > y->key ? 1 : 0);
}

const SigTriple *find_in(KOVREL_SK *list, const SigTriple &key) {
    const int i = KOVREL_sk_search(list, &key);
    return i >= 0 ? static_cast<const SigTriple *>(KOVREL_sk_get(list, i)) : nullptr;
}

// The lock of the added triples, taken for the scope when asked for.
// ok() is false when the set-up failed or the lock could not be taken.
class XrefLock {
  public:
    XrefLock(bool take, bool write) noexcept : lock_(lock_of(take), write) {
        const bool ready = g_xref->ready != 0;
        ok_ = ready && (!take || lock_.ok());
        if (ready && !ok_) {
            KVRL_RAISE(ERR_LIB_OBJ, write ? ERR_R_UNABLE_TO_GET_WRITE_LOCK : ERR_R_UNABLE_TO_GET_READ_LOCK);
        }
    }
    bool ok() const noexcept { return ok_; }

  private:
    static CRYPTO_LOCK *lock_of(bool take) noexcept {
        CRYPTO_once_run(&g_xref->once, xref_setup);
        return take && g_xref->ready ? g_xref->lock : nullptr;
    }
    kvrl::obj::ScopedLock lock_;
    bool ok_ = false;
};

// The triple of a signature NID; with take_lock false the caller holds the
// lock already.
const SigTriple *find_sig(int sig, bool take_lock, SigTriple &out) {
    if (sig == 0) {
        return nullptr;
    }
    const auto it = std::lower_bound(kSigTriples.begin(), kSigTriples.end(), sig,
                                     [](const SigTriple &t, int s) { return t.sig < s; });
    if (it != kSigTriples.end() && it->sig == sig) {
        out = *it;
        return &out;
    }
    XrefLock lock(take_lock, false);
    if (!lock.ok()) {
        return nullptr;
    }
    const SigTriple *t = g_xref->by_sig != nullptr ? find_in(g_xref->by_sig, SigTriple{sig, 0, 0}) : nullptr;
    if (t == nullptr) {
        return nullptr;
    }
    out = *t;
    return &out;
}

}  // namespace

namespace kvrl::obj {

void sigid_cleanup() noexcept {
    XrefState &s = *g_xref;
    KOVREL_sk_release_all(s.by_sig, [](void *t) { KVRL_FREE(t); });
    KOVREL_sk_release(s.by_algs);
    CRYPTO_lock_destroy(s.lock);
    s.by_sig = s.by_algs = nullptr;
    s.lock = nullptr;
}

}  // namespace kvrl::obj

extern "C" {

int OBJ_find_sigid_algs(int signid, int *pdig_nid, int *ppkey_nid) {
    SigTriple t{};
    if (find_sig(signid, true, t) == nullptr) {
        return 0;
    }
    if (pdig_nid != nullptr) {
        *pdig_nid = t.dig;
    }
    if (ppkey_nid != nullptr) {
        *ppkey_nid = t.key;
    }
    return 1;
}

int OBJ_find_sigid_by_algs(int *psignid, int dig_nid, int pkey_nid) {
    if (pkey_nid == 0) {
        return 0;
    }
    const auto less = [](uint8_t i, const SigTriple &k) {
        const SigTriple &t = kSigTriples[i];
        return t.dig != k.dig ? t.dig < k.dig : t.key < k.key;
    };
    const SigTriple key{0, dig_nid, pkey_nid};
    const auto it = std::lower_bound(kSigByAlgs.begin(), kSigByAlgs.end(), key, less);
    int found = 0;
    if (it != kSigByAlgs.end() && kSigTriples[*it].dig == dig_nid && kSigTriples[*it].key == pkey_nid) {
        found = kSigTriples[*it].sig;
    } else {
        XrefLock lock(true, false);
        if (!lock.ok()) {
            return 0;
        }
        KOVREL_SK *list = g_xref->by_algs;
        if (list != nullptr) {
            // An added triple without a digest stands for its key type with
            // any digest; one that names the digest comes first.
            const SigTriple *t = find_in(list, key);
            if (t == nullptr && dig_nid != 0) {
                t = find_in(list, SigTriple{0, 0, pkey_nid});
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
    if (signid == 0 || pkey_id == 0) {
        return 0;
    }
    XrefLock lock(true, true);
    if (!lock.ok()) {
        return 0;
    }
    // The existence check runs under the same lock as the insertion, so
    // two threads cannot add different triples for one signature.
    SigTriple known{};
    if (find_sig(signid, false, known) != nullptr) {
        return known.dig == dig_id && known.key == pkey_id ? 1 : 0;
    }
    XrefState &s = *g_xref;
    if (s.by_sig == nullptr && (s.by_sig = KOVREL_sk_create_with_cmp(sig_order)) == nullptr) {
        return 0;
    }
    if (s.by_algs == nullptr && (s.by_algs = KOVREL_sk_create_with_cmp(algs_order)) == nullptr) {
        return 0;
    }
    auto *t = static_cast<SigTriple *>(KVRL_MALLOC(sizeof(SigTriple)));
    if (t == nullptr) {
        return 0;
    }
    *t = SigTriple{signid, dig_id, pkey_id};
    if (!KOVREL_sk_append(s.by_sig, t)) {
        KVRL_FREE(t);
        return 0;
    }
    if (!KOVREL_sk_append(s.by_algs, t)) {
        KOVREL_sk_order(s.by_sig);  // the triple stays, owned by the signature list
        return 0;
    }
    KOVREL_sk_order(s.by_sig);
    KOVREL_sk_order(s.by_algs);
    return 1;
}

void OBJ_sigid_free(void) { kvrl::obj::sigid_cleanup(); }

}  // extern "C"
