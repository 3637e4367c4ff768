// The packet writer and the packet reader: every wire and DER encoding
// that the library builds by hand goes through KVRL_PKT_WRITER, and every
// one it reads by hand through KVRL_PKT_READER.
//
// A writer targets a growable BUF_MEM, a fixed caller buffer, or nothing
// (counting only, to learn the size of an encoding before allocating it).
// It keeps a stack of open sub-packets; closing one writes its length
// prefix: big-endian in a chosen width, a QUIC variable-length integer
// (RFC 9000 section 16), or, in backward mode, DER length octets (X.690
// 8.1.3) written in front of contents that were themselves written last
// byte first.
//
// Every call returns 1 on success and 0 on failure and raises nothing: the
// callers report.  A failed write leaves the writer's counts unchanged
// (kvrl_pkt_writer_put_uint of a value too wide excepted, see there); a
// failed open opens nothing, so a close that follows it closes the
// enclosing sub-packet or fails on the top level; a failed close leaves the
// sub-packet open so that kvrl_pkt_writer_discard frees it; a failed init
// leaves a writer that refuses everything.  No write ever lands outside a
// fixed buffer, whatever limit is set.  A counting writer keeps to its
// limit but writes no length and so checks none, nor the width of a value:
// a counting pass sizes an encoding, and the real pass that follows is the
// one that refuses a length too long for its prefix.  A writer belongs to
// one thread.
//
// C++ callers use kvrl::PacketWriter below, whose sub-packet guards close
// (and so back-patch) their lengths when they go out of scope, or
// kvrl::PacketWriterRef over a writer someone else owns; and
// kvrl::PacketReader, the reader's C++ face.
#pragma once

#include <kovrel/buffer.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>

// Sub-packet flags.
constexpr uint32_t KVRL_PKT_FLAG_NON_EMPTY = 1;    // closing it empty fails
constexpr uint32_t KVRL_PKT_FLAG_DROP_EMPTY = 2;   // closing it empty takes back its prefix
constexpr uint32_t KVRL_PKT_FLAG_QUIC_VARINT = 4;  // its prefix is a QUIC variable-length integer

// The largest value a QUIC variable-length integer holds: 2^62 - 1.
constexpr uint64_t KVRL_QUIC_VARINT_MAX = (uint64_t(1) << 62) - 1;

struct KVRL_PKT_WRITER_SUB {
    KVRL_PKT_WRITER_SUB *parent;  // null for the top level
    uint32_t prefix_offset;       // forward offset of the length prefix
    uint32_t prefix_bytes;        // 0: no prefix is written
    uint32_t written_at_start;    // written count where the contents begin
    uint32_t flags;               // KVRL_PKT_FLAG_*
};

struct KVRL_PKT_WRITER {
    BUF_MEM *buf;               // growable target, or null
    unsigned char *fixed;       // fixed target, or null
    uint32_t fixed_len;         // the fixed target's length; its end in backward mode
    uint32_t offset;            // from the target's start (forward) or end (backward)
    uint32_t written;           // bytes written or reserved so far
    uint32_t max_size;          // limit on written; 0xFFFFFFFF when unlimited
    KVRL_PKT_WRITER_SUB *subs;  // innermost open sub-packet
    unsigned int backward : 1;  // DER mode: fills the target from its end
};

// The packet reader: a read cursor over borrowed bytes.  curr is the next
// byte, remaining the bytes left from it, msg_start where the reader began
// (so a parser can tell how far into its message it is).
struct KVRL_PKT_READER {
    const unsigned char *curr;
    const unsigned char *msg_start;
    size_t remaining;
};

