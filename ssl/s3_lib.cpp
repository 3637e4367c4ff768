// The connection operations of the TLS methods (read, peek, write,
// shutdown, renegotiation requests) and the public data-path calls over
// them, with the result classification of SSL_get_error.
#include "ssl_session.h"

#include "d1_listener.h"
#include "quic/quic_obj_local.h"
#include "record/recordmethod.h"
#include "statem/statem_dtls.h"

#include <kovrel/err.h>

#include "internal/err.h"
#include "internal/platform.h"

namespace {

using kvrl::ssl::connection_of;
namespace rec = kvrl::record;

// The type must match exactly. connection_of alone also serves QUIC objects, as the result
// classification below relies on, so it would not keep them out of the TLS-only functions.
SSL_CONNECTION *plain_connection(SSL *s) {
    return s != nullptr && s->type == SSL_KIND_CONNECTION ? connection_of(s) : nullptr;
}

// Reading and peeking differ only in the peek flag passed down to the record layer.
int read_common(SSL *s, void *buf, size_t len, int peek, size_t *readbytes) {
    SSL_CONNECTION *sc = plain_connection(s);
    if (sc == nullptr) {
        return 0;
    }
    // Clears a leftover errno, so that whatever is found there afterwards comes from this call.
    set_task_errno(0);
    // A renegotiation asked for earlier gets its chance before any data is read. If it cannot
    // start yet, the request stays set and the read goes ahead.
    if (sc->tls_state.renegotiation_requested != 0) {
        ssl3_check_pending_renegotiation(s, 0);
    }
    // Marks an application read in progress. Finding 2 here after a read that returned -1 is the
    // signal for the second attempt below.
    sc->tls_state.app_read_state = 1;
    int r = s->method->read_bytes(s, rec::kApplicationData, nullptr, static_cast<unsigned char *>(buf), len, peek,
                                  readbytes);
    if (r == -1 && sc->tls_state.app_read_state == 2) {
        // Application data arrived while a renegotiation handshake reads.
        kvrl_statem_set_in_handshake(sc, 1);
        // The in-handshake mark around this read keeps it from entering the handshake again, so it
        // can deliver the data. The mark comes off whatever the result.
        r = s->method->read_bytes(s, rec::kApplicationData, nullptr, static_cast<unsigned char *>(buf), len, peek,
                                  readbytes);
        kvrl_statem_set_in_handshake(sc, 0);
    } else {
        sc->tls_state.app_read_state = 0;
    }
    return r;
}

// The classification rule after a call: a newly failed handshake records
// what kind of failure it was.
void note_failure(SSL_CONNECTION *sc) {
    // A kind that is already set is kept, so a refusal recorded earlier in the same call is not
    // overwritten.
    if (sc->handshake_machine.flow == MSG_FLOW_FAILED && sc->error_kind == 0) {
        const uint32_t c = ERR_peek_oldest_code();
        // An empty error queue or a system error as its oldest entry gives 2, which is later
        // classified as 5; an error from any other library gives 1, classified as 1.
        sc->error_kind = c != 0 && ERR_CODE_LIB(c) != ERR_LIB_SYS ? 1 : 2;
    }
}

// The connection of a public call, or null after refusing it; the entry
// rules of every data-path call.  *failed tells a connection whose message
// flow had already failed from an object that is no connection at all.
SSL_CONNECTION *enter(SSL *s, bool *failed) {
    *failed = false;
    SSL_CONNECTION *sc = s != nullptr ? connection_of(s) : nullptr;
    if (sc == nullptr) {
        return nullptr;
    }
    if (sc->handshake_machine.flow == MSG_FLOW_FAILED) {
        // The failure is permanent: every later call on this connection is marked as kind 1 again
        // and does no I/O.
        sc->error_kind = 1;
        *failed = true;
        return nullptr;
    }
    // Each call starts clean, or the classification of this one could report the failure of an
    // earlier one.
    sc->error_kind = 0;
    return sc;
}

// Hands result back so that a caller can raise the error, record it and return in one statement.
int refuse(SSL_CONNECTION *sc, int reason, int result) {
    KVRL_RAISE(ERR_LIB_SSL, reason);
    sc->error_kind = 1;
    return result;
}

// A bit test and not a comparison, so that every object kind carrying the bit counts.
bool quic_object(const SSL *s) { return s != nullptr && (s->type & kvrl::ssl::kind_quic_bit) != 0; }

// The first checks of reading, peeking and writing: the connection with a
// role, or null with *result set (no_object for an object that is no
// connection, -1 after a failed handshake or without a role).
SSL_CONNECTION *enter_io(SSL *s, int no_object, int *result) {
    bool failed = false;
    SSL_CONNECTION *sc = enter(s, &failed);
    if (sc == nullptr) {
        *result = failed ? -1 : no_object;
        return nullptr;
    }
    if (sc->handshake_entry == nullptr) {
        *result = refuse(sc, SSL_R_UNINITIALIZED, -1);
        return nullptr;
    }
    return sc;
}

}  // namespace

