// The QUIC channel's record: one QUIC connection with the transport
// machinery it owns, its QUIC-TLS glue and its connection-level state.
// Only the channel's own files and its tests read it.
#pragma once

#include "quic_ackm.h"
#include "quic_cc.h"
#include "quic_cfq.h"
#include "quic_channel.h"
#include "quic_fc.h"
#include "quic_lcidm.h"
#include "quic_record_rx.h"
#include "quic_record_tx.h"
#include "quic_rstream.h"
#include "quic_rx_depack.h"
#include "quic_srtm.h"
#include "quic_sstream.h"
#include "quic_statm.h"
#include "quic_stream_map.h"
#include "quic_strm_reas.h"
#include "quic_tls.h"
#include "quic_txp.h"
#include "quic_txpim.h"
#include "quic_types.h"
#include "quic_wire.h"

#include <kovrel/bio.h>
#include <kovrel/err.h>
#include <kovrel/ssl.h>

#include <cstddef>
#include <cstdint>

struct QUIC_PORT;
struct QUIC_ENGINE;
struct QUIC_REACTOR;

// Channel states.
enum : uint32_t {
    QUIC_CHANNEL_STATE_IDLE = 0,
    QUIC_CHANNEL_STATE_ACTIVE = 1,
    QUIC_CHANNEL_STATE_TERMINATING_CLOSING = 2,
    QUIC_CHANNEL_STATE_TERMINATING_DRAINING = 3,
    QUIC_CHANNEL_STATE_TERMINATED = 4,
};

// TLS alerts travel as CRYPTO_ERROR codes (RFC 9001 section 4.8).
inline constexpr uint64_t QUIC_ERR_CRYPTO_ERR_BEGIN = 0x100;

// Why a connection ends.
struct QUIC_TERMINATE_CAUSE {
    uint64_t error_code;
    uint64_t frame_type;  // 0 when no frame caused it
    char *reason;         // owned, NUL-terminated; may be null
    size_t reason_len;
    unsigned app : 1;     // an application error code
    unsigned remote : 1;  // the peer ended it
};

// What the channel asks of its port: the engine's time and the network
// side of reception.  The port fills it when it makes a channel.
struct QUIC_CHANNEL_PORT_HOOKS {
    KVRL_TIME_VALUE (*now)(void *arg);
    void *now_arg;
    KVRL_LIB_CTX *libctx;                             // the engine's; null for the default
    QUIC_DEMUX *demux;                                // may be null: no receive layer is made
    size_t rx_short_dcid_len;                         // of short-header packets received
    size_t tx_init_dcid_len;                          // of a client's initial DCID
    const ERR_QUEUE *(*port_error_state)(void *arg);  // null while the port works
    // Optional: the engine inhibits ticks; the channel sent packets (the
    // port counts it); a permanent network failure (the port tells all its
    // channels, ch first).  Each takes now_arg.
    int (*tick_inhibited)(void *arg);
    void (*on_sent)(void *arg);
    void (*raise_net_error)(void *arg, QUIC_CHANNEL *ch);
};

// What a tick reports: the next deadline (all ones for none) and three
// wishes, each 0 or 1.  The port's tick result takes them over.
struct QUIC_CHANNEL_TICK {
    KVRL_TIME_VALUE deadline;
    uint8_t net_read_desired;
    uint8_t net_write_desired;
    uint8_t notify_other_threads;
};
// Tick flag: leave the TLS handshake alone.
inline constexpr uint32_t QUIC_CHANNEL_TICK_FLAG_CHANNEL_ONLY = 1;

struct QUIC_CHANNEL_ARGS {
    QUIC_PORT *port;
    QUIC_CHANNEL_PORT_HOOKS hooks;
    QUIC_LCIDM *lcidm;
    QUIC_SRTM *srtm;
    KVRL_QRX *qrx;  // may be null
    int is_server;
    SSL *tls;  // may be null
    int is_tserver_ch;
    uint64_t max_idle_timeout;  // ms
    uint64_t max_udp_payload_size;
    uint64_t init_max_data;
    uint64_t init_max_stream_data_bidi_local;
    uint64_t init_max_stream_data_bidi_remote;
    uint64_t init_max_stream_data_uni;
    uint64_t init_max_streams_bidi;
    uint64_t init_max_streams_uni;
    uint64_t max_ack_delay;  // ms
    uint64_t active_conn_id_limit;
    uint8_t ack_delay_exp;
    uint8_t disable_active_migration;
};

