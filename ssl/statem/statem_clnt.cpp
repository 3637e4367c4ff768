// The client role of the handshake: the read and write transitions, the
// work before and after each message, the constructor and processor
// dispatch and the size limits.  ClientHello and ServerHello are in
// statem_clnt_hello.cpp, the server's Certificate in statem_clnt_cert.cpp,
// the flight answering it (client certificate, ClientKeyExchange) in
// statem_clnt_kex.cpp, the smaller messages in statem_clnt_msgs.cpp.
// The source name the errors raised here carry (one name for all the
// files of a part of the handshake).
#define KVRL_SOURCE_FILE "ssl/statem/statem_clnt"

#include "statem_clnt_local.h"

#include "statem_dtls.h"

#include <kovrel/err.h>

#include "internal/core.h"
#include "internal/err.h"
#include "../ssl_ciph.h"

namespace {

using kvrl::clnt::is_dtls;
using kvrl::clnt::is_quic;
using kvrl::clnt::is_tls13;
using kvrl::clnt::middlebox;
namespace ciph = kvrl::ciph;

// ---- Predicates on the chosen suite (TLS 1.2 and below) ----

uint32_t suite_kx(const SSL_CONNECTION *s) {
    // No suite is set until one has been chosen. The bits are then 0, so key_exchange_expected and
    // psk_family answer false, while cert_expected, which looks for the absence of bits, answers
    // true.
    const SSL_CIPHER_SUITE *c = s->tls_state.new_suite;
    return c != nullptr ? c->kx_bits : 0;
}
uint32_t suite_auth(const SSL_CONNECTION *s) {
    const SSL_CIPHER_SUITE *c = s->tls_state.new_suite;
    return c != nullptr ? c->auth_bits : 0;
}
// A ServerKeyExchange is required: DHE, ECDHE, their PSK forms, SRP.
bool key_exchange_expected(const SSL_CONNECTION *s) {
    // The forms that need this message carry fresh public parameters, or the SRP ones, that the
    // client can't compute its share without. Plain RSA key transport matches none of the bits, as
    // the key comes from the certificate.
    return (suite_kx(s) & (ciph::kKxDHE | ciph::kKxECDHE | ciph::kKxDHEPSK | ciph::kKxECDHEPSK | ciph::kKxSRP)) != 0;
}
bool psk_family(const SSL_CONNECTION *s) { return (suite_kx(s) & ciph::kKxPSKFamily) != 0; }
// The server authenticates with a certificate.
bool cert_expected(const SSL_CONNECTION *s) {
    // Tests that none of the three bits is set, so every other authentication kind counts as
    // certificate based without being listed. A new kind that works without a certificate has to
    // be added to this mask.
    return (suite_auth(s) & (ciph::kAuthNULL | ciph::kAuthSRP | ciph::kAuthPSK)) == 0;
}
// An anonymous, SRP or PSK server may not ask the client for a certificate, so the answer is the
// same as for the server's own certificate. A request under such a suite finds no row and ends as
// an unexpected message.
bool cert_request_allowed(const SSL_CONNECTION *s) { return cert_expected(s); }

// Separates the ACK-driven protocol from DTLS 1.2, which shares the datagram transport but neither
// the ACK message nor the KeyUpdate. Most ACK rows, the handling of held-back answers and the
// timer rule depend on this test.
bool dtls13(const SSL_CONNECTION *s) { return is_dtls(s) && is_tls13(s); }

// ---- Read transitions ----

bool resumed(const SSL_CONNECTION *s) { return s->session_reused != 0; }
bool not_resumed(const SSL_CONNECTION *s) { return s->session_reused == 0; }
// QUIC updates its keys by its own means and forbids the TLS KeyUpdate message, so one that
// arrives there finds no row and is refused.
bool not_quic(const SSL_CONNECTION *s) { return !is_quic(s); }
// True only while the offer stands and no request is being served. begin_post_handshake_auth moves
// the state to PHA_REQUESTED, so a second CertificateRequest is refused until the state is back at
// PHA_OFFERED.
bool pha_offered(const SSL_CONNECTION *s) { return s->pha_state == PHA_OFFERED; }
bool ticket_expected(const SSL_CONNECTION *s) { return s->extension_state.ticket_expected != 0; }
bool no_ticket_expected(const SSL_CONNECTION *s) { return s->extension_state.ticket_expected == 0; }
bool status_expected(const SSL_CONNECTION *s) { return s->extension_state.status_expected != 0; }

// An abbreviated handshake: the server's Finished follows its
// ChangeCipherSpec, after a NewSessionTicket when one was promised.
bool resumed_with_ticket(const SSL_CONNECTION *s) { return resumed(s) && ticket_expected(s); }
bool resumed_without_ticket(const SSL_CONNECTION *s) { return resumed(s) && no_ticket_expected(s); }
// A full handshake.
bool full_dtls(const SSL_CONNECTION *s) { return not_resumed(s) && is_dtls(s); }
bool full_with_cert(const SSL_CONNECTION *s) { return not_resumed(s) && cert_expected(s); }
// A full handshake without a server certificate: its key exchange message,
// else (nothing to exchange) ServerHelloDone at once.  Without a
// certificate no request may come.
bool full_anon_kx(const SSL_CONNECTION *s) {
    // An anonymous ECDHE suite passes through key_exchange_expected, a plain PSK suite through
    // psk_family. For the PSK suite full_anon_done holds as well, so the server may send either
    // message after its ServerHello; for the ECDHE suite the key exchange is the only way on.
    return not_resumed(s) && !cert_expected(s) && (key_exchange_expected(s) || psk_family(s));
}
bool full_anon_request(const SSL_CONNECTION *s) {
    return not_resumed(s) && !cert_expected(s) && !key_exchange_expected(s) && cert_request_allowed(s);
}
bool full_anon_done(const SSL_CONNECTION *s) {
    return not_resumed(s) && !cert_expected(s) && !key_exchange_expected(s);
}
// After the server's certificate (and its status, when promised): the key
// exchange message when the suite has one (a PSK suite may send one
// without needing it), a certificate request, ServerHelloDone.
bool kx_may_follow(const SSL_CONNECTION *s) { return key_exchange_expected(s) || psk_family(s); }
// A required key exchange must not be skipped. With an ECDHE certificate suite this is false after
// the certificate, and the request becomes possible only from HS_CR_KEY_EXCH. With an RSA suite it
// is true at once, and so is done_may_follow.
bool request_may_follow(const SSL_CONNECTION *s) { return !key_exchange_expected(s) && cert_request_allowed(s); }
bool done_may_follow(const SSL_CONNECTION *s) { return !key_exchange_expected(s); }
bool no_status_kx_may_follow(const SSL_CONNECTION *s) { return !status_expected(s) && kx_may_follow(s); }
bool no_status_request_may_follow(const SSL_CONNECTION *s) { return !status_expected(s) && request_may_follow(s); }
bool no_status_done_may_follow(const SSL_CONNECTION *s) { return !status_expected(s) && done_may_follow(s); }

// With a session-secret callback the server's ChangeCipherSpec, not the
// echoed id, tells that it resumed the ticket session.
bool resumed_by_secret_callback(const SSL_CONNECTION *s) {
    // The row with this test matches only a ChangeCipherSpec. A server that declines the ticket
    // sends its Certificate instead and takes the full-handshake rows, so the callback being set
    // does not by itself decide anything.
    return not_resumed(s) && s->version >= TLS1_VERSION && s->session_secret_cb != nullptr && s->session != nullptr &&
           s->session->tlsext_tick != nullptr;
}
bool mark_resumed(SSL_CONNECTION *s) {
    // The later rows read this flag: once it is set, the server's Finished leads to our own
    // ChangeCipherSpec and Finished (HS_CR_FINISHED to HS_CW_CHANGE). Left at 0, the client would
    // go straight to HS_OK and never send its Finished.
    s->session_reused = 1;
    return true;
}

// A post-handshake CertificateRequest: its transcript continues from the
// end of the handshake (RFC 8446 section 4.4.1).
bool begin_post_handshake_auth(SSL_CONNECTION *s) {
    // The state is what tells this exchange from the main handshake later on: it selects the
    // answering rows from HS_CR_CERT_REQ, and in the work after our Finished it keeps the
    // application keys from being installed again.
    s->pha_state = PHA_REQUESTED;
    if (!tls13_restore_handshake_digest_for_pha(s)) {
        // A callee may already have raised the fatal error with its own alert and reason. This
        // check, repeated after many calls here, adds the general internal error only when nothing
        // was raised, so the more exact cause is not replaced.
        if (!kvrl_statem_has_failed(s)) {
            kvrl_statem_fatal_error(s, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR);
        }
        return false;
    }
    return true;
}

// TLS 1.3 and DTLS 1.3.  There is no certificate-compression algorithm, so
// CompressedCertificate is never read.
constexpr STATEM_READ_ROW kRead13[] = {
    {HS_OK, MT_DTLS13_ACK, nullptr, HS_CR_ACK, kvrl_statem_remember_for_ack},
    {HS_OK, MT_NEW_SESSION_TICKET, nullptr, HS_CR_SESSION_TICKET, nullptr},
    {HS_OK, MT_KEY_UPDATE, not_quic, HS_CR_KEY_UPDATE, nullptr},
    {HS_OK, MT_CERTIFICATE_REQUEST, pha_offered, HS_CR_CERT_REQ, begin_post_handshake_auth},
    {HS_CW_FINISHED, MT_DTLS13_ACK, nullptr, HS_CR_ACK, kvrl_statem_remember_for_ack},
    {HS_CW_FINISHED, MT_NEW_SESSION_TICKET, nullptr, HS_CR_SESSION_TICKET, nullptr},
    {HS_CW_FINISHED, MT_KEY_UPDATE, not_quic, HS_CR_KEY_UPDATE, nullptr},
    {HS_CW_FINISHED, MT_CERTIFICATE_REQUEST, pha_offered, HS_CR_CERT_REQ, begin_post_handshake_auth},
    {HS_CW_KEY_UPDATE, MT_DTLS13_ACK, nullptr, HS_CR_ACK, kvrl_statem_remember_for_ack},
    {HS_CW_KEY_UPDATE, MT_NEW_SESSION_TICKET, nullptr, HS_CR_SESSION_TICKET, nullptr},
    {HS_CW_KEY_UPDATE, MT_KEY_UPDATE, not_quic, HS_CR_KEY_UPDATE, nullptr},
    {HS_CW_KEY_UPDATE, MT_CERTIFICATE_REQUEST, pha_offered, HS_CR_CERT_REQ, begin_post_handshake_auth},
    {HS_CW_CLIENT_HELLO, MT_SERVER_HELLO, nullptr, HS_CR_SERVER_HELLO, nullptr},
    {HS_CR_SERVER_HELLO, MT_ENCRYPTED_EXTENSIONS, nullptr, HS_CR_ENCRYPTED_EXTENSIONS, nullptr},
    {HS_CR_ENCRYPTED_EXTENSIONS, MT_FINISHED, resumed, HS_CR_FINISHED, nullptr},
    {HS_CR_ENCRYPTED_EXTENSIONS, MT_CERTIFICATE_REQUEST, not_resumed, HS_CR_CERT_REQ, nullptr},
    {HS_CR_ENCRYPTED_EXTENSIONS, MT_CERTIFICATE, not_resumed, HS_CR_CERT, nullptr},
    {HS_CR_CERT_REQ, MT_CERTIFICATE, nullptr, HS_CR_CERT, nullptr},
    {HS_CR_CERT, MT_CERTIFICATE_VERIFY, nullptr, HS_CR_CERT_VERIFY, nullptr},
    {HS_CR_COMP_CERT, MT_CERTIFICATE_VERIFY, nullptr, HS_CR_CERT_VERIFY, nullptr},
    {HS_CR_CERT_VERIFY, MT_FINISHED, nullptr, HS_CR_FINISHED, nullptr},
};

// TLS 1.2 and below, and every connection before the version is known.
constexpr STATEM_READ_ROW kRead12[] = {
    {HS_OK, MT_HELLO_REQUEST, nullptr, HS_CR_HELLO_REQ, nullptr},
    {HS_CW_CLIENT_HELLO, MT_SERVER_HELLO, nullptr, HS_CR_SERVER_HELLO, nullptr},
    {HS_CW_CLIENT_HELLO, MT_HELLO_VERIFY_REQUEST, is_dtls, HS_CR_HELLO_VERIFY_REQUEST, nullptr},
    {HS_EARLY_DATA, MT_SERVER_HELLO, nullptr, HS_CR_SERVER_HELLO, nullptr},
    {HS_CR_SERVER_HELLO, MT_NEW_SESSION_TICKET, resumed_with_ticket, HS_CR_SESSION_TICKET, nullptr},
    {HS_CR_SERVER_HELLO, MT_CHANGE_CIPHER_SPEC, resumed_without_ticket, HS_CR_CHANGE, nullptr},
    {HS_CR_SERVER_HELLO, MT_HELLO_VERIFY_REQUEST, full_dtls, HS_CR_HELLO_VERIFY_REQUEST, nullptr},
    {HS_CR_SERVER_HELLO, MT_CHANGE_CIPHER_SPEC, resumed_by_secret_callback, HS_CR_CHANGE, mark_resumed},
    {HS_CR_SERVER_HELLO, MT_CERTIFICATE, full_with_cert, HS_CR_CERT, nullptr},
    {HS_CR_SERVER_HELLO, MT_SERVER_KEY_EXCHANGE, full_anon_kx, HS_CR_KEY_EXCH, nullptr},
    {HS_CR_SERVER_HELLO, MT_CERTIFICATE_REQUEST, full_anon_request, HS_CR_CERT_REQ, nullptr},
    {HS_CR_SERVER_HELLO, MT_SERVER_DONE, full_anon_done, HS_CR_SERVER_DONE, nullptr},
    {HS_CR_CERT, MT_CERTIFICATE_STATUS, status_expected, HS_CR_CERT_STATUS, nullptr},
    {HS_CR_CERT, MT_SERVER_KEY_EXCHANGE, no_status_kx_may_follow, HS_CR_KEY_EXCH, nullptr},
    {HS_CR_CERT, MT_CERTIFICATE_REQUEST, no_status_request_may_follow, HS_CR_CERT_REQ, nullptr},
    {HS_CR_CERT, MT_SERVER_DONE, no_status_done_may_follow, HS_CR_SERVER_DONE, nullptr},
    {HS_CR_COMP_CERT, MT_CERTIFICATE_STATUS, status_expected, HS_CR_CERT_STATUS, nullptr},
    {HS_CR_COMP_CERT, MT_SERVER_KEY_EXCHANGE, no_status_kx_may_follow, HS_CR_KEY_EXCH, nullptr},
    {HS_CR_COMP_CERT, MT_CERTIFICATE_REQUEST, no_status_request_may_follow, HS_CR_CERT_REQ, nullptr},
    {HS_CR_COMP_CERT, MT_SERVER_DONE, no_status_done_may_follow, HS_CR_SERVER_DONE, nullptr},
    {HS_CR_CERT_STATUS, MT_SERVER_KEY_EXCHANGE, kx_may_follow, HS_CR_KEY_EXCH, nullptr},
    {HS_CR_CERT_STATUS, MT_CERTIFICATE_REQUEST, request_may_follow, HS_CR_CERT_REQ, nullptr},
    {HS_CR_CERT_STATUS, MT_SERVER_DONE, done_may_follow, HS_CR_SERVER_DONE, nullptr},
    {HS_CR_KEY_EXCH, MT_CERTIFICATE_REQUEST, cert_request_allowed, HS_CR_CERT_REQ, nullptr},
    {HS_CR_KEY_EXCH, MT_SERVER_DONE, nullptr, HS_CR_SERVER_DONE, nullptr},
    {HS_CR_CERT_REQ, MT_SERVER_DONE, nullptr, HS_CR_SERVER_DONE, nullptr},
    {HS_CW_FINISHED, MT_NEW_SESSION_TICKET, ticket_expected, HS_CR_SESSION_TICKET, nullptr},
    {HS_CW_FINISHED, MT_CHANGE_CIPHER_SPEC, no_ticket_expected, HS_CR_CHANGE, nullptr},
    {HS_CR_SESSION_TICKET, MT_CHANGE_CIPHER_SPEC, nullptr, HS_CR_CHANGE, nullptr},
    {HS_CR_CHANGE, MT_FINISHED, nullptr, HS_CR_FINISHED, nullptr},
};

// ---- Write transitions, TLS 1.3 and DTLS 1.3 ----

// DTLS 1.3: an ACK is owed; it goes out before anything else is written.
bool ack_due(const SSL_CONNECTION *s) { return (s->handshake_machine.bits & STATEM_BIT_ACK_DUE) != 0; }
// HS_CW_ACK itself is left out because the bit is still set while the ACK is being written and is
// cleared only by the row that leaves that state. Without the exclusion this row would match again
// after each ACK and the state would never be left.
bool ack_interrupts(const SSL_CONNECTION *s) { return ack_due(s) && s->handshake_machine.hand_state != HS_CW_ACK; }
constexpr STATEM_WRITE_ROW kWrite13Ack[] = {
    {HS_ROW_ANY, ack_interrupts, HS_CW_ACK, WRITE_STEP_CONTINUE, kvrl_statem_remember_for_ack_write},
};

// A message the read path already holds is read first: a KeyUpdate among
// them must move the read keys before anything else, and the one KeyUpdate
// owed answers every request (RFC 8446 section 4.6.3).
bool no_key_update_owed(const SSL_CONNECTION *s) { return s->key_update == -1; }
bool handshake_message_held(const SSL_CONNECTION *s) {
    // DTLS is excluded because its messages are reassembled from fragments elsewhere. The same
    // question is asked for DTLS 1.3 in the work before HS_OK, through
    // dtls1_next_message_buffered.
    return !is_dtls(s) && ssl_rlayer_has_handshake_message(&s->record_front) != 0;
}
// Our KeyUpdate has been sent but its ACK has not come, so the peer may not have our next keys
// yet. The dtls13 test comes first, so the query is not made for other connections.
bool own_key_update_waiting(const SSL_CONNECTION *s) { return dtls13(s) && dtls13_own_keyupdate_waiting(s) != 0; }
bool messages_unacked(const SSL_CONNECTION *s) { return dtls13(s) && dtls1_has_unacked_messages(s) != 0; }

// A post-handshake CertificateRequest is answered, but over DTLS 1.3 no
// new flight goes before the peer has our new keys; a request after our
// close_notify is answered with nothing.
bool pha_requested(const SSL_CONNECTION *s) { return s->pha_state == PHA_REQUESTED; }
// The row using this comes before the other pha_requested rows, so it catches the request first.
// It parks the answer in deferred_write_state through kvrl_statem_hold_back and ends writing; the
// write transition takes it up again later.
bool pha_answer_waits(const SSL_CONNECTION *s) { return pha_requested(s) && own_key_update_waiting(s); }
bool cert_compressed(const SSL_CONNECTION *s) {
    return s->extension_state.client_cert_type == kvrl::clnt::kCertTypeX509 && s->cert_comp_alg != 0;
}
bool pha_compressed_cert(const SSL_CONNECTION *s) { return pha_requested(s) && cert_compressed(s); }
bool close_sent(const SSL_CONNECTION *s) { return (s->shutdown & SSL_SHUTDOWN_SENT_FLAG) != 0; }

// After the server's Finished: the end of the early data, the
// compatibility ChangeCipherSpec, a certificate when one was asked for,
// then Finished.
bool early_data_written(const SSL_CONNECTION *s) {
    // True when the client has been writing early data, whether the application has finished or is
    // still in the middle of a retry. The two cases part in the work before
    // HS_PENDING_EARLY_DATA_END, where only the finished one goes on.
    return s->early_data_state == EARLY_PROGRESS_WRITE_RETRY || s->early_data_state == EARLY_PROGRESS_DONE_WRITING;
}
// The message is sent once per handshake. After a HelloRetryRequest it has already gone out before
// the second ClientHello, and when early data was written it followed the first one, so that row
// is tried before this one.
bool compat_ccs_due(const SSL_CONNECTION *s) { return middlebox(s) && !is_dtls(s) && s->hrr_state == HRR_NOT_SEEN; }
bool eoed_due(const SSL_CONNECTION *s) {
    // EndOfEarlyData is owed only when the server took the early data. A server that rejected it
    // is not waiting for the marker and would meet it as an unexpected message. QUIC has no use
    // for it either.
    return s->early_data_outcome == EARLY_OUTCOME_ACCEPTED && !is_quic(s) && !is_dtls(s);
}
// Any state but CERT_REQ_NONE means the server asked and must get a Certificate message, even if
// the client has nothing to put in it. Only CERT_REQ_SEND, tested by cert_with_key, is followed by
// a CertificateVerify.
bool cert_owed(const SSL_CONNECTION *s) { return s->cert_request_state != CERT_REQ_NONE; }
bool compressed_cert_owed(const SSL_CONNECTION *s) { return cert_owed(s) && cert_compressed(s); }
bool cert_with_key(const SSL_CONNECTION *s) { return s->cert_request_state == CERT_REQ_SEND; }
// DTLS 1.3 sends no EndOfEarlyData (RFC 9147 section 5.6): at the end of
// the early data the sent-message queue is emptied before the last flight.
bool end_early_data(SSL_CONNECTION *s) {
    // For TLS there is nothing to empty and the hook just succeeds. It sits on every row that
    // leaves the early-data states for the last flight, so the queue is emptied whichever message
    // opens that flight.
    if (dtls13(s)) {
        dtls1_purge_sent_messages(s, 0);
    }
    return true;
}

// Order within a state matters: guarded rows stand before the row with no predicate, which is the
// fallback. With accepted early data over TLS and no certificate asked for, the path is
// HS_CR_FINISHED, HS_PENDING_EARLY_DATA_END, HS_CW_END_OF_EARLY_DATA, HS_CW_FINISHED, HS_OK. Over
// DTLS 1.3, HS_CW_FINISHED and HS_CW_KEY_UPDATE stop writing instead and wait for the peer's ACK.
constexpr STATEM_WRITE_ROW kWrite13[] = {
    {HS_OK, no_key_update_owed, HS_OK, WRITE_STEP_FINISHED, nullptr},
    {HS_OK, handshake_message_held, HS_OK, WRITE_STEP_FINISHED, nullptr},
    {HS_OK, nullptr, HS_CW_KEY_UPDATE, WRITE_STEP_CONTINUE, nullptr},
    {HS_CR_CERT_REQ, pha_answer_waits, HS_CW_KEY_UPDATE, WRITE_STEP_FINISHED, kvrl_statem_hold_back<HS_CR_CERT_REQ>},
    {HS_CR_CERT_REQ, pha_compressed_cert, HS_CW_COMP_CERT, WRITE_STEP_CONTINUE, nullptr},
    {HS_CR_CERT_REQ, pha_requested, HS_CW_CERT, WRITE_STEP_CONTINUE, nullptr},
    {HS_CR_CERT_REQ, close_sent, HS_OK, WRITE_STEP_CONTINUE, nullptr},
    {HS_CR_SESSION_TICKET, dtls13, HS_CW_ACK, WRITE_STEP_CONTINUE, nullptr},
    {HS_CR_SESSION_TICKET, nullptr, HS_OK, WRITE_STEP_CONTINUE, nullptr},
    {HS_CR_KEY_UPDATE, dtls13, HS_CW_ACK, WRITE_STEP_CONTINUE, nullptr},
    {HS_CR_KEY_UPDATE, nullptr, HS_OK, WRITE_STEP_CONTINUE, nullptr},
    {HS_CR_FINISHED, early_data_written, HS_PENDING_EARLY_DATA_END, WRITE_STEP_CONTINUE, kvrl_statem_stamp_read_time},
    {HS_CR_FINISHED, compat_ccs_due, HS_CW_CHANGE, WRITE_STEP_CONTINUE, kvrl_statem_stamp_read_time},
    {HS_CR_FINISHED, compressed_cert_owed, HS_CW_COMP_CERT, WRITE_STEP_CONTINUE, kvrl_statem_stamp_read_time},
    {HS_CR_FINISHED, cert_owed, HS_CW_CERT, WRITE_STEP_CONTINUE, kvrl_statem_stamp_read_time},
    {HS_CR_FINISHED, nullptr, HS_CW_FINISHED, WRITE_STEP_CONTINUE, kvrl_statem_stamp_read_time},
    {HS_PENDING_EARLY_DATA_END, eoed_due, HS_CW_END_OF_EARLY_DATA, WRITE_STEP_CONTINUE, nullptr},
    {HS_PENDING_EARLY_DATA_END, compressed_cert_owed, HS_CW_COMP_CERT, WRITE_STEP_CONTINUE, end_early_data},
    {HS_PENDING_EARLY_DATA_END, cert_owed, HS_CW_CERT, WRITE_STEP_CONTINUE, end_early_data},
    {HS_PENDING_EARLY_DATA_END, nullptr, HS_CW_FINISHED, WRITE_STEP_CONTINUE, end_early_data},
    {HS_CW_END_OF_EARLY_DATA, compressed_cert_owed, HS_CW_COMP_CERT, WRITE_STEP_CONTINUE, end_early_data},
    {HS_CW_END_OF_EARLY_DATA, cert_owed, HS_CW_CERT, WRITE_STEP_CONTINUE, end_early_data},
    {HS_CW_END_OF_EARLY_DATA, nullptr, HS_CW_FINISHED, WRITE_STEP_CONTINUE, end_early_data},
    {HS_CW_CHANGE, compressed_cert_owed, HS_CW_COMP_CERT, WRITE_STEP_CONTINUE, nullptr},
    {HS_CW_CHANGE, cert_owed, HS_CW_CERT, WRITE_STEP_CONTINUE, nullptr},
    {HS_CW_CHANGE, nullptr, HS_CW_FINISHED, WRITE_STEP_CONTINUE, nullptr},
    {HS_CW_CERT, cert_with_key, HS_CW_CERT_VERIFY, WRITE_STEP_CONTINUE, nullptr},
    {HS_CW_CERT, nullptr, HS_CW_FINISHED, WRITE_STEP_CONTINUE, nullptr},
    {HS_CW_COMP_CERT, cert_with_key, HS_CW_CERT_VERIFY, WRITE_STEP_CONTINUE, nullptr},
    {HS_CW_COMP_CERT, nullptr, HS_CW_FINISHED, WRITE_STEP_CONTINUE, nullptr},
    {HS_CW_CERT_VERIFY, nullptr, HS_CW_FINISHED, WRITE_STEP_CONTINUE, nullptr},
    {HS_CW_FINISHED, dtls13, HS_CW_FINISHED, WRITE_STEP_FINISHED, nullptr},
    {HS_CW_FINISHED, nullptr, HS_OK, WRITE_STEP_CONTINUE, nullptr},
    {HS_CW_KEY_UPDATE, dtls13, HS_CW_KEY_UPDATE, WRITE_STEP_FINISHED, nullptr},
    {HS_CW_KEY_UPDATE, nullptr, HS_OK, WRITE_STEP_CONTINUE, nullptr},
    {HS_CR_ACK, messages_unacked, HS_CR_ACK, WRITE_STEP_FINISHED, nullptr},
    {HS_CR_ACK, nullptr, HS_OK, WRITE_STEP_CONTINUE, nullptr},
    {HS_CW_ACK, ack_due, HS_ROW_ACK_RETURN, WRITE_STEP_FINISHED, kvrl_statem_clear_ack_due},
    {HS_CW_ACK, own_key_update_waiting, HS_CW_KEY_UPDATE, WRITE_STEP_FINISHED, nullptr},
    {HS_CW_ACK, nullptr, HS_OK, WRITE_STEP_CONTINUE, nullptr},
};

}  // namespace

