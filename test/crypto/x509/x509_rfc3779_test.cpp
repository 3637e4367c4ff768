// RFC 3779 address and AS identifier resources: the encodings of RFC 3779
// Appendix B built, canonized and printed; canonizing (merges, overlaps,
// holes); the configuration text and its errors; subsets; validation over
// hand-built chains with the reports it makes; and several tasks
// validating chains that share certificates at once.
#include "test/crypto/x509/chain_build.h"
#include "test/support/bio_sink.h"
#include "test/support/opener.h"
#include "test/support/raised.h"
#include "test/support/task.h"

#include <kovrel/asn1.h>
#include <kovrel/bio.h>
#include <kovrel/conf.h>
#include <kovrel/err.h>
#include <kovrel/x509.h>
#include <kovrel/x509v3.h>

#include "internal/bridge.h"
#include "internal/mem.h"
#include "internal/x509_cert.h"
#include "internal/x509_vfy.h"
#include "internal/x509v3.h"

#include <atomic>
#include <string>
#include <tuple>
#include <vector>

namespace {

using x509_test::Cert;
using x509_test::Ext;
using x509_test::make_ext;
using x509_test::tlv;

using Blocks = kvrl::Owned<KOVREL_SK, kvrl::rfc3779::free_blocks>;
using Asid = kvrl::Owned<ASIdentifiers, ASIdentifiers_free>;
// Deleter behind Values. The stack holds untyped pointers, so the lambda casts each one back to
// CONF_VALUE before X509V3_conf_free gets it.
void free_values(KOVREL_SK *sk) {
    KOVREL_sk_release_all(sk, [](void *p) { X509V3_conf_free(static_cast<CONF_VALUE *>(p)); });
}
using Values = kvrl::Owned<KOVREL_SK, free_values>;

// Encodes through the IPAddrBlocks template and returns the DER as hex, so a mismatch in a test
// shows readable bytes. A failed or empty encoding gives "", which no expected encoding in these
// tests equals.
std::string blocks_der(const KOVREL_SK *blocks) {
    unsigned char *out = nullptr;
    // out starts null, which makes the encoder allocate the buffer itself. It therefore has to be
    // released below, once the bytes are copied into hex.
    const int n = ASN1_item_i2d(reinterpret_cast<const ASN1_VALUE *>(blocks), &out, IPAddrBlocks_it());
    if (n <= 0) {
        return "";
    }
    std::string hex = kvrl_test::to_hex(std::vector<uint8_t>(out, out + n));
    CRYPTO_mem_release(out, __FILE__, __LINE__);
    return hex;
}

// Inverse of blocks_der. It decodes without canonizing, so the families and prefixes stay in the
// order of the encoding; tests rely on that to get blocks that the configuration text cannot
// produce. The result is null when decoding fails, which callers check.
Blocks blocks_from_der(const std::string &hex) {
    const std::vector<uint8_t> der = kvrl_test::from_hex(hex);
    // The decoder advances the pointer it is given, so it gets a copy rather than the vector's own
    // pointer.
    const unsigned char *p = der.data();
    return Blocks(
        reinterpret_cast<KOVREL_SK *>(ASN1_item_d2i(nullptr, &p, static_cast<long>(der.size()), IPAddrBlocks_it())));
}

// Prints value through the i2r slot of the extension method registered for nid, at indent 0, and
// returns the text. value must be of the type that belongs to nid: a block stack for kNidAddr, an
// ASIdentifiers for kNidAsid.
std::string print_with(int nid, void *value) {
    const X509V3_EXT_METHOD *m = X509V3_EXT_get_nid(nid);
    kvrl::Owned<BIO, BIO_free> mem(BIO_new(BIO_s_mem()));
    EXPECT_EQ(1, m->i2r(m, value, mem.get(), 0));
    return kvrl_test::mem_text(mem.get());
}

// The configuration list "name:value;name:value" (values may hold ':').
Values values_of(const std::string &text) {
    // The list starts null and X509V3_add_value creates it with the first item, so an empty text
    // yields a null list.
    KOVREL_SK *list = nullptr;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find(';', pos);
        if (end == std::string::npos) {
            end = text.size();
        }
        const std::string item = text.substr(pos, end - pos);
        const size_t colon = item.find(':');
        EXPECT_EQ(1, X509V3_add_value(item.substr(0, colon).c_str(), item.substr(colon + 1).c_str(), &list));
        pos = end + 1;
    }
    return Values(list);
}

// Runs configuration text through the v2i slot of the method for nid. The caller owns the result
// and must cast it to the type that fits nid. Null means the text was refused, and the reasons are
// then in the error queue. The parsed name/value list is freed on return.
void *build_with(int nid, const std::string &text) {
    const X509V3_EXT_METHOD *m = X509V3_EXT_get_nid(nid);
    Values v = values_of(text);
    return m->v2i(m, nullptr, v.get());
}

// Keys for the extension method lookup. build_with, print_with and hex_der all take one of them,
// and the key also decides what type the void pointers passed around have.
constexpr int kNidAddr = 290, kNidAsid = 291;

class X509Rfc3779 : public kvrl_test::OpenerTest {
  protected:
    // Many tests provoke failures on purpose. Clearing the queue here keeps their errors from
    // being read as the oldest error of a later test.
    void TearDown() override { ERR_clear_all(); }
};

