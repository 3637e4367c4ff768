// The QUIC transmit record layer.
// The source name the errors raised here carry.
#define KVRL_SOURCE_FILE "ssl/quic/quic_record_tx"

#include "quic_record_tx_local.h"

#include <kovrel/crypto.h>
#include <kovrel/err.h>

#include "internal/err.h"
#include "internal/mem.h"

#include <cstring>
#include <limits>

namespace {

// Up to this many datagrams go to the BIO in one call.
constexpr size_t kSendBatch = 32;
// Holds as mtu_limit until a BIO or kvrl_qtx_set_mtu_limit supplies another value.
constexpr size_t kDefaultMtu = 1500;
// The smallest free room an encrypted packet needs: a first byte, a packet
// number and a full sample (RFC 9001 section 5.4.2).
constexpr size_t kMinEncryptedRoom = 21;
constexpr size_t kMinPlainRoom = 7;

// A zeroed BIO_ADDR has family 0, the unspecified one, so cleared entries count as having no
// address.
bool addr_set(const BIO_ADDR &a) { return BIO_ADDR_family(&a) != 0; }

// Unset, or set and equal in all bytes.
bool addr_eq(const BIO_ADDR &a, const BIO_ADDR *b) {
    // Lets a null pointer and a cleared address compare as equal.
    BIO_ADDR none{};
    const BIO_ADDR &bb = b != nullptr ? *b : none;
    if (!addr_set(a) || !addr_set(bb)) {
        return addr_set(a) == addr_set(bb);
    }
    return std::memcmp(&a, &bb, sizeof a) == 0;
}

// The level whose keys protect a packet type; QUIC_LEVEL_COUNT for Retry
// and Version Negotiation, which have none.
uint32_t level_of_type(uint32_t type) {
    switch (type) {
    case QUIC_PACKET_TYPE_INITIAL:
        return QUIC_LEVEL_INITIAL;
    case QUIC_PACKET_TYPE_0RTT:
        return QUIC_LEVEL_0RTT;
    case QUIC_PACKET_TYPE_HANDSHAKE:
        return QUIC_LEVEL_HANDSHAKE;
    case QUIC_PACKET_TYPE_1RTT:
        return QUIC_LEVEL_1RTT;
    default:
        return QUIC_LEVEL_COUNT;
    }
}

}  // namespace

// Fails without raising an error. The BIO, library context and property query are borrowed and
// must outlive their use here.
KVRL_QTX *kvrl_qtx_create(const KVRL_QTX_ARGS *args) {
    if (args == nullptr || args->mdpl < QUIC_MIN_INITIAL_DGRAM_LEN) {
        return nullptr;
    }
    KVRL_QTX *q = kvrl::create<KVRL_QTX>();
    if (q == nullptr) {
        return nullptr;
    }
    *q = KVRL_QTX{};
    q->libctx = args->libctx;
    q->propq = args->propq;
    q->bio = args->bio;
    q->mdpl = args->mdpl;
    q->mtu_limit = kDefaultMtu;
    q->get_log_cb = args->get_log_cb;
    q->get_log_cb_arg = args->get_log_cb_arg;
    return q;
}

// Datagrams that were written but not yet sent are dropped. The BIO is left to its owner.
void kvrl_qtx_destroy(KVRL_QTX *qtx) {
    if (qtx == nullptr) {
        return;
    }
    qtx->pending_entries.free_all();
    qtx->free_entries.free_all();
    KVRL_FREE(qtx->open_entry);
    // Frees the contexts and digests and wipes IVs and secrets, which has to happen while the
    // layer's own memory still exists.
    for (uint32_t l = 0; l < QUIC_LEVEL_COUNT; ++l) {
        kvrl_qrl_enc_level_set_discard(&qtx->el_set, l);
    }
    kvrl::destroy(qtx);
}

// Fixes the phase bit at 0 and the direction at transmit, so a level starts in epoch 0 with its
// key in slot 0.
int kvrl_qtx_provide_secret(KVRL_QTX *qtx, uint32_t level, uint32_t suite_id, EVP_MD *md, const uint8_t *secret,
                            size_t secret_len) {
    if (qtx == nullptr || level >= QUIC_LEVEL_COUNT) {
        return 0;  // a given digest stays the caller's
    }
    return kvrl_qrl_enc_level_set_provide_secret(&qtx->el_set, qtx->libctx, qtx->propq, level, suite_id, md, secret,
                                                 secret_len, 0, 1);
}

