/*
 * Kovrel QUIC demonstration: a QUIC client and server on the library
 * (TLS 1.3 inside QUIC, the server's certificate verified, ALPN "h3"), one
 * GET in the tests' minimal HTTP/3.
 *
 *   kovrel-quic-demo pair CA CERT KEY
 *       our client and our server in one program over loopback UDP, on a
 *       port the kernel chose
 *   kovrel-quic-demo client PORT CA PATH
 *       our client against a server on 127.0.0.1:PORT (ngtcp2's
 *       gtlsserver, say), the certificate checked for "localhost"
 *   kovrel-quic-demo server CERT KEY
 *       our server on 127.0.0.1, a kernel-chosen port (printed as
 *       "listening on PORT"), until one client has been answered and has
 *       closed (ngtcp2's gtlsclient, say)
 *
 * Every wait is bounded: a silent peer ends the program with an error
 * after at most thirty seconds.
 */
#define KOVREL_VIA_INTERFACE
#include <kovrel/kovrel.h>

#include <hostos/system.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "test/support/h3.h"
#include "test/support/quic_api_client.h"
#include "test/support/quic_api_server.h"

struct KovrelIFace *IKovrel;

namespace {

const char kGreeting[] = "Hello from Kovrel over QUIC\n";

kvrl_test::h3::Bytes greeting() { return kvrl_test::h3::Bytes(kGreeting, kGreeting + sizeof kGreeting - 1); }

void report(const char *who, const kvrl_test::h3::Message &m) {
    const auto status = m.field(":status");
    std::printf("  %s: status %s, %zu bytes", who, status ? status->c_str() : "?", m.body.size());
    if (!m.body.empty() && m.body.size() < 200) {
        std::printf(": %.*s", int(m.body.size()), reinterpret_cast<const char *>(m.body.data()));
    } else {
        std::printf("\n");
    }
}

// Our client's one GET.
int get_once(kvrl_test::QuicApiClient &client, int port, const char *ca, const char *path) {
    kvrl_test::QuicApiClient::Options o;
    o.port = port;
    o.ca = ca;
    o.host = "localhost";
    if (!client.connect(o)) {
        std::fprintf(stderr, "QUIC handshake failed:\n%s", client.why().c_str());
        return 1;
    }
    const unsigned char *alpn = nullptr;
    unsigned int alpn_len = 0;
    SSL_get0_alpn_result(client.conn(), &alpn, &alpn_len);
    std::printf("  our client: TLS 1.3 over QUIC, server verified as localhost, protocol %.*s\n", int(alpn_len),
                reinterpret_cast<const char *>(alpn));
    if (!client.open_control()) {
        std::fprintf(stderr, "no control stream:\n%s", client.why().c_str());
        return 1;
    }
    const auto m = client.request("GET", "localhost:" + std::to_string(port), path);
    if (!m) {
        std::fprintf(stderr, "the GET failed:\n%s", client.why().c_str());
        return 1;
    }
    report("our client read", *m);
    if (!client.close()) {
        std::fprintf(stderr, "the close failed:\n%s", client.why().c_str());
        return 1;
    }
    std::printf("  our client closed the connection\n");
    return m->field(":status") == "200" ? 0 : 1;
}

int run_client(int port, const char *ca, const char *path) {
    kvrl_test::QuicApiClient client;
    return get_once(client, port, ca, path);
}

int run_pair(const char *ca, const char *cert, const char *key) {
    kvrl_test::QuicApiServer server;
    if (!server.start({cert, key, true, {{"/", greeting()}}})) {
        std::fprintf(stderr, "our server did not start:\n%s", server.why().c_str());
        return 1;
    }
    kvrl_test::QuicApiClient client;
    client.set_peer_step([&] { return server.step(); });
    const int status = get_once(client, server.port(), ca, "/");
    if (status == 0) {
        std::printf("  our server answered %zu request(s)\n", server.answered(0));
    }
    return status;
}

int run_server(const char *cert, const char *key) {
    kvrl_test::QuicApiServer server;
    if (!server.start({cert, key, true, {{"/", greeting()}}})) {
        std::fprintf(stderr, "our server did not start:\n%s", server.why().c_str());
        return 1;
    }
    std::printf("listening on %d\n", server.port());
    std::fflush(stdout);
    SSL_CLOSE_DETAILS d{};
    const bool done = server.run_until(
        [&] {
            return server.connection_count() > 0 && server.answered(0) > 0 &&
                   SSL_get_close_details(server.connection(0), &d) == 1;
        },
        30000);
    if (!done) {
        std::fprintf(stderr, "no client was answered and closed in time:\n%s", server.why().c_str());
        return 1;
    }
    std::printf("  our server answered a GET and the client closed the connection\n");
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s pair CA CERT KEY | client PORT CA PATH | server CERT KEY\n", argv[0]);
        return 2;
    }
    struct kvrl_library *base = kvrl_host_open_library(VOSSIK_LIBRARY_NAME, VOSSIK_LIBRARY_VERSION);
    if (base == nullptr) {
        std::fprintf(stderr, "cannot open %s\n", VOSSIK_LIBRARY_NAME);
        return 1;
    }
    // The library reaches the network through the socket library the
    // application opened and hands it at the task's set-up.
    struct kvrl_library *sockets = kvrl_host_open_library("bsdsocket.library", 4);
    if (sockets == nullptr) {
        std::fprintf(stderr, "cannot open bsdsocket.library\n");
        kvrl_host_close_library(base);
        return 1;
    }
    IKovrel = static_cast<struct KovrelIFace *>(kvrl_host_get_interface(base, "main", 1));
    int32_t errnum = 0;
    if (vossik_init_task_varargs(VOSSIK_TAG_ERRNO_PTR, KVRL_TAG_DATA(&errnum), VOSSIK_TAG_SOCKET_BASE,
                                 KVRL_TAG_DATA(sockets), KVRL_TAG_END) != 0) {
        std::fprintf(stderr, "task set-up failed\n");
        return 1;
    }
    int status = 2;
    if (std::strcmp(argv[1], "pair") == 0 && argc == 5) {
        status = run_pair(argv[2], argv[3], argv[4]);
    } else if (std::strcmp(argv[1], "client") == 0 && argc == 5) {
        status = run_client(std::atoi(argv[2]), argv[3], argv[4]);
    } else if (std::strcmp(argv[1], "server") == 0 && argc == 4) {
        status = run_server(argv[2], argv[3]);
    } else {
        std::fprintf(stderr, "usage: %s pair CA CERT KEY | client PORT CA PATH | server CERT KEY\n", argv[0]);
    }
    vossik_cleanup_task_varargs(KVRL_TAG_END);
    kvrl_host_drop_interface(IKovrel);
    kvrl_host_close_library(base);
    kvrl_host_close_library(sockets);
    return status;
}
