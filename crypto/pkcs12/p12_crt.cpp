// Building a container from a key, its certificate and CA certificates,
// with the helpers that append bags and safes to lists.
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
using Bag = kvrl::Owned<PKCS12_SAFEBAG, PKCS12_SAFEBAG_free>;

// Appends bag to *pbags (the list made when there is none yet, and freed
// again when this append fails).  Without a list pointer nothing is
// appended and the bag stays the caller's.
bool append_bag(KOVREL_SK **pbags, PKCS12_SAFEBAG *bag) {
    if (pbags == nullptr) {
        return true;
    }
    // Remembered so that a failure undoes only what this call did: a list the caller already had
    // keeps its earlier bags.
    const bool made = *pbags == nullptr;
    if (made && (*pbags = KOVREL_sk_create()) == nullptr) {
        return false;
    }
    if (KOVREL_sk_append(*pbags, bag) == 0) {
        if (made) {
            // Releases the list alone. The bag was not added and is still held by the caller,
            // which frees it.
            KOVREL_sk_release(*pbags);
            *pbags = nullptr;
        }
        return false;
    }
    return true;
}

// A certBag with friendlyName and localKeyID when they are given.
PKCS12_SAFEBAG *cert_bag(X509 *cert, const unsigned char *name, int namelen, const unsigned char *keyid, int keyidlen) {
    // The owner frees the half-built bag if adding an attribute fails. A null name or key id just
    // leaves that attribute out.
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
    // The callback runs when the bag is already in its list. Only -1 fails and only 0 drops the
    // bag; any other result, such as 1, keeps it.
    const int r = kvrl::call_app(cb, bag, cbarg);
    if (r == -1) {
        KVRL_RAISE(ERR_LIB_PKCS12, PKCS12_R_CALLBACK_FAILED);
        return false;
    }
    if (r == 0) {
        (void)KOVREL_sk_remove_item(bags, bag);
        // The bag must leave the list before it is freed, or free_bags would free it a second
        // time. Callers get true here as well, so they must not touch the bag after this function
        // returns.
        PKCS12_SAFEBAG_free(bag);
    }
    return true;
}

// Copies the key object's attribute of that NID to the bag, when it has one.
bool copy_key_attr(PKCS12_SAFEBAG *bag, const EVP_PKEY *pkey, int nid) {
    const int i = EVP_PKEY_find_attr_by_nid(pkey, nid, -1);
    // A key without the attribute is no error, and the bag is left unchanged.
    if (i < 0) {
        return true;
    }
    X509_ATTRIBUTE *attr = EVP_PKEY_attr_at(pkey, i);
    KOVREL_SK *attrs = const_cast<KOVREL_SK *>(PKCS12_SAFEBAG_get0_attrs(bag));
    // The attribute is added as a copy, so the key object keeps its own. If the bag had no
    // attributes yet, the call makes the list and stores it only in the local attrs.
    if (attr == nullptr || X509at_add1_attr(&attrs, attr) == nullptr) {
        return false;
    }
    // Hands the list to the bag, which matters when it was newly made; otherwise the bag gets back
    // the list it already had.
    PKCS12_SAFEBAG_set0_attrs(bag, attrs);
    return true;
}

}  // namespace

