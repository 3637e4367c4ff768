// ContentInfo by content type: the content slot, the encapsulated content
// type, the detached state, the certificate and CRL lists, the two signer
// identifier kinds, the content BIO chains and their finishing step.
#include "internal/cms.h"

#include <kovrel/asn1.h>
#include <kovrel/bio.h>
#include <kovrel/buffer.h>
#include <kovrel/err.h>
#include <kovrel/evp.h>
#include <kovrel/objects.h>
#include <kovrel/params.h>
#include <kovrel/x509.h>
#include <kovrel/x509v3.h>

#include "internal/err.h"
#include "internal/mem.h"
#include "internal/owned.h"
#include "internal/x509_cert.h"

#include <cstring>

namespace kvrl::cms {

namespace {

// The type decides which member of cms->d may be read, so the code here switches on this value
// before touching d. An identifier with no known number falls into the default branches.
int type_of(const CMS_ContentInfo *cms) noexcept { return OBJ_obj2nid(cms->contentType); }

void raise_unsupported_content() noexcept { KVRL_RAISE(ERR_LIB_CMS, CMS_R_UNSUPPORTED_CONTENT_TYPE); }

// The encrypted content info of an EncryptedData, EnvelopedData or
// AuthEnvelopedData; null, without a report, when the record is absent.
CMS_EncryptedContentInfo *encrypted_info_of(CMS_ContentInfo *cms) noexcept {
    // EncryptedData is reached directly. The enveloped types go through the shared helper, whose
    // error reports are suppressed so that the caller can raise its own single error for an absent
    // record.
    if (type_of(cms) == NID_pkcs7_encryptedData) {
        return cms->d.encryptedData != nullptr ? cms->d.encryptedData->encryptedContentInfo : nullptr;
    }
    return kvrl::err::quietly([&] { return kvrl_cms_get0_encrypted_content(cms); });
}

}  // namespace

// Gives the record that pairs the content type with the content octet string, for the four types
// that wrap content without an encrypted part. Null covers both another type and an absent record
// and nothing is raised, so callers that need an error, such as content_slot, raise it themselves.
CMS_EncapsulatedContentInfo *encap_of(CMS_ContentInfo *cms) noexcept {
    switch (type_of(cms)) {
    case NID_pkcs7_signedData:
        return cms->d.signedData != nullptr ? cms->d.signedData->encapContentInfo : nullptr;
    case NID_pkcs7_digestData:
        return cms->d.digestedData != nullptr ? cms->d.digestedData->encapContentInfo : nullptr;
    case NID_id_smime_ct_compressedData:
        return cms->d.compressedData != nullptr ? cms->d.compressedData->encapContentInfo : nullptr;
    case NID_id_smime_ct_authData:
        return cms->d.authenticatedData != nullptr ? cms->d.authenticatedData->encapContentInfo : nullptr;
    default:
        return nullptr;
    }
}

// Returns the address of the field that holds the content, not the content itself, so that callers
// can read, create, replace or clear it. A null return means there is no such field and an error
// was raised; a valid address holding null means the content is detached. CMS_is_detached,
// CMS_set_detached, kvrl_cms_stream and the data functions all rest on this distinction.
ASN1_OCTET_STRING **content_slot(CMS_ContentInfo *cms) noexcept {
    switch (type_of(cms)) {
    case NID_pkcs7_data:
        return &cms->d.data;
    case NID_pkcs7_signedData:
    case NID_pkcs7_digestData:
    case NID_id_smime_ct_compressedData:
    case NID_id_smime_ct_authData: {
        CMS_EncapsulatedContentInfo *ec = encap_of(cms);
        if (ec == nullptr) {
            raise_unsupported_content();
            return nullptr;
        }
        return &ec->eContent;
    }
    case NID_pkcs7_envelopedData:
    case NID_id_smime_ct_authEnvelopedData:
    case NID_pkcs7_encryptedData: {
        CMS_EncryptedContentInfo *ec = encrypted_info_of(cms);
        if (ec == nullptr) {
            raise_unsupported_content();
            return nullptr;
        }
        return &ec->encryptedContent;
    }
    default:
        // Another content type still has a usable slot when its value was held as an octet string.
        // The type tag must be checked first, because value is read through the member that the
        // tag selects.
        if (cms->d.other != nullptr && cms->d.other->type == V_ASN1_OCTET_STRING) {
            return &cms->d.other->value.octet_string;
        }
        raise_unsupported_content();
        return nullptr;
    }
}

namespace {

// Where the type of the protected content is held: the encapsulated
// content info of the signed, digested and compressed types, the
// encrypted content info of the encrypted ones.  False (raised) for a type
// without one; true with a null slot when that record is absent.
bool econtent_type_slot(CMS_ContentInfo *cms, ASN1_OBJECT ***slot) noexcept {
    *slot = nullptr;
    switch (type_of(cms)) {
    case NID_pkcs7_signedData:
    case NID_pkcs7_digestData:
    case NID_id_smime_ct_compressedData:
    case NID_id_smime_ct_authData:
        // When the record is absent the slot stays null and nothing is raised, yet the result is
        // true. Callers therefore have to test both the result and the slot before dereferencing.
        if (CMS_EncapsulatedContentInfo *ec = encap_of(cms)) {
            *slot = &ec->eContentType;
        }
        return true;
    case NID_pkcs7_envelopedData:
    case NID_id_smime_ct_authEnvelopedData:
    case NID_pkcs7_encryptedData: {
        CMS_EncryptedContentInfo *ec = encrypted_info_of(cms);
        if (ec != nullptr) {
            *slot = &ec->contentType;
        }
        return true;
    }
    default:
        raise_unsupported_content();
        return false;
    }
}

}  // namespace

// Checked access for code that needs a SignedData: a wrong type and a missing record give the same
// error, so a non-null result can be used without looking at the type again.
CMS_SignedData *signed_data(CMS_ContentInfo *cms) noexcept {
    if (type_of(cms) != NID_pkcs7_signedData || cms->d.signedData == nullptr) {
        KVRL_RAISE(ERR_LIB_CMS, CMS_R_CONTENT_TYPE_NOT_SIGNED_DATA);
        return nullptr;
    }
    return cms->d.signedData;
}

namespace {

// The originator information of an enveloped object, which carries the
// enveloped types' certificates and CRLs (RFC 5652 section 6.1).  Null
// without a report when an enveloped object has none; null with "unsupported
// content type" for a type that cannot hold one (*enveloped false).
CMS_OriginatorInfo *originator_info(CMS_ContentInfo *cms, bool *enveloped) noexcept {
    *enveloped = true;
    switch (type_of(cms)) {
    case NID_pkcs7_envelopedData:
        return cms->d.envelopedData != nullptr ? cms->d.envelopedData->originatorInfo : nullptr;
    case NID_id_smime_ct_authEnvelopedData:
        return cms->d.authEnvelopedData != nullptr ? cms->d.authEnvelopedData->originatorInfo : nullptr;
    default:
        *enveloped = false;
        return nullptr;
    }
}

}  // namespace

// Returns the address of the certificate list field so that a caller can create the list on first
// use. The address can be valid while the list behind it is null, which means no certificates yet.
// A null address comes with an error for a type that cannot hold certificates, but without one for
// an enveloped object that has no originator information.
KOVREL_SK **cert_list(CMS_ContentInfo *cms) noexcept {
    // A SignedData type whose record is missing fails this test too. It then reaches
    // originator_info, which reports it as not enveloped, and so ends in the unsupported content
    // error.
    if (type_of(cms) == NID_pkcs7_signedData && cms->d.signedData != nullptr) {
        return &cms->d.signedData->certificates;
    }
    bool enveloped = false;
    if (CMS_OriginatorInfo *oi = originator_info(cms, &enveloped)) {
        return &oi->certificates;
    }
    // The flag separates the two null results: an enveloped object merely lacking originator
    // information is legitimate and stays silent.
    if (!enveloped) {
        raise_unsupported_content();
    }
    return nullptr;
}

// Same contract as cert_list, for the CRL field of the same two holders.
KOVREL_SK **crl_list(CMS_ContentInfo *cms) noexcept {
    if (type_of(cms) == NID_pkcs7_signedData && cms->d.signedData != nullptr) {
        return &cms->d.signedData->crls;
    }
    bool enveloped = false;
    if (CMS_OriginatorInfo *oi = originator_info(cms, &enveloped)) {
        return &oi->crls;
    }
    if (!enveloped) {
        raise_unsupported_content();
    }
    return nullptr;
}

// Turns the algorithm identifier into a name and fetches the digest by that name, using the
// library context and property query of ctx, or null for both when ctx is null. The caller owns
// the returned digest and must free it. An unreadable identifier and a digest that no provider
// offers raise the same error.
EVP_MD *fetch_digest(const X509_ALGOR *alg, const CMS_CTX *ctx) noexcept {
    const ASN1_OBJECT *obj = nullptr;
    X509_ALGOR_get0(&obj, nullptr, nullptr, alg);
    char name[80];
    if (obj == nullptr || OBJ_obj2txt(name, sizeof(name), obj, 0) <= 0) {
        KVRL_RAISE(ERR_LIB_CMS, CMS_R_UNKNOWN_DIGEST_ALGORITHM);
        return nullptr;
    }
    EVP_MD *md = EVP_MD_fetch(ctx != nullptr ? ctx->libctx : nullptr, name, ctx != nullptr ? ctx->propq : nullptr);
    if (md == nullptr) {
        KVRL_RAISE(ERR_LIB_CMS, CMS_R_UNKNOWN_DIGEST_ALGORITHM);
    }
    return md;
}

namespace {

// The signature-key type of a digest (sha256WithRSAEncryption for SHA-256).
// A fetched digest carries none, so it comes from the legacy descriptor of
// the same name; peers that name the signature algorithm as the signer's
// digest are then still matched.
int signature_key_type(const EVP_MD *md) noexcept {
    if (const int type = EVP_MD_get_pkey_type(md); type != 0) {
        return type;
    }
    // A digest without a legacy descriptor is an expected outcome here, so the lookup is silenced.
    // The result is then 0, meaning no signature key type is known.
    const EVP_MD *legacy = kvrl::err::quietly([&] { return EVP_get_digestbyname(EVP_MD_get0_name(md)); });
    return legacy != nullptr ? EVP_MD_get_pkey_type(legacy) : 0;
}

}  // namespace

}  // namespace kvrl::cms

