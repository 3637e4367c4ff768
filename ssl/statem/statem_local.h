// The handshake state machine: the internal header every source of
// ssl/statem includes.
//
// The driver (statem.cpp) knows no message.  On every call it takes one of
// two role records of nine functions, the client's or the server's, by the
// connection's `server` flag; read transitions accept or refuse a message
// type, processors take the body as a KVRL_PKT_READER, constructors write
// one through a KVRL_PKT_WRITER, and the work steps around them return a
// STATEM_WORK_RESULT.  Every failure inside a handshake is reported once,
// through kvrl_statem_fatal_error, which puts the machine into its final
// error state and queues the alert.
//
// The types the connection record embeds (the states, SSL_STATEM, the
// extension row indices) are in statem_types.h, which ssl_local.h
// includes; this header includes both, so a handshake source needs it
// alone.
//
// Names used by the handshake for fields that live elsewhere:
//   s3_flags            sc->tls_state.state_flags (statem_types.h's S3FLAG_* bits)
//   chosen_suite        sc->tls_state.new_suite
//   client_random,
//   server_random       sc->tls_state.client_random / server_random
//   own_finished_mac,
//   peer_finished_mac   sc->tls_state.own_finished_value / peer_finished_value
//                       with own_finished_value_len / peer_finished_value_len
//   pending pre-master  sc->tls_state.premaster_secret (_len); key block
//                       sc->tls_state.pending_key_block (_len)
//   PSK (TLS 1.2)       sc->tls_state.psk_secret (_len)
//   ks_pkey, ks_count   sc->tls_state.key_share_keys / key_share_count (the
//                       groups: sc->ks_group_id)
//   own_ephemeral_key   sc->tls_state.own_ephemeral_key; peer_tmp_key
//                       sc->tls_state.peer_ephemeral_key
//   chosen_group        sc->tls_state.key_exchange_group; key_exchange_done
//                       sc->tls_state.key_exchange_done
//   alpn_selected,
//   alpn_proposed       sc->tls_state.alpn_chosen / alpn_offered (_len)
//   signature_scheme    sc->tls_state.own_sigalg_record; its key slot
//                       (own_cert_slot) sc->tls_state.handshake_key_slot;
//                       the peer's (peer_signature_scheme)
//                       sc->tls_state.peer_sigalg_record
//   peer_ca_names       sc->tls_state.received_ca_names
//   ech_succeeded       sc->ech.ech_success == 1
//   ech_compressed_types,
//   ech_compressed_count
//                       sc->ech.ech_outer_only / ech_outer_only_count (the
//                       ECH state holds the list); ech_ext_index
//                       sc->ech.ech_ext_index; ech_psk_identities
//                       sc->ech.ech_psk_index
//   the DTLS state's stored downgrade decision
//                       sc->dtls_state->downgrade, present when
//                       sc->dtls_state->downgrade_stored
//   cert_request_pending
//                       sc->tls_state.certificate_requested; the received
//                       types sc->tls_state.received_cert_types (_len) and
//                       CA names sc->tls_state.received_ca_names
//   the ECDHE-ECDSA mishandling mark
//                       sc->tls_state.ecdsa_mishandling_client
//   renegotiation counts
//                       sc->tls_state.renegotiations_started /
//                       renegotiations_since_reset
//   shutdown_flags      sc->shutdown
//   sid_ctx             sc->session_id_context / session_id_context_length
//   psksession          sc->psk_session (psksession_id: psk_session_id); a
//                       session's sid_ctx_copied (made from an external PSK)
//                       SSL_SESSION::is_external_psk
//   received_session_id the server's copy of the ClientHello's legacy
//                       session id, sc->sent_session_id (_len)
//   user_ssl            sc->user_object; peer cipher list sc->peer_ciphers
//   resumed             sc->session_reused; rwstate sc->io_wait_reason
//   early_data_progress sc->early_data_state (EARLY_PROGRESS_*)
//   renegotiate_requested, pending_key_update
//                       sc->renegotiate / key_update
//   cert_message_limit  sc->max_cert_list; first_record sc->first_packet
//   pha_digest,
//   pha_context         sc->post_handshake_auth_digest / _context (_len)
//   use_etm             sc->kex.use_etm
//   ext_peer_groups     sc->tls_state.peer_supported_groups (_len)
//   ext_hostname        sc->extension_state.hostname
//   ext_status_type     sc->extension_state.status_type
//   ext_ocsp_responder_ids, ext_ocsp_extensions
//                       sc->extension_state.ocsp_ids / ocsp_exts
//   expect_status,
//   expect_ticket       sc->extension_state.status_expected / ticket_expected
//   early_data_ok       sc->extension_state.early_data_ok
//   ext_cookie_ok       sc->extension_state.cookie_ok
//   ext_session_ticket  sc->ticket_ext_data (SSL_TICKET_EXT_DATA: length and
//                       bytes, or none)
//   the requested max fragment length
//                       sc->extension_state.max_fragment_len_mode
//   client_cert_types,
//   server_cert_types   the accepted lists, sc->client_cert_type /
//                       server_cert_type (_len)
//   client_cert_type, server_cert_type and their _state
//                       the negotiated types, sc->extension_state.
//                       client_cert_type / server_cert_type (_state)
//   the ChangeCipherSpec-received flag
//                       sc->ccs_received
//   the handshake function
//                       sc->handshake_entry
//   the session context sc->cache_context (null: the context itself)
//   the alert-pending flag and the two pending alert bytes
//                       sc->tls_state.alert_queue_state / queued_alert
//   session_id_len      SSL_SESSION::session_id_length
//   negotiated minimum and maximum version
//                       sc->tls_state.handshake_min_version / handshake_max_version
//   received HelloRetryRequest cookie length
//                       sc->ext_cookie_len
//   the server's raw public key, until its Certificate is post-processed
//                       sc->received_rpk (then the session's peer_rpk)
//   transcript hash saved for CertificateVerify
//                       sc->cert_verify_hash (_len)
//   the received OCSP responses, by chain position
//                       sc->ocsp_responses
//   the session context's miss counter
//                       SSL_CTX::stat_miss
//   ech_keys, ech_attempted, ech_attempted_type, ech_success, ech_backend,
//   ech_grease, ech_inner_marker_seen
//                       sc->ech.ech_store, ech_attempted,
//                       ech_attempted_type, ech_success, ech_backend,
//                       ech_grease, ech_inner_ext_seen
//   the client's encoded inner ClientHello, header included
//                       sc->ech.ech_inner_hello (the EncodedClientHelloInner
//                       is sc->ech.ech_encoded_inner)
//   the DTLS handshake fields of dtls_state (hs_write_seq, next_hs_write_seq,
//   hs_read_seq, write_msg_header, retransmit_queue, received_queue,
//   in_retransmission, ccs_pending, ack_list, key_update_pending/_acked/_seq)
//                       sc->dtls_state (d1_lib.h): hs_write_seq,
//                       next_hs_write_seq, hs_read_seq, write_msg_header,
//                       retransmit_queue, received_queue,
//                       in_retransmission, ccs_pending, ack_list_head/
//                       _tail/_count, key_update_pending/_acked/_seq;
//                       read_msg_header's sequence is read_msg_seq
//   the DTLS record being processed (its epoch and record sequence number)
//                       sc->last_hs_epoch / last_hs_seq (the last handshake or
//                       ACK record the record front end took)
//   signature_scheme,
//   peer_signature_scheme,
//   own_cert_slot       the records above: tls_state.own_sigalg_record,
//                       peer_sigalg_record, handshake_key_slot
//   peer_ca_names       sc->tls_state.received_ca_names
//   ext_peer_group_count
//                       sc->tls_state.peer_supported_groups_len
//   the session's max_fragment_length_mode
//                       SSL_SESSION::tlsext_max_fragment_len_mode
//   record_version      sc->instance_version (the version fixed in the record
//                       layers, set by ssl_rlayer_set_protocol_version)
// and for the DTLS calls the driver makes:
//   dtls1_timer_start   dtls1_timer_arm (reached as kvrl::dtls::timer_start)
//   dtls1_timer_stop    dtls1_handshake_flight_done (the end of a peer's flight)
// Services of other parts of the library that the handshake calls by
// their own names:
//   ssl_session_set_peer          ssl_session_install_peer
//   tls1_adopt_legacy_peer_scheme tls1_set_peer_default_sigalg
//   tls1_save_sigalgs             tls1_save_peer_sigalgs
//   tls1_setup_shared_sigalgs     tls1_process_peer_sigalgs
//   tls1_sigalg_curve_allowed     tls1_sigalg_list_has_ec_curve
//   tls1_check_own_chain          tls1_evaluate_chain / tls1_evaluate_all_chains
//   tls_tickets_allowed           tls_ticket_use_allowed
//   ssl_install_key_exchange_secret
//                                 ssl_install_shared_secret
//   tls13_save_handshake_traffic_hash, tls13_save_server_finished_hash
//                                 tls13_save_handshake_traffic_transcript,
//                                 tls13_save_server_finished_transcript
//   ech_calc_padding              ech_padded_inner_length
//   ech_get_retry_configs         ech_collect_retry_configs
//   ssl_get_usable_ciphers        SSL_get1_usable_ciphers
// The custom extensions of a certificate record are SSL_CERT::custom_exts.
#ifndef KOVREL_SSL_STATEM_LOCAL_H
#define KOVREL_SSL_STATEM_LOCAL_H

