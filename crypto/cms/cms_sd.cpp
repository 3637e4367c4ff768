// SignedData (RFC 5652 section 5): making a SignedData, adding signers
// with their digest and signature algorithms and default signed
// attributes, signing once the content has passed the digest chain, and
// the per-signer checks of verification.
//
// Two kinds of signer: digest-then-sign keys (RSA, ECDSA, DSA) sign the
// digest of the signed attributes or, without attributes, of the content;
// message-signature keys (EdDSA, ML-DSA, SLH-DSA: RFC 8419 and the LAMPS
// documents for them) sign the DER of the attributes themselves or,
// without attributes, the whole content, read again from the content BIO.
#include "internal/cms.h"

#include <kovrel/asn1.h>
#include <kovrel/bio.h>
#include <kovrel/err.h>
#include <kovrel/evp.h>
#include <kovrel/objects.h>
#include <kovrel/pkey.h>
#include <kovrel/x509.h>
#include <kovrel/x509v3.h>

#include "internal/asn1_item.h"
#include "internal/err.h"
#include "internal/mem.h"
#include "internal/owned.h"

#include <cstring>
#include <string_view>
#include <vector>

namespace kvrl::cms {

namespace {

// Keys that sign the message itself, and their digests (the digest
// algorithm a signer names, and the one that digests the content for
// messageDigest).  "fixed": the row's digest replaces the caller's.
struct DirectSigKey {
    // Matched against the key's type name, and also the name under which message_signature fetches
    // the signature method, so it has to fit both uses.
    const char *name;
    const char *md_with_attrs;  // null: the key's own default
    // When true, a caller's digest is overridden: ED25519 with SHA256 requested still gets SHA512.
    // When false, the row only fills in for a caller that named none.
    bool fixed_with_attrs;
    // Used in place of md_with_attrs when the signer is added with CMS_NOATTR: ML-DSA-65 without a
    // requested digest gets SHA512 then, and SHAKE256 with attributes.
    const char *md_no_attrs;
    bool fixed_no_attrs;
};

// md_no_attrs is passed to a fetch without a null test, so each row has to name one; only
// md_with_attrs may be null, as for ED448.
constexpr DirectSigKey cms_direct_sig_keys[] = {
    {"ML-DSA-44", "SHAKE256", false, "SHA512", false},
    {"ML-DSA-65", "SHAKE256", false, "SHA512", false},
    {"ML-DSA-87", "SHAKE256", false, "SHA512", false},
    {"ED25519", "SHA512", true, "SHA512", true},
    {"ED448", nullptr, true, "SHAKE256", true},
    {"SLH-DSA-SHA2-128f", "SHA256", false, "SHA256", false},
    {"SLH-DSA-SHA2-128s", "SHA256", false, "SHA256", false},
    {"SLH-DSA-SHA2-192f", "SHA512", false, "SHA512", false},
    {"SLH-DSA-SHA2-192s", "SHA512", false, "SHA512", false},
    {"SLH-DSA-SHA2-256f", "SHA512", false, "SHA512", false},
    {"SLH-DSA-SHA2-256s", "SHA512", false, "SHA512", false},
    {"SLH-DSA-SHAKE-128f", "SHAKE128", false, "SHAKE128", false},
    {"SLH-DSA-SHAKE-128s", "SHAKE128", false, "SHAKE128", false},
    {"SLH-DSA-SHAKE-192f", "SHAKE256", false, "SHAKE256", false},
    {"SLH-DSA-SHAKE-192s", "SHAKE256", false, "SHAKE256", false},
    {"SLH-DSA-SHAKE-256f", "SHAKE256", false, "SHAKE256", false},
    {"SLH-DSA-SHAKE-256s", "SHAKE256", false, "SHAKE256", false},
};

// Returns a pointer into the static table, or null for a key without a row, such as RSA or ECDSA.
// Callers read null as "no special digest rule".
const DirectSigKey *direct_sig_row(const EVP_PKEY *pkey) noexcept {
    for (const DirectSigKey &row : cms_direct_sig_keys) {
        if (EVP_PKEY_has_type_name(pkey, row.name)) {
            return &row;
        }
    }
    return nullptr;
}

// True when the key signs without a digest of its own choosing (its
// default digest is mandatory and none).
bool signs_message(EVP_PKEY *pkey) noexcept {
    char name[80] = {0};
    // Both conditions count: a key that names a real digest, or names UNDEF with a return value
    // other than 2, is treated as digest-then-sign. Failures of this probe are an ordinary answer,
    // so their errors are kept off the queue.
    return kvrl::err::quietly(
        [&] { return EVP_PKEY_get_default_md_name(pkey, name, sizeof(name)) == 2 && std::strcmp(name, "UNDEF") == 0; });
}

// The signature method name of a key that signs the message itself
// without signed attributes: its table row, or its type name when it
// reports no default digest; null for digest-then-sign keys.
const char *message_sig_name(EVP_PKEY *pkey) noexcept {
    // The table goes first, so a listed key is recognised whatever it reports about its default
    // digest.
    if (const DirectSigKey *row = direct_sig_row(pkey)) {
        return row->name;
    }
    // Wider than signs_message: a key that fails to report a default digest at all also counts as
    // signing the message itself.
    if (kvrl::err::quietly([&] {
            char name[80] = {0};
            return EVP_PKEY_get_default_md_name(pkey, name, sizeof(name)) <= 0 || std::strcmp(name, "UNDEF") == 0;
        })) {
        return EVP_PKEY_get0_key_type_name(pkey);
    }
    return nullptr;
}

// A signer not attached to a CMS context falls back to null, the default library context.
KVRL_LIB_CTX *libctx_of(const CMS_SignerInfo *si) noexcept {
    return si->cms_ctx != nullptr ? si->cms_ctx->libctx : nullptr;
}
const char *propq_of(const CMS_SignerInfo *si) noexcept {
    return si->cms_ctx != nullptr ? si->cms_ctx->propq : nullptr;
}

// The name of an algorithm identifier's object, as fetches take it.
bool algor_name(const X509_ALGOR *alg, char *buf, int len) noexcept {
    // Fails when the identifier has no object or its text cannot be produced, so callers never go
    // on with an unset buffer.
    const ASN1_OBJECT *obj = nullptr;
    X509_ALGOR_get0(&obj, nullptr, nullptr, alg);
    return obj != nullptr && OBJ_obj2txt(buf, len, obj, 0) > 0;
}

// The generic per-key step: the signature algorithm identifier from the
// digest and the key type (RFC 5754, RFC 8419).
int cms_generic_sign(CMS_SignerInfo *si, int cmd) noexcept {
    // Verification needs nothing from the generic step; only RSA has parameters to check or load
    // at that point.
    if (cmd == 1) {
        return 1;
    }
    const ASN1_OBJECT *dobj = nullptr;
    X509_ALGOR_get0(&dobj, nullptr, nullptr, si->digestAlgorithm);
    const int dnid = OBJ_obj2nid(dobj);
    int pknid = EVP_PKEY_get_base_type_id(si->pkey);
    if (pknid <= 0) {
        // Provider keys go by their algorithm's name, which for ML-DSA
        // and SLH-DSA is the object's long name ("ML-DSA-44").
        pknid = OBJ_txt2nid(EVP_PKEY_get0_key_type_name(si->pkey));
    }
    // Both halves must be known before an identifier can be composed; an unknown digest or key
    // type ends in -1, which cms_sd_asn1_ctrl turns into false.
    if (dnid == NID_UNDEF || pknid <= 0) {
        return -1;
    }
    int snid = NID_UNDEF;
    // A message-signing key is its own signature algorithm, so ED25519 writes the ED25519
    // identifier whatever the digest. Other keys need a registered pair: SHA-256 with an EC key
    // gives ecdsa-with-SHA256, and a pair without an identifier fails.
    if (signs_message(si->pkey)) {
        snid = pknid;
    } else if (!OBJ_find_sigid_by_algs(&snid, dnid, pknid)) {
        return -1;
    }
    // V_ASN1_UNDEF leaves the parameters out altogether, unlike the explicit NULL written for
    // rsaEncryption.
    return X509_ALGOR_set0(si->signatureAlgorithm, OBJ_nid2obj(snid), V_ASN1_UNDEF, nullptr) ? 1 : -1;
}

// The per-key-type step of signing (0) and verifying (1).
bool cms_sd_asn1_ctrl(CMS_SignerInfo *si, int cmd) noexcept {
    // Both RSA key types take the RSA path because their identifier depends on the padding in
    // si->pctx, not just on digest and key type. A caller that wants PSS parameters written or
    // loaded must therefore have si->pctx in place before this call.
    if (EVP_PKEY_has_type_name(si->pkey, "RSA") || EVP_PKEY_has_type_name(si->pkey, "RSA-PSS")) {
        return kvrl_cms_rsa_sign(si, cmd);
    }
    return cms_generic_sign(si, cmd) > 0;
}

// The result is a new reference that the caller must free, or null when the digest cannot be
// fetched under this context and property query.
EVP_MD *fetch_md(const char *name, const CMS_CTX *ctx) noexcept {
    return EVP_MD_fetch(ctx != nullptr ? ctx->libctx : nullptr, name, ctx != nullptr ? ctx->propq : nullptr);
}

// The default digest of a key: its table row, else the key's own.
EVP_MD *kvrl_cms_get_default_md(EVP_PKEY *pk, const CMS_CTX *ctx) noexcept {
    // A row with a null md_with_attrs falls through to the key's own answer, as ED448 does.
    const DirectSigKey *row = direct_sig_row(pk);
    if (row != nullptr && row->md_with_attrs != nullptr) {
        return fetch_md(row->md_with_attrs, ctx);
    }
    int nid = NID_UNDEF;
    // Success with NID_UNDEF means the key has no digest to offer, and counts as a failure just
    // like a refused query.
    if (EVP_PKEY_get_default_md_nid(pk, &nid) <= 0 || nid == NID_UNDEF) {
        KVRL_RAISE_DATA(ERR_LIB_CMS, CMS_R_NO_DEFAULT_DIGEST, "pkey nid=%d", EVP_PKEY_get_base_type_id(pk));
        return nullptr;
    }
    EVP_MD *md = fetch_md(OBJ_nid2sn(nid), ctx);
    if (md == nullptr) {
        KVRL_RAISE_DATA(ERR_LIB_CMS, CMS_R_NO_DEFAULT_DIGEST, "default md nid=%d", nid);
    }
    return md;
}

// The digest a new signer uses (the caller's may be null); null raised.
EVP_MD *choose_md(EVP_PKEY *pk, const EVP_MD *md, unsigned flags, const CMS_CTX *ctx) noexcept {
    // The result is always a reference of the caller's own, whether fetched or taken on md, so
    // CMS_add1_signer can free it the same way in each case. For ML-DSA-65 with attributes, a
    // requested SHA256 is kept and no request gives SHAKE256; for ED25519 either gives SHA512.
    const DirectSigKey *row = direct_sig_row(pk);
    if ((flags & CMS_NOATTR) && row != nullptr) {
        // If the row's digest cannot be fetched, control falls through to the rules for signers
        // with attributes instead of failing at once, hence the silenced errors.
        EVP_MD *fixed = kvrl::err::quietly([&] { return fetch_md(row->md_no_attrs, ctx); });
        if (fixed != nullptr) {
            if (row->fixed_no_attrs || md == nullptr) {
                return fixed;
            }
            // The caller's digest wins over an unfixed row, so the fetched one is given back and a
            // reference is taken on md instead.
            EVP_MD_free(fixed);
            EVP_MD_up_ref(const_cast<EVP_MD *>(md));
            return const_cast<EVP_MD *>(md);
        }
    }
    // Keys without a row are never fixed, so a digest given for an RSA or ECDSA key is used as it
    // stands.
    const bool fixed = row != nullptr && row->fixed_with_attrs;
    if (md != nullptr && !fixed) {
        EVP_MD_up_ref(const_cast<EVP_MD *>(md));
        return const_cast<EVP_MD *>(md);
    }
    // A fixed row needs the default even over the caller's digest; the
    // errors of a missing default stay only when the caller gave none.
    kvrl::err::Mark mark;
    EVP_MD *def = kvrl_cms_get_default_md(pk, ctx);
    if (def != nullptr || md == nullptr) {
        mark.keep();
    }
    return def;
}

// Keeps one entry per digest, since kvrl_cms_SignedData_init_bio builds a digest filter from each
// entry. Two signers using SHA-256 thus share one entry and the content is hashed once for both.
bool add_digest_algorithm(CMS_SignedData *sd, const EVP_MD *md) noexcept {
    for (int i = 0; i < KOVREL_sk_count(sd->digestAlgorithms); ++i) {
        char name[80];
        // Comparing through EVP_MD_is_a matches by algorithm, so a digest known under several
        // names is not entered twice.
        if (algor_name(static_cast<const X509_ALGOR *>(KOVREL_sk_get(sd->digestAlgorithms, i)), name, sizeof(name)) &&
            EVP_MD_is_a(md, name)) {
            return true;
        }
    }
    kvrl::own::Algor alg(X509_ALGOR_new());
    if (alg == nullptr || !X509_ALGOR_set_md(alg.get(), md)) {
        return false;
    }
    if (sd->digestAlgorithms == nullptr && (sd->digestAlgorithms = KOVREL_sk_create()) == nullptr) {
        KVRL_RAISE(ERR_LIB_CMS, ERR_R_CRYPTO_LIB);
        return false;
    }
    // The list owns alg only after a successful append; until then the owner frees it on return.
    if (KOVREL_sk_append(sd->digestAlgorithms, alg.get()) <= 0) {
        KVRL_RAISE(ERR_LIB_CMS, ERR_R_CRYPTO_LIB);
        return false;
    }
    (void)alg.release();
    return true;
}

// Gives kvrl::Owned a plain function to call, so that a signer under construction is released
// through its ASN.1 item on each early return.
void free_si(CMS_SignerInfo *si) noexcept { ASN1_item_free(reinterpret_cast<ASN1_VALUE *>(si), CMS_SignerInfo_it()); }

// The DER of the signed attributes: sorted (for signing and message
// signatures) or in the order received (digest-then-sign verification).
int attrs_der(const CMS_SignerInfo *si, bool sorted, unsigned char **out) noexcept {
    // The encoder allocates *out and the caller must free it; a result of zero or less means there
    // is nothing usable to sign or verify.
    return ASN1_item_i2d(reinterpret_cast<const ASN1_VALUE *>(si->signedAttrs), out,
                         sorted ? CMS_Attributes_Sign_it() : CMS_Attributes_Verify_it());
}

// Signing covers the attributes in DER order; the record takes that order
// too (it held them in the order they were added), so that verifying it
// before it is written checks the bytes that were signed.
bool adopt_signed_order(CMS_SignerInfo *si, const unsigned char *der, int len) noexcept {
    // A copy of the pointer, because decoding moves it forward while der must stay at the start
    // for the caller's signing step.
    const unsigned char *p = der;
    // Decoded before the old list is freed, so a failure leaves the signer with its attributes
    // intact. The item that keeps the received order is used, so the sorted order in der is what
    // the new list holds.
    ASN1_VALUE *sorted = ASN1_item_d2i(nullptr, &p, len, CMS_Attributes_Verify_it());
    if (sorted == nullptr) {
        return false;
    }
    ASN1_item_free(reinterpret_cast<ASN1_VALUE *>(si->signedAttrs), CMS_Attributes_Verify_it());
    si->signedAttrs = reinterpret_cast<KOVREL_SK *>(sorted);
    return true;
}

// Reads what is left of a BIO from its start into one buffer (empty
// content is a zero-length message).
bool read_all(BIO *data, std::vector<unsigned char> *out) noexcept {
    // The content has already been read once through the digest chain, so it has to be rewound
    // first.
    if (BIO_ctrl(data, BIO_C_SEEK, 0, nullptr) < 0) {
        return false;
    }
    out->clear();
    unsigned char block[4096];
    for (;;) {
        // A short read is not the end; only 0 is. Content of 5000 bytes read in full blocks
        // arrives as 4096, then 904, then 0.
        const int n = BIO_read(data, block, sizeof(block));
        if (n < 0) {
            return false;
        }
        if (n == 0) {
            return true;
        }
        out->insert(out->end(), block, block + n);
    }
}

// Signs or verifies the whole content with a message-signature key.
// Streams when the method can, else one call over the whole content.
Verdict message_signature(CMS_SignerInfo *si, const char *name, BIO *data, bool sign) noexcept {
    // Reached when the caller has no content to hand over, as through
    // CMS_SignerInfo_verify_content, which passes null. A message signature without attributes
    // cannot be worked out from the digest chain alone.
    if (data == nullptr) {
        KVRL_RAISE(ERR_LIB_CMS, CMS_R_NO_CONTENT);
        return Verdict::error;
    }
    kvrl::own::PkeyCtx pctx(EVP_PKEY_CTX_new_for_key(libctx_of(si), si->pkey, propq_of(si)));
    kvrl::Owned<EVP_SIGNATURE, EVP_SIGNATURE_release> sig(EVP_SIGNATURE_fetch_named(libctx_of(si), name, nullptr));
    if (pctx == nullptr || sig == nullptr) {
        return Verdict::error;
    }
    // Only 1 counts as success, so an operation that reports itself as unsupported with another
    // value is an error and not a mismatch.
    if ((sign ? EVP_PKEY_init_sign_message(pctx.get(), sig.get(), nullptr)
              : EVP_PKEY_init_verify_message(pctx.get(), sig.get(), nullptr)) != 1) {
        return Verdict::error;
    }
    // Only the verifying branches read these; a missing signature becomes a null pointer with
    // length 0.
    const unsigned char *sigbytes = si->signature != nullptr ? si->signature->data : nullptr;
    const size_t siglen = si->signature != nullptr ? static_cast<size_t>(si->signature->length) : 0;
    std::vector<unsigned char> out;
    if (EVP_SIGNATURE_supports_message_streaming(sig.get())) {
        if (BIO_ctrl(data, BIO_C_SEEK, 0, nullptr) < 0) {
            return sign ? Verdict::error : Verdict::mismatch;
        }
        // The content passes through this block piece by piece, so memory use does not grow with
        // it. Read in full blocks, 2500 bytes give updates of 1024, 1024 and 452, and the next
        // read of 0 ends the loop.
        unsigned char block[1024];
        // Empty content is the zero-length message: one empty update, so
        // that a method whose message starts at its first update has begun.
        bool started = false;
        for (;;) {
            const int n = BIO_read(data, block, sizeof(block));
            if (n < 0) {
                return sign ? Verdict::error : Verdict::mismatch;
            }
            // Once an update has been made, 0 just ends the loop. On empty content started is
            // still false, so the code goes on to one update of length 0 and leaves through last.
            if (n == 0 && started) {
                break;
            }
            const bool last = n == 0;
            started = true;
            if ((sign ? EVP_PKEY_sign_message_update(pctx.get(), block, static_cast<size_t>(n))
                      : EVP_PKEY_verify_message_update(pctx.get(), block, static_cast<size_t>(n))) <= 0) {
                if (!sign) {
                    KVRL_RAISE(ERR_LIB_CMS, CMS_R_VERIFICATION_FAILURE);
                    return Verdict::mismatch;
                }
                return Verdict::error;
            }
            if (last) {
                break;
            }
        }
        if (sign) {
            size_t len = 0;
            // The first final call, with a null buffer, only asks for the size. The second writes
            // the signature and may lower len, which is why out is resized again.
            if (EVP_PKEY_sign_message_final(pctx.get(), nullptr, &len) <= 0) {
                return Verdict::error;
            }
            out.resize(len);
            if (EVP_PKEY_sign_message_final(pctx.get(), out.data(), &len) <= 0) {
                return Verdict::error;
            }
            out.resize(len);
        } else {
            // The signature must be set on the context before the final call, which takes no
            // signature argument of its own.
            if (EVP_PKEY_CTX_set_signature(pctx.get(), sigbytes, siglen) <= 0 ||
                EVP_PKEY_verify_message_final(pctx.get()) <= 0) {
                KVRL_RAISE(ERR_LIB_CMS, CMS_R_VERIFICATION_FAILURE);
                return Verdict::mismatch;
            }
        }
    } else {
        // One buffer; empty content is the zero-length message.
        std::vector<unsigned char> msg;
        if (!read_all(data, &msg)) {
            return sign ? Verdict::error : Verdict::mismatch;
        }
        // An empty vector may return a null data pointer, so a real address stands in for it; its
        // byte is not part of the message, whose length is still passed as 0.
        static constexpr unsigned char kNothing[1] = {0};
        const unsigned char *m = msg.empty() ? kNothing : msg.data();
        if (sign) {
            size_t len = 0;
            // A null output asks for the size first, as in the streaming branch.
            if (EVP_PKEY_sign(pctx.get(), nullptr, &len, m, msg.size()) <= 0) {
                return Verdict::error;
            }
            out.resize(len);
            if (EVP_PKEY_sign(pctx.get(), out.data(), &len, m, msg.size()) <= 0) {
                return Verdict::error;
            }
            out.resize(len);
        } else if (EVP_PKEY_verify(pctx.get(), sigbytes, siglen, m, msg.size()) <= 0) {
            KVRL_RAISE(ERR_LIB_CMS, CMS_R_VERIFICATION_FAILURE);
            return Verdict::mismatch;
        }
    }
    // The signer's signature is replaced only here, after the whole operation has succeeded, so a
    // failure earlier leaves the old value.
    if (sign && !ASN1_OCTET_STRING_set(si->signature, out.data(), static_cast<int>(out.size()))) {
        return Verdict::error;
    }
    return Verdict::valid;
}

bool add_message_digest_attrs(CMS_SignerInfo *si, const CMS_ContentInfo *cms, const unsigned char *md,
                              unsigned mdlen) noexcept {
    const CMS_EncapsulatedContentInfo *ec = cms->d.signedData->encapContentInfo;
    // RFC 5652 requires both attributes whenever signed attributes are present. The digest binds
    // the content and the type binds how it is to be read. The type is passed as an object, with
    // -1 in place of a byte count.
    return CMS_signed_add1_attr_by_NID(si, NID_messageDigest, V_ASN1_OCTET_STRING, md, static_cast<int>(mdlen)) &&
           CMS_signed_add1_attr_by_NID(si, NID_contentType, V_ASN1_OBJECT, ec->eContentType, -1);
}

// Signs one signer after the content has run through chain, by one of four routes. With
// attributes, the digest goes into them and CMS_SignerInfo_sign does the rest. Without them, a
// prepared si->pctx signs the digest, a message-signing key signs data itself, and the remaining
// keys finish the digest and sign in one call. precomp, when given, replaces the digest of the
// chain.
bool cms_SignerInfo_content_sign(CMS_ContentInfo *cms, CMS_SignerInfo *si, BIO *chain, BIO *data,
                                 const unsigned char *precomp, unsigned precomp_len) noexcept {
    kvrl::own::MdCtx mctx(EVP_MD_CTX_new());
    if (mctx == nullptr) {
        KVRL_RAISE(ERR_LIB_CMS, kvrl::cms::kCmsLib);
        return false;
    }
    if (si->pkey == nullptr) {
        KVRL_RAISE(ERR_LIB_CMS, CMS_R_NO_PRIVATE_KEY);
        return false;
    }
    // A signer with a context was prepared under CMS_KEY_PARAM, and CMS_add1_signer left its
    // identifier unwritten. By now the caller has set padding and the like, so it can be written
    // to match.
    if (si->pctx != nullptr && !cms_sd_asn1_ctrl(si, 0)) {
        return false;
    }
    if (!kvrl_cms_DigestAlgorithm_find_ctx(mctx.get(), chain, si->digestAlgorithm)) {
        return false;
    }
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned mdlen = 0;
    // Called only on the routes that need a finished digest, because finishing ends the context
    // that EVP_SignFinal_ex below still has to use.
    auto final_digest = [&]() -> bool {
        if (precomp != nullptr) {
            // The caller's digest is bounded by the local buffer; a longer one fails instead of
            // being cut.
            if (precomp_len > sizeof(md)) {
                return false;
            }
            std::memcpy(md, precomp, precomp_len);
            mdlen = precomp_len;
            return true;
        }
        // An extendable-output digest has no fixed length, so the context's size is asked for and
        // must lie between 1 and the size of md.
        if (EVP_MD_xof(EVP_MD_CTX_get0_md(mctx.get()))) {
            const int n = EVP_MD_CTX_get_size_ex(mctx.get());
            if (n <= 0 || n > static_cast<int>(sizeof(md)) ||
                EVP_DigestFinalXOF(mctx.get(), md, static_cast<size_t>(n)) <= 0) {
                return false;
            }
            mdlen = static_cast<unsigned>(n);
            return true;
        }
        return EVP_DigestFinal_ex(mctx.get(), md, &mdlen) > 0;
    };
    if (si->signedAttrs != nullptr) {
        // The order matters: the digest attribute has to be in the list before the list is encoded
        // and signed.
        return final_digest() && add_message_digest_attrs(si, cms, md, mdlen) && CMS_SignerInfo_sign(si) == 1;
    }
    if (si->pctx != nullptr) {
        if (!final_digest()) {
            return false;
        }
        size_t siglen = static_cast<size_t>(EVP_PKEY_get_size(si->pkey));
        std::vector<unsigned char> sig(siglen);
        // The context moves out of the signer and is freed on return, successful or not, so it
        // serves for one signature only.
        kvrl::own::PkeyCtx pctx(si->pctx);
        si->pctx = nullptr;
        // sig starts at the key's maximum size and siglen comes back as the real one. An ECDSA
        // signature can be shorter than the maximum, so siglen is what gets stored.
        if (EVP_PKEY_sign(pctx.get(), sig.data(), &siglen, md, mdlen) <= 0) {
            return false;
        }
        return ASN1_OCTET_STRING_set(si->signature, sig.data(), static_cast<int>(siglen)) != 0;
    }
    // A digest computed elsewhere serves only the routes above. Message-signing keys need the
    // content itself, and EVP_SignFinal_ex works from the running context, which never saw
    // precomp.
    if (precomp != nullptr) {
        KVRL_RAISE(ERR_LIB_CMS, CMS_R_OPERATION_UNSUPPORTED);
        return false;
    }
    if (const char *name = message_sig_name(si->pkey)) {
        return message_signature(si, name, data, true) == Verdict::valid;
    }
    unsigned siglen = static_cast<unsigned>(EVP_PKEY_get_size(si->pkey));
    std::vector<unsigned char> sig(siglen);
    if (!EVP_SignFinal_ex(mctx.get(), sig.data(), &siglen, si->pkey, libctx_of(si), propq_of(si))) {
        KVRL_RAISE(ERR_LIB_CMS, CMS_R_SIGNFINAL_ERROR);
        return false;
    }
    return ASN1_OCTET_STRING_set(si->signature, sig.data(), static_cast<int>(siglen)) != 0;
}

// messageDigest of another signer with the same digest (CMS_REUSE_DIGEST).
bool cms_copy_messageDigest(CMS_ContentInfo *cms, CMS_SignerInfo *si) noexcept {
    KOVREL_SK *sinfos = cms->d.signedData->signerInfos;
    for (int i = 0; i < KOVREL_sk_count(sinfos); ++i) {
        auto *other = static_cast<CMS_SignerInfo *>(KOVREL_sk_get(sinfos, i));
        // A donor must be another signer, have attributes and name the same digest algorithm. The
        // first one found decides, and if its messageDigest cannot be read the copy fails without
        // trying further signers.
        if (other == si || other->signedAttrs == nullptr ||
            OBJ_cmp(si->digestAlgorithm->algorithm, other->digestAlgorithm->algorithm) != 0) {
            continue;
        }
        auto *md = static_cast<ASN1_OCTET_STRING *>(
            single_attr_value(other->signedAttrs, NID_messageDigest, V_ASN1_OCTET_STRING));
        if (md == nullptr) {
            KVRL_RAISE(ERR_LIB_CMS, CMS_R_ERROR_READING_MESSAGEDIGEST_ATTRIBUTE);
            return false;
        }
        return add_message_digest_attrs(si, cms, md->data, static_cast<unsigned>(md->length));
    }
    KVRL_RAISE(ERR_LIB_CMS, CMS_R_NO_MATCHING_DIGEST);
    return false;
}

// Versions only go up: raising 1 to 3 gives 3, raising 5 to 3 leaves 5. That lets the rules in
// apply_versions run in whatever order and more than once.
void raise_version(int32_t *version, int32_t at_least) noexcept {
    if (*version < at_least) {
        *version = at_least;
    }
}

// RFC 5652 section 5.1: the SignedData and SignerInfo version rules.
void apply_versions(CMS_SignedData *sd) noexcept {
    // Each certificate form sets a floor and the highest one wins: a version 1 attribute
    // certificate alone gives 3, and together with an "other" certificate gives 5.
    for (int i = 0; i < KOVREL_sk_count(sd->certificates); ++i) {
        const auto *cch = static_cast<const CMS_CertificateChoices *>(KOVREL_sk_get(sd->certificates, i));
        if (cch->type == kCmsCertChoiceOther) {
            raise_version(&sd->version, 5);
        } else if (cch->type == kCmsCertChoiceV2Acert) {
            raise_version(&sd->version, 4);
        } else if (cch->type == kCmsCertChoiceV1Acert) {
            raise_version(&sd->version, 3);
        }
    }
    for (int i = 0; i < KOVREL_sk_count(sd->crls); ++i) {
        if (static_cast<const CMS_RevocationInfoChoice *>(KOVREL_sk_get(sd->crls, i))->type == kCmsRevChoiceOther) {
            raise_version(&sd->version, 5);
        }
    }
    if (OBJ_obj2nid(sd->encapContentInfo->eContentType) != NID_pkcs7_data) {
        raise_version(&sd->version, 3);
    }
    for (int i = 0; i < KOVREL_sk_count(sd->signerInfos); ++i) {
        auto *si = static_cast<CMS_SignerInfo *>(KOVREL_sk_get(sd->signerInfos, i));
        // A signer named by key identifier lifts both its own version and that of the SignedData
        // to 3, while issuer and serial number need only 1. Plain data with just such signers and
        // ordinary certificates therefore stays at version 1.
        if (si->sid->type == CMS_SIGNERINFO_KEYIDENTIFIER) {
            raise_version(&si->version, 3);
            raise_version(&sd->version, 3);
        } else {
            raise_version(&si->version, 1);
        }
    }
    raise_version(&sd->version, 1);
}

CMS_SignedData *cms_signed_data_init(CMS_ContentInfo *cms) noexcept {
    // Existing content is not replaced: signed_data decides whether it is usable, so the call can
    // be repeated on a structure that is already a SignedData.
    if (cms->d.other != nullptr) {
        return signed_data(cms);
    }
    auto *sd = reinterpret_cast<CMS_SignedData *>(ASN1_item_new(CMS_SignedData_it()));
    if (sd == nullptr) {
        KVRL_RAISE(ERR_LIB_CMS, ERR_R_ASN1_LIB);
        return nullptr;
    }
    sd->version = 1;
    ASN1_OBJECT_free(sd->encapContentInfo->eContentType);
    sd->encapContentInfo->eContentType = OBJ_nid2obj(NID_pkcs7_data);
    // Marks the structure as still being built. While it is set, kvrl_cms_SignedData_init_bio may
    // raise versions; kvrl_cms_SignedData_final clears it once all signers have signed.
    sd->encapContentInfo->partial = 1;
    ASN1_OBJECT_free(cms->contentType);
    cms->contentType = OBJ_nid2obj(NID_pkcs7_signedData);
    // Attached last, after which cms owns sd and the caller only borrows the returned pointer.
    cms->d.signedData = sd;
    return sd;
}

}  // namespace

// Checks one signer against content that has already been read through chain. With signed
// attributes only messageDigest is compared, so Verdict::valid then says nothing about the
// signature, which CMS_SignerInfo_verify has to check over the attributes. Without attributes the
// signature itself is verified here.
Verdict signer_verify_content(CMS_SignerInfo *si, BIO *chain, BIO *data) noexcept {
    kvrl::own::MdCtx mctx(EVP_MD_CTX_new());
    if (mctx == nullptr) {
        KVRL_RAISE(ERR_LIB_CMS, ERR_R_EVP_LIB);
        return Verdict::error;
    }
    const ASN1_OCTET_STRING *expected = nullptr;
    if (si->signedAttrs != nullptr) {
        expected = static_cast<const ASN1_OCTET_STRING *>(
            single_attr_value(si->signedAttrs, NID_messageDigest, V_ASN1_OCTET_STRING));
        // An attribute list without a readable messageDigest is an error, not a fallback to the
        // route without attributes; otherwise the content would not be tied to what was signed.
        if (expected == nullptr) {
            KVRL_RAISE(ERR_LIB_CMS, CMS_R_ERROR_READING_MESSAGEDIGEST_ATTRIBUTE);
            return Verdict::error;
        }
    }
    if (!kvrl_cms_DigestAlgorithm_find_ctx(mctx.get(), chain, si->digestAlgorithm)) {
        return Verdict::error;
    }
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned mdlen = 0;
    bool finished = false;
    if (EVP_MD_xof(EVP_MD_CTX_get0_md(mctx.get()))) {
        const int n = EVP_MD_CTX_get_size_ex(mctx.get());
        finished = n > 0 && n <= static_cast<int>(sizeof(md)) &&
                   EVP_DigestFinalXOF(mctx.get(), md, static_cast<size_t>(n)) > 0;
        mdlen = n > 0 ? static_cast<unsigned>(n) : 0;
    } else {
        finished = EVP_DigestFinal_ex(mctx.get(), md, &mdlen) > 0;
    }
    if (!finished) {
        KVRL_RAISE(ERR_LIB_CMS, CMS_R_UNABLE_TO_FINALIZE_CONTEXT);
        return Verdict::error;
    }
    if (expected != nullptr) {
        // Lengths are compared first, so the memcmp below stays within both buffers. A wrong
        // length is an error, a wrong value of the right length a mismatch.
        if (mdlen != static_cast<unsigned>(expected->length)) {
            KVRL_RAISE(ERR_LIB_CMS, CMS_R_MESSAGEDIGEST_ATTRIBUTE_WRONG_LENGTH);
            return Verdict::error;
        }
        if (std::memcmp(md, expected->data, mdlen) != 0) {
            KVRL_RAISE(ERR_LIB_CMS, CMS_R_VERIFICATION_FAILURE);
            return Verdict::mismatch;
        }
        return Verdict::valid;
    }
    if (si->pkey == nullptr) {
        KVRL_RAISE(ERR_LIB_CMS, CMS_R_NO_PUBLIC_KEY);
        return Verdict::error;
    }
    // These keys do not use the digest just computed; they verify over the content itself and so
    // need data.
    if (const char *name = message_sig_name(si->pkey)) {
        return message_signature(si, name, data, false);
    }
    kvrl::own::PkeyCtx pctx(EVP_PKEY_CTX_new_for_key(libctx_of(si), si->pkey, propq_of(si)));
    if (pctx == nullptr || EVP_PKEY_init_verify(pctx.get()) <= 0 ||
        EVP_PKEY_CTX_choose_signature_md(pctx.get(), EVP_MD_CTX_get0_md(mctx.get())) <= 0) {
        return Verdict::error;
    }
    // cms_sd_asn1_ctrl finds its context through si->pctx, so the local one is lent for this call,
    // for example to receive PSS parameters. The old pointer goes back before each return, because
    // the local context is freed here and must not stay reachable from the signer.
    EVP_PKEY_CTX *saved = si->pctx;
    si->pctx = pctx.get();
    const bool step = cms_sd_asn1_ctrl(si, 1);
    si->pctx = saved;
    if (!step) {
        return Verdict::error;
    }
    if (EVP_PKEY_verify(pctx.get(), si->signature->data, static_cast<size_t>(si->signature->length), md, mdlen) <= 0) {
        KVRL_RAISE(ERR_LIB_CMS, CMS_R_VERIFICATION_FAILURE);
        return Verdict::mismatch;
    }
    return Verdict::valid;
}

void *single_attr_value(const KOVREL_SK *list, int nid, int type) noexcept {
    const ASN1_OBJECT *obj = OBJ_nid2obj(nid);
    // The position -3 asks for an attribute that occurs exactly once with exactly one value, so a
    // duplicated messageDigest yields null and not the first match. The result is borrowed from
    // the list.
    return obj != nullptr ? X509at_get0_data_by_OBJ(list, obj, -3, type) : nullptr;
}

}  // namespace kvrl::cms

