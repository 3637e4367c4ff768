// Sessions: their defaults, ids and contexts, the master key, copies, the
// fields the accessors keep, and the connection's current session.
#include "ssl_test_support.h"
#include "test/support/opener.h"

#include "ssl/ssl_session.h"

#include <kovrel/err.h>
#include <kovrel/ssl.h>

#include <cstring>
#include <memory>
#include <vector>

namespace {

using ssl_test::Reason;
using ssl_test::take_reason;

// Drops one reference, which destroys the session only if it was the last. A SessionPtr therefore
// stands for one reference, not for sole ownership.
struct SessionFree {
    void operator()(SSL_SESSION *ss) const { SSL_SESSION_release(ss); }
};
using SessionPtr = std::unique_ptr<SSL_SESSION, SessionFree>;

using Session = kvrl_test::OpenerTest;

TEST_F(Session, NewSessionDefaults) {
    SessionPtr ss(SSL_SESSION_create());
    ASSERT_NE(ss, nullptr);
    EXPECT_EQ(SSL_SESSION_read_timeout(ss.get()), 304);
    EXPECT_EQ(ss->verify_result, 1);
    EXPECT_EQ(ss->tlsext_max_fragment_len_mode, 255);
    EXPECT_EQ(ss->reference_count, 1);
    // The expiry is already consistent at creation, before any setter for time or timeout has run.
    EXPECT_EQ(ss->expiry, ss->time + ss->timeout);
    EXPECT_EQ(SSL_SESSION_can_resume(ss.get()), 0) << "neither an id nor a ticket";
}

TEST_F(Session, IdAndContextLengths) {
    struct Case {
        // The id and the id context setters share this signature, so one table can drive both
        // through the same boundary check.
        int (*set)(SSL_SESSION *, const unsigned char *, unsigned int);
        unsigned len;
        int result;
        Reason reason;
    };
    // Both limits are 32 bytes: 32 is accepted with nothing on the error queue, and 33 is refused
    // with a reason specific to the field.
    const Case cases[] = {
        {SSL_SESSION_set1_id, 32, 1, {0, 0}},
        {SSL_SESSION_set1_id, 33, 0, {ERR_LIB_SSL, SSL_R_SSL_SESSION_ID_TOO_LONG}},
        {SSL_SESSION_set1_id_context, 32, 1, {0, 0}},
        {SSL_SESSION_set1_id_context, 33, 0, {ERR_LIB_SSL, SSL_R_SSL_SESSION_ID_CONTEXT_TOO_LONG}},
    };
    // Holds 33 bytes so that the refused length still describes real memory. The values 1 to 33
    // are nonzero and distinct, so a comparison cannot pass on a zeroed buffer.
    unsigned char bytes[33];
    for (unsigned i = 0; i < sizeof bytes; i++) {
        bytes[i] = static_cast<unsigned char>(i + 1);
    }
    for (const Case &c : cases) {
        SessionPtr ss(SSL_SESSION_create());
        // Empties the queue so that the reason read afterwards can only come from this setter.
        ERR_clear_all();
        EXPECT_EQ(c.set(ss.get(), bytes, c.len), c.result) << c.len;
        EXPECT_EQ(take_reason(), c.reason) << c.len;
    }
    SessionPtr ss(SSL_SESSION_create());
    ASSERT_EQ(SSL_SESSION_set1_id(ss.get(), bytes, 5), 1);
    unsigned len = 0;
    // The pointer leads into the session itself, so passing it back to the setter below makes
    // source and destination overlap.
    const unsigned char *id = SSL_SESSION_read_id(ss.get(), &len);
    EXPECT_EQ(len, 5u);
    EXPECT_EQ(std::memcmp(id, bytes, 5), 0);
    // An id alone is enough to make the session resumable; no ticket was set.
    EXPECT_EQ(SSL_SESSION_can_resume(ss.get()), 1);
    // The session's own buffer may be handed back.
    EXPECT_EQ(SSL_SESSION_set1_id(ss.get(), id, 3), 1);
    EXPECT_EQ(std::memcmp(SSL_SESSION_read_id(ss.get(), &len), bytes, 3), 0);
    EXPECT_EQ(len, 3u);
}

TEST_F(Session, MasterKeyLimitsAndCopies) {
    SessionPtr ss(SSL_SESSION_create());
    // One byte more than the 512 the setter accepts, so the refused call still has a full buffer
    // behind it.
    std::vector<unsigned char> key(513);
    for (size_t i = 0; i < key.size(); i++) {
        key[i] = static_cast<unsigned char>(i * 7 + 3);
    }
    ASSERT_EQ(SSL_SESSION_store_master_key(ss.get(), key.data(), 48), 1);
    EXPECT_EQ(SSL_SESSION_store_master_key(ss.get(), key.data(), 513), 0);
    // A size of 0 asks for the stored length and copies nothing, which is why a null buffer is
    // allowed.
    EXPECT_EQ(SSL_SESSION_copy_master_key(ss.get(), nullptr, 0), 48u) << "the refused key left the old one";
    unsigned char out[64] = {};
    // A buffer that is too small gets the first bytes, and the return value is the number copied:
    // 10 of 48. With room to spare it is the key's own length.
    EXPECT_EQ(SSL_SESSION_copy_master_key(ss.get(), out, 10), 10u);
    EXPECT_EQ(std::memcmp(out, key.data(), 10), 0);
    EXPECT_EQ(SSL_SESSION_copy_master_key(ss.get(), out, sizeof out), 48u);
    EXPECT_EQ(std::memcmp(out, key.data(), 48), 0);
    EXPECT_EQ(SSL_SESSION_store_master_key(ss.get(), key.data(), 512), 1);
    EXPECT_EQ(SSL_SESSION_copy_master_key(ss.get(), nullptr, 0), 512u);
}

TEST_F(Session, OwnedFieldsAndTheirSetters) {
    SessionPtr ss(SSL_SESSION_create());
    ASSERT_EQ(SSL_SESSION_store_hostname(ss.get(), "example.org"), 1);
    EXPECT_STREQ(SSL_SESSION_read_hostname(ss.get()), "example.org");
    // Null is a valid argument that removes the stored name; it is not an error.
    ASSERT_EQ(SSL_SESSION_store_hostname(ss.get(), nullptr), 1);
    EXPECT_EQ(SSL_SESSION_read_hostname(ss.get()), nullptr);

    const unsigned char h2[] = {'h', '2'};
    ASSERT_EQ(SSL_SESSION_store_alpn_selected(ss.get(), h2, 2), 1);
    const unsigned char *alpn = nullptr;
    size_t len = 0;
    SSL_SESSION_read_alpn_selected(ss.get(), &alpn, &len);
    ASSERT_EQ(len, 2u);
    EXPECT_EQ(std::memcmp(alpn, h2, 2), 0);
    EXPECT_NE(alpn, h2) << "the setter keeps a copy";
    // A length of 0 clears the value even though the pointer is not null.
    ASSERT_EQ(SSL_SESSION_store_alpn_selected(ss.get(), h2, 0), 1);
    SSL_SESSION_read_alpn_selected(ss.get(), &alpn, &len);
    EXPECT_EQ(alpn, nullptr);
    EXPECT_EQ(len, 0u);

    ASSERT_EQ(SSL_SESSION_store_ticket_appdata(ss.get(), "app", 3), 1);
    void *data = nullptr;
    EXPECT_EQ(SSL_SESSION_read_ticket_appdata(ss.get(), &data, &len), 1);
    // The length was 0 after the cleared ALPN value, so a 3 here shows that the call wrote it.
    ASSERT_EQ(len, 3u);
    EXPECT_EQ(std::memcmp(data, "app", 3), 0);

    EXPECT_EQ(SSL_SESSION_store_max_early_data(ss.get(), 16384), 1);
    EXPECT_EQ(SSL_SESSION_read_max_early_data(ss.get()), 16384u);
    EXPECT_EQ(SSL_SESSION_store_version(ss.get(), TLS1_3_VERSION), 1);
    EXPECT_EQ(SSL_SESSION_read_version(ss.get()), TLS1_3_VERSION);
}

TEST_F(Session, TimesAndExpiry) {
    SessionPtr ss(SSL_SESSION_create());
    // This setter returns the time it stored, not 1, and a refused time gives 0.
    EXPECT_EQ(SSL_SESSION_store_time(ss.get(), 1000), 1000);
    EXPECT_EQ(SSL_SESSION_store_timeout(ss.get(), 50), 1);
    EXPECT_EQ(SSL_SESSION_read_time(ss.get()), 1000);
    EXPECT_EQ(SSL_SESSION_read_timeout(ss.get()), 50);
    // The setters take seconds while the fields hold nanoseconds, hence the factor: 1000 + 50
    // seconds.
    EXPECT_EQ(ss->expiry, 1050 * kvrl::ssl::ns_per_second);
    // The refusal must also leave timeout and expiry alone; the check for 1050 seconds further
    // down covers this call too.
    EXPECT_EQ(SSL_SESSION_store_timeout(ss.get(), -1), 0);
    // A negative time is refused and leaves the session as it was.
    EXPECT_EQ(SSL_SESSION_store_time(ss.get(), -1), 0);
    EXPECT_EQ(SSL_SESSION_read_time(ss.get()), 1000);
    EXPECT_EQ(ss->expiry, 1050 * kvrl::ssl::ns_per_second);
    EXPECT_EQ(SSL_SESSION_store_time(nullptr, 5), 0);
    EXPECT_EQ(SSL_SESSION_read_time(nullptr), 0);
    // A sum past the clock's range never expires.
    ss->time = ~KVRL_TIME_VALUE{0} - 10;
    // Added without a check, the maximum minus 10 plus 20 would wrap round to 9, and the session
    // would look long expired. The calculation has to stop at the maximum instead.
    ss->timeout = 20;
    // Needed because the two fields were written directly, and the expiry does not follow by
    // itself.
    kvrl::ssl::ssl_session_compute_expiry(ss.get());
    EXPECT_EQ(ss->expiry, ~KVRL_TIME_VALUE{0});
}

TEST_F(Session, CloneIsDeepAndReleaseWipesTheCopyOnly) {
    SessionPtr ss(SSL_SESSION_create());
    const unsigned char key[48] = {1, 2, 3, 4, 5};
    const unsigned char id[4] = {9, 8, 7, 6};
    ASSERT_EQ(SSL_SESSION_store_master_key(ss.get(), key, sizeof key), 1);
    ASSERT_EQ(SSL_SESSION_set1_id(ss.get(), id, sizeof id), 1);
    ASSERT_EQ(SSL_SESSION_store_hostname(ss.get(), "peer.example"), 1);
    // The session owns its ticket and frees it on release, so the buffer has to come from the
    // library's allocator.
    ss->tlsext_tick = static_cast<unsigned char *>(KOVREL_malloc(3));
    std::memcpy(ss->tlsext_tick, "tkt", 3);
    ss->tlsext_tick_length = 3;
    ss->tlsext_tick_lifetime_hint = 7200;
    // Both flags are set so that the two ways of copying can be told apart: the clone keeps
    // unresumable, while the copy made with false starts with both cleared.
    ss->unresumable = 1;
    ss->is_external_psk = 1;

    SessionPtr copy(SSL_SESSION_clone(ss.get()));
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->reference_count, 1);
    EXPECT_NE(copy->tlsext_hostname, ss->tlsext_hostname);
    EXPECT_STREQ(copy->tlsext_hostname, "peer.example");
    ASSERT_NE(copy->tlsext_tick, nullptr);
    // Equal bytes at a different address: a shared ticket would be freed twice once both sessions
    // were released.
    EXPECT_NE(copy->tlsext_tick, ss->tlsext_tick);
    EXPECT_EQ(std::memcmp(copy->tlsext_tick, "tkt", 3), 0);
    EXPECT_EQ(copy->unresumable, 1) << "a clone is the same session";
    EXPECT_EQ(copy->owner_cache, nullptr);