#include <kovrel/bio.h>
#include <kovrel/buffer.h>
#include <kovrel/evp.h>
#include <kovrel/ocsp.h>
#include <kovrel/ssl.h>
#include <kovrel/x509.h>

#include "internal/packet.h"
#include "../ssl_alerts.h"
#include "statem_types.h"
#include "../ssl_local.h"

#include <cstdarg>
#include <cstddef>
#include <cstdint>

// ---- The role records ----

using STATEM_CONSTRUCT_FN = STATEM_CONSTRUCT_RESULT (*)(ssl_connection_st *s, KVRL_PKT_WRITER *pkt);

// The nine functions of one role, which the driver picks by `server`.
struct SSL_STATEM_ROLE {
    int (*read_transition)(ssl_connection_st *s, int mt);
    STATEM_MSG_RESULT (*process_message)(ssl_connection_st *s, KVRL_PKT_READER *pkt);
    size_t (*max_message_size)(ssl_connection_st *s);
    STATEM_WORK_RESULT (*post_process_message)(ssl_connection_st *s, STATEM_WORK_RESULT wst);
    STATEM_WRITE_STEP (*write_transition)(ssl_connection_st *s);
    STATEM_WORK_RESULT (*pre_work)(ssl_connection_st *s, STATEM_WORK_RESULT wst);
    int (*construct_message)(ssl_connection_st *s, STATEM_CONSTRUCT_FN *confunc, int *mt);
    STATEM_WORK_RESULT (*post_work)(ssl_connection_st *s, STATEM_WORK_RESULT wst);
    int (*use_timer)(ssl_connection_st *s);
};

// ---- Extensions ----

// Context bits: the messages and protocol conditions of an extension.
constexpr unsigned int EXT_CTX_TLS_ONLY = 0x00001;
constexpr unsigned int EXT_CTX_DTLS_ONLY = 0x00002;
constexpr unsigned int EXT_CTX_TLS_IMPLEMENTATION_ONLY = 0x00004;
constexpr unsigned int EXT_CTX_SSL3_ALLOWED = 0x00008;
constexpr unsigned int EXT_CTX_TLS1_2_AND_BELOW_ONLY = 0x00010;
constexpr unsigned int EXT_CTX_TLS1_3_ONLY = 0x00020;
constexpr unsigned int EXT_CTX_IGNORE_ON_RESUMPTION = 0x00040;
constexpr unsigned int EXT_CTX_CLIENT_HELLO = 0x00080;
constexpr unsigned int EXT_CTX_TLS1_2_SERVER_HELLO = 0x00100;
constexpr unsigned int EXT_CTX_TLS1_3_SERVER_HELLO = 0x00200;
constexpr unsigned int EXT_CTX_ENCRYPTED_EXTENSIONS = 0x00400;
constexpr unsigned int EXT_CTX_HELLO_RETRY_REQUEST = 0x00800;
constexpr unsigned int EXT_CTX_TLS1_3_CERTIFICATE = 0x01000;
constexpr unsigned int EXT_CTX_NEW_SESSION_TICKET = 0x02000;
constexpr unsigned int EXT_CTX_CERTIFICATE_REQUEST = 0x04000;
constexpr unsigned int EXT_CTX_CERTIFICATE_COMPRESSION = 0x08000;
constexpr unsigned int EXT_CTX_RAW_PUBLIC_KEY = 0x10000;

// Results of extension constructors.
enum EXT_RETURN : int32_t {
    EXT_RETURN_FAIL = 0,      // alert raised
    EXT_RETURN_SENT = 1,      // the extension was written
    EXT_RETURN_NOT_SENT = 2,  // nothing written
};

// How a row takes part in Encrypted Client Hello.
constexpr int32_t EXT_ECH_NONE = 0;
constexpr int32_t EXT_ECH_SEPARATE = 1;
constexpr int32_t EXT_ECH_COMPRESS = 2;

using EXT_INIT_FN = int (*)(ssl_connection_st *s, unsigned int context);
using EXT_PARSE_FN = int (*)(ssl_connection_st *s, KVRL_PKT_READER *pkt, unsigned int context, X509 *x,
                             size_t chainidx);
using EXT_CONSTRUCT_FN = EXT_RETURN (*)(ssl_connection_st *s, KVRL_PKT_WRITER *pkt, unsigned int context, X509 *x,
                                        size_t chainidx);
using EXT_FINAL_FN = int (*)(ssl_connection_st *s, unsigned int context, int sent);

// One row of the extension table.
struct SSL_EXTENSION_DEF {
    uint32_t type;  // above 0xffff: never matches a received extension
    uint32_t context;
    int32_t ech_handling;  // EXT_ECH_*
    EXT_INIT_FN init;
    EXT_PARSE_FN parse_from_client;  // on the server
    EXT_PARSE_FN parse_from_server;  // on the client
    EXT_CONSTRUCT_FN construct_server;
    EXT_CONSTRUCT_FN construct_client;
    EXT_FINAL_FN final;
};

// One received extension.  A raw table has EXT_IDX_COUNT + n entries, n
// the custom extensions of the connection's certificate record.
struct SSL_RAW_EXTENSION {
    KVRL_PKT_READER data;  // the body, without type and length
    int32_t present;
    int32_t parsed;
    uint32_t type;
    uint32_t received_order;
};

// The ClientHello as parsed on the server; the readers point into the
// handshake message buffer.
struct SSL_CLIENT_HELLO_RECORD {
    uint32_t legacy_version;
    unsigned char random[32];
    uint32_t legacy_session_id_len;
    unsigned char legacy_session_id[32];
    uint32_t cookie_len;
    unsigned char cookie[255];
    KVRL_PKT_READER cipher_suites;
    uint32_t legacy_compression_methods_len;
    unsigned char legacy_compression_methods[255];
    KVRL_PKT_READER extensions;
    uint32_t collected_extensions_count;
    SSL_RAW_EXTENSION *collected_extensions;  // owned
};

// ---- Custom extensions ----

using custom_ext_add_cb = int (*)(SSL *s, unsigned int ext_type, unsigned int context, const unsigned char **out,
                                  size_t *outlen, X509 *x, size_t chainidx, int *al, void *add_arg);