// ---- The library-internal operations of ContentInfo, identifiers and
// content BIO chains.

void kvrl_cms_SignerInfos_set_cmsctx(CMS_ContentInfo *cms) {
    // Content without signer infos is an ordinary case for this function, so the error of the
    // lookup is suppressed. The loop then relies on a null list having no positive count.
    KOVREL_SK *sinfos = kvrl::err::quietly([&] { return CMS_get0_SignerInfos(cms); });
    for (int i = 0; i < KOVREL_sk_count(sinfos); ++i) {
        // Each signer info gets a pointer into cms, not a copy of the context, so it must not be
        // used for fetching after cms is freed.
        static_cast<CMS_SignerInfo *>(KOVREL_sk_get(sinfos, i))->cms_ctx = &cms->ctx;
    }
}

// Spreads the library context and property query of cms to its signer infos, recipient infos and
// certificates, so that later fetches made through those objects use the same settings as cms.
void kvrl_cms_resolve_libctx(CMS_ContentInfo *cms) {
    kvrl_cms_SignerInfos_set_cmsctx(cms);
    kvrl_cms_RecipientInfos_set_cmsctx(cms);
    // The certificate list of a SignedData or of an enveloped object's
    // originator information.
    KOVREL_SK **certs = kvrl::err::quietly([&] { return kvrl::cms::cert_list(cms); });
    if (certs == nullptr) {
        return;
    }
    for (int i = 0; i < KOVREL_sk_count(*certs); ++i) {
        auto *cch = static_cast<CMS_CertificateChoices *>(KOVREL_sk_get(*certs, i));
        // The list can hold other kinds of certificate, for which d.certificate is not the valid
        // member, so they are skipped.
        if (cch->type == kCmsCertChoiceCert) {
            (void)kvrl_x509_set_libctx(cch->d.certificate, cms->ctx.libctx, cms->ctx.propq);
        }
    }
}

