// The QUIC receive record layer.
#include "quic_record_rx.h"

#include <kovrel/crypto.h>

#include "internal/err.h"
#include "internal/mem.h"

#include <cstring>

namespace {

// A packet record: the public part, then the private one, then the buffer
// (an Initial's token, then the decrypted payload), in one block.
struct RXE {
    // Must stay the first member: record_of casts a packet pointer straight back to its record.
    QUIC_RX_PACKET pkt;
    RXE *next;
    size_t data_len;
    // Counts the buffer alone, without the RXE in front of it.
    size_t alloc_len;
    int32_t refcount;
    QUIC_PACKET_HEADER hdr;
    BIO_ADDR peer;
    BIO_ADDR local;
    KVRL_TIME_VALUE time;
    size_t datagram_len;
    uint64_t key_epoch;
    uint64_t datagram_id;
    uint64_t pn;
    // The buffer starts right behind the struct, so a pointer into it goes stale when grow_record
    // moves the block.
    uint8_t *buf() { return reinterpret_cast<uint8_t *>(this + 1); }
};

// An intrusive queue, first in, first out: the link is the entry's own next field, so an entry can
// be in one list at a time. When the list is empty both head and tail are null.
template <class T>
struct List {
    T *head = nullptr;
    T *tail = nullptr;
    size_t count = 0;
    void push(T *e) {
        e->next = nullptr;
        if (tail != nullptr) {
            tail->next = e;
        } else {
            head = e;
        }
        tail = e;
        ++count;
    }
    T *pop() {
        T *e = head;
        if (e != nullptr) {
            head = e->next;
            // Without this reset the next push would link its entry behind the one just popped,
            // and head would stay null.
            if (head == nullptr) {
                tail = nullptr;
            }
            --count;
            e->next = nullptr;
        }
        return e;
    }
    // Moves every entry of o to the end of this list, in order.
    void append(List &o) {
        // Leaves o empty. It must be a different list: appended to itself, a list that is not
        // empty would never run out.
        while (T *e = o.pop()) {
            push(e);
        }
    }
};

// At most this many packets of one datagram are looked at (the masks'
// width).
constexpr size_t kMaxPacketsPerDatagram = 64;
// A shorter rest is not parsed: with 1195 of 1200 bytes walked, the last 5 are ignored.
constexpr size_t kMinPacketLen = 7;
// Datagrams that wait for the next read, beyond which a new one is given
// back unread: a peer may send faster than its connection is ticked (or
// to a connection that is never ticked again), and each one held is a
// buffer of up to the MTU.  Two full reads of the network go in before any
// is dropped, and a dropped datagram is only a lost one (RFC 9000 section
// 13.3 recovers it).
constexpr size_t kMaxPendingDatagrams = 64;
bool addr_set(const BIO_ADDR &a) { return BIO_ADDR_family(&a) != 0; }

}  // namespace

struct KVRL_QRX {
    KVRL_LIB_CTX *libctx;
    const char *propq;
    QUIC_DEMUX *demux;
    size_t short_conn_id_len;
    size_t max_deferred;
    // Datagrams with their deferred flag set, whether they sit in deferred or are back in pending
    // for another try. The flag and this count change together.
    size_t num_deferred;
    // Datagrams in these two lists belong to this object until they go back to the demux.
    List<QUIC_URXE> pending;
    List<QUIC_URXE> deferred;
    List<RXE> free_packets;
    List<RXE> ready_packets;
    // Per packet number space, the highest number that was authenticated and accepted; truncated
    // numbers are expanded against it.
    uint64_t largest_pn[QUIC_SPACE_COUNT];
    QUIC_ENC_LEVEL_SET el_set;
    uint64_t bytes_received;
    uint64_t forged_count;
    // The number of the packet that set off the latest key update. While the level is updating,
    // the old key is refused from this number on.
    uint64_t cur_epoch_start_pn;
    KVRL_QRX_LATE_VALIDATION_CB late_validation_cb;
    void *late_validation_arg;
    KVRL_QRX_KEY_UPDATE_CB key_update_cb;
    void *key_update_arg;
    uint8_t init_key_phase_bit;
    uint8_t allow_1rtt;
    KVRL_QUIC_MSG_CB msg_callback;
    void *msg_callback_arg;
    void *msg_callback_conn;
    // A plain integer, like the count in each record, so calls on one object must not overlap
    // between threads.
    int32_t refcount;
};