STATEM_WRITE_STEP kvrl_statem_client13_write_transition(SSL_CONNECTION *s) {
    STATEM_WRITE_STEP step = WRITE_STEP_ERROR;
    // The ACK row is tried in a table of its own, before the deferred answer is looked at. An owed
    // ACK therefore goes out first and the answer stays parked until a later call.
    if (kvrl_statem_write_rows(s, kWrite13Ack, &step)) {
        return step;
    }
    // DTLS 1.3: an answer held back while our KeyUpdate waited for its ACK
    // goes out once that ACK came (RFC 9147 section 8).  Taking it back is
    // no transition of its own but the state the rows then decide from, so
    // it stays out of them.
    SSL_STATEM &st = s->handshake_machine;
    // HS_BEFORE marks that nothing is parked, which works because that state is never held back.
    // Example: a CertificateRequest arrives while our KeyUpdate waits, so HS_CR_CERT_REQ is
    // parked. When the ACK has come, the state returns to HS_CR_CERT_REQ, pha_answer_waits is now
    // false, and the rows go on to HS_CW_CERT.
    if (st.deferred_write_state != HS_BEFORE && dtls13_own_keyupdate_waiting(s) == 0) {
        st.hand_state = st.deferred_write_state;
        // Cleared at once, so that the answer is taken up a single time. Left in place, it would
        // pull the state back to the request on the next call.
        st.deferred_write_state = HS_BEFORE;
    }
    // Having no row here means our own state is inconsistent, not that the peer did something
    // wrong, hence the internal error. The read transition blames the peer with unexpected_message
    // instead.
    if (!kvrl_statem_write_rows(s, kWrite13, &step)) {
        kvrl_statem_fatal_error(s, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR);
        return WRITE_STEP_ERROR;
    }
    return step;
}

