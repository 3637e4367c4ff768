// The HTTP client against scripted loopback peers: the response reader's
// status, header, length and DER rules, keep-alive, redirections, plain
// proxies and CONNECT tunnels, slow and silent peers.
#include "test/crypto/http/http_peer.h"

#include "platform/host/exec.h"
#include "test/support/json.h"
#include "test/support/opener.h"
#include "test/support/raised.h"

#include <kovrel/asn1.h>
#include <kovrel/bio.h>
#include <kovrel/cmp.h>
#include <kovrel/conf.h>
#include <kovrel/crypto.h>
#include <kovrel/err.h>
#include <kovrel/http.h>
#include <kovrel/pem.h>
#include <kovrel/stack.h>
#include <kovrel/vossik.h>
#include <kovrel/x509.h>
#include <kovrel/x509v3.h>

#include "internal/bio.h"

#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

namespace {

using http_test::Peer;
using http_test::Reply;
using kvrl_test::oldest_error;

// A DER SEQUENCE of n content bytes with the length in the given number
// of length bytes (0: the short form).
std::string der(size_t n, int length_bytes = 0) {
    std::string s(1, '\x30');
    if (length_bytes == 0) {
        s += static_cast<char>(n);
    } else {
        s += static_cast<char>(0x80 | length_bytes);
        for (int i = length_bytes - 1; i >= 0; --i) {
            s += static_cast<char>((n >> (8 * i)) & 0xFF);
        }
    }
    for (size_t i = 0; i < n; ++i) {
        s += static_cast<char>(i & 0x7F);
    }
    return s;
}

std::string read_all(BIO *b) {
    std::string out;
    char buf[4096];
    for (int i = 0; i < 100000; ++i) {
        const int n = BIO_read(b, buf, sizeof buf);
        if (n <= 0) {
            break;
        }
        out.append(buf, static_cast<size_t>(n));
    }
    return out;
}

struct Outcome {
    bool ok = false;
    std::string body;
    kvrl_test::Raised error;
};

class HttpClient : public kvrl_test::OpenerTest {
  protected:
    void SetUp() override {
        // The task's socket library, as an application gives it.
        kvrl_library *lib = hostos::open_library("bsdsocket.library", 4);
        ASSERT_NE(nullptr, lib);
        const kvrl_tag_item tags[] = {{VOSSIK_TAG_SOCKET_BASE, KVRL_TAG_DATA(lib)},
                                      {VOSSIK_TAG_ERRNO_PTR, KVRL_TAG_DATA(&errnum_)},
                                      {KVRL_TAG_END, 0}};
        ASSERT_EQ(0u, kvrl_test::set_up_task_again(opener_, tags));
        ERR_clear_all();
        for (const char *n : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "no_proxy", "NO_PROXY"}) {
            unsetenv(n);
        }
    }
    void TearDown() override { ERR_clear_all(); }
    int32_t errnum_ = 0;

    // One transaction with the peer; the peer's port in the port argument.
    static Outcome transact(Peer &peer, const char *path, int asn1, const char *expected_ct,
                            KVRL_HTTP_REQ_CTX **prctx = nullptr, int keep_alive = 0, BIO *content = nullptr,
                            int timeout = 5) {
        const std::string port = peer.port_text();
        BIO *resp = KVRL_HTTP_transact(prctx, "127.0.0.1", port.c_str(), path, 0, nullptr, nullptr, nullptr, nullptr,
                                       nullptr, nullptr, 0, nullptr, content != nullptr ? "application/x" : nullptr,
                                       content, expected_ct, asn1, KVRL_HTTP_DEFAULT_MAX_RESP_LEN, timeout, keep_alive);
        Outcome o;
        o.ok = resp != nullptr;
        if (resp != nullptr) {
            o.body = read_all(resp);
            BIO_free_all(resp);
        }
        o.error = oldest_error();
        return o;
    }
};

std::string header_lines(int n) {
    std::string s;
    for (int i = 0; i < n; ++i) {
        s += "X-Line: " + std::to_string(i) + "\r\n";
    }
    return s;
}

// A header line with this many characters before its line feed.
std::string long_line(size_t before_lf) { return "X-Long: " + std::string(before_lf - 9, 'a') + "\r\n"; }