namespace {

// Puts a record back for reuse.
void recycle(KVRL_QRX *q, RXE *r) { q->free_packets.push(r); }

// A record whose buffer holds at least n bytes, or null.
RXE *take_record(KVRL_QRX *q, size_t n) {
    // Only the front record is tried. If it is too small it is grown rather than passed over: one
    // with room for 500 bytes is reallocated when 1200 are asked for. If that fails the old block
    // is still valid and goes back to the list.
    RXE *r = q->free_packets.pop();
    if (r == nullptr || r->alloc_len < n) {
        void *p = KVRL_REALLOC(r, sizeof(RXE) + n);
        if (p == nullptr) {
            if (r != nullptr) {
                recycle(q, r);
            }
            return nullptr;
        }
        r = static_cast<RXE *>(p);
        r->alloc_len = n;
    }
    // The wipe clears the whole struct, so the buffer size has to be carried across it.
    const size_t alloc = r->alloc_len;
    *r = RXE{};
    r->alloc_len = alloc;
    return r;
}

// Grows a record (which may move) to hold n bytes; the list links are not
// live while a record is being filled.
bool grow_record(RXE *&r, size_t n) {
    // On failure r is unchanged and still the caller's. On success references into the old record,
    // its header included, must be taken anew.
    if (r->alloc_len >= n) {
        return true;
    }
    void *p = KVRL_REALLOC(r, sizeof(RXE) + n);
    if (p == nullptr) {
        return false;
    }
    r = static_cast<RXE *>(p);
    r->alloc_len = n;
    return true;
}

uint32_t space_of(uint32_t level) { return kvrl_quic_level_to_space(level); }

// Decrypts ciphertext (tag included) into dst; RFC 9001 section 5.3.
bool decrypt_packet(KVRL_QRX *q, uint8_t *dst, const uint8_t *src, size_t src_len, size_t *dec_len, const uint8_t *aad,
                    size_t aad_len, uint64_t pn, uint32_t level, uint8_t key_phase, uint64_t *rx_key_epoch) {
    // Writes *dec_len and *rx_key_epoch only on success. The EVP calls take int lengths, hence the
    // upper bounds, and a packet that is no more than a tag is refused: with a 16-byte tag, 17
    // bytes is the shortest accepted.
    QUIC_ENC_LEVEL *el = kvrl_qrl_enc_level_set_get(&q->el_set, level, 1);
    if (el == nullptr || src_len > INT32_MAX || aad_len > INT32_MAX || src_len <= el->tag_length) {
        return false;
    }
    if (q->forged_count >= kvrl_qrl_get_suite_integrity_limit(el->suite_id)) {
        return false;  // RFC 9001 section 6.6: nothing more is decrypted
    }
    // Levels other than 1-RTT have no key phase and stay at slot 0, epoch 0.
    size_t slot = 0;
    uint64_t epoch = 0;
    if (level == QUIC_LEVEL_1RTT) {
        if (key_phase > 1) {
            return false;
        }
        const bool other = key_phase != (el->key_epoch & 1);
        switch (el->el_state) {
        // Slots are indexed by phase bit, and the other slot is taken as the next key. At epoch 4
        // a packet with phase 0 opens with slot 0 as epoch 4, one with phase 1 with slot 1 as
        // epoch 5.
        case QUIC_EL_STATE_NORMAL:
            slot = key_phase;
            epoch = other ? el->key_epoch + 1 : el->key_epoch;
            break;
        // Here the other slot is taken as the previous key. At epoch 5 a packet with phase 0
        // belongs to epoch 4.
        case QUIC_EL_STATE_UPDATING:
            slot = key_phase;
            epoch = other ? el->key_epoch - 1 : el->key_epoch;
            // The previous key serves only packets sent before the update.
            if (other && pn >= q->cur_epoch_start_pn) {
                return false;
            }
            break;
        // Just the current key is used, whatever the phase bit says; a packet under another key
        // then fails its tag.
        case QUIC_EL_STATE_COOLDOWN:
            slot = el->key_epoch & 1;
            epoch = el->key_epoch;
            break;
        default:
            return false;
        }
    }
    EVP_CIPHER_CTX *ctx = el->key_slots[slot];
    const size_t iv_len = kvrl_qrl_get_suite_cipher_iv_len(el->suite_id);
    if (ctx == nullptr || iv_len < 8 || iv_len > QUIC_MAX_IV_LEN) {
        return false;
    }
    // The nonce is the IV with the packet number XORed, big-endian, into its last 8 bytes. With a
    // 12-byte IV and number 0x0102, byte 11 is XORed with 0x02 and byte 10 with 0x01. The check
    // for at least 8 bytes keeps the index in range.
    kvrl::Wiped<uint8_t[QUIC_MAX_IV_LEN]> nonce;
    std::memcpy(nonce.v, el->ivs[slot], iv_len);
    for (size_t i = 0; i < 8; ++i) {
        nonce.v[iv_len - 1 - i] ^= static_cast<uint8_t>(pn >> (8 * i));
    }
    const size_t ct_len = src_len - el->tag_length;
    int l = 0, f = 0;
    // A packet that fails to open is dropped without a trace: what the
    // cipher raised about it goes with it.
    kvrl::err::Mark mark;
    // Null cipher and key keep what the context already holds; only the nonce is new. The header
    // goes in as additional data before the ciphertext, and the l it sets is overwritten by the
    // second update.
    if (!EVP_CipherInit_ex(ctx, nullptr, nullptr, nullptr, nonce.v, 0) ||
        !EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, static_cast<int>(el->tag_length),
                             const_cast<uint8_t *>(src + ct_len)) ||
        !EVP_CipherUpdate(ctx, nullptr, &l, aad, static_cast<int>(aad_len)) ||
        !EVP_CipherUpdate(ctx, dst, &l, src, static_cast<int>(ct_len))) {
        return false;
    }
    // The tag is checked here, so the plaintext in dst counts for nothing until this succeeds.
    // Only this failure raises forged_count; the refusals above say nothing about forgery.
    if (!EVP_CipherFinal_ex(ctx, dst + l, &f)) {
        ++q->forged_count;
        return false;
    }
    *dec_len = static_cast<size_t>(l + f);
    *rx_key_epoch = epoch;
    return true;
}

