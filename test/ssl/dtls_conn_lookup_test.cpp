// The listener's peer-address tables: the entry hash against Wycheproof's
// SipHash-2-4 vectors, the address encoding, and finding, replacing and
// removing entries.
#include <gtest/gtest.h>

#include <kovrel/bio.h>

#include "internal/endian.h"
#include "ssl/dtls_conn_lookup.h"
#include "test/support/json.h"
#include "test/support/opener.h"

#include <cstring>
#include <set>
#include <vector>

namespace {

using kvrl_test::Json;

class ConnLookup : public kvrl_test::OpenerTest {
  protected:
    void SetUp() override {
        t_ = dtls_conn_lookup_new();
        ASSERT_NE(nullptr, t_);
    }
    void TearDown() override { dtls_conn_lookup_free(t_); }
    // Builds 192.0.2.last. The port is laid out high byte first and copied as memory, so it is in
    // network order whatever the host's byte order: 0x1234 is stored as the bytes 0x12, 0x34.
    static BIO_ADDR addr(uint8_t last, uint16_t port) {
        BIO_ADDR a{};
        const unsigned char ip[4] = {192, 0, 2, last};
        const unsigned char be[2] = {uint8_t(port >> 8), uint8_t(port)};
        unsigned short stored = 0;
        std::memcpy(&stored, be, 2);
        EXPECT_EQ(1, BIO_ADDR_set_raw(&a, BIO_AF_INET, ip, 4, stored));
        return a;
    }
    // Only the peer address is filled in; that is enough for a datagram to be looked up or to name
    // a new entry.
    static KVRL_RX_DATAGRAM datagram_from(const BIO_ADDR &a) {
        KVRL_RX_DATAGRAM d{};
        BIO_ADDR_copy(&d.peer, &a);
        return d;
    }
    // Distinct addresses of the table stand for connections: the table
    // never looks behind the pointer.
    SSL *conn(int i) { return reinterpret_cast<SSL *>(&tokens_[i]); }
    DTLS_CONN_LOOKUP *t_ = nullptr;
    // Eight separate ints provide eight distinct pointers, so conn accepts 0 to 7.
    int tokens_[8] = {};
};

// The entry hash is SipHash-2-4 of the encoded address under the table's
// key, reduced to its low 32 bits.
TEST_F(ConnLookup, TheEntryHashIsTheLow32BitsOfSipHash24) {
    const Json doc = Json::parse_file(kvrl_test::vector_path("wycheproof/siphash_2_4_test.json"));
    size_t checked = 0;
    for (const Json &g : doc["testGroups"].array()) {
        for (const Json &t : g["tests"].array()) {
            const auto key = t.hex("key");
            const auto msg = t.hex("msg");
            const auto tag = t.hex("tag");
            ASSERT_EQ(16u, key.size());
            ASSERT_EQ(8u, tag.size());
            // SipHash's 8-byte tag is little-endian, so its first four bytes are the low 32 bits.
            const uint32_t want = kvrl::load_le32(tag.data());
            // One comparison covers both kinds of vector: a valid tag must equal the hash and an
            // invalid one must differ from it.
            EXPECT_EQ(want == dtls_conn_key_hash(key.data(), msg.data(), msg.size()), t["result"].str() == "valid")
                << "tcId " << t["tcId"].integer();
            ++checked;
        }
    }
    // Without this count the test would also pass if the loops had found no vectors at all.
    EXPECT_EQ(size_t(doc["numberOfTests"].integer()), checked);
}

TEST_F(ConnLookup, AddressesAreEncodedWithFamilyPortAndAddress) {
    const BIO_ADDR a = addr(7, 0x1234);
    unsigned char key[DTLS_CONN_ADDR_KEY_MAX];
    // Ten bytes: four for the family, two for the port and four for the IPv4 address.
    ASSERT_EQ(10u, dtls_conn_addr_key(&a, key));
    // The port goes in as stored: network order.
    const std::vector<unsigned char> want = {0, 0, 0, BIO_AF_INET, 0x12, 0x34, 192, 0, 2, 7};
    EXPECT_EQ(want, std::vector<unsigned char>(key, key + 10));
    BIO_ADDR none{};
    // An address without a family encodes to the four family bytes alone, with no port or address
    // after them. key still holds the previous encoding, so only these four are compared.
    ASSERT_EQ(4u, dtls_conn_addr_key(&none, key));
    EXPECT_EQ(0, std::memcmp(key, "\0\0\0\0", 4));
}

TEST_F(ConnLookup, FindInsertReplaceRemoveAndCount) {
    EXPECT_EQ(0u, dtls_conn_lookup_count(t_));
    // a and a_other_port share an IP address and differ only in the port, which must be enough to
    // give them separate entries.
    const BIO_ADDR a = addr(1, 4433), a_other_port = addr(1, 4434), b = addr(2, 4433);
    const KVRL_RX_DATAGRAM from_a = datagram_from(a), from_other_port = datagram_from(a_other_port),
                           from_b = datagram_from(b);
    EXPECT_EQ(nullptr, dtls_conn_lookup_find(t_, &from_a));
    ASSERT_EQ(1, dtls_conn_lookup_insert(t_, &a, conn(0)));
    ASSERT_EQ(1, dtls_conn_lookup_insert_from_datagram(t_, &from_other_port, conn(1)));
    EXPECT_EQ(conn(0), dtls_conn_lookup_find(t_, &from_a));
    EXPECT_EQ(conn(1), dtls_conn_lookup_find(t_, &from_other_port));
    EXPECT_EQ(nullptr, dtls_conn_lookup_find(t_, &from_b));
    // The same address again: one entry, the later connection.
    ASSERT_EQ(1, dtls_conn_lookup_insert(t_, &a, conn(2)));
    EXPECT_EQ(2u, dtls_conn_lookup_count(t_));
    EXPECT_EQ(conn(2), dtls_conn_lookup_find(t_, &from_a));
    // A null connection is refused and leaves no entry behind, so removing b right after finds
    // nothing and returns 0.
    EXPECT_EQ(0, dtls_conn_lookup_insert(t_, &b, nullptr));
    EXPECT_EQ(0, dtls_conn_lookup_remove(t_, &b));
    EXPECT_EQ(2u, dtls_conn_lookup_count(t_));
    EXPECT_EQ(1, dtls_conn_lookup_remove(t_, &a));
    EXPECT_EQ(nullptr, dtls_conn_lookup_find(t_, &from_a));
    // The entry left is the one for the same IP address with port 4434: removal matches the whole
    // address, not just the IP.
    EXPECT_EQ(1u, dtls_conn_lookup_count(t_));
}

TEST_F(ConnLookup, ForEachVisitsEveryEntryOnce) {
    for (int i = 0; i < 6; ++i) {
        const BIO_ADDR a = addr(uint8_t(10 + i), 500);
        ASSERT_EQ(1, dtls_conn_lookup_insert(t_, &a, conn(i)));
    }
    // A multiset keeps duplicates, so an entry visited twice would show up; a plain set would hide
    // it.
    std::multiset<SSL *> seen;
    dtls_conn_lookup_for_each(
        t_, [](SSL *s, DTLS_CONN_ENTRY *, void *arg) { static_cast<std::multiset<SSL *> *>(arg)->insert(s); }, &seen);
    // Six visits in all and one for each of the six connections leave no room for a repeated,
    // skipped or foreign entry.
    ASSERT_EQ(6u, seen.size());
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(1u, seen.count(conn(i)));
    }
}

}  // namespace
