// The server's flight as the client reads it: the Certificate message
// (RFC 8446 section 4.4.2, RFC 5246 section 7.4.2), its verification
// against the trust settings and the expected host, and the checks of the
// whole flight.  The TLS 1.2 ServerKeyExchange, CertificateRequest,
// CertificateStatus and ServerHelloDone are refused until the TLS 1.0-1.2
// key exchange is built; the TLS 1.3 CertificateRequest waits for the
// client-certificate module.
#include "statem_clnt_local.h"

#include <kovrel/err.h>
#include <kovrel/x509.h>

#include "internal/bridge.h"
#include "internal/err.h"
#include "internal/mem.h"
#include "../ssl_cert.h"
#include "../ssl_ciph.h"

namespace {

using kvrl::clnt::is_tls13;

// The I/O wait reason of a verification callback that asked to be called
// again.
constexpr int32_t kWaitRetryVerify = 8;

STATEM_MSG_RESULT msg_fail(SSL_CONNECTION *s, int alert, int reason) {
    kvrl_statem_fatal_error(s, alert, reason);
    return MSG_RESULT_ERROR;
}

void free_x509(void *x) { X509_free(static_cast<X509 *>(x)); }

// The chain being received, owned by the session's record until it is
// verified.  Every failure drops it whole.
void drop_peer_chain(SSL_SESSION *ss) {
    KOVREL_sk_release_all(ss->peer_certs, free_x509);
    ss->peer_certs = nullptr;
}

bool certificate_auth(const SSL_CONNECTION *s) {
    const SSL_CIPHER_SUITE *c = s->tls_state.chosen_suite;
    using namespace kvrl::ciph;
    return c != nullptr && (c->auth_bits & (kAuthRSA | kAuthDSS | kAuthECDSA | kAuthGOST01 | kAuthGOST12)) != 0;
}

STATEM_MSG_RESULT not_yet(SSL_CONNECTION *s) {
    // The TLS 1.0-1.2 key exchange and client certificates come with their
    // own issues.
    return msg_fail(s, AD_HANDSHAKE_FAILURE, ERR_R_UNSUPPORTED);
}

}  // namespace

STATEM_MSG_RESULT tls_process_server_rpk(SSL_CONNECTION *s, KVRL_PKT_READER *pkt) {
    EVP_PKEY *rpk = nullptr;
    if (!tls_process_rpk(s, pkt, &rpk)) {
        if (!kvrl_statem_in_error(s)) {
            kvrl_statem_fatal_error(s, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR);
        }
        return MSG_RESULT_ERROR;
    }
    if (rpk == nullptr) {
        return msg_fail(s, AD_DECODE_ERROR, SSL_R_BAD_CERTIFICATE);
    }
    EVP_PKEY_release(s->received_rpk);
    s->received_rpk = rpk;
    return MSG_RESULT_CONTINUE_PROCESSING;
}