// Fills the record's delivered fields and queues it.
void deliver(KVRL_QRX *q, RXE *r, QUIC_URXE *e, uint64_t pn, uint64_t key_epoch) {
    r->pn = pn;
    r->key_epoch = key_epoch;
    r->datagram_len = e->data_len;
    r->peer = e->peer;
    r->local = e->local;
    r->time = e->time;
    r->datagram_id = e->datagram_id;
    q->ready_packets.push(r);
}

// next goes on with the packet after this one; stop gives up the rest of the datagram, because its
// next packet cannot be found or memory ran out.
enum class Walk { next, stop };

// One packet of a datagram at offset *at (packet index i).  Sets *deferred
// when the packet waits for keys.
Walk process_packet(KVRL_QRX *q, QUIC_URXE *e, size_t i, size_t &at, QUIC_CONN_ID &first_dcid, bool &deferred) {
    // The same bit in processed and hpr_removed stands for packet i, so a datagram walked again
    // must split into the same packets in the same order.
    const uint64_t bit = uint64_t(1) << i;
    uint8_t *const data = e->data();
    const size_t rest = e->data_len - at;
    // Sized for all that is left of the datagram, which covers the token and payload of a packet
    // within it.
    RXE *r = take_record(q, rest);
    if (r == nullptr) {
        e->processed |= bit;
        return Walk::stop;
    }
    auto drop_record = [&] { recycle(q, r); };
    kvrl::PacketReader rd(data + at, rest);
    QUIC_PACKET_HEADER_POSITIONS pos{};
    // On a second walk an earlier packet may already have had its protection removed in place, so
    // its header must be read as a plain one.
    const bool unprotected = (e->hpr_removed & bit) != 0;
    if (!kvrl_quic_wire_read_header(rd.raw(), q->short_conn_id_len, unprotected ? 0 : 1, 0, &r->hdr, &pos, nullptr)) {
        e->processed |= bit;
        drop_record();
        return Walk::stop;  // the packet's end cannot be found
    }
    const size_t pkt_start = at;
    const size_t pkt_end = e->data_len - rd.remaining();
    // Moves on before any of the checks below, so a skipped or deferred packet does not hold up
    // the ones behind it.
    at = pkt_end;
    QUIC_PACKET_HEADER &h = r->hdr;
    if (i == 0) {
        first_dcid = h.dcid;
    }
    auto skip = [&] {
        e->processed |= bit;
        drop_record();
        return Walk::next;
    };
    // Checked only after the header is read, since the header tells where the packet ends. Take an
    // Initial opened on the first walk with a 1-RTT packet waiting behind it: the second walk
    // steps over the Initial, without delivering it twice, to reach the other.
    if ((e->processed & bit) != 0) {
        return skip();
    }
    // Version 0, which marks a Version Negotiation packet, passes this test.
    if (h.version > QUIC_VERSION_1 || h.packet_type == QUIC_PACKET_TYPE_0RTT) {
        return skip();
    }
    const bool plain = h.packet_type == QUIC_PACKET_TYPE_RETRY || h.packet_type == QUIC_PACKET_TYPE_VERSION_NEG;
    // Packets behind the first must carry its connection ID, and Retry and Version Negotiation are
    // accepted only at the front.
    if (i > 0 && (plain || !kvrl_quic_conn_id_eq(&h.dcid, &first_dcid))) {
        return skip();
    }
    // These two are not encrypted and have no packet number, so the payload is copied as it is and
    // UINT64_MAX stands in for the number. Nothing has authenticated them at this point.
    if (plain) {
        std::memcpy(r->buf(), h.payload, static_cast<size_t>(h.payload_length));
        h.payload = r->buf();
        r->data_len = static_cast<size_t>(h.payload_length);
        e->processed |= bit;
        deliver(q, r, e, UINT64_MAX, 0);
        return Walk::next;
    }
    // The level of what is left: 0-RTT packets were skipped above.
    uint32_t level = QUIC_LEVEL_1RTT;
    switch (h.packet_type) {
    case QUIC_PACKET_TYPE_INITIAL:
        level = QUIC_LEVEL_INITIAL;
        break;
    case QUIC_PACKET_TYPE_HANDSHAKE:
        level = QUIC_LEVEL_HANDSHAKE;
        break;
    case QUIC_PACKET_TYPE_1RTT:
        break;
    default:
        return skip();
    }
    const int have = kvrl_qrl_enc_level_set_have_keys(&q->el_set, level);
    // The processed bit stays clear, so the packet is tried again once its datagram is requeued.
    // 1-RTT packets wait even with keys at hand until kvrl_qrx_allow_1rtt_processing is called.
    if (have == 0 || (level == QUIC_LEVEL_1RTT && !q->allow_1rtt)) {
        deferred = true;
        drop_record();
        return Walk::next;
    }
    // A negative answer drops the packet instead of keeping it for later.
    if (have < 0) {
        return skip();
    }
    QUIC_ENC_LEVEL *el = kvrl_qrl_enc_level_set_get(&q->el_set, level, 1);
    // The token moves into the record, so the packet no longer points into
    // the datagram.
    size_t token_len = 0;
    if (h.packet_type == QUIC_PACKET_TYPE_INITIAL && h.token_length != 0) {
        token_len = static_cast<size_t>(h.token_length);
        std::memcpy(r->buf(), h.token, token_len);
    }
    if (!unprotected) {
        // A packet too short for a full sample (RFC 9001 section 5.4.2)
        // cannot be genuine: drop it without a word.
        if (pos.sample_length < QUIC_HDR_PROT_SAMPLE_LEN) {
            return skip();
        }
        if (!kvrl_quic_hdr_protector_unprotect(&el->hdr_protector, &pos)) {
            return skip();
        }
        // Set as soon as the bytes have changed: removing the mask a second time would scramble
        // the header again. The header is then read anew, as the packet number and its length were
        // hidden before, and must end where the first reading did.
        e->hpr_removed |= bit;
        kvrl::PacketReader again(data + pkt_start, e->data_len - pkt_start);
        if (!kvrl_quic_wire_read_header(again.raw(), q->short_conn_id_len, 0, 0, &h, nullptr, nullptr) ||
            e->data_len - again.remaining() != pkt_end) {
            return skip();
        }
    }
    // The second reading pointed the token into the datagram again; this turns it to the copy.
    h.token = token_len != 0 ? r->buf() : nullptr;
    uint64_t pn = 0;
    // The wire carries just the low bytes of the number. With 1000 as the largest so far, a single
    // byte 0xEC expands to 1004 (0x3EC).
    if (!kvrl_quic_wire_expand_pn(h.pn_bytes, h.pn_length, q->largest_pn[space_of(level)], &pn)) {
        return skip();
    }
    // Covers the header up to and including the packet number, which is the additional data for
    // the tag. It has to be taken while payload still points into the datagram.
    const size_t hdr_len = static_cast<size_t>(h.payload - (data + pkt_start));
    // Called before decryption, so the callback also sees headers of packets that then fail to
    // authenticate.
    if (q->msg_callback != nullptr) {
        q->msg_callback(0, 1, QUIC_MSG_TYPE_PACKET, data + pkt_start, hdr_len, q->msg_callback_conn,
                        q->msg_callback_arg);
    }
    const size_t need = token_len + static_cast<size_t>(h.payload_length);
    if (!grow_record(r, need)) {
        e->processed |= bit;
        recycle(q, r);
        return Walk::stop;
    }
    // From here on use hh, as h may refer to a freed block.
    QUIC_PACKET_HEADER &hh = r->hdr;  // the record may have moved
    if (token_len != 0) {
        hh.token = r->buf();
    }
    size_t dec_len = 0;
    uint64_t rx_epoch = 0;
    if (!decrypt_packet(q, r->buf() + token_len, hh.payload, static_cast<size_t>(hh.payload_length), &dec_len,
                        data + pkt_start, hdr_len, pn, level, hh.key_phase, &rx_epoch)) {
        return skip();
    }
    // Runs after authentication but before largest_pn moves or a key update starts, so a refused
    // packet changes neither.
    if (q->late_validation_cb != nullptr &&
        !q->late_validation_cb(pn, static_cast<int>(space_of(level)), q->late_validation_arg)) {
        return skip();
    }
    // A packet whose key phase differs from the current one starts the
    // receiver's key update (RFC 9001 section 6.2).  While an update or its
    // cool-down runs the level refuses the request; the packet, which has
    // authenticated, is delivered all the same.
    if (level == QUIC_LEVEL_1RTT && hh.key_phase != (el->key_epoch & 1)) {
        if (kvrl_qrl_enc_level_set_key_update(&q->el_set, level)) {
            q->cur_epoch_start_pn = pn;
            if (q->key_update_cb != nullptr) {
                q->key_update_cb(pn, q->key_update_arg);
            }
        }
    }
    e->processed |= bit;
    r->data_len = dec_len;
    hh.payload = r->buf() + token_len;
    hh.payload_length = dec_len;
    // Raised only for accepted packets, so a forged number cannot shift how later ones expand. A
    // late packet with a lower number leaves it alone.
    if (pn > q->largest_pn[space_of(level)]) {
        q->largest_pn[space_of(level)] = pn;
    }
    deliver(q, r, e, pn, level == QUIC_LEVEL_1RTT ? rx_epoch : 0);
    return Walk::next;
}

