// The PKCS#7 records (RFC 2315) as codec items, the callbacks the codec
// calls on them (streaming output, release of the keys and certificates
// that signer and recipient infos hold), the content a stream fills, and
// the library context of a message with its hand-down to the parts.
#include "internal/pkcs7.h"

#include <kovrel/asn1.h>
#include <kovrel/err.h>
#include <kovrel/objects.h>
#include <kovrel/pkcs7.h>
#include <kovrel/pkey.h>
#include <kovrel/x509.h>

#include "internal/asn1_item.h"
#include "internal/err.h"
#include "internal/mem.h"
#include "internal/strings.h"
#include "internal/x509_cert.h"

#include <cstddef>

namespace {

namespace tpl = kvrl::asn1::tpl;

// Static templates describe each PKCS#7 record, and the codec walks them to allocate, decode,
// encode and release messages. A message's content member is a union whose live arm follows from
// its type OID, so nearly every function here starts from type_nid. For streaming,
// kvrl_pkcs7_stream flags the message, then pkcs7_cb builds the BIO chain before the content is
// written and signs or digests from it afterwards. The library context and property query sit in
// the message; kvrl_pkcs7_propagate_libctx must run again once certificates or signers are in
// place, because they do not look upwards for it.
int pkcs7_cb(int op, ASN1_VALUE **pval, const ASN1_ITEM *, void *exarg) {
    auto *p7 = reinterpret_cast<PKCS7 *>(*pval);
    auto *sarg = static_cast<ASN1_STREAM_ARG *>(exarg);
    switch (op) {
    case ASN1_OP_STREAM_PRE:
        // The flag has to be set before PKCS7_dataInit runs: that function reads it to start from
        // an emptied content copy, and PKCS7_dataFinal later reads it to return without looking
        // for a memory BIO.
        if (!kvrl_pkcs7_stream(p7)) {
            return 0;
        }
        [[fallthrough]];
    case ASN1_OP_DETACHED_PRE:
        // The head of the chain is kept in the stream argument because the matching POST step
        // needs it to find the digest filters again.
        sarg->ndef_bio = PKCS7_dataInit(p7, sarg->out);
        return sarg->ndef_bio != nullptr ? 1 : 0;
    case ASN1_OP_STREAM_POST:
    case ASN1_OP_DETACHED_POST:
        // The filters hold a complete digest only once all content has passed through them, so
        // signing waits for this step.
        return PKCS7_dataFinal(p7, sarg->ndef_bio) > 0 ? 1 : 0;
    // Here exarg points to a string pointer, not to an ASN1_STREAM_ARG, so sarg must not be
    // dereferenced in this case. The step returns 1 even when the stored pointer is null.
    case ASN1_OP_STREAM_CONTENT:
        *static_cast<ASN1_OCTET_STRING **>(exarg) = kvrl_pkcs7_get0_stream_content(p7);
        return 1;
    case ASN1_OP_FREE_POST:
        // Here rather than in PKCS7_free: an object held inside another
        // record (a signed content, a time-stamp token, a PKCS#12 safe) is
        // released by the codec alone.
        KVRL_FREE(p7->ctx.propq);
        // libctx is only borrowed and is left alone; propq is the message's own copy.
        p7->ctx.propq = nullptr;
        return 1;
    default:
        return 1;
    }
}

// The private key is not among kSignerInfoFields, so the codec does not know of it and would leak
// the reference the signer info holds. The ctx pointer is not released, since it points into the
// owning message.
int signer_info_cb(int op, ASN1_VALUE **pval, const ASN1_ITEM *, void *) {
    if (op == ASN1_OP_FREE_POST) {
        auto *si = reinterpret_cast<PKCS7_SIGNER_INFO *>(*pval);
        EVP_PKEY_release(si->pkey);
        si->pkey = nullptr;
    }
    return 1;
}

// As with the signer's key, the certificate has no template in kRecipInfoFields and must be let go
// by hand.
int recip_info_cb(int op, ASN1_VALUE **pval, const ASN1_ITEM *, void *) {
    if (op == ASN1_OP_FREE_POST) {
        auto *ri = reinterpret_cast<PKCS7_RECIP_INFO *>(*pval);
        X509_free(ri->cert);
        ri->cert = nullptr;
    }
    return 1;
}

constexpr ASN1_AUX kPkcs7Aux = {nullptr, 0, 0, 0, pkcs7_cb, 0, nullptr};
constexpr ASN1_AUX kSignerInfoAux = {nullptr, 0, 0, 0, signer_info_cb, 0, nullptr};
constexpr ASN1_AUX kRecipInfoAux = {nullptr, 0, 0, 0, recip_info_cb, 0, nullptr};

// The explicit tag goes on first, then the optional mark, then the indefinite-length mark. For
// example, the data content "abc" is 04 03 61 62 63 by itself and A0 05 04 03 61 62 63 inside the
// [0] tag; in indefinite form the outer header becomes A0 80 and two zero bytes close it.
constexpr ASN1_TEMPLATE content(ASN1_TEMPLATE t, bool ndef = true) {
    t = tpl::optional(tpl::explicit_tag(0, t));
    return ndef ? tpl::ndef(t) : t;
}

// ContentInfo ::= SEQUENCE { contentType OBJECT IDENTIFIER,
//     content [0] EXPLICIT ANY DEFINED BY contentType OPTIONAL }
constexpr ASN1_ADB_TABLE kContentRows[] = {
    {NID_pkcs7_data, content(KVRL_ASN1_FIELD(PKCS7, d.data, ASN1_OCTET_STRING_NDEF))},
    {NID_pkcs7_signedData, content(KVRL_ASN1_FIELD(PKCS7, d.sign, PKCS7_SIGNED))},
    {NID_pkcs7_envelopedData, content(KVRL_ASN1_FIELD(PKCS7, d.enveloped, PKCS7_ENVELOPE))},
    {NID_pkcs7_signedAndEnvelopedData, content(KVRL_ASN1_FIELD(PKCS7, d.signed_and_enveloped, PKCS7_SIGN_ENVELOPE))},
    {NID_pkcs7_digestData, content(KVRL_ASN1_FIELD(PKCS7, d.digest, PKCS7_DIGEST))},
    {NID_pkcs7_encryptedData, content(KVRL_ASN1_FIELD(PKCS7, d.encrypted, PKCS7_ENCRYPT))},
};
// Used for a type OID with no row above. The value is kept as a generic ASN1_ANY and passes false
// for ndef, as such content is not streamed: kvrl_pkcs7_get0_stream_content returns null for it.
constexpr ASN1_TEMPLATE kOtherContent = content(KVRL_ASN1_FIELD(PKCS7, d.other, ASN1_ANY), false);
// The offset tells the codec where to read the OID that selects a row; the template after the row
// count is the fallback when none matches.
constexpr ASN1_ADB kContentAdb = {
    0, offsetof(PKCS7, type), nullptr, kContentRows, std::size(kContentRows), &kOtherContent, nullptr};
// The cast is sound only together with ASN1_TFLG_ADB_OID in kPkcs7Fields, which tells the codec
// that this function yields a selection table and not an ordinary item.
const ASN1_ITEM *content_adb() { return reinterpret_cast<const ASN1_ITEM *>(&kContentAdb); }
// The order is that of the wire and also a dependency: the second entry is resolved through the
// OID, so type must already be decoded when the codec gets there.
constexpr ASN1_TEMPLATE kPkcs7Fields[] = {
    KVRL_ASN1_FIELD(PKCS7, type, ASN1_OBJECT),
    {ASN1_TFLG_ADB_OID, -1, 0, "d", content_adb},
};
// Attaching kPkcs7Aux here makes pkcs7_cb run for nested messages too, such as the contents of a
// signed message, so each frees its own propq.
constexpr ASN1_ITEM kPkcs7 = tpl::sequence(kPkcs7Fields, sizeof(PKCS7), "PKCS7", &kPkcs7Aux, ASN1_ITYPE_NDEF_SEQUENCE);

// SignedData (RFC 2315 section 9.1); the certificates are kept in the
// order they were added.
constexpr ASN1_TEMPLATE kSignedFields[] = {
    KVRL_ASN1_FIELD(PKCS7_SIGNED, version, ASN1_INTEGER),
    tpl::set_of(KVRL_ASN1_FIELD(PKCS7_SIGNED, md_algs, X509_ALGOR)),
    KVRL_ASN1_FIELD(PKCS7_SIGNED, contents, PKCS7),
    tpl::optional(tpl::implicit_tag(0, tpl::seq_of(KVRL_ASN1_FIELD(PKCS7_SIGNED, cert, X509)))),
    tpl::optional(tpl::implicit_tag(1, tpl::set_of(KVRL_ASN1_FIELD(PKCS7_SIGNED, crl, X509_CRL)))),
    tpl::set_of(KVRL_ASN1_FIELD(PKCS7_SIGNED, signer_info, PKCS7_SIGNER_INFO)),
};
// The signer infos come after the contents, which lets a streamed message be written in one pass
// with signatures computed at the end. No callback is needed, because what the record owns is
// reached through its fields.
constexpr ASN1_ITEM kSigned =
    tpl::sequence(kSignedFields, sizeof(PKCS7_SIGNED), "PKCS7_SIGNED", nullptr, ASN1_ITYPE_NDEF_SEQUENCE);

// IssuerAndSerialNumber (section 6.7).
constexpr ASN1_TEMPLATE kIssuerSerialFields[] = {
    KVRL_ASN1_FIELD(PKCS7_ISSUER_AND_SERIAL, issuer, X509_NAME),
    KVRL_ASN1_FIELD(PKCS7_ISSUER_AND_SERIAL, serial, ASN1_INTEGER),
};
// This pair names a certificate without carrying it. Signer infos and recipient infos both use it,
// and PKCS7_dataVerify looks up the signer's certificate by it.
constexpr ASN1_ITEM kIssuerSerial =
    tpl::sequence(kIssuerSerialFields, sizeof(PKCS7_ISSUER_AND_SERIAL), "PKCS7_ISSUER_AND_SERIAL");

// SignerInfo (section 9.2): the signed attributes keep the order they
// were received or sorted in.
constexpr ASN1_TEMPLATE kSignerInfoFields[] = {
    KVRL_ASN1_FIELD(PKCS7_SIGNER_INFO, version, ASN1_INTEGER),
    KVRL_ASN1_FIELD(PKCS7_SIGNER_INFO, issuer_and_serial, PKCS7_ISSUER_AND_SERIAL),
    KVRL_ASN1_FIELD(PKCS7_SIGNER_INFO, digest_alg, X509_ALGOR),
    tpl::optional(tpl::implicit_tag(0, tpl::seq_of(KVRL_ASN1_FIELD(PKCS7_SIGNER_INFO, auth_attr, X509_ATTRIBUTE)))),
    KVRL_ASN1_FIELD(PKCS7_SIGNER_INFO, digest_enc_alg, X509_ALGOR),
    KVRL_ASN1_FIELD(PKCS7_SIGNER_INFO, enc_digest, ASN1_OCTET_STRING),
    tpl::optional(tpl::implicit_tag(1, tpl::set_of(KVRL_ASN1_FIELD(PKCS7_SIGNER_INFO, unauth_attr, X509_ATTRIBUTE)))),
};
// The signed attributes are a SEQUENCE OF here so that encoding does not sort them; a reordered
// list would no longer match the bytes a received signature covers.
constexpr ASN1_ITEM kSignerInfo =
    tpl::sequence(kSignerInfoFields, sizeof(PKCS7_SIGNER_INFO), "PKCS7_SIGNER_INFO", &kSignerInfoAux);

// EnvelopedData (section 10.1) and RecipientInfo (10.2).
constexpr ASN1_TEMPLATE kEnvelopeFields[] = {
    KVRL_ASN1_FIELD(PKCS7_ENVELOPE, version, ASN1_INTEGER),
    tpl::set_of(KVRL_ASN1_FIELD(PKCS7_ENVELOPE, recipientinfo, PKCS7_RECIP_INFO)),
    KVRL_ASN1_FIELD(PKCS7_ENVELOPE, enc_data, PKCS7_ENC_CONTENT),
};
// Recipients precede the encrypted content, so each wrapped key must exist before the first
// content byte is written. PKCS7_dataInit therefore wraps the content key while it builds the
// chain.
constexpr ASN1_ITEM kEnvelope =
    tpl::sequence(kEnvelopeFields, sizeof(PKCS7_ENVELOPE), "PKCS7_ENVELOPE", nullptr, ASN1_ITYPE_NDEF_SEQUENCE);

// Only issuer and serial travel, so decoding gives a recipient no certificate; code that uses
// ri->cert on a received message has to allow for null.
constexpr ASN1_TEMPLATE kRecipInfoFields[] = {
    KVRL_ASN1_FIELD(PKCS7_RECIP_INFO, version, ASN1_INTEGER),
    KVRL_ASN1_FIELD(PKCS7_RECIP_INFO, issuer_and_serial, PKCS7_ISSUER_AND_SERIAL),
    KVRL_ASN1_FIELD(PKCS7_RECIP_INFO, key_enc_algor, X509_ALGOR),
    KVRL_ASN1_FIELD(PKCS7_RECIP_INFO, enc_key, ASN1_OCTET_STRING),
};
constexpr ASN1_ITEM kRecipInfo =
    tpl::sequence(kRecipInfoFields, sizeof(PKCS7_RECIP_INFO), "PKCS7_RECIP_INFO", &kRecipInfoAux);

// EncryptedContentInfo (section 10.1).
constexpr ASN1_TEMPLATE kEncContentFields[] = {
    KVRL_ASN1_FIELD(PKCS7_ENC_CONTENT, content_type, ASN1_OBJECT),
    KVRL_ASN1_FIELD(PKCS7_ENC_CONTENT, algorithm, X509_ALGOR),
    tpl::optional(tpl::implicit_tag(0, KVRL_ASN1_FIELD(PKCS7_ENC_CONTENT, enc_data, ASN1_OCTET_STRING_NDEF))),
};
// The cipher member is not a field: it is set on the sending side, where PKCS7_dataInit demands
// it, while PKCS7_dataDecode fetches the cipher from the algorithm OID. An absent enc_data decodes
// to null and means the ciphertext is supplied separately.
constexpr ASN1_ITEM kEncContent =
    tpl::sequence(kEncContentFields, sizeof(PKCS7_ENC_CONTENT), "PKCS7_ENC_CONTENT", nullptr, ASN1_ITYPE_NDEF_SEQUENCE);

// SignedAndEnvelopedData (section 11.1): its certificates are a SET.
constexpr ASN1_TEMPLATE kSignEnvelopeFields[] = {
    KVRL_ASN1_FIELD(PKCS7_SIGN_ENVELOPE, version, ASN1_INTEGER),
    tpl::set_of(KVRL_ASN1_FIELD(PKCS7_SIGN_ENVELOPE, recipientinfo, PKCS7_RECIP_INFO)),
    tpl::set_of(KVRL_ASN1_FIELD(PKCS7_SIGN_ENVELOPE, md_algs, X509_ALGOR)),
    KVRL_ASN1_FIELD(PKCS7_SIGN_ENVELOPE, enc_data, PKCS7_ENC_CONTENT),
    tpl::optional(tpl::implicit_tag(0, tpl::set_of(KVRL_ASN1_FIELD(PKCS7_SIGN_ENVELOPE, cert, X509)))),
    tpl::optional(tpl::implicit_tag(1, tpl::set_of(KVRL_ASN1_FIELD(PKCS7_SIGN_ENVELOPE, crl, X509_CRL)))),
    tpl::set_of(KVRL_ASN1_FIELD(PKCS7_SIGN_ENVELOPE, signer_info, PKCS7_SIGNER_INFO)),
};
// The order of the fields matters to code that reads a signed message and this one alike, so do
// not assume members sit where PKCS7_SIGNED has them; here recipientinfo comes second.
constexpr ASN1_ITEM kSignEnvelope = tpl::sequence(kSignEnvelopeFields, sizeof(PKCS7_SIGN_ENVELOPE),
                                                  "PKCS7_SIGN_ENVELOPE", nullptr, ASN1_ITYPE_NDEF_SEQUENCE);

// EncryptedData (section 13) and DigestedData (section 12).
constexpr ASN1_TEMPLATE kEncryptFields[] = {
    KVRL_ASN1_FIELD(PKCS7_ENCRYPT, version, ASN1_INTEGER),
    KVRL_ASN1_FIELD(PKCS7_ENCRYPT, enc_data, PKCS7_ENC_CONTENT),
};
// The codec can read and write this record, but PKCS7_dataInit and PKCS7_dataDecode both refuse
// its type.
constexpr ASN1_ITEM kEncrypt =
    tpl::sequence(kEncryptFields, sizeof(PKCS7_ENCRYPT), "PKCS7_ENCRYPT", nullptr, ASN1_ITYPE_NDEF_SEQUENCE);

// The digest follows the contents it covers; PKCS7_dataFinal fills it from the filter for md.
constexpr ASN1_TEMPLATE kDigestFields[] = {
    KVRL_ASN1_FIELD(PKCS7_DIGEST, version, ASN1_INTEGER),
    KVRL_ASN1_FIELD(PKCS7_DIGEST, md, X509_ALGOR),
    KVRL_ASN1_FIELD(PKCS7_DIGEST, contents, PKCS7),
    KVRL_ASN1_FIELD(PKCS7_DIGEST, digest, ASN1_OCTET_STRING),
};
constexpr ASN1_ITEM kDigest =
    tpl::sequence(kDigestFields, sizeof(PKCS7_DIGEST), "PKCS7_DIGEST", nullptr, ASN1_ITYPE_NDEF_SEQUENCE);

// The signed attributes as signed: a SET OF sorted into DER order (the
// list reordered to match); as verified: the received order under the
// SET tag.
constexpr ASN1_TEMPLATE kAttrSignTt = tpl::set_order(tpl::field(0, "PKCS7_ATTRIBUTES", X509_ATTRIBUTE_it));
// Used by PKCS7_SIGNER_INFO_sign. Reordering the list matters because kSignerInfo later writes it
// unsorted: the message then carries the attributes in exactly the order that was signed.
constexpr ASN1_ITEM kAttrSign = tpl::template_item(kAttrSignTt, "PKCS7_ATTR_SIGN");
constexpr ASN1_TEMPLATE kAttrVerifyTt = tpl::implicit_tag(
    V_ASN1_SET, tpl::seq_of(tpl::field(0, "PKCS7_ATTRIBUTES", X509_ATTRIBUTE_it)), ASN1_TFLG_UNIVERSAL);
// In the message the attributes start with the implicit [0] tag, byte A0, but the signature covers
// them with the SET tag, byte 31. PKCS7_signatureVerify encodes through this item to get that form
// without sorting.
constexpr ASN1_ITEM kAttrVerify = tpl::template_item(kAttrVerifyTt, "PKCS7_ATTR_VERIFY");

}  // namespace