// The context is a part of cms itself: the pointer is borrowed and lasts only as long as cms does.
const CMS_CTX *kvrl_cms_get0_cmsctx(const CMS_ContentInfo *cms) { return cms != nullptr ? &cms->ctx : nullptr; }

KVRL_LIB_CTX *kvrl_cms_ctx_get0_libctx(const CMS_CTX *ctx) { return ctx != nullptr ? ctx->libctx : nullptr; }

const char *kvrl_cms_ctx_get0_propq(const CMS_CTX *ctx) { return ctx != nullptr ? ctx->propq : nullptr; }

CMS_ContentInfo *kvrl_cms_Data_create(KVRL_LIB_CTX *libctx, const char *propq) {
    kvrl::Owned<CMS_ContentInfo, CMS_ContentInfo_free> cms(CMS_ContentInfo_new_ex(libctx, propq));
    if (cms == nullptr) {
        return nullptr;
    }
    ASN1_OBJECT_free(cms->contentType);
    cms->contentType = OBJ_nid2obj(NID_pkcs7_data);
    // The content type has to be set before this call, because the slot is looked up by type. The
    // call creates an empty octet string and marks the content as still to be produced, so
    // CMS_dataInit will collect what is written.
    if (!CMS_set_detached(cms.get(), 0)) {
        return nullptr;
    }
    return cms.release();
}

// Prepares content that is written out while it is produced. The octet string must exist, since a
// null one would mean detached, but content_created is cleared so that cms_content_bio makes no
// collecting memory BIO and kvrl_cms_DataFinal does not search the chain for one.
int kvrl_cms_stream(CMS_ContentInfo *cms) {
    ASN1_OCTET_STRING **pos = kvrl::cms::content_slot(cms);
    if (pos == nullptr) {
        return 0;
    }
    if (*pos == nullptr) {
        *pos = ASN1_OCTET_STRING_new();
        if (*pos == nullptr) {
            KVRL_RAISE(ERR_LIB_CMS, kvrl::cms::kCmsLib);
            return 0;
        }
    }
    cms->content_created = 0;
    return 1;
}

// The BIO the content comes from or goes to: the decoded bytes, a memory
// BIO to collect content being produced, or nothing (detached content).
BIO *cms_content_bio(CMS_ContentInfo *cms) {
    ASN1_OCTET_STRING **pos = kvrl::cms::content_slot(cms);
    if (pos == nullptr) {
        return nullptr;
    }
    if (*pos == nullptr) {
        return BIO_new(BIO_s_null());
    }
    // content_created tells an octet string waiting to be filled from one that already has its
    // bytes. The detached test must come first, because the flag says nothing useful when there is
    // no octet string.
    if (cms->content_created) {
        return BIO_new(BIO_s_mem());
    }
    // An empty octet string has no bytes: read it as an empty buffer.
    static constexpr unsigned char kEmpty[1] = {0};
    // The placeholder is static because the BIO is read after this function has returned; with a
    // length of 0 its one byte is never delivered.
    return BIO_new_mem_buf((*pos)->data != nullptr ? (*pos)->data : kEmpty, (*pos)->length);
}