TEST_F(HttpClient, ResponsesByTable) {
    const std::string ok10 = "HTTP/1.0 200 OK\r\n";
    const std::string ocsp_ct = "Content-Type: application/ocsp-response\r\n";
    const struct Row {
        const char *name;
        std::string reply;
        int asn1;
        const char *expected_ct;
        bool ok;
        std::string body;
        int reason;  // the oldest error (0: none)
        int per_write = 0;
    } rows[] = {
        {"1.0 stream", ok10 + "\r\nhello", 0, nullptr, true, "hello", 0},
        {"1.1 close stream", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nhi", 0, nullptr, true, "hi", 0},
        {"DER", ok10 + ocsp_ct + "\r\n" + der(5), 1, "application/ocsp-response", true, der(5), 0},
        {"type parameters", ok10 + "Content-Type: Application/OCSP-Response; q=1\r\n\r\n" + der(3), 1,
         "application/ocsp-response", true, der(3), 0},
        {"type longer", ok10 + "Content-Type: application/ocsp-responses\r\n\r\n" + der(3), 1,
         "application/ocsp-response", false, "", HTTP_R_UNEXPECTED_CONTENT_TYPE},
        {"type missing", ok10 + "\r\n" + der(3), 1, "application/ocsp-response", false, "",
         HTTP_R_MISSING_CONTENT_TYPE},
        {"text for DER", ok10 + "Content-Type: text/html\r\n\r\n<html>\n", 1, nullptr, false, "",
         HTTP_R_CONTENT_TYPE_MISMATCH},
        {"404 body", "HTTP/1.0 404 Not Found\r\nContent-Length: 4\r\n\r\nnope", 0, nullptr, true, "nope",
         HTTP_R_STATUS_CODE_UNSUPPORTED},
        {"500 DER", "HTTP/1.1 500 Oops\r\nContent-Type: application/pkixcmp\r\n\r\n" + der(4), 1, "application/pkixcmp",
         true, der(4), 0},
        {"500 text", "HTTP/1.1 500 Oops\r\nContent-Type: text/plain\r\n\r\nbroken\n", 1, nullptr, false, "",
         HTTP_R_CONTENT_TYPE_MISMATCH},
        {"201 refused", "HTTP/1.0 201 Created\r\n\r\nx\n", 0, nullptr, false, "", HTTP_R_STATUS_CODE_UNSUPPORTED},
        {"301 without output", "HTTP/1.0 301 Moved\r\nLocation: /x\r\n\r\n", 0, nullptr, false, "",
         HTTP_R_REDIRECTION_NOT_ENABLED},
        {"302 without Location", "HTTP/1.0 302 Found\r\n\r\n", 0, nullptr, false, "", HTTP_R_MISSING_REDIRECT_LOCATION},
        {"not HTTP", "FOO 200 OK\r\n\r\n", 0, nullptr, false, "", HTTP_R_HEADER_PARSE_ERROR},
        {"HTTP/2", "HTTP/2 200 OK\r\n\r\n", 0, nullptr, false, "", HTTP_R_HEADER_PARSE_ERROR},
        {"code not a number", "HTTP/1.0 2x0 OK\r\n\r\n", 0, nullptr, false, "", HTTP_R_HEADER_PARSE_ERROR},
        {"length over the limit", ok10 + "Content-Length: 102401\r\n\r\n", 0, nullptr, false, "",
         HTTP_R_MAX_RESP_LEN_EXCEEDED},
        {"length at the limit", ok10 + "Content-Length: 102400\r\n\r\nabc", 0, nullptr, true, "abc", 0},
        // Nothing but white space after the colon: no value, so no header.
        {"empty length", ok10 + "Content-Length:\r\n\r\nabc", 0, nullptr, true, "abc", 0},
        {"length with letters", ok10 + "Content-Length: 12ab\r\n\r\n", 0, nullptr, false, "",
         HTTP_R_ERROR_PARSING_CONTENT_LENGTH},
        {"two lengths", ok10 + "Content-Length: 5\r\nContent-Length: 6\r\n\r\n", 0, nullptr, false, "",
         HTTP_R_INCONSISTENT_CONTENT_LENGTH},
        {"length against DER", ok10 + "Content-Length: 9\r\n\r\n" + der(5), 1, nullptr, false, "",
         HTTP_R_INCONSISTENT_CONTENT_LENGTH},
        {"256 lines", ok10 + header_lines(254) + "\r\nx", 0, nullptr, true, "x", 0},
        {"257 lines", ok10 + header_lines(255) + "\r\nx", 0, nullptr, false, "", HTTP_R_RESPONSE_TOO_MANY_HDRLINES},
        {"line of 4094", ok10 + long_line(4094) + "\r\nx", 0, nullptr, true, "x", 0},
        {"line of 4095", ok10 + long_line(4095) + "\r\nx", 0, nullptr, false, "", HTTP_R_RESPONSE_LINE_TOO_LONG},
        {"DER 0x81 in pieces", ok10 + "\r\n" + der(200, 1), 1, nullptr, true, der(200, 1), 0, 1},
        {"DER 0x82 in pieces", ok10 + "\r\n" + der(300, 2), 1, nullptr, true, der(300, 2), 0, 1},
        {"DER 0x83 in pieces", ok10 + "\r\n" + der(70000, 3), 1, nullptr, true, der(70000, 3), 0, 1},
        {"DER 0x84 in pieces", ok10 + "\r\n" + der(256, 4), 1, nullptr, true, der(256, 4), 0, 1},
        {"DER indefinite", ok10 + "\r\n" + std::string("\x30\x80\x02\x01\x05\x00\x00", 7), 1, nullptr, false, "",
         HTTP_R_ERROR_PARSING_ASN1_LENGTH},
        {"DER 0x85", ok10 + "\r\n" + std::string("\x30\x85\x00\x00\x00\x00\x05\x00", 8), 1, nullptr, false, "",
         HTTP_R_ERROR_PARSING_ASN1_LENGTH},
        {"not DER", ok10 + "\r\n" + std::string("\x04\x01\x00", 3), 1, nullptr, false, "",
         HTTP_R_MISSING_ASN1_ENCODING},
        {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", 0, nullptr, false,
         "", HTTP_R_HEADER_PARSE_ERROR},
        {"chunked DER", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\n" + der(3) + "\r\n0\r\n\r\n", 1,
         nullptr, false, "", HTTP_R_HEADER_PARSE_ERROR},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        ERR_clear_all();
        Reply reply{r.reply};
        reply.per_write = r.per_write;
        reply.slow_bytes = r.reply.size() - (r.per_write > 0 ? r.body.size() : 0) + 8;
        Peer peer({reply});
        ASSERT_NE(0, peer.port());
        const Outcome o = transact(peer, "/ocsp", r.asn1, r.expected_ct);
        EXPECT_EQ(r.ok, o.ok);
        EXPECT_EQ(r.body, o.body);
        EXPECT_EQ(r.reason, o.error.reason) << o.error.data;
        if (r.reason != 0) {
            EXPECT_EQ(ERR_LIB_HTTP, o.error.lib);
        }
    }
}

TEST_F(HttpClient, ErrorTextsCarryTheirData) {
    const struct {
        std::string reply;
        int asn1;
        const char *expected_ct;
        const char *data;
    } rows[] = {
        {"HTTP/1.0 404 Not Found  \r\n\r\n", 0, nullptr, "code=404, reason=Not Found"},
        {"HTTP/1.0 203\r\n\r\n", 0, nullptr, "code=203"},
        // The reason phrase keeps the blanks after the one that ends the code.
        {"HTTP/1.0 404   Not Found \t\r\n\r\n", 0, nullptr, "code=404, reason=  Not Found"},
        {"HTTP/1.0 203 \r\n\r\n", 0, nullptr, "code=203"},
        // A header value starts after all white space, not only blanks and tabs.
        {"HTTP/1.0 200 OK\r\nContent-Length:\v\f 1x\r\n\r\n", 0, nullptr, "input=1x"},
        {"HTTP/1.0 200 OK\r\nContent-Type: a/b\r\n\r\n", 1, "a/c", "expected=a/c, actual=a/b"},
        {"HTTP/1.0 200 OK\r\nContent-Length: 1x\r\n\r\n", 0, nullptr, "input=1x"},
        {"HTTP/1.0 200 OK\r\nContent-Length: 200000\r\n\r\n", 0, nullptr,
         "response content-length length=200000, max=102400"},
        {"HTTP/1.0 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", 0, nullptr, "Transfer-Encoding: chunked"},
        {"HTTP/1.0 500 x\r\nContent-Type: text/plain\r\n\r\n", 1, nullptr,
         "expected ASN.1 content but got http code 500 with Content-Type: text/plain"},
        {std::string("JUNK\x01\tline\r\n\r\n"), 0, nullptr, "content=JUNK  line  "},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.data);
        ERR_clear_all();
        Peer peer({Reply{r.reply}});
        const Outcome o = transact(peer, "/", r.asn1, r.expected_ct);
        EXPECT_EQ(r.data, o.error.data);
    }
}

TEST_F(HttpClient, RequestsAreHttp10WithHostAndContent) {
    Peer peer({Reply{"HTTP/1.0 200 OK\r\n\r\na"}, Reply{"HTTP/1.0 200 OK\r\n\r\nb"}});
    EXPECT_TRUE(transact(peer, "plain", 0, nullptr).ok);
    BIO *content = BIO_new_mem_buf("0123456789", 10);
    EXPECT_TRUE(transact(peer, "/post", 0, nullptr, nullptr, 0, content).ok);
    BIO_free(content);
    const auto reqs = peer.requests();
    ASSERT_EQ(2u, reqs.size());
    EXPECT_EQ("GET /plain HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n", reqs[0].text);
    EXPECT_EQ(
        "POST /post HTTP/1.0\r\nHost: 127.0.0.1\r\nContent-Type: application/x\r\nContent-Length: 10\r\n\r\n"
        "0123456789",
        reqs[1].text);
}

