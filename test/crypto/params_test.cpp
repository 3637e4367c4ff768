// Parameter records: the conversion table between integer widths, signs
// and doubles, the makers, locating, text, octets and pointers.
#include "test/crypto/params_support.h"
#include "test/support/opener.h"

#include <kovrel/params.h>

#include "internal/params.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

namespace {

using params_test::be_from_native;
using params_test::crypto_error;
using params_test::drain_errors;
using params_test::native_from_be;

// The getters must stay before the setters: the test body tells them apart with op <= GET_DBL and
// op >= SET_I32.
enum Op { GET_I32, GET_U32, GET_I64, GET_U64, GET_DBL, SET_I32, SET_U32, SET_I64, SET_U64, SET_DBL };
// Indexed by Op, so a new operation needs its name at the same position here.
const char *const kOpNames[] = {"get_int32", "get_uint32", "get_int64", "get_uint64", "get_double",
                                "set_int32", "set_uint32", "set_int64", "set_uint64", "set_double"};

// One-letter names keep the rows of the table short enough to read as columns. conversion_name
// prints the same letters in the test names.
constexpr uint32_t S = KVRL_PARAM_SIGNED_INTEGER;
constexpr uint32_t U = KVRL_PARAM_UNSIGNED_INTEGER;
constexpr uint32_t D = KVRL_PARAM_DOUBLE;
constexpr uint32_t O = KVRL_PARAM_OCTETS;

// Only the reason is listed in a row. crypto_error packs it with the library number before it is
// compared with the queue.
constexpr int R_NEG = CRYPTO_R_PARAM_UNSIGNED_INTEGER_NEGATIVE_VALUE_UNSUPPORTED;  // 125
constexpr int R_BIG = CRYPTO_R_PARAM_VALUE_TOO_LARGE_FOR_DESTINATION;              // 126
constexpr int R_INEXACT = CRYPTO_R_PARAM_CANNOT_BE_REPRESENTED_EXACTLY;            // 123
constexpr int R_TYPE = CRYPTO_R_PARAM_OF_INCOMPATIBLE_TYPE;                        // 129
constexpr int R_FLOAT = CRYPTO_R_PARAM_UNSUPPORTED_FLOATING_POINT_FORMAT;          // 130

// One conversion: an entry of a type and width holding `before`, an
// operation with `value`, and the outcome.
//   before: integer entries big-endian hex, double entries a number, "-"
//           for an entry without data (a size query).
//   value:  a getter's expected result, a setter's argument (decimal, or
//           a double's text).
//   after:  a setter's expected contents (as before); "" for getters.
//   reason: 0 for success.
//   rsize:  a setter's return size on success (-1: not checked).
struct Conversion {
    uint32_t type;
    // Goes into data_size even when the entry has no data. The size queries on double entries
    // depend on that: width 4 is refused there too.
    uint32_t width;
    const char *before;
    // Selects the call in the test body, and with it whether `value` is an expected result or an
    // argument.
    Op op;
    const char *value;
    int reason;
    const char *after;
    // Rows for getters and for refused setters have -1. What a refused setter leaves in
    // return_size is therefore not checked by this table.
    long rsize;
};

// clang-format off
const Conversion kConversions[] = {
    // Signed 4-byte entries.
    {S, 4, "7fffffff", GET_I32, "2147483647", 0, "", -1},
    {S, 4, "ffffffff", GET_U32, "", R_NEG, "", -1},
    {S, 4, "ffffffff", GET_I64, "-1", 0, "", -1},
    {S, 4, "ffffffff", GET_U64, "", R_NEG, "", -1},
    {S, 4, "80000000", GET_I64, "-2147483648", 0, "", -1},
    {S, 4, "00000005", GET_U64, "5", 0, "", -1},
    {S, 4, "ffffff85", GET_DBL, "-123", 0, "", -1},
    // Signed 8-byte entries.
    {S, 8, "000000007fffffff", GET_I32, "2147483647", 0, "", -1},
    {S, 8, "0000000080000000", GET_I32, "", R_BIG, "", -1},
    {S, 8, "ffffffff80000000", GET_I32, "-2147483648", 0, "", -1},
    {S, 8, "ffffffff7fffffff", GET_I32, "", R_BIG, "", -1},
    {S, 8, "ffffffffffffffff", GET_U32, "", R_NEG, "", -1},
    {S, 8, "00000000ffffffff", GET_U32, "4294967295", 0, "", -1},
    {S, 8, "0000000100000000", GET_U32, "", R_BIG, "", -1},
    {S, 8, "8000000000000000", GET_I64, "-9223372036854775808", 0, "", -1},
    {S, 8, "ffffffffffffffff", GET_U64, "", R_NEG, "", -1},
    {S, 8, "7fffffffffffffff", GET_U64, "9223372036854775807", 0, "", -1},
    {S, 8, "001fffffffffffff", GET_DBL, "9007199254740991", 0, "", -1},
    {S, 8, "0020000000000000", GET_DBL, "", R_INEXACT, "", -1},
    {S, 8, "ffe0000000000000", GET_DBL, "", R_INEXACT, "", -1},
    {S, 8, "ffe0000000000001", GET_DBL, "-9007199254740991", 0, "", -1},
    // Unsigned 4- and 8-byte entries.
    {U, 4, "80000000", GET_I32, "", R_BIG, "", -1},
    {U, 4, "7fffffff", GET_I32, "2147483647", 0, "", -1},
    {U, 4, "80000000", GET_I64, "2147483648", 0, "", -1},
    {U, 4, "ffffffff", GET_U32, "4294967295", 0, "", -1},
    {U, 4, "ffffffff", GET_U64, "4294967295", 0, "", -1},
    {U, 4, "ffffffff", GET_DBL, "4294967295", 0, "", -1},
    {U, 8, "000000007fffffff", GET_I32, "2147483647", 0, "", -1},
    {U, 8, "0000000080000000", GET_I32, "", R_BIG, "", -1},
    {U, 8, "00000000ffffffff", GET_U32, "4294967295", 0, "", -1},
    {U, 8, "0000000100000000", GET_U32, "", R_BIG, "", -1},
    {U, 8, "7fffffffffffffff", GET_I64, "9223372036854775807", 0, "", -1},
    {U, 8, "8000000000000000", GET_I64, "", R_BIG, "", -1},
    {U, 8, "ffffffffffffffff", GET_U64, "18446744073709551615", 0, "", -1},
    {U, 8, "0020000000000000", GET_DBL, "", R_INEXACT, "", -1},
    {U, 8, "001fffffffffffff", GET_DBL, "9007199254740991", 0, "", -1},
    // Other widths go byte by byte: sign extension, and leading bytes that
    // must be all sign.
    {S, 1, "80", GET_I64, "-128", 0, "", -1},
    {U, 1, "80", GET_I32, "128", 0, "", -1},
    {S, 2, "ff80", GET_I32, "-128", 0, "", -1},
    {S, 2, "ff80", GET_U32, "", R_NEG, "", -1},
    {S, 2, "7f80", GET_U32, "32640", 0, "", -1},
    {U, 3, "00ffff", GET_I32, "65535", 0, "", -1},
    {U, 3, "ffffff", GET_I32, "16777215", 0, "", -1},
    {U, 5, "0100000000", GET_U32, "", R_BIG, "", -1},
    {U, 5, "00ffffffff", GET_U32, "4294967295", 0, "", -1},
    {U, 5, "0080000000", GET_I32, "", R_BIG, "", -1},
    {U, 16, "0000000000000001" "0000000000000000", GET_U64, "", R_BIG, "", -1},
    {U, 16, "0000000000000000" "ffffffffffffffff", GET_U64, "18446744073709551615", 0, "", -1},
    {U, 16, "0000000000000000" "8000000000000000", GET_I64, "", R_BIG, "", -1},
    {S, 16, "ffffffffffffffff" "ffffffffffffffff", GET_I64, "-1", 0, "", -1},
    {S, 16, "ffffffffffffffff" "ffffffffffffffff", GET_U64, "", R_NEG, "", -1},
    {S, 16, "ffffffffffffffff" "7fffffffffffffff", GET_I64, "", R_BIG, "", -1},
    {S, 16, "0000000000000000" "8000000000000000", GET_I64, "", R_BIG, "", -1},
    {S, 16, "0000000000000000" "8000000000000000", GET_U64, "9223372036854775808", 0, "", -1},
    {S, 2, "0001", GET_DBL, "", R_TYPE, "", -1},
    // Double entries: whole numbers only, and the int32 column reports
    // "too large" where the others report "not exact".
    {D, 8, "1.5", GET_I32, "", R_BIG, "", -1},
    {D, 8, "1.5", GET_U32, "", R_INEXACT, "", -1},
    {D, 8, "1.5", GET_I64, "", R_INEXACT, "", -1},
    {D, 8, "1.5", GET_U64, "", R_INEXACT, "", -1},
    {D, 8, "-1", GET_I32, "-1", 0, "", -1},
    {D, 8, "-1", GET_U32, "", R_INEXACT, "", -1},
    {D, 8, "-1", GET_U64, "", R_INEXACT, "", -1},
    {D, 8, "2147483647", GET_I32, "2147483647", 0, "", -1},
    {D, 8, "2147483648", GET_I32, "", R_BIG, "", -1},
    {D, 8, "-2147483648", GET_I32, "-2147483648", 0, "", -1},
    {D, 8, "-2147483649", GET_I32, "", R_BIG, "", -1},
    {D, 8, "4294967295", GET_U32, "4294967295", 0, "", -1},
    {D, 8, "4294967296", GET_U32, "", R_INEXACT, "", -1},
    {D, 8, "9223372036854775808", GET_I64, "", R_INEXACT, "", -1},
    {D, 8, "-9223372036854775808", GET_I64, "-9223372036854775808", 0, "", -1},
    {D, 8, "18446744073709551616", GET_U64, "", R_INEXACT, "", -1},
    {D, 8, "18446744073709549568", GET_U64, "18446744073709549568", 0, "", -1},
    {D, 8, "nan", GET_I64, "", R_INEXACT, "", -1},
    {D, 8, "inf", GET_U64, "", R_INEXACT, "", -1},
    {D, 8, "-inf", GET_I32, "", R_BIG, "", -1},
    {D, 8, "0.25", GET_DBL, "0.25", 0, "", -1},
    {D, 4, "0", GET_I32, "", R_FLOAT, "", -1},
    {D, 4, "0", GET_DBL, "", R_FLOAT, "", -1},
    {O, 4, "00000001", GET_I32, "", R_TYPE, "", -1},
    {O, 8, "0000000000000001", GET_DBL, "", R_TYPE, "", -1},

    // set_int32.
    {S, 4, "00000000", SET_I32, "-1", 0, "ffffffff", 4},
    {S, 8, "0000000000000000", SET_I32, "-1", 0, "ffffffffffffffff", 8},
    {S, 4, "-", SET_I32, "5", 0, "-", 4},
    {U, 4, "00000000", SET_I32, "-1", R_TYPE, "00000000", -1},
    {U, 4, "-", SET_I32, "-1", R_TYPE, "-", -1},   // even as a size query
    {U, 4, "00000000", SET_I32, "7", 0, "00000007", 4},
    {U, 8, "ffffffffffffffff", SET_I32, "7", 0, "0000000000000007", 8},
    {S, 2, "0000", SET_I32, "-128", 0, "ff80", 2},
    {S, 2, "0000", SET_I32, "32767", 0, "7fff", 2},
    {S, 2, "0000", SET_I32, "32768", R_BIG, "0000", -1},
    {S, 2, "0000", SET_I32, "-32769", R_BIG, "0000", -1},
    {U, 2, "0000", SET_I32, "65535", 0, "ffff", 2},
    {U, 2, "0000", SET_I32, "65536", R_BIG, "0000", -1},
    {S, 16, "00000000000000000000000000000000", SET_I32, "-2", 0, "fffffffffffffffffffffffffffffffe", 16},
    {D, 8, "0", SET_I32, "-3", 0, "-3", 8},
    {D, 8, "-", SET_I32, "-3", 0, "-", 8},
    {D, 4, "0", SET_I32, "1", R_FLOAT, "0", -1},
    {O, 4, "00000000", SET_I32, "1", R_TYPE, "00000000", -1},
    // set_uint32.
    {S, 4, "00000000", SET_U32, "2147483647", 0, "7fffffff", 4},
    {S, 4, "00000000", SET_U32, "2147483648", R_BIG, "00000000", -1},
    {S, 8, "ffffffffffffffff", SET_U32, "4294967295", 0, "00000000ffffffff", 8},
    {U, 4, "00000000", SET_U32, "4294967295", 0, "ffffffff", 4},
    {S, 1, "00", SET_U32, "127", 0, "7f", 1},
    {S, 1, "00", SET_U32, "128", R_BIG, "00", -1},
    {U, 1, "00", SET_U32, "255", 0, "ff", 1},
    {D, 8, "0", SET_U32, "4294967295", 0, "4294967295", 8},
    // set_int64.
    {S, 4, "00000000", SET_I64, "2147483648", R_BIG, "00000000", -1},
    {S, 4, "00000000", SET_I64, "-2147483648", 0, "80000000", 4},
    {S, 4, "00000000", SET_I64, "-2147483649", R_BIG, "00000000", -1},
    {S, 8, "0000000000000000", SET_I64, "-9223372036854775808", 0, "8000000000000000", 8},
    {S, 4, "-", SET_I64, "9223372036854775807", 0, "-", 8},   // no range check on a size query
    {U, 4, "00000000", SET_I64, "-1", R_TYPE, "00000000", -1},
    {U, 8, "-", SET_I64, "-1", R_TYPE, "-", -1},
    {U, 4, "00000000", SET_I64, "4294967295", 0, "ffffffff", 4},
    {U, 4, "00000000", SET_I64, "4294967296", R_BIG, "00000000", -1},
    {U, 8, "0000000000000000", SET_I64, "9223372036854775807", 0, "7fffffffffffffff", 8},
    {D, 8, "0", SET_I64, "9007199254740992", R_INEXACT, "0", -1},
    {D, 8, "0", SET_I64, "9007199254740991", 0, "9007199254740991", 8},
    {D, 8, "0", SET_I64, "-9007199254740992", R_INEXACT, "0", -1},
    {D, 8, "0", SET_I64, "-9007199254740991", 0, "-9007199254740991", 8},
    {D, 8, "-", SET_I64, "1152921504606846976", 0, "-", 8},
    {D, 2, "0", SET_I64, "1", R_FLOAT, "0", -1},
    {S, 3, "000000", SET_I64, "-8388608", 0, "800000", 3},
    {S, 3, "000000", SET_I64, "8388608", R_BIG, "000000", -1},
    {S, 16, "00000000000000000000000000000000", SET_I64, "-9223372036854775808", 0,
     "ffffffffffffffff8000000000000000", 16},
    // set_uint64.
    {S, 4, "00000000", SET_U64, "2147483648", R_BIG, "00000000", -1},
    {S, 8, "0000000000000000", SET_U64, "9223372036854775808", R_BIG, "0000000000000000", -1},
    {S, 8, "0000000000000000", SET_U64, "9223372036854775807", 0, "7fffffffffffffff", 8},
    {U, 4, "00000000", SET_U64, "4294967296", R_BIG, "00000000", -1},
    {U, 8, "0000000000000000", SET_U64, "18446744073709551615", 0, "ffffffffffffffff", 8},
    {U, 8, "-", SET_U64, "18446744073709551615", 0, "-", 8},
    {D, 8, "0", SET_U64, "9007199254740992", R_INEXACT, "0", -1},
    {D, 8, "0", SET_U64, "9007199254740991", 0, "9007199254740991", 8},
    {D, 4, "0", SET_U64, "1", R_FLOAT, "0", -1},
    {D, 4, "-", SET_U64, "1", R_FLOAT, "-", -1},            // width checked on a size query
    {D, 8, "-", SET_U64, "9007199254740992", R_INEXACT, "-", -1},   // and the range too
    {U, 9, "000000000000000000", SET_U64, "18446744073709551615", 0, "00ffffffffffffffff", 9},
    {U, 7, "00000000000000", SET_U64, "72057594037927936", R_BIG, "00000000000000", -1},
    {U, 7, "00000000000000", SET_U64, "72057594037927935", 0, "ffffffffffffff", 7},
    // set_double.
    {D, 8, "0", SET_DBL, "1.5", 0, "1.5", 8},
    {D, 8, "-", SET_DBL, "1.5", 0, "-", 8},
    {D, 4, "0", SET_DBL, "1.5", R_FLOAT, "0", -1},
    {U, 4, "00000000", SET_DBL, "4294967295", 0, "ffffffff", 4},
    {U, 4, "00000000", SET_DBL, "4294967296", R_BIG, "00000000", -1},
    {U, 4, "00000000", SET_DBL, "1.5", R_INEXACT, "00000000", -1},
    {U, 4, "00000000", SET_DBL, "-1", R_INEXACT, "00000000", -1},
    {U, 4, "-", SET_DBL, "1.5", 0, "-", 8},
    {U, 8, "0000000000000000", SET_DBL, "18446744073709551616", R_BIG, "0000000000000000", -1},
    {U, 8, "0000000000000000", SET_DBL, "18446744073709549568", 0, "fffffffffffff800", 8},
    {U, 2, "0000", SET_DBL, "5", R_TYPE, "0000", -1},
    {S, 4, "00000000", SET_DBL, "-2147483648", 0, "80000000", 4},
    {S, 4, "00000000", SET_DBL, "2147483648", R_BIG, "00000000", -1},
    {S, 4, "00000000", SET_DBL, "1.5", R_INEXACT, "00000000", -1},
    {S, 4, "00000000", SET_DBL, "nan", R_INEXACT, "00000000", -1},
    {S, 8, "0000000000000000", SET_DBL, "-9223372036854775808", 0, "8000000000000000", 8},
    {S, 8, "0000000000000000", SET_DBL, "9223372036854775808", R_BIG, "0000000000000000", -1},
    {S, 8, "0000000000000000", SET_DBL, "-inf", R_INEXACT, "0000000000000000", -1},
    {S, 2, "0000", SET_DBL, "1.5", R_INEXACT, "0000", -1},
    {S, 2, "0000", SET_DBL, "5", R_TYPE, "0000", -1},
    {O, 8, "0000000000000000", SET_DBL, "1", R_TYPE, "0000000000000000", -1},
};
// clang-format on

// The storage of one entry, made from the table's text.
struct Storage {
    // Held in native byte order, as the library reads it. The entry points into this vector, so it
    // must outlive the entry.
    std::vector<uint8_t> bytes;
    // Set for "-" rows. It keeps a missing buffer apart from an empty one, and the entry then gets
    // a null data pointer.
    bool none = false;
};

// Turns the `before` text of a row into bytes: "-" gives no storage, a double row is parsed as a
// number, and other rows are reversed on a little-endian host. For example, "ff80" is stored there
// as 80 ff.
Storage make_storage(uint32_t type, uint32_t width, const std::string &text) {
    Storage s;
    if (text == "-") {
        s.none = true;
        return s;
    }
    if (type == D) {
        s.bytes.resize(width);
        const double d = std::strtod(text.c_str(), nullptr);
        // Copies no more than the entry holds. A width of 4 takes the first four bytes of the
        // double, which are zero for the "0" that such rows use.
        std::memcpy(s.bytes.data(), &d, std::min<size_t>(width, sizeof d));
        return s;
    }
    s.bytes = native_from_be(text);
    // Catches a row whose hex text does not have the number of digits its width calls for.
    EXPECT_EQ(width, s.bytes.size()) << text;
    return s;
}

// The reverse of make_storage, used to compare the contents after a setter with the row. A size
// query must still read as "-".
std::string storage_text(uint32_t type, const Storage &s) {
    if (s.none) {
        return "-";
    }
    if (type == D && s.bytes.size() == 8) {
        double d;
        std::memcpy(&d, s.bytes.data(), 8);
        char buf[64];
        // 17 significant digits tell any two different doubles apart, so equal text means an equal
        // value. expected_text uses the same format.
        std::snprintf(buf, sizeof buf, "%.17g", d);
        return buf;
    }
    // Double rows of width 2 or 4 are all refusals that start from zero bytes. If a setter wrote
    // something there, the text falls through to hex and no longer matches "0".
    if (type == D && std::all_of(s.bytes.begin(), s.bytes.end(), [](uint8_t b) { return b == 0; })) {
        return "0";  // a double entry of another width, untouched
    }
    return be_from_native(s.bytes.data(), s.bytes.size());
}

// Brings the row's own text into the form that storage_text prints, so that the spelling of a
// double in the table does not matter. "-" and "0" already have that form, and integer rows are
// compared as written.
std::string expected_text(uint32_t type, const std::string &text) {
    if (type == D && text != "-" && text != "0") {
        char buf[64];
        std::snprintf(buf, sizeof buf, "%.17g", std::strtod(text.c_str(), nullptr));
        return buf;
    }
    return text;
}

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// Conversion. Without it a failing row would be shown as raw bytes.
void PrintTo(const Conversion &c, std::ostream *os) {
    *os << "{type " << c.type << ", width " << c.width << ", " << c.before << ", " << kOpNames[c.op] << " " << c.value
        << ", reason " << c.reason << "}";
}

// WithParamInterface adds the parameter to a fixture that already has a base. TestWithParam would
// bring in a second ::testing::Test.
class ParamConversionTest : public kvrl_test::OpenerTest, public ::testing::WithParamInterface<Conversion> {};

// Runs one row: builds the entry, makes the one call that `op` selects, then checks the result,
// the error queue, the contents and the return size. The checks after the switch are shared, so
// each case only has to set r and, for getters, got.
TEST_P(ParamConversionTest, ConvertsOrRefusesWithTheReason) {
    const Conversion &c = GetParam();
    // The whole queue is compared below, so a record left by an earlier test on this thread would
    // fail the row.
    ERR_clear_all();
    Storage st = make_storage(c.type, c.width, c.before);
    // return_size starts as the unset marker, so that a getter which touches it is noticed. The
    // data pointer refers to st, which must not be resized from here on.
    KVRL_PARAM p = {"k", c.type, st.none ? nullptr : st.bytes.data(), c.width, KVRL_PARAM_UNSET};
    const std::string v = c.value;
    int r = 0;
    std::string got;
    switch (c.op) {
    // Getter results become decimal text so that every width is compared with the row in the same
    // way. Signed 8-byte ffffffff80000000 gives "-2147483648", and the next lower value,
    // ffffffff7fffffff, is refused as too large.
    case GET_I32: {
        int32_t x = 0;
        r = KVRL_PARAM_get_int32(&p, &x);
        got = std::to_string(x);
        break;
    }
    case GET_U32: {
        uint32_t x = 0;
        // On a refusal x keeps its 0 and got is not compared, so the rows leave `value` empty.
        r = KVRL_PARAM_get_uint32(&p, &x);
        got = std::to_string(x);
        break;
    }
    case GET_I64: {
        int64_t x = 0;
        // A narrower signed entry is sign-extended: one byte 80 reads as -128. A double entry
        // holding 2^63 is refused, while -2^63 is accepted.
        r = KVRL_PARAM_get_int64(&p, &x);
        got = std::to_string(x);
        break;
    }
    case GET_U64: {
        uint64_t x = 0;
        // From a double entry, 18446744073709549568 (2^64 - 2048, the largest double below 2^64)
        // is accepted, and 2^64 itself is refused as not exact.
        r = KVRL_PARAM_get_uint64(&p, &x);
        got = std::to_string(x);
        break;
    }
    case GET_DBL: {
        double x = 0;
        // An integer must stay below 2^53 in magnitude: 001fffffffffffff reads as
        // 9007199254740991, but 0020000000000000 is refused even though a double could hold that
        // value.
        r = KVRL_PARAM_get_double(&p, &x);
        if (r) {
            // Compared as numbers, since std::to_string prints six decimals and would turn 0.25
            // into "0.250000".
            EXPECT_EQ(std::strtod(v.c_str(), nullptr), x);
        }
        // Lets the shared text comparison below pass, because the value has been checked already.
        got = v;
        break;
    }
    case SET_I32:
        // Parsed as 64 bits and then narrowed. The set_int32 rows must therefore stay within
        // int32_t, or the cast would quietly test another number.
        r = KVRL_PARAM_set_int32(&p, static_cast<int32_t>(std::strtoll(v.c_str(), nullptr, 10)));
        break;
    case SET_U32:
        r = KVRL_PARAM_set_uint32(&p, static_cast<uint32_t>(std::strtoull(v.c_str(), nullptr, 10)));
        break;
    case SET_I64:
        // The check follows the value and not the C type: 4294967295 fits an unsigned 4-byte
        // entry, while 4294967296 is too large for it.
        r = KVRL_PARAM_set_int64(&p, std::strtoll(v.c_str(), nullptr, 10));
        break;
    case SET_U64:
        // The unsigned parser is needed here, as 18446744073709551615 is beyond the range of
        // strtoll.
        r = KVRL_PARAM_set_uint64(&p, std::strtoull(v.c_str(), nullptr, 10));
        break;
    case SET_DBL:
        // strtod also accepts "nan" and "-inf", which lets the rows pass those values to the
        // setter.
        r = KVRL_PARAM_set_double(&p, std::strtod(v.c_str(), nullptr));
        break;
    }
    if (c.reason == 0) {
        EXPECT_EQ(1, r);
        // A success must not leave a record behind either, for example from a conversion that was
        // tried and given up.
        EXPECT_TRUE(drain_errors().empty());
        if (c.op <= GET_DBL) {
            EXPECT_EQ(v, got);
        }
    } else {
        EXPECT_EQ(0, r);
        // Comparing the whole list demands exactly one record, so a second error raised further up
        // would fail the row as well.
        EXPECT_EQ(crypto_error(c.reason), drain_errors());
    }
    if (c.op >= SET_I32) {
        // Nothing is written on failure; success writes exactly the
        // expected contents and return size.
        EXPECT_EQ(expected_text(c.type, c.after), storage_text(c.type, st));
        // On a size query the reported size can differ from the entry's width: set_int64 on a
        // signed 4-byte entry without data reports 8.
        if (c.rsize >= 0) {
            EXPECT_EQ(static_cast<uint32_t>(c.rsize), p.return_size);
        }
    } else {
        EXPECT_EQ(KVRL_PARAM_UNSET, p.return_size);  // getters leave it
    }
}

// GoogleTest wants unique names made of letters, digits and underscores. The index makes them
// unique, since many rows share type, width and operation; the first row becomes "0_S4_get_int32".
// The values are left out because of their signs and dots.
std::string conversion_name(const ::testing::TestParamInfo<Conversion> &info) {
    const Conversion &c = info.param;
    const char *t = c.type == S ? "S" : c.type == U ? "U" : c.type == D ? "D" : "O";
    return std::to_string(info.index) + "_" + t + std::to_string(c.width) + "_" + kOpNames[c.op];
}

// Each row becomes a test of its own, so one refused conversion does not hide the rows after it.
// Inserting a row renumbers the names of those below.
INSTANTIATE_TEST_SUITE_P(Table, ParamConversionTest, ::testing::ValuesIn(kConversions), conversion_name);

class ParamTest : public kvrl_test::OpenerTest {
  protected:
    // The tests compare complete lists of errors and so have to start from an empty queue.
    void SetUp() override { ERR_clear_all(); }
};

TEST_F(ParamTest, MakersFillTypeSizeAndTheUnsetMarker) {
    // One variable for each C type. The makers only take the addresses, and the values are not
    // looked at in this test.
    int i = 0;
    unsigned int ui = 0;
    long l = 0;
    unsigned long ul = 0;
    int32_t i32 = 0;
    uint32_t u32 = 0;
    int64_t i64 = 0;
    uint64_t u64 = 0;
    size_t sz = 0;
    time_t t = 0;
    double d = 0;
    unsigned char bn[20];
    char text[] = "hello";
    // The pointer makers take the address of a pointer, so the text and the octets each need a
    // pointer variable besides their storage.
    char *tp = text;
    unsigned char oct[7];
    void *op = oct;
    const struct {
        KVRL_PARAM p;
        uint32_t type;
        // Text with an explicit size keeps it: "hello" with 6 gives 6, which includes the NUL. A
        // null text with size 0 gives 0, so the length is not measured there.
        size_t size;
        const void *data;
    } cases[] = {
        {KVRL_PARAM_make_int("a", &i), S, sizeof(int), &i},
        {KVRL_PARAM_make_uint("a", &ui), U, sizeof(unsigned int), &ui},
        {KVRL_PARAM_make_long("a", &l), S, sizeof(long), &l},
        {KVRL_PARAM_make_ulong("a", &ul), U, sizeof(unsigned long), &ul},
        {KVRL_PARAM_make_int32("a", &i32), S, 4, &i32},
        {KVRL_PARAM_make_uint32("a", &u32), U, 4, &u32},
        {KVRL_PARAM_make_int64("a", &i64), S, 8, &i64},
        {KVRL_PARAM_make_uint64("a", &u64), U, 8, &u64},
        {KVRL_PARAM_make_size_t("a", &sz), U, sizeof(size_t), &sz},
        {KVRL_PARAM_make_time_t("a", &t), S, sizeof(time_t), &t},
        {KVRL_PARAM_make_BN("a", bn, sizeof bn), U, sizeof bn, bn},
        {KVRL_PARAM_make_double("a", &d), D, 8, &d},
        {KVRL_PARAM_make_utf8_string("a", text, 0), KVRL_PARAM_UTF8_TEXT, 5, text},  // 0: strlen
        {KVRL_PARAM_make_utf8_string("a", text, 6), KVRL_PARAM_UTF8_TEXT, 6, text},
        {KVRL_PARAM_make_utf8_string("a", nullptr, 0), KVRL_PARAM_UTF8_TEXT, 0, nullptr},
        {KVRL_PARAM_make_utf8_ptr("a", &tp, 5), KVRL_PARAM_UTF8_TEXT_PTR, 5, &tp},
        {KVRL_PARAM_make_octet_string("a", oct, sizeof oct), O, sizeof oct, oct},
        {KVRL_PARAM_make_octet_ptr("a", &op, 7), KVRL_PARAM_OCTETS_PTR, 7, &op},
    };
    for (const auto &c : cases) {
        // Traces the row number, because every row uses the same key.
        SCOPED_TRACE(&c - cases);
        EXPECT_STREQ("a", c.p.key);
        EXPECT_EQ(c.type, c.p.data_type);
        EXPECT_EQ(c.size, c.p.data_size);
        // For the pointer forms this is the address of the pointer variable and not the address of
        // the text or octets.
        EXPECT_EQ(c.data, c.p.data);
        EXPECT_EQ(KVRL_PARAM_UNSET, c.p.return_size);
        // was_set looks for the marker that the maker stored, so a new entry must count as not
        // written.
        EXPECT_EQ(0, KVRL_PARAM_was_set(&c.p));
    }
    // The int, long, time and size forms are 4 bytes on the 32-bit target.
    if (sizeof(void *) == 4) {
        // Rows 2, 8 and 9 are the long, size_t and time_t makers. A row inserted above them would
        // shift these indexes.
        EXPECT_EQ(4u, cases[2].p.data_size);
        EXPECT_EQ(4u, cases[8].p.data_size);
        EXPECT_EQ(4u, cases[9].p.data_size);
    }
    const KVRL_PARAM end = KVRL_PARAM_make_end();
    // The null key is what ends an array of entries, and the other fields are zero too.
    // return_size is 0 here and not the unset marker.
    EXPECT_EQ(nullptr, end.key);
    EXPECT_EQ(0u, end.data_type);
    EXPECT_EQ(nullptr, end.data);
    EXPECT_EQ(0u, end.data_size);
    EXPECT_EQ(0u, end.return_size);
}

TEST_F(ParamTest, FindComparesKeysExactlyAndMarksWrites) {
    int a = 0, b = 0, c = 0;
    // Two entries share the key "key" and a third differs only in case, so the order of the search
    // and the exact comparison both show in the results.
    KVRL_PARAM arr[] = {KVRL_PARAM_make_int("key", &a), KVRL_PARAM_make_int("Key", &b), KVRL_PARAM_make_int("key", &c),
                        KVRL_PARAM_make_end()};
    EXPECT_EQ(&arr[0], KVRL_PARAM_find(arr, "key"));  // the first of two
    EXPECT_EQ(&arr[1], KVRL_PARAM_find(arr, "Key"));
    EXPECT_EQ(nullptr, KVRL_PARAM_find(arr, "KEY"));
    // A prefix of a key is not a match.
    EXPECT_EQ(nullptr, KVRL_PARAM_find(arr, "ke"));
    EXPECT_EQ(nullptr, KVRL_PARAM_find(arr, nullptr));
    // A null array is treated like one without the key, and so is a null key above.
    EXPECT_EQ(nullptr, KVRL_PARAM_find(nullptr, "key"));
    EXPECT_EQ(&arr[1], KVRL_PARAM_find_const(arr, "Key"));
    // find returns the entry inside the array and not a copy, so setting through it changes both b
    // and arr[1].return_size.
    EXPECT_EQ(1, KVRL_PARAM_set_int(KVRL_PARAM_find(arr, "Key"), 9));
    EXPECT_EQ(9, b);
    // Only the entry that was written may be marked, and its neighbour with the similar key is
    // not.
    EXPECT_EQ(0, KVRL_PARAM_was_set(&arr[0]));
    EXPECT_EQ(1, KVRL_PARAM_was_set(&arr[1]));
    EXPECT_EQ(0, KVRL_PARAM_was_set(nullptr));
    // Puts the marker back on the entries before the end, so the same array can be used for
    // another request.
    KVRL_PARAM_mark_all_unset(arr);
    EXPECT_EQ(0, KVRL_PARAM_was_set(&arr[1]));
    EXPECT_EQ(0u, arr[3].return_size);  // the end entry is left alone
    // Only has to return; there is no result to compare.
    KVRL_PARAM_mark_all_unset(nullptr);
}

// The native-width forms follow the width of their C type, which differs
// between the two builds for long, size and time values.
TEST_F(ParamTest, NativeWidthFormsRoundTrip) {
    long l = 0;
    KVRL_PARAM pl = KVRL_PARAM_make_long("l", &l);
    // The lowest long uses the full width of the entry in both builds, so a setter working with a
    // narrower type would lose it.
    ASSERT_EQ(1, KVRL_PARAM_set_long(&pl, std::numeric_limits<long>::min()));
    EXPECT_EQ(std::numeric_limits<long>::min(), l);
    long lg = 0;
    ASSERT_EQ(1, KVRL_PARAM_get_long(&pl, &lg));
    EXPECT_EQ(std::numeric_limits<long>::min(), lg);
    int64_t wide = 0;
    // Where long is 4 bytes, this read has to sign-extend the stored value to 64 bits.
    ASSERT_EQ(1, KVRL_PARAM_get_int64(&pl, &wide));
    EXPECT_EQ(std::numeric_limits<long>::min(), wide);

    size_t s = 0;
    KVRL_PARAM ps = KVRL_PARAM_make_size_t("s", &s);
    // The largest size has every bit set. It would be refused or changed if it passed through a
    // signed type on the way.
    ASSERT_EQ(1, KVRL_PARAM_set_size_t(&ps, std::numeric_limits<size_t>::max()));
    size_t sg = 0;
    ASSERT_EQ(1, KVRL_PARAM_get_size_t(&ps, &sg));
    EXPECT_EQ(std::numeric_limits<size_t>::max(), sg);

    // 2^32 fits a size only where size_t is 8 bytes.
    uint64_t big = uint64_t(1) << 32;
    KVRL_PARAM pb = KVRL_PARAM_make_uint64("b", &big);
    // The expected result follows the build: a 4-byte size_t cannot hold the value, and the getter
    // must refuse it instead of cutting it to 0.
    const int expect = sizeof(size_t) == 8 ? 1 : 0;
    EXPECT_EQ(expect, KVRL_PARAM_get_size_t(&pb, &sg));
    unsigned long ul = 0;
    EXPECT_EQ(sizeof(unsigned long) == 8 ? 1 : 0, KVRL_PARAM_get_ulong(&pb, &ul));
    unsigned int ui = 0;
    // unsigned int is too narrow for 2^32 in both builds.
    EXPECT_EQ(0, KVRL_PARAM_get_uint(&pb, &ui));
    // How many of the three reads failed depends on the widths of size_t and long, so the records
    // are dropped without being compared.
    drain_errors();

    time_t t = 0;
    KVRL_PARAM pt = KVRL_PARAM_make_time_t("t", &t);
    // A negative time shows that the entry is signed and that the sign survives, whatever the
    // width of time_t.
    ASSERT_EQ(1, KVRL_PARAM_set_time_t(&pt, -5));
    EXPECT_EQ(-5, t);
    int i = 0;
    ASSERT_EQ(1, KVRL_PARAM_get_int(&pt, &i));
    EXPECT_EQ(-5, i);
    // -5 has no unsigned form, so the read is refused for its sign and not for its size.
    EXPECT_EQ(0, KVRL_PARAM_get_uint(&pt, &ui));
    EXPECT_EQ(crypto_error(R_NEG), drain_errors());
    time_t tg = 0;
    ASSERT_EQ(1, KVRL_PARAM_get_time_t(&pt, &tg));
    EXPECT_EQ(-5, tg);
    unsigned int u = 0;
    KVRL_PARAM pu = KVRL_PARAM_make_uint("u", &u);
    // Sets every bit first, so that any byte the next setter leaves out would show in the result.
    ASSERT_EQ(1, KVRL_PARAM_set_uint(&pu, 0xFFFFFFFFu));
    // The argument may be wider than the entry. What counts is that 7 fits, and all bytes of u are
    // replaced.
    ASSERT_EQ(1, KVRL_PARAM_set_ulong(&pu, 7));
    EXPECT_EQ(7u, u);
    // A signed setter may write an unsigned entry as long as the value is not negative. The
    // conversion table covers the refusal of -1.
    ASSERT_EQ(1, KVRL_PARAM_set_int(&pu, 8));
    EXPECT_EQ(8u, u);
}

TEST_F(ParamTest, NullArgumentsAreRefused) {
    int32_t x;
    double d;
    int32_t store = 0;
    // The type and width are valid and only the data is missing. A setter would treat this as a
    // size query, but a getter has nothing to read and must fail.
    KVRL_PARAM nodata = {"k", S, nullptr, 4, KVRL_PARAM_UNSET};
    KVRL_PARAM p = KVRL_PARAM_make_int32("k", &store);
    // Each refused call below must raise exactly this one code, and draining after each call keeps
    // the cases apart.
    const std::vector<uint32_t> null_error = {ERR_PACK(ERR_LIB_CRYPTO, ERR_R_PASSED_NULL_PARAMETER)};
    EXPECT_EQ(0, KVRL_PARAM_get_int32(nullptr, &x));
    EXPECT_EQ(null_error, drain_errors());
    EXPECT_EQ(0, KVRL_PARAM_get_int32(&p, nullptr));
    EXPECT_EQ(null_error, drain_errors());
    // d only lends its address as a non-null destination, as the call is refused for the missing
    // data.
    EXPECT_EQ(0, KVRL_PARAM_get_uint64(&nodata, reinterpret_cast<uint64_t *>(&d)));
    EXPECT_EQ(null_error, drain_errors());
    EXPECT_EQ(0, KVRL_PARAM_get_double(&nodata, &d));
    EXPECT_EQ(null_error, drain_errors());
    EXPECT_EQ(0, KVRL_PARAM_set_int64(nullptr, 1));
    EXPECT_EQ(null_error, drain_errors());
    EXPECT_EQ(0, KVRL_PARAM_set_double(nullptr, 1));
    EXPECT_EQ(null_error, drain_errors());
    // p is an integer entry, so the type is wrong as well. The expected code shows that the null
    // argument is checked before the type.
    EXPECT_EQ(0, KVRL_PARAM_set_utf8_string(&p, nullptr));
    EXPECT_EQ(null_error, drain_errors());
    // Here too the missing destination is reported ahead of the wrong type.
    EXPECT_EQ(0, KVRL_PARAM_get_utf8_ptr(&p, nullptr));
    EXPECT_EQ(null_error, drain_errors());
}

TEST_F(ParamTest, TextCopies) {
    // Stored into buffers of 3, 4 and 2 bytes.
    const struct {
        size_t cap;
        int ok;
        const char *stored;  // bytes of the buffer after the call
        // The length of the text without a NUL, also when the call fails, so that the caller can
        // learn the size to allocate.
        uint32_t rsize;
    } cases[] = {
        {3, 1, "abc", 3},  // fills exactly: no NUL
        {4, 1, "abc\0", 3},
        {2, 0, "\x11\x11", 3},  // too small: nothing written, the size it needs
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.cap);
        // The fill differs from both the text and a NUL, so untouched bytes can be told from a
        // written terminator.
        std::vector<char> buf(c.cap, 0x11);
        // The capacity is passed as an explicit non-zero size. With 0 the maker would run strlen
        // over a buffer that has no NUL.
        KVRL_PARAM p = KVRL_PARAM_make_utf8_string("t", buf.data(), c.cap);
        EXPECT_EQ(c.ok, KVRL_PARAM_set_utf8_string(&p, "abc"));
        EXPECT_EQ(c.rsize, p.return_size);
        // memcmp over the whole capacity, because the 3-byte result is not terminated and the NUL
        // of the 4-byte one has to be checked.
        EXPECT_EQ(0, std::memcmp(c.stored, buf.data(), c.cap));
        EXPECT_EQ(c.ok ? std::vector<uint32_t>{} : crypto_error(CRYPTO_R_TOO_SMALL_BUFFER), drain_errors());
    }
    // A size query, and the wrong type.
    KVRL_PARAM q = {"t", KVRL_PARAM_UTF8_TEXT, nullptr, 0, KVRL_PARAM_UNSET};
    // Without data the call succeeds and only reports the 5 bytes that "hello" needs.
    EXPECT_EQ(1, KVRL_PARAM_set_utf8_string(&q, "hello"));
    EXPECT_EQ(5u, q.return_size);
    q.data_type = O;
    // The entry still has no data, so the type is checked even on a size query.
    EXPECT_EQ(0, KVRL_PARAM_set_utf8_string(&q, "hello"));
    // A wrong type resets the size to 0. The 5 from the query above must not remain.
    EXPECT_EQ(0u, q.return_size);
    EXPECT_EQ(crypto_error(R_TYPE), drain_errors());

