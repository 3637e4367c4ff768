// Verification of OCSP messages: that a basic response is signed by a
// certificate allowed to answer for the certificates it names (the issuer
// itself, a responder the issuer delegated with OCSP signing, or a locally
// trusted responder: RFC 6960 section 4.2.2.2), and that a signed request
// is signed by the certificate its requestor name names.
#include "internal/ocsp.h"

#include <kovrel/asn1.h>
#include <kovrel/err.h>
#include <kovrel/evp.h>
#include <kovrel/objects.h>
#include <kovrel/x509.h>
#include <kovrel/x509_vfy.h>
#include <kovrel/x509v3.h>

#include "internal/err.h"
#include "internal/mem.h"

#include <algorithm>

namespace {

void free_certs(KOVREL_SK *sk) {
    KOVREL_sk_release_all(sk, [](void *x) { X509_free(static_cast<X509 *>(x)); });
}
using Chain = kvrl::Owned<KOVREL_SK, free_certs>;

// Where the signer was found.
enum class Found { none, message, caller };

// The first certificate of the list whose key bits hash with SHA-1 to the
// 20-byte key hash; a failed fetch or digest ends the search.
X509 *find_by_key(const KOVREL_SK *certs, const ASN1_OCTET_STRING *key) {
    for (int i = 0; i < KOVREL_sk_count(certs); ++i) {
        auto *x = static_cast<X509 *>(KOVREL_sk_get(certs, i));
        kvrl::Owned<EVP_MD, EVP_MD_free> sha1(EVP_MD_fetch(x->libctx, "SHA1", x->propq));
        unsigned char md[EVP_MAX_MD_SIZE];
        unsigned int len = 0;
        if (sha1 == nullptr || !kvrl::ocsp::digest_key(x, sha1.get(), md, &len)) {
            return nullptr;
        }
        if (len == 20 && std::equal(md, md + 20, key->data)) {
            return x;
        }
    }
    return nullptr;
}

X509 *find_in(const KOVREL_SK *certs, const OCSP_RESPID &id) {
    if (id.type == V_OCSP_RESPID_NAME) {
        return id.value.byName == nullptr ? nullptr : X509_find_by_subject(certs, id.value.byName);
    }
    if (id.type == V_OCSP_RESPID_KEY) {
        const ASN1_OCTET_STRING *key = id.value.byKey;
        return key == nullptr || key->length != 20 ? nullptr : find_by_key(certs, key);
    }
    return nullptr;
}

// The signer of a basic response: the caller's certificates first, then,
// unless no-intern, the response's own.
Found find_signer(X509 **psigner, const OCSP_BASICRESP *bs, const KOVREL_SK *certs, unsigned long flags) {
    const OCSP_RESPID &id = bs->tbsResponseData.responderId;
    if ((*psigner = find_in(certs, id)) != nullptr) {
        return Found::caller;
    }
    if ((flags & OCSP_NOINTERN) == 0 && (*psigner = find_in(bs->certs, id)) != nullptr) {
        return Found::message;
    }
    return Found::none;
}

// The signature over the DER of the to-be-signed part: 1 (also when
// skipped with no-signatures), 0 or less with "signature failure", -1 for
// a signer without a key.
int check_signature(const ASN1_ITEM *it, const X509_ALGOR *alg, const ASN1_BIT_STRING *sig, const void *tbs,
                    X509 *signer, unsigned long flags) {
    if ((flags & OCSP_NOSIGS) != 0) {
        return 1;
    }
    EVP_PKEY *key = X509_get0_pkey(signer);
    if (key == nullptr) {
        KVRL_RAISE(ERR_LIB_OCSP, OCSP_R_NO_SIGNER_KEY);
        return -1;
    }
    const int r = ASN1_item_verify_ex(it, alg, sig, tbs, nullptr, key, signer->libctx, signer->propq);
    if (r <= 0) {
        KVRL_RAISE(ERR_LIB_OCSP, OCSP_R_SIGNATURE_FAILURE);
    }
    return r;
}

// The chain of the signer under the "OCSP helper" purpose and the "OCSP
// request" trust: the verification's result, the chain (signer first)
// in *chain when asked for.
int verify_signer(X509 *signer, bool response, X509_STORE *st, unsigned long flags, KOVREL_SK *untrusted,
                  KOVREL_SK **chain) {
    kvrl::Owned<X509_STORE_CTX, X509_STORE_CTX_free> ctx(X509_STORE_CTX_new_ex(signer->libctx, signer->propq));
    if (ctx == nullptr) {
        KVRL_RAISE(ERR_LIB_OCSP, ERR_R_X509_LIB);
        return -1;
    }
    if (X509_STORE_CTX_init(ctx.get(), st, signer, untrusted) == 0) {
        KVRL_RAISE(ERR_LIB_OCSP, ERR_R_X509_LIB);
        return -1;
    }
    X509_VERIFY_PARAM *param = X509_STORE_CTX_get0_param(ctx.get());
    if (param == nullptr) {
        return -1;
    }
    if ((flags & OCSP_PARTIAL_CHAIN) != 0) {
        X509_STORE_CTX_set_flags(ctx.get(), X509_V_FLAG_PARTIAL_CHAIN);
    }
    // A responder marked id-pkix-ocsp-nocheck is not itself checked for
    // revocation (RFC 6960 section 4.2.2.2.1).
    if (response && X509_get_ext_by_NID(signer, NID_noCheck, -1) >= 0) {
        X509_VERIFY_PARAM_clear_flags(param, X509_V_FLAG_CRL_CHECK);
    }
    X509_STORE_CTX_set_purpose(ctx.get(), X509_PURPOSE_OCSP_HELPER);
    X509_STORE_CTX_set_trust(ctx.get(), X509_TRUST_OCSP_REQUEST);
    const int r = X509_verify_cert(ctx.get());
    if (r <= 0) {
        KVRL_RAISE_DATA(ERR_LIB_OCSP, OCSP_R_CERTIFICATE_VERIFY_ERROR, "Verify error: %s",
                        X509_verify_cert_error_text(X509_STORE_CTX_get_error(ctx.get())));
        return r;
    }
    if (chain != nullptr) {
        *chain = X509_STORE_CTX_get1_chain(ctx.get());
    }
    return r;
}

// Whether the certificate is the issuer an id names: 1, 0, or -1 on error.
// Without an id every single response's id must name it.
int match_issuerid(X509 *cert, const OCSP_CERTID *cid, const KOVREL_SK *sresp) {
    if (cid == nullptr) {
        for (int i = 0; i < KOVREL_sk_count(sresp); ++i) {
            const auto *single = static_cast<const OCSP_SINGLERESP *>(KOVREL_sk_get(sresp, i));
            const int r = match_issuerid(cert, single->certId, nullptr);
            if (r <= 0) {
                return r;
            }
        }
        return 1;
    }
    char name[50];
    if (OBJ_obj2txt(name, sizeof(name), cid->hashAlgorithm.algorithm, 0) <= 0) {
        KVRL_RAISE(ERR_LIB_OCSP, OCSP_R_UNKNOWN_MESSAGE_DIGEST);
        return -1;
    }
    kvrl::Owned<EVP_MD, EVP_MD_free> md(EVP_MD_fetch(nullptr, name, nullptr));
    if (md == nullptr) {
        KVRL_RAISE(ERR_LIB_OCSP, OCSP_R_UNKNOWN_MESSAGE_DIGEST);
        return -1;
    }
    const int size = EVP_MD_get_size(md.get());
    if (size <= 0) {
        KVRL_RAISE(ERR_LIB_OCSP, OCSP_R_DIGEST_SIZE_ERR);
        return -1;
    }
    if (cid->issuerNameHash.length != size || cid->issuerKeyHash.length != size) {
        return 0;
    }
    unsigned char buf[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (X509_NAME_digest(X509_get0_subject(cert), md.get(), buf, &len) == 0) {
        return -1;
    }
    if (!std::equal(buf, buf + size, cid->issuerNameHash.data)) {
        return 0;
    }
    if (!kvrl::ocsp::digest_key(cert, md.get(), buf, &len)) {
        KVRL_RAISE(ERR_LIB_OCSP, OCSP_R_DIGEST_ERR);
        return -1;
    }
    return std::equal(buf, buf + size, cid->issuerKeyHash.data) ? 1 : 0;
}

// Whether the verified chain's signer may answer for the response's ids:
// 1, 0, or -1 on error.
int check_issuer(const OCSP_BASICRESP *bs, const KOVREL_SK *chain) {
    const KOVREL_SK *sresp = bs->tbsResponseData.responses;
    if (KOVREL_sk_count(chain) <= 0) {
        KVRL_RAISE(ERR_LIB_OCSP, OCSP_R_NO_CERTIFICATES_IN_CHAIN);
        return -1;
    }
    if (KOVREL_sk_count(sresp) <= 0) {
        KVRL_RAISE(ERR_LIB_OCSP, OCSP_R_RESPONSE_CONTAINS_NO_REVOCATION_DATA);
        return -1;
    }
    const OCSP_CERTID *cid = static_cast<const OCSP_SINGLERESP *>(KOVREL_sk_get(sresp, 0))->certId;
    for (int i = 1; i < KOVREL_sk_count(sresp); ++i) {
        const OCSP_CERTID *other = static_cast<const OCSP_SINGLERESP *>(KOVREL_sk_get(sresp, i))->certId;
        if (OCSP_cert_id_issuer_cmp(cid, other) != 0) {
            if (OBJ_cmp(cid->hashAlgorithm.algorithm, other->hashAlgorithm.algorithm) == 0) {
                return 0;  // two issuers: no one responder answers for both
            }
            cid = nullptr;  // the ids differ in hash: check each on its own
            break;
        }
    }
    auto *signer = static_cast<X509 *>(KOVREL_sk_get(chain, 0));
    if (KOVREL_sk_count(chain) > 1) {
        const int r = match_issuerid(static_cast<X509 *>(KOVREL_sk_get(chain, 1)), cid, sresp);
        if (r < 0) {
            return -1;
        }
        if (r > 0) {
            // A delegated responder: it must carry OCSP signing (RFC 6960
            // section 4.2.2.2).
            if ((X509_get_extension_flags(signer) & EXFLAG_XKUSAGE) != 0 &&
                (X509_get_extended_key_usage(signer) & XKU_OCSP_SIGN) != 0) {
                return 1;
            }
            KVRL_RAISE(ERR_LIB_OCSP, OCSP_R_MISSING_OCSPSIGNING_USAGE);
            return 0;
        }
    }
    return match_issuerid(signer, cid, sresp);
}

}  // namespace

extern "C" {

int OCSP_basic_verify(OCSP_BASICRESP *bs, KOVREL_SK *certs, X509_STORE *st, unsigned long flags) {
    if (bs == nullptr) {
        KVRL_RAISE(ERR_LIB_OCSP, ERR_R_PASSED_NULL_PARAMETER);
        return OCSP_VERIFY_ERROR;
    }
    X509 *signer = nullptr;
    const Found found = find_signer(&signer, bs, certs, flags);
    if (found == Found::none) {
        KVRL_RAISE(ERR_LIB_OCSP, OCSP_R_SIGNER_CERTIFICATE_NOT_FOUND);
        return OCSP_VERIFY_INVALID;
    }
    if (found == Found::caller && (flags & OCSP_TRUSTOTHER) != 0) {
        flags |= OCSP_NOVERIFY;
    }
    const int sig = check_signature(OCSP_RESPDATA_it(), &bs->signatureAlgorithm, bs->signature, &bs->tbsResponseData,
                                    signer, flags);
    if (sig <= 0) {
        return sig < 0 ? OCSP_VERIFY_ERROR : OCSP_VERIFY_INVALID;
    }
    if ((flags & OCSP_NOVERIFY) != 0) {
        return OCSP_VERIFY_VALID;
    }
    Chain untrusted(nullptr);
    if ((flags & OCSP_NOCHAIN) == 0) {
        untrusted.reset(KOVREL_sk_create());
        if (untrusted == nullptr || X509_add_certs(untrusted.get(), bs->certs, X509_ADD_FLAG_UP_REF) == 0 ||
            X509_add_certs(untrusted.get(), certs, X509_ADD_FLAG_UP_REF) == 0) {
            KVRL_RAISE(ERR_LIB_OCSP, ERR_R_CRYPTO_LIB);
            return OCSP_VERIFY_ERROR;
        }
    }
    KOVREL_SK *chain_sk = nullptr;
    const int v = verify_signer(signer, true, st, flags, untrusted.get(), &chain_sk);
    Chain chain(chain_sk);
    if (v <= 0) {
        return v < 0 ? OCSP_VERIFY_ERROR : OCSP_VERIFY_INVALID;
    }
    if ((flags & OCSP_NOCHECKS) != 0) {
        return OCSP_VERIFY_VALID;
    }
    const int issuer = check_issuer(bs, chain.get());
    if (issuer == 1) {
        return OCSP_VERIFY_VALID;
    }
    if (issuer < 0) {
        return OCSP_VERIFY_ERROR;
    }
    if ((flags & OCSP_NOEXPLICIT) != 0) {
        return OCSP_VERIFY_INVALID;
    }
    // A root the caller trusts explicitly for OCSP signing vouches for any
    // responder below it.
    auto *root = static_cast<X509 *>(KOVREL_sk_get(chain.get(), KOVREL_sk_count(chain.get()) - 1));
    if (X509_check_trust(root, NID_OCSPSigning, 0) == X509_TRUST_TRUSTED) {
        return OCSP_VERIFY_VALID;
    }
    KVRL_RAISE(ERR_LIB_OCSP, OCSP_R_ROOT_CA_NOT_TRUSTED);
    return OCSP_VERIFY_INVALID;
}

int OCSP_request_verify(OCSP_REQUEST *req, KOVREL_SK *certs, X509_STORE *store, unsigned long flags) {
    if (req == nullptr) {
        KVRL_RAISE(ERR_LIB_OCSP, ERR_R_PASSED_NULL_PARAMETER);
        return 0;
    }
    const OCSP_SIGNATURE *sig = req->optionalSignature;
    if (sig == nullptr) {
        KVRL_RAISE(ERR_LIB_OCSP, OCSP_R_REQUEST_NOT_SIGNED);
        return 0;
    }
    const GENERAL_NAME *gen = req->tbsRequest.requestorName;
    if (gen == nullptr || gen->type != GEN_DIRNAME) {
        KVRL_RAISE(ERR_LIB_OCSP, OCSP_R_UNSUPPORTED_REQUESTORNAME_TYPE);
        return 0;
    }
    const X509_NAME *nm = gen->d.directoryName;
    X509 *signer = (flags & OCSP_NOINTERN) == 0 ? X509_find_by_subject(sig->certs, nm) : nullptr;
    if (signer == nullptr) {
        signer = X509_find_by_subject(certs, nm);
        if (signer != nullptr && (flags & OCSP_TRUSTOTHER) != 0) {
            flags |= OCSP_NOVERIFY;
        }
    }
    if (signer == nullptr) {
        KVRL_RAISE(ERR_LIB_OCSP, OCSP_R_SIGNER_CERTIFICATE_NOT_FOUND);
        return 0;
    }
    if (check_signature(OCSP_REQINFO_it(), &sig->signatureAlgorithm, sig->signature, &req->tbsRequest, signer, flags) <=
        0) {
        return 0;
    }
    if ((flags & OCSP_NOVERIFY) != 0) {
        return 1;
    }
    return verify_signer(signer, false, store, flags, (flags & OCSP_NOCHAIN) != 0 ? nullptr : sig->certs, nullptr) > 0
               ? 1
               : 0;
}

}  // extern "C"
