// The DTLS handshake layer: the 12-byte message header, fragmentation of
// outgoing messages to the path MTU with the flight kept for
// retransmission (RFC 6347 section 4.2.4), reassembly of incoming
// fragments that arrive out of order, twice or overlapping (section
// 4.2.3), and DTLS 1.3 ACKs (RFC 9147 section 7).
//
// The handshake's fields live in the connection's DTLS state
// (`DTLS_CONN_STATE`, d1_lib.h), beside the timer and the MTU: the
// sequence numbers, the header being written, the queues of received and
// sent messages and the records to acknowledge.  The record side is
// reached only through the few operations declared at the end.
#ifndef KOVREL_SSL_STATEM_DTLS_H
#define KOVREL_SSL_STATEM_DTLS_H

#include "statem_local.h"

#include "../d1_lib.h"
#include "../record/recordmethod.h"

#include <cstddef>
#include <cstdint>

// A zeroed entry with the four values (the acknowledgement list passes 0
// for the fragment), or null when memory runs out.
DTLS_RECNUM_ENTRY *dtls1_recnum_entry_new(uint64_t epoch, uint64_t seq, uint32_t frag_off, uint32_t frag_len);
// Removes from every kept message the records of epochs below the given
// one.
void dtls1_drop_recnums_below(SSL_CONNECTION *s, uint64_t epoch);
// Frees every entry of a list and empties it (a list kept without a tail
// passes null for it).
void dtls1_recnum_list_free(DTLS_RECNUM_ENTRY **head, DTLS_RECNUM_ENTRY **tail, uint32_t *count);

// A message kept for retransmission, in one block: the record, then the
// message bytes as first written (the 12-byte header with offset 0 and
// the full length, or the ChangeCipherSpec bytes), then on DTLS 1.3 the
// acknowledgement bitmap (one bit per body byte).
struct DTLS_SENT_MESSAGE {
    uint8_t record_type;
    uint8_t msg_type;
    uint32_t msg_len;
    uint16_t seq;
    size_t header_len;
    // Set while the message has records the peer has not acknowledged:
    // from when it is kept until every byte of it is (its record list is
    // then empty).  Every DTLS 1.3 question of acknowledgement reads it:
    // which messages a flight resends, whether any message still waits,
    // what a purge keeps.
    uint32_t unacknowledged;
    // Every record that carried a fragment, the hellos' epoch-0 records
    // too, until acknowledged.
    DTLS_RECNUM_ENTRY *records;
    DTLS_RECNUM_ENTRY *records_tail;
    uint32_t record_count;
    unsigned char *bytes;
    size_t len;
    unsigned char *acked;  // DTLS 1.3, else null
    // The write record layer of the message's epoch: an older epoch's
    // layer lives while a kept message names it.
    const KVRL_RECORD_LAYER_METHOD *wrlmethod;
    KVRL_RECORD_LAYER *wrl;
};

// A message being reassembled or waiting for its turn, in one block with
// its body and, until complete, its reassembly bitmap.
struct DTLS_RECEIVED_MESSAGE {
    uint8_t type;
    uint32_t msg_len;
    uint16_t seq;
    // The part of the message the entry stands for: always all of it (0
    // and msg_len); the bitmap says which bytes have come.
    uint32_t frag_off;
    uint32_t frag_len;
    unsigned char *body;
    unsigned char *bitmap;  // null once complete
};

