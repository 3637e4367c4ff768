// SRTP protection profiles: the list grammar of the setters, which list a
// connection uses, and the use_srtp extension (RFC 5764 section 4.1.1)
// written by the client and chosen and answered by the server.
#include <gtest/gtest.h>

#include <kovrel/err.h>
#include <kovrel/ssl.h>

#include "internal/packet.h"
#include "internal/stack.h"
#include "ssl/ssl_local.h"
#include "ssl/statem/statem_local.h"
#include "test/ssl/ssl_test_support.h"
#include "test/support/opener.h"

#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;
using ssl_test::take_reason;

// Each test gets a fresh DTLS context and one connection made from it. sc_ is the SSL_CONNECTION
// behind s_, so it is not released on its own. The extension writers and parsers are called
// directly on sc_ without a handshake: a test sets a profile list, then feeds or collects raw
// extension bodies.
class Srtp : public kvrl_test::OpenerTest {
  protected:
    void SetUp() override {
        ctx_ = SSL_CTX_create(DTLS_generic_method());
        ASSERT_NE(nullptr, ctx_);
        s_ = SSL_new(ctx_);
        ASSERT_NE(nullptr, s_);
        sc_ = ssl_test::conn(s_);
    }
    void TearDown() override {
        SSL_release(s_);
        SSL_CTX_release(ctx_);
        ERR_clear_all();
    }
    // Keeps the stack's order. A null stack gives an empty vector, so a test that must tell "no
    // list" from an empty one compares the pointer itself.
    static std::vector<std::string> names(KOVREL_SK *sk) {
        std::vector<std::string> out;
        for (int i = 0; sk != nullptr && i < KOVREL_sk_count(sk); ++i) {
            out.emplace_back(static_cast<const SRTP_PROFILE_ENTRY *>(KOVREL_sk_get(sk, i))->name);
        }
        return out;
    }
    // The body the client's constructor writes (after type and length).
    Bytes client_body() {
        std::vector<uint8_t> buf(256);
        kvrl::PacketWriter w;
        EXPECT_TRUE(w.init_fixed(buf));
        EXPECT_EQ(EXT_RETURN_SENT, tls_construct_ctos_use_srtp(sc_, w.raw(), 0, nullptr, 0));
        EXPECT_TRUE(w.finish());
        // The writer's total trims the buffer to what the constructor wrote, so the length check
        // below also covers stray bytes at the end.
        size_t n = 0;
        kvrl_pkt_writer_total(w.raw(), &n);
        buf.resize(n);
        EXPECT_GE(n, 4u);
        // Both fields are 16-bit big-endian. The type must be 14, the number RFC 5764 gives
        // use_srtp, and the length must cover exactly the rest: for a 7-byte body n is 11 and the
        // field holds 7.
        EXPECT_EQ(14, buf[0] << 8 | buf[1]);
        EXPECT_EQ(n - 4, size_t(buf[2] << 8 | buf[3]));
        return Bytes(buf.begin() + 4, buf.end());
    }
    // Takes the parser as a pointer so that one helper drives both the client's and the server's
    // side. The reader points into body, which has to outlive the call. The result is the parser's
    // own: 1 for accepted, 0 for refused.
    int parse(int (*fn)(SSL_CONNECTION *, KVRL_PKT_READER *, unsigned int, X509 *, size_t), const Bytes &body) {
        KVRL_PKT_READER r;
        kvrl_pkt_reader_init(&r, body.data(), body.size());
        return fn(sc_, &r, 0, nullptr, 0);
    }
    SSL_CTX *ctx_ = nullptr;
    SSL *s_ = nullptr;
    SSL_CONNECTION *sc_ = nullptr;
};

