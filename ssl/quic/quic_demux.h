// Received-datagram entries and the free list of the datagram
// demultiplexer that owns them.  The demultiplexer fills an entry with a
// datagram and hands it to a receive layer, which gives it back with
// kvrl_quic_demux_release_urxe once it is done with every packet in it.
#pragma once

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

QUIC_DEMUX *kvrl_quic_demux_new(void);
// Frees the demultiplexer and the entries on its free list; entries still
// held by receive layers must have come back first.
void kvrl_quic_demux_free(QUIC_DEMUX *demux);
// An entry with room for len bytes (a free one when one is large enough),
// its fields cleared and data_len set to len; null when memory runs out.
QUIC_URXE *kvrl_quic_demux_get_urxe(QUIC_DEMUX *demux, size_t len);
// Gives an entry back for reuse.
void kvrl_quic_demux_release_urxe(QUIC_DEMUX *demux, QUIC_URXE *e);
// Entries on the free list, and entries handed out and not yet given back.
size_t kvrl_quic_demux_free_count(const QUIC_DEMUX *demux);
size_t kvrl_quic_demux_outstanding(const QUIC_DEMUX *demux);
