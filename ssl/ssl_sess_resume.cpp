// New sessions and their ids, and the server's choice of a session to
// resume: a TLS 1.3 pre-shared key, a ticket, or the cache by session id.
#include "ssl_session.h"
#include "statem/statem_local.h"

#include <kovrel/err.h>
#include <kovrel/rand.h>

#include "internal/bridge.h"
#include "internal/core.h"
#include "internal/err.h"

#include <atomic>
#include <cstring>

namespace {

using kvrl::ssl::session_context;

constexpr int kMaxGeneratorAttempts = 10;

void count(int32_t &counter) { std::atomic_ref<int32_t>(counter).fetch_add(1, std::memory_order_relaxed); }

SSL *app_ssl(SSL_CONNECTION *s) { return s->user_object != nullptr ? s->user_object : &s->base; }

// The versions a session id can be made for.
bool known_version(int32_t v) {
    switch (v) {
    case TLS1_VERSION:
    case TLS1_1_VERSION:
    case TLS1_2_VERSION:
    case TLS1_3_VERSION:
    case DTLS1_BAD_VER:
    case DTLS1_VERSION:
    case DTLS1_2_VERSION:
    case DTLS1_3_VERSION:
        return true;
    default:
        return false;
    }
}

bool same_id_context(const SSL_SESSION *ss, const SSL_CONNECTION *s) {
    return ss->session_id_context_length == s->session_id_context_length &&
           std::memcmp(ss->session_id_context, s->session_id_context, s->session_id_context_length) == 0;
}

// How ssl_get_prev_session ends with a candidate in hand.
enum class Verdict { resumed, not_resumed, fatal };

// The checks every candidate must pass (the version, the id context, the
// lifetime and the extended master secret).
Verdict check_candidate(SSL_CONNECTION *s, SSL_SESSION *ss, bool from_cache) {
    if (ss->ssl_version != s->version || !same_id_context(ss, s)) {
        return Verdict::not_resumed;
    }
    // A server that verifies its peers must tell its applications' sessions
    // apart; without an id context a session of one could resume another.
    if (ss->is_external_psk == 0 && (s->verify_mode & SSL_VERIFY_PEER) != 0 && s->session_id_context_length == 0) {
        kvrl_statem_fatal_error(s, AD_INTERNAL_ERROR, SSL_R_SESSION_ID_CONTEXT_UNINITIALIZED);
        return Verdict::fatal;
    }
    SSL_CTX *sctx = session_context(s);
    if (ss->expiry < kvrl_time_now()) {
        count(sctx->stat_timeout);
        if (from_cache) {
            SSL_CTX_evict_session(sctx, ss);
        }
        return Verdict::not_resumed;
    }
    // RFC 7627 section 5.3: a session made with the extended master secret
    // is resumed only with it; one made without is not resumed with it.
    const bool peer_ems = (s->tls_state.state_flags & S3FLAG_EMS_USED) != 0;
    const bool session_ems = (ss->flags & kvrl::ssl::session_flag_extms) != 0;
    if (session_ems && !peer_ems) {
        kvrl_statem_fatal_error(s, AD_HANDSHAKE_FAILURE, SSL_R_INCONSISTENT_EXTMS);
        return Verdict::fatal;
    }
    if (peer_ems && !session_ems) {
        return Verdict::not_resumed;
    }
    return Verdict::resumed;
}

}  // namespace

namespace kvrl::ssl {

int ssl_default_session_id_generator(SSL *obj, unsigned char *id, unsigned int *len) {
    const SSL_CONNECTION *sc = connection_of(obj);
    if (sc == nullptr) {
        return 0;
    }
    for (int attempt = 0; attempt < kMaxGeneratorAttempts; ++attempt) {
        if (RAND_bytes_ex(sc->base.ctx->libctx, id, *len, 0) <= 0) {
            return 0;
        }
        if (SSL_session_id_in_cache(obj, id, *len) == 0) {
            return 1;
        }
    }
    return 0;
}

}  // namespace kvrl::ssl

int ssl_generate_session_id(SSL_CONNECTION *s, SSL_SESSION *ss) {
    if (!known_version(s->version)) {
        kvrl_statem_fatal_error(s, AD_INTERNAL_ERROR, SSL_R_UNSUPPORTED_SSL_VERSION);
        return 0;
    }
    ss->session_id_length = sizeof ss->session_id;
    // A ticket goes with an empty session id (RFC 5077 section 3.4).
    if (s->extension_state.ticket_expected != 0) {
        ss->session_id_length = 0;
        return 1;
    }
    SSL_CTX *sctx = session_context(s);
    if (CRYPTO_lock_shared(s->base.lock) == 0) {
        kvrl_statem_fatal_error(s, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR);
        return 0;
    }
    if (CRYPTO_lock_shared(sctx->lock) == 0) {
        CRYPTO_lock_leave(s->base.lock);
        kvrl_statem_fatal_error(s, AD_INTERNAL_ERROR, SSL_R_SESSION_ID_CONTEXT_UNINITIALIZED);
        return 0;
    }
    SSL_SESSION_ID_GENERATOR_CB cb =
        s->generate_session_id_cb != nullptr ? s->generate_session_id_cb : sctx->generate_session_id_cb;
    CRYPTO_lock_leave(sctx->lock);
    CRYPTO_lock_leave(s->base.lock);

    std::memset(ss->session_id, 0, sizeof ss->session_id);
    unsigned int len = sizeof ss->session_id;
    const int made = cb != nullptr ? kvrl::call_app(cb, app_ssl(s), ss->session_id, &len)
                                   : kvrl::ssl::ssl_default_session_id_generator(app_ssl(s), ss->session_id, &len);
    if (made == 0) {
        kvrl_statem_fatal_error(s, AD_INTERNAL_ERROR, SSL_R_SSL_SESSION_ID_CALLBACK_FAILED);
        return 0;
    }
    if (len == 0 || len > sizeof ss->session_id) {
        kvrl_statem_fatal_error(s, AD_INTERNAL_ERROR, SSL_R_SSL_SESSION_ID_HAS_BAD_LENGTH);
        return 0;
    }
    if (SSL_session_id_in_cache(app_ssl(s), ss->session_id, len) != 0) {
        kvrl_statem_fatal_error(s, AD_INTERNAL_ERROR, SSL_R_SSL_SESSION_ID_CONFLICT);
        return 0;
    }
    ss->session_id_length = len;
    return 1;
}

