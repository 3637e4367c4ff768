// Taking a container apart: the key, the certificate that matches it and
// the other certificates, from every bag of every safe.
#include "internal/pkcs12.h"

#include <kovrel/asn1.h>
#include <kovrel/err.h>
#include <kovrel/evp.h>
#include <kovrel/objects.h>
#include <kovrel/pkcs12.h>
#include <kovrel/pkey.h>
#include <kovrel/x509.h>

#include "internal/bridge.h"
#include "internal/err.h"
#include "internal/mem.h"
#include "internal/owned.h"
#include "internal/pkcs7.h"

#include <cstring>

namespace {

using kvrl::pkcs12::free_bags;
using kvrl::pkcs12::free_safes;
using kvrl::pkcs12::pass_len;

void free_cert(void *x) { X509_free(static_cast<X509 *>(x)); }

// What one pass looks for and where it puts it. The password and both destinations are supplied by
// PKCS12_parse, which empties the destinations between tries.
struct Walk {
    const char *pass;
    int passlen;
    EVP_PKEY **pkey;   // null: no key wanted
    KOVREL_SK *certs;  // null: no certificates wanted
};

bool walk_bags(const KOVREL_SK *bags, Walk &w, KVRL_LIB_CTX *libctx, const char *propq);

// Handles one bag by its type and puts a key or certificate into w. False means a failure that
// ends the whole walk; a bag that is unwanted or of an unhandled type gives true and is passed
// over.
bool walk_bag(const PKCS12_SAFEBAG *bag, Walk &w, KVRL_LIB_CTX *libctx, const char *propq) {
    const ASN1_TYPE *fname = PKCS12_SAFEBAG_get0_attr(bag, NID_friendlyName);
    const ASN1_TYPE *lkid = PKCS12_SAFEBAG_get0_attr(bag, NID_localKeyID);
    // The types are checked before the switch because the certificate case reads the bmpstring and
    // octet_string members of the value directly; with another type it would read the wrong
    // member.
    if ((fname != nullptr && fname->type != V_ASN1_BMPSTRING) ||
        (lkid != nullptr && lkid->type != V_ASN1_OCTET_STRING)) {
        return false;
    }
    switch (PKCS12_SAFEBAG_get_nid(bag)) {
    case NID_keyBag:
        // Only the first key is taken: once *w.pkey is set, later key bags are skipped without
        // being decoded.
        if (w.pkey != nullptr && *w.pkey == nullptr) {
            *w.pkey = EVP_PKEY_from_pkcs8_in_ctx(PKCS12_SAFEBAG_get0_p8inf(bag), libctx, propq);
            return *w.pkey != nullptr;
        }
        return true;
    case NID_pkcs8ShroudedKeyBag:
        if (w.pkey != nullptr && *w.pkey == nullptr) {
            kvrl::own::Pkcs8Info p8(PKCS12_decrypt_skey_ex(bag, w.pass, w.passlen, libctx, propq));
            if (p8 == nullptr) {
                return false;
            }
            *w.pkey = EVP_PKEY_from_pkcs8_in_ctx(p8.get(), libctx, propq);
            return *w.pkey != nullptr;
        }
        return true;
    case NID_certBag: {
        if (w.certs == nullptr || PKCS12_SAFEBAG_get_bag_nid(bag) != NID_x509Certificate) {
            return true;
        }
        kvrl::Owned<X509, X509_free> x(PKCS12_SAFEBAG_get1_cert_ex(bag, libctx, propq));
        if (x == nullptr) {
            return false;
        }
        if (lkid != nullptr &&
            !X509_set1_keyid(x.get(), lkid->value.octet_string->data, lkid->value.octet_string->length)) {
            return false;
        }
        if (fname != nullptr) {
            // A name that does not convert leaves the alias unset.
            char *alias = KOVREL_uni2utf8(fname->value.bmpstring->data, fname->value.bmpstring->length);
            if (alias != nullptr) {
                const int ok = X509_set1_alias(x.get(), reinterpret_cast<const unsigned char *>(alias), -1);
                KVRL_FREE(alias);
                if (!ok) {
                    return false;
                }
            }
        }
        // The stack holds the certificate only after a successful append. Until then x frees it on
        // return, and after it release() must follow, or the certificate would be freed twice.
        if (KOVREL_sk_append(w.certs, x.get()) == 0) {
            return false;
        }
        (void)x.release();
        return true;
    }
    case NID_safeContentsBag:
        // Nested safe contents are walked with the same w, so a key found at a deeper level also
        // counts as the first one.
        return walk_bags(PKCS12_SAFEBAG_get0_safes(bag), w, libctx, propq);
    default:
        return true;
    }
}

bool walk_bags(const KOVREL_SK *bags, Walk &w, KVRL_LIB_CTX *libctx, const char *propq) {
    for (int i = 0; i < KOVREL_sk_count(bags); ++i) {
        if (!walk_bag(static_cast<const PKCS12_SAFEBAG *>(KOVREL_sk_get(bags, i)), w, libctx, propq)) {
            return false;
        }
    }
    return true;
}

// Unpacks each safe in turn and walks its bags, stopping at the first failure. The unpacked stacks
// are freed here on either outcome, so what w keeps must not point into them.
bool walk_safes(PKCS12 *p12, Walk &w) {
    KOVREL_SK *safes = PKCS12_unpack_authsafes(p12);
    if (safes == nullptr) {
        return false;
    }
    bool ok = true;
    for (int i = 0; ok && i < KOVREL_sk_count(safes); ++i) {
        auto *p7 = static_cast<PKCS7 *>(KOVREL_sk_get(safes, i));
        KOVREL_SK *bags = nullptr;
        switch (OBJ_obj2nid(p7->type)) {
        case NID_pkcs7_data:
            bags = PKCS12_unpack_p7data(p7);
            break;
        case NID_pkcs7_encryptedData:
            bags = PKCS12_unpack_p7encdata(p7, w.pass, w.passlen);
            break;
        default:
            // Applies to the for loop, not the switch: a safe of another content type is skipped
            // and ok stays true.
            continue;
        }
        ok = bags != nullptr && walk_bags(bags, w, p7->ctx.libctx, p7->ctx.propq);
        free_bags(bags);
    }
    free_safes(safes);
    return ok;
}

// One pass over the container with one password: the key and the
// certificates (in file order) into w.
bool parse_with(PKCS12 *p12, Walk &w) {
    if (walk_safes(p12, w)) {
        return true;
    }
    const uint32_t e = ERR_peek_newest_code();
    // PARSE_ERROR is added only when the newest error is neither from the EVP library nor has the
    // unsupported-algorithm reason; otherwise that error stays the newest one.
    if (ERR_CODE_LIB(e) != ERR_LIB_EVP && ERR_CODE_REASON(e) != EVP_R_UNSUPPORTED_ALGORITHM) {
        KVRL_RAISE(ERR_LIB_PKCS12, PKCS12_R_PARSE_ERROR);
    }
    return false;
}

}  // namespace

