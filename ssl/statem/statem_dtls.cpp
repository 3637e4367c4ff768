// DTLS handshake messages on the sending side: the 12-byte header, the
// write loop that cuts a message into fragments that fit the path MTU
// (RFC 6347 section 4.2.3), the flight kept for retransmission and its
// resending (section 4.2.4), and the handshake state's lifecycle.
// The source name the errors raised here carry (one name for all the
// files of a part of the handshake).
#define KVRL_SOURCE_FILE "ssl/statem/statem_dtls"

#include "statem_dtls.h"

#include "../d1_listener.h"
#include "../ssl_methods.h"
#include "../ssl_session.h"

#include <kovrel/bio.h>
#include <kovrel/buffer.h>
#include <kovrel/err.h>

#include "internal/bridge.h"
#include "internal/endian.h"
#include "internal/err.h"
#include "internal/mem.h"
#include "internal/packet.h"

#include <climits>
#include <cstring>
#include <iterator>

namespace kvrl::dtls {

namespace {

// Indexed by the low three bits of a position. kStartMask[k] keeps bits k to 7 of the first byte
// of a run, and kEndMask[k] keeps the bits below k of the last one. Entry 0 of kEndMask is 0xFF
// because an end on a byte boundary means the whole last byte belongs to the run.
constexpr unsigned char kStartMask[8] = {0xFF, 0xFE, 0xFC, 0xF8, 0xF0, 0xE0, 0xC0, 0x80};
constexpr unsigned char kEndMask[8] = {0xFF, 0x01, 0x03, 0x07, 0x0F, 0x1F, 0x3F, 0x7F};

// The ChangeCipherSpec's bytes: the pre-standard version adds the 2-byte
// sequence it uses up.
size_t ccs_length(const SSL_CONNECTION *s) { return s->version == DTLS1_BAD_VER ? 3 : 1; }

void free_records(DTLS_SENT_MESSAGE *m) { dtls1_recnum_list_free(&m->records, &m->records_tail, &m->record_count); }

// Whether a message of the queue writes through this layer.
bool layer_named(const DTLS_PQUEUE *q, const KVRL_RECORD_LAYER *layer) {
    DTLS_PQUEUE_ITER it = pqueue_head(q);
    while (const DTLS_PQUEUE_ITEM *item = pqueue_iterator_next(&it)) {
        if (sent_of(item)->wrl == layer) {
            return true;
        }
    }
    return false;
}

// A replaced epoch's write layer writes again only when a kept message of
// that epoch is resent: in between it holds no write buffer (a full
// record's worth), whatever the release mode.  A layer with bytes still
// waiting for the BIO keeps them.
void drop_write_buffers(const KVRL_RECORD_LAYER_METHOD *method, KVRL_RECORD_LAYER *layer) {
    if (method != nullptr && method->free_buffers != nullptr) {
        (void)method->free_buffers(layer);
    }
}

}  // namespace

// Writes type (1), message length (3), sequence (2), fragment offset (3) and fragment length (3),
// 12 bytes in all. Returns 1 only when each field went in and the total is kHeaderLength; the
// caller's buffer must have room for the 12 bytes.
int dtls1_write_message_header(unsigned char *out, uint8_t type, size_t msg_len, uint16_t seq, size_t frag_off,
                               size_t frag_len) {
    KVRL_PKT_WRITER w;
    size_t n = 0;
    if (kvrl_pkt_writer_init_fixed(&w, out, kHeaderLength, 0) == 0) {
        return 0;
    }
    if (kvrl_pkt_writer_put_uint(&w, type, 1) == 0 || kvrl_pkt_writer_put_uint(&w, msg_len, 3) == 0 ||
        kvrl_pkt_writer_put_uint(&w, seq, 2) == 0 || kvrl_pkt_writer_put_uint(&w, frag_off, 3) == 0 ||
        kvrl_pkt_writer_put_uint(&w, frag_len, 3) == 0 || kvrl_pkt_writer_total(&w, &n) == 0 ||
        kvrl_pkt_writer_finish(&w) == 0) {
        // A writer that was set up must be given up on failure; when the init itself fails,
        // nothing is discarded.
        kvrl_pkt_writer_discard(&w);
        return 0;
    }
    return n == kHeaderLength ? 1 : 0;
}

// The inverse of dtls1_write_message_header. It reads 12 bytes without any length check, so the
// caller must have them, and it does not check that frag_off + frag_len stays within msg_len.
FragmentHeader read_header(const unsigned char *in) {
    FragmentHeader h{};
    h.type = in[0];
    h.msg_len = load_be24(in + 1);
    h.seq = load_be16(in + 4);
    h.frag_off = load_be24(in + 6);
    h.frag_len = load_be24(in + 9);
    return h;
}

// Marks the message bytes from off up to, but not including, off + len, one bit per byte with the
// lowest bit first. The range must lie inside the message the bitmap was sized for. Marking bytes
// again is harmless, since bits are only ORed in.
void bitmap_set(unsigned char *bitmap, size_t off, size_t len) {
    if (len == 0) {
        return;
    }
    const size_t end = off + len;
    // The masks below need the run to touch two different bytes. A run of 3 at offset 2 would OR
    // 0xFC and 0x1F into the same byte and mark all eight bits, so short runs are set bit by bit.
    // From 9 bits on, the first and last bytes always differ.
    if (len <= 8) {
        for (size_t k = off; k < end; ++k) {
            bitmap[k >> 3] = static_cast<unsigned char>(bitmap[k >> 3] | (1u << (k & 7)));
        }
        return;
    }
    // For off 5 and len 20, end is 25: byte 0 gets 0xE0, bytes 1 and 2 become 0xFF, and byte 3
    // gets kEndMask[1], 0x01, which is position 24.
    const size_t first = off >> 3;
    // Taken from end - 1 so that a run ending on a byte boundary finishes in its own last byte
    // instead of touching the one after it.
    const size_t last = (end - 1) >> 3;
    bitmap[first] |= kStartMask[off & 7];
    for (size_t i = first + 1; i < last; ++i) {
        bitmap[i] = 0xFF;
    }
    bitmap[last] |= kEndMask[end & 7];
}

// The last byte is compared for equality, so no bit past msg_len may ever be set. With msg_len 20
// it must be exactly kEndMask[4], 0x0F.
bool bitmap_complete(const unsigned char *bitmap, size_t msg_len) {
    // An empty message has no bits to wait for, and the n - 1 index below is meant for at least
    // one byte.
    if (msg_len == 0) {
        return true;
    }
    const size_t n = bitmap_size(msg_len);
    for (size_t i = 0; i + 1 < n; ++i) {
        if (bitmap[i] != 0xFF) {
            return false;
        }
    }
    return bitmap[n - 1] == kEndMask[msg_len & 7];
}

// Read from the connection's method: the version choice swaps in the
// DTLS 1.3 method, so the any-version method never counts.
bool is_dtls13(const SSL_CONNECTION *s) { return kvrl::ssl::is_dtls(s) && kvrl::ssl::is_tls13(s); }

// On a client only NewSessionTicket and KeyUpdate qualify. Types above the limit are turned away
// before any comparison.
bool ack_worthy(const SSL_CONNECTION *s, int type) {
    if (type > kMaxAckWorthyType) {
        return false;
    }
    if (type == MT_NEW_SESSION_TICKET || type == MT_KEY_UPDATE) {
        return true;
    }
    // A server acknowledges the client's last flight explicitly: nothing
    // else answers it (RFC 9147 section 7.1).
    return s->server != 0 && (type == MT_CERTIFICATE || type == MT_CERTIFICATE_VERIFY || type == MT_FINISHED ||
                              type == MT_COMPRESSED_CERTIFICATE);
}

// Doubling the sequence leaves a free slot in front of each message for a ChangeCipherSpec, which
// is stamped with the number of the handshake message to follow. With sequence 3 the message gets
// 6 and the ChangeCipherSpec 5, so it sorts after message 2, whose key is 4.
uint16_t queue_priority(uint32_t seq, bool ccs) {
    const unsigned p = unsigned(seq) * 2u - (ccs ? 1u : 0u);
    // The key is cut to 16 bits, so sequences up to 32767 give distinct keys.
    return static_cast<uint16_t>(p);
}

// Accepts null. The message bytes and the acknowledgement bitmap live in the same allocation as
// the struct, so one free covers them. The write layer is not released here: free_sent_with_layer
// decides that.
void dtls1_free_sent_message(DTLS_SENT_MESSAGE *m) {
    if (m != nullptr) {
        free_records(m);
        KVRL_FREE(m);
    }
}

void free_received(DTLS_RECEIVED_MESSAGE *m) { KVRL_FREE(m); }

// Takes the entry out of the message's list, moving head or tail when it stood at an end. The
// entry is not freed and its own links stay as they were, so the caller frees it and must have
// read r->next beforehand.
void unlink_record(DTLS_SENT_MESSAGE *m, DTLS_RECNUM_ENTRY *r) {
    if (r->prev != nullptr) {
        r->prev->next = r->next;
    } else {
        m->records = r->next;
    }
    if (r->next != nullptr) {
        r->next->prev = r->prev;
    } else {
        m->records_tail = r->prev;
    }
    --m->record_count;
}

// Empties the queue, freeing the message and its queue item separately. held_fragment is not
// touched here; dtls1_purge_received_messages clears it as well.
void purge_received(DTLS_CONN_STATE *d) {
    while (DTLS_PQUEUE_ITEM *item = pqueue_take_first(&d->received_queue)) {
        free_received(static_cast<DTLS_RECEIVED_MESSAGE *>(item->data));
        pqueue_item_free(item);
    }
}

namespace {

// A message taken off the queue is freed with its item; an older epoch's
// write layer it was sent with goes with the last message naming it, in
// the queue or among those kept aside (the current write layer is the
// record front end's).
void free_sent_with_layer(SSL_CONNECTION *s, DTLS_CONN_STATE *d, DTLS_PQUEUE_ITEM *item, const DTLS_PQUEUE *aside) {
    DTLS_SENT_MESSAGE *m = sent_of(item);
    // Copied out first, because the message that holds these pointers is freed before the layer is
    // looked at.
    const KVRL_RECORD_LAYER_METHOD *method = m->wrlmethod;
    KVRL_RECORD_LAYER *layer = m->wrl;
    dtls1_free_sent_message(m);
    pqueue_item_free(item);
    // The item has already left the queue, so layer_named sees only the other messages. During a
    // purge the kept ones sit in the aside queue; without searching it too, a layer they still
    // need for a resend would be freed.
    if (method != nullptr && layer != nullptr && layer != s->record_front.write_layer &&
        !layer_named(&d->retransmit_queue, layer) && (aside == nullptr || !layer_named(aside, layer))) {
        method->free(layer);
    }
}

// Frees the sent messages `drop` picks, keeping the others in their order:
// the queue is emptied item by item, the kept ones wait aside and go back
// once it is empty.
template <typename Drop>
void purge_sent_where(SSL_CONNECTION *s, Drop drop) {
    DTLS_CONN_STATE *d = s->dtls_state;
    if (d == nullptr) {
        return;
    }
    DTLS_PQUEUE aside{};
    while (DTLS_PQUEUE_ITEM *item = pqueue_take_first(&d->retransmit_queue)) {
        if (!drop(*sent_of(item))) {
            (void)pqueue_insert_ordered(&aside, item);  // the keys are distinct: never refused
            continue;
        }
        free_sent_with_layer(s, d, item, &aside);
    }
    // The kept messages return through the same ordered insert, so the queue ends up sorted by the
    // same keys as before.
    while (DTLS_PQUEUE_ITEM *item = pqueue_take_first(&aside)) {
        (void)pqueue_insert_ordered(&d->retransmit_queue, item);
    }
}

}  // namespace

// Without keep_unacked everything goes. With it, only messages whose unacknowledged mark has been
// cleared are dropped.
void purge_sent(SSL_CONNECTION *s, bool keep_unacked) {
    purge_sent_where(s, [&](const DTLS_SENT_MESSAGE &m) { return !(keep_unacked && m.unacknowledged != 0); });
}

void purge_sent_of_type(SSL_CONNECTION *s, uint8_t msg_type) {
    purge_sent_where(s, [&](const DTLS_SENT_MESSAGE &m) {
        // The record type has to match too: a ChangeCipherSpec is kept with msg_type 1, which is
        // also the handshake type of a ClientHello.
        return m.record_type == kvrl::record::kHandshake && m.msg_type == msg_type;
    });
}

void purge_acks(DTLS_CONN_STATE *d) {
    dtls1_recnum_list_free(&d->ack_list_head, &d->ack_list_tail, &d->ack_list_count);
}

// Computes the i-th fragment of a message when each record has room bytes, header included, and
// returns false once i is past the last one. For msg_len 3000 and room 1400, each fragment carries
// up to 1388 bytes: (0, 1388), (1388, 1388), (2776, 224), and i = 3 gives false.
bool plan_fragment(size_t msg_len, size_t room, size_t i, size_t *off, size_t *len) {
    if (room <= kHeaderLength) {
        return false;
    }
    const size_t per = room - kHeaderLength;
    // An empty message still needs one fragment, a bare header.
    if (msg_len == 0) {
        *off = 0;
        *len = 0;
        return i == 0;
    }
    // Checked before the multiplication: it bounds i * per by msg_len - 1, so the product cannot
    // overflow and the last fragment has at least one byte.
    if (i > (msg_len - 1) / per) {
        return false;
    }
    *off = i * per;
    *len = msg_len - *off < per ? msg_len - *off : per;
    return true;
}

}  // namespace kvrl::dtls

