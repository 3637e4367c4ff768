// The DER writer (X.690 encodings of its forms) and DER length octets.
#include "test/support/der_build.h"
#include "test/support/json.h"
#include "test/support/opener.h"

#include "internal/der.h"

#include <kovrel/bn.h>

#include <functional>
#include <string>
#include <vector>

namespace {

using kvrl_test::from_hex;
using kvrl_test::to_hex;

using kvrl_test::der_of;
using Build = kvrl_test::DerBuild;

// A row of the writer table. The build callback drives a writer and returns nonzero on success,
// and hex is the expected encoding in lower case, or the word fail where the call must be refused.
// An empty hex is a different outcome: the build succeeds and leaves no bytes.
struct DerCase {
    const char *name;
    Build build;
    std::string hex;
};

class DerWriterTest : public kvrl_test::OpenerTest {};

TEST_F(DerWriterTest, EncodingsOfEveryForm) {
    // The rows below capture these vectors by reference, so they have to be declared before the
    // table and live until the loop has run.
    const std::vector<uint8_t> abc = {'a', 'b', 'c'};
    const std::vector<uint8_t> null_der = from_hex("0500");
    // With 200 bytes the contents are past 127, the limit of the short length form, so the header
    // becomes 30 81 c8. Each 0x11 byte prints as two '1' digits, hence the 400 characters in the
    // expected text.
    const std::vector<uint8_t> big(200, 0x11);
    // The argument after the writer is a context tag number, with -1 for none. A tag n wraps the
    // value in a constructed element whose first byte is 0xa0 + n: 0 gives a0 and 30 gives be. The
    // five tag bits keep the value 31 for the multi-byte tag form, so 31 has to fail.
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
             // The NULL is put before the 1, yet 02 01 01 precedes 05 00 in the result, because
             // this writer fills its output from the back. The contents are 3 + 2 = 5 bytes, which
             // gives the header 30 05.
             return kvrl_der_open_sequence(w, -1) && kvrl_der_put_null(w, -1) && kvrl_der_put_ulong(w, -1, 1) &&
                    kvrl_der_close_sequence(w, -1);
         },
         "30050201010500"},
        {"empty sequence", [](auto *w) { return kvrl_der_open_sequence(w, -1) && kvrl_der_close_sequence(w, -1); },
         "3000"},
        {"sequence of 200 bytes",
         [&](auto *w) {
             return kvrl_der_open_sequence(w, -1) && kvrl_der_put_encoded(w, -1, big.data(), big.size()) &&
                    kvrl_der_close_sequence(w, -1);
         },
         "3081c8" + std::string(400, '1')},
        {"empty sequence dropped with its tag [1]",
         [](auto *w) {
             // A tag on the open call wraps the SEQUENCE in a second element, and the close call
             // gets the same tag. Without the flag the result would be a1 02 30 00. With it,
             // neither the SEQUENCE header nor the wrapper may remain.
             return kvrl_der_open_sequence(w, 1) && kvrl_pkt_writer_set_sub_flags(w, KVRL_PKT_FLAG_DROP_EMPTY) &&
                    kvrl_der_close_sequence(w, 1);
         },
         ""},
        {"dropped sequence beside a value",
         [](auto *w) {
             // The flag is set while the inner sequence is the open one. Once dropped, that
             // sequence must add nothing to the outer length, which counts just the two bytes of
             // the NULL.
             return kvrl_der_open_sequence(w, -1) && kvrl_der_open_sequence(w, 1) &&
                    kvrl_pkt_writer_set_sub_flags(w, KVRL_PKT_FLAG_DROP_EMPTY) && kvrl_der_close_sequence(w, 1) &&
                    kvrl_der_put_null(w, -1) && kvrl_der_close_sequence(w, -1);
         },
         "30020500"},
        {"flagged sequence that is not empty",
         [](auto *w) {
             // The flag has no effect once something has been written inside: the NULL gives 30 02
             // 05 00, and the wrapper then counts four bytes.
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
    // The values sit on both sides of each change of form: 127 is the last that fits in one byte,
    // 128 the first to need 81, 256 the first to need 82 (01 00 follows), and 65536 would take
    // three length bytes, which the encoder refuses.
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
        // This writer fills forward, so the output starts at buf->data and w.written says how much
        // of it is valid. Both are read before the writer is discarded.
        EXPECT_EQ(c.hex, ok ? to_hex(reinterpret_cast<uint8_t *>(buf->data), w.written) : std::string("fail"));
        // The writer is discarded, not finished, whether or not the length was accepted. The
        // buffer is still the test's own and is released separately.
        kvrl_pkt_writer_discard(&w);
        BUF_MEM_release(buf);
    }
}

