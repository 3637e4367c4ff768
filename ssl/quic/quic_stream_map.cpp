// The stream map and the send and receive part state machines of RFC 9000
// section 3.
#include "quic_stream_map.h"

#include "quic_channel_local.h"

#include "internal/mem.h"

#include <cstddef>

namespace {

// Stands for a final size not known yet, and serves as the ceiling where has_sendable would
// overflow.
constexpr uint64_t kNone = ~uint64_t(0);

// The lists are circular, with the head as a node of its own. An empty list is a head that points
// to itself, so inserting and removing need no null checks on neighbours.
void list_init(QUIC_STREAM_LIST_NODE *head) { head->next = head->prev = head; }

// A null next marks a node that is in no list. Streams come from zeroed memory and so start out
// unlinked.
bool list_linked(const QUIC_STREAM_LIST_NODE *n) { return n->next != nullptr; }

// The node must not be in a list already, since its old neighbours would keep pointing to it.
void list_insert_tail(QUIC_STREAM_LIST_NODE *head, QUIC_STREAM_LIST_NODE *n) {
    n->prev = head->prev;
    n->next = head;
    head->prev->next = n;
    head->prev = n;
}

void list_remove(QUIC_STREAM_LIST_NODE *n) {
    if (!list_linked(n)) {
        return;
    }
    n->prev->next = n->next;
    n->next->prev = n->prev;
    // Clearing the links makes a second removal a no-op and lets list_linked tell the truth.
    n->next = n->prev = nullptr;
}

// The stream holding a list node (never called on a list head).
QUIC_STREAM *active_owner(QUIC_STREAM_LIST_NODE *n) {
    return reinterpret_cast<QUIC_STREAM *>(reinterpret_cast<char *>(n) - offsetof(QUIC_STREAM, active_node));
}
QUIC_STREAM *accept_owner(QUIC_STREAM_LIST_NODE *n) {
    return reinterpret_cast<QUIC_STREAM *>(reinterpret_cast<char *>(n) - offsetof(QUIC_STREAM, accept_node));
}
QUIC_STREAM *gc_owner(QUIC_STREAM_LIST_NODE *n) {
    return reinterpret_cast<QUIC_STREAM *>(reinterpret_cast<char *>(n) - offsetof(QUIC_STREAM, gc_node));
}

// The active stream after s in ring order (skipping the head), or null
// when s is the only one.
QUIC_STREAM *active_next(QUIC_STREAM_MAP *qsm, QUIC_STREAM *s) {
    // s must be in the active ring, because an unlinked node has no next to follow. With A and B
    // active, B is followed by the head and then by A; with A alone the step past the head comes
    // back to A, and the result is null.
    QUIC_STREAM_LIST_NODE *n = s->active_node.next;
    if (n == &qsm->active_list) {
        n = n->next;
    }
    if (n == &s->active_node || n == &qsm->active_list) {
        return nullptr;
    }
    return active_owner(n);
}

// Two ids that differ only above bit 31 share a hash; stream_cmp tells them apart by the full id.
uint32_t stream_hash(const void *item) { return uint32_t(static_cast<const QUIC_STREAM *>(item)->id); }

int stream_cmp(const void *a, const void *b) {
    const uint64_t x = static_cast<const QUIC_STREAM *>(a)->id;
    const uint64_t y = static_cast<const QUIC_STREAM *>(b)->id;
    return x < y ? -1 : x > y ? 1 : 0;
}

void release_cb(void *item, void *arg) {
    kvrl_quic_stream_map_release(static_cast<QUIC_STREAM_MAP *>(arg), static_cast<QUIC_STREAM *>(item));
}

// Carries the caller's function and argument through the table walk, whose callback has room for a
// single argument.
struct VisitArg {
    void (*fn)(QUIC_STREAM *, void *);
    void *arg;
};

void visit_cb(void *item, void *arg) {
    const auto *v = static_cast<VisitArg *>(arg);
    v->fn(static_cast<QUIC_STREAM *>(item), v->arg);
}

QUIC_RXFC *count_rxfc(QUIC_STREAM_MAP *qsm, const QUIC_STREAM *s) {
    return kvrl_quic_stream_is_uni(s) ? qsm->max_streams_uni_rxfc : qsm->max_streams_bidi_rxfc;
}

void set_active(QUIC_STREAM_MAP *qsm, QUIC_STREAM *s, bool active) {
    // Only a real change touches the ring, so a stream is never linked twice and keeps its turn
    // when it is activated again.
    if (active == (s->active != 0)) {
        return;
    }
    if (active) {
        // At the tail: after every active stream, just before the oldest.
        list_insert_tail(&qsm->active_list, &s->active_node);
        // rr_cur is null exactly while no stream is active, so the first one to become active is
        // also where the next walk starts.
        if (qsm->rr_cur == nullptr) {
            qsm->rr_cur = s;
        }
        s->active = 1;
    } else {
        if (qsm->rr_cur == s) {
            // The successor has to be found while s is still linked. If s was the only active
            // stream, this leaves rr_cur null.
            qsm->rr_cur = active_next(qsm, s);
        }
        list_remove(&s->active_node);
        s->active = 0;
    }
}

// Takes a stream out of the shutdown flush once. The mark is cleared before counting down, so
// further calls for the same stream change nothing, and the stream that brings the count to 0
// starts the channel's close.
void end_shutdown_flush(QUIC_STREAM_MAP *qsm, QUIC_STREAM *s) {
    if (s->shutdown_flush == 0) {
        return;
    }
    s->shutdown_flush = 0;
    if (--qsm->num_shutdown_flush == 0) {
        kvrl_quic_channel_start_close_from_cause(qsm->channel);
    }
}

// A missing send buffer counts as acknowledged, since nothing is left that could be sent again.
bool sent_all_acked(const QUIC_STREAM *s) { return s->sstream == nullptr || kvrl_quic_sstream_all_acked(s->sstream); }

void free_sstream(QUIC_STREAM *s) {
    kvrl_quic_sstream_destroy(s->sstream);
    s->sstream = nullptr;
}

void free_rstream(QUIC_STREAM *s) {
    kvrl_quic_rstream_destroy(s->rstream);
    s->rstream = nullptr;
}

bool allowed_by_limit(QUIC_STREAM_MAP *qsm, const QUIC_STREAM *s) {
    // The peer's limit governs the streams opened on this side; those the peer opened are not held
    // back here.
    if (!kvrl_quic_stream_is_local(s)) {
        return true;
    }
    // The low two bits of an id are its type, and the rest numbers the streams of that type: id 8
    // has ordinal 2, is the third of its type, and needs a limit of at least 3.
    return kvrl_quic_stream_map_within_limit(qsm, s->id >> 2, kvrl_quic_stream_is_uni(s)) != 0;
}

// A deleted stream can go once neither part needs it any more. A send part in RESET_SENT keeps it,
// because the reset is not acknowledged and may have to be repeated. A receive part still
// expecting data keeps it until the peer has acknowledged STOP_SENDING.
bool can_collect(const QUIC_STREAM *s) {
    if (s->deleted == 0) {
        return false;
    }
    const bool recv_done = s->recv_state == QUIC_RSTREAM_STATE_NONE || s->recv_state == QUIC_RSTREAM_STATE_DATA_RECVD ||
                           s->recv_state == QUIC_RSTREAM_STATE_DATA_READ ||
                           s->recv_state == QUIC_RSTREAM_STATE_RESET_RECVD ||
                           s->recv_state == QUIC_RSTREAM_STATE_RESET_READ || s->acked_stop_sending != 0;
    const bool send_done = s->send_state == QUIC_SSTREAM_STATE_NONE || s->send_state == QUIC_SSTREAM_STATE_DATA_RECVD ||
                           s->send_state == QUIC_SSTREAM_STATE_RESET_RECVD;
    return recv_done && send_done;
}

// Whether the send part has a frame the peer's credit lets through.
bool has_sendable(QUIC_STREAM *s) {
    if (s->peer_stop_sending != 0 || s->sstream == nullptr) {
        return false;
    }
    if (s->send_state != QUIC_SSTREAM_STATE_READY && s->send_state != QUIC_SSTREAM_STATE_SEND &&
        s->send_state != QUIC_SSTREAM_STATE_DATA_SENT) {
        return false;
    }
    QUIC_FRAME_STREAM hdr{};
    KVRL_QTX_IOVEC iov[2];
    size_t num_iov = 2;
    if (!kvrl_quic_sstream_next_frame(s->sstream, 0, &hdr, iov, &num_iov)) {
        return false;
    }
    // A FIN without data uses no flow-control credit, so it may go out even when the credit is
    // spent.
    if (hdr.is_fin != 0 && hdr.length == 0) {
        return true;
    }
    const uint64_t credit = kvrl_quic_txfc_credit(&s->txfc, 0);
    const uint64_t consumed = kvrl_quic_txfc_consumed(&s->txfc);
    // The sum is the highest offset the peer allows. With 1000 bytes consumed and no credit left
    // the limit is 1000: lost data at offset 400 may go again, while new data at 1000 has to wait.
    const uint64_t limit = consumed > kNone - credit ? kNone : consumed + credit;
    return hdr.offset < limit;
}

// A stream is worth visiting when it has a credit update, a STOP_SENDING or reset frame, or
// sendable data. Credit matters only in RECV, since after that the final size is known or the part
// is over.
bool wants_activity(QUIC_STREAM *s) {
    if (s->recv_state == QUIC_RSTREAM_STATE_RECV &&
        (s->want_max_stream_data != 0 || kvrl_quic_rxfc_limit_changed(&s->rxfc, 0) != 0)) {
        return true;
    }
    if (s->want_stop_sending != 0 || s->want_reset_stream != 0) {
        return true;
    }
    return has_sendable(s);
}

}  // namespace

