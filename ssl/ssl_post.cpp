// Handshake traffic an application asks for after a handshake: a
// renegotiation (TLS 1.2 and below), a TLS 1.3 key update, one more
// session ticket, a certificate request to the client; and the stateless
// accept of a ClientHello.  The calls only check that the request is
// allowed now, record it and mark the connection as in a handshake; the
// state machine sends the messages the next time the connection is driven.
#include "ssl_methods.h"
#include "quic/quic_obj_local.h"
#include "statem/statem_dtls.h"
#include "statem/statem_local.h"

#include "internal/err.h"

#include <kovrel/err.h>

namespace {

using kvrl::ssl::connection_of;

bool is_quic(const SSL *s) { return s != nullptr && (s->type & kvrl::ssl::kind_quic_bit) != 0; }
bool is_listener(const SSL *s) { return s != nullptr && s->type == kvrl::ssl::kind_dtls_listener; }

SSL_CONNECTION *tls_only(SSL *s) {
    return s != nullptr && s->type == kvrl::ssl::kind_connection ? connection_of(s) : nullptr;
}

int refuse(int reason) {
    KVRL_RAISE(ERR_LIB_SSL, reason);
    return 0;
}

bool runs_tls13(const SSL_CONNECTION *sc) { return kvrl::ssl::is_tls13(sc); }

bool first_handshake_done(const SSL_CONNECTION *sc) {
    return sc->tls_state.own_finished_value_len != 0 && sc->tls_state.peer_finished_value_len != 0;
}

bool keyupdate_unacked(SSL_CONNECTION *sc) {
    return kvrl::ssl::is_dtls(sc) && runs_tls13(sc) && dtls1_has_unacked_key_update(sc) != 0;
}

int can_renegotiate(const SSL_CONNECTION *sc) {
    if (runs_tls13(sc)) {
        return refuse(SSL_R_WRONG_SSL_VERSION);
    }
    if ((sc->options & SSL_OPTION_NO_RENEGOTIATION) != 0) {
        return refuse(SSL_R_NO_RENEGOTIATION);
    }
    return 1;
}

int start_renegotiation(SSL *s, int new_session) {
    SSL_CONNECTION *sc = tls_only(s);
    if (sc == nullptr || can_renegotiate(sc) == 0) {
        return 0;
    }
    sc->renegotiate = 1;
    sc->new_session = new_session;
    return s->method->renegotiate(s);
}

}  // namespace

