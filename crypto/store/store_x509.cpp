// What the store does with the X.509 records: certificates and CRLs as
// results, their info constructors and accessors, and the searches by
// subject name and by issuer name and serial number, whose names travel to
// the loader as DER.
//
// A PKCS#12 file becomes several results: its key, its certificate and its
// further certificates, the first handed out at once and the others kept
// for the next loads.
#include "internal/owned.h"
#include "internal/store.h"

#include <kovrel/err.h>
#include <kovrel/params.h>
#include <kovrel/pkcs12.h>
#include <kovrel/pkey.h>
#include <kovrel/x509.h>

#include "internal/err.h"
#include "internal/mem.h"
#include "internal/strings.h"
#include "internal/x509_crl.h"

namespace kvrl::store {

namespace {

// A certificate of the DER, bound to the library context, or null.
X509 *decode_certificate(KVRL_LIB_CTX *libctx, const char *propq, const unsigned char *der, size_t len, bool aux,
                         bool *failed) {
    // The record is made before decoding so that it carries the library context and properties;
    // d2i then fills it in. Failing here sets *failed, which tells a lack of resources from bytes
    // that are no certificate, where *failed stays false.
    X509 *x = X509_new_ex(libctx, propq);
    if (x == nullptr) {
        *failed = true;
        return nullptr;
    }
    const unsigned char *p = der;
    const long n = static_cast<long>(len);
    if ((aux ? d2i_X509_AUX(&x, &p, n) : d2i_X509(&x, &p, n)) == nullptr) {
        // A failed decode may have released the record already.
        X509_free(x);
        return nullptr;
    }
    return x;
}

}  // namespace

// Returns 1 with an info for a certificate, 1 without one when the bytes are something else, so
// that the next interpretation gets its turn, and 0 for a failure that must end the load.
// interpret_crl and interpret_pkcs12 follow the same scheme.
int interpret_certificate(KVRL_LIB_CTX *libctx, const char *propq, const char *data_type, const unsigned char *der,
                          size_t len, ObjectType, KVRL_STORE_INFO **info) {
    *info = nullptr;
    bool failed = false;
    // The form with trust settings goes first. A plain decode stops at the end of the certificate,
    // so it would also accept a trusted one and silently lose the settings behind it.
    kvrl::own::Cert x(decode_certificate(libctx, propq, der, len, true, &failed));
    // Bytes said to be a trusted certificate are that or nothing.
    if (x == nullptr && !failed &&
        (data_type == nullptr || KOVREL_str_compare_nocase(data_type, "TRUSTED CERTIFICATE") != 0)) {
        x.reset(decode_certificate(libctx, propq, der, len, false, &failed));
    }
    if (failed) {
        return 0;
    }
    if (x == nullptr) {
        return 1;
    }
    *info = kvrl_store_info_new(InfoType::kCert, x.get());
    // The info took nothing when it could not be made, so x still frees the certificate; the
    // release below must therefore come after this check.
    if (*info == nullptr) {
        return 0;
    }
    (void)x.release();
    return 1;
}

int interpret_crl(KVRL_LIB_CTX *libctx, const char *propq, const unsigned char *der, size_t len, ObjectType,
                  KVRL_STORE_INFO **info) {
    *info = nullptr;
    const unsigned char *p = der;
    kvrl::Owned<X509_CRL, X509_CRL_free> crl(d2i_X509_CRL(nullptr, &p, static_cast<long>(len)));
    if (crl == nullptr) {
        return 1;
    }
    // The decode started from null, so the context and properties are attached afterwards. The
    // bytes are known to be a CRL by now, which makes a failure here final instead of a wrong
    // guess.
    if (!kvrl_x509_crl_set_libctx(crl.get(), libctx, propq)) {
        return 0;
    }
    *info = kvrl_store_info_new(InfoType::kCrl, crl.get());
    if (*info == nullptr) {
        return 0;
    }
    (void)crl.release();
    return 1;
}

int interpret_pkcs12(KVRL_STORE_CTX *ctx, KVRL_LIB_CTX *, const char *, const unsigned char *der, size_t len,
                     KVRL_STORE_INFO **info) {
    *info = nullptr;
    const unsigned char *p = der;
    // Most input that gets here may be no PKCS#12 at all, so the decode runs quietly and a failure
    // is reported as "not mine" with 1. After this point the format is certain and failures return
    // 0.
    kvrl::Owned<PKCS12, PKCS12_free> p12(
        kvrl::err::quietly([&] { return d2i_PKCS12(nullptr, &p, static_cast<long>(len)); }));
    if (p12 == nullptr) {
        return 1;
    }
    // The passphrase: none or the empty one when the MAC says so, else the
    // caller's, which must verify.
    struct Pass {
        // Room for 1024 characters and a terminator. The destructor wipes the whole buffer on
        // every return path, including those after a failed callback.
        char v[1025] = {};
        ~Pass() { KOVREL_mem_wipe(v, sizeof v); }
    } pass;
    const char *use = nullptr;
    // A null and an empty passphrase are different inputs to the PKCS#12 key derivation, so each
    // is tested on its own before the caller is asked. Without a MAC there is nothing to test
    // against, and use stays null for the parse.
    if (PKCS12_has_mac(p12.get()) && !PKCS12_verify_mac(p12.get(), nullptr, 0)) {
        if (PKCS12_verify_mac(p12.get(), "", 0)) {
            use = "";
        } else {
            size_t n = 0;
            KVRL_PARAM params[] = {
                KVRL_PARAM_make_utf8_string("info", const_cast<char *>("PKCS12 import pass phrase"), 0),
                KVRL_PARAM_make_end(),
            };
            if (!kvrl_pw_get_passphrase(pass.v, sizeof pass.v - 1, &n, params, 0, &ctx->pwdata)) {
                KVRL_RAISE(ERR_LIB_STORE, STORE_R_PASSPHRASE_CALLBACK_ERROR);
                return 0;
            }
            // The callback was offered one byte less than the buffer holds, so n is at most 1024
            // and this index is inside it. The parse below takes a terminated string, not a
            // length.
            pass.v[n] = '\0';
            if (!PKCS12_verify_mac(p12.get(), pass.v, static_cast<int>(n))) {
                KVRL_RAISE_DATA(ERR_LIB_STORE, STORE_R_ERROR_VERIFYING_PKCS12_MAC, "%s",
                                n == 0 ? "empty password" : "maybe wrong password");
                return 0;
            }
            use = pass.v;
        }
    }
    EVP_PKEY *pkey = nullptr;
    X509 *cert = nullptr;
    KOVREL_SK *chain = nullptr;
    if (!PKCS12_parse(p12.get(), use, &pkey, &cert, &chain)) {
        return 0;
    }
    // The parsed parts get owners at once, so each later return frees whatever has not yet moved
    // into an info.
    kvrl::Owned<EVP_PKEY, EVP_PKEY_release> key(pkey);
    kvrl::Owned<X509, X509_free> x(cert);
    struct Chain {
        KOVREL_SK *sk;
        ~Chain() { KOVREL_sk_release_all(sk, free_certificate); }
    } rest{chain};
    // Collects the results in the order in which they will be handed out. On an early return it
    // frees the infos made so far together with the objects they have taken over.
    struct Infos {
        KOVREL_SK *sk = KOVREL_sk_create();
        ~Infos() {
            for (int i = 0; i < KOVREL_sk_count(sk); ++i) {
                KVRL_STORE_INFO_free(static_cast<KVRL_STORE_INFO *>(KOVREL_sk_get(sk, i)));
            }
            KOVREL_sk_release(sk);
        }
    } infos;
    if (infos.sk == nullptr) {
        return 0;
    }
    // On success the info owns obj and the caller must give up its own hold; on failure the caller
    // still owns it. That is why the object is detached before a failed append frees the info:
    // otherwise it would be freed twice.
    auto push = [&](InfoType type, void *obj) {
        KVRL_STORE_INFO *made = kvrl_store_info_new(type, obj);
        if (made == nullptr) {
            return false;
        }
        if (KOVREL_sk_append(infos.sk, made) == 0) {
            // The object stays with its owner here: only the info goes.
            made->object = nullptr;
            KVRL_STORE_INFO_free(made);
            return false;
        }
        return true;
    };
    if (key != nullptr) {
        if (!push(InfoType::kPkey, key.get())) {
            return 0;
        }
        (void)key.release();
    }
    if (x != nullptr) {
        if (!push(InfoType::kCert, x.get())) {
            return 0;
        }
        (void)x.release();
    }
    while (KOVREL_sk_count(rest.sk) > 0) {
        // The certificate is looked at first and taken off the list after the push. If the push
        // fails it is still in rest and is freed there.
        auto *c = static_cast<X509 *>(KOVREL_sk_get(rest.sk, 0));
        if (!push(InfoType::kCert, c)) {
            return 0;
        }
        (void)KOVREL_sk_take_first(rest.sk);
    }
    // A valid container with nothing in it gives 1 and no info, and leaves the context's cached
    // list alone.
    if (KOVREL_sk_count(infos.sk) == 0) {
        return 1;
    }
    *info = static_cast<KVRL_STORE_INFO *>(KOVREL_sk_take_first(infos.sk));
    // The first info has been taken out, and the rest become the context's cache for the next
    // loads. With a key, its certificate and two more, the key is returned and three certificates
    // are cached. The swap leaves the former list to the destructor of infos, which frees it with
    // anything still in it.
    KOVREL_SK *old = ctx->cached_info;
    ctx->cached_info = infos.sk;
    infos.sk = old;
    return 1;
}

void free_certificate(void *cert) { X509_free(static_cast<X509 *>(cert)); }

void free_crl(void *crl) { X509_CRL_free(static_cast<X509_CRL *>(crl)); }

int name_to_der(const void *name, unsigned char **der, int *len) {
    *der = nullptr;
    *len = 0;
    if (name == nullptr) {
        KVRL_RAISE(ERR_LIB_STORE, ERR_R_PASSED_NULL_PARAMETER);
        return 0;
    }
    // *der was set to null above, which makes i2d allocate the buffer itself; on success the
    // caller owns it and frees it.
    const int n = i2d_X509_NAME(static_cast<const X509_NAME *>(name), der);
    // An empty result is refused like an error. Resetting *der after the free keeps the caller
    // from freeing it again.
    if (n <= 0) {
        KVRL_RAISE(ERR_LIB_STORE, ERR_R_ASN1_LIB);
        KVRL_FREE(*der);
        *der = nullptr;
        return 0;
    }
    *len = n;
    return 1;
}

}  // namespace kvrl::store

