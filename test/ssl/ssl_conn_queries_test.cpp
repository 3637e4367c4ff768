// What a handshake leaves for the application to query, between our
// client and our server over a BIO pair (the roles given only by the first
// handshake call): both sides' exporters agree, the negotiated group and
// server name read back, record buffers can be released and made again
// between records, and the write calls refuse what TLS cannot do.
#include <kovrel/bio.h>
#include <kovrel/err.h>
#include <kovrel/ssl.h>

#include "test/ssl/interop/tls_peers.h"
#include "test/ssl/ssl_test_support.h"
#include "internal/cpu.h"
#include "platform/host/exec.h"
#include "ssl/record/methods/recmethod_local.h"
#include "test/support/json.h"
#include "test/support/opener.h"

#include <cstring>
#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>
#include <string>
#include <vector>

namespace {

constexpr const char *kHost = "leaf.example.org";
constexpr uint32_t kSetHostName = 55, kSetMinVersion = 123, kSetMaxVersion = 124, kSetGroups = 92;
constexpr int kTls12 = 0x303, kTls13 = 0x304;

class ConnQueries : public kvrl_test::OpenerTest {
  protected:
    void TearDown() override {
        SSL_release(cl_);
        SSL_release(sv_);
        SSL_CTX_release(cctx_);
        SSL_CTX_release(sctx_);
        ERR_clear_all();
    }

    void make(int version, const char *groups) {
        sctx_ = SSL_CTX_create(TLS_server_role_method());
        cctx_ = SSL_CTX_create(TLS_client_role_method());
        ASSERT_NE(nullptr, sctx_);
        ASSERT_NE(nullptr, cctx_);
        ASSERT_EQ(1, SSL_CTX_use_certificate_file(sctx_, kvrl_test::vector_path("pem_x509/leaf.pem").c_str(),
                                                  SSL_FILETYPE_PEM));
        ASSERT_EQ(1, SSL_CTX_use_PrivateKey_file(sctx_, kvrl_test::vector_path("pem_x509/leaf_key.pem").c_str(),
                                                 SSL_FILETYPE_PEM));
        ASSERT_EQ(1, SSL_CTX_load_verify_file_path(cctx_, kvrl_test::vector_path("pem_x509/ca.pem").c_str()));
        SSL_CTX_set_peer_verify(cctx_, SSL_VERIFY_PEER, nullptr);
        pair(version, groups);
    }

    // A client and a server of the contexts, joined by a BIO pair.
    void pair(int version, const char *groups) {
        cl_ = SSL_new(cctx_);
        sv_ = SSL_new(sctx_);
        ASSERT_NE(nullptr, cl_);
        ASSERT_NE(nullptr, sv_);
        for (SSL *s : {cl_, sv_}) {
            ASSERT_EQ(1u, SSL_control(s, kSetMinVersion, uint32_t(version), nullptr));
            ASSERT_EQ(1u, SSL_control(s, kSetMaxVersion, uint32_t(version), nullptr));
            if (groups != nullptr) {
                ASSERT_EQ(1u, SSL_control(s, kSetGroups, 0, const_cast<char *>(groups)));
            }
        }
        ASSERT_EQ(1u, SSL_control(cl_, kSetHostName, 0, const_cast<char *>(kHost)));
        BIO *a = nullptr, *b = nullptr;
        ASSERT_EQ(1, BIO_new_pair(&a, 0, &b, 0));
        SSL_set_bio_pair(cl_, a, a);
        SSL_set_bio_pair(sv_, b, b);
    }

    // Everything made afresh, then one handshake.
    void connected(int version) {
        TearDown();
        cl_ = sv_ = nullptr;
        cctx_ = sctx_ = nullptr;
        make(version, nullptr);
        if (!HasFatalFailure()) {
            handshake();
        }
    }