using kvrl::dtls::kHeaderLength;

namespace {

// Points into a buffer that can move when it grows, so fetch it again after a BUF_MEM_grow_clean
// and do not hold on to it.
unsigned char *msgbuf(SSL_CONNECTION *s) { return reinterpret_cast<unsigned char *>(s->message_buffer->data); }

void trace_write(SSL_CONNECTION *s, int type, const void *buf, size_t len) {
    if (s->msg_cb != nullptr) {
        // The callback gets the object the application knows when there is one, otherwise the
        // connection itself.
        SSL *app = s->user_object != nullptr ? s->user_object : &s->base;
        kvrl::call_app(s->msg_cb, 1, s->version, type, buf, len, app, s->msg_cb_arg);
    }
}

// The message written is kept out of the transcript: DTLS 1.3's
// post-handshake NewSessionTicket and KeyUpdate (RFC 9147 section 5.2).
bool outside_transcript(const SSL_CONNECTION *s) {
    // The version test comes first because before DTLS 1.3 a NewSessionTicket is sent ahead of the
    // server's Finished and belongs in the transcript.
    if (!kvrl::dtls::is_dtls13(s)) {
        return false;
    }
    const SSL_HANDSHAKE_STATE hs = s->handshake_machine.hand_state;
    return (s->server != 0 && hs == HS_SW_SESSION_TICKET) || hs == HS_SW_KEY_UPDATE || hs == HS_CW_KEY_UPDATE;
}

long wbio_ctrl(SSL_CONNECTION *s, int cmd) { return s->wbio != nullptr ? BIO_ctrl(s->wbio, cmd, 0, nullptr) : 0; }

}  // namespace