int ssl_get_new_session(SSL_CONNECTION *s, int make_id) {
    SSL_SESSION *ss = SSL_SESSION_create();
    if (ss == nullptr) {
        kvrl_statem_fatal_error(s, AD_INTERNAL_ERROR, kvrl::ssl::kErrSslLib);
        return 0;
    }
    const SSL_CTX *sctx = session_context(s);
    ss->timeout = sctx->session_timeout != 0 ? sctx->session_timeout : s->base.method->default_timeout();
    kvrl::ssl::ssl_session_compute_expiry(ss);
    SSL_SESSION_release(s->session);
    s->session = nullptr;
    // (D)TLS 1.3 sessions are named by their tickets, never by an id.
    if (make_id != 0 && !kvrl::ssl::is_tls13(s) && ssl_generate_session_id(s, ss) == 0) {
        SSL_SESSION_release(ss);
        return 0;
    }
    if (s->session_id_context_length > sizeof ss->session_id_context) {
        kvrl_statem_fatal_error(s, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR);
        SSL_SESSION_release(ss);
        return 0;
    }
    std::memcpy(ss->session_id_context, s->session_id_context, s->session_id_context_length);
    ss->session_id_context_length = static_cast<uint32_t>(s->session_id_context_length);
    s->session = ss;
    ss->verify_result = 0;
    ss->ssl_version = s->version;
    if ((s->tls_state.state_flags & S3FLAG_EMS_USED) != 0) {
        ss->flags |= kvrl::ssl::session_flag_extms;
    }
    return 1;
}

int ssl_get_prev_session(SSL_CONNECTION *s, SSL_CLIENT_HELLO_RECORD *hello) {
    const bool v13 = kvrl::ssl::is_tls13(s);
    SSL_SESSION *candidate = nullptr;
    bool from_cache = false;
    Verdict verdict = Verdict::not_resumed;
    if (v13) {
        // The PSK extension's parser installs the session it accepts.
        SSL_SESSION_release(s->session);
        s->session = nullptr;
        s->extension_state.ticket_expected = 1;
        if (tls_parse_raw_extension(s, EXT_IDX_PSK_KEX_MODES, EXT_CTX_CLIENT_HELLO, hello->collected_extensions,
                                    nullptr, 0) == 0 ||
            tls_parse_raw_extension(s, EXT_IDX_PSK, EXT_CTX_CLIENT_HELLO, hello->collected_extensions, nullptr, 0) ==
                0) {
            SSL_SESSION_release(s->session);
            s->session = nullptr;
            return -1;
        }
        candidate = s->session;
    } else {
        switch (tls_session_from_client_ticket(s, hello, &candidate)) {
        case SSL_TICKET_NONE:
        case SSL_TICKET_EMPTY:
            from_cache = true;
            if (hello->legacy_session_id_len > 0) {
                candidate =
                    kvrl::ssl::ssl_session_cache_lookup(s, hello->legacy_session_id, hello->legacy_session_id_len);
            }
            break;
        case SSL_TICKET_NO_DECRYPT:
        case SSL_TICKET_SUCCESS:
        case SSL_TICKET_SUCCESS_RENEW:
            break;
        case SSL_TICKET_FATAL_ERR_MALLOC:
        case SSL_TICKET_FATAL_ERR_OTHER:
        default:
            kvrl_statem_fatal_error(s, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR);
            verdict = Verdict::fatal;
            break;
        }
    }
    if (candidate != nullptr && verdict != Verdict::fatal) {
        verdict = check_candidate(s, candidate, from_cache);
    }
    if (candidate == nullptr || verdict != Verdict::resumed) {
        SSL_SESSION_release(candidate);
        if (v13) {
            s->session = nullptr;
        }
        // A session that came from no cache is replaced by a fresh ticket.
        if (!from_cache) {
            s->extension_state.ticket_expected = 1;
        }
        return verdict == Verdict::fatal ? -1 : 0;
    }
    if (!v13) {
        SSL_SESSION_release(s->session);
        s->session = candidate;
        // The client recognises resumption by its own session id coming
        // back (RFC 5246 section 7.4.1.3).
        const SSL_SESSION *ss = s->session;
        if (hello->legacy_session_id_len != 0 &&
            (hello->legacy_session_id_len != ss->session_id_length ||
             std::memcmp(hello->legacy_session_id, ss->session_id, ss->session_id_length) != 0)) {
            return 0;
        }
    }
    count(session_context(s)->stat_hit);
    s->verify_result = s->session->verify_result;
    return 1;
}
