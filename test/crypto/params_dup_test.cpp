// Parameter copies, merging, entries made from text and printing.
#include "test/crypto/params_support.h"
#include "test/support/bio_sink.h"
#include "test/support/opener.h"

#include <kovrel/bio.h>
#include <kovrel/params.h>

#include "internal/params.h"

#include <bit>
#include <cstring>
#include <string>
#include <vector>

namespace {

using params_test::crypto_error;
using params_test::drain_errors;

class ParamDupTest : public kvrl_test::OpenerTest {
  protected:
    // The tests compare complete lists of drained errors, so an error left in the queue by an
    // earlier test would make them fail.
    void SetUp() override { ERR_clear_all(); }
};

TEST_F(ParamDupTest, DuplicateIsOneSelfContainedBlock) {
    char text[] = "abc";
    int32_t num = -42;
    KVRL_PARAM src[] = {KVRL_PARAM_make_utf8_string("t", text, 3), KVRL_PARAM_make_int32("i", &num),
                        KVRL_PARAM_make_end()};
    // One entry gets a real return size while the other stays at KVRL_PARAM_UNSET, so the checks
    // below show that the copy carries over either state.
    src[1].return_size = 4;
    KVRL_PARAM *dup = KVRL_PARAM_dup(src);
    ASSERT_NE(nullptr, dup);
    // Three entries rounded up to 8-byte blocks, then one block for the
    // text (3 + 1 bytes) and one for the integer: 80 bytes on the target.
    const size_t entry_area = (3 * sizeof(KVRL_PARAM) + 7) / 8 * 8;
    // The end entry of a duplicate holds the size of the whole block in return_size. With 4-byte
    // pointers the 80 bytes are 64 for the entries and 16 for the two values.
    EXPECT_EQ(entry_area + 16, dup[2].return_size);
    if (sizeof(void *) == 4) {
        EXPECT_EQ(80u, dup[2].return_size);
    }
    // This end marker sets a duplicate apart from a merged array, whose end entry has type 0 (see
    // the merge test).
    EXPECT_EQ(uint32_t(KVRL_PARAM_BLOCK_END), dup[2].data_type);
    EXPECT_EQ(nullptr, dup[2].data);
    EXPECT_EQ(0u, dup[2].data_size);
    auto *base = reinterpret_cast<unsigned char *>(dup);
    // Values follow the entries in entry order, each from an 8-byte boundary: the text takes 4
    // bytes, so the integer starts 8 bytes after it and not 4.
    EXPECT_EQ(base + entry_area, dup[0].data);
    EXPECT_EQ(base + entry_area + 8, dup[1].data);
    // Keys are shared, values copied, sizes and markers kept.
    EXPECT_EQ(src[0].key, dup[0].key);
    // Four bytes are compared although data_size is 3: the terminating NUL has to be copied too.
    EXPECT_EQ(0, std::memcmp("abc", dup[0].data, 4));
    EXPECT_EQ(KVRL_PARAM_UNSET, dup[0].return_size);
    EXPECT_EQ(4u, dup[1].return_size);
    // Changing the source after the copy shows that the duplicate reads its own storage: it must
    // still give -42.
    num = 1;
    int32_t v = 0;
    ASSERT_EQ(1, KVRL_PARAM_get_int32(&dup[1], &v));
    EXPECT_EQ(-42, v);
    KVRL_PARAM_wipe_release(dup);
}

// A pointer entry is copied one level deep. The duplicate has its own slot for the pointer, but
// the slot holds the same address, so the string must outlive the duplicate.
TEST_F(ParamDupTest, DuplicateCopiesPointersNotWhatTheyPointTo) {
    const char *text = "elsewhere";
    KVRL_PARAM src[] = {KVRL_PARAM_make_utf8_ptr("p", const_cast<char **>(&text), 9),
                        {"size-query", KVRL_PARAM_OCTETS, nullptr, 5, KVRL_PARAM_UNSET},
                        KVRL_PARAM_make_end()};
    KVRL_PARAM *dup = KVRL_PARAM_dup(src);
    ASSERT_NE(nullptr, dup);
    const char *got = nullptr;
    ASSERT_EQ(1, KVRL_PARAM_get_utf8_ptr(&dup[0], &got));
    EXPECT_EQ(text, got);
    EXPECT_NE(src[0].data, dup[0].data);
    // An entry without data gets zeroed room of its own.
    ASSERT_NE(nullptr, dup[1].data);
    EXPECT_EQ(0, std::memcmp("\0\0\0\0\0", dup[1].data, 5));
    KVRL_PARAM_release(dup);
    // A null source gives a null result and raises an error, whereas both release functions take
    // null and simply return.
    EXPECT_EQ(nullptr, KVRL_PARAM_dup(nullptr));
    EXPECT_EQ(std::vector<uint32_t>{ERR_PACK(ERR_LIB_CRYPTO, ERR_R_PASSED_NULL_PARAMETER)}, drain_errors());
    KVRL_PARAM_release(nullptr);
    KVRL_PARAM_wipe_release(nullptr);
}

// Collects the keys up to the entry with a null key, so the array must have its end entry. The
// keys are copied into strings, and the result stays valid after the array is released.
std::vector<std::string> keys_of(const KVRL_PARAM *p) {
    std::vector<std::string> k;
    for (; p->key != nullptr; ++p) {
        k.push_back(p->key);
    }
    return k;
}

// "A" and "a" count as one key. From b=1, A=2 and a=3, c=4 the merge gives a=3, b=1, c=4: the
// entry of the second array wins together with its spelling of the key.
TEST_F(ParamDupTest, MergeSortsWithoutCaseAndPrefersTheSecondArray) {
    int v[4] = {1, 2, 3, 4};
    KVRL_PARAM first[] = {KVRL_PARAM_make_int("b", &v[0]), KVRL_PARAM_make_int("A", &v[1]), KVRL_PARAM_make_end()};
    KVRL_PARAM second[] = {KVRL_PARAM_make_int("a", &v[2]), KVRL_PARAM_make_int("c", &v[3]), KVRL_PARAM_make_end()};
    KVRL_PARAM *m = KVRL_PARAM_merge(first, second);
    ASSERT_NE(nullptr, m);
    EXPECT_EQ((std::vector<std::string>{"a", "b", "c"}), keys_of(m));
    // Addresses are compared, not numbers: unlike a duplicate, a merged array points at the
    // caller's values, which must therefore live as long as it does.
    EXPECT_EQ(&v[2], m[0].data);  // a from the second array
    EXPECT_EQ(&v[0], m[1].data);
    // A merged array ends with a plain end entry and is freed by release.
    EXPECT_EQ(0u, m[3].data_type);
    KVRL_PARAM_wipe_release(m);

    // A null array stands for an empty one as long as the other has entries, and the result is
    // still sorted: b, A comes out as A, b.
    m = KVRL_PARAM_merge(nullptr, first);
    ASSERT_NE(nullptr, m);
    EXPECT_EQ((std::vector<std::string>{"A", "b"}), keys_of(m));
    KVRL_PARAM_release(m);
}

// Two outcomes are told apart: if at least one array is given but neither has an entry, there is
// nothing to merge; if both are null, the error is that of a null argument.
TEST_F(ParamDupTest, MergeRefusesNothingToMerge) {
    KVRL_PARAM empty[] = {KVRL_PARAM_make_end()};
    EXPECT_EQ(nullptr, KVRL_PARAM_merge(empty, empty));
    EXPECT_EQ(crypto_error(CRYPTO_R_NO_PARAMS_TO_MERGE), drain_errors());
    EXPECT_EQ(nullptr, KVRL_PARAM_merge(nullptr, empty));
    EXPECT_EQ(crypto_error(CRYPTO_R_NO_PARAMS_TO_MERGE), drain_errors());
    EXPECT_EQ(nullptr, KVRL_PARAM_merge(nullptr, nullptr));
    EXPECT_EQ(std::vector<uint32_t>{ERR_PACK(ERR_LIB_CRYPTO, ERR_R_PASSED_NULL_PARAMETER)}, drain_errors());
}

// Arrays longer than 128 entries merge whole: no entry is dropped.
TEST_F(ParamDupTest, MergeKeepsEveryEntryOfLongArrays) {
    const size_t n1 = 200, n2 = 150;
    std::vector<std::string> names1, names2;
    for (size_t i = 0; i < n1; ++i) {
        // Starting at 1000 keeps every number at four digits, so the text order of the keys is
        // also their numeric order and the expected list can be built by counting up.
        names1.push_back("k" + std::to_string(1000 + 2 * i));  // even numbers
    }
    for (size_t i = 0; i < n2; ++i) {
        names2.push_back("k" + std::to_string(1000 + 3 * i));  // multiples of three
    }
    // The entries share one value because this test looks at keys alone.
    int dummy = 0;
    std::vector<KVRL_PARAM> a, b;
    for (auto it = names1.rbegin(); it != names1.rend(); ++it) {  // unsorted input
        // The entry keeps a pointer into the string, so both name lists are filled before this
        // point and must not change while the arrays or the merged result are in use.
        a.push_back(KVRL_PARAM_make_int(it->c_str(), &dummy));
    }
    for (const auto &n : names2) {
        b.push_back(KVRL_PARAM_make_int(n.c_str(), &dummy));
    }
    a.push_back(KVRL_PARAM_make_end());
    b.push_back(KVRL_PARAM_make_end());
    KVRL_PARAM *m = KVRL_PARAM_merge(a.data(), b.data());
    ASSERT_NE(nullptr, m);
    std::vector<std::string> want;
    for (int v = 1000; v < 1500; ++v) {
        // The index bound ends each series where its list ends: 1398 has index 199 and is in, 1400
        // would have index 200 and is out. The second list ends at 1447. With 67 common keys, 200
        // + 150 entries merge into 283.
        const bool in1 = (v - 1000) % 2 == 0 && size_t(v - 1000) / 2 < n1;
        const bool in2 = (v - 1000) % 3 == 0 && size_t(v - 1000) / 3 < n2;
        if (in1 || in2) {
            want.push_back("k" + std::to_string(v));  // a common key once
        }
    }
    EXPECT_EQ(want, keys_of(m));
    KVRL_PARAM_release(m);
}

// Entries made from text against a definition array.
TEST_F(ParamDupTest, FromTextTextAndOctets) {
    // The definitions serve as descriptions, with null data: the key to match, the type, and a
    // size where one is wanted.
    KVRL_PARAM defs[] = {{"key", KVRL_PARAM_OCTETS, nullptr, 0, 0},
                         {"name", KVRL_PARAM_UTF8_TEXT, nullptr, 0, 0},
                         {"d", KVRL_PARAM_DOUBLE, nullptr, 8, 0},
                         KVRL_PARAM_make_end()};
    // A "hex" prefix on the key selects hex decoding of the value: "hexkey" finds "key" and turns
    // 0a0b into two bytes, but the prefix is refused for a text key. Without it value_n characters
    // are taken as they are, so "raw bytes" with 3 gives 72 61 77. The found flag reports the key
    // alone: it is 1 for a known key with a refused value, and 0, with no error raised, for an
    // unknown key.
    const struct {
        const char *key;
        const char *value;
        size_t value_n;
        int ok;
        int found;
        const char *out_key;
        const char *hex;  // the bytes of the new buffer (data_size of them)
        int reason;       // 0: none raised
    } cases[] = {
        {"hexkey", "0a0b", 4, 1, 1, "key", "0a0b", 0},
        {"hexkey", "0a:0b", 5, 0, 1, nullptr, nullptr, CRYPTO_R_ODD_NUMBER_OF_DIGITS},
        {"hexkey", "0a0", 3, 0, 1, nullptr, nullptr, CRYPTO_R_ODD_NUMBER_OF_DIGITS},
        {"hexkey", "zz", 2, 0, 1, nullptr, nullptr, CRYPTO_R_ILLEGAL_HEX_DIGIT},
        {"key", "raw bytes", 3, 1, 1, "key", "726177", 0},
        {"name", "abc", 3, 1, 1, "name", "616263", 0},
        {"hexname", "abc", 3, 0, 1, nullptr, nullptr, ERR_R_PASSED_INVALID_ARGUMENT},
        {"Key", "00", 2, 0, 0, nullptr, nullptr, 0},  // keys are case-sensitive
        {"d", "1.5", 3, 1, 1, "d", "", 0},            // other types: no value
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.key) + "=" + c.value);
        // The marker key shows whether a failed call left the output entry alone.
        KVRL_PARAM out = {"untouched", 0, nullptr, 0, 0};
        int found = -1;
        EXPECT_EQ(c.ok, KVRL_PARAM_from_text(&out, defs, c.key, c.value, c.value_n, &found));
        EXPECT_EQ(c.found, found);
        const std::vector<uint32_t> errs = drain_errors();
        if (c.reason == 0) {
            EXPECT_TRUE(errs.empty());
        } else {
            ASSERT_FALSE(errs.empty());
            // The last error is the one that must match; others may have been raised before it.
            EXPECT_EQ(ERR_PACK(ERR_LIB_CRYPTO, c.reason), errs.back());
        }
        if (!c.ok) {
            EXPECT_STREQ("untouched", out.key);
            continue;
        }
        EXPECT_STREQ(c.out_key, out.key);
        EXPECT_EQ(KVRL_PARAM_UNSET, out.return_size);
        EXPECT_EQ(c.hex, kvrl_test::to_hex(static_cast<const uint8_t *>(out.data), out.data_size));
        if (out.data_type == KVRL_PARAM_UTF8_TEXT) {
            // The terminator lies just past data_size: "abc" has size 3 and its NUL at index 3.
            EXPECT_EQ('\0', static_cast<const char *>(out.data)[out.data_size]);  // NUL-terminated
        }
        // After a successful call the new buffer belongs to the caller; a failed call leaves
        // nothing to free.
        CRYPTO_mem_release(out.data, __FILE__, __LINE__);
    }
    KVRL_PARAM out;
    // A null output or a null definition array returns 0 without raising an error, unlike the null
    // arguments of dup, merge and print.
    EXPECT_EQ(0, KVRL_PARAM_from_text(nullptr, defs, "key", "x", 1, nullptr));
    EXPECT_EQ(0, KVRL_PARAM_from_text(&out, nullptr, "key", "x", 1, nullptr));
    EXPECT_TRUE(drain_errors().empty());
}