namespace {

// Installs a new unprotected write record layer at the family's
// any-version value, so that what follows leaves in plaintext and no
// longer under the early-data keys.
int reset_write_layer(SSL_CONNECTION *s) {
    namespace rec = kvrl::record;
    const int version = is_dtls(s) ? rec::kDtlsAnyVersion : rec::kTlsAnyVersion;
    // The level is "none" and the key arguments are null with zero lengths, so the new layer has
    // no keys to protect records with.
    return ssl_set_new_record_layer(s, version, rec::kWrite, rec::kLevelNone, nullptr, 0, nullptr, nullptr, 0, nullptr,
                                    0, nullptr, 0, nullptr, nullptr, 0, 0, nullptr, nullptr, nullptr);
}

STATEM_WORK_RESULT flush_or(SSL_CONNECTION *s, STATEM_WORK_RESULT more) {
    // An unfinished flush gives back the caller's own "more" value, which makes the state machine
    // call the same work again later. Callers must therefore do nothing before the flush that
    // can't be repeated.
    if (kvrl_statem_flush(s) != 1) {
        return more;
    }
    return WORK_RESULT_FINISHED_CONTINUE;
}

}  // namespace

namespace {

// ---- Write transitions below TLS 1.3 ----

bool no_renegotiation_asked(const SSL_CONNECTION *s) { return s->renegotiate == 0; }
bool early_data_connecting(const SSL_CONNECTION *s) { return s->early_data_state == EARLY_PROGRESS_CONNECTING; }
// After a HelloRetryRequest (the version still open) the compatibility
// ChangeCipherSpec comes before the second ClientHello, unless the early
// data already went.
bool ccs_before_second_hello(const SSL_CONNECTION *s) {
    // When the early data is done, the compatibility message has already followed the first
    // ClientHello, and a second one would be out of place.
    return middlebox(s) && !is_dtls(s) && s->early_data_state != EARLY_PROGRESS_DONE_WRITING;
}
// Early data follows the ClientHello (over TCP, after the compatibility
// ChangeCipherSpec when that mode is on).
bool early_data_after_ccs(const SSL_CONNECTION *s) {
    return early_data_connecting(s) && !is_quic(s) && middlebox(s) && !is_dtls(s);
}
// Reached only when early_data_after_ccs failed, because its row stands first. It covers plain TLS
// without the compatibility mode and DTLS; QUIC carries its early data outside this path.
bool early_data_next(const SSL_CONNECTION *s) { return early_data_connecting(s) && !is_quic(s); }
bool cert_verify_owed(const SSL_CONNECTION *s) {
    // Both conditions must hold: a certificate with a key was sent, and the key exchange did not
    // set the flag that makes the signature unnecessary. Otherwise ClientKeyExchange is followed
    // directly by ChangeCipherSpec.
    return (s->tls_state.state_flags & S3FLAG_NO_CERT_VERIFY) == 0 && s->cert_request_state == CERT_REQ_SEND;
}
// Tested first among the rows of HS_CW_CHANGE, since the same state serves three purposes: before
// a second ClientHello, before early data, and before the Finished of TLS 1.2 and below.
bool retry_received(const SSL_CONNECTION *s) { return s->hrr_state == HRR_RECEIVED; }
bool next_proto_owed(const SSL_CONNECTION *s) { return !is_dtls(s) && s->next_proto_seen != 0; }

// A full handshake writes ClientHello and stops, then after ServerHelloDone writes the optional
// Certificate, ClientKeyExchange, the optional CertificateVerify, ChangeCipherSpec and Finished,
// and stops again for the server's Finished. In an abbreviated one the server finishes first, so
// HS_CR_FINISHED leads to our ChangeCipherSpec and Finished and from there to HS_OK. The table
// also serves a first ClientHello that will end in TLS 1.3.
constexpr STATEM_WRITE_ROW kWrite12[] = {
    {HS_OK, no_renegotiation_asked, HS_OK, WRITE_STEP_FINISHED, nullptr},
    {HS_OK, nullptr, HS_CW_CLIENT_HELLO, WRITE_STEP_CONTINUE, nullptr},
    {HS_BEFORE, nullptr, HS_CW_CLIENT_HELLO, WRITE_STEP_CONTINUE, nullptr},
    {HS_CR_HELLO_VERIFY_REQUEST, nullptr, HS_CW_CLIENT_HELLO, WRITE_STEP_CONTINUE, nullptr},
    {HS_CR_SERVER_HELLO, ccs_before_second_hello, HS_CW_CHANGE, WRITE_STEP_CONTINUE, nullptr},
    {HS_CR_SERVER_HELLO, nullptr, HS_CW_CLIENT_HELLO, WRITE_STEP_CONTINUE, nullptr},
    {HS_CW_CLIENT_HELLO, early_data_after_ccs, HS_CW_CHANGE, WRITE_STEP_CONTINUE, nullptr},
    {HS_CW_CLIENT_HELLO, early_data_next, HS_EARLY_DATA, WRITE_STEP_CONTINUE, nullptr},
    {HS_CW_CLIENT_HELLO, nullptr, HS_CW_CLIENT_HELLO, WRITE_STEP_FINISHED, kvrl_statem_stamp_write_time},
    {HS_EARLY_DATA, nullptr, HS_EARLY_DATA, WRITE_STEP_FINISHED, kvrl_statem_stamp_write_time},
    {HS_CR_SERVER_DONE, cert_owed, HS_CW_CERT, WRITE_STEP_CONTINUE, kvrl_statem_stamp_read_time},
    {HS_CR_SERVER_DONE, nullptr, HS_CW_KEY_EXCH, WRITE_STEP_CONTINUE, kvrl_statem_stamp_read_time},
    {HS_CW_CERT, nullptr, HS_CW_KEY_EXCH, WRITE_STEP_CONTINUE, nullptr},
    {HS_CW_KEY_EXCH, cert_verify_owed, HS_CW_CERT_VERIFY, WRITE_STEP_CONTINUE, nullptr},
    {HS_CW_KEY_EXCH, nullptr, HS_CW_CHANGE, WRITE_STEP_CONTINUE, nullptr},
    {HS_CW_CERT_VERIFY, nullptr, HS_CW_CHANGE, WRITE_STEP_CONTINUE, nullptr},
    {HS_CW_CHANGE, retry_received, HS_CW_CLIENT_HELLO, WRITE_STEP_CONTINUE, nullptr},
    {HS_CW_CHANGE, early_data_connecting, HS_EARLY_DATA, WRITE_STEP_CONTINUE, nullptr},
    {HS_CW_CHANGE, next_proto_owed, HS_CW_NEXT_PROTO, WRITE_STEP_CONTINUE, nullptr},
    {HS_CW_CHANGE, nullptr, HS_CW_FINISHED, WRITE_STEP_CONTINUE, nullptr},
    {HS_CW_NEXT_PROTO, nullptr, HS_CW_FINISHED, WRITE_STEP_CONTINUE, nullptr},
    {HS_CW_FINISHED, not_resumed, HS_CW_FINISHED, WRITE_STEP_FINISHED, nullptr},
    {HS_CW_FINISHED, nullptr, HS_OK, WRITE_STEP_CONTINUE, nullptr},
    {HS_CR_FINISHED, resumed, HS_CW_CHANGE, WRITE_STEP_CONTINUE, nullptr},
    {HS_CR_FINISHED, nullptr, HS_OK, WRITE_STEP_CONTINUE, nullptr},
};

// A HelloRequest: the renegotiation it recorded starts here, once nothing
// is pending, and is then taken off; otherwise back to the connection.
STATEM_WRITE_STEP answer_hello_request(SSL_CONNECTION *s) {
    SSL_STATEM &st = s->handshake_machine;
    // The call needs the SSL object rather than the connection, so it gets the one the application
    // holds when there is one and the connection's own base otherwise.
    if (ssl3_check_pending_renegotiation(s->user_object != nullptr ? s->user_object : &s->base, 1) != 0) {
        // The handshake has to be set up again before the state moves to the ClientHello, as a
        // renegotiation starts from a finished connection. If that fails, the state is left where
        // it was and the error is reported.
        if (!tls_setup_handshake(s)) {
            if (!kvrl_statem_has_failed(s)) {
                kvrl_statem_fatal_error(s, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR);
            }
            return WRITE_STEP_ERROR;
        }
        st.hand_state = HS_CW_CLIENT_HELLO;
        return WRITE_STEP_CONTINUE;
    }
    // The renegotiation can't start now. The connection goes on as before, and returning
    // "continue" lets the write loop reach the normal end of work for HS_OK.
    st.hand_state = HS_OK;
    return WRITE_STEP_CONTINUE;
}

}  // namespace