// Takes over the datagram: afterwards it is either in deferred or back with the demux. Release is
// possible even when packets were delivered, as their records hold their own copies.
void process_datagram(KVRL_QRX *q, QUIC_URXE *e) {
    q->bytes_received += e->data_len;
    bool deferred = false;
    if (e->data_len >= kMinPacketLen) {
        QUIC_CONN_ID first_dcid{};
        size_t at = 0;
        for (size_t i = 0; i < kMaxPacketsPerDatagram && e->data_len - at >= kMinPacketLen; ++i) {
            if (process_packet(q, e, i, at, first_dcid, deferred) == Walk::stop) {
                break;
            }
        }
    }
    // One packet without keys is enough to keep the datagram. One that was deferred before already
    // has its place in the count and is kept even at the limit; a new one beyond max_deferred is
    // released, and its waiting packets are lost.
    if (deferred && (e->deferred || q->num_deferred < q->max_deferred)) {
        if (!e->deferred) {
            e->deferred = 1;
            ++q->num_deferred;
        }
        q->deferred.push(e);
        return;
    }
    if (e->deferred) {
        e->deferred = 0;
        --q->num_deferred;
    }
    kvrl_quic_demux_release_urxe(q->demux, e);
}

// The pointers are set only now because they lead into the record itself, which could still move
// while it was being filled. An address whose family is 0 is handed out as null.
QUIC_RX_PACKET *hand_out(KVRL_QRX *q) {
    RXE *r = q->ready_packets.pop();
    if (r == nullptr) {
        return nullptr;
    }
    r->refcount = 1;
    QUIC_RX_PACKET &p = r->pkt;
    p.hdr = &r->hdr;
    p.peer = addr_set(r->peer) ? &r->peer : nullptr;
    p.local = addr_set(r->local) ? &r->local : nullptr;
    p.datagram_len = r->datagram_len;
    p.pn = r->pn;
    p.rx_time = r->time;
    // Names the object whose free list gets the record on release. A packet injected elsewhere is
    // handed out by the new object and so changes owner here.
    p.qrx = q;
    p.key_epoch = r->key_epoch;
    p.datagram_id = r->datagram_id;
    return &p;
}

