// Checking a log's signature over what it signed (RFC 6962 section 3.2),
// and the validation of SCTs and lists against a policy context.
#include "internal/sct.h"

#include <kovrel/evp.h>
#include <kovrel/pkey.h>
#include <kovrel/x509.h>

#include "internal/err.h"
#include "internal/mem.h"
#include "internal/owned.h"

#include <cstring>

namespace {

using kvrl::ct::Validation;

// digitally-signed struct { version; signature_type; timestamp; entry_type;
// signed_entry; extensions } of RFC 6962 section 3.2.
bool feed_signed_data(EVP_MD_CTX *ctx, const SCT_CTX *sctx, const SCT *sct) {
    // An X.509 entry signs the whole certificate, and a precert entry signs the stripped
    // TBSCertificate. For a final certificate with an embedded SCT list SCT_CTX_set1_cert fills
    // both buffers, so entry_type alone decides which one is hashed.
    const unsigned char *entry = nullptr;
    size_t entrylen = 0;
    if (sct->entry_type == CT_LOG_ENTRY_TYPE_X509) {
        entry = sctx->certder;
        entrylen = sctx->certderlen;
    } else {
        entry = sctx->preder;
        entrylen = sctx->prederlen;
    }
    // These limits match the length fields written below, 3 bytes for the entry and 2 for the
    // extensions; a longer value would be cut off silently. A null entry means the context holds
    // no encoding of the type this SCT claims.
    if (entry == nullptr || entrylen > 0xffffff || sct->ext_len > 0xffff) {
        return false;
    }
    unsigned char head[12];
    head[0] = static_cast<unsigned char>(sct->version);
    head[1] = 0;  // certificate_timestamp
    // Big-endian: i = 0 shifts by 56 and gives the top byte, i = 7 shifts by 0 and gives the
    // lowest, filling head[2] to head[9].
    for (int i = 0; i < 8; ++i) {
        head[2 + i] = static_cast<unsigned char>(sct->timestamp >> (56 - 8 * i));
    }
    head[10] = static_cast<unsigned char>(static_cast<unsigned>(sct->entry_type) >> 8);
    head[11] = static_cast<unsigned char>(sct->entry_type);
    if (EVP_DigestVerifyUpdate(ctx, head, sizeof head) != 1) {
        return false;
    }
    // The issuer key hash goes in without a length prefix and ahead of the entry's length, and
    // only for precert entries.
    if (sct->entry_type == CT_LOG_ENTRY_TYPE_PRECERT && EVP_DigestVerifyUpdate(ctx, sctx->ihash, sctx->ihashlen) != 1) {
        return false;
    }
    // An entry of 1000 bytes (0x3E8) gets the prefix 00 03 E8.
    const unsigned char len3[3] = {static_cast<unsigned char>(entrylen >> 16),
                                   static_cast<unsigned char>(entrylen >> 8), static_cast<unsigned char>(entrylen)};
    const unsigned char len2[2] = {static_cast<unsigned char>(sct->ext_len >> 8),
                                   static_cast<unsigned char>(sct->ext_len)};
    return EVP_DigestVerifyUpdate(ctx, len3, sizeof len3) == 1 && EVP_DigestVerifyUpdate(ctx, entry, entrylen) == 1 &&
           EVP_DigestVerifyUpdate(ctx, len2, sizeof len2) == 1 &&
           (sct->ext_len == 0 || EVP_DigestVerifyUpdate(ctx, sct->ext, sct->ext_len) == 1);
}

// The SubjectPublicKeyInfo record of a key, or null.
X509_PUBKEY *wrap_key(EVP_PKEY *pkey) {
    // The record is newly made for the caller, who must free it; validate does so through Pubkey.
    X509_PUBKEY *pub = nullptr;
    return X509_PUBKEY_set(&pub, pkey) == 1 ? pub : nullptr;
}

using Pubkey = kvrl::Owned<X509_PUBKEY, X509_PUBKEY_free>;
using SctCtx = kvrl::Owned<SCT_CTX, SCT_CTX_free>;

// Sets validation_status on each path except the kError ones, which leave the old status in place
// because nothing was learned about the SCT itself.
Validation validate(SCT *sct, const CT_POLICY_CTX *ctx) {
    if (sct->version != SCT_VERSION_V1) {
        sct->validation_status = SCT_VALIDATION_STATUS_UNKNOWN_VERSION;
        return Validation::kNotValid;
    }
    // Without a store no log is known.
    const CTLOG *log = CTLOG_STORE_find_log(ctx->log_store, sct->log_id, sct->log_id_len);
    if (log == nullptr) {
        sct->validation_status = SCT_VALIDATION_STATUS_UNKNOWN_LOG;
        return Validation::kNotValid;
    }
    SctCtx sctx(SCT_CTX_new(ctx->libctx, ctx->propq));
    if (sctx == nullptr) {
        return Validation::kError;
    }
    Pubkey log_pub(wrap_key(CTLOG_get0_public_key(log)));
    if (log_pub == nullptr || SCT_CTX_set1_pubkey(sctx.get(), log_pub.get()) != 1) {
        return Validation::kError;
    }
    // Only precert entries hash the issuer key, so a missing issuer matters only here. It makes
    // the SCT unverified rather than invalid, as its signature was never checked.
    if (SCT_get_log_entry_type(sct) == CT_LOG_ENTRY_TYPE_PRECERT) {
        if (ctx->issuer == nullptr) {
            sct->validation_status = SCT_VALIDATION_STATUS_UNVERIFIED;
            return Validation::kNotValid;
        }
        Pubkey issuer_pub(wrap_key(X509_get0_pkey(ctx->issuer)));
        if (issuer_pub == nullptr || SCT_CTX_set1_issuer_pubkey(sctx.get(), issuer_pub.get()) != 1) {
            return Validation::kError;
        }
    }
    SCT_CTX_set_time(sctx.get(), ctx->epoch_time_in_ms);
    // The same distinction holds here: without a usable certificate there is nothing to check the
    // signature against, so the status is UNVERIFIED, and INVALID is kept for a check that ran and
    // did not return 1.
    if (ctx->cert == nullptr || SCT_CTX_set1_cert(sctx.get(), ctx->cert, nullptr) != 1) {
        sct->validation_status = SCT_VALIDATION_STATUS_UNVERIFIED;
    } else {
        sct->validation_status =
            SCT_CTX_verify(sctx.get(), sct) == 1 ? SCT_VALIDATION_STATUS_VALID : SCT_VALIDATION_STATUS_INVALID;
    }
    return sct->validation_status == SCT_VALIDATION_STATUS_VALID ? Validation::kValid : Validation::kNotValid;
}

}  // namespace

