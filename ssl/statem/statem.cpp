// The handshake state machine: the single fatal-error funnel, the state
// record's small operations and the table of states with their texts.
#include "statem_local.h"

#include <kovrel/err.h>

#include "internal/err.h"
#include "../record/recordmethod.h"

#include <cstdarg>
#include <cstdio>
#include <iterator>

namespace {

// One row per handshake state, by number: the short code and the long text
// the state queries report.
struct StateRow {
    SSL_HANDSHAKE_STATE state;
    const char *code;
    const char *text;
};

constexpr StateRow kStates[] = {
    {HS_BEFORE, "PINIT", "before SSL initialization"},
    {HS_OK, "SSLOK", "SSL negotiation finished successfully"},
    {HS_CR_HELLO_VERIFY_REQUEST, "DRCHV", "DTLS1 read hello verify request"},
    {HS_CR_SERVER_HELLO, "TRSH", "SSLv3/TLS read server hello"},
    {HS_CR_CERT, "TRSC", "SSLv3/TLS read server certificate"},
    {HS_CR_COMP_CERT, "TRSCC", "TLSv1.3 read server compressed certificate"},
    {HS_CR_CERT_STATUS, "TRCS", "SSLv3/TLS read certificate status"},
    {HS_CR_KEY_EXCH, "TRSKE", "SSLv3/TLS read server key exchange"},
    {HS_CR_CERT_REQ, "TRCR", "SSLv3/TLS read server certificate request"},
    {HS_CR_SERVER_DONE, "TRSD", "SSLv3/TLS read server done"},
    {HS_CR_SESSION_TICKET, "TRST", "SSLv3/TLS read server session ticket"},
    {HS_CR_CHANGE, "TRCCS", "SSLv3/TLS read change cipher spec"},
    {HS_CR_FINISHED, "TRFIN", "SSLv3/TLS read finished"},
    {HS_CW_CLIENT_HELLO, "TWCH", "SSLv3/TLS write client hello"},
    {HS_CW_CERT, "TWCC", "SSLv3/TLS write client certificate"},
    {HS_CW_COMP_CERT, "TWCCC", "TLSv1.3 write client compressed certificate"},
    {HS_CW_KEY_EXCH, "TWCKE", "SSLv3/TLS write client key exchange"},
    {HS_CW_CERT_VERIFY, "TWCV", "SSLv3/TLS write certificate verify"},
    {HS_CW_CHANGE, "TWCCS", "SSLv3/TLS write change cipher spec"},
    {HS_CW_NEXT_PROTO, "TWNP", "SSLv3/TLS write next proto"},
    {HS_CW_FINISHED, "TWFIN", "SSLv3/TLS write finished"},
    {HS_SW_HELLO_REQ, "TWHR", "SSLv3/TLS write hello request"},
    {HS_SR_CLIENT_HELLO, "TRCH", "SSLv3/TLS read client hello"},
    {HS_SW_HELLO_VERIFY_REQUEST, "DWCHV", "DTLS1 write hello verify request"},
    {HS_SW_SERVER_HELLO, "TWSH", "SSLv3/TLS write server hello"},
    {HS_SW_CERT, "TWSC", "SSLv3/TLS write certificate"},
    {HS_SW_COMP_CERT, "TWSCC", "TLSv1.3 write server compressed certificate"},
    {HS_SW_KEY_EXCH, "TWSKE", "SSLv3/TLS write key exchange"},
    {HS_SW_CERT_REQ, "TWCR", "SSLv3/TLS write certificate request"},
    {HS_SW_SERVER_DONE, "TWSD", "SSLv3/TLS write server done"},
    {HS_SR_CERT, "TRCC", "SSLv3/TLS read client certificate"},
    {HS_SR_COMP_CERT, "TRCCC", "TLSv1.3 read client compressed certificate"},
    {HS_SR_KEY_EXCH, "TRCKE", "SSLv3/TLS read client key exchange"},
    {HS_SR_CERT_VERIFY, "TRCV", "SSLv3/TLS read certificate verify"},
    {HS_SR_NEXT_PROTO, "TRNP", "SSLv3/TLS read next proto"},
    {HS_SR_CHANGE, "TRCCS", "SSLv3/TLS read change cipher spec"},
    {HS_SR_FINISHED, "TRFIN", "SSLv3/TLS read finished"},
    {HS_SW_SESSION_TICKET, "TWST", "SSLv3/TLS write session ticket"},
    {HS_SW_CERT_STATUS, "TWCS", "SSLv3/TLS write certificate status"},
    {HS_SW_CHANGE, "TWCCS", "SSLv3/TLS write change cipher spec"},
    {HS_SW_FINISHED, "TWFIN", "SSLv3/TLS write finished"},
    {HS_SW_ENCRYPTED_EXTENSIONS, "TWEE", "TLSv1.3 write encrypted extensions"},
    {HS_CR_ENCRYPTED_EXTENSIONS, "TREE", "TLSv1.3 read encrypted extensions"},
    {HS_CR_CERT_VERIFY, "TRSCV", "TLSv1.3 read server certificate verify"},
    {HS_SW_CERT_VERIFY, "TWSCV", "TLSv1.3 write server certificate verify"},
    {HS_CR_HELLO_REQ, "TRHR", "SSLv3/TLS read hello request"},
    {HS_SW_KEY_UPDATE, "TWSKU", "TLSv1.3 write server key update"},
    {HS_CW_KEY_UPDATE, "TWCKU", "TLSv1.3 write client key update"},
    {HS_SR_KEY_UPDATE, "TRCKU", "TLSv1.3 read client key update"},
    {HS_CR_KEY_UPDATE, "TRSKU", "TLSv1.3 read server key update"},
    {HS_EARLY_DATA, "TED", "TLSv1.3 early data"},
    {HS_PENDING_EARLY_DATA_END, "TPEDE", "TLSv1.3 pending early data end"},
    {HS_CW_END_OF_EARLY_DATA, "TWEOED", "TLSv1.3 write end of early data"},
    {HS_SR_END_OF_EARLY_DATA, "TWEOED", "TLSv1.3 read end of early data"},
    {HS_CR_ACK, "TRCACK", "DTLSv1.3 read client ack"},
    {HS_CW_ACK, "TWCACK", "DTLSv1.3 write client ack"},
    {HS_SR_ACK, "TRSACK", "DTLSv1.3 read server ack"},
    {HS_SW_ACK, "TWSACK", "DTLSv1.3 write server ack"},
};
static_assert(std::size(kStates) == HS_STATE_COUNT);

constexpr bool rows_in_order() {
    for (size_t i = 0; i < std::size(kStates); ++i) {
        if (static_cast<size_t>(kStates[i].state) != i) {
            return false;
        }
    }
    return true;
}
static_assert(rows_in_order(), "the state table is indexed by state number");

const StateRow *state_row(int32_t state) {
    if (state < 0 || state >= HS_STATE_COUNT) {
        return nullptr;
    }
    return &kStates[state];
}

}  // namespace