RXE *record_of(QUIC_RX_PACKET *p) { return reinterpret_cast<RXE *>(p); }
static_assert(offsetof(RXE, pkt) == 0);

}  // namespace

// The new object holds one reference. The demux, library context and property string are kept as
// pointers and must outlive it.
KVRL_QRX *kvrl_qrx_create(const KVRL_QRX_ARGS *args) {
    if (args == nullptr || args->demux == nullptr || args->max_deferred == 0 ||
        args->short_conn_id_len > QUIC_MAX_CONN_ID_LEN) {
        return nullptr;
    }
    KVRL_QRX *q = kvrl::create<KVRL_QRX>();
    if (q == nullptr) {
        return nullptr;
    }
    *q = KVRL_QRX{};
    q->libctx = args->libctx;
    q->propq = args->propq;
    q->demux = args->demux;
    q->short_conn_id_len = args->short_conn_id_len;
    q->max_deferred = args->max_deferred;
    for (uint32_t s = 0; s < QUIC_SPACE_COUNT; ++s) {
        q->largest_pn[s] = args->init_largest_pn[s];
    }
    q->init_key_phase_bit = args->init_key_phase_bit;
    q->refcount = 1;
    return q;
}

// Null also when the count is at its maximum, so the caller must check before relying on the
// reference.
KVRL_QRX *kvrl_qrx_up_ref(KVRL_QRX *qrx) {
    if (qrx == nullptr || qrx->refcount == INT32_MAX) {
        return nullptr;
    }
    ++qrx->refcount;
    return qrx;
}

