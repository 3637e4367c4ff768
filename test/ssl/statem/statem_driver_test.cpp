// The handshake driver and TLS framing, run with a scripted role over a
// scripted record front end: flows and phases, resumable blocking, the size
// check before the body is read, body growth, MT_NONE, the final error
// state, the info callback, and the transcript against a digest computed
// here.
#include "ssl/record/recordmethod.h"
#include "ssl/ssl_cert.h"
#include "ssl/statem/statem_local.h"
#include "test/ssl/ssl_test_support.h"
#include "test/support/failing_alloc.h"
#include "test/support/opener.h"

#include <kovrel/evp.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <functional>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

Bytes bytes(const std::string &s) { return Bytes(s.begin(), s.end()); }

Bytes message(int type, const Bytes &body) {
    Bytes m{static_cast<unsigned char>(type), static_cast<unsigned char>(body.size() >> 16),
            static_cast<unsigned char>(body.size() >> 8), static_cast<unsigned char>(body.size())};
    m.insert(m.end(), body.begin(), body.end());
    return m;
}

// The script of one test: what arrives, how writes answer, what the role
// does.
struct Script {
    struct Record {
        uint8_t type;
        Bytes data;
    };
    std::deque<Record> inbound;
    std::deque<size_t> write_limits;  // per write call: bytes accepted (0 blocks); empty: all
    Bytes out;                        // bytes written, of every type
    std::vector<uint8_t> out_types;
    size_t read_calls = 0;
    size_t max_body_seen = 0;
    size_t max_buffer_over = 0;  // largest (buffer length - 4 - body bytes in)

    // Role.
    Bytes hello = bytes("hello");
    Bytes fin = bytes("fin");
    size_t max_size = 100;
    bool fin_is_none = false;
    bool forget_fatal = false;
    bool process_fails = false;  // the processor fails without reporting
    int post_process_blocks = 0;
    int transitions = 0, pre_works = 0, constructs = 0, post_works = 0, processes = 0, post_processes = 0;
    std::vector<std::pair<int, size_t>> processed;  // type, body length
    std::vector<int> info;                          // where, value pairs flattened
    std::vector<Bytes> traces;                      // message callback: direction, type, bytes
};

Script *g = nullptr;

SSL_CONNECTION *conn_of(SSL *s) { return kvrl::ssl::connection_of(s); }

// ---- The record front end ----

int fake_read_bytes(SSL *s, uint8_t, uint8_t *received, unsigned char *buf, size_t len, int, size_t *count) {
    ++g->read_calls;
    SSL_CONNECTION *sc = conn_of(s);
    if (sc->message_buffer != nullptr && sc->received_message_size != 0 && sc->message_bytes != 0) {
        const size_t over = sc->message_buffer->length - SSL3_HM_HEADER_LENGTH - sc->message_bytes;
        g->max_buffer_over = std::max(g->max_buffer_over, over);
    }
    if (g->inbound.empty()) {
        return -1;
    }
    Script::Record &r = g->inbound.front();
    const size_t n = std::min(len, r.data.size());
    std::memcpy(buf, r.data.data(), n);
    *received = r.type;
    *count = n;
    r.data.erase(r.data.begin(), r.data.begin() + static_cast<long>(n));
    if (r.data.empty()) {
        g->inbound.pop_front();
    }
    return 1;
}

int fake_write_bytes(SSL *, uint8_t type, const void *buf, size_t len, size_t *written) {
    size_t take = len;
    if (!g->write_limits.empty()) {
        take = std::min(len, g->write_limits.front());
        g->write_limits.pop_front();
        if (take == 0) {
            return -1;
        }
    }
    const auto *p = static_cast<const unsigned char *>(buf);
    g->out.insert(g->out.end(), p, p + take);
    g->out_types.insert(g->out_types.end(), take, type);
    *written = take;
    return 1;
}

// ---- The role: ClientHello out, one message in, Finished out ----

int rt(SSL_CONNECTION *s, int mt) {
    if (s->handshake_machine.hand_state == HS_CW_CLIENT_HELLO && mt == MT_SERVER_HELLO) {
        s->handshake_machine.hand_state = HS_CR_SERVER_HELLO;
        return 1;
    }
    kvrl_statem_fatal_error(s, AD_UNEXPECTED_MESSAGE, SSL_R_BAD_VALUE);
    return 0;
}

STATEM_MSG_RESULT pm(SSL_CONNECTION *, KVRL_PKT_READER *pkt) {
    ++g->processes;
    g->processed.emplace_back(MT_SERVER_HELLO, kvrl_pkt_reader_remaining(pkt));
    if (g->process_fails) {
        return MSG_RESULT_ERROR;
    }
    return g->post_process_blocks >= 0 ? MSG_RESULT_CONTINUE_PROCESSING : MSG_RESULT_FINISHED_READING;
}

size_t mms(SSL_CONNECTION *) { return g->max_size; }

STATEM_WORK_RESULT ppm(SSL_CONNECTION *, STATEM_WORK_RESULT wst) {
    ++g->post_processes;
    if (g->post_process_blocks > 0) {
        --g->post_process_blocks;
        return wst;  // blocked at the same stage
    }
    return WORK_RESULT_FINISHED_SWAP;
}