TEST_F(DerWriterTest, DecodeLengthForms) {
    // The ok column is the expected return value. The content and left columns are compared only
    // when it is 1, so their zeros in the refused rows carry no meaning.
    const struct {
        const char *in;
        int ok;
        size_t content;
        size_t left;  // bytes after the contents
    } cases[] = {
        {"0100", 1, 1, 0},
        {"00ff", 1, 0, 1},
        {"7f"
         "00",
         0, 0, 0},            // the contents are not all there
        {"8101ff", 1, 1, 0},  // long form where the short would do
        {"820002aabbcc", 1, 2, 1},
        {"830000010a", 0, 0, 0},  // three length bytes: refused
        {"80", 0, 0, 0},          // indefinite length: not DER
        {"81", 0, 0, 0},
        {"8200", 0, 0, 0},
        {"", 0, 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.in);
        const std::vector<uint8_t> in = from_hex(c.in);
        kvrl::PacketReader r(in.data(), in.size());
        kvrl::PacketReader sub;
        // On success the contents go to sub and r moves past them. For 820002aabbcc the length is
        // 2, so sub holds aa bb and the single byte cc stays in r.
        EXPECT_EQ(c.ok, kvrl_decode_der_length(&r, &sub));
        if (c.ok) {
            EXPECT_EQ(c.content, sub.remaining());
            EXPECT_EQ(c.left, r.remaining());
        } else {
            EXPECT_EQ(in.size(), r.remaining());  // unchanged on failure
        }
    }
}

// A number from hexadecimal text, owned by the test.
struct Num {
    // Starting from null makes BN_hex2bn allocate the number, which the destructor then frees.
    BIGNUM *p = nullptr;
    // A constructor cannot hold a fatal ASSERT, since that macro returns from the function, so a
    // parse failure is recorded with EXPECT and construction goes on.
    explicit Num(const char *hex) { EXPECT_NE(0, BN_hex2bn(&p, hex)); }
    ~Num() { BN_free(p); }
    // A copy would hold the same pointer, and the number would be freed twice.
    Num(const Num &) = delete;
    Num &operator=(const Num &) = delete;
};

TEST_F(DerWriterTest, BigNumberIntegers) {
    // Zero still needs one content byte, although its magnitude has none. The long number has 19
    // hex digits, so its first byte is 01 and the length is ten (0a). 0x80 has its top bit set and
    // gets a 00 in front, which would otherwise read as negative.
    const struct {
        const char *number;
        int tag;
        const char *hex;
    } cases[] = {
        {"0", -1, "020100"},       {"1", -1, "020101"},        {"7F", -1, "02017f"},
        {"80", -1, "02020080"},    {"FF00", -1, "020300ff00"}, {"123456789ABCDEF0123", -1, "020a0123456789abcdef0123"},
        {"80", 2, "a20402020080"}, {"-1", -1, "fail"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.number);
        Num n(c.number);
        EXPECT_EQ(c.hex, der_of([&](auto *w) { return kvrl_der_put_bn(w, c.tag, n.p); }));
    }
    // A null number is reported as a failure, in the same way as a negative one.
    EXPECT_EQ("fail", der_of([](auto *w) { return kvrl_der_put_bn(w, -1, nullptr); }));
}