TEST_F(HttpClient, RequestLineAndHeadersRefuseLineBreaks) {
    BIO *mem = BIO_new(BIO_s_mem());
    KVRL_HTTP_REQ_CTX *c = KVRL_HTTP_REQ_CTX_new(mem, mem, 0);
    ASSERT_NE(nullptr, c);
    EXPECT_EQ(0, KVRL_HTTP_REQ_CTX_add1_header(c, "X", "y"));
    EXPECT_EQ(kvrl_test::common(ERR_R_SHOULD_NOT_HAVE_BEEN_CALLED), oldest_error().reason);
    const struct {
        const char *server, *port, *path, *what;
    } lines[] = {
        {"a\rb", nullptr, "/", "CR or LF character in server"},
        {"a", "8\n0", "/", "CR or LF character in port"},
        {nullptr, nullptr, "/x\r\n", "CR or LF character in path"},
    };
    for (const auto &l : lines) {
        ERR_clear_all();
        EXPECT_EQ(0, KVRL_HTTP_REQ_CTX_set_request_line(c, 0, l.server, l.port, l.path));
        EXPECT_EQ(l.what, oldest_error().data);
    }
    ASSERT_EQ(1, KVRL_HTTP_REQ_CTX_set_request_line(c, 1, "origin", "81", "p"));
    ERR_clear_all();
    EXPECT_EQ(0, KVRL_HTTP_REQ_CTX_add1_header(c, "X\n", "y"));
    EXPECT_EQ("CR or LF character in header name", oldest_error().data);
    ERR_clear_all();
    EXPECT_EQ(0, KVRL_HTTP_REQ_CTX_add1_header(c, "X", "y\r"));
    EXPECT_EQ("CR or LF character in header value", oldest_error().data);
    EXPECT_EQ(1, KVRL_HTTP_REQ_CTX_add1_header(c, "X-Empty", nullptr));
    // An absolute path is taken only without a server.
    ERR_clear_all();
    EXPECT_EQ(0, KVRL_HTTP_REQ_CTX_set_request_line(c, 0, "origin", nullptr, "http://x/"));
    EXPECT_EQ(kvrl_test::common(ERR_R_PASSED_INVALID_ARGUMENT), oldest_error().reason);
    ASSERT_EQ(1, KVRL_HTTP_REQ_CTX_set_request_line(c, 1, "origin", "81", "p"));
    ASSERT_EQ(1, KVRL_HTTP_REQ_CTX_add1_header(c, "X-Empty", nullptr));
    BIO *m = KVRL_HTTP_REQ_CTX_get0_mem_bio(c);
    char *data = nullptr;
    const long n = BIO_ctrl(m, BIO_C_INFO, 0, &data);
    EXPECT_EQ("POST http://origin:81/p HTTP/1.0\r\nX-Empty\r\n", std::string(data, static_cast<size_t>(n)));
    // Keep-alive is set only before sending.
    EXPECT_EQ(1, KVRL_HTTP_REQ_CTX_set_expected(c, nullptr, 0, 0, 1));
    EXPECT_EQ(1, KVRL_HTTP_is_alive(c));
    EXPECT_EQ(0, KVRL_HTTP_is_alive(nullptr));
    KVRL_HTTP_REQ_CTX_free(c);
    BIO_free(mem);
    ERR_clear_all();
    EXPECT_EQ(nullptr, KVRL_HTTP_REQ_CTX_new(nullptr, nullptr, 0));
    EXPECT_EQ(0, KVRL_HTTP_REQ_CTX_nbio(nullptr));
    EXPECT_EQ(kvrl_test::common(ERR_R_PASSED_NULL_PARAMETER), oldest_error().reason);
}

// A failed exchange appends where it went to the error data when the
// oldest error is one of the connection's (SSL, HTTP, a BIO connect error
// or timeout, or CMP's "potentially invalid certificate"), and leaves other
// errors as they are.
TEST_F(HttpClient, FailedExchangeHintsAtServerAndProxy) {
    // A path check of a certificate against an empty store gives CMP's
    // "potentially invalid certificate" alone (the context logs no errors,
    // so they stay queued).
    BIO *pem = BIO_new_file(kvrl_test::vector_path("ts/ca.pem").c_str(), "r");
    ASSERT_NE(nullptr, pem);
    X509 *cert = PEM_read_bio_X509(pem, nullptr, nullptr, nullptr);
    BIO_free(pem);
    X509_STORE *store = X509_STORE_new();
    ASSERT_NE(nullptr, cert);
    ASSERT_NE(nullptr, store);
    KVRL_CMP_CTX *cmp = KVRL_CMP_CTX_new(nullptr, nullptr);
    ASSERT_NE(nullptr, cmp);
    ASSERT_EQ(1, KVRL_CMP_CTX_set_option(cmp, KVRL_CMP_OPT_VERBOSITY, 0));
    // What is on the queue before the exchange.
    enum Before { none, cmp_invalid_cert, cmp_other };
    const struct {
        const char *name;
        Before before;
        bool hinted;
    } rows[] = {
        {"the exchange's own error", none, true},
        {"potentially invalid certificate", cmp_invalid_cert, true},
        {"another CMP error", cmp_other, false},
    };
    const std::string reply = "HTTP/1.0 200 OK\r\nContent-Length: 1x\r\n\r\n";
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        ERR_clear_all();
        BIO *wbio = BIO_new(BIO_s_mem());
        BIO *rbio = BIO_new_mem_buf(reply.data(), static_cast<int>(reply.size()));
        KVRL_HTTP_REQ_CTX *ctx =
            KVRL_HTTP_open("tsa.example", "8080", nullptr, nullptr, 0, wbio, rbio, nullptr, nullptr, 0, 0);
        ASSERT_NE(nullptr, ctx);
        ASSERT_EQ(1, KVRL_HTTP_set1_request(ctx, "/", nullptr, nullptr, nullptr, nullptr, 0, 0, 0, 0));
        if (r.before == cmp_invalid_cert) {
            EXPECT_EQ(0, KVRL_CMP_validate_cert_path(cmp, store, cert));
        } else if (r.before == cmp_other) {
            EXPECT_EQ(0, KVRL_CMP_validate_cert_path(cmp, nullptr, cert));
        }
        EXPECT_EQ(nullptr, KVRL_HTTP_exchange(ctx, nullptr));
        std::string all;
        const char *data = nullptr;
        int flags = 0;
        for (uint32_t code; (code = ERR_take_oldest_full(nullptr, nullptr, nullptr, &data, &flags)) != 0;) {
            all += std::to_string(ERR_CODE_LIB(code)) + "/" + std::to_string(ERR_CODE_REASON(code) & 0xFFF) + " ";
            if (data != nullptr && (flags & ERR_DATA_TEXT) != 0) {
                all += data;
            }
            all += "|";
        }
        EXPECT_EQ(r.hinted, all.find("server=http://tsa.example:8080") != std::string::npos) << all;
        KVRL_HTTP_REQ_CTX_free(ctx);
        BIO_free(wbio);
        BIO_free(rbio);
    }
    KVRL_CMP_CTX_free(cmp);
    X509_STORE_free(store);
    X509_free(cert);
}