// Integers from text: decimal, 0x-hexadecimal or hex mode, signed ones in
// two's complement of the smallest width that keeps the sign.
TEST_F(ParamDupTest, FromTextIntegers) {
    // Size 0 lets the value choose its width; a size of 1 or 4 fixes the width, so shorter values
    // are extended to it and longer ones refused.
    KVRL_PARAM defs[] = {{"s", KVRL_PARAM_SIGNED_INTEGER, nullptr, 0, 0},
                         {"u", KVRL_PARAM_UNSIGNED_INTEGER, nullptr, 0, 0},
                         {"u1", KVRL_PARAM_UNSIGNED_INTEGER, nullptr, 1, 0},
                         {"s4", KVRL_PARAM_SIGNED_INTEGER, nullptr, 4, 0},
                         KVRL_PARAM_make_end()};
    // The sign bit decides the width: 128 needs 0080 because 80 alone reads as -128, and -129
    // needs ff7f. Unsigned values have no sign to keep, so 255 is ff and 0 has no bytes at all.
    // For "s4", -2 is extended with ff bytes, while 2147483648 is refused because 80000000 would
    // read as negative.
    const struct {
        const char *key;
        const char *value;
        const char *be_hex;  // the value big-endian; null: refused
        int reason;
    } cases[] = {
        {"s", "-1", "ff", 0},
        {"s", "0", "00", 0},
        {"s", "127", "7f", 0},
        {"s", "128", "0080", 0},
        {"s", "-128", "80", 0},
        {"s", "-129", "ff7f", 0},
        {"s", "0x10", "10", 0},
        {"hexs", "ff", "00ff", 0},
        {"hexs", "-ff", "ff01", 0},
        {"u", "255", "ff", 0},
        {"u", "0", "", 0},
        {"u", "-5", nullptr, CRYPTO_R_INVALID_NEGATIVE_VALUE},
        {"u1", "300", nullptr, CRYPTO_R_TOO_SMALL_BUFFER},
        {"u1", "255", "ff", 0},
        {"s4", "12", "0000000c", 0},
        {"s4", "-2", "fffffffe", 0},
        {"s4", "2147483648", nullptr, CRYPTO_R_TOO_SMALL_BUFFER},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.key) + "=" + c.value);
        KVRL_PARAM out = {};
        const int ok = KVRL_PARAM_from_text(&out, defs, c.key, c.value, std::strlen(c.value), nullptr);
        const std::vector<uint32_t> errs = drain_errors();
        if (c.be_hex == nullptr) {
            EXPECT_EQ(0, ok);
            EXPECT_EQ(crypto_error(c.reason), errs);
            continue;
        }
        ASSERT_EQ(1, ok);
        EXPECT_TRUE(errs.empty());
        // The buffer is in the machine's byte order; turning it big-endian first lets one table
        // serve either order.
        EXPECT_EQ(c.be_hex, params_test::be_from_native(out.data, out.data_size));
        CRYPTO_mem_release(out.data, __FILE__, __LINE__);
    }
}

