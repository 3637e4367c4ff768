// The handshake driver and TLS framing, run with the real client and
// server roles over a stand-in record front end (the protocol method's
// byte calls and alert sender, which carry handshake records between the
// two connections in memory): flows and phases, resumable blocking, the
// size check before the body is read, body growth, states that send
// nothing, the final error state, the info callback, and the transcript
// against a digest computed here.
#include "ssl/record/recordmethod.h"
#include "ssl/ssl_cert.h"
#include "ssl/ssl_groups_ctx.h"
#include "ssl/statem/statem_local.h"
#include "test/ssl/ssl_test_support.h"
#include "test/support/failing_alloc.h"
#include "test/support/json.h"
#include "test/support/opener.h"

#include <kovrel/bio.h>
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

// One side of the stand-in wire: what arrives, how writes answer, what
// the side's callbacks saw.
struct End {
    struct Record {
        uint8_t type;
        Bytes data;
    };
    std::deque<Record> inbound;
    std::deque<size_t> write_limits;  // per write call: bytes accepted (0 blocks); empty: all
    Bytes out;                        // bytes written, of every type
    size_t read_calls = 0;
    size_t max_buffer_over = 0;  // largest (buffer length - 4 - body bytes in)
    End *peer = nullptr;         // where written bytes arrive, one record per write
    SSL_CONNECTION *conn = nullptr;
    // The alert sender, armed, takes the connection back out of the error
    // state as it sends the alert of a role's report: to the driver the
    // role failed without reporting.
    bool lose_report = false;
    std::vector<int> alerts;                 // alert descriptions sent
    std::vector<int> info;                   // where, value pairs flattened
    std::vector<SSL_HANDSHAKE_STATE> loops;  // hand_state at each loop notice
    std::vector<Bytes> traces;               // message callback: direction, type, bytes
    std::function<void(SSL_CONNECTION *)> at_loop;
};

struct Wire {
    SSL *client = nullptr;
    SSL *server = nullptr;
    End c, s;
    End *of(const SSL *x) { return x == client ? &c : &s; }
};

Wire *g = nullptr;

SSL_CONNECTION *conn_of(SSL *s) { return kvrl::ssl::connection_of(s); }

// ---- The stand-in record front end ----

void send_record(End *e, uint8_t type, const unsigned char *buf, size_t len);

int fake_read_bytes(SSL *s, uint8_t, uint8_t *received, unsigned char *buf, size_t len, int, size_t *count) {
    End *e = g->of(s);
    ++e->read_calls;
    SSL_CONNECTION *sc = conn_of(s);
    if (sc->message_buffer != nullptr && sc->received_message_size != 0 && sc->message_bytes != 0) {
        const size_t over = sc->message_buffer->length - SSL3_HM_HEADER_LENGTH - sc->message_bytes;
        e->max_buffer_over = std::max(e->max_buffer_over, over);
    }
    if (e->inbound.empty()) {
        sc->io_wait_reason = SSL_READING;
        return -1;
    }
    End::Record &r = e->inbound.front();
    const size_t n = std::min(len, r.data.size());
    std::memcpy(buf, r.data.data(), n);
    *received = r.type;
    *count = n;
    r.data.erase(r.data.begin(), r.data.begin() + static_cast<long>(n));
    if (r.data.empty()) {
        e->inbound.pop_front();
    }
    return 1;
}

int fake_write_bytes(SSL *s, uint8_t type, const void *buf, size_t len, size_t *written) {
    End *e = g->of(s);
    size_t take = len;
    if (!e->write_limits.empty()) {
        take = std::min(len, e->write_limits.front());
        e->write_limits.pop_front();
        if (take == 0) {
            conn_of(s)->io_wait_reason = SSL_WRITING;
            return -1;
        }
    }
    send_record(e, type, static_cast<const unsigned char *>(buf), take);
    *written = take;
    return 1;
}

// Once the version is chosen the connection's method is that version's,
// whose byte calls go to the record layer: a stand-in record-layer method
// carries the records from there on (and every alert), unprotected, over
// the same wire.
struct StandInLayer {
    End *end;
    Bytes current;                     // the record being read
    std::vector<End::Record> pending;  // a blocked write
};

void send_record(End *e, uint8_t type, const unsigned char *buf, size_t len) {
    if (type == 21 && len == 2) {
        e->alerts.push_back(buf[1]);
        if (e->lose_report) {
            e->lose_report = false;
            e->conn->handshake_machine.flow = MSG_FLOW_WRITING;
        }
    }
    e->out.insert(e->out.end(), buf, buf + len);
    if (e->peer != nullptr) {
        e->peer->inbound.push_back({type, Bytes(buf, buf + len)});
    }
}

bool write_blocks(End *e) {
    if (!e->write_limits.empty() && e->write_limits.front() == 0) {
        e->write_limits.pop_front();
        return true;
    }
    if (!e->write_limits.empty()) {
        e->write_limits.pop_front();
    }
    return false;
}

