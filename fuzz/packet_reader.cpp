// The byte readers: kvrl::ByteReader (under the DER decoders), the DER
// length reader and the QUIC variable-length integer decoders, stepped
// through arbitrary bytes by a script.
//
// The first byte gives the script's length; the script's bytes pick the
// reads, the rest of the input is what they read.  Properties: every read
// stays inside the bytes it was given; a failed read leaves the reader as it
// was; a successful one takes exactly what it reports, with the value the
// bytes hold; a QUIC integer decodes to its announced length and encodes
// back to the same bytes at that length; a DER length hands out contents
// that lie inside what was read.
#include "fuzz/fuzz.h"

#include "internal/der.h"
#include "internal/packet.h"

#include <vector>

namespace {

struct Bounds {
    const uint8_t *begin, *end;
    bool holds(const uint8_t *p, size_t n) const { return p >= begin && p <= end && n <= size_t(end - p); }
};

void check_quic(const kvrl::ByteReader &r, const Bounds &in) {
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

void same_reader(const kvrl::ByteReader &a, const kvrl::ByteReader &b) {
    FUZZ_CHECK(a.data() == b.data() && a.remaining() == b.remaining());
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
    std::vector<kvrl::ByteReader> readers{kvrl::ByteReader(input)};
    for (size_t k = 0; k < script.size(); ++k) {
        kvrl::ByteReader &r = readers.back();
        FUZZ_CHECK(in.holds(r.data(), r.remaining()));
        const kvrl::ByteReader before = r;
        const uint8_t op = script[k];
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
            kvrl::ByteReader child;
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
            kvrl::ByteReader child;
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
        check_quic(kvrl::ByteReader(input.subspan(i)), in);
    }
}