using custom_ext_free_cb = void (*)(SSL *s, unsigned int ext_type, unsigned int context, const unsigned char *out,
                                    void *add_arg);
using custom_ext_parse_cb = int (*)(SSL *s, unsigned int ext_type, unsigned int context, const unsigned char *in,
                                    size_t inlen, X509 *x, size_t chainidx, int *al, void *parse_arg);
using custom_ext_legacy_add_cb = int (*)(SSL *s, unsigned int ext_type, const unsigned char **out, size_t *outlen,
                                         int *al, void *add_arg);
using custom_ext_legacy_free_cb = void (*)(SSL *s, unsigned int ext_type, const unsigned char *out, void *add_arg);
using custom_ext_legacy_parse_cb = int (*)(SSL *s, unsigned int ext_type, const unsigned char *in, size_t inlen,
                                           int *al, void *parse_arg);

constexpr uint32_t CUSTOM_EXT_FLAG_RECEIVED = 0x1;
constexpr uint32_t CUSTOM_EXT_FLAG_SENT = 0x2;
constexpr uint32_t CUSTOM_EXT_FLAG_CONN = 0x4;  // registered on a connection

constexpr int32_t ENDPOINT_CLIENT = 0;
constexpr int32_t ENDPOINT_SERVER = 1;
constexpr int32_t ENDPOINT_BOTH = 2;

// One registration.
struct SSL_CUSTOM_EXT {
    uint32_t ext_type;  // 16 bits used
    int32_t role;       // ENDPOINT_*
    uint32_t context;
    uint32_t ext_flags;  // CUSTOM_EXT_FLAG_*
    custom_ext_add_cb add_cb;
    custom_ext_free_cb free_cb;
    void *add_arg;
    custom_ext_parse_cb parse_cb;
    void *parse_arg;
};

// The wrapper records of older-form registrations.
struct SSL_CUSTOM_EXT_ADD_WRAP {
    void *add_arg;
    custom_ext_legacy_add_cb add_cb;
    custom_ext_legacy_free_cb free_cb;
};
struct SSL_CUSTOM_EXT_PARSE_WRAP {
    void *parse_arg;
    custom_ext_legacy_parse_cb parse_cb;
};

// ---- Fatal errors and the driver's state ----

// The source an error names: a file sets it before its includes; else the
// compiler's own path.
#ifndef KVRL_SOURCE_FILE
#define KVRL_SOURCE_FILE __FILE__
#endif

// Records the reason (library SSL, the reason, and a text formatted as
// printf does when a format is given) on the error record the caller has
// begun and placed (ERR_begin_record, ERR_record_location), then enters the
// error state with the alert (-1: none).  Only the first report of a
// handshake sends an alert.  The macro of the same name records the
// caller's file, line and function first:
//   kvrl_statem_fatal_error(s, AD_DECODE_ERROR, SSL_R_LENGTH_MISMATCH);
//   kvrl_statem_fatal_error(s, AD_ILLEGAL_PARAMETER, SSL_R_BAD_VALUE, "group %u", g);
void kvrl_statem_fatal_error(SSL_CONNECTION *s, int alert, int reason);
void kvrl_statem_fatal_error(SSL_CONNECTION *s, int alert, int reason, const char *fmt, ...)
    __attribute__((format(printf, 4, 5)));
#define kvrl_statem_fatal_error(s, alert, reason, ...)                              \
    (ERR_begin_record(), ERR_record_location(KVRL_SOURCE_FILE, __LINE__, __func__), \
     (kvrl_statem_fatal_error)((s), (alert), (reason)__VA_OPT__(, ) __VA_ARGS__))
// The same at a place the caller names (a step reported under its own
// name, or a place handed on from further up).
inline void kvrl_statem_fatal_error_at(SSL_CONNECTION *s, int alert, int reason, const char *file, int line,
                                       const char *func) {
    ERR_begin_record();
    ERR_record_location(file, line, func);
    (kvrl_statem_fatal_error)(s, alert, reason);
}
// Enters the error state without recording an error; queues the alert once.
void kvrl_statem_enter_error(SSL_CONNECTION *s, int alert);
// Sets in_handshake and tells the read record layer.
void kvrl_statem_set_handshaking(SSL_CONNECTION *s, int flag);
// Back to a fresh machine (connection clear and role setting).
void kvrl_statem_reset(SSL_CONNECTION *s);
void kvrl_statem_request_renegotiation(SSL_CONNECTION *s);
void kvrl_statem_set_hello_verify_done(SSL_CONNECTION *s);
// Whether the handshake is in its error state (flow failed).
int kvrl_statem_has_failed(const SSL_CONNECTION *s);
int kvrl_statem_handshake_running(const SSL_CONNECTION *s);
void kvrl_statem_set_in_handshake(SSL_CONNECTION *s, int flag);
int kvrl_statem_flush(SSL_CONNECTION *s);
int kvrl_statem_settle_before_io(SSL_CONNECTION *s, int sending);
int kvrl_statem_skip_early_data(SSL_CONNECTION *s);
int kvrl_statem_app_data_allowed(SSL_CONNECTION *s);
int kvrl_statem_export_allowed(SSL_CONNECTION *s);
int kvrl_statem_export_early_allowed(SSL_CONNECTION *s);
SSL_HANDSHAKE_STATE kvrl_statem_get_hand_state(const SSL_CONNECTION *s);
int kvrl_statem_set_mutator(SSL *s, STATEM_MUTATE_HOOK mutate, STATEM_MUTATE_DONE_HOOK done, void *arg);
// The state texts: short code and long text of a state number ("UNKWN" and
// "unknown state" for numbers outside the table).
const char *kvrl_statem_state_code(int32_t state);
const char *kvrl_statem_state_text(int32_t state);

// Whether the connection follows the TLS 1.3 rules (by its method's
// version), and whether it is the first handshake.
bool kvrl_statem_is_tls13(const SSL_CONNECTION *s);
bool kvrl_statem_first_handshake(const SSL_CONNECTION *s);

// ---- The driver ----

// The accept and connect slots of every TLS and DTLS method.
int kvrl_statem_accept(SSL *s);
int kvrl_statem_connect(SSL *s);
// One run of the machine in role r (1 accept, 0 connect): 1 done, -1 failed
// or blocked (the I/O wait reason tells which).
int state_machine(SSL_CONNECTION *s, int server);
STATEM_SUB_RESULT write_state_machine(SSL_CONNECTION *s);
// The role record the driver uses for the connection: the server's or the
// client's by `server`, on every call.
const SSL_STATEM_ROLE *kvrl_statem_role(const SSL_CONNECTION *s);

// ---- Read transitions as rows ----
// In state `from`, message `mt` is accepted when `when` holds (null:
// always) and the state moves to `to`; `then`, when given, runs first and
// may fail the connection (false: it has raised its own alert).  A table
// is read top to bottom and the first row that matches wins, so a state's
// rows read as the rule for that state.
struct STATEM_READ_ROW {
    SSL_HANDSHAKE_STATE from;
    int mt;
    bool (*when)(const SSL_CONNECTION *s);
    SSL_HANDSHAKE_STATE to;
    bool (*then)(SSL_CONNECTION *s);
};
// 1 when a row accepts `mt` in the current state (the state moved), 0 when
// its `then` failed the connection, -1 when no row accepts `mt`.
int kvrl_statem_read_rows(SSL_CONNECTION *s, const STATEM_READ_ROW *rows, size_t n, int mt);
template <size_t N>
int kvrl_statem_read_rows(SSL_CONNECTION *s, const STATEM_READ_ROW (&rows)[N], int mt) {
    return kvrl_statem_read_rows(s, rows, N, mt);
}
// Steps both roles' rows take: an ACK remembers the state to go back to
// once read; the time of the last message read or written is stamped.
bool kvrl_statem_remember_for_ack(SSL_CONNECTION *s);
bool kvrl_statem_stamp_read_time(SSL_CONNECTION *s);
bool kvrl_statem_stamp_write_time(SSL_CONNECTION *s);

