// The SP 800-185 encodings, alone (a table of encodings and refusals) and
// composed with the sponge into cSHAKE and KMAC, checked against the
// SP 800-185 examples, NIST ACVP cSHAKE files and Wycheproof KMAC files.
#include "internal/sha3.h"

#include "test/crypto/digest_support.h"
#include "test/support/json.h"
#include "test/support/opener.h"

#include <kovrel/err.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using kvrl_test::from_hex;
using kvrl_test::to_hex;

std::vector<uint8_t> bytes(const std::string &s) { return {s.begin(), s.end()}; }

// A null string and an empty one encode differently: pass a real address
// for empty vectors.
const uint8_t *ptr(const std::vector<uint8_t> &v) {
    // Static, so that the address stays valid after the return. The callers pass it together with
    // a size of 0.
    static const uint8_t none = 0;
    return v.empty() ? &none : v.data();
}

class Sp800185 : public kvrl_test::OpenerTest {
  protected:
    // The queue is emptied first, because expect_error looks at the oldest entry and would
    // otherwise meet one left from before the test.
    void SetUp() override { ERR_clear_all(); }
    // The error queue holds exactly this reason, or nothing for 0.
    void expect_error(int reason) {
        if (reason == 0) {
            EXPECT_EQ(0u, ERR_take_oldest_code());
        } else {
            // Taking a code also removes it. The second take returning 0 therefore proves there
            // was exactly one entry and leaves the queue empty for the next case.
            EXPECT_EQ(ERR_PACK(ERR_LIB_PROV, reason), ERR_take_oldest_code());
            EXPECT_EQ(0u, ERR_take_oldest_code());
        }
    }
};

TEST_F(Sp800185, EncodeString) {
    // null selects a null pointer instead of the address of in, cap is the capacity reported to
    // the function, and a reason of 0 means the error queue must stay empty.
    struct Case {
        const char *label;
        std::vector<uint8_t> in;
        bool null;
        size_t cap;
        int result;
        const char *want;
        int reason;
    };
    // An encoded string is its length in bits, preceded by the number of bytes that length takes,
    // and then the data. "abc" is 24 bits: 01 18 61 62 63, five bytes. 32 bytes are 256 bits, so
    // the prefix grows to 02 01 00 and the total to 35. A null string succeeds with zero bytes
    // even at capacity 0.
    const std::vector<Case> cases = {
        {"null string", {}, true, 0, 1, "", 0},
        {"empty string", {}, false, 2, 1, "0100", 0},
        {"abc", bytes("abc"), false, 5, 1, "0118616263", 0},
        {"32 bytes: 256 bits in two bytes", std::vector<uint8_t>(32, 0xab), false, 35, 1,
         "020100abababababababababababababababababababababababababababababababab", 0},
        {"one byte short", bytes("abc"), false, 4, 0, "", PROV_R_LENGTH_TOO_LARGE},
        {"no room at all", {}, false, 1, 0, "", PROV_R_LENGTH_TOO_LARGE},
    };
    for (const auto &c : cases) {
        // The spare bytes keep data() a real address when cap is 0 and leave room behind the
        // stated capacity.
        std::vector<uint8_t> out(c.cap + 8, 0xee);
        // 99 is none of the expected lengths, so a successful call that failed to set len would be
        // noticed.
        size_t len = 99;
        EXPECT_EQ(c.result,
                  kvrl_sp800_185_encode_string(out.data(), c.cap, &len, c.null ? nullptr : ptr(c.in), c.in.size()))
            << c.label;
        if (c.result == 1) {
            EXPECT_EQ(std::string(c.want), to_hex(out.data(), len)) << c.label;
        }
        expect_error(c.reason);
    }
}

TEST_F(Sp800185, RightEncode) {
    struct Case {
        uint32_t value;
        size_t cap;
        int result;
        const char *want;
    };
    // The value is written big-endian in as few bytes as possible, followed by the number of those
    // bytes: 256 becomes 01 00 02. Zero still takes one value byte, so the smallest encoding is 2
    // bytes long and capacity 1 is refused.
    const Case cases[] = {
        {0, 2, 1, "0001"},
        {255, 2, 1, "ff01"},
        {256, 3, 1, "010002"},
        {0x12345678, 5, 1, "1234567804"},
        {0xffffffff, 5, 1, "ffffffff04"},
        // The capacity must exceed the value's byte count.
        {0, 1, 0, ""},
        {256, 2, 0, ""},
        {0x12345678, 4, 0, ""},
    };
    for (const auto &c : cases) {
        uint8_t out[8];
        size_t len = 99;
        EXPECT_EQ(c.result, kvrl_sp800_185_right_encode(out, c.cap, &len, c.value)) << c.value;
        if (c.result == 1) {
            EXPECT_EQ(std::string(c.want), to_hex(out, len)) << c.value;
        }
        expect_error(c.result == 1 ? 0 : PROV_R_LENGTH_TOO_LARGE);
    }
}