// RFC 3779 Appendix B: the IPv4 unicast prefixes 10.0.32/20, 10.0.64/24,
// 10.1/16, 10.2.48/20, 10.2.64/24 and 10.3/16 (the two touching 10.2
// prefixes become one range), IPv4 multicast inherited, IPv6 2001:0:2/48.
TEST_F(X509Rfc3779, AppendixBAddressBlocks) {
    const std::string expected =
        "3047"
        "302b"
        "0403000101"
        "3024"
        "030404"
        "0a0020"
        "030400"
        "0a0040"
        "030300"
        "0a01"
        "300c"
        "030404"
        "0a0230"
        "030400"
        "0a0240"
        "030300"
        "0a03"
        "3007"
        "0403000102"
        "0500"
        "300f"
        "04020002"
        "3009"
        "030700"
        "200100000002";
    Blocks built(KOVREL_sk_create());
    // The SAFI goes in by pointer so that null can mean "none". These two give three-byte
    // families; the IPv6 call below passes null and gets a two-byte one.
    const unsigned unicast = 1, multicast = 2;
    const struct {
        unsigned char addr[4];
        int len;
    } prefixes[] = {{{10, 3}, 16}, {{10, 2, 64}, 24}, {{10, 0, 32}, 20},
                    {{10, 1}, 16}, {{10, 2, 48}, 20}, {{10, 0, 64}, 24}};
    // The prefixes are added out of order, and IPv6 goes in before IPv4 multicast, so canonizing
    // has both the prefixes and the families to sort.
    for (const auto &p : prefixes) {
        // The call takes a non-const address, and the table is const, hence the copy.
        unsigned char a[4] = {p.addr[0], p.addr[1], p.addr[2], p.addr[3]};
        ASSERT_EQ(1, X509v3_addr_add_prefix(built.get(), IANA_AFI_IPV4, &unicast, a, p.len));
    }
    unsigned char v6[16] = {0x20, 0x01, 0x00, 0x00, 0x00, 0x02};
    ASSERT_EQ(1, X509v3_addr_add_prefix(built.get(), IANA_AFI_IPV6, nullptr, v6, 48));
    ASSERT_EQ(1, X509v3_addr_add_inherit(built.get(), IANA_AFI_IPV4, &multicast));
    EXPECT_EQ(0, X509v3_addr_is_canonical(built.get()));
    ASSERT_EQ(1, X509v3_addr_canonize(built.get()));
    EXPECT_EQ(expected, blocks_der(built.get()));
    // One inheriting family is enough for a yes: only the IPv4 multicast one inherits here.
    EXPECT_EQ(1, X509v3_addr_inherits(built.get()));

    // The way back: the decoded bytes must count as canonical without another canonize call and
    // must encode to the same bytes again.
    Blocks decoded = blocks_from_der(expected);
    ASSERT_NE(decoded, nullptr);
    EXPECT_EQ(1, X509v3_addr_is_canonical(decoded.get()));
    EXPECT_EQ(expected, blocks_der(decoded.get()));
    EXPECT_EQ(
        "IPv4 (Unicast):\n"
        "  10.0.32.0/20\n"
        "  10.0.64.0/24\n"
        "  10.1.0.0/16\n"
        "  10.2.48.0-10.2.64.255\n"
        "  10.3.0.0/16\n"
        "IPv4 (Multicast): inherit\n"
        "IPv6:\n"
        "  2001:0:2::/48\n",
        print_with(kNidAddr, decoded.get()));
    // The range's ends, expanded.
    auto *fam = static_cast<IPAddressFamily *>(KOVREL_sk_get(decoded.get(), 0));
    EXPECT_EQ(IANA_AFI_IPV4, X509v3_addr_get_afi(fam));
    auto *range = static_cast<IPAddressOrRange *>(KOVREL_sk_get(fam->ipAddressChoice->u.addressesOrRanges, 3));
    unsigned char min[16], max[16];
    // The answer is the address length in bytes, 4 for IPv4. Bits missing from the encoding are
    // filled with zeros in the minimum and with ones in the maximum: 0a0230 becomes 0a023000, and
    // 0a0240 becomes 0a0240ff.
    ASSERT_EQ(4, X509v3_addr_get_range(range, IANA_AFI_IPV4, min, max, 16));
    EXPECT_EQ("0a023000", kvrl_test::to_hex(std::vector<uint8_t>(min, min + 4)));
    EXPECT_EQ("0a0240ff", kvrl_test::to_hex(std::vector<uint8_t>(max, max + 4)));
    // Zero reports failure: first a buffer length of 3, too short for 4 address bytes, then an AFI
    // with no known address length.
    EXPECT_EQ(0, X509v3_addr_get_range(range, IANA_AFI_IPV4, min, max, 3));
    EXPECT_EQ(0, X509v3_addr_get_range(range, 7, min, max, 16));
}

// RFC 3779 Appendix B: AS numbers 135, 3000-3999 and 5001, RDIs inherited.
TEST_F(X509Rfc3779, AppendixBAsIdentifiers) {
    // a0 tags the AS numbers and a1 the routing domain identifiers. 135 is 0x87, and its high bit
    // would make a one-byte INTEGER negative, so it is encoded as 0087. 3000-3999 is the sequence
    // of 0bb8 and 0f9f.
    const std::string expected =
        "301a"
        "a014"
        "3012"
        "02020087"
        "3008"
        "02020bb8"
        "02020f9f"
        "02021389"
        "a102"
        "0500";
    // The identifiers are given in descending order and no canonize call follows, so the sorted
    // encoding expected below shows that the configuration reader canonizes by itself.
    auto *asid = static_cast<ASIdentifiers *>(build_with(kNidAsid, "AS:5001;AS:3000-3999;AS:135;RDI:inherit"));
    ASSERT_NE(asid, nullptr);
    Asid owned(asid);
    unsigned char *out = nullptr;
    const int n = i2d_ASIdentifiers(asid, &out);
    ASSERT_GT(n, 0);
    EXPECT_EQ(expected, kvrl_test::to_hex(std::vector<uint8_t>(out, out + n)));
    CRYPTO_mem_release(out, __FILE__, __LINE__);
    EXPECT_EQ(1, X509v3_asid_is_canonical(asid));
    EXPECT_EQ(1, X509v3_asid_inherits(asid));
    EXPECT_EQ("Autonomous System Numbers:\n  135\n  3000-3999\n  5001\nRouting Domain Identifiers:\n  inherit\n",
              print_with(kNidAsid, asid));
}

