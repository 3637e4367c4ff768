// The file lookup and the loaders every lookup shares: the certificates
// and CRLs of a PEM or DER file go into the lookup's store.  The typed PEM
// readers pass over blocks of other kinds (keys, requests).
#include "internal/x509_vfy.h"

#include <kovrel/bio.h>
#include <kovrel/err.h>
#include <kovrel/pem.h>
#include <kovrel/x509.h>

#include "internal/core.h"
#include "internal/err.h"
#include "internal/opener_data.h"

namespace {

// Owns one BIO and frees it when the scope ends, so the early returns in the loaders below need no
// cleanup for it. Copying is deleted because two owners would free the same BIO twice.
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

// A file BIO with the file opened for reading, or null with "BIO lib".
BIO *open_for_reading(const char *file) {
    BIO *in = BIO_new(BIO_s_file());
    // Creating the BIO and opening the file are separate steps, so a failure of either ends here
    // with the half-made BIO released and one error raised for both. The const_cast is there only
    // because the control call takes a non-const pointer.
    if (in == nullptr ||
        BIO_ctrl(in, BIO_C_OPEN_FILE, BIO_CLOSE_ON_FREE | BIO_FILE_READ, const_cast<char *>(file)) <= 0) {
        BIO_free(in);
        KVRL_RAISE(ERR_LIB_X509, ERR_R_BIO_LIB);
        return nullptr;
    }
    return in;
}

// The newest error says the PEM input ended ("no start line").
bool at_pem_end() { return ERR_CODE_REASON(ERR_peek_newest_code()) == PEM_R_NO_START_LINE; }

// Gives X509_INFO_free the void-pointer signature that KOVREL_sk_release_all calls for each
// element.
void free_info(void *p) { X509_INFO_free(static_cast<X509_INFO *>(p)); }

}  // namespace