extern "C" {

// Starting.  Each sets written and the offset to 0 and opens the top-level
// sub-packet.  The n-byte top-level prefix limits the writer to what the
// prefix can express (2^(8n) - 1 + n bytes for n = 1..3, the prefix
// included).
int kvrl_pkt_writer_init_buffer(KVRL_PKT_WRITER *pkt, BUF_MEM *buf);
int kvrl_pkt_writer_init_buffer_len(KVRL_PKT_WRITER *pkt, BUF_MEM *buf, size_t lenbytes);
int kvrl_pkt_writer_init_fixed(KVRL_PKT_WRITER *pkt, unsigned char *buf, size_t len, size_t lenbytes);
int kvrl_pkt_writer_init_backward(KVRL_PKT_WRITER *pkt, unsigned char *buf, size_t len);
// Counting only; the top-level prefix is neither reserved nor counted, so
// the limit is 2^(8n) - 1 bytes of contents.
int kvrl_pkt_writer_init_counting(KVRL_PKT_WRITER *pkt, size_t lenbytes);
int kvrl_pkt_writer_init_counting_backward(KVRL_PKT_WRITER *pkt);
int kvrl_pkt_writer_setup(KVRL_PKT_WRITER *pkt, size_t lenbytes);

// Settings and queries.
int kvrl_pkt_writer_set_sub_flags(KVRL_PKT_WRITER *pkt, uint32_t flags);
// Refuses a limit below what was written, above what the top-level prefix
// can express, or beyond a fixed buffer's end.
int kvrl_pkt_writer_set_max_size(KVRL_PKT_WRITER *pkt, size_t maxsize);
int kvrl_pkt_writer_total(const KVRL_PKT_WRITER *pkt, size_t *written);
int kvrl_pkt_writer_sub_length(const KVRL_PKT_WRITER *pkt, size_t *len);
// The address of the write position; null when counting or when the
// memory buffer has no block yet.
unsigned char *kvrl_pkt_writer_cursor(const KVRL_PKT_WRITER *pkt);
int kvrl_pkt_writer_has_no_buffer(const KVRL_PKT_WRITER *pkt);

// Writing.  *allocbytes (when asked) receives the address of the first
// reserved byte, null when counting.  Addresses stay valid only until the
// next write: a memory buffer may move when it grows.
int kvrl_pkt_writer_reserve(KVRL_PKT_WRITER *pkt, size_t len, unsigned char **allocbytes);
int kvrl_pkt_writer_claim(KVRL_PKT_WRITER *pkt, size_t len, unsigned char **allocbytes);
// Reserves lenbytes + len and returns the address just past the future
// prefix; not in backward mode with a prefix.  allocbytes must not be null.
int kvrl_pkt_writer_sub_reserve(KVRL_PKT_WRITER *pkt, size_t len, unsigned char **allocbytes, size_t lenbytes);
int kvrl_pkt_writer_put_data(KVRL_PKT_WRITER *pkt, const void *data, size_t len);
int kvrl_pkt_writer_fill(KVRL_PKT_WRITER *pkt, int ch, size_t len);
// Writes the value big-endian in size (1..8) bytes.  A value wider than
// size bytes returns 0 but its low-order bytes stay claimed and written.
int kvrl_pkt_writer_put_uint(KVRL_PKT_WRITER *pkt, uint64_t val, size_t size);
// The shortest QUIC encoding; values above KVRL_QUIC_VARINT_MAX fail
// before anything is claimed.
int kvrl_pkt_writer_put_quic_varint(KVRL_PKT_WRITER *pkt, uint64_t v);

// Sub-packets.  extrabytes follow the prefix and do not count toward the
// length (DTLS handshake headers use 3 + 8); without a prefix there are
// none.
int kvrl_pkt_writer_open_sub_ex(KVRL_PKT_WRITER *pkt, size_t lenbytes, size_t extrabytes);
int kvrl_pkt_writer_open_sub_len(KVRL_PKT_WRITER *pkt, size_t lenbytes);
int kvrl_pkt_writer_open_sub(KVRL_PKT_WRITER *pkt);
// A QUIC-prefixed sub-packet whose prefix is long enough for max_len.
int kvrl_pkt_writer_open_quic_sub_bound(KVRL_PKT_WRITER *pkt, uint64_t max_len);
int kvrl_pkt_writer_open_quic_sub(KVRL_PKT_WRITER *pkt);
int kvrl_pkt_writer_close_sub(KVRL_PKT_WRITER *pkt);
int kvrl_pkt_writer_finish(KVRL_PKT_WRITER *pkt);
int kvrl_pkt_writer_fill_lengths(KVRL_PKT_WRITER *pkt);
void kvrl_pkt_writer_discard(KVRL_PKT_WRITER *pkt);
int kvrl_pkt_writer_close_worker(KVRL_PKT_WRITER *pkt, KVRL_PKT_WRITER_SUB *sub, int doclose);
int kvrl_pkt_writer_put_prefixed(KVRL_PKT_WRITER *pkt, const void *data, size_t len, size_t lenbytes);
int kvrl_pkt_writer_claim_prefixed(KVRL_PKT_WRITER *pkt, size_t len, unsigned char **allocbytes, size_t lenbytes);
int kvrl_pkt_writer_claim_quic_prefixed(KVRL_PKT_WRITER *pkt, size_t len, unsigned char **allocbytes);

// The packet reader.  Every call returns 1 on success and 0 on failure
// and raises nothing; a failed call leaves the reader (and any output)
// unchanged.  Integers are big-endian in 1 to 8 bytes; QUIC integers are
// accepted in any of their four lengths (RFC 9000 section 16).
int kvrl_pkt_reader_init(KVRL_PKT_READER *pkt, const unsigned char *buf, size_t len);
size_t kvrl_pkt_reader_remaining(const KVRL_PKT_READER *pkt);
const unsigned char *kvrl_pkt_reader_data(const KVRL_PKT_READER *pkt);
int kvrl_pkt_reader_peek_uint(const KVRL_PKT_READER *pkt, size_t size, uint64_t *v);
int kvrl_pkt_reader_get_uint(KVRL_PKT_READER *pkt, size_t size, uint64_t *v);
int kvrl_pkt_reader_peek_quic_varint(const KVRL_PKT_READER *pkt, uint64_t *v);
int kvrl_pkt_reader_get_quic_varint(KVRL_PKT_READER *pkt, uint64_t *v);
// *data points at the next len bytes of the input.
int kvrl_pkt_reader_peek_bytes(const KVRL_PKT_READER *pkt, const unsigned char **data, size_t len);
int kvrl_pkt_reader_get_bytes(KVRL_PKT_READER *pkt, const unsigned char **data, size_t len);
int kvrl_pkt_reader_peek_copy_bytes(const KVRL_PKT_READER *pkt, unsigned char *dest, size_t len);
int kvrl_pkt_reader_copy_bytes(KVRL_PKT_READER *pkt, unsigned char *dest, size_t len);
// Copies every remaining byte without advancing; fails when they exceed
// dest_len.  *len receives their count.
int kvrl_pkt_reader_copy_all(const KVRL_PKT_READER *pkt, unsigned char *dest, size_t dest_len, size_t *len);
int kvrl_pkt_reader_forward(KVRL_PKT_READER *pkt, size_t len);
// A sub-reader over the next len bytes, or behind a 1-, 2- or 3-byte
// big-endian length, or a QUIC integer length; the reader steps past it.
int kvrl_pkt_reader_get_sub(KVRL_PKT_READER *pkt, KVRL_PKT_READER *subpkt, size_t len);
int kvrl_pkt_reader_get_prefixed(KVRL_PKT_READER *pkt, KVRL_PKT_READER *subpkt, size_t lenbytes);
int kvrl_pkt_reader_get_quic_prefixed(KVRL_PKT_READER *pkt, KVRL_PKT_READER *subpkt);
// The reader's whole rest is one prefixed block (nothing after it).
int kvrl_pkt_reader_as_prefixed(KVRL_PKT_READER *pkt, KVRL_PKT_READER *subpkt, size_t lenbytes);

// QUIC variable-length integers on plain buffers (RFC 9000 section 16).
// The length of the shortest encoding of v: 1, 2, 4 or 8; 0 above the maximum.
size_t kvrl_quic_varint_len(uint64_t v);
// Writes the shortest encoding and returns its length; a value above
// KVRL_QUIC_VARINT_MAX loses its top two bits and takes 8 bytes (callers
// check the bound first).
size_t kvrl_quic_varint_encode(unsigned char *buf, uint64_t v);
// Writes exactly n bytes (n = 1, 2 or 4; any other n writes 8) with the
// length bits of that size; 0, nothing written, when v does not fit them.
int kvrl_quic_varint_encode_n(unsigned char *buf, uint64_t v, size_t n);
// The value of the encoding at buf; the caller guarantees that the bytes
// its first byte announces are there.
uint64_t kvrl_quic_varint_read(const unsigned char *buf);
// The number of bytes used (1, 2, 4 or 8), or 0 when buf_len is too short
// for what the first byte announces; *v is stored on success.
int kvrl_quic_varint_decode(const unsigned char *buf, size_t buf_len, uint64_t *v);

}  // extern "C"