// Opens a message and fills write_msg_header, which the finish step, the retransmission copy and
// the write loop all read. The body is written after this call, and dtls1_finish_message_packet
// then closes the message.
int dtls1_start_handshake_header(SSL_CONNECTION *s, KVRL_PKT_WRITER *pkt, int htype) {
    DTLS_CONN_STATE *d = kvrl::dtls::state_of(s);
    if (d == nullptr) {
        return 0;
    }
    // hs_write_seq is the number of the message being built, next_hs_write_seq the one to hand out
    // next. Only the handshake branch below advances the latter, so a ChangeCipherSpec carries the
    // number of the message after it, as queue_priority expects.
    d->hs_write_seq = d->next_hs_write_seq;
    d->write_msg_header.msg_len = 0;
    d->write_msg_header.seq = d->next_hs_write_seq;
    d->write_msg_header.frag_off = 0;
    d->write_msg_header.frag_len = 0;
    if (htype == MT_CHANGE_CIPHER_SPEC) {
        d->write_msg_header.record_type = kvrl::record::kChangeCipherSpec;
        d->write_msg_header.msg_type = 1;
        return kvrl::PacketWriterRef(pkt).put_u8(1) ? 1 : 0;
    }
    // An ACK has no handshake header and uses up no message sequence; its body is built entirely
    // by the caller.
    if (htype == MT_DTLS13_ACK) {
        d->write_msg_header.record_type = kvrl::dtls::kAck;
        d->write_msg_header.msg_type = 0;
        return 1;
    }
    ++d->next_hs_write_seq;
    d->write_msg_header.record_type = kvrl::record::kHandshake;
    d->write_msg_header.msg_type = static_cast<uint8_t>(htype);
    // The 3-byte length, then the sequence and fragment fields the write
    // loop fills in for each fragment.
    kvrl::PacketWriterRef w(pkt);
    // One type byte, 3 length bytes and 8 reserved bytes make up the 12 of kHeaderLength, which
    // dtls1_finish_message_packet subtracts from the total again.
    return w.put_u8(static_cast<uint8_t>(htype)) && w.begin_prefixed_after(3, 8) ? 1 : 0;
}

