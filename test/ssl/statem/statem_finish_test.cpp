// Finished, ChangeCipherSpec and KeyUpdate, and the set-up and completion
// of a handshake.
#include "test/ssl/statem/statem_msgs_support.h"
#include "ssl/d1_lib.h"
#include "ssl/statem/statem_dtls.h"
#include "test/ssl/statem/dtls_state_support.h"

#include <string>

namespace {

using msgs_test::Body;
using msgs_test::MsgsTest;
using msgs_test::Reader;

// The same 32 bytes serve as the value the server expects and as the body of a good message, so
// each test changes just one thing (a byte, the length, the record boundary or the epoch) and the
// refusal it sees comes from that change.
class Finished : public MsgsTest {
  protected:
    // A TLS 1.3 server about to check a client Finished whose expected value
    // is `expected`; with a post-handshake request outstanding it installs
    // no keys, so no key schedule is needed.
    void tls13_server_expecting(const std::vector<unsigned char> &expected) {
        use_method(sc_, kvrl::ssl::m_tls13_server);
        attach_reader(sc_);
        sc_->pha_state = PHA_REQUESTED;
        sc_->post_handshake_auth_digest = EVP_MD_CTX_new();
        // The stored length matters as much as the bytes: the check compares it with the length of
        // the incoming body, so both have to be set together. No bound is checked here, and the
        // tests pass 32 bytes.
        std::memcpy(sc_->tls_state.peer_finished_value, expected.data(), expected.size());
        sc_->tls_state.peer_finished_value_len = expected.size();
    }
    std::vector<unsigned char> value_ = std::vector<unsigned char>(32, 0xA5);
};

TEST_F(Finished, Tls13ServerTakesTheExpectedValue) {
    tls13_server_expecting(value_);
    Reader in(value_);
    EXPECT_EQ(MSG_RESULT_FINISHED_READING, tls_process_finished(sc_, &in.r));
    expect_ok(sc_);
    // An accepted Finished is kept on the connection with its length. On refusal the length stays
    // 0, which WrongValuesAreRefused relies on.
    ASSERT_EQ(32u, sc_->previous_client_finished_len);
    EXPECT_EQ(0, std::memcmp(value_.data(), sc_->previous_client_finished, 32));
    // No more unprotected alerts once the client's Finished is in.
    EXPECT_EQ(0, reader_.plain_alerts);
}

// Two kinds of failure get different alerts. A body of the right length with wrong content is a
// decrypt error, while a body of the wrong length is a decode error whatever it holds. The flips
// hit index 0 and index 31, so a comparison that skipped either end of the value would show up.
TEST_F(Finished, WrongValuesAreRefused) {
    struct Row {
        size_t flip;  // index of the byte changed, or npos
        size_t len;
        int alert;
        int reason;
    };
    const Row rows[] = {
        {0, 32, AD_DECRYPT_ERROR, SSL_R_DIGEST_CHECK_FAILED},
        {31, 32, AD_DECRYPT_ERROR, SSL_R_DIGEST_CHECK_FAILED},
        {std::string::npos, 31, AD_DECODE_ERROR, SSL_R_BAD_DIGEST_LENGTH},
        {std::string::npos, 33, AD_DECODE_ERROR, SSL_R_BAD_DIGEST_LENGTH},
        {std::string::npos, 0, AD_DECODE_ERROR, SSL_R_BAD_DIGEST_LENGTH},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(testing::Message() << r.flip << " " << r.len);
        // GoogleTest runs the fixture's set-up once per test, not once per row. A row leaves sc_
        // with a fatal error recorded, so the next one needs a new connection. TearDown comes
        // first, which keeps the calls paired with the SetUp before the test body and the TearDown
        // after it.
        TearDown();
        SetUp();
        tls13_server_expecting(value_);
        std::vector<unsigned char> body = value_;
        // Length 31 drops the last byte, 33 appends one more 0xA5 and 0 empties the body. In the
        // 33 case the first 32 bytes still match, so nothing but the length can cause the refusal.
        body.resize(r.len, 0xA5);
        if (r.flip != std::string::npos) {
            // Flipping a single bit turns 0xA5 into 0xA4, the smallest difference the comparison
            // has to notice.
            body[r.flip] ^= 0x01;
        }
        Reader in(body);
        EXPECT_EQ(MSG_RESULT_ERROR, tls_process_finished(sc_, &in.r));
        expect_fatal(sc_, r.alert, r.reason);
        EXPECT_EQ(0u, sc_->previous_client_finished_len);
    }
}

// RFC 8446 section 5.1: a Finished that does not end its record.
TEST_F(Finished, Tls13FinishedMustEndItsRecord) {
    tls13_server_expecting(value_);
    // The reader now reports a byte left in the record behind the message. The Finished value
    // itself is correct, so only the record boundary check can refuse it.
    reader_.pending = 1;
    Reader in(value_);
    EXPECT_EQ(MSG_RESULT_ERROR, tls_process_finished(sc_, &in.r));
    expect_fatal(sc_, AD_UNEXPECTED_MESSAGE, SSL_R_NOT_ON_RECORD_BOUNDARY);
}

// DTLS 1.3: a Finished must come under handshake keys (epoch 2 or later).
TEST_F(Finished, Dtls13FinishedBeforeHandshakeKeysIsUnexpected) {
    tls13_server_expecting(value_);
    // The helper sets the connection up for TLS 1.3, and only the method is then exchanged for the
    // DTLS one. The expected value stays in place and would match, so the epoch decides: 1 is the
    // highest that is still too low.
    sc_->base.method = kvrl::ssl::dtls13_server_method();
    reader_.epoch = 1;
    Reader in(value_);
    EXPECT_EQ(MSG_RESULT_ERROR, tls_process_finished(sc_, &in.r));
    expect_fatal(sc_, AD_UNEXPECTED_MESSAGE, SSL_R_UNEXPECTED_MESSAGE);
}

class Tls12Finished : public MsgsTest {
  protected:
    // A TLS 1.2 connection with a master secret and a transcript.
    void prepare(SSL_CONNECTION *c, kvrl::ssl::Method m) {
        // Both ends get the same transcript, master secret and client random, all fixed bytes, so
        // the results do not depend on random data.
        use_method(c, m);
        transcript(c, msgs_test::kEcdheRsaAes128GcmSha256, {1, 0, 0, 2, 3, 3});
        c->session = SSL_SESSION_create();
        ASSERT_NE(nullptr, c->session);
        c->session->master_key_length = 48;
        std::memset(c->session->master_key, 0x11, 48);
        c->session->cipher = c->tls_state.new_suite;
        std::memset(c->tls_state.client_random, 0x22, 32);
        // The state has to fit the role: a server is reading the client's Finished, a client is
        // writing its own.
        c->handshake_machine.hand_state = c->server ? HS_SR_FINISHED : HS_CW_FINISHED;
    }
};

// The key log callback takes no user pointer, so the destination goes through this global. It
// points at a vector local to the test, so it has to be set before a Finished is built and cleared
// before that vector goes away.
std::vector<std::string> *g_keylog = nullptr;
void keylog(const SSL *, const char *line) { g_keylog->push_back(line); }

// The client's Finished is 12 bytes (RFC 5246 section 7.4.9), logs the
// master secret once, and the server takes it back after a
// ChangeCipherSpec; without one it is refused.
TEST_F(Tls12Finished, BuiltLoggedAndCheckedByThePeer) {
    std::vector<std::string> lines;
    g_keylog = &lines;
    ctx_->keylog_cb = keylog;
    prepare(sc_, kvrl::ssl::m_tls12_client);
    Body out;
    ASSERT_EQ(CONSTRUCT_SUCCESS, tls_construct_finished(sc_, &out.w));
    const std::vector<unsigned char> fin = out.bytes();
    ASSERT_EQ(12u, fin.size());
    EXPECT_EQ(12u, sc_->previous_client_finished_len);
    EXPECT_EQ(0, std::memcmp(fin.data(), sc_->previous_client_finished, 12));
    // Building the client's Finished marks the handshake for clean-up. On the server the same mark
    // is set by accepting that Finished, as checked at the end of this test.
    EXPECT_EQ(1, sc_->handshake_machine.cleanup_on_finish);
    ASSERT_EQ(1u, lines.size());
    // Searching backwards from position 0 can match only at the very start, so a result of 0 means
    // "begins with". The 2222 is the hex form of the client random, which prepare fills with 0x22.
    EXPECT_EQ(0u, lines[0].rfind("CLIENT_RANDOM 2222", 0));

    SSL_CONNECTION *srv = another();
    prepare(srv, kvrl::ssl::m_tls12_server);
    srv->tls_state.peer_finished_value_len = fin.size();
    // The expected value is copied from the client's bytes rather than computed by the server. The
    // comparison would therefore succeed, and the refusal that follows is due to the missing
    // ChangeCipherSpec alone.
    std::memcpy(srv->tls_state.peer_finished_value, fin.data(), fin.size());
    Reader early(fin);
    EXPECT_EQ(MSG_RESULT_ERROR, tls_process_finished(srv, &early.r));
    expect_fatal(srv, AD_UNEXPECTED_MESSAGE, SSL_R_GOT_A_FIN_BEFORE_A_CCS);

    // The first server now carries a fatal error, so the accepting case runs on a connection of
    // its own.
    SSL_CONNECTION *srv2 = another();
    prepare(srv2, kvrl::ssl::m_tls12_server);
    srv2->tls_state.peer_finished_value_len = fin.size();
    std::memcpy(srv2->tls_state.peer_finished_value, fin.data(), fin.size());
    // Setting the flag by hand stands in for a processed ChangeCipherSpec. Accepting the Finished
    // uses it up and resets it to 0, so one ChangeCipherSpec covers one Finished.
    srv2->ccs_received = 1;
    Reader in(fin);
    EXPECT_EQ(MSG_RESULT_FINISHED_READING, tls_process_finished(srv2, &in.r));
    expect_ok(srv2);
    EXPECT_EQ(0, srv2->ccs_received);
    EXPECT_EQ(12u, srv2->previous_client_finished_len);
    EXPECT_EQ(1, srv2->handshake_machine.cleanup_on_finish);
    g_keylog = nullptr;
}

TEST_F(MsgsTest, ChangeCipherSpecBodyAndRefusals) {
    Body out;
    ASSERT_EQ(CONSTRUCT_SUCCESS, tls_construct_change_cipher_spec(sc_, &out.w));
    EXPECT_EQ((std::vector<unsigned char>{1}), out.bytes());

    use_method(sc_, kvrl::ssl::m_tls12_server);
    // The header reader took the 0x01 byte: anything left is malformed.
    Reader extra(std::vector<unsigned char>{1});
    EXPECT_EQ(MSG_RESULT_ERROR, tls_process_change_cipher_spec(sc_, &extra.r));
    expect_fatal(sc_, AD_DECODE_ERROR, SSL_R_BAD_CHANGE_CIPHER_SPEC);

    SSL_CONNECTION *c = another();
    use_method(c, kvrl::ssl::m_tls12_server);
    // An empty body is the correct form here. This connection has been given no cipher suite or
    // session, so there is nothing to switch to and the message counts as early, not malformed.
    // The refusal must also leave ccs_received at 0, or a later Finished would pass the order
    // check.
    Reader empty(std::vector<unsigned char>{});
    EXPECT_EQ(MSG_RESULT_ERROR, tls_process_change_cipher_spec(c, &empty.r));
    expect_fatal(c, AD_UNEXPECTED_MESSAGE, SSL_R_CCS_RECEIVED_EARLY);
    EXPECT_EQ(0, c->ccs_received);
}

// The pre-standard DTLS version numbers its ChangeCipherSpec like a
// handshake message: the Finished behind it takes the next number.
TEST_F(MsgsTest, PrestandardDtlsChangeCipherSpecTakesAMessageNumber) {
    SSL_CONNECTION *c = another();
    use_method(c, kvrl::ssl::m_dtls_prestandard_client);
    ASSERT_EQ(DTLS1_BAD_VER, c->version);
    attach_reader(c);
    c->tls_state.new_suite = kvrl::ssl::suite_by_id(0x0300C013);  // ECDHE-RSA-AES128-SHA
    ASSERT_NE(nullptr, c->tls_state.new_suite);
    c->session = SSL_SESSION_create();
    ASSERT_NE(nullptr, c->session);
    // The suite and the 48-byte master secret are what the new read keys are derived from. Without
    // them the message would be refused before its number was ever looked at.
    c->session->master_key_length = 48;
    std::memset(c->session->master_key, 0x11, 48);
    c->session->cipher = c->tls_state.new_suite;
    // This test creates the DTLS record state itself and releases it itself at the end.
    ASSERT_EQ(1, dtls_rlayer_state_new(&c->record_front));
    DTLS_CONN_STATE *d = ssl_test::dtls_state(c);
    ASSERT_NE(nullptr, d);
    d->hs_read_seq = 4;
    // The two bytes are the message number 4 in big-endian order, matching the hs_read_seq set
    // above. Accepting it moves the counter to 5, the number the Finished has to carry.
    Reader body(std::vector<unsigned char>{0x00, 0x04});
    // Reading continues, unlike after a Finished or a KeyUpdate, because the peer's Finished still
    // has to follow.
    EXPECT_EQ(MSG_RESULT_CONTINUE_READING, tls_process_change_cipher_spec(c, &body.r));
    expect_ok(c);
    EXPECT_EQ(1, c->ccs_received);
    EXPECT_EQ(5, d->hs_read_seq);
    dtls_rlayer_state_free(&c->record_front);
}

// In these tests key_update holds -1 when no update is waiting to be sent; otherwise it is the
// byte to send, 0 for a plain update and 1 for one that asks the peer to update too.
class KeyUpdate : public MsgsTest {
  protected:
    void SetUp() override {
        MsgsTest::SetUp();
        use_method(sc_, kvrl::ssl::m_tls13_client);
        sc_->tls_state.new_suite = kvrl::ssl::suite_by_id(msgs_test::kAes128GcmSha256);
        // The suite is recorded in the session its keys are looked up for.
        if (sc_->session == nullptr) {
            sc_->session = SSL_SESSION_create();
            ASSERT_NE(sc_->session, nullptr);
        }
        // The record algorithms are looked up from new_suite, so the suite has to be assigned
        // first.
        ASSERT_EQ(1, tls13_select_record_algorithms(sc_));
        attach_reader(sc_);
    }
};

// Follows one request through: byte 1 comes in, key_update goes from -1 to 0, byte 0 goes out and
// key_update returns to -1. Answering with 0 instead of 1 is what keeps two peers from requesting
// updates of each other without end.
TEST_F(KeyUpdate, RequestIsAnsweredOnceWithoutRequest) {
    sc_->key_update = -1;
    Reader req(std::vector<unsigned char>{1});
    ASSERT_EQ(MSG_RESULT_FINISHED_READING, tls_process_key_update(sc_, &req.r));
    expect_ok(sc_);
    EXPECT_EQ(0, sc_->key_update);

    Body out;
    ASSERT_EQ(CONSTRUCT_SUCCESS, tls_construct_key_update(sc_, &out.w));
    EXPECT_EQ((std::vector<unsigned char>{0}), out.bytes());
    EXPECT_EQ(-1, sc_->key_update);

    // An update that asks for nothing leaves nothing to send.
    Reader plain(std::vector<unsigned char>{0});
    ASSERT_EQ(MSG_RESULT_FINISHED_READING, tls_process_key_update(sc_, &plain.r));
    EXPECT_EQ(-1, sc_->key_update);
}

// With no update pending there is nothing to send: the byte would
// otherwise go out as the invalid request value 255.
TEST_F(KeyUpdate, NothingPendingIsNotSent) {
    sc_->key_update = -1;
    Body out;
    // The failure is reported as an internal error because the mistake lies with the local caller,
    // not with anything the peer sent.
    EXPECT_EQ(CONSTRUCT_ERROR, tls_construct_key_update(sc_, &out.w));
    expect_fatal(sc_, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR);
}

// The value 2 has the right length but no meaning, so it is an illegal parameter. An empty or
// two-byte body is a decode error. The last row is a well-formed request, refused only because
// more data follows it in the record.
TEST_F(KeyUpdate, MalformedUpdatesAreRefused) {
    struct Row {
        std::vector<unsigned char> body;
        int pending;
        int alert;
        int reason;
    };
    const Row rows[] = {
        {{2}, 0, AD_ILLEGAL_PARAMETER, SSL_R_BAD_KEY_UPDATE},
        {{}, 0, AD_DECODE_ERROR, SSL_R_BAD_KEY_UPDATE},
        {{1, 0}, 0, AD_DECODE_ERROR, SSL_R_BAD_KEY_UPDATE},
        {{1}, 1, AD_UNEXPECTED_MESSAGE, SSL_R_NOT_ON_RECORD_BOUNDARY},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.body.size());
        TearDown();
        // This is the derived SetUp, so each row also gets its suite, record algorithms and reader
        // again. The pending count is set after it, on the newly attached reader.
        SetUp();
        reader_.pending = r.pending;
        Reader in(r.body);
        EXPECT_EQ(MSG_RESULT_ERROR, tls_process_key_update(sc_, &in.r));
        expect_fatal(sc_, r.alert, r.reason);
        // A refused request must not queue an answer, so key_update stays at -1.
        EXPECT_EQ(-1, sc_->key_update);
    }
}

