// The QUIC transmit record layer: protects outgoing packets with the keys
// of their encryption level, places them (coalesced when asked) into
// datagrams and sends the finished datagrams through the network BIO's
// multi-message call.  It adds no padding: packets that do not fit are
// refused and the packetiser sizes the next attempt.
//
// Cipher and key failures raise (library SSL) "internal error", "maximum
// encrypted pkts reached" or "EVP lib"; room and argument failures raise
// nothing.
#pragma once

#include "quic_record_shared.h"

#include <kovrel/bio.h>

#include "internal/bio.h"

#include <cstddef>
#include <cstdint>

// Content types of the message callback.
constexpr int QUIC_MSG_TYPE_DATAGRAM = 0x200;
constexpr int QUIC_MSG_TYPE_PACKET = 0x201;
constexpr int QUIC_MSG_TYPE_FRAME_FULL = 0x202;    // a whole frame
constexpr int QUIC_MSG_TYPE_FRAME_HEADER = 0x203;  // a STREAM or CRYPTO frame's header
constexpr int QUIC_MSG_TYPE_FRAME_PADDING = 0x204;

// The message callback: (sent 1 / received 0, version, content type, bytes,
// length, connection object, argument).
typedef void (*KVRL_QUIC_MSG_CB)(int write_p, int version, int content_type, const void *buf, size_t len, void *conn,
                                 void *arg);

struct KVRL_QTX_IOVEC {
    const uint8_t *buf;
    size_t buf_len;
};

// Keep the datagram open for further (long-header) packets.
constexpr uint32_t KVRL_QTX_PACKET_COALESCE = 1;

struct KVRL_QTX_PACKET {
    QUIC_PACKET_HEADER *hdr;  // completed by the layer
    const KVRL_QTX_IOVEC *iovec;
    size_t num_iovec;
    const BIO_ADDR *peer;   // or null
    const BIO_ADDR *local;  // or null
    uint64_t pn;
    uint32_t flags;
};

// The mutator's hooks (for tests that alter packets): the first returns
// non-zero to go on with the header and pieces it put out; the second runs
// once the packet was written or failed.
typedef int (*KVRL_QTX_MUTATE_CB)(const QUIC_PACKET_HEADER *hdr_in, const KVRL_QTX_IOVEC *iovec_in, size_t num_in,
                                  QUIC_PACKET_HEADER **hdr_out, const KVRL_QTX_IOVEC **iovec_out, size_t *num_out,
                                  void *arg);
typedef void (*KVRL_QTX_FINISH_MUTATE_CB)(void *arg);
// Returns the connection's log object (unused in this system).
typedef void *(*KVRL_QTX_GET_LOG_CB)(void *arg);

struct KVRL_QTX_ARGS {
    KVRL_LIB_CTX *libctx;
    const char *propq;
    BIO *bio;     // may be null, attached later
    size_t mdpl;  // at least QUIC_MIN_INITIAL_DGRAM_LEN
    KVRL_QTX_GET_LOG_CB get_log_cb;
    void *get_log_cb_arg;
};

struct KVRL_QTX;

KVRL_QTX *kvrl_qtx_create(const KVRL_QTX_ARGS *args);
void kvrl_qtx_destroy(KVRL_QTX *qtx);

int kvrl_qtx_provide_secret(KVRL_QTX *qtx, uint32_t level, uint32_t suite_id, EVP_MD *md, const uint8_t *secret,
                            size_t secret_len);
int kvrl_qtx_discard_enc_level(KVRL_QTX *qtx, uint32_t level);
int kvrl_qtx_has_keys(KVRL_QTX *qtx, uint32_t level);

// Protects the packet and places it: 1, or 0 (nothing left behind).
int kvrl_qtx_write_packet(KVRL_QTX *qtx, const KVRL_QTX_PACKET *pkt);
void kvrl_qtx_close_datagram(KVRL_QTX *qtx);
// 1: queue empty or something sent; -1: the BIO took nothing now; -2: no
// BIO, or it failed for good.
int kvrl_qtx_send_queued(KVRL_QTX *qtx);
// The oldest queued datagram, its entry recycled at once: use the data
// before the next write.  1, or 0 when the queue is empty.
int kvrl_qtx_take_datagram(KVRL_QTX *qtx, BIO_MSG *msg);

void kvrl_qtx_attach_bio(KVRL_QTX *qtx, BIO *bio);
int kvrl_qtx_set_mtu_limit(KVRL_QTX *qtx, size_t mtu_limit);
int kvrl_qtx_set_mdpl(KVRL_QTX *qtx, size_t mdpl);
size_t kvrl_qtx_get_mdpl(KVRL_QTX *qtx);

size_t kvrl_qtx_get_pending_datagrams(KVRL_QTX *qtx);
size_t kvrl_qtx_get_pending_bytes(KVRL_QTX *qtx);
size_t kvrl_qtx_get_open_datagram_len(KVRL_QTX *qtx);
size_t kvrl_qtx_get_open_packet_count(KVRL_QTX *qtx);

int kvrl_qtx_ciphertext_len(KVRL_QTX *qtx, uint32_t level, size_t plaintext_len, size_t *ciphertext_len);
int kvrl_qtx_plaintext_len(KVRL_QTX *qtx, uint32_t level, size_t ciphertext_len, size_t *plaintext_len);

int kvrl_qtx_start_key_update(KVRL_QTX *qtx);
uint64_t kvrl_qtx_get_epoch_packet_count(KVRL_QTX *qtx, uint32_t level);
uint64_t kvrl_qtx_get_epoch_packet_limit(KVRL_QTX *qtx, uint32_t level);
uint64_t kvrl_qtx_get_key_epoch(KVRL_QTX *qtx);

void kvrl_qtx_set_mutator(KVRL_QTX *qtx, KVRL_QTX_MUTATE_CB mutate, KVRL_QTX_FINISH_MUTATE_CB finish, void *arg);
void kvrl_qtx_set_log_cb(KVRL_QTX *qtx, KVRL_QTX_GET_LOG_CB cb, void *arg);
void kvrl_qtx_set_msg_callback(KVRL_QTX *qtx, KVRL_QUIC_MSG_CB cb, void *conn);
void kvrl_qtx_set_msg_callback_arg(KVRL_QTX *qtx, void *arg);
