// DTLS 1.3 acknowledgements (RFC 9147 section 7): received records that
// need one are noted, ACK bodies list them, and a received ACK releases
// the acknowledged parts of the messages kept for retransmission.  A
// KeyUpdate of ours changes the write keys only once it and everything
// sent before it are acknowledged (section 8).
// The source name the errors raised here carry (one name for all the
// files of a part of the handshake).
#define KVRL_SOURCE_FILE "ssl/statem/statem_dtls"

#include "statem_dtls.h"

#include "../ssl_kex.h"

#include <kovrel/err.h>

#include "internal/err.h"
#include "internal/mem.h"

namespace kvrl::dtls {

bool note_ack(DTLS_CONN_STATE *d, uint64_t epoch, uint64_t seq) {
    if (d->ack_list_count >= kMaxAckList) {
        return true;  // the peer sends again; a later ACK covers it
    }
    for (const DTLS_RECNUM_ENTRY *r = d->ack_list_head; r != nullptr; r = r->next) {
        if (r->epoch == epoch && r->seq == seq) {
            return true;
        }
    }
    DTLS_RECNUM_ENTRY *r = dtls1_recnum_entry_new(epoch, seq, 0, 0);
    if (r == nullptr) {
        return false;
    }
    r->prev = d->ack_list_tail;
    if (d->ack_list_tail != nullptr) {
        d->ack_list_tail->next = r;
    } else {
        d->ack_list_head = r;
    }
    d->ack_list_tail = r;
    ++d->ack_list_count;
    return true;
}

bool apply_ack(DTLS_CONN_STATE *d, uint64_t epoch, uint64_t seq) {
    bool matched = false;
    DTLS_PQUEUE_ITER it = pqueue_head(&d->retransmit_queue);
    while (const DTLS_PQUEUE_ITEM *item = pqueue_iterator_next(&it)) {
        DTLS_SENT_MESSAGE *m = sent_of(item);
        DTLS_RECNUM_ENTRY *r = m->records;
        while (r != nullptr && !(r->epoch == epoch && r->seq == seq)) {
            r = r->next;
        }
        if (r == nullptr) {
            continue;
        }
        matched = true;
        if (m->acked != nullptr && size_t(r->frag_off) + r->frag_len <= m->msg_len) {
            bitmap_set(m->acked, r->frag_off, r->frag_len);
        }
        unlink_record(m, r);
        KVRL_FREE(r);
        const bool whole = m->acked == nullptr || bitmap_complete(m->acked, m->msg_len);
        if (whole || m->record_count == 0) {
            // Every byte acknowledged (or nothing left that could be):
            // the message is done with.
            dtls1_recnum_list_free(&m->records, &m->records_tail, &m->record_count);
            m->unacknowledged = 0;
            if (m->msg_type == MT_KEY_UPDATE && m->record_type == kvrl::record::kHandshake) {
                d->key_update_acked = 1;
            }
        }
    }
    return matched;
}

bool any_unacked(const DTLS_CONN_STATE *d) {
    DTLS_PQUEUE_ITER it = pqueue_head(&d->retransmit_queue);
    while (const DTLS_PQUEUE_ITEM *item = pqueue_iterator_next(&it)) {
        if (sent_of(item)->unacknowledged != 0) {
            return true;
        }
    }
    return false;
}

}  // namespace kvrl::dtls

namespace {

bool first_handshake(const SSL_CONNECTION *s) {
    return s->tls_state.own_finished_value_len == 0 || s->tls_state.peer_finished_value_len == 0;
}

uint64_t current_epoch(SSL_CONNECTION *s, int read) { return kvrl::dtls::current_epoch(s, read != 0); }

// Whether an earlier message than the KeyUpdate still waits.
bool earlier_unacked(const DTLS_CONN_STATE *d) {
    DTLS_PQUEUE_ITER it = pqueue_head(&d->retransmit_queue);
    while (const DTLS_PQUEUE_ITEM *item = pqueue_iterator_next(&it)) {
        const DTLS_SENT_MESSAGE *m = kvrl::dtls::sent_of(item);
        if (m->seq < d->key_update_seq && m->unacknowledged != 0) {
            return true;
        }
    }
    return false;
}

}  // namespace

int dtls_record_ack_pending(SSL_CONNECTION *s) {
    DTLS_CONN_STATE *d = kvrl::dtls::state_of(s);
    if (d == nullptr) {
        return 0;
    }
    // The record the fragment came in: the last handshake record read.
    return kvrl::dtls::note_ack(d, s->last_hs_epoch, s->last_hs_seq) ? 1 : 0;
}