STATEM_WRITE_STEP wt(SSL_CONNECTION *s) {
    ++g->transitions;
    switch (s->handshake_machine.hand_state) {
    case HS_BEFORE:
        s->handshake_machine.hand_state = HS_CW_CLIENT_HELLO;
        return WRITE_STEP_CONTINUE;
    case HS_CW_CLIENT_HELLO:
        return WRITE_STEP_FINISHED;
    case HS_CR_SERVER_HELLO:
        s->handshake_machine.hand_state = HS_CW_FINISHED;
        return WRITE_STEP_CONTINUE;
    default:
        if (!g->forget_fatal) {
            kvrl_statem_fatal_error(s, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR);
        }
        return WRITE_STEP_ERROR;
    }
}

STATEM_WORK_RESULT prw(SSL_CONNECTION *, STATEM_WORK_RESULT) {
    ++g->pre_works;
    return WORK_RESULT_FINISHED_CONTINUE;
}

STATEM_CONSTRUCT_RESULT put(KVRL_PKT_WRITER *pkt, const Bytes &b) {
    return kvrl_pkt_writer_put_data(pkt, b.data(), b.size()) != 0 ? CONSTRUCT_SUCCESS : CONSTRUCT_ERROR;
}
STATEM_CONSTRUCT_RESULT build_hello(SSL_CONNECTION *, KVRL_PKT_WRITER *pkt) { return put(pkt, g->hello); }
STATEM_CONSTRUCT_RESULT build_fin(SSL_CONNECTION *, KVRL_PKT_WRITER *pkt) { return put(pkt, g->fin); }

int cm(SSL_CONNECTION *s, STATEM_CONSTRUCT_FN *fn, int *mt) {
    ++g->constructs;
    if (s->handshake_machine.hand_state == HS_CW_CLIENT_HELLO) {
        *fn = build_hello;
        *mt = MT_CLIENT_HELLO;
    } else if (g->fin_is_none) {
        *fn = nullptr;
        *mt = MT_NONE;
    } else {
        *fn = build_fin;
        *mt = MT_FINISHED;
    }
    return 1;
}

STATEM_WORK_RESULT post_work(SSL_CONNECTION *s, STATEM_WORK_RESULT) {
    ++g->post_works;
    if (s->handshake_machine.hand_state == HS_CW_FINISHED) {
        s->handshake_machine.hand_state = HS_OK;
        kvrl_statem_set_handshaking(s, 0);
        return WORK_RESULT_FINISHED_STOP;
    }
    return WORK_RESULT_FINISHED_CONTINUE;
}

int ut(SSL_CONNECTION *) { return 0; }

int setup(SSL_CONNECTION *s) { return ssl3_init_finished_mac(s); }

constexpr SSL_STATEM_TEST_SEAM kSeam = {{rt, pm, mms, ppm, wt, prw, cm, post_work, ut}, setup};

void info_cb(const SSL *, int where, int value) {
    g->info.push_back(where);
    g->info.push_back(value);
}

void msg_cb(int write_p, int, int type, const void *buf, size_t len, SSL *, void *) {
    Bytes t{static_cast<unsigned char>(write_p), static_cast<unsigned char>(type)};
    t.insert(t.end(), static_cast<const unsigned char *>(buf), static_cast<const unsigned char *>(buf) + len);
    g->traces.push_back(t);
}

class Driver : public kvrl_test::OpenerTest {
  protected:
    void SetUp() override {
        g = &script_;
        ctx_ = SSL_CTX_create(TLS_client_role_method());
        ASSERT_NE(ctx_, nullptr);
        s_ = SSL_new(ctx_);
        ASSERT_NE(s_, nullptr);
        sc_ = conn_of(s_);
        method_ = *s_->method;
        method_.read_bytes = fake_read_bytes;
        method_.write_bytes = fake_write_bytes;
        // The default too: a handshake starts by clearing the connection,
        // which goes back to the default method.
        saved_default_ = s_->default_method;
        s_->method = &method_;
        s_->default_method = &method_;
        kvrl_statem_set_test_seam(sc_, &kSeam);
        sc_->info_cb = info_cb;
        sc_->msg_cb = msg_cb;
        sc_->version = TLS1_3_VERSION;
        static const unsigned char kAes128Gcm[2] = {0x13, 0x01};
        suite_ = s_->method->cipher_by_bytes(kAes128Gcm);
        ASSERT_NE(suite_, nullptr);
    }
    void TearDown() override {
        s_->method = saved_default_;
        s_->default_method = saved_default_;
        SSL_release(s_);
        SSL_CTX_release(ctx_);
        ERR_clear_all();
        g = nullptr;
    }
    void arrive(uint8_t type, const Bytes &b) { script_.inbound.push_back({type, b}); }
    int connect() { return kvrl_statem_connect(s_); }
    // The transcript hash against SHA-256 over the given bytes.
    void expect_transcript(const Bytes &all) {
        sc_->tls_state.new_suite = suite_;  // its digest is the transcript's
        ASSERT_EQ(1, ssl3_digest_cached_records(sc_, 0));
        unsigned char got[64];
        size_t got_len = 0;
        ASSERT_EQ(1, ssl_handshake_hash(sc_, got, sizeof got, &got_len));
        unsigned char want[32];
        unsigned int want_len = 0;
        ASSERT_EQ(1, EVP_Digest(all.data(), all.size(), want, &want_len, EVP_sha256(), nullptr));
        EXPECT_EQ(Bytes(want, want + want_len), Bytes(got, got + got_len));
    }
    Script script_;
    SSL_CTX *ctx_ = nullptr;
    SSL *s_ = nullptr;
    SSL_CONNECTION *sc_ = nullptr;
    SSL_PROTOCOL_METHOD method_{};
    const SSL_PROTOCOL_METHOD *saved_default_ = nullptr;
    const SSL_CIPHER_SUITE *suite_ = nullptr;
};

