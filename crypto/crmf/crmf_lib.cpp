// Building and reading certificate request messages (RFC 4211 sections 5
// to 7): request ids, templates, controls and registration info,
// publication info, the central key generation test of RFC 9483 section
// 4.1.6, proof of possession (RFC 4211 section 4), and the decryption of
// encrypted values and centrally generated keys.
#include "internal/crmf.h"

#include <kovrel/asn1.h>
#include <kovrel/bio.h>
#include <kovrel/cms.h>
#include <kovrel/err.h>
#include <kovrel/evp.h>
#include <kovrel/objects.h>
#include <kovrel/pkey.h>
#include <kovrel/x509.h>
#include <kovrel/x509_vfy.h>
#include <kovrel/x509v3.h>

#include "internal/cmp.h"
#include "internal/cms.h"
#include "internal/err.h"
#include "internal/evp_pkey.h"
#include "internal/mem.h"
#include "internal/owned.h"
#include "internal/x509_cert.h"

#include <cstring>
#include <vector>

namespace {

using Atav = KVRL_CRMF_ATTRIBUTETYPEANDVALUE;

// Appends to the list in *slot, making it first; a list made here goes
// again when the append fails.
bool push_new(KOVREL_SK **slot, void *item) noexcept {
    // made remembers whether the list was created by this call. Only such a list may be released
    // on failure; one that was there before can still hold earlier items.
    const bool made = *slot == nullptr;
    if (made && (*slot = KOVREL_sk_create()) == nullptr) {
        return false;
    }
    if (KOVREL_sk_append(*slot, item) > 0) {
        return true;
    }
    if (made) {
        // The list is empty here, so only the list itself goes. item is not freed: on false it
        // still belongs to the caller, which set1_attribute relies on when it frees its attribute.
        KOVREL_sk_release(*slot);
        *slot = nullptr;
    }
    return false;
}

// The template of a request, raising "null argument" under this name.
KVRL_CRMF_CERTTEMPLATE *tmpl_of(KVRL_CRMF_MSG *crm, const char *func) noexcept {
    // The getter raises its own error for a null message or certReq; the one added here carries
    // the caller's name and also covers a request whose certTemplate is missing.
    KVRL_CRMF_CERTTEMPLATE *t = KVRL_CRMF_MSG_get0_tmpl(crm);
    if (t == nullptr) {
        kvrl_err_raise(ERR_LIB_CRMF, CRMF_R_NULL_ARGUMENT, __FILE__, __LINE__, func, nullptr);
    }
    return t;
}

// The kinds of value a control or registration info carries.
enum class Kind { Utf8, PubInfo, CertId, PublicKey, CertReq };

// Copies with the dup function of the type that kind names, so the attribute owns its value
// independently of the caller's. v must really be of that type, as the casts are unchecked; null
// means the copy failed or the kind is unknown.
void *copy_value(Kind kind, const void *v) noexcept {
    switch (kind) {
    case Kind::Utf8:
        return ASN1_STRING_dup(static_cast<const ASN1_STRING *>(v));
    case Kind::PubInfo:
        return KVRL_CRMF_PKIPUBLICATIONINFO_dup(static_cast<const KVRL_CRMF_PKIPUBLICATIONINFO *>(v));
    case Kind::CertId:
        return KVRL_CRMF_CERTID_dup(static_cast<const KVRL_CRMF_CERTID *>(v));
    case Kind::PublicKey:
        return X509_PUBKEY_dup(static_cast<const X509_PUBKEY *>(v));
    case Kind::CertReq:
        return KVRL_CRMF_CERTREQUEST_dup(static_cast<const KVRL_CRMF_CERTREQUEST *>(v));
    default:
        return nullptr;
    }
}

// A new attribute of the type holding a copy of the value, appended to the
// controls (regInfo false) or the registration info.
int set1_attribute(KVRL_CRMF_MSG *crm, int nid, Kind kind, const void *value, bool reg_info) noexcept {
    if (crm == nullptr || value == nullptr) {
        return 0;
    }
    Atav *atav = KVRL_CRMF_ATTRIBUTETYPEANDVALUE_new();
    if (atav == nullptr) {
        return 0;
    }
    ASN1_OBJECT_free(atav->type);
    atav->type = OBJ_nid2obj(nid);
    // Whatever the kind, the pointer is stored through the union member other. get0_attribute
    // reads it through the same member and the public getters cast it back, so nid and kind have
    // to agree between each setter and its getter.
    atav->value.other = static_cast<ASN1_TYPE *>(copy_value(kind, value));
    // The push comes last in the condition, so an attribute lacking its type or value never
    // reaches a list. Once the push succeeds the list owns atav; otherwise it is still held here
    // and is freed below.
    if (atav->type == nullptr || atav->value.other == nullptr ||
        (reg_info ? KVRL_CRMF_MSG_push0_regInfo(crm, atav) : KVRL_CRMF_MSG_push0_regCtrl(crm, atav)) == 0) {
        KVRL_CRMF_ATTRIBUTETYPEANDVALUE_free(atav);
        return 0;
    }
    return 1;
}

// The value of the first attribute of the type in the list.
void *get0_attribute(const KOVREL_SK *list, int nid) noexcept {
    // The first match wins and the setters append, so setting a control twice keeps both and
    // returns the older: after token A and then token B, the getter gives A. A missing type ends
    // in null with no error raised.
    for (int i = 0; i < KOVREL_sk_count(list); ++i) {
        const auto *atav = static_cast<const Atav *>(KOVREL_sk_get(list, i));
        if (atav != nullptr && OBJ_obj2nid(atav->type) == nid) {
            return atav->value.other;
        }
    }
    return nullptr;
}

const KOVREL_SK *controls_of(const KVRL_CRMF_MSG *crm) noexcept {
    return crm != nullptr && crm->certReq != nullptr ? crm->certReq->controls : nullptr;
}

const KOVREL_SK *reg_info_of(const KVRL_CRMF_MSG *crm) noexcept {
    return crm != nullptr && crm->certReq != nullptr ? crm->regInfo : nullptr;
}

// The signature proof: a POPOSigningKey over the DER of the CertRequest
// (no poposkInput is made: the template carries subject and key).
KVRL_CRMF_POPOSIGNINGKEY *signing_key_popo(KVRL_CRMF_MSG *crm, EVP_PKEY *pkey, const EVP_MD *digest,
                                           KVRL_LIB_CTX *libctx, const char *propq) noexcept {
    if (crm->certReq == nullptr || pkey == nullptr) {
        KVRL_RAISE(ERR_LIB_CRMF, CRMF_R_NULL_ARGUMENT);
        return nullptr;
    }
    // The key-match check tells a missing template key and a mismatch apart
    // with its own errors.
    const KVRL_CRMF_CERTTEMPLATE *t = crm->certReq->certTemplate;
    EVP_PKEY *pub = t != nullptr && t->publicKey != nullptr ? X509_PUBKEY_get0(t->publicKey) : nullptr;
    // The private key must belong to the template's public key, or the proof would vouch for a key
    // other than the one requested. The template's key therefore has to be filled in before the
    // proof is made.
    if (kvrl_x509_check_private_key(pub, pkey) == 0) {
        return nullptr;
    }
    // Keys that sign their message whole (EdDSA, ML-DSA) take no digest.
    char mdname[80] = "";
    // The digest name "UNDEF" marks such a key, and the caller's digest is then dropped: an
    // Ed25519 key passed with SHA-256 signs with a null digest. For other keys the digest goes on
    // as given.
    if (EVP_PKEY_get_default_md_name(pkey, mdname, sizeof mdname) > 0 && std::strcmp(mdname, "UNDEF") == 0) {
        digest = nullptr;
    }
    KVRL_CRMF_POPOSIGNINGKEY *ps = KVRL_CRMF_POPOSIGNINGKEY_new();
    if (ps == nullptr) {
        return nullptr;
    }
    // Signs the CertRequest as it stands and fills in both the algorithm and the signature. Later
    // changes to the request id, template or controls would make the proof fail, so they must come
    // first; regInfo lies outside certReq and is not covered.
    if (ASN1_item_sign_ex(KVRL_CRMF_CERTREQUEST_it(), ps->algorithmIdentifier, nullptr, ps->signature, crm->certReq,
                          nullptr, pkey, digest, libctx, propq) <= 0) {
        KVRL_RAISE(ERR_LIB_CRMF, CRMF_R_ERROR_SIGNING_POPO);
        KVRL_CRMF_POPOSIGNINGKEY_free(ps);
        return nullptr;
    }
    return ps;
}

}  // namespace

