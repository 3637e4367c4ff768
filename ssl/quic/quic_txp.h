// The TX packetiser: decides what the connection sends next and builds at
// most one datagram per call of kvrl_quic_tx_packetiser_generate.  Each
// encryption level with keys and something to send gets one packet, its
// frames written in a fixed order within the datagram's room and the
// permissions of the call's archetype; the datagram is padded where RFC
// 9000 section 14.1 wants it, each packet is committed to the
// frame-in-flight dispatcher and handed to the QTX, and the
// anti-amplification limit toward an unvalidated peer holds packets back
// (RFC 9000 section 8.1).  Frames rebuilt from current state (ACK,
// HANDSHAKE_DONE, MAX_DATA, MAX_STREAMS, CONNECTION_CLOSE) are wanted
// through flags set by events and by the dispatcher when a packet is lost.
#pragma once

#include "quic_ackm.h"
#include "quic_cc.h"
#include "quic_cfq.h"
#include "quic_fc.h"
#include "quic_fifd.h"
#include "quic_record_tx.h"
#include "quic_sstream.h"
#include "quic_stream_map.h"
#include "quic_txpim.h"
#include "quic_wire.h"
#include "quic_wire_pkt.h"

#include "internal/bio.h"

#include <cstddef>
#include <cstdint>

struct KVRL_QUIC_TX_PACKETISER_ARGS {
    QUIC_CONN_ID cur_scid;
    QUIC_CONN_ID cur_dcid;
    BIO_ADDR peer;  // family 0: none given to the QTX
    uint32_t ack_delay_exponent;
    KVRL_QTX *qtx;
    QUIC_TXPIM *txpim;
    QUIC_CFQ *cfq;
    KVRL_ACKM *ackm;
    QUIC_STREAM_MAP *qsm;
    QUIC_TXFC *conn_txfc;  // parent of every stream's, charged through them
    QUIC_RXFC *conn_rxfc;  // advertised in MAX_DATA
    QUIC_RXFC *max_streams_bidi_rxfc;
    QUIC_RXFC *max_streams_uni_rxfc;
    const KVRL_CC_METHOD *cc_method;  // may be null: no congestion limit
    KVRL_CC_DATA *cc_data;
    KVRL_TIME_VALUE (*now)(void *arg);
    void *now_arg;
    KVRL_QTX_GET_LOG_CB get_log_cb;
    void *get_log_cb_arg;
    uint32_t protocol_version;
    QUIC_SSTREAM *crypto[QUIC_SPACE_COUNT];  // null once the level is discarded
};

using KVRL_QUIC_INITIAL_TOKEN_FREE_FN = void (*)(const unsigned char *token, size_t token_len, void *arg);
using KVRL_QUIC_ACK_TX_FN = void (*)(const QUIC_FRAME_ACK *ack, uint32_t pn_space, void *arg);

// Working storage of the packet being built at one level.
struct KVRL_QUIC_TXP_LEVEL_BUF {
    unsigned char *scratch;
    size_t scratch_len;
    KVRL_QTX_IOVEC *iovec;
    size_t alloc_iovec;
};

struct KVRL_QUIC_TX_PACKETISER {
    KVRL_QUIC_TX_PACKETISER_ARGS args;
    unsigned char *initial_token;  // owned
    uint32_t initial_token_len;
    KVRL_QUIC_INITIAL_TOKEN_FREE_FN initial_token_free_cb;
    void *initial_token_free_cb_arg;
    QUIC_FIFD fifd;
    uint64_t next_pn[QUIC_SPACE_COUNT];
    uint32_t unvalidated_credit;  // all ones: validated
    uint32_t want_handshake_done : 1;
    uint32_t want_max_data : 1;
    uint32_t want_max_streams_bidi : 1;
    uint32_t want_max_streams_uni : 1;
    uint32_t want_ack : 3;  // one bit per space
    uint32_t force_ack_eliciting : 3;
    uint32_t want_conn_close : 1;
    uint32_t handshake_complete : 1;
    uint32_t handshake_confirmed : 1;        // until then a close goes out at every level
    QUIC_FRAME_CONN_CLOSE conn_close_frame;  // the reason is an owned copy
    uint64_t closing_bytes_recv;
    uint64_t closing_bytes_xmit;
    KVRL_QUIC_TXP_LEVEL_BUF el[QUIC_LEVEL_COUNT];
    KVRL_QUIC_MSG_CB msg_callback;
    void *msg_callback_arg;
    void *msg_callback_ssl;
    KVRL_QUIC_ACK_TX_FN ack_tx_cb;
    void *ack_tx_cb_arg;
};

struct QUIC_TXP_STATUS {
    int sent_ack_eliciting;
    int sent_handshake;
    uint32_t sent_pkt;
};

enum : uint32_t {
    QUIC_TXP_ARCHETYPE_NORMAL = 0,
    QUIC_TXP_ARCHETYPE_PROBE = 1,
    QUIC_TXP_ARCHETYPE_ACK_ONLY = 2,
    QUIC_TXP_ARCHETYPE_COUNT = 3,
};

constexpr uint32_t QUIC_TXP_UNVALIDATED_UNLIMITED = 0xFFFFFFFFu;