namespace kvrl {

// The packet reader for C++ callers, over a KVRL_PKT_READER it holds by
// value (a copy is an independent cursor over the same bytes).  Every read
// checks the remaining count before it looks at a byte and leaves the
// reader unchanged when it fails, so a parser can try one form and then
// another from the same place.  Sub-readers point into the same bytes;
// the caller checks that each one ends empty (empty(), or the whole_
// forms, which fail when bytes are left after the prefixed block).
class PacketReader {
  public:
    PacketReader() noexcept = default;
    explicit PacketReader(std::span<const uint8_t> in) noexcept : r_{in.data(), in.data(), in.size()} {}
    explicit PacketReader(const uint8_t *p, size_t n) noexcept : r_{p, p, n} {}
    explicit PacketReader(const KVRL_PKT_READER &r) noexcept : r_(r) {}

    size_t remaining() const noexcept { return r_.remaining; }
    bool empty() const noexcept { return r_.remaining == 0; }
    const uint8_t *data() const noexcept { return r_.curr; }
    std::span<const uint8_t> rest() const noexcept { return {r_.curr, r_.remaining}; }
    // The bytes read since the reader was made over its range.
    size_t consumed() const noexcept { return static_cast<size_t>(r_.curr - r_.msg_start); }
    KVRL_PKT_READER *raw() noexcept { return &r_; }
    const KVRL_PKT_READER &c() const noexcept { return r_; }

