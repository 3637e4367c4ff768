// The receive depacketiser: takes one decrypted packet apart frame by
// frame, checks every frame against the packet type that carried it (RFC
// 9000 section 12.4, table 3) and applies it to the streams, flow control,
// the ACK manager, the control-frame queue and the channel.  Every
// violation is raised on the channel as a connection error with its QUIC
// error code, the frame type and a fixed reason text, and aborts the
// packet: later frames are not looked at and the ACK manager never hears of
// the packet.  Nothing is kept between packets.
#pragma once

#include "quic_ackm.h"
#include "quic_cfq.h"
#include "quic_channel.h"
#include "quic_record_rx.h"
#include "quic_stream_map.h"
#include "quic_txp.h"
#include "quic_wire.h"

#include <kovrel/bio.h>
#include <kovrel/ssl.h>

#include <cstddef>
#include <cstdint>

// At most this many PATH_RESPONSE frames wait to be sent; further
// challenges are counted but not answered.
constexpr uint32_t QUIC_MAX_PENDING_PATH_RESPONSES = 32;

// The part of a channel's state the depacketiser reads and changes.  The
// channel holds it and sets every pointer before the first packet; the
// pointers are not owned here, except the ACK-range scratch array, which
// the depacketiser grows and the channel frees.
struct QUIC_CHANNEL_DEPACK {
    uint8_t is_server;
    uint8_t did_crypto_frame;   // this packet carried CRYPTO data
    uint8_t did_path_response;  // this packet's PATH_CHALLENGE is answered
    uint8_t rxku_expected;      // the peer is expected to update its keys
    uint8_t rx_ack_delay_exp;   // the peer's ack_delay_exponent
    uint64_t txku_pn;           // the first packet number under our newest keys
    QUIC_STREAM_MAP *qsm;
    QUIC_TXFC *conn_txfc;
    QUIC_RXFC *max_streams_bidi_rxfc;  // counts of peer-opened streams
    QUIC_RXFC *max_streams_uni_rxfc;
    uint64_t next_remote_stream_ordinal_bidi;
    uint64_t next_remote_stream_ordinal_uni;
    uint64_t next_local_stream_ordinal_bidi;
    uint64_t next_local_stream_ordinal_uni;
    uint64_t max_local_streams_bidi;  // raised by MAX_STREAMS
    uint64_t max_local_streams_uni;
    QUIC_RSTREAM *crypto_recv[QUIC_SPACE_COUNT];  // null once discarded
    QUIC_RXFC *crypto_rxfc[QUIC_SPACE_COUNT];
    QUIC_ACK_RANGE *ack_range_scratch;
    uint32_t num_ack_range_scratch;
    uint16_t diag_num_rx_ack;
    uint32_t num_path_responses_pending;
    uint32_t diag_num_rx_path_challenge;
    uint32_t diag_num_path_responses_released;
    KVRL_ACKM *ackm;
    KVRL_QUIC_TX_PACKETISER *txp;
    QUIC_CFQ *cfq;
    KVRL_QRX *qrx;
    SSL_CTX *ctx;               // whose token cache keeps NEW_TOKEN tokens
    const BIO_ADDR *peer_addr;  // the key they are kept under
    KVRL_QUIC_MSG_CB msg_callback;
    void *msg_callback_conn;
    void *msg_callback_arg;
};

extern "C" {
// What the depacketiser calls on the channel.
QUIC_CHANNEL_DEPACK *kvrl_quic_channel_get_depack(QUIC_CHANNEL *ch);
// Clears the per-packet marks (CRYPTO data seen, PATH_RESPONSE queued)
// before a packet's frames are processed.
void kvrl_quic_channel_clear_did_crypto_frame(QUIC_CHANNEL *ch);
// Creates a peer-opened stream with its buffers and flow control and
// queues it for acceptance (or rejects it); null on failure.
QUIC_STREAM *kvrl_quic_channel_new_stream_remote(QUIC_CHANNEL *ch, uint64_t stream_id, int type);
void kvrl_quic_channel_on_new_conn_id(QUIC_CHANNEL *ch, const QUIC_FRAME_NEW_CONN_ID *f);
void kvrl_quic_channel_on_remote_conn_close(QUIC_CHANNEL *ch, const QUIC_FRAME_CONN_CLOSE *f);
// 1, or 0 after raising its own error.
int kvrl_quic_channel_on_handshake_confirmed(QUIC_CHANNEL *ch);
}

// Processes every frame of a decrypted packet and reports the packet to
// the ACK manager: 1, or 0 when a frame failed (a protocol error has been
// raised on the channel) or silently for a packet type without frames
// (Retry, Version Negotiation) or a CRYPTO frame of a discarded level.  A
// NEW_TOKEN token that cannot be kept is dropped: it only saves a Retry.  Effects of the frames before a
// failing one remain.
int kvrl_quic_handle_frames(QUIC_CHANNEL *ch, QUIC_RX_PACKET *pkt);