    // Reading back: into the caller's buffer, or a new one of data_size + 1.
    char stored[] = {'a', 'b', 'c'};
    // Built by hand with size 3, as the stored text has no NUL for a maker to measure it by.
    KVRL_PARAM p = {"t", KVRL_PARAM_UTF8_TEXT, stored, 3, KVRL_PARAM_UNSET};
    char *mine = nullptr;
    // A null *mine asks for a new buffer, and the size argument is not used as a limit then. The
    // caller owns the result and frees it with CRYPTO_mem_release.
    ASSERT_EQ(1, KVRL_PARAM_get_utf8_string(&p, &mine, 0));
    ASSERT_NE(nullptr, mine);
    EXPECT_STREQ("abc", mine);
    CRYPTO_mem_release(mine, __FILE__, __LINE__);
    char out4[4];
    char *o = out4;
    // A non-null pointer means the caller's own buffer: three characters and the added NUL fill
    // its 4 bytes exactly.
    ASSERT_EQ(1, KVRL_PARAM_get_utf8_string(&p, &o, sizeof out4));
    EXPECT_STREQ("abc", out4);
    char out3[3];
    o = out3;
    // Three bytes hold the characters but not the terminator, which has its own reason, different
    // from the one for a buffer shorter than the text.
    EXPECT_EQ(0, KVRL_PARAM_get_utf8_string(&p, &o, sizeof out3));
    EXPECT_EQ(crypto_error(CRYPTO_R_NO_SPACE_FOR_TERMINATING_NULL), drain_errors());
    char out2[2];
    o = out2;
    EXPECT_EQ(0, KVRL_PARAM_get_utf8_string(&p, &o, sizeof out2));
    EXPECT_EQ(crypto_error(CRYPTO_R_TOO_SMALL_BUFFER), drain_errors());
    // A stored text with its own NUL fits a buffer of exactly data_size.
    char with_nul[] = {'a', 'b', '\0', 'x'};
    KVRL_PARAM pn = {"t", KVRL_PARAM_UTF8_TEXT, with_nul, 4, KVRL_PARAM_UNSET};
    char out[4];
    o = out;
    // The text ends at index 2, inside its 4 bytes, so no extra byte is asked for. The 3-byte
    // entry above needed a buffer of 4.
    ASSERT_EQ(1, KVRL_PARAM_get_utf8_string(&pn, &o, sizeof out));
    EXPECT_STREQ("ab", out);
    p.data_type = O;
    EXPECT_EQ(0, KVRL_PARAM_get_utf8_string(&p, &o, sizeof out));
    EXPECT_EQ(crypto_error(R_TYPE), drain_errors());
}