TEST_F(Driver, ARunThroughBothDirections) {
    const Bytes server_hello = message(MT_SERVER_HELLO, bytes("world"));
    arrive(22, server_hello);
    EXPECT_EQ(1, connect());
    const Bytes hello = message(MT_CLIENT_HELLO, bytes("hello"));
    const Bytes fin = message(MT_FINISHED, bytes("fin"));
    Bytes sent = hello;
    sent.insert(sent.end(), fin.begin(), fin.end());
    EXPECT_EQ(sent, script_.out);
    EXPECT_EQ(MSG_FLOW_DONE, sc_->handshake_machine.flow);
    EXPECT_EQ(HS_OK, sc_->handshake_machine.hand_state);
    EXPECT_EQ(1, SSL_is_handshake_done(s_));
    EXPECT_EQ(0, SSL_is_handshaking(s_));
    EXPECT_EQ(HS_OK, SSL_get_handshake_state(s_));
    EXPECT_EQ(0, sc_->handshake_machine.running);
    // Start; a loop before each write transition (3) and before the read
    // transition (1); the exit with the result.
    EXPECT_EQ((std::vector<int>{INFO_HANDSHAKE_START, 1, INFO_CONNECT_LOOP, 1, INFO_CONNECT_LOOP, 1, INFO_CONNECT_LOOP,
                                1, INFO_CONNECT_LOOP, 1, INFO_CONNECT_EXIT, 1}),
              script_.info);
    ASSERT_EQ(1u, script_.processed.size());
    EXPECT_EQ(5u, script_.processed[0].second);
    // Message callback: our hello, their hello, our Finished.
    ASSERT_EQ(3u, script_.traces.size());
    EXPECT_EQ(1, script_.traces[0][0]);
    EXPECT_EQ(0, script_.traces[1][0]);
    EXPECT_EQ(Bytes(script_.traces[1].begin() + 2, script_.traces[1].end()), server_hello);
    Bytes all = hello;
    all.insert(all.end(), server_hello.begin(), server_hello.end());
    all.insert(all.end(), fin.begin(), fin.end());
    expect_transcript(all);
    // A buffer shorter than the digest is a fatal internal error; the
    // running transcript is left as it was.
    unsigned char small[16];
    size_t small_len = 0;
    EXPECT_EQ(0, ssl_handshake_hash(sc_, small, sizeof small, &small_len));
    EXPECT_EQ((ssl_test::Reason{ERR_LIB_SSL, ERR_R_INTERNAL_ERROR}), ssl_test::take_reason());
    expect_transcript(all);
}

// The message buffer is made at a chunk's size (16384 bytes, held and
// zeroed), in TLS as in DTLS, with no more room than that.
TEST_F(Driver, MessageBufferMadeAtAChunk) {
    script_.write_limits = {0};  // stop at the first write: the buffer is made
    EXPECT_EQ(-1, connect());
    ASSERT_NE(nullptr, sc_->message_buffer);
    EXPECT_EQ(STATEM_MESSAGE_CHUNK, sc_->message_buffer->length);
    EXPECT_EQ(STATEM_MESSAGE_CHUNK, sc_->message_buffer->capacity);
}

// A blocked read, a blocked post-process step and a blocked write each end
// the call with -1 and resume at the same place: nothing is built twice.
TEST_F(Driver, BlockedStepsResumeWhereTheyStopped) {
    script_.write_limits = {0};  // the first write blocks
    script_.post_process_blocks = 1;
    EXPECT_EQ(-1, connect());
    EXPECT_EQ(WRITE_PHASE_SEND, sc_->handshake_machine.write_phase);
    EXPECT_TRUE(script_.out.empty());
    EXPECT_EQ(-1, connect());  // written now; the reply has not arrived
    EXPECT_EQ(MSG_FLOW_READING, sc_->handshake_machine.flow);
    EXPECT_EQ(SSL_READING, sc_->io_wait_reason);
    EXPECT_EQ(1, script_.constructs);
    EXPECT_EQ(1, script_.pre_works);
    arrive(22, message(MT_SERVER_HELLO, bytes("world")));
    EXPECT_EQ(-1, connect());  // post-processing blocks once
    EXPECT_EQ(READ_STEP_POST_PROCESS, sc_->handshake_machine.read_step);
    EXPECT_EQ(1, connect());
    EXPECT_EQ(1, script_.processes);
    EXPECT_EQ(2, script_.post_processes);
    EXPECT_EQ(2, script_.constructs);
    EXPECT_EQ(0, kvrl_statem_has_failed(sc_));
    // Every exit is reported, blocked ones with -1.
    std::vector<int> exits;
    for (size_t i = 0; i + 1 < script_.info.size(); i += 2) {
        if (script_.info[i] == INFO_CONNECT_EXIT) {
            exits.push_back(script_.info[i + 1]);
        }
    }
    EXPECT_EQ((std::vector<int>{-1, -1, -1, 1}), exits);
    EXPECT_EQ(1, std::count(script_.info.begin(), script_.info.end(), INFO_HANDSHAKE_START));
}

