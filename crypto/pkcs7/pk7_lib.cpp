// Building PKCS#7 messages: content types with their versions, inner
// contents, the detached state, certificates and CRLs, signer and
// recipient infos with their algorithms, and the accessors.
#include "internal/pkcs7.h"

#include <kovrel/asn1.h>
#include <kovrel/err.h>
#include <kovrel/evp.h>
#include <kovrel/objects.h>
#include <kovrel/pkcs7.h>
#include <kovrel/pkey.h>
#include <kovrel/x509.h>

#include "internal/err.h"
#include "internal/evp_pkey_legacy.h"
#include "internal/mem.h"
#include "internal/x509_cert.h"

namespace {

using kvrl::pkcs7::type_nid;

// T has to be the structure that the item describes: the cast is unchecked, so a mismatched pair
// compiles and then misreads memory. A failed allocation passes through as null.
template <class T>
T *item_new(const ASN1_ITEM *it) {
    return reinterpret_cast<T *>(ASN1_item_new(it));
}

bool set_version(ASN1_INTEGER *v, long n) { return ASN1_INTEGER_set(v, n) != 0; }

// The signer-info list of signed or signed-and-enveloped data.
KOVREL_SK **signer_list(PKCS7 *p7) {
    // Gives the address of the list pointer, so that PKCS7_add_signer can create a missing list in
    // place. Null means that the type has no signers or its record is absent, unlike an address
    // that holds a null list.
    switch (type_nid(p7)) {
    case NID_pkcs7_signedData:
        return p7->d.sign != nullptr ? &p7->d.sign->signer_info : nullptr;
    case NID_pkcs7_signedAndEnvelopedData:
        return p7->d.signed_and_enveloped != nullptr ? &p7->d.signed_and_enveloped->signer_info : nullptr;
    default:
        return nullptr;
    }
}

// An issuer-and-serial record filled from a certificate.
bool set_issuer_and_serial(PKCS7_ISSUER_AND_SERIAL *ias, const X509 *x) {
    // Both copies are made before the record is touched. If one fails the other is freed, and ias
    // keeps its old issuer and serial as a matching pair.
    X509_NAME *name = X509_NAME_dup(X509_get0_issuer(x));
    ASN1_INTEGER *serial = ASN1_INTEGER_dup(X509_get0_serialNumber(x));
    if (name == nullptr || serial == nullptr) {
        X509_NAME_free(name);
        ASN1_INTEGER_free(serial);
        return false;
    }
    X509_NAME_free(ias->issuer);
    ias->issuer = name;
    ASN1_INTEGER_free(ias->serial);
    ias->serial = serial;
    return true;
}

// The legacy method's answer to a PKCS#7 control of the key (-2 without one).
int legacy_ctrl(EVP_PKEY *pkey, int op, void *arg) {
    // PKCS7_SIGNER_INFO_set asks with op 1 and PKCS7_RECIP_INFO_set with op 2, passing the info to
    // fill as arg. Both report -2 as an unsupported key type and other results of zero or less as
    // a control failure.
    const EVP_PKEY_LEGACY_ASN1_METHOD *m = kvrl_pkey_legacy_method_by_type(EVP_PKEY_get_type_id(pkey));
    if (m == nullptr || m->pkey_ctrl == nullptr) {
        return -2;
    }
    return m->pkey_ctrl(pkey, op, 0, arg);
}

// A decoded message may name a content type and carry no content: the
// calls that fill a content of one of the types refuse it with "no
// content" rather than reach into the record that is not there.
bool content_missing(const PKCS7 *p7, int type1, int type2) {
    // A wrong type yields false even without content, so that the caller's own switch can raise
    // the more exact error: plain data given to PKCS7_add_certificate ends in "wrong content
    // type", not in "no content".
    const int nid = type_nid(p7);
    if (p7->d.ptr != nullptr || (nid != type1 && nid != type2)) {
        return false;
    }
    KVRL_RAISE(ERR_LIB_PKCS7, PKCS7_R_NO_CONTENT);
    return true;
}

}  // namespace

