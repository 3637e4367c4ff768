// The streams of one QUIC connection and the states of their two parts
// (RFC 9000 section 3).  The map indexes streams by id and keeps three
// intrusive rings: the streams with something to send (walked round robin
// by the packetiser), the peer-opened streams waiting to be accepted, and
// the streams ready to be freed.  The channel creates streams and gives
// them their buffers and flow controllers; the map frees those with the
// stream.  Nothing here raises an error: a state change that does not apply
// returns 0 and the caller decides what that means.  The map belongs to
// one channel: it takes the channel's role for new streams and tells the
// channel when a flushing shutdown is done and when a stream becomes active.
#pragma once

#include "quic_fc.h"
#include "quic_rstream.h"
#include "quic_sstream.h"

#include <kovrel/lhash.h>

#include <cstdint>

// Stream types: the two low bits of a stream id (RFC 9000 section 2.1).
enum : uint8_t {
    QUIC_STREAM_INITIATOR_SERVER = 1,
    QUIC_STREAM_DIR_UNI = 2,
};

enum : uint8_t {
    QUIC_SSTREAM_STATE_NONE = 0,  // no send part
    QUIC_SSTREAM_STATE_READY = 1,
    QUIC_SSTREAM_STATE_SEND = 2,
    QUIC_SSTREAM_STATE_DATA_SENT = 3,
    QUIC_SSTREAM_STATE_DATA_RECVD = 4,
    QUIC_SSTREAM_STATE_RESET_SENT = 5,
    QUIC_SSTREAM_STATE_RESET_RECVD = 6,
};

enum : uint8_t {
    QUIC_RSTREAM_STATE_NONE = 0,  // no receive part
    QUIC_RSTREAM_STATE_RECV = 1,
    QUIC_RSTREAM_STATE_SIZE_KNOWN = 2,
    QUIC_RSTREAM_STATE_DATA_RECVD = 3,
    QUIC_RSTREAM_STATE_DATA_READ = 4,
    QUIC_RSTREAM_STATE_RESET_RECVD = 5,
    QUIC_RSTREAM_STATE_RESET_READ = 6,
};

// Links of a circular list; a list head is a node of its own.
struct QUIC_STREAM_LIST_NODE {
    QUIC_STREAM_LIST_NODE *next;
    QUIC_STREAM_LIST_NODE *prev;
};

struct QUIC_STREAM {
    QUIC_STREAM_LIST_NODE active_node;
    QUIC_STREAM_LIST_NODE accept_node;
    QUIC_STREAM_LIST_NODE gc_node;
    QUIC_STREAM *txp_next;  // the packetiser's chain while it builds a packet
    uint64_t id;
    uint64_t stop_sending_aec;       // valid when stop_sending
    uint64_t reset_stream_aec;       // valid once the send part is reset
    uint64_t peer_stop_sending_aec;  // valid when peer_stop_sending
    uint64_t peer_reset_stream_aec;  // valid once the receive part is reset
    uint64_t txp_credit_consumed;    // packetiser scratch
    uint64_t send_final_size;        // all ones until fixed
    QUIC_SSTREAM *sstream;           // owned; null without a send part or once done
    QUIC_RSTREAM *rstream;           // owned; null without a receive part or once done
    QUIC_TXFC txfc;
    QUIC_RXFC rxfc;

    // First word: the type and the two part states in its three high bytes
    // (bit-fields fill a big-endian word from the top), then flags.
    uint32_t type : 8;
    uint32_t send_state : 8;
    uint32_t recv_state : 8;
    uint32_t active : 1;
    uint32_t as_server : 1;
    uint32_t stop_sending : 1;             // we asked the peer to stop
    uint32_t peer_stop_sending : 1;        // the peer asked us to stop
    uint32_t txp_did_max_stream_data : 1;  // packetiser scratch, four bits
    uint32_t txp_did_stop_sending : 1;
    uint32_t txp_did_reset_stream : 1;
    uint32_t txp_drained : 1;

