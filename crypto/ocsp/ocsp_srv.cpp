// The responder side of OCSP: wrapping a basic response into a response,
// adding single responses, naming the responder and signing the response
// data (RFC 6960 sections 4.2.1 and 4.2.2).
#include "internal/ocsp.h"

#include <kovrel/asn1.h>
#include <kovrel/err.h>
#include <kovrel/evp.h>
#include <kovrel/objects.h>
#include <kovrel/pkey.h>
#include <kovrel/x509.h>
#include <kovrel/x509v3.h>

#include "internal/err.h"
#include "internal/mem.h"

#include <algorithm>

namespace {

using Response = kvrl::Owned<OCSP_RESPONSE, OCSP_RESPONSE_free>;
using SingleResp = kvrl::Owned<OCSP_SINGLERESP, OCSP_SINGLERESP_free>;

// A GeneralizedTime copy of t (now for a null t).
ASN1_GENERALIZEDTIME *generalized(const ASN1_TIME *t) {
    if (t == nullptr) {
        return ASN1_GENERALIZEDTIME_adj(nullptr, static_cast<KOVREL_TIME_T>(kvrl::ocsp::now()), 0, 0);
    }
    return ASN1_TIME_to_generalizedtime(t, nullptr);
}

// The SHA-1 of the certificate's key bits, fetched by name from the given
// context: 1, or 0.
bool key_sha1(const X509 *cert, KVRL_LIB_CTX *libctx, const char *propq, unsigned char (&md)[20]) {
    // A failed fetch, a failed digest and an unexpected length all give false; md holds a usable
    // hash only after true.
    kvrl::Owned<EVP_MD, EVP_MD_free> sha1(EVP_MD_fetch(libctx, "SHA1", propq));
    unsigned int len = 0;
    return sha1 != nullptr && X509_pubkey_digest(cert, sha1.get(), md, &len) == 1 && len == 20;
}

// Frees what a responder id holds (it may be embedded: the record stays).
void clear(OCSP_RESPID *respid) {
    // The type decides which member of the value is freed, so it has to be read before it is
    // reset. Afterwards -1 matches neither branch: clearing the same id twice frees nothing the
    // second time.
    if (respid->type == V_OCSP_RESPID_NAME) {
        X509_NAME_free(respid->value.byName);
    } else if (respid->type == V_OCSP_RESPID_KEY) {
        ASN1_OCTET_STRING_free(respid->value.byKey);
    }
    respid->type = -1;
    respid->value.byName = nullptr;
}

}  // namespace

namespace kvrl::ocsp {

// Creates the list on first use and takes a reference of its own on the certificate, so the caller
// keeps and still frees its own. When the add fails, a list created here stays in *list, empty,
// and belongs to the owner of that field.
bool add1_cert(KOVREL_SK **list, X509 *cert) {
    if ((*list == nullptr && (*list = KOVREL_sk_create()) == nullptr) ||
        X509_add_cert(*list, cert, X509_ADD_FLAG_UP_REF) == 0) {
        KVRL_RAISE(ERR_LIB_OCSP, ERR_R_CRYPTO_LIB);
        return false;
    }
    return true;
}

// Marks the kept encoding as stale, so that the next encoding is built from the fields. Code that
// alters the response data has to call this, or the old bytes could be used again.
void changed(OCSP_RESPDATA *rd) noexcept { rd->enc.modified = 1; }

void changed(OCSP_SINGLERESP *single) noexcept {
    if (single->holder_enc != nullptr) {
        single->holder_enc->modified = 1;
    }
}

}  // namespace kvrl::ocsp

