// Certificate transparency for TLS clients: the validation callback and log
// store of contexts and connections, the collection of the server's SCTs
// from their three sources, and the check the handshake runs once the
// server's certificate has been verified.
#include "ssl_local.h"

#include "ssl_cert.h"

#include <kovrel/ct.h>
#include <kovrel/objects.h>
#include <kovrel/ocsp.h>
#include <kovrel/ssl.h>
#include <kovrel/x509.h>
#include <kovrel/x509_vfy.h>

#include "internal/bridge.h"
#include "internal/err.h"
#include "internal/sct.h"
#include "ssl_session.h"
#include "statem/statem_local.h"

namespace {

using kvrl::ssl::connection_of;

// The object the application knows the connection by.
SSL *handle(SSL_CONNECTION *sc) { return sc->user_object != nullptr ? sc->user_object : &sc->base; }

// The CT library failed underneath (it has no text of its own).
constexpr unsigned long kErrCtLib = ERR_LIB_CT | ERR_REASON_COMMON;
constexpr unsigned int kSctExtension = 18;
constexpr uint8_t kDaneTaUsage = 2;
constexpr uint8_t kDaneEeUsage = 3;
// The control command that sets the status request type, and its OCSP type.
constexpr uint32_t kSetStatusType = 65;
constexpr uint32_t kStatusTypeOcsp = 1;

// A client handler for signed_certificate_timestamp would compete with the
// validation for the extension's bytes.
bool custom_sct_handler_installed(SSL_CTX *ctx) {
    // A context without a certificate record has no custom extension table either, so nothing can
    // compete.
    return ctx->cert != nullptr &&
           custom_ext_lookup(&ctx->cert->custom_exts, ENDPOINT_CLIENT, kSctExtension, nullptr) != nullptr;
}

// Null stands for an unknown type, with the error already queued. Both enable calls then return 0
// and leave the installed callback as it was.
SSL_CT_VALIDATION_CB policy_of(int validation_type) {
    switch (validation_type) {
    case SSL_CT_VALIDATION_PERMISSIVE:
        return ct_accept_any;
    case SSL_CT_VALIDATION_STRICT:
        return ct_strict;
    default:
        KVRL_RAISE(ERR_LIB_SSL, SSL_R_INVALID_CT_VALIDATION_TYPE);
        return nullptr;
    }
}

// Moves the SCTs of one OCSP response's single responses; -1 on failure,
// 1 when the response holds no basic response (the stapled responses are
// looked at no further), else 0.
int collect_from_response(KOVREL_SK **dst, const OCSP_RESPONSE *resp) {
    // This is a reference of our own, released at the end; that is why a failure inside the loop
    // breaks out instead of returning.
    OCSP_BASICRESP *basic = resp != nullptr ? OCSP_response_get1_basic(resp) : nullptr;
    if (basic == nullptr) {
        return 1;
    }
    int result = 0;
    const int n = OCSP_BASICRESP_count(basic);
    for (int i = 0; i < n; ++i) {
        const OCSP_SINGLERESP *single = OCSP_BASICRESP_get0_response(basic, i);
        if (single == nullptr) {
            continue;
        }
        // A single response without SCTs contributes none, as a certificate
        // or a handshake without them does.
        auto *scts = static_cast<KOVREL_SK *>(OCSP_SINGLERESP_get_ext_d2i(single, NID_ct_cert_scts, nullptr, nullptr));
        if (scts == nullptr) {
            continue;
        }
        // Moving empties the list from its end, so the free that follows releases the container
        // and, after a failure, the SCTs that were not moved.
        const int moved = ct_move_scts(dst, scts, SCT_SOURCE_OCSP_STAPLED_RESPONSE);
        SCT_LIST_free(scts);
        if (moved < 0) {
            result = -1;
            break;
        }
    }
    OCSP_BASICRESP_free(basic);
    return result;
}

// The stapled responses a client keeps, one per chain position.
int collect_from_stapled(SSL_CONNECTION *sc) {
    // The walk ends at the first null entry, or at the first response without a basic response,
    // and neither is an error. With three entries of which the second has no basic response, only
    // the SCTs of the first are collected and the result is 0.
    const int n = KOVREL_sk_count(sc->ocsp_responses);
    for (int i = 0; i < n; ++i) {
        const auto *resp = static_cast<const OCSP_RESPONSE *>(KOVREL_sk_get(sc->ocsp_responses, i));
        if (resp == nullptr) {
            return 0;
        }
        const int got = collect_from_response(&sc->scts, resp);
        if (got != 0) {
            return got < 0 ? -1 : 0;
        }
    }
    return 0;
}

int collect_from_extension(SSL_CONNECTION *sc) {
    if (sc->extension_state.scts == nullptr) {
        return 0;
    }
    // The parser advances the pointer it is given, so it works on a copy and the field keeps the
    // start of the buffer. Bytes that do not parse give a null list, which moves nothing: a
    // malformed extension counts as one without SCTs, not as an error.
    const unsigned char *p = sc->extension_state.scts;
    KOVREL_SK *scts = o2i_SCT_LIST(nullptr, &p, sc->extension_state.scts_len);
    const int moved = ct_move_scts(&sc->scts, scts, SCT_SOURCE_TLS_EXTENSION);
    SCT_LIST_free(scts);
    return moved < 0 ? -1 : 0;
}

int collect_from_certificate(SSL_CONNECTION *sc) {
    X509 *peer = sc->session != nullptr ? sc->session->peer : nullptr;
    if (peer == nullptr) {
        return 0;
    }
    // These are the SCTs embedded in the server's own certificate, the leaf. A certificate without
    // the extension gives a null list, and zero SCTs are moved.
    auto *scts = static_cast<KOVREL_SK *>(X509_get_ext_d2i(peer, NID_ct_precert_scts, nullptr, nullptr));
    const int moved = ct_move_scts(&sc->scts, scts, SCT_SOURCE_X509V3_EXTENSION);
    SCT_LIST_free(scts);
    return moved < 0 ? -1 : 0;
}

// With these two usages the trust comes from the server's TLSA records and not from a public CA,
// so public logs have nothing to say about the certificate. Having TLSA records is not enough: one
// must have matched.
bool accepted_through_dane(const SSL_CONNECTION *sc) {
    uint8_t usage = 0;
    if (sc->dane.tlsa_records == nullptr || sc->dane.matched_record == nullptr ||
        SSL_get0_dane_match(handle(const_cast<SSL_CONNECTION *>(sc)), &usage, nullptr, nullptr, nullptr, nullptr) < 0) {
        return false;
    }
    return usage == kDaneTaUsage || usage == kDaneEeUsage;
}

}  // namespace

