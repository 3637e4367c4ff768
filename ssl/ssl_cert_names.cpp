// CA name lists: the names a server asks for in its CertificateRequest and
// the certificate authorities extension, the names received from the peer,
// and their loading from PEM files, directories and object stores.
#include "ssl_cert.h"

#include <kovrel/pem.h>
#include <kovrel/store.h>

#include "internal/err.h"
#include "internal/lib_ctx.h"
#include "internal/mem.h"
#include "internal/platform.h"

#include <cstdio>
#include <cstring>

namespace {

using kvrl::ssl::connection_of;

void free_name(void *n) { X509_NAME_free(static_cast<X509_NAME *>(n)); }
void free_names(KOVREL_SK *names) { KOVREL_sk_release_all(names, free_name); }

// Names compare by their DER encodings: shorter first, then bytewise; -2
// when either cannot be encoded.
int name_compare(const X509_NAME *a, const X509_NAME *b) {
    const unsigned char *da, *db;
    size_t la, lb;
    if (X509_NAME_get0_der(a, &da, &la) <= 0 || X509_NAME_get0_der(b, &db, &lb) <= 0) {
        return -2;
    }
    if (la != lb) {
        return la < lb ? -1 : 1;
    }
    return std::memcmp(da, db, la);
}

int name_compare_indirect(const void *a, const void *b) {
    return name_compare(*static_cast<const X509_NAME *const *>(a), *static_cast<const X509_NAME *const *>(b));
}

// The names seen so far, for the duplicate checks of one loading run: a
// sorted stack of borrowed names (the result list owns them).
struct Seen {
    KOVREL_SK *names = KOVREL_sk_create_with_cmp(name_compare_indirect);
    ~Seen() { KOVREL_sk_release(names); }
    bool ok() const { return names != nullptr; }
    bool contains(X509_NAME *n) {
        KOVREL_sk_order(names);
        return KOVREL_sk_search(names, n) >= 0;
    }
    bool add(X509_NAME *n) { return KOVREL_sk_append(names, n) > 0; }
};

// Appends the subject names of every certificate in the PEM file that the
// list does not hold yet; *result is created on the first certificate.
// 1 at the end of the file (its error cleared), 0 on failure.
int add_file_names(KOVREL_SK **result, const char *file, Seen &seen, KVRL_LIB_CTX *libctx, const char *propq) {
    BIO *in = BIO_new(BIO_s_file());
    if (in == nullptr) {
        KVRL_RAISE(ERR_LIB_SSL, ERR_R_BIO_LIB);
        return 0;
    }
    if (BIO_ctrl(in, BIO_C_OPEN_FILE, BIO_CLOSE_ON_FREE | BIO_FILE_READ, const_cast<char *>(file)) <= 0) {
        BIO_free(in);
        return 0;
    }
    int ok = 1;
    for (;;) {
        X509 *x = X509_new_ex(libctx, propq);
        if (x == nullptr) {
            KVRL_RAISE(ERR_LIB_SSL, ERR_R_X509_LIB);
            ok = 0;
            break;
        }
        if (PEM_read_bio_X509(in, &x, nullptr, nullptr) == nullptr) {
            X509_free(x);
            break;
        }
        if (*result == nullptr) {
            *result = KOVREL_sk_create();
            if (*result == nullptr) {
                KVRL_RAISE(ERR_LIB_SSL, ERR_R_CRYPTO_LIB);
                X509_free(x);
                ok = 0;
                break;
            }
        }
        X509_NAME *name = X509_NAME_dup(X509_get0_subject(x));
        X509_free(x);
        if (name == nullptr) {
            ok = 0;
            break;
        }
        if (seen.contains(name)) {
            X509_NAME_free(name);
            continue;
        }
        if (KOVREL_sk_append(*result, name) <= 0 || !seen.add(name)) {
            if (KOVREL_sk_count(*result) == 0 || KOVREL_sk_get(*result, KOVREL_sk_count(*result) - 1) != name) {
                X509_NAME_free(name);
            }
            ok = 0;
            break;
        }
    }
    BIO_free(in);
    if (ok != 0) {
        ERR_clear_all();  // the end of the file leaves "no start line"
    }
    return ok;
}

int ssl_add_ca_name(KOVREL_SK **list, const X509 *x) {
    if (x == nullptr) {
        return 0;
    }
    if (*list == nullptr) {
        *list = KOVREL_sk_create();
        if (*list == nullptr) {
            return 0;
        }
    }
    X509_NAME *name = X509_NAME_dup(X509_get0_subject(x));
    if (name == nullptr) {
        return 0;
    }
    if (KOVREL_sk_append(*list, name) <= 0) {
        X509_NAME_free(name);
        return 0;
    }
    return 1;
}

void replace_names(KOVREL_SK **slot, KOVREL_SK *names) {
    free_names(*slot);
    *slot = names;
}

// Follows a store URI; a name object (a nested URI) is followed one level
// deeper at most.
int add_store_names(KOVREL_SK *stack, const char *uri, int depth) {
    KVRL_STORE_CTX *store = KVRL_STORE_open_ex(uri, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    if (store == nullptr) {
        return 0;
    }
    int ok = 1;
    while (KVRL_STORE_eof(store) == 0 && KVRL_STORE_error(store) == 0) {
        KVRL_STORE_INFO *info = KVRL_STORE_load(store);
        if (info == nullptr) {
            continue;
        }
        const int type = KVRL_STORE_INFO_get_type(info);
        if (type == KVRL_STORE_INFO_NAME) {
            if (depth > 0) {
                ok = add_store_names(stack, KVRL_STORE_INFO_get0_NAME(info), depth - 1);
            }
        } else if (type == KVRL_STORE_INFO_CERT) {
            X509_NAME *name = X509_NAME_dup(X509_get0_subject(KVRL_STORE_INFO_get0_CERT(info)));
            if (name == nullptr) {
                ok = 0;
            } else {
                KOVREL_sk_order(stack);
                if (KOVREL_sk_search(stack, name) >= 0) {
                    X509_NAME_free(name);
                } else if (KOVREL_sk_append(stack, name) <= 0) {
                    X509_NAME_free(name);
                    ok = 0;
                }
            }
        }
        KVRL_STORE_INFO_free(info);
        if (ok == 0) {
            break;
        }
    }
    if (ok != 0) {
        ERR_clear_all();
    }
    KVRL_STORE_close(store);
    return ok;
}

SSL_CONNECTION *conn(SSL *s) { return connection_of(s); }
const SSL_CONNECTION *conn(const SSL *s) { return connection_of(s); }

}  // namespace

extern "C" {

const KOVREL_SK *SSL_CTX_read_CA_names(const SSL_CTX *ctx) { return ctx != nullptr ? ctx->ca_names : nullptr; }

const KOVREL_SK *SSL_read_CA_names(const SSL *s) {
    const SSL_CONNECTION *sc = conn(s);
    if (sc == nullptr) {
        return nullptr;
    }
    return KOVREL_sk_count(sc->ca_names) > 0 ? sc->ca_names : sc->base.ctx->ca_names;
}

void SSL_CTX_replace_CA_names(SSL_CTX *ctx, KOVREL_SK *names) {
    if (ctx != nullptr) {
        replace_names(&ctx->ca_names, names);
    }
}

void SSL_replace_CA_names(SSL *s, KOVREL_SK *names) {
    if (SSL_CONNECTION *sc = conn(s); sc != nullptr) {
        replace_names(&sc->ca_names, names);
    }
}

int SSL_CTX_append_CA_name(SSL_CTX *ctx, const X509 *x) {
    return ctx != nullptr ? ssl_add_ca_name(&ctx->ca_names, x) : 0;
}

int SSL_append_CA_name(SSL *s, const X509 *x) {
    SSL_CONNECTION *sc = conn(s);
    return sc != nullptr ? ssl_add_ca_name(&sc->ca_names, x) : 0;
}

const KOVREL_SK *SSL_CTX_read_client_CA_names(const SSL_CTX *ctx) {
    return ctx != nullptr ? ctx->client_ca_names : nullptr;
}

const KOVREL_SK *SSL_read_client_CA_names(const SSL *s) {
    const SSL_CONNECTION *sc = conn(s);
    if (sc == nullptr) {
        return nullptr;
    }
    if (sc->server == 0) {
        return sc->peer_ca_names;
    }
    return KOVREL_sk_count(sc->client_ca_names) > 0 ? sc->client_ca_names : sc->base.ctx->client_ca_names;
}

const KOVREL_SK *SSL_read_peer_CA_names(const SSL *s) {
    const SSL_CONNECTION *sc = conn(s);
    return sc != nullptr ? sc->peer_ca_names : nullptr;
}

void SSL_CTX_replace_client_CA_names(SSL_CTX *ctx, KOVREL_SK *names) {
    if (ctx != nullptr) {
        replace_names(&ctx->client_ca_names, names);
    }
}

void SSL_replace_client_CA_names(SSL *s, KOVREL_SK *names) {
    if (SSL_CONNECTION *sc = conn(s); sc != nullptr) {
        replace_names(&sc->client_ca_names, names);
    }
}

int SSL_CTX_append_client_CA(SSL_CTX *ctx, const X509 *x) {
    return ctx != nullptr ? ssl_add_ca_name(&ctx->client_ca_names, x) : 0;
}

int SSL_append_client_CA(SSL *s, const X509 *x) {
    SSL_CONNECTION *sc = conn(s);
    return sc != nullptr ? ssl_add_ca_name(&sc->client_ca_names, x) : 0;
}

KOVREL_SK *SSL_dup_CA_list(const KOVREL_SK *names) {
    KOVREL_SK *out = KOVREL_sk_create_reserved(nullptr, KOVREL_sk_count(names));
    if (out == nullptr) {
        KVRL_RAISE(ERR_LIB_SSL, ERR_R_CRYPTO_LIB);
        return nullptr;
    }
    for (int i = 0; i < KOVREL_sk_count(names); ++i) {
        X509_NAME *n = X509_NAME_dup(static_cast<const X509_NAME *>(KOVREL_sk_get(names, i)));
        if (n == nullptr || KOVREL_sk_append(out, n) <= 0) {
            X509_NAME_free(n);
            KVRL_RAISE(ERR_LIB_SSL, ERR_R_X509_LIB);
            free_names(out);
            return nullptr;
        }
    }
    return out;
}

KOVREL_SK *SSL_load_client_CA_file_ex(const char *file, KVRL_LIB_CTX *libctx, const char *propq) {
    if (file == nullptr) {
        KVRL_RAISE(ERR_LIB_SSL, ERR_R_PASSED_NULL_PARAMETER);
        return nullptr;
    }
    Seen seen;
    if (!seen.ok()) {
        KVRL_RAISE(ERR_LIB_SSL, ERR_R_CRYPTO_LIB);
        return nullptr;
    }
    // Decoders fetched while reading come from the given library context.
    KVRL_LIB_CTX *prev = KVRL_LIB_CTX_set0_default(libctx);
    KOVREL_SK *result = nullptr;
    const int ok = add_file_names(&result, file, seen, libctx, propq);
    if (prev != nullptr) {
        KVRL_LIB_CTX_set0_default(prev);
    }
    if (ok == 0) {
        free_names(result);
        return nullptr;
    }
    return result;
}

KOVREL_SK *SSL_load_client_CA_file_basic(const char *file) {
    return SSL_load_client_CA_file_ex(file, nullptr, nullptr);
}

int SSL_add_file_cert_subjects_to_stack(KOVREL_SK *stack, const char *file) {
    if (file == nullptr) {
        KVRL_RAISE(ERR_LIB_SSL, ERR_R_PASSED_NULL_PARAMETER);
        return 0;
    }
    Seen seen;
    if (!seen.ok()) {
        KVRL_RAISE(ERR_LIB_SSL, ERR_R_CRYPTO_LIB);
        return 0;
    }
    for (int i = 0; i < KOVREL_sk_count(stack); ++i) {
        if (!seen.add(static_cast<X509_NAME *>(KOVREL_sk_get(stack, i)))) {
            return 0;
        }
    }
    return add_file_names(&stack, file, seen, nullptr, nullptr);
}

int SSL_add_dir_cert_subjects_to_stack(KOVREL_SK *stack, const char *dir) {
    Seen seen;
    if (!seen.ok()) {
        KVRL_RAISE(ERR_LIB_SSL, ERR_R_CRYPTO_LIB);
        return 0;
    }
    for (int i = 0; i < KOVREL_sk_count(stack); ++i) {
        if (!seen.add(static_cast<X509_NAME *>(KOVREL_sk_get(stack, i)))) {
            return 0;
        }
    }
    KOVREL_DIR_CTX *d = nullptr;
    int ok = 1;
    while (const char *entry = KOVREL_dir_next(&d, dir)) {
        char path[1024];
        const int n = std::snprintf(path, sizeof path, "%s/%s", dir, entry);
        if (n < 0 || static_cast<size_t>(n) >= sizeof path) {
            KVRL_RAISE(ERR_LIB_SSL, SSL_R_PATH_TOO_LONG);
            ok = 0;
            break;
        }
        bool is_dir = false;
        if (kvrl::sys::file_status(path, &is_dir) == 0 && is_dir) {
            continue;
        }
        if (add_file_names(&stack, path, seen, nullptr, nullptr) == 0) {
            ok = 0;
            break;
        }
    }
    if (ok != 0 && get_task_errno() != 0) {
        KVRL_RAISE_DATA(ERR_LIB_SYS, get_task_errno(), "calling KOVREL_dir_read(%s)", dir);
        KVRL_RAISE(ERR_LIB_SSL, ERR_R_SYS_LIB);
        ok = 0;
    }
    if (d != nullptr) {
        KOVREL_dir_close(&d);
    }
    return ok;
}

int SSL_add_store_subjects_to_names(KOVREL_SK *stack, const char *uri) {
    KOVREL_SK_COMPFUNC prev = KOVREL_sk_set_comparator(stack, name_compare_indirect);
    const int ok = add_store_names(stack, uri, 1);
    KOVREL_sk_set_comparator(stack, prev);
    return ok;
}

}  // extern "C"