extern "C" {

// Returns 1 only for a good signature. The cheap checks come first, and the later ones rely on
// them: the key, the log ID and the issuer hash must be present before they are compared or
// hashed.
int SCT_CTX_verify(const SCT_CTX *sctx, const SCT *sct) {
    if (SCT_is_complete(sct) == 0 || sctx->pkey == nullptr || sct->entry_type == CT_LOG_ENTRY_TYPE_NOT_SET ||
        (sct->entry_type == CT_LOG_ENTRY_TYPE_PRECERT && sctx->ihash == nullptr)) {
        KVRL_RAISE(ERR_LIB_CT, CT_R_SCT_NOT_SET);
        return 0;
    }
    if (sct->version != SCT_VERSION_V1) {
        KVRL_RAISE(ERR_LIB_CT, CT_R_SCT_UNSUPPORTED_VERSION);
        return 0;
    }
    // The lengths are compared first so that memcmp reads no further than either buffer.
    if (sct->log_id_len != sctx->pkeyhashlen || std::memcmp(sct->log_id, sctx->pkeyhash, sctx->pkeyhashlen) != 0) {
        KVRL_RAISE(ERR_LIB_CT, CT_R_SCT_LOG_ID_MISMATCH);
        return 0;
    }
    // A timestamp equal to the context's time passes. SCT_CTX_new zeroes the context, so without
    // SCT_CTX_set_time the limit is 0 and any later timestamp is refused.
    if (sct->timestamp > sctx->epoch_time_in_ms) {
        KVRL_RAISE(ERR_LIB_CT, CT_R_SCT_FUTURE_TIMESTAMP);
        return 0;
    }
    kvrl::own::MdCtx ctx(EVP_MD_CTX_new());
    if (ctx == nullptr || EVP_DigestVerifyInit_by_name(ctx.get(), nullptr, "SHA2-256", sctx->libctx, sctx->propq,
                                                       sctx->pkey, nullptr) != 1) {
        return 0;
    }
    if (!feed_signed_data(ctx.get(), sctx, sct)) {
        return 0;
    }
    // The result may also be negative, which is returned without raising
    // CT_R_SCT_INVALID_SIGNATURE, so callers must compare with 1 and not test for non-zero.
    const int r = EVP_DigestVerifyFinal(ctx.get(), sct->sig, sct->sig_len);
    if (r == 0) {
        KVRL_RAISE(ERR_LIB_CT, CT_R_SCT_INVALID_SIGNATURE);
    }
    return r;
}

int SCT_validate(SCT *sct, const CT_POLICY_CTX *ctx) { return static_cast<int>(validate(sct, ctx)); }

// Returns kValid only if no SCT in the list fails; a null or empty list has none that could, so it
// gives kValid too.
int SCT_LIST_validate(const KOVREL_SK *scts, CT_POLICY_CTX *ctx) {
    int result = static_cast<int>(Validation::kValid);
    for (int i = 0; scts != nullptr && i < KOVREL_sk_count(scts); ++i) {
        auto *sct = static_cast<SCT *>(KOVREL_sk_get(scts, i));
        if (sct == nullptr) {
            continue;
        }
        const int r = SCT_validate(sct, ctx);
        // An error stops the walk and leaves the later SCTs without a new status. An SCT that is
        // merely not valid does not stop it, so the rest are still given theirs.
        if (r < 0) {
            return r;
        }
        if (r == 0) {
            result = static_cast<int>(Validation::kNotValid);
        }
    }
    return result;
}

}  // extern "C"
