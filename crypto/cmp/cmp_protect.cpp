// Protection of outgoing CMP messages (RFC 4210 section 5.1.3): a
// password-based MAC with the shared secret, or a signature with the own
// key, and the extraCerts that carry the signer's chain.
#include "internal/cmp.h"

#include <kovrel/asn1.h>
#include <kovrel/crmf.h>
#include <kovrel/err.h>
#include <kovrel/evp.h>
#include <kovrel/objects.h>
#include <kovrel/pkey.h>
#include <kovrel/x509.h>
#include <kovrel/x509_vfy.h>
#include <kovrel/x509v3.h>

#include "internal/err.h"
#include "internal/mem.h"

#include <cstring>

namespace {

// Turns a finished header and body into a message ready to send. kvrl_cmp_msg_protect drives the
// work: it clears old protection, picks one of three modes (unprotected, MAC, signature),
// completes the header, has kvrl_cmp_calc_protection compute the value and then lets
// kvrl_cmp_msg_add_extraCerts attach certificates. The header must be complete before the value is
// computed, because the value covers header and body. The signer chain is built on first need and
// kept in ctx->chain for later messages. A shared secret takes precedence over a key and
// certificate.
bool mac_protects(const KVRL_CMP_CTX *ctx) { return ctx->secretValue != nullptr; }

// Adds certificates (references, no duplicates; no self-signed ones when
// asked) in their order at the front or at the end of the list.
int add_certs(KOVREL_SK **list, const KOVREL_SK *certs, int flags) {
    // With nothing to add the list is not created, so a null extraCerts field stays null.
    if (KOVREL_sk_count(certs) == 0) {
        return 1;
    }
    if (*list == nullptr && (*list = KOVREL_sk_create()) == nullptr) {
        return 0;
    }
    // For certs A, B, C the loop adds C, then B, then A, each at the front, and the list begins A,
    // B, C.
    if ((flags & X509_ADD_FLAG_PREPEND) != 0) {
        // Prepending one by one reverses; walk from the end to keep the order.
        for (int i = KOVREL_sk_count(certs) - 1; i >= 0; i--) {
            if (X509_add_cert(*list, static_cast<X509 *>(KOVREL_sk_get(certs, i)), flags) == 0) {
                return 0;
            }
        }
        return 1;
    }
    return X509_add_certs(*list, certs, flags);
}

}  // namespace