// A message written in pieces enters the transcript piece by piece, once;
// the message callback sees it once, whole, after the last piece.
TEST_F(Driver, PartlyWrittenMessageResumes) {
    script_.hello = Bytes(5000, 0xAB);
    script_.write_limits = {3000, 0, 5000};
    EXPECT_EQ(-1, connect());
    EXPECT_EQ(3000u, script_.out.size());
    EXPECT_TRUE(script_.traces.empty());
    EXPECT_EQ(-1, connect());  // blocked again
    EXPECT_EQ(-1, connect());  // the rest goes; then the reply is awaited
    const Bytes hello = message(MT_CLIENT_HELLO, script_.hello);
    EXPECT_EQ(hello, script_.out);
    ASSERT_EQ(1u, script_.traces.size());
    EXPECT_EQ(hello, Bytes(script_.traces[0].begin() + 2, script_.traces[0].end()));
    EXPECT_EQ(1, script_.constructs);
    const Bytes server_hello = message(MT_SERVER_HELLO, bytes("world"));
    arrive(22, server_hello);
    EXPECT_EQ(1, connect());
    Bytes all = hello;
    all.insert(all.end(), server_hello.begin(), server_hello.end());
    const Bytes fin = message(MT_FINISHED, bytes("fin"));
    all.insert(all.end(), fin.begin(), fin.end());
    expect_transcript(all);
}

// One byte above the state's limit is refused from the header alone.
TEST_F(Driver, ExcessiveSizeRefusedBeforeTheBody) {
    Bytes header = message(MT_SERVER_HELLO, {});
    header[3] = static_cast<unsigned char>(script_.max_size + 1);
    arrive(22, header);
    arrive(22, Bytes(script_.max_size + 1, 0));
    EXPECT_EQ(-1, connect());
    EXPECT_EQ((ssl_test::Reason{ERR_LIB_SSL, SSL_R_EXCESSIVE_MESSAGE_SIZE}), ssl_test::take_reason());
    EXPECT_EQ(AD_ILLEGAL_PARAMETER, sc_->kex.fatal_alert);
    EXPECT_EQ(1u, script_.inbound.size());  // the body was never read
    EXPECT_EQ(0, script_.processes);
}

// A large body is read in chunks and the buffer never runs more than one
// chunk ahead of what arrived.
TEST_F(Driver, LargeBodyGrowsWithWhatArrives) {
    script_.max_size = 200000;
    const Bytes body(100000, 0x5A);
    const Bytes m = message(MT_SERVER_HELLO, body);
    for (size_t at = 0; at < m.size(); at += 1000) {
        arrive(22,
               Bytes(m.begin() + static_cast<long>(at), m.begin() + static_cast<long>(std::min(at + 1000, m.size()))));
    }
    EXPECT_EQ(1, connect());
    ASSERT_EQ(1u, script_.processed.size());
    EXPECT_EQ(body.size(), script_.processed[0].second);
    EXPECT_LE(script_.max_buffer_over, STATEM_MESSAGE_CHUNK);
}

// A state that sends nothing still runs its post-work.
TEST_F(Driver, NothingToSendStillRunsPostWork) {
    script_.fin_is_none = true;
    arrive(22, message(MT_SERVER_HELLO, bytes("world")));
    EXPECT_EQ(1, connect());
    EXPECT_EQ(message(MT_CLIENT_HELLO, bytes("hello")), script_.out);
    EXPECT_EQ(2, script_.post_works);
    EXPECT_EQ(HS_OK, sc_->handshake_machine.hand_state);
}

// After a failure the machine is final: no callback, no I/O, -1 at once.
TEST_F(Driver, ErrorStateIsFinal) {
    arrive(22, message(MT_CERTIFICATE, bytes("x")));
    EXPECT_EQ(-1, connect());
    EXPECT_EQ((ssl_test::Reason{ERR_LIB_SSL, SSL_R_BAD_VALUE}), ssl_test::take_reason());
    EXPECT_EQ(AD_UNEXPECTED_MESSAGE, sc_->kex.fatal_alert);
    const size_t info = script_.info.size();
    const size_t reads = script_.read_calls;
    arrive(22, message(MT_SERVER_HELLO, bytes("world")));
    EXPECT_EQ(-1, connect());
    EXPECT_EQ(info, script_.info.size());
    EXPECT_EQ(reads, script_.read_calls);
    EXPECT_EQ(0u, ERR_peek_oldest_code());
    EXPECT_STREQ("error", SSL_state_text(s_));
}