extern "C" {

// Returns the number of certificates added from a PEM file, or 0 on failure. A failure does not
// undo earlier additions: if the third certificate of a file is refused, the first two stay in the
// store and the result is still 0.
int X509_load_cert_file_ex(X509_LOOKUP *ctx, const char *file, int type, KVRL_LIB_CTX *libctx, const char *propq) {
    if (file == nullptr) {
        KVRL_RAISE(ERR_LIB_X509, ERR_R_PASSED_NULL_PARAMETER);
        return 0;
    }
    Bio in(open_for_reading(file));
    if (in.get() == nullptr) {
        return 0;
    }
    // Created before parsing so that the certificate is bound to libctx and propq; the readers
    // then fill this object instead of allocating one.
    X509 *x = X509_new_ex(libctx, propq);
    if (x == nullptr) {
        KVRL_RAISE(ERR_LIB_X509, ERR_R_ASN1_LIB);
        return 0;
    }
    int ret = 0;
    if (type == X509_FILETYPE_PEM) {
        int count = 0;
        for (;;) {
            // A new mark each round limits what unwind() drops to the errors of this one read, so
            // errors queued before the call survive a normal end of input.
            kvrl::err::Mark mark;
            if (PEM_read_bio_X509_AUX(in.get(), &x, nullptr, const_cast<char *>("")) == nullptr) {
                // The reader returns null both at the end of the input and for a damaged block,
                // and only the newest error tells them apart, so this test must come before
                // anything else is raised. Reaching the end with count still 0 is a failure, since
                // the file held no certificate.
                if (at_pem_end() && count > 0) {
                    mark.unwind();
                    ret = count;
                    break;
                }
                mark.keep();
                KVRL_RAISE(ERR_LIB_X509, count == 0 ? X509_R_NO_CERTIFICATE_FOUND : ERR_R_PEM_LIB);
                break;
            }
            mark.keep();
            if (!X509_STORE_add_cert(ctx->store_ctx, x)) {
                break;
            }
            ++count;
            // The store holds its own reference.
            X509_free(x);
            // The next round needs a fresh object: the store still refers to the previous one, and
            // parsing into that would overwrite a stored certificate.
            if ((x = X509_new_ex(libctx, propq)) == nullptr) {
                KVRL_RAISE(ERR_LIB_X509, ERR_R_ASN1_LIB);
                break;
            }
        }
    } else if (type == X509_FILETYPE_ASN1) {
        // DER input is read as a single certificate, so the result is that of the store call and
        // not a running count.
        if (d2i_X509_bio(in.get(), &x) == nullptr) {
            KVRL_RAISE(ERR_LIB_X509, X509_R_NO_CERTIFICATE_FOUND);
        } else {
            ret = X509_STORE_add_cert(ctx->store_ctx, x);
        }
    } else {
        KVRL_RAISE(ERR_LIB_X509, X509_R_BAD_X509_FILETYPE);
    }
    X509_free(x);
    return ret;
}

int X509_load_cert_file(X509_LOOKUP *ctx, const char *file, int type) {
    return X509_load_cert_file_ex(ctx, file, type, nullptr, nullptr);
}

int X509_load_crl_file(X509_LOOKUP *ctx, const char *file, int type) {
    if (file == nullptr) {
        KVRL_RAISE(ERR_LIB_X509, ERR_R_PASSED_NULL_PARAMETER);
        return 0;
    }
    Bio in(open_for_reading(file));
    if (in.get() == nullptr) {
        return 0;
    }
    if (type == X509_FILETYPE_PEM) {
        int count = 0;
        for (;;) {
            X509_CRL *crl = PEM_read_bio_X509_CRL(in.get(), nullptr, nullptr, const_cast<char *>(""));
            if (crl == nullptr) {
                if (at_pem_end() && count > 0) {
                    // Clears the whole error queue, not just the end-of-input error, so errors
                    // queued before the call do not outlast a successful PEM load.
                    ERR_clear_all();
                    return count;
                }
                KVRL_RAISE(ERR_LIB_X509, count == 0 ? X509_R_NO_CRL_FOUND : ERR_R_PEM_LIB);
                return 0;
            }
            const int added = X509_STORE_add_crl(ctx->store_ctx, crl);
            // Released before the result is tested, so that both outcomes drop the reader's
            // reference; a CRL that was added lives on through the store's own.
            X509_CRL_free(crl);
            if (!added) {
                return 0;
            }
            ++count;
        }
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
    KVRL_RAISE(ERR_LIB_X509, X509_R_BAD_X509_FILETYPE);
    return 0;
}

// Only PEM input can mix certificates and CRLs here. Any other type goes to the certificate
// loader, so a CRL in DER form is not accepted by this route.
int X509_load_cert_crl_file_ex(X509_LOOKUP *ctx, const char *file, int type, KVRL_LIB_CTX *libctx, const char *propq) {
    if (type != X509_FILETYPE_PEM) {
        return X509_load_cert_file_ex(ctx, file, type, libctx, propq);
    }
    BIO *in = BIO_new_file(file, "r");
    if (in == nullptr) {
        KVRL_RAISE(ERR_LIB_X509, ERR_R_BIO_LIB);
        return 0;
    }
    // The whole file is parsed into a list before anything is stored, so a parse failure leaves
    // the store unchanged. A refusal by the store later on does not remove the entries already
    // added.
    KOVREL_SK *inf = PEM_X509_INFO_read_bio_ex(in, nullptr, nullptr, const_cast<char *>(""), libctx, propq);
    BIO_free(in);
    if (inf == nullptr) {
        KVRL_RAISE(ERR_LIB_X509, ERR_R_PEM_LIB);
        return 0;
    }
    int count = 0;
    for (int i = 0; i < KOVREL_sk_count(inf); ++i) {
        const auto *itmp = static_cast<const X509_INFO *>(KOVREL_sk_get(inf, i));
        if (itmp->certificate != nullptr) {
            if (!X509_STORE_add_cert(ctx->store_ctx, itmp->certificate)) {
                KOVREL_sk_release_all(inf, free_info);
                return 0;
            }
            ++count;
        }
        // Tested independently of the certificate, because one entry may carry both and then
        // counts twice. Two certificates and one CRL give 3, however they are spread over the
        // entries.
        if (itmp->crl != nullptr) {
            if (!X509_STORE_add_crl(ctx->store_ctx, itmp->crl)) {
                KOVREL_sk_release_all(inf, free_info);
                return 0;
            }
            ++count;
        }
    }
    // A file that parses but holds only other things, such as keys, ends here with an error and a
    // result of 0.
    if (count == 0) {
        KVRL_RAISE(ERR_LIB_X509, X509_R_NO_CERTIFICATE_OR_CRL_FOUND);
    }
    KOVREL_sk_release_all(inf, free_info);
    return count;
}

int X509_load_cert_crl_file(X509_LOOKUP *ctx, const char *file, int type) {
    return X509_load_cert_crl_file_ex(ctx, file, type, nullptr, nullptr);
}

}  // extern "C"

namespace {

// argl selects the file type, and the loaders' counts are reduced to 1 or 0, so three loaded
// objects are reported as 1.
int by_file_ctrl_ex(X509_LOOKUP *ctx, int cmd, const char *argp, long argl, char **, KVRL_LIB_CTX *libctx,
                    const char *propq) {
    if (cmd != X509_L_FILE_LOAD) {
        return 0;
    }
    int ok = 0;
    if (argl == X509_FILETYPE_DEFAULT) {
        // For the default type argp is ignored: the environment variable's path wins over the
        // built-in one, and either file is read as PEM.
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

// The record has no create or free function because this method keeps no data per lookup; what it
// loads goes straight into the store.
extern "C" X509_LOOKUP_METHOD *X509_LOOKUP_method_file(void) { return &*g_file_method; }