int kvrl_quic_stream_map_setup(QUIC_STREAM_MAP *qsm, QUIC_STREAM_LIMIT_FN get_stream_limit, void *limit_arg,
                               QUIC_RXFC *max_streams_bidi_rxfc, QUIC_RXFC *max_streams_uni_rxfc,
                               QUIC_CHANNEL *channel) {
    *qsm = QUIC_STREAM_MAP{};
    qsm->streams = KOVREL_lhash_create(stream_hash, stream_cmp);
    // A null table after this failure makes a later cleanup return at once.
    if (qsm->streams == nullptr) {
        return 0;
    }
    qsm->channel = channel;
    list_init(&qsm->active_list);
    list_init(&qsm->accept_list);
    list_init(&qsm->gc_list);
    // By default the starting stream moves on with every advancing walk.
    qsm->rr_stepping = 1;
    qsm->get_stream_limit = get_stream_limit;
    qsm->get_stream_limit_arg = limit_arg;
    qsm->max_streams_bidi_rxfc = max_streams_bidi_rxfc;
    qsm->max_streams_uni_rxfc = max_streams_uni_rxfc;
    return 1;
}

void kvrl_quic_stream_map_cleanup(QUIC_STREAM_MAP *qsm) {
    if (qsm == nullptr || qsm->streams == nullptr) {
        return;
    }
    // No shrinking while the table is walked and emptied.
    KOVREL_lhash_set_down_load(qsm->streams, 0);
    KOVREL_lhash_for_each_arg(qsm->streams, release_cb, qsm);
    KOVREL_lhash_release(qsm->streams);
    // Marks the map as cleaned up, so a second call does nothing.
    qsm->streams = nullptr;
}