// Builds a digest filter BIO for one algorithm identifier. Data passing through the filter is
// hashed, and the running context can later be found again with kvrl_cms_DigestAlgorithm_find_ctx.
// The caller owns the BIO.
BIO *kvrl_cms_DigestAlgorithm_init_bio(const X509_ALGOR *alg, const CMS_CTX *ctx) {
    kvrl::own::Md md(kvrl::cms::fetch_digest(alg, ctx));
    if (md == nullptr) {
        return nullptr;
    }
    kvrl::own::Bio mdbio(BIO_new(BIO_f_md()));
    if (mdbio == nullptr || BIO_ctrl(mdbio.get(), BIO_C_SET_MD, 0, md.get()) <= 0) {
        KVRL_RAISE(ERR_LIB_CMS, CMS_R_MD_BIO_INIT_ERROR);
        return nullptr;
    }
    // Extendable-output digests sign a fixed length (RFC 8702 section 2).
    if (EVP_MD_xof(md.get())) {
        size_t xoflen = 0;
        if (EVP_MD_is_a(md.get(), "SHAKE128")) {
            xoflen = 32;
        } else if (EVP_MD_is_a(md.get(), "SHAKE256")) {
            xoflen = 64;
        }
        if (xoflen != 0) {
            EVP_MD_CTX *mctx = nullptr;
            BIO_ctrl(mdbio.get(), BIO_C_GET_MD_CTX, 0, &mctx);
            const KVRL_PARAM params[] = {KVRL_PARAM_make_size_t("xoflen", &xoflen), KVRL_PARAM_make_end()};
            if (mctx == nullptr || EVP_MD_CTX_set_params(mctx, params) <= 0) {
                return nullptr;
            }
        }
    }
    return mdbio.release();
}

// Walks the chain for the digest filter that matches alg and copies its context into mctx. Working
// on a copy leaves the context in the chain unfinished, so several signers with the same digest
// can each finish their own.
int kvrl_cms_DigestAlgorithm_find_ctx(EVP_MD_CTX *mctx, BIO *chain, const X509_ALGOR *alg) {
    const ASN1_OBJECT *obj = nullptr;
    X509_ALGOR_get0(&obj, nullptr, nullptr, alg);
    const int nid = OBJ_obj2nid(obj);
    for (BIO *b = chain;;) {
        b = BIO_find_type(b, BIO_TYPE_MD);
        if (b == nullptr) {
            KVRL_RAISE(ERR_LIB_CMS, CMS_R_NO_MATCHING_DIGEST);
            return 0;
        }
        EVP_MD_CTX *bctx = nullptr;
        BIO_ctrl(b, BIO_C_GET_MD_CTX, 0, &bctx);
        const EVP_MD *md = bctx != nullptr ? EVP_MD_CTX_get0_md(bctx) : nullptr;
        // Three matches are tried: the number of the digest, the number found from its name, and
        // the signature type tied to it. With SHA-256 in the chain and alg naming
        // sha256WithRSAEncryption, the first two fail and the third matches.
        if (md != nullptr && (EVP_MD_get_type(md) == nid || OBJ_sn2nid(EVP_MD_get0_name(md)) == nid ||
                              kvrl::cms::signature_key_type(md) == nid)) {
            return EVP_MD_CTX_copy_ex(mctx, bctx);
        }
        // The search includes the BIO it starts from, so without this step the same non-matching
        // filter would be found again and the loop would never end. Past the last BIO the next
        // search finds nothing and raises the error.
        b = BIO_next(b);
    }
}

// Builds a complete new identifier from the certificate before touching *pias, so a failure leaves
// the old value in place. On success the old value is freed and *pias owns the new one, which
// shares no storage with cert.
int kvrl_cms_set1_ias(CMS_IssuerAndSerialNumber **pias, X509 *cert) {
    auto *ias = reinterpret_cast<CMS_IssuerAndSerialNumber *>(ASN1_item_new(CMS_IssuerAndSerialNumber_it()));
    if (ias == nullptr) {
        KVRL_RAISE(ERR_LIB_CMS, ERR_R_ASN1_LIB);
        return 0;
    }
    X509_NAME *issuer = X509_NAME_dup(X509_get0_issuer(cert));
    ASN1_INTEGER *serial = issuer != nullptr ? ASN1_INTEGER_dup(X509_get0_serialNumber(cert)) : nullptr;
    // Serial is null in each case that gets here, because it is duplicated only after the issuer
    // succeeded. The issuer copy is not yet attached to ias and so must be freed separately.
    if (issuer == nullptr || serial == nullptr) {
        X509_NAME_free(issuer);
        ASN1_item_free(reinterpret_cast<ASN1_VALUE *>(ias), CMS_IssuerAndSerialNumber_it());
        KVRL_RAISE(ERR_LIB_CMS, issuer == nullptr ? ERR_R_X509_LIB : ERR_R_ASN1_LIB);
        return 0;
    }
    // The new item comes with its own issuer and serial number, which must be freed before the
    // copies replace them.
    X509_NAME_free(ias->issuer);
    ias->issuer = issuer;
    ASN1_INTEGER_free(ias->serialNumber);
    ias->serialNumber = serial;
    ASN1_item_free(reinterpret_cast<ASN1_VALUE *>(*pias), CMS_IssuerAndSerialNumber_it());
    *pias = ias;
    return 1;
}

// Fails when the certificate has no subject key identifier extension, since there is then nothing
// to identify it by. The copy is made before the old value is freed, so *pkeyid stays valid on
// failure.
int kvrl_cms_set1_keyid(ASN1_OCTET_STRING **pkeyid, X509 *cert) {
    const ASN1_OCTET_STRING *skid = X509_get0_subject_key_id(cert);
    if (skid == nullptr) {
        KVRL_RAISE(ERR_LIB_CMS, CMS_R_CERTIFICATE_HAS_NO_KEYID);
        return 0;
    }
    ASN1_OCTET_STRING *copy = ASN1_STRING_dup(skid);
    if (copy == nullptr) {
        KVRL_RAISE(ERR_LIB_CMS, ERR_R_ASN1_LIB);
        return 0;
    }
    ASN1_OCTET_STRING_free(*pkeyid);
    *pkeyid = copy;
    return 1;
}