struct QUIC_CHANNEL {
    QUIC_PORT *port;
    QUIC_CHANNEL *prev, *next;                    // the port's channel list
    QUIC_CHANNEL *incoming_prev, *incoming_next;  // the port's incoming list
    QUIC_CHANNEL_PORT_HOOKS hooks;

    QUIC_TLS *qtls;
    SSL *tls;
    QUIC_LCIDM *lcidm;
    QUIC_SRTM *srtm;

    unsigned char *local_transport_params;  // owned
    size_t local_transport_params_len;
    unsigned char *pending_new_token;  // owned
    size_t pending_new_token_len;

    BIO_ADDR cur_peer_addr;

    KVRL_QUIC_TX_PACKETISER *txp;
    QUIC_TXPIM *txpim;
    QUIC_CFQ *cfq;
    QUIC_TXFC conn_txfc;
    QUIC_RXFC conn_rxfc;
    QUIC_RXFC crypto_rxfc[QUIC_SPACE_COUNT];
    QUIC_RXFC max_streams_bidi_rxfc;
    QUIC_RXFC max_streams_uni_rxfc;
    QUIC_STREAM_MAP qsm;
    KVRL_STATM statm;
    KVRL_CC_DATA *cc_data;
    const KVRL_CC_METHOD *cc_method;
    KVRL_ACKM *ackm;
    KVRL_QTX *qtx;
    KVRL_QRX *qrx;

    KVRL_QUIC_MSG_CB msg_callback;
    void *msg_callback_arg;
    SSL *msg_callback_ssl;

    QUIC_SSTREAM *crypto_send[QUIC_SPACE_COUNT];
    QUIC_RSTREAM *crypto_recv[QUIC_SPACE_COUNT];
    // The level each CRYPTO record handed to the TLS side came from: the
    // TLS side may move the read level before it releases the record.
    uint32_t crypto_record_space;

    QUIC_CONN_ID init_dcid;
    QUIC_CONN_ID odcid;
    QUIC_CONN_ID init_scid;
    QUIC_CONN_ID retry_scid;
    QUIC_CONN_ID cur_local_cid;
    QUIC_CONN_ID cur_remote_dcid;
    uint64_t cur_remote_seq_num;
    uint64_t cur_retire_prior_to;  // first sequence number not yet retired
    // The largest retire-prior-to received, and the sequence numbers below
    // which a RETIRE_CONNECTION_ID is already queued.
    uint64_t max_retire_prior_to_rx;
    uint64_t retire_queued_below;

    uint64_t tx_init_max_data;
    uint64_t tx_init_max_stream_data_bidi_local;
    uint64_t tx_init_max_stream_data_bidi_remote;
    uint64_t tx_init_max_stream_data_uni;
    uint64_t tx_max_streams_bidi;
    uint64_t tx_max_streams_uni;
    uint64_t tx_max_ack_delay;  // ms
    uint8_t tx_ack_delay_exp;
    uint8_t tx_disable_active_migration;
    uint64_t tx_active_conn_id_limit;

    uint64_t rx_init_max_data;
    uint64_t rx_init_max_stream_data_bidi_remote;
    uint64_t rx_init_max_stream_data_bidi_local;
    uint64_t rx_init_max_stream_data_uni;
    uint64_t rx_init_max_streams_bidi;
    uint64_t rx_init_max_streams_uni;
    uint64_t rx_max_ack_delay;  // ms
    uint8_t rx_ack_delay_exp;
    uint8_t rx_disable_active_migration;

    QUIC_RX_PACKET *qrx_pkt;  // during its handling

    // How many streams we may open and have opened of each kind live in the
    // frame processor's view (depack): the peer's MAX_STREAMS frames raise
    // the limit there, and late frames for our streams are judged by the
    // count there.