TEST_F(ParamTest, OctetCopies) {
    const uint8_t src[] = {1, 2, 3, 4, 5};
    uint8_t buf[5] = {};
    KVRL_PARAM p = KVRL_PARAM_make_octet_string("o", buf, sizeof buf);
    ASSERT_EQ(1, KVRL_PARAM_set_octet_string(&p, src, 5));
    // Octets have no terminator, so the reported size is simply the length given.
    EXPECT_EQ(5u, p.return_size);
    EXPECT_EQ(0, std::memcmp(src, buf, 5));
    EXPECT_EQ(0, KVRL_PARAM_set_octet_string(&p, src, 6));  // does not fit
    EXPECT_EQ(crypto_error(CRYPTO_R_TOO_SMALL_BUFFER), drain_errors());
    // A refused copy still reports the size it would need, here 6.
    EXPECT_EQ(6u, p.return_size);

    size_t used = 0;
    // The length read back is data_size. It is 5 here, although the failed set above left 6 in
    // return_size.
    EXPECT_EQ(1, KVRL_PARAM_get_octet_string(&p, nullptr, 0, &used));  // length only
    EXPECT_EQ(5u, used);
    void *copy = nullptr;
    // As with text, a null pointer asks for a new buffer, which this test must release.
    ASSERT_EQ(1, KVRL_PARAM_get_octet_string(&p, &copy, 0, &used));
    EXPECT_EQ(0, std::memcmp(src, copy, 5));
    CRYPTO_mem_release(copy, __FILE__, __LINE__);
    uint8_t small[4];
    void *sp = small;
    EXPECT_EQ(0, KVRL_PARAM_get_octet_string(&p, &sp, sizeof small, &used));
    EXPECT_EQ(crypto_error(CRYPTO_R_TOO_SMALL_BUFFER), drain_errors());
    // With neither a destination nor a place for the length the call has nothing to deliver and
    // counts as an error.
    EXPECT_EQ(0, KVRL_PARAM_get_octet_string(&p, nullptr, 0, nullptr));
    EXPECT_EQ(1u, drain_errors().size());
    // An empty entry still gets a 1-byte buffer of its own.
    KVRL_PARAM empty = KVRL_PARAM_make_octet_string("o", buf, 0);
    copy = nullptr;
    // The non-null buffer lets a caller tell an empty value from a missing one, and it has to be
    // released like any other.
    ASSERT_EQ(1, KVRL_PARAM_get_octet_string(&empty, &copy, 0, &used));
    EXPECT_NE(nullptr, copy);
    EXPECT_EQ(0u, used);
    CRYPTO_mem_release(copy, __FILE__, __LINE__);
}

