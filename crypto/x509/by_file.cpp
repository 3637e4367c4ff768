// The file lookup and the loaders every lookup shares: the certificates
// and CRLs of a PEM or DER file go into the lookup's store.
//
// PEM files are read block by block: "CERTIFICATE" and "X509 CERTIFICATE"
// blocks as certificates, "TRUSTED CERTIFICATE" blocks as certificates with
// their trust data, "X509 CRL" blocks as CRLs; blocks of other kinds (keys,
// requests) are passed over.
#include "internal/x509_vfy.h"

#include <kovrel/bio.h>
#include <kovrel/err.h>
#include <kovrel/pem.h>

#include "internal/core.h"
#include "internal/err.h"
#include "internal/mem.h"
#include "internal/opener_data.h"
#include "internal/x509_cert.h"
#include "internal/x509_crl.h"

#include <cstring>

namespace {

enum class Want { kCert, kCrl, kBoth };

// One PEM block's decoded object.
struct Block {
    X509 *cert = nullptr;
    X509_CRL *crl = nullptr;
    ~Block() {
        X509_free(cert);
        X509_CRL_free(crl);
    }
};

class Bio {
  public:
    explicit Bio(BIO *b) noexcept : b_(b) {}
    ~Bio() { BIO_free(b_); }
    Bio(const Bio &) = delete;
    Bio &operator=(const Bio &) = delete;
    BIO *get() const noexcept { return b_; }

  private:
    BIO *b_;
};

bool is_cert_name(const char *name) {
    return std::strcmp(name, "CERTIFICATE") == 0 || std::strcmp(name, "X509 CERTIFICATE") == 0 ||
           std::strcmp(name, "TRUSTED CERTIFICATE") == 0;
}

// The next wanted block: 1 with the object in *out, 0 at the end (PEM "no
// start line" raised by the reader), -1 for a damaged block (errors
// queued).
int next_block(BIO *bio, Want want, KVRL_LIB_CTX *libctx, const char *propq, Block *out) {
    for (;;) {
        char *name = nullptr, *header = nullptr;
        unsigned char *data = nullptr;
        long len = 0;
        if (!PEM_read_bio(bio, &name, &header, &data, &len)) {
            const uint32_t e = ERR_peek_newest_code();
            return ERR_CODE_LIB(e) == ERR_LIB_PEM && ERR_CODE_REASON(e) == PEM_R_NO_START_LINE ? 0 : -1;
        }
        int ret = 2;  // 2: passed over
        const unsigned char *p = data;
        if (want != Want::kCrl && is_cert_name(name)) {
            X509 *x = X509_new_ex(libctx, propq);
            const bool trusted = std::strcmp(name, "TRUSTED CERTIFICATE") == 0;
            if (x == nullptr) {
                ret = -1;
            } else if ((trusted ? d2i_X509_AUX(&x, &p, len) : d2i_X509(&x, &p, len)) == nullptr || p != data + len) {
                X509_free(x);
                KVRL_RAISE(ERR_LIB_PEM, ERR_R_ASN1_LIB);
                ret = -1;
            } else {
                out->cert = x;
                ret = 1;
            }
        } else if (want != Want::kCert && std::strcmp(name, "X509 CRL") == 0) {
            X509_CRL *crl = d2i_X509_CRL(nullptr, &p, len);
            if (crl == nullptr || p != data + len) {
                X509_CRL_free(crl);
                KVRL_RAISE(ERR_LIB_PEM, ERR_R_ASN1_LIB);
                ret = -1;
            } else {
                out->crl = crl;
                ret = 1;
            }
        }
        KVRL_FREE(name);
        KVRL_FREE(header);
        KVRL_FREE(data);
        if (ret != 2) {
            return ret;
        }
    }
}

// The file's BIO, or null with "BIO lib" raised.
BIO *open_file(const char *file) {
    BIO *in = BIO_new_file(file, "r");
    if (in == nullptr) {
        KVRL_RAISE(ERR_LIB_X509, ERR_R_BIO_LIB);
    }
    return in;
}

}  // namespace