TEST_F(HttpClient, KeepAliveByTable) {
    const struct {
        const char *name;
        std::string reply;
        int keep_alive;
        bool ok, kept;
        int reason;
    } rows[] = {
        {"1.1 with length", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", 1, true, true, 0},
        {"1.0 keep-alive", "HTTP/1.0 200 OK\r\nConnection: keep-alive\r\nContent-Length: 2\r\n\r\nok", 2, true, true,
         0},
        {"1.0 plain", "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok", 1, true, false, 0},
        {"1.0 plain required", "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok", 2, false, false,
         HTTP_R_SERVER_CANCELED_CONNECTION},
        {"1.1 close", "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 2\r\n\r\nok", 1, true, false, 0},
        {"1.1 close required", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nok", 2, false, false,
         HTTP_R_SERVER_CANCELED_CONNECTION},
        // A body without a length ends with the connection: not reusable.
        {"1.1 stream without length", "HTTP/1.1 200 OK\r\nConnection: keep-alive\r\n\r\nok", 1, true, false, 0},
        {"1.1 stream without length required", "HTTP/1.1 200 OK\r\n\r\nok", 2, false, false,
         HTTP_R_SERVER_CANCELED_CONNECTION},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        ERR_clear_all();
        Reply reply{r.reply};
        reply.close = !r.kept;
        Peer peer({reply});
        KVRL_HTTP_REQ_CTX *ctx = nullptr;
        const Outcome o = transact(peer, "/", 0, nullptr, &ctx, r.keep_alive);
        EXPECT_EQ(r.ok, o.ok);
        EXPECT_EQ(r.kept, ctx != nullptr);
        EXPECT_EQ(r.reason, o.error.reason);
        if (r.ok && r.kept) {
            EXPECT_EQ("ok", o.body);
        }
        EXPECT_EQ(1, KVRL_HTTP_close(ctx, 1));
    }
}

TEST_F(HttpClient, TwoTransactionsShareAKeptAliveConnection) {
    Reply first{"HTTP/1.1 200 OK\r\nContent-Type: application/ocsp-response\r\n\r\n" + der(6)};
    first.close = false;
    Reply second{"HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nend"};
    second.close = true;
    Peer peer({first, second});
    KVRL_HTTP_REQ_CTX *ctx = nullptr;
    Outcome a = transact(peer, "/one", 1, "application/ocsp-response", &ctx, 1);
    ASSERT_TRUE(a.ok) << a.error.reason;
    EXPECT_EQ(der(6), a.body);
    ASSERT_NE(nullptr, ctx);
    // The second asks for keep-alive too; the server closes after it.
    Outcome b = transact(peer, "/two", 0, nullptr, &ctx, 1);
    ASSERT_TRUE(b.ok);
    EXPECT_EQ("end", b.body);
    EXPECT_NE(nullptr, ctx);  // it said nothing of closing and gave a length
    EXPECT_EQ(1, KVRL_HTTP_close(ctx, 1));
    const auto reqs = peer.requests();
    ASSERT_EQ(2u, reqs.size());
    EXPECT_EQ(0, reqs[0].connection);
    EXPECT_EQ(0, reqs[1].connection);
    EXPECT_EQ("GET /two HTTP/1.0\r\nHost: 127.0.0.1\r\nConnection: keep-alive\r\n\r\n", reqs[1].text);
}

TEST_F(HttpClient, PostAnsweredByRedirectionIsRefused) {
    Peer peer({Reply{"HTTP/1.0 302 Found\r\nLocation: /elsewhere\r\n\r\n"}});
    BIO *content = BIO_new_mem_buf("x", 1);
    const Outcome o = transact(peer, "/post", 0, nullptr, nullptr, 0, content);
    BIO_free(content);
    EXPECT_FALSE(o.ok);
    EXPECT_EQ(HTTP_R_REDIRECTION_NOT_ENABLED, o.error.reason);
}

// The lower-level calls one at a time: a context opened on the server,
// a request set on it and exchanged; what the peer received, what came
// back, and a redirection handed to the caller or refused.
TEST_F(HttpClient, SetRequestAndExchangeByTable) {
    struct Row {
        const char *name;
        const char *path;
        const char *body;  // null: a GET
        const char *expected_ct;
        int asn1;
        std::string reply;
        bool want_url;  // the caller takes a redirection
        std::string want_body;
        const char *want_url_text;
        int want_reason;
        std::string want_request;
    };
    const std::vector<Row> rows = {
        {"post of DER", "/q", "abc", "application/ocsp-response", 1,
         "HTTP/1.0 200 OK\r\nContent-Type: application/ocsp-response\r\n\r\n" + der(5), false, der(5), nullptr, 0,
         "POST /q HTTP/1.0\r\nX-Trace: 7\r\nHost: 127.0.0.1\r\nContent-Type: application/x\r\nContent-Length: "
         "3\r\n\r\nabc"},
        {"get of text", "/t", nullptr, nullptr, 0, "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\ntext", true, "text",
         nullptr, 0, "GET /t HTTP/1.0\r\nX-Trace: 7\r\nHost: 127.0.0.1\r\n\r\n"},
        {"redirection taken", "/r", nullptr, nullptr, 0, "HTTP/1.0 301 Moved\r\nLocation: http://127.0.0.1/x\r\n\r\n",
         true, "", "http://127.0.0.1/x", 0, ""},
        {"redirection refused", "/r", nullptr, nullptr, 0, "HTTP/1.0 302 Found\r\nLocation: /x\r\n\r\n", false, "",
         nullptr, HTTP_R_REDIRECTION_NOT_ENABLED, ""},
        {"content type other than expected", "/c", nullptr, "application/ocsp-response", 0,
         "HTTP/1.0 200 OK\r\nContent-Type: text/html\r\n\r\nhi", true, "", nullptr, HTTP_R_UNEXPECTED_CONTENT_TYPE, ""},
        {"DER expected, text given", "/d", nullptr, nullptr, 1, "HTTP/1.0 200 OK\r\n\r\nnot der", true, "", nullptr,
         HTTP_R_MISSING_ASN1_ENCODING, ""},
    };
    CONF_VALUE trace{nullptr, const_cast<char *>("X-Trace"), const_cast<char *>("7")};
    KOVREL_SK *headers = KOVREL_sk_create();
    ASSERT_GT(KOVREL_sk_append(headers, &trace), 0);
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        Peer peer({Reply{r.reply}});
        const std::string port = peer.port_text();
        KVRL_HTTP_REQ_CTX *c =
            KVRL_HTTP_open("127.0.0.1", port.c_str(), nullptr, nullptr, 0, nullptr, nullptr, nullptr, nullptr, 0, 5);
        ASSERT_NE(nullptr, c);
        BIO *content = r.body != nullptr ? BIO_new_mem_buf(r.body, -1) : nullptr;
        ASSERT_EQ(1, KVRL_HTTP_set1_request(c, r.path, headers, r.body != nullptr ? "application/x" : nullptr, content,
                                            r.expected_ct, r.asn1, KVRL_HTTP_DEFAULT_MAX_RESP_LEN, 5, 0));
        BIO_free(content);  // the context holds its own reference
        char *url = reinterpret_cast<char *>(1);
        BIO *resp = KVRL_HTTP_exchange(c, r.want_url ? &url : nullptr);
        const kvrl_test::Raised err = oldest_error();
        if (!r.want_body.empty()) {
            ASSERT_NE(nullptr, resp) << err.reason << " " << err.data;
            EXPECT_EQ(r.want_body, read_all(resp));
            if (r.want_url) {
                EXPECT_EQ(nullptr, url);
            }
        } else {
            EXPECT_EQ(nullptr, resp);
            EXPECT_EQ(r.want_reason, err.reason);
            if (r.want_url) {
                if (r.want_url_text != nullptr) {
                    ASSERT_NE(nullptr, url);
                    EXPECT_STREQ(r.want_url_text, url);
                } else {
                    EXPECT_EQ(nullptr, url);
                }
            }
        }
        if (r.want_url && url != reinterpret_cast<char *>(1)) {
            KOVREL_free(url);
        }
        BIO_free_all(resp);
        EXPECT_EQ(1, KVRL_HTTP_close(c, resp != nullptr));
        if (!r.want_request.empty()) {
            const auto reqs = peer.requests();
            ASSERT_EQ(1u, reqs.size());
            EXPECT_EQ(r.want_request, reqs[0].text);
        }
        ERR_clear_all();
    }
    KOVREL_sk_release(headers);

    // Two requests set one after the other on one kept-alive context go
    // over one connection, and a caller's Host header replaces ours.
    Reply first{"HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\none"};
    first.close = false;
    Peer peer({first, Reply{"HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\ntwo"}});
    const std::string port = peer.port_text();
    KVRL_HTTP_REQ_CTX *c =
        KVRL_HTTP_open("127.0.0.1", port.c_str(), nullptr, nullptr, 0, nullptr, nullptr, nullptr, nullptr, 0, 5);
    ASSERT_NE(nullptr, c);
    CONF_VALUE host{nullptr, const_cast<char *>("host"), const_cast<char *>("named.example")};
    KOVREL_SK *own_host = KOVREL_sk_create();
    ASSERT_GT(KOVREL_sk_append(own_host, &host), 0);
    for (const char *want : {"one", "two"}) {
        SCOPED_TRACE(want);
        ASSERT_EQ(1, KVRL_HTTP_set1_request(c, "/k", own_host, nullptr, nullptr, nullptr, 0,
                                            KVRL_HTTP_DEFAULT_MAX_RESP_LEN, 5, 1));
        BIO *resp = KVRL_HTTP_exchange(c, nullptr);
        ASSERT_NE(nullptr, resp) << oldest_error().reason;
        EXPECT_EQ(want, read_all(resp));
        BIO_free_all(resp);
    }
    KOVREL_sk_release(own_host);
    EXPECT_EQ(1, KVRL_HTTP_close(c, 1));
    const auto reqs = peer.requests();
    ASSERT_EQ(2u, reqs.size());
    EXPECT_EQ(0, reqs[1].connection);
    EXPECT_EQ("GET /k HTTP/1.0\r\nhost: named.example\r\nConnection: keep-alive\r\n\r\n", reqs[1].text);

    // Nothing to work on.
    char *url = reinterpret_cast<char *>(1);
    EXPECT_EQ(nullptr, KVRL_HTTP_exchange(nullptr, &url));
    EXPECT_EQ(nullptr, url);
    EXPECT_EQ(0, KVRL_HTTP_set1_request(nullptr, "/", nullptr, nullptr, nullptr, nullptr, 0, 0, 0, 0));
    ERR_clear_all();
}