// Closes the message, records its length and hands it to the write loop as message_bytes from
// offset 0. A copy for retransmission is made at this point, before any fragment overwrites part
// of the buffer with its own header.
int dtls1_finish_message_packet(SSL_CONNECTION *s, KVRL_PKT_WRITER *pkt, int htype) {
    DTLS_CONN_STATE *d = kvrl::dtls::state_of(s);
    if (d == nullptr) {
        return 0;
    }
    kvrl::PacketWriterRef w(pkt);
    // Only a handshake message opened a length prefix, so only there is one to close.
    if (d->write_msg_header.record_type == kvrl::record::kHandshake && !w.end_prefixed()) {
        return 0;
    }
    const size_t total = w.total();
    if (total > INT_MAX) {
        return 0;
    }
    if (d->write_msg_header.record_type == kvrl::record::kHandshake) {
        // Guards the subtraction below, which would wrap for a total shorter than the header.
        if (total < kHeaderLength) {
            return 0;
        }
        d->write_msg_header.msg_len = static_cast<uint32_t>(total - kHeaderLength);
    }
    s->message_bytes = total;
    s->message_offset = 0;
    // A HelloVerifyRequest leaves no state behind (RFC 6347 section 4.2.1)
    // and ACKs are never resent.
    if (htype == MT_HELLO_VERIFY_REQUEST || d->write_msg_header.record_type == kvrl::dtls::kAck) {
        return 1;
    }
    return dtls1_keep_for_retransmit(s, d->write_msg_header.record_type);
}

// Copies the finished message, header included, into the retransmission queue under its sequence
// key. It must run before the first fragment is sent, hence the test for offset 0. Returns 0 on
// failure, with nothing left queued or allocated.
int dtls1_keep_for_retransmit(SSL_CONNECTION *s, int record_type) {
    DTLS_CONN_STATE *d = kvrl::dtls::state_of(s);
    if (d == nullptr || s->message_offset != 0) {
        return 0;
    }
    const bool ccs = record_type == kvrl::record::kChangeCipherSpec;
    // All of a ChangeCipherSpec counts as header and its body as empty, so the length test below
    // also catches a buffer that does not match the type.
    const size_t header = ccs ? kvrl::dtls::ccs_length(s) : kHeaderLength;
    const size_t len = s->message_bytes;
    const size_t body = ccs ? 0 : d->write_msg_header.msg_len;
    if (len != header + body) {
        return 0;
    }
    // The message belongs to the epoch of the write layer it goes out in.
    if (s->record_front.write_layer == nullptr) {
        return 0;
    }
    const bool dtls13 = kvrl::dtls::is_dtls13(s);
    // Only DTLS 1.3 has ACKs for individual records, so only there is a bitmap of acknowledged
    // bytes needed.
    const size_t bitmap = dtls13 ? kvrl::dtls::bitmap_size(body) : 0;
    // One zeroed block holds the struct, then the message, then the bitmap. Zeroing means that no
    // byte starts out acknowledged and that the record list starts empty.
    auto *m = static_cast<DTLS_SENT_MESSAGE *>(KVRL_ZALLOC(sizeof(DTLS_SENT_MESSAGE) + len + bitmap));
    if (m == nullptr) {
        return 0;
    }
    m->bytes = reinterpret_cast<unsigned char *>(m + 1);
    std::memcpy(m->bytes, msgbuf(s), len);
    m->len = len;
    m->header_len = header;
    m->acked = dtls13 ? m->bytes + len : nullptr;
    m->record_type = static_cast<uint8_t>(record_type);
    m->msg_type = d->write_msg_header.msg_type;
    m->seq = d->write_msg_header.seq;
    m->msg_len = d->write_msg_header.msg_len;
    m->unacknowledged = 1;
    // A resend must go out under the keys of the message's own epoch, so the layer is remembered
    // here. This reference is what keeps a replaced layer alive until the last message naming it
    // is freed.
    m->wrlmethod = s->record_front.write_method;
    m->wrl = s->record_front.write_layer;
    DTLS_PQUEUE_ITEM *item = pqueue_item_create_u64(kvrl::dtls::queue_priority(m->seq, ccs), m);
    // The insert can refuse a key already in the queue. Item and message are then freed
    // separately, since freeing an item does not free its data.
    if (item == nullptr || pqueue_insert_ordered(&d->retransmit_queue, item) == nullptr) {
        pqueue_item_free(item);
        kvrl::dtls::dtls1_free_sent_message(m);
        return 0;
    }
    return 1;
}

// The entry starts unlinked, because the zeroed allocation leaves prev and next null.
// dtls1_note_sent_record relies on that when it appends. Returns null when out of memory.
DTLS_RECNUM_ENTRY *dtls1_recnum_entry_new(uint64_t epoch, uint64_t seq, uint32_t frag_off, uint32_t frag_len) {
    auto *r = static_cast<DTLS_RECNUM_ENTRY *>(KVRL_ZALLOC(sizeof(DTLS_RECNUM_ENTRY)));
    if (r != nullptr) {
        r->epoch = epoch;
        r->seq = seq;
        r->frag_off = frag_off;
        r->frag_len = frag_len;
    }
    return r;
}

// Frees the whole list and resets head and count, so the list can be used again at once. tail may
// be null; head and count may not.
void dtls1_recnum_list_free(DTLS_RECNUM_ENTRY **head, DTLS_RECNUM_ENTRY **tail, uint32_t *count) {
    while (*head != nullptr) {
        DTLS_RECNUM_ENTRY *next = (*head)->next;
        KVRL_FREE(*head);
        *head = next;
    }
    if (tail != nullptr) {
        *tail = nullptr;
    }
    *count = 0;
}

