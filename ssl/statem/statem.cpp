// The handshake state machine: the single fatal-error funnel, the state
// record's small operations and the table of states with their texts.
// The source name the errors raised here carry (one name for all the
// files of a part of the handshake).
#define KVRL_SOURCE_FILE "ssl/statem/statem"

#include "statem_local.h"

#include "statem_dtls.h"

#include <kovrel/err.h>

#include "../d1_listener.h"
#include "../record/recordmethod.h"
#include "../ssl_cert.h"

#include <kovrel/buffer.h>

#include "internal/bridge.h"
#include "internal/buffer.h"
#include "internal/err.h"
#include "internal/platform.h"

#include <cstdarg>
#include <cstdio>
#include <iterator>

namespace {

// One row per handshake state, by number: the short code and the long text
// the state queries report.
struct StateRow {
    // The state's number, which must equal the row's position in the table because lookups index
    // by it.
    SSL_HANDSHAKE_STATE state;
    // Short code for logs. Codes are not unique: TRFIN stands for both HS_CR_FINISHED and
    // HS_SR_FINISHED, so a code alone does not identify a state.
    const char *code;
    const char *text;
};

// Rows must follow the numbering of SSL_HANDSHAKE_STATE without gaps. A state added to the enum
// needs its row at the same position, or the assertions below stop the build.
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
// Catches a state without a row, or a row too many, at compile time. state_row relies on it, since
// it checks its index against HS_STATE_COUNT and not against the table's size.
static_assert(std::size(kStates) == HS_STATE_COUNT);

// Compares each row's state with its index. The count alone would not notice two swapped rows,
// which would make the queries report the wrong texts.
constexpr bool rows_in_order() {
    for (size_t i = 0; i < std::size(kStates); ++i) {
        if (static_cast<size_t>(kStates[i].state) != i) {
            return false;
        }
    }
    return true;
}
static_assert(rows_in_order(), "the state table is indexed by state number");

// Turns a state number into its row, or nullptr for a number outside 0 to HS_STATE_COUNT - 1. The
// parameter is a plain integer, so callers may pass values that are no state at all; the two
// queries below then answer with a fixed text.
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

// The parentheses around the name keep a function-like macro of the same name from expanding here.
// The reason is recorded before the machine is failed, so the error is queued even when an earlier
// failure makes kvrl_statem_enter_error return at once.
void(kvrl_statem_fatal_error)(SSL_CONNECTION *s, int alert, int reason) {
    ERR_record_reason(ERR_LIB_SSL, reason, nullptr);
    kvrl_statem_enter_error(s, alert);
}

// Same as the overload above, with a formatted detail text added to the error. The argument list
// is finished before the alert is sent.
void(kvrl_statem_fatal_error)(SSL_CONNECTION *s, int alert, int reason, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    ERR_record_reason_va(ERR_LIB_SSL, reason, fmt, ap);
    va_end(ap);
    kvrl_statem_enter_error(s, alert);
}

// Moves the machine to MSG_FLOW_FAILED and sends the fatal alert at most once per failure. It
// records no error itself; the kvrl_statem_fatal_error functions do that before they call it.
void kvrl_statem_enter_error(SSL_CONNECTION *s, int alert) {
    SSL_STATEM &st = s->handshake_machine;
    // The first report wins: later failures of the same handshake only
    // return their error value.
    if (st.in_handshake != 0 && st.flow == MSG_FLOW_FAILED) {
        return;
    }
    // The handshake flag is raised together with the failed flow because the test above and
    // check_fatal look for both. With the flow alone, a second failure would send a second alert.
    kvrl_statem_set_handshaking(s, 1);
    st.flow = MSG_FLOW_FAILED;
    s->kex.fatal_alert = alert;
    // An alert of -1 means that nothing is sent to the peer. Without a write layer there is
    // nothing to carry an alert, so the failure stays local, but fatal_alert still keeps the
    // value.
    if (alert != -1 && s->record_front.write_layer != nullptr) {
        ssl3_emit_alert(s, ALERT_LEVEL_FATAL, alert);
    }
}

// Sets the handshake flag and passes it on to the read record layer, so that both hold the same
// value. Writing in_handshake directly would leave the record layer with the old one. A missing
// method table, hook or read layer just skips the second step.
void kvrl_statem_set_handshaking(SSL_CONNECTION *s, int flag) {
    s->handshake_machine.in_handshake = flag;
    const KVRL_RECORD_LAYER_METHOD *m = s->record_front.read_method;
    if (m != nullptr && m->set_in_handshake != nullptr && s->record_front.read_layer != nullptr) {
        m->set_in_handshake(s->record_front.read_layer, flag);
    }
}

// Puts the machine back to its starting point: MSG_FLOW_UNSET with HS_BEFORE is the pair that
// run_machine and SSL_is_before_handshake take as "nothing started". The running counter is left
// alone, because a reset can happen inside run_machine through SSL_clear while state_machine still
// has to decrement it.
void kvrl_statem_reset(SSL_CONNECTION *s) {
    SSL_STATEM &st = s->handshake_machine;
    st.deferred_write_state = HS_BEFORE;
    st.flow = MSG_FLOW_UNSET;
    st.hand_state = HS_BEFORE;
    kvrl_statem_set_handshaking(s, 1);
    st.cert_verify_skipped = 0;
    st.bits &= ~STATEM_BIT_ACK_DUE;
    st.spare = 0;
}

// Only marks the request; the exchange starts at the next run of the driver. Raising the flag
// matters, since run_machine calls SSL_clear on a connection whose flag is 0. The request state
// survives until then as long as the flow is not MSG_FLOW_UNSET, where run_machine resets it.
void kvrl_statem_request_renegotiation(SSL_CONNECTION *s) {
    kvrl_statem_set_handshaking(s, 1);
    s->handshake_machine.request_state = HS_SW_HELLO_REQ;
}

// Prepares a server connection to start its handshake after the hello verify exchange. With the
// flag at 1 and a hand state other than HS_BEFORE, run_machine does not call SSL_clear, so what
// the connection already holds is kept. Because the flow is unset, run_machine then puts the hand
// state back to HS_BEFORE and does the normal setup.
void kvrl_statem_set_hello_verify_done(SSL_CONNECTION *s) {
    s->handshake_machine.flow = MSG_FLOW_UNSET;
    kvrl_statem_set_handshaking(s, 1);
    // The state queries report the ClientHello state until the driver runs.
    s->handshake_machine.hand_state = HS_SR_CLIENT_HELLO;
    s->handshake_machine.spare = 0;
}

int kvrl_statem_has_failed(const SSL_CONNECTION *s) { return s->handshake_machine.flow == MSG_FLOW_FAILED ? 1 : 0; }

int kvrl_statem_handshake_running(const SSL_CONNECTION *s) { return s->handshake_machine.running; }

// A counter and not a flag, so nested use works: each nonzero call needs a matching zero call.
// state_machine counts its own runs in the same field.
void kvrl_statem_set_in_handshake(SSL_CONNECTION *s, int flag) {
    if (flag != 0) {
        ++s->handshake_machine.running;
    } else {
        --s->handshake_machine.running;
    }
}

SSL_HANDSHAKE_STATE kvrl_statem_get_hand_state(const SSL_CONNECTION *s) {
    return s != nullptr ? s->handshake_machine.hand_state : HS_BEFORE;
}

bool kvrl_statem_is_tls13(const SSL_CONNECTION *s) { return kvrl::ssl::is_tls13(s); }

// True until both Finished values have been stored, so it stays true through the whole first
// handshake and turns false for a renegotiation or a post-handshake exchange.
bool kvrl_statem_first_handshake(const SSL_CONNECTION *s) {
    return s->tls_state.own_finished_value_len == 0 || s->tls_state.peer_finished_value_len == 0;
}

// ---- The driver ----

namespace {

using kvrl::ssl::connection_of;

// The two roles.  Their functions come with the client and server
// handshakes; the driver only calls them.
constexpr SSL_STATEM_ROLE kClientRole = {
    kvrl_statem_client_read_transition,      kvrl_statem_client_process_message,  kvrl_statem_client_max_message_size,
    kvrl_statem_client_post_process_message, kvrl_statem_client_write_transition, kvrl_statem_client_pre_work,
    kvrl_statem_client_construct_message,    kvrl_statem_client_post_work,        kvrl_statem_client_use_timer,
};
constexpr SSL_STATEM_ROLE kServerRole = {
    kvrl_statem_server_read_transition,      kvrl_statem_server_process_message,  kvrl_statem_server_max_message_size,
    kvrl_statem_server_post_process_message, kvrl_statem_server_write_transition, kvrl_statem_server_pre_work,
    kvrl_statem_server_construct_message,    kvrl_statem_server_post_work,        kvrl_statem_server_use_timer,
};

// Needs both tests, because is_tls13 alone does not tell a datagram connection from a stream one.
bool is_dtls13(const SSL_CONNECTION *s) { return kvrl::ssl::is_dtls(s) && kvrl::ssl::is_tls13(s); }

// A callback set on the connection takes precedence over the one of its context.
SSL_INFO_CB info_callback(const SSL_CONNECTION *s) { return s->info_cb != nullptr ? s->info_cb : s->base.ctx->info_cb; }

// The application gets the object it knows: user_object when one is set, otherwise the
// connection's own base. A null callback is allowed, so callers need not test for it.
void call_info(const SSL_CONNECTION *s, SSL_INFO_CB cb, int where, int value) {
    if (cb != nullptr) {
        const SSL *app = s->user_object != nullptr ? s->user_object : &s->base;
        kvrl::call_app(cb, app, where, value);
    }
}

int loop_value(const SSL_CONNECTION *s) { return s->server != 0 ? INFO_ACCEPT_LOOP : INFO_CONNECT_LOOP; }

// The driver's raises carry the name of the part of the driver they
// belong to (the entry "state_machine", "read_state_machine" or
// "write_state_machine"), also from the helpers each part uses.
constexpr const char *kEntry = "state_machine";
// Passed to check_fatal and DRIVER_FATAL in place of the name of the C++ function that raises.
constexpr const char *kReadHalf = "read_state_machine";
constexpr const char *kWriteHalf = "write_state_machine";
// A macro, so that __LINE__ is the line of the raise and not that of a helper. It ends in
// kvrl_statem_fatal_error_at, with the driver part's name given by the caller.
#define DRIVER_FATAL(in, s, alert, reason) \
    kvrl_statem_fatal_error_at((s), (alert), (reason), KVRL_SOURCE_FILE, __LINE__, (in))

// A role function failed: make sure the failure was reported once.
void check_fatal(SSL_CONNECTION *s, const char *in) {
    // Same test as in kvrl_statem_enter_error. If the role function already failed the machine,
    // nothing is added; if it returned an error without a report, SSL_R_MISSING_FATAL is raised
    // here, so the connection cannot go on as if the handshake were only blocked.
    if (!(s->handshake_machine.in_handshake != 0 && s->handshake_machine.flow == MSG_FLOW_FAILED)) {
        DRIVER_FATAL(in, s, AD_INTERNAL_ERROR, SSL_R_MISSING_FATAL);
    }
}

// The read half: SUB_RESULT_FINISHED turns to writing, END_HANDSHAKE ends
// the handshake from here (DTLS 1.3), ERROR is a failure or a block.
STATEM_SUB_RESULT read_state_machine(SSL_CONNECTION *s) {
    // The position is kept in the machine record (read_step and read_work) and not in locals, so a
    // call that blocks can return and the next one resumes at the same step. The usual path is
    // header, body, optional post-processing, then the next header.
    SSL_STATEM &st = s->handshake_machine;
    const SSL_STATEM_ROLE *role = kvrl_statem_role(s);
    const SSL_INFO_CB cb = info_callback(s);
    const bool dtls = kvrl::ssl::is_dtls(s);
    // start_handshake sets read_first_init for a first handshake only. It is used up here, and
    // first_packet stays 1 until the first message body has been taken.
    if (st.read_first_init != 0) {
        s->first_packet = 1;
        st.read_first_init = 0;
    }
    for (;;) {
        switch (st.read_step) {
        case READ_STEP_HEADER: {
            // In the two ack states of DTLS 1.3 the role's transition runs once with MT_NONE
            // before a message is fetched. This condition is tested again at each entry to the
            // header step.
            if (is_dtls13(s) && (st.hand_state == HS_CR_ACK || st.hand_state == HS_SR_ACK) &&
                role->read_transition(s, MT_NONE) == 0) {
                return SUB_RESULT_ERROR;
            }
            int mt = 0;
            const int got = dtls ? dtls_get_message(s, &mt) : tls_get_message_header(s, &mt);
            if (got == 0) {
                // No message is available, but an ack is still owed. Reporting the half as
                // finished turns the driver to writing, where the ack can go out; an error here
                // would make the caller wait for input first.
                if ((st.bits & STATEM_BIT_ACK_DUE) != 0) {
                    return SUB_RESULT_FINISHED;
                }
                if (is_dtls13(s) && st.hand_state == HS_OK && st.flow != MSG_FLOW_FAILED) {
                    // The final flight was acknowledged.
                    if (ssl_remove_wbio_buffer(s) == 0) {
                        kvrl_statem_fatal_error(s, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR);
                        return SUB_RESULT_ERROR;
                    }
                    // Done only after the write buffer is removed, so a failure there is still
                    // reported as a handshake failure. run_machine then sets MSG_FLOW_DONE and
                    // returns 1.
                    kvrl_statem_set_handshaking(s, 0);
                    return SUB_RESULT_END_HANDSHAKE;
                }
                // Covers a block as well as a failure that is already reported. read_step is still
                // READ_STEP_HEADER, so the next call asks for the header again.
                return SUB_RESULT_ERROR;
            }
            call_info(s, cb, loop_value(s), 1);
            // The transition decides whether this message type may arrive in the current state. It
            // comes before the size check, so max_message_size is asked when the machine has
            // already accepted the type.
            if (role->read_transition(s, mt) == 0) {
                return SUB_RESULT_ERROR;
            }
            // Refused before any of the body is read or buffered.
            if (s->received_message_size > role->max_message_size(s)) {
                kvrl_statem_fatal_error(s, AD_ILLEGAL_PARAMETER, SSL_R_EXCESSIVE_MESSAGE_SIZE);
                return SUB_RESULT_ERROR;
            }
            // From here a block resumes at the body. The header is not read again and the
            // transition does not run twice for one message.
            st.read_step = READ_STEP_BODY;
            break;
        }
        case READ_STEP_BODY: {
            size_t len = 0;
            if ((dtls ? dtls_take_message_body(s, &len) : tls_get_message_body(s, &len)) == 0) {
                return SUB_RESULT_ERROR;
            }
            s->first_packet = 0;
            // The body may start behind the buffer's first byte, so its offset is worked out and
            // the range checked before a reader is laid over it.
            const auto *body = static_cast<const unsigned char *>(s->message_body);
            const auto *start = reinterpret_cast<const unsigned char *>(s->message_buffer->data);
            const size_t offset = static_cast<size_t>(body - start);
            // The length is compared with the space left after the offset and not added to it, so
            // the sum cannot wrap. With a capacity of 1000 and an offset of 12, a length of 988
            // passes and 989 is refused. The offset test must come first, or the subtraction could
            // underflow.
            if (body < start || offset > s->message_buffer->capacity || len > s->message_buffer->capacity - offset ||
                (body == nullptr && len != 0)) {
                kvrl_statem_fatal_error(s, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR);
                return SUB_RESULT_ERROR;
            }
            kvrl::PacketReader pkt(body, len);
            const STATEM_MSG_RESULT r = role->process_message(s, pkt.raw());
            // Reset for every result, before the switch, so the next header starts counting from
            // zero.
            s->message_bytes = 0;
            switch (r) {
            case MSG_RESULT_FINISHED_READING:
                // DTLS has per-flight work to close before the driver starts to write its answer.
                // The same call guards the finished results of the post-processing step.
                if (dtls && dtls1_handshake_flight_done(s) == 0) {
                    check_fatal(s, kReadHalf);
                    return SUB_RESULT_ERROR;
                }
                return SUB_RESULT_FINISHED;
            // The message needs a second stage that may block. WORK_RESULT_MORE_A is the first
            // stage handed to post_process_message.
            case MSG_RESULT_CONTINUE_PROCESSING:
                st.read_step = READ_STEP_POST_PROCESS;
                st.read_work = WORK_RESULT_MORE_A;
                break;
            case MSG_RESULT_ERROR:
                check_fatal(s, kReadHalf);
                return SUB_RESULT_ERROR;
            // The message is done and more are expected in this flight, so the loop goes on with
            // the next header without leaving the read half.
            default:
                st.read_step = READ_STEP_HEADER;
                break;
            }
            break;
        }
        case READ_STEP_POST_PROCESS:
            // read_work is both the input and the result. When the role returns WORK_RESULT_MORE_B
            // because it is blocked, the next call passes MORE_B back in and the work done before
            // is not repeated.
            st.read_work = role->post_process_message(s, st.read_work);
            switch (st.read_work) {
            case WORK_RESULT_ERROR:
                check_fatal(s, kReadHalf);
                return SUB_RESULT_ERROR;
            // Stop and swap mean the same while reading: the flight is complete and writing comes
            // next. In the write half they differ.
            case WORK_RESULT_FINISHED_STOP:
            case WORK_RESULT_FINISHED_SWAP:
                if (dtls && dtls1_handshake_flight_done(s) == 0) {
                    check_fatal(s, kReadHalf);
                    return SUB_RESULT_ERROR;
                }
                return SUB_RESULT_FINISHED;
            case WORK_RESULT_FINISHED_CONTINUE:
                st.read_step = READ_STEP_HEADER;
                break;
            case WORK_RESULT_MORE_A:
            case WORK_RESULT_MORE_B:
            case WORK_RESULT_MORE_C:
                return SUB_RESULT_ERROR;  // blocked: the same stage runs again
            default:
                break;
            }
            break;
        default:
            kvrl_statem_fatal_error(s, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR);
            return SUB_RESULT_ERROR;
        }
    }
}

// Builds the message of the current state into the message buffer; false
// after a failure (reported).  *sent is false when nothing is to be sent.
bool build_message(SSL_CONNECTION *s, const SSL_STATEM_ROLE *role, bool *send) {
    // A successful return does not mean that a message exists; the caller must look at *send. It
    // stays false when the role names no message type or when the construct function answers
    // CONSTRUCT_DONT_SEND.
    STATEM_CONSTRUCT_FN confunc = nullptr;
    int mt = MT_NONE;
    *send = false;
    if (role->construct_message(s, &confunc, &mt) == 0) {
        return false;
    }
    if (mt == MT_NONE) {
        return true;
    }
    const SSL_ENC_METHOD *enc = s->base.method->enc;
    kvrl::PacketWriter pkt;
    // The writer builds straight into the connection's message buffer, replacing what was there.
    // That is why a blocked send must not come back through this function.
    if (!pkt.init_buffer(s->message_buffer)) {
        DRIVER_FATAL(kWriteHalf, s, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR);
        return false;
    }
    // The header is opened first, the body goes in between, and finish_message closes it below.
    // Every exit before the final finish discards the writer, so no half-built message stays open.
    if (enc->start_message(s, pkt.raw(), mt) == 0) {
        pkt.discard();
        DRIVER_FATAL(kWriteHalf, s, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR);
        return false;
    }
    // A null construct function is valid and stands for a message with an empty body.
    if (confunc != nullptr) {
        const STATEM_CONSTRUCT_RESULT r = confunc(s, pkt.raw());
        if (r == CONSTRUCT_ERROR) {
            pkt.discard();
            check_fatal(s, kWriteHalf);
            return false;
        }
        // The role decided while building that nothing should go out. This counts as success, and
        // the write half moves on to the post work.
        if (r == CONSTRUCT_DONT_SEND) {
            pkt.discard();
            return true;
        }
    }
    if (enc->finish_message(s, pkt.raw(), mt) == 0 || !pkt.finish()) {
        pkt.discard();
        DRIVER_FATAL(kWriteHalf, s, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR);
        return false;
    }
    *send = true;
    return true;
}

}  // namespace

// Returns 1 after a move, 0 when the row's action failed, and -1 when no row fits, which leaves
// the decision to the caller. The first fitting row wins, so where several rows share a state and
// message type, those with a condition must stand before the one without.
int kvrl_statem_read_rows(SSL_CONNECTION *s, const STATEM_READ_ROW *rows, size_t n, int mt) {
    SSL_STATEM &st = s->handshake_machine;
    for (size_t i = 0; i < n; ++i) {
        const STATEM_READ_ROW &r = rows[i];
        if (r.from != st.hand_state || r.mt != mt || (r.when != nullptr && !r.when(s))) {
            continue;
        }
        // The action runs before hand_state changes, so it still sees the state being left.
        // kvrl_statem_remember_for_ack depends on this order.
        if (r.then != nullptr && !r.then(s)) {
            return 0;
        }
        st.hand_state = r.to;
        return 1;
    }
    return -1;
}

// Meant as a row's action: it stores the state current at the call and returns true, so it does
// not stop the move.
bool kvrl_statem_remember_for_ack(SSL_CONNECTION *s) {
    s->handshake_machine.ack_read_return_state = s->handshake_machine.hand_state;
    return true;
}

bool kvrl_statem_stamp_read_time(SSL_CONNECTION *s) {
    s->msg_read_time = kvrl_time_now();
    return true;
}

bool kvrl_statem_stamp_write_time(SSL_CONNECTION *s) {
    s->msg_write_time = kvrl_time_now();
    return true;
}

// The counterpart of kvrl_statem_read_rows for writing. A false return means that no row fitted
// and *step was not touched. A failed action still returns true, because its row was chosen, and
// reports WRITE_STEP_ERROR through *step with the state unchanged.
bool kvrl_statem_write_rows(SSL_CONNECTION *s, const STATEM_WRITE_ROW *rows, size_t n, STATEM_WRITE_STEP *step) {
    SSL_STATEM &st = s->handshake_machine;
    for (size_t i = 0; i < n; ++i) {
        const STATEM_WRITE_ROW &r = rows[i];
        if ((r.from != HS_ROW_ANY && r.from != st.hand_state) || (r.when != nullptr && !r.when(s))) {
            continue;
        }
        if (r.then != nullptr && !r.then(s)) {
            *step = WRITE_STEP_ERROR;
            return true;
        }
        // HS_ROW_ACK_RETURN is no real state but a marker for "back to where the ack was started".
        // It is resolved after the action has run. For example, if HS_OK was remembered before
        // moving to an ack state, such a row leads back to HS_OK.
        st.hand_state = r.to == HS_ROW_ACK_RETURN ? st.ack_write_return_state : r.to;
        *step = r.step;
        return true;
    }
    return false;
}

// Has to run before the move to the ack state, as a row's action does. Called after it, the ack
// state itself would be stored and the return would lead nowhere.
bool kvrl_statem_remember_for_ack_write(SSL_CONNECTION *s) {
    s->handshake_machine.ack_write_return_state = s->handshake_machine.hand_state;
    return true;
}

// Once the bit is cleared, a read that finds no message ends the read half as blocked instead of
// turning back to writing.
bool kvrl_statem_clear_ack_due(SSL_CONNECTION *s) {
    s->handshake_machine.bits &= ~STATEM_BIT_ACK_DUE;
    return true;
}

const SSL_STATEM_ROLE *kvrl_statem_role(const SSL_CONNECTION *s) {
    return s->server != 0 ? &kServerRole : &kClientRole;
}

// Each message passes four phases: transition picks the state, pre work prepares and builds, send
// writes it out, post work follows up, and then the transition picks the next one. Phase and work
// stage live in the machine record, so a blocked call resumes in the phase where it stopped.
STATEM_SUB_RESULT write_state_machine(SSL_CONNECTION *s) {
    SSL_STATEM &st = s->handshake_machine;
    const SSL_STATEM_ROLE *role = kvrl_statem_role(s);
    const SSL_INFO_CB cb = info_callback(s);
    const bool dtls = kvrl::ssl::is_dtls(s);
    for (;;) {
        switch (st.write_phase) {
        case WRITE_PHASE_TRANSITION:
            call_info(s, cb, loop_value(s), 1);
            switch (role->write_transition(s)) {
            case WRITE_STEP_CONTINUE:
                st.write_phase = WRITE_PHASE_PRE_WORK;
                st.write_work = WORK_RESULT_MORE_A;
                break;
            // Nothing more to write for now; run_machine turns to reading.
            case WRITE_STEP_FINISHED:
                return SUB_RESULT_FINISHED;
            default:
                check_fatal(s, kWriteHalf);
                return SUB_RESULT_ERROR;
            }
            break;
        case WRITE_PHASE_PRE_WORK: {
            st.write_work = role->pre_work(s, st.write_work);
            switch (st.write_work) {
            case WORK_RESULT_ERROR:
                check_fatal(s, kWriteHalf);
                return SUB_RESULT_ERROR;
            // The two results part here: stop ends the whole handshake, swap only ends this flight
            // and turns to reading. In both cases no message is built for the current state.
            case WORK_RESULT_FINISHED_STOP:
                return SUB_RESULT_END_HANDSHAKE;
            case WORK_RESULT_FINISHED_SWAP:
                return SUB_RESULT_FINISHED;
            case WORK_RESULT_FINISHED_CONTINUE:
                break;
            default:
                return SUB_RESULT_ERROR;  // blocked
            }
            // The phase moves on before the build, so the message is built once. If the send then
            // blocks, the next call enters at the send phase with the finished message still in
            // the buffer.
            st.write_phase = WRITE_PHASE_SEND;
            bool send = false;
            if (!build_message(s, role, &send)) {
                return SUB_RESULT_ERROR;
            }
            // Without a message the send phase is passed over, but the post work still runs, from
            // its first stage.
            if (!send) {
                st.write_phase = WRITE_PHASE_POST_WORK;
                st.write_work = WORK_RESULT_MORE_A;
            }
            break;
        }
        case WRITE_PHASE_SEND: {
            // Runs at each entry to this phase, so a send that blocked and is tried again starts
            // the timer again as well.
            if (dtls && role->use_timer(s) != 0) {
                kvrl::dtls::timer_start(s);
            }
            int r;
            // Change cipher spec and ack messages go out under a record type of their own, so they
            // name it directly. Other messages leave through the method's send_message.
            if (st.hand_state == HS_CW_CHANGE || st.hand_state == HS_SW_CHANGE) {
                r = dtls ? dtls1_send_buffered_message(s, kvrl::record::kChangeCipherSpec)
                         : ssl3_send_buffered_message(s, kvrl::record::kChangeCipherSpec);
            } else if (st.hand_state == HS_CW_ACK || st.hand_state == HS_SW_ACK) {
                r = dtls ? dtls1_send_buffered_message(s, 26) : ssl3_send_buffered_message(s, 26);
            } else {
                r = s->base.method->enc->send_message(s);
            }
            // A blocked send keeps the phase: the next entry sends the rest
            // of the same message without building it again.
            if (r < 1) {
                return SUB_RESULT_ERROR;
            }
            st.write_phase = WRITE_PHASE_POST_WORK;
            st.write_work = WORK_RESULT_MORE_A;
            break;
        }
        // Runs after the message has been handed over completely, or when there was none to send.
        // The stage in write_work is kept across a block, as in the pre work.
        case WRITE_PHASE_POST_WORK:
            st.write_work = role->post_work(s, st.write_work);
            switch (st.write_work) {
            case WORK_RESULT_ERROR:
                check_fatal(s, kWriteHalf);
                return SUB_RESULT_ERROR;
            case WORK_RESULT_FINISHED_STOP:
                return SUB_RESULT_END_HANDSHAKE;
            // Back to the transition, which either picks the next message of the flight or says
            // that the flight is over.
            case WORK_RESULT_FINISHED_CONTINUE:
                st.write_phase = WRITE_PHASE_TRANSITION;
                break;
            case WORK_RESULT_FINISHED_SWAP:
                return SUB_RESULT_FINISHED;
            default:
                return SUB_RESULT_ERROR;  // blocked
            }
            break;
        default:
            kvrl_statem_fatal_error(s, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR);
            return SUB_RESULT_ERROR;
        }
    }
}

namespace {

// Starting a handshake or a post-handshake exchange; false after a failure
// (reported).
bool start_handshake(SSL_CONNECTION *s, int server, SSL_INFO_CB cb) {
    SSL_STATEM &st = s->handshake_machine;
    s->server = server;
    // Post-handshake exchanges of TLS 1.3 announce no start.
    if (kvrl_statem_first_handshake(s) || !kvrl::ssl::is_tls13(s)) {
        call_info(s, cb, INFO_HANDSHAKE_START, 1);
    }
    const int v = s->version;
    // The major byte must match the protocol family. 0x0304 >> 8 is 3 and passes for TLS; 0xFEFD
    // >> 8 is 0xFE and passes for DTLS. A major byte of 0x01 is accepted for DTLS clients only.
    const bool family_ok =
        kvrl::ssl::is_dtls(s) ? ((v >> 8) == 0xFE || (server == 0 && (v >> 8) == 0x01)) : (v >> 8) == 3;
    // A version of the right family can still be refused by the security callback; both cases end
    // in the same error.
    if (!family_ok || kvrl::ssl::ssl_run_security_callback(s, kvrl::ssl::secop_version, 0, v, nullptr) == 0) {
        DRIVER_FATAL(kEntry, s, AD_NONE, ERR_R_INTERNAL_ERROR);
        return false;
    }
    // A buffer left from an earlier handshake is used again. A new one is attached to the
    // connection only after both size steps succeeded; until then this function owns it and
    // releases it on failure.
    if (s->message_buffer == nullptr) {
        // A chunk's size, reserved exactly first: a plain growth adds a
        // third, and DTLS keeps this buffer after the handshake.
        BUF_MEM *b = BUF_MEM_create();
        if (b == nullptr || !kvrl_buf_mem_reserve_clean(b, STATEM_MESSAGE_CHUNK) ||
            BUF_MEM_grow(b, STATEM_MESSAGE_CHUNK) == 0) {
            BUF_MEM_release(b);
            DRIVER_FATAL(kEntry, s, AD_NONE, ERR_R_INTERNAL_ERROR);
            return false;
        }
        s->message_buffer = b;
    }
    s->message_bytes = 0;
    s->ccs_received = 0;
    // Comes before the setup and the first write.
    if (ssl_init_wbio_buffer(s) == 0) {
        DRIVER_FATAL(kEntry, s, AD_NONE, ERR_R_INTERNAL_ERROR);
        return false;
    }
    // Full setup is for a fresh handshake or a renegotiation. A post-handshake exchange arrives
    // with a finished hand state and keeps the connection's handshake data.
    if ((st.hand_state == HS_BEFORE && st.flow == MSG_FLOW_UNSET) || s->renegotiate != 0) {
        if (tls_setup_handshake(s) == 0) {
            return false;
        }
        if (kvrl_statem_first_handshake(s)) {
            st.read_first_init = 1;
        }
    }
    // Both roles begin in the write half. A side that has nothing to say first gets
    // WRITE_STEP_FINISHED from its transition and goes on to read.
    st.write_phase = WRITE_PHASE_TRANSITION;
    st.flow = MSG_FLOW_WRITING;
    return true;
}

int run_machine(SSL_CONNECTION *s, int server, SSL_INFO_CB cb) {
    SSL_STATEM &st = s->handshake_machine;
    // Taken before SSL_clear, which may change the very fields it looks at.
    const bool before = st.hand_state == HS_BEFORE && st.flow == MSG_FLOW_UNSET;
    // Clears leftovers before a new start, but not in the middle of a handshake, where the flag is
    // 1 and the flow is set. A connection marked S3FLAG_STATELESS is not cleared, as its state
    // from the stateless step must survive.
    if ((st.in_handshake == 0 || before) && (s->tls_state.state_flags & S3FLAG_STATELESS) == 0) {
        if (SSL_clear(&s->base) == 0) {
            return -1;
        }
    }
    // An unset flow means that older hand and request states no longer count. After MSG_FLOW_DONE
    // they are kept, which is how a requested renegotiation reaches the driver.
    if (st.flow == MSG_FLOW_UNSET) {
        st.hand_state = HS_BEFORE;
        st.request_state = HS_BEFORE;
    }
    // Only an unset or finished flow starts something new. With MSG_FLOW_READING or
    // MSG_FLOW_WRITING the call continues a blocked handshake and goes straight to the loop.
    if ((st.flow == MSG_FLOW_UNSET || st.flow == MSG_FLOW_DONE) && !start_handshake(s, server, cb)) {
        return -1;
    }
    while (st.flow != MSG_FLOW_DONE) {
        if (st.flow == MSG_FLOW_READING) {
            switch (read_state_machine(s)) {
            case SUB_RESULT_FINISHED:
                st.flow = MSG_FLOW_WRITING;
                st.write_phase = WRITE_PHASE_TRANSITION;
                break;
            case SUB_RESULT_END_HANDSHAKE:
                st.flow = MSG_FLOW_DONE;
                return 1;
            // A block and a failure both return -1. They differ in the flow: after a block it
            // keeps its value and the call can be repeated, after a failure it is MSG_FLOW_FAILED.
            default:
                return -1;
            }
        } else if (st.flow == MSG_FLOW_WRITING) {
            switch (write_state_machine(s)) {
            case SUB_RESULT_FINISHED:
                // The read half starts at a header each time the driver turns to it. A blocked
                // read is resumed without passing here, so its step is kept.
                st.read_step = READ_STEP_HEADER;
                st.flow = MSG_FLOW_READING;
                break;
            case SUB_RESULT_END_HANDSHAKE:
                st.flow = MSG_FLOW_DONE;
                break;
            default:
                return -1;
            }
        } else {
            // Reached only with a flow that is neither reading, writing nor done. The machine is
            // failed first if it was not already, so later calls stop at the entry of
            // state_machine.
            if (kvrl_statem_has_failed(s) == 0) {
                DRIVER_FATAL(kEntry, s, AD_INTERNAL_ERROR, SSL_R_MISSING_FATAL);
            }
            kvrl_err_raise(ERR_LIB_SSL, ERR_R_SHOULD_NOT_HAVE_BEEN_CALLED, KVRL_SOURCE_FILE, __LINE__, kEntry, nullptr);
            return -1;
        }
    }
    return 1;
}

}  // namespace

int state_machine(SSL_CONNECTION *s, int server) {
    SSL_STATEM &st = s->handshake_machine;
    // A failed machine stays failed until it is reset. Returning before ERR_clear_all keeps the
    // queued errors of the first failure readable for the caller.
    if (st.flow == MSG_FLOW_FAILED) {
        return -1;
    }
    // Old errors and the old errno are dropped, so that what the caller finds after a -1 comes
    // from this call.
    ERR_clear_all();
    set_task_errno(0);
    // Read once before the run, so the exit notice goes to the callback that was set at entry,
    // even if the callback is changed during the handshake.
    const SSL_INFO_CB cb = info_callback(s);
    // Raised and lowered around the whole run, failures included, since run_machine has no other
    // way out. Code called from inside can see through kvrl_statem_handshake_running that a
    // handshake is on the stack.
    ++st.running;
    const int ret = run_machine(s, server, cb);
    --st.running;
    // Sent for every result, also when the handshake is only blocked and returns -1.
    call_info(s, cb, server != 0 ? INFO_ACCEPT_EXIT : INFO_CONNECT_EXIT, ret);
    return ret;
}

int kvrl_statem_accept(SSL *s) {
    // A null object, or one that yields no connection, gives -1 without touching the error queue.
    SSL_CONNECTION *sc = s != nullptr ? connection_of(s) : nullptr;
    return sc != nullptr ? state_machine(sc, 1) : -1;
}

int kvrl_statem_connect(SSL *s) {
    SSL_CONNECTION *sc = s != nullptr ? connection_of(s) : nullptr;
    return sc != nullptr ? state_machine(sc, 0) : -1;
}

int kvrl_statem_flush(SSL_CONNECTION *s) {
    // Set before the flush and cleared only on success, so after a 0 the caller can see that the
    // connection waits for writing. A missing write BIO leaves it set too.
    s->io_wait_reason = SSL_WRITING;
    // A blocking listener-made DTLS connection waits here for room to send
    // its flight; every other connection gives a retry back to its caller.
    if (s->wbio == nullptr || dtls1_flush_write_bio(s) <= 0) {
        return 0;
    }
    s->io_wait_reason = SSL_NOTHING;
    return 1;
}

// Decides whether a coming I/O call must first continue a handshake paused for early data, and if
// so raises the handshake flag. It runs no handshake itself and returns 1 in all cases.
int kvrl_statem_settle_before_io(SSL_CONNECTION *s, int sending) {
    SSL_STATEM &st = s->handshake_machine;
    if (s->server == 0 && s->early_data_state == EARLY_PROGRESS_NONE) {
        s->early_data_unavailable = 0;
    }
    const bool early = st.hand_state == HS_EARLY_DATA || st.hand_state == HS_PENDING_EARLY_DATA_END;
    // With -1 the direction does not matter and both early data states end the pause for either
    // role. An early write waiting for a retry is closed as done.
    if (sending == -1) {
        if (early) {
            kvrl_statem_set_handshaking(s, 1);
            if (s->early_data_state == EARLY_PROGRESS_WRITE_RETRY) {
                s->early_data_state = EARLY_PROGRESS_DONE_WRITING;
            }
        }
    } else if (s->server != 0) {
        // A server goes on only after it has finished reading early data; until then the pause
        // stays, whichever direction is asked for.
        if (s->early_data_state == EARLY_PROGRESS_DONE_READING && st.hand_state == HS_EARLY_DATA) {
            kvrl_statem_set_handshaking(s, 1);
        }
    } else if (sending == 0) {
        // A client that wants to read leaves HS_EARLY_DATA, but stays in
        // HS_PENDING_EARLY_DATA_END, unlike the sending case below.
        if (st.hand_state == HS_EARLY_DATA) {
            kvrl_statem_set_handshaking(s, 1);
        }
    } else if (early && s->early_data_state != EARLY_PROGRESS_WRITING) {
        kvrl_statem_set_handshaking(s, 1);
        if (s->early_data_state == EARLY_PROGRESS_WRITE_RETRY) {
            s->early_data_state = EARLY_PROGRESS_DONE_WRITING;
        }
    }
    return 1;
}

// True only for a server that rejected early data and still waits in HS_EARLY_DATA. After it has
// answered with a hello retry request (HRR_ANSWERED) the result is 0.
int kvrl_statem_skip_early_data(SSL_CONNECTION *s) {
    return s->early_data_outcome == EARLY_OUTCOME_REJECTED && s->server != 0 &&
                   s->handshake_machine.hand_state == HS_EARLY_DATA && s->hrr_state != HRR_ANSWERED
               ? 1
               : 0;
}

// Application data between handshake messages is accepted only in a renegotiation, during an
// application read, and early enough: the server must not have gone past the ClientHello, and the
// client must have written nothing after its own. In a first handshake the renegotiation count is
// 0, so the answer is no.
int kvrl_statem_app_data_allowed(SSL_CONNECTION *s) {
    const SSL_STATEM &st = s->handshake_machine;
    if (st.flow == MSG_FLOW_UNSET || s->in_read_app_data == 0 || s->tls_state.renegotiations_started == 0) {
        return 0;
    }
    if (s->server != 0) {
        return st.hand_state == HS_BEFORE || st.hand_state == HS_SR_CLIENT_HELLO ? 1 : 0;
    }
    return st.hand_state == HS_CW_CLIENT_HELLO ? 1 : 0;
}

// Needs a stored server Finished from a handshake, and holds back while the server is in the state
// of writing its own.
int kvrl_statem_export_allowed(SSL_CONNECTION *s) {
    return s->previous_server_finished_len != 0 && s->handshake_machine.hand_state != HS_SW_FINISHED ? 1 : 0;
}

// The roles differ: a server needs early data to be accepted, while a client may export as soon as
// it has sent some, even if the server rejects it later.
int kvrl_statem_export_early_allowed(SSL_CONNECTION *s) {
    return s->early_data_outcome == EARLY_OUTCOME_ACCEPTED ||
                   (s->server == 0 && s->early_data_outcome != EARLY_OUTCOME_NOT_SENT)
               ? 1
               : 0;
}

int kvrl_statem_set_mutator(SSL *s, STATEM_MUTATE_HOOK mutate, STATEM_MUTATE_DONE_HOOK done, void *arg) {
    SSL_CONNECTION *sc = s != nullptr ? connection_of(s) : nullptr;
    if (sc == nullptr) {
        return 0;
    }
    // Replaces all three values together, so null hooks take an earlier pair out again. Only the
    // pointer arg is stored, so what it points to must live as long as the hooks are in use.
    sc->handshake_machine.mutate_hook = mutate;
    sc->handshake_machine.mutate_done_hook = done;
    sc->handshake_machine.mutate_arg = arg;
    return 1;
}

extern "C" {

int SSL_get_handshake_state(const SSL *s) {
    const SSL_CONNECTION *sc = s != nullptr ? connection_of(s) : nullptr;
    return sc != nullptr ? sc->handshake_machine.hand_state : HS_BEFORE;
}

// Stays 1 after a fatal error, because kvrl_statem_enter_error raises the flag. It therefore does
// not show that progress is still possible.
int SSL_is_handshaking(const SSL *s) {
    const SSL_CONNECTION *sc = s != nullptr ? connection_of(s) : nullptr;
    return sc != nullptr ? sc->handshake_machine.in_handshake : 0;
}

// Both tests are needed: a cleared flag alone could also belong to a connection paused in an early
// data state, and HS_OK alone can still go with a raised flag.
int SSL_is_handshake_done(const SSL *s) {
    const SSL_CONNECTION *sc = s != nullptr ? connection_of(s) : nullptr;
    return sc != nullptr && sc->handshake_machine.in_handshake == 0 && sc->handshake_machine.hand_state == HS_OK ? 1
                                                                                                                 : 0;
}

// Tests the flow as well as the hand state. After kvrl_statem_set_hello_verify_done the flow is
// unset but the hand state is HS_SR_CLIENT_HELLO, so the answer is 0 even though the driver has
// not run yet.
int SSL_is_before_handshake(const SSL *s) {
    const SSL_CONNECTION *sc = s != nullptr ? connection_of(s) : nullptr;
    return sc != nullptr && sc->handshake_machine.hand_state == HS_BEFORE &&
                   sc->handshake_machine.flow == MSG_FLOW_UNSET
               ? 1
               : 0;
}

}  // extern "C"
