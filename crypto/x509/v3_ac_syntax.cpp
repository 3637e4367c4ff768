// Attribute-certificate value types (RFC 5755 and the privilege management
// clauses of X.509): the IETF attribute syntax, AC targeting, allowed
// attribute assignments, attribute descriptor, attribute mappings, the
// authority attribute identifier and basic attribute constraints, with
// their printers and the configuration builder of the constraints.
#include "internal/x509_acert.h"

#include <kovrel/asn1.h>
#include <kovrel/bio.h>
#include <kovrel/conf.h>
#include <kovrel/crypto.h>
#include <kovrel/err.h>
#include <kovrel/objects.h>
#include <kovrel/stack.h>
#include <kovrel/x509.h>
#include <kovrel/x509v3.h>

#include "internal/asn1_item.h"
#include "internal/err.h"
#include "internal/mem.h"
#include "internal/x509v3.h"

#include <cstddef>
#include <cstring>

// Describes how C structs map to ASN.1 through constant tables, then builds allocation, coding,
// access and printing on those tables. Inner types are tabled and exported first, and outer tables
// refer to them through their item accessors, so decoding a whole extension walks down from the
// outermost item. A decoded choice records its arm in a type member, and the accessors and
// printers switch on that member before they touch the union. The IETF syntax has its own decoder
// and adder, which both hold to one kind of value per record. Most printers stop at the first
// failed write and return 0, while the targeting printer carries on regardless. The configuration
// builder goes the other way, from name and value pairs to a new constraints record.
extern "C" const ASN1_ITEM *kvrl_issuer_serial_it(void);

namespace {

namespace tpl = kvrl::asn1::tpl;

// ---- IETF attribute syntax ----

// IetfAttrSyntax ::= SEQUENCE { policyAuthority [0] GeneralNames OPTIONAL,
//     values SEQUENCE OF CHOICE { octets OCTET STRING, oid OBJECT IDENTIFIER,
//     string UTF8String } }
constexpr ASN1_TEMPLATE kIetfValueFields[] = {
    KVRL_ASN1_FIELD(KVRL_IETF_ATTR_SYNTAX_VALUE, u.octets, ASN1_OCTET_STRING),
    KVRL_ASN1_FIELD(KVRL_IETF_ATTR_SYNTAX_VALUE, u.oid, ASN1_OBJECT),
    KVRL_ASN1_FIELD(KVRL_IETF_ATTR_SYNTAX_VALUE, u.string, ASN1_UTF8STRING),
};
// The arms carry no context tags: OCTET STRING, OBJECT IDENTIFIER and UTF8String already differ in
// their universal tags. The offset tells the decoder where to note the arm it found, and
// KVRL_IETF_ATTR_SYNTAX_get0_value later switches on that same member to choose the union pointer.
constexpr ASN1_ITEM kIetfValue = tpl::choice(kIetfValueFields, offsetof(KVRL_IETF_ATTR_SYNTAX_VALUE, type),
                                             sizeof(KVRL_IETF_ATTR_SYNTAX_VALUE), "KVRL_IETF_ATTR_SYNTAX_VALUE");

}  // namespace

// The unnamed namespace is closed around the exports because names inside it have internal
// linkage, while the item accessors must be reachable from outside.
KVRL_ASN1_HANDED_ITEM_EXPORT(KVRL_IETF_ATTR_SYNTAX_VALUE, kIetfValue)

namespace {

// Both members are a SEQUENCE OF, so without the [0] tag a decoder could not tell a leading
// policyAuthority from the values that follow when the optional part is left out.
constexpr ASN1_TEMPLATE kIetfFields[] = {
    tpl::implicit_tag(
        0, tpl::optional(tpl::seq_of(KVRL_ASN1_FIELD(KVRL_IETF_ATTR_SYNTAX, policyAuthority, GENERAL_NAME)))),
    tpl::seq_of(KVRL_ASN1_FIELD(KVRL_IETF_ATTR_SYNTAX, values, KVRL_IETF_ATTR_SYNTAX_VALUE)),
};
// The type member of the struct has no row in the table, so it is neither encoded nor filled by
// the generic decoder. The d2i function and KVRL_IETF_ATTR_SYNTAX_add1_value set it from the
// values themselves.
constexpr ASN1_ITEM kIetf = tpl::sequence(kIetfFields, sizeof(KVRL_IETF_ATTR_SYNTAX), "KVRL_IETF_ATTR_SYNTAX");

// ---- Targeting ----

// The targeting extension describes its issuer-serial and object-digest
// records itself (the same fields as the attribute certificate's), so the
// extension's encoding does not hang on the certificate's items.
constexpr ASN1_TEMPLATE kTargetIssuerSerialFields[] = {
    tpl::seq_of(KVRL_ASN1_FIELD(KVRL_ISSUER_SERIAL, issuer, GENERAL_NAME)),
    tpl::embed(KVRL_ASN1_FIELD(KVRL_ISSUER_SERIAL, serial, ASN1_INTEGER)),
    tpl::optional(KVRL_ASN1_FIELD(KVRL_ISSUER_SERIAL, issuerUID, ASN1_BIT_STRING)),
};
// The serial is embedded, meaning it lies inside the struct and not behind a pointer, which is why
// the printers pass &is->serial and never test it for null. The issuerUID is an optional pointer,
// and null there means it was absent.
constexpr ASN1_ITEM kTargetIssuerSerial =
    tpl::sequence(kTargetIssuerSerialFields, sizeof(KVRL_ISSUER_SERIAL), "KVRL_ISSUER_SERIAL");

// Three of the four members are embedded in the struct. The exception, otherObjectTypeID, is a
// pointer that is null when the field is absent, so it is the one i2r_OBJECT_DIGEST_INFO has to
// test.
constexpr ASN1_TEMPLATE kTargetObjectDigestInfoFields[] = {
    tpl::embed(KVRL_ASN1_FIELD(KVRL_OBJECT_DIGEST_INFO, digestedObjectType, ASN1_ENUMERATED)),
    tpl::optional(KVRL_ASN1_FIELD(KVRL_OBJECT_DIGEST_INFO, otherObjectTypeID, ASN1_OBJECT)),
    tpl::embed(KVRL_ASN1_FIELD(KVRL_OBJECT_DIGEST_INFO, digestAlgorithm, X509_ALGOR)),
    tpl::embed(KVRL_ASN1_FIELD(KVRL_OBJECT_DIGEST_INFO, objectDigest, ASN1_BIT_STRING)),
};
// The item describes the same C struct the certificate code uses, so a change of that struct's
// members must be carried into this table as well.
constexpr ASN1_ITEM kTargetObjectDigestInfo =
    tpl::sequence(kTargetObjectDigestInfoFields, sizeof(KVRL_OBJECT_DIGEST_INFO), "KVRL_OBJECT_DIGEST_INFO");

}  // namespace

// These accessors have names of their own, apart from kvrl_issuer_serial_it, so both descriptions
// of the one struct can be linked together.
KVRL_ASN1_HANDED_ITEM_EXPORT(kvrl_target_issuer_serial, kTargetIssuerSerial)
KVRL_ASN1_HANDED_ITEM_EXPORT(kvrl_target_object_digest_info, kTargetObjectDigestInfo)

namespace {

// TargetCert ::= SEQUENCE { targetCertificate IssuerSerial,
//     targetName GeneralName OPTIONAL, certDigestInfo ObjectDigestInfo OPTIONAL }
constexpr ASN1_TEMPLATE kTargetCertFields[] = {
    KVRL_ASN1_FIELD(KVRL_TARGET_CERT, targetCertificate, kvrl_target_issuer_serial),
    tpl::optional(KVRL_ASN1_FIELD(KVRL_TARGET_CERT, targetName, GENERAL_NAME)),
    tpl::optional(KVRL_ASN1_FIELD(KVRL_TARGET_CERT, certDigestInfo, kvrl_target_object_digest_info)),
};
// Either optional member can be missing without confusion: a GeneralName starts with a context
// tag, while the digest info starts with the universal SEQUENCE tag. The first member is required,
// and print_target_cert relies on that when it follows the pointer.
constexpr ASN1_ITEM kTargetCert = tpl::sequence(kTargetCertFields, sizeof(KVRL_TARGET_CERT), "KVRL_TARGET_CERT");

}  // namespace