STATEM_MSG_RESULT tls_process_server_certificate(SSL_CONNECTION *s, KVRL_PKT_READER *pkt) {
    if (s->server_cert_type == kvrl::clnt::kCertTypeRpk) {
        return tls_process_server_rpk(s, pkt);
    }
    if (s->server_cert_type != kvrl::clnt::kCertTypeX509) {
        return msg_fail(s, AD_UNSUPPORTED_CERTIFICATE, SSL_R_UNKNOWN_CERTIFICATE_TYPE);
    }
    SSL_SESSION *ss = s->session;
    if (ss == nullptr) {
        return msg_fail(s, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR);
    }
    drop_peer_chain(ss);
    ss->peer_certs = KOVREL_sk_create();
    if (ss->peer_certs == nullptr) {
        return msg_fail(s, AD_INTERNAL_ERROR, ERR_R_CRYPTO_LIB);
    }

    kvrl::PacketReader body(*pkt);
    const bool tls13 = is_tls13(s);
    uint8_t context_len = 0;
    kvrl::PacketReader list;
    // RFC 8446 section 4.4.2: the request context of a server's
    // certificate is empty.
    if ((tls13 && (!body.get_u8(context_len) || context_len != 0)) || !body.whole_prefixed(3, list) || list.empty()) {
        drop_peer_chain(ss);
        return msg_fail(s, AD_DECODE_ERROR, SSL_R_LENGTH_MISMATCH);
    }
    SSL_CTX *ctx = s->base.ctx;
    SSL_RAW_EXTENSION *exts = nullptr;
    for (size_t chainidx = 0; !list.empty(); ++chainidx) {
        kvrl::PacketReader der;
        if (!list.get_prefixed(3, der)) {
            drop_peer_chain(ss);
            return msg_fail(s, AD_DECODE_ERROR, SSL_R_CERT_LENGTH_MISMATCH);
        }
        X509 *x = X509_new_ex(ctx->libctx, ctx->propq);
        if (x == nullptr) {
            drop_peer_chain(ss);
            return msg_fail(s, AD_DECODE_ERROR, ERR_R_ASN1_LIB);
        }
        const unsigned char *p = der.data();
        if (d2i_X509(&x, &p, static_cast<long>(der.remaining())) == nullptr) {
            X509_free(x);
            drop_peer_chain(ss);
            return msg_fail(s, AD_BAD_CERTIFICATE, ERR_R_ASN1_LIB);
        }
        if (p != der.data() + der.remaining()) {
            X509_free(x);
            drop_peer_chain(ss);
            return msg_fail(s, AD_DECODE_ERROR, SSL_R_CERT_LENGTH_MISMATCH);
        }
        if (tls13) {
            kvrl::PacketReader ext_block;
            if (!list.get_prefixed(2, ext_block)) {
                X509_free(x);
                drop_peer_chain(ss);
                return msg_fail(s, AD_DECODE_ERROR, SSL_R_BAD_LENGTH);
            }
            const bool ok = kvrl_linked(tls_collect_extensions) && kvrl_linked(tls_parse_raw_extensions) &&
                            tls_collect_extensions(s, ext_block.raw(), EXT_CTX_TLS1_3_CERTIFICATE, &exts, nullptr,
                                                   chainidx == 0 ? 1 : 0) &&
                            tls_parse_raw_extensions(s, EXT_CTX_TLS1_3_CERTIFICATE, exts, x, chainidx, list.empty());
            KVRL_FREE(exts);
            exts = nullptr;
            if (!ok) {
                X509_free(x);
                drop_peer_chain(ss);
                if (!kvrl_statem_in_error(s)) {
                    kvrl_statem_fatal_error(s, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR);
                }
                return MSG_RESULT_ERROR;
            }
        }
        if (KOVREL_sk_append(ss->peer_certs, x) == 0) {
            X509_free(x);
            drop_peer_chain(ss);
            return msg_fail(s, AD_INTERNAL_ERROR, ERR_R_CRYPTO_LIB);
        }
    }
    return MSG_RESULT_CONTINUE_PROCESSING;
}

STATEM_WORK_RESULT tls_post_process_server_certificate(SSL_CONNECTION *s, STATEM_WORK_RESULT wst) {
    (void)wst;
    SSL_SESSION *ss = s->session;
    const bool rpk = s->server_cert_type == kvrl::clnt::kCertTypeRpk;
    if (s->io_wait_reason == kWaitRetryVerify) {
        s->io_wait_reason = 1;
    }
    if ((rpk && s->received_rpk == nullptr) ||
        (!rpk && (ss == nullptr || ss->peer_certs == nullptr || KOVREL_sk_count(ss->peer_certs) == 0))) {
        kvrl_statem_fatal_error(s, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR);
        return WORK_RESULT_ERROR;
    }

    // With verify-peer a chain that does not verify, or does not name the
    // expected host, ends the handshake; without it the failure is only
    // recorded in the verify result.
    ERR_place_mark();
    const int verified = rpk ? kvrl::ssl::ssl_verify_peer_raw_key(s, s->received_rpk)
                             : kvrl::ssl::ssl_verify_peer_chain(s, ss->peer_certs);
    if (verified <= 0 && (s->verify_mode & SSL_VERIFY_PEER) != 0) {
        ERR_drop_last_mark();
        const int alert = ssl_x509_error_to_alert(s->verify_result);
        kvrl_statem_fatal_error(s, alert, SSL_R_CERTIFICATE_VERIFY_FAILED);
        return WORK_RESULT_ERROR;
    }
    ERR_unwind_to_mark();
    if (verified > 0 && s->io_wait_reason == kWaitRetryVerify) {
        return WORK_RESULT_MORE_A;
    }

    EVP_PKEY *pkey = rpk ? s->received_rpk : X509_get0_pkey(static_cast<X509 *>(KOVREL_sk_get(ss->peer_certs, 0)));
    if (!rpk && (pkey == nullptr || EVP_PKEY_lacks_parameters(pkey) != 0)) {
        kvrl_statem_fatal_error(s, AD_INTERNAL_ERROR, SSL_R_UNABLE_TO_FIND_PUBLIC_KEY_PARAMETERS);
        return WORK_RESULT_ERROR;
    }
    const kvrl::ssl::KeySlotKind *kind = kvrl::ssl::ssl_cert_find_slot_for_key(pkey, nullptr, s->base.ctx);
    if (kind == nullptr) {
        kvrl_statem_fatal_error(s, AD_ILLEGAL_PARAMETER, SSL_R_UNKNOWN_CERTIFICATE_TYPE);
        return WORK_RESULT_ERROR;
    }
    if (!is_tls13(s)) {
        const SSL_CIPHER_SUITE *c = s->tls_state.chosen_suite;
        if (c == nullptr || (kind->auth_mask & c->auth_bits) == 0) {
            kvrl_statem_fatal_error(s, AD_ILLEGAL_PARAMETER, SSL_R_WRONG_CERTIFICATE_TYPE);
            return WORK_RESULT_ERROR;
        }
    }

    if (rpk) {
        kvrl::ssl::session_install_peer(ss, nullptr, s->received_rpk, s->verify_result);
        s->received_rpk = nullptr;
    } else {
        // The session takes the chain: its first certificate becomes the
        // peer, the rest the chain.
        KOVREL_SK *chain = ss->peer_certs;
        ss->peer_certs = nullptr;
        kvrl::ssl::session_install_peer(ss, chain, nullptr, s->verify_result);
    }

    if (is_tls13(s)) {
        // CertificateVerify signs the transcript up to here (RFC 8446
        // section 4.4.3).
        if (!kvrl_linked(ssl_handshake_hash) ||
            !ssl_handshake_hash(s, s->cert_verify_hash, sizeof s->cert_verify_hash, &s->cert_verify_hash_len)) {
            if (!kvrl_statem_in_error(s)) {
                kvrl_statem_fatal_error(s, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR);
            }
            return WORK_RESULT_ERROR;
        }
    }
    return WORK_RESULT_FINISHED_CONTINUE;
}