TEST_F(ParamTest, PointersAndEitherForm) {
    const char *text = "pointed";
    const char *tp = nullptr;
    // The entry's data is the address of tp. Setting the entry changes tp itself, and no text is
    // copied.
    KVRL_PARAM p = KVRL_PARAM_make_utf8_ptr("p", const_cast<char **>(&tp), 0);
    ASSERT_EQ(1, KVRL_PARAM_set_utf8_ptr(&p, text));
    // Compares addresses and not characters: the entry must hand on the caller's own pointer, so
    // the text has to live as long as the entry is used.
    EXPECT_EQ(text, tp);
    EXPECT_EQ(7u, p.return_size);
    // data_size was 0 when the entry was made. It is now given the length that the set reported in
    // return_size.
    p.data_size = 7;
    const char *got = nullptr;
    ASSERT_EQ(1, KVRL_PARAM_get_utf8_ptr(&p, &got));
    EXPECT_EQ(text, got);
    got = nullptr;
    // This getter accepts both forms. A pointer entry yields the pointer it holds, and a text
    // entry, tested below, yields its own storage.
    ASSERT_EQ(1, KVRL_PARAM_get_utf8_string_ptr(&p, &got));
    EXPECT_EQ(text, got);
    // Storing a null pointer is allowed and reported as length 0.
    ASSERT_EQ(1, KVRL_PARAM_set_utf8_ptr(&p, nullptr));
    EXPECT_EQ(0u, p.return_size);

    char inplace[] = "inplace";
    KVRL_PARAM s = KVRL_PARAM_make_utf8_string("s", inplace, 0);
    ASSERT_EQ(1, KVRL_PARAM_get_utf8_string_ptr(&s, &got));
    // The result points into the entry's storage, so it is only good for as long as that storage
    // exists.
    EXPECT_EQ(inplace, got);
    EXPECT_EQ(0, KVRL_PARAM_get_utf8_ptr(&s, &got));  // not a pointer entry
    EXPECT_EQ(crypto_error(R_TYPE), drain_errors());

    const uint8_t bytes[] = {9, 8, 7};
    const void *vp = nullptr;
    KVRL_PARAM op = KVRL_PARAM_make_octet_ptr("o", const_cast<void **>(&vp), 3);
    // With a pointer entry this stores the address of bytes; with an octet entry, as below, it
    // copies the contents.
    ASSERT_EQ(1, KVRL_PARAM_set_octet_string_or_ptr(&op, bytes, 3));
    EXPECT_EQ(bytes, vp);
    const void *out = nullptr;
    size_t used = 0;
    // The length comes from data_size, which was given as 3 when the entry was made.
    ASSERT_EQ(1, KVRL_PARAM_get_octet_ptr(&op, &out, &used));
    EXPECT_EQ(bytes, out);
    EXPECT_EQ(3u, used);
    ASSERT_EQ(1, KVRL_PARAM_get_octet_string_ptr(&op, &out, &used));
    EXPECT_EQ(bytes, out);

    uint8_t store[3] = {};
    KVRL_PARAM os = KVRL_PARAM_make_octet_string("o", store, 3);
    ASSERT_EQ(1, KVRL_PARAM_set_octet_string_or_ptr(&os, bytes, 3));
    // Contents are compared here, and the address further down, since store must now hold its own
    // copy.
    EXPECT_EQ(0, std::memcmp(bytes, store, 3));
    ASSERT_EQ(1, KVRL_PARAM_get_octet_string_ptr(&os, &out, &used));
    EXPECT_EQ(store, out);
    EXPECT_EQ(3u, used);
    // A null source is refused even with length 0, unlike the null pointer that set_utf8_ptr
    // accepts.
    EXPECT_EQ(0, KVRL_PARAM_set_octet_string_or_ptr(&os, nullptr, 0));
    EXPECT_EQ(1u, drain_errors().size());
    // s is a text entry, and this setter takes only the two octet forms.
    EXPECT_EQ(0, KVRL_PARAM_set_octet_string_or_ptr(&s, bytes, 3));
    EXPECT_EQ(crypto_error(R_TYPE), drain_errors());
    // The plain pointer setter does not fall back to copying, so an octet entry is the wrong type
    // for it.
    EXPECT_EQ(0, KVRL_PARAM_set_octet_ptr(&os, bytes, 3));
    EXPECT_EQ(crypto_error(R_TYPE), drain_errors());

    // A pointer entry without storage has no pointer to give.
    KVRL_PARAM bare = {"b", KVRL_PARAM_OCTETS_PTR, nullptr, 0, KVRL_PARAM_UNSET};
    EXPECT_EQ(0, KVRL_PARAM_get_octet_ptr(&bare, &out, &used));
    EXPECT_EQ(1u, drain_errors().size());
    // The same entry that cannot be read can be set: without data the setter only reports the
    // size.
    ASSERT_EQ(1, KVRL_PARAM_set_octet_ptr(&bare, bytes, 3));  // a size query
    EXPECT_EQ(3u, bare.return_size);
}