extern "C" {

// Attaches a new record with its syntax version: 1 for the two signed types, 0 for enveloped,
// digested and encrypted data, none for plain data. Other types are rejected before p7 changes.
// After a later failure the type is already set and a partly built record may hang from p7, so the
// caller should discard p7, as PKCS7_sign_ex does.
int PKCS7_set_type(PKCS7 *p7, int type) {
    switch (type) {
    case NID_pkcs7_data:
    case NID_pkcs7_signedData:
    case NID_pkcs7_envelopedData:
    case NID_pkcs7_signedAndEnvelopedData:
    case NID_pkcs7_digestData:
    case NID_pkcs7_encryptedData:
        break;
    default:
        KVRL_RAISE(ERR_LIB_PKCS7, PKCS7_R_UNSUPPORTED_CONTENT_TYPE);
        return 0;
    }
    ASN1_OBJECT *obj = OBJ_nid2obj(type);
    switch (type) {
    case NID_pkcs7_data:
        p7->type = obj;
        return (p7->d.data = ASN1_OCTET_STRING_new()) != nullptr;
    case NID_pkcs7_signedData:
        p7->type = obj;
        return (p7->d.sign = item_new<PKCS7_SIGNED>(PKCS7_SIGNED_it())) != nullptr &&
               set_version(p7->d.sign->version, 1);
    case NID_pkcs7_envelopedData:
        p7->type = obj;
        if ((p7->d.enveloped = item_new<PKCS7_ENVELOPE>(PKCS7_ENVELOPE_it())) == nullptr ||
            !set_version(p7->d.enveloped->version, 0)) {
            return 0;
        }
        // What gets encrypted is labelled plain data from the start; PKCS7_set_cipher later fills
        // in the cipher and ctx of enc_data and leaves this label alone.
        p7->d.enveloped->enc_data->content_type = OBJ_nid2obj(NID_pkcs7_data);
        return 1;
    case NID_pkcs7_signedAndEnvelopedData:
        p7->type = obj;
        if ((p7->d.signed_and_enveloped = item_new<PKCS7_SIGN_ENVELOPE>(PKCS7_SIGN_ENVELOPE_it())) == nullptr ||
            !set_version(p7->d.signed_and_enveloped->version, 1)) {
            return 0;
        }
        p7->d.signed_and_enveloped->enc_data->content_type = OBJ_nid2obj(NID_pkcs7_data);
        return 1;
    case NID_pkcs7_digestData:
        p7->type = obj;
        return (p7->d.digest = item_new<PKCS7_DIGEST>(PKCS7_DIGEST_it())) != nullptr &&
               set_version(p7->d.digest->version, 0);
    case NID_pkcs7_encryptedData:
        p7->type = obj;
        if ((p7->d.encrypted = item_new<PKCS7_ENCRYPT>(PKCS7_ENCRYPT_it())) == nullptr ||
            !set_version(p7->d.encrypted->version, 0)) {
            return 0;
        }
        p7->d.encrypted->enc_data->content_type = OBJ_nid2obj(NID_pkcs7_data);
        return 1;
    default:
        KVRL_RAISE(ERR_LIB_PKCS7, PKCS7_R_UNSUPPORTED_CONTENT_TYPE);
        return 0;
    }
}

// Stores the pointer without copying, so p7 takes other over. Unlike PKCS7_set_type it does not
// check the type, and it returns 1 whatever is passed.
int PKCS7_set0_type_other(PKCS7 *p7, int type, ASN1_TYPE *other) {
    p7->type = OBJ_nid2obj(type);
    p7->d.other = other;
    return 1;
}

// On success p7 owns p7_data; on 0 nothing was stored and the caller must still free it, which
// PKCS7_content_new relies on.
int PKCS7_set_content(PKCS7 *p7, PKCS7 *p7_data) {
    if (content_missing(p7, NID_pkcs7_signedData, NID_pkcs7_digestData)) {
        return 0;
    }
    PKCS7 **slot = nullptr;
    switch (type_nid(p7)) {
    case NID_pkcs7_signedData:
        slot = &p7->d.sign->contents;
        break;
    case NID_pkcs7_digestData:
        slot = &p7->d.digest->contents;
        break;
    default:
        KVRL_RAISE(ERR_LIB_PKCS7, PKCS7_R_UNSUPPORTED_CONTENT_TYPE);
        return 0;
    }
    // The inner object already held stays: freeing it would leave the slot
    // pointing at freed memory.
    if (*slot != p7_data) {
        PKCS7_free(*slot);
    }
    *slot = p7_data;
    return 1;
}

int PKCS7_content_new(PKCS7 *p7, int type) {
    PKCS7 *inner = PKCS7_new();
    // Storing comes last, so after a failure inner still belongs to this function and has to be
    // freed here. After success p7 owns it.
    if (inner == nullptr || !PKCS7_set_type(inner, type) || !PKCS7_set_content(p7, inner)) {
        PKCS7_free(inner);
        return 0;
    }
    return 1;
}

// SET hands back larg itself, so switching the detached state off returns 0 although it succeeded,
// the same value as a refusal; a refusal also raises an error.
long PKCS7_ctrl(PKCS7 *p7, int cmd, long larg, char *) {
    const int nid = type_nid(p7);
    switch (cmd) {
    case PKCS7_OP_SET_DETACHED_SIGNATURE:
        if (nid != NID_pkcs7_signedData) {
            KVRL_RAISE(ERR_LIB_PKCS7, PKCS7_R_OPERATION_NOT_SUPPORTED_ON_THIS_TYPE);
            return 0;
        }
        if (p7->d.sign == nullptr || p7->d.sign->contents == nullptr) {
            KVRL_RAISE(ERR_LIB_PKCS7, PKCS7_R_NO_CONTENT);
            return 0;
        }
        p7->detached = static_cast<int>(larg);
        // Detaching drops the octet string but keeps the inner PKCS7, so the message still names
        // the type of what was signed. An inner type other than data keeps its content. A later
        // call with 0 resets the flag but brings no content back.
        if (larg != 0 && type_nid(p7->d.sign->contents) == NID_pkcs7_data) {
            ASN1_OCTET_STRING_free(p7->d.sign->contents->d.data);
            p7->d.sign->contents->d.data = nullptr;
        }
        return larg;
    case PKCS7_OP_GET_DETACHED_SIGNATURE:
        if (nid != NID_pkcs7_signedData) {
            KVRL_RAISE(ERR_LIB_PKCS7, PKCS7_R_OPERATION_NOT_SUPPORTED_ON_THIS_TYPE);
            return 0;
        }
        // Worked out from the content, and then written over the stored flag. After SET with 1 on
        // plain data d.ptr is null and the result is 1; with an octet string in place it is 0,
        // whatever the flag held.
        p7->detached =
            (p7->d.sign == nullptr || p7->d.sign->contents == nullptr || p7->d.sign->contents->d.ptr == nullptr) ? 1
                                                                                                                 : 0;
        return p7->detached;
    default:
        KVRL_RAISE(ERR_LIB_PKCS7, PKCS7_R_UNKNOWN_OPERATION);
        return 0;
    }
}

int PKCS7_add_certificate(PKCS7 *p7, X509 *x509) {
    if (content_missing(p7, NID_pkcs7_signedData, NID_pkcs7_signedAndEnvelopedData)) {
        return 0;
    }
    KOVREL_SK **slot = nullptr;
    switch (type_nid(p7)) {
    case NID_pkcs7_signedData:
        slot = &p7->d.sign->cert;
        break;
    case NID_pkcs7_signedAndEnvelopedData:
        slot = &p7->d.signed_and_enveloped->cert;
        break;
    default:
        KVRL_RAISE(ERR_LIB_PKCS7, PKCS7_R_WRONG_CONTENT_TYPE);
        return 0;
    }
    return kvrl_x509_add_cert_new(slot, x509, 1);
}

int PKCS7_add_crl(PKCS7 *p7, X509_CRL *crl) {
    if (content_missing(p7, NID_pkcs7_signedData, NID_pkcs7_signedAndEnvelopedData)) {
        return 0;
    }
    KOVREL_SK **slot = nullptr;
    switch (type_nid(p7)) {
    case NID_pkcs7_signedData:
        slot = &p7->d.sign->crl;
        break;
    case NID_pkcs7_signedAndEnvelopedData:
        slot = &p7->d.signed_and_enveloped->crl;
        break;
    default:
        KVRL_RAISE(ERR_LIB_PKCS7, PKCS7_R_WRONG_CONTENT_TYPE);
        return 0;
    }
    if (*slot == nullptr && (*slot = KOVREL_sk_create()) == nullptr) {
        KVRL_RAISE(ERR_LIB_PKCS7, ERR_R_CRYPTO_LIB);
        return 0;
    }
    // The list gets a reference of its own, given back if the append fails. The caller keeps its
    // reference either way and must still free it.
    X509_CRL_up_ref(crl);
    if (!KOVREL_sk_append(*slot, crl)) {
        X509_CRL_free(crl);
        return 0;
    }
    return 1;
}

// On success si belongs to p7; on 0 it stays with the caller. The digest algorithm is entered
// first and the signer last, so that no signer gets listed here without its algorithm.
int PKCS7_add_signer(PKCS7 *p7, PKCS7_SIGNER_INFO *si) {
    if (content_missing(p7, NID_pkcs7_signedData, NID_pkcs7_signedAndEnvelopedData)) {
        return 0;
    }
    KOVREL_SK **md_slot = nullptr;
    switch (type_nid(p7)) {
    case NID_pkcs7_signedData:
        md_slot = &p7->d.sign->md_algs;
        break;
    case NID_pkcs7_signedAndEnvelopedData:
        md_slot = &p7->d.signed_and_enveloped->md_algs;
        break;
    default:
        KVRL_RAISE(ERR_LIB_PKCS7, PKCS7_R_WRONG_CONTENT_TYPE);
        return 0;
    }
    const ASN1_OBJECT *dobj = si->digest_alg->algorithm;
    bool present = false;
    // An entry is added just for a digest OID not yet listed: signers with SHA-256, SHA-512 and
    // SHA-256 again lead to two entries, since the third finds the first. Parameters play no part
    // in the comparison.
    for (int i = 0; i < KOVREL_sk_count(*md_slot) && !present; ++i) {
        present = OBJ_cmp(static_cast<X509_ALGOR *>(KOVREL_sk_get(*md_slot, i))->algorithm, dobj) == 0;
    }
    if (!present) {
        X509_ALGOR *alg = X509_ALGOR_new();
        ASN1_TYPE *param = alg != nullptr ? ASN1_TYPE_new() : nullptr;
        if (param == nullptr) {
            X509_ALGOR_free(alg);
            KVRL_RAISE(ERR_LIB_PKCS7, ERR_R_ASN1_LIB);
            return 0;
        }
        const int nid = OBJ_obj2nid(dobj);
        // A known OID comes from the object table. An unknown one has to be copied, because dobj
        // belongs to si and a shared pointer would have two owners.
        ASN1_OBJECT *obj = nid != NID_UNDEF ? OBJ_nid2obj(nid) : OBJ_dup(dobj);
        if (obj == nullptr) {
            ASN1_TYPE_free(param);
            X509_ALGOR_free(alg);
            return 0;
        }
        ASN1_OBJECT_free(alg->algorithm);
        alg->algorithm = obj;
        ASN1_TYPE_set(param, V_ASN1_NULL, nullptr);
        // From here alg owns param, so the failure path below frees alg alone, while the one above
        // had to free both.
        alg->parameter = param;
        if ((*md_slot == nullptr && (*md_slot = KOVREL_sk_create()) == nullptr) || !KOVREL_sk_append(*md_slot, alg)) {
            X509_ALGOR_free(alg);
            return 0;
        }
    }
    // The pointer leads into p7 itself, so si must not be used once p7 has been freed.
    si->ctx = &p7->ctx;
    KOVREL_SK **list = signer_list(p7);
    // The address is not null here, because content_missing and the switch above have ruled out an
    // absent record and the other types.
    if (*list == nullptr && (*list = KOVREL_sk_create()) == nullptr) {
        return 0;
    }
    return KOVREL_sk_append(*list, si) != 0;
}

// Returns 1 on success, 0 on failure and -1 when no signature algorithm is known for the digest
// and key together, so callers must test for a result above 0, not for non-zero.
int PKCS7_SIGNER_INFO_set(PKCS7_SIGNER_INFO *p7i, X509 *x509, EVP_PKEY *pkey, const EVP_MD *dgst) {
    if (!ASN1_INTEGER_set(p7i->version, 1) || !set_issuer_and_serial(p7i->issuer_and_serial, x509)) {
        return 0;
    }
    // Taking the new reference before releasing the old one keeps the key alive when pkey is the
    // key already stored.
    EVP_PKEY_add_ref(pkey);
    EVP_PKEY_release(p7i->pkey);
    p7i->pkey = pkey;
    if (!X509_ALGOR_set0(p7i->digest_alg, OBJ_nid2obj(EVP_MD_get_type(dgst)), V_ASN1_NULL, nullptr)) {
        return 0;
    }
    const bool ec = EVP_PKEY_has_type_name(pkey, "EC") != 0;
    if (ec || EVP_PKEY_has_type_name(pkey, "DSA")) {
        // For EC and DSA the signature field names digest and key type together, so it is looked
        // up from the digest algorithm set above: SHA-256 with an EC key gives ecdsa-with-SHA256.
        // V_ASN1_UNDEF leaves the parameters out, in contrast with the explicit NULL for RSA.
        const int dnid = OBJ_obj2nid(p7i->digest_alg->algorithm);
        int snid = NID_UNDEF;
        if (dnid == NID_UNDEF || !OBJ_find_sigid_by_algs(&snid, dnid, ec ? NID_id_ecPublicKey : NID_DSA)) {
            return -1;
        }
        return X509_ALGOR_set0(p7i->digest_enc_alg, OBJ_nid2obj(snid), V_ASN1_UNDEF, nullptr) ? 1 : 0;
    }
    if (EVP_PKEY_has_type_name(pkey, "RSA")) {
        if (p7i->digest_enc_alg != nullptr &&
            !X509_ALGOR_set0(p7i->digest_enc_alg, OBJ_nid2obj(NID_rsaEncryption), V_ASN1_NULL, nullptr)) {
            return 0;
        }
        return 1;
    }
    const int ret = legacy_ctrl(pkey, 1, p7i);
    if (ret > 0) {
        return 1;
    }
    KVRL_RAISE(ERR_LIB_PKCS7,
               ret == -2 ? PKCS7_R_SIGNING_NOT_SUPPORTED_FOR_THIS_KEY_TYPE : PKCS7_R_SIGNING_CTRL_FAILURE);
    return 0;
}

PKCS7_SIGNER_INFO *PKCS7_add_signature(PKCS7 *p7, X509 *x509, EVP_PKEY *pkey, const EVP_MD *dgst) {
    if (dgst == nullptr) {
        // Without a digest the key's default is used. Its NID becomes a method by way of the short
        // name, and a name with no method behind it ends in "no default digest".
        int nid = 0;
        if (EVP_PKEY_get_default_md_nid(pkey, &nid) <= 0) {
            return nullptr;
        }
        if ((dgst = EVP_get_digestbyname(OBJ_nid2sn(nid))) == nullptr) {
            KVRL_RAISE(ERR_LIB_PKCS7, PKCS7_R_NO_DEFAULT_DIGEST);
            return nullptr;
        }
    }
    PKCS7_SIGNER_INFO *si = PKCS7_SIGNER_INFO_new();
    // Ownership of si moves to p7 with the last call, so one free covers a failure at any stage.
    // The comparison also catches the -1 of PKCS7_SIGNER_INFO_set. The pointer returned later is
    // borrowed from p7.
    if (si == nullptr || PKCS7_SIGNER_INFO_set(si, x509, pkey, dgst) <= 0 || !PKCS7_add_signer(p7, si)) {
        PKCS7_SIGNER_INFO_free(si);
        return nullptr;
    }
    return si;
}

// Returns 1, 0, or -2 for an RSA-PSS key. Since -2 counts as true, callers have to compare with
// zero as PKCS7_add_recipient does.
int PKCS7_RECIP_INFO_set(PKCS7_RECIP_INFO *p7i, X509 *x509) {
    if (!ASN1_INTEGER_set(p7i->version, 0) || !set_issuer_and_serial(p7i->issuer_and_serial, x509)) {
        return 0;
    }
    EVP_PKEY *pkey = X509_get0_pkey(x509);
    if (pkey == nullptr) {
        return 0;
    }
    // RSA-PSS keys are restricted to signatures and cannot carry a content key, so they are turned
    // away before the legacy method is asked.
    if (EVP_PKEY_has_type_name(pkey, "RSA-PSS")) {
        return -2;
    }
    if (EVP_PKEY_has_type_name(pkey, "RSA")) {
        if (p7i->key_enc_algor != nullptr &&
            !X509_ALGOR_set0(p7i->key_enc_algor, OBJ_nid2obj(NID_rsaEncryption), V_ASN1_NULL, nullptr)) {
            return 0;
        }
    } else {
        const int ret = legacy_ctrl(pkey, 2, p7i);
        if (ret == -2) {
            KVRL_RAISE(ERR_LIB_PKCS7, PKCS7_R_ENCRYPTION_NOT_SUPPORTED_FOR_THIS_KEY_TYPE);
            return 0;
        }
        if (ret <= 0) {
            KVRL_RAISE(ERR_LIB_PKCS7, PKCS7_R_ENCRYPTION_CTRL_FAILURE);
            return 0;
        }
    }
    // The new reference comes before the old certificate is freed, so setting the same certificate
    // twice does not destroy it.
    if (!X509_up_ref(x509)) {
        return 0;
    }
    X509_free(p7i->cert);
    p7i->cert = x509;
    return 1;
}

int PKCS7_add_recipient_info(PKCS7 *p7, PKCS7_RECIP_INFO *ri) {
    if (content_missing(p7, NID_pkcs7_envelopedData, NID_pkcs7_signedAndEnvelopedData)) {
        return 0;
    }
    KOVREL_SK **slot = nullptr;
    switch (type_nid(p7)) {
    case NID_pkcs7_envelopedData:
        slot = &p7->d.enveloped->recipientinfo;
        break;
    case NID_pkcs7_signedAndEnvelopedData:
        slot = &p7->d.signed_and_enveloped->recipientinfo;
        break;
    default:
        KVRL_RAISE(ERR_LIB_PKCS7, PKCS7_R_WRONG_CONTENT_TYPE);
        return 0;
    }
    if (*slot == nullptr && (*slot = KOVREL_sk_create()) == nullptr) {
        return 0;
    }
    return KOVREL_sk_append(*slot, ri) != 0;
}

PKCS7_RECIP_INFO *PKCS7_add_recipient(PKCS7 *p7, X509 *x509) {
    PKCS7_RECIP_INFO *ri = PKCS7_RECIP_INFO_new();
    if (ri == nullptr || PKCS7_RECIP_INFO_set(ri, x509) <= 0 || !PKCS7_add_recipient_info(p7, ri)) {
        PKCS7_RECIP_INFO_free(ri);
        return nullptr;
    }
    ri->ctx = &p7->ctx;
    return ri;
}

// Notes the choice without encrypting anything or making a key. The cipher is kept as a bare
// pointer with no reference taken, so it has to outlive its use by p7.
int PKCS7_set_cipher(PKCS7 *p7, const EVP_CIPHER *cipher) {
    if (content_missing(p7, NID_pkcs7_envelopedData, NID_pkcs7_signedAndEnvelopedData)) {
        return 0;
    }
    PKCS7_ENC_CONTENT *ec = nullptr;
    switch (type_nid(p7)) {
    case NID_pkcs7_envelopedData:
        ec = p7->d.enveloped->enc_data;
        break;
    case NID_pkcs7_signedAndEnvelopedData:
        ec = p7->d.signed_and_enveloped->enc_data;
        break;
    default:
        KVRL_RAISE(ERR_LIB_PKCS7, PKCS7_R_WRONG_CONTENT_TYPE);
        return 0;
    }
    // The message names its cipher by OID, so one without a NID could not be written down. Testing
    // before the assignments leaves enc_data unchanged on refusal.
    if (EVP_CIPHER_get_type(cipher) == NID_UNDEF) {
        KVRL_RAISE(ERR_LIB_PKCS7, PKCS7_R_CIPHER_HAS_NO_OBJECT_IDENTIFIER);
        return 0;
    }
    ec->cipher = cipher;
    ec->ctx = &p7->ctx;
    return 1;
}

int PKCS7_set_digest(PKCS7 *p7, const EVP_MD *md) {
    if (content_missing(p7, NID_pkcs7_digestData, NID_pkcs7_digestData)) {
        return 0;
    }
    if (type_nid(p7) != NID_pkcs7_digestData) {
        KVRL_RAISE(ERR_LIB_PKCS7, PKCS7_R_WRONG_CONTENT_TYPE);
        return 0;
    }
    // Allocated before anything is replaced, so running out of memory leaves the old algorithm
    // whole.
    ASN1_TYPE *param = ASN1_TYPE_new();
    if (param == nullptr) {
        KVRL_RAISE(ERR_LIB_PKCS7, ERR_R_ASN1_LIB);
        return 0;
    }
    ASN1_TYPE_set(param, V_ASN1_NULL, nullptr);
    ASN1_TYPE_free(p7->d.digest->md->parameter);
    p7->d.digest->md->parameter = param;
    ASN1_OBJECT_free(p7->d.digest->md->algorithm);
    p7->d.digest->md->algorithm = OBJ_nid2obj(EVP_MD_get_type(md));
    return 1;
}

KOVREL_SK *PKCS7_get_signer_info(PKCS7 *p7) {
    // The list handed out is the message's own, not a copy: PKCS7_sign_add_signer removes entries
    // from it directly. Null can also mean that no signer was added yet.
    if (p7 == nullptr || p7->d.ptr == nullptr) {
        return nullptr;
    }
    KOVREL_SK **list = signer_list(p7);
    return list != nullptr ? *list : nullptr;
}

KOVREL_SK *pkcs7_get0_certificates(const PKCS7 *p7) {
    if (p7 == nullptr || p7->d.ptr == nullptr) {
        return nullptr;
    }
    switch (type_nid(p7)) {
    case NID_pkcs7_signedData:
        return p7->d.sign->cert;
    case NID_pkcs7_signedAndEnvelopedData:
        return p7->d.signed_and_enveloped->cert;
    default:
        return nullptr;
    }
}

// Any output may be null. What is stored are borrowed pointers into si, so changing an algorithm
// through them changes the signer info.
void PKCS7_SIGNER_INFO_get0_algs(PKCS7_SIGNER_INFO *si, EVP_PKEY **pk, X509_ALGOR **pdig, X509_ALGOR **psig) {
    if (pk != nullptr) {
        *pk = si->pkey;
    }
    if (pdig != nullptr) {
        *pdig = si->digest_alg;
    }
    if (psig != nullptr) {
        *psig = si->digest_enc_alg;
    }
}

void PKCS7_RECIP_INFO_get0_alg(PKCS7_RECIP_INFO *ri, X509_ALGOR **penc) {
    if (penc != nullptr) {
        *penc = ri->key_enc_algor;
    }
}

X509 *PKCS7_cert_from_signer_info(PKCS7 *p7, PKCS7_SIGNER_INFO *si) {
    // Serves signed data alone; a signed-and-enveloped message gives null although it can carry
    // certificates.
    if (type_nid(p7) != NID_pkcs7_signedData || p7->d.sign == nullptr) {
        return nullptr;
    }
    return X509_find_by_issuer_and_serial(p7->d.sign->cert, si->issuer_and_serial->issuer,
                                          si->issuer_and_serial->serial);
}

PKCS7_ISSUER_AND_SERIAL *PKCS7_get_issuer_and_serial(PKCS7 *p7, int idx) {
    // Looks at recipients, not signers. idx counts from 0: with two recipients 0 and 1 give a
    // record, while -1 and 2 give null. The record remains the recipient info's.
    if (type_nid(p7) != NID_pkcs7_signedAndEnvelopedData || p7->d.signed_and_enveloped == nullptr) {
        return nullptr;
    }
    KOVREL_SK *rinfos = p7->d.signed_and_enveloped->recipientinfo;
    if (idx < 0 || idx >= KOVREL_sk_count(rinfos)) {
        return nullptr;
    }
    return static_cast<PKCS7_RECIP_INFO *>(KOVREL_sk_get(rinfos, idx))->issuer_and_serial;
}

}  // extern "C"
