// The signature information of a certificate: what its signature is worth
// (digest, key type, security bits, usable in TLS), with the record's
// setter and getter (internal/x509.h).
#include "internal/x509.h"

#include <kovrel/err.h>
#include <kovrel/evp.h>
#include <kovrel/objects.h>
#include <kovrel/pkey.h>

#include "internal/bridge.h"
#include "internal/err.h"
#include "internal/evp_pkey_legacy.h"
#include "internal/x509_cert.h"

void X509_SIG_INFO_set(X509_SIG_INFO *siginf, int mdnid, int pknid, int secbits, uint32_t flags) {
    siginf->mdnid = mdnid;
    siginf->pknid = pknid;
    siginf->secbits = secbits;
    siginf->flags = flags;
}

int X509_SIG_INFO_get(const X509_SIG_INFO *siginf, int *mdnid, int *pknid, int *secbits, uint32_t *flags) {
    if (mdnid != nullptr) {
        *mdnid = siginf->mdnid;
    }
    if (pknid != nullptr) {
        *pknid = siginf->pknid;
    }
    if (secbits != nullptr) {
        *secbits = siginf->secbits;
    }
    if (flags != nullptr) {
        *flags = siginf->flags;
    }
    return (siginf->flags & X509_SIG_INFO_VALID) != 0 ? 1 : 0;
}

namespace {

constexpr int kNidMd5 = 4, kNidSha1 = 64, kNidGost94 = 809, kNidSha256 = 672, kNidSha384 = 673, kNidSha512 = 674;

// The strength of a signature whose algorithm names no digest: the key
// type's own handler (RSASSA-PSS reads its parameters, the Edwards curves
// know theirs), else the key's security bits.  Fills siginf; false with a
// reason when neither answers.
[[nodiscard]] bool no_digest_strength(const X509 *x, const EVP_PKEY *pubkey, X509_SIG_INFO *siginf) {
    const EVP_PKEY_LEGACY_ASN1_METHOD *ameth = kvrl_pkey_legacy_method_by_type(siginf->pknid);
    if (ameth != nullptr && ameth->siginf_set != nullptr &&
        kvrl::call_app(ameth->siginf_set, siginf, &x->sig_alg, &x->signature) != 0) {
        return true;
    }
    const int bits = pubkey != nullptr ? EVP_PKEY_get_security_bits(pubkey) : 0;
    if (bits != 0) {
        siginf->secbits = bits;
        return true;
    }
    KVRL_RAISE(ERR_LIB_X509, X509_R_ERROR_USING_SIGINF_SET);
    return false;
}

// Half the digest's bits, the digest fetched by its object's text from the
// certificate's context: -1 with a reason when it cannot be, 0 for a
// digest without size.
int digest_strength(const X509 *x, int mdnid) {
    char name[80];
    const ASN1_OBJECT *obj = OBJ_nid2obj(mdnid);
    if (obj == nullptr || i2t_ASN1_OBJECT(name, sizeof name, obj) <= 0) {
        KVRL_RAISE_DATA(ERR_LIB_X509, X509_R_ERROR_GETTING_MD_BY_NID, "nid=%d", mdnid);
        return -1;
    }
    EVP_MD *md = EVP_MD_fetch(x->libctx, name, x->propq);
    if (md == nullptr) {
        KVRL_RAISE_DATA(ERR_LIB_X509, X509_R_ERROR_GETTING_MD_BY_NID, "nid=%d name=%s", mdnid, name);
        return -1;
    }
    const int size = EVP_MD_get_size(md);
    EVP_MD_free(md);
    return size <= 0 ? 0 : size * 4;
}

}  // namespace

int x509_sig_info_init(const X509 *x, X509_SIG_INFO *siginf) {
    const EVP_PKEY *pubkey = X509_PUBKEY_get0(x->cert_info.key);
    X509_SIG_INFO_set(siginf, 0, 0, -1, 0);
    int mdnid = 0, pknid = 0;
    if (!OBJ_find_sigid_algs(OBJ_obj2nid(x->sig_alg.algorithm), &mdnid, &pknid) || pknid == 0) {
        KVRL_RAISE(ERR_LIB_X509, X509_R_UNKNOWN_SIGID_ALGS);
        return 0;
    }
    siginf->mdnid = mdnid;
    siginf->pknid = pknid;
    switch (mdnid) {
    case 0:
        if (!no_digest_strength(x, pubkey, siginf)) {
            return 0;
        }
        break;
    case kNidMd5:
        siginf->secbits = 39;
        break;
    case kNidSha1:
        siginf->secbits = 63;
        break;
    case kNidGost94:
        siginf->secbits = 105;
        break;
    default: {
        const int bits = digest_strength(x, mdnid);
        if (bits <= 0) {
            return 0;
        }
        siginf->secbits = bits;
        break;
    }
    }
    switch (mdnid) {
    case kNidSha1:
    case kNidSha256:
    case kNidSha384:
    case kNidSha512:
        siginf->flags |= X509_SIG_INFO_TLS;
        break;
    default:
        break;
    }
    siginf->flags |= X509_SIG_INFO_VALID;
    return 1;
}