void kvrl_qrx_destroy(KVRL_QRX *qrx) {
    if (qrx == nullptr || --qrx->refcount > 0) {
        return;
    }
    // Packets still held by a caller are in neither list and are not freed here. They must be
    // released before the last reference goes, because a release pushes the record onto this
    // object's free list.
    while (RXE *r = qrx->free_packets.pop()) {
        KVRL_FREE(r);
    }
    while (RXE *r = qrx->ready_packets.pop()) {
        KVRL_FREE(r);
    }
    while (QUIC_URXE *e = qrx->pending.pop()) {
        kvrl_quic_demux_release_urxe(qrx->demux, e);
    }
    while (QUIC_URXE *e = qrx->deferred.pop()) {
        kvrl_quic_demux_release_urxe(qrx->demux, e);
    }
    for (uint32_t l = 0; l < QUIC_LEVEL_COUNT; ++l) {
        kvrl_qrl_enc_level_set_discard(&qrx->el_set, l);
    }
    kvrl::destroy(qrx);
}

// Takes ownership of e, even when the queue is full. The marks of an earlier use are cleared, as
// stale bits would make the walk pass over new packets.
void kvrl_qrx_inject_datagram(KVRL_QRX *qrx, QUIC_URXE *e) {
    if (qrx == nullptr || e == nullptr) {
        return;
    }
    if (qrx->pending.count >= kMaxPendingDatagrams) {
        kvrl_quic_demux_release_urxe(qrx->demux, e);
        return;
    }
    e->deferred = 0;
    e->processed = 0;
    e->hpr_removed = 0;
    qrx->pending.push(e);
    if (qrx->msg_callback != nullptr) {
        qrx->msg_callback(0, 1, QUIC_MSG_TYPE_DATAGRAM, e->data(), e->data_len, qrx->msg_callback_conn,
                          qrx->msg_callback_arg);
    }
}

namespace {

// Deferred datagrams go behind those already pending and keep their flag, so num_deferred stays as
// it is.
void requeue_deferred(KVRL_QRX *q) { q->pending.append(q->deferred); }

}  // namespace

int kvrl_qrx_provide_secret(KVRL_QRX *qrx, uint32_t level, uint32_t suite_id, EVP_MD *md, const uint8_t *secret,
                            size_t secret_len) {
    if (qrx == nullptr || level >= QUIC_LEVEL_COUNT) {
        return 0;  // a given digest stays the caller's
    }
    if (!kvrl_qrl_enc_level_set_provide_secret(&qrx->el_set, qrx->libctx, qrx->propq, level, suite_id, md, secret,
                                               secret_len, qrx->init_key_phase_bit, 0)) {
        return 0;
    }
    // Datagrams of other levels are requeued too; those still without keys are simply deferred
    // again on the next walk.
    requeue_deferred(qrx);
    return 1;
}

// Leaves deferred datagrams alone; they are looked at again after the next secret or when 1-RTT
// processing is allowed.
int kvrl_qrx_discard_enc_level(KVRL_QRX *qrx, uint32_t level) {
    if (qrx == nullptr || level >= QUIC_LEVEL_COUNT) {
        return 0;
    }
    kvrl_qrl_enc_level_set_discard(&qrx->el_set, level);
    return 1;
}

void kvrl_qrx_allow_1rtt_processing(KVRL_QRX *qrx) {
    if (qrx == nullptr || qrx->allow_1rtt) {
        return;
    }
    qrx->allow_1rtt = 1;
    requeue_deferred(qrx);
}

int kvrl_qrx_next_packet(KVRL_QRX *qrx, QUIC_RX_PACKET **pkt) {
    if (qrx == nullptr || pkt == nullptr) {
        return 0;
    }
    // One datagram at a time, until one yields a packet: opening every
    // waiting datagram first would hold a record for each of their packets
    // at once, and a peer's forged Initials (whose keys anyone can derive)
    // coalesced 24 to a datagram would make that more than a megabyte per
    // read.  Packets still come out in the order they arrived.
    while (qrx->ready_packets.count == 0) {
        QUIC_URXE *e = qrx->pending.pop();
        if (e == nullptr) {
            break;
        }
        process_datagram(qrx, e);
    }
    *pkt = hand_out(qrx);
    return *pkt != nullptr ? 1 : 0;
}

