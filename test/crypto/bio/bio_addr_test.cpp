// Socket addresses, host:service texts and lookups through the task's
// socket library.
#include "test/crypto/bio/bio_test.h"

#include "platform/host/socket.h"

#include "internal/bio.h"

#include <cstring>
#include <string>
#include <vector>

namespace {

using bio_test::bio_error;
using bio_test::system_error;
using bio_test::take_errors;

// Fixture for tests that may install made-up host addresses such as three.test; clearing them
// afterwards keeps one test's names out of the next.
class Addr : public bio_test::BioTest {
  protected:
    // An override replaces the base version, so BioTest::TearDown has to be called explicitly.
    void TearDown() override {
        hostos::testing::clear_host_addresses();
        BioTest::TearDown();
    }
};

TEST_F(Addr, HostServiceTexts) {
    // The address of a local is a marker that no allocated text can share, which tells an output
    // left alone from one set to null.
    char untouched_mark = 0;
    char *const untouched = &untouched_mark;
    // Each row gives the text, its priority and the expected outputs. Brackets are stripped, so
    // "[::1]:443" yields "::1" and "443". An empty part or "*" is stored as null. Without a colon
    // the priority picks the one output that is written: "example" goes to host or to service, and
    // the other stays untouched.
    const struct {
        const char *text;
        int priority;
        int ok;
        const char *host;  // null: stored null; "~": left untouched
        const char *service;
        int reason;
    } cases[] = {
        {"[::1]:443", 0, 1, "::1", "443", 0},
        {"[::1]", 0, 1, "::1", "~", 0},
        {"[::1]x", 0, 0, "~", "~", BIO_R_MALFORMED_HOST_OR_SERVICE},
        {"[::1", 0, 0, "~", "~", BIO_R_MALFORMED_HOST_OR_SERVICE},
        {"[h]:a:b", 0, 0, "~", "~", BIO_R_MALFORMED_HOST_OR_SERVICE},
        {"a:b:c", 0, 0, "~", "~", BIO_R_AMBIGUOUS_HOST_OR_SERVICE},
        {"host:", 0, 1, "host", nullptr, 0},
        {":443", 0, 1, nullptr, "443", 0},
        {"*:443", 0, 1, nullptr, "443", 0},
        {"host:*", 1, 1, "host", nullptr, 0},
        {"example", BIO_HOSTSERV_PREFER_HOST, 1, "example", "~", 0},
        {"example", BIO_HOSTSERV_PREFER_SERVICE, 1, "~", "example", 0},
        {"*", BIO_HOSTSERV_PREFER_HOST, 1, nullptr, "~", 0},
        {"", BIO_HOSTSERV_PREFER_SERVICE, 1, "~", nullptr, 0},
    };
    for (const auto &c : cases) {
        char *host = untouched;
        char *service = untouched;
        EXPECT_EQ(c.ok, BIO_parse_hostserv(c.text, &host, &service, c.priority)) << c.text;
        // An ASSERT inside the lambda leaves only the lambda, so the other output is still checked
        // and the texts are still freed.
        auto check = [&](const char *want, char *got, const char *what) {
            if (want == nullptr) {
                EXPECT_EQ(nullptr, got) << c.text << " " << what;
            } else if (std::strcmp(want, "~") == 0) {
                // Compares pointers rather than texts: the output must still hold the marker.
                EXPECT_EQ(untouched, got) << c.text << " " << what;
            } else {
                ASSERT_NE(nullptr, got) << c.text << " " << what;
                ASSERT_NE(untouched, got) << c.text << " " << what;
                EXPECT_STREQ(want, got) << c.text << " " << what;
            }
        };
        check(c.host, host, "host");
        check(c.service, service, "service");
        // The marker lives on the stack and must not be freed. A stored null does reach
        // KOVREL_free, as for the service of "host:".
        if (host != untouched) {
            KOVREL_free(host);
        }
        if (service != untouched) {
            KOVREL_free(service);
        }
        // Taken once per row, so an error raised by one text is not charged to the next.
        std::vector<uint32_t> errors = take_errors();
        if (c.reason != 0) {
            ASSERT_EQ(1u, errors.size()) << c.text;
            EXPECT_EQ(bio_error(c.reason), errors[0]) << c.text;
        } else {
            EXPECT_TRUE(errors.empty()) << c.text;
        }
    }
    // Outputs not asked for are not written.
    char *h = nullptr;
    // The service "b" is parsed but has nowhere to go; the host must still be delivered.
    EXPECT_EQ(1, BIO_parse_hostserv("a:b", &h, nullptr, 0));
    EXPECT_STREQ("a", h);
    KOVREL_free(h);
}

TEST_F(Addr, RawAddressesAndTheirTexts) {
    BIO_ADDR *a = BIO_ADDR_new();
    ASSERT_NE(nullptr, a);
    EXPECT_EQ(0, BIO_ADDR_family(a));
    char *t = BIO_ADDR_host_text(a, 1);
    EXPECT_STREQ("0.0.0.0", t);  // a cleared record
    KOVREL_free(t);
    t = BIO_ADDR_service_text(a, 0);
    EXPECT_STREQ("0", t);
    KOVREL_free(t);

    const uint8_t ip[4] = {192, 0, 2, 7};
    const uint8_t port[2] = {0x01, 0xBB};  // 443, network order
    uint16_t net;
    // Copying the bytes keeps them as 01 BB in memory whatever the machine's byte order; read in
    // network order that is 1 * 256 + 187 = 443.
    std::memcpy(&net, port, 2);
    ASSERT_EQ(1, BIO_ADDR_set_raw(a, BIO_AF_INET, ip, 4, net));
    EXPECT_EQ(BIO_AF_INET, BIO_ADDR_family(a));
    EXPECT_EQ(net, BIO_ADDR_rawport(a));
    uint8_t back[4];
    size_t len = 0;
    EXPECT_EQ(1, BIO_ADDR_rawaddress(a, back, &len));
    EXPECT_EQ(4u, len);
    EXPECT_EQ(0, std::memcmp(ip, back, 4));
    // Both outputs are optional; the result alone says whether the record holds an address.
    EXPECT_EQ(1, BIO_ADDR_rawaddress(a, nullptr, nullptr));
    t = BIO_ADDR_service_text(a, 1);
    EXPECT_STREQ("443", t);
    KOVREL_free(t);
    t = BIO_ADDR_host_text(a, 1);
    EXPECT_STREQ("192.0.2.7", t);
    KOVREL_free(t);
    EXPECT_EQ(nullptr, BIO_ADDR_local_path(a));
    // The record is the socket library's layout: length byte, family, port, address.
    const auto *bytes = reinterpret_cast<const uint8_t *>(bio_addr_sockaddr(a));
    // BIO_ADDR_set_raw leaves the length byte at 0, so the size has to come from
    // bio_addr_sockaddr_len, which gives 16 all the same.
    EXPECT_EQ(0, bytes[0]);
    EXPECT_EQ(2, bytes[1]);
    EXPECT_EQ(0x01, bytes[2]);
    EXPECT_EQ(0xBB, bytes[3]);
    EXPECT_EQ(0, std::memcmp(bytes + 4, ip, 4));
    EXPECT_EQ(16, bio_addr_sockaddr_len(a));

    // Only IPv4 with four bytes is taken; a refusal leaves the record.
    const uint8_t six[16] = {};
    // The right family with the wrong length is refused, and so is the other family in the next
    // call. The checks after them show that family and port are still those of the first address.
    EXPECT_EQ(0, BIO_ADDR_set_raw(a, BIO_AF_INET, six, 16, net));
    EXPECT_EQ(0, BIO_ADDR_set_raw(a, 28, six, 16, net));
    EXPECT_EQ(BIO_AF_INET, BIO_ADDR_family(a));
    EXPECT_EQ(net, BIO_ADDR_rawport(a));

    BIO_ADDR *c = BIO_ADDR_clone(a);
    ASSERT_NE(nullptr, c);
    EXPECT_EQ(0, std::memcmp(a, c, sizeof(BIO_ADDR)));
    // Another family is refused by copy and clone; the target is cleared.
    BIO_ADDR odd;
    BIO_ADDR_clear(&odd);
    // Written straight into the record, because BIO_ADDR_set_raw would refuse this family.
    odd.sin.sin_family = 1;
    EXPECT_EQ(0, BIO_ADDR_copy(c, &odd));
    EXPECT_EQ(0, BIO_ADDR_family(c));
    EXPECT_EQ(nullptr, BIO_ADDR_clone(&odd));
    EXPECT_EQ(0, BIO_ADDR_rawport(&odd));
    EXPECT_EQ(0, BIO_ADDR_rawaddress(&odd, back, &len));
    BIO_ADDR_clear(&odd);
    // A cleared record, with family 0, may be copied, unlike one with a foreign family.
    EXPECT_EQ(1, BIO_ADDR_copy(c, &odd));
    EXPECT_EQ(0, BIO_ADDR_copy(nullptr, a));
    EXPECT_EQ(nullptr, BIO_ADDR_clone(nullptr));
    // From a socket address the length byte comes along.
    kvrl_sockaddr_in sin{};
    sin.sin_len = 16;
    sin.sin_family = 2;
    EXPECT_EQ(1, bio_addr_from_sockaddr(c, reinterpret_cast<const kvrl_sockaddr *>(&sin)));
    // Here the length byte is the 16 set in sin, where BIO_ADDR_set_raw left 0.
    EXPECT_EQ(16, reinterpret_cast<const uint8_t *>(bio_addr_sockaddr(c))[0]);
    sin.sin_family = 28;
    EXPECT_EQ(0, bio_addr_from_sockaddr(c, reinterpret_cast<const kvrl_sockaddr *>(&sin)));
    // As with copy, a refused family leaves the target cleared.
    EXPECT_EQ(0, BIO_ADDR_family(c));
    BIO_ADDR_free(c);
    BIO_ADDR_free(a);
    BIO_ADDR_free(nullptr);
}

// Converts the stored network-order port to host order, so tests can compare it with plain numbers
// such as 443.
uint16_t port_of(const BIO_ADDRINFO *ai) {
    return kvrl::bio::from_net16(BIO_ADDR_rawport(BIO_ADDRINFO_get_address(ai)));
}

// Collects the numeric host texts in list order; a null list gives an empty vector. Each text is
// copied into a string before it is freed. A null text would break the push_back, so this is for
// tests where the socket library can convert addresses.
std::vector<std::string> hosts_of(const BIO_ADDRINFO *list) {
    std::vector<std::string> out;
    for (const BIO_ADDRINFO *p = list; p != nullptr; p = BIO_ADDRINFO_get_next(p)) {
        char *t = BIO_ADDR_host_text(BIO_ADDRINFO_get_address(p), 1);
        out.push_back(t);
        KOVREL_free(t);
    }
    return out;
}

TEST_F(Addr, LookupOfNumbersNamesAndServices) {
    BIO_ADDRINFO *res = nullptr;
    ASSERT_EQ(1, BIO_lookup_ex("127.0.0.1", "443", BIO_LOOKUP_AS_CLIENT, BIO_AF_UNSPEC, BIO_SOCK_STREAM, 0, &res));
    ASSERT_NE(nullptr, res);
    EXPECT_EQ(BIO_AF_INET, BIO_ADDRINFO_get_family(res));
    EXPECT_EQ(BIO_SOCK_STREAM, BIO_ADDRINFO_get_socktype(res));
    // The caller asked for protocol 0, and the lookup filled in 6 (TCP) from the stream type. The
    // datagram lookup below gets 17 (UDP) in the same way.
    EXPECT_EQ(6, BIO_ADDRINFO_get_protocol(res));
    EXPECT_EQ(443, port_of(res));
    EXPECT_EQ(nullptr, BIO_ADDRINFO_get_next(res));
    BIO_ADDRINFO_release(res);

    const uint8_t three[3][4] = {{192, 0, 2, 10}, {192, 0, 2, 20}, {192, 0, 2, 30}};
    // Three addresses for one name must come back as three linked entries in the order given here.
    hostos::testing::set_host_addresses("three.test", three, 3);
    ASSERT_EQ(1, BIO_lookup_basic("three.test", "domain", BIO_LOOKUP_AS_CLIENT, BIO_AF_INET, BIO_SOCK_DGRAM, &res));
    EXPECT_EQ((std::vector<std::string>{"192.0.2.10", "192.0.2.20", "192.0.2.30"}), hosts_of(res));
    for (const BIO_ADDRINFO *p = res; p != nullptr; p = BIO_ADDRINFO_get_next(p)) {
        EXPECT_EQ(53, port_of(p));  // "domain" over UDP
        EXPECT_EQ(17, BIO_ADDRINFO_get_protocol(p));
    }
    BIO_ADDRINFO_release(res);

    // A host without addresses: success and an empty list.
    hostos::testing::set_host_addresses("none.test", three, 0);
    // A non-null junk value, so that the null below can only come from the lookup. It must never
    // be released.
    res = reinterpret_cast<BIO_ADDRINFO *>(this);
    ASSERT_EQ(1, BIO_lookup_basic("none.test", "80", BIO_LOOKUP_AS_CLIENT, 0, BIO_SOCK_STREAM, &res));
    EXPECT_EQ(nullptr, res);

    // No host: any address, for clients and servers alike.
    for (int type : {BIO_LOOKUP_AS_CLIENT, BIO_LOOKUP_AS_SERVER}) {
        // The service is given by name, and "http" over a stream socket resolves to port 80.
        ASSERT_EQ(1, BIO_lookup_basic(nullptr, "http", type, 0, BIO_SOCK_STREAM, &res));
        EXPECT_EQ((std::vector<std::string>{"0.0.0.0"}), hosts_of(res));
        EXPECT_EQ(80, port_of(res));
        BIO_ADDRINFO_release(res);
    }
    // A missing service means port 0, whereas the text "0" is refused in LookupFailures.
    ASSERT_EQ(1, BIO_lookup_basic("127.0.0.1", nullptr, 0, 0, BIO_SOCK_STREAM, &res));
    EXPECT_EQ(0, port_of(res));
    BIO_ADDRINFO_release(res);
    // A leading space and a plus sign are accepted before the digits.
    ASSERT_EQ(1, BIO_lookup_basic("127.0.0.1", " +80", 0, 0, BIO_SOCK_STREAM, &res));
    EXPECT_EQ(80, port_of(res));
    BIO_ADDRINFO_release(res);
}

TEST_F(Addr, LookupFailures) {
    BIO_ADDRINFO *res = nullptr;
    // The rows "0" and "65536" lie just outside the port range 1 to 65535. "80x" starts like a
    // number and is refused as malformed, while "nosuchservice" goes to the service lookup and
    // fails there with a system error. Each row has a service because the failure messages print
    // it; the host may be null.
    const struct {
        const char *host, *service;
        int type, family;
        std::vector<uint32_t> errors;
        const char *data;
    } cases[] = {
        {"127.0.0.1", "0", 0, 0, {bio_error(BIO_R_MALFORMED_HOST_OR_SERVICE)}, ""},
        {"127.0.0.1", "65536", 0, 0, {bio_error(BIO_R_MALFORMED_HOST_OR_SERVICE)}, ""},
        {"127.0.0.1", "-1", 0, 0, {bio_error(BIO_R_MALFORMED_HOST_OR_SERVICE)}, ""},
        {"127.0.0.1", "80x", 0, 0, {bio_error(BIO_R_MALFORMED_HOST_OR_SERVICE)}, ""},
        {"127.0.0.1", "nosuchservice", 0, 0, {system_error(2)}, "calling getservbyname()"},
        {nullptr, "80", 2, 0, {bio_error(ERR_R_INTERNAL_ERROR)}, ""},
        {"127.0.0.1", "80", 0, 28, {bio_error(BIO_R_UNSUPPORTED_PROTOCOL_FAMILY)}, ""},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(0, BIO_lookup_basic(c.host, c.service, c.type, c.family, BIO_SOCK_STREAM, &res)) << c.service;
        // The newest error's data has to be read before take_errors removes the errors from the
        // queue.
        EXPECT_EQ(c.data, bio_test::newest_data()) << c.service;
        EXPECT_EQ(c.errors, take_errors()) << c.service;
    }
    // ADDRINFO accessors take null.
    EXPECT_EQ(nullptr, BIO_ADDRINFO_get_next(nullptr));
    EXPECT_EQ(0, BIO_ADDRINFO_get_family(nullptr));
    EXPECT_EQ(0, BIO_ADDRINFO_get_protocol(nullptr));
    EXPECT_EQ(nullptr, BIO_ADDRINFO_get_address(nullptr));
    BIO_ADDRINFO_release(nullptr);
}

// Uses a bare Opener instead of the BioTest fixture, so the calls run without a socket library.
TEST(AddrWithoutSockets, HostLookupFailsAndTextsAreMissing) {
    kvrl_test::Opener o;
    BIO_ADDRINFO *res = nullptr;
    EXPECT_EQ(0, BIO_lookup_basic("localhost", "80", 0, 0, BIO_SOCK_STREAM, &res));
    EXPECT_EQ(system_error(1000), ERR_peek_newest_code());
    EXPECT_EQ("calling gethostbyname()", bio_test::newest_data());
    BIO_ADDR *a = BIO_ADDR_new();
    EXPECT_EQ(nullptr, BIO_ADDR_host_text(a, 1));  // no address-to-text call
    char *h = reinterpret_cast<char *>(a);
    // Both outputs start as a non-null pointer, so the nulls below prove that the failed call
    // cleared them. They point at the record itself and must not be freed as texts.
    char *s = h;
    EXPECT_EQ(0, bio_addr_texts(a, 1, &h, &s));
    EXPECT_EQ(nullptr, h);
    EXPECT_EQ(nullptr, s);
    BIO_ADDR_free(a);
    // Empties the queue so that the count of two below covers BIO_socket alone.
    ERR_clear_all();

    // Socket calls fail the way the socket library's failures are reported.
    EXPECT_EQ(-1, BIO_socket(BIO_AF_INET, BIO_SOCK_STREAM, 0));
    std::vector<uint32_t> errors = take_errors();
    ASSERT_EQ(2u, errors.size());
    // The system error comes first and the BIO reason after it. Only the flag of the first is
    // tested, which leaves its exact code open.
    EXPECT_EQ(ERR_SYSTEM_FLAG, errors[0] & ERR_SYSTEM_FLAG);
    EXPECT_EQ(bio_error(BIO_R_UNABLE_TO_CREATE_SOCKET), errors[1]);
    EXPECT_EQ(0, BIO_closesocket(3));
    BIO *c = BIO_new_connector("127.0.0.1:80");
    // Even with a numeric host, the connector ends in the same system error as the localhost
    // lookup above.
    EXPECT_EQ(-1, BIO_ctrl(c, BIO_C_RUN_STATE_MACHINE, 0, nullptr));
    EXPECT_EQ(system_error(1000), ERR_peek_newest_code());
    BIO_free(c);
    ERR_clear_all();
}

}  // namespace
