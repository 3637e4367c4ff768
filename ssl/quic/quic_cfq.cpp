// The control-frame queue.
#include "quic_cfq.h"

#include "internal/mem.h"

namespace {

// Keeps control frames on three doubly linked lists, with each item's state naming the list that
// holds it. Queueing takes a record from the free list, or allocates one, and sorts it into the
// new list; sending moves it to the transmitted list, loss moves it back, and release returns the
// record to the free list and hands the bytes back through free_cb. The list helpers do not check
// membership, so state and list must change together.
struct List {
    QUIC_CFQ_ITEM *head, *tail;
};

}  // namespace

struct QUIC_CFQ {
    List new_list, tx_list, free_list;
};

namespace {

// x must be on l: when x has no neighbour on a side, l's head or tail is rewritten, whichever list
// x was really on.
void list_remove(List &l, QUIC_CFQ_ITEM *x) {
    if (x->prev != nullptr) {
        x->prev->next = x->next;
    } else {
        l.head = x->next;
    }
    if (x->next != nullptr) {
        x->next->prev = x->prev;
    } else {
        l.tail = x->prev;
    }
    x->prev = x->next = nullptr;
}

void list_append(List &l, QUIC_CFQ_ITEM *x) {
    x->next = nullptr;
    x->prev = l.tail;
    if (l.tail != nullptr) {
        l.tail->next = x;
    } else {
        l.head = x;
    }
    l.tail = x;
}

void list_insert_before(List &l, QUIC_CFQ_ITEM *at, QUIC_CFQ_ITEM *x) {
    // A null position means past the end; insert_sorted passes it for an empty list or an item
    // that sorts last.
    if (at == nullptr) {
        list_append(l, x);
        return;
    }
    x->next = at;
    x->prev = at->prev;
    if (at->prev != nullptr) {
        at->prev->next = x;
    } else {
        l.head = x;
    }
    at->prev = x;
}

// a sorts strictly before b on the new list.
bool sorts_before(const QUIC_CFQ_ITEM *a, const QUIC_CFQ_ITEM *b) {
    if (a->pn_space != b->pn_space) {
        return a->pn_space < b->pn_space;
    }
    return a->priority > b->priority;
}

// Before the first item that does not sort strictly before it, so the
// newest of equals comes first.
void insert_sorted(QUIC_CFQ *cfq, QUIC_CFQ_ITEM *x) {
    // With priorities 5, 3, 3 waiting in one space, a new item of priority 3 passes the 5, stops
    // at the first 3 and is linked before it.
    QUIC_CFQ_ITEM *at = cfq->new_list.head;
    while (at != nullptr && sorts_before(at, x)) {
        at = at->next;
    }
    list_insert_before(cfq->new_list, at, x);
}

List &list_of(QUIC_CFQ *cfq, const QUIC_CFQ_ITEM *x) {
    return x->state == QUIC_CFQ_STATE_NEW  ? cfq->new_list
           : x->state == QUIC_CFQ_STATE_TX ? cfq->tx_list
                                           : cfq->free_list;
}

void free_all(List &l) {
    QUIC_CFQ_ITEM *x = l.head;
    while (x != nullptr) {
        // The link is read first because the record is gone after KVRL_FREE.
        QUIC_CFQ_ITEM *n = x->next;
        if (x->free_cb != nullptr) {
            x->free_cb(x->encoded, x->encoded_len, x->free_cb_arg);
        }
        x->state = QUIC_CFQ_STATE_FREE;
        KVRL_FREE(x);
        x = n;
    }
}

}  // namespace

QUIC_CFQ *kvrl_quic_cfq_create(void) { return static_cast<QUIC_CFQ *>(KVRL_ZALLOC(sizeof(QUIC_CFQ))); }

void kvrl_quic_cfq_free(QUIC_CFQ *cfq) {
    if (cfq == nullptr) {
        return;
    }
    free_all(cfq->new_list);
    free_all(cfq->tx_list);
    free_all(cfq->free_list);
    KVRL_FREE(cfq);
}

QUIC_CFQ_ITEM *kvrl_quic_cfq_queue_frame(QUIC_CFQ *cfq, uint32_t priority, uint32_t pn_space, uint64_t frame_type,
                                         uint32_t flags, unsigned char *encoded, size_t encoded_len,
                                         QUIC_CFQ_FREE_CB free_cb, void *free_cb_arg) {
    // The length is stored in 32 bits, so a longer frame is refused rather than cut. On a null
    // return free_cb has not run and the bytes are still the caller's to free.
    if (cfq == nullptr || encoded_len > UINT32_MAX) {
        return nullptr;
    }
    QUIC_CFQ_ITEM *x = cfq->free_list.head;
    if (x != nullptr) {
        list_remove(cfq->free_list, x);
    } else {
        x = static_cast<QUIC_CFQ_ITEM *>(KVRL_ZALLOC(sizeof(QUIC_CFQ_ITEM)));
        if (x == nullptr) {
            return nullptr;
        }
    }
    // A reused record still holds its last frame's values, so they are replaced before
    // insert_sorted reads the space and priority.
    x->pkt_prev = x->pkt_next = nullptr;
    x->encoded = encoded;
    x->encoded_len = uint32_t(encoded_len);
    x->free_cb = free_cb;
    x->free_cb_arg = free_cb_arg;
    x->frame_type = frame_type;
    x->priority = priority;
    x->pn_space = pn_space;
    x->flags = flags;
    x->state = QUIC_CFQ_STATE_NEW;
    insert_sorted(cfq, x);
    return x;
}

