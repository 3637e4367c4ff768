// Proxy certificate information (RFC 3820), policy constraints and policy
// mappings (RFC 5280 sections 4.2.1.11 and 4.2.1.5) and the private key
// usage period: the value records.
#include <kovrel/asn1.h>
#include <kovrel/bio.h>
#include <kovrel/crypto.h>
#include <kovrel/err.h>
#include <kovrel/objects.h>
#include <kovrel/stack.h>
#include <kovrel/x509v3.h>

#include "internal/asn1_item.h"
#include "internal/err.h"
#include "internal/mem.h"

#include <cstddef>
#include <cstring>

namespace {

namespace tpl = kvrl::asn1::tpl;

// ProxyPolicy ::= SEQUENCE { policyLanguage OBJECT IDENTIFIER,
//     policy OCTET STRING OPTIONAL }
constexpr ASN1_TEMPLATE kProxyPolicyFields[] = {
    KVRL_ASN1_FIELD(PROXY_POLICY, policyLanguage, ASN1_OBJECT),
    tpl::optional(KVRL_ASN1_FIELD(PROXY_POLICY, policy, ASN1_OCTET_STRING)),
};
// The order of the table's entries is the order of the SEQUENCE, so moving an entry changes the
// encoding. The size given here is that of the C record and has to follow the struct. With the
// policy optional, a record whose policy is null is written as the language alone, which is a
// different encoding from a policy of zero bytes.
constexpr ASN1_ITEM kProxyPolicy = tpl::sequence(kProxyPolicyFields, sizeof(PROXY_POLICY), "PROXY_POLICY");

// ProxyCertInfo ::= SEQUENCE { pCPathLenConstraint INTEGER (0..MAX) OPTIONAL,
//     proxyPolicy ProxyPolicy }
constexpr ASN1_TEMPLATE kProxyCertInfoFields[] = {
    tpl::optional(KVRL_ASN1_FIELD(PROXY_CERT_INFO_EXTENSION, pcPathLengthConstraint, ASN1_INTEGER)),
    KVRL_ASN1_FIELD(PROXY_CERT_INFO_EXTENSION, proxyPolicy, PROXY_POLICY),
};
// A null pcPathLengthConstraint means the field is absent and the proxy path has no limit; i2r_pci
// prints that as "infinite". The inner proxyPolicy is not optional, and for that reason r2i_pci
// and i2r_pci follow the pointer without testing it.
constexpr ASN1_ITEM kProxyCertInfo =
    tpl::sequence(kProxyCertInfoFields, sizeof(PROXY_CERT_INFO_EXTENSION), "PROXY_CERT_INFO_EXTENSION");

// PolicyConstraints ::= SEQUENCE { requireExplicitPolicy [0] SkipCerts OPTIONAL,
//     inhibitPolicyMapping [1] SkipCerts OPTIONAL }
constexpr ASN1_TEMPLATE kPolicyConstraintsFields[] = {
    tpl::optional(tpl::implicit_tag(0, KVRL_ASN1_FIELD(POLICY_CONSTRAINTS, requireExplicitPolicy, ASN1_INTEGER))),
    tpl::optional(tpl::implicit_tag(1, KVRL_ASN1_FIELD(POLICY_CONSTRAINTS, inhibitPolicyMapping, ASN1_INTEGER))),
};
// Both fields are optional integers, so the tags [0] and [1] are what tells them apart. A record
// with inhibitPolicyMapping 0 alone is written as 30 03 81 01 00. The item also accepts an empty
// SEQUENCE; the refusal of an empty value is made in v2i_POLICY_CONSTRAINTS, for values built from
// text.
constexpr ASN1_ITEM kPolicyConstraints =
    tpl::sequence(kPolicyConstraintsFields, sizeof(POLICY_CONSTRAINTS), "POLICY_CONSTRAINTS");

// PrivateKeyUsagePeriod ::= SEQUENCE { notBefore [0] GeneralizedTime OPTIONAL,
//     notAfter [1] GeneralizedTime OPTIONAL }
constexpr ASN1_TEMPLATE kUsagePeriodFields[] = {
    tpl::optional(tpl::implicit_tag(0, KVRL_ASN1_FIELD(PKEY_USAGE_PERIOD, notBefore, ASN1_GENERALIZEDTIME))),
    tpl::optional(tpl::implicit_tag(1, KVRL_ASN1_FIELD(PKEY_USAGE_PERIOD, notAfter, ASN1_GENERALIZEDTIME))),
};
// Either time may be missing, and the tag shows which one a lone time is. Code that reads the
// record has to test both pointers, as i2r_PKEY_USAGE_PERIOD does.
constexpr ASN1_ITEM kUsagePeriod = tpl::sequence(kUsagePeriodFields, sizeof(PKEY_USAGE_PERIOD), "PKEY_USAGE_PERIOD");

// PolicyMappings ::= SEQUENCE SIZE (1..MAX) OF SEQUENCE {
//     issuerDomainPolicy CertPolicyId, subjectDomainPolicy CertPolicyId }
constexpr ASN1_TEMPLATE kPolicyMappingFields[] = {
    KVRL_ASN1_FIELD(POLICY_MAPPING, issuerDomainPolicy, ASN1_OBJECT),
    KVRL_ASN1_FIELD(POLICY_MAPPING, subjectDomainPolicy, ASN1_OBJECT),
};
// Neither object is optional, so a new record already has something in both fields.
// v2i_POLICY_MAPPINGS frees those before it stores its own objects.
constexpr ASN1_ITEM kPolicyMapping = tpl::sequence(kPolicyMappingFields, sizeof(POLICY_MAPPING), "POLICY_MAPPING");
// The field has offset 0 and no record around it: the value of the extension is the stack of
// mappings itself. This is why the text functions below treat POLICY_MAPPINGS as a plain KOVREL_SK
// and why free_mappings casts a stack to ASN1_VALUE.
constexpr ASN1_TEMPLATE kPolicyMappingsTt = tpl::seq_of(tpl::field(0, "POLICY_MAPPINGS", POLICY_MAPPING_it));
constexpr ASN1_ITEM kPolicyMappings = tpl::template_item(kPolicyMappingsTt, "POLICY_MAPPINGS");

}  // namespace