TEST_F(ParamTest, TakeAndJoinOctetStrings) {
    uint8_t a[] = {1, 2};
    uint8_t b[] = {3};
    char t[] = "x";
    // Keys are listed with octets of length 2, 1 and 0, then a text entry as the wrong type.
    // "empty" points at real storage, so its length alone makes it empty.
    KVRL_PARAM arr[] = {KVRL_PARAM_make_octet_string("a", a, 2), KVRL_PARAM_make_octet_string("b", b, 1),
                        KVRL_PARAM_make_octet_string("empty", a, 0), KVRL_PARAM_make_utf8_string("t", t, 0),
                        KVRL_PARAM_make_end()};
    // Uses the library's allocator, because the calls below take over the buffer they are given
    // and replace it.
    auto old_buffer = [] { return CRYPTO_mem_alloc(4, __FILE__, __LINE__); };

    // Take: the caller's old buffer is replaced by a copy.
    void *buf = old_buffer();
    size_t len = 4;
    // The result is 1 for a copy taken, 0 for a refusal and -1 when there is no such entry.
    // Callers must not treat it as a plain true or false.
    ASSERT_EQ(1, kvrl_param_find_take_octet_string(arr, "a", &buf, &len));
    ASSERT_EQ(2u, len);
    EXPECT_EQ(0, std::memcmp(a, buf, 2));
    EXPECT_EQ(-1, kvrl_param_find_take_octet_string(arr, "absent", &buf, &len));
    // A null entry counts as absent, which is what lets the find form pass on the result of a
    // failed search.
    EXPECT_EQ(-1, kvrl_param_take_octet_string(nullptr, &buf, &len));
    EXPECT_EQ(0, kvrl_param_find_take_octet_string(arr, "t", &buf, &len));  // text: refused, buffer kept
    EXPECT_EQ(crypto_error(R_TYPE), drain_errors());
    // None of the three calls without success may change the length of the copy taken first.
    EXPECT_EQ(2u, len);
    ASSERT_EQ(1, kvrl_param_find_take_octet_string(arr, "empty", &buf, &len));
    // Taking an empty entry drops the old buffer and leaves null with length 0. Join, below, gives
    // a real buffer for empty input.
    EXPECT_EQ(nullptr, buf);
    EXPECT_EQ(0u, len);

    // Join: the octets of the listed entries in order.
    const KVRL_PARAM *list[] = {&arr[1], &arr[2], &arr[0]};
    buf = old_buffer();
    len = 4;
    ASSERT_EQ(1, kvrl_param_join_octet_strings(3, list, &buf, &len));
    ASSERT_EQ(3u, len);
    EXPECT_EQ(0, std::memcmp("\x03\x01\x02", buf, 3));
    // Two empty entries give a 1-byte zeroed buffer of length 0.
    const KVRL_PARAM *empties[] = {&arr[2], &arr[2]};
    // buf still holds the result of the join above and is passed in as the old buffer to be
    // replaced.
    ASSERT_EQ(1, kvrl_param_join_octet_strings(2, empties, &buf, &len));
    ASSERT_NE(nullptr, buf);
    EXPECT_EQ(0u, len);
    EXPECT_EQ(0, *static_cast<uint8_t *>(buf));
    // A text entry in the list fails the join and keeps the caller's buffer.
    void *kept = buf;
    // The octet entry comes first, so the failure appears only after one usable entry has been
    // passed.
    const KVRL_PARAM *with_text[] = {&arr[0], &arr[3]};
    EXPECT_EQ(0, kvrl_param_join_octet_strings(2, with_text, &buf, &len));
    // The same address must come back, which means that the new buffer replaces the old one only
    // once the join has succeeded.
    EXPECT_EQ(kept, buf);
    EXPECT_TRUE(drain_errors().empty());  // nothing raised
    // No entries: nothing changes.
    EXPECT_EQ(1, kvrl_param_join_octet_strings(0, with_text, &buf, &len));
    EXPECT_EQ(kept, buf);
    // After all the replacements this is the one buffer left for the test to release.
    CRYPTO_mem_release(buf, __FILE__, __LINE__);

    // The worker bounds what it writes by the caller's length.
    uint8_t out[2];
    size_t outlen = sizeof out;
    // The list needs 3 octets and out has room for 2.
    EXPECT_EQ(0, kvrl_param_write_octet_strings(3, list, out, &outlen));
    // Given again, since the call above received a pointer to it and may have changed it.
    outlen = sizeof out;
    // list + 2 is the entry "a", whose two octets fill out exactly.
    ASSERT_EQ(1, kvrl_param_write_octet_strings(1, list + 2, out, &outlen));
    EXPECT_EQ(2u, outlen);
}