// A role function that fails without reporting is caught.
TEST_F(Driver, UnreportedFailureIsMissingFatal) {
    script_.forget_fatal = true;
    sc_->handshake_machine.hand_state = HS_SW_CERT;  // the scripted write transition knows no such state
    sc_->handshake_machine.flow = MSG_FLOW_WRITING;
    sc_->handshake_machine.write_phase = WRITE_PHASE_TRANSITION;
    EXPECT_EQ(-1, connect());
    EXPECT_EQ((ssl_test::Reason{ERR_LIB_SSL, SSL_R_MISSING_FATAL}), ssl_test::take_reason());
    EXPECT_EQ(AD_INTERNAL_ERROR, sc_->kex.fatal_alert);
}

// ChangeCipherSpec records: one byte 0x01, never inside a handshake header.
TEST_F(Driver, ChangeCipherSpecFraming) {
    struct Case {
        std::vector<Script::Record> records;
        int alert;
        int reason;
    };
    const Case cases[] = {
        {{{20, {0x01, 0x01}}}, AD_UNEXPECTED_MESSAGE, SSL_R_BAD_CHANGE_CIPHER_SPEC},
        {{{20, {0x02}}}, AD_UNEXPECTED_MESSAGE, SSL_R_BAD_CHANGE_CIPHER_SPEC},
        {{{22, {0x02, 0x00}}, {20, {0x01}}}, AD_UNEXPECTED_MESSAGE, SSL_R_BAD_CHANGE_CIPHER_SPEC},
        {{{23, {0x00}}}, AD_UNEXPECTED_MESSAGE, SSL_R_CCS_RECEIVED_EARLY},
    };
    for (const Case &c : cases) {
        kvrl_statem_reset(sc_);
        script_ = Script{};
        for (const Script::Record &r : c.records) {
            arrive(r.type, r.data);
        }
        EXPECT_EQ(-1, connect());
        EXPECT_EQ((ssl_test::Reason{ERR_LIB_SSL, c.reason}), ssl_test::take_reason());
        EXPECT_EQ(c.alert, sc_->kex.fatal_alert);
    }
    // A good one reaches the role as MT_CHANGE_CIPHER_SPEC, body length 1.
    kvrl_statem_reset(sc_);
    script_ = Script{};
    arrive(20, {0x01});
    EXPECT_EQ(-1, connect());  // the scripted role refuses it
    EXPECT_EQ(MT_CHANGE_CIPHER_SPEC, sc_->received_message_type);
    EXPECT_EQ(1u, sc_->received_message_size);
    ERR_clear_all();
}

// A TLS 1.2 client skips a HelloRequest: message callback only, not in the
// transcript; under TLS 1.3 it reaches the transition.
TEST_F(Driver, HelloRequestSkippedBelowTls13) {
    method_.version = TLS1_2_VERSION;  // the version a clear leaves
    const Bytes hello_request = message(MT_HELLO_REQUEST, {});
    const Bytes server_hello = message(MT_SERVER_HELLO, bytes("world"));
    arrive(22, hello_request);
    arrive(22, server_hello);
    EXPECT_EQ(1, connect());
    ASSERT_EQ(4u, script_.traces.size());
    EXPECT_EQ(hello_request, Bytes(script_.traces[1].begin() + 2, script_.traces[1].end()));
    Bytes all = message(MT_CLIENT_HELLO, bytes("hello"));
    all.insert(all.end(), server_hello.begin(), server_hello.end());
    const Bytes fin = message(MT_FINISHED, bytes("fin"));
    all.insert(all.end(), fin.begin(), fin.end());
    expect_transcript(all);

    // With a TLS 1.3 method it reaches the transition, which refuses it.
    kvrl_statem_reset(sc_);
    script_ = Script{};
    method_.version = TLS1_3_VERSION;
    arrive(22, hello_request);
    EXPECT_EQ(-1, connect());
    EXPECT_EQ((ssl_test::Reason{ERR_LIB_SSL, SSL_R_BAD_VALUE}), ssl_test::take_reason());
}

// The HelloRetryRequest random keeps a ServerHello out of the transcript:
// the client adds it when it processes it.
TEST_F(Driver, HelloRetryRequestIsLeftToTheClient) {
    static const unsigned char kHrr[32] = {0xCF, 0x21, 0xAD, 0x74, 0xE5, 0x9A, 0x61, 0x11, 0xBE, 0x1D, 0x8C,
                                           0x02, 0x1E, 0x65, 0xB8, 0x91, 0xC2, 0xA2, 0x11, 0x16, 0x7A, 0xBB,
                                           0x8C, 0x5E, 0x07, 0x9E, 0x09, 0xE2, 0xC8, 0xA8, 0x33, 0x9C};
    Bytes body{0x03, 0x03};
    body.insert(body.end(), kHrr, kHrr + 32);
    body.resize(40, 0);
    arrive(22, message(MT_SERVER_HELLO, body));
    EXPECT_EQ(1, connect());
    Bytes all = message(MT_CLIENT_HELLO, bytes("hello"));
    const Bytes fin = message(MT_FINISHED, bytes("fin"));
    all.insert(all.end(), fin.begin(), fin.end());
    expect_transcript(all);
}

