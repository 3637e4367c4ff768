/*
 * Kovrel HTTPS demonstration: a TLS 1.3 client and server on the library.
 *
 *   kovrel-https-demo pair CA CERT KEY HOST
 *       our client and our server in one program over a loopback TCP
 *       connection on a port the kernel chose: one GET and its answer
 *   kovrel-https-demo client PORT CA HOST
 *       our client against a server on 127.0.0.1:PORT (gnutls-serv, say)
 *   kovrel-https-demo server CERT KEY
 *       our server on 127.0.0.1, a kernel-chosen port (printed as
 *       "listening on PORT"), for one connection (gnutls-cli, say)
 *
 * The client verifies the server's chain against CA and its certificate
 * against the expected host name HOST, sends the name (SNI) and offers the
 * protocol "http/1.1" (ALPN); the server answers only that protocol.  Every
 * wait is bounded: a silent peer ends the program with an error after ten
 * seconds.
 */
#define KOVREL_VIA_INTERFACE
#include <kovrel/kovrel.h>

#include <hostos/system.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

struct KovrelIFace *IKovrel;

static const unsigned char kHttp11[] = "\x08http/1.1";

/* The ten-second bound of every wait: 2,000 naps of 5 ms. */
#define WAIT_STEPS 2000

static void print_errors(const char *what) {
    fprintf(stderr, "%s failed:\n", what);
    for (;;) {
        const char *file = NULL, *func = NULL, *data = NULL;
        int line = 0, flags = 0;
        char buf[256];
        uint32_t e = ERR_take_oldest_full(&file, &line, &func, &data, &flags);
        if (e == 0) {
            break;
        }
        fprintf(stderr, "  %s (%s, %s:%d)\n", ERR_code_to_text(e, buf), func != NULL ? func : "?",
                file != NULL ? file : "?", line);
    }
}

/* The server's ALPN choice: http/1.1 or nothing (the handshake then ends
 * with no_application_protocol). */
static int choose_protocol(SSL *s, const unsigned char **out, unsigned char *outlen, const unsigned char *in,
                           unsigned int inlen, void *arg) {
    unsigned char *chosen = NULL;
    (void)s;
    (void)arg;
    if (SSL_choose_next_protocol(&chosen, outlen, kHttp11, sizeof kHttp11 - 1, in, inlen) != 1) {
        return 2;
    }
    *out = chosen;
    return 0;
}

/* A port number in network byte order, whatever the processor's order. */
static unsigned short net_port(unsigned short port) {
    const unsigned char b[2] = {(unsigned char)(port >> 8), (unsigned char)port};
    unsigned short n;
    memcpy(&n, b, 2);
    return n;
}

static unsigned short host_port(unsigned short net) {
    unsigned char b[2];
    memcpy(b, &net, 2);
    return (unsigned short)(b[0] << 8 | b[1]);
}

/* A non-blocking loopback socket: listening (port 0: the kernel chooses)
 * or connected to the port.  -1 on failure. */
static int loopback_socket(int listening, unsigned short port) {
    static const unsigned char kLoopback[4] = {127, 0, 0, 1};
    BIO_ADDR *addr = BIO_ADDR_new();
    int sock = BIO_socket(BIO_AF_INET, BIO_SOCK_STREAM, 0);
    int ok =
        addr != NULL && sock >= 0 && BIO_ADDR_set_raw(addr, BIO_AF_INET, kLoopback, sizeof kLoopback, net_port(port));
    if (ok) {
        ok = listening ? BIO_listen(sock, addr, BIO_SOCKOPT_REUSEADDR | BIO_SOCKOPT_NONBLOCK)
                       : BIO_connect(sock, addr, 0) && BIO_socket_nbio(sock, 1);
    }
    BIO_ADDR_free(addr);
    if (!ok && sock >= 0) {
        BIO_closesocket(sock);
        sock = -1;
    }
    return sock;
}

static unsigned short local_port(int sock) {
    BIO_ADDR *addr = BIO_ADDR_new();
    BIO_SOCKINFO info;
    unsigned short port = 0;
    info.addr = addr;
    if (addr != NULL && BIO_sock_info(sock, BIO_SOCKINFO_LOCAL_ADDRESS, &info)) {
        port = host_port(BIO_ADDR_rawport(addr));
    }
    BIO_ADDR_free(addr);
    return port;
}

/* Whether a result only asks to be called again when the network moved. */
static int waiting(SSL *s, int r) {
    int kind = SSL_classify_result(s, r);
    return kind == 2 || kind == 3;
}

/* Gives the peer a moment (the socket's own waits count whole seconds). */
static void nap(int sock) {
    struct timespec ts = {0, 5000000};
    (void)sock;
    nanosleep(&ts, NULL);
}