KVRL_ASN1_HANDED_ITEM_EXPORT(KVRL_IETF_ATTR_SYNTAX, kIetf)
KVRL_ASN1_HANDED_ITEM_EXPORT(KVRL_TARGET_CERT, kTargetCert)

namespace {

// Target ::= CHOICE { targetName [0] GeneralName, targetGroup [1]
//     GeneralName, targetCert [2] TargetCert }
constexpr ASN1_TEMPLATE kTargetFields[] = {
    tpl::explicit_tag(0, KVRL_ASN1_FIELD(KVRL_TARGET, choice.targetName, GENERAL_NAME)),
    tpl::explicit_tag(1, KVRL_ASN1_FIELD(KVRL_TARGET, choice.targetGroup, GENERAL_NAME)),
    tpl::implicit_tag(2, KVRL_ASN1_FIELD(KVRL_TARGET, choice.targetCert, KVRL_TARGET_CERT)),
};
// The two name arms need explicit tags because GeneralName is itself a CHOICE: an implicit tag
// would replace the inner tag that says which form of name it is. A TargetCert is a plain
// SEQUENCE, so its tag can be replaced by [2] without losing anything.
constexpr ASN1_ITEM kTarget =
    tpl::choice(kTargetFields, offsetof(KVRL_TARGET, type), sizeof(KVRL_TARGET), "KVRL_TARGET");

}  // namespace

KVRL_ASN1_HANDED_ITEM_EXPORT(KVRL_TARGET, kTarget)

namespace {

// Targets ::= SEQUENCE OF Target; SEQUENCE OF Targets
constexpr ASN1_TEMPLATE kTargetsTt = tpl::seq_of(tpl::field(0, "Targets", KVRL_TARGET_it));
// A template item has no struct around it: a KVRL_TARGETS pointer is the list itself. That is why
// the printer hands it straight to KOVREL_sk_count.
constexpr ASN1_ITEM kTargets = tpl::template_item(kTargetsTt, "KVRL_TARGETS");

}  // namespace

KVRL_ASN1_HANDED_ITEM_EXPORT(KVRL_TARGETS, kTargets)

namespace {

// This puts a second list around the first, so a value is a list of lists of targets, and
// kvrl_i2r_targeting_information needs two nested loops to reach a single target.
constexpr ASN1_TEMPLATE kTargetingTt = tpl::seq_of(tpl::field(0, "TargetingInformation", KVRL_TARGETS_it));
constexpr ASN1_ITEM kTargeting = tpl::template_item(kTargetingTt, "KVRL_TARGETING_INFORMATION");

// ---- Allowed attribute assignments ----

// CHOICE { attributeType [0] AttributeType, attributeTypeandValues [1] Attribute }
constexpr ASN1_TEMPLATE kAllowedChoiceFields[] = {
    tpl::implicit_tag(0, KVRL_ASN1_FIELD(KVRL_ALLOWED_ATTRIBUTES_CHOICE, choice.attributeType, ASN1_OBJECT)),
    tpl::implicit_tag(1,
                      KVRL_ASN1_FIELD(KVRL_ALLOWED_ATTRIBUTES_CHOICE, choice.attributeTypeandValues, X509_ATTRIBUTE)),
};
// The context tag alone selects the arm here. Implicit tagging works for both, since neither an
// OBJECT IDENTIFIER nor an Attribute, which is a SEQUENCE, is a CHOICE.
constexpr ASN1_ITEM kAllowedChoice =
    tpl::choice(kAllowedChoiceFields, offsetof(KVRL_ALLOWED_ATTRIBUTES_CHOICE, type),
                sizeof(KVRL_ALLOWED_ATTRIBUTES_CHOICE), "KVRL_ALLOWED_ATTRIBUTES_CHOICE");

}  // namespace

KVRL_ASN1_HANDED_ITEM_EXPORT(KVRL_TARGETING_INFORMATION, kTargeting)
KVRL_ASN1_HANDED_ITEM_EXPORT(KVRL_ALLOWED_ATTRIBUTES_CHOICE, kAllowedChoice)

namespace {

// SEQUENCE { attributes [0] SET OF CHOICE, holderDomain [1] GeneralName }
constexpr ASN1_TEMPLATE kAllowedItemFields[] = {
    tpl::implicit_tag(
        0, tpl::set_of(KVRL_ASN1_FIELD(KVRL_ALLOWED_ATTRIBUTES_ITEM, attributes, KVRL_ALLOWED_ATTRIBUTES_CHOICE))),
    tpl::explicit_tag(1, KVRL_ASN1_FIELD(KVRL_ALLOWED_ATTRIBUTES_ITEM, holderDomain, GENERAL_NAME)),
};
// The holder domain is tagged explicitly because a GeneralName is a CHOICE. Neither member is
// optional, so the printer reads both without a null test.
constexpr ASN1_ITEM kAllowedItem =
    tpl::sequence(kAllowedItemFields, sizeof(KVRL_ALLOWED_ATTRIBUTES_ITEM), "KVRL_ALLOWED_ATTRIBUTES_ITEM");

}  // namespace

KVRL_ASN1_HANDED_ITEM_EXPORT(KVRL_ALLOWED_ATTRIBUTES_ITEM, kAllowedItem)

namespace {

// DER sorts the elements of a SET OF by their encodings, so the order in which items were added
// does not survive encoding and must not be given a meaning.
constexpr ASN1_TEMPLATE kAllowedSyntaxTt =
    tpl::set_of(tpl::field(0, "AllowedAttributes", KVRL_ALLOWED_ATTRIBUTES_ITEM_it));
constexpr ASN1_ITEM kAllowedSyntax = tpl::template_item(kAllowedSyntaxTt, "KVRL_ALLOWED_ATTRIBUTES_SYNTAX");

// ---- Attribute descriptor ----

// HASH ::= SEQUENCE { algorithmIdentifier AlgorithmIdentifier,
//     hashValue BIT STRING OPTIONAL }
constexpr ASN1_TEMPLATE kHashFields[] = {
    KVRL_ASN1_FIELD(KVRL_HASH, algorithmIdentifier, X509_ALGOR),
    tpl::optional(KVRL_ASN1_FIELD(KVRL_HASH, hashValue, ASN1_BIT_STRING)),
};
// Unlike the digest info of a target, this record holds its algorithm by pointer, so the two
// cannot be read with the same expression.
constexpr ASN1_ITEM kHash = tpl::sequence(kHashFields, sizeof(KVRL_HASH), "KVRL_HASH");

}  // namespace

KVRL_ASN1_HANDED_ITEM_EXPORT(KVRL_ALLOWED_ATTRIBUTES_SYNTAX, kAllowedSyntax)
KVRL_ASN1_HANDED_ITEM_EXPORT(KVRL_HASH, kHash)

namespace {

// InfoSyntaxPointer ::= SEQUENCE { name GeneralNames, hash HASH OPTIONAL }
constexpr ASN1_TEMPLATE kPointerFields[] = {
    tpl::seq_of(KVRL_ASN1_FIELD(KVRL_INFO_SYNTAX_POINTER, name, GENERAL_NAME)),
    tpl::optional(KVRL_ASN1_FIELD(KVRL_INFO_SYNTAX_POINTER, hash, KVRL_HASH)),
};
// The name member is a list of general names despite its singular name. A null hash is a valid
// state and means the pointer came without one.
constexpr ASN1_ITEM kPointer =
    tpl::sequence(kPointerFields, sizeof(KVRL_INFO_SYNTAX_POINTER), "KVRL_INFO_SYNTAX_POINTER");

}  // namespace

