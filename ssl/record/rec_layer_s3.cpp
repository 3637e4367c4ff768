// The record front end of a TLS connection: installs a record-layer
// instance per direction and protection level, turns reads and writes of a
// record type into batches of records, handles alerts, ChangeCipherSpec
// and handshake bytes that arrive out of turn, and maps the record layer's
// codes onto connection results in one place.
#include "../d1_lib.h"
#include "../d1_listener.h"
#include "../ssl_cert.h"
#include "../ssl_kex.h"
#include "../ssl_local.h"
#include "../ssl_methods.h"
#include "../ssl_session.h"
#include "../statem/statem_dtls.h"
#include "../statem/statem_local.h"
#include "recordmethod.h"

#include <kovrel/bio.h>
#include <kovrel/err.h>
#include <kovrel/params.h>

#include "internal/bridge.h"
#include "internal/err.h"
#include "internal/mem.h"

#include <cstring>

namespace {

namespace rec = kvrl::record;
using kvrl::ssl::connection_of;

constexpr size_t kMaxBatch = sizeof(SSL_RLAYER::records) / sizeof(SSL_RLAYER_RECORD);
constexpr int kMaxWarnAlerts = 5;
constexpr size_t kEarlySkipOverhead = 104;  // RFC 8446 section 5.2 allows 256; the record's own overhead

SSL *app_of(SSL_CONNECTION *s) { return s->user_object != nullptr ? s->user_object : &s->base; }

bool tls13_in_use(const SSL_CONNECTION *s) {
    const int v = s->base.method->version;
    return !kvrl::ssl::is_dtls(s) && v > TLS1_2_VERSION && v != TLS_ANY_VERSION;
}

bool first_handshake(const SSL_CONNECTION *s) {
    return s->tls_state.own_finished_value_len == 0 || s->tls_state.peer_finished_value_len == 0;
}

// ---- Callbacks handed to new instances (they run with the connection as
// their argument) ----

int cb_skip_early_data(void *arg) { return kvrl_statem_skip_early_data(static_cast<SSL_CONNECTION *>(arg)); }

void cb_msg_trace(int write, int version, int type, const void *buf, size_t len, void *arg) {
    SSL_CONNECTION *s = static_cast<SSL_CONNECTION *>(arg);
    if (s->msg_cb != nullptr) {
        kvrl::call_app(s->msg_cb, write, version, type, buf, len, app_of(s), s->msg_cb_arg);
    }
}

int cb_security(void *arg, int op, int bits, int nid, void *other) {
    return kvrl::ssl::ssl_run_security_callback(static_cast<SSL_CONNECTION *>(arg), op, bits, nid, other);
}

// A listener-made connection reads its peer's datagrams from the queue its
// listener fills, not from a BIO.
int cb_next_datagram(void *arg, const unsigned char **data, size_t *len, void **handle) {
    return dtls_listener_conn_next_datagram(static_cast<SSL_CONNECTION *>(arg), data, len, handle);
}

void cb_release_datagram(void *arg, void *handle) {
    dtls_listener_conn_release_datagram(static_cast<SSL_CONNECTION *>(arg), handle);
}

// A datagram that found no room to leave: a listener-made connection in
// blocking mode waits for room and has the send tried again; any other
// connection gives the retry back to its caller.
int cb_wait_datagram(void *arg) {
    SSL_CONNECTION *s = static_cast<SSL_CONNECTION *>(arg);
    return s->dtls_rx != nullptr && dtls1_should_block(&s->base) ? dtls1_wait_writable(s) : 0;
}

size_t cb_padding(void *arg, int type, size_t len) {
    SSL_CONNECTION *s = static_cast<SSL_CONNECTION *>(arg);
    return kvrl::call_app(s->record_front.record_padding_cb, app_of(s), type, len, s->record_front.record_padding_arg);
}

// Installs one direction's given keys (the test seam below).
int install_keys(SSL_CONNECTION *s, const SSL_NEW_KEYS *k) {
    if (ssl_set_new_record_layer(s, k->version, k->direction, k->level, k->secret, k->secret_len, k->key, k->sn_key,
                                 k->key_len, k->iv, k->iv_len, k->mac_key, k->mac_key_len, k->sn_cipher, k->cipher,
                                 k->tag_len, k->mac_type, k->mac_md, nullptr, k->kdf_md) == 0) {
        return 0;
    }
    SSL_RLAYER &rl = s->record_front;
    if (k->direction == rec::kWrite && rl.write_method->set_plain_alerts != nullptr) {
        rl.write_method->set_plain_alerts(rl.write_layer, k->allow_plain_alerts);
    }
    return 1;
}

// The fragment length agreed with the peer (RFC 6066 section 4), 0 when
// none was.
size_t agreed_fragment(const SSL_CONNECTION *s) {
    const unsigned code = s->session != nullptr ? s->session->tlsext_max_fragment_len_mode : 0;
    return code >= 1 && code <= 4 ? size_t(512) << (code - 1) : 0;
}

// The early-data maximum that applies to this connection now.
uint32_t early_data_maximum(const SSL_CONNECTION *s) {
    if (s->server == 0) {
        const SSL_SESSION *ss = s->early_data_session != nullptr ? s->early_data_session : s->session;
        return ss != nullptr ? ss->max_early_data : 0;
    }
    if (s->early_data_outcome == EARLY_OUTCOME_ACCEPTED && s->session != nullptr) {
        const uint32_t m = s->session->max_early_data;
        return m < s->recv_max_early_data ? m : s->recv_max_early_data;
    }
    return s->recv_max_early_data;
}

// Makes the version-flexible, unprotected instance of a direction.
int new_plain_layer(SSL_CONNECTION *s, int direction) {
    const int v = kvrl::ssl::is_dtls(s) ? rec::kDtlsAnyVersion : rec::kTlsAnyVersion;
    return ssl_set_new_record_layer(s, v, direction, rec::kLevelNone, nullptr, 0, nullptr, nullptr, 0, nullptr, 0,
                                    nullptr, 0, nullptr, nullptr, 0, 0, nullptr, nullptr, nullptr) != 0
               ? 1
               : 0;
}

int run_handshake(SSL_CONNECTION *s) {
    if (s->handshake_entry == nullptr) {
        return -1;
    }
    const int r = s->handshake_entry(&s->base);
    return r < 0 ? r : (r == 0 ? -1 : r);
}

void set_retry_read(SSL_CONNECTION *s) {
    s->io_wait_reason = SSL_READING;
    if (s->rbio != nullptr) {
        BIO_clear_flags(s->rbio, BIO_FLAGS_RWS | BIO_FLAGS_SHOULD_RETRY);
        BIO_set_flags(s->rbio, BIO_FLAGS_READ | BIO_FLAGS_SHOULD_RETRY);
    }
}

}  // namespace

