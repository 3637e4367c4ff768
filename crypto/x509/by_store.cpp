// The store-URI lookup: certificates and CRLs from locations of the object
// store ("file:" URIs and the like), loaded into the certificate store at
// once or when a verification asks for a name.
#include "internal/x509_vfy.h"

#include <kovrel/err.h>
#include <kovrel/stack.h>
#include <kovrel/store.h>

#include "internal/err.h"
#include "internal/mem.h"
#include "internal/opener_data.h"
#include "internal/strings.h"

namespace {

struct CACHED_STORE {
    char *uri;
    KVRL_LIB_CTX *libctx;  // not owned
    char *propq;
};

void cached_free(void *p) {
    auto *s = static_cast<CACHED_STORE *>(p);
    if (s != nullptr) {
        KVRL_FREE(s->uri);
        KVRL_FREE(s->propq);
        KVRL_FREE(s);
    }
}

// Loads every certificate and CRL of the URI into the store (names found in
// it, such as directory entries, depth levels down); 1, or 0 on failure.
int cache_objects(X509_LOOKUP *lctx, const CACHED_STORE *store, const KVRL_STORE_SEARCH *criterion, int depth) {
    KVRL_STORE_CTX *ctx =
        KVRL_STORE_open_ex(store->uri, store->libctx, store->propq, nullptr, nullptr, nullptr, nullptr, nullptr);
    if (ctx == nullptr) {
        return 0;
    }
    if (criterion != nullptr) {
        // A loader that cannot search still enumerates everything.
        kvrl::err::quietly([&] { KVRL_STORE_find(ctx, criterion); });
    }
    int ok = 1;
    X509_STORE *xstore = X509_LOOKUP_get_store(lctx);
    while (ok && KVRL_STORE_eof(ctx) == 0) {
        KVRL_STORE_INFO *info = KVRL_STORE_load(ctx);
        if (info == nullptr) {
            if (KVRL_STORE_error(ctx) != 0) {
                continue;  // the next load goes on after the object that failed
            }
            break;
        }
        switch (KVRL_STORE_INFO_get_type(info)) {
        case KVRL_STORE_INFO_CERT:
            ok = X509_STORE_add_cert(xstore, KVRL_STORE_INFO_get0_CERT(info));
            break;
        case KVRL_STORE_INFO_CRL:
            ok = X509_STORE_add_crl(xstore, KVRL_STORE_INFO_get0_CRL(info));
            break;
        case KVRL_STORE_INFO_NAME:
            if (depth > 0) {
                CACHED_STORE sub{const_cast<char *>(KVRL_STORE_INFO_get0_NAME(info)), store->libctx, store->propq};
                ok = cache_objects(lctx, &sub, criterion, depth - 1);
            }
            break;
        default:
            break;
        }
        KVRL_STORE_INFO_free(info);
    }
    KVRL_STORE_close(ctx);
    return ok;
}

int by_store_ctrl_ex(X509_LOOKUP *ctx, int cmd, const char *argp, long, char **, KVRL_LIB_CTX *libctx,
                     const char *propq) {
    switch (cmd) {
    case X509_L_ADD_STORE: {
        if (argp == nullptr) {
            return 1;
        }
        auto *store = static_cast<CACHED_STORE *>(KVRL_ZALLOC(sizeof(CACHED_STORE)));
        if (store == nullptr) {
            return 0;
        }
        store->uri = KVRL_STRDUP(argp);
        store->libctx = libctx;
        if (propq != nullptr) {
            store->propq = KVRL_STRDUP(propq);
        }
        KVRL_STORE_CTX *sctx =
            store->uri != nullptr && (propq == nullptr || store->propq != nullptr)
                ? KVRL_STORE_open_ex(argp, libctx, propq, nullptr, nullptr, nullptr, nullptr, nullptr)
                : nullptr;
        if (sctx == nullptr) {
            cached_free(store);
            return 0;
        }
        KVRL_STORE_close(sctx);
        auto *stores = static_cast<KOVREL_SK *>(X509_LOOKUP_get_method_data(ctx));
        if (stores == nullptr) {
            if ((stores = KOVREL_sk_create()) == nullptr) {
                cached_free(store);
                return 0;
            }
            X509_LOOKUP_set_method_data(ctx, stores);
        }
        if (KOVREL_sk_append(stores, store) <= 0) {
            cached_free(store);
            return 0;
        }
        return 1;
    }
    case X509_L_LOAD_STORE: {
        const CACHED_STORE store{const_cast<char *>(argp), libctx, const_cast<char *>(propq)};
        return cache_objects(ctx, &store, nullptr, 0);
    }
    default:
        return 0;
    }
}

}  // namespace

