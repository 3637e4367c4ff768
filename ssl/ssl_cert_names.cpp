// CA name lists: the names a server asks for in its CertificateRequest and
// the certificate authorities extension, the names received from the peer,
// and their loading from PEM files, directories and object stores.
#include "ssl_cert.h"

#include <kovrel/lhash.h>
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

// Has the shape the stack's release function calls, one untyped element at a time, so that a list
// is freed together with the names it owns.
void free_name(void *n) { X509_NAME_free(static_cast<X509_NAME *>(n)); }
void free_names(KOVREL_SK *names) { KOVREL_sk_release_all(names, free_name); }

// Names compare by their DER encodings: the difference of the lengths
// when they differ, else bytewise; -2 when either cannot be encoded.  The
// direct form serves the hash tables of the duplicate checks, the indirect
// one stacks.
int ssl_name_compare(const void *a, const void *b) {
    // Both encodings are borrowed from the names, so nothing is freed here. The length is compared
    // first: encodings of 20 and 35 bytes give -15 without looking at their content, and a shorter
    // name sorts before a longer one whatever its bytes are.
    const unsigned char *da, *db;
    size_t la, lb;
    if (X509_NAME_get0_der(static_cast<const X509_NAME *>(a), &da, &la) <= 0 ||
        X509_NAME_get0_der(static_cast<const X509_NAME *>(b), &db, &lb) <= 0) {
        return -2;
    }
    if (la != lb) {
        return static_cast<int>(la) - static_cast<int>(lb);
    }
    return std::memcmp(da, db, la);
}

// A stack hands its comparator pointers to its elements, and the elements are name pointers, so
// one more level is dereferenced than in the hash table's comparator.
int ssl_name_compare_indirect(const void *a, const void *b) {
    return ssl_name_compare(*static_cast<const X509_NAME *const *>(a), *static_cast<const X509_NAME *const *>(b));
}

// Names that compare as equal have to hash alike, or contains() would miss a duplicate. The
// narrowing to 32 bits does no harm, since a shared hash value is still settled by
// ssl_name_compare.
uint32_t ssl_name_hash(const void *n) {
    return static_cast<uint32_t>(X509_NAME_hash_ex(static_cast<const X509_NAME *>(n), nullptr, nullptr, nullptr));
}

// The names seen in one loading run, borrowed from the list that owns them.
struct NameHash {
    // May be null after construction, so users test the table before the first lookup. The
    // destructor frees the table but not the names, which stay with their list.
    KOVREL_LHASH_TABLE *table = KOVREL_lhash_create(ssl_name_hash, ssl_name_compare);
    ~NameHash() { KOVREL_lhash_release(table); }
    bool contains(const X509_NAME *n) const { return KOVREL_lhash_find(table, n) != nullptr; }
    // The result of the insertion is dropped, so the table's error state is what tells whether the
    // name went in.
    bool remember(X509_NAME *n) {
        (void)KOVREL_lhash_put(table, n);
        return KOVREL_lhash_error(table) == 0;
    }
    // The names a list holds already, so that their duplicates are skipped.
    bool remember_all(const KOVREL_SK *names) {
        for (int i = 0; i < KOVREL_sk_count(names); ++i) {
            if (!remember(static_cast<X509_NAME *>(KOVREL_sk_get(names, i)))) {
                return false;
            }
        }
        return true;
    }
};

// Appends the subject names of every certificate in the PEM file that the
// hash table does not hold yet.  1 at the end of the file (its error
// cleared), 0 on failure.
int add_file_cert_subjects_to_stack(KOVREL_SK *stack, const char *file, NameHash &name_hash) {
    BIO *in = BIO_new(BIO_s_file());
    if (in == nullptr) {
        KVRL_RAISE(ERR_LIB_SSL, ERR_R_BIO_LIB);
        return 0;
    }
    // The close flag ties the opened file to the BIO, so BIO_free alone ends both on every path
    // below. The cast is there only because the control call takes an untyped, non-const pointer.
    if (BIO_ctrl(in, BIO_C_OPEN_FILE, BIO_CLOSE_ON_FREE | BIO_FILE_READ, const_cast<char *>(file)) <= 0) {
        BIO_free(in);
        return 0;
    }
    int ok = 1;
    X509 *x = nullptr;
    // The first read allocates x and later ones decode into the same object. That is why the
    // subject is copied before it is kept, and why a single X509_free after the loop is enough.
    while (PEM_read_bio_X509(in, &x, nullptr, nullptr) != nullptr) {
        X509_NAME *name = X509_NAME_dup(X509_get0_subject(x));
        if (name == nullptr) {
            ok = 0;
            break;
        }
        if (name_hash.contains(name)) {
            X509_NAME_free(name);
            continue;
        }
        if (KOVREL_sk_append(stack, name) <= 0) {
            X509_NAME_free(name);
            ok = 0;
            break;
        }
        // The stack owns the name from here on, so a failure must not free it. Names appended
        // before a failure stay in the caller's stack.
        if (!name_hash.remember(name)) {
            ok = 0;
            break;
        }
    }
    X509_free(x);
    BIO_free(in);
    if (ok != 0) {
        // Clears the whole error queue, including entries that were there before the call.
        ERR_clear_all();  // the end of the file leaves "no start line"
    }
    return ok;
}