    // Big-endian integers of 1 to 8 bytes; any other width fails.
    [[nodiscard]] bool peek_be(uint64_t &v, size_t width) const noexcept {
        if (width == 0 || width > 8 || r_.remaining < width) {
            return false;
        }
        uint64_t x = 0;
        for (size_t i = 0; i < width; ++i) {
            x = x << 8 | r_.curr[i];
        }
        v = x;
        return true;
    }
    [[nodiscard]] bool get_be(uint64_t &v, size_t width) noexcept { return peek_be(v, width) && step(width); }
    [[nodiscard]] bool peek_u8(uint8_t &v) const noexcept {
        if (r_.remaining < 1) {
            return false;
        }
        v = r_.curr[0];
        return true;
    }
    [[nodiscard]] bool get_u8(uint8_t &v) noexcept { return peek_u8(v) && step(1); }
    [[nodiscard]] bool get_u16(uint16_t &v) noexcept { return get_narrow(v, 2); }
    [[nodiscard]] bool get_u24(uint32_t &v) noexcept { return get_narrow(v, 3); }
    [[nodiscard]] bool get_u32(uint32_t &v) noexcept { return get_narrow(v, 4); }
    [[nodiscard]] bool get_u64(uint64_t &v) noexcept { return get_be(v, 8); }