extern "C" {

// ---- Request id and template -------------------------------------------

KVRL_CRMF_CERTTEMPLATE *KVRL_CRMF_MSG_get0_tmpl(const KVRL_CRMF_MSG *crm) {
    if (crm == nullptr || crm->certReq == nullptr) {
        KVRL_RAISE(ERR_LIB_CRMF, CRMF_R_NULL_ARGUMENT);
        return nullptr;
    }
    return crm->certReq->certTemplate;
}

int KVRL_CRMF_MSG_set_certReqId(KVRL_CRMF_MSG *crm, int rid) {
    if (crm == nullptr || crm->certReq == nullptr) {
        KVRL_RAISE(ERR_LIB_CRMF, CRMF_R_NULL_ARGUMENT);
        return 0;
    }
    return ASN1_INTEGER_set(crm->certReq->certReqId, rid);
}

int KVRL_CRMF_MSG_get_certReqId(const KVRL_CRMF_MSG *crm) {
    if (crm == nullptr || crm->certReq == nullptr) {
        KVRL_RAISE(ERR_LIB_CRMF, CRMF_R_NULL_ARGUMENT);
        return -1;
    }
    const int rid = kvrl_cmp_asn1_get_int(crm->certReq->certReqId);
    // A failed conversion is mapped to -1, the same value as for a null message, so a stored id of
    // -1 cannot be told from a failure by the result alone.
    return rid == KVRL_CMP_GET_INT_FAILED ? -1 : rid;
}

int KVRL_CRMF_CERTTEMPLATE_fill(KVRL_CRMF_CERTTEMPLATE *tmpl, EVP_PKEY *pubkey, const X509_NAME *subject,
                                const X509_NAME *issuer, const ASN1_INTEGER *serial) {
    if (tmpl == nullptr) {
        KVRL_RAISE(ERR_LIB_CRMF, CRMF_R_NULL_ARGUMENT);
        return 0;
    }
    // Each null argument leaves its field as it was. Fields are set one after another with no
    // rollback: if copying serial fails, a new subject and issuer have already been stored.
    if (subject != nullptr && X509_NAME_set_dup(&tmpl->subject, subject) == 0) {
        return 0;
    }
    if (issuer != nullptr && X509_NAME_set_dup(&tmpl->issuer, issuer) == 0) {
        return 0;
    }
    if (serial != nullptr) {
        // The copy is made before the old serial is freed, so a failed copy leaves the template
        // with its old one.
        ASN1_INTEGER *copy = ASN1_INTEGER_dup(serial);
        if (copy == nullptr) {
            return 0;
        }
        ASN1_INTEGER_free(tmpl->serialNumber);
        tmpl->serialNumber = copy;
    }
    if (pubkey != nullptr && X509_PUBKEY_set(&tmpl->publicKey, pubkey) == 0) {
        return 0;
    }
    return 1;
}

int KVRL_CRMF_MSG_set0_validity(KVRL_CRMF_MSG *crm, ASN1_TIME *notBefore, ASN1_TIME *notAfter) {
    KVRL_CRMF_CERTTEMPLATE *t = tmpl_of(crm, __func__);
    if (t == nullptr) {
        return 0;
    }
    KVRL_CRMF_OPTIONALVALIDITY *v = KVRL_CRMF_OPTIONALVALIDITY_new();
    if (v == nullptr) {
        return 0;
    }
    // Both times are taken over, not copied, and only from here on: on each return of 0 above they
    // still belong to the caller. Either may be null, which leaves that bound out.
    v->notBefore = notBefore;
    v->notAfter = notAfter;
    KVRL_CRMF_OPTIONALVALIDITY_free(t->validity);
    t->validity = v;
    return 1;
}

int KVRL_CRMF_MSG_set0_extensions(KVRL_CRMF_MSG *crm, KOVREL_SK *exts) {
    KVRL_CRMF_CERTTEMPLATE *t = tmpl_of(crm, __func__);
    if (t == nullptr) {
        return 0;
    }
    // An empty list is no extensions: SEQUENCE SIZE (1..MAX).
    if (exts != nullptr && KOVREL_sk_count(exts) == 0) {
        // The list is taken over even when it is empty, so it is released here and the caller must
        // not use it afterwards. The template then gets null, the same as for a null exts.
        KOVREL_sk_release(exts);
        exts = nullptr;
    }
    // The old list is freed with its extensions before the new one is stored, so exts must not be
    // the list the template already holds, such as one from
    // KVRL_CRMF_CERTTEMPLATE_get0_extensions.
    KOVREL_sk_release_all(t->extensions, [](void *p) { X509_EXTENSION_free(static_cast<X509_EXTENSION *>(p)); });
    t->extensions = exts;
    return 1;
}

int KVRL_CRMF_MSG_push0_extension(KVRL_CRMF_MSG *crm, X509_EXTENSION *ext) {
    KVRL_CRMF_CERTTEMPLATE *t = tmpl_of(crm, __func__);
    if (t == nullptr) {
        return 0;
    }
    if (ext == nullptr) {
        KVRL_RAISE(ERR_LIB_CRMF, CRMF_R_NULL_ARGUMENT);
        return 0;
    }
    // On 1 the template owns ext; on 0 it stays with the caller. No check is made for an extension
    // of the same type already in the list.
    return push_new(&t->extensions, ext) ? 1 : 0;
}

// This and the template getters below lend pointers that stay the template's, so the caller must
// not free them. Null stands for a null template as well as an absent field, and no error is
// raised.
X509_PUBKEY *KVRL_CRMF_CERTTEMPLATE_get0_publicKey(const KVRL_CRMF_CERTTEMPLATE *tmpl) {
    return tmpl != nullptr ? tmpl->publicKey : nullptr;
}
const ASN1_INTEGER *KVRL_CRMF_CERTTEMPLATE_get0_serialNumber(const KVRL_CRMF_CERTTEMPLATE *tmpl) {
    return tmpl != nullptr ? tmpl->serialNumber : nullptr;
}
const X509_NAME *KVRL_CRMF_CERTTEMPLATE_get0_subject(const KVRL_CRMF_CERTTEMPLATE *tmpl) {
    return tmpl != nullptr ? tmpl->subject : nullptr;
}
const X509_NAME *KVRL_CRMF_CERTTEMPLATE_get0_issuer(const KVRL_CRMF_CERTTEMPLATE *tmpl) {
    return tmpl != nullptr ? tmpl->issuer : nullptr;
}
KOVREL_SK *KVRL_CRMF_CERTTEMPLATE_get0_extensions(const KVRL_CRMF_CERTTEMPLATE *tmpl) {
    return tmpl != nullptr ? tmpl->extensions : nullptr;
}

const X509_NAME *KVRL_CRMF_CERTID_get0_issuer(const KVRL_CRMF_CERTID *cid) {
    // The issuer is a GeneralName, and d.directoryName is valid only for GEN_DIRNAME. Another
    // form, such as a DNS name, gives null just as a missing issuer does.
    return cid != nullptr && cid->issuer != nullptr && cid->issuer->type == GEN_DIRNAME ? cid->issuer->d.directoryName
                                                                                        : nullptr;
}
const ASN1_INTEGER *KVRL_CRMF_CERTID_get0_serialNumber(const KVRL_CRMF_CERTID *cid) {
    return cid != nullptr ? cid->serialNumber : nullptr;
}

KVRL_CRMF_CERTID *KVRL_CRMF_CERTID_gen(const X509_NAME *issuer, const ASN1_INTEGER *serial) {
    if (issuer == nullptr || serial == nullptr) {
        KVRL_RAISE(ERR_LIB_CRMF, CRMF_R_NULL_ARGUMENT);
        return nullptr;
    }
    KVRL_CRMF_CERTID *cid = KVRL_CRMF_CERTID_new();
    if (cid == nullptr) {
        return nullptr;
    }
    X509_NAME *name = X509_NAME_dup(issuer);
    ASN1_INTEGER *sn = ASN1_INTEGER_dup(serial);
    // Both copies are made before cid is changed, so one failure path can free all three: name and
    // sn do not belong to cid yet.
    if (name == nullptr || sn == nullptr) {
        X509_NAME_free(name);
        ASN1_INTEGER_free(sn);
        KVRL_CRMF_CERTID_free(cid);
        return nullptr;
    }
    GENERAL_NAME_set0_value(cid->issuer, GEN_DIRNAME, name);
    ASN1_INTEGER_free(cid->serialNumber);
    cid->serialNumber = sn;
    return cid;
}

// ---- Controls and registration info -------------------------------------

int KVRL_CRMF_MSG_push0_regCtrl(KVRL_CRMF_MSG *crm, KVRL_CRMF_ATTRIBUTETYPEANDVALUE *ctrl) {
    if (crm == nullptr || crm->certReq == nullptr || ctrl == nullptr) {
        KVRL_RAISE(ERR_LIB_CRMF, CRMF_R_NULL_ARGUMENT);
        return 0;
    }
    // Controls are part of certReq, so one added after a signature proof over the CertRequest
    // makes that proof fail. On 0, ctrl is still the caller's.
    return push_new(&crm->certReq->controls, ctrl) ? 1 : 0;
}

int KVRL_CRMF_MSG_push0_regInfo(KVRL_CRMF_MSG *crm, KVRL_CRMF_ATTRIBUTETYPEANDVALUE *ri) {
    if (crm == nullptr || ri == nullptr) {
        KVRL_RAISE(ERR_LIB_CRMF, CRMF_R_NULL_ARGUMENT);
        return 0;
    }
    // Unlike a control, this is stored on the message, outside the signed CertRequest, and certReq
    // may be missing when it is added.
    return push_new(&crm->regInfo, ri) ? 1 : 0;
}

// This and the set1 functions below store a copy, so the caller keeps its argument. For a null
// message or value they return 0 without raising an error.
int KVRL_CRMF_MSG_set1_regCtrl_regToken(KVRL_CRMF_MSG *crm, const ASN1_UTF8STRING *tok) {
    return set1_attribute(crm, NID_id_regCtrl_regToken, Kind::Utf8, tok, false);
}
int KVRL_CRMF_MSG_set1_regCtrl_authenticator(KVRL_CRMF_MSG *crm, const ASN1_UTF8STRING *auth) {
    return set1_attribute(crm, NID_id_regCtrl_authenticator, Kind::Utf8, auth, false);
}
int KVRL_CRMF_MSG_set1_regCtrl_pkiPublicationInfo(KVRL_CRMF_MSG *crm, const KVRL_CRMF_PKIPUBLICATIONINFO *pi) {
    return set1_attribute(crm, NID_id_regCtrl_pkiPublicationInfo, Kind::PubInfo, pi, false);
}
// Kind::CertId makes the stored value a KVRL_CRMF_CERTID, the type
// KVRL_CRMF_MSG_get0_regCtrl_oldCertID casts to. Changing one side alone would make the getter
// misread the value.
int KVRL_CRMF_MSG_set1_regCtrl_oldCertID(KVRL_CRMF_MSG *crm, const KVRL_CRMF_CERTID *cid) {
    return set1_attribute(crm, NID_id_regCtrl_oldCertID, Kind::CertId, cid, false);
}
int KVRL_CRMF_MSG_set1_regCtrl_protocolEncrKey(KVRL_CRMF_MSG *crm, const X509_PUBKEY *pubkey) {
    return set1_attribute(crm, NID_id_regCtrl_protocolEncrKey, Kind::PublicKey, pubkey, false);
}
int KVRL_CRMF_MSG_set1_regInfo_utf8Pairs(KVRL_CRMF_MSG *crm, const ASN1_UTF8STRING *utf8pairs) {
    return set1_attribute(crm, NID_id_regInfo_utf8Pairs, Kind::Utf8, utf8pairs, true);
}
int KVRL_CRMF_MSG_set1_regInfo_certReq(KVRL_CRMF_MSG *crm, const KVRL_CRMF_CERTREQUEST *cr) {
    return set1_attribute(crm, NID_id_regInfo_certReq, Kind::CertReq, cr, true);
}

// This and the getters below lend a pointer into the message: it must not be freed and is valid no
// longer than the message. Null stands for a missing message as well as an absent attribute.
ASN1_UTF8STRING *KVRL_CRMF_MSG_get0_regCtrl_regToken(const KVRL_CRMF_MSG *crm) {
    return static_cast<ASN1_UTF8STRING *>(get0_attribute(controls_of(crm), NID_id_regCtrl_regToken));
}
ASN1_UTF8STRING *KVRL_CRMF_MSG_get0_regCtrl_authenticator(const KVRL_CRMF_MSG *crm) {
    return static_cast<ASN1_UTF8STRING *>(get0_attribute(controls_of(crm), NID_id_regCtrl_authenticator));
}
KVRL_CRMF_PKIPUBLICATIONINFO *KVRL_CRMF_MSG_get0_regCtrl_pkiPublicationInfo(const KVRL_CRMF_MSG *crm) {
    return static_cast<KVRL_CRMF_PKIPUBLICATIONINFO *>(
        get0_attribute(controls_of(crm), NID_id_regCtrl_pkiPublicationInfo));
}
KVRL_CRMF_CERTID *KVRL_CRMF_MSG_get0_regCtrl_oldCertID(const KVRL_CRMF_MSG *crm) {
    return static_cast<KVRL_CRMF_CERTID *>(get0_attribute(controls_of(crm), NID_id_regCtrl_oldCertID));
}
X509_PUBKEY *KVRL_CRMF_MSG_get0_regCtrl_protocolEncrKey(const KVRL_CRMF_MSG *crm) {
    return static_cast<X509_PUBKEY *>(get0_attribute(controls_of(crm), NID_id_regCtrl_protocolEncrKey));
}
ASN1_UTF8STRING *KVRL_CRMF_MSG_get0_regInfo_utf8Pairs(const KVRL_CRMF_MSG *crm) {
    return static_cast<ASN1_UTF8STRING *>(get0_attribute(reg_info_of(crm), NID_id_regInfo_utf8Pairs));
}
KVRL_CRMF_CERTREQUEST *KVRL_CRMF_MSG_get0_regInfo_certReq(const KVRL_CRMF_MSG *crm) {
    return static_cast<KVRL_CRMF_CERTREQUEST *>(get0_attribute(reg_info_of(crm), NID_id_regInfo_certReq));
}

// ---- Publication information ------------------------------------------

int KVRL_CRMF_MSG_set_PKIPublicationInfo_action(KVRL_CRMF_PKIPUBLICATIONINFO *pi, int action) {
    if (pi == nullptr || action < KVRL_CRMF_PUB_ACTION_DONTPUBLISH || action > KVRL_CRMF_PUB_ACTION_PLEASEPUBLISH) {
        KVRL_RAISE(ERR_LIB_CRMF, ERR_R_PASSED_INVALID_ARGUMENT);
        return 0;
    }
    return ASN1_INTEGER_set(pi->action, action);
}

int KVRL_CRMF_MSG_set0_SinglePubInfo(KVRL_CRMF_SINGLEPUBINFO *spi, int method, GENERAL_NAME *nm) {
    if (spi == nullptr || method < KVRL_CRMF_PUB_METHOD_DONTCARE || method > KVRL_CRMF_PUB_METHOD_LDAP) {
        KVRL_RAISE(ERR_LIB_CRMF, ERR_R_PASSED_INVALID_ARGUMENT);
        return 0;
    }
    // The method is set first because that can fail: on 0 the old location is still in place and
    // nm stays with the caller. On 1 nm has been taken over, and a null nm clears the location.
    if (ASN1_INTEGER_set(spi->pubMethod, method) == 0) {
        return 0;
    }
    GENERAL_NAME_free(spi->pubLocation);
    spi->pubLocation = nm;
    return 1;
}

int KVRL_CRMF_MSG_PKIPublicationInfo_push0_SinglePubInfo(KVRL_CRMF_PKIPUBLICATIONINFO *pi,
                                                         KVRL_CRMF_SINGLEPUBINFO *spi) {
    if (pi == nullptr || spi == nullptr) {
        KVRL_RAISE(ERR_LIB_CRMF, CRMF_R_NULL_ARGUMENT);
        return 0;
    }
    return push_new(&pi->pubInfos, spi) ? 1 : 0;
}

// ---- Central key generation --------------------------------------------

int KVRL_CRMF_MSG_centralkeygen_requested(const KVRL_CRMF_MSG *crm, const X509_REQ *p10cr) {
    const X509_PUBKEY *pub = nullptr;
    if (crm != nullptr) {
        const KVRL_CRMF_CERTTEMPLATE *t = KVRL_CRMF_MSG_get0_tmpl(crm);
        pub = t != nullptr ? t->publicKey : nullptr;
    } else if (p10cr != nullptr) {
        pub = X509_REQ_get0_key(p10cr);
    } else {
        KVRL_RAISE(ERR_LIB_CRMF, CRMF_R_NULL_ARGUMENT);
        return KVRL_CRMF_CENTRALKEYGEN_NULL_ARGUMENT;
    }
    // RFC 9483 section 4.1.6: an absent key, or a key whose bit string is
    // empty, asks the CA to generate the key pair.
    const unsigned char *bits = nullptr;
    int bitlen = 0;
    if (pub != nullptr) {
        (void)X509_PUBKEY_get0_components(nullptr, &bits, &bitlen, nullptr, pub);
    }
    const bool central = pub == nullptr || bitlen == 0;
    // With central generation there is no key to prove possession of, so popo must be absent; with
    // a key it must be present. One comparison catches both mismatches: central with a popo is
    // true == true, a key without one is false == false. A PKCS #10 request skips this check.
    if (crm != nullptr && central == (crm->popo != nullptr)) {
        KVRL_RAISE(ERR_LIB_CRMF, CRMF_R_POPO_INCONSISTENT_CENTRAL_KEYGEN);
        return KVRL_CRMF_CENTRALKEYGEN_INCONSISTENT;
    }
    return central ? KVRL_CRMF_CENTRALKEYGEN_YES : KVRL_CRMF_CENTRALKEYGEN_NO;
}

// ---- Proof of possession -----------------------------------------------

int KVRL_CRMF_MSG_create_popo(int meth, KVRL_CRMF_MSG *crm, EVP_PKEY *pkey, const EVP_MD *digest, KVRL_LIB_CTX *libctx,
                              const char *propq) {
    if (crm == nullptr || (meth == KVRL_CRMF_POPO_SIGNATURE && pkey == nullptr)) {
        KVRL_RAISE(ERR_LIB_CRMF, CRMF_R_NULL_ARGUMENT);
        return 0;
    }
    // Removes any earlier proof, which a request for central key generation needs in order to pass
    // KVRL_CRMF_MSG_centralkeygen_requested.
    if (meth == KVRL_CRMF_POPO_NONE) {
        KVRL_CRMF_POPO_free(crm->popo);
        crm->popo = nullptr;
        return 1;
    }
    // The new proof is built apart from the message, so a failure leaves the old crm->popo as it
    // was.
    KVRL_CRMF_POPO *pp = KVRL_CRMF_POPO_new();
    if (pp == nullptr) {
        return 0;
    }
    // Set before the value, because the type says which union member the free function has to
    // release when a later step fails.
    pp->type = meth;
    bool ok = false;
    switch (meth) {
    case KVRL_CRMF_POPO_RAVERIFIED:
        ok = (pp->value.raVerified = ASN1_NULL_new()) != nullptr;
        break;
    case KVRL_CRMF_POPO_SIGNATURE:
        ok = (pp->value.signature = signing_key_popo(crm, pkey, digest, libctx, propq)) != nullptr;
        break;
    case KVRL_CRMF_POPO_KEYENC: {
        // subsequentMessage encrCert (0): the certificate comes back
        // encrypted, and decrypting it proves possession.
        KVRL_CRMF_POPOPRIVKEY *pk = KVRL_CRMF_POPOPRIVKEY_new();
        if (pk != nullptr) {
            pk->type = 1;
            pk->value.subsequentMessage = ASN1_INTEGER_new();
            ok = pk->value.subsequentMessage != nullptr && ASN1_INTEGER_set(pk->value.subsequentMessage, 0) == 1;
        }
        // Stored even when ok is false, so that freeing pp also frees a half-built pk.
        pp->value.keyEncipherment = pk;
        break;
    }
    default:
        KVRL_RAISE(ERR_LIB_CRMF, CRMF_R_UNSUPPORTED_METHOD_FOR_CREATING_POPO);
        // meth is not one of the choices handled here, so pp gets a valid type again before it is
        // freed below; its value was never set.
        pp->type = KVRL_CRMF_POPO_RAVERIFIED;
        break;
    }
    if (!ok) {
        KVRL_CRMF_POPO_free(pp);
        return 0;
    }
    KVRL_CRMF_POPO_free(crm->popo);
    crm->popo = pp;
    return 1;
}

int KVRL_CRMF_MSGS_verify_popo(const KVRL_CRMF_MSGS *reqs, int rid, int acceptRAVerified, KVRL_LIB_CTX *libctx,
                               const char *propq) {
    // rid is the position in the list, counting from 0, and is not compared with the certReqId
    // inside a message. A negative rid, or one with no entry, is reported as a null argument.
    const auto *req =
        reqs != nullptr && rid >= 0 ? static_cast<const KVRL_CRMF_MSG *>(KOVREL_sk_get(reqs, rid)) : nullptr;
    if (req == nullptr) {
        KVRL_RAISE(ERR_LIB_CRMF, CRMF_R_NULL_ARGUMENT);
        return 0;
    }
    if (req->popo == nullptr) {
        KVRL_RAISE(ERR_LIB_CRMF, CRMF_R_POPO_MISSING);
        return 0;
    }
    switch (req->popo->type) {
    case KVRL_CRMF_POPO_RAVERIFIED:
        // raVerified carries no proof to check: the caller says through acceptRAVerified whether
        // it takes the RA's word for it.
        if (acceptRAVerified == 0) {
            KVRL_RAISE(ERR_LIB_CRMF, CRMF_R_POPO_RAVERIFIED_NOT_ACCEPTED);
            return 0;
        }
        return 1;
    case KVRL_CRMF_POPO_SIGNATURE: {
        const KVRL_CRMF_CERTTEMPLATE *t = req->certReq != nullptr ? req->certReq->certTemplate : nullptr;
        const X509_PUBKEY *pub = t != nullptr ? t->publicKey : nullptr;
        const KVRL_CRMF_POPOSIGNINGKEY *sig = req->popo->value.signature;
        if (pub == nullptr || sig == nullptr) {
            KVRL_RAISE(ERR_LIB_CRMF, CRMF_R_POPO_MISSING_PUBLIC_KEY);
            return 0;
        }
        // it and signed_part are chosen as a pair: the ASN.1 item has to describe the structure
        // beside it, since the signature is checked over that encoding.
        const ASN1_ITEM *it;
        const void *signed_part;
        if (sig->poposkInput != nullptr) {
            // RFC 4211 section 4.1: the key in poposkInput must be the
            // template's.
            if (sig->poposkInput->publicKey == nullptr) {
                KVRL_RAISE(ERR_LIB_CRMF, CRMF_R_POPO_MISSING_PUBLIC_KEY);
                return 0;
            }
            if (X509_PUBKEY_equal(pub, sig->poposkInput->publicKey) != 1) {
                KVRL_RAISE(ERR_LIB_CRMF, CRMF_R_POPO_INCONSISTENT_PUBLIC_KEY);
                return 0;
            }
            it = KVRL_CRMF_POPOSIGNINGKEYINPUT_it();
            signed_part = sig->poposkInput;
        } else {
            // Without poposkInput the subject must be in the template.
            if (t->subject == nullptr) {
                KVRL_RAISE(ERR_LIB_CRMF, CRMF_R_POPO_MISSING_SUBJECT);
                return 0;
            }
            it = KVRL_CRMF_CERTREQUEST_it();
            signed_part = req->certReq;
        }
        EVP_PKEY *key = X509_PUBKEY_get0(pub);
        if (key == nullptr) {
            return 0;
        }
        // Only a result of 1 or more counts as verified; 0 and negative errors both become 0, so
        // callers can test for plain truth.
        return ASN1_item_verify_ex(it, sig->algorithmIdentifier, sig->signature, signed_part, nullptr, key, libctx,
                                   propq) >= 1
                   ? 1
                   : 0;
    }
    default:
        // KVRL_CRMF_POPO_KEYENC ends here although KVRL_CRMF_MSG_create_popo can build it:
        // possession is then shown later by decrypting the certificate, and the request itself
        // holds nothing to verify.
        KVRL_RAISE(ERR_LIB_CRMF, CRMF_R_UNSUPPORTED_POPO_METHOD);
        return 0;
    }
}

}  // extern "C"