// ---- Set-up and completion ----

class Setup : public MsgsTest {};

// A context whose providers lack MD5-SHA1 can still run TLS 1.2 and 1.3:
// the minimum is raised quietly; a maximum below 1.2 cannot be served.
TEST_F(Setup, WithoutMd5Sha1TheMinimumBecomes12) {
    // The table belongs to the context, which both connections in this test share. The entry is
    // kept so that it can be put back at the end.
    const EVP_MD *saved = ctx_->digest_impls[9];
    ctx_->digest_impls[9] = nullptr;
    // At security level 0 the level itself does not rule out old protocol versions, so a raised
    // minimum can be put down to the missing digest.
    kvrl::ssl::own_cert(sc_)->security_level = 0;
    EXPECT_EQ(1, tls_setup_handshake(sc_));
    EXPECT_EQ(TLS1_2_VERSION, sc_->min_proto_version);

    SSL_CONNECTION *c = another();
    kvrl::ssl::own_cert(c)->security_level = 0;
    // The missing digest lifts the minimum to TLS 1.2 while the maximum stays at TLS 1.1. The
    // range is then empty and set-up has to fail.
    c->max_proto_version = TLS1_1_VERSION;
    EXPECT_EQ(0, tls_setup_handshake(c));
    const char *data = nullptr;
    int flags = 0;
    // Peeking leaves the entry in the error queue, unlike a call that takes it out.
    const uint32_t code = ERR_peek_oldest_with_data(&data, &flags);
    ASSERT_NE(nullptr, data);
    EXPECT_NE(nullptr, std::strstr(data, "needs the MD5-SHA1 digest"));
    EXPECT_EQ(SSL_R_NO_SUITABLE_DIGEST_ALGORITHM, ERR_CODE_REASON(code));
    expect_fatal(c, AD_HANDSHAKE_FAILURE, SSL_R_NO_SUITABLE_DIGEST_ALGORITHM);
    ctx_->digest_impls[9] = saved;
}

