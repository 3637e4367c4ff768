// The packet reader (kvrl::PacketReader and its C face KVRL_PKT_READER),
// the DER length reader and the QUIC variable-length integer decoders,
// stepped through arbitrary bytes by a script.
//
// The first byte gives the script's length; the script's bytes pick the
// reads, the rest of the input is what they read.  A script byte's low
// three bits pick the read; bit 3 picks the second bank of reads.
// Properties: every read stays inside the bytes it was given; a failed read
// leaves the reader (and a copy's destination) as it was; a successful one
// takes exactly what it reports, with the value the bytes hold; a peek
// gives what the read gives and moves nothing; the C face does what the C++
// face does; a prefixed child spans exactly the announced bytes after its
// prefix; a QUIC integer decodes to its announced length and encodes back
// to the same bytes at that length; a DER length hands out contents that
// lie inside what was read.
#include "fuzz/fuzz.h"

#include "internal/der.h"
#include "internal/packet.h"

#include <vector>

namespace {

struct Bounds {
    const uint8_t *begin, *end;
    bool holds(const uint8_t *p, size_t n) const { return p >= begin && p <= end && n <= size_t(end - p); }
};

void check_quic(const kvrl::PacketReader &r, const Bounds &in) {
    uint64_t v = 0;
    const int n = kvrl_quic_varint_decode(r.data(), r.remaining(), &v);
    if (r.empty()) {
        FUZZ_CHECK(n == 0);
        return;
    }
    const size_t announced = size_t(1) << (r.data()[0] >> 6);
    if (announced > r.remaining()) {
        FUZZ_CHECK(n == 0);
        return;
    }
    FUZZ_CHECK(size_t(n) == announced && in.holds(r.data(), announced));
    FUZZ_CHECK(kvrl_quic_varint_read(r.data()) == v);
    FUZZ_CHECK(v <= KVRL_QUIC_VARINT_MAX);
    uint8_t again[8];
    FUZZ_CHECK(kvrl_quic_varint_encode_n(again, v, announced) == 1);
    for (size_t i = 0; i < announced; ++i) {
        FUZZ_CHECK(again[i] == r.data()[i]);
    }
    // The shortest form is never longer.
    FUZZ_CHECK(kvrl_quic_varint_len(v) <= announced);
}

void same_reader(const kvrl::PacketReader &a, const kvrl::PacketReader &b) {
    FUZZ_CHECK(a.data() == b.data() && a.remaining() == b.remaining());
}

// A child read behind a prefix of lenbytes that held len: it starts right
// after the prefix, and the parent stands right after the child.
void check_prefixed(const kvrl::PacketReader &r, const kvrl::PacketReader &before, const kvrl::PacketReader &child,
                    size_t lenbytes, uint64_t len) {
    FUZZ_CHECK(child.data() == before.data() + lenbytes && child.remaining() == len);
    FUZZ_CHECK(r.data() == child.data() + child.remaining());
    FUZZ_CHECK(r.remaining() == before.remaining() - lenbytes - len);
}

// The second bank: the reads the TLS and QUIC parsers use.
void second_bank(uint8_t op, kvrl::PacketReader &r, std::vector<kvrl::PacketReader> &readers, const Bounds &in) {
    const kvrl::PacketReader before = r;
    const size_t arg = op >> 4;
    switch (op & 7) {
    case 0: {  // a peek is the read without the step
        const size_t width = arg % 10;
        uint64_t a = 0, b = 0;
        kvrl::PacketReader copy = r;
        const bool peeked = r.peek_be(a, width);
        same_reader(r, before);
        FUZZ_CHECK(peeked == copy.get_be(b, width));
        FUZZ_CHECK(!peeked || a == b);
        break;
    }
    case 1: {
        uint64_t v = 0, w = 0;
        const int n = kvrl_quic_varint_decode(r.data(), r.remaining(), &w);
        if (r.get_varint(v)) {
            FUZZ_CHECK(n > 0 && v == w && r.remaining() == before.remaining() - size_t(n));
        } else {
            FUZZ_CHECK(n == 0);
            same_reader(r, before);
        }
        break;
    }
    case 2: {
        const size_t lenbytes = arg % 5;
        kvrl::PacketReader child;
        uint64_t len = 0;
        const bool announced = lenbytes >= 1 && lenbytes <= 3 && before.peek_be(len, lenbytes);
        const bool ok = r.get_prefixed(lenbytes, child);
        if (ok) {
            FUZZ_CHECK(announced);
            check_prefixed(r, before, child, lenbytes, len);
        } else {
            FUZZ_CHECK(!announced || len > before.remaining() - lenbytes);
            same_reader(r, before);
        }
        // The C face agrees.
        KVRL_PKT_READER raw = before.c(), sub{};
        FUZZ_CHECK(kvrl_pkt_reader_get_prefixed(&raw, &sub, lenbytes) == (ok ? 1 : 0));
        FUZZ_CHECK(raw.curr == r.data() && raw.remaining == r.remaining());
        FUZZ_CHECK(!ok || (sub.curr == child.data() && sub.remaining == child.remaining()));
        if (ok) {
            readers.push_back(child);  // r may move with the vector
        }
        break;
    }
    case 3: {
        kvrl::PacketReader child;
        uint64_t len = 0;
        const int n = kvrl_quic_varint_decode(before.data(), before.remaining(), &len);
        if (r.get_varint_prefixed(child)) {
            FUZZ_CHECK(n > 0);
            check_prefixed(r, before, child, size_t(n), len);
            readers.push_back(child);
        } else {
            FUZZ_CHECK(n == 0 || len > before.remaining() - size_t(n));
            same_reader(r, before);
        }
        break;
    }
    case 4: {
        kvrl::PacketReader child;
        if (r.whole_prefixed(1 + arg % 3, child)) {
            FUZZ_CHECK(r.empty() && in.holds(child.data(), child.remaining()));
            FUZZ_CHECK(child.data() + child.remaining() == before.data() + before.remaining());
        } else {
            same_reader(r, before);
        }
        break;
    }
    case 5: {
        uint8_t buf[16];
        for (uint8_t &b : buf) {
            b = 0xA5;
        }
        const size_t n = arg;  // 0..15
        if (r.copy({buf, n})) {
            for (size_t i = 0; i < n; ++i) {
                FUZZ_CHECK(buf[i] == before.data()[i]);
            }
            FUZZ_CHECK(r.remaining() == before.remaining() - n);
        } else {
            FUZZ_CHECK(n > before.remaining());
            for (uint8_t b : buf) {
                FUZZ_CHECK(b == 0xA5);
            }
            same_reader(r, before);
        }
        break;
    }
    case 6: {  // the C face's integers against the C++ face's
        const size_t width = arg % 10;
        KVRL_PKT_READER raw = before.c();
        uint64_t a = 0, b = 0;
        const int c_ok = kvrl_pkt_reader_get_uint(&raw, width, &a);
        FUZZ_CHECK((c_ok == 1) == r.get_be(b, width));
        FUZZ_CHECK(a == b && raw.curr == r.data() && raw.remaining == r.remaining());
        break;
    }
    default:
        if (r.skip(arg)) {
            FUZZ_CHECK(r.data() == before.data() + arg);
        } else {
            FUZZ_CHECK(arg > before.remaining());
            same_reader(r, before);
        }
        break;
    }
}

}  // namespace