KVRL_ASN1_HANDED_ITEM_EXPORT(KVRL_INFO_SYNTAX_POINTER, kPointer)

namespace {

// InfoSyntax ::= CHOICE { content UnboundedDirectoryString, pointer SEQUENCE }
constexpr ASN1_TEMPLATE kInfoSyntaxFields[] = {
    KVRL_ASN1_FIELD(KVRL_INFO_SYNTAX, choice.content, DIRECTORYSTRING),
    KVRL_ASN1_FIELD(KVRL_INFO_SYNTAX, choice.pointer, KVRL_INFO_SYNTAX_POINTER),
};
// No tags are needed to tell the arms apart: a directory string starts with one of the string tags
// and the pointer with the SEQUENCE tag.
constexpr ASN1_ITEM kInfoSyntax =
    tpl::choice(kInfoSyntaxFields, offsetof(KVRL_INFO_SYNTAX, type), sizeof(KVRL_INFO_SYNTAX), "KVRL_INFO_SYNTAX");

}  // namespace

KVRL_ASN1_HANDED_ITEM_EXPORT(KVRL_INFO_SYNTAX, kInfoSyntax)

namespace {

// PrivilegePolicyIdentifier ::= SEQUENCE { privilegePolicy OBJECT IDENTIFIER,
//     privPolSyntax InfoSyntax }
constexpr ASN1_TEMPLATE kPolicyIdFields[] = {
    KVRL_ASN1_FIELD(KVRL_PRIVILEGE_POLICY_ID, privilegePolicy, ASN1_OBJECT),
    KVRL_ASN1_FIELD(KVRL_PRIVILEGE_POLICY_ID, privPolSyntax, KVRL_INFO_SYNTAX),
};
// Both members are required, so the descriptor printer goes from the rule to its syntax and on to
// the chosen arm without null tests.
constexpr ASN1_ITEM kPolicyId =
    tpl::sequence(kPolicyIdFields, sizeof(KVRL_PRIVILEGE_POLICY_ID), "KVRL_PRIVILEGE_POLICY_ID");

}  // namespace

KVRL_ASN1_HANDED_ITEM_EXPORT(KVRL_PRIVILEGE_POLICY_ID, kPolicyId)

namespace {

// AttributeDescriptorSyntax ::= SEQUENCE { identifier AttributeIdentifier,
//     attributeSyntax OCTET STRING, name [0] AttributeName OPTIONAL,
//     description [1] AttributeDescription OPTIONAL,
//     dominationRule PrivilegePolicyIdentifier }
constexpr ASN1_TEMPLATE kDescriptorFields[] = {
    KVRL_ASN1_FIELD(KVRL_ATTRIBUTE_DESCRIPTOR, identifier, ASN1_OBJECT),
    KVRL_ASN1_FIELD(KVRL_ATTRIBUTE_DESCRIPTOR, attributeSyntax, ASN1_OCTET_STRING),
    tpl::implicit_tag(0, tpl::optional(KVRL_ASN1_FIELD(KVRL_ATTRIBUTE_DESCRIPTOR, name, ASN1_UTF8STRING))),
    tpl::implicit_tag(1, tpl::optional(KVRL_ASN1_FIELD(KVRL_ATTRIBUTE_DESCRIPTOR, description, ASN1_UTF8STRING))),
    KVRL_ASN1_FIELD(KVRL_ATTRIBUTE_DESCRIPTOR, dominationRule, KVRL_PRIVILEGE_POLICY_ID),
};
// The name and the description are both optional UTF8Strings next to each other, so their tags are
// what tells them apart. A descriptor with just a description carries [1] after the syntax, and
// the decoder then leaves name null.
constexpr ASN1_ITEM kDescriptor =
    tpl::sequence(kDescriptorFields, sizeof(KVRL_ATTRIBUTE_DESCRIPTOR), "KVRL_ATTRIBUTE_DESCRIPTOR");

// ---- Attribute mappings ----

constexpr ASN1_TEMPLATE kAtavFields[] = {
    KVRL_ASN1_FIELD(KVRL_ATAV, type, ASN1_OBJECT),
    KVRL_ASN1_FIELD(KVRL_ATAV, value, ASN1_ANY),
};
// The value may be of any ASN.1 type, so nothing here ties it to the attribute type beside it. The
// mapping printer looks the type up and passes it along with the value.
constexpr ASN1_ITEM kAtav = tpl::sequence(kAtavFields, sizeof(KVRL_ATAV), "KVRL_ATAV");

constexpr ASN1_TEMPLATE kTypeMappingFields[] = {
    tpl::implicit_tag(0, KVRL_ASN1_FIELD(KVRL_ATTRIBUTE_TYPE_MAPPING, local, ASN1_OBJECT)),
    tpl::implicit_tag(1, KVRL_ASN1_FIELD(KVRL_ATTRIBUTE_TYPE_MAPPING, remote, ASN1_OBJECT)),
};
// The tags [0] and [1] mark which identifier is the local one and which the remote one, as both
// are plain OBJECT IDENTIFIERs.
constexpr ASN1_ITEM kTypeMapping =
    tpl::sequence(kTypeMappingFields, sizeof(KVRL_ATTRIBUTE_TYPE_MAPPING), "KVRL_ATTRIBUTE_TYPE_MAPPING");

}  // namespace

KVRL_ASN1_HANDED_ITEM_EXPORT(KVRL_ATTRIBUTE_DESCRIPTOR, kDescriptor)
KVRL_ASN1_HANDED_ITEM_EXPORT(KVRL_ATAV, kAtav)
KVRL_ASN1_HANDED_ITEM_EXPORT(KVRL_ATTRIBUTE_TYPE_MAPPING, kTypeMapping)

namespace {

constexpr ASN1_TEMPLATE kValueMappingFields[] = {
    tpl::implicit_tag(0, KVRL_ASN1_FIELD(KVRL_ATTRIBUTE_VALUE_MAPPING, local, KVRL_ATAV)),
    tpl::implicit_tag(1, KVRL_ASN1_FIELD(KVRL_ATTRIBUTE_VALUE_MAPPING, remote, KVRL_ATAV)),
};
// Each implicit tag replaces the SEQUENCE tag of a type and value pair, so the pair's own members
// follow directly inside [0] or [1].
constexpr ASN1_ITEM kValueMapping =
    tpl::sequence(kValueMappingFields, sizeof(KVRL_ATTRIBUTE_VALUE_MAPPING), "KVRL_ATTRIBUTE_VALUE_MAPPING");

}  // namespace

KVRL_ASN1_HANDED_ITEM_EXPORT(KVRL_ATTRIBUTE_VALUE_MAPPING, kValueMapping)

namespace {

constexpr ASN1_TEMPLATE kMappingFields[] = {
    tpl::implicit_tag(0, KVRL_ASN1_FIELD(KVRL_ATTRIBUTE_MAPPING, choice.typeMappings, KVRL_ATTRIBUTE_TYPE_MAPPING)),
    tpl::implicit_tag(1,
                      KVRL_ASN1_FIELD(KVRL_ATTRIBUTE_MAPPING, choice.typeValueMappings, KVRL_ATTRIBUTE_VALUE_MAPPING)),
};
// Both arms are SEQUENCEs of two tagged members, so the outer [0] or [1] is the sole sign of
// whether identifiers or type and value pairs are being mapped.
constexpr ASN1_ITEM kMapping = tpl::choice(kMappingFields, offsetof(KVRL_ATTRIBUTE_MAPPING, type),
                                           sizeof(KVRL_ATTRIBUTE_MAPPING), "KVRL_ATTRIBUTE_MAPPING");

}  // namespace