// A GET through KVRL_HTTP_get; "%A" and "%B" in a reply stand for the two
// peers' ports.
struct Fetch {
    bool ok;
    std::string body;
    kvrl_test::Raised error;
};

Fetch get(const std::string &url, const KOVREL_SK *headers = nullptr, KVRL_HTTP_bio_cb_t cb = nullptr,
          int timeout = 10) {
    BIO *resp = KVRL_HTTP_get(url.c_str(), nullptr, nullptr, nullptr, nullptr, cb, nullptr, 0, headers, nullptr, 0,
                              KVRL_HTTP_DEFAULT_MAX_RESP_LEN, timeout);
    Fetch f{resp != nullptr, "", oldest_error()};
    if (resp != nullptr) {
        f.body = read_all(resp);
        BIO_free_all(resp);
    }
    return f;
}

std::string redirect(const std::string &location) { return "HTTP/1.0 302 Found\r\nLocation: " + location + "\r\n\r\n"; }

// A Location that is a path is followed on the same server, an absolute
// URL (or a network path, "//host...", with the current scheme) on its
// own; a relative reference is no URL and ends the fetch.
TEST_F(HttpClient, RedirectionsByTable) {
    const struct {
        const char *name;
        const char *start_path;
        const char *location;
        char peer;  // the peer that answers the second request, or 0: none
        const char *path;
    } rows[] = {
        {"absolute URL", "/start", "http://127.0.0.1:%B/final", 'B', "/final"},
        {"path", "/start", "/second?x=1", 'A', "/second?x=1"},
        {"network path", "/start", "//127.0.0.1:%B/x", 'B', "/x"},
        {"dot segments", "/a/b/c", "../d", 0, nullptr},
        {"query only", "/p?old", "?new", 0, nullptr},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        ERR_clear_all();
        // A redirects once and then answers; B answers.  The location
        // needs B's port, so A is made after B.
        Peer b({Reply{"HTTP/1.0 200 OK\r\n\r\nfrom B"}});
        std::string loc = r.location;
        for (size_t at; (at = loc.find("%B")) != std::string::npos;) {
            loc.replace(at, 2, b.port_text());
        }
        std::vector<Reply> script{Reply{redirect(loc)}};
        if (r.peer != 0) {
            script.push_back(Reply{"HTTP/1.0 200 OK\r\n\r\nfrom A"});
        }
        Peer a(script);
        const Fetch f = get("http://127.0.0.1:" + a.port_text() + r.start_path);
        if (r.peer == 0) {
            EXPECT_FALSE(f.ok);
            EXPECT_EQ(1u, a.requests().size());
            EXPECT_EQ(0u, b.requests().size());
            continue;
        }
        ASSERT_TRUE(f.ok) << f.error.reason << " " << f.error.data;
        EXPECT_EQ(r.peer == 'A' ? "from A" : "from B", f.body);
        const auto reqs = (r.peer == 'A' ? a : b).requests();
        ASSERT_EQ(r.peer == 'A' ? 2u : 1u, reqs.size());
        const std::string want = std::string("GET ") + r.path + " HTTP/1.0\r\n";
        EXPECT_EQ(want, reqs.back().text.substr(0, want.size()));
    }
}

TEST_F(HttpClient, CallerHeadersStayWithTheirOrigin) {
    Peer b({Reply{"HTTP/1.0 200 OK\r\n\r\nB"}});
    Peer a({Reply{redirect("/same")}, Reply{redirect("http://127.0.0.1:" + b.port_text() + "/other")}});
    CONF_VALUE host{nullptr, const_cast<char *>("Host"), const_cast<char *>("custom.example")};
    CONF_VALUE auth{nullptr, const_cast<char *>("Authorization"), const_cast<char *>("Basic c2VjcmV0")};
    CONF_VALUE cookie{nullptr, const_cast<char *>("cookie"), const_cast<char *>("id=1")};
    CONF_VALUE keep{nullptr, const_cast<char *>("X-Trace"), const_cast<char *>("7")};
    KOVREL_SK *headers = KOVREL_sk_create();
    for (CONF_VALUE *v : {&host, &auth, &cookie, &keep}) {
        KOVREL_sk_append(headers, v);
    }
    const Fetch f = get("http://127.0.0.1:" + a.port_text() + "/first", headers);
    KOVREL_sk_release(headers);
    ASSERT_TRUE(f.ok) << f.error.data;
    const auto ra = a.requests();
    ASSERT_EQ(2u, ra.size());
    // On the same origin the caller's headers go on as given.
    EXPECT_EQ(
        "GET /same HTTP/1.0\r\nHost: custom.example\r\nAuthorization: Basic c2VjcmV0\r\ncookie: id=1\r\n"
        "X-Trace: 7\r\n\r\n",
        ra[1].text);
    const auto rb = b.requests();
    ASSERT_EQ(1u, rb.size());
    EXPECT_EQ("GET /other HTTP/1.0\r\nX-Trace: 7\r\nHost: 127.0.0.1\r\n\r\n", rb[0].text);
}

TEST_F(HttpClient, FiftiethRedirectionIsRefused) {
    Peer a({Reply{redirect("/loop")}}, true);
    const Fetch f = get("http://127.0.0.1:" + a.port_text() + "/loop", nullptr, nullptr, 120);
    EXPECT_FALSE(f.ok);
    EXPECT_EQ(HTTP_R_TOO_MANY_REDIRECTIONS, f.error.reason);
    EXPECT_EQ(50u, a.requests().size());
}

// Stands in for a TLS layer: the connection as it is.
BIO *pretend_tls(BIO *bio, void *, int, int) { return bio; }