// ---- Write transitions as rows ----
// In state `from`, when `when` holds (null: always), the state moves to
// `to` (the same as `from`: it stays) and the driver takes `step`;
// `then`, when given, runs first (false: the step fails, with whatever
// error it raised).  First match wins, as for the read rows.  Two values
// no state takes stand for what a DTLS 1.3 ACK needs: `from` HS_ROW_ANY
// matches every state (an ACK owed comes before the state's own rule),
// `to` HS_ROW_ACK_RETURN is the state the written ACK interrupted.
constexpr SSL_HANDSHAKE_STATE HS_ROW_ANY = static_cast<SSL_HANDSHAKE_STATE>(-1);
constexpr SSL_HANDSHAKE_STATE HS_ROW_ACK_RETURN = static_cast<SSL_HANDSHAKE_STATE>(-2);
struct STATEM_WRITE_ROW {
    SSL_HANDSHAKE_STATE from;
    bool (*when)(const SSL_CONNECTION *s);
    SSL_HANDSHAKE_STATE to;
    STATEM_WRITE_STEP step;
    bool (*then)(SSL_CONNECTION *s);
};
// False when no row of `rows` is for the current state; else true with
// the row's step (or WRITE_STEP_ERROR when its `then` failed) in *step.
bool kvrl_statem_write_rows(SSL_CONNECTION *s, const STATEM_WRITE_ROW *rows, size_t n, STATEM_WRITE_STEP *step);
template <size_t N>
bool kvrl_statem_write_rows(SSL_CONNECTION *s, const STATEM_WRITE_ROW (&rows)[N], STATEM_WRITE_STEP *step) {
    return kvrl_statem_write_rows(s, rows, N, step);
}
// Steps both roles' DTLS 1.3 write rows take: an ACK about to be written
// remembers the state to go back to, and the one written takes the owed
// mark off; a state held back behind the own KeyUpdate waits for its ACK.
bool kvrl_statem_remember_for_ack_write(SSL_CONNECTION *s);
bool kvrl_statem_clear_ack_due(SSL_CONNECTION *s);
template <SSL_HANDSHAKE_STATE kHeld>
bool kvrl_statem_hold_back(SSL_CONNECTION *s) {
    s->handshake_machine.deferred_write_state = kHeld;
    return true;
}

// ---- Client transitions and work (statem_clnt) ----
int kvrl_statem_client_read_transition(SSL_CONNECTION *s, int mt);
STATEM_WRITE_STEP kvrl_statem_client_write_transition(SSL_CONNECTION *s);
STATEM_WORK_RESULT kvrl_statem_client_pre_work(SSL_CONNECTION *s, STATEM_WORK_RESULT wst);
STATEM_WORK_RESULT kvrl_statem_client_post_work(SSL_CONNECTION *s, STATEM_WORK_RESULT wst);
int kvrl_statem_client_construct_message(SSL_CONNECTION *s, STATEM_CONSTRUCT_FN *confunc, int *mt);
size_t kvrl_statem_client_max_message_size(SSL_CONNECTION *s);
STATEM_MSG_RESULT kvrl_statem_client_process_message(SSL_CONNECTION *s, KVRL_PKT_READER *pkt);
STATEM_WORK_RESULT kvrl_statem_client_post_process_message(SSL_CONNECTION *s, STATEM_WORK_RESULT wst);
int kvrl_statem_client_use_timer(SSL_CONNECTION *s);
// The client's role record: the nine functions above, in the record's
// order, for the driver.
const SSL_STATEM_ROLE *kvrl_statem_client_role_record();
// The TLS 1.3 write transition, reached through the one above.
STATEM_WRITE_STEP kvrl_statem_client13_write_transition(SSL_CONNECTION *s);
// The EncryptedExtensions processor of the client (RFC 8446 section 4.3.1).
STATEM_MSG_RESULT tls_process_encrypted_extensions(SSL_CONNECTION *s, KVRL_PKT_READER *pkt);

// ---- Server transitions and work (statem_srvr) ----
int kvrl_statem_server_read_transition(SSL_CONNECTION *s, int mt);
STATEM_WRITE_STEP kvrl_statem_server_write_transition(SSL_CONNECTION *s);
// The TLS 1.3 write transition, reached through the one above.
STATEM_WRITE_STEP kvrl_statem_server13_write_transition(SSL_CONNECTION *s);
int server_wants_cert_request(const SSL_CONNECTION *s);
STATEM_WORK_RESULT kvrl_statem_server_pre_work(SSL_CONNECTION *s, STATEM_WORK_RESULT wst);
STATEM_WORK_RESULT kvrl_statem_server_post_work(SSL_CONNECTION *s, STATEM_WORK_RESULT wst);
int kvrl_statem_server_construct_message(SSL_CONNECTION *s, STATEM_CONSTRUCT_FN *confunc, int *mt);
int kvrl_statem_server_use_timer(SSL_CONNECTION *s);
size_t kvrl_statem_server_max_message_size(SSL_CONNECTION *s);
STATEM_MSG_RESULT kvrl_statem_server_process_message(SSL_CONNECTION *s, KVRL_PKT_READER *pkt);
STATEM_WORK_RESULT kvrl_statem_server_post_process_message(SSL_CONNECTION *s, STATEM_WORK_RESULT wst);

// ---- Framing (statem_lib) ----
int tls_get_message_header(SSL_CONNECTION *s, int *mt);
int tls_get_message_body(SSL_CONNECTION *s, size_t *len);
int ssl3_start_handshake_header(SSL_CONNECTION *s, KVRL_PKT_WRITER *pkt, int htype);
int tls_finish_message_packet(SSL_CONNECTION *s, KVRL_PKT_WRITER *pkt, int htype);
int dtls1_finish_message_packet(SSL_CONNECTION *s, KVRL_PKT_WRITER *pkt, int htype);
int ssl3_send_buffered_message(SSL_CONNECTION *s, int type);
int ssl3_write_pending_handshake(SSL_CONNECTION *s);
// The DTLS framing, the DTLS methods' data and alert slots and the
// hand-over of a replaced DTLS write layer are in statem_dtls.h.

// ---- Transcript (s3_enc) ----
int ssl3_capture_peer_finished_mac(SSL_CONNECTION *s);
int ssl_add_received_message_to_transcript(SSL_CONNECTION *s);
int ssl3_init_finished_mac(SSL_CONNECTION *s);
int ssl3_finish_mac(SSL_CONNECTION *s, const unsigned char *buf, size_t len);
int ssl3_digest_cached_records(SSL_CONNECTION *s, int keep);
int dtls13_transcript_update(EVP_MD_CTX *md, const unsigned char *buf, size_t len);
int create_synthetic_message_hash(SSL_CONNECTION *s, const unsigned char *hashval, size_t hashlen,
                                  const unsigned char *hrr, size_t hrrlen);
void ssl3_free_transcript_buffer(SSL_CONNECTION *s);
// Drops the buffered messages alone, keeping the running digest.
void ssl3_release_transcript_buffer(SSL_CONNECTION *s);
// The current transcript hash (the running digest is left as it is).
int ssl_handshake_hash(SSL_CONNECTION *s, unsigned char *out, size_t outlen, size_t *hashlen);

