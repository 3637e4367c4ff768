// The block formats on plain buffers: PKCS #1 v1.5 types 1 and 2 with the
// constant-time check and implicit rejection, the TLS premaster check,
// X9.31, no padding, OAEP and MGF1.
#include "test/crypto/rsa/rsa_test_util.h"

#include <kovrel/hmac.h>
#include <kovrel/objects.h>

#include <algorithm>
#include <cstring>
#include <functional>

namespace rsa_test {
namespace {

// Checks the RSA block formats on byte buffers, with no key and no modular arithmetic, so a
// failure here points at the padding code and not at the exponentiation. The tests mostly follow
// one path: build a block with an add function or by hand, run the matching check, then break one
// byte or one length and compare the return value, the error and the output buffer. The type 2
// tests share type2(), which lays out a well-formed block for the caller to spoil. Order matters
// within a test, because an error left by one call would show up in a later expect_no_error().
class RsaPadding : public RsaTest {
  protected:
    // A type 2 block of num bytes around msg, with padding bytes pad (the
    // caller breaks it as a case needs).
    static Bytes type2(size_t num, const Bytes &msg, uint8_t pad = 0x5A) {
        // Filling the whole block with pad first leaves num - 3 - msg.size() padding bytes once
        // the header, separator and message are written over it. With num 64 and an 11-byte
        // message the separator lands at index 52 and 50 padding bytes remain. The caller must
        // keep msg.size() + 3 <= num, since nothing here checks it, and pad must not be zero, or
        // the padding would end at its first byte.
        Bytes b(num, pad);
        b[0] = 0x00;
        b[1] = 0x02;
        b[num - msg.size() - 1] = 0x00;
        std::copy(msg.begin(), msg.end(), b.end() - static_cast<ptrdiff_t>(msg.size()));
        return b;
    }
};

// The fixed cost of a type 1 block is 11 bytes: 00 01, at least eight FF and the 00 separator. In
// 128 bytes that leaves 117 for data, so 117 passes and 118 is refused.
TEST_F(RsaPadding, Type1LengthLimit) {
    // data has 118 bytes so that the refused length still describes a real buffer.
    Bytes block(128), data(118, 0x33);
    EXPECT_EQ(RSA_padding_add_PKCS1_type_1(block.data(), 128, data.data(), 117), 1);
    EXPECT_EQ(block[0], 0x00);
    EXPECT_EQ(block[1], 0x01);
    EXPECT_EQ(block[2 + 8], 0x00);  // eight 0xFF, then the separator
    EXPECT_EQ(block[9], 0xFF);
    expect_no_error();
    EXPECT_EQ(RSA_padding_add_PKCS1_type_1(block.data(), 128, data.data(), 118), 0);
    expect_error(ERR_LIB_RSA, RSA_R_DATA_TOO_LARGE_FOR_KEY_SIZE);
}

TEST_F(RsaPadding, Type1Check) {
    const Bytes msg = hex("00112233");
    // Builds a type 1 block with a chosen number of FF bytes; with eight of them and the 4-byte
    // message it is 2 + 8 + 1 + 4 = 15 bytes long.
    auto block = [&](size_t ffs) {
        Bytes b = {0x00, 0x01};
        b.insert(b.end(), ffs, 0xFF);
        b.push_back(0x00);
        b.insert(b.end(), msg.begin(), msg.end());
        return b;
    };
    Bytes out(64);
    const Bytes eight = block(8);
    const int num = static_cast<int>(eight.size());
    EXPECT_EQ(RSA_padding_check_PKCS1_type_1(out.data(), 64, eight.data(), num, num), 4);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 4), msg);
    // Without its leading zero (a block one byte short of the modulus).
    EXPECT_EQ(RSA_padding_check_PKCS1_type_1(out.data(), 64, eight.data() + 1, num - 1, num), 4);
    expect_no_error();

    // Seven FF bytes are one below the minimum, so the block is refused although its header and
    // separator are in place.
    const Bytes seven = block(7);
    const int n7 = static_cast<int>(seven.size());
    EXPECT_EQ(RSA_padding_check_PKCS1_type_1(out.data(), 64, seven.data(), n7, n7), -1);
    expect_error(ERR_LIB_RSA, RSA_R_BAD_PAD_BYTE_COUNT);

