// The QUIC receive record layer: turns received datagrams into decrypted
// packets.  It splits coalesced packets, removes header protection,
// expands packet numbers, decrypts with the keys of the packet's level and
// key phase, follows the peer's key updates, counts forgeries, holds back
// datagrams whose keys have not arrived, and queues decrypted packets.
//
// Packets that cannot be decoded, unprotected, expanded, decrypted or
// validated are dropped silently: the layer raises no error of its own.
#pragma once

#include "quic_demux.h"
#include "quic_record_shared.h"
#include "quic_record_tx.h"

#include <cstddef>
#include <cstdint>

struct KVRL_QRX;

struct KVRL_QRX_ARGS {
    KVRL_LIB_CTX *libctx;  // not owned
    const char *propq;     // not owned
    QUIC_DEMUX *demux;     // owns the datagram entries; required
    size_t short_conn_id_len;
    size_t max_deferred;  // datagrams that may wait for keys; non-zero
    uint64_t init_largest_pn[QUIC_SPACE_COUNT];
    uint8_t init_key_phase_bit;
};

// A decrypted packet.  hdr's payload and payload_length describe the
// decrypted payload; the token of an Initial lies in the record too.
struct QUIC_RX_PACKET {
    QUIC_PACKET_HEADER *hdr;
    const BIO_ADDR *peer;   // null when unset
    const BIO_ADDR *local;  // null when unset
    size_t datagram_len;
    uint64_t pn;  // all ones for Retry and Version Negotiation
    KVRL_TIME_VALUE rx_time;
    KVRL_QRX *qrx;
    uint64_t key_epoch;  // 0 outside 1-RTT
    uint64_t datagram_id;
};

// (packet number, packet-number space, argument): non-zero lets it through.
typedef int (*KVRL_QRX_LATE_VALIDATION_CB)(uint64_t pn, int pn_space, void *arg);
// (packet number, argument): the peer started a key update.
typedef void (*KVRL_QRX_KEY_UPDATE_CB)(uint64_t pn, void *arg);

KVRL_QRX *kvrl_qrx_create(const KVRL_QRX_ARGS *args);
KVRL_QRX *kvrl_qrx_up_ref(KVRL_QRX *qrx);
void kvrl_qrx_destroy(KVRL_QRX *qrx);

// Queues a datagram to be read; one that finds 64 datagrams already
// waiting goes back to the demultiplexer unread.
void kvrl_qrx_inject_datagram(KVRL_QRX *qrx, QUIC_URXE *e);
int kvrl_qrx_provide_secret(KVRL_QRX *qrx, uint32_t level, uint32_t suite_id, EVP_MD *md, const uint8_t *secret,
                            size_t secret_len);
int kvrl_qrx_discard_enc_level(KVRL_QRX *qrx, uint32_t level);
void kvrl_qrx_allow_1rtt_processing(KVRL_QRX *qrx);

// 1 and the next decrypted packet (one reference for the caller), or 0.
int kvrl_qrx_next_packet(KVRL_QRX *qrx, QUIC_RX_PACKET **pkt);
void kvrl_qrx_packet_up_ref(QUIC_RX_PACKET *pkt);
void kvrl_qrx_packet_release(QUIC_RX_PACKET *pkt);
void kvrl_qrx_packet_drop_ref(QUIC_RX_PACKET *pkt);
// Moves a packet (whose last reference the caller gives up) to qrx's
// ready queue.
void kvrl_qrx_inject_packet(KVRL_QRX *qrx, QUIC_RX_PACKET *pkt);
void kvrl_qrx_copy_largest_pn(const KVRL_QRX *src, KVRL_QRX *dst);
// 1 when the datagram's first packet is a valid Initial, then queued.
int kvrl_qrx_validate_initial_packet(KVRL_QRX *qrx, QUIC_URXE *e);

int kvrl_qrx_key_update_timeout(KVRL_QRX *qrx, int normal);

int kvrl_qrx_set_late_validation_cb(KVRL_QRX *qrx, KVRL_QRX_LATE_VALIDATION_CB cb, void *arg);
int kvrl_qrx_set_key_update_cb(KVRL_QRX *qrx, KVRL_QRX_KEY_UPDATE_CB cb, void *arg);
void kvrl_qrx_set_msg_callback(KVRL_QRX *qrx, KVRL_QUIC_MSG_CB cb, void *conn);
void kvrl_qrx_set_msg_callback_arg(KVRL_QRX *qrx, void *arg);

size_t kvrl_qrx_processed_pending(const KVRL_QRX *qrx);
size_t kvrl_qrx_unprocessed_pending(const KVRL_QRX *qrx);
uint64_t kvrl_qrx_get_bytes_received(KVRL_QRX *qrx, int clear);
uint64_t kvrl_qrx_get_forged_count(const KVRL_QRX *qrx);
uint64_t kvrl_qrx_get_max_forged_count(KVRL_QRX *qrx, uint32_t level);
uint64_t kvrl_qrx_get_key_epoch(KVRL_QRX *qrx);
size_t kvrl_qrx_get_short_conn_id_len(const KVRL_QRX *qrx);