// ---- Version negotiation ----
int ssl_compare_versions(const SSL_CONNECTION *s, int a, int b);
// Stores a version bound when the version suits the method: 0 always
// stores (1); a TLS version (0x0301..0x0304) stores only for the
// any-version TLS method, a DTLS version (0x0100, 0xfefc..0xfeff) only for
// the any-version DTLS method, and other methods accept without storing
// (1); a number that is no version gives 0.
int ssl_version_is_valid_for_method(int method_version, int version, int32_t *bound);
int ssl_compute_enabled_version_range(SSL_CONNECTION *s, int *min_version, int *max_version, int *real_max);
int ssl_set_client_hello_version(SSL_CONNECTION *s);
int ssl_choose_client_version(SSL_CONNECTION *s, int version, SSL_RAW_EXTENSION *extensions);
int ssl_version_supported(const SSL_CONNECTION *s, int version, const SSL_PROTOCOL_METHOD **meth);
int ssl_check_version_downgrade(SSL_CONNECTION *s);
int ssl_choose_server_version(SSL_CONNECTION *s, SSL_CLIENT_HELLO_RECORD *hello, int *dgrd);

// ---- Finished, ChangeCipherSpec and KeyUpdate ----
STATEM_CONSTRUCT_RESULT tls_construct_finished(SSL_CONNECTION *s, KVRL_PKT_WRITER *pkt);
STATEM_MSG_RESULT tls_process_finished(SSL_CONNECTION *s, KVRL_PKT_READER *pkt);
STATEM_CONSTRUCT_RESULT tls_construct_change_cipher_spec(SSL_CONNECTION *s, KVRL_PKT_WRITER *pkt);
STATEM_MSG_RESULT tls_process_change_cipher_spec(SSL_CONNECTION *s, KVRL_PKT_READER *pkt);
STATEM_CONSTRUCT_RESULT tls_construct_key_update(SSL_CONNECTION *s, KVRL_PKT_WRITER *pkt);
STATEM_MSG_RESULT tls_process_key_update(SSL_CONNECTION *s, KVRL_PKT_READER *pkt);

// ---- CertificateVerify ----
constexpr size_t TLS13_TBS_START_SIZE = 64;
constexpr size_t TLS13_TBS_PREAMBLE_SIZE = 98;  // 64 spaces and the 34-byte context string
constexpr size_t CERT_VERIFY_TBS_BUFFER = 162;
int get_cert_verify_tbs_data(SSL_CONNECTION *s, unsigned char *tls13tbs, void **hdata, size_t *hdatalen);
STATEM_CONSTRUCT_RESULT tls_construct_cert_verify(SSL_CONNECTION *s, KVRL_PKT_WRITER *pkt);
STATEM_MSG_RESULT tls_process_cert_verify(SSL_CONNECTION *s, KVRL_PKT_READER *pkt);
size_t construct_key_exchange_tbs(SSL_CONNECTION *s, unsigned char **ptbs, const void *param, size_t paramlen);
EVP_PKEY *tls_get_peer_pkey(const SSL_CONNECTION *s);
// The peer's signature algorithm is checked by tls12_check_peer_sigalg
// and, before signature_algorithms, implied by tls1_set_peer_default_sigalg
// (ssl_sigalgs.h).

// ---- Certificate and CA-name messages ----
int ssl3_output_cert_chain(SSL_CONNECTION *s, KVRL_PKT_WRITER *pkt, SSL_CERT_KEY_SLOT *cpk, int for_comp);
int ssl_add_cert_to_wpacket(SSL_CONNECTION *s, KVRL_PKT_WRITER *pkt, X509 *x, size_t chain, int for_comp);
int tls_output_rpk(SSL_CONNECTION *s, KVRL_PKT_WRITER *pkt, SSL_CERT_KEY_SLOT *cpk);
int tls_process_rpk(SSL_CONNECTION *s, KVRL_PKT_READER *pkt, EVP_PKEY **peer_rpk);
const KOVREL_SK *get_ca_names(SSL_CONNECTION *s);
int construct_ca_names(SSL_CONNECTION *s, const KOVREL_SK *ca_sk, KVRL_PKT_WRITER *pkt);
int parse_ca_names(SSL_CONNECTION *s, KVRL_PKT_READER *pkt);
int ca_name_compare(const X509_NAME *a, const X509_NAME *b);
int ssl_x509_error_to_alert(int type);

// ---- Set-up and completion ----
int tls_setup_handshake(SSL_CONNECTION *s);
STATEM_WORK_RESULT tls_finish_handshake(SSL_CONNECTION *s, STATEM_WORK_RESULT wst, int clearbufs, int stop);
int tls13_save_handshake_digest_for_pha(SSL_CONNECTION *s);
int tls13_restore_handshake_digest_for_pha(SSL_CONNECTION *s);
void ssl3_clear_key_block(SSL_CONNECTION *s);
int ssl_group_in_list(SSL_CONNECTION *s, uint16_t group_id, const uint16_t *groups, size_t num_groups, int checkallow,
                      size_t *pos);
int ssl_compression_allowed(SSL_CONNECTION *s);

// ---- ClientHello (client) ----
STATEM_CONSTRUCT_RESULT tls_construct_client_hello(SSL_CONNECTION *s, KVRL_PKT_WRITER *pkt);
int tls_construct_client_hello_aux(SSL_CONNECTION *s, KVRL_PKT_WRITER *pkt);

// ---- ServerHello and HelloRetryRequest (client) ----
STATEM_MSG_RESULT tls_process_server_hello(SSL_CONNECTION *s, KVRL_PKT_READER *pkt);
int set_client_ciphersuite(SSL_CONNECTION *s, const unsigned char *cipherchars);

// ---- The server flight (client) ----
STATEM_MSG_RESULT tls_process_server_certificate(SSL_CONNECTION *s, KVRL_PKT_READER *pkt);
STATEM_MSG_RESULT tls_process_server_rpk(SSL_CONNECTION *s, KVRL_PKT_READER *pkt);
STATEM_WORK_RESULT tls_post_process_server_certificate(SSL_CONNECTION *s, STATEM_WORK_RESULT wst);
// The raw-public-key half of the above.
STATEM_WORK_RESULT tls_post_process_server_rpk(SSL_CONNECTION *s, STATEM_WORK_RESULT wst);
int ssl3_check_cert_and_algorithm(SSL_CONNECTION *s);
STATEM_MSG_RESULT tls_process_key_exchange(SSL_CONNECTION *s, KVRL_PKT_READER *pkt);
STATEM_MSG_RESULT tls_process_certificate_request(SSL_CONNECTION *s, KVRL_PKT_READER *pkt);
STATEM_MSG_RESULT tls_process_server_done(SSL_CONNECTION *s, KVRL_PKT_READER *pkt);
int tls_process_initial_server_flight(SSL_CONNECTION *s);
int tls_process_cert_status_body(SSL_CONNECTION *s, size_t chainidx, KVRL_PKT_READER *pkt);
STATEM_MSG_RESULT tls_process_status_message(SSL_CONNECTION *s, KVRL_PKT_READER *pkt);

// ---- Client key exchange and client certificate ----
STATEM_WORK_RESULT tls_prepare_client_certificate(SSL_CONNECTION *s, STATEM_WORK_RESULT wst);
STATEM_CONSTRUCT_RESULT tls_construct_client_certificate(SSL_CONNECTION *s, KVRL_PKT_WRITER *pkt);
STATEM_CONSTRUCT_RESULT tls_write_client_key_exchange(SSL_CONNECTION *s, KVRL_PKT_WRITER *pkt);
int tls_construct_cke_gost(SSL_CONNECTION *s, KVRL_PKT_WRITER *pkt);
int tls_construct_cke_gost18(SSL_CONNECTION *s, KVRL_PKT_WRITER *pkt);
int tls_client_key_exchange_post_work(SSL_CONNECTION *s);
int gost_keying_material(SSL_CONNECTION *s, unsigned char *out32);
int gost18_transport_cipher_id(SSL_CONNECTION *s);
int ssl_call_client_cert_cb(SSL_CONNECTION *s, X509 **px509, EVP_PKEY **ppkey);

