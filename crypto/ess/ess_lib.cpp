// Building the ESS signing-certificate attributes for a signer and checking
// a verified chain against them (RFC 2634 section 5.4, RFC 5035 section 4).
#include "internal/ess.h"

#include <kovrel/asn1.h>
#include <kovrel/err.h>
#include <kovrel/evp.h>
#include <kovrel/objects.h>
#include <kovrel/x509.h>
#include <kovrel/x509v3.h>

#include "internal/err.h"
#include "internal/mem.h"
#include "internal/owned.h"

#include <cstring>

namespace {

using CertId = kvrl::Owned<ESS_CERT_ID, ESS_CERT_ID_free>;
using CertIdV2 = kvrl::Owned<ESS_CERT_ID_V2, ESS_CERT_ID_V2_free>;

// The issuer and serial of a certificate: one directory name.
ESS_ISSUER_SERIAL *issuer_serial(const X509 *cert, int name_fail_reason) {
    // Both objects sit in owners from the start, so each early return below frees whatever has
    // been built so far.
    kvrl::Owned<ESS_ISSUER_SERIAL, ESS_ISSUER_SERIAL_free> is(ESS_ISSUER_SERIAL_new());
    kvrl::Owned<GENERAL_NAME, GENERAL_NAME_free> name(GENERAL_NAME_new());
    if (is == nullptr || name == nullptr) {
        KVRL_RAISE(ERR_LIB_ESS, ERR_R_ASN1_LIB);
        return nullptr;
    }
    // The type tag tells which member of the union d is in use, so it is set together with
    // directoryName. names_cert tests the same tag before it reads that member.
    name->type = GEN_DIRNAME;
    // The get0 call only lends the certificate's issuer name, while the new GENERAL_NAME frees
    // what it holds, so it needs a copy of its own.
    name->d.directoryName = X509_NAME_dup(X509_get0_issuer(cert));
    if (name->d.directoryName == nullptr) {
        KVRL_RAISE(ERR_LIB_ESS, name_fail_reason);
        return nullptr;
    }
    // The list is created only if the constructor left it null. Once the append succeeds, the list
    // owns the name and the local owner lets go of it. Letting go earlier would leak the name on a
    // failed append; not letting go would free it twice.
    if ((is->issuer == nullptr && (is->issuer = GENERAL_NAMES_new()) == nullptr) ||
        KOVREL_sk_append(is->issuer, name.get()) <= 0) {
        KVRL_RAISE(ERR_LIB_ESS, ERR_R_CRYPTO_LIB);
        return nullptr;
    }
    (void)name.release();
    // Any serial the constructor put in place is freed before the pointer is overwritten. If the
    // copy then fails, the field is null and the owner of the record frees the rest.
    ASN1_INTEGER_free(is->serial);
    is->serial = ASN1_INTEGER_dup(X509_get0_serialNumber(cert));
    if (is->serial == nullptr) {
        KVRL_RAISE(ERR_LIB_ESS, ERR_R_ASN1_LIB);
        return nullptr;
    }
    return is.release();
}

// Whether an issuer and serial names a certificate: exactly one
// directory name equal to its issuer, and its serial.
bool names_cert(const ESS_ISSUER_SERIAL *is, const X509 *cert) {
    // This test also guarantees that element 0 exists for the read below. An empty list, or one
    // with two names, is no match rather than an error.
    if (KOVREL_sk_count(is->issuer) != 1) {
        return false;
    }
    const auto *name = static_cast<const GENERAL_NAME *>(KOVREL_sk_get(is->issuer, 0));
    // The tag test has to come first, because directoryName is meaningful only for a GEN_DIRNAME
    // entry.
    return name->type == GEN_DIRNAME && X509_NAME_compare(name->d.directoryName, X509_get0_issuer(cert)) == 0 &&
           ASN1_INTEGER_cmp(is->serial, X509_get0_serialNumber(cert)) == 0;
}

// The position (1-based) of the chain certificate an identifier names,
// 0 when none does, -1 on error.  The first identifier must name the
// signer (position 0 of the chain) and no later one may.
int find(const ESS_CERT_ID *cid, const ESS_CERT_ID_V2 *cid_v2, int index, const KOVREL_SK *chain, KVRL_LIB_CTX *libctx,
         const char *propq) {
    // A caller passes one form and leaves the other null. A null entry in an identifier list
    // leaves both null and ends here as an error.
    if (cid == nullptr && cid_v2 == nullptr) {
        KVRL_RAISE(ERR_LIB_ESS, ERR_R_PASSED_INVALID_ARGUMENT);
        return -1;
    }
    // The older identifier form records no algorithm, so this initial value stands whenever cid is
    // set.
    char name[80] = "SHA1";
    if (cid == nullptr) {
        // An absent algorithm means the default, matching what ESS_CERT_ID_V2_new_init leaves out.
        // For example, a record built with SHA-384 has hash_alg set and takes the other branch.
        if (cid_v2->hash_alg == nullptr) {
            std::strcpy(name, "SHA256");
        } else if (OBJ_obj2txt(name, sizeof(name), cid_v2->hash_alg->algorithm, 0) <= 0) {
            KVRL_RAISE(ERR_LIB_ESS, ESS_R_ESS_DIGEST_ALG_UNKNOWN);
            return -1;
        }
    }
    // The digest is fetched once and reused for every certificate in the loop.
    kvrl::own::Md md(EVP_MD_fetch(libctx, name, propq));
    if (md == nullptr) {
        KVRL_RAISE(ERR_LIB_ESS, ESS_R_ESS_DIGEST_ALG_UNKNOWN);
        return -1;
    }
    const ASN1_OCTET_STRING *want = cid != nullptr ? cid->hash : cid_v2->hash;
    const ESS_ISSUER_SERIAL *is = cid != nullptr ? cid->issuer_serial : cid_v2->issuer_serial;
    for (int i = 0; i < KOVREL_sk_count(chain); ++i) {
        const auto *cert = static_cast<const X509 *>(KOVREL_sk_get(chain, i));
        unsigned char hash[EVP_MAX_MD_SIZE];
        unsigned len = 0;
        // A wrong length ends the search instead of skipping the certificate, since the same
        // digest gives the same length for the whole chain. With SHA-256 and a stored hash of 20
        // bytes, the first certificate yields 32 and the call returns -1. The test also keeps the
        // memcmp below within the stored data.
        if (!X509_digest(cert, md.get(), hash, &len) || static_cast<int>(len) != want->length) {
            KVRL_RAISE(ERR_LIB_ESS, ESS_R_ESS_CERT_DIGEST_ERROR);
            return -1;
        }
        // The issuer and serial narrow the match only when the identifier carries them.
        if (std::memcmp(hash, want->data, len) == 0 && (is == nullptr || names_cert(is, cert))) {
            // Index 0 matching at i = 0 returns 1, and index 2 matching at i = 3 returns 4. Index
            // 0 matching at i = 1, or index 1 matching at i = 0, is an error. Among the later
            // certificates order is free: index 1 may match i = 3 and index 2 may match i = 1.
            if ((i == 0) != (index == 0)) {
                KVRL_RAISE(ERR_LIB_ESS, ESS_R_ESS_CERT_ID_WRONG_ORDER);
                return -1;
            }
            return i + 1;
        }
    }
    // The result 0 also leaves an error queued, so callers can report both kinds of failure alike.
    KVRL_RAISE(ERR_LIB_ESS, ESS_R_ESS_CERT_ID_NOT_FOUND);
    return 0;
}

// The certificate's digest under md, the hash field of both identifier forms.
bool set_cert_hash(ASN1_OCTET_STRING *out, const X509 *cert, const EVP_MD *md) {
    unsigned char hash[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    // The buffer has the largest digest size, so it fits whichever md is passed, and len tells how
    // much of it is stored.
    if (!X509_digest(cert, md, hash, &len)) {
        KVRL_RAISE(ERR_LIB_ESS, ERR_R_X509_LIB);
        return false;
    }
    if (!ASN1_OCTET_STRING_set(out, hash, static_cast<int>(len))) {
        KVRL_RAISE(ERR_LIB_ESS, ERR_R_ASN1_LIB);
        return false;
    }
    return true;
}

}  // namespace

extern "C" {

ESS_CERT_ID *ESS_CERT_ID_new_init(const X509 *cert, int set_issuer_serial) {
    CertId cid(ESS_CERT_ID_new());
    if (cid == nullptr) {
        KVRL_RAISE(ERR_LIB_ESS, kEssLib);
        return nullptr;
    }
    // The hash is set first and a failure there skips the issuer part. The record returned by
    // issuer_serial goes straight into cid, which owns it from then on, so a later failure needs
    // no separate free.
    if (!set_cert_hash(cid->hash, cert, EVP_sha1()) ||
        (set_issuer_serial && (cid->issuer_serial = issuer_serial(cert, ERR_R_X509_LIB)) == nullptr)) {
        return nullptr;
    }
    return cid.release();
}

ESS_CERT_ID_V2 *ESS_CERT_ID_V2_new_init(const EVP_MD *md, const X509 *cert, int set_issuer_serial) {
    CertIdV2 cid(ESS_CERT_ID_V2_new());
    if (cid == nullptr) {
        KVRL_RAISE(ERR_LIB_ESS, kEssLib);
        return nullptr;
    }
    // RFC 5035 section 4: SHA-256 is the default and is left out.
    if (!EVP_MD_is_a(md, "SHA256")) {
        // Only a digest other than SHA-256 gets here. For SHA-256 the field stays null, which find
        // reads back as the default.
        cid->hash_alg = X509_ALGOR_new();
        // The last test catches a digest for which no algorithm identifier was filled in, as find
        // would have nothing to look the digest up by.
        if (cid->hash_alg == nullptr || !X509_ALGOR_set_md(cid->hash_alg, md) || cid->hash_alg->algorithm == nullptr) {
            KVRL_RAISE(ERR_LIB_ESS, ERR_R_ASN1_LIB);
            return nullptr;
        }
    }
    if (!set_cert_hash(cid->hash, cert, md) ||
        (set_issuer_serial && (cid->issuer_serial = issuer_serial(cert, ERR_R_ASN1_LIB)) == nullptr)) {
        return nullptr;
    }
    return cid.release();
}

// The loop starts at -1 to put the signer ahead of the extra certificates, the order find insists
// on. With two entries in certs, i runs -1, 0, 1 and the list becomes signer, certs[0], certs[1].
// With certs null, only the signer is listed.
ESS_SIGNING_CERT *KVRL_ESS_signing_cert_new_init(const X509 *signcert, const KOVREL_SK *certs, int set_issuer_serial) {
    kvrl::Owned<ESS_SIGNING_CERT, ESS_SIGNING_CERT_free> sc(ESS_SIGNING_CERT_new());
    if (sc == nullptr) {
        KVRL_RAISE(ERR_LIB_ESS, kEssLib);
        return nullptr;
    }
    const int n = certs != nullptr ? KOVREL_sk_count(certs) : 0;
    for (int i = -1; i < n; ++i) {
        const auto *cert = i < 0 ? signcert : static_cast<const X509 *>(KOVREL_sk_get(certs, i));
        // The flag governs the signer's entry alone; each additional certificate is always
        // recorded with its issuer and serial.
        CertId cid(ESS_CERT_ID_new_init(cert, i < 0 ? set_issuer_serial : 1));
        if (cid == nullptr) {
            return nullptr;
        }
        // The identifier leaves its local owner only after the append has succeeded, so a failed
        // append frees it once, along with the unfinished record.
        if ((sc->cert_ids == nullptr && (sc->cert_ids = KOVREL_sk_create()) == nullptr) ||
            KOVREL_sk_append(sc->cert_ids, cid.get()) <= 0) {
            KVRL_RAISE(ERR_LIB_ESS, ERR_R_CRYPTO_LIB);
            return nullptr;
        }
        (void)cid.release();
    }
    return sc.release();
}

// This follows the same signer-first order as the older form, with md used for all entries. The
// algorithm is therefore stored in every entry, or in none when md is SHA-256.
ESS_SIGNING_CERT_V2 *KVRL_ESS_signing_cert_v2_new_init(const EVP_MD *md, const X509 *signcert, const KOVREL_SK *certs,
                                                       int set_issuer_serial) {
    kvrl::Owned<ESS_SIGNING_CERT_V2, ESS_SIGNING_CERT_V2_free> sc(ESS_SIGNING_CERT_V2_new());
    if (sc == nullptr) {
        KVRL_RAISE(ERR_LIB_ESS, kEssLib);
        return nullptr;
    }
    const int n = certs != nullptr ? KOVREL_sk_count(certs) : 0;
    for (int i = -1; i < n; ++i) {
        const auto *cert = i < 0 ? signcert : static_cast<const X509 *>(KOVREL_sk_get(certs, i));
        CertIdV2 cid(ESS_CERT_ID_V2_new_init(md, cert, i < 0 ? set_issuer_serial : 1));
        if (cid == nullptr) {
            return nullptr;
        }
        if ((sc->cert_ids == nullptr && (sc->cert_ids = KOVREL_sk_create()) == nullptr) ||
            KOVREL_sk_append(sc->cert_ids, cid.get()) <= 0) {
            KVRL_RAISE(ERR_LIB_ESS, ERR_R_CRYPTO_LIB);
            return nullptr;
        }
        (void)cid.release();
    }
    return sc.release();
}

// The result is 1 when every identifier present matches, 0 when one names no certificate in the
// chain, and -1 for other failures. Callers must test for a positive value, since -1 counts as
// true.
int KVRL_ESS_check_signing_certs_ex(const ESS_SIGNING_CERT *ss, const ESS_SIGNING_CERT_V2 *ssv2, const KOVREL_SK *chain,
                                    KVRL_LIB_CTX *libctx, const char *propq, int require_signing_cert) {
    // When the attribute is not required and both pointers are null, the code falls through to the
    // final 1 without looking at the chain.
    if (require_signing_cert && ss == nullptr && ssv2 == nullptr) {
        KVRL_RAISE(ERR_LIB_ESS, ESS_R_MISSING_SIGNING_CERTIFICATE_ATTRIBUTE);
        return -1;
    }
    // An empty list would make the loops below run zero times and report success with nothing
    // compared, so it is rejected here.
    if ((ss != nullptr && KOVREL_sk_count(ss->cert_ids) <= 0) ||
        (ssv2 != nullptr && KOVREL_sk_count(ssv2->cert_ids) <= 0)) {
        KVRL_RAISE(ERR_LIB_ESS, ESS_R_EMPTY_ESS_CERT_ID_LIST);
        return -1;
    }
    // Passing the list index lets find tell the signer's entry from the rest. If both attributes
    // are present, both must match; the first failure stops the check and its code is returned.
    for (int i = 0; ss != nullptr && i < KOVREL_sk_count(ss->cert_ids); ++i) {
        const int r =
            find(static_cast<const ESS_CERT_ID *>(KOVREL_sk_get(ss->cert_ids, i)), nullptr, i, chain, libctx, propq);
        if (r < 1) {
            return r;
        }
    }
    for (int i = 0; ssv2 != nullptr && i < KOVREL_sk_count(ssv2->cert_ids); ++i) {
        const int r = find(nullptr, static_cast<const ESS_CERT_ID_V2 *>(KOVREL_sk_get(ssv2->cert_ids, i)), i, chain,
                           libctx, propq);
        if (r < 1) {
            return r;
        }
    }
    return 1;
}

int KVRL_ESS_check_signing_certs(const ESS_SIGNING_CERT *ss, const ESS_SIGNING_CERT_V2 *ssv2, const KOVREL_SK *chain,
                                 int require_signing_cert) {
    return KVRL_ESS_check_signing_certs_ex(ss, ssv2, chain, nullptr, nullptr, require_signing_cert);
}

}  // extern "C"