// Builds the filter chain that content passes through for both signing and verifying, with one
// digest filter per entry of digestAlgorithms. Signers later look their digest up in this chain,
// so their algorithm has to be in that list before this call. The caller owns the returned chain.
BIO *kvrl_cms_SignedData_init_bio(CMS_ContentInfo *cms) {
    CMS_SignedData *sd = kvrl::cms::signed_data(cms);
    if (sd == nullptr) {
        return nullptr;
    }
    // Only a structure being built has its versions adjusted; otherwise the version fields keep
    // the values they have.
    if (sd->encapContentInfo->partial) {
        kvrl::cms::apply_versions(sd);
    }
    kvrl::own::Bio chain;
    for (int i = 0; i < KOVREL_sk_count(sd->digestAlgorithms); ++i) {
        BIO *b = kvrl_cms_DigestAlgorithm_init_bio(
            static_cast<const X509_ALGOR *>(KOVREL_sk_get(sd->digestAlgorithms, i)), &cms->ctx);
        if (b == nullptr) {
            // The whole chain is freed, since filters from earlier rounds may already hang behind
            // the first one.
            BIO_free_all(chain.release());
            return nullptr;
        }
        if (chain == nullptr) {
            chain.reset(b);
        } else {
            BIO_push(chain.get(), b);
        }
    }
    // A SignedData without digests (certificates only) passes content through.
    if (chain == nullptr) {
        chain.reset(BIO_new(BIO_f_pass_through()));
    }
    return chain.release();
}

