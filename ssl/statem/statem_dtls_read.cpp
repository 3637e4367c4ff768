// DTLS handshake messages on the receiving side: fragments read from the
// record layer are reassembled with a bitmap, messages that arrive early
// wait in a queue (at most ten ahead), old and duplicate ones are dropped,
// an early ChangeCipherSpec is held back until the state machine expects
// it (RFC 6347 section 4.2.3), and DTLS 1.3 ACK records pass through as
// pseudo messages (RFC 9147 section 7).
// The source name the errors raised here carry (one name for all the
// files of a part of the handshake).
#define KVRL_SOURCE_FILE "ssl/statem/statem_dtls"

#include "statem_dtls.h"

#include "../ssl_session.h"

#include <kovrel/buffer.h>
#include <kovrel/err.h>

#include "internal/bridge.h"
#include "internal/buffer.h"
#include "internal/err.h"
#include "internal/mem.h"

#include <cstring>

namespace kvrl::dtls {

namespace {

DTLS_RECEIVED_MESSAGE *find_received(const DTLS_CONN_STATE *d, uint16_t seq) {
    const DTLS_PQUEUE_ITEM *item = pqueue_find_priority(&d->received_queue, seq);
    return item != nullptr ? received_of(item) : nullptr;
}

// Inserts by sequence; false when the sequence is queued already or the
// queue item cannot be made.
bool insert_received(DTLS_CONN_STATE *d, DTLS_RECEIVED_MESSAGE *m) {
    DTLS_PQUEUE_ITEM *item = pqueue_item_create_u64(m->seq, m);
    if (item == nullptr || pqueue_insert_ordered(&d->received_queue, item) == nullptr) {
        pqueue_item_free(item);
        return false;
    }
    return true;
}

// Takes the first queued message (its item freed).
DTLS_RECEIVED_MESSAGE *take_first(DTLS_CONN_STATE *d) {
    DTLS_PQUEUE_ITEM *item = pqueue_take_first(&d->received_queue);
    DTLS_RECEIVED_MESSAGE *m = received_of(item);
    pqueue_item_free(item);
    return m;
}

DTLS_RECEIVED_MESSAGE *new_received(const FragmentHeader &h, bool with_bitmap) {
    const size_t bitmap = with_bitmap ? bitmap_size(h.msg_len) : 0;
    auto *m = static_cast<DTLS_RECEIVED_MESSAGE *>(KVRL_ZALLOC(sizeof(DTLS_RECEIVED_MESSAGE) + h.msg_len + bitmap));
    if (m == nullptr) {
        return nullptr;
    }
    m->type = h.type;
    m->msg_len = h.msg_len;
    m->seq = h.seq;
    m->frag_off = 0;
    m->frag_len = h.msg_len;
    m->body = reinterpret_cast<unsigned char *>(m + 1);
    m->bitmap = with_bitmap ? m->body + h.msg_len : nullptr;
    return m;
}

bool within(const FragmentHeader &h) { return size_t(h.frag_off) + h.frag_len <= h.msg_len; }

AckNote note_for(const FragmentContext &ctx, int type) {
    if (!ctx.dtls13 || type > kMaxAckWorthyType) {
        return AckNote::none;
    }
    const bool worthy = type == MT_NEW_SESSION_TICKET || type == MT_KEY_UPDATE ||
                        (ctx.server && (type == MT_CERTIFICATE || type == MT_CERTIFICATE_VERIFY ||
                                        type == MT_FINISHED || type == MT_COMPRESSED_CERTIFICATE));
    return worthy ? AckNote::record : AckNote::none;
}

// Reads len bytes from the source and throws them away, at most 256 at a
// time.
bool drop_bytes(const FragmentSource &src, size_t len) {
    unsigned char sink[256];
    while (len > 0) {
        const size_t n = len < sizeof sink ? len : sizeof sink;
        if (!src.read(src.arg, sink, n)) {
            return false;
        }
        len -= n;
    }
    return true;
}

// Reads a fragment's bytes into its entry at out.  The entry is held while
// they are read: when the received messages are purged meanwhile (new
// read keys), the entry is gone or of an old epoch, and false comes back
// with *gone set.
bool read_into(DTLS_CONN_STATE *d, DTLS_RECEIVED_MESSAGE *m, unsigned char *out, size_t len, const FragmentSource &src,
               bool *gone) {
    d->held_fragment = m;
    const bool ok = src.read(src.arg, out, len);
    *gone = d->held_fragment != m;
    d->held_fragment = nullptr;
    return ok && !*gone;
}

}  // namespace

// A part of a message, its bytes read into its entry.
int place_fragment(DTLS_CONN_STATE *d, const FragmentHeader &h, const FragmentSource &src, const FragmentContext &ctx,
                   AckNote *note) {
    if (!within(h) || h.msg_len > ctx.max_message) {
        return kFailed;
    }
    if (h.frag_len == 0) {
        return kStored;
    }
    DTLS_RECEIVED_MESSAGE *m = find_received(d, h.seq);
    bool fresh = false;
    if (m == nullptr) {
        m = new_received(h, true);
        if (m == nullptr) {
            return kFailed;
        }
        fresh = true;
    } else if (m->msg_len != h.msg_len || m->type != h.type) {
        // One sequence number, two different messages: the peer is
        // confused or hostile; nothing of it is delivered.
        return kFailed;
    }
    if (m->bitmap == nullptr) {
        // Complete already: a repeat.
        return drop_bytes(src, h.frag_len) ? kStored : kNotRead;
    }
    bool gone = false;
    if (!read_into(d, m, m->body + h.frag_off, h.frag_len, src, &gone)) {
        if (fresh) {
            free_received(m);  // never queued: a purge did not free it
        }
        return gone ? kStored : kNotRead;
    }
    bitmap_set(m->bitmap, h.frag_off, h.frag_len);
    if (bitmap_complete(m->bitmap, m->msg_len)) {
        m->bitmap = nullptr;
    }
    if (fresh && !insert_received(d, m)) {
        free_received(m);
        return kFailed;
    }
    *note = note_for(ctx, h.type);
    return kStored;
}

bool future_dropped(const DTLS_CONN_STATE *d, const FragmentHeader &h, const FragmentContext &ctx) {
    const bool whole = h.frag_len == h.msg_len;
    const DTLS_RECEIVED_MESSAGE *queued = find_received(d, h.seq);
    // Sequence numbers are compared as the 16-bit values they are: a
    // handshake never wraps them.
    return h.seq <= d->hs_read_seq || h.seq > d->hs_read_seq + kMaxBufferedAhead || (queued != nullptr && whole) ||
           (h.type == MT_FINISHED && d->hs_read_seq == 0) || (ctx.dtls13 && !ctx.current_epoch);
}

AckNote dropped_note(const DTLS_CONN_STATE *d, const FragmentHeader &h, const FragmentContext &ctx) {
    if (ctx.dtls13 && ctx.record_epoch >= 2 && h.seq < d->hs_read_seq && note_for(ctx, h.type) != AckNote::none) {
        // The peer sent an old message again: our ACK was lost.
        return AckNote::record_now;
    }
    return AckNote::none;
}

int queue_fragment(DTLS_CONN_STATE *d, const FragmentHeader &h, const FragmentSource &src, const FragmentContext &ctx,
                   AckNote *note) {
    *note = AckNote::none;
    if (!within(h)) {
        return 0;
    }
    const bool whole = h.frag_len == h.msg_len;
    if (future_dropped(d, h, ctx)) {
        if (!drop_bytes(src, h.frag_len)) {
            return 0;
        }
        *note = dropped_note(d, h, ctx);
        return kStored;
    }
    if (!whole) {
        return place_fragment(d, h, src, ctx, note);
    }
    if (h.msg_len > ctx.max_message) {
        return 0;
    }
    DTLS_RECEIVED_MESSAGE *m = new_received(h, false);
    if (m == nullptr) {
        return 0;
    }
    bool gone = false;
    if (h.msg_len != 0 && !read_into(d, m, m->body, h.msg_len, src, &gone)) {
        free_received(m);
        return gone ? kStored : 0;
    }
    if (!insert_received(d, m)) {
        free_received(m);
        return 0;
    }
    *note = note_for(ctx, h.type);
    return kStored;
}

DTLS_RECEIVED_MESSAGE *pop_ready(DTLS_CONN_STATE *d, bool restart_allowed, bool *restart) {
    *restart = false;
    while (const DTLS_PQUEUE_ITEM *head = pqueue_head(&d->received_queue)) {
        DTLS_RECEIVED_MESSAGE *m = received_of(head);
        if (m->seq < d->hs_read_seq) {
            // Stale, except a first ClientHello sent again after our
            // HelloVerifyRequest: the client started over.
            if (m->seq == 0 && restart_allowed && m->type == MT_CLIENT_HELLO &&
                !(head->next != nullptr && received_of(head->next)->seq == 1)) {
                if (m->bitmap != nullptr) {
                    return nullptr;
                }
                *restart = true;
                return take_first(d);
            }
            free_received(take_first(d));
            continue;
        }
        if (m->seq != d->hs_read_seq || m->bitmap != nullptr) {
            return nullptr;
        }
        return take_first(d);
    }
    return nullptr;
}

bool next_buffered(const DTLS_CONN_STATE *d) {
    DTLS_PQUEUE_ITER it = pqueue_head(&d->received_queue);
    while (const DTLS_PQUEUE_ITEM *item = pqueue_iterator_next(&it)) {
        const DTLS_RECEIVED_MESSAGE *m = received_of(item);
        if (m->seq == d->hs_read_seq) {
            return m->bitmap == nullptr;
        }
        if (m->seq > d->hs_read_seq) {
            return false;
        }
    }
    return false;
}

}  // namespace kvrl::dtls