// Returns null for an id already in the map as well as for lack of memory. The map owns the new
// stream, which is neither active nor queued for accepting; the caller sees to that, and
// kvrl_quic_stream_map_release frees it.
QUIC_STREAM *kvrl_quic_stream_create(QUIC_STREAM_MAP *qsm, uint64_t stream_id, int type) {
    if (kvrl_quic_stream_map_find(qsm, stream_id) != nullptr) {
        return nullptr;
    }
    auto *s = static_cast<QUIC_STREAM *>(KVRL_ZALLOC(sizeof(QUIC_STREAM)));
    if (s == nullptr) {
        return nullptr;
    }
    s->id = stream_id;
    s->type = uint32_t(type) & 3;
    s->as_server = kvrl_quic_channel_is_server(qsm->channel) != 0 ? 1 : 0;
    s->send_final_size = kNone;
    const bool uni = kvrl_quic_stream_is_uni(s) != 0;
    // A one-way stream has just one part: the opener's side sends and never receives, the other
    // side receives and never sends. The missing part is NONE, which can_collect treats as
    // finished.
    if (kvrl_quic_stream_is_local(s)) {
        s->send_state = QUIC_SSTREAM_STATE_READY;
        s->recv_state = uni ? QUIC_RSTREAM_STATE_NONE : QUIC_RSTREAM_STATE_RECV;
    } else {
        s->send_state = uni ? QUIC_SSTREAM_STATE_NONE : QUIC_SSTREAM_STATE_READY;
        s->recv_state = QUIC_RSTREAM_STATE_RECV;
    }
    (void)KOVREL_lhash_put(qsm->streams, s);
    if (KOVREL_lhash_error(qsm->streams) != 0) {
        KVRL_FREE(s);
        return nullptr;
    }
    return s;
}