KVRL_RECORD_LAYER_METHOD stand_in_layer_method() {
    KVRL_RECORD_LAYER_METHOD m{};
    m.new_record_layer = [](KVRL_LIB_CTX *, const char *, int, int, int, int, uint64_t, const unsigned char *, size_t,
                            const unsigned char *, const unsigned char *, size_t, const unsigned char *, size_t,
                            const unsigned char *, size_t, const EVP_CIPHER *, const EVP_CIPHER *, size_t, int,
                            const EVP_MD *, const void *, const EVP_MD *, BIO *, BIO *, BIO *, int, const KVRL_PARAM *,
                            const KVRL_PARAM *, const KVRL_RLCB_ENTRY *, void *, void *rlarg, KVRL_RECORD_LAYER **out) {
        *out = reinterpret_cast<KVRL_RECORD_LAYER *>(new StandInLayer{static_cast<End *>(rlarg), {}, {}});
        return 1;
    };
    m.free = [](KVRL_RECORD_LAYER *rl) {
        delete reinterpret_cast<StandInLayer *>(rl);
        return 1;
    };
    m.unprocessed_read_pending = [](KVRL_RECORD_LAYER *) { return 0; };
    m.processed_read_pending = [](KVRL_RECORD_LAYER *) { return 0; };
    m.app_data_pending = [](KVRL_RECORD_LAYER *) -> size_t { return 0; };
    m.get_max_records = [](KVRL_RECORD_LAYER *, uint8_t, size_t, size_t, size_t *) -> size_t { return 1; };
    m.write_records = [](KVRL_RECORD_LAYER *rl, TLS_WRITE_TEMPLATE *t, size_t n) {
        auto *l = reinterpret_cast<StandInLayer *>(rl);
        for (size_t i = 0; i < n; ++i) {
            l->pending.push_back({t[i].type, Bytes(t[i].buf, t[i].buf + t[i].buffer_length)});
        }
        if (write_blocks(l->end)) {
            return kvrl::record::kRetry;
        }
        for (const End::Record &r : l->pending) {
            send_record(l->end, r.type, r.data.data(), r.data.size());
        }
        l->pending.clear();
        return kvrl::record::kSuccess;
    };
    m.retry_write_records = [](KVRL_RECORD_LAYER *rl) {
        auto *l = reinterpret_cast<StandInLayer *>(rl);
        if (write_blocks(l->end)) {
            return kvrl::record::kRetry;
        }
        for (const End::Record &r : l->pending) {
            send_record(l->end, r.type, r.data.data(), r.data.size());
        }
        l->pending.clear();
        return kvrl::record::kSuccess;
    };
    m.read_record = [](KVRL_RECORD_LAYER *rl, void **handle, int *version, uint8_t *type, const unsigned char **data,
                       size_t *len, uint64_t *epoch, unsigned char *seq) {
        auto *l = reinterpret_cast<StandInLayer *>(rl);
        ++l->end->read_calls;
        if (l->end->inbound.empty()) {
            return kvrl::record::kRetry;
        }
        *type = l->end->inbound.front().type;
        l->current = std::move(l->end->inbound.front().data);
        l->end->inbound.pop_front();
        *handle = l;
        *version = TLS1_2_VERSION;
        *data = l->current.data();
        *len = l->current.size();
        *epoch = 0;
        std::memset(seq, 0, 8);
        return kvrl::record::kSuccess;
    };
    m.release_record = [](KVRL_RECORD_LAYER *, void *, size_t) { return kvrl::record::kSuccess; };
    m.get_alert_code = [](KVRL_RECORD_LAYER *) { return 0; };
    m.set1_bio = [](KVRL_RECORD_LAYER *, BIO *) { return 1; };
    m.set_protocol_version = [](KVRL_RECORD_LAYER *, int) { return 1; };
    m.set_options = [](KVRL_RECORD_LAYER *, const KVRL_PARAM *) { return 1; };
    m.get_max_record_overhead = [](KVRL_RECORD_LAYER *) -> size_t { return 0; };
    m.increment_sequence_ctr = [](KVRL_RECORD_LAYER *) { return 1; };
    m.alloc_buffers = [](KVRL_RECORD_LAYER *) { return 1; };
    m.free_buffers = [](KVRL_RECORD_LAYER *) { return 1; };
    return m;
}

const KVRL_RECORD_LAYER_METHOD kStandInLayer = stand_in_layer_method();

void info_cb(const SSL *s, int where, int value) {
    End *e = g->of(s);
    e->info.push_back(where);
    e->info.push_back(value);
    if (where == INFO_CONNECT_LOOP || where == INFO_ACCEPT_LOOP) {
        SSL_CONNECTION *sc = conn_of(const_cast<SSL *>(s));
        e->loops.push_back(sc->handshake_machine.hand_state);
        if (e->at_loop) {
            e->at_loop(sc);
        }
    }
}