// Forgets record numbers from epochs before the given one; entries of that epoch itself stay. The
// messages, and their unacknowledged marks, are unaffected.
void dtls1_drop_recnums_below(SSL_CONNECTION *s, uint64_t epoch) {
    DTLS_CONN_STATE *d = s->dtls_state;
    if (d == nullptr) {
        return;
    }
    DTLS_PQUEUE_ITER it = pqueue_head(&d->retransmit_queue);
    while (const DTLS_PQUEUE_ITEM *item = pqueue_iterator_next(&it)) {
        DTLS_SENT_MESSAGE *m = kvrl::dtls::sent_of(item);
        DTLS_RECNUM_ENTRY *r = m->records;
        while (r != nullptr) {
            // Read before the entry may be freed.
            DTLS_RECNUM_ENTRY *next = r->next;
            if (r->epoch < epoch) {
                kvrl::dtls::unlink_record(m, r);
                KVRL_FREE(r);
            }
            r = next;
        }
    }
}

// Ties a record number to the fragment it carried, so that an ACK naming the record can be traced
// back to message bytes. The range comes from write_msg_header, which the write loop sets before
// each record. Returns 0 only when memory runs out; having nothing to note counts as success.
int dtls1_note_sent_record(SSL_CONNECTION *s, uint64_t epoch, uint64_t seq) {
    DTLS_CONN_STATE *d = s->dtls_state;
    if (d == nullptr || !kvrl::dtls::is_dtls13(s)) {
        return 1;
    }
    const DTLS_WRITE_HEADER &w = d->write_msg_header;
    // The same key as in dtls1_keep_for_retransmit, so a resent message finds its original entry
    // and gathers further record numbers there.
    const DTLS_PQUEUE_ITEM *item = pqueue_find_priority(
        &d->retransmit_queue, kvrl::dtls::queue_priority(w.seq, w.record_type == kvrl::record::kChangeCipherSpec));
    if (item == nullptr) {
        return 1;  // not a kept message (a HelloVerifyRequest)
    }
    DTLS_SENT_MESSAGE *m = kvrl::dtls::sent_of(item);
    DTLS_RECNUM_ENTRY *r = dtls1_recnum_entry_new(epoch, seq, w.frag_off, w.frag_len);
    if (r == nullptr) {
        return 0;
    }
    // Appended at the tail, which keeps the entries in sending order.
    r->prev = m->records_tail;
    if (m->records_tail != nullptr) {
        m->records_tail->next = r;
    } else {
        m->records = r;
    }
    m->records_tail = r;
    ++m->record_count;
    return 1;
}

// Hands the connection's write BIO to the older epochs' layers that kept messages still use; the
// current layer is skipped. A failure is remembered in the result, but the remaining layers are
// still served.
int dtls1_pass_wbio_to_kept_layers(SSL_CONNECTION *s) {
    const DTLS_CONN_STATE *d = s->dtls_state;
    int ok = 1;
    DTLS_PQUEUE_ITER it = d != nullptr ? pqueue_head(&d->retransmit_queue) : nullptr;
    while (const DTLS_PQUEUE_ITEM *item = pqueue_iterator_next(&it)) {
        const DTLS_SENT_MESSAGE *m = kvrl::dtls::sent_of(item);
        if (m->wrl == nullptr || m->wrl == s->record_front.write_layer || m->wrlmethod->set1_bio == nullptr) {
            continue;
        }
        // Each older layer once: at the first message naming it.
        bool first = true;
        DTLS_PQUEUE_ITER e = pqueue_head(&d->retransmit_queue);
        // Walks the queue from its head up to this item and stops as soon as an earlier message
        // names the same layer.
        for (const DTLS_PQUEUE_ITEM *x = pqueue_iterator_next(&e); x != item && first; x = pqueue_iterator_next(&e)) {
            first = kvrl::dtls::sent_of(x)->wrl != m->wrl;
        }
        if (first && m->wrlmethod->set1_bio(m->wrl, s->wbio) == 0) {
            ok = 0;
        }
    }
    return ok;
}

// Makes the kept messages forget the current write layer. Afterwards free_sent_with_layer has no
// layer to free for them, and dtls1_resend_message sends them through whatever write layer is
// current then.
void dtls1_detach_current_write_layer(SSL_CONNECTION *s) {
    DTLS_CONN_STATE *d = s->dtls_state;
    KVRL_RECORD_LAYER *cur = s->record_front.write_layer;
    if (d == nullptr || cur == nullptr) {
        return;
    }
    DTLS_PQUEUE_ITER it = pqueue_head(&d->retransmit_queue);
    while (const DTLS_PQUEUE_ITEM *item = pqueue_iterator_next(&it)) {
        DTLS_SENT_MESSAGE *m = kvrl::dtls::sent_of(item);
        if (m->wrl == cur) {
            m->wrlmethod = nullptr;
            m->wrl = nullptr;
        }
    }
}

// While this returns 1, freeing the current layer would leave kept messages pointing at it. Once
// it has been replaced, free_sent_with_layer frees it together with the last message naming it.
int dtls1_write_layer_in_use(const SSL_CONNECTION *s) {
    const DTLS_CONN_STATE *d = s->dtls_state;
    return d != nullptr && s->record_front.write_layer != nullptr &&
                   kvrl::dtls::layer_named(&d->retransmit_queue, s->record_front.write_layer)
               ? 1
               : 0;
}