TEST_F(ParamDupTest, PrintWideIntegersAsHexadecimal) {
    uint8_t wide[16] = {};
    // Both bytes are placed by significance, giving 0x01000000000000AB on either byte order. The
    // upper eight bytes stay zero, and the output drops them along with the leading zero digit of
    // 01.
    wide[std::endian::native == std::endian::big ? 15 : 0] = 0xAB;  // the least significant byte
    wide[std::endian::native == std::endian::big ? 8 : 7] = 0x01;
    KVRL_PARAM w[] = {{"w", KVRL_PARAM_UNSIGNED_INTEGER, wide, 16, KVRL_PARAM_UNSET}, KVRL_PARAM_make_end()};
    BIO *mem = BIO_new(BIO_s_mem());
    ASSERT_EQ(1, KVRL_PARAM_print(w, mem, 1));
    EXPECT_EQ("w: 1000000000000AB", kvrl_test::mem_text(mem));  // no line end after the number
    BIO_free(mem);

    uint8_t minus_one[16];
    // Sixteen FF bytes are -1 in two's complement whatever the byte order, and a signed entry must
    // print them as -1, not as a row of F digits.
    std::memset(minus_one, 0xFF, sizeof minus_one);
    uint8_t long_value[40];
    std::memset(long_value, 0x5A, sizeof long_value);  // 80 digits: more than one chunk
    KVRL_PARAM more[] = {{"m", KVRL_PARAM_SIGNED_INTEGER, minus_one, 16, KVRL_PARAM_UNSET},
                         {"l", KVRL_PARAM_UNSIGNED_INTEGER, long_value, 40, KVRL_PARAM_UNSET},
                         KVRL_PARAM_make_end()};
    mem = BIO_new(BIO_s_mem());
    ASSERT_EQ(1, KVRL_PARAM_print(more, mem, 1));
    std::string digits;
    for (int i = 0; i < 40; ++i) {
        digits += "5A";
    }
    // Wide numbers end without a newline, so the second key follows directly after "-1".
    EXPECT_EQ("m: -1l: " + digits, kvrl_test::mem_text(mem));
    BIO_free(mem);
}

