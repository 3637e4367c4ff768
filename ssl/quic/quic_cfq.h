// The control-frame queue: frames already encoded that are sent, and
// resent when lost, exactly as encoded (NEW_TOKEN, RETIRE_CONNECTION_ID,
// PATH_RESPONSE).  Items move between three lists: new (waiting, sorted by
// space ascending, then priority descending, newest first among equals),
// transmitted (in sending order) and free (records kept for reuse, first
// in, first out).  The encoded bytes stay the queuer's until free_cb.
#pragma once

#include <cstddef>
#include <cstdint>

using QUIC_CFQ_FREE_CB = void (*)(unsigned char *encoded, size_t encoded_len, void *arg);

// Item states.
enum : int32_t {
    QUIC_CFQ_STATE_FREE = -1,
    QUIC_CFQ_STATE_NEW = 0,
    QUIC_CFQ_STATE_TX = 1,
};

// Item flags.
constexpr uint32_t QUIC_CFQ_ITEM_FLAG_UNRELIABLE = 1;

// A priority of all ones given to kvrl_quic_cfq_mark_lost keeps the item's.
constexpr uint32_t QUIC_CFQ_PRIO_KEEP = ~uint32_t(0);

struct QUIC_CFQ_ITEM {
    QUIC_CFQ_ITEM *pkt_prev, *pkt_next;  // the user's (the packet record chains its items); never touched here
    QUIC_CFQ_ITEM *prev, *next;          // position in the list the item is on
    unsigned char *encoded;              // the whole frame, type included
    QUIC_CFQ_FREE_CB free_cb;
    void *free_cb_arg;
    uint64_t frame_type;
    uint32_t encoded_len;
    uint32_t priority;  // larger goes first
    uint32_t pn_space;
    uint32_t flags;
    int32_t state;
};

struct QUIC_CFQ;

// A zeroed queue, or null.
QUIC_CFQ *kvrl_quic_cfq_create(void);
// Calls every item's free_cb (new, transmitted, then free list).  Null is
// accepted.
void kvrl_quic_cfq_free(QUIC_CFQ *cfq);
// The new item, or null when no record can be had.  The bytes are not
// copied.
QUIC_CFQ_ITEM *kvrl_quic_cfq_queue_frame(QUIC_CFQ *cfq, uint32_t priority, uint32_t pn_space, uint64_t frame_type,
                                         uint32_t flags, unsigned char *encoded, size_t encoded_len,
                                         QUIC_CFQ_FREE_CB free_cb, void *free_cb_arg);
// New -> transmitted; any other state: nothing.
void kvrl_quic_cfq_mark_tx(QUIC_CFQ *cfq, QUIC_CFQ_ITEM *item);
// Lost: an unreliable item is released; a transmitted one goes back to the
// new list (with the priority given, unless QUIC_CFQ_PRIO_KEEP); a new one
// is only re-sorted when its priority changes.
void kvrl_quic_cfq_mark_lost(QUIC_CFQ *cfq, QUIC_CFQ_ITEM *item, uint32_t priority);
// New or transmitted -> free, calling free_cb once; a free item is left.
void kvrl_quic_cfq_release(QUIC_CFQ *cfq, QUIC_CFQ_ITEM *item);
int kvrl_quic_cfq_release_if_unreliable(QUIC_CFQ *cfq, QUIC_CFQ_ITEM *item);
// Walk the new list of one space in sending order.
QUIC_CFQ_ITEM *kvrl_quic_cfq_get_priority_head(const QUIC_CFQ *cfq, uint32_t pn_space);
QUIC_CFQ_ITEM *kvrl_quic_cfq_item_get_priority_next(const QUIC_CFQ_ITEM *item, uint32_t pn_space);

uint64_t kvrl_quic_cfq_item_get_frame_type(const QUIC_CFQ_ITEM *item);
const unsigned char *kvrl_quic_cfq_item_get_encoded(const QUIC_CFQ_ITEM *item);
size_t kvrl_quic_cfq_item_get_encoded_len(const QUIC_CFQ_ITEM *item);
int kvrl_quic_cfq_item_get_state(const QUIC_CFQ_ITEM *item);
uint32_t kvrl_quic_cfq_item_get_pn_space(const QUIC_CFQ_ITEM *item);
int kvrl_quic_cfq_item_is_unreliable(const QUIC_CFQ_ITEM *item);