    // Second word.
    uint32_t want_max_stream_data : 1;
    uint32_t want_stop_sending : 1;
    uint32_t want_reset_stream : 1;
    uint32_t acked_stop_sending : 1;
    uint32_t deleted : 1;         // the application let go of it
    uint32_t ready_for_gc : 1;    // on the collection list
    uint32_t shutdown_flush : 1;  // counted in the map's flush count
    uint32_t send_finished : 1;   // ended with a final size, all acknowledged
    uint32_t txp_blocked : 1;     // packetiser scratch
    uint32_t txp_txfc_new_credit_avail : 1;
    uint32_t reserved : 22;
};

// The peer's limit on locally opened streams of one direction.
using QUIC_STREAM_LIMIT_FN = uint64_t (*)(int uni, void *arg);

struct QUIC_CHANNEL;

struct QUIC_STREAM_MAP {
    KOVREL_LHASH_TABLE *streams;
    QUIC_CHANNEL *channel;  // not owned: the role, and where a flushed shutdown goes on
    QUIC_STREAM_LIST_NODE active_list;
    QUIC_STREAM_LIST_NODE accept_list;  // oldest first
    QUIC_STREAM_LIST_NODE gc_list;
    uint32_t rr_stepping;
    uint32_t rr_counter;
    uint32_t num_accept_bidi;
    uint32_t num_accept_uni;
    uint32_t num_shutdown_flush;
    QUIC_STREAM *rr_cur;  // where the next round-robin walk starts
    QUIC_STREAM_LIMIT_FN get_stream_limit;
    void *get_stream_limit_arg;
    QUIC_RXFC *max_streams_bidi_rxfc;  // not owned; may be null
    QUIC_RXFC *max_streams_uni_rxfc;
};

struct QUIC_STREAM_ITER {
    QUIC_STREAM_MAP *qsm;
    QUIC_STREAM *first;
    QUIC_STREAM *stream;  // the current one; null at the end of the walk
};

inline int kvrl_quic_stream_is_local(const QUIC_STREAM *s) {
    return ((s->type & QUIC_STREAM_INITIATOR_SERVER) != 0) == (s->as_server != 0);
}
inline int kvrl_quic_stream_is_uni(const QUIC_STREAM *s) { return (s->type & QUIC_STREAM_DIR_UNI) != 0; }
inline int kvrl_quic_stream_has_send(const QUIC_STREAM *s) { return s->send_state != QUIC_SSTREAM_STATE_NONE; }
inline int kvrl_quic_stream_has_recv(const QUIC_STREAM *s) { return s->recv_state != QUIC_RSTREAM_STATE_NONE; }

// 1, or 0 when the table cannot be made.  The callback and both stream
// count controllers may be null; the channel is the map's owner.
int kvrl_quic_stream_map_setup(QUIC_STREAM_MAP *qsm, QUIC_STREAM_LIMIT_FN get_stream_limit, void *limit_arg,
                               QUIC_RXFC *max_streams_bidi_rxfc, QUIC_RXFC *max_streams_uni_rxfc,
                               QUIC_CHANNEL *channel);
// Releases every stream.  Null is ignored.
void kvrl_quic_stream_map_cleanup(QUIC_STREAM_MAP *qsm);
// The new stream in its initial states, or null when the id is taken or on
// allocation failure (nothing is left behind).
QUIC_STREAM *kvrl_quic_stream_create(QUIC_STREAM_MAP *qsm, uint64_t stream_id, int type);
QUIC_STREAM *kvrl_quic_stream_map_find(QUIC_STREAM_MAP *qsm, uint64_t stream_id);
void kvrl_quic_stream_map_visit(QUIC_STREAM_MAP *qsm, void (*visit_cb)(QUIC_STREAM *s, void *arg), void *arg);
// Unlinks the stream from every list, frees its buffers and the stream.
void kvrl_quic_stream_map_release(QUIC_STREAM_MAP *qsm, QUIC_STREAM *s);
// Releases the collectable streams, oldest first.
void kvrl_quic_stream_map_gc(QUIC_STREAM_MAP *qsm);
// Re-evaluates collection and activity; call after every change to a
// stream.
void kvrl_quic_stream_map_update_state(QUIC_STREAM_MAP *qsm, QUIC_STREAM *s);
int kvrl_quic_stream_map_within_limit(QUIC_STREAM_MAP *qsm, uint64_t stream_ordinal, int is_uni);