// Datagrams already queued at this level are encrypted and still go out; new packets for it are
// refused.
int kvrl_qtx_discard_enc_level(KVRL_QTX *qtx, uint32_t level) {
    if (qtx == nullptr || level >= QUIC_LEVEL_COUNT) {
        return 0;
    }
    kvrl_qrl_enc_level_set_discard(&qtx->el_set, level);
    return 1;
}

int kvrl_qtx_has_keys(KVRL_QTX *qtx, uint32_t level) {
    return qtx != nullptr && kvrl_qrl_enc_level_set_get(&qtx->el_set, level, 1) != nullptr ? 1 : 0;
}

// Ends coalescing: the open datagram joins the send queue and the next packet starts another one.
void kvrl_qtx_close_datagram(KVRL_QTX *qtx) {
    if (qtx == nullptr || qtx->open_entry == nullptr) {
        return;
    }
    QUIC_TXE *e = qtx->open_entry;
    qtx->open_entry = nullptr;
    qtx->open_packets = 0;
    ++qtx->datagram_counter;
    // An entry that received no packet goes back to the spare list, so no zero-length datagram is
    // sent.
    if (e->data_len == 0) {
        qtx->free_entries.push(e);
        return;
    }
    qtx->pending_entries.push(e);
    // pending_bytes is the sum of data_len over the queue. The places that take an entry off the
    // queue subtract the same amount.
    qtx->pending_bytes += e->data_len;
}