    struct Broken {
        size_t at;
        uint8_t value;
        int reason;
    } rows[] = {
        {0, 0x01, RSA_R_INVALID_PADDING},           // leading byte
        {1, 0x02, RSA_R_BLOCK_TYPE_IS_NOT_01},      // block type
        {5, 0xFE, RSA_R_BAD_FIXED_HEADER_DECRYPT},  // padding byte
        {10, 0xFF, RSA_R_NULL_BEFORE_BLOCK_MISSING},
    };
    for (const Broken &r : rows) {
        Bytes b = block(8);
        b[r.at] = r.value;
        // Changing the separator at index 10 is not enough for this row: the message itself begins
        // with 00, so index 11 would then serve as separator after nine FF bytes. Filling
        // everything after the header with FF removes each zero that could end the padding.
        if (r.reason == RSA_R_NULL_BEFORE_BLOCK_MISSING) {
            std::fill(b.begin() + 2, b.end(), 0xFF);
        }
        EXPECT_EQ(RSA_padding_check_PKCS1_type_1(out.data(), 64, b.data(), num, num), -1) << r.at;
        expect_error(ERR_LIB_RSA, r.reason);
    }
    // The message has 4 bytes and the output is said to hold 3, so the call fails instead of
    // returning a shortened message.
    EXPECT_EQ(RSA_padding_check_PKCS1_type_1(out.data(), 3, eight.data(), num, num), -1);
    expect_error(ERR_LIB_RSA, RSA_R_DATA_TOO_LARGE);
    // Blocks shorter than the smallest PKCS #1 block raise nothing.
    EXPECT_EQ(RSA_padding_check_PKCS1_type_1(out.data(), 64, eight.data(), 10, 10), -1);
    expect_no_error();
}

TEST_F(RsaPadding, Type2AddIsAValidBlock) {
    const Bytes msg = hex("48656c6c6f");
    Bytes block(64);
    ASSERT_EQ(kvrl_rsa_padding_add_PKCS1_type_2_ex(nullptr, block.data(), 64, msg.data(), 5), 1);
    EXPECT_EQ(block[0], 0x00);
    EXPECT_EQ(block[1], 0x02);
    // The padding runs from index 2 to 57, as the 5-byte message and its separator take the last 6
    // of 64 bytes. A zero among these bytes would be read as the separator and shift the start of
    // the message.
    for (size_t i = 2; i < 64 - 6; ++i) {
        EXPECT_NE(block[i], 0x00) << i;
    }
    EXPECT_EQ(block[64 - 6], 0x00);
    Bytes out(64);
    EXPECT_EQ(RSA_padding_check_PKCS1_type_2(out.data(), 64, block.data(), 64, 64), 5);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 5), msg);
    expect_no_error();  // raised and withdrawn: nothing shows
    Bytes again(64);
    ASSERT_EQ(RSA_padding_add_PKCS1_type_2_noctx(again.data(), 64, msg.data(), 5), 1);
    // Two blocks of the same message differ in 56 random padding bytes, so an accidental match is
    // out of the question in practice.
    EXPECT_NE(again, block);  // random padding
    // The limit is 64 - 11 = 53. msg holds just 5 bytes, so both refusals here must come before
    // the message is read.
    EXPECT_EQ(kvrl_rsa_padding_add_PKCS1_type_2_ex(nullptr, block.data(), 64, msg.data(), 54), 0);
    expect_error(ERR_LIB_RSA, RSA_R_DATA_TOO_LARGE_FOR_KEY_SIZE);
    EXPECT_EQ(kvrl_rsa_padding_add_PKCS1_type_2_ex(nullptr, block.data(), 64, msg.data(), -1), 0);
    expect_error(ERR_LIB_RSA, RSA_R_INVALID_LENGTH);
}

