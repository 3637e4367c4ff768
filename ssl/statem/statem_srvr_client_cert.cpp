// The client's Certificate as the server reads it (RFC 8446 section 4.4.2,
// RFC 5246 section 7.4.6), an X.509 chain or a raw public key (RFC 7250):
// processing only stores what was read; post-processing verifies it, asks
// to be called again while the application's verification is pending,
// applies the verify mode's rule that a certificate is required, hands the
// result to the session and, for TLS 1.3, keeps the transcript hash the
// client's CertificateVerify signs.
// The source name the errors raised here carry (one name for all the
// files of a part of the handshake).
#define KVRL_SOURCE_FILE "ssl/statem/statem_srvr"

#include "statem_local.h"

#include <kovrel/crypto.h>
#include <kovrel/err.h>
#include <kovrel/ssl.h>
#include <kovrel/x509.h>
#include <kovrel/x509_vfy.h>

#include "internal/bridge.h"
#include "internal/err.h"
#include "internal/mem.h"
#include "internal/owned.h"
#include "internal/packet.h"
#include "../record/recordmethod.h"
#include "../ssl_cert.h"
#include "../ssl_session.h"

namespace {

constexpr uint8_t kCertTypeX509 = 0;
constexpr uint8_t kCertTypeRpk = 2;
// The I/O wait reasons "nothing" and "retry verify".
constexpr int32_t kWaitNothing = 1;
constexpr int32_t kWaitRetryVerify = 8;
// The verification result until verification has run: unspecified.
constexpr int32_t kVerifyUnspecified = 1;
constexpr int32_t kVerifyOk = 0;

void free_x509(void *x) { X509_free(static_cast<X509 *>(x)); }
void free_chain(KOVREL_SK *sk) { KOVREL_sk_release_all(sk, free_x509); }
using Chain = kvrl::Owned<KOVREL_SK, free_chain>;

// Frees what the client's Certificate left on the connection.
void drop_received(SSL_CONNECTION *s) {
    free_chain(s->received_chain);
    s->received_chain = nullptr;
    EVP_PKEY_release(s->received_rpk);
    s->received_rpk = nullptr;
}

// Forgets what an earlier verification found.
void reset_verification(SSL_CONNECTION *s, int32_t result) {
    free_chain(s->verified_chain);
    s->verified_chain = nullptr;
    if (s->param != nullptr) {
        X509_VERIFY_PARAM_move_peername(s->param, nullptr);
    }
    s->dane.match_depth = -1;
    s->dane.pkix_depth = -1;
    X509_free(s->dane.matched_cert);
    s->dane.matched_cert = nullptr;
    s->dane.matched_record = nullptr;
    s->verify_result = result;
}

bool tls13(const SSL_CONNECTION *s) { return kvrl_statem_is_tls13(s) != 0; }

// "Require": the peer bit and the fail-without-certificate bit.
bool certificate_required(const SSL_CONNECTION *s) {
    constexpr int32_t both = SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT;
    return (s->verify_mode & both) == both;
}

// Alerts after the server's key change must be protected again (they were
// allowed in the clear while the client might not have the keys yet).
void protect_alerts(SSL_CONNECTION *s) {
    const KVRL_RECORD_LAYER_METHOD *m = s->record_front.read_method;
    if (m != nullptr && m->set_plain_alerts != nullptr && s->record_front.read_layer != nullptr) {
        kvrl::call_app(m->set_plain_alerts, s->record_front.read_layer, 0);
    }
}

// RFC 8446 section 4.4.2: the context of a post-handshake Certificate is
// the CertificateRequest's, else empty.  The comparison is constant-time.
bool context_matches(const SSL_CONNECTION *s, const kvrl::PacketReader &context) {
    if (s->post_handshake_auth_context == nullptr) {
        return context.empty();
    }
    return context.remaining() == s->post_handshake_auth_context_len &&
           CRYPTO_mem_differ(context.data(), s->post_handshake_auth_context, context.remaining()) == 0;
}

// The helpers below raise under the name of the operation they work for
// (`op`).
#define FATAL_AS(s, alert, reason, op) \
    kvrl_statem_fatal_error_at((s), (alert), (reason), KVRL_SOURCE_FILE, __LINE__, (op))

STATEM_MSG_RESULT fail(SSL_CONNECTION *s, const char *op) {
    if (!kvrl_statem_has_failed(s)) {
        FATAL_AS(s, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR, op);
    }
    return MSG_RESULT_ERROR;
}

// A post-handshake authentication changes the session, which may be in a
// cache: the connection takes a copy (without the ticket) to change.
bool session_for_pha(SSL_CONNECTION *s, int reason, const char *op) {
    SSL_SESSION *copy = s->session != nullptr ? kvrl::ssl::ssl_session_copy(s->session, false) : nullptr;
    if (copy == nullptr) {
        FATAL_AS(s, AD_INTERNAL_ERROR, reason, op);
        return false;
    }
    SSL_SESSION_release(s->session);
    s->session = copy;
    return true;
}

// TLS 1.3: the transcript up to the client's Certificate, which its
// CertificateVerify signs; tickets are issued again afterwards.
bool save_cert_verify_hash(SSL_CONNECTION *s) {
    if (ssl3_digest_cached_records(s, 1) == 0 ||
        ssl_handshake_hash(s, s->cert_verify_hash, sizeof s->cert_verify_hash, &s->cert_verify_hash_len) == 0) {
        return false;
    }
    s->sent_tickets = 0;
    return true;
}

// The steps after the session took (or was cleared of) the peer's data.
STATEM_WORK_RESULT finish_post_processing(SSL_CONNECTION *s, const char *op) {
    if (!tls13(s)) {
        return WORK_RESULT_FINISHED_CONTINUE;
    }
    if (!save_cert_verify_hash(s)) {
        drop_received(s);
        if (!kvrl_statem_has_failed(s)) {
            FATAL_AS(s, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR, op);
        }
        return WORK_RESULT_ERROR;
    }
    return WORK_RESULT_FINISHED_CONTINUE;
}

STATEM_WORK_RESULT work_fail(SSL_CONNECTION *s, const char *op) {
    drop_received(s);
    if (!kvrl_statem_has_failed(s)) {
        FATAL_AS(s, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR, op);
    }
    return WORK_RESULT_ERROR;
}

// Without a certificate: "Require" refuses; otherwise no CertificateVerify
// follows, and the buffered messages are no longer needed.
bool accept_no_certificate(SSL_CONNECTION *s, const char *op) {
    if (certificate_required(s)) {
        FATAL_AS(s, AD_CERTIFICATE_REQUIRED, SSL_R_PEER_DID_NOT_RETURN_A_CERTIFICATE, op);
        return false;
    }
    return s->transcript_buffer == nullptr || ssl3_digest_cached_records(s, 0) != 0;
}

// Without a certificate and outside post-handshake authentication the
// connection and the session hold no peer.
void clear_peer(SSL_CONNECTION *s) {
    drop_received(s);
    if (s->pha_state != PHA_REQUESTED) {
        reset_verification(s, kVerifyOk);
        if (s->session != nullptr) {
            kvrl::ssl::ssl_session_install_peer(s->session, nullptr, nullptr, kVerifyOk);
        }
    }
}

STATEM_WORK_RESULT tls_post_process_client_rpk(SSL_CONNECTION *s) {
    EVP_PKEY *rpk = s->received_rpk;
    if (tls13(s)) {
        s->handshake_machine.cert_verify_skipped = rpk == nullptr ? 1 : 0;
    }
    if (rpk != nullptr) {
        if (s->io_wait_reason == kWaitRetryVerify) {
            s->io_wait_reason = kWaitNothing;
        }
        if (kvrl::ssl::ssl_verify_peer_raw_key(s, rpk) < 1) {
            kvrl_statem_fatal_error(s, ssl_x509_error_to_alert(s->verify_result), SSL_R_CERTIFICATE_VERIFY_FAILED);
            return work_fail(s, __func__);
        }
        if (s->io_wait_reason == kWaitRetryVerify) {
            return WORK_RESULT_MORE_A;
        }
    } else if (!accept_no_certificate(s, __func__)) {
        return work_fail(s, __func__);
    }
    if (s->pha_state == PHA_REQUESTED && !session_for_pha(s, ERR_R_MALLOC_FAILURE, __func__)) {
        return work_fail(s, __func__);
    }
    if (rpk != nullptr) {
        if (s->session == nullptr) {
            return work_fail(s, __func__);
        }
        s->received_rpk = nullptr;
        kvrl::ssl::ssl_session_install_peer(s->session, nullptr, rpk, s->verify_result);
    } else {
        clear_peer(s);
    }
    return finish_post_processing(s, __func__);
}

}  // namespace