QUIC_STREAM *kvrl_quic_stream_map_find(QUIC_STREAM_MAP *qsm, uint64_t stream_id) {
    // A whole stream object serves as the key, though the hash and the comparison read nothing but
    // its id.
    QUIC_STREAM key{};
    key.id = stream_id;
    return static_cast<QUIC_STREAM *>(KOVREL_lhash_find(qsm->streams, &key));
}

void kvrl_quic_stream_map_visit(QUIC_STREAM_MAP *qsm, void (*visit_cb_fn)(QUIC_STREAM *s, void *arg), void *arg) {
    VisitArg v{visit_cb_fn, arg};
    KOVREL_lhash_for_each_arg(qsm->streams, visit_cb, &v);
}

// Takes the stream out of every list and the table before freeing it. No credit is returned to the
// peer here; that is done by kvrl_quic_stream_map_remove_accept or
// kvrl_quic_stream_map_credit_stream.
void kvrl_quic_stream_map_release(QUIC_STREAM_MAP *qsm, QUIC_STREAM *s) {
    if (s == nullptr) {
        return;
    }
    // Through set_active, so that the round-robin start never points at a
    // freed stream.
    set_active(qsm, s, false);
    if (list_linked(&s->accept_node)) {
        // A stream freed while queued leaves the counts true.
        list_remove(&s->accept_node);
        if (kvrl_quic_stream_is_uni(s)) {
            --qsm->num_accept_uni;
        } else {
            --qsm->num_accept_bidi;
        }
    }
    list_remove(&s->gc_node);
    free_sstream(s);
    free_rstream(s);
    (void)KOVREL_lhash_remove(qsm->streams, s);
    KVRL_FREE(s);
}

void kvrl_quic_stream_map_gc(QUIC_STREAM_MAP *qsm) {
    // Each release unlinks the first node, so the loop ends when the head points to itself again.
    while (qsm->gc_list.next != &qsm->gc_list) {
        kvrl_quic_stream_map_release(qsm, gc_owner(qsm->gc_list.next));
    }
}

int kvrl_quic_stream_map_within_limit(QUIC_STREAM_MAP *qsm, uint64_t stream_ordinal, int is_uni) {
    if (qsm->get_stream_limit == nullptr) {
        return 1;
    }
    // The ordinal counts from 0 and the limit is a number of streams, so a limit of 3 admits
    // ordinals 0, 1 and 2.
    return stream_ordinal < qsm->get_stream_limit(is_uni, qsm->get_stream_limit_arg) ? 1 : 0;
}

