// The client's smaller messages: EncryptedExtensions (RFC 8446 section
// 4.3.1), NewSessionTicket (RFC 8446 section 4.6.1, RFC 5077 section 3.3),
// HelloRequest, EndOfEarlyData and NextProtocol.
// The source name the errors raised here carry (one name for all the
// files of a part of the handshake).
#define KVRL_SOURCE_FILE "ssl/statem/statem_clnt"

#include "statem_clnt_local.h"

#include "statem_dtls.h"

#include <kovrel/err.h>
#include <kovrel/evp.h>

#include "internal/bridge.h"
#include "internal/core.h"
#include "internal/err.h"
#include "internal/hmac.h"
#include "internal/mem.h"

#include <cstring>

namespace {

using kvrl::clnt::is_dtls;
using kvrl::clnt::is_tls13;

// Records the function that called it, so that the error names the
// message's processor, not this helper.
STATEM_MSG_RESULT msg_fatal(SSL_CONNECTION *s, int alert, int reason, const char *func = __builtin_FUNCTION(),
                            const char *file = KVRL_SOURCE_FILE, int line = __builtin_LINE()) {
    kvrl_statem_fatal_error_at(s, alert, reason, file, line, func);
    return MSG_RESULT_ERROR;
}

}  // namespace

// ---- EncryptedExtensions ----

STATEM_MSG_RESULT tls_process_encrypted_extensions(SSL_CONNECTION *s, KVRL_PKT_READER *pkt) {
    kvrl::PacketReader body(*pkt);
    kvrl::PacketReader exts;
    if (!body.whole_prefixed(2, exts)) {
        kvrl_statem_fatal_error(s, AD_DECODE_ERROR, SSL_R_LENGTH_MISMATCH);
        return MSG_RESULT_ERROR;
    }
    SSL_RAW_EXTENSION *raw = nullptr;
    size_t n = 0;
    STATEM_MSG_RESULT r = MSG_RESULT_ERROR;
    if (tls_collect_extensions(s, exts.raw(), EXT_CTX_ENCRYPTED_EXTENSIONS, &raw, &n, 1) &&
        tls_parse_raw_extensions(s, EXT_CTX_ENCRYPTED_EXTENSIONS, raw, nullptr, 0, 1)) {
        r = MSG_RESULT_CONTINUE_READING;
    } else if (!kvrl_statem_has_failed(s)) {
        kvrl_statem_fatal_error(s, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR);
    }
    KVRL_FREE(raw);
    return r;
}

// ---- NewSessionTicket (RFC 8446 section 4.6.1, RFC 5077 section 3.3) ----

