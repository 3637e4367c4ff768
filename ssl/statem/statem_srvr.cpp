// The server's transitions: which message may be read in each state and
// which state is written next, for TLS 1.3 (and DTLS 1.3) and for the older
// versions, with the predicates the tables share.  The work around each
// message and the message tables are in statem_srvr_work.cpp.
// The source name the errors raised here carry (one name for all the
// files of a part of the handshake).
#define KVRL_SOURCE_FILE "ssl/statem/statem_srvr"

#include "statem_srvr_local.h"

#include <kovrel/err.h>

#include "internal/core.h"
#include "internal/err.h"

namespace kvrl::srvr {

namespace {

// True until both Finished values have been recorded, so a connection with only one of the two
// lengths set still counts as being in its first handshake. renegotiation_refused and
// more_tickets_owed rely on it to tell later traffic from the first run.
bool first_handshake(const SSL_CONNECTION *s) {
    return s->tls_state.own_finished_value_len == 0 || s->tls_state.peer_finished_value_len == 0;
}

// Either peer or peer_rpk is enough. The session may still be null, hence the check before the two
// fields are read.
bool peer_key_held(const SSL_CONNECTION *s) {
    return s->session != nullptr && (s->session->peer != nullptr || s->session->peer_rpk != nullptr);
}

// ---- Read transitions ----

bool pha_requested(const SSL_CONNECTION *s) { return s->pha_state == PHA_REQUESTED; }
// The predicates named in the read tables only look at the connection; changes belong in a row's
// action, the last column. Several come in complementary pairs, such as cert_requested and
// no_cert_requested, so that in a given state exactly one of two messages is acceptable. Change
// one half of a pair and the other must follow.
bool not_reading_early(const SSL_CONNECTION *s) { return s->early_data_state != EARLY_PROGRESS_READING; }
bool cert_requested(const SSL_CONNECTION *s) { return s->tls_state.certificate_requested != 0; }
bool no_cert_requested(const SSL_CONNECTION *s) { return s->tls_state.certificate_requested == 0; }
bool next_proto_seen(const SSL_CONNECTION *s) { return s->next_proto_seen != 0; }
bool no_next_proto(const SSL_CONNECTION *s) { return s->next_proto_seen == 0; }
// The client's certificate carried a key and its CertificateVerify is due.
bool verify_due(const SSL_CONNECTION *s) { return peer_key_held(s) && s->handshake_machine.cert_verify_skipped == 0; }
// Exact opposite of verify_due. After the client's certificate, a held key with
// cert_verify_skipped at 0 leaves a row for CertificateVerify and none for Finished (or, below TLS
// 1.3, none for ChangeCipherSpec after the key exchange). A client that sent no certificate has no
// key to prove and goes straight on.
bool no_verify_due(const SSL_CONNECTION *s) { return !verify_due(s); }

// After the HelloRetryRequest only the second ClientHello may come.
bool retry_sent(const SSL_CONNECTION *s) { return s->hrr_state == HRR_RECEIVED; }
// TLS 1.3 over TCP with early data accepted: EndOfEarlyData ends it.
bool eoed_due(const SSL_CONNECTION *s) {
    // QUIC and DTLS 1.3 carry no EndOfEarlyData message, so waiting for one there would stall the
    // handshake even with early data accepted.
    return s->extension_state.early_data == EARLY_OUTCOME_ACCEPTED && !under_quic(s) && !dtls(s);
}
// This and the two predicates below it, with retry_sent, split HS_EARLY_DATA into cases that never
// overlap. Early data accepted over TCP admits EndOfEarlyData alone; accepted over QUIC with no
// certificate requested, it admits Finished; after a retry only the ClientHello row is left. A
// Finished that arrives before a due EndOfEarlyData therefore finds no row.
bool ends_with_eoed(const SSL_CONNECTION *s) { return !retry_sent(s) && eoed_due(s); }
// Otherwise the client's certificate or Finished follows the server's
// Finished directly.
bool no_eoed_cert(const SSL_CONNECTION *s) { return !retry_sent(s) && !eoed_due(s) && cert_requested(s); }
bool no_eoed_finished(const SSL_CONNECTION *s) { return !retry_sent(s) && !eoed_due(s) && no_cert_requested(s); }
bool dtls_before_retry(const SSL_CONNECTION *s) { return dtls(s) && !retry_sent(s); }
bool dtls_pha_requested(const SSL_CONNECTION *s) { return dtls(s) && pha_requested(s); }
// In HS_OK a Certificate is acceptable only as the answer to a post-handshake request, and not
// while early data is still being read.
bool quiet_pha_requested(const SSL_CONNECTION *s) { return not_reading_early(s) && pha_requested(s); }
// QUIC changes its keys by its own means and forbids the TLS KeyUpdate message, so there the row
// must never match.
bool quiet_key_update(const SSL_CONNECTION *s) { return not_reading_early(s) && !under_quic(s); }

// DTLS 1.3 has no EndOfEarlyData: the next handshake message ends the
// early data.
bool end_early_data(SSL_CONNECTION *s) {
    // Runs as the action of the Certificate and Finished rows that leave HS_EARLY_DATA. Over TLS
    // and QUIC it changes nothing. Over DTLS the move to EARLY_PROGRESS_DONE_READING is what lets
    // the predicates built on not_reading_early hold again later.
    if (s->extension_state.early_data == EARLY_OUTCOME_ACCEPTED && dtls(s)) {
        s->early_data_state = EARLY_PROGRESS_DONE_READING;
    }
    return true;
}

// TLS 1.3 and DTLS 1.3.
constexpr STATEM_READ_ROW kRead13[] = {
    {HS_OK, MT_CERTIFICATE, quiet_pha_requested, HS_SR_CERT, nullptr},
    {HS_OK, MT_KEY_UPDATE, quiet_key_update, HS_SR_KEY_UPDATE, nullptr},
    {HS_OK, MT_DTLS13_ACK, not_reading_early, HS_SR_ACK, kvrl_statem_remember_for_ack},
    {HS_SR_CERT, MT_DTLS13_ACK, nullptr, HS_SR_ACK, kvrl_statem_remember_for_ack},
    {HS_SR_CERT, MT_CERTIFICATE_VERIFY, verify_due, HS_SR_CERT_VERIFY, nullptr},
    {HS_SR_CERT, MT_FINISHED, no_verify_due, HS_SR_FINISHED, nullptr},
    {HS_SR_COMP_CERT, MT_DTLS13_ACK, nullptr, HS_SR_ACK, kvrl_statem_remember_for_ack},
    {HS_SR_COMP_CERT, MT_CERTIFICATE_VERIFY, verify_due, HS_SR_CERT_VERIFY, nullptr},
    {HS_SR_COMP_CERT, MT_FINISHED, no_verify_due, HS_SR_FINISHED, nullptr},
    {HS_SR_CERT_VERIFY, MT_DTLS13_ACK, nullptr, HS_SR_ACK, kvrl_statem_remember_for_ack},
    {HS_SR_CERT_VERIFY, MT_FINISHED, nullptr, HS_SR_FINISHED, nullptr},
    {HS_SW_SESSION_TICKET, MT_DTLS13_ACK, nullptr, HS_SR_ACK, kvrl_statem_remember_for_ack},
    {HS_SW_KEY_UPDATE, MT_DTLS13_ACK, nullptr, HS_SR_ACK, kvrl_statem_remember_for_ack},
    {HS_SW_KEY_UPDATE, MT_CERTIFICATE, dtls_pha_requested, HS_SR_CERT, nullptr},
    {HS_SW_KEY_UPDATE, MT_KEY_UPDATE, dtls, HS_SR_KEY_UPDATE, nullptr},
    {HS_EARLY_DATA, MT_DTLS13_ACK, dtls_before_retry, HS_SR_ACK, kvrl_statem_remember_for_ack},
    {HS_EARLY_DATA, MT_CLIENT_HELLO, retry_sent, HS_SR_CLIENT_HELLO, nullptr},
    {HS_EARLY_DATA, MT_END_OF_EARLY_DATA, ends_with_eoed, HS_SR_END_OF_EARLY_DATA, nullptr},
    {HS_EARLY_DATA, MT_CERTIFICATE, no_eoed_cert, HS_SR_CERT, end_early_data},
    {HS_EARLY_DATA, MT_FINISHED, no_eoed_finished, HS_SR_FINISHED, end_early_data},
    {HS_SW_FINISHED, MT_CERTIFICATE, cert_requested, HS_SR_CERT, nullptr},
    {HS_SW_FINISHED, MT_FINISHED, no_cert_requested, HS_SR_FINISHED, nullptr},
    {HS_SR_END_OF_EARLY_DATA, MT_CERTIFICATE, cert_requested, HS_SR_CERT, nullptr},
    {HS_SR_END_OF_EARLY_DATA, MT_FINISHED, no_cert_requested, HS_SR_FINISHED, nullptr},
};

// Below TLS 1.3.
constexpr STATEM_READ_ROW kRead12[] = {
    {HS_BEFORE, MT_CLIENT_HELLO, nullptr, HS_SR_CLIENT_HELLO, nullptr},
    {HS_OK, MT_CLIENT_HELLO, nullptr, HS_SR_CLIENT_HELLO, nullptr},
    {HS_SW_HELLO_VERIFY_REQUEST, MT_CLIENT_HELLO, nullptr, HS_SR_CLIENT_HELLO, nullptr},
    {HS_SW_SERVER_DONE, MT_CLIENT_KEY_EXCHANGE, no_cert_requested, HS_SR_KEY_EXCH, nullptr},
    {HS_SW_SERVER_DONE, MT_CERTIFICATE, cert_requested, HS_SR_CERT, nullptr},
    {HS_SR_CERT, MT_CLIENT_KEY_EXCHANGE, nullptr, HS_SR_KEY_EXCH, nullptr},
    {HS_SR_KEY_EXCH, MT_CERTIFICATE_VERIFY, verify_due, HS_SR_CERT_VERIFY, nullptr},
    {HS_SR_KEY_EXCH, MT_CHANGE_CIPHER_SPEC, no_verify_due, HS_SR_CHANGE, nullptr},
    {HS_SR_CERT_VERIFY, MT_CHANGE_CIPHER_SPEC, nullptr, HS_SR_CHANGE, nullptr},
    {HS_SW_FINISHED, MT_CHANGE_CIPHER_SPEC, nullptr, HS_SR_CHANGE, nullptr},
    {HS_SR_CHANGE, MT_NEXT_PROTO, next_proto_seen, HS_SR_NEXT_PROTO, nullptr},
    {HS_SR_CHANGE, MT_FINISHED, no_next_proto, HS_SR_FINISHED, nullptr},
    {HS_SR_NEXT_PROTO, MT_FINISHED, nullptr, HS_SR_FINISHED, nullptr},
};

// ---- Write transitions below TLS 1.3 ----

bool hello_request_asked(const SSL_CONNECTION *s) { return s->handshake_machine.request_state == HS_SW_HELLO_REQ; }
// DTLS with the cookie exchange on and no valid cookie yet.
bool cookie_owed(const SSL_CONNECTION *s) {
    // HelloVerifyRequest ends the flight, and the client's next ClientHello comes back to this
    // test. Once cookie_ok is set the row is passed over and ServerHello follows.
    return dtls(s) && (s->options & opt_cookie_exchange) != 0 && s->extension_state.cookie_ok == 0;
}
// A renegotiating ClientHello that was refused.
bool renegotiation_refused(const SSL_CONNECTION *s) { return s->renegotiate == 0 && !first_handshake(s); }
bool resumed(const SSL_CONNECTION *s) { return s->session_reused != 0; }
bool ticket_expected(const SSL_CONNECTION *s) { return s->extension_state.ticket_expected != 0; }
// Has to stand ahead of the plain resumed row for the same state; behind it, a resumed session
// would go to ChangeCipherSpec and the renewed ticket would never be written.
bool resumed_with_ticket(const SSL_CONNECTION *s) { return resumed(s) && ticket_expected(s); }
// The suite authenticates the server with a certificate.
bool cert_auth(const SSL_CONNECTION *s) {
    // The mask names the suites that authenticate without a certificate. With any of these bits
    // set the server skips Certificate and goes on to ServerKeyExchange, CertificateRequest or
    // ServerHelloDone.
    return (suite_auth(s) & (ciph::kAuthNULL | ciph::kAuthPSK | ciph::kAuthSRP)) == 0;
}
bool status_expected(const SSL_CONNECTION *s) { return s->extension_state.status_expected != 0; }
bool key_exchange_owed(const SSL_CONNECTION *s) { return send_server_key_exchange(s); }
bool wants_cert_request(const SSL_CONNECTION *s) { return server_wants_cert_request(s) != 0; }

// The request must be cleared as it is acted on. HS_SW_HELLO_REQ leads back to HS_OK, where a
// request still set would match again and send HelloRequest without end.
bool forget_hello_request(SSL_CONNECTION *s) {
    s->handshake_machine.request_state = HS_BEFORE;
    return true;
}
bool setup_handshake(SSL_CONNECTION *s) { return tls_setup_handshake(s) != 0; }
// Rows for one state run from special to general, with the null predicate last as the fallback, so
// their order is part of the logic. A full ECDHE handshake with a certificate, no status and no
// client certificate goes ServerHello, Certificate, ServerKeyExchange, ServerHelloDone and stops;
// after the client's Finished come an optional ticket, ChangeCipherSpec and Finished. When
// resumed, the server's Finished comes first and ends the flight, and the client's Finished then
// leads to HS_OK.
constexpr STATEM_WRITE_ROW kWrite12[] = {
    {HS_BEFORE, nullptr, HS_BEFORE, WRITE_STEP_FINISHED, nullptr},
    {HS_SW_HELLO_VERIFY_REQUEST, nullptr, HS_SW_HELLO_VERIFY_REQUEST, WRITE_STEP_FINISHED, nullptr},
    {HS_OK, hello_request_asked, HS_SW_HELLO_REQ, WRITE_STEP_CONTINUE, forget_hello_request},
    {HS_OK, nullptr, HS_OK, WRITE_STEP_FINISHED, setup_handshake},
    {HS_SW_HELLO_REQ, nullptr, HS_OK, WRITE_STEP_CONTINUE, nullptr},
    {HS_SR_CLIENT_HELLO, cookie_owed, HS_SW_HELLO_VERIFY_REQUEST, WRITE_STEP_CONTINUE, nullptr},
    {HS_SR_CLIENT_HELLO, renegotiation_refused, HS_OK, WRITE_STEP_CONTINUE, nullptr},
    {HS_SR_CLIENT_HELLO, nullptr, HS_SW_SERVER_HELLO, WRITE_STEP_CONTINUE, nullptr},
    {HS_SW_SERVER_HELLO, resumed_with_ticket, HS_SW_SESSION_TICKET, WRITE_STEP_CONTINUE, nullptr},
    {HS_SW_SERVER_HELLO, resumed, HS_SW_CHANGE, WRITE_STEP_CONTINUE, nullptr},
    {HS_SW_SERVER_HELLO, cert_auth, HS_SW_CERT, WRITE_STEP_CONTINUE, nullptr},
    {HS_SW_SERVER_HELLO, key_exchange_owed, HS_SW_KEY_EXCH, WRITE_STEP_CONTINUE, nullptr},
    {HS_SW_SERVER_HELLO, wants_cert_request, HS_SW_CERT_REQ, WRITE_STEP_CONTINUE, nullptr},
    {HS_SW_SERVER_HELLO, nullptr, HS_SW_SERVER_DONE, WRITE_STEP_CONTINUE, nullptr},
    {HS_SW_CERT, status_expected, HS_SW_CERT_STATUS, WRITE_STEP_CONTINUE, nullptr},
    {HS_SW_CERT, key_exchange_owed, HS_SW_KEY_EXCH, WRITE_STEP_CONTINUE, nullptr},
    {HS_SW_CERT, wants_cert_request, HS_SW_CERT_REQ, WRITE_STEP_CONTINUE, nullptr},
    {HS_SW_CERT, nullptr, HS_SW_SERVER_DONE, WRITE_STEP_CONTINUE, nullptr},
    {HS_SW_CERT_STATUS, key_exchange_owed, HS_SW_KEY_EXCH, WRITE_STEP_CONTINUE, nullptr},
    {HS_SW_CERT_STATUS, wants_cert_request, HS_SW_CERT_REQ, WRITE_STEP_CONTINUE, nullptr},
    {HS_SW_CERT_STATUS, nullptr, HS_SW_SERVER_DONE, WRITE_STEP_CONTINUE, nullptr},
    {HS_SW_KEY_EXCH, wants_cert_request, HS_SW_CERT_REQ, WRITE_STEP_CONTINUE, nullptr},
    {HS_SW_KEY_EXCH, nullptr, HS_SW_SERVER_DONE, WRITE_STEP_CONTINUE, nullptr},
    {HS_SW_CERT_REQ, nullptr, HS_SW_SERVER_DONE, WRITE_STEP_CONTINUE, nullptr},
    {HS_SW_SERVER_DONE, nullptr, HS_SW_SERVER_DONE, WRITE_STEP_FINISHED, kvrl_statem_stamp_write_time},
    {HS_SR_FINISHED, resumed, HS_OK, WRITE_STEP_CONTINUE, kvrl_statem_stamp_read_time},
    {HS_SR_FINISHED, ticket_expected, HS_SW_SESSION_TICKET, WRITE_STEP_CONTINUE, kvrl_statem_stamp_read_time},
    {HS_SR_FINISHED, nullptr, HS_SW_CHANGE, WRITE_STEP_CONTINUE, kvrl_statem_stamp_read_time},
    {HS_SW_SESSION_TICKET, nullptr, HS_SW_CHANGE, WRITE_STEP_CONTINUE, nullptr},
    {HS_SW_CHANGE, nullptr, HS_SW_FINISHED, WRITE_STEP_CONTINUE, nullptr},
    {HS_SW_FINISHED, resumed, HS_SW_FINISHED, WRITE_STEP_FINISHED, nullptr},
    {HS_SW_FINISHED, nullptr, HS_OK, WRITE_STEP_CONTINUE, nullptr},
};

// ---- Write transitions, TLS 1.3 and DTLS 1.3 ----

bool not_dtls(const SSL_CONNECTION *s) { return !dtls(s); }
// DTLS 1.3: an ACK is owed; it goes out before anything else is written.
bool ack_due(const SSL_CONNECTION *s) { return (s->handshake_machine.bits & STATEM_BIT_ACK_DUE) != 0; }
// HS_SW_ACK itself is left out because the bit is still set while the ACK is being written;
// without that test the state would keep re-entering itself and never reach the row that clears
// the bit.
bool ack_interrupts(const SSL_CONNECTION *s) {
    return dtls(s) && ack_due(s) && s->handshake_machine.hand_state != HS_SW_ACK;
}
// What keeps a state back: a ticket waits until our KeyUpdate is
// acknowledged, anything else until no KeyUpdate of ours is unacknowledged.
bool held_back_by_key_update(const SSL_CONNECTION *s, SSL_HANDSHAKE_STATE held) {
    // tickets_follow_free and key_update_acked ask this before a state is held, and
    // held_state_free asks it again before release. Sharing the test keeps both ends in agreement
    // on when a state may go out.
    return held == HS_SW_SESSION_TICKET ? dtls13_own_keyupdate_waiting(s) != 0 : dtls1_has_unacked_key_update(s) != 0;
}
// A state held back behind our KeyUpdate goes out, after an ACK, once
// nothing keeps it back (RFC 9147 section 8).
bool held_state_free(const SSL_CONNECTION *s) {
    // HS_BEFORE in deferred_write_state means that nothing is held.
    const SSL_HANDSHAKE_STATE held = s->handshake_machine.deferred_write_state;
    return dtls(s) && held != HS_BEFORE && !held_back_by_key_update(s, held);
}
// The copy must come before the reset. The reset matters too: held_state_free is tested in any
// state, so a value left behind would match again after the ACK and repeat the release.
bool release_held_state(SSL_CONNECTION *s) {
    s->handshake_machine.ack_write_return_state = s->handshake_machine.deferred_write_state;
    s->handshake_machine.deferred_write_state = HS_BEFORE;
    return true;
}
// The tables hold plain function pointers, so the state to return to is given as a template
// argument. The HS_ROW_ACK_RETURN rows pick it up once HS_SW_ACK is done.
template <SSL_HANDSHAKE_STATE kNext>
bool ack_returns_to(SSL_CONNECTION *s) {
    s->handshake_machine.ack_write_return_state = kNext;
    return true;
}
// Gives a row two actions in a fixed order. If the first fails, the second does not run and the
// failure is the result.
template <bool (*kFirst)(SSL_CONNECTION *), bool (*kSecond)(SSL_CONNECTION *)>
bool both(SSL_CONNECTION *s) {
    return kFirst(s) && kSecond(s);
}

// A message the read path already holds is read first: a KeyUpdate among
// them must move the read keys before anything else, and the one KeyUpdate
// owed answers every request (RFC 8446 section 4.6.3).
bool handshake_message_held(const SSL_CONNECTION *s) {
    return !dtls(s) && ssl_rlayer_has_handshake_message(&s->record_front) != 0;
}
// Minus one is the mark for no KeyUpdate owed. Zero is a real value and counts as owed, so this
// must not become a plain truth test.
bool key_update_owed(const SSL_CONNECTION *s) { return s->key_update != -1; }
// DTLS 1.3: a new KeyUpdate waits until the previous one is acknowledged.
bool key_update_waits(const SSL_CONNECTION *s) {
    return key_update_owed(s) && dtls(s) && dtls1_has_unacked_key_update(s) != 0;
}
// Keeps the server in HS_SW_KEY_UPDATE, with writing stopped, until its KeyUpdate is acknowledged.
// It also sends the ACK for a peer's KeyUpdate back to that state, so that the wait is not lost.
bool own_key_update_waiting(const SSL_CONNECTION *s) { return dtls(s) && dtls13_own_keyupdate_waiting(s) != 0; }
// Post-handshake authentication steps through pha_state: pending sends CertificateRequest from
// HS_OK, send_pha_request marks it requested, which opens the Certificate rows for reading, and
// take_client_finished closes it. In HS_SW_CERT_REQ the pending state also tells this request from
// one inside the main handshake, which goes on to the server's own Certificate.
bool pha_request_pending(const SSL_CONNECTION *s) { return s->pha_state == PHA_REQUEST_PENDING; }
bool extra_tickets_owed(const SSL_CONNECTION *s) { return s->extra_tickets_pending > 0; }
// The compatibility ChangeCipherSpec follows the first hello the server sends. With a retry that
// is the HelloRetryRequest, so the ServerHello after it, with hrr_state at HRR_ANSWERED, gets
// none.
bool compat_ccs_due(const SSL_CONNECTION *s) {
    return (s->options & opt_middlebox_compat) != 0 && !dtls(s) && s->hrr_state != HRR_ANSWERED;
}
bool send_pha_request(SSL_CONNECTION *s) {
    s->pha_state = PHA_REQUESTED;
    return true;
}

// After the client's Finished: tickets follow when a post-handshake
// certificate came in or a ticket was promised, and the server issues them;
// over DTLS through an ACK, or held back behind our own KeyUpdate.
bool tickets_follow(const SSL_CONNECTION *s) {
    // Reads pha_state while it is still PHA_REQUESTED. The row's action, take_client_finished,
    // moves it on, so this test has to be made before the action runs.
    return (pha_requested(s) || ticket_expected(s)) && tickets_wanted_after_finished(s);
}
bool tls_tickets_follow(const SSL_CONNECTION *s) { return !dtls(s) && tickets_follow(s); }
// After the not_dtls row only DTLS is left, with four outcomes: tickets owed or not, each either
// free or held back. Free ones send an ACK that returns to the ticket or to HS_OK; held ones stop
// in HS_SW_KEY_UPDATE with that state stored for held_state_free.
bool tickets_follow_free(const SSL_CONNECTION *s) {
    return tickets_follow(s) && !held_back_by_key_update(s, HS_SW_SESSION_TICKET);
}
// HS_OK stands here for any state other than a ticket, which selects the stricter test that no
// KeyUpdate of ours is unacknowledged.
bool key_update_acked(const SSL_CONNECTION *s) { return !held_back_by_key_update(s, HS_OK); }
// Shared by all the rows that leave HS_SR_FINISHED. The state moves on only when this Finished
// ends a post-handshake authentication; after the main handshake pha_state stays as it was.
bool take_client_finished(SSL_CONNECTION *s) {
    kvrl_statem_stamp_read_time(s);
    if (s->pha_state == PHA_REQUESTED) {
        s->pha_state = PHA_OFFER_RECEIVED;
    }
    return true;
}

// One more ticket while the series is not complete.
bool more_tickets_owed(const SSL_CONNECTION *s) {
    // Two separate reasons. Extra tickets asked for later count once the first handshake is over.
    // The initial series runs only for a session that was not resumed: with num_tickets at 2 and
    // sent_tickets at 1 another follows, and at 2 it stops. A resumed session gets no second
    // ticket from the series.
    return (!first_handshake(s) && s->extra_tickets_pending > 0) ||
           (s->session_reused == 0 && s->sent_tickets < s->num_tickets);
}
bool messages_unacked(const SSL_CONNECTION *s) { return dtls(s) && dtls1_has_unacked_messages(s) != 0; }
// An ACK that returns to HS_SW_KEY_UPDATE ends the write there, since that KeyUpdate has already
// gone out and is only waiting. Carrying on would write it a second time.
bool ack_returns_to_key_update(const SSL_CONNECTION *s) {
    return s->handshake_machine.ack_write_return_state == HS_SW_KEY_UPDATE;
}

// The two HS_ROW_ANY rows stand first so that a due ACK or a released state goes ahead of every
// state's own rows. In HS_OK the order sets priority: held input, KeyUpdate, certificate request,
// then tickets. A full handshake runs ServerHello, optional ChangeCipherSpec, EncryptedExtensions,
// optional CertificateRequest, Certificate, CertificateVerify and Finished, then stops in
// HS_EARLY_DATA to read. The resumed row precedes the certificate rows, so a resumed session skips
// them all.
constexpr STATEM_WRITE_ROW kWrite13[] = {
    {HS_ROW_ANY, ack_interrupts, HS_SW_ACK, WRITE_STEP_CONTINUE, kvrl_statem_remember_for_ack_write},
    {HS_ROW_ANY, held_state_free, HS_SW_ACK, WRITE_STEP_CONTINUE, release_held_state},
    {HS_OK, handshake_message_held, HS_OK, WRITE_STEP_FINISHED, nullptr},
    {HS_OK, key_update_waits, HS_SW_KEY_UPDATE, WRITE_STEP_FINISHED, nullptr},
    {HS_OK, key_update_owed, HS_SW_KEY_UPDATE, WRITE_STEP_CONTINUE, nullptr},
    {HS_OK, pha_request_pending, HS_SW_CERT_REQ, WRITE_STEP_CONTINUE, nullptr},
    {HS_OK, extra_tickets_owed, HS_SW_SESSION_TICKET, WRITE_STEP_CONTINUE, nullptr},
    {HS_OK, nullptr, HS_OK, WRITE_STEP_FINISHED, nullptr},
    {HS_SR_CLIENT_HELLO, nullptr, HS_SW_SERVER_HELLO, WRITE_STEP_CONTINUE, nullptr},
    {HS_SW_SERVER_HELLO, compat_ccs_due, HS_SW_CHANGE, WRITE_STEP_CONTINUE, nullptr},
    {HS_SW_SERVER_HELLO, retry_sent, HS_EARLY_DATA, WRITE_STEP_CONTINUE, nullptr},
    {HS_SW_SERVER_HELLO, nullptr, HS_SW_ENCRYPTED_EXTENSIONS, WRITE_STEP_CONTINUE, nullptr},
    {HS_SW_CHANGE, retry_sent, HS_EARLY_DATA, WRITE_STEP_CONTINUE, nullptr},
    {HS_SW_CHANGE, nullptr, HS_SW_ENCRYPTED_EXTENSIONS, WRITE_STEP_CONTINUE, nullptr},
    {HS_SW_ENCRYPTED_EXTENSIONS, resumed, HS_SW_FINISHED, WRITE_STEP_CONTINUE, nullptr},
    {HS_SW_ENCRYPTED_EXTENSIONS, wants_cert_request, HS_SW_CERT_REQ, WRITE_STEP_CONTINUE, nullptr},
    {HS_SW_ENCRYPTED_EXTENSIONS, nullptr, HS_SW_CERT, WRITE_STEP_CONTINUE, nullptr},
    {HS_SW_CERT_REQ, pha_request_pending, HS_OK, WRITE_STEP_CONTINUE, send_pha_request},
    {HS_SW_CERT_REQ, nullptr, HS_SW_CERT, WRITE_STEP_CONTINUE, nullptr},
    {HS_SW_CERT, nullptr, HS_SW_CERT_VERIFY, WRITE_STEP_CONTINUE, nullptr},
    {HS_SW_COMP_CERT, nullptr, HS_SW_CERT_VERIFY, WRITE_STEP_CONTINUE, nullptr},
    {HS_SW_CERT_VERIFY, nullptr, HS_SW_FINISHED, WRITE_STEP_CONTINUE, nullptr},
    {HS_SW_FINISHED, nullptr, HS_EARLY_DATA, WRITE_STEP_CONTINUE, kvrl_statem_stamp_write_time},
    {HS_EARLY_DATA, nullptr, HS_EARLY_DATA, WRITE_STEP_FINISHED, nullptr},
    {HS_SR_FINISHED, tls_tickets_follow, HS_SW_SESSION_TICKET, WRITE_STEP_CONTINUE, take_client_finished},
    {HS_SR_FINISHED, not_dtls, HS_OK, WRITE_STEP_CONTINUE, take_client_finished},
    {HS_SR_FINISHED, tickets_follow_free, HS_SW_ACK, WRITE_STEP_CONTINUE,
     both<take_client_finished, ack_returns_to<HS_SW_SESSION_TICKET>>},
    {HS_SR_FINISHED, tickets_follow, HS_SW_KEY_UPDATE, WRITE_STEP_FINISHED,
     both<take_client_finished, kvrl_statem_hold_back<HS_SW_SESSION_TICKET>>},
    {HS_SR_FINISHED, key_update_acked, HS_SW_ACK, WRITE_STEP_CONTINUE,
     both<take_client_finished, ack_returns_to<HS_OK>>},
    {HS_SR_FINISHED, nullptr, HS_SW_KEY_UPDATE, WRITE_STEP_FINISHED,
     both<take_client_finished, kvrl_statem_hold_back<HS_OK>>},
    {HS_SW_SESSION_TICKET, more_tickets_owed, HS_SW_SESSION_TICKET, WRITE_STEP_CONTINUE, nullptr},
    {HS_SW_SESSION_TICKET, nullptr, HS_OK, WRITE_STEP_CONTINUE, nullptr},
    {HS_SW_KEY_UPDATE, own_key_update_waiting, HS_SW_KEY_UPDATE, WRITE_STEP_FINISHED, nullptr},
    {HS_SW_KEY_UPDATE, nullptr, HS_OK, WRITE_STEP_CONTINUE, nullptr},
    {HS_SR_KEY_UPDATE, own_key_update_waiting, HS_SW_ACK, WRITE_STEP_CONTINUE, ack_returns_to<HS_SW_KEY_UPDATE>},
    {HS_SR_KEY_UPDATE, dtls, HS_SW_ACK, WRITE_STEP_CONTINUE, ack_returns_to<HS_OK>},
    {HS_SR_KEY_UPDATE, nullptr, HS_OK, WRITE_STEP_CONTINUE, nullptr},
    {HS_SR_ACK, messages_unacked, HS_SR_ACK, WRITE_STEP_FINISHED, nullptr},
    {HS_SR_ACK, nullptr, HS_OK, WRITE_STEP_CONTINUE, nullptr},
    {HS_SW_ACK, ack_due, HS_ROW_ACK_RETURN, WRITE_STEP_FINISHED, kvrl_statem_clear_ack_due},
    {HS_SW_ACK, ack_returns_to_key_update, HS_ROW_ACK_RETURN, WRITE_STEP_FINISHED, nullptr},
    {HS_SW_ACK, nullptr, HS_ROW_ACK_RETURN, WRITE_STEP_CONTINUE, nullptr},
};

}  // namespace

bool send_server_key_exchange(const SSL_CONNECTION *s) {
    const uint32_t kx = suite_kx(s);
    // Ephemeral exchanges have to carry the server's public share, so the message is needed
    // whatever else is configured.
    if ((kx & (ciph::kKxDHE | ciph::kKxECDHE | ciph::kKxDHEPSK | ciph::kKxECDHEPSK)) != 0) {
        return true;
    }
    // Here the message would carry nothing but the identity hint, so it is left out when there is
    // none.
    if ((kx & (ciph::kKxPSK | ciph::kKxRSAPSK)) != 0) {
        return s->cert != nullptr && s->cert->psk_identity_hint != nullptr;
    }
    return false;
}

bool tickets_wanted_after_finished(const SSL_CONNECTION *s) {
    // The limit is tested first, so num_tickets of 0 turns off these tickets whatever the other
    // settings are.
    if (s->sent_tickets >= s->num_tickets) {
        return false;
    }
    // opt_no_ticket alone does not stop tickets: with the server session cache on, they are still
    // issued.
    const bool tickets_on =
        (s->options & opt_no_ticket) == 0 || (session_ctx(s)->session_cache_mode & SSL_SESS_CACHE_SERVER) != 0;
    // A psk_kex_mode of 0 means there is no agreed mode in which the client could use a ticket to
    // resume.
    if (!tickets_on || s->psk_kex_mode == 0) {
        return false;
    }
    // When clients are verified, a ticket also needs a session id context, which ties a session to
    // the setting its client was verified in.
    return (s->verify_mode & SSL_VERIFY_PEER) == 0 || s->session_id_context_length != 0;
}

}  // namespace kvrl::srvr