// Sends what message_offset and message_bytes describe, one record per pass. Returns 1 when the
// message is out, 0 when there was nothing to send, and -1 or the flush result on failure. Those
// two fields keep the progress, so a later call goes on with the first unsent fragment.
int dtls1_send_buffered_message(SSL_CONNECTION *s, int record_type) {
    DTLS_CONN_STATE *d = kvrl::dtls::state_of(s);
    if (d == nullptr) {
        return -1;
    }
    if (!kvrl::dtls::settle_mtu(s) || kvrl::dtls::path_mtu(s) < kvrl::dtls::min_mtu(s)) {
        return -1;
    }
    const bool hs = record_type == kvrl::record::kHandshake;
    const bool ack = record_type == kvrl::dtls::kAck;
    if (s->message_bytes == 0) {
        return 0;
    }
    // At the start the buffer must hold exactly the header and the announced body. Later calls
    // resume partway through, where this sum no longer holds.
    if (hs && s->message_offset == 0 && s->message_bytes != size_t(d->write_msg_header.msg_len) + kHeaderLength) {
        return -1;
    }
    const KVRL_RECORD_LAYER_METHOD *wm = s->record_front.write_method;
    if (wm == nullptr || s->record_front.write_layer == nullptr) {
        return -1;
    }
    const size_t overhead =
        wm->get_max_record_overhead != nullptr ? wm->get_max_record_overhead(s->record_front.write_layer) : 0;
    s->io_wait_reason = SSL_NOTHING;
    bool retried_mtu = false;
    // The least worth sending: for an ACK the 2-byte list length and one 16-byte record number,
    // otherwise a header and one body byte.
    const size_t min_room = ack ? 18 : kHeaderLength + 1;
    while (s->message_bytes > 0) {
        // Read on each pass, because the retry after a failed write may have settled on a
        // different MTU.
        const size_t mtu = kvrl::dtls::path_mtu(s);
        bool moved = false;
        if (hs && s->message_offset > 0) {
            // A continuation: its header overwrites the last 12 bytes sent.
            if (s->message_offset <= kHeaderLength) {
                return -1;
            }
            // Take a 3000-byte body and room 1400. The first record sends 1400 bytes, leaving
            // offset 1400. Stepping back 12 gives 1388, which is both where the new header goes
            // and the body offset it must state, as body byte 1388 sits at buffer position 1400.
            s->message_offset -= kHeaderLength;
            s->message_bytes += kHeaderLength;
            moved = true;
        }
        // Reverts the step back on each exit before the progress is updated. Otherwise the next
        // attempt would step back a second time and send the wrong range.
        auto undo = [&] {
            if (moved) {
                s->message_offset += kHeaderLength;
                s->message_bytes -= kHeaderLength;
            }
        };
        // Bytes still waiting in the write BIO share the datagram, so they are taken off the room.
        // With an MTU of 1400, an overhead of 37 and 100 bytes pending, 1263 remain.
        const size_t pending = static_cast<size_t>(wbio_ctrl(s, BIO_C_WPENDING) > 0 ? wbio_ctrl(s, BIO_C_WPENDING) : 0);
        size_t room = mtu > overhead + pending ? mtu - overhead - pending : 0;
        if (room < min_room) {
            // Too little room is left beside the pending bytes, so they are flushed and the record
            // gets a datagram of its own. If the flush cannot finish, its result goes back to the
            // caller with the wait reason set to writing.
            const long f = dtls1_flush_write_bio(s);
            if (f <= 0) {
                s->io_wait_reason = SSL_WRITING;
                undo();
                return static_cast<int>(f);
            }
            room = mtu > overhead ? mtu - overhead : 0;
            // Even an empty datagram is too small, so trying again would not help.
            if (room < min_room) {
                undo();
                return -1;
            }
        }
        size_t len = s->message_bytes;
        if (room < len) {
            len = room;
        }
        // A maximum fragment length agreed with the peer bounds handshake
        // records too: the record layer refuses anything longer.
        const size_t effective = kvrl::ssl::ssl_effective_max_fragment(s);
        const size_t maxfrag = effective != 0 ? effective : kvrl::record::kMaxPlaintext;
        if (maxfrag < len) {
            len = maxfrag;
        }
        if (kvrl::dtls::is_dtls13(s) && wm->set_record_space_limit != nullptr) {
            wm->set_record_space_limit(s->record_front.write_layer, room);
        }
        unsigned char *at = msgbuf(s) + s->message_offset;
        unsigned char saved[kHeaderLength];
        bool restore = false;
        if (ack) {
            if (len < 2) {
                undo();
                return -1;
            }
            // A record number takes 16 bytes and must not be split, so the list is rounded down to
            // whole entries. With len 60, 58 bytes are left after the length field, so the list is
            // 48 bytes and the record 50.
            const size_t list = (len - 2) / 16 * 16;
            kvrl::store_be16(at, static_cast<uint16_t>(list));
            len = list + 2;
        } else if (hs) {
            if (len < kHeaderLength) {
                undo();
                return -1;
            }
            // The header is about to cover 12 body bytes that have already gone out. They are
            // saved so that the buffer again holds the message whole for the trace at the end.
            if (s->message_offset > 0) {
                std::memcpy(saved, at, kHeaderLength);
                restore = true;
            }
            // Stored in the state as well as written out, since dtls1_note_sent_record takes the
            // fragment's range from here.
            d->write_msg_header.frag_off = static_cast<uint32_t>(s->message_offset);
            d->write_msg_header.frag_len = static_cast<uint32_t>(len - kHeaderLength);
            if (kvrl::dtls::dtls1_write_message_header(at, d->write_msg_header.msg_type, d->write_msg_header.msg_len,
                                                       d->write_msg_header.seq, s->message_offset,
                                                       d->write_msg_header.frag_len) == 0) {
                if (restore) {
                    std::memcpy(at, saved, kHeaderLength);
                }
                undo();
                return -1;
            }
        }
        size_t written = 0;
        const int r = dtls1_write_bytes(&s->base, static_cast<uint8_t>(record_type), at, len, &written);
        // Restored before the result is looked at, so the failure exits leave the buffer intact
        // too.
        if (restore) {
            std::memcpy(at, saved, kHeaderLength);
        }
        if (r <= 0) {
            // If the write failed because the datagram exceeded the path MTU, the MTU is settled
            // anew and the same fragment is cut again to fit. This happens at most once per call,
            // and not when the application has turned MTU queries off.
            if (!retried_mtu && s->wbio != nullptr && BIO_ctrl(s->wbio, BIO_DGRAM_C_MTU_EXCEEDED, 0, nullptr) > 0 &&
                (s->options & SSL_OPTION_NO_MTU_QUERY) == 0 && kvrl::dtls::settle_mtu(s)) {
                retried_mtu = true;
                // The next pass steps back by itself, so this step has to be reverted first.
                undo();
                continue;
            }
            undo();
            return -1;
        }
        // A record goes out whole or not at all; a partial count cannot be resumed in the middle
        // of a datagram.
        if (written != len) {
            undo();
            return -1;
        }
        // Offset 0 holds only for the first fragment, so the hash is updated once however many
        // records follow. A resent message was hashed the first time it went out and must not be
        // added again.
        if (hs && s->message_offset == 0 && d->in_retransmission == 0 && !outside_transcript(s)) {
            // The transcript takes the message once, unfragmented.
            unsigned char *p = msgbuf(s);
            // The buffer's header still describes the first fragment. It is rewritten with offset
            // 0 and the full length, so the hash does not depend on how the message was cut.
            if (kvrl::dtls::dtls1_write_message_header(p, d->write_msg_header.msg_type, d->write_msg_header.msg_len,
                                                       d->write_msg_header.seq, 0, d->write_msg_header.msg_len) == 0) {
                return -1;
            }
            // The pre-standard version hashes the body without the 12-byte header.
            const bool bad = s->version == DTLS1_BAD_VER;
            const int ok = bad ? ssl3_finish_mac(s, p + kHeaderLength, d->write_msg_header.msg_len)
                               : ssl3_finish_mac(s, p, kHeaderLength + d->write_msg_header.msg_len);
            if (ok == 0) {
                return -1;
            }
        }
        // Each ACK record is a complete list of its own, so it is traced as it goes out, while
        // other messages are traced once at the end.
        if (ack) {
            trace_write(s, kvrl::dtls::kAck, at, len);
        }
        if (written == s->message_bytes) {
            if (!ack) {
                if (hs) {
                    // The trace shows the message whole.
                    (void)kvrl::dtls::dtls1_write_message_header(msgbuf(s), d->write_msg_header.msg_type,
                                                                 d->write_msg_header.msg_len, d->write_msg_header.seq,
                                                                 0, d->write_msg_header.msg_len);
                }
                trace_write(s, record_type, msgbuf(s), s->message_offset + s->message_bytes);
            }
            s->message_offset = 0;
            s->message_bytes = 0;
            return 1;
        }
        // The next ACK record needs a 2-byte list length in front of its entries. Advancing two
        // bytes less lets it overwrite the tail of the list just sent: after a 50-byte record the
        // offset moves by 48.
        const size_t step = ack ? written - 2 : written;
        s->message_offset += step;
        s->message_bytes -= step;
    }
    return 0;
}