// Call this after any change that may give a stream something to send, finish it or delete it. The
// steps build on each other: a finished send part can make the stream collectable, and a
// collectable stream must not be active.
void kvrl_quic_stream_map_update_state(QUIC_STREAM_MAP *qsm, QUIC_STREAM *s) {
    const bool allowed = allowed_by_limit(qsm, s);

    if (s->send_state == QUIC_SSTREAM_STATE_DATA_SENT && sent_all_acked(s)) {
        (void)kvrl_quic_stream_map_notify_all_acked(qsm, s);
    } else if (s->shutdown_flush != 0 && s->send_state == QUIC_SSTREAM_STATE_SEND && sent_all_acked(s)) {
        // A stream whose end was never set stays in SEND, so its part of the flush is over as soon
        // as all its bytes are acknowledged.
        end_shutdown_flush(qsm, s);
    }

    // The flag is never taken back here and keeps the stream from being queued a second time.
    // Freeing waits for kvrl_quic_stream_map_gc, so the caller can still use s after this call.
    if (s->ready_for_gc == 0 && can_collect(s)) {
        s->ready_for_gc = 1;
        list_insert_tail(&qsm->gc_list, &s->gc_node);
    }

    const bool was_active = s->active != 0;
    set_active(qsm, s, allowed && s->ready_for_gc == 0 && wants_activity(s));
    if (!was_active && s->active != 0) {
        // Work the channel's last tick did not see when this runs outside
        // one (a blocking write appending after the tick that brought the
        // credit): without this the channel would sleep to that tick's
        // deadline, as late as the idle timeout, with data ready to send.
        kvrl_quic_channel_on_stream_active(qsm->channel);
    }
}

// The stream must not be queued already, or its node would be linked twice and its direction
// counted twice.
void kvrl_quic_stream_map_push_accept(QUIC_STREAM_MAP *qsm, QUIC_STREAM *s) {
    list_insert_tail(&qsm->accept_list, &s->accept_node);
    if (kvrl_quic_stream_is_uni(s)) {
        ++qsm->num_accept_uni;
    } else {
        ++qsm->num_accept_bidi;
    }
}

// Shows the stream that has waited longest and leaves it queued;
// kvrl_quic_stream_map_remove_accept takes it out.
QUIC_STREAM *kvrl_quic_stream_map_peek_accept(QUIC_STREAM_MAP *qsm) {
    if (qsm->accept_list.next == &qsm->accept_list) {
        return nullptr;
    }
    return accept_owner(qsm->accept_list.next);
}

QUIC_STREAM *kvrl_quic_stream_map_find_accept(QUIC_STREAM_MAP *qsm, int is_uni) {
    // The count answers for an empty direction without a walk over the streams of the other one.
    if ((is_uni ? qsm->num_accept_uni : qsm->num_accept_bidi) == 0) {
        return nullptr;
    }
    for (QUIC_STREAM_LIST_NODE *n = qsm->accept_list.next; n != &qsm->accept_list; n = n->next) {
        QUIC_STREAM *s = accept_owner(n);
        if ((kvrl_quic_stream_is_uni(s) != 0) == (is_uni != 0)) {
            return s;
        }
    }
    return nullptr;
}

void kvrl_quic_stream_map_credit_stream(QUIC_STREAM_MAP *qsm, QUIC_STREAM *s, KVRL_TIME_VALUE rtt) {
    // The number of streams is flow-controlled like bytes: retiring one unit lets the peer open
    // one more stream of this direction in time.
    QUIC_RXFC *rxfc = count_rxfc(qsm, s);
    if (rxfc != nullptr) {
        (void)kvrl_quic_rxfc_retire(rxfc, 1, rtt);
    }
}

