// General-info values (RFC 4210 section 5.3.19, RFC 9480 section 2): the
// generic ITAV and key-description attribute calls, the typed
// constructors and getters of the general messages, and the CRL status
// records of RFC 9480 section 2.1.
#include "internal/cmp.h"

#include <kovrel/asn1.h>
#include <kovrel/err.h>
#include <kovrel/objects.h>
#include <kovrel/x509.h>
#include <kovrel/x509v3.h>

#include "internal/err.h"
#include "internal/mem.h"
#include "internal/owned.h"

#include <climits>

namespace {

using Atav = KVRL_CMP_ATAV;

// The checks every typed get0 getter makes: both pointers given ("passed a
// null parameter") and the ITAV of the getter's type ("passed invalid
// argument").
bool typed(const KVRL_CMP_ITAV *itav, const void *out, int nid) noexcept {
    if (itav == nullptr || out == nullptr) {
        KVRL_RAISE(ERR_LIB_CMP, ERR_R_PASSED_NULL_PARAMETER);
        return false;
    }
    if (OBJ_obj2nid(itav->infoType) != nid) {
        KVRL_RAISE(ERR_LIB_CMP, ERR_R_PASSED_INVALID_ARGUMENT);
        return false;
    }
    return true;
}

// A new ITAV of the type owning the value (null: absent).
KVRL_CMP_ITAV *new_typed(int nid, void *value) noexcept {
    KVRL_CMP_ITAV *itav = KVRL_CMP_ITAV_create(OBJ_nid2obj(nid), nullptr);
    if (itav != nullptr) {
        itav->infoValue.ptr = static_cast<char *>(value);
    }
    return itav;
}

void free_crls(KOVREL_SK *crls) noexcept {
    KOVREL_sk_release_all(crls, [](void *p) { X509_CRL_free(static_cast<X509_CRL *>(p)); });
}

// A general-name list is allowed when present and, with only_dn, one
// directory name.
bool allowed(const GENERAL_NAMES *names, int only_dn) noexcept {
    if (names == nullptr) {
        return false;
    }
    if (only_dn == 0) {
        return true;
    }
    const auto *gn = static_cast<const GENERAL_NAME *>(KOVREL_sk_get(names, 0));
    return KOVREL_sk_count(names) == 1 && gn != nullptr && gn->type == GEN_DIRNAME;
}

// The issuer names of an authority key identifier when allowed, else the
// issuer name as one directory name (a new list either way), or null.
GENERAL_NAMES *issuer_names(const AUTHORITY_KEYID *akid, const X509_NAME *issuer, int only_dn) noexcept {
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
    if (names == nullptr || gn == nullptr || dn == nullptr) {
        GENERAL_NAME_free(gn);
        X509_NAME_free(dn);
        return nullptr;
    }
    GENERAL_NAME_set0_value(gn, GEN_DIRNAME, dn);
    if (KOVREL_sk_append(names.get(), gn) <= 0) {
        GENERAL_NAME_free(gn);
        return nullptr;
    }
    return names.release();
}

}  // namespace