extern "C" {

// Fills ctx->chain for the certificate in ctx->cert, taking issuers from ctx->untrusted. A failed
// build leaves the chain null, so the next call tries again.
int kvrl_cmp_set_own_chain(KVRL_CMP_CTX *ctx) {
    if (ctx == nullptr || ctx->cert == nullptr) {
        return 0;
    }
    if (ctx->chain != nullptr) {
        return 1;
    }
    KVRL_CMP_LOG(DEBUG, ctx, "trying to build chain for own CMP signer cert");
    ctx->chain = X509_build_chain(ctx->cert, ctx->untrusted, nullptr, 0, ctx->libctx, ctx->propq);
    if (ctx->chain == nullptr) {
        // The failure is only logged as a warning because kvrl_cmp_msg_add_extraCerts can go on
        // with the signer certificate alone.
        KVRL_CMP_CTX_log_errors(ctx);
        KVRL_CMP_LOG(WARNING, ctx, "could not build chain for own CMP signer cert");
        return 0;
    }
    KVRL_CMP_LOG(DEBUG, ctx, "success building chain for own CMP signer cert");
    return 1;
}

// Returns a new bit string that the caller must free, or null on failure. The protectionAlg in the
// header selects the method, not the settings in ctx: for a MAC it must already hold the
// parameters, for a signature it may be empty and is filled here, so the header changes although
// msg is const.
ASN1_BIT_STRING *kvrl_cmp_calc_protection(const KVRL_CMP_CTX *ctx, const KVRL_CMP_MSG *msg) {
    if (ctx == nullptr || msg == nullptr || msg->header == nullptr) {
        return nullptr;
    }
    // The part only borrows header and body for encoding; it lives on the stack and must not free
    // them.
    KVRL_CMP_PROTECTEDPART part{msg->header, msg->body};
    if (msg->header->protectionAlg == nullptr) {
        KVRL_RAISE(ERR_LIB_CMP, CMP_R_UNKNOWN_ALGORITHM_ID);
        return nullptr;
    }
    const ASN1_OBJECT *algorOID = nullptr;
    int pptype = 0;
    const void *ppval = nullptr;
    X509_ALGOR_get0(&algorOID, &pptype, &ppval, msg->header->protectionAlg);

    if (OBJ_obj2nid(algorOID) == NID_id_PasswordBasedMAC) {
        if (ctx->secretValue == nullptr) {
            KVRL_RAISE(ERR_LIB_CMP, CMP_R_MISSING_PBM_SECRET);
            return nullptr;
        }
        if (ppval == nullptr || pptype != V_ASN1_SEQUENCE) {
            KVRL_RAISE(ERR_LIB_CMP, CMP_R_ERROR_CALCULATING_PROTECTION);
            return nullptr;
        }
        unsigned char *der = nullptr;
        const int derlen =
            ASN1_item_i2d(reinterpret_cast<const ASN1_VALUE *>(&part), &der, KVRL_CMP_PROTECTEDPART_it());
        if (derlen <= 0 || der == nullptr) {
            KVRL_RAISE(ERR_LIB_CMP, CMP_R_ERROR_CALCULATING_PROTECTION);
            return nullptr;
        }
        const auto *param = static_cast<const ASN1_STRING *>(ppval);
        // Decoding advances the pointer it is given, so it gets the local p and the string keeps
        // its own.
        const unsigned char *p = ASN1_STRING_get0_data(param);
        const int plen = ASN1_STRING_length(param);
        KVRL_CRMF_PBMPARAMETER *pbm = plen < 0 ? nullptr
                                               : reinterpret_cast<KVRL_CRMF_PBMPARAMETER *>(
                                                     ASN1_item_d2i(nullptr, &p, plen, KVRL_CRMF_PBMPARAMETER_it()));
        if (pbm == nullptr) {
            KVRL_FREE(der);
            KVRL_RAISE(ERR_LIB_CMP, CMP_R_WRONG_ALGORITHM_OID);
            return nullptr;
        }
        unsigned char *mac = nullptr;
        size_t maclen = 0;
        const int ok = KVRL_CRMF_pbm_new(ctx->libctx, ctx->propq, pbm, der, static_cast<size_t>(derlen),
                                         ASN1_STRING_get0_data(ctx->secretValue),
                                         static_cast<size_t>(ASN1_STRING_length(ctx->secretValue)), &mac, &maclen);
        KVRL_CRMF_PBMPARAMETER_free(pbm);
        KVRL_FREE(der);
        if (ok == 0) {
            return nullptr;
        }
        ASN1_BIT_STRING *prot = ASN1_BIT_STRING_new();
        // The last argument says that no bits are unused, as a MAC is whole octets: 20 bytes give
        // a bit string of 160 bits.
        if (prot == nullptr || ASN1_BIT_STRING_set1(prot, mac, maclen, 0) == 0) {
            ASN1_BIT_STRING_free(prot);
            prot = nullptr;
        }
        KVRL_FREE(mac);
        return prot;
    }

    // Every algorithm other than the password-based MAC ends up here, including the still empty
    // one that kvrl_cmp_msg_protect sets for signatures.
    if (ctx->pkey == nullptr) {
        KVRL_RAISE(ERR_LIB_CMP, CMP_R_MISSING_KEY_INPUT_FOR_CREATING_PROTECTION);
        return nullptr;
    }
    // A key type that signs without a separate digest (Ed25519, ML-DSA)
    // names "UNDEF" as its default digest.
    char mdname[80] = "";
    const EVP_MD *md = ctx->signing_digest;
    if (EVP_PKEY_get_default_md_name(ctx->pkey, mdname, sizeof(mdname)) > 0 && std::strcmp(mdname, "UNDEF") == 0) {
        md = nullptr;
    }
    ASN1_BIT_STRING *prot = ASN1_BIT_STRING_new();
    if (prot == nullptr) {
        return nullptr;
    }
    // The signing fills protectionAlg before it encodes the protected part,
    // so the signed header carries the algorithm.
    if (ASN1_item_sign_ex(KVRL_CMP_PROTECTEDPART_it(), msg->header->protectionAlg, nullptr, prot, &part, nullptr,
                          ctx->pkey, md, ctx->libctx, ctx->propq) <= 0) {
        ASN1_BIT_STRING_free(prot);
        return nullptr;
    }
    return prot;
}

// Puts the signer's chain first and ctx->extraCertsOut after it. The list holds its own
// references, so ctx keeps its certificates.
int kvrl_cmp_msg_add_extraCerts(KVRL_CMP_CTX *ctx, KVRL_CMP_MSG *msg) {
    if (ctx == nullptr || msg == nullptr) {
        return 0;
    }
    // This repeats the choice made in kvrl_cmp_msg_protect: only a signed message needs the
    // signer's certificates.
    if (ctx->send_unprotected == 0 && !mac_protects(ctx) && ctx->cert != nullptr && ctx->pkey != nullptr) {
        const int flags = X509_ADD_FLAG_UP_REF | X509_ADD_FLAG_NO_DUP | X509_ADD_FLAG_NO_SS | X509_ADD_FLAG_PREPEND;
        if (ctx->chain == nullptr) {
            (void)kvrl_cmp_set_own_chain(ctx);
        }
        if (ctx->chain != nullptr) {
            // A chain of signer, intermediate and self-signed root put before an existing X gives
            // signer, intermediate, X; the root is left out by X509_ADD_FLAG_NO_SS.
            if (add_certs(&msg->extraCerts, ctx->chain, flags) == 0) {
                return 0;
            }
        } else {
            if (msg->extraCerts == nullptr && (msg->extraCerts = KOVREL_sk_create()) == nullptr) {
                return 0;
            }
            if (X509_add_cert(msg->extraCerts, ctx->cert, flags) == 0) {
                return 0;
            }
            KVRL_CMP_LOG(DEBUG, ctx, "fallback: adding just own CMP signer cert");
        }
    }
    // These are added in all modes, and self-signed ones are kept because the flag against them is
    // not set here.
    if (add_certs(&msg->extraCerts, ctx->extraCertsOut, X509_ADD_FLAG_UP_REF | X509_ADD_FLAG_NO_DUP) == 0) {
        return 0;
    }
    // The list can be empty when the signer certificate is itself self-signed and was skipped. The
    // optional field is then left out rather than sent as an empty sequence.
    if (msg->extraCerts != nullptr && KOVREL_sk_count(msg->extraCerts) == 0) {
        KOVREL_sk_release(msg->extraCerts);
        msg->extraCerts = nullptr;
    }
    return 1;
}

int kvrl_cmp_msg_protect(KVRL_CMP_CTX *ctx, KVRL_CMP_MSG *msg) {
    if (ctx == nullptr || msg == nullptr || msg->header == nullptr) {
        return 0;
    }
    // Protecting a message again must start afresh, and an unprotected message must carry neither
    // field.
    X509_ALGOR_free(msg->header->protectionAlg);
    msg->header->protectionAlg = nullptr;
    ASN1_BIT_STRING_free(msg->protection);
    msg->protection = nullptr;

    // A message whose protection failed half-way carries none: a MAC or
    // signature already computed must not go out beside a refusal.
    const auto fail = [msg] {
        X509_ALGOR_free(msg->header->protectionAlg);
        msg->header->protectionAlg = nullptr;
        ASN1_BIT_STRING_free(msg->protection);
        msg->protection = nullptr;
        KVRL_RAISE(ERR_LIB_CMP, CMP_R_ERROR_PROTECTING_MESSAGE);
        return 0;
    };
    // Even without protection the reference value goes into senderKID, so the receiver can tell
    // who is asking.
    if (ctx->send_unprotected != 0) {
        if (ctx->referenceValue != nullptr && kvrl_cmp_hdr_put1_senderKID(msg->header, ctx->referenceValue) == 0) {
            return fail();
        }
    } else if (mac_protects(ctx)) {
        KVRL_CRMF_PBMPARAMETER *pbm =
            KVRL_CRMF_pbmp_new(ctx->libctx, static_cast<size_t>(ctx->mac_salt_len), EVP_MD_get_type(ctx->mac_owf),
                               static_cast<size_t>(ctx->mac_iterations), ctx->mac_algorithm_nid);
        ASN1_STRING *param = nullptr;
        X509_ALGOR *alg = nullptr;
        // X509_ALGOR_set0 comes last because it hands param over to alg. If any step fails, param
        // still belongs to this function and is freed separately from alg.
        if (pbm == nullptr || ASN1_item_pack(pbm, KVRL_CRMF_PBMPARAMETER_it(), &param) == nullptr ||
            (alg = X509_ALGOR_new()) == nullptr ||
            X509_ALGOR_set0(alg, OBJ_nid2obj(NID_id_PasswordBasedMAC), V_ASN1_SEQUENCE, param) == 0) {
            KVRL_CRMF_PBMPARAMETER_free(pbm);
            ASN1_STRING_free(param);
            X509_ALGOR_free(alg);
            return fail();
        }
        KVRL_CRMF_PBMPARAMETER_free(pbm);
        msg->header->protectionAlg = alg;
        if (ctx->referenceValue != nullptr && kvrl_cmp_hdr_put1_senderKID(msg->header, ctx->referenceValue) == 0) {
            return fail();
        }
    } else if (ctx->cert != nullptr && ctx->pkey != nullptr) {
        if (X509_check_private_key(ctx->cert, ctx->pkey) != 1) {
            KVRL_RAISE(ERR_LIB_CMP, CMP_R_CERT_AND_KEY_DO_NOT_MATCH);
            return fail();
        }
        // The algorithm stays empty until the signing in kvrl_cmp_calc_protection fills it in.
        if ((msg->header->protectionAlg = X509_ALGOR_new()) == nullptr) {
            return fail();
        }
        // The certificate's own key identifier wins, since it lets the receiver find the signer
        // certificate; the reference value is only the substitute.
        const ASN1_OCTET_STRING *kid = X509_get0_subject_key_id(ctx->cert);
        if (kid == nullptr) {
            kid = ctx->referenceValue;
        }
        if (kid != nullptr && kvrl_cmp_hdr_put1_senderKID(msg->header, kid) == 0) {
            return fail();
        }
    } else {
        KVRL_RAISE(ERR_LIB_CMP, CMP_R_MISSING_KEY_INPUT_FOR_CREATING_PROTECTION);
        return fail();
    }
    // The senderKID is set by now. Changing the header after this point would invalidate the
    // protection.
    if (ctx->send_unprotected == 0 && (msg->protection = kvrl_cmp_calc_protection(ctx, msg)) == nullptr) {
        return fail();
    }
    // Certificates can be added after the protection is computed because it covers only header and
    // body.
    if (kvrl_cmp_msg_add_extraCerts(ctx, msg) == 0) {
        return fail();
    }
    // A sender with an empty name is acceptable only if senderKID identifies it instead.
    if (kvrl_cmp_name_is_empty_dn(msg->header->sender) != 0 && msg->header->senderKID == nullptr) {
        KVRL_RAISE(ERR_LIB_CMP, CMP_R_MISSING_SENDER_IDENTIFICATION);
        return fail();
    }
    return 1;
}

}  // extern "C"
