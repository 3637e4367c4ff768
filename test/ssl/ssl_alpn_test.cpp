// ALPN settings: the offered list's form checks, clearing, the result
// query, and the choice of a common protocol (the server's order decides).
#include <kovrel/ssl.h>

#include "ssl/ssl_local.h"
#include "test/ssl/ssl_test_support.h"
#include "test/support/opener.h"

#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

// A plain literal converts to std::string only up to its first zero byte, so lists that contain
// \x00 are built with an explicit length before they come here.
Bytes wire(const std::string &s) { return Bytes(s.begin(), s.end()); }

class Alpn : public kvrl_test::OpenerTest {
  protected:
    void SetUp() override {
        ctx_ = SSL_CTX_create(TLS_generic_method());
        ASSERT_NE(nullptr, ctx_);
    }
    // gtest runs this even when the assertion in SetUp failed, so ctx_ can still be null here.
    void TearDown() override { SSL_CTX_release(ctx_); }
    SSL_CTX *ctx_ = nullptr;
};

TEST_F(Alpn, OfferedListsAreCheckedAndARefusedOneLeavesTheOld) {
    struct Case {
        const char *what;
        Bytes list;
        // What the setter returns: 0 means the list was accepted, 1 that it was refused.
        int result;
    } const kCases[] = {
        {"two entries", wire(std::string("\x02h2\x08http/1.1", 12)), 0},
        {"one byte short",
         wire("\x03"
              "ab"),
         1},
        {"an empty entry", wire(std::string("\x02h2\x00", 4)), 1},
        {"a single byte", wire("\x01"), 1},
    };
    const Bytes good = wire("\x08http/1.1");
    for (const Case &c : kCases) {
        // Installed afresh each round, so a refused list always has the same known predecessor to
        // leave in place.
        ASSERT_EQ(0, SSL_CTX_set_alpn_offer(ctx_, good.data(), unsigned(good.size())));
        EXPECT_EQ(c.result, SSL_CTX_set_alpn_offer(ctx_, c.list.data(), unsigned(c.list.size()))) << c.what;
        const Bytes want = c.result == 0 ? c.list : good;
        EXPECT_EQ(want, Bytes(ctx_->alpn, ctx_->alpn + ctx_->alpn_len)) << c.what;
    }
    // Length 0 clears the setting even though the pointer is valid, and counts as success.
    EXPECT_EQ(0, SSL_CTX_set_alpn_offer(ctx_, good.data(), 0));
    EXPECT_EQ(nullptr, ctx_->alpn);
    EXPECT_EQ(0u, ctx_->alpn_len);
}

TEST_F(Alpn, ConnectionTakesTheContextsListAndItsOwn) {
    const Bytes ctx_list = wire("\x08http/1.1"), own = wire("\x02h2");
    ASSERT_EQ(0, SSL_CTX_set_alpn_offer(ctx_, ctx_list.data(), unsigned(ctx_list.size())));
    SSL *s = SSL_new(ctx_);
    ASSERT_NE(nullptr, s);
    SSL_CONNECTION *sc = ssl_test::conn(s);
    EXPECT_EQ(ctx_list, Bytes(sc->extension_state.alpn, sc->extension_state.alpn + sc->extension_state.alpn_len));
    EXPECT_EQ(0, SSL_set_alpn_offer(s, own.data(), unsigned(own.size())));
    EXPECT_EQ(own, Bytes(sc->extension_state.alpn, sc->extension_state.alpn + sc->extension_state.alpn_len));
    // Both outputs start with non-empty values, so the checks below show that the query overwrites
    // them when no protocol has been negotiated.
    const unsigned char *chosen = reinterpret_cast<const unsigned char *>("x");
    unsigned int len = 7;
    SSL_get0_alpn_result(s, &chosen, &len);
    EXPECT_EQ(nullptr, chosen);
    EXPECT_EQ(0u, len);
    SSL_release(s);
}

TEST_F(Alpn, ChoiceFollowsTheServersOrder) {
    struct Case {
        const char *what;
        Bytes server, client;
        // 1 means a common protocol was found. 2 means none was, and the client's first entry is
        // handed back instead: with server h2 and client http/1.1,z the output is http/1.1.
        int result;
        std::string chosen;
    } const kCases[] = {
        {"server b,a; client a,b",
         wire("\x01"
              "b\x01"
              "a"),
         wire("\x01"
              "a\x01"
              "b"),
         1, "b"},
        {"no overlap", wire("\x02h2"), wire("\x08http/1.1\x01z"), 2, "http/1.1"},
        {"an empty server entry is skipped", wire(std::string("\x00\x02h2", 4)), wire("\x02h2"), 1, "h2"},
        {"a server entry past the end", wire("\x09h2"), wire("\x02h2"), 2, "h2"},
    };
    // In the last case the length byte claims 9 bytes but only 2 follow, so the server's h2 does
    // not count as a match. The h2 that comes out is the client's first entry, hence result 2 and
    // not 1.
    for (const Case &c : kCases) {
        unsigned char *out = nullptr;
        unsigned char outlen = 0;
        EXPECT_EQ(c.result, SSL_choose_next_protocol(&out, &outlen, c.server.data(), unsigned(c.server.size()),
                                                     c.client.data(), unsigned(c.client.size())))
            << c.what;
        ASSERT_NE(nullptr, out) << c.what;
        // The output is a pointer and a length with no terminator, so the string must be built
        // from both.
        EXPECT_EQ(c.chosen, std::string(reinterpret_cast<char *>(out), outlen)) << c.what;
    }
    unsigned char *out = reinterpret_cast<unsigned char *>(1);
    unsigned char outlen = 9;
    const Bytes server = wire("\x02h2");
    // An empty client list has no first entry to fall back on: the result is still 2, but the
    // preset pointer and length are reset to null and 0.
    EXPECT_EQ(2, SSL_choose_next_protocol(&out, &outlen, server.data(), 3, server.data(), 0));
    EXPECT_EQ(nullptr, out);
    EXPECT_EQ(0, outlen);
}

}  // namespace
