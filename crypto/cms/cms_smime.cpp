// The high-level CMS calls: whole SignedData, DigestedData, data,
// EnvelopedData, AuthEnvelopedData and EncryptedData messages made from a
// content BIO in one call, the finishing of unfinished ones, the complete
// verification of SignedData and the decryption of the encrypted types.
#include "internal/cms.h"

#include <kovrel/asn1.h>
#include <kovrel/bio.h>
#include <kovrel/err.h>
#include <kovrel/evp.h>
#include <kovrel/objects.h>
#include <kovrel/x509.h>
#include <kovrel/x509_vfy.h>

#include "internal/bio.h"
#include "internal/err.h"
#include "internal/owned.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>
#include <vector>

namespace kvrl::cms {

namespace {

// The flags the S/MIME line copier takes from a CMS flag word.
int crlf_flags(unsigned flags) noexcept { return static_cast<int>(flags & (CMS_TEXT | CMS_BINARY | CMS_ASCIICRLF)); }

// Frees the filters in front of dcont, leaving dcont to the caller, or
// the whole chain without one.
void free_chain(BIO *chain, BIO *dcont) noexcept {
    // With no dcont the last BIO was made for this chain too, such as the one over embedded
    // content, so everything is freed.
    if (dcont == nullptr) {
        BIO_free_all(chain);
        return;
    }
    // For digest -> cipher -> dcont this frees the digest and the cipher and stops at dcont, which
    // BIO_pop has by then unlinked from the filters. A dcont that is not in the chain would not
    // stop the walk, so the caller must name the BIO the chain really ends in.
    while (chain != nullptr && chain != dcont) {
        BIO *next = BIO_pop(chain);
        BIO_free(chain);
        chain = next;
    }
}

// Drops the list together with the reference it holds on each certificate. CMS_verify also calls
// this with null for lists it did not get as far as building.
void release_certs(KOVREL_SK *certs) noexcept {
    KOVREL_sk_release_all(certs, [](void *x) { X509_free(static_cast<X509 *>(x)); });
}

void release_crls(KOVREL_SK *crls) noexcept {
    KOVREL_sk_release_all(crls, [](void *x) { X509_CRL_free(static_cast<X509_CRL *>(x)); });
}

// One signer's certificate chain, in the "smime_sign" parameters.
bool cms_signerinfo_verify_cert(CMS_ContentInfo *cms, CMS_SignerInfo *si, X509_STORE *store, KOVREL_SK *untrusted,
                                KOVREL_SK *crls, KOVREL_SK **chain) noexcept {
    // Builds a fresh context for one signer, so the settings made below do not carry over to the
    // next signer's check.
    kvrl::Owned<X509_STORE_CTX, X509_STORE_CTX_free> ctx(X509_STORE_CTX_new_ex(cms->ctx.libctx, cms->ctx.propq));
    if (ctx == nullptr) {
        KVRL_RAISE(ERR_LIB_CMS, ERR_R_X509_LIB);
        return false;
    }
    if (!X509_STORE_CTX_init(ctx.get(), store, si->signer, untrusted)) {
        KVRL_RAISE(ERR_LIB_CMS, CMS_R_STORE_INIT_ERROR);
        return false;
    }
    X509_STORE_CTX_set_default(ctx.get(), "smime_sign");
    // A purpose asked for by the caller replaces the store's and the
    // default's on this check's own parameters only.
    if (cms->ctx.verify_purpose != 0) {
        // The parameters belong to ctx and go with it, which is why changing them leaves the store
        // as it was.
        X509_VERIFY_PARAM *param = X509_STORE_CTX_get0_param(ctx.get());
        const X509_PURPOSE *p = X509_PURPOSE_get0(X509_PURPOSE_get_by_id(cms->ctx.verify_purpose));
        // The null test comes first because the last condition reads the trust setting from p. An
        // unknown purpose therefore ends in the error below, not in a check under the default
        // purpose.
        if (p == nullptr || X509_VERIFY_PARAM_set_purpose(param, cms->ctx.verify_purpose) == 0 ||
            X509_VERIFY_PARAM_set_trust(param, X509_PURPOSE_get_trust(p)) == 0) {
            KVRL_RAISE(ERR_LIB_CMS, CMS_R_STORE_INIT_ERROR);
            return false;
        }
    }
    if (crls != nullptr) {
        // The context borrows the list. CMS_verify keeps it for all signers and releases it once,
        // in finish.
        X509_STORE_CTX_set0_crls(ctx.get(), crls);
    }
    // Zero means the chain was rejected and a negative value that the check could not be done.
    // Both count as failure.
    if (X509_verify_cert(ctx.get()) <= 0) {
        KVRL_RAISE_DATA(ERR_LIB_CMS, CMS_R_CERTIFICATE_VERIFY_ERROR, "Verify error: %s",
                        X509_verify_cert_error_text(X509_STORE_CTX_get_error(ctx.get())));
        return false;
    }
    // The chain comes with its own references, which the caller has to release. CMS_verify asks
    // for it just for CAdES and passes null otherwise.
    if (chain != nullptr) {
        *chain = X509_STORE_CTX_get1_chain(ctx.get());
    }
    return true;
}

// Adds up the 0 or 1 flags of the signers. With flags 1, 0, 1 the sum is 2 of 3, which is true
// with any and false without. An empty list would give true without any (0 == 0), so CMS_verify
// turns away a message without signers before it gets here.
bool all_valid(KOVREL_SK *sinfos, bool any) noexcept {
    int valid = 0;
    const int n = KOVREL_sk_count(sinfos);
    for (int i = 0; i < n; ++i) {
        valid += static_cast<const CMS_SignerInfo *>(KOVREL_sk_get(sinfos, i))->results[CMS_SIGNERINFO_VALID];
    }
    return any ? valid > 0 : valid == n;
}

// CMS_verify begins with valid 1 and rest 0: a signer counts as valid until a stage clears it,
// while the other slots fill up as stages pass. This also wipes what an earlier verification of
// the same message left behind.
void set_results(KOVREL_SK *sinfos, int valid, int rest) noexcept {
    for (int i = 0; i < KOVREL_sk_count(sinfos); ++i) {
        auto *si = static_cast<CMS_SignerInfo *>(KOVREL_sk_get(sinfos, i));
        si->results[CMS_SIGNERINFO_VALID] = valid;
        si->results[1] = si->results[2] = si->results[3] = rest;
    }
}

// Used when the whole verification fails, so that no signer still reads as valid. The other slots
// stay and show how far each signer got.
void clear_valid(KOVREL_SK *sinfos) noexcept {
    for (int i = 0; i < KOVREL_sk_count(sinfos); ++i) {
        static_cast<CMS_SignerInfo *>(KOVREL_sk_get(sinfos, i))->results[CMS_SIGNERINFO_VALID] = 0;
    }
}

// The untrusted list: the message's certificates, then the caller's, each
// once.
KOVREL_SK *untrusted_list(CMS_ContentInfo *cms, KOVREL_SK *certs) noexcept {
    // A null result may just mean a message without certificates, so an empty list takes its
    // place. A null return from this function then stands for failure, and CMS_verify treats it
    // so.
    KOVREL_SK *out = CMS_get1_certs(cms);
    if (out == nullptr && (out = KOVREL_sk_create()) == nullptr) {
        return nullptr;
    }
    for (int i = 0; i < KOVREL_sk_count(certs); ++i) {
        auto *x = static_cast<X509 *>(KOVREL_sk_get(certs, i));
        // If the message holds A and B and the caller passes B and C, the result is A, B, C. The
        // search also covers entries added in this loop, so a certificate the caller lists twice
        // goes in once.
        bool seen = false;
        for (int j = 0; !seen && j < KOVREL_sk_count(out); ++j) {
            seen = X509_compare(static_cast<const X509 *>(KOVREL_sk_get(out, j)), x) == 0;
        }
        if (seen) {
            continue;
        }
        // The list owns a reference per entry and release_certs drops them all, so the caller's
        // certificate needs one more before it goes in.
        if (X509_up_ref(x) <= 0) {
            release_certs(out);
            return nullptr;
        }
        if (KOVREL_sk_append(out, x) <= 0) {
            // The append failed, so the reference just taken is not in the list and has to be
            // dropped separately.
            X509_free(x);
            release_certs(out);
            return nullptr;
        }
    }
    return out;
}

}  // namespace

}  // namespace kvrl::cms