// Leftovers of an earlier handshake are planted first, each with a value that differs from the
// cleared one, so the checks after set-up prove a reset and not just an untouched default.
TEST_F(Setup, ClientStartsFreshAndCounts) {
    const int32_t before = ctx_->stat_connect;
    std::memset(sc_->tls_state.client_random, 0x33, 32);
    sc_->session_reused = 1;
    sc_->cert_request_state = CERT_REQ_SEND;
    sc_->ext_sent_flags[EXT_IDX_ALPN] = EXT_FLAG_SENT;
    ASSERT_EQ(1, tls_setup_handshake(sc_));
    EXPECT_EQ(before + 1, ctx_->stat_connect);
    EXPECT_EQ(0, sc_->session_reused);
    EXPECT_EQ(CERT_REQ_NONE, sc_->cert_request_state);
    EXPECT_EQ(0, sc_->ext_sent_flags[EXT_IDX_ALPN]);
    const unsigned char zero[32] = {};
    EXPECT_EQ(0, std::memcmp(zero, sc_->tls_state.client_random, 32));
}

TEST_F(Setup, ServerNeedsASuiteForItsMaximum) {
    sc_->server = 1;
    const int32_t before = ctx_->stat_accept;
    ASSERT_EQ(1, tls_setup_handshake(sc_));
    EXPECT_EQ(before + 1, ctx_->stat_accept);

    // Only TLS 1.3 suites, and at most TLS 1.2.
    SSL_CONNECTION *c = another();
    c->server = 1;
    c->max_proto_version = TLS1_2_VERSION;
    // This call is the control: with its usual suites the connection can serve TLS 1.2, so the
    // failure after the swap comes from the suite list and not from the lowered maximum.
    ASSERT_EQ(1, tls_setup_handshake(c));
    KOVREL_SK *tls13only = KOVREL_sk_create();
    ASSERT_NE(nullptr, tls13only);
    ASSERT_EQ(1, KOVREL_sk_append(tls13only,
                                  const_cast<SSL_CIPHER_SUITE *>(kvrl::ssl::suite_by_id(msgs_test::kAes128GcmSha256))));
    KOVREL_SK *saved = c->cipher_list;
    KOVREL_SK *saved13 = c->tls13_suite_list;
    // The connection's own lists are only set aside. They go back before tls13only is released, so
    // the connection does not keep a pointer to a freed list.
    c->cipher_list = tls13only;
    c->tls13_suite_list = nullptr;
    EXPECT_EQ(0, tls_setup_handshake(c));
    expect_fatal(c, AD_HANDSHAKE_FAILURE, SSL_R_NO_CIPHERS_AVAILABLE);
    c->cipher_list = saved;
    c->tls13_suite_list = saved13;
    KOVREL_sk_release(tls13only);
}