TEST_F(HttpClient, HttpsIsRedirectedOnlyToHttps) {
    Peer a({Reply{redirect("/inside")}, Reply{redirect("http://127.0.0.1:1/plain")}});
    const Fetch f = get("https://127.0.0.1:" + a.port_text() + "/start", nullptr, pretend_tls);
    EXPECT_FALSE(f.ok);
    EXPECT_EQ(HTTP_R_REDIRECTION_FROM_HTTPS_TO_HTTP, f.error.reason);
    EXPECT_EQ(2u, a.requests().size());  // the path was followed
    ERR_clear_all();
    EXPECT_EQ(nullptr, KVRL_HTTP_open("h", nullptr, nullptr, nullptr, 1, nullptr, nullptr, nullptr, nullptr, 0, 1));
    EXPECT_EQ(HTTP_R_TLS_NOT_ENABLED, oldest_error().reason);
}

TEST_F(HttpClient, ServerTextMayCarryThePort) {
    Peer a({Reply{"HTTP/1.0 200 OK\r\n\r\nport"}});
    const std::string server = "127.0.0.1:" + a.port_text();
    BIO *resp = KVRL_HTTP_transact(nullptr, server.c_str(), nullptr, "/", 0, nullptr, nullptr, nullptr, nullptr,
                                   nullptr, nullptr, 0, nullptr, nullptr, nullptr, nullptr, 0, 0, 5, 0);
    ASSERT_NE(nullptr, resp);
    EXPECT_EQ("port", read_all(resp));
    BIO_free_all(resp);
}

TEST_F(HttpClient, PlainProxyGetsTheAbsoluteForm) {
    Peer proxy({Reply{"HTTP/1.0 200 OK\r\n\r\nvia proxy"}});
    const std::string p = "http://127.0.0.1:" + proxy.port_text();
    BIO *resp = KVRL_HTTP_transact(nullptr, "origin.example", "8080", "/x", 0, p.c_str(), nullptr, nullptr, nullptr,
                                   nullptr, nullptr, 0, nullptr, nullptr, nullptr, nullptr, 0, 0, 5, 0);
    ASSERT_NE(nullptr, resp);
    EXPECT_EQ("via proxy", read_all(resp));
    BIO_free_all(resp);
    const auto reqs = proxy.requests();
    ASSERT_EQ(1u, reqs.size());
    EXPECT_EQ("GET http://origin.example:8080/x HTTP/1.0\r\nHost: origin.example\r\n\r\n", reqs[0].text);
    // Listed in no_proxy, the server is asked directly (and is not there).
    setenv("http_proxy", p.c_str(), 1);
    EXPECT_EQ(nullptr, KVRL_HTTP_choose_proxy(nullptr, "origin.example", "origin.example", 0));
    EXPECT_STREQ(p.c_str(), KVRL_HTTP_choose_proxy(nullptr, "other", "origin.example", 0));
    unsetenv("http_proxy");
}

TEST_F(HttpClient, ConnectTunnelsByTable) {
    const struct {
        const char *name;
        const char *server, *port, *user, *pass;
        std::string reply;
        int ok;
        const char *request;
        const char *message;  // to the error BIO
        const char *data;     // of the error record
    } rows[] = {
        {"200", "origin.example", "8443", nullptr, nullptr, "HTTP/1.0 200 Connection established\r\nX: y\r\n\r\n", 1,
         "CONNECT origin.example:8443 HTTP/1.0\r\nProxy-Connection: Keep-Alive\r\n\r\n", "", ""},
        {"default port, user without password", "origin.example", nullptr, "user", nullptr, "HTTP/1.1 200 OK\r\n\r\n",
         1,
         "CONNECT origin.example:443 HTTP/1.0\r\nProxy-Connection: Keep-Alive\r\n"
         "Proxy-Authorization: Basic dXNlcjo=\r\n\r\n",
         "", ""},
        {"user and password", "h", "1", "Aladdin", "open sesame", "HTTP/1.1 200 OK\r\n\r\n", 1,
         "CONNECT h:1 HTTP/1.0\r\nProxy-Connection: Keep-Alive\r\n"
         "Proxy-Authorization: Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==\r\n\r\n",
         "", ""},
        {"IPv6 server", "::1", "443", nullptr, nullptr, "HTTP/1.0 200 OK\r\n\r\n", 1,
         "CONNECT [::1]:443 HTTP/1.0\r\nProxy-Connection: Keep-Alive\r\n\r\n", "", ""},
        {"bracketed already", "[::1]", "443", nullptr, nullptr, "HTTP/1.0 200 OK\r\n\r\n", 1,
         "CONNECT [::1]:443 HTTP/1.0\r\nProxy-Connection: Keep-Alive\r\n\r\n", "", ""},
        {"407", "h", "1", nullptr, nullptr, "HTTP/1.0 407 Proxy Authentication Required \r\n\r\n", 0, nullptr,
         "prog: HTTP CONNECT failed, reason=407 Proxy Authentication Required",
         "reason=407 Proxy Authentication Required"},
        {"bad version", "h", "1", nullptr, nullptr, "HTTP/2.0 200 Connection established\r\n\r\n", 0, nullptr,
         "prog: HTTP CONNECT failed, bad HTTP version 2.0", ""},
        {"not HTTP", "h", "1", nullptr, nullptr, "SSH-2.0-OpenSSH_9.0 whatever\r\n\r\n", 0, nullptr,
         "prog: HTTP CONNECT failed, non-HTTP response", ""},
        // Short lines skipped while the status line already waits in the
        // filter: no wait on the socket, which has nothing more to give.
        {"short lines first", "h", "1", nullptr, nullptr, "\r\nshort\r\nHTTP/1.0 200 OK\r\n\r\n", 1,
         "CONNECT h:1 HTTP/1.0\r\nProxy-Connection: Keep-Alive\r\n\r\n", "", ""},
        // A proxy that closes without an answer fails at once.
        {"closed", "h", "1", nullptr, nullptr, "", 0, nullptr, "prog: HTTP CONNECT failed waiting for data", ""},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        ERR_clear_all();
        // A proxy keeps a tunnel open (silent after its answer); a refusing
        // one closes.
        Reply reply{r.reply};
        std::vector<Reply> script{reply};
        if (r.ok == 1) {
            script[0].close = false;
            Reply quiet;
            quiet.silent = true;
            quiet.no_request = true;
            script.push_back(quiet);
        }
        Peer proxy(script);
        const std::string target = "127.0.0.1:" + proxy.port_text();
        BIO *conn = BIO_new_connector(target.c_str());
        ASSERT_EQ(1, BIO_do_connect_retry(conn, 5, -1));
        BIO *err = BIO_new(BIO_s_mem());
        const auto started = std::chrono::steady_clock::now();
        EXPECT_EQ(r.ok, KVRL_HTTP_proxy_connect(conn, r.server, r.port, r.user, r.pass, 5, err, "prog"));
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(4));
        char *text = nullptr;
        const long n = BIO_ctrl(err, BIO_C_INFO, 0, &text);
        EXPECT_EQ(r.message, std::string(text != nullptr ? text : "", static_cast<size_t>(n)));
        EXPECT_EQ(r.data, oldest_error().data);
        const auto reqs = proxy.requests();
        if (r.request != nullptr) {
            ASSERT_LE(1u, reqs.size());
            EXPECT_EQ(r.request, reqs[0].text);
        }
        BIO_free(err);
        BIO_free_all(conn);
    }
}

