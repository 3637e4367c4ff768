// The application-level PKCS#7 calls: sign (with the S/MIME signed
// attributes of RFC 8551 section 2.5), verify, encrypt and decrypt under
// one flag word, finishing a partial or streamed message, and PKCS#7 as
// S/MIME, streamed DER or PEM, and as DER through I/O streams.
#include "internal/pkcs7.h"

#include <kovrel/asn1.h>
#include <kovrel/bio.h>
#include <kovrel/err.h>
#include <kovrel/evp.h>
#include <kovrel/objects.h>
#include <kovrel/pem.h>
#include <kovrel/pkcs7.h>
#include <kovrel/pkey.h>
#include <kovrel/x509.h>
#include <kovrel/x509_vfy.h>
#include <kovrel/x509v3.h>

#include "internal/err.h"
#include "internal/mem.h"
#include "internal/owned.h"
#include "internal/x509_cert.h"

#include <algorithm>
#include <cstdio>

namespace kvrl::pkcs7 {
void free_chain_to(BIO *head, BIO *stop) noexcept;
}

namespace {

using kvrl::pkcs7::type_nid;

constexpr int kBufSize = 4096;

// The S/MIME capabilities a signer announces, in order of preference.
struct Capability {
    int nid;
    bool cipher;
    // Handed on to PKCS7_simple_smimecap. It is non-zero just for RC2, whose key length varies;
    // the other ciphers fix theirs by their name.
    int keybits;
};
constexpr Capability kCapabilities[] = {
    {NID_AES_256_CBC, true, 0}, {NID_md_gost12_256, false, 0}, {NID_md_gost12_512, false, 0},
    {NID_md_gost94, false, 0},  {NID_gost89, true, 0},         {NID_AES_192_CBC, true, 0},
    {NID_AES_128_CBC, true, 0}, {NID_DES_EDE3_CBC, true, 0},   {NID_RC2_CBC, true, 128},
};

// Adds the capabilities the library context can fetch.
bool add_capabilities(KOVREL_SK *sk, const PKCS7_CTX *ctx) {
    for (const Capability &c : kCapabilities) {
        // The fetch is just a probe, and a missing algorithm is normal. The mark lets the errors
        // it queued be dropped while older ones stay, so a context without RC2 skips that row and
        // reports nothing.
        ERR_place_mark();
        bool have = false;
        if (c.cipher) {
            EVP_CIPHER *ci = EVP_CIPHER_fetch(ctx->libctx, OBJ_nid2sn(c.nid), ctx->propq);
            have = ci != nullptr;
            EVP_CIPHER_free(ci);
        } else {
            EVP_MD *md = EVP_MD_fetch(ctx->libctx, OBJ_nid2sn(c.nid), ctx->propq);
            have = md != nullptr;
            EVP_MD_free(md);
        }
        ERR_unwind_to_mark();
        if (have && !PKCS7_simple_smimecap(sk, c.nid, c.keybits)) {
            return false;
        }
    }
    return true;
}

void free_algors(KOVREL_SK *sk) {
    KOVREL_sk_release_all(sk, [](void *a) { X509_ALGOR_free(static_cast<X509_ALGOR *>(a)); });
}

// The signer's attributes after PKCS7_add_signature: false leaves the
// caller to take the signer info out again.
bool add_signer_attributes(PKCS7 *p7, PKCS7_SIGNER_INFO *si, int flags) {
    if (!PKCS7_add_attrib_content_type(si, nullptr)) {
        return false;
    }
    if (!(flags & PKCS7_NOSMIMECAP)) {
        KOVREL_SK *smcap = KOVREL_sk_create();
        if (smcap == nullptr) {
            KVRL_RAISE(ERR_LIB_PKCS7, ERR_R_CRYPTO_LIB);
            return false;
        }
        const bool ok = add_capabilities(smcap, &p7->ctx) && PKCS7_add_attrib_smimecap(si, smcap);
        // Freed after success too, so the attribute must not depend on smcap beyond this point.
        free_algors(smcap);
        if (!ok) {
            return false;
        }
    }
    if (flags & PKCS7_REUSE_DIGEST) {
        KOVREL_SK *sinfos = PKCS7_get_signer_info(p7);
        const ASN1_OCTET_STRING *osdig = nullptr;
        // Looks among the earlier signers for a digest to copy, so the content need not be hashed
        // again. The scan stops at si, which PKCS7_add_signature has already appended. For A
        // (SHA-256), B (SHA-512) and a new C (SHA-256), A supplies the digest; if A had no
        // attributes, C would fail, as B uses another algorithm.
        for (int i = 0; i < KOVREL_sk_count(sinfos) && osdig == nullptr; ++i) {
            auto *prev = static_cast<PKCS7_SIGNER_INFO *>(KOVREL_sk_get(sinfos, i));
            if (prev == si) {
                break;
            }
            if (KOVREL_sk_count(prev->auth_attr) > 0 &&
                OBJ_cmp(prev->digest_alg->algorithm, si->digest_alg->algorithm) == 0) {
                osdig = PKCS7_digest_from_attributes(prev->auth_attr);
            }
        }
        if (osdig == nullptr) {
            KVRL_RAISE(ERR_LIB_PKCS7, PKCS7_R_NO_MATCHING_DIGEST_TYPE_FOUND);
            return false;
        }
        if (!PKCS7_add1_attrib_digest(si, osdig->data, osdig->length)) {
            return false;
        }
        // With the digest attribute in place the signer can be signed at once. PKCS7_PARTIAL
        // postpones that, because attributes added after signing would not be covered by the
        // signature.
        if (!(flags & PKCS7_PARTIAL) && !PKCS7_SIGNER_INFO_sign(si)) {
            return false;
        }
    }
    return true;
}

// The digest algorithms of signed or signed-and-enveloped data, or null.
KOVREL_SK *digest_list(const PKCS7 *p7) {
    switch (type_nid(p7)) {
    case NID_pkcs7_signedData:
        return p7->d.sign != nullptr ? p7->d.sign->md_algs : nullptr;
    case NID_pkcs7_signedAndEnvelopedData:
        return p7->d.signed_and_enveloped != nullptr ? p7->d.signed_and_enveloped->md_algs : nullptr;
    default:
        return nullptr;
    }
}

// Writes all n bytes: a short or failed write is a failure.
bool write_all(BIO *out, const unsigned char *p, int n) { return out == nullptr || BIO_write(out, p, n) == n; }

// Finds a signer's certificate by issuer and serial.
X509 *find_signer(KOVREL_SK *certs, const PKCS7_ISSUER_AND_SERIAL *ias) {
    return certs != nullptr ? X509_find_by_issuer_and_serial(certs, ias->issuer, ias->serial) : nullptr;
}

}  // namespace