// The synthetic message_hash replaces the transcript so far (RFC 8446
// section 4.4.1).
TEST_F(Driver, SyntheticMessageHash) {
    sc_->tls_state.new_suite = suite_;
    ASSERT_EQ(1, ssl3_init_finished_mac(sc_));
    const Bytes ch = message(MT_CLIENT_HELLO, bytes("first hello"));
    ASSERT_EQ(1, ssl3_finish_mac(sc_, ch.data(), ch.size()));
    ASSERT_EQ(1, create_synthetic_message_hash(sc_, nullptr, 0, nullptr, 0));
    unsigned char h[32];
    unsigned int hl = 0;
    ASSERT_EQ(1, EVP_Digest(ch.data(), ch.size(), h, &hl, EVP_sha256(), nullptr));
    Bytes all{MT_MESSAGE_HASH, 0, 0, 32};
    all.insert(all.end(), h, h + 32);
    expect_transcript(all);
    // A given hash longer than any digest is refused without an error.
    unsigned char big[65] = {};
    EXPECT_EQ(0, create_synthetic_message_hash(sc_, big, sizeof big, nullptr, 0));
    EXPECT_EQ(0u, ERR_peek_oldest_code());
}

// DTLS 1.3 hashes each message with its type and length only.
TEST_F(Driver, Dtls13TranscriptRule) {
    const Bytes dtls = {1, 0, 0, 2, 0, 5, 0, 0, 0, 0, 0, 2, 0xAA, 0xBB, MT_MESSAGE_HASH, 0, 0, 1, 0xCC};
    EVP_MD_CTX *md = EVP_MD_CTX_new();
    ASSERT_NE(md, nullptr);
    ASSERT_EQ(1, EVP_DigestInit_ex(md, EVP_sha256(), nullptr));
    ASSERT_EQ(1, dtls13_transcript_update(md, dtls.data(), dtls.size()));
    unsigned char got[32];
    unsigned int n = 0;
    ASSERT_EQ(1, EVP_DigestFinal_ex(md, got, &n));
    const Bytes tls = {1, 0, 0, 2, 0xAA, 0xBB, MT_MESSAGE_HASH, 0, 0, 1, 0xCC};
    unsigned char want[32];
    ASSERT_EQ(1, EVP_Digest(tls.data(), tls.size(), want, &n, EVP_sha256(), nullptr));
    EXPECT_EQ(Bytes(want, want + 32), Bytes(got, got + 32));
    ASSERT_EQ(1, EVP_DigestInit_ex(md, EVP_sha256(), nullptr));
    EXPECT_EQ(0, dtls13_transcript_update(md, dtls.data(), dtls.size() - 1));  // truncated
    EXPECT_EQ(0, dtls13_transcript_update(md, dtls.data(), 3));
    EVP_MD_CTX_free(md);
}

// The test mutator replaces an outgoing message once, before its first
// byte goes out.
int mutate(const unsigned char *, size_t, unsigned char **out, size_t *out_len, void *arg) {
    auto *b = static_cast<Bytes *>(arg);
    *out = b->data();
    *out_len = b->size();
    return 1;
}
int g_mutate_done = 0;
void mutate_done(void *) { ++g_mutate_done; }

TEST_F(Driver, MutatorReplacesAnOutgoingMessage) {
    Bytes replacement = message(MT_CLIENT_HELLO, bytes("HELLO!"));
    g_mutate_done = 0;
    ASSERT_EQ(1, kvrl_statem_set_mutator(s_, mutate, mutate_done, &replacement));
    EXPECT_EQ(0, kvrl_statem_set_mutator(nullptr, mutate, mutate_done, &replacement));
    script_.write_limits = {4, 0};
    EXPECT_EQ(-1, connect());
    EXPECT_EQ(-1, connect());
    EXPECT_EQ(-1, connect());
    EXPECT_EQ(replacement, script_.out);
    EXPECT_EQ(1, g_mutate_done);
}

TEST_F(Driver, ObjectsWithoutAConnection) {
    EXPECT_EQ(-1, kvrl_statem_connect(nullptr));
    EXPECT_EQ(-1, kvrl_statem_accept(nullptr));
    ssl_test::FakeObject listener(SSL_KIND_DTLS_LISTENER);
    EXPECT_EQ(-1, kvrl_statem_accept(listener.get()));
    EXPECT_EQ(HS_BEFORE, SSL_get_handshake_state(nullptr));
    EXPECT_EQ(0, SSL_is_handshaking(listener.get()));
    EXPECT_EQ(0, SSL_is_before_handshake(nullptr));
    EXPECT_EQ(1, SSL_is_before_handshake(s_));
}

