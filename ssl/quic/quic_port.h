// A QUIC port: one network endpoint of an engine.  It owns the
// demultiplexer that reads the network read BIO, the local connection-ID
// and stateless-reset token managers its channels share, the list of its
// channels and, on a server, the queue of new connections waiting to be
// accepted.  It judges every received datagram (stateless resets, routing
// by destination ID, Version Negotiation, Retry and address-validation
// tokens) and creates channels.  No lock of its own: every caller holds
// the engine mutex.
#pragma once

#include "quic_demux.h"
#include "quic_engine.h"
#include "quic_lcidm.h"
#include "quic_srtm.h"
#include "quic_wire_pkt.h"

#include <kovrel/err.h>
#include <kovrel/evp.h>
#include <kovrel/ssl.h>

#include <cstdint>

struct QUIC_CHANNEL;
struct KVRL_QRX;

// Makes the application-visible connection of a new incoming channel.
typedef SSL *(*QUIC_PORT_GET_CONN_CB)(QUIC_CHANNEL *ch, void *arg);
// Hands a QUIC connection object made by that callback its TLS connection
// and channel once the channel is set up (the listener's part).
void kvrl_quic_conn_attach_incoming(SSL *conn, SSL *tls, QUIC_CHANNEL *ch);

struct QUIC_PORT_ARGS {
    QUIC_ENGINE *engine;  // filled in by the engine
    QUIC_PORT_GET_CONN_CB get_conn_user_ssl;
    void *user_ssl_arg;
    SSL_CTX *channel_ctx;
    int is_multi_conn;       // bit 0
    int do_addr_validation;  // bit 0
};

struct QUIC_PORT {
    QUIC_ENGINE *engine;
    QUIC_PORT *next;
    QUIC_PORT *prev;
    QUIC_PORT_GET_CONN_CB get_conn_user_ssl;
    void *user_ssl_arg;
    SSL_CTX *channel_ctx;
    BIO *net_rbio;
    BIO *net_wbio;
    QUIC_DEMUX *demux;
    // Every channel of the port, and the new ones waiting to be accepted,
    // in order.
    QUIC_CHANNEL **channels;
    size_t num_channels;
    size_t cap_channels;
    QUIC_CHANNEL **incoming;
    size_t num_incoming;
    size_t cap_incoming;
    QUIC_LCIDM *lcidm;
    QUIC_SRTM *srtm;
    ERR_QUEUE *err_state;
    uint8_t rx_short_dcid_len;
    uint8_t tx_init_dcid_len;
    unsigned failed : 1;
    unsigned is_multi_conn : 1;
    unsigned validate_addr : 1;
    unsigned have_sent_any_pkt : 1;
    unsigned allow_incoming : 1;
    unsigned on_engine_list : 1;
    unsigned addressed_mode_w : 1;
    unsigned addressed_mode_r : 1;
    unsigned bio_changed : 1;
    int incoming_mode;  // 0 undecided, 1 accept, -1 listen_ex
    EVP_CIPHER_CTX *token_ctx;
    uint64_t max_idle_timeout;
    uint64_t max_udp_payload_size;
    uint64_t max_data;
    uint64_t max_stream_data_bidi_local;
    uint64_t max_stream_data_bidi_remote;
    uint64_t max_stream_data_uni;
    uint64_t max_streams_bidi;
    uint64_t max_streams_uni;
    uint64_t max_ack_delay;
    uint64_t active_conn_id_limit;
    uint8_t ack_delay_exponent;
    uint8_t disable_active_migration;
    uint64_t max_pending_channels;  // 0: no limit
};

// Made only by the engine (kvrl_quic_engine_create_port).  Null when a
// part cannot be made; nothing stays allocated.
QUIC_PORT *kvrl_quic_port_create(const QUIC_PORT_ARGS *args);
// Null accepted; the channels must be gone.
void kvrl_quic_port_free(QUIC_PORT *port);

