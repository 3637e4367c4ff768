// The steps every template walker shares: field addresses, the CHOICE
// selector, ANY DEFINED BY, reference counts, the cached encoding, the aux
// callback, and the list of standard items that can be found by name.
#include "internal/asn1_item.h"

#include <kovrel/err.h>
#include <kovrel/cms.h>
#include <kovrel/dh.h>
#include <kovrel/objects.h>
#include <kovrel/ocsp.h>
#include <kovrel/pkcs12.h>
#include <kovrel/pkcs7.h>
#include <kovrel/x509.h>
#include <kovrel/x509_acert.h>
#include <kovrel/x509v3.h>

#include "internal/bridge.h"
#include "internal/err.h"
#include "internal/mem.h"

#include <atomic>
#include <cstring>

namespace kvrl::asn1 {

// funcs has the layout of an ASN1_AUX for these three item types, so null is returned for others
// instead of a wrong cast. The result is also null when such an item has no funcs.
const ASN1_AUX *aux_of(const ASN1_ITEM *it) noexcept {
    if (it->itype != ASN1_ITYPE_SEQUENCE && it->itype != ASN1_ITYPE_NDEF_SEQUENCE && it->itype != ASN1_ITYPE_CHOICE) {
        return nullptr;
    }
    return static_cast<const ASN1_AUX *>(it->funcs);
}

namespace {

// The cached encoding of a value whose item keeps one, else null.
ASN1_ENCODING *encoding_of(const ASN1_VALUE *const *pval, const ASN1_ITEM *it) noexcept {
    // Allows calls for a value that has not been allocated yet; the enc functions below then find
    // no cache and do nothing.
    if (pval == nullptr || *pval == nullptr) {
        return nullptr;
    }
    const ASN1_AUX *aux = aux_of(it);
    if (aux == nullptr || !(aux->flags & ASN1_AFLG_ENCODING)) {
        return nullptr;
    }
    // The cache is a member of the value itself, enc_offset bytes from its start. The const is
    // cast away so that the reading and writing functions can share this lookup.
    auto *base = reinterpret_cast<unsigned char *>(const_cast<ASN1_VALUE *>(*pval));
    return reinterpret_cast<ASN1_ENCODING *>(base + aux->enc_offset);
}

}  // namespace

// Returns the address of the field inside the structure, not the field's value, so callers can
// also store through it. *pval must point to an allocated structure.
ASN1_VALUE **kvrl_asn1_get_field_ptr(ASN1_VALUE **pval, const ASN1_TEMPLATE *tt) noexcept {
    return reinterpret_cast<ASN1_VALUE **>(reinterpret_cast<unsigned char *>(*pval) + tt->offset);
}

const ASN1_VALUE *const *kvrl_asn1_get_const_field_ptr(const ASN1_VALUE *const *pval,
                                                       const ASN1_TEMPLATE *tt) noexcept {
    return reinterpret_cast<const ASN1_VALUE *const *>(reinterpret_cast<const unsigned char *>(*pval) + tt->offset);
}

// For a CHOICE, utype is not a tag but the byte offset of the int that says which alternative is
// present. memcpy reads it without assumptions about alignment or aliasing.
int kvrl_asn1_get_choice_selector_const(const ASN1_VALUE *const *pval, const ASN1_ITEM *it) noexcept {
    int sel;
    std::memcpy(&sel, reinterpret_cast<const unsigned char *>(*pval) + it->utype, sizeof sel);
    return sel;
}

int kvrl_asn1_get_choice_selector(ASN1_VALUE **pval, const ASN1_ITEM *it) noexcept {
    return kvrl_asn1_get_choice_selector_const(pval, it);
}

// Returns the previous selector, so a caller can see which alternative was in place before.
int kvrl_asn1_set_choice_selector(ASN1_VALUE **pval, int value, const ASN1_ITEM *it) noexcept {
    unsigned char *p = reinterpret_cast<unsigned char *>(*pval) + it->utype;
    int old;
    std::memcpy(&old, p, sizeof old);
    std::memcpy(p, &value, sizeof value);
    return old;
}

const ASN1_ITEM *item_of(ASN1_ITEM_EXP *accessor) noexcept {
    return accessor == nullptr ? nullptr : handed::Items::in(kvrl::call_app(accessor));
}

const ASN1_ITEM *item_of(const ASN1_TEMPLATE *tt) noexcept { return item_of(tt->item); }

// Resolves a field whose type depends on another field of the same structure; val is that
// structure. Other templates come back unchanged, so callers can pass each template through here.
// The deciding field has to be filled in before the dependent one is resolved, or null_tt is
// chosen.
const ASN1_TEMPLATE *kvrl_asn1_do_adb(const ASN1_VALUE *val, const ASN1_TEMPLATE *tt, bool report) noexcept {
    if (!(tt->flags & ASN1_TFLG_ADB_MASK)) {
        return tt;
    }
    // Under the ADB bits the accessor hands out the ASN1_ADB record.
    const auto *adb = reinterpret_cast<const ASN1_ADB *>(item_of(tt));
    if (adb == nullptr) {
        return nullptr;
    }
    const ASN1_TEMPLATE *chosen = nullptr;
    const auto *sfld =
        reinterpret_cast<ASN1_VALUE *const *>(reinterpret_cast<const unsigned char *>(val) + adb->offset);
    if (*sfld == nullptr) {
        chosen = adb->null_tt;
    } else {
        // The deciding field is either an OBJECT IDENTIFIER, turned into its NID, or an INTEGER.
        // ASN1_INTEGER_get returns -1 for a number outside 32 bits, and that is then looked up
        // like any other selector.
        int selector = (tt->flags & ASN1_TFLG_ADB_OID)
                           ? OBJ_obj2nid(reinterpret_cast<const ASN1_OBJECT *>(*sfld))
                           : static_cast<int>(ASN1_INTEGER_get(reinterpret_cast<const ASN1_INTEGER *>(*sfld)));
        // The callback gets the selector by address and may replace it before the table search. A
        // refusal is raised even when report is false.
        if (adb->adb_cb != nullptr && kvrl::call_app(adb->adb_cb, &selector) == 0) {
            KVRL_RAISE(ERR_LIB_ASN1, ASN1_R_UNSUPPORTED_ANY_DEFINED_BY_TYPE);
            return nullptr;
        }
        // The default stands unless a row matches, and the first matching row wins. It may itself
        // be null, which means that no type fits.
        chosen = adb->default_tt;
        for (int i = 0; i < adb->tblcount; ++i) {
            if (adb->tbl[i].value == selector) {
                chosen = &adb->tbl[i].tt;
                break;
            }
        }
    }
    // Lets a caller probe for a missing type without leaving an error behind.
    if (chosen == nullptr && report) {
        KVRL_RAISE(ERR_LIB_ASN1, ASN1_R_UNSUPPORTED_ANY_DEFINED_BY_TYPE);
    }
    return chosen;
}

// op 0 sets up the count, 1 takes a reference and -1 drops one; the result is the new count, or -1
// on error. Items without a count return 0, the same as after the last drop, so on -1 a result of
// 0 means in both cases that the value can be freed.
int kvrl_asn1_do_lock(ASN1_VALUE **pval, int op, const ASN1_ITEM *it) noexcept {
    if (it->itype != ASN1_ITYPE_SEQUENCE && it->itype != ASN1_ITYPE_NDEF_SEQUENCE) {
        return 0;
    }
    const auto *aux = static_cast<const ASN1_AUX *>(it->funcs);
    if (aux == nullptr || !(aux->flags & ASN1_AFLG_REFCOUNT)) {
        return 0;
    }
    auto *base = reinterpret_cast<unsigned char *>(*pval);
    int *count = reinterpret_cast<int *>(base + aux->ref_offset);
    auto **lock = reinterpret_cast<CRYPTO_LOCK **>(base + aux->ref_lock);
    // The count is a plain int in the structure, made atomic for each access. While it is shared,
    // other code has to reach it through atomic_ref as well. The lock stored beside it is not
    // taken here.
    std::atomic_ref<int> ref(*count);
    switch (op) {
    case 0:
        // A new value starts with the one reference its creator holds. If the lock can't be made,
        // the count is already 1 and the lock pointer is null.
        ref.store(1);
        *lock = CRYPTO_lock_create();
        if (*lock == nullptr) {
            KVRL_RAISE(ERR_LIB_ASN1, ERR_R_CRYPTO_LIB);
            return -1;
        }
        return 1;
    case 1:
        return ref.fetch_add(1) + 1;
    case -1: {
        // fetch_sub returns the old value, so just one of several threads dropping references sees
        // 0 and destroys the lock.
        const int left = ref.fetch_sub(1) - 1;
        if (left == 0) {
            CRYPTO_lock_destroy(*lock);
            *lock = nullptr;
        }
        return left;
    }
    default:
        return -1;
    }
}

// For memory that holds no value yet: the old pointer is overwritten, not freed. On a value with a
// cached encoding this would leak it; kvrl_asn1_enc_free is the call for that.
void kvrl_asn1_enc_init(ASN1_VALUE **pval, const ASN1_ITEM *it) noexcept {
    if (ASN1_ENCODING *enc = encoding_of(pval, it)) {
        enc->enc = nullptr;
        enc->len = 0;
        enc->modified = 1;
    }
}

void kvrl_asn1_enc_free(ASN1_VALUE **pval, const ASN1_ITEM *it) noexcept {
    if (ASN1_ENCODING *enc = encoding_of(pval, it)) {
        KVRL_FREE(enc->enc);
        enc->enc = nullptr;
        enc->len = 0;
        // Marks the cache as unusable, so kvrl_asn1_enc_restore returns false and the value is
        // encoded from its fields.
        enc->modified = 1;
    }
}

// Keeps a copy of the encoding that a value was read from. An item without a cache counts as
// success, so callers need not ask first.
bool kvrl_asn1_enc_save(ASN1_VALUE **pval, const unsigned char *in, long len, const ASN1_ITEM *it) noexcept {
    ASN1_ENCODING *enc = encoding_of(pval, it);
    if (enc == nullptr) {
        return true;
    }
    // The old copy goes first, so a failure below leaves an empty cache marked modified instead of
    // a stale one. For the same reason, in must not point into the cached copy.
    KVRL_FREE(enc->enc);
    enc->enc = nullptr;
    enc->len = 0;
    enc->modified = 1;
    if (len <= 0 || len > INT32_MAX) {
        return false;
    }
    enc->enc = static_cast<unsigned char *>(KVRL_MALLOC(static_cast<size_t>(len)));
    if (enc->enc == nullptr) {
        return false;
    }
    std::memcpy(enc->enc, in, static_cast<size_t>(len));
    enc->len = static_cast<int32_t>(len);
    // Cleared last, once pointer and length are both valid, because kvrl_asn1_enc_restore relies
    // on this flag alone.
    enc->modified = 0;
    return true;
}

// Hands back the saved bytes exactly as they were. False means that the caller has to encode the
// fields. Code that changes a field must set modified, or the old bytes are written out again.
bool kvrl_asn1_enc_restore(int *len, unsigned char **out, const ASN1_VALUE *const *pval, const ASN1_ITEM *it) noexcept {
    const ASN1_ENCODING *enc = encoding_of(pval, it);
    if (enc == nullptr || enc->modified) {
        return false;
    }
    // A null out asks for the length alone. Otherwise *out needs room for enc->len bytes and is
    // moved past them.
    if (out != nullptr) {
        std::memcpy(*out, enc->enc, static_cast<size_t>(enc->len));
        *out += enc->len;
    }
    if (len != nullptr) {
        *len = enc->len;
    }
    return true;
}

// The flag decides which of the two callback members is used. A missing callback returns 1, the
// same as one that agrees, so callers test for 0 alone.
int asn1_aux_callback(const ASN1_AUX *aux, int op, ASN1_VALUE **pval, const ASN1_ITEM *it, void *arg) noexcept {
    if (aux == nullptr) {
        return 1;
    }
    if (aux->flags & ASN1_AFLG_CONST_CB) {
        if (aux->asn1_const_cb == nullptr) {
            return 1;
        }
        return kvrl::call_app(aux->asn1_const_cb, op, const_cast<const ASN1_VALUE **>(pval), it, arg);
    }
    if (aux->asn1_cb == nullptr) {
        return 1;
    }
    return kvrl::call_app(aux->asn1_cb, op, pval, it, arg);
}

// Unlike asn1_aux_callback, this ignores the const flag and looks at asn1_cb alone; an item
// without one returns 1.
int call_aux_cb(const ASN1_ITEM *it, int op, ASN1_VALUE **pval, void *arg) noexcept {
    const ASN1_AUX *aux = aux_of(it);
    if (aux == nullptr || aux->asn1_cb == nullptr) {
        return 1;
    }
    return kvrl::call_app(aux->asn1_cb, op, pval, it, arg);
}

// The same test as in call_aux_cb, for callers that need to know whether a 1 came from a real
// callback.
bool has_aux_callback(const ASN1_ITEM *it) noexcept {
    const ASN1_AUX *aux = it != nullptr ? aux_of(it) : nullptr;
    return aux != nullptr && aux->asn1_cb != nullptr;
}

}  // namespace kvrl::asn1

