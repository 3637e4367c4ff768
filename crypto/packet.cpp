// The packet writer and QUIC variable-length integers.
#include "internal/packet.h"

#include "internal/mem.h"

#include <cstring>

namespace {

constexpr uint32_t kUnlimited = 0xFFFFFFFFu;

// What an n-byte top-level prefix can express, the prefix included.
uint32_t max_for_prefix(size_t lenbytes) {
    if (lenbytes >= 1 && lenbytes <= 3) {
        return static_cast<uint32_t>((uint64_t(1) << (8 * lenbytes)) - 1 + lenbytes);
    }
    return kUnlimited;
}

unsigned char *target(const KVRL_PKT_WRITER *pkt) {
    if (pkt->buf != nullptr) {
        return reinterpret_cast<unsigned char *>(pkt->buf->data);
    }
    return pkt->fixed;
}

bool has_target(const KVRL_PKT_WRITER *pkt) { return pkt->buf != nullptr || pkt->fixed != nullptr; }

// The limit on written that the top level's prefix sets; a top level
// without a prefix allows any size.
uint32_t top_limit(const KVRL_PKT_WRITER_SUB *top) {
    return top->prefix_bytes == 0 ? kUnlimited : max_for_prefix(top->prefix_bytes);
}

bool fits(uint64_t v, size_t n) { return n >= 8 || (v >> (8 * n)) == 0; }

// Writes the low n bytes of v big-endian (zeros in front beyond 8).
// Callers check first (fits, prefix_holds), so that nothing is written
// where a value does not fit.
void store_be(unsigned char *p, uint64_t v, size_t n) {
    for (size_t i = n; i > 0; --i) {
        p[i - 1] = static_cast<unsigned char>(v);
        v >>= 8;
    }
}

// Whether a sub-packet's prefix can hold its length.
bool prefix_holds(const KVRL_PKT_WRITER_SUB *sub, uint32_t len) {
    const size_t pb = sub->prefix_bytes;
    if ((sub->flags & KVRL_PKT_FLAG_QUIC_VARINT) != 0) {
        // A QUIC prefix is 1, 2, 4 or 8 bytes; a small length in a longer
        // prefix keeps the prefix's length bits.  Any other prefix size is
        // refused: its encoding would take 8 bytes and run past the prefix.
        return (pb == 1 || pb == 2 || pb == 4 || pb == 8) && kvrl_quic_varint_len(len) <= pb;
    }
    return fits(len, pb);
}

// Every init starts here, before it checks its arguments: a failed init
// leaves a writer without a sub-packet, which refuses every later call.
void init_common(KVRL_PKT_WRITER *pkt) {
    pkt->buf = nullptr;
    pkt->fixed = nullptr;
    pkt->fixed_len = 0;
    pkt->offset = 0;
    pkt->written = 0;
    pkt->max_size = kUnlimited;
    pkt->subs = nullptr;
    pkt->backward = 0;
}

// The bytes a DER length takes (X.690 8.1.3): the short form up to 127,
// else one byte 0x80 | k and k big-endian bytes.
size_t der_length_bytes(uint32_t len) {
    size_t k = 1;
    for (uint32_t v = len >> 8; v != 0; v >>= 8) {
        ++k;
    }
    return k;
}

}  // namespace