TEST_F(Sp800185, Bytepad) {
    const auto two = bytes("ab");
    // A 2-byte string at w = 168: 168 bytes, 01 a8 then the string, zeros.
    std::vector<uint8_t> out(200, 0xee);
    size_t len = 0;
    // The prefix 01 a8 encodes w itself. 2 + 2 = 4 bytes are then padded up to one full block of
    // 168, while the buffer has 200, so out[168] can show a write past the end.
    ASSERT_EQ(1, kvrl_sp800_185_bytepad(out.data(), out.size(), &len, two.data(), two.size(), nullptr, 0, 168));
    EXPECT_EQ(168u, len);
    std::vector<uint8_t> want(168, 0);
    want[0] = 0x01;
    want[1] = 0xa8;
    want[2] = 'a';
    want[3] = 'b';
    EXPECT_EQ(to_hex(want), to_hex(out.data(), len));
    EXPECT_EQ(0xee, out[168]);
    expect_error(0);

    // Both strings, and a total that ends exactly on a block.
    const auto x = bytes("xyz");
    // With a real buffer, capacity 0 switches the size check off instead of meaning no room, so
    // the caller must know that the result fits. Here 2 + 2 + 3 = 7 bytes fill one block of 7
    // exactly and no padding block is added.
    ASSERT_EQ(1, kvrl_sp800_185_bytepad(out.data(), 0, &len, two.data(), two.size(), x.data(), x.size(), 7));
    EXPECT_EQ("0107616278797a", to_hex(out.data(), len));
    // The same 7 bytes at w = 4 are rounded up to 8, which adds one zero.
    ASSERT_EQ(1, kvrl_sp800_185_bytepad(out.data(), 0, &len, two.data(), two.size(), x.data(), x.size(), 4));
    EXPECT_EQ("0104616278797a00", to_hex(out.data(), len));

    // The sizing call.
    len = 0;
    // With no output only the length is computed: 2 + 200 = 202 bytes round up to two blocks of
    // 136. The string behind the pointer has just 2 bytes, so a sizing call must not read it.
    EXPECT_EQ(1, kvrl_sp800_185_bytepad(nullptr, 0, &len, two.data(), 200, nullptr, 0, 136));
    EXPECT_EQ(272u, len);
    expect_error(0);

    struct Refusal {
        const char *label;
        uint8_t *out;
        size_t cap;
        size_t *outlen;
        size_t w;
        int reason;
    };
    // A refusal need not queue an error: w of 256 and a capacity of 167 for 168 bytes return 0 and
    // leave the queue empty, while the other two rows record a reason.
    const Refusal refusals[] = {
        {"w above 255", out.data(), 0, &len, 256, 0},
        {"w of 0", out.data(), 0, &len, 0, ERR_R_PASSED_INVALID_ARGUMENT},
        {"capacity below the padded length", out.data(), 167, &len, 168, 0},
        {"no output and no length place", nullptr, 0, nullptr, 168, ERR_R_PASSED_NULL_PARAMETER},
    };
    for (const auto &r : refusals) {
        EXPECT_EQ(0, kvrl_sp800_185_bytepad(r.out, r.cap, r.outlen, two.data(), two.size(), nullptr, 0, r.w))
            << r.label;
        expect_error(r.reason);
    }
}

