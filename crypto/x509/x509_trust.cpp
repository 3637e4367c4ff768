// Trust settings: whether a certificate is a trust anchor for one use,
// from its auxiliary trust and reject lists or, without them, by the
// self-signed compatibility rule.  Eight built-in rows and a list of added
// settings, per opener.  The added list is kept sorted by id as it is
// built, so that a lookup only reads it; changes and lookups hold the
// table's mutex, since an append may move the list's storage.
#include "internal/x509_vfy.h"

#include <kovrel/err.h>
#include <kovrel/objects.h>
#include <kovrel/stack.h>
#include <kovrel/x509v3.h>

#include "internal/bridge.h"
#include "internal/err.h"
#include "internal/mem.h"
#include "internal/opener_data.h"
#include "internal/strings.h"
#include "internal/threads.h"
#include "internal/x509_cert.h"

namespace {

constexpr int kBuiltinTrust = 8;
constexpr int kNidAnyEku = 910, kNidClientAuth = 130, kNidServerAuth = 129, kNidEmailProtect = 132, kNidCodeSign = 131,
              kNidOcspSign = 180, kNidOcsp = 178, kNidTimeStamp = 133;

int trust_compat(X509_TRUST *trust, X509 *x, int flags);
int trust_one_object_or_any(X509_TRUST *trust, X509 *x, int flags);
int trust_one_object(X509_TRUST *trust, X509 *x, int flags);

struct TrustTable {
    X509_TRUST builtin[kBuiltinTrust];
    KOVREL_SK *added;  // of X509_TRUST, ascending ids
    X509_TRUST_DEFAULT_FN default_check;
    CRYPTO_ONCE_WORD once;
    CRYPTO_LOCK *lock;
};

constexpr TrustTable kInitialTrust{
    {
        {X509_TRUST_COMPAT, 0, trust_compat, const_cast<char *>("compatible"), 0, nullptr},
        {X509_TRUST_SSL_CLIENT, 0, trust_one_object_or_any, const_cast<char *>("SSL Client"), kNidClientAuth, nullptr},
        {X509_TRUST_SSL_SERVER, 0, trust_one_object_or_any, const_cast<char *>("SSL Server"), kNidServerAuth, nullptr},
        {X509_TRUST_EMAIL, 0, trust_one_object_or_any, const_cast<char *>("S/MIME email"), kNidEmailProtect, nullptr},
        {X509_TRUST_OBJECT_SIGN, 0, trust_one_object_or_any, const_cast<char *>("Object Signer"), kNidCodeSign,
         nullptr},
        {X509_TRUST_OCSP_SIGN, 0, trust_one_object, const_cast<char *>("OCSP responder"), kNidOcspSign, nullptr},
        {X509_TRUST_OCSP_REQUEST, 0, trust_one_object, const_cast<char *>("OCSP request"), kNidOcsp, nullptr},
        {X509_TRUST_TSA, 0, trust_one_object_or_any, const_cast<char *>("TSA server"), kNidTimeStamp, nullptr},
    },
    nullptr,
    kvrl_x509_trust_by_object,
    CRYPTO_ONCE_INIT,
    nullptr,
};

KVRL_OPENER_DATA kvrl::OpenerVar<TrustTable> g_trust{kInitialTrust};

// The library's clean-up, which frees the lock, runs once the base stage
// has; without it the lock would outlive the opener.
void trust_lock_setup() {
    if (KOVREL_init_crypto(KOVREL_INITOPT_BASE_ONLY, nullptr)) {
        g_trust->lock = CRYPTO_lock_create();
    }
}

class TrustLock {
  public:
    TrustLock() noexcept : lock_(mutex()) {}