namespace {

using kvrl::store::InfoType;

// Guards the public constructors against a null object. No reference is added: the info takes over
// the caller's on success, and a null return leaves it with the caller.
KVRL_STORE_INFO *new_checked(InfoType type, void *obj) {
    if (obj == nullptr) {
        KVRL_RAISE(ERR_LIB_STORE, ERR_R_PASSED_NULL_PARAMETER);
        return nullptr;
    }
    return kvrl_store_info_new(type, obj);
}

// A null info and an info of another type both give null, so the pointer can be cast to the type
// asked for. No error is raised here; the get1 functions add their own.
void *object_of(const KVRL_STORE_INFO *info, InfoType type) {
    return info != nullptr && info->type == type ? info->object : nullptr;
}

// The serial is required just for the issuer and serial search; a search by name passes null. Name
// and serial are stored as pointers without a copy, so they must outlive the criterion.
KVRL_STORE_SEARCH *new_search(int type, const X509_NAME *name, const ASN1_INTEGER *serial) {
    if (name == nullptr || (type == KVRL_STORE_SEARCH_BY_ISSUER_SERIAL && serial == nullptr)) {
        KVRL_RAISE(ERR_LIB_STORE, ERR_R_PASSED_NULL_PARAMETER);
        return nullptr;
    }
    auto *s = static_cast<KVRL_STORE_SEARCH *>(KVRL_ZALLOC(sizeof(KVRL_STORE_SEARCH)));
    if (s != nullptr) {
        s->search_type = type;
        s->name = name;
        s->serial = serial;
    }
    return s;
}

}  // namespace