TEST_F(X509Rfc3779, CanonizeAddresses) {
    const struct {
        const char *config;
        const char *printed;  // null: the value is refused
    } rows[] = {
        {"IPv4:10.0.0.0/25;IPv4:10.0.0.128/25", "IPv4:\n  10.0.0.0/24\n"},
        {"IPv4:10.0.2.0/23;IPv4:10.0.0.0/24;IPv4:10.0.1.0/24", "IPv4:\n  10.0.0.0/22\n"},
        {"IPv4:10.0.0.1;IPv4:10.0.0.2", "IPv4:\n  10.0.0.1-10.0.0.2\n"},
        {"IPv4:10.0.0.0/8;IPv4:10.0.0.0/8", nullptr},
        {"IPv4:10.0.0.0/8;IPv4:10.1.0.0/16", nullptr},
        {"IPv6:2001:db8::-2001:db8::ff", "IPv6:\n  2001:db8::/120\n"},
        // Inner zero groups are printed, not compressed; the maximum's
        // dropped 0xFF bytes come back as ffff groups.
        {"IPv6:2001:db8::1-2001:db8::ffff:ffff", "IPv6:\n  2001:db8:0:0:0:0:0:1-2001:db8:0:0:0:0:ffff:ffff\n"},
        {"IPv6:::/128;IPv6:1:2:3:4:5:6:7:8", "IPv6:\n  ::/128\n  1:2:3:4:5:6:7:8/128\n"},
        {"IPv6:2001:0:0:1::/64", "IPv6:\n  2001:0:0:1::/64\n"},
        {"IPv4-SAFI:1: 10.0.0.0/8;IPv6:inherit;IPv4:192.168.0.0 - 192.168.0.255",
         "IPv4:\n  192.168.0.0/24\nIPv4 (Unicast):\n  10.0.0.0/8\nIPv6: inherit\n"},
        {"IPv4-SAFI:0x40:10.0.0.0/8", "IPv4 (Tunnel):\n  10.0.0.0/8\n"},
        {"IPv4-SAFI:7:10.0.0.0/8", "IPv4 (Unknown SAFI 7):\n  10.0.0.0/8\n"},
        {"IPv4.extra:10.0.0.0/8;IPv4:11.0.0.0/8", "IPv4:\n  10.0.0.0/7\n"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.config);
        // A refused row yields null, which the owner holds without harm, so both kinds of row can
        // share this line.
        Blocks b(static_cast<KOVREL_SK *>(build_with(kNidAddr, row.config)));
        if (row.printed == nullptr) {
            EXPECT_EQ(nullptr, b);
            continue;
        }
        ASSERT_NE(b, nullptr);
        EXPECT_EQ(1, X509v3_addr_is_canonical(b.get()));
        EXPECT_EQ(row.printed, print_with(kNidAddr, b.get()));
    }
}

// The configuration readers and printers are callable as they are.
TEST_F(X509Rfc3779, TextSlotsCalledDirectly) {
    // Both printers write to this one BIO, so the final comparison also checks that the second
    // text follows straight after the first.
    kvrl::Owned<BIO, BIO_free> mem(BIO_new(BIO_s_mem()));
    Values addr_text = values_of("IPv4:10.0.0.0/8;IPv4:10.1.0.0/16");
    EXPECT_EQ(nullptr, v2i_IPAddrBlocks(nullptr, nullptr, addr_text.get()));
    ERR_clear_all();
    addr_text = values_of("IPv4:10.0.0.0/8");
    Blocks b(static_cast<KOVREL_SK *>(v2i_IPAddrBlocks(nullptr, nullptr, addr_text.get())));
    ASSERT_NE(b, nullptr);
    // The last argument is the indent. At 2, the family heading is shifted by two spaces and its
    // entries, already two deeper, by four.
    EXPECT_EQ(1, i2r_IPAddrBlocks(nullptr, b.get(), mem.get(), 2));
    Values as_text = values_of("AS:5-7");
    Asid a(static_cast<ASIdentifiers *>(v2i_ASIdentifiers(nullptr, nullptr, as_text.get())));
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(1, i2r_ASIdentifiers(nullptr, a.get(), mem.get(), 2));
    EXPECT_EQ("  IPv4:\n    10.0.0.0/8\n  Autonomous System Numbers:\n    5-7\n", kvrl_test::mem_text(mem.get()));
}

// An unknown AFI has room for no address bit: a range of it is the empty
// prefix, which is added.
TEST_F(X509Rfc3779, RangeOfAnUnknownFamilyIsTheEmptyPrefix) {
    // With zero address bytes, lo and hi have nothing to differ in, so the range 1 to 2 collapses
    // to a prefix of length 0. It prints as "[0]/0": no address bytes, 0 unused bits, length 0.
    Blocks b(KOVREL_sk_create());
    unsigned char lo[] = {1}, hi[] = {2};
    ASSERT_EQ(1, X509v3_addr_add_range(b.get(), 3, nullptr, lo, hi));
    EXPECT_EQ("Unknown AFI 3:\n  [0]/0\n", print_with(kNidAddr, b.get()));
}

// A failed canonization leaves the elements kept so far, then the failing
// one and those not reached, with no empty slot.
TEST_F(X509Rfc3779, FailedCanonizeLeavesNoHoles) {
    Blocks b(KOVREL_sk_create());
    const unsigned char addrs[][4] = {{10, 0, 0, 0}, {10, 0, 1, 0}, {10, 0, 1, 0}, {10, 0, 9, 0}};
    for (const auto &a : addrs) {
        unsigned char copy[4] = {a[0], a[1], a[2], a[3]};
        ASSERT_EQ(1, X509v3_addr_add_prefix(b.get(), IANA_AFI_IPV4, nullptr, copy, 24));
    }
    EXPECT_EQ(0, X509v3_addr_canonize(b.get()));
    auto *fam = static_cast<IPAddressFamily *>(KOVREL_sk_get(b.get(), 0));
    const KOVREL_SK *list = fam->ipAddressChoice->u.addressesOrRanges;
    // Four elements went in and one merge took place before the failure, so three remain: the /23,
    // the overlapping /24 and the one not reached.
    ASSERT_EQ(3, KOVREL_sk_count(list));
    for (int i = 0; i < 3; ++i) {
        EXPECT_NE(nullptr, KOVREL_sk_get(list, i));
    }
    EXPECT_EQ("IPv4:\n  10.0.0.0/23\n  10.0.1.0/24\n  10.0.9.0/24\n", print_with(kNidAddr, b.get()));
    // A null stack fails with an error of its own. Since the next line reads the oldest error, the
    // failed canonization above must have left none in the queue.
    EXPECT_EQ(0, X509v3_addr_canonize(nullptr));
    EXPECT_EQ(X509V3_R_INVALID_NULL_ARGUMENT, kvrl_test::oldest_error().reason);
}