// Every kind of bad type 2 block gives -1 and one and the same error;
// the output is never touched.
TEST_F(RsaPadding, Type2CheckRejectsAlike) {
    // The message starts with 00 on purpose: the padding ends at the first zero after the header,
    // and a later zero belongs to the message.
    const Bytes msg = hex("000102030405060708090a");
    const size_t num = 64;
    // Each case changes a fresh, well-formed block in place. Index 9 is the eighth padding byte,
    // so a zero there leaves seven, one too few. The last case overwrites the message too, because
    // its leading 00 would otherwise be taken for the separator.
    struct Case {
        const char *what;
        std::function<void(Bytes &)> spoil;
    } cases[] = {
        {"leading byte", [](Bytes &b) { b[0] = 0x01; }},
        {"block type 1", [](Bytes &b) { b[1] = 0x01; }},
        {"zero in the first eight padding bytes", [](Bytes &b) { b[9] = 0x00; }},
        {"no separator", [&](Bytes &b) { std::fill(b.begin() + 2, b.end(), 0x77); }},
    };
    for (const Case &c : cases) {
        Bytes b = type2(num, msg);
        c.spoil(b);
        // The 0xEE fill makes a write to the output visible, even one made before the check
        // failed.
        Bytes out(num, 0xEE);
        EXPECT_EQ(RSA_padding_check_PKCS1_type_2(out.data(), static_cast<int>(num), b.data(), static_cast<int>(num),
                                                 static_cast<int>(num)),
                  -1)
            << c.what;
        EXPECT_EQ(out, Bytes(num, 0xEE)) << c.what;
        // Comparing the complete error list shows both that the reason is the same for each fault
        // and that no second entry tells them apart.
        EXPECT_EQ(errors(), (std::vector<std::pair<int, int>>{{ERR_LIB_RSA, RSA_R_PKCS_DECODING_ERROR}})) << c.what;
    }
    // A message longer than the output: -1, output unchanged.
    Bytes good = type2(num, msg), small(5, 0xEE);
    EXPECT_EQ(RSA_padding_check_PKCS1_type_2(small.data(), 5, good.data(), 64, 64), -1);
    EXPECT_EQ(small, Bytes(5, 0xEE));
    // The error of the refused call is dropped here, or the expect_no_error() after the good
    // blocks below would see it.
    ERR_clear_all();
    // Exactly eight padding bytes pass; the message may be empty.
    Bytes longest = type2(num, Bytes(num - 11, 0x42));
    Bytes out(num);
    EXPECT_EQ(RSA_padding_check_PKCS1_type_2(out.data(), 64, longest.data(), 64, 64), 53);
    // With no message the separator is the last byte of the block, index 63, and the result 0 is a
    // success, to be kept apart from -1.
    Bytes empty = type2(num, Bytes());
    EXPECT_EQ(RSA_padding_check_PKCS1_type_2(out.data(), 64, empty.data(), 64, 64), 0);
    // A block given without its leading zero byte.
    EXPECT_EQ(RSA_padding_check_PKCS1_type_2(out.data(), 64, good.data() + 1, 63, 64), 11);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 11), msg);
    expect_no_error();
    // Three length rules: a block longer than the modulus (65 against 64) and a modulus length
    // below 11 give the decoding error, while an output size of zero gives -1 with no error
    // raised. The 65th byte does not exist, so the first call has to fail on the length alone.
    EXPECT_EQ(RSA_padding_check_PKCS1_type_2(out.data(), 64, good.data(), 65, 64), -1);
    expect_error(ERR_LIB_RSA, RSA_R_PKCS_DECODING_ERROR);
    EXPECT_EQ(RSA_padding_check_PKCS1_type_2(out.data(), 10, good.data(), 10, 10), -1);
    expect_error(ERR_LIB_RSA, RSA_R_PKCS_DECODING_ERROR);
    EXPECT_EQ(RSA_padding_check_PKCS1_type_2(out.data(), 0, good.data(), 64, 64), -1);
    expect_no_error();
}