KVRL_ASN1_HANDED_ITEM_EXPORT(PROXY_POLICY, kProxyPolicy)
KVRL_ASN1_FUNCTIONS(PROXY_POLICY, PROXY_POLICY)
KVRL_ASN1_HANDED_ITEM_EXPORT(PROXY_CERT_INFO_EXTENSION, kProxyCertInfo)
KVRL_ASN1_FUNCTIONS(PROXY_CERT_INFO_EXTENSION, PROXY_CERT_INFO_EXTENSION)
KVRL_ASN1_HANDED_ITEM_EXPORT(POLICY_CONSTRAINTS, kPolicyConstraints)
// Policy constraints and mappings are read and written through their items
// (as extensions); their records have no DER entry points of their own.
extern "C" POLICY_CONSTRAINTS *POLICY_CONSTRAINTS_new(void) {
    // Both integers are optional in the item and start as null. v2i_POLICY_CONSTRAINTS depends on
    // that, since it takes a non-null field as one that was set before.
    return reinterpret_cast<POLICY_CONSTRAINTS *>(ASN1_item_new(POLICY_CONSTRAINTS_it()));
}
extern "C" void POLICY_CONSTRAINTS_free(POLICY_CONSTRAINTS *a) {
    // Going through the item frees the integers along with the record, so a half-filled record can
    // be dropped with this one call.
    ASN1_item_free(reinterpret_cast<ASN1_VALUE *>(a), POLICY_CONSTRAINTS_it());
}
KVRL_ASN1_HANDED_ITEM_EXPORT(PKEY_USAGE_PERIOD, kUsagePeriod)
KVRL_ASN1_FUNCTIONS(PKEY_USAGE_PERIOD, PKEY_USAGE_PERIOD)
KVRL_ASN1_HANDED_ITEM_EXPORT(POLICY_MAPPING, kPolicyMapping)
extern "C" POLICY_MAPPING *POLICY_MAPPING_new(void) {
    // The two object fields do not start as null, because the item has them as required. Whoever
    // replaces them must free the old values first.
    return reinterpret_cast<POLICY_MAPPING *>(ASN1_item_new(POLICY_MAPPING_it()));
}
extern "C" void POLICY_MAPPING_free(POLICY_MAPPING *a) {
    // The objects stored in the record are freed with it. Once an object has been moved into a
    // mapping, its former holder must have let go of it.
    ASN1_item_free(reinterpret_cast<ASN1_VALUE *>(a), POLICY_MAPPING_it());
}
KVRL_ASN1_HANDED_ITEM_EXPORT(POLICY_MAPPINGS, kPolicyMappings)