    // A QUIC variable-length integer (RFC 9000 section 16), in whichever of
    // its four lengths it was sent: a longer form than needed is accepted,
    // as the RFC requires of a receiver.
    [[nodiscard]] bool peek_varint(uint64_t &v, size_t *len = nullptr) const noexcept {
        if (r_.remaining < 1) {
            return false;
        }
        const size_t n = size_t(1) << (r_.curr[0] >> 6);
        if (r_.remaining < n) {
            return false;
        }
        uint64_t x = r_.curr[0] & 0x3F;
        for (size_t i = 1; i < n; ++i) {
            x = x << 8 | r_.curr[i];
        }
        v = x;
        if (len != nullptr) {
            *len = n;
        }
        return true;
    }
    [[nodiscard]] bool get_varint(uint64_t &v) noexcept {
        size_t n = 0;
        return peek_varint(v, &n) && step(n);
    }

    // The next len bytes, pointing into the input.
    [[nodiscard]] bool peek_bytes(size_t len, std::span<const uint8_t> &out) const noexcept {
        if (r_.remaining < len) {
            return false;
        }
        out = {r_.curr, len};
        return true;
    }
    [[nodiscard]] bool get_bytes(size_t len, std::span<const uint8_t> &out) noexcept {
        return peek_bytes(len, out) && step(len);
    }
    // Copies out.size() bytes; the destination is untouched on failure.
    [[nodiscard]] bool peek_copy(std::span<uint8_t> out) const noexcept {
        if (r_.remaining < out.size()) {
            return false;
        }
        for (size_t i = 0; i < out.size(); ++i) {
            out[i] = r_.curr[i];
        }
        return true;
    }
    [[nodiscard]] bool copy(std::span<uint8_t> out) noexcept { return peek_copy(out) && step(out.size()); }
    [[nodiscard]] bool skip(size_t len) noexcept { return r_.remaining >= len && step(len); }

    // A child over the next len bytes, which this reader steps past.
    [[nodiscard]] bool sub(size_t len, PacketReader &child) noexcept {
        if (r_.remaining < len) {
            return false;
        }
        child = PacketReader(r_.curr, len);
        return step(len);
    }
    // A child over the bytes behind a big-endian length of lenbytes (1, 2
    // or 3); the prefix and the bytes are taken together or not at all.
    [[nodiscard]] bool get_prefixed(size_t lenbytes, PacketReader &child) noexcept {
        uint64_t n = 0;
        if (lenbytes == 0 || lenbytes > 3 || !peek_be(n, lenbytes) || r_.remaining - lenbytes < n) {
            return false;
        }
        child = PacketReader(r_.curr + lenbytes, static_cast<size_t>(n));
        return step(lenbytes + static_cast<size_t>(n));
    }
    // The same behind a QUIC variable-length integer.
    [[nodiscard]] bool get_varint_prefixed(PacketReader &child) noexcept {
        uint64_t n = 0;
        size_t lenbytes = 0;
        if (!peek_varint(n, &lenbytes) || r_.remaining - lenbytes < n) {
            return false;
        }
        child = PacketReader(r_.curr + lenbytes, static_cast<size_t>(n));
        return step(lenbytes + static_cast<size_t>(n));
    }
    // The rest of this reader is one prefixed block: fails (taking nothing)
    // when bytes would be left after it.
    [[nodiscard]] bool whole_prefixed(size_t lenbytes, PacketReader &child) noexcept {
        PacketReader r = *this;
        if (!r.get_prefixed(lenbytes, child) || !r.empty()) {
            return false;
        }
        *this = r;
        return true;
    }

  private:
    template <class T>
    [[nodiscard]] bool get_narrow(T &v, size_t width) noexcept {
        uint64_t x = 0;
        if (!get_be(x, width)) {
            return false;
        }
        v = static_cast<T>(x);
        return true;
    }
    // Only after the count was checked.
    bool step(size_t k) noexcept {
        r_.curr += k;
        r_.remaining -= k;
        return true;
    }