extern "C" {

// ---- Generic access ------------------------------------------------------

KVRL_CMP_ITAV *KVRL_CMP_ITAV_create(ASN1_OBJECT *type, ASN1_TYPE *value) {
    if (type == nullptr) {
        return nullptr;
    }
    KVRL_CMP_ITAV *itav = KVRL_CMP_ITAV_new();
    if (itav != nullptr) {
        KVRL_CMP_ITAV_set0(itav, type, value);
    }
    return itav;
}

void KVRL_CMP_ITAV_set0(KVRL_CMP_ITAV *itav, ASN1_OBJECT *type, ASN1_TYPE *value) {
    if (itav != nullptr) {
        itav->infoType = type;
        itav->infoValue.other = value;
    }
}

ASN1_OBJECT *KVRL_CMP_ITAV_get0_type(const KVRL_CMP_ITAV *itav) { return itav != nullptr ? itav->infoType : nullptr; }

ASN1_TYPE *KVRL_CMP_ITAV_get0_value(const KVRL_CMP_ITAV *itav) {
    return itav != nullptr ? itav->infoValue.other : nullptr;
}

int KVRL_CMP_ITAV_push0_stack_item(KOVREL_SK **sk_p, KVRL_CMP_ITAV *itav) {
    if (sk_p == nullptr || itav == nullptr) {
        KVRL_RAISE(ERR_LIB_CMP, CMP_R_NULL_ARGUMENT);
        return 0;
    }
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

KVRL_CMP_ATAV *KVRL_CMP_ATAV_create(ASN1_OBJECT *type, ASN1_TYPE *value) {
    KVRL_CMP_ATAV *atav = KVRL_CRMF_ATTRIBUTETYPEANDVALUE_new();
    if (atav != nullptr) {
        KVRL_CMP_ATAV_set0(atav, type, value);
    }
    return atav;
}

void KVRL_CMP_ATAV_set0(KVRL_CMP_ATAV *atav, ASN1_OBJECT *type, ASN1_TYPE *value) {
    if (atav != nullptr) {
        atav->type = type;
        atav->value.other = value;
    }
}

ASN1_OBJECT *KVRL_CMP_ATAV_get0_type(const KVRL_CMP_ATAV *atav) { return atav != nullptr ? atav->type : nullptr; }

ASN1_TYPE *KVRL_CMP_ATAV_get0_value(const KVRL_CMP_ATAV *atav) { return atav != nullptr ? atav->value.other : nullptr; }

int KVRL_CMP_ATAV_push1(KVRL_CMP_ATAVS **sk_p, const KVRL_CMP_ATAV *atav) {
    if (sk_p == nullptr || atav == nullptr) {
        KVRL_RAISE(ERR_LIB_CMP, CMP_R_NULL_ARGUMENT);
        return 0;
    }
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
    return new_typed(NID_id_it_certProfile, certProfile);
}

int KVRL_CMP_ITAV_get0_certProfile(const KVRL_CMP_ITAV *itav, KOVREL_SK **out) {
    if (!typed(itav, out, NID_id_it_certProfile)) {
        return 0;
    }
    *out = itav->infoValue.certProfile;
    return 1;
}

KVRL_CMP_ITAV *KVRL_CMP_ITAV_new_caCerts(const KOVREL_SK *caCerts) {
    KOVREL_SK *copy = nullptr;
    if (KOVREL_sk_count(caCerts) > 0) {
        copy = KOVREL_sk_clone_deep(
            caCerts, [](const void *p) -> void * { return X509_dup(static_cast<const X509 *>(p)); },
            [](void *p) { X509_free(static_cast<X509 *>(p)); });
        if (copy == nullptr) {
            return nullptr;
        }
    }
    KVRL_CMP_ITAV *itav = new_typed(NID_id_it_caCerts, copy);
    if (itav == nullptr) {
        kvrl::cmp::free_certs(copy);
    }
    return itav;
}

int KVRL_CMP_ITAV_get0_caCerts(const KVRL_CMP_ITAV *itav, KOVREL_SK **out) {
    if (!typed(itav, out, NID_id_it_caCerts)) {
        return 0;
    }
    *out = KOVREL_sk_count(itav->infoValue.caCerts) > 0 ? itav->infoValue.caCerts : nullptr;
    return 1;
}

KVRL_CMP_ITAV *KVRL_CMP_ITAV_new_rootCaCert(const X509 *rootCaCert) {
    X509 *copy = nullptr;
    if (rootCaCert != nullptr && (copy = X509_dup(rootCaCert)) == nullptr) {
        return nullptr;
    }
    KVRL_CMP_ITAV *itav = new_typed(NID_id_it_rootCaCert, copy);
    if (itav == nullptr) {
        X509_free(copy);
    }
    return itav;
}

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
    if (newWithNew != nullptr) {
        if ((upd = KVRL_CMP_ROOTCAKEYUPDATE_new()) == nullptr) {
            return nullptr;
        }
        X509_free(upd->newWithNew);
        upd->newWithNew = X509_dup(newWithNew);
        upd->newWithOld = newWithOld != nullptr ? X509_dup(newWithOld) : nullptr;
        upd->oldWithNew = oldWithNew != nullptr ? X509_dup(oldWithNew) : nullptr;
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
    if (!typed(itav, newWithNew, NID_id_it_rootCaKeyUpdate)) {
        return 0;
    }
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
    if (certTemplate == nullptr && keySpec != nullptr) {
        KVRL_RAISE(ERR_LIB_CMP, ERR_R_PASSED_INVALID_ARGUMENT);
        return nullptr;
    }
    KVRL_CMP_CERTREQTEMPLATE *tmpl = nullptr;
    if (certTemplate != nullptr) {
        if ((tmpl = KVRL_CMP_CERTREQTEMPLATE_new()) == nullptr) {
            return nullptr;
        }
        KVRL_CRMF_CERTTEMPLATE_free(tmpl->certTemplate);
        tmpl->certTemplate = certTemplate;
        tmpl->keySpec = keySpec;
    }
    KVRL_CMP_ITAV *itav = new_typed(NID_id_it_certReqTemplate, tmpl);
    if (itav == nullptr && tmpl != nullptr) {
        // The caller keeps what it handed over when this fails.
        tmpl->certTemplate = nullptr;
        tmpl->keySpec = nullptr;
        KVRL_CMP_CERTREQTEMPLATE_free(tmpl);
    }
    return itav;
}

int KVRL_CMP_ITAV_get1_certReqTemplate(const KVRL_CMP_ITAV *itav, KVRL_CRMF_CERTTEMPLATE **certTemplate,
                                       KVRL_CMP_ATAVS **keySpec) {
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
    if (tmpl == nullptr) {
        return 1;
    }
    if ((*certTemplate = KVRL_CRMF_CERTTEMPLATE_dup(tmpl->certTemplate)) == nullptr) {
        return 0;
    }
    if (keySpec == nullptr || tmpl->keySpec == nullptr) {
        return 1;
    }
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
        if (nid != NID_id_regCtrl_algId && nid != NID_id_regCtrl_rsaKeyLen) {
            const char *name = OBJ_nid2ln(nid);
            if (name == nullptr) {
                name = OBJ_nid2sn(nid);
            }
            KVRL_RAISE_DATA(ERR_LIB_CMP, CMP_R_INVALID_KEYSPEC,
                            "keySpec with index %d in certReqTemplate has invalid type %s", i,
                            name != nullptr ? name : "<undef>");
            ok = false;
            break;
        }
        ok = KVRL_CMP_ATAV_push1(&list, atav) == 1;
    }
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
        if (copy == nullptr || (crls = KOVREL_sk_create()) == nullptr || KOVREL_sk_append(crls, copy) <= 0) {
            X509_CRL_free(copy);
            KOVREL_sk_release(crls);
            return nullptr;
        }
    }
    KVRL_CMP_ITAV *itav = new_typed(NID_id_it_crls, crls);
    if (itav == nullptr) {
        free_crls(crls);
    }
    return itav;
}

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
    KVRL_CMP_ATAV *atav = copy != nullptr ? KVRL_CMP_ATAV_create(OBJ_nid2obj(NID_id_regCtrl_algId), nullptr) : nullptr;
    if (atav == nullptr) {
        X509_ALGOR_free(copy);
        return nullptr;
    }
    atav->value.algId = copy;
    return atav;
}