// ---- Text forms -----------------------------------------------------------

namespace {

// The stack release calls back with void pointers; this gives X509V3_conf_free the signature it
// wants.
void free_conf_value(void *v) { X509V3_conf_free(static_cast<CONF_VALUE *>(v)); }

// Frees the list together with the mappings in it, through the list's own item. As the deleter in
// v2i_POLICY_MAPPINGS it also drops the mappings made before a failing entry.
void free_mappings(KOVREL_SK *maps) { ASN1_item_free(reinterpret_cast<ASN1_VALUE *>(maps), POLICY_MAPPINGS_it()); }

// The offending item as error data, behind the newest error.
void item_data(const CONF_VALUE *val) {
    // The 6 is the number of strings that follow and must change with them. A null part is shown
    // as empty text: a setting pathlen with value x and no section gives
    // "section:,name:pathlen,value:x".
    ERR_append_data(6, "section:", val->section != nullptr ? val->section : "",
                    ",name:", val->name != nullptr ? val->name : "",
                    ",value:", val->value != nullptr ? val->value : "");
}

// Appends len bytes to the policy, keeping a 0 byte behind its content.
bool append_policy(ASN1_OCTET_STRING *policy, const unsigned char *data, size_t len) {
    const size_t old = static_cast<size_t>(policy->length);
    // One byte more than the content is asked for, to hold the closing 0. With 3 bytes present and
    // 2 to add, 6 are allocated, the new ones go to offsets 3 and 4, the 0 goes to offset 5 and
    // the length becomes 5.
    auto *grown = static_cast<unsigned char *>(KVRL_REALLOC(policy->data, old + len + 1));
    if (grown == nullptr) {
        // A failed reallocation leaves the old block in place. It is freed here and the string set
        // to empty, so the record stays consistent and its owner can still free it; the content
        // gathered so far is gone.
        KVRL_FREE(policy->data);
        policy->data = nullptr;
        policy->length = 0;
        return false;
    }
    if (len > 0) {
        std::memcpy(grown + old, data, len);
    }
    // The closing 0 is not counted in length, so it does not become part of the encoded policy.
    grown[old + len] = '\0';
    policy->data = grown;
    policy->length = static_cast<int>(old + len);
    return true;
}

// Appends the file's content to the policy in pieces of up to 2048 bytes, so the file's size need
// not be known beforehand. A failure halfway leaves the earlier pieces in the policy;
// process_pci_value decides whether the string is then freed.
bool policy_from_file(ASN1_OCTET_STRING *policy, const char *name, const CONF_VALUE *val) {
    kvrl::Owned<BIO, BIO_free> in(BIO_new_file(name, "r"));
    if (in == nullptr) {
        KVRL_RAISE(ERR_LIB_X509V3, ERR_R_BIO_LIB);
        item_data(val);
        return false;
    }
    unsigned char buf[2048];
    // Counts the bytes of this file alone. An empty file is therefore refused even if earlier
    // settings have already put content into the policy.
    size_t total = 0;
    for (;;) {
        const int n = BIO_read(in.get(), buf, sizeof buf);
        if (n < 0) {
            KVRL_RAISE(ERR_LIB_X509V3, ERR_R_BIO_LIB);
            item_data(val);
            return false;
        }
        if (n == 0) {
            // A read of 0 bytes is the end of the file only when the BIO does not ask for a retry;
            // otherwise the loop reads again.
            if (BIO_test_flags(in.get(), BIO_FLAGS_SHOULD_RETRY) != 0) {
                continue;
            }
            break;
        }
        if (!append_policy(policy, buf, static_cast<size_t>(n))) {
            item_data(val);
            return false;
        }
        total += static_cast<size_t>(n);
    }
    if (total == 0) {
        item_data(val);
        return false;
    }
    return true;
}

// Handles one name and value and fills one of the caller's three slots, where null means not given
// yet. The language and the path length may be given once. The policy may be given repeatedly and
// its parts are joined in order: "text:ab" followed by "hex:6364" gives the four bytes abcd. The
// result is 1 or 0, and whatever is in the slots stays the caller's to free.
int process_pci_value(const CONF_VALUE *val, ASN1_OBJECT **language, ASN1_INTEGER **pathlen,
                      ASN1_OCTET_STRING **policy) {
    if (std::strcmp(val->name, "language") == 0) {
        if (*language != nullptr) {
            KVRL_RAISE(ERR_LIB_X509V3, X509V3_R_POLICY_LANGUAGE_ALREADY_DEFINED);
            item_data(val);
            return 0;
        }
        if ((*language = OBJ_txt2obj(val->value, 0)) == nullptr) {
            KVRL_RAISE(ERR_LIB_X509V3, X509V3_R_INVALID_OBJECT_IDENTIFIER);
            item_data(val);
            return 0;
        }
        return 1;
    }
    if (std::strcmp(val->name, "pathlen") == 0) {
        if (*pathlen != nullptr) {
            KVRL_RAISE(ERR_LIB_X509V3, X509V3_R_POLICY_PATH_LENGTH_ALREADY_DEFINED);
            item_data(val);
            return 0;
        }
        if (X509V3_get_value_int(val, pathlen) == 0) {
            KVRL_RAISE(ERR_LIB_X509V3, X509V3_R_POLICY_PATH_LENGTH);
            item_data(val);
            return 0;
        }
        return 1;
    }
    if (std::strcmp(val->name, "policy") != 0) {
        return 1;  // other names are ignored
    }
    // Remembers whether the string was created by this call. On failure only such a string is
    // freed and its slot cleared; one from an earlier setting stays in the slot for the caller to
    // free.
    bool made = false;
    if (*policy == nullptr) {
        if ((*policy = ASN1_OCTET_STRING_new()) == nullptr) {
            KVRL_RAISE(ERR_LIB_X509V3, ERR_R_ASN1_LIB);
            item_data(val);
            return 0;
        }
        made = true;
    }
    const char *v = val->value;
    bool ok;
    // The prefix selects how the rest is read, and the offsets 4 and 5 below are the prefix
    // lengths. A value without one of the three prefixes is an error and is not taken as text.
    if (std::strncmp(v, "hex:", 4) == 0) {
        long len = 0;
        // The decoded bytes are a block of their own. append_policy copies them, and the block is
        // freed when this branch ends.
        kvrl::OwnedBlock<> bytes(KOVREL_hex_to_buffer(v + 4, &len));
        ok = bytes != nullptr && append_policy(*policy, bytes.get(), static_cast<size_t>(len));
        if (!ok) {
            item_data(val);
        }
    } else if (std::strncmp(v, "file:", 5) == 0) {
        ok = policy_from_file(*policy, v + 5, val);
    } else if (std::strncmp(v, "text:", 5) == 0) {
        ok = append_policy(*policy, reinterpret_cast<const unsigned char *>(v + 5), std::strlen(v + 5));
        if (!ok) {
            item_data(val);
        }
    } else {
        KVRL_RAISE(ERR_LIB_X509V3, X509V3_R_INCORRECT_POLICY_SYNTAX_TAG);
        item_data(val);
        ok = false;
    }
    if (!ok && made) {
        ASN1_OCTET_STRING_free(*policy);
        *policy = nullptr;
    }
    return ok ? 1 : 0;
}

}  // namespace