int dtls1_write_pending_handshake(SSL_CONNECTION *s) {
    return dtls1_send_buffered_message(s, kvrl::record::kHandshake);
}

// dtls1_start_handshake_header has already written the single byte of the message. Only the
// pre-standard version adds anything: the 2-byte sequence, for the 3 bytes ccs_length reports.
STATEM_CONSTRUCT_RESULT dtls_construct_change_cipher_spec(SSL_CONNECTION *s, KVRL_PKT_WRITER *pkt) {
    DTLS_CONN_STATE *d = kvrl::dtls::state_of(s);
    if (d == nullptr) {
        kvrl_statem_fatal_error(s, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR);
        return CONSTRUCT_ERROR;
    }
    if (s->version == DTLS1_BAD_VER) {
        if (!kvrl::PacketWriterRef(pkt).put_u16(d->hs_write_seq)) {
            kvrl_statem_fatal_error(s, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR);
            return CONSTRUCT_ERROR;
        }
        // In this version the ChangeCipherSpec uses up the number it carries, so the next
        // handshake message must take the following one.
        ++d->next_hs_write_seq;
    }
    return CONSTRUCT_SUCCESS;
}

// Loads a kept message back into the shared message buffer, overwriting its contents, and runs the
// normal write loop on it. The fragments are cut afresh, so they may differ from the first sending
// if the MTU has changed. Returns the write loop's result, or -1 when it could not start.
int dtls1_resend_message(SSL_CONNECTION *s, DTLS_SENT_MESSAGE *m) {
    DTLS_CONN_STATE *d = s->dtls_state;
    if (d == nullptr || BUF_MEM_grow_clean(s->message_buffer, m->len) == 0) {
        return -1;
    }
    std::memcpy(msgbuf(s), m->bytes, m->len);
    s->message_bytes = m->len;
    s->message_offset = 0;
    d->write_msg_header.record_type = m->record_type;
    d->write_msg_header.msg_type = m->msg_type;
    d->write_msg_header.seq = m->seq;
    d->write_msg_header.msg_len = m->msg_len;
    const KVRL_RECORD_LAYER_METHOD *cur_meth = s->record_front.write_method;
    KVRL_RECORD_LAYER *cur = s->record_front.write_layer;
    // A message without a layer of its own, or with the current one, goes out through the current
    // layer and no swap is needed.
    const bool other = m->wrl != nullptr && m->wrl != cur;
    // Keeps the write loop from adding the message to the transcript a second time.
    d->in_retransmission = 1;
    if (other) {
        s->record_front.write_method = m->wrlmethod;
        s->record_front.write_layer = m->wrl;
        // The connection's write BIO may have been replaced since this layer was last used.
        if (m->wrlmethod->set1_bio != nullptr) {
            m->wrlmethod->set1_bio(m->wrl, s->wbio);
        }
    }
    const int r = dtls1_send_buffered_message(s, m->record_type);
    if (other) {
        // An epoch-0 layer used up record numbers on the resend: a new
        // epoch-0 layer made later must go on after them, not reuse numbers
        // the peer has seen.
        uint64_t epoch = 1;
        uint64_t next = 0;
        if (m->wrlmethod->get_epoch != nullptr && m->wrlmethod->get_epoch(m->wrl, &epoch) != 0 && epoch == 0 &&
            m->wrlmethod->get_sequence != nullptr && m->wrlmethod->get_sequence(m->wrl, &next) != 0) {
            s->saved_write_sequence = next;
        }
        // The current layer goes back in whatever the write returned; later messages would
        // otherwise leave under the old epoch's keys.
        s->record_front.write_method = cur_meth;
        s->record_front.write_layer = cur;
    }
    d->in_retransmission = 0;
    (void)dtls1_flush_write_bio(s);
    if (other) {
        // Done after the flush, so bytes that could be sent have left the layer by then.
        kvrl::dtls::drop_write_buffers(m->wrlmethod, m->wrl);
    }
    return r;
}