extern "C" {

int kvrl_pkt_writer_setup(KVRL_PKT_WRITER *pkt, size_t lenbytes) {
    if (lenbytes > kUnlimited) {
        return 0;
    }
    pkt->offset = 0;
    pkt->written = 0;
    auto *top = static_cast<KVRL_PKT_WRITER_SUB *>(KVRL_ZALLOC(sizeof(KVRL_PKT_WRITER_SUB)));
    if (top == nullptr) {
        return 0;
    }
    pkt->subs = top;
    if (lenbytes == 0) {
        return 1;
    }
    top->prefix_bytes = static_cast<uint32_t>(lenbytes);
    top->written_at_start = static_cast<uint32_t>(lenbytes);
    top->prefix_offset = 0;
    if (!kvrl_pkt_writer_claim(pkt, lenbytes, nullptr)) {
        KVRL_FREE(top);
        pkt->subs = nullptr;
        return 0;
    }
    return 1;
}

int kvrl_pkt_writer_init_buffer_len(KVRL_PKT_WRITER *pkt, BUF_MEM *buf, size_t lenbytes) {
    init_common(pkt);
    if (buf == nullptr) {
        return 0;
    }
    pkt->buf = buf;
    pkt->max_size = max_for_prefix(lenbytes);
    return kvrl_pkt_writer_setup(pkt, lenbytes);
}

int kvrl_pkt_writer_init_buffer(KVRL_PKT_WRITER *pkt, BUF_MEM *buf) {
    return kvrl_pkt_writer_init_buffer_len(pkt, buf, 0);
}

int kvrl_pkt_writer_init_fixed(KVRL_PKT_WRITER *pkt, unsigned char *buf, size_t len, size_t lenbytes) {
    init_common(pkt);
    if (buf == nullptr || len == 0) {
        return 0;
    }
    pkt->fixed = buf;
    pkt->fixed_len = len < kUnlimited ? static_cast<uint32_t>(len) : kUnlimited;
    const uint32_t limit = max_for_prefix(lenbytes);
    pkt->max_size = pkt->fixed_len < limit ? pkt->fixed_len : limit;
    return kvrl_pkt_writer_setup(pkt, lenbytes);
}

int kvrl_pkt_writer_init_backward(KVRL_PKT_WRITER *pkt, unsigned char *buf, size_t len) {
    init_common(pkt);
    if (buf == nullptr || len == 0) {
        return 0;
    }
    pkt->fixed = buf;
    pkt->fixed_len = len < kUnlimited ? static_cast<uint32_t>(len) : kUnlimited;
    pkt->max_size = pkt->fixed_len;
    pkt->backward = 1;
    return kvrl_pkt_writer_setup(pkt, 0);
}

int kvrl_pkt_writer_init_counting(KVRL_PKT_WRITER *pkt, size_t lenbytes) {
    init_common(pkt);
    // The top-level prefix is neither reserved nor counted; it only sets
    // the limit.
    pkt->max_size = max_for_prefix(lenbytes);
    return kvrl_pkt_writer_setup(pkt, 0);
}

int kvrl_pkt_writer_init_counting_backward(KVRL_PKT_WRITER *pkt) {
    init_common(pkt);
    pkt->backward = 1;
    return kvrl_pkt_writer_setup(pkt, 0);
}

int kvrl_pkt_writer_set_sub_flags(KVRL_PKT_WRITER *pkt, uint32_t flags) {
    if (pkt->subs == nullptr) {
        return 0;
    }
    pkt->subs->flags = flags;
    return 1;
}

int kvrl_pkt_writer_set_max_size(KVRL_PKT_WRITER *pkt, size_t maxsize) {
    KVRL_PKT_WRITER_SUB *top = pkt->subs;
    if (top == nullptr || maxsize < pkt->written) {
        return 0;
    }
    while (top->parent != nullptr) {
        top = top->parent;
    }
    // A fixed buffer bounds every limit: a larger one would let writes run
    // past its end.
    if (maxsize > top_limit(top) || (pkt->fixed != nullptr && maxsize > pkt->fixed_len)) {
        return 0;
    }
    pkt->max_size = static_cast<uint32_t>(maxsize);
    return 1;
}

int kvrl_pkt_writer_total(const KVRL_PKT_WRITER *pkt, size_t *written) {
    if (written == nullptr) {
        return 0;
    }
    *written = pkt->written;
    return 1;
}

int kvrl_pkt_writer_sub_length(const KVRL_PKT_WRITER *pkt, size_t *len) {
    if (pkt->subs == nullptr || len == nullptr) {
        return 0;
    }
    *len = pkt->written - pkt->subs->written_at_start;
    return 1;
}

unsigned char *kvrl_pkt_writer_cursor(const KVRL_PKT_WRITER *pkt) {
    unsigned char *base = target(pkt);
    if (base == nullptr) {
        return nullptr;
    }
    if (pkt->backward) {
        return base + pkt->fixed_len - pkt->offset;
    }
    return base + pkt->offset;
}

int kvrl_pkt_writer_has_no_buffer(const KVRL_PKT_WRITER *pkt) { return has_target(pkt) ? 0 : 1; }

int kvrl_pkt_writer_reserve(KVRL_PKT_WRITER *pkt, size_t len, unsigned char **allocbytes) {
    if (pkt->subs == nullptr || len == 0) {
        return 0;
    }
    if (pkt->max_size - pkt->written < len) {
        return 0;
    }
    if (pkt->fixed != nullptr && pkt->fixed_len - pkt->offset < len) {
        return 0;
    }
    if (pkt->buf != nullptr && pkt->buf->length < size_t(pkt->written) + len) {
        // Grow at least twofold (256 bytes at least), so that building a
        // message costs few reallocations.
        const size_t ref = len > pkt->buf->length ? len : pkt->buf->length;
        size_t newlen;
        if (ref >= (size_t(1) << 31)) {
            newlen = kUnlimited;
        } else {
            newlen = ref * 2 < 256 ? 256 : ref * 2;
        }
        // The clean form wipes the old copy: a handshake message may carry
        // what the record layer then encrypts.
        if (BUF_MEM_grow_clean(pkt->buf, newlen) == 0) {
            return 0;
        }
    }
    if (allocbytes != nullptr) {
        unsigned char *at = kvrl_pkt_writer_cursor(pkt);
        if (at != nullptr && pkt->backward) {
            at -= len;
        }
        *allocbytes = at;
    }
    return 1;
}

int kvrl_pkt_writer_claim(KVRL_PKT_WRITER *pkt, size_t len, unsigned char **allocbytes) {
    if (!kvrl_pkt_writer_reserve(pkt, len, allocbytes)) {
        return 0;
    }
    pkt->offset += static_cast<uint32_t>(len);
    pkt->written += static_cast<uint32_t>(len);
    return 1;
}

int kvrl_pkt_writer_sub_reserve(KVRL_PKT_WRITER *pkt, size_t len, unsigned char **allocbytes, size_t lenbytes) {
    if (allocbytes == nullptr || pkt->subs == nullptr || (pkt->backward && lenbytes > 0)) {
        return 0;
    }
    if (lenbytes > kUnlimited || len > kUnlimited - lenbytes) {
        return 0;
    }
    if (!kvrl_pkt_writer_reserve(pkt, lenbytes + len, allocbytes)) {
        return 0;
    }
    if (*allocbytes != nullptr) {
        *allocbytes += lenbytes;
    }
    return 1;
}

int kvrl_pkt_writer_put_data(KVRL_PKT_WRITER *pkt, const void *data, size_t len) {
    if (len == 0) {
        return 1;
    }
    unsigned char *p;
    if (!kvrl_pkt_writer_claim(pkt, len, &p)) {
        return 0;
    }
    if (p != nullptr) {
        std::memcpy(p, data, len);
    }
    return 1;
}

int kvrl_pkt_writer_fill(KVRL_PKT_WRITER *pkt, int ch, size_t len) {
    if (len == 0) {
        return 1;
    }
    unsigned char *p;
    if (!kvrl_pkt_writer_claim(pkt, len, &p)) {
        return 0;
    }
    if (p != nullptr) {
        std::memset(p, ch, len);
    }
    return 1;
}

int kvrl_pkt_writer_put_uint(KVRL_PKT_WRITER *pkt, uint64_t val, size_t size) {
    if (size == 0 || size > 8) {
        return 0;
    }
    unsigned char *p;
    if (!kvrl_pkt_writer_claim(pkt, size, &p)) {
        return 0;
    }
    // A value too wide keeps its low-order bytes, written and claimed, and
    // fails; a counting writer checks nothing.
    if (p == nullptr) {
        return 1;
    }
    store_be(p, val, size);
    return fits(val, size) ? 1 : 0;
}

int kvrl_pkt_writer_put_quic_varint(KVRL_PKT_WRITER *pkt, uint64_t v) {
    const size_t n = kvrl_quic_varint_len(v);
    if (n == 0) {
        return 0;
    }
    unsigned char *p;
    if (!kvrl_pkt_writer_claim(pkt, n, &p)) {
        return 0;
    }
    if (p != nullptr) {
        kvrl_quic_varint_encode_n(p, v, n);
    }
    return 1;
}

int kvrl_pkt_writer_open_sub_ex(KVRL_PKT_WRITER *pkt, size_t lenbytes, size_t extrabytes) {
    if (pkt->subs == nullptr || (pkt->backward && lenbytes > 0)) {
        return 0;
    }
    if (lenbytes > kUnlimited || extrabytes > kUnlimited - lenbytes) {
        return 0;
    }
    // The extra bytes come only with a prefix.  Prefix and extra bytes are
    // claimed at once, and the sub-packet opens only when they were: a
    // failed open leaves the writer as it was, with nothing that a later
    // close could write through.
    const size_t reserved = lenbytes > 0 ? lenbytes + extrabytes : 0;
    auto *sub = static_cast<KVRL_PKT_WRITER_SUB *>(KVRL_ZALLOC(sizeof(KVRL_PKT_WRITER_SUB)));
    if (sub == nullptr) {
        return 0;
    }
    const uint32_t at = pkt->written;
    if (reserved > 0 && !kvrl_pkt_writer_claim(pkt, reserved, nullptr)) {
        KVRL_FREE(sub);
        return 0;
    }
    sub->parent = pkt->subs;
    sub->prefix_offset = reserved > 0 ? at : 0;
    sub->prefix_bytes = static_cast<uint32_t>(lenbytes);
    sub->written_at_start = at + static_cast<uint32_t>(reserved);
    pkt->subs = sub;
    return 1;
}

int kvrl_pkt_writer_open_sub_len(KVRL_PKT_WRITER *pkt, size_t lenbytes) {
    return kvrl_pkt_writer_open_sub_ex(pkt, lenbytes, 0);
}

int kvrl_pkt_writer_open_sub(KVRL_PKT_WRITER *pkt) { return kvrl_pkt_writer_open_sub_ex(pkt, 0, 0); }

int kvrl_pkt_writer_open_quic_sub_bound(KVRL_PKT_WRITER *pkt, uint64_t max_len) {
    size_t n = kvrl_quic_varint_len(max_len);
    if (n == 0) {
        n = 8;
    }
    if (!kvrl_pkt_writer_open_sub_len(pkt, n)) {
        return 0;
    }
    pkt->subs->flags |= KVRL_PKT_FLAG_QUIC_VARINT;
    return 1;
}

int kvrl_pkt_writer_open_quic_sub(KVRL_PKT_WRITER *pkt) {
    if (!kvrl_pkt_writer_open_sub_len(pkt, 4)) {
        return 0;
    }
    pkt->subs->flags |= KVRL_PKT_FLAG_QUIC_VARINT;
    return 1;
}

int kvrl_pkt_writer_close_worker(KVRL_PKT_WRITER *pkt, KVRL_PKT_WRITER_SUB *sub, int doclose) {
    if (pkt->written < sub->written_at_start) {
        return 0;  // contents that begin past the end: no length to write
    }
    const uint32_t len = pkt->written - sub->written_at_start;
    if (len == 0 && (sub->flags & KVRL_PKT_FLAG_NON_EMPTY) != 0) {
        return 0;
    }
    const bool dropped = len == 0 && (sub->flags & KVRL_PKT_FLAG_DROP_EMPTY) != 0;
    if (dropped) {
        if (!doclose) {
            return 0;
        }
        // The sub-packet vanishes: its prefix and its extra bytes, the last
        // thing written, are taken back together; taking back the prefix
        // alone would leave the extra bytes in the output, never written.
        if (sub->prefix_bytes > 0) {
            const uint32_t head = sub->written_at_start - sub->prefix_offset;
            pkt->written -= head;
            pkt->offset -= head;
        }
        sub->prefix_bytes = 0;
        sub->prefix_offset = 0;
    }
    if (sub->prefix_bytes > 0) {
        // A counting writer writes no length and checks none.
        if (has_target(pkt)) {
            if (!prefix_holds(sub, len)) {
                return 0;
            }
            unsigned char *at = target(pkt) + sub->prefix_offset;
            if ((sub->flags & KVRL_PKT_FLAG_QUIC_VARINT) != 0) {
                kvrl_quic_varint_encode_n(at, len, sub->prefix_bytes);
            } else {
                store_be(at, len, sub->prefix_bytes);
            }
        }
    } else if (doclose && pkt->backward && sub->parent != nullptr && !dropped) {
        // DER length octets in front of the contents, claimed at once: the
        // long form is 0x80 | k followed by k bytes of the length.  Only a
        // close writes them: whatever comes later lands in front, so a
        // length filled in early would end up inside its own contents.
        const size_t k = der_length_bytes(len);
        const size_t lead = len > 127 ? 1 : 0;
        unsigned char *p;
        if (!kvrl_pkt_writer_claim(pkt, lead + k, &p)) {
            return 0;
        }
        if (p != nullptr) {
            if (lead != 0) {
                p[0] = static_cast<unsigned char>(0x80 | k);
            }
            store_be(p + lead, len, k);
        }
    }
    if (doclose) {
        pkt->subs = sub->parent;
        KVRL_FREE(sub);
    }
    return 1;
}

int kvrl_pkt_writer_close_sub(KVRL_PKT_WRITER *pkt) {
    if (pkt->subs == nullptr || pkt->subs->parent == nullptr) {
        return 0;
    }
    return kvrl_pkt_writer_close_worker(pkt, pkt->subs, 1);
}

int kvrl_pkt_writer_finish(KVRL_PKT_WRITER *pkt) {
    if (pkt->subs == nullptr || pkt->subs->parent != nullptr) {
        return 0;
    }
    return kvrl_pkt_writer_close_worker(pkt, pkt->subs, 1);
}

int kvrl_pkt_writer_fill_lengths(KVRL_PKT_WRITER *pkt) {
    if (pkt->subs == nullptr) {
        return 0;
    }
    for (KVRL_PKT_WRITER_SUB *s = pkt->subs; s != nullptr; s = s->parent) {
        if (!kvrl_pkt_writer_close_worker(pkt, s, 0)) {
            return 0;
        }
    }
    return 1;
}

void kvrl_pkt_writer_discard(KVRL_PKT_WRITER *pkt) {
    KVRL_PKT_WRITER_SUB *s = pkt->subs;
    while (s != nullptr) {
        KVRL_PKT_WRITER_SUB *parent = s->parent;
        KVRL_FREE(s);
        s = parent;
    }
    pkt->subs = nullptr;
}

int kvrl_pkt_writer_put_prefixed(KVRL_PKT_WRITER *pkt, const void *data, size_t len, size_t lenbytes) {
    return kvrl_pkt_writer_open_sub_len(pkt, lenbytes) && kvrl_pkt_writer_put_data(pkt, data, len) &&
           kvrl_pkt_writer_close_sub(pkt);
}

int kvrl_pkt_writer_claim_prefixed(KVRL_PKT_WRITER *pkt, size_t len, unsigned char **allocbytes, size_t lenbytes) {
    return kvrl_pkt_writer_open_sub_len(pkt, lenbytes) && kvrl_pkt_writer_claim(pkt, len, allocbytes) &&
           kvrl_pkt_writer_close_sub(pkt);
}

int kvrl_pkt_writer_claim_quic_prefixed(KVRL_PKT_WRITER *pkt, size_t len, unsigned char **allocbytes) {
    return kvrl_pkt_writer_open_quic_sub_bound(pkt, len) && kvrl_pkt_writer_claim(pkt, len, allocbytes) &&
           kvrl_pkt_writer_close_sub(pkt);
}

size_t kvrl_quic_varint_len(uint64_t v) {
    if (v < 64) {
        return 1;
    }
    if (v < 16384) {
        return 2;
    }
    if (v < (uint64_t(1) << 30)) {
        return 4;
    }
    if (v <= KVRL_QUIC_VARINT_MAX) {
        return 8;
    }
    return 0;
}

size_t kvrl_quic_varint_encode(unsigned char *buf, uint64_t v) {
    // Values of 2^62 and above lose their top two bits; callers check the
    // bound first.
    size_t n = kvrl_quic_varint_len(v);
    if (n == 0) {
        n = 8;
        v &= KVRL_QUIC_VARINT_MAX;
    }
    kvrl_quic_varint_encode_n(buf, v, n);
    return n;
}

int kvrl_quic_varint_encode_n(unsigned char *buf, uint64_t v, size_t n) {
    unsigned char bits;
    switch (n) {
    case 1:
        bits = 0x00;
        break;
    case 2:
        bits = 0x40;
        break;
    case 4:
        bits = 0x80;
        break;
    default:
        n = 8;
        bits = 0xC0;
        break;
    }
    // RFC 9000 section 16: the two top bits of the first byte carry the
    // length, so an n-byte form holds 8n - 2 bits.
    if ((v >> (8 * n - 2)) != 0) {
        return 0;
    }
    store_be(buf, v, n);
    buf[0] = static_cast<unsigned char>(buf[0] | bits);
    return 1;
}

uint64_t kvrl_quic_varint_read(const unsigned char *buf) {
    const size_t n = size_t(1) << (buf[0] >> 6);
    uint64_t v = buf[0] & 0x3F;
    for (size_t i = 1; i < n; ++i) {
        v = v << 8 | buf[i];
    }
    return v;
}

int kvrl_quic_varint_decode(const unsigned char *buf, size_t buf_len, uint64_t *v) {
    if (buf_len == 0) {
        return 0;
    }
    const size_t n = size_t(1) << (buf[0] >> 6);
    if (buf_len < n) {
        return 0;
    }
    *v = kvrl_quic_varint_read(buf);
    return static_cast<int>(n);
}

}  // extern "C"