STATEM_CONSTRUCT_RESULT dtls_construct_ack(SSL_CONNECTION *s, KVRL_PKT_WRITER *pkt) {
    DTLS_CONN_STATE *d = kvrl::dtls::state_of(s);
    kvrl::PacketWriterRef w(pkt);
    if (d == nullptr || !w.begin_prefixed(2)) {
        kvrl_statem_fatal_error(s, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR);
        return CONSTRUCT_ERROR;
    }
    const bool first = first_handshake(s);
    const uint64_t wepoch = current_epoch(s, 0);
    DTLS_RECNUM_ENTRY *r = d->ack_list_head;
    while (r != nullptr) {
        DTLS_RECNUM_ENTRY *next = r->next;
        // A record of an epoch we do not write yet is acknowledged once we
        // do: the peer could not read the ACK before.
        if (!(first && r->epoch > wepoch)) {
            if (!w.put_u64(r->epoch) || !w.put_u64(r->seq)) {
                kvrl_statem_fatal_error(s, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR);
                return CONSTRUCT_ERROR;
            }
            if (r->prev != nullptr) {
                r->prev->next = r->next;
            } else {
                d->ack_list_head = r->next;
            }
            if (r->next != nullptr) {
                r->next->prev = r->prev;
            } else {
                d->ack_list_tail = r->prev;
            }
            KVRL_FREE(r);
            --d->ack_list_count;
        }
        r = next;
    }
    if (!w.end_prefixed()) {
        kvrl_statem_fatal_error(s, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR);
        return CONSTRUCT_ERROR;
    }
    return CONSTRUCT_SUCCESS;
}

int dtls_finish_deferred_key_update(SSL_CONNECTION *s) {
    DTLS_CONN_STATE *d = s->dtls_state;
    if (d == nullptr || d->key_update_pending == 0 || d->key_update_acked == 0 || earlier_unacked(d)) {
        return 1;
    }
    d->key_update_pending = 0;
    d->key_update_acked = 0;
    return tls13_update_key(s, 1) != 0 ? 1 : 0;
}

int dtls_server_ack_interrupt_state(int state) {
    return state == HS_SR_CERT || state == HS_SR_COMP_CERT || state == HS_SR_CERT_VERIFY || state == HS_EARLY_DATA ? 1
                                                                                                                   : 0;
}

STATEM_MSG_RESULT dtls_process_ack(SSL_CONNECTION *s, KVRL_PKT_READER *pkt) {
    DTLS_CONN_STATE *d = kvrl::dtls::state_of(s);
    kvrl::PacketReader in(*pkt), list;
    if (d == nullptr || !in.whole_prefixed(2, list)) {
        kvrl_statem_fatal_error(s, AD_ILLEGAL_PARAMETER, SSL_R_LENGTH_TOO_LONG);
        return MSG_RESULT_ERROR;
    }
    const bool first = first_handshake(s);
    const uint64_t carried = s->last_hs_epoch;  // the ACK's own record
    const uint64_t rnow = current_epoch(s, 1);
    while (!list.empty()) {
        uint64_t epoch = 0;
        uint64_t seq = 0;
        if (!list.get_u64(epoch) || !list.get_u64(seq)) {
            kvrl_statem_fatal_error(s, AD_DECODE_ERROR, SSL_R_LENGTH_TOO_SHORT);
            return MSG_RESULT_ERROR;
        }
        if (first && epoch > carried) {
            continue;  // the peer cannot have read a record of that epoch
        }
        if (carried == 2 && rnow != 2 && epoch > 2) {
            continue;
        }
        kvrl::dtls::apply_ack(d, epoch, seq);
    }
    if (dtls_finish_deferred_key_update(s) == 0) {
        return MSG_RESULT_ERROR;
    }
    if (kvrl::dtls::any_unacked(d)) {
        return MSG_RESULT_CONTINUE_READING;
    }
    if (s->server != 0 && dtls_server_ack_interrupt_state(s->handshake_machine.ack_read_return_state) != 0) {
        dtls1_timer_reset_and_purge(s);
        return MSG_RESULT_CONTINUE_READING;
    }
    return MSG_RESULT_FINISHED_READING;
}

int dtls1_has_unacked_key_update(const SSL_CONNECTION *s) {
    const DTLS_CONN_STATE *d = s->dtls_state;
    if (d == nullptr) {
        return 0;
    }
    DTLS_PQUEUE_ITER it = pqueue_head(&d->retransmit_queue);
    while (const DTLS_PQUEUE_ITEM *item = pqueue_iterator_next(&it)) {
        const DTLS_SENT_MESSAGE *m = kvrl::dtls::sent_of(item);
        if (m->msg_type == MT_KEY_UPDATE && m->record_type == kvrl::record::kHandshake && m->unacknowledged != 0) {
            return 1;
        }
    }
    return 0;
}

int dtls13_own_keyupdate_waiting(const SSL_CONNECTION *s) {
    return s->dtls_state != nullptr && s->dtls_state->key_update_pending;
}

void dtls13_mark_keyupdate_waiting(SSL_CONNECTION *s) {
    DTLS_CONN_STATE *d = kvrl::dtls::state_of(s);
    if (d != nullptr) {
        d->key_update_pending = 1;
        d->key_update_seq = d->hs_write_seq;
        d->key_update_acked = 0;
    }
}

int dtls13_begin_handshake_epoch(SSL_CONNECTION *s) {
    // The server reads the client's flight under the handshake keys
    // (epoch 2); the record layer keeps the epoch-0 instance behind it for
    // a ClientHello sent again.
    const SSL_ENC_METHOD *enc = s->base.method->enc;
    if (enc->install_direction_keys == nullptr ||
        enc->install_direction_keys(s, kvrl::ssl::cs_handshake | kvrl::ssl::cs_server | kvrl::ssl::cs_read) == 0) {
        return 0;
    }
    return 1;
}