namespace {

// no_room makes the caller try again in a fresh datagram; failed ends the write.
enum class Write { ok, no_room, failed };

// A datagram to write into: the open one, or a spare or new one of mdpl
// bytes carrying the packet's addresses.
bool ensure_open(KVRL_QTX *q, const KVRL_QTX_PACKET *pkt) {
    // Bounds mdpl so that adding the entry header below cannot exceed 32 bits.
    if (q->mdpl > std::numeric_limits<uint32_t>::max() - sizeof(QUIC_TXE)) {
        return false;
    }
    if (q->open_entry != nullptr) {
        return true;
    }
    QUIC_TXE *e = q->free_entries.pop();
    // A spare entry can be too small when mdpl has grown since it was allocated. With no spare
    // entry, e is null and the reallocation acts as a first allocation.
    if (e == nullptr || e->alloc_len < q->mdpl) {
        void *p = KVRL_REALLOC(e, sizeof(QUIC_TXE) + q->mdpl);
        if (p == nullptr) {
            // A failed reallocation leaves the old block valid, so it returns to the spare list
            // and is not leaked.
            if (e != nullptr) {
                q->free_entries.push(e);
            }
            return false;
        }
        e = static_cast<QUIC_TXE *>(p);
        e->alloc_len = q->mdpl;
    }
    e->next = nullptr;
    e->data_len = 0;
    e->peer = pkt->peer != nullptr ? *pkt->peer : BIO_ADDR{};
    e->local = pkt->local != nullptr ? *pkt->local : BIO_ADDR{};
    q->open_entry = e;
    q->open_packets = 0;
    return true;
}

// Encrypts the pieces into the datagram after the header and appends the
// tag, then applies header protection; RFC 9001 section 5.3's nonce.
bool qtx_encrypt_into_txe(KVRL_QTX *q, QUIC_ENC_LEVEL *el, QUIC_TXE *e, const uint8_t *hdr, size_t hdr_len,
                          const KVRL_QTX_IOVEC *iov, size_t num_iov, uint64_t pn, QUIC_PACKET_HEADER_POSITIONS *pos) {
    (void)q;
    if (el == nullptr) {
        KVRL_RAISE(ERR_LIB_SSL, ERR_R_INTERNAL_ERROR);
        return false;
    }
    // Checked before the cipher is touched. An AES-GCM key stops after 2^23 = 8388608 packets; at
    // 1-RTT, kvrl_qtx_start_key_update then sets the count back to 0.
    if (el->op_count >= kvrl_qrl_get_suite_confidentiality_limit(el->suite_id)) {
        KVRL_RAISE(ERR_LIB_SSL, SSL_R_MAXIMUM_ENCRYPTED_PKTS_REACHED);
        return false;
    }
    // The sender's current key is in slot 0 in every epoch, because an update replaces it in
    // place.
    EVP_CIPHER_CTX *ctx = el->key_slots[0];
    const size_t iv_len = kvrl_qrl_get_suite_cipher_iv_len(el->suite_id);
    // The loop below mixes eight packet-number bytes into the end of the nonce, so a shorter IV
    // would be written out of bounds.
    if (ctx == nullptr || iv_len < 8 || iv_len > QUIC_MAX_IV_LEN) {
        KVRL_RAISE(ERR_LIB_SSL, ERR_R_INTERNAL_ERROR);
        return false;
    }
    kvrl::Wiped<uint8_t[QUIC_MAX_IV_LEN]> nonce;
    std::memcpy(nonce.v, el->ivs[0], iv_len);
    // The packet number is XORed in big-endian order, aligned to the end. With a 12-byte IV and pn
    // 0x0102, byte 11 takes 0x02 and byte 10 takes 0x01; the first four bytes stay as in the IV.
    for (size_t i = 0; i < 8; ++i) {
        nonce.v[iv_len - 1 - i] ^= static_cast<uint8_t>(pn >> (8 * i));
    }
    int outl = 0;
    // Null cipher and key arguments keep those already in the context, so just the nonce and
    // direction change. The update without an output buffer feeds the header in as associated
    // data, which the tag then authenticates.
    if (!EVP_CipherInit_ex(ctx, nullptr, nullptr, nullptr, nonce.v, 1) ||
        !EVP_CipherUpdate(ctx, nullptr, &outl, hdr, static_cast<int>(hdr_len))) {
        KVRL_RAISE(ERR_LIB_SSL, ERR_R_EVP_LIB);
        return false;
    }
    // Each piece is encrypted from where it lies straight into the datagram.
    for (size_t i = 0; i < num_iov; ++i) {
        if (iov[i].buf_len == 0) {
            continue;
        }
        if (!EVP_CipherUpdate(ctx, e->data() + e->data_len, &outl, iov[i].buf, static_cast<int>(iov[i].buf_len))) {
            KVRL_RAISE(ERR_LIB_SSL, ERR_R_EVP_LIB);
            return false;
        }
        e->data_len += static_cast<size_t>(outl);
    }
    // The tag can be read only after the final call, even though these AEAD ciphers produce no
    // more ciphertext there.
    if (!EVP_CipherFinal_ex(ctx, e->data() + e->data_len, &outl)) {
        KVRL_RAISE(ERR_LIB_SSL, ERR_R_EVP_LIB);
        return false;
    }
    e->data_len += static_cast<size_t>(outl);
    if (!EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, static_cast<int>(el->tag_length), e->data() + e->data_len)) {
        KVRL_RAISE(ERR_LIB_SSL, ERR_R_EVP_LIB);
        return false;
    }
    e->data_len += el->tag_length;
    // Header protection takes its sample from the ciphertext, so it must follow encryption. The
    // associated data above was the header before this masking, and the receiver has to undo the
    // mask before it can decrypt.
    if (!kvrl_quic_hdr_protector_protect(&el->hdr_protector, pos)) {
        return false;
    }
    ++el->op_count;
    return true;
}