void msg_cb(int write_p, int, int type, const void *buf, size_t len, SSL *s, void *) {
    Bytes t{static_cast<unsigned char>(write_p), static_cast<unsigned char>(type)};
    t.insert(t.end(), static_cast<const unsigned char *>(buf), static_cast<const unsigned char *>(buf) + len);
    g->of(s)->traces.push_back(t);
}

// The handshake messages of a side's traces, in order (both directions).
std::vector<Bytes> handshake_messages(const End &e) {
    std::vector<Bytes> out;
    for (const Bytes &t : e.traces) {
        if (t[1] == 22) {
            out.emplace_back(t.begin() + 2, t.end());
        }
    }
    return out;
}

Bytes concat(const std::vector<Bytes> &parts) {
    Bytes all;
    for (const Bytes &p : parts) {
        all.insert(all.end(), p.begin(), p.end());
    }
    return all;
}

// A connection of the given role whose protocol method is a copy of the
// version-flexible one with the stand-in byte calls, and whose record
// layers are stand-ins.
struct Side {
    SSL_CTX *ctx = nullptr;
    SSL *s = nullptr;
    SSL_CONNECTION *sc = nullptr;
    SSL_PROTOCOL_METHOD method{};
    const SSL_PROTOCOL_METHOD *saved_default = nullptr;

    void open(bool server, End *end) {
        ctx = SSL_CTX_create(server ? TLS_server_role_method() : TLS_client_role_method());
        ASSERT_NE(ctx, nullptr);
        if (server) {
            ASSERT_EQ(1, SSL_CTX_use_certificate_file(ctx, kvrl_test::vector_path("pem_x509/leaf.pem").c_str(),
                                                      SSL_FILETYPE_PEM));
            ASSERT_EQ(1, SSL_CTX_use_PrivateKey_file(ctx, kvrl_test::vector_path("pem_x509/leaf_key.pem").c_str(),
                                                     SSL_FILETYPE_PEM));
        }
        s = SSL_new(ctx);
        ASSERT_NE(s, nullptr);
        sc = conn_of(s);
        end->conn = sc;
        ssl_set_custom_record_layer(sc, &kStandInLayer, end);
        method = *s->method;
        method.read_bytes = fake_read_bytes;
        method.write_bytes = fake_write_bytes;
        // The default too: a handshake starts by clearing the connection,
        // which goes back to the default method.
        saved_default = s->default_method;
        s->method = &method;
        s->default_method = &method;
        // A memory BIO under it all, so that the handshake's flushes succeed;
        // no record reaches it.
        BIO *r = BIO_new(BIO_s_mem());
        BIO *w = BIO_new(BIO_s_mem());
        ASSERT_NE(r, nullptr);
        ASSERT_NE(w, nullptr);
        SSL_set_bio_pair(s, r, w);
        // The connection was made with the library's own record layers:
        // make them again, now from the stand-in method.
        ASSERT_EQ(1, ssl_rlayer_reset(&sc->record_front));
        sc->info_cb = info_cb;
        sc->msg_cb = msg_cb;
        // No compatibility ChangeCipherSpec: the stand-in wire carries
        // handshake records as they are, without a record layer to drop it.
        sc->options &= ~SSL_OPTION_MIDDLEBOX_COMPAT;
    }
    void close() {
        if (s != nullptr) {
            s->method = saved_default;
            s->default_method = saved_default;
            SSL_release(s);
        }
        SSL_CTX_release(ctx);
        s = nullptr;
        ctx = nullptr;
    }
};

class Driver : public kvrl_test::OpenerTest {
  protected:
    void SetUp() override {
        g = &wire_;
        open_both(TLS1_3_VERSION);
        static const unsigned char kAes128Gcm[2] = {0x13, 0x01};
        suite_ = s_->method->cipher_by_bytes(kAes128Gcm);
        ASSERT_NE(suite_, nullptr);
    }
    // Both sides anew, at most of the given version, on an empty wire.
    void open_both(int version) {
        client_.close();
        server_.close();
        wire_ = Wire{};
        client_.open(false, &wire_.c);
        server_.open(true, &wire_.s);
        client_.sc->max_proto_version = version;
        s_ = client_.s;
        sc_ = client_.sc;
        wire_.client = client_.s;
        wire_.server = server_.s;
        link();
    }
    void link() {
        wire_.c.peer = &wire_.s;
        wire_.s.peer = &wire_.c;
        wire_.c.conn = client_.sc;
        wire_.s.conn = server_.sc;
    }
    void TearDown() override {
        client_.close();
        server_.close();
        ERR_clear_all();
        g = nullptr;
    }
    // Back to a fresh machine on both sides and an empty wire.
    void restart() {
        kvrl_statem_reset(client_.sc);
        kvrl_statem_reset(server_.sc);
        wire_.c = End{};
        wire_.s = End{};
        link();
    }
    // Bytes for the client from nobody: the server's end sends nothing
    // of its own until it is called.
    void arrive(uint8_t type, const Bytes &b) { wire_.c.inbound.push_back({type, b}); }
    int connect() { return kvrl_statem_connect(s_); }
    int accept() { return kvrl_statem_accept(server_.s); }
    // Calls each side in turn until both are done or one failed.
    bool run_both() {
        int c = -1, sv = -1;
        for (int turn = 0; turn < 20 && !(c == 1 && sv == 1); ++turn) {
            if (c != 1) {
                c = connect();
            }
            if (sv != 1) {
                sv = accept();
            }
            if (kvrl_statem_has_failed(sc_) != 0 || kvrl_statem_has_failed(server_.sc) != 0) {
                return false;
            }
        }
        return c == 1 && sv == 1;
    }
    // The transcript hash against the suite's digest (SHA-256 where no
    // suite is chosen yet) over the given bytes.
    void expect_transcript(const Bytes &all) {
        if (sc_->tls_state.new_suite == nullptr) {
            sc_->tls_state.new_suite = suite_;  // its digest is the transcript's
        }
        ASSERT_EQ(1, ssl3_digest_cached_records(sc_, 0));
        unsigned char got[64];
        size_t got_len = 0;
        ASSERT_EQ(1, ssl_handshake_hash(sc_, got, sizeof got, &got_len));
        unsigned char want[64];
        unsigned int want_len = 0;
        ASSERT_EQ(1, EVP_Digest(all.data(), all.size(), want, &want_len, got_len == 48 ? EVP_sha384() : EVP_sha256(),
                                nullptr));
        EXPECT_EQ(Bytes(want, want + want_len), Bytes(got, got + got_len));
    }
    Wire wire_;
    Side client_, server_;
    SSL *s_ = nullptr;
    SSL_CONNECTION *sc_ = nullptr;
    const SSL_CIPHER_SUITE *suite_ = nullptr;
};