// Settling before I/O moves early-data states back into the handshake.
TEST_F(Driver, SettleBeforeIo) {
    kvrl_statem_set_handshaking(sc_, 0);
    sc_->handshake_machine.hand_state = HS_EARLY_DATA;
    sc_->early_data_state = EARLY_PROGRESS_WRITE_RETRY;
    EXPECT_EQ(1, kvrl_statem_settle_before_io(sc_, -1));
    EXPECT_EQ(1, sc_->handshake_machine.in_handshake);
    EXPECT_EQ(EARLY_PROGRESS_DONE_WRITING, sc_->early_data_state);
    kvrl_statem_set_handshaking(sc_, 0);
    sc_->early_data_state = EARLY_PROGRESS_WRITING;
    EXPECT_EQ(1, kvrl_statem_settle_before_io(sc_, 1));
    EXPECT_EQ(0, sc_->handshake_machine.in_handshake);  // still writing early data
    EXPECT_EQ(1, kvrl_statem_settle_before_io(sc_, 0));
    EXPECT_EQ(1, sc_->handshake_machine.in_handshake);
    sc_->early_data_unavailable = 1;
    sc_->early_data_state = EARLY_PROGRESS_NONE;
    EXPECT_EQ(1, kvrl_statem_settle_before_io(sc_, 0));
    EXPECT_EQ(0, sc_->early_data_unavailable);
}

// Each raise of the driver names the part of the driver it comes from (the
// entry, the read half or the write half) and its file, the helpers those
// parts use included.
struct Raised {
    uint32_t code;
    std::string file, func;
};
std::vector<Raised> take_raised() {
    std::vector<Raised> out;
    const char *file = nullptr, *func = nullptr, *data = nullptr;
    int line = 0, flags = 0;
    while (uint32_t c = ERR_take_oldest_full(&file, &line, &func, &data, &flags)) {
        out.push_back({c, file != nullptr ? file : "", func != nullptr ? func : ""});
    }
    return out;
}