// ---- Tickets, HelloVerifyRequest, EndOfEarlyData, HelloRequest, NextProtocol (client) ----
STATEM_MSG_RESULT tls_process_new_session_ticket(SSL_CONNECTION *s, KVRL_PKT_READER *pkt);
STATEM_MSG_RESULT dtls_process_hello_verify(SSL_CONNECTION *s, KVRL_PKT_READER *pkt);
STATEM_CONSTRUCT_RESULT tls_construct_end_of_early_data(SSL_CONNECTION *s, KVRL_PKT_WRITER *pkt);
STATEM_MSG_RESULT tls_process_hello_req(SSL_CONNECTION *s, KVRL_PKT_READER *pkt);
STATEM_CONSTRUCT_RESULT tls_construct_next_proto(SSL_CONNECTION *s, KVRL_PKT_WRITER *pkt);

// ---- ClientHello parsing and the server's choices ----
STATEM_MSG_RESULT tls_process_client_hello(SSL_CONNECTION *s, KVRL_PKT_READER *pkt);
namespace kvrl::srvr {
// Frees the ClientHello record the server read (nothing when there is none).
void free_client_hello(SSL_CONNECTION *s);
}  // namespace kvrl::srvr
STATEM_WORK_RESULT tls_post_process_client_hello(SSL_CONNECTION *s, STATEM_WORK_RESULT wst);
int tls_handle_status_request(SSL_CONNECTION *s);
int tls_handle_alpn(SSL_CONNECTION *s);

// ---- ServerHello, the server flight, CertificateRequest (server) ----
STATEM_CONSTRUCT_RESULT tls_construct_server_hello(SSL_CONNECTION *s, KVRL_PKT_WRITER *pkt);
STATEM_CONSTRUCT_RESULT tls_construct_encrypted_extensions(SSL_CONNECTION *s, KVRL_PKT_WRITER *pkt);
STATEM_CONSTRUCT_RESULT tls_construct_server_certificate(SSL_CONNECTION *s, KVRL_PKT_WRITER *pkt);
STATEM_CONSTRUCT_RESULT tls_construct_cert_status(SSL_CONNECTION *s, KVRL_PKT_WRITER *pkt);
// status_type and the response's DER encoding with a 3-byte length.
int tls_construct_cert_status_body(SSL_CONNECTION *s, const OCSP_RESPONSE *resp, KVRL_PKT_WRITER *pkt);
// The stapled OCSP response for a chain position (0 the leaf, i the
// chain's certificate i - 1), entry i of the connection's response list,
// borrowed; null when there is none, the certificate is self-signed, or a
// successful response speaks for another certificate.
const OCSP_RESPONSE *get_ocsp_response_for_cert(SSL_CONNECTION *s, size_t chainidx);
STATEM_CONSTRUCT_RESULT tls_construct_server_key_exchange(SSL_CONNECTION *s, KVRL_PKT_WRITER *pkt);
STATEM_CONSTRUCT_RESULT tls_construct_certificate_request(SSL_CONNECTION *s, KVRL_PKT_WRITER *pkt);
STATEM_CONSTRUCT_RESULT tls_construct_server_done(SSL_CONNECTION *s, KVRL_PKT_WRITER *pkt);

// ---- Session tickets (server) ----
STATEM_CONSTRUCT_RESULT tls_construct_new_session_ticket(SSL_CONNECTION *s, KVRL_PKT_WRITER *pkt);
int create_ticket_prequel(SSL_CONNECTION *s, KVRL_PKT_WRITER *pkt, uint32_t age_add, const unsigned char *tick_nonce);

// ---- ClientKeyExchange (server) ----
STATEM_MSG_RESULT tls_process_client_key_exchange(SSL_CONNECTION *s, KVRL_PKT_READER *pkt);
int tls_process_cke_gost(SSL_CONNECTION *s, KVRL_PKT_READER *pkt);
int tls_process_cke_gost18(SSL_CONNECTION *s, KVRL_PKT_READER *pkt);
// The GOST 2001/2012 ClientKeyExchange body: SEQUENCE { kxBlob ANY }, the
// blob the encrypted key transport (itself a SEQUENCE).
struct GOST_KX_MESSAGE {
    ASN1_TYPE *kxBlob;
};
GOST_KX_MESSAGE *GOST_KX_MESSAGE_new();
void GOST_KX_MESSAGE_free(GOST_KX_MESSAGE *m);
GOST_KX_MESSAGE *d2i_GOST_KX_MESSAGE(GOST_KX_MESSAGE **m, const unsigned char **in, long len);
int i2d_GOST_KX_MESSAGE(const GOST_KX_MESSAGE *m, unsigned char **out);
STATEM_WORK_RESULT tls_post_process_client_key_exchange(SSL_CONNECTION *s, STATEM_WORK_RESULT wst);

// ---- Other server messages ----
STATEM_CONSTRUCT_RESULT dtls_construct_hello_verify_request(SSL_CONNECTION *s, KVRL_PKT_WRITER *pkt);
int dtls_write_hello_verify_body(KVRL_PKT_WRITER *pkt, const unsigned char *cookie, size_t cookie_len);
STATEM_MSG_RESULT tls_process_next_proto(SSL_CONNECTION *s, KVRL_PKT_READER *pkt);
STATEM_MSG_RESULT tls_process_end_of_early_data(SSL_CONNECTION *s, KVRL_PKT_READER *pkt);

// ---- Client certificate (server) ----
STATEM_MSG_RESULT tls_process_client_certificate(SSL_CONNECTION *s, KVRL_PKT_READER *pkt);
STATEM_MSG_RESULT tls_process_client_rpk(SSL_CONNECTION *s, KVRL_PKT_READER *pkt);
STATEM_WORK_RESULT tls_post_process_client_certificate(SSL_CONNECTION *s, STATEM_WORK_RESULT wst);

// ---- Extension framework (extensions) ----
int tls_collect_extensions(SSL_CONNECTION *s, KVRL_PKT_READER *packet, unsigned int context, SSL_RAW_EXTENSION **res,
                           size_t *len, int init);
int tls_parse_raw_extension(SSL_CONNECTION *s, unsigned int idx, unsigned int context, SSL_RAW_EXTENSION *exts, X509 *x,
                            size_t chainidx);
int tls_parse_raw_extensions(SSL_CONNECTION *s, unsigned int context, SSL_RAW_EXTENSION *exts, X509 *x, size_t chainidx,
                             int fin);
int tls_construct_extensions(SSL_CONNECTION *s, KVRL_PKT_WRITER *pkt, unsigned int context, X509 *x, size_t chainidx);
int tls_validate_no_unknown_extensions(SSL_CONNECTION *s, KVRL_PKT_READER *packet, unsigned int context);
int tls_check_extension_contexts(SSL_CONNECTION *s, unsigned int context, const SSL_RAW_EXTENSION *exts);
int tls_extension_applies(const SSL_CONNECTION *s, unsigned int extctx, unsigned int thisctx);
int tls_should_write_extension(const SSL_CONNECTION *s, unsigned int extctx, unsigned int thisctx, int max_version);
int ech_reuse_inner_extension(SSL_CONNECTION *s, KVRL_PKT_WRITER *pkt);
int ech_copy_inner_extension(SSL_CONNECTION *s, uint16_t type, size_t ind, KVRL_PKT_WRITER *pkt);
int ech_extension_is_compressed(size_t ind);
// Whether the extension type's row is compressed into outer_extensions.
int ech_type_is_compressed(unsigned int type);
uint32_t tls_extension_type_at(size_t ind);
int ech_keep_inner_key_share();
int tls_stateless_hrr_wanted(const SSL_CONNECTION *s);
// The table itself (EXT_IDX_COUNT rows).
const SSL_EXTENSION_DEF *tls_extension_table();

