// Digest-and-sign and digest-and-verify: a digest context carrying a key
// context in the digest-sign or digest-verify operation, whose provider
// does the hashing and the signing; without a key context the digest
// context simply digests.
#include <kovrel/err.h>
#include <kovrel/evp.h>
#include <kovrel/pkey.h>

#include "internal/err.h"
#include "internal/evp.h"
#include "internal/evp_pkey.h"
#include "internal/evp_pkey_op.h"
#include "internal/evp_signature.h"

#include <cstring>

namespace {

using kvrl::call_app;

constexpr uint32_t kFinalised = EVP_MD_CTX_FLAG_FINALISED;
constexpr const char *kUndef = "UNDEF";

// The key context when it runs the provider's digest-sign (verify)
// operation, with its method; else null.
EVP_SIGNATURE *provider_sigctx(const EVP_MD_CTX *ctx, int operation) {
    const EVP_PKEY_CTX *p = ctx->pctx;
    if (p == nullptr || p->operation != operation || p->algctx == nullptr) {
        return nullptr;
    }
    return evp_pkey_ctx_signature(p);
}

// The key's type name for a message ("" for none).
const char *key_type_of(const EVP_PKEY_CTX *pctx) {
    const char *name = EVP_PKEY_get0_key_type_name(pctx->pkey);
    return name != nullptr ? name : "";
}

// A failed init: the key context's operation ends.
int fail(EVP_PKEY_CTX *pctx) {
    kvrl_pkey_op_abort(pctx);
    return 0;
}

// A full init's choice of the signature method for the key, and the key
// data there; false with the error raised.  Either way the caller's mark
// is settled: unwound or kept.
bool pick_method(EVP_PKEY_CTX *pctx, bool verify, kvrl::pkey_op::Picked &picked, kvrl::err::Mark &mark) {
    switch (kvrl_pkey_op_pick(pctx, kvrl_evp_signature_op, nullptr, picked)) {
    case kvrl_pkey_pick::ok:
        mark.unwind();
        return true;
    case kvrl_pkey_pick::no_key:
        mark.keep();
        KVRL_RAISE(ERR_LIB_EVP, EVP_R_NO_KEY_SET);
        return false;
    case kvrl_pkey_pick::foreign_keymgmt:
        mark.keep();
        KVRL_RAISE(ERR_LIB_EVP, ERR_R_INTERNAL_ERROR);
        return false;
    case kvrl_pkey_pick::not_offered:
    case kvrl_pkey_pick::no_keymgmt:
        mark.unwind();
        KVRL_RAISE_DATA(ERR_LIB_EVP, EVP_R_OPERATION_NOT_SUPPORTED_FOR_THIS_KEYTYPE,
                        verify ? "%s digest_verify_init" : "%s digest_sign_init", key_type_of(pctx));
        return false;
    default:  // no name, no key data
        mark.keep();
        KVRL_RAISE(ERR_LIB_EVP, EVP_R_INITIALIZATION_ERROR);
        return false;
    }
}

// The digest the init settles on: the given one, the named one, or the
// key's default; its name for the provider (null for none).
bool settle_digest(EVP_MD_CTX *ctx, EVP_PKEY_CTX *pctx, const EVP_MD *type, const char *&mdname, bool reinit,
                   const char *propq, char (&buf)[EVP_PKEY_MAX_DIGEST_NAME]) {
    bool fetch = mdname != nullptr;
    if (type != nullptr) {
        ctx->reqdigest = type;
        if (mdname == nullptr) {
            mdname = EVP_MD_get0_name(type);
            if (mdname != nullptr && std::strcmp(mdname, kUndef) == 0) {
                mdname = nullptr;
            }
        }
        fetch = false;
    } else if (mdname == nullptr && !reinit) {
        if (evp_keymgmt_util_default_digest_name(pctx->keymgmt, pctx->pkey->keydata, buf, sizeof buf) > 0 &&
            std::strcmp(buf, kUndef) != 0) {
            mdname = buf;
            fetch = true;
        }
    } else if (mdname == nullptr && ctx->reqdigest != nullptr) {
        mdname = EVP_MD_get0_name(ctx->reqdigest);
        if (mdname != nullptr && std::strcmp(mdname, kUndef) == 0) {
            mdname = nullptr;
        }
        fetch = mdname != nullptr;
    }
    if (fetch) {
        evp_md_ctx_clear_digest(ctx, 1, 0);
        // A digest the context's providers lack is no error here: the
        // signature provider hashes by the name.  The caller's query, when
        // given, picks it (else the key context's).
        EVP_MD *md = kvrl::err::quietly([&] { return EVP_MD_fetch(pctx->libctx, mdname, propq); });
        if (md != nullptr) {
            ctx->fetched_digest = md;
            ctx->digest = md;
            ctx->reqdigest = md;
        }
    }
    return true;
}

int do_sigver_init(EVP_MD_CTX *ctx, EVP_PKEY_CTX **pctx_out, const EVP_MD *type, const char *mdname,
                   KVRL_LIB_CTX *libctx, const char *propq, EVP_PKEY *pkey, bool verify, const KVRL_PARAM params[]) {
    if (ctx == nullptr) {
        KVRL_RAISE(ERR_LIB_EVP, ERR_R_PASSED_NULL_PARAMETER);
        return 0;
    }
    if (!evp_md_ctx_free_algctx(ctx)) {
        return 0;
    }
    bool reinit = true;
    if (ctx->pctx == nullptr) {
        reinit = false;
        if ((ctx->pctx = EVP_PKEY_CTX_new_for_key(libctx, pkey, propq)) == nullptr) {
            return 0;
        }
        ctx->flags &= ~EVP_MD_CTX_FLAG_KEEP_PKEY_CTX;
    }
    EVP_PKEY_CTX *pctx = ctx->pctx;
    ctx->flags &= ~kFinalised;
    kvrl::err::Mark mark;
    if (pctx->keymgmt == nullptr) {
        mark.unwind();
        KVRL_RAISE_DATA(ERR_LIB_EVP, EVP_R_OPERATION_NOT_SUPPORTED_FOR_THIS_KEYTYPE,
                        verify ? "%s digest_verify_init" : "%s digest_sign_init", key_type_of(pctx));
        return 0;
    }
    const int operation = verify ? EVP_PKEY_OP_VERIFYCTX : EVP_PKEY_OP_SIGNCTX;
    reinit = reinit && pkey == nullptr && pctx->operation == operation && evp_pkey_ctx_signature(pctx) != nullptr &&
             pctx->algctx != nullptr;
    if (propq == nullptr) {
        propq = pctx->propquery;
    }
    if (pctx->pkey == nullptr) {
        mark.keep();
        KVRL_RAISE(ERR_LIB_EVP, EVP_R_NO_KEY_SET);
        return fail(pctx);
    }
    void *keydata = nullptr;
    if (!reinit) {
        kvrl_pkey_op_start(pctx, EVP_PKEY_OP_UNDEFINED);
        kvrl::pkey_op::Picked picked(kvrl_evp_signature_op);
        if (!pick_method(pctx, verify, picked, mark)) {
            return fail(pctx);
        }
        keydata = picked.keydata;
        pctx->operation = operation;
        if (!kvrl_pkey_op_attach(pctx, kvrl_evp_signature_op, picked, propq)) {
            return fail(pctx);
        }
    } else {
        mark.keep();
    }
    if (pctx_out != nullptr) {
        *pctx_out = pctx;
    }
    char buf[EVP_PKEY_MAX_DIGEST_NAME] = {};
    if (!settle_digest(ctx, pctx, type, mdname, reinit, propq, buf)) {
        return fail(pctx);
    }
    EVP_SIGNATURE *s = evp_pkey_ctx_signature(pctx);
    const auto init = verify ? s->digest_verify_init : s->digest_sign_init;
    const char *text = verify ? "%s digest_verify_init:%s" : "%s digest_sign_init:%s";
    if (init == nullptr) {
        KVRL_RAISE_DATA(ERR_LIB_EVP, EVP_R_PROVIDER_SIGNATURE_NOT_SUPPORTED, text, s->h.type_name,
                        evp_signature_descr(s));
        return fail(pctx);
    }
    const int r = call_app(init, pctx->algctx, mdname, keydata, params);
    if (r > 0) {
        return evp_pkey_signature_init_helper(pctx) > 0 ? 1 : 0;
    }
    if (mdname != nullptr) {
        return 0;
    }
    if (type == nullptr) {
        KVRL_RAISE(ERR_LIB_EVP, EVP_R_NO_DEFAULT_DIGEST);
    }
    KVRL_RAISE_DATA(ERR_LIB_EVP, EVP_R_PROVIDER_SIGNATURE_FAILURE, text, s->h.type_name, evp_signature_descr(s));
    return fail(pctx);
}

// Which answers of a provider slot count as its failure: the finals fail
// with 0 alone (a negative answer is the provider's own word, passed on
// as it is); updates and one-shot calls with 0 or less.
enum class Fails { at_zero, at_or_below_zero };

// A provider slot's answer under a mark: a failing one with nothing new on
// the queue adds "provider signature failure".
template <class F>
int under_mark(const EVP_SIGNATURE *s, const char *text, Fails fails, F call) {
    kvrl::err::Mark mark;
    const int r = call();
    if ((fails == Fails::at_zero ? r == 0 : r <= 0) && mark.count() == 0) {
        KVRL_RAISE_DATA(ERR_LIB_EVP, EVP_R_PROVIDER_SIGNATURE_FAILURE, text, s->h.type_name, evp_signature_descr(s));
    }
    mark.keep();
    return r;
}

// The context a final runs on: a copy of the key context unless the
// digest context finishes in place (or the copy cannot be made).
EVP_PKEY_CTX *final_ctx(const EVP_MD_CTX *ctx, bool copy, EVP_PKEY_CTX *&dup) {
    dup = nullptr;
    if (copy && (ctx->flags & EVP_MD_CTX_FLAG_FINALISE) == 0) {
        dup = EVP_PKEY_CTX_duplicate(ctx->pctx);
    }
    return dup != nullptr ? dup : ctx->pctx;
}

// A digest context that may take data (reason: the error of a finished
// one).
bool open_for(const EVP_MD_CTX *ctx, int reason) {
    if (ctx == nullptr) {
        KVRL_RAISE(ERR_LIB_EVP, ERR_R_PASSED_NULL_PARAMETER);
        return false;
    }
    if ((ctx->flags & kFinalised) != 0) {
        KVRL_RAISE(ERR_LIB_EVP, reason);
        return false;
    }
    return true;
}

// The provider's update slot on the data.
using UpdateSlot = int (*EVP_SIGNATURE::*)(void *, const unsigned char *, size_t);
int update(EVP_MD_CTX *ctx, const EVP_SIGNATURE *s, UpdateSlot slot, const char *text, const void *data, size_t n) {
    if (s->*slot == nullptr) {
        KVRL_RAISE_DATA(ERR_LIB_EVP, EVP_R_PROVIDER_SIGNATURE_NOT_SUPPORTED, text, s->h.type_name,
                        evp_signature_descr(s));
        return 0;
    }
    return under_mark(s, text, Fails::at_or_below_zero, [&] {
        return call_app(s->*slot, ctx->pctx->algctx, static_cast<const unsigned char *>(data), n);
    });
}

// The checks of a final: an open digest context whose key context runs
// the provider's operation with the final slot; its method, or null.
template <class Slot>
EVP_SIGNATURE *final_ready(const EVP_MD_CTX *ctx, int operation, Slot EVP_SIGNATURE::*slot, const char *text) {
    if (!open_for(ctx, EVP_R_FINAL_ERROR)) {
        return nullptr;
    }
    EVP_SIGNATURE *s = provider_sigctx(ctx, operation);
    if (s == nullptr) {
        KVRL_RAISE(ERR_LIB_EVP, EVP_R_INITIALIZATION_ERROR);
        return nullptr;
    }
    if (s->*slot == nullptr) {
        KVRL_RAISE_DATA(ERR_LIB_EVP, EVP_R_PROVIDER_SIGNATURE_NOT_SUPPORTED, text, s->h.type_name,
                        evp_signature_descr(s));
        return nullptr;
    }
    return s;
}

// After a final: the copy goes; a final on the key context itself (that
// wrote a result) finishes the digest context.
void finish_final(EVP_MD_CTX *ctx, EVP_PKEY_CTX *dup, bool wrote) {
    if (dup != nullptr) {
        EVP_PKEY_CTX_release(dup);
    } else if (wrote) {
        ctx->flags |= kFinalised;
    }
}

}  // namespace