    uint64_t max_idle_timeout_local_req;
    uint64_t max_idle_timeout_remote_req;
    uint64_t max_idle_timeout;  // negotiated, ms (0: none)

    uint64_t rx_max_udp_payload_size;
    uint64_t tx_max_udp_payload_size;
    uint64_t rx_active_conn_id_limit;

    uint64_t incoming_stream_auto_reject_aec;
    uint64_t txku_threshold_override;

    QUIC_TERMINATE_CAUSE terminate_cause;

    KVRL_TIME_VALUE terminate_deadline;
    KVRL_TIME_VALUE idle_deadline;
    KVRL_TIME_VALUE ping_deadline;
    KVRL_TIME_VALUE txku_cooldown_deadline;
    KVRL_TIME_VALUE rxku_update_end_deadline;
    uint64_t txku_pn;
    uint64_t rxku_trigger_pn;

    // Flags, first word.
    unsigned state : 3;
    unsigned have_sent_any_pkt : 1;
    unsigned conn_close_queued : 1;
    unsigned rx_enc_level : 3;
    unsigned tx_enc_level : 3;
    unsigned el_discarded : 4;
    unsigned is_server : 1;
    unsigned handshake_complete : 1;
    unsigned handshake_confirmed : 1;
    unsigned got_local_transport_params : 1;
    unsigned got_remote_transport_params : 1;
    unsigned have_received_enc_pkt : 1;
    unsigned have_processed_any_pkt : 1;
    unsigned doing_retry : 1;
    unsigned ku_locally_initiated : 1;
    unsigned did_tls_tick : 1;
    unsigned have_new_rx_secret : 1;
    unsigned did_crypto_frame : 1;
    unsigned have_sent_ack_eliciting_since_rx : 1;
    unsigned have_statm : 1;
    unsigned have_qsm : 1;
    unsigned incoming_stream_auto_reject : 1;
    // Second word.
    unsigned txku_in_progress : 1;
    unsigned rxku_in_progress : 1;
    unsigned rxku_pending_confirm : 1;
    unsigned rxku_pending_confirm_done : 1;
    unsigned rxku_expected : 1;
    unsigned addressed_mode : 1;
    unsigned is_tserver_ch : 1;
    unsigned on_port_list : 1;
    unsigned protocol_error : 1;
    unsigned net_error : 1;
    // Set by a tick that found nothing to do and left nothing behind; any
    // datagram for the channel or call on its connection clears it.  While
    // it stays set and no deadline has come, the port may skip the tick.
    unsigned tick_quiet : 1;
    unsigned in_call : 1;  // a call on the connection holds the engine lock

    ERR_QUEUE *err_state;  // saved when a protocol error is raised

    // The frame processor's view (its ACK-range scratch array and
    // counters live there).
    QUIC_CHANNEL_DEPACK depack;
    SFRAME_LIMITS *sreas_pool;

    uint64_t num_new_conn_id_seq_raised;
};

// Creation, initialisation and destruction.
QUIC_CHANNEL *kvrl_quic_channel_create(const QUIC_CHANNEL_ARGS *args);
int kvrl_quic_channel_init(QUIC_CHANNEL *ch);
void kvrl_quic_channel_free(QUIC_CHANNEL *ch);
int kvrl_quic_channel_bind_qrx(QUIC_CHANNEL *ch, KVRL_QRX *qrx);
int kvrl_quic_channel_set0_tls(QUIC_CHANNEL *ch, SSL *tls);
// The message callback of the application's object conn, handed on to the
// record layers the channel has.
void kvrl_quic_channel_set_msg_callback(QUIC_CHANNEL *ch, KVRL_QUIC_MSG_CB cb, SSL *conn);
void kvrl_quic_channel_set_msg_callback_arg(QUIC_CHANNEL *ch, void *arg);