extern "C" {

// Permissive mode: the SCTs are still collected and validated before this runs, so the application
// can read their status, but the verdict stays positive even for an empty list.
int ct_accept_any(const CT_POLICY_CTX *, const KOVREL_SK *, void *) { return 1; }

// One valid SCT is enough, whatever the others are. The statuses are only read here, so
// SCT_LIST_validate must have run on the list first, as ssl_validate_ct does. A null or empty list
// fails.
int ct_strict(const CT_POLICY_CTX *, const KOVREL_SK *scts, void *) {
    const int n = scts != nullptr ? KOVREL_sk_count(scts) : 0;
    for (int i = 0; i < n; ++i) {
        const auto *sct = static_cast<const SCT *>(KOVREL_sk_get(scts, i));
        if (sct != nullptr && SCT_get_validation_status(sct) == SCT_VALIDATION_STATUS_VALID) {
            return 1;
        }
    }
    KVRL_RAISE(ERR_LIB_SSL, SSL_R_NO_VALID_SCTS);
    return 0;
}

// Hands the SCTs over to *dst and returns how many moved, or -1. They are taken from the end, so
// A, B, C arrive as C, B, A. A null src moves none but still creates *dst; src itself stays the
// caller's to free.
int ct_move_scts(KOVREL_SK **dst, KOVREL_SK *src, int source) {
    if (*dst == nullptr) {
        *dst = KOVREL_sk_create();
        if (*dst == nullptr) {
            KVRL_RAISE(ERR_LIB_SSL, ERR_R_CRYPTO_LIB);
            return -1;
        }
    }
    int moved = 0;
    while (src != nullptr && KOVREL_sk_count(src) > 0) {
        auto *sct = static_cast<SCT *>(KOVREL_sk_take_last(src));
        // Once taken from src the SCT belongs to neither list, so it must be freed here if it
        // cannot be labelled or appended. Those moved earlier stay in *dst.
        if (SCT_set_source(sct, static_cast<sct_source_t>(source)) != 1 || KOVREL_sk_append(*dst, sct) <= 0) {
            SCT_free(sct);
            return -1;
        }
        ++moved;
    }
    return moved;
}

int SSL_CTX_set_ct_validation_callback(SSL_CTX *ctx, SSL_CT_VALIDATION_CB callback, void *arg) {
    if (ctx == nullptr) {
        return 0;
    }
    // Only installing a callback can conflict with a custom handler; a null callback, which turns
    // validation off, is accepted without the check.
    if (callback != nullptr && custom_sct_handler_installed(ctx)) {
        KVRL_RAISE(ERR_LIB_SSL, SSL_R_CUSTOM_EXT_HANDLER_ALREADY_INSTALLED);
        return 0;
    }
    ctx->ct_policy_cb = callback;
    ctx->ct_policy_arg = arg;
    return 1;
}

int SSL_set_ct_validation_callback(SSL *s, SSL_CT_VALIDATION_CB callback, void *arg) {
    SSL_CONNECTION *sc = connection_of(s);
    if (sc == nullptr) {
        return 0;
    }
    // Both steps that can fail come before the fields are written, so a refusal leaves the
    // previous callback and argument in force. The status result is tested as signed so that a
    // negative answer is a refusal too.
    if (callback != nullptr) {
        if (custom_sct_handler_installed(sc->base.ctx)) {
            KVRL_RAISE(ERR_LIB_SSL, SSL_R_CUSTOM_EXT_HANDLER_ALREADY_INSTALLED);
            return 0;
        }
        // The server's SCTs may come inside a stapled response.
        if (static_cast<int32_t>(SSL_control(s, kSetStatusType, kStatusTypeOcsp, nullptr)) <= 0) {
            return 0;
        }
    }
    sc->ct_policy_cb = callback;
    sc->ct_policy_arg = arg;
    return 1;
}

int SSL_CTX_enable_ct(SSL_CTX *ctx, int validation_type) {
    SSL_CT_VALIDATION_CB policy = policy_of(validation_type);
    return policy != nullptr ? SSL_CTX_set_ct_validation_callback(ctx, policy, nullptr) : 0;
}

int SSL_enable_ct(SSL *s, int validation_type) {
    SSL_CT_VALIDATION_CB policy = policy_of(validation_type);
    return policy != nullptr ? SSL_set_ct_validation_callback(s, policy, nullptr) : 0;
}

int SSL_ct_validation_enabled(const SSL *s) {
    const SSL_CONNECTION *sc = connection_of(s);
    return sc != nullptr && sc->ct_policy_cb != nullptr ? 1 : 0;
}

int SSL_CTX_ct_validation_enabled(const SSL_CTX *ctx) { return ctx != nullptr && ctx->ct_policy_cb != nullptr ? 1 : 0; }

int SSL_CTX_load_default_ct_logs(SSL_CTX *ctx) {
    return ctx != nullptr && ctx->ctlog_store != nullptr ? CTLOG_STORE_load_default(ctx->ctlog_store) : 0;
}

int SSL_CTX_load_ct_log_file(SSL_CTX *ctx, const char *path) {
    return ctx != nullptr && ctx->ctlog_store != nullptr ? CTLOG_STORE_load_file(ctx->ctlog_store, path) : 0;
}

// Takes ownership of the new store and frees the old one, so the caller must not free what it
// passed. Null leaves the context without a store, and the two load calls then return 0.
void SSL_CTX_replace_ct_log_store(SSL_CTX *ctx, CTLOG_STORE *logs) {
    if (ctx == nullptr) {
        return;
    }
    CTLOG_STORE_free(ctx->ctlog_store);
    ctx->ctlog_store = logs;
}

const CTLOG_STORE *SSL_CTX_get0_ct_log_store(const SSL_CTX *ctx) { return ctx != nullptr ? ctx->ctlog_store : nullptr; }

// The list is gathered on the first call and kept; it stays the connection's, so the caller must
// not free it.
const KOVREL_SK *SSL_get0_peer_sct_list(SSL *s) {
    SSL_CONNECTION *sc = connection_of(s);
    if (sc == nullptr) {
        return nullptr;
    }
    if (sc->scts_collected) {
        return sc->scts;
    }
    if (collect_from_extension(sc) < 0 || collect_from_stapled(sc) < 0 || collect_from_certificate(sc) < 0) {
        return nullptr;
    }
    // Set only after all three sources went through, so a failed collection is not mistaken for a
    // finished one.
    sc->scts_collected = 1;
    return sc->scts;
}

}  // extern "C"