// SEQUENCE { INTEGER r, INTEGER s } on forward writers, and counted.
TEST_F(DerWriterTest, EncodeSignatures) {
    // In the first row r takes 02 01 01 and s takes 02 02 00 80, so the SEQUENCE length is 3 + 4 =
    // 7.
    const struct {
        const char *r, *s, *hex;
    } cases[] = {
        {"1", "80",
         "3007020101"
         "02020080"},
        {"0", "0",
         "3006020100"
         "020100"},
        {"FF", "7F",
         "3007020200ff"
         "02017f"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.hex);
        Num r(c.r), s(c.s);
        BUF_MEM *buf = BUF_MEM_create();
        ASSERT_NE(nullptr, buf);
        KVRL_PKT_WRITER w{};
        ASSERT_EQ(1, kvrl_pkt_writer_init_buffer(&w, buf));
        ASSERT_EQ(1, kvrl_encode_dsa_sig(&w, r.p, s.p));
        ASSERT_EQ(1, kvrl_pkt_writer_finish(&w));
        EXPECT_EQ(c.hex, to_hex(reinterpret_cast<uint8_t *>(buf->data), w.written));
        KVRL_PKT_WRITER count{};
        ASSERT_EQ(1, kvrl_pkt_writer_init_counting(&count, 0));
        ASSERT_EQ(1, kvrl_encode_dsa_sig(&count, r.p, s.p));
        // The counting writer has to report the size the real one produced. Two hex digits make a
        // byte, so the 18 digits of the first row mean 9.
        EXPECT_EQ(std::string(c.hex).size() / 2, count.written);  // counted once
        ASSERT_EQ(1, kvrl_pkt_writer_finish(&count));
        BUF_MEM_release(buf);
    }
    // A large pair takes the long length forms.
    const std::string big(130, 'A');  // 65 bytes, top bit set
    // The leading 00 makes each value 66 bytes and each INTEGER 68. The contents are then 136
    // bytes, over the short-form limit, and the whole signature is 3 + 136 = 139.
    Num r(big.c_str()), s(big.c_str());
    KVRL_PKT_WRITER count{};
    ASSERT_EQ(1, kvrl_pkt_writer_init_counting(&count, 0));
    ASSERT_EQ(1, kvrl_encode_dsa_sig(&count, r.p, s.p));
    EXPECT_EQ(3u + 2 * (2 + 66), count.written);  // 30 81 88, then 02 42 00 AA...
    ASSERT_EQ(1, kvrl_pkt_writer_finish(&count));
    Num neg("-1");
    ASSERT_EQ(1, kvrl_pkt_writer_init_counting(&count, 0));
    // A negative r makes the encoder return 0, and the writer, set up again after its earlier
    // finish, is then discarded.
    EXPECT_EQ(0, kvrl_encode_dsa_sig(&count, neg.p, s.p));
    kvrl_pkt_writer_discard(&count);
}

// Decoding is strict DER (X.690 8.3.2, 10.1): minimal integers, no
// negative values, definite lengths of at most two bytes, nothing left
// inside the SEQUENCE.
TEST_F(DerWriterTest, DecodeSignatures) {
    const struct {
        const char *in;
        size_t consumed;  // 0: refused
        const char *r, *s;
    } cases[] = {
        {"3006020101020101", 8, "01", "01"},
        {"30810602010102010"
         "1",
         9, "01", "01"},  // long-form length accepted
        {"3007020101"
         "02020080",
         9, "01", "80"},
        {"3006020101020101"
         "ffff",
         8, "01", "01"},                                  // bytes after the SEQUENCE are not read
        {"300702020001020101", 0, nullptr, nullptr},      // redundant leading zero
        {"3006020180020101", 0, nullptr, nullptr},        // negative
        {"30050200020101", 0, nullptr, nullptr},          // empty INTEGER
        {"3083000006020101020101", 0, nullptr, nullptr},  // three length bytes
        {"3007020101020101"
         "00",
         0, nullptr, nullptr},                      // a byte left after s
        {"3106020101020101", 0, nullptr, nullptr},  // not a SEQUENCE
        {"3006030101020101", 0, nullptr, nullptr},  // not an INTEGER
        {"3006020101020201", 0, nullptr, nullptr},  // s runs past the SEQUENCE
        {"30060201010201", 0, nullptr, nullptr},    // truncated
        {"", 0, nullptr, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.in);
        const std::vector<uint8_t> in = from_hex(c.in);
        // The decoder stores into numbers supplied by the caller, so both exist beforehand. Their
        // values are looked at only after a success.
        Num r("0"), s("0");
        const unsigned char *p = in.data();
        EXPECT_EQ(c.consumed, kvrl_decode_dsa_sig(r.p, s.p, &p, in.size()));
        // The decoder advances p past what it used. In a refused row consumed is 0, so the same
        // check demands that p has not moved.
        EXPECT_EQ(in.data() + c.consumed, p);
        if (c.consumed != 0) {
            // BN_bn2hex returns a newly allocated string that the caller has to free. It prints
            // whole bytes in upper case, which is why 1 is expected as 01.
            char *rh = BN_bn2hex(r.p);
            char *sh = BN_bn2hex(s.p);
            EXPECT_STREQ(c.r, rh);
            EXPECT_STREQ(c.s, sh);
            CRYPTO_mem_release(rh, __FILE__, __LINE__);
            CRYPTO_mem_release(sh, __FILE__, __LINE__);
        }
    }
    // Every strict prefix of a valid signature is refused.
    const std::vector<uint8_t> good = from_hex(
        "3007020101"
        "02020080");
    // The signature is 9 bytes, so n runs from 0 to 8. From n = 2 on, the outer length of 7 is
    // readable but promises more bytes than remain.
    for (size_t n = 0; n < good.size(); ++n) {
        Num r("0"), s("0");
        const unsigned char *p = good.data();
        EXPECT_EQ(0u, kvrl_decode_dsa_sig(r.p, s.p, &p, n)) << n;
    }
}