namespace kvrl::dtls {

inline constexpr size_t kHeaderLength = 12;
inline constexpr uint8_t kAck = 26;
inline constexpr size_t kMaxBufferedAhead = 10;
inline constexpr size_t kMaxAckList = 1023;
inline constexpr size_t kLargestMessage = 12 + 16704;  // before the certificate limit
inline constexpr uint8_t kMaxAckWorthyType = 25;

// The 12-byte header of a handshake fragment.
struct FragmentHeader {
    uint8_t type;
    uint32_t msg_len;
    uint16_t seq;
    uint32_t frag_off;
    uint32_t frag_len;
};

// Writes the header into out[0..12); 1 only when exactly 12 bytes were
// written.
int dtls1_write_message_header(unsigned char *out, uint8_t type, size_t msg_len, uint16_t seq, size_t frag_off,
                               size_t frag_len);
// Reads a header from the first 12 bytes of in.
FragmentHeader read_header(const unsigned char *in);

// Bitmap of one bit per body byte, least significant bit first: sets the
// bits of bytes [off, off + len) and says whether all msg_len bits are set.
void bitmap_set(unsigned char *bitmap, size_t off, size_t len);
bool bitmap_complete(const unsigned char *bitmap, size_t msg_len);
inline size_t bitmap_size(size_t msg_len) { return (msg_len + 7) / 8; }

// The connection's DTLS state (null for a connection without one).
inline DTLS_CONN_STATE *state_of(SSL_CONNECTION *s) { return s->dtls_state; }

// Whether the connection runs DTLS 1.3 (not the pre-standard version, not
// an older DTLS).
bool is_dtls13(const SSL_CONNECTION *s);

// Whether a received message of this type is acknowledged explicitly in
// DTLS 1.3 (RFC 9147 section 7.1).
bool ack_worthy(const SSL_CONNECTION *s, int type);

// ---- Reassembly, independent of the record layer ----

// What the reader knows about the fragment it offers.
struct FragmentContext {
    size_t max_message;     // largest acceptable message length (the body)
    bool dtls13;            // record epochs checked, ACKs noted
    bool current_epoch;     // the record's epoch is the current read epoch
    uint64_t record_epoch;  // of the record carrying the fragment
    bool server;
};

// Results of offering a fragment to the queue.
inline constexpr int kStored = -3;  // kept or dropped: read on
inline constexpr int kFailed = -1;
// What to note for acknowledgement: none, the record, or the record with an
// ACK to be written at once.
enum class AckNote { none, record, record_now };

// Where a fragment's bytes come from: read reads exactly len bytes into
// out, false when they do not all come.
struct FragmentSource {
    bool (*read)(void *arg, unsigned char *out, size_t len);
    void *arg;
};
// A fragment whose bytes did not come.
inline constexpr int kNotRead = 0;

// Places a part of a message into its queue entry (made on first use),
// its bytes read straight into the entry's body: kStored (also for a part
// of a message complete already, read and dropped), kFailed for a
// fragment outside its message, a message too large, or a part that
// disagrees with the entry's type or length, kNotRead when the bytes do
// not come (a new entry is freed).
int place_fragment(DTLS_CONN_STATE *d, const FragmentHeader &h, const FragmentSource &src, const FragmentContext &ctx,
                   AckNote *note);
// Adds a fragment of a message with another sequence number than the one
// expected, or a part of the expected one: kStored, kFailed from
// place_fragment, or 0 (a fragment outside its message, a whole message
// too large, bytes that did not come, or no memory).  `note` says whether
// the carrying record is to be acknowledged.  A dropped fragment's bytes
// are read and thrown away.
int queue_fragment(DTLS_CONN_STATE *d, const FragmentHeader &h, const FragmentSource &src, const FragmentContext &ctx,
                   AckNote *note);
// Whether a fragment of another message than the expected one is dropped
// unread (old, more than ten ahead, a whole repeat of a queued message, a
// Finished before anything was read, or of another epoch), and what its
// record then gets noted for.
bool future_dropped(const DTLS_CONN_STATE *d, const FragmentHeader &h, const FragmentContext &ctx);
AckNote dropped_note(const DTLS_CONN_STATE *d, const FragmentHeader &h, const FragmentContext &ctx);
// Takes the next expected message from the queue when it is complete,
// dropping stale entries on the way; with restart_allowed a complete
// first ClientHello (sequence 0) counts as the client starting over
// (*restart set).  Null when the next message is not ready.
DTLS_RECEIVED_MESSAGE *pop_ready(DTLS_CONN_STATE *d, bool restart_allowed, bool *restart);
// Whether the message with the next expected sequence is complete in the
// queue.
bool next_buffered(const DTLS_CONN_STATE *d);
// Frees every queued received message.
void purge_received(DTLS_CONN_STATE *d);
void free_received(DTLS_RECEIVED_MESSAGE *m);

// ---- Sent messages ----

inline DTLS_SENT_MESSAGE *sent_of(const DTLS_PQUEUE_ITEM *item) { return static_cast<DTLS_SENT_MESSAGE *>(item->data); }
inline DTLS_RECEIVED_MESSAGE *received_of(const DTLS_PQUEUE_ITEM *item) {
    return static_cast<DTLS_RECEIVED_MESSAGE *>(item->data);
}
// Takes a record entry out of a message's list (its count lowered); the
// entry is the caller's.
void unlink_record(DTLS_SENT_MESSAGE *m, DTLS_RECNUM_ENTRY *r);
// The queue priority: sequence * 2, one less for a ChangeCipherSpec, cut to
// 16 bits.
uint16_t queue_priority(uint32_t seq, bool ccs);
void dtls1_free_sent_message(DTLS_SENT_MESSAGE *m);
// Empties the retransmission queue; with keep_unacked the DTLS 1.3
// messages still unacknowledged stay.
void purge_sent(SSL_CONNECTION *s, bool keep_unacked);
// Frees every sent handshake message of the type, whatever its
// acknowledgement; the others stay in their order.
void purge_sent_of_type(SSL_CONNECTION *s, uint8_t msg_type);

// ---- ACKs ----

// Notes a received record for acknowledgement (no duplicates, at most
// 1023 entries): false only when allocation fails.
bool note_ack(DTLS_CONN_STATE *d, uint64_t epoch, uint64_t seq);
void purge_acks(DTLS_CONN_STATE *d);
// Applies one acknowledged record number to the queue: the messages that
// lost a record.  Returns whether any record matched.
bool apply_ack(DTLS_CONN_STATE *d, uint64_t epoch, uint64_t seq);
// Whether any sent message still has unacknowledged records.
bool any_unacked(const DTLS_CONN_STATE *d);

// Fragment planning of the write loop: for a message of body length
// msg_len sent with room bytes per record (header included), the body
// offset and length of fragment i; false past the last one.
bool plan_fragment(size_t msg_len, size_t room, size_t i, size_t *off, size_t *len);

}  // namespace kvrl::dtls