// The client's flight and the server's, each in one driver run where
// nothing blocks but the wait for the peer.
TEST_F(Driver, ARunThroughBothDirections) {
    EXPECT_EQ(-1, connect());  // ClientHello out, the reply awaited
    EXPECT_EQ(SSL_READING, sc_->io_wait_reason);
    EXPECT_EQ(MSG_FLOW_READING, sc_->handshake_machine.flow);
    EXPECT_EQ(-1, accept());  // the server's flight out, the client's Finished awaited
    EXPECT_EQ(1, connect());
    EXPECT_EQ(1, accept());
    const std::vector<Bytes> msgs = handshake_messages(wire_.c);
    ASSERT_EQ(7u, msgs.size());
    const int kTypes[] = {MT_CLIENT_HELLO, MT_SERVER_HELLO,       MT_ENCRYPTED_EXTENSIONS,
                          MT_CERTIFICATE,  MT_CERTIFICATE_VERIFY, MT_FINISHED,
                          MT_FINISHED};
    const int kWritten[] = {1, 0, 0, 0, 0, 0, 1};
    for (size_t i = 0; i < msgs.size(); ++i) {
        EXPECT_EQ(kTypes[i], msgs[i][0]) << i;
        EXPECT_EQ(kWritten[i], wire_.c.traces[i][0]) << i;
    }
    // What the client wrote is its two messages, whole and once.
    EXPECT_EQ(concat({msgs[0], msgs[6]}), wire_.c.out);
    // What it read is what the server wrote, up to the tickets that
    // follow the handshake.
    const Bytes server_flight = concat({msgs[1], msgs[2], msgs[3], msgs[4], msgs[5]});
    EXPECT_EQ(server_flight, Bytes(wire_.s.out.begin(), wire_.s.out.begin() + static_cast<long>(server_flight.size())));
    EXPECT_EQ(MSG_FLOW_DONE, sc_->handshake_machine.flow);
    EXPECT_EQ(HS_OK, sc_->handshake_machine.hand_state);
    EXPECT_EQ(1, SSL_is_handshake_done(s_));
    EXPECT_EQ(0, SSL_is_handshaking(s_));
    EXPECT_EQ(HS_OK, SSL_get_handshake_state(s_));
    EXPECT_EQ(0, sc_->handshake_machine.running);
    // First run: start, a loop before each write transition (to the hello,
    // then to reading), the exit blocked on the read.  Second run: a loop
    // before each of the five read transitions and before each write
    // transition (to the Finished, to HS_OK), the handshake's done notice,
    // the exit with 1.
    EXPECT_EQ(
        (std::vector<int>{INFO_HANDSHAKE_START, 1, INFO_CONNECT_LOOP, 1, INFO_CONNECT_LOOP, 1, INFO_CONNECT_EXIT,   -1,
                          INFO_CONNECT_LOOP,    1, INFO_CONNECT_LOOP, 1, INFO_CONNECT_LOOP, 1, INFO_CONNECT_LOOP,   1,
                          INFO_CONNECT_LOOP,    1, INFO_CONNECT_LOOP, 1, INFO_CONNECT_LOOP, 1, INFO_HANDSHAKE_DONE, 1,
                          INFO_CONNECT_EXIT,    1}),
        wire_.c.info);
    EXPECT_EQ((std::vector<SSL_HANDSHAKE_STATE>{HS_BEFORE, HS_CW_CLIENT_HELLO, HS_CW_CLIENT_HELLO, HS_CR_SERVER_HELLO,
                                                HS_CR_ENCRYPTED_EXTENSIONS, HS_CR_CERT, HS_CR_CERT_VERIFY,
                                                HS_CR_FINISHED, HS_CW_FINISHED}),
              wire_.c.loops);
    expect_transcript(concat(msgs));
    // A buffer shorter than the digest is a fatal internal error; the
    // running transcript is left as it was.
    unsigned char small[16];
    size_t small_len = 0;
    EXPECT_EQ(0, ssl_handshake_hash(sc_, small, sizeof small, &small_len));
    EXPECT_EQ((ssl_test::Reason{ERR_LIB_SSL, ERR_R_INTERNAL_ERROR}), ssl_test::take_reason());
    expect_transcript(concat(msgs));
}