// Generated pairs round-trip through the encoder and the decoder, and
// arbitrary bytes never crash the decoder or report more than they hold.
TEST_F(DerWriterTest, SignatureCodecProperties) {
    uint64_t state = 0x243F6A8885A308D3ull;  // fixed seed: the run is repeatable
    // An xorshift generator: a state of zero would stay zero, so the seed must not be zero. Every
    // draw comes from this one state, and adding or removing a draw changes all later values.
    auto next = [&state] {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return state;
    };
    // Sizes run from 0 to 69 bytes. An empty vector gives the number zero, and two numbers of full
    // size can reach 2 * (2 + 70) = 144 content bytes, so the long length form is exercised too.
    auto random_number = [&](BIGNUM *n) {
        std::vector<uint8_t> bytes(next() % 70);
        for (auto &b : bytes) {
            b = static_cast<uint8_t>(next());
        }
        if (!bytes.empty() && next() % 4 == 0) {
            bytes[0] = 0;  // leading zero bytes are not part of the encoding
        }
        // A failed ASSERT in here leaves only the lambda; the test itself carries on.
        ASSERT_NE(nullptr, BN_bin2bn(bytes.data(), static_cast<int>(bytes.size()), n));
    };
    for (int i = 0; i < 200; ++i) {
        Num r("0"), s("0"), r2("0"), s2("0");
        random_number(r.p);
        random_number(s.p);
        BUF_MEM *buf = BUF_MEM_create();
        ASSERT_NE(nullptr, buf);
        KVRL_PKT_WRITER w{};
        ASSERT_EQ(1, kvrl_pkt_writer_init_buffer(&w, buf));
        ASSERT_EQ(1, kvrl_encode_dsa_sig(&w, r.p, s.p));
        ASSERT_EQ(1, kvrl_pkt_writer_finish(&w));
        // The decoder moves the pointer it is given, so it gets a copy and buf->data stays in
        // place. The buffer can be released only after decoding, since p points into it.
        const auto *p = reinterpret_cast<const unsigned char *>(buf->data);
        ASSERT_EQ(w.written, kvrl_decode_dsa_sig(r2.p, s2.p, &p, w.written));
        EXPECT_EQ(0, BN_cmp(r.p, r2.p));
        EXPECT_EQ(0, BN_cmp(s.p, s2.p));
        BUF_MEM_release(buf);
    }
    for (int i = 0; i < 500; ++i) {
        std::vector<uint8_t> in(next() % 24);
        for (auto &b : in) {
            b = static_cast<uint8_t>(next());
        }
        if (!in.empty() && next() % 2 == 0) {
            in[0] = 0x30;  // get past the first check more often
        }
        Num r("0"), s("0");
        const unsigned char *p = in.data();
        const size_t used = kvrl_decode_dsa_sig(r.p, s.p, &p, in.size());
        // The bound is asserted first because the next line adds used to the start of the buffer,
        // which is valid only up to its end.
        ASSERT_LE(used, in.size());
        ASSERT_EQ(in.data() + used, p);
    }
}

}  // namespace