// Big numbers into and out of integer entries of any width.
TEST_F(ParamTest, BigNumberConversions) {
    using params_test::Bn;
    const struct {
        uint32_t type;
        uint32_t width;  // 0 with no_data: a size query
        bool no_data;
        const char *number;
        int reason;
        // On a refusal the buffer must still hold the zeros it started with, so those rows list
        // zeros here.
        const char *after;  // big-endian contents on success
        // Checked in every row, failures included: a buffer that is too small reports the size
        // needed, and a wrong type or sign reports 0.
        uint32_t rsize;
    } sets[] = {
        {U, 1, false, "0", 0, "00", 1},
        {S, 1, false, "0", 0, "00", 1},
        {U, 0, true, "0", 0, "", 1},
        {S, 0, true, "FF", 0, "", 2},
        {S, 1, false, "FF", CRYPTO_R_TOO_SMALL_BUFFER, "00", 2},
        {S, 4, false, "-1", 0, "ffffffff", 4},
        {S, 2, false, "-80", 0, "ff80", 2},
        {S, 2, false, "7F", 0, "007f", 2},
        {S, 2, false, "7FFF", CRYPTO_R_TOO_SMALL_BUFFER, "0000", 3},  // signed: always a byte for the sign
        {U, 4, false, "102", 0, "00000102", 4},
        {U, 16, false, "1000000000000000000000000000000", 0, "01000000000000000000000000000000", 16},
        {U, 2, false, "-1", R_TYPE, "0000", 0},
        {U, 0, true, "-1", R_TYPE, "", 0},
        {D, 8, false, "1", R_TYPE, "0000000000000000", 0},
    };
    for (const auto &c : sets) {
        SCOPED_TRACE(c.number);
        // Made anew for each row and freed at the end of the pass by its destructor.
        Bn n(c.number);
        // A width of 0 gives an empty vector, and no_data then puts a null pointer in the entry in
        // its place.
        std::vector<uint8_t> buf(c.width, 0);
        KVRL_PARAM p = {"n", c.type, c.no_data ? nullptr : buf.data(), c.width, KVRL_PARAM_UNSET};
        // A signed entry needs a byte beyond the magnitude: FF needs 2 bytes and 7FFF needs 3,
        // although 7fff alone would read as positive. Larger entries are filled with the sign, so
        // -80 in two bytes is ff80. Zero takes one byte and not none.
        EXPECT_EQ(c.reason == 0 ? 1 : 0, KVRL_PARAM_set_BN(&p, n.p));
        EXPECT_EQ(c.reason == 0 ? std::vector<uint32_t>{} : crypto_error(c.reason), drain_errors());
        EXPECT_EQ(c.rsize, p.return_size);
        if (!c.no_data) {
            EXPECT_EQ(c.after, be_from_native(buf.data(), buf.size()));
        }
    }
    // Only the refusal is tested, so the records are dropped without a look at the codes.
    EXPECT_EQ(0, KVRL_PARAM_set_BN(nullptr, nullptr));
    drain_errors();

    const struct {
        uint32_t type;
        // The number of digits also sets the width of the entry: "ff80" makes one of 2 bytes.
        const char *be;
        // Written as BN_bn2hex prints it, with two digits for each byte, hence "0102" and "-01".
        const char *number;  // null: refused
    } gets[] = {
        {S, "ff80", "-80"},
        {U, "ff80", "FF80"},
        {S, "0080", "80"},
        {U, "0000000000000000000000000000000102", "0102"},
        {S, "ffffffffffffffffffffffffffffffff", "-01"},
    };
    for (const auto &c : gets) {
        SCOPED_TRACE(c.be);
        std::vector<uint8_t> buf = native_from_be(c.be);
        // The same bytes ff80 read as -80 from a signed entry and as FF80 from an unsigned one, so
        // the type decides the sign.
        KVRL_PARAM p = {"n", c.type, buf.data(), static_cast<uint32_t>(buf.size()), KVRL_PARAM_UNSET};
        Bn into;  // an existing number is overwritten
        // A second pointer to the number that `into` owns. It must not be freed separately.
        BIGNUM *b = into.p;
        ASSERT_EQ(1, KVRL_PARAM_get_BN(&p, &b));
        // The call has to fill the number it was given and not swap in another, or `into` would
        // free the wrong one.
        EXPECT_EQ(into.p, b);
        EXPECT_EQ(c.number, into.hex());
        BIGNUM *fresh = nullptr;  // or a new one made
        ASSERT_EQ(1, KVRL_PARAM_get_BN(&p, &fresh));
        ASSERT_NE(nullptr, fresh);
        // A number made by the call belongs to the caller.
        BN_free(fresh);
    }
    uint8_t oct[2] = {};
    KVRL_PARAM o = KVRL_PARAM_make_octet_string("o", oct, 2);
    BIGNUM *none = nullptr;
    EXPECT_EQ(0, KVRL_PARAM_get_BN(&o, &none));
    // Two records, oldest first: the type error from the conversion, then a general big number
    // error added by the getter. Setting a big number raised only one.
    EXPECT_EQ((std::vector<uint32_t>{ERR_PACK(ERR_LIB_CRYPTO, R_TYPE), ERR_PACK(ERR_LIB_CRYPTO, ERR_R_BN_LIB)}),
              drain_errors());
    // A refusal must not leave a new number behind, so there is nothing to free.
    EXPECT_EQ(nullptr, none);
}

}  // namespace