// The message buffer is made at a chunk's size (16384 bytes, held and
// zeroed), in TLS as in DTLS, with no more room than that.
TEST_F(Driver, MessageBufferMadeAtAChunk) {
    wire_.c.write_limits = {0};  // stop at the first write: the buffer is made
    EXPECT_EQ(-1, connect());
    ASSERT_NE(nullptr, sc_->message_buffer);
    EXPECT_EQ(STATEM_MESSAGE_CHUNK, sc_->message_buffer->length);
    EXPECT_EQ(STATEM_MESSAGE_CHUNK, sc_->message_buffer->capacity);
}

// A blocked read, a blocked post-process step and a blocked write each end
// the call with -1 and resume at the same place: nothing is built or
// processed twice.  The server's certificate callback blocks the
// post-processing of the ClientHello once.
int g_cert_cb_calls = 0;
int g_client_hello_cb_calls = 0;
int block_once(SSL *, void *) { return g_cert_cb_calls++ == 0 ? -1 : 1; }
int count_client_hello(SSL *, int *, void *) {
    ++g_client_hello_cb_calls;
    return 1;
}

TEST_F(Driver, BlockedStepsResumeWhereTheyStopped) {
    g_cert_cb_calls = 0;
    g_client_hello_cb_calls = 0;
    SSL_set_certificate_callback(server_.s, block_once, nullptr);
    server_.ctx->client_hello_cb = count_client_hello;
    wire_.c.write_limits = {0};  // the client's first write blocks
    wire_.s.write_limits = {0};  // and the server's
    EXPECT_EQ(-1, accept());     // nothing has arrived: the read blocks
    EXPECT_EQ(SSL_READING, server_.sc->io_wait_reason);
    EXPECT_EQ(-1, connect());
    EXPECT_EQ(WRITE_PHASE_SEND, sc_->handshake_machine.write_phase);
    EXPECT_TRUE(wire_.c.out.empty());
    EXPECT_EQ(-1, connect());  // written now; the reply has not arrived
    EXPECT_EQ(MSG_FLOW_READING, sc_->handshake_machine.flow);
    EXPECT_EQ(SSL_READING, sc_->io_wait_reason);
    // One ClientHello, whole: it was built once.
    ASSERT_EQ(1u, handshake_messages(wire_.c).size());
    EXPECT_EQ(handshake_messages(wire_.c)[0], wire_.c.out);
    EXPECT_EQ(-1, accept());  // post-processing blocks once
    EXPECT_EQ(READ_STEP_POST_PROCESS, server_.sc->handshake_machine.read_step);
    EXPECT_EQ(1, g_client_hello_cb_calls);
    EXPECT_EQ(-1, accept());  // on, to the first write, which blocks
    EXPECT_EQ(WRITE_PHASE_SEND, server_.sc->handshake_machine.write_phase);
    EXPECT_TRUE(wire_.s.out.empty());
    EXPECT_EQ(-1, accept());  // the flight goes; the client's Finished is awaited
    EXPECT_EQ(MSG_FLOW_READING, server_.sc->handshake_machine.flow);
    EXPECT_EQ(1, connect());
    EXPECT_EQ(1, accept());
    EXPECT_EQ(1, g_client_hello_cb_calls);  // the ClientHello was processed once
    EXPECT_EQ(2, g_cert_cb_calls);
    EXPECT_EQ(0, kvrl_statem_has_failed(server_.sc));
    // The server's flight went out once, each message whole.
    const std::vector<Bytes> sent = handshake_messages(wire_.s);
    ASSERT_LE(6u, sent.size());
    const Bytes flight = concat({sent[1], sent[2], sent[3], sent[4], sent[5]});
    EXPECT_EQ(flight, Bytes(wire_.s.out.begin(), wire_.s.out.begin() + static_cast<long>(flight.size())));
    // Every exit is reported, blocked ones with -1.
    std::vector<int> exits;
    for (size_t i = 0; i + 1 < wire_.s.info.size(); i += 2) {
        if (wire_.s.info[i] == INFO_ACCEPT_EXIT) {
            exits.push_back(wire_.s.info[i + 1]);
        }
    }
    EXPECT_EQ((std::vector<int>{-1, -1, -1, -1, 1}), exits);
    EXPECT_EQ(1, std::count(wire_.s.info.begin(), wire_.s.info.end(), INFO_HANDSHAKE_START));
}