STATEM_MSG_RESULT tls_process_new_session_ticket(SSL_CONNECTION *s, KVRL_PKT_READER *pkt) {
    using kvrl::ssl::kErrSslLib;
    using kvrl::ssl::session_dup_shared;
    using kvrl::ssl::ssl_session_compute_expiry;
    kvrl::PacketReader body(*pkt);
    const bool tls13 = is_tls13(s);
    uint32_t lifetime = 0;
    uint32_t age_add = 0;
    kvrl::PacketReader nonce;
    kvrl::PacketReader ticket;
    if (!body.get_u32(lifetime) || (tls13 && (!body.get_u32(age_add) || !body.get_prefixed(1, nonce))) ||
        !body.get_prefixed(2, ticket)) {
        return msg_fatal(s, AD_DECODE_ERROR, SSL_R_LENGTH_MISMATCH);
    }
    if (tls13 ? ticket.empty() : !body.empty()) {
        return msg_fatal(s, AD_DECODE_ERROR, SSL_R_LENGTH_MISMATCH);
    }
    if (!tls13 && ticket.empty()) {
        // The server decided not to issue a ticket after all.
        return MSG_RESULT_CONTINUE_READING;
    }
    if (s->session == nullptr) {
        return msg_fatal(s, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR);
    }

    // A session that may already be in a cache or in the application's
    // hands is never changed in place: each ticket makes a new session.
    if (tls13 || s->session->session_id_length > 0) {
        // Others may hold it (a cache changes its fields under the lock).
        SSL_SESSION *copy = session_dup_shared(s, s->session, false);
        if (copy == nullptr) {
            return msg_fatal(s, AD_INTERNAL_ERROR, kErrSslLib);
        }
        copy->unresumable = 0;
        copy->is_external_psk = 0;
        SSL_CTX *sctx = s->cache_context != nullptr ? s->cache_context : s->base.ctx;
        if (!tls13 && (sctx->session_cache_mode & SSL_SESS_CACHE_CLIENT) != 0) {
            SSL_CTX_evict_session(sctx, s->session);
        }
        SSL_SESSION_release(s->session);
        s->session = copy;
    }
    SSL_SESSION *ss = s->session;
    ss->time = kvrl_time_now();
    ssl_session_compute_expiry(ss);

    KVRL_FREE(ss->tlsext_tick);
    ss->tlsext_tick = nullptr;
    ss->tlsext_tick_length = 0;
    ss->tlsext_tick = static_cast<unsigned char *>(KVRL_MALLOC(ticket.remaining()));
    if (ss->tlsext_tick == nullptr) {
        return msg_fatal(s, AD_INTERNAL_ERROR, ERR_R_CRYPTO_LIB);
    }
    std::memcpy(ss->tlsext_tick, ticket.data(), ticket.remaining());
    ss->tlsext_tick_lifetime_hint = lifetime;
    ss->tlsext_tick_age_add = age_add;
    ss->tlsext_tick_length = static_cast<uint32_t>(ticket.remaining());

    if (tls13) {
        if (lifetime > kvrl::clnt::kMaxTicketLifetime) {
            ss->tlsext_tick_lifetime_hint = kvrl::clnt::kMaxTicketLifetime;
        }
        kvrl::PacketReader exts;
        if (!body.whole_prefixed(2, exts)) {
            return msg_fatal(s, AD_DECODE_ERROR, SSL_R_LENGTH_MISMATCH);
        }
        SSL_RAW_EXTENSION *raw = nullptr;
        size_t n = 0;
        const bool ok = tls_collect_extensions(s, exts.raw(), EXT_CTX_NEW_SESSION_TICKET, &raw, &n, 1) &&
                        tls_parse_raw_extensions(s, EXT_CTX_NEW_SESSION_TICKET, raw, nullptr, 0, 1);
        KVRL_FREE(raw);
        if (!ok) {
            if (!kvrl_statem_has_failed(s)) {
                kvrl_statem_fatal_error(s, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR);
            }
            return MSG_RESULT_ERROR;
        }
    }

    // The id of a ticketed session is the ticket's SHA-256: a resumption
    // with it is recognised by the echoed id.  The digest is the one the
    // context fetched when it was made; where it is the default
    // provider's, it runs on its core with the state on the stack.
    {
        const SSL_CTX *sctx = s->cache_context != nullptr ? s->cache_context : s->base.ctx;
        const EVP_MD *sha256 = sctx->ticket_digest;
        unsigned int len = 0;
        bool ok = false;
        if (const kvrl::hmac::Core *core = sha256 != nullptr ? kvrl::hmac::core_for(sha256) : nullptr) {
            kvrl::hmac::CoreState state;
            core->init(state);
            core->update(state, ss->tlsext_tick, ss->tlsext_tick_length);
            core->final(state, ss->session_id);
            len = core->size;
            ok = true;
        } else {
            ok = sha256 != nullptr &&
                 EVP_Digest(ss->tlsext_tick, ss->tlsext_tick_length, ss->session_id, &len, sha256, nullptr) != 0;
        }
        if (!ok) {
            return msg_fatal(s, AD_INTERNAL_ERROR, ERR_R_EVP_LIB);
        }
        ss->session_id_length = len;
        ss->unresumable = 0;
    }

    KVRL_FREE(ss->alpn_selected);
    ss->alpn_selected = nullptr;
    ss->alpn_selected_length = 0;
    if (s->tls_state.alpn_chosen != nullptr && s->tls_state.alpn_chosen_len > 0) {
        ss->alpn_selected = static_cast<unsigned char *>(KVRL_MALLOC(s->tls_state.alpn_chosen_len));
        if (ss->alpn_selected == nullptr) {
            return msg_fatal(s, AD_INTERNAL_ERROR, ERR_R_CRYPTO_LIB);
        }
        std::memcpy(ss->alpn_selected, s->tls_state.alpn_chosen, s->tls_state.alpn_chosen_len);
        ss->alpn_selected_length = static_cast<uint32_t>(s->tls_state.alpn_chosen_len);
    }

    if (!tls13) {
        return MSG_RESULT_CONTINUE_READING;
    }

    // The ticket's PSK: HKDF-Expand-Label(resumption_master_secret,
    // "resumption", nonce, Hash.length) (RFC 8446 section 4.6.1).
    const EVP_MD *md = kvrl::ssl::ssl_get_handshake_digest(s);
    const int hashsize = md != nullptr ? EVP_MD_get_size(md) : 0;
    if (hashsize <= 0) {
        return msg_fatal(s, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR);
    }
    static constexpr unsigned char kResumption[] = "resumption";
    if (!tls13_hkdf_expand(s, md, kvrl::ssl::tls13_secret(s, kvrl::ssl::ts_resumption_master), kResumption,
                           sizeof kResumption - 1, nonce.data(), nonce.remaining(), ss->master_key,
                           static_cast<size_t>(hashsize), 1)) {
        return MSG_RESULT_ERROR;
    }
    ss->master_key_length = static_cast<uint32_t>(hashsize);
    ssl_cache_session_after_handshake(s, SSL_SESS_CACHE_CLIENT);
    return MSG_RESULT_FINISHED_READING;
}