    // The roles come from the first calls.
    void handshake() {
        int rc = -1, rs = -1;
        std::string errors;
        for (int turn = 0; turn < 100 && (rc != 1 || rs != 1); ++turn) {
            if (rc != 1) {
                rc = SSL_run_client_handshake(cl_);
            }
            if (rs != 1) {
                rs = SSL_run_server_handshake(sv_);
            }
            errors += tls_peers::take_errors();
        }
        ASSERT_EQ(1, rc) << errors;
        ASSERT_EQ(1, rs) << errors;
    }

    // One record each way.
    void exchange(const std::string &what) {
        size_t n = 0;
        ASSERT_EQ(1, SSL_write_sized(cl_, what.data(), what.size(), &n));
        char buf[256];
        size_t got = 0;
        ASSERT_EQ(1, SSL_read_sized(sv_, buf, sizeof buf, &got)) << tls_peers::take_errors();
        EXPECT_EQ(what, std::string(buf, got));
        ASSERT_EQ(1, SSL_write_sized(sv_, what.data(), what.size(), &n));
        ASSERT_EQ(1, SSL_read_sized(cl_, buf, sizeof buf, &got)) << tls_peers::take_errors();
        EXPECT_EQ(what, std::string(buf, got));
    }

    SSL_CTX *cctx_ = nullptr, *sctx_ = nullptr;
    SSL *cl_ = nullptr, *sv_ = nullptr;
};

std::vector<unsigned char> exported(SSL *s, const char *label, const char *context, int use_context) {
    std::vector<unsigned char> out(32);
    const size_t clen = context != nullptr ? std::strlen(context) : 0;
    EXPECT_EQ(1, SSL_export_key_material(s, out.data(), out.size(), label, std::strlen(label),
                                         reinterpret_cast<const unsigned char *>(context), clen, use_context));
    return out;
}

TEST_F(ConnQueries, ExportersAgreeAndGroupsReadBack) {
    struct Row {
        int version;
        const char *groups;
        const char *group_name;
    };
    for (const Row r :
         {Row{kTls13, "X25519", "x25519"}, Row{kTls12, "P-256", "secp256r1"}, Row{kTls13, "P-384", "secp384r1"}}) {
        SCOPED_TRACE(r.groups + std::string(r.version == kTls13 ? " TLS 1.3" : " TLS 1.2"));
        TearDown();
        cl_ = sv_ = nullptr;
        cctx_ = sctx_ = nullptr;
        make(r.version, r.groups);
        if (HasFatalFailure()) {
            return;
        }
        std::vector<unsigned char> out(16);
        EXPECT_EQ(-1, SSL_export_key_material(cl_, out.data(), out.size(), "x", 1, nullptr, 0, 0)) << "no session";
        // The client's configured name before the handshake.
        EXPECT_STREQ(kHost, SSL_get_server_host_name(cl_, 0));
        EXPECT_EQ(0, SSL_get_server_host_name_type(cl_));
        EXPECT_EQ(nullptr, SSL_get_server_host_name(cl_, 1));
        handshake();
        if (HasFatalFailure()) {
            return;
        }
        EXPECT_STREQ(kHost, SSL_get_server_host_name(sv_, 0)) << "the name the client sent";

        const auto c1 = exported(cl_, "EXPERIMENTAL kovrel", "ctx", 1);
        EXPECT_EQ(c1, exported(sv_, "EXPERIMENTAL kovrel", "ctx", 1));
        EXPECT_NE(c1, exported(cl_, "EXPERIMENTAL kovrel", "other", 1));
        EXPECT_NE(c1, exported(cl_, "EXPERIMENTAL other", "ctx", 1));
        if (r.version == kTls12) {
            // Below TLS 1.3 an absent context differs from an empty one.
            EXPECT_NE(exported(cl_, "EXPERIMENTAL kovrel", nullptr, 0), exported(cl_, "EXPERIMENTAL kovrel", "", 1));
            EXPECT_EQ(0, SSL_export_early_key_material(cl_, out.data(), out.size(), "x", 1, nullptr, 0));
        }

        EXPECT_STREQ(r.group_name, SSL_get_negotiated_group_name(cl_));
        EXPECT_STREQ(r.group_name, SSL_get_negotiated_group_name(sv_));
        exchange("after the handshake");
    }
    EXPECT_STREQ("x25519", SSL_group_nid_to_name(cl_, 0x1000000 | 29));
    EXPECT_EQ(nullptr, SSL_group_nid_to_name(cl_, 0x1000000 | 0x7777));
}

// A server that resumed a session below TLS 1.3 names the session's server
// name, even when the session has none and the client sent one now.
TEST_F(ConnQueries, AResumingServerNamesTheSessionsName) {
    connected(kTls12);
    if (HasFatalFailure()) {
        return;
    }
    SSL_CONNECTION *sc = ssl_test::conn(sv_);
    ASSERT_NE(nullptr, sc->session);
    EXPECT_STREQ(kHost, SSL_get_server_host_name(sv_, 0)) << "a full handshake: the name received";
    // No server-name callback acknowledged the name, so the session has
    // none: a resumption of it names nothing.
    ASSERT_EQ(nullptr, SSL_SESSION_read_hostname(sc->session));
    sc->session_reused = 1;
    EXPECT_EQ(nullptr, SSL_get_server_host_name(sv_, 0));
    EXPECT_EQ(-1, SSL_get_server_host_name_type(sv_));
    ASSERT_EQ(1, SSL_SESSION_store_hostname(sc->session, "kept.example.org"));
    EXPECT_STREQ("kept.example.org", SSL_get_server_host_name(sv_, 0));
}

// A TLS 1.3 server that is writing its Finished (here: its message
// callback sees the message go out) has no exporter secret yet, so the
// exporter refuses rather than answer from a secret not derived; once the
// handshake is done both sides agree.
TEST_F(ConnQueries, ExporterWaitsForTheServersFinished) {
    make(kTls13, "X25519");
    ASSERT_FALSE(HasFatalFailure());
    struct Seen {
        int calls = 0;
        int result = 1;
    } seen;
    SSL_set_message_callback(sv_, [](int write_p, int, int type, const void *buf, size_t len, SSL *s, void *arg) {
        if (write_p == 1 && type == 22 && len > 0 && static_cast<const unsigned char *>(buf)[0] == 20) {
            auto *seen = static_cast<Seen *>(arg);
            unsigned char out[16];
            ++seen->calls;
            seen->result = SSL_export_key_material(s, out, sizeof out, "x", 1, nullptr, 0, 0);
        }
    });
    ssl_test::conn(sv_)->msg_cb_arg = &seen;
    handshake();
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(1, seen.calls);
    EXPECT_NE(1, seen.result) << "exported while writing the Finished";
    ERR_clear_all();
    EXPECT_EQ(exported(cl_, "EXPERIMENTAL kovrel", "ctx", 1), exported(sv_, "EXPERIMENTAL kovrel", "ctx", 1));
}

// A connection has its read instance from its creation and from every
// reset: its state is known before any record was read.
TEST_F(ConnQueries, ReadStateOfANewAndOfAResetConnection) {
    make(kTls13, nullptr);
    for (SSL *s : {cl_, sv_}) {
        EXPECT_STREQ("RH", SSL_read_state_text(s));
        EXPECT_STREQ("read header", SSL_read_state_text_long(s));
    }
    ASSERT_EQ(1, SSL_clear(cl_));
    EXPECT_STREQ("RH", SSL_read_state_text(cl_));
    EXPECT_STREQ("read header", SSL_read_state_text_long(cl_));
}

TEST_F(ConnQueries, RecordBuffersAndReadState) {
    make(kTls13, nullptr);
    handshake();
    if (HasFatalFailure()) {
        return;
    }
    exchange("first");
    EXPECT_STREQ("RH", SSL_read_state_text(cl_));
    EXPECT_STREQ("read header", SSL_read_state_text_long(cl_));
    EXPECT_EQ(1, SSL_release_record_buffers(cl_));
    EXPECT_EQ(1, SSL_release_record_buffers(sv_));
    exchange("after the buffers were released");
    EXPECT_EQ(1, SSL_allocate_record_buffers(cl_));
    exchange("after they were made again");
    EXPECT_EQ(0, SSL_release_record_buffers(nullptr));
}

// Whether each direction's instance holds its buffer after the last record.
bool holds_write_buffer(SSL *s) {
    const KVRL_RECORD_LAYER *w = ssl_test::conn(s)->record_front.write_layer;
    return w != nullptr && w->write_pipeline_count > 0 && w->write_buffers[0].buf != nullptr;
}
bool holds_read_buffer(SSL *s) {
    const KVRL_RECORD_LAYER *r = ssl_test::conn(s)->record_front.read_layer;
    return r != nullptr && r->read_buffer.buf != nullptr;
}

// Adding a mode bit on an established connection is told to the read
// instance only; the write instance keeps the mode it was made with, and
// clearing a bit is told to neither.
TEST_F(ConnQueries, ModeChangesOnALiveConnectionReachTheReadSide) {
    constexpr uint32_t kAddMode = 33, kClearMode = 78, kRelease = 0x10;
    make(kTls13, nullptr);
    handshake();
    if (HasFatalFailure()) {
        return;
    }
    exchange("kept");
    ASSERT_TRUE(holds_write_buffer(cl_));
    ASSERT_TRUE(holds_read_buffer(cl_));

    EXPECT_EQ(kRelease, SSL_control(cl_, kAddMode, kRelease, nullptr) & kRelease);
    exchange("released after each record read");
    EXPECT_FALSE(holds_read_buffer(cl_));
    EXPECT_TRUE(holds_write_buffer(cl_)) << "the write side heard of the mode";
    EXPECT_TRUE(holds_read_buffer(sv_)) << "the peer's setting is its own";

    EXPECT_EQ(0u, SSL_control(cl_, kClearMode, kRelease, nullptr) & kRelease);
    exchange("still released");
    EXPECT_FALSE(holds_read_buffer(cl_)) << "clearing the bit reached the read side";
}

TEST_F(ConnQueries, WritesTlsCannotDo) {
    make(kTls13, nullptr);
    handshake();
    if (HasFatalFailure()) {
        return;
    }
    size_t n = 0;
    EXPECT_EQ(0, SSL_write_with_flags(cl_, "x", 1, 1, &n));
    EXPECT_NE(std::string::npos, tls_peers::take_errors().find("unsupported write flag"));
    EXPECT_EQ(1, SSL_write_with_flags(cl_, "x", 1, 0, &n));
    EXPECT_EQ(1u, n);
    EXPECT_EQ(-1, SSL_sendfile(cl_, 0, 0, 10, 0));
    EXPECT_NE(std::string::npos, tls_peers::take_errors().find("uninitialized"));
    EXPECT_EQ(0, SSL_sendfile(nullptr, 0, 0, 10, 0));
    // The shutdown with flags is the plain one for TLS: close_notify goes.
    EXPECT_EQ(0, SSL_shutdown_with_flags(cl_, 0, nullptr, 0));
}

// Asynchronous mode on a platform where no job can be made: every entry
// point answers as one that must wait for a job, and leaves no paused job.
TEST_F(ConnQueries, AsynchronousModeWithoutJobs) {
    make(kTls13, nullptr);
    int status = 7;
    EXPECT_EQ(0, SSL_get_async_notify_status(cl_, &status)) << "no job has run";
    EXPECT_EQ(7, status);
    size_t nfds = 99;
    EXPECT_EQ(0, SSL_get_async_wait_fds(cl_, nullptr, &nfds));
    ASSERT_EQ(SSL_MODE_ASYNC_JOBS, SSL_control(cl_, 33, SSL_MODE_ASYNC_JOBS, nullptr) & SSL_MODE_ASYNC_JOBS);
    EXPECT_EQ(-1, SSL_run_client_handshake(cl_));
    EXPECT_EQ(10, SSL_classify_result(cl_, -1)) << "no job available";
    EXPECT_EQ(0, SSL_has_paused_job(cl_));
    EXPECT_EQ(1, SSL_get_async_wait_fds(cl_, nullptr, &nfds));
    EXPECT_EQ(0u, nfds);
    EXPECT_EQ(1, SSL_get_async_notify_status(cl_, &status));
    // Out of asynchronous mode the same connection completes.
    SSL_control(cl_, 78, SSL_MODE_ASYNC_JOBS, nullptr);
    handshake();
}

// A TLS 1.2 client renegotiates: refused with no_renegotiation by a
// server that does not allow it (the default), completed with one that
// does, with the renegotiation_info binding checked on both sides.
TEST_F(ConnQueries, ClientRenegotiation) {
    for (bool allowed : {false, true}) {
        SCOPED_TRACE(allowed ? "allowed" : "refused");
        connected(kTls12);
        if (HasFatalFailure()) {
            return;
        }
        if (allowed) {
            SSL_add_option_bits(sv_, 0x100);  // client renegotiation allowed
        }
        ASSERT_EQ(1, SSL_start_renegotiation(cl_)) << tls_peers::take_errors();
        int rc = -1;
        std::string errors;
        for (int turn = 0; turn < 20 && rc != 1; ++turn) {
            rc = SSL_do_handshake(cl_);
            char buf[64];
            size_t n = 0;
            (void)SSL_read_sized(sv_, buf, sizeof buf, &n);
            errors += tls_peers::take_errors();
            if (rc != 1 && SSL_classify_result(cl_, rc) != 2 && SSL_classify_result(cl_, rc) != 3) {
                break;
            }
        }
        if (!allowed) {
            EXPECT_NE(1, rc);
            // The client ends the connection on the no_renegotiation warning.
            EXPECT_NE(std::string::npos, errors.find("no renegotiation")) << errors;
            continue;
        }
        EXPECT_EQ(1, rc) << errors;
        EXPECT_EQ(1u, SSL_control(cl_, 12, 0, nullptr)) << "one renegotiation in all";
        exchange("after renegotiation");
    }
}

// The start of a handshake is announced (info 0x10) for every TLS 1.2
// handshake, a renegotiation included, but not for the post-handshake
// exchanges of TLS 1.3 (a KeyUpdate each way, the tickets the client takes
// after its handshake).
int g_starts_client = 0, g_starts_server = 0;
const SSL *g_start_client = nullptr;
void count_starts(const SSL *s, int where, int) {
    if (where == 0x10) {
        ++(s == g_start_client ? g_starts_client : g_starts_server);
    }
}

TEST_F(ConnQueries, HandshakeStartAnnouncedButNotForTls13PostHandshakeExchanges) {
    connected(kTls13);
    if (HasFatalFailure()) {
        return;
    }
    g_starts_client = g_starts_server = 0;
    g_start_client = cl_;
    SSL_set_info_callback_fn(cl_, count_starts);
    SSL_set_info_callback_fn(sv_, count_starts);
    exchange("tickets");
    ASSERT_EQ(1, SSL_key_update(cl_, 1)) << tls_peers::take_errors();
    exchange("client update");
    ASSERT_EQ(1, SSL_key_update(sv_, 0)) << tls_peers::take_errors();
    exchange("server update");
    EXPECT_EQ(0, g_starts_client);
    EXPECT_EQ(0, g_starts_server);

    connected(kTls12);
    if (HasFatalFailure()) {
        return;
    }
    g_starts_client = g_starts_server = 0;
    g_start_client = cl_;
    SSL_set_info_callback_fn(cl_, count_starts);
    SSL_set_info_callback_fn(sv_, count_starts);
    SSL_add_option_bits(sv_, 0x100);  // client renegotiation allowed
    ASSERT_EQ(1, SSL_start_renegotiation(cl_)) << tls_peers::take_errors();
    int rc = -1;
    for (int turn = 0; turn < 20 && rc != 1; ++turn) {
        rc = SSL_do_handshake(cl_);
        char buf[64];
        size_t n = 0;
        (void)SSL_read_sized(sv_, buf, sizeof buf, &n);
    }
    ASSERT_EQ(1, rc) << tls_peers::take_errors();
    exchange("after renegotiation");
    EXPECT_EQ(1, g_starts_client);
    EXPECT_EQ(1, g_starts_server);
}

// Both sides' session-secret callbacks supply one master secret (as
// EAP-FAST does from its PAC): the second handshake resumes on it, the
// server opening no ticket and the Finished messages proving the secret
// agreed. A server whose callback declines makes a full handshake, which
// the client follows.
int shared_secret_cb(SSL *, void *secret, int *len, KOVREL_SK *, const SSL_CIPHER_SUITE **, void *arg) {
    auto *calls = static_cast<int *>(arg);
    ++*calls;
    if (*len < 48) {
        return 0;
    }
    std::memset(secret, 0xA5, 48);
    *len = 48;
    return 1;
}
int declining_secret_cb(SSL *, void *, int *, KOVREL_SK *, const SSL_CIPHER_SUITE **, void *arg) {
    ++*static_cast<int *>(arg);
    return 0;
}

TEST_F(ConnQueries, SessionSecretCallbacksResume) {
    for (const bool agree : {true, false}) {
        SCOPED_TRACE(agree ? "secret given" : "declined by the server");
        connected(kTls12);
        if (HasFatalFailure()) {
            return;
        }
        SSL_SESSION *ticketed = SSL_acquire_session(cl_);
        ASSERT_NE(nullptr, ticketed);
        // Closed properly, so that the session stays resumable.
        (void)SSL_shutdown(cl_);
        (void)SSL_shutdown(sv_);
        SSL_release(cl_);
        SSL_release(sv_);
        pair(kTls12, nullptr);
        if (HasFatalFailure()) {
            return;
        }
        ASSERT_EQ(1, SSL_install_session(cl_, ticketed));
        SSL_SESSION_release(ticketed);
        int client_calls = 0, server_calls = 0;
        ASSERT_EQ(1, SSL_set_session_secret_callback(cl_, shared_secret_cb, &client_calls));
        ASSERT_EQ(1,
                  SSL_set_session_secret_callback(sv_, agree ? shared_secret_cb : declining_secret_cb, &server_calls));
        handshake();
        if (HasFatalFailure()) {
            return;
        }
        EXPECT_EQ(1, client_calls);
        EXPECT_EQ(1, server_calls);
        EXPECT_EQ(agree ? 1 : 0, SSL_session_was_reused(cl_));
        EXPECT_EQ(agree ? 1 : 0, SSL_session_was_reused(sv_));
        exchange("after the handshake");
    }
}

// The server asks for a new handshake with HelloRequest; the client
// answers it while reading.
TEST_F(ConnQueries, ServerRequestsRenegotiation) {
    make(kTls12, nullptr);
    handshake();
    if (HasFatalFailure()) {
        return;
    }
    int hello_requests = 0, client_hellos = 0;
    ASSERT_EQ(1, SSL_start_renegotiation(sv_)) << tls_peers::take_errors();
    // The HelloRequest goes out with the server's next handshake call; the
    // client answers it while reading, and each side finishes the new
    // handshake in its own calls.
    std::string errors;
    bool done = false;
    for (int turn = 0; turn < 30 && !done; ++turn) {
        (void)SSL_do_handshake(sv_);
        char buf[64];
        size_t n = 0;
        (void)SSL_read_sized(cl_, buf, sizeof buf, &n);
        (void)SSL_do_handshake(cl_);
        (void)SSL_read_sized(sv_, buf, sizeof buf, &n);
        errors += tls_peers::take_errors();
        hello_requests = int(SSL_control(sv_, 12, 0, nullptr));
        client_hellos = int(SSL_control(cl_, 12, 0, nullptr));
        done = client_hellos == 1 && SSL_is_handshaking(cl_) == 0 && SSL_is_handshaking(sv_) == 0;
    }
    EXPECT_TRUE(done) << errors;
    EXPECT_EQ(1, hello_requests);
    EXPECT_EQ(1, client_hellos) << "the client renegotiated once";
    exchange("after the server's renegotiation");
}

// The descriptors to poll are the BIOs' own.
TEST_F(ConnQueries, PollDescriptorsComeFromTheBios) {
    cctx_ = SSL_CTX_create(TLS_client_role_method());
    ASSERT_NE(nullptr, cctx_);
    cl_ = SSL_new(cctx_);
    ASSERT_NE(nullptr, cl_);
    BIO_POLL_HANDLE d{};
    EXPECT_EQ(0, SSL_get_read_poll_descriptor(cl_, &d)) << "no BIO yet";
    int fds[2] = {-1, -1};
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, fds));
    ASSERT_EQ(1, SSL_set_fd(cl_, fds[0]));
    ASSERT_EQ(1, SSL_get_read_poll_descriptor(cl_, &d));
    EXPECT_EQ(uint32_t(BIO_POLL_DESCRIPTOR_TYPE_SOCK_FD), d.kind);
    EXPECT_EQ(fds[0], d.value.fd);
    d = {};
    ASSERT_EQ(1, SSL_get_write_poll_descriptor(cl_, &d));
    EXPECT_EQ(fds[0], d.value.fd);
    SSL_release(cl_);
    cl_ = nullptr;
    close(fds[0]);
    close(fds[1]);
}