int ssl_read_internal(SSL *s, void *buf, size_t num, size_t *readbytes) {
    if (quic_object(s)) {
        // QUIC objects keep their own state; their handshake runs inside.
        return s->method->read(s, buf, num, readbytes);
    }
    int early = 0;
    SSL_CONNECTION *sc = enter_io(s, -1, &early);
    if (sc == nullptr) {
        return early;
    }
    // After the peer's close a read ends with 0. Resetting the wait reason stops the
    // classification from reporting an old wait, and lets it reach its close_notify test.
    if ((sc->shutdown & SSL_SHUTDOWN_RECEIVED_FLAG) != 0) {
        sc->io_wait_reason = SSL_NOTHING;
        return 0;
    }
    // In these states an early-data call has stopped half way and must be repeated before ordinary
    // reads are allowed.
    if (sc->early_data_state == EARLY_PROGRESS_CONNECT_RETRY || sc->early_data_state == EARLY_PROGRESS_ACCEPT_RETRY) {
        return refuse(sc, ERR_R_SHOULD_NOT_HAVE_BEEN_CALLED, 0);
    }
    // The second argument tells what the caller is about to do: 0 for reading, 1 for writing, -1
    // for a handshake call.
    if (kvrl_statem_settle_before_io(sc, 0) == 0) {
        return -1;
    }
    // The same method function runs either way; in asynchronous mode it is handed to the job
    // wrapper instead of being called directly.
    const int r = ssl_runs_async(sc) ? ssl_async_read(s, buf, num, s->method->read, readbytes)
                                     : s->method->read(s, buf, num, readbytes);
    note_failure(sc);
    return r;
}

// Peeking leaves the data readable and moves no handshake or early-data
// state along, so it neither checks nor settles them.
int ssl_peek_internal(SSL *s, void *buf, size_t num, size_t *readbytes) {
    if (quic_object(s)) {
        return s->method->peek(s, buf, num, readbytes);
    }
    int early = 0;
    // An object that is no connection gives 0 here, where ssl_read_internal gives -1.
    SSL_CONNECTION *sc = enter_io(s, 0, &early);
    if (sc == nullptr) {
        return early;
    }
    if ((sc->shutdown & SSL_SHUTDOWN_RECEIVED_FLAG) != 0) {
        sc->io_wait_reason = SSL_NOTHING;
        return 0;
    }
    const int r = ssl_runs_async(sc) ? ssl_async_read(s, buf, num, s->method->peek, readbytes)
                                     : s->method->peek(s, buf, num, readbytes);
    note_failure(sc);
    return r;
}

int ssl_write_internal(SSL *s, const void *buf, size_t num, uint64_t flags, size_t *written) {
    if (quic_object(s)) {
        return kvrl_quic_write_flags(s, buf, num, flags, written);
    }
    int early = 0;
    SSL_CONNECTION *sc = enter_io(s, 0, &early);
    if (sc == nullptr) {
        return early;
    }
    // Only our own close ends writing. A close received from the peer is not tested here, so data
    // can still be sent after it.
    if ((sc->shutdown & SSL_SHUTDOWN_SENT_FLAG) != 0) {
        sc->io_wait_reason = SSL_NOTHING;
        return refuse(sc, SSL_R_PROTOCOL_IS_SHUTDOWN, -1);
    }
    if (flags != 0) {
        // No write flag means anything to TLS; they are QUIC's.
        return refuse(sc, SSL_R_UNSUPPORTED_WRITE_FLAG, -1);
    }
    // READ_RETRY is refused here though reading allows it: a server in the middle of early data
    // has to write through SSL_write_early_data, which switches the state before it calls this
    // function.
    if (sc->early_data_state == EARLY_PROGRESS_CONNECT_RETRY || sc->early_data_state == EARLY_PROGRESS_ACCEPT_RETRY ||
        sc->early_data_state == EARLY_PROGRESS_READ_RETRY) {
        return refuse(sc, ERR_R_SHOULD_NOT_HAVE_BEEN_CALLED, 0);
    }
    if (kvrl_statem_settle_before_io(sc, 1) == 0) {
        return -1;
    }
    const int r = ssl_runs_async(sc) ? ssl_async_write(s, buf, num, s->method->write, written)
                                     : s->method->write(s, buf, num, written);
    note_failure(sc);
    return r;
}