// Each reference taken here needs its own release; the record is reused only after the last.
void kvrl_qrx_packet_up_ref(QUIC_RX_PACKET *pkt) {
    if (pkt != nullptr) {
        ++record_of(pkt)->refcount;
    }
}

void kvrl_qrx_packet_release(QUIC_RX_PACKET *pkt) {
    if (pkt == nullptr) {
        return;
    }
    RXE *r = record_of(pkt);
    if (--r->refcount > 0) {
        return;
    }
    KVRL_QRX *q = pkt->qrx;
    pkt->hdr = nullptr;
    pkt->peer = nullptr;
    pkt->local = nullptr;
    recycle(q, r);
}

// Unlike release, this does not recycle the record at zero, so the caller needs another way to
// hand it on or give it back.
void kvrl_qrx_packet_drop_ref(QUIC_RX_PACKET *pkt) {
    if (pkt != nullptr) {
        --record_of(pkt)->refcount;
    }
}

// Gives up the caller's reference and queues the record as if it had been received here. While
// others still hold the packet it is not queued, since it would then be in use twice.
void kvrl_qrx_inject_packet(KVRL_QRX *qrx, QUIC_RX_PACKET *pkt) {
    if (qrx == nullptr || pkt == nullptr) {
        return;
    }
    RXE *r = record_of(pkt);
    if (--r->refcount > 0) {
        return;
    }
    qrx->ready_packets.push(r);
}

void kvrl_qrx_copy_largest_pn(const KVRL_QRX *src, KVRL_QRX *dst) {
    if (src != nullptr && dst != nullptr) {
        std::memcpy(dst->largest_pn, src->largest_pn, sizeof dst->largest_pn);
    }
}

// Opens just the first packet of the datagram, which must be an Initial, and queues it for
// kvrl_qrx_next_packet. The datagram stays the caller's either way, though its header bytes may
// have been unmasked in place.
int kvrl_qrx_validate_initial_packet(KVRL_QRX *qrx, QUIC_URXE *e) {
    if (qrx == nullptr || e == nullptr) {
        return 0;
    }
    e->processed = 0;
    e->hpr_removed = 0;
    e->deferred = 0;
    RXE *r = take_record(qrx, e->data_len);
    if (r == nullptr) {
        return 0;
    }
    QUIC_PACKET_HEADER &h = r->hdr;
    QUIC_PACKET_HEADER_POSITIONS pos{};
    kvrl::PacketReader rd(e->data(), e->data_len);
    QUIC_ENC_LEVEL *el = kvrl_qrl_enc_level_set_get(&qrx->el_set, QUIC_LEVEL_INITIAL, 1);
    // Every failure leaves through the one recycle below. The lambda captures r by reference, so
    // that recycle sees the record where grow_record put it.
    const bool ok = [&] {
        if (!kvrl_quic_wire_read_header(rd.raw(), 0, 1, 0, &h, &pos, nullptr) ||
            h.packet_type != QUIC_PACKET_TYPE_INITIAL || h.version > QUIC_VERSION_1 || el == nullptr ||
            pos.sample_length < QUIC_HDR_PROT_SAMPLE_LEN) {
            return false;
        }
        const size_t token_len = static_cast<size_t>(h.token_length);
        if (token_len != 0) {
            std::memcpy(r->buf(), h.token, token_len);
        }
        if (!kvrl_quic_hdr_protector_unprotect(&el->hdr_protector, &pos)) {
            return false;
        }
        e->hpr_removed |= 1;
        kvrl::PacketReader again(e->data(), e->data_len);
        uint64_t pn = 0;
        if (!kvrl_quic_wire_read_header(again.raw(), 0, 0, 0, &h, nullptr, nullptr) ||
            !kvrl_quic_wire_expand_pn(h.pn_bytes, h.pn_length, qrx->largest_pn[QUIC_SPACE_INITIAL], &pn) ||
            !grow_record(r, token_len + static_cast<size_t>(h.payload_length))) {
            return false;
        }
        QUIC_PACKET_HEADER &hh = r->hdr;
        const size_t hdr_len = static_cast<size_t>(hh.payload - e->data());
        size_t dec_len = 0;
        uint64_t epoch = 0;
        if (!decrypt_packet(qrx, r->buf() + token_len, hh.payload, static_cast<size_t>(hh.payload_length), &dec_len,
                            e->data(), hdr_len, pn, QUIC_LEVEL_INITIAL, 0, &epoch) ||
            (qrx->late_validation_cb != nullptr &&
             !qrx->late_validation_cb(pn, QUIC_SPACE_INITIAL, qrx->late_validation_arg))) {
            return false;
        }
        hh.token = token_len != 0 ? r->buf() : nullptr;
        hh.payload = r->buf() + token_len;
        hh.payload_length = dec_len;
        r->data_len = dec_len;
        e->processed |= 1;
        if (pn > qrx->largest_pn[QUIC_SPACE_INITIAL]) {
            qrx->largest_pn[QUIC_SPACE_INITIAL] = pn;
        }
        deliver(qrx, r, e, pn, 0);
        return true;
    }();
    if (!ok) {
        recycle(qrx, r);
    }
    return ok ? 1 : 0;
}

