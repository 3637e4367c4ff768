// Received-datagram entries and their free list.
#include "quic_demux.h"

#include "internal/mem.h"

struct QUIC_DEMUX {
    QUIC_URXE *free_head;
    size_t free_count;
    size_t outstanding;
    uint64_t next_datagram_id;
};

QUIC_DEMUX *kvrl_quic_demux_new(void) {
    QUIC_DEMUX *d = kvrl::create<QUIC_DEMUX>();
    if (d != nullptr) {
        *d = QUIC_DEMUX{};
    }
    return d;
}

void kvrl_quic_demux_free(QUIC_DEMUX *demux) {
    if (demux == nullptr) {
        return;
    }
    while (QUIC_URXE *e = demux->free_head) {
        demux->free_head = e->next;
        KVRL_FREE(e);
    }
    kvrl::destroy(demux);
}

QUIC_URXE *kvrl_quic_demux_get_urxe(QUIC_DEMUX *demux, size_t len) {
    if (demux == nullptr) {
        return nullptr;
    }
    QUIC_URXE **link = &demux->free_head;
    while (*link != nullptr && (*link)->alloc_len < len) {
        link = &(*link)->next;
    }
    QUIC_URXE *e = *link;
    if (e != nullptr) {
        *link = e->next;
        --demux->free_count;
    } else {
        e = static_cast<QUIC_URXE *>(KVRL_MALLOC(sizeof(QUIC_URXE) + len));
        if (e == nullptr) {
            return nullptr;
        }
        e->alloc_len = len;
    }
    const size_t alloc = e->alloc_len;
    *e = QUIC_URXE{};
    e->alloc_len = alloc;
    e->data_len = len;
    e->datagram_id = demux->next_datagram_id++;
    ++demux->outstanding;
    return e;
}

void kvrl_quic_demux_release_urxe(QUIC_DEMUX *demux, QUIC_URXE *e) {
    if (demux == nullptr || e == nullptr) {
        return;
    }
    e->next = demux->free_head;
    demux->free_head = e;
    ++demux->free_count;
    --demux->outstanding;
}

size_t kvrl_quic_demux_free_count(const QUIC_DEMUX *demux) { return demux != nullptr ? demux->free_count : 0; }
size_t kvrl_quic_demux_outstanding(const QUIC_DEMUX *demux) { return demux != nullptr ? demux->outstanding : 0; }