// Streams.
QUIC_STREAM *kvrl_quic_channel_new_stream_local(QUIC_CHANNEL *ch, int is_uni);
int kvrl_quic_channel_is_new_local_stream_admissible(QUIC_CHANNEL *ch, int is_uni);
uint64_t kvrl_quic_channel_get_local_stream_count_avail(const QUIC_CHANNEL *ch, int is_uni);
uint64_t kvrl_quic_channel_get_remote_stream_count_avail(QUIC_CHANNEL *ch, int is_uni);
void kvrl_quic_channel_set_incoming_stream_auto_reject(QUIC_CHANNEL *ch, int enable, uint64_t aec);

// Settings that hold only until the local transport parameters are made.
int kvrl_quic_channel_set_max_idle_timeout_request(QUIC_CHANNEL *ch, uint64_t ms);
int kvrl_quic_channel_set_max_udp_payload_size_request(QUIC_CHANNEL *ch, uint64_t size);
int kvrl_quic_channel_set_max_data_request(QUIC_CHANNEL *ch, uint64_t max_data);
int kvrl_quic_channel_set_max_stream_data_request(QUIC_CHANNEL *ch, uint64_t max_data, int is_uni, int is_remote);
int kvrl_quic_channel_set_max_streams_request(QUIC_CHANNEL *ch, uint64_t count, int is_uni);
int kvrl_quic_channel_set_ack_delay_exponent_request(QUIC_CHANNEL *ch, uint64_t exp);
int kvrl_quic_channel_set_max_ack_delay_request(QUIC_CHANNEL *ch, uint64_t ms);
int kvrl_quic_channel_set_disable_active_migration_request(QUIC_CHANNEL *ch, uint64_t value);
int kvrl_quic_channel_set_active_conn_id_limit_request(QUIC_CHANNEL *ch, uint64_t limit);

// Accessors.
QUIC_STREAM_MAP *kvrl_quic_channel_get_qsm(QUIC_CHANNEL *ch);
KVRL_STATM *kvrl_quic_channel_get_statm(QUIC_CHANNEL *ch);
SSL *kvrl_quic_channel_get0_tls(QUIC_CHANNEL *ch);
QUIC_PORT *kvrl_quic_channel_get0_port(QUIC_CHANNEL *ch);
QUIC_ENGINE *kvrl_quic_channel_get0_engine(QUIC_CHANNEL *ch);
QUIC_REACTOR *kvrl_quic_channel_get_reactor(QUIC_CHANNEL *ch);
// Datagrams wait in the port's demultiplexer or packets in the receive layer.
int kvrl_quic_channel_has_pending(const QUIC_CHANNEL *ch);
QUIC_STREAM *kvrl_quic_channel_get_stream_by_id(QUIC_CHANNEL *ch, uint64_t stream_id);
int kvrl_quic_channel_is_active(const QUIC_CHANNEL *ch);
int kvrl_quic_channel_is_closing(const QUIC_CHANNEL *ch);
int kvrl_quic_channel_is_draining(const QUIC_CHANNEL *ch);
int kvrl_quic_channel_is_terminated(const QUIC_CHANNEL *ch);
int kvrl_quic_channel_is_term_any(const QUIC_CHANNEL *ch);
const QUIC_TERMINATE_CAUSE *kvrl_quic_channel_get_terminate_cause(const QUIC_CHANNEL *ch);
int kvrl_quic_channel_is_handshake_complete(const QUIC_CHANNEL *ch);
int kvrl_quic_channel_have_generated_transport_params(const QUIC_CHANNEL *ch);
int kvrl_quic_channel_is_net_error(const QUIC_CHANNEL *ch);
uint64_t kvrl_quic_channel_get_max_idle_timeout_request(const QUIC_CHANNEL *ch);
uint64_t kvrl_quic_channel_get_max_idle_timeout_peer_request(const QUIC_CHANNEL *ch);
uint64_t kvrl_quic_channel_get_max_idle_timeout_actual(const QUIC_CHANNEL *ch);
uint64_t kvrl_quic_channel_get_max_udp_payload_size_request(const QUIC_CHANNEL *ch);
uint64_t kvrl_quic_channel_get_max_udp_payload_size_peer_request(const QUIC_CHANNEL *ch);
uint64_t kvrl_quic_channel_get_max_data_request(const QUIC_CHANNEL *ch);
uint64_t kvrl_quic_channel_get_max_data_peer_request(const QUIC_CHANNEL *ch);
uint64_t kvrl_quic_channel_get_max_stream_data_request(const QUIC_CHANNEL *ch, int is_uni, int is_remote);
uint64_t kvrl_quic_channel_get_max_stream_data_peer_request(const QUIC_CHANNEL *ch, int is_uni, int is_remote);
uint64_t kvrl_quic_channel_get_ack_delay_exponent_request(const QUIC_CHANNEL *ch);
uint64_t kvrl_quic_channel_get_ack_delay_exponent_peer_request(const QUIC_CHANNEL *ch);
uint64_t kvrl_quic_channel_get_max_ack_delay_request(const QUIC_CHANNEL *ch);
uint64_t kvrl_quic_channel_get_max_ack_delay_peer_request(const QUIC_CHANNEL *ch);
int kvrl_quic_channel_get_diag_local_cid(const QUIC_CHANNEL *ch, QUIC_CONN_ID *cid);