// ---- Processing ----

STATEM_MSG_RESULT tls_process_client_rpk(SSL_CONNECTION *s, KVRL_PKT_READER *pkt) {
    EVP_PKEY *rpk = nullptr;
    if (tls_process_rpk(s, pkt, &rpk) == 0) {
        return fail(s, __func__);
    }
    drop_received(s);
    s->received_rpk = rpk;
    if (rpk != nullptr) {
        reset_verification(s, kVerifyUnspecified);
    }
    return MSG_RESULT_CONTINUE_PROCESSING;
}

STATEM_MSG_RESULT tls_process_client_certificate(SSL_CONNECTION *s, KVRL_PKT_READER *pkt) {
    protect_alerts(s);
    if (s->extension_state.client_cert_type == kCertTypeRpk) {
        return tls_process_client_rpk(s, pkt);
    }
    if (s->extension_state.client_cert_type != kCertTypeX509) {
        kvrl_statem_fatal_error(s, AD_UNSUPPORTED_CERTIFICATE, SSL_R_UNKNOWN_CERTIFICATE_TYPE);
        return MSG_RESULT_ERROR;
    }
    Chain chain(KOVREL_sk_create());
    if (chain == nullptr) {
        kvrl_statem_fatal_error(s, AD_INTERNAL_ERROR, ERR_R_CRYPTO_LIB);
        return MSG_RESULT_ERROR;
    }
    const bool v13 = tls13(s);
    kvrl::PacketReader body(*pkt);
    if (v13) {
        kvrl::PacketReader context;
        if (!body.get_prefixed(1, context) || !context_matches(s, context)) {
            kvrl_statem_fatal_error(s, AD_DECODE_ERROR, SSL_R_INVALID_CONTEXT);
            return MSG_RESULT_ERROR;
        }
    }
    kvrl::PacketReader list;
    if (!body.whole_prefixed(3, list)) {
        kvrl_statem_fatal_error(s, AD_DECODE_ERROR, SSL_R_LENGTH_MISMATCH);
        return MSG_RESULT_ERROR;
    }
    const SSL_CTX *ctx = s->base.ctx;
    for (size_t chainidx = 0; !list.empty(); ++chainidx) {
        kvrl::PacketReader der;
        if (!list.get_prefixed(3, der)) {
            kvrl_statem_fatal_error(s, AD_DECODE_ERROR, SSL_R_CERT_LENGTH_MISMATCH);
            return MSG_RESULT_ERROR;
        }
        X509 *decoded = X509_new_ex(ctx->libctx, ctx->propq);
        if (decoded == nullptr) {
            kvrl_statem_fatal_error(s, AD_DECODE_ERROR, ERR_R_X509_LIB);
            return MSG_RESULT_ERROR;
        }
        // A failed decoding frees the object and clears the pointer.
        const unsigned char *p = der.data();
        if (d2i_X509(&decoded, &p, static_cast<long>(der.remaining())) == nullptr) {
            X509_free(decoded);
            kvrl_statem_fatal_error(s, AD_DECODE_ERROR, ERR_R_ASN1_LIB);
            return MSG_RESULT_ERROR;
        }
        kvrl::own::Cert x(decoded);
        if (p != der.data() + der.remaining()) {
            kvrl_statem_fatal_error(s, AD_DECODE_ERROR, SSL_R_CERT_LENGTH_MISMATCH);
            return MSG_RESULT_ERROR;
        }
        if (v13) {
            kvrl::PacketReader ext_block;
            if (!list.get_prefixed(2, ext_block)) {
                kvrl_statem_fatal_error(s, AD_DECODE_ERROR, SSL_R_BAD_LENGTH);
                return MSG_RESULT_ERROR;
            }
            SSL_RAW_EXTENSION *exts = nullptr;
            const bool ok = tls_collect_extensions(s, ext_block.raw(), EXT_CTX_TLS1_3_CERTIFICATE, &exts, nullptr,
                                                   chainidx == 0 ? 1 : 0) != 0 &&
                            tls_parse_raw_extensions(s, EXT_CTX_TLS1_3_CERTIFICATE, exts, x.get(), chainidx,
                                                     list.empty() ? 1 : 0) != 0;
            KVRL_FREE(exts);
            if (!ok) {
                return fail(s, __func__);
            }
        }
        if (KOVREL_sk_append(chain.get(), x.get()) == 0) {
            kvrl_statem_fatal_error(s, AD_INTERNAL_ERROR, ERR_R_CRYPTO_LIB);
            return MSG_RESULT_ERROR;
        }
        (void)x.release();
    }
    drop_received(s);
    const bool any = KOVREL_sk_count(chain.get()) > 0;
    s->received_chain = chain.release();
    if (any) {
        reset_verification(s, kVerifyUnspecified);
    }
    return MSG_RESULT_CONTINUE_PROCESSING;
}