namespace kvrl::x509 {

int by_store_ctrl(X509_LOOKUP *ctx, int cmd, const char *argp, long argl, char **retp) {
    return by_store_ctrl_ex(ctx, cmd, argp, argl, retp, nullptr, nullptr);
}

void by_store_free(X509_LOOKUP *ctx) {
    KOVREL_sk_release_all(static_cast<KOVREL_SK *>(X509_LOOKUP_get_method_data(ctx)), cached_free);
    X509_LOOKUP_set_method_data(ctx, nullptr);
}

int by_store_subject(X509_LOOKUP *ctx, X509_LOOKUP_TYPE type, const X509_NAME *name, X509_OBJECT *ret) {
    auto *stores = static_cast<KOVREL_SK *>(X509_LOOKUP_get_method_data(ctx));
    KVRL_STORE_SEARCH *criterion = KVRL_STORE_SEARCH_by_name(name);
    if (criterion == nullptr) {
        return 0;
    }
    int ok = 0;
    for (int i = 0; i < KOVREL_sk_count(stores) && !ok; ++i) {
        ok = cache_objects(ctx, static_cast<const CACHED_STORE *>(KOVREL_sk_get(stores, i)), criterion, 1);
    }
    KVRL_STORE_SEARCH_free(criterion);
    if (!ok) {
        return 0;
    }
    X509_STORE *store = X509_LOOKUP_get_store(ctx);
    if (!kvrl_x509_store_read_lock(store)) {
        return 0;
    }
    X509_OBJECT *tmp = nullptr;
    KOVREL_SK *list = kvrl_x509_store_get0_name_entries(store, name);
    if (list != nullptr) {
        tmp = X509_OBJECT_retrieve_by_subject(list, type, name);
    }
    X509_STORE_unlock(store);
    if (tmp == nullptr) {
        return 0;
    }
    // The entry out holds no reference of its own: the store's retrieval
    // takes one.  The store holds the object meanwhile.
    int filled = 0;
    switch (type) {
    case X509_LU_X509:
        filled = X509_OBJECT_set1_X509(ret, tmp->data.x509);
        if (filled) {
            X509_free(tmp->data.x509);
        }
        break;
    case X509_LU_CRL:
        filled = X509_OBJECT_set1_X509_CRL(ret, tmp->data.crl);
        if (filled) {
            X509_CRL_free(tmp->data.crl);
        }
        break;
    default:
        break;
    }
    return filled;
}

}  // namespace kvrl::x509

namespace {

// The record lives in each opener's data: an opener that rewrites it
// (the getter hands it out writable) changes only its own.
KVRL_OPENER_DATA kvrl::OpenerVar<X509_LOOKUP_METHOD> g_store_method{X509_LOOKUP_METHOD{
    const_cast<char *>("Load certificates and CRLs from KVRL_STORE URIs"),
    nullptr,
    kvrl::x509::by_store_free,
    nullptr,
    nullptr,
    kvrl::x509::by_store_ctrl,
    kvrl::x509::by_store_subject,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    by_store_ctrl_ex,
}};

}  // namespace

extern "C" X509_LOOKUP_METHOD *X509_LOOKUP_method_store(void) { return &*g_store_method; }
