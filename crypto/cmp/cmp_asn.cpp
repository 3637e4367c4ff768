// The CMP records (RFC 4210 Appendix F, the explicitly tagged module, with
// the updates of RFC 9480 Appendix A) as codec items: the PKIMessage with
// its library context, the header, the body CHOICE, every body content,
// the general-info values and the CRL status records; and the reading of
// the INTEGERs that CMP uses as int.
#include "internal/cmp.h"

#include <kovrel/asn1.h>
#include <kovrel/err.h>
#include <kovrel/objects.h>
#include <kovrel/x509.h>
#include <kovrel/x509v3.h>

#include "internal/asn1_item.h"
#include "internal/err.h"
#include "internal/mem.h"

#include <climits>
#include <cstddef>
#include <iterator>

namespace {

namespace tpl = kvrl::asn1::tpl;

// ---- General-info values ---------------------------------------------------

// CAKeyUpdAnnContent ::= SEQUENCE { oldWithNew CMPCertificate, newWithOld CMPCertificate,
//     newWithNew CMPCertificate }
constexpr ASN1_TEMPLATE kCaKeyUpdAnnFields[] = {
    KVRL_ASN1_FIELD(KVRL_CMP_CAKEYUPDANNCONTENT, oldWithNew, X509),
    KVRL_ASN1_FIELD(KVRL_CMP_CAKEYUPDANNCONTENT, newWithOld, X509),
    KVRL_ASN1_FIELD(KVRL_CMP_CAKEYUPDANNCONTENT, newWithNew, X509),
};
constexpr ASN1_ITEM kCaKeyUpdAnn =
    tpl::sequence(kCaKeyUpdAnnFields, sizeof(KVRL_CMP_CAKEYUPDANNCONTENT), "KVRL_CMP_CAKEYUPDANNCONTENT");

// RootCaKeyUpdateContent ::= SEQUENCE { newWithNew CMPCertificate,
//     newWithOld [0] CMPCertificate OPTIONAL, oldWithNew [1] CMPCertificate OPTIONAL }
constexpr ASN1_TEMPLATE kRootCaKeyUpdateFields[] = {
    KVRL_ASN1_FIELD(KVRL_CMP_ROOTCAKEYUPDATE, newWithNew, X509),
    tpl::optional(tpl::explicit_tag(0, KVRL_ASN1_FIELD(KVRL_CMP_ROOTCAKEYUPDATE, newWithOld, X509))),
    tpl::optional(tpl::explicit_tag(1, KVRL_ASN1_FIELD(KVRL_CMP_ROOTCAKEYUPDATE, oldWithNew, X509))),
};
constexpr ASN1_ITEM kRootCaKeyUpdate =
    tpl::sequence(kRootCaKeyUpdateFields, sizeof(KVRL_CMP_ROOTCAKEYUPDATE), "KVRL_CMP_ROOTCAKEYUPDATE");

// CertReqTemplateContent ::= SEQUENCE { certTemplate CertTemplate, keySpec Controls OPTIONAL }
constexpr ASN1_TEMPLATE kCertReqTemplateFields[] = {
    KVRL_ASN1_FIELD(KVRL_CMP_CERTREQTEMPLATE, certTemplate, KVRL_CRMF_CERTTEMPLATE),
    tpl::optional(tpl::seq_of(KVRL_ASN1_FIELD(KVRL_CMP_CERTREQTEMPLATE, keySpec, KVRL_CRMF_ATTRIBUTETYPEANDVALUE))),
};
constexpr ASN1_ITEM kCertReqTemplate =
    tpl::sequence(kCertReqTemplateFields, sizeof(KVRL_CMP_CERTREQTEMPLATE), "KVRL_CMP_CERTREQTEMPLATE");

// Controls ::= SEQUENCE SIZE (1..MAX) OF AttributeTypeAndValue, naming the key to generate.
constexpr ASN1_TEMPLATE kAtavsTt = tpl::seq_of(tpl::field(0, "KVRL_CMP_ATAVS", KVRL_CRMF_ATTRIBUTETYPEANDVALUE_it));
constexpr ASN1_ITEM kAtavs = tpl::template_item(kAtavsTt, "KVRL_CMP_ATAVS");

// CRLSource ::= CHOICE { dpn [0] DistributionPointName, issuer [1] GeneralNames }
constexpr ASN1_TEMPLATE kCrlSourceFields[] = {
    tpl::explicit_tag(0, KVRL_ASN1_FIELD(KVRL_CMP_CRLSOURCE, value.dpn, DIST_POINT_NAME)),
    tpl::explicit_tag(1, tpl::seq_of(KVRL_ASN1_FIELD(KVRL_CMP_CRLSOURCE, value.issuer, GENERAL_NAME))),
};
constexpr ASN1_ITEM kCrlSource =
    tpl::choice(kCrlSourceFields, offsetof(KVRL_CMP_CRLSOURCE, type), sizeof(KVRL_CMP_CRLSOURCE), "KVRL_CMP_CRLSOURCE");

// CRLStatus ::= SEQUENCE { source CRLSource, thisUpdate Time OPTIONAL }
constexpr ASN1_TEMPLATE kCrlStatusFields[] = {
    KVRL_ASN1_FIELD(KVRL_CMP_CRLSTATUS, source, KVRL_CMP_CRLSOURCE),
    tpl::optional(KVRL_ASN1_FIELD(KVRL_CMP_CRLSTATUS, thisUpdate, ASN1_TIME)),
};
constexpr ASN1_ITEM kCrlStatus = tpl::sequence(kCrlStatusFields, sizeof(KVRL_CMP_CRLSTATUS), "KVRL_CMP_CRLSTATUS");

// InfoTypeAndValue ::= SEQUENCE { infoType OBJECT IDENTIFIER, infoValue ANY DEFINED BY infoType OPTIONAL }:
// the values of RFC 4210 section 5.3.19 and RFC 9480 section 2; every value
// may be absent (a request names only the type).
using Itav = KVRL_CMP_ITAV;
constexpr ASN1_TEMPLATE itav_value(ASN1_TEMPLATE t) { return tpl::optional(t); }
constexpr ASN1_ADB_TABLE kItavRows[] = {
    {NID_id_it_caProtEncCert, itav_value(KVRL_ASN1_FIELD(Itav, infoValue.caProtEncCert, X509))},
    {NID_id_it_signKeyPairTypes,
     itav_value(tpl::seq_of(KVRL_ASN1_FIELD(Itav, infoValue.signKeyPairTypes, X509_ALGOR)))},
    {NID_id_it_encKeyPairTypes, itav_value(tpl::seq_of(KVRL_ASN1_FIELD(Itav, infoValue.encKeyPairTypes, X509_ALGOR)))},
    {NID_id_it_preferredSymmAlg, itav_value(KVRL_ASN1_FIELD(Itav, infoValue.preferredSymmAlg, X509_ALGOR))},
    {NID_id_it_caKeyUpdateInfo,
     itav_value(KVRL_ASN1_FIELD(Itav, infoValue.caKeyUpdateInfo, KVRL_CMP_CAKEYUPDANNCONTENT))},
    {NID_id_it_currentCRL, itav_value(KVRL_ASN1_FIELD(Itav, infoValue.currentCRL, X509_CRL))},
    {NID_id_it_unsupportedOIDs, itav_value(tpl::seq_of(KVRL_ASN1_FIELD(Itav, infoValue.unsupportedOIDs, ASN1_OBJECT)))},
    {NID_id_it_keyPairParamReq, itav_value(KVRL_ASN1_FIELD(Itav, infoValue.keyPairParamReq, ASN1_OBJECT))},
    {NID_id_it_keyPairParamRep, itav_value(KVRL_ASN1_FIELD(Itav, infoValue.keyPairParamRep, X509_ALGOR))},
    {NID_id_it_revPassphrase, itav_value(KVRL_ASN1_FIELD(Itav, infoValue.revPassphrase, KVRL_CRMF_ENCRYPTEDVALUE))},
    {NID_id_it_implicitConfirm, itav_value(KVRL_ASN1_FIELD(Itav, infoValue.implicitConfirm, ASN1_NULL))},
    {NID_id_it_confirmWaitTime, itav_value(KVRL_ASN1_FIELD(Itav, infoValue.confirmWaitTime, ASN1_GENERALIZEDTIME))},
    {NID_id_it_origPKIMessage, itav_value(tpl::seq_of(KVRL_ASN1_FIELD(Itav, infoValue.origPKIMessage, KVRL_CMP_MSG)))},
    {NID_id_it_suppLangTags,
     itav_value(tpl::seq_of(KVRL_ASN1_FIELD(Itav, infoValue.suppLangTagsValue, ASN1_UTF8STRING)))},
    {NID_id_it_caCerts, itav_value(tpl::seq_of(KVRL_ASN1_FIELD(Itav, infoValue.caCerts, X509)))},
    {NID_id_it_rootCaCert, itav_value(KVRL_ASN1_FIELD(Itav, infoValue.rootCaCert, X509))},
    {NID_id_it_rootCaKeyUpdate, itav_value(KVRL_ASN1_FIELD(Itav, infoValue.rootCaKeyUpdate, KVRL_CMP_ROOTCAKEYUPDATE))},
    {NID_id_it_certReqTemplate, itav_value(KVRL_ASN1_FIELD(Itav, infoValue.certReqTemplate, KVRL_CMP_CERTREQTEMPLATE))},
    {NID_id_it_certProfile, itav_value(tpl::seq_of(KVRL_ASN1_FIELD(Itav, infoValue.certProfile, ASN1_UTF8STRING)))},
    {NID_id_it_crlStatusList,
     itav_value(tpl::seq_of(KVRL_ASN1_FIELD(Itav, infoValue.crlStatusList, KVRL_CMP_CRLSTATUS)))},
    {NID_id_it_crls, itav_value(tpl::seq_of(KVRL_ASN1_FIELD(Itav, infoValue.crls, X509_CRL)))},
};
constexpr ASN1_TEMPLATE kItavOther = tpl::optional(KVRL_ASN1_FIELD(Itav, infoValue.other, ASN1_ANY));
constexpr ASN1_ADB kItavAdb = {0,      offsetof(Itav, infoType), nullptr, kItavRows, std::size(kItavRows), &kItavOther,
                               nullptr};
const ASN1_ITEM *itav_adb() { return reinterpret_cast<const ASN1_ITEM *>(&kItavAdb); }
constexpr ASN1_TEMPLATE kItavFields[] = {
    KVRL_ASN1_FIELD(Itav, infoType, ASN1_OBJECT),
    {ASN1_TFLG_ADB_OID, -1, 0, "infoValue", itav_adb},
};
constexpr ASN1_ITEM kItav = tpl::sequence(kItavFields, sizeof(Itav), "KVRL_CMP_ITAV");

// ---- Status and header -----------------------------------------------------

// PKIStatusInfo ::= SEQUENCE { status PKIStatus, statusString PKIFreeText OPTIONAL,
//     failInfo PKIFailureInfo OPTIONAL }
constexpr ASN1_ITEM kPkiStatus = tpl::primitive(V_ASN1_INTEGER, "KVRL_CMP_PKISTATUS");
constexpr ASN1_TEMPLATE kPkisiFields[] = {
    KVRL_ASN1_FIELD(KVRL_CMP_PKISI, status, KVRL_CMP_PKISTATUS),
    tpl::optional(tpl::seq_of(KVRL_ASN1_FIELD(KVRL_CMP_PKISI, statusString, ASN1_UTF8STRING))),
    tpl::optional(KVRL_ASN1_FIELD(KVRL_CMP_PKISI, failInfo, ASN1_BIT_STRING)),
};
constexpr ASN1_ITEM kPkisi = tpl::sequence(kPkisiFields, sizeof(KVRL_CMP_PKISI), "KVRL_CMP_PKISI");

// PKIHeader ::= SEQUENCE { pvno INTEGER, sender GeneralName, recipient GeneralName,
//     messageTime [0] GeneralizedTime OPTIONAL, protectionAlg [1] AlgorithmIdentifier OPTIONAL,
//     senderKID [2] KeyIdentifier OPTIONAL, recipKID [3] KeyIdentifier OPTIONAL,
//     transactionID [4] OCTET STRING OPTIONAL, senderNonce [5] OCTET STRING OPTIONAL,
//     recipNonce [6] OCTET STRING OPTIONAL, freeText [7] PKIFreeText OPTIONAL,
//     generalInfo [8] SEQUENCE SIZE (1..MAX) OF InfoTypeAndValue OPTIONAL }
using Hdr = KVRL_CMP_PKIHEADER;
constexpr ASN1_TEMPLATE kHeaderFields[] = {
    KVRL_ASN1_FIELD(Hdr, pvno, ASN1_INTEGER),
    KVRL_ASN1_FIELD(Hdr, sender, GENERAL_NAME),
    KVRL_ASN1_FIELD(Hdr, recipient, GENERAL_NAME),
    tpl::optional(tpl::explicit_tag(0, KVRL_ASN1_FIELD(Hdr, messageTime, ASN1_GENERALIZEDTIME))),
    tpl::optional(tpl::explicit_tag(1, KVRL_ASN1_FIELD(Hdr, protectionAlg, X509_ALGOR))),
    tpl::optional(tpl::explicit_tag(2, KVRL_ASN1_FIELD(Hdr, senderKID, ASN1_OCTET_STRING))),
    tpl::optional(tpl::explicit_tag(3, KVRL_ASN1_FIELD(Hdr, recipKID, ASN1_OCTET_STRING))),
    tpl::optional(tpl::explicit_tag(4, KVRL_ASN1_FIELD(Hdr, transactionID, ASN1_OCTET_STRING))),
    tpl::optional(tpl::explicit_tag(5, KVRL_ASN1_FIELD(Hdr, senderNonce, ASN1_OCTET_STRING))),
    tpl::optional(tpl::explicit_tag(6, KVRL_ASN1_FIELD(Hdr, recipNonce, ASN1_OCTET_STRING))),
    tpl::optional(tpl::explicit_tag(7, tpl::seq_of(KVRL_ASN1_FIELD(Hdr, freeText, ASN1_UTF8STRING)))),
    tpl::optional(tpl::explicit_tag(8, tpl::seq_of(KVRL_ASN1_FIELD(Hdr, generalInfo, KVRL_CMP_ITAV)))),
};
constexpr ASN1_ITEM kHeader = tpl::sequence(kHeaderFields, sizeof(Hdr), "KVRL_CMP_PKIHEADER");

// ---- Body contents ---------------------------------------------------------

// CertOrEncCert ::= CHOICE { certificate [0] CMPCertificate, encryptedCert [1] EncryptedKey }
constexpr ASN1_TEMPLATE kCertOrEncCertFields[] = {
    tpl::explicit_tag(0, KVRL_ASN1_FIELD(KVRL_CMP_CERTORENCCERT, value.certificate, X509)),
    tpl::explicit_tag(1, KVRL_ASN1_FIELD(KVRL_CMP_CERTORENCCERT, value.encryptedCert, KVRL_CRMF_ENCRYPTEDKEY)),
};
constexpr ASN1_ITEM kCertOrEncCert = tpl::choice(kCertOrEncCertFields, offsetof(KVRL_CMP_CERTORENCCERT, type),
                                                 sizeof(KVRL_CMP_CERTORENCCERT), "KVRL_CMP_CERTORENCCERT");

// CertifiedKeyPair ::= SEQUENCE { certOrEncCert CertOrEncCert, privateKey [0] EncryptedKey OPTIONAL,
//     publicationInfo [1] PKIPublicationInfo OPTIONAL }
constexpr ASN1_TEMPLATE kCertifiedKeyPairFields[] = {
    KVRL_ASN1_FIELD(KVRL_CMP_CERTIFIEDKEYPAIR, certOrEncCert, KVRL_CMP_CERTORENCCERT),
    tpl::optional(tpl::explicit_tag(0, KVRL_ASN1_FIELD(KVRL_CMP_CERTIFIEDKEYPAIR, privateKey, KVRL_CRMF_ENCRYPTEDKEY))),
    tpl::optional(tpl::explicit_tag(
        1, KVRL_ASN1_FIELD(KVRL_CMP_CERTIFIEDKEYPAIR, publicationInfo, KVRL_CRMF_PKIPUBLICATIONINFO))),
};
constexpr ASN1_ITEM kCertifiedKeyPair =
    tpl::sequence(kCertifiedKeyPairFields, sizeof(KVRL_CMP_CERTIFIEDKEYPAIR), "KVRL_CMP_CERTIFIEDKEYPAIR");

// CertResponse ::= SEQUENCE { certReqId INTEGER, status PKIStatusInfo,
//     certifiedKeyPair CertifiedKeyPair OPTIONAL, rspInfo OCTET STRING OPTIONAL }
constexpr ASN1_TEMPLATE kCertResponseFields[] = {
    KVRL_ASN1_FIELD(KVRL_CMP_CERTRESPONSE, certReqId, ASN1_INTEGER),
    KVRL_ASN1_FIELD(KVRL_CMP_CERTRESPONSE, status, KVRL_CMP_PKISI),
    tpl::optional(KVRL_ASN1_FIELD(KVRL_CMP_CERTRESPONSE, certifiedKeyPair, KVRL_CMP_CERTIFIEDKEYPAIR)),
    tpl::optional(KVRL_ASN1_FIELD(KVRL_CMP_CERTRESPONSE, rspInfo, ASN1_OCTET_STRING)),
};
constexpr ASN1_ITEM kCertResponse =
    tpl::sequence(kCertResponseFields, sizeof(KVRL_CMP_CERTRESPONSE), "KVRL_CMP_CERTRESPONSE");

// CertRepMessage ::= SEQUENCE { caPubs [1] SEQUENCE SIZE (1..MAX) OF CMPCertificate OPTIONAL,
//     response SEQUENCE OF CertResponse }
constexpr ASN1_TEMPLATE kCertRepFields[] = {
    tpl::optional(tpl::explicit_tag(1, tpl::seq_of(KVRL_ASN1_FIELD(KVRL_CMP_CERTREPMESSAGE, caPubs, X509)))),
    tpl::seq_of(KVRL_ASN1_FIELD(KVRL_CMP_CERTREPMESSAGE, response, KVRL_CMP_CERTRESPONSE)),
};
constexpr ASN1_ITEM kCertRep =
    tpl::sequence(kCertRepFields, sizeof(KVRL_CMP_CERTREPMESSAGE), "KVRL_CMP_CERTREPMESSAGE");

// RevDetails ::= SEQUENCE { certDetails CertTemplate, crlEntryDetails Extensions OPTIONAL }
constexpr ASN1_TEMPLATE kRevDetailsFields[] = {
    KVRL_ASN1_FIELD(KVRL_CMP_REVDETAILS, certDetails, KVRL_CRMF_CERTTEMPLATE),
    tpl::optional(tpl::seq_of(KVRL_ASN1_FIELD(KVRL_CMP_REVDETAILS, crlEntryDetails, X509_EXTENSION))),
};
constexpr ASN1_ITEM kRevDetails = tpl::sequence(kRevDetailsFields, sizeof(KVRL_CMP_REVDETAILS), "KVRL_CMP_REVDETAILS");

// RevRepContent ::= SEQUENCE { status SEQUENCE SIZE (1..MAX) OF PKIStatusInfo,
//     revCerts [0] SEQUENCE SIZE (1..MAX) OF CertId OPTIONAL,
//     crls [1] SEQUENCE SIZE (1..MAX) OF CertificateList OPTIONAL }
constexpr ASN1_TEMPLATE kRevRepFields[] = {
    tpl::seq_of(KVRL_ASN1_FIELD(KVRL_CMP_REVREPCONTENT, status, KVRL_CMP_PKISI)),
    tpl::optional(
        tpl::explicit_tag(0, tpl::seq_of(KVRL_ASN1_FIELD(KVRL_CMP_REVREPCONTENT, revCerts, KVRL_CRMF_CERTID)))),
    tpl::optional(tpl::explicit_tag(1, tpl::seq_of(KVRL_ASN1_FIELD(KVRL_CMP_REVREPCONTENT, crls, X509_CRL)))),
};
constexpr ASN1_ITEM kRevRep = tpl::sequence(kRevRepFields, sizeof(KVRL_CMP_REVREPCONTENT), "KVRL_CMP_REVREPCONTENT");

// KeyRecRepContent ::= SEQUENCE { status PKIStatusInfo, newSigCert [0] CMPCertificate OPTIONAL,
//     caCerts [1] SEQUENCE SIZE (1..MAX) OF CMPCertificate OPTIONAL,
//     keyPairHist [2] SEQUENCE SIZE (1..MAX) OF CertifiedKeyPair OPTIONAL }
constexpr ASN1_TEMPLATE kKeyRecRepFields[] = {
    KVRL_ASN1_FIELD(KVRL_CMP_KEYRECREPCONTENT, status, KVRL_CMP_PKISI),
    tpl::optional(tpl::explicit_tag(0, KVRL_ASN1_FIELD(KVRL_CMP_KEYRECREPCONTENT, newSigCert, X509))),
    tpl::optional(tpl::explicit_tag(1, tpl::seq_of(KVRL_ASN1_FIELD(KVRL_CMP_KEYRECREPCONTENT, caCerts, X509)))),
    tpl::optional(tpl::explicit_tag(
        2, tpl::seq_of(KVRL_ASN1_FIELD(KVRL_CMP_KEYRECREPCONTENT, keyPairHist, KVRL_CMP_CERTIFIEDKEYPAIR)))),
};
constexpr ASN1_ITEM kKeyRecRep =
    tpl::sequence(kKeyRecRepFields, sizeof(KVRL_CMP_KEYRECREPCONTENT), "KVRL_CMP_KEYRECREPCONTENT");

// CertStatus ::= SEQUENCE { certHash OCTET STRING, certReqId INTEGER,
//     statusInfo PKIStatusInfo OPTIONAL, hashAlg [0] AlgorithmIdentifier OPTIONAL }
constexpr ASN1_TEMPLATE kCertStatusFields[] = {
    KVRL_ASN1_FIELD(KVRL_CMP_CERTSTATUS, certHash, ASN1_OCTET_STRING),
    KVRL_ASN1_FIELD(KVRL_CMP_CERTSTATUS, certReqId, ASN1_INTEGER),
    tpl::optional(KVRL_ASN1_FIELD(KVRL_CMP_CERTSTATUS, statusInfo, KVRL_CMP_PKISI)),
    tpl::optional(tpl::explicit_tag(0, KVRL_ASN1_FIELD(KVRL_CMP_CERTSTATUS, hashAlg, X509_ALGOR))),
};
constexpr ASN1_ITEM kCertStatus = tpl::sequence(kCertStatusFields, sizeof(KVRL_CMP_CERTSTATUS), "KVRL_CMP_CERTSTATUS");

// PollReqContent ::= SEQUENCE OF SEQUENCE { certReqId INTEGER }
constexpr ASN1_TEMPLATE kPollReqFields[] = {
    KVRL_ASN1_FIELD(KVRL_CMP_POLLREQ, certReqId, ASN1_INTEGER),
};
constexpr ASN1_ITEM kPollReq = tpl::sequence(kPollReqFields, sizeof(KVRL_CMP_POLLREQ), "KVRL_CMP_POLLREQ");

// PollRepContent ::= SEQUENCE OF SEQUENCE { certReqId INTEGER, checkAfter INTEGER,
//     reason PKIFreeText OPTIONAL }
constexpr ASN1_TEMPLATE kPollRepFields[] = {
    KVRL_ASN1_FIELD(KVRL_CMP_POLLREP, certReqId, ASN1_INTEGER),
    KVRL_ASN1_FIELD(KVRL_CMP_POLLREP, checkAfter, ASN1_INTEGER),
    tpl::optional(tpl::seq_of(KVRL_ASN1_FIELD(KVRL_CMP_POLLREP, reason, ASN1_UTF8STRING))),
};
constexpr ASN1_ITEM kPollRep = tpl::sequence(kPollRepFields, sizeof(KVRL_CMP_POLLREP), "KVRL_CMP_POLLREP");

// ErrorMsgContent ::= SEQUENCE { pKIStatusInfo PKIStatusInfo, errorCode INTEGER OPTIONAL,
//     errorDetails PKIFreeText OPTIONAL }
constexpr ASN1_TEMPLATE kErrorFields[] = {
    KVRL_ASN1_FIELD(KVRL_CMP_ERRORMSGCONTENT, pKIStatusInfo, KVRL_CMP_PKISI),
    tpl::optional(KVRL_ASN1_FIELD(KVRL_CMP_ERRORMSGCONTENT, errorCode, ASN1_INTEGER)),
    tpl::optional(tpl::seq_of(KVRL_ASN1_FIELD(KVRL_CMP_ERRORMSGCONTENT, errorDetails, ASN1_UTF8STRING))),
};
constexpr ASN1_ITEM kError = tpl::sequence(kErrorFields, sizeof(KVRL_CMP_ERRORMSGCONTENT), "KVRL_CMP_ERRORMSGCONTENT");

// Challenge ::= SEQUENCE { owf AlgorithmIdentifier OPTIONAL, witness OCTET STRING,
//     challenge OCTET STRING }
constexpr ASN1_TEMPLATE kChallengeFields[] = {
    tpl::optional(KVRL_ASN1_FIELD(KVRL_CMP_CHALLENGE, owf, X509_ALGOR)),
    KVRL_ASN1_FIELD(KVRL_CMP_CHALLENGE, witness, ASN1_OCTET_STRING),
    KVRL_ASN1_FIELD(KVRL_CMP_CHALLENGE, challenge, ASN1_OCTET_STRING),
};
constexpr ASN1_ITEM kChallenge = tpl::sequence(kChallengeFields, sizeof(KVRL_CMP_CHALLENGE), "KVRL_CMP_CHALLENGE");

// RevAnnContent ::= SEQUENCE { status PKIStatus, certId CertId, willBeRevokedAt GeneralizedTime,
//     badSinceDate GeneralizedTime, crlDetails Extensions OPTIONAL }
constexpr ASN1_TEMPLATE kRevAnnFields[] = {
    KVRL_ASN1_FIELD(KVRL_CMP_REVANNCONTENT, status, ASN1_INTEGER),
    KVRL_ASN1_FIELD(KVRL_CMP_REVANNCONTENT, certId, KVRL_CRMF_CERTID),
    KVRL_ASN1_FIELD(KVRL_CMP_REVANNCONTENT, willBeRevokedAt, ASN1_GENERALIZEDTIME),
    KVRL_ASN1_FIELD(KVRL_CMP_REVANNCONTENT, badSinceDate, ASN1_GENERALIZEDTIME),
    tpl::optional(tpl::seq_of(KVRL_ASN1_FIELD(KVRL_CMP_REVANNCONTENT, crlDetails, X509_EXTENSION))),
};
constexpr ASN1_ITEM kRevAnn = tpl::sequence(kRevAnnFields, sizeof(KVRL_CMP_REVANNCONTENT), "KVRL_CMP_REVANNCONTENT");

// The SEQUENCE OF contents.
constexpr ASN1_TEMPLATE kRevReqTt = tpl::seq_of(tpl::field(0, "KVRL_CMP_REVREQCONTENT", KVRL_CMP_REVDETAILS_it));
constexpr ASN1_ITEM kRevReqContent = tpl::template_item(kRevReqTt, "KVRL_CMP_REVREQCONTENT");
constexpr ASN1_TEMPLATE kCertConfTt = tpl::seq_of(tpl::field(0, "KVRL_CMP_CERTCONFIRMCONTENT", KVRL_CMP_CERTSTATUS_it));
constexpr ASN1_ITEM kCertConfContent = tpl::template_item(kCertConfTt, "KVRL_CMP_CERTCONFIRMCONTENT");
constexpr ASN1_TEMPLATE kPollReqTt = tpl::seq_of(tpl::field(0, "KVRL_CMP_POLLREQCONTENT", KVRL_CMP_POLLREQ_it));
constexpr ASN1_ITEM kPollReqContent = tpl::template_item(kPollReqTt, "KVRL_CMP_POLLREQCONTENT");
constexpr ASN1_TEMPLATE kPollRepTt = tpl::seq_of(tpl::field(0, "KVRL_CMP_POLLREPCONTENT", KVRL_CMP_POLLREP_it));
constexpr ASN1_ITEM kPollRepContent = tpl::template_item(kPollRepTt, "KVRL_CMP_POLLREPCONTENT");
constexpr ASN1_TEMPLATE kPopDecCTt =
    tpl::seq_of(tpl::field(0, "KVRL_CMP_POPODECKEYCHALLCONTENT", KVRL_CMP_CHALLENGE_it));
constexpr ASN1_ITEM kPopDecCContent = tpl::template_item(kPopDecCTt, "KVRL_CMP_POPODECKEYCHALLCONTENT");
constexpr ASN1_TEMPLATE kPopDecRTt = tpl::seq_of(tpl::field(0, "KVRL_CMP_POPODECKEYRESPCONTENT", ASN1_INTEGER_it));
constexpr ASN1_ITEM kPopDecRContent = tpl::template_item(kPopDecRTt, "KVRL_CMP_POPODECKEYRESPCONTENT");
constexpr ASN1_TEMPLATE kGenMsgTt = tpl::seq_of(tpl::field(0, "KVRL_CMP_GENMSGCONTENT", KVRL_CMP_ITAV_it));
constexpr ASN1_ITEM kGenMsgContent = tpl::template_item(kGenMsgTt, "KVRL_CMP_GENMSGCONTENT");
constexpr ASN1_TEMPLATE kGenRepTt = tpl::seq_of(tpl::field(0, "KVRL_CMP_GENREPCONTENT", KVRL_CMP_ITAV_it));
constexpr ASN1_ITEM kGenRepContent = tpl::template_item(kGenRepTt, "KVRL_CMP_GENREPCONTENT");
constexpr ASN1_TEMPLATE kCrlAnnTt = tpl::seq_of(tpl::field(0, "KVRL_CMP_CRLANNCONTENT", X509_CRL_it));
constexpr ASN1_ITEM kCrlAnnContent = tpl::template_item(kCrlAnnTt, "KVRL_CMP_CRLANNCONTENT");
constexpr ASN1_TEMPLATE kMsgsTt = tpl::seq_of(tpl::field(0, "KVRL_CMP_MSGS", KVRL_CMP_MSG_it));
constexpr ASN1_ITEM kMsgs = tpl::template_item(kMsgsTt, "KVRL_CMP_MSGS");

// PKIBody ::= CHOICE: one row per body type, its number the selector and
// the EXPLICIT tag, its name, its content.
using Body = KVRL_CMP_PKIBODY;
constexpr ASN1_TEMPLATE body(int32_t number, ASN1_TEMPLATE t) { return tpl::explicit_tag(number, t); }
constexpr ASN1_TEMPLATE kBodyFields[] = {
    body(0, tpl::seq_of(KVRL_ASN1_FIELD(Body, value.ir, KVRL_CRMF_MSG))),
    body(1, KVRL_ASN1_FIELD(Body, value.ip, KVRL_CMP_CERTREPMESSAGE)),
    body(2, tpl::seq_of(KVRL_ASN1_FIELD(Body, value.cr, KVRL_CRMF_MSG))),
    body(3, KVRL_ASN1_FIELD(Body, value.cp, KVRL_CMP_CERTREPMESSAGE)),
    body(4, KVRL_ASN1_FIELD(Body, value.p10cr, X509_REQ)),
    body(5, tpl::seq_of(KVRL_ASN1_FIELD(Body, value.popdecc, KVRL_CMP_CHALLENGE))),
    body(6, tpl::seq_of(KVRL_ASN1_FIELD(Body, value.popdecr, ASN1_INTEGER))),
    body(7, tpl::seq_of(KVRL_ASN1_FIELD(Body, value.kur, KVRL_CRMF_MSG))),
    body(8, KVRL_ASN1_FIELD(Body, value.kup, KVRL_CMP_CERTREPMESSAGE)),
    body(9, tpl::seq_of(KVRL_ASN1_FIELD(Body, value.krr, KVRL_CRMF_MSG))),
    body(10, KVRL_ASN1_FIELD(Body, value.krp, KVRL_CMP_KEYRECREPCONTENT)),
    body(11, tpl::seq_of(KVRL_ASN1_FIELD(Body, value.rr, KVRL_CMP_REVDETAILS))),
    body(12, KVRL_ASN1_FIELD(Body, value.rp, KVRL_CMP_REVREPCONTENT)),
    body(13, tpl::seq_of(KVRL_ASN1_FIELD(Body, value.ccr, KVRL_CRMF_MSG))),
    body(14, KVRL_ASN1_FIELD(Body, value.ccp, KVRL_CMP_CERTREPMESSAGE)),
    body(15, KVRL_ASN1_FIELD(Body, value.ckuann, KVRL_CMP_CAKEYUPDANNCONTENT)),
    body(16, KVRL_ASN1_FIELD(Body, value.cann, X509)),
    body(17, KVRL_ASN1_FIELD(Body, value.rann, KVRL_CMP_REVANNCONTENT)),
    body(18, tpl::seq_of(KVRL_ASN1_FIELD(Body, value.crlann, X509_CRL))),
    body(19, KVRL_ASN1_FIELD(Body, value.pkiconf, ASN1_ANY)),
    body(20, tpl::seq_of(KVRL_ASN1_FIELD(Body, value.nested, KVRL_CMP_MSG))),
    body(21, tpl::seq_of(KVRL_ASN1_FIELD(Body, value.genm, KVRL_CMP_ITAV))),
    body(22, tpl::seq_of(KVRL_ASN1_FIELD(Body, value.genp, KVRL_CMP_ITAV))),
    body(23, KVRL_ASN1_FIELD(Body, value.error, KVRL_CMP_ERRORMSGCONTENT)),
    body(24, tpl::seq_of(KVRL_ASN1_FIELD(Body, value.certConf, KVRL_CMP_CERTSTATUS))),
    body(25, tpl::seq_of(KVRL_ASN1_FIELD(Body, value.pollReq, KVRL_CMP_POLLREQ))),
    body(26, tpl::seq_of(KVRL_ASN1_FIELD(Body, value.pollRep, KVRL_CMP_POLLREP))),
};
static_assert(std::size(kBodyFields) == KVRL_CMP_PKIBODY_POLLREP + 1, "one row per body type");
constexpr ASN1_ITEM kBody = tpl::choice(kBodyFields, offsetof(Body, type), sizeof(Body), "KVRL_CMP_PKIBODY");

// ProtectedPart ::= SEQUENCE { header PKIHeader, body PKIBody }
constexpr ASN1_TEMPLATE kProtectedPartFields[] = {
    KVRL_ASN1_FIELD(KVRL_CMP_PROTECTEDPART, header, KVRL_CMP_PKIHEADER),
    KVRL_ASN1_FIELD(KVRL_CMP_PROTECTEDPART, body, KVRL_CMP_PKIBODY),
};
constexpr ASN1_ITEM kProtectedPart =
    tpl::sequence(kProtectedPartFields, sizeof(KVRL_CMP_PROTECTEDPART), "KVRL_CMP_PROTECTEDPART");

// A message keeps the library context and query with which its
// certificates and keys are handled; a copy gets the same context and its
// own copy of the query.
int msg_cb(int operation, ASN1_VALUE **pval, const ASN1_ITEM *, void *exarg) {
    auto *msg = reinterpret_cast<KVRL_CMP_MSG *>(*pval);
    switch (operation) {
    case ASN1_OP_NEW_POST:
        msg->libctx = nullptr;
        msg->propq = nullptr;
        return 1;
    case ASN1_OP_FREE_POST:
        KVRL_FREE(msg->propq);
        msg->propq = nullptr;
        return 1;
    case ASN1_OP_DUP_POST: {
        const auto *src = static_cast<const KVRL_CMP_MSG *>(exarg);
        return kvrl_cmp_msg_set0_libctx(msg, src->libctx, src->propq);
    }
    case ASN1_OP_GET0_LIBCTX:
        *static_cast<KVRL_LIB_CTX **>(exarg) = msg->libctx;
        return 1;
    case ASN1_OP_GET0_PROPQ:
        *static_cast<const char **>(exarg) = msg->propq;
        return 1;
    default:
        return 1;
    }
}
constexpr ASN1_AUX kMsgAux = {nullptr, 0, 0, 0, msg_cb, 0, nullptr};

// PKIMessage ::= SEQUENCE { header PKIHeader, body PKIBody, protection [0] PKIProtection OPTIONAL,
//     extraCerts [1] SEQUENCE SIZE (1..MAX) OF CMPCertificate OPTIONAL }
constexpr ASN1_TEMPLATE kMsgFields[] = {
    KVRL_ASN1_FIELD(KVRL_CMP_MSG, header, KVRL_CMP_PKIHEADER),
    KVRL_ASN1_FIELD(KVRL_CMP_MSG, body, KVRL_CMP_PKIBODY),
    tpl::optional(tpl::explicit_tag(0, KVRL_ASN1_FIELD(KVRL_CMP_MSG, protection, ASN1_BIT_STRING))),
    tpl::optional(tpl::explicit_tag(1, tpl::seq_of(KVRL_ASN1_FIELD(KVRL_CMP_MSG, extraCerts, X509)))),
};
constexpr ASN1_ITEM kMsg = tpl::sequence(kMsgFields, sizeof(KVRL_CMP_MSG), "KVRL_CMP_MSG", &kMsgAux);

template <class T>
T *dup_of(const ASN1_ITEM *it, const T *a) {
    return static_cast<T *>(ASN1_item_dup(it, a));
}

}  // namespace