// ---- Extension initialisation and final handlers ----
int init_server_name(SSL_CONNECTION *s, unsigned int context);
int init_ec_point_formats(SSL_CONNECTION *s, unsigned int context);
int init_session_ticket(SSL_CONNECTION *s, unsigned int context);
int init_status_request(SSL_CONNECTION *s, unsigned int context);
int init_npn(SSL_CONNECTION *s, unsigned int context);
int init_alpn(SSL_CONNECTION *s, unsigned int context);
int init_srtp(SSL_CONNECTION *s, unsigned int context);
int init_etm(SSL_CONNECTION *s, unsigned int context);
int init_ems(SSL_CONNECTION *s, unsigned int context);
int init_sig_algs_cert(SSL_CONNECTION *s, unsigned int context);
int init_post_handshake_auth(SSL_CONNECTION *s, unsigned int context);
int init_client_cert_type(SSL_CONNECTION *s, unsigned int context);
int init_server_cert_type(SSL_CONNECTION *s, unsigned int context);
int init_sig_algs(SSL_CONNECTION *s, unsigned int context);
int init_psk_kex_modes(SSL_CONNECTION *s, unsigned int context);
int init_compress_certificate(SSL_CONNECTION *s, unsigned int context);
int init_certificate_authorities(SSL_CONNECTION *s, unsigned int context);
int init_ech(SSL_CONNECTION *s, unsigned int context);
int final_renegotiate(SSL_CONNECTION *s, unsigned int context, int sent);
int final_server_name(SSL_CONNECTION *s, unsigned int context, int sent);
int final_maxfragmentlen(SSL_CONNECTION *s, unsigned int context, int sent);
int final_alpn(SSL_CONNECTION *s, unsigned int context, int sent);
int final_ems(SSL_CONNECTION *s, unsigned int context, int sent);
int final_sig_algs(SSL_CONNECTION *s, unsigned int context, int sent);
int final_supported_versions(SSL_CONNECTION *s, unsigned int context, int sent);
int final_key_share(SSL_CONNECTION *s, unsigned int context, int sent);
int final_early_data(SSL_CONNECTION *s, unsigned int context, int sent);
int final_psk(SSL_CONNECTION *s, unsigned int context, int sent);
int final_ech(SSL_CONNECTION *s, unsigned int context, int sent);

// Handlers shared by both roles.
int tls_parse_ctos_npn(SSL_CONNECTION *s, KVRL_PKT_READER *pkt, unsigned int context, X509 *x, size_t chainidx);
int tls_parse_ctos_etm(SSL_CONNECTION *s, KVRL_PKT_READER *pkt, unsigned int context, X509 *x, size_t chainidx);
int tls_parse_compress_certificate(SSL_CONNECTION *s, KVRL_PKT_READER *pkt, unsigned int context, X509 *x,
                                   size_t chainidx);
EXT_RETURN tls_construct_compress_certificate(SSL_CONNECTION *s, KVRL_PKT_WRITER *pkt, unsigned int context, X509 *x,
                                              size_t chainidx);
EXT_RETURN tls_construct_certificate_authorities(SSL_CONNECTION *s, KVRL_PKT_WRITER *pkt, unsigned int context, X509 *x,
                                                 size_t chainidx);
int tls_parse_certificate_authorities(SSL_CONNECTION *s, KVRL_PKT_READER *pkt, unsigned int context, X509 *x,
                                      size_t chainidx);
int tls_parse_ec_pt_formats(SSL_CONNECTION *s, KVRL_PKT_READER *pkt, unsigned int context, X509 *x, size_t chainidx);

// Declares a client or server parse handler / constructor with the table's
// arguments.
#define KVRL_EXT_PARSER(name) \
    int name(SSL_CONNECTION *s, KVRL_PKT_READER *pkt, unsigned int context, X509 *x, size_t chainidx)
#define KVRL_EXT_CONSTRUCTOR(name) \
    EXT_RETURN name(SSL_CONNECTION *s, KVRL_PKT_WRITER *pkt, unsigned int context, X509 *x, size_t chainidx)

// ---- Client extension handlers (extensions_clnt) ----
// TLS 1.3 key exchange.
KVRL_EXT_CONSTRUCTOR(tls_construct_ctos_supported_versions);
KVRL_EXT_CONSTRUCTOR(tls_construct_ctos_supported_groups);
KVRL_EXT_CONSTRUCTOR(tls_construct_ctos_key_share);
int add_key_share(SSL_CONNECTION *s, KVRL_PKT_WRITER *pkt, unsigned int group_id, size_t loop_num);
KVRL_EXT_CONSTRUCTOR(tls_construct_ctos_cookie);
KVRL_EXT_CONSTRUCTOR(tls_construct_ctos_psk_kex_modes);
KVRL_EXT_CONSTRUCTOR(tls_construct_ctos_psk);
KVRL_EXT_CONSTRUCTOR(tls_construct_ctos_early_data);
KVRL_EXT_CONSTRUCTOR(tls_construct_ctos_post_handshake_auth);
KVRL_EXT_PARSER(tls_parse_stoc_supported_versions);
KVRL_EXT_PARSER(tls_parse_stoc_key_share);
KVRL_EXT_PARSER(tls_parse_stoc_cookie);
KVRL_EXT_PARSER(tls_parse_stoc_psk);
KVRL_EXT_PARSER(tls_parse_stoc_early_data);
int tls_groups_needed(SSL_CONNECTION *s, int kind, int min_version, int max_version);
int tls_check_ticket_age(SSL_CONNECTION *s);
// The others.
KVRL_EXT_CONSTRUCTOR(tls_construct_ctos_renegotiate);
KVRL_EXT_CONSTRUCTOR(tls_construct_ctos_server_name);
KVRL_EXT_CONSTRUCTOR(tls_construct_ctos_maxfragmentlen);
KVRL_EXT_CONSTRUCTOR(tls_construct_ctos_ec_pt_formats);
KVRL_EXT_CONSTRUCTOR(tls_construct_ctos_session_ticket);
KVRL_EXT_CONSTRUCTOR(tls_construct_ctos_status_request);
KVRL_EXT_CONSTRUCTOR(tls_construct_ctos_npn);
KVRL_EXT_CONSTRUCTOR(tls_construct_ctos_alpn);
KVRL_EXT_CONSTRUCTOR(tls_construct_ctos_use_srtp);
KVRL_EXT_CONSTRUCTOR(tls_construct_ctos_etm);
KVRL_EXT_CONSTRUCTOR(tls_construct_ctos_sct);
KVRL_EXT_CONSTRUCTOR(tls_construct_ctos_ems);
KVRL_EXT_CONSTRUCTOR(tls_construct_ctos_sig_algs);
KVRL_EXT_CONSTRUCTOR(tls_construct_ctos_client_cert_type);
KVRL_EXT_CONSTRUCTOR(tls_construct_ctos_server_cert_type);
KVRL_EXT_CONSTRUCTOR(tls_construct_ctos_ech);
KVRL_EXT_CONSTRUCTOR(tls_construct_ctos_grease1);
KVRL_EXT_CONSTRUCTOR(tls_construct_ctos_grease2);
KVRL_EXT_PARSER(tls_parse_stoc_renegotiate);
KVRL_EXT_PARSER(tls_parse_stoc_server_name);
KVRL_EXT_PARSER(tls_parse_stoc_maxfragmentlen);
KVRL_EXT_PARSER(tls_parse_stoc_session_ticket);
KVRL_EXT_PARSER(tls_parse_stoc_status_request);
KVRL_EXT_PARSER(tls_parse_stoc_npn);
KVRL_EXT_PARSER(tls_parse_stoc_alpn);
KVRL_EXT_PARSER(tls_parse_stoc_use_srtp);
KVRL_EXT_PARSER(tls_parse_stoc_etm);
KVRL_EXT_PARSER(tls_parse_stoc_sct);
KVRL_EXT_PARSER(tls_parse_stoc_ems);
KVRL_EXT_PARSER(tls_parse_stoc_client_cert_type);
KVRL_EXT_PARSER(tls_parse_stoc_server_cert_type);
KVRL_EXT_PARSER(tls_parse_stoc_ech);