// Resends the kept messages in queue order, which is their original order with each
// ChangeCipherSpec in its place. In DTLS 1.3 messages already acknowledged are skipped; earlier
// versions have no ACKs, so the whole flight goes. The first failure ends the loop.
int dtls1_resend_flight(SSL_CONNECTION *s) {
    DTLS_CONN_STATE *d = s->dtls_state;
    if (d == nullptr) {
        return 1;
    }
    const bool dtls13 = kvrl::dtls::is_dtls13(s);
    // What the state machine was writing is kept aside: a resend may come
    // between two fragments of a message it is sending.
    const DTLS_WRITE_HEADER saved = d->write_msg_header;
    DTLS_PQUEUE_ITER it = pqueue_head(&d->retransmit_queue);
    while (const DTLS_PQUEUE_ITEM *item = pqueue_iterator_next(&it)) {
        DTLS_SENT_MESSAGE *m = kvrl::dtls::sent_of(item);
        if (dtls13 && m->unacknowledged == 0) {
            continue;
        }
        if (dtls1_resend_message(s, m) <= 0) {
            d->write_msg_header = saved;
            return -1;
        }
    }
    d->write_msg_header = saved;
    return 1;
}

// Decides what a failed read means: either the caller's code is passed back, or the retransmission
// timer has run out and its handling supplies the result.
int dtls1_read_failed(SSL_CONNECTION *s, int code) {
    // A positive code is not a failure, so getting here with one is an internal error.
    if (code > 0) {
        kvrl_statem_fatal_error(s, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR);
        return 0;
    }
    if (!kvrl::dtls::timer_expired(s) || kvrl_statem_has_failed(s) != 0) {
        return code;
    }
    // Outside a handshake no flight is resent from here. The read BIO is marked for a read retry,
    // so the caller sees an ordinary wait for data.
    if (s->handshake_machine.in_handshake == 0) {
        if (s->rbio != nullptr) {
            BIO_set_flags(s->rbio, BIO_FLAGS_READ);
        }
        return code;
    }
    return kvrl::dtls::timer_expiry(s);
}

// The queries the role tables make of the queues.
void dtls1_purge_sent_messages(SSL_CONNECTION *s, int keep) {
    // keep has an effect only in DTLS 1.3. Earlier versions never learn of single messages being
    // acknowledged, so there the whole queue is dropped.
    kvrl::dtls::purge_sent(s, keep != 0 && kvrl::dtls::is_dtls13(s));
}

void dtls1_purge_received_messages(SSL_CONNECTION *s) {
    if (DTLS_CONN_STATE *d = s->dtls_state) {
        kvrl::dtls::purge_received(d);
        d->held_fragment = nullptr;
    }
}

// A ClientHello accepted by the stateless listen was message 0 of a
// handshake that goes on from here: both directions continue at seq.
int kvrl_dtls1_set_message_sequences(SSL_CONNECTION *s, uint16_t seq) {
    DTLS_CONN_STATE *d = kvrl::dtls::state_of(s);
    if (d == nullptr) {
        return 0;
    }
    d->hs_write_seq = seq;
    // The next message built takes seq itself, since dtls1_start_handshake_header uses this value
    // before advancing it.
    d->next_hs_write_seq = seq;
    d->hs_read_seq = seq;
    return 1;
}

int dtls1_has_unacked_messages(const SSL_CONNECTION *s) {
    // Before DTLS 1.3 the answer is 0 even with messages in the queue, because their marks are not
    // cleared by ACKs there.
    return s->dtls_state != nullptr && kvrl::dtls::is_dtls13(s) && kvrl::dtls::any_unacked(s->dtls_state) ? 1 : 0;
}

namespace kvrl::dtls {

bool settle_mtu(SSL_CONNECTION *s) { return dtls1_settle_mtu(s) != 0; }

size_t path_mtu(SSL_CONNECTION *s) {
    const DTLS_CONN_STATE *d = dtls1_state_of(s);
    // Without DTLS state the size is 0, leaving no room for a record.
    return d != nullptr ? d->mtu : 0;
}

size_t min_mtu(SSL_CONNECTION *s) { return dtls1_mtu_floor(s); }

// The record front end keeps the epochs.
uint64_t current_epoch(SSL_CONNECTION *s, bool read) { return dtls1_current_epoch(s, read ? 0x1 : 0x2); }

// Looks at the next unread record of the current batch without consuming it. When the batch is
// used up it returns false and leaves the outputs unset.
bool current_record(SSL_CONNECTION *s, uint64_t *epoch, uint64_t *seq, size_t *remaining) {
    const SSL_RLAYER &rl = s->record_front;
    if (rl.next_record >= rl.record_count) {  // the count never exceeds what holds the batch
        return false;
    }
    const SSL_RLAYER_RECORD &r = rl.records[rl.next_record];
    *epoch = r.epoch;
    // The record number as the record layer gives it: 8 bytes, big-endian.
    *seq = load_be64(r.seq_num);
    *remaining = r.length;
    return true;
}

void timer_start(SSL_CONNECTION *s) { dtls1_timer_arm(s); }

bool timer_expired(SSL_CONNECTION *s) { return dtls1_timer_expired(s) != 0; }

int timer_expiry(SSL_CONNECTION *s) { return dtls1_on_timer_expiry(s); }

}  // namespace kvrl::dtls