// ---- Transitions ----

int kvrl_statem_client_read_transition(SSL_CONNECTION *s, int mt) {
    SSL_STATEM &st = s->handshake_machine;
    // HS_CR_ACK has no row in the read table: an ACK may come in between other states. The state
    // it interrupted is put back first, and the incoming message is then looked up from there.
    if (is_tls13(s) && st.hand_state == HS_CR_ACK) {
        st.hand_state = st.ack_read_return_state;
        // With no message to place, restoring the state was the whole task, so the table is not
        // consulted; MT_NONE would match none of its rows.
        if (mt == MT_NONE) {
            return 1;
        }
    }
    const int r = is_tls13(s) ? kvrl_statem_read_rows(s, kRead13, mt) : kvrl_statem_read_rows(s, kRead12, mt);
    // A negative result means that the message is not allowed in this state, which is the peer's
    // fault and fatal. Other results go to the caller unchanged.
    if (r < 0) {
        kvrl_statem_fatal_error(s, AD_UNEXPECTED_MESSAGE, SSL_R_UNEXPECTED_MESSAGE);
        return 0;
    }
    return r;
}

STATEM_WRITE_STEP kvrl_statem_client_write_transition(SSL_CONNECTION *s) {
    if (is_tls13(s)) {
        return kvrl_statem_client13_write_transition(s);
    }
    SSL_STATEM &st = s->handshake_machine;
    // Must be handled before the table, which has no row for this state and would turn it into an
    // internal error.
    if (st.hand_state == HS_CR_HELLO_REQ) {
        // Taking the request the HelloRequest recorded is itself the
        // decision, so it stays out of the rows.
        return answer_hello_request(s);
    }
    STATEM_WRITE_STEP step = WRITE_STEP_ERROR;
    if (!kvrl_statem_write_rows(s, kWrite12, &step)) {
        kvrl_statem_fatal_error(s, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR);
        return WRITE_STEP_ERROR;
    }
    return step;
}