// Appends a copy of the certificate's subject, so the certificate stays the caller's. The list is
// created on first use and remains, possibly empty, if a later step fails. Duplicates are not
// looked for here, unlike in the loaders.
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

// The slot takes over the new list and its names. The old list is freed first, so the list passed
// in must not be the one already installed.
void replace_names(KOVREL_SK **slot, KOVREL_SK *names) {
    free_names(*slot);
    *slot = names;
}

// Follows a store URI; a name object (a nested URI) is followed one level
// deeper at most, and its result becomes the result.  The stack's
// comparison is the name comparison while this runs.
int ssl_add_store_names(KOVREL_SK *stack, const char *uri, int depth) {
    KVRL_STORE_CTX *store = KVRL_STORE_open_ex(uri, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    if (store == nullptr) {
        return 0;
    }
    int ok = 1;
    // A load may yield no object without the store being at its end or in error, so a null result
    // only leads back to this test.
    while (KVRL_STORE_eof(store) == 0 && KVRL_STORE_error(store) == 0) {
        KVRL_STORE_INFO *info = KVRL_STORE_load(store);
        if (info == nullptr) {
            continue;
        }
        const int type = KVRL_STORE_INFO_get_type(info);
        if (type == KVRL_STORE_INFO_NAME) {
            // The public entry starts at depth 1: a name found in the given store is opened at
            // depth 0, and names found in that nested store are skipped. The URI is borrowed from
            // info, which is therefore freed only after the nested call returns.
            if (depth > 0) {
                ok = ssl_add_store_names(stack, KVRL_STORE_INFO_get0_NAME(info), depth - 1);
            }
        } else if (type == KVRL_STORE_INFO_CERT) {
            X509_NAME *name = X509_NAME_dup(X509_get0_subject(KVRL_STORE_INFO_get0_CERT(info)));
            bool failed = name == nullptr;
            if (!failed) {
                // The search relies on a sorted stack and an append can break the order, so the
                // stack is sorted again before each lookup. As a result the caller's names may end
                // up in a different order than before.
                KOVREL_sk_order(stack);
                // An index of zero or more means the subject is already listed, and the new copy
                // is dropped. This is not a failure.
                if (KOVREL_sk_search(stack, name) >= 0) {
                    X509_NAME_free(name);
                } else if (KOVREL_sk_append(stack, name) <= 0) {
                    X509_NAME_free(name);
                    failed = true;
                }
            }
            if (failed) {
                KVRL_STORE_INFO_free(info);
                KVRL_STORE_close(store);
                return 0;
            }
        }
        KVRL_STORE_INFO_free(info);
    }
    ERR_clear_all();
    KVRL_STORE_close(store);
    return ok;
}

// The entry points below treat a null result as "no connection": readers return null, appends
// return 0 and replacements do nothing.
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
    // A connection's own list counts only when it holds a name. Installing an empty list therefore
    // does not mean "ask for none": the context's names are returned instead. The result is
    // borrowed in both cases.
    return KOVREL_sk_count(sc->ca_names) > 0 ? sc->ca_names : sc->base.ctx->ca_names;
}

// On a null context nothing is taken over, and the list still belongs to the caller.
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
    // The answer depends on the role: a client sees the names received from its peer, while a
    // server sees what it is configured to ask for, its own list before the context's.
    if (sc->server == 0) {
        return sc->tls_state.received_ca_names;
    }
    return KOVREL_sk_count(sc->client_ca_names) > 0 ? sc->client_ca_names : sc->base.ctx->client_ca_names;
}