extern "C" {

int X509_load_cert_file_ex(X509_LOOKUP *ctx, const char *file, int type, KVRL_LIB_CTX *libctx, const char *propq) {
    if (file == nullptr) {
        KVRL_RAISE(ERR_LIB_X509, ERR_R_PASSED_NULL_PARAMETER);
        return 0;
    }
    if (type != X509_FILETYPE_PEM && type != X509_FILETYPE_ASN1) {
        KVRL_RAISE(ERR_LIB_X509, X509_R_BAD_X509_FILETYPE);
        return 0;
    }
    Bio in(open_file(file));
    if (in.get() == nullptr) {
        return 0;
    }
    if (type == X509_FILETYPE_ASN1) {
        X509 *x = d2i_X509_bio(in.get(), nullptr);
        if (x == nullptr || !kvrl_x509_set_libctx(x, libctx, propq)) {
            X509_free(x);
            KVRL_RAISE(ERR_LIB_X509, X509_R_NO_CERTIFICATE_FOUND);
            return 0;
        }
        const int ret = X509_STORE_add_cert(ctx->store_ctx, x);
        X509_free(x);
        return ret;
    }
    int count = 0;
    for (;;) {
        kvrl::err::Mark mark;
        Block b;
        const int r = next_block(in.get(), Want::kCert, libctx, propq, &b);
        if (r <= 0) {
            if (r == 0 && count > 0) {
                mark.unwind();
                return count;
            }
            mark.keep();
            KVRL_RAISE(ERR_LIB_X509, count == 0 ? X509_R_NO_CERTIFICATE_FOUND : ERR_R_PEM_LIB);
            return 0;
        }
        mark.keep();
        if (!X509_STORE_add_cert(ctx->store_ctx, b.cert)) {
            return 0;
        }
        ++count;
    }
}

int X509_load_cert_file(X509_LOOKUP *ctx, const char *file, int type) {
    return X509_load_cert_file_ex(ctx, file, type, nullptr, nullptr);
}

int X509_load_crl_file(X509_LOOKUP *ctx, const char *file, int type) {
    if (file == nullptr) {
        KVRL_RAISE(ERR_LIB_X509, ERR_R_PASSED_NULL_PARAMETER);
        return 0;
    }
    if (type != X509_FILETYPE_PEM && type != X509_FILETYPE_ASN1) {
        KVRL_RAISE(ERR_LIB_X509, X509_R_BAD_X509_FILETYPE);
        return 0;
    }
    Bio in(open_file(file));
    if (in.get() == nullptr) {
        return 0;
    }
    if (type == X509_FILETYPE_ASN1) {
        X509_CRL *crl = d2i_X509_CRL_bio(in.get(), nullptr);
        if (crl == nullptr) {
            KVRL_RAISE(ERR_LIB_X509, X509_R_NO_CRL_FOUND);
            return 0;
        }
        const int ret = X509_STORE_add_crl(ctx->store_ctx, crl);
        X509_CRL_free(crl);
        return ret;
    }
    // Only the errors of this file's end are dropped: a mark, not a clear
    // of the whole queue, so that the caller's earlier errors stay.
    int count = 0;
    for (;;) {
        kvrl::err::Mark mark;
        Block b;
        const int r = next_block(in.get(), Want::kCrl, nullptr, nullptr, &b);
        if (r <= 0) {
            if (r == 0 && count > 0) {
                mark.unwind();
                return count;
            }
            mark.keep();
            KVRL_RAISE(ERR_LIB_X509, count == 0 ? X509_R_NO_CRL_FOUND : ERR_R_PEM_LIB);
            return 0;
        }
        mark.keep();
        if (!X509_STORE_add_crl(ctx->store_ctx, b.crl)) {
            return 0;
        }
        ++count;
    }
}

int X509_load_cert_crl_file_ex(X509_LOOKUP *ctx, const char *file, int type, KVRL_LIB_CTX *libctx, const char *propq) {
    if (type != X509_FILETYPE_PEM) {
        return X509_load_cert_file_ex(ctx, file, type, libctx, propq);
    }
    if (file == nullptr) {
        KVRL_RAISE(ERR_LIB_X509, ERR_R_PASSED_NULL_PARAMETER);
        return 0;
    }
    KOVREL_SK *objs = nullptr;  // of X509_OBJECT, in file order
    int count = 0;
    {
        Bio in(open_file(file));
        if (in.get() == nullptr) {
            return 0;
        }
        // The whole file first: a damaged block fails the file before
        // anything of it is added.
        if ((objs = KOVREL_sk_create()) == nullptr) {
            return 0;
        }
        kvrl::err::Mark mark;
        for (;;) {
            Block b;
            const int r = next_block(in.get(), Want::kBoth, libctx, propq, &b);
            if (r == 0) {
                mark.unwind();
                break;
            }
            X509_OBJECT *obj = r > 0 ? X509_OBJECT_new() : nullptr;
            if (obj == nullptr || KOVREL_sk_append(objs, obj) <= 0) {
                X509_OBJECT_free(obj);
                mark.keep();
                KVRL_RAISE(ERR_LIB_X509, ERR_R_PEM_LIB);
                KOVREL_sk_release_all(objs, [](void *o) { X509_OBJECT_free(static_cast<X509_OBJECT *>(o)); });
                return 0;
            }
            if (b.cert != nullptr) {
                obj->type = X509_LU_X509;
                obj->data.x509 = b.cert;
                b.cert = nullptr;
            } else {
                obj->type = X509_LU_CRL;
                obj->data.crl = b.crl;
                b.crl = nullptr;
            }
        }
    }
    int ret = 1;
    for (int i = 0; i < KOVREL_sk_count(objs) && ret; ++i) {
        const auto *obj = static_cast<const X509_OBJECT *>(KOVREL_sk_get(objs, i));
        ret = obj->type == X509_LU_X509 ? X509_STORE_add_cert(ctx->store_ctx, obj->data.x509)
                                        : X509_STORE_add_crl(ctx->store_ctx, obj->data.crl);
        count += ret;
    }
    KOVREL_sk_release_all(objs, [](void *o) { X509_OBJECT_free(static_cast<X509_OBJECT *>(o)); });
    if (!ret) {
        return 0;
    }
    if (count == 0) {
        KVRL_RAISE(ERR_LIB_X509, X509_R_NO_CERTIFICATE_OR_CRL_FOUND);
    }
    return count;
}

int X509_load_cert_crl_file(X509_LOOKUP *ctx, const char *file, int type) {
    return X509_load_cert_crl_file_ex(ctx, file, type, nullptr, nullptr);
}

}  // extern "C"

