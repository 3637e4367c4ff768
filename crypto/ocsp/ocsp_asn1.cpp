// The OCSP types as ASN.1 templates (RFC 6960 section 4 and Appendix B.1,
// the 1988 module with explicit tags).
#include "internal/ocsp.h"

#include <kovrel/asn1.h>
#include <kovrel/x509.h>
#include <kovrel/x509v3.h>

#include "internal/asn1_item.h"

#include <cstddef>

namespace {

namespace tpl = kvrl::asn1::tpl;

// CertID ::= SEQUENCE { hashAlgorithm AlgorithmIdentifier, issuerNameHash OCTET STRING,
//     issuerKeyHash OCTET STRING, serialNumber CertificateSerialNumber }
constexpr ASN1_TEMPLATE kCertIdFields[] = {
    tpl::embed(KVRL_ASN1_FIELD(OCSP_CERTID, hashAlgorithm, X509_ALGOR)),
    tpl::embed(KVRL_ASN1_FIELD(OCSP_CERTID, issuerNameHash, ASN1_OCTET_STRING)),
    tpl::embed(KVRL_ASN1_FIELD(OCSP_CERTID, issuerKeyHash, ASN1_OCTET_STRING)),
    tpl::embed(KVRL_ASN1_FIELD(OCSP_CERTID, serialNumber, ASN1_INTEGER)),
};
constexpr ASN1_ITEM kCertId = tpl::sequence(kCertIdFields, sizeof(OCSP_CERTID), "OCSP_CERTID");

// Request ::= SEQUENCE { reqCert CertID, singleRequestExtensions [0] EXPLICIT Extensions OPTIONAL }
constexpr ASN1_TEMPLATE kOneReqFields[] = {
    KVRL_ASN1_FIELD(OCSP_ONEREQ, reqCert, OCSP_CERTID),
    tpl::optional(
        tpl::explicit_tag(0, tpl::seq_of(KVRL_ASN1_FIELD(OCSP_ONEREQ, singleRequestExtensions, X509_EXTENSION)))),
};
constexpr ASN1_ITEM kOneReq = tpl::sequence(kOneReqFields, sizeof(OCSP_ONEREQ), "OCSP_ONEREQ");

// TBSRequest ::= SEQUENCE { version [0] EXPLICIT Version DEFAULT v1, requestorName [1] EXPLICIT
//     GeneralName OPTIONAL, requestList SEQUENCE OF Request, requestExtensions [2] EXPLICIT Extensions OPTIONAL }
constexpr ASN1_TEMPLATE kReqInfoFields[] = {
    tpl::optional(tpl::explicit_tag(0, KVRL_ASN1_FIELD(OCSP_REQINFO, version, ASN1_INTEGER))),
    tpl::optional(tpl::explicit_tag(1, KVRL_ASN1_FIELD(OCSP_REQINFO, requestorName, GENERAL_NAME))),
    tpl::seq_of(KVRL_ASN1_FIELD(OCSP_REQINFO, requestList, OCSP_ONEREQ)),
    tpl::optional(tpl::explicit_tag(2, tpl::seq_of(KVRL_ASN1_FIELD(OCSP_REQINFO, requestExtensions, X509_EXTENSION)))),
};
constexpr ASN1_ITEM kReqInfo = tpl::sequence(kReqInfoFields, sizeof(OCSP_REQINFO), "OCSP_REQINFO");

// Signature ::= SEQUENCE { signatureAlgorithm AlgorithmIdentifier, signature BIT STRING,
//     certs [0] EXPLICIT SEQUENCE OF Certificate OPTIONAL }
constexpr ASN1_TEMPLATE kSignatureFields[] = {
    tpl::embed(KVRL_ASN1_FIELD(OCSP_SIGNATURE, signatureAlgorithm, X509_ALGOR)),
    KVRL_ASN1_FIELD(OCSP_SIGNATURE, signature, ASN1_BIT_STRING),
    tpl::optional(tpl::explicit_tag(0, tpl::seq_of(KVRL_ASN1_FIELD(OCSP_SIGNATURE, certs, X509)))),
};
constexpr ASN1_ITEM kSignature = tpl::sequence(kSignatureFields, sizeof(OCSP_SIGNATURE), "OCSP_SIGNATURE");

// OCSPRequest ::= SEQUENCE { tbsRequest TBSRequest, optionalSignature [0] EXPLICIT Signature OPTIONAL }
constexpr ASN1_TEMPLATE kRequestFields[] = {
    tpl::embed(KVRL_ASN1_FIELD(OCSP_REQUEST, tbsRequest, OCSP_REQINFO)),
    tpl::optional(tpl::explicit_tag(0, KVRL_ASN1_FIELD(OCSP_REQUEST, optionalSignature, OCSP_SIGNATURE))),
};
constexpr ASN1_ITEM kRequest = tpl::sequence(kRequestFields, sizeof(OCSP_REQUEST), "OCSP_REQUEST");

// ResponseBytes ::= SEQUENCE { responseType OBJECT IDENTIFIER, response OCTET STRING }
constexpr ASN1_TEMPLATE kRespBytesFields[] = {
    KVRL_ASN1_FIELD(OCSP_RESPBYTES, responseType, ASN1_OBJECT),
    KVRL_ASN1_FIELD(OCSP_RESPBYTES, response, ASN1_OCTET_STRING),
};
constexpr ASN1_ITEM kRespBytes = tpl::sequence(kRespBytesFields, sizeof(OCSP_RESPBYTES), "OCSP_RESPBYTES");

// OCSPResponse ::= SEQUENCE { responseStatus OCSPResponseStatus, responseBytes [0] EXPLICIT ResponseBytes OPTIONAL }
constexpr ASN1_TEMPLATE kResponseFields[] = {
    KVRL_ASN1_FIELD(OCSP_RESPONSE, responseStatus, ASN1_ENUMERATED),
    tpl::optional(tpl::explicit_tag(0, KVRL_ASN1_FIELD(OCSP_RESPONSE, responseBytes, OCSP_RESPBYTES))),
};
constexpr ASN1_ITEM kResponse = tpl::sequence(kResponseFields, sizeof(OCSP_RESPONSE), "OCSP_RESPONSE");

// ResponderID ::= CHOICE { byName [1] Name, byKey [2] KeyHash }: the kinds
// follow the order of the alternatives.
constexpr ASN1_TEMPLATE kRespIdFields[] = {
    tpl::explicit_tag(1, KVRL_ASN1_FIELD(OCSP_RESPID, value.byName, X509_NAME)),
    tpl::explicit_tag(2, KVRL_ASN1_FIELD(OCSP_RESPID, value.byKey, ASN1_OCTET_STRING)),
};
constexpr ASN1_ITEM kRespId =
    tpl::choice(kRespIdFields, offsetof(OCSP_RESPID, type), sizeof(OCSP_RESPID), "OCSP_RESPID");

// RevokedInfo ::= SEQUENCE { revocationTime GeneralizedTime, revocationReason [0] EXPLICIT CRLReason OPTIONAL }
constexpr ASN1_TEMPLATE kRevokedInfoFields[] = {
    KVRL_ASN1_FIELD(OCSP_REVOKEDINFO, revocationTime, ASN1_GENERALIZEDTIME),
    tpl::optional(tpl::explicit_tag(0, KVRL_ASN1_FIELD(OCSP_REVOKEDINFO, revocationReason, ASN1_ENUMERATED))),
};
constexpr ASN1_ITEM kRevokedInfo = tpl::sequence(kRevokedInfoFields, sizeof(OCSP_REVOKEDINFO), "OCSP_REVOKEDINFO");

// CertStatus ::= CHOICE { good [0] IMPLICIT NULL, revoked [1] IMPLICIT RevokedInfo, unknown [2] IMPLICIT NULL }
constexpr ASN1_TEMPLATE kCertStatusFields[] = {
    tpl::implicit_tag(0, KVRL_ASN1_FIELD(OCSP_CERTSTATUS, value.good, ASN1_NULL)),
    tpl::implicit_tag(1, KVRL_ASN1_FIELD(OCSP_CERTSTATUS, value.revoked, OCSP_REVOKEDINFO)),
    tpl::implicit_tag(2, KVRL_ASN1_FIELD(OCSP_CERTSTATUS, value.unknown, ASN1_NULL)),
};
constexpr ASN1_ITEM kCertStatus =
    tpl::choice(kCertStatusFields, offsetof(OCSP_CERTSTATUS, type), sizeof(OCSP_CERTSTATUS), "OCSP_CERTSTATUS");

// SingleResponse ::= SEQUENCE { certID CertID, certStatus CertStatus, thisUpdate GeneralizedTime,
//     nextUpdate [0] EXPLICIT GeneralizedTime OPTIONAL, singleExtensions [1] EXPLICIT Extensions OPTIONAL }
constexpr ASN1_TEMPLATE kSingleRespFields[] = {
    KVRL_ASN1_FIELD(OCSP_SINGLERESP, certId, OCSP_CERTID),
    KVRL_ASN1_FIELD(OCSP_SINGLERESP, certStatus, OCSP_CERTSTATUS),
    KVRL_ASN1_FIELD(OCSP_SINGLERESP, thisUpdate, ASN1_GENERALIZEDTIME),
    tpl::optional(tpl::explicit_tag(0, KVRL_ASN1_FIELD(OCSP_SINGLERESP, nextUpdate, ASN1_GENERALIZEDTIME))),
    tpl::optional(
        tpl::explicit_tag(1, tpl::seq_of(KVRL_ASN1_FIELD(OCSP_SINGLERESP, singleExtensions, X509_EXTENSION)))),
};
constexpr ASN1_ITEM kSingleResp = tpl::sequence(kSingleRespFields, sizeof(OCSP_SINGLERESP), "OCSP_SINGLERESP");

// ResponseData ::= SEQUENCE { version [0] EXPLICIT Version DEFAULT v1, responderID ResponderID,
//     producedAt GeneralizedTime, responses SEQUENCE OF SingleResponse,
//     responseExtensions [1] EXPLICIT Extensions OPTIONAL }
constexpr ASN1_TEMPLATE kRespDataFields[] = {
    tpl::optional(tpl::explicit_tag(0, KVRL_ASN1_FIELD(OCSP_RESPDATA, version, ASN1_INTEGER))),
    tpl::embed(KVRL_ASN1_FIELD(OCSP_RESPDATA, responderId, OCSP_RESPID)),
    KVRL_ASN1_FIELD(OCSP_RESPDATA, producedAt, ASN1_GENERALIZEDTIME),
    tpl::seq_of(KVRL_ASN1_FIELD(OCSP_RESPDATA, responses, OCSP_SINGLERESP)),
    tpl::optional(
        tpl::explicit_tag(1, tpl::seq_of(KVRL_ASN1_FIELD(OCSP_RESPDATA, responseExtensions, X509_EXTENSION)))),
};
// Each decoded single response learns whose kept encoding a change to it
// must mark stale.
int respdata_cb(int op, ASN1_VALUE **pval, const ASN1_ITEM *, void *) {
    if (op == ASN1_OP_D2I_POST) {
        auto *rd = reinterpret_cast<OCSP_RESPDATA *>(*pval);
        for (int i = 0; i < KOVREL_sk_count(rd->responses); ++i) {
            static_cast<OCSP_SINGLERESP *>(KOVREL_sk_get(rd->responses, i))->holder_enc = &rd->enc;
        }
    }
    return 1;
}
constexpr ASN1_AUX kRespDataAux = {
    nullptr, ASN1_AFLG_ENCODING, 0, 0, respdata_cb, static_cast<int32_t>(offsetof(OCSP_RESPDATA, enc)), nullptr};
constexpr ASN1_ITEM kRespData = tpl::sequence(kRespDataFields, sizeof(OCSP_RESPDATA), "OCSP_RESPDATA", &kRespDataAux);

// BasicOCSPResponse ::= SEQUENCE { tbsResponseData ResponseData, signatureAlgorithm AlgorithmIdentifier,
//     signature BIT STRING, certs [0] EXPLICIT SEQUENCE OF Certificate OPTIONAL }
constexpr ASN1_TEMPLATE kBasicRespFields[] = {
    tpl::embed(KVRL_ASN1_FIELD(OCSP_BASICRESP, tbsResponseData, OCSP_RESPDATA)),
    tpl::embed(KVRL_ASN1_FIELD(OCSP_BASICRESP, signatureAlgorithm, X509_ALGOR)),
    KVRL_ASN1_FIELD(OCSP_BASICRESP, signature, ASN1_BIT_STRING),
    tpl::optional(tpl::explicit_tag(0, tpl::seq_of(KVRL_ASN1_FIELD(OCSP_BASICRESP, certs, X509)))),
};
constexpr ASN1_ITEM kBasicResp = tpl::sequence(kBasicRespFields, sizeof(OCSP_BASICRESP), "OCSP_BASICRESP");

// CrlID ::= SEQUENCE { crlUrl [0] EXPLICIT IA5String OPTIONAL, crlNum [1] EXPLICIT INTEGER OPTIONAL,
//     crlTime [2] EXPLICIT GeneralizedTime OPTIONAL }
constexpr ASN1_TEMPLATE kCrlIdFields[] = {
    tpl::optional(tpl::explicit_tag(0, KVRL_ASN1_FIELD(OCSP_CRLID, crlUrl, ASN1_IA5STRING))),
    tpl::optional(tpl::explicit_tag(1, KVRL_ASN1_FIELD(OCSP_CRLID, crlNum, ASN1_INTEGER))),
    tpl::optional(tpl::explicit_tag(2, KVRL_ASN1_FIELD(OCSP_CRLID, crlTime, ASN1_GENERALIZEDTIME))),
};
constexpr ASN1_ITEM kCrlId = tpl::sequence(kCrlIdFields, sizeof(OCSP_CRLID), "OCSP_CRLID");

// ServiceLocator ::= SEQUENCE { issuer Name, locator AuthorityInfoAccessSyntax OPTIONAL }
constexpr ASN1_TEMPLATE kServiceLocFields[] = {
    KVRL_ASN1_FIELD(OCSP_SERVICELOC, issuer, X509_NAME),
    tpl::optional(tpl::seq_of(KVRL_ASN1_FIELD(OCSP_SERVICELOC, locator, ACCESS_DESCRIPTION))),
};
constexpr ASN1_ITEM kServiceLoc = tpl::sequence(kServiceLocFields, sizeof(OCSP_SERVICELOC), "OCSP_SERVICELOC");

}  // namespace

