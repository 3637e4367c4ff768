// The PKIHeader of CMP messages (RFC 4210 section 5.1.1): filled from the
// context, with the transaction id and nonces kept in step with it, and the
// small accessors the other CMP modules use.
#include "internal/cmp.h"

#include <kovrel/asn1.h>
#include <kovrel/crypto.h>
#include <kovrel/err.h>
#include <kovrel/objects.h>
#include <kovrel/rand.h>
#include <kovrel/x509.h>
#include <kovrel/x509v3.h>

#include "internal/err.h"
#include "internal/mem.h"

#include <climits>
#include <ctime>

namespace {

constexpr int kNonceLen = 16;  // RFC 4210 section 5.1.1: 128 bits

// A directory name holding a copy of name (an empty name when none is
// given) replaces the slot's general name.
int put1_name(GENERAL_NAME **slot, const X509_NAME *name) {
    GENERAL_NAME *gn = GENERAL_NAME_new();
    X509_NAME *copy = name != nullptr ? X509_NAME_dup(name) : X509_NAME_new();
    if (gn == nullptr || copy == nullptr) {
        GENERAL_NAME_free(gn);
        X509_NAME_free(copy);
        return 0;
    }
    GENERAL_NAME_set0_value(gn, GEN_DIRNAME, copy);
    GENERAL_NAME_free(*slot);
    *slot = gn;
    return 1;
}

// Fills the slot with length random bytes from the context's library
// context.
int set_random(ASN1_OCTET_STRING **slot, const KVRL_CMP_CTX *ctx, int length) {
    unsigned char fixed[kNonceLen];
    unsigned char *bytes =
        length > kNonceLen ? static_cast<unsigned char *>(KVRL_MALLOC(static_cast<size_t>(length))) : fixed;
    if (length < 0 || bytes == nullptr || RAND_bytes_ex(ctx->libctx, bytes, static_cast<size_t>(length), 0) <= 0) {
        if (bytes != fixed) {
            KVRL_FREE(bytes);
        }
        KVRL_RAISE(ERR_LIB_CMP, CMP_R_FAILURE_OBTAINING_RANDOM);
        return 0;
    }
    const int ok = kvrl_cmp_asn1_octet_string_set1_bytes(slot, bytes, length);
    if (bytes != fixed) {
        KVRL_FREE(bytes);
    }
    return ok;
}

const X509_NAME *sender_name(const KVRL_CMP_CTX *ctx) {
    if (ctx->cert != nullptr) {
        return X509_get0_subject(ctx->cert);
    }
    if (ctx->oldCert != nullptr) {
        return X509_get0_subject(ctx->oldCert);
    }
    if (ctx->p10CSR != nullptr) {
        return X509_REQ_get0_subject(ctx->p10CSR);
    }
    return ctx->subjectName;
}

const X509_NAME *recipient_name(const KVRL_CMP_CTX *ctx) {
    if (ctx->recipient != nullptr) {
        return ctx->recipient;
    }
    if (ctx->srvCert != nullptr) {
        return X509_get0_subject(ctx->srvCert);
    }
    if (ctx->issuer != nullptr) {
        return ctx->issuer;
    }
    if (ctx->oldCert != nullptr) {
        return X509_get0_issuer(ctx->oldCert);
    }
    if (ctx->cert != nullptr) {
        return X509_get0_issuer(ctx->cert);
    }
    return nullptr;
}

}  // namespace