std::vector<int> *g_info = nullptr;
// Information callbacks also fire for other events. Only the handshake-done reports are recorded,
// so the tests can compare the whole list with {1}.
void info(const SSL *, int where, int value) {
    if (where == INFO_HANDSHAKE_DONE) {
        g_info->push_back(value);
    }
}

class Finish : public MsgsTest {
  protected:
    void SetUp() override {
        // The base set-up comes first because it provides ctx_. The target vector is in place
        // before the callback is installed, since the callback writes through g_info without
        // checking it.
        MsgsTest::SetUp();
        g_info = &done_;
        ctx_->info_cb = info;
    }
    void TearDown() override {
        g_info = nullptr;
        MsgsTest::TearDown();
    }
    std::vector<int> done_;
};

// RFC 8446 section 4.6.1: a TLS 1.3 client's session is not kept in the
// cache, its tickets are.
TEST_F(Finish, Tls13ClientEvictsItsSessionAndReportsOnce) {
    use_method(sc_, kvrl::ssl::m_tls13_client);
    ctx_->session_cache_mode = SSL_SESS_CACHE_CLIENT;
    sc_->session = SSL_SESSION_create();
    sc_->session->ssl_version = TLS1_3_VERSION;
    sc_->session->session_id_length = 4;
    std::memset(sc_->session->session_id, 7, 4);
    // The session is cached by hand so that there is something to evict. It has an ID because the
    // cache finds sessions by it.
    ASSERT_EQ(1, SSL_CTX_cache_session(ctx_, sc_->session));
    sc_->handshake_machine.cleanup_on_finish = 1;
    // The block is allocated with the library's allocator because finishing the handshake frees
    // it; the test only checks that the pointer is gone.
    sc_->tls_state.pending_key_block = static_cast<unsigned char *>(KOVREL_malloc(16));
    sc_->tls_state.pending_key_block_len = 16;
    const int32_t good = ctx_->stat_connect_good;
    // The last argument chooses whether the state machine stops. With 1 the result is a stop and
    // in_handshake drops to 0; with 0, as in Tls13ServerGoesOnToItsTickets, it continues and
    // in_handshake stays 1. The argument before it asks for the message buffer to be released.
    EXPECT_EQ(WORK_RESULT_FINISHED_STOP, tls_finish_handshake(sc_, WORK_RESULT_ERROR, 1, 1));
    EXPECT_EQ(1, sc_->session->unresumable);
    EXPECT_EQ(good + 1, ctx_->stat_connect_good);
    EXPECT_EQ(nullptr, sc_->tls_state.pending_key_block);
    EXPECT_EQ(0, sc_->handshake_machine.in_handshake);
    EXPECT_EQ(0, sc_->handshake_machine.cleanup_on_finish);
    EXPECT_EQ((std::vector<int>{1}), done_);
    EXPECT_EQ(nullptr, sc_->message_buffer);

    // A later exchange (a key update) is no handshake: no report, no count.
    sc_->tls_state.own_finished_value_len = sc_->tls_state.peer_finished_value_len = 32;
    EXPECT_EQ(WORK_RESULT_FINISHED_STOP, tls_finish_handshake(sc_, WORK_RESULT_ERROR, 0, 1));
    EXPECT_EQ(good + 1, ctx_->stat_connect_good);
    EXPECT_EQ((std::vector<int>{1}), done_);
}