// Implicit rejection: a bad block gives a message derived from the key and
// the ciphertext, the same every time and without an error; a good block
// gives its message.
TEST_F(RsaPadding, ImplicitRejection) {
    const size_t num = 128;
    // Two fixed derivation keys that differ in value but not in length; with fixed blocks as well,
    // the synthetic messages are the same on each run.
    Bytes kdk(32, 0x11), other_kdk(32, 0x12);
    const Bytes msg = hex("6d657373616765");
    Bytes good = type2(num, msg);
    Bytes out(num);
    EXPECT_EQ(kvrl_rsa_padding_check_PKCS1_type_2(nullptr, out.data(), 128, good.data(), 128, 128, kdk.data()), 7);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 7), msg);

    // Only the block type is wrong; the separator and message are still in place, so a result
    // equal to the message would mean that the fault was missed.
    Bytes bad = good;
    bad[1] = 0x01;
    Bytes first(num), second(num), third(num);
    const int l1 = kvrl_rsa_padding_check_PKCS1_type_2(nullptr, first.data(), 128, bad.data(), 128, 128, kdk.data());
    const int l2 = kvrl_rsa_padding_check_PKCS1_type_2(nullptr, second.data(), 128, bad.data(), 128, 128, kdk.data());
    const int l3 =
        kvrl_rsa_padding_check_PKCS1_type_2(nullptr, third.data(), 128, bad.data(), 128, 128, other_kdk.data());
    // The length is asserted before it is used as an iterator offset below, where a negative or
    // too large value would run outside the buffers.
    ASSERT_GE(l1, 0);
    ASSERT_LE(l1, 128 - 10);
    EXPECT_EQ(l1, l2);
    EXPECT_EQ(Bytes(first.begin(), first.begin() + l1), Bytes(second.begin(), second.begin() + l2));
    // The same bad block under another derivation key must give another message, which shows that
    // the key enters the derivation.
    EXPECT_NE(Bytes(first.begin(), first.begin() + l1), Bytes(third.begin(), third.begin() + l3));
    expect_no_error();
    // A synthetic message is cut to the output.
    Bytes small(4);
    const int cut = kvrl_rsa_padding_check_PKCS1_type_2(nullptr, small.data(), 4, bad.data(), 128, 128, kdk.data());
    // The cut result is the smaller of the synthetic length and 4, and its bytes are a prefix of
    // the uncut message.
    EXPECT_EQ(cut, l1 < 4 ? l1 : 4);
    EXPECT_EQ(Bytes(small.begin(), small.begin() + cut), Bytes(first.begin(), first.begin() + cut));
    // Wrong lengths and blocks too short for any message are internal errors.
    EXPECT_EQ(kvrl_rsa_padding_check_PKCS1_type_2(nullptr, out.data(), 128, good.data(), 127, 128, kdk.data()), -1);
    expect_error(ERR_LIB_RSA, ERR_R_INTERNAL_ERROR);
    EXPECT_EQ(kvrl_rsa_padding_check_PKCS1_type_2(nullptr, out.data(), 10, good.data(), 10, 10, kdk.data()), -1);
    expect_error(ERR_LIB_RSA, ERR_R_INTERNAL_ERROR);
}

// Without SHA-256 in the library context the pseudo-random function fails,
// and the check reports that failure as its own as well.
TEST_F(RsaPadding, ImplicitRejectionWithoutItsDigest) {
    KVRL_LIB_CTX *bare = KVRL_LIB_CTX_new();
    // The test relies on this provider offering no SHA-256, so that looking up the digest in this
    // context fails.
    KVRL_PROVIDER *null_prov = KVRL_PROVIDER_activate_by_name(bare, "null");
    const Bytes kdk(32, 0x11);
    // The block is well formed, so the failure expected below comes from the missing digest and
    // not from the padding.
    Bytes block = type2(128, hex("6d657373616765"));
    Bytes out(128, 0xEE);
    // Errors left from setting up the context are dropped, so that the list read below belongs to
    // the check.
    ERR_clear_all();
    EXPECT_EQ(kvrl_rsa_padding_check_PKCS1_type_2(bare, out.data(), 128, block.data(), 128, 128, kdk.data()), -1);
    std::vector<std::string> rsa_errors;
    for (const std::string &e : errors_in_functions()) {
        // Entries are kept by the prefix "4/", the number of the RSA library in these strings;
        // what other libraries record about the missing digest is not part of this test.
        if (e.rfind("4/", 0) == 0) {
            rsa_errors.push_back(e);
        }
    }
    const std::string internal = "4/" + std::to_string(ERR_R_INTERNAL_ERROR & 0xFFF);
    // The order is that of raising: the inner function records its failure first, then the check
    // that called it.
    EXPECT_EQ(rsa_errors, (std::vector<std::string>{internal + " kvrl_rsa_prf",
                                                    internal + " kvrl_rsa_padding_check_PKCS1_type_2"}));
    EXPECT_EQ(out, Bytes(128, 0xEE));
    // The provider is released before the context it was activated in is freed.
    KVRL_PROVIDER_release(null_prov);
    KVRL_LIB_CTX_free(bare);
}