extern "C" {

// Adds a certBag that takes its friendlyName and localKeyID from the alias and key id stored with
// the certificate. With a list the returned pointer is borrowed, as the list owns the bag; with a
// null pbags the caller owns it.
PKCS12_SAFEBAG *PKCS12_add_cert(KOVREL_SK **pbags, X509 *cert) {
    int namelen = 0, keyidlen = 0;
    const unsigned char *name = X509_get0_alias(cert, &namelen);
    const unsigned char *keyid = X509_get0_keyid(cert, &keyidlen);
    Bag bag(cert_bag(cert, name, namelen, keyid, keyidlen));
    if (bag == nullptr || !append_bag(pbags, bag.get())) {
        return nullptr;
    }
    return bag.release();
}

PKCS12_SAFEBAG *PKCS12_add_key_ex(KOVREL_SK **pbags, EVP_PKEY *key, int key_usage, int iter, int key_nid,
                                  const char *pass, KVRL_LIB_CTX *ctx, const char *propq) {
    // The key is converted into a PKCS#8 record owned here, so the usage attribute goes on this
    // record and not on the caller's key.
    kvrl::own::Pkcs8Info p8(EVP_PKEY2PKCS8(key));
    if (p8 == nullptr) {
        return nullptr;
    }
    if (key_usage != 0 && !PKCS8_add_keyusage(p8.get(), key_usage)) {
        return nullptr;
    }
    Bag bag;
    // -1 asks for a plain keyBag, which takes over p8 when it is created; p8 is released only
    // then. The other branch encrypts from p8, which is still freed on return.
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
    // After a successful append the list owns the bag, so the local owner has to let go of it.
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
    // -1 gives an unencrypted data safe, for which pass, iter, ctx and propq play no part. 0 picks
    // the RC2-40 default here; PKCS12_create_ex2 replaces its own 0 with AES-256-CBC before
    // calling, so it does not reach that default.
    if (safe_nid == -1) {
        p7.reset(PKCS12_pack_p7data(bags));
    } else {
        p7.reset(PKCS12_pack_p7encdata_ex(safe_nid == 0 ? NID_PBE_SHA1_RC2_40 : safe_nid, pass, pass_len(pass), nullptr,
                                          0, iter, bags, ctx, propq));
    }
    if (p7 == nullptr) {
        return 0;
    }
    const bool made = *psafes == nullptr;
    if (made && (*psafes = KOVREL_sk_create()) == nullptr) {
        return 0;
    }
    // p7 keeps its owner until the append has succeeded. On failure only a list made by this call
    // is dropped, and the safe is freed by its owner.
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

// Wraps the safes in a new container without a MAC; a type of 0 or less means plain data. The
// safes are encoded into it, so the list stays the caller's.
PKCS12 *PKCS12_add_safes_ex(KOVREL_SK *safes, int p7_nid, KVRL_LIB_CTX *ctx, const char *propq) {
    kvrl::Owned<PKCS12, PKCS12_free> p12(PKCS12_init_ex(p7_nid <= 0 ? NID_pkcs7_data : p7_nid, ctx, propq));
    if (p12 == nullptr || !PKCS12_pack_authsafes(p12.get(), safes)) {
        return nullptr;
    }
    return p12.release();
}

PKCS12 *PKCS12_add_safes(KOVREL_SK *safes, int p7_nid) { return PKCS12_add_safes_ex(safes, p7_nid, nullptr, nullptr); }

// Builds the container in a fixed order: certificates into the first safe, the key into a second
// one, both packed into the container, and the MAC last. For nid_key and nid_cert 0 means
// AES-256-CBC and -1 no encryption; for mac_iter 0 means the default count and -1 no MAC.
PKCS12 *PKCS12_create_ex2(const char *pass, const char *name, EVP_PKEY *pkey, X509 *cert, KOVREL_SK *ca, int nid_key,
                          int nid_cert, int iter, int mac_iter, int keytype, KVRL_LIB_CTX *ctx, const char *propq,
                          PKCS12_create_cb cb, void *cbarg) {
    if (iter == 0) {
        iter = PKCS12_DEFAULT_ITER;
    }
    if (mac_iter == 0) {
        mac_iter = PKCS12_DEFAULT_ITER;
    }
    if (pkey == nullptr && cert == nullptr && ca == nullptr) {
        KVRL_RAISE(ERR_LIB_PKCS12, PKCS12_R_INVALID_NULL_ARGUMENT);
        return nullptr;
    }
    unsigned char keyid[EVP_MAX_MD_SIZE];
    unsigned int keyidlen = 0;
    if (pkey != nullptr && cert != nullptr) {
        // A certificate that does not belong to the key is refused before anything is built, as
        // the two are about to be linked by a shared key id.
        if (!X509_check_private_key(cert, pkey)) {
            return nullptr;
        }
        kvrl::Owned<EVP_MD, EVP_MD_free> sha1(EVP_MD_fetch(ctx, "SHA1", propq));
        // The SHA-1 digest of the certificate, 20 bytes, becomes the localKeyID of both bags,
        // which lets a reader pair them. Without both a key and a certificate keyidlen stays 0.
        if (sha1 == nullptr || !X509_digest(cert, sha1.get(), keyid, &keyidlen)) {
            return nullptr;
        }
    }
    KOVREL_SK *bags = nullptr;
    KOVREL_SK *safes = nullptr;
    // Frees whatever the lists hold on each return. The members are references, so the destructor
    // sees the current pointers: a list freed early must be set to null, or it would be freed
    // twice.
    struct Lists {
        KOVREL_SK *&bags;
        KOVREL_SK *&safes;
        ~Lists() {
            free_bags(bags);
            free_safes(safes);
        }
    } lists{bags, safes};
    // -1 goes with a name passed in by the caller, a terminated string; when the certificate's
    // alias is used instead, its length overwrites this. The key bag further down reuses the same
    // name and length.
    int namelen = -1;
    const unsigned char *uname = reinterpret_cast<const unsigned char *>(name);
    if (cert != nullptr) {
        if (uname == nullptr) {
            uname = X509_get0_alias(cert, &namelen);
        }
        const unsigned char *kid = keyid;
        int kidlen = static_cast<int>(keyidlen);
        // With no key to pair with, the certificate keeps the key id stored with it, if there is
        // one.
        if (keyidlen == 0) {
            kid = X509_get0_keyid(cert, &kidlen);
        }
        Bag bag(cert_bag(cert, uname, namelen, kid, kidlen));
        if (bag == nullptr || !append_bag(&bags, bag.get())) {
            return nullptr;
        }
        // The list already owns the bag, so release() gives up the local claim before the callback
        // may free it.
        if (!run_callback(cb, cbarg, bags, bag.release())) {
            return nullptr;
        }
    }
    for (int i = 0; i < KOVREL_sk_count(ca); ++i) {
        PKCS12_SAFEBAG *bag = PKCS12_add_cert(&bags, static_cast<X509 *>(KOVREL_sk_get(ca, i)));
        if (bag == nullptr || !run_callback(cb, cbarg, bags, bag)) {
            return nullptr;
        }
    }
    // A list whose bags were all dropped by the callback is still non-null and gives an empty
    // safe.
    if (bags != nullptr) {
        if (!PKCS12_add_safe_ex(&safes, bags, nid_cert == 0 ? NID_AES_256_CBC : nid_cert, iter, pass, ctx, propq)) {
            return nullptr;
        }
        free_bags(bags);
        // The bags are now encoded in the safe. Null makes the key bag start a list of its own,
        // which keeps it out of the certificate safe.
        bags = nullptr;
    }
    if (pkey != nullptr) {
        PKCS12_SAFEBAG *bag =
            PKCS12_add_key_ex(&bags, pkey, keytype, iter, nid_key == 0 ? NID_AES_256_CBC : nid_key, pass, ctx, propq);
        // The attributes, name and key id all go on before the callback runs, so that it sees the
        // finished bag, and because the bag may be gone after it.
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
        // The key's safe is plain data: the key bag has its own encryption, unless nid_key is -1,
        // and a second layer is not added.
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
    // The MAC covers the packed safes, so it can only be set once they are in the container. For
    // example, mac_iter -1 passes the default check above unchanged and skips this call.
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