TEST_F(X509Rfc3779, ConfigurationErrors) {
    // reason and data describe the oldest error of a refused text. data is the text attached to
    // it, empty where the failure shows only once all values are read, as with the overlap in
    // "AS:1-10;AS:10" or the inverted "AS:200-100".
    const struct {
        int nid;
        const char *config;
        int reason;
        const char *data;
    } rows[] = {
        {kNidAddr, "IPv4:10.0.0.0/33", X509V3_R_EXTENSION_VALUE_ERROR, "name=IPv4, value=10.0.0.0/33"},
        {kNidAddr, "IPv4:::1", X509V3_R_INVALID_IPADDRESS, "name=IPv4, value=::1"},
        {kNidAddr, "IPv4-SAFI:256:10.0.0.0/8", X509V3_R_INVALID_SAFI, "name=IPv4-SAFI, value=256:10.0.0.0/8"},
        {kNidAddr, "IPv4:10.0.0.0/8;IPv4:inherit", X509V3_R_INVALID_INHERITANCE, "name=IPv4, value=inherit"},
        {kNidAddr, "IPv4:inherit;IPv4:10.0.0.0/8", kvrl_test::common(ERR_R_X509V3_LIB), ""},
        {kNidAddr, "IPv5:10.0.0.0/8", X509V3_R_EXTENSION_NAME_ERROR, "IPv5"},
        {kNidAddr, "IPv4:10.0.0.9-10.0.0.1", X509V3_R_EXTENSION_VALUE_ERROR, "name=IPv4, value=10.0.0.9-10.0.0.1"},
        {kNidAddr, "IPv4:10.0.0.0/8x", X509V3_R_EXTENSION_VALUE_ERROR, "name=IPv4, value=10.0.0.0/8x"},
        {kNidAddr, "IPv4:10.0.0.0+8", X509V3_R_EXTENSION_VALUE_ERROR, "name=IPv4, value=10.0.0.0+8"},
        {kNidAsid, "AS:1-10;AS:10", X509V3_R_EXTENSION_VALUE_ERROR, ""},
        {kNidAsid, "AS:200-100", X509V3_R_EXTENSION_VALUE_ERROR, ""},
        {kNidAsid, "AS:100-abc", X509V3_R_INVALID_ASRANGE, "name=AS, value=100-abc"},
        {kNidAsid, "AS:100x", X509V3_R_INVALID_ASNUMBER, "name=AS, value=100x"},
        {kNidAsid, "AS:100;AS:inherit", X509V3_R_INVALID_INHERITANCE, "name=AS, value=inherit"},
        {kNidAsid, "AS:inherit;AS:100", kvrl_test::common(ERR_R_X509V3_LIB), ""},
        {kNidAsid, "ASN:1", X509V3_R_EXTENSION_NAME_ERROR, "name=ASN, value=1"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.config);
        // Without this, the oldest error would still be one raised by an earlier row.
        ERR_clear_all();
        void *v = build_with(row.nid, row.config);
        EXPECT_EQ(nullptr, v);
        const kvrl_test::Raised r = kvrl_test::oldest_error();
        EXPECT_EQ(ERR_LIB_X509V3, r.lib);
        // The X509V3 lib reason comes on top of the one that caused it.
        if (row.reason == kvrl_test::common(ERR_R_X509V3_LIB)) {
            // For an item added after "inherit", the library-level reason need not be the oldest
            // entry, so the rest of the queue is drained and searched. The data column is not
            // compared for these rows.
            bool found = false;
            for (uint32_t code; (code = ERR_take_oldest_code()) != 0;) {
                // Only the low 12 bits of the reason are compared, so any flags above them do not
                // matter.
                found = found || (ERR_CODE_REASON(code) & 0xFFF) == row.reason;
            }
            EXPECT_TRUE(found);
        } else {
            EXPECT_EQ(row.reason, r.reason);
            EXPECT_EQ(row.data, r.data);
        }
    }
}