// The pseudo-random function: blocks of HMAC-SHA-256 over counter, label
// and length, as the test computes them with HMAC itself.
TEST_F(RsaPadding, ImplicitRejectionPrf) {
    Bytes kdk(32);
    for (size_t i = 0; i < kdk.size(); ++i) {
        kdk[i] = static_cast<uint8_t>(i);
    }
    Bytes out(40);
    // Success is 0 here, not 1 as for the padding functions. The output length is given twice, as
    // 40 bytes and as 320 bits, and the two must agree.
    ASSERT_EQ(kvrl_rsa_prf(nullptr, out.data(), 40, "length", 6, kdk.data(), 320), 0);
    Md sha256 = digest("SHA-256");
    for (uint8_t counter : {0, 1}) {
        Bytes input = {0x00, counter};
        // The HMAC input is a two-byte counter, the label without a terminator, and the output
        // length in bits as two big-endian bytes: 320 is 0x0140.
        input.insert(input.end(), {'l', 'e', 'n', 'g', 't', 'h', 0x01, 0x40});
        unsigned char mac[32];
        unsigned int len = 0;
        ASSERT_NE(HMAC(sha256.get(), kdk.data(), 32, input.data(), input.size(), mac, &len), nullptr);
        // 40 bytes need two HMAC blocks: all 32 bytes of the first and the first 8 of the second.
        const size_t take = counter == 0 ? 32 : 8;
        EXPECT_EQ(Bytes(out.begin() + 32 * counter, out.begin() + 32 * counter + take), Bytes(mac, mac + take));
    }
    // 328 bits would be 41 bytes, which does not match the 40 asked for.
    EXPECT_EQ(kvrl_rsa_prf(nullptr, out.data(), 40, "length", 6, kdk.data(), 328), -1);
    expect_error(ERR_LIB_RSA, ERR_R_INTERNAL_ERROR);
}

TEST_F(RsaPadding, TlsPremasterSecret) {
    Bytes secret(48, 0x5C);
    // The first two bytes of the premaster secret carry the protocol version, which the check
    // compares with the versions passed to it.
    secret[0] = 0x03;
    secret[1] = 0x03;
    const Bytes block = type2(256, secret);
    Bytes out(48);
    EXPECT_EQ(kvrl_rsa_padding_check_PKCS1_type_2_TLS(nullptr, out.data(), 48, block.data(), 256, 0x0303, 0), 48);
    EXPECT_EQ(out, secret);
    // Another version: random bytes; the alternative version also passes.
    EXPECT_EQ(kvrl_rsa_padding_check_PKCS1_type_2_TLS(nullptr, out.data(), 48, block.data(), 256, 0x0302, 0), 48);
    // out still held the secret from the call before, so this also shows that the buffer was
    // overwritten. The return value 48 is the same as for a match, which is why the outcome can be
    // seen only in the bytes.
    EXPECT_NE(out, secret);
    EXPECT_EQ(kvrl_rsa_padding_check_PKCS1_type_2_TLS(nullptr, out.data(), 48, block.data(), 256, 0x0302, 0x0303), 48);
    EXPECT_EQ(out, secret);
    // A padding fault, or a secret of another length: random bytes too.
    for (size_t at : {size_t{1}, size_t{5}, size_t{256 - 49}}) {
        Bytes bad = block;
        bad[at] = at == 1 ? 0x01 : at == 5 ? 0x00 : 0x07;
        EXPECT_EQ(kvrl_rsa_padding_check_PKCS1_type_2_TLS(nullptr, out.data(), 48, bad.data(), 256, 0x0303, 0), 48);
        EXPECT_NE(out, secret) << at;
    }
    expect_no_error();
    // Lengths that cannot work are reported openly: a block must hold 48 + 11 = 59 bytes, so 58 is
    // refused, and so is an output of 47 bytes, one too short for the secret.
    EXPECT_EQ(kvrl_rsa_padding_check_PKCS1_type_2_TLS(nullptr, out.data(), 48, block.data(), 58, 0x0303, 0), -1);
    expect_error(ERR_LIB_RSA, RSA_R_PKCS_DECODING_ERROR);
    EXPECT_EQ(kvrl_rsa_padding_check_PKCS1_type_2_TLS(nullptr, out.data(), 47, block.data(), 256, 0x0303, 0), -1);
    expect_error(ERR_LIB_RSA, RSA_R_PKCS_DECODING_ERROR);
}