// ANY DEFINED BY records are not copied for the callers outside the
// library yet (internal/asn1_handout.h): the message item leaves as it is.
extern "C" const ASN1_ITEM *PKCS7_it(void) { return &kPkcs7; }
// The two records with a callback also pass their aux table to the export macro; keep the two in
// step when a callback is added to a record.
KVRL_ASN1_HANDED_ITEM_EXPORT(PKCS7_SIGNED, kSigned)
KVRL_ASN1_FUNCTIONS(PKCS7_SIGNED, PKCS7_SIGNED)
KVRL_ASN1_HANDED_ITEM_EXPORT(PKCS7_ISSUER_AND_SERIAL, kIssuerSerial)
KVRL_ASN1_FUNCTIONS(PKCS7_ISSUER_AND_SERIAL, PKCS7_ISSUER_AND_SERIAL)
KVRL_ASN1_HANDED_ITEM_EXPORT(PKCS7_SIGNER_INFO, kSignerInfo, kSignerInfoAux)
KVRL_ASN1_FUNCTIONS(PKCS7_SIGNER_INFO, PKCS7_SIGNER_INFO)
KVRL_ASN1_HANDED_ITEM_EXPORT(PKCS7_ENVELOPE, kEnvelope)
KVRL_ASN1_FUNCTIONS(PKCS7_ENVELOPE, PKCS7_ENVELOPE)
KVRL_ASN1_HANDED_ITEM_EXPORT(PKCS7_RECIP_INFO, kRecipInfo, kRecipInfoAux)
KVRL_ASN1_FUNCTIONS(PKCS7_RECIP_INFO, PKCS7_RECIP_INFO)
KVRL_ASN1_HANDED_ITEM_EXPORT(PKCS7_ENC_CONTENT, kEncContent)
KVRL_ASN1_FUNCTIONS(PKCS7_ENC_CONTENT, PKCS7_ENC_CONTENT)
KVRL_ASN1_HANDED_ITEM_EXPORT(PKCS7_SIGN_ENVELOPE, kSignEnvelope)
KVRL_ASN1_FUNCTIONS(PKCS7_SIGN_ENVELOPE, PKCS7_SIGN_ENVELOPE)
KVRL_ASN1_HANDED_ITEM_EXPORT(PKCS7_ENCRYPT, kEncrypt)
KVRL_ASN1_FUNCTIONS(PKCS7_ENCRYPT, PKCS7_ENCRYPT)
KVRL_ASN1_HANDED_ITEM_EXPORT(PKCS7_DIGEST, kDigest)
KVRL_ASN1_FUNCTIONS(PKCS7_DIGEST, PKCS7_DIGEST)
KVRL_ASN1_HANDED_ITEM_EXPORT(PKCS7_ATTR_SIGN, kAttrSign)
KVRL_ASN1_HANDED_ITEM_EXPORT(PKCS7_ATTR_VERIFY, kAttrVerify)