// cSHAKE and KMAC as KMAC and cSHAKE implementations compose the pieces
// (SP 800-185 sections 3.3 and 4.3).
std::vector<uint8_t> cshake(size_t bits, const std::vector<uint8_t> &x, size_t outlen, const std::vector<uint8_t> &n,
                            const std::vector<uint8_t> &s, bool xof_squeeze = false) {
    KECCAK1600_CTX c{};
    std::vector<uint8_t> out(outlen);
    // The rate is the 200-byte state minus twice the security strength: 200 - 32 = 168 for 128
    // bits and 200 - 64 = 136 for 256 bits.
    const size_t rate = bits == 128 ? 168 : 136;
    // With both strings empty cSHAKE is defined to be plain SHAKE: the padding byte is 0x1f and no
    // prefix block is absorbed. Otherwise the byte is 0x04 and the padded N and S come before the
    // message.
    if (n.empty() && s.empty()) {
        EXPECT_EQ(1, kvrl_keccak_init(&c, 0x1f, bits, 0));
    } else {
        EXPECT_EQ(1, kvrl_keccak_init(&c, 0x04, bits, outlen * 8));
        // Each buffer takes a string of up to 297 bytes, since its length prefix then needs 3. For
        // a longer one the encoder would refuse and the expectation below would fail.
        uint8_t en[300], es[300];
        size_t lenn = 0, lens = 0;
        EXPECT_EQ(1, kvrl_sp800_185_encode_string(en, sizeof(en), &lenn, ptr(n), n.size()));
        EXPECT_EQ(1, kvrl_sp800_185_encode_string(es, sizeof(es), &lens, ptr(s), s.size()));
        size_t padded = 0;
        // The first call only asks for the padded length, which sizes the vector for the second
        // call.
        EXPECT_EQ(1, kvrl_sp800_185_bytepad(nullptr, 0, &padded, en, lenn, es, lens, rate));
        std::vector<uint8_t> pad(padded);
        EXPECT_EQ(1, kvrl_sp800_185_bytepad(pad.data(), pad.size(), &padded, en, lenn, es, lens, rate));
        // The method has to be in place before the prefix is absorbed. The assignment after the
        // branch serves the SHAKE path, which skips this one.
        c.meth = *kvrl_keccak_xof_method();
        EXPECT_EQ(1, kvrl_sha3_update(&c, pad.data(), pad.size()));
    }
    c.meth = *kvrl_keccak_xof_method();
    EXPECT_EQ(1, kvrl_sha3_update(&c, x.data(), x.size()));
    // Both ways out deliver outlen bytes. kmac uses the squeeze and the direct cSHAKE tests use
    // the final, so the published values cover both.
    if (xof_squeeze) {
        EXPECT_EQ(1, kvrl_sha3_squeeze(&c, out.data(), out.size()));
    } else {
        EXPECT_EQ(1, kvrl_sha3_final(&c, out.data(), out.size()));
    }
    return out;
}

std::vector<uint8_t> kmac(size_t bits, const std::vector<uint8_t> &key, const std::vector<uint8_t> &msg, size_t outlen,
                          const std::vector<uint8_t> &s) {
    const size_t rate = bits == 128 ? 168 : 136;
    // Eight extra bytes are ample for the length prefix: a 32-byte key needs only three, 02 01 00.
    std::vector<uint8_t> ek(key.size() + 8);
    size_t lk = 0;
    EXPECT_EQ(1, kvrl_sp800_185_encode_string(ek.data(), ek.size(), &lk, ptr(key), key.size()));
    size_t padded = 0;
    EXPECT_EQ(1, kvrl_sp800_185_bytepad(nullptr, 0, &padded, ek.data(), lk, nullptr, 0, rate));
    std::vector<uint8_t> x(padded);
    EXPECT_EQ(1, kvrl_sp800_185_bytepad(x.data(), x.size(), &padded, ek.data(), lk, nullptr, 0, rate));
    // The message follows the padded key block directly, so the key occupies whole sponge blocks
    // of its own.
    x.insert(x.end(), msg.begin(), msg.end());
    uint8_t re[8];
    size_t lre = 0;
    // The requested length in bits is part of the input, so a shorter tag is not a prefix of a
    // longer one. For 32 bytes this appends 01 00 02.
    EXPECT_EQ(1, kvrl_sp800_185_right_encode(re, sizeof(re), &lre, static_cast<uint32_t>(outlen * 8)));
    x.insert(x.end(), re, re + lre);
    // The function name is never empty here, so cshake takes its prefix branch even when s is
    // empty.
    return cshake(bits, x, outlen, bytes("KMAC"), s, true);
}

// Gives 00 01 02 and so on, the input pattern of the published examples; the cast wraps to 00
// after 255.
std::vector<uint8_t> counting(size_t n) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) {
        v[i] = static_cast<uint8_t>(i);
    }
    return v;
}