QUIC_ENGINE *kvrl_quic_port_get0_engine(QUIC_PORT *port);
QUIC_REACTOR *kvrl_quic_port_get0_reactor(QUIC_PORT *port);
QUIC_DEMUX *kvrl_quic_port_get0_demux(QUIC_PORT *port);
kvrl::sys::Mutex *kvrl_quic_port_get0_mutex(QUIC_PORT *port);
KVRL_TIME_VALUE kvrl_quic_port_get_time(QUIC_PORT *port);
int kvrl_quic_port_get_rx_short_dcid_len(const QUIC_PORT *port);
int kvrl_quic_port_get_tx_init_dcid_len(const QUIC_PORT *port);
size_t kvrl_quic_port_get_num_incoming_channels(const QUIC_PORT *port);
BIO *kvrl_quic_port_get_net_rbio(QUIC_PORT *port);
BIO *kvrl_quic_port_get_net_wbio(QUIC_PORT *port);
SSL_CTX *kvrl_quic_port_get_channel_ctx(QUIC_PORT *port);
int kvrl_quic_port_is_running(const QUIC_PORT *port);
int kvrl_quic_port_is_addressed_write(const QUIC_PORT *port);
int kvrl_quic_port_is_addressed_read(const QUIC_PORT *port);
int kvrl_quic_port_is_addressed(const QUIC_PORT *port);
int kvrl_quic_port_have_incoming(const QUIC_PORT *port);
QUIC_CHANNEL *kvrl_quic_port_peek_incoming(QUIC_PORT *port);
// The next port of the engine's list.
QUIC_PORT *kvrl_quic_port_get_next(QUIC_PORT *port);

// The defaults each new channel copies (a change affects later channels).
void kvrl_quic_port_set_idle_timeout(QUIC_PORT *port, uint64_t ms);
uint64_t kvrl_quic_port_get_idle_timeout(const QUIC_PORT *port);
void kvrl_quic_port_set_max_udp_payload_size(QUIC_PORT *port, uint64_t v);
uint64_t kvrl_quic_port_get_max_udp_payload_size(const QUIC_PORT *port);
void kvrl_quic_port_set_max_data(QUIC_PORT *port, uint64_t v);
uint64_t kvrl_quic_port_get_max_data(const QUIC_PORT *port);
void kvrl_quic_port_set_max_stream_data(QUIC_PORT *port, uint64_t v, int is_uni, int is_remote);
uint64_t kvrl_quic_port_get_max_stream_data(const QUIC_PORT *port, int is_uni, int is_remote);
void kvrl_quic_port_set_max_streams(QUIC_PORT *port, uint64_t v, int is_uni);
uint64_t kvrl_quic_port_get_max_streams(const QUIC_PORT *port, int is_uni);
void kvrl_quic_port_set_ack_delay_exponent(QUIC_PORT *port, uint8_t v);
uint8_t kvrl_quic_port_get_ack_delay_exponent(const QUIC_PORT *port);
void kvrl_quic_port_set_max_ack_delay(QUIC_PORT *port, uint64_t ms);
uint64_t kvrl_quic_port_get_max_ack_delay(const QUIC_PORT *port);
void kvrl_quic_port_set_active_conn_id_limit(QUIC_PORT *port, uint64_t v);
uint64_t kvrl_quic_port_get_active_conn_id_limit(const QUIC_PORT *port);
void kvrl_quic_port_set_disable_active_migration(QUIC_PORT *port, uint8_t v);
uint8_t kvrl_quic_port_get_disable_active_migration(const QUIC_PORT *port);
void kvrl_quic_port_set_max_pending_channels(QUIC_PORT *port, uint64_t v);
uint64_t kvrl_quic_port_get_max_pending_channels(const QUIC_PORT *port);

// 1, or 0 when the BIO's socket descriptor is negative ("passed invalid
// argument"; nothing changes).  The same BIO again: 1 at once.
int kvrl_quic_port_set_net_rbio(QUIC_PORT *port, BIO *net_rbio);
int kvrl_quic_port_set_net_wbio(QUIC_PORT *port, BIO *net_wbio);
// Gives the reactor the BIOs' descriptors when they changed (or always
// with force): 1 when both were taken, 0 otherwise or with nothing to do.
int kvrl_quic_port_update_poll_descriptors(QUIC_PORT *port, int force);

