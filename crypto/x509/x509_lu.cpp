// The certificate store: entries (certificates and CRLs) in a table keyed
// by name, each name with its list of entries; the lookups that find more
// by name; the retrievals verification uses; whole-store copies; and the
// lookup method builder.
//
// One mutex guards the table, the per-name lists and the lookup list.
// Searches sort a per-name list in place when appends left it unsorted,
// so "shared" holders take the same mutex as writers and exclude each
// other; the table itself is built for caller locking and grows with the
// store.
#include "internal/x509_vfy.h"

#include <kovrel/err.h>
#include <kovrel/stack.h>

#include "internal/bridge.h"
#include "internal/err.h"
#include "internal/hashtable.h"
#include "internal/mem.h"
#include "internal/strings.h"
#include "internal/threads.h"
#include "internal/x509_cert.h"
#include "internal/x509_crl.h"
#include "internal/x509_name.h"

#include <atomic>

namespace {

// The name an entry is filed under: a certificate's subject or a CRL's issuer. It is borrowed from
// the object, and null for an empty entry.
const X509_NAME *object_name(const X509_OBJECT *obj) {
    switch (obj->type) {
    case X509_LU_X509:
        return X509_get0_subject(obj->data.x509);
    case X509_LU_CRL:
        return X509_CRL_get0_issuer(obj->data.crl);
    default:
        return nullptr;
    }
}

// The entry order: by kind, then by name.
int object_cmp(const void *pa, const void *pb) {
    // The stack hands its comparator pointers to its slots, so each argument is dereferenced once
    // to reach the entry.
    const X509_OBJECT *a = *static_cast<const X509_OBJECT *const *>(pa);
    const X509_OBJECT *b = *static_cast<const X509_OBJECT *const *>(pb);
    if (a->type != b->type) {
        return a->type - b->type;
    }
    // Different certificates with one subject compare equal here, as do CRLs of one issuer.
    // Callers that need one particular object have to look through the equal entries, as
    // X509_OBJECT_retrieve_match does.
    switch (a->type) {
    case X509_LU_X509:
        return X509_compare_subject_names(a->data.x509, b->data.x509);
    case X509_LU_CRL:
        return X509_CRL_compare_issuers(a->data.crl, b->data.crl);
    default:
        return 0;
    }
}

void object_release_data(X509_OBJECT *a) {
    switch (a->type) {
    case X509_LU_X509:
        X509_free(a->data.x509);
        break;
    case X509_LU_CRL:
        X509_CRL_free(a->data.crl);
        break;
    default:
        break;
    }
    // Back to the empty state, so releasing the entry a second time drops no second reference.
    a->type = X509_LU_NONE;
    a->data.ptr = nullptr;
}

bool object_up_ref(const X509_OBJECT *a) {
    switch (a->type) {
    case X509_LU_X509:
        return X509_up_ref(a->data.x509) != 0;
    case X509_LU_CRL:
        return X509_CRL_up_ref(a->data.crl) != 0;
    // An empty entry has nothing to count and reports success.
    default:
        return true;
    }
}

void object_free_void(void *p) { X509_OBJECT_free(static_cast<X509_OBJECT *>(p)); }

// The table calls this for a value it discards; it frees the name's list with the entries in it,
// and so drops their references.
void list_free_value(KVRL_HT_VALUE *v) { KOVREL_sk_release_all(static_cast<KOVREL_SK *>(v->value), object_free_void); }

// The table key of a name: its canonical encoding, refreshed first when
// the name changed since it was made.
struct NameKey {
    // The key borrows the name's canonical bytes, so it is good only while the name lives
    // unchanged. For an empty name it points at this object's own empty byte, so a NameKey must be
    // used where it was built and not copied.
    KVRL_HT_KEY h{};
    uint8_t empty = 0;
    // Stays false for a null name or one that cannot be encoded; users must test it before
    // touching h.
    bool ok = false;
    explicit NameKey(const X509_NAME *name) {
        if (name == nullptr) {
            return;
        }
        // Called with no output, the encoder is wanted only for its side effect of rebuilding
        // canon_bytes. Without it, a changed name would be looked up under its old key.
        if ((name->modified != 0 || name->canon_bytes == nullptr) && i2d_X509_NAME(name, nullptr) < 0) {
            return;
        }
        if (name->canon_bytes != nullptr) {
            h.keybuf = name->canon_bytes;
            h.keysize = static_cast<size_t>(name->canon_length);
        } else {
            // A name without canonical bytes gets a zero-length key with a non-null pointer, so
            // empty names are stored and found like others.
            h.keybuf = &empty;
            h.keysize = 0;
        }
        h.bufsize = h.keysize;
        ok = true;
    }
};

KOVREL_SK *name_entries_locked(X509_STORE *store, const X509_NAME *name) {
    NameKey key(name);
    // Null covers both a name that gives no key and one with no entries. The caller must hold the
    // store's lock, and may use the returned list only while holding it.
    if (!key.ok) {
        return nullptr;
    }
    KVRL_HT_VALUE *v = kvrl_hashtable_lookup(store->objs_ht, &key.h);
    return v != nullptr ? static_cast<KOVREL_SK *>(kvrl_hashtable_inner_value(store->objs_ht, v)) : nullptr;
}

// Holds the store's mutex from construction to the end of the scope, so early returns release it
// too.
class StoreLock {
  public:
    explicit StoreLock(X509_STORE *s) noexcept : lock_(kvrl::mutex_of(s->lock)) {}