// Reads the chain in to its end and sends the content to out. The reading is what drives the
// digest and cipher filters, so callers look at digests or signatures after this returns. The
// bytes first go to target, which is out itself, a null sink, or a memory BIO when they must be
// held back or have their text header removed.
int cms_copy_content(BIO *out, BIO *in, unsigned int flags) {
    kvrl::own::Bio made;
    BIO *target = out;
    if (out == nullptr) {
        // Without out the content is thrown away, but it is still read, so the digests are
        // computed and the cipher status can be checked.
        made.reset(BIO_new(BIO_s_null()));
    } else if (flags & CMS_TEXT) {
        made.reset(BIO_new(BIO_s_mem()));
        if (made != nullptr) {
            // An empty memory BIO normally reports a retry with a negative value. Set to 0, it
            // reports a plain end of data to whoever drains it.
            BIO_ctrl(made.get(), BIO_C_SET_EMPTY_RESULT, 0, nullptr);
        }
    }
    if (made != nullptr) {
        target = made.get();
    } else if (out == nullptr || (flags & CMS_TEXT)) {
        KVRL_RAISE(ERR_LIB_CMS, kvrl::cms::kCmsLib);
        return 0;
    }
    // Authenticated content reaches out only once its tag has passed.
    const bool cipher_head = BIO_method_type(in) == BIO_TYPE_CIPHER;
    bool buffered = false;
    // Holding back is needed just when the bytes would go straight to out. The text route already
    // collects them in memory and the null sink passes nothing on.
    if (cipher_head && target == out) {
        EVP_CIPHER_CTX *cctx = nullptr;
        BIO_ctrl(in, BIO_C_GET_CIPHER_CTX, 0, &cctx);
        const EVP_CIPHER *c = cctx != nullptr ? EVP_CIPHER_CTX_get0_cipher(cctx) : nullptr;
        if (c != nullptr && (EVP_CIPHER_get_flags(c) & EVP_CIPH_FLAG_AEAD_CIPHER) != 0) {
            made.reset(BIO_new(BIO_s_mem()));
            if (made == nullptr) {
                KVRL_RAISE(ERR_LIB_CMS, ERR_R_BIO_LIB);
                return 0;
            }
            BIO_ctrl(made.get(), BIO_C_SET_EMPTY_RESULT, 0, nullptr);
            target = made.get();
            buffered = true;
        }
    }
    unsigned char block[4096];
    for (;;) {
        // Content of 10000 bytes arrives as 4096, 4096 and 1808, then 0 ends the loop. A negative
        // value is an error and fails the copy.
        const int n = BIO_read(in, block, sizeof(block));
        if (n < 0) {
            return 0;
        }
        if (n == 0) {
            break;
        }
        if (BIO_write(target, block, n) != n) {
            return 0;
        }
    }
    // Reaching the end does not say whether the last block or the tag was good, so the cipher is
    // asked once everything has been read. This has to stay ahead of the two steps below, which
    // hand the held content to out.
    if (cipher_head && BIO_ctrl(in, BIO_C_GET_CIPHER_STATUS, 0, nullptr) <= 0) {
        return 0;
    }
    if (flags & CMS_TEXT) {
        // The header is removed on the way from the memory BIO to out, so content that is not in
        // the expected text form fails here.
        if (!SMIME_text(target, out)) {
            KVRL_RAISE(ERR_LIB_CMS, CMS_R_SMIME_TEXT_ERROR);
            return 0;
        }
    } else if (buffered) {
        // The held-back content, once its tag has passed.
        for (;;) {
            // The buffer returns 0 once it is drained. Empty content writes nothing and still
            // counts as success.
            const int n = BIO_read(target, block, sizeof(block));
            if (n <= 0) {
                break;
            }
            if (BIO_write(out, block, n) != n) {
                return 0;
            }
        }
    }
    return 1;
}