static SSL_CTX *client_context(const char *ca) {
    SSL_CTX *ctx = SSL_CTX_create(TLS_client_role_method());
    if (ctx == NULL || SSL_CTX_load_verify_file_path(ctx, ca) != 1 ||
        SSL_CTX_control(ctx, 123, TLS1_3_VERSION, NULL) != 1 ||
        SSL_CTX_set_alpn_offer(ctx, kHttp11, sizeof kHttp11 - 1) != 0) {
        print_errors("setting up the client");
        SSL_CTX_release(ctx);
        return NULL;
    }
    SSL_CTX_set_peer_verify(ctx, SSL_VERIFY_PEER, NULL);
    return ctx;
}

static SSL_CTX *server_context(const char *cert, const char *key) {
    SSL_CTX *ctx = SSL_CTX_create(TLS_server_role_method());
    if (ctx == NULL || SSL_CTX_use_certificate_file(ctx, cert, SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx, key, SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_control(ctx, 123, TLS1_3_VERSION, NULL) != 1) {
        print_errors("setting up the server");
        SSL_CTX_release(ctx);
        return NULL;
    }
    SSL_CTX_set_alpn_choose_callback(ctx, choose_protocol, NULL);
    return ctx;
}

static SSL *client_connection(SSL_CTX *ctx, int sock, const char *host) {
    SSL *s = SSL_new(ctx);
    if (s == NULL || SSL_set_fd(s, sock) != 1 || SSL_control(s, 55, 0, (void *)host) != 1 ||
        SSL_set_expected_host(s, host) != 1) {
        print_errors("making the client's connection");
        SSL_release(s);
        return NULL;
    }
    SSL_set_client_role(s);
    return s;
}

static void describe(const char *who, SSL *s) {
    const unsigned char *alpn = NULL;
    unsigned int alpn_len = 0;
    SSL_get0_alpn_result(s, &alpn, &alpn_len);
    printf("  %s: %s, %s, protocol %.*s\n", who, SSL_get_protocol_name(s),
           SSL_CIPHER_SUITE_get_name(SSL_get_session_cipher(s)), (int)alpn_len,
           alpn != NULL ? (const char *)alpn : "(none)");
}

/* The server's side of one exchange: read a request up to its empty line
 * (a client may send it in several records), then answer it.  The count
 * read so far is kept in *held between calls. */
static int serve_request(SSL *s, char *req, int cap, int *held) {
    static const char kAnswer[] =
        "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 26\r\nConnection: close\r\n\r\n"
        "Hello from Kovrel's TLS!\r\n";
    while (strstr(req, "\r\n\r\n") == NULL) {
        int n;
        if (*held >= cap - 1) {
            return -1;
        }
        n = SSL_read(s, req + *held, cap - 1 - *held);
        if (n <= 0) {
            return n;
        }
        *held += n;
        req[*held] = 0;
    }
    return SSL_write(s, kAnswer, (int)sizeof kAnswer - 1) > 0 ? *held : -1;
}

/* Our client and our server, stepped in turn over one loopback connection. */
static int run_pair(const char *ca, const char *cert, const char *key, const char *host) {
    static const char kRequest[] = "GET / HTTP/1.1\r\nHost: %s\r\nConnection: close\r\n\r\n";
    SSL_CTX *cctx = client_context(ca), *sctx = server_context(cert, key);
    int lsock = loopback_socket(1, 0), csock = -1, ssock = -1, rc = -1, rs = -1, turn, status = 1;
    SSL *cl = NULL, *sv = NULL;
    char req[512] = "", creq[256], answer[1024];
    int got = 0, served = 0, held = 0;
    unsigned short port = lsock >= 0 ? local_port(lsock) : 0;

    if (cctx == NULL || sctx == NULL || lsock < 0 || port == 0) {
        fprintf(stderr, "no listening socket (socket %d, port %u)\n", lsock, port);
        print_errors("listening");
        goto done;
    }
    printf("  the server listens on 127.0.0.1:%u\n", port);
    csock = loopback_socket(0, port);
    for (turn = 0; turn < WAIT_STEPS && ssock < 0; ++turn) {
        ssock = BIO_accept_ex(lsock, NULL, BIO_SOCKOPT_NONBLOCK);
        if (ssock < 0) {
            nap(lsock);
        }
    }
    if (csock < 0 || ssock < 0) {
        fprintf(stderr, "no loopback connection\n");
        goto done;
    }
    cl = client_connection(cctx, csock, host);
    sv = SSL_new(sctx);
    if (cl == NULL || sv == NULL || SSL_set_fd(sv, ssock) != 1) {
        goto done;
    }
    SSL_set_server_role(sv);
    for (turn = 0; turn < WAIT_STEPS && (rc != 1 || rs != 1); ++turn) {
        if (rc != 1) {
            rc = SSL_do_handshake(cl);
            if (rc != 1 && !waiting(cl, rc)) {
                print_errors("the client's handshake");
                goto done;
            }
        }
        if (rs != 1) {
            rs = SSL_do_handshake(sv);
            if (rs != 1 && !waiting(sv, rs)) {
                print_errors("the server's handshake");
                goto done;
            }
        }
        if (rc != 1 || rs != 1) {
            nap(rc != 1 ? csock : ssock);
        }
    }
    if (rc != 1 || rs != 1) {
        fprintf(stderr, "the handshake did not finish in time\n");
        goto done;
    }
    printf("  handshake done; the client verified the server as %s (verify result %ld)\n", host,
           SSL_get_verify_outcome(cl));
    describe("client", cl);
    describe("server", sv);
    snprintf(creq, sizeof creq, kRequest, host);
    if (SSL_write(cl, creq, (int)strlen(creq)) <= 0) {
        print_errors("the request");
        goto done;
    }
    for (turn = 0; turn < WAIT_STEPS && served <= 0; ++turn) {
        served = serve_request(sv, req, sizeof req, &held);
        if (served <= 0 && !waiting(sv, served)) {
            print_errors("serving");
            goto done;
        }
        if (served <= 0) {
            nap(ssock);
        }
    }
    printf("  the server read: %.*s\n", (int)strcspn(req, "\r"), req);
    for (turn = 0; turn < WAIT_STEPS && got <= 0; ++turn) {
        got = SSL_read(cl, answer, sizeof answer - 1);
        if (got <= 0 && !waiting(cl, got)) {
            print_errors("reading the answer");
            goto done;
        }
        if (got <= 0) {
            nap(csock);
        }
    }
    if (got <= 0) {
        fprintf(stderr, "no answer in time\n");
        goto done;
    }
    answer[got] = 0;
    printf("  the client read %d bytes: %.*s ... %s", got, (int)strcspn(answer, "\r"), answer,
           strstr(answer, "\r\n\r\n") != NULL ? strstr(answer, "\r\n\r\n") + 4 : "\n");
    SSL_shutdown(cl);
    SSL_shutdown(sv);
    status = 0;
done:
    SSL_release(cl);
    SSL_release(sv);
    if (csock >= 0) {
        BIO_closesocket(csock);
    }
    if (ssock >= 0) {
        BIO_closesocket(ssock);
    }
    if (lsock >= 0) {
        BIO_closesocket(lsock);
    }
    SSL_CTX_release(cctx);
    SSL_CTX_release(sctx);
    return status;
}

/* Runs op on s until it is done or fails; -1 when the time is up. */
#define DRIVE(result, s, sock, call)                       \
    do {                                                   \
        int turn_;                                         \
        for (turn_ = 0; turn_ < WAIT_STEPS; ++turn_) {     \
            (result) = (call);                             \
            if ((result) > 0 || !waiting((s), (result))) { \
                break;                                     \
            }                                              \
            nap(sock);                                     \
        }                                                  \
    } while (0)

static int run_client(unsigned short port, const char *ca, const char *host) {
    static const char kRequest[] = "GET / HTTP/1.0\r\nHost: %s\r\n\r\n";
    SSL_CTX *ctx = client_context(ca);
    int sock = ctx != NULL ? loopback_socket(0, port) : -1, r = -1, total = 0, status = 1;
    SSL *s = sock >= 0 ? client_connection(ctx, sock, host) : NULL;
    char buf[4096];
    if (s == NULL) {
        fprintf(stderr, "no connection to 127.0.0.1:%u\n", port);
        goto done;
    }
    DRIVE(r, s, sock, SSL_do_handshake(s));
    if (r != 1) {
        print_errors("the handshake");
        goto done;
    }
    printf("  handshake done; the server was verified as %s (verify result %ld)\n", host, SSL_get_verify_outcome(s));
    describe("client", s);
    snprintf(buf, sizeof buf, kRequest, host);
    DRIVE(r, s, sock, SSL_write(s, buf, (int)strlen(buf)));
    if (r <= 0) {
        print_errors("the request");
        goto done;
    }
    for (;;) {
        DRIVE(r, s, sock, SSL_read(s, buf + total, (int)sizeof buf - 1 - total));
        if (r <= 0 || total + r >= (int)sizeof buf - 1) {
            if (r > 0) {
                total += r;
            }
            break;
        }
        total += r;
    }
    buf[total] = 0;
    printf("  the answer: %d bytes, first line: %.*s\n", total, (int)strcspn(buf, "\r\n"), buf);
    ERR_clear_all();
    DRIVE(r, s, sock, SSL_shutdown(s));
    status = total > 0 ? 0 : 1;
done:
    SSL_release(s);
    if (sock >= 0) {
        BIO_closesocket(sock);
    }
    SSL_CTX_release(ctx);
    return status;
}

static int run_server(const char *cert, const char *key) {
    SSL_CTX *ctx = server_context(cert, key);
    int lsock = ctx != NULL ? loopback_socket(1, 0) : -1, sock = -1, r = -1, turn, status = 1;
    SSL *s = NULL;
    char req[2048] = "", drain[256];
    int held = 0;
    if (lsock < 0) {
        fprintf(stderr, "no listening socket\n");
        goto done;
    }
    printf("listening on %u\n", local_port(lsock));
    fflush(stdout);
    for (turn = 0; turn < 4 * WAIT_STEPS && sock < 0; ++turn) {
        sock = BIO_accept_ex(lsock, NULL, BIO_SOCKOPT_NONBLOCK);
        if (sock < 0) {
            nap(lsock);
        }
    }
    s = sock >= 0 ? SSL_new(ctx) : NULL;
    if (s == NULL || SSL_set_fd(s, sock) != 1) {
        fprintf(stderr, "no connection\n");
        goto done;
    }
    SSL_set_server_role(s);
    DRIVE(r, s, sock, SSL_do_handshake(s));
    if (r != 1) {
        print_errors("the handshake");
        goto done;
    }
    describe("server", s);
    DRIVE(r, s, sock, serve_request(s, req, sizeof req, &held));
    if (r <= 0) {
        print_errors("serving");
        goto done;
    }
    printf("  the server read: %.*s\n", (int)strcspn(req, "\r"), req);
    DRIVE(r, s, sock, SSL_shutdown(s));
    /* Until the client's close_notify (or its close): a socket closed with
     * unread bytes would reset the connection under the answer. */
    DRIVE(r, s, sock, SSL_read(s, drain, sizeof drain));
    ERR_clear_all();
    status = 0;
done:
    SSL_release(s);
    if (sock >= 0) {
        BIO_closesocket(sock);
    }
    if (lsock >= 0) {
        BIO_closesocket(lsock);
    }
    SSL_CTX_release(ctx);
    return status;
}

int main(int argc, char **argv) {
    struct kvrl_library *base, *sockets;
    int32_t errnum = 0;
    int status = 2;

    if (argc < 2) {
        fprintf(stderr, "usage: %s pair CA CERT KEY HOST | client PORT CA HOST | server CERT KEY\n", argv[0]);
        return 2;
    }
    base = kvrl_host_open_library(VOSSIK_LIBRARY_NAME, VOSSIK_LIBRARY_VERSION);
    if (base == NULL) {
        fprintf(stderr, "cannot open %s\n", VOSSIK_LIBRARY_NAME);
        return 1;
    }
    /* The library reaches the network through the socket library the
     * application opened and hands it at the task's set-up. */
    sockets = kvrl_host_open_library("bsdsocket.library", 4);
    if (sockets == NULL) {
        fprintf(stderr, "cannot open bsdsocket.library\n");
        kvrl_host_close_library(base);
        return 1;
    }
    IKovrel = kvrl_host_get_interface(base, "main", 1);
    if (vossik_init_task_varargs(VOSSIK_TAG_ERRNO_PTR, KVRL_TAG_DATA(&errnum), VOSSIK_TAG_SOCKET_BASE,
                                 KVRL_TAG_DATA(sockets), KVRL_TAG_END) != 0) {
        fprintf(stderr, "task set-up failed\n");
        return 1;
    }
    if (strcmp(argv[1], "pair") == 0 && argc == 6) {
        status = run_pair(argv[2], argv[3], argv[4], argv[5]);
    } else if (strcmp(argv[1], "client") == 0 && argc == 5) {
        status = run_client((unsigned short)atoi(argv[2]), argv[3], argv[4]);
    } else if (strcmp(argv[1], "server") == 0 && argc == 4) {
        status = run_server(argv[2], argv[3]);
    } else {
        fprintf(stderr, "usage: %s pair CA CERT KEY HOST | client PORT CA HOST | server CERT KEY\n", argv[0]);
    }
    vossik_cleanup_task_varargs(KVRL_TAG_END);
    kvrl_host_drop_interface(IKovrel);
    kvrl_host_close_library(base);
    kvrl_host_close_library(sockets);
    return status;
}
