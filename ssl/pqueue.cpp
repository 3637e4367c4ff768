// The DTLS priority queue: a sorted singly linked list (see pqueue.h).
// Queues are short (at most a few dozen records or messages), so a list
// walk is cheaper than any tree.
#include "pqueue.h"

#include "internal/mem.h"

#include <cstring>

namespace {

// Keys become eight big-endian bytes, so a single memcmp serves both ordering and lookup.
// Insertion walks to the first larger key and splices in front of it, which keeps the lowest key
// at the head for taking and iterating. The count changes together with the links, so code that
// relinks items by hand would leave it wrong.
void store_be64(unsigned char out[8], uint64_t v) {
    for (int i = 0; i < 8; ++i) {
        // The most significant byte goes first. In little-endian order memcmp would sort 256 (00
        // 01) before 1 (01 00).
        out[i] = static_cast<unsigned char>(v >> (56 - 8 * i));
    }
}

}  // namespace

// Zeroed memory is already a valid empty queue: null head, count 0.
DTLS_PQUEUE *pqueue_create() { return static_cast<DTLS_PQUEUE *>(KVRL_ZALLOC(sizeof(DTLS_PQUEUE))); }

void pqueue_release(DTLS_PQUEUE *pq) { KVRL_FREE(pq); }

DTLS_PQUEUE_ITEM *pqueue_item_create(const unsigned char priority[8], void *data) {
    auto *item = static_cast<DTLS_PQUEUE_ITEM *>(KVRL_MALLOC(sizeof(DTLS_PQUEUE_ITEM)));
    if (item == nullptr) {
        return nullptr;
    }
    std::memcpy(item->priority, priority, sizeof item->priority);
    item->data = data;
    item->next = nullptr;
    return item;
}

DTLS_PQUEUE_ITEM *pqueue_item_create_u64(uint64_t priority, void *data) {
    unsigned char p[8];
    store_be64(p, priority);
    return pqueue_item_create(p, data);
}

void pqueue_item_free(DTLS_PQUEUE_ITEM *item) { KVRL_FREE(item); }

DTLS_PQUEUE_ITEM *pqueue_insert_ordered(DTLS_PQUEUE *pq, DTLS_PQUEUE_ITEM *item) {
    if (pq == nullptr || item == nullptr) {
        return nullptr;
    }
    // link addresses the pointer to be rewritten, so inserting at the head needs no special case.
    // With keys 2 and 5 queued, key 4 stops at the next field of 2.
    DTLS_PQUEUE_ITEM **link = &pq->head;
    while (*link != nullptr) {
        const int c = std::memcmp((*link)->priority, item->priority, sizeof item->priority);
        if (c == 0) {
            return nullptr;
        }
        if (c > 0) {
            break;
        }
        link = &(*link)->next;
    }
    item->next = *link;
    *link = item;
    ++pq->count;
    return item;
}

DTLS_PQUEUE_ITEM *pqueue_take_first(DTLS_PQUEUE *pq) {
    if (pq == nullptr || pq->head == nullptr) {
        return nullptr;
    }
    DTLS_PQUEUE_ITEM *item = pq->head;
    pq->head = item->next;
    // Clearing next keeps a taken item from leading back into the queue.
    item->next = nullptr;
    --pq->count;
    return item;
}

DTLS_PQUEUE_ITEM *pqueue_head(const DTLS_PQUEUE *pq) { return pq != nullptr ? pq->head : nullptr; }

DTLS_PQUEUE_ITEM *pqueue_first(const DTLS_PQUEUE *pq) { return pqueue_head(pq); }

DTLS_PQUEUE_ITEM *pqueue_iterator_next(DTLS_PQUEUE_ITER *it) {
    if (it == nullptr || *it == nullptr) {
        return nullptr;
    }
    // The iterator moves on before the item is handed out, so the caller may relink or free the
    // item without losing its place.
    DTLS_PQUEUE_ITEM *item = *it;
    *it = item->next;
    return item;
}

DTLS_PQUEUE_ITEM *pqueue_find_bytes(const DTLS_PQUEUE *pq, const unsigned char priority[8]) {
    for (DTLS_PQUEUE_ITEM *item = pqueue_head(pq); item != nullptr; item = item->next) {
        if (std::memcmp(item->priority, priority, sizeof item->priority) == 0) {
            return item;
        }
    }
    return nullptr;
}

DTLS_PQUEUE_ITEM *pqueue_find_priority(const DTLS_PQUEUE *pq, uint64_t priority) {
    unsigned char p[8];
    store_be64(p, priority);
    return pqueue_find_bytes(pq, p);
}

uint32_t pqueue_count(const DTLS_PQUEUE *pq) { return pq != nullptr ? pq->count : 0; }
