// The CMP records (RFC 4210 Appendix F, the explicitly tagged module, with
// the updates of RFC 9480 Appendix A) as codec items: the PKIMessage with
// its library context, the header, the body CHOICE, every body content,
// the general-info values and the CRL status records; and the reading of
// the INTEGERs that CMP uses as int; then the calls on general-info values.
#include "internal/cmp.h"

#include <kovrel/asn1.h>
#include <kovrel/err.h>
#include <kovrel/objects.h>
#include <kovrel/x509.h>
#include <kovrel/x509v3.h>

#include "internal/asn1_item.h"
#include "internal/err.h"
#include "internal/mem.h"
#include "internal/owned.h"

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
// Here the three certificates are mandatory and newWithNew comes last; in the root update below it
// comes first and the other two are optional, so the two records do not share an encoding.
constexpr ASN1_ITEM kCaKeyUpdAnn =
    tpl::sequence(kCaKeyUpdAnnFields, sizeof(KVRL_CMP_CAKEYUPDANNCONTENT), "KVRL_CMP_CAKEYUPDANNCONTENT");

// RootCaKeyUpdateContent ::= SEQUENCE { newWithNew CMPCertificate,
//     newWithOld [0] CMPCertificate OPTIONAL, oldWithNew [1] CMPCertificate OPTIONAL }
constexpr ASN1_TEMPLATE kRootCaKeyUpdateFields[] = {
    KVRL_ASN1_FIELD(KVRL_CMP_ROOTCAKEYUPDATE, newWithNew, X509),
    tpl::optional(tpl::explicit_tag(0, KVRL_ASN1_FIELD(KVRL_CMP_ROOTCAKEYUPDATE, newWithOld, X509))),
    tpl::optional(tpl::explicit_tag(1, KVRL_ASN1_FIELD(KVRL_CMP_ROOTCAKEYUPDATE, oldWithNew, X509))),
};
// The two optional certificates have the same type, so only the tags [0] and [1] tell a lone
// newWithOld from a lone oldWithNew.
constexpr ASN1_ITEM kRootCaKeyUpdate =
    tpl::sequence(kRootCaKeyUpdateFields, sizeof(KVRL_CMP_ROOTCAKEYUPDATE), "KVRL_CMP_ROOTCAKEYUPDATE");

// CertReqTemplateContent ::= SEQUENCE { certTemplate CertTemplate, keySpec Controls OPTIONAL }
constexpr ASN1_TEMPLATE kCertReqTemplateFields[] = {
    KVRL_ASN1_FIELD(KVRL_CMP_CERTREQTEMPLATE, certTemplate, KVRL_CRMF_CERTTEMPLATE),
    tpl::optional(tpl::seq_of(KVRL_ASN1_FIELD(KVRL_CMP_CERTREQTEMPLATE, keySpec, KVRL_CRMF_ATTRIBUTETYPEANDVALUE))),
};
// A keySpec left out of the encoding shows up as a null list, which
// KVRL_CMP_ITAV_get1_certReqTemplate reports as success without a key description.
constexpr ASN1_ITEM kCertReqTemplate =
    tpl::sequence(kCertReqTemplateFields, sizeof(KVRL_CMP_CERTREQTEMPLATE), "KVRL_CMP_CERTREQTEMPLATE");

// Controls ::= SEQUENCE SIZE (1..MAX) OF AttributeTypeAndValue, naming the key to generate.
constexpr ASN1_TEMPLATE kAtavsTt = tpl::seq_of(tpl::field(0, "KVRL_CMP_ATAVS", KVRL_CRMF_ATTRIBUTETYPEANDVALUE_it));
// A template item has no struct around it: the value is the stack itself, which is why the field
// in its template has offset 0.
constexpr ASN1_ITEM kAtavs = tpl::template_item(kAtavsTt, "KVRL_CMP_ATAVS");

// CRLSource ::= CHOICE { dpn [0] DistributionPointName, issuer [1] GeneralNames }
constexpr ASN1_TEMPLATE kCrlSourceFields[] = {
    tpl::explicit_tag(0, KVRL_ASN1_FIELD(KVRL_CMP_CRLSOURCE, value.dpn, DIST_POINT_NAME)),
    tpl::explicit_tag(1, tpl::seq_of(KVRL_ASN1_FIELD(KVRL_CMP_CRLSOURCE, value.issuer, GENERAL_NAME))),
};
// The type member holds the index of the row in use, which here equals the tag: 0 for value.dpn, 1
// for value.issuer. KVRL_CMP_CRLSTATUS_new1 and KVRL_CMP_CRLSTATUS_get0 use these numbers as
// literals, so the two rows must keep their order.
constexpr ASN1_ITEM kCrlSource =
    tpl::choice(kCrlSourceFields, offsetof(KVRL_CMP_CRLSOURCE, type), sizeof(KVRL_CMP_CRLSOURCE), "KVRL_CMP_CRLSOURCE");

// CRLStatus ::= SEQUENCE { source CRLSource, thisUpdate Time OPTIONAL }
constexpr ASN1_TEMPLATE kCrlStatusFields[] = {
    KVRL_ASN1_FIELD(KVRL_CMP_CRLSTATUS, source, KVRL_CMP_CRLSOURCE),
    tpl::optional(KVRL_ASN1_FIELD(KVRL_CMP_CRLSTATUS, thisUpdate, ASN1_TIME)),
};
// source is mandatory, so a newly made record already contains an empty CRLSource;
// KVRL_CMP_CRLSTATUS_new1 relies on that and fills it in place.
constexpr ASN1_ITEM kCrlStatus = tpl::sequence(kCrlStatusFields, sizeof(KVRL_CMP_CRLSTATUS), "KVRL_CMP_CRLSTATUS");

// InfoTypeAndValue ::= SEQUENCE { infoType OBJECT IDENTIFIER, infoValue ANY DEFINED BY infoType OPTIONAL }:
// the values of RFC 4210 section 5.3.19 and RFC 9480 section 2; every value
// may be absent (a request names only the type).
using Itav = KVRL_CMP_ITAV;
// Wrapping each row in this keeps the value optional for each known type, so a request that has
// just an infoType still decodes.
constexpr ASN1_TEMPLATE itav_value(ASN1_TEMPLATE t) { return tpl::optional(t); }
// Each row ties an infoType to the union member that holds its value. The typed constructors and
// getters below go straight to that union, so they must agree with the row: caCerts is a stack of
// X509, for instance, while rootCaCert is one X509. Changing a row's type means changing its
// accessors with it.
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
// Receives the value of an infoType that has no row above: it is kept undecoded by type, as an
// ASN1_TYPE in infoValue.other, and may be absent as well.
constexpr ASN1_TEMPLATE kItavOther = tpl::optional(KVRL_ASN1_FIELD(Itav, infoValue.other, ASN1_ANY));
// The selector is the infoType member, matched by its NID against kItavRows, with kItavOther as
// the default. The last null means there is no template for an ITAV whose infoType itself is
// missing.
constexpr ASN1_ADB kItavAdb = {0,      offsetof(Itav, infoType), nullptr, kItavRows, std::size(kItavRows), &kItavOther,
                               nullptr};