TEST_F(Srtp, ProfileListsAreParsedInOrderAndBadOnesLeaveThePreviousList) {
    // The list setters return 0 for success and 1 for failure, the reverse of most calls in these
    // tests.
    ASSERT_EQ(0, SSL_CTX_set_srtp_profile_list(ctx_, "SRTP_AES128_CM_SHA1_80:SRTP_AEAD_AES_128_GCM"));
    const std::vector<std::string> kept = {"SRTP_AES128_CM_SHA1_80", "SRTP_AEAD_AES_128_GCM"};
    EXPECT_EQ(kept, names(ctx_->srtp_profiles));
    // An empty text, a trailing colon and a double colon each produce an empty name, which matches
    // no profile. Names must match whole and in the same case, so a shortened or lengthened name
    // fails too. A repeated profile is known but refused, with a reason of its own.
    struct Case {
        const char *text;
        int reason;
    } const kCases[] = {
        {"", SSL_R_SRTP_UNKNOWN_PROTECTION_PROFILE},
        {"SRTP_AES128_CM_SHA1_80:", SSL_R_SRTP_UNKNOWN_PROTECTION_PROFILE},
        {"SRTP_AES128_CM_SHA1_80::SRTP_AEAD_AES_128_GCM", SSL_R_SRTP_UNKNOWN_PROTECTION_PROFILE},
        {"srtp_aes128_cm_sha1_80", SSL_R_SRTP_UNKNOWN_PROTECTION_PROFILE},
        {"SRTP_AES128_CM_SHA1", SSL_R_SRTP_UNKNOWN_PROTECTION_PROFILE},
        {"SRTP_AES128_CM_SHA1_80x", SSL_R_SRTP_UNKNOWN_PROTECTION_PROFILE},
        {"SRTP_AEAD_AES_256_GCM:SRTP_AEAD_AES_256_GCM", SSL_R_BAD_SRTP_PROTECTION_PROFILE_LIST},
    };
    for (const Case &c : kCases) {
        EXPECT_EQ(1, SSL_CTX_set_srtp_profile_list(ctx_, c.text)) << c.text;
        EXPECT_EQ((ssl_test::Reason{ERR_LIB_SSL, c.reason}), take_reason()) << c.text;
        // The list is not set again between cases, so every refusal is checked against the same
        // two profiles from the first call.
        EXPECT_EQ(kept, names(ctx_->srtp_profiles)) << c.text;
    }
    ASSERT_EQ(
        0, SSL_CTX_set_srtp_profile_list(ctx_, "SRTP_AEAD_ARIA_256_GCM:SRTP_DOUBLE_AEAD_AES_128_GCM_AEAD_AES_128_GCM"));
    // A successful call replaces the whole list: index 0 is now the ARIA profile and no longer the
    // SRTP_AES128_CM_SHA1_80 that survived the refused cases.
    const auto *last = static_cast<const SRTP_PROFILE_ENTRY *>(KOVREL_sk_get(ctx_->srtp_profiles, 0));
    EXPECT_EQ(0x0010u, last->id);
}

// A list handed to the application is a typed stack: no comparison of its
// own, its element functions reached through the three adapters.
TEST_F(Srtp, ProfileListsAreTypedStacksWithoutAComparison) {
    ASSERT_EQ(0, SSL_CTX_set_srtp_profile_list(ctx_, "SRTP_AES128_CM_SHA1_80"));
    ASSERT_EQ(0, SSL_set_srtp_profile_list(s_, "SRTP_AES128_CM_SHA1_32"));
    // One list was set through the context and the other through the connection, so both setters
    // are covered.
    for (const KOVREL_SK *sk : {ctx_->srtp_profiles, SSL_get_srtp_profile_list(s_)}) {
        ASSERT_NE(nullptr, sk);
        EXPECT_EQ(nullptr, sk->comp);
        EXPECT_NE(nullptr, sk->cmp_thunk);
        EXPECT_NE(nullptr, sk->free_thunk);
        EXPECT_NE(nullptr, sk->copy_thunk);
    }
}