  private:
    static kvrl::sys::Mutex *mutex() noexcept {
        CRYPTO_once_run(&g_trust->once, trust_lock_setup);
        return kvrl::mutex_of(g_trust->lock);
    }
    kvrl::MutexLock lock_;
};

X509_TRUST *added_at(int i) { return static_cast<X509_TRUST *>(KOVREL_sk_get(g_trust->added, i)); }

int added_count() {
    const int n = KOVREL_sk_count(g_trust->added);
    return n < 0 ? 0 : n;
}

// The position of the first added setting whose id is not below id.
int lower_bound(int id) {
    int lo = 0, hi = added_count();
    while (lo < hi) {
        const int mid = lo + (hi - lo) / 2;
        if (added_at(mid)->trust < id) {
            lo = mid + 1;
        } else {
            hi = mid;
        }
    }
    return lo;
}

int index_by_id_locked(int id) {
    if (id >= X509_TRUST_MIN && id <= X509_TRUST_MAX) {
        return id - X509_TRUST_MIN;
    }
    const int at = lower_bound(id);
    return at < added_count() && added_at(at)->trust == id ? kBuiltinTrust + at : -1;
}

X509_TRUST *trust_at_locked(int idx) {
    if (idx < 0) {
        return nullptr;
    }
    if (idx < kBuiltinTrust) {
        return &g_trust->builtin[idx];
    }
    return added_at(idx - kBuiltinTrust);
}

bool lists_match(const KOVREL_SK *objs, int nid, int flags) {
    for (int i = 0; i < KOVREL_sk_count(objs); ++i) {
        const int got = OBJ_obj2nid(static_cast<const ASN1_OBJECT *>(KOVREL_sk_get(objs, i)));
        if (got == nid || (got == kNidAnyEku && (flags & X509_TRUST_OK_ANY_EKU) != 0)) {
            return true;
        }
    }
    return false;
}

// The compatibility rule: a valid self-signed certificate is trusted
// unless the caller asked for no compatibility trust.
bool self_signed_compat(X509 *x, int flags) {
    return X509_check_purpose(x, -1, 0) == 1 && (flags & X509_TRUST_NO_SS_COMPAT) == 0 &&
           (X509_get_extension_flags(x) & EXFLAG_SS) != 0;
}

int trust_compat(X509_TRUST *, X509 *x, int flags) {
    return self_signed_compat(x, flags) ? X509_TRUST_TRUSTED : X509_TRUST_UNTRUSTED;
}

int trust_one_object_or_any(X509_TRUST *trust, X509 *x, int flags) {
    return kvrl_x509_trust_by_object(trust->arg1, x, flags | X509_TRUST_DO_SS_COMPAT | X509_TRUST_OK_ANY_EKU);
}

int trust_one_object(X509_TRUST *trust, X509 *x, int flags) {
    return kvrl_x509_trust_by_object(trust->arg1, x, flags & ~(X509_TRUST_DO_SS_COMPAT | X509_TRUST_OK_ANY_EKU));
}

void free_trust(X509_TRUST *p) {
    if (p == nullptr || (p->flags & X509_TRUST_DYNAMIC) == 0) {
        return;
    }
    if ((p->flags & X509_TRUST_DYNAMIC_NAME) != 0) {
        KVRL_FREE(p->name);
    }
    KVRL_FREE(p);
}

}  // namespace