// ---- Work before and after writing ----

STATEM_WORK_RESULT kvrl_statem_client_pre_work(SSL_CONNECTION *s, STATEM_WORK_RESULT wst) {
    switch (s->handshake_machine.hand_state) {
    case HS_CW_CLIENT_HELLO:
        // A new handshake, a renegotiation included, starts with neither side's close recorded.
        // Leftover shutdown flags would make the new connection look closed.
        s->shutdown = 0;
        // The ClientHello answering a HelloRetryRequest is the exception: TLS 1.3 binds the first
        // hello and the retry into the transcript, so starting afresh would give hashes that
        // differ from the server's.
        if (is_dtls(s) && s->hrr_state != HRR_RECEIVED) {
            // Every DTLS ClientHello, also the answer to a
            // HelloVerifyRequest, starts a fresh transcript.
            if (!ssl3_init_finished_mac(s)) {
                if (!kvrl_statem_has_failed(s)) {
                    kvrl_statem_fatal_error(s, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR);
                }
                return WORK_RESULT_ERROR;
            }
        } else if (s->early_data_outcome == EARLY_OUTCOME_REJECTED) {
            // The early data went under the early keys; the second
            // ClientHello after a HelloRetryRequest goes in plaintext again.
            if (!reset_write_layer(s)) {
                if (!kvrl_statem_has_failed(s)) {
                    kvrl_statem_fatal_error(s, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR);
                }
                return WORK_RESULT_ERROR;
            }
        }
        return WORK_RESULT_FINISHED_CONTINUE;
    case HS_PENDING_EARLY_DATA_END:
        // Writing is finished, or no early data was written, so the last flight may go on. In any
        // other state the application may still have early data to send, and the fall through
        // pauses the handshake and returns control to it.
        if (s->early_data_state == EARLY_PROGRESS_DONE_WRITING || s->early_data_state == EARLY_PROGRESS_NONE) {
            return WORK_RESULT_FINISHED_CONTINUE;
        }
        [[fallthrough]];
    case HS_EARLY_DATA:
        return tls_finish_handshake(s, wst, 0, 1);
    case HS_OK:
        if (dtls13(s) && dtls1_next_message_buffered(s) != 0) {
            // The server's next message is here already: read it first.
            if (s->pha_state == PHA_REQUESTED) {
                // The request just answered is over. Going back to PHA_OFFERED matters because
                // this branch skips tls_finish_handshake, and without it the buffered message, if
                // it is another CertificateRequest, would be refused by pha_offered.
                s->pha_state = PHA_OFFERED;
            }
            // Swapping to the reading side leaves the handshake unfinished for now; HS_OK is
            // reached again once the buffered message has been dealt with.
            return WORK_RESULT_FINISHED_SWAP;
        }
        return tls_finish_handshake(s, wst, 1, 1);
    default:
        return WORK_RESULT_FINISHED_CONTINUE;
    }
}