void ssl_rlayer_init(SSL_RLAYER *rl, SSL_CONNECTION *s) { rl->conn = s; }

int ssl_rlayer_has_unprocessed_input(const SSL_RLAYER *rl) {
    return rl->read_layer != nullptr && rl->read_method->unprocessed_read_pending(rl->read_layer) != 0 ? 1 : 0;
}

int ssl_rlayer_has_processed_input(const SSL_RLAYER *rl) {
    if (rl->next_record < rl->record_count) {
        return 1;
    }
    return rl->read_layer != nullptr && rl->read_method != nullptr &&
                   rl->read_method->processed_read_pending != nullptr &&
                   rl->read_method->processed_read_pending(rl->read_layer) != 0
               ? 1
               : 0;
}

int ssl_rlayer_has_handshake_message(const SSL_RLAYER *rl) {
    if (rl->handshake_fragment_len < 4) {
        return 0;
    }
    size_t need = (size_t{rl->handshake_fragment[1]} << 16) | (size_t{rl->handshake_fragment[2]} << 8) |
                  size_t{rl->handshake_fragment[3]};
    for (size_t i = rl->next_record; i < rl->record_count && need != 0; ++i) {
        if (rl->records[i].type != rec::kHandshake) {
            break;
        }
        need -= rl->records[i].length < need ? rl->records[i].length : need;
    }
    return need == 0 ? 1 : 0;
}

int ssl_rlayer_has_pending_write(const SSL_RLAYER *rl) { return rl->pending_write_total != 0 ? 1 : 0; }

size_t ssl3_pending_app_data(const SSL *obj) {
    const SSL_CONNECTION *s = connection_of(obj);
    if (s == nullptr) {
        return 0;
    }
    const SSL_RLAYER &rl = s->record_front;
    // DTLS keeps application data that came ahead of the handshake's end.
    size_t n = kvrl::ssl::is_dtls(s) ? dtls_rlayer_buffered_app_data_length(const_cast<SSL_CONNECTION *>(s)) : 0;
    for (size_t i = rl.next_record; i < rl.record_count; ++i) {
        if (rl.records[i].type != rec::kApplicationData) {
            return n;
        }
        n += rl.records[i].length;
    }
    if (rl.read_layer != nullptr) {
        n += rl.read_method->app_data_pending(rl.read_layer);
    }
    return n;
}

int ssl_handle_rlayer_result_at(SSL_CONNECTION *s, int writing, int ret, const char *file, int line) {
    if (ret == rec::kRetry) {
        s->io_wait_reason = writing != 0 ? SSL_WRITING : SSL_READING;
        return -1;
    }
    s->io_wait_reason = SSL_NOTHING;
    switch (ret) {
    case rec::kEof:
        if (writing != 0) {
            kvrl_statem_fatal_error_at(s, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR, file, line, __func__);
            return -1;
        }
        if ((s->options & SSL_OPTION_IGNORE_UNEXPECTED_EOF) != 0) {
            s->shutdown |= SSL_SHUTDOWN_RECEIVED_FLAG;
            s->tls_state.warn_alert = AD_CLOSE_NOTIFY;
        } else {
            // RFC 8446 section 6.1: a close without close_notify is a
            // truncation the application must be told about.
            kvrl_statem_fatal_error_at(s, AD_DECODE_ERROR, SSL_R_UNEXPECTED_EOF_WHILE_READING, file, line, __func__);
        }
        return 0;
    case rec::kFatal: {
        const SSL_RLAYER &rl = s->record_front;
        const KVRL_RECORD_LAYER_METHOD *m = writing != 0 ? rl.write_method : rl.read_method;
        KVRL_RECORD_LAYER *layer = writing != 0 ? rl.write_layer : rl.read_layer;
        const int alert = m != nullptr && layer != nullptr ? m->get_alert_code(layer) : AD_INTERNAL_ERROR;
        if (alert == -1) {
            kvrl_statem_enter_error(s, AD_NONE);
        } else {
            kvrl_statem_fatal_error_at(s, alert, SSL_R_RECORD_LAYER_FAILURE, file, line, __func__);
        }
        return -1;
    }
    case rec::kNonFatal:
        return 0;
    default:
        return ret < 0 ? -1 : ret;
    }
}