// Null with "passed a null parameter" when args or one of the objects it
// must name is missing or the version is 0; null on allocation failure.
KVRL_QUIC_TX_PACKETISER *kvrl_quic_tx_packetiser_new(const KVRL_QUIC_TX_PACKETISER_ARGS *args);
void kvrl_quic_tx_packetiser_free(KVRL_QUIC_TX_PACKETISER *txp);
int kvrl_quic_tx_packetiser_set_cur_dcid(KVRL_QUIC_TX_PACKETISER *txp, const QUIC_CONN_ID *dcid);
int kvrl_quic_tx_packetiser_set_cur_scid(KVRL_QUIC_TX_PACKETISER *txp, const QUIC_CONN_ID *scid);
int kvrl_quic_tx_packetiser_set_peer_address(KVRL_QUIC_TX_PACKETISER *txp, const BIO_ADDR *peer);
// 0 with "passed invalid argument" above 20.
int kvrl_quic_tx_packetiser_set_ack_delay_exponent(KVRL_QUIC_TX_PACKETISER *txp, uint32_t exponent);
// Takes ownership of the token (released through free_cb); 0 with nothing
// changed when a non-empty token leaves less than 160 bytes of the
// datagram for the rest.
int kvrl_quic_tx_packetiser_set_initial_token(KVRL_QUIC_TX_PACKETISER *txp, const unsigned char *token,
                                              size_t token_len, KVRL_QUIC_INITIAL_TOKEN_FREE_FN free_cb,
                                              void *free_cb_arg);
int kvrl_quic_tx_packetiser_set_protocol_version(KVRL_QUIC_TX_PACKETISER *txp, uint32_t protocol_version);
void kvrl_quic_tx_packetiser_set_msg_callback(KVRL_QUIC_TX_PACKETISER *txp, KVRL_QUIC_MSG_CB cb, void *ssl);
void kvrl_quic_tx_packetiser_set_msg_callback_arg(KVRL_QUIC_TX_PACKETISER *txp, void *arg);
void kvrl_quic_tx_packetiser_set_ack_tx_cb(KVRL_QUIC_TX_PACKETISER *txp, KVRL_QUIC_ACK_TX_FN cb, void *arg);
// Replaces the event-log source given at creation (get_log_cb and its
// argument).
void kvrl_quic_tx_packetiser_set_qlog_cb(KVRL_QUIC_TX_PACKETISER *txp, KVRL_QTX_GET_LOG_CB cb, void *arg);

// Address validation: credit of three times what was received until the
// peer's address is validated.
int kvrl_quic_tx_packetiser_set_validated(KVRL_QUIC_TX_PACKETISER *txp);
void kvrl_quic_tx_packetiser_add_unvalidated_credit(KVRL_QUIC_TX_PACKETISER *txp, size_t credit);
void kvrl_quic_tx_packetiser_consume_unvalidated_credit(KVRL_QUIC_TX_PACKETISER *txp, size_t credit);
int kvrl_quic_tx_packetiser_check_unvalidated_credit(KVRL_QUIC_TX_PACKETISER *txp, size_t credit);

void kvrl_quic_tx_packetiser_notify_handshake_complete(KVRL_QUIC_TX_PACKETISER *txp);
// Until the handshake is confirmed the peer may already have dropped the
// lower levels, or not yet have the higher ones: a CONNECTION_CLOSE goes
// out at every level with keys (0-RTT aside).  From confirmation on, only
// at the lowest (then 1-RTT).
void kvrl_quic_tx_packetiser_notify_handshake_confirmed(KVRL_QUIC_TX_PACKETISER *txp);
void kvrl_quic_tx_packetiser_schedule_handshake_done(KVRL_QUIC_TX_PACKETISER *txp);
void kvrl_quic_tx_packetiser_force_ack_eliciting(KVRL_QUIC_TX_PACKETISER *txp, uint32_t pn_space);
void kvrl_quic_tx_packetiser_schedule_ack(KVRL_QUIC_TX_PACKETISER *txp, uint32_t pn_space);
// 0 when a close is already waiting or the reason cannot be copied; the
// reason is cut to half the datagram payload limit.
int kvrl_quic_tx_packetiser_schedule_conn_close(KVRL_QUIC_TX_PACKETISER *txp, const QUIC_FRAME_CONN_CLOSE *f);
void kvrl_quic_tx_packetiser_record_received_closing_bytes(KVRL_QUIC_TX_PACKETISER *txp, size_t num_bytes);

uint64_t kvrl_quic_tx_packetiser_get_next_pn(KVRL_QUIC_TX_PACKETISER *txp, uint32_t pn_space);
KVRL_TIME_VALUE kvrl_quic_tx_packetiser_get_deadline(KVRL_QUIC_TX_PACKETISER *txp);
// 0 with "passed invalid argument" above the 1-RTT level.
int kvrl_quic_tx_packetiser_discard_enc_level(KVRL_QUIC_TX_PACKETISER *txp, uint32_t enc_level);
// 1 when the call completed (sent or not), 0 on an internal failure, 2
// when the anti-amplification limit held a packet back.
int kvrl_quic_tx_packetiser_generate(KVRL_QUIC_TX_PACKETISER *txp, QUIC_TXP_STATUS *status);

// Exposed for its table of choices: the header and data lengths of a frame
// of up to `len` data bytes in `room`, `hdr_len` being its header without
// the length field; 0 when nothing fits.
int txp_choose_frame_len(uint64_t room, uint64_t len, uint64_t hdr_len, uint64_t *hdr_out, uint64_t *data_out);