TEST_F(X509Rfc3779, CanonizeAsIdentifiers) {
    // 5, 6 and 7-9 follow on from each other and become 5-9, while 11 stays apart because 10 is
    // missing. 4294967296 is 2 to the power of 32: the reader sets no 32-bit limit on identifiers.
    const struct {
        const char *config;
        const char *printed;
    } rows[] = {
        {"AS:5;AS:6;AS:7-9;AS:11", "Autonomous System Numbers:\n  5-9\n  11\n"},
        {"AS:100 - 200;RDI:7", "Autonomous System Numbers:\n  100-200\nRouting Domain Identifiers:\n  7\n"},
        {"AS.a:1;AS.b:3;AS:2", "Autonomous System Numbers:\n  1-3\n"},
        {"AS:4294967296", "Autonomous System Numbers:\n  4294967296\n"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.config);
        Asid a(static_cast<ASIdentifiers *>(build_with(kNidAsid, row.config)));
        ASSERT_NE(a, nullptr);
        EXPECT_EQ(row.printed, print_with(kNidAsid, a.get()));
    }
    // An inverted range fails without an error of its own.
    Asid a(ASIdentifiers_new());
    // A null maximum adds a single identifier instead of a range, here the zero of a new INTEGER.
    // On success the list takes over the integers, so they are not freed here.
    ASSERT_EQ(1, X509v3_asid_add_id_or_range(a.get(), V3_ASID_ASNUM, ASN1_INTEGER_new(), nullptr));
    ASN1_INTEGER *lo = ASN1_INTEGER_new(), *hi = ASN1_INTEGER_new();
    ASN1_INTEGER_set(lo, 3);
    ASN1_INTEGER_set(hi, 1);
    // Adding does not compare the two ends: 3 to 1 is accepted here and is only found by
    // canonizing.
    ASSERT_EQ(1, X509v3_asid_add_id_or_range(a.get(), V3_ASID_ASNUM, lo, hi));
    // Emptied first so that the zero from ERR_peek_oldest_code below can only mean that canonizing
    // raised nothing.
    ERR_clear_all();
    EXPECT_EQ(0, X509v3_asid_canonize(a.get()));
    EXPECT_EQ(0u, ERR_peek_oldest_code());
    kvrl::Owned<ASN1_INTEGER, ASN1_INTEGER_free> refused(ASN1_INTEGER_new());  // a refused call takes nothing
    // 5 is neither of the two identifier kinds, so the call is refused and refused still owns its
    // integer. The conditional turns the answer into 0 or 1 before it is compared.
    EXPECT_EQ(0, X509v3_asid_add_id_or_range(a.get(), 5, refused.get(), nullptr) != 0 ? 1 : 0);
    // The AS numbers already hold a list, and a choice is either a list or inheritance, so
    // inheriting is refused.
    EXPECT_EQ(0, X509v3_asid_add_inherit(a.get(), V3_ASID_ASNUM));
    // A choice that selects a list but holds none takes no element.
    Asid hollow(ASIdentifiers_new());
    ASSERT_NE(hollow, nullptr);
    // The choice is put together by hand, because the add functions would create the list along
    // with the type.
    hollow->asnum = ASIdentifierChoice_new();
    ASSERT_NE(hollow->asnum, nullptr);
    hollow->asnum->type = ASIdentifierChoice_asIdsOrRanges;
    kvrl::Owned<ASN1_INTEGER, ASN1_INTEGER_free> one(ASN1_INTEGER_new());
    ASSERT_EQ(1, ASN1_INTEGER_set(one.get(), 1));
    // The call must fail and must not create the missing list, as the null check after it shows.
    // one keeps its integer and frees it.
    EXPECT_EQ(0, X509v3_asid_add_id_or_range(hollow.get(), V3_ASID_ASNUM, one.get(), nullptr));
    EXPECT_EQ(nullptr, hollow->asnum->u.asIdsOrRanges);
}

TEST_F(X509Rfc3779, Subsets) {
    // Argument order in the checks below is subset first, superset second. Every family of the
    // subset must be found in the superset, and each of its ranges must lie within one there.
    Blocks parent(static_cast<KOVREL_SK *>(build_with(kNidAddr, "IPv4:10.0.0.0/8;IPv6:2001:db8::/32")));
    Blocks child(static_cast<KOVREL_SK *>(build_with(kNidAddr, "IPv4:10.1.0.0/16;IPv4:10.9.0.0-10.9.3.255")));
    Blocks outside(static_cast<KOVREL_SK *>(build_with(kNidAddr, "IPv4:10.0.0.0/8;IPv4:12.0.0.0/8")));
    Blocks v6only(static_cast<KOVREL_SK *>(build_with(kNidAddr, "IPv6:2001:db8:1::/48")));
    Blocks inherit(static_cast<KOVREL_SK *>(build_with(kNidAddr, "IPv4:inherit")));
    ASSERT_TRUE(parent && child && outside && v6only && inherit);
    EXPECT_EQ(1, X509v3_addr_subset(child.get(), parent.get()));
    EXPECT_EQ(1, X509v3_addr_subset(v6only.get(), parent.get()));
    EXPECT_EQ(0, X509v3_addr_subset(parent.get(), child.get()));
    EXPECT_EQ(0, X509v3_addr_subset(outside.get(), parent.get()));
    EXPECT_EQ(0, X509v3_addr_subset(v6only.get(), child.get()));
    // An inherited set does not name its addresses, so it cannot be shown to lie in anything, even
    // where the parent has that family.
    EXPECT_EQ(0, X509v3_addr_subset(inherit.get(), parent.get()));
    // A null set stands for no resources: it fits into any other, but nothing that holds addresses
    // fits into it.
    EXPECT_EQ(1, X509v3_addr_subset(nullptr, parent.get()));
    EXPECT_EQ(0, X509v3_addr_subset(child.get(), nullptr));
    // The superset is put in family order for the lookups (IPv6 first as
    // encoded).
    Blocks reversed = blocks_from_der(
        tlv("30", tlv("30", "04020002" + tlv("30", "0303002001")) + tlv("30", "04020001" + tlv("30", "0302000a"))));
    ASSERT_NE(reversed, nullptr);
    // The order is changed in the caller's object, not in a copy: the next line finds IPv4, AFI 1,
    // first in reversed, although IPv6 was encoded first.
    EXPECT_EQ(1, X509v3_addr_subset(child.get(), reversed.get()));
    EXPECT_EQ(1u, X509v3_addr_get_afi(static_cast<IPAddressFamily *>(KOVREL_sk_get(reversed.get(), 0))));

    // 150 and 160-170 lie in 100-200, and 300 matches 300. RDI 6 lies outside 1-5; the two kinds
    // of identifier are compared separately, so AS 100-200 is no help to it.
    Asid big(static_cast<ASIdentifiers *>(build_with(kNidAsid, "AS:100-200;AS:300;RDI:1-5")));
    Asid small(static_cast<ASIdentifiers *>(build_with(kNidAsid, "AS:150;AS:160-170;AS:300")));
    Asid rdi(static_cast<ASIdentifiers *>(build_with(kNidAsid, "RDI:6")));
    Asid inh(static_cast<ASIdentifiers *>(build_with(kNidAsid, "AS:inherit")));
    ASSERT_TRUE(big && small && rdi && inh);
    EXPECT_EQ(1, X509v3_asid_subset(small.get(), big.get()));
    EXPECT_EQ(0, X509v3_asid_subset(big.get(), small.get()));
    EXPECT_EQ(0, X509v3_asid_subset(rdi.get(), big.get()));
    EXPECT_EQ(0, X509v3_asid_subset(inh.get(), big.get()));
}