KVRL_ASN1_HANDED_ITEM_EXPORT(KVRL_CMP_CAKEYUPDANNCONTENT, kCaKeyUpdAnn)
KVRL_ASN1_FUNCTIONS(KVRL_CMP_CAKEYUPDANNCONTENT, KVRL_CMP_CAKEYUPDANNCONTENT)
KVRL_ASN1_HANDED_ITEM_EXPORT(KVRL_CMP_ROOTCAKEYUPDATE, kRootCaKeyUpdate)
KVRL_ASN1_FUNCTIONS(KVRL_CMP_ROOTCAKEYUPDATE, KVRL_CMP_ROOTCAKEYUPDATE)
KVRL_ASN1_HANDED_ITEM_EXPORT(KVRL_CMP_CERTREQTEMPLATE, kCertReqTemplate)
KVRL_ASN1_FUNCTIONS(KVRL_CMP_CERTREQTEMPLATE, KVRL_CMP_CERTREQTEMPLATE)
KVRL_ASN1_HANDED_ITEM_EXPORT(KVRL_CMP_ATAVS, kAtavs)
KVRL_ASN1_FUNCTIONS(KVRL_CMP_ATAVS, KVRL_CMP_ATAVS)
KVRL_ASN1_HANDED_ITEM_EXPORT(KVRL_CMP_CRLSOURCE, kCrlSource)
KVRL_ASN1_FUNCTIONS(KVRL_CMP_CRLSOURCE, KVRL_CMP_CRLSOURCE)
KVRL_ASN1_HANDED_ITEM_EXPORT(KVRL_CMP_CRLSTATUS, kCrlStatus)
KVRL_ASN1_FUNCTIONS(KVRL_CMP_CRLSTATUS, KVRL_CMP_CRLSTATUS)
// The ITAV holds an ANY DEFINED BY: exported as it is (the codec hands out
// no copy of such records).
extern "C" const ASN1_ITEM *KVRL_CMP_ITAV_it(void) { return &kItav; }
KVRL_ASN1_FUNCTIONS(KVRL_CMP_ITAV, KVRL_CMP_ITAV)
KVRL_ASN1_ITEM_EXPORT(KVRL_CMP_PKISTATUS, kPkiStatus)
KVRL_ASN1_HANDED_ITEM_EXPORT(KVRL_CMP_PKISI, kPkisi)
KVRL_ASN1_FUNCTIONS(KVRL_CMP_PKISI, KVRL_CMP_PKISI)
KVRL_ASN1_HANDED_ITEM_EXPORT(KVRL_CMP_PKIHEADER, kHeader)
KVRL_ASN1_FUNCTIONS(KVRL_CMP_PKIHEADER, KVRL_CMP_PKIHEADER)
KVRL_ASN1_HANDED_ITEM_EXPORT(KVRL_CMP_CERTORENCCERT, kCertOrEncCert)
KVRL_ASN1_FUNCTIONS(KVRL_CMP_CERTORENCCERT, KVRL_CMP_CERTORENCCERT)
KVRL_ASN1_HANDED_ITEM_EXPORT(KVRL_CMP_CERTIFIEDKEYPAIR, kCertifiedKeyPair)
KVRL_ASN1_FUNCTIONS(KVRL_CMP_CERTIFIEDKEYPAIR, KVRL_CMP_CERTIFIEDKEYPAIR)
KVRL_ASN1_HANDED_ITEM_EXPORT(KVRL_CMP_CERTRESPONSE, kCertResponse)
KVRL_ASN1_FUNCTIONS(KVRL_CMP_CERTRESPONSE, KVRL_CMP_CERTRESPONSE)
KVRL_ASN1_HANDED_ITEM_EXPORT(KVRL_CMP_CERTREPMESSAGE, kCertRep)
KVRL_ASN1_FUNCTIONS(KVRL_CMP_CERTREPMESSAGE, KVRL_CMP_CERTREPMESSAGE)
KVRL_ASN1_HANDED_ITEM_EXPORT(KVRL_CMP_REVDETAILS, kRevDetails)
KVRL_ASN1_FUNCTIONS(KVRL_CMP_REVDETAILS, KVRL_CMP_REVDETAILS)
KVRL_ASN1_HANDED_ITEM_EXPORT(KVRL_CMP_REVREPCONTENT, kRevRep)
KVRL_ASN1_FUNCTIONS(KVRL_CMP_REVREPCONTENT, KVRL_CMP_REVREPCONTENT)
KVRL_ASN1_HANDED_ITEM_EXPORT(KVRL_CMP_KEYRECREPCONTENT, kKeyRecRep)
KVRL_ASN1_FUNCTIONS(KVRL_CMP_KEYRECREPCONTENT, KVRL_CMP_KEYRECREPCONTENT)
KVRL_ASN1_HANDED_ITEM_EXPORT(KVRL_CMP_CERTSTATUS, kCertStatus)
KVRL_ASN1_FUNCTIONS(KVRL_CMP_CERTSTATUS, KVRL_CMP_CERTSTATUS)
KVRL_ASN1_HANDED_ITEM_EXPORT(KVRL_CMP_POLLREQ, kPollReq)
KVRL_ASN1_FUNCTIONS(KVRL_CMP_POLLREQ, KVRL_CMP_POLLREQ)
KVRL_ASN1_HANDED_ITEM_EXPORT(KVRL_CMP_POLLREP, kPollRep)
KVRL_ASN1_FUNCTIONS(KVRL_CMP_POLLREP, KVRL_CMP_POLLREP)
KVRL_ASN1_HANDED_ITEM_EXPORT(KVRL_CMP_ERRORMSGCONTENT, kError)
KVRL_ASN1_FUNCTIONS(KVRL_CMP_ERRORMSGCONTENT, KVRL_CMP_ERRORMSGCONTENT)
KVRL_ASN1_HANDED_ITEM_EXPORT(KVRL_CMP_CHALLENGE, kChallenge)
KVRL_ASN1_FUNCTIONS(KVRL_CMP_CHALLENGE, KVRL_CMP_CHALLENGE)
KVRL_ASN1_HANDED_ITEM_EXPORT(KVRL_CMP_REVANNCONTENT, kRevAnn)
KVRL_ASN1_FUNCTIONS(KVRL_CMP_REVANNCONTENT, KVRL_CMP_REVANNCONTENT)
KVRL_ASN1_HANDED_ITEM_EXPORT(KVRL_CMP_REVREQCONTENT, kRevReqContent)
KVRL_ASN1_HANDED_ITEM_EXPORT(KVRL_CMP_CERTCONFIRMCONTENT, kCertConfContent)
KVRL_ASN1_HANDED_ITEM_EXPORT(KVRL_CMP_POLLREQCONTENT, kPollReqContent)
KVRL_ASN1_HANDED_ITEM_EXPORT(KVRL_CMP_POLLREPCONTENT, kPollRepContent)
KVRL_ASN1_HANDED_ITEM_EXPORT(KVRL_CMP_POPODECKEYCHALLCONTENT, kPopDecCContent)
KVRL_ASN1_HANDED_ITEM_EXPORT(KVRL_CMP_POPODECKEYRESPCONTENT, kPopDecRContent)
KVRL_ASN1_HANDED_ITEM_EXPORT(KVRL_CMP_GENMSGCONTENT, kGenMsgContent)
KVRL_ASN1_HANDED_ITEM_EXPORT(KVRL_CMP_GENREPCONTENT, kGenRepContent)
KVRL_ASN1_HANDED_ITEM_EXPORT(KVRL_CMP_CRLANNCONTENT, kCrlAnnContent)
KVRL_ASN1_HANDED_ITEM_EXPORT(KVRL_CMP_MSGS, kMsgs)
KVRL_ASN1_HANDED_ITEM_EXPORT(KVRL_CMP_PKIBODY, kBody)
KVRL_ASN1_FUNCTIONS(KVRL_CMP_PKIBODY, KVRL_CMP_PKIBODY)
KVRL_ASN1_HANDED_ITEM_EXPORT(KVRL_CMP_PROTECTEDPART, kProtectedPart)
KVRL_ASN1_FUNCTIONS(KVRL_CMP_PROTECTEDPART, KVRL_CMP_PROTECTEDPART)
KVRL_ASN1_HANDED_ITEM_EXPORT(KVRL_CMP_MSG, kMsg, kMsgAux)

