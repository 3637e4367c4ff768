// Checking a time-stamp response or token against what was asked: the
// status (RFC 3161 section 2.4.2), the token's signature and signer chain
// with its ESS signing-certificate ids (RFC 2634, RFC 5035), and the
// TSTInfo's version, policy, message imprint, nonce and TSA name.
#include "internal/ts.h"

#include <kovrel/asn1.h>
#include <kovrel/bio.h>
#include <kovrel/err.h>
#include <kovrel/ess.h>
#include <kovrel/evp.h>
#include <kovrel/objects.h>
#include <kovrel/pkcs7.h>
#include <kovrel/x509.h>
#include <kovrel/x509_vfy.h>
#include <kovrel/x509v3.h>

#include "internal/err.h"
#include "internal/mem.h"
#include "internal/owned.h"
#include "internal/pkcs7.h"

#include <cstring>
#include <string>

namespace {

using Cert = kvrl::Owned<X509, X509_free>;

// Limit in bytes, 1 MiB, on the joined status text, separators included. status_text tests it
// after each append, so the string may briefly exceed it by one piece.
constexpr size_t kMaxStatusText = 1048576;

// The ESS attribute of the signer as its record, when present with type
// SEQUENCE; null otherwise.
template <class T>
T *ess_attribute(const PKCS7_SIGNER_INFO *si, int nid, T *(*d2i)(T **, const unsigned char **, long)) {
    const ASN1_TYPE *attr = PKCS7_get_signed_attribute(si, nid);
    if (attr == nullptr || attr->type != V_ASN1_SEQUENCE || attr->value.sequence == nullptr) {
        return nullptr;
    }
    // The decoder advances the pointer it is given, so it works on a local one and the attribute's
    // own data pointer stays put. The caller owns the decoded record.
    const unsigned char *p = attr->value.sequence->data;
    return d2i(nullptr, &p, attr->value.sequence->length);
}

// The ids in these attributes tie the signature to a particular certificate, so they are compared
// with the chain that was verified. Either record may be null, and a result of zero counts as
// failure like a negative one.
bool check_ess(const PKCS7_SIGNER_INFO *si, const KOVREL_SK *chain) {
    kvrl::Owned<ESS_SIGNING_CERT, ESS_SIGNING_CERT_free> ss(
        ess_attribute(si, NID_id_smime_aa_signingCertificate, d2i_ESS_SIGNING_CERT));
    kvrl::Owned<ESS_SIGNING_CERT_V2, ESS_SIGNING_CERT_V2_free> ssv2(
        ess_attribute(si, NID_id_smime_aa_signingCertificateV2, d2i_ESS_SIGNING_CERT_V2));
    return KVRL_ESS_check_signing_certs(ss.get(), ssv2.get(), chain, 1) > 0;
}

// Whether the name names the signer: its subject as a directory name, or
// one of the names of its subjectAltName extensions.
bool names_signer(const GENERAL_NAME *name, X509 *signer) {
    if (name == nullptr || signer == nullptr) {
        return false;
    }
    if (name->type == GEN_DIRNAME && X509_NAME_compare(name->d.directoryName, X509_get0_subject(signer)) == 0) {
        return true;
    }
    // Each lookup moves idx on from -1, so a further subjectAltName extension is examined when the
    // first holds no match. A null result ends the search. The list is freed before the outcome is
    // acted on, so both exits release it.
    for (int idx = -1;;) {
        auto *alt = static_cast<KOVREL_SK *>(X509_get_ext_d2i(signer, NID_subjectAltName, nullptr, &idx));
        if (alt == nullptr) {
            return false;
        }
        bool found = false;
        for (int i = 0; !found && i < KOVREL_sk_count(alt); ++i) {
            found = GENERAL_NAME_compare(static_cast<const GENERAL_NAME *>(KOVREL_sk_get(alt, i)), name) == 0;
        }
        GENERAL_NAMES_free(alt);
        if (found) {
            return true;
        }
    }
}

bool imprint_matches(const X509_ALGOR *alg, const unsigned char *imprint, int len, const TS_TST_INFO *tst) {
    const TS_MSG_IMPRINT *got = tst->msg_imprint;
    // With no algorithm given, the comparison rests on the hash bytes alone. Otherwise the object
    // ids must agree, and an absent parameter and an explicit NULL are treated as equal.
    if (alg != nullptr) {
        const X509_ALGOR *galg = got->hash_algo;
        if (OBJ_cmp(alg->algorithm, galg->algorithm) != 0) {
            return false;
        }
        // A parameter other than NULL never matches (RFC 3161 section 2.4.1).
        if ((alg->parameter != nullptr && ASN1_TYPE_get(alg->parameter) != V_ASN1_NULL) ||
            (galg->parameter != nullptr && ASN1_TYPE_get(galg->parameter) != V_ASN1_NULL)) {
            return false;
        }
    }
    // Comparing the lengths first keeps memcmp within both buffers and rules out a negative len
    // before the cast.
    return imprint != nullptr && got->hashed_msg->length == len &&
           std::memcmp(imprint, got->hashed_msg->data, static_cast<size_t>(len)) == 0;
}

bool check_imprint(const X509_ALGOR *alg, const unsigned char *imprint, int len, const TS_TST_INFO *tst) {
    if (!imprint_matches(alg, imprint, len, tst)) {
        KVRL_RAISE(ERR_LIB_TS, TS_R_MESSAGE_IMPRINT_MISMATCH);
        return false;
    }
    return true;
}

// The digest of the data under the TSTInfo's hash algorithm, compared
// with its imprint.
bool check_data(BIO *data, const TS_TST_INFO *tst) {
    if (data == nullptr) {
        KVRL_RAISE(ERR_LIB_TS, TS_R_MESSAGE_IMPRINT_MISMATCH);
        return false;
    }
    // Only a digest context that cannot be made gets an error of its own:
    // the other steps leave what their callees raised.
    kvrl::Owned<X509_ALGOR, X509_ALGOR_free> alg(X509_ALGOR_dup(tst->msg_imprint->hash_algo));
    if (alg == nullptr) {
        return false;
    }
    char name[50];
    kvrl::ts::algorithm_text(alg.get(), name);
    // The token's own imprint names the hash, not ctx->md_alg, so the data check works without the
    // caller knowing the algorithm in advance.
    kvrl::own::Md md(EVP_MD_fetch(nullptr, name, nullptr));
    if (md == nullptr || EVP_MD_get_size(md.get()) <= 0) {
        return false;
    }
    kvrl::own::MdCtx mctx(EVP_MD_CTX_new());
    if (mctx == nullptr) {
        KVRL_RAISE(ERR_LIB_TS, ERR_R_EVP_LIB);
        return false;
    }
    if (!EVP_DigestInit_ex(mctx.get(), md.get(), nullptr)) {
        return false;
    }
    unsigned char buf[4096];
    // Reading starts at the current position and uses the source up: 10000 bytes may arrive as
    // 4096, 4096 and 1808. A second check of the same data needs the source rewound first.
    for (int n; (n = BIO_read(data, buf, sizeof(buf))) > 0;) {
        if (!EVP_DigestUpdate(mctx.get(), buf, static_cast<size_t>(n))) {
            return false;
        }
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned dlen = 0;
    if (!EVP_DigestFinal_ex(mctx.get(), digest, &dlen)) {
        return false;
    }
    return check_imprint(alg.get(), digest, static_cast<int>(dlen), tst);
}

// The token checks against a decoded TSTInfo, in the order of their errors.
int verify_tst_info(TS_VERIFY_CTX *ctx, PKCS7 *token, const TS_TST_INFO *tst) {
    unsigned flags = ctx->flags;
    // Both name checks compare against the signer's certificate, which only the signature check
    // yields, so they switch it on. The change is made to a local copy, and the caller's flags
    // stay as they were.
    if ((flags & TS_VFY_TSA_NAME) != 0 || ((flags & TS_VFY_SIGNER) != 0 && tst->tsa != nullptr)) {
        flags |= TS_VFY_SIGNATURE;
    }
    X509 *raw_signer = nullptr;
    if ((flags & TS_VFY_SIGNATURE) != 0 && !TS_RESP_verify_signature(token, ctx->certs, ctx->store, &raw_signer)) {
        return 0;
    }
    // Takes over the reference that TS_RESP_verify_signature added. It holds null if that check
    // was not asked for.
    Cert signer(raw_signer);
    if ((flags & TS_VFY_VERSION) != 0 && ASN1_INTEGER_get(tst->version) != 1) {
        KVRL_RAISE(ERR_LIB_TS, TS_R_UNSUPPORTED_VERSION);
        return 0;
    }
    // A check asked for with nothing to compare against fails: it must not
    // pass by default.
    if ((flags & TS_VFY_POLICY) != 0 && (ctx->policy == nullptr || OBJ_cmp(ctx->policy, tst->policy_id) != 0)) {
        KVRL_RAISE(ERR_LIB_TS, TS_R_POLICY_MISMATCH);
        return 0;
    }
    if ((flags & TS_VFY_IMPRINT) != 0 && !check_imprint(ctx->md_alg, ctx->imprint, ctx->imprint_len, tst)) {
        return 0;
    }
    if ((flags & TS_VFY_DATA) != 0 && !check_data(ctx->data, tst)) {
        return 0;
    }
    // A token without a nonce and one with a different nonce get separate errors. A nonce check
    // with no expected value set ends as a mismatch.
    if ((flags & TS_VFY_NONCE) != 0) {
        if (tst->nonce == nullptr) {
            KVRL_RAISE(ERR_LIB_TS, TS_R_NONCE_NOT_RETURNED);
            return 0;
        }
        if (ctx->nonce == nullptr || ASN1_INTEGER_cmp(ctx->nonce, tst->nonce) != 0) {
            KVRL_RAISE(ERR_LIB_TS, TS_R_NONCE_MISMATCH);
            return 0;
        }
    }
    // The TSA name is optional in a TSTInfo, so a token without one passes this check. The next
    // check uses the name the caller expects and fails when none was given.
    if ((flags & TS_VFY_SIGNER) != 0 && tst->tsa != nullptr && !names_signer(tst->tsa, signer.get())) {
        KVRL_RAISE(ERR_LIB_TS, TS_R_TSA_NAME_MISMATCH);
        return 0;
    }
    if ((flags & TS_VFY_TSA_NAME) != 0 && !names_signer(ctx->tsa_name, signer.get())) {
        KVRL_RAISE(ERR_LIB_TS, TS_R_TSA_UNTRUSTED);
        return 0;
    }
    return 1;
}

// The status texts joined with "/", or "unspecified"; false when longer
// than the limit.
bool status_text(const TS_STATUS_INFO *si, std::string &out) {
    // Texts "a" and "b" come out as "a/b". An absent or empty list takes the early exit with the
    // fixed word.
    const int n = KOVREL_sk_count(si->text);
    if (n <= 0) {
        out = "unspecified";
        return true;
    }
    for (int i = 0; i < n; ++i) {
        const auto *s = static_cast<const ASN1_STRING *>(KOVREL_sk_get(si->text, i));
        if (i > 0) {
            out += '/';
        }
        out.append(reinterpret_cast<const char *>(s->data), static_cast<size_t>(s->length));
        if (out.size() > kMaxStatusText) {
            return false;
        }
    }
    return true;
}

}  // namespace

extern "C" {

// The order runs from the token's shape through the signer's chain and the ESS ids to the
// signature itself. *signer_out is written only on full success, and the caller then owns a
// reference to free.
int TS_RESP_verify_signature(PKCS7 *token, KOVREL_SK *certs, X509_STORE *store, X509 **signer_out) {
    if (token == nullptr) {
        KVRL_RAISE(ERR_LIB_TS, TS_R_INVALID_NULL_POINTER);
        return 0;
    }
    if (kvrl::pkcs7::type_nid(token) != NID_pkcs7_signedData || token->d.sign == nullptr) {
        KVRL_RAISE(ERR_LIB_TS, TS_R_WRONG_CONTENT_TYPE);
        return 0;
    }
    KOVREL_SK *sinfos = PKCS7_get_signer_info(token);
    if (KOVREL_sk_count(sinfos) != 1) {
        KVRL_RAISE(ERR_LIB_TS, TS_R_THERE_MUST_BE_ONE_SIGNER);
        return 0;
    }
    auto *si = static_cast<PKCS7_SIGNER_INFO *>(KOVREL_sk_get(sinfos, 0));
    // The TSTInfo must be inside the token: a detached signature would leave nothing to digest
    // further down.
    if (token->d.sign->contents == nullptr || token->d.sign->contents->d.ptr == nullptr) {
        KVRL_RAISE(ERR_LIB_TS, TS_R_NO_CONTENT);
        return 0;
    }
    KOVREL_SK *signers = PKCS7_get0_signers(token, certs, 0);
    if (signers == nullptr) {
        return 0;
    }
    if (KOVREL_sk_count(signers) != 1) {
        KOVREL_sk_release(signers);
        return 0;
    }
    // The list is released but not its elements; the certificate lives on in the token or in
    // certs, so signer is a borrowed pointer throughout.
    X509 *signer = static_cast<X509 *>(KOVREL_sk_get(signers, 0));
    KOVREL_sk_release(signers);

    // These certificates merely help to build a path to something in the store. The list borrows
    // its elements, the caller's first and then the token's, and is released without freeing them.
    kvrl::Owned<KOVREL_SK, KOVREL_sk_release> untrusted(KOVREL_sk_create());
    bool ok = untrusted != nullptr;
    for (int i = 0; ok && i < KOVREL_sk_count(certs); ++i) {
        ok = KOVREL_sk_append(untrusted.get(), KOVREL_sk_get(certs, i)) > 0;
    }
    for (int i = 0; ok && i < KOVREL_sk_count(token->d.sign->cert); ++i) {
        ok = KOVREL_sk_append(untrusted.get(), KOVREL_sk_get(token->d.sign->cert, i)) > 0;
    }
    if (!ok) {
        KVRL_RAISE(ERR_LIB_TS, ERR_R_CRYPTO_LIB);
        return 0;
    }
    kvrl::Owned<X509_STORE_CTX, X509_STORE_CTX_free> vctx(X509_STORE_CTX_new_ex(token->ctx.libctx, token->ctx.propq));
    if (vctx == nullptr || !X509_STORE_CTX_init(vctx.get(), store, signer, untrusted.get())) {
        KVRL_RAISE(ERR_LIB_TS, ERR_R_X509_LIB);
        return 0;
    }
    (void)X509_STORE_CTX_set_purpose(vctx.get(), X509_PURPOSE_TIMESTAMP_SIGN);
    if (X509_verify_cert(vctx.get()) <= 0) {
        KVRL_RAISE_DATA(ERR_LIB_TS, TS_R_CERTIFICATE_VERIFY_ERROR, "Verify error:%s",
                        X509_verify_cert_error_text(X509_STORE_CTX_get_error(vctx.get())));
        return 0;
    }
    // This is the chain that was just verified, with references of its own. The ESS check has to
    // wait for it, because the ids are matched against its certificates.
    kvrl::Owned<KOVREL_SK, X509_chain_free> chain(X509_STORE_CTX_get1_chain(vctx.get()));
    if (chain == nullptr || !check_ess(si, chain.get())) {
        return 0;
    }
    BIO *p7bio = PKCS7_dataInit(token, nullptr);
    if (p7bio == nullptr) {
        return 0;
    }
    unsigned char buf[4096];
    // The bytes read are thrown away. Reading is what drives the content through the digest in the
    // chain, and PKCS7_signatureVerify takes the digest from there, so without this loop it would
    // cover nothing.
    while (BIO_read(p7bio, buf, sizeof(buf)) > 0) {
    }
    const int verified = PKCS7_signatureVerify(p7bio, token, si, signer);
    BIO_free_all(p7bio);
    if (verified <= 0) {
        KVRL_RAISE(ERR_LIB_TS, TS_R_SIGNATURE_FAILURE);
        return 0;
    }
    if (signer_out != nullptr) {
        // The extra reference lets the signer outlive the token. If it cannot be taken, the call
        // fails although the signature was good.
        if (!X509_up_ref(signer)) {
            return 0;
        }
        *signer_out = signer;
    }
    return 1;
}

int TS_RESP_verify_token(TS_VERIFY_CTX *ctx, PKCS7 *token) {
    if (ctx == nullptr) {
        KVRL_RAISE(ERR_LIB_TS, TS_R_INVALID_NULL_POINTER);
        return 0;
    }
    // The TSTInfo is decoded from the token for this call and freed on return; the checks
    // themselves are shared with TS_RESP_verify_response.
    kvrl::Owned<TS_TST_INFO, TS_TST_INFO_free> tst(PKCS7_to_TS_TST_INFO(token));
    if (tst == nullptr) {
        return 0;
    }
    return verify_tst_info(ctx, token, tst.get());
}

int TS_RESP_verify_response(TS_VERIFY_CTX *ctx, TS_RESP *response) {
    if (ctx == nullptr || response == nullptr) {
        KVRL_RAISE(ERR_LIB_TS, TS_R_INVALID_NULL_POINTER);
        return 0;
    }
    const TS_STATUS_INFO *si = response->status_info;
    const long status = ASN1_INTEGER_get(si->status);
    if (status == TS_STATUS_GRANTED || status == TS_STATUS_GRANTED_WITH_MODS) {
        // A response that already holds a decoded TSTInfo is checked with it; otherwise it is
        // decoded from the token first.
        if (response->tst_info == nullptr) {
            return TS_RESP_verify_token(ctx, response->token);
        }
        return verify_tst_info(ctx, response->token, response->tst_info);
    }
    std::string text;
    if (!status_text(si, text)) {
        return 0;
    }
    char failures[256] = "";
    size_t used = 0;
    for (const auto &bit : kvrl::ts::kFailureBits) {
        if (si->failure_info == nullptr || !ASN1_BIT_STRING_get_bit(si->failure_info, bit.code)) {
            continue;
        }
        // Room is needed for the name and, after the first, a comma. With 6 bytes used and a name
        // of 10, need is 11 and used becomes 17. The >= keeps a byte for the terminating zero, and
        // the first name that does not fit ends the list.
        const size_t need = std::strlen(bit.name) + (used > 0 ? 1 : 0);
        if (used + need >= sizeof(failures)) {
            break;
        }
        if (used > 0) {
            failures[used++] = ',';
        }
        // The terminating zero is copied but not counted in used, so the next comma overwrites it
        // and the buffer is a proper string after each round.
        std::memcpy(failures + used, bit.name, std::strlen(bit.name) + 1);
        used += std::strlen(bit.name);
    }
    // The range test guards the table index, as the status comes from the response and may be any
    // number.
    const char *status_name = status >= 0 && status < 6 ? kvrl::ts::kStatusNames[status].name : "unknown code";
    KVRL_RAISE_DATA(ERR_LIB_TS, TS_R_NO_TIME_STAMP_TOKEN, "status code: %s, status text: %s, failure codes: %s",
                    status_name, text.c_str(), used > 0 ? failures : "unspecified");
    // A status that grants no token fails even if none of the checks was asked for; the raised
    // error carries the server's reasons.
    return 0;
}

}  // extern "C"
