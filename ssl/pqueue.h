// A small priority queue for DTLS: a singly linked list kept sorted by an
// 8-byte key compared as an unsigned big-endian number, with no duplicate
// keys.  It holds buffered records (by epoch and sequence number) and
// handshake messages (by message sequence).  The queue owns neither the
// items' data nor, once taken out, the items themselves.
#pragma once

#include <cstddef>
#include <cstdint>

struct DTLS_PQUEUE_ITEM {
    unsigned char priority[8];
    void *data;  // not owned
    DTLS_PQUEUE_ITEM *next;
};

struct DTLS_PQUEUE {
    DTLS_PQUEUE_ITEM *head;  // lowest key
    uint32_t count;
};

// An iteration: start at pqueue_head(), advance with pqueue_iterator_next.
using DTLS_PQUEUE_ITER = DTLS_PQUEUE_ITEM *;

DTLS_PQUEUE *pqueue_create();
// Frees the queue record only; items still linked are the caller's.
void pqueue_release(DTLS_PQUEUE *pq);
DTLS_PQUEUE_ITEM *pqueue_item_create(const unsigned char priority[8], void *data);
// The number is stored big-endian, so numeric and byte order agree.
DTLS_PQUEUE_ITEM *pqueue_item_create_u64(uint64_t priority, void *data);
void pqueue_item_free(DTLS_PQUEUE_ITEM *item);
// Inserts in key order: the item, or null (nothing changed, the caller
// still owns the item) when an item of the same key is queued.
DTLS_PQUEUE_ITEM *pqueue_insert_ordered(DTLS_PQUEUE *pq, DTLS_PQUEUE_ITEM *item);
// Unlinks and returns the first item, or null when empty.
DTLS_PQUEUE_ITEM *pqueue_take_first(DTLS_PQUEUE *pq);
DTLS_PQUEUE_ITEM *pqueue_head(const DTLS_PQUEUE *pq);
DTLS_PQUEUE_ITEM *pqueue_first(const DTLS_PQUEUE *pq);
// The item the iterator points at (then advanced past it), or null.
DTLS_PQUEUE_ITEM *pqueue_iterator_next(DTLS_PQUEUE_ITER *it);
DTLS_PQUEUE_ITEM *pqueue_find_bytes(const DTLS_PQUEUE *pq, const unsigned char priority[8]);
DTLS_PQUEUE_ITEM *pqueue_find_priority(const DTLS_PQUEUE *pq, uint64_t priority);
uint32_t pqueue_count(const DTLS_PQUEUE *pq);