void kvrl_quic_port_set_allow_incoming(QUIC_PORT *port, int allow);
// mode 1 (accept) or -1 (listen_ex); 0 when another mode is fixed already.
int kvrl_quic_port_set_incoming_mode(QUIC_PORT *port, int mode);
QUIC_CHANNEL *kvrl_quic_port_pop_incoming(QUIC_PORT *port);
void kvrl_quic_port_drop_incoming(QUIC_PORT *port);

// A client channel for tls.
QUIC_CHANNEL *kvrl_quic_port_create_outgoing(QUIC_PORT *port, SSL *tls);
// What a channel calls on its port: it joins the channel list when it is
// set up and leaves it when it is freed (leaving the incoming queue too),
// and says when it first sends.  1, or 0 when memory runs out.
int kvrl_quic_port_link_channel(QUIC_PORT *port, QUIC_CHANNEL *ch);
void kvrl_quic_port_unlink_channel(QUIC_PORT *port, QUIC_CHANNEL *ch);
void kvrl_quic_port_note_sent_packet(QUIC_PORT *port);

void kvrl_quic_port_subtick(QUIC_PORT *port, QUIC_TICK_RESULT *res, uint32_t flags);
// Fails the port for good (once): "quic network error" saved and every
// channel told, ch first.
void kvrl_quic_port_raise_net_error(QUIC_PORT *port, QUIC_CHANNEL *ch);
// Replaces the calling thread's errors with the port's saved ones.
void kvrl_quic_port_restore_err_state(const QUIC_PORT *port);

namespace kvrl::quic {

// The datagram handler the demultiplexer calls for every datagram.
void port_on_datagram(QUIC_URXE *e, void *arg, const QUIC_CONN_ID *dcid);
// A server channel for a new connection (qrx, when given, is handed over).
QUIC_CHANNEL *port_new_incoming_channel(QUIC_PORT *port, KVRL_QRX *qrx);
// Frees an incoming channel with what was made for it: the application's
// object and its TLS connection.  False (nothing freed) for a TLS
// connection of no known kind.
bool port_free_incoming_channel(QUIC_PORT *port, QUIC_CHANNEL *ch);
// Appends ch to the incoming queue: false when memory runs out.
bool port_queue_incoming(QUIC_PORT *port, QUIC_CHANNEL *ch);

// An address-validation token in memory.
struct QuicToken {
    KVRL_TIME_VALUE timestamp;
    QUIC_CONN_ID odcid;
    QUIC_CONN_ID rscid;
    size_t remote_addr_len;
    uint8_t remote_addr[16];
    uint8_t is_retry;
};

constexpr size_t kMaxTokenEncoding = 169;
constexpr size_t kMaxSealedToken = 197;

int port_fill_token(const BIO_ADDR *peer, const QUIC_CONN_ID *odcid, const QUIC_CONN_ID *rscid, QuicToken *token,
                    int is_retry);
// The encoding into out (at least kMaxTokenEncoding bytes): 1 or 0.
int port_encode_token(const QuicToken *token, uint8_t *out, size_t *out_len);
// With out null only the size (with room for a Retry tag); 1 or 0.
int port_seal_token(QUIC_PORT *port, const uint8_t *enc, size_t enc_len, uint8_t *out, size_t *out_len);
int port_open_token(QUIC_PORT *port, const uint8_t *sealed, size_t sealed_len, uint8_t *out, size_t *out_len);
// The token check of an Initial: 1 when valid (*is_retry, *odcid and
// *gen_new_token set), 0 when not (*is_retry tells whether it opened as a
// Retry token).
int port_validate_token(QUIC_PORT *port, const QUIC_PACKET_HEADER *hdr, const BIO_ADDR *peer, QUIC_CONN_ID *odcid,
                        int *is_retry, int *gen_new_token);

}  // namespace kvrl::quic