using kvrl::dtls::FragmentHeader;
using kvrl::dtls::kHeaderLength;

namespace {

unsigned char *msgbuf(SSL_CONNECTION *s) { return reinterpret_cast<unsigned char *>(s->message_buffer->data); }

void trace_read(SSL_CONNECTION *s, int type, const void *buf, size_t len) {
    if (s->msg_cb != nullptr) {
        SSL *app = s->user_object != nullptr ? s->user_object : &s->base;
        kvrl::call_app(s->msg_cb, 0, s->version, type, buf, len, app, s->msg_cb_arg);
    }
}

size_t largest_message(const SSL_CONNECTION *s) {
    return s->max_cert_list > kvrl::dtls::kLargestMessage ? s->max_cert_list : kvrl::dtls::kLargestMessage;
}

bool restarted_hello_allowed(const SSL_CONNECTION *s, const DTLS_CONN_STATE *d) {
    return s->server != 0 && d->hs_read_seq == 1 && s->handshake_machine.hand_state == HS_SW_HELLO_VERIFY_REQUEST;
}

// Whether the state machine is ready for a held-back ChangeCipherSpec.
bool ccs_ready(const SSL_CONNECTION *s) {
    const SSL_HANDSHAKE_STATE hs = s->handshake_machine.hand_state;
    const bool ticket = s->extension_state.ticket_expected != 0;
    if (s->server == 0) {
        return hs == HS_CR_SESSION_TICKET || (hs == HS_CW_FINISHED && !ticket) ||
               (hs == HS_CR_SERVER_HELLO && s->session_reused != 0 && !ticket);
    }
    const bool peer_key = s->session != nullptr && (s->session->peer != nullptr || s->session->peer_rpk != nullptr);
    return hs == HS_SR_CERT_VERIFY || (hs == HS_SW_FINISHED && s->session_reused != 0) ||
           (hs == HS_SR_KEY_EXCH && (!peer_key || s->handshake_machine.cert_verify_skipped != 0));
}

// Reads up to len bytes of what the record layer has next.  The record
// type that came goes out; 0 or less: nothing now, or a failure.
int read_some(SSL_CONNECTION *s, unsigned char *buf, size_t len, uint8_t *type, size_t *n) {
    *n = 0;
    const int r = s->base.method->read_bytes(&s->base, kvrl::record::kHandshake, type, buf, len, 0, n);
    if (r <= 0) {
        s->io_wait_reason = SSL_READING;
    }
    return r;
}

// Reads exactly len handshake bytes (the rest of a fragment in its
// record): false when fewer arrive.
bool read_exact(SSL_CONNECTION *s, unsigned char *buf, size_t len) {
    size_t got = 0;
    while (got < len) {
        uint8_t type = 0;
        size_t n = 0;
        if (read_some(s, buf + got, len - got, &type, &n) <= 0 || type != kvrl::record::kHandshake || n == 0) {
            return false;
        }
        got += n;
    }
    return true;
}

// A fragment's bytes as the record layer has them next; remembers whether
// they did not all come.
struct RecordReader {
    SSL_CONNECTION *s;
    bool short_read = false;
    static bool read(void *arg, unsigned char *out, size_t len) {
        auto *r = static_cast<RecordReader *>(arg);
        if (!read_exact(r->s, out, len)) {
            r->short_read = true;
            return false;
        }
        return true;
    }
    kvrl::dtls::FragmentSource source() { return {read, this}; }
};

// After a fragment's bytes did not come: a cut-short body is refused;
// nothing yet is no error.
void refuse_short_body(SSL_CONNECTION *s) {
    if (s->io_wait_reason != SSL_READING) {
        kvrl_statem_fatal_error(s, AD_ILLEGAL_PARAMETER, SSL_R_BAD_LENGTH);
    }
}

// Size checks and the message buffer for a message about to be delivered.
// The limit bounds the message length the header gives (the body).
bool dtls1_preprocess_fragment(SSL_CONNECTION *s, const FragmentHeader &h) {
    if (size_t(h.frag_off) + h.frag_len > h.msg_len || h.msg_len > largest_message(s)) {
        kvrl_statem_fatal_error(s, AD_ILLEGAL_PARAMETER, SSL_R_EXCESSIVE_MESSAGE_SIZE);
        return false;
    }
    if (BUF_MEM_grow_clean(s->message_buffer, size_t(h.msg_len) + kHeaderLength) == 0) {
        kvrl_statem_fatal_error(s, AD_INTERNAL_ERROR, ERR_R_BUF_LIB);
        return false;
    }
    s->received_message_size = h.msg_len;
    s->received_message_type = h.type;
    s->dtls_state->read_msg_seq = h.seq;
    return true;
}

// Notes the record being read for acknowledgement.
bool note_record(SSL_CONNECTION *s, kvrl::dtls::AckNote note) {
    if (note == kvrl::dtls::AckNote::none) {
        return true;
    }
    if (dtls_record_ack_pending(s) == 0) {
        return false;
    }
    if (note == kvrl::dtls::AckNote::record_now) {
        s->handshake_machine.bits |= STATEM_BIT_ACK_DUE;
    }
    return true;
}

// Whether the record being read (the last handshake record the record
// front end took) is of the current read epoch (always so before DTLS 1.3).
bool current_read_epoch(SSL_CONNECTION *s) {
    return !kvrl::dtls::is_dtls13(s) || s->last_hs_epoch == kvrl::dtls::current_epoch(s, true);
}

kvrl::dtls::FragmentContext fragment_context(SSL_CONNECTION *s) {
    return {largest_message(s), kvrl::dtls::is_dtls13(s), current_read_epoch(s), s->last_hs_epoch, s->server != 0};
}

}  // namespace

