// The TX packet-information pool.
#include "quic_txpim.h"

#include "internal/mem.h"

#include <algorithm>

namespace {

// The record with its private part; the public part comes first so the
// user's pointer is the record's.
struct PimPkt {
    QUIC_TXPIM_PKT pub;
    PimPkt *prev, *next;
    // Heap array that belongs to the record and stays with it across release and reuse; it is
    // freed only when the pool is.
    QUIC_TXPIM_CHUNK *chunks;
    size_t num_chunks, alloc_chunks;
    // Set by each append and cleared by the sort in kvrl_quic_txpim_pkt_get_chunks, so repeated
    // reads don't sort again.
    bool chunks_need_sort;
};

PimPkt *priv(QUIC_TXPIM_PKT *p) { return reinterpret_cast<PimPkt *>(p); }
const PimPkt *priv(const QUIC_TXPIM_PKT *p) { return reinterpret_cast<const PimPkt *>(p); }

}  // namespace

struct QUIC_TXPIM {
    // List of free records only. A record in use is linked nowhere, so it has to be released
    // before the pool is freed for its memory to go with it.
    PimPkt *head, *tail;
    uint32_t in_use;
};

QUIC_TXPIM *kvrl_quic_txpim_create(void) { return static_cast<QUIC_TXPIM *>(KVRL_ZALLOC(sizeof(QUIC_TXPIM))); }

void kvrl_quic_txpim_free(QUIC_TXPIM *txpim) {
    if (txpim == nullptr) {
        return;
    }
    PimPkt *p = txpim->head;
    while (p != nullptr) {
        PimPkt *n = p->next;
        KVRL_FREE(p->chunks);
        KVRL_FREE(p);
        p = n;
    }
    KVRL_FREE(txpim);
}

// Reuses the oldest released record, as releases join at the tail, and allocates only when the
// free list is empty.
QUIC_TXPIM_PKT *kvrl_quic_txpim_pkt_alloc(QUIC_TXPIM *txpim) {
    PimPkt *p = txpim->head;
    if (p != nullptr) {
        txpim->head = p->next;
        if (txpim->head != nullptr) {
            txpim->head->prev = nullptr;
        } else {
            txpim->tail = nullptr;
        }
        p->next = p->prev = nullptr;
    } else {
        p = static_cast<PimPkt *>(KVRL_ZALLOC(sizeof(PimPkt)));
        if (p == nullptr) {
            return nullptr;
        }
    }
    const uint32_t type = p->pub.pkt_type;
    p->pub = QUIC_TXPIM_PKT{};
    p->pub.pkt_type = type;
    // Only the count is reset: chunks and alloc_chunks must survive, or the array kept from the
    // earlier use would leak.
    p->num_chunks = 0;
    p->chunks_need_sort = false;
    ++txpim->in_use;
    return &p->pub;
}

// Call once per allocation; a second release would link the record twice and count in_use down too
// far.
void kvrl_quic_txpim_pkt_release(QUIC_TXPIM *txpim, QUIC_TXPIM_PKT *fpkt) {
    PimPkt *p = priv(fpkt);
    p->next = nullptr;
    p->prev = txpim->tail;
    if (txpim->tail != nullptr) {
        txpim->tail->next = p;
    } else {
        txpim->head = p;
    }
    txpim->tail = p;
    --txpim->in_use;
}

// Pushes at the front, so adding A then B leaves B, A. The links live in the item itself, so it
// can be on one packet's list at a time.
void kvrl_quic_txpim_pkt_add_cfq_item(QUIC_TXPIM_PKT *pkt, QUIC_CFQ_ITEM *item) {
    item->pkt_prev = nullptr;
    item->pkt_next = pkt->retx_head;
    if (pkt->retx_head != nullptr) {
        pkt->retx_head->pkt_prev = item;
    }
    pkt->retx_head = item;
}

int kvrl_quic_txpim_pkt_append_chunk(QUIC_TXPIM_PKT *fpkt, const QUIC_TXPIM_CHUNK *chunk) {
    PimPkt *p = priv(fpkt);
    if (p->num_chunks == p->alloc_chunks) {
        // Capacity starts at 4 and grows by 8/5 rounded down: 4, 6, 9, 14, up to
        // QUIC_TXPIM_MAX_CHUNKS.
        size_t cap = p->alloc_chunks == 0 ? 4 : p->num_chunks * 8 / 5;
        if (cap > QUIC_TXPIM_MAX_CHUNKS) {
            cap = QUIC_TXPIM_MAX_CHUNKS;
        }
        // Already at the maximum: the append fails and the stored chunks stay as they were.
        if (cap <= p->alloc_chunks) {
            return 0;
        }
        auto *grown = static_cast<QUIC_TXPIM_CHUNK *>(KVRL_REALLOC(p->chunks, cap * sizeof(QUIC_TXPIM_CHUNK)));
        if (grown == nullptr) {
            return 0;
        }
        p->chunks = grown;
        p->alloc_chunks = cap;
    }
    p->chunks[p->num_chunks++] = *chunk;
    p->chunks_need_sort = true;
    return 1;
}

// Sorts in place by stream, then start: (4,100), (0,50), (4,0) becomes (0,50), (4,0), (4,100). A
// later append may move the array, so don't hold the pointer across one.
const QUIC_TXPIM_CHUNK *kvrl_quic_txpim_pkt_get_chunks(QUIC_TXPIM_PKT *fpkt) {
    PimPkt *p = priv(fpkt);
    if (p->chunks_need_sort) {
        std::sort(p->chunks, p->chunks + p->num_chunks, [](const QUIC_TXPIM_CHUNK &a, const QUIC_TXPIM_CHUNK &b) {
            return a.stream_id != b.stream_id ? a.stream_id < b.stream_id : a.start < b.start;
        });
        p->chunks_need_sort = false;
    }
    return p->chunks;
}

size_t kvrl_quic_txpim_pkt_get_num_chunks(const QUIC_TXPIM_PKT *pkt) { return priv(pkt)->num_chunks; }
void kvrl_quic_txpim_pkt_clear_chunks(QUIC_TXPIM_PKT *pkt) { priv(pkt)->num_chunks = 0; }
size_t kvrl_quic_txpim_get_in_use(const QUIC_TXPIM *txpim) { return txpim->in_use; }