// Appends one packet to the open datagram. Packets already in it are untouched by a failure,
// because the length goes back to its earlier value.
Write write_into_open(KVRL_QTX *q, const KVRL_QTX_PACKET *pkt) {
    QUIC_PACKET_HEADER *hdr = pkt->hdr;
    const KVRL_QTX_IOVEC *iov = pkt->iovec;
    size_t num_iov = pkt->num_iovec;
    // The replacement header and pieces are used from here on, and the level is looked up from the
    // replacement's type. A retry in a fresh datagram runs the mutator again on the original
    // packet.
    if (q->mutate_cb != nullptr) {
        QUIC_PACKET_HEADER *h2 = nullptr;
        const KVRL_QTX_IOVEC *iov2 = nullptr;
        size_t n2 = 0;
        if (!q->mutate_cb(hdr, iov, num_iov, &h2, &iov2, &n2, q->mutate_arg)) {
            return Write::failed;
        }
        hdr = h2;
        iov = iov2;
        num_iov = n2;
    }
    Write result = Write::failed;
    QUIC_TXE *e = q->open_entry;
    const size_t before = e->data_len;
    const bool plain = hdr->packet_type == QUIC_PACKET_TYPE_RETRY || hdr->packet_type == QUIC_PACKET_TYPE_VERSION_NEG;
    QUIC_ENC_LEVEL *el = plain ? nullptr : kvrl_qrl_enc_level_set_get(&q->el_set, level_of_type(hdr->packet_type), 1);
    // The lambda lets each early return reach the shared ending below, which rolls back the length
    // and calls the finish callback.
    [&] {
        if (e->alloc_len - e->data_len < (plain ? kMinPlainRoom : kMinEncryptedRoom)) {
            result = Write::no_room;
            return;
        }
        if (!plain && el == nullptr) {
            return;
        }
        // The receiver picks its key by this bit, so it has to match the key in slot 0: epoch 3
        // sends 1.
        if (hdr->packet_type == QUIC_PACKET_TYPE_1RTT) {
            hdr->key_phase = el->key_epoch & 1;
        }
        size_t payload = 0;
        for (size_t i = 0; i < num_iov; ++i) {
            payload += iov[i].buf_len;
        }
        // A packet without payload bytes is refused, for the unencrypted types too.
        if (num_iov == 0 || payload == 0) {
            return;
        }
        // The tag is counted before the header is encoded, so a long header's length field covers
        // it.
        if (!plain) {
            payload += el->tag_length;
        }
        hdr->payload = nullptr;
        hdr->payload_length = payload;
        const size_t hdr_len = kvrl_quic_wire_header_encoded_len(hdr->dcid.id_length, hdr);
        if (hdr_len == 0) {
            return;
        }
        // With 1200 bytes allocated and 900 used, a 30-byte header and 300 bytes of payload with
        // tag need 330 where 300 are left, so the result is no_room and nothing has been written.
        if (e->alloc_len - e->data_len < hdr_len + payload) {
            result = Write::no_room;
            return;
        }
        // The header writer copies pn_bytes, so the packet number has to be encoded into the
        // header first.
        if (!plain && !kvrl_quic_wire_write_pn(pkt->pn, hdr->pn_bytes, hdr->pn_length)) {
            return;
        }
        kvrl::PacketWriter w;
        QUIC_PACKET_HEADER_POSITIONS pos{};
        uint8_t *const start = e->data() + e->data_len;
        // The space test relied on the predicted header length, so a header of any other length is
        // rejected before payload is placed behind it.
        if (!w.init_fixed(std::span<uint8_t>(start, e->alloc_len - e->data_len)) ||
            !kvrl_quic_wire_write_header(w.raw(), hdr->dcid.id_length, hdr, plain ? nullptr : &pos) ||
            w.total() != hdr_len) {
            return;
        }
        w.discard();
        // The callback sees the header before header protection, with the packet number and key
        // phase still readable.
        if (q->msg_callback != nullptr) {
            q->msg_callback(1, 1, QUIC_MSG_TYPE_PACKET, start, hdr_len, q->msg_callback_conn, q->msg_callback_arg);
        }
        e->data_len += hdr_len;
        // Retry and Version Negotiation have no packet-protection keys at this layer, so their
        // payload is copied as it is.
        if (plain) {
            for (size_t i = 0; i < num_iov; ++i) {
                if (iov[i].buf_len != 0) {
                    std::memcpy(e->data() + e->data_len, iov[i].buf, iov[i].buf_len);
                    e->data_len += iov[i].buf_len;
                }
            }
        } else if (!qtx_encrypt_into_txe(q, el, e, start, hdr_len, iov, num_iov, pkt->pn, &pos)) {
            return;
        }
        result = Write::ok;
    }();
    if (result != Write::ok) {
        e->data_len = before;
    } else if (q->get_log_cb != nullptr) {
        (void)q->get_log_cb(q->get_log_cb_arg);  // the packet-sent event records nothing here
    }
    // Runs after the payload has been copied or encrypted, so buffers the mutator supplied are no
    // longer needed by this write.
    if (q->finish_mutate_cb != nullptr) {
        q->finish_mutate_cb(q->mutate_arg);
    }
    return result;
}

}  // namespace