void kvrl_quic_stream_map_remove_accept(QUIC_STREAM_MAP *qsm, QUIC_STREAM *s, KVRL_TIME_VALUE rtt) {
    // A stream not (or no longer) queued: counting it out would wrap its
    // direction's count and give the peer a stream of credit twice.
    if (!list_linked(&s->accept_node)) {
        return;
    }
    list_remove(&s->accept_node);
    if (kvrl_quic_stream_is_uni(s)) {
        --qsm->num_accept_uni;
    } else {
        --qsm->num_accept_bidi;
    }
    kvrl_quic_stream_map_credit_stream(qsm, s, rtt);
}

uint32_t kvrl_quic_stream_map_accept_count(const QUIC_STREAM_MAP *qsm, int is_uni) {
    return is_uni ? qsm->num_accept_uni : qsm->num_accept_bidi;
}

uint32_t kvrl_quic_stream_map_total_accept_count(const QUIC_STREAM_MAP *qsm) {
    return qsm->num_accept_uni + qsm->num_accept_bidi;
}

void kvrl_quic_stream_map_set_rr_stepping(QUIC_STREAM_MAP *qsm, uint32_t stepping) {
    qsm->rr_stepping = stepping;
    // Starts the new stepping with a full count for the current stream.
    qsm->rr_counter = 0;
}

void kvrl_quic_stream_iter_init(QUIC_STREAM_ITER *it, QUIC_STREAM_MAP *qsm, int advance) {
    it->qsm = qsm;
    it->first = it->stream = qsm->rr_cur;
    // With stepping 2 and streams A and B, successive advancing walks start at A, A, B, B. This
    // walk still begins at the old rr_cur, as it was stored before the move. With one active
    // stream there is no successor, and rr_cur stays.
    if (advance && qsm->rr_cur != nullptr && ++qsm->rr_counter >= qsm->rr_stepping) {
        qsm->rr_counter = 0;
        QUIC_STREAM *next = active_next(qsm, qsm->rr_cur);
        if (next != nullptr) {
            qsm->rr_cur = next;
        }
    }
}

void kvrl_quic_stream_iter_next(QUIC_STREAM_ITER *it) {
    if (it->stream == nullptr) {
        return;
    }
    QUIC_STREAM *next = active_next(it->qsm, it->stream);
    // The walk ends on coming back to its first stream. Both that stream and the current one have
    // to stay active meanwhile: the current one's links lead onward, and the first marks the end.
    it->stream = next == it->first ? nullptr : next;
}

// Counts the streams that still have unacknowledged data; each later leaves through
// end_shutdown_flush. If none qualifies, nothing starts the close from here, so the caller has to
// ask kvrl_quic_stream_map_shutdown_flushed.
void kvrl_quic_stream_map_begin_shutdown_flush(QUIC_STREAM_MAP *qsm) {
    qsm->num_shutdown_flush = 0;
    kvrl_quic_stream_map_visit(
        qsm,
        [](QUIC_STREAM *s, void *arg) {
            auto *m = static_cast<QUIC_STREAM_MAP *>(arg);
            if ((s->send_state == QUIC_SSTREAM_STATE_SEND || s->send_state == QUIC_SSTREAM_STATE_DATA_SENT) &&
                !sent_all_acked(s)) {
                s->shutdown_flush = 1;
                ++m->num_shutdown_flush;
            } else {
                // Left from an earlier flush, the mark would take a count
                // this flush never gave it.
                s->shutdown_flush = 0;
            }
        },
        qsm);
}

int kvrl_quic_stream_map_shutdown_flushed(const QUIC_STREAM_MAP *qsm) { return qsm->num_shutdown_flush == 0; }

int kvrl_quic_stream_map_use_send_part(QUIC_STREAM_MAP *, QUIC_STREAM *s) {
    if (s->send_state == QUIC_SSTREAM_STATE_NONE) {
        return 0;
    }
    // The first use moves READY to SEND; in later states the call succeeds without changing
    // anything.
    if (s->send_state == QUIC_SSTREAM_STATE_READY) {
        s->send_state = QUIC_SSTREAM_STATE_SEND;
    }
    return 1;
}