// The flag ASN1_TFLG_ADB_OID in kItavFields tells the codec that this pointer is really an
// ASN1_ADB, so it casts it back and does not treat it as an item.
const ASN1_ITEM *itav_adb() { return reinterpret_cast<const ASN1_ITEM *>(&kItavAdb); }
// infoType has to stand first, because its decoded value selects the row for infoValue. The offset
// 0 in the second entry is not where the value goes; the selected row brings its own offset.
constexpr ASN1_TEMPLATE kItavFields[] = {
    KVRL_ASN1_FIELD(Itav, infoType, ASN1_OBJECT),
    {ASN1_TFLG_ADB_OID, -1, 0, "infoValue", itav_adb},
};
constexpr ASN1_ITEM kItav = tpl::sequence(kItavFields, sizeof(Itav), "KVRL_CMP_ITAV");

// ---- Status and header -----------------------------------------------------

// PKIStatusInfo ::= SEQUENCE { status PKIStatus, statusString PKIFreeText OPTIONAL,
//     failInfo PKIFailureInfo OPTIONAL }
constexpr ASN1_ITEM kPkiStatus = tpl::primitive(V_ASN1_INTEGER, "KVRL_CMP_PKISTATUS");
// Only status is mandatory. The optional parts need no context tags, as a SEQUENCE of strings and
// a BIT STRING already differ in their universal tags.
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
// pvno, sender and recipient are mandatory and found by position. The others need their explicit
// tags: senderKID, recipKID, transactionID and the two nonces are all OCTET STRINGs, so the tag
// alone says which of them is present.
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
// The selector in type is 0 for value.certificate and 1 for value.encryptedCert; read it before
// touching value.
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
// Serves the single key pair of a CertResponse and, as a list, the keyPairHist of a key recovery
// response, so a change here alters both encodings.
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
// certifiedKeyPair may be null after a successful decode, so a reader has to test it before
// following it to a certificate.
constexpr ASN1_ITEM kCertResponse =
    tpl::sequence(kCertResponseFields, sizeof(KVRL_CMP_CERTRESPONSE), "KVRL_CMP_CERTRESPONSE");

// CertRepMessage ::= SEQUENCE { caPubs [1] SEQUENCE SIZE (1..MAX) OF CMPCertificate OPTIONAL,
//     response SEQUENCE OF CertResponse }
constexpr ASN1_TEMPLATE kCertRepFields[] = {
    tpl::optional(tpl::explicit_tag(1, tpl::seq_of(KVRL_ASN1_FIELD(KVRL_CMP_CERTREPMESSAGE, caPubs, X509)))),
    tpl::seq_of(KVRL_ASN1_FIELD(KVRL_CMP_CERTREPMESSAGE, response, KVRL_CMP_CERTRESPONSE)),
};
// One content for four body types: ip, cp, kup and ccp. caPubs carries the tag [1] although there
// is no [0]; the tag number is part of the encoding and must not be renumbered.
constexpr ASN1_ITEM kCertRep =
    tpl::sequence(kCertRepFields, sizeof(KVRL_CMP_CERTREPMESSAGE), "KVRL_CMP_CERTREPMESSAGE");

// RevDetails ::= SEQUENCE { certDetails CertTemplate, crlEntryDetails Extensions OPTIONAL }
constexpr ASN1_TEMPLATE kRevDetailsFields[] = {
    KVRL_ASN1_FIELD(KVRL_CMP_REVDETAILS, certDetails, KVRL_CRMF_CERTTEMPLATE),
    tpl::optional(tpl::seq_of(KVRL_ASN1_FIELD(KVRL_CMP_REVDETAILS, crlEntryDetails, X509_EXTENSION))),
};
// This is one element of a revocation request; the list around it is built both in the rr row of
// kBodyFields and in kRevReqContent.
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
// The status and revCerts lists are decoded independently of each other, so code that pairs their
// entries by index has to compare the lengths itself.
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
// A list under an explicit tag is wrapped twice, in the context tag and then in its SEQUENCE;
// caCerts and keyPairHist are both encoded that way.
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
// statusInfo and hashAlg are both optional SEQUENCEs, so without the [0] on hashAlg a decoder
// could not tell which of them follows certReqId.
constexpr ASN1_ITEM kCertStatus = tpl::sequence(kCertStatusFields, sizeof(KVRL_CMP_CERTSTATUS), "KVRL_CMP_CERTSTATUS");

// PollReqContent ::= SEQUENCE OF SEQUENCE { certReqId INTEGER }
constexpr ASN1_TEMPLATE kPollReqFields[] = {
    KVRL_ASN1_FIELD(KVRL_CMP_POLLREQ, certReqId, ASN1_INTEGER),
};
// The record keeps its SEQUENCE wrapper even though it has one field: a pollReq body is a list of
// these records, not a list of bare INTEGERs.
constexpr ASN1_ITEM kPollReq = tpl::sequence(kPollReqFields, sizeof(KVRL_CMP_POLLREQ), "KVRL_CMP_POLLREQ");

// PollRepContent ::= SEQUENCE OF SEQUENCE { certReqId INTEGER, checkAfter INTEGER,
//     reason PKIFreeText OPTIONAL }
constexpr ASN1_TEMPLATE kPollRepFields[] = {
    KVRL_ASN1_FIELD(KVRL_CMP_POLLREP, certReqId, ASN1_INTEGER),
    KVRL_ASN1_FIELD(KVRL_CMP_POLLREP, checkAfter, ASN1_INTEGER),
    tpl::optional(tpl::seq_of(KVRL_ASN1_FIELD(KVRL_CMP_POLLREP, reason, ASN1_UTF8STRING))),
};
// certReqId and checkAfter are both plain INTEGERs told apart by position alone; with the two rows
// swapped, messages would still decode, but with the values exchanged.
constexpr ASN1_ITEM kPollRep = tpl::sequence(kPollRepFields, sizeof(KVRL_CMP_POLLREP), "KVRL_CMP_POLLREP");

// ErrorMsgContent ::= SEQUENCE { pKIStatusInfo PKIStatusInfo, errorCode INTEGER OPTIONAL,
//     errorDetails PKIFreeText OPTIONAL }
constexpr ASN1_TEMPLATE kErrorFields[] = {
    KVRL_ASN1_FIELD(KVRL_CMP_ERRORMSGCONTENT, pKIStatusInfo, KVRL_CMP_PKISI),
    tpl::optional(KVRL_ASN1_FIELD(KVRL_CMP_ERRORMSGCONTENT, errorCode, ASN1_INTEGER)),
    tpl::optional(tpl::seq_of(KVRL_ASN1_FIELD(KVRL_CMP_ERRORMSGCONTENT, errorDetails, ASN1_UTF8STRING))),
};
// errorCode and errorDetails can each be left out without a context tag, because an INTEGER and a
// SEQUENCE cannot be mistaken for one another.
constexpr ASN1_ITEM kError = tpl::sequence(kErrorFields, sizeof(KVRL_CMP_ERRORMSGCONTENT), "KVRL_CMP_ERRORMSGCONTENT");