void kvrl_quic_cfq_mark_tx(QUIC_CFQ *cfq, QUIC_CFQ_ITEM *item) {
    if (item->state != QUIC_CFQ_STATE_NEW) {
        return;
    }
    list_remove(cfq->new_list, item);
    list_append(cfq->tx_list, item);
    item->state = QUIC_CFQ_STATE_TX;
}

void kvrl_quic_cfq_mark_lost(QUIC_CFQ *cfq, QUIC_CFQ_ITEM *item, uint32_t priority) {
    if (kvrl_quic_cfq_release_if_unreliable(cfq, item)) {
        return;
    }
    switch (item->state) {
    case QUIC_CFQ_STATE_NEW:
        // An unchanged priority leaves the item in place; sorting it in again would move it ahead
        // of its equals.
        if (priority != QUIC_CFQ_PRIO_KEEP && priority != item->priority) {
            list_remove(cfq->new_list, item);
            item->priority = priority;
            insert_sorted(cfq, item);
        }
        break;
    case QUIC_CFQ_STATE_TX:
        // Set before insert_sorted, which compares it.
        if (priority != QUIC_CFQ_PRIO_KEEP) {
            item->priority = priority;
        }
        list_remove(cfq->tx_list, item);
        item->state = QUIC_CFQ_STATE_NEW;
        insert_sorted(cfq, item);
        break;
    default:
        break;
    }
}

void kvrl_quic_cfq_release(QUIC_CFQ *cfq, QUIC_CFQ_ITEM *item) {
    if (item->state != QUIC_CFQ_STATE_NEW && item->state != QUIC_CFQ_STATE_TX) {
        return;
    }
    list_remove(list_of(cfq, item), item);
    list_append(cfq->free_list, item);
    item->state = QUIC_CFQ_STATE_FREE;
    if (item->free_cb != nullptr) {
        item->free_cb(item->encoded, item->encoded_len, item->free_cb_arg);
    }
    // Cleared so that kvrl_quic_cfq_free, which also walks the free list, does not call it a
    // second time.
    item->encoded = nullptr;
    item->encoded_len = 0;
    item->free_cb = nullptr;
}

int kvrl_quic_cfq_release_if_unreliable(QUIC_CFQ *cfq, QUIC_CFQ_ITEM *item) {
    if ((item->flags & QUIC_CFQ_ITEM_FLAG_UNRELIABLE) == 0) {
        return 0;
    }
    kvrl_quic_cfq_release(cfq, item);
    return 1;
}

QUIC_CFQ_ITEM *kvrl_quic_cfq_get_priority_head(const QUIC_CFQ *cfq, uint32_t pn_space) {
    // Spaces share the list, so items of other spaces are stepped over; null means the space has
    // nothing waiting.
    QUIC_CFQ_ITEM *x = cfq->new_list.head;
    while (x != nullptr && x->pn_space != pn_space) {
        x = x->next;
    }
    return x;
}

QUIC_CFQ_ITEM *kvrl_quic_cfq_item_get_priority_next(const QUIC_CFQ_ITEM *item, uint32_t pn_space) {
    if (item == nullptr) {
        return nullptr;
    }
    // The link belongs to the list the item is on now, so a walk must fetch the next item before
    // kvrl_quic_cfq_mark_tx moves this one.
    QUIC_CFQ_ITEM *x = item->next;
    while (x != nullptr && x->pn_space != pn_space) {
        x = x->next;
    }
    return x;
}

uint64_t kvrl_quic_cfq_item_get_frame_type(const QUIC_CFQ_ITEM *item) { return item->frame_type; }
const unsigned char *kvrl_quic_cfq_item_get_encoded(const QUIC_CFQ_ITEM *item) { return item->encoded; }
size_t kvrl_quic_cfq_item_get_encoded_len(const QUIC_CFQ_ITEM *item) { return item->encoded_len; }
int kvrl_quic_cfq_item_get_state(const QUIC_CFQ_ITEM *item) { return item->state; }
uint32_t kvrl_quic_cfq_item_get_pn_space(const QUIC_CFQ_ITEM *item) { return item->pn_space; }
int kvrl_quic_cfq_item_is_unreliable(const QUIC_CFQ_ITEM *item) {
    return (item->flags & QUIC_CFQ_ITEM_FLAG_UNRELIABLE) != 0;
}