// ---- Server extension handlers (extensions_srvr) ----
// TLS 1.3 key exchange.
KVRL_EXT_PARSER(tls_parse_ctos_supported_groups);
KVRL_EXT_PARSER(tls_parse_ctos_key_share);
KVRL_EXT_PARSER(tls_parse_ctos_psk_kex_modes);
KVRL_EXT_PARSER(tls_parse_ctos_psk);
KVRL_EXT_PARSER(tls_parse_ctos_early_data);
KVRL_EXT_PARSER(tls_parse_ctos_post_handshake_auth);
KVRL_EXT_CONSTRUCTOR(tls_construct_stoc_supported_versions);
KVRL_EXT_CONSTRUCTOR(tls_construct_stoc_key_share);
KVRL_EXT_CONSTRUCTOR(tls_construct_stoc_psk);
KVRL_EXT_CONSTRUCTOR(tls_construct_stoc_early_data);
KVRL_EXT_CONSTRUCTOR(tls_construct_stoc_supported_groups);
int tls_accept_ksgroup(SSL_CONNECTION *s, uint16_t ksgroup, KVRL_PKT_READER *encoded_pubkey);
// The stateless HelloRetryRequest cookie.
constexpr size_t HRR_COOKIE_MAX_SIZE = 4214;
constexpr uint64_t HRR_COOKIE_LIFETIME = 600;  // seconds
KVRL_EXT_CONSTRUCTOR(tls_construct_stoc_cookie);
KVRL_EXT_PARSER(tls_parse_ctos_cookie);
// The stateless cookie's MAC under the context's cookie key: 1 with the 32
// bytes in out, 0 with *reason set.  The check compares the last 32 bytes
// of a cookie in constant time: 1 match, 0 mismatch, -1 failure (*reason).
int tls_cookie_hmac(SSL_CONNECTION *s, const unsigned char *data, size_t len, unsigned char out[32], int *reason);
int tls_cookie_hmac_check(SSL_CONNECTION *s, const unsigned char *cookie, size_t len, int *reason);
// The others.
KVRL_EXT_PARSER(tls_parse_ctos_renegotiate);
KVRL_EXT_PARSER(tls_parse_ctos_server_name);
KVRL_EXT_PARSER(tls_parse_ctos_maxfragmentlen);
KVRL_EXT_PARSER(tls_parse_ctos_session_ticket);
KVRL_EXT_PARSER(tls_parse_ctos_status_request);
KVRL_EXT_PARSER(tls_parse_ctos_alpn);
KVRL_EXT_PARSER(tls_parse_ctos_use_srtp);
KVRL_EXT_PARSER(tls_parse_ctos_ems);
KVRL_EXT_PARSER(tls_parse_ctos_sig_algs);
KVRL_EXT_PARSER(tls_parse_ctos_sig_algs_cert);
KVRL_EXT_PARSER(tls_parse_ctos_client_cert_type);
KVRL_EXT_PARSER(tls_parse_ctos_server_cert_type);
KVRL_EXT_PARSER(tls_parse_ctos_ech);
KVRL_EXT_CONSTRUCTOR(tls_construct_stoc_renegotiate);
KVRL_EXT_CONSTRUCTOR(tls_construct_stoc_server_name);
KVRL_EXT_CONSTRUCTOR(tls_construct_stoc_maxfragmentlen);
KVRL_EXT_CONSTRUCTOR(tls_construct_stoc_ec_pt_formats);
KVRL_EXT_CONSTRUCTOR(tls_construct_stoc_session_ticket);
KVRL_EXT_CONSTRUCTOR(tls_construct_stoc_status_request);
KVRL_EXT_CONSTRUCTOR(tls_construct_stoc_next_proto_neg);
KVRL_EXT_CONSTRUCTOR(tls_construct_stoc_alpn);
KVRL_EXT_CONSTRUCTOR(tls_construct_stoc_use_srtp);
KVRL_EXT_CONSTRUCTOR(tls_construct_stoc_etm);
KVRL_EXT_CONSTRUCTOR(tls_construct_stoc_ems);
KVRL_EXT_CONSTRUCTOR(tls_construct_stoc_client_cert_type);
KVRL_EXT_CONSTRUCTOR(tls_construct_stoc_server_cert_type);
KVRL_EXT_CONSTRUCTOR(tls_construct_stoc_ech);
KVRL_EXT_CONSTRUCTOR(tls_construct_stoc_cryptopro_bug);

// ---- PSK binders ----
int tls_psk_do_binder(SSL_CONNECTION *s, const EVP_MD *md, const unsigned char *msgstart, size_t binderoffset,
                      const unsigned char *binderin, unsigned char *binderout, SSL_SESSION *sess, int sign,
                      int external);

// ---- Custom extensions (extensions_cust) ----
int custom_ext_register(SSL_CTX *ctx, SSL_CUSTOM_EXT_LIST *list, int role, unsigned int ext_type, unsigned int context,
                        custom_ext_add_cb add_cb, custom_ext_free_cb free_cb, void *add_arg,
                        custom_ext_parse_cb parse_cb, void *parse_arg);
int custom_ext_register_legacy(SSL_CTX *ctx, int role, unsigned int ext_type, unsigned int context,
                               custom_ext_legacy_add_cb add_cb, custom_ext_legacy_free_cb free_cb, void *add_arg,
                               custom_ext_legacy_parse_cb parse_cb, void *parse_arg);
SSL_CUSTOM_EXT *custom_ext_lookup(SSL_CUSTOM_EXT_LIST *list, int role, unsigned int ext_type, size_t *idx);
// The same lookup in a list only read (a lookup changes nothing).
inline const SSL_CUSTOM_EXT *custom_ext_lookup(const SSL_CUSTOM_EXT_LIST *list, int role, unsigned int ext_type,
                                               size_t *idx) {
    return custom_ext_lookup(const_cast<SSL_CUSTOM_EXT_LIST *>(list), role, ext_type, idx);
}
void custom_ext_reset_flags(SSL_CUSTOM_EXT_LIST *list);
int custom_ext_add(SSL_CONNECTION *s, int context, KVRL_PKT_WRITER *pkt, X509 *x, size_t chainidx, int maxversion);
int custom_ext_parse(SSL_CONNECTION *s, unsigned int context, unsigned int ext_type, const unsigned char *ext_data,
                     size_t ext_size, X509 *x, size_t chainidx);
void custom_exts_release(SSL_CUSTOM_EXT_LIST *list);
int custom_exts_dup(SSL_CUSTOM_EXT_LIST *dst, const SSL_CUSTOM_EXT_LIST *src);
int custom_exts_append_connection_level(SSL_CUSTOM_EXT_LIST *dst, const SSL_CUSTOM_EXT_LIST *src);
int custom_exts_copy_marks(SSL_CUSTOM_EXT_LIST *dst, const SSL_CUSTOM_EXT_LIST *src);
int legacy_add_thunk(SSL *s, unsigned int ext_type, unsigned int context, const unsigned char **out, size_t *outlen,
                     X509 *x, size_t chainidx, int *al, void *add_arg);
void legacy_free_thunk(SSL *s, unsigned int ext_type, unsigned int context, const unsigned char *out, void *add_arg);
int legacy_parse_thunk(SSL *s, unsigned int ext_type, unsigned int context, const unsigned char *in, size_t inlen,
                       X509 *x, size_t chainidx, int *al, void *parse_arg);

// ---- Change cipher spec and alerts ----
int ssl3_do_change_cipher_spec(SSL_CONNECTION *s);
// Queues an alert and dispatches it; the dispatch's result, or -1.
int ssl3_emit_alert(SSL_CONNECTION *s, int level, int desc);
// The dispatch_alert slot of the TLS methods: writes the queued alert.
int ssl3_send_pending_alert(SSL *s);

#endif  // KOVREL_SSL_STATEM_LOCAL_H
