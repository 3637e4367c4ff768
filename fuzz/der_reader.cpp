// The DER reader (kvrl::der::Reader) walked over arbitrary bytes as a tree
// of elements, in strict and in lenient mode.
//
// Properties: every element's contents lie inside its parent, right after
// its header; a failed read moves nothing; what strict mode reads, lenient
// mode reads the same way; a header strict mode accepts is the shortest
// one, so writing the tag and the length back gives the same bytes; where
// the older length reader (kvrl_decode_der_length, one or two length
// octets) reads an element, lenient mode hands out the same contents; a
// minimal INTEGER the reader accepts is one kvrl_decode_der_integer takes,
// with the same value.
#include "fuzz/fuzz.h"

#include <kovrel/bn.h>
#include <kovrel/buffer.h>

#include "internal/der.h"
#include "internal/der_reader.h"
#include "internal/packet.h"

#include <vector>

namespace {

constexpr int kMaxDepth = 24;

struct Bounds {
    const uint8_t *begin, *end;
    bool holds(const uint8_t *p, size_t n) const { return p >= begin && p <= end && n <= size_t(end - p); }
};

// The shortest header of the tag and length, as the DER writers write it.
bool rewrite_header(uint8_t tag, size_t len, std::vector<uint8_t> &out) {
    BUF_MEM *buf = BUF_MEM_create();
    KVRL_PKT_WRITER w;
    size_t n = 0;
    bool ok = buf != nullptr && kvrl_pkt_writer_init_buffer(&w, buf) && kvrl_pkt_writer_put_uint(&w, tag, 1) &&
              kvrl_encode_der_length(&w, len) && kvrl_pkt_writer_total(&w, &n) && kvrl_pkt_writer_finish(&w);
    if (ok) {
        out.assign(reinterpret_cast<const uint8_t *>(buf->data), reinterpret_cast<const uint8_t *>(buf->data) + n);
    } else if (buf != nullptr) {
        kvrl_pkt_writer_discard(&w);
    }
    BUF_MEM_release(buf);
    return ok;
}

void check_integer(const kvrl::der::Reader &at) {
    kvrl::der::Reader r = at;
    std::span<const uint8_t> content;
    if (!r.unsigned_integer(content)) {
        FUZZ_CHECK(r.remaining() == at.remaining());
        return;
    }
    FUZZ_CHECK(kvrl::der::Reader::minimal_unsigned(content));
    // The signature helpers' reader takes lengths of up to two octets.
    if (content.size() > 0xFFFF) {
        return;
    }
    BIGNUM *a = BN_new(), *b = BN_new();
    if (a != nullptr && b != nullptr) {
        kvrl::PacketReader pr = at.packet();
        FUZZ_CHECK(kvrl_decode_der_integer(&pr, a) == 1);
        FUZZ_CHECK(pr.data() == r.data());
        FUZZ_CHECK(BN_bin2bn(content.data(), static_cast<int>(content.size()), b) != nullptr);
        FUZZ_CHECK(BN_cmp(a, b) == 0);
    }
    BN_free(a);
    BN_free(b);
}

// Walks the elements of lenient, and of strict beside it for as long as
// strict mode reads the same elements (it may stop earlier, never later).
void walk(kvrl::der::Reader strict, kvrl::der::Reader lenient, const Bounds &in, int depth) {
    while (!lenient.empty()) {
        FUZZ_CHECK(in.holds(lenient.data(), lenient.remaining()));
        uint8_t tag = 0;
        FUZZ_CHECK(lenient.peek_tag(tag));
        const bool constructed = (tag & 0x20) != 0;
        const bool strict_here = strict.data() == lenient.data() && strict.remaining() == lenient.remaining();
        if (tag == kvrl::der::kInteger) {
            check_integer(strict_here ? strict : kvrl::der::Reader(lenient.packet()));
        }
        const kvrl::der::Reader before = lenient;
        kvrl::PacketReader content;
        if (!lenient.expect(tag, content)) {
            FUZZ_CHECK(lenient.data() == before.data() && lenient.remaining() == before.remaining());
            if (strict_here) {
                kvrl::PacketReader c2;
                FUZZ_CHECK(!strict.expect(tag, c2));
            }
            kvrl::PacketReader old = before.packet(), sub;
            uint8_t t = 0;
            FUZZ_CHECK(!old.get_u8(t) || !kvrl_decode_der_length(&old, &sub));
            return;
        }
        // The contents end where the reader now stands, inside the parent.
        FUZZ_CHECK(content.data() > before.data() && content.data() + content.remaining() == lenient.data());
        FUZZ_CHECK(in.holds(content.data(), content.remaining()));
        // The older reader of one or two length octets agrees.
        {
            kvrl::PacketReader old = before.packet(), sub;
            uint8_t t = 0;
            if (old.get_u8(t) && kvrl_decode_der_length(&old, &sub)) {
                FUZZ_CHECK(sub.data() == content.data() && sub.remaining() == content.remaining());
            }
        }
        bool strict_read = false;
        kvrl::PacketReader scontent;
        if (strict_here) {
            const kvrl::der::Reader sbefore = strict;
            strict_read = strict.expect(tag, scontent);
            if (strict_read) {
                FUZZ_CHECK(scontent.data() == content.data() && scontent.remaining() == content.remaining());
                std::vector<uint8_t> header;
                const size_t head = size_t(content.data() - sbefore.data());
                if (content.remaining() <= 0xFFFF && rewrite_header(tag, content.remaining(), header)) {
                    FUZZ_CHECK(header.size() == head);
                    for (size_t i = 0; i < head; ++i) {
                        FUZZ_CHECK(header[i] == sbefore.data()[i]);
                    }
                }
            } else {
                FUZZ_CHECK(strict.data() == sbefore.data() && strict.remaining() == sbefore.remaining());
            }
        }
        if (constructed && depth < kMaxDepth) {
            const kvrl::der::Reader lchild(content, kvrl::der::Lengths::lenient);
            const kvrl::der::Reader schild =
                strict_read ? kvrl::der::Reader(scontent) : kvrl::der::Reader(std::span<const uint8_t>());
            walk(schild, lchild, in, depth + 1);
        }
        if (!strict_read) {
            // Strict mode stopped here; lenient mode goes on alone.
            strict = kvrl::der::Reader(std::span<const uint8_t>());
        }
    }
}

}  // namespace

void fuzz(std::span<const uint8_t> data) {
    const Bounds in{data.data(), data.data() + data.size()};
    walk(kvrl::der::Reader(data), kvrl::der::Reader(data, kvrl::der::Lengths::lenient), in, 0);
    // The OPTIONAL form over the first element: absent unless the tag is
    // there, and then the same as expect.
    kvrl::der::Reader a(data), b(data);
    uint8_t tag = 0;
    if (a.peek_tag(tag)) {
        kvrl::PacketReader c1, c2;
        bool present = false;
        const bool ok = a.optional(static_cast<uint8_t>(tag ^ 1), c1, present);
        FUZZ_CHECK(ok && !present && a.remaining() == data.size());
        FUZZ_CHECK(a.optional(tag, c1, present) == b.expect(tag, c2) && present);
        FUZZ_CHECK(a.remaining() == b.remaining());
    }
}