// A part of the expected message: its bytes are read into the message's
// queue entry.  kStored, kFailed, or 0 when the bytes did not come.
int dtls1_add_fragment(SSL_CONNECTION *s, const FragmentHeader &h) {
    DTLS_CONN_STATE *d = s->dtls_state;
    kvrl::dtls::AckNote note = kvrl::dtls::AckNote::none;
    RecordReader in{s};
    const int r = kvrl::dtls::place_fragment(d, h, in.source(), fragment_context(s), &note);
    if (r == kvrl::dtls::kNotRead) {
        refuse_short_body(s);
        return 0;
    }
    if (r == kvrl::dtls::kStored && !note_record(s, note)) {
        kvrl_statem_fatal_error(s, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR);
        return kvrl::dtls::kFailed;
    }
    return r;
}

// A fragment of another message than the expected one (or of another
// epoch): queued, its bytes read into its entry, or read and dropped.
// kStored, kFailed, or 0.
int dtls1_buffer_future_message(SSL_CONNECTION *s, const FragmentHeader &h) {
    DTLS_CONN_STATE *d = s->dtls_state;
    kvrl::dtls::AckNote note = kvrl::dtls::AckNote::none;
    RecordReader in{s};
    const int r = kvrl::dtls::queue_fragment(d, h, in.source(), fragment_context(s), &note);
    if (r == 0) {
        if (in.short_read) {
            refuse_short_body(s);
        }
        return 0;
    }
    if (r == kvrl::dtls::kStored && !note_record(s, note)) {
        kvrl_statem_fatal_error(s, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR);
        return 0;
    }
    return r;
}

