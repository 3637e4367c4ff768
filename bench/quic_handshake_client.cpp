// One QUIC connection per process, for the handshake rows of
// quic_interop_bench: our client (the tests' client on the public calls)
// connects to 127.0.0.1:<port>, verifies the server's chain against the CA
// file, completes the handshake, closes and exits.  The exit status is the
// result: 0 when the handshake completed, 1 when it did not, 2 for a bad
// command line.  Under qemu-user the benchmark starts it through qemu-ppc.
//
//   quic_handshake_client <port> <ca.pem>
#include "bench/support.h"

#include <cstdio>
#include <cstdlib>

#include "test/support/quic_api_client.h"

int main(int argc, char **argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s <port> <ca.pem>\n", argv[0]);
        return 2;
    }
    const int port = std::atoi(argv[1]);
    if (port <= 0 || port > 65535) {
        std::fprintf(stderr, "bad port: %s\n", argv[1]);
        return 2;
    }
    (void)kvrl_bench::opened();
    if (!kvrl_bench::sockets_ready()) {
        std::fprintf(stderr, "no socket library\n");
        return 1;
    }
    kvrl_test::QuicApiClient c;
    kvrl_test::QuicApiClient::Options o;
    o.port = port;
    o.ca = argv[2];
    if (!c.connect(o)) {
        std::fprintf(stderr, "%s", c.why().c_str());
        return 1;
    }
    // One non-blocking shutdown sends the close; it is not waited for (the
    // server's idle timer ends the connection should the close be lost).
    (void)SSL_shutdown(c.conn());
    std::puts("handshake completed");
    return 0;
}