void kvrl_quic_stream_map_push_accept(QUIC_STREAM_MAP *qsm, QUIC_STREAM *s);
QUIC_STREAM *kvrl_quic_stream_map_peek_accept(QUIC_STREAM_MAP *qsm);
QUIC_STREAM *kvrl_quic_stream_map_find_accept(QUIC_STREAM_MAP *qsm, int is_uni);
// Dequeues and gives the peer one stream of credit in its direction.
void kvrl_quic_stream_map_remove_accept(QUIC_STREAM_MAP *qsm, QUIC_STREAM *s, KVRL_TIME_VALUE rtt);
void kvrl_quic_stream_map_credit_stream(QUIC_STREAM_MAP *qsm, QUIC_STREAM *s, KVRL_TIME_VALUE rtt);
uint32_t kvrl_quic_stream_map_accept_count(const QUIC_STREAM_MAP *qsm, int is_uni);
uint32_t kvrl_quic_stream_map_total_accept_count(const QUIC_STREAM_MAP *qsm);

void kvrl_quic_stream_map_set_rr_stepping(QUIC_STREAM_MAP *qsm, uint32_t stepping);
// A walk over the active streams starting at the round-robin start; with
// advance, the start moves on every rr_stepping walks.
void kvrl_quic_stream_iter_init(QUIC_STREAM_ITER *it, QUIC_STREAM_MAP *qsm, int advance);
void kvrl_quic_stream_iter_next(QUIC_STREAM_ITER *it);

// Counts the streams whose sent data is not yet all acknowledged; the
// owner is told when the last of them is (the shutdown-flushed callback).
void kvrl_quic_stream_map_begin_shutdown_flush(QUIC_STREAM_MAP *qsm);
int kvrl_quic_stream_map_shutdown_flushed(const QUIC_STREAM_MAP *qsm);

// Part state changes: 1 when made (or already past, where noted in the
// code), 0 when they do not apply.
int kvrl_quic_stream_map_use_send_part(QUIC_STREAM_MAP *qsm, QUIC_STREAM *s);
int kvrl_quic_stream_map_notify_all_sent(QUIC_STREAM_MAP *qsm, QUIC_STREAM *s);
int kvrl_quic_stream_map_notify_all_acked(QUIC_STREAM_MAP *qsm, QUIC_STREAM *s);
int kvrl_quic_stream_map_reset_send(QUIC_STREAM_MAP *qsm, QUIC_STREAM *s, uint64_t aec);
int kvrl_quic_stream_map_notify_reset_acked(QUIC_STREAM_MAP *qsm, QUIC_STREAM *s);
int kvrl_quic_stream_map_notify_size_known(QUIC_STREAM_MAP *qsm, QUIC_STREAM *s);
int kvrl_quic_stream_map_notify_all_received(QUIC_STREAM_MAP *qsm, QUIC_STREAM *s);
int kvrl_quic_stream_map_notify_all_read(QUIC_STREAM_MAP *qsm, QUIC_STREAM *s);
int kvrl_quic_stream_map_notify_reset_received(QUIC_STREAM_MAP *qsm, QUIC_STREAM *s, uint64_t aec, uint64_t final_size);
int kvrl_quic_stream_map_notify_reset_read(QUIC_STREAM_MAP *qsm, QUIC_STREAM *s);
int kvrl_quic_stream_map_stop_sending(QUIC_STREAM_MAP *qsm, QUIC_STREAM *s, uint64_t aec);
int kvrl_quic_stream_map_resend_stop_sending(QUIC_STREAM_MAP *qsm, QUIC_STREAM *s);