// One row of a hex dump of up to 16 bytes: offset, the bytes in hex (a
// dash after the eighth), then the printable characters.
std::string dump_row(const std::string &bytes) {
    static const char d[] = "0123456789abcdef";
    std::string row = "0000 - ";
    for (size_t j = 0; j < 16; ++j) {
        if (j < bytes.size()) {
            // The unsigned cast keeps the table index in range: 0xFF gives 15 and 15, where a
            // signed char would shift to a negative index.
            const auto b = static_cast<unsigned char>(bytes[j]);
            row += d[b >> 4];
            row += d[b & 15];
            // The dash takes the place of the space, so each byte fills three columns; a missing
            // byte is padded with three spaces to keep the text column in line.
            row += j == 7 ? '-' : ' ';
        } else {
            row += "   ";
        }
    }
    row += "  ";
    for (char c : bytes) {
        // Bytes from 0x80 up become dots whether char is signed or not: they are either negative
        // or above 0x7E.
        row += c >= 0x20 && c <= 0x7E ? c : '.';
    }
    return row + "\n";
}

// The value forms the table above leaves out: a 2-byte integer, a text
// pointer, a double of the wrong width, and a zero wider than 64 bits.
TEST_F(ParamDupTest, PrintWritesKeysAndValues) {
    double d = 1.5;
    const char *ptr = "pp";
    uint8_t wide[16] = {};
    int16_t two = -2;  // a native 2-byte integer
    KVRL_PARAM arr[] = {{"s2", KVRL_PARAM_SIGNED_INTEGER, &two, 2, KVRL_PARAM_UNSET},
                        KVRL_PARAM_make_utf8_ptr("p", const_cast<char **>(&ptr), 2),
                        {"d4", KVRL_PARAM_DOUBLE, &d, 4, KVRL_PARAM_UNSET},
                        {"w", KVRL_PARAM_UNSIGNED_INTEGER, wide, 16, KVRL_PARAM_UNSET},
                        KVRL_PARAM_make_end()};
    BIO *mem = BIO_new(BIO_s_mem());
    // A value that cannot be read is reported in the text and does not fail the call: the double
    // given as 4 bytes prints a message, and the entry after it is still written.
    ASSERT_EQ(1, KVRL_PARAM_print(arr, mem, 1));
    EXPECT_EQ("s2: -2\np: " + dump_row("pp") + "d4: error getting value\nw: 0", kvrl_test::mem_text(mem));
    BIO_free(mem);
    // Whatever the unreadable double left in the error queue is dropped without being checked.
    drain_errors();
}

