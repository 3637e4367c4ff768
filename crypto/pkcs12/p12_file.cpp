// Whole containers: building one from a key, its certificate and CA
// certificates, taking one apart again, and re-encrypting one under a new
// password; with the helpers that append bags and safes to lists.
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
using Bag = kvrl::Owned<PKCS12_SAFEBAG, PKCS12_SAFEBAG_free>;

// A password read to its terminating zero; an absent one has no bytes.
int pass_len(const char *pass) { return pass != nullptr ? static_cast<int>(std::strlen(pass)) : 0; }

// Gives X509_free the void pointer signature that KOVREL_sk_release_all expects of its callback.
void free_cert(void *x) { X509_free(static_cast<X509 *>(x)); }

// Appends bag to *pbags (the list made when there is none yet, and freed
// again when this append fails).  Without a list pointer nothing is
// appended and the bag stays the caller's.
bool append_bag(KOVREL_SK **pbags, PKCS12_SAFEBAG *bag) {
    if (pbags == nullptr) {
        return true;
    }
    // Remembers whether the list was made here, since only then may a failed append take it away
    // again; a list the caller brought stays as it was.
    const bool made = *pbags == nullptr;
    if (made && (*pbags = KOVREL_sk_create()) == nullptr) {
        return false;
    }
    if (KOVREL_sk_append(*pbags, bag) == 0) {
        if (made) {
            KOVREL_sk_release(*pbags);
            *pbags = nullptr;
        }
        return false;
    }
    return true;
}

// A certBag with friendlyName and localKeyID when they are given.
PKCS12_SAFEBAG *cert_bag(X509 *cert, const unsigned char *name, int namelen, const unsigned char *keyid, int keyidlen) {
    // The owner frees the half-built bag when adding either attribute fails. A namelen of -1
    // stands for a zero-terminated name, which is how PKCS12_create_ex2 passes the caller's own
    // name.
    Bag bag(PKCS12_SAFEBAG_create_cert(cert));
    if (bag == nullptr) {
        return nullptr;
    }
    if (name != nullptr && !PKCS12_add_friendlyname_utf8(bag.get(), reinterpret_cast<const char *>(name), namelen)) {
        return nullptr;
    }
    if (keyid != nullptr && !PKCS12_add_localkeyid(bag.get(), const_cast<unsigned char *>(keyid), keyidlen)) {
        return nullptr;
    }
    return bag.release();
}

// The per-bag callback: false fails the creation; a result of 0 drops the
// bag from its list.
bool run_callback(PKCS12_create_cb cb, void *cbarg, KOVREL_SK *bags, PKCS12_SAFEBAG *bag) {
    if (cb == nullptr) {
        return true;
    }
    const int r = kvrl::call_app(cb, bag, cbarg);
    // On -1 the bag stays in the list and is freed with it by the caller's cleanup.
    if (r == -1) {
        KVRL_RAISE(ERR_LIB_PKCS12, PKCS12_R_CALLBACK_FAILED);
        return false;
    }
    // The bag must leave the list before it is freed, or the list would free it again later. The
    // caller cannot tell this case from a kept bag, so it must not touch the bag after this
    // function returns.
    if (r == 0) {
        (void)KOVREL_sk_remove_item(bags, bag);
        PKCS12_SAFEBAG_free(bag);
    }
    return true;
}

// Copies the key object's attribute of that NID to the bag, when it has one.
bool copy_key_attr(PKCS12_SAFEBAG *bag, const EVP_PKEY *pkey, int nid) {
    const int i = EVP_PKEY_find_attr_by_nid(pkey, nid, -1);
    if (i < 0) {
        return true;
    }
    X509_ATTRIBUTE *attr = EVP_PKEY_attr_at(pkey, i);
    // attrs is null for a bag that has no attributes yet, and X509at_add1_attr then makes the
    // list. That is why the pointer has to be stored back in the bag below. The attribute itself
    // is added as a copy, so the key keeps its own.
    KOVREL_SK *attrs = const_cast<KOVREL_SK *>(PKCS12_SAFEBAG_get0_attrs(bag));
    if (attr == nullptr || X509at_add1_attr(&attrs, attr) == nullptr) {
        return false;
    }
    PKCS12_SAFEBAG_set0_attrs(bag, attrs);
    return true;
}

}  // namespace