// For tests and diagnostics (no caller inside the library): the transmit
// layer's mutator (0 before the layer exists), an ACK-eliciting packet in
// the current packet-number space, the TX key-update threshold (all ones:
// none), and a new current local CID enrolled under sequence number 100.
int kvrl_quic_channel_set_mutator(QUIC_CHANNEL *ch, KVRL_QTX_MUTATE_CB mutate, KVRL_QTX_FINISH_MUTATE_CB finish,
                                  void *arg);
void kvrl_quic_channel_ping(QUIC_CHANNEL *ch);
void kvrl_quic_channel_set_txku_threshold_override(QUIC_CHANNEL *ch, uint64_t threshold);
int kvrl_quic_channel_replace_local_cid(QUIC_CHANNEL *ch, const QUIC_CONN_ID *new_cid);

// States and termination.
void kvrl_quic_channel_local_close(QUIC_CHANNEL *ch, uint64_t app_error_code, const char *app_reason);
void kvrl_quic_channel_set_app_close_cause(QUIC_CHANNEL *ch, uint64_t app_error_code, const char *app_reason);
void kvrl_quic_channel_on_stateless_reset(QUIC_CHANNEL *ch);
void kvrl_quic_channel_raise_net_error(QUIC_CHANNEL *ch);
void kvrl_quic_channel_restore_err_state(QUIC_CHANNEL *ch);
KVRL_TIME_VALUE kvrl_quic_channel_get_effective_idle_timeout_duration(QUIC_CHANNEL *ch);
void kvrl_quic_channel_update_idle_deadline(QUIC_CHANNEL *ch);
void kvrl_quic_channel_update_ping_deadline(QUIC_CHANNEL *ch);
// A closing or draining channel whose terminate deadline passed ends.
void kvrl_quic_channel_check_terminate_deadline(QUIC_CHANNEL *ch);
// Enters closing or draining from the recorded cause (also when a shutdown
// that waited for the streams to be flushed may go on).
void kvrl_quic_channel_start_close_from_cause(QUIC_CHANNEL *ch);

// Transport parameters.
int kvrl_quic_channel_generate_transport_params(QUIC_CHANNEL *ch);
// The glue's callback for the peer's quic_transport_parameters body.
int ch_on_transport_params(const unsigned char *params, size_t params_len, void *arg);

// Handshake start, server association and the peer address.
int kvrl_quic_channel_begin(QUIC_CHANNEL *ch);
int kvrl_quic_channel_on_new_conn(QUIC_CHANNEL *ch, const BIO_ADDR *peer, const QUIC_CONN_ID *peer_dcid);
int kvrl_quic_channel_on_new_conn_with_lcid(QUIC_CHANNEL *ch, const BIO_ADDR *peer, const QUIC_CONN_ID *peer_dcid,
                                            const QUIC_CONN_ID *peer_odcid);