extern "C" {

KVRL_STORE_INFO *KVRL_STORE_INFO_new_CERT(X509 *x509) { return new_checked(InfoType::kCert, x509); }

KVRL_STORE_INFO *KVRL_STORE_INFO_new_CRL(X509_CRL *crl) { return new_checked(InfoType::kCrl, crl); }

// The result is borrowed from the info and is valid no longer than it. A caller that needs to keep
// the certificate uses the get1 form.
X509 *KVRL_STORE_INFO_get0_CERT(const KVRL_STORE_INFO *info) {
    return static_cast<X509 *>(object_of(info, InfoType::kCert));
}

X509_CRL *KVRL_STORE_INFO_get0_CRL(const KVRL_STORE_INFO *info) {
    return static_cast<X509_CRL *>(object_of(info, InfoType::kCrl));
}

X509 *KVRL_STORE_INFO_get1_CERT(const KVRL_STORE_INFO *info) {
    auto *x = static_cast<X509 *>(object_of(info, InfoType::kCert));
    if (x == nullptr) {
        KVRL_RAISE(ERR_LIB_STORE, STORE_R_NOT_A_CERTIFICATE);
        return nullptr;
    }
    // The added reference belongs to the caller, who must free it. If it cannot be taken the
    // result is null, since handing out x anyway would lead to one free too many.
    return X509_up_ref(x) ? x : nullptr;
}

X509_CRL *KVRL_STORE_INFO_get1_CRL(const KVRL_STORE_INFO *info) {
    auto *crl = static_cast<X509_CRL *>(object_of(info, InfoType::kCrl));
    if (crl == nullptr) {
        KVRL_RAISE(ERR_LIB_STORE, STORE_R_NOT_A_CRL);
        return nullptr;
    }
    // As with certificates, the CRL is returned only with a reference of its own, so it survives
    // the info.
    return X509_CRL_up_ref(crl) ? crl : nullptr;
}

KVRL_STORE_SEARCH *KVRL_STORE_SEARCH_by_name(const X509_NAME *name) {
    return new_search(KVRL_STORE_SEARCH_BY_NAME, name, nullptr);
}

KVRL_STORE_SEARCH *KVRL_STORE_SEARCH_by_issuer_serial(const X509_NAME *name, const ASN1_INTEGER *serial) {
    return new_search(KVRL_STORE_SEARCH_BY_ISSUER_SERIAL, name, serial);
}

// Gives back the very pointer passed at construction, still owned by whoever made the name; null
// for a null criterion.
const X509_NAME *KVRL_STORE_SEARCH_get0_name(const KVRL_STORE_SEARCH *criterion) {
    return criterion != nullptr ? static_cast<const X509_NAME *>(criterion->name) : nullptr;
}

}  // extern "C"
