// Received-datagram entries and the free list of the datagram
// demultiplexer that owns them.  The demultiplexer fills an entry with a
// datagram and hands it to a receive layer, which gives it back with
// kvrl_quic_demux_release_urxe once it is done with every packet in it.
#pragma once

#include "quic_types.h"

#include "internal/bio.h"
#include "internal/core.h"

#include <cstddef>
#include <cstdint>

struct QUIC_URXE {
    QUIC_URXE *next;       // list link (free list, or a receive layer's lists)
    size_t data_len;       // bytes of datagram
    size_t alloc_len;      // room after the record
    uint64_t processed;    // bit i: packet i of the datagram is done with
    uint64_t hpr_removed;  // bit i: packet i has had header protection removed
    uint64_t datagram_id;
    BIO_ADDR peer;
    BIO_ADDR local;
    KVRL_TIME_VALUE time;
    uint8_t deferred;
    // The datagram's bytes follow the record.
    uint8_t *data() { return reinterpret_cast<uint8_t *>(this + 1); }
};

struct QUIC_DEMUX;

// The handler of every datagram the demultiplexer reads or is given: the
// datagram (which the handler either passes on or gives back with
// kvrl_quic_demux_release_urxe), its argument and the destination ID of
// the datagram's first packet (null when none could be read).
typedef void (*QUIC_DEMUX_CB)(QUIC_URXE *e, void *arg, const QUIC_CONN_ID *dcid);
typedef KVRL_TIME_VALUE (*QUIC_DEMUX_TIME_CB)(void *arg);

// A demultiplexer reading from net_bio (null: none yet) whose short
// headers carry destination IDs of short_conn_id_len bytes; time_cb (null:
// the system clock) stamps each datagram.  Null when memory runs out.
QUIC_DEMUX *kvrl_quic_demux_create(BIO *net_bio, size_t short_conn_id_len, QUIC_DEMUX_TIME_CB time_cb,
                                   void *time_cb_arg);
// A demultiplexer without a BIO, for receive layers fed by hand.
QUIC_DEMUX *kvrl_quic_demux_new(void);
// Frees the demultiplexer and the entries on its free list; entries still
// held by receive layers must have come back first.
void kvrl_quic_demux_free(QUIC_DEMUX *demux);
// An entry with room for len bytes (a free one when one is large enough),
// its fields cleared and data_len set to len; null when memory runs out.
QUIC_URXE *kvrl_quic_demux_get_urxe(QUIC_DEMUX *demux, size_t len);
// Gives an entry back for reuse (or frees it when enough are spare).
void kvrl_quic_demux_release_urxe(QUIC_DEMUX *demux, QUIC_URXE *e);
// The BIO to read from (null: none); its MTU is taken when it is at least
// 1200.
void kvrl_quic_demux_set_bio(QUIC_DEMUX *demux, BIO *net_bio);
// The largest datagram read; 1, or 0 for an MTU below 1200.
int kvrl_quic_demux_set_mtu(QUIC_DEMUX *demux, unsigned int mtu);
// The handler of every datagram (null: datagrams are dropped).
void kvrl_quic_demux_set_default_handler(QUIC_DEMUX *demux, QUIC_DEMUX_CB cb, void *arg);
// Reads what the BIO has and hands each datagram to the handler: 1 (read,
// or nothing to do), -1 (nothing could be read now) or -2 (the BIO failed
// for good; its error records stay on the queue).
int kvrl_quic_demux_pump(QUIC_DEMUX *demux);
// Hands a datagram to the handler as if it had been read: 1, or 0 when
// memory runs out.  peer and local may be null.
int kvrl_quic_demux_inject(QUIC_DEMUX *demux, const uint8_t *buf, size_t buf_len, const BIO_ADDR *peer,
                           const BIO_ADDR *local);
// Puts an entry back at the head of the queue of datagrams to handle.
void kvrl_quic_demux_reinject_urxe(QUIC_DEMUX *demux, QUIC_URXE *e);
// Whether datagrams wait to be handled.
int kvrl_quic_demux_has_pending(const QUIC_DEMUX *demux);

// Entries on the free list, and entries handed out and not yet given back.
size_t kvrl_quic_demux_free_count(const QUIC_DEMUX *demux);
size_t kvrl_quic_demux_outstanding(const QUIC_DEMUX *demux);