namespace {

// Takes the next message from the queue when it is complete: 1 taken, 0
// not there, -1 failed (reported).
int take_queued(SSL_CONNECTION *s, DTLS_CONN_STATE *d) {
    bool restart = false;
    DTLS_RECEIVED_MESSAGE *m = kvrl::dtls::pop_ready(d, restarted_hello_allowed(s, d), &restart);
    if (m == nullptr) {
        return 0;
    }
    const FragmentHeader h{m->type, m->msg_len, m->seq, 0, m->msg_len};
    if (!dtls1_preprocess_fragment(s, h)) {
        kvrl::dtls::free_received(m);
        return -1;
    }
    if (m->msg_len != 0) {
        std::memcpy(msgbuf(s) + kHeaderLength, m->body, m->msg_len);
    }
    s->message_bytes = m->msg_len;
    kvrl::dtls::free_received(m);
    if (restart) {
        d->next_hs_write_seq = 0;
        d->hs_read_seq = 0;
    }
    return 1;
}

// One step of collecting a message: 1 a message (or a ChangeCipherSpec or
// ACK) is ready, kStored read on, 0 nothing now or failed.
int dtls_get_reassembled_message(SSL_CONNECTION *s, DTLS_CONN_STATE *d, int *mt) {
    const int q = take_queued(s, d);
    if (q != 0) {
        *mt = s->received_message_type;
        return q > 0 ? 1 : 0;
    }
    unsigned char *p = msgbuf(s);
    uint8_t type = 0;
    size_t n = 0;
    if (BUF_MEM_grow_clean(s->message_buffer, kHeaderLength) == 0) {
        kvrl_statem_fatal_error(s, AD_INTERNAL_ERROR, ERR_R_BUF_LIB);
        return 0;
    }
    p = msgbuf(s);
    if (read_some(s, p, kHeaderLength, &type, &n) <= 0) {
        return 0;
    }
    uint64_t epoch = 0;
    uint64_t seq = 0;
    size_t remaining = 0;
    const bool have_record = kvrl::dtls::current_record(s, &epoch, &seq, &remaining);
    if (type == kvrl::record::kChangeCipherSpec) {
        if (n == 0 || p[0] != 1 || kvrl::dtls::is_dtls13(s)) {
            kvrl_statem_fatal_error(s, AD_UNEXPECTED_MESSAGE, SSL_R_BAD_CHANGE_CIPHER_SPEC);
            return 0;
        }
        if (n != (s->version == DTLS1_BAD_VER ? 3u : 1u)) {
            kvrl_statem_fatal_error(s, AD_DECODE_ERROR, SSL_R_BAD_CHANGE_CIPHER_SPEC);
            return 0;
        }
        d->ccs_pending = 1;
        return kvrl::dtls::kStored;
    }
    if (type == kvrl::dtls::kAck) {
        size_t total = n;
        if (n == kHeaderLength && have_record && remaining != 0) {
            if (BUF_MEM_grow_clean(s->message_buffer, total + remaining) == 0) {
                kvrl_statem_fatal_error(s, AD_INTERNAL_ERROR, ERR_R_BUF_LIB);
                return 0;
            }
            p = msgbuf(s);
            size_t more = 0;
            uint8_t t2 = 0;
            while (more < remaining) {
                size_t got = 0;
                if (read_some(s, p + total + more, remaining - more, &t2, &got) <= 0 || t2 != kvrl::dtls::kAck ||
                    got == 0) {
                    return 0;
                }
                more += got;
            }
            total += more;
        }
        s->received_message_type = MT_DTLS13_ACK;
        s->received_message_size = total;
        s->message_bytes = total;
        s->message_body = p;
        *mt = MT_DTLS13_ACK;
        return 1;
    }
    if (type != kvrl::record::kHandshake || n < kHeaderLength) {
        kvrl_statem_fatal_error(s, AD_UNEXPECTED_MESSAGE, SSL_R_UNEXPECTED_MESSAGE);
        return 0;
    }
    const FragmentHeader h = kvrl::dtls::read_header(p);
    if (have_record && h.frag_len > remaining) {
        kvrl_statem_fatal_error(s, AD_ILLEGAL_PARAMETER, SSL_R_BAD_LENGTH);
        return 0;
    }
    const bool dtls13 = kvrl::dtls::is_dtls13(s);
    bool restart = false;
    if (h.seq != d->hs_read_seq || !current_read_epoch(s)) {
        restart = h.seq == 0 && h.type == MT_CLIENT_HELLO && restarted_hello_allowed(s, d);
        if (!restart) {
            return dtls1_buffer_future_message(s, h);
        }
    }
    if (h.frag_len < h.msg_len) {
        // A part of the message.  A zero-length part adds nothing and is
        // no whole message either: taken as one, a body never received
        // would be delivered as zeros.
        const int r = dtls1_add_fragment(s, h);
        if (r == kvrl::dtls::kFailed &&
            (size_t(h.frag_off) + h.frag_len > h.msg_len || h.msg_len > largest_message(s))) {
            // The expected message itself cannot be buffered.
            kvrl_statem_fatal_error(s, AD_ILLEGAL_PARAMETER, SSL_R_EXCESSIVE_MESSAGE_SIZE);
        }
        return r == kvrl::dtls::kStored ? r : 0;
    }
    if (h.type == MT_HELLO_REQUEST && s->server == 0 && s->handshake_machine.hand_state != HS_OK && !dtls13) {
        // RFC 6347 section 4.2.3 keeps a HelloRequest out of a running
        // handshake.
        if (h.msg_len != 0) {
            kvrl_statem_fatal_error(s, AD_UNEXPECTED_MESSAGE, SSL_R_UNEXPECTED_MESSAGE);
            return 0;
        }
        trace_read(s, kvrl::record::kHandshake, p, kHeaderLength);
        return kvrl::dtls::kStored;
    }
    if (!dtls1_preprocess_fragment(s, h)) {
        return 0;
    }
    // The body goes straight behind the header.
    p = msgbuf(s);
    if (h.msg_len != 0 && !read_exact(s, p + kHeaderLength, h.msg_len)) {
        refuse_short_body(s);
        return 0;
    }
    if (restart) {
        d->next_hs_write_seq = 0;
        d->hs_read_seq = 0;
    }
    if (!note_record(
            s, dtls13 ? (kvrl::dtls::ack_worthy(s, h.type) ? kvrl::dtls::AckNote::record : kvrl::dtls::AckNote::none)
                      : kvrl::dtls::AckNote::none)) {
        kvrl_statem_fatal_error(s, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR);
        return 0;
    }
    s->message_bytes = h.frag_len;
    *mt = h.type;
    return 1;
}

}  // namespace