extern "C" {

PKCS12_SAFEBAG *PKCS12_add_cert(KOVREL_SK **pbags, X509 *cert) {
    int namelen = 0, keyidlen = 0;
    const unsigned char *name = X509_get0_alias(cert, &namelen);
    const unsigned char *keyid = X509_get0_keyid(cert, &keyidlen);
    // The local owner lets go only after the append has succeeded, so a failure frees the bag
    // exactly once. With a list, the returned pointer is a borrowed view of the list's bag; with a
    // null pbags the caller owns it.
    Bag bag(cert_bag(cert, name, namelen, keyid, keyidlen));
    if (bag == nullptr || !append_bag(pbags, bag.get())) {
        return nullptr;
    }
    return bag.release();
}

PKCS12_SAFEBAG *PKCS12_add_key_ex(KOVREL_SK **pbags, EVP_PKEY *key, int key_usage, int iter, int key_nid,
                                  const char *pass, KVRL_LIB_CTX *ctx, const char *propq) {
    kvrl::own::Pkcs8Info p8(EVP_PKEY2PKCS8(key));
    if (p8 == nullptr) {
        return nullptr;
    }
    if (key_usage != 0 && !PKCS8_add_keyusage(p8.get(), key_usage)) {
        return nullptr;
    }
    Bag bag;
    // A key_nid of -1 stores the key unencrypted, and the bag then takes p8 over, which is why p8
    // is released only when the bag was made. The encrypting branch builds a new structure from
    // p8, so p8 is still freed here.
    if (key_nid == -1) {
        bag.reset(PKCS12_SAFEBAG_create0_p8inf(p8.get()));
        if (bag != nullptr) {
            (void)p8.release();
        }
    } else {
        bag.reset(
            PKCS12_SAFEBAG_encrypt_pkcs8_ex(key_nid, pass, pass_len(pass), nullptr, 0, iter, p8.get(), ctx, propq));
    }
    if (bag == nullptr || !append_bag(pbags, bag.get())) {
        return nullptr;
    }
    return bag.release();
}

PKCS12_SAFEBAG *PKCS12_add_key(KOVREL_SK **pbags, EVP_PKEY *key, int key_usage, int iter, int key_nid,
                               const char *pass) {
    return PKCS12_add_key_ex(pbags, key, key_usage, iter, key_nid, pass, nullptr, nullptr);
}

PKCS12_SAFEBAG *PKCS12_add_secret(KOVREL_SK **pbags, int nid_type, const unsigned char *value, int len) {
    Bag bag(PKCS12_SAFEBAG_create_secret(nid_type, V_ASN1_OCTET_STRING, value, len));
    if (bag == nullptr || !append_bag(pbags, bag.get())) {
        return nullptr;
    }
    return bag.release();
}

int PKCS12_add_safe_ex(KOVREL_SK **psafes, KOVREL_SK *bags, int safe_nid, int iter, const char *pass, KVRL_LIB_CTX *ctx,
                       const char *propq) {
    if (psafes == nullptr) {
        KVRL_RAISE(ERR_LIB_PKCS12, ERR_R_PASSED_NULL_PARAMETER);
        return 0;
    }
    kvrl::Owned<PKCS7, PKCS7_free> p7;
    // A safe_nid of -1 packs the bags unencrypted, 0 picks the default of this function and other
    // values name the algorithm. PKCS12_create_ex2 replaces 0 with AES-256-CBC before it calls, so
    // the default here serves direct callers. The bags remain the caller's to free in both cases.
    if (safe_nid == -1) {
        p7.reset(PKCS12_pack_p7data(bags));
    } else {
        p7.reset(PKCS12_pack_p7encdata_ex(safe_nid == 0 ? NID_PBE_SHA1_RC2_40 : safe_nid, pass, pass_len(pass), nullptr,
                                          0, iter, bags, ctx, propq));
    }
    if (p7 == nullptr) {
        return 0;
    }
    // As in append_bag, a list made here is dropped again when the append fails, and p7 is
    // released only once the list holds it.
    const bool made = *psafes == nullptr;
    if (made && (*psafes = KOVREL_sk_create()) == nullptr) {
        return 0;
    }
    if (KOVREL_sk_append(*psafes, p7.get()) == 0) {
        if (made) {
            KOVREL_sk_release(*psafes);
            *psafes = nullptr;
        }
        return 0;
    }
    (void)p7.release();
    return 1;
}

int PKCS12_add_safe(KOVREL_SK **psafes, KOVREL_SK *bags, int safe_nid, int iter, const char *pass) {
    return PKCS12_add_safe_ex(psafes, bags, safe_nid, iter, pass, nullptr, nullptr);
}

PKCS12 *PKCS12_add_safes_ex(KOVREL_SK *safes, int p7_nid, KVRL_LIB_CTX *ctx, const char *propq) {
    kvrl::Owned<PKCS12, PKCS12_free> p12(PKCS12_init_ex(p7_nid <= 0 ? NID_pkcs7_data : p7_nid, ctx, propq));
    if (p12 == nullptr || !PKCS12_pack_authsafes(p12.get(), safes)) {
        return nullptr;
    }
    return p12.release();
}

PKCS12 *PKCS12_add_safes(KOVREL_SK *safes, int p7_nid) { return PKCS12_add_safes_ex(safes, p7_nid, nullptr, nullptr); }

// Builds up to two safes: first one with the certificates, encrypted as a whole, then an
// unencrypted one whose key bag carries its own encryption. Both lists are locals under one
// cleanup object, and the MAC comes last because it covers the packed content.
PKCS12 *PKCS12_create_ex2(const char *pass, const char *name, EVP_PKEY *pkey, X509 *cert, KOVREL_SK *ca, int nid_key,
                          int nid_cert, int iter, int mac_iter, int keytype, KVRL_LIB_CTX *ctx, const char *propq,
                          PKCS12_create_cb cb, void *cbarg) {
    if (iter == 0) {
        iter = PKCS12_DEFAULT_ITER;
    }
    // Only 0 means the default. A mac_iter of -1 passes through unchanged and leaves out the MAC
    // at the end.
    if (mac_iter == 0) {
        mac_iter = PKCS12_DEFAULT_ITER;
    }
    if (pkey == nullptr && cert == nullptr && ca == nullptr) {
        KVRL_RAISE(ERR_LIB_PKCS12, PKCS12_R_INVALID_NULL_ARGUMENT);
        return nullptr;
    }
    unsigned char keyid[EVP_MAX_MD_SIZE];
    unsigned int keyidlen = 0;
    // The ID that ties key and certificate together is the SHA-1 digest of the certificate, 20
    // bytes, made only when both are given and match. Otherwise keyidlen stays 0, and the code
    // below reads that as having no ID of its own.
    if (pkey != nullptr && cert != nullptr) {
        if (!X509_check_private_key(cert, pkey)) {
            return nullptr;
        }
        kvrl::Owned<EVP_MD, EVP_MD_free> sha1(EVP_MD_fetch(ctx, "SHA1", propq));
        if (sha1 == nullptr || !X509_digest(cert, sha1.get(), keyid, &keyidlen)) {
            return nullptr;
        }
    }
    KOVREL_SK *bags = nullptr;
    KOVREL_SK *safes = nullptr;
    // Holds references, so it frees whatever the two variables point to at the moment of return.
    // Each list freed early below must therefore be set to null at once, or it would be freed
    // twice.
    struct Lists {
        KOVREL_SK *&bags;
        KOVREL_SK *&safes;
        ~Lists() {
            free_bags(bags);
            free_safes(safes);
        }
    } lists{bags, safes};
    // -1 marks a zero-terminated name. When the name comes from the certificate's alias instead,
    // namelen becomes the alias's length. The same pair is used again for the key bag, so key and
    // certificate carry the same friendly name.
    int namelen = -1;
    const unsigned char *uname = reinterpret_cast<const unsigned char *>(name);
    if (cert != nullptr) {
        if (uname == nullptr) {
            uname = X509_get0_alias(cert, &namelen);
        }
        const unsigned char *kid = keyid;
        int kidlen = static_cast<int>(keyidlen);
        // Without a computed digest, the certificate bag falls back to the key ID stored in the
        // certificate object, if it has one.
        if (keyidlen == 0) {
            kid = X509_get0_keyid(cert, &kidlen);
        }
        Bag bag(cert_bag(cert, uname, namelen, kid, kidlen));
        if (bag == nullptr || !append_bag(&bags, bag.get())) {
            return nullptr;
        }
        // The list already owns the bag, so the local owner gives it up here. The callback may
        // drop the bag, which makes this the last use of it.
        if (!run_callback(cb, cbarg, bags, bag.release())) {
            return nullptr;
        }
    }
    // CA certificates go through PKCS12_add_cert and so keep their own alias and key ID; the name
    // argument is not applied to them.
    for (int i = 0; i < KOVREL_sk_count(ca); ++i) {
        PKCS12_SAFEBAG *bag = PKCS12_add_cert(&bags, static_cast<X509 *>(KOVREL_sk_get(ca, i)));
        if (bag == nullptr || !run_callback(cb, cbarg, bags, bag)) {
            return nullptr;
        }
    }
    // The test is for a list, not for its length: when the callback has dropped each certificate
    // bag, the empty list is still packed as a safe.
    if (bags != nullptr) {
        if (!PKCS12_add_safe_ex(&safes, bags, nid_cert == 0 ? NID_AES_256_CBC : nid_cert, iter, pass, ctx, propq)) {
            return nullptr;
        }
        // The bags have been packed into the safe, so they are freed here, and the null makes the
        // key step below start a list of its own. Otherwise the key bag would join the
        // certificates and they would be packed a second time.
        free_bags(bags);
        bags = nullptr;
    }
    if (pkey != nullptr) {
        // bag is owned by the list from here on, so the error returns below leave the freeing to
        // the cleanup object. All attributes are added before the callback runs, so that it sees
        // the finished bag and because it may free it.
        PKCS12_SAFEBAG *bag =
            PKCS12_add_key_ex(&bags, pkey, keytype, iter, nid_key == 0 ? NID_AES_256_CBC : nid_key, pass, ctx, propq);
        if (bag == nullptr || !copy_key_attr(bag, pkey, NID_CSPName) || !copy_key_attr(bag, pkey, NID_LocalKeySet)) {
            return nullptr;
        }
        if (uname != nullptr && !PKCS12_add_friendlyname_utf8(bag, reinterpret_cast<const char *>(uname), namelen)) {
            return nullptr;
        }
        if (keyidlen > 0 && !PKCS12_add_localkeyid(bag, keyid, static_cast<int>(keyidlen))) {
            return nullptr;
        }
        if (!run_callback(cb, cbarg, bags, bag)) {
            return nullptr;
        }
    }
    if (bags != nullptr) {
        // -1 leaves this safe unencrypted because the key bag in it was already encrypted on its
        // own, unless nid_key was -1.
        if (!PKCS12_add_safe_ex(&safes, bags, -1, 0, nullptr, ctx, propq)) {
            return nullptr;
        }
        free_bags(bags);
        bags = nullptr;
    }
    kvrl::Owned<PKCS12, PKCS12_free> p12(PKCS12_init_ex(NID_pkcs7_data, ctx, propq));
    if (p12 == nullptr || !PKCS12_pack_authsafes(p12.get(), safes)) {
        return nullptr;
    }
    free_safes(safes);
    safes = nullptr;
    // The MAC is computed over the content that PKCS12_pack_authsafes has just stored, so it
    // cannot be made any earlier.
    if (mac_iter != -1 && !PKCS12_set_mac(p12.get(), pass, pass_len(pass), nullptr, 0, mac_iter, nullptr)) {
        return nullptr;
    }
    return p12.release();
}

PKCS12 *PKCS12_create_ex(const char *pass, const char *name, EVP_PKEY *pkey, X509 *cert, KOVREL_SK *ca, int nid_key,
                         int nid_cert, int iter, int mac_iter, int keytype, KVRL_LIB_CTX *ctx, const char *propq) {
    return PKCS12_create_ex2(pass, name, pkey, cert, ca, nid_key, nid_cert, iter, mac_iter, keytype, ctx, propq,
                             nullptr, nullptr);
}

PKCS12 *PKCS12_create(const char *pass, const char *name, EVP_PKEY *pkey, X509 *cert, KOVREL_SK *ca, int nid_key,
                      int nid_cert, int iter, int mac_iter, int keytype) {
    return PKCS12_create_ex2(pass, name, pkey, cert, ca, nid_key, nid_cert, iter, mac_iter, keytype, nullptr, nullptr,
                             nullptr, nullptr);
}

}  // extern "C"