int ssl3_read_app_data(SSL *s, void *buf, size_t len, size_t *readbytes) {
    return read_common(s, buf, len, 0, readbytes);
}

int ssl3_peek_app_data(SSL *s, void *buf, size_t len, size_t *readbytes) {
    return read_common(s, buf, len, 1, readbytes);
}

int ssl3_write_app_data(SSL *s, const void *buf, size_t len, size_t *written) {
    SSL_CONNECTION *sc = plain_connection(s);
    if (sc == nullptr) {
        return 0;
    }
    set_task_errno(0);
    if (sc->tls_state.renegotiation_requested != 0) {
        ssl3_check_pending_renegotiation(s, 0);
    }
    return s->method->write_bytes(s, rec::kApplicationData, buf, len, written);
}

// One call takes one step: send close_notify, or push out a queued alert, or look for the peer's
// close. If the alert goes out at once, the first call returns 0; a second that finds the peer's
// close_notify returns 1. -1 means the step could not be completed yet.
int ssl3_shutdown_connection(SSL *s) {
    SSL_CONNECTION *sc = plain_connection(s);
    if (sc == nullptr) {
        return 0;
    }
    // With nothing to tell the peer, both directions are simply marked closed and no alert is
    // sent.
    if (sc->quiet_shutdown != 0 || SSL_is_before_handshake(s) != 0) {
        sc->shutdown = SSL_SHUTDOWN_SENT_FLAG | SSL_SHUTDOWN_RECEIVED_FLAG;
        return 1;
    }
    if ((sc->shutdown & SSL_SHUTDOWN_SENT_FLAG) == 0) {
        // Set before sending, so that a repeated call goes to the dispatch branch for the queued
        // alert and does not send a second one.
        sc->shutdown |= SSL_SHUTDOWN_SENT_FLAG;
        ssl3_emit_alert(sc, ALERT_LEVEL_WARNING, AD_CLOSE_NOTIFY);
        if (sc->tls_state.alert_queue_state != 0) {
            return -1;
        }
    } else if (sc->tls_state.alert_queue_state != 0) {
        if (s->method->dispatch_alert(s) == -1) {
            return -1;
        }
    } else if ((sc->shutdown & SSL_SHUTDOWN_RECEIVED_FLAG) == 0) {
        size_t n = 0;
        // Asks for no content type and offers no buffer, so it only lets incoming records be
        // processed. Its result is ignored because the received flag, tested next, is what counts.
        s->method->read_bytes(s, 0, nullptr, nullptr, 0, 0, &n);
        if ((sc->shutdown & SSL_SHUTDOWN_RECEIVED_FLAG) == 0) {
            return -1;
        }
    }
    return sc->shutdown == (SSL_SHUTDOWN_SENT_FLAG | SSL_SHUTDOWN_RECEIVED_FLAG) && sc->tls_state.alert_queue_state == 0
               ? 1
               : 0;
}

// Only records the wish; ssl3_check_pending_renegotiation starts it during a later call. Without a
// role nothing is recorded, yet the result is still 1.
int ssl3_request_renegotiation(SSL *s) {
    SSL_CONNECTION *sc = plain_connection(s);
    if (sc == nullptr) {
        return 0;
    }
    if (sc->handshake_entry != nullptr) {
        sc->tls_state.renegotiation_requested = 1;
    }
    return 1;
}