    KVRL_PKT_READER r_{nullptr, nullptr, 0};
};

// The packet writer for C++ callers, as a view over a KVRL_PKT_WRITER that
// someone else started and will finish or discard (a handler given a
// KVRL_PKT_WRITER *), and below as PacketWriter, which owns its writer.
// The first failure sticks in the view: every later write through it is
// refused, so a sequence of writes needs one check (ok()) at its end.
// Sub-packet guards close themselves (writing their length) when they go
// out of scope; close() closes early and reports.
class PacketWriterRef {
  public:
    // A null writer gives a view that refuses everything.
    explicit PacketWriterRef(KVRL_PKT_WRITER *w) noexcept : pw_(w), active_(w != nullptr), failed_(w == nullptr) {}
    PacketWriterRef(const PacketWriterRef &) = delete;
    PacketWriterRef &operator=(const PacketWriterRef &) = delete;

    bool ok() const noexcept { return active_ && !failed_; }
    bool counting() const noexcept { return kvrl_pkt_writer_has_no_buffer(pw_) != 0; }
    size_t total() const noexcept {
        size_t n = 0;
        return kvrl_pkt_writer_total(pw_, &n) ? n : 0;
    }
    KVRL_PKT_WRITER *raw() noexcept { return pw_; }

    bool put(std::span<const uint8_t> bytes) noexcept {
        return step(ok() && kvrl_pkt_writer_put_data(pw_, bytes.data(), bytes.size()));
    }
    bool put_u8(uint8_t v) noexcept { return put_uint(v, 1); }
    bool put_u16(uint16_t v) noexcept { return put_uint(v, 2); }
    bool put_u24(uint32_t v) noexcept { return put_uint(v, 3); }
    bool put_u32(uint32_t v) noexcept { return put_uint(v, 4); }
    bool put_u64(uint64_t v) noexcept { return put_uint(v, 8); }
    bool put_uint(uint64_t v, size_t size) noexcept { return step(ok() && kvrl_pkt_writer_put_uint(pw_, v, size)); }
    bool put_varint(uint64_t v) noexcept { return step(ok() && kvrl_pkt_writer_put_quic_varint(pw_, v)); }
    bool fill(uint8_t byte, size_t n) noexcept { return step(ok() && kvrl_pkt_writer_fill(pw_, byte, n)); }
    // Makes room for n bytes behind a future lenbytes length prefix without
    // advancing; *out is the address just past the prefix, null when
    // counting.  A producer that writes into reserved room (this or
    // reserve) then claims what it made at the same place (claim,
    // claim_prefixed).
    bool reserve_prefixed(size_t n, uint8_t **out, size_t lenbytes) noexcept {
        *out = nullptr;
        return step(ok() && kvrl_pkt_writer_sub_reserve(pw_, n, out, lenbytes));
    }
    // The bytes behind an n-byte big-endian length, and the claim of n
    // bytes behind one.
    bool put_prefixed(std::span<const uint8_t> bytes, size_t lenbytes) noexcept {
        return step(ok() && kvrl_pkt_writer_put_prefixed(pw_, bytes.data(), bytes.size(), lenbytes));
    }
    bool claim_prefixed(size_t n, uint8_t **out, size_t lenbytes) noexcept {
        *out = nullptr;
        return step(ok() && kvrl_pkt_writer_claim_prefixed(pw_, n, out, lenbytes));
    }
    // Writes the prefixes of every open sub-packet without closing them,
    // so that the bytes so far can be read back whole.
    bool fill_lengths() noexcept { return step(ok() && kvrl_pkt_writer_fill_lengths(pw_)); }
    // A sub-packet opened by one function and closed by another, where no
    // guard can reach; it closes innermost first like the guards' own.
    bool begin_prefixed(size_t lenbytes) noexcept { return step(ok() && kvrl_pkt_writer_open_sub_len(pw_, lenbytes)); }
    bool end_prefixed() noexcept { return step(ok() && kvrl_pkt_writer_close_sub(pw_)); }
    // The same with extra bytes after the length that belong to the parent
    // (as prefixed_after).
    bool begin_prefixed_after(size_t lenbytes, size_t extrabytes) noexcept {
        return step(ok() && kvrl_pkt_writer_open_sub_ex(pw_, lenbytes, extrabytes));
    }
    // The bytes written into the innermost open sub-packet so far; fails
    // when none is open.
    [[nodiscard]] bool sub_length(size_t &n) noexcept { return step(ok() && kvrl_pkt_writer_sub_length(pw_, &n)); }
    // Where an interface hands one writer through several functions (the
    // record methods: one starts each record's writer over its buffer, a
    // later one finishes it, and the caller discards every one started),
    // the view does what an owner would.
    bool start_fixed(std::span<uint8_t> out, size_t lenbytes = 0) noexcept {
        return step(ok() && kvrl_pkt_writer_init_fixed(pw_, out.data(), out.size(), lenbytes));
    }
    bool finish_writer() noexcept { return step(ok() && kvrl_pkt_writer_finish(pw_)); }
    void discard_writer() noexcept {
        if (pw_ != nullptr) {
            kvrl_pkt_writer_discard(pw_);
        }
    }
    // Claims n bytes; *out is their address, null when counting.
    bool claim(size_t n, uint8_t **out) noexcept {
        *out = nullptr;
        return step(ok() && kvrl_pkt_writer_claim(pw_, n, out));
    }
    // Makes sure n more bytes fit, without advancing; *out (when asked) is
    // their address, null when counting.
    bool reserve(size_t n, uint8_t **out = nullptr) noexcept {
        return step(ok() && kvrl_pkt_writer_reserve(pw_, n, out));
    }
    // The write position's address; null when counting, before a memory
    // buffer has its first block, or over no writer.
    uint8_t *cursor() const noexcept { return pw_ != nullptr ? kvrl_pkt_writer_cursor(pw_) : nullptr; }