extern "C" {

KVRL_CMP_PKISI *KVRL_CMP_PKISI_dup(const KVRL_CMP_PKISI *a) { return dup_of(KVRL_CMP_PKISI_it(), a); }
KVRL_CMP_ITAV *KVRL_CMP_ITAV_dup(const KVRL_CMP_ITAV *a) { return dup_of(KVRL_CMP_ITAV_it(), a); }
KVRL_CMP_MSG *KVRL_CMP_MSG_dup(const KVRL_CMP_MSG *a) { return dup_of(KVRL_CMP_MSG_it(), a); }

}  // extern "C"

int kvrl_cmp_msg_set0_libctx(KVRL_CMP_MSG *msg, KVRL_LIB_CTX *libctx, const char *propq) {
    if (msg == nullptr) {
        KVRL_RAISE(ERR_LIB_CMP, CMP_R_NULL_ARGUMENT);
        return 0;
    }
    char *copy = nullptr;
    if (propq != nullptr && (copy = KOVREL_str_clone(propq, __FILE__, __LINE__)) == nullptr) {
        return 0;
    }
    KVRL_FREE(msg->propq);
    msg->propq = copy;
    msg->libctx = libctx;
    return 1;
}

// CMP's INTEGERs (request ids, checkAfter, status) are read as signed
// 64-bit numbers on every build, then narrowed to int.
int kvrl_cmp_asn1_get_int(const ASN1_INTEGER *a) {
    int64_t v = 0;
    if (a == nullptr || ASN1_INTEGER_get_int64(&v, a) == 0) {
        KVRL_RAISE(ERR_LIB_ASN1, ASN1_R_INVALID_NUMBER);
        return KVRL_CMP_GET_INT_FAILED;
    }
    if (v < INT_MIN) {
        KVRL_RAISE(ERR_LIB_ASN1, ASN1_R_TOO_SMALL);
        return KVRL_CMP_GET_INT_FAILED;
    }
    if (v > INT_MAX) {
        KVRL_RAISE(ERR_LIB_ASN1, ASN1_R_TOO_LARGE);
        return KVRL_CMP_GET_INT_FAILED;
    }
    return static_cast<int>(v);
}

namespace kvrl::cmp {

void free_itavs(KOVREL_SK *itavs) noexcept {
    KOVREL_sk_release_all(itavs, [](void *p) { KVRL_CMP_ITAV_free(static_cast<KVRL_CMP_ITAV *>(p)); });
}

void free_certs(KOVREL_SK *certs) noexcept {
    KOVREL_sk_release_all(certs, [](void *p) { X509_free(static_cast<X509 *>(p)); });
}

void free_texts(KOVREL_SK *texts) noexcept {
    KOVREL_sk_release_all(texts, [](void *p) { ASN1_STRING_free(static_cast<ASN1_STRING *>(p)); });
}

}  // namespace kvrl::cmp