// A message written in pieces enters the transcript piece by piece, once;
// the message callback sees it once, whole, after the last piece.
TEST_F(Driver, PartlyWrittenMessageResumes) {
    wire_.c.write_limits = {100, 0};
    EXPECT_EQ(-1, connect());
    EXPECT_EQ(100u, wire_.c.out.size());
    EXPECT_TRUE(wire_.c.traces.empty());
    EXPECT_EQ(-1, connect());  // blocked again
    EXPECT_EQ(100u, wire_.c.out.size());
    EXPECT_EQ(-1, connect());  // the rest goes; then the reply is awaited
    ASSERT_EQ(1u, wire_.c.traces.size());
    const Bytes hello(wire_.c.traces[0].begin() + 2, wire_.c.traces[0].end());
    EXPECT_EQ(MT_CLIENT_HELLO, hello[0]);
    EXPECT_EQ(hello, wire_.c.out);
    ASSERT_TRUE(run_both()) << ssl_test::take_reason();
    const std::vector<Bytes> msgs = handshake_messages(wire_.c);
    ASSERT_EQ(7u, msgs.size());
    EXPECT_EQ(hello, msgs[0]);
    expect_transcript(concat(msgs));
}

// One byte above the state's limit is refused from the header alone.
TEST_F(Driver, ExcessiveSizeRefusedBeforeTheBody) {
    EXPECT_EQ(-1, connect());
    sc_->handshake_machine.hand_state = HS_CR_SERVER_HELLO;
    const size_t limit = kvrl_statem_client_max_message_size(sc_);
    sc_->handshake_machine.hand_state = HS_CW_CLIENT_HELLO;
    ASSERT_LT(limit + 1, size_t(1) << 24);
    Bytes header = message(MT_SERVER_HELLO, {});
    header[1] = static_cast<unsigned char>((limit + 1) >> 16);
    header[2] = static_cast<unsigned char>((limit + 1) >> 8);
    header[3] = static_cast<unsigned char>(limit + 1);
    arrive(22, header);
    arrive(22, Bytes(limit + 1, 0));
    EXPECT_EQ(-1, connect());
    EXPECT_EQ((ssl_test::Reason{ERR_LIB_SSL, SSL_R_EXCESSIVE_MESSAGE_SIZE}), ssl_test::take_reason());
    EXPECT_EQ(AD_ILLEGAL_PARAMETER, sc_->kex.fatal_alert);
    EXPECT_EQ(1u, wire_.c.inbound.size());              // the body was never read
    EXPECT_EQ(1u, handshake_messages(wire_.c).size());  // nothing reached the message callback
}

// A large body is read in chunks and the buffer never runs more than one
// chunk ahead of what arrived: a ClientHello of 100000 bytes, in records
// of 1000, reaches the server's processing whole (which refuses its
// contents).
TEST_F(Driver, LargeBodyGrowsWithWhatArrives) {
    const Bytes body(100000, 0x5A);
    const Bytes m = message(MT_CLIENT_HELLO, body);
    for (size_t at = 0; at < m.size(); at += 1000) {
        wire_.s.inbound.push_back({22, Bytes(m.begin() + static_cast<long>(at),
                                             m.begin() + static_cast<long>(std::min(at + 1000, m.size())))});
    }
    EXPECT_EQ(-1, accept());
    EXPECT_TRUE(wire_.s.inbound.empty());
    ASSERT_EQ(1u, handshake_messages(wire_.s).size());
    EXPECT_EQ(0, wire_.s.traces[0][0]);
    EXPECT_EQ(m, handshake_messages(wire_.s)[0]);
    EXPECT_EQ(HS_SR_CLIENT_HELLO, server_.sc->handshake_machine.hand_state);
    EXPECT_LE(wire_.s.max_buffer_over, STATEM_MESSAGE_CHUNK);
    EXPECT_EQ(1, kvrl_statem_has_failed(server_.sc));  // by the ClientHello's processing
    ERR_clear_all();
}

// A state that sends nothing still runs its post-work: a client that wrote
// early data passes HS_PENDING_EARLY_DATA_END after the server's Finished,
// which has no message, and goes on from its post-work to its Finished.
TEST_F(Driver, NothingToSendStillRunsPostWork) {
    wire_.c.at_loop = [](SSL_CONNECTION *sc) {
        if (sc->handshake_machine.hand_state == HS_CR_FINISHED) {
            sc->early_data_state = EARLY_PROGRESS_DONE_WRITING;  // as if early data had gone out
        }
    };
    ASSERT_TRUE(run_both()) << ssl_test::take_reason();
    const std::vector<SSL_HANDSHAKE_STATE> &loops = wire_.c.loops;
    const auto at = std::find(loops.begin(), loops.end(), HS_PENDING_EARLY_DATA_END);
    ASSERT_NE(loops.end(), at);
    ASSERT_NE(loops.end(), at + 1);
    EXPECT_EQ(HS_CW_FINISHED, *(at + 1));
    const std::vector<Bytes> msgs = handshake_messages(wire_.c);
    ASSERT_EQ(7u, msgs.size());
    EXPECT_EQ(concat({msgs[0], msgs[6]}), wire_.c.out);  // nothing for the state that sends nothing
    EXPECT_EQ(HS_OK, sc_->handshake_machine.hand_state);
}