  private:
    kvrl::MutexLock lock_;
};

// Finds the entry of a kind and name in a list (sorting the list first when
// needed); -1 when absent.  *pnum receives the count of such entries.
int idx_by_subject(KOVREL_SK *h, X509_LOOKUP_TYPE type, const X509_NAME *name, int *pnum) {
    X509_CINF cinf_s{};
    X509 x509_s{};
    X509_CRL crl_s{};
    X509_OBJECT stmp{};
    stmp.type = type;
    switch (type) {
    case X509_LU_X509:
        cinf_s.subject = const_cast<X509_NAME *>(name);
        x509_s.cert_info = cinf_s;
        stmp.data.x509 = &x509_s;
        break;
    case X509_LU_CRL:
        crl_s.crl.issuer = const_cast<X509_NAME *>(name);
        stmp.data.crl = &crl_s;
        break;
    default:
        return -1;
    }
    // pnum may be null when the caller wants only the position, as X509_OBJECT_idx_by_subject
    // does.
    return KOVREL_sk_search_all(h, &stmp, pnum);
}

X509_OBJECT *retrieve_by_subject(KOVREL_SK *h, X509_LOOKUP_TYPE type, const X509_NAME *name) {
    int num = 0;
    const int idx = idx_by_subject(h, type, name, &num);
    // Returns the entry itself, still owned by the list, with no new reference.
    return idx >= 0 ? static_cast<X509_OBJECT *>(KOVREL_sk_get(h, idx)) : nullptr;
}

// The internal add behind X509_STORE_add_cert and _crl; the entry is the
// caller's until it is stored.
int store_add(X509_STORE *store, X509_OBJECT *obj) {
    const X509_NAME *name = object_name(obj);
    // The entry arrives pointing at the caller's object without a reference; the store's own one
    // is taken here, so the caller keeps its own.
    if (name == nullptr || !object_up_ref(obj)) {
        // No reference was taken, so the entry is emptied first; otherwise X509_OBJECT_free would
        // drop one that belongs to the caller.
        obj->type = X509_LU_NONE;
        X509_OBJECT_free(obj);
        return 0;
    }
    int ret = 0;
    bool stored = false;
    {
        StoreLock lock(store);
        NameKey key(name);
        KVRL_HT_VALUE *v = key.ok ? kvrl_hashtable_lookup(store->objs_ht, &key.h) : nullptr;
        KOVREL_SK *list =
            v != nullptr ? static_cast<KOVREL_SK *>(kvrl_hashtable_inner_value(store->objs_ht, v)) : nullptr;
        if (list != nullptr) {
            // Adding the same certificate or CRL again succeeds but stores nothing. stored stays
            // false, so the spare entry and its reference are freed below.
            if (X509_OBJECT_retrieve_match(list, obj) != nullptr) {
                ret = 1;
            } else if (KOVREL_sk_append(list, obj) > 0) {
                ret = 1;
                stored = true;
            }
        } else if (key.ok) {
            // The first entry under a name creates that name's list; the list joins the table only
            // after the entry is in it, so the table never holds an empty one.
            list = KOVREL_sk_create_with_cmp(object_cmp);
            if (list != nullptr && KOVREL_sk_append(list, obj) > 0) {
                const KVRL_HT_VALUE val{list, nullptr, {}, nullptr};
                if (kvrl_hashtable_insert(store->objs_ht, &key.h, &val, nullptr) == 1) {
                    ret = 1;
                    stored = true;
                } else {
                    // Releases only the stack. The entry in it is still this function's and is
                    // freed once, after the lock is dropped.
                    KOVREL_sk_release(list);
                }
            } else {
                KOVREL_sk_release(list);
            }
        }
    }
    // Covers failures and duplicates alike: freeing the entry also gives back the reference taken
    // at the start.
    if (!stored) {
        X509_OBJECT_free(obj);
    }
    return ret;
}

// What a table walk carries along: the stack being filled, whether everything so far worked, and
// whether CRLs are left out. A walk that stops early can be told from a complete one only by ok.
struct CopyAll {
    KOVREL_SK *out;
    bool ok;
    bool certs_only;
};

int copy_entries(KVRL_HT_VALUE *v, void *arg) {
    auto *c = static_cast<CopyAll *>(arg);
    const auto *list = static_cast<const KOVREL_SK *>(v->value);
    for (int i = 0; i < KOVREL_sk_count(list); ++i) {
        const auto *obj = static_cast<const X509_OBJECT *>(KOVREL_sk_get(list, i));
        // In this form the output holds bare certificates, each with a new reference, instead of
        // entries.
        if (c->certs_only) {
            if (obj->type == X509_LU_X509 && obj->data.x509 != nullptr &&
                !X509_add_cert(c->out, obj->data.x509, X509_ADD_FLAG_UP_REF)) {
                c->ok = false;
                // Returning 0 ends the walk and 1 goes on to the next name; the caller then frees
                // what was gathered.
                return 0;
            }
            continue;
        }
        X509_OBJECT *copy = X509_OBJECT_new();
        if (copy == nullptr) {
            c->ok = false;
            return 0;
        }
        // Kind and pointer are copied before the reference is taken, so on failure the copy is
        // emptied again; freeing it as it stands would drop the store's reference.
        copy->type = obj->type;
        copy->data = obj->data;
        if (!object_up_ref(copy)) {
            copy->type = X509_LU_NONE;
            X509_OBJECT_free(copy);
            c->ok = false;
            return 0;
        }
        if (KOVREL_sk_append(c->out, copy) <= 0) {
            // The copy now has its own reference, so an ordinary free gives back both.
            X509_OBJECT_free(copy);
            c->ok = false;
            return 0;
        }
    }
    return 1;
}

void certs_free(KOVREL_SK *sk) {
    KOVREL_sk_release_all(sk, [](void *x) { X509_free(static_cast<X509 *>(x)); });
}

}  // namespace