extern "C" {

int SSL_start_renegotiation(SSL *s) { return start_renegotiation(s, 1); }

int SSL_start_abbreviated_renegotiation(SSL *s) { return start_renegotiation(s, 0); }

int SSL_renegotiation_requested(const SSL *s) {
    const SSL_CONNECTION *sc = tls_only(const_cast<SSL *>(s));
    return sc != nullptr && sc->renegotiate != 0 ? 1 : 0;
}

int SSL_key_update(SSL *s, int type) {
    if (s == nullptr || is_listener(s)) {
        return 0;
    }
    // A QUIC connection updates its keys in its own transport.
    if (is_quic(s)) {
        return kvrl_quic_key_update(s, type);
    }
    SSL_CONNECTION *sc = connection_of(s);
    if (sc == nullptr) {
        return 0;
    }
    if (!runs_tls13(sc)) {
        return refuse(SSL_R_WRONG_SSL_VERSION);
    }
    if (type != 0 && type != 1) {
        return refuse(SSL_R_INVALID_KEY_UPDATE_TYPE);
    }
    if (SSL_is_handshake_done(s) == 0) {
        return refuse(SSL_R_STILL_IN_INIT);
    }
    if (ssl_rlayer_has_pending_write(&sc->record_front) != 0) {
        return refuse(SSL_R_BAD_WRITE_RETRY);
    }
    if (keyupdate_unacked(sc)) {
        return refuse(SSL_R_REQUEST_PENDING);
    }
    kvrl_statem_set_handshaking(sc, 1);
    sc->key_update = type;
    return 1;
}

int SSL_get_pending_key_update(const SSL *s) {
    if (is_quic(s)) {
        return kvrl_quic_key_update_type(s);
    }
    if (s == nullptr || is_listener(s)) {
        return 0;
    }
    const SSL_CONNECTION *sc = connection_of(s);
    return sc != nullptr ? sc->key_update : 0;
}

int SSL_request_extra_ticket(SSL *s) {
    SSL_CONNECTION *sc = connection_of(s);
    if (sc == nullptr) {
        return 0;
    }
    if ((SSL_is_handshaking(s) != 0 && sc->extra_tickets_pending == 0) || !first_handshake_done(sc) ||
        sc->server == 0 || !runs_tls13(sc) || keyupdate_unacked(sc)) {
        return 0;
    }
    sc->extra_tickets_pending++;
    if (ssl_rlayer_has_pending_write(&sc->record_front) == 0 && SSL_is_handshaking(s) == 0) {
        kvrl_statem_set_handshaking(sc, 1);
    }
    return 1;
}

int SSL_verify_client_post_handshake(SSL *s) {
    if (s == nullptr) {
        return 0;
    }
    if (is_quic(s)) {
        return refuse(SSL_R_WRONG_SSL_VERSION);
    }
    SSL_CONNECTION *sc = tls_only(s);
    if (sc == nullptr) {
        return 0;
    }
    if (!runs_tls13(sc)) {
        return refuse(SSL_R_WRONG_SSL_VERSION);
    }
    if (sc->server == 0) {
        return refuse(SSL_R_NOT_SERVER);
    }
    if (SSL_is_handshake_done(s) == 0) {
        return refuse(SSL_R_STILL_IN_INIT);
    }
    if (keyupdate_unacked(sc)) {
        return refuse(SSL_R_REQUEST_PENDING);
    }
    switch (sc->pha_state) {
    case PHA_NONE:
        return refuse(SSL_R_EXTENSION_NOT_RECEIVED);
    case PHA_REQUEST_PENDING:
        return refuse(SSL_R_REQUEST_PENDING);
    case PHA_REQUESTED:
        return refuse(SSL_R_REQUEST_SENT);
    case PHA_OFFER_RECEIVED:
        break;
    default:
        return refuse(ERR_R_INTERNAL_ERROR);
    }
    sc->pha_state = PHA_REQUEST_PENDING;
    if (server_wants_cert_request(sc) == 0) {
        sc->pha_state = PHA_OFFER_RECEIVED;
        return refuse(SSL_R_INVALID_CONFIG);
    }
    kvrl_statem_set_handshaking(sc, 1);
    return 1;
}

void SSL_CTX_allow_post_handshake_auth(SSL_CTX *ctx, int flag) {
    if (ctx != nullptr) {
        ctx->post_handshake_auth_enabled = flag;
    }
}

void SSL_allow_post_handshake_auth(SSL *s, int flag) {
    SSL_CONNECTION *sc = tls_only(s);
    if (sc != nullptr) {
        sc->post_handshake_auth_enabled = flag;
    }
}

int SSL_stateless_accept(SSL *s) {
    SSL_CONNECTION *sc = tls_only(s);
    if (sc == nullptr || SSL_clear(s) == 0) {
        return 0;
    }
    ERR_clear_all();
    sc->tls_state.state_flags |= S3FLAG_STATELESS;
    int r = SSL_run_server_handshake(s);
    // A client in middlebox compatibility mode sends a ChangeCipherSpec
    // before its second ClientHello; the reader drops it and returns
    // without an error and without waiting for the network.  The
    // ClientHello may well be there already: read on (a few records at
    // most, each dropped one consumed).
    for (int again = 0; again < 3 && r <= 0 && sc->handshake_machine.hand_state == HS_BEFORE &&
                        sc->handshake_machine.flow != MSG_FLOW_FAILED && ERR_peek_oldest_code() == 0 &&
                        sc->io_wait_reason == SSL_NOTHING;
         ++again) {
        r = SSL_do_handshake(s);
    }
    sc->tls_state.state_flags &= ~S3FLAG_STATELESS;
    if (r > 0 && sc->extension_state.cookie_ok != 0) {
        return 1;
    }
    if (sc->hrr_state == HRR_RECEIVED && sc->handshake_machine.flow != MSG_FLOW_FAILED) {
        return 0;
    }
    return -1;
}

}  // extern "C"