// Zero means a match. The serial number is compared only when the issuers agree, because serial
// numbers are unique only within one issuer.
int kvrl_cms_ias_cert_cmp(const CMS_IssuerAndSerialNumber *ias, X509 *cert) {
    const int r = X509_NAME_compare(ias->issuer, X509_get0_issuer(cert));
    return r != 0 ? r : ASN1_INTEGER_cmp(ias->serialNumber, X509_get0_serialNumber(cert));
}

// A certificate without a key identifier gives -1, which reads as no match to a caller testing for
// zero.
int kvrl_cms_keyid_cert_cmp(const ASN1_OCTET_STRING *keyid, X509 *cert) {
    const ASN1_OCTET_STRING *skid = X509_get0_subject_key_id(cert);
    return skid == nullptr ? -1 : ASN1_OCTET_STRING_cmp(keyid, skid);
}

// Replaces the identifier with one of the requested kind, built from cert. The new value is
// complete before the old one is dropped, so a failure leaves sid as it was. Going from issuer and
// serial to key identifier, for example, keyid starts as null, is filled from cert, then the old
// issuer record is freed, the type is changed and keyid is stored.
int kvrl_cms_set1_SignerIdentifier(CMS_SignerIdentifier *sid, X509 *cert, int type, const CMS_CTX * /*ctx*/) {
    // The value of the other kind goes first, so that the union holds only
    // the kind being built (null until it is).
    const auto drop_other = [sid](int keep) {
        // When the kind does not change, the set1 helper has already freed the old value while
        // replacing it, so freeing it here would be a second free.
        if (sid->type == keep) {
            return;
        }
        if (sid->type == CMS_SIGNERINFO_KEYIDENTIFIER) {
            ASN1_OCTET_STRING_free(sid->d.subjectKeyIdentifier);
        } else {
            ASN1_item_free(reinterpret_cast<ASN1_VALUE *>(sid->d.issuerAndSerialNumber),
                           CMS_IssuerAndSerialNumber_it());
        }
        sid->d.issuerAndSerialNumber = nullptr;
        sid->type = keep;
    };
    switch (type) {
    case CMS_SIGNERINFO_ISSUER_SERIAL: {
        // The current value is passed in only if it is of the same kind; otherwise the helper
        // would free the other union member as if it were this type.
        CMS_IssuerAndSerialNumber *ias = sid->type == type ? sid->d.issuerAndSerialNumber : nullptr;
        if (!kvrl_cms_set1_ias(&ias, cert)) {
            return 0;
        }
        drop_other(type);
        sid->d.issuerAndSerialNumber = ias;
        return 1;
    }
    case CMS_SIGNERINFO_KEYIDENTIFIER: {
        ASN1_OCTET_STRING *keyid = sid->type == type ? sid->d.subjectKeyIdentifier : nullptr;
        if (!kvrl_cms_set1_keyid(&keyid, cert)) {
            return 0;
        }
        drop_other(type);
        sid->d.subjectKeyIdentifier = keyid;
        return 1;
    }
    default:
        KVRL_RAISE(ERR_LIB_CMS, CMS_R_UNKNOWN_ID);
        return 0;
    }
}

// Hands out borrowed pointers into sid, which the caller must not free. Outputs of the other kind
// are not written, so a caller that wants to tell the kinds apart must set its variables to null
// beforehand. An output that is not wanted may be null.
int kvrl_cms_SignerIdentifier_get0_signer_id(CMS_SignerIdentifier *sid, ASN1_OCTET_STRING **keyid, X509_NAME **issuer,
                                             ASN1_INTEGER **serial) {
    switch (sid->type) {
    case CMS_SIGNERINFO_ISSUER_SERIAL:
        if (issuer != nullptr) {
            *issuer = sid->d.issuerAndSerialNumber->issuer;
        }
        if (serial != nullptr) {
            *serial = sid->d.issuerAndSerialNumber->serialNumber;
        }
        return 1;
    case CMS_SIGNERINFO_KEYIDENTIFIER:
        if (keyid != nullptr) {
            *keyid = sid->d.subjectKeyIdentifier;
        }
        return 1;
    default:
        return 0;
    }
}

// Zero means the certificate is the one identified. An unknown identifier kind gives -1 and so
// never matches.
int kvrl_cms_SignerIdentifier_cert_cmp(const CMS_SignerIdentifier *sid, X509 *cert) {
    switch (sid->type) {
    case CMS_SIGNERINFO_ISSUER_SERIAL:
        return kvrl_cms_ias_cert_cmp(sid->d.issuerAndSerialNumber, cert);
    case CMS_SIGNERINFO_KEYIDENTIFIER:
        return kvrl_cms_keyid_cert_cmp(sid->d.subjectKeyIdentifier, cert);
    default:
        return -1;
    }
}