// Puts one packet into a datagram and returns 1, or 0 when it cannot be written. Sending is
// separate: a closed datagram waits for kvrl_qtx_send_queued or kvrl_qtx_take_datagram.
int kvrl_qtx_write_packet(KVRL_QTX *qtx, const KVRL_QTX_PACKET *pkt) {
    if (qtx == nullptr || pkt == nullptr || pkt->hdr == nullptr) {
        return 0;
    }
    const uint32_t type = pkt->hdr->packet_type;
    const bool plain = type == QUIC_PACKET_TYPE_RETRY || type == QUIC_PACKET_TYPE_VERSION_NEG;
    if (plain) {
        // Gives these packets a datagram of their own. The open one is closed here, and the
        // coalesce test below closes theirs straight after the write.
        kvrl_qtx_close_datagram(qtx);
    } else if (level_of_type(type) >= QUIC_LEVEL_COUNT || !kvrl_qtx_has_keys(qtx, level_of_type(type))) {
        return 0;
    }
    QUIC_TXE *open = qtx->open_entry;
    if (open != nullptr && open->data_len != 0 &&
        (!addr_eq(open->peer, pkt->peer) || !addr_eq(open->local, pkt->local))) {
        kvrl_qtx_close_datagram(qtx);
    }
    // The second attempt happens only when the first had to share a datagram. A packet that does
    // not fit an empty one would not fit the next either, so it fails at once.
    for (int attempt = 0; attempt < 2; ++attempt) {
        const bool joining = qtx->open_entry != nullptr && qtx->open_entry->data_len != 0;
        if (!ensure_open(qtx, pkt)) {
            return 0;
        }
        const Write r = write_into_open(qtx, pkt);
        if (r == Write::ok) {
            ++qtx->open_packets;
            // A 1-RTT packet has a short header with no length field, so nothing can follow it. It
            // may still be the last packet in a datagram begun by others, but it closes that
            // datagram whatever the flag says.
            const bool coalesce = (pkt->flags & KVRL_QTX_PACKET_COALESCE) != 0 &&
                                  (type == QUIC_PACKET_TYPE_INITIAL || type == QUIC_PACKET_TYPE_0RTT ||
                                   type == QUIC_PACKET_TYPE_HANDSHAKE);
            if (!coalesce) {
                kvrl_qtx_close_datagram(qtx);
            }
            return 1;
        }
        if (r != Write::no_room || !joining) {
            return 0;
        }
        // Start again in a fresh datagram.
        kvrl_qtx_close_datagram(qtx);
    }
    return 0;
}

namespace {

// The message points into the entry and copies nothing, so the entry must stay alive and unchanged
// while the message is in use.
void msg_of(QUIC_TXE *e, BIO_MSG &m) {
    m.data = e->data();
    m.data_len = e->data_len;
    m.peer = addr_set(e->peer) ? &e->peer : nullptr;
    m.local = addr_set(e->local) ? &e->local : nullptr;
    m.flags = 0;
}

}  // namespace

// Returns 1 when something was sent or nothing was waiting, -1 when the BIO would take nothing for
// now, and -2 for a missing BIO or a fatal error. Datagrams that were not sent stay queued in
// order.
int kvrl_qtx_send_queued(KVRL_QTX *qtx) {
    if (qtx == nullptr) {
        return -2;
    }
    if (qtx->pending_entries.count == 0) {
        return 1;
    }
    if (qtx->bio == nullptr) {
        return -2;
    }
    size_t total = 0;
    while (qtx->pending_entries.count != 0) {
        BIO_MSG msgs[kSendBatch];
        size_t n = 0;
        // Entries stay queued while the batch is built, so a partial send loses nothing. With 40
        // waiting, the first batch has 32; if the BIO takes 20, those are removed and the next
        // batch holds the other 20.
        for (QUIC_TXE *e = qtx->pending_entries.head; e != nullptr && n < kSendBatch; e = e->next) {
            msg_of(e, msgs[n++]);
        }
        size_t sent = 0;
        kvrl::err::Mark mark;
        if (!BIO_sendmmsg(qtx->bio, msgs, sizeof(BIO_MSG), n, 0, &sent)) {
            if (BIO_err_is_non_fatal(ERR_peek_newest_code())) {
                break;  // the mark takes the errors back
            }
            mark.keep();
            return -2;
        }
        mark.keep();
        if (sent == 0) {
            break;
        }
        // Just the datagrams the BIO accepted are removed. The callback runs before the entry goes
        // back to the spare list, where a later packet could overwrite it.
        for (size_t i = 0; i < sent && i < n; ++i) {
            QUIC_TXE *e = qtx->pending_entries.pop();
            if (qtx->msg_callback != nullptr) {
                qtx->msg_callback(1, 1, QUIC_MSG_TYPE_DATAGRAM, e->data(), e->data_len, qtx->msg_callback_conn,
                                  qtx->msg_callback_arg);
            }
            qtx->pending_bytes -= e->data_len;
            qtx->free_entries.push(e);
        }
        total += sent;
    }
    // If one batch went out before the BIO stopped accepting, the result is still 1, so the caller
    // checks the pending count to learn whether any are left.
    return total == 0 ? -1 : 1;
}