// Call after the whole content has passed through chain. Signers are handled in list order, and
// the first failure stops the loop with partial still set, though signers before it already hold
// signatures. The same precomputed digest, if given, goes to each signer.
int kvrl_cms_SignedData_final(CMS_ContentInfo *cms, BIO *chain, BIO *data, const unsigned char *precomp_md,
                              unsigned precomp_mdlen) {
    CMS_SignedData *sd = kvrl::cms::signed_data(cms);
    if (sd == nullptr) {
        return 0;
    }
    for (int i = 0; i < KOVREL_sk_count(sd->signerInfos); ++i) {
        if (!kvrl::cms::cms_SignerInfo_content_sign(cms,
                                                    static_cast<CMS_SignerInfo *>(KOVREL_sk_get(sd->signerInfos, i)),
                                                    chain, data, precomp_md, precomp_mdlen)) {
            return 0;
        }
    }
    sd->encapContentInfo->partial = 0;
    return 1;
}

using kvrl::cms::Verdict;

namespace {

// The digest of a signer's digestAlgorithm for checking its signed
// attributes: fetched by the identifier's text, else the legacy digest of
// that identifier when it is that digest itself (a legacy name that maps
// to another digest does not count).  Null with "unknown digest algorithm".
EVP_MD *verify_digest(const CMS_SignerInfo *si) {
    const ASN1_OBJECT *obj = nullptr;
    X509_ALGOR_get0(&obj, nullptr, nullptr, si->digestAlgorithm);
    char name[80];
    if (obj != nullptr && OBJ_obj2txt(name, sizeof(name), obj, 0) > 0) {
        kvrl::err::Mark mark;
        if (EVP_MD *md = EVP_MD_fetch(kvrl::cms::libctx_of(si), name, kvrl::cms::propq_of(si))) {
            mark.keep();
            return md;
        }
        const int nid = OBJ_obj2nid(obj);
        // An identifier such as sha256WithRSAEncryption can resolve by name to SHA-256, whose own
        // type differs from nid; the type comparison refuses it as a digest algorithm.
        const EVP_MD *legacy = nid != NID_UNDEF ? EVP_get_digestbyname(OBJ_nid2sn(nid)) : nullptr;
        if (legacy != nullptr && EVP_MD_get_type(legacy) == nid) {
            mark.unwind();
            return const_cast<EVP_MD *>(legacy);
        }
        // With no digest found either way, the errors of the failed fetch stay beneath the general
        // one raised below.
        mark.keep();
    }
    KVRL_RAISE(ERR_LIB_CMS, CMS_R_UNKNOWN_DIGEST_ALGORITHM);
    return nullptr;
}

}  // namespace