    // With false the ticket bytes and their length are left out, so the new session does not carry
    // the old ticket along.
    SessionPtr fresh(kvrl::ssl::ssl_session_copy(ss.get(), false));
    ASSERT_NE(fresh, nullptr);
    EXPECT_EQ(fresh->tlsext_tick, nullptr);
    EXPECT_EQ(fresh->tlsext_tick_length, 0u);
    EXPECT_EQ(fresh->tlsext_tick_lifetime_hint, 7200u) << "the lifetime hint is a plain field and is copied";
    EXPECT_EQ(fresh->unresumable, 0);
    EXPECT_EQ(fresh->is_external_psk, 0);

    // Destroys the clone, whose count was 1. The original's key must still read back whole, which
    // it would not if the two shared storage that the release wipes.
    copy.reset();
    unsigned char out[48];
    EXPECT_EQ(SSL_SESSION_copy_master_key(ss.get(), out, sizeof out), 48u);
    EXPECT_EQ(std::memcmp(out, key, sizeof key), 0);
}

TEST_F(Session, ReferencesKeepTheSession) {
    SSL_SESSION *ss = SSL_SESSION_create();
    ASSERT_EQ(SSL_SESSION_add_ref(ss), 1);
    // Takes the count from 2 to 1, so the session is still there to be read. The release after the
    // check ends it, and ss must not be used from then on.
    SSL_SESSION_release(ss);
    EXPECT_EQ(ss->reference_count, 1);
    SSL_SESSION_release(ss);
    // Releasing null is allowed and does nothing, so callers can release the result of a failed
    // lookup unchecked.
    SSL_SESSION_release(nullptr);
}