int kvrl_quic_stream_map_notify_all_sent(QUIC_STREAM_MAP *, QUIC_STREAM *s) {
    uint64_t final_size = 0;
    // Sending can only be complete once the end of the stream is set, so a stream without a final
    // size stays in SEND.
    if (s->send_state != QUIC_SSTREAM_STATE_SEND || s->sstream == nullptr ||
        !quic_sstream_final_size(s->sstream, &final_size)) {
        return 0;
    }
    // Kept in the stream itself, because the send buffer that knows the size is freed when
    // everything is acknowledged.
    s->send_final_size = final_size;
    s->send_state = QUIC_SSTREAM_STATE_DATA_SENT;
    return 1;
}

int kvrl_quic_stream_map_notify_all_acked(QUIC_STREAM_MAP *qsm, QUIC_STREAM *s) {
    if (s->send_state != QUIC_SSTREAM_STATE_DATA_SENT) {
        return 0;
    }
    uint64_t final_size = 0;
    s->send_state = QUIC_SSTREAM_STATE_DATA_RECVD;
    // The buffer is asked for its final size before it is freed on the next line.
    s->send_finished = s->sstream != nullptr && quic_sstream_final_size(s->sstream, &final_size) ? 1 : 0;
    free_sstream(s);
    end_shutdown_flush(qsm, s);
    return 1;
}

int kvrl_quic_stream_map_reset_send(QUIC_STREAM_MAP *qsm, QUIC_STREAM *s, uint64_t aec) {
    switch (s->send_state) {
    case QUIC_SSTREAM_STATE_READY:
    case QUIC_SSTREAM_STATE_SEND:
        // RFC 9000 section 4.5: the final size of a reset stream is what
        // was sent, which is the stream credit consumed.
        s->send_state = QUIC_SSTREAM_STATE_SEND;
        // If 5000 bytes were written but only 3000 consumed credit, the final size is 3000; the
        // rest never left.
        s->send_final_size = kvrl_quic_txfc_consumed(&s->txfc);
        break;
    case QUIC_SSTREAM_STATE_DATA_SENT:
        // The final size was already fixed by kvrl_quic_stream_map_notify_all_sent and must not
        // change.
        break;
    case QUIC_SSTREAM_STATE_RESET_SENT:
    case QUIC_SSTREAM_STATE_RESET_RECVD:
        // A repeated reset succeeds, but the first error code stands.
        return 1;
    default:
        return 0;
    }
    s->reset_stream_aec = aec;
    s->want_reset_stream = 1;
    s->send_state = QUIC_SSTREAM_STATE_RESET_SENT;
    // After a reset no stream data is sent again, so the buffer goes at once. That also ends the
    // stream's part in a shutdown flush, which would otherwise wait for acknowledgements that no
    // longer matter.
    free_sstream(s);
    end_shutdown_flush(qsm, s);
    kvrl_quic_stream_map_update_state(qsm, s);
    return 1;
}

int kvrl_quic_stream_map_notify_reset_acked(QUIC_STREAM_MAP *, QUIC_STREAM *s) {
    if (s->send_state == QUIC_SSTREAM_STATE_RESET_SENT) {
        s->send_state = QUIC_SSTREAM_STATE_RESET_RECVD;
        return 1;
    }
    // A repeated acknowledgement is accepted, while one for a stream that was never reset gives 0.
    return s->send_state == QUIC_SSTREAM_STATE_RESET_RECVD ? 1 : 0;
}

int kvrl_quic_stream_map_notify_size_known(QUIC_STREAM_MAP *, QUIC_STREAM *s) {
    if (s->recv_state != QUIC_RSTREAM_STATE_RECV) {
        return 0;
    }
    s->recv_state = QUIC_RSTREAM_STATE_SIZE_KNOWN;
    return 1;
}

int kvrl_quic_stream_map_notify_all_received(QUIC_STREAM_MAP *, QUIC_STREAM *s) {
    if (s->recv_state != QUIC_RSTREAM_STATE_SIZE_KNOWN) {
        return 0;
    }
    s->recv_state = QUIC_RSTREAM_STATE_DATA_RECVD;
    // With all data here there is nothing left to stop, so a request not yet sent is dropped.
    s->want_stop_sending = 0;
    return 1;
}