const char *kvrl_statem_state_code(int32_t state) {
    const StateRow *r = state_row(state);
    return r != nullptr ? r->code : "UNKWN";
}

const char *kvrl_statem_state_text(int32_t state) {
    const StateRow *r = state_row(state);
    return r != nullptr ? r->text : "unknown state";
}

void kvrl_statem_fatal_error_at(SSL_CONNECTION *s, int alert, int reason, const char *file, int line,
                                const char *func) {
    kvrl_err_raise(ERR_LIB_SSL, reason, file, line, func, nullptr);
    kvrl_statem_enter_error(s, alert);
}

void kvrl_statem_fatal_error_at(SSL_CONNECTION *s, int alert, int reason, const char *file, int line, const char *func,
                                const char *fmt, ...) {
    if (fmt == nullptr) {
        kvrl_statem_fatal_error_at(s, alert, reason, file, line, func);
        return;
    }
    // The error record takes a finished text: format here, then hand it on
    // as a plain string.
    char text[256];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    kvrl_err_raise(ERR_LIB_SSL, reason, file, line, func, "%s", text);
    kvrl_statem_enter_error(s, alert);
}

void kvrl_statem_enter_error(SSL_CONNECTION *s, int alert) {
    SSL_STATEM &st = s->statem;
    // The first report wins: later failures of the same handshake only
    // return their error value.
    if (st.in_handshake != 0 && st.flow == MSG_FLOW_FAILED) {
        return;
    }
    kvrl_statem_set_handshaking(s, 1);
    st.flow = MSG_FLOW_FAILED;
    s->kex.fatal_alert = alert;
    if (alert != -1 && s->record_front.wrl != nullptr) {
        ssl3_emit_alert(s, ALERT_LEVEL_FATAL, alert);
    }
}

int kvrl_statem_in_error(const SSL_CONNECTION *s) { return s->statem.flow == MSG_FLOW_FAILED ? 1 : 0; }

void kvrl_statem_set_handshaking(SSL_CONNECTION *s, int flag) {
    s->statem.in_handshake = flag;
    const KVRL_RECORD_LAYER_METHOD *m = s->record_front.rrlmethod;
    if (m != nullptr && m->set_in_handshake != nullptr && s->record_front.rrl != nullptr) {
        m->set_in_handshake(s->record_front.rrl, flag);
    }
}

void kvrl_statem_reset(SSL_CONNECTION *s) {
    SSL_STATEM &st = s->statem;
    st.deferred_write_state = HS_BEFORE;
    st.flow = MSG_FLOW_UNSET;
    st.hand_state = HS_BEFORE;
    kvrl_statem_set_handshaking(s, 1);
    st.cert_verify_skipped = 0;
    st.bits &= ~STATEM_BIT_ACK_DUE;
    st.spare = 0;
}

void kvrl_statem_request_renegotiation(SSL_CONNECTION *s) {
    kvrl_statem_set_handshaking(s, 1);
    s->statem.request_state = HS_SW_HELLO_REQ;
}

void kvrl_statem_set_hello_verify_done(SSL_CONNECTION *s) {
    s->statem.flow = MSG_FLOW_UNSET;
    kvrl_statem_set_handshaking(s, 1);
    // The state queries report the ClientHello state until the driver runs.
    s->statem.hand_state = HS_SR_CLIENT_HELLO;
    s->statem.spare = 0;
}

int kvrl_statem_has_failed(const SSL_CONNECTION *s) { return kvrl_statem_in_error(s); }

int kvrl_statem_handshake_running(const SSL_CONNECTION *s) { return s->statem.running; }

void kvrl_statem_set_in_handshake(SSL_CONNECTION *s, int flag) {
    if (flag != 0) {
        ++s->statem.running;
    } else {
        --s->statem.running;
    }
}

SSL_HANDSHAKE_STATE kvrl_statem_get_hand_state(const SSL_CONNECTION *s) {
    return s != nullptr ? s->statem.hand_state : HS_BEFORE;
}

bool kvrl_statem_is_tls13(const SSL_CONNECTION *s) { return kvrl::ssl::is_tls13(s); }

bool kvrl_statem_first_handshake(const SSL_CONNECTION *s) {
    return s->tls_state.own_finished_len == 0 || s->tls_state.peer_finished_len == 0;
}