extern "C" {

int CMS_SignedData_init(CMS_ContentInfo *cms) { return kvrl::cms::cms_signed_data_init(cms) != nullptr ? 1 : 0; }

KOVREL_SK *CMS_get0_SignerInfos(CMS_ContentInfo *cms) {
    CMS_SignedData *sd = kvrl::cms::signed_data(cms);
    return sd != nullptr ? sd->signerInfos : nullptr;
}

// Builds a signer in dependent steps: identity, digest, signature identifier, attributes,
// certificate, contexts, and last its place in the list. The signer and key gain references of
// their own, so the caller keeps its own. The returned pointer is borrowed from cms, and
// si->cms_ctx points into cms, so the signer must not outlive it.
CMS_SignerInfo *CMS_add1_signer(CMS_ContentInfo *cms, X509 *signer, EVP_PKEY *pk, const EVP_MD *md,
                                unsigned int flags) {
    if (!X509_check_private_key(signer, pk)) {
        KVRL_RAISE(ERR_LIB_CMS, CMS_R_PRIVATE_KEY_DOES_NOT_MATCH_CERTIFICATE);
        return nullptr;
    }
    CMS_SignedData *sd = kvrl::cms::cms_signed_data_init(cms);
    if (sd == nullptr) {
        return nullptr;
    }
    kvrl::Owned<CMS_SignerInfo, kvrl::cms::free_si> si(
        reinterpret_cast<CMS_SignerInfo *>(ASN1_item_new(CMS_SignerInfo_it())));
    if (si == nullptr) {
        KVRL_RAISE(ERR_LIB_CMS, ERR_R_ASN1_LIB);
        return nullptr;
    }
    (void)X509_check_purpose(signer, -1, -1);
    // Each pointer is stored only after its reference is held, so an early return never releases
    // one that belongs to the caller.
    if (X509_up_ref(signer) <= 0) {
        return nullptr;
    }
    si->signer = signer;
    if (EVP_PKEY_add_ref(pk) <= 0) {
        return nullptr;
    }
    si->pkey = pk;
    si->cms_ctx = &cms->ctx;
    si->mctx = EVP_MD_CTX_new();
    if (si->mctx == nullptr) {
        KVRL_RAISE(ERR_LIB_CMS, ERR_R_EVP_LIB);
        return nullptr;
    }
    const int type = (flags & CMS_USE_KEYID) ? CMS_SIGNERINFO_KEYIDENTIFIER : CMS_SIGNERINFO_ISSUER_SERIAL;
    if (type == CMS_SIGNERINFO_KEYIDENTIFIER) {
        si->version = 3;
        kvrl::cms::raise_version(&sd->version, 3);
    } else {
        si->version = 1;
    }
    if (!kvrl_cms_set1_SignerIdentifier(si->sid, signer, type, &cms->ctx)) {
        return nullptr;
    }
    kvrl::own::Md chosen(kvrl::cms::choose_md(pk, md, flags, &cms->ctx));
    if (chosen == nullptr) {
        return nullptr;
    }
    // The digest is recorded twice: in the signer, where signing and verifying look it up, and in
    // the SignedData, from which the digest chain is built. Without the second, the chain would
    // lack this signer's digest.
    if (!X509_ALGOR_set_md(si->digestAlgorithm, chosen.get()) || !kvrl::cms::add_digest_algorithm(sd, chosen.get())) {
        return nullptr;
    }
    // Under CMS_KEY_PARAM the identifier has to wait, since the caller may still change the
    // padding; signing writes it then.
    if (!(flags & CMS_KEY_PARAM) && !kvrl::cms::cms_sd_asn1_ctrl(si.get(), 0)) {
        KVRL_RAISE_DATA(ERR_LIB_CMS, CMS_R_UNSUPPORTED_SIGNATURE_ALGORITHM, "pkey nid=%d",
                        EVP_PKEY_get_base_type_id(pk));
        return nullptr;
    }
    if (!(flags & CMS_NOATTR)) {
        if ((si->signedAttrs = KOVREL_sk_create()) == nullptr) {
            KVRL_RAISE(ERR_LIB_CMS, ERR_R_CRYPTO_LIB);
            return nullptr;
        }
        if (!(flags & CMS_NOSMIMECAP)) {
            KOVREL_SK *caps = nullptr;
            const int ok = CMS_add_standard_smimecap_ex(&caps, cms->ctx.libctx, cms->ctx.propq) &&
                           CMS_add_smimecap(si.get(), caps);
            // CMS_add_smimecap stores an encoding, not the list, so the list is freed here whether
            // or not it succeeded.
            KOVREL_sk_release_all(caps, [](void *a) { X509_ALGOR_free(static_cast<X509_ALGOR *>(a)); });
            if (!ok) {
                KVRL_RAISE(ERR_LIB_CMS, kvrl::cms::kCmsLib);
                return nullptr;
            }
        }
        if (flags & CMS_NO_SIGNING_TIME) {
            si->omit_signing_time = 1;
        }
        if ((flags & CMS_CADES) && !kvrl::cms::add_signing_cert_attr(si.get(), signer, chosen.get())) {
            return nullptr;
        }
        // Borrows messageDigest from an earlier signer, so this one can be signed at once without
        // running the content again. CMS_PARTIAL and CMS_KEY_PARAM hold the signature back because
        // the caller still means to change the signer.
        if (flags & CMS_REUSE_DIGEST) {
            if (!kvrl::cms::cms_copy_messageDigest(cms, si.get())) {
                return nullptr;
            }
            if (!(flags & (CMS_PARTIAL | CMS_KEY_PARAM)) && CMS_SignerInfo_sign(si.get()) != 1) {
                return nullptr;
            }
        }
    }
    if (!(flags & CMS_NOCERTS) && !CMS_add1_cert(cms, signer)) {
        KVRL_RAISE(ERR_LIB_CMS, kvrl::cms::kCmsLib);
        return nullptr;
    }
    // Prepares a context that the caller can fetch through CMS_SignerInfo_get0_pkey_ctx and adjust
    // before signing. With attributes it hashes and signs their encoding; without them it signs
    // the finished content digest directly, so only a plain key context is needed.
    if (flags & CMS_KEY_PARAM) {
        if (!(flags & CMS_NOATTR)) {
            if (EVP_DigestSignInit_by_name(si->mctx, &si->pctx, EVP_MD_get0_name(chosen.get()), cms->ctx.libctx,
                                           cms->ctx.propq, pk, nullptr) <= 0) {
                // Nothing is taken over from a failed initialisation, so si does not try to free a
                // context when it is released.
                si->pctx = nullptr;
                return nullptr;
            }
            // Keeps the key context alive across resets of mctx; the signer owns it and frees it
            // separately.
            EVP_MD_CTX_set_flags(si->mctx, EVP_MD_CTX_FLAG_KEEP_PKEY_CTX);
        } else {
            si->pctx = EVP_PKEY_CTX_new_for_key(cms->ctx.libctx, pk, cms->ctx.propq);
            if (si->pctx == nullptr || EVP_PKEY_init_sign(si->pctx) <= 0 ||
                EVP_PKEY_CTX_choose_signature_md(si->pctx, chosen.get()) <= 0) {
                return nullptr;
            }
        }
    }
    if (sd->signerInfos == nullptr && (sd->signerInfos = KOVREL_sk_create()) == nullptr) {
        KVRL_RAISE(ERR_LIB_CMS, ERR_R_CRYPTO_LIB);
        return nullptr;
    }
    // The list takes over only on success, and release follows at once, so si has one owner at
    // each moment.
    if (KOVREL_sk_append(sd->signerInfos, si.get()) <= 0) {
        KVRL_RAISE(ERR_LIB_CMS, ERR_R_CRYPTO_LIB);
        return nullptr;
    }
    return si.release();
}

// Signs the encoding of the signed attributes, which must already hold the content digest. The
// steps build on each other: complete the attributes, check them, prepare a context, encode in
// sorted order, sign. Returns 1 on success and 0 on failure.
int CMS_SignerInfo_sign(CMS_SignerInfo *si) {
    char mdname[80];
    if (!kvrl::cms::algor_name(si->digestAlgorithm, mdname, sizeof(mdname))) {
        return 0;
    }
    // Message-signature keys take no digest: they sign the attributes' DER.
    const bool message = si->pkey != nullptr && kvrl::cms::signs_message(si->pkey);
    const char *md = message ? nullptr : mdname;
    // A negative index means the attribute is absent, so a signing time that the caller has set is
    // kept and not doubled.
    if (!si->omit_signing_time && CMS_signed_get_attr_by_NID(si, NID_signingTime, -1) < 0) {
        kvrl::Owned<ASN1_TIME, ASN1_TIME_free> now(X509_time_adj_now(nullptr, 0));
        if (now == nullptr) {
            KVRL_RAISE(ERR_LIB_CMS, ERR_R_X509_LIB);
            return 0;
        }
        if (!CMS_signed_add1_attr_by_NID(si, NID_signingTime, now->type, now->data, now->length)) {
            KVRL_RAISE(ERR_LIB_CMS, kvrl::cms::kCmsLib);
            return 0;
        }
    }
    // Checked only after the signing time is added, so that the set examined is the set that gets
    // signed.
    if (!kvrl_cms_si_check_attributes(si)) {
        return 0;
    }
    if (si->pkey == nullptr) {
        KVRL_RAISE(ERR_LIB_CMS, CMS_R_NO_PRIVATE_KEY);
        return 0;
    }
    // Drops both contexts, so that a later attempt starts afresh and does not continue a half-fed
    // digest.
    auto fail = [&] {
        EVP_MD_CTX_reset(si->mctx);
        EVP_PKEY_CTX_release(si->pctx);
        si->pctx = nullptr;
        return 0;
    };
    // A context prepared under CMS_KEY_PARAM is used as it is, with mctx already initialised;
    // starting again here would lose the caller's settings.
    if (si->pctx == nullptr) {
        EVP_MD_CTX_reset(si->mctx);
        EVP_PKEY_CTX *pctx = nullptr;
        if (EVP_DigestSignInit_by_name(si->mctx, &pctx, md, kvrl::cms::libctx_of(si), kvrl::cms::propq_of(si), si->pkey,
                                       nullptr) <= 0) {
            return fail();
        }
        EVP_MD_CTX_set_flags(si->mctx, EVP_MD_CTX_FLAG_KEEP_PKEY_CTX);
        si->pctx = pctx;
    }
    unsigned char *der = nullptr;
    const int len = kvrl::cms::attrs_der(si, true, &der);
    kvrl::OwnedBlock<unsigned char> owned(der);
    // The list is swapped to the signed order before the signature is made, so that checking this
    // signer in memory encodes the same bytes as der.
    if (len <= 0 || !kvrl::cms::adopt_signed_order(si, der, len)) {
        return fail();
    }
    size_t siglen = 0;
    std::vector<unsigned char> sig;
    if (message) {
        // One call over the whole encoding; the contexts stay as the
        // signing operation leaves them.
        if (EVP_DigestSign(si->mctx, nullptr, &siglen, der, static_cast<size_t>(len)) <= 0) {
            return fail();
        }
        sig.resize(siglen);
        if (EVP_DigestSign(si->mctx, sig.data(), &siglen, der, static_cast<size_t>(len)) <= 0) {
            return fail();
        }
        return ASN1_OCTET_STRING_set(si->signature, sig.data(), static_cast<int>(siglen)) ? 1 : 0;
    }
    if (EVP_DigestSignUpdate(si->mctx, der, static_cast<size_t>(len)) <= 0 ||
        EVP_DigestSignFinal(si->mctx, nullptr, &siglen) <= 0) {
        return fail();
    }
    sig.resize(siglen);
    if (EVP_DigestSignFinal(si->mctx, sig.data(), &siglen) <= 0) {
        return fail();
    }
    // The contexts are spent, and clearing them lets the same signer be signed again with new
    // ones.
    EVP_MD_CTX_reset(si->mctx);
    EVP_PKEY_CTX_release(si->pctx);
    si->pctx = nullptr;
    return ASN1_OCTET_STRING_set(si->signature, sig.data(), static_cast<int>(siglen)) ? 1 : 0;
}

// Checks the signature over the signed attributes only; whether messageDigest fits the content is
// left to signer_verify_content, so a full check needs both. Returns -1 when the check could not
// be carried out, otherwise the result of the verify call, where only a positive value means
// valid.
int CMS_SignerInfo_verify(CMS_SignerInfo *si) {
    if (si->pkey == nullptr) {
        KVRL_RAISE(ERR_LIB_CMS, CMS_R_NO_PUBLIC_KEY);
        return -1;
    }
    if (!kvrl_cms_si_check_attributes(si)) {
        return -1;
    }
    if (kvrl::cms::signs_message(si->pkey)) {
        // Message signatures cover the attributes' sorted DER.
        const int r =
            ASN1_item_verify_ex(CMS_Attributes_Sign_it(), si->signatureAlgorithm, si->signature, si->signedAttrs,
                                nullptr, si->pkey, kvrl::cms::libctx_of(si), kvrl::cms::propq_of(si));
        if (r <= 0) {
            KVRL_RAISE(ERR_LIB_CMS, CMS_R_VERIFICATION_FAILURE);
        }
        return r;
    }
    kvrl::own::Md md(verify_digest(si));
    if (md == nullptr) {
        return -1;
    }
    // A signer that did not come from CMS_add1_signer may have no digest context yet, so one is
    // made on first use and kept.
    if (si->mctx == nullptr && (si->mctx = EVP_MD_CTX_new()) == nullptr) {
        KVRL_RAISE(ERR_LIB_CMS, ERR_R_EVP_LIB);
        return -1;
    }
    EVP_MD_CTX_reset(si->mctx);
    EVP_PKEY_CTX_release(si->pctx);
    // Cleared before the new initialisation, so that its failure path leaves no pointer to the
    // released context.
    si->pctx = nullptr;
    EVP_PKEY_CTX *pctx = nullptr;
    if (EVP_DigestVerifyInit_by_name(si->mctx, &pctx, EVP_MD_get0_name(md.get()), kvrl::cms::libctx_of(si),
                                     kvrl::cms::propq_of(si), si->pkey, nullptr) <= 0) {
        EVP_MD_CTX_reset(si->mctx);
        return -1;
    }
    EVP_MD_CTX_set_flags(si->mctx, EVP_MD_CTX_FLAG_KEEP_PKEY_CTX);
    // Stored before cms_sd_asn1_ctrl runs, because the RSA step loads PSS parameters through
    // si->pctx.
    si->pctx = pctx;
    unsigned char *der = nullptr;
    // Encoded in the order received, since those are the bytes the sender hashed even if they were
    // not sorted.
    const int len = kvrl::cms::attrs_der(si, false, &der);
    kvrl::OwnedBlock<unsigned char> owned(der);
    // The key-type step comes before any data, so that padding and digest parameters are settled
    // when the signature is checked.
    if (!kvrl::cms::cms_sd_asn1_ctrl(si, 1) || len <= 0 ||
        EVP_DigestVerifyUpdate(si->mctx, der, static_cast<size_t>(len)) <= 0) {
        EVP_MD_CTX_reset(si->mctx);
        return -1;
    }
    const int r = EVP_DigestVerifyFinal(si->mctx, si->signature->data, static_cast<size_t>(si->signature->length));
    if (r <= 0) {
        KVRL_RAISE(ERR_LIB_CMS, CMS_R_VERIFICATION_FAILURE);
    }
    // Only the digest context is reset; si->pctx stays with the signer until its next signing or
    // verification replaces it.
    EVP_MD_CTX_reset(si->mctx);
    return r;
}

// Needed for message-signing keys without signed attributes, which read the content again from
// data. With other signers data goes unused.
int CMS_SignerInfo_verify_ex(CMS_SignerInfo *si, BIO *chain, BIO *data) {
    return kvrl::cms::to_c(kvrl::cms::signer_verify_content(si, chain, data));
}

int CMS_SignerInfo_verify_content(CMS_SignerInfo *si, BIO *chain) {
    // Without data, a message-signing key that has no signed attributes ends in CMS_R_NO_CONTENT;
    // such signers need CMS_SignerInfo_verify_ex.
    return kvrl::cms::to_c(kvrl::cms::signer_verify_content(si, chain, nullptr));
}

// Gives signers their certificates and so their public keys, which verification needs. The
// caller's list is searched before the embedded certificates, and CMS_NOINTERN leaves the latter
// out. Returns the number newly matched, or -1 if cms is no SignedData: of three signers, one
// already set and one without a match, the result is 1.
int CMS_set1_signers_certs(CMS_ContentInfo *cms, KOVREL_SK *scerts, unsigned int flags) {
    CMS_SignedData *sd = kvrl::cms::signed_data(cms);
    if (sd == nullptr) {
        return -1;
    }
    int found = 0;
    for (int i = 0; i < KOVREL_sk_count(sd->signerInfos); ++i) {
        auto *si = static_cast<CMS_SignerInfo *>(KOVREL_sk_get(sd->signerInfos, i));
        if (si->signer != nullptr) {
            continue;
        }
        X509 *match = nullptr;
        // The match == nullptr condition ends the search at the first hit, and also keeps the
        // embedded certificates from replacing a match found here.
        for (int j = 0; match == nullptr && j < KOVREL_sk_count(scerts); ++j) {
            auto *x = static_cast<X509 *>(KOVREL_sk_get(scerts, j));
            if (kvrl_cms_SignerIdentifier_cert_cmp(si->sid, x) == 0) {
                match = x;
            }
        }
        for (int j = 0; match == nullptr && !(flags & CMS_NOINTERN) && j < KOVREL_sk_count(sd->certificates); ++j) {
            const auto *cch = static_cast<const CMS_CertificateChoices *>(KOVREL_sk_get(sd->certificates, j));
            if (cch->type == kCmsCertChoiceCert &&
                kvrl_cms_SignerIdentifier_cert_cmp(si->sid, cch->d.certificate) == 0) {
                match = cch->d.certificate;
            }
        }
        if (match != nullptr) {
            CMS_SignerInfo_set1_signer_cert(si, match);
            ++found;
        }
    }
    return found;
}

// Returns a new list whose certificates are only borrowed, so the caller frees the list but not
// its elements. Only signers whose VALID result is set appear. Null can mean that none qualified
// as well as that the list could not be built.
KOVREL_SK *CMS_get0_signers(CMS_ContentInfo *cms) {
    KOVREL_SK *sinfos = CMS_get0_SignerInfos(cms);
    KOVREL_SK *out = nullptr;
    for (int i = 0; i < KOVREL_sk_count(sinfos); ++i) {
        const auto *si = static_cast<const CMS_SignerInfo *>(KOVREL_sk_get(sinfos, i));
        if (si->signer == nullptr || !si->results[CMS_SIGNERINFO_VALID]) {
            continue;
        }
        if (out == nullptr && (out = KOVREL_sk_create()) == nullptr) {
            return nullptr;
        }
        if (KOVREL_sk_append(out, si->signer) <= 0) {
            KOVREL_sk_release(out);
            return nullptr;
        }
    }
    return out;
}

int CMS_SignerInfo_get_verification_result(const CMS_SignerInfo *si, int which) {
    // which indexes si->results directly, so the range test guards the array. An unknown value
    // returns 0, which reads like a check that did not pass, with an error raised to tell them
    // apart.
    if (which < CMS_SIGNERINFO_VALID || which > CMS_SIGNERINFO_CONTENT_VERIFIED) {
        KVRL_RAISE(ERR_LIB_CMS, CMS_R_UNKNOWN_ID);
        return 0;
    }
    return si->results[which];
}

void CMS_SignerInfo_set1_signer_cert(CMS_SignerInfo *si, X509 *signer) {
    if (signer != nullptr) {
        // The new reference is taken before the old certificate is freed, so passing the one
        // already set does not destroy it.
        if (X509_up_ref(signer) <= 0) {
            return;
        }
        EVP_PKEY_release(si->pkey);
        // The key is replaced along with the certificate, and a certificate without a usable key
        // leaves it null, which verification reports as a missing public key. Passing a null
        // signer drops the certificate but keeps the key.
        si->pkey = X509_get1_pkey(signer);
    }
    X509_free(si->signer);
    si->signer = signer;
}

// Each output is optional and receives a pointer still owned by the signer, which the caller must
// not free.
void CMS_SignerInfo_get0_algs(CMS_SignerInfo *si, EVP_PKEY **pk, X509 **signer, X509_ALGOR **pdig, X509_ALGOR **psig) {
    if (pk != nullptr) {
        *pk = si->pkey;
    }
    if (signer != nullptr) {
        *signer = si->signer;
    }
    if (pdig != nullptr) {
        *pdig = si->digestAlgorithm;
    }
    if (psig != nullptr) {
        *psig = si->signatureAlgorithm;
    }
}

// Null unless a context has been prepared or kept, as CMS_KEY_PARAM does at adding time. Settings
// made through it take effect only before signing, which consumes the context.
EVP_PKEY_CTX *CMS_SignerInfo_get0_pkey_ctx(CMS_SignerInfo *si) { return si->pctx; }
EVP_MD_CTX *CMS_SignerInfo_get0_md_ctx(CMS_SignerInfo *si) { return si->mctx; }
X509 *CMS_SignerInfo_get0_signer_cert(CMS_SignerInfo *si) { return si->signer; }
ASN1_OCTET_STRING *CMS_SignerInfo_get0_signature(CMS_SignerInfo *si) { return si->signature; }

int CMS_SignerInfo_get0_signer_id(CMS_SignerInfo *si, ASN1_OCTET_STRING **keyid, X509_NAME **issuer,
                                  ASN1_INTEGER **sno) {
    return kvrl_cms_SignerIdentifier_get0_signer_id(si->sid, keyid, issuer, sno);
}

int CMS_SignerInfo_cert_cmp(CMS_SignerInfo *si, X509 *cert) {
    return kvrl_cms_SignerIdentifier_cert_cmp(si->sid, cert);
}

// SMIMECapabilities (RFC 8551 section 2.5.2).

int CMS_add_simple_smimecap(KOVREL_SK **algs, int algnid, int keysize) {
    // Adds one capability, creating the list on first use. A positive keysize becomes an INTEGER
    // parameter, as for RC2-CBC with 128; zero or less leaves the parameters out, as for the AES
    // entries.
    kvrl::own::Algor alg(X509_ALGOR_new());
    if (alg == nullptr) {
        return 0;
    }
    if (keysize > 0) {
        kvrl::Owned<ASN1_INTEGER, ASN1_INTEGER_free> key(ASN1_INTEGER_new());
        // The identifier owns the integer only once X509_ALGOR_set0 succeeds, so key is released
        // from its owner after the test and freed by it on failure.
        if (key == nullptr || !ASN1_INTEGER_set(key.get(), keysize) ||
            !X509_ALGOR_set0(alg.get(), OBJ_nid2obj(algnid), V_ASN1_INTEGER, key.get())) {
            return 0;
        }
        (void)key.release();
    } else if (!X509_ALGOR_set0(alg.get(), OBJ_nid2obj(algnid), V_ASN1_UNDEF, nullptr)) {
        return 0;
    }
    if (*algs == nullptr && (*algs = KOVREL_sk_create()) == nullptr) {
        return 0;
    }
    if (KOVREL_sk_append(*algs, alg.get()) <= 0) {
        return 0;
    }
    (void)alg.release();
    return 1;
}

int CMS_add_standard_smimecap_ex(KOVREL_SK **smcap, KVRL_LIB_CTX *libctx, const char *propq) {
    struct Cap {
        const char *name;
        int nid;
        int keysize;
        bool cipher;
    };
    // The order is kept in the attribute, where it expresses preference, so AES-256-CBC leads and
    // RC2-CBC comes last.
    static constexpr Cap kCaps[] = {
        {"AES-256-CBC", NID_AES_256_CBC, -1, true},
        {"md_gost12_256", NID_md_gost12_256, -1, false},
        {"md_gost12_512", NID_md_gost12_512, -1, false},
        {"md_gost94", NID_md_gost94, -1, false},
        {"gost89", NID_gost89, -1, true},
        {"AES-192-CBC", NID_AES_192_CBC, -1, true},
        {"AES-128-CBC", NID_AES_128_CBC, -1, true},
        {"DES-EDE3-CBC", NID_DES_EDE3_CBC, -1, true},
        {"RC2-CBC", NID_RC2_CBC, 128, true},
    };
    for (const Cap &c : kCaps) {
        // Only algorithms that can be fetched here are announced. A missing one is normal, so its
        // fetch errors are dropped and the loop moves on.
        const bool present = kvrl::err::quietly([&] {
            if (c.cipher) {
                kvrl::own::Cipher ci(EVP_CIPHER_fetch(libctx, c.name, propq));
                return ci != nullptr;
            }
            kvrl::own::Md md(EVP_MD_fetch(libctx, c.name, propq));
            return md != nullptr;
        });
        // Entries added before a failure stay in *smcap, so the caller has to free the list even
        // when 0 is returned.
        if (present && !CMS_add_simple_smimecap(smcap, c.nid, c.keysize)) {
            return 0;
        }
    }
    return 1;
}

int CMS_add_standard_smimecap(KOVREL_SK **smcap) { return CMS_add_standard_smimecap_ex(smcap, nullptr, nullptr); }

int CMS_add_smimecap(CMS_SignerInfo *si, KOVREL_SK *algs) {
    static constexpr ASN1_TEMPLATE kCapsTt = kvrl::asn1::tpl::seq_of(kvrl::asn1::tpl::field(0, "algs", X509_ALGOR_it));
    static constexpr ASN1_ITEM kCaps = kvrl::asn1::tpl::template_item(kCapsTt, "SMIMECapabilities");
    unsigned char *der = nullptr;
    // The list is encoded as one SEQUENCE and stored as the attribute's value, so algs remains the
    // caller's to free. An encoding of zero or negative length adds no attribute.
    const int len = ASN1_item_i2d(reinterpret_cast<const ASN1_VALUE *>(algs), &der, &kCaps);
    kvrl::OwnedBlock<unsigned char> owned(der);
    if (len <= 0) {
        return 0;
    }
    return CMS_signed_add1_attr_by_NID(si, NID_SMIME_CAPS, V_ASN1_SEQUENCE, der, len);
}

}  // extern "C"