extern "C" {

// Settles which password form to use, collects the certificates in a private stack, then shares
// them out. The first that matches the key goes to *cert, so with pkey null or no match *cert
// stays null and the call can still succeed. The rest are appended to *ca in file order.
int PKCS12_parse(PKCS12 *p12, const char *pass, EVP_PKEY **pkey, X509 **cert, KOVREL_SK **ca) {
    KOVREL_SK *const ca_in = ca != nullptr ? *ca : nullptr;
    const int ca_count = KOVREL_sk_count(ca_in);
    if (pkey != nullptr) {
        *pkey = nullptr;
    }
    if (cert != nullptr) {
        *cert = nullptr;
    }
    // Undoes the outputs. A stack made here is released whole; the caller's own stack is cut back
    // to its former count, so with 2 certificates before and 5 now the last 3 are freed.
    auto fail = [&]() {
        if (pkey != nullptr) {
            EVP_PKEY_release(*pkey);
            *pkey = nullptr;
        }
        if (cert != nullptr) {
            X509_free(*cert);
            *cert = nullptr;
        }
        if (ca != nullptr) {
            if (ca_in == nullptr) {
                KOVREL_sk_release_all(*ca, free_cert);
                *ca = nullptr;
            } else {
                while (KOVREL_sk_count(ca_in) > ca_count) {
                    X509_free(static_cast<X509 *>(KOVREL_sk_take_last(ca_in)));
                }
            }
        }
        return 0;
    };
    if (p12 == nullptr) {
        KVRL_RAISE(ERR_LIB_PKCS12, PKCS12_R_INVALID_NULL_PKCS12_POINTER);
        return 0;
    }
    // An empty password (00 00) and an absent one (no bytes) differ; a
    // caller's null or empty password may mean either.
    const bool empty = pass == nullptr || *pass == '\0';
    int tries = 1;
    const char *first = pass;
    if (PKCS12_has_mac(p12)) {
        if (empty) {
            // The MAC tells the two forms apart, so one try at the safes is enough.
            if (PKCS12_verify_mac(p12, nullptr, 0)) {
                first = nullptr;
            } else if (PKCS12_verify_mac(p12, "", 0)) {
                first = "";
            } else {
                KVRL_RAISE(ERR_LIB_PKCS12, PKCS12_R_MAC_VERIFY_FAILURE);
                return fail();
            }
        } else if (!PKCS12_verify_mac(p12, pass, pass_len(pass))) {
            KVRL_RAISE(ERR_LIB_PKCS12, PKCS12_R_MAC_VERIFY_FAILURE);
            return fail();
        }
    } else if (empty) {
        // Nothing says which of the two the safes were encrypted with:
        // absent first, then empty.
        first = nullptr;
        tries = 2;
    }
    kvrl::Owned<KOVREL_SK, KOVREL_sk_release> certs;
    if (cert != nullptr || ca != nullptr) {
        certs.reset(KOVREL_sk_create());
        if (certs == nullptr) {
            KVRL_RAISE(ERR_LIB_PKCS12, ERR_R_CRYPTO_LIB);
            return fail();
        }
    }
    // Frees the certificates still in the stack on every way out. It is declared after certs, so
    // it runs before the stack itself is released.
    struct CertsFree {
        kvrl::Owned<KOVREL_SK, KOVREL_sk_release> &c;
        ~CertsFree() {
            while (KOVREL_sk_count(c.get()) > 0) {
                X509_free(static_cast<X509 *>(KOVREL_sk_take_first(c.get())));
            }
        }
    } certs_free{certs};
    bool ok = false;
    for (int t = 0; t < tries && !ok; ++t) {
        const char *p = t == 0 ? first : "";
        Walk w{p, pass_len(p), pkey, certs.get()};
        kvrl::err::Mark mark;
        ok = parse_with(p12, w);
        // With two tries, a failure at t = 0 takes the else branch and the loop goes on with the
        // empty password at t = 1; keep() is reached only on success or on the last try.
        if (ok || t + 1 == tries) {
            mark.keep();
        } else {
            // The next password starts from nothing found.
            if (pkey != nullptr) {
                EVP_PKEY_release(*pkey);
                *pkey = nullptr;
            }
            while (KOVREL_sk_count(certs.get()) > 0) {
                X509_free(static_cast<X509 *>(KOVREL_sk_take_first(certs.get())));
            }
        }
    }
    if (!ok) {
        return fail();
    }
    // Taking from the front keeps file order. Each x leaves the stack here, so the loop body must
    // pass it on or free it.
    while (KOVREL_sk_count(certs.get()) > 0) {
        auto *x = static_cast<X509 *>(KOVREL_sk_take_first(certs.get()));
        if (pkey != nullptr && *pkey != nullptr && cert != nullptr && *cert == nullptr) {
            const int match = kvrl::err::quietly([&] { return X509_check_private_key(x, *pkey); });
            if (match) {
                *cert = x;
                continue;
            }
        }
        if (ca == nullptr) {
            X509_free(x);
            continue;
        }
        // The stack is created only when a first certificate needs it, so a null *ca stays null if
        // none is left over.
        if (*ca == nullptr && (*ca = KOVREL_sk_create()) == nullptr) {
            X509_free(x);
            return fail();
        }
        if (KOVREL_sk_append(*ca, x) == 0) {
            X509_free(x);
            return fail();
        }
    }
    return 1;
}

}  // extern "C"