int ssl_take_received_alert(SSL_CONNECTION *s, SSL_RLAYER_RECORD *rr, bool v13, bool warn_level_counts,
                            SSL_RECORD_CONSUMER consume) {
    SSL_RLAYER &rl = s->record_front;
    if (rr->length != 2) {
        kvrl_statem_fatal_error(s, AD_UNEXPECTED_MESSAGE, SSL_R_INVALID_ALERT);
        return -1;
    }
    const int level = rr->data[rr->offset];
    const int desc = rr->data[rr->offset + 1];
    if (s->msg_cb != nullptr) {
        kvrl::call_app(s->msg_cb, 0, s->version, static_cast<int>(rec::kAlert),
                       static_cast<const void *>(rr->data + rr->offset), static_cast<size_t>(2), app_of(s),
                       s->msg_cb_arg);
    }
    SSL_INFO_CB cb = s->info_cb != nullptr ? s->info_cb : s->base.ctx->info_cb;
    if (cb != nullptr) {
        kvrl::call_app(cb, static_cast<const SSL *>(app_of(s)), INFO_READ_ALERT, (level << 8) | desc);
    }
    const bool user_cancelled = v13 && desc == AD_USER_CANCELLED;
    if (((!v13 || warn_level_counts) && level == ALERT_LEVEL_WARNING) || user_cancelled) {
        s->tls_state.warn_alert = desc;
        if (consume(s, rr, 0) == 0) {
            return -1;
        }
        if (++rl.warn_alert_count == kMaxWarnAlerts) {
            kvrl_statem_fatal_error(s, AD_UNEXPECTED_MESSAGE, SSL_R_TOO_MANY_WARN_ALERTS);
            return -1;
        }
        if (user_cancelled) {
            return 1;
        }
    }
    if (desc == AD_CLOSE_NOTIFY && (v13 || level == ALERT_LEVEL_WARNING)) {
        s->shutdown |= SSL_SHUTDOWN_RECEIVED_FLAG;
        return 0;
    }
    if (level == ALERT_LEVEL_FATAL || v13) {
        s->io_wait_reason = SSL_NOTHING;
        s->tls_state.fatal_alert = desc;
        kvrl_err_raise(ERR_LIB_SSL, 1000 + desc, __FILE__, __LINE__, __func__, "SSL alert number %d", desc);
        kvrl_statem_enter_error(s, AD_NONE);
        s->shutdown |= SSL_SHUTDOWN_RECEIVED_FLAG;
        if (rr->length != 0) {
            consume(s, rr, 0);
        }
        if (s->session != nullptr && s->cache_context != nullptr) {
            SSL_CTX_evict_session(s->cache_context, s->session);
        }
        return 0;
    }
    // Only a warning reaches here: we asked to renegotiate and the peer
    // declined.
    if (desc == AD_NO_RENEGOTIATION) {
        kvrl_statem_fatal_error(s, AD_HANDSHAKE_FAILURE, SSL_R_NO_RENEGOTIATION);
        return -1;
    }
    if (level == ALERT_LEVEL_WARNING) {
        return 1;
    }
    kvrl_statem_fatal_error(s, AD_ILLEGAL_PARAMETER, SSL_R_UNKNOWN_ALERT_TYPE);
    return -1;
}

int ssl_consume_record(SSL_CONNECTION *s, SSL_RLAYER_RECORD *rr, size_t n) {
    SSL_RLAYER &rl = s->record_front;
    if (rr->rechandle != nullptr) {
        if (n == 0) {
            n = rr->length;
        }
        const int r = ssl_handle_rlayer_result(s, 0, rl.read_method->release_record(rl.read_layer, rr->rechandle, n));
        if (r <= 0) {
            return 0;
        }
        if (n == rr->length) {
            ++rl.next_record;
        }
    } else if (n == 0 || n == rr->length) {
        ++rl.next_record;
        n = rr->length;
        if (rr->owned_data != nullptr) {
            KVRL_CLEAR_FREE(rr->owned_data, size_t(rr->offset) + rr->length);
            rr->owned_data = nullptr;
            rr->data = nullptr;
        }
    }
    rr->length -= n;
    rr->offset = rr->length == 0 ? 0 : rr->offset + n;
    return 1;
}

int ssl_rlayer_clear(SSL_RLAYER *rl) {
    int ok = 1;
    SSL_CONNECTION *s = rl->conn;
    while (rl->next_record < rl->record_count) {
        if (ssl_consume_record(s, &rl->records[rl->next_record], 0) == 0) {
            ok = 0;
            ++rl->next_record;
        }
    }
    rl->handshake_fragment_len = 0;
    rl->written_so_far = 0;
    rl->pending_write_total = 0;
    rl->pending_write_type = 0;
    rl->pending_write_buf = nullptr;
    rl->warn_alert_count = 0;
    rl->record_count = 0;
    rl->next_record = 0;
    BIO_free(rl->read_next_bio);
    rl->read_next_bio = nullptr;
    if (rl->read_layer != nullptr && rl->read_method->free(rl->read_layer) == 0) {
        ok = 0;
    }
    if (rl->write_layer != nullptr && rl->write_method->free(rl->write_layer) == 0) {
        ok = 0;
    }
    rl->read_layer = nullptr;
    rl->write_layer = nullptr;
    rl->read_method = nullptr;
    rl->write_method = nullptr;
    // The DTLS epochs and the application records kept for after the
    // handshake belong to the instances just dropped: a reset connection
    // starts again at epoch 0 with nothing of the old peer's to read.
    if (rl->dtls != nullptr) {
        dtls_rlayer_state_clear(rl);
    }
    return ok;
}

int ssl_rlayer_reset(SSL_RLAYER *rl) {
    // The instances that follow have no version fixed: a connection reused
    // after a reset would otherwise be refused every version but the one
    // its last handshake fixed.
    SSL_CONNECTION *s = rl->conn;
    s->instance_version = 0;
    if (kvrl::ssl::is_dtls(s)) {
        dtls1_timer_reset_and_purge(s);
    }
    // Both instances exist from here on; BIOs set later reach them through
    // their set1_bio operation.
    const int cleared = ssl_rlayer_clear(rl);
    const int read = new_plain_layer(s, rec::kRead);
    const int write = new_plain_layer(s, rec::kWrite);
    return cleared & read & write;
}

int ssl_rlayer_set_protocol_version(SSL_CONNECTION *s, int version) {
    SSL_RLAYER &rl = s->record_front;
    if ((s->instance_version != 0 && s->instance_version != version) || rl.read_method == nullptr ||
        rl.write_method == nullptr) {
        return 0;
    }
    if (rl.read_method->set_protocol_version(rl.read_layer, version) == 0 ||
        rl.write_method->set_protocol_version(rl.write_layer, version) == 0) {
        return 0;
    }
    s->instance_version = version;
    return 1;
}

void ssl_set_custom_record_layer(SSL_CONNECTION *s, const KVRL_RECORD_LAYER_METHOD *meth, void *arg) {
    s->record_front.custom_method = meth;
    s->record_front.custom_arg = arg;
}