// Finishes content processing in two steps: collected content is first moved into the octet
// string, then the step belonging to the content type runs. That way the content is in its place
// before signing, digesting or decryption is completed. Only SignedData receives data and the
// precomputed digest; they are ignored for the other types.
int kvrl_cms_DataFinal(CMS_ContentInfo *cms, BIO *chain, BIO *data, const unsigned char *precomp_md,
                       unsigned precomp_mdlen) {
    ASN1_OCTET_STRING **pos = kvrl::cms::content_slot(cms);
    if (pos == nullptr) {
        return 0;
    }
    // Detached content has no octet string to fill, and decoded or streamed content has
    // content_created at 0, so in those cases the chain need not contain a memory BIO.
    if (*pos != nullptr && cms->content_created) {
        // The produced content moves from the memory BIO into the octet
        // string, which owns the buffer from now on.
        BIO *mbio = BIO_find_type(chain, BIO_TYPE_MEM);
        BUF_MEM *buf = nullptr;
        if (mbio == nullptr || BIO_ctrl(mbio, BIO_C_GET_BUF_MEM, 0, &buf) <= 0 || buf == nullptr) {
            KVRL_RAISE(ERR_LIB_CMS, CMS_R_CONTENT_NOT_FOUND);
            return 0;
        }
        // Marking the BIO read-only keeps it from freeing the buffer along with the chain, now
        // that the octet string is about to take it over.
        BIO_set_flags(mbio, BIO_FLAG_MEM_READONLY);
        // Reading the memory BIO to its end now returns 0, an end of data, instead of a request to
        // retry, as no more content will arrive.
        BIO_ctrl(mbio, BIO_C_SET_EMPTY_RESULT, 0, nullptr);
        ASN1_STRING_set0(*pos, buf->data, static_cast<int>(buf->length));
        // Cleared so that finishing again does not hand the same buffer over a second time, and so
        // that a later cms_content_bio reads these bytes.
        cms->content_created = 0;
    }
    switch (kvrl::cms::type_of(cms)) {
    case NID_pkcs7_data:
    case NID_pkcs7_encryptedData:
    case NID_id_smime_ct_compressedData:
        return 1;
    case NID_pkcs7_signedData:
        return kvrl_cms_SignedData_final(cms, chain, data, precomp_md, precomp_mdlen);
    case NID_pkcs7_digestData:
        return kvrl_cms_DigestedData_do_final(cms, chain, false) ? 1 : 0;
    case NID_pkcs7_envelopedData:
        return kvrl_cms_EnvelopedData_final(cms, chain) ? 1 : 0;
    case NID_id_smime_ct_authEnvelopedData:
        return kvrl_cms_AuthEnvelopedData_final(cms, chain) ? 1 : 0;
    default:
        KVRL_RAISE(ERR_LIB_CMS, CMS_R_UNSUPPORTED_TYPE);
        return 0;
    }
}

// Collects the plain X.509 certificates into a new list, each with a reference of its own, so the
// result outlives cms. *certs is written only on success. Having no certificates is also a
// success, with an empty list, which sets this apart from CMS_get1_certs.
int kvrl_cms_get1_certs_ex(CMS_ContentInfo *cms, KOVREL_SK **certs) {
    if (certs == nullptr) {
        return 0;
    }
    KOVREL_SK **list = kvrl::cms::cert_list(cms);
    if (list == nullptr) {
        return 0;
    }
    kvrl::Owned<KOVREL_SK, KOVREL_sk_release> out(KOVREL_sk_create());
    // The owner of out would free just the list container. This path also drops the references
    // already taken, and takes the list away from its owner first so that it is not freed twice.
    const auto release_all = [&out] {
        KOVREL_sk_release_all(out.release(), [](void *x) { X509_free(static_cast<X509 *>(x)); });
    };
    if (out == nullptr) {
        return 0;
    }
    for (int i = 0; i < KOVREL_sk_count(*list); ++i) {
        const auto *cch = static_cast<const CMS_CertificateChoices *>(KOVREL_sk_get(*list, i));
        if (cch->type != kCmsCertChoiceCert) {
            continue;
        }
        // The reference is taken before the append, so an entry in out is always one that
        // release_all may free.
        if (X509_up_ref(cch->d.certificate) <= 0) {
            release_all();
            return 0;
        }
        if (KOVREL_sk_append(out.get(), cch->d.certificate) <= 0) {
            // The reference just taken is not in the list.
            X509_free(cch->d.certificate);
            release_all();
            return 0;
        }
    }
    *certs = out.release();
    return 1;
}

// Same scheme as kvrl_cms_get1_certs_ex, for CRLs: entries of other kinds are skipped, an empty
// list is a success, and a failure gives back the references taken so far.
int kvrl_cms_get1_crls_ex(CMS_ContentInfo *cms, KOVREL_SK **crls) {
    if (crls == nullptr) {
        return 0;
    }
    KOVREL_SK **list = kvrl::cms::crl_list(cms);
    if (list == nullptr) {
        return 0;
    }
    kvrl::Owned<KOVREL_SK, KOVREL_sk_release> out(KOVREL_sk_create());
    const auto release_all = [&out] {
        KOVREL_sk_release_all(out.release(), [](void *x) { X509_CRL_free(static_cast<X509_CRL *>(x)); });
    };
    if (out == nullptr) {
        return 0;
    }
    for (int i = 0; i < KOVREL_sk_count(*list); ++i) {
        const auto *rch = static_cast<const CMS_RevocationInfoChoice *>(KOVREL_sk_get(*list, i));
        if (rch->type != kCmsRevChoiceCrl) {
            continue;
        }
        if (X509_CRL_up_ref(rch->d.crl) <= 0) {
            release_all();
            return 0;
        }
        // On a failed append the new reference belongs to neither list entry nor caller, so it is
        // dropped here before the rest is released.
        if (KOVREL_sk_append(out.get(), rch->d.crl) <= 0) {
            X509_CRL_free(rch->d.crl);
            release_all();
            return 0;
        }
    }
    *crls = out.release();
    return 1;
}