int dtls_get_message(SSL_CONNECTION *s, int *mt) {
    DTLS_CONN_STATE *d = kvrl::dtls::state_of(s);
    if (d == nullptr) {
        kvrl_statem_fatal_error(s, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR);
        return 0;
    }
    d->read_msg_seq = 0;
    for (;;) {
        if (d->ccs_pending != 0 && ccs_ready(s)) {
            d->ccs_pending = 0;
            if (BUF_MEM_grow_clean(s->message_buffer, 3) == 0) {
                kvrl_statem_fatal_error(s, AD_INTERNAL_ERROR, ERR_R_BUF_LIB);
                return 0;
            }
            unsigned char *p = msgbuf(s);
            const bool bad = s->version == DTLS1_BAD_VER;
            p[0] = 1;
            p[1] = 0;
            p[2] = 0;
            s->received_message_type = MT_CHANGE_CIPHER_SPEC;
            s->received_message_size = bad ? 2 : 0;
            s->message_bytes = bad ? 2 : 0;
            s->message_body = p + 1;
            *mt = MT_CHANGE_CIPHER_SPEC;
            return 1;
        }
        const int r = dtls_get_reassembled_message(s, d, mt);
        if (r == 1) {
            break;
        }
        if (r == kvrl::dtls::kStored || r == -2) {
            if ((s->handshake_machine.bits & STATEM_BIT_ACK_DUE) != 0) {
                return 0;
            }
            continue;
        }
        s->message_bytes = 0;
        return 0;
    }
    if (*mt == MT_CHANGE_CIPHER_SPEC || *mt == MT_DTLS13_ACK) {
        return 1;
    }
    unsigned char *p = msgbuf(s);
    if (kvrl::dtls::dtls1_write_message_header(p, static_cast<uint8_t>(s->received_message_type),
                                               s->received_message_size, d->read_msg_seq, 0,
                                               s->received_message_size) == 0) {
        kvrl_statem_fatal_error(s, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR);
        s->message_bytes = 0;
        return 0;
    }
    d->read_msg_seq = 0;
    ++d->hs_read_seq;
    s->message_body = p + kHeaderLength;
    return 1;
}

int dtls_take_message_body(SSL_CONNECTION *s, size_t *len) {
    *len = 0;
    const int mt = s->received_message_type;
    unsigned char *p = msgbuf(s);
    if (mt == MT_CHANGE_CIPHER_SPEC) {
        trace_read(s, kvrl::record::kChangeCipherSpec, p, 1);
        *len = s->message_bytes;
        return 1;
    }
    if (mt == MT_DTLS13_ACK) {
        trace_read(s, kvrl::dtls::kAck, p, s->message_bytes);
        *len = s->message_bytes;
        return 1;
    }
    if (mt == MT_FINISHED && ssl3_capture_peer_finished_mac(s) == 0) {
        return 0;
    }
    if (ssl_add_received_message_to_transcript(s) == 0) {
        return 0;
    }
    trace_read(s, kvrl::record::kHandshake, p, s->message_bytes + kHeaderLength);
    *len = s->message_bytes;
    return 1;
}

int dtls1_next_message_buffered(SSL_CONNECTION *s) {
    return s->dtls_state != nullptr && kvrl::dtls::next_buffered(s->dtls_state) ? 1 : 0;
}