// ------------------------------------------------------------------------
// Validation over chains.

// What the verification callback was asked: (code, depth, certificate).
struct Recorder {
    // The certificate pointers are borrowed from the chain and are only good for comparing while
    // its certificates live.
    std::vector<std::tuple<int, int, X509 *>> seen;
    // What the callback returns: 0 stops the walk at the first failure, while a nonzero value lets
    // the failure pass and the walk go on.
    int answer = 1;
    int error = 0;
};

// record_cb gets no pointer to its recorder, so validate_with leaves it here for the length of one
// call. Being thread-local, it lets validations on several threads keep separate records.
thread_local Recorder *tl_recorder = nullptr;

// Called by the walk with the failure already stored in the context. The first argument is
// ignored. tl_recorder must be set, so this callback works only inside validate_with.
int record_cb(int, X509_STORE_CTX *ctx) {
    tl_recorder->seen.emplace_back(ctx->error, ctx->error_depth, ctx->current_cert);
    return tl_recorder->answer;
}

// One of the context's validations over chain (borrowed), the callback
// answering as rec says; rec.error gets the context's error after it.
int validate_with(int (*validate)(X509_STORE_CTX *), KOVREL_SK *chain, Recorder &rec,
                  X509_STORE_CTX_verify_cb cb = record_cb) {
    // The context is fresh for each call and only its chain and callback are filled in, so no
    // error or depth carries over from an earlier validation.
    kvrl::Owned<X509_STORE_CTX, X509_STORE_CTX_free> ctx(X509_STORE_CTX_new());
    EXPECT_NE(ctx, nullptr);
    ctx->chain = chain;
    ctx->verify_cb = cb;
    tl_recorder = &rec;
    const int r = validate(ctx.get());
    tl_recorder = nullptr;
    // The error has to be copied out here, because the context is freed on return.
    rec.error = ctx->error;
    // The chain belongs to the caller. Detaching it keeps the context's destruction from releasing
    // it.
    ctx->chain = nullptr;
    return r;
}

// Like blocks_der, but for either extension: the template comes from the method registered for
// nid, so value must have the type of that nid. Gives "" when the encoding fails.
std::string hex_der(const void *value, int nid) {
    const X509V3_EXT_METHOD *m = X509V3_EXT_get_nid(nid);
    unsigned char *out = nullptr;
    const int n = ASN1_item_i2d(static_cast<const ASN1_VALUE *>(value), &out, kvrl::call_app(m->it));
    std::string hex = n > 0 ? kvrl_test::to_hex(std::vector<uint8_t>(out, out + n)) : "";
    CRYPTO_mem_release(out, __FILE__, __LINE__);
    return hex;
}

// A certificate with address blocks and AS identifiers from configuration
// text (empty: no extension) or DER given as "der:<hex>".
Cert resource_cert(const char *subject, const char *issuer, const std::string &addr, const std::string &as) {
    std::vector<Ext> exts;
    exts.push_back(x509_test::ca_ext());
    // The same steps serve both extensions; each tuple pairs the method's key with the source text
    // and the hex of the extension's object identifier.
    for (const auto &[nid, text, oid] :
         {std::tuple{kNidAddr, addr, "2b06010505070107"}, std::tuple{kNidAsid, as, "2b06010505070108"}}) {
        if (text.empty()) {
            continue;
        }
        std::string hex;
        // DER goes into the certificate untouched. Only this way can a test have blocks that are
        // out of order or malformed, because configuration text is canonized or refused by
        // build_with.
        if (text.rfind("der:", 0) == 0) {
            hex = text.substr(4);
        } else {
            void *v = build_with(nid, text);
            EXPECT_NE(v, nullptr) << text;
            hex = hex_der(v, nid);
            // v is untyped here, so it is freed through the template of its nid rather than by a
            // typed free function.
            ASN1_item_free(static_cast<ASN1_VALUE *>(v), kvrl::call_app(X509V3_EXT_get_nid(nid)->it));
        }
        exts.push_back(make_ext(oid, true, hex));
    }
    return x509_test::build_cert(subject, issuer, exts);
}

// One chain with what each walk should return and report when the callback answers 1 to every
// failure.
struct ChainRow {
    const char *name;
    std::vector<std::pair<std::string, std::string>> certs;  // (addresses, AS identifiers), leaf first
    int addr_result;
    std::vector<std::pair<int, int>> addr_reports;  // (code, depth)
    int as_result;
    std::vector<std::pair<int, int>> as_reports;
};

// Short names for the two codes that appear in the reports: resources an issuer does not cover,
// and an extension that is not canonical as encoded.
constexpr int kNotSubset = X509_V_ERR_RESOURCE_NOT_SUBSET, kInvalid = X509_V_ERR_INVALID_EXTENSION;