// Challenge ::= SEQUENCE { owf AlgorithmIdentifier OPTIONAL, witness OCTET STRING,
//     challenge OCTET STRING }
constexpr ASN1_TEMPLATE kChallengeFields[] = {
    tpl::optional(KVRL_ASN1_FIELD(KVRL_CMP_CHALLENGE, owf, X509_ALGOR)),
    KVRL_ASN1_FIELD(KVRL_CMP_CHALLENGE, witness, ASN1_OCTET_STRING),
    KVRL_ASN1_FIELD(KVRL_CMP_CHALLENGE, challenge, ASN1_OCTET_STRING),
};
// Whether owf is present shows in the first tag: a SEQUENCE is owf, an OCTET STRING is already
// witness. witness and challenge are then told apart by their order.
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
// status is declared as ASN1_INTEGER here and not through KVRL_CMP_PKISTATUS; both are INTEGERs on
// the wire. The two times have the same type and depend on their order.
constexpr ASN1_ITEM kRevAnn = tpl::sequence(kRevAnnFields, sizeof(KVRL_CMP_REVANNCONTENT), "KVRL_CMP_REVANNCONTENT");

// The SEQUENCE OF contents.
constexpr ASN1_TEMPLATE kRevReqTt = tpl::seq_of(tpl::field(0, "KVRL_CMP_REVREQCONTENT", KVRL_CMP_REVDETAILS_it));
// From here to kMsgs the contents are bare stacks, with items of their own so that they can be
// coded outside a PKIBody. The matching rows of kBodyFields repeat the element types, so a changed
// element type must be changed in both places.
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
// The elements are bare INTEGERs with no record around them, unlike those of the poll request
// list.
constexpr ASN1_ITEM kPopDecRContent = tpl::template_item(kPopDecRTt, "KVRL_CMP_POPODECKEYRESPCONTENT");
constexpr ASN1_TEMPLATE kGenMsgTt = tpl::seq_of(tpl::field(0, "KVRL_CMP_GENMSGCONTENT", KVRL_CMP_ITAV_it));
constexpr ASN1_ITEM kGenMsgContent = tpl::template_item(kGenMsgTt, "KVRL_CMP_GENMSGCONTENT");
constexpr ASN1_TEMPLATE kGenRepTt = tpl::seq_of(tpl::field(0, "KVRL_CMP_GENREPCONTENT", KVRL_CMP_ITAV_it));
// Has the same encoding as the KVRL_CMP_GENMSGCONTENT item above; only the item name differs.
constexpr ASN1_ITEM kGenRepContent = tpl::template_item(kGenRepTt, "KVRL_CMP_GENREPCONTENT");
constexpr ASN1_TEMPLATE kCrlAnnTt = tpl::seq_of(tpl::field(0, "KVRL_CMP_CRLANNCONTENT", X509_CRL_it));
constexpr ASN1_ITEM kCrlAnnContent = tpl::template_item(kCrlAnnTt, "KVRL_CMP_CRLANNCONTENT");
constexpr ASN1_TEMPLATE kMsgsTt = tpl::seq_of(tpl::field(0, "KVRL_CMP_MSGS", KVRL_CMP_MSG_it));
// The elements are complete messages, each with its own library context and query kept by msg_cb.
constexpr ASN1_ITEM kMsgs = tpl::template_item(kMsgsTt, "KVRL_CMP_MSGS");

// PKIBody ::= CHOICE: one row per body type, its number the selector and
// the EXPLICIT tag, its name, its content.
using Body = KVRL_CMP_PKIBODY;
// The number becomes the explicit tag only. The selector that the codec stores in type is the
// row's position in the array, so each number has to equal its row's index.
constexpr ASN1_TEMPLATE body(int32_t number, ASN1_TEMPLATE t) { return tpl::explicit_tag(number, t); }
// For a certConf message, row 24, the codec stores 24 in type, uses value.certConf and writes the
// tag [24]. A row inserted in the middle would shift the selectors of the rows behind it away from
// their tags, so a new type belongs at the end. The pkiconf content is kept as a generic ASN1_ANY
// value.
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
// Numbers run from 0, so 27 rows match a last type of 26. The check catches a missing or extra
// row, but not two rows that changed places.
static_assert(std::size(kBodyFields) == KVRL_CMP_PKIBODY_POLLREP + 1, "one row per body type");
constexpr ASN1_ITEM kBody = tpl::choice(kBodyFields, offsetof(Body, type), sizeof(Body), "KVRL_CMP_PKIBODY");

// ProtectedPart ::= SEQUENCE { header PKIHeader, body PKIBody }
constexpr ASN1_TEMPLATE kProtectedPartFields[] = {
    KVRL_ASN1_FIELD(KVRL_CMP_PROTECTEDPART, header, KVRL_CMP_PKIHEADER),
    KVRL_ASN1_FIELD(KVRL_CMP_PROTECTEDPART, body, KVRL_CMP_PKIBODY),
};
// Repeats the first two fields of PKIMessage as a SEQUENCE of its own; its DER encoding is what
// the protection of a message is computed over, so the two fields must stay in step with
// kMsgFields.
constexpr ASN1_ITEM kProtectedPart =
    tpl::sequence(kProtectedPartFields, sizeof(KVRL_CMP_PROTECTEDPART), "KVRL_CMP_PROTECTEDPART");

// A message keeps the library context and query with which its
// certificates and keys are handled; a copy gets the same context and its
// own copy of the query.
int msg_cb(int operation, ASN1_VALUE **pval, const ASN1_ITEM *, void *exarg) {
    auto *msg = reinterpret_cast<KVRL_CMP_MSG *>(*pval);
    switch (operation) {
    // libctx and propq are not listed in kMsgFields, so the templates do not manage them and this
    // callback has to start them off as null.
    case ASN1_OP_NEW_POST:
        msg->libctx = nullptr;
        msg->propq = nullptr;
        return 1;
    // Only the query string belongs to the message. The library context is borrowed, is not freed
    // here and must outlive the message.
    case ASN1_OP_FREE_POST:
        KVRL_FREE(msg->propq);
        msg->propq = nullptr;
        return 1;
    // exarg is the source message in this operation. The result of the binding is passed on, so a
    // query that cannot be copied is reported to the codec as a failure.
    case ASN1_OP_DUP_POST: {
        const auto *src = static_cast<const KVRL_CMP_MSG *>(exarg);
        return kvrl_cmp_msg_bind_libctx(msg, src->libctx, src->propq);
    }
    // In this operation and the next, exarg points to where the answer goes. The answers are
    // borrowed: the query string stays valid until the message is freed or bound again.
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
// The callback is the only slot filled. The table is given to kMsg and again to the export of
// KVRL_CMP_MSG below, and both have to name it for libctx and propq to be looked after.
constexpr ASN1_AUX kMsgAux = {nullptr, 0, 0, 0, msg_cb, 0, nullptr};

// PKIMessage ::= SEQUENCE { header PKIHeader, body PKIBody, protection [0] PKIProtection OPTIONAL,
//     extraCerts [1] SEQUENCE SIZE (1..MAX) OF CMPCertificate OPTIONAL }
constexpr ASN1_TEMPLATE kMsgFields[] = {
    KVRL_ASN1_FIELD(KVRL_CMP_MSG, header, KVRL_CMP_PKIHEADER),
    KVRL_ASN1_FIELD(KVRL_CMP_MSG, body, KVRL_CMP_PKIBODY),
    tpl::optional(tpl::explicit_tag(0, KVRL_ASN1_FIELD(KVRL_CMP_MSG, protection, ASN1_BIT_STRING))),
    tpl::optional(tpl::explicit_tag(1, tpl::seq_of(KVRL_ASN1_FIELD(KVRL_CMP_MSG, extraCerts, X509)))),
};
// Messages also occur inside messages, in the nested body and in origPKIMessage. Since those rows
// refer to this same item, msg_cb runs for the inner messages as well, and each has its own libctx
// and propq members.
constexpr ASN1_ITEM kMsg = tpl::sequence(kMsgFields, sizeof(KVRL_CMP_MSG), "KVRL_CMP_MSG", &kMsgAux);

// The item decides what is copied and T only sets the type of the result, so the two must belong
// together: the cast cannot detect an item of another record.
template <class T>
T *dup_of(const ASN1_ITEM *it, const T *a) {
    return static_cast<T *>(ASN1_item_dup(it, a));
}

}  // namespace

// The tables above are local to this unit; these lines publish them as the functions ending in
// _it, through which the templates also refer to one another. KVRL_ASN1_FUNCTIONS adds the calls
// on a record, such as the _new and _free used below. The bare list contents and
// KVRL_CMP_PKISTATUS get an item only.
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
// Duplicating through the item brings in msg_cb, which gives the copy the same library context and
// its own query string.
KVRL_CMP_MSG *KVRL_CMP_MSG_dup(const KVRL_CMP_MSG *a) { return dup_of(KVRL_CMP_MSG_it(), a); }

}  // extern "C"