// After a failure the machine is final: no callback, no I/O, -1 at once.
TEST_F(Driver, ErrorStateIsFinal) {
    EXPECT_EQ(-1, connect());
    arrive(22, message(MT_CERTIFICATE, bytes("x")));
    EXPECT_EQ(-1, connect());
    EXPECT_EQ((ssl_test::Reason{ERR_LIB_SSL, SSL_R_UNEXPECTED_MESSAGE}), ssl_test::take_reason());
    EXPECT_EQ(AD_UNEXPECTED_MESSAGE, sc_->kex.fatal_alert);
    EXPECT_EQ(std::vector<int>{AD_UNEXPECTED_MESSAGE}, wire_.c.alerts);
    const size_t info = wire_.c.info.size();
    const size_t reads = wire_.c.read_calls;
    EXPECT_EQ(-1, accept());  // the server's flight; it then reads the alert
    ERR_clear_all();
    EXPECT_FALSE(wire_.c.inbound.empty());
    EXPECT_EQ(-1, connect());
    EXPECT_EQ(info, wire_.c.info.size());
    EXPECT_EQ(reads, wire_.c.read_calls);
    EXPECT_EQ(0u, ERR_peek_oldest_code());
    EXPECT_STREQ("error", SSL_state_text(s_));
}

// A role function that fails without reporting is caught: the client's
// write transition knows no server state, and its report is lost.
TEST_F(Driver, UnreportedFailureIsMissingFatal) {
    wire_.c.lose_report = true;
    sc_->handshake_machine.hand_state = HS_SW_CERT;
    sc_->handshake_machine.flow = MSG_FLOW_WRITING;
    sc_->handshake_machine.write_phase = WRITE_PHASE_TRANSITION;
    EXPECT_EQ(-1, connect());
    // The role's own report comes first, the driver's last.
    const uint32_t newest = ERR_peek_newest_code();
    EXPECT_EQ(ERR_LIB_SSL, ERR_CODE_LIB(newest));
    EXPECT_EQ(SSL_R_MISSING_FATAL, ERR_CODE_REASON(newest));
    ERR_clear_all();
    EXPECT_EQ(AD_INTERNAL_ERROR, sc_->kex.fatal_alert);
    EXPECT_EQ(1, kvrl_statem_has_failed(sc_));
    EXPECT_EQ((std::vector<int>{AD_INTERNAL_ERROR, AD_INTERNAL_ERROR}), wire_.c.alerts);
}

// ChangeCipherSpec records: one byte 0x01, never inside a handshake header.
TEST_F(Driver, ChangeCipherSpecFraming) {
    struct Case {
        std::vector<End::Record> records;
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
        restart();
        EXPECT_EQ(-1, connect());
        for (const End::Record &r : c.records) {
            arrive(r.type, r.data);
        }
        EXPECT_EQ(-1, connect());
        EXPECT_EQ((ssl_test::Reason{ERR_LIB_SSL, c.reason}), ssl_test::take_reason());
        EXPECT_EQ(c.alert, sc_->kex.fatal_alert);
    }
    // A good one reaches the role as MT_CHANGE_CIPHER_SPEC, body length 1.
    restart();
    EXPECT_EQ(-1, connect());
    arrive(20, {0x01});
    EXPECT_EQ(-1, connect());  // the client refuses it before the ServerHello
    EXPECT_EQ(MT_CHANGE_CIPHER_SPEC, sc_->received_message_type);
    EXPECT_EQ(1u, sc_->received_message_size);
    ERR_clear_all();
}

// A TLS 1.2 client skips a HelloRequest: message callback only, not in the
// transcript, and the handshake goes on; a client offering TLS 1.3 hands it
// to its read transition.
TEST_F(Driver, HelloRequestSkippedBelowTls13) {
    open_both(TLS1_2_VERSION);
    const Bytes hello_request = message(MT_HELLO_REQUEST, {});
    EXPECT_EQ(-1, connect());
    arrive(22, hello_request);
    ASSERT_TRUE(run_both()) << ssl_test::take_reason();
    ASSERT_LE(2u, wire_.c.traces.size());
    EXPECT_EQ(hello_request, Bytes(wire_.c.traces[1].begin() + 2, wire_.c.traces[1].end()));
    std::vector<Bytes> msgs = handshake_messages(wire_.c);
    msgs.erase(msgs.begin() + 1);
    EXPECT_EQ(MT_SERVER_HELLO, msgs[1][0]);
    EXPECT_EQ(MT_FINISHED, msgs.back()[0]);
    expect_transcript(concat(msgs));

    // Offering TLS 1.3 it reaches the transition, which refuses it.
    open_both(TLS1_3_VERSION);
    EXPECT_EQ(-1, connect());
    arrive(22, hello_request);
    EXPECT_EQ(-1, connect());
    EXPECT_EQ((ssl_test::Reason{ERR_LIB_SSL, SSL_R_UNEXPECTED_MESSAGE}), ssl_test::take_reason());
}

