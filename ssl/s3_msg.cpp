// ChangeCipherSpec and alerts of the TLS methods: queueing an alert and
// writing it as a record, with retry when the write blocks.
#include "statem/statem_local.h"

#include "record/recordmethod.h"
#include "ssl_kex.h"
#include "ssl_session.h"

#include <kovrel/bio.h>
#include <kovrel/err.h>

#include "internal/bridge.h"
#include "internal/err.h"

namespace {

using kvrl::ssl::connection_of;

// The early-data states in which a client is still sending its first
// flight: its alerts follow the TLS 1.3 mapping.
bool client_early_sending(const SSL_CONNECTION *sc) {
    return sc->early_data_state >= EARLY_PROGRESS_CONNECT_RETRY && sc->early_data_state <= EARLY_PROGRESS_WRITING;
}

}  // namespace

int ssl3_do_change_cipher_spec(SSL_CONNECTION *s) {
    using kvrl::ssl::cs_client;
    using kvrl::ssl::cs_read;
    using kvrl::ssl::cs_server;
    const int which = s->server != 0 ? (cs_server | cs_read) : (cs_client | cs_read);
    if (s->tls_state.pending_key_block_len == 0) {
        // The keys come from the master secret; a ChangeCipherSpec before
        // it exists has nothing to switch to.
        if (s->session == nullptr || s->session->master_key_length == 0) {
            KVRL_RAISE(ERR_LIB_SSL, SSL_R_CCS_RECEIVED_EARLY);
            return 0;
        }
        // A resumed session holds the suite already, and others may hold
        // the session: only a change is written, into the connection's own.
        const SSL_CIPHER_SUITE *suite = s->tls_state.new_suite;
        if (s->session->cipher != suite || (suite != nullptr && s->session->cipher_code != suite->id)) {
            SSL_SESSION *ss = kvrl::ssl::session_to_write(s);
            if (ss == nullptr) {
                KVRL_RAISE(ERR_LIB_SSL, kvrl::ssl::kErrSslLib);
                return 0;
            }
            SSL_SESSION_store_cipher(ss, suite);
        }
        if (s->base.method->enc->derive_key_block(s) == 0) {
            return 0;
        }
    }
    return s->base.method->enc->install_direction_keys(s, which) != 0 ? 1 : 0;
}

int ssl3_emit_alert(SSL_CONNECTION *s, int level, int desc) {
    const bool tls13_rules = kvrl::ssl::is_tls13(s) || client_early_sending(s) || s->hrr_state == HRR_RECEIVED;
    const int mapped = tls13_rules ? tls13_map_alert_code(desc) : s->base.method->enc->map_alert(desc);
    if (mapped < 0) {
        return -1;
    }
    // After our close_notify only another close_notify may follow.
    if ((s->shutdown & SSL_SHUTDOWN_SENT_FLAG) != 0 && mapped != AD_CLOSE_NOTIFY) {
        return -1;
    }
    if (level == ALERT_LEVEL_FATAL && s->session != nullptr && s->cache_context != nullptr) {
        SSL_CTX_evict_session(s->cache_context, s->session);
    }
    s->tls_state.queued_alert[0] = static_cast<unsigned char>(level);
    s->tls_state.queued_alert[1] = static_cast<unsigned char>(mapped);
    s->tls_state.alert_queue_state = 1;
    // A partly written record goes first; the alert follows with a later
    // write.
    if (s->record_front.pending_write_total != 0) {
        return -1;
    }
    return s->base.method->dispatch_alert(&s->base);
}

int ssl3_send_pending_alert(SSL *obj) {
    SSL_CONNECTION *s = connection_of(obj);
    if (s == nullptr) {
        return -1;
    }
    SSL_RLAYER &rl = s->record_front;
    SSL_TLS_STATE &ts = s->tls_state;
    if (rl.write_layer == nullptr) {
        ts.alert_queue_state = 0;
        return 1;
    }
    int version = s->version == TLS1_3_VERSION ? TLS1_2_VERSION : s->version;
    // RFC 8446 appendix D.1: records of the first ClientHello flight may
    // carry 0x0301 for peers that balk at newer numbers.
    if (s->handshake_machine.hand_state == HS_CW_CLIENT_HELLO && s->renegotiate == 0 && s->hrr_state != HRR_RECEIVED &&
        (s->version >> 8) == 3 && s->version > TLS1_VERSION) {
        version = TLS1_VERSION;
    }
    if (rl.pending_write_total != 0) {
        if (ts.alert_queue_state != 2) {
            ts.alert_queue_state = 0;
            return -1;
        }
        const int r = ssl_handle_rlayer_result(s, 1, rl.write_method->retry_write_records(rl.write_layer));
        if (r <= 0) {
            return -1;
        }
        rl.pending_write_total = 0;
        ts.alert_queue_state = 0;
        return 1;
    }
    TLS_WRITE_TEMPLATE tmpl{};
    tmpl.type = kvrl::record::kAlert;
    tmpl.version = version;
    tmpl.buf = ts.queued_alert;
    tmpl.buffer_length = 2;
    const int r = ssl_handle_rlayer_result(s, 1, rl.write_method->write_records(rl.write_layer, &tmpl, 1));
    if (r <= 0) {
        // The same two bytes are retried next time, not a new record.
        ts.alert_queue_state = 2;
        rl.pending_write_total = 2;
        rl.pending_write_type = kvrl::record::kAlert;
        rl.pending_write_buf = ts.queued_alert;
        return r;
    }
    if (s->wbio != nullptr) {
        (void)BIO_ctrl(s->wbio, BIO_C_FLUSH, 0, nullptr);
    }
    ts.alert_queue_state = 0;
    SSL *app = s->user_object != nullptr ? s->user_object : &s->base;
    if (s->msg_cb != nullptr) {
        kvrl::call_app(s->msg_cb, 1, s->version, static_cast<int>(kvrl::record::kAlert),
                       static_cast<const void *>(ts.queued_alert), static_cast<size_t>(2), app, s->msg_cb_arg);
    }
    SSL_INFO_CB cb = s->info_cb != nullptr ? s->info_cb : s->base.ctx->info_cb;
    if (cb != nullptr) {
        kvrl::call_app(cb, static_cast<const SSL *>(app), INFO_WRITE_ALERT,
                       (ts.queued_alert[0] << 8) | ts.queued_alert[1]);
    }
    return r;
}