KVRL_ASN1_HANDED_ITEM_EXPORT(KVRL_ATTRIBUTE_MAPPING, kMapping)

namespace {

// As a SET OF, the mappings come back from DER in the order of their encodings, and the printer
// simply shows them in the order the list holds.
constexpr ASN1_TEMPLATE kMappingsTt = tpl::set_of(tpl::field(0, "AttributeMappings", KVRL_ATTRIBUTE_MAPPING_it));
constexpr ASN1_ITEM kMappings = tpl::template_item(kMappingsTt, "KVRL_ATTRIBUTE_MAPPINGS");

// ---- Authority attribute identifier ----

constexpr ASN1_TEMPLATE kAaidTt =
    tpl::seq_of(tpl::field(0, "AuthorityAttributeIdentifierSyntax", kvrl_issuer_serial_it));
// The elements use the attribute certificate's own issuer-serial item, declared at the top, and
// not the separate one made for targeting. Changing that item therefore changes the encoding of
// this extension too.
constexpr ASN1_ITEM kAaid = tpl::template_item(kAaidTt, "KVRL_AUTHORITY_ATTRIBUTE_ID_SYNTAX");

// ---- Basic attribute constraints ----

// BasicAttConstraintsSyntax ::= SEQUENCE { authority BOOLEAN DEFAULT FALSE,
//     pathLenConstraint INTEGER (0..MAX) OPTIONAL }
constexpr ASN1_TEMPLATE kBacFields[] = {
    tpl::optional(KVRL_ASN1_FIELD(KVRL_BASIC_ATTR_CONSTRAINTS, authority, ASN1_FBOOLEAN)),
    tpl::optional(KVRL_ASN1_FIELD(KVRL_BASIC_ATTR_CONSTRAINTS, pathlen, ASN1_INTEGER)),
};
// A default value is left out in DER, so an authority of false is not written. With no pathlen
// either, the whole value is an empty SEQUENCE, the two bytes 30 00. The pathlen pointer is null
// when the field is absent, which is different from a constraint of zero.
constexpr ASN1_ITEM kBac =
    tpl::sequence(kBacFields, sizeof(KVRL_BASIC_ATTR_CONSTRAINTS), "KVRL_BASIC_ATTR_CONSTRAINTS");

}  // namespace

KVRL_ASN1_HANDED_ITEM_EXPORT(KVRL_ATTRIBUTE_MAPPINGS, kMappings)
KVRL_ASN1_HANDED_ITEM_EXPORT(KVRL_AUTHORITY_ATTRIBUTE_ID_SYNTAX, kAaid)
KVRL_ASN1_HANDED_ITEM_EXPORT(KVRL_BASIC_ATTR_CONSTRAINTS, kBac)

// The families.
extern "C" KVRL_IETF_ATTR_SYNTAX *KVRL_IETF_ATTR_SYNTAX_new(void) {
    // This family is written out by hand, with d2i further down, because decoding this type takes
    // an extra pass over the values.
    return reinterpret_cast<KVRL_IETF_ATTR_SYNTAX *>(ASN1_item_new(KVRL_IETF_ATTR_SYNTAX_it()));
}
extern "C" void KVRL_IETF_ATTR_SYNTAX_free(KVRL_IETF_ATTR_SYNTAX *a) {
    // The item drives the release, so the policy authority list and the values go with the record.
    // Pointers borrowed through the get0 functions end here as well.
    ASN1_item_free(reinterpret_cast<ASN1_VALUE *>(a), KVRL_IETF_ATTR_SYNTAX_it());
}
extern "C" int i2d_KVRL_IETF_ATTR_SYNTAX(const KVRL_IETF_ATTR_SYNTAX *a, unsigned char **out) {
    // The record's type member is not written. A reader learns the kind again from the tag of each
    // value.
    return ASN1_item_i2d(reinterpret_cast<const ASN1_VALUE *>(a), out, KVRL_IETF_ATTR_SYNTAX_it());
}
extern "C" KVRL_IETF_ATTR_SYNTAX_VALUE *KVRL_IETF_ATTR_SYNTAX_VALUE_new(void) {
    // A caller must set both the type and the matching union pointer before the value is used, as
    // KVRL_IETF_ATTR_SYNTAX_add1_value does.
    return reinterpret_cast<KVRL_IETF_ATTR_SYNTAX_VALUE *>(ASN1_item_new(KVRL_IETF_ATTR_SYNTAX_VALUE_it()));
}
extern "C" void KVRL_IETF_ATTR_SYNTAX_VALUE_free(KVRL_IETF_ATTR_SYNTAX_VALUE *a) {
    // The type member decides which union pointer is released, so it has to agree with what was
    // stored when this is called.
    ASN1_item_free(reinterpret_cast<ASN1_VALUE *>(a), KVRL_IETF_ATTR_SYNTAX_VALUE_it());
}
KVRL_ASN1_FUNCTIONS(KVRL_TARGETING_INFORMATION, KVRL_TARGETING_INFORMATION)
KVRL_ASN1_FUNCTIONS(KVRL_TARGETS, KVRL_TARGETS)
KVRL_ASN1_FUNCTIONS(KVRL_TARGET, KVRL_TARGET)
KVRL_ASN1_FUNCTIONS(KVRL_ALLOWED_ATTRIBUTES_SYNTAX, KVRL_ALLOWED_ATTRIBUTES_SYNTAX)
KVRL_ASN1_FUNCTIONS(KVRL_ALLOWED_ATTRIBUTES_ITEM, KVRL_ALLOWED_ATTRIBUTES_ITEM)
KVRL_ASN1_FUNCTIONS(KVRL_ALLOWED_ATTRIBUTES_CHOICE, KVRL_ALLOWED_ATTRIBUTES_CHOICE)
KVRL_ASN1_FUNCTIONS(KVRL_HASH, KVRL_HASH)
KVRL_ASN1_FUNCTIONS(KVRL_INFO_SYNTAX_POINTER, KVRL_INFO_SYNTAX_POINTER)
KVRL_ASN1_FUNCTIONS(KVRL_INFO_SYNTAX, KVRL_INFO_SYNTAX)
KVRL_ASN1_FUNCTIONS(KVRL_PRIVILEGE_POLICY_ID, KVRL_PRIVILEGE_POLICY_ID)
KVRL_ASN1_FUNCTIONS(KVRL_ATTRIBUTE_DESCRIPTOR, KVRL_ATTRIBUTE_DESCRIPTOR)
KVRL_ASN1_FUNCTIONS(KVRL_ATAV, KVRL_ATAV)
KVRL_ASN1_FUNCTIONS(KVRL_ATTRIBUTE_TYPE_MAPPING, KVRL_ATTRIBUTE_TYPE_MAPPING)
KVRL_ASN1_FUNCTIONS(KVRL_ATTRIBUTE_VALUE_MAPPING, KVRL_ATTRIBUTE_VALUE_MAPPING)
KVRL_ASN1_FUNCTIONS(KVRL_ATTRIBUTE_MAPPING, KVRL_ATTRIBUTE_MAPPING)
KVRL_ASN1_FUNCTIONS(KVRL_ATTRIBUTE_MAPPINGS, KVRL_ATTRIBUTE_MAPPINGS)
KVRL_ASN1_FUNCTIONS(KVRL_AUTHORITY_ATTRIBUTE_ID_SYNTAX, KVRL_AUTHORITY_ATTRIBUTE_ID_SYNTAX)
KVRL_ASN1_FUNCTIONS(KVRL_BASIC_ATTR_CONSTRAINTS, KVRL_BASIC_ATTR_CONSTRAINTS)