extern "C" {

// Adds one signer to a message that is not finished yet. A null md selects the key's default
// digest in PKCS7_add_signature. The signer info returned belongs to p7.
PKCS7_SIGNER_INFO *PKCS7_sign_add_signer(PKCS7 *p7, X509 *signcert, EVP_PKEY *pkey, const EVP_MD *md, int flags) {
    if (!X509_check_private_key(signcert, pkey)) {
        KVRL_RAISE(ERR_LIB_PKCS7, PKCS7_R_PRIVATE_KEY_DOES_NOT_MATCH_CERTIFICATE);
        return nullptr;
    }
    // The lists the call may grow, so that a failure can shrink them back.
    KOVREL_SK *certs_before = pkcs7_get0_certificates(p7);
    // The floor at zero matters if a missing list gives a negative count: with -1 here, the
    // clean-up test count > ncerts would still hold at 0 and the loop would go on taking from an
    // empty list.
    const int ncerts = std::max(0, KOVREL_sk_count(certs_before));
    const int nalgs = std::max(0, KOVREL_sk_count(digest_list(p7)));
    PKCS7_SIGNER_INFO *si = PKCS7_add_signature(p7, signcert, pkey, md);
    if (si == nullptr) {
        KVRL_RAISE(ERR_LIB_PKCS7, PKCS7_R_PKCS7_ADD_SIGNATURE_ERROR);
        return nullptr;
    }
    si->ctx = &p7->ctx;
    bool ok = (flags & PKCS7_NOCERTS) || PKCS7_add_certificate(p7, signcert);
    if (ok && !(flags & PKCS7_NOATTR)) {
        ok = add_signer_attributes(p7, si, flags);
    }
    if (ok) {
        return si;
    }
    // A failed call leaves the message as it was: the half-made signer
    // (which holds the key and would be signed by PKCS7_dataFinal), the
    // certificate and the digest algorithm added for it go again.
    KOVREL_sk_remove_item(PKCS7_get_signer_info(p7), si);
    PKCS7_SIGNER_INFO_free(si);
    // Takes entries off the end until the old length is reached: with two certificates before and
    // three now, one goes. If the call added none, the loop does not run.
    for (KOVREL_SK *certs = pkcs7_get0_certificates(p7); KOVREL_sk_count(certs) > ncerts;) {
        X509_free(static_cast<X509 *>(KOVREL_sk_take_last(certs)));
    }
    for (KOVREL_SK *algs = digest_list(p7); KOVREL_sk_count(algs) > nalgs;) {
        X509_ALGOR_free(static_cast<X509_ALGOR *>(KOVREL_sk_take_last(algs)));
    }
    return nullptr;
}

// Builds the message in steps: type, empty data content, optional signer, extra certificates,
// detached state, then the data. Without pkey the result has no signers and can serve to carry
// certificates. On failure p7 is freed together with what was attached to it.
PKCS7 *PKCS7_sign_ex(X509 *signcert, EVP_PKEY *pkey, KOVREL_SK *certs, BIO *data, int flags, KVRL_LIB_CTX *libctx,
                     const char *propq) {
    PKCS7 *p7 = PKCS7_new_ex(libctx, propq);
    if (p7 == nullptr) {
        KVRL_RAISE(ERR_LIB_PKCS7, ERR_R_PKCS7_LIB);
        return nullptr;
    }
    bool ok = PKCS7_set_type(p7, NID_pkcs7_signedData) && PKCS7_content_new(p7, NID_pkcs7_data);
    if (ok && pkey != nullptr && PKCS7_sign_add_signer(p7, signcert, pkey, nullptr, flags) == nullptr) {
        KVRL_RAISE(ERR_LIB_PKCS7, PKCS7_R_PKCS7_ADD_SIGNER_ERROR);
        ok = false;
    }
    for (int i = 0; ok && !(flags & PKCS7_NOCERTS) && i < KOVREL_sk_count(certs); ++i) {
        ok = PKCS7_add_certificate(p7, static_cast<X509 *>(KOVREL_sk_get(certs, i)));
    }
    // Needs the inner content made above, without which the control refuses. The result can be
    // ignored: type and content have just been set, so neither refusal applies.
    if (ok && (flags & PKCS7_DETACHED)) {
        PKCS7_ctrl(p7, PKCS7_OP_SET_DETACHED_SIGNATURE, 1, nullptr);
    }
    // In these modes data is not read. The caller has to finish the message later, for a partial
    // one with PKCS7_final once the signers are complete.
    if (ok && (flags & (PKCS7_STREAM | PKCS7_PARTIAL))) {
        return p7;
    }
    if (ok && PKCS7_final(p7, data, flags)) {
        return p7;
    }
    PKCS7_free(p7);
    return nullptr;
}

PKCS7 *PKCS7_sign(X509 *signcert, EVP_PKEY *pkey, KOVREL_SK *certs, BIO *data, int flags) {
    return PKCS7_sign_ex(signcert, pkey, certs, data, flags, nullptr, nullptr);
}

// Runs the content through the chain of filters and completes the message, for PKCS7_sign_ex and
// PKCS7_encrypt_ex alike. data stays the caller's; what is freed here is the chain.
int PKCS7_final(PKCS7 *p7, BIO *data, int flags) {
    BIO *p7bio = PKCS7_dataInit(p7, nullptr);
    if (p7bio == nullptr) {
        KVRL_RAISE(ERR_LIB_PKCS7, ERR_R_PKCS7_LIB);
        return 0;
    }
    int ret = 0;
    if (SMIME_crlf_copy(data, p7bio, flags)) {
        (void)BIO_ctrl(p7bio, BIO_C_FLUSH, 0, nullptr);
        // Has to come after the copy and the flush, which pushes out what the filters still hold;
        // finishing earlier would miss the tail of the content.
        if (PKCS7_dataFinal(p7, p7bio)) {
            ret = 1;
        } else {
            KVRL_RAISE(ERR_LIB_PKCS7, PKCS7_R_PKCS7_DATASIGN);
        }
    }
    BIO_free_all(p7bio);
    return ret;
}

// Returns one certificate per signer info in the same order, which lets PKCS7_verify pair the two
// lists by index. The caller releases the list but not the certificates, which are borrowed from
// certs or p7. One signer without a certificate fails the whole call.
KOVREL_SK *PKCS7_get0_signers(PKCS7 *p7, KOVREL_SK *certs, int flags) {
    if (p7 == nullptr) {
        KVRL_RAISE(ERR_LIB_PKCS7, PKCS7_R_INVALID_NULL_POINTER);
        return nullptr;
    }
    if (type_nid(p7) != NID_pkcs7_signedData) {
        KVRL_RAISE(ERR_LIB_PKCS7, PKCS7_R_WRONG_CONTENT_TYPE);
        return nullptr;
    }
    KOVREL_SK *sinfos = PKCS7_get_signer_info(p7);
    if (KOVREL_sk_count(sinfos) <= 0) {
        KVRL_RAISE(ERR_LIB_PKCS7, PKCS7_R_NO_SIGNERS);
        return nullptr;
    }
    KOVREL_SK *signers = KOVREL_sk_create();
    if (signers == nullptr) {
        KVRL_RAISE(ERR_LIB_PKCS7, ERR_R_CRYPTO_LIB);
        return nullptr;
    }
    for (int i = 0; i < KOVREL_sk_count(sinfos); ++i) {
        const auto *si = static_cast<PKCS7_SIGNER_INFO *>(KOVREL_sk_get(sinfos, i));
        X509 *signer = find_signer(certs, si->issuer_and_serial);
        // The caller's certificates win over the message's own, and PKCS7_NOINTERN rules the
        // latter out. d.sign needs no test, because the signer list counted above came from it.
        if (signer == nullptr && !(flags & PKCS7_NOINTERN)) {
            signer = find_signer(p7->d.sign->cert, si->issuer_and_serial);
        }
        if (signer == nullptr) {
            KVRL_RAISE(ERR_LIB_PKCS7, PKCS7_R_SIGNER_CERTIFICATE_NOT_FOUND);
            KOVREL_sk_release(signers);
            return nullptr;
        }
        if (!KOVREL_sk_append(signers, signer)) {
            KOVREL_sk_release(signers);
            return nullptr;
        }
    }
    return signers;
}

// Checks the certificates, then reads the content, then checks the signatures; PKCS7_NOVERIFY
// skips the first stage and PKCS7_NOSIGS the last. Content goes to out before the signatures are
// checked, so the caller may rely on it only after a return of 1.
int PKCS7_verify(PKCS7 *p7, KOVREL_SK *certs, X509_STORE *store, BIO *indata, BIO *out, int flags) {
    if (p7 == nullptr) {
        KVRL_RAISE(ERR_LIB_PKCS7, PKCS7_R_INVALID_NULL_POINTER);
        return 0;
    }
    if (type_nid(p7) != NID_pkcs7_signedData) {
        KVRL_RAISE(ERR_LIB_PKCS7, PKCS7_R_WRONG_CONTENT_TYPE);
        return 0;
    }
    const bool detached = PKCS7_ctrl(p7, PKCS7_OP_GET_DETACHED_SIGNATURE, 0, nullptr) != 0;
    if (detached && indata == nullptr) {
        KVRL_RAISE(ERR_LIB_PKCS7, PKCS7_R_NO_CONTENT);
        return 0;
    }
    // Embedded content together with indata is refused just when the caller asks for that with
    // PKCS7_NO_DUAL_CONTENT.
    if ((flags & PKCS7_NO_DUAL_CONTENT) && !detached && indata != nullptr) {
        KVRL_RAISE(ERR_LIB_PKCS7, PKCS7_R_CONTENT_AND_DATA_PRESENT);
        return 0;
    }
    KOVREL_SK *sinfos = PKCS7_get_signer_info(p7);
    if (KOVREL_sk_count(sinfos) <= 0) {
        KVRL_RAISE(ERR_LIB_PKCS7, PKCS7_R_NO_SIGNATURES_ON_DATA);
        return 0;
    }
    KOVREL_SK *signers = PKCS7_get0_signers(p7, certs, flags);
    if (signers == nullptr) {
        return 0;
    }
    int ret = 0;
    KOVREL_SK *untrusted = nullptr;
    X509_STORE_CTX *cert_ctx = X509_STORE_CTX_new_ex(p7->ctx.libctx, p7->ctx.propq);
    BIO *tmpout = nullptr, *p7bio = nullptr;
    unsigned char *buf = nullptr;
    bool ok = cert_ctx != nullptr;
    if (ok && !(flags & PKCS7_NOVERIFY)) {
        // These certificates help to build chains, while the anchors come from store.
        // PKCS7_NOCHAIN keeps the message's certificates out of this set, but a signer itself may
        // still be one of them unless PKCS7_NOINTERN is given.
        ok = kvrl_x509_add_certs_new(&untrusted, certs, X509_ADD_FLAG_NO_DUP) &&
             ((flags & PKCS7_NOCHAIN) || kvrl_x509_add_certs_new(&untrusted, p7->d.sign->cert, X509_ADD_FLAG_NO_DUP));
        for (int k = 0; ok && k < KOVREL_sk_count(signers); ++k) {
            X509 *signer = static_cast<X509 *>(KOVREL_sk_get(signers, k));
            if (!X509_STORE_CTX_init(cert_ctx, store, signer, untrusted)) {
                KVRL_RAISE(ERR_LIB_PKCS7, ERR_R_X509_LIB);
                ok = false;
                break;
            }
            // "smime_sign" selects the verification parameters for S/MIME signing, so the
            // certificate's purpose counts as well as its chain.
            if (!(flags & PKCS7_NOCHAIN) && !X509_STORE_CTX_set_default(cert_ctx, "smime_sign")) {
                ok = false;
                break;
            }
            if (!(flags & PKCS7_NOCRL)) {
                X509_STORE_CTX_set0_crls(cert_ctx, p7->d.sign->crl);
            }
            if (X509_verify_cert(cert_ctx) <= 0) {
                KVRL_RAISE_DATA(ERR_LIB_PKCS7, PKCS7_R_CERTIFICATE_VERIFY_ERROR, "Verify error: %s",
                                X509_verify_cert_error_text(X509_STORE_CTX_get_error(cert_ctx)));
                ok = false;
            }
            // Readies the one context for the next signer's init. The early exits above skip this
            // and leave the cleaning to the final free.
            X509_STORE_CTX_clear(cert_ctx);
        }
    }
    if (ok) {
        // The chain digests the content while it is read, so the loop below has to drain it before
        // a signature can be checked. That holds for a null out too, where write_all counts the
        // pieces as written.
        p7bio = PKCS7_dataDecode(p7, nullptr, indata, nullptr);
        ok = p7bio != nullptr;
    }
    BIO *dest = out;
    if (ok && (flags & PKCS7_TEXT)) {
        // Text is collected in memory first, because SMIME_text has to take off the MIME header
        // before the rest may reach out.
        tmpout = BIO_new(BIO_s_mem());
        if (tmpout == nullptr) {
            KVRL_RAISE(ERR_LIB_PKCS7, ERR_R_BIO_LIB);
            ok = false;
        } else {
            // Makes the emptied memory BIO report end of data instead of asking for a retry.
            BIO_ctrl(tmpout, BIO_C_SET_EMPTY_RESULT, 0, nullptr);
            dest = tmpout;
        }
    }
    if (ok) {
        buf = static_cast<unsigned char *>(KVRL_MALLOC(kBufSize));
        ok = buf != nullptr;
    }
    while (ok) {
        const int n = BIO_read(p7bio, buf, kBufSize);
        if (n <= 0) {
            break;
        }
        // Every piece must reach the destination: content lost on the
        // way is a failed verification, not a success.
        if (!write_all(dest, buf, n)) {
            KVRL_RAISE(ERR_LIB_PKCS7, ERR_R_BIO_LIB);
            ok = false;
        }
    }
    if (ok && (flags & PKCS7_TEXT) && !SMIME_text(tmpout, out)) {
        KVRL_RAISE(ERR_LIB_PKCS7, PKCS7_R_SMIME_TEXT_ERROR);
        ok = false;
    }
    // signers was built from this same list, so index i names a signer info and its certificate. A
    // result of zero or less covers both a mismatch and an error.
    for (int i = 0; ok && !(flags & PKCS7_NOSIGS) && i < KOVREL_sk_count(sinfos); ++i) {
        auto *si = static_cast<PKCS7_SIGNER_INFO *>(KOVREL_sk_get(sinfos, i));
        if (PKCS7_signatureVerify(p7bio, p7, si, static_cast<X509 *>(KOVREL_sk_get(signers, i))) <= 0) {
            KVRL_RAISE(ERR_LIB_PKCS7, PKCS7_R_SIGNATURE_FAILURE);
            ok = false;
        }
    }
    ret = ok ? 1 : 0;
    X509_STORE_CTX_free(cert_ctx);
    KVRL_FREE(buf);
    BIO_free(tmpout);
    if (p7bio != nullptr) {
        // indata is passed as the stop because it belongs to the caller and has to survive the
        // clean-up.
        kvrl::pkcs7::free_chain_to(p7bio, indata);
    }
    // Both lists are released without freeing the certificates, which are borrowed from certs and
    // from the message.
    KOVREL_sk_release(signers);
    KOVREL_sk_release(untrusted);
    return ret;
}

// Makes a recipient of each certificate in certs; one that cannot be used fails the whole call.
// With PKCS7_STREAM in is not read, and the message comes back for the caller to finish.
PKCS7 *PKCS7_encrypt_ex(KOVREL_SK *certs, BIO *in, const EVP_CIPHER *cipher, int flags, KVRL_LIB_CTX *libctx,
                        const char *propq) {
    PKCS7 *p7 = PKCS7_new_ex(libctx, propq);
    if (p7 == nullptr) {
        KVRL_RAISE(ERR_LIB_PKCS7, ERR_R_PKCS7_LIB);
        return nullptr;
    }
    bool ok = PKCS7_set_type(p7, NID_pkcs7_envelopedData);
    if (ok && !PKCS7_set_cipher(p7, cipher)) {
        KVRL_RAISE(ERR_LIB_PKCS7, PKCS7_R_ERROR_SETTING_CIPHER);
        ok = false;
    }
    for (int i = 0; ok && i < KOVREL_sk_count(certs); ++i) {
        if (PKCS7_add_recipient(p7, static_cast<X509 *>(KOVREL_sk_get(certs, i))) == nullptr) {
            KVRL_RAISE(ERR_LIB_PKCS7, PKCS7_R_ERROR_ADDING_RECIPIENT);
            ok = false;
        }
    }
    if (ok && ((flags & PKCS7_STREAM) || PKCS7_final(p7, in, flags))) {
        return p7;
    }
    PKCS7_free(p7);
    return nullptr;
}

PKCS7 *PKCS7_encrypt(KOVREL_SK *certs, BIO *in, const EVP_CIPHER *cipher, int flags) {
    return PKCS7_encrypt_ex(certs, in, cipher, flags, nullptr, nullptr);
}

// cert may be null, which skips the key check and leaves PKCS7_dataDecode without a certificate to
// pick the recipient by. Plaintext can reach data before a failure shows, so the output counts
// only if the result is above 0.
int PKCS7_decrypt(PKCS7 *p7, EVP_PKEY *pkey, X509 *cert, BIO *data, int flags) {
    if (p7 == nullptr) {
        KVRL_RAISE(ERR_LIB_PKCS7, PKCS7_R_INVALID_NULL_POINTER);
        return 0;
    }
    const int nid = type_nid(p7);
    if (nid != NID_pkcs7_envelopedData && nid != NID_pkcs7_signedAndEnvelopedData) {
        KVRL_RAISE(ERR_LIB_PKCS7, PKCS7_R_WRONG_CONTENT_TYPE);
        return 0;
    }
    if (cert != nullptr && !X509_check_private_key(cert, pkey)) {
        KVRL_RAISE(ERR_LIB_PKCS7, PKCS7_R_PRIVATE_KEY_DOES_NOT_MATCH_CERTIFICATE);
        return 0;
    }
    BIO *bread = PKCS7_dataDecode(p7, pkey, nullptr, cert);
    if (bread == nullptr) {
        KVRL_RAISE(ERR_LIB_PKCS7, PKCS7_R_DECRYPT_ERROR);
        return 0;
    }
    int ret = 0;
    if (flags & PKCS7_TEXT) {
        BIO *bbuf = BIO_new(BIO_f_buffer());
        if (bbuf == nullptr) {
            KVRL_RAISE(ERR_LIB_PKCS7, ERR_R_BIO_LIB);
        } else {
            BIO *head = BIO_push(bbuf, bread);
            ret = SMIME_text(head, data);
            // The end of the reading does not prove a good decryption: a damaged final block ends
            // it as well, and the cipher status tells the two apart. bread still points at the
            // decoding chain here, not at the buffer pushed on top.
            if (ret > 0 && BIO_method_type(bread) == BIO_TYPE_CIPHER &&
                BIO_ctrl(bread, BIO_C_GET_CIPHER_STATUS, 0, nullptr) <= 0) {
                ret = 0;
            }
            // The buffer is now on top, so the free below has to start from it to release the
            // whole chain.
            bread = head;
        }
    } else {
        auto *buf = static_cast<unsigned char *>(KVRL_MALLOC(kBufSize));
        if (buf != nullptr) {
            for (;;) {
                const int n = BIO_read(bread, buf, kBufSize);
                if (n <= 0) {
                    // The same status test as for text. A short write leaves the loop with ret
                    // still 0.
                    ret = BIO_method_type(bread) == BIO_TYPE_CIPHER &&
                                  BIO_ctrl(bread, BIO_C_GET_CIPHER_STATUS, 0, nullptr) <= 0
                              ? 0
                              : 1;
                    break;
                }
                if (BIO_write(data, buf, n) != n) {
                    break;
                }
            }
            // Wiped before it is freed, because it held plaintext.
            KVRL_CLEAR_FREE(buf, kBufSize);
        }
    }
    BIO_free_all(bread);
    return ret;
}

int SMIME_write_PKCS7(BIO *bio, PKCS7 *p7, BIO *data, int flags) {
    X509_ALGORS *mdalgs = nullptr;
    if (type_nid(p7) == NID_pkcs7_signedData) {
        if (p7->d.sign == nullptr) {
            return 0;
        }
        mdalgs = p7->d.sign->md_algs;
    }
    // The exclusive or flips one flag and passes the others on: a caller who sets
    // PKCS7_NOOLDMIMETYPE has it cleared on the way down, and one who does not has it set.
    return SMIME_write_ASN1_ex(bio, reinterpret_cast<ASN1_VALUE *>(p7), data, flags ^ PKCS7_NOOLDMIMETYPE, type_nid(p7),
                               NID_UNDEF, mdalgs, PKCS7_it(), p7->ctx.libctx, p7->ctx.propq);
}

PKCS7 *SMIME_read_PKCS7_ex(BIO *bio, BIO **bcont, PKCS7 **p7) {
    KVRL_LIB_CTX *libctx = nullptr;
    const char *propq = nullptr;
    // An existing *p7 supplies the library context and property query for decoding; without one
    // both stay null, as in PKCS7_sign.
    if (p7 != nullptr && *p7 != nullptr) {
        libctx = (*p7)->ctx.libctx;
        propq = (*p7)->ctx.propq;
    }
    auto *ret = reinterpret_cast<PKCS7 *>(
        SMIME_read_ASN1_ex(bio, 0, bcont, PKCS7_it(), reinterpret_cast<ASN1_VALUE **>(p7), libctx, propq));
    // The library context is not part of the encoding, so it has to be put in place once the
    // message is decoded.
    if (ret != nullptr) {
        kvrl_pkcs7_propagate_libctx(ret);
    }
    return ret;
}

PKCS7 *SMIME_read_PKCS7(BIO *bio, BIO **bcont) { return SMIME_read_PKCS7_ex(bio, bcont, nullptr); }

int i2d_PKCS7_bio_stream(BIO *out, PKCS7 *p7, BIO *in, int flags) {
    return i2d_ASN1_bio_stream(out, reinterpret_cast<ASN1_VALUE *>(p7), in, flags, PKCS7_it());
}

// Writes under the same label that PEM_read_bio_PKCS7 looks for; changing one alone would break
// reading back.
int PEM_write_bio_PKCS7_stream(BIO *out, PKCS7 *p7, BIO *in, int flags) {
    return PEM_write_bio_ASN1_stream(out, reinterpret_cast<ASN1_VALUE *>(p7), in, flags, "PKCS7", PKCS7_it());
}

BIO *BIO_new_PKCS7(BIO *out, PKCS7 *p7) { return BIO_new_NDEF(out, reinterpret_cast<ASN1_VALUE *>(p7), PKCS7_it()); }

PKCS7 *d2i_PKCS7_bio(BIO *bp, PKCS7 **p7) {
    KVRL_LIB_CTX *libctx = nullptr;
    const char *propq = nullptr;
    if (p7 != nullptr && *p7 != nullptr) {
        libctx = (*p7)->ctx.libctx;
        propq = (*p7)->ctx.propq;
    }
    auto *ret = static_cast<PKCS7 *>(ASN1_item_d2i_bio_ex(PKCS7_it(), bp, p7, libctx, propq));
    if (ret != nullptr) {
        kvrl_pkcs7_propagate_libctx(ret);
    }
    return ret;
}

int i2d_PKCS7_bio(BIO *bp, const PKCS7 *p7) { return ASN1_item_i2d_bio(PKCS7_it(), bp, p7); }

// The hash covers the DER encoding of issuer and serial together. md needs room for the full
// output of type.
int PKCS7_ISSUER_AND_SERIAL_digest(PKCS7_ISSUER_AND_SERIAL *data, const EVP_MD *type, unsigned char *md,
                                   unsigned int *len) {
    return ASN1_item_digest(PKCS7_ISSUER_AND_SERIAL_it(), type, data, md, len);
}

PKCS7 *PEM_read_bio_PKCS7(BIO *bp, PKCS7 **x, pem_password_cb *cb, void *u) {
    unsigned char *data = nullptr;
    long len = 0;
    if (!PEM_bytes_read_bio(&data, &len, nullptr, "PKCS7", bp, cb, u)) {
        return nullptr;
    }
    // d2i_PKCS7 moves the pointer it is given past what it reads, so it works on a copy, and data
    // keeps the start of the buffer for the free below.
    const unsigned char *p = data;
    PKCS7 *ret = d2i_PKCS7(x, &p, len);
    if (ret == nullptr) {
        KVRL_RAISE(ERR_LIB_PEM, ERR_R_ASN1_LIB);
    }
    KVRL_FREE(data);
    return ret;
}

int PEM_write_bio_PKCS7(BIO *bp, const PKCS7 *x) {
    // The small function gives i2d_PKCS7 the untyped signature that the PEM writer calls. The null
    // cipher leaves the PEM body unencrypted.
    return PEM_ASN1_write_bio(
        [](const void *v, unsigned char **out) { return i2d_PKCS7(static_cast<const PKCS7 *>(v), out); }, "PKCS7", bp,
        x, nullptr, nullptr, 0, nullptr, nullptr);
}

}  // extern "C"