// Parsing.

namespace {

// What one pass looks for and where it puts it, shared by the walk functions below. A null pass
// and an empty one both have passlen 0 but are different passwords, so the pointer matters even
// when the length is 0.
struct Walk {
    const char *pass;
    int passlen;
    EVP_PKEY **pkey;   // null: no key wanted
    KOVREL_SK *certs;  // null: no certificates wanted
};

bool walk_bags(const KOVREL_SK *bags, Walk &w, KVRL_LIB_CTX *libctx, const char *propq);

// Returns false only for an error. A bag that is not wanted or not of a known type is skipped with
// true, so that the walk goes on.
bool walk_bag(const PKCS12_SAFEBAG *bag, Walk &w, KVRL_LIB_CTX *libctx, const char *propq) {
    const ASN1_TYPE *fname = PKCS12_SAFEBAG_get0_attr(bag, NID_friendlyName);
    const ASN1_TYPE *lkid = PKCS12_SAFEBAG_get0_attr(bag, NID_localKeyID);
    // The types are checked before the switch because the certificate case reads the union members
    // that belong to them. A wrong type fails the walk for other kinds of bag too.
    if ((fname != nullptr && fname->type != V_ASN1_BMPSTRING) ||
        (lkid != nullptr && lkid->type != V_ASN1_OCTET_STRING)) {
        return false;
    }
    switch (PKCS12_SAFEBAG_get_nid(bag)) {
    case NID_keyBag:
        // Only the first key in the container is taken. Once *w.pkey is set, later key bags are
        // passed over without being decoded or decrypted, which is why the caller must null
        // *w.pkey before a pass.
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
                // The converted name is freed before the result is looked at, so both outcomes
                // release it.
                const int ok = X509_set1_alias(x.get(), reinterpret_cast<const unsigned char *>(alias), -1);
                KVRL_FREE(alias);
                if (!ok) {
                    return false;
                }
            }
        }
        // The list takes the certificate over only if the append succeeds; until then x frees it.
        if (KOVREL_sk_append(w.certs, x.get()) == 0) {
            return false;
        }
        (void)x.release();
        return true;
    }
    case NID_safeContentsBag:
        // Nested safe contents are walked with the same Walk, so a key found inside counts as the
        // first one and certificates join the same list in order.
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