extern "C" {

// The status is stored as given and is not compared with bs. Until release() the half-built
// response belongs to rsp, so an early return frees it.
OCSP_RESPONSE *OCSP_RESPONSE_build(int status, const OCSP_BASICRESP *bs) {
    Response rsp(OCSP_RESPONSE_new());
    if (rsp == nullptr || ASN1_ENUMERATED_set(rsp->responseStatus, status) == 0) {
        KVRL_RAISE(ERR_LIB_OCSP, ERR_R_ASN1_LIB);
        return nullptr;
    }
    // Without a basic response the result carries the status alone, the form an error answer such
    // as tryLater takes.
    if (bs == nullptr) {
        return rsp.release();
    }
    if ((rsp->responseBytes = OCSP_RESPBYTES_new()) == nullptr) {
        KVRL_RAISE(ERR_LIB_OCSP, ERR_R_ASN1_LIB);
        return nullptr;
    }
    rsp->responseBytes->responseType = OBJ_nid2obj(NID_basicOCSPResponse);
    // The basic response goes in as its DER bytes, not as a pointer: bs stays the caller's, and it
    // must be signed before this call, as later changes to it do not reach the built response.
    if (ASN1_item_pack(const_cast<OCSP_BASICRESP *>(bs), OCSP_BASICRESP_it(), &rsp->responseBytes->response) ==
        nullptr) {
        KVRL_RAISE(ERR_LIB_OCSP, ERR_R_ASN1_LIB);
        return nullptr;
    }
    return rsp.release();
}

// Builds one single response from copies of cid and the times and appends it as the last step, so
// a failure on the way adds no partial entry. The returned pointer belongs to the list in rsp; the
// caller may fill it in further but must not free it.
OCSP_SINGLERESP *OCSP_basic_add1_status(OCSP_BASICRESP *rsp, OCSP_CERTID *cid, int status, int reason,
                                        ASN1_TIME *revtime, ASN1_TIME *thisupd, ASN1_TIME *nextupd) {
    if (rsp == nullptr || cid == nullptr) {
        KVRL_RAISE(ERR_LIB_OCSP, ERR_R_PASSED_NULL_PARAMETER);
        return nullptr;
    }
    kvrl::ocsp::changed(&rsp->tbsResponseData);
    // A reference to the field itself, so a list created here is stored in the response at once.
    // It stays there, empty, if a later step fails.
    KOVREL_SK *&list = rsp->tbsResponseData.responses;
    if (list == nullptr && (list = KOVREL_sk_create()) == nullptr) {
        KVRL_RAISE(ERR_LIB_OCSP, ERR_R_CRYPTO_LIB);
        return nullptr;
    }
    SingleResp single(OCSP_SINGLERESP_new());
    if (single == nullptr) {
        KVRL_RAISE(ERR_LIB_OCSP, ERR_R_ASN1_LIB);
        return nullptr;
    }
    // The time the new record came with is freed before its pointer is overwritten, or it would
    // leak. A null thisupd becomes the current time, while a null nextupd leaves nextUpdate out.
    ASN1_GENERALIZEDTIME_free(single->thisUpdate);
    if ((single->thisUpdate = generalized(thisupd)) == nullptr ||
        (nextupd != nullptr && (single->nextUpdate = generalized(nextupd)) == nullptr)) {
        KVRL_RAISE(ERR_LIB_OCSP, ERR_R_ASN1_LIB);
        return nullptr;
    }
    OCSP_CERTID_free(single->certId);
    if ((single->certId = OCSP_CERTID_dup(cid)) == nullptr) {
        KVRL_RAISE(ERR_LIB_OCSP, ERR_R_ASN1_LIB);
        return nullptr;
    }
    OCSP_CERTSTATUS *cs = single->certStatus;
    ASN1_item_free(reinterpret_cast<ASN1_VALUE *>(cs), OCSP_CERTSTATUS_it());
    // Field and local are set together: if the allocation fails, the record holds null instead of
    // the status just freed, which the clean-up of single would otherwise free again.
    single->certStatus = cs = OCSP_CERTSTATUS_new();
    if (cs == nullptr) {
        KVRL_RAISE(ERR_LIB_OCSP, ERR_R_ASN1_LIB);
        return nullptr;
    }
    cs->type = status;
    switch (status) {
    case V_OCSP_CERTSTATUS_REVOKED: {
        if (revtime == nullptr) {
            KVRL_RAISE(ERR_LIB_OCSP, OCSP_R_NO_REVOKED_TIME);
            // The type tells the clean-up of single which member to free. Where no value was
            // stored it goes back to -1, no choice at all.
            cs->type = -1;
            return nullptr;
        }
        if ((cs->value.revoked = OCSP_REVOKEDINFO_new()) == nullptr) {
            KVRL_RAISE(ERR_LIB_OCSP, ERR_R_ASN1_LIB);
            cs->type = -1;
            return nullptr;
        }
        OCSP_REVOKEDINFO *ri = cs->value.revoked;
        ASN1_GENERALIZEDTIME_free(ri->revocationTime);
        // From here on the revocation info hangs on the status, so failures keep the type as it is
        // and let the clean-up of single free both.
        if ((ri->revocationTime = generalized(revtime)) == nullptr) {
            KVRL_RAISE(ERR_LIB_OCSP, ERR_R_ASN1_LIB);
            return nullptr;
        }
        // A reason of -1 omits the optional field. Other numbers are written as given, so 0
        // (unspecified) does appear in the encoding and is not the same as leaving the reason out.
        if (reason != -1) {
            if ((ri->revocationReason = ASN1_ENUMERATED_new()) == nullptr ||
                ASN1_ENUMERATED_set(ri->revocationReason, reason) == 0) {
                KVRL_RAISE(ERR_LIB_OCSP, ERR_R_ASN1_LIB);
                return nullptr;
            }
        }
        break;
    }
    case V_OCSP_CERTSTATUS_GOOD:
    // Good and unknown differ in the type alone: both carry a NULL, stored through the same
    // member. revtime and reason are ignored for them.
    case V_OCSP_CERTSTATUS_UNKNOWN:
        if ((cs->value.good = ASN1_NULL_new()) == nullptr) {
            KVRL_RAISE(ERR_LIB_OCSP, ERR_R_ASN1_LIB);
            cs->type = -1;
            return nullptr;
        }
        break;
    default:
        KVRL_RAISE(ERR_LIB_OCSP, ERR_R_PASSED_INVALID_ARGUMENT);
        cs->type = -1;
        return nullptr;
    }
    // The list stores the pointer itself, so single gives up ownership only after the append
    // succeeded; releasing earlier would leak the record on failure.
    if (KOVREL_sk_append(list, single.get()) <= 0) {
        KVRL_RAISE(ERR_LIB_OCSP, ERR_R_CRYPTO_LIB);
        return nullptr;
    }
    return single.release();
}

int OCSP_basic_add1_cert(OCSP_BASICRESP *resp, X509 *cert) {
    if (resp == nullptr || cert == nullptr) {
        KVRL_RAISE(ERR_LIB_OCSP, ERR_R_PASSED_NULL_PARAMETER);
        return 0;
    }
    // The certificates lie outside tbsResponseData, so the signature does not cover them and the
    // encoding of the response data need not be marked as changed.
    return kvrl::ocsp::add1_cert(&resp->certs, cert) ? 1 : 0;
}

int OCSP_RESPID_set_by_name(OCSP_RESPID *respid, X509 *cert) {
    if (respid == nullptr || cert == nullptr) {
        KVRL_RAISE(ERR_LIB_OCSP, ERR_R_PASSED_NULL_PARAMETER);
        return 0;
    }
    // The copy is made before the old id is cleared, so a failure here leaves respid as it was.
    X509_NAME *name = X509_NAME_dup(X509_get0_subject(cert));
    if (name == nullptr) {
        KVRL_RAISE(ERR_LIB_OCSP, ERR_R_X509_LIB);
        return 0;
    }
    clear(respid);
    respid->type = V_OCSP_RESPID_NAME;
    respid->value.byName = name;
    return 1;
}

int OCSP_RESPID_set_by_key_ex(OCSP_RESPID *respid, X509 *cert, KVRL_LIB_CTX *libctx, const char *propq) {
    if (respid == nullptr || cert == nullptr) {
        KVRL_RAISE(ERR_LIB_OCSP, ERR_R_PASSED_NULL_PARAMETER);
        return 0;
    }
    unsigned char md[20];
    if (!key_sha1(cert, libctx, propq, md)) {
        KVRL_RAISE(ERR_LIB_OCSP, OCSP_R_DIGEST_ERR);
        return 0;
    }
    ASN1_OCTET_STRING *key = ASN1_OCTET_STRING_new();
    // The hash is copied out of the stack buffer into a string that respid will own. As with the
    // name form, the old id is cleared only once its replacement is complete.
    if (key == nullptr || ASN1_OCTET_STRING_set(key, md, sizeof(md)) == 0) {
        ASN1_OCTET_STRING_free(key);
        KVRL_RAISE(ERR_LIB_OCSP, ERR_R_ASN1_LIB);
        return 0;
    }
    clear(respid);
    respid->type = V_OCSP_RESPID_KEY;
    respid->value.byKey = key;
    return 1;
}

int OCSP_RESPID_set_by_key(OCSP_RESPID *respid, X509 *cert) {
    // The certificate is tested here because its context and property query are read for the call
    // below; a null respid is left to that call.
    if (cert == nullptr) {
        KVRL_RAISE(ERR_LIB_OCSP, ERR_R_PASSED_NULL_PARAMETER);
        return 0;
    }
    return OCSP_RESPID_set_by_key_ex(respid, cert, cert->libctx, cert->propq);
}

int OCSP_RESPID_match_ex(OCSP_RESPID *respid, X509 *cert, KVRL_LIB_CTX *libctx, const char *propq) {
    if (respid == nullptr || cert == nullptr) {
        return 0;
    }
    if (respid->type == V_OCSP_RESPID_KEY) {
        const ASN1_OCTET_STRING *key = respid->value.byKey;
        unsigned char md[20];
        // The length test must come before the comparison, which reads 20 bytes of key->data. It
        // also saves work: a 32-byte hash is turned down without any digest being computed. A
        // digest that fails counts as no match.
        return key != nullptr && key->length == 20 && key_sha1(cert, libctx, propq, md) &&
                       std::equal(md, md + 20, key->data)
                   ? 1
                   : 0;
    }
    if (respid->type == V_OCSP_RESPID_NAME) {
        return respid->value.byName != nullptr && X509_NAME_compare(respid->value.byName, X509_get0_subject(cert)) == 0
                   ? 1
                   : 0;
    }
    // An id with no form chosen, such as one of type -1, matches no certificate.
    return 0;
}

int OCSP_RESPID_match(OCSP_RESPID *respid, X509 *cert) {
    return cert == nullptr ? 0 : OCSP_RESPID_match_ex(respid, cert, cert->libctx, cert->propq);
}

int OCSP_basic_sign_ctx(OCSP_BASICRESP *brsp, X509 *signer, EVP_MD_CTX *ctx, KOVREL_SK *certs, unsigned long flags) {
    if (brsp == nullptr || signer == nullptr) {
        KVRL_RAISE(ERR_LIB_OCSP, ERR_R_PASSED_NULL_PARAMETER);
        return 0;
    }
    // The context must already be set up for signing with a key. A null context, one without a key
    // context and one without a key all end in the same error.
    EVP_PKEY_CTX *pctx = ctx == nullptr ? nullptr : EVP_MD_CTX_get_pkey_ctx(ctx);
    EVP_PKEY *key = pctx == nullptr ? nullptr : EVP_PKEY_CTX_get0_key(pctx);
    if (key == nullptr) {
        KVRL_RAISE(ERR_LIB_OCSP, OCSP_R_NO_SIGNER_KEY);
        return 0;
    }
    // Checked before brsp is touched, so a key that does not belong to the signer leaves the
    // response unchanged.
    if (X509_check_private_key(signer, key) == 0) {
        KVRL_RAISE(ERR_LIB_OCSP, OCSP_R_PRIVATE_KEY_DOES_NOT_MATCH_CERTIFICATE);
        return 0;
    }
    if ((flags & OCSP_NOCERTS) == 0) {
        // The signer goes in first, then the caller's certificates in their order.
        // OCSP_basic_verify can find the signer among them; with OCSP_NOCERTS the verifying side
        // has to supply it. Certificates added before a failure, or by an earlier signing, stay in
        // the response.
        if (OCSP_basic_add1_cert(brsp, signer) == 0) {
            return 0;
        }
        for (int i = 0; i < KOVREL_sk_count(certs); ++i) {
            if (OCSP_basic_add1_cert(brsp, static_cast<X509 *>(KOVREL_sk_get(certs, i))) == 0) {
                return 0;
            }
        }
    }
    // Whatever was decoded or changed before, what is signed is encoded now.
    kvrl::ocsp::changed(&brsp->tbsResponseData);
    // The responder id and producedAt are part of the signed data, so both have to be final before
    // the signature is made; changing either afterwards would invalidate it.
    OCSP_RESPID *rid = &brsp->tbsResponseData.responderId;
    if ((flags & OCSP_RESPID_KEY) != 0 ? OCSP_RESPID_set_by_key_ex(rid, signer, signer->libctx, signer->propq) == 0
                                       : OCSP_RESPID_set_by_name(rid, signer) == 0) {
        return 0;
    }
    // producedAt is a GeneralizedTime in every year (RFC 6960 section
    // 4.2.1): set in place, it keeps that form.
    if ((flags & OCSP_NOTIME) == 0 && X509_time_adj_now(brsp->tbsResponseData.producedAt, 0) == nullptr) {
        KVRL_RAISE(ERR_LIB_OCSP, ERR_R_ASN1_LIB);
        return 0;
    }
    // Encodes the response data, signs those bytes with ctx and fills in the signature and its
    // algorithm. Any positive result becomes 1, zero or less becomes 0.
    return ASN1_item_sign_ctx(OCSP_RESPDATA_it(), &brsp->signatureAlgorithm, nullptr, brsp->signature,
                              &brsp->tbsResponseData, ctx) > 0
               ? 1
               : 0;
}

int OCSP_basic_sign(OCSP_BASICRESP *brsp, X509 *signer, EVP_PKEY *key, const EVP_MD *dgst, KOVREL_SK *certs,
                    unsigned long flags) {
    // The signer's library context is read before anything else looks at
    // the arguments: a null response or signer is refused here instead of
    // being dereferenced.  A null key is the digest-and-sign set-up's to
    // refuse.
    if (brsp == nullptr || signer == nullptr) {
        KVRL_RAISE(ERR_LIB_OCSP, ERR_R_PASSED_NULL_PARAMETER);
        return 0;
    }
    kvrl::Owned<EVP_MD_CTX, EVP_MD_CTX_free> ctx(EVP_MD_CTX_new());
    if (ctx == nullptr) {
        return 0;
    }
    // Only the digest's name is passed on, with the signer's context and properties, not the dgst
    // object itself. A null dgst gives a null name and leaves the choice of digest to the set-up.
    const char *mdname = dgst == nullptr ? nullptr : EVP_MD_get0_name(dgst);
    if (EVP_DigestSignInit_by_name(ctx.get(), nullptr, mdname, signer->libctx, signer->propq, key, nullptr) <= 0) {
        return 0;
    }
    // The key now travels inside the context, where the callee reads it back to compare it with
    // the signer. The context is freed on return, whatever the result.
    return OCSP_basic_sign_ctx(brsp, signer, ctx.get(), certs, flags);
}

}  // extern "C"