extern "C" {

const ASN1_OBJECT *CMS_get0_type(const CMS_ContentInfo *cms) { return cms->contentType; }

ASN1_OCTET_STRING **CMS_get0_content(CMS_ContentInfo *cms) { return kvrl::cms::content_slot(cms); }

const ASN1_OBJECT *CMS_get0_eContentType(CMS_ContentInfo *cms) {
    ASN1_OBJECT **slot = nullptr;
    return kvrl::cms::econtent_type_slot(cms, &slot) && slot != nullptr ? *slot : nullptr;
}

// With a null oid nothing changes, and the result just tells whether this content has a place for
// the type.
int CMS_set1_eContentType(CMS_ContentInfo *cms, const ASN1_OBJECT *oid) {
    ASN1_OBJECT **slot = nullptr;
    if (!kvrl::cms::econtent_type_slot(cms, &slot) || slot == nullptr) {
        return 0;
    }
    if (oid == nullptr) {
        return 1;
    }
    // Copying before freeing keeps the old type on failure, and also lets oid be the very object
    // now in the slot.
    ASN1_OBJECT *copy = OBJ_dup(oid);
    if (copy == nullptr) {
        return 0;
    }
    ASN1_OBJECT_free(*slot);
    *slot = copy;
    return 1;
}

// Gives 1 for detached, 0 for present and -1 for a type without a content slot. Since -1 counts as
// true in a condition, callers have to compare with the exact value.
int CMS_is_detached(CMS_ContentInfo *cms) {
    ASN1_OCTET_STRING **pos = kvrl::cms::content_slot(cms);
    if (pos == nullptr) {
        return -1;
    }
    return *pos == nullptr ? 1 : 0;
}

// Detaching frees the content held. Attaching keeps an existing octet string but marks it as to be
// produced, so the next CMS_dataInit collects new content instead of reading the old bytes, and
// kvrl_cms_DataFinal replaces them.
int CMS_set_detached(CMS_ContentInfo *cms, int detached) {
    ASN1_OCTET_STRING **pos = kvrl::cms::content_slot(cms);
    if (pos == nullptr) {
        return 0;
    }
    if (detached) {
        ASN1_OCTET_STRING_free(*pos);
        *pos = nullptr;
        cms->content_created = 0;
        return 1;
    }
    if (*pos == nullptr) {
        *pos = ASN1_OCTET_STRING_new();
        if (*pos == nullptr) {
            KVRL_RAISE(ERR_LIB_CMS, ERR_R_ASN1_LIB);
            return 0;
        }
    }
    cms->content_created = 1;
    return 1;
}

// Puts the filters for the content type in front of the content BIO and returns the head of the
// chain. A caller's icont becomes part of that chain on success and is left untouched on failure.
// A BIO created here is held by made until then, so the error returns free it.
BIO *CMS_dataInit(CMS_ContentInfo *cms, BIO *icont) {
    kvrl::own::Bio made;
    BIO *cont = icont;
    if (cont == nullptr) {
        made.reset(cms_content_bio(cms));
        cont = made.get();
    }
    if (cont == nullptr) {
        KVRL_RAISE(ERR_LIB_CMS, CMS_R_NO_CONTENT);
        return nullptr;
    }
    BIO *chain = nullptr;
    switch (OBJ_obj2nid(cms->contentType)) {
    // Plain data needs no filter, so the content BIO itself is the result.
    case NID_pkcs7_data:
        (void)made.release();
        return cont;
    case NID_pkcs7_signedData:
        chain = kvrl_cms_SignedData_init_bio(cms);
        break;
    case NID_pkcs7_digestData:
        chain = kvrl_cms_DigestedData_init_bio(cms);
        break;
    case NID_pkcs7_encryptedData:
        chain = kvrl_cms_EncryptedData_init_bio(cms);
        break;
    case NID_pkcs7_envelopedData:
        chain = kvrl_cms_EnvelopedData_init_bio(cms);
        break;
    case NID_id_smime_ct_authEnvelopedData:
        chain = kvrl_cms_AuthEnvelopedData_init_bio(cms);
        break;
    default:
        KVRL_RAISE(ERR_LIB_CMS, CMS_R_UNSUPPORTED_TYPE);
        return nullptr;
    }
    if (chain == nullptr) {
        return nullptr;
    }
    (void)made.release();
    // The filters come first and cont last: written data is processed on its way to cont, and data
    // read from cont is processed on its way out.
    return BIO_push(chain, cont);
}

// The plain form has no separate data BIO and no precomputed digest.
int CMS_dataFinal(CMS_ContentInfo *cms, BIO *cmsbio) { return kvrl_cms_DataFinal(cms, cmsbio, nullptr, nullptr, 0); }

int CMS_dataFinal_ex(CMS_ContentInfo *cms, BIO *cmsbio, BIO *data) {
    return kvrl_cms_DataFinal(cms, cmsbio, data, nullptr, 0);
}

// Certificates and CRLs.

CMS_CertificateChoices *CMS_add0_CertificateChoices(CMS_ContentInfo *cms) {
    KOVREL_SK **list = kvrl::cms::cert_list(cms);
    if (list == nullptr) {
        return nullptr;
    }
    // A list made here goes again when the addition fails, so that a
    // failed addition leaves no empty list to be encoded.
    const bool made = *list == nullptr;
    // The list is created only when there is none yet; made remembers this, so a failure removes
    // just a list that this call added.
    if (made && (*list = KOVREL_sk_create()) == nullptr) {
        return nullptr;
    }
    auto *cch = reinterpret_cast<CMS_CertificateChoices *>(ASN1_item_new(CMS_CertificateChoices_it()));
    // After a failed append the list does not hold cch, so it is freed here. On success the list
    // owns it and the returned pointer is borrowed, for the caller to fill in.
    if (cch == nullptr || KOVREL_sk_append(*list, cch) <= 0) {
        ASN1_item_free(reinterpret_cast<ASN1_VALUE *>(cch), CMS_CertificateChoices_it());
        if (made) {
            KOVREL_sk_release(*list);
            *list = nullptr;
        }
        return nullptr;
    }
    return cch;
}

// Takes over the caller's reference on success only; after a failure the caller still owns cert.
int CMS_add0_cert(CMS_ContentInfo *cms, X509 *cert) {
    KOVREL_SK **list = kvrl::cms::cert_list(cms);
    if (list == nullptr) {
        return 0;
    }
    for (int i = 0; i < KOVREL_sk_count(*list); ++i) {
        const auto *cch = static_cast<const CMS_CertificateChoices *>(KOVREL_sk_get(*list, i));
        // A certificate already in the list is not added twice. The call still succeeds, so the
        // reference handed over has to be freed to keep the ownership rule the same on both
        // success paths.
        if (cch->type == kCmsCertChoiceCert && X509_compare(cch->d.certificate, cert) == 0) {
            X509_free(cert);
            return 1;
        }
    }
    CMS_CertificateChoices *cch = CMS_add0_CertificateChoices(cms);
    if (cch == nullptr) {
        return 0;
    }
    cch->type = kCmsCertChoiceCert;
    cch->d.certificate = cert;
    return 1;
}

// Takes a reference for CMS_add0_cert to consume and drops it again if that fails, so the caller's
// own reference is never affected.
int CMS_add1_cert(CMS_ContentInfo *cms, X509 *cert) {
    if (X509_up_ref(cert) <= 0) {
        return 0;
    }
    if (!CMS_add0_cert(cms, cert)) {
        X509_free(cert);
        return 0;
    }
    return 1;
}

// Works as CMS_add0_CertificateChoices does, on the CRL list: the returned entry belongs to the
// list and still has to be given its type and value.
CMS_RevocationInfoChoice *CMS_add0_RevocationInfoChoice(CMS_ContentInfo *cms) {
    KOVREL_SK **list = kvrl::cms::crl_list(cms);
    if (list == nullptr) {
        return nullptr;
    }
    // A list made here goes again when the addition fails, so that a
    // failed addition leaves no empty list to be encoded.
    const bool made = *list == nullptr;
    if (made && (*list = KOVREL_sk_create()) == nullptr) {
        return nullptr;
    }
    auto *rch = reinterpret_cast<CMS_RevocationInfoChoice *>(ASN1_item_new(CMS_RevocationInfoChoice_it()));
    if (rch == nullptr || KOVREL_sk_append(*list, rch) <= 0) {
        ASN1_item_free(reinterpret_cast<ASN1_VALUE *>(rch), CMS_RevocationInfoChoice_it());
        if (made) {
            KOVREL_sk_release(*list);
            *list = nullptr;
        }
        return nullptr;
    }
    return rch;
}

// Takes over the caller's reference on success only. Unlike CMS_add0_cert it does not look for
// duplicates, so adding the same CRL twice gives two entries.
int CMS_add0_crl(CMS_ContentInfo *cms, X509_CRL *crl) {
    CMS_RevocationInfoChoice *rch = CMS_add0_RevocationInfoChoice(cms);
    if (rch == nullptr) {
        return 0;
    }
    rch->type = kCmsRevChoiceCrl;
    rch->d.crl = crl;
    return 1;
}

int CMS_add1_crl(CMS_ContentInfo *cms, X509_CRL *crl) {
    if (X509_CRL_up_ref(crl) <= 0) {
        return 0;
    }
    if (!CMS_add0_crl(cms, crl)) {
        X509_CRL_free(crl);
        return 0;
    }
    return 1;
}

// Null can mean a failure or simply no certificates; a caller that must tell them apart needs
// kvrl_cms_get1_certs_ex. A returned list and the references in it belong to the caller.
KOVREL_SK *CMS_get1_certs(CMS_ContentInfo *cms) {
    KOVREL_SK *certs = nullptr;
    if (!kvrl_cms_get1_certs_ex(cms, &certs)) {
        return nullptr;
    }
    if (KOVREL_sk_count(certs) == 0) {
        KOVREL_sk_release(certs);
        return nullptr;
    }
    return certs;
}

KOVREL_SK *CMS_get1_crls(CMS_ContentInfo *cms) {
    KOVREL_SK *crls = nullptr;
    if (!kvrl_cms_get1_crls_ex(cms, &crls)) {
        return nullptr;
    }
    if (KOVREL_sk_count(crls) == 0) {
        // Releasing the container alone is enough, because an empty list holds no CRL references.
        KOVREL_sk_release(crls);
        return nullptr;
    }
    return crls;
}

}  // extern "C"