// Gives the received names in either role, without falling back to any configured list.
const KOVREL_SK *SSL_read_peer_CA_names(const SSL *s) {
    const SSL_CONNECTION *sc = conn(s);
    return sc != nullptr ? sc->tls_state.received_ca_names : nullptr;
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

// Makes a deep copy in the same order, with no comparator set. The caller owns the new list and
// its names, and the source is left untouched.
KOVREL_SK *SSL_dup_CA_list(const KOVREL_SK *names) {
    KOVREL_SK *out = KOVREL_sk_create_reserved(nullptr, KOVREL_sk_count(names));
    if (out == nullptr) {
        KVRL_RAISE(ERR_LIB_SSL, ERR_R_CRYPTO_LIB);
        return nullptr;
    }
    for (int i = 0; i < KOVREL_sk_count(names); ++i) {
        X509_NAME *n = X509_NAME_dup(static_cast<const X509_NAME *>(KOVREL_sk_get(names, i)));
        // One branch serves both failures: n is null when the copy failed, and a name not yet
        // owned by the new list when the append failed.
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
    NameHash name_hash;
    if (name_hash.table == nullptr) {
        KVRL_RAISE(ERR_LIB_SSL, ERR_R_CRYPTO_LIB);
        return nullptr;
    }
    BIO *in = BIO_new(BIO_s_file());
    if (in == nullptr) {
        KVRL_RAISE(ERR_LIB_SSL, ERR_R_BIO_LIB);
        return nullptr;
    }
    // Each certificate is decoded into this object, made for the library
    // context and property query.
    X509 *x = X509_new_ex(libctx, propq);
    if (x == nullptr) {
        KVRL_RAISE(ERR_LIB_SSL, ERR_R_X509_LIB);
        BIO_free(in);
        return nullptr;
    }
    KOVREL_SK *result = nullptr;
    if (BIO_ctrl(in, BIO_C_OPEN_FILE, BIO_CLOSE_ON_FREE | BIO_FILE_READ, const_cast<char *>(file)) <= 0) {
        X509_free(x);
        BIO_free(in);
        return nullptr;
    }
    // Decoders fetched while reading come from the given library context.
    KVRL_LIB_CTX *prev = KVRL_LIB_CTX_set0_default(libctx);
    bool failed = false;
    // The failure flag is tested first, so nothing more is read once a step has failed. Subjects
    // A, B, A in the file give the list A, B, with each name at the place of its first appearance.
    while (!failed && PEM_read_bio_X509(in, &x, nullptr, nullptr) != nullptr) {
        if (result == nullptr) {
            result = KOVREL_sk_create();
            if (result == nullptr) {
                KVRL_RAISE(ERR_LIB_SSL, ERR_R_CRYPTO_LIB);
                failed = true;
                break;
            }
        }
        X509_NAME *name = X509_NAME_dup(X509_get0_subject(x));
        if (name == nullptr) {
            failed = true;
        } else if (name_hash.contains(name)) {
            X509_NAME_free(name);
        } else if (KOVREL_sk_append(result, name) <= 0) {
            X509_NAME_free(name);
            failed = true;
        } else if (!name_hash.remember(name)) {
            // The name already belongs to the result here and is freed with it below.
            failed = true;
        }
    }
    // The loop has no return of its own: its end, a failure and the break all come through here,
    // so the previous default context is put back before the function leaves.
    if (prev != nullptr) {
        KVRL_LIB_CTX_set0_default(prev);
    }
    X509_free(x);
    BIO_free(in);
    if (failed) {
        free_names(result);
        return nullptr;
    }
    // The end of the file leaves an error behind; a file without any
    // certificate gives no list and keeps it.
    if (result != nullptr) {
        ERR_clear_all();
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
    NameHash name_hash;
    if (name_hash.table == nullptr) {
        KVRL_RAISE(ERR_LIB_SSL, ERR_R_CRYPTO_LIB);
        return 0;
    }
    // Entering the existing names first keeps a file from adding a subject the caller's stack
    // already has.
    if (!name_hash.remember_all(stack)) {
        return 0;
    }
    return add_file_cert_subjects_to_stack(stack, file, name_hash);
}

int SSL_add_dir_cert_subjects_to_stack(KOVREL_SK *stack, const char *dir) {
    // One table serves the whole directory, so a subject that occurs in several files is added
    // once.
    NameHash name_hash;
    if (name_hash.table == nullptr) {
        KVRL_RAISE(ERR_LIB_SSL, ERR_R_CRYPTO_LIB);
        return 0;
    }
    if (!name_hash.remember_all(stack)) {
        return 0;
    }
    KOVREL_DIR_CTX *d = nullptr;
    int ok = 1;
    while (const char *entry = KOVREL_dir_next(&d, dir)) {
        char path[1024];
        const int n = std::snprintf(path, sizeof path, "%s/%s", dir, entry);
        // snprintf returns the length the full path needs without its terminator, so 1023
        // characters still fit and 1024 are refused. A 1000-character directory with a
        // 30-character entry needs 1031 and ends the run.
        if (n < 0 || static_cast<size_t>(n) >= sizeof path) {
            KVRL_RAISE(ERR_LIB_SSL, SSL_R_PATH_TOO_LONG);
            ok = 0;
            break;
        }
        bool is_dir = false;
        // Subdirectories are skipped, not descended into. An entry whose status cannot be read is
        // still tried as a file, and failing to open it ends the run with 0.
        if (kvrl::sys::file_status(path, &is_dir) == 0 && is_dir) {
            continue;
        }
        if (add_file_cert_subjects_to_stack(stack, path, name_hash) == 0) {
            ok = 0;
            break;
        }
    }
    // The loop ends on a null entry, and the system error number tells a failed directory read
    // from the last entry. It is consulted only while ok is set, so a failure inside the loop is
    // not reported a second time.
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
    // Sorting and searching in the helper need the name comparison. The stack's own comparator is
    // put back afterwards, whether or not the loading succeeded.
    KOVREL_SK_COMPFUNC prev = KOVREL_sk_set_comparator(stack, ssl_name_compare_indirect);
    const int ok = ssl_add_store_names(stack, uri, 1);
    KOVREL_sk_set_comparator(stack, prev);
    return ok;
}

}  // extern "C"