STATEM_WORK_RESULT kvrl_statem_client_post_work(SSL_CONNECTION *s, STATEM_WORK_RESULT wst) {
    (void)wst;
    using kvrl::ssl::cs_application;
    using kvrl::ssl::cs_client;
    using kvrl::ssl::cs_early;
    using kvrl::ssl::cs_read;
    using kvrl::ssl::cs_write;
    // The message is out of the buffer's hands by now. Since wst is ignored and each case starts
    // over from its flush, a repeated call after a "more" result passes here again without harm.
    s->message_bytes = 0;
    switch (s->handshake_machine.hand_state) {
    case HS_CW_CLIENT_HELLO:
        // No flush is done on this path, so the ClientHello can leave together with the early data
        // that follows. The zero limit is checked because without an allowance there are no early
        // records to encrypt.
        if (s->early_data_state == EARLY_PROGRESS_CONNECTING && s->max_early_data > 0) {
            if (middlebox(s) && !is_dtls(s)) {
                // The early keys follow the compatibility ChangeCipherSpec.
                return WORK_RESULT_FINISHED_CONTINUE;
            }
            // The version is not agreed yet, so the TLS 1.3 function is called by name and not
            // through base.method->enc, as the older key change further down does.
            if (!tls13_change_cipher_state(s, cs_early | cs_client | cs_write)) {
                return WORK_RESULT_ERROR;
            }
            return WORK_RESULT_FINISHED_CONTINUE;
        }
        if (flush_or(s, WORK_RESULT_MORE_A) != WORK_RESULT_FINISHED_CONTINUE) {
            return WORK_RESULT_MORE_A;
        }
        if (is_dtls(s)) {
            s->first_packet = 1;
        }
        return WORK_RESULT_FINISHED_CONTINUE;
    case HS_CW_KEY_EXCH:
        return tls_client_key_exchange_post_work(s) ? WORK_RESULT_FINISHED_CONTINUE : WORK_RESULT_ERROR;
    case HS_CW_CHANGE:
        // In TLS 1.3 and before a second ClientHello the message is there for middleboxes only and
        // changes no keys. This must be tested first, or the code below would try to derive TLS
        // 1.2 keys.
        if (is_tls13(s) || s->hrr_state == HRR_RECEIVED) {
            return WORK_RESULT_FINISHED_CONTINUE;
        }
        // Here the message came right after a first ClientHello with early data, so this is where
        // the early keys postponed in the HS_CW_CLIENT_HELLO case are installed.
        if (s->early_data_state == EARLY_PROGRESS_CONNECTING && s->max_early_data > 0) {
            return tls13_change_cipher_state(s, cs_early | cs_client | cs_write) ? WORK_RESULT_FINISHED_CONTINUE
                                                                                 : WORK_RESULT_ERROR;
        }
        // The session is written only when it differs from the agreed suite or has a compression
        // method. Both the pointer and the numeric code are compared, as a session may carry a
        // code that its cipher pointer does not yet reflect.
        if (const SSL_CIPHER_SUITE *suite = s->tls_state.new_suite;
            s->session != nullptr && (s->session->compression_id != 0 || s->session->cipher != suite ||
                                      (suite != nullptr && s->session->cipher_code != suite->id))) {
            // A resumed session holds these already, and others may hold
            // the session: only a new one is written.
            SSL_SESSION *ss = kvrl::ssl::session_to_write(s);
            if (ss == nullptr) {
                kvrl_statem_fatal_error(s, AD_INTERNAL_ERROR, kvrl::ssl::kErrSslLib);
                return WORK_RESULT_ERROR;
            }
            ss->compression_id = 0;
            SSL_SESSION_store_cipher(ss, suite);
        }
        // The key block must exist before keys can be taken from it, and the short circuit keeps
        // the second call from running if the first failed. Only the client's write keys change
        // here; the read side changes when the server's ChangeCipherSpec arrives.
        if (!s->base.method->enc->derive_key_block(s) ||
            !s->base.method->enc->install_direction_keys(s, cs_client | cs_write)) {
            if (!kvrl_statem_has_failed(s)) {
                kvrl_statem_fatal_error(s, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR);
            }
            return WORK_RESULT_ERROR;
        }
        return WORK_RESULT_FINISHED_CONTINUE;
    case HS_CW_FINISHED:
        // The flush comes before any key change, so that the Finished leaves under the handshake
        // keys.
        if (flush_or(s, WORK_RESULT_MORE_B) != WORK_RESULT_FINISHED_CONTINUE) {
            return WORK_RESULT_MORE_B;
        }
        if (is_tls13(s)) {
            // The saved transcript ends with our Finished. begin_post_handshake_auth later
            // restores it, so each post-handshake request starts from this same point.
            if (!tls13_save_handshake_digest_for_pha(s)) {
                if (!kvrl_statem_has_failed(s)) {
                    kvrl_statem_fatal_error(s, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR);
                }
                return WORK_RESULT_ERROR;
            }
            // When this Finished answers a post-handshake request, the application keys are
            // already in use, and only the main handshake installs them here.
            if (s->pha_state != PHA_REQUESTED) {
                if (!tls13_change_cipher_state(s, cs_application | cs_client | cs_write)) {
                    return WORK_RESULT_ERROR;
                }
                // On QUIC the application read keys are set here too, and after the write keys, so
                // data can't be read at that level before the client is able to answer.
                if (is_quic(s) && !tls13_change_cipher_state(s, cs_application | cs_client | cs_read)) {
                    return WORK_RESULT_ERROR;
                }
            }
        }
        return WORK_RESULT_FINISHED_CONTINUE;
    case HS_CW_KEY_UPDATE:
        // The KeyUpdate must itself be sent under the old keys, so the flush has to be complete
        // before the write key moves. A key changed too early would leave the peer unable to read
        // the very message that announces it.
        if (flush_or(s, WORK_RESULT_MORE_A) != WORK_RESULT_FINISHED_CONTINUE) {
            return WORK_RESULT_MORE_A;
        }
        if (is_dtls(s)) {
            // RFC 9147 section 8: the new write keys wait for the ACK.
            dtls13_mark_keyupdate_waiting(s);
            return WORK_RESULT_FINISHED_CONTINUE;
        }
        return tls13_update_key(s, 1) ? WORK_RESULT_FINISHED_CONTINUE : WORK_RESULT_ERROR;
    case HS_CW_ACK:
        return flush_or(s, WORK_RESULT_MORE_A);
    default:
        return WORK_RESULT_FINISHED_CONTINUE;
    }
}