KVRL_CMP_ATAV *KVRL_CMP_ATAV_new_rsaKeyLen(int len) {
    if (len <= 0) {
        KVRL_RAISE(ERR_LIB_CMP, ERR_R_PASSED_INVALID_ARGUMENT);
        return nullptr;
    }
    ASN1_INTEGER *n = ASN1_INTEGER_new();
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
    return atav != nullptr && OBJ_obj2nid(atav->type) == NID_id_regCtrl_algId ? atav->value.algId : nullptr;
}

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
    if (dpn == nullptr && issuer == nullptr) {
        KVRL_RAISE(ERR_LIB_CMP, ERR_R_PASSED_NULL_PARAMETER);
        return nullptr;
    }
    if (dpn != nullptr && issuer != nullptr) {
        KVRL_RAISE(ERR_LIB_CMP, ERR_R_PASSED_INVALID_ARGUMENT);
        return nullptr;
    }
    kvrl::Owned<KVRL_CMP_CRLSTATUS, KVRL_CMP_CRLSTATUS_free> st(KVRL_CMP_CRLSTATUS_new());
    if (st == nullptr) {
        return nullptr;
    }
    KVRL_CMP_CRLSOURCE *src = st->source;
    if (dpn != nullptr) {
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
    if (thisUpdate != nullptr && (st->thisUpdate = ASN1_STRING_dup(thisUpdate)) == nullptr) {
        return nullptr;
    }
    return st.release();
}