extern "C" {

// Completes a message: builds the filter chain, pushes data through it, flushes, and lets
// CMS_dataFinal_ex store the results. The creating functions call it themselves unless a flag
// defers it, in which case the caller must. The filters are freed on success and failure alike,
// and dcont stays with the caller.
int CMS_final(CMS_ContentInfo *cms, BIO *data, BIO *dcont, unsigned int flags) {
    BIO *chain = CMS_dataInit(cms, dcont);
    if (chain == nullptr) {
        KVRL_RAISE(ERR_LIB_CMS, CMS_R_CMS_LIB);
        return 0;
    }
    int ok = 0;
    // No data (a certificates-only message) is empty content.
    if ((data == nullptr || SMIME_crlf_copy(data, chain, kvrl::cms::crlf_flags(flags))) &&
        BIO_ctrl(chain, BIO_C_FLUSH, 0, nullptr) > 0) {
        ok = CMS_dataFinal_ex(cms, chain, data);
        if (!ok) {
            KVRL_RAISE(ERR_LIB_CMS, CMS_R_CMS_DATAFINAL_ERROR);
        }
    }
    kvrl::cms::free_chain(chain, dcont);
    return ok > 0 ? 1 : 0;
}

// Finishes a message from a digest the caller has already computed. Nothing is written into the
// chain, which is built because the final step works on one, and md with mdlen takes the place of
// a digest over content.
int CMS_final_digest(CMS_ContentInfo *cms, const unsigned char *md, unsigned int mdlen, BIO *dcont,
                     unsigned int flags) {
    (void)flags;
    BIO *chain = CMS_dataInit(cms, dcont);
    if (chain == nullptr) {
        KVRL_RAISE(ERR_LIB_CMS, CMS_R_CMS_LIB);
        return 0;
    }
    int ok = 0;
    if (BIO_ctrl(chain, BIO_C_FLUSH, 0, nullptr) > 0) {
        ok = kvrl_cms_DataFinal(cms, chain, nullptr, md, mdlen);
        if (!ok) {
            KVRL_RAISE(ERR_LIB_CMS, CMS_R_CMS_DATAFINAL_ERROR);
        }
    }
    kvrl::cms::free_chain(chain, dcont);
    return ok > 0 ? 1 : 0;
}

CMS_ContentInfo *CMS_sign_ex(X509 *signcert, EVP_PKEY *pkey, KOVREL_SK *certs, BIO *data, unsigned int flags,
                             KVRL_LIB_CTX *libctx, const char *propq) {
    // Owned frees the half-built message on each early return below. Just release() hands it to
    // the caller.
    kvrl::Owned<CMS_ContentInfo, CMS_ContentInfo_free> cms(CMS_ContentInfo_new_ex(libctx, propq));
    if (cms == nullptr || !CMS_SignedData_init(cms.get())) {
        KVRL_RAISE(ERR_LIB_CMS, kvrl::cms::kCmsLib);
        return nullptr;
    }
    if (flags & CMS_ASCIICRLF) {
        kvrl::Owned<ASN1_OBJECT, ASN1_OBJECT_free> oid(OBJ_nid2obj(NID_id_ct_asciiTextWithCRLF));
        if (!CMS_set1_eContentType(cms.get(), oid.get())) {
            KVRL_RAISE(ERR_LIB_CMS, kvrl::cms::kCmsLib);
            return nullptr;
        }
    }
    // Without a key no signer is added and signcert goes unused, which is how a certificates-only
    // message is made.
    if (pkey != nullptr && CMS_add1_signer(cms.get(), signcert, pkey, nullptr, flags) == nullptr) {
        KVRL_RAISE(ERR_LIB_CMS, CMS_R_ADD_SIGNER_ERROR);
        return nullptr;
    }
    for (int i = 0; i < KOVREL_sk_count(certs); ++i) {
        if (!CMS_add1_cert(cms.get(), static_cast<X509 *>(KOVREL_sk_get(certs, i)))) {
            KVRL_RAISE(ERR_LIB_CMS, kvrl::cms::kCmsLib);
            return nullptr;
        }
    }
    // Content is embedded unless the caller asks for a detached message. This has to be settled
    // before CMS_final builds the chain that receives the content.
    if (!(flags & CMS_DETACHED) && !CMS_set_detached(cms.get(), 0)) {
        return nullptr;
    }
    // With CMS_STREAM or CMS_PARTIAL the message is returned unfinished and data is not read here.
    // The caller can still add to it and then has to finish it, for example with CMS_final.
    if ((flags & (CMS_STREAM | CMS_PARTIAL)) || CMS_final(cms.get(), data, nullptr, flags)) {
        return cms.release();
    }
    return nullptr;
}

CMS_ContentInfo *CMS_sign(X509 *signcert, EVP_PKEY *pkey, KOVREL_SK *certs, BIO *data, unsigned int flags) {
    return CMS_sign_ex(signcert, pkey, certs, data, flags, nullptr, nullptr);
}

CMS_ContentInfo *CMS_data_create_ex(BIO *in, unsigned int flags, KVRL_LIB_CTX *libctx, const char *propq) {
    kvrl::Owned<CMS_ContentInfo, CMS_ContentInfo_free> cms(kvrl_cms_Data_create(libctx, propq));
    if (cms == nullptr) {
        return nullptr;
    }
    // CMS_STREAM alone defers the finish here. Unlike in CMS_sign_ex, CMS_PARTIAL makes no
    // difference.
    if ((flags & CMS_STREAM) || CMS_final(cms.get(), in, nullptr, flags)) {
        return cms.release();
    }
    return nullptr;
}

CMS_ContentInfo *CMS_data_create(BIO *in, unsigned int flags) {
    return CMS_data_create_ex(in, flags, nullptr, nullptr);
}

CMS_ContentInfo *CMS_digest_create_ex(BIO *in, const EVP_MD *md, unsigned int flags, KVRL_LIB_CTX *libctx,
                                      const char *propq) {
    // A null md selects SHA-1.
    kvrl::Owned<CMS_ContentInfo, CMS_ContentInfo_free> cms(
        kvrl_cms_DigestedData_create(md != nullptr ? md : EVP_sha1(), libctx, propq));
    if (cms == nullptr) {
        return nullptr;
    }
    if (!(flags & CMS_DETACHED) && !CMS_set_detached(cms.get(), 0)) {
        return nullptr;
    }
    // As in CMS_data_create_ex, just CMS_STREAM leaves the message unfinished.
    if ((flags & CMS_STREAM) || CMS_final(cms.get(), in, nullptr, flags)) {
        return cms.release();
    }
    return nullptr;
}

CMS_ContentInfo *CMS_digest_create(BIO *in, const EVP_MD *md, unsigned int flags) {
    return CMS_digest_create_ex(in, md, flags, nullptr, nullptr);
}

int CMS_data(CMS_ContentInfo *cms, BIO *out, unsigned int flags) {
    if (OBJ_obj2nid(CMS_get0_type(cms)) != NID_pkcs7_data) {
        KVRL_RAISE(ERR_LIB_CMS, CMS_R_TYPE_NOT_DATA);
        return 0;
    }
    BIO *cont = CMS_dataInit(cms, nullptr);
    if (cont == nullptr) {
        return 0;
    }
    const bool ok = cms_copy_content(out, cont, flags);
    // No detached content was given to CMS_dataInit, so the whole chain belongs to this call.
    BIO_free_all(cont);
    return ok ? 1 : 0;
}

CMS_ContentInfo *CMS_compress(BIO *in, int comp_nid, unsigned int flags) {
    (void)in;
    (void)comp_nid;
    (void)flags;
    // Compression is not supported: the arguments are ignored, and each call raises this error and
    // returns null.
    KVRL_RAISE(ERR_LIB_CMS, CMS_R_UNSUPPORTED_COMPRESSION_ALGORITHM);
    return nullptr;
}

int CMS_uncompress(CMS_ContentInfo *cms, BIO *dcont, BIO *out, unsigned int flags) {
    (void)cms;
    (void)dcont;
    (void)out;
    (void)flags;
    KVRL_RAISE(ERR_LIB_CMS, CMS_R_UNSUPPORTED_COMPRESSION_ALGORITHM);
    return 0;
}

int CMS_digest_verify(CMS_ContentInfo *cms, BIO *dcont, BIO *out, unsigned int flags) {
    if (OBJ_obj2nid(CMS_get0_type(cms)) != NID_pkcs7_digestData) {
        KVRL_RAISE(ERR_LIB_CMS, CMS_R_TYPE_NOT_DIGESTED_DATA);
        return 0;
    }
    // Detached content is not in the message, so there would be nothing to digest unless the
    // caller supplies it.
    if (dcont == nullptr && CMS_is_detached(cms) != 0) {
        KVRL_RAISE(ERR_LIB_CMS, CMS_R_NO_CONTENT);
        return 0;
    }
    BIO *chain = CMS_dataInit(cms, dcont);
    if (chain == nullptr) {
        return 0;
    }
    // The order matters: copying runs the content through the digest filter, and the final step,
    // with true for verifying, compares the result with the stored digest. By then out has the
    // content already, so the return value is what tells whether it matched.
    const bool ok = cms_copy_content(out, chain, flags) && kvrl_cms_DigestedData_do_final(cms, chain, true);
    kvrl::cms::free_chain(chain, dcont);
    return ok ? 1 : 0;
}

// Checks the signers in stages: certificates found, chains, signed attributes, then content. A
// stage that fails a signer clears its valid flag. Without CMS_ANY_VALID_SIGNER that ends the
// call, with it the remaining signers go on and one that passes is enough. The per-signer results
// can be read afterwards.
int CMS_verify(CMS_ContentInfo *cms, KOVREL_SK *certs, X509_STORE *store, BIO *dcont, BIO *out, unsigned int flags) {
    KOVREL_SK *sinfos = CMS_get0_SignerInfos(cms);
    // The returns up to the error mark are plain ones. From there on each exit must go through
    // finish, which removes the mark and releases the lists.
    if (kvrl::cms::signed_data(cms) == nullptr) {
        return 0;
    }
    if (dcont == nullptr && CMS_is_detached(cms) != 0) {
        KVRL_RAISE(ERR_LIB_CMS, CMS_R_NO_CONTENT);
        kvrl::cms::set_results(sinfos, 0, 0);
        return 0;
    }
    (void)ERR_place_mark();
    if (dcont != nullptr && !(flags & CMS_BINARY) &&
        OBJ_obj2nid(CMS_get0_eContentType(cms)) == NID_id_ct_asciiTextWithCRLF) {
        // This is set for detached, non-binary content whose declared type is ASCII with CRLF, and
        // it reaches the line copier through crlf_flags.
        flags |= CMS_ASCIICRLF;
    }
    const bool any = (flags & CMS_ANY_VALID_SIGNER) != 0;
    const bool cades = (flags & CMS_CADES) != 0;
    KOVREL_SK *untrusted = nullptr;
    KOVREL_SK *crls = nullptr;
    // One slot per signer, under the same index as in sinfos, null until a chain is stored. The
    // max matters because a negative count turned into size_t would ask for a huge vector: -1
    // becomes 0 slots.
    std::vector<KOVREL_SK *> chains(static_cast<size_t>(std::max(KOVREL_sk_count(sinfos), 0)), nullptr);
    kvrl::own::Bio made_out;
    kvrl::own::Bio source;
    BIO *chain = nullptr;
    // The common exit. A chain still set here must end in source or dcont, or be wholly ours when
    // both are null. The filters go first, while the BIO they read from still exists.
    auto finish = [&](bool result) {
        if (chain != nullptr) {
            kvrl::cms::free_chain(chain, source != nullptr ? source.get() : dcont);
        }
        kvrl::cms::release_certs(untrusted);
        kvrl::cms::release_crls(crls);
        for (KOVREL_SK *c : chains) {
            kvrl::cms::release_certs(c);
        }
        // On success the errors queued since the mark are dropped, such as those of a failed
        // signer that CMS_ANY_VALID_SIGNER let pass. On failure they stay for the caller and just
        // the mark goes.
        if (result) {
            (void)ERR_unwind_to_mark();
        } else {
            kvrl::cms::clear_valid(sinfos);
            (void)ERR_drop_last_mark();
        }
        return result ? 1 : 0;
    };
    if (KOVREL_sk_count(sinfos) <= 0) {
        KVRL_RAISE(ERR_LIB_CMS, CMS_R_NO_SIGNERS);
        return finish(false);
    }
    kvrl::cms::set_results(sinfos, 1, 0);
    (void)CMS_set1_signers_certs(cms, certs, flags);
    // Each signer needs a certificate, even with CMS_ANY_VALID_SIGNER: one that cannot be matched
    // fails the whole call.
    for (int i = 0; i < KOVREL_sk_count(sinfos); ++i) {
        if (static_cast<CMS_SignerInfo *>(KOVREL_sk_get(sinfos, i))->signer == nullptr) {
            KVRL_RAISE(ERR_LIB_CMS, CMS_R_SIGNER_CERTIFICATE_NOT_FOUND);
            return finish(false);
        }
    }
    // Certificate chains.
    if (!(flags & CMS_NO_SIGNER_CERT_VERIFY) || cades) {
        // CAdES enters this stage even when chain checks are switched off, because the attribute
        // stage compares against the chains built here.
        untrusted = kvrl::cms::untrusted_list(cms, certs);
        if (untrusted == nullptr) {
            return finish(false);
        }
        // With CMS_NOCRL the list stays null, and the CRLs carried in the message are not offered
        // to the chain check.
        if (!(flags & CMS_NOCRL)) {
            crls = CMS_get1_crls(cms);
        }
        for (int i = 0; i < KOVREL_sk_count(sinfos); ++i) {
            auto *si = static_cast<CMS_SignerInfo *>(KOVREL_sk_get(sinfos, i));
            KOVREL_SK *chain_of = nullptr;
            // The chain is requested for CAdES alone. It is stored under the signer's index, and
            // finish releases it.
            if (kvrl::cms::cms_signerinfo_verify_cert(cms, si, store, untrusted, crls, cades ? &chain_of : nullptr)) {
                chains[static_cast<size_t>(i)] = chain_of;
                si->results[CMS_SIGNERINFO_CHAIN_VERIFIED] = 1;
            } else {
                si->results[CMS_SIGNERINFO_VALID] = 0;
                if (!any) {
                    return finish(false);
                }
            }
        }
    }
    // Signed attributes.
    if (!(flags & CMS_NO_ATTR_VERIFY) || cades) {
        for (int i = 0; i < KOVREL_sk_count(sinfos); ++i) {
            auto *si = static_cast<CMS_SignerInfo *>(KOVREL_sk_get(sinfos, i));
            // Signers that failed their chain check are still in the list when one valid signer is
            // enough. They are passed over so that no later stage marks them as verified.
            if (!si->results[CMS_SIGNERINFO_VALID]) {
                continue;
            }
            // A signer without signed attributes signed the content directly, so there is nothing
            // to check yet and its signature waits for the content stage. It still gets the
            // attributes mark below.
            bool pass = si->signedAttrs == nullptr || CMS_SignerInfo_verify(si) > 0;
            if (pass && cades) {
                // The ESS signing-certificate check of CAdES-BES, which a
                // signer without signed attributes cannot carry.
                pass = si->signedAttrs != nullptr && chains[static_cast<size_t>(i)] != nullptr &&
                       kvrl_cms_check_signing_certs(si, chains[static_cast<size_t>(i)]);
            }
            if (pass) {
                si->results[CMS_SIGNERINFO_ATTRS_VERIFIED] = 1;
            } else {
                si->results[CMS_SIGNERINFO_VALID] = 0;
                if (!any) {
                    return finish(false);
                }
            }
        }
    }
    // The content source: for a detached memory BIO holding data, a
    // read-only BIO over its bytes, which the signers that sign the content
    // itself read again from its start.
    BIO *src = dcont;
    if (dcont != nullptr && BIO_method_type(dcont) == BIO_TYPE_MEM) {
        char *bytes = nullptr;
        // Asks the memory BIO for its bytes without reading them, so the caller's position does
        // not move here. An empty one gives no bytes, and dcont itself then stays the source.
        if (const long held = BIO_ctrl(dcont, BIO_C_INFO, 0, &bytes); held > 0 && bytes != nullptr) {
            source.reset(BIO_new_mem_buf(bytes, static_cast<int>(std::min<long>(held, INT_MAX))));
            if (source == nullptr) {
                KVRL_RAISE(ERR_LIB_CMS, ERR_R_BIO_LIB);
                return finish(false);
            }
            src = source.get();
        }
    }
    // In this branch the content is written into the chain instead of read from it, so the chain
    // ends at tmpout and not at dcont. Embedded content and content marked binary take the reading
    // path further down.
    if (dcont != nullptr && !(flags & CMS_BINARY)) {
        // The digests are made over the canonical form: write through the chain.
        BIO *tmpout = out;
        if (out == nullptr) {
            made_out.reset(BIO_new(BIO_s_null()));
            tmpout = made_out.get();
        } else if (flags & CMS_TEXT) {
            // Ends its data with 0, as SMIME_text reads it to the end.
            made_out.reset(BIO_new(BIO_s_mem()));
            tmpout = made_out.get();
            if (tmpout != nullptr) {
                BIO_ctrl(tmpout, BIO_C_SET_EMPTY_RESULT, 0, nullptr);
            }
        }
        if (tmpout == nullptr) {
            KVRL_RAISE(ERR_LIB_CMS, kvrl::cms::kCmsLib);
            return finish(false);
        }
        chain = CMS_dataInit(cms, tmpout);
        if (chain == nullptr) {
            return finish(false);
        }
        // CMS_TEXT is masked out so that the copier handles the content as it stands, text header
        // included. The header belongs to the digested bytes and is taken off afterwards by
        // SMIME_text.
        if (!SMIME_crlf_copy(dcont, chain, kvrl::cms::crlf_flags(flags & ~CMS_TEXT))) {
            // The chain is freed here and set to null because finish would look for source or
            // dcont at its end. It would miss tmpout and free that as well, although it belongs to
            // made_out or the caller.
            kvrl::cms::free_chain(chain, tmpout);
            chain = nullptr;
            return finish(false);
        }
        // Pushes what the filters still hold on to tmpout, which has to be complete before
        // SMIME_text reads it.
        BIO_ctrl(chain, BIO_C_FLUSH, 0, nullptr);
        if ((flags & CMS_TEXT) && !SMIME_text(tmpout, out)) {
            KVRL_RAISE(ERR_LIB_CMS, CMS_R_SMIME_TEXT_ERROR);
            kvrl::cms::free_chain(chain, tmpout);
            chain = nullptr;
            return finish(false);
        }
        // The chain ends at tmpout, which is ours or the caller's.
        BIO *head = chain;
        // From here head keeps the filters for the digest checks, while finish sees no chain and
        // leaves them alone.
        chain = nullptr;
        bool content_ok = true;
        if (!(flags & CMS_NO_CONTENT_VERIFY)) {
            for (int i = 0; i < KOVREL_sk_count(sinfos); ++i) {
                auto *si = static_cast<CMS_SignerInfo *>(KOVREL_sk_get(sinfos, i));
                if (!si->results[CMS_SIGNERINFO_VALID]) {
                    continue;
                }
                // The digest comes from the filters in head. The content BIO src is passed along
                // for a signer whose key needs the content itself.
                if (CMS_SignerInfo_verify_ex(si, head, src) > 0) {
                    si->results[CMS_SIGNERINFO_CONTENT_VERIFIED] = 1;
                } else {
                    KVRL_RAISE(ERR_LIB_CMS, CMS_R_CONTENT_VERIFY_ERROR);
                    si->results[CMS_SIGNERINFO_VALID] = 0;
                    if (!any) {
                        // Leaves the loop instead of returning, so that head is freed below before
                        // finish runs.
                        content_ok = false;
                        break;
                    }
                }
            }
        }
        kvrl::cms::free_chain(head, tmpout);
        // With CMS_NO_CONTENT_VERIFY the loop is skipped, and the answer rests on the chain and
        // attribute stages.
        return finish(content_ok && kvrl::cms::all_valid(sinfos, any));
    }
    chain = CMS_dataInit(cms, src);
    if (chain == nullptr) {
        return finish(false);
    }
    // Reading to the end fills the digests the signer checks below depend on. It also means out
    // receives the content before those signatures are checked, so the return value decides
    // whether it may be used.
    if (!cms_copy_content(out, chain, flags)) {
        return finish(false);
    }
    // Without dcont the content source is the embedded content's BIO,
    // the last of the chain: a signer that signed the content itself
    // (no signed attributes, a key that signs the whole message) reads it
    // again from there.
    BIO *content = src;
    if (content == nullptr) {
        // For digest -> digest -> memory this ends on the memory BIO. The chain has at least one
        // BIO, so content is not null afterwards.
        for (BIO *b = chain; b != nullptr; b = BIO_next(b)) {
            content = b;
        }
    }
    if (!(flags & CMS_NO_CONTENT_VERIFY)) {
        for (int i = 0; i < KOVREL_sk_count(sinfos); ++i) {
            auto *si = static_cast<CMS_SignerInfo *>(KOVREL_sk_get(sinfos, i));
            if (!si->results[CMS_SIGNERINFO_VALID]) {
                continue;
            }
            if (CMS_SignerInfo_verify_ex(si, chain, content) > 0) {
                si->results[CMS_SIGNERINFO_CONTENT_VERIFIED] = 1;
            } else {
                KVRL_RAISE(ERR_LIB_CMS, CMS_R_CONTENT_VERIFY_ERROR);
                si->results[CMS_SIGNERINFO_VALID] = 0;
                if (!any) {
                    return finish(false);
                }
            }
        }
    }
    // With CMS_ANY_VALID_SIGNER failed signers have come this far with their flag cleared, and one
    // remaining valid signer makes the call succeed.
    return finish(kvrl::cms::all_valid(sinfos, any));
}

BIO *CMS_SignedData_verify(CMS_SignedData *sd, BIO *detached_data, KOVREL_SK *scerts, X509_STORE *store,
                           KOVREL_SK *extra, KOVREL_SK *crls, unsigned int flags, KVRL_LIB_CTX *libctx,
                           const char *propq) {
    // Purpose 0 asks for no particular purpose, so the store's setting or the default applies.
    return kvrl::cms::signed_data_verify_for(sd, detached_data, scerts, store, extra, crls, flags, libctx, propq, 0);
}

}  // extern "C"