int ssl_set_new_record_layer(SSL_CONNECTION *s, int version, int direction, int level, const unsigned char *secret,
                             size_t secret_len, const unsigned char *key, const unsigned char *snkey, size_t key_len,
                             const unsigned char *iv, size_t iv_len, const unsigned char *mackey, size_t mackey_len,
                             const EVP_CIPHER *snciph, const EVP_CIPHER *ciph, size_t taglen, int mactype,
                             const EVP_MD *md, const void *comp, const EVP_MD *kdfdigest) {
    SSL_RLAYER &rl = s->record_front;
    const bool reading = direction == rec::kRead;
    const bool dtls = kvrl::ssl::is_dtls(s);
    // Records of the old epoch still unread: under DTLS the peer sent them
    // after its flight; under TLS the caller should have read them first.
    if (reading && rl.next_record != rl.record_count) {
        if (dtls) {
            kvrl_statem_fatal_error(s, AD_UNEXPECTED_MESSAGE, SSL_R_UNEXPECTED_MESSAGE);
        } else {
            kvrl_statem_fatal_error(s, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR);
        }
        return 0;
    }
    const KVRL_RECORD_LAYER_METHOD *current = reading ? rl.read_method : rl.write_method;
    const KVRL_RECORD_LAYER_METHOD *meth = rl.custom_method;
    if (meth == nullptr) {
        const KVRL_RECORD_LAYER_METHOD *own = dtls ? &kvrl_dtls_record_method : &kvrl_tls_record_method;
        meth = level == rec::kLevelNone ? own : current;
    }
    if (meth == nullptr) {
        KVRL_RAISE(ERR_LIB_SSL, ERR_R_INTERNAL_ERROR);
        return 0;
    }
    // The key derivation has moved the direction's epoch on already.
    const uint64_t epoch = dtls && level != rec::kLevelNone
                               ? dtls1_current_epoch(s, reading ? kvrl::ssl::cs_read : kvrl::ssl::cs_write)
                               : 0;

    // Options and settings (the record layer reads what it knows).
    uint64_t options = s->options;
    uint32_t mode = s->mode;
    size_t read_buf_len = rl.default_read_buf_len;
    int read_ahead = rl.read_ahead;
    size_t block_padding = rl.block_padding;
    size_t hs_padding = rl.hs_padding;
    KVRL_PARAM opts[5];
    size_t no = 0;
    opts[no++] = KVRL_PARAM_make_uint64("options", &options);
    opts[no++] = KVRL_PARAM_make_uint32("mode", &mode);
    if (reading) {
        opts[no++] = KVRL_PARAM_make_size_t("read_buffer_len", &read_buf_len);
        opts[no++] = KVRL_PARAM_make_int("read_ahead", &read_ahead);
    } else {
        opts[no++] = KVRL_PARAM_make_size_t("block_padding", &block_padding);
        opts[no++] = KVRL_PARAM_make_size_t("hs_padding", &hs_padding);
    }
    opts[no] = KVRL_PARAM_make_end();

    int use_etm = 1;
    int stream_mac = 1;
    int tlstree = 1;
    unsigned int max_frag = rec::kMaxPlaintext;
    uint32_t max_early = 0;
    KVRL_PARAM settings[6];
    size_t ns = 0;
    // The key block's change of cipher state marks each direction that
    // switches to encrypt-then-MAC.
    if ((s->tls_state.state_flags & (reading ? S3FLAG_ETM_READ : S3FLAG_ETM_WRITE)) != 0) {
        settings[ns++] = KVRL_PARAM_make_int("use_etm", &use_etm);
    }
    if ((s->mac_flags & (reading ? 1u : 2u)) != 0) {
        settings[ns++] = KVRL_PARAM_make_int("stream_mac", &stream_mac);
    }
    if ((s->mac_flags & (reading ? 4u : 8u)) != 0) {
        settings[ns++] = KVRL_PARAM_make_int("tlstree", &tlstree);
    }
    // A maximum fragment length the peer agreed to binds every later
    // instance, not only the ones current when it was agreed.
    if (reading) {
        const size_t agreed = agreed_fragment(s);
        if (agreed != 0) {
            max_frag = static_cast<unsigned int>(agreed);
        }
    } else {
        max_frag = kvrl::ssl::ssl_effective_max_fragment(s);
    }
    if (max_frag != rec::kMaxPlaintext && max_frag != 0) {
        settings[ns++] = KVRL_PARAM_make_uint("max_frag_len", &max_frag);
    }
    const bool early_applies =
        (s->server != 0 && reading && (level == rec::kLevelEarly || level == rec::kLevelHandshake)) ||
        (s->server == 0 && !reading && level == rec::kLevelEarly);
    if (early_applies) {
        max_early = early_data_maximum(s);
        if (max_early != 0) {
            settings[ns++] = KVRL_PARAM_make_uint32("max_early_data", &max_early);
        }
    }
    settings[ns] = KVRL_PARAM_make_end();

    // A DTLS epoch-0 write instance being replaced hands on its record
    // numbers: a new epoch-0 instance must not reuse one the peer has seen.
    if (dtls && !reading && rl.write_layer != nullptr && rl.write_method->get_epoch != nullptr) {
        uint64_t old_epoch = 1;
        rl.write_method->get_epoch(rl.write_layer, &old_epoch);
        if (old_epoch == 0 && (rl.write_method->get_sequence == nullptr ||
                               rl.write_method->get_sequence(rl.write_layer, &s->saved_write_sequence) == 0)) {
            kvrl_statem_fatal_error(s, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR);
            return 0;
        }
    }

    KVRL_RLCB_ENTRY fns[8];
    size_t nf = 0;
    fns[nf++] = {KVRL_RLCB_SKIP_EARLY_DATA, reinterpret_cast<void (*)(void)>(cb_skip_early_data)};
    if (s->msg_cb != nullptr) {
        fns[nf++] = {KVRL_RLCB_MSG_TRACE, reinterpret_cast<void (*)(void)>(cb_msg_trace)};
    }
    fns[nf++] = {KVRL_RLCB_SECURITY, reinterpret_cast<void (*)(void)>(cb_security)};
    if (rl.record_padding_cb != nullptr) {
        fns[nf++] = {KVRL_RLCB_PADDING, reinterpret_cast<void (*)(void)>(cb_padding)};
    }
    fns[nf++] = {KVRL_RLCB_NEXT_DATAGRAM, reinterpret_cast<void (*)(void)>(cb_next_datagram)};
    fns[nf++] = {KVRL_RLCB_RELEASE_DATAGRAM, reinterpret_cast<void (*)(void)>(cb_release_datagram)};
    fns[nf++] = {KVRL_RLCB_WAIT_DATAGRAM, reinterpret_cast<void (*)(void)>(cb_wait_datagram)};
    fns[nf] = {0, nullptr};
    const int use_dgram_cbs = dtls && reading && s->dtls_rx != nullptr ? 1 : 0;

    KVRL_RECORD_LAYER *layer = nullptr;
    for (;;) {
        BIO *prev = nullptr;
        BIO *next = nullptr;
        if (reading) {
            prev = rl.read_next_bio;
            // DTLS hands on whole datagrams.
            next = BIO_new(dtls ? BIO_s_datagram_mem() : BIO_s_mem());
            if (next == nullptr) {
                kvrl_statem_fatal_error(s, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR);
                return 0;
            }
            rl.read_next_bio = next;
        }
        const int r = meth->new_record_layer(
            s->base.ctx->libctx, s->base.ctx->propq, version, s->server, direction, level, epoch, secret, secret_len,
            snkey, key, key_len, iv, iv_len, mackey, mackey_len, snciph, ciph, taglen, mactype, md, comp, kdfdigest,
            prev, reading ? s->rbio : s->wbio, next, use_dgram_cbs, settings, opts, fns, s, rl.custom_arg, &layer);
        if (r == rec::kNonFatal && current != nullptr && current != meth) {
            // The bytes read ahead go to whichever instance is made: the
            // retry gets them, not the empty BIO of the refused attempt.
            if (reading) {
                BIO_free(next);
                rl.read_next_bio = prev;
            }
            meth = current;
            continue;
        }
        BIO_free(prev);
        if (r == rec::kSuccess) {
            break;
        }
        kvrl_statem_fatal_error(s, AD_INTERNAL_ERROR,
                                r == rec::kNonFatal ? SSL_R_NO_SUITABLE_RECORD_LAYER
                                : r == rec::kFatal  ? SSL_R_RECORD_LAYER_FAILURE
                                                    : ERR_R_INTERNAL_ERROR);
        return 0;
    }
    // A DTLS connection with a known peer (made by a listener, or given an
    // initial peer address) addresses every datagram of its new epochs to
    // that peer too: its write BIO may be a socket shared with others.
    const DTLS_CONN_STATE *dstate = dtls ? s->dtls_state : nullptr;
    if (dstate != nullptr && dstate->peer != nullptr && BIO_ADDR_family(dstate->peer) != 0 &&
        meth->set_peer_address != nullptr && meth->set_peer_address(layer, dstate->peer) == 0) {
        meth->free(layer);
        kvrl_statem_fatal_error(s, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR);
        return 0;
    }
    KVRL_RECORD_LAYER *old = reading ? rl.read_layer : rl.write_layer;
    const KVRL_RECORD_LAYER_METHOD *old_meth = current;
    // DTLS 1.3 keeps reading the previous epoch for its late records
    // (RFC 9147 section 4.2.1); the new instance owns the old one then.
    // Only an instance of the same method is handed over: another method's
    // retain operation would take a foreign instance for one of its own.
    const int method_version = s->base.method->version;
    const bool retain = dtls && reading && old_meth != nullptr && method_version != DTLS1_VERSION &&
                        method_version != DTLS1_2_VERSION && old_meth == meth && meth->retain_older_layer != nullptr;
    if (retain) {
        if (meth->retain_older_layer(layer, old) == 0) {
            meth->free(layer);
            rl.read_layer = nullptr;
            kvrl_statem_fatal_error(s, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR);
            return 0;
        }
    } else if (dtls && !reading && old != nullptr && dtls1_write_layer_in_use(s) != 0) {
        // A kept handshake message of the old epoch may be sent again: the
        // kept messages hold the old write layer, and the last of them to
        // go frees it.  Until a resend it needs no write buffer.
        if (old_meth->free_buffers != nullptr) {
            (void)old_meth->free_buffers(old);
        }
    } else if (old != nullptr && old_meth->free(old) == 0) {
        meth->free(layer);
        if (reading) {
            rl.read_layer = nullptr;
        } else {
            rl.write_layer = nullptr;
        }
        kvrl_statem_fatal_error(s, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR);
        return 0;
    }
    if (dtls && !reading && meth->get_epoch != nullptr) {
        uint64_t new_epoch = 1;
        meth->get_epoch(layer, &new_epoch);
        if (new_epoch == 0 &&
            (meth->set_sequence == nullptr || meth->set_sequence(layer, s->saved_write_sequence) == 0)) {
            meth->free(layer);
            rl.write_layer = nullptr;
            kvrl_statem_fatal_error(s, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR);
            return 0;
        }
    }
    if (reading) {
        rl.read_method = meth;
        rl.read_layer = layer;
    } else {
        rl.write_method = meth;
        rl.write_layer = layer;
    }
    if (first_handshake(s) && meth->set_first_handshake != nullptr) {
        meth->set_first_handshake(layer, 1);
    }
    if (s->max_pipelines != 0 && meth->set_max_pipelines != nullptr) {
        meth->set_max_pipelines(layer, s->max_pipelines);
    }
    return 1;
}