namespace {

// BIO_printf reports failure with a negative number, and zero is a good result: printing "%*s"
// with an indent of 0 and an empty string writes no bytes and returns 0. Testing for more than
// zero would turn that into an error.
bool ok(int written) { return written >= 0; }

// The list holds untyped pointers, so the cast is right just for lists of general names. The entry
// still belongs to the list.
const GENERAL_NAME *gen_at(const KOVREL_SK *sk, int i) {
    return static_cast<const GENERAL_NAME *>(KOVREL_sk_get(sk, i));
}

// The object as its name, or its dotted form when it has none.
bool print_object(BIO *out, const ASN1_OBJECT *obj) { return i2a_ASN1_OBJECT(out, obj) > 0; }

// The identifier in dotted decimal form (always numeric).
bool dotted(char (&buf)[80], const ASN1_OBJECT *obj) { return OBJ_obj2txt(buf, sizeof buf, obj, 1) > 0; }

// The issuer names of an issuer-serial: "<none>" or the list.  The list is
// required, so a decoded or new record holds an empty one where there are
// no names: that is shown as "<none>" too.  Its callers go on whatever
// these writes give, so each is made in turn.
void print_issuer_names(BIO *out, const GENERAL_NAMES *names, int indent) {
    if (names == nullptr || KOVREL_sk_count(names) == 0) {
        (void)BIO_printf(out, "%*sIssuer Names: <none>\n", indent, "");
        return;
    }
    (void)BIO_printf(out, "%*sIssuer Names:\n", indent, "");
    (void)GENERAL_NAMES_print(out, names, indent);
    (void)BIO_printf(out, "\n");
}

// The digested object of a target certificate: its type, the digest
// algorithm and the digest as a hex dump.
int i2r_OBJECT_DIGEST_INFO(BIO *out, const KVRL_OBJECT_DIGEST_INFO *odi, int indent) {
    if (odi == nullptr) {
        // An absent record is a caller's error here and not an empty print. print_target_cert
        // tests the optional member first, so it does not reach this.
        KVRL_RAISE(ERR_LIB_ASN1, ERR_R_PASSED_NULL_PARAMETER);
        return 0;
    }
    int64_t type = 0;
    // The type is read before anything is written, so an enumerated value that does not fit in 64
    // bits fails with no partial output from this function.
    if (ASN1_ENUMERATED_get_int64(&type, &odi->digestedObjectType) == 0) {
        return 0;
    }
    const char *word = nullptr;
    switch (type) {
    case KVRL_ODI_TYPE_PUBLIC_KEY:
        word = "Public Key";
        break;
    case KVRL_ODI_TYPE_PUBLIC_KEY_CERT:
        word = "Public Key Certificate";
        break;
    case KVRL_ODI_TYPE_OTHER:
        word = "Other";
        break;
    // An unknown type is not an error: word stays null, the type line is left out and the rest of
    // the record is still printed.
    default:
        break;
    }
    if (word != nullptr && !ok(BIO_printf(out, "%*sDigest Type: %s\n", indent, "", word))) {
        return 0;
    }
    // Printing depends on the identifier being present and not on the type being "Other", so one
    // that came with another type is shown too.
    if (odi->otherObjectTypeID != nullptr) {
        if (!ok(BIO_printf(out, "%*sDigest Type Identifier: ", indent, "")) ||
            i2a_ASN1_OBJECT(out, odi->otherObjectTypeID) <= 0 || !ok(BIO_printf(out, "\n"))) {
            return 0;
        }
    }
    if (!ok(BIO_printf(out, "%*sSignature Algorithm: ", indent, "")) ||
        i2a_ASN1_OBJECT(out, odi->digestAlgorithm.algorithm) <= 0) {
        return 0;
    }
    if (!ok(BIO_printf(out, "\n")) || !ok(BIO_printf(out, "\n%*sSignature Value: ", indent, "")) ||
        !ok(BIO_printf(out, "\n"))) {
        return 0;
    }
    // The hex dump is the last step, so its result becomes the result of the whole function.
    return X509_signature_hex_print(out, &odi->objectDigest, indent + 4);
}

// Nothing is returned, so a failed write here cannot stop the printing of later targets. The
// indent is that of the extension: with 0, the heading lands in column 4, the certificate and its
// sibling fields in column 6, and the issuer details in column 8.
void print_target_cert(BIO *out, const KVRL_TARGET_CERT *tc, int indent) {
    (void)BIO_printf(out, "%*sTarget Cert:\n", indent + 4, "");
    (void)BIO_printf(out, "%*s", indent + 6, "");
    (void)BIO_printf(out, "Target Certificate:\n");
    // The certificate is a required member of the target, so the pointer is followed without a
    // test. The caller must pass a fully built record.
    const KVRL_ISSUER_SERIAL *is = tc->targetCertificate;
    print_issuer_names(out, is->issuer, indent + 8);
    (void)BIO_printf(out, "%*sIssuer Serial: ", indent + 8, "");
    // If the serial cannot be written, its line end and the issuer UID are skipped, but the
    // optional name and digest below are still tried.
    if (i2a_ASN1_INTEGER(out, &is->serial) > 0) {
        (void)BIO_printf(out, "\n");
        if (is->issuerUID == nullptr) {
            (void)BIO_printf(out, "%*sIssuer UID: <none>\n", indent + 8, "");
        } else {
            (void)BIO_printf(out, "%*sIssuer UID: ", indent + 8, "");
            if (i2a_ASN1_STRING(out, is->issuerUID, V_ASN1_BIT_STRING) > 0) {
                (void)BIO_printf(out, "\n");
            }
        }
    }
    if (tc->targetName != nullptr) {
        (void)BIO_printf(out, "%*sTarget Name: ", indent + 6, "");
        (void)GENERAL_NAME_print(out, tc->targetName);
        (void)BIO_printf(out, "\n");
    }
    // The result is dropped on purpose of the surrounding flow: a digest record that cannot be
    // printed in full does not end the listing.
    if (tc->certDigestInfo != nullptr) {
        (void)BIO_printf(out, "%*sCertificate Digest Info:\n", indent + 6, "");
        (void)i2r_OBJECT_DIGEST_INFO(out, tc->certDigestInfo, indent + 8);
    }
    (void)BIO_printf(out, "\n");
}

}  // namespace