// The cSHAKE and KMAC examples published with SP 800-185.
TEST_F(Sp800185, PublishedExamples) {
    const auto key = from_hex("404142434445464748494a4b4c4d4e4f505152535455565758595a5b5c5d5e5f");
    const auto tagged = bytes("My Tagged Application");
    EXPECT_EQ("c1c36925b6409a04f1b504fcbca9d82b4017277cb5ed2b2065fc1d3814d5aaf5",
              to_hex(cshake(128, counting(4), 32, {}, bytes("Email Signature"))));
    // 200 bytes exceed the rate of 168, so these longer inputs also cover absorbing a message over
    // more than one block.
    EXPECT_EQ("c5221d50e4f822d96a2e8881a961420f294b7b24fe3d2094baed2c6524cc166b",
              to_hex(cshake(128, counting(200), 32, {}, bytes("Email Signature"))));
    EXPECT_EQ("e5780b0d3ea6f7d3a429c5706aa43a00fadbd7d49628839e3187243f456ee14e",
              to_hex(kmac(128, key, counting(4), 32, {})));
    EXPECT_EQ("3b1fba963cd8b0b59e8c1a6d71888b7143651af8ba0a7070c0979e2811324aa5",
              to_hex(kmac(128, key, counting(4), 32, tagged)));
    EXPECT_EQ("1f5b4e6cca02209e0dcb5ca635b89a15e271ecc760071dfd805faa38f9729230",
              to_hex(kmac(128, key, counting(200), 32, tagged)));
    EXPECT_EQ(
        "20c570c31346f703c9ac36c61c03cb64c3970d0cfc787e9b79599d273a68d2f7"
        "f69d4cc3de9d104a351689f27cf6f5951f0103f33f4f24871024d9c27773a8dd",
        to_hex(kmac(256, key, counting(4), 64, tagged)));
}

// NIST ACVP cSHAKE files (byte-aligned AFT cases).
TEST_F(Sp800185, AcvpCshake) {
    size_t count = 0;
    for (const auto &[file, bits] : {std::pair{"cSHAKE-128", 128}, std::pair{"cSHAKE-256", 256}}) {
        const auto j = kvrl_test::Json::parse_file(kvrl_test::vector_path(std::string("acvp/") + file + ".json"));
        for (const auto &g : j["testGroups"].array()) {
            // The flag is set per group and tells which member holds the customization: hex
            // digits, or text taken byte for byte.
            const bool hex = g["hexCustomization"].boolean();
            for (const auto &t : g["tests"].array()) {
                auto msg = t.hex("msg");
                msg.resize(static_cast<size_t>(kvrl_test::number_of(t["len"])) / 8);
                const auto s = hex ? t.hex("customizationHex") : bytes(t["customization"].str());
                const auto want = t.hex("md");
                // The output length is not read from a field but taken from the expected digest.
                EXPECT_EQ(to_hex(want), to_hex(cshake(bits, msg, want.size(), bytes(t["functionName"].str()), s)))
                    << file << " tcId " << kvrl_test::number_of(t["tcId"]);
                ++count;
            }
        }
    }
    // The count runs over both files together, unlike the per-file count of the KMAC test below.
    EXPECT_GT(count, 3u);
}

// Wycheproof KMAC files without customization string.
TEST_F(Sp800185, WycheproofKmac) {
    for (const auto &[file, bits] :
         {std::pair{"kmac128_no_customization_test", 128}, std::pair{"kmac256_no_customization_test", 256}}) {
        const auto j = kvrl_test::Json::parse_file(kvrl_test::vector_path(std::string("wycheproof/") + file + ".json"));
        size_t count = 0;
        for (const auto &g : j["testGroups"].array()) {
            const size_t tag_bytes = static_cast<size_t>(g["tagSize"].integer()) / 8;
            for (const auto &t : g["tests"].array()) {
                const auto tag = t.hex("tag");
                const auto got = kmac(bits, t.hex("key"), t.hex("msg"), tag_bytes, {});
                const bool match = to_hex(got) == to_hex(tag);
                // An invalid case must not match: the test fails when a wrong tag equals the
                // computed one, just as when a valid tag differs.
                EXPECT_EQ(t["result"].str() == "valid", match) << file << " tcId " << t["tcId"].integer();
                ++count;
            }
        }
        EXPECT_GT(count, 100u) << file;
    }
}

}  // namespace
