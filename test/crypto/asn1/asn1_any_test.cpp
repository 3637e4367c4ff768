// The OCTET STRING forms of ANY values that cipher parameters take: a
// plain OCTET STRING, and an INTEGER with an OCTET STRING in either order.
#include "test/support/opener.h"
#include "test/crypto/asn1/asn1_test_util.h"

#include <kovrel/asn1.h>
#include <kovrel/err.h>

#include "internal/asn1.h"
#include "internal/mem.h"

#include <climits>
#include <cstring>
#include <memory>
#include <string>

namespace {

using asn1_test::hex;
using Asn1Any = kvrl_test::OpenerTest;

struct TypeFree {
    void operator()(ASN1_TYPE *t) const { ASN1_TYPE_free(t); }
};
using Type = std::unique_ptr<ASN1_TYPE, TypeFree>;

std::string der_of(const ASN1_TYPE *t) {
    unsigned char *out = nullptr;
    const int n = i2d_ASN1_TYPE(t, &out);
    std::string s = n > 0 ? hex(out, static_cast<size_t>(n)) : "-1";
    KVRL_FREE(out);
    return s;
}

const unsigned char kIv[] = {0x01, 0x02, 0x03, 0x04, 0x05};

TEST_F(Asn1Any, OctetStringIsCopiedInAndOut) {
    Type t(ASN1_TYPE_new());
    ASSERT_TRUE(ASN1_TYPE_set1(t.get(), V_ASN1_NULL, nullptr));
    ASSERT_EQ(ASN1_TYPE_set_octetstring(t.get(), kIv, sizeof kIv), 1);
    EXPECT_EQ(der_of(t.get()), "04050102030405");
    unsigned char buf[8] = {};
    EXPECT_EQ(ASN1_TYPE_get_octetstring(t.get(), buf, sizeof buf), 5);
    EXPECT_EQ(hex(buf, 5), "0102030405");
    // A smaller buffer gets what fits; the answer is still the whole length.
    unsigned char small[3] = {};
    EXPECT_EQ(ASN1_TYPE_get_octetstring(t.get(), small, sizeof small), 5);
    EXPECT_EQ(hex(small, 3), "010203");
    EXPECT_EQ(ASN1_TYPE_get_octetstring(t.get(), nullptr, 0), 5);
    // Another type is refused.
    ERR_clear_all();
    ASSERT_EQ(ASN1_TYPE_set_int_octetstring(t.get(), 7, kIv, sizeof kIv), 1);
    EXPECT_EQ(ASN1_TYPE_get_octetstring(t.get(), buf, sizeof buf), -1);
    EXPECT_EQ(ERR_take_oldest_code(), ERR_PACK(ERR_LIB_ASN1, ASN1_R_DATA_IS_WRONG));
    Type empty(ASN1_TYPE_new());
    EXPECT_EQ(ASN1_TYPE_get_octetstring(empty.get(), buf, sizeof buf), -1);
    EXPECT_EQ(ERR_take_oldest_code(), ERR_PACK(ERR_LIB_ASN1, ASN1_R_DATA_IS_WRONG));
}

// RC2-CBC parameters (RFC 8018 appendix B.2.3) are SEQUENCE { version,
// iv }; the other order serves the parameters that put the IV first.
TEST_F(Asn1Any, IntegerAndOctetStringInEitherOrder) {
    struct Case {
        int (*set)(ASN1_TYPE *, long, const unsigned char *, int);
        int (*get)(const ASN1_TYPE *, long *, unsigned char *, int);
        long num;
        const char *der;
    };
    const Case cases[] = {
        {ASN1_TYPE_set_int_octetstring, ASN1_TYPE_get_int_octetstring, 58,
         "300A"
         "02013A"
         "04050102030405"},
        {ASN1_TYPE_set_int_octetstring, ASN1_TYPE_get_int_octetstring, -129,
         "300B"
         "0202FF7F"
         "04050102030405"},
        {kvrl_asn1_type_set_octetstring_int, kvrl_asn1_type_get_octetstring_int, 160,
         "300B"
         "04050102030405"
         "020200A0"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.der);
        Type t(ASN1_TYPE_new());
        ASSERT_EQ(c.set(t.get(), c.num, kIv, sizeof kIv), 1);
        EXPECT_EQ(der_of(t.get()), c.der);
        long num = 0;
        unsigned char buf[4] = {};
        EXPECT_EQ(c.get(t.get(), &num, buf, sizeof buf), 5);
        EXPECT_EQ(num, c.num);
        EXPECT_EQ(hex(buf, 4), "01020304");
        EXPECT_EQ(c.get(t.get(), nullptr, nullptr, 0), 5);
    }
    // The one order does not read as the other, nor an OCTET STRING as either.
    ERR_clear_all();
    Type t(ASN1_TYPE_new());
    ASSERT_EQ(ASN1_TYPE_set_int_octetstring(t.get(), 1, kIv, sizeof kIv), 1);
    EXPECT_EQ(kvrl_asn1_type_get_octetstring_int(t.get(), nullptr, nullptr, 0), -1);
    EXPECT_EQ(ERR_peek_newest_code(), ERR_PACK(ERR_LIB_ASN1, ASN1_R_DATA_IS_WRONG));
    ERR_clear_all();
    ASSERT_EQ(ASN1_TYPE_set_octetstring(t.get(), kIv, sizeof kIv), 1);
    EXPECT_EQ(ASN1_TYPE_get_int_octetstring(t.get(), nullptr, nullptr, 0), -1);
    EXPECT_EQ(ERR_peek_newest_code(), ERR_PACK(ERR_LIB_ASN1, ASN1_R_DATA_IS_WRONG));
    ERR_clear_all();
    // The number is a 32-bit INTEGER: a wider one is refused, not cut.
    if (LONG_MAX > INT32_MAX) {
        long wide = INT32_MAX;
        wide += 1;  // only run where long is wider, so never an overflow
        EXPECT_EQ(ASN1_TYPE_set_int_octetstring(t.get(), wide, kIv, sizeof kIv), 0);
        EXPECT_EQ(der_of(t.get()), "04050102030405");  // unchanged
    }
}

}  // namespace