int kvrl_early_data_count_ok(SSL_CONNECTION *s, size_t length, size_t overhead, int send) {
    const uint32_t max = early_data_maximum(s);
    const int alert = send != 0 ? AD_INTERNAL_ERROR : AD_UNEXPECTED_MESSAGE;
    if (max == 0) {
        kvrl_statem_fatal_error(s, alert, SSL_R_TOO_MUCH_EARLY_DATA);
        return 0;
    }
    // Both sums in 64 bits: a 32-bit maximum plus overhead, or the count
    // plus a length, must not wrap into passing the check.
    const uint64_t limit = uint64_t(max) + uint64_t(overhead);
    const uint64_t total = uint64_t(s->early_data_count) + uint64_t(length);
    if (total > limit) {
        kvrl_statem_fatal_error(s, alert, SSL_R_TOO_MUCH_EARLY_DATA);
        return 0;
    }
    s->early_data_count = static_cast<uint32_t>(total);
    return 1;
}

int ssl3_write_bytes(SSL *obj, uint8_t type, const void *buf_, size_t len, size_t *written) {
    SSL_CONNECTION *s = obj != nullptr && obj->type == SSL_KIND_CONNECTION ? connection_of(obj) : nullptr;
    if (s == nullptr) {
        return -1;
    }
    const auto *buf = static_cast<const unsigned char *>(buf_);
    SSL_RLAYER &rl = s->record_front;
    s->io_wait_reason = SSL_NOTHING;
    size_t tot = rl.written_so_far;
    // An alert record that blocked is kept as the pending write, but it is
    // not the caller's: it goes out first (below), and the caller's write
    // is checked against its own bytes alone.
    const bool alert_pending = rl.pending_write_total != 0 && s->tls_state.alert_queue_state == 2 &&
                               rl.pending_write_buf == s->tls_state.queued_alert;
    const size_t pending = alert_pending ? 0 : rl.pending_write_total;
    if (len < tot || (pending != 0 && len < tot + pending)) {
        kvrl_statem_fatal_error(s, AD_INTERNAL_ERROR, SSL_R_BAD_LENGTH);
        return -1;
    }
    // A retry of a blocked write carries bytes counted by the call that
    // began it; counting them again would refuse early data within budget.
    // A blocked alert is no write of the caller's: the bytes are new.
    if (s->early_data_state == EARLY_PROGRESS_WRITING && tot == 0 && pending == 0 &&
        kvrl_early_data_count_ok(s, len, 0, 1) == 0) {
        return -1;
    }
    rl.written_so_far = 0;
    if (rl.pending_write_total == 0 && (s->key_update != -1 || s->extra_tickets_pending != 0)) {
        kvrl_statem_set_handshaking(s, 1);
    }
    if (s->handshake_machine.in_handshake != 0 && kvrl_statem_handshake_running(s) == 0 &&
        s->early_data_state != EARLY_PROGRESS_UNAUTH_WRITING) {
        const int r = run_handshake(s);
        if (r < 0) {
            return r;
        }
    }
    // A connection whose reset could not make its instances has none: a
    // failure, not a null dereference.
    if (rl.write_layer == nullptr) {
        kvrl_statem_fatal_error(s, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR);
        return -1;
    }
    if (alert_pending) {
        const int r = s->base.method->dispatch_alert(&s->base);
        if (r <= 0) {
            rl.written_so_far = tot;
            return r;
        }
        rl.pending_write_type = type;
        rl.pending_write_buf = buf;
    }
    if (rl.pending_write_total != 0) {
        if (len < rl.pending_write_total ||
            (rl.pending_write_buf != buf && (s->mode & SSL_MODE_MOVABLE_WRITE_BUFFER) == 0) ||
            rl.pending_write_type != type) {
            kvrl_statem_fatal_error(s, AD_INTERNAL_ERROR, SSL_R_BAD_WRITE_RETRY);
            return -1;
        }
        const int r = ssl_handle_rlayer_result(s, 1, rl.write_method->retry_write_records(rl.write_layer));
        if (r <= 0) {
            rl.written_so_far = tot;
            return r;
        }
        tot += rl.pending_write_total;
        rl.pending_write_total = 0;
    }
    if (tot == 0) {
        rl.pending_write_type = type;
        rl.pending_write_buf = buf;
    }
    if (tot == len) {
        *written = tot;
        return 1;
    }
    if (s->tls_state.alert_queue_state != 0) {
        const int r = s->base.method->dispatch_alert(&s->base);
        if (r <= 0) {
            rl.written_so_far = tot;
            return r;
        }
    }
    // An agreed fragment length below the split lowers the split with it.
    const size_t max = kvrl::ssl::ssl_effective_max_fragment(s);
    size_t split = kvrl::ssl::ssl_effective_split_fragment(s);
    if (max == 0 || split == 0 || split > max) {
        kvrl_statem_fatal_error(s, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR);
        return -1;
    }
    int version = s->version == TLS1_3_VERSION ? TLS1_2_VERSION : s->version;
    if (s->handshake_machine.hand_state == HS_CW_CLIENT_HELLO && s->renegotiate == 0 && (s->version >> 8) == 3 &&
        s->version > TLS1_VERSION && s->hrr_state == HRR_NOT_SEEN) {
        version = TLS1_VERSION;
    }
    for (;;) {
        const size_t n = len - tot;
        size_t count = rl.write_method->get_max_records(rl.write_layer, type, n, max, &split);
        if (s->max_pipelines != 0 && count > s->max_pipelines) {
            count = s->max_pipelines;
        }
        if (count > kMaxBatch) {
            count = kMaxBatch;
        }
        if (count == 0) {
            count = 1;
        }
        if (split > max) {
            kvrl_statem_fatal_error(s, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR);
            return -1;
        }
        TLS_WRITE_TEMPLATE tmpls[kMaxBatch];
        size_t attempt = 0;
        if (n / count >= split) {
            for (size_t i = 0; i < count; ++i) {
                tmpls[i] = TLS_WRITE_TEMPLATE{type, version, 0, 0, buf + tot + attempt, split};
                attempt += split;
            }
        } else {
            const size_t each = n / count;
            const size_t extra = n % count;
            for (size_t i = 0; i < count; ++i) {
                const size_t l = each + (i < extra ? 1 : 0);
                tmpls[i] = TLS_WRITE_TEMPLATE{type, version, 0, 0, buf + tot + attempt, l};
                attempt += l;
            }
        }
        rl.pending_write_total = attempt;
        const int r = ssl_handle_rlayer_result(s, 1, rl.write_method->write_records(rl.write_layer, tmpls, count));
        if (r <= 0) {
            rl.written_so_far = tot;
            return r;
        }
        if (attempt == n || (type == rec::kApplicationData && (s->mode & SSL_MODE_PARTIAL_WRITES) != 0)) {
            *written = tot + attempt;
            rl.pending_write_total = 0;
            return 1;
        }
        tot += attempt;
        rl.pending_write_total = 0;
    }
}

