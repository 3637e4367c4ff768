// The data and alert slots of the DTLS methods: an application write runs
// a pending handshake (or DTLS 1.3 post-handshake step) first and never
// splits the data across records; a pending alert goes out as one record.
// The source name the errors raised here carry (one name for all the
// files of a part of the handshake).
#define KVRL_SOURCE_FILE "ssl/d1_msg"

#include "statem/statem_dtls.h"

#include <kovrel/bio.h>
#include <kovrel/err.h>

#include "internal/bridge.h"
#include "internal/err.h"

using kvrl::ssl::connection_of;

namespace {

bool post_handshake_pending(const SSL_CONNECTION *s) { return s->key_update != -1 || s->extra_tickets_pending > 0; }

}  // namespace

int dtls1_write_app_data_bytes(SSL *obj, uint8_t type, const void *buf, size_t len, size_t *written) {
    if (obj == nullptr || obj->type != 0) {
        return -1;
    }
    SSL_CONNECTION *s = connection_of(obj);
    if (s == nullptr) {
        return -1;
    }
    if (post_handshake_pending(s)) {
        kvrl_statem_set_handshaking(s, 1);
    }
    if (SSL_is_handshaking(obj) != 0 && kvrl_statem_handshake_running(s) == 0) {
        if (s->handshake_entry == nullptr) {
            KVRL_RAISE(ERR_LIB_SSL, SSL_R_UNINITIALIZED);
            return -1;
        }
        int r = s->handshake_entry(&s->base);
        while (r > 0 && kvrl::dtls::is_dtls13(s) && post_handshake_pending(s)) {
            kvrl_statem_set_handshaking(s, 1);
            // A step held back until our KeyUpdate is acknowledged makes
            // the handshake function wait for the ACK (result -1), so this
            // ends.
            r = s->handshake_entry(&s->base);
        }
        if (r < 0) {
            return r;
        }
        // Raised here, so that the failure names the write that ran the
        // handshake.
        if (r == 0) {
            KVRL_RAISE(ERR_LIB_SSL, SSL_R_SSL_HANDSHAKE_FAILURE);
            return -1;
        }
    }
    if (len > kvrl::record::kMaxPlaintext) {
        KVRL_RAISE(ERR_LIB_SSL, SSL_R_DTLS_MESSAGE_TOO_BIG);
        return -1;
    }
    return dtls1_write_bytes(obj, type, buf, len, written);
}

int dtls1_dispatch_alert(SSL *obj) {
    if (obj == nullptr || obj->type != 0) {
        return 0;
    }
    SSL_CONNECTION *s = connection_of(obj);
    if (s == nullptr) {
        return 0;
    }
    SSL_TLS_STATE &ts = s->tls_state;
    ts.alert_queue_state = 0;
    size_t written = 0;
    const int r = do_dtls1_write(s, kvrl::record::kAlert, ts.queued_alert, 2, &written);
    if (r < 1) {
        ts.alert_queue_state = 1;  // sent on a later call
        return r;
    }
    if (s->wbio != nullptr) {
        (void)BIO_ctrl(s->wbio, BIO_C_FLUSH, 0, nullptr);
    }
    if (s->msg_cb != nullptr) {
        kvrl::call_app(s->msg_cb, 1, s->version, static_cast<int>(kvrl::record::kAlert),
                       static_cast<const void *>(ts.queued_alert), static_cast<size_t>(2), obj, s->msg_cb_arg);
    }
    SSL_INFO_CB cb = s->info_cb != nullptr ? s->info_cb : s->base.ctx->info_cb;
    if (cb != nullptr) {
        kvrl::call_app(cb, static_cast<const SSL *>(obj), INFO_WRITE_ALERT,
                       (ts.queued_alert[0] << 8) | ts.queued_alert[1]);
    }
    return r;
}