// Builds the extension from one line such as
// "language:id-ppl-anyLanguage,pathlen:1,policy:text:AB". An entry "@name" stands for the settings
// of that configuration section, and both kinds may be mixed, since they fill the same slots.
extern "C" void *r2i_pci(const X509V3_EXT_METHOD *, X509V3_CTX *ctx, const char *value) {
    KOVREL_SK *vals = X509V3_parse_list(value);
    // Owns the parsed list and the three values until the function returns, so the early returns
    // below need no freeing of their own. On success the value pointers are set to null as they
    // are moved into the result, and what remains to be freed is the list.
    struct Collected {
        KOVREL_SK *vals;
        ASN1_OBJECT *language = nullptr;
        ASN1_INTEGER *pathlen = nullptr;
        ASN1_OCTET_STRING *policy = nullptr;
        ~Collected() {
            KOVREL_sk_release_all(vals, free_conf_value);
            ASN1_OBJECT_free(language);
            ASN1_INTEGER_free(pathlen);
            ASN1_OCTET_STRING_free(policy);
        }
    } c{vals};
    for (int i = 0; i < KOVREL_sk_count(vals); ++i) {
        const auto *cnf = static_cast<const CONF_VALUE *>(KOVREL_sk_get(vals, i));
        // An "@section" entry needs no value; any other entry does, because process_pci_value
        // compares and converts the value without testing it for null.
        if (cnf->name == nullptr || (*cnf->name != '@' && cnf->value == nullptr)) {
            KVRL_RAISE(ERR_LIB_X509V3, X509V3_R_INVALID_PROXY_POLICY_SETTING);
            item_data(cnf);
            return nullptr;
        }
        if (*cnf->name == '@') {
            KOVREL_SK *sect = X509V3_get_section(ctx, cnf->name + 1);
            if (sect == nullptr) {
                KVRL_RAISE(ERR_LIB_X509V3, X509V3_R_INVALID_SECTION);
                item_data(cnf);
                return nullptr;
            }
            int ok = 1;
            for (int j = 0; ok != 0 && j < KOVREL_sk_count(sect); ++j) {
                ok = process_pci_value(static_cast<const CONF_VALUE *>(KOVREL_sk_get(sect, j)), &c.language, &c.pathlen,
                                       &c.policy);
            }
            // The section is given back before the outcome is looked at, so that a failed setting
            // does not leave it held.
            X509V3_section_free(ctx, sect);
            if (ok == 0) {
                return nullptr;
            }
        } else if (process_pci_value(cnf, &c.language, &c.pathlen, &c.policy) == 0) {
            item_data(cnf);
            return nullptr;
        }
    }
    // The language is the one setting that must be present; a missing path length or policy is
    // simply left out of the extension.
    if (c.language == nullptr) {
        KVRL_RAISE(ERR_LIB_X509V3, X509V3_R_NO_PROXY_CERT_POLICY_LANGUAGE_DEFINED);
        return nullptr;
    }
    const int nid = OBJ_obj2nid(c.language);
    // These two languages say everything by themselves, so a policy next to them is an error. Even
    // an empty "policy:text:" counts, because the test is for the string's presence and not its
    // length.
    if ((nid == NID_id_ppl_inheritAll || nid == NID_id_ppl_independent) && c.policy != nullptr) {
        KVRL_RAISE(ERR_LIB_X509V3, X509V3_R_POLICY_WHEN_PROXY_LANGUAGE_REQUIRES_NO_POLICY);
        return nullptr;
    }
    PROXY_CERT_INFO_EXTENSION *pci = PROXY_CERT_INFO_EXTENSION_new();
    if (pci == nullptr) {
        KVRL_RAISE(ERR_LIB_X509V3, ERR_R_ASN1_LIB);
        return nullptr;
    }
    // The new record comes with a language object, which is freed before ours takes its place. The
    // policy and the path length are optional and still null, so they can be assigned directly.
    ASN1_OBJECT_free(pci->proxyPolicy->policyLanguage);
    pci->proxyPolicy->policyLanguage = c.language;
    c.language = nullptr;
    pci->proxyPolicy->policy = c.policy;
    c.policy = nullptr;
    pci->pcPathLengthConstraint = c.pathlen;
    c.pathlen = nullptr;
    return pci;
}