extern "C" {

// ---- IETF attribute syntax ----

KVRL_IETF_ATTR_SYNTAX *d2i_KVRL_IETF_ATTR_SYNTAX(KVRL_IETF_ATTR_SYNTAX **a, const unsigned char **in, long len) {
    // The generic decoder does the parsing and allocation, and the loop that follows adds the one
    // rule the table cannot express.
    auto *ias = reinterpret_cast<KVRL_IETF_ATTR_SYNTAX *>(
        ASN1_item_d2i(reinterpret_cast<ASN1_VALUE **>(a), in, len, KVRL_IETF_ATTR_SYNTAX_it()));
    if (ias == nullptr) {
        return nullptr;
    }
    // RFC 5755 section 4.4: all values of one syntax are of one kind.
    for (int i = 0; i < KOVREL_sk_count(ias->values); ++i) {
        const auto *v = static_cast<const KVRL_IETF_ATTR_SYNTAX_VALUE *>(KOVREL_sk_get(ias->values, i));
        // The first value sets the kind and each later one is compared with it. For octets,
        // octets, OID the third value fails the test and the whole record is refused. With an
        // empty list the loop does not run and type stays as the decoder left it.
        if (i == 0) {
            ias->type = v->type;
        } else if (v->type != ias->type) {
            // The decoder has also stored the record in *a when a was given, so *a is cleared
            // after the free. Otherwise the caller would be left holding a pointer to released
            // memory.
            KVRL_IETF_ATTR_SYNTAX_free(ias);
            if (a != nullptr) {
                *a = nullptr;
            }
            KVRL_RAISE(ERR_LIB_X509V3, ERR_R_PASSED_INVALID_ARGUMENT);
            return nullptr;
        }
    }
    return ias;
}

const GENERAL_NAMES *KVRL_IETF_ATTR_SYNTAX_get0_policyAuthority(const KVRL_IETF_ATTR_SYNTAX *a) {
    // The list stays owned by the record, and null means that no policy authority was given.
    return a->policyAuthority;
}

void KVRL_IETF_ATTR_SYNTAX_set0_policyAuthority(KVRL_IETF_ATTR_SYNTAX *a, GENERAL_NAMES *names) {
    // The record takes ownership of names, and null simply removes the old list. The old list is
    // freed first, so names must not be the list the record already holds.
    GENERAL_NAMES_free(a->policyAuthority);
    a->policyAuthority = names;
}

int KVRL_IETF_ATTR_SYNTAX_get_value_num(const KVRL_IETF_ATTR_SYNTAX *a) {
    // A missing list counts as no values, so a caller can loop up to this number without testing
    // the list.
    return a->values == nullptr ? 0 : KOVREL_sk_count(a->values);
}

void *KVRL_IETF_ATTR_SYNTAX_get0_value(const KVRL_IETF_ATTR_SYNTAX *a, int ind, int *type) {
    const auto *v = static_cast<const KVRL_IETF_ATTR_SYNTAX_VALUE *>(KOVREL_sk_get(a->values, ind));
    // An index without an entry gives null and leaves *type untouched, so the result has to be
    // tested before the type is used.
    if (v == nullptr) {
        return nullptr;
    }
    if (type != nullptr) {
        *type = v->type;
    }
    // The pointer returned is borrowed from the record, and its real class depends on the type: an
    // OID is an ASN1_OBJECT, while the other two kinds are ASN.1 strings. Casting without looking
    // at the type would misread one as the other.
    switch (v->type) {
    case KVRL_IETFAS_OCTETS:
        return v->u.octets;
    case KVRL_IETFAS_OID:
        return v->u.oid;
    case KVRL_IETFAS_STRING:
        return v->u.string;
    default:
        return nullptr;
    }
}

int KVRL_IETF_ATTR_SYNTAX_add1_value(KVRL_IETF_ATTR_SYNTAX *a, int type, void *data) {
    // Null data is refused without raising an error, so a caller sees just the 0.
    if (data == nullptr) {
        return 0;
    }
    // The list is made on demand for a record whose values pointer is null.
    if (a->values == nullptr && (a->values = KOVREL_sk_create()) == nullptr) {
        KVRL_RAISE(ERR_LIB_X509V3, ERR_R_CRYPTO_LIB);
        return 0;
    }
    // A new record comes with an empty list: the first value, whatever
    // the list, fixes the kind (else only octets could ever be added).
    if (KOVREL_sk_count(a->values) == 0) {
        // A first value that is refused further down does not fix the kind for good: the list is
        // still empty, so the next call sets the type again.
        a->type = type;
    }
    // This keeps the same rule as the decoder. After one UTF8 string has been added, an OID is
    // refused here, before anything is allocated and with the list unchanged.
    if (type != a->type) {
        KVRL_RAISE(ERR_LIB_X509V3, ERR_R_PASSED_INVALID_ARGUMENT);
        return 0;
    }
    KVRL_IETF_ATTR_SYNTAX_VALUE *val = KVRL_IETF_ATTR_SYNTAX_VALUE_new();
    if (val == nullptr) {
        KVRL_RAISE(ERR_LIB_X509V3, ERR_R_CRYPTO_LIB);
        return 0;
    }
    val->type = type;
    switch (type) {
    case KVRL_IETFAS_OCTETS:
        // The pointer itself is stored and no copy is made, so after a successful call the data
        // belongs to the record and the caller must not free it. The cast trusts type, which must
        // name the real class of data.
        val->u.octets = static_cast<ASN1_OCTET_STRING *>(data);
        break;
    case KVRL_IETFAS_OID:
        val->u.oid = static_cast<ASN1_OBJECT *>(data);
        break;
    case KVRL_IETFAS_STRING:
        val->u.string = static_cast<ASN1_UTF8STRING *>(data);
        break;
    default:
        // The value was not taken: the caller keeps its data.
        val->type = -1;
        KVRL_IETF_ATTR_SYNTAX_VALUE_free(val);
        KVRL_RAISE(ERR_LIB_X509V3, ERR_R_PASSED_INVALID_ARGUMENT);
        return 0;
    }
    // The value is complete before it joins the list, so the list never holds a half-built entry
    // from this function.
    if (KOVREL_sk_append(a->values, val) == 0) {
        KVRL_IETF_ATTR_SYNTAX_VALUE_free(val);
        return 0;
    }
    return 1;
}

int KVRL_IETF_ATTR_SYNTAX_print(BIO *bp, KVRL_IETF_ATTR_SYNTAX *a, int indent) {
    // The authorities come first, one to a line, each with the given indent.
    for (int i = 0; i < KOVREL_sk_count(a->policyAuthority); ++i) {
        if (!ok(BIO_printf(bp, "%*s", indent, "")) || GENERAL_NAME_print(bp, gen_at(a->policyAuthority, i)) == 0 ||
            !ok(BIO_printf(bp, "\n"))) {
            return 0;
        }
    }
    for (int i = 0; i < KVRL_IETF_ATTR_SYNTAX_get_value_num(a); ++i) {
        int type = -1;
        void *v = KVRL_IETF_ATTR_SYNTAX_get0_value(a, i, &type);
        // A value with an unknown type, or with no data behind its arm, ends the print with a
        // failure.
        if (v == nullptr) {
            return 0;
        }
        if (!ok(BIO_printf(bp, "%*s", indent, ""))) {
            return 0;
        }
        if (type == KVRL_IETFAS_OID) {
            char text[80];
            // The last argument of 0 allows the object's name where it has one, with the dotted
            // form as the fallback. The dotted helper asks for numbers in every case.
            const int n = OBJ_obj2txt(text, sizeof text, static_cast<const ASN1_OBJECT *>(v), 0);
            // The returned length is that of the full text and may be larger than the buffer. For
            // a text of 100 characters the precision is capped at 80, and printing ends at the
            // terminator that closes the shortened text.
            if (n <= 0 || !ok(BIO_printf(bp, "%.*s", n < 80 ? n : 80, text))) {
                return 0;
            }
        } else if (ASN1_STRING_print(bp, static_cast<const ASN1_STRING *>(v)) <= 0) {
            return 0;
        }
    }
    return ok(BIO_printf(bp, "\n")) ? 1 : 0;
}

// ---- Printers of the extension methods ----

int kvrl_i2r_targeting_information(const X509V3_EXT_METHOD *, void *tinfo, BIO *out, int indent) {
    // The extension value is the outer list, and each of its entries is again a list, so the two
    // loops follow the two SEQUENCE OF levels.
    const auto *ti = static_cast<const KVRL_TARGETING_INFORMATION *>(tinfo);
    for (int i = 0; i < KOVREL_sk_count(ti); ++i) {
        const auto *targets = static_cast<const KVRL_TARGETS *>(KOVREL_sk_get(ti, i));
        (void)BIO_printf(out, "%*sTargets:\n", indent, "");
        for (int j = 0; j < KOVREL_sk_count(targets); ++j) {
            const auto *t = static_cast<const KVRL_TARGET *>(KOVREL_sk_get(targets, j));
            (void)BIO_printf(out, "%*sTarget:\n", indent + 2, "");
            // The type must be looked at before the union, since all three arms share the same
            // storage.
            switch (t->type) {
            case KVRL_TGT_TARGET_NAME:
                (void)BIO_printf(out, "%*sTarget Name: ", indent + 4, "");
                (void)GENERAL_NAME_print(out, t->choice.targetName);
                (void)BIO_printf(out, "\n");
                break;
            case KVRL_TGT_TARGET_GROUP:
                (void)BIO_printf(out, "%*sTarget Group: ", indent + 4, "");
                (void)GENERAL_NAME_print(out, t->choice.targetGroup);
                (void)BIO_printf(out, "\n");
                break;
            case KVRL_TGT_TARGET_CERT:
                // The plain indent is passed because print_target_cert adds its own 4, which lines
                // its heading up with the name and group lines.
                print_target_cert(out, t->choice.targetCert, indent);
                break;
            // A target of unknown kind shows just its "Target:" heading, and the listing goes on.
            default:
                break;
            }
        }
    }
    // Success is reported whatever the writes gave, in contrast to the other extension printers
    // below.
    return 1;
}

// Every write is checked here and the first failure returns 0, so output already sent stays in the
// BIO. Callers have to treat the text as incomplete in that case.
int kvrl_i2r_allowed_attributes(const X509V3_EXT_METHOD *, void *aaa, BIO *out, int indent) {
    const auto *items = static_cast<const KVRL_ALLOWED_ATTRIBUTES_SYNTAX *>(aaa);
    for (int i = 0; i < KOVREL_sk_count(items); ++i) {
        const auto *item = static_cast<const KVRL_ALLOWED_ATTRIBUTES_ITEM *>(KOVREL_sk_get(items, i));
        if (!ok(BIO_printf(out, "%*sAllowed Attributes:\n", indent, ""))) {
            return 0;
        }
        for (int j = 0; j < KOVREL_sk_count(item->attributes); ++j) {
            const auto *c = static_cast<const KVRL_ALLOWED_ATTRIBUTES_CHOICE *>(KOVREL_sk_get(item->attributes, j));
            if (!ok(BIO_printf(out, "%*sAllowed Attribute Type or Values:\n", indent + 4, ""))) {
                return 0;
            }
            // The type alone is one line, while an attribute with values prints its type and then
            // each value deeper in.
            switch (c->type) {
            case KVRL_AAA_ATTRIBUTE_TYPE:
                if (!ok(BIO_printf(out, "%*sAttribute Type: ", indent + 8, "")) ||
                    !print_object(out, c->choice.attributeType) || !ok(BIO_printf(out, "\n"))) {
                    return 0;
                }
                break;
            case KVRL_AAA_ATTRIBUTE_VALUES: {
                X509_ATTRIBUTE *attr = c->choice.attributeTypeandValues;
                ASN1_OBJECT *obj = X509_ATTRIBUTE_get0_object(attr);
                if (!ok(BIO_printf(out, "%*sAttribute Values: ", indent + 8, "")) || !print_object(out, obj) ||
                    !ok(BIO_printf(out, "\n"))) {
                    return 0;
                }
                // The numeric id is looked up once, outside the loop, because all values of one
                // attribute share its type.
                const int nid = OBJ_obj2nid(obj);
                // An attribute can hold several values. Each gets its own line, and one with none
                // prints just the type line.
                for (int k = 0; k < X509_ATTRIBUTE_count(attr); ++k) {
                    if (kvrl_print_attribute_value(out, nid, X509_ATTRIBUTE_get0_type(attr, k), indent + 12) == 0 ||
                        !ok(BIO_printf(out, "\n"))) {
                        return 0;
                    }
                }
                break;
            }
            default:
                // An unknown arm makes the whole print fail, unlike in the targeting printer,
                // which skips it.
                return 0;
            }
        }
        // The domain belongs to the item and not to a single attribute, so it comes after the
        // inner loop and appears once per item.
        if (!ok(BIO_printf(out, "%*sHolder Domain: ", indent + 4, "")) ||
            GENERAL_NAME_print(out, item->holderDomain) == 0 || !ok(BIO_printf(out, "\n"))) {
            return 0;
        }
    }
    return 1;
}

int kvrl_i2r_attribute_descriptor(const X509V3_EXT_METHOD *, void *value, BIO *out, int indent) {
    const auto *ad = static_cast<const KVRL_ATTRIBUTE_DESCRIPTOR *>(value);
    // One buffer serves both identifiers in turn. This works because the first is printed before
    // dotted writes the second over it.
    char buf[80];
    if (!dotted(buf, ad->identifier) || !ok(BIO_printf(out, "%*sIdentifier: %s\n", indent, "", buf))) {
        return 0;
    }
    // An octet string need not end in a zero byte, so its length is passed as the precision. For a
    // length of 0 an empty literal is given, and the data pointer is not used at all.
    const ASN1_STRING *syn = ad->attributeSyntax;
    if (!ok(BIO_printf(out, "%*sSyntax:\n", indent, "")) ||
        !ok(BIO_printf(out, "%*s%.*s", indent + 4, "", syn->length,
                       syn->length > 0 ? reinterpret_cast<const char *>(syn->data) : "")) ||
        !ok(BIO_printf(out, "\n\n"))) {
        return 0;
    }
    // The name and description are optional, and an absent one leaves out its line and label.
    // Their lengths bound the output in the same way as above.
    if (ad->name != nullptr && !ok(BIO_printf(out, "%*sName: %.*s\n", indent, "", ad->name->length,
                                              reinterpret_cast<const char *>(ad->name->data)))) {
        return 0;
    }
    if (ad->description != nullptr && !ok(BIO_printf(out, "%*sDescription: %.*s\n", indent, "", ad->description->length,
                                                     reinterpret_cast<const char *>(ad->description->data)))) {
        return 0;
    }
    if (!ok(BIO_printf(out, "%*sDomination Rule:\n", indent, ""))) {
        return 0;
    }
    // The rule, its syntax and the identifier are required by the tables, so they are followed
    // without tests. A descriptor built by hand must have them set before it is printed.
    const KVRL_PRIVILEGE_POLICY_ID *rule = ad->dominationRule;
    if (!dotted(buf, rule->privilegePolicy) ||
        !ok(BIO_printf(out, "%*sPrivilege Policy Identifier: %s\n", indent + 4, "", buf)) ||
        !ok(BIO_printf(out, "%*sPrivilege Policy Syntax:\n", indent + 4, ""))) {
        return 0;
    }
    const KVRL_INFO_SYNTAX *syntax = rule->privPolSyntax;
    // Each case returns from the function itself, so code placed after the switch would not be
    // reached.
    switch (syntax->type) {
    case KVRL_INFO_SYNTAX_TYPE_CONTENT: {
        const ASN1_STRING *c = syntax->choice.content;
        return ok(BIO_printf(out, "%*sContent: ", indent + 8, "")) &&
                       ok(BIO_printf(out, "%.*s", c->length, reinterpret_cast<const char *>(c->data))) &&
                       ok(BIO_printf(out, "\n"))
                   ? 1
                   : 0;
    }
    case KVRL_INFO_SYNTAX_TYPE_POINTER: {
        const KVRL_INFO_SYNTAX_POINTER *p = syntax->choice.pointer;
        if (!ok(BIO_printf(out, "%*sPointer:\n", indent + 8, "")) ||
            !ok(BIO_printf(out, "%*sNames:\n", indent + 12, "")) ||
            GENERAL_NAMES_print(out, p->name, indent + 12) == 0 || !ok(BIO_printf(out, "\n"))) {
            return 0;
        }
        // The hash is optional, and a pointer without one is complete once its names are printed.
        if (p->hash == nullptr) {
            return 1;
        }
        const X509_ALGOR *alg = p->hash->algorithmIdentifier;
        if (!ok(BIO_printf(out, "%*sHash:\n", indent + 12, "")) ||
            !ok(BIO_printf(out, "%*sAlgorithm: ", indent + 16, "")) || !print_object(out, alg->algorithm) ||
            !ok(BIO_printf(out, "\n"))) {
            return 0;
        }
        // Algorithm parameters may be absent, and then no label is written for them.
        if (alg->parameter != nullptr) {
            // The other callers pass the id of an attribute type in second place. An algorithm
            // parameter has no attribute type, so 0 goes there.
            if (!ok(BIO_printf(out, "%*sParameter: ", indent + 16, "")) ||
                kvrl_print_attribute_value(out, 0, alg->parameter, indent + 20) == 0 || !ok(BIO_printf(out, "\n"))) {
                return 0;
            }
        }
        if (!ok(BIO_printf(out, "%*sHash Value: ", indent + 16, ""))) {
            return 0;
        }
        const ASN1_BIT_STRING *hv = p->hash->hashValue;
        if (hv == nullptr) {
            return 0;
        }
        return kvrl_x509v3_print_hex(out, hv->data, static_cast<size_t>(hv->length));
    }
    default:
        // Reached when no known arm is set. By then the identifier, syntax and rule headings have
        // already been written.
        return 0;
    }
}

// Each mapping takes one line. A type mapping reads "local == remote", and a value mapping reads
// "type:value == type:value".
int kvrl_i2r_attribute_mappings(const X509V3_EXT_METHOD *, void *value, BIO *out, int indent) {
    const auto *maps = static_cast<const KVRL_ATTRIBUTE_MAPPINGS *>(value);
    for (int i = 0; i < KOVREL_sk_count(maps); ++i) {
        const auto *m = static_cast<const KVRL_ATTRIBUTE_MAPPING *>(KOVREL_sk_get(maps, i));
        if (!ok(BIO_printf(out, "%*s", indent, ""))) {
            return 0;
        }
        switch (m->type) {
        case KVRL_ATTR_MAP_TYPE: {
            const KVRL_ATTRIBUTE_TYPE_MAPPING *tm = m->choice.typeMappings;
            if (!print_object(out, tm->local) || !ok(BIO_printf(out, " == ")) || !print_object(out, tm->remote)) {
                return 0;
            }
            break;
        }
        case KVRL_ATTR_MAP_VALUE: {
            const KVRL_ATTRIBUTE_VALUE_MAPPING *vm = m->choice.typeValueMappings;
            // Each side is looked up with its own type, since the local and remote attributes can
            // differ and their values may need different printing. The indent of 0 keeps the
            // values on the current line.
            if (!print_object(out, vm->local->type) || !ok(BIO_printf(out, ":")) ||
                kvrl_print_attribute_value(out, OBJ_obj2nid(vm->local->type), vm->local->value, 0) == 0 ||
                !ok(BIO_printf(out, " == ")) || !print_object(out, vm->remote->type) || !ok(BIO_printf(out, ":")) ||
                kvrl_print_attribute_value(out, OBJ_obj2nid(vm->remote->type), vm->remote->value, 0) == 0) {
                return 0;
            }
            break;
        }
        default:
            return 0;
        }
        // The line end is shared by both arms, which is why they leave the switch with break and
        // not with a return.
        if (!ok(BIO_printf(out, "\n"))) {
            return 0;
        }
    }
    return 1;
}

// Checked and unchecked writes are mixed here: print_issuer_names returns nothing, but the serial,
// the UID and the closing blank line can each end the print with 0.
int kvrl_i2r_authority_attribute_id(const X509V3_EXT_METHOD *, void *value, BIO *out, int indent) {
    const auto *list = static_cast<const KVRL_AUTHORITY_ATTRIBUTE_ID_SYNTAX *>(value);
    for (int i = 0; i < KOVREL_sk_count(list); ++i) {
        // The cast matches the element type that the kAaid table gets from the certificate's
        // issuer-serial item.
        const auto *is = static_cast<const KVRL_ISSUER_SERIAL *>(KOVREL_sk_get(list, i));
        if (!ok(BIO_printf(out, "%*sIssuer-Serials:\n", indent, ""))) {
            return 0;
        }
        print_issuer_names(out, is->issuer, indent + 4);
        (void)BIO_printf(out, "%*sIssuer Serial: ", indent + 4, "");
        if (i2a_ASN1_INTEGER(out, &is->serial) <= 0) {
            return 0;
        }
        (void)BIO_printf(out, "\n");
        if (is->issuerUID == nullptr) {
            (void)BIO_printf(out, "%*sIssuer UID: <none>\n", indent + 4, "");
        } else {
            (void)BIO_printf(out, "%*sIssuer UID: ", indent + 4, "");
            if (i2a_ASN1_STRING(out, is->issuerUID, V_ASN1_BIT_STRING) <= 0) {
                return 0;
            }
            (void)BIO_printf(out, "\n");
        }
        // The blank line sets one issuer-serial apart from the next, and the last one gets it too.
        if (!ok(BIO_printf(out, "\n"))) {
            return 0;
        }
    }
    return 1;
}

// The list is passed on by address, so the helpers can create or replace it. The caller has to go
// on with the returned pointer and not with the one it passed in.
KOVREL_SK *kvrl_i2v_basic_attr_constraints(const X509V3_EXT_METHOD *, void *value, KOVREL_SK *extlist) {
    const auto *bac = static_cast<const KVRL_BASIC_ATTR_CONSTRAINTS *>(value);
    (void)X509V3_add_value_bool("authority", bac->authority, &extlist);
    // An absent constraint adds no entry, whereas authority is listed even when it is false.
    if (bac->pathlen != nullptr) {
        (void)X509V3_add_value_int("pathlen", bac->pathlen, &extlist);
    }
    return extlist;
}

void *v2i_KVRL_BASIC_ATTR_CONSTRAINTS(const X509V3_EXT_METHOD *, X509V3_CTX *, KOVREL_SK *values) {
    // The owner frees the partly filled record on each early return below, so the error paths need
    // no cleanup of their own.
    kvrl::Owned<KVRL_BASIC_ATTR_CONSTRAINTS, KVRL_BASIC_ATTR_CONSTRAINTS_free> bac(KVRL_BASIC_ATTR_CONSTRAINTS_new());
    if (bac == nullptr) {
        KVRL_RAISE(ERR_LIB_X509V3, ERR_R_ASN1_LIB);
        return nullptr;
    }
    // A flag is needed because an authority of false looks the same as one never set:
    // "authority:FALSE" given twice would pass if just the field were tested. For pathlen the
    // pointer itself shows whether it was seen.
    bool seen_authority = false;
    for (int i = 0; i < KOVREL_sk_count(values); ++i) {
        const auto *v = static_cast<const CONF_VALUE *>(KOVREL_sk_get(values, i));
        // Names are compared exactly, so "Authority" with a capital letter falls through to the
        // invalid name error.
        if (std::strcmp(v->name, "authority") == 0) {
            if (seen_authority) {
                KVRL_RAISE_DATA(ERR_LIB_X509V3, X509V3_R_DUPLICATE_FIELD, "field=%s", v->name);
                return nullptr;
            }
            seen_authority = true;
            if (X509V3_get_value_bool(v, &bac->authority) == 0) {
                return nullptr;
            }
        } else if (std::strcmp(v->name, "pathlen") == 0) {
            // With "authority:TRUE,pathlen:3" this pointer is still null and the number is stored.
            // A second pathlen entry finds it set and is refused, even if it repeats the same
            // number.
            if (bac->pathlen != nullptr) {
                KVRL_RAISE_DATA(ERR_LIB_X509V3, X509V3_R_DUPLICATE_FIELD, "field=%s", v->name);
                return nullptr;
            }
            // The parsed integer is stored straight into the record and from then on is freed
            // along with it.
            if (X509V3_get_value_int(v, &bac->pathlen) == 0) {
                return nullptr;
            }
        } else {
            // An entry may have a name without a value, and "%s" must not be given a null pointer,
            // so an empty string takes its place.
            KVRL_RAISE_DATA(ERR_LIB_X509V3, X509V3_R_INVALID_NAME, "name=%s, value=%s", v->name,
                            v->value != nullptr ? v->value : "");
            return nullptr;
        }
    }
    // Ownership passes to the caller, and without the release the record would be freed on return.
    // An empty list of values gives a record just as the constructor made it.
    return bac.release();
}

}  // extern "C"