namespace {

// Fills the batch when it is used up; the mapped result (1 when records
// are held).
int fill_batch(SSL_CONNECTION *s) {
    SSL_RLAYER &rl = s->record_front;
    if (rl.next_record < rl.record_count) {
        return 1;
    }
    rl.next_record = 0;
    rl.record_count = 0;
    do {
        SSL_RLAYER_RECORD &r = rl.records[rl.record_count];
        r = SSL_RLAYER_RECORD{};
        int version = 0;
        size_t length = 0;
        const int code = rl.read_method->read_record(rl.read_layer, &r.rechandle, &version, &r.type, &r.data, &length,
                                                     &r.epoch, r.seq_num);
        const int m = ssl_handle_rlayer_result(s, 0, code);
        if (m <= 0) {
            return m;
        }
        r.version = version;
        r.length = static_cast<uint32_t>(length);
        r.offset = 0;
        ++rl.record_count;
    } while (rl.record_count < kMaxBatch && rl.read_method->processed_read_pending(rl.read_layer) != 0);
    return 1;
}

}  // namespace

int ssl3_read_bytes(SSL *obj, uint8_t type, uint8_t *recvd_type, unsigned char *buf, size_t len, int peek,
                    size_t *readbytes) {
    SSL_CONNECTION *s = obj != nullptr && obj->type == SSL_KIND_CONNECTION ? connection_of(obj) : nullptr;
    if (s == nullptr) {
        return -1;
    }
    SSL_RLAYER &rl = s->record_front;
    if ((type != 0 && type != rec::kHandshake && type != rec::kApplicationData) ||
        (peek != 0 && type != rec::kApplicationData)) {
        kvrl_statem_fatal_error(s, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR);
        return -1;
    }
    const bool tls13 = tls13_in_use(s);
    if (type == rec::kHandshake && rl.handshake_fragment_len > 0) {
        size_t n = 0;
        while (len > 0 && rl.handshake_fragment_len > 0) {
            *buf++ = rl.handshake_fragment[0];
            std::memmove(rl.handshake_fragment, rl.handshake_fragment + 1, --rl.handshake_fragment_len);
            --len;
            ++n;
        }
        if (recvd_type != nullptr) {
            *recvd_type = rec::kHandshake;
        }
        *readbytes = n;
        return 1;
    }
    if (kvrl_statem_handshake_running(s) == 0 && s->handshake_machine.in_handshake != 0) {
        const int r = run_handshake(s);
        if (r < 0) {
            return r;
        }
    }
    // As for writing: no instance after a failed reset is a failure.
    if (rl.read_layer == nullptr) {
        kvrl_statem_fatal_error(s, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR);
        return -1;
    }
    for (;;) {  // (start)
        s->io_wait_reason = SSL_NOTHING;
        const int filled = fill_batch(s);
        if (filled <= 0) {
            return filled;
        }
        SSL_RLAYER_RECORD *rr = &rl.records[rl.next_record];
        if (tls13 && rr->type != rec::kHandshake && rl.handshake_fragment_len > 0) {
            kvrl_statem_fatal_error(s, AD_UNEXPECTED_MESSAGE, SSL_R_MIXED_HANDSHAKE_AND_NON_HANDSHAKE_DATA);
            return -1;
        }
        if (rr->type != rec::kAlert && rr->length != 0) {
            rl.warn_alert_count = 0;
        }
        if (s->ccs_received != 0 && rr->type != rec::kHandshake) {
            kvrl_statem_fatal_error(s, AD_UNEXPECTED_MESSAGE, SSL_R_DATA_BETWEEN_CCS_AND_FINISHED);
            return -1;
        }
        if ((s->shutdown & SSL_SHUTDOWN_RECEIVED_FLAG) != 0) {
            // After the peer's close_notify everything is discarded.
            ssl_consume_record(s, rr, 0);
            s->io_wait_reason = SSL_NOTHING;
            return 0;
        }
        // The record of the asked type; a ChangeCipherSpec also answers a
        // handshake read below TLS 1.3 when the caller takes the type.
        if (rr->type == type ||
            (rr->type == rec::kChangeCipherSpec && type == rec::kHandshake && recvd_type != nullptr && !tls13)) {
            if (s->handshake_machine.in_handshake != 0 && type == rec::kApplicationData && first_handshake(s)) {
                kvrl_statem_fatal_error(s, AD_UNEXPECTED_MESSAGE, SSL_R_APP_DATA_IN_HANDSHAKE);
                return -1;
            }
            if (type == rec::kHandshake && rr->type == rec::kChangeCipherSpec && rl.handshake_fragment_len > 0) {
                kvrl_statem_fatal_error(s, AD_UNEXPECTED_MESSAGE, SSL_R_CCS_RECEIVED_EARLY);
                return -1;
            }
            if (recvd_type != nullptr) {
                *recvd_type = rr->type;
            }
            if (len == 0) {
                if (rr->length == 0) {
                    ssl_consume_record(s, rr, 0);
                }
                *readbytes = 0;
                return 0;
            }
            size_t n = 0;
            size_t at = rl.next_record;
            do {
                SSL_RLAYER_RECORD *cur = &rl.records[at];
                const size_t take = len - n < cur->length ? len - n : cur->length;
                if (take != 0) {
                    std::memcpy(buf + n, cur->data + cur->offset, take);
                }
                n += take;
                if (peek == 0) {
                    if (take == cur->length) {
                        if (ssl_consume_record(s, cur, 0) == 0) {
                            return -1;
                        }
                    } else if (take != 0 && ssl_consume_record(s, cur, take) == 0) {
                        return -1;
                    }
                    at = rl.next_record;
                } else {
                    // Consuming moves the batch's first record on: an empty
                    // record behind a peeked one waits for the read that
                    // takes the peeked bytes, or those bytes would be lost.
                    if (cur->length == 0 && at == rl.next_record) {
                        if (ssl_consume_record(s, cur, 0) == 0) {
                            return -1;
                        }
                        at = rl.next_record;
                    } else if (take == cur->length) {
                        ++at;
                    } else {
                        break;
                    }
                }
            } while (type == rec::kApplicationData && at < rl.record_count && n < len &&
                     rl.records[at].type == rec::kApplicationData);
            if (n == 0) {
                continue;  // only empty records
            }
            *readbytes = n;
            return 1;
        }
        if (s->base.method->version == TLS_ANY_VERSION && (s->server != 0 || rr->type != rec::kAlert)) {
            int minv = 0, maxv = 0;
            if (ssl_compute_enabled_version_range(s, &minv, &maxv, nullptr) != 0) {
                kvrl_statem_fatal_error(s, AD_HANDSHAKE_FAILURE, ERR_R_INTERNAL_ERROR);
                return -1;
            }
            s->version = minv;
            kvrl_statem_fatal_error(s, AD_UNEXPECTED_MESSAGE, SSL_R_UNEXPECTED_MESSAGE);
            return -1;
        }
        if (rr->type == rec::kAlert) {
            const int a = ssl_take_received_alert(s, rr, tls13, true, ssl_consume_record);
            if (a <= 0) {
                return a;
            }
            continue;
        }
        if ((s->shutdown & SSL_SHUTDOWN_SENT_FLAG) != 0) {
            if (rr->type != rec::kHandshake) {
                ssl_consume_record(s, rr, 0);
                kvrl_err_raise(ERR_LIB_SSL, SSL_R_APPLICATION_DATA_AFTER_CLOSE_NOTIFY, __FILE__, __LINE__, __func__,
                               nullptr);
                kvrl_statem_enter_error(s, AD_NONE);
                return -1;
            }
            if (!tls13) {
                ssl_consume_record(s, rr, 0);
                if ((s->mode & SSL_MODE_RETRY_TRANSPARENTLY) != 0) {
                    continue;
                }
                set_retry_read(s);
                return -1;
            }
        }
        // A header already taken waits for the handshake to read it; the
        // record behind it stays as it is.
        if (rr->type == rec::kHandshake && rl.handshake_fragment_len < 4) {
            const size_t want = 4 - rl.handshake_fragment_len;
            const size_t n = rr->length < want ? rr->length : want;
            std::memcpy(rl.handshake_fragment + rl.handshake_fragment_len, rr->data + rr->offset, n);
            rl.handshake_fragment_len += n;
            if (ssl_consume_record(s, rr, n == rr->length ? 0 : n) == 0) {
                return -1;
            }
            if (rl.handshake_fragment_len < 4) {
                continue;
            }
        }
        if (rr->type == rec::kChangeCipherSpec) {
            kvrl_statem_fatal_error(s, AD_UNEXPECTED_MESSAGE, SSL_R_CCS_RECEIVED_EARLY);
            return -1;
        }
        if (rl.handshake_fragment_len >= 4 && kvrl_statem_handshake_running(s) == 0) {
            const bool early = s->early_data_state == EARLY_PROGRESS_READING;
            kvrl_statem_set_handshaking(s, 1);
            const int r = run_handshake(s);
            if (r < 0) {
                return r;
            }
            if (early) {
                return -1;
            }
            if ((s->mode & SSL_MODE_RETRY_TRANSPARENTLY) != 0 || ssl_rlayer_has_unprocessed_input(&rl) != 0) {
                continue;
            }
            set_retry_read(s);
            return -1;
        }
        switch (rr->type) {
        case rec::kChangeCipherSpec:
        case rec::kAlert:
        case rec::kHandshake:
            kvrl_statem_fatal_error(s, AD_UNEXPECTED_MESSAGE, ERR_R_INTERNAL_ERROR);
            return -1;
        case rec::kApplicationData:
            if (kvrl_statem_app_data_allowed(s) != 0) {
                s->tls_state.app_read_state = 2;
                return -1;
            }
            if (kvrl_statem_skip_early_data(s) != 0) {
                if (kvrl_early_data_count_ok(s, rr->length, kEarlySkipOverhead, 0) == 0) {
                    return -1;
                }
                ssl_consume_record(s, rr, 0);
                continue;
            }
            [[fallthrough]];
        default:
            kvrl_statem_fatal_error(s, AD_UNEXPECTED_MESSAGE, SSL_R_UNEXPECTED_RECORD);
            return -1;
        }
    }
}