// ---- The handshake side's operations (C linkage names of the protocol) ----

int dtls1_start_handshake_header(SSL_CONNECTION *s, KVRL_PKT_WRITER *pkt, int htype);
int dtls1_keep_for_retransmit(SSL_CONNECTION *s, int record_type);
int dtls1_send_buffered_message(SSL_CONNECTION *s, int record_type);
int dtls1_resend_message(SSL_CONNECTION *s, DTLS_SENT_MESSAGE *m);
int dtls1_resend_flight(SSL_CONNECTION *s);
int dtls1_read_failed(SSL_CONNECTION *s, int code);
int dtls1_write_pending_handshake(SSL_CONNECTION *s);
int dtls_get_message(SSL_CONNECTION *s, int *mt);
int dtls_take_message_body(SSL_CONNECTION *s, size_t *len);
// The reader's fragment steps: the fragment's bytes are read from the
// record layer and placed (a part of the expected message) or queued or
// dropped (another message); kStored, kFailed, or 0.
int dtls1_add_fragment(SSL_CONNECTION *s, const kvrl::dtls::FragmentHeader &h);
int dtls1_buffer_future_message(SSL_CONNECTION *s, const kvrl::dtls::FragmentHeader &h);
int dtls_record_ack_pending(SSL_CONNECTION *s);
int dtls_finish_deferred_key_update(SSL_CONNECTION *s);
int dtls_server_ack_interrupt_state(int state);
STATEM_CONSTRUCT_RESULT dtls_construct_change_cipher_spec(SSL_CONNECTION *s, KVRL_PKT_WRITER *pkt);
STATEM_CONSTRUCT_RESULT dtls_construct_ack(SSL_CONNECTION *s, KVRL_PKT_WRITER *pkt);
STATEM_MSG_RESULT dtls_process_ack(SSL_CONNECTION *s, KVRL_PKT_READER *pkt);
int dtls1_next_message_buffered(SSL_CONNECTION *s);
// Frees the kept messages; with keep set, DTLS 1.3 keeps those not yet
// acknowledged, in their order.
void dtls1_purge_sent_messages(SSL_CONNECTION *s, int keep);
int dtls1_has_unacked_messages(const SSL_CONNECTION *s);
// The stateless listen took message sequence 0 with its HelloVerifyRequest
// exchange: the next handshake messages in both directions carry seq.  0
// when the connection has no DTLS handshake state.
int kvrl_dtls1_set_message_sequences(SSL_CONNECTION *s, uint16_t seq);
// DTLS 1.3 KeyUpdate of ours: one in the queue not yet acknowledged; one
// whose key change waits for its ACK; the mark set after writing it.
int dtls1_has_unacked_key_update(const SSL_CONNECTION *s);
int dtls13_own_keyupdate_waiting(const SSL_CONNECTION *s);
void dtls13_mark_keyupdate_waiting(SSL_CONNECTION *s);
// DTLS 1.3 server: after its ServerHello, reading moves to the handshake
// epoch.
int dtls13_begin_handshake_epoch(SSL_CONNECTION *s);
// Whether a kept message was sent with the current write layer: the record
// front end, replacing that layer, then leaves it to the kept messages,
// and the last of them to be freed frees it.
int dtls1_write_layer_in_use(const SSL_CONNECTION *s);
// The connection is being freed: no kept message names the current write
// layer any more, so the record front end frees it once.
void dtls1_detach_current_write_layer(SSL_CONNECTION *s);
// The record layer reports a DTLS 1.3 handshake record it wrote: the record
// is added to the message being sent (found by its priority).
int dtls1_note_sent_record(SSL_CONNECTION *s, uint64_t epoch, uint64_t seq);
// The application-data and alert slots of the DTLS methods.
int dtls1_write_app_data_bytes(SSL *s, uint8_t type, const void *buf, size_t len, size_t *written);
int dtls1_dispatch_alert(SSL *s);