KVRL_CMP_CRLSTATUS *KVRL_CMP_CRLSTATUS_create(const X509_CRL *crl, const X509 *cert, int only_DN) {
    const ASN1_TIME *last = crl != nullptr ? X509_CRL_get0_lastUpdate(crl) : nullptr;
    DIST_POINT_NAME *name = nullptr;  // borrowed from the extension read
    GENERAL_NAMES *issuer = nullptr;  // a new list
    KOVREL_SK *crldps = nullptr;
    ISSUING_DIST_POINT *idp = nullptr;
    AUTHORITY_KEYID *akid = nullptr;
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
    if (kept != nullptr) {
        issuer = static_cast<GENERAL_NAMES *>(ASN1_item_dup(GENERAL_NAMES_it(), kept));
    }
    if (name == nullptr && issuer == nullptr && kept == nullptr) {
        if (cert != nullptr) {
            akid = static_cast<AUTHORITY_KEYID *>(X509_get_ext_d2i(cert, NID_authorityKeyIdentifier, nullptr, nullptr));
            issuer = issuer_names(akid, X509_get0_issuer(cert), only_DN);
            AUTHORITY_KEYID_free(akid);
            akid = nullptr;
        }
        if (issuer == nullptr && crl != nullptr) {
            akid =
                static_cast<AUTHORITY_KEYID *>(X509_CRL_get_ext_d2i(crl, NID_authorityKeyIdentifier, nullptr, nullptr));
            issuer = issuer_names(akid, X509_CRL_get0_issuer(crl), only_DN);
            AUTHORITY_KEYID_free(akid);
        }
    }
    KVRL_CMP_CRLSTATUS *st = nullptr;
    if (name != nullptr || issuer != nullptr) {
        st = KVRL_CMP_CRLSTATUS_new1(name, name != nullptr ? nullptr : issuer, last);
    }
    GENERAL_NAMES_free(issuer);
    CRL_DIST_POINTS_free(crldps);
    ISSUING_DIST_POINT_free(idp);
    return st;
}

int KVRL_CMP_CRLSTATUS_get0(const KVRL_CMP_CRLSTATUS *crlstatus, DIST_POINT_NAME **dpn, GENERAL_NAMES **issuer,
                            ASN1_TIME **thisUpdate) {
    if (crlstatus == nullptr || dpn == nullptr || issuer == nullptr) {
        KVRL_RAISE(ERR_LIB_CMP, CMP_R_NULL_ARGUMENT);
        return 0;
    }
    const KVRL_CMP_CRLSOURCE *src = crlstatus->source;
    if (src == nullptr || (src->type != 0 && src->type != 1)) {
        KVRL_RAISE(ERR_LIB_CMP, ERR_R_PASSED_INVALID_ARGUMENT);
        return 0;
    }
    *dpn = src->type == 0 ? src->value.dpn : nullptr;
    *issuer = src->type == 1 ? src->value.issuer : nullptr;
    if (thisUpdate != nullptr) {
        *thisUpdate = crlstatus->thisUpdate;
    }
    return 1;
}

}  // extern "C"