extern "C" {

int EVP_DigestSignInit_by_name(EVP_MD_CTX *ctx, EVP_PKEY_CTX **pctx, const char *mdname, KVRL_LIB_CTX *libctx,
                               const char *props, EVP_PKEY *pkey, const KVRL_PARAM params[]) {
    return do_sigver_init(ctx, pctx, nullptr, mdname, libctx, props, pkey, false, params);
}

int EVP_DigestVerifyInit_by_name(EVP_MD_CTX *ctx, EVP_PKEY_CTX **pctx, const char *mdname, KVRL_LIB_CTX *libctx,
                                 const char *props, EVP_PKEY *pkey, const KVRL_PARAM params[]) {
    return do_sigver_init(ctx, pctx, nullptr, mdname, libctx, props, pkey, true, params);
}

int EVP_DigestSignInit_by_md(EVP_MD_CTX *ctx, EVP_PKEY_CTX **pctx, const EVP_MD *type, ENGINE *e, EVP_PKEY *pkey) {
    return e != nullptr ? 0 : do_sigver_init(ctx, pctx, type, nullptr, nullptr, nullptr, pkey, false, nullptr);
}

int EVP_DigestVerifyInit_by_md(EVP_MD_CTX *ctx, EVP_PKEY_CTX **pctx, const EVP_MD *type, ENGINE *e, EVP_PKEY *pkey) {
    return e != nullptr ? 0 : do_sigver_init(ctx, pctx, type, nullptr, nullptr, nullptr, pkey, true, nullptr);
}

int EVP_DigestSignUpdate(EVP_MD_CTX *ctx, const void *data, size_t dsize) {
    if (!open_for(ctx, EVP_R_UPDATE_ERROR)) {
        return 0;
    }
    if (ctx->pctx == nullptr) {
        return EVP_DigestUpdate(ctx, data, dsize);
    }
    EVP_SIGNATURE *s = provider_sigctx(ctx, EVP_PKEY_OP_SIGNCTX);
    if (s == nullptr) {
        KVRL_RAISE(ERR_LIB_EVP, EVP_R_INITIALIZATION_ERROR);
        return 0;
    }
    return update(ctx, s, &EVP_SIGNATURE::digest_sign_update, "%s digest_sign_update:%s", data, dsize);
}

int EVP_DigestVerifyUpdate(EVP_MD_CTX *ctx, const void *data, size_t dsize) {
    if (!open_for(ctx, EVP_R_UPDATE_ERROR)) {
        return 0;
    }
    EVP_SIGNATURE *s = provider_sigctx(ctx, EVP_PKEY_OP_VERIFYCTX);
    if (s == nullptr) {
        return EVP_DigestUpdate(ctx, data, dsize);
    }
    return update(ctx, s, &EVP_SIGNATURE::digest_verify_update, "%s digest_verify_update:%s", data, dsize);
}

int EVP_DigestSignFinal(EVP_MD_CTX *ctx, unsigned char *sigret, size_t *siglen) {
    constexpr const char *kText = "%s digest_sign_final:%s";
    if (siglen == nullptr) {
        KVRL_RAISE(ERR_LIB_EVP, ERR_R_PASSED_NULL_PARAMETER);
        return 0;
    }
    EVP_SIGNATURE *s = final_ready(ctx, EVP_PKEY_OP_SIGNCTX, &EVP_SIGNATURE::digest_sign_final, kText);
    if (s == nullptr) {
        return 0;
    }
    EVP_PKEY_CTX *dup = nullptr;
    EVP_PKEY_CTX *run = final_ctx(ctx, sigret != nullptr, dup);
    const size_t size = sigret != nullptr ? *siglen : 0;
    const int r = under_mark(s, kText, Fails::at_zero,
                             [&] { return call_app(s->digest_sign_final, run->algctx, sigret, siglen, size); });
    finish_final(ctx, dup, sigret != nullptr);
    return r;
}

int EVP_DigestVerifyFinal(EVP_MD_CTX *ctx, const unsigned char *sig, size_t siglen) {
    constexpr const char *kText = "%s digest_verify_final:%s";
    EVP_SIGNATURE *s = final_ready(ctx, EVP_PKEY_OP_VERIFYCTX, &EVP_SIGNATURE::digest_verify_final, kText);
    if (s == nullptr) {
        return 0;
    }
    EVP_PKEY_CTX *dup = nullptr;
    EVP_PKEY_CTX *run = final_ctx(ctx, true, dup);
    const int r = under_mark(s, kText, Fails::at_zero,
                             [&] { return call_app(s->digest_verify_final, run->algctx, sig, siglen); });
    finish_final(ctx, dup, true);
    return r;
}

int EVP_DigestSign(EVP_MD_CTX *ctx, unsigned char *sigret, size_t *siglen, const unsigned char *tbs, size_t tbslen) {
    if (ctx == nullptr || siglen == nullptr) {
        KVRL_RAISE(ERR_LIB_EVP, ERR_R_PASSED_NULL_PARAMETER);
        return 0;
    }
    if (ctx->pctx == nullptr) {
        KVRL_RAISE(ERR_LIB_EVP, EVP_R_INITIALIZATION_ERROR);
        return 0;
    }
    if ((ctx->flags & kFinalised) != 0) {
        KVRL_RAISE(ERR_LIB_EVP, EVP_R_FINAL_ERROR);
        return 0;
    }
    EVP_SIGNATURE *s = provider_sigctx(ctx, EVP_PKEY_OP_SIGNCTX);
    if (s != nullptr && s->digest_sign != nullptr) {
        if (sigret != nullptr) {
            ctx->flags |= kFinalised;
        }
        const size_t size = sigret != nullptr ? *siglen : 0;
        return under_mark(s, "%s digest_sign:%s", Fails::at_or_below_zero, [&] {
            return call_app(s->digest_sign, ctx->pctx->algctx, sigret, siglen, size, tbs, tbslen);
        });
    }
    // Only the length is asked: nothing is digested yet.
    if (sigret != nullptr && EVP_DigestSignUpdate(ctx, tbs, tbslen) <= 0) {
        return 0;
    }
    return EVP_DigestSignFinal(ctx, sigret, siglen);
}

int EVP_DigestVerify(EVP_MD_CTX *ctx, const unsigned char *sigret, size_t siglen, const unsigned char *tbs,
                     size_t tbslen) {
    if (ctx == nullptr) {
        KVRL_RAISE(ERR_LIB_EVP, ERR_R_PASSED_NULL_PARAMETER);
        return -1;
    }
    if (ctx->pctx == nullptr) {
        KVRL_RAISE(ERR_LIB_EVP, EVP_R_INITIALIZATION_ERROR);
        return -1;
    }
    if ((ctx->flags & kFinalised) != 0) {
        KVRL_RAISE(ERR_LIB_EVP, EVP_R_FINAL_ERROR);
        return 0;
    }
    EVP_SIGNATURE *s = provider_sigctx(ctx, EVP_PKEY_OP_VERIFYCTX);
    if (s != nullptr && s->digest_verify != nullptr) {
        ctx->flags |= kFinalised;
        return under_mark(s, "%s digest_verify:%s", Fails::at_or_below_zero,
                          [&] { return call_app(s->digest_verify, ctx->pctx->algctx, sigret, siglen, tbs, tbslen); });
    }
    if (EVP_DigestVerifyUpdate(ctx, tbs, tbslen) <= 0) {
        return -1;
    }
    return EVP_DigestVerifyFinal(ctx, sigret, siglen);
}

int EVP_PKEY_digestsign_supports(EVP_PKEY *pkey, KVRL_LIB_CTX *libctx, const char *name, const char *propq) {
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    if (ctx == nullptr) {
        return -1;
    }
    // A trial: whatever it raises is not the caller's concern.
    const int r = kvrl::err::quietly(
        [&] { return EVP_DigestSignInit_by_name(ctx, nullptr, name, libctx, propq, pkey, nullptr); });
    EVP_MD_CTX_free(ctx);
    return r;
}

}  // extern "C"