int kvrl_quic_stream_map_notify_all_read(QUIC_STREAM_MAP *, QUIC_STREAM *s) {
    if (s->recv_state != QUIC_RSTREAM_STATE_DATA_RECVD) {
        return 0;
    }
    s->recv_state = QUIC_RSTREAM_STATE_DATA_READ;
    // The receive buffer is kept until the application has read everything, not merely until all
    // of it has arrived.
    free_rstream(s);
    return 1;
}

int kvrl_quic_stream_map_notify_reset_received(QUIC_STREAM_MAP *qsm, QUIC_STREAM *s, uint64_t aec,
                                               uint64_t final_size) {
    uint64_t known = 0;
    switch (s->recv_state) {
    case QUIC_RSTREAM_STATE_SIZE_KNOWN:
    case QUIC_RSTREAM_STATE_DATA_RECVD:
        // A reset may not contradict a final size learned earlier: after an end at 1000, a reset
        // naming 900 gives 0 and leaves the stream unchanged.
        if (kvrl_quic_rxfc_final_size(&s->rxfc, &known) && known != final_size) {
            return 0;
        }
        break;
    case QUIC_RSTREAM_STATE_RECV:
        break;
    case QUIC_RSTREAM_STATE_DATA_READ:
    case QUIC_RSTREAM_STATE_RESET_RECVD:
    case QUIC_RSTREAM_STATE_RESET_READ:
        // The outcome is settled by now, so a late or repeated reset is accepted without effect
        // and the first error code stays.
        return 1;
    default:
        return 0;
    }
    s->peer_reset_stream_aec = aec;
    s->recv_state = QUIC_RSTREAM_STATE_RESET_RECVD;
    s->want_stop_sending = 0;
    // Data received but not yet read is dropped with the buffer.
    free_rstream(s);
    kvrl_quic_stream_map_update_state(qsm, s);
    return 1;
}

int kvrl_quic_stream_map_notify_reset_read(QUIC_STREAM_MAP *, QUIC_STREAM *s) {
    if (s->recv_state != QUIC_RSTREAM_STATE_RESET_RECVD) {
        return 0;
    }
    s->recv_state = QUIC_RSTREAM_STATE_RESET_READ;
    return 1;
}

namespace {

// Asking the peer to stop makes sense only while data may still be missing; once all of it or a
// reset has arrived, the request has no purpose.
bool recv_can_stop(const QUIC_STREAM *s) {
    return s->recv_state == QUIC_RSTREAM_STATE_RECV || s->recv_state == QUIC_RSTREAM_STATE_SIZE_KNOWN;
}

}  // namespace

int kvrl_quic_stream_map_stop_sending(QUIC_STREAM_MAP *qsm, QUIC_STREAM *s, uint64_t aec) {
    // The request is made once per stream. A second call gives 0 and leaves the first error code
    // in place.
    if (s->stop_sending != 0 || !recv_can_stop(s)) {
        return 0;
    }
    s->stop_sending_aec = aec;
    s->stop_sending = 1;
    if (s->want_stop_sending == 0) {
        s->want_stop_sending = 1;
        // The update makes the stream active if the limits allow, so that the next walk finds the
        // frame to send.
        kvrl_quic_stream_map_update_state(qsm, s);
    }
    return 1;
}

int kvrl_quic_stream_map_resend_stop_sending(QUIC_STREAM_MAP *qsm, QUIC_STREAM *s) {
    if (s->stop_sending == 0) {
        return 0;
    }
    // Meant for a lost frame. If one is already due, or the receive part has finished in the
    // meantime, there is nothing to repeat, and that counts as success.
    if (s->want_stop_sending != 0 || !recv_can_stop(s)) {
        return 1;
    }
    s->want_stop_sending = 1;
    kvrl_quic_stream_map_update_state(qsm, s);
    return 1;
}
