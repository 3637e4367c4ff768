// The server's work around each message: pre-work before a message is
// written and post-work after it (the key changes in their fixed order, the
// end of the handshake, flushing), the constructor, processor and
// post-processor of each state, the DTLS timer rule and the largest body
// each reading state accepts.
// The source name the errors raised here carry (one name for all the
// files of a part of the handshake).
#define KVRL_SOURCE_FILE "ssl/statem/statem_srvr"

#include "statem_srvr_local.h"

#include <kovrel/err.h>

#include "internal/bridge.h"
#include "internal/err.h"
#include "internal/platform.h"

namespace kvrl::srvr {

namespace {

// The error class of a failed system call (SSL_ERROR_SYSCALL), the library's error
// numbers (BSD numbering) of a broken pipe and a reset connection, and the
// I/O wait reason "nothing".
constexpr int kErrorKindSyscall = 5;
constexpr int kErrnoPipe = 32;
constexpr int kErrnoConnReset = 54;
constexpr int32_t kWaitNothing = 1;

// Flushes the write BIO; false when the flight is not out yet.
bool flushed(SSL_CONNECTION *s) { return kvrl_statem_flush(s) == 1; }

// Raised under the work step that meets the fault: `return
// WORK_INTERNAL_ERROR(s);`.
#define WORK_INTERNAL_ERROR(s) \
    (kvrl_statem_fatal_error((s), AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR), WORK_RESULT_ERROR)

// A method without the hook fails just like a hook that returns 0. Nothing is raised here, so a
// caller either relies on the hook for the error or raises its own.
bool change_keys(SSL_CONNECTION *s, int which) {
    const SSL_ENC_METHOD *enc = s->base.method->enc;
    return enc->install_direction_keys != nullptr && enc->install_direction_keys(s, which) != 0;
}

bool setup_key_block(SSL_CONNECTION *s) {
    const SSL_ENC_METHOD *enc = s->base.method->enc;
    return enc->derive_key_block != nullptr && enc->derive_key_block(s) != 0;
}

// The version-1.3 key change after ServerHello or its ChangeCipherSpec:
// handshake write keys, then handshake read keys (or the DTLS epoch).
STATEM_WORK_RESULT tls13_handshake_keys(SSL_CONNECTION *s) {
    // The order is fixed: the key block comes first, then the transcript up to this point is
    // saved, then the write keys go in. A failing step stops the ones after it, so write keys are
    // never installed over a missing secret or transcript.
    if (!setup_key_block(s) || tls13_save_handshake_traffic_transcript(s) == 0 ||
        !change_keys(s, ssl::cs_handshake | ssl::cs_server | ssl::cs_write)) {
        return WORK_RESULT_ERROR;
    }
    if (!dtls(s)) {
        // With early data accepted the handshake read keys are held back, because the client's
        // next records are still under the early traffic keys. Installing them now would make
        // those records undecryptable.
        if (s->extension_state.early_data != EARLY_OUTCOME_ACCEPTED &&
            !change_keys(s, ssl::cs_handshake | ssl::cs_server | ssl::cs_read)) {
            return WORK_RESULT_ERROR;
        }
    } else if (dtls13_begin_handshake_epoch(s) == 0) {
        // Found in post-work, after ServerHello or its ChangeCipherSpec.
        kvrl_statem_fatal_error_at(s, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR, KVRL_SOURCE_FILE, __LINE__,
                                   "kvrl_statem_server_post_work");
        return WORK_RESULT_ERROR;
    } else {
        // DTLS leaves here, so the plain-alert setting below applies to stream connections only.
        dtls13_after_handshake_keys(s);
        return WORK_RESULT_FINISHED_CONTINUE;
    }
    const KVRL_RECORD_LAYER_METHOD *m = s->record_front.read_method;
    // A client that fails on the ServerHello has no handshake keys yet and sends its alert
    // unencrypted, so the read layer is told to accept one. The hook is optional, and a record
    // layer without it is left as it is.
    if (m != nullptr && m->set_plain_alerts != nullptr && s->record_front.read_layer != nullptr) {
        kvrl::call_app(m->set_plain_alerts, s->record_front.read_layer, 1);
    }
    return WORK_RESULT_FINISHED_CONTINUE;
}

// Drops the agreed certificate compression below TLS 1.3 or when the option forbids it; otherwise
// the choice stands. In TLS 1.3 it has to run before the server's Certificate is built, which is
// why post-work calls it from the messages that can come just before.
void reset_cert_compression(SSL_CONNECTION *s) {
    if (!tls13(s) || (s->options & opt_no_tx_cert_compression) != 0) {
        s->cert_comp_alg = 0;
    }
}

STATEM_WORK_RESULT finish(SSL_CONNECTION *s, STATEM_WORK_RESULT wst, int clearbufs, int stop) {
    return tls_finish_handshake(s, wst, clearbufs, stop);
}

}  // namespace

}  // namespace kvrl::srvr

