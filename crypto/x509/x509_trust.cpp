// Trust settings: whether a certificate is a trust anchor for one use,
// from its auxiliary trust and reject lists or, without them, by the
// self-signed compatibility rule.  Eight built-in rows and a list of added
// settings, per opener.  Settings are added or the default check replaced
// before the opener's tasks verify.  New settings are appended and a
// lookup by id sorts the list (ids ascending) before it searches it: that
// sort and search hold the table's lock, since the first lookups of tasks
// that verify at once would otherwise sort the same list together.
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

int check_trust_compat(X509_TRUST *trust, X509 *x, int flags);
int check_trust_one_object_or_any(X509_TRUST *trust, X509 *x, int flags);
int check_trust_one_object(X509_TRUST *trust, X509 *x, int flags);

struct TrustTable {
    X509_TRUST builtin[kBuiltinTrust];
    KOVREL_SK *added;  // of X509_TRUST, ordered by id
    X509_TRUST_DEFAULT_FN default_check;
    CRYPTO_ONCE_WORD once;
    CRYPTO_LOCK *lock;  // made on the first lookup among added settings
};

constexpr TrustTable kInitialTrust{
    {
        {X509_TRUST_COMPAT, 0, check_trust_compat, const_cast<char *>("compatible"), 0, nullptr},
        {X509_TRUST_SSL_CLIENT, 0, check_trust_one_object_or_any, const_cast<char *>("SSL Client"), kNidClientAuth,
         nullptr},
        {X509_TRUST_SSL_SERVER, 0, check_trust_one_object_or_any, const_cast<char *>("SSL Server"), kNidServerAuth,
         nullptr},
        {X509_TRUST_EMAIL, 0, check_trust_one_object_or_any, const_cast<char *>("S/MIME email"), kNidEmailProtect,
         nullptr},
        {X509_TRUST_OBJECT_SIGN, 0, check_trust_one_object_or_any, const_cast<char *>("Object Signer"), kNidCodeSign,
         nullptr},
        {X509_TRUST_OCSP_SIGN, 0, check_trust_one_object, const_cast<char *>("OCSP responder"), kNidOcspSign, nullptr},
        {X509_TRUST_OCSP_REQUEST, 0, check_trust_one_object, const_cast<char *>("OCSP request"), kNidOcsp, nullptr},
        {X509_TRUST_TSA, 0, check_trust_one_object_or_any, const_cast<char *>("TSA server"), kNidTimeStamp, nullptr},
    },
    nullptr,
    kvrl::x509::check_trust_by_object,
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

// Orders by id.  The ids' difference is taken in 64 bits: two far-apart
// ids (one negative, one large) would overflow an int and sort wrongly.
int trust_cmp(const void *a, const void *b) {
    const int64_t d = static_cast<int64_t>((*static_cast<const X509_TRUST *const *>(a))->trust) -
                      (*static_cast<const X509_TRUST *const *>(b))->trust;
    return d < 0 ? -1 : d > 0 ? 1 : 0;
}

X509_TRUST *added_at(int i) { return static_cast<X509_TRUST *>(KOVREL_sk_get(g_trust->added, i)); }

int added_count() {
    const int n = KOVREL_sk_count(g_trust->added);
    return n < 0 ? 0 : n;
}

X509_TRUST *trust_at(int idx) {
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

int check_trust_compat(X509_TRUST *, X509 *x, int flags) {
    return self_signed_compat(x, flags) ? X509_TRUST_TRUSTED : X509_TRUST_UNTRUSTED;
}

int check_trust_one_object_or_any(X509_TRUST *trust, X509 *x, int flags) {
    return kvrl::x509::check_trust_by_object(trust->object_nid, x,
                                             flags | X509_TRUST_DO_SS_COMPAT | X509_TRUST_OK_ANY_EKU);
}

int check_trust_one_object(X509_TRUST *trust, X509 *x, int flags) {
    return kvrl::x509::check_trust_by_object(trust->object_nid, x,
                                             flags & ~(X509_TRUST_DO_SS_COMPAT | X509_TRUST_OK_ANY_EKU));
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

namespace kvrl::x509 {

int check_trust_by_object(int nid, X509 *x, int flags) {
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

}  // namespace kvrl::x509

extern "C" {

int X509_check_trust(X509 *x, int id, int flags) {
    if (id == X509_TRUST_DEFAULT) {
        return kvrl::x509::check_trust_by_object(kNidAnyEku, x, flags | X509_TRUST_DO_SS_COMPAT);
    }
    X509_TRUST *row = trust_at(X509_TRUST_get_by_id(id));
    if (row == nullptr) {
        return kvrl::call_app(g_trust->default_check, id, x, flags);
    }
    return kvrl::call_app(row->check_trust, row, x, flags);
}

int X509_TRUST_get_count(void) { return kBuiltinTrust + added_count(); }

X509_TRUST *X509_TRUST_get0(int idx) { return trust_at(idx); }

int X509_TRUST_get_by_id(int id) {
    if (id >= X509_TRUST_MIN && id <= X509_TRUST_MAX) {
        return id - X509_TRUST_MIN;
    }
    if (g_trust->added == nullptr) {
        return -1;
    }
    X509_TRUST key{};
    key.trust = id;
    CRYPTO_once_run(&g_trust->once, trust_lock_setup);
    kvrl::MutexLock lock(kvrl::mutex_of(g_trust->lock));
    KOVREL_sk_order(g_trust->added);
    const int at = KOVREL_sk_search(g_trust->added, &key);
    return at < 0 ? -1 : kBuiltinTrust + at;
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
    const X509_TRUST_DEFAULT_FN old = g_trust->default_check;
    g_trust->default_check = trust;
    return old;
}

int X509_TRUST_add(int id, int flags, X509_TRUST_CHECK_FN ck, const char *name, int arg1, void *arg2) {
    flags = (flags & ~X509_TRUST_DYNAMIC) | X509_TRUST_DYNAMIC_NAME;
    const int idx = X509_TRUST_get_by_id(id);
    X509_TRUST *trtmp;
    if (idx == -1) {
        trtmp = static_cast<X509_TRUST *>(KVRL_ZALLOC(sizeof(X509_TRUST)));
        if (trtmp == nullptr) {
            return 0;
        }
        trtmp->flags = X509_TRUST_DYNAMIC;
    } else {
        trtmp = trust_at(idx);
    }
    if ((trtmp->flags & X509_TRUST_DYNAMIC_NAME) != 0) {
        KVRL_FREE(trtmp->name);
    }
    // A failed copy leaves an existing record without a name (freeing that
    // none later is harmless).
    trtmp->name = name == nullptr ? nullptr : KVRL_STRDUP(name);
    if (trtmp->name == nullptr) {
        if (idx == -1) {
            KVRL_FREE(trtmp);
        }
        return 0;
    }
    trtmp->flags = (trtmp->flags & X509_TRUST_DYNAMIC) | flags;
    trtmp->trust = id;
    trtmp->check_trust = ck;
    trtmp->object_nid = arg1;
    trtmp->user_data = arg2;
    if (idx == -1) {
        if ((g_trust->added == nullptr && (g_trust->added = KOVREL_sk_create_with_cmp(trust_cmp)) == nullptr) ||
            KOVREL_sk_append(g_trust->added, trtmp) <= 0) {
            KVRL_RAISE(ERR_LIB_X509, ERR_R_CRYPTO_LIB);
            KVRL_FREE(trtmp->name);
            KVRL_FREE(trtmp);
            return 0;
        }
    }
    return 1;
}

void X509_TRUST_cleanup(void) {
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