// ---- Constructors, limits, processors ----

int kvrl_statem_client_construct_message(SSL_CONNECTION *s, STATEM_CONSTRUCT_FN *confunc, int *mt) {
    // Choices go into locals first, so that on an unsupported state the caller's outputs stay
    // untouched. Each state sets the constructor and its message type as a pair.
    STATEM_CONSTRUCT_FN fn = nullptr;
    int type = MT_NONE;
    switch (s->handshake_machine.hand_state) {
    case HS_CW_CLIENT_HELLO:
        fn = tls_construct_client_hello;
        type = MT_CLIENT_HELLO;
        break;
    case HS_CW_CERT:
        fn = tls_construct_client_certificate;
        type = MT_CERTIFICATE;
        break;
    case HS_CW_KEY_EXCH:
        fn = tls_write_client_key_exchange;
        type = MT_CLIENT_KEY_EXCHANGE;
        break;
    case HS_CW_CHANGE:
        fn = is_dtls(s) ? dtls_construct_change_cipher_spec : tls_construct_change_cipher_spec;
        type = MT_CHANGE_CIPHER_SPEC;
        break;
    case HS_CW_ACK:
        // Outside DTLS 1.3 there is no ACK message, so fn stays null and the state ends in the
        // error below.
        if (dtls13(s)) {
            fn = dtls_construct_ack;
            type = MT_DTLS13_ACK;
        }
        break;
    case HS_CW_NEXT_PROTO:
        fn = tls_construct_next_proto;
        type = MT_NEXT_PROTO;
        break;
    case HS_CW_FINISHED:
        fn = tls_construct_finished;
        type = MT_FINISHED;
        break;
    case HS_CW_KEY_UPDATE:
        fn = tls_construct_key_update;
        type = MT_KEY_UPDATE;
        break;
    case HS_CW_CERT_VERIFY:
        fn = tls_construct_cert_verify;
        type = MT_CERTIFICATE_VERIFY;
        break;
    // This state only waits for the end of the early data and has nothing to send. A null
    // constructor with result 1 tells the caller so, which is why it returns here and does not
    // reach the null check that treats a missing constructor as an error.
    case HS_PENDING_EARLY_DATA_END:
        *confunc = nullptr;
        *mt = MT_NONE;
        return 1;
    case HS_CW_END_OF_EARLY_DATA:
        fn = tls_construct_end_of_early_data;
        type = MT_END_OF_EARLY_DATA;
        break;
    default:
        // A compressed certificate has no algorithm.
        break;
    }
    // HS_CW_COMP_CERT ends here as well, although the write tables have rows that lead to it.
    if (fn == nullptr) {
        kvrl_statem_fatal_error(s, AD_INTERNAL_ERROR, SSL_R_BAD_HANDSHAKE_STATE);
        return 0;
    }
    *confunc = fn;
    *mt = type;
    return 1;
}