extern "C" int i2r_pci(const X509V3_EXT_METHOD *, void *ext, BIO *out, int indent) {
    const auto *pci = static_cast<const PROXY_CERT_INFO_EXTENSION *>(ext);
    (void)BIO_printf(out, "%*sPath Length Constraint: ", indent, "");
    if (pci->pcPathLengthConstraint != nullptr) {
        (void)i2a_ASN1_INTEGER(out, pci->pcPathLengthConstraint);
    } else {
        (void)BIO_printf(out, "infinite");
    }
    (void)BIO_printf(out, "\n");
    (void)BIO_printf(out, "%*sPolicy Language: ", indent, "");
    (void)i2a_ASN1_OBJECT(out, pci->proxyPolicy->policyLanguage);
    const ASN1_OCTET_STRING *policy = pci->proxyPolicy->policy;
    // The length limits what is printed, so the octets need no closing 0; output also ends at a 0
    // byte inside the policy. An absent policy prints no line at all.
    if (policy != nullptr && policy->data != nullptr) {
        (void)BIO_printf(out, "\n%*sPolicy Text: %.*s", indent, "", policy->length,
                         reinterpret_cast<const char *>(policy->data));
    }
    return 1;
}

// Each entry selects a field by its exact name and the number is written into that field through
// slot. The record is owned by pcons until the end, so an error at any entry frees the fields
// already set.
extern "C" void *v2i_POLICY_CONSTRAINTS(const X509V3_EXT_METHOD *, X509V3_CTX *, KOVREL_SK *values) {
    kvrl::Owned<POLICY_CONSTRAINTS, POLICY_CONSTRAINTS_free> pcons(POLICY_CONSTRAINTS_new());
    if (pcons == nullptr) {
        KVRL_RAISE(ERR_LIB_X509V3, ERR_R_ASN1_LIB);
        return nullptr;
    }
    for (int i = 0; i < KOVREL_sk_count(values); ++i) {
        const auto *val = static_cast<const CONF_VALUE *>(KOVREL_sk_get(values, i));
        ASN1_INTEGER **slot;
        // A caller's own list may hold a value without a name.
        if (val->name == nullptr) {
            KVRL_RAISE_DATA(ERR_LIB_X509V3, X509V3_R_INVALID_NAME, "%s", "(no name)");
            return nullptr;
        }
        if (std::strcmp(val->name, "requireExplicitPolicy") == 0) {
            slot = &pcons->requireExplicitPolicy;
        } else if (std::strcmp(val->name, "inhibitPolicyMapping") == 0) {
            slot = &pcons->inhibitPolicyMapping;
        } else {
            KVRL_RAISE_DATA(ERR_LIB_X509V3, X509V3_R_INVALID_NAME, "%s", val->name);
            return nullptr;
        }
        // A field that is already set means that the name occurs twice. Without this test the
        // second number would replace the pointer to the first.
        if (*slot != nullptr) {
            KVRL_RAISE_DATA(ERR_LIB_X509V3, X509V3_R_DUPLICATE_FIELD, "field=%s", val->name);
            return nullptr;
        }
        if (X509V3_get_value_int(val, slot) == 0) {
            return nullptr;
        }
    }
    if (pcons->requireExplicitPolicy == nullptr && pcons->inhibitPolicyMapping == nullptr) {
        KVRL_RAISE(ERR_LIB_X509V3, X509V3_R_ILLEGAL_EMPTY_EXTENSION);
        return nullptr;
    }
    return pcons.release();
}