using namespace kvrl::srvr;

// Picks the preparation by the state about to be written. A CONTINUE result lets the writing go
// on, while a SWAP result turns the machine round to reading. The incoming work state matters only
// to the steps that end the handshake, which may need several calls.
STATEM_WORK_RESULT kvrl_statem_server_pre_work(SSL_CONNECTION *s, STATEM_WORK_RESULT wst) {
    switch (s->handshake_machine.hand_state) {
    case HS_SW_HELLO_REQ:
    case HS_SW_HELLO_VERIFY_REQUEST:
        // Both messages ask the client to begin again, so earlier shutdown flags are cleared and,
        // in DTLS, the messages kept for retransmission are dropped.
        s->shutdown = 0;
        if (dtls(s)) {
            dtls1_purge_sent_messages(s, 0);
        }
        return WORK_RESULT_FINISHED_CONTINUE;
    case HS_SW_SESSION_TICKET:
        // TLS 1.3 reports the handshake complete before the first ticket.
        if (tls13(s) && s->sent_tickets == 0 && s->extra_tickets_pending == 0) {
            return finish(s, wst, 0, 0);
        }
        return WORK_RESULT_FINISHED_CONTINUE;
    case HS_SW_CHANGE:
        // In TLS 1.3 this message exists only for middleboxes and changes no cipher state, so
        // there is no key block to prepare.
        if (tls13(s)) {
            return WORK_RESULT_FINISHED_CONTINUE;
        }
        if (s->session == nullptr) {
            return WORK_INTERNAL_ERROR(s);
        }
        // A new session has no cipher yet and takes the negotiated one. A resumed session brings
        // its own, which must be the same suite, or its master secret would be used with a suite
        // it was not made for.
        if (s->session->cipher == nullptr) {
            s->session->cipher = s->tls_state.new_suite;
        } else if (s->session->cipher != s->tls_state.new_suite) {
            return WORK_INTERNAL_ERROR(s);
        }
        // The keys are only derived here. Post-work installs the write half once the
        // ChangeCipherSpec has been written, since that message still goes out under the old
        // state.
        return setup_key_block(s) ? WORK_RESULT_FINISHED_CONTINUE : WORK_RESULT_ERROR;
    case HS_EARLY_DATA:
        if (s->early_data_state != EARLY_PROGRESS_ACCEPTING && (s->tls_state.state_flags & S3FLAG_STATELESS) == 0) {
            return WORK_RESULT_FINISHED_CONTINUE;
        }
        // Under QUIC the handshake never ends here, early data accepted or
        // not: ending it would tell the QUIC side it is complete before the
        // client's Finished was read and checked.
        if (under_quic(s)) {
            // These are the read keys that tls13_handshake_keys held back. Moving the state to
            // DONE_READING makes the change happen once, even if this state is entered again.
            if (s->extension_state.early_data == EARLY_OUTCOME_ACCEPTED &&
                s->early_data_state != EARLY_PROGRESS_DONE_READING) {
                s->early_data_state = EARLY_PROGRESS_DONE_READING;
                if (!change_keys(s, kvrl::ssl::cs_handshake | kvrl::ssl::cs_server | kvrl::ssl::cs_read)) {
                    return WORK_INTERNAL_ERROR(s);
                }
            }
            return WORK_RESULT_FINISHED_SWAP;
        }
        [[fallthrough]];
    case HS_OK:
        // If the client's next DTLS message is already buffered, it is read first instead of
        // ending the handshake ahead of it.
        if (tls13(s) && dtls(s) && dtls1_next_message_buffered(s)) {
            return WORK_RESULT_FINISHED_SWAP;
        }
        return finish(s, wst, 1, 1);
    default:
        return WORK_RESULT_FINISHED_CONTINUE;
    }
}