int ssl3_check_pending_renegotiation(SSL *s, int allow_in_handshake) {
    SSL_CONNECTION *sc = plain_connection(s);
    if (sc == nullptr || sc->tls_state.renegotiation_requested == 0) {
        return 0;
    }
    // A handshake must not start between the parts of a record still being read or written, nor
    // inside another handshake unless the caller allows it. The request survives this return and
    // is tried again later.
    if (ssl_rlayer_has_unprocessed_input(&sc->record_front) != 0 ||
        ssl_rlayer_has_pending_write(&sc->record_front) != 0 ||
        (allow_in_handshake == 0 && sc->handshake_machine.in_handshake != 0)) {
        return 0;
    }
    // A server starts by asking for a ClientHello; a client writes it.
    kvrl_statem_request_renegotiation(sc);
    sc->renegotiate = 1;
    // Cleared only now that the renegotiation has really begun; the caller learns of it through
    // the 1 below.
    sc->tls_state.renegotiation_requested = 0;
    ++sc->tls_state.renegotiations_started;
    ++sc->tls_state.renegotiations_since_reset;
    return 1;
}

// The order of the tests decides the answer: success, QUIC's own record, a recorded failure, a
// wait on a BIO, other waits, a clean close, and 5 for what is left. With use_kind 0 the recorded
// failure is passed over.
int kvrl_ssl_classify_result_internal(const SSL *s, int ret, int use_kind) {
    if (ret > 0) {
        return 0;
    }
    // A QUIC object's own record of its last I/O call comes first; without
    // one the rules below decide, from its TLS connection's state, not from
    // whatever else left an error on the queue.
    const bool quic = quic_object(s);
    if (quic) {
        const int kind = kvrl_quic_last_error_kind(s, ret);
        if (kind != 0) {
            return kind;
        }
    }
    const SSL_CONNECTION *sc = s != nullptr ? connection_of(s) : nullptr;
    if (sc == nullptr) {
        return 1;
    }
    // Tested before the wait reason, which may still hold a value from before the failure.
    if (use_kind != 0 && sc->error_kind == 1) {
        return 1;
    }
    if (use_kind != 0 && sc->error_kind == 2) {
        return 5;
    }
    const bool reading = sc->io_wait_reason == SSL_READING;
    if (!quic && (reading || sc->io_wait_reason == SSL_WRITING)) {
        const BIO *b = reading ? sc->rbio : sc->wbio;
        if (b == nullptr) {
            // A connection its DTLS listener serves has no BIO of its own:
            // it waits for the next datagram of its peer, or for room on
            // the listener's socket.
            const bool by_listener = dtls1_listener_of(sc) != nullptr;
            return by_listener ? (reading ? 2 : 3) : 5;
        }
        const int first = reading ? BIO_FLAGS_READ : BIO_FLAGS_WRITE;
        // A BIO can need the opposite direction to make progress. If the connection is reading but
        // the read BIO is flagged for writing, the answer is 3, so that the caller waits for the
        // right event.
        const int second = reading ? BIO_FLAGS_WRITE : BIO_FLAGS_READ;
        if (BIO_test_flags(b, first) != 0) {
            return reading ? 2 : 3;
        }
        if (BIO_test_flags(b, second) != 0) {
            return reading ? 3 : 2;
        }
        if (BIO_test_flags(b, BIO_FLAGS_IO_SPECIAL) != 0) {
            // The cast is needed because sc is const here while the call takes a plain pointer;
            // the BIO is only queried.
            const int why = BIO_get_retry_reason(const_cast<BIO *>(b));
            return why == BIO_RETRY_REASON_CONNECT ? 7 : why == BIO_RETRY_REASON_ACCEPT ? 8 : 5;
        }
    }
    // These waits are not for a BIO, and the numbers differ between the two scales: wait reason 5
    // becomes 9, and 8 becomes 12.
    const int wait = quic ? kvrl_quic_want_state(s) : sc->io_wait_reason;
    switch (wait) {
    case 4:
        return 4;
    case 8:
        return 12;
    case 5:
        return 9;
    case 6:
        return 10;
    case 7:
        return 11;
    default:
        break;
    }
    // The flag alone is not enough: a quiet shutdown also sets it without any alert having
    // arrived. Only a received close_notify gives 6.
    if ((sc->shutdown & SSL_SHUTDOWN_RECEIVED_FLAG) != 0 && sc->tls_state.warn_alert == AD_CLOSE_NOTIFY) {
        return 6;
    }
    return 5;
}