TEST_F(X509Rfc3779, ChainValidation) {
    // IPv6 family first: not canonical as encoded.
    const std::string reversed = "der:" + tlv("30", tlv("30", "04020002" + tlv("30", "0303002001")) +
                                                        tlv("30", "04020001" + tlv("30", "0302000a")));
    const std::string halves = "der:" + tlv("30", tlv("30", "04020001" + tlv("30",
                                                                             "0305070a000000"
                                                                             "0305070a000080")));
    // A family is a two-byte AFI with at most one SAFI byte. Four bytes fit neither form.
    const std::string bad_family = "der:" + tlv("30", tlv("30", "040400010100" + tlv("30", "0302000a")));
    // A coverage failure carries the depth of the issuer that falls short, not of the certificate
    // asking; an encoding failure carries the depth of the certificate itself. The AS walk reports
    // numbers and routing domains separately, so in TrustAnchorInherits it reports depth 2 twice
    // while the address walk does so once.
    const std::vector<ChainRow> rows = {
        {"Nested",
         {{"IPv4:10.1.0.0/16", "AS:10"}, {"IPv4:10.0.0.0/8", "AS:1-100"}, {"IPv4:0.0.0.0/0", "AS:0-1000"}},
         1,
         {},
         1,
         {}},
        {"LeafInheritsFromIntermediate",
         {{"IPv4:inherit", "AS:inherit"}, {"IPv4:10.0.0.0/8", "AS:5"}, {"IPv4:10.0.0.0/8", "AS:5"}},
         1,
         {},
         1,
         {}},
        {"FirstWithoutResources", {{"", ""}, {"IPv4:10.0.0.0/8", "AS:5"}, {"", ""}}, 1, {}, 1, {}},
        {"IssuerLacksFamily",
         {{"IPv6:2001:db8::/48", "RDI:3"}, {"IPv4:10.0.0.0/8", "AS:5"}, {"IPv4:10.0.0.0/8;IPv6:::/0", "AS:5;RDI:3"}},
         1,
         {{kNotSubset, 1}},
         1,
         {{kNotSubset, 1}}},
        {"IssuerTooSmall",
         {{"IPv4:11.0.0.0/8", "AS:7"}, {"IPv4:10.0.0.0/8", "AS:5"}, {"IPv4:0.0.0.0/0", "AS:0-9"}},
         1,
         {{kNotSubset, 1}},
         1,
         {{kNotSubset, 1}}},
        {"IssuerWithoutExtension",
         {{"IPv4:10.0.0.0/8", "AS:5"}, {"", ""}, {"IPv4:10.0.0.0/8", "AS:5"}},
         1,
         {{kNotSubset, 1}},
         1,
         {{kNotSubset, 1}}},
        {"IssuerWithoutExtensionLeafInherits",
         {{"IPv4:inherit", "AS:inherit"}, {"", ""}, {"IPv4:10.0.0.0/8", "AS:5"}},
         1,
         {},
         1,
         {}},
        {"TrustAnchorInherits",
         {{"IPv4:10.0.0.0/24", "AS:5;RDI:1"},
          {"IPv4:10.0.0.0/8", "AS:5;RDI:1"},
          {"IPv4:inherit", "AS:inherit;RDI:inherit"}},
         1,
         {{kNotSubset, 2}},
         1,
         {{kNotSubset, 2}, {kNotSubset, 2}}},
        {"NotCanonicalAsEncoded", {{reversed, ""}, {"IPv4:10.0.0.0/8;IPv6:2001::/16", ""}}, 1, {{kInvalid, 0}}, 1, {}},
        // The issuer's two touching halves are taken as encoded, not merged:
        // the leaf's /24 lies in neither.
        {"IssuerNotCanonicalAsEncoded",
         {{"IPv4:10.0.0.0/24", ""}, {halves, ""}, {"IPv4:0.0.0.0/0", ""}},
         1,
         {{kInvalid, 1}, {kNotSubset, 1}},
         1,
         {}},
        // A family of four bytes in both: unusable, the walk ends with 0
        // and no report of its own.
        {"MalformedFamilyInBoth", {{bad_family, ""}, {bad_family, ""}}, 0, {{kInvalid, 0}, {kInvalid, 1}}, 1, {}},
    };
    for (const ChainRow &row : rows) {
        SCOPED_TRACE(row.name);
        std::vector<Cert> certs;
        // Names link the chain: certificate i is "R" plus i, issued by the next one, and the last
        // is its own issuer. Three entries give R0 from R1, R1 from R2 and R2 from R2.
        for (size_t i = 0; i < row.certs.size(); ++i) {
            const std::string s = "R" + std::to_string(i), iss = "R" + std::to_string(i + 1);
            certs.push_back(resource_cert(s.c_str(), i + 1 == row.certs.size() ? s.c_str() : iss.c_str(),
                                          row.certs[i].first, row.certs[i].second));
        }
        const x509_test::Chain chain(certs);
        // Both walks have the same signature, so each row runs through the address walk and then
        // the AS walk over the same certificates.
        for (const auto &[validate, result, reports] :
             {std::tuple{&X509v3_addr_validate_path, row.addr_result, row.addr_reports},
              std::tuple{&X509v3_asid_validate_path, row.as_result, row.as_reports}}) {
            Recorder rec;
            EXPECT_EQ(result, validate_with(validate, chain.sk.get(), rec));
            std::vector<std::pair<int, int>> got;
            for (const auto &[code, depth, cert] : rec.seen) {
                got.emplace_back(code, depth);
                // The certificate in the context must be the very object found at the reported
                // depth, since the chain is ordered leaf first like certs.
                EXPECT_EQ(certs[static_cast<size_t>(depth)].get(), cert);
            }
            EXPECT_EQ(reports, got);
            // Without a reporter that lets failures pass, the first one ends it.
            if (!reports.empty()) {
                // The same chain again with a callback that answers 0: the walk must return 0
                // after asking exactly once, even for rows that list two reports.
                Recorder strict;
                strict.answer = 0;
                EXPECT_EQ(0, validate_with(validate, chain.sk.get(), strict));
                EXPECT_EQ(1u, strict.seen.size());
            }
        }
    }
}

// The address walk answers 1 once every failure was let pass, whatever the
// callback answered; the AS identifier walk answers the callback's last
// answer.
TEST_F(X509Rfc3779, ResultAfterFailuresLetPass) {
    std::vector<Cert> certs;
    certs.push_back(resource_cert("R0", "R1", "IPv4:11.0.0.0/8", "AS:7"));
    certs.push_back(resource_cert("R1", "R2", "IPv4:10.0.0.0/8", "AS:5"));
    certs.push_back(resource_cert("R2", "R2", "IPv4:0.0.0.0/0", "AS:0-9"));
    const x509_test::Chain chain(certs);
    // Both values are nonzero and so let the failure pass, yet neither is 1. That separates a
    // fixed result from one handed on from the callback.
    for (const int answer : {2, -1}) {
        SCOPED_TRACE(answer);
        Recorder addr, as;
        addr.answer = as.answer = answer;
        EXPECT_EQ(1, validate_with(X509v3_addr_validate_path, chain.sk.get(), addr));
        EXPECT_EQ(1u, addr.seen.size());
        EXPECT_EQ(answer, validate_with(X509v3_asid_validate_path, chain.sk.get(), as));
        EXPECT_EQ(1u, as.seen.size());
    }
}