// Verifies a bare SignedData by placing it in a temporary ContentInfo and calling CMS_verify. The
// content comes back in a memory BIO that the caller owns, or null on failure. The record stays
// the caller's throughout, so once it is attached each way out has to call detach.
BIO *kvrl::cms::signed_data_verify_for(CMS_SignedData *sd, BIO *detached_data, KOVREL_SK *scerts, X509_STORE *store,
                                       KOVREL_SK *extra, KOVREL_SK *crls, unsigned int flags, KVRL_LIB_CTX *libctx,
                                       const char *propq, int purpose) noexcept {
    if (sd == nullptr) {
        KVRL_RAISE(ERR_LIB_CMS, ERR_R_PASSED_NULL_PARAMETER);
        return nullptr;
    }
    kvrl::Owned<CMS_ContentInfo, CMS_ContentInfo_free> ci(CMS_ContentInfo_new_ex(libctx, propq));
    if (ci == nullptr) {
        return nullptr;
    }
    // The new object already has a type, which is released before the signed one replaces it.
    ASN1_OBJECT_free(ci->contentType);
    ci->contentType = OBJ_nid2obj(NID_pkcs7_signedData);
    ci->d.signedData = sd;
    ci->ctx.verify_purpose = purpose;
    kvrl_cms_resolve_libctx(ci.get());
    // The record goes back to the caller without the temporary context.
    auto detach = [&]() -> BIO * {
        // The signers' context pointers lead into ci, which is about to be freed, and would dangle
        // in the caller's record.
        for (int i = 0; i < KOVREL_sk_count(sd->signerInfos); ++i) {
            static_cast<CMS_SignerInfo *>(KOVREL_sk_get(sd->signerInfos, i))->cms_ctx = nullptr;
        }
        // Without this, freeing ci would free the caller's record too.
        ci->d.signedData = nullptr;
        return nullptr;
    };
    // The extra certificates, and the CRLs after them, are added to the caller's own record
    // through ci. Nothing here takes them out again.
    for (int i = 0; i < KOVREL_sk_count(extra); ++i) {
        if (!CMS_add1_cert(ci.get(), static_cast<X509 *>(KOVREL_sk_get(extra, i)))) {
            return detach();
        }
    }
    for (int i = 0; i < KOVREL_sk_count(crls); ++i) {
        if (!CMS_add1_crl(ci.get(), static_cast<X509_CRL *>(KOVREL_sk_get(crls, i)))) {
            return detach();
        }
    }
    kvrl::own::Bio bio(BIO_new(BIO_s_mem()));
    if (bio == nullptr || !CMS_verify(ci.get(), scerts, store, detached_data, bio.get(), flags)) {
        return detach();
    }
    // Called for its effect; its null result matters just on the failure paths.
    detach();
    return bio.release();
}