int kvrl_ssl_fake_handshake(SSL *obj, const SSL_NEW_KEYS *read_keys, const SSL_NEW_KEYS *write_keys) {
    SSL_CONNECTION *s = connection_of(obj);
    if (s == nullptr || read_keys == nullptr || write_keys == nullptr) {
        return 0;
    }
    // Under DTLS each direction's epoch moves on before its keys go in, as
    // the key derivations do it.
    const bool dtls = kvrl::ssl::is_dtls(s);
    if (dtls && dtls1_advance_epoch(s, kvrl::ssl::cs_read) == 0) {
        kvrl_statem_fatal_error(s, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR);
        return 0;
    }
    if (install_keys(s, read_keys) == 0) {
        return 0;
    }
    if (dtls && dtls1_advance_epoch(s, kvrl::ssl::cs_write) == 0) {
        kvrl_statem_fatal_error(s, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR);
        return 0;
    }
    if (install_keys(s, write_keys) == 0) {
        return 0;
    }
    if (ssl_rlayer_set_protocol_version(s, read_keys->version) == 0) {
        return 0;
    }
    // The fixed-version method a negotiation would have installed.
    const SSL_PROTOCOL_METHOD *(*getter)(void) = nullptr;
    switch (read_keys->version) {
    case TLS1_3_VERSION:
        getter = kvrl::ssl::tls13_generic_method;
        break;
    case TLS1_2_VERSION:
        getter = kvrl::ssl::tls12_generic_method;
        break;
    case 0x0302:
        getter = kvrl::ssl::tls11_generic_method;
        break;
    case TLS1_VERSION:
        getter = kvrl::ssl::tls10_generic_method;
        break;
    case DTLS1_2_VERSION:
        getter = kvrl::ssl::dtls12_generic_method;
        break;
    case DTLS1_3_VERSION:
        getter = kvrl::ssl::dtls13_generic_method;
        break;
    default:
        return 0;
    }
    s->base.method = getter();
    s->version = read_keys->version;
    // Both Finished messages as a real handshake leaves them.
    s->tls_state.own_finished_value_len = 12;
    s->tls_state.peer_finished_value_len = 12;
    s->handshake_machine.hand_state = HS_OK;
    s->handshake_machine.flow = MSG_FLOW_DONE;
    kvrl_statem_set_handshaking(s, 0);
    return 1;
}
