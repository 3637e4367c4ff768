// The DER writer (X.690 encodings of its forms) and DER length octets.
#include "test/support/json.h"
#include "test/support/opener.h"

#include "internal/der.h"

#include <functional>
#include <string>
#include <vector>

namespace {

using kvrl_test::from_hex;
using kvrl_test::to_hex;

using Build = std::function<bool(KVRL_PKT_WRITER *)>;

// Runs a build on a backward writer and returns the encoding in hex, or
// "fail"; the same build on a backward counting writer must count exactly
// as many bytes.
std::string der_of(const Build &build) {
    std::vector<uint8_t> out(1024, 0xEE);
    KVRL_PKT_WRITER w{};
    EXPECT_EQ(1, kvrl_pkt_writer_init_backward(&w, out.data(), out.size()));
    if (!build(&w) || !kvrl_pkt_writer_finish(&w)) {
        kvrl_pkt_writer_discard(&w);
        return "fail";
    }
    const std::string hex = to_hex(out.data() + out.size() - w.written, w.written);
    KVRL_PKT_WRITER c{};
    EXPECT_EQ(1, kvrl_pkt_writer_init_counting_backward(&c));
    EXPECT_TRUE(build(&c));
    size_t counted = 0;
    EXPECT_EQ(1, kvrl_pkt_writer_total(&c, &counted));
    EXPECT_EQ(w.written, counted) << hex;
    EXPECT_EQ(1, kvrl_pkt_writer_finish(&c));
    return hex;
}

struct DerCase {
    const char *name;
    Build build;
    std::string hex;
};

class DerWriterTest : public kvrl_test::OpenerTest {};

TEST_F(DerWriterTest, EncodingsOfEveryForm) {
    const std::vector<uint8_t> abc = {'a', 'b', 'c'};
    const std::vector<uint8_t> null_der = from_hex("0500");
    const std::vector<uint8_t> big(200, 0x11);
    const DerCase cases[] = {
        // INTEGER (X.690 8.3): minimal, with a 0x00 where the top bit is set.
        {"ulong 0", [](auto *w) { return kvrl_der_put_ulong(w, -1, 0); }, "020100"},
        {"ulong 127", [](auto *w) { return kvrl_der_put_ulong(w, -1, 127); }, "02017f"},
        {"ulong 128", [](auto *w) { return kvrl_der_put_ulong(w, -1, 128); }, "02020080"},
        {"ulong 256", [](auto *w) { return kvrl_der_put_ulong(w, -1, 256); }, "02020100"},
        {"ulong 300", [](auto *w) { return kvrl_der_put_ulong(w, -1, 300); }, "0202012c"},
        {"ulong 0x800000", [](auto *w) { return kvrl_der_put_ulong(w, -1, 0x800000); }, "020400800000"},
        {"ulong max", [](auto *w) { return kvrl_der_put_ulong(w, -1, 0xFFFFFFFFu); }, "020500ffffffff"},
        {"ulong 1 in [0]", [](auto *w) { return kvrl_der_put_ulong(w, 0, 1); }, "a003020101"},
        {"ulong 1 in [30]", [](auto *w) { return kvrl_der_put_ulong(w, 30, 1); }, "be03020101"},
        {"ulong in [31]", [](auto *w) { return kvrl_der_put_ulong(w, 31, 1); }, "fail"},
        // NULL, BOOLEAN (DER TRUE is 0xFF), OCTET STRING.
        {"null", [](auto *w) { return kvrl_der_put_null(w, -1); }, "0500"},
        {"null in [3]", [](auto *w) { return kvrl_der_put_null(w, 3); }, "a3020500"},
        {"true", [](auto *w) { return kvrl_der_put_boolean(w, -1, 1); }, "0101ff"},
        {"false", [](auto *w) { return kvrl_der_put_boolean(w, -1, 0); }, "010100"},
        {"octets abc", [&](auto *w) { return kvrl_der_put_octet_string(w, -1, abc.data(), abc.size()); }, "0403616263"},
        {"octets empty", [](auto *w) { return kvrl_der_put_octet_string(w, -1, nullptr, 0); }, "0400"},
        {"octets of uint32 1", [](auto *w) { return kvrl_der_put_octet_string_uint32(w, -1, 1); }, "040400000001"},
        {"encoded in [2]", [&](auto *w) { return kvrl_der_put_encoded(w, 2, null_der.data(), null_der.size()); },
         "a2020500"},
        {"encoded bare", [&](auto *w) { return kvrl_der_put_encoded(w, -1, null_der.data(), null_der.size()); },
         "0500"},
        // SEQUENCE: components written last first.
        {"sequence {1, NULL}",
         [](auto *w) {
             return kvrl_der_open_sequence(w, -1) && kvrl_der_put_null(w, -1) && kvrl_der_put_ulong(w, -1, 1) &&
                    kvrl_der_close_sequence(w, -1);
         },
         "30050201010500"},
        {"empty sequence",
         [](auto *w) { return kvrl_der_open_sequence(w, -1) && kvrl_der_close_sequence(w, -1); }, "3000"},
        {"sequence of 200 bytes",
         [&](auto *w) {
             return kvrl_der_open_sequence(w, -1) && kvrl_der_put_encoded(w, -1, big.data(), big.size()) &&
                    kvrl_der_close_sequence(w, -1);
         },
         "3081c8" + std::string(400, '1')},
        {"empty sequence dropped with its tag [1]",
         [](auto *w) {
             return kvrl_der_open_sequence(w, 1) && kvrl_pkt_writer_set_sub_flags(w, KVRL_PKT_FLAG_DROP_EMPTY) &&
                    kvrl_der_close_sequence(w, 1);
         },
         ""},
        {"dropped sequence beside a value",
         [](auto *w) {
             return kvrl_der_open_sequence(w, -1) && kvrl_der_open_sequence(w, 1) &&
                    kvrl_pkt_writer_set_sub_flags(w, KVRL_PKT_FLAG_DROP_EMPTY) && kvrl_der_close_sequence(w, 1) &&
                    kvrl_der_put_null(w, -1) && kvrl_der_close_sequence(w, -1);
         },
         "30020500"},
        {"flagged sequence that is not empty",
         [](auto *w) {
             return kvrl_der_open_sequence(w, 1) && kvrl_pkt_writer_set_sub_flags(w, KVRL_PKT_FLAG_DROP_EMPTY) &&
                    kvrl_der_put_null(w, -1) && kvrl_der_close_sequence(w, 1);
         },
         "a10430020500"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.hex, der_of(c.build));
    }
}

TEST_F(DerWriterTest, EncodeLengthForms) {
    const struct {
        size_t len;
        const char *hex;
    } cases[] = {
        {0, "00"}, {127, "7f"}, {128, "8180"}, {255, "81ff"}, {256, "820100"}, {65535, "82ffff"}, {65536, "fail"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.len);
        BUF_MEM *buf = BUF_MEM_create();
        ASSERT_NE(nullptr, buf);
        KVRL_PKT_WRITER w{};
        ASSERT_EQ(1, kvrl_pkt_writer_init_buffer(&w, buf));
        const int ok = kvrl_encode_der_length(&w, c.len);
        EXPECT_EQ(c.hex, ok ? to_hex(reinterpret_cast<uint8_t *>(buf->data), w.written) : std::string("fail"));
        kvrl_pkt_writer_discard(&w);
        BUF_MEM_release(buf);
    }
}

TEST_F(DerWriterTest, DecodeLengthForms) {
    const struct {
        const char *in;
        int ok;
        size_t content;
        size_t left;   // bytes after the contents
    } cases[] = {
        {"0100", 1, 1, 0},
        {"00ff", 1, 0, 1},
        {"7f" "00", 0, 0, 0},           // the contents are not all there
        {"8101ff", 1, 1, 0},            // long form where the short would do
        {"820002aabbcc", 1, 2, 1},
        {"830000010a", 0, 0, 0},        // three length bytes: refused
        {"80", 0, 0, 0},                // indefinite length: not DER
        {"81", 0, 0, 0},
        {"8200", 0, 0, 0},
        {"", 0, 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.in);
        const std::vector<uint8_t> in = from_hex(c.in);
        kvrl::ByteReader r(in.data(), in.size());
        kvrl::ByteReader sub;
        EXPECT_EQ(c.ok, kvrl_decode_der_length(&r, &sub));
        if (c.ok) {
            EXPECT_EQ(c.content, sub.remaining());
            EXPECT_EQ(c.left, r.remaining());
        } else {
            EXPECT_EQ(in.size(), r.remaining());   // unchanged on failure
        }
    }
}

}  // namespace