// After a MORE_A result the whole case runs again from its top, which is why the work state is
// unused. A case that flushes must therefore do so before it touches keys or the transcript, or a
// blocked write would repeat those changes.
STATEM_WORK_RESULT kvrl_statem_server_post_work(SSL_CONNECTION *s, STATEM_WORK_RESULT /*wst*/) {
    using namespace kvrl::ssl;
    s->message_bytes = 0;
    const bool middlebox = (s->options & opt_middlebox_compat) != 0 && !dtls(s);
    switch (s->handshake_machine.hand_state) {
    case HS_SW_HELLO_REQ:
        if (!flushed(s)) {
            return WORK_RESULT_MORE_A;
        }
        // HelloRequest is not part of the handshake hash, so the transcript starts afresh for the
        // ClientHello it asks for.
        if (ssl3_init_finished_mac(s) == 0) {
            return WORK_INTERNAL_ERROR(s);
        }
        return WORK_RESULT_FINISHED_CONTINUE;
    case HS_SW_HELLO_VERIFY_REQUEST:
        if (!flushed(s)) {
            return WORK_RESULT_MORE_A;
        }
        // The first ClientHello and the HelloVerifyRequest stay out of the transcript, except in
        // the DTLS1_BAD_VER variant, which keeps them.
        if (s->version != DTLS1_BAD_VER && ssl3_init_finished_mac(s) == 0) {
            return WORK_INTERNAL_ERROR(s);
        }
        s->first_packet = 1;
        return WORK_RESULT_FINISHED_CONTINUE;
    case HS_SW_SERVER_HELLO:
        if (!tls13(s)) {
            return WORK_RESULT_FINISHED_CONTINUE;
        }
        if (s->hrr_state == HRR_RECEIVED) {
            // A HelloRetryRequest ends the server's flight. With middlebox compatibility a
            // ChangeCipherSpec still follows and its post-work does the flush; without it the
            // flush must happen here, or the client would wait for the request.
            if (middlebox) {
                return WORK_RESULT_FINISHED_CONTINUE;
            }
            return flushed(s) ? WORK_RESULT_FINISHED_CONTINUE : WORK_RESULT_MORE_A;
        }
        // The handshake keys change after the last plaintext message. With the option on and no
        // retry, that is the ChangeCipherSpec still to come, so the HS_SW_CHANGE case does it.
        // After a retry the ChangeCipherSpec has already followed the HelloRetryRequest, so the
        // second ServerHello changes the keys itself.
        if (middlebox && s->hrr_state != HRR_ANSWERED) {
            return WORK_RESULT_FINISHED_CONTINUE;
        }
        return tls13_handshake_keys(s);
    case HS_SW_CERT_REQ:
        // A request made after the handshake is a flight of its own, with no later message to
        // carry it out.
        if (s->pha_state == PHA_REQUEST_PENDING) {
            return flushed(s) ? WORK_RESULT_FINISHED_CONTINUE : WORK_RESULT_MORE_A;
        }
        reset_cert_compression(s);
        return WORK_RESULT_FINISHED_CONTINUE;
    case HS_SW_ENCRYPTED_EXTENSIONS:
        // With no resumption and no CertificateRequest, the Certificate comes next, so this is the
        // last point to settle compression. When a request is sent, its own post-work does it.
        if (s->session_reused == 0 && !server_wants_cert_request(s)) {
            reset_cert_compression(s);
        }
        return WORK_RESULT_FINISHED_CONTINUE;
    case HS_SW_SERVER_DONE:
    case HS_SW_ACK:
        return flushed(s) ? WORK_RESULT_FINISHED_CONTINUE : WORK_RESULT_MORE_A;
    case HS_SW_SESSION_TICKET: {
        // Cleared first so that an old error number cannot be taken for the result of this flush.
        set_task_errno(0);
        if (!tls13(s) || flushed(s)) {
            return WORK_RESULT_FINISHED_CONTINUE;
        }
        // A client that closes right after the handshake leaves its
        // tickets unread: that is no failure of the handshake.  The flush
        // failed as a system call when the write BIO asks for no retry.
        const int e = get_task_errno();
        if (kvrl_ssl_classify_result_internal(&s->base, 0, 1) == kErrorKindSyscall &&
            (e == kErrnoPipe || e == kErrnoConnReset)) {
            s->io_wait_reason = kWaitNothing;
            return WORK_RESULT_FINISHED_CONTINUE;
        }
        return WORK_RESULT_MORE_A;
    }
    case HS_SW_CHANGE:
        // This ChangeCipherSpec follows a HelloRetryRequest. No key exchange has taken place yet,
        // so it is only flushed.
        if (s->hrr_state == HRR_RECEIVED) {
            return flushed(s) ? WORK_RESULT_FINISHED_CONTINUE : WORK_RESULT_MORE_A;
        }
        if (!tls13(s)) {
            return change_keys(s, cs_server | cs_write) ? WORK_RESULT_FINISHED_CONTINUE : WORK_RESULT_ERROR;
        }
        return tls13_handshake_keys(s);
    case HS_SW_FINISHED: {
        if (!flushed(s)) {
            return WORK_RESULT_MORE_A;
        }
        if (!tls13(s)) {
            return WORK_RESULT_FINISHED_CONTINUE;
        }
        const SSL_ENC_METHOD *enc = s->base.method->enc;
        size_t len = 0;
        // The application secrets depend on the master secret and on the transcript through the
        // server's Finished, so both must be in place before the write keys change. Only writing
        // moves on: the client's Finished is still to be read under the handshake keys.
        if (enc->derive_master_secret == nullptr ||
            enc->derive_master_secret(s, tls13_secret(s, ts_master), tls13_secret(s, ts_handshake), 0, &len) == 0 ||
            tls13_save_server_finished_transcript(s) == 0 || !change_keys(s, cs_application | cs_server | cs_write)) {
            return WORK_RESULT_ERROR;
        }
        return WORK_RESULT_FINISHED_CONTINUE;
    }
    case HS_SW_KEY_UPDATE:
        if (!flushed(s)) {
            return WORK_RESULT_MORE_A;
        }
        // In DTLS the message may be lost, so the new write keys wait until the client
        // acknowledges it. On a stream they change at once, but only after the flush, as the
        // KeyUpdate itself goes out under the old keys.
        if (dtls(s)) {
            dtls13_mark_keyupdate_waiting(s);
            return WORK_RESULT_FINISHED_CONTINUE;
        }
        return tls13_update_key(s, 1) != 0 ? WORK_RESULT_FINISHED_CONTINUE : WORK_RESULT_ERROR;
    default:
        return WORK_RESULT_FINISHED_CONTINUE;
    }
}