// ---- HelloVerifyRequest, HelloRequest, EndOfEarlyData, NextProtocol ----

STATEM_MSG_RESULT dtls_process_hello_verify(SSL_CONNECTION *s, KVRL_PKT_READER *pkt) {
    DTLS_CONN_STATE *d = kvrl::dtls::state_of(s);
    if (d == nullptr) {
        return msg_fatal(s, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR);
    }
    // RFC 6347 section 4.2.1: the server version (ignored), then the cookie.
    kvrl::PacketReader r(*pkt);
    kvrl::PacketReader cookie;
    uint16_t version = 0;
    if (!r.get_u16(version) || !r.get_prefixed(1, cookie)) {
        return msg_fatal(s, AD_DECODE_ERROR, SSL_R_LENGTH_MISMATCH);
    }
    *pkt = r.c();
    const size_t n = cookie.remaining();
    if (n > sizeof d->cookie) {
        return msg_fatal(s, AD_ILLEGAL_PARAMETER, SSL_R_LENGTH_TOO_LONG);
    }
    if (n != 0 && !cookie.copy({d->cookie, n})) {
        return msg_fatal(s, AD_DECODE_ERROR, SSL_R_LENGTH_MISMATCH);
    }
    d->cookie_len = n;
    // A client that accepts only DTLS 1.3 has no use for the older
    // exchange (DTLS 1.3 uses the HelloRetryRequest cookie instead).
    const long min = s->min_proto_version;
    if (min != 0 && ssl_compare_versions(s, static_cast<int>(min), DTLS1_2_VERSION) > 0) {
        return msg_fatal(s, AD_PROTOCOL_VERSION, SSL_R_UNSUPPORTED_PROTOCOL);
    }
    d->hello_verify_state = 1;
    return MSG_RESULT_FINISHED_READING;
}

STATEM_MSG_RESULT tls_process_hello_req(SSL_CONNECTION *s, KVRL_PKT_READER *pkt) {
    if (pkt->remaining != 0) {
        return msg_fatal(s, AD_DECODE_ERROR, SSL_R_LENGTH_MISMATCH);
    }
    if ((s->options & kvrl::clnt::kOptionNoRenegotiation) != 0) {
        ssl3_emit_alert(s, ALERT_LEVEL_WARNING, AD_NO_RENEGOTIATION);
        return MSG_RESULT_FINISHED_READING;
    }
    // A DTLS renegotiation always makes a new session; TLS may resume.  The
    // handshake starts once the pending renegotiation may go ahead.
    SSL *handle = s->user_object != nullptr ? s->user_object : &s->base;
    const int started = is_dtls(s) ? SSL_start_renegotiation(handle) : SSL_start_abbreviated_renegotiation(handle);
    if (started != 1) {
        return MSG_RESULT_ERROR;
    }
    return MSG_RESULT_FINISHED_READING;
}

STATEM_CONSTRUCT_RESULT tls_construct_end_of_early_data(SSL_CONNECTION *s, KVRL_PKT_WRITER *pkt) {
    (void)pkt;
    if (s->early_data_state != EARLY_PROGRESS_WRITE_RETRY && s->early_data_state != EARLY_PROGRESS_DONE_WRITING) {
        kvrl_statem_fatal_error(s, AD_INTERNAL_ERROR, ERR_R_SHOULD_NOT_HAVE_BEEN_CALLED);
        return CONSTRUCT_ERROR;
    }
    s->early_data_state = EARLY_PROGRESS_DONE_WRITING;
    return CONSTRUCT_SUCCESS;
}

STATEM_CONSTRUCT_RESULT tls_construct_next_proto(SSL_CONNECTION *s, KVRL_PKT_WRITER *pkt) {
    // The padding hides the protocol's length: 32 - ((len + 2) % 32) zero
    // bytes, so 1 to 32.
    const size_t len = s->next_proto_len;
    const size_t padding = 32 - ((len + 2) % 32);
    kvrl::PacketWriterRef w(pkt);
    {
        auto proto = w.prefixed(1);
        w.put({s->next_proto, len});
    }
    {
        auto pad = w.prefixed(1);
        w.fill(0, padding);
    }
    if (!w.ok()) {
        kvrl_statem_fatal_error(s, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR);
        return CONSTRUCT_ERROR;
    }
    return CONSTRUCT_SUCCESS;
}