// Gives the largest body accepted for the message that led to the present read state, so the read
// transition must have run first. The limit bounds what a peer can make the client buffer before
// the message is parsed.
size_t kvrl_statem_client_max_message_size(SSL_CONNECTION *s) {
    switch (s->handshake_machine.hand_state) {
    case HS_CR_HELLO_VERIFY_REQUEST:
        return 258;  // version, then a cookie of up to 255 bytes
    case HS_CR_SERVER_HELLO:
        return 65607;
    case HS_CR_CERT:
    case HS_CR_COMP_CERT:
    case HS_CR_CERT_REQ:
        // Certificate chains have no natural upper size, so this limit is a setting of the
        // connection and not a constant. The CertificateRequest shares it, as its list of
        // authority names can also grow long.
        return s->max_cert_list;
    case HS_CR_CERT_STATUS:
        return 16384;
    case HS_CR_KEY_EXCH:
        return 102400;
    case HS_CR_SESSION_TICKET:
        return is_tls13(s) ? 131338 : 65541;
    case HS_CR_CHANGE:
        // The ChangeCipherSpec is a single byte, except in the old pre-standard DTLS variant,
        // where it takes 3.
        return s->version == DTLS1_BAD_VER ? 3 : 1;
    case HS_CR_KEY_UPDATE:
        return 1;
    case HS_CR_FINISHED:
        return 64;
    case HS_CR_ENCRYPTED_EXTENSIONS:
        return 20000;
    case HS_CR_CERT_VERIFY:
        return 65539;
    case HS_CR_ACK:
        return 65538;
    default:
        // ServerHelloDone and HelloRequest get their limit here: both have empty bodies, so 0 is
        // their real size and any content is too long.
        return 0;
    }
}

STATEM_MSG_RESULT kvrl_statem_client_process_message(SSL_CONNECTION *s, KVRL_PKT_READER *pkt) {
    STATEM_MSG_RESULT (*fn)(SSL_CONNECTION *, KVRL_PKT_READER *) = nullptr;
    switch (s->handshake_machine.hand_state) {
    case HS_CR_SERVER_HELLO:
        fn = tls_process_server_hello;
        break;
    case HS_CR_CERT:
        fn = tls_process_server_certificate;
        break;
    case HS_CR_CERT_STATUS:
        fn = tls_process_status_message;
        break;
    case HS_CR_KEY_EXCH:
        fn = tls_process_key_exchange;
        break;
    case HS_CR_CERT_REQ:
        fn = tls_process_certificate_request;
        break;
    case HS_CR_SERVER_DONE:
        fn = tls_process_server_done;
        break;
    case HS_CR_SESSION_TICKET:
        fn = tls_process_new_session_ticket;
        break;
    case HS_CR_CHANGE:
        fn = tls_process_change_cipher_spec;
        break;
    case HS_CR_FINISHED:
        fn = tls_process_finished;
        break;
    case HS_CR_ENCRYPTED_EXTENSIONS:
        fn = tls_process_encrypted_extensions;
        break;
    case HS_CR_CERT_VERIFY:
        fn = tls_process_cert_verify;
        break;
    case HS_CR_HELLO_REQ:
        fn = tls_process_hello_req;
        break;
    case HS_CR_KEY_UPDATE:
        fn = tls_process_key_update;
        break;
    case HS_CR_HELLO_VERIFY_REQUEST:
        fn = dtls_process_hello_verify;
        break;
    case HS_CR_ACK:
        // As in the constructor choice, an ACK has a meaning only in DTLS 1.3. For other versions
        // fn remains null and the message fails below.
        if (dtls13(s)) {
            fn = dtls_process_ack;
        }
        break;
    default:
        break;
    }
    // A read state without a processor is an error of this side, since the read transition already
    // accepted the message. HS_CR_COMP_CERT would end here; no read row leads to it.
    if (fn == nullptr) {
        kvrl_statem_fatal_error(s, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR);
        return MSG_RESULT_ERROR;
    }
    return fn(s, pkt);
}

// Runs the part of processing that may have to pause, such as waiting for an application callback.
// The work state is handed through, so the called function can pick up where it stopped.
STATEM_WORK_RESULT kvrl_statem_client_post_process_message(SSL_CONNECTION *s, STATEM_WORK_RESULT wst) {
    switch (s->handshake_machine.hand_state) {
    case HS_CR_CERT:
    case HS_CR_COMP_CERT:
        return tls_post_process_server_certificate(s, wst);
    // The client certificate is prepared after a CertificateRequest, or after the server's
    // CertificateVerify, so that in the TLS 1.3 main handshake it can wait until the server has
    // proved its identity.
    case HS_CR_CERT_REQ:
    case HS_CR_CERT_VERIFY:
        return tls_prepare_client_certificate(s, wst);
    default:
        // States not listed have no work of this kind, so arriving here means a processor asked
        // for further processing that nothing provides.
        kvrl_statem_fatal_error(s, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR);
        return WORK_RESULT_ERROR;
    }
}

int kvrl_statem_client_use_timer(SSL_CONNECTION *s) {
    // In DTLS 1.3 the answer comes from the state alone: the timer is off when connected, and off
    // for an ACK, because ACKs are not themselves acknowledged and so are never resent on a
    // timeout.
    if (dtls13(s)) {
        return s->handshake_machine.hand_state != HS_OK && s->handshake_machine.hand_state != HS_CW_ACK ? 1 : 0;
    }
    // This question also changes state: the stored flag is cleared, so the Finished that follows
    // in HS_CW_FINISHED gets 0 from the last line too, though it does not match this test.
    if (s->handshake_machine.hand_state == HS_CW_CHANGE && s->session_reused != 0) {
        // The ChangeCipherSpec and Finished of an abbreviated handshake are
        // the last flight: nothing answers them, so nothing is resent.
        s->handshake_machine.use_timer = 0;
        return 0;
    }
    return s->handshake_machine.use_timer;
}

// The table is built at compile time and lives as long as the program, so the same pointer is
// shared by all connections and must not be freed. The state machine reaches the client's
// functions through it.
const SSL_STATEM_ROLE *kvrl_statem_client_role_record() {
    static constexpr SSL_STATEM_ROLE kClient = {
        .read_transition = kvrl_statem_client_read_transition,
        .process_message = kvrl_statem_client_process_message,
        .max_message_size = kvrl_statem_client_max_message_size,
        .post_process_message = kvrl_statem_client_post_process_message,
        .write_transition = kvrl_statem_client_write_transition,
        .pre_work = kvrl_statem_client_pre_work,
        .construct_message = kvrl_statem_client_construct_message,
        .post_work = kvrl_statem_client_post_work,
        .use_timer = kvrl_statem_client_use_timer,
    };
    return &kClient;
}