KVRL_ASN1_HANDED_ITEM_EXPORT(OCSP_CERTID, kCertId)
KVRL_ASN1_FUNCTIONS(OCSP_CERTID, OCSP_CERTID)
KVRL_ASN1_HANDED_ITEM_EXPORT(OCSP_ONEREQ, kOneReq)
KVRL_ASN1_FUNCTIONS(OCSP_ONEREQ, OCSP_ONEREQ)
KVRL_ASN1_HANDED_ITEM_EXPORT(OCSP_REQINFO, kReqInfo)
KVRL_ASN1_FUNCTIONS(OCSP_REQINFO, OCSP_REQINFO)
KVRL_ASN1_HANDED_ITEM_EXPORT(OCSP_SIGNATURE, kSignature)
KVRL_ASN1_FUNCTIONS(OCSP_SIGNATURE, OCSP_SIGNATURE)
KVRL_ASN1_HANDED_ITEM_EXPORT(OCSP_REQUEST, kRequest)
KVRL_ASN1_FUNCTIONS(OCSP_REQUEST, OCSP_REQUEST)
KVRL_ASN1_HANDED_ITEM_EXPORT(OCSP_RESPBYTES, kRespBytes)
KVRL_ASN1_FUNCTIONS(OCSP_RESPBYTES, OCSP_RESPBYTES)
KVRL_ASN1_HANDED_ITEM_EXPORT(OCSP_RESPONSE, kResponse)
KVRL_ASN1_FUNCTIONS(OCSP_RESPONSE, OCSP_RESPONSE)
KVRL_ASN1_HANDED_ITEM_EXPORT(OCSP_RESPID, kRespId)
KVRL_ASN1_FUNCTIONS(OCSP_RESPID, OCSP_RESPID)
KVRL_ASN1_HANDED_ITEM_EXPORT(OCSP_REVOKEDINFO, kRevokedInfo)
KVRL_ASN1_FUNCTIONS(OCSP_REVOKEDINFO, OCSP_REVOKEDINFO)
KVRL_ASN1_HANDED_ITEM_EXPORT(OCSP_CERTSTATUS, kCertStatus)
KVRL_ASN1_FUNCTIONS(OCSP_CERTSTATUS, OCSP_CERTSTATUS)
KVRL_ASN1_HANDED_ITEM_EXPORT(OCSP_SINGLERESP, kSingleResp)
KVRL_ASN1_FUNCTIONS(OCSP_SINGLERESP, OCSP_SINGLERESP)
KVRL_ASN1_HANDED_ITEM_EXPORT(OCSP_RESPDATA, kRespData, kRespDataAux)
KVRL_ASN1_FUNCTIONS(OCSP_RESPDATA, OCSP_RESPDATA)
KVRL_ASN1_HANDED_ITEM_EXPORT(OCSP_BASICRESP, kBasicResp)
KVRL_ASN1_FUNCTIONS(OCSP_BASICRESP, OCSP_BASICRESP)
KVRL_ASN1_HANDED_ITEM_EXPORT(OCSP_CRLID, kCrlId)
KVRL_ASN1_FUNCTIONS(OCSP_CRLID, OCSP_CRLID)
KVRL_ASN1_HANDED_ITEM_EXPORT(OCSP_SERVICELOC, kServiceLoc)
KVRL_ASN1_FUNCTIONS(OCSP_SERVICELOC, OCSP_SERVICELOC)

extern "C" OCSP_CERTID *OCSP_CERTID_dup(const OCSP_CERTID *id) {
    return static_cast<OCSP_CERTID *>(ASN1_item_dup(OCSP_CERTID_it(), id));
}