bool walk_safes(PKCS12 *p12, Walk &w) {
    KOVREL_SK *safes = PKCS12_unpack_authsafes(p12);
    if (safes == nullptr) {
        return false;
    }
    bool ok = true;
    // ok ends the loop at the first safe that fails. Safes of other types are skipped by the
    // continue, before bags has been given a list, and leave ok true.
    for (int i = 0; ok && i < KOVREL_sk_count(safes); ++i) {
        auto *p7 = static_cast<PKCS7 *>(KOVREL_sk_get(safes, i));
        KOVREL_SK *bags = nullptr;
        switch (OBJ_obj2nid(p7->type)) {
        case NID_pkcs7_data:
            bags = PKCS12_unpack_p7data(p7);
            break;
        case NID_pkcs7_encryptedData:
            // Only encrypted safes need the password here; in a plain safe it is used later, by
            // walk_bag, for a shrouded key.
            bags = PKCS12_unpack_p7encdata(p7, w.pass, w.passlen);
            break;
        default:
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
    // The general parse error is added only when both comparisons find a difference. An error from
    // EVP, or one with the unsupported-algorithm reason, stays the newest, so the caller sees the
    // more precise cause.
    if (ERR_CODE_LIB(e) != ERR_LIB_EVP && ERR_CODE_REASON(e) != EVP_R_UNSUPPORTED_ALGORITHM) {
        KVRL_RAISE(ERR_LIB_PKCS12, PKCS12_R_PARSE_ERROR);
    }
    return false;
}

}  // namespace

extern "C" {

int PKCS12_parse(PKCS12 *p12, const char *pass, EVP_PKEY **pkey, X509 **cert, KOVREL_SK **ca) {
    // The caller's list and its length are noted before anything is added, so that a failure can
    // take back exactly what this call appended.
    KOVREL_SK *const ca_in = ca != nullptr ? *ca : nullptr;
    const int ca_count = KOVREL_sk_count(ca_in);
    if (pkey != nullptr) {
        *pkey = nullptr;
    }
    if (cert != nullptr) {
        *cert = nullptr;
    }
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
            // A list made by this call is freed with its certificates. A list the caller passed in
            // is only cut back from its end: if it held 2 and 3 were added, the last 3 are freed
            // and the first 2 stay.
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
            // With a MAC, the form of the empty password that verifies is the one used for
            // decryption, so a single pass is enough.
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
    // Declared after certs and so destroyed before it: the certificates still in the list are
    // freed first, then the list itself. On success the list is already empty by then.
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
        // The second pass happens only for an empty password without a MAC, where first was null,
        // so the other form to try is always the empty string.
        const char *p = t == 0 ? first : "";
        Walk w{p, pass_len(p), pkey, certs.get()};
        kvrl::err::Mark mark;
        ok = parse_with(p12, w);
        // keep is called on the mark of a successful or final pass. A failed first pass with
        // another to follow lets its mark go out of scope without that.
        if (ok || t + 1 == tries) {
            mark.keep();
        } else {
            // The next password starts from nothing found.
            if (pkey != nullptr) {
                // A key left from the failed pass would make walk_bag skip the keys of the next
                // one, and certificates left in the list would appear twice.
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
    // Taking from the front keeps file order. With certificates A, B, C and a key that belongs to
    // B, *cert becomes B, and A and C are appended to *ca. Without a key to compare with, *cert
    // stays null and all certificates go to *ca.
    while (KOVREL_sk_count(certs.get()) > 0) {
        auto *x = static_cast<X509 *>(KOVREL_sk_take_first(certs.get()));
        if (pkey != nullptr && *pkey != nullptr && cert != nullptr && *cert == nullptr) {
            // A mismatch is an ordinary result here, so the check runs inside quietly.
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
        // The list is made only when there is a certificate to put in it, so *ca stays null if
        // nothing is left over. On failure x is freed by hand, because it has already left certs
        // and no cleanup would reach it.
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

// Change of password.

namespace {

// Re-encrypts every shrouded key of the bags under the new password, with
// the algorithm each had; keys in nested safe contents too, or they would
// stay under the old password in a container that claims the new one.
bool rekey_bags(KOVREL_SK *bags, const char *oldpass, const char *newpass, KVRL_LIB_CTX *libctx, const char *propq) {
    for (int i = 0; i < KOVREL_sk_count(bags); ++i) {
        auto *bag = static_cast<PKCS12_SAFEBAG *>(KOVREL_sk_get(bags, i));
        if (PKCS12_SAFEBAG_get_nid(bag) == NID_safeContentsBag) {
            if (!rekey_bags(bag->value.safes, oldpass, newpass, libctx, propq)) {
                return false;
            }
            continue;
        }
        if (PKCS12_SAFEBAG_get_nid(bag) != NID_pkcs8ShroudedKeyBag) {
            continue;
        }
        // Works in place on bags that were unpacked from the container, so a failure halfway
        // through does not alter the container itself.
        kvrl::own::Pkcs8Info p8(PKCS12_decrypt_skey_ex(bag, oldpass, pass_len(oldpass), libctx, propq));
        if (p8 == nullptr) {
            return false;
        }
        kvrl::pkcs12::PbeParams params;
        if (!kvrl::pkcs12::read_pbe_params(bag->value.shkeybag->algor, &params)) {
            return false;
        }
        kvrl::Owned<EVP_CIPHER, EVP_CIPHER_free> cipher;
        // A nonzero params.cipher marks PBES2, where params.nid is the PRF. With 0 there is no
        // separate cipher, and params.nid names the whole PBE algorithm. PKCS8_encrypt_ex is given
        // the pair in either form.
        if (params.cipher != 0) {
            cipher.reset(EVP_CIPHER_fetch(libctx, OBJ_nid2sn(params.cipher), propq));
            if (cipher == nullptr) {
                return false;
            }
        }
        X509_SIG *p8new = PKCS8_encrypt_ex(params.nid, cipher.get(), newpass, pass_len(newpass), nullptr,
                                           params.saltlen, params.iter, p8.get(), libctx, propq);
        if (p8new == nullptr) {
            return false;
        }
        // The old encrypted key is freed only once the new one exists. The bag's attributes are
        // not touched, so the friendly name and key ID survive the change.
        X509_SIG_free(bag->value.shkeybag);
        bag->value.shkeybag = p8new;
    }
    return true;
}

// The new list of safes, each re-encrypted under the new password.
KOVREL_SK *rekey_safes(PKCS12 *p12, const char *oldpass, const char *newpass) {
    kvrl::Owned<KOVREL_SK, kvrl::pkcs12::free_safes> safes(PKCS12_unpack_authsafes(p12));
    kvrl::Owned<KOVREL_SK, kvrl::pkcs12::free_safes> out(KOVREL_sk_create());
    if (safes == nullptr || out == nullptr) {
        return nullptr;
    }
    for (int i = 0; i < KOVREL_sk_count(safes.get()); ++i) {
        auto *p7 = static_cast<PKCS7 *>(KOVREL_sk_get(safes.get(), i));
        const int type = OBJ_obj2nid(p7->type);
        kvrl::Owned<KOVREL_SK, free_bags> bags;
        kvrl::pkcs12::PbeParams params;
        if (type == NID_pkcs7_data) {
            bags.reset(PKCS12_unpack_p7data(p7));
        } else if (type == NID_pkcs7_encryptedData) {
            bags.reset(PKCS12_unpack_p7encdata(p7, oldpass, pass_len(oldpass)));
            // The parameters are read from the old safe because repacking below needs the same
            // algorithm, iteration count and salt length.
            if (bags != nullptr && !kvrl::pkcs12::read_pbe_params(p7->d.encrypted->enc_data->algorithm, &params)) {
                return nullptr;
            }
        } else {
            continue;
        }
        // The shrouded keys inside are changed before the safe is repacked, since packing encodes
        // the bags as they are at that moment. This applies to plain safes too, as their key bags
        // are encrypted separately.
        if (bags == nullptr || !rekey_bags(bags.get(), oldpass, newpass, p7->ctx.libctx, p7->ctx.propq)) {
            return nullptr;
        }
        kvrl::Owned<PKCS7, PKCS7_free> repacked;
        if (type == NID_pkcs7_data) {
            repacked.reset(PKCS12_pack_p7data(bags.get()));
        } else if (params.cipher != 0) {
            // PBES2: the same cipher, PRF, count and salt length, with a new
            // salt and IV.
            kvrl::Owned<EVP_CIPHER, EVP_CIPHER_free> cipher(
                EVP_CIPHER_fetch(p7->ctx.libctx, OBJ_nid2sn(params.cipher), p7->ctx.propq));
            if (cipher == nullptr) {
                return nullptr;
            }
            X509_ALGOR *pbe = PKCS5_pbe2_set_iv_ex(cipher.get(), params.iter, nullptr, params.saltlen, nullptr,
                                                   params.nid, p7->ctx.libctx);
            repacked.reset(
                kvrl::pkcs12::pack_encdata(pbe, newpass, pass_len(newpass), bags.get(), p7->ctx.libctx, p7->ctx.propq));
        } else {
            repacked.reset(PKCS12_pack_p7encdata_ex(params.nid, newpass, pass_len(newpass), nullptr, params.saltlen,
                                                    params.iter, bags.get(), p7->ctx.libctx, p7->ctx.propq));
        }
        if (repacked == nullptr || KOVREL_sk_append(out.get(), repacked.get()) == 0) {
            return nullptr;
        }
        (void)repacked.release();
    }
    return out.release();
}

}  // namespace

extern "C" {

int PKCS12_newpass(PKCS12 *p12, const char *oldpass, const char *newpass) {
    if (p12 == nullptr) {
        KVRL_RAISE(ERR_LIB_PKCS12, PKCS12_R_INVALID_NULL_PKCS12_POINTER);
        return 0;
    }
    // A MAC lets a wrong old password be refused before any decryption. Without one, it can show
    // only when a safe or key fails to decrypt.
    if (PKCS12_has_mac(p12) && !PKCS12_verify_mac(p12, oldpass, pass_len(oldpass))) {
        KVRL_RAISE(ERR_LIB_PKCS12, PKCS12_R_MAC_VERIFY_FAILURE);
        return 0;
    }
    // The complete new list is built before p12 is changed, so an error up to here leaves nothing
    // to undo.
    kvrl::Owned<KOVREL_SK, kvrl::pkcs12::free_safes> safes(rekey_safes(p12, oldpass, newpass));
    if (safes == nullptr) {
        KVRL_RAISE(ERR_LIB_PKCS12, PKCS12_R_PARSE_ERROR);
        return 0;
    }
    // The new content replaces the old only when its MAC is made too.
    ASN1_OCTET_STRING *old = p12->authsafes->d.data;
    // Packing writes into a fresh octet string, and the old one is kept aside so that it can be
    // put back.
    p12->authsafes->d.data = ASN1_OCTET_STRING_new();
    bool ok = p12->authsafes->d.data != nullptr && PKCS12_pack_authsafes(p12, safes.get());
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int maclen = 0;
    if (ok && PKCS12_has_mac(p12)) {
        // The MAC is computed under the new password over the content just packed. Storing the
        // digest is the last step, so if packing or the computation fails, the old digest is still
        // there to match the restored content.
        ok = pkcs12_gen_mac(p12, newpass, pass_len(newpass), mac, &maclen, 0, 0, nullptr) &&
             ASN1_OCTET_STRING_set(p12->mac->dinfo->digest, mac, static_cast<int>(maclen));
    }
    // Puts the old content back and frees the new, so the container still opens with the old
    // password.
    if (!ok) {
        ASN1_OCTET_STRING_free(p12->authsafes->d.data);
        p12->authsafes->d.data = old;
        KVRL_RAISE(ERR_LIB_PKCS12, PKCS12_R_PARSE_ERROR);
        return 0;
    }
    ASN1_OCTET_STRING_free(old);
    return 1;
}

}  // extern "C"