TEST_F(HttpClient, NonBlockingStepsResumeAfterRetry) {
    Reply slow{"HTTP/1.0 200 OK\r\nContent-Type: application/ocsp-response\r\n\r\n" + der(20, 1)};
    slow.per_write = 1;
    Peer peer({slow});
    const std::string target = "127.0.0.1:" + peer.port_text();
    BIO *conn = BIO_new_connector(target.c_str());
    ASSERT_EQ(1, BIO_ctrl(conn, BIO_C_SET_NONBLOCKING, 1, nullptr));
    ASSERT_EQ(1, BIO_do_connect_retry(conn, 5, -1));
    KVRL_HTTP_REQ_CTX *c = KVRL_HTTP_REQ_CTX_new(conn, conn, 0);
    ASSERT_EQ(1, KVRL_HTTP_REQ_CTX_set_request_line(c, 0, nullptr, nullptr, "/slow"));
    ASSERT_EQ(1, KVRL_HTTP_REQ_CTX_set_expected(c, "application/ocsp-response", 1, 5, 0));
    int retries = 0, r = -1;
    const int64_t deadline = kvrl::bio::now_seconds() + 10;
    while ((r = KVRL_HTTP_REQ_CTX_nbio(c)) == -1 && retries < 100000) {
        ++retries;
        ASSERT_GT(BIO_wait(conn, deadline, 10), 0);
    }
    EXPECT_EQ(1, r);
    EXPECT_GT(retries, 0);
    EXPECT_EQ(der(20, 1).size(), KVRL_HTTP_REQ_CTX_get_resp_len(c));
    EXPECT_EQ(der(20, 1), read_all(KVRL_HTTP_REQ_CTX_get0_mem_bio(c)));
    KVRL_HTTP_REQ_CTX_free(c);
    BIO_free_all(conn);
}

struct UpdateCalls {
    int connects = 0, disconnects = 0, last_detail = -1;
    bool fail_on_close = false;
};

BIO *count_updates(BIO *bio, void *arg, int connect, int detail) {
    auto *calls = static_cast<UpdateCalls *>(arg);
    (connect ? calls->connects : calls->disconnects)++;
    calls->last_detail = detail;
    return !connect && calls->fail_on_close ? nullptr : bio;
}

// The request-context calls one by one over an opened connection: ASN.1
// content out, a DER value decoded in, the update callback at both ends.
TEST_F(HttpClient, ContextCallsOverAnOpenedConnection) {
    const std::string algor("\x30\x05\x06\x03\x2a\x03\x04", 7);
    Peer peer({Reply{"HTTP/1.0 200 OK\r\nContent-Type: application/x\r\n\r\n" + algor},
               Reply{"HTTP/1.0 200 OK\r\nContent-Type: application/x\r\n\r\n" + der(200, 1)}});
    UpdateCalls calls;
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        calls.fail_on_close = round == 1;
        KVRL_HTTP_REQ_CTX *c = KVRL_HTTP_open("127.0.0.1", peer.port_text().c_str(), nullptr, nullptr, 0, nullptr,
                                              nullptr, count_updates, &calls, 0, 5);
        ASSERT_NE(nullptr, c);
        EXPECT_EQ(round + 1, calls.connects);
        EXPECT_EQ(0, calls.last_detail);  // no TLS asked
        ASSERT_EQ(1, KVRL_HTTP_REQ_CTX_set_request_line(c, 1, nullptr, nullptr, "/asn1"));
        ASSERT_EQ(1, KVRL_HTTP_REQ_CTX_set_expected(c, "application/x", 1, 5, 0));
        const unsigned char *p = reinterpret_cast<const unsigned char *>(algor.data());
        X509_ALGOR *req = d2i_X509_ALGOR(nullptr, &p, 7);
        ASSERT_NE(nullptr, req);
        ASSERT_EQ(1, KVRL_HTTP_REQ_CTX_set1_asn1_content(c, "application/ocsp-request", X509_ALGOR_it(),
                                                         reinterpret_cast<const ASN1_VALUE *>(req)));
        X509_ALGOR_free(req);
        if (round == 1) {
            // A limit below the DER's length refuses it.
            KVRL_HTTP_REQ_CTX_set_max_response_length(c, 100);
            EXPECT_EQ(nullptr, KVRL_HTTP_REQ_CTX_exchange(c));
            EXPECT_EQ(HTTP_R_MAX_RESP_LEN_EXCEEDED, oldest_error().reason);
            EXPECT_EQ("ASN.1 DER content length=203, max=100", oldest_error().data);
            EXPECT_EQ(0, KVRL_HTTP_close(c, 0));  // the callback refused
            EXPECT_EQ(0, calls.last_detail);
            break;
        }
        EXPECT_EQ(1, KVRL_HTTP_REQ_CTX_set_max_response_hdr_lines(c, 0));
        ASN1_VALUE *val = nullptr;
        int r;
        // The peer answers from its own thread: give it time (5 s at most).
        for (int i = 0; (r = KVRL_HTTP_REQ_CTX_nbio_d2i(c, &val, X509_ALGOR_it())) == -1 && i < 1000; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        ASSERT_EQ(1, r);
        ASSERT_NE(nullptr, val);
        unsigned char *out = nullptr;
        const int n = i2d_X509_ALGOR(reinterpret_cast<X509_ALGOR *>(val), &out);
        EXPECT_EQ(algor, std::string(reinterpret_cast<char *>(out), static_cast<size_t>(n)));
        KOVREL_free(out);
        X509_ALGOR_free(reinterpret_cast<X509_ALGOR *>(val));
        EXPECT_EQ(7u, KVRL_HTTP_REQ_CTX_get_resp_len(c));
        EXPECT_EQ(1, KVRL_HTTP_close(c, 1));
        EXPECT_EQ(1, calls.disconnects);
        EXPECT_EQ(1, calls.last_detail);
    }
    const auto reqs = peer.requests();
    ASSERT_EQ(2u, reqs.size());
    EXPECT_EQ("POST /asn1 HTTP/1.0\r\nContent-Type: application/ocsp-request\r\nContent-Length: 7\r\n\r\n" + algor,
              reqs[0].text);
}

TEST_F(HttpClient, SilentPeerEndsAtTheDeadline) {
    Reply quiet;
    quiet.silent = true;
    Peer peer({quiet});
    const auto start = std::chrono::steady_clock::now();
    const Outcome o = transact(peer, "/", 1, nullptr, nullptr, 0, nullptr, 2);
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_FALSE(o.ok);
    EXPECT_EQ(ERR_LIB_BIO, o.error.lib);
    // Deadlines are whole seconds: the end comes within a second of the
    // deadline, with the wait's last poll on top.
    EXPECT_GE(took, 1.0);
    EXPECT_LE(took, 3.5);
}

}  // namespace

namespace {

std::string run(const std::string &cmd) {
    std::string out;
    FILE *p = popen((cmd + " 2>&1").c_str(), "r");
    if (p == nullptr) {
        return "<popen failed>";
    }
    char buf[512];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) {
        out.append(buf, n);
    }
    const int status = pclose(p);
    return status == 0 ? out : "<failed: " + out + ">";
}

std::string slurp(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// Python's http.server over a directory, on a port the kernel picks; it is
// stopped (by its process id) when the test ends.
class PythonServer {
  public:
    explicit PythonServer(const std::string &dir) : dir_(dir) {
        const std::string cmd = "python3 -u -m http.server --bind 127.0.0.1 0 --directory " + dir + " >" + dir +
                                "/server.log 2>&1 & echo $! >" + dir + "/server.pid";
        if (std::system(cmd.c_str()) != 0) {
            return;
        }
        for (int i = 0; i < 100 && port_ == 0; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            if (pid_ == 0) {
                pid_ = std::atoi(slurp(dir + "/server.pid").c_str());
            }
            const std::string log = slurp(dir + "/server.log");
            if (const size_t at = log.find(" port "); at != std::string::npos) {
                port_ = std::atoi(log.c_str() + at + 6);
            }
        }
    }
    ~PythonServer() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
        }
    }
    PythonServer(const PythonServer &) = delete;
    PythonServer &operator=(const PythonServer &) = delete;
    int port() const { return port_; }
    std::string log() const { return slurp(dir_ + "/server.log"); }

  private:
    std::string dir_;
    int pid_ = 0;
    int port_ = 0;
};