extern "C" {

int SSL_read(SSL *s, void *buf, int num) {
    SSL_CONNECTION *sc = s != nullptr ? connection_of(s) : nullptr;
    // Checked before the cast to size_t, which would turn -1 into a huge length. The kind is
    // recorded by hand because ssl_read_internal, which otherwise does so, is not reached.
    if (num < 0) {
        KVRL_RAISE(ERR_LIB_SSL, SSL_R_BAD_LENGTH);
        if (sc != nullptr) {
            sc->error_kind = 1;
        }
        return -1;
    }
    size_t n = 0;
    const int r = ssl_read_internal(s, buf, static_cast<size_t>(num), &n);
    // The count is limited by num, which was an int, so the cast back loses nothing.
    return r > 0 ? static_cast<int>(n) : r;
}

int SSL_read_sized(SSL *s, void *buf, size_t num, size_t *readbytes) {
    const int r = ssl_read_internal(s, buf, num, readbytes);
    // The sized calls report failure as 0 only, so a caller needs SSL_classify_result to tell a
    // wait from a close or an error.
    return r < 0 ? 0 : r;
}

int SSL_peek(SSL *s, void *buf, int num) {
    SSL_CONNECTION *sc = s != nullptr ? connection_of(s) : nullptr;
    // Refused before the conversion to size_t, as in SSL_read.
    if (num < 0) {
        KVRL_RAISE(ERR_LIB_SSL, SSL_R_BAD_LENGTH);
        if (sc != nullptr) {
            sc->error_kind = 1;
        }
        return -1;
    }
    size_t n = 0;
    const int r = ssl_peek_internal(s, buf, static_cast<size_t>(num), &n);
    return r > 0 ? static_cast<int>(n) : r;
}

int SSL_peek_sized(SSL *s, void *buf, size_t num, size_t *readbytes) {
    const int r = ssl_peek_internal(s, buf, num, readbytes);
    return r < 0 ? 0 : r;
}

int SSL_write(SSL *s, const void *buf, int num) {
    SSL_CONNECTION *sc = s != nullptr ? connection_of(s) : nullptr;
    if (num < 0) {
        KVRL_RAISE(ERR_LIB_SSL, SSL_R_BAD_LENGTH);
        if (sc != nullptr) {
            sc->error_kind = 1;
        }
        return -1;
    }
    size_t n = 0;
    // Flags are always 0 on this path, so the unsupported-flag refusal cannot be triggered from
    // here.
    const int r = ssl_write_internal(s, buf, static_cast<size_t>(num), 0, &n);
    return r > 0 ? static_cast<int>(n) : r;
}

int SSL_write_sized(SSL *s, const void *buf, size_t num, size_t *written) {
    const int r = ssl_write_internal(s, buf, num, 0, written);
    return r < 0 ? 0 : r;
}

int SSL_do_handshake(SSL *s) {
    if (quic_object(s)) {
        return kvrl_quic_drive_handshake(s);
    }
    bool failed = false;
    SSL_CONNECTION *sc = enter(s, &failed);
    if (sc == nullptr) {
        return -1;
    }
    if (sc->handshake_entry == nullptr) {
        return refuse(sc, SSL_R_CONNECTION_TYPE_NOT_SET, -1);
    }
    if (kvrl_statem_settle_before_io(sc, -1) == 0) {
        note_failure(sc);
        return -1;
    }
    // Must come before the test below: starting a requested renegotiation puts the connection back
    // into a handshake, which that test then runs.
    s->method->renegotiate_check(s, 0);
    // Stays 1 if there is no handshake to run, so calling this on an established connection
    // succeeds without doing anything.
    int r = 1;
    if (sc->handshake_machine.in_handshake != 0 || SSL_is_before_handshake(s) != 0) {
        r = ssl_runs_async(sc) ? ssl_async_handshake(s) : sc->handshake_entry(s);
    }
    note_failure(sc);
    return r;
}

int SSL_shutdown(SSL *s) {
    if (quic_object(s)) {
        return kvrl_quic_conn_shutdown(s, 0, nullptr, 0);
    }
    bool failed = false;
    SSL_CONNECTION *sc = enter(s, &failed);
    if (sc == nullptr) {
        return -1;
    }
    if (sc->handshake_entry == nullptr) {
        return refuse(sc, SSL_R_UNINITIALIZED, -1);
    }
    // A DTLS 1.3 KeyUpdate that asks nothing back and is not yet on its way
    // has no reason to go out before the close: it would only wait for an
    // acknowledgement the closing peer need not send.
    if (kvrl::dtls::is_dtls13(sc) && sc->tls_state.own_finished_value_len != 0 &&
        sc->tls_state.peer_finished_value_len != 0 && sc->handshake_machine.flow == MSG_FLOW_DONE &&
        sc->handshake_machine.hand_state == HS_OK && sc->key_update == 0 &&
        (sc->dtls_state == nullptr || sc->dtls_state->key_update_pending == 0)) {
        // Dropping the update and leaving the handshaking state go together. Without the second
        // step the check that follows would refuse the shutdown as still in a handshake.
        sc->key_update = -1;
        kvrl_statem_set_handshaking(sc, 0);
    }
    // A connection that has not begun its handshake passes: ssl3_shutdown_connection then just
    // marks both directions closed.
    if (sc->handshake_machine.in_handshake != 0 && SSL_is_before_handshake(s) == 0) {
        return refuse(sc, SSL_R_SHUTDOWN_WHILE_IN_INIT, -1);
    }
    const int r = ssl_runs_async(sc) ? ssl_async_op(s, s->method->shutdown) : s->method->shutdown(s);
    note_failure(sc);
    return r;
}

int SSL_classify_result(const SSL *s, int ret) { return kvrl_ssl_classify_result_internal(s, ret, 1); }

// ---- TLS 1.3 early data ----

int SSL_write_early_data(SSL *s, const void *buf, size_t num, size_t *written) {
    SSL_CONNECTION *sc = plain_connection(s);
    if (sc == nullptr) {
        return 0;
    }
    if (sc->handshake_machine.flow == MSG_FLOW_FAILED) {
        sc->error_kind = 1;
        return 0;
    }
    sc->error_kind = 0;
    // The saved state says where a repeated call resumes. A first client call runs through
    // CONNECTING, WRITE_RETRY, WRITING and WRITE_FLUSH and ends in WRITE_RETRY, so the next piece
    // of early data skips the handshake and goes straight to the write.
    switch (sc->early_data_state) {
    case EARLY_PROGRESS_NONE:
        if (sc->server == 0 && sc->early_data_unavailable != 0 && SSL_is_before_handshake(s) == 0) {
            // The ClientHello could not carry early data: the bytes go as
            // ordinary data once the handshake is done, never lost.
            if (SSL_do_handshake(s) != 1) {
                return 0;
            }
            return SSL_write_sized(s, buf, num, written);
        }
        // Early data needs a client that has not started its handshake, and either a session that
        // permits early data or a callback that may supply one.
        if (sc->server != 0 || SSL_is_before_handshake(s) == 0 ||
            ((sc->session == nullptr || sc->session->max_early_data == 0) && sc->psk_use_session_cb == nullptr)) {
            return refuse(sc, ERR_R_SHOULD_NOT_HAVE_BEEN_CALLED, 0);
        }
        [[fallthrough]];
    case EARLY_PROGRESS_CONNECT_RETRY: {
        sc->early_data_state = EARLY_PROGRESS_CONNECTING;
        const int r = SSL_run_client_handshake(s);
        if (sc->early_data_state == EARLY_PROGRESS_NONE) {
            // Early data turned out not to be possible: see above.
            return r == 1 ? SSL_write_sized(s, buf, num, written) : 0;
        }
        if (r <= 0) {
            // Puts the state back so that the caller can repeat the call and carry on with the
            // same handshake.
            sc->early_data_state = EARLY_PROGRESS_CONNECT_RETRY;
            return 0;
        }
        sc->early_data_state = EARLY_PROGRESS_WRITE_RETRY;
    }
        [[fallthrough]];
    case EARLY_PROGRESS_WRITE_RETRY: {
        sc->early_data_state = EARLY_PROGRESS_WRITING;
        // A partial early write could not be completed after the handshake.
        const uint32_t mode = sc->mode;
        // With partial writes off, a successful write has taken all num bytes, which is why the
        // flush step can report num as written. The caller's mode is restored whether the write
        // succeeds or not.
        sc->mode &= ~SSL_MODE_PARTIAL_WRITES;
        size_t n = 0;
        const int r = ssl_write_internal(s, buf, num, 0, &n);
        sc->mode = mode;
        if (r <= 0) {
            sc->early_data_state = EARLY_PROGRESS_WRITE_RETRY;
            return 0;
        }
        sc->early_data_state = EARLY_PROGRESS_WRITE_FLUSH;
    }
        [[fallthrough]];
    case EARLY_PROGRESS_WRITE_FLUSH:
        // A failed flush leaves the state at WRITE_FLUSH, so the repeated call only flushes and
        // does not write the same bytes twice.
        if (kvrl_statem_flush(sc) != 1) {
            return 0;
        }
        *written = num;
        sc->early_data_state = EARLY_PROGRESS_WRITE_RETRY;
        return 1;
    case EARLY_PROGRESS_READ_RETRY:
    case EARLY_PROGRESS_DONE_READING: {
        // A server answering before the client has finished its handshake.
        const int32_t was = sc->early_data_state;
        // ssl_write_internal refuses READ_RETRY, so the state is switched for the length of the
        // write and then restored, letting the server go on reading early data where it was.
        sc->early_data_state = EARLY_PROGRESS_UNAUTH_WRITING;
        const int r = ssl_write_internal(s, buf, num, 0, written);
        if (r > 0) {
            (void)kvrl_statem_flush(sc);
        }
        sc->early_data_state = was;
        return r > 0 ? r : 0;
    }
    default:
        return refuse(sc, ERR_R_SHOULD_NOT_HAVE_BEEN_CALLED, 0);
    }
}

// For servers only. The caller repeats the call while it returns success, and after an error that
// was only a wait; FINISH means that no more early data will come and the handshake can be
// completed.
int SSL_read_early_data(SSL *s, void *buf, size_t num, size_t *readbytes) {
    SSL_CONNECTION *sc = plain_connection(s);
    if (sc == nullptr) {
        KVRL_RAISE(ERR_LIB_SSL, ERR_R_SHOULD_NOT_HAVE_BEEN_CALLED);
        return SSL_READ_EARLY_DATA_ERROR;
    }
    if (sc->handshake_machine.flow == MSG_FLOW_FAILED) {
        sc->error_kind = 1;
        return SSL_READ_EARLY_DATA_ERROR;
    }
    sc->error_kind = 0;
    if (sc->server == 0) {
        return refuse(sc, ERR_R_SHOULD_NOT_HAVE_BEEN_CALLED, SSL_READ_EARLY_DATA_ERROR);
    }
    switch (sc->early_data_state) {
    case EARLY_PROGRESS_NONE:
        if (SSL_is_before_handshake(s) == 0) {
            return refuse(sc, ERR_R_SHOULD_NOT_HAVE_BEEN_CALLED, SSL_READ_EARLY_DATA_ERROR);
        }
        [[fallthrough]];
    case EARLY_PROGRESS_ACCEPT_RETRY: {
        sc->early_data_state = EARLY_PROGRESS_ACCEPTING;
        if (SSL_run_server_handshake(s) <= 0) {
            // A handshake that has to wait also ends up here. The next call re-enters at
            // ACCEPT_RETRY and skips the test for an untouched connection.
            sc->early_data_state = EARLY_PROGRESS_ACCEPT_RETRY;
            return SSL_READ_EARLY_DATA_ERROR;
        }
        sc->early_data_state = EARLY_PROGRESS_READ_RETRY;
    }
        [[fallthrough]];
    case EARLY_PROGRESS_READ_RETRY:
        break;
    default:
        return refuse(sc, ERR_R_SHOULD_NOT_HAVE_BEEN_CALLED, SSL_READ_EARLY_DATA_ERROR);
    }
    // If early data was not accepted there is nothing to read, and the call goes straight to
    // FINISH with a count of 0.
    if (sc->extension_state.early_data == EARLY_OUTCOME_ACCEPTED) {
        sc->early_data_state = EARLY_PROGRESS_READING;
        size_t n = 0;
        const int r = ssl_read_internal(s, buf, num, &n);
        // The state turns to DONE_READING during the read when the early data ends, and a read
        // without data is then the normal end and not an error. In every other case READ_RETRY is
        // restored, so the next call reads on.
        if (r > 0 || sc->early_data_state != EARLY_PROGRESS_DONE_READING) {
            sc->early_data_state = EARLY_PROGRESS_READ_RETRY;
            *readbytes = r > 0 ? n : 0;
            return r > 0 ? SSL_READ_EARLY_DATA_SUCCESS : SSL_READ_EARLY_DATA_ERROR;
        }
    } else {
        sc->early_data_state = EARLY_PROGRESS_DONE_READING;
    }
    *readbytes = 0;
    return SSL_READ_EARLY_DATA_FINISH;
}

}  // extern "C"