TEST_F(Srtp, AConnectionWithoutItsOwnListUsesItsContexts) {
    EXPECT_EQ(nullptr, SSL_get_srtp_profile_list(s_));
    // The context's list is set after s_ was created and still shows through s_: the fallback is
    // resolved when the list is asked for, not fixed by SSL_new.
    ASSERT_EQ(0, SSL_CTX_set_srtp_profile_list(ctx_, "SRTP_AES128_CM_SHA1_32"));
    EXPECT_EQ(std::vector<std::string>{"SRTP_AES128_CM_SHA1_32"}, names(SSL_get_srtp_profile_list(s_)));
    ASSERT_EQ(0, SSL_set_srtp_profile_list(s_, "SRTP_AEAD_AES_256_GCM"));
    EXPECT_EQ(std::vector<std::string>{"SRTP_AEAD_AES_256_GCM"}, names(SSL_get_srtp_profile_list(s_)));
    // Setting lists chooses nothing; a negotiated profile appears only once a peer's extension has
    // been parsed.
    EXPECT_EQ(nullptr, SSL_get_negotiated_srtp_profile(s_));
    EXPECT_EQ(1, SSL_set_srtp_profile_list(nullptr, "SRTP_AEAD_AES_256_GCM"));
    // A listener is a valid SSL object but has no SRTP list: the setter fails as it does for a
    // null pointer, and the getter gives null.
    ssl_test::FakeObject listener(SSL_KIND_DTLS_LISTENER);
    EXPECT_EQ(1, SSL_set_srtp_profile_list(listener.get(), "SRTP_AEAD_AES_256_GCM"));
    EXPECT_EQ(nullptr, SSL_get_srtp_profile_list(listener.get()));
}

TEST_F(Srtp, TheClientOffersItsListAndAcceptsOneOfItsProfiles) {
    ASSERT_EQ(0, SSL_set_srtp_profile_list(s_, "SRTP_AEAD_AES_128_GCM:SRTP_AES128_CM_SHA1_80"));
    // The body is a 2-byte list length counted in bytes (4), the ids 7 and 1 in the order of the
    // list, then a one-byte MKI length of 0.
    EXPECT_EQ((Bytes{0, 4, 0, 7, 0, 1, 0}), client_body());
    // An answer has the same layout with exactly one id. It names id 1, the client's second
    // choice, so any offered profile will do, not just the first.
    EXPECT_EQ(1, parse(tls_parse_stoc_use_srtp, {0, 2, 0, 1, 0}));
    ASSERT_NE(nullptr, SSL_get_negotiated_srtp_profile(s_));
    EXPECT_STREQ("SRTP_AES128_CM_SHA1_80", SSL_get_negotiated_srtp_profile(s_)->name);

    // The fourth body differs from the accepted answer only in its MKI length of 1, and gets the
    // MKI reason. The last is well formed, but id 8 is not among the offered 7 and 1.
    struct Case {
        Bytes body;
        int reason;
    } const kRefused[] = {
        {{0, 4, 0, 7, 0, 1, 0}, SSL_R_BAD_SRTP_PROTECTION_PROFILE_LIST},  // two profiles
        {{0, 2, 0, 1}, SSL_R_BAD_SRTP_PROTECTION_PROFILE_LIST},           // no MKI length
        {{0, 2, 0, 1, 0, 0}, SSL_R_BAD_SRTP_PROTECTION_PROFILE_LIST},     // trailing byte
        {{0, 2, 0, 1, 1}, SSL_R_BAD_SRTP_MKI_VALUE},
        {{0, 2, 0, 8, 0}, SSL_R_BAD_SRTP_PROTECTION_PROFILE_LIST},  // not offered
    };
    for (const Case &c : kRefused) {
        SCOPED_TRACE(::testing::PrintToString(c.body));
        // Puts the state machine back before each body, so that no case depends on the refusal
        // before it.
        kvrl_statem_reset(sc_);
        EXPECT_EQ(0, parse(tls_parse_stoc_use_srtp, c.body));
        EXPECT_EQ((ssl_test::Reason{ERR_LIB_SSL, c.reason}), take_reason());
    }
}