// The new query is copied before the old one is freed. A failed copy therefore leaves the message
// as it was, and propq may even be the message's own string. A null propq clears the query; libctx
// is stored without taking ownership.
int kvrl_cmp_msg_bind_libctx(KVRL_CMP_MSG *msg, KVRL_LIB_CTX *libctx, const char *propq) {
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
    // A null or unreadable number raises ASN1_R_INVALID_NUMBER. One that fits 64 bits but not int
    // gets an error of its own: 2147483648 is INT_MAX + 1 and raises ASN1_R_TOO_LARGE, where a
    // bare cast would give some other number. Each failure raises an error before
    // KVRL_CMP_GET_INT_FAILED is returned.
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

// For a list that owns its elements: the ITAVs are freed along with the stack. Where the elements
// belong to someone else, KOVREL_sk_release is the call to use, as it frees the stack alone.
void free_itavs(KOVREL_SK *itavs) noexcept {
    KOVREL_sk_release_all(itavs, [](void *p) { KVRL_CMP_ITAV_free(static_cast<KVRL_CMP_ITAV *>(p)); });
}

void free_certs(KOVREL_SK *certs) noexcept {
    KOVREL_sk_release_all(certs, [](void *p) { X509_free(static_cast<X509 *>(p)); });
}

// Takes lists of ASN1_UTF8STRING such as freeText or statusString; these are ASN1_STRING objects,
// so the general free function fits them.
void free_texts(KOVREL_SK *texts) noexcept {
    KOVREL_sk_release_all(texts, [](void *p) { ASN1_STRING_free(static_cast<ASN1_STRING *>(p)); });
}

}  // namespace kvrl::cmp

// General-info values (RFC 4210 section 5.3.19, RFC 9480 section 2): the
// generic ITAV and key-description attribute calls, the typed
// constructors and getters of the general messages, and the CRL status
// records of RFC 9480 section 2.1.
namespace {

using Atav = KVRL_CMP_ATAV;

// The checks every typed get0 getter makes: both pointers given ("passed a
// null parameter") and the ITAV of the getter's type ("passed invalid
// argument").
bool typed(const KVRL_CMP_ITAV *itav, const void *out, int nid) noexcept {
    // out is taken as a plain pointer because it is just tested for null, which lets getters with
    // different output types share this check. When it fails, the getters return 0 with their
    // outputs untouched.
    if (itav == nullptr || out == nullptr) {
        KVRL_RAISE(ERR_LIB_CMP, ERR_R_PASSED_NULL_PARAMETER);
        return false;
    }
    // The value sits in a union, so the type must match before a member is read: taking
    // infoValue.caCerts from an ITAV that holds one certificate would treat an X509 as a stack.
    if (OBJ_obj2nid(itav->infoType) != nid) {
        KVRL_RAISE(ERR_LIB_CMP, ERR_R_PASSED_INVALID_ARGUMENT);
        return false;
    }
    return true;
}

// A new ITAV of the type owning the value (null: absent).
KVRL_CMP_ITAV *new_typed(int nid, void *value) noexcept {
    // The ITAV is created with a null value, and the real one is then stored through the untyped
    // union member, as it is not an ASN1_TYPE. When null is returned nothing was taken over and
    // value still belongs to the caller.
    KVRL_CMP_ITAV *itav = KVRL_CMP_ITAV_create(OBJ_nid2obj(nid), nullptr);
    if (itav != nullptr) {
        itav->infoValue.ptr = static_cast<char *>(value);
    }
    return itav;
}

// Frees the copies made by KVRL_CMP_ITAV_new_crls if the ITAV around them cannot be created.
void free_crls(KOVREL_SK *crls) noexcept {
    KOVREL_sk_release_all(crls, [](void *p) { X509_CRL_free(static_cast<X509_CRL *>(p)); });
}

// A general-name list is allowed when present and, with only_dn, one
// directory name.
bool allowed(const GENERAL_NAMES *names, int only_dn) noexcept {
    if (names == nullptr) {
        return false;
    }
    // Without only_dn any list that is present will do, even an empty one. With it the list must
    // have exactly one entry of type GEN_DIRNAME: one DNS name fails, and so do two directory
    // names.
    if (only_dn == 0) {
        return true;
    }
    const auto *gn = static_cast<const GENERAL_NAME *>(KOVREL_sk_get(names, 0));
    return KOVREL_sk_count(names) == 1 && gn != nullptr && gn->type == GEN_DIRNAME;
}

// The issuer names of an authority key identifier when allowed, else the
// issuer name as one directory name (a new list either way), or null.
GENERAL_NAMES *issuer_names(const AUTHORITY_KEYID *akid, const X509_NAME *issuer, int only_dn) noexcept {
    // Once the key identifier's list is allowed, the choice is final: if the deep copy fails the
    // result is null, with no second attempt through issuer.
    if (akid != nullptr && allowed(akid->issuer, only_dn)) {
        return static_cast<GENERAL_NAMES *>(KOVREL_sk_clone_deep(
            akid->issuer,
            [](const void *p) -> void * { return GENERAL_NAME_dup(static_cast<const GENERAL_NAME *>(p)); },
            [](void *p) { GENERAL_NAME_free(static_cast<GENERAL_NAME *>(p)); }));
    }
    if (issuer == nullptr) {
        return nullptr;
    }
    kvrl::own::GeneralNames names(static_cast<GENERAL_NAMES *>(KOVREL_sk_create()));
    GENERAL_NAME *gn = GENERAL_NAME_new();
    X509_NAME *dn = X509_NAME_dup(issuer);
    // The three allocations are tested together. At this point gn does not yet own dn, so both are
    // freed by hand, while the stack is released by its owner object.
    if (names == nullptr || gn == nullptr || dn == nullptr) {
        GENERAL_NAME_free(gn);
        X509_NAME_free(dn);
        return nullptr;
    }
    // From here gn owns dn, so the failure path below frees gn alone; freeing dn as well would
    // release it twice.
    GENERAL_NAME_set0_value(gn, GEN_DIRNAME, dn);
    if (KOVREL_sk_append(names.get(), gn) <= 0) {
        GENERAL_NAME_free(gn);
        return nullptr;
    }
    // Gives the stack up from its owner object, so that the caller receives it and must free it
    // with its names.
    return names.release();
}

}  // namespace