// Hands out the oldest datagram without using the BIO. The message points into an entry that is
// already on the spare list, so the caller must finish with it before the next packet is written
// or the layer is destroyed.
int kvrl_qtx_take_datagram(KVRL_QTX *qtx, BIO_MSG *msg) {
    if (qtx == nullptr || msg == nullptr || qtx->pending_entries.count == 0) {
        return 0;
    }
    QUIC_TXE *e = qtx->pending_entries.pop();
    msg_of(e, *msg);
    qtx->pending_bytes -= e->data_len;
    qtx->free_entries.push(e);
    return 1;
}

// Stores the pointer without freeing the BIO that was there. A null BIO detaches the layer:
// packets can still be written and queued, but kvrl_qtx_send_queued returns -2 while any wait.
void kvrl_qtx_attach_bio(KVRL_QTX *qtx, BIO *bio) {
    if (qtx == nullptr) {
        return;
    }
    qtx->bio = bio;
    if (bio != nullptr) {
        const unsigned long mtu = static_cast<unsigned long>(BIO_ctrl(bio, BIO_DGRAM_C_GET_MTU, 0, nullptr));
        if (mtu >= QUIC_MIN_INITIAL_DGRAM_LEN) {
            qtx->mtu_limit = mtu;
        }
    }
}

// Does not change the current mdpl; the new limit is applied at the next kvrl_qtx_set_mdpl.
int kvrl_qtx_set_mtu_limit(KVRL_QTX *qtx, size_t mtu_limit) {
    if (qtx == nullptr || mtu_limit < QUIC_MIN_INITIAL_DGRAM_LEN) {
        return 0;
    }
    qtx->mtu_limit = mtu_limit;
    return 1;
}

// Success does not mean the requested size was taken. With an mtu_limit of 1500 and an overhead of
// 28, a request for 1600 stores 1472, while 1400 is stored unchanged. Read the result with
// kvrl_qtx_get_mdpl.
int kvrl_qtx_set_mdpl(KVRL_QTX *qtx, size_t mdpl) {
    if (qtx == nullptr || mdpl < QUIC_MIN_INITIAL_DGRAM_LEN) {
        return 0;
    }
    long overhead = qtx->bio != nullptr ? BIO_ctrl(qtx->bio, BIO_DGRAM_C_GET_MTU_OVERHEAD, 0, nullptr) : 0;
    if (overhead < 0) {
        overhead = 0;
    }
    const size_t oh = static_cast<size_t>(overhead);
    const size_t room = qtx->mtu_limit > oh ? qtx->mtu_limit - oh : 0;
    qtx->mdpl = mdpl < room ? mdpl : room;
    return 1;
}

size_t kvrl_qtx_get_mdpl(KVRL_QTX *qtx) { return qtx != nullptr ? qtx->mdpl : 0; }

size_t kvrl_qtx_get_pending_datagrams(KVRL_QTX *qtx) { return qtx != nullptr ? qtx->pending_entries.count : 0; }
size_t kvrl_qtx_get_pending_bytes(KVRL_QTX *qtx) { return qtx != nullptr ? qtx->pending_bytes : 0; }
size_t kvrl_qtx_get_open_datagram_len(KVRL_QTX *qtx) {
    return qtx != nullptr && qtx->open_entry != nullptr ? qtx->open_entry->data_len : 0;
}
size_t kvrl_qtx_get_open_packet_count(KVRL_QTX *qtx) { return qtx != nullptr ? qtx->open_packets : 0; }

