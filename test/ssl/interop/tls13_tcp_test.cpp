// Our TLS 1.3 client and server over loopback TCP, and what our server
// answers to malformed ClientHellos: derived from a recorded gnutls-cli
// ClientHello, each fed to a fresh server, whose alert record and error
// queue are checked.  Runs in every build (no peer program).
#include <kovrel/bio.h>
#include <kovrel/err.h>
#include <kovrel/ssl.h>

#include "test/ssl/interop/tls_peers.h"
#include "test/support/json.h"
#include "test/support/opener.h"

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

namespace {

// Sent as SNI by each client made here; it is also the expected name in the case that must verify,
// so the leaf certificate has to carry it.
constexpr const char *kHost = "leaf.example.org";

using Bytes = std::string;

// ALPN callback on the server context. It puts the protocol shared by the client's offer in and
// the server's own list into *out and returns 0; without a common protocol it returns 2 and leaves
// *out alone.
int choose_http(SSL *, const unsigned char **out, unsigned char *outlen, const unsigned char *in, unsigned int inlen,
                void *) {
    // Wire form: a length byte of 8, then the name. Static, so a pointer into it outlives the
    // call; the caller's sizeof minus one drops the literal's closing zero, which would otherwise
    // count as a further, empty entry.
    static const unsigned char kOurs[] = "\x08http/1.1";
    unsigned char *chosen = nullptr;
    if (SSL_choose_next_protocol(&chosen, outlen, kOurs, sizeof kOurs - 1, in, inlen) != 1) {
        return 2;
    }
    *out = chosen;
    return 0;
}

// Fixture holding one server and one client context. Tests make their connections from these with
// new_server() and new_client(), so each connection starts fresh while the certificate, trust and
// ALPN settings are shared.
class Tls13Server : public kvrl_test::OpenerTest {
  protected:
    void SetUp() override {
        sctx_ = SSL_CTX_create(TLS_server_role_method());
        ASSERT_NE(nullptr, sctx_);
        ASSERT_EQ(1, SSL_CTX_use_certificate_file(sctx_, kvrl_test::vector_path("pem_x509/leaf.pem").c_str(),
                                                  SSL_FILETYPE_PEM));
        ASSERT_EQ(1, SSL_CTX_use_PrivateKey_file(sctx_, kvrl_test::vector_path("pem_x509/leaf_key.pem").c_str(),
                                                 SSL_FILETYPE_PEM));
        SSL_CTX_set_alpn_choose_callback(sctx_, choose_http, nullptr);
        cctx_ = SSL_CTX_create(TLS_client_role_method());
        ASSERT_NE(nullptr, cctx_);
        // The client trusts this CA and, with SSL_VERIFY_PEER, ends the handshake when
        // verification fails; the wrong-host case depends on that.
        ASSERT_EQ(1, SSL_CTX_load_verify_file_path(cctx_, kvrl_test::vector_path("pem_x509/ca.pem").c_str()));
        SSL_CTX_set_peer_verify(cctx_, SSL_VERIFY_PEER, nullptr);
    }
    // Also runs when an ASSERT stopped SetUp early, in which case either context may still be
    // null. Clearing the error queue keeps leftovers out of the next test.
    void TearDown() override {
        SSL_CTX_release(cctx_);
        SSL_CTX_release(sctx_);
        ERR_clear_all();
    }
    // A client that verifies the server, expects host, and offers SNI and
    // ALPN http/1.1.
    SSL *new_client(const char *host) {
        SSL *cl = SSL_new(cctx_);
        if (cl == nullptr) {
            return nullptr;
        }
        SSL_set_client_role(cl);
        // SNI carries kHost whatever host was passed in. The wrong-host case thus asks the server
        // for the same name and differs only in what the client will accept.
        SSL_control(cl, 55, 0, const_cast<char *>(kHost));
        SSL_set_expected_host(cl, host);
        // The 9 is the length byte plus the eight characters of http/1.1.
        SSL_set_alpn_offer(cl, reinterpret_cast<const unsigned char *>("\x08http/1.1"), 9);
        return cl;
    }
    // Returns null on failure, which callers check; the caller owns the result and hands it to a
    // Released.
    SSL *new_server() {
        SSL *sv = SSL_new(sctx_);
        if (sv != nullptr) {
            SSL_set_server_role(sv);
        }
        return sv;
    }