// Ends a running update; with normal set it also ends the cool-down. The state is read again in
// between, so one call can do both. 0 without 1-RTT keys or when a step is refused, 1 when there
// was nothing to do.
int kvrl_qrx_key_update_timeout(KVRL_QRX *qrx, int normal) {
    QUIC_ENC_LEVEL *el = qrx != nullptr ? kvrl_qrl_enc_level_set_get(&qrx->el_set, QUIC_LEVEL_1RTT, 1) : nullptr;
    if (el == nullptr) {
        return 0;
    }
    if (el->el_state == QUIC_EL_STATE_UPDATING &&
        !kvrl_qrl_enc_level_set_key_update_done(&qrx->el_set, QUIC_LEVEL_1RTT)) {
        return 0;
    }
    if (normal && el->el_state == QUIC_EL_STATE_COOLDOWN) {
        return kvrl_qrl_enc_level_set_key_cooldown_done(&qrx->el_set, QUIC_LEVEL_1RTT);
    }
    return 1;
}

int kvrl_qrx_set_late_validation_cb(KVRL_QRX *qrx, KVRL_QRX_LATE_VALIDATION_CB cb, void *arg) {
    if (qrx == nullptr) {
        return 0;
    }
    qrx->late_validation_cb = cb;
    qrx->late_validation_arg = arg;
    return 1;
}

int kvrl_qrx_set_key_update_cb(KVRL_QRX *qrx, KVRL_QRX_KEY_UPDATE_CB cb, void *arg) {
    if (qrx == nullptr) {
        return 0;
    }
    qrx->key_update_cb = cb;
    qrx->key_update_arg = arg;
    return 1;
}

// The callback's own argument is set separately and survives a change of callback; a null cb turns
// reporting off.
void kvrl_qrx_set_msg_callback(KVRL_QRX *qrx, KVRL_QUIC_MSG_CB cb, void *conn) {
    if (qrx != nullptr) {
        qrx->msg_callback = cb;
        qrx->msg_callback_conn = conn;
    }
}

void kvrl_qrx_set_msg_callback_arg(KVRL_QRX *qrx, void *arg) {
    if (qrx != nullptr) {
        qrx->msg_callback_arg = arg;
    }
}

size_t kvrl_qrx_processed_pending(const KVRL_QRX *qrx) { return qrx != nullptr ? qrx->ready_packets.count : 0; }

// Counts datagrams, whereas kvrl_qrx_processed_pending counts packets, so the two do not add up to
// one total.
size_t kvrl_qrx_unprocessed_pending(const KVRL_QRX *qrx) {
    return qrx != nullptr ? qrx->pending.count + qrx->deferred.count : 0;
}

uint64_t kvrl_qrx_get_bytes_received(KVRL_QRX *qrx, int clear) {
    if (qrx == nullptr) {
        return 0;
    }
    const uint64_t n = qrx->bytes_received;
    if (clear) {
        qrx->bytes_received = 0;
    }
    return n;
}

uint64_t kvrl_qrx_get_forged_count(const KVRL_QRX *qrx) { return qrx != nullptr ? qrx->forged_count : 0; }

// The limit depends on the level's cipher suite; without keys there is no suite, and the answer is
// all ones.
uint64_t kvrl_qrx_get_max_forged_count(KVRL_QRX *qrx, uint32_t level) {
    QUIC_ENC_LEVEL *el = qrx != nullptr ? kvrl_qrl_enc_level_set_get(&qrx->el_set, level, 1) : nullptr;
    return el != nullptr ? kvrl_qrl_get_suite_integrity_limit(el->suite_id) : UINT64_MAX;
}

// All ones means no 1-RTT keys, as 0 is a real epoch.
uint64_t kvrl_qrx_get_key_epoch(KVRL_QRX *qrx) {
    QUIC_ENC_LEVEL *el = qrx != nullptr ? kvrl_qrl_enc_level_set_get(&qrx->el_set, QUIC_LEVEL_1RTT, 1) : nullptr;
    return el != nullptr ? el->key_epoch : UINT64_MAX;
}

size_t kvrl_qrx_get_short_conn_id_len(const KVRL_QRX *qrx) { return qrx != nullptr ? qrx->short_conn_id_len : 0; }