// Unlike the TLS 1.3 test, nothing is cached by hand here: the single cache entry is put there by
// tls_finish_handshake itself, and the session stays resumable.
TEST_F(Finish, Tls12ClientCachesItsSession) {
    use_method(sc_, kvrl::ssl::m_tls12_client);
    ctx_->session_cache_mode = SSL_SESS_CACHE_CLIENT;
    sc_->session = SSL_SESSION_create();
    sc_->session->ssl_version = TLS1_2_VERSION;
    sc_->session->session_id_length = 4;
    std::memset(sc_->session->session_id, 9, 4);
    sc_->handshake_machine.cleanup_on_finish = 1;
    EXPECT_EQ(WORK_RESULT_FINISHED_STOP, tls_finish_handshake(sc_, WORK_RESULT_ERROR, 1, 1));
    EXPECT_EQ(1u, KOVREL_lhash_count(ctx_->sessions));
    EXPECT_EQ(0, sc_->session->unresumable);
    EXPECT_EQ((std::vector<int>{1}), done_);
}

// RFC 6347 section 4.2.2: each DTLS handshake numbers its messages from 0,
// so the end of one makes a renegotiation start afresh and drops messages
// held for later; DTLS 1.3 numbers on across its post-handshake messages.
TEST_F(Finish, DtlsHandshakeEndRestartsMessageNumbers) {
    struct Case {
        kvrl::ssl::Method method;
        int version;
        bool restart;
    } cases[] = {
        {kvrl::ssl::m_dtls12_server, DTLS1_2_VERSION, true},
        {kvrl::ssl::m_dtls12_client, DTLS1_2_VERSION, true},
        {kvrl::ssl::m_dtls13_server, DTLS1_3_VERSION, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.version);
        use_method(sc_, c.method);
        sc_->version = c.version;
        DTLS_CONN_STATE *d = ssl_test::dtls_state(sc_);
        ASSERT_NE(nullptr, d);
        // One connection serves all the cases, so the counters are set again each time. They are
        // three different numbers, so a counter that was mixed up with another would be noticed.
        d->hs_write_seq = 5;
        d->next_hs_write_seq = 6;
        d->hs_read_seq = 4;
        auto *held = static_cast<DTLS_RECEIVED_MESSAGE *>(KOVREL_zalloc(sizeof(DTLS_RECEIVED_MESSAGE)));
        ASSERT_NE(nullptr, held);
        // Number 7 lies ahead of the next expected number, 4, which is why such a message would be
        // held back. Once queued it belongs to the queue, and the test does not free it.
        held->seq = 7;
        ASSERT_TRUE(ssl_test::queue_received(d, held));
        // Finishing clears this mark, so it has to be set again for each case.
        sc_->handshake_machine.cleanup_on_finish = 1;
        EXPECT_EQ(WORK_RESULT_FINISHED_STOP, tls_finish_handshake(sc_, WORK_RESULT_ERROR, 0, 1));
        EXPECT_EQ(c.restart ? 0 : 5, d->hs_write_seq);
        EXPECT_EQ(c.restart ? 0 : 6, d->next_hs_write_seq);
        EXPECT_EQ(c.restart ? 0 : 4, d->hs_read_seq);
        // Unlike the counters, the queue is emptied in every case, DTLS 1.3 included.
        EXPECT_EQ(0u, pqueue_count(&d->received_queue)) << "held messages belong to the handshake that ended";
    }
}