namespace {

int by_file_ctrl_ex(X509_LOOKUP *ctx, int cmd, const char *argp, long argl, char **, KVRL_LIB_CTX *libctx,
                    const char *propq) {
    if (cmd != X509_L_FILE_LOAD) {
        return 0;
    }
    int ok = 0;
    if (argl == X509_FILETYPE_DEFAULT) {
        const char *file = kvrl_getenv_checked(X509_get_default_cert_file_env());
        ok = X509_load_cert_crl_file_ex(ctx, file != nullptr ? file : X509_get_default_cert_file(), X509_FILETYPE_PEM,
                                        libctx, propq) != 0;
        if (!ok) {
            KVRL_RAISE(ERR_LIB_X509, X509_R_LOADING_DEFAULTS);
        }
    } else if (argl == X509_FILETYPE_PEM) {
        ok = X509_load_cert_crl_file_ex(ctx, argp, X509_FILETYPE_PEM, libctx, propq) != 0;
    } else {
        ok = X509_load_cert_file_ex(ctx, argp, static_cast<int>(argl), libctx, propq) != 0;
    }
    return ok ? 1 : 0;
}

}  // namespace

namespace kvrl::x509 {

int by_file_ctrl(X509_LOOKUP *ctx, int cmd, const char *argp, long argl, char **ret) {
    return by_file_ctrl_ex(ctx, cmd, argp, argl, ret, nullptr, nullptr);
}

}  // namespace kvrl::x509

namespace {

// The record lives in each opener's data: an opener that rewrites it
// (the getter hands it out writable) changes only its own.
KVRL_OPENER_DATA kvrl::OpenerVar<X509_LOOKUP_METHOD> g_file_method{X509_LOOKUP_METHOD{
    const_cast<char *>("Load file into cache"),
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    kvrl::x509::by_file_ctrl,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    by_file_ctrl_ex,
}};

}  // namespace

extern "C" X509_LOOKUP_METHOD *X509_LOOKUP_method_file(void) { return &*g_file_method; }
