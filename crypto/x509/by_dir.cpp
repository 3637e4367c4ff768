// The hashed-directory lookup: certificates and CRLs found by name in
// directories whose files are named by the name's hash and a sequence
// number ("<hash>.<n>" for certificates, "<hash>.r<n>" for CRLs).  What a
// lookup reads goes into the store, which then answers.  CRL files are read
// once per number and directory: each directory remembers, per hash, the
// first CRL number not loaded yet.
#include "internal/x509_vfy.h"

#include <kovrel/buffer.h>
#include <kovrel/err.h>
#include <kovrel/stack.h>

#include "internal/core.h"
#include "internal/err.h"
#include "internal/mem.h"
#include "internal/opener_data.h"
#include "internal/platform.h"
#include "internal/strings.h"
#include "internal/threads.h"

#include <cstdio>
#include <cstring>

namespace {

struct BY_DIR_HASH {
    unsigned long hash;
    int suffix;  // the first CRL number not loaded yet
};

struct BY_DIR_ENTRY {
    char *dir;
    int dir_type;
    KOVREL_SK *hashes;  // of BY_DIR_HASH, by hash value
};

struct BY_DIR {
    BUF_MEM *buffer;  // kept for the record's layout; each lookup uses its own
    KOVREL_SK *dirs;  // of BY_DIR_ENTRY, in the order added
    CRYPTO_LOCK *lock;
};

int by_dir_hash_cmp(const void *pa, const void *pb) {
    const auto *a = *static_cast<const BY_DIR_HASH *const *>(pa);
    const auto *b = *static_cast<const BY_DIR_HASH *const *>(pb);
    return a->hash > b->hash ? 1 : (a->hash < b->hash ? -1 : 0);
}

void entry_free(void *p) {
    auto *e = static_cast<BY_DIR_ENTRY *>(p);
    if (e == nullptr) {
        return;
    }
    KVRL_FREE(e->dir);
    KOVREL_sk_release_all(e->hashes, [](void *h) { KVRL_FREE(h); });
    KVRL_FREE(e);
}

// The hash record for h in a directory's list, or null.
BY_DIR_HASH *find_hash(KOVREL_SK *hashes, unsigned long h) {
    BY_DIR_HASH htmp{h, 0};
    const int idx = KOVREL_sk_search(hashes, &htmp);
    return idx >= 0 ? static_cast<BY_DIR_HASH *>(KOVREL_sk_get(hashes, idx)) : nullptr;
}

int add_cert_dir(BY_DIR *ctx, const char *dir, int type) {
    if (dir == nullptr || *dir == '\0') {
        KVRL_RAISE(ERR_LIB_X509, X509_R_INVALID_DIRECTORY);
        return 0;
    }
    // ';' separates the entries; ':' belongs to volume names.
    const char *s = dir;
    for (;;) {
        const char *end = std::strchr(s, ';');
        const size_t len = end != nullptr ? static_cast<size_t>(end - s) : std::strlen(s);
        if (len > 0) {
            bool known = false;
            for (int j = 0; j < KOVREL_sk_count(ctx->dirs) && !known; ++j) {
                const auto *e = static_cast<const BY_DIR_ENTRY *>(KOVREL_sk_get(ctx->dirs, j));
                known = std::strlen(e->dir) == len && std::strncmp(e->dir, s, len) == 0;
            }
            if (!known) {
                if (ctx->dirs == nullptr && (ctx->dirs = KOVREL_sk_create()) == nullptr) {
                    KVRL_RAISE(ERR_LIB_X509, ERR_R_CRYPTO_LIB);
                    return 0;
                }
                auto *ent = static_cast<BY_DIR_ENTRY *>(KVRL_ZALLOC(sizeof(BY_DIR_ENTRY)));
                if (ent == nullptr) {
                    return 0;
                }
                ent->dir_type = type;
                ent->hashes = KOVREL_sk_create_with_cmp(by_dir_hash_cmp);
                ent->dir = KVRL_STRNDUP(s, len);
                if (ent->dir == nullptr || ent->hashes == nullptr) {
                    entry_free(ent);
                    return 0;
                }
                if (KOVREL_sk_append(ctx->dirs, ent) <= 0) {
                    entry_free(ent);
                    KVRL_RAISE(ERR_LIB_X509, ERR_R_CRYPTO_LIB);
                    return 0;
                }
            }
        }
        if (end == nullptr) {
            return 1;
        }
        s = end + 1;
    }
}

class Lock {
  public:
    explicit Lock(CRYPTO_LOCK *l) noexcept : lock_(kvrl::mutex_of(l)) {}