namespace {

// One row of the constructor table.
struct ConstructRow {
    SSL_HANDSHAKE_STATE state;
    int mt;
    STATEM_CONSTRUCT_FN fn;
};

}  // namespace

// Looks up the current state and hands back its constructor and message type. For a state without
// a row it raises an error, returns 0 and leaves both outputs unset.
int kvrl_statem_server_construct_message(SSL_CONNECTION *s, STATEM_CONSTRUCT_FN *confunc, int *mt) {
    const bool d = dtls(s);
    const ConstructRow rows[] = {
        {HS_SW_HELLO_REQ, MT_HELLO_REQUEST, nullptr},
        {HS_SW_HELLO_VERIFY_REQUEST, MT_HELLO_VERIFY_REQUEST, dtls_construct_hello_verify_request},
        {HS_SW_SERVER_HELLO, MT_SERVER_HELLO, tls_construct_server_hello},
        {HS_SW_CERT, MT_CERTIFICATE, tls_construct_server_certificate},
        {HS_SW_KEY_EXCH, MT_SERVER_KEY_EXCHANGE, tls_construct_server_key_exchange},
        {HS_SW_CERT_REQ, MT_CERTIFICATE_REQUEST, tls_construct_certificate_request},
        {HS_SW_SERVER_DONE, MT_SERVER_DONE, tls_construct_server_done},
        {HS_SW_SESSION_TICKET, MT_NEW_SESSION_TICKET, tls_construct_new_session_ticket},
        {HS_SW_CERT_STATUS, MT_CERTIFICATE_STATUS, tls_construct_cert_status},
        {HS_SW_CHANGE, MT_CHANGE_CIPHER_SPEC, d ? dtls_construct_change_cipher_spec : tls_construct_change_cipher_spec},
        {HS_SW_FINISHED, MT_FINISHED, tls_construct_finished},
        {HS_SW_ENCRYPTED_EXTENSIONS, MT_ENCRYPTED_EXTENSIONS, tls_construct_encrypted_extensions},
        {HS_SW_CERT_VERIFY, MT_CERTIFICATE_VERIFY, tls_construct_cert_verify},
        {HS_SW_KEY_UPDATE, MT_KEY_UPDATE, tls_construct_key_update},
        {HS_EARLY_DATA, MT_NONE, nullptr},
        {HS_SW_ACK, MT_DTLS13_ACK, dtls_construct_ack},
    };
    for (const ConstructRow &r : rows) {
        // A null constructor (HelloRequest, with its empty body, and
        // EarlyData, which writes nothing) sends the bare header.
        if (r.state != s->handshake_machine.hand_state) {
            continue;
        }
        *confunc = r.fn;
        *mt = r.mt;
        return 1;
    }
    kvrl_statem_fatal_error(s, AD_INTERNAL_ERROR, SSL_R_BAD_HANDSHAKE_STATE);
    return 0;
}