namespace kvrl::pkcs7 {

// Null message, missing type and unregistered OID all give 0, so callers can switch on the result
// without checks of their own and land in the default case.
int type_nid(const PKCS7 *p7) noexcept { return p7 != nullptr && p7->type != nullptr ? OBJ_obj2nid(p7->type) : 0; }

}  // namespace kvrl::pkcs7

// On failure the state is unchanged. For the enveloped types the lookup may also create the empty
// ciphertext string.
int kvrl_pkcs7_stream(PKCS7 *p7) {
    if (kvrl_pkcs7_get0_stream_content(p7) == nullptr) {
        return 0;
    }
    p7->state |= kPkcs7Streaming;
    return 1;
}

namespace {

// The encrypted content of an enveloped type, made empty when absent.
ASN1_OCTET_STRING *enc_content(PKCS7_ENC_CONTENT *ec) {
    // The field is optional, so leaving it null would make the encoder omit it and give streaming
    // nowhere to write. The result is null if the allocation fails.
    if (ec->enc_data == nullptr) {
        ec->enc_data = ASN1_OCTET_STRING_new();
    }
    return ec->enc_data;
}

}  // namespace

extern "C" {

PKCS7 *PKCS7_new_ex(KVRL_LIB_CTX *libctx, const char *propq) {
    auto *p7 = reinterpret_cast<PKCS7 *>(ASN1_item_new_ex(PKCS7_it(), libctx, propq));
    if (p7 == nullptr) {
        return nullptr;
    }
    // The library context is stored as a borrowed pointer and must outlive the message; the
    // property query is duplicated, so the caller may release its own string.
    p7->ctx.libctx = libctx;
    if (propq != nullptr && (p7->ctx.propq = KVRL_STRDUP(propq)) == nullptr) {
        // Freeing through the codec releases whatever the item allocated, not just the outer
        // structure.
        ASN1_item_free(reinterpret_cast<ASN1_VALUE *>(p7), PKCS7_it());
        return nullptr;
    }
    return p7;
}

PKCS7 *PKCS7_new(void) { return PKCS7_new_ex(nullptr, nullptr); }

void PKCS7_free(PKCS7 *p7) { ASN1_item_free(reinterpret_cast<ASN1_VALUE *>(p7), PKCS7_it()); }

PKCS7 *d2i_PKCS7(PKCS7 **a, const unsigned char **in, long len) {
    KVRL_LIB_CTX *libctx = nullptr;
    const char *propq = nullptr;
    // Passing in a message made by PKCS7_new_ex is how a caller binds the decoding to a context.
    // Otherwise both values stay null.
    if (a != nullptr && *a != nullptr) {
        libctx = (*a)->ctx.libctx;
        propq = (*a)->ctx.propq;
    }
    auto *ret = reinterpret_cast<PKCS7 *>(
        ASN1_item_d2i_ex(reinterpret_cast<ASN1_VALUE **>(a), in, len, PKCS7_it(), libctx, propq));
    if (ret != nullptr) {
        // Certificates and signer infos exist only after decoding, so the hand-down comes last. It
        // takes the context from ret itself, not from the two locals.
        kvrl_pkcs7_propagate_libctx(ret);
    }
    return ret;
}

int i2d_PKCS7(const PKCS7 *a, unsigned char **out) {
    return ASN1_item_i2d(reinterpret_cast<const ASN1_VALUE *>(a), out, PKCS7_it());
}

int i2d_PKCS7_NDEF(const PKCS7 *a, unsigned char **out) {
    return ASN1_item_ndef_i2d(reinterpret_cast<const ASN1_VALUE *>(a), out, PKCS7_it());
}

// The copy is the codec's: it is bound to no library context (a caller that
// needs one hands it over with kvrl_pkcs7_ctx_propagate).
PKCS7 *PKCS7_dup(const PKCS7 *p7) { return static_cast<PKCS7 *>(ASN1_item_dup(PKCS7_it(), p7)); }

int PKCS7_print_ctx(BIO *out, const PKCS7 *x, int indent, const ASN1_PCTX *pctx) {
    return ASN1_item_print(out, reinterpret_cast<const ASN1_VALUE *>(x), indent, PKCS7_it(), pctx);
}

// A null or untyped message also counts as other, so test for null before reading d.other. The
// cases must mirror kContentRows: a row added there but not here would have its union arm read as
// an ASN1_TYPE.
int PKCS7_type_is_other(const PKCS7 *p7) {
    switch (kvrl::pkcs7::type_nid(p7)) {
    case NID_pkcs7_data:
    case NID_pkcs7_signedData:
    case NID_pkcs7_envelopedData:
    case NID_pkcs7_signedAndEnvelopedData:
    case NID_pkcs7_digestData:
    case NID_pkcs7_encryptedData:
        return 0;
    default:
        return 1;
    }
}

// The result points into the message and stays owned by it. Signed, enveloped, digested and
// encrypted messages give null; only plain data or an OCTET STRING of an unlisted type qualifies.
ASN1_OCTET_STRING *PKCS7_get_octet_string(const PKCS7 *p7) {
    if (p7 == nullptr) {
        return nullptr;
    }
    if (kvrl::pkcs7::type_nid(p7) == NID_pkcs7_data) {
        return p7->d.data;
    }
    if (PKCS7_type_is_other(p7) && p7->d.other != nullptr && p7->d.other->type == V_ASN1_OCTET_STRING) {
        return p7->d.other->value.octet_string;
    }
    return nullptr;
}

// Returns the string itself, not a copy, so that the codec can fill it. Null does not imply a
// queued error: a data message without a string and the default case return it silently.
ASN1_OCTET_STRING *kvrl_pkcs7_get0_stream_content(PKCS7 *p7) {
    switch (kvrl::pkcs7::type_nid(p7)) {
    case NID_pkcs7_data:
        return p7->d.data;
    case NID_pkcs7_signedData:
        if (p7->d.sign == nullptr || p7->d.sign->contents == nullptr) {
            KVRL_RAISE(ERR_LIB_PKCS7, PKCS7_R_NO_CONTENT);
            return nullptr;
        }
        // Only plain data inside a signed message can be streamed; any other inner type has no
        // known string to fill.
        if (kvrl::pkcs7::type_nid(p7->d.sign->contents) != NID_pkcs7_data) {
            KVRL_RAISE(ERR_LIB_PKCS7, PKCS7_R_UNSUPPORTED_CONTENT_TYPE);
            return nullptr;
        }
        return p7->d.sign->contents->d.data;
    case NID_pkcs7_envelopedData:
        if (p7->d.enveloped == nullptr || p7->d.enveloped->enc_data == nullptr) {
            KVRL_RAISE(ERR_LIB_PKCS7, PKCS7_R_NO_CONTENT);
            return nullptr;
        }
        return enc_content(p7->d.enveloped->enc_data);
    case NID_pkcs7_signedAndEnvelopedData:
        if (p7->d.signed_and_enveloped == nullptr || p7->d.signed_and_enveloped->enc_data == nullptr) {
            KVRL_RAISE(ERR_LIB_PKCS7, PKCS7_R_NO_CONTENT);
            return nullptr;
        }
        return enc_content(p7->d.signed_and_enveloped->enc_data);
    default:
        return nullptr;
    }
}

const PKCS7_CTX *kvrl_pkcs7_get0_ctx(const PKCS7 *p7) { return p7 != nullptr ? &p7->ctx : nullptr; }

KVRL_LIB_CTX *kvrl_pkcs7_ctx_get0_libctx(const PKCS7_CTX *ctx) { return ctx != nullptr ? ctx->libctx : nullptr; }

const char *kvrl_pkcs7_ctx_get0_propq(const PKCS7_CTX *ctx) { return ctx != nullptr ? ctx->propq : nullptr; }

void kvrl_pkcs7_set0_libctx(PKCS7 *p7, KVRL_LIB_CTX *libctx) {
    if (p7 != nullptr) {
        p7->ctx.libctx = libctx;
    }
}

// A null propq clears the stored one and succeeds. Signer infos see the change at once through
// their ctx pointer, but certificates need another kvrl_pkcs7_propagate_libctx.
int kvrl_pkcs7_set1_propq(PKCS7 *p7, const char *propq) {
    if (p7 == nullptr) {
        return 0;
    }
    char *copy = nullptr;
    if (propq != nullptr && (copy = KVRL_STRDUP(propq)) == nullptr) {
        return 0;
    }
    // The old string goes only after the copy exists, so a failed allocation keeps the old value
    // and passing the message's own propq works.
    KVRL_FREE(p7->ctx.propq);
    p7->ctx.propq = copy;
    return 1;
}

void kvrl_pkcs7_propagate_libctx(PKCS7 *p7) {
    if (p7 == nullptr || p7->d.ptr == nullptr) {
        return;
    }
    // Lists that a type lacks stay null, and the loops below depend on KOVREL_sk_count giving no
    // positive count for them.
    KOVREL_SK *certs = nullptr, *rinfos = nullptr, *sinfos = nullptr;
    switch (kvrl::pkcs7::type_nid(p7)) {
    case NID_pkcs7_signedData:
        certs = p7->d.sign->cert;
        sinfos = p7->d.sign->signer_info;
        break;
    case NID_pkcs7_signedAndEnvelopedData:
        certs = p7->d.signed_and_enveloped->cert;
        sinfos = p7->d.signed_and_enveloped->signer_info;
        rinfos = p7->d.signed_and_enveloped->recipientinfo;
        break;
    case NID_pkcs7_envelopedData:
        rinfos = p7->d.enveloped->recipientinfo;
        break;
    default:
        return;
    }
    for (int i = 0; i < KOVREL_sk_count(certs); ++i) {
        (void)kvrl_x509_set_libctx(static_cast<X509 *>(KOVREL_sk_get(certs, i)), p7->ctx.libctx, p7->ctx.propq);
    }
    for (int i = 0; i < KOVREL_sk_count(rinfos); ++i) {
        auto *ri = static_cast<PKCS7_RECIP_INFO *>(KOVREL_sk_get(rinfos, i));
        if (ri->cert != nullptr) {
            (void)kvrl_x509_set_libctx(ri->cert, p7->ctx.libctx, p7->ctx.propq);
        }
    }
    for (int i = 0; i < KOVREL_sk_count(sinfos); ++i) {
        // The signer shares the message's context rather than copying it, so it must not be used
        // for signing after the message is freed.
        static_cast<PKCS7_SIGNER_INFO *>(KOVREL_sk_get(sinfos, i))->ctx = &p7->ctx;
    }
}

int kvrl_pkcs7_ctx_propagate(const PKCS7 *from, PKCS7 *to) {
    // The step that can fail comes first; if the copy fails, the target keeps both its old query
    // and its old library context.
    if (from == nullptr || to == nullptr || !kvrl_pkcs7_set1_propq(to, from->ctx.propq)) {
        return 0;
    }
    to->ctx.libctx = from->ctx.libctx;
    kvrl_pkcs7_propagate_libctx(to);
    return 1;
}

}  // extern "C"