TEST_F(RsaPadding, X931) {
    const Bytes data = hex("a1a2a3a4");
    Bytes b(6);
    // Header and trailer take two bytes, so 4 data bytes exactly fill a block of 6, and the header
    // 6A says that no padding follows.
    ASSERT_EQ(RSA_padding_add_X931(b.data(), 6, data.data(), 4), 1);
    EXPECT_EQ(b, hex("6aa1a2a3a4cc"));
    Bytes out(8);
    EXPECT_EQ(RSA_padding_check_X931(out.data(), 8, b.data(), 6, 6), 4);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 4), data);

    Bytes b7(7);
    ASSERT_EQ(RSA_padding_add_X931(b7.data(), 7, data.data(), 4), 1);
    // With one spare byte the header becomes 6B and the padding is the closing BA alone.
    EXPECT_EQ(b7, hex("6bbaa1a2a3a4cc"));
    EXPECT_EQ(RSA_padding_check_X931(out.data(), 8, b7.data(), 7, 7), -1);  // no 0xBB before 0xBA
    expect_error(ERR_LIB_RSA, RSA_R_INVALID_PADDING);

    Bytes b9(9);
    ASSERT_EQ(RSA_padding_add_X931(b9.data(), 9, data.data(), 4), 1);
    // Three spare bytes give two BB and the closing BA, a form that the check takes back.
    EXPECT_EQ(b9, hex("6b"
                      "bbbb"
                      "ba"
                      "a1a2a3a4"
                      "cc"));
    EXPECT_EQ(RSA_padding_check_X931(out.data(), 8, b9.data(), 9, 9), 4);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 4), data);
    expect_no_error();

    Bytes bad = b9;
    bad[0] = 0x6C;
    EXPECT_EQ(RSA_padding_check_X931(out.data(), 8, bad.data(), 9, 9), -1);
    expect_error(ERR_LIB_RSA, RSA_R_INVALID_HEADER);
    // Unlike the PKCS #1 checks, this one does not accept a block one byte short of the modulus: 9
    // against 10 fails as a bad header.
    EXPECT_EQ(RSA_padding_check_X931(out.data(), 8, b9.data(), 9, 10), -1);
    expect_error(ERR_LIB_RSA, RSA_R_INVALID_HEADER);
    bad = b9;
    // BC at index 2 is neither the filler BB nor the closing BA. Each fault starts again from b9,
    // so one broken byte is tested at a time.
    bad[2] = 0xBC;
    EXPECT_EQ(RSA_padding_check_X931(out.data(), 8, bad.data(), 9, 9), -1);
    expect_error(ERR_LIB_RSA, RSA_R_INVALID_PADDING);
    bad = b9;
    bad[8] = 0xCD;
    EXPECT_EQ(RSA_padding_check_X931(out.data(), 8, bad.data(), 9, 9), -1);
    expect_error(ERR_LIB_RSA, RSA_R_INVALID_TRAILER);
    // The add function reports failure as -1, while those for PKCS #1, OAEP and no padding return
    // 0; callers must compare with 1 or test for a positive value.
    EXPECT_EQ(RSA_padding_add_X931(b.data(), 5, data.data(), 4), -1);
    expect_error(ERR_LIB_RSA, RSA_R_DATA_TOO_LARGE_FOR_KEY_SIZE);

    EXPECT_EQ(RSA_X931_digest_code(NID_SHA1), 0x33);
    EXPECT_EQ(RSA_X931_digest_code(NID_SHA256), 0x34);
    // The codes do not follow the digest size: SHA-384 has 36 and SHA-512 has 35. A digest without
    // a code, such as MD5, gives -1.
    EXPECT_EQ(RSA_X931_digest_code(NID_SHA384), 0x36);
    EXPECT_EQ(RSA_X931_digest_code(NID_SHA512), 0x35);
    EXPECT_EQ(RSA_X931_digest_code(NID_MD5), -1);
}

TEST_F(RsaPadding, None) {
    const Bytes data = hex("010203");
    Bytes b(3);
    EXPECT_EQ(RSA_padding_add_none(b.data(), 3, data.data(), 3), 1);
    EXPECT_EQ(b, data);
    // Without padding the data must match the block exactly, so both 3 bytes into 2 and 3 bytes
    // into 4 are refused, each with its own reason.
    EXPECT_EQ(RSA_padding_add_none(b.data(), 2, data.data(), 3), 0);
    expect_error(ERR_LIB_RSA, RSA_R_DATA_TOO_LARGE_FOR_KEY_SIZE);
    EXPECT_EQ(RSA_padding_add_none(b.data(), 4, data.data(), 3), 0);
    expect_error(ERR_LIB_RSA, RSA_R_DATA_TOO_SMALL_FOR_KEY_SIZE);
    Bytes out(5, 0xEE);
    // The check returns the modulus length, not the data length: 3 bytes for a modulus of 5 are
    // right-aligned behind two zeros.
    EXPECT_EQ(RSA_padding_check_none(out.data(), 5, data.data(), 3, 5), 5);
    EXPECT_EQ(out, hex("0000010203"));
    EXPECT_EQ(RSA_padding_check_none(out.data(), 2, data.data(), 3, 5), -1);
    expect_error(ERR_LIB_RSA, RSA_R_DATA_TOO_LARGE);
}