// ---- The record side ----
// What the handshake needs of the DTLS record front end and connection
// support, in one place (statem_dtls.cpp): each answers conservatively
// (with no MTU to be had, nothing is sent).
namespace kvrl::dtls {
// The path MTU settled for this flight (a pending link MTU taken in, the
// BIO asked when allowed): false when none can be had.
bool settle_mtu(SSL_CONNECTION *s);
// The datagram payload in use, and the smallest one allowed.
size_t path_mtu(SSL_CONNECTION *s);
size_t min_mtu(SSL_CONNECTION *s);
// The current epoch of the read (read true) or write record layer.
uint64_t current_epoch(SSL_CONNECTION *s, bool read);
// The record the front end is reading from: its epoch, sequence number and
// unread bytes; false when it holds none.
bool current_record(SSL_CONNECTION *s, uint64_t *epoch, uint64_t *seq, size_t *remaining);
// The retransmission timer: started as a flight goes out; expired; its expiry handled (the flight sent
// again; -1 after too many).
void timer_start(SSL_CONNECTION *s);
bool timer_expired(SSL_CONNECTION *s);
int timer_expiry(SSL_CONNECTION *s);
}  // namespace kvrl::dtls

// The receive queue emptied (the connection support calls it when a
// handshake ends or the connection is cleared).
void dtls1_purge_received_messages(SSL_CONNECTION *s);

#endif  // KOVREL_SSL_STATEM_DTLS_H