// ---- The packet reader: the C face of kvrl::PacketReader ----------------

namespace {

kvrl::PacketReader face(const KVRL_PKT_READER *pkt) { return kvrl::PacketReader(*pkt); }

// Stores the advanced reader only when the read succeeded.
int commit(KVRL_PKT_READER *pkt, const kvrl::PacketReader &r, bool ok) {
    if (ok) {
        *pkt = r.c();
    }
    return ok ? 1 : 0;
}

}  // namespace

extern "C" {

int kvrl_pkt_reader_init(KVRL_PKT_READER *pkt, const unsigned char *buf, size_t len) {
    // A range that wraps the address space is no range.
    if (pkt == nullptr || (buf == nullptr && len != 0) ||
        (buf != nullptr && len > SIZE_MAX - reinterpret_cast<uintptr_t>(buf))) {
        return 0;
    }
    *pkt = kvrl::PacketReader(buf, len).c();
    return 1;
}

size_t kvrl_pkt_reader_remaining(const KVRL_PKT_READER *pkt) { return pkt->remaining; }

const unsigned char *kvrl_pkt_reader_data(const KVRL_PKT_READER *pkt) { return pkt->curr; }

int kvrl_pkt_reader_peek_uint(const KVRL_PKT_READER *pkt, size_t size, uint64_t *v) {
    return face(pkt).peek_be(*v, size) ? 1 : 0;
}

int kvrl_pkt_reader_get_uint(KVRL_PKT_READER *pkt, size_t size, uint64_t *v) {
    kvrl::PacketReader r = face(pkt);
    return commit(pkt, r, r.get_be(*v, size));
}

int kvrl_pkt_reader_peek_quic_varint(const KVRL_PKT_READER *pkt, uint64_t *v) {
    return face(pkt).peek_varint(*v) ? 1 : 0;
}

int kvrl_pkt_reader_get_quic_varint(KVRL_PKT_READER *pkt, uint64_t *v) {
    kvrl::PacketReader r = face(pkt);
    return commit(pkt, r, r.get_varint(*v));
}

int kvrl_pkt_reader_peek_bytes(const KVRL_PKT_READER *pkt, const unsigned char **data, size_t len) {
    std::span<const uint8_t> s;
    if (!face(pkt).peek_bytes(len, s)) {
        return 0;
    }
    *data = s.data();
    return 1;
}

int kvrl_pkt_reader_get_bytes(KVRL_PKT_READER *pkt, const unsigned char **data, size_t len) {
    kvrl::PacketReader r = face(pkt);
    std::span<const uint8_t> s;
    if (!r.get_bytes(len, s)) {
        return 0;
    }
    *data = s.data();
    return commit(pkt, r, true);
}

int kvrl_pkt_reader_peek_copy_bytes(const KVRL_PKT_READER *pkt, unsigned char *dest, size_t len) {
    return face(pkt).peek_copy({dest, len}) ? 1 : 0;
}

int kvrl_pkt_reader_copy_bytes(KVRL_PKT_READER *pkt, unsigned char *dest, size_t len) {
    kvrl::PacketReader r = face(pkt);
    return commit(pkt, r, r.copy({dest, len}));
}

int kvrl_pkt_reader_copy_all(const KVRL_PKT_READER *pkt, unsigned char *dest, size_t dest_len, size_t *len) {
    if (pkt->remaining > dest_len) {
        return 0;
    }
    if (!face(pkt).peek_copy({dest, pkt->remaining})) {
        return 0;
    }
    *len = pkt->remaining;
    return 1;
}

int kvrl_pkt_reader_forward(KVRL_PKT_READER *pkt, size_t len) {
    kvrl::PacketReader r = face(pkt);
    return commit(pkt, r, r.skip(len));
}

int kvrl_pkt_reader_get_sub(KVRL_PKT_READER *pkt, KVRL_PKT_READER *subpkt, size_t len) {
    kvrl::PacketReader r = face(pkt), child;
    if (!r.sub(len, child)) {
        return 0;
    }
    *subpkt = child.c();
    return commit(pkt, r, true);
}

int kvrl_pkt_reader_get_prefixed(KVRL_PKT_READER *pkt, KVRL_PKT_READER *subpkt, size_t lenbytes) {
    kvrl::PacketReader r = face(pkt), child;
    if (!r.get_prefixed(lenbytes, child)) {
        return 0;
    }
    *subpkt = child.c();
    return commit(pkt, r, true);
}

int kvrl_pkt_reader_get_quic_prefixed(KVRL_PKT_READER *pkt, KVRL_PKT_READER *subpkt) {
    kvrl::PacketReader r = face(pkt), child;
    if (!r.get_varint_prefixed(child)) {
        return 0;
    }
    *subpkt = child.c();
    return commit(pkt, r, true);
}

int kvrl_pkt_reader_as_prefixed(KVRL_PKT_READER *pkt, KVRL_PKT_READER *subpkt, size_t lenbytes) {
    kvrl::PacketReader r = face(pkt), child;
    if (!r.whole_prefixed(lenbytes, child)) {
        return 0;
    }
    *subpkt = child.c();
    return commit(pkt, r, true);
}

}  // extern "C"
