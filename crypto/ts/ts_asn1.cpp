// The time-stamp records (RFC 3161 sections 2.4.1, 2.4.2) as codec items,
// the response's callback that decodes the token's TSTInfo, the BIO forms
// and the TSTInfo of a token.
#include "internal/ts.h"

#include <kovrel/asn1.h>
#include <kovrel/err.h>
#include <kovrel/objects.h>
#include <kovrel/pkcs7.h>
#include <kovrel/x509.h>
#include <kovrel/x509v3.h>

#include "internal/asn1_item.h"
#include "internal/err.h"
#include "internal/pkcs7.h"

#include <cstddef>

namespace {

namespace tpl = kvrl::asn1::tpl;

// MessageImprint ::= SEQUENCE { hashAlgorithm AlgorithmIdentifier, hashedMessage OCTET STRING }
constexpr ASN1_TEMPLATE kMsgImprintFields[] = {
    KVRL_ASN1_FIELD(TS_MSG_IMPRINT, hash_algo, X509_ALGOR),
    KVRL_ASN1_FIELD(TS_MSG_IMPRINT, hashed_msg, ASN1_OCTET_STRING),
};
// Field order in the template is the order on the wire, while the size is that of the C structure
// the codec fills. The request and the TSTInfo both embed this item under its exported name.
constexpr ASN1_ITEM kMsgImprint = tpl::sequence(kMsgImprintFields, sizeof(TS_MSG_IMPRINT), "TS_MSG_IMPRINT");

// TimeStampReq ::= SEQUENCE { version INTEGER, messageImprint MessageImprint,
//     reqPolicy TSAPolicyId OPTIONAL, nonce INTEGER OPTIONAL,
//     certReq BOOLEAN DEFAULT FALSE, extensions [0] IMPLICIT Extensions OPTIONAL }
constexpr ASN1_TEMPLATE kReqFields[] = {
    KVRL_ASN1_FIELD(TS_REQ, version, ASN1_INTEGER),
    KVRL_ASN1_FIELD(TS_REQ, msg_imprint, TS_MSG_IMPRINT),
    tpl::optional(KVRL_ASN1_FIELD(TS_REQ, policy_id, ASN1_OBJECT)),
    tpl::optional(KVRL_ASN1_FIELD(TS_REQ, nonce, ASN1_INTEGER)),
    tpl::optional(KVRL_ASN1_FIELD(TS_REQ, cert_req, ASN1_FBOOLEAN)),
    tpl::optional(tpl::implicit_tag(0, tpl::seq_of(KVRL_ASN1_FIELD(TS_REQ, extensions, X509_EXTENSION)))),
};
// Being optional with a false default, cert_req is left out of the encoding when false. The
// implicit [0] replaces the SEQUENCE tag of the extensions, so their list starts with byte A0
// instead of 30.
constexpr ASN1_ITEM kReq = tpl::sequence(kReqFields, sizeof(TS_REQ), "TS_REQ");

// Accuracy ::= SEQUENCE { seconds INTEGER OPTIONAL, millis [0] INTEGER (1..999) OPTIONAL,
//     micros [1] INTEGER (1..999) OPTIONAL }
constexpr ASN1_TEMPLATE kAccuracyFields[] = {
    tpl::optional(KVRL_ASN1_FIELD(TS_ACCURACY, seconds, ASN1_INTEGER)),
    tpl::optional(tpl::implicit_tag(0, KVRL_ASN1_FIELD(TS_ACCURACY, millis, ASN1_INTEGER))),
    tpl::optional(tpl::implicit_tag(1, KVRL_ASN1_FIELD(TS_ACCURACY, micros, ASN1_INTEGER))),
};
// Three optional INTEGERs in a row could not be told apart by type, hence the tags on the last
// two. One second and 500 millis encode as 30 07 02 01 01 80 02 01 F4.
constexpr ASN1_ITEM kAccuracy = tpl::sequence(kAccuracyFields, sizeof(TS_ACCURACY), "TS_ACCURACY");

// TSTInfo ::= SEQUENCE { version INTEGER, policy TSAPolicyId, messageImprint MessageImprint,
//     serialNumber INTEGER, genTime GeneralizedTime, accuracy Accuracy OPTIONAL,
//     ordering BOOLEAN DEFAULT FALSE, nonce INTEGER OPTIONAL, tsa [0] GeneralName OPTIONAL,
//     extensions [1] IMPLICIT Extensions OPTIONAL }
constexpr ASN1_TEMPLATE kTstInfoFields[] = {
    KVRL_ASN1_FIELD(TS_TST_INFO, version, ASN1_INTEGER),
    KVRL_ASN1_FIELD(TS_TST_INFO, policy_id, ASN1_OBJECT),
    KVRL_ASN1_FIELD(TS_TST_INFO, msg_imprint, TS_MSG_IMPRINT),
    KVRL_ASN1_FIELD(TS_TST_INFO, serial, ASN1_INTEGER),
    KVRL_ASN1_FIELD(TS_TST_INFO, time, ASN1_GENERALIZEDTIME),
    tpl::optional(KVRL_ASN1_FIELD(TS_TST_INFO, accuracy, TS_ACCURACY)),
    tpl::optional(KVRL_ASN1_FIELD(TS_TST_INFO, ordering, ASN1_FBOOLEAN)),
    tpl::optional(KVRL_ASN1_FIELD(TS_TST_INFO, nonce, ASN1_INTEGER)),
    tpl::optional(tpl::explicit_tag(0, KVRL_ASN1_FIELD(TS_TST_INFO, tsa, GENERAL_NAME))),
    tpl::optional(tpl::implicit_tag(1, tpl::seq_of(KVRL_ASN1_FIELD(TS_TST_INFO, extensions, X509_EXTENSION)))),
};
// GeneralName is a CHOICE, whose own tag says which alternative is present, so tsa needs an
// explicit [0] wrapped around it. The extensions can take an implicit [1], since their type is
// already known.
constexpr ASN1_ITEM kTstInfo = tpl::sequence(kTstInfoFields, sizeof(TS_TST_INFO), "TS_TST_INFO");

// PKIStatusInfo ::= SEQUENCE { status PKIStatus, statusString PKIFreeText OPTIONAL,
//     failInfo PKIFailureInfo OPTIONAL }
constexpr ASN1_TEMPLATE kStatusInfoFields[] = {
    KVRL_ASN1_FIELD(TS_STATUS_INFO, status, ASN1_INTEGER),
    tpl::optional(tpl::seq_of(KVRL_ASN1_FIELD(TS_STATUS_INFO, text, ASN1_UTF8STRING))),
    tpl::optional(KVRL_ASN1_FIELD(TS_STATUS_INFO, failure_info, ASN1_BIT_STRING)),
};
constexpr ASN1_ITEM kStatusInfo = tpl::sequence(kStatusInfoFields, sizeof(TS_STATUS_INFO), "TS_STATUS_INFO");

// A decoded response holds the TSTInfo of its token, and its token must
// fit its status (RFC 3161 section 2.4.2: a token is present exactly when
// the status is granted or grantedWithMods).
int ts_resp_set_tst_info(TS_RESP *a) {
    // The status field is mandatory in the template, so after a successful decode both pointers
    // are set. A rejection, say status 2, without a token passes with no TSTInfo; status 0 without
    // one fails.
    const long status = ASN1_INTEGER_get(a->status_info->status);
    if (a->token != nullptr) {
        if (status != TS_STATUS_GRANTED && status != TS_STATUS_GRANTED_WITH_MODS) {
            KVRL_RAISE(ERR_LIB_TS, TS_R_TOKEN_PRESENT);
            return 0;
        }
        // Whatever TSTInfo was held is released first, and the pointer is overwritten at once with
        // the new one or null, so the free callback cannot release the old one again.
        TS_TST_INFO_free(a->tst_info);
        a->tst_info = PKCS7_to_TS_TST_INFO(a->token);
        if (a->tst_info == nullptr) {
            KVRL_RAISE(ERR_LIB_TS, TS_R_PKCS7_TO_TS_TST_INFO_FAILED);
            return 0;
        }
    } else if (status == TS_STATUS_GRANTED || status == TS_STATUS_GRANTED_WITH_MODS) {
        KVRL_RAISE(ERR_LIB_TS, TS_R_TOKEN_NOT_PRESENT);
        return 0;
    }
    return 1;
}

// Codec hook for the one member that kRespFields does not list. As the codec knows nothing of
// tst_info, this callback has to clear, fill and free it. Returning 0 makes the running operation
// fail, which is how a mismatch of status and token rejects a whole response.
int resp_cb(int op, ASN1_VALUE **pval, const ASN1_ITEM *, void *) {
    auto *resp = reinterpret_cast<TS_RESP *>(*pval);
    switch (op) {
    case ASN1_OP_NEW_POST:
        resp->tst_info = nullptr;
        return 1;
    case ASN1_OP_FREE_POST:
        TS_TST_INFO_free(resp->tst_info);
        resp->tst_info = nullptr;
        return 1;
    // Runs after the fields are decoded, because it needs both the status and the token.
    case ASN1_OP_D2I_POST:
        return ts_resp_set_tst_info(resp);
    default:
        return 1;
    }
}

constexpr ASN1_AUX kRespAux = {nullptr, 0, 0, 0, resp_cb, 0, nullptr};

// TimeStampResp ::= SEQUENCE { status PKIStatusInfo, timeStampToken TimeStampToken OPTIONAL }
constexpr ASN1_TEMPLATE kRespFields[] = {
    KVRL_ASN1_FIELD(TS_RESP, status_info, TS_STATUS_INFO),
    tpl::optional(KVRL_ASN1_FIELD(TS_RESP, token, PKCS7)),
};
constexpr ASN1_ITEM kResp = tpl::sequence(kRespFields, sizeof(TS_RESP), "TS_RESP", &kRespAux);

// Copies by encoding the structure and decoding the result, so the copy shares no memory with its
// source and the caller owns it.
template <class T>
T *dup_of(const ASN1_ITEM *it, const T *a) {
    return static_cast<T *>(ASN1_item_dup(it, a));
}

}  // namespace