// The output is set to 0 before the key check, so a caller that ignores a failure does not read an
// old value. With a 16-byte tag, 100 bytes of plaintext give 116.
int kvrl_qtx_ciphertext_len(KVRL_QTX *qtx, uint32_t level, size_t plaintext_len, size_t *ciphertext_len) {
    QUIC_ENC_LEVEL *el = qtx != nullptr ? kvrl_qrl_enc_level_set_get(&qtx->el_set, level, 1) : nullptr;
    if (ciphertext_len == nullptr) {
        return 0;
    }
    *ciphertext_len = 0;
    if (el == nullptr) {
        return 0;
    }
    *ciphertext_len = plaintext_len + el->tag_length;
    return 1;
}

int kvrl_qtx_plaintext_len(KVRL_QTX *qtx, uint32_t level, size_t ciphertext_len, size_t *plaintext_len) {
    QUIC_ENC_LEVEL *el = qtx != nullptr ? kvrl_qrl_enc_level_set_get(&qtx->el_set, level, 1) : nullptr;
    if (plaintext_len == nullptr) {
        return 0;
    }
    *plaintext_len = 0;
    // A length that leaves no plaintext counts as a failure: with a 16-byte tag, 16 fails and 17
    // gives 1.
    if (el == nullptr || ciphertext_len <= el->tag_length) {
        return 0;
    }
    *plaintext_len = ciphertext_len - el->tag_length;
    return 1;
}

// Fails unless 1-RTT keys are installed. Packets written afterwards carry the flipped key phase;
// datagrams already queued keep the old key.
int kvrl_qtx_start_key_update(KVRL_QTX *qtx) {
    return qtx != nullptr ? kvrl_qrl_enc_level_set_key_update(&qtx->el_set, QUIC_LEVEL_1RTT) : 0;
}

// Without keys the count is the largest value, so a comparison with the limit reads as exhausted.
uint64_t kvrl_qtx_get_epoch_packet_count(KVRL_QTX *qtx, uint32_t level) {
    QUIC_ENC_LEVEL *el = qtx != nullptr ? kvrl_qrl_enc_level_set_get(&qtx->el_set, level, 1) : nullptr;
    return el != nullptr ? el->op_count : UINT64_MAX;
}

uint64_t kvrl_qtx_get_epoch_packet_limit(KVRL_QTX *qtx, uint32_t level) {
    QUIC_ENC_LEVEL *el = qtx != nullptr ? kvrl_qrl_enc_level_set_get(&qtx->el_set, level, 1) : nullptr;
    return el != nullptr ? kvrl_qrl_get_suite_confidentiality_limit(el->suite_id) : UINT64_MAX;
}

// Gives 0 both without 1-RTT keys and in the first epoch, so kvrl_qtx_has_keys is needed to tell
// them apart.
uint64_t kvrl_qtx_get_key_epoch(KVRL_QTX *qtx) {
    QUIC_ENC_LEVEL *el = qtx != nullptr ? kvrl_qrl_enc_level_set_get(&qtx->el_set, QUIC_LEVEL_1RTT, 1) : nullptr;
    return el != nullptr ? el->key_epoch : 0;
}

// Both callbacks share arg. The finish callback does not depend on mutate being set, so clear the
// two together.
void kvrl_qtx_set_mutator(KVRL_QTX *qtx, KVRL_QTX_MUTATE_CB mutate, KVRL_QTX_FINISH_MUTATE_CB finish, void *arg) {
    if (qtx != nullptr) {
        qtx->mutate_cb = mutate;
        qtx->finish_mutate_cb = finish;
        qtx->mutate_arg = arg;
    }
}

void kvrl_qtx_set_log_cb(KVRL_QTX *qtx, KVRL_QTX_GET_LOG_CB cb, void *arg) {
    if (qtx != nullptr) {
        qtx->get_log_cb = cb;
        qtx->get_log_cb_arg = arg;
    }
}

void kvrl_qtx_set_msg_callback(KVRL_QTX *qtx, KVRL_QUIC_MSG_CB cb, void *conn) {
    if (qtx != nullptr) {
        qtx->msg_callback = cb;
        qtx->msg_callback_conn = conn;
    }
}

void kvrl_qtx_set_msg_callback_arg(KVRL_QTX *qtx, void *arg) {
    if (qtx != nullptr) {
        qtx->msg_callback_arg = arg;
    }
}