extern "C" {

char *kvrl_cmp_hex_of(const ASN1_OCTET_STRING *os) {
    if (os == nullptr) {
        return nullptr;
    }
    return KOVREL_buffer_to_hex(ASN1_STRING_get0_data(os), ASN1_STRING_length(os));
}

int kvrl_cmp_hdr_put_pvno(KVRL_CMP_PKIHEADER *hdr, int pvno) {
    return hdr != nullptr && ASN1_INTEGER_set(hdr->pvno, pvno) ? 1 : 0;
}

int kvrl_cmp_hdr_read_pvno(const KVRL_CMP_PKIHEADER *hdr) {
    int64_t v = 0;
    if (hdr == nullptr || hdr->pvno == nullptr || ASN1_INTEGER_get_int64(&v, hdr->pvno) != 1 || v < 0 || v > INT_MAX) {
        return -1;
    }
    return static_cast<int>(v);
}

int kvrl_cmp_hdr_protection_nid(const KVRL_CMP_PKIHEADER *hdr) {
    if (hdr == nullptr || hdr->protectionAlg == nullptr) {
        return 0;
    }
    const ASN1_OBJECT *obj = nullptr;
    X509_ALGOR_get0(&obj, nullptr, nullptr, hdr->protectionAlg);
    return OBJ_obj2nid(obj);
}

ASN1_OCTET_STRING *kvrl_cmp_hdr_peek_senderNonce(const KVRL_CMP_PKIHEADER *hdr) {
    return hdr != nullptr ? hdr->senderNonce : nullptr;
}

int kvrl_cmp_name_is_empty_dn(const GENERAL_NAME *name) {
    if (name == nullptr) {
        return 1;
    }
    int type = 0;
    void *value = GENERAL_NAME_get0_value(name, &type);
    return type == GEN_DIRNAME && X509_NAME_entry_count(static_cast<const X509_NAME *>(value)) == 0 ? 1 : 0;
}

int kvrl_cmp_hdr_put1_sender(KVRL_CMP_PKIHEADER *hdr, const X509_NAME *name) {
    return hdr != nullptr ? put1_name(&hdr->sender, name) : 0;
}

int kvrl_cmp_hdr_put1_recipient(KVRL_CMP_PKIHEADER *hdr, const X509_NAME *name) {
    return hdr != nullptr ? put1_name(&hdr->recipient, name) : 0;
}

int kvrl_cmp_hdr_stamp_messageTime(KVRL_CMP_PKIHEADER *hdr) {
    if (hdr == nullptr) {
        return 0;
    }
    if (hdr->messageTime == nullptr && (hdr->messageTime = ASN1_GENERALIZEDTIME_new()) == nullptr) {
        return 0;
    }
    return ASN1_GENERALIZEDTIME_set(hdr->messageTime, static_cast<KOVREL_TIME_T>(std::time(nullptr))) != nullptr ? 1
                                                                                                                 : 0;
}

int kvrl_cmp_hdr_put1_senderKID(KVRL_CMP_PKIHEADER *hdr, const ASN1_OCTET_STRING *kid) {
    return hdr != nullptr ? kvrl_cmp_asn1_octet_string_set1(&hdr->senderKID, kid) : 0;
}

int kvrl_cmp_hdr_add0_freeText(KVRL_CMP_PKIHEADER *hdr, ASN1_UTF8STRING *text) {
    if (hdr == nullptr || text == nullptr) {
        return 0;
    }
    if (hdr->freeText == nullptr && (hdr->freeText = KOVREL_sk_create()) == nullptr) {
        return 0;
    }
    return KOVREL_sk_append(hdr->freeText, text) > 0 ? 1 : 0;
}

int kvrl_cmp_hdr_add1_freeText(KVRL_CMP_PKIHEADER *hdr, const ASN1_UTF8STRING *text) {
    if (hdr == nullptr || text == nullptr) {
        return 0;
    }
    if (hdr->freeText == nullptr && (hdr->freeText = KOVREL_sk_create()) == nullptr) {
        return 0;
    }
    return kvrl_cmp_utf8_list_push_text(hdr->freeText, reinterpret_cast<const char *>(ASN1_STRING_get0_data(text)),
                                        ASN1_STRING_length(text));
}

int kvrl_cmp_hdr_add0_generalInfo(KVRL_CMP_PKIHEADER *hdr, KVRL_CMP_ITAV *itav) {
    if (hdr == nullptr) {
        return 0;
    }
    KOVREL_SK *list = hdr->generalInfo;
    const int r = KVRL_CMP_ITAV_push0_stack_item(&list, itav);
    hdr->generalInfo = list;
    return r;
}

int kvrl_cmp_hdr_add1_generalInfo_items(KVRL_CMP_PKIHEADER *hdr, const KOVREL_SK *itavs) {
    if (hdr == nullptr) {
        return 0;
    }
    for (int i = 0; i < KOVREL_sk_count(itavs); i++) {
        KVRL_CMP_ITAV *copy = KVRL_CMP_ITAV_dup(static_cast<const KVRL_CMP_ITAV *>(KOVREL_sk_get(itavs, i)));
        if (copy == nullptr || kvrl_cmp_hdr_add0_generalInfo(hdr, copy) == 0) {
            KVRL_CMP_ITAV_free(copy);
            return 0;
        }
    }
    return 1;
}

int kvrl_cmp_hdr_request_implicitConfirm(KVRL_CMP_PKIHEADER *hdr) {
    // The general-info table gives implicitConfirm an ASN.1 NULL as its value.
    KVRL_CMP_ITAV *itav = KVRL_CMP_ITAV_new();
    if (itav == nullptr) {
        return 0;
    }
    itav->infoType = OBJ_nid2obj(NID_id_it_implicitConfirm);
    if ((itav->infoValue.implicitConfirm = ASN1_NULL_new()) == nullptr ||
        kvrl_cmp_hdr_add0_generalInfo(hdr, itav) == 0) {
        KVRL_CMP_ITAV_free(itav);
        return 0;
    }
    return 1;
}

int kvrl_cmp_hdr_grants_implicitConfirm(const KVRL_CMP_PKIHEADER *hdr) {
    if (hdr == nullptr) {
        return 0;
    }
    for (int i = 0; i < KOVREL_sk_count(hdr->generalInfo); i++) {
        const auto *itav = static_cast<const KVRL_CMP_ITAV *>(KOVREL_sk_get(hdr->generalInfo, i));
        if (OBJ_obj2nid(KVRL_CMP_ITAV_get0_type(itav)) == NID_id_it_implicitConfirm) {
            return 1;
        }
    }
    return 0;
}

int kvrl_cmp_hdr_set_transactionID(KVRL_CMP_CTX *ctx, KVRL_CMP_PKIHEADER *hdr) {
    if (ctx == nullptr || hdr == nullptr) {
        return 0;
    }
    if (ctx->transactionID == nullptr) {
        if (set_random(&ctx->transactionID, ctx, kNonceLen) == 0) {
            return 0;
        }
        char *hex = kvrl_cmp_hex_of(ctx->transactionID);
        KVRL_CMP_LOG(DEBUG, ctx, "Starting new transaction with ID=%s", hex != nullptr ? hex : "?");
        KVRL_FREE(hex);
    }
    return kvrl_cmp_asn1_octet_string_set1(&hdr->transactionID, ctx->transactionID);
}

int kvrl_cmp_hdr_fill(KVRL_CMP_CTX *ctx, KVRL_CMP_PKIHEADER *hdr) {
    if (ctx == nullptr || hdr == nullptr) {
        return 0;
    }
    if (kvrl_cmp_hdr_put_pvno(hdr, 2) == 0 || kvrl_cmp_hdr_put1_sender(hdr, sender_name(ctx)) == 0 ||
        kvrl_cmp_hdr_put1_recipient(hdr, recipient_name(ctx)) == 0 || kvrl_cmp_hdr_stamp_messageTime(hdr) == 0) {
        return 0;
    }
    if (ctx->recipNonce != nullptr && kvrl_cmp_asn1_octet_string_set1(&hdr->recipNonce, ctx->recipNonce) == 0) {
        return 0;
    }
    if (kvrl_cmp_hdr_set_transactionID(ctx, hdr) == 0 || set_random(&hdr->senderNonce, ctx, kNonceLen) == 0) {
        return 0;
    }
    return KVRL_CMP_CTX_set1_senderNonce(ctx, hdr->senderNonce);
}

ASN1_OCTET_STRING *KVRL_CMP_HDR_get0_transactionID(const KVRL_CMP_PKIHEADER *hdr) {
    if (hdr == nullptr) {
        KVRL_RAISE(ERR_LIB_CMP, CMP_R_NULL_ARGUMENT);
        return nullptr;
    }
    return hdr->transactionID;
}

ASN1_OCTET_STRING *KVRL_CMP_HDR_get0_recipNonce(const KVRL_CMP_PKIHEADER *hdr) {
    if (hdr == nullptr) {
        KVRL_RAISE(ERR_LIB_CMP, CMP_R_NULL_ARGUMENT);
        return nullptr;
    }
    return hdr->recipNonce;
}

KOVREL_SK *KVRL_CMP_HDR_get0_geninfo_ITAVs(const KVRL_CMP_PKIHEADER *hdr) {
    if (hdr == nullptr) {
        KVRL_RAISE(ERR_LIB_CMP, CMP_R_NULL_ARGUMENT);
        return nullptr;
    }
    return hdr->generalInfo;
}

}  // extern "C"