extern "C" {

// ---- Generic access ------------------------------------------------------

KVRL_CMP_ITAV *KVRL_CMP_ITAV_create(ASN1_OBJECT *type, ASN1_TYPE *value) {
    // A null type returns null without raising an error. type and value pass to the ITAV only when
    // one is returned; after a failure the caller still owns both.
    if (type == nullptr) {
        return nullptr;
    }
    KVRL_CMP_ITAV *itav = KVRL_CMP_ITAV_new();
    if (itav != nullptr) {
        KVRL_CMP_ITAV_set0(itav, type, value);
    }
    return itav;
}

// Stores both pointers without copying them and without freeing what the ITAV held before, so it
// suits a freshly made ITAV, as in KVRL_CMP_ITAV_create. A null itav is ignored.
void KVRL_CMP_ITAV_set0(KVRL_CMP_ITAV *itav, ASN1_OBJECT *type, ASN1_TYPE *value) {
    if (itav != nullptr) {
        itav->infoType = type;
        itav->infoValue.other = value;
    }
}

ASN1_OBJECT *KVRL_CMP_ITAV_get0_type(const KVRL_CMP_ITAV *itav) { return itav != nullptr ? itav->infoType : nullptr; }

// Reads the union through its generic member without looking at infoType. For a type with a typed
// getter, that getter is the better way in, since it checks the type first.
ASN1_TYPE *KVRL_CMP_ITAV_get0_value(const KVRL_CMP_ITAV *itav) {
    return itav != nullptr ? itav->infoValue.other : nullptr;
}

// itav passes to the list only when 1 is returned; after a failure the caller still has to free
// it. *sk_p may be null on entry, and a list is then created.
int KVRL_CMP_ITAV_push0_stack_item(KOVREL_SK **sk_p, KVRL_CMP_ITAV *itav) {
    if (sk_p == nullptr || itav == nullptr) {
        KVRL_RAISE(ERR_LIB_CMP, CMP_R_NULL_ARGUMENT);
        return 0;
    }
    // Remembers who made the list. If the append fails, a list made by this call is released and
    // *sk_p is null again, while one the caller brought along stays in place.
    const bool made = *sk_p == nullptr;
    if (made && (*sk_p = KOVREL_sk_create()) == nullptr) {
        return 0;
    }
    if (KOVREL_sk_append(*sk_p, itav) > 0) {
        return 1;
    }
    if (made) {
        KOVREL_sk_release(*sk_p);
        *sk_p = nullptr;
    }
    return 0;
}

// An ATAV is the CRMF AttributeTypeAndValue under a second name, so it is created, copied and
// freed with the KVRL_CRMF_ATTRIBUTETYPEANDVALUE calls.
KVRL_CMP_ATAV *KVRL_CMP_ATAV_create(ASN1_OBJECT *type, ASN1_TYPE *value) {
    KVRL_CMP_ATAV *atav = KVRL_CRMF_ATTRIBUTETYPEANDVALUE_new();
    if (atav != nullptr) {
        KVRL_CMP_ATAV_set0(atav, type, value);
    }
    return atav;
}

// Takes over both pointers as KVRL_CMP_ITAV_set0 does, again without freeing earlier contents.
void KVRL_CMP_ATAV_set0(KVRL_CMP_ATAV *atav, ASN1_OBJECT *type, ASN1_TYPE *value) {
    if (atav != nullptr) {
        atav->type = type;
        atav->value.other = value;
    }
}

ASN1_OBJECT *KVRL_CMP_ATAV_get0_type(const KVRL_CMP_ATAV *atav) { return atav != nullptr ? atav->type : nullptr; }

ASN1_TYPE *KVRL_CMP_ATAV_get0_value(const KVRL_CMP_ATAV *atav) { return atav != nullptr ? atav->value.other : nullptr; }

// Appends a copy, unlike KVRL_CMP_ITAV_push0_stack_item, so the caller keeps atav whatever the
// result, and the failure paths here have to free the copy.
int KVRL_CMP_ATAV_push1(KVRL_CMP_ATAVS **sk_p, const KVRL_CMP_ATAV *atav) {
    if (sk_p == nullptr || atav == nullptr) {
        KVRL_RAISE(ERR_LIB_CMP, CMP_R_NULL_ARGUMENT);
        return 0;
    }
    // Copying comes before the list is created, so a failed copy returns with *sk_p unchanged and
    // no new list to undo.
    KVRL_CMP_ATAV *copy = KVRL_CRMF_ATTRIBUTETYPEANDVALUE_dup(atav);
    if (copy == nullptr) {
        return 0;
    }
    const bool made = *sk_p == nullptr;
    if (made && (*sk_p = KOVREL_sk_create()) == nullptr) {
        KVRL_CRMF_ATTRIBUTETYPEANDVALUE_free(copy);
        return 0;
    }
    if (KOVREL_sk_append(*sk_p, copy) > 0) {
        return 1;
    }
    KVRL_CRMF_ATTRIBUTETYPEANDVALUE_free(copy);
    if (made) {
        KOVREL_sk_release(*sk_p);
        *sk_p = nullptr;
    }
    return 0;
}

// ---- Typed values --------------------------------------------------------

KVRL_CMP_ITAV *KVRL_CMP_ITAV_new0_certProfile(KOVREL_SK *certProfile) {
    // The list itself is taken over, not copied, and a null one gives an ITAV that names just the
    // type. If null is returned the caller still owns certProfile.
    return new_typed(NID_id_it_certProfile, certProfile);
}

// A return of 1 says that the type matched, not that there is a value: *out may be null. The list
// still belongs to the ITAV, so the caller must not free it.
int KVRL_CMP_ITAV_get0_certProfile(const KVRL_CMP_ITAV *itav, KOVREL_SK **out) {
    if (!typed(itav, out, NID_id_it_certProfile)) {
        return 0;
    }
    *out = itav->infoValue.certProfile;
    return 1;
}

KVRL_CMP_ITAV *KVRL_CMP_ITAV_new_caCerts(const KOVREL_SK *caCerts) {
    KOVREL_SK *copy = nullptr;
    // A null or empty input leaves copy null, which gives an ITAV without a value and not one with
    // an empty SEQUENCE.
    if (KOVREL_sk_count(caCerts) > 0) {
        copy = KOVREL_sk_clone_deep(
            caCerts, [](const void *p) -> void * { return X509_dup(static_cast<const X509 *>(p)); },
            [](void *p) { X509_free(static_cast<X509 *>(p)); });
        if (copy == nullptr) {
            return nullptr;
        }
    }
    KVRL_CMP_ITAV *itav = new_typed(NID_id_it_caCerts, copy);
    // new_typed takes the copy only when it succeeds, so on failure the copied certificates are
    // freed here.
    if (itav == nullptr) {
        kvrl::cmp::free_certs(copy);
    }
    return itav;
}

// An empty list is handed out as null, so the caller has one case to test for "no certificates".
// The list remains the property of the ITAV.
int KVRL_CMP_ITAV_get0_caCerts(const KVRL_CMP_ITAV *itav, KOVREL_SK **out) {
    if (!typed(itav, out, NID_id_it_caCerts)) {
        return 0;
    }
    *out = KOVREL_sk_count(itav->infoValue.caCerts) > 0 ? itav->infoValue.caCerts : nullptr;
    return 1;
}

KVRL_CMP_ITAV *KVRL_CMP_ITAV_new_rootCaCert(const X509 *rootCaCert) {
    X509 *copy = nullptr;
    // Keeps two kinds of null apart: no certificate given is allowed and makes an ITAV without a
    // value, while a certificate that could not be copied ends the call.
    if (rootCaCert != nullptr && (copy = X509_dup(rootCaCert)) == nullptr) {
        return nullptr;
    }
    KVRL_CMP_ITAV *itav = new_typed(NID_id_it_rootCaCert, copy);
    if (itav == nullptr) {
        X509_free(copy);
    }
    return itav;
}

// Succeeds with a null *out when the ITAV names the type but has no certificate; a certificate
// handed out is borrowed from the ITAV.
int KVRL_CMP_ITAV_get0_rootCaCert(const KVRL_CMP_ITAV *itav, X509 **out) {
    if (!typed(itav, out, NID_id_it_rootCaCert)) {
        return 0;
    }
    *out = itav->infoValue.rootCaCert;
    return 1;
}

KVRL_CMP_ITAV *KVRL_CMP_ITAV_new_rootCaKeyUpdate(const X509 *newWithNew, const X509 *newWithOld,
                                                 const X509 *oldWithNew) {
    KVRL_CMP_ROOTCAKEYUPDATE *upd = nullptr;
    // newWithNew decides whether there is a value at all. Without it the other two arguments are
    // ignored and the ITAV names only its type.
    if (newWithNew != nullptr) {
        if ((upd = KVRL_CMP_ROOTCAKEYUPDATE_new()) == nullptr) {
            return nullptr;
        }
        // The constructor has already put an empty certificate into the mandatory newWithNew,
        // which would leak if it were overwritten. The optional members start as null and need no
        // such step.
        X509_free(upd->newWithNew);
        upd->newWithNew = X509_dup(newWithNew);
        upd->newWithOld = newWithOld != nullptr ? X509_dup(newWithOld) : nullptr;
        upd->oldWithNew = oldWithNew != nullptr ? X509_dup(oldWithNew) : nullptr;
        // An optional copy counts as failed only if its source was given. Freeing upd also
        // releases whichever of the copies did succeed.
        if (upd->newWithNew == nullptr || (newWithOld != nullptr && upd->newWithOld == nullptr) ||
            (oldWithNew != nullptr && upd->oldWithNew == nullptr)) {
            KVRL_CMP_ROOTCAKEYUPDATE_free(upd);
            return nullptr;
        }
    }
    KVRL_CMP_ITAV *itav = new_typed(NID_id_it_rootCaKeyUpdate, upd);
    if (itav == nullptr) {
        KVRL_CMP_ROOTCAKEYUPDATE_free(upd);
    }
    return itav;
}

int KVRL_CMP_ITAV_get0_rootCaKeyUpdate(const KVRL_CMP_ITAV *itav, X509 **newWithNew, X509 **newWithOld,
                                       X509 **oldWithNew) {
    // Of the three outputs just newWithNew is required; the other two may be null when the caller
    // does not want them.
    if (!typed(itav, newWithNew, NID_id_it_rootCaKeyUpdate)) {
        return 0;
    }
    // upd is null for an ITAV without a value; the call still succeeds and sets the requested
    // outputs to null.
    const KVRL_CMP_ROOTCAKEYUPDATE *upd = itav->infoValue.rootCaKeyUpdate;
    *newWithNew = upd != nullptr ? upd->newWithNew : nullptr;
    if (newWithOld != nullptr) {
        *newWithOld = upd != nullptr ? upd->newWithOld : nullptr;
    }
    if (oldWithNew != nullptr) {
        *oldWithNew = upd != nullptr ? upd->oldWithNew : nullptr;
    }
    return 1;
}

KVRL_CMP_ITAV *KVRL_CMP_ITAV_new0_certReqTemplate(KVRL_CRMF_CERTTEMPLATE *certTemplate, KVRL_CMP_ATAVS *keySpec) {
    // certTemplate is mandatory in the record, so a key description alone could not be encoded and
    // is refused. With both null the ITAV is made without a value.
    if (certTemplate == nullptr && keySpec != nullptr) {
        KVRL_RAISE(ERR_LIB_CMP, ERR_R_PASSED_INVALID_ARGUMENT);
        return nullptr;
    }
    KVRL_CMP_CERTREQTEMPLATE *tmpl = nullptr;
    if (certTemplate != nullptr) {
        if ((tmpl = KVRL_CMP_CERTREQTEMPLATE_new()) == nullptr) {
            return nullptr;
        }
        // Frees the empty template made by the constructor before the caller's takes its place.
        // Both arguments are taken over as they are, without a copy.
        KVRL_CRMF_CERTTEMPLATE_free(tmpl->certTemplate);
        tmpl->certTemplate = certTemplate;
        tmpl->keySpec = keySpec;
    }
    KVRL_CMP_ITAV *itav = new_typed(NID_id_it_certReqTemplate, tmpl);
    if (itav == nullptr && tmpl != nullptr) {
        // The caller keeps what it handed over when this fails.
        tmpl->certTemplate = nullptr;
        // Both members must be null before tmpl is freed, since the free would otherwise destroy
        // the caller's objects along with it.
        tmpl->keySpec = nullptr;
        KVRL_CMP_CERTREQTEMPLATE_free(tmpl);
    }
    return itav;
}

int KVRL_CMP_ITAV_get1_certReqTemplate(const KVRL_CMP_ITAV *itav, KVRL_CRMF_CERTTEMPLATE **certTemplate,
                                       KVRL_CMP_ATAVS **keySpec) {
    // The results are copies that the caller has to free. Apart from a null argument, each failure
    // leaves the outputs null, because they are cleared before the type is looked at.
    if (itav == nullptr || certTemplate == nullptr) {
        KVRL_RAISE(ERR_LIB_CMP, CMP_R_NULL_ARGUMENT);
        return 0;
    }
    *certTemplate = nullptr;
    if (keySpec != nullptr) {
        *keySpec = nullptr;
    }
    if (OBJ_obj2nid(itav->infoType) != NID_id_it_certReqTemplate) {
        KVRL_RAISE(ERR_LIB_CMP, ERR_R_PASSED_INVALID_ARGUMENT);
        return 0;
    }
    const KVRL_CMP_CERTREQTEMPLATE *tmpl = itav->infoValue.certReqTemplate;
    // An ITAV with no value is a success, so the caller has to test *certTemplate for null even
    // after a return of 1.
    if (tmpl == nullptr) {
        return 1;
    }
    if ((*certTemplate = KVRL_CRMF_CERTTEMPLATE_dup(tmpl->certTemplate)) == nullptr) {
        return 0;
    }
    // A caller that passes no keySpec gets the template alone, and the entries of the key
    // description are then not checked either.
    if (keySpec == nullptr || tmpl->keySpec == nullptr) {
        return 1;
    }
    // The result is built in a separate list and reaches *keySpec after the loop, so a failure
    // midway never shows the caller part of it.
    KOVREL_SK *list = KOVREL_sk_create();
    bool ok = list != nullptr;
    for (int i = 0; ok && i < KOVREL_sk_count(tmpl->keySpec); ++i) {
        const auto *atav = static_cast<const Atav *>(KOVREL_sk_get(tmpl->keySpec, i));
        if (atav == nullptr || atav->type == nullptr) {
            KVRL_RAISE_DATA(ERR_LIB_CMP, CMP_R_INVALID_KEYSPEC,
                            "keySpec with index %d in certReqTemplate does not exist", i);
            ok = false;
            break;
        }
        const int nid = OBJ_obj2nid(atav->type);
        // Only the two controls that have typed accessors below are accepted. A single entry of
        // another type makes the whole call fail; it is not skipped.
        if (nid != NID_id_regCtrl_algId && nid != NID_id_regCtrl_rsaKeyLen) {
            // An unregistered type has no name: the table's entry for
            // NID_UNDEF ("undefined") is not its name.
            const char *name = nid != NID_UNDEF ? OBJ_nid2ln(nid) : nullptr;
            // For a registered type without a long name the short name goes into the message; if
            // there is none either, the text is "<undef>".
            if (name == nullptr && nid != NID_UNDEF) {
                name = OBJ_nid2sn(nid);
            }
            KVRL_RAISE_DATA(ERR_LIB_CMP, CMP_R_INVALID_KEYSPEC,
                            "keySpec with index %d in certReqTemplate has invalid type %s", i,
                            name != nullptr ? name : "<undef>");
            ok = false;
            break;
        }
        // Each entry is appended as a copy, so the list stays valid after the ITAV is freed. A
        // failed append ends the loop through ok.
        ok = KVRL_CMP_ATAV_push1(&list, atav) == 1;
    }
    // The template was already handed out above, so it has to be taken back along with the partial
    // list; the caller gets both outputs or neither.
    if (!ok) {
        kvrl::crmf::free_atavs(list);
        KVRL_CRMF_CERTTEMPLATE_free(*certTemplate);
        *certTemplate = nullptr;
        return 0;
    }
    *keySpec = list;
    return 1;
}

KVRL_CMP_ITAV *KVRL_CMP_ITAV_new0_crlStatusList(KOVREL_SK *crlStatusList) {
    // Takes over the stack of KVRL_CMP_CRLSTATUS records when it succeeds; a null stack gives an
    // ITAV without a value.
    return new_typed(NID_id_it_crlStatusList, crlStatusList);
}

int KVRL_CMP_ITAV_get0_crlStatusList(const KVRL_CMP_ITAV *itav, KOVREL_SK **out) {
    if (!typed(itav, out, NID_id_it_crlStatusList)) {
        return 0;
    }
    *out = itav->infoValue.crlStatusList;
    return 1;
}

KVRL_CMP_ITAV *KVRL_CMP_ITAV_new_crls(const X509_CRL *crl) {
    KOVREL_SK *crls = nullptr;
    if (crl != nullptr) {
        X509_CRL *copy = X509_CRL_dup(crl);
        // The append comes last, so whichever step failed, copy is not in the list. That is why it
        // is freed separately and the stack is released without touching elements.
        if (copy == nullptr || (crls = KOVREL_sk_create()) == nullptr || KOVREL_sk_append(crls, copy) <= 0) {
            X509_CRL_free(copy);
            KOVREL_sk_release(crls);
            return nullptr;
        }
    }
    KVRL_CMP_ITAV *itav = new_typed(NID_id_it_crls, crls);
    // By now the stack owns the copied CRL, so free_crls releases the two together.
    if (itav == nullptr) {
        free_crls(crls);
    }
    return itav;
}

// The value is a list even if the ITAV was made from a single CRL by KVRL_CMP_ITAV_new_crls. It is
// borrowed, and null when absent.
int KVRL_CMP_ITAV_get0_crls(const KVRL_CMP_ITAV *itav, KOVREL_SK **out) {
    if (!typed(itav, out, NID_id_it_crls)) {
        return 0;
    }
    *out = itav->infoValue.crls;
    return 1;
}

// ---- Key descriptions (RFC 9483 section 4.3.3) ---------------------------

KVRL_CMP_ATAV *KVRL_CMP_ATAV_new_algId(const X509_ALGOR *alg) {
    if (alg == nullptr) {
        KVRL_RAISE(ERR_LIB_CMP, CMP_R_NULL_ARGUMENT);
        return nullptr;
    }
    X509_ALGOR *copy = X509_ALGOR_dup(alg);
    // The attribute is created with a null value, and the copy is then stored through the algId
    // member, as it is not an ASN1_TYPE. If either step fails the copy is still owned here and
    // gets freed.
    KVRL_CMP_ATAV *atav = copy != nullptr ? KVRL_CMP_ATAV_create(OBJ_nid2obj(NID_id_regCtrl_algId), nullptr) : nullptr;
    if (atav == nullptr) {
        X509_ALGOR_free(copy);
        return nullptr;
    }
    atav->value.algId = copy;
    return atav;
}

KVRL_CMP_ATAV *KVRL_CMP_ATAV_new_rsaKeyLen(int len) {
    // Zero and negative lengths are refused here, so the getter does not report a length made by
    // this call as out of range.
    if (len <= 0) {
        KVRL_RAISE(ERR_LIB_CMP, ERR_R_PASSED_INVALID_ARGUMENT);
        return nullptr;
    }
    ASN1_INTEGER *n = ASN1_INTEGER_new();
    // The attribute is made only once the number is allocated and set. One null test on atav thus
    // covers the three steps, and n is still separate and freed on its own.
    KVRL_CMP_ATAV *atav = n != nullptr && ASN1_INTEGER_set(n, len) == 1
                              ? KVRL_CMP_ATAV_create(OBJ_nid2obj(NID_id_regCtrl_rsaKeyLen), nullptr)
                              : nullptr;
    if (atav == nullptr) {
        ASN1_INTEGER_free(n);
        return nullptr;
    }
    atav->value.rsaKeyLen = n;
    return atav;
}

X509_ALGOR *KVRL_CMP_ATAV_get0_algId(const KVRL_CMP_ATAV *atav) {
    // An attribute of another type is no error: the result is null and nothing is raised, so a
    // caller can try this on each entry of a key description. The algorithm still belongs to the
    // attribute.
    return atav != nullptr && OBJ_obj2nid(atav->type) == NID_id_regCtrl_algId ? atav->value.algId : nullptr;
}

// Keeps two failures apart: KVRL_CMP_RSAKEYLEN_INVALID for a null attribute, another type or an
// unreadable number, and KVRL_CMP_RSAKEYLEN_OUT_OF_RANGE for a number that was read but cannot be
// a length, such as 0, -1 or 2147483648.
int KVRL_CMP_ATAV_get_rsaKeyLen(const KVRL_CMP_ATAV *atav) {
    int64_t v = 0;
    if (atav == nullptr || OBJ_obj2nid(atav->type) != NID_id_regCtrl_rsaKeyLen ||
        ASN1_INTEGER_get_int64(&v, atav->value.rsaKeyLen) == 0) {
        return KVRL_CMP_RSAKEYLEN_INVALID;
    }
    if (v <= 0 || v > INT_MAX) {
        return KVRL_CMP_RSAKEYLEN_OUT_OF_RANGE;
    }
    return static_cast<int>(v);
}

// ---- CRL status (RFC 9480 section 2.1) -----------------------------------

KVRL_CMP_CRLSTATUS *KVRL_CMP_CRLSTATUS_new1(const DIST_POINT_NAME *dpn, const GENERAL_NAMES *issuer,
                                            const ASN1_TIME *thisUpdate) {
    // The source is a CHOICE, so exactly one of dpn and issuer must be given; neither and both are
    // refused with different errors.
    if (dpn == nullptr && issuer == nullptr) {
        KVRL_RAISE(ERR_LIB_CMP, ERR_R_PASSED_NULL_PARAMETER);
        return nullptr;
    }
    if (dpn != nullptr && issuer != nullptr) {
        KVRL_RAISE(ERR_LIB_CMP, ERR_R_PASSED_INVALID_ARGUMENT);
        return nullptr;
    }
    // Holding the record in an owner object lets each early return below free it together with the
    // parts already filled in.
    kvrl::Owned<KVRL_CMP_CRLSTATUS, KVRL_CMP_CRLSTATUS_free> st(KVRL_CMP_CRLSTATUS_new());
    if (st == nullptr) {
        return nullptr;
    }
    KVRL_CMP_CRLSOURCE *src = st->source;
    if (dpn != nullptr) {
        // 0 and 1 are the row indexes of kCrlSourceFields. type is set along with the matching
        // member, so that freeing or encoding the record uses the right one.
        src->type = 0;
        src->value.dpn = static_cast<DIST_POINT_NAME *>(ASN1_item_dup(DIST_POINT_NAME_it(), dpn));
        if (src->value.dpn == nullptr) {
            return nullptr;
        }
    } else {
        src->type = 1;
        src->value.issuer = static_cast<GENERAL_NAMES *>(ASN1_item_dup(GENERAL_NAMES_it(), issuer));
        if (src->value.issuer == nullptr) {
            return nullptr;
        }
    }
    // The time is optional: a null thisUpdate is left out of the record, while one that cannot be
    // copied makes the whole call fail.
    if (thisUpdate != nullptr && (st->thisUpdate = ASN1_STRING_dup(thisUpdate)) == nullptr) {
        return nullptr;
    }
    return st.release();
}

// With a certificate the names come from it, and the CRL, if given too, adds its last update as
// thisUpdate and serves as a fallback for the issuer. With a CRL alone both come from the CRL. One
// of the two must be given.
KVRL_CMP_CRLSTATUS *KVRL_CMP_CRLSTATUS_create(const X509_CRL *crl, const X509 *cert, int only_DN) {
    const ASN1_TIME *last = crl != nullptr ? X509_CRL_get0_lastUpdate(crl) : nullptr;
    DIST_POINT_NAME *name = nullptr;  // borrowed from the extension read
    GENERAL_NAMES *issuer = nullptr;  // a new list
    KOVREL_SK *crldps = nullptr;
    ISSUING_DIST_POINT *idp = nullptr;
    AUTHORITY_KEYID *akid = nullptr;
    // Points into crldps, so it must not be freed on its own nor used after that list is gone.
    const GENERAL_NAMES *kept = nullptr;
    if (cert != nullptr) {
        // RFC 9480 section 2.1: the first distribution point with a name
        // wins; otherwise the first allowed cRLIssuer.
        crldps = static_cast<KOVREL_SK *>(X509_get_ext_d2i(cert, NID_crlDistributionPoints, nullptr, nullptr));
        for (int i = 0; i < KOVREL_sk_count(crldps); ++i) {
            const auto *dp = static_cast<const DIST_POINT *>(KOVREL_sk_get(crldps, i));
            if (dp == nullptr) {
                continue;
            }
            // A name beats an issuer found earlier: if the first point has just a cRLIssuer and
            // the second a name, kept is set by the first and dropped at the second. only_DN does
            // not restrict names.
            if (dp->distpoint != nullptr) {
                name = dp->distpoint;
                kept = nullptr;
                break;
            }
            if (kept == nullptr && allowed(dp->CRLissuer, only_DN)) {
                kept = dp->CRLissuer;
            }
        }
    } else {
        if (crl == nullptr) {
            KVRL_RAISE(ERR_LIB_CMP, CMP_R_NULL_ARGUMENT);
            return nullptr;
        }
        idp = static_cast<ISSUING_DIST_POINT *>(
            X509_CRL_get_ext_d2i(crl, NID_issuingDistributionPoint, nullptr, nullptr));
        if (idp != nullptr) {
            name = idp->distpoint;
        }
    }
    // Copied because issuer is freed at the end, whereas kept belongs to crldps.
    if (kept != nullptr) {
        issuer = static_cast<GENERAL_NAMES *>(ASN1_item_dup(GENERAL_NAMES_it(), kept));
    }
    // kept is tested as well as issuer: if the copy above failed, issuer is null although a
    // cRLIssuer was found, and going on would put a different issuer into the record. In that case
    // the function returns null.
    if (name == nullptr && issuer == nullptr && kept == nullptr) {
        if (cert != nullptr) {
            akid = static_cast<AUTHORITY_KEYID *>(X509_get_ext_d2i(cert, NID_authorityKeyIdentifier, nullptr, nullptr));
            issuer = issuer_names(akid, X509_get0_issuer(cert), only_DN);
            AUTHORITY_KEYID_free(akid);
            akid = nullptr;
        }
        // Reached when no certificate was given, or when the certificate gave no issuer names; the
        // CRL's own key identifier and issuer are then used in the same way.
        if (issuer == nullptr && crl != nullptr) {
            akid =
                static_cast<AUTHORITY_KEYID *>(X509_CRL_get_ext_d2i(crl, NID_authorityKeyIdentifier, nullptr, nullptr));
            issuer = issuer_names(akid, X509_CRL_get0_issuer(crl), only_DN);
            AUTHORITY_KEYID_free(akid);
        }
    }
    KVRL_CMP_CRLSTATUS *st = nullptr;
    if (name != nullptr || issuer != nullptr) {
        // KVRL_CMP_CRLSTATUS_new1 refuses two sources, so the issuer list is passed only if there
        // is no name.
        st = KVRL_CMP_CRLSTATUS_new1(name, name != nullptr ? nullptr : issuer, last);
    }
    // The record has its own copies by now. name points into crldps or idp, so these may be freed
    // only after the call above.
    GENERAL_NAMES_free(issuer);
    CRL_DIST_POINTS_free(crldps);
    ISSUING_DIST_POINT_free(idp);
    return st;
}

int KVRL_CMP_CRLSTATUS_get0(const KVRL_CMP_CRLSTATUS *crlstatus, DIST_POINT_NAME **dpn, GENERAL_NAMES **issuer,
                            ASN1_TIME **thisUpdate) {
    // Both outputs are required because the caller learns which alternative is present from the
    // one that is not null; thisUpdate may be null if it is not wanted.
    if (crlstatus == nullptr || dpn == nullptr || issuer == nullptr) {
        KVRL_RAISE(ERR_LIB_CMP, CMP_R_NULL_ARGUMENT);
        return 0;
    }
    const KVRL_CMP_CRLSOURCE *src = crlstatus->source;
    // A selector other than 0 or 1, as in a source that was never filled in, is refused before
    // value is read, since it would not say which member is valid.
    if (src == nullptr || (src->type != 0 && src->type != 1)) {
        KVRL_RAISE(ERR_LIB_CMP, ERR_R_PASSED_INVALID_ARGUMENT);
        return 0;
    }
    *dpn = src->type == 0 ? src->value.dpn : nullptr;
    *issuer = src->type == 1 ? src->value.issuer : nullptr;
    // May hand out null, as the time is optional in the record. Like the two names, it is borrowed
    // from crlstatus and must not be freed by the caller.
    if (thisUpdate != nullptr) {
        *thisUpdate = crlstatus->thisUpdate;
    }
    return 1;
}

}  // extern "C"