void fuzz(std::span<const uint8_t> data) {
    if (data.empty()) {
        return;
    }
    const size_t script_len = data[0] < data.size() - 1 ? data[0] : data.size() - 1;
    const std::span<const uint8_t> script = data.subspan(1, script_len);
    const std::span<const uint8_t> input = data.subspan(1 + script_len);
    const Bounds in{input.data(), input.data() + input.size()};

    // A stack of readers: sub() steps into a child, and the child's end
    // steps back out.
    std::vector<kvrl::PacketReader> readers{kvrl::PacketReader(input)};
    for (size_t k = 0; k < script.size(); ++k) {
        kvrl::PacketReader &r = readers.back();
        FUZZ_CHECK(in.holds(r.data(), r.remaining()));
        const kvrl::PacketReader before = r;
        const uint8_t op = script[k];
        if ((op & 8) != 0) {
            second_bank(op, r, readers, in);
            if (readers.size() > 64) {
                readers.pop_back();
            }
            continue;
        }
        const size_t arg = op >> 3;
        switch (op & 7) {
        case 0: {
            uint8_t b = 0;
            if (r.get_u8(b)) {
                FUZZ_CHECK(b == before.data()[0] && r.remaining() == before.remaining() - 1);
            } else {
                FUZZ_CHECK(before.empty());
                same_reader(r, before);
            }
            break;
        }
        case 1: {
            const size_t width = arg % 10;
            uint64_t v = 0;
            if (r.get_be(v, width)) {
                FUZZ_CHECK(width >= 1 && width <= 8 && r.remaining() == before.remaining() - width);
                uint64_t want = 0;
                for (size_t i = 0; i < width; ++i) {
                    want = want << 8 | before.data()[i];
                }
                FUZZ_CHECK(v == want);
            } else {
                FUZZ_CHECK(width == 0 || width > 8 || width > before.remaining());
                same_reader(r, before);
            }
            break;
        }
        case 2: {
            std::span<const uint8_t> s;
            if (r.get_bytes(arg, s)) {
                FUZZ_CHECK(s.data() == before.data() && s.size() == arg && in.holds(s.data(), s.size()));
                FUZZ_CHECK(r.remaining() == before.remaining() - arg);
            } else {
                FUZZ_CHECK(arg > before.remaining());
                same_reader(r, before);
            }
            break;
        }
        case 3: {
            kvrl::PacketReader child;
            if (r.sub(arg, child)) {
                FUZZ_CHECK(child.data() == before.data() && child.remaining() == arg);
                readers.push_back(child);
            } else {
                FUZZ_CHECK(arg > before.remaining());
                same_reader(r, before);
            }
            break;
        }
        case 4:
            check_quic(r, in);
            break;
        case 5: {  // a QUIC integer taken off the reader, as a frame parser would
            uint64_t v = 0;
            const int n = kvrl_quic_varint_decode(r.data(), r.remaining(), &v);
            std::span<const uint8_t> s;
            if (n > 0) {
                FUZZ_CHECK(r.get_bytes(size_t(n), s));
            }
            break;
        }
        case 6: {
            kvrl::PacketReader child;
            if (kvrl_decode_der_length(&r, &child)) {
                FUZZ_CHECK(in.holds(child.data(), child.remaining()));
                // The contents follow the length octets, and the reader
                // stands right after them.
                FUZZ_CHECK(child.data() > before.data() && child.data() + child.remaining() == r.data());
                FUZZ_CHECK(size_t(child.data() - before.data()) <= 3);
                readers.push_back(child);
            } else {
                same_reader(r, before);
            }
            break;
        }
        default:
            if (readers.size() > 1) {
                readers.pop_back();
            }
            break;
        }
        if (readers.size() > 64) {
            readers.pop_back();
        }
    }
    // The QUIC readers over every offset of the input.
    for (size_t i = 0; i < input.size(); ++i) {
        check_quic(kvrl::PacketReader(input.subspan(i)), in);
    }
}