  private:
    kvrl::MutexLock lock_;
};

int lookup_dirs(X509_LOOKUP *xl, BY_DIR *ctx, BUF_MEM *b, X509_LOOKUP_TYPE type, const char *postfix,
                const X509_NAME *name, X509_OBJECT *ret, KVRL_LIB_CTX *libctx, const char *propq);

int get_cert_by_subject_ex(X509_LOOKUP *xl, X509_LOOKUP_TYPE type, const X509_NAME *name, X509_OBJECT *ret,
                           KVRL_LIB_CTX *libctx, const char *propq) {
    if (name == nullptr) {
        return 0;
    }
    const char *postfix;
    if (type == X509_LU_X509) {
        postfix = "";
    } else if (type == X509_LU_CRL) {
        postfix = "r";
    } else {
        KVRL_RAISE(ERR_LIB_X509, X509_R_WRONG_LOOKUP_TYPE);
        return 0;
    }
    auto *ctx = static_cast<BY_DIR *>(xl->method_data);
    BUF_MEM *b = BUF_MEM_create();
    if (b == nullptr) {
        KVRL_RAISE(ERR_LIB_X509, ERR_R_BUF_LIB);
        return 0;
    }
    const int found = lookup_dirs(xl, ctx, b, type, postfix, name, ret, libctx, propq);
    BUF_MEM_release(b);
    return found;
}

// The directories in turn, file names built in the call's buffer b.
int lookup_dirs(X509_LOOKUP *xl, BY_DIR *ctx, BUF_MEM *b, X509_LOOKUP_TYPE type, const char *postfix,
                const X509_NAME *name, X509_OBJECT *ret, KVRL_LIB_CTX *libctx, const char *propq) {
    int ok = 0;
    const unsigned long h = X509_NAME_hash_ex(name, libctx, propq, &ok);
    if (!ok) {
        return 0;
    }
    for (int i = 0; i < KOVREL_sk_count(ctx->dirs); ++i) {
        auto *ent = static_cast<BY_DIR_ENTRY *>(KOVREL_sk_get(ctx->dirs, i));
        // The directory, '/', eight hex digits, '.', the infix and the
        // number; a name that does not fit ends the directory's sequence.
        const size_t size = std::strlen(ent->dir) + 17;
        if (BUF_MEM_grow(b, size) == 0) {
            KVRL_RAISE(ERR_LIB_X509, ERR_R_BUF_LIB);
            return 0;
        }
        int k = 0;
        if (type == X509_LU_CRL) {
            Lock lock(ctx->lock);
            const BY_DIR_HASH *hent = find_hash(ent->hashes, h);
            k = hent != nullptr ? hent->suffix : 0;
        }
        for (;; ++k) {
            char leaf[24];
            std::snprintf(leaf, sizeof leaf, "%08lx.%s%d", h & 0xffffffffUL, postfix, k);
            // Joined the platform's way: a directory ending in ':' (a volume
            // such as "Vossik:") takes the name with no '/' between.
            std::memcpy(b->data, ent->dir, std::strlen(ent->dir) + 1);
            if (!kvrl::sys::path_join(b->data, leaf, size)) {
                break;
            }
            bool is_dir = false;
            if (kvrl::sys::file_status(b->data, &is_dir) != 0) {
                break;
            }
            if (is_dir) {
                continue;
            }
            // A damaged or foreign file does not end the sequence; its errors
            // are no answer of this lookup.
            kvrl::err::Mark mark;
            if (type == X509_LU_X509) {
                X509_load_cert_file_ex(xl, b->data, ent->dir_type, libctx, propq);
            } else {
                X509_load_crl_file(xl, b->data, ent->dir_type);
            }
            mark.unwind();
        }
        X509_OBJECT *tmp = nullptr;
        if (k > 0) {
            X509_STORE *store = xl->store_ctx;
            kvrl_x509_store_read_lock(store);
            KOVREL_SK *list = kvrl_x509_store_get0_name_entries(store, name);
            if (list != nullptr) {
                tmp = X509_OBJECT_retrieve_by_subject(list, type, name);
            }
            X509_STORE_unlock(store);
        }
        if (type == X509_LU_CRL && k > 0) {
            Lock lock(ctx->lock);
            BY_DIR_HASH *hent = find_hash(ent->hashes, h);
            if (hent != nullptr) {
                if (hent->suffix < k) {
                    hent->suffix = k;
                }
            } else {
                hent = static_cast<BY_DIR_HASH *>(KVRL_MALLOC(sizeof(BY_DIR_HASH)));
                if (hent == nullptr) {
                    return 0;
                }
                hent->hash = h;
                hent->suffix = k;
                if (KOVREL_sk_append(ent->hashes, hent) <= 0) {
                    KVRL_FREE(hent);
                    KVRL_RAISE(ERR_LIB_X509, ERR_R_CRYPTO_LIB);
                    return 0;
                }
                KOVREL_sk_order(ent->hashes);
            }
        }
        if (tmp != nullptr) {
            ret->type = tmp->type;
            ret->data = tmp->data;
            // Errors of empty or malformed files are no answer of the lookup.
            ERR_clear_all();
            return 1;
        }
    }
    return 0;
}

}  // namespace