// Encrypted values and keys (RFC 4211 section 2.2 EncryptedValue, RFC 9483
// section 4.1.6 EnvelopedData): decrypting a returned certificate or a
// centrally generated private key, the latter checked as signed by a key
// generation authority.
namespace {

// The whole content of a memory or other BIO.
bool read_all(BIO *bio, std::vector<unsigned char> *out) noexcept {
    unsigned char buf[1024];
    size_t n = 0;
    // A read that fails or gives no bytes ends the loop, so empty content leaves out as it was.
    while (BIO_read_ex(bio, buf, sizeof buf, &n) == 1 && n > 0) {
        out->insert(out->end(), buf, buf + n);
    }
    return true;
}

void wipe(std::vector<unsigned char> &v) noexcept {
    if (!v.empty()) {
        KOVREL_mem_wipe(v.data(), v.size());
    }
}

}  // namespace

extern "C" {

// CT: the symmetric key is unwrapped and used whole; its length (checked
// against the cipher's) leaks, as does the padding check's outcome.
unsigned char *KVRL_CRMF_ENCRYPTEDVALUE_decrypt(const KVRL_CRMF_ENCRYPTEDVALUE *enc, KVRL_LIB_CTX *libctx,
                                                const char *propq, EVP_PKEY *pkey, int *outlen) {
    if (outlen == nullptr) {
        KVRL_RAISE(ERR_LIB_CRMF, CRMF_R_NULL_ARGUMENT);
        return nullptr;
    }
    *outlen = 0;
    if (enc == nullptr || enc->symmAlg == nullptr || enc->encSymmKey == nullptr || enc->encValue == nullptr ||
        pkey == nullptr) {
        KVRL_RAISE(ERR_LIB_CRMF, CRMF_R_NULL_ARGUMENT);
        return nullptr;
    }
    // The cipher by the name of its OID.
    char name[50];
    kvrl::own::Cipher cipher;
    if (OBJ_obj2txt(name, sizeof name, enc->symmAlg->algorithm, 0) > 0) {
        // cipher stays null when the OID has no text form, so that case and a failed fetch both
        // end in the unsupported-cipher error below.
        cipher.reset(EVP_CIPHER_fetch(libctx, name, propq));
    }
    if (cipher == nullptr) {
        KVRL_RAISE(ERR_LIB_CRMF, CRMF_R_UNSUPPORTED_CIPHER);
        return nullptr;
    }
    // The wrapped key, decrypted with the requester's key.
    unsigned char *ek = nullptr;
    size_t eksize = 0;
    const int keylen = EVP_CIPHER_get_key_length(cipher.get());
    {
        // The inner scope ends the life of pctx once the key is unwrapped. ek outlives it and has
        // to be cleared on each path from here on.
        kvrl::own::PkeyCtx pctx(EVP_PKEY_CTX_new_for_key(libctx, pkey, propq));
        const bool ok =
            pctx != nullptr && EVP_PKEY_init_decrypt(pctx.get()) > 0 && keylen > 0 &&
            evp_pkey_decrypt_alloc(pctx.get(), &ek, &eksize, static_cast<size_t>(keylen), enc->encSymmKey->data,
                                   static_cast<size_t>(enc->encSymmKey->length)) == 1;
        if (!ok) {
            // Nothing of the failed unwrap is told apart (RFC 3218 section 2.3).
            ERR_clear_all();
            KVRL_RAISE(ERR_LIB_CRMF, CRMF_R_ERROR_DECRYPTING_SYMMETRIC_KEY);
            if (ek != nullptr) {
                KVRL_CLEAR_FREE(ek, eksize);
            }
            return nullptr;
        }
    }
    // The IV is the OCTET STRING parameter of symmAlg, exactly the cipher's.
    const int ivlen = EVP_CIPHER_get_iv_length(cipher.get());
    unsigned char iv[EVP_MAX_IV_LENGTH];
    if (ivlen < 0 || ivlen > EVP_MAX_IV_LENGTH ||
        ASN1_TYPE_get_octetstring(enc->symmAlg->parameter, iv, ivlen) != ivlen) {
        KVRL_RAISE(ERR_LIB_CRMF, CRMF_R_MALFORMED_IV);
        KVRL_CLEAR_FREE(ek, eksize);
        return nullptr;
    }
    const int block = EVP_CIPHER_get_block_size(cipher.get());
    const int n = enc->encValue->length;
    // A block size below 1 counts as 1, so at least one byte is requested even for an empty
    // ciphertext: n = 0 with a stream cipher gives 1.
    unsigned char *out = static_cast<unsigned char *>(KVRL_MALLOC(static_cast<size_t>(n) + (block > 0 ? block : 1)));
    int len1 = 0;
    int len2 = 0;
    kvrl::own::CipherCtx cctx(EVP_CIPHER_CTX_new());
    // Final writes at out + len1, right behind what Update wrote. For 32 bytes of ciphertext with
    // 16-byte blocks and 5 bytes of padding, the two lengths add up to 27.
    const bool ok = out != nullptr && cctx != nullptr &&
                    EVP_DecryptInit_ex(cctx.get(), cipher.get(), nullptr, ek, iv) == 1 &&
                    EVP_DecryptUpdate(cctx.get(), out, &len1, enc->encValue->data, n) == 1 &&
                    EVP_DecryptFinal_ex(cctx.get(), out + len1, &len2) == 1;
    KVRL_CLEAR_FREE(ek, eksize);
    KOVREL_mem_wipe(iv, sizeof iv);
    if (!ok) {
        KVRL_RAISE(ERR_LIB_CRMF, CRMF_R_ERROR_DECRYPTING_ENCRYPTEDVALUE);
        if (out != nullptr) {
            KVRL_CLEAR_FREE(out, static_cast<size_t>(n) + (block > 0 ? block : 1));
        }
        return nullptr;
    }
    *outlen = len1 + len2;
    // The caller owns out, and only the first *outlen bytes are plaintext. For secret content it
    // has to clear them before freeing, as KVRL_CRMF_ENCRYPTEDKEY_get1_pkey does.
    return out;
}

X509 *KVRL_CRMF_ENCRYPTEDVALUE_get1_encCert(const KVRL_CRMF_ENCRYPTEDVALUE *ecert, KVRL_LIB_CTX *libctx,
                                            const char *propq, EVP_PKEY *pkey) {
    int len = 0;
    unsigned char *buf = KVRL_CRMF_ENCRYPTEDVALUE_decrypt(ecert, libctx, propq, pkey, &len);
    if (buf == nullptr) {
        return nullptr;
    }
    const unsigned char *p = buf;
    X509 *cert = reinterpret_cast<X509 *>(ASN1_item_d2i_ex(nullptr, &p, len, X509_it(), libctx, propq));
    // A certificate is public, so a plain free is enough here, unlike for a private key.
    KVRL_FREE(buf);
    if (cert == nullptr) {
        KVRL_RAISE(ERR_LIB_CRMF, CRMF_R_ERROR_DECODING_CERTIFICATE);
    }
    return cert;
}

X509 *KVRL_CRMF_ENCRYPTEDKEY_get1_encCert(const KVRL_CRMF_ENCRYPTEDKEY *ecert, KVRL_LIB_CTX *libctx, const char *propq,
                                          EVP_PKEY *pkey, unsigned int flags) {
    if (ecert == nullptr) {
        KVRL_RAISE(ERR_LIB_CRMF, CRMF_R_NULL_ARGUMENT);
        return nullptr;
    }
    if (ecert->type == KVRL_CRMF_ENCRYPTEDKEY_ENCRYPTEDVALUE) {
        return KVRL_CRMF_ENCRYPTEDVALUE_get1_encCert(ecert->value.encryptedValue, libctx, propq, pkey);
    }
    kvrl::own::Bio content(
        CMS_EnvelopedData_decrypt(ecert->value.envelopedData, nullptr, pkey, nullptr, nullptr, flags, libctx, propq));
    X509 *cert = nullptr;
    // A failed decryption and content that does not parse both leave cert null and meet in the one
    // decoding error below.
    if (content != nullptr) {
        std::vector<unsigned char> der;
        read_all(content.get(), &der);
        const unsigned char *p = der.data();
        cert = reinterpret_cast<X509 *>(
            ASN1_item_d2i_ex(nullptr, &p, static_cast<long>(der.size()), X509_it(), libctx, propq));
    }
    if (cert == nullptr) {
        KVRL_RAISE(ERR_LIB_CRMF, CRMF_R_ERROR_DECODING_CERTIFICATE);
    }
    return cert;
}

EVP_PKEY *KVRL_CRMF_ENCRYPTEDKEY_get1_pkey(const KVRL_CRMF_ENCRYPTEDKEY *encryptedKey, X509_STORE *ts, KOVREL_SK *extra,
                                           EVP_PKEY *pkey, X509 *cert, ASN1_OCTET_STRING *secret, KVRL_LIB_CTX *libctx,
                                           const char *propq) {
    if (encryptedKey == nullptr) {
        KVRL_RAISE(ERR_LIB_CRMF, CRMF_R_NULL_ARGUMENT);
        return nullptr;
    }
    if (encryptedKey->type == KVRL_CRMF_ENCRYPTEDKEY_ENCRYPTEDVALUE) {
        int len = 0;
        unsigned char *buf =
            KVRL_CRMF_ENCRYPTEDVALUE_decrypt(encryptedKey->value.encryptedValue, libctx, propq, pkey, &len);
        if (buf == nullptr) {
            return nullptr;
        }
        const unsigned char *p = buf;
        EVP_PKEY *key = d2i_AutoPrivateKey_ex(nullptr, &p, len, libctx, propq);
        KVRL_CLEAR_FREE(buf, static_cast<size_t>(len));
        return key;
    }
    // The store is required only from here on, as the enveloped form is the one whose signer is
    // verified.
    if (ts == nullptr) {
        KVRL_RAISE(ERR_LIB_CRMF, CRMF_R_NULL_ARGUMENT);
        return nullptr;
    }
    // The layers come off in order: decrypting the envelope gives DER SignedData, verifying that
    // gives the key's DER, and only then is the key decoded.
    kvrl::own::Bio content(
        CMS_EnvelopedData_decrypt(encryptedKey->value.envelopedData, nullptr, pkey, cert, secret, 0, libctx, propq));
    if (content == nullptr) {
        KVRL_RAISE(ERR_LIB_CRMF, CRMF_R_ERROR_DECRYPTING_ENCRYPTEDKEY);
        return nullptr;
    }
    std::vector<unsigned char> sd_der;
    read_all(content.get(), &sd_der);
    const unsigned char *p = sd_der.data();
    kvrl::Owned<CMS_SignedData, CMS_SignedData_free> sd(reinterpret_cast<CMS_SignedData *>(
        ASN1_item_d2i(nullptr, &p, static_cast<long>(sd_der.size()), CMS_SignedData_it())));
    wipe(sd_der);
    if (sd == nullptr) {
        return nullptr;
    }
    // The signer must be a key generation authority.  The purpose is set on
    // this check's own verification parameters: the store may be shared
    // with other contexts and threads, and its purpose stays as it is.
    const int purpose = kvrl_x509_purpose_cmkga_id();
    // A purpose id below 0 leaves nothing to check the signer against, so the function stops here
    // instead of verifying without it.
    if (purpose < 0 || X509_STORE_get0_param(ts) == nullptr) {
        return nullptr;
    }
    kvrl::own::Bio signed_content(
        kvrl::cms::signed_data_verify_for(sd.get(), nullptr, extra, ts, nullptr, nullptr, 0, libctx, propq, purpose));
    if (signed_content == nullptr) {
        KVRL_RAISE(ERR_LIB_CRMF, CRMF_R_ERROR_VERIFYING_ENCRYPTEDKEY);
        return nullptr;
    }
    std::vector<unsigned char> key_der;
    read_all(signed_content.get(), &key_der);
    const unsigned char *q = key_der.data();
    EVP_PKEY *key = d2i_AutoPrivateKey_ex(nullptr, &q, static_cast<long>(key_der.size()), libctx, propq);
    // The decoded key no longer needs these bytes, and wiping before the null check covers a
    // failed decode too.
    wipe(key_der);
    if (key == nullptr) {
        KVRL_RAISE(ERR_LIB_CRMF, CRMF_R_ERROR_DECODING_ENCRYPTEDKEY);
    }
    return key;
}

KVRL_CRMF_ENCRYPTEDKEY *KVRL_CRMF_ENCRYPTEDKEY_init_envdata(CMS_EnvelopedData *envdata) {
    KVRL_CRMF_ENCRYPTEDKEY *ek = KVRL_CRMF_ENCRYPTEDKEY_new();
    if (ek == nullptr) {
        return nullptr;
    }
    // The readers above choose between decryption paths by this type, so it has to match the
    // member stored next. The caller must not free envdata once it is held here.
    ek->type = KVRL_CRMF_ENCRYPTEDKEY_ENVELOPEDDATA;
    ek->value.envelopedData = envdata;
    return ek;
}

}  // extern "C"