// ---- Post-processing ----

STATEM_WORK_RESULT tls_post_process_client_certificate(SSL_CONNECTION *s, STATEM_WORK_RESULT wst) {
    (void)wst;
    if (s->extension_state.client_cert_type == kCertTypeRpk) {
        return tls_post_process_client_rpk(s);
    }
    KOVREL_SK *chain = s->received_chain;
    const bool any = chain != nullptr && KOVREL_sk_count(chain) > 0;
    if (tls13(s)) {
        s->handshake_machine.cert_verify_skipped = any ? 0 : 1;
    }
    if (any) {
        if (s->io_wait_reason == kWaitRetryVerify) {
            s->io_wait_reason = kWaitNothing;
        }
        if (kvrl::ssl::ssl_verify_peer_chain(s, chain) < 1) {
            kvrl_statem_fatal_error(s, ssl_x509_error_to_alert(s->verify_result), SSL_R_CERTIFICATE_VERIFY_FAILED);
            return work_fail(s, __func__);
        }
        if (s->io_wait_reason == kWaitRetryVerify) {
            // The same chain is verified again on the next call.
            return WORK_RESULT_MORE_A;
        }
        if (X509_get0_pkey(static_cast<X509 *>(KOVREL_sk_get(chain, 0))) == nullptr) {
            kvrl_statem_fatal_error(s, AD_HANDSHAKE_FAILURE, SSL_R_UNKNOWN_CERTIFICATE_TYPE);
            return work_fail(s, __func__);
        }
    } else if (!accept_no_certificate(s, __func__)) {
        return work_fail(s, __func__);
    }
    if (s->pha_state == PHA_REQUESTED && !session_for_pha(s, static_cast<int>(kvrl::ssl::kErrSslLib), __func__)) {
        return work_fail(s, __func__);
    }
    if (any) {
        if (s->session == nullptr) {
            return work_fail(s, __func__);
        }
        // The session takes the chain: its first certificate becomes the
        // peer, the rest the peer chain.
        s->received_chain = nullptr;
        kvrl::ssl::ssl_session_install_peer(s->session, chain, nullptr, s->verify_result);
    } else {
        clear_peer(s);
    }
    return finish_post_processing(s, __func__);
}