// Gives each test a fresh connection with no session installed. A test that releases the
// connection itself has to null s_, since TearDown releases it again otherwise.
class ConnectionSession : public kvrl_test::OpenerTest {
  protected:
    void SetUp() override {
        ctx_ = SSL_CTX_create(ssl_test::method(kvrl::ssl::m_tls_generic));
        ASSERT_NE(ctx_, nullptr);
        s_ = SSL_new(ctx_);
        ASSERT_NE(s_, nullptr);
    }
    void TearDown() override {
        SSL_release(s_);
        SSL_CTX_release(ctx_);
    }
    SSL_CTX *ctx_ = nullptr;
    SSL *s_ = nullptr;
};

TEST_F(ConnectionSession, InstallTakesAReferenceAndCopiesTheVerifyResult) {
    SSL_SESSION *ss = SSL_SESSION_create();
    // Differs from the default of 1, so finding 20 on the connection proves that it was copied
    // from the session.
    ss->verify_result = 20;
    ASSERT_EQ(SSL_install_session(s_, ss), 1);
    EXPECT_EQ(ss->reference_count, 2);
    EXPECT_EQ(SSL_get_current_session(s_), ss);
    EXPECT_EQ(ssl_test::conn(s_)->verify_result, 20);
    // Acquiring adds a reference that the caller must release. Reading the current session just
    // above added none, which is why the count is 3 and not 4.
    SSL_SESSION *held = SSL_acquire_session(s_);
    EXPECT_EQ(held, ss);
    EXPECT_EQ(ss->reference_count, 3);
    SSL_SESSION_release(held);
    // Installing null detaches the session and gives back the connection's reference, leaving the
    // test's own.
    ASSERT_EQ(SSL_install_session(s_, nullptr), 1);
    EXPECT_EQ(SSL_get_current_session(s_), nullptr);
    EXPECT_EQ(ss->reference_count, 1);
    SSL_SESSION_release(ss);
}

