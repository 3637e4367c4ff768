// Extension lists: the searches, insertions and removals on a stack of
// X509_EXTENSION, and the certificate's forms of them, which mark the
// body's saved DER stale whenever they change its list.
#include "internal/x509_cert.h"

#include <kovrel/asn1.h>
#include <kovrel/err.h>
#include <kovrel/objects.h>
#include <kovrel/stack.h>
#include <kovrel/x509.h>
#include <kovrel/x509v3.h>

#include "internal/err.h"
#include "internal/x509v3.h"

namespace {

// Finds, inserts, replaces and removes X.509 extensions in a stack, and applies the same
// operations to a certificate's own list. The X509v3_ functions work on a bare stack, and the
// X509_ functions pass them the list in cert_info. An absent list is a null pointer, so functions
// that may create or drop the list take its address. Adding stores a copy, while removing hands
// the stored object to the caller. A search takes the last position found and goes on after it, so
// repeated calls starting from -1 visit each match in turn.
X509_EXTENSION *ext_at(const KOVREL_SK *sk, int i) { return static_cast<X509_EXTENSION *>(KOVREL_sk_get(sk, i)); }

void free_extension(void *p) { X509_EXTENSION_free(static_cast<X509_EXTENSION *>(p)); }

}  // namespace

extern "C" {

// A null list is the normal state of a certificate without extensions, so it counts as 0 and not
// as an error.
int X509v3_get_ext_count(const KOVREL_SK *x) { return x == nullptr ? 0 : KOVREL_sk_count(x); }

// Returns the position of the next extension with this object identifier, or -1 when there is
// none.
int X509v3_get_ext_by_OBJ(const KOVREL_SK *sk, const ASN1_OBJECT *obj, int lastpos) {
    if (sk == nullptr) {
        return -1;
    }
    // The search starts after the last hit: -1 starts at 0, and a hit at 2 goes on at 3. Passing
    // the same position again without this step would find the same entry for ever.
    lastpos = lastpos < 0 ? 0 : lastpos + 1;
    const int n = KOVREL_sk_count(sk);
    for (; lastpos < n; ++lastpos) {
        if (OBJ_cmp(X509_EXTENSION_get0_object(ext_at(sk, lastpos)), obj) == 0) {
            return lastpos;
        }
    }
    return -1;
}

int X509v3_get_ext_by_NID(const KOVREL_SK *x, int nid, int lastpos) {
    const ASN1_OBJECT *obj = OBJ_nid2obj(nid);
    // An identifier the object table doesn't know gives -2, which tells it apart from -1, an
    // extension that is not in the list. Callers that test for absence with == -1 must allow for
    // both.
    if (obj == nullptr) {
        return -2;
    }
    return X509v3_get_ext_by_OBJ(x, obj, lastpos);
}

int X509v3_get_ext_by_critical(const KOVREL_SK *sk, int crit, int lastpos) {
    if (sk == nullptr) {
        return -1;
    }
    lastpos = lastpos < 0 ? 0 : lastpos + 1;
    // Any non-zero crit asks for critical extensions, so both sides are reduced to bool before
    // they are compared.
    const bool want = crit != 0;
    const int n = KOVREL_sk_count(sk);
    for (; lastpos < n; ++lastpos) {
        const X509_EXTENSION *ex = ext_at(sk, lastpos);
        // A null entry counts as not critical, so it matches a search with crit 0.
        const bool is = ex != nullptr && X509_EXTENSION_get_critical(ex) != 0;
        if (is == want) {
            return lastpos;
        }
    }
    return -1;
}

X509_EXTENSION *X509v3_get_ext(const KOVREL_SK *x, int loc) {
    if (x == nullptr || loc < 0 || KOVREL_sk_count(x) <= loc) {
        return nullptr;
    }
    return ext_at(x, loc);
}

// The removed extension passes to the caller, who must free it. The list stays allocated even when
// this takes out its last entry; X509v3_delete_ext is the form that drops an emptied list.
X509_EXTENSION *X509v3_remove_ext_at(KOVREL_SK *x, int loc) {
    if (x == nullptr || loc < 0 || KOVREL_sk_count(x) <= loc) {
        return nullptr;
    }
    return static_cast<X509_EXTENSION *>(KOVREL_sk_remove_at(x, loc));
}

X509_EXTENSION *X509v3_delete_ext(KOVREL_SK **x, int loc) {
    if (x == nullptr) {
        return nullptr;
    }
    X509_EXTENSION *ret = X509v3_remove_ext_at(*x, loc);
    // Removing the last extension also releases the stack and clears the caller's pointer, so the
    // list goes back to its absent form. Any other copy of the stack pointer is invalid after
    // that.
    if (ret != nullptr && KOVREL_sk_count(*x) == 0) {
        KOVREL_sk_release(*x);
        *x = nullptr;
    }
    return ret;
}

// Inserts a copy of ex, so the caller keeps and still frees its own. Returns the list, or null on
// failure, in which case *x is as it was before the call.
KOVREL_SK *X509v3_add_ext(KOVREL_SK **x, X509_EXTENSION *ex, int loc) {
    if (x == nullptr) {
        KVRL_RAISE(ERR_LIB_X509, ERR_R_PASSED_NULL_PARAMETER);
        return nullptr;
    }
    KOVREL_SK *sk = *x;
    // Remembers whether the stack was created here, because the failure path may release only a
    // stack that the caller doesn't hold yet.
    const bool made = sk == nullptr;
    if (made && (sk = KOVREL_sk_create()) == nullptr) {
        KVRL_RAISE(ERR_LIB_X509, ERR_R_CRYPTO_LIB);
        return nullptr;
    }
    // An empty key identifier is dropped, as signing would refuse it.
    if (kvrl_ignored_x509_extension(ex, X509V3_ADD_SILENT)) {
        *x = sk;
        // The skipped extension still reports success, and *x may now be a new, empty list.
        // X509_add_ext clears that case up afterwards.
        return sk;
    }
    const int n = KOVREL_sk_count(sk);
    // A position outside the list means append. With 3 entries, -1 and 7 both become 3, while 1
    // inserts before the second entry.
    if (loc > n || loc < 0) {
        loc = n;
    }
    X509_EXTENSION *copy = X509_EXTENSION_dup(ex);
    if (copy == nullptr) {
        KVRL_RAISE(ERR_LIB_X509, ERR_R_ASN1_LIB);
    } else if (KOVREL_sk_insert(sk, copy, loc) <= 0) {
        // The stack did not take the copy, so it is still owned here and has to be freed.
        X509_EXTENSION_free(copy);
        KVRL_RAISE(ERR_LIB_X509, ERR_R_CRYPTO_LIB);
    } else {
        *x = sk;
        return sk;
    }
    if (made) {
        KOVREL_sk_release(sk);
    }
    return nullptr;
}

// Merges exts into *target so that each added extension replaces those with the same identifier. A
// failure part way returns null but keeps the replacements made so far.
KOVREL_SK *X509v3_add_extensions(KOVREL_SK **target, const KOVREL_SK *exts) {
    if (target == nullptr) {
        KVRL_RAISE(ERR_LIB_X509, ERR_R_PASSED_NULL_PARAMETER);
        return nullptr;
    }
    for (int i = 0; i < KOVREL_sk_count(exts); ++i) {
        X509_EXTENSION *ext = ext_at(exts, i);
        const ASN1_OBJECT *obj = X509_EXTENSION_get0_object(ext);
        int idx;
        // Deletes every entry with this identifier, not just the first, and starts again from the
        // front because positions shift after a removal. Deleting the last entry sets *target to
        // null, and X509v3_add_ext then makes a new list, so callers must read the pointer again.
        while ((idx = X509v3_get_ext_by_OBJ(*target, obj, -1)) != -1) {
            X509_EXTENSION_free(X509v3_delete_ext(target, idx));
        }
        if (X509v3_add_ext(target, ext, -1) == nullptr) {
            return nullptr;
        }
    }
    return *target;
}

int X509_get_ext_count(const X509 *x) { return X509v3_get_ext_count(x->cert_info.extensions); }

int X509_get_ext_by_NID(const X509 *x, int nid, int lastpos) {
    return X509v3_get_ext_by_NID(x->cert_info.extensions, nid, lastpos);
}

int X509_get_ext_by_OBJ(const X509 *x, const ASN1_OBJECT *obj, int lastpos) {
    return X509v3_get_ext_by_OBJ(x->cert_info.extensions, obj, lastpos);
}

int X509_get_ext_by_critical(const X509 *x, int crit, int lastpos) {
    return X509v3_get_ext_by_critical(x->cert_info.extensions, crit, lastpos);
}

X509_EXTENSION *X509_get_ext(const X509 *x, int loc) { return X509v3_get_ext(x->cert_info.extensions, loc); }

X509_EXTENSION *X509_delete_ext(X509 *x, int loc) {
    X509_EXTENSION *ret = X509v3_delete_ext(&x->cert_info.extensions, loc);
    // The saved DER is marked stale only when an extension was really removed; a position outside
    // the list changes nothing.
    if (ret != nullptr) {
        kvrl::x509::mark_modified(x);
    }
    return ret;
}

int X509_add_ext(X509 *x, X509_EXTENSION *ex, int loc) {
    if (X509v3_add_ext(&x->cert_info.extensions, ex, loc) == nullptr) {
        return 0;
    }
    // An ignorable extension added to a certificate without extensions
    // leaves it without a list.
    if (KOVREL_sk_count(x->cert_info.extensions) == 0) {
        // The list is empty here, so only the stack itself is released.
        KOVREL_sk_release_all(x->cert_info.extensions, free_extension);
        x->cert_info.extensions = nullptr;
    }
    kvrl::x509::mark_modified(x);
    return 1;
}

void *X509_get_ext_d2i(const X509 *x, int nid, int *crit, int *idx) {
    return X509V3_get_d2i(x->cert_info.extensions, nid, crit, idx);
}

int X509_add1_ext_i2d(X509 *x, int nid, void *value, int crit, unsigned long flags) {
    // The mark is set before the call, so the saved DER counts as stale even if the call then
    // fails.
    kvrl::x509::mark_modified(x);
    return X509V3_add1_i2d(&x->cert_info.extensions, nid, value, crit, flags);
}

}  // extern "C"