int kvrl_quic_channel_set_peer_addr(QUIC_CHANNEL *ch, const BIO_ADDR *peer);
int kvrl_quic_channel_get_peer_addr(QUIC_CHANNEL *ch, BIO_ADDR *peer);
// Queues a datagram for the channel's receive layer: false when the channel
// takes none (no receive layer, or terminated), the caller keeping it.
bool kvrl_quic_channel_inject(QUIC_CHANNEL *ch, QUIC_URXE *e);
void kvrl_quic_channel_inject_pkt(QUIC_CHANNEL *ch, QUIC_RX_PACKET *pkt);
// One step of the TLS handshake; a glue error is raised as a protocol
// error (0).
int ch_tick_tls(QUIC_CHANNEL *ch);
// Drops an encryption level (never 1-RTT): 1, or 0.
int ch_discard_el(QUIC_CHANNEL *ch, uint32_t level);

// Gives a new stream its buffers and flow controllers: a send buffer and a
// send controller under the connection's when it sends, a receive stream
// and a receive controller under the connection's when it receives.  1, or
// 0 after freeing what it made.
int kvrl_quic_channel_setup_stream(QUIC_CHANNEL *ch, QUIC_STREAM *qs, int can_send, int can_recv);
// Refuses a peer-opened stream at once: STOP_SENDING and a reset with the
// configured rejection code, marked deleted, one stream of credit back.
void kvrl_quic_channel_reject_stream(QUIC_CHANNEL *ch, QUIC_STREAM *qs);

// Key updates.
int kvrl_quic_channel_start_key_update(QUIC_CHANNEL *ch);
// The receive layer saw the peer's key phase change at packet pn.
void kvrl_quic_channel_rxku_detected(QUIC_CHANNEL *ch, uint64_t pn);
// The packetiser sent an ACK frame in pn_space.
void kvrl_quic_channel_on_txp_ack_tx(QUIC_CHANNEL *ch, const QUIC_FRAME_ACK *ack, uint32_t pn_space);

// The tick: reception, TLS, timers, transmission and the next deadline.
void kvrl_quic_channel_tick(QUIC_CHANNEL *ch, QUIC_CHANNEL_TICK *out, uint32_t flags);
// The same tick in the reactor's terms: what the port's tick merges.
struct QUIC_TICK_RESULT;
void kvrl_quic_channel_step(QUIC_CHANNEL *ch, QUIC_TICK_RESULT *res, uint32_t flags);
// When a tick of the channel would do nothing now, fills res with what that
// tick would report and returns true; false means the channel must tick.
bool kvrl_quic_channel_tick_would_idle(QUIC_CHANNEL *ch, QUIC_TICK_RESULT *res);
// A call on the channel's connection takes (in_call 1) or leaves (0) the
// engine lock: what it changed is seen by the next tick.
void kvrl_quic_channel_note_call(QUIC_CHANNEL *ch, int in_call);
// The idle timeout passed: terminated at once, without CONNECTION_CLOSE.
void kvrl_quic_channel_on_idle_timeout(QUIC_CHANNEL *ch);
// Starts a TX key update now (the spontaneous one of the tick): 1, or 0.
int kvrl_quic_channel_start_key_update_now(QUIC_CHANNEL *ch);
// What the port reaches into: the record layers, and the NEW_TOKEN token
// sent when the handshake completes (the channel takes the buffer, from
// the library's allocator).
KVRL_QRX *kvrl_quic_channel_get0_qrx(QUIC_CHANNEL *ch);
KVRL_QTX *kvrl_quic_channel_get0_qtx(QUIC_CHANNEL *ch);
// What the port learns of the peer's address, for the anti-amplification
// limit (RFC 9000 section 8.1): a valid Retry token proved it, or a
// datagram of datagram_len bytes came from it.  Nothing before the
// channel has its packetiser.
void kvrl_quic_channel_set_peer_validated(QUIC_CHANNEL *ch);
void kvrl_quic_channel_add_unvalidated_credit(QUIC_CHANNEL *ch, size_t datagram_len);
void kvrl_quic_channel_set0_pending_new_token(QUIC_CHANNEL *ch, uint8_t *token, size_t len);

// The channel's engine time.
KVRL_TIME_VALUE kvrl_quic_channel_now(const QUIC_CHANNEL *ch);
