// The DER reader: the identifier and length octets of one element at a
// time (X.690 8.1), over a kvrl::PacketReader, for the decoders that read a
// structure's common shape in place instead of through the template walker.
//
// Only single-octet identifiers are read (tag numbers below 31, which is
// every universal type and every context tag these structures use); a
// high-tag-number identifier never matches.  Lengths are definite.  In
// strict mode they must be DER's shortest form (X.690 10.1); in lenient
// mode any definite BER length is taken (long form where the short would
// do, leading zero octets), for the probes that only look at a structure
// before the full decoder reads it.  An indefinite length (0x80) or the
// reserved 0xFF is refused in both modes, as is a length that does not fit
// size_t or runs past the bytes that remain.  A failed read leaves the
// reader unchanged.
#pragma once

#include "internal/packet.h"

#include <cstddef>
#include <cstdint>
#include <span>

namespace kvrl::der {

// Universal identifier octets used by the in-place readers.
constexpr uint8_t kInteger = 0x02;
constexpr uint8_t kBitString = 0x03;
constexpr uint8_t kOctetString = 0x04;
constexpr uint8_t kNull = 0x05;
constexpr uint8_t kObject = 0x06;
constexpr uint8_t kSequence = 0x30;
constexpr uint8_t kSet = 0x31;
// A constructed context-specific tag [n], as EXPLICIT tagging writes it.
constexpr uint8_t context(unsigned n) { return static_cast<uint8_t>(0xA0 | n); }

enum class Lengths : uint8_t { strict, lenient };

class Reader {
  public:
    Reader() noexcept = default;
    explicit Reader(std::span<const uint8_t> in, Lengths mode = Lengths::strict) noexcept : r_(in), mode_(mode) {}
    Reader(const uint8_t *p, size_t n, Lengths mode = Lengths::strict) noexcept : r_(p, n), mode_(mode) {}
    explicit Reader(const PacketReader &in, Lengths mode = Lengths::strict) noexcept : r_(in), mode_(mode) {}

    size_t remaining() const noexcept { return r_.remaining(); }
    bool empty() const noexcept { return r_.empty(); }
    const uint8_t *data() const noexcept { return r_.data(); }
    const PacketReader &packet() const noexcept { return r_; }

    // The identifier octet of the next element, without reading it.
    [[nodiscard]] bool peek_tag(uint8_t &tag) const noexcept { return r_.peek_u8(tag); }
    bool next_is(uint8_t tag) const noexcept {
        uint8_t t = 0;
        return r_.peek_u8(t) && t == tag;
    }
    // True when the next element has the tag and the indefinite length
    // form, which this reader does not follow.
    bool next_is_indefinite(uint8_t tag) const noexcept {
        std::span<const uint8_t> h;
        return r_.peek_bytes(2, h) && h[0] == tag && h[1] == 0x80;
    }

    // Reads one element of the tag and gives its contents.
    [[nodiscard]] bool expect(uint8_t tag, PacketReader &content) noexcept {
        size_t head = 0, len = 0;
        if (!header(tag, head, len)) {
            return false;
        }
        std::span<const uint8_t> all;
        (void)r_.get_bytes(head + len, all);  // header() checked it is there
        content = PacketReader(all.subspan(head));
        return true;
    }
    // The same, with the contents as a reader of this one's mode.
    [[nodiscard]] bool expect(uint8_t tag, Reader &content) noexcept {
        PacketReader c;
        if (!expect(tag, c)) {
            return false;
        }
        content = Reader(c, mode_);
        return true;
    }
    // The whole element (identifier, length and contents) of the tag.
    [[nodiscard]] bool element(uint8_t tag, std::span<const uint8_t> &whole) noexcept {
        size_t head = 0, len = 0;
        return header(tag, head, len) && r_.get_bytes(head + len, whole);
    }
    // An OPTIONAL element: absent (present = false, nothing read) when the
    // next identifier is not the tag or nothing remains; false only when
    // the tag is there with a bad length.
    [[nodiscard]] bool optional(uint8_t tag, PacketReader &content, bool &present) noexcept {
        present = next_is(tag);
        return !present || expect(tag, content);
    }

    // An INTEGER in its shortest form (X.690 8.3.2) that is not negative:
    // its contents octets, with the leading zero a value with the top bit
    // set carries.
    [[nodiscard]] bool unsigned_integer(std::span<const uint8_t> &content) noexcept {
        Reader r = *this;
        PacketReader c;
        if (!r.expect(kInteger, c) || !minimal_unsigned(c.rest())) {
            return false;
        }
        content = c.rest();
        *this = r;
        return true;
    }
    // The same, and not zero.
    [[nodiscard]] bool positive_integer(std::span<const uint8_t> &content) noexcept {
        Reader r = *this;
        std::span<const uint8_t> c;
        if (!r.unsigned_integer(c) || (c.size() == 1 && c[0] == 0)) {
            return false;
        }
        content = c;
        *this = r;
        return true;
    }

    static bool minimal_unsigned(std::span<const uint8_t> c) noexcept {
        return !c.empty() && (c[0] & 0x80) == 0 && (c.size() == 1 || c[0] != 0 || (c[1] & 0x80) != 0);
    }

  private:
    // The identifier and length octets of the next element, which must be
    // the tag: their count and the contents' length, checked to lie within
    // what remains.  Reads nothing.
    bool header(uint8_t tag, size_t &head, size_t &len) const noexcept {
        std::span<const uint8_t> h;
        if (!r_.peek_bytes(2, h) || h[0] != tag) {
            return false;
        }
        const uint8_t first = h[1];
        const size_t avail = r_.remaining() - 2;
        if (first < 0x80) {
            head = 2;
            len = first;
            return len <= avail;
        }
        const size_t octets = first & 0x7F;
        if (octets == 0 || octets == 0x7F || octets > avail) {
            return false;  // indefinite, reserved, or cut short
        }
        const uint8_t *p = r_.data() + 2;
        if (mode_ == Lengths::strict && (octets > sizeof(size_t) || p[0] == 0)) {
            return false;
        }
        size_t n = 0;
        for (size_t i = 0; i < octets; ++i) {
            if (n > (SIZE_MAX >> 8)) {
                return false;  // does not fit size_t
            }
            n = n << 8 | p[i];
        }
        if (mode_ == Lengths::strict && n < 0x80) {
            return false;  // the short form would do
        }
        head = 2 + octets;
        len = n;
        return len <= avail - octets;
    }

    PacketReader r_;
    Lengths mode_ = Lengths::strict;
};

}  // namespace kvrl::der
