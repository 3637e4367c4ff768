// The steps every template walker shares: field addresses, the CHOICE
// selector, ANY DEFINED BY, reference counts, the cached encoding, the aux
// callback, and the list of standard items that can be found by name.
#include "internal/asn1_item.h"

#include <kovrel/err.h>
#include <kovrel/dh.h>
#include <kovrel/objects.h>
#include <kovrel/pkcs7.h>
#include <kovrel/x509.h>
#include <kovrel/x509v3.h>

#include "internal/bridge.h"
#include "internal/err.h"
#include "internal/mem.h"

#include <atomic>
#include <cstring>

namespace kvrl::asn1 {

namespace {

const ASN1_AUX *aux_of(const ASN1_ITEM *it) noexcept {
    if (it->itype != ASN1_ITYPE_SEQUENCE && it->itype != ASN1_ITYPE_NDEF_SEQUENCE && it->itype != ASN1_ITYPE_CHOICE) {
        return nullptr;
    }
    return static_cast<const ASN1_AUX *>(it->funcs);
}

// The cached encoding of a value whose item keeps one, else null.
ASN1_ENCODING *encoding_of(const ASN1_VALUE *const *pval, const ASN1_ITEM *it) noexcept {
    if (pval == nullptr || *pval == nullptr) {
        return nullptr;
    }
    const ASN1_AUX *aux = aux_of(it);
    if (aux == nullptr || !(aux->flags & ASN1_AFLG_ENCODING)) {
        return nullptr;
    }
    auto *base = reinterpret_cast<unsigned char *>(const_cast<ASN1_VALUE *>(*pval));
    return reinterpret_cast<ASN1_ENCODING *>(base + aux->enc_offset);
}

}  // namespace

ASN1_VALUE **field_ptr(ASN1_VALUE **pval, const ASN1_TEMPLATE *tt) noexcept {
    return reinterpret_cast<ASN1_VALUE **>(reinterpret_cast<unsigned char *>(*pval) + tt->offset);
}

const ASN1_VALUE *const *const_field_ptr(const ASN1_VALUE *const *pval, const ASN1_TEMPLATE *tt) noexcept {
    return reinterpret_cast<const ASN1_VALUE *const *>(reinterpret_cast<const unsigned char *>(*pval) + tt->offset);
}

int get_choice_selector(const ASN1_VALUE *const *pval, const ASN1_ITEM *it) noexcept {
    int sel;
    std::memcpy(&sel, reinterpret_cast<const unsigned char *>(*pval) + it->utype, sizeof sel);
    return sel;
}

int set_choice_selector(ASN1_VALUE **pval, int value, const ASN1_ITEM *it) noexcept {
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

const ASN1_TEMPLATE *do_adb(const ASN1_VALUE *val, const ASN1_TEMPLATE *tt, bool report) noexcept {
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
        int selector = (tt->flags & ASN1_TFLG_ADB_OID)
                           ? OBJ_obj2nid(reinterpret_cast<const ASN1_OBJECT *>(*sfld))
                           : static_cast<int>(ASN1_INTEGER_get(reinterpret_cast<const ASN1_INTEGER *>(*sfld)));
        if (adb->adb_cb != nullptr && kvrl::call_app(adb->adb_cb, &selector) == 0) {
            KVRL_RAISE(ERR_LIB_ASN1, ASN1_R_UNSUPPORTED_ANY_DEFINED_BY_TYPE);
            return nullptr;
        }
        chosen = adb->default_tt;
        for (int i = 0; i < adb->tblcount; ++i) {
            if (adb->tbl[i].value == selector) {
                chosen = &adb->tbl[i].tt;
                break;
            }
        }
    }
    if (chosen == nullptr && report) {
        KVRL_RAISE(ERR_LIB_ASN1, ASN1_R_UNSUPPORTED_ANY_DEFINED_BY_TYPE);
    }
    return chosen;
}

int do_lock(ASN1_VALUE **pval, int op, const ASN1_ITEM *it) noexcept {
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
    std::atomic_ref<int> ref(*count);
    switch (op) {
    case 0:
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

void enc_init(ASN1_VALUE **pval, const ASN1_ITEM *it) noexcept {
    if (ASN1_ENCODING *enc = encoding_of(pval, it)) {
        enc->enc = nullptr;
        enc->len = 0;
        enc->modified = 1;
    }
}

void enc_free(ASN1_VALUE **pval, const ASN1_ITEM *it) noexcept {
    if (ASN1_ENCODING *enc = encoding_of(pval, it)) {
        KVRL_FREE(enc->enc);
        enc->enc = nullptr;
        enc->len = 0;
        enc->modified = 1;
    }
}

bool enc_save(ASN1_VALUE **pval, const unsigned char *in, long len, const ASN1_ITEM *it) noexcept {
    ASN1_ENCODING *enc = encoding_of(pval, it);
    if (enc == nullptr) {
        return true;
    }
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
    enc->modified = 0;
    return true;
}

bool enc_restore(int *len, unsigned char **out, const ASN1_VALUE *const *pval, const ASN1_ITEM *it) noexcept {
    const ASN1_ENCODING *enc = encoding_of(pval, it);
    if (enc == nullptr || enc->modified) {
        return false;
    }
    if (out != nullptr) {
        std::memcpy(*out, enc->enc, static_cast<size_t>(enc->len));
        *out += enc->len;
    }
    if (len != nullptr) {
        *len = enc->len;
    }
    return true;
}

int aux_callback(const ASN1_ITEM *it, int op, ASN1_VALUE **pval, void *arg, bool read_only) noexcept {
    const ASN1_AUX *aux = aux_of(it);
    if (aux == nullptr) {
        return 1;
    }
    if (read_only && (aux->flags & ASN1_AFLG_CONST_CB)) {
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

bool has_aux_callback(const ASN1_ITEM *it) noexcept {
    const ASN1_AUX *aux = it != nullptr ? aux_of(it) : nullptr;
    return aux != nullptr && aux->asn1_cb != nullptr;
}

}  // namespace kvrl::asn1

// The standard items by name.  The list holds every item of the library's
// types in a fixed order; rows whose types are not built yet hold no
// accessor and are not found.
namespace {

struct StandardItem {
    const char *name;
    ASN1_ITEM_EXP *accessor;
};

// clang-format off
constexpr StandardItem kStandardItems[] = {
    {"ACCESS_DESCRIPTION", ACCESS_DESCRIPTION_it}, {"ASIdOrRange", ASIdOrRange_it}, {"ASIdentifierChoice", ASIdentifierChoice_it},
    {"ASIdentifiers", ASIdentifiers_it}, {"ASN1_ANY", ASN1_ANY_it}, {"ASN1_BIT_STRING", ASN1_BIT_STRING_it},
    {"ASN1_BMPSTRING", ASN1_BMPSTRING_it}, {"ASN1_BOOLEAN", ASN1_BOOLEAN_it}, {"ASN1_ENUMERATED", ASN1_ENUMERATED_it},
    {"ASN1_FBOOLEAN", ASN1_FBOOLEAN_it}, {"ASN1_GENERALIZEDTIME", ASN1_GENERALIZEDTIME_it},
    {"ASN1_GENERALSTRING", ASN1_GENERALSTRING_it}, {"ASN1_IA5STRING", ASN1_IA5STRING_it},
    {"ASN1_INTEGER", ASN1_INTEGER_it}, {"ASN1_NULL", ASN1_NULL_it}, {"ASN1_OBJECT", ASN1_OBJECT_it},
    {"ASN1_OCTET_STRING_NDEF", ASN1_OCTET_STRING_NDEF_it}, {"ASN1_OCTET_STRING", ASN1_OCTET_STRING_it},
    {"ASN1_PRINTABLESTRING", ASN1_PRINTABLESTRING_it}, {"ASN1_PRINTABLE", ASN1_PRINTABLE_it},
    {"ASN1_SEQUENCE_ANY", ASN1_SEQUENCE_ANY_it}, {"ASN1_SEQUENCE", ASN1_SEQUENCE_it}, {"ASN1_SET_ANY", ASN1_SET_ANY_it},
    {"ASN1_T61STRING", ASN1_T61STRING_it}, {"ASN1_TBOOLEAN", ASN1_TBOOLEAN_it}, {"ASN1_TIME", ASN1_TIME_it},
    {"ASN1_UNIVERSALSTRING", ASN1_UNIVERSALSTRING_it}, {"ASN1_UTCTIME", ASN1_UTCTIME_it},
    {"ASN1_UTF8STRING", ASN1_UTF8STRING_it}, {"ASN1_VISIBLESTRING", ASN1_VISIBLESTRING_it}, {"ASRange", ASRange_it},
    {"AUTHORITY_INFO_ACCESS", AUTHORITY_INFO_ACCESS_it}, {"AUTHORITY_KEYID", AUTHORITY_KEYID_it},
    {"BASIC_CONSTRAINTS", BASIC_CONSTRAINTS_it}, {"BIGNUM", BIGNUM_it}, {"CBIGNUM", CBIGNUM_it},
    {"CERTIFICATEPOLICIES", CERTIFICATEPOLICIES_it}, {"CMS_ContentInfo", nullptr}, {"CMS_EnvelopedData", nullptr},
    {"CMS_ReceiptRequest", nullptr}, {"CRL_DIST_POINTS", CRL_DIST_POINTS_it}, {"DHparams", DHparams_it},
    {"DIRECTORYSTRING", DIRECTORYSTRING_it}, {"DISPLAYTEXT", DISPLAYTEXT_it}, {"DIST_POINT_NAME", DIST_POINT_NAME_it},
    {"DIST_POINT", DIST_POINT_it}, {"EDIPARTYNAME", EDIPARTYNAME_it}, {"EXTENDED_KEY_USAGE", EXTENDED_KEY_USAGE_it},
    {"GENERAL_NAMES", GENERAL_NAMES_it}, {"GENERAL_NAME", GENERAL_NAME_it}, {"GENERAL_SUBTREE", GENERAL_SUBTREE_it},
    {"IPAddressChoice", IPAddressChoice_it}, {"IPAddressFamily", IPAddressFamily_it},
    {"IPAddressOrRange", IPAddressOrRange_it}, {"IPAddressRange", IPAddressRange_it},
    {"ISSUING_DIST_POINT", ISSUING_DIST_POINT_it}, {"NAME_CONSTRAINTS", NAME_CONSTRAINTS_it},
    {"NETSCAPE_CERT_SEQUENCE", NETSCAPE_CERT_SEQUENCE_it}, {"NETSCAPE_SPKAC", NETSCAPE_SPKAC_it},
    {"NETSCAPE_SPKI", NETSCAPE_SPKI_it}, {"NOTICEREF", NOTICEREF_it}, {"OCSP_BASICRESP", nullptr},
    {"OCSP_CERTID", nullptr}, {"OCSP_CERTSTATUS", nullptr}, {"OCSP_CRLID", nullptr}, {"OCSP_ONEREQ", nullptr},
    {"OCSP_REQINFO", nullptr}, {"OCSP_REQUEST", nullptr}, {"OCSP_RESPBYTES", nullptr}, {"OCSP_RESPDATA", nullptr},
    {"OCSP_RESPID", nullptr}, {"OCSP_RESPONSE", nullptr}, {"OCSP_REVOKEDINFO", nullptr}, {"OCSP_SERVICELOC", nullptr},
    {"OCSP_SIGNATURE", nullptr}, {"OCSP_SINGLERESP", nullptr}, {"OTHERNAME", OTHERNAME_it}, {"PBE2PARAM", PBE2PARAM_it},
    {"PBEPARAM", PBEPARAM_it}, {"PBKDF2PARAM", PBKDF2PARAM_it}, {"PKCS12_AUTHSAFES", nullptr}, {"PKCS12_BAGS", nullptr},
    {"PKCS12_MAC_DATA", nullptr}, {"PKCS12_SAFEBAGS", nullptr}, {"PKCS12_SAFEBAG", nullptr}, {"PKCS12", nullptr},
    {"PKCS7_ATTR_SIGN", PKCS7_ATTR_SIGN_it}, {"PKCS7_ATTR_VERIFY", PKCS7_ATTR_VERIFY_it}, {"PKCS7_DIGEST", PKCS7_DIGEST_it}, {"PKCS7_ENCRYPT", PKCS7_ENCRYPT_it},
    {"PKCS7_ENC_CONTENT", PKCS7_ENC_CONTENT_it}, {"PKCS7_ENVELOPE", PKCS7_ENVELOPE_it}, {"PKCS7_ISSUER_AND_SERIAL", PKCS7_ISSUER_AND_SERIAL_it},
    {"PKCS7_RECIP_INFO", PKCS7_RECIP_INFO_it}, {"PKCS7_SIGNED", PKCS7_SIGNED_it}, {"PKCS7_SIGNER_INFO", PKCS7_SIGNER_INFO_it},
    {"PKCS7_SIGN_ENVELOPE", PKCS7_SIGN_ENVELOPE_it}, {"PKCS7", PKCS7_it}, {"PKCS8_PRIV_KEY_INFO", PKCS8_PRIV_KEY_INFO_it},
    {"PKEY_USAGE_PERIOD", PKEY_USAGE_PERIOD_it}, {"POLICYINFO", POLICYINFO_it}, {"POLICYQUALINFO", POLICYQUALINFO_it},
    {"POLICY_CONSTRAINTS", POLICY_CONSTRAINTS_it}, {"POLICY_MAPPINGS", POLICY_MAPPINGS_it},
    {"POLICY_MAPPING", POLICY_MAPPING_it}, {"PROXY_CERT_INFO_EXTENSION", PROXY_CERT_INFO_EXTENSION_it},
    {"PROXY_POLICY", PROXY_POLICY_it}, {"SCRYPT_PARAMS", SCRYPT_PARAMS_it}, {"SXNETID", nullptr}, {"SXNET", nullptr},
    {"ISSUER_SIGN_TOOL", nullptr}, {"USERNOTICE", USERNOTICE_it}, {"X509_ACERT", nullptr},
    {"X509_ALGORS", X509_ALGORS_it}, {"X509_ALGOR", X509_ALGOR_it}, {"X509_ATTRIBUTE", X509_ATTRIBUTE_it},
    {"X509_CERT_AUX", X509_CERT_AUX_it}, {"X509_CINF", X509_CINF_it}, {"X509_CRL_INFO", X509_CRL_INFO_it},
    {"X509_CRL", X509_CRL_it}, {"X509_EXTENSIONS", X509_EXTENSIONS_it}, {"X509_EXTENSION", X509_EXTENSION_it},
    {"X509_NAME_ENTRY", X509_NAME_ENTRY_it}, {"X509_NAME", X509_NAME_it}, {"X509_PUBKEY", X509_PUBKEY_it},
    {"X509_REQ_INFO", X509_REQ_INFO_it}, {"X509_REQ", X509_REQ_it}, {"X509_REVOKED", X509_REVOKED_it},
    {"X509_SIG", X509_SIG_it}, {"X509_VAL", X509_VAL_it}, {"X509", X509_it}, {"INT32", INT32_it}, {"UINT32", UINT32_it},
    {"ZINT32", ZINT32_it}, {"ZUINT32", ZUINT32_it}, {"INT64", INT64_it}, {"UINT64", UINT64_it}, {"ZINT64", ZINT64_it},
    {"ZUINT64", ZUINT64_it},
};
// clang-format on
static_assert(std::size(kStandardItems) == 139, "the standard item list has 139 rows");

}  // namespace

extern "C" {

const ASN1_ITEM *ASN1_ITEM_lookup(const char *name) {
    if (name == nullptr) {
        return nullptr;
    }
    for (const StandardItem &row : kStandardItems) {
        if (row.accessor != nullptr && std::strcmp(row.name, name) == 0) {
            return row.accessor();
        }
    }
    return nullptr;
}

const ASN1_ITEM *ASN1_ITEM_get(size_t i) {
    if (i >= std::size(kStandardItems) || kStandardItems[i].accessor == nullptr) {
        return nullptr;
    }
    return kStandardItems[i].accessor();
}

}  // extern "C"