    SSL_CTX *sctx_ = nullptr;
    SSL_CTX *cctx_ = nullptr;
};

// True when the last call on ssl, which returned r, merely needs more traffic and may be repeated.
// A result of 1 is never waiting; callers that read or write deal with positive results before
// asking.
bool waiting(SSL *ssl, int r) {
    const int kind = SSL_classify_result(ssl, r);
    return r != 1 && (kind == 2 || kind == 3);
}

// ---- Loopback TCP ----

struct Released {
    // Owns both ends of a connection, so that they are released on each way out of a test body,
    // including the early return of a failed ASSERT and the continue in the case loops.
    SSL *cl = nullptr, *sv = nullptr;
    ~Released() {
        SSL_release(cl);
        SSL_release(sv);
    }
};

// Steps both ends in turn, each through its own socket pump, until op has
// succeeded on both or one end fails; bounded.  rc/rs hold the last results.
template <class Op>
void step_both(SSL *cl, tls_peers::SocketPump &cp, SSL *sv, tls_peers::SocketPump &sp, Op op, int &rc, int &rs) {
    // Starting at -1 marks both ends as unfinished. An end whose op has returned a positive value
    // is not called again, yet its pump keeps running so that the other end can finish.
    rc = rs = -1;
    for (int turn = 0; turn < 400 && (rc <= 0 || rs <= 0); ++turn) {
        if (rc <= 0) {
            rc = op(cl, true);
            // Flushed before the failure check below, so an alert written by an end that has just
            // failed still goes out to its peer.
            cp.flush();
        }
        if (rs <= 0) {
            rs = op(sv, false);
            sp.flush();
        }
        // Stops as soon as an unfinished end reports something other than waiting. The other end
        // may then still be in the middle of its handshake, with its own last result in rc or rs.
        if ((rc <= 0 && !waiting(cl, rc)) || (rs <= 0 && !waiting(sv, rs))) {
            return;
        }
        cp.run(5);
        sp.run(5);
    }
}

TEST_F(Tls13Server, LoopbackTcpHandshakeDataAndClose) {
    struct Case {
        const char *what;
        const char *host;
        bool ok;
    };
    const Case kCases[] = {
        {"verified host", kHost, true},
        {"wrong host", "other.example.org", false},
    };
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.what);
        tls_peers::Listener listener;
        ASSERT_GE(listener.fd, 0);
        const int cfd = tls_peers::connect_loopback(listener.port);
        ASSERT_GE(cfd, 0);
        // Connecting first and accepting afterwards works on a single thread, because the kernel
        // queues the connection on the listening socket in between.
        const int sfd = listener.accept_one();
        ASSERT_GE(sfd, 0);
        tls_peers::bound_io(sfd, 10);
        tls_peers::SocketPump cp(cfd), sp(sfd);
        ASSERT_TRUE(cp.ok());
        ASSERT_TRUE(sp.ok());
        // Declared after the pumps and so destroyed before them: the SSL objects go first, then
        // the pumps, then the listener.
        Released held;
        SSL *cl = held.cl = new_client(c.host);
        SSL *sv = held.sv = new_server();
        ASSERT_NE(nullptr, cl);
        ASSERT_NE(nullptr, sv);
        cp.attach(cl);
        sp.attach(sv);

        int rc = -1, rs = -1;
        std::string client_errors, server_errors;
        step_both(
            cl, cp, sv, sp,
            [&](SSL *s, bool client) {
                // Both ends run on this thread, so the error queue is drained after each call and
                // its text is added to the string of the end that was called. The checks below
                // need to know which side reported what.
                const int r = SSL_do_handshake(s);
                (client ? client_errors : server_errors) += tls_peers::take_errors();
                return r;
            },
            rc, rs);
        const std::string errors = "client: " + client_errors + "server: " + server_errors;
        if (!c.ok) {
            EXPECT_NE(1, rc) << "the client completed a handshake it must refuse";
            EXPECT_NE(0, SSL_get_verify_outcome(cl));
            EXPECT_NE(std::string::npos, client_errors.find("certificate verify failed")) << errors;
            // The server hears the refusal and does not finish either.
            for (int turn = 0; turn < 100 && rs <= 0 && waiting(sv, rs); ++turn) {
                sp.run(10);
                rs = SSL_do_handshake(sv);
                server_errors += tls_peers::take_errors();
            }
            EXPECT_NE(1, rs) << errors;
            EXPECT_NE(std::string::npos, server_errors.find("alert")) << errors;
            continue;
        }
        ASSERT_EQ(1, rc) << SSL_state_text(cl) << "\n" << errors;
        ASSERT_EQ(1, rs) << SSL_state_text(sv) << "\n" << errors;
        EXPECT_EQ(0, SSL_get_verify_outcome(cl));
        const unsigned char *p = nullptr;
        unsigned int n = 0;
        SSL_get0_alpn_result(cl, &p, &n);
        // Built from pointer and length, since an ALPN name on the wire has no closing zero.
        EXPECT_EQ("http/1.1", std::string(reinterpret_cast<const char *>(p), n));
        SSL_get0_alpn_result(sv, &p, &n);
        EXPECT_EQ("http/1.1", std::string(reinterpret_cast<const char *>(p), n));