extern "C" {

int kvrl_x509_trust_by_object(int nid, X509 *x, int flags) {
    const X509_CERT_AUX *ax = x->aux;
    if (ax != nullptr && ax->reject != nullptr && lists_match(ax->reject, nid, flags)) {
        return X509_TRUST_REJECTED;
    }
    if (ax != nullptr && ax->trust != nullptr) {
        // An explicit list of trusted uses rejects every other use.
        return lists_match(ax->trust, nid, flags) ? X509_TRUST_TRUSTED : X509_TRUST_REJECTED;
    }
    if ((flags & X509_TRUST_DO_SS_COMPAT) != 0 && self_signed_compat(x, flags)) {
        return X509_TRUST_TRUSTED;
    }
    return X509_TRUST_UNTRUSTED;
}

int X509_check_trust(X509 *x, int id, int flags) {
    if (id == X509_TRUST_DEFAULT) {
        return kvrl_x509_trust_by_object(kNidAnyEku, x, flags | X509_TRUST_DO_SS_COMPAT);
    }
    X509_TRUST *row = nullptr;
    X509_TRUST_DEFAULT_FN fallback = nullptr;
    {
        TrustLock lock;
        row = trust_at_locked(index_by_id_locked(id));
        fallback = g_trust->default_check;
    }
    if (row == nullptr) {
        return kvrl::call_app(fallback, id, x, flags);
    }
    return kvrl::call_app(row->check_trust, row, x, flags);
}

int X509_TRUST_get_count(void) {
    TrustLock lock;
    return kBuiltinTrust + added_count();
}

X509_TRUST *X509_TRUST_get0(int idx) {
    TrustLock lock;
    return trust_at_locked(idx);
}

int X509_TRUST_get_by_id(int id) {
    TrustLock lock;
    return index_by_id_locked(id);
}

int X509_TRUST_set(int *t, int trust) {
    if (X509_TRUST_get_by_id(trust) == -1) {
        KVRL_RAISE(ERR_LIB_X509, X509_R_INVALID_TRUST);
        return 0;
    }
    *t = trust;
    return 1;
}

X509_TRUST_DEFAULT_FN X509_TRUST_set_default(X509_TRUST_DEFAULT_FN trust) {
    TrustLock lock;
    const X509_TRUST_DEFAULT_FN old = g_trust->default_check;
    g_trust->default_check = trust;
    return old;
}

int X509_TRUST_add(int id, int flags, X509_TRUST_CHECK_FN ck, const char *name, int arg1, void *arg2) {
    flags = (flags & ~X509_TRUST_DYNAMIC) | X509_TRUST_DYNAMIC_NAME;
    TrustLock lock;
    const int idx = index_by_id_locked(id);
    X509_TRUST *trtmp;
    if (idx == -1) {
        trtmp = static_cast<X509_TRUST *>(KVRL_ZALLOC(sizeof(X509_TRUST)));
        if (trtmp == nullptr) {
            return 0;
        }
        trtmp->flags = X509_TRUST_DYNAMIC;
    } else {
        trtmp = trust_at_locked(idx);
    }
    if ((trtmp->flags & X509_TRUST_DYNAMIC_NAME) != 0) {
        KVRL_FREE(trtmp->name);
        trtmp->name = nullptr;
    }
    if (name == nullptr || (trtmp->name = KVRL_STRDUP(name)) == nullptr) {
        if (idx == -1) {
            KVRL_FREE(trtmp);
        } else {
            // The row keeps no name; it must not free one later.
            trtmp->flags &= ~X509_TRUST_DYNAMIC_NAME;
        }
        return 0;
    }
    trtmp->flags = (trtmp->flags & X509_TRUST_DYNAMIC) | flags;
    trtmp->trust = id;
    trtmp->check_trust = ck;
    trtmp->arg1 = arg1;
    trtmp->arg2 = arg2;
    if (idx == -1) {
        // Inserted at its place in id order: lookups search without sorting.
        if ((g_trust->added == nullptr && (g_trust->added = KOVREL_sk_create()) == nullptr) ||
            KOVREL_sk_insert(g_trust->added, trtmp, lower_bound(id)) <= 0) {
            KVRL_RAISE(ERR_LIB_X509, ERR_R_CRYPTO_LIB);
            KVRL_FREE(trtmp->name);
            KVRL_FREE(trtmp);
            return 0;
        }
    }
    return 1;
}

void X509_TRUST_cleanup(void) {
    TrustLock lock;
    KOVREL_sk_release_all(g_trust->added, [](void *p) { free_trust(static_cast<X509_TRUST *>(p)); });
    g_trust->added = nullptr;
}

int X509_TRUST_get_flags(const X509_TRUST *xp) { return xp->flags; }

char *X509_TRUST_get0_name(const X509_TRUST *xp) { return xp->name; }

int X509_TRUST_get_trust(const X509_TRUST *xp) { return xp->trust; }

void kvrl_x509_trust_cleanup(void) {
    X509_TRUST_cleanup();
    for (X509_TRUST &t : g_trust->builtin) {
        if ((t.flags & X509_TRUST_DYNAMIC_NAME) != 0) {
            KVRL_FREE(t.name);
        }
    }
    CRYPTO_lock_destroy(g_trust->lock);
    *g_trust = kInitialTrust;
}

}  // extern "C"