TEST_F(ParamDupTest, PrintToABio) {
    int32_t i = -5;
    uint64_t u = 18446744073709551615ull;
    double d = 1.5;
    char text[] = "hi";
    unsigned char raw[] = {0x01, 0xFF, 'z'};
    // The pointer entry takes the address of this variable, so printing has to follow it once to
    // reach the three bytes.
    void *octets = raw;
    uint8_t wide[16] = {};
    wide[std::endian::native == std::endian::big ? 15 : 0] = 0xAB;
    KVRL_PARAM arr[] = {KVRL_PARAM_make_int32("i", &i),
                        KVRL_PARAM_make_uint64("u", &u),
                        KVRL_PARAM_make_double("d", &d),
                        KVRL_PARAM_make_utf8_string("t", text, 0),
                        KVRL_PARAM_make_octet_ptr("p", &octets, 3),
                        {"w", KVRL_PARAM_UNSIGNED_INTEGER, wide, 16, KVRL_PARAM_UNSET},
                        {"odd", 99, nullptr, 3, KVRL_PARAM_UNSET},
                        KVRL_PARAM_make_end()};
    const struct {
        // With 0 only the keys are printed, each on its own line, even "w". With 1 the line end
        // comes from the value, which is why "w: AB" runs straight into "odd".
        int values;
        std::string out;
    } cases[] = {
        {1, "i: -5\nu: 18446744073709551615\nd: 1.500000\nt: " + dump_row("hi") + "p: " +
                dump_row(std::string(reinterpret_cast<char *>(raw), 3)) + "w: ABodd: unknown type (99) of 3 bytes\n"},
        {0, "i: \nu: \nd: \nt: \np: \nw: \nodd: \n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.values);
        BIO *mem = BIO_new(BIO_s_mem());
        ASSERT_EQ(1, KVRL_PARAM_print(arr, mem, c.values));
        EXPECT_EQ(c.out, kvrl_test::mem_text(mem));
        BIO_free(mem);
    }
    EXPECT_TRUE(drain_errors().empty());
    // Through the interface record as well.
    KovrelIFace *it = opener_.iface();
    BIO *mem = BIO_new(BIO_s_mem());
    // Index 6 is the "odd" entry, so printing starts there and stops at the end entry. An unknown
    // type still counts as success.
    ASSERT_EQ(1, it->KVRL_PARAM_print(it, arr + 6, mem, 1));
    EXPECT_EQ("odd: unknown type (99) of 3 bytes\n", kvrl_test::mem_text(mem));
    BIO_free(mem);
}

TEST_F(ParamDupTest, PrintToABioStopsAtAFailedWrite) {
    int k = 7;
    KVRL_PARAM two[] = {KVRL_PARAM_make_int("k", &k), KVRL_PARAM_make_int("l", &k), KVRL_PARAM_make_end()};
    // Two writes an entry: "key: " and the value; what got out before the
    // refused write stays written, and nothing is written after it.
    const char *const written[] = {"", "k: ", "k: 7\n", "k: 7\nl: ", "k: 7\nl: 7\n"};
    // The sink takes this many writes and refuses the next, so the loop stops the output at every
    // possible point and then, with 4, lets it finish.
    for (int accept = 0; accept <= 4; ++accept) {
        SCOPED_TRACE(accept);
        kvrl_test::BioSink sink(accept);
        EXPECT_EQ(accept == 4 ? 1 : 0, KVRL_PARAM_print(two, sink.bio(), 1));
        EXPECT_EQ(written[accept], sink.text());
        // The refused write is counted too: accepting 2 gives 3 writes, while accepting 4 gives 4,
        // as no fifth is tried.
        EXPECT_EQ(std::min(accept + 1, 4), sink.writes());
    }
    // An empty array writes nothing and reports 0.
    KVRL_PARAM empty[] = {KVRL_PARAM_make_end()};
    // A sink that refuses its first write shows that the 0 comes from the empty array: no write is
    // attempted.
    kvrl_test::BioSink none(0);
    EXPECT_EQ(0, KVRL_PARAM_print(empty, none.bio(), 1));
    EXPECT_EQ(0, none.writes());
    // Neither the refused writes above nor the empty array add to the error queue; a null array or
    // a null BIO also returns 0 but does raise an error.
    EXPECT_TRUE(drain_errors().empty());
    BIO *mem = BIO_new(BIO_s_mem());
    EXPECT_EQ(0, KVRL_PARAM_print(nullptr, mem, 1));
    EXPECT_EQ(crypto_error(ERR_R_PASSED_NULL_PARAMETER), drain_errors());
    EXPECT_EQ(0, KVRL_PARAM_print(two, nullptr, 1));
    EXPECT_EQ(crypto_error(ERR_R_PASSED_NULL_PARAMETER), drain_errors());
    BIO_free(mem);
}

}  // namespace