TEST_F(Srtp, TheServerChoosesItsMostPreferredOfferedProfileAndAnswersWithIt) {
    // As ids this list is 1, 2, 7. The first offer below is 7, then 2: id 1 was not offered, so 2
    // is the first match when walking the server's list.
    ASSERT_EQ(0, SSL_set_srtp_profile_list(s_, "SRTP_AES128_CM_SHA1_80:SRTP_AES128_CM_SHA1_32:SRTP_AEAD_AES_128_GCM"));
    // The client prefers P3 over P2; the server's order wins: P2.
    EXPECT_EQ(1, parse(tls_parse_ctos_use_srtp, {0, 4, 0, 7, 0, 2, 0}));
    ASSERT_NE(nullptr, SSL_get_negotiated_srtp_profile(s_));
    EXPECT_EQ(2u, SSL_get_negotiated_srtp_profile(s_)->id);
    // The MKI is skipped; nothing in common gives no profile and no answer.
    EXPECT_EQ(1, parse(tls_parse_ctos_use_srtp, {0, 2, 0, 9, 2, 0xAA, 0xBB}));
    // The earlier choice of id 2 must not survive a later offer without a match.
    EXPECT_EQ(nullptr, SSL_get_negotiated_srtp_profile(s_));
    std::vector<uint8_t> buf(64);
    {
        kvrl::PacketWriter w;
        ASSERT_TRUE(w.init_fixed(buf));
        EXPECT_EQ(EXT_RETURN_NOT_SENT, tls_construct_stoc_use_srtp(sc_, w.raw(), 0, nullptr, 0));
        // Nothing was written, so this writer is dropped instead of finished; the inner scope ends
        // it before buf is used again.
        w.discard();
    }
    // A fresh offer of id 1 gives the constructor a chosen profile to answer with.
    EXPECT_EQ(1, parse(tls_parse_ctos_use_srtp, {0, 2, 0, 1, 0}));
    kvrl::PacketWriter w;
    ASSERT_TRUE(w.init_fixed(buf));
    ASSERT_EQ(EXT_RETURN_SENT, tls_construct_stoc_use_srtp(sc_, w.raw(), 0, nullptr, 0));
    ASSERT_TRUE(w.finish());
    size_t n = 0;
    kvrl_pkt_writer_total(w.raw(), &n);
    // Type 14, extension length 5, list length 2, the chosen id 1, and an empty MKI.
    EXPECT_EQ((Bytes{0, 14, 0, 5, 0, 2, 0, 1, 0}), Bytes(buf.begin(), buf.begin() + long(n)));

    // The server tells list faults from MKI faults. In the last body the MKI length is 0 and one
    // byte follows, which is reported as a bad MKI value, while the client's parser reports a
    // trailing byte as a bad profile list.
    struct Case {
        Bytes body;
        int reason;
    } const kRefused[] = {
        {{0, 3, 0, 1, 0, 0}, SSL_R_BAD_SRTP_PROTECTION_PROFILE_LIST},  // odd list length
        {{0, 6, 0, 1, 0}, SSL_R_BAD_SRTP_PROTECTION_PROFILE_LIST},     // list beyond the body
        {{0, 2, 0, 1}, SSL_R_BAD_SRTP_PROTECTION_PROFILE_LIST},        // no MKI length
        {{0, 2, 0, 1, 1}, SSL_R_BAD_SRTP_MKI_VALUE},                   // MKI missing
        {{0, 2, 0, 1, 0, 7}, SSL_R_BAD_SRTP_MKI_VALUE},                // bytes after the MKI
    };
    for (const Case &c : kRefused) {
        SCOPED_TRACE(::testing::PrintToString(c.body));
        kvrl_statem_reset(sc_);
        EXPECT_EQ(0, parse(tls_parse_ctos_use_srtp, c.body));
        EXPECT_EQ((ssl_test::Reason{ERR_LIB_SSL, c.reason}), take_reason());
    }
}

TEST_F(Srtp, AServerWithoutProfilesIgnoresTheOffer) {
    // The body claims a 3-byte list but carries one byte. It is still accepted with no error
    // queued, because without profiles of its own the server does not judge the offer's contents.
    EXPECT_EQ(1, parse(tls_parse_ctos_use_srtp, {0, 3, 0xFF}));
    EXPECT_EQ(nullptr, SSL_get_negotiated_srtp_profile(s_));
    EXPECT_EQ(0u, ERR_peek_oldest_code());
}

TEST_F(Srtp, AClientWithoutProfilesRefusesAnAnswer) {
    // The same body is accepted when the client has offered id 1. Here nothing was offered, so any
    // answer is unsolicited and is refused with its own reason.
    EXPECT_EQ(0, parse(tls_parse_stoc_use_srtp, {0, 2, 0, 1, 0}));
    EXPECT_EQ((ssl_test::Reason{ERR_LIB_SSL, SSL_R_NO_SRTP_PROFILES}), take_reason());
}

}  // namespace