// MGF1 (RFC 8017 B.2.1): Hash(seed || counter) for counters 0, 1, ...,
// the last block cut to the length asked for.
TEST_F(RsaPadding, Mgf1) {
    Md sha1 = digest("SHA-1");
    const Bytes seed = hex("0102030405");
    // 45 bytes are two whole SHA-1 outputs of 20 bytes and 5 bytes of a third, so the loop below
    // needs counters 0 to 2 and the result is cut.
    Bytes mask(45);
    ASSERT_EQ(kvrl_rsa_mgf1_expand(mask.data(), 45, seed.data(), 5, sha1.get()), 0);
    Bytes want;
    for (uint8_t c = 0; c < 3; ++c) {
        Bytes in = seed;
        // The counter is four bytes, big-endian, after the seed.
        in.insert(in.end(), {0, 0, 0, c});
        const Bytes h = digest_of(sha1.get(), in);
        want.insert(want.end(), h.begin(), h.end());
    }
    want.resize(45);
    EXPECT_EQ(mask, want);
}

TEST_F(RsaPadding, OaepLimits) {
    // The largest OAEP message is the block less two hashes and two bytes: 128 - 2 * 20 - 2 = 86.
    // The 87th byte of msg serves the call that must be refused.
    Bytes block(128), msg(87, 0x21), out(128);
    ASSERT_EQ(RSA_padding_add_PKCS1_OAEP_sha1(block.data(), 128, msg.data(), 86, nullptr, 0), 1);
    EXPECT_EQ(block[0], 0x00);
    EXPECT_EQ(RSA_padding_check_PKCS1_OAEP_sha1(out.data(), 128, block.data(), 128, 128, nullptr, 0), 86);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 86), Bytes(86, 0x21));
    expect_no_error();
    EXPECT_EQ(RSA_padding_add_PKCS1_OAEP_sha1(block.data(), 128, msg.data(), 87, nullptr, 0), 0);
    expect_error(ERR_LIB_RSA, RSA_R_DATA_TOO_LARGE_FOR_KEY_SIZE);
    // A 41-byte block cannot hold two SHA-1 hashes: the length rule comes
    // first when encoding.
    Bytes small(41);
    // The smallest block for SHA-1 is 2 * 20 + 2 = 42 bytes, so at 41 even an empty message does
    // not fit. The check of such a block gives the general decoding error instead of a length
    // error.
    EXPECT_EQ(RSA_padding_add_PKCS1_OAEP_sha1(small.data(), 41, msg.data(), 0, nullptr, 0), 0);
    expect_error(ERR_LIB_RSA, RSA_R_DATA_TOO_LARGE_FOR_KEY_SIZE);
    EXPECT_EQ(RSA_padding_check_PKCS1_OAEP_sha1(out.data(), 128, small.data(), 41, 41, nullptr, 0), -1);
    expect_error(ERR_LIB_RSA, RSA_R_OAEP_DECODING_ERROR);
}

// An empty message may come as a null pointer with length zero: every
// format pads it, and its check gives back zero bytes.
TEST_F(RsaPadding, EmptyMessageWithoutBuffer) {
    struct Case {
        const char *what;
        std::function<int(unsigned char *)> add;
        std::function<int(unsigned char *, const unsigned char *)> check;
    } cases[] = {
        {"type 1", [](unsigned char *b) { return RSA_padding_add_PKCS1_type_1(b, 128, nullptr, 0); },
         [](unsigned char *o, const unsigned char *b) {
             return RSA_padding_check_PKCS1_type_1(o, 128, b + 1, 127, 128);
         }},
        {"type 2", [](unsigned char *b) { return RSA_padding_add_PKCS1_type_2_noctx(b, 128, nullptr, 0); },
         [](unsigned char *o, const unsigned char *b) {
             return RSA_padding_check_PKCS1_type_2(o, 128, b + 1, 127, 128);
         }},
        {"OAEP", [](unsigned char *b) { return RSA_padding_add_PKCS1_OAEP_sha1(b, 128, nullptr, 0, nullptr, 0); },
         [](unsigned char *o, const unsigned char *b) {
             return RSA_padding_check_PKCS1_OAEP_sha1(o, 128, b, 128, 128, nullptr, 0);
         }},
    };
    // The type 1 and type 2 checks get the block without its leading zero, the OAEP check gets all
    // of it. The expected 0 is the message length, so a failure, which is -1, cannot pass for it.
    for (const Case &c : cases) {
        Bytes block(128), out(128);
        ASSERT_EQ(c.add(block.data()), 1) << c.what;
        EXPECT_EQ(c.check(out.data(), block.data()), 0) << c.what;
        expect_no_error();
    }
    // X9.31 carries a hash, never an empty message, but the block is made.
    Bytes x931(128);
    EXPECT_EQ(RSA_padding_add_X931(x931.data(), 128, nullptr, 0), 1);
    EXPECT_EQ(x931.back(), 0xCC);
    Bytes sig(64, 0x11);
    // Empty input to the check becomes a full block of zeros; the 0x11 fill shows that all 64
    // bytes are written.
    EXPECT_EQ(RSA_padding_check_none(sig.data(), 64, nullptr, 0, 64), 64);
    EXPECT_EQ(sig, Bytes(64, 0x00));
}