// The standard items by name.  The list holds every item of the library's
// types in a fixed order.
namespace {

// clang-format off
constexpr ASN1_ITEM_EXP *kStandardItems[] = {
    ACCESS_DESCRIPTION_it, ASIdOrRange_it, ASIdentifierChoice_it,
    ASIdentifiers_it, ASN1_ANY_it, ASN1_BIT_STRING_it,
    ASN1_BMPSTRING_it, ASN1_BOOLEAN_it, ASN1_ENUMERATED_it,
    ASN1_FBOOLEAN_it, ASN1_GENERALIZEDTIME_it,
    ASN1_GENERALSTRING_it, ASN1_IA5STRING_it,
    ASN1_INTEGER_it, ASN1_NULL_it, ASN1_OBJECT_it,
    ASN1_OCTET_STRING_NDEF_it, ASN1_OCTET_STRING_it,
    ASN1_PRINTABLESTRING_it, ASN1_PRINTABLE_it,
    ASN1_SEQUENCE_ANY_it, ASN1_SEQUENCE_it, ASN1_SET_ANY_it,
    ASN1_T61STRING_it, ASN1_TBOOLEAN_it, ASN1_TIME_it,
    ASN1_UNIVERSALSTRING_it, ASN1_UTCTIME_it,
    ASN1_UTF8STRING_it, ASN1_VISIBLESTRING_it, ASRange_it,
    AUTHORITY_INFO_ACCESS_it, AUTHORITY_KEYID_it,
    BASIC_CONSTRAINTS_it, BIGNUM_it, CBIGNUM_it,
    CERTIFICATEPOLICIES_it, CMS_ContentInfo_it, CMS_EnvelopedData_it,
    CMS_ReceiptRequest_it, CRL_DIST_POINTS_it, DHparams_it,
    DIRECTORYSTRING_it, DISPLAYTEXT_it, DIST_POINT_NAME_it,
    DIST_POINT_it, EDIPARTYNAME_it, EXTENDED_KEY_USAGE_it,
    GENERAL_NAMES_it, GENERAL_NAME_it, GENERAL_SUBTREE_it,
    IPAddressChoice_it, IPAddressFamily_it,
    IPAddressOrRange_it, IPAddressRange_it,
    ISSUING_DIST_POINT_it, NAME_CONSTRAINTS_it,
    NETSCAPE_CERT_SEQUENCE_it, NETSCAPE_SPKAC_it,
    NETSCAPE_SPKI_it, NOTICEREF_it, OCSP_BASICRESP_it,
    OCSP_CERTID_it, OCSP_CERTSTATUS_it, OCSP_CRLID_it, OCSP_ONEREQ_it,
    OCSP_REQINFO_it, OCSP_REQUEST_it, OCSP_RESPBYTES_it, OCSP_RESPDATA_it,
    OCSP_RESPID_it, OCSP_RESPONSE_it, OCSP_REVOKEDINFO_it, OCSP_SERVICELOC_it,
    OCSP_SIGNATURE_it, OCSP_SINGLERESP_it, OTHERNAME_it, PBE2PARAM_it,
    PBEPARAM_it, PBKDF2PARAM_it, PKCS12_AUTHSAFES_it, PKCS12_BAGS_it,
    PKCS12_MAC_DATA_it, PKCS12_SAFEBAGS_it, PKCS12_SAFEBAG_it, PKCS12_it,
    PKCS7_ATTR_SIGN_it, PKCS7_ATTR_VERIFY_it, PKCS7_DIGEST_it, PKCS7_ENCRYPT_it,
    PKCS7_ENC_CONTENT_it, PKCS7_ENVELOPE_it, PKCS7_ISSUER_AND_SERIAL_it,
    PKCS7_RECIP_INFO_it, PKCS7_SIGNED_it, PKCS7_SIGNER_INFO_it,
    PKCS7_SIGN_ENVELOPE_it, PKCS7_it, PKCS8_PRIV_KEY_INFO_it,
    PKEY_USAGE_PERIOD_it, POLICYINFO_it, POLICYQUALINFO_it,
    POLICY_CONSTRAINTS_it, POLICY_MAPPINGS_it,
    POLICY_MAPPING_it, PROXY_CERT_INFO_EXTENSION_it,
    PROXY_POLICY_it, SCRYPT_PARAMS_it, SXNETID_it, SXNET_it,
    ISSUER_SIGN_TOOL_it, USERNOTICE_it, X509_ACERT_it,
    X509_ALGORS_it, X509_ALGOR_it, X509_ATTRIBUTE_it,
    X509_CERT_AUX_it, X509_CINF_it, X509_CRL_INFO_it,
    X509_CRL_it, X509_EXTENSIONS_it, X509_EXTENSION_it,
    X509_NAME_ENTRY_it, X509_NAME_it, X509_PUBKEY_it,
    X509_REQ_INFO_it, X509_REQ_it, X509_REVOKED_it,
    X509_SIG_it, X509_VAL_it, X509_it, INT32_it, UINT32_it,
    ZINT32_it, ZUINT32_it, INT64_it, UINT64_it, ZINT64_it,
    ZUINT64_it,
};
// clang-format on
static_assert(std::size(kStandardItems) == 139, "the standard item list has 139 rows");

}  // namespace

extern "C" {

// Compares against the sname of each item, with case, in list order. An unknown name returns null
// without raising an error.
const ASN1_ITEM *ASN1_ITEM_lookup(const char *name) {
    if (name == nullptr) {
        return nullptr;
    }
    for (ASN1_ITEM_EXP *accessor : kStandardItems) {
        const ASN1_ITEM *it = accessor();
        if (std::strcmp(it->sname, name) == 0) {
            return it;
        }
    }
    return nullptr;
}

// Valid indexes are 0 to 138, and beyond them the result is null, so a caller can count up until
// null. A row inserted in the middle of the list would shift the index of those after it.
const ASN1_ITEM *ASN1_ITEM_get(size_t i) {
    if (i >= std::size(kStandardItems)) {
        return nullptr;
    }
    return kStandardItems[i]();
}

}  // extern "C"