// A server that answers once with an HTTP/1.0 header without a length and a
// body in two pieces, then closes: the end of such a body is the close.
TEST_F(HttpClient, StreamedBodyWithoutALengthEndsAtTheClose) {
    ASSERT_EQ(0, std::system("python3 -c 'import socket' >/dev/null 2>&1")) << "python3 is missing";
    char tmpl[] = "/tmp/kovrel-http-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(tmpl));
    const std::string dir = tmpl;
    std::ofstream(dir + "/once.py")
        << "import socket, time\n"
           "s = socket.socket(); s.bind(('127.0.0.1', 0)); s.listen(1)\n"
           "print('port %d' % s.getsockname()[1], flush=True)\n"
           "s.settimeout(20); c, _ = s.accept(); c.recv(4096)\n"
           "c.sendall(b'HTTP/1.0 200 OK\\r\\nContent-Type: application/octet-stream\\r\\n\\r\\n')\n"
           "time.sleep(0.2); c.sendall(b'x' * 5000)\n"
           "time.sleep(0.2); c.sendall(b'y' * 3000); c.close()\n";
    const std::string cmd =
        "python3 -u " + dir + "/once.py >" + dir + "/server.log 2>&1 & echo $! >" + dir + "/server.pid";
    ASSERT_EQ(0, std::system(cmd.c_str()));
    int port = 0;
    for (int i = 0; i < 100 && port == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        const std::string log = slurp(dir + "/server.log");
        if (const size_t at = log.find("port "); at != std::string::npos) {
            port = std::atoi(log.c_str() + at + 5);
        }
    }
    const int pid = std::atoi(slurp(dir + "/server.pid").c_str());
    ASSERT_NE(0, port) << slurp(dir + "/server.log");

    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/body";
    BIO *stream = KVRL_HTTP_get(url.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0, nullptr, nullptr,
                                0, KVRL_HTTP_DEFAULT_MAX_RESP_LEN, 10);
    std::string body;
    int last = -1;
    if (stream != nullptr) {
        char buf[4096];
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < until) {
            last = BIO_read(stream, buf, sizeof buf);
            if (last > 0) {
                body.append(buf, static_cast<size_t>(last));
            } else if (BIO_test_flags(stream, BIO_FLAGS_SHOULD_RETRY) == 0) {
                break;
            } else {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        }
        // The close is an end, not a retry, and stays one.
        EXPECT_EQ(0, last);
        EXPECT_EQ(0, BIO_test_flags(stream, BIO_FLAGS_SHOULD_RETRY));
        EXPECT_EQ(0, BIO_read(stream, buf, sizeof buf));
        EXPECT_EQ(1, BIO_eof(stream));
        BIO_free_all(stream);
    }
    if (pid > 0) {
        kill(pid, SIGTERM);
    }
    ASSERT_NE(nullptr, stream) << oldest_error().reason;
    EXPECT_EQ(std::string(5000, 'x') + std::string(3000, 'y'), body);
}

TEST_F(HttpClient, FetchesCerttoolFilesFromPythonsServer) {
    ASSERT_EQ(0, std::system("certtool --version >/dev/null 2>&1")) << "certtool (GnuTLS) is missing";
    ASSERT_EQ(0, std::system("python3 -c 'import http.server' >/dev/null 2>&1")) << "python3 is missing";
    char tmpl[] = "/tmp/kovrel-http-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(tmpl));
    const std::string dir = tmpl;
    {
        std::ofstream(dir + "/ca.tmpl") << "cn = \"HTTP test CA\"\nca\ncert_signing_key\ncrl_signing_key\n"
                                           "expiration_days = 30\n";
        std::ofstream(dir + "/crl.tmpl") << "crl_next_update = 30\ncrl_number = 7\n";
    }
    const std::string ct = "certtool --generate-privkey --key-type=ecdsa --outfile " + dir + "/key.pem && " +
                           "certtool --generate-self-signed --load-privkey " + dir + "/key.pem --template " + dir +
                           "/ca.tmpl --outfile " + dir + "/ca.pem && " + "certtool --certificate-info --infile " + dir +
                           "/ca.pem --outder --outfile " + dir + "/ca.der && " +
                           "certtool --generate-crl --load-ca-privkey " + dir + "/key.pem --load-ca-certificate " +
                           dir + "/ca.pem --template " + dir + "/crl.tmpl --outder --outfile " + dir + "/ca.crl";
    const std::string made = run(ct);
    ASSERT_EQ(std::string::npos, made.find("<failed")) << made;
    PythonServer server(dir);
    ASSERT_NE(0, server.port()) << server.log();
    const std::string base = "http://127.0.0.1:" + std::to_string(server.port()) + "/";

    {
        // As a stream the body comes from a non-blocking connection and may
        // not all have arrived when the header has: read, waiting on the
        // connection, until the file's length is in (bounded).
        const std::string want = slurp(dir + "/ca.der");
        BIO *stream = KVRL_HTTP_get((base + "ca.der").c_str(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0,
                                    nullptr, nullptr, 0, KVRL_HTTP_DEFAULT_MAX_RESP_LEN, 10);
        ASSERT_NE(nullptr, stream) << oldest_error().reason;
        std::string body;
        char buf[4096];
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (body.size() < want.size() && std::chrono::steady_clock::now() < until) {
            const int n = BIO_read(stream, buf, sizeof buf);
            if (n > 0) {
                body.append(buf, static_cast<size_t>(n));
            } else if (BIO_test_flags(stream, BIO_FLAGS_SHOULD_RETRY) == 0) {
                break;
            } else {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        }
        BIO_free_all(stream);
        EXPECT_EQ(want, body);
    }
    // The file through the ASN.1 path, as the loaders fetch it.
    BIO *resp = KVRL_HTTP_get((base + "ca.der").c_str(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0,
                              nullptr, nullptr, 1, KVRL_HTTP_DEFAULT_MAX_RESP_LEN, 10);
    ASSERT_NE(nullptr, resp);
    EXPECT_EQ(slurp(dir + "/ca.der"), read_all(resp));
    BIO_free_all(resp);

    X509 *cert = X509_load_http((base + "ca.der").c_str(), nullptr, nullptr, 10);
    ASSERT_NE(nullptr, cert);
    unsigned char *der = nullptr;
    const int n = i2d_X509(cert, &der);
    EXPECT_EQ(slurp(dir + "/ca.der"), std::string(reinterpret_cast<char *>(der), static_cast<size_t>(n)));
    KOVREL_free(der);
    X509_free(cert);

    X509_CRL *crl = X509_CRL_load_http((base + "ca.crl").c_str(), nullptr, nullptr, 10);
    ASSERT_NE(nullptr, crl);
    der = nullptr;
    const int m = i2d_X509_CRL(crl, &der);
    EXPECT_EQ(slurp(dir + "/ca.crl"), std::string(reinterpret_cast<char *>(der), static_cast<size_t>(m)));
    KOVREL_free(der);
    X509_CRL_free(crl);

    // A missing file: 404 with an HTML body, refused for ASN.1.
    ERR_clear_all();
    EXPECT_EQ(nullptr, X509_load_http((base + "missing.der").c_str(), nullptr, nullptr, 10));
    EXPECT_EQ(HTTP_R_STATUS_CODE_UNSUPPORTED, oldest_error().reason);
    EXPECT_EQ(0, std::system(("rm -rf " + dir).c_str()));
}

}  // namespace
