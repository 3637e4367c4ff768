// The extension method registry: the built-in methods by NID and the ones
// applications add, decoding and encoding extension values through them,
// and finding, adding, replacing and deleting the extension of a NID in a
// list.
#include "internal/x509v3.h"

#include <kovrel/asn1.h>
#include <kovrel/crypto.h>
#include <kovrel/err.h>
#include <kovrel/objects.h>
#include <kovrel/stack.h>
#include <kovrel/x509.h>
#include <kovrel/x509v3.h>

#include "internal/asn1_handout.h"
#include "internal/asn1_item.h"
#include "internal/bridge.h"
#include "internal/err.h"
#include "internal/handout.h"
#include "internal/mem.h"
#include "internal/ocsp.h"
#include "internal/opener_data.h"
#include "internal/sct.h"
#include "internal/x509_acert.h"
#include "internal/x509_name.h"
#include "internal/x509_print.h"

#include <array>
#include <atomic>
#include <cstring>
#include <tuple>
#include <type_traits>
#include <utility>

namespace {

// A method whose value is handled by the template codec, with no text
// forms yet (the extension-text functions are set with their extensions).
constexpr X509V3_EXT_METHOD item_method(int nid, ASN1_ITEM_EXP *it, int flags = 0) {
    // The initialiser is positional: number, flags, item, then ten functions and usr_data, all
    // null. It depends on the field order of X509V3_EXT_METHOD. The builders below start from this
    // record and fill in what their extension supports; a slot left null means the operation is
    // not available.
    return X509V3_EXT_METHOD{nid,     flags,   it,      nullptr, nullptr, nullptr, nullptr,
                             nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
}

constexpr int kMultiline = X509V3_EXT_MULTILINE;

}  // namespace

// The string forms of the integer and UTF8String methods, in the shape of
// the method slots.
extern "C" char *kvrl_v3_i2s_integer(const X509V3_EXT_METHOD *m, void *v) {
    // The const is cast away only to fit the signature of the public function. The record can be a
    // row of the constexpr table below, so it must not be written through this pointer.
    return i2s_ASN1_INTEGER(const_cast<X509V3_EXT_METHOD *>(m), static_cast<const ASN1_INTEGER *>(v));
}
extern "C" char *kvrl_v3_i2s_utf8(const X509V3_EXT_METHOD *m, void *v) {
    return i2s_ASN1_UTF8STRING(const_cast<X509V3_EXT_METHOD *>(m), static_cast<ASN1_UTF8STRING *>(v));
}
extern "C" void *kvrl_v3_s2i_utf8(const X509V3_EXT_METHOD *m, X509V3_CTX *ctx, const char *text) {
    return s2i_ASN1_UTF8STRING(const_cast<X509V3_EXT_METHOD *>(m), ctx, text);
}

namespace {

// Either function may be null: crlNumber, deltaCRL and CRLReason pass no s2i, so they can be shown
// as a string but not built from one.
constexpr X509V3_EXT_METHOD string_method(int nid, ASN1_ITEM_EXP *it, X509V3_EXT_I2S i2s, X509V3_EXT_S2I s2i) {
    X509V3_EXT_METHOD m = item_method(nid, it);
    m.i2s = i2s;
    m.s2i = s2i;
    return m;
}

// The rows of the printed extensions (policies, distribution points, CRL
// entries, OCSP, markers, strong extranet, TLS feature, admission).
constexpr X509V3_EXT_METHOD print_method(int nid, ASN1_ITEM_EXP *it, X509V3_EXT_I2R i2r, int flags = 0) {
    // Sets the printing side only. Builders such as idp_method and policies_method start here and
    // add the function that parses their configuration.
    X509V3_EXT_METHOD m = item_method(nid, it, flags);
    m.i2r = i2r;
    return m;
}
// The NULL-valued markers: any text makes the value; shown as "NULL" where
// the method has the string form.
constexpr X509V3_EXT_METHOD null_method(int nid, X509V3_EXT_I2S i2s, X509V3_EXT_S2I s2i, X509V3_EXT_I2R i2r,
                                        X509V3_EXT_R2I r2i) {
    // The four functions are passed one by one because the markers differ in what they support:
    // noCheck has no i2s, and the precertificate poison has neither i2r nor r2i.
    X509V3_EXT_METHOD m = item_method(nid, ASN1_NULL_it);
    m.i2s = i2s;
    m.s2i = s2i;
    m.i2r = i2r;
    m.r2i = r2i;
    return m;
}
// The SCT lists of certificates and OCSP single responses: no item, the
// list decoder of certificate transparency, which stamps each SCT with
// where it came from.
constexpr X509V3_EXT_METHOD sct_list_method(int nid, X509V3_EXT_D2I d2i) {
    // With a null item, X509V3_EXT_d2i and X509V3_EXT_i2d turn to the d2i and i2d slots, so both
    // must be set here. The decoder is the one thing that differs between the certificate and the
    // OCSP row.
    X509V3_EXT_METHOD m = item_method(nid, nullptr);
    m.ext_free = kvrl_SCT_LIST_free;
    m.d2i = d2i;
    m.i2d = kvrl_i2d_SCT_LIST;
    m.i2r = i2r_SCT_LIST;
    return m;
}
// The nonce has no item: its value is the extension's octets as they stand.
constexpr X509V3_EXT_METHOD nonce_method() {
    // As for the SCT lists, the null item sends decoding and encoding through the d2i and i2d
    // slots.
    X509V3_EXT_METHOD m = item_method(NID_Nonce, nullptr);
    m.ext_new = ocsp_nonce_new;
    m.ext_free = ocsp_nonce_free;
    m.d2i = d2i_ocsp_nonce;
    m.i2d = i2d_ocsp_nonce;
    m.i2r = i2r_ocsp_nonce;
    return m;
}
constexpr X509V3_EXT_METHOD sxnet_method() {
    X509V3_EXT_METHOD m = item_method(NID_SXNetID, SXNET_it, kMultiline);
    m.v2i = sxnet_v2i;
    m.i2r = sxnet_i2r;
    return m;
}
constexpr X509V3_EXT_METHOD aa_dist_point_method() {
    X509V3_EXT_METHOD m = print_method(NID_aAissuingDistributionPoint, KVRL_AA_DIST_POINT_it, i2r_aaidp);
    m.v2i = v2i_aaidp;
    return m;
}
// Shared by crlDistributionPoints (103) and freshestCRL (857), which differ in nothing but the
// number.
constexpr X509V3_EXT_METHOD dist_points_method(int nid) {
    X509V3_EXT_METHOD m = print_method(nid, CRL_DIST_POINTS_it, i2r_crldp);
    m.v2i = v2i_crld;
    return m;
}
constexpr X509V3_EXT_METHOD idp_method() {
    X509V3_EXT_METHOD m = print_method(NID_issuingDistributionPoint, ISSUING_DIST_POINT_it, i2r_idp, kMultiline);
    m.v2i = v2i_idp;
    return m;
}
constexpr X509V3_EXT_METHOD crl_reason_method() {
    X509V3_EXT_METHOD m = string_method(NID_CRLReason, ASN1_ENUMERATED_it, kvrl_i2s_crl_reason, nullptr);
    // The table of reason names travels in usr_data, which is not const; the cast is for storing
    // it, and the table must not be changed through it.
    m.usr_data = const_cast<ENUMERATED_NAMES *>(crl_reasons);
    return m;
}
constexpr X509V3_EXT_METHOD policies_method() {
    X509V3_EXT_METHOD m = print_method(NID_certificatePolicies, CERTIFICATEPOLICIES_it, i2r_certpol);
    m.r2i = r2i_certpol;
    return m;
}
constexpr X509V3_EXT_METHOD tls_feature_method() {
    X509V3_EXT_METHOD m = item_method(NID_tlsfeature, TLS_FEATURE_it);
    m.i2v = i2v_TLS_FEATURE;
    m.v2i = v2i_TLS_FEATURE;
    return m;
}
// Name constraints and the RFC 3779 resources: configuration list in, raw
// text out.
constexpr X509V3_EXT_METHOD text_method(int nid, ASN1_ITEM_EXP *it, X509V3_EXT_V2I v2i, X509V3_EXT_I2R i2r) {
    X509V3_EXT_METHOD m = item_method(nid, it);
    m.v2i = v2i;
    m.i2r = i2r;
    return m;
}
constexpr X509V3_EXT_METHOD kIpAddrBlocksMethod = text_method(290, IPAddrBlocks_it, v2i_IPAddrBlocks, i2r_IPAddrBlocks);
constexpr X509V3_EXT_METHOD kAsIdentifiersMethod =
    text_method(291, ASIdentifiers_it, v2i_ASIdentifiers, i2r_ASIdentifiers);
constexpr X509V3_EXT_METHOD kNameConstraintsMethod =
    text_method(666, NAME_CONSTRAINTS_it, v2i_NAME_CONSTRAINTS, i2r_NAME_CONSTRAINTS);
// The same item and functions as kNameConstraintsMethod. A record carries a single NID, so each
// extension that shares a syntax needs its own.
constexpr X509V3_EXT_METHOD kDelegatedNameConstraintsMethod =
    text_method(1298, NAME_CONSTRAINTS_it, v2i_NAME_CONSTRAINTS, i2r_NAME_CONSTRAINTS);
constexpr X509V3_EXT_METHOD kHolderNameConstraintsMethod =
    text_method(1313, NAME_CONSTRAINTS_it, v2i_NAME_CONSTRAINTS, i2r_NAME_CONSTRAINTS);
constexpr X509V3_EXT_METHOD kIndirectIssuer =
    null_method(1305, i2s_INDIRECT_ISSUER, s2i_INDIRECT_ISSUER, i2r_INDIRECT_ISSUER, r2i_INDIRECT_ISSUER);
constexpr X509V3_EXT_METHOD kGroupAc = null_method(1310, i2s_GROUP_AC, s2i_GROUP_AC, i2r_GROUP_AC, r2i_GROUP_AC);
// kvrl_s2i_null fills both the s2i and the r2i slot, as the two have the same shape. The four rows
// built here, 403, 1302, 1306 and 1309, differ only in their number.
constexpr X509V3_EXT_METHOD ac_null_method(int nid) {
    return null_method(nid, kvrl_i2s_null, kvrl_s2i_null, kvrl_i2r_nothing, kvrl_s2i_null);
}
constexpr X509V3_EXT_METHOD ac_basic_attr_constraints_method() {
    X509V3_EXT_METHOD m = item_method(1297, KVRL_BASIC_ATTR_CONSTRAINTS_it);
    m.i2v = kvrl_i2v_basic_attr_constraints;
    m.v2i = v2i_KVRL_BASIC_ATTR_CONSTRAINTS;
    return m;
}

constexpr X509V3_EXT_METHOD kAuditIdentity =
    string_method(287, ASN1_OCTET_STRING_it, kvrl_v3_i2s_octet_string, kvrl_v3_s2i_octet_string);
constexpr X509V3_EXT_METHOD kTargeting =
    print_method(402, KVRL_TARGETING_INFORMATION_it, kvrl_i2r_targeting_information);
constexpr X509V3_EXT_METHOD kSubjectDirectoryAttributes =
    print_method(769, KVRL_ATTRIBUTES_SYNTAX_it, kvrl_i2r_attributes_syntax, kMultiline);
constexpr X509V3_EXT_METHOD kAuthorityAttributeId =
    print_method(1295, KVRL_AUTHORITY_ATTRIBUTE_ID_SYNTAX_it, kvrl_i2r_authority_attribute_id, kMultiline);
constexpr X509V3_EXT_METHOD kRoleSpecCertId =
    print_method(1296, KVRL_ROLE_SPEC_CERT_ID_SYNTAX_it, kvrl_i2r_role_spec_cert_id, kMultiline);
constexpr X509V3_EXT_METHOD kTimeSpecification = print_method(1299, KVRL_TIME_SPEC_it, i2r_KVRL_TIME_SPEC, kMultiline);
constexpr X509V3_EXT_METHOD kAttributeDescriptor =
    print_method(1300, KVRL_ATTRIBUTE_DESCRIPTOR_it, kvrl_i2r_attribute_descriptor, kMultiline);
constexpr X509V3_EXT_METHOD kUserNotice = print_method(1301, KVRL_USER_NOTICE_SYNTAX_it, kvrl_i2r_user_notice_syntax);
constexpr X509V3_EXT_METHOD kAllowedAttributes =
    print_method(1311, KVRL_ALLOWED_ATTRIBUTES_SYNTAX_it, kvrl_i2r_allowed_attributes);
constexpr X509V3_EXT_METHOD kAttributeMappings =
    print_method(1312, KVRL_ATTRIBUTE_MAPPINGS_it, kvrl_i2r_attribute_mappings, kMultiline);
constexpr X509V3_EXT_METHOD kAssociatedInformation =
    print_method(1319, KVRL_ATTRIBUTES_SYNTAX_it, kvrl_i2r_attributes_syntax, kMultiline);

// Methods built from configuration text: the list form (i2v, v2i), and the
// raw form (i2r, r2i) for those printed as indented text.
constexpr X509V3_EXT_METHOD list_method(int nid, ASN1_ITEM_EXP *it, X509V3_EXT_I2V i2v, X509V3_EXT_V2I v2i,
                                        int flags = 0, const BIT_STRING_BITNAME *bits = nullptr) {
    // bits is the table of bit names for the two bit string rows, nsCertType and keyUsage; it
    // reaches kvrl_v3_i2v_bit_string and kvrl_v3_v2i_bit_string through usr_data. The other rows
    // leave it null.
    X509V3_EXT_METHOD m = item_method(nid, it, flags);
    m.i2v = i2v;
    m.v2i = v2i;
    m.usr_data = const_cast<BIT_STRING_BITNAME *>(bits);
    return m;
}
constexpr X509V3_EXT_METHOD raw_method(int nid, ASN1_ITEM_EXP *it, X509V3_EXT_I2R i2r, X509V3_EXT_R2I r2i) {
    X509V3_EXT_METHOD m = item_method(nid, it);
    m.i2r = i2r;
    m.r2i = r2i;
    return m;
}
constexpr X509V3_EXT_METHOD ia5_method(int nid) {
    return string_method(nid, ASN1_IA5STRING_it, kvrl_v3_i2s_ia5, kvrl_v3_s2i_ia5);
}
constexpr X509V3_EXT_METHOD issuer_sign_tool_method() {
    X509V3_EXT_METHOD m = item_method(1008, ISSUER_SIGN_TOOL_it, X509V3_EXT_MULTILINE);
    m.v2i = v2i_issuer_sign_tool;
    m.i2r = i2r_issuer_sign_tool;
    return m;
}

// The methods built from configuration text.
constexpr X509V3_EXT_METHOD kNsCertType =
    list_method(71, ASN1_BIT_STRING_it, kvrl_v3_i2v_bit_string, kvrl_v3_v2i_bit_string, 0, kvrl_ns_cert_type_bits);
constexpr X509V3_EXT_METHOD kNsBaseUrl = ia5_method(72);
constexpr X509V3_EXT_METHOD kNsRevocationUrl = ia5_method(73);
constexpr X509V3_EXT_METHOD kNsCaRevocationUrl = ia5_method(74);
constexpr X509V3_EXT_METHOD kNsRenewalUrl = ia5_method(75);
constexpr X509V3_EXT_METHOD kNsCaPolicyUrl = ia5_method(76);
constexpr X509V3_EXT_METHOD kNsSslServerName = ia5_method(77);
constexpr X509V3_EXT_METHOD kNsComment = ia5_method(78);
constexpr X509V3_EXT_METHOD kSubjectKeyIdentifier =
    string_method(82, ASN1_OCTET_STRING_it, kvrl_v3_i2s_octet_string, s2i_skey_id);
constexpr X509V3_EXT_METHOD kKeyUsage =
    list_method(83, ASN1_BIT_STRING_it, kvrl_v3_i2v_bit_string, kvrl_v3_v2i_bit_string, 0, kvrl_key_usage_bits);
// The null r2i means this extension can be printed but not built from configuration text.
constexpr X509V3_EXT_METHOD kPrivateKeyUsagePeriod =
    raw_method(84, PKEY_USAGE_PERIOD_it, i2r_PKEY_USAGE_PERIOD, nullptr);
constexpr X509V3_EXT_METHOD kSubjectAltName =
    list_method(85, GENERAL_NAMES_it, kvrl_v3_i2v_general_names, v2i_subject_alt);
constexpr X509V3_EXT_METHOD kIssuerAltName =
    list_method(86, GENERAL_NAMES_it, kvrl_v3_i2v_general_names, v2i_issuer_alt);
constexpr X509V3_EXT_METHOD kBasicConstraints =
    list_method(87, BASIC_CONSTRAINTS_it, i2v_BASIC_CONSTRAINTS, v2i_BASIC_CONSTRAINTS);
constexpr X509V3_EXT_METHOD kAuthorityKeyIdentifier =
    list_method(90, AUTHORITY_KEYID_it, i2v_AUTHORITY_KEYID, v2i_AUTHORITY_KEYID, kMultiline);
constexpr X509V3_EXT_METHOD kExtendedKeyUsage =
    list_method(126, EXTENDED_KEY_USAGE_it, i2v_EXTENDED_KEY_USAGE, v2i_EXTENDED_KEY_USAGE);
// The access method pair serves two rows, authorityInfoAccess here and subjectInfoAccess (398)
// below, so a change to i2v_AUTHORITY_INFO_ACCESS or v2i_AUTHORITY_INFO_ACCESS affects both
// extensions.
constexpr X509V3_EXT_METHOD kAuthorityInfoAccess =
    list_method(177, AUTHORITY_INFO_ACCESS_it, i2v_AUTHORITY_INFO_ACCESS, v2i_AUTHORITY_INFO_ACCESS, kMultiline);
// The extended key usage item and functions are used again for this row and for 1303 and 1304.
constexpr X509V3_EXT_METHOD kAcceptableResponses =
    list_method(368, EXTENDED_KEY_USAGE_it, i2v_EXTENDED_KEY_USAGE, v2i_EXTENDED_KEY_USAGE);
constexpr X509V3_EXT_METHOD kSubjectInfoAccess =
    list_method(398, AUTHORITY_INFO_ACCESS_it, i2v_AUTHORITY_INFO_ACCESS, v2i_AUTHORITY_INFO_ACCESS, kMultiline);
constexpr X509V3_EXT_METHOD kPolicyConstraints =
    list_method(401, POLICY_CONSTRAINTS_it, i2v_POLICY_CONSTRAINTS, v2i_POLICY_CONSTRAINTS);
constexpr X509V3_EXT_METHOD kProxyCertInfo = raw_method(663, PROXY_CERT_INFO_EXTENSION_it, i2r_pci, r2i_pci);
constexpr X509V3_EXT_METHOD kPolicyMappings =
    list_method(747, POLICY_MAPPINGS_it, i2v_POLICY_MAPPINGS, v2i_POLICY_MAPPINGS);
// No v2i: the extension is decoded and shown, but not built from a configuration list.
constexpr X509V3_EXT_METHOD kCertificateIssuer = list_method(771, GENERAL_NAMES_it, kvrl_v3_i2v_general_names, nullptr);
constexpr X509V3_EXT_METHOD kIssuerSignTool = issuer_sign_tool_method();
constexpr X509V3_EXT_METHOD kAcceptableCertPolicies =
    list_method(1303, EXTENDED_KEY_USAGE_it, i2v_EXTENDED_KEY_USAGE, v2i_EXTENDED_KEY_USAGE);
constexpr X509V3_EXT_METHOD kAcceptablePrivPolicies =
    list_method(1304, EXTENDED_KEY_USAGE_it, i2v_EXTENDED_KEY_USAGE, v2i_EXTENDED_KEY_USAGE);

// The built-in methods, ascending by NID (the lookup searches them by
// halving).
constexpr X509V3_EXT_METHOD kStandardMethods[] = {
    kNsCertType,                                                                  // nsCertType
    kNsBaseUrl,                                                                   // nsBaseUrl
    kNsRevocationUrl,                                                             // nsRevocationUrl
    kNsCaRevocationUrl,                                                           // nsCaRevocationUrl
    kNsRenewalUrl,                                                                // nsRenewalUrl
    kNsCaPolicyUrl,                                                               // nsCaPolicyUrl
    kNsSslServerName,                                                             // nsSslServerName
    kNsComment,                                                                   // nsComment
    kSubjectKeyIdentifier,                                                        // subjectKeyIdentifier
    kKeyUsage,                                                                    // keyUsage
    kPrivateKeyUsagePeriod,                                                       // privateKeyUsagePeriod
    kSubjectAltName,                                                              // subjectAltName
    kIssuerAltName,                                                               // issuerAltName
    kBasicConstraints,                                                            // basicConstraints
    string_method(88, ASN1_INTEGER_it, kvrl_v3_i2s_integer, nullptr),             // crlNumber
    policies_method(),                                                            // certificatePolicies
    kAuthorityKeyIdentifier,                                                      // authorityKeyIdentifier
    dist_points_method(103),                                                      // crlDistributionPoints
    kExtendedKeyUsage,                                                            // extendedKeyUsage
    string_method(140, ASN1_INTEGER_it, kvrl_v3_i2s_integer, nullptr),            // deltaCRL
    crl_reason_method(),                                                          // CRLReason
    print_method(142, ASN1_GENERALIZEDTIME_it, i2r_invalidity_date),              // invalidityDate
    sxnet_method(),                                                               // SXNetID
    kAuthorityInfoAccess,                                                         // authorityInfoAccess
    kAuditIdentity,                                                               // ac-auditIdentity
    kIpAddrBlocksMethod,                                                          // sbgp-ipAddrBlock
    kAsIdentifiersMethod,                                                         // sbgp-autonomousSysNum
    nonce_method(),                                                               // Nonce
    print_method(367, OCSP_CRLID_it, i2r_ocsp_crlid),                             // CrlID
    kAcceptableResponses,                                                         // acceptableResponses
    null_method(369, nullptr, s2i_ocsp_nocheck, i2r_ocsp_nocheck, nullptr),       // noCheck
    print_method(370, ASN1_GENERALIZEDTIME_it, i2r_ocsp_acutoff),                 // archiveCutoff
    print_method(371, OCSP_SERVICELOC_it, i2r_ocsp_serviceloc),                   // serviceLocator
    kSubjectInfoAccess,                                                           // subjectInfoAccess
    kPolicyConstraints,                                                           // policyConstraints
    kTargeting,                                                                   // targetInformation
    ac_null_method(403),                                                          // noRevAvail
    print_method(430, ASN1_OBJECT_it, i2r_hold_instruction_code),                 // holdInstructionCode
    kProxyCertInfo,                                                               // proxyCertInfo
    kNameConstraintsMethod,                                                       // nameConstraints
    kPolicyMappings,                                                              // policyMappings
    string_method(748, ASN1_INTEGER_it, kvrl_v3_i2s_integer, s2i_asn1_int),       // inhibitAnyPolicy
    kSubjectDirectoryAttributes,                                                  // subjectDirectoryAttributes
    idp_method(),                                                                 // issuingDistributionPoint
    kCertificateIssuer,                                                           // certificateIssuer
    dist_points_method(857),                                                      // freshestCRL
    sct_list_method(951, x509_ext_d2i_SCT_LIST),                                  // ct_precert_scts
    null_method(952, i2s_poison, s2i_poison, nullptr, nullptr),                   // ct_precert_poison
    sct_list_method(954, ocsp_ext_d2i_SCT_LIST),                                  // ct_cert_scts
    string_method(1007, ASN1_UTF8STRING_it, kvrl_v3_i2s_utf8, kvrl_v3_s2i_utf8),  // subjectSignTool
    kIssuerSignTool,                                                              // issuerSignTool
    tls_feature_method(),                                                         // tlsfeature
    print_method(1093, ADMISSION_SYNTAX_it, i2r_ADMISSION_SYNTAX),                // x509ExtAdmission
    kAuthorityAttributeId,                                                        // authorityAttributeIdentifier
    kRoleSpecCertId,                                                              // roleSpecCertIdentifier
    ac_basic_attr_constraints_method(),                                           // basicAttConstraints
    kDelegatedNameConstraintsMethod,                                              // delegatedNameConstraints
    kTimeSpecification,                                                           // timeSpecification
    kAttributeDescriptor,                                                         // attributeDescriptor
    kUserNotice,                                                                  // userNotice
    ac_null_method(1302),                                                         // sOAIdentifier
    kAcceptableCertPolicies,                                                      // acceptableCertPolicies
    kAcceptablePrivPolicies,                                                      // acceptablePrivPolicies
    kIndirectIssuer,                                                              // indirectIssuer
    ac_null_method(1306),                                                         // noAssertion
    aa_dist_point_method(),                                                       // aAissuingDistributionPoint
    print_method(1308, GENERAL_NAME_it, i2r_ISSUED_ON_BEHALF_OF),                 // issuedOnBehalfOf
    ac_null_method(1309),                                                         // singleUse
    kGroupAc,                                                                     // groupAC
    kAllowedAttributes,                                                           // allowedAttributeAssignments
    kAttributeMappings,                                                           // attributeMappings
    kHolderNameConstraintsMethod,                                                 // holderNameConstraints
    kAssociatedInformation,                                                       // associatedInformation
};

// Compares neighbours with >=, so a repeated NID fails as well as one out of order. Either would
// let standard_method miss a row or answer with an arbitrary one of two.
constexpr bool ascending() {
    for (size_t i = 1; i < std::size(kStandardMethods); ++i) {
        if (kStandardMethods[i - 1].ext_nid >= kStandardMethods[i].ext_nid) {
            return false;
        }
    }
    return true;
}
// Evaluated at compile time: a row added in the wrong place stops the build instead of failing a
// lookup at run time.
static_assert(ascending(), "the lookup halves the table: it must be sorted by NID");

// ---- The methods as callers get them ----
//
// A caller calls the functions of a method record it got directly, outside
// every entry, so a record of library functions leaves as the calling
// opener's copy, whose functions are entries (internal/handout.h).  The
// entries of the built-in rows are derived from the rows' constants: one
// block of native entries and one of 68k entries per distinct function,
// shared by the rows that name it.  A record made at run time of built-in
// functions (an alias) finds their entries among the rows'.

using kvrl::handout::RowEntries;

// The function fields of a record after its item accessor, in the order of
// a row's entries (MethodEntries, from 1).
constexpr std::tuple kFunctions{&X509V3_EXT_METHOD::ext_new, &X509V3_EXT_METHOD::ext_free, &X509V3_EXT_METHOD::d2i,
                                &X509V3_EXT_METHOD::i2d,     &X509V3_EXT_METHOD::i2s,      &X509V3_EXT_METHOD::s2i,
                                &X509V3_EXT_METHOD::i2v,     &X509V3_EXT_METHOD::v2i,      &X509V3_EXT_METHOD::i2r,
                                &X509V3_EXT_METHOD::r2i};
// Ten functions, so a MethodEntries array has eleven places: the item accessor at 0 and function i
// of the tuple at i + 1. row_entries, field_entries and make_forms all rely on this shift by one.
constexpr size_t kFunctionCount = std::tuple_size_v<decltype(kFunctions)>;
// The entries of a row's functions: [0] the item accessor's, then those of
// kFunctions; none for a function the row lacks.
using MethodEntries = std::array<RowEntries, 1 + kFunctionCount>;

// Whether a row's function is missing.  The address of a function only
// declared here is no constant to compare (it could yet be made weak), so
// only a null known as such counts.
template <auto Fn>
constexpr bool kMissing = __builtin_constant_p(Fn == nullptr) && Fn == nullptr;

// if constexpr keeps row_entries from being instantiated for a null function, for which no entry
// can be made.
template <auto Fn>
constexpr RowEntries entries_of() {
    if constexpr (kMissing<Fn>) {
        return {nullptr, nullptr};
    } else {
        return kvrl::handout::row_entries<Fn>();
    }
}

// A row's item accessor as a caller calls it: it answers with the calling
// opener's copy of the item (the native entry installs the opener's data
// base, whose index picks the copy; the 68k entry finds the index in D1
// and answers with the 68k copy).
template <ASN1_ITEM_EXP *Acc>
const ASN1_ITEM *handed_item() {
    // The copy is chosen anew at each call, because the accessor is one function shared by all
    // openers while its answer depends on which of them is calling.
    return kvrl::asn1::handed::Items::out(Acc());
}
template <ASN1_ITEM_EXP *Acc>
constexpr RowEntries item_entries() {
    if constexpr (kMissing<Acc>) {
        return {nullptr, nullptr};
    } else {
        // The pair has the shape that row_entries gives for ordinary functions: the native side,
        // and the first byte of a block of 68k entries that make_forms later indexes by opener.
        return {&kvrl::handout::native_entry<&handed_item<Acc>>,
                kvrl::handout::Stubs68k<&kvrl::asn1::handed::Accessor<Acc>::m68k_form>::block.code[0]};
    }
}

// The row number is a template argument, so the row's fields are constants and can themselves
// serve as template arguments. The pack expands in the order of kFunctions, which puts function J
// at place J + 1.
template <size_t K, size_t... J>
constexpr MethodEntries row_entries(std::index_sequence<J...>) {
    return {item_entries<kStandardMethods[K].it>(), entries_of<kStandardMethods[K].*std::get<J>(kFunctions)>()...};
}
template <size_t... K>
constexpr std::array<MethodEntries, sizeof...(K)> standard_entries(std::index_sequence<K...>) {
    return {row_entries<K>(std::make_index_sequence<kFunctionCount>{})...};
}
// Runs parallel to kStandardMethods: place k holds the entries for row k. field_entries depends on
// that, and since both sizes come from the same table, a new row gets its entries without further
// work.
constexpr auto kStandardEntries = standard_entries(std::make_index_sequence<std::size(kStandardMethods)>{});

// The entries of the library function in a field of m (the item accessor
// for J = 0, else the (J-1)-th of kFunctions), or null for none or an
// application's function.
template <size_t J>
const RowEntries *field_entries(const X509V3_EXT_METHOD &m) noexcept {
    // One reader for both sides of the comparison, so that a field of m is compared with the same
    // field of a built-in row. A function is therefore recognised only in the slot in which some
    // row uses it.
    const auto field = [](const X509V3_EXT_METHOD &r) {
        if constexpr (J == 0) {
            return r.it;
        } else {
            return r.*std::get<J - 1>(kFunctions);
        }
    };
    const auto fn = field(m);
    if (fn == nullptr) {
        return nullptr;
    }
    // The first row with the same function will do: rows that name one function share its entries.
    // An alias of issuerAltName, for example, finds its i2v at the earlier subjectAltName row.
    for (size_t k = 0; k < std::size(kStandardMethods); ++k) {
        if (field(kStandardMethods[k]) == fn) {
            return &kStandardEntries[k][J];
        }
    }
    return nullptr;
}

// Whether m holds a library function; with an index, fills the opener's
// copies: every library function becomes the index's entry.
template <size_t... J>
bool make_forms(const X509V3_EXT_METHOD &m, unsigned index, X509V3_EXT_METHOD *native, X509V3_EXT_METHOD *m68k,
                std::index_sequence<J...>) noexcept {
    // Becomes true at the first field recognised as a library function. A record with none needs
    // no copies, and HandedMethods::out then returns it unchanged.
    bool library = false;
    // Handles one field, with its place F as a compile-time constant. The fold at the end calls it
    // for each place in turn, 0 for the item accessor and 1 to 10 for the functions.
    const auto one = [&]<size_t F>(std::integral_constant<size_t, F>) {
        const RowEntries *e = field_entries<F>(m);
        // Null, or a function of the application: the copies keep what they were initialised with.
        if (e == nullptr) {
            return;
        }
        library = true;
        // Without a place to write, the call only answers the question. index is not used in that
        // case and may be out of range.
        if (native == nullptr) {
            return;
        }
        const auto set = [&](auto X509V3_EXT_METHOD::*f) {
            using Fn = std::remove_reference_t<decltype(native->*f)>;
            // The entries are stored without their function types, so they are cast back to the
            // type of the field they fill.
            native->*f = reinterpret_cast<Fn>(e->native(index));
            // The 68k entries of one function lie one after the other, kM68kEntrySize bytes each.
            // Index 0 takes the start of the block, index 2 the address two entries further on.
            m68k->*f = reinterpret_cast<Fn>(const_cast<uint8_t *>(e->m68k + kvrl::handout::kM68kEntrySize * index));
        };
        if constexpr (F == 0) {
            set(&X509V3_EXT_METHOD::it);
        } else {
            set(std::get<F - 1>(kFunctions));
        }
    };
    (one(std::integral_constant<size_t, J>{}), ...);
    return library;
}
// Supplies the index sequence 0 to 10. native and m68k are either both null, to ask only, or both
// records already initialised from m, since fields that are not recognised are left as they are.
bool make_forms(const X509V3_EXT_METHOD &m, unsigned index, X509V3_EXT_METHOD *native,
                X509V3_EXT_METHOD *m68k) noexcept {
    return make_forms(m, index, native, m68k, std::make_index_sequence<1 + kFunctionCount>{});
}

// An opener's copies of a record handed out.  Copies are added without a
// lock: a task that loses the race for a record frees its copy and takes
// the winner's.
struct MethodCopy {
    // The record the copies were made from. It is the key of the list: publish keeps at most one
    // node for it, and HandedMethods::in translates back to it.
    const X509V3_EXT_METHOD *own;
    // Both copies live inside the node, so pointers handed out to them last as long as the node
    // does, and a node can be found again from the address of either.
    X509V3_EXT_METHOD native;
    X509V3_EXT_METHOD m68k;
    MethodCopy *next;
};
KVRL_OPENER_DATA kvrl::OpenerVar<MethodCopy *> g_copies{nullptr};

// The variable itself is a plain pointer; access goes through this atomic view so that tasks
// sharing the list see whole updates.
std::atomic_ref<MethodCopy *> copies_head() { return std::atomic_ref<MethodCopy *>(*g_copies); }

template <class Match>
MethodCopy *find_copy(Match match) noexcept {
    // The acquire load pairs with the release in publish: a node reached from the head has its
    // records and next pointer filled in. Nodes are not changed while linked, so the walk itself
    // needs no further synchronisation.
    for (MethodCopy *c = copies_head().load(std::memory_order_acquire); c != nullptr; c = c->next) {
        if (match(*c)) {
            return c;
        }
    }
    return nullptr;
}

// Takes over c, which must come from KVRL_MALLOC or KVRL_ZALLOC. The caller must go on with the
// returned node and not with c, which is freed if the list already has a node for the same record.
MethodCopy *publish(MethodCopy *c) noexcept {
    MethodCopy *head = copies_head().load(std::memory_order_acquire);
    do {
        // A failed exchange reloads head, and the list is then searched again from there. Without
        // this second look, two tasks that both missed the record in find_copy could each add a
        // node for it.
        for (MethodCopy *d = head; d != nullptr; d = d->next) {
            if (d->own == c->own) {
                KVRL_FREE(c);
                return d;
            }
        }
        // Must be set before the exchange, which makes the node visible to other tasks.
        c->next = head;
    } while (!copies_head().compare_exchange_weak(head, c, std::memory_order_acq_rel, std::memory_order_acquire));
    return c;
}

// Compares addresses, not NIDs: an alias or an application's record is not standard, even if its
// contents match a row.
bool is_standard(const X509V3_EXT_METHOD *m) {
    for (const X509V3_EXT_METHOD &r : kStandardMethods) {
        if (&r == m) {
            return true;
        }
    }
    return false;
}

// Frees the copies of the records that keep is false for (the registry
// forgets them); the others stay.
template <class Keep>
void drop_copies(Keep keep) noexcept {
    // The whole list is detached first, then sorted into kept and freed nodes. Pointers to the
    // records inside a freed node are dead afterwards.
    MethodCopy *c = copies_head().exchange(nullptr, std::memory_order_acq_rel);
    MethodCopy *kept = nullptr;
    while (c != nullptr) {
        MethodCopy *next = c->next;
        // keep gets the address of the original record. is_standard merely compares it, without
        // reading the record.
        if (keep(c->own)) {
            // Kept nodes are relinked at the front, which reverses their order. That is harmless,
            // as a record has at most one node.
            c->next = kept;
            kept = c;
        } else {
            KVRL_FREE(c);
        }
        c = next;
    }
    copies_head().store(kept, std::memory_order_release);
}

// The methods applications added (the records stay theirs unless dynamic),
// kept in the order added and sorted by NID when looked up.
KVRL_OPENER_DATA kvrl::OpenerVar<KOVREL_SK *> g_added{nullptr};

// The run-time list's order: ascending NID (the stack hands the slots).
int ext_cmp(const void *a, const void *b) {
    // The arguments point at slots of the stack, which in turn hold the record pointers, hence the
    // two levels.
    const auto *x = *static_cast<const X509V3_EXT_METHOD *const *>(a);
    const auto *y = *static_cast<const X509V3_EXT_METHOD *const *>(b);
    // Compared rather than subtracted, because the difference of two arbitrary ints can overflow.
    return x->ext_nid < y->ext_nid ? -1 : x->ext_nid > y->ext_nid ? 1 : 0;
}

// Searches the half-open range from lo to hi. Looking for 83 among the 73 rows probes index 36
// (403), then 18 (126), then 9, which is keyUsage. An NID without a row shrinks the range to
// nothing and gives null.
const X509V3_EXT_METHOD *standard_method(int nid) {
    size_t lo = 0, hi = std::size(kStandardMethods);
    while (lo < hi) {
        const size_t mid = lo + (hi - lo) / 2;
        if (kStandardMethods[mid].ext_nid == nid) {
            return &kStandardMethods[mid];
        }
        if (kStandardMethods[mid].ext_nid < nid) {
            lo = mid + 1;
        } else {
            hi = mid;
        }
    }
    return nullptr;
}

// An application's record may name an item accessor handed out to it: the
// item itself is walked.
const ASN1_ITEM *item_of(const X509V3_EXT_METHOD *method) { return kvrl::asn1::item_of(method->it); }

// The extension stays owned by the list; the pointer is borrowed.
X509_EXTENSION *ext_at(const KOVREL_SK *sk, int i) { return static_cast<X509_EXTENSION *>(KOVREL_sk_get(sk, i)); }

// The index of the first extension of the NID, -1 when none.
int find_nid(const KOVREL_SK *sk, int nid) {
    for (int i = 0; i < KOVREL_sk_count(sk); ++i) {
        if (OBJ_obj2nid(ext_at(sk, i)->object) == nid) {
            return i;
        }
    }
    return -1;
}

}  // namespace

extern "C" {

// The built-in rows are asked first, so a record added under a built-in NID is not the one found
// here. The result is the library's own record, not an opener's copy, and must not be freed.
const X509V3_EXT_METHOD *X509V3_EXT_get_nid(int nid) {
    if (nid < 0) {
        return nullptr;
    }
    if (const X509V3_EXT_METHOD *m = standard_method(nid)) {
        return m;
    }
    KOVREL_SK *added = *g_added;
    if (added == nullptr) {
        return nullptr;
    }
    // Adding a record leaves the list unsorted, and the search needs it ordered. The sort happens
    // here, so a lookup can rearrange the list of added records.
    if (!KOVREL_sk_is_ordered(added)) {
        KOVREL_sk_order(added);
    }
    // ext_cmp reads nothing but ext_nid, so the rest of the key can stay zero.
    X509V3_EXT_METHOD key{};
    key.ext_nid = nid;
    const int at = KOVREL_sk_search(added, &key);
    return at < 0 ? nullptr : static_cast<const X509V3_EXT_METHOD *>(KOVREL_sk_get(added, at));
}

// A null extension and one whose object has no known NID both give null, without a search.
const X509V3_EXT_METHOD *X509V3_EXT_get(const X509_EXTENSION *ext) {
    const int nid = ext != nullptr ? OBJ_obj2nid(ext->object) : NID_UNDEF;
    return nid == NID_UNDEF ? nullptr : X509V3_EXT_get_nid(nid);
}

// Stores the pointer, not a copy: the record must stay valid until X509V3_EXT_cleanup. No check is
// made for an NID that is already present.
int X509V3_EXT_add(X509V3_EXT_METHOD *ext) {
    // A reference to the opener's variable, so that a list created below is kept for later calls.
    KOVREL_SK *&added = *g_added;
    // The library's clean-up, which frees the list an application did not
    // clean up, runs once the base stage has.
    if (added == nullptr) {
        (void)KOVREL_init_crypto(KOVREL_INITOPT_BASE_ONLY, nullptr);
    }
    // The comparison function is given at creation; the sort and the search in X509V3_EXT_get_nid
    // both go by it.
    if (added == nullptr && (added = KOVREL_sk_create_with_cmp(ext_cmp)) == nullptr) {
        KVRL_RAISE(ERR_LIB_X509V3, ERR_R_CRYPTO_LIB);
        return 0;
    }
    if (KOVREL_sk_append(added, ext) == 0) {
        KVRL_RAISE(ERR_LIB_X509V3, ERR_R_CRYPTO_LIB);
        return 0;
    }
    return 1;
}

// The array must end with a record whose ext_nid is -1. On a failure the records before the
// failing one stay registered.
int X509V3_EXT_add_list(X509V3_EXT_METHOD *extlist) {
    for (; extlist->ext_nid != -1; ++extlist) {
        if (X509V3_EXT_add(extlist) == 0) {
            return 0;
        }
    }
    return 1;
}

// Registers a copy of an existing method under another NID. The source may be a built-in row or an
// added record, another alias included.
int X509V3_EXT_add_alias(int nid_to, int nid_from) {
    const X509V3_EXT_METHOD *from = X509V3_EXT_get_nid(nid_from);
    if (from == nullptr) {
        KVRL_RAISE(ERR_LIB_X509V3, X509V3_R_EXTENSION_NOT_FOUND);
        return 0;
    }
    auto *copy = static_cast<X509V3_EXT_METHOD *>(KVRL_MALLOC(sizeof(X509V3_EXT_METHOD)));
    if (copy == nullptr) {
        return 0;
    }
    *copy = *from;
    // The number is changed before the record enters the list, because the sorting depends on it.
    copy->ext_nid = nid_to;
    // Marks the copy as allocated here, which is what makes X509V3_EXT_cleanup free it. The other
    // flags of the source are kept.
    copy->method_flags |= X509V3_EXT_DYNAMIC;
    // The list did not take the copy, so it is still ours to free.
    if (X509V3_EXT_add(copy) == 0) {
        KVRL_FREE(copy);
        return 0;
    }
    return 1;
}

// Forgets the added methods and frees those marked dynamic. Records that applications supplied
// without that flag are left alone. Adding methods again afterwards starts a new list.
void X509V3_EXT_cleanup(void) {
    KOVREL_SK *&added = *g_added;
    // Done before the records are freed: copies are found by the address of their original, and a
    // later allocation could reuse that address and be answered with the copies of a dead record.
    // Copies of built-in rows stay, since those rows remain.
    drop_copies(is_standard);
    for (int i = 0; i < KOVREL_sk_count(added); ++i) {
        auto *m = static_cast<X509V3_EXT_METHOD *>(KOVREL_sk_get(added, i));
        if ((m->method_flags & X509V3_EXT_DYNAMIC) != 0) {
            KVRL_FREE(m);
        }
    }
    KOVREL_sk_release(added);
    added = nullptr;
}

// The built-in rows are constants that need no registration, so there is nothing to do but report
// success.
int X509V3_add_standard_extensions(void) { return 1; }

// Returns a newly decoded value, or null when no method is known, the length is negative or
// decoding fails. No error is raised here for an unknown extension.
void *X509V3_EXT_d2i(const X509_EXTENSION *ext) {
    const X509V3_EXT_METHOD *method = X509V3_EXT_get(ext);
    if (method == nullptr || ext->value.length < 0) {
        return nullptr;
    }
    // The decoder gets the address of this local pointer and can advance it without touching the
    // extension.
    const unsigned char *p = ext->value.data;
    const long len = ext->value.length;
    // The item takes precedence: the d2i slot is consulted only for methods without one, such as
    // the nonce and the SCT lists.
    if (method->it != nullptr) {
        return ASN1_item_d2i(nullptr, &p, len, item_of(method));
    }
    if (method->d2i == nullptr) {
        return nullptr;
    }
    // The function may belong to an application, so it is called through call_app and not
    // directly.
    return kvrl::call_app(method->d2i, static_cast<void *>(nullptr), &p, len);
}

// Finds the extension of a NID and decodes it. A null result is explained by crit: -1 for not
// present, -2 for present more than once, 0 or above for found but not decoded. Both crit and idx
// may be null.
void *X509V3_get_d2i(const KOVREL_SK *x, int nid, int *crit, int *idx) {
    if (x == nullptr) {
        if (idx != nullptr) {
            *idx = -1;
        }
        if (crit != nullptr) {
            *crit = -1;
        }
        return nullptr;
    }
    int start = 0;
    // Resumes after the last hit, so a caller can step through repeated extensions: *idx of -1
    // starts at 0, and *idx of 3 starts at 4.
    if (idx != nullptr && *idx >= 0) {
        start = *idx + 1;
    }
    const X509_EXTENSION *found = nullptr;
    for (int i = start; i < KOVREL_sk_count(x); ++i) {
        const X509_EXTENSION *ex = ext_at(x, i);
        if (OBJ_obj2nid(ex->object) != nid) {
            continue;
        }
        // With idx the first match is enough, and its position is stored for the next call.
        // Without it the loop runs to the end, to find out whether the extension is unique.
        if (idx != nullptr) {
            *idx = i;
            found = ex;
            break;
        }
        if (found != nullptr) {
            // Twice, and the caller did not ask which one.
            if (crit != nullptr) {
                *crit = -2;
            }
            return nullptr;
        }
        found = ex;
    }
    // *idx goes back to -1, which ends a caller's loop; passing that value in again would start
    // over from the beginning.
    if (found == nullptr) {
        if (idx != nullptr) {
            *idx = -1;
        }
        if (crit != nullptr) {
            *crit = -1;
        }
        return nullptr;
    }
    if (crit != nullptr) {
        *crit = X509_EXTENSION_get_critical(found);
    }
    return X509V3_EXT_d2i(found);
}

// Encodes the value with the method of the NID and wraps the result in a new extension, which the
// caller owns. Null means failure, with nothing left allocated.
X509_EXTENSION *X509V3_EXT_i2d(int ext_nid, int crit, void *ext_struc) {
    const X509V3_EXT_METHOD *method = X509V3_EXT_get_nid(ext_nid);
    if (method == nullptr) {
        KVRL_RAISE(ERR_LIB_X509V3, X509V3_R_UNKNOWN_EXTENSION);
        return nullptr;
    }
    unsigned char *der = nullptr;
    int len;
    if (method->it != nullptr) {
        // The encoder allocates der itself, as der starts out null.
        len = ASN1_item_i2d(static_cast<const ASN1_VALUE *>(ext_struc), &der, item_of(method));
        if (len < 0) {
            KVRL_RAISE(ERR_LIB_X509V3, ERR_R_ASN1_LIB);
            return nullptr;
        }
    } else {
        // Without an item the encoding takes two calls: the first, with no output, only measures.
        // A length of 0 counts as failure here, unlike in the item branch.
        if (method->i2d == nullptr || (len = kvrl::call_app(method->i2d, static_cast<const void *>(ext_struc),
                                                            static_cast<unsigned char **>(nullptr))) <= 0) {
            KVRL_RAISE(ERR_LIB_X509V3, ERR_R_ASN1_LIB);
            return nullptr;
        }
        if ((der = static_cast<unsigned char *>(KVRL_MALLOC(static_cast<size_t>(len)))) == nullptr) {
            return nullptr;
        }
        // A separate pointer, because the encoder advances the one it is given and der must keep
        // the start of the block.
        unsigned char *p = der;
        // The second call has to write exactly what the first one measured. Any other length would
        // not match the block or the string made from it.
        if (kvrl::call_app(method->i2d, static_cast<const void *>(ext_struc), &p) != len) {
            KVRL_FREE(der);
            KVRL_RAISE(ERR_LIB_X509V3, ERR_R_ASN1_LIB);
            return nullptr;
        }
    }
    kvrl::Owned<ASN1_OCTET_STRING, ASN1_OCTET_STRING_free> oct(ASN1_OCTET_STRING_new());
    // Nothing owns der yet, so this exit has to free it by hand.
    if (oct == nullptr) {
        KVRL_FREE(der);
        KVRL_RAISE(ERR_LIB_X509V3, ERR_R_ASN1_LIB);
        return nullptr;
    }
    // Passes der to the string. From here it is freed with oct and must not be freed separately.
    ASN1_STRING_set0(oct.get(), der, len);
    X509_EXTENSION *ext = X509_EXTENSION_create_by_NID(nullptr, ext_nid, crit, oct.get());
    if (ext == nullptr) {
        KVRL_RAISE(ERR_LIB_X509V3, ERR_R_X509V3_LIB);
    }
    return ext;
}

// Adds, replaces or deletes the extension of a NID in the list at *x. Returns 1 for success, 0
// when the operation is refused or the extension cannot be built, and -1 when changing the list
// fails. value is encoded, not kept; it is not used when deleting.
int X509V3_add1_i2d(KOVREL_SK **x, int nid, void *value, int crit, unsigned long flags) {
    const unsigned long action = flags & X509V3_ADD_OP_MASK;
    const bool silent = (flags & X509V3_ADD_SILENT) != 0;
    int at = -1;
    // Appending skips the search, and so allows a second extension of the same NID. The other
    // operations act on the first match only.
    if (action != X509V3_ADD_APPEND) {
        at = x != nullptr ? find_nid(*x, nid) : -1;
        if (at >= 0) {
            // Counts as success without encoding value, so a bad value goes unnoticed here.
            if (action == X509V3_ADD_KEEP_EXISTING) {
                return 1;
            }
            if (action == X509V3_ADD_DEFAULT) {
                // The silent flag suppresses the error entry, not the failure. It covers the two
                // refusals, exists and not found; errors from encoding are raised regardless.
                if (!silent) {
                    KVRL_RAISE(ERR_LIB_X509V3, X509V3_R_EXTENSION_EXISTS);
                }
                return 0;
            }
            if (action == X509V3_ADD_DELETE) {
                // Removing only unlinks the extension from the list, so it is freed separately.
                X509_EXTENSION *gone = static_cast<X509_EXTENSION *>(KOVREL_sk_remove_at(*x, at));
                if (gone == nullptr) {
                    return -1;
                }
                X509_EXTENSION_free(gone);
                return 1;
            }
        } else if (action == X509V3_ADD_REPLACE_EXISTING || action == X509V3_ADD_DELETE) {
            if (!silent) {
                KVRL_RAISE(ERR_LIB_X509V3, X509V3_R_EXTENSION_NOT_FOUND);
            }
            return 0;
        }
    }
    // Built before the list is touched: if encoding fails, the old extension is still in its
    // place.
    kvrl::Owned<X509_EXTENSION, X509_EXTENSION_free> ext(X509V3_EXT_i2d(nid, crit, value));
    if (ext == nullptr) {
        KVRL_RAISE(ERR_LIB_X509V3, X509V3_R_ERROR_CREATING_EXTENSION);
        return 0;
    }
    if (at >= 0) {
        // Replace in place; an empty key identifier takes the old one out.
        X509_EXTENSION *old;
        // In this case the new extension is not stored; ext frees it on return, and the list ends
        // up one shorter.
        if (kvrl_ignored_x509_extension(ext.get(), X509V3_ADD_SILENT)) {
            old = static_cast<X509_EXTENSION *>(KOVREL_sk_remove_at(*x, at));
        } else {
            // The old pointer is fetched before the slot is overwritten, to be freed below. ext
            // gives up ownership only once the list has taken the pointer, so the failing return
            // frees the new extension.
            old = ext_at(*x, at);
            if (KOVREL_sk_set(*x, at, ext.get()) == nullptr) {
                return -1;
            }
            (void)ext.release();
        }
        if (old == nullptr) {
            return -1;
        }
        X509_EXTENSION_free(old);
        return 1;
    }
    // made is set only if the list is created here, so that the failure path below releases a new
    // list and not the caller's.
    KOVREL_SK *made = nullptr;
    KOVREL_SK *list = x != nullptr ? *x : nullptr;
    if (list == nullptr && (list = made = KOVREL_sk_create()) == nullptr) {
        return -1;
    }
    if (KOVREL_sk_append(list, ext.get()) == 0) {
        KOVREL_sk_release(made);
        return -1;
    }
    (void)ext.release();
    // The caller's pointer is written only now, after the append has succeeded; on the earlier
    // failures *x is unchanged.
    if (x != nullptr) {
        *x = list;
    } else {
        // No place to hand the list back: nothing may be lost.
        KOVREL_sk_release_all(list, [](void *e) { X509_EXTENSION_free(static_cast<X509_EXTENSION *>(e)); });
        return -1;
    }
    return 1;
}

}  // extern "C"

// The full clean-up. X509V3_EXT_cleanup keeps the copies of the built-in rows, so they are dropped
// here in a second step; after this no record handed out as a copy may be used.
void kvrl_x509v3_ext_cleanup(void) {
    X509V3_EXT_cleanup();
    drop_copies([](const X509V3_EXT_METHOD *) { return false; });
}

// Recognises an empty key identifier: in DER, a two-octet value that begins with the SEQUENCE tag
// 0x30 or the OCTET STRING tag 0x04 has no contents, as in 30 00 or 04 00. Other extensions of
// that shape are not affected. Returns 1 if it is to be ignored.
int kvrl_ignored_x509_extension(const X509_EXTENSION *ext, int flags) {
    const ASN1_OCTET_STRING *v = &ext->value;
    if (v->length != 2 || (v->data[0] != 0x30 && v->data[0] != 0x04)) {
        return 0;
    }
    const int nid = OBJ_obj2nid(ext->object);
    if (nid != NID_subjectKeyIdentifier && nid != NID_authorityKeyIdentifier) {
        return 0;
    }
    // X509V3_add1_i2d passes the silent flag, because there an empty identifier is a request to
    // remove the old one and not an error.
    if ((flags & X509V3_ADD_SILENT) == 0) {
        KVRL_RAISE_DATA(ERR_LIB_X509, X509_R_INVALID_EXTENSION, "Invalid empty X.509 %s extension", OBJ_nid2sn(nid));
    }
    return 1;
}

namespace kvrl::x509v3 {

// Gives the record in the form the calling opener may use. Asking again for the same record
// returns the same address, as long as its copies have not been dropped.
const X509V3_EXT_METHOD *HandedMethods::out(const X509V3_EXT_METHOD *own) noexcept {
    if (own == nullptr) {
        return nullptr;
    }
    if (const MethodCopy *c = find_copy([own](const MethodCopy &c) { return c.own == own; })) {
        return &c->native;
    }
    const unsigned index = handout::calling_index();
    // No entries exist for such an index. A record with library functions cannot be handed out
    // then, and null is returned; one that holds only the application's functions needs no entries
    // and passes as it is.
    if (index >= handout::kOpeners) {
        return make_forms(*own, index, nullptr, nullptr) ? nullptr : own;
    }
    // Both start as full copies, so the number, the flags, usr_data and any application functions
    // carry over; make_forms then replaces just the library functions.
    X509V3_EXT_METHOD native = *own;
    X509V3_EXT_METHOD m68k = *own;
    if (!make_forms(*own, index, &native, &m68k)) {
        return own;  // the application's functions
    }
    // The library's clean-up, which frees the copies, runs once the base
    // stage has.
    auto *c = KOVREL_init_crypto(KOVREL_INITOPT_BASE_ONLY, nullptr)
                  ? static_cast<MethodCopy *>(KVRL_ZALLOC(sizeof(MethodCopy)))
                  : nullptr;
    // Reached when either the base stage or the allocation failed.
    if (c == nullptr) {
        return nullptr;
    }
    *c = {own, native, m68k, nullptr};
    // The node returned may be one that another task added in the meantime, so the address is
    // taken from the result and not from c.
    return &publish(c)->native;
}

// Maps a native copy to the 68k copy beside it in the same node. A pointer that is not a native
// copy, null included, comes back unchanged.
const X509V3_EXT_METHOD *HandedMethods::for_m68k(const X509V3_EXT_METHOD *p) noexcept {
    const MethodCopy *c = p != nullptr ? find_copy([p](const MethodCopy &c) { return &c.native == p; }) : nullptr;
    return c != nullptr ? &c->m68k : p;
}

// The reverse of out: either form leads back to the original record. An application's own record
// has no node and is returned as it is, so callers need not know which kind they hold.
const X509V3_EXT_METHOD *HandedMethods::in(const X509V3_EXT_METHOD *p) noexcept {
    const MethodCopy *c =
        p != nullptr ? find_copy([p](const MethodCopy &c) { return &c.native == p || &c.m68k == p; }) : nullptr;
    return c != nullptr ? c->own : p;
}

// The overloads for non-const pointers forward to the const ones. The cast restores the type only;
// a result can still point to a constant row, which must not be written.
X509V3_EXT_METHOD *HandedMethods::out(X509V3_EXT_METHOD *own) noexcept {
    return const_cast<X509V3_EXT_METHOD *>(out(static_cast<const X509V3_EXT_METHOD *>(own)));
}

X509V3_EXT_METHOD *HandedMethods::for_m68k(X509V3_EXT_METHOD *p) noexcept {
    return const_cast<X509V3_EXT_METHOD *>(for_m68k(static_cast<const X509V3_EXT_METHOD *>(p)));
}

X509V3_EXT_METHOD *HandedMethods::in(X509V3_EXT_METHOD *p) noexcept {
    return const_cast<X509V3_EXT_METHOD *>(in(static_cast<const X509V3_EXT_METHOD *>(p)));
}

}  // namespace kvrl::x509v3
