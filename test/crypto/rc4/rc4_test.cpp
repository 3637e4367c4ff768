// RC4: the RFC 6229 keystreams, piecewise processing and the refused key.
#include "test/support/json.h"
#include "test/support/opener.h"

#include "internal/rc4.h"

#include <cstring>
#include <string>
#include <vector>

namespace {

TEST(Rc4, Rfc6229Keystreams) {
    auto doc = kvrl_test::Json::parse_file(kvrl_test::vector_path("kat/rc4_rfc6229.json"));
    for (const auto &t : doc["tests"].array()) {
        auto key = t.hex("key");
        SCOPED_TRACE(t["key"].str());
        RC4_KEY k;
        kvrl_rc4_set_key(&k, static_cast<int>(key.size()), key.data());
        // RC4 adds its keystream to the input by exclusive or, so zeros in give the bare keystream
        // out. The length 4112 leaves room for 16 bytes at offset 4096.
        std::vector<uint8_t> zeros(4112), ks(4112);
        kvrl_rc4(&k, zeros.size(), zeros.data(), ks.data());
        for (const auto &s : t["keystream"].array()) {
            size_t off = static_cast<size_t>(s["offset"].integer());
            EXPECT_EQ(s["bytes"].str(), kvrl_test::to_hex(ks.data() + off, 16)) << "offset " << off;
        }
    }
}

// The state carries the stream across calls of every length, in place too.
TEST(Rc4, PiecesEqualOneCall) {
    const unsigned char key[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    std::vector<uint8_t> in(1000);
    for (size_t i = 0; i < in.size(); ++i) {
        in[i] = static_cast<uint8_t>(i * 7);
    }
    RC4_KEY k;
    kvrl_rc4_set_key(&k, sizeof key, key);
    std::vector<uint8_t> want(in.size());
    kvrl_rc4(&k, in.size(), in.data(), want.data());
    for (size_t piece : {1, 7, 8, 9}) {
        // Each round needs the key set again, since the call before has moved the state on.
        kvrl_rc4_set_key(&k, sizeof key, key);
        // The buffer starts as the plain input and is processed in place, so input and output are
        // the same bytes.
        std::vector<uint8_t> got(in);
        for (size_t off = 0; off < got.size(); off += piece) {
            // The last piece may be short: with pieces of 7, offset 994 has 6 bytes left; with
            // pieces of 9, offset 999 has 1.
            size_t n = got.size() - off < piece ? got.size() - off : piece;
            kvrl_rc4(&k, n, got.data() + off, got.data() + off);
        }
        EXPECT_EQ(want, got) << piece;
    }
}

TEST(Rc4, LengthZeroChangesNothing) {
    const unsigned char key[] = {0x01, 0x02, 0x03, 0x04, 0x05};
    RC4_KEY k;
    kvrl_rc4_set_key(&k, sizeof key, key);
    unsigned char dummy[8] = {};
    // Moves the state off its starting point, so that a call which reset it would be noticed as
    // well.
    kvrl_rc4(&k, 3, dummy, dummy);
    RC4_KEY before = k;
    // A marker that would change if even one byte were written.
    unsigned char out = 0xAA;
    kvrl_rc4(&k, 0, dummy, &out);
    EXPECT_EQ(0xAA, out);
    EXPECT_EQ(0, std::memcmp(&before, &k, sizeof k));
}

// A key of no bytes has nothing to take modulo its length: the state is
// left as it was.
TEST(Rc4, EmptyKeyLeavesTheState) {
    const unsigned char key[] = {0x42};
    RC4_KEY k;
    // A known pattern in the whole record makes a write by the key setup show up in the
    // comparison.
    std::memset(&k, 0x5c, sizeof k);
    RC4_KEY before = k;
    kvrl_rc4_set_key(&k, 0, key);
    EXPECT_EQ(0, std::memcmp(&before, &k, sizeof k));
    EXPECT_STREQ("rc4(char)", kvrl_rc4_options());
}

}  // namespace