    // An open sub-packet; closes when it goes out of scope.
    class [[nodiscard]] Sub {
      public:
        Sub(Sub &&o) noexcept : w_(std::exchange(o.w_, nullptr)), sub_(o.sub_), run_(o.run_) {}
        Sub(const Sub &) = delete;
        Sub &operator=(const Sub &) = delete;
        Sub &operator=(Sub &&) = delete;
        ~Sub() { close(); }
        // Closes now; false when the length did not fit or the writer
        // had failed before.
        bool close() noexcept {
            if (w_ == nullptr) {
                return false;
            }
            PacketWriterRef *w = std::exchange(w_, nullptr);
            return w->close_sub(sub_, run_);
        }
        // Replaces the flags (KVRL_PKT_FLAG_*) of this sub-packet.
        bool set_flags(uint32_t flags) noexcept {
            if (w_ == nullptr || !w_->ok() || w_->run_ != run_ || w_->pw_->subs != sub_) {
                return false;
            }
            sub_->flags = flags;
            return true;
        }

      private:
        friend class PacketWriterRef;
        Sub(PacketWriterRef *w, KVRL_PKT_WRITER_SUB *s, uint32_t run) noexcept : w_(w), sub_(s), run_(run) {}
        PacketWriterRef *w_;
        KVRL_PKT_WRITER_SUB *sub_;
        uint32_t run_;  // the writer's run the sub-packet belongs to
    };

    // A sub-packet with a big-endian length prefix of lenbytes (0: none;
    // in backward mode that is the DER length written on close).
    Sub prefixed(size_t lenbytes, uint32_t flags = 0) noexcept {
        return open(ok() && kvrl_pkt_writer_open_sub_len(pw_, lenbytes), flags);
    }
    // The same, followed by extra bytes that belong to the parent and that
    // the length leaves out (the rest of a DTLS handshake header).
    Sub prefixed_after(size_t lenbytes, size_t extrabytes) noexcept {
        return open(ok() && kvrl_pkt_writer_open_sub_ex(pw_, lenbytes, extrabytes), 0);
    }
    // A sub-packet whose prefix is a QUIC variable-length integer long
    // enough for max_len.
    Sub quic_prefixed(uint64_t max_len = (uint64_t(1) << 30) - 1, uint32_t flags = 0) noexcept {
        return open(ok() && kvrl_pkt_writer_open_quic_sub_bound(pw_, max_len), flags);
    }