KVRL_ASN1_HANDED_ITEM_EXPORT(TS_MSG_IMPRINT, kMsgImprint)
KVRL_ASN1_FUNCTIONS(TS_MSG_IMPRINT, TS_MSG_IMPRINT)
KVRL_ASN1_HANDED_ITEM_EXPORT(TS_REQ, kReq)
KVRL_ASN1_FUNCTIONS(TS_REQ, TS_REQ)
KVRL_ASN1_HANDED_ITEM_EXPORT(TS_ACCURACY, kAccuracy)
KVRL_ASN1_FUNCTIONS(TS_ACCURACY, TS_ACCURACY)
KVRL_ASN1_HANDED_ITEM_EXPORT(TS_TST_INFO, kTstInfo)
KVRL_ASN1_FUNCTIONS(TS_TST_INFO, TS_TST_INFO)
KVRL_ASN1_HANDED_ITEM_EXPORT(TS_STATUS_INFO, kStatusInfo)
KVRL_ASN1_FUNCTIONS(TS_STATUS_INFO, TS_STATUS_INFO)
KVRL_ASN1_HANDED_ITEM_EXPORT(TS_RESP, kResp, kRespAux)
KVRL_ASN1_FUNCTIONS(TS_RESP, TS_RESP)

extern "C" {

TS_MSG_IMPRINT *TS_MSG_IMPRINT_dup(const TS_MSG_IMPRINT *a) { return dup_of(TS_MSG_IMPRINT_it(), a); }
TS_REQ *TS_REQ_dup(const TS_REQ *a) { return dup_of(TS_REQ_it(), a); }
TS_ACCURACY *TS_ACCURACY_dup(const TS_ACCURACY *a) { return dup_of(TS_ACCURACY_it(), a); }
TS_TST_INFO *TS_TST_INFO_dup(const TS_TST_INFO *a) { return dup_of(TS_TST_INFO_it(), a); }
TS_STATUS_INFO *TS_STATUS_INFO_dup(const TS_STATUS_INFO *a) { return dup_of(TS_STATUS_INFO_it(), a); }
// tst_info is not part of the encoding; the copy gets its own when the decode callback unpacks the
// copied token. A response whose token does not fit its status therefore cannot be duplicated.
TS_RESP *TS_RESP_dup(const TS_RESP *a) { return dup_of(TS_RESP_it(), a); }

TS_MSG_IMPRINT *d2i_TS_MSG_IMPRINT_bio(BIO *bio, TS_MSG_IMPRINT **a) {
    return static_cast<TS_MSG_IMPRINT *>(ASN1_item_d2i_bio(TS_MSG_IMPRINT_it(), bio, a));
}
int i2d_TS_MSG_IMPRINT_bio(BIO *bio, const TS_MSG_IMPRINT *a) {
    // The codec's result is reduced to 1 for success and 0 for failure, as in the other BIO
    // writers here.
    return ASN1_item_i2d_bio(TS_MSG_IMPRINT_it(), bio, a) > 0 ? 1 : 0;
}
TS_REQ *d2i_TS_REQ_bio(BIO *bio, TS_REQ **a) { return static_cast<TS_REQ *>(ASN1_item_d2i_bio(TS_REQ_it(), bio, a)); }
int i2d_TS_REQ_bio(BIO *bio, const TS_REQ *a) { return ASN1_item_i2d_bio(TS_REQ_it(), bio, a) > 0 ? 1 : 0; }
TS_TST_INFO *d2i_TS_TST_INFO_bio(BIO *bio, TS_TST_INFO **a) {
    return static_cast<TS_TST_INFO *>(ASN1_item_d2i_bio(TS_TST_INFO_it(), bio, a));
}
int i2d_TS_TST_INFO_bio(BIO *bio, const TS_TST_INFO *a) {
    return ASN1_item_i2d_bio(TS_TST_INFO_it(), bio, a) > 0 ? 1 : 0;
}
// Decoding goes through resp_cb, so a response returned from here has already passed the status
// and token check.
TS_RESP *d2i_TS_RESP_bio(BIO *bio, TS_RESP **a) {
    return static_cast<TS_RESP *>(ASN1_item_d2i_bio(TS_RESP_it(), bio, a));
}
int i2d_TS_RESP_bio(BIO *bio, const TS_RESP *a) { return ASN1_item_i2d_bio(TS_RESP_it(), bio, a) > 0 ? 1 : 0; }

// A time-stamp token is signed data encapsulating a DER TSTInfo (RFC 3161
// section 2.4.2).
TS_TST_INFO *PKCS7_to_TS_TST_INFO(PKCS7 *token) {
    // The type is tested before d.sign is read because d is a union: for another type the same
    // bytes would be a different pointer.
    if (token == nullptr || kvrl::pkcs7::type_nid(token) != NID_pkcs7_signedData || token->d.sign == nullptr) {
        KVRL_RAISE(ERR_LIB_TS, TS_R_BAD_PKCS7_TYPE);
        return nullptr;
    }
    const PKCS7 *enveloped = token->d.sign->contents;
    // A detached signature names its content type but carries no content. Testing d.ptr covers
    // whichever union member is in use.
    if (enveloped == nullptr || enveloped->d.ptr == nullptr) {
        KVRL_RAISE(ERR_LIB_TS, TS_R_DETACHED_CONTENT);
        return nullptr;
    }
    if (kvrl::pkcs7::type_nid(enveloped) != NID_id_smime_ct_TSTInfo) {
        KVRL_RAISE(ERR_LIB_TS, TS_R_BAD_PKCS7_TYPE);
        return nullptr;
    }
    // The TSTInfo type is not one of PKCS7's own content types, so its content is held as a
    // generic ASN1_TYPE.
    const ASN1_TYPE *any = enveloped->d.other;
    // The value is a union as well, so its tag must be known to be OCTET STRING before
    // octet_string is followed.
    if (ASN1_TYPE_get(any) != V_ASN1_OCTET_STRING || any->value.octet_string == nullptr ||
        any->value.octet_string->length < 0) {
        KVRL_RAISE(ERR_LIB_TS, TS_R_BAD_TYPE);
        return nullptr;
    }
    const unsigned char *p = any->value.octet_string->data;
    // The decoder advances the pointer it is given, so it gets the local p and the token's own
    // data pointer stays put. Null as first argument asks for a new structure, which the caller
    // must free; it is null if the bytes do not decode.
    return d2i_TS_TST_INFO(nullptr, &p, any->value.octet_string->length);
}

}  // extern "C"