int ssl3_check_cert_and_algorithm(SSL_CONNECTION *s) {
    if (!certificate_auth(s)) {
        return 1;
    }
    // Only the TLS 1.3 suites, which leave authentication to the
    // certificate, reach here until the TLS 1.2 key exchange is built.
    kvrl_statem_fatal_error(s, AD_HANDSHAKE_FAILURE, ERR_R_UNSUPPORTED);
    return 0;
}

STATEM_MSG_RESULT tls_process_key_exchange(SSL_CONNECTION *s, KVRL_PKT_READER *pkt) {
    (void)pkt;
    return not_yet(s);
}

STATEM_MSG_RESULT tls_process_certificate_request(SSL_CONNECTION *s, KVRL_PKT_READER *pkt) {
    (void)pkt;
    if (is_tls13(s) && (s->shutdown & SSL_SHUTDOWN_SENT_FLAG) != 0) {
        // Nothing is answered after our close_notify.
        s->pha_state = PHA_OFFERED;
        return MSG_RESULT_FINISHED_READING;
    }
    return not_yet(s);
}

STATEM_MSG_RESULT tls_process_server_done(SSL_CONNECTION *s, KVRL_PKT_READER *pkt) {
    if (pkt->remaining != 0) {
        return msg_fail(s, AD_DECODE_ERROR, SSL_R_LENGTH_MISMATCH);
    }
    return not_yet(s);
}

int tls_process_cert_status_body(SSL_CONNECTION *s, size_t chainidx, KVRL_PKT_READER *pkt) {
    (void)chainidx;
    (void)pkt;
    kvrl_statem_fatal_error(s, AD_HANDSHAKE_FAILURE, ERR_R_UNSUPPORTED);
    return 0;
}

STATEM_MSG_RESULT tls_process_status_message(SSL_CONNECTION *s, KVRL_PKT_READER *pkt) {
    return tls_process_cert_status_body(s, 0, pkt) ? MSG_RESULT_CONTINUE_READING : MSG_RESULT_ERROR;
}

int tls_process_initial_server_flight(SSL_CONNECTION *s) {
    if (!ssl3_check_cert_and_algorithm(s)) {
        return 0;
    }
    // Stapled OCSP responses (and the status callback that judges them)
    // come with the status_request handling of the TLS 1.0-1.2 issue.
    if (s->ct_policy_cb != nullptr) {
        // Certificate transparency validation comes with its own module;
        // with verify-peer a policy that cannot be applied fails closed.
        if ((s->verify_mode & SSL_VERIFY_PEER) != 0) {
            kvrl_statem_fatal_error(s, AD_HANDSHAKE_FAILURE, ERR_R_UNSUPPORTED);
            return 0;
        }
    }
    return 1;
}
