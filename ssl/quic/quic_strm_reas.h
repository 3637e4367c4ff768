// Reassembly of one receiving stream's data from STREAM or CRYPTO frames
// that arrive out of order, duplicated or overlapping.  Received bytes are
// kept as disjoint, non-touching runs ("groups") in a red-black tree, each
// tiled by the frames that hold its bytes.  A frame keeps a reference to
// its packet while the connection-wide waste of pinned datagram bytes stays
// below a limit, else it copies (into the frame itself for up to 8 bytes).
// Ranges here are half-open.  A protocol error is returned, and raised on
// the channel the limits record names.
#pragma once

#include "quic_record_rx.h"

#include "internal/rbtree.h"

#include <cstdint>

struct SFRAME_RANGE {
    uint64_t start;
    uint64_t end;  // exclusive
};

struct QUIC_CHANNEL;

// One per connection, shared by all its receiving streams.
struct SFRAME_LIMITS {
    uint32_t max_overhead;
    uint32_t overhead;  // datagram bytes pinned by packet frames beyond what they use
    uint32_t max_ranges;
    QUIC_CHANNEL *channel;  // where protocol errors are raised (may be null)
};

enum : uint32_t { SFRAME_INLINE = 0, SFRAME_PACKET = 1, SFRAME_COPY = 2 };

struct SFRAME {
    SFRAME *next;
    SFRAME *prev;
    SFRAME_RANGE range;
    uint32_t storage;
    unsigned char *data;  // the byte at range.start
    union {
        unsigned char inline_bytes[8];
        QUIC_RX_PACKET *packet;
        unsigned char *buffer;
    } u;
};

struct SFRAME_GROUP {
    SFRAME *head;
    SFRAME *tail;
    uint32_t frame_count;
    KVRL_RB_NODE node;
    SFRAME_RANGE range;
    SFRAME *cursor;  // the frame the last peek returned
};

struct SFRAME_SET {
    KVRL_RB_HEAD root;
    uint32_t have_final_size;
    uint64_t final_size;
    uint32_t range_count;
    uint32_t frame_count;
    uint64_t read_offset;  // every byte below it was handed out and released
    SFRAME_RANGE locked_range;
    uint32_t head_locked;
    uint32_t secure_clear;  // stream bytes are zeroed wherever dropped, copied away or freed
    SFRAME_LIMITS *limits;
};

enum : uint32_t { SFRAME_DEFAULT_MAX_OVERHEAD = 65535, SFRAME_DEFAULT_MAX_RANGES = 1024 };

SFRAME_LIMITS *kvrl_sframe_limits_create(QUIC_CHANNEL *channel);
void kvrl_sframe_limits_free(SFRAME_LIMITS *limits);

void kvrl_sframe_set_init(SFRAME_SET *set, SFRAME_LIMITS *limits);
void kvrl_sframe_set_destroy(SFRAME_SET *set);
// Stores [range.start, range.end) of data, held in pkt (FIN when fin).
// 1 when stored or not needed; 0 on a protocol error (raised on the
// limits' channel; the set is unchanged) or an allocation failure.  When
// secure_clear is set, the bytes in the packet are zeroed once copied or
// found not needed, so data must be writable then.
int kvrl_sframe_set_insert(SFRAME_SET *set, const SFRAME_RANGE *range, QUIC_RX_PACKET *pkt, const unsigned char *data,
                           int fin);
// The next contiguous readable piece (*iter null on the first call): 1
// with its range, bytes and FIN; 0 at the end (then, except when the walk
// had already ended, an empty range at the read position and its FIN).
int kvrl_sframe_set_peek(SFRAME_SET *set, void **iter, SFRAME_RANGE *range, const unsigned char **data, int *fin);
// Releases every byte below offset: 1, or 0 when that is not possible.
int kvrl_sframe_set_drop(SFRAME_SET *set, uint64_t offset);
int kvrl_sframe_set_readable(const SFRAME_SET *set, uint64_t *bytes, int *fin);
int kvrl_sframe_set_lock_head(SFRAME_SET *set, const SFRAME_RANGE *range);
void kvrl_sframe_set_unlock_head(SFRAME_SET *set);
uint32_t kvrl_sframe_set_frame_count(const SFRAME_SET *set);
uint32_t kvrl_sframe_set_range_count(const SFRAME_SET *set);