TEST_F(Driver, RaisesNameThePartOfTheDriver) {
    struct Case {
        const char *what;
        std::function<void()> prepare;
        std::vector<std::pair<int, std::string>> raised;  // reason, function
    };
    const std::vector<Case> cases = {
        {"version of no TLS family", [&] { method_.version = 0x0200; }, {{ERR_R_INTERNAL_ERROR, "state_machine"}}},
        {"flow of no kind",
         [&] {
             sc_->handshake_machine.flow = static_cast<STATEM_MSG_FLOW>(9);
             kvrl_statem_set_handshaking(sc_, 1);
         },
         {{SSL_R_MISSING_FATAL, "state_machine"}, {ERR_R_SHOULD_NOT_HAVE_BEEN_CALLED, "state_machine"}}},
        {"write transition failing unreported",
         [&] {
             script_.forget_fatal = true;
             sc_->handshake_machine.hand_state = HS_SW_CERT;
             sc_->handshake_machine.flow = MSG_FLOW_WRITING;
             sc_->handshake_machine.write_phase = WRITE_PHASE_TRANSITION;
         },
         {{SSL_R_MISSING_FATAL, "write_state_machine"}}},
        {"processing failing unreported",
         [&] {
             script_.process_fails = true;
             arrive(22, message(MT_SERVER_HELLO, bytes("world")));
         },
         {{SSL_R_MISSING_FATAL, "read_state_machine"}}},
        {"message above the state's limit",
         [&] {
             Bytes header = message(MT_SERVER_HELLO, {});
             header[3] = static_cast<unsigned char>(script_.max_size + 1);
             arrive(22, header);
         },
         {{SSL_R_EXCESSIVE_MESSAGE_SIZE, "read_state_machine"}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        kvrl_statem_reset(sc_);
        script_ = Script{};
        method_.version = TLS1_3_VERSION;
        ERR_clear_all();
        c.prepare();
        EXPECT_EQ(-1, connect());
        const std::vector<Raised> got = take_raised();
        ASSERT_EQ(c.raised.size(), got.size());
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(ERR_LIB_SSL, ERR_CODE_LIB(got[i].code));
            EXPECT_EQ(c.raised[i].first, ERR_CODE_REASON(got[i].code));
            EXPECT_EQ(c.raised[i].second, got[i].func);
            EXPECT_EQ("ssl/statem/statem", got[i].file);
        }
    }
}

// The fatal-error call takes the place its caller recorded on the record
// it began, adds the reason and the text, and enters the error state.
TEST_F(Driver, FatalErrorCompletesTheRecordItsCallerBegan) {
    ERR_clear_all();
    ERR_begin_record();
    ERR_record_location("caller.c", 7, "caller");
    (kvrl_statem_fatal_error)(sc_, AD_DECODE_ERROR, SSL_R_LENGTH_MISMATCH, "group %u", 29u);
    const char *file = nullptr, *func = nullptr, *data = nullptr;
    int line = 0, flags = 0;
    const uint32_t c = ERR_take_oldest_full(&file, &line, &func, &data, &flags);
    EXPECT_EQ(ERR_LIB_SSL, ERR_CODE_LIB(c));
    EXPECT_EQ(SSL_R_LENGTH_MISMATCH, ERR_CODE_REASON(c));
    EXPECT_STREQ("caller.c", file);
    EXPECT_EQ(7, line);
    EXPECT_STREQ("caller", func);
    ASSERT_NE(data, nullptr);
    EXPECT_STREQ("group 29", data);
    EXPECT_EQ(0u, ERR_peek_oldest_code());
    EXPECT_EQ(1, kvrl_statem_has_failed(sc_));
    EXPECT_EQ(AD_DECODE_ERROR, sc_->kex.fatal_alert);
}

// Adding to a transcript nothing has started fails: the bytes would be
// lost (there is neither a buffer nor a digest to take them).
TEST_F(Driver, BytesForATranscriptNotStartedAreRefused) {
    ssl3_free_transcript_buffer(sc_);
    const Bytes ch = message(MT_CLIENT_HELLO, bytes("hello"));
    EXPECT_EQ(0, ssl3_finish_mac(sc_, ch.data(), ch.size()));
    EXPECT_EQ((ssl_test::Reason{ERR_LIB_SSL, ERR_R_INTERNAL_ERROR}), ssl_test::take_reason());
    EXPECT_EQ(nullptr, sc_->transcript_buffer);
    EXPECT_EQ(1, kvrl_statem_has_failed(sc_));
}

// A DTLS client accepts a version whose high byte is 0x01 (pre-standard
// DTLS) and asks the security callback about it; a server refuses it
// before asking.
std::vector<int> g_versions_asked;
int record_versions(const SSL *, const SSL_CTX *, int op, int, int nid, void *, void *) {
    if (op == kvrl::ssl::secop_version) {
        g_versions_asked.push_back(nid);
    }
    return 0;  // refused: the handshake goes no further
}

TEST(DriverVersionFamily, PreStandardDtlsHighByteForClientsOnly) {
    kvrl_test::Opener opener;
    opener.run([] {
        for (const int server : {0, 1}) {
            SCOPED_TRACE(server);
            SSL_CTX *ctx = SSL_CTX_create(DTLS_generic_method());
            ASSERT_NE(ctx, nullptr);
            SSL *s = SSL_new(ctx);
            ASSERT_NE(s, nullptr);
            SSL_PROTOCOL_METHOD m = *s->method;
            m.version = 0x01FF;
            const SSL_PROTOCOL_METHOD *saved = s->default_method;
            s->method = &m;
            s->default_method = &m;
            SSL_CONNECTION *sc = kvrl::ssl::connection_of(s);
            SSL_set_security_check_callback(s, record_versions);
            g_versions_asked.clear();
            EXPECT_EQ(-1, server != 0 ? kvrl_statem_accept(s) : kvrl_statem_connect(s));
            EXPECT_EQ(0x01FF, sc->version);
            EXPECT_EQ(server != 0 ? std::vector<int>{} : std::vector<int>{0x01FF}, g_versions_asked);
            EXPECT_EQ((ssl_test::Reason{ERR_LIB_SSL, ERR_R_INTERNAL_ERROR}), ssl_test::take_reason());
            s->method = saved;
            s->default_method = saved;
            SSL_release(s);
            SSL_CTX_release(ctx);
        }
    });
}

// Starting a transcript that cannot get its buffer leaves the old one as
// it was.
TEST(DriverTranscriptStart, AFailedStartKeepsTheOldTranscript) {
    kvrl_test::g_failing = {};
    {
        kvrl_test::Opener opener;
        opener.run([] {
            ASSERT_EQ(1, CRYPTO_mem_set_hooks(kvrl_test::failing_alloc, kvrl_test::failing_resize,
                                              kvrl_test::failing_release));
            SSL_CTX *ctx = SSL_CTX_create(TLS_client_role_method());
            ASSERT_NE(ctx, nullptr);
            SSL *s = SSL_new(ctx);
            ASSERT_NE(s, nullptr);
            SSL_CONNECTION *sc = kvrl::ssl::connection_of(s);
            ASSERT_EQ(1, ssl3_init_finished_mac(sc));
            const Bytes ch = message(MT_CLIENT_HELLO, bytes("hello"));
            ASSERT_EQ(1, ssl3_finish_mac(sc, ch.data(), ch.size()));
            BIO *old = sc->transcript_buffer;
            kvrl_test::g_failing.arm(0);
            EXPECT_EQ(0, ssl3_init_finished_mac(sc));
            kvrl_test::g_failing.arm(-1);
            // Below the allocator's own report.
            const uint32_t newest = ERR_peek_newest_code();
            EXPECT_EQ(ERR_LIB_SSL, ERR_CODE_LIB(newest));
            EXPECT_EQ(ERR_R_BIO_LIB, ERR_CODE_REASON(newest));
            ERR_clear_all();
            ASSERT_EQ(old, sc->transcript_buffer);
            char *p = nullptr;
            const long n = BIO_ctrl(sc->transcript_buffer, BIO_C_INFO, 0, &p);
            ASSERT_EQ(static_cast<long>(ch.size()), n);
            EXPECT_EQ(ch, Bytes(p, p + n));
            SSL_release(s);
            SSL_CTX_release(ctx);
        });
    }
    EXPECT_TRUE(kvrl_test::g_failing.live.empty());
    kvrl_test::g_failing = {};
}

}  // namespace