// The list may be null at the start, as when X509V3_EXT_print calls this. Its address is passed on
// so that the first addition can create it, and the caller has to go on with the returned pointer.
extern "C" KOVREL_SK *i2v_POLICY_CONSTRAINTS(const X509V3_EXT_METHOD *, void *ext, KOVREL_SK *extlist) {
    const auto *pcons = static_cast<const POLICY_CONSTRAINTS *>(ext);
    if (X509V3_add_value_int("Require Explicit Policy", pcons->requireExplicitPolicy, &extlist) == 0 ||
        X509V3_add_value_int("Inhibit Policy Mapping", pcons->inhibitPolicyMapping, &extlist) == 0) {
        return nullptr;
    }
    return extlist;
}

extern "C" int i2r_PKEY_USAGE_PERIOD(const X509V3_EXT_METHOD *, void *ext, BIO *out, int indent) {
    const auto *usage = static_cast<const PKEY_USAGE_PERIOD *>(ext);
    (void)BIO_printf(out, "%*s", indent, "");
    if (usage->notBefore != nullptr) {
        (void)BIO_printf(out, "Not Before: ");
        (void)ASN1_GENERALIZEDTIME_print(out, usage->notBefore);
        // The comma is written only between two times; a period with one bound prints that bound
        // alone.
        if (usage->notAfter != nullptr) {
            (void)BIO_printf(out, ", ");
        }
    }
    if (usage->notAfter != nullptr) {
        (void)BIO_printf(out, "Not After: ");
        (void)ASN1_GENERALIZEDTIME_print(out, usage->notAfter);
    }
    return 1;
}