extern "C" {

// ---- Entries ----------------------------------------------------------------------------

X509_OBJECT *X509_OBJECT_new(void) { return static_cast<X509_OBJECT *>(KVRL_ZALLOC(sizeof(X509_OBJECT))); }

void X509_OBJECT_free(X509_OBJECT *a) {
    if (a == nullptr) {
        return;
    }
    // Drops the reference to the certificate or CRL before the entry's memory goes.
    object_release_data(a);
    KVRL_FREE(a);
}

X509_LOOKUP_TYPE X509_OBJECT_get_type(const X509_OBJECT *a) { return a->type; }

X509 *X509_OBJECT_get0_X509(const X509_OBJECT *a) {
    // Null for a missing entry or one of another kind, so callers can use it as a type test. No
    // reference is added.
    return a != nullptr && a->type == X509_LU_X509 ? a->data.x509 : nullptr;
}

X509_CRL *X509_OBJECT_get0_X509_CRL(const X509_OBJECT *a) {
    return a != nullptr && a->type == X509_LU_CRL ? a->data.crl : nullptr;
}

int X509_OBJECT_set1_X509(X509_OBJECT *a, X509 *obj) {
    // The new reference comes before the old content is released, so setting the certificate
    // already held is harmless and a failure leaves the entry as it was.
    if (a == nullptr || !X509_up_ref(obj)) {
        return 0;
    }
    object_release_data(a);
    a->type = X509_LU_X509;
    a->data.x509 = obj;
    return 1;
}

int X509_OBJECT_set1_X509_CRL(X509_OBJECT *a, X509_CRL *obj) {
    // Same order as X509_OBJECT_set1_X509, for the same reason.
    if (a == nullptr || !X509_CRL_up_ref(obj)) {
        return 0;
    }
    object_release_data(a);
    a->type = X509_LU_CRL;
    a->data.crl = obj;
    return 1;
}

int X509_OBJECT_idx_by_subject(KOVREL_SK *h, X509_LOOKUP_TYPE type, const X509_NAME *name) {
    return idx_by_subject(h, type, name, nullptr);
}

X509_OBJECT *X509_OBJECT_retrieve_by_subject(KOVREL_SK *h, X509_LOOKUP_TYPE type, const X509_NAME *name) {
    return retrieve_by_subject(h, type, name);
}

X509_OBJECT *X509_OBJECT_retrieve_match(KOVREL_SK *h, X509_OBJECT *x) {
    // The search goes by kind and name, so it gives only a starting point: the entry there may be
    // another certificate of the same subject.
    int idx = KOVREL_sk_search(h, x);
    if (idx == -1) {
        return nullptr;
    }
    // Other kinds have no content to compare, so an equal order is already a match.
    if (x->type != X509_LU_X509 && x->type != X509_LU_CRL) {
        return static_cast<X509_OBJECT *>(KOVREL_sk_get(h, idx));
    }
    const bool sorted = KOVREL_sk_is_ordered(h) != 0;
    for (const int n = KOVREL_sk_count(h); idx < n; ++idx) {
        auto *obj = static_cast<X509_OBJECT *>(KOVREL_sk_get(h, idx));
        if (object_cmp(&obj, &x) != 0) {
            // In a sorted list equal entries are neighbours, so the first different one ends the
            // search. In an unsorted list a match may still follow, so the scan goes on to the
            // end.
            if (sorted) {
                return nullptr;
            }
            continue;
        }
        // Tells apart objects that share a name. With certificates A and B of one subject stored
        // in that order, a search for B starts at A, finds it different and returns the next
        // entry. Two CRLs of one issuer with different fingerprints are likewise separate entries.
        if (x->type == X509_LU_X509 ? X509_compare(obj->data.x509, x->data.x509) == 0
                                    : X509_CRL_compare_fingerprint(obj->data.crl, x->data.crl) == 0) {
            return obj;
        }
    }
    return nullptr;
}

// ---- Store life cycle -------------------------------------------------------------------

X509_STORE *X509_STORE_new(void) {
    // The zeroed memory matters to the error path: members not created yet are null there.
    auto *ret = static_cast<X509_STORE *>(KVRL_ZALLOC(sizeof(X509_STORE)));
    if (ret == nullptr) {
        return nullptr;
    }
    KVRL_HASHTABLE_CONFIG conf{};
    // Makes the table the owner of the per-name lists, so destroying it frees all entries.
    conf.free_fn = list_free_value;
    conf.initial_buckets = 8;
    // NameKey only points into a name that belongs to some certificate or CRL, so the table needs
    // its own copy of the bytes.
    conf.copy_keys = 1;
    conf.caller_locks = 1;  // the store's mutex serialises every access
    if ((ret->objs_ht = kvrl_hashtable_create(&conf)) == nullptr ||
        (ret->objs = KOVREL_sk_create_with_cmp(object_cmp)) == nullptr ||
        (ret->get_cert_methods = KOVREL_sk_create()) == nullptr) {
        KVRL_RAISE(ERR_LIB_X509, ERR_R_CRYPTO_LIB);
        goto err;
    }
    ret->cache = 1;
    if ((ret->param = X509_VERIFY_PARAM_new()) == nullptr) {
        KVRL_RAISE(ERR_LIB_X509, ERR_R_X509_LIB);
        goto err;
    }
    if (!CRYPTO_ex_data_create(CRYPTO_EX_INDEX_X509_STORE, ret, &ret->ex_data)) {
        KVRL_RAISE(ERR_LIB_X509, ERR_R_CRYPTO_LIB);
        goto err;
    }
    if ((ret->lock = CRYPTO_lock_create()) == nullptr) {
        KVRL_RAISE(ERR_LIB_X509, ERR_R_CRYPTO_LIB);
        // The error label does not undo the extra data, so this, the only failure after its
        // creation, does so itself.
        CRYPTO_ex_data_destroy(CRYPTO_EX_INDEX_X509_STORE, ret, &ret->ex_data);
        goto err;
    }
    // The creator holds the first reference; X509_STORE_free gives it back.
    ret->references = 1;
    return ret;
err:
    X509_VERIFY_PARAM_free(ret->param);
    KOVREL_sk_release(ret->get_cert_methods);
    KOVREL_sk_release(ret->objs);
    kvrl_hashtable_destroy(ret->objs_ht);
    KVRL_FREE(ret);
    return nullptr;
}

int X509_STORE_up_ref(X509_STORE *store) {
    // Relaxed order is enough, as the caller already holds a reference that keeps the store alive.
    // The result is the new count: 1 becomes 2 and succeeds, while raising 0 gives 1 and is
    // reported as failure.
    const int32_t n = std::atomic_ref<int32_t>(store->references).fetch_add(1, std::memory_order_relaxed) + 1;
    return n > 1 ? 1 : 0;
}

void X509_STORE_free(X509_STORE *store) {
    if (store == nullptr) {
        return;
    }
    // fetch_sub returns the old count: from 2 the result is 1 and the store lives on, from 1 it is
    // 0 and teardown follows. Acquire-release makes writes by earlier holders visible to the
    // thread that tears down.
    if (std::atomic_ref<int32_t>(store->references).fetch_sub(1, std::memory_order_acq_rel) - 1 > 0) {
        return;
    }
    // Lookups go first, while the rest of the store still exists, because their shutdown and free
    // callbacks can reach it through X509_LOOKUP_get_store.
    for (int i = 0; i < KOVREL_sk_count(store->get_cert_methods); ++i) {
        auto *lu = static_cast<X509_LOOKUP *>(KOVREL_sk_get(store->get_cert_methods, i));
        X509_LOOKUP_shutdown(lu);
        X509_LOOKUP_free(lu);
    }
    KOVREL_sk_release(store->get_cert_methods);
    KOVREL_sk_release_all(store->objs, object_free_void);
    CRYPTO_ex_data_destroy(CRYPTO_EX_INDEX_X509_STORE, store, &store->ex_data);
    X509_VERIFY_PARAM_free(store->param);
    CRYPTO_lock_destroy(store->lock);
    // Frees the per-name lists and their entries through list_free_value. No lock is needed by
    // now, since the last reference is gone.
    kvrl_hashtable_destroy(store->objs_ht);
    KVRL_FREE(store);
}

// Needed around kvrl_x509_store_get0_name_entries, which does not lock by itself, and for as long
// as its result is in use.
int X509_STORE_lock(X509_STORE *store) { return CRYPTO_lock_exclusive(store->lock); }

int X509_STORE_unlock(X509_STORE *store) { return CRYPTO_lock_leave(store->lock); }

// Shared holders take the same mutex (see the head of this file).
int kvrl_x509_store_read_lock(X509_STORE *store) { return CRYPTO_lock_shared(store->lock); }

int X509_STORE_set_flags(X509_STORE *store, unsigned long flags) {
    return X509_VERIFY_PARAM_set_flags(store->param, flags);
}

int X509_STORE_set_depth(X509_STORE *store, int depth) {
    // The setter gives no result to pass on, so the answer is always 1.
    X509_VERIFY_PARAM_set_depth(store->param, depth);
    return 1;
}

int X509_STORE_set_purpose(X509_STORE *store, int purpose) {
    return X509_VERIFY_PARAM_set_purpose(store->param, purpose);
}

int X509_STORE_set_trust(X509_STORE *store, int trust) { return X509_VERIFY_PARAM_set_trust(store->param, trust); }

int X509_STORE_set1_param(X509_STORE *store, const X509_VERIFY_PARAM *param) {
    return X509_VERIFY_PARAM_set1(store->param, param);
}

X509_VERIFY_PARAM *X509_STORE_get0_param(const X509_STORE *store) { return store->param; }

// These setters and getters are plain assignments and reads without the lock, so callbacks should
// be in place before other threads use the store.
void X509_STORE_set_verify(X509_STORE *s, X509_STORE_CTX_verify_fn f) { s->verify = f; }
X509_STORE_CTX_verify_fn X509_STORE_get_verify(const X509_STORE *s) { return s->verify; }
void X509_STORE_set_verify_cb(X509_STORE *s, X509_STORE_CTX_verify_cb f) { s->verify_cb = f; }
X509_STORE_CTX_verify_cb X509_STORE_get_verify_cb(const X509_STORE *s) { return s->verify_cb; }
void X509_STORE_set_get_issuer(X509_STORE *s, X509_STORE_CTX_get_issuer_fn f) { s->get_issuer = f; }
X509_STORE_CTX_get_issuer_fn X509_STORE_get_get_issuer(const X509_STORE *s) { return s->get_issuer; }
void X509_STORE_set_check_issued(X509_STORE *s, X509_STORE_CTX_check_issued_fn f) { s->check_issued = f; }
X509_STORE_CTX_check_issued_fn X509_STORE_get_check_issued(const X509_STORE *s) { return s->check_issued; }
void X509_STORE_set_check_revocation(X509_STORE *s, X509_STORE_CTX_check_revocation_fn f) { s->check_revocation = f; }
X509_STORE_CTX_check_revocation_fn X509_STORE_get_check_revocation(const X509_STORE *s) { return s->check_revocation; }
void X509_STORE_set_get_crl(X509_STORE *s, X509_STORE_CTX_get_crl_fn f) { s->get_crl = f; }
X509_STORE_CTX_get_crl_fn X509_STORE_get_get_crl(const X509_STORE *s) { return s->get_crl; }
void X509_STORE_set_check_crl(X509_STORE *s, X509_STORE_CTX_check_crl_fn f) { s->check_crl = f; }
X509_STORE_CTX_check_crl_fn X509_STORE_get_check_crl(const X509_STORE *s) { return s->check_crl; }
void X509_STORE_set_cert_crl(X509_STORE *s, X509_STORE_CTX_cert_crl_fn f) { s->cert_crl = f; }
X509_STORE_CTX_cert_crl_fn X509_STORE_get_cert_crl(const X509_STORE *s) { return s->cert_crl; }
void X509_STORE_set_check_policy(X509_STORE *s, X509_STORE_CTX_check_policy_fn f) { s->check_policy = f; }
X509_STORE_CTX_check_policy_fn X509_STORE_get_check_policy(const X509_STORE *s) { return s->check_policy; }
void X509_STORE_set_lookup_certs(X509_STORE *s, X509_STORE_CTX_lookup_certs_fn f) { s->lookup_certs = f; }
X509_STORE_CTX_lookup_certs_fn X509_STORE_get_lookup_certs(const X509_STORE *s) { return s->lookup_certs; }
void X509_STORE_set_lookup_crls(X509_STORE *s, X509_STORE_CTX_lookup_crls_fn f) { s->lookup_crls = f; }
X509_STORE_CTX_lookup_crls_fn X509_STORE_get_lookup_crls(const X509_STORE *s) { return s->lookup_crls; }
void X509_STORE_set_cleanup(X509_STORE *s, X509_STORE_CTX_cleanup_fn f) { s->cleanup = f; }
X509_STORE_CTX_cleanup_fn X509_STORE_get_cleanup(const X509_STORE *s) { return s->cleanup; }

int X509_STORE_set_ex_data(X509_STORE *store, int idx, void *data) {
    return CRYPTO_set_ex_data(&store->ex_data, idx, data);
}

void *X509_STORE_get_ex_data(const X509_STORE *store, int idx) { return CRYPTO_fetch_ex_data(&store->ex_data, idx); }

// ---- Adding ----------------------------------------------------------------------------------

int X509_STORE_add_cert(X509_STORE *store, X509 *x) {
    // A null store or certificate and a failed allocation all end in the one error raised below.
    X509_OBJECT *obj = store != nullptr && x != nullptr ? X509_OBJECT_new() : nullptr;
    if (obj != nullptr) {
        obj->type = X509_LU_X509;
        obj->data.x509 = x;
        // store_add takes over the entry whatever the outcome, so there is nothing to free here.
        // It also returns 1 for a certificate already held.
        if (store_add(store, obj)) {
            return 1;
        }
    }
    KVRL_RAISE(ERR_LIB_X509, ERR_R_X509_LIB);
    return 0;
}

int X509_STORE_add_crl(X509_STORE *store, X509_CRL *x) {
    X509_OBJECT *obj = store != nullptr && x != nullptr ? X509_OBJECT_new() : nullptr;
    if (obj != nullptr) {
        obj->type = X509_LU_CRL;
        obj->data.crl = x;
        // As for certificates, the entry is given away here and the caller keeps its own reference
        // to the CRL.
        if (store_add(store, obj)) {
            return 1;
        }
    }
    KVRL_RAISE(ERR_LIB_X509, ERR_R_X509_LIB);
    return 0;
}

KOVREL_SK *kvrl_x509_store_get0_name_entries(X509_STORE *store, const X509_NAME *name) {
    return name_entries_locked(store, name);
}

// ---- Retrieval --------------------------------------------------------------------------------

int kvrl_x509_store_ctx_get_by_subject(const X509_STORE_CTX *vs, X509_LOOKUP_TYPE type, const X509_NAME *name,
                                       X509_OBJECT *ret) {
    X509_STORE *store = vs->store;
    // The result is 1 for found, 0 for nothing found and -1 for an error. Having no store counts
    // as nothing found.
    if (store == nullptr) {
        return 0;
    }
    X509_OBJECT stmp{};
    X509_OBJECT *tmp = nullptr;
    {
        StoreLock lock(store);
        KOVREL_SK *list = name_entries_locked(store, name);
        if (list != nullptr) {
            // tmp is used after the lock is dropped. A later sort may move its slot in the list,
            // but the entry itself stays, as nothing here takes entries out before the store is
            // freed.
            tmp = retrieve_by_subject(list, type, name);
        }
    }
    if (tmp == nullptr || type == X509_LU_CRL) {
        // A lookup may know newer CRLs than the ones held, so CRLs always
        // ask the lookups.  The lookup list only grows: its elements stay.
        int n;
        {
            StoreLock lock(store);
            // The count is taken once, so a lookup added by another thread during the loop is not
            // asked this time.
            n = KOVREL_sk_count(store->get_cert_methods);
        }
        for (int i = 0; i < n; ++i) {
            X509_LOOKUP *lu;
            {
                // The lock covers only fetching the pointer. The lookup itself runs unlocked, so
                // it can add what it finds through X509_STORE_add_cert or X509_STORE_add_crl,
                // which take the same mutex.
                StoreLock lock(store);
                lu = static_cast<X509_LOOKUP *>(KOVREL_sk_get(store->get_cert_methods, i));
            }
            if (lu->skip != 0) {
                continue;
            }
            if (lu->method == nullptr) {
                return -1;
            }
            // The first lookup with an answer ends the loop and its result replaces a held CRL. If
            // none answers, tmp still points at the CRL found in the store, and that one is
            // returned.
            if (X509_LOOKUP_by_subject_ex(lu, type, name, &stmp, vs->libctx, vs->propq) != 0) {
                tmp = &stmp;
                break;
            }
        }
        if (tmp == nullptr) {
            return 0;
        }
    }
    // With a null ret the call only tells whether the object exists, and gives the lookups their
    // chance to load it; both get1 functions below use it so.
    if (ret != nullptr) {
        // The reference is taken first, so on failure ret is untouched. What ret held before is
        // overwritten without being released, so callers should pass an empty entry.
        if (!object_up_ref(tmp)) {
            return -1;
        }
        ret->type = tmp->type;
        ret->data = tmp->data;
    }
    return 1;
}

int X509_STORE_CTX_get_by_subject(const X509_STORE_CTX *vs, X509_LOOKUP_TYPE type, const X509_NAME *name,
                                  X509_OBJECT *ret) {
    // Folds the error result -1 into 0, for callers that just ask whether something was found.
    return kvrl_x509_store_ctx_get_by_subject(vs, type, name, ret) > 0 ? 1 : 0;
}

X509_OBJECT *X509_STORE_CTX_get_obj_by_subject(X509_STORE_CTX *vs, X509_LOOKUP_TYPE type, const X509_NAME *name) {
    X509_OBJECT *ret = X509_OBJECT_new();
    if (ret == nullptr) {
        return nullptr;
    }
    if (!X509_STORE_CTX_get_by_subject(vs, type, name, ret)) {
        X509_OBJECT_free(ret);
        return nullptr;
    }
    // The caller owns the entry and the reference inside it; X509_OBJECT_free releases both.
    return ret;
}

// The certificates of one subject held in the store, each with a new
// reference; a search with the lock held, or null.
static KOVREL_SK *held_certs_locked(KOVREL_SK *list, const X509_NAME *nm, int idx, int cnt) {
    KOVREL_SK *sk = KOVREL_sk_create();
    if (sk == nullptr) {
        return nullptr;
    }
    // cnt is the number of matches still to collect, and the loop ends when it reaches 0. Entries
    // that do not match are passed over without counting, so matches need not be adjacent. With
    // idx 2 and cnt 2 in a sorted list, entries 2 and 3 are taken.
    for (int i = 0; cnt > 0 && idx + i < KOVREL_sk_count(list); ++i) {
        auto *obj = static_cast<X509_OBJECT *>(KOVREL_sk_get(list, idx + i));
        if (obj->type != X509_LU_X509 || X509_NAME_compare(nm, X509_get0_subject(obj->data.x509)) != 0) {
            continue;
        }
        --cnt;
        if (!X509_add_cert(sk, obj->data.x509, X509_ADD_FLAG_UP_REF)) {
            // Drops the references gathered so far, so the caller gets either the whole set or
            // null.
            certs_free(sk);
            return nullptr;
        }
    }
    return sk;
}

KOVREL_SK *X509_STORE_CTX_get1_certs(X509_STORE_CTX *ctx, const X509_NAME *nm) {
    X509_STORE *store = ctx->store;
    if (store == nullptr) {
        // An empty stack means no certificates and null means an error; callers must keep the two
        // apart.
        return KOVREL_sk_create();
    }
    {
        StoreLock lock(store);
        KOVREL_SK *list = name_entries_locked(store, nm);
        int cnt = 0;
        // Unlike CRLs, certificates already held are the full answer, and the lookups are asked
        // only when there are none.
        const int idx = list != nullptr ? idx_by_subject(list, X509_LU_X509, nm, &cnt) : -1;
        if (idx >= 0) {
            return held_certs_locked(list, nm, idx, cnt);
        }
    }
    // Nothing held: the lookups may load it (they run without the lock).
    const int i = kvrl_x509_store_ctx_get_by_subject(ctx, X509_LU_X509, nm, nullptr);
    if (i < 0) {
        return nullptr;
    }
    if (i == 0) {
        return KOVREL_sk_create();
    }
    // The lookup call handed back no object, so the store is searched again for what it loaded.
    // More than one certificate may have arrived, and all of the subject are returned.
    StoreLock lock(store);
    KOVREL_SK *list = name_entries_locked(store, nm);
    if (list == nullptr) {
        return nullptr;
    }
    int cnt = 0;
    const int idx = idx_by_subject(list, X509_LU_X509, nm, &cnt);
    return idx >= 0 ? held_certs_locked(list, nm, idx, cnt) : KOVREL_sk_create();
}

KOVREL_SK *X509_STORE_CTX_get1_crls(const X509_STORE_CTX *ctx, const X509_NAME *nm) {
    // The lookups are asked first even when CRLs are held, so that newer ones are in the store
    // before the collection starts.
    const int i = kvrl_x509_store_ctx_get_by_subject(ctx, X509_LU_CRL, nm, nullptr);
    if (i < 0) {
        return nullptr;
    }
    KOVREL_SK *sk = KOVREL_sk_create();
    // Covers three cases: a failed allocation gives null, while nothing found or no store gives an
    // empty stack.
    if (sk == nullptr || i == 0 || ctx->store == nullptr) {
        return sk;
    }
    X509_STORE *store = ctx->store;
    StoreLock lock(store);
    KOVREL_SK *list = name_entries_locked(store, nm);
    if (list == nullptr) {
        return sk;
    }
    int cnt = 0;
    const int idx = idx_by_subject(list, X509_LU_CRL, nm, &cnt);
    // Counts down the matches as held_certs_locked does, but for CRLs by issuer; a negative idx
    // skips the loop and leaves the stack empty.
    for (int k = 0; idx >= 0 && cnt > 0 && idx + k < KOVREL_sk_count(list); ++k) {
        auto *obj = static_cast<X509_OBJECT *>(KOVREL_sk_get(list, idx + k));
        if (obj->type != X509_LU_CRL || X509_NAME_compare(nm, X509_CRL_get0_issuer(obj->data.crl)) != 0) {
            continue;
        }
        --cnt;
        // Each CRL gets a reference for the returned stack, which has to stay usable after the
        // lock is released.
        if (!X509_CRL_up_ref(obj->data.crl)) {
            KOVREL_sk_release_all(sk, [](void *c) { X509_CRL_free(static_cast<X509_CRL *>(c)); });
            return nullptr;
        }
        if (KOVREL_sk_append(sk, obj->data.crl) <= 0) {
            // This CRL is not in the stack yet, so its new reference is dropped separately before
            // those already collected.
            X509_CRL_free(obj->data.crl);
            KOVREL_sk_release_all(sk, [](void *c) { X509_CRL_free(static_cast<X509_CRL *>(c)); });
            return nullptr;
        }
    }
    return sk;
}

// ---- Whole-store copies -------------------------------------------------------------------------

KOVREL_SK *X509_STORE_get1_objects(X509_STORE *store) {
    if (store == nullptr) {
        KVRL_RAISE(ERR_LIB_X509, ERR_R_PASSED_NULL_PARAMETER);
        return nullptr;
    }
    // Held during the whole walk, so the copy shows the store at one moment, with no half-made
    // additions.
    StoreLock lock(store);
    CopyAll c{KOVREL_sk_create_with_cmp(object_cmp), true, false};
    if (c.out == nullptr) {
        return nullptr;
    }
    // The entries come out in table order, not sorted; the stack has the comparator, so it can be
    // sorted or searched later.
    kvrl_hashtable_for_each(store->objs_ht, copy_entries, &c);
    if (!c.ok) {
        // A partial copy is never returned: its entries and their references are released.
        KOVREL_sk_release_all(c.out, object_free_void);
        return nullptr;
    }
    return c.out;
}

KOVREL_SK *X509_STORE_get1_all_certs(X509_STORE *store) {
    if (store == nullptr) {
        KVRL_RAISE(ERR_LIB_X509, ERR_R_PASSED_NULL_PARAMETER);
        return nullptr;
    }
    // The same walk with certs_only set; the result holds X509 pointers, which is why a failure is
    // cleaned up with certs_free and not object_free_void.
    CopyAll c{KOVREL_sk_create(), true, true};
    if (c.out == nullptr) {
        return nullptr;
    }
    StoreLock lock(store);
    kvrl_hashtable_for_each(store->objs_ht, copy_entries, &c);
    if (!c.ok) {
        certs_free(c.out);
        return nullptr;
    }
    return c.out;
}

// ---- Lookups -------------------------------------------------------------------------------------

X509_LOOKUP *X509_LOOKUP_new(X509_LOOKUP_METHOD *method) {
    auto *ret = static_cast<X509_LOOKUP *>(KVRL_ZALLOC(sizeof(X509_LOOKUP)));
    if (ret == nullptr) {
        return nullptr;
    }
    ret->method = method;
    // When the method's constructor refuses, the memory is freed directly and the method's free
    // callback is not run, as there is nothing set up for it to undo.
    if (method != nullptr && method->new_item != nullptr && kvrl::call_app(method->new_item, ret) == 0) {
        KVRL_FREE(ret);
        return nullptr;
    }
    return ret;
}

void X509_LOOKUP_free(X509_LOOKUP *ctx) {
    if (ctx == nullptr) {
        return;
    }
    // The callback runs while the lookup still exists, so it can reach and release its method
    // data.
    if (ctx->method != nullptr && ctx->method->free != nullptr) {
        kvrl::call_app(ctx->method->free, ctx);
    }
    KVRL_FREE(ctx);
}

int X509_LOOKUP_init(X509_LOOKUP *ctx) {
    if (ctx->method == nullptr) {
        return 0;
    }
    // A method without this callback has nothing to prepare, which counts as success; only a
    // lookup without a method returns 0.
    return ctx->method->init != nullptr ? kvrl::call_app(ctx->method->init, ctx) : 1;
}

int X509_LOOKUP_shutdown(X509_LOOKUP *ctx) {
    if (ctx->method == nullptr) {
        return 0;
    }
    // As with init, a missing callback is reported as success.
    return ctx->method->shutdown != nullptr ? kvrl::call_app(ctx->method->shutdown, ctx) : 1;
}

int X509_LOOKUP_ctrl_ex(X509_LOOKUP *ctx, int cmd, const char *argc, long argl, char **ret, KVRL_LIB_CTX *libctx,
                        const char *propq) {
    if (ctx->method == nullptr) {
        // A lookup without a method returns -1, distinct from the 0 a control may use for failure.
        return -1;
    }
    // The extended callback is preferred because it alone receives the library context and
    // property query; the plain one runs without them.
    if (ctx->method->ctrl_ex != nullptr) {
        return ctx->method->ctrl_ex(ctx, cmd, argc, argl, ret, libctx, propq);
    }
    if (ctx->method->ctrl != nullptr) {
        return kvrl::call_app(ctx->method->ctrl, ctx, cmd, argc, argl, ret);
    }
    // A method with no control callback accepts every command, so a result of 1 does not prove
    // that anything was loaded.
    return 1;
}

int X509_LOOKUP_ctrl(X509_LOOKUP *ctx, int cmd, const char *argc, long argl, char **ret) {
    return X509_LOOKUP_ctrl_ex(ctx, cmd, argc, argl, ret, nullptr, nullptr);
}

int X509_LOOKUP_by_subject_ex(X509_LOOKUP *ctx, X509_LOOKUP_TYPE type, const X509_NAME *name, X509_OBJECT *ret,
                              KVRL_LIB_CTX *libctx, const char *propq) {
    // A lookup marked to be skipped, or one without a method, answers that nothing was found.
    if (ctx->skip != 0 || ctx->method == nullptr) {
        return 0;
    }
    // Same choice as in X509_LOOKUP_ctrl_ex: the extended callback first, then the plain one,
    // which gets no context or properties.
    if (ctx->method->get_by_subject_ex != nullptr) {
        return ctx->method->get_by_subject_ex(ctx, type, name, ret, libctx, propq);
    }
    if (ctx->method->get_by_subject != nullptr) {
        return kvrl::call_app(ctx->method->get_by_subject, ctx, type, name, ret);
    }
    return 0;
}

int X509_LOOKUP_by_subject(X509_LOOKUP *ctx, X509_LOOKUP_TYPE type, const X509_NAME *name, X509_OBJECT *ret) {
    return X509_LOOKUP_by_subject_ex(ctx, type, name, ret, nullptr, nullptr);
}

int X509_LOOKUP_by_issuer_serial(X509_LOOKUP *ctx, X509_LOOKUP_TYPE type, const X509_NAME *name,
                                 const ASN1_INTEGER *serial, X509_OBJECT *ret) {
    // This search and the two after it are optional for a method; a missing callback reads as
    // nothing found.
    if (ctx->method == nullptr || ctx->method->get_by_issuer_serial == nullptr) {
        return 0;
    }
    return kvrl::call_app(ctx->method->get_by_issuer_serial, ctx, type, name, serial, ret);
}

int X509_LOOKUP_by_fingerprint(X509_LOOKUP *ctx, X509_LOOKUP_TYPE type, const unsigned char *bytes, int len,
                               X509_OBJECT *ret) {
    if (ctx->method == nullptr || ctx->method->get_by_fingerprint == nullptr) {
        return 0;
    }
    return kvrl::call_app(ctx->method->get_by_fingerprint, ctx, type, bytes, len, ret);
}

int X509_LOOKUP_by_alias(X509_LOOKUP *ctx, X509_LOOKUP_TYPE type, const char *str, int len, X509_OBJECT *ret) {
    if (ctx->method == nullptr || ctx->method->get_by_alias == nullptr) {
        return 0;
    }
    return kvrl::call_app(ctx->method->get_by_alias, ctx, type, str, len, ret);
}

int X509_LOOKUP_set_method_data(X509_LOOKUP *ctx, void *data) {
    // Only the pointer is stored. X509_LOOKUP_free does not free it, so the method's own free
    // callback must.
    ctx->method_data = data;
    return 1;
}

void *X509_LOOKUP_get_method_data(const X509_LOOKUP *ctx) { return ctx->method_data; }

// Borrowed, and null until X509_STORE_add_lookup has attached the lookup to a store.
X509_STORE *X509_LOOKUP_get_store(const X509_LOOKUP *ctx) { return ctx->store_ctx; }

X509_LOOKUP *X509_STORE_add_lookup(X509_STORE *store, X509_LOOKUP_METHOD *m) {
    {
        StoreLock lock(store);
        for (int i = 0; i < KOVREL_sk_count(store->get_cert_methods); ++i) {
            auto *lu = static_cast<X509_LOOKUP *>(KOVREL_sk_get(store->get_cert_methods, i));
            // A store keeps one lookup per method, recognised by the method's address. Loading two
            // files one after the other therefore uses the same file lookup.
            if (lu->method == m) {
                return lu;
            }
        }
    }
    // The lock is released before this because the method's constructor callback runs inside it
    // and might use the store.
    X509_LOOKUP *lu = X509_LOOKUP_new(m);
    if (lu == nullptr) {
        KVRL_RAISE(ERR_LIB_X509, ERR_R_X509_LIB);
        return nullptr;
    }
    // Set after construction, so the constructor callback cannot yet find the store through
    // X509_LOOKUP_get_store.
    lu->store_ctx = store;
    StoreLock lock(store);
    if (KOVREL_sk_append(store->get_cert_methods, lu) <= 0) {
        KVRL_RAISE(ERR_LIB_X509, ERR_R_CRYPTO_LIB);
        X509_LOOKUP_free(lu);
        return nullptr;
    }
    // The store owns the lookup and frees it in X509_STORE_free; callers must not free it.
    return lu;
}

// ---- The method builder ---------------------------------------------------------------------------

X509_LOOKUP_METHOD *X509_LOOKUP_meth_new(const char *name) {
    // The zeroed structure leaves all callbacks null, which the calls above treat as not provided,
    // so a method needs only those it supports.
    auto *m = static_cast<X509_LOOKUP_METHOD *>(KVRL_ZALLOC(sizeof(X509_LOOKUP_METHOD)));
    if (m == nullptr) {
        return nullptr;
    }
    // The name is required and copied, so the caller's string may go away afterwards.
    if (name == nullptr || (m->name = KVRL_STRDUP(name)) == nullptr) {
        KVRL_FREE(m);
        return nullptr;
    }
    return m;
}

void X509_LOOKUP_meth_free(X509_LOOKUP_METHOD *m) {
    if (m != nullptr) {
        // Lookups keep a plain pointer to their method, so it may be freed only after the stores
        // using it are gone.
        KVRL_FREE(m->name);
        KVRL_FREE(m);
    }
}

// Each use makes one setter and getter pair: a slot named ctrl gives X509_LOOKUP_meth_set_ctrl and
// X509_LOOKUP_meth_get_ctrl. Setters just store the pointer and return 1; passing null takes the
// callback away again.
#define KVRL_LOOKUP_SLOT(field, type)                                  \
    int X509_LOOKUP_meth_set_##field(X509_LOOKUP_METHOD *m, type fn) { \
        m->field = fn;                                                 \
        return 1;                                                      \
    }                                                                  \
    type X509_LOOKUP_meth_get_##field(const X509_LOOKUP_METHOD *m) { return m->field; }

// There is no slot for ctrl_ex or get_by_subject_ex, so methods built here are reached through the
// plain callbacks and see no library context.
KVRL_LOOKUP_SLOT(new_item, X509_LOOKUP_new_item_fn)
KVRL_LOOKUP_SLOT(free, X509_LOOKUP_free_fn)
KVRL_LOOKUP_SLOT(init, X509_LOOKUP_init_fn)
KVRL_LOOKUP_SLOT(shutdown, X509_LOOKUP_shutdown_fn)
KVRL_LOOKUP_SLOT(ctrl, X509_LOOKUP_ctrl_fn)
KVRL_LOOKUP_SLOT(get_by_subject, X509_LOOKUP_get_by_subject_fn)
KVRL_LOOKUP_SLOT(get_by_issuer_serial, X509_LOOKUP_get_by_issuer_serial_fn)
KVRL_LOOKUP_SLOT(get_by_fingerprint, X509_LOOKUP_get_by_fingerprint_fn)
KVRL_LOOKUP_SLOT(get_by_alias, X509_LOOKUP_get_by_alias_fn)

#undef KVRL_LOOKUP_SLOT

}  // extern "C"