TEST_F(X509Rfc3779, ValidateResourceSet) {
    Cert inter = resource_cert("I", "T", "IPv4:10.0.0.0/8", "AS:1-9");
    Cert anchor = resource_cert("T", "T", "IPv4:0.0.0.0/0", "AS:0-99");
    // The chain starts empty and the certificates are appended as plain pointers, still owned by
    // inter and anchor. Those are declared first and so outlive it.
    const x509_test::Chain chain({});
    KOVREL_sk_append(chain.sk.get(), inter.get());
    KOVREL_sk_append(chain.sk.get(), anchor.get());
    Blocks inside(static_cast<KOVREL_SK *>(build_with(kNidAddr, "IPv4:10.2.0.0/16")));
    Blocks outside(static_cast<KOVREL_SK *>(build_with(kNidAddr, "IPv4:11.2.0.0/16")));
    Blocks inherit(static_cast<KOVREL_SK *>(build_with(kNidAddr, "IPv4:inherit")));
    EXPECT_EQ(1, X509v3_addr_validate_resource_set(chain.sk.get(), inside.get(), 0));
    EXPECT_EQ(0, X509v3_addr_validate_resource_set(chain.sk.get(), outside.get(), 0));
    EXPECT_EQ(0, X509v3_addr_validate_resource_set(chain.sk.get(), inherit.get(), 0));
    // The last argument says whether the set may inherit. The same inheriting set is refused with
    // 0 and accepted with 1.
    EXPECT_EQ(1, X509v3_addr_validate_resource_set(chain.sk.get(), inherit.get(), 1));
    // No set means nothing to cover, which succeeds; a set without a chain to check it against
    // fails.
    EXPECT_EQ(1, X509v3_addr_validate_resource_set(chain.sk.get(), nullptr, 0));
    EXPECT_EQ(0, X509v3_addr_validate_resource_set(nullptr, inside.get(), 0));
    Asid ids(static_cast<ASIdentifiers *>(build_with(kNidAsid, "AS:3")));
    Asid far(static_cast<ASIdentifiers *>(build_with(kNidAsid, "AS:30")));
    EXPECT_EQ(1, X509v3_asid_validate_resource_set(chain.sk.get(), ids.get(), 0));
    // 30 is within the anchor's 0-99 but not the intermediate's 1-9, so covering by the anchor
    // alone does not help here either.
    EXPECT_EQ(0, X509v3_asid_validate_resource_set(chain.sk.get(), far.get(), 0));
    for (auto *validate : {&X509v3_addr_validate_path, &X509v3_asid_validate_path}) {
        Recorder rec;
        // A missing chain, and below a missing callback, make the walk return 0 with an
        // unspecified error in the context, where no callback is needed to learn of it.
        EXPECT_EQ(0, validate_with(validate, nullptr, rec));
        EXPECT_EQ(X509_V_ERR_UNSPECIFIED, rec.error);
        rec.error = 0;
        EXPECT_EQ(0, validate_with(validate, chain.sk.get(), rec, nullptr));
        EXPECT_EQ(X509_V_ERR_UNSPECIFIED, rec.error);
    }
}

// Several tasks validate chains that share their intermediate and trust
// anchor, whose cached blocks are read by all of them at once (the
// ThreadSanitizer build runs this suite).
TEST(X509ResourceConcurrency, TasksValidateSharedChains) {
    kvrl_test::Opener o(false);
    constexpr int kTasks = 6, kRounds = 4;
    // Each round builds new certificates, so the tasks start on ones that no earlier validation
    // has touched and meet at the first use again.
    for (int round = 0; round < kRounds; ++round) {
        std::vector<Cert> leaves;
        // Declared outside the closure that fills them, because the tasks use them after that run
        // has ended.
        Cert inter, anchor;
        o.run([&] {
            inter = resource_cert("I", "T", "IPv6:2001:db8::/32;IPv4:10.0.0.0/8;IPv4-SAFI:1:10.0.0.0/8", "AS:1-99");
            anchor = resource_cert("T", "T", "IPv4:0.0.0.0/0;IPv6:::/0;IPv4-SAFI:1:0.0.0.0/0", "AS:0-999;RDI:0-9");
            for (int i = 0; i < kTasks; ++i) {
                const std::string addr =
                    "IPv4:10." + std::to_string(i) + ".0.0/16;IPv6:2001:db8:" + std::to_string(i) + "::/48";
                leaves.push_back(resource_cert("L", "I", addr, "AS:" + std::to_string(i + 1)));
            }
            return 0;
        });
        // Atomic because the tasks count into it at the same time.
        std::atomic<int> wrong{0};
        kvrl_test::at_once(kTasks, [&](int i) {
            kvrl_test::Task task(o);
            ASSERT_TRUE(task.ok());
            // Each task has its own chain object, so only the certificates are shared and not the
            // stack that lists them.
            const x509_test::Chain chain({});
            KOVREL_sk_append(chain.sk.get(), leaves[static_cast<size_t>(i)].get());
            KOVREL_sk_append(chain.sk.get(), inter.get());
            KOVREL_sk_append(chain.sk.get(), anchor.get());
            for (int k = 0; k < 5; ++k) {
                Recorder rec;
                // One recorder can serve both walks because neither may report anything: a single
                // entry in seen counts as wrong, even when both results are 1.
                if (validate_with(X509v3_asid_validate_path, chain.sk.get(), rec) != 1 ||
                    validate_with(X509v3_addr_validate_path, chain.sk.get(), rec) != 1 || !rec.seen.empty()) {
                    ++wrong;
                }
            }
            ERR_clear_all();
        });
        EXPECT_EQ(0, wrong.load());
        // The certificates are released only after the tasks are done with them, and inside the
        // opener's run, just as they were built.
        o.run([&] {
            leaves.clear();
            inter.reset();
            anchor.reset();
            return 0;
        });
    }
}

}  // namespace