namespace kvrl::x509 {

int new_dir(X509_LOOKUP *lu) {
    auto *a = static_cast<BY_DIR *>(KVRL_ZALLOC(sizeof(BY_DIR)));
    if (a == nullptr) {
        return 0;
    }
    if ((a->buffer = BUF_MEM_create()) == nullptr) {
        KVRL_RAISE(ERR_LIB_X509, ERR_R_BN_LIB);
        KVRL_FREE(a);
        return 0;
    }
    if ((a->lock = CRYPTO_lock_create()) == nullptr) {
        KVRL_RAISE(ERR_LIB_X509, ERR_R_CRYPTO_LIB);
        BUF_MEM_release(a->buffer);
        KVRL_FREE(a);
        return 0;
    }
    lu->method_data = a;
    return 1;
}

void free_dir(X509_LOOKUP *lu) {
    auto *a = static_cast<BY_DIR *>(lu->method_data);
    if (a == nullptr) {
        return;
    }
    KOVREL_sk_release_all(a->dirs, entry_free);
    BUF_MEM_release(a->buffer);
    CRYPTO_lock_destroy(a->lock);
    KVRL_FREE(a);
    lu->method_data = nullptr;
}

int dir_ctrl(X509_LOOKUP *ctx, int cmd, const char *argp, long argl, char **) {
    if (cmd != X509_L_ADD_DIR) {
        return 0;
    }
    auto *ld = static_cast<BY_DIR *>(ctx->method_data);
    if (argl == X509_FILETYPE_DEFAULT) {
        const char *dir = kvrl_getenv_checked(X509_get_default_cert_dir_env());
        const int ret = add_cert_dir(ld, dir != nullptr ? dir : X509_get_default_cert_dir(), X509_FILETYPE_PEM);
        if (!ret) {
            KVRL_RAISE(ERR_LIB_X509, X509_R_LOADING_CERT_DIR);
        }
        return ret;
    }
    return add_cert_dir(ld, argp, static_cast<int>(argl));
}

int get_cert_by_subject(X509_LOOKUP *xl, X509_LOOKUP_TYPE type, const X509_NAME *name, X509_OBJECT *ret) {
    return get_cert_by_subject_ex(xl, type, name, ret, nullptr, nullptr);
}

}  // namespace kvrl::x509

namespace {

// The record lives in each opener's data: an opener that rewrites it
// (the getter hands it out writable) changes only its own.
KVRL_OPENER_DATA kvrl::OpenerVar<X509_LOOKUP_METHOD> g_dir_method{X509_LOOKUP_METHOD{
    const_cast<char *>("Load certs from files in a directory"),
    kvrl::x509::new_dir,
    kvrl::x509::free_dir,
    nullptr,
    nullptr,
    kvrl::x509::dir_ctrl,
    kvrl::x509::get_cert_by_subject,
    nullptr,
    nullptr,
    nullptr,
    get_cert_by_subject_ex,
    nullptr,
}};

}  // namespace

extern "C" X509_LOOKUP_METHOD *X509_LOOKUP_method_dir(void) { return &*g_dir_method; }