// In TLS 1.3 the answer is worked out anew on each call. In older versions it is remembered:
// ServerHello sets it to 1, Certificate and ServerHelloDone then inherit that 1, and
// ChangeCipherSpec sets it to 0, which the Finished after it inherits.
int kvrl_statem_server_use_timer(SSL_CONNECTION *s) {
    SSL_STATEM &st = s->handshake_machine;
    if (tls13(s)) {
        // An ACK is not itself acknowledged, so waiting for a reply to it would never end.
        return st.hand_state != HS_OK && st.hand_state != HS_SW_ACK ? 1 : 0;
    }
    switch (st.hand_state) {
    case HS_SW_HELLO_VERIFY_REQUEST:
    case HS_SW_SESSION_TICKET:
    case HS_SW_CHANGE:
        st.use_timer = 0;
        return 0;
    case HS_SW_SERVER_HELLO:
        st.use_timer = 1;
        return 1;
    default:
        return st.use_timer;
    }
}

size_t kvrl_statem_server_max_message_size(SSL_CONNECTION *s) {
    switch (s->handshake_machine.hand_state) {
    case HS_SR_CLIENT_HELLO:
        return 131396;
    case HS_SR_CERT:
    case HS_SR_COMP_CERT:
        return s->max_cert_list;
    case HS_SR_KEY_EXCH:
        return 2048;
    case HS_SR_CERT_VERIFY:
        return 65539;
    case HS_SR_NEXT_PROTO:
        return 514;
    case HS_SR_CHANGE:
    case HS_SR_KEY_UPDATE:
        // Both bodies are exactly one byte.
        return 1;
    case HS_SR_FINISHED:
        return 64;
    case HS_SR_ACK:
        return 65538;
    default:
        // A state not listed accepts an empty body only, which suits EndOfEarlyData.
        return 0;
    }
}

namespace {

struct ProcessRow {
    SSL_HANDSHAKE_STATE state;
    STATEM_MSG_RESULT (*fn)(SSL_CONNECTION *s, KVRL_PKT_READER *pkt);
};

}  // namespace

// Runs the processor of the current reading state and passes its result on unchanged. A state
// without a row is an internal error, not a fault of the peer.
STATEM_MSG_RESULT kvrl_statem_server_process_message(SSL_CONNECTION *s, KVRL_PKT_READER *pkt) {
    const ProcessRow rows[] = {
        {HS_SR_CLIENT_HELLO, tls_process_client_hello},
        {HS_SR_CERT, tls_process_client_certificate},
        {HS_SR_KEY_EXCH, tls_process_client_key_exchange},
        {HS_SR_CERT_VERIFY, tls_process_cert_verify},
        {HS_SR_NEXT_PROTO, tls_process_next_proto},
        {HS_SR_CHANGE, tls_process_change_cipher_spec},
        {HS_SR_FINISHED, tls_process_finished},
        {HS_SR_KEY_UPDATE, tls_process_key_update},
        {HS_SR_END_OF_EARLY_DATA, tls_process_end_of_early_data},
        {HS_SR_ACK, dtls_process_ack},
    };
    for (const ProcessRow &r : rows) {
        if (r.state == s->handshake_machine.hand_state && r.fn != nullptr) {
            return r.fn(s, pkt);
        }
    }
    kvrl_statem_fatal_error(s, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR);
    return MSG_RESULT_ERROR;
}

// Only these three states have a second stage, so the processor of any other state must not ask
// for one. The work state is passed through so that a stage that paused can resume where it left
// off.
STATEM_WORK_RESULT kvrl_statem_server_post_process_message(SSL_CONNECTION *s, STATEM_WORK_RESULT wst) {
    switch (s->handshake_machine.hand_state) {
    case HS_SR_CLIENT_HELLO:
        return tls_post_process_client_hello(s, wst);
    case HS_SR_CERT:
        return tls_post_process_client_certificate(s, wst);
    case HS_SR_KEY_EXCH:
        return tls_post_process_client_key_exchange(s, wst);
    default:
        break;
    }
    kvrl_statem_fatal_error(s, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR);
    return WORK_RESULT_ERROR;
}