extern "C" {

CMS_ContentInfo *CMS_encrypt_ex(KOVREL_SK *certs, BIO *in, const EVP_CIPHER *cipher, unsigned int flags,
                                KVRL_LIB_CTX *libctx, const char *propq) {
    // The cipher decides the message type: an AEAD one such as AES-256-GCM gives
    // AuthEnvelopedData, a CBC one EnvelopedData. A null cipher is not asked for its flags and
    // goes the EnvelopedData way.
    const bool aead = cipher != nullptr && (EVP_CIPHER_get_flags(cipher) & EVP_CIPH_FLAG_AEAD_CIPHER) != 0;
    kvrl::Owned<CMS_ContentInfo, CMS_ContentInfo_free> cms(aead ? CMS_AuthEnvelopedData_create_ex(cipher, libctx, propq)
                                                                : CMS_EnvelopedData_create_ex(cipher, libctx, propq));
    if (cms == nullptr) {
        KVRL_RAISE(ERR_LIB_CMS, kvrl::cms::kCmsLib);
        return nullptr;
    }
    // One certificate that cannot be added fails the whole message, so no recipient is left out
    // silently. An empty list adds none.
    for (int i = 0; i < KOVREL_sk_count(certs); ++i) {
        if (CMS_add1_recipient_cert(cms.get(), static_cast<X509 *>(KOVREL_sk_get(certs, i)), flags) == nullptr) {
            KVRL_RAISE(ERR_LIB_CMS, CMS_R_RECIPIENT_ERROR);
            return nullptr;
        }
    }
    if (!(flags & CMS_DETACHED) && !CMS_set_detached(cms.get(), 0)) {
        return nullptr;
    }
    // The message goes back unfinished and in is not read. Recipients can still be added before
    // the caller finishes it.
    if (flags & (CMS_STREAM | CMS_PARTIAL)) {
        return cms.release();
    }
    if (!CMS_final(cms.get(), in, nullptr, flags)) {
        KVRL_RAISE(ERR_LIB_CMS, kvrl::cms::kCmsLib);
        return nullptr;
    }
    return cms.release();
}

CMS_ContentInfo *CMS_encrypt(KOVREL_SK *certs, BIO *in, const EVP_CIPHER *cipher, unsigned int flags) {
    return CMS_encrypt_ex(certs, in, cipher, flags, nullptr, nullptr);
}

CMS_ContentInfo *CMS_EncryptedData_encrypt_ex(BIO *in, const EVP_CIPHER *cipher, const unsigned char *key,
                                              size_t keylen, unsigned int flags, KVRL_LIB_CTX *libctx,
                                              const char *propq) {
    // Checked here because CMS_EncryptedData_set1_key is also called with a null cipher, when
    // decrypting.
    if (cipher == nullptr) {
        KVRL_RAISE(ERR_LIB_CMS, CMS_R_NO_CIPHER);
        return nullptr;
    }
    kvrl::Owned<CMS_ContentInfo, CMS_ContentInfo_free> cms(CMS_ContentInfo_new_ex(libctx, propq));
    if (cms == nullptr || !CMS_EncryptedData_set1_key(cms.get(), cipher, key, keylen)) {
        return nullptr;
    }
    if (!(flags & CMS_DETACHED) && !CMS_set_detached(cms.get(), 0)) {
        return nullptr;
    }
    if ((flags & (CMS_STREAM | CMS_PARTIAL)) || CMS_final(cms.get(), in, nullptr, flags)) {
        return cms.release();
    }
    return nullptr;
}

CMS_ContentInfo *CMS_EncryptedData_encrypt(BIO *in, const EVP_CIPHER *cipher, const unsigned char *key, size_t keylen,
                                           unsigned int flags) {
    return CMS_EncryptedData_encrypt_ex(in, cipher, key, keylen, flags, nullptr, nullptr);
}

int CMS_EncryptedData_decrypt(CMS_ContentInfo *cms, const unsigned char *key, size_t keylen, BIO *dcont, BIO *out,
                              unsigned int flags) {
    if (OBJ_obj2nid(CMS_get0_type(cms)) != NID_pkcs7_encryptedData) {
        KVRL_RAISE(ERR_LIB_CMS, CMS_R_TYPE_NOT_ENCRYPTED_DATA);
        return 0;
    }
    if (dcont == nullptr && CMS_is_detached(cms) != 0) {
        KVRL_RAISE(ERR_LIB_CMS, CMS_R_NO_CONTENT);
        return 0;
    }
    // No cipher is passed, since a message to be decrypted names its own algorithm. The key has to
    // be in place before CMS_dataInit builds the cipher filter.
    if (CMS_EncryptedData_set1_key(cms, nullptr, key, keylen) <= 0) {
        return 0;
    }
    BIO *cont = CMS_dataInit(cms, dcont);
    if (cont == nullptr) {
        return 0;
    }
    const bool ok = cms_copy_content(out, cont, flags);
    kvrl::cms::free_chain(cont, dcont);
    return ok ? 1 : 0;
}

int CMS_decrypt(CMS_ContentInfo *cms, EVP_PKEY *pk, X509 *cert, BIO *dcont, BIO *out, unsigned int flags) {
    const int type = OBJ_obj2nid(CMS_get0_type(cms));
    if (type != NID_pkcs7_envelopedData && type != NID_id_smime_ct_authEnvelopedData) {
        KVRL_RAISE(ERR_LIB_CMS, CMS_R_TYPE_NOT_ENVELOPED_DATA);
        return 0;
    }
    if (dcont == nullptr && CMS_is_detached(cms) != 0) {
        KVRL_RAISE(ERR_LIB_CMS, CMS_R_NO_CONTENT);
        return 0;
    }
    CMS_EncryptedContentInfo *ec = kvrl_cms_get0_encrypted_content(cms);
    if (ec == nullptr) {
        return 0;
    }
    // Both fields live in the message and outlast this call, so they are set each time and no
    // value from an earlier call carries over.
    ec->debug = (flags & CMS_DEBUG_DECRYPT) != 0 ? 1 : 0;
    ec->havenocert = cert == nullptr ? 1 : 0;
    // With key, certificate, detached content and output all null, the call just stores the two
    // settings above and succeeds without decrypting anything.
    if (pk == nullptr && cert == nullptr && dcont == nullptr && out == nullptr) {
        return 1;
    }
    // A null pk means the content key was unlocked beforehand. CMS_EnvelopedData_decrypt relies on
    // this for passwords: it passes null for key and certificate, but its non-null out keeps it
    // clear of the early return above.
    if (pk != nullptr && !CMS_decrypt_set1_pkey_and_peer(cms, pk, cert, nullptr)) {
        return 0;
    }
    BIO *cont = CMS_dataInit(cms, dcont);
    if (cont == nullptr) {
        return 0;
    }
    const bool ok = cms_copy_content(out, cont, flags);
    kvrl::cms::free_chain(cont, dcont);
    return ok ? 1 : 0;
}

BIO *CMS_EnvelopedData_decrypt(CMS_EnvelopedData *env, BIO *detached_data, EVP_PKEY *pkey, X509 *cert,
                               ASN1_OCTET_STRING *secret, unsigned int flags, KVRL_LIB_CTX *libctx, const char *propq) {
    if (env == nullptr) {
        KVRL_RAISE(ERR_LIB_CMS, ERR_R_PASSED_NULL_PARAMETER);
        return nullptr;
    }
    // A negative length is refused before it can reach the password call.
    if (secret != nullptr && secret->length < 0) {
        return nullptr;
    }
    kvrl::Owned<CMS_ContentInfo, CMS_ContentInfo_free> ci(CMS_ContentInfo_new_ex(libctx, propq));
    kvrl::own::Bio bio(BIO_new(BIO_s_mem()));
    // Returning here is simple because env has not been attached to ci yet.
    if (ci == nullptr || bio == nullptr) {
        return nullptr;
    }
    ASN1_OBJECT_free(ci->contentType);
    ci->contentType = OBJ_nid2obj(NID_pkcs7_envelopedData);
    ci->d.envelopedData = env;  // borrowed
    // Points the recipients at the context of ci for the decryption. This is undone below, before
    // ci goes away.
    kvrl_cms_RecipientInfos_set_cmsctx(ci.get());
    int ok = 0;
    if (secret != nullptr) {
        // The password must unlock the content key first, and CMS_decrypt then runs without a
        // private key. If the password step fails, nothing is decrypted.
        ok = CMS_decrypt_set1_password(ci.get(), secret->data, static_cast<ssize_t>(secret->length)) == 1 &&
             CMS_decrypt(ci.get(), nullptr, nullptr, detached_data, bio.get(), flags);
    } else {
        ok = CMS_decrypt(ci.get(), pkey, cert, detached_data, bio.get(), flags);
    }
    // The caller's record survives the temporary object, with no pointer
    // into it left behind.
    kvrl::cms::recipients_bind(env->recipientInfos, nullptr);
    // The record and the type are both cleared before Owned frees ci, so that free does not reach
    // the caller's record.
    ci->d.envelopedData = nullptr;
    ASN1_OBJECT_free(ci->contentType);
    ci->contentType = nullptr;
    // On failure bio is freed here along with whatever was written to it, and the caller sees no
    // partial content.
    return ok ? bio.release() : nullptr;
}

CMS_EnvelopedData *kvrl_cms_sign_encrypt(BIO *data, X509 *sign_cert, KOVREL_SK *certs, EVP_PKEY *sign_key,
                                         unsigned int sign_flags, KOVREL_SK *enc_recips, const EVP_CIPHER *cipher,
                                         unsigned int enc_flags, KVRL_LIB_CTX *libctx, const char *propq) {
    if (data == nullptr || sign_cert == nullptr || sign_key == nullptr || enc_recips == nullptr) {
        KVRL_RAISE(ERR_LIB_CMS, ERR_R_PASSED_NULL_PARAMETER);
        return nullptr;
    }
    // The content is about to be encrypted because it is secret (a
    // centrally generated private key, say): the plaintext copies made
    // here, the signed content and its encoding, are wiped before they go.
    const auto wipe_content = [](CMS_ContentInfo *cms) {
        // The deleter runs on each return after signing, the successful one included. It wipes the
        // embedded content first, because the pointer to it is gone once the message is freed.
        ASN1_OCTET_STRING **content = cms != nullptr ? CMS_get0_content(cms) : nullptr;
        if (content != nullptr && *content != nullptr && (*content)->data != nullptr && (*content)->length > 0) {
            KOVREL_mem_wipe((*content)->data, static_cast<size_t>((*content)->length));
        }
        CMS_ContentInfo_free(cms);
    };
    std::unique_ptr<CMS_ContentInfo, decltype(wipe_content)> signed_msg(
        CMS_sign_ex(sign_cert, sign_key, certs, data, sign_flags, libctx, propq), wipe_content);
    if (signed_msg == nullptr) {
        return nullptr;
    }
    kvrl::own::Bio inner(BIO_new(BIO_s_mem()));
    if (inner == nullptr) {
        return nullptr;
    }
    unsigned char *der = nullptr;
    // Encodes the SignedData record alone, without the ContentInfo around it, so that is what the
    // recipient finds after decrypting.
    const int der_len =
        ASN1_item_i2d(reinterpret_cast<const ASN1_VALUE *>(signed_msg->d.signedData), &der, CMS_SignedData_it());
    if (der == nullptr || der_len <= 0) {
        KVRL_RAISE(ERR_LIB_ASN1, ERR_R_ASN1_LIB);
        return nullptr;
    }
    const bool written = BIO_write(inner.get(), der, der_len) == der_len;
    // Wiped and freed before the write result is looked at, so a failed write does not skip it.
    KOVREL_clear_free(der, static_cast<size_t>(der_len));
    if (!written) {
        return nullptr;
    }
    // Lets the reading side see 0, a normal end of data, when the encoding has been consumed,
    // where an empty memory BIO would otherwise report a retry.
    BIO_ctrl(inner.get(), BIO_C_SET_EMPTY_RESULT, 0, nullptr);
    kvrl::Owned<CMS_ContentInfo, CMS_ContentInfo_free> env(
        CMS_encrypt_ex(enc_recips, inner.get(), cipher, enc_flags, libctx, propq));
    if (env == nullptr) {
        return nullptr;
    }
    // An AEAD cipher gives AuthEnvelopedData: its record must not be copied
    // as an EnvelopedData one.
    if (OBJ_obj2nid(env->contentType) != NID_pkcs7_envelopedData) {
        KVRL_RAISE(ERR_LIB_CMS, CMS_R_CONTENT_TYPE_NOT_ENVELOPED_DATA);
        return nullptr;
    }
    // env frees its own record on return, so the caller gets a separate copy, which it then owns.
    return CMS_EnvelopedData_dup(env->d.envelopedData);
}

}  // extern "C"