// The HelloRetryRequest random keeps a ServerHello out of the transcript:
// the client adds it when it processes it, after the synthetic hash of its
// first ClientHello.  The server takes only P-256, for which the client
// sent no key share.
TEST_F(Driver, HelloRetryRequestIsLeftToTheClient) {
    ASSERT_EQ(1, ssl_connection_set_groups_list(sc_, "X25519:P-256"));
    ASSERT_EQ(1, ssl_connection_set_groups_list(server_.sc, "P-256"));
    ASSERT_TRUE(run_both()) << ssl_test::take_reason();
    const std::vector<Bytes> msgs = handshake_messages(wire_.c);
    ASSERT_EQ(9u, msgs.size());
    EXPECT_EQ(MT_SERVER_HELLO, msgs[1][0]);
    EXPECT_EQ(HRR_RECEIVED, sc_->hrr_state);
    unsigned char h[64];
    size_t suite_len = 0;
    ASSERT_EQ(1, ssl_handshake_hash(sc_, h, sizeof h, &suite_len));
    unsigned int hl = 0;
    ASSERT_EQ(
        1, EVP_Digest(msgs[0].data(), msgs[0].size(), h, &hl, suite_len == 48 ? EVP_sha384() : EVP_sha256(), nullptr));
    Bytes all{MT_MESSAGE_HASH, 0, 0, static_cast<unsigned char>(hl)};
    all.insert(all.end(), h, h + hl);
    const Bytes rest = concat(std::vector<Bytes>(msgs.begin() + 1, msgs.end()));
    all.insert(all.end(), rest.begin(), rest.end());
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
    wire_.c.write_limits = {4, 0};
    EXPECT_EQ(-1, connect());
    EXPECT_EQ(-1, connect());
    EXPECT_EQ(-1, connect());
    EXPECT_EQ(replacement, wire_.c.out);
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
        std::vector<std::pair<int, std::string>> raised;  // the driver's: reason, function
    };
    const std::vector<Case> cases = {
        {"version of no TLS family",
         [&] { client_.method.version = 0x0200; },
         {{ERR_R_INTERNAL_ERROR, "state_machine"}}},
        {"flow of no kind",
         [&] {
             sc_->handshake_machine.flow = static_cast<STATEM_MSG_FLOW>(9);
             kvrl_statem_set_handshaking(sc_, 1);
         },
         {{SSL_R_MISSING_FATAL, "state_machine"}, {ERR_R_SHOULD_NOT_HAVE_BEEN_CALLED, "state_machine"}}},
        {"write transition failing unreported",
         [&] {
             wire_.c.lose_report = true;
             sc_->handshake_machine.hand_state = HS_SW_CERT;
             sc_->handshake_machine.flow = MSG_FLOW_WRITING;
             sc_->handshake_machine.write_phase = WRITE_PHASE_TRANSITION;
         },
         {{SSL_R_MISSING_FATAL, "write_state_machine"}}},
        {"processing failing unreported",
         [&] {
             EXPECT_EQ(-1, connect());
             ERR_clear_all();
             wire_.c.lose_report = true;
             arrive(22, message(MT_SERVER_HELLO, bytes("world")));
         },
         {{SSL_R_MISSING_FATAL, "read_state_machine"}}},
        {"message above the state's limit",
         [&] {
             EXPECT_EQ(-1, connect());
             ERR_clear_all();
             arrive(22, {MT_SERVER_HELLO, 0xFF, 0xFF, 0xFF});
         },
         {{SSL_R_EXCESSIVE_MESSAGE_SIZE, "read_state_machine"}}},
    };
    const int version = client_.method.version;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        restart();
        client_.method.version = version;
        ERR_clear_all();
        c.prepare();
        EXPECT_EQ(-1, connect());
        // The role's own reports carry the role's files; the driver's are
        // these.
        std::vector<Raised> got;
        for (const Raised &r : take_raised()) {
            if (r.file == "ssl/statem/statem") {
                got.push_back(r);
            } else {
                EXPECT_EQ(0u, r.file.rfind("ssl/statem/statem_clnt", 0)) << r.file;
            }
        }
        ASSERT_EQ(c.raised.size(), got.size());
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(ERR_LIB_SSL, ERR_CODE_LIB(got[i].code));
            EXPECT_EQ(c.raised[i].first, ERR_CODE_REASON(got[i].code));
            EXPECT_EQ(c.raised[i].second, got[i].func);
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
            ssl_test::give_memory_bio(s);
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