TEST_F(Finish, Tls13ServerGoesOnToItsTickets) {
    use_method(sc_, kvrl::ssl::m_tls13_server);
    sc_->handshake_machine.cleanup_on_finish = 1;
    const int32_t good = ctx_->stat_accept_good;
    // The handshake is counted and reported as done although the server goes on: the tickets it
    // sends next come after completion, not before it.
    EXPECT_EQ(WORK_RESULT_FINISHED_CONTINUE, tls_finish_handshake(sc_, WORK_RESULT_ERROR, 0, 0));
    EXPECT_EQ(1, sc_->handshake_machine.in_handshake);
    EXPECT_EQ(good + 1, ctx_->stat_accept_good);
    EXPECT_EQ((std::vector<int>{1}), done_);
}

TEST_F(MsgsTest, PostHandshakeDigestIsSavedOnceAndRestored) {
    use_method(sc_, kvrl::ssl::m_tls13_server);
    transcript(sc_, msgs_test::kAes128GcmSha256, {1, 2, 3});
    ASSERT_EQ(1, tls13_save_handshake_digest_for_pha(sc_));
    EVP_MD_CTX *first = sc_->post_handshake_auth_digest;
    ASSERT_NE(nullptr, first);
    unsigned char at_save[64];
    size_t len = 0;
    ASSERT_EQ(1, kvrl::ssl::transcript_hash(sc_, at_save, sizeof at_save, &len));
    // The transcript grows between the two saves; the four hash bytes are just convenient data. If
    // the second save replaced the first, the restored hash would cover them and differ from
    // at_save.
    ASSERT_EQ(1, kvrl::ssl::transcript_add(sc_, at_save, 4));
    ASSERT_EQ(1, tls13_save_handshake_digest_for_pha(sc_));
    EXPECT_EQ(first, sc_->post_handshake_auth_digest);
    ASSERT_EQ(1, tls13_restore_handshake_digest_for_pha(sc_));
    unsigned char after[64];
    ASSERT_EQ(1, kvrl::ssl::transcript_hash(sc_, after, sizeof after, &len));
    EXPECT_EQ(0, std::memcmp(at_save, after, len));

    SSL_CONNECTION *c = another();
    // Nothing was saved on this connection, so there is no digest to restore and the call fails as
    // an internal error.
    EXPECT_EQ(0, tls13_restore_handshake_digest_for_pha(c));
    expect_fatal(c, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR);
}