TEST_F(RsaPadding, OaepRoundTripAndBadBlocks) {
    // The label hash and MGF1 use different digests, so code that mixed up the two arguments or
    // used one for both would fail here.
    Md sha256 = digest("SHA-256"), sha1 = digest("SHA-1");
    const Bytes label = hex("6c6162656c"), msg = hex("48656c6c6f2c20776f726c64");
    Bytes block(256), out(256, 0xEE);
    ASSERT_EQ(kvrl_rsa_padding_add_PKCS1_OAEP_mgf1_ex(nullptr, block.data(), 256, msg.data(), 12, label.data(), 5,
                                                      sha256.get(), sha1.get()),
              1);
    EXPECT_EQ(RSA_padding_check_PKCS1_OAEP_mgf1(out.data(), 256, block.data(), 256, 256, label.data(), 5, sha256.get(),
                                                sha1.get()),
              12);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 12), msg);
    expect_no_error();
    // Each fault gives the one error, and the output stays as it was.
    struct Fault {
        const char *what;
        std::function<int(unsigned char *)> check;
    } faults[] = {
        {"other label",
         [&](unsigned char *o) {
             // A null label of length zero is a valid, empty label, so the fault is found by
             // comparing the label hashes.
             return RSA_padding_check_PKCS1_OAEP_mgf1(o, 256, block.data(), 256, 256, nullptr, 0, sha256.get(),
                                                      sha1.get());
         }},
        {"other MGF1 digest",
         [&](unsigned char *o) {
             return RSA_padding_check_PKCS1_OAEP_mgf1(o, 256, block.data(), 256, 256, label.data(), 5, sha256.get(),
                                                      sha256.get());
         }},
        {"first byte",
         [&](unsigned char *o) {
             // The block is copied before it is changed, because the other faults capture the same
             // block by reference and need it whole.
             Bytes b = block;
             b[0] = 0x01;
             return RSA_padding_check_PKCS1_OAEP_mgf1(o, 256, b.data(), 256, 256, label.data(), 5, sha256.get(),
                                                      sha1.get());
         }},
        {"output too small",
         [&](unsigned char *o) {
             // The message has 12 bytes; an output of 11 is reported like a decoding fault, with
             // nothing written.
             return RSA_padding_check_PKCS1_OAEP_mgf1(o, 11, block.data(), 256, 256, label.data(), 5, sha256.get(),
                                                      sha1.get());
         }},
    };
    for (const Fault &f : faults) {
        Bytes o(256, 0xEE);
        EXPECT_EQ(f.check(o.data()), -1) << f.what;
        // The whole 256-byte buffer is compared, also for the case that announced just 11 bytes of
        // it.
        EXPECT_EQ(o, Bytes(256, 0xEE)) << f.what;
        EXPECT_EQ(errors(), (std::vector<std::pair<int, int>>{{ERR_LIB_RSA, RSA_R_OAEP_DECODING_ERROR}})) << f.what;
    }
    // A block handed over without its leading zero decodes the same.
    EXPECT_EQ(RSA_padding_check_PKCS1_OAEP_mgf1(out.data(), 256, block.data() + 1, 255, 256, label.data(), 5,
                                                sha256.get(), sha1.get()),
              12);
    expect_no_error();
}

}  // namespace
}  // namespace rsa_test