// A DTLS connection keeps its peer's address and reports its timer; a TLS
// connection has neither.
TEST_F(ConnQueries, DatagramPeerAndEventTimeout) {
    cctx_ = SSL_CTX_create(DTLS_client_role_method());
    sctx_ = SSL_CTX_create(TLS_client_role_method());
    ASSERT_NE(nullptr, cctx_);
    ASSERT_NE(nullptr, sctx_);
    cl_ = SSL_new(cctx_);
    sv_ = SSL_new(sctx_);  // a TLS connection here
    ASSERT_NE(nullptr, cl_);
    ASSERT_NE(nullptr, sv_);
    BIO_ADDR *addr = BIO_ADDR_new(), *got = BIO_ADDR_new();
    const unsigned char loopback[4] = {127, 0, 0, 1};
    ASSERT_EQ(1, BIO_ADDR_set_raw(addr, BIO_AF_INET, loopback, sizeof loopback, htons(4433)));
    EXPECT_EQ(0, SSL_get_peer_address(cl_, got)) << "none set yet";
    ASSERT_EQ(1, SSL_set_initial_peer_address(cl_, addr));
    ASSERT_EQ(1, SSL_get_peer_address(cl_, got));
    EXPECT_EQ(htons(4433), BIO_ADDR_rawport(got));
    ASSERT_EQ(1, SSL_set_initial_peer_address(cl_, nullptr));
    EXPECT_EQ(0, SSL_get_peer_address(cl_, got)) << "cleared";
    EXPECT_EQ(0, SSL_set_initial_peer_address(sv_, addr));
    EXPECT_EQ(0, SSL_get_peer_address(sv_, got));

    SSL_TIME_VALUE tv{7, 7};
    int infinite = 0;
    for (SSL *s : {cl_, sv_}) {
        EXPECT_EQ(1, SSL_event_timeout(s, &tv, &infinite));
        EXPECT_EQ(1, infinite) << "no timer runs";
        EXPECT_EQ(1000000u, tv.seconds);
        EXPECT_EQ(0u, tv.microseconds);
        EXPECT_EQ(1, SSL_process_events(s));
    }
    EXPECT_EQ(1, SSL_process_events(nullptr));
    BIO_ADDR_free(addr);
    BIO_ADDR_free(got);
}

}  // namespace