// A reset keeps a session installed for resumption (the handshake starts
// with one); releasing the connection lets it go.
TEST_F(ConnectionSession, ResetKeepsAndReleaseLetsTheSessionGo) {
    SSL_SESSION *ss = SSL_SESSION_create();
    ASSERT_EQ(SSL_install_session(s_, ss), 1);
    ASSERT_EQ(SSL_clear(s_), 1);
    EXPECT_EQ(SSL_get_current_session(s_), ss);
    // One reference for the test and one for the connection; the reset neither dropped nor added
    // any.
    EXPECT_EQ(ss->reference_count, 2);
    SSL_release(s_);
    // Keeps TearDown from releasing the connection twice.
    s_ = nullptr;
    EXPECT_EQ(ss->reference_count, 1);
    SSL_SESSION_release(ss);
}

TEST_F(ConnectionSession, PeerAccessorsFollowTheSession) {
    // No session is installed yet, so each of these accessors has to answer null without reaching
    // through a missing session.
    EXPECT_EQ(SSL_get0_peer_cert(s_), nullptr);
    EXPECT_EQ(SSL_get1_peer_cert(s_), nullptr);
    EXPECT_EQ(SSL_get0_peer_cert_chain(s_), nullptr);
    EXPECT_EQ(SSL_get0_peer_raw_key(s_), nullptr);
    EXPECT_EQ(SSL_get_session_cipher(s_), nullptr);
    // An SSL object of another kind, with no connection behind it. The functions have to check the
    // kind before they touch any connection state.
    ssl_test::FakeObject listener(SSL_KIND_DTLS_LISTENER);
    EXPECT_EQ(SSL_get_current_session(listener.get()), nullptr);
    EXPECT_EQ(SSL_acquire_session(listener.get()), nullptr);
    // Installing null succeeds on a real connection, so the 0 here comes from the kind of object
    // and not from the null session.
    EXPECT_EQ(SSL_install_session(listener.get(), nullptr), 0);
}

