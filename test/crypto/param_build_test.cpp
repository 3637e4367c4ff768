// The parameter builder and the set-or-push helpers.
#include "test/crypto/params_support.h"
#include "test/support/opener.h"

#include <kovrel/params.h>

#include "internal/params.h"

#include <cstring>
#include <limits>
#include <string>

namespace {

using params_test::crypto_error;
using params_test::drain_errors;

// Fixture that gives each test a fresh builder in bld_. The arrays laid out from it belong to the
// test, which releases them itself, while the builder is released in TearDown.
class ParamBuildTest : public kvrl_test::OpenerTest {
  protected:
    void SetUp() override {
        // The tests compare whole error lists with drain_errors, so an entry left over from
        // earlier work would make those comparisons fail.
        ERR_clear_all();
        bld_ = KVRL_PARAM_BLD_create();
        // If this assertion fails, the test body is skipped but TearDown still runs. bld_ is then
        // null, which the release call must accept.
        ASSERT_NE(nullptr, bld_);
    }
    void TearDown() override { KVRL_PARAM_BLD_release(bld_); }
    // Every value lies in the main block, 8-byte aligned, after the entries.
    static void expect_inside(const KVRL_PARAM *arr) {
        // The end entry is the one with a null key. Its return_size holds the byte size of the
        // whole main block, counted from arr, and so gives the upper bound below.
        const KVRL_PARAM *end = arr;
        while (end->key != nullptr) {
            ++end;
        }
        const auto *lo = reinterpret_cast<const unsigned char *>(end + 1);
        const auto *hi = reinterpret_cast<const unsigned char *>(arr) + end->return_size;
        for (const KVRL_PARAM *p = arr; p != end; ++p) {
            // This holds for pointer kinds and empty values too: their data must also point into
            // the block. It does not suit an array with a secure number, whose value lies in a
            // separate block named by the end entry.
            const auto *d = static_cast<const unsigned char *>(p->data);
            EXPECT_LE(lo, d) << p->key;
            EXPECT_LE(d + p->data_size, hi) << p->key;
            // Alignment is measured from the start of the array, not from address zero, so it
            // checks the offsets the layout chose.
            EXPECT_EQ(0u, (d - reinterpret_cast<const unsigned char *>(arr)) % 8) << p->key;
        }
    }
    KVRL_PARAM_BLD *bld_ = nullptr;
};

TEST_F(ParamBuildTest, EmptyBuilderGivesOnlyTheOwningEnd) {
    KVRL_PARAM *arr = KVRL_PARAM_BLD_to_param(bld_);
    ASSERT_NE(nullptr, arr);
    EXPECT_EQ(nullptr, arr[0].key);
    EXPECT_EQ(uint32_t(KVRL_PARAM_BLOCK_END), arr[0].data_type);
    // With no secure number pushed there is no second block, so the end entry names none and its
    // size is 0.
    EXPECT_EQ(nullptr, arr[0].data);
    EXPECT_EQ(0u, arr[0].data_size);
    // One entry rounded up to whole 8-byte blocks: 24 bytes on the target.
    EXPECT_EQ((sizeof(KVRL_PARAM) + 7) / 8 * 8, arr[0].return_size);
    // The fixed figure holds for 4-byte pointers only: a 20-byte entry gives (20 + 7) / 8 * 8 =
    // 24. On other hosts the formula above is the whole check.
    if (sizeof(void *) == 4) {
        EXPECT_EQ(24u, arr[0].return_size);
    }
    KVRL_PARAM_release(arr);
}

// Pushes one value of each plain kind, lays them out once, changes the sources, then reads each
// value back by key. The integers are mostly extremes or negatives, so a lost sign or a cut-off
// high half would show.
TEST_F(ParamBuildTest, EveryPushKindLaysOutAndReadsBack) {
    char text[] = "abc";
    char ptr_text[] = "pointed";
    uint8_t octets[] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    ASSERT_EQ(1, KVRL_PARAM_BLD_push_int(bld_, "int", -1));
    ASSERT_EQ(1, KVRL_PARAM_BLD_push_uint(bld_, "uint", 0xFFFFFFFFu));
    ASSERT_EQ(1, KVRL_PARAM_BLD_push_long(bld_, "long", std::numeric_limits<long>::min()));
    ASSERT_EQ(1, KVRL_PARAM_BLD_push_ulong(bld_, "ulong", std::numeric_limits<unsigned long>::max()));
    ASSERT_EQ(1, KVRL_PARAM_BLD_push_int32(bld_, "int32", -7));
    ASSERT_EQ(1, KVRL_PARAM_BLD_push_uint32(bld_, "uint32", 7));
    ASSERT_EQ(1, KVRL_PARAM_BLD_push_int64(bld_, "int64", std::numeric_limits<int64_t>::min()));
    ASSERT_EQ(1, KVRL_PARAM_BLD_push_uint64(bld_, "uint64", std::numeric_limits<uint64_t>::max()));
    ASSERT_EQ(1, KVRL_PARAM_BLD_push_size_t(bld_, "size", std::numeric_limits<size_t>::max()));
    ASSERT_EQ(1, KVRL_PARAM_BLD_push_time_t(bld_, "time", 1234567));
    ASSERT_EQ(1, KVRL_PARAM_BLD_push_double(bld_, "double", 0.5));
    // Length 0 with a non-null string means the length is measured up to the NUL: 3 here, and 7
    // for the pointer below.
    ASSERT_EQ(1, KVRL_PARAM_BLD_push_utf8_string(bld_, "text", text, 0));
    ASSERT_EQ(1, KVRL_PARAM_BLD_push_utf8_ptr(bld_, "tptr", ptr_text, 0));
    ASSERT_EQ(1, KVRL_PARAM_BLD_push_octet_string(bld_, "oct", octets, sizeof octets));
    // An explicit length is kept as given, so the entry covers 4 of the 9 octets.
    ASSERT_EQ(1, KVRL_PARAM_BLD_push_octet_ptr(bld_, "optr", octets, 4));
    // A null octet string is accepted when its size is 0. With size 1 it is refused, as
    // PushesRefuseNullArguments shows.
    ASSERT_EQ(1, KVRL_PARAM_BLD_push_octet_string(bld_, "none", nullptr, 0));
    KVRL_PARAM *arr = KVRL_PARAM_BLD_to_param(bld_);
    ASSERT_NE(nullptr, arr);
    expect_inside(arr);
    text[0] = 'X';  // values were copied at layout time
    // The "oct" entry must still read 1 here, whereas "optr" refers to this very array.
    octets[0] = 0xFF;

    int i = 0;
    EXPECT_EQ(1, KVRL_PARAM_get_int(KVRL_PARAM_find(arr, "int"), &i));
    EXPECT_EQ(-1, i);
    unsigned int ui = 0;
    EXPECT_EQ(1, KVRL_PARAM_get_uint(KVRL_PARAM_find(arr, "uint"), &ui));
    EXPECT_EQ(0xFFFFFFFFu, ui);
    long l = 0;
    EXPECT_EQ(1, KVRL_PARAM_get_long(KVRL_PARAM_find(arr, "long"), &l));
    EXPECT_EQ(std::numeric_limits<long>::min(), l);
    unsigned long ul = 0;
    EXPECT_EQ(1, KVRL_PARAM_get_ulong(KVRL_PARAM_find(arr, "ulong"), &ul));
    EXPECT_EQ(std::numeric_limits<unsigned long>::max(), ul);
    int64_t i64 = 0;
    // The 32-bit entries are read through the 64-bit getter, which has to widen them by their own
    // type: -7 stays -7 and does not become 4294967289.
    EXPECT_EQ(1, KVRL_PARAM_get_int64(KVRL_PARAM_find(arr, "int32"), &i64));
    EXPECT_EQ(-7, i64);
    EXPECT_EQ(1, KVRL_PARAM_get_int64(KVRL_PARAM_find(arr, "uint32"), &i64));
    EXPECT_EQ(7, i64);
    EXPECT_EQ(1, KVRL_PARAM_get_int64(KVRL_PARAM_find(arr, "int64"), &i64));
    EXPECT_EQ(std::numeric_limits<int64_t>::min(), i64);
    uint64_t u64 = 0;
    EXPECT_EQ(1, KVRL_PARAM_get_uint64(KVRL_PARAM_find(arr, "uint64"), &u64));
    EXPECT_EQ(std::numeric_limits<uint64_t>::max(), u64);
    size_t sz = 0;
    EXPECT_EQ(1, KVRL_PARAM_get_size_t(KVRL_PARAM_find(arr, "size"), &sz));
    EXPECT_EQ(std::numeric_limits<size_t>::max(), sz);
    time_t t = 0;
    EXPECT_EQ(1, KVRL_PARAM_get_time_t(KVRL_PARAM_find(arr, "time"), &t));
    EXPECT_EQ(1234567, t);
    double d = 0;
    EXPECT_EQ(1, KVRL_PARAM_get_double(KVRL_PARAM_find(arr, "double"), &d));
    EXPECT_EQ(0.5, d);

    const KVRL_PARAM *pt = KVRL_PARAM_find(arr, "text");
    EXPECT_EQ(3u, pt->data_size);
    // data_size leaves out the NUL, but four bytes are compared, so the terminator must be stored
    // as well.
    EXPECT_EQ(0, std::memcmp("abc", pt->data, 4));  // NUL after the text
    const char *s = nullptr;
    EXPECT_EQ(1, KVRL_PARAM_get_utf8_ptr(KVRL_PARAM_find(arr, "tptr"), &s));
    // Pointer kinds hand back the caller's own address, not a copy. The caller's buffer therefore
    // has to outlive the array.
    EXPECT_EQ(ptr_text, s);
    EXPECT_EQ(7u, KVRL_PARAM_find(arr, "tptr")->data_size);
    const KVRL_PARAM *po = KVRL_PARAM_find(arr, "oct");
    ASSERT_EQ(9u, po->data_size);
    EXPECT_EQ(1, static_cast<const uint8_t *>(po->data)[0]);
    EXPECT_EQ(9, static_cast<const uint8_t *>(po->data)[8]);
    const void *op = nullptr;
    size_t used = 0;
    EXPECT_EQ(1, KVRL_PARAM_get_octet_ptr(KVRL_PARAM_find(arr, "optr"), &op, &used));
    EXPECT_EQ(octets, op);
    EXPECT_EQ(4u, used);
    EXPECT_EQ(0u, KVRL_PARAM_find(arr, "none")->data_size);
    // A freshly built entry counts as not set, and the getters above must not have changed that.
    for (const KVRL_PARAM *p = arr; p->key != nullptr; ++p) {
        EXPECT_EQ(0, KVRL_PARAM_was_set(p)) << p->key;
    }
    EXPECT_TRUE(drain_errors().empty());
    KVRL_PARAM_wipe_release(arr);
}

// Pins the exact offsets: values follow in push order, each rounded up to whole 8-byte blocks.
TEST_F(ParamBuildTest, ValueBlocksFollowTheEntries) {
    // The text abc with length 0 takes one block (3 bytes and the NUL); a
    // 9-byte octet string two.
    ASSERT_EQ(1, KVRL_PARAM_BLD_push_utf8_string(bld_, "t", "abc", 0));
    ASSERT_EQ(1, KVRL_PARAM_BLD_push_octet_string(bld_, "o", "123456789", 9));
    ASSERT_EQ(1, KVRL_PARAM_BLD_push_int(bld_, "i", 1));
    KVRL_PARAM *arr = KVRL_PARAM_BLD_to_param(bld_);
    ASSERT_NE(nullptr, arr);
    // Three pushed entries plus the end entry make four. The sum is rounded up so that the first
    // value starts on an 8-byte boundary.
    const size_t entry_area = (4 * sizeof(KVRL_PARAM) + 7) / 8 * 8;
    auto *base = reinterpret_cast<unsigned char *>(arr);
    EXPECT_EQ(base + entry_area, arr[0].data);
    EXPECT_EQ(base + entry_area + 8, arr[1].data);
    // The text takes 8 bytes and the 9 octets take 16, so the int starts at 8 + 16 = 24. Its own
    // block brings the total to 32.
    EXPECT_EQ(base + entry_area + 24, arr[2].data);
    EXPECT_EQ(entry_area + 32, arr[3].return_size);
    KVRL_PARAM_release(arr);
}

// Each refusal must queue exactly one error. The list is drained after each call, so the next
// comparison starts empty.
TEST_F(ParamBuildTest, PushesRefuseNullArguments) {
    const std::vector<uint32_t> null_error = {ERR_PACK(ERR_LIB_CRYPTO, ERR_R_PASSED_NULL_PARAMETER)};
    EXPECT_EQ(0, KVRL_PARAM_BLD_push_int(nullptr, "k", 1));
    EXPECT_EQ(null_error, drain_errors());
    EXPECT_EQ(0, KVRL_PARAM_BLD_push_double(bld_, nullptr, 1));
    EXPECT_EQ(null_error, drain_errors());
    EXPECT_EQ(0, KVRL_PARAM_BLD_push_utf8_string(bld_, "k", nullptr, 0));
    EXPECT_EQ(null_error, drain_errors());
    // A length does not make up for a missing pointer: null is refused with 0 in the call above
    // and with 3 here.
    EXPECT_EQ(0, KVRL_PARAM_BLD_push_utf8_ptr(bld_, "k", nullptr, 3));
    EXPECT_EQ(null_error, drain_errors());
    EXPECT_EQ(0, KVRL_PARAM_BLD_push_octet_string(bld_, "k", nullptr, 1));
    EXPECT_EQ(null_error, drain_errors());
    EXPECT_EQ(0, KVRL_PARAM_BLD_push_octet_ptr(bld_, "k", nullptr, 1));
    EXPECT_EQ(null_error, drain_errors());
    EXPECT_EQ(nullptr, KVRL_PARAM_BLD_to_param(nullptr));
    EXPECT_EQ(null_error, drain_errors());
    // The failed pushes left nothing behind.
    KVRL_PARAM *arr = KVRL_PARAM_BLD_to_param(bld_);
    ASSERT_NE(nullptr, arr);
    EXPECT_EQ(nullptr, arr[0].key);
    KVRL_PARAM_release(arr);
    // Must do nothing and not crash. TearDown depends on this when SetUp could not create a
    // builder.
    KVRL_PARAM_BLD_release(nullptr);
}

// A size an entry's 32-bit data_size cannot hold (or, for a number, that
// the conversion cannot take) is refused at push time, so that the layout
// never reserves less room than the entry claims.
TEST_F(ParamBuildTest, SizesBeyondAnEntryAreRefused) {
    using params_test::Bn;
    Bn five("5");
    char text[] = "t";
    const std::vector<uint32_t> invalid = {ERR_PACK(ERR_LIB_CRYPTO, ERR_R_PASSED_INVALID_ARGUMENT)};
    // With a 64-bit size_t this is 2^32, whose low 32 bits are zero, so plain truncation would
    // record an empty value. A 32-bit size_t cannot hold 2^32, so a value 8 short of wrapping to 0
    // is used instead.
    const size_t too_long = sizeof(size_t) > 4 ? size_t(0x100000000ull) : size_t(0xFFFFFFF8u);
    // The buffer behind text is two bytes long, so the refusal has to come from the length alone,
    // before anything is read.
    EXPECT_EQ(0, KVRL_PARAM_BLD_push_octet_ptr(bld_, "optr", text, too_long));
    EXPECT_EQ(invalid, drain_errors());
    EXPECT_EQ(0, KVRL_PARAM_BLD_push_utf8_ptr(bld_, "tptr", text, too_long));
    EXPECT_EQ(invalid, drain_errors());
    // 0x80000000 would fit a 32-bit data_size but is one more than a 32-bit int can hold.
    EXPECT_EQ(0, KVRL_PARAM_BLD_push_BN_pad(bld_, "bn", five.p, size_t(0x80000000u)));
    EXPECT_EQ(invalid, drain_errors());
    KVRL_PARAM *arr = KVRL_PARAM_BLD_to_param(bld_);
    ASSERT_NE(nullptr, arr);
    EXPECT_EQ(nullptr, arr[0].key);
    // The size equals that of an empty builder, so the refused pushes reserved no room either.
    EXPECT_EQ((sizeof(KVRL_PARAM) + 7) / 8 * 8, arr[0].return_size);
    KVRL_PARAM_release(arr);
}

// Laying out empties the builder, so it can be reused at once: the second array holds "second" but
// not "first".
TEST_F(ParamBuildTest, SuccessiveLayoutsAreIndependent) {
    ASSERT_EQ(1, KVRL_PARAM_BLD_push_int(bld_, "first", 1));
    KVRL_PARAM *a = KVRL_PARAM_BLD_to_param(bld_);
    ASSERT_NE(nullptr, a);
    ASSERT_EQ(1, KVRL_PARAM_BLD_push_int(bld_, "second", 2));
    KVRL_PARAM *b = KVRL_PARAM_BLD_to_param(bld_);
    ASSERT_NE(nullptr, b);
    EXPECT_NE(nullptr, KVRL_PARAM_find(a, "first"));
    EXPECT_EQ(nullptr, KVRL_PARAM_find(a, "second"));
    EXPECT_EQ(nullptr, KVRL_PARAM_find(b, "first"));
    int v = 0;
    // Writing into the first array must not reach the second, since each has its own block and is
    // released on its own.
    ASSERT_EQ(1, KVRL_PARAM_set_int(KVRL_PARAM_find(a, "first"), 10));
    ASSERT_EQ(1, KVRL_PARAM_get_int(KVRL_PARAM_find(b, "second"), &v));
    EXPECT_EQ(2, v);
    KVRL_PARAM_release(a);
    KVRL_PARAM_release(b);
}

// The same helper calls have two targets: with a null builder they write into the matching
// template entry, and with a builder they push a new entry.
TEST_F(ParamBuildTest, SetOrPushWritesTheTemplateWithoutABuilder) {
    int i = 0;
    long l = 0;
    char text[8] = {};
    uint8_t oct[4] = {};
    KVRL_PARAM tmpl[] = {KVRL_PARAM_make_int("i", &i), KVRL_PARAM_make_long("l", &l),
                         KVRL_PARAM_make_utf8_string("t", text, sizeof text),
                         KVRL_PARAM_make_octet_string("o", oct, sizeof oct), KVRL_PARAM_make_end()};
    EXPECT_EQ(1, kvrl_param_build_set_int(nullptr, tmpl, "i", 5));
    EXPECT_EQ(1, kvrl_param_build_set_long(nullptr, tmpl, "l", -6));
    EXPECT_EQ(1, kvrl_param_build_set_utf8_string(nullptr, tmpl, "t", "hi"));
    EXPECT_EQ(1, kvrl_param_build_set_octet_string(nullptr, tmpl, "o",
                                                   reinterpret_cast<const unsigned char *>("\x01\x02"), 2));
    EXPECT_EQ(5, i);
    EXPECT_EQ(-6, l);
    EXPECT_STREQ("hi", text);
    // Index 3 is "o". return_size reports the 2 bytes written, not the 4 the buffer can hold.
    EXPECT_EQ(2u, tmpl[3].return_size);
    // A key the template lacks: success, nothing changed.
    EXPECT_EQ(1, kvrl_param_build_set_int(nullptr, tmpl, "absent", 9));
    EXPECT_EQ(5, i);
    // A setter failure passes through.
    EXPECT_EQ(
        0, kvrl_param_build_set_octet_string(nullptr, tmpl, "o", reinterpret_cast<const unsigned char *>("12345"), 5));
    EXPECT_EQ(crypto_error(CRYPTO_R_TOO_SMALL_BUFFER), drain_errors());

    // With a builder the same calls push.
    EXPECT_EQ(1, kvrl_param_build_set_int(bld_, tmpl, "i", 7));
    EXPECT_EQ(1, kvrl_param_build_set_utf8_string(bld_, tmpl, "t", "there"));
    // The template's variable still holds 5, so pushing leaves the template alone even though the
    // key matches.
    EXPECT_EQ(5, i);
    KVRL_PARAM *arr = KVRL_PARAM_BLD_to_param(bld_);
    ASSERT_NE(nullptr, arr);
    int got = 0;
    EXPECT_EQ(1, KVRL_PARAM_get_int(KVRL_PARAM_find(arr, "i"), &got));
    EXPECT_EQ(7, got);
    EXPECT_EQ(5u, KVRL_PARAM_find(arr, "t")->data_size);
    KVRL_PARAM_release(arr);
}

TEST_F(ParamBuildTest, BigNumberPushes) {
    using params_test::Bn;
    // The strings are hexadecimal: "100" is 256, the smallest value that needs two bytes.
    Bn zero("0"), minus_one("-1"), five("5"), n256("100");
    Bn secret;
    // The helper's ordinary number is swapped for one from BN_secure_new, because the secure flag
    // on the number decides which block its value goes to.
    BN_free(secret.p);
    secret.p = BN_secure_new();
    // BN_hex2bn fills the number already in place, which keeps the flag. It returns 0 on failure,
    // which the conditional turns into null for the assertion. The 15 digits need 8 bytes.
    ASSERT_NE(nullptr, BN_hex2bn(&secret.p, "123456789ABCDEF") ? secret.p : nullptr);
    ASSERT_EQ(1, KVRL_PARAM_BLD_push_BN(bld_, "zero", zero.p));
    ASSERT_EQ(1, KVRL_PARAM_BLD_push_BN(bld_, "minus", minus_one.p));
    ASSERT_EQ(1, KVRL_PARAM_BLD_push_BN(bld_, "null", nullptr));
    ASSERT_EQ(1, KVRL_PARAM_BLD_push_BN_pad(bld_, "pad", five.p, 32));
    ASSERT_EQ(1, KVRL_PARAM_BLD_push_BN_pad(bld_, "nullpad", nullptr, 3));
    ASSERT_EQ(1, KVRL_PARAM_BLD_push_BN(bld_, "secret", secret.p));
    // A pad size too small for the value is an error, not a truncation: 256 cannot fit in 0 bytes.
    EXPECT_EQ(0, KVRL_PARAM_BLD_push_BN_pad(bld_, "small", n256.p, 0));
    EXPECT_EQ(crypto_error(CRYPTO_R_TOO_SMALL_BUFFER), drain_errors());
    KVRL_PARAM *arr = KVRL_PARAM_BLD_to_param(bld_);
    ASSERT_NE(nullptr, arr);
    // The expected bytes are written big-endian in hex. Zero still takes one byte, a null number
    // takes none unless padded, and -1 takes two bytes as a signed value.
    const struct {
        const char *key;
        uint32_t type;
        const char *be;
    } want[] = {
        {"zero", KVRL_PARAM_UNSIGNED_INTEGER, "00"},
        {"minus", KVRL_PARAM_SIGNED_INTEGER, "ffff"},
        {"null", KVRL_PARAM_UNSIGNED_INTEGER, ""},
        {"pad", KVRL_PARAM_UNSIGNED_INTEGER, ""},  // checked against pad below
        {"nullpad", KVRL_PARAM_UNSIGNED_INTEGER, "000000"},
        {"secret", KVRL_PARAM_UNSIGNED_INTEGER, "0123456789abcdef"},
    };
    // Five padded to 32 bytes is 31 zero bytes, or 62 digits, followed by 05.
    const std::string pad = std::string(62, '0') + "05";
    for (const auto &w : want) {
        SCOPED_TRACE(w.key);
        const KVRL_PARAM *p = KVRL_PARAM_find(arr, w.key);
        ASSERT_NE(nullptr, p);
        EXPECT_EQ(w.type, p->data_type);
        EXPECT_EQ(std::string(w.key) == "pad" ? pad : std::string(w.be),
                  params_test::be_from_native(p->data, p->data_size));
    }
    EXPECT_EQ(nullptr, KVRL_PARAM_find(arr, "small"));
    // The flagged number lies in the secure block that the end entry names.
    const KVRL_PARAM *end = arr + 6;
    ASSERT_EQ(uint32_t(KVRL_PARAM_BLOCK_END), end->data_type);
    EXPECT_EQ(8u, end->data_size);
    // The secret is the one secure value, so it starts that block and its 8 bytes are the block's
    // whole size.
    EXPECT_EQ(end->data, KVRL_PARAM_find(arr, "secret")->data);
    KVRL_PARAM_wipe_release(arr);
}

TEST_F(ParamBuildTest, SetOrPushBigNumbers) {
    using params_test::Bn;
    Bn n("1234");
    uint8_t wide[8];
    // A filler other than zero lets the zero padding bytes be told apart from bytes that were
    // never written.
    std::memset(wide, 0xEE, sizeof wide);
    KVRL_PARAM tmpl[] = {KVRL_PARAM_make_BN("n", wide, sizeof wide),
                         {"q", KVRL_PARAM_UNSIGNED_INTEGER, nullptr, 0, 0},
                         KVRL_PARAM_make_end()};
    ASSERT_EQ(1, kvrl_param_build_set_bn_pad(nullptr, tmpl, "n", n.p, 4));
    EXPECT_EQ(4u, tmpl[0].data_size);  // narrowed to the padded size
    EXPECT_EQ("00001234", params_test::be_from_native(wide, 4));
    // The "q" entry has no buffer, so the call succeeds as a size query and reports the 6 bytes
    // the padded number needs.
    ASSERT_EQ(1, kvrl_param_build_set_bn_pad(nullptr, tmpl, "q", n.p, 6));
    EXPECT_EQ(6u, tmpl[1].return_size);
    // The first call narrowed "n" to 4 bytes, so 5 is now too many although wide has room for 8.
    // The order of these calls matters.
    EXPECT_EQ(0, kvrl_param_build_set_bn_pad(nullptr, tmpl, "n", n.p, 5));
    EXPECT_EQ(crypto_error(CRYPTO_R_TOO_SMALL_BUFFER), drain_errors());
    EXPECT_EQ(1, kvrl_param_build_set_bn(nullptr, tmpl, "absent", n.p));
    ASSERT_EQ(1, kvrl_param_build_set_bn(nullptr, tmpl, "n", n.p));
    // The number itself needs 2 bytes, but without a pad size the setter fills the entry's current
    // size, still 4.
    EXPECT_EQ(4u, tmpl[0].return_size);
    ASSERT_EQ(1, kvrl_param_build_set_bn(bld_, tmpl, "n", n.p));
    KVRL_PARAM *arr = KVRL_PARAM_BLD_to_param(bld_);
    ASSERT_NE(nullptr, arr);
    // A pushed number without padding takes its minimal length: two bytes, whatever the size of
    // the template entry.
    EXPECT_EQ("1234", params_test::be_from_native(arr[0].data, arr[0].data_size));
    KVRL_PARAM_release(arr);
}

}  // namespace