        // Data both ways: a request the size of several records one way,
        // a short answer the other.
        std::string req = "GET / HTTP/1.1\r\nHost: leaf.example.org\r\n\r\n";
        // 42 bytes of header plus 40000 make 40042. A TLS record holds at most 16384 bytes of
        // plaintext, so this takes at least three records.
        req += std::string(40000, 'x');
        const std::string ans = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhi";
        // Sends msg from one end to the other and returns what arrived. If either end fails or the
        // turns run out, the result is simply short, and the caller's comparison reports it.
        auto transfer = [&](SSL *from, tls_peers::SocketPump &fp, SSL *to, tls_peers::SocketPump &tp,
                            const std::string &msg) {
            size_t sent = 0;
            std::string got;
            for (int turn = 0; turn < 2000 && got.size() < msg.size(); ++turn) {
                if (sent < msg.size()) {
                    // sent moves only after a successful write, so a write that had to wait is
                    // repeated with the same pointer and length, as SSL_write expects of a retry.
                    // Partial writes carry on from where they stopped.
                    const int w = SSL_write(from, msg.data() + sent, int(msg.size() - sent));
                    if (w > 0) {
                        sent += size_t(w);
                    } else if (!waiting(from, w)) {
                        break;
                    }
                }
                fp.flush();
                tp.run(5);
                // Room for the plaintext of one full record.
                char buf[16384];
                const int r = SSL_read(to, buf, sizeof buf);
                if (r > 0) {
                    got.append(buf, size_t(r));
                } else if (!waiting(to, r)) {
                    break;
                }
                // Moves the opposite direction too, so that protocol messages the reading end
                // produces reach the writing end.
                tp.flush();
                fp.run(0);
            }
            return got;
        };
        EXPECT_EQ(req, transfer(cl, cp, sv, sp, req)) << tls_peers::take_errors();
        EXPECT_EQ(ans, transfer(sv, sp, cl, cp, ans)) << tls_peers::take_errors();

        // close_notify from the client reads as the end on the server,
        // whose own close_notify reads as the end on the client.
        EXPECT_GE(SSL_shutdown(cl), 0);
        cp.flush();
        char buf[256];
        int r = -1;
        for (int turn = 0; turn < 400; ++turn) {
            sp.run(5);
            r = SSL_read(sv, buf, sizeof buf);
            // Zero is the expected end and a positive count would be stray data; both leave the
            // loop at once, and the check below tells them apart. Only a waiting result goes round
            // again.
            if (r >= 0 || !waiting(sv, r)) {
                break;
            }
        }
        EXPECT_EQ(0, r) << "close_notify reads as the end";
        EXPECT_GE(SSL_shutdown(sv), 0);
        sp.flush();
        r = -1;
        for (int turn = 0; turn < 400; ++turn) {
            // The client can still read after its own close_notify, which closes just its sending
            // direction.
            cp.run(5);
            r = SSL_read(cl, buf, sizeof buf);
            if (r >= 0 || !waiting(cl, r)) {
                break;
            }
        }
        EXPECT_EQ(0, r) << "the server's close_notify reads as the end";
        ERR_clear_all();
    }
}

// ---- ClientHello surgery ----

struct Hello {
    // The parts of a ClientHello body without their length prefixes; build_hello works the lengths
    // out again. Extensions sit in a vector, not a map, because the cases need their order and
    // duplicates kept.
    Bytes version, random, session_id, suites, compression;
    std::vector<std::pair<uint16_t, Bytes>> extensions;
};