using namespace kvrl::srvr;

int server_wants_cert_request(const SSL_CONNECTION *s) {
    const int vm = s->verify_mode;
    if ((vm & SSL_VERIFY_PEER) == 0) {
        return 0;
    }
    // With SSL_VERIFY_POST_HANDSHAKE the main handshake must not ask; the request goes out only
    // when pha_state is pending. Below TLS 1.3 the flag has no effect here.
    if (tls13(s) && (vm & SSL_VERIFY_POST_HANDSHAKE) != 0 && s->pha_state != PHA_REQUEST_PENDING) {
        return 0;
    }
    // SSL_VERIFY_CLIENT_ONCE limits the connection to one request, so a renegotiation or a later
    // post-handshake round does not ask again.
    if (s->cert_request_count > 0 && (vm & SSL_VERIFY_CLIENT_ONCE) != 0) {
        return 0;
    }
    const uint32_t auth = suite_auth(s);
    // An anonymous suite normally excludes a client certificate; the request is still made when
    // the application insists on one through SSL_VERIFY_FAIL_IF_NO_PEER_CERT.
    if ((auth & kvrl::ciph::kAuthNULL) != 0 && (vm & SSL_VERIFY_FAIL_IF_NO_PEER_CERT) == 0) {
        return 0;
    }
    if ((auth & (kvrl::ciph::kAuthSRP | kvrl::ciph::kAuthPSK)) != 0) {
        return 0;
    }
    return 1;
}

