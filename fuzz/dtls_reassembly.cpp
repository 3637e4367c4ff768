// DTLS handshake reassembly from arbitrary fragments.  The input is a run
// of 9-byte fragment descriptions (type, message length, sequence,
// offset, length, flags); each fragment's bytes are a fixed function of
// its message and position, so that every delivered body can be checked.
// The fragments go where the DTLS reader sends them: the expected
// message's own entry, or the queue of messages that come early.
// The bytes are read straight into the entries; a flag cuts the record
// short.  Properties: nothing crashes or reads out of bounds; messages
// come out in sequence order, one per sequence number; a delivered body
// is exactly the bytes of its message; the queue never holds a sequence
// number twice or more than ten ahead of the next one expected; bytes
// that did not come add no entry.
#include "fuzz/fuzz.h"

#include "ssl/statem/statem_dtls.h"

#include <cstring>
#include <vector>

namespace {

unsigned char byte_of(uint8_t type, uint32_t msg_len, uint16_t seq, size_t k) {
    return static_cast<unsigned char>(type * 31 + msg_len * 7 + seq * 13 + k * 5 + (k >> 8));
}

void check_queue(const DTLS_CONN_STATE &d) {
    int last = -1;
    DTLS_PQUEUE_ITER it = pqueue_head(&d.received_queue);
    while (const DTLS_PQUEUE_ITEM *item = pqueue_iterator_next(&it)) {
        const DTLS_RECEIVED_MESSAGE *m = kvrl::dtls::received_of(item);
        FUZZ_CHECK(int(m->seq) > last);
        FUZZ_CHECK(m->seq <= d.hs_read_seq + kvrl::dtls::kMaxBufferedAhead);
        if (m->bitmap != nullptr && m->msg_len % 8 != 0) {
            FUZZ_CHECK((m->bitmap[kvrl::dtls::bitmap_size(m->msg_len) - 1] >> (m->msg_len % 8)) == 0);
        }
        last = m->seq;
    }
}

// A fragment's bytes as the record holds them: `left` of them come, then
// nothing (a record cut short).
struct Record {
    const unsigned char *at;
    size_t left;
    static bool read(void *arg, unsigned char *out, size_t len) {
        auto *r = static_cast<Record *>(arg);
        if (len > r->left) {
            return false;
        }
        std::memcpy(out, r->at, len);
        r->at += len;
        r->left -= len;
        return true;
    }
};

void deliver(DTLS_CONN_STATE &d, uint8_t type, uint32_t msg_len, const unsigned char *body, uint16_t seq) {
    FUZZ_CHECK(seq == d.hs_read_seq);
    for (size_t k = 0; k < msg_len; ++k) {
        FUZZ_CHECK(body[k] == byte_of(type, msg_len, seq, k));
    }
    ++d.hs_read_seq;
}

}  // namespace

void fuzz(std::span<const uint8_t> data) {
    DTLS_CONN_STATE d{};
    std::vector<unsigned char> bytes;
    kvrl::dtls::FragmentContext ctx{12 + 2048, false, true, 2, false};
    for (size_t at = 0; at + 9 <= data.size(); at += 9) {
        const uint8_t *p = data.data() + at;
        kvrl::dtls::FragmentHeader h{};
        h.type = p[0] % 26;
        h.msg_len = ((uint32_t(p[1]) << 8) | p[2]) % 2100;
        h.seq = p[3] % 24;
        h.frag_off = ((uint32_t(p[4]) << 8) | p[5]) % 2200;
        h.frag_len = ((uint32_t(p[6]) << 8) | p[7]) % 2200;
        const uint8_t flags = p[8];
        ctx.dtls13 = (flags & 1) != 0;
        ctx.current_epoch = (flags & 2) == 0;
        ctx.server = (flags & 4) != 0;
        // The reader never offers more than its record holds: here, no
        // more than the message (beyond it the bytes are made up).
        const size_t n = h.frag_len;
        bytes.assign(n == 0 ? 1 : n, 0);
        for (size_t k = 0; k < n; ++k) {
            bytes[k] = byte_of(h.type, h.msg_len, h.seq, h.frag_off + k);
        }
        // Flag 16: the record ends before the fragment does.
        Record rec{bytes.data(), (flags & 16) != 0 ? n / 2 : n};
        const kvrl::dtls::FragmentSource src{Record::read, &rec};
        const uint32_t before = pqueue_count(&d.received_queue);
        kvrl::dtls::AckNote note = kvrl::dtls::AckNote::none;
        const bool expected = h.seq == d.hs_read_seq && (!ctx.dtls13 || ctx.current_epoch);
        if (expected && h.frag_off == 0 && h.frag_len == h.msg_len) {
            // The whole expected message: the reader hands it on at once.
            if (h.msg_len <= ctx.max_message) {
                deliver(d, h.type, h.msg_len, bytes.data(), h.seq);
            }
        } else if (expected) {
            const int r = kvrl::dtls::place_fragment(&d, h, src, ctx, &note);
            FUZZ_CHECK(r == kvrl::dtls::kStored || r == kvrl::dtls::kFailed || r == kvrl::dtls::kNotRead);
            if (size_t(h.frag_off) + h.frag_len > h.msg_len) {
                FUZZ_CHECK(r == kvrl::dtls::kFailed);
            }
            // Bytes that did not come add no entry.
            FUZZ_CHECK(r != kvrl::dtls::kNotRead || pqueue_count(&d.received_queue) == before);
        } else {
            const int r = kvrl::dtls::queue_fragment(&d, h, src, ctx, &note);
            FUZZ_CHECK(r == kvrl::dtls::kStored || r == kvrl::dtls::kFailed || r == 0);
            FUZZ_CHECK(r != 0 || pqueue_count(&d.received_queue) == before);
        }
        FUZZ_CHECK(d.held_fragment == nullptr);
        if (!ctx.dtls13) {
            FUZZ_CHECK(note == kvrl::dtls::AckNote::none);
        }
        check_queue(d);
        for (;;) {
            bool restart = false;
            DTLS_RECEIVED_MESSAGE *m = kvrl::dtls::pop_ready(&d, (flags & 8) != 0, &restart);
            if (m == nullptr) {
                break;
            }
            if (restart) {
                FUZZ_CHECK(m->seq == 0 && m->type == 1);
                d.hs_read_seq = 0;
            }
            FUZZ_CHECK(m->bitmap == nullptr);
            deliver(d, m->type, m->msg_len, m->body, m->seq);
            kvrl::dtls::free_received(m);
        }
        FUZZ_CHECK(kvrl::dtls::next_buffered(&d) == false);
    }
    kvrl::dtls::purge_received(&d);
}