// The length is cut to one byte, so b must stay below 256 bytes; the 33-byte session id case gets
// the prefix 0x21.
Bytes u8len(const Bytes &b) { return Bytes(1, char(b.size())) + b; }
// Big-endian, as TLS wants: 300 becomes 01 2c. Bits above the low sixteen are dropped.
Bytes u16(size_t v) { return Bytes{char(v >> 8), char(v & 0xff)}; }
Bytes u16len(const Bytes &b) { return u16(b.size()) + b; }

// Splits a ClientHello body; the recorded one is well formed.
bool parse_hello(const Bytes &b, Hello &h) {
    // Offset of the next unread byte. It never passes b.size(), so the subtraction in take cannot
    // wrap round. h must come in empty, since extensions are appended to it, and it may be half
    // filled when the result is false.
    size_t at = 0;
    auto take = [&](size_t n, Bytes &out) {
        if (b.size() - at < n) {
            return false;
        }
        out = b.substr(at, n);
        at += n;
        return true;
    };
    auto len = [&](size_t width, size_t &n) {
        Bytes l;
        if (!take(width, l)) {
            return false;
        }
        n = 0;
        for (char ch : l) {
            // Big-endian: 01 2c gives 1 * 256 + 44 = 300. The cast keeps bytes of 0x80 and above
            // from being sign-extended.
            n = n << 8 | uint8_t(ch);
        }
        return true;
    };
    size_t n = 0;
    // The || chain reads the fields in wire order, each length just before its field, and stops at
    // the first failure. The last test makes the extension block end exactly at the end of the
    // body, so trailing bytes are refused.
    if (!take(2, h.version) || !take(32, h.random) || !len(1, n) || !take(n, h.session_id) || !len(2, n) ||
        !take(n, h.suites) || !len(1, n) || !take(n, h.compression) || !len(2, n) || n != b.size() - at) {
        return false;
    }
    while (at < b.size()) {
        size_t type = 0;
        Bytes body;
        if (!len(2, type) || !len(2, n) || !take(n, body)) {
            return false;
        }
        h.extensions.emplace_back(uint16_t(type), body);
    }
    return true;
}

// The extensions in order, each as type, length and body, without the length of the whole block,
// which build_hello puts in front.
Bytes extension_block(const Hello &h) {
    Bytes e;
    for (const auto &[type, body] : h.extensions) {
        e += u16(type) + u16len(body);
    }
    return e;
}

// The inverse of parse_hello. Lengths follow the fields, so an edited Hello is still consistently
// framed; cases that need a wrong length patch the bytes afterwards.
Bytes build_hello(const Hello &h) {
    return h.version + h.random + u8len(h.session_id) + u16len(h.suites) + u8len(h.compression) +
           u16len(extension_block(h));
}

// A handshake message of type 1 in one plaintext record.
Bytes hello_record(const Bytes &body) {
    // The handshake header has a three-byte length, the record header around it a two-byte one. A
    // body of 300 bytes gives 01 00 01 2c, and the record length is 304, or 01 30.
    const Bytes msg = Bytes{1, char(body.size() >> 16), char(body.size() >> 8), char(body.size())} + body;
    return Bytes{22, 3, 1} + u16len(msg);
}