int kvrl_statem_server_read_transition(SSL_CONNECTION *s, int mt) {
    SSL_STATEM &st = s->handshake_machine;
    // An ACK is a detour, not a step in the handshake. The state it interrupted, saved by the ACK
    // rows' action, is restored before the table is consulted, so the next message is judged as if
    // no ACK had come. MT_NONE asks for the restore alone.
    if (tls13(s) && st.hand_state == HS_SR_ACK) {
        st.hand_state = st.ack_read_return_state;
        if (mt == MT_NONE) {
            return 1;
        }
    }
    // kRead13 has no row for HS_BEFORE, so the first ClientHello depends on tls13(s) being false
    // until a version is chosen. Nor has it a ClientHello row for HS_OK, as TLS 1.3 has no
    // renegotiation.
    const int r = tls13(s) ? kvrl_statem_read_rows(s, kRead13, mt) : kvrl_statem_read_rows(s, kRead12, mt);
    // Only a negative result raises the alert here; zero goes back to the caller without one.
    if (r < 0) {
        kvrl_statem_fatal_error(s, AD_UNEXPECTED_MESSAGE, SSL_R_UNEXPECTED_MESSAGE);
        return 0;
    }
    return r;
}

STATEM_WRITE_STEP kvrl_statem_server13_write_transition(SSL_CONNECTION *s) {
    STATEM_WRITE_STEP step = WRITE_STEP_ERROR;
    if (!kvrl_statem_write_rows(s, kWrite13, &step)) {
        // Having no row to write from is a mistake in the tables, not the peer's doing, hence an
        // internal error and not an unexpected message.
        kvrl_statem_fatal_error(s, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR);
        return WRITE_STEP_ERROR;
    }
    return step;
}

STATEM_WRITE_STEP kvrl_statem_server_write_transition(SSL_CONNECTION *s) {
    // The version is looked at on every call, so a connection moves to the TLS 1.3 table as soon
    // as that version is chosen, for example between reading ClientHello and writing ServerHello.
    if (tls13(s)) {
        return kvrl_statem_server13_write_transition(s);
    }
    STATEM_WRITE_STEP step = WRITE_STEP_ERROR;
    if (!kvrl_statem_write_rows(s, kWrite12, &step)) {
        kvrl_statem_fatal_error(s, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR);
        return WRITE_STEP_ERROR;
    }
    return step;
}