int ssl_validate_ct(SSL_CONNECTION *s) {
    X509 *peer = s->session != nullptr ? s->session->peer : nullptr;
    // A verified chain of one certificate has no issuer to check an SCT against, so it is skipped
    // like a connection without a callback, without a peer certificate or with an already failed
    // verification. Skipping returns 1 and lets the handshake go on.
    if (s->ct_policy_cb == nullptr || peer == nullptr || s->verify_result != X509_V_OK ||
        s->verified_chain == nullptr || KOVREL_sk_count(s->verified_chain) <= 1) {
        return 1;
    }
    if (accepted_through_dane(s)) {
        return 1;
    }

    // Starts as a failure, so each path that does not reach the callback also ends in the block
    // that marks the session.
    int result = 0;
    CT_POLICY_CTX *policy = CT_POLICY_CTX_new_ex(s->base.ctx->libctx, s->base.ctx->propq);
    if (policy == nullptr) {
        kvrl_statem_fatal_error(s, AD_INTERNAL_ERROR, kErrCtLib);
    } else {
        auto *issuer = static_cast<X509 *>(KOVREL_sk_get(s->verified_chain, 1));
        if (CT_POLICY_CTX_set1_cert(policy, peer) != 1 || CT_POLICY_CTX_set1_issuer(policy, issuer) != 1) {
            kvrl_statem_fatal_error(s, AD_INTERNAL_ERROR, kErrCtLib);
        } else {
            // The policy only borrows the store, which remains the context's and outlives the
            // policy freed below.
            CT_POLICY_CTX_set0_log_store(policy, s->base.ctx->ctlog_store);
            // Session time is in nanoseconds and the policy wants milliseconds. Dividing first
            // drops the fraction: 1700000000500000000 ns gives 1700000000 s and then 1700000000000
            // ms.
            const uint64_t seconds = s->session->time / kvrl::ssl::ns_per_second;
            CT_POLICY_CTX_set_time(policy, seconds * 1000u);
            const KOVREL_SK *scts = SSL_get0_peer_sct_list(handle(s));
            // Invalid SCTs are the policy's to judge; only a failure to
            // validate at all ends the handshake here.
            if (SCT_LIST_validate(scts, policy) < 0) {
                kvrl_statem_fatal_error(s, AD_HANDSHAKE_FAILURE, SSL_R_SCT_VERIFICATION_FAILED);
            } else {
                result =
                    kvrl::call_app(s->ct_policy_cb, static_cast<const CT_POLICY_CTX *>(policy), scts, s->ct_policy_arg);
                // A negative verdict from the application is treated as a refusal, so the caller
                // sees 0 for each kind of failure.
                if (result < 0) {
                    result = 0;
                }
                if (result == 0) {
                    kvrl_statem_fatal_error(s, AD_HANDSHAKE_FAILURE, SSL_R_CALLBACK_FAILED);
                }
            }
        }
        CT_POLICY_CTX_free(policy);
    }
    // A cached session keeps the failure.
    if (result <= 0) {
        // The session cannot be null here: without one there is no peer certificate, and the
        // function has already returned.
        s->verify_result = X509_V_ERR_NO_VALID_SCTS;
        s->session->verify_result = X509_V_ERR_NO_VALID_SCTS;
    }
    return result;
}