// The ticket extension data: a length of 0-65535 and a copy; null data is
// an empty record; a refused length leaves the previous data in place.
TEST_F(ConnectionSession, TicketExtensionData) {
    SSL_CONNECTION *sc = ssl_test::conn(s_);
    // Longer than the lengths tried below, so 65535 can be copied in full and 65536 is refused for
    // its value, not for lack of data.
    std::vector<unsigned char> data(70000, 0x3C);
    ASSERT_EQ(SSL_set_ticket_ext_data(s_, data.data(), 3), 1);
    ASSERT_NE(sc->ticket_ext_data, nullptr);
    EXPECT_EQ(sc->ticket_ext_data->length, 3);
    data[0] = 0;
    EXPECT_EQ(sc->ticket_ext_data->data[0], 0x3C) << "a copy, not the caller's buffer";
    EXPECT_EQ(SSL_set_ticket_ext_data(s_, data.data(), 65536), 0);
    EXPECT_EQ(SSL_set_ticket_ext_data(s_, data.data(), -1), 0);
    // Still the 3 bytes from the first call, so neither refusal freed or replaced the stored
    // record.
    EXPECT_EQ(sc->ticket_ext_data->length, 3);
    ASSERT_EQ(SSL_set_ticket_ext_data(s_, data.data(), 65535), 1);
    EXPECT_EQ(sc->ticket_ext_data->length, 65535);
    // The last of the 65535 bytes, showing that the largest length was copied to its end.
    EXPECT_EQ(sc->ticket_ext_data->data[65534], 0x3C);
    // The length of 10 is ignored when there is no data: the record exists, with length 0 and a
    // null pointer.
    ASSERT_EQ(SSL_set_ticket_ext_data(s_, nullptr, 10), 1);
    EXPECT_EQ(sc->ticket_ext_data->length, 0);
    EXPECT_EQ(sc->ticket_ext_data->data, nullptr);
    ssl_test::FakeObject listener(SSL_KIND_DTLS_LISTENER);
    EXPECT_EQ(SSL_set_ticket_ext_data(listener.get(), data.data(), 1), 0);
    EXPECT_EQ(SSL_set_ticket_ext_callback(listener.get(), nullptr, nullptr), 0);
    EXPECT_EQ(SSL_set_session_secret_callback(listener.get(), nullptr, nullptr), 0);
}

}  // namespace
