// The QUIC transmit record layer's record and its datagram entries.
// Only the layer itself and its tests read them.
#pragma once

#include "quic_record_tx.h"

#include "internal/mem.h"

#include <cstddef>
#include <cstdint>

// One datagram: its bytes follow the record in the same block.
struct QUIC_TXE {
    QUIC_TXE *next;
    size_t data_len;
    size_t alloc_len;
    BIO_ADDR peer;
    BIO_ADDR local;
    // The bytes start right behind the record, so an entry's block must be allocated as
    // sizeof(QUIC_TXE) plus its data capacity in one piece. Freeing the entry frees the data with
    // it.
    uint8_t *data() { return reinterpret_cast<uint8_t *>(this + 1); }
};
static_assert(sizeof(QUIC_TXE) % alignof(QUIC_TXE) == 0);

// First in, first out. The link sits inside the entry, so an entry can be in one list at a time;
// head and tail are both null when the list is empty.
struct TxeList {
    QUIC_TXE *head = nullptr;
    QUIC_TXE *tail = nullptr;
    size_t count = 0;

    void push(QUIC_TXE *e) {
        e->next = nullptr;
        if (tail != nullptr) {
            tail->next = e;
        } else {
            head = e;
        }
        tail = e;
        ++count;
    }
    QUIC_TXE *pop() {
        QUIC_TXE *e = head;
        if (e != nullptr) {
            head = e->next;
            // The tail must go with the last entry: otherwise the next push would link behind an
            // entry that has left the list, and head would stay null.
            if (head == nullptr) {
                tail = nullptr;
            }
            --count;
            e->next = nullptr;
        }
        return e;
    }
    // Each entry is unlinked before it is freed, so its next pointer is read while the memory is
    // still valid. There is no destructor: the owner has to call this.
    void free_all() {
        while (QUIC_TXE *e = pop()) {
            KVRL_FREE(e);
        }
    }
};

struct KVRL_QTX {
    KVRL_LIB_CTX *libctx;
    const char *propq;
    QUIC_ENC_LEVEL_SET el_set;
    BIO *bio;
    KVRL_QTX_GET_LOG_CB get_log_cb;
    void *get_log_cb_arg;
    size_t mdpl;
    size_t mtu_limit;
    TxeList free_entries;
    TxeList pending_entries;
    size_t pending_bytes;
    QUIC_TXE *open_entry;
    size_t open_packets;
    uint64_t datagram_counter;
    KVRL_QTX_MUTATE_CB mutate_cb;
    KVRL_QTX_FINISH_MUTATE_CB finish_mutate_cb;
    void *mutate_arg;
    KVRL_QUIC_MSG_CB msg_callback;
    void *msg_callback_arg;
    void *msg_callback_conn;
};
