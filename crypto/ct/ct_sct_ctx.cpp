// The verification context of one SCT: the log key and its hash, the
// issuer key hash, and the two entry encodings a log may have signed (the
// whole certificate, or the precertificate TBSCertificate without the
// SCT-list or poison extension, RFC 6962 section 3.2).
#include "internal/sct.h"

#include <kovrel/evp.h>
#include <kovrel/objects.h>
#include <kovrel/x509.h>
#include <kovrel/x509v3.h>

#include "internal/mem.h"
#include "internal/owned.h"
#include "internal/strings.h"

#include <cstring>

namespace {

// The index of the one extension of nid (-1 for none), or -2 when it
// occurs more than once.
int single_ext(const X509 *cert, int nid) {
    const int first = X509_get_ext_by_NID(cert, nid, -1);
    if (first >= 0 && X509_get_ext_by_NID(cert, nid, first) >= 0) {
        return -2;
    }
    return first;
}

// SHA-256 of the DER SubjectPublicKeyInfo into *hash, reusing a buffer of
// at least 32 bytes.
bool hash_pubkey(const SCT_CTX *sctx, X509_PUBKEY *pub, unsigned char **hash, size_t *hashlen) {
    kvrl::own::Md sha256(EVP_MD_fetch(sctx->libctx, "SHA2-256", sctx->propq));
    if (sha256 == nullptr) {
        return false;
    }
    unsigned char *der = nullptr;
    const int len = i2d_X509_PUBKEY(pub, &der);
    if (len <= 0) {
        return false;
    }
    kvrl::OwnedBlock<> owned(der);
    unsigned char *md = *hash;
    if (md == nullptr || *hashlen < CT_V1_HASHLEN) {
        md = static_cast<unsigned char *>(KVRL_MALLOC(CT_V1_HASHLEN));
        if (md == nullptr) {
            return false;
        }
    }
    unsigned int n = 0;
    if (EVP_Digest(der, static_cast<size_t>(len), md, &n, sha256.get(), nullptr) != 1) {
        if (md != *hash) {
            KVRL_FREE(md);
        }
        return false;
    }
    if (md != *hash) {
        KVRL_FREE(*hash);
        *hash = md;
    }
    *hashlen = n;
    return true;
}

}  // namespace

extern "C" {

SCT_CTX *SCT_CTX_new(KVRL_LIB_CTX *libctx, const char *propq) {
    auto *sctx = static_cast<SCT_CTX *>(KVRL_ZALLOC(sizeof(SCT_CTX)));
    if (sctx == nullptr) {
        return nullptr;
    }
    sctx->libctx = libctx;
    if (propq != nullptr && (sctx->propq = KVRL_STRDUP(propq)) == nullptr) {
        KVRL_FREE(sctx);
        return nullptr;
    }
    return sctx;
}

void SCT_CTX_free(SCT_CTX *sctx) {
    if (sctx == nullptr) {
        return;
    }
    EVP_PKEY_release(sctx->pkey);
    KVRL_FREE(sctx->pkeyhash);
    KVRL_FREE(sctx->ihash);
    KVRL_FREE(sctx->certder);
    KVRL_FREE(sctx->preder);
    KVRL_FREE(sctx->propq);
    KVRL_FREE(sctx);
}

int SCT_CTX_set1_pubkey(SCT_CTX *sctx, X509_PUBKEY *pubkey) {
    EVP_PKEY *pkey = X509_PUBKEY_get(pubkey);
    if (pkey == nullptr) {
        return 0;
    }
    if (!hash_pubkey(sctx, pubkey, &sctx->pkeyhash, &sctx->pkeyhashlen)) {
        EVP_PKEY_release(pkey);
        return 0;
    }
    EVP_PKEY_release(sctx->pkey);
    sctx->pkey = pkey;
    return 1;
}

int SCT_CTX_set1_issuer_pubkey(SCT_CTX *sctx, X509_PUBKEY *pubkey) {
    return hash_pubkey(sctx, pubkey, &sctx->ihash, &sctx->ihashlen) ? 1 : 0;
}

int SCT_CTX_set1_issuer(SCT_CTX *sctx, const X509 *issuer) {
    return SCT_CTX_set1_issuer_pubkey(sctx, X509_get0_key(issuer));
}

int SCT_CTX_set1_cert(SCT_CTX *sctx, X509 *cert, X509 *presigner) {
    const int poison = single_ext(cert, NID_ct_precert_poison);
    if (poison == -2) {
        return 0;
    }
    unsigned char *certder = nullptr;
    int certderlen = 0;
    if (poison == -1) {
        // A final certificate: logged as it stands, never pre-signed.
        if (presigner != nullptr) {
            return 0;
        }
        certderlen = i2d_X509(cert, &certder);
        if (certderlen <= 0) {
            return 0;
        }
    }
    kvrl::OwnedBlock<> owned_cert(certder);
    const int scts = single_ext(cert, NID_ct_precert_scts);
    if (scts == -2 || (scts >= 0 && poison >= 0)) {
        return 0;
    }
    const int strip = scts >= 0 ? scts : poison;
    unsigned char *preder = nullptr;
    int prederlen = 0;
    if (strip >= 0) {
        kvrl::own::Cert copy(X509_dup(cert));
        if (copy == nullptr) {
            return 0;
        }
        X509_EXTENSION_free(X509_delete_ext(copy.get(), strip));
        // The issuer and key identifier a presigning certificate would put
        // in the TBS are not applied: the validator passes none.
        prederlen = i2d_re_X509_tbs(copy.get(), &preder);
        if (prederlen <= 0) {
            return 0;
        }
    }
    KVRL_FREE(sctx->certder);
    sctx->certder = owned_cert.release();
    sctx->certderlen = certder != nullptr ? static_cast<size_t>(certderlen) : 0;
    KVRL_FREE(sctx->preder);
    sctx->preder = preder;
    sctx->prederlen = preder != nullptr ? static_cast<size_t>(prederlen) : 0;
    return 1;
}

void SCT_CTX_set_time(SCT_CTX *sctx, uint64_t time_in_ms) { sctx->epoch_time_in_ms = time_in_ms; }

}  // extern "C"