  protected:
    // For PacketWriter: a view over its own writer, inactive until an init.
    PacketWriterRef(KVRL_PKT_WRITER *w, bool active) noexcept : pw_(w), active_(active), failed_(false) {}

    bool step(bool r) noexcept {
        if (!r) {
            failed_ = true;
        }
        return r;
    }

    KVRL_PKT_WRITER *pw_;
    bool active_;
    bool failed_;
    uint32_t run_ = 0;

  private:
    Sub open(bool opened, uint32_t flags) noexcept {
        if (!step(opened)) {
            return Sub(nullptr, nullptr, run_);
        }
        pw_->subs->flags |= flags;
        return Sub(this, pw_->subs, run_);
    }
    // Sub-packets close innermost first; a guard closed out of order fails
    // the writer rather than closing someone else's sub-packet, and a guard
    // of an earlier run closes nothing (its record is gone, and a new one
    // may have its address).
    bool close_sub(KVRL_PKT_WRITER_SUB *s, uint32_t run) noexcept {
        if (run != run_) {
            return false;
        }
        if (!ok() || pw_->subs != s) {
            failed_ = true;
            return false;
        }
        return step(kvrl_pkt_writer_close_sub(pw_) != 0);
    }
};

// The packet writer that owns its KVRL_PKT_WRITER: finish() fails after
// any failed write.  An init discards what an earlier one left open, and a
// guard from before it closes nothing.
class PacketWriter : public PacketWriterRef {
  public:
    PacketWriter() noexcept : PacketWriterRef(&w_, false) {}
    ~PacketWriter() { discard(); }
    PacketWriter(const PacketWriter &) = delete;
    PacketWriter &operator=(const PacketWriter &) = delete;

    [[nodiscard]] bool init_buffer(BUF_MEM *buf, size_t lenbytes = 0) noexcept {
        discard();
        return start(lenbytes == 0 ? kvrl_pkt_writer_init_buffer(&w_, buf)
                                   : kvrl_pkt_writer_init_buffer_len(&w_, buf, lenbytes));
    }
    [[nodiscard]] bool init_fixed(std::span<uint8_t> out, size_t lenbytes = 0) noexcept {
        discard();
        return start(kvrl_pkt_writer_init_fixed(&w_, out.data(), out.size(), lenbytes));
    }
    [[nodiscard]] bool init_backward(std::span<uint8_t> out) noexcept {
        discard();
        return start(kvrl_pkt_writer_init_backward(&w_, out.data(), out.size()));
    }
    [[nodiscard]] bool init_counting(size_t lenbytes = 0) noexcept {
        discard();
        return start(kvrl_pkt_writer_init_counting(&w_, lenbytes));
    }
    [[nodiscard]] bool init_counting_backward() noexcept {
        discard();
        return start(kvrl_pkt_writer_init_counting_backward(&w_));
    }

    // Closes the top level; the writer then accepts no more writes.
    [[nodiscard]] bool finish() noexcept {
        if (!ok()) {
            return false;
        }
        if (!kvrl_pkt_writer_finish(&w_)) {
            failed_ = true;
            return false;
        }
        active_ = false;
        return true;
    }
    void discard() noexcept {
        if (active_) {
            kvrl_pkt_writer_discard(&w_);
            active_ = false;
        }
    }

  private:
    // Every init goes through here after the C init ran; what an earlier
    // run left open was discarded before it.
    bool start(int r) noexcept {
        ++run_;
        active_ = r != 0;
        failed_ = r == 0;
        return active_;
    }

    KVRL_PKT_WRITER w_{};
};

}  // namespace kvrl