// In each entry the name is the issuer's policy and the value the subject's, so "1.2.3:1.2.4" maps
// 1.2.3 to 1.2.4. One bad entry fails the whole list.
extern "C" void *v2i_POLICY_MAPPINGS(const X509V3_EXT_METHOD *, X509V3_CTX *, KOVREL_SK *values) {
    const int n = KOVREL_sk_count(values);
    kvrl::Owned<KOVREL_SK, free_mappings> maps(KOVREL_sk_create_reserved(nullptr, n));
    if (maps == nullptr) {
        KVRL_RAISE(ERR_LIB_X509V3, ERR_R_CRYPTO_LIB);
        return nullptr;
    }
    for (int i = 0; i < n; ++i) {
        const auto *val = static_cast<const CONF_VALUE *>(KOVREL_sk_get(values, i));
        if (val->name == nullptr || val->value == nullptr) {
            KVRL_RAISE_DATA(ERR_LIB_X509V3, X509V3_R_INVALID_OBJECT_IDENTIFIER, "%s",
                            val->name != nullptr ? val->name : "");
            return nullptr;
        }
        // Both texts are converted before the result is tested. The owners free the one that
        // succeeded when the other did not.
        kvrl::Owned<ASN1_OBJECT, ASN1_OBJECT_free> obj1(OBJ_txt2obj(val->name, 0));
        kvrl::Owned<ASN1_OBJECT, ASN1_OBJECT_free> obj2(OBJ_txt2obj(val->value, 0));
        if (obj1 == nullptr || obj2 == nullptr) {
            KVRL_RAISE_DATA(ERR_LIB_X509V3, X509V3_R_INVALID_OBJECT_IDENTIFIER, "%s", val->name);
            return nullptr;
        }
        POLICY_MAPPING *pmap = POLICY_MAPPING_new();
        if (pmap == nullptr) {
            KVRL_RAISE(ERR_LIB_X509V3, ERR_R_ASN1_LIB);
            return nullptr;
        }
        ASN1_OBJECT_free(pmap->issuerDomainPolicy);
        ASN1_OBJECT_free(pmap->subjectDomainPolicy);
        pmap->issuerDomainPolicy = obj1.release();
        pmap->subjectDomainPolicy = obj2.release();
        if (KOVREL_sk_append(maps.get(), pmap) == 0) {
            // The mapping belongs to the list only after a successful append, so here it has to be
            // freed by hand, with the two objects already moved into it.
            POLICY_MAPPING_free(pmap);
            KVRL_RAISE(ERR_LIB_X509V3, ERR_R_CRYPTO_LIB);
            return nullptr;
        }
    }
    return maps.release();
}

extern "C" KOVREL_SK *i2v_POLICY_MAPPINGS(const X509V3_EXT_METHOD *, void *ext, KOVREL_SK *extlist) {
    const auto *maps = static_cast<const POLICY_MAPPINGS *>(ext);
    for (int i = 0; i < KOVREL_sk_count(maps); ++i) {
        const auto *pmap = static_cast<const POLICY_MAPPING *>(KOVREL_sk_get(maps, i));
        // An object whose text does not fit into 80 bytes is shown cut off; this affects the
        // printed form and not the value.
        char obj1[80], obj2[80];
        (void)i2t_ASN1_OBJECT(obj1, sizeof obj1, pmap->issuerDomainPolicy);
        (void)i2t_ASN1_OBJECT(obj2, sizeof obj2, pmap->subjectDomainPolicy);
        if (X509V3_add_value(obj1, obj2, &extlist) == 0) {
            return nullptr;
        }
    }
    return extlist;
}