TEST_F(MsgsTest, GroupInList) {
    const uint16_t groups[] = {0x001d, 0x0017, 0x0018};
    // The start value 9 is not a valid index into the three groups, so the 1 read back must have
    // been written by the call. The position is zero-based and optional: the later calls pass a
    // null pointer.
    size_t pos = 9;
    EXPECT_EQ(1, ssl_group_in_list(sc_, 0x0017, groups, 3, 0, &pos));
    EXPECT_EQ(1u, pos);
    EXPECT_EQ(1, ssl_group_in_list(sc_, 0x0018, groups, 3, 1, &pos));
    EXPECT_EQ(2u, pos);
    EXPECT_EQ(0, ssl_group_in_list(sc_, 0x0019, groups, 3, 0, nullptr));
    // A null list counts as empty even when the count says 3, and a count of 0 finds nothing even
    // though the group is the first entry.
    EXPECT_EQ(0, ssl_group_in_list(sc_, 0x001d, nullptr, 3, 0, nullptr));
    EXPECT_EQ(0, ssl_group_in_list(sc_, 0x001d, groups, 0, 0, nullptr));
    // The bit is added to the options already set. With it present, compression is reported as not
    // allowed.
    sc_->options |= 0x20000;
    EXPECT_EQ(0, ssl_compression_allowed(sc_));
}

}  // namespace