Bytes recorded_body() {
    std::ifstream in(kvrl_test::vector_path("tls/gnutls_client_hello_tls13.bin"), std::ios::binary);
    // The extra parentheses around the first argument keep this from being read as a function
    // declaration. A file that cannot be opened gives an empty string, then an empty body, which
    // parse_hello refuses.
    const Bytes rec((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Record header (5) and handshake header (4).
    return rec.size() > 9 ? rec.substr(9) : Bytes();
}

// The description of the first alert record in what a server wrote, or -1.
int first_alert(const Bytes &out) {
    // Hops from record to record by the length in bytes 3 and 4 of each header. Only a plaintext
    // alert is recognised, having exactly two bytes, level and description: 15 03 03 00 02 02 32
    // gives 50.
    for (size_t at = 0; out.size() - at >= 5;) {
        const size_t n = size_t(uint8_t(out[at + 3])) << 8 | uint8_t(out[at + 4]);
        if (out[at] == 21 && n == 2 && out.size() - at >= 7) {
            return uint8_t(out[at + 6]);
        }
        at += 5 + n;
        // A record cut short would put the offset past the end, and the unsigned subtraction in
        // the loop condition would wrap to a huge number.
        if (at > out.size()) {
            break;
        }
    }
    return -1;
}

TEST_F(Tls13Server, RefusesMalformedClientHellos) {
    const Bytes base_body = recorded_body();
    Hello base;
    ASSERT_TRUE(parse_hello(base_body, base)) << "the recorded ClientHello parses";
    // Shows that taking the hello apart and rebuilding it changes nothing, so a case built through
    // with() differs from the recording only by its own edit.
    ASSERT_EQ(base_body, build_hello(base));
    // Index of the first extension of this type, or extensions.size() when there is none.
    auto find_ext = [&](uint16_t type) {
        for (size_t i = 0; i < base.extensions.size(); ++i) {
            if (base.extensions[i].first == type) {
                return i;
            }
        }
        return base.extensions.size();
    };
    ASSERT_LT(find_ext(10), base.extensions.size()) << "supported_groups present";
    // Otherwise the case that adds a pre_shared_key would make a duplicate, and its refusal would
    // not be about position.
    ASSERT_EQ(base.extensions.size(), find_ext(41)) << "no pre_shared_key in the recording";

    // Applies one change to a copy of the recorded hello, leaving base as it is for the next case.
    auto with = [&](auto change) {
        Hello h = base;
        change(h);
        return build_hello(h);
    };
    // The offset of the extension block's length within the body.
    const size_t ext_len_at =
        2 + 32 + 1 + base.session_id.size() + 2 + base.suites.size() + 1 + base.compression.size();

    struct Case {
        const char *what;
        Bytes body;
        int alert;           // -1: accepted (a ServerHello comes back)
        const char *reason;  // on the error queue
    };
    // hello_record gives each body correct outer lengths. A cut body therefore arrives as a
    // complete message whose inner lengths do not add up, not as a partial record for which the
    // server would go on waiting.
    std::vector<Case> cases = {
        {"as recorded", base_body, -1, ""},
        {"an unknown extension is skipped", with([](Hello &h) {
             // Placed first, so the server has to step over it to reach the extensions it does
             // know.
             h.extensions.insert(h.extensions.begin(), {0x7a7a, "junk"});
         }),
         -1, ""},
        {"one byte", base_body.substr(0, 1), 50, "length too short"},
        {"cut in the random", base_body.substr(0, 20), 50, "length mismatch"},
        {"cut in the suites", base_body.substr(0, 2 + 32 + 1 + base.session_id.size() + 10), 50, "length mismatch"},
        {"cut after the compression methods' length", base_body.substr(0, ext_len_at - base.compression.size()), 50,
         "length mismatch"},
        {"cut in the extensions", base_body.substr(0, base_body.size() - 3), 50, "length mismatch"},
        {"session id of 33 bytes", with([](Hello &h) { h.session_id += 'x'; }), 50, "length mismatch"},
        {"two bytes after the extensions", base_body + Bytes(2, '\0'), 50, "length mismatch"},
        {"suites length beyond the body",
         [&] {
             Bytes b = base_body;
             const size_t at = 2 + 32 + 1 + base.session_id.size();
             // The high byte of the length, which now claims at least 65280 bytes of suites.
             b[at] = char(0xff);
             return b;
         }(),
         50, "length mismatch"},
        {"extension length beyond the block",
         [&] {
             Bytes b = base_body;
             // Skips the block length and the extension type. The length of the block itself stays
             // right, so the error lies inside the block and the reason differs from that of the
             // cut bodies.
             b[ext_len_at + 2 + 2] = char(0x7f);  // the first extension's length
             return b;
         }(),
         50, "bad extension"},
        {"extension block one byte short of its length",
         [&] {
             Bytes b = base_body;
             // Only the low byte is lowered, 01 2c to 01 2b for example, so it must not be zero in
             // the recording. The last byte of the body then lies outside the block.
             b[ext_len_at + 1] = char(uint8_t(b[ext_len_at + 1]) - 1);
             return b;
         }(),
         50, "length mismatch"},
        {"duplicate supported_groups",
         with([&](Hello &h) { h.extensions.insert(h.extensions.begin(), base.extensions[find_ext(10)]); }), 47,
         "bad extension"},
        {"use_srtp over TLS", with([](Hello &h) {
             // The explicit length is needed because the literal contains zero bytes, at the first
             // of which a plain C string would end.
             h.extensions.insert(h.extensions.begin(), {14, Bytes("\x00\x02\x00\x01\x00", 5)});
         }),
         47, "bad extension"},
        {"pre_shared_key not last", with([](Hello &h) {
             // Inserting before the last element leaves one extension after this one, which is
             // what the server must object to.
             h.extensions.insert(h.extensions.end() - 1, {41, Bytes("\x00\x00\x00\x00", 4)});
         }),
         47, "bad extension"},
        {"no compression methods", with([](Hello &h) { h.compression.clear(); }), 50, "no compression specified"},
        {"no null compression", with([](Hello &h) { h.compression = "\x01"; }), 47,
         "required compression algorithm missing"},
        {"two compression methods", with([](Hello &h) { h.compression = Bytes("\x00\x01", 2); }), 47,
         "invalid compression algorithm"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Released held;
        SSL *sv = held.sv = new_server();
        ASSERT_NE(nullptr, sv);
        BIO *ours = nullptr, *peer = nullptr;
        ASSERT_EQ(1, BIO_new_pair(&ours, 0, &peer, 0));
        // The server reads from and writes to the same end of the pair; the test keeps peer and
        // frees only that one.
        SSL_set_bio_pair(sv, ours, ours);
        const Bytes rec = hello_record(c.body);
        ASSERT_EQ(int(rec.size()), BIO_write(peer, rec.data(), int(rec.size())));
        // One call is enough: the whole record is already in the pair, so the server either
        // answers it or refuses it without further input.
        const int r = SSL_do_handshake(sv);
        const std::string errors = tls_peers::take_errors();
        Bytes out;
        char buf[4096];
        for (int n = 0; (n = BIO_read(peer, buf, sizeof buf)) > 0;) {
            out.append(buf, size_t(n));
        }
        BIO_free(peer);
        if (c.alert < 0) {
            // An accepted hello leaves the server waiting for the client's next messages, with its
            // own reply already written.
            EXPECT_TRUE(waiting(sv, r)) << errors;
            ASSERT_FALSE(out.empty()) << errors;
            EXPECT_EQ(22, out[0]) << "a ServerHello record";
            // The first byte after the five-byte record header is the handshake type, 2 for a
            // ServerHello.
            EXPECT_EQ(2, out[5]);
            EXPECT_EQ(-1, first_alert(out));
            continue;
        }
        EXPECT_NE(1, r);
        EXPECT_FALSE(waiting(sv, r));
        EXPECT_EQ(c.alert, first_alert(out)) << errors;
        EXPECT_NE(std::string::npos, errors.find(c.reason)) << errors;
    }
}

// ---- A cookie the server never sent ----

// Moves whole records from one BIO to another, handing each to edit.
template <class Edit>
void forward(BIO *from, BIO *to, Bytes &pending, Edit edit) {
    // Everything available is first added to pending, which the caller keeps for each direction.
    // An incomplete record at the end stays there until a later call brings the rest.
    char buf[16384];
    for (int n = 0; (n = BIO_read(from, buf, sizeof buf)) > 0;) {
        pending.append(buf, size_t(n));
    }
    while (pending.size() >= 5) {
        // Size of the whole record, header included: a length field of 01 30 gives 5 + 304 = 309.
        const size_t n = 5 + (size_t(uint8_t(pending[3])) << 8 | uint8_t(pending[4]));
        if (pending.size() < n) {
            return;
        }
        // edit sees exactly one record and may return one of another length; what it returns is
        // written in place of the original.
        const Bytes rec = edit(pending.substr(0, n));
        pending.erase(0, n);
        BIO_write(to, rec.data(), int(rec.size()));
    }
}

// A stateful server ignores a cookie extension it never asked for; a second
// ClientHello changed on the way still cannot complete, since the two sides'
// transcripts then differ and the Finished messages do not match.
TEST_F(Tls13Server, AnUnsentCookieIsIgnoredButTheChangedHelloFailsTheHandshake) {
    // The run without injection is the control: it shows that the retried handshake completes by
    // itself, so the failure in the other run comes from the added extension.
    for (const bool inject : {false, true}) {
        SCOPED_TRACE(inject ? "cookie added to the second ClientHello" : "second ClientHello untouched");
        Released held;
        SSL *cl = held.cl = new_client(kHost);
        SSL *sv = held.sv = new_server();
        ASSERT_NE(nullptr, cl);
        ASSERT_NE(nullptr, sv);
        // The server wants P-256, the client's first share is X25519: a
        // HelloRetryRequest, which carries no cookie from this server.
        ASSERT_EQ(1u, SSL_control(cl, 92, 0, const_cast<char *>("X25519:P-256")));
        ASSERT_EQ(1u, SSL_control(sv, 92, 0, const_cast<char *>("P-256")));
        BIO *c_app = nullptr, *c_net = nullptr, *s_app = nullptr, *s_net = nullptr;
        ASSERT_EQ(1, BIO_new_pair(&c_app, 0, &c_net, 0));
        ASSERT_EQ(1, BIO_new_pair(&s_app, 0, &s_net, 0));
        SSL_set_bio_pair(cl, c_app, c_app);
        SSL_set_bio_pair(sv, s_app, s_app);
        // Frees the network ends of both pairs on every way out of the loop body. The application
        // ends were handed to the SSL objects and are not freed here.
        struct Nets {
            BIO *a, *b;
            ~Nets() {
                BIO_free(a);
                BIO_free(b);
            }
        } nets{c_net, s_net};

        int hellos = 0;
        bool hrr_had_cookie = false;
        Bytes to_server, to_client, server_out;
        auto client_edit = [&](Bytes rec) {
            // The order matters: the counter is reached only for a plaintext handshake record
            // holding a ClientHello, and inject is tested last so that hellos are counted in both
            // runs. The size test comes before the read of rec[5].
            if (rec[0] != 22 || rec.size() < 9 || rec[5] != 1 || ++hellos != 2 || !inject) {
                return rec;
            }
            Hello h;
            if (!parse_hello(rec.substr(9), h)) {
                ADD_FAILURE() << "the second ClientHello parses";
                return rec;
            }
            // The cookie has its own two-byte length inside the extension: 20 characters make a
            // body of 22 bytes, starting 00 14.
            h.extensions.emplace_back(44, u16len("a cookie nobody sent"));
            return hello_record(build_hello(h));
        };
        auto server_edit = [&](Bytes rec) {
            server_out += rec;
            // A plaintext HelloRetryRequest: look for a cookie extension.
            if (rec[0] == 22 && rec.size() > 9 && rec[5] == 2) {
                Hello h;
                if (parse_hello(rec.substr(9), h)) {
                    for (const auto &e : h.extensions) {
                        hrr_had_cookie = hrr_had_cookie || e.first == 44;
                    }
                }
            }
            return rec;
        };
        int rc = -1, rs = -1;
        std::string errors;
        // One turn passes client output to the server and the server's answer back. An end that
        // has finished is not called again, but its records are still forwarded.
        for (int turn = 0; turn < 100 && (rc != 1 || rs != 1); ++turn) {
            if (rc != 1) {
                rc = SSL_do_handshake(cl);
            }
            forward(c_net, s_net, to_server, client_edit);
            if (rs != 1) {
                rs = SSL_do_handshake(sv);
                errors += tls_peers::take_errors();
            }
            forward(s_net, c_net, to_client, server_edit);
            // Leaves when either end fails. The other may still be unfinished, which also
            // satisfies the checks below, as they only ask that neither result is 1.
            if ((rc != 1 && !waiting(cl, rc)) || (rs != 1 && !waiting(sv, rs))) {
                break;
            }
        }
        // Without a second hello there was no retry, and nothing would have been injected.
        EXPECT_EQ(2, hellos) << "the client sent a second ClientHello";
        EXPECT_FALSE(hrr_had_cookie);
        if (!inject) {
            EXPECT_EQ(1, rc) << errors;
            EXPECT_EQ(1, rs) << errors;
            continue;
        }
        EXPECT_NE(1, rc) << "the client completed over a changed ClientHello";
        EXPECT_NE(1, rs) << "the server completed over a changed ClientHello";
        // 110 is the unsupported_extension alert. A refusal of the hello itself would come before
        // the server has keys, thus in plaintext, where first_alert can see it.
        EXPECT_NE(110, first_alert(server_out)) << "the cookie itself is not refused";
        ERR_clear_all();
    }
}

}  // namespace
